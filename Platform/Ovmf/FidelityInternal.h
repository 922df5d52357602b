// The fidelity catalogue's own pieces (Fidelity.h says what it is): the probe, the canonical
// result line, the platform's protocols, the page and the record, shared by the catalogue's files
// (Fidelity.cpp, FidelityServices.cpp, FidelityRouting.cpp).
#pragma once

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

namespace Fidelity {

using namespace HiiBuild;

// ---- identities ----------------------------------------------------------------------------------

inline constexpr EFI_GUID kProbeListGuid     = { 0x3f1c9a52, 0x7b0e, 0x4d61, { 0x9a, 0x2e, 0x51, 0x0c, 0x8d, 0x44, 0x6e, 0x17 } };
inline constexpr EFI_GUID kProbeVariableGuid = { 0x8e2d41b7, 0x65a3, 0x4c0f, { 0xb3, 0x19, 0x2a, 0xf7, 0x90, 0x5e, 0xc1, 0x48 } };
inline constexpr EFI_GUID kProbeClassGuid    = { 0x0a4b7e19, 0xd236, 0x4f85, { 0x8c, 0x71, 0xe4, 0x02, 0x5b, 0x9f, 0x33, 0xad } };
// A protocol nobody else installs, for protocol notifications; an event group nobody else signals.
extern EFI_GUID    mProbeProtocolGuid;
extern EFI_GUID    mProbeGroupGuid;

inline constexpr CHAR16  kProbeStoreName[]    = u"Probe";
inline constexpr CHAR16  kProbeVariableName[] = u"FidelityProbe";
inline constexpr UINT16  kProbeStoreSize      = 12;
extern CHAR16     mRecordName[];

#pragma pack(1)
struct VENDOR_PATH {
  VENDOR_DEVICE_PATH        Vendor;
  EFI_DEVICE_PATH_PROTOCOL  End;
};
#pragma pack()

inline constexpr VENDOR_PATH MakeVendorPath (EFI_GUID Guid)
{
  return { { { HARDWARE_DEVICE_PATH, HW_VENDOR_DP, { sizeof (VENDOR_DEVICE_PATH), 0 } }, Guid },
           { END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, { END_DEVICE_PATH_LENGTH, 0 } } };
}

extern VENDOR_PATH mPagePath;    // the page's vendor device path, as the driver installs it
extern VENDOR_PATH mProbePath;

// ---- the probe's package list --------------------------------------------------------------------

enum : EFI_STRING_ID {
  kStrLanguage = 1, kStrTitle, kStrHelp, kStrEnglishOnly, kStrMode, kStrOff, kStrOn, kStrCount, kStrLevel, kStrKind, kStrTwo,
  kStrThree
};

inline constexpr const CHAR16 *kEnglishTexts[] = {
  u"English", u"Probe", u"Probe help", u"Only in English", u"Mode", u"Off", u"On", u"Count", u"Level", u"Kind", u"Two", u"Three",
};
inline constexpr const CHAR16 *kFrenchTexts[] = { u"Francais", u"Sonde", u"Aide de la sonde" };

inline constexpr EFI_VARSTORE_ID kProbeStoreId = 1;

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

inline constexpr UINTN kProbeListSize = MeasuredSize (BuildProbeList ());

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
inline constexpr EFI_GUID kOrderListGuid = { 0x6d0e8f21, 0x93b4, 0x4a7c, { 0xbe, 0x52, 0x1f, 0x60, 0xa9, 0x8c, 0x37, 0xd4 } };
constexpr auto BuildOrderList ()
{
  return PackageList (kOrderListGuid, StringPackage ("fr-FR", kStrLanguage, kFrenchTexts), FormPackage (ProbeFormSet ()),
                      StringPackage ("en-US", kStrLanguage, kEnglishTexts), GuidPackage (kProbeClassGuid));
}
inline constexpr UINTN kOrderListSize = MeasuredSize (BuildOrderList ());
struct alignas (8) ORDER_LIST {
  BYTES<kOrderListSize>  List;
};
inline constexpr ORDER_LIST kOrderList = { Emit<kOrderListSize> (BuildOrderList ()) };

// The probe's packages one kind at a time: what a database takes of each.
template <typename BUILD>
struct alignas (8) PART_LIST {
  BYTES<MeasuredSize (BUILD {}())>  List;
};
inline constexpr EFI_GUID kPartListGuid = { 0x2b94c7e3, 0x1a5d, 0x4e08, { 0x97, 0x3f, 0xc2, 0x4d, 0x6a, 0x81, 0x0e, 0x5b } };
struct ENGLISH  { constexpr auto operator() () const { return PackageList (kPartListGuid, StringPackage ("en-US", kStrLanguage, kEnglishTexts)); } };
struct STRINGS  { constexpr auto operator() () const { return PackageList (kPartListGuid, StringPackage ("en-US", kStrLanguage, kEnglishTexts),
                                                                           StringPackage ("fr-FR", kStrLanguage, kFrenchTexts)); } };
struct FORMS    { constexpr auto operator() () const { return PackageList (kPartListGuid, FormPackage (ProbeFormSet ())); } };
struct GUIDED   { constexpr auto operator() () const { return PackageList (kPartListGuid, GuidPackage (kProbeClassGuid)); } };
template <typename BUILD>
inline constexpr PART_LIST<BUILD> kPart = { Emit<MeasuredSize (BUILD {}())> (BUILD {}()) };

// The probe's strings alone, for the database and string situations: a database that keeps no
// form packages takes these.
inline constexpr EFI_GUID kTextListGuid = { 0x9c3e5a10, 0x47d2, 0x4b6f, { 0x8a, 0x21, 0x5e, 0xb3, 0x0f, 0xd8, 0x64, 0x92 } };
struct TEXTS    { constexpr auto operator() () const { return PackageList (kTextListGuid, StringPackage ("en-US", kStrLanguage, kEnglishTexts),
                                                                           StringPackage ("fr-FR", kStrLanguage, kFrenchTexts)); } };
inline constexpr auto &kTextList = kPart<TEXTS>.List;
inline constexpr UINTN kTextListSize  = sizeof (kTextList.Bytes);
struct alignas (8) PROBE_LIST {
  BYTES<kProbeListSize>  List;
};
inline constexpr PROBE_LIST kProbeList = { Emit<kProbeListSize> (BuildProbeList ()) };
inline constexpr UINTN      kEndPackageSize = sizeof (EFI_HII_PACKAGE_HEADER);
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

extern CONTEXT mContext;

// What the drivers behind the routing were handed, in call order, "+" between calls.
inline constexpr UINTN kAskedChars = 2048;
extern CHAR16          mAsked[kAskedChars];
extern UINTN           mAskedLength;
extern BOOLEAN         mAskedCut;

VOID Asked (CONST CHAR8 *Who, CONST CHAR16 *Text);
VOID ForgetAsked (VOID);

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
extern TOKEN mTokens[3];

VOID MakeTokens (VOID);
// A configuration string: Token's header followed by Elements (ASCII).
CHAR16 *Config (TEXT &Out, CONST CHAR8 *Token, CONST CHAR8 *Elements);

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

template <typename PROTOCOL>
inline PROTOCOL *Locate (EFI_GUID *Guid)
{
  VOID *Interface = NULL;
  return EFI_ERROR (gBS->LocateProtocol (Guid, NULL, &Interface)) ? NULL : static_cast<PROTOCOL *>(Interface);
}

// Frees what a platform service handed out.
VOID Release (VOID *Buffer);

// ---- the probe driver ----------------------------------------------------------------------------

extern UINT8                          mProbeBlock[kProbeStoreSize];
// When set, the probe's ExtractConfig answers this, its Progress 5 characters into its request.
extern EFI_STATUS                     mProbeRefusal;
inline constexpr UINT8                kProbeInitial[kProbeStoreSize] = { 0x01, 0xa5, 0x2c, 0x01, 0x5a, 0x55, 0x66, 0x77, 0x88, 0x99, 0x03, 0xbb };
extern EFI_HII_CONFIG_ACCESS_PROTOCOL mProbeAccess;

// ---- the page ------------------------------------------------------------------------------------

// The handle that carries exactly the page's vendor device path, and its configuration access
// protocol; NULL when there is none.
EFI_HANDLE                     PageHandle (VOID);
EFI_HII_CONFIG_ACCESS_PROTOCOL *PageAccess (VOID);
// Puts the catalogue's recorders in front of the running driver's handlers, and takes them away.
VOID                           TracePage (VOID);
VOID                           UntracePage (VOID);
// The package lists registered under the page's form-set GUID; the first in *First.
UINTN                          PageLists (EFI_HII_HANDLE *First);
// Withdraws a started driver's handle protocols and package lists.
VOID                           Evict (VOID);

// ---- the ApeiConfig record and the probe variable ------------------------------------------------

// Replaces ApeiConfig by Count bytes (none: deletes it), as another component would.
VOID      PutRecord (CONST UINT8 *Bytes, UINTN Count, UINT32 Attributes = TARNEL_VARIABLE_ATTRIBUTES);
// "record=01.00.00.00.00 attributes=7", or "record=none".
VOID      PrintRecord (LINE &Out);
CHAR16    *ProbeName ();
EFI_GUID  *ProbeGuid ();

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
  BOOLEAN      SetUp = FALSE;   // runs whatever is selected: later situations need what it leaves
};

// The catalogue in its order: the services first (FidelityServices.cpp), then the driver's start,
// the routing and the conversions (FidelityRouting.cpp).
struct SITUATIONS {
  CONST SITUATION  *Rows;
  UINTN            Count;
};
extern CONST SITUATIONS  kServiceSituations;
extern CONST SITUATIONS  kRoutingSituations;

}  // namespace Fidelity
