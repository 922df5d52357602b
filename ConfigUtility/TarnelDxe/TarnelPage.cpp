// The page as data in the image. One object holds, in this order and 16-byte aligned:
//   the string package array, its "$QUNI!" tag, zeros to the next 16-byte boundary;
//   a 16-byte record that repeats the string array's size;
//   the string-name-to-ID table, its "$QSID!" tag, zeros to the next boundary;
//   the form package array, its "$QIFR!" tag, zeros to the next boundary.
// Keeping them in one object keeps the order and the padding exact in the linked image; tools
// that work on the image find each array by walking back from its tag by the tag's size field.
#include <Uefi.h>
#include <Guid/TarnelConfig.h>
#include "HiiPackageBuilder.h"
#include "TarnelConfigPage.h"
#include "TarnelPage.h"

namespace {

using namespace HiiBuild;

// The names the table lists, closed by the empty name.
constexpr TARNEL_STRING_NAME NAMED_STRINGS[] = {
#define TARNEL_STRING(Name, Text)
#define TARNEL_NAMED_STRING(Name, Text) { #Name, Name },
#include "TarnelStrings.inc"
#undef TARNEL_STRING
#undef TARNEL_NAMED_STRING
  { "", 0 }
};

constexpr CHAR8 MODULE_NAME[] = "TarnelDxe";

constexpr auto BuildStringsArray ()
{
  return PackageArray (StringPackage ("en-US", STR_LANGUAGE_NAME, TarnelStringTexts));
}

constexpr auto BuildFormArray ()
{
  return PackageArray (FormPackage (TarnelPage::ConfigFormSet ()));
}

// A tag with the padding behind it, for an array of SIZE bytes that starts on a 16-byte boundary.
template <UINTN SIZE, UINTN SIGNATURE_SIZE, UINTN NAME_SIZE>
constexpr auto TagFor (const CHAR8 (&Signature)[SIGNATURE_SIZE], const CHAR8 (&ArrayName)[NAME_SIZE])
{
  return PaddedTag (BuildTag (Signature, SIZE, MODULE_NAME, ArrayName), SIZE);
}

constexpr UINTN STRINGS_SIZE = MeasuredSize (BuildStringsArray ());
constexpr UINTN FORM_SIZE    = MeasuredSize (BuildFormArray ());
constexpr UINTN NAMES_SIZE   = sizeof (NAMED_STRINGS);

constexpr auto BuildStringsTag () { return TagFor<STRINGS_SIZE> ("$QUNI!", "TarnelDxeStrings"); }
constexpr auto BuildNamesTag () { return TagFor<NAMES_SIZE> ("$QSID!", "TarnelDxeStringsToIds"); }
constexpr auto BuildFormTag () { return TagFor<FORM_SIZE> ("$QIFR!", "TarnelConfigPageVfrBin"); }

// Read by no code of the driver; tools expect it between the string tag and the name table.
struct STRINGS_SIZE_RECORD {
  UINT32 StringsSize;
  UINT8  Zero[12];
};

#pragma pack(1)
struct TARNEL_PAGE_IMAGE {
  BYTES<STRINGS_SIZE>                      Strings;
  BYTES<MeasuredSize (BuildStringsTag ())> StringsTag;
  STRINGS_SIZE_RECORD                      StringsSizeRecord;
  TARNEL_STRING_NAME                       Names[ARRAY_SIZE (NAMED_STRINGS)];
  BYTES<MeasuredSize (BuildNamesTag ())>   NamesTag;
  BYTES<FORM_SIZE>                         Form;
  BYTES<MeasuredSize (BuildFormTag ())>    FormTag;
};
#pragma pack()

static_assert (offsetof (TARNEL_PAGE_IMAGE, StringsSizeRecord) % 16 == 0, "the record follows a padded tag");
static_assert (offsetof (TARNEL_PAGE_IMAGE, Names) % 16 == 0, "the name table starts on a boundary");
static_assert (offsetof (TARNEL_PAGE_IMAGE, Form) % 16 == 0, "the form array starts on a boundary");
static_assert (sizeof (TARNEL_PAGE_IMAGE) % 16 == 0, "the last tag is padded too");
static_assert (sizeof (STRINGS_SIZE_RECORD) == 16, "the record between string tag and name table has 16 bytes");

constexpr TARNEL_PAGE_IMAGE BuildImage ()
{
  TARNEL_PAGE_IMAGE Image{
    .Strings           = Emit<STRINGS_SIZE> (BuildStringsArray ()),
    .StringsTag        = Emit<MeasuredSize (BuildStringsTag ())> (BuildStringsTag ()),
    .StringsSizeRecord = { STRINGS_SIZE, {} },
    .Names             = {},
    .NamesTag          = Emit<MeasuredSize (BuildNamesTag ())> (BuildNamesTag ()),
    .Form              = Emit<FORM_SIZE> (BuildFormArray ()),
    .FormTag           = Emit<MeasuredSize (BuildFormTag ())> (BuildFormTag ()),
  };
  for (UINTN Index = 0; Index < ARRAY_SIZE (NAMED_STRINGS); Index++) {
    Image.Names[Index] = NAMED_STRINGS[Index];
  }
  return Image;
}

} // namespace

// The pointers in the name table make this object carry base relocations in the image.
alignas (16) constexpr TARNEL_PAGE_IMAGE PAGE_IMAGE = BuildImage ();

const UINT8 *const              TarnelDxeStrings       = PAGE_IMAGE.Strings.Bytes;
const UINT8 *const              TarnelConfigPageVfrBin = PAGE_IMAGE.Form.Bytes;
const TARNEL_STRING_NAME *const TarnelDxeStringsToIds  = PAGE_IMAGE.Names;

alignas (4) HII_VENDOR_DEVICE_PATH mTarnelDevicePath = {
  { { HARDWARE_DEVICE_PATH, HW_VENDOR_DP, { (UINT8)sizeof (VENDOR_DEVICE_PATH), (UINT8)(sizeof (VENDOR_DEVICE_PATH) >> 8) } },
    TARNEL_FORMSET_GUID },
  { END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, { (UINT8)END_DEVICE_PATH_LENGTH, (UINT8)(END_DEVICE_PATH_LENGTH >> 8) } }
};
