// The fidelity catalogue (see Fidelity.h). Every situation prints what a caller of the platform
// can observe, canonically: statuses by name, sizes, Progress as an offset into the string it was
// given, configuration strings with the headers of the stores we know written as {apei},
// {apei-nv} and {probe}, and what the drivers behind the routing were asked. Nothing that differs
// between two correct platforms (handle values, addresses, what else a firmware registered) is
// printed.
//
// Besides TarnelDxe itself the catalogue brings a probe: a small driver of its own with a device
// path, a configuration access protocol and a package list (a form on a 6-byte store "Probe" and
// strings in two languages), so that the routing and the HII protocols can be watched from both
// ends with a form that is not the page's.
#include "Fidelity.h"

#include <Guid/TarnelConfig.h>
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/PrintLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>
#include <Protocol/DevicePath.h>
#include <Protocol/HiiConfigAccess.h>
#include <Protocol/HiiConfigRouting.h>
#include <Protocol/HiiDatabase.h>
#include <Protocol/HiiString.h>

#include "ConfigUtility/TarnelDxe/HiiPackageBuilder.h"

namespace {

using namespace HiiBuild;

// ---- identities ----------------------------------------------------------------------------------

constexpr EFI_GUID kProbeListGuid     = { 0x3f1c9a52, 0x7b0e, 0x4d61, { 0x9a, 0x2e, 0x51, 0x0c, 0x8d, 0x44, 0x6e, 0x17 } };
constexpr EFI_GUID kProbeVariableGuid = { 0x8e2d41b7, 0x65a3, 0x4c0f, { 0xb3, 0x19, 0x2a, 0xf7, 0x90, 0x5e, 0xc1, 0x48 } };
constexpr EFI_GUID kProbeClassGuid    = { 0x0a4b7e19, 0xd236, 0x4f85, { 0x8c, 0x71, 0xe4, 0x02, 0x5b, 0x9f, 0x33, 0xad } };
// A protocol nobody else installs: for protocol notifications.
EFI_GUID           mProbeProtocolGuid = { 0x51d0f3a8, 0x2c47, 0x4e9b, { 0xa6, 0x05, 0x7d, 0x13, 0xc8, 0x6e, 0x92, 0xfb } };
// An event group nobody else signals.
EFI_GUID           mProbeGroupGuid    = { 0xc7a2e061, 0x4f9d, 0x4b38, { 0x81, 0x5c, 0x0e, 0x6b, 0xd4, 0x27, 0xa9, 0x3e } };

constexpr CHAR16  kProbeStoreName[]    = u"Probe";
constexpr CHAR16  kProbeVariableName[] = u"FidelityProbe";
constexpr UINT16  kProbeStoreSize      = 12;
CHAR16            mRecordName[]        = TARNEL_VARIABLE_NAME;

#pragma pack(1)
struct VENDOR_PATH {
  VENDOR_DEVICE_PATH        Vendor;
  EFI_DEVICE_PATH_PROTOCOL  End;
};
#pragma pack()

constexpr VENDOR_PATH MakeVendorPath (EFI_GUID Guid)
{
  return { { { HARDWARE_DEVICE_PATH, HW_VENDOR_DP, { sizeof (VENDOR_DEVICE_PATH), 0 } }, Guid },
           { END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, { END_DEVICE_PATH_LENGTH, 0 } } };
}

VENDOR_PATH mPagePath  = MakeVendorPath (TARNEL_FORMSET_GUID);
VENDOR_PATH mProbePath = MakeVendorPath (kProbeListGuid);

// ---- the probe's package list --------------------------------------------------------------------

enum : EFI_STRING_ID {
  kStrLanguage = 1, kStrTitle, kStrHelp, kStrEnglishOnly, kStrMode, kStrOff, kStrOn, kStrCount, kStrLevel, kStrKind, kStrTwo,
  kStrThree
};

constexpr const CHAR16 *kEnglishTexts[] = {
  u"English", u"Probe", u"Probe help", u"Only in English", u"Mode", u"Off", u"On", u"Count", u"Level", u"Kind", u"Two", u"Three",
};
constexpr const CHAR16 *kFrenchTexts[] = { u"Francais", u"Sonde", u"Aide de la sonde" };

constexpr EFI_VARSTORE_ID kProbeStoreId = 1;

// A one-of at 0 whose standard and manufacturing defaults differ, a numeric of two bytes at 2
// with a default for each, a numeric at 4 and a one-of at 10 (its smaller option second) with
// none; bytes 1, 5 to 9 and 11 belong to no question.
constexpr auto ProbeFormSet ()
{
  return FormSet (
    { .Guid = kProbeListGuid, .Title = kStrTitle, .Help = kStrHelp, .ClassGuid = kProbeClassGuid },
    DefaultStore (kStrTitle, EFI_HII_DEFAULT_CLASS_STANDARD),
    DefaultStore (kStrTitle, EFI_HII_DEFAULT_CLASS_MANUFACTURING),
    VarStore (kProbeVariableGuid, kProbeStoreId, kProbeStoreSize, kProbeStoreName),
    Form (1, kStrTitle,
      OneOf ({ .Prompt = kStrMode, .Help = kStrHelp, .QuestionId = 0x101 }, BufferField<UINT8> (kProbeStoreId, 0),
        Option (kStrOff, 0, EFI_IFR_OPTION_DEFAULT_MFG),
        Option (kStrOn, 1, EFI_IFR_OPTION_DEFAULT)),
      Numeric ({ .Prompt = kStrCount, .Help = kStrHelp, .QuestionId = 0x102 }, BufferField<UINT16> (kProbeStoreId, 2),
        RANGE { .Min = 0, .Max = 1000 },
        Default (EFI_HII_DEFAULT_CLASS_STANDARD, 300),
        Default (EFI_HII_DEFAULT_CLASS_MANUFACTURING, 600)),
      Numeric ({ .Prompt = kStrLevel, .Help = kStrHelp, .QuestionId = 0x103 }, BufferField<UINT8> (kProbeStoreId, 4),
        RANGE { .Min = 3, .Max = 200 }),
      OneOf ({ .Prompt = kStrKind, .Help = kStrHelp, .QuestionId = 0x104 }, BufferField<UINT8> (kProbeStoreId, 10),
        Option (kStrThree, 3),
        Option (kStrTwo, 2))));
}

// An EFI_HII_PACKAGE_LIST_HEADER, the packages, and the end package.
template <typename... PACKAGES>
constexpr auto PackageList (EFI_GUID Guid, PACKAGES... Packages)
{
  return [=] (auto &Writer) constexpr {
    UINTN Start = Writer.Length;
    Writer.PutGuid (Guid);
    Writer.Put32 (0);
    (Packages (Writer), ...);
    Writer.Put32 ((UINT32)EFI_HII_PACKAGE_END << 24 | sizeof (EFI_HII_PACKAGE_HEADER));
    Writer.Patch (Start + offsetof (EFI_HII_PACKAGE_LIST_HEADER, PackageLength), Writer.Length - Start, 4);
  };
}

constexpr auto BuildProbeList ()
{
  return PackageList (kProbeListGuid, StringPackage ("en-US", kStrLanguage, kEnglishTexts),
                      StringPackage ("fr-FR", kStrLanguage, kFrenchTexts), FormPackage (ProbeFormSet ()));
}

constexpr UINTN kProbeListSize = MeasuredSize (BuildProbeList ());

// A GUID package: its header, the GUID, a few bytes of data.
constexpr auto GuidPackage (EFI_GUID Guid)
{
  return [=] (auto &Writer) constexpr {
    UINTN Start = BeginPackage (Writer, EFI_HII_PACKAGE_TYPE_GUID);
    Writer.PutGuid (Guid);
    Writer.Put32 (0x5a5a5a5a);
    FinishPackage (Writer, Start);
  };
}

// The probe's packages in another order, the shorter language first, with a GUID package last:
// how the database orders and completes what it keeps.
constexpr EFI_GUID kOrderListGuid = { 0x6d0e8f21, 0x93b4, 0x4a7c, { 0xbe, 0x52, 0x1f, 0x60, 0xa9, 0x8c, 0x37, 0xd4 } };
constexpr auto BuildOrderList ()
{
  return PackageList (kOrderListGuid, StringPackage ("fr-FR", kStrLanguage, kFrenchTexts), FormPackage (ProbeFormSet ()),
                      StringPackage ("en-US", kStrLanguage, kEnglishTexts), GuidPackage (kProbeClassGuid));
}
constexpr UINTN kOrderListSize = MeasuredSize (BuildOrderList ());
struct alignas (8) ORDER_LIST {
  BYTES<kOrderListSize>  List;
};
constexpr ORDER_LIST kOrderList = { Emit<kOrderListSize> (BuildOrderList ()) };

// The probe's packages one kind at a time: what a database takes of each.
template <typename BUILD>
struct alignas (8) PART_LIST {
  BYTES<MeasuredSize (BUILD {}())>  List;
};
constexpr EFI_GUID kPartListGuid = { 0x2b94c7e3, 0x1a5d, 0x4e08, { 0x97, 0x3f, 0xc2, 0x4d, 0x6a, 0x81, 0x0e, 0x5b } };
struct ENGLISH  { constexpr auto operator() () const { return PackageList (kPartListGuid, StringPackage ("en-US", kStrLanguage, kEnglishTexts)); } };
struct STRINGS  { constexpr auto operator() () const { return PackageList (kPartListGuid, StringPackage ("en-US", kStrLanguage, kEnglishTexts),
                                                                           StringPackage ("fr-FR", kStrLanguage, kFrenchTexts)); } };
struct FORMS    { constexpr auto operator() () const { return PackageList (kPartListGuid, FormPackage (ProbeFormSet ())); } };
struct GUIDED   { constexpr auto operator() () const { return PackageList (kPartListGuid, GuidPackage (kProbeClassGuid)); } };
template <typename BUILD>
constexpr PART_LIST<BUILD> kPart = { Emit<MeasuredSize (BUILD {}())> (BUILD {}()) };

// The probe's strings alone, for the database and string situations: a database that keeps no
// form packages takes these.
constexpr EFI_GUID kTextListGuid = { 0x9c3e5a10, 0x47d2, 0x4b6f, { 0x8a, 0x21, 0x5e, 0xb3, 0x0f, 0xd8, 0x64, 0x92 } };
struct TEXTS    { constexpr auto operator() () const { return PackageList (kTextListGuid, StringPackage ("en-US", kStrLanguage, kEnglishTexts),
                                                                           StringPackage ("fr-FR", kStrLanguage, kFrenchTexts)); } };
constexpr auto  &kTextList     = kPart<TEXTS>.List;
constexpr UINTN kTextListSize  = sizeof (kTextList.Bytes);
struct alignas (8) PROBE_LIST {
  BYTES<kProbeListSize>  List;
};
constexpr PROBE_LIST kProbeList = { Emit<kProbeListSize> (BuildProbeList ()) };
constexpr UINTN      kEndPackageSize = sizeof (EFI_HII_PACKAGE_HEADER);
static_assert (kProbeListSize > sizeof (EFI_HII_PACKAGE_LIST_HEADER) + kEndPackageSize);

// ---- the catalogue's state -----------------------------------------------------------------------

struct CONTEXT {
  CONST FIDELITY_SIDE              *Side;
  EFI_HII_DATABASE_PROTOCOL        *Database;
  EFI_HII_STRING_PROTOCOL          *Strings;
  EFI_HII_CONFIG_ROUTING_PROTOCOL  *Routing;
  EFI_HANDLE                       ProbeHandle;
  EFI_HII_HANDLE                   ProbeList;      // strings and form, for the routing
  EFI_HII_HANDLE                   TextList;       // strings only, for the database and strings
  EFI_HII_CONFIG_ACCESS_PROTOCOL   *PageAccess;    // the running driver's, while traced
  EFI_HII_ACCESS_EXTRACT_CONFIG    PageExtract;    // the driver's own handlers behind the trace
  EFI_HII_ACCESS_ROUTE_CONFIG      PageRoute;
};

CONTEXT mContext;

// What the drivers behind the routing were handed, in call order, "+" between calls.
constexpr UINTN kAskedChars = 2048;
CHAR16          mAsked[kAskedChars];
UINTN           mAskedLength;
BOOLEAN         mAskedCut;

VOID Asked (CONST CHAR8 *Who, CONST CHAR16 *Text)
{
  auto Put = [] (CHAR16 Char) {
    if (mAskedLength + 1 < kAskedChars) {
      mAsked[mAskedLength++] = Char;
    } else {
      mAskedCut = TRUE;
    }
  };
  if (mAskedLength != 0) {
    Put (u'+');
  }
  for (; *Who != '\0'; Who++) {
    Put ((CHAR16)*Who);
  }
  Put (u':');
  for (CONST CHAR16 *At = (Text == NULL) ? u"(null)" : Text; *At != u'\0'; At++) {
    Put (*At);
  }
  mAsked[mAskedLength] = u'\0';
}

VOID ForgetAsked (VOID)
{
  mAskedLength = 0;
  mAskedCut    = FALSE;
  mAsked[0]    = u'\0';
}

// ---- configuration text --------------------------------------------------------------------------

// A CHAR16 string built in a fixed buffer; Full () says whether everything fitted.
struct TEXT {
  static constexpr UINTN kChars = 1024;
  CHAR16   Chars[kChars];
  UINTN    Length;
  BOOLEAN  Cut;

  VOID Clear () { Length = 0; Cut = FALSE; Chars[0] = u'\0'; }
  VOID Char (CHAR16 Value)
  {
    if (Length + 1 < kChars) {
      Chars[Length++] = Value;
      Chars[Length]   = u'\0';
    } else {
      Cut = TRUE;
    }
  }
  VOID Ascii (CONST CHAR8 *Text)
  {
    for (; *Text != '\0'; Text++) {
      Char ((CHAR16)*Text);
    }
  }
  VOID Wide (CONST CHAR16 *Text)
  {
    for (; *Text != u'\0'; Text++) {
      Char (*Text);
    }
  }
  // Each byte as two lower-case digits, in memory order.
  VOID HexBytes (CONST VOID *Bytes, UINTN Count)
  {
    constexpr CHAR16 kDigits[] = u"0123456789abcdef";
    for (UINTN Index = 0; Index < Count; Index++) {
      UINT8 Byte = static_cast<CONST UINT8 *>(Bytes)[Index];
      Char (kDigits[Byte >> 4]);
      Char (kDigits[Byte & 0xF]);
    }
  }
  // "GUID=...&NAME=...&PATH=..." for a store of the driver behind Path.
  VOID Header (CONST EFI_GUID &Guid, CONST CHAR16 *Name, CONST VENDOR_PATH &Path)
  {
    Ascii ("GUID=");
    HexBytes (&Guid, sizeof (Guid));
    Ascii ("&NAME=");
    for (; *Name != u'\0'; Name++) {
      UINT8 Unit[2] = { (UINT8)(*Name >> 8), (UINT8)*Name };
      HexBytes (Unit, sizeof (Unit));
    }
    Ascii ("&PATH=");
    HexBytes (&Path, sizeof (Path));
  }
  BOOLEAN Full () CONST { return !Cut; }
};

// The headers the canonical form writes as tokens.
struct TOKEN {
  CONST CHAR8  *Name;
  TEXT         Header;
};
TOKEN mTokens[3];

VOID MakeTokens (VOID)
{
  mTokens[0].Name = "{apei}";
  mTokens[0].Header.Clear ();
  mTokens[0].Header.Header (gTarnelVariableGuid, mRecordName, mPagePath);
  mTokens[1].Name = "{apei-nv}";
  mTokens[1].Header.Clear ();
  mTokens[1].Header.Header (gTarnelVariableGuid, u"", mPagePath);
  mTokens[2].Name = "{probe}";
  mTokens[2].Header.Clear ();
  mTokens[2].Header.Header (kProbeVariableGuid, kProbeStoreName, mProbePath);
}

// A configuration string: Token's header followed by Elements (ASCII).
CHAR16 *Config (TEXT &Out, CONST CHAR8 *Token, CONST CHAR8 *Elements)
{
  Out.Clear ();
  for (CONST TOKEN &Each : mTokens) {
    if (AsciiStrCmp (Each.Name, Token) == 0) {
      Out.Wide (Each.Header.Chars);
    }
  }
  Out.Ascii (Elements);
  return Out.Chars;
}

// ---- result lines --------------------------------------------------------------------------------

class LINE {
public:
  explicit LINE (CONST CHAR8 *Situation)
  {
    Put ("FIDELITY ");
    Put (Situation);
  }

  VOID Word (CONST CHAR8 *Key, CONST CHAR8 *Value)
  {
    Open (Key);
    Put (Value);
  }

  VOID Flag (CONST CHAR8 *Key, BOOLEAN Value) { Word (Key, Value ? "yes" : "no"); }

  VOID Number (CONST CHAR8 *Key, UINT64 Value)
  {
    CHAR8 Digits[24];
    AsciiSPrint (Digits, sizeof (Digits), "%lu", Value);
    Word (Key, Digits);
  }

  // A size against a reference: "+N", "-N" or "0".
  VOID Delta (CONST CHAR8 *Key, UINT64 Value, UINT64 Reference)
  {
    CHAR8 Digits[24];
    if (Value >= Reference) {
      AsciiSPrint (Digits, sizeof (Digits), (Value == Reference) ? "0" : "+%lu", Value - Reference);
    } else {
      AsciiSPrint (Digits, sizeof (Digits), "-%lu", Reference - Value);
    }
    Word (Key, Digits);
  }

  VOID Hex (CONST CHAR8 *Key, UINT64 Value)
  {
    CHAR8 Digits[24];
    AsciiSPrint (Digits, sizeof (Digits), "%lx", Value);
    Word (Key, Digits);
  }

  // The status's name without blanks ("NotFound"), or its value when it has none.
  VOID Status (CONST CHAR8 *Key, EFI_STATUS Value)
  {
    CHAR8 Name[48];
    AsciiSPrint (Name, sizeof (Name), "%r", Value);
    UINTN To = 0;
    for (UINTN From = 0; Name[From] != '\0'; From++) {
      if (Name[From] != ' ') {
        Name[To++] = Name[From];
      }
    }
    Name[To] = '\0';
    Word (Key, Name);
  }

  VOID Bytes (CONST CHAR8 *Key, CONST UINT8 *Data, UINTN Count)
  {
    Open (Key);
    constexpr CHAR8 kDigits[] = "0123456789abcdef";
    for (UINTN Index = 0; Index < Count; Index++) {
      CHAR8 Pair[3] = { kDigits[Data[Index] >> 4], kDigits[Data[Index] & 0xF], '.' };
      Write (Pair, (Index + 1 < Count) ? 3 : 2);
    }
    if (Count == 0) {
      Put ("-");
    }
  }

  // A string in canonical form: the known headers as tokens, anything outside the printable
  // ASCII range (and '%') as %XX or %uXXXX.
  VOID Text (CONST CHAR8 *Key, CONST CHAR16 *Value)
  {
    Open (Key);
    if (Value == NULL) {
      Put ("(null)");
      return;
    }
    if (*Value == u'\0') {
      Put ("(empty)");
      return;
    }
    while (*Value != u'\0') {
      CONST TOKEN *Token = TokenAt (Value);
      if (Token != NULL) {
        Put (Token->Name);
        Value += Token->Header.Length;
        continue;
      }
      CHAR8 Escaped[8];
      if ((*Value > u' ') && (*Value < 0x7F) && (*Value != u'%')) {
        Escaped[0] = (CHAR8)*Value;
        Write (Escaped, 1);
      } else {
        AsciiSPrint (Escaped, sizeof (Escaped), (*Value <= 0xFF) ? "%%%02x" : "%%u%04x", (UINT32)*Value);
        Put (Escaped);
      }
      Value++;
    }
  }

  // Where Progress points in Given: its offset, "null", or "outside".
  VOID Progress (CONST CHAR16 *Given, CONST CHAR16 *Progress)
  {
    if (Progress == NULL) {
      Word ("progress", "null");
    } else if ((Given == NULL) || (Progress < Given) || (Progress > Given + StrLen (Given))) {
      Word ("progress", "outside");
    } else {
      Number ("progress", (UINT64)(Progress - Given));
    }
  }

  // What the drivers were asked since the last ForgetAsked ().
  VOID Asked ()
  {
    Text ("asked", (mAskedLength == 0) ? u"nothing" : mAsked);
    if (mAskedCut) {
      Word ("asked-cut", "yes");
    }
  }

  // The line goes out whole: reports the firmware prints meanwhile cannot split it.
  VOID End ()
  {
    CONST CHAR8 *Close = mLineCut ? " line-cut=yes\n" : "\n";
    CopyMem (mLine + mLineLength, Close, AsciiStrLen (Close));
    mContext.Side->Write (mLine, mLineLength + AsciiStrLen (Close));
    mLineLength = 0;
    mLineCut    = FALSE;
  }

private:
  static constexpr UINTN kLineChars = 16 * 1024;
  static constexpr UINTN kCloseRoom = 16;   // for End ()'s mark and line feed
  static CHAR8           mLine[kLineChars];
  static UINTN           mLineLength;
  static BOOLEAN         mLineCut;

  VOID Write (CONST CHAR8 *Text, UINTN Length)
  {
    for (UINTN Index = 0; Index < Length; Index++) {
      if (mLineLength + kCloseRoom < kLineChars) {
        mLine[mLineLength++] = Text[Index];
      } else {
        mLineCut = TRUE;
      }
    }
  }
  VOID Put (CONST CHAR8 *Text) { Write (Text, AsciiStrLen (Text)); }
  VOID Open (CONST CHAR8 *Key)
  {
    Put (" ");
    Put (Key);
    Put ("=");
  }

  static CONST TOKEN *TokenAt (CONST CHAR16 *Value)
  {
    // Longest first: {apei-nv} is no prefix of {apei}, but keep the rule simple and sure.
    CONST TOKEN *Best = NULL;
    for (CONST TOKEN &Token : mTokens) {
      if ((StrnCmp (Value, Token.Header.Chars, Token.Header.Length) == 0) &&
          ((Best == NULL) || (Token.Header.Length > Best->Header.Length))) {
        Best = &Token;
      }
    }
    return Best;
  }
};

CHAR8   LINE::mLine[LINE::kLineChars];
UINTN   LINE::mLineLength;
BOOLEAN LINE::mLineCut;

template <typename PROTOCOL>
PROTOCOL *Locate (EFI_GUID *Guid)
{
  VOID *Interface = NULL;
  return EFI_ERROR (gBS->LocateProtocol (Guid, NULL, &Interface)) ? NULL : static_cast<PROTOCOL *>(Interface);
}

// Frees what a platform service handed out.
VOID Release (VOID *Buffer)
{
  if (Buffer != NULL) {
    gBS->FreePool (Buffer);
  }
}

// ---- the probe driver ----------------------------------------------------------------------------

UINT8 mProbeBlock[kProbeStoreSize];
// When set, the probe's ExtractConfig answers this, its Progress 5 characters into its request.
EFI_STATUS mProbeRefusal;
constexpr UINT8 kProbeInitial[kProbeStoreSize] = { 0x01, 0xa5, 0x2c, 0x01, 0x5a, 0x55, 0x66, 0x77, 0x88, 0x99, 0x03, 0xbb };

BOOLEAN IsProbeHeader (CONST CHAR16 *Text)
{
  CONST TEXT &Header = mTokens[2].Header;
  return (Text != NULL) && (StrnCmp (Text, Header.Chars, Header.Length) == 0) &&
         ((Text[Header.Length] == u'\0') || (Text[Header.Length] == u'&'));
}

// A driver as UEFI describes one: a request that names no block asks for the whole store.
EFI_STATUS EFIAPI ProbeExtractConfig (
  IN CONST EFI_HII_CONFIG_ACCESS_PROTOCOL  *This,
  IN CONST EFI_STRING                      Request,
  OUT EFI_STRING                           *Progress,
  OUT EFI_STRING                           *Results)
{
  (VOID)This;
  Asked ("probe", Request);
  if ((Progress == NULL) || (Results == NULL)) {
    return EFI_INVALID_PARAMETER;
  }
  *Progress = Request;
  if ((Request != NULL) && !IsProbeHeader (Request)) {
    return EFI_NOT_FOUND;
  }
  if (mProbeRefusal != EFI_SUCCESS) {
    *Progress = (Request == NULL) ? NULL : Request + 5;
    return mProbeRefusal;
  }
  static TEXT mWhole;
  CONST CHAR16 *Used = Request;
  BOOLEAN      Built = (Request == NULL) || (Request[mTokens[2].Header.Length] == u'\0');
  if (Built) {
    Used = Config (mWhole, "{probe}", "&OFFSET=0&WIDTH=c");
  }
  EFI_STRING Stop   = NULL;
  EFI_STATUS Status = mContext.Routing->BlockToConfig (mContext.Routing, const_cast<EFI_STRING>(Used), mProbeBlock,
                                                       sizeof (mProbeBlock), Results, &Stop);
  if (!Built) {
    *Progress = Stop;
  } else if (!EFI_ERROR (Status) && (Request != NULL)) {
    *Progress = Request + StrLen (Request);
  }
  return Status;
}

EFI_STATUS EFIAPI ProbeRouteConfig (
  IN CONST EFI_HII_CONFIG_ACCESS_PROTOCOL  *This,
  IN CONST EFI_STRING                      Configuration,
  OUT EFI_STRING                           *Progress)
{
  (VOID)This;
  Asked ("probe", Configuration);
  if ((Configuration == NULL) || (Progress == NULL)) {
    return EFI_INVALID_PARAMETER;
  }
  *Progress = Configuration;
  if (!IsProbeHeader (Configuration)) {
    return EFI_NOT_FOUND;
  }
  UINT8 Block[kProbeStoreSize];
  CopyMem (Block, mProbeBlock, sizeof (Block));
  UINTN      Size   = sizeof (Block);
  EFI_STATUS Status = mContext.Routing->ConfigToBlock (mContext.Routing, Configuration, Block, &Size, Progress);
  if (!EFI_ERROR (Status)) {
    CopyMem (mProbeBlock, Block, sizeof (Block));
  }
  return Status;
}

EFI_STATUS EFIAPI ProbeCallback (
  IN CONST EFI_HII_CONFIG_ACCESS_PROTOCOL  *,
  IN EFI_BROWSER_ACTION,
  IN EFI_QUESTION_ID,
  IN UINT8,
  IN EFI_IFR_TYPE_VALUE *,
  OUT EFI_BROWSER_ACTION_REQUEST *)
{
  return EFI_UNSUPPORTED;
}

EFI_HII_CONFIG_ACCESS_PROTOCOL mProbeAccess = { ProbeExtractConfig, ProbeRouteConfig, ProbeCallback };

// ---- the page's handlers, traced -----------------------------------------------------------------

EFI_STATUS EFIAPI TracedExtractConfig (
  IN CONST EFI_HII_CONFIG_ACCESS_PROTOCOL  *This,
  IN CONST EFI_STRING                      Request,
  OUT EFI_STRING                           *Progress,
  OUT EFI_STRING                           *Results)
{
  Asked ("apei", Request);
  return mContext.PageExtract (This, Request, Progress, Results);
}

EFI_STATUS EFIAPI TracedRouteConfig (
  IN CONST EFI_HII_CONFIG_ACCESS_PROTOCOL  *This,
  IN CONST EFI_STRING                      Configuration,
  OUT EFI_STRING                           *Progress)
{
  Asked ("apei", Configuration);
  return mContext.PageRoute (This, Configuration, Progress);
}

// The handle that carries exactly the page's vendor device path, or NULL.
EFI_HANDLE PageHandle (VOID)
{
  EFI_DEVICE_PATH_PROTOCOL *Remaining = &mPagePath.Vendor.Header;
  EFI_HANDLE               Handle    = NULL;
  if (EFI_ERROR (gBS->LocateDevicePath (&gEfiDevicePathProtocolGuid, &Remaining, &Handle)) ||
      (Remaining->Type != END_DEVICE_PATH_TYPE)) {
    return NULL;
  }
  return Handle;
}

EFI_HII_CONFIG_ACCESS_PROTOCOL *PageAccess (VOID)
{
  EFI_HANDLE Handle    = PageHandle ();
  VOID       *Interface = NULL;
  if ((Handle == NULL) || EFI_ERROR (gBS->HandleProtocol (Handle, &gEfiHiiConfigAccessProtocolGuid, &Interface))) {
    return NULL;
  }
  return static_cast<EFI_HII_CONFIG_ACCESS_PROTOCOL *>(Interface);
}

VOID TracePage (VOID)
{
  EFI_HII_CONFIG_ACCESS_PROTOCOL *Access = PageAccess ();
  if ((Access == NULL) || (mContext.PageAccess != NULL)) {
    return;
  }
  mContext.PageAccess   = Access;
  mContext.PageExtract  = Access->ExtractConfig;
  mContext.PageRoute    = Access->RouteConfig;
  Access->ExtractConfig = TracedExtractConfig;
  Access->RouteConfig   = TracedRouteConfig;
}

VOID UntracePage (VOID)
{
  if (mContext.PageAccess != NULL) {
    mContext.PageAccess->ExtractConfig = mContext.PageExtract;
    mContext.PageAccess->RouteConfig   = mContext.PageRoute;
    mContext.PageAccess                = NULL;
  }
}

// The package lists registered under the page's form-set GUID; the first in *First.
UINTN PageLists (EFI_HII_HANDLE *First)
{
  *First = NULL;
  EFI_HII_DATABASE_PROTOCOL *Database = mContext.Database;
  UINTN                     Size      = 0;
  if ((Database == NULL) || (Database->ListPackageLists (Database, EFI_HII_PACKAGE_TYPE_ALL, NULL, &Size, NULL) != EFI_BUFFER_TOO_SMALL)) {
    return 0;
  }
  auto *Handles = static_cast<EFI_HII_HANDLE *>(AllocatePool (Size));
  UINTN Count   = 0;
  if ((Handles != NULL) && !EFI_ERROR (Database->ListPackageLists (Database, EFI_HII_PACKAGE_TYPE_ALL, NULL, &Size, Handles))) {
    for (UINTN Index = 0; Index < Size / sizeof (EFI_HII_HANDLE); Index++) {
      EFI_HII_PACKAGE_LIST_HEADER Header;
      UINTN                       ListSize = sizeof (Header);
      EFI_STATUS                  Status   = Database->ExportPackageLists (Database, Handles[Index], &ListSize, &Header);
      if ((Status == EFI_BUFFER_TOO_SMALL) && (ListSize >= sizeof (Header))) {
        auto *List = static_cast<EFI_HII_PACKAGE_LIST_HEADER *>(AllocatePool (ListSize));
        Status     = (List == NULL) ? EFI_OUT_OF_RESOURCES : Database->ExportPackageLists (Database, Handles[Index], &ListSize, List);
        if (!EFI_ERROR (Status)) {
          Header = *List;
        }
        if (List != NULL) {
          FreePool (List);
        }
      }
      if (!EFI_ERROR (Status) && CompareGuid (&Header.PackageListGuid, &gTarnelFormSetGuid)) {
        if (Count++ == 0) {
          *First = Handles[Index];
        }
      }
    }
  }
  if (Handles != NULL) {
    FreePool (Handles);
  }
  return Count;
}

// Withdraws a started driver's handle protocols and package lists, so that the next start finds
// the platform as the first did (the image itself stays, as after a start in firmware).
VOID Evict (VOID)
{
  UntracePage ();
  EFI_HANDLE Handle = PageHandle ();
  VOID       *Access = NULL;
  if ((Handle != NULL) && !EFI_ERROR (gBS->HandleProtocol (Handle, &gEfiHiiConfigAccessProtocolGuid, &Access))) {
    VOID *Path = NULL;
    gBS->HandleProtocol (Handle, &gEfiDevicePathProtocolGuid, &Path);
    gBS->UninstallMultipleProtocolInterfaces (Handle, &gEfiDevicePathProtocolGuid, Path, &gEfiHiiConfigAccessProtocolGuid, Access, NULL);
  }
  EFI_HII_HANDLE List = NULL;
  for (UINTN Guard = 0; (Guard < 4) && (PageLists (&List) != 0); Guard++) {
    mContext.Database->RemovePackageList (mContext.Database, List);
  }
  mContext.Side->ForgetDriver ();
}

// ---- the ApeiConfig record and the probe variable ------------------------------------------------

// Replaces ApeiConfig by Count bytes (none: deletes it), as another component would.
VOID PutRecord (CONST UINT8 *Bytes, UINTN Count, UINT32 Attributes = TARNEL_VARIABLE_ATTRIBUTES)
{
  gRT->SetVariable (mRecordName, &gTarnelVariableGuid, 0, 0, NULL);
  if (Count != 0) {
    gRT->SetVariable (mRecordName, &gTarnelVariableGuid, Attributes, Count, const_cast<UINT8 *>(Bytes));
  }
}

// "record=01.00.00.00.00 attributes=7", or "record=none".
VOID PrintRecord (LINE &Out)
{
  UINT8      Data[16];
  UINTN      Size       = sizeof (Data);
  UINT32     Attributes = 0;
  EFI_STATUS Status     = gRT->GetVariable (mRecordName, &gTarnelVariableGuid, &Attributes, &Size, Data);
  if (EFI_ERROR (Status)) {
    Out.Word ("record", (Status == EFI_NOT_FOUND) ? "none" : "unreadable");
    return;
  }
  Out.Bytes ("record", Data, Size);
  Out.Hex ("attributes", Attributes);
}

CHAR16 *ProbeName () { return const_cast<CHAR16 *>(kProbeVariableName); }
EFI_GUID *ProbeGuid () { return const_cast<EFI_GUID *>(&kProbeVariableGuid); }

// ---- situations ----------------------------------------------------------------------------------

enum NEEDS : UINT8 {
  NEEDS_NOTHING  = 0,
  NEEDS_DATABASE = 1,
  NEEDS_STRINGS  = 2,
  NEEDS_ROUTING  = 4,
  NEEDS_PROBE    = 8,    // the probe's package list is registered
  NEEDS_PAGE     = 16,   // TarnelDxe is running
  NEEDS_TEXTS    = 32,   // the probe's strings are registered
};

struct SITUATION {
  CONST CHAR8  *Name;
  UINT8        Needs;
  VOID         (*Run)(LINE &Out);
};

// -- task priority levels and events

UINTN   mNotified;
EFI_TPL mNotifiedAt;
CHAR8   mOrder[8];
UINTN   mOrderLength;

EFI_TPL CurrentTpl (VOID)
{
  EFI_TPL Tpl = gBS->RaiseTPL (TPL_HIGH_LEVEL);
  gBS->RestoreTPL (Tpl);
  return Tpl;
}

VOID EFIAPI CountNotify (IN EFI_EVENT, IN VOID *Context)
{
  mNotified++;
  mNotifiedAt = CurrentTpl ();
  if ((Context != NULL) && (mOrderLength + 1 < sizeof (mOrder))) {
    mOrder[mOrderLength++] = *static_cast<CONST CHAR8 *>(Context);
    mOrder[mOrderLength]   = '\0';
  }
}

VOID ForgetNotified (VOID)
{
  mNotified    = 0;
  mNotifiedAt  = 0;
  mOrderLength = 0;
  mOrder[0]    = '\0';
}

VOID TplRaiseFromCaller (LINE &Out)
{
  Out.Number ("caller", CurrentTpl ());
  EFI_TPL Old = gBS->RaiseTPL (TPL_NOTIFY);
  Out.Number ("raised-from", Old);
  Out.Number ("inside", CurrentTpl ());
  gBS->RestoreTPL (Old);
  Out.Number ("restored", CurrentTpl ());
}

// The libraries' exit-boot-services events, created and closed again without being signalled.
VOID EventExitBootServicesGroup (LINE &Out)
{
  static constexpr EFI_TPL kTpls[] = { TPL_CALLBACK, TPL_NOTIFY };
  for (EFI_TPL Tpl : kTpls) {
    ForgetNotified ();
    EFI_EVENT  Event  = NULL;
    EFI_STATUS Status = gBS->CreateEventEx (EVT_NOTIFY_SIGNAL, Tpl, CountNotify, NULL, &gEfiEventExitBootServicesGuid, &Event);
    Out.Status ((Tpl == TPL_CALLBACK) ? "callback" : "notify", Status);
    if (!EFI_ERROR (Status)) {
      Out.Status ("close", gBS->CloseEvent (Event));
    }
    Out.Number ("notified", mNotified);
  }
}

VOID EventCreateRefused (LINE &Out)
{
  static constexpr struct {
    CONST CHAR8  *Key;
    UINT32       Type;
    EFI_TPL      Tpl;
    BOOLEAN      Notify;
    BOOLEAN      Group;
  } kCases[] = {
    { "no-function",      EVT_NOTIFY_SIGNAL,             TPL_CALLBACK,    FALSE, TRUE  },
    { "tpl-application",  EVT_NOTIFY_SIGNAL,             TPL_APPLICATION, TRUE,  TRUE  },
    { "tpl-high",         EVT_NOTIFY_SIGNAL,             TPL_HIGH_LEVEL,  TRUE,  TRUE  },
    { "tpl-5",            EVT_NOTIFY_SIGNAL,             5,               TRUE,  TRUE  },
    { "tpl-9",            EVT_NOTIFY_SIGNAL,             9,               TRUE,  TRUE  },
    { "tpl-15",           EVT_NOTIFY_SIGNAL,             15,              TRUE,  TRUE  },
    { "tpl-17",           EVT_NOTIFY_SIGNAL,             17,              TRUE,  TRUE  },
    { "tpl-30",           EVT_NOTIFY_SIGNAL,             30,              TRUE,  TRUE  },
    { "tpl-notify",       EVT_NOTIFY_SIGNAL,             TPL_NOTIFY,      TRUE,  TRUE  },
    { "exit-type-group",  EVT_SIGNAL_EXIT_BOOT_SERVICES, TPL_CALLBACK,    TRUE,  TRUE  },
    { "exit-type-plain",  EVT_SIGNAL_EXIT_BOOT_SERVICES, TPL_CALLBACK,    TRUE,  FALSE },
  };
  for (CONST auto &Case : kCases) {
    EFI_EVENT  Event  = NULL;
    EFI_STATUS Status = gBS->CreateEventEx (Case.Type, Case.Tpl, Case.Notify ? CountNotify : NULL, NULL,
                                            Case.Group ? &mProbeGroupGuid : NULL, &Event);
    Out.Status (Case.Key, Status);
    if (!EFI_ERROR (Status)) {
      gBS->CloseEvent (Event);
    }
  }
  EFI_STATUS Status = gBS->CreateEventEx (EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CountNotify, NULL, &mProbeGroupGuid, NULL);
  Out.Status ("no-event-out", Status);
}

// Two members of a group: signalling one notifies both, at their own TPL, once the caller's TPL
// allows it.
VOID EventGroupSignal (LINE &Out)
{
  static CONST CHAR8 kFirst  = 'a';
  static CONST CHAR8 kSecond = 'b';
  ForgetNotified ();
  EFI_EVENT  First  = NULL;
  EFI_EVENT  Second = NULL;
  EFI_STATUS Status = gBS->CreateEventEx (EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CountNotify, &kFirst, &mProbeGroupGuid, &First);
  Out.Status ("first", Status);
  Out.Status ("second", gBS->CreateEventEx (EVT_NOTIFY_SIGNAL, TPL_NOTIFY, CountNotify, &kSecond, &mProbeGroupGuid, &Second));
  if ((First == NULL) || (Second == NULL)) {
    return;
  }
  EFI_TPL Old = gBS->RaiseTPL (TPL_NOTIFY);
  Out.Status ("signal", gBS->SignalEvent (First));
  Out.Number ("while-raised", mNotified);
  gBS->RestoreTPL (Old);
  Out.Number ("after", mNotified);
  Out.Word ("order", mOrder);
  Out.Number ("last-at", mNotifiedAt);
  ForgetNotified ();
  Out.Status ("again", gBS->SignalEvent (Second));
  Out.Number ("again-notified", mNotified);
  gBS->CloseEvent (First);
  gBS->CloseEvent (Second);
  ForgetNotified ();
  // A closed member is out of the group.
  EFI_EVENT Third = NULL;
  if (!EFI_ERROR (gBS->CreateEventEx (EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CountNotify, &kFirst, &mProbeGroupGuid, &Third))) {
    gBS->SignalEvent (Third);
    gBS->CloseEvent (Third);
  }
  Out.Word ("after-close", mOrder);
}

// A protocol notification as the runtime registration library sets one up: an event, the
// registration, a kick; each installation notifies once and is found once through the key.
VOID *mRegistration;
UINTN mFound;
VOID EFIAPI FindNotify (IN EFI_EVENT, IN VOID *)
{
  mNotified++;
  VOID *Interface = NULL;
  while (!EFI_ERROR (gBS->LocateProtocol (&mProbeProtocolGuid, mRegistration, &Interface))) {
    mFound++;
  }
}

VOID EventProtocolNotify (LINE &Out)
{
  static UINT8 Interface;
  mNotified     = 0;
  mFound        = 0;
  mRegistration = NULL;
  EFI_EVENT  Event  = NULL;
  EFI_STATUS Status = gBS->CreateEvent (EVT_NOTIFY_SIGNAL, TPL_CALLBACK, FindNotify, NULL, &Event);
  Out.Status ("create", Status);
  if (EFI_ERROR (Status)) {
    return;
  }
  Out.Status ("register", gBS->RegisterProtocolNotify (&mProbeProtocolGuid, Event, &mRegistration));
  Out.Status ("kick", gBS->SignalEvent (Event));
  Out.Number ("kicked", mNotified);
  Out.Number ("found-before", mFound);
  EFI_HANDLE Handle = NULL;
  Out.Status ("install", gBS->InstallProtocolInterface (&Handle, &mProbeProtocolGuid, EFI_NATIVE_INTERFACE, &Interface));
  Out.Number ("notified", mNotified);
  Out.Number ("found", mFound);
  if (Handle != NULL) {
    Out.Status ("uninstall", gBS->UninstallProtocolInterface (Handle, &mProbeProtocolGuid, &Interface));
  }
  Out.Number ("notified-after-uninstall", mNotified);
  Out.Status ("close", gBS->CloseEvent (Event));
  VOID *None = NULL;
  Out.Status ("locate-unknown", gBS->LocateProtocol (&mProbeProtocolGuid, NULL, &None));
}

// -- handles the driver installs its protocols on

VOID HandleDevicePathTwice (LINE &Out)
{
  static VENDOR_PATH Path = MakeVendorPath (kProbeClassGuid);
  static VENDOR_PATH Same = MakeVendorPath (kProbeClassGuid);
  EFI_HANDLE First  = NULL;
  EFI_HANDLE Second = NULL;
  Out.Status ("first", gBS->InstallMultipleProtocolInterfaces (&First, &gEfiDevicePathProtocolGuid, &Path, NULL));
  Out.Status ("same-path", gBS->InstallMultipleProtocolInterfaces (&Second, &gEfiDevicePathProtocolGuid, &Same, NULL));
  Out.Flag ("second-handle", Second != NULL);
  if (First != NULL) {
    Out.Status ("uninstall-other", gBS->UninstallMultipleProtocolInterfaces (First, &gEfiDevicePathProtocolGuid, &Same, NULL));
    Out.Status ("uninstall", gBS->UninstallMultipleProtocolInterfaces (First, &gEfiDevicePathProtocolGuid, &Path, NULL));
  }
  if (Second != NULL) {
    gBS->UninstallMultipleProtocolInterfaces (Second, &gEfiDevicePathProtocolGuid, &Same, NULL);
  }
}

// -- variables (the probe variable; ApeiConfig only where said)

VOID PrintProbe (LINE &Out, CONST CHAR8 *Key)
{
  UINT8      Data[16];
  UINTN      Size       = sizeof (Data);
  UINT32     Attributes = 0;
  EFI_STATUS Status     = gRT->GetVariable (ProbeName (), ProbeGuid (), &Attributes, &Size, Data);
  if (EFI_ERROR (Status)) {
    Out.Status (Key, Status);
  } else {
    Out.Bytes (Key, Data, Size);
  }
}

VOID SetProbe (UINT32 Attributes, UINTN Size)
{
  static UINT8 Data[] = { 0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80 };
  gRT->SetVariable (ProbeName (), ProbeGuid (), 0, 0, NULL);
  if (Size != 0) {
    gRT->SetVariable (ProbeName (), ProbeGuid (), Attributes, Size, Data);
  }
}

VOID VariableReads (LINE &Out)
{
  SetProbe (TARNEL_VARIABLE_ATTRIBUTES, 5);
  static constexpr struct {
    CONST CHAR8  *Key;
    UINTN        Size;
    BOOLEAN      Buffer;
    BOOLEAN      Attributes;
  } kCases[] = {
    { "size0-null", 0, FALSE, TRUE }, { "size0-buffer", 0, TRUE, TRUE }, { "size4", 4, TRUE, TRUE },
    { "size5", 5, TRUE, TRUE }, { "size16", 16, TRUE, TRUE }, { "no-attributes", 5, TRUE, FALSE },
    { "size5-null", 5, FALSE, TRUE },
  };
  for (CONST auto &Case : kCases) {
    UINT8      Data[16];
    UINTN      Size       = Case.Size;
    UINT32     Attributes = 0xAAAAAAAA;
    EFI_STATUS Status     = gRT->GetVariable (ProbeName (), ProbeGuid (), Case.Attributes ? &Attributes : NULL, &Size,
                                              Case.Buffer ? Data : NULL);
    Out.Status (Case.Key, Status);
    CHAR8 Key[40];
    AsciiSPrint (Key, sizeof (Key), "%a-size", Case.Key);
    Out.Number (Key, Size);
    if (Case.Attributes) {
      AsciiSPrint (Key, sizeof (Key), "%a-attributes", Case.Key);
      if (Attributes == 0xAAAAAAAA) {
        Out.Word (Key, "untouched");
      } else {
        Out.Hex (Key, Attributes);
      }
    }
  }
  UINTN Size = 5;
  Out.Status ("null-size", gRT->GetVariable (ProbeName (), ProbeGuid (), NULL, NULL, NULL));
  Out.Status ("empty-name", gRT->GetVariable (const_cast<CHAR16 *>(u""), ProbeGuid (), NULL, &Size, NULL));
  SetProbe (0, 0);
  Size = 5;
  UINT8 Data[8];
  Out.Status ("missing", gRT->GetVariable (ProbeName (), ProbeGuid (), NULL, &Size, Data));
  Out.Number ("missing-size", Size);
}

// Writes over a stored probe variable (5 bytes, attributes 7), each from the same start.
VOID VariableWrites (LINE &Out)
{
  static UINT8 Two[] = { 0xee, 0xff };
  static constexpr struct {
    CONST CHAR8  *Key;
    UINT32       Attributes;
    UINTN        Size;
  } kCases[] = {
    { "same", 7, 2 },              { "nv-bs", 3, 2 },          { "bs-rt", 6, 2 },         { "bs", 2, 2 },
    { "rt-only", 4, 2 },           { "nv-rt", 5, 2 },          { "append", 0x47, 2 },     { "append-nothing", 0x47, 0 },
    { "append-other", 0x43, 2 },   { "hw-error", 0xf, 2 },     { "unknown-bit", 0x107, 2 },
    { "delete-size0", 7, 0 },      { "delete-other", 3, 0 },   { "delete-attr0", 0, 2 },  { "delete-attr0-size0", 0, 0 },
  };
  for (CONST auto &Case : kCases) {
    SetProbe (TARNEL_VARIABLE_ATTRIBUTES, 5);
    EFI_STATUS Status = gRT->SetVariable (ProbeName (), ProbeGuid (), Case.Attributes, Case.Size, (Case.Size != 0) ? Two : NULL);
    Out.Status (Case.Key, Status);
    CHAR8 Key[40];
    AsciiSPrint (Key, sizeof (Key), "%a-then", Case.Key);
    PrintProbe (Out, Key);
  }
  SetProbe (0, 0);
}

VOID VariableMissing (LINE &Out)
{
  static UINT8 One[] = { 0x01 };
  SetProbe (0, 0);
  Out.Status ("delete-size0", gRT->SetVariable (ProbeName (), ProbeGuid (), 7, 0, NULL));
  Out.Status ("delete-attr0", gRT->SetVariable (ProbeName (), ProbeGuid (), 0, 1, One));
  Out.Status ("append-creates", gRT->SetVariable (ProbeName (), ProbeGuid (), 0x47, 1, One));
  PrintProbe (Out, "then");
  SetProbe (0, 0);
  Out.Status ("empty-name", gRT->SetVariable (const_cast<CHAR16 *>(u""), ProbeGuid (), 7, 1, One));
  Out.Status ("null-data", gRT->SetVariable (ProbeName (), ProbeGuid (), 7, 1, NULL));
  PrintProbe (Out, "after-null-data");
  SetProbe (0, 0);
}

// -- the HII database

// A copy of the text list in pool, for situations that change it.
EFI_HII_PACKAGE_LIST_HEADER *TextListCopy (VOID)
{
  return static_cast<EFI_HII_PACKAGE_LIST_HEADER *>(AllocateCopyPool (kTextListSize, kTextList.Bytes));
}

template <typename LIST>
CONST EFI_HII_PACKAGE_LIST_HEADER *Header (CONST LIST &List)
{
  return reinterpret_cast<CONST EFI_HII_PACKAGE_LIST_HEADER *>(List.Bytes);
}

// The probe registers its lists for its handle, as a driver's start would.
VOID ProbeSetUp (LINE &Out)
{
  CopyMem (mProbeBlock, kProbeInitial, sizeof (mProbeBlock));
  EFI_STATUS Status = gBS->InstallMultipleProtocolInterfaces (&mContext.ProbeHandle, &gEfiDevicePathProtocolGuid, &mProbePath,
                                                              &gEfiHiiConfigAccessProtocolGuid, &mProbeAccess, NULL);
  Out.Status ("install", Status);
  Status = mContext.Database->NewPackageList (mContext.Database, Header (kProbeList.List), mContext.ProbeHandle, &mContext.ProbeList);
  Out.Status ("new", Status);
  if (EFI_ERROR (Status)) {
    mContext.ProbeList = NULL;
  }
  Status = mContext.Database->NewPackageList (mContext.Database, Header (kTextList), mContext.ProbeHandle, &mContext.TextList);
  Out.Status ("new-texts", Status);
  if (EFI_ERROR (Status)) {
    mContext.TextList = NULL;
  }
}

// The packages of an exported list: "type:length,..." (the end package included).
VOID PrintPackages (LINE &Out, CONST CHAR8 *Key, CONST UINT8 *List, UINTN Size)
{
  CHAR8 Text[160];
  UINTN Length = 0;
  Text[0] = '\0';
  for (UINTN At = sizeof (EFI_HII_PACKAGE_LIST_HEADER); At + sizeof (EFI_HII_PACKAGE_HEADER) <= Size;) {
    UINT32 Header  = ReadUnaligned32 (reinterpret_cast<CONST UINT32 *>(List + At));
    UINT32 Package = Header & 0x00FFFFFF;
    Length += AsciiSPrint (Text + Length, sizeof (Text) - Length, "%a%02x:%u", (Length == 0) ? "" : ",", Header >> 24, Package);
    if ((Package < sizeof (EFI_HII_PACKAGE_HEADER)) || ((Header >> 24) == EFI_HII_PACKAGE_END)) {
      break;
    }
    At += Package;
  }
  Out.Word (Key, (Length == 0) ? "-" : Text);
}

VOID DatabaseExport (LINE &Out)
{
  EFI_HII_DATABASE_PROTOCOL *Database = mContext.Database;
  UINTN                     Size      = 0;
  EFI_STATUS                Status    = Database->ExportPackageLists (Database, mContext.TextList, &Size, NULL);
  Out.Status ("probe", Status);
  if (Status != EFI_BUFFER_TOO_SMALL) {
    return;
  }
  // What the database adds to what was registered.
  Out.Delta ("added", Size, kTextListSize);
  UINTN Exact = Size;
  auto  *List = static_cast<UINT8 *>(AllocateZeroPool (Size + 64));
  if (List == NULL) {
    return;
  }
  Size   = Exact - 1;
  Status = Database->ExportPackageLists (Database, mContext.TextList, &Size, reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER *>(List));
  Out.Status ("short", Status);
  Out.Delta ("short-size", Size, kTextListSize);
  Size   = Exact + 64;
  Status = Database->ExportPackageLists (Database, mContext.TextList, &Size, reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER *>(List));
  Out.Status ("larger", Status);
  Out.Delta ("larger-size", Size, kTextListSize);
  if (!EFI_ERROR (Status)) {
    auto *Header = reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER *>(List);
    Out.Flag ("guid", CompareGuid (&Header->PackageListGuid, &kTextListGuid));
    Out.Delta ("length", Header->PackageLength, kTextListSize);
    PrintPackages (Out, "packages", List, Size);
    // The packages as registered come first, unchanged.
    UINTN Given = kTextListSize - sizeof (EFI_HII_PACKAGE_LIST_HEADER) - kEndPackageSize;
    Out.Flag ("same-packages", CompareMem (List + sizeof (EFI_HII_PACKAGE_LIST_HEADER),
                                           kTextList.Bytes + sizeof (EFI_HII_PACKAGE_LIST_HEADER), Given) == 0);
  }
  FreePool (List);
  Size = 8;
  Out.Status ("null-buffer", Database->ExportPackageLists (Database, mContext.TextList, &Size, NULL));
  Out.Status ("null-size", Database->ExportPackageLists (Database, mContext.TextList, NULL, NULL));
  Size = 0;
  Out.Status ("all", Database->ExportPackageLists (Database, NULL, &Size, NULL));
}

// Whether a listing of Type (and Guid) holds the probe's list: the status, the size the probe
// asked for and whether the list is in it.
VOID PrintListing (LINE &Out, CONST CHAR8 *Key, UINT8 Type, CONST EFI_GUID *Guid)
{
  EFI_HII_DATABASE_PROTOCOL *Database = mContext.Database;
  UINTN                     Size      = 0;
  EFI_STATUS                Status    = Database->ListPackageLists (Database, Type, Guid, &Size, NULL);
  Out.Status (Key, Status);
  if (Status != EFI_BUFFER_TOO_SMALL) {
    return;
  }
  auto    *Handles = static_cast<EFI_HII_HANDLE *>(AllocateZeroPool (Size));
  BOOLEAN Listed   = FALSE;
  if ((Handles != NULL) && !EFI_ERROR (Database->ListPackageLists (Database, Type, Guid, &Size, Handles))) {
    for (UINTN Index = 0; Index < Size / sizeof (EFI_HII_HANDLE); Index++) {
      Listed = Listed || (Handles[Index] == mContext.TextList);
    }
  }
  CHAR8 Name[40];
  AsciiSPrint (Name, sizeof (Name), "%a-listed", Key);
  Out.Flag (Name, Listed);
  if (Handles != NULL) {
    FreePool (Handles);
  }
}

VOID DatabaseParts (LINE &Out)
{
  EFI_HII_DATABASE_PROTOCOL *Database = mContext.Database;
  static constexpr struct {
    CONST CHAR8  *Key;
    CONST UINT8  *List;
  } kCases[] = {
    { "english", kPart<ENGLISH>.List.Bytes }, { "strings", kPart<STRINGS>.List.Bytes }, { "forms", kPart<FORMS>.List.Bytes },
    { "guid", kPart<GUIDED>.List.Bytes },
  };
  for (CONST auto &Case : kCases) {
    EFI_HII_HANDLE Handle = NULL;
    EFI_STATUS     Status = Database->NewPackageList (Database, reinterpret_cast<CONST EFI_HII_PACKAGE_LIST_HEADER *>(Case.List), NULL, &Handle);
    Out.Status (Case.Key, Status);
    if (!EFI_ERROR (Status)) {
      Database->RemovePackageList (Database, Handle);
    }
  }
}

VOID DatabaseList (LINE &Out)
{
  static constexpr EFI_GUID kNoGuid = { 0x11111111, 0x2222, 0x3333, { 0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55 } };
  PrintListing (Out, "all", EFI_HII_PACKAGE_TYPE_ALL, NULL);
  PrintListing (Out, "strings", EFI_HII_PACKAGE_STRINGS, NULL);
  PrintListing (Out, "forms", EFI_HII_PACKAGE_FORMS, NULL);
  PrintListing (Out, "device-path", EFI_HII_PACKAGE_DEVICE_PATH, NULL);
  PrintListing (Out, "fonts", EFI_HII_PACKAGE_FONTS, NULL);
  PrintListing (Out, "guid-none", EFI_HII_PACKAGE_TYPE_GUID, &kNoGuid);
  PrintListing (Out, "guid-null", EFI_HII_PACKAGE_TYPE_GUID, NULL);
  PrintListing (Out, "forms-with-guid", EFI_HII_PACKAGE_FORMS, &kNoGuid);
  PrintListing (Out, "type-0xe0", 0xE0, NULL);
  UINTN Size = sizeof (EFI_HII_HANDLE);
  Out.Status ("null-buffer", mContext.Database->ListPackageLists (mContext.Database, EFI_HII_PACKAGE_TYPE_ALL, NULL, &Size, NULL));
  Out.Status ("null-size", mContext.Database->ListPackageLists (mContext.Database, EFI_HII_PACKAGE_TYPE_ALL, NULL, NULL, NULL));
}

VOID DatabaseOwner (LINE &Out)
{
  EFI_HII_DATABASE_PROTOCOL *Database = mContext.Database;
  EFI_HANDLE                Driver    = NULL;
  Out.Status ("probe", Database->GetPackageListHandle (Database, mContext.TextList, &Driver));
  Out.Flag ("probe-handle", Driver == mContext.ProbeHandle);
  Out.Status ("null-out", Database->GetPackageListHandle (Database, mContext.TextList, NULL));
  Out.Status ("null-list", Database->GetPackageListHandle (Database, NULL, &Driver));
  // A list registered without a driver handle.
  EFI_HII_PACKAGE_LIST_HEADER *Copy = TextListCopy ();
  EFI_HII_HANDLE              Bare  = NULL;
  if (Copy == NULL) {
    return;
  }
  Copy->PackageListGuid.Data1 ^= 1;
  Out.Status ("new-driverless", Database->NewPackageList (Database, Copy, NULL, &Bare));
  FreePool (Copy);
  if (Bare != NULL) {
    Driver = reinterpret_cast<EFI_HANDLE>(1);
    Out.Status ("driverless", Database->GetPackageListHandle (Database, Bare, &Driver));
    Out.Flag ("driverless-null", Driver == NULL);
    Out.Status ("remove", Database->RemovePackageList (Database, Bare));
    Out.Status ("removed", Database->GetPackageListHandle (Database, Bare, &Driver));
    Out.Status ("remove-again", Database->RemovePackageList (Database, Bare));
    UINTN Size = 0;
    Out.Status ("export-removed", Database->ExportPackageLists (Database, Bare, &Size, NULL));
  }
  Out.Status ("remove-null", Database->RemovePackageList (Database, NULL));
}

// Lists that are not what a driver would register: each is offered under a GUID of its own and
// taken out again when the database takes it.
VOID DatabaseNewRefused (LINE &Out)
{
  EFI_HII_DATABASE_PROTOCOL *Database = mContext.Database;
  enum SHAPE { SameAgain, OtherGuid, NoEnd, LengthShort, LengthLong, EndOnly, HeaderOnly, EndInMiddle, CustomType, NullList, NullOut };
  static constexpr struct {
    CONST CHAR8  *Key;
    SHAPE        Shape;
  } kCases[] = {
    { "same-again", SameAgain }, { "other-guid", OtherGuid }, { "no-end", NoEnd }, { "length-short", LengthShort },
    { "length-long", LengthLong }, { "end-only", EndOnly }, { "header-only", HeaderOnly }, { "end-in-middle", EndInMiddle },
    { "custom-type", CustomType }, { "null-list", NullList }, { "null-out", NullOut },
  };
  for (CONST auto &Case : kCases) {
    // Room for the list and one more end package.
    auto *Copy = static_cast<UINT8 *>(AllocateZeroPool (kTextListSize + kEndPackageSize));
    if (Copy == NULL) {
      return;
    }
    CopyMem (Copy, kTextList.Bytes, kTextListSize);
    auto   *Header = reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER *>(Copy);
    UINT32 Length  = (UINT32)kTextListSize;
    if (Case.Shape != SameAgain) {
      Header->PackageListGuid.Data1 ^= 2;
    }
    UINT32 End = (UINT32)EFI_HII_PACKAGE_END << 24 | (UINT32)kEndPackageSize;
    switch (Case.Shape) {
      case NoEnd:       Length -= kEndPackageSize; break;
      case LengthShort: Length -= 1; break;
      case LengthLong:  Length += kEndPackageSize; break;
      case EndOnly:
        WriteUnaligned32 (reinterpret_cast<UINT32 *>(Copy + sizeof (EFI_HII_PACKAGE_LIST_HEADER)), End);
        Length = sizeof (EFI_HII_PACKAGE_LIST_HEADER) + kEndPackageSize;
        break;
      case HeaderOnly:  Length = sizeof (EFI_HII_PACKAGE_LIST_HEADER); break;
      case CustomType:  Copy[sizeof (EFI_HII_PACKAGE_LIST_HEADER) + 3] = EFI_HII_PACKAGE_TYPE_SYSTEM_BEGIN; break;
      case EndInMiddle: {
        // An end package right after the first package, the rest behind it.
        UINT32 First = ReadUnaligned32 (reinterpret_cast<UINT32 *>(Copy + sizeof (EFI_HII_PACKAGE_LIST_HEADER))) & 0x00FFFFFF;
        UINT8  *At   = Copy + sizeof (EFI_HII_PACKAGE_LIST_HEADER) + First;
        CopyMem (At + kEndPackageSize, At, kTextListSize - sizeof (EFI_HII_PACKAGE_LIST_HEADER) - First);
        WriteUnaligned32 (reinterpret_cast<UINT32 *>(At), End);
        Length += kEndPackageSize;
        break;
      }
      default:
        break;
    }
    Header->PackageLength = Length;
    EFI_HII_HANDLE Handle = NULL;
    EFI_STATUS     Status = Database->NewPackageList (Database, (Case.Shape == NullList) ? NULL : Header, mContext.ProbeHandle,
                                                      (Case.Shape == NullOut) ? NULL : &Handle);
    Out.Status (Case.Key, Status);
    if (!EFI_ERROR (Status) && (Handle != NULL)) {
      UINTN Size = 0;
      Database->ExportPackageLists (Database, Handle, &Size, NULL);
      CHAR8 Key[40];
      AsciiSPrint (Key, sizeof (Key), "%a-exported", Case.Key);
      Out.Number (Key, Size);
      Database->RemovePackageList (Database, Handle);
    }
    FreePool (Copy);
  }
}

// -- the HII string protocol, on the probe's strings

VOID PrintString (LINE &Out, CONST CHAR8 *Key, CONST CHAR8 *Language, EFI_HII_HANDLE List, EFI_STRING_ID Id)
{
  EFI_HII_STRING_PROTOCOL *Strings = mContext.Strings;
  CHAR16                  Scratch  = 0;
  UINTN                   Size     = 0;
  EFI_STATUS              Status   = Strings->GetString (Strings, Language, List, Id, &Scratch, &Size, NULL);
  Out.Status (Key, Status);
  if (Status != EFI_BUFFER_TOO_SMALL) {
    return;
  }
  CHAR8 Name[48];
  AsciiSPrint (Name, sizeof (Name), "%a-size", Key);
  Out.Number (Name, Size);
  auto *Text = static_cast<CHAR16 *>(AllocateZeroPool (Size + sizeof (CHAR16)));
  if (Text == NULL) {
    return;
  }
  UINTN Exact = Size;
  Size        = Exact + 8;
  Status      = Strings->GetString (Strings, Language, List, Id, Text, &Size, NULL);
  AsciiSPrint (Name, sizeof (Name), "%a-read", Key);
  Out.Status (Name, Status);
  AsciiSPrint (Name, sizeof (Name), "%a-text", Key);
  Out.Text (Name, EFI_ERROR (Status) ? NULL : Text);
  if (Size != Exact) {
    AsciiSPrint (Name, sizeof (Name), "%a-read-size", Key);
    Out.Number (Name, Size);
  }
  FreePool (Text);
}

VOID StringsGet (LINE &Out)
{
  static constexpr struct {
    CONST CHAR8    *Key;
    CONST CHAR8    *Language;
    EFI_STRING_ID  Id;
  } kCases[] = {
    { "en", "en-US", kStrTitle },         { "fr", "fr-FR", kStrTitle },       { "fr-missing", "fr-FR", kStrEnglishOnly },
    { "de", "de-DE", kStrTitle },         { "lower-case", "en-us", kStrTitle }, { "prefix", "en", kStrTitle },
    { "unknown-id", "en-US", 99 },        { "id-0", "en-US", 0 },             { "empty-language", "", kStrTitle },
    { "language-list", "fr-FR;en-US", kStrTitle },
  };
  for (CONST auto &Case : kCases) {
    PrintString (Out, Case.Key, Case.Language, mContext.TextList, Case.Id);
  }
}

VOID StringsGetRefused (LINE &Out)
{
  EFI_HII_STRING_PROTOCOL *Strings = mContext.Strings;
  CHAR16                  Scratch[4];
  UINTN                   Size     = sizeof (Scratch);
  Out.Status ("null-language", Strings->GetString (Strings, NULL, mContext.TextList, kStrTitle, Scratch, &Size, NULL));
  Size = 8;
  Out.Status ("null-buffer", Strings->GetString (Strings, "en-US", mContext.TextList, kStrTitle, NULL, &Size, NULL));
  Out.Status ("null-size", Strings->GetString (Strings, "en-US", mContext.TextList, kStrTitle, Scratch, NULL, NULL));
  Size = sizeof (Scratch);
  Out.Status ("null-list", Strings->GetString (Strings, "en-US", NULL, kStrTitle, Scratch, &Size, NULL));
}

VOID StringsLanguages (LINE &Out)
{
  EFI_HII_STRING_PROTOCOL *Strings = mContext.Strings;
  CHAR8                   Scratch  = 0;
  UINTN                   Size     = 0;
  EFI_STATUS              Status   = Strings->GetLanguages (Strings, mContext.TextList, &Scratch, &Size);
  Out.Status ("probe", Status);
  Out.Number ("size", Size);
  CHAR8 Languages[64];
  if (Size <= sizeof (Languages)) {
    UINTN Exact = Size;
    Size        = sizeof (Languages);
    Status      = Strings->GetLanguages (Strings, mContext.TextList, Languages, &Size);
    Out.Status ("read", Status);
    Out.Word ("languages", EFI_ERROR (Status) ? "-" : Languages);
    if (Size != Exact) {
      Out.Number ("read-size", Size);
    }
  }
  Size = 0;
  Out.Status ("null-buffer-size0", Strings->GetLanguages (Strings, mContext.TextList, NULL, &Size));
  Size = 8;
  Out.Status ("null-buffer", Strings->GetLanguages (Strings, mContext.TextList, NULL, &Size));
  Out.Status ("null-size", Strings->GetLanguages (Strings, mContext.TextList, Languages, NULL));
  Size = sizeof (Languages);
  Out.Status ("null-list", Strings->GetLanguages (Strings, NULL, Languages, &Size));
}

// A list whose packages come in another order: what the database gives back.
VOID DatabaseExportOrder (LINE &Out)
{
  EFI_HII_DATABASE_PROTOCOL *Database = mContext.Database;
  EFI_HII_HANDLE            Handle    = NULL;
  EFI_STATUS                Status    = Database->NewPackageList (
                                          Database, reinterpret_cast<CONST EFI_HII_PACKAGE_LIST_HEADER *>(kOrderList.List.Bytes), NULL, &Handle);
  Out.Status ("new", Status);
  if (EFI_ERROR (Status)) {
    return;
  }
  UINTN Size = 0;
  Out.Status ("probe", Database->ExportPackageLists (Database, Handle, &Size, NULL));
  Out.Delta ("added", Size, kOrderListSize);
  auto *List = static_cast<UINT8 *>(AllocateZeroPool (Size));
  if ((List != NULL) && !EFI_ERROR (Database->ExportPackageLists (Database, Handle, &Size, reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER *>(List)))) {
    PrintPackages (Out, "packages", List, Size);
  }
  if (List != NULL) {
    FreePool (List);
  }
  PrintString (Out, "fr", "fr-FR", Handle, kStrTitle);
  PrintString (Out, "fr-missing", "fr-FR", Handle, kStrKind);
  PrintString (Out, "en", "en-US", Handle, kStrThree);
  CHAR8 Languages[32];
  Size = sizeof (Languages);
  Status = mContext.Strings->GetLanguages (mContext.Strings, Handle, Languages, &Size);
  Out.Word ("languages", EFI_ERROR (Status) ? "-" : Languages);
  Out.Status ("remove", Database->RemovePackageList (Database, Handle));
}

// -- TarnelDxe started over a stored record

// What a start left: its status, the record, whether its handle and package list are there.
VOID Started (LINE &Out, EFI_STATUS Status)
{
  Out.Status ("start", Status);
  PrintRecord (Out);
  EFI_HII_HANDLE List = NULL;
  Out.Flag ("page", PageAccess () != NULL);
  Out.Number ("lists", PageLists (&List));
  Evict ();
}

template <UINTN N>
VOID StartOver (LINE &Out, CONST UINT8 (&Record)[N], UINTN Count = N)
{
  PutRecord (Record, Count);
  Started (Out, mContext.Side->StartDriver ());
}

constexpr UINT8 kDefaults[]   = { 0x01, 0x00, 0x00, 0x00, 0x00 };
constexpr UINT8 kValid[]      = { 0x00, 0x20, 0x00, 0x02, 0x01 };

VOID StartFirstBoot (LINE &Out)    { StartOver (Out, kDefaults, 0); }
VOID StartValid (LINE &Out)        { StartOver (Out, kValid); }
VOID StartRefused (LINE &Out)      { static constexpr UINT8 R[] = { 0x02, 0x00, 0x00, 0x00, 0x00 }; StartOver (Out, R); }
VOID StartShortStraddle (LINE &Out) { static constexpr UINT8 R[] = { 0x01, 0x07 }; StartOver (Out, R); }
VOID StartShortAllowed (LINE &Out) { static constexpr UINT8 R[] = { 0x01, 0x08 }; StartOver (Out, R); }
VOID StartShortOne (LINE &Out)     { static constexpr UINT8 R[] = { 0x01 }; StartOver (Out, R); }
VOID StartShortFour (LINE &Out)    { static constexpr UINT8 R[] = { 0x00, 0x10, 0x00, 0x03 }; StartOver (Out, R); }
VOID StartOversize (LINE &Out)     { static constexpr UINT8 R[] = { 0x00, 0x20, 0x00, 0x02, 0x01, 0x07 }; StartOver (Out, R); }

// A valid record stored with attributes other than the driver's.
VOID StartOtherAttributes (LINE &Out)
{
  PutRecord (kValid, sizeof (kValid), EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS);
  Started (Out, mContext.Side->StartDriver ());
}

VOID StartWriteProtected (LINE &Out)
{
  PutRecord (kValid, 0);
  mContext.Side->ProtectRecord (TRUE);
  EFI_STATUS Status = mContext.Side->StartDriver ();
  mContext.Side->ProtectRecord (FALSE);
  Started (Out, Status);
}

// The start the routing situations work with: a first boot; the driver stays, traced.
VOID StartResident (LINE &Out)
{
  PutRecord (kDefaults, 0);
  EFI_STATUS Status = mContext.Side->StartDriver ();
  Out.Status ("start", Status);
  PrintRecord (Out);
  TracePage ();
  Out.Flag ("traced", mContext.PageAccess != NULL);
}

// -- the configuration routing

// Routing->ExtractConfig of Token's header and Elements, with what the drivers were asked; the
// record is Record while it runs.
VOID Extract (LINE &Out, CONST CHAR8 *Token, CONST CHAR8 *Elements, CONST UINT8 *Record = kValid, UINTN RecordSize = 5)
{
  static TEXT Request;
  PutRecord (Record, RecordSize);
  CopyMem (mProbeBlock, kProbeInitial, sizeof (mProbeBlock));
  CHAR16     *Given    = Config (Request, Token, Elements);
  EFI_STRING Progress  = NULL;
  EFI_STRING Results   = NULL;
  ForgetAsked ();
  EFI_STATUS Status = mContext.Routing->ExtractConfig (mContext.Routing, Given, &Progress, &Results);
  Out.Status ("status", Status);
  Out.Progress (Given, Progress);
  Out.Asked ();
  Out.Text ("results", EFI_ERROR (Status) ? NULL : Results);
  if (!EFI_ERROR (Status)) {
    Release (Results);
  }
}

VOID ExtractApeiBare (LINE &Out)       { Extract (Out, "{apei}", ""); }
VOID ExtractApeiBlock (LINE &Out)      { Extract (Out, "{apei}", "&OFFSET=1&WIDTH=2"); }
VOID ExtractApeiWhole (LINE &Out)      { Extract (Out, "{apei}", "&OFFSET=0&WIDTH=5"); }
VOID ExtractApeiBlocks (LINE &Out)     { Extract (Out, "{apei}", "&OFFSET=0&WIDTH=1&OFFSET=3&WIDTH=2"); }
VOID ExtractApeiLongDigits (LINE &Out) { Extract (Out, "{apei}", "&OFFSET=0000&WIDTH=0000000000000005"); }
VOID ExtractApeiBeyond (LINE &Out)     { Extract (Out, "{apei}", "&OFFSET=4&WIDTH=2"); }
VOID ExtractApeiWidth0 (LINE &Out)     { Extract (Out, "{apei}", "&OFFSET=0&WIDTH=0"); }
VOID ExtractApeiNoWidth (LINE &Out)    { Extract (Out, "{apei}", "&OFFSET=0"); }
VOID ExtractApeiNameValue (LINE &Out)  { Extract (Out, "{apei-nv}", ""); }
VOID ExtractApeiNamed (LINE &Out)      { Extract (Out, "{apei-nv}", "&MyNameValue0"); }
VOID ExtractApeiShort (LINE &Out)      { static constexpr UINT8 R[] = { 0x01, 0x07 }; Extract (Out, "{apei}", "", R, sizeof (R)); }
VOID ExtractApeiShortBlock (LINE &Out) { static constexpr UINT8 R[] = { 0x01, 0x07 }; Extract (Out, "{apei}", "&OFFSET=1&WIDTH=2", R, sizeof (R)); }
VOID ExtractApeiMissing (LINE &Out)    { Extract (Out, "{apei}", "", kValid, 0); }
VOID ExtractProbeBare (LINE &Out)      { Extract (Out, "{probe}", ""); }
VOID ExtractProbeBlock (LINE &Out)     { Extract (Out, "{probe}", "&OFFSET=2&WIDTH=2"); }
VOID ExtractProbeBeyond (LINE &Out)    { Extract (Out, "{probe}", "&OFFSET=b&WIDTH=2"); }

// The probe refuses with a status of its own, Progress inside what it was handed.
VOID ExtractProbeRefusing (LINE &Out, CONST CHAR8 *Elements)
{
  mProbeRefusal = EFI_DEVICE_ERROR;
  Extract (Out, "{probe}", Elements);
  mProbeRefusal = EFI_SUCCESS;
}

VOID ExtractProbeRefusedBare (LINE &Out)  { ExtractProbeRefusing (Out, ""); }
VOID ExtractProbeRefusedBlock (LINE &Out) { ExtractProbeRefusing (Out, "&OFFSET=0&WIDTH=1"); }
VOID ExtractBoth (LINE &Out)           { Extract (Out, "{apei}", "&OFFSET=0&WIDTH=1&GUID=x"); }
VOID ExtractApeiNonHex (LINE &Out)     { Extract (Out, "{apei}", "&OFFSET=z&WIDTH=1"); }
VOID ExtractApeiTrailing (LINE &Out)   { Extract (Out, "{apei}", "&OFFSET=0&WIDTH=1&"); }
VOID ExtractApeiWithValue (LINE &Out)  { Extract (Out, "{apei}", "&OFFSET=0&WIDTH=1&VALUE=00"); }
VOID ExtractApeiNameElement (LINE &Out) { Extract (Out, "{apei}", "&OFFSET=0&WIDTH=1&Foo"); }

// A header for ApeiConfig whose NAME or GUID is another store's, on the page's path.
VOID ExtractOtherStores (LINE &Out)
{
  static TEXT Request;
  static constexpr struct {
    CONST CHAR8  *Key;
    UINTN        At;      // characters into the header
    CHAR16       Char;
  } kCases[] = { { "other-name", 5 + 32 + 6 + 3, u'2' }, { "other-guid", 5, u'0' }, { "upper-guid", 5 + 1, u'D' } };
  PutRecord (kValid, sizeof (kValid));
  for (CONST auto &Case : kCases) {
    CHAR16 *Given = Config (Request, "{apei}", "");
    Given[Case.At] = Case.Char;
    EFI_STRING Progress = NULL;
    EFI_STRING Results  = NULL;
    ForgetAsked ();
    EFI_STATUS Status = mContext.Routing->ExtractConfig (mContext.Routing, Given, &Progress, &Results);
    Out.Status (Case.Key, Status);
    CHAR8 Key[40];
    AsciiSPrint (Key, sizeof (Key), "%a-progress", Case.Key);
    Out.Word (Key, (Progress == NULL) ? "null" : (Progress == Given) ? "0" : "elsewhere");
    AsciiSPrint (Key, sizeof (Key), "%a-asked", Case.Key);
    Out.Text (Key, (mAskedLength == 0) ? u"nothing" : mAsked);
    if (!EFI_ERROR (Status)) {
      AsciiSPrint (Key, sizeof (Key), "%a-results", Case.Key);
      Out.Text (Key, Results);
      Release (Results);
    }
  }
}

// Requests the routing cannot route: no driver has the path, or the text is no request at all.
VOID ExtractUnroutable (LINE &Out)
{
  static constexpr struct {
    CONST CHAR8  *Key;
    CONST CHAR16 *Request;
  } kCases[] = {
    { "unknown-path", u"GUID=773d8a5dc5984845b168e516f936c310&NAME=0041&PATH=01041400000000000000000000000000000000007fff0400" },
    { "no-guid", u"NAME=0041&PATH=7fff0400" },
    { "guid-only", u"GUID=773d8a5dc5984845b168e516f936c310" },
    { "empty", u"" },
  };
  for (CONST auto &Case : kCases) {
    EFI_STRING Progress = NULL;
    EFI_STRING Results  = NULL;
    ForgetAsked ();
    EFI_STATUS Status = mContext.Routing->ExtractConfig (mContext.Routing, const_cast<CHAR16 *>(Case.Request), &Progress, &Results);
    Out.Status (Case.Key, Status);
    CHAR8 Key[40];
    AsciiSPrint (Key, sizeof (Key), "%a-progress", Case.Key);
    if (Progress == NULL) {
      Out.Word (Key, "null");
    } else if ((Progress >= Case.Request) && (Progress <= Case.Request + StrLen (Case.Request))) {
      Out.Number (Key, (UINT64)(Progress - Case.Request));
    } else {
      Out.Word (Key, "outside");
    }
    if (mAskedLength != 0) {
      AsciiSPrint (Key, sizeof (Key), "%a-asked", Case.Key);
      Out.Text (Key, mAsked);
    }
    if (!EFI_ERROR (Status)) {
      Release (Results);
    }
  }
  EFI_STRING Progress = reinterpret_cast<EFI_STRING>(1);
  EFI_STRING Results  = NULL;
  Out.Status ("null", mContext.Routing->ExtractConfig (mContext.Routing, NULL, &Progress, &Results));
  Out.Word ("null-progress", (Progress == NULL) ? "null" : (Progress == reinterpret_cast<EFI_STRING>(1)) ? "untouched" : "set");
}

// Two stores in one request: each driver gets its own section.
VOID ExtractSections (LINE &Out, CONST CHAR8 *First, CONST CHAR8 *Second)
{
  static TEXT Request;
  static TEXT Part;
  PutRecord (kValid, sizeof (kValid));
  CopyMem (mProbeBlock, kProbeInitial, sizeof (mProbeBlock));
  Config (Request, "{apei}", First);
  Request.Char (u'&');
  Request.Wide (Config (Part, "{probe}", Second));
  EFI_STRING Progress = NULL;
  EFI_STRING Results  = NULL;
  ForgetAsked ();
  EFI_STATUS Status = mContext.Routing->ExtractConfig (mContext.Routing, Request.Chars, &Progress, &Results);
  Out.Status ("status", Status);
  Out.Progress (Request.Chars, Progress);
  Out.Asked ();
  Out.Text ("results", EFI_ERROR (Status) ? NULL : Results);
  if (!EFI_ERROR (Status)) {
    Release (Results);
  }
}

VOID ExtractTwoStores (LINE &Out)      { ExtractSections (Out, "&OFFSET=0&WIDTH=1", "&OFFSET=0&WIDTH=1"); }
VOID ExtractSecondFails (LINE &Out)    { ExtractSections (Out, "&OFFSET=0&WIDTH=1", "&OFFSET=b&WIDTH=2"); }
VOID ExtractFirstFails (LINE &Out)     { ExtractSections (Out, "&OFFSET=4&WIDTH=2", "&OFFSET=0&WIDTH=1"); }

// The part of Results that belongs to Token's store: from its header to the next store's.
VOID PrintSection (LINE &Out, CONST CHAR8 *Key, CONST CHAR16 *Results, CONST CHAR8 *Token)
{
  static TEXT Header;
  static TEXT Section;
  Config (Header, Token, "");
  Section.Clear ();
  for (CONST CHAR16 *At = Results; (At != NULL) && (*At != u'\0'); At++) {
    if (((At == Results) || (At[-1] == u'&')) && (StrnCmp (At, Header.Chars, Header.Length) == 0) &&
        ((At[Header.Length] == u'&') || (At[Header.Length] == u'\0'))) {
      // Behind the header up to the next header that is not an alternative of this store.
      if (Section.Length != 0) {
        Section.Char (u'|');
      }
      CONST CHAR16 *End = At + Header.Length;
      while ((*End != u'\0') && (StrnCmp (End, u"&GUID=", 6) != 0)) {
        End++;
      }
      for (CONST CHAR16 *Char = At; Char < End; Char++) {
        Section.Char (*Char);
      }
      At = End - 1;
    }
  }
  Out.Text (Key, (Section.Length == 0) ? u"none" : Section.Chars);
}

// Every store of every driver: only the parts of the page and of the probe are printed.
VOID ExportConfig (LINE &Out)
{
  PutRecord (kValid, sizeof (kValid));
  CopyMem (mProbeBlock, kProbeInitial, sizeof (mProbeBlock));
  EFI_STRING Results = NULL;
  ForgetAsked ();
  EFI_STATUS Status = mContext.Routing->ExportConfig (mContext.Routing, &Results);
  Out.Status ("status", Status);
  Out.Asked ();
  if (!EFI_ERROR (Status)) {
    PrintSection (Out, "apei", Results, "{apei}");
    PrintSection (Out, "apei-nv", Results, "{apei-nv}");
    PrintSection (Out, "probe", Results, "{probe}");
    Release (Results);
  }
  Out.Status ("null", mContext.Routing->ExportConfig (mContext.Routing, NULL));
}

// Routing->RouteConfig of Token's header and Elements over a stored record; what the driver was
// handed, the record and the probe's store afterwards.
VOID Route (LINE &Out, CONST CHAR8 *Token, CONST CHAR8 *Elements)
{
  static TEXT Configuration;
  PutRecord (kValid, sizeof (kValid));
  CopyMem (mProbeBlock, kProbeInitial, sizeof (mProbeBlock));
  CHAR16     *Given   = Config (Configuration, Token, Elements);
  EFI_STRING Progress = NULL;
  ForgetAsked ();
  EFI_STATUS Status = mContext.Routing->RouteConfig (mContext.Routing, Given, &Progress);
  Out.Status ("status", Status);
  Out.Progress (Given, Progress);
  Out.Asked ();
  PrintRecord (Out);
  Out.Bytes ("probe", mProbeBlock, sizeof (mProbeBlock));
}

VOID RouteApeiWhole (LINE &Out)     { Route (Out, "{apei}", "&OFFSET=0&WIDTH=5&VALUE=0102002000"); }
VOID RouteApeiPartial (LINE &Out)   { Route (Out, "{apei}", "&OFFSET=4&WIDTH=1&VALUE=00"); }
VOID RouteApeiBlocks (LINE &Out)    { Route (Out, "{apei}", "&OFFSET=0&WIDTH=1&VALUE=01&OFFSET=1&WIDTH=2&VALUE=0100"); }
VOID RouteApeiRefused (LINE &Out)   { Route (Out, "{apei}", "&OFFSET=0&WIDTH=1&VALUE=07"); }
VOID RouteApeiNonHex (LINE &Out)    { Route (Out, "{apei}", "&OFFSET=0&WIDTH=1&VALUE=zz"); }
VOID RouteApeiLong (LINE &Out)      { Route (Out, "{apei}", "&OFFSET=3&WIDTH=1&VALUE=0101"); }
VOID RouteApeiWidth0 (LINE &Out)    { Route (Out, "{apei}", "&OFFSET=3&WIDTH=0&VALUE=01"); }
VOID RouteApeiBeyond (LINE &Out)    { Route (Out, "{apei}", "&OFFSET=4&WIDTH=2&VALUE=0101"); }
VOID RouteApeiNoValue (LINE &Out)   { Route (Out, "{apei}", "&OFFSET=0&WIDTH=1"); }
VOID RouteApeiBare (LINE &Out)      { Route (Out, "{apei}", ""); }
VOID RouteApeiAltCfg (LINE &Out)    { Route (Out, "{apei}", "&OFFSET=4&WIDTH=1&VALUE=00&ALTCFG=0000&OFFSET=4&WIDTH=1&VALUE=01"); }
VOID RouteApeiNameValue (LINE &Out) { Route (Out, "{apei-nv}", "&MyNameValue0=05"); }
VOID RouteProbeBlocks (LINE &Out)   { Route (Out, "{probe}", "&OFFSET=0&WIDTH=1&VALUE=00&OFFSET=2&WIDTH=2&VALUE=0190"); }
VOID RouteProbeBare (LINE &Out)     { Route (Out, "{probe}", ""); }

// Two stores in one configuration: what each driver got, and what each stored.
VOID RouteSections (LINE &Out, CONST CHAR8 *First, CONST CHAR8 *Second)
{
  static TEXT Configuration;
  static TEXT Part;
  PutRecord (kValid, sizeof (kValid));
  CopyMem (mProbeBlock, kProbeInitial, sizeof (mProbeBlock));
  Config (Configuration, "{apei}", First);
  Configuration.Char (u'&');
  Configuration.Wide (Config (Part, "{probe}", Second));
  EFI_STRING Progress = NULL;
  ForgetAsked ();
  Out.Status ("status", mContext.Routing->RouteConfig (mContext.Routing, Configuration.Chars, &Progress));
  Out.Progress (Configuration.Chars, Progress);
  Out.Asked ();
  PrintRecord (Out);
  Out.Bytes ("probe", mProbeBlock, sizeof (mProbeBlock));
}

VOID RouteTwoStores (LINE &Out)     { RouteSections (Out, "&OFFSET=4&WIDTH=1&VALUE=00", "&OFFSET=0&WIDTH=1&VALUE=00"); }
VOID RouteSecondFails (LINE &Out)   { RouteSections (Out, "&OFFSET=4&WIDTH=1&VALUE=00", "&OFFSET=b&WIDTH=2&VALUE=0102"); }
VOID RouteFirstFails (LINE &Out)    { RouteSections (Out, "&OFFSET=4&WIDTH=2&VALUE=0000", "&OFFSET=0&WIDTH=1&VALUE=00"); }

// A valid save over a record stored with other attributes than the driver writes.
VOID RouteOverOtherAttributes (LINE &Out)
{
  static TEXT Configuration;
  PutRecord (kValid, sizeof (kValid), EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS);
  CHAR16     *Given   = Config (Configuration, "{apei}", "&OFFSET=4&WIDTH=1&VALUE=00");
  EFI_STRING Progress = NULL;
  ForgetAsked ();
  Out.Status ("status", mContext.Routing->RouteConfig (mContext.Routing, Given, &Progress));
  Out.Progress (Given, Progress);
  PrintRecord (Out);
}

VOID RouteUnroutable (LINE &Out)
{
  static constexpr struct {
    CONST CHAR8  *Key;
    CONST CHAR16 *Configuration;
  } kCases[] = {
    { "unknown-path", u"GUID=773d8a5dc5984845b168e516f936c310&NAME=0041&PATH=01041400000000000000000000000000000000007fff0400&OFFSET=0&WIDTH=1&VALUE=00" },
    { "no-guid", u"OFFSET=0&WIDTH=1&VALUE=00" },
    { "empty", u"" },
  };
  for (CONST auto &Case : kCases) {
    EFI_STRING Progress = NULL;
    Out.Status (Case.Key, mContext.Routing->RouteConfig (mContext.Routing, const_cast<CHAR16 *>(Case.Configuration), &Progress));
    CHAR8 Key[40];
    AsciiSPrint (Key, sizeof (Key), "%a-progress", Case.Key);
    if (Progress == NULL) {
      Out.Word (Key, "null");
    } else {
      Out.Number (Key, (UINT64)(Progress - Case.Configuration));
    }
  }
  EFI_STRING Progress = reinterpret_cast<EFI_STRING>(1);
  Out.Status ("null", mContext.Routing->RouteConfig (mContext.Routing, NULL, &Progress));
  Out.Word ("null-progress", (Progress == NULL) ? "null" : (Progress == reinterpret_cast<EFI_STRING>(1)) ? "untouched" : "set");
}

// -- BlockToConfig, ConfigToBlock and GetAltConfig called directly, on a 6-byte block

constexpr UINT8 kBlock[] = { 0x01, 0x23, 0x45, 0x67, 0x89, 0xab };

VOID BlockToConfig (LINE &Out, CONST CHAR8 *Token, CONST CHAR8 *Elements, BOOLEAN NullBlock = FALSE)
{
  static TEXT Request;
  CHAR16     *Given    = Config (Request, Token, Elements);
  EFI_STRING Config    = NULL;
  EFI_STRING Progress  = NULL;
  EFI_STATUS Status    = mContext.Routing->BlockToConfig (mContext.Routing, Given, NullBlock ? NULL : kBlock, sizeof (kBlock), &Config, &Progress);
  Out.Status ("status", Status);
  Out.Progress (Given, Progress);
  Out.Text ("config", EFI_ERROR (Status) ? NULL : Config);
  if (!EFI_ERROR (Status)) {
    Release (Config);
  }
}

VOID B2cOne (LINE &Out)        { BlockToConfig (Out, "{probe}", "&OFFSET=1&WIDTH=2"); }
VOID B2cBlocks (LINE &Out)     { BlockToConfig (Out, "{probe}", "&OFFSET=0&WIDTH=1&OFFSET=2&WIDTH=4"); }
VOID B2cWhole (LINE &Out)      { BlockToConfig (Out, "{probe}", "&OFFSET=0&WIDTH=6"); }
VOID B2cOverlap (LINE &Out)    { BlockToConfig (Out, "{probe}", "&OFFSET=2&WIDTH=2&OFFSET=1&WIDTH=2"); }
VOID B2cBare (LINE &Out)       { BlockToConfig (Out, "{probe}", ""); }
VOID B2cBeyond (LINE &Out)     { BlockToConfig (Out, "{probe}", "&OFFSET=0&WIDTH=1&OFFSET=5&WIDTH=2"); }
VOID B2cWidth0 (LINE &Out)     { BlockToConfig (Out, "{probe}", "&OFFSET=0&WIDTH=0"); }
VOID B2cLongDigits (LINE &Out) { BlockToConfig (Out, "{probe}", "&OFFSET=0000000000000001&WIDTH=0000000000000002"); }
VOID B2cUpper (LINE &Out)      { BlockToConfig (Out, "{probe}", "&OFFSET=A&WIDTH=1"); }
VOID B2cNonHex (LINE &Out)     { BlockToConfig (Out, "{probe}", "&OFFSET=z&WIDTH=1"); }
VOID B2cNoWidth (LINE &Out)    { BlockToConfig (Out, "{probe}", "&OFFSET=0"); }
VOID B2cWithValue (LINE &Out)  { BlockToConfig (Out, "{probe}", "&OFFSET=0&WIDTH=1&VALUE=ff"); }
VOID B2cNamed (LINE &Out)      { BlockToConfig (Out, "{probe}", "&Level"); }
VOID B2cTrailing (LINE &Out)   { BlockToConfig (Out, "{probe}", "&OFFSET=0&WIDTH=1&"); }
VOID B2cNullBlock (LINE &Out)  { BlockToConfig (Out, "{probe}", "&OFFSET=0&WIDTH=1", TRUE); }
VOID B2cNoHeader (LINE &Out)   { BlockToConfig (Out, "", "OFFSET=0&WIDTH=1"); }
VOID B2cApeiHeader (LINE &Out) { BlockToConfig (Out, "{apei}", "&OFFSET=0&WIDTH=5"); }
VOID B2cBeyondMore (LINE &Out) { BlockToConfig (Out, "{probe}", "&OFFSET=0&WIDTH=1&OFFSET=5&WIDTH=2&OFFSET=0&WIDTH=1"); }

VOID B2cNullArguments (LINE &Out)
{
  static TEXT Request;
  CHAR16     *Given    = Config (Request, "{probe}", "&OFFSET=0&WIDTH=1");
  EFI_STRING Config    = NULL;
  EFI_STRING Progress  = NULL;
  Out.Status ("null-request", mContext.Routing->BlockToConfig (mContext.Routing, NULL, kBlock, sizeof (kBlock), &Config, &Progress));
  Out.Word ("null-request-progress", (Progress == NULL) ? "null" : "set");
  Out.Status ("null-config", mContext.Routing->BlockToConfig (mContext.Routing, Given, kBlock, sizeof (kBlock), NULL, &Progress));
  Out.Status ("null-progress", mContext.Routing->BlockToConfig (mContext.Routing, Given, kBlock, sizeof (kBlock), &Config, NULL));
  Out.Status ("size0", mContext.Routing->BlockToConfig (mContext.Routing, Given, kBlock, 0, &Config, &Progress));
  Out.Progress (Given, Progress);
}

// ConfigToBlock into a copy of kBlock whose size is BlockSize: the bytes afterwards, the size it
// answered and Progress.
VOID ConfigToBlock (LINE &Out, CONST CHAR8 *Token, CONST CHAR8 *Elements, UINTN BlockSize = sizeof (kBlock))
{
  static TEXT Configuration;
  UINT8      Block[sizeof (kBlock)];
  CopyMem (Block, kBlock, sizeof (Block));
  CHAR16     *Given   = Config (Configuration, Token, Elements);
  UINTN      Size     = BlockSize;
  EFI_STRING Progress = NULL;
  EFI_STATUS Status   = mContext.Routing->ConfigToBlock (mContext.Routing, Given, Block, &Size, &Progress);
  Out.Status ("status", Status);
  Out.Progress (Given, Progress);
  Out.Number ("size", Size);
  Out.Bytes ("block", Block, sizeof (Block));
}

VOID C2bOne (LINE &Out)        { ConfigToBlock (Out, "{probe}", "&OFFSET=1&WIDTH=2&VALUE=beef"); }
VOID C2bBlocks (LINE &Out)     { ConfigToBlock (Out, "{probe}", "&OFFSET=0&WIDTH=1&VALUE=00&OFFSET=4&WIDTH=1&VALUE=11"); }
VOID C2bLast (LINE &Out)       { ConfigToBlock (Out, "{probe}", "&OFFSET=5&WIDTH=1&VALUE=ee"); }
VOID C2bShortValue (LINE &Out) { ConfigToBlock (Out, "{probe}", "&OFFSET=1&WIDTH=2&VALUE=7"); }
VOID C2bOddDigits (LINE &Out)  { ConfigToBlock (Out, "{probe}", "&OFFSET=1&WIDTH=2&VALUE=123"); }
VOID C2bUpper (LINE &Out)      { ConfigToBlock (Out, "{probe}", "&OFFSET=0&WIDTH=1&VALUE=AB"); }
VOID C2bNonHex (LINE &Out)     { ConfigToBlock (Out, "{probe}", "&OFFSET=0&WIDTH=1&VALUE=zz"); }
VOID C2bHalfHex (LINE &Out)    { ConfigToBlock (Out, "{probe}", "&OFFSET=0&WIDTH=2&VALUE=1z"); }
VOID C2bLongValue (LINE &Out)  { ConfigToBlock (Out, "{probe}", "&OFFSET=0&WIDTH=1&VALUE=0102"); }
VOID C2bWidth0 (LINE &Out)     { ConfigToBlock (Out, "{probe}", "&OFFSET=3&WIDTH=0&VALUE=01"); }
VOID C2bEmptyValue (LINE &Out) { ConfigToBlock (Out, "{probe}", "&OFFSET=0&WIDTH=1&VALUE="); }
VOID C2bNoValue (LINE &Out)    { ConfigToBlock (Out, "{probe}", "&OFFSET=0&WIDTH=1"); }
VOID C2bBeyond (LINE &Out)     { ConfigToBlock (Out, "{probe}", "&OFFSET=0&WIDTH=1&VALUE=55&OFFSET=5&WIDTH=2&VALUE=0102"); }
VOID C2bFarBeyond (LINE &Out)  { ConfigToBlock (Out, "{probe}", "&OFFSET=40&WIDTH=1&VALUE=01"); }
VOID C2bSmallBlock (LINE &Out) { ConfigToBlock (Out, "{probe}", "&OFFSET=2&WIDTH=2&VALUE=0102", 3); }
VOID C2bBare (LINE &Out)       { ConfigToBlock (Out, "{probe}", ""); }
VOID C2bAltCfg (LINE &Out)     { ConfigToBlock (Out, "{probe}", "&OFFSET=0&WIDTH=1&VALUE=00&ALTCFG=0000&OFFSET=1&WIDTH=1&VALUE=00"); }
VOID C2bNamed (LINE &Out)      { ConfigToBlock (Out, "{probe}", "&Level=01"); }
VOID C2bNoHeader (LINE &Out)   { ConfigToBlock (Out, "", "OFFSET=0&WIDTH=1&VALUE=00"); }
VOID C2bBeyondMore (LINE &Out) { ConfigToBlock (Out, "{probe}", "&OFFSET=5&WIDTH=2&VALUE=0102&OFFSET=0&WIDTH=1&VALUE=00"); }
VOID C2bShortWhole (LINE &Out) { ConfigToBlock (Out, "{probe}", "&OFFSET=0&WIDTH=6&VALUE=1"); }
VOID C2bNonHexOffset (LINE &Out) { ConfigToBlock (Out, "{probe}", "&OFFSET=z&WIDTH=1&VALUE=00"); }
VOID C2bTwoStores (LINE &Out)  { ConfigToBlock (Out, "{probe}", "&OFFSET=0&WIDTH=1&VALUE=00&GUID=00&NAME=00&PATH=00&OFFSET=1&WIDTH=1&VALUE=00"); }

VOID C2bNullArguments (LINE &Out)
{
  static TEXT Configuration;
  CHAR16     *Given   = Config (Configuration, "{probe}", "&OFFSET=0&WIDTH=1&VALUE=00");
  UINT8      Block[sizeof (kBlock)];
  UINTN      Size     = sizeof (Block);
  EFI_STRING Progress = NULL;
  Out.Status ("null-config", mContext.Routing->ConfigToBlock (mContext.Routing, NULL, Block, &Size, &Progress));
  Out.Word ("null-config-progress", (Progress == NULL) ? "null" : "set");
  Out.Status ("null-block", mContext.Routing->ConfigToBlock (mContext.Routing, Given, NULL, &Size, &Progress));
  Out.Number ("null-block-size", Size);
  static TEXT Wider;
  Size = sizeof (Block);
  Out.Status ("null-block-wider", mContext.Routing->ConfigToBlock (mContext.Routing, Config (Wider, "{probe}", "&OFFSET=3&WIDTH=2&VALUE=0000"),
                                                                  NULL, &Size, &Progress));
  Out.Number ("null-block-wider-size", Size);
  Size = sizeof (Block);
  Out.Status ("null-size", mContext.Routing->ConfigToBlock (mContext.Routing, Given, Block, NULL, &Progress));
  Out.Status ("null-progress", mContext.Routing->ConfigToBlock (mContext.Routing, Given, Block, &Size, NULL));
}

// GetAltConfig over a response spelt out here: the current values, standard and manufacturing
// defaults, in the form the routing's ExtractConfig gives them.
VOID AltConfig (LINE &Out, CONST CHAR16 *Response, CONST CHAR8 *Key, CONST EFI_GUID *Guid, CONST CHAR16 *Name,
                CONST VENDOR_PATH *Path, CONST UINT16 *Id)
{
  EFI_STRING Answer = NULL;
  EFI_STATUS Status = mContext.Routing->GetAltConfig (mContext.Routing, const_cast<CHAR16 *>(Response), Guid,
                                                      const_cast<CHAR16 *>(Name), &Path->Vendor.Header, Id, &Answer);
  Out.Status (Key, Status);
  CHAR8 Name8[40];
  AsciiSPrint (Name8, sizeof (Name8), "%a-config", Key);
  Out.Text (Name8, EFI_ERROR (Status) ? NULL : Answer);
  if (!EFI_ERROR (Status)) {
    Release (Answer);
  }
}

VOID AltConfigSpelt (LINE &Out)
{
  static TEXT Response;
  static TEXT Part;
  static constexpr UINT16 kStandard      = EFI_HII_DEFAULT_CLASS_STANDARD;
  static constexpr UINT16 kManufacturing = EFI_HII_DEFAULT_CLASS_MANUFACTURING;
  static constexpr UINT16 kOther         = 7;
  Config (Response, "{probe}", "&OFFSET=0&WIDTH=1&VALUE=01&OFFSET=2&WIDTH=2&VALUE=012c&");
  Response.Wide (Config (Part, "{probe}", "&ALTCFG=0000&OFFSET=0&WIDTH=1&VALUE=01&OFFSET=2&WIDTH=2&VALUE=012c&"));
  Response.Wide (Config (Part, "{probe}", "&ALTCFG=0001&OFFSET=0&WIDTH=1&VALUE=00&OFFSET=2&WIDTH=2&VALUE=0258"));
  AltConfig (Out, Response.Chars, "current", &kProbeVariableGuid, kProbeStoreName, &mProbePath, NULL);
  AltConfig (Out, Response.Chars, "standard", &kProbeVariableGuid, kProbeStoreName, &mProbePath, &kStandard);
  AltConfig (Out, Response.Chars, "manufacturing", &kProbeVariableGuid, kProbeStoreName, &mProbePath, &kManufacturing);
  AltConfig (Out, Response.Chars, "other-id", &kProbeVariableGuid, kProbeStoreName, &mProbePath, &kOther);
  AltConfig (Out, Response.Chars, "other-name", &kProbeVariableGuid, u"Probf", &mProbePath, &kStandard);
  AltConfig (Out, Response.Chars, "other-path", &kProbeVariableGuid, kProbeStoreName, &mPagePath, &kStandard);
  Out.Status ("null-response", mContext.Routing->GetAltConfig (mContext.Routing, NULL, &kProbeVariableGuid, const_cast<CHAR16 *>(kProbeStoreName),
                                                               &mProbePath.Vendor.Header, &kStandard, NULL));
}

// GetAltConfig over what the routing's ExtractConfig answers for a bare header, as the HII
// library's defaults and validation use it.
VOID AltConfigExtracted (LINE &Out, CONST CHAR8 *Token, CONST EFI_GUID *Guid, CONST CHAR16 *Name, CONST VENDOR_PATH *Path)
{
  static TEXT Request;
  static constexpr UINT16 kStandard      = EFI_HII_DEFAULT_CLASS_STANDARD;
  static constexpr UINT16 kManufacturing = EFI_HII_DEFAULT_CLASS_MANUFACTURING;
  PutRecord (kValid, sizeof (kValid));
  CopyMem (mProbeBlock, kProbeInitial, sizeof (mProbeBlock));
  EFI_STRING Progress = NULL;
  EFI_STRING Results  = NULL;
  EFI_STATUS Status   = mContext.Routing->ExtractConfig (mContext.Routing, Config (Request, Token, ""), &Progress, &Results);
  Out.Status ("extract", Status);
  if (EFI_ERROR (Status)) {
    return;
  }
  AltConfig (Out, Results, "current", Guid, Name, Path, NULL);
  AltConfig (Out, Results, "standard", Guid, Name, Path, &kStandard);
  AltConfig (Out, Results, "manufacturing", Guid, Name, Path, &kManufacturing);
  Release (Results);
}

VOID AltConfigApei (LINE &Out)   { AltConfigExtracted (Out, "{apei}", &gTarnelVariableGuid, mRecordName, &mPagePath); }
VOID AltConfigApeiNv (LINE &Out) { AltConfigExtracted (Out, "{apei-nv}", &gTarnelVariableGuid, u"", &mPagePath); }
VOID AltConfigProbe (LINE &Out)  { AltConfigExtracted (Out, "{probe}", &kProbeVariableGuid, kProbeStoreName, &mProbePath); }

// -- the platform pieces the catalogue relies on

VOID PlatformPieces (LINE &Out)
{
  Out.Word ("hii-database", (mContext.Database != NULL) ? "present" : "absent");
  Out.Word ("hii-string", (mContext.Strings != NULL) ? "present" : "absent");
  Out.Word ("config-routing", (mContext.Routing != NULL) ? "present" : "absent");
}

constexpr SITUATION kSituations[] = {
  { "platform/pieces",                      NEEDS_NOTHING,  PlatformPieces },
  { "tpl/raise-from-caller",                NEEDS_NOTHING,  TplRaiseFromCaller },
  { "event/exit-boot-services-group",       NEEDS_NOTHING,  EventExitBootServicesGroup },
  { "event/create-refused",                 NEEDS_NOTHING,  EventCreateRefused },
  { "event/group-signal",                   NEEDS_NOTHING,  EventGroupSignal },
  { "event/protocol-notify",                NEEDS_NOTHING,  EventProtocolNotify },
  { "handle/device-path-twice",             NEEDS_NOTHING,  HandleDevicePathTwice },
  { "variable/reads",                       NEEDS_NOTHING,  VariableReads },
  { "variable/writes-over-stored",          NEEDS_NOTHING,  VariableWrites },
  { "variable/writes-of-missing",           NEEDS_NOTHING,  VariableMissing },
  { "database/parts",                        NEEDS_DATABASE, DatabaseParts },
  { "database/probe-registered",            NEEDS_DATABASE, ProbeSetUp },
  { "database/export",                      NEEDS_TEXTS,    DatabaseExport },
  { "database/export-order",                NEEDS_DATABASE | NEEDS_STRINGS, DatabaseExportOrder },
  { "database/list",                        NEEDS_TEXTS,    DatabaseList },
  { "database/owner-and-removal",           NEEDS_TEXTS,    DatabaseOwner },
  { "database/new-list-shapes",             NEEDS_TEXTS,    DatabaseNewRefused },
  { "string/get",                           NEEDS_TEXTS | NEEDS_STRINGS, StringsGet },
  { "string/get-refused",                   NEEDS_TEXTS | NEEDS_STRINGS, StringsGetRefused },
  { "string/languages",                     NEEDS_TEXTS | NEEDS_STRINGS, StringsLanguages },
  { "start/first-boot",                     NEEDS_ROUTING , StartFirstBoot },
  { "start/valid-record",                   NEEDS_ROUTING , StartValid },
  { "start/refused-record",                 NEEDS_ROUTING , StartRefused },
  { "start/short-record-0107",              NEEDS_ROUTING , StartShortStraddle },
  { "start/short-record-0108",              NEEDS_ROUTING , StartShortAllowed },
  { "start/short-record-01",                NEEDS_ROUTING , StartShortOne },
  { "start/short-record-4-bytes",           NEEDS_ROUTING , StartShortFour },
  { "start/oversize-record",                NEEDS_ROUTING , StartOversize },
  { "start/record-with-other-attributes",   NEEDS_ROUTING , StartOtherAttributes },
  { "start/write-protected-first-boot",     NEEDS_ROUTING , StartWriteProtected },
  { "start/resident",                       NEEDS_ROUTING , StartResident },
  { "routing/extract/apei-bare-header",     NEEDS_PAGE,     ExtractApeiBare },
  { "routing/extract/apei-block",           NEEDS_PAGE,     ExtractApeiBlock },
  { "routing/extract/apei-whole",           NEEDS_PAGE,     ExtractApeiWhole },
  { "routing/extract/apei-two-blocks",      NEEDS_PAGE,     ExtractApeiBlocks },
  { "routing/extract/apei-long-digits",     NEEDS_PAGE,     ExtractApeiLongDigits },
  { "routing/extract/apei-beyond",          NEEDS_PAGE,     ExtractApeiBeyond },
  { "routing/extract/apei-width-0",         NEEDS_PAGE,     ExtractApeiWidth0 },
  { "routing/extract/apei-no-width",        NEEDS_PAGE,     ExtractApeiNoWidth },
  { "routing/extract/apei-short-record",    NEEDS_PAGE,     ExtractApeiShort },
  { "routing/extract/apei-short-record-block", NEEDS_PAGE,  ExtractApeiShortBlock },
  { "routing/extract/apei-missing-record",  NEEDS_PAGE,     ExtractApeiMissing },
  { "routing/extract/apei-name-value-bare", NEEDS_PAGE,     ExtractApeiNameValue },
  { "routing/extract/apei-name-value-named", NEEDS_PAGE,    ExtractApeiNamed },
  { "routing/extract/apei-other-stores",    NEEDS_PAGE,     ExtractOtherStores },
  { "routing/extract/apei-stray-guid",      NEEDS_PAGE,     ExtractBoth },
  { "routing/extract/apei-non-hex-offset",  NEEDS_PAGE,     ExtractApeiNonHex },
  { "routing/extract/apei-trailing-ampersand", NEEDS_PAGE,  ExtractApeiTrailing },
  { "routing/extract/apei-with-value",      NEEDS_PAGE,     ExtractApeiWithValue },
  { "routing/extract/apei-name-element",    NEEDS_PAGE,     ExtractApeiNameElement },
  { "routing/extract/probe-bare-header",    NEEDS_PROBE | NEEDS_ROUTING, ExtractProbeBare },
  { "routing/extract/probe-block",          NEEDS_PROBE | NEEDS_ROUTING, ExtractProbeBlock },
  { "routing/extract/probe-beyond",         NEEDS_PROBE | NEEDS_ROUTING, ExtractProbeBeyond },
  { "routing/extract/probe-refused-bare",   NEEDS_PROBE | NEEDS_ROUTING, ExtractProbeRefusedBare },
  { "routing/extract/probe-refused-block",  NEEDS_PROBE | NEEDS_ROUTING, ExtractProbeRefusedBlock },
  { "routing/extract/two-stores",           NEEDS_PAGE | NEEDS_PROBE, ExtractTwoStores },
  { "routing/extract/second-store-fails",   NEEDS_PAGE | NEEDS_PROBE, ExtractSecondFails },
  { "routing/extract/first-store-fails",    NEEDS_PAGE | NEEDS_PROBE, ExtractFirstFails },
  { "routing/extract/unroutable",           NEEDS_ROUTING,  ExtractUnroutable },
  { "routing/export",                       NEEDS_PAGE | NEEDS_PROBE, ExportConfig },
  { "routing/route/apei-whole",             NEEDS_PAGE,     RouteApeiWhole },
  { "routing/route/apei-partial",           NEEDS_PAGE,     RouteApeiPartial },
  { "routing/route/apei-two-blocks",        NEEDS_PAGE,     RouteApeiBlocks },
  { "routing/route/apei-forbidden-value",   NEEDS_PAGE,     RouteApeiRefused },
  { "routing/route/apei-non-hex-value",     NEEDS_PAGE,     RouteApeiNonHex },
  { "routing/route/apei-value-longer-than-width", NEEDS_PAGE, RouteApeiLong },
  { "routing/route/apei-width-0",           NEEDS_PAGE,     RouteApeiWidth0 },
  { "routing/route/apei-beyond",            NEEDS_PAGE,     RouteApeiBeyond },
  { "routing/route/apei-no-value",          NEEDS_PAGE,     RouteApeiNoValue },
  { "routing/route/apei-bare-header",       NEEDS_PAGE,     RouteApeiBare },
  { "routing/route/apei-with-altcfg",       NEEDS_PAGE,     RouteApeiAltCfg },
  { "routing/route/apei-name-value",        NEEDS_PAGE,     RouteApeiNameValue },
  { "routing/route/apei-over-other-attributes", NEEDS_PAGE, RouteOverOtherAttributes },
  { "routing/route/probe-blocks",           NEEDS_PROBE | NEEDS_ROUTING, RouteProbeBlocks },
  { "routing/route/probe-bare-header",      NEEDS_PROBE | NEEDS_ROUTING, RouteProbeBare },
  { "routing/route/two-stores",             NEEDS_PAGE | NEEDS_PROBE, RouteTwoStores },
  { "routing/route/second-store-fails",     NEEDS_PAGE | NEEDS_PROBE, RouteSecondFails },
  { "routing/route/first-store-fails",      NEEDS_PAGE | NEEDS_PROBE, RouteFirstFails },
  { "routing/route/unroutable",             NEEDS_ROUTING,  RouteUnroutable },
  { "block-to-config/one-block",            NEEDS_ROUTING,  B2cOne },
  { "block-to-config/two-blocks",           NEEDS_ROUTING,  B2cBlocks },
  { "block-to-config/whole",                NEEDS_ROUTING,  B2cWhole },
  { "block-to-config/overlapping",          NEEDS_ROUTING,  B2cOverlap },
  { "block-to-config/bare-header",          NEEDS_ROUTING,  B2cBare },
  { "block-to-config/beyond",               NEEDS_ROUTING,  B2cBeyond },
  { "block-to-config/width-0",              NEEDS_ROUTING,  B2cWidth0 },
  { "block-to-config/long-digits",          NEEDS_ROUTING,  B2cLongDigits },
  { "block-to-config/upper-case",           NEEDS_ROUTING,  B2cUpper },
  { "block-to-config/non-hex-offset",       NEEDS_ROUTING,  B2cNonHex },
  { "block-to-config/no-width",             NEEDS_ROUTING,  B2cNoWidth },
  { "block-to-config/with-value",           NEEDS_ROUTING,  B2cWithValue },
  { "block-to-config/name",                 NEEDS_ROUTING,  B2cNamed },
  { "block-to-config/trailing-ampersand",   NEEDS_ROUTING,  B2cTrailing },
  { "block-to-config/null-block",           NEEDS_ROUTING,  B2cNullBlock },
  { "block-to-config/no-header",            NEEDS_ROUTING,  B2cNoHeader },
  { "block-to-config/apei-header",          NEEDS_ROUTING,  B2cApeiHeader },
  { "block-to-config/beyond-then-more",     NEEDS_ROUTING,  B2cBeyondMore },
  { "block-to-config/null-arguments",       NEEDS_ROUTING,  B2cNullArguments },
  { "config-to-block/one-block",            NEEDS_ROUTING,  C2bOne },
  { "config-to-block/two-blocks",           NEEDS_ROUTING,  C2bBlocks },
  { "config-to-block/last-byte",            NEEDS_ROUTING,  C2bLast },
  { "config-to-block/short-value",          NEEDS_ROUTING,  C2bShortValue },
  { "config-to-block/odd-digits",           NEEDS_ROUTING,  C2bOddDigits },
  { "config-to-block/upper-case",           NEEDS_ROUTING,  C2bUpper },
  { "config-to-block/non-hex-value",        NEEDS_ROUTING,  C2bNonHex },
  { "config-to-block/half-hex-value",       NEEDS_ROUTING,  C2bHalfHex },
  { "config-to-block/value-longer-than-width", NEEDS_ROUTING, C2bLongValue },
  { "config-to-block/width-0",              NEEDS_ROUTING,  C2bWidth0 },
  { "config-to-block/empty-value",          NEEDS_ROUTING,  C2bEmptyValue },
  { "config-to-block/no-value",             NEEDS_ROUTING,  C2bNoValue },
  { "config-to-block/beyond",               NEEDS_ROUTING,  C2bBeyond },
  { "config-to-block/far-beyond",           NEEDS_ROUTING,  C2bFarBeyond },
  { "config-to-block/small-block",          NEEDS_ROUTING,  C2bSmallBlock },
  { "config-to-block/bare-header",          NEEDS_ROUTING,  C2bBare },
  { "config-to-block/with-altcfg",          NEEDS_ROUTING,  C2bAltCfg },
  { "config-to-block/name",                 NEEDS_ROUTING,  C2bNamed },
  { "config-to-block/no-header",            NEEDS_ROUTING,  C2bNoHeader },
  { "config-to-block/second-header",        NEEDS_ROUTING,  C2bTwoStores },
  { "config-to-block/beyond-then-more",     NEEDS_ROUTING,  C2bBeyondMore },
  { "config-to-block/short-value-whole",    NEEDS_ROUTING,  C2bShortWhole },
  { "config-to-block/non-hex-offset",       NEEDS_ROUTING,  C2bNonHexOffset },
  { "config-to-block/null-arguments",       NEEDS_ROUTING,  C2bNullArguments },
  { "alt-config/spelt-out",                 NEEDS_ROUTING,  AltConfigSpelt },
  { "alt-config/apei-extracted",            NEEDS_PAGE,     AltConfigApei },
  { "alt-config/apei-name-value-extracted", NEEDS_PAGE,     AltConfigApeiNv },
  { "alt-config/probe-extracted",           NEEDS_PROBE | NEEDS_ROUTING, AltConfigProbe },
};

// The first need of Needs that this platform does not meet, or NULL.
CONST CHAR8 *Missing (UINT8 Needs)
{
  if (((Needs & (NEEDS_DATABASE | NEEDS_PROBE | NEEDS_TEXTS)) != 0) && (mContext.Database == NULL)) {
    return "hii-database";
  }
  if (((Needs & NEEDS_STRINGS) != 0) && (mContext.Strings == NULL)) {
    return "hii-string";
  }
  if (((Needs & (NEEDS_ROUTING | NEEDS_PAGE)) != 0) && (mContext.Routing == NULL)) {
    return "config-routing";
  }
  if (((Needs & NEEDS_PROBE) != 0) && (mContext.ProbeList == NULL)) {
    return "probe";
  }
  if (((Needs & NEEDS_TEXTS) != 0) && (mContext.TextList == NULL)) {
    return "texts";
  }
  if (((Needs & NEEDS_PAGE) != 0) && (mContext.PageAccess == NULL)) {
    return "page";
  }
  return NULL;
}

BOOLEAN Selected (CONST CHAR8 *Name, CONST CHAR8 *Prefix)
{
  return (Prefix == NULL) || (AsciiStrnCmp (Name, Prefix, AsciiStrLen (Prefix)) == 0);
}

// What the catalogue installed goes again, so that the platform is left as it was found.
VOID CleanUp (VOID)
{
  UntracePage ();
  EFI_HII_HANDLE *Lists[] = { &mContext.ProbeList, &mContext.TextList };
  for (EFI_HII_HANDLE *List : Lists) {
    if (*List != NULL) {
      mContext.Database->RemovePackageList (mContext.Database, *List);
      *List = NULL;
    }
  }
  if (mContext.ProbeHandle != NULL) {
    gBS->UninstallMultipleProtocolInterfaces (mContext.ProbeHandle, &gEfiDevicePathProtocolGuid, &mProbePath,
                                              &gEfiHiiConfigAccessProtocolGuid, &mProbeAccess, NULL);
    mContext.ProbeHandle = NULL;
  }
  gRT->SetVariable (ProbeName (), ProbeGuid (), 0, 0, NULL);
}

}  // namespace

VOID FidelityRun (IN CONST FIDELITY_SIDE *Side, IN CONST CHAR8 *Prefix OPTIONAL)
{
  mContext          = CONTEXT {};
  mContext.Side     = Side;
  mContext.Database = Locate<EFI_HII_DATABASE_PROTOCOL> (&gEfiHiiDatabaseProtocolGuid);
  mContext.Strings  = Locate<EFI_HII_STRING_PROTOCOL> (&gEfiHiiStringProtocolGuid);
  mContext.Routing  = Locate<EFI_HII_CONFIG_ROUTING_PROTOCOL> (&gEfiHiiConfigRoutingProtocolGuid);
  MakeTokens ();
  if ((Prefix != NULL) && (*Prefix == '\0')) {
    Prefix = NULL;
  }
  UINTN Count = 0;
  for (CONST SITUATION &Situation : kSituations) {
    // Set-ups run whatever is selected: later situations need what they leave.
    BOOLEAN SetUp = (Situation.Run == ProbeSetUp) || (Situation.Run == StartResident);
    if (!SetUp && !Selected (Situation.Name, Prefix)) {
      continue;
    }
    LINE         Out (Situation.Name);
    CONST CHAR8 *Absent = Missing (Situation.Needs);
    if (Absent != NULL) {
      Out.Word ("absent", Absent);
    } else {
      Situation.Run (Out);
    }
    Out.End ();
    Count++;
  }
  CleanUp ();
  CHAR8 End[48];
  UINTN Length = AsciiSPrint (End, sizeof (End), "FIDELITY-END situations=%u\n", (UINT32)Count);
  Side->Write (End, Length);
}
