// libFuzzer target for the parsers of the HII support library that read what other components
// wrote: configuration strings (decoders, block parser, name lookup) and the form walk over
// package lists. The first input byte picks the parser; the rest is its input. Configuration
// strings are spelled from the characters and words they are made of, so that the fuzzer reaches
// the parsers' deeper states. Each answer is held against a plain reading written apart from the
// library: the blocks and named values of the string (ConfigReference.h), and the status of the
// form walk (FormReference.h: one-of values against their options, numeric ranges, check boxes,
// string sizes, the store's varstore and offsets). With the sanitizers any read past a buffer
// ends the run, and so does a pool block left behind.
#include <Uefi.h>
#include <Library/BaseLib.h>
#include <Library/HiiLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiHiiServicesLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>

#include "Library/UefiHiiLib/HiiLibInternal.h"
#include "Tests/Fuzz/ConfigReference.h"
#include "Tests/Fuzz/FormReference.h"
#include "Tests/Fuzz/FuzzSupport.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr const char *TARGET = "HiiConfigFuzz";

using Fuzz::Check;

// A configuration string from the input: each byte is a character or a word of the syntax.
std::u16string Spell (const UINT8 *Data, size_t Size)
{
  static const char16_t *const Words[] = {
    u"GUID=", u"&NAME=", u"&PATH=", u"&OFFSET=", u"&WIDTH=", u"&VALUE=", u"&ALTCFG=", u"&", u"=",
    u"7fff0400", u"0000", u"00410042", u"773d8a5dc5984845b168e516f936c310", u"Speed", u"&Speed=",
  };
  static const char16_t Characters[] = u"0123456789abcdefABCDEFxg- ";
  std::u16string        Text;
  for (size_t Index = 0; Index < Size; Index++) {
    UINT8 Byte = Data[Index];
    if (Byte < sizeof (Words) / sizeof (Words[0])) {
      Text += Words[Byte];
    } else {
      Text += Characters[Byte % (sizeof (Characters) / sizeof (Characters[0]) - 1)];
    }
  }
  return Text;
}

void FuzzConfigString (const std::u16string &Text)
{
  const CHAR16 *String = Text.c_str ();

  UINT8  *Number;
  UINTN  Digits;
  if (!EFI_ERROR (DecodeHexNumber (String, &Number, &Digits))) {
    Check (TARGET, (Digits > 0) && (Digits <= Text.size ()), "number length");
    FreePool (Number);
  }
  for (UINT8 Kind : { CONFIG_FIELD_GUID, CONFIG_FIELD_NAME, CONFIG_FIELD_PATH }) {
    VOID *Field;
    if (!EFI_ERROR (DecodeConfigHdrField (String, Kind, &Field))) {
      FreePool (Field);
    }
  }

  LIST_ENTRY          *Blocks;
  UINT8               *Image;
  std::vector<Ref::RANGE> Ranges;
  Ref::BYTES          Expected;
  bool                Sound  = Ref::ReadBlocks (Text, Ranges, Expected);
  EFI_STATUS          Status = ParseBlockRequest (String, &Blocks, &Image);
  Check (TARGET, Status == (Sound ? EFI_SUCCESS : EFI_INVALID_PARAMETER), "block parser status " + Fuzz::StatusText (Status));
  if (!EFI_ERROR (Status)) {
    Check (TARGET, std::equal (Expected.begin (), Expected.end (), Image), "block parser image");
    // The list is sorted, its blocks neither overlap nor touch, and each lies inside the image.
    UINTN Size = Emu::PoolBlockSize (Image).value_or (0);
    UINTN End  = 0;
    bool  First = true;
    for (LIST_ENTRY *Link = GetFirstNode (Blocks); !IsNull (Blocks, Link); Link = GetNextNode (Blocks, Link)) {
      REQUEST_BLOCK *Block = BASE_CR (Link, REQUEST_BLOCK, Entry);
      Check (TARGET, First || (Block->Offset > End), "blocks sorted and apart");
      End   = (UINTN)Block->Offset + Block->Width;
      First = false;
      Check (TARGET, End <= Size, "block inside the image");
      Check (TARGET, IsBlockInRequest (Blocks, Block->Offset, Block->Width), "block in its own list");
    }
    FreePool (Image);
    FreeBlockList (Blocks);
  }

  UINT64 Value;
  UINTN  StringSize;
  if (FindNameValue (String, u"Speed") != NULL) {
    Status = GetValueOfName (String, u"Speed", &Value);
    Check (TARGET, (Status == EFI_SUCCESS) || (Status == EFI_INVALID_PARAMETER), "value status");
    // Where the name first stands as an element, its value is the number behind it.
    if (Text.find (u"Speed") == Text.find (u"&Speed=") + 1) {
      auto Number = Ref::NamedValue (Text, u"Speed");
      Check (TARGET, (Status == EFI_SUCCESS) == Number.has_value (), "value status against the plain reading");
      Check (TARGET, !Number || (Value == *Number), "value of Speed");
    }
    Status = GetStringSizeOfName (String, u"Speed", &StringSize);
    Check (TARGET, (Status == EFI_SUCCESS) || (Status == EFI_INVALID_PARAMETER), "string size status");
  }
  (void)RequestHasElements (String);
  (void)HiiIsConfigHdrMatch (const_cast<CHAR16 *> (String), nullptr, u"AB");
}

void FuzzForm (const UINT8 *Data, size_t Size)
{
  // The form walk reads an exported package list: its header, then whatever the input holds.
  std::vector<UINT8> List (sizeof (EFI_HII_PACKAGE_LIST_HEADER), 0);
  List.insert (List.end (), Data, Data + Size);
  UINT32 Length = (UINT32)List.size ();
  std::memcpy (List.data () + offsetof (EFI_HII_PACKAGE_LIST_HEADER, PackageLength), &Length, sizeof (Length));

  // One store: the first 64 bytes as the response carries them, taken from the input as well.
  static const EFI_GUID Store = { 0xa0a0a0a0, 0xb1b1, 0xc2c2, { 0xd3, 0xd3, 0xe4, 0xe4, 0xe4, 0xe4, 0xe4, 0xe4 } };
  std::u16string        Response = u"GUID=00&NAME=0053&PATH=7fff0400&OFFSET=0&WIDTH=40&VALUE=";
  for (size_t Index = 0; Index < 128; Index++) {
    Response += u"0123456789abcdef"[(Index < Size) ? (Data[Index] & 0xF) : 0];
  }
  LIST_ENTRY *Blocks;
  UINT8      *Image;
  Check (TARGET, ParseBlockRequest (Response.c_str (), &Blocks, &Image) == EFI_SUCCESS, "fixed response parses");
  const Fuzz::TEXT NameValues = u"GUID=00&NAME=&PATH=7fff0400&Speed=05";
  Ref::FORM_QUERY  Query;
  std::vector<Ref::RANGE> Ranges;
  Ref::BYTES       Bytes;
  Ref::ReadBlocks (Response, Ranges, Bytes);
  Query.List         = List.data ();
  Query.Length       = List.size ();
  Query.Guid         = Store;
  Query.Name         = u"S";
  Query.Response     = NameValues;
  Query.QuestionName = [] (UINT16) { return std::optional<Fuzz::TEXT> (); };   // no HII handle: no names
  for (BOOLEAN NameValue : { FALSE, TRUE }) {
    EFI_STATUS Status = ValidateQuestionsAgainstForm (
                          List.data (), List.size (), &Store, u"S", NameValue ? nullptr : Image, NameValue ? nullptr : Blocks,
                          NameValues.c_str (), nullptr, NameValue);
    Check (TARGET, (Status == EFI_SUCCESS) || (Status == EFI_INVALID_PARAMETER) || (Status == EFI_NOT_FOUND), "walk status");
    Query.NameValue = NameValue;
    Query.Image     = NameValue ? nullptr : &Bytes;
    Query.Ranges    = NameValue ? nullptr : &Ranges;
    if (auto Expected = Ref::WalkForm (Query)) {
      Check (TARGET, Status == *Expected, [&] {
        return std::string (NameValue ? "name/value" : "buffer") + " walk answers " + Fuzz::StatusText (Status) + ", the form says " +
               Fuzz::StatusText (*Expected);
      });
    }
  }
  FreePool (Image);
  FreeBlockList (Blocks);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput (const uint8_t *Data, size_t Size)
{
  Fuzz::SharedPlatform ();
  if (Size == 0) {
    return 0;
  }
  if ((Data[0] & 1) == 0) {
    FuzzConfigString (Spell (Data + 1, Size - 1));
  } else {
    FuzzForm (Data + 1, Size - 1);
  }
  Fuzz::ExpectPlatformClean (TARGET);
  return 0;
}
