// The functions of the libraries called directly, as any caller may: null, empty and malformed
// arguments as well as well-formed ones. Inputs are made before the act (their allocations are
// not the function's); every output is printed, pool buffers by their whole block.
#include "Tools/Compare/Catalogue.h"
#include "Tools/Compare/Trace.h"

#include "Library/UefiHiiLib/HiiLibInternal.h"
#include "Platform/Emulator/Emulator.h"
#include "Platform/Emulator/FlashMapBuilder.h"
#include "Platform/Emulator/Pavo.h"
#include "Platform/Emulator/Smm.h"
#include "Tests/Support/HiiText.h"
#include "Tests/Support/PackageLists.h"
#include "ConfigUtility/TarnelDxe/TarnelPage.h"

#include <Guid/DebugMessageConfig.h>
#include <Guid/FlashMap.h>
#include <Guid/TarnelConfig.h>
#include <Library/DebugLib.h>
#include <Library/DebugMessageLevelLib.h>
#include <Library/DebugPrintErrorLevelLib.h>
#include <Library/PeCoffGetEntryPointLib.h>
#include <Library/DxeVariableLib.h>
#include <Library/FlashMapLib.h>
#include <Library/HiiLib.h>
#include <Library/PavoRegistrationLib.h>
#include <Library/ReportStatusCodeLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiHiiServicesLib.h>
#include <Library/UefiLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>
#include <Pi/PiFirmwareVolume.h>
#include <Protocol/DebugMask.h>
#include <Protocol/DevicePath.h>
#include <Protocol/StatusCode.h>

#include <cstring>
#include <memory>
#include <optional>

namespace Emu::Compare {
namespace {

using BYTES = std::vector<UINT8>;
using TEXT  = std::u16string;

// --- inputs and outputs ------------------------------------------------------------------------

// Texts made before the act, alive for the situation (null for none), in the order made.
std::vector<CHAR16 *> mGiven;

// Each call appends, null included, so the position in mGiven is the order of the calls: a setup
// that calls Text () twice leaves its texts at mGiven[0] and mGiven[1], and the acts rely on those
// indexes. An empty text gives a pointer to a lone terminator, which is a different case from
// null. The string object is not deleted, so the pointer stays good until the child process exits,
// and a callee may write to the characters in place.
CHAR16 *Text (const std::optional<TEXT> &Value)
{
  mGiven.push_back (Value ? (new TEXT (*Value))->data () : nullptr);
  return mGiven.back ();
}

// Anything but zero prints as TRUE, so a function that answers 2 and one that answers 1 leave the
// same trace.
std::string Bool (BOOLEAN Value) { return Value ? "TRUE" : "FALSE"; }

// Only null or not null is shown. The value of a pointer depends on where the platform placed the
// object, so printing it would make traces differ with no change in behaviour.
std::string PointerTextOf (const VOID *Pointer) { return (Pointer == nullptr) ? "null" : "handle"; }

// A pool buffer the module handed out: its whole block, then freed.
std::string TakeBlock (VOID *Buffer)
{
  // A null output is an ordinary result here, as most failing calls leave their out-pointer at the
  // null the act gave it. Answering early keeps null away from the block lookup.
  if (Buffer == nullptr) {
    return "null";
  }
  // The size comes from the platform's record of pool blocks and not from the function under test,
  // so a buffer allocated too large or too small shows in the trace. A pointer without a block
  // size is neither dumped nor freed, since nothing tells how many bytes may be read.
  std::optional<UINTN> Size = PoolBlockSize (Buffer);
  std::string Shown = Size ? HexText (Buffer, *Size) : std::string ("(not a pool block)");
  // The bytes are already copied into Shown, so the block can go. Both guard objects live until
  // the end of this block and so cover the FreePool call: this free belongs to the harness and not
  // to the function being traced.
  if (Size) {
    UNTRACED Quiet;
    PLATFORM_OWN_CALLS Own;
    BootServices ()->FreePool (Buffer);
  }
  return Shown;
}

// A pool string the module handed out (CHAR16 or ASCII): its text and block size, then freed.
template <typename CHAR>
std::string TakeText (CHAR *String)
{
  // Handled before the text is read, because building a std::string from a null pointer is
  // undefined.
  if (String == nullptr) {
    return "null";
  }
  std::string Shown;
  // The element width picks the form at compile time: two-byte characters go through WideText,
  // one-byte characters are put in quotes as they are. Only the chosen branch is instantiated,
  // which is needed because std::string could not be built from a CHAR16 pointer.
  if constexpr (sizeof (CHAR) == sizeof (CHAR16)) {
    Shown = WideText (String);
  } else {
    Shown = "\"" + std::string (String) + "\"";
  }
  // Unlike TakeBlock, the text is shown even when the pointer is not a pool block, so the string
  // must be terminated. The missing "block=" then tells the reader that the pointer came from
  // elsewhere, and it is not freed.
  std::optional<UINTN> Size = PoolBlockSize (String);
  if (Size) {
    Shown += " block=" + NumberText (*Size);
    UNTRACED Quiet;
    PLATFORM_OWN_CALLS Own;
    BootServices ()->FreePool (String);
  }
  return Shown;
}

// A block list: its blocks in list order.
std::string Blocks (LIST_ENTRY *List)
{
  // Distinguishes no list at all from a list without blocks, which prints as "[]".
  if (List == nullptr) {
    return "null";
  }
  std::string Shown = "[";
  UINTN       Count = 0;
  // The list is circular with List as its head, so reaching the head again is the normal end. The
  // null test and the bound of 100000 steps end the walk on a broken list as well, so that the
  // situation still prints something instead of running into the time limit of the child.
  for (LIST_ENTRY *Link = List->ForwardLink; (Link != List) && (Link != nullptr) && (Count < 100000); Link = Link->ForwardLink, Count++) {
    // The link's address is taken as the block's address, which holds only while the link is the
    // first member of REQUEST_BLOCK. If a member is ever put before it, this cast has to change.
    const auto *Block = reinterpret_cast<const REQUEST_BLOCK *> (Link);
    // Each block is written as offset+width, with a space before every block but the first. The
    // order is that of the list, so a change in how blocks are sorted or merged shows directly.
    Shown += (Count == 0 ? "" : " ") + NumberText (Block->Offset) + "+" + NumberText (Block->Width);
  }
  return Shown + "]";
}

// An image: its block size and the ranges of non-zero bytes.
std::string Image (UINT8 *Image)
{
  // Checked first, so that null and a pointer that is not a pool block give two different texts.
  if (Image == nullptr) {
    return "null";
  }
  std::optional<UINTN> Size = PoolBlockSize (Image);
  if (!Size) {
    return "(not a pool block)";
  }
  std::string Shown = "size=" + NumberText (*Size);
  // Zero bytes are skipped and each run of non-zero bytes is printed once with its start. The
  // bytes 01 02 00 00 05 give two ranges, one of two bytes at offset 0 and one of one byte at
  // offset 4. An image of zeros prints its size alone. A large, mostly empty image thus stays
  // short in the trace.
  for (UINTN At = 0; At < *Size;) {
    if (Image[At] == 0) {
      At++;
      continue;
    }
    // Image[At] is non-zero here, so the inner loop moves End at least one past At, and setting At
    // to End below cannot stall the outer loop. Blocks that touch run together into one range;
    // Blocks () is what shows their borders.
    UINTN End = At;
    while ((End < *Size) && (Image[End] != 0)) {
      End++;
    }
    Shown += " @" + NumberText (At) + ":" + HexText (Image + At, End - At);
    At = End;
  }
  return Shown;
}

// --- platforms -----------------------------------------------------------------------------------

// A fresh platform with the table libraries constructed, as the module's chain leaves them
// before the libraries called here.
void Fresh ()
{
  // Reset comes first, since the constructors take their tables from the platform that is current
  // when they run. The HII services are bound last because they are looked up through boot
  // services. The flash map, Pavo, variable and debug-level constructors are left out on purpose:
  // situations that need them call those constructors themselves, so that their calls can be
  // traced.
  Reset ();
  UefiBootServicesTableLibConstructor (ImageHandle (), SystemTable ());
  UefiRuntimeServicesTableLibConstructor (ImageHandle (), SystemTable ());
  UefiHiiServicesLibConstructor (ImageHandle (), SystemTable ());
}

// Global because the installed protocol points at it, and because Header () prints its bytes. It
// is filled by the first DriverHandle () call, so a setup has to call DriverHandle (), directly or
// through PagePlatform (), before it builds a header.
HiiText::VENDOR_PATH mDriverPath;

// A driver handle with a vendor device path (the form set's, as the driver's own).
EFI_HANDLE DriverHandle ()
{
  // Made once per process and then reused. This works because each situation runs in its own child
  // with one Fresh () before the first call. An act that calls DriverHandle () again gets the
  // stored handle and installs nothing. After a second Fresh () in the same process the stored
  // handle would still be the one of the earlier platform.
  static EFI_HANDLE Handle = nullptr;
  if (Handle == nullptr) {
    mDriverPath = HiiText::MakeVendorPath (gTarnelFormSetGuid);
    PLATFORM_OWN_CALLS Own;
    Handle = InstallProtocol (gEfiDevicePathProtocolGuid, &mDriverPath);
  }
  return Handle;
}

// Filled by the setup of the HiiConstructConfigHdr cases and read in their act.
EFI_HANDLE mBareHandle;   // a handle without a device path

EFI_HII_HANDLE mPage;     // the page's package list, registered for DriverHandle ()

void RegisterPage ()
{
  // The page goes in through the library's own HiiAddPackages, with the form package and the
  // strings as variadic arguments and a null pointer to end them. mPage is then the handle that
  // later calls name the page by. DriverHandle () is evaluated here too, so it may be the call
  // that makes the handle.
  UNTRACED Quiet;
  mPage = HiiAddPackages (&gTarnelFormSetGuid, DriverHandle (), TarnelConfigPageVfrBin, TarnelDxeStrings, nullptr);
}

// The exported page package list.
BYTES mPageList;

// The usual two calls of an HII export: the first has a size of 0 and no buffer and reports the
// size needed, the second fills a vector of that size. It needs mPage, so it comes after
// RegisterPage (). The acts then pass the bytes of mPageList as a package list of their own,
// without an export in the trace.
void ExportPage ()
{
  EFI_HII_DATABASE_PROTOCOL *Database = gHiiDatabase;
  UINTN Size = 0;
  PLATFORM_OWN_CALLS Own;
  Database->ExportPackageLists (Database, mPage, &Size, nullptr);
  mPageList.resize (Size);
  Database->ExportPackageLists (Database, mPage, &Size, reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER *> (mPageList.data ()));
}

// Builds GUID=...&NAME=...&PATH=... for the ApeiConfig store. The 16 bytes of the GUID become 32
// digits at positions 5 to 36, so "&NAME=" starts at position 37; the match table below cuts the
// text at these positions. The path part is the bytes of mDriverPath as they are at the time of
// the call.
TEXT Header ()
{
  const EFI_GUID Guid = TARNEL_VARIABLE_GUID;
  return u"GUID=" + HiiText::HexBytes (&Guid, sizeof (Guid)) + u"&NAME=" + HiiText::HexName (u"ApeiConfig") + u"&PATH=" +
         HiiText::HexBytes (&mDriverPath, sizeof (mDriverPath));
}

// Puts "direct/" before the name, which is what the command line's prefixes select on. Faults is
// off unless asked for, because each situation with faults runs again for every allocation and
// refusable call of its clean run.
void Add (std::vector<SITUATION> &Out, const std::string &Name, std::function<void ()> Setup, std::function<void ()> Act, bool Faults = false)
{
  Out.push_back ({ "direct/" + Name, std::move (Setup), std::move (Act), Faults });
}

// One situation per call, so that a call that crashes does not hide the others.
void AddEach (std::vector<SITUATION> &Out, const std::string &Name, const std::function<void ()> &Setup,
              const std::vector<std::pair<std::string, std::function<void ()>>> &Calls)
{
  // The names become direct/Name/Which. Every call gets its own copy of the setup and therefore a
  // platform of its own, and no state passes from one call to the next. None of these run with
  // faults, as the flag is left at its default.
  for (const auto &[Which, Call] : Calls) {
    Add (Out, Name + "/" + Which, Setup, Call);
  }
}

// --- configuration strings ---------------------------------------------------------------------

void AddConfigStrings (std::vector<SITUATION> &Out)
{
  // Static, because the acts run long after this function has returned. A static variable also
  // needs no capture, so the lambdas can name it directly.
  static const EFI_GUID Store = TARNEL_VARIABLE_GUID;
  struct HDR_CASE {
    const char      *Name;
    const EFI_GUID  *Guid;
    const CHAR16    *StoreName;
    int             Handle;     // 0 none, 1 with a device path, 2 without one
    bool            Faults;
  };
  // Static for the sake of the acts, which hold a reference to their case. NoGuid and NoName each
  // leave out one argument, and Nothing leaves out all. EmptyName differs from NoName in passing a
  // string without characters. WideName uses characters above 0xFF, up to 0xFFFF, to show how all
  // four digits of a character are written.
  static const HDR_CASE HdrCases[] = {
    { "Full", &Store, u"ApeiConfig", 1, true }, { "NoGuid", nullptr, u"ApeiConfig", 1, false },
    { "NoName", &Store, nullptr, 1, false },    { "NoHandle", &Store, u"ApeiConfig", 0, true },
    { "Nothing", nullptr, nullptr, 0, false },  { "HandleWithoutPath", &Store, u"ApeiConfig", 2, false },
    { "EmptyName", &Store, u"", 0, false },     { "WideName", &Store, u"\u00e9\uABCD\uFFFF", 0, false },
  };
  // The loop variable has to be a reference: the lambdas capture it by reference, and a copy would
  // be gone at the end of each round.
  for (const HDR_CASE &Case : HdrCases) {
    Add (Out, std::string ("HiiConstructConfigHdr/") + Case.Name,
         [] {
           Fresh ();
           // Called for its effect only. The handle is made here, in the untraced setup, so that
           // the act's DriverHandle () just returns it.
           DriverHandle ();
           PLATFORM_OWN_CALLS Own;
           // Any protocol other than a device path would do; this one merely brings a handle into
           // being. The interface is the variable's own address, a pointer that is not null and
           // stays valid.
           mBareHandle = InstallProtocol (gTarnelChangingProtocolGuid, &mBareHandle);
         },
         [&Case] {
           // The case table cannot hold real handles, as these exist only once the setup has run
           // in the child. The number is turned into a handle here.
           EFI_HANDLE Handle = (Case.Handle == 1) ? DriverHandle () : (Case.Handle == 2) ? mBareHandle : nullptr;
           Line ("HiiConstructConfigHdr " + TakeText (HiiConstructConfigHdr (Case.Guid, Case.StoreName, Handle)));
         },
         Case.Faults);
  }

  // Headers against the store's GUID and name, each way round.
  struct MATCH_CASE {
    const char  *Name;
    int         Header;   // index into the headers below; -1: null
  };
  Add (Out, "HiiIsConfigHdrMatch/Table", [] { Fresh (); DriverHandle (); },
       [] {
         // The header is built in the act, which is possible because the setup has already made
         // the driver path. The variants below are std::u16string values and take no pool memory.
         const TEXT H = Header ();
         TEXT Upper = H;
         // Positions 5 to 36 are the GUID's digits. Subtracting 32 turns 'a' to 'f' into 'A' to
         // 'F' and leaves the keyword and the other fields alone, so this header differs from the
         // exact one by letter case only.
         for (size_t At = 5; At < 37; At++) {
           Upper[At] = ((Upper[At] >= 'a') && (Upper[At] <= 'f')) ? (char16_t)(Upper[At] - 32) : Upper[At];
         }
         TEXT UpperName = H;
         // "&NAME=" has six characters, so the loop starts at the first digit of the name and
         // stops before "&PATH=". In ApeiConfig the digits that change are those of 'o' (006f) and
         // 'n' (006e); all the others are decimal digits.
         for (size_t At = H.find (u"&NAME=") + 6; At < H.find (u"&PATH="); At++) {
           UpperName[At] = ((UpperName[At] >= 'a') && (UpperName[At] <= 'f')) ? (char16_t)(UpperName[At] - 32) : UpperName[At];
         }
         // Each header departs from the exact one in a single respect. longer-name adds 0058, one
         // more character, so the store's name is a true prefix of it. no-name joins the GUID
         // straight to the path. other-path keeps the keyword and changes only what follows. The
         // 13 headers with 3 GUIDs and 4 names give 156 lines.
         const std::vector<std::pair<const char *, std::optional<TEXT>>> Headers = {
           { "exact", H }, { "upper-guid", Upper }, { "upper-name", UpperName },
           { "other-guid", TEXT (u"GUID=11111111111111111111111111111111") + H.substr (37) },
           { "longer-name", H.substr (0, H.find (u"&PATH=")) + u"0058" + H.substr (H.find (u"&PATH=")) },
           { "no-path", H.substr (0, H.find (u"&PATH=")) }, { "no-name", H.substr (0, 37) + H.substr (H.find (u"&PATH=")) },
           { "guid-only", H.substr (0, 37) }, { "empty", TEXT () }, { "garbage", TEXT (u"xyz") }, { "null", std::nullopt },
           { "with-blocks", H + u"&OFFSET=0&WIDTH=1" }, { "other-path", H.substr (0, H.find (u"&PATH=") + 6) + u"00" },
         };
         // other-name differs from the real name only in the case of its last letter, which shows
         // whether names are compared exactly.
         const std::pair<const char *, const CHAR16 *> Names[] = { { "name", u"ApeiConfig" }, { "null-name", nullptr }, { "other-name", u"ApeiConfiG" }, { "empty-name", u"" } };
         const EFI_GUID Other = TestLists::GUID_A;
         const std::pair<const char *, const EFI_GUID *> Guids[] = { { "guid", &Store }, { "null-guid", nullptr }, { "other-guid", &Other } };
         for (const auto &[HeaderName, HeaderText] : Headers) {
           CHAR16 *Given;
           {
             // The inner braces end the guard right after the text is made. Without them the
             // comparisons below would also run untraced.
             UNTRACED Quiet;
             Given = Text (HeaderText);
           }
           for (const auto &[GuidName, Guid] : Guids) {
             for (const auto &[NameName, Name] : Names) {
               Line (std::string ("HiiIsConfigHdrMatch ") + HeaderName + " " + GuidName + " " + NameName + " " +
                     Bool (HiiIsConfigHdrMatch (Given, Guid, Name)));
             }
           }
         }
       });
  // One plain match, kept apart from the table so that it can run with faults. Running the table
  // with faults would repeat all 156 comparisons once for each allocation and each refusable call.
  Add (Out, "HiiIsConfigHdrMatch/Faults", [] { Fresh (); DriverHandle (); Text (Header ()); },
       [] { Line ("HiiIsConfigHdrMatch " + Bool (HiiIsConfigHdrMatch (mGiven[0], &Store, u"ApeiConfig"))); }, true);

  Add (Out, "CompareConfigHdrField", [] { Fresh (); },
       [] {
         // Next to the first text stand one with another path, one with upper-case digits, one
         // whose GUID is longer by a digit and so has the other as its prefix, one without a GUID
         // field, an empty one and null. Each is compared with each, itself included, in both
         // orders.
         const std::optional<TEXT> Texts[] = { TEXT (u"GUID=ab&NAME=cd&PATH=ef"), TEXT (u"GUID=ab&NAME=cd&PATH=00"),
                                               TEXT (u"GUID=AB&NAME=cd&PATH=ef"), TEXT (u"GUID=abc&NAME=cd"), TEXT (u"NAME=cd"), TEXT (u""),
                                               std::nullopt };
         // A start and a stop mark delimit the field to compare. "&X=" occurs in none of the
         // texts, so the last field has no stop mark to be found. The other pairs try a null
         // start, a null stop and empty marks.
         const std::optional<TEXT> Marks[][2] = { { TEXT (u"GUID="), TEXT (u"&NAME=") }, { TEXT (u"&NAME="), TEXT (u"&PATH=") },
                                                  { TEXT (u"&PATH="), TEXT (u"&X=") }, { std::nullopt, TEXT (u"&NAME=") },
                                                  { TEXT (u"GUID="), std::nullopt }, { TEXT (u""), TEXT (u"") } };
         // 7 first texts, 7 second texts and 6 pairs of marks give 294 lines, named by their
         // indexes. A new entry belongs at the end of its array, since one put in the middle
         // renumbers the lines after it.
         for (size_t A = 0; A < ARRAY_SIZE (Texts); A++) {
           for (size_t B = 0; B < ARRAY_SIZE (Texts); B++) {
             for (size_t M = 0; M < ARRAY_SIZE (Marks); M++) {
               CHAR16 *First, *Second, *Start, *Stop;
               {
                 UNTRACED Quiet;
                 First = Text (Texts[A]), Second = Text (Texts[B]), Start = Text (Marks[M][0]), Stop = Text (Marks[M][1]);
               }
               Line ("CompareConfigHdrField " + std::to_string (A) + " " + std::to_string (B) + " " + std::to_string (M) + " " +
                     Bool (CompareConfigHdrField (First, Second, Start, Stop)));
             }
           }
         }
       });

  Add (Out, "LowerConfigHexDigits", [] { Fresh (); },
       [] {
         // The cases place letters both after '=', where they are digits of a value, and in
         // keywords, as in "ABC=DEF&GHI". The third and fourth texts begin with a separator, and
         // the fourth repeats them.
         const std::optional<TEXT> Cases[] = { TEXT (u"GUID=ABCDEF&NAME=00AF&PATH=0A"), TEXT (u"ABC=DEF&GHI"), TEXT (u"=ABCDEFG&ABC"),
                                               TEXT (u"&&==AF"), TEXT (u""), std::nullopt };
         for (const std::optional<TEXT> &Case : Cases) {
           CHAR16 *Given;
           {
             UNTRACED Quiet;
             Given = Text (Case);
           }
           CHAR16 *Result = LowerConfigHexDigits (Given);
           // The argument is printed, not the result, because a change made in place shows there
           // whatever the function returns. The word before it tells whether the returned pointer
           // is the argument, null or something else.
           Line ("LowerConfigHexDigits " + std::string ((Result == Given) ? "same " : (Result == nullptr) ? "null " : "other ") + WideText (Given));
         }
       });

  // guid-amp is the same GUID followed by another field, to show where decoding stops. name has 8
  // digits, two whole characters, and name-odd has 7. path holds 48 digits, which are 24 bytes.
  // Together with four kinds each, the 11 texts make 44 situations.
  const std::pair<const char *, std::optional<TEXT>> FieldTexts[] = {
    { "guid", TEXT (u"773d8a5dc5984845b168e516f936c310") }, { "guid-amp", TEXT (u"773d8a5dc5984845b168e516f936c310&NAME=00") },
    { "short", TEXT (u"773d8a") }, { "name", TEXT (u"00410070") }, { "name-odd", TEXT (u"0041007") }, { "upper", TEXT (u"ABCDEF") },
    { "path", TEXT (u"010414001f5da35b9aeedb40916b7b424116dd677fff0400") }, { "bad", TEXT (u"zz") }, { "empty", TEXT (u"") },
    { "amp", TEXT (u"&") }, { "null", std::nullopt },
  };
  for (const auto &[FieldName, FieldText] : FieldTexts) {
    // A copy, because the array is local and gone when the situation runs, and because a lambda
    // cannot portably capture a structured binding. The lambda then holds the text by value. The
    // same pattern recurs in the loops below.
    std::optional<TEXT> Given = FieldText;
    for (UINT8 Kind = 0; Kind <= 3; Kind++) {
      // One well-formed combination is enough for the fault runs, since the malformed ones would
      // multiply the runs without adding much.
      bool Faults = (Kind == CONFIG_FIELD_GUID) && (std::string (FieldName) == "guid");
      Add (Out, std::string ("DecodeConfigHdrField/") + FieldName + "/" + std::to_string (Kind), [Given] { Fresh (); Text (Given); },
           [Kind] {
             // Starts as null so that TakeBlock prints "null" if the function refuses the text and
             // does not set its output.
             VOID *Buffer = nullptr;
             EFI_STATUS Status = DecodeConfigHdrField (mGiven[0], Kind, &Buffer);
             Line ("DecodeConfigHdrField " + StatusText (Status) + " " + TakeBlock (Buffer));
           },
           Faults);
    }
  }
  Add (Out, "DecodeConfigHdrField/NullOut", [] { Fresh (); Text (TEXT (u"00")); },
       [] { Line ("DecodeConfigHdrField " + StatusText (DecodeConfigHdrField (mGiven[0], CONFIG_FIELD_GUID, nullptr))); });

  // Covers an odd number of digits, leading zeros, a single digit, and a value ended by '&' with
  // more digits behind it. "long" has 20 digits, which are 10 bytes and more than a 64-bit number
  // can hold. "bad" begins with a valid digit, so the error comes after decoding could have begun.
  const std::pair<const char *, std::optional<TEXT>> Numbers[] = {
    { "1a3", TEXT (u"1a3") }, { "0001", TEXT (u"0001") }, { "one", TEXT (u"f") }, { "amp", TEXT (u"12&34") },
    { "upper", TEXT (u"ABCDEF") }, { "long", TEXT (u"0123456789abcdef0123") }, { "bad", TEXT (u"1x") }, { "empty", TEXT (u"") },
    { "just-amp", TEXT (u"&") }, { "null", std::nullopt },
  };
  for (const auto &[NumberName, NumberValue] : Numbers) {
    std::optional<TEXT> Given = NumberValue;
    Add (Out, std::string ("DecodeHexNumber/") + NumberName, [Given] { Fresh (); Text (Given); },
         [] {
           UINT8 *Data = nullptr;
           // 0x5555 is a marker put into outputs before the call throughout these situations. If
           // it comes out in the trace, the function left that output unwritten; a 0 would not
           // tell this apart from a written zero.
           UINTN Length = 0x5555;
           EFI_STATUS Status = DecodeHexNumber (mGiven[0], &Data, &Length);
           Line ("DecodeHexNumber " + StatusText (Status) + " length=" + NumberText (Length) + " " + TakeBlock (Data));
         },
         std::string (NumberName) == "1a3");
  }
  // The text is valid in each of these, so the missing output is the one thing wrong in the first
  // two. The third passes nothing at all.
  AddEach (Out, "DecodeHexNumber/Null", [] { Fresh (); Text (TEXT (u"12")); },
           { { "Data", [] { UINTN Length = 0; Line ("DecodeHexNumber " + StatusText (DecodeHexNumber (mGiven[0], nullptr, &Length))); } },
             { "Length", [] { UINT8 *Data = nullptr; Line ("DecodeHexNumber " + StatusText (DecodeHexNumber (mGiven[0], &Data, nullptr)) + " " + TakeBlock (Data)); } },
             { "All", [] { Line ("DecodeHexNumber " + StatusText (DecodeHexNumber (nullptr, nullptr, nullptr))); } } });

  // The acts look for the name "A". "first" gives it twice with different values, and "prefix"
  // puts AB before it, a name that begins with the one searched for. "long" has 20 digits, four
  // more than a UINT64 holds, and "empty" has no digits before the next '&'.
  const std::pair<const char *, TEXT> Requests[] = {
    { "plain", u"GUID=00&NAME=00&PATH=00&MyNameValue0=1a3" }, { "long", u"&A=0123456789abcdef0123" }, { "empty", u"&A=&B=1" },
    { "first", u"&A=1&A=2" }, { "prefix", u"&AB=5&A=7" }, { "absent", u"&B=1" }, { "bad", u"&A=zz" },
  };
  for (const auto &[RequestName, Request] : Requests) {
    TEXT Given = Request;
    Add (Out, std::string ("GetValueOfName/") + RequestName, [Given] { Fresh (); Text (Given); },
         [] {
           // The four functions read the same text one after the other, so the trace shows side by
           // side what the number, the size, the position and the length say about it. The outputs
           // are printed on failure too, and the marker shows if they were left alone.
           UINT64 Value = 0x5555;
           EFI_STATUS Status = GetValueOfName (mGiven[0], u"A", &Value);
           Line ("GetValueOfName " + StatusText (Status) + " " + NumberText (Value));
           UINTN Size = 0x5555;
           Status = GetStringSizeOfName (mGiven[0], u"A", &Size);
           Line ("GetStringSizeOfName " + StatusText (Status) + " " + NumberText (Size));
           Line ("FindNameValue " + WideText (FindNameValue (mGiven[0], u"A")));
           // This one gets the whole text and not the value found above, so it measures from the
           // start of the string.
           Line ("ConfigValueLength " + NumberText (ConfigValueLength (mGiven[0])));
         },
         std::string (RequestName) == "plain");
  }
  // The first two lack the output, the next two the request, and one lacks the name. FindNameValue
  // has no output, so its two arguments are tried in turn.
  AddEach (Out, "GetValueOfName/Null", [] { Fresh (); Text (TEXT (u"&A=1")); },
           { { "Value", [] { Line ("GetValueOfName " + StatusText (GetValueOfName (mGiven[0], u"A", nullptr))); } },
             { "Size", [] { Line ("GetStringSizeOfName " + StatusText (GetStringSizeOfName (mGiven[0], u"A", nullptr))); } },
             { "Request", [] { UINT64 Value = 0; Line ("GetValueOfName " + StatusText (GetValueOfName (nullptr, u"A", &Value))); } },
             { "SizeRequest", [] { UINTN Size = 0; Line ("GetStringSizeOfName " + StatusText (GetStringSizeOfName (nullptr, u"A", &Size))); } },
             { "Name", [] { UINT64 Value = 0; Line ("GetValueOfName " + StatusText (GetValueOfName (mGiven[0], nullptr, &Value))); } },
             { "FindRequest", [] { Line ("FindNameValue " + WideText (FindNameValue (nullptr, u"A"))); } },
             { "FindName", [] { Line ("FindNameValue " + WideText (FindNameValue (mGiven[0], nullptr))); } } });

  // "merge" gives blocks out of order, 4+2 before 0+4, and then 0+2 over bytes already given with
  // another value. "touching" has blocks that meet at offset 2, "two" leaves a gap. Numbers are
  // hexadecimal, so OFFSET=258 is byte 600. "big-offset" has five digits and does not fit 16 bits,
  // and "wrap" starts at ffff with a width of 2, so its end lies beyond 16 bits.
  const std::pair<const char *, std::optional<TEXT>> Responses[] = {
    { "merge", TEXT (u"GUID=00&OFFSET=4&WIDTH=2&VALUE=0102&OFFSET=0&WIDTH=4&VALUE=01020304&OFFSET=0&WIDTH=2&VALUE=0506") },
    { "two", TEXT (u"&OFFSET=0&WIDTH=2&VALUE=1234&OFFSET=4&WIDTH=1&VALUE=ff") },
    { "touching", TEXT (u"&OFFSET=0&WIDTH=2&VALUE=1234&OFFSET=2&WIDTH=1&VALUE=ff") },
    { "far", TEXT (u"&OFFSET=258&WIDTH=2&VALUE=abcd") },
    { "grow-twice", TEXT (u"&OFFSET=258&WIDTH=2&VALUE=abcd&OFFSET=600&WIDTH=1&VALUE=01&OFFSET=2000&WIDTH=3&VALUE=010203") },
    { "short-value", TEXT (u"&OFFSET=0&WIDTH=4&VALUE=1") }, { "long-value", TEXT (u"&OFFSET=0&WIDTH=1&VALUE=0102030405") },
    { "no-value", TEXT (u"&OFFSET=0&WIDTH=2") }, { "no-width", TEXT (u"&OFFSET=0&VALUE=01") },
    { "offset-junk", TEXT (u"&OFFSET=0x&WIDTH=1&VALUE=01") }, { "width-junk", TEXT (u"&OFFSET=0&WIDTH=1x&VALUE=01") },
    { "value-junk", TEXT (u"&OFFSET=0&WIDTH=1&VALUE=01x") }, { "then-altcfg", TEXT (u"&OFFSET=0&WIDTH=1&VALUE=01&ALTCFG=0000&OFFSET=1&WIDTH=1&VALUE=02") },
    { "no-offset", TEXT (u"GUID=00&NAME=00&PATH=00") }, { "empty", TEXT (u"") }, { "null", std::nullopt },
    { "big-offset", TEXT (u"&OFFSET=12345&WIDTH=1&VALUE=01") }, { "zero-width", TEXT (u"&OFFSET=3&WIDTH=0&VALUE=01") },
    { "same-offset", TEXT (u"&OFFSET=1&WIDTH=1&VALUE=01&OFFSET=1&WIDTH=3&VALUE=020304&OFFSET=1&WIDTH=2&VALUE=0506") },
    { "empty-value", TEXT (u"&OFFSET=0&WIDTH=1&VALUE=") }, { "trailing-amp", TEXT (u"&OFFSET=0&WIDTH=1&VALUE=01&") },
    { "wrap", TEXT (u"&OFFSET=ffff&WIDTH=2&VALUE=0102") },
  };
  for (const auto &[ResponseName, Response] : Responses) {
    std::optional<TEXT> Given = Response;
    // The two cases with several blocks are the ones run with faults: one has overlapping blocks
    // and the other reaches further with each block, so failures can strike when part of the
    // result exists.
    bool Faults = (std::string (ResponseName) == "merge") || (std::string (ResponseName) == "grow-twice");
    Add (Out, std::string ("ParseBlockRequest/") + ResponseName, [Given] { Fresh (); Text (Given); },
         [] {
           LIST_ENTRY *List = nullptr;
           UINT8 *Bytes = nullptr;
           EFI_STATUS Status = ParseBlockRequest (mGiven[0], &List, &Bytes);
           // Both outputs are printed whatever the status, so a list or an image left behind by a
           // failed parse can be seen.
           Line ("ParseBlockRequest " + StatusText (Status) + " blocks=" + Blocks (List) + " image=" + Image (Bytes));
           // The queries below need a list that was completed, so they are made after a success
           // alone.
           if (!EFI_ERROR (Status)) {
             // The answers form one string of 14 digits in the order of these ranges. For "merge",
             // { 0, 6 } spans the bytes of two blocks that meet at 4, which shows whether they
             // count as one. { 600, 1 } meets the block written as OFFSET=258. The last two have a
             // width of zero, one at the start and one at offset 6.
             const std::pair<UINT16, UINT16> Ranges[] = { { 0, 1 }, { 0, 2 }, { 1, 1 }, { 0, 6 }, { 2, 1 }, { 3, 2 }, { 4, 1 }, { 5, 1 }, { 258, 2 },
                                                          { 259, 2 }, { 600, 1 }, { 0xffff, 1 }, { 0, 0 }, { 6, 0 } };
             std::string Shown;
             for (const auto &[Offset, Width] : Ranges) {
               Shown += IsBlockInRequest (List, Offset, Width) ? "1" : "0";
             }
             Line ("IsBlockInRequest " + Shown);
             UNTRACED Quiet;
             PLATFORM_OWN_CALLS Own;
             // On success the caller owns both results. They are released here by the harness,
             // after the last query has used the list.
             FreeBlockList (List);
             BootServices ()->FreePool (Bytes);
           }
         },
         Faults);
  }
  // Leaving out one output shows what is done with the other: it is printed next to the status.
  // The last two hand null to the functions that take a finished list.
  AddEach (Out, "ParseBlockRequest/Null", [] { Fresh (); Text (TEXT (u"&OFFSET=0&WIDTH=1&VALUE=01")); },
           { { "List", [] { UINT8 *Bytes = nullptr; Line ("ParseBlockRequest " + StatusText (ParseBlockRequest (mGiven[0], nullptr, &Bytes)) + " " + Image (Bytes)); } },
             { "Image", [] { LIST_ENTRY *List = nullptr; Line ("ParseBlockRequest " + StatusText (ParseBlockRequest (mGiven[0], &List, nullptr)) + " " + Blocks (List)); } },
             { "IsBlockInRequest", [] { Line ("IsBlockInRequest null " + Bool (IsBlockInRequest (nullptr, 0, 1))); } },
             { "FreeBlockList", [] { FreeBlockList (nullptr); Line ("FreeBlockList null"); } } });

  // Headers followed by a block, by a name and its value, and by nothing. The later ones lack a
  // path, or consist of a path keyword with an empty value and a separator.
  const std::pair<const char *, std::optional<TEXT>> ElementTexts[] = {
    { "blocks", TEXT (u"GUID=00&NAME=00&PATH=00&OFFSET=0") }, { "name", TEXT (u"GUID=00&NAME=00&PATH=00&A=1") },
    { "bare", TEXT (u"GUID=00&NAME=00&PATH=00") }, { "no-path", TEXT (u"GUID=00&NAME=00") }, { "path-only", TEXT (u"PATH=&") },
    { "empty", TEXT (u"") },
  };
  for (const auto &[ElementName, Element] : ElementTexts) {
    std::optional<TEXT> Given = Element;
    Add (Out, std::string ("RequestHasElements/") + ElementName, [Given] { Fresh (); Text (Given); },
         [] { Line ("RequestHasElements " + Bool (RequestHasElements (mGiven[0]))); });
  }
}

// --- validation and defaults ---------------------------------------------------------------------

// The page registered for the driver handle, ApeiConfig stored as Record (empty: absent).
void PagePlatform (const BYTES &Record)
{
  // The order matters. Fresh () clears the platform, so everything else follows it. The driver
  // handle and the variable are in place before the page is registered, and the export needs the
  // handle that the registration stores in mPage.
  Fresh ();
  DriverHandle ();
  if (!Record.empty ()) {
    PutVariable (TARNEL_VARIABLE_NAME, gTarnelVariableGuid, TARNEL_VARIABLE_ATTRIBUTES, Record);
  }
  RegisterPage ();
  ExportPage ();
}

void AddValidation (std::vector<SITUATION> &Out)
{
  // Blocks of ApeiConfig as the routing would give them, checked against the page's form.
  const std::pair<const char *, std::optional<TEXT>> Elements[] = {
    { "valid", TEXT (u"&OFFSET=0&WIDTH=5&VALUE=0100000801") }, { "support-2", TEXT (u"&OFFSET=0&WIDTH=1&VALUE=02") },
    { "revision-7", TEXT (u"&OFFSET=3&WIDTH=1&VALUE=07") }, { "injection-2", TEXT (u"&OFFSET=4&WIDTH=1&VALUE=02") },
    { "defrag", TEXT (u"&OFFSET=1&WIDTH=2&VALUE=ffff") }, { "beyond", TEXT (u"&OFFSET=5&WIDTH=1&VALUE=01") },
    { "partial", TEXT (u"&OFFSET=1&WIDTH=1&VALUE=02") }, { "names", TEXT (u"&MyNameValue0=0001") }, { "bare", TEXT (u"") },
    { "malformed", TEXT (u"&OFFSET=0&WIDTH=1") },
  };
  // The record is five bytes long, so "valid" covers all of it and OFFSET=5 in "beyond" is the
  // first byte past its end. "defrag" gives the two bytes at offset 1 as one block, while
  // "partial" gives the first of them alone. "names" uses the name/value form instead of blocks,
  // and "malformed" has a block without a value.
  for (const auto &[ElementName, Element] : Elements) {
    std::optional<TEXT> Given = Element;
    bool Faults = std::string (ElementName) == "valid";
    Add (Out, std::string ("ValidateConfigResponse/") + ElementName,
         [Given] {
           PagePlatform ({});
           // Comes after PagePlatform, since the header contains the driver path that the platform
           // setup fills in.
           Text (Header () + *Given);
         },
         [] {
           // The header carries the store's GUID and name as well, so the separate GUID and name
           // arguments agree with it here. The situations named Arguments below break that
           // agreement.
           EFI_STATUS Status = ValidateConfigResponse (mGiven[0], mPageList.data (), mPageList.size (), &gTarnelVariableGuid,
                                                       u"ApeiConfig", mPage);
           Line ("ValidateConfigResponse " + StatusText (Status));
         },
         Faults);
  }
  {
    // Captures nothing and passes mPage itself, which is read when the call is made. The acts copy
    // this lambda with [=], so it does not matter that the local variable is gone by then.
    auto Call = [] (const char *What, const CHAR16 *Resp, const UINT8 *List, UINTN Length, const EFI_GUID *Guid, const CHAR16 *Name) {
      Line (std::string ("ValidateConfigResponse ") + What + " " + StatusText (ValidateConfigResponse (Resp, List, Length, Guid, Name, mPage)));
    };
    AddEach (Out, "ValidateConfigResponse/Arguments",
             [] {
               // The four texts become mGiven[0] to mGiven[3] in this order, and the calls below
               // refer to them by number. A text added before one of them would shift the others.
               PagePlatform ({});
               Text (Header () + u"&OFFSET=0&WIDTH=1&VALUE=01");
               Text (TEXT (u"GUID=00&NAME=00&A=1"));
               Text (TEXT (u"GUID=00&NAME=00&PATH=00&A=1"));
               Text (TEXT (u"GUID=00&NAME=00&PATH=00"));
             },
             { { "NullResponse", [=] { Call ("null response", nullptr, mPageList.data (), mPageList.size (), &gTarnelVariableGuid, u"ApeiConfig"); } },
               { "NoPath", [=] { Call ("no path", mGiven[1], mPageList.data (), mPageList.size (), &gTarnelVariableGuid, u"ApeiConfig"); } },
               { "Names", [=] { Call ("names", mGiven[2], mPageList.data (), mPageList.size (), &gTarnelVariableGuid, u"ApeiConfig"); } },
               { "HeaderOnly", [=] { Call ("header only", mGiven[3], mPageList.data (), mPageList.size (), &gTarnelVariableGuid, u"ApeiConfig"); } },
               { "NullList", [=] { Call ("null list", mGiven[0], nullptr, mPageList.size (), &gTarnelVariableGuid, u"ApeiConfig"); } },
               { "ShortList", [=] { Call ("short list", mGiven[0], mPageList.data (), 20, &gTarnelVariableGuid, u"ApeiConfig"); } },
               { "NullGuid", [=] { Call ("null guid", mGiven[0], mPageList.data (), mPageList.size (), nullptr, u"ApeiConfig"); } },
               { "NullName", [=] { Call ("null name", mGiven[0], mPageList.data (), mPageList.size (), &gTarnelVariableGuid, nullptr); } },
               { "OtherName", [=] { Call ("other name", mGiven[0], mPageList.data (), mPageList.size (), &gTarnelVariableGuid, u"ApeiConfiX"); } },
               { "OtherGuid", [=] { Call ("other guid", mGiven[0], mPageList.data (), mPageList.size (), &TestLists::GUID_A, u"ApeiConfig"); } } });
  }

  {
    // Static, because the setup fills them in the child and the acts read them, both after this
    // function has returned. Within this block the name Blocks hides the function that prints
    // block lists.
    static LIST_ENTRY *Blocks = nullptr;
    static UINT8 *Bytes = nullptr;
    auto Setup = [] {
      PagePlatform ({});
      Text (Header () + u"&OFFSET=0&WIDTH=5&VALUE=0100000801");
      // Parsing is done in the setup, so the act holds the check of the questions alone. The image
      // and the ranges come from one response and therefore fit together, which lets each act
      // below replace one argument and leave the rest right.
      ParseBlockRequest (mGiven[0], &Blocks, &Bytes);
    };
    // The order of the parameters is that of the function under test, with mPage added here. As
    // NameValue is an argument of its own, the name/value form can be asked for while the response
    // still has blocks.
    auto Walk = [] (const char *What, const UINT8 *List, UINTN Length, const EFI_GUID *Guid, const CHAR16 *Name, const UINT8 *Image,
                    const LIST_ENTRY *Ranges, const CHAR16 *Resp, BOOLEAN NameValue) {
      EFI_STATUS Status = ValidateQuestionsAgainstForm (List, Length, Guid, Name, Image, Ranges, Resp, mPage, NameValue);
      Line (std::string ("ValidateQuestionsAgainstForm ") + What + " " + StatusText (Status));
    };
    // 20 bytes are a package list header and nothing more: a GUID of 16 bytes and a length of 4.
    // 24 bytes also take in the 4-byte header of the first package, but not its body. NoBlocks
    // keeps the image and drops the ranges, and NameValue passes neither of them.
    AddEach (Out, "ValidateQuestionsAgainstForm/Arguments", Setup,
             { { "Buffer", [=] { Walk ("buffer", mPageList.data (), mPageList.size (), &gTarnelVariableGuid, u"ApeiConfig", Bytes, Blocks, mGiven[0], FALSE); } },
               { "NoBlocks", [=] { Walk ("no blocks", mPageList.data (), mPageList.size (), &gTarnelVariableGuid, u"ApeiConfig", Bytes, nullptr, mGiven[0], FALSE); } },
               { "NullList", [=] { Walk ("null list", nullptr, mPageList.size (), &gTarnelVariableGuid, u"ApeiConfig", Bytes, Blocks, mGiven[0], FALSE); } },
               { "NullGuid", [=] { Walk ("null guid", mPageList.data (), mPageList.size (), nullptr, u"ApeiConfig", Bytes, Blocks, mGiven[0], FALSE); } },
               { "NullName", [=] { Walk ("null name", mPageList.data (), mPageList.size (), &gTarnelVariableGuid, nullptr, Bytes, Blocks, mGiven[0], FALSE); } },
               { "NullResponse", [=] { Walk ("null response", mPageList.data (), mPageList.size (), &gTarnelVariableGuid, u"ApeiConfig", Bytes, Blocks, nullptr, FALSE); } },
               { "NullImage", [=] { Walk ("null image", mPageList.data (), mPageList.size (), &gTarnelVariableGuid, u"ApeiConfig", nullptr, Blocks, mGiven[0], FALSE); } },
               { "NameValue", [=] { Walk ("name/value", mPageList.data (), mPageList.size (), &gTarnelVariableGuid, u"ApeiConfig", nullptr, nullptr, mGiven[0], TRUE); } },
               { "ListHeaderOnly", [=] { Walk ("list header only", mPageList.data (), 20, &gTarnelVariableGuid, u"ApeiConfig", Bytes, Blocks, mGiven[0], FALSE); } },
               { "ShortList", [=] { Walk ("short list", mPageList.data (), 24, &gTarnelVariableGuid, u"ApeiConfig", Bytes, Blocks, mGiven[0], FALSE); } },
               { "OtherStore", [=] { Walk ("other store", mPageList.data (), mPageList.size (), &TestLists::GUID_A, u"ApeiConfig", Bytes, Blocks, mGiven[0], FALSE); } },
               { "Values", [=] {
                   // Four values in each of five bytes give 20 lines. All other bytes keep the
                   // accepted values from the setup, so a refusal can be put down to the one byte
                   // named in the line.
                   for (UINT8 Value : { 0, 1, 2, 0xff }) {
                     for (UINTN At : { 0, 1, 2, 3, 4 }) {
                       UINT8 Kept = Bytes[At];
                       Bytes[At] = Value;
                       Walk (("byte " + std::to_string (At) + "=" + std::to_string (Value)).c_str (), mPageList.data (), mPageList.size (),
                             &gTarnelVariableGuid, u"ApeiConfig", Bytes, Blocks, mGiven[0], FALSE);
                       // Put back before the next round. Otherwise a refused value in byte 0 would
                       // decide the result of all later rounds.
                       Bytes[At] = Kept;
                     }
                   }
                 } } });
  }

  // The library's public operations over the page with a record stored.
  const std::pair<const char *, BYTES> Records[] = {
    { "valid", { 0x01, 0x08, 0x00, 0x01, 0x01 } }, { "refused", { 0x02, 0x00, 0x00, 0x00, 0x00 } }, { "absent", {} },
    { "short", { 0x01, 0x00 } }, { "oversize", { 0x01, 0x00, 0x00, 0x00, 0x00, 0x00 } },
  };
  // The records are the whole of the stored variable. "refused" has the full five bytes with a
  // first byte that the element cases above also try, "short" has two bytes and "oversize" six,
  // one more than the store. An empty record means that the variable is not created.
  for (const auto &[RecordName, Record] : Records) {
    BYTES Kept = Record;
    bool Faults = std::string (RecordName) == "valid";
    Add (Out, std::string ("HiiValidateSettings/") + RecordName, [Kept] { PagePlatform (Kept); Text (Header ()); },
         [] {
           // The null header follows the named one in the same run, so it meets the state that the
           // first call left.
           Line ("HiiValidateSettings header " + Bool (HiiValidateSettings (mGiven[0])));
           Line ("HiiValidateSettings null " + Bool (HiiValidateSettings (nullptr)));
         },
         Faults);
    Add (Out, std::string ("HiiSetToDefaults/") + RecordName, [Kept] { PagePlatform (Kept); Text (Header ()); },
         [] {
           // The three calls build on each other: default 1 is applied to what default 0 left in
           // the store, and null comes last. The trace therefore depends on their order.
           Line ("HiiSetToDefaults header 0 " + Bool (HiiSetToDefaults (mGiven[0], 0)));
           Line ("HiiSetToDefaults header 1 " + Bool (HiiSetToDefaults (mGiven[0], 1)));
           Line ("HiiSetToDefaults null 0 " + Bool (HiiSetToDefaults (nullptr, 0)));
         },
         Faults);
    Add (Out, std::string ("HiiValidateBuffer/") + RecordName, [Kept] { PagePlatform (Kept); },
         [Kept] {
           BYTES Buffer = Kept;
           // The buffer is made five bytes long in any case: "absent" becomes five zeros, "short"
           // is filled up with zeros and "oversize" loses its last byte. Those last two end as the
           // same buffer, so a difference between their traces can come from the stored variable
           // alone.
           Buffer.resize (5);
           Line ("HiiValidateBuffer " + StatusText (HiiValidateBuffer (mPage, &gTarnelVariableGuid, u"ApeiConfig", Buffer.data (), Buffer.size ())));
         },
         Faults);
  }
  {
    // Static so that the acts can still point at it. Five bytes match the size passed in the calls
    // that are wrong in another argument.
    static BYTES Buffer = { 0x01, 0, 0, 0, 0 };
    auto Call = [] (const char *What, EFI_HII_HANDLE Handle, const EFI_GUID *Guid, const CHAR16 *Name, const UINT8 *Data, UINTN Size) {
      Line (std::string ("HiiValidateBuffer ") + What + " " + StatusText (HiiValidateBuffer (Handle, Guid, Name, Data, Size)));
    };
    // "Empty" passes a valid pointer with a size of 0, which is a different case from "NullBuffer"
    // with its size of 5. "Long" passes 600 bytes, a 1 followed by zeros, really present in
    // memory, so reading the whole size stays within the array.
    AddEach (Out, "HiiValidateBuffer/Arguments", [] { PagePlatform ({}); },
             { { "NullHandle", [=] { Call ("null handle", nullptr, &gTarnelVariableGuid, u"ApeiConfig", Buffer.data (), 5); } },
               { "NullGuid", [=] { Call ("null guid", mPage, nullptr, u"ApeiConfig", Buffer.data (), 5); } },
               { "NullName", [=] { Call ("null name", mPage, &gTarnelVariableGuid, nullptr, Buffer.data (), 5); } },
               { "NullBuffer", [=] { Call ("null buffer", mPage, &gTarnelVariableGuid, u"ApeiConfig", nullptr, 5); } },
               { "Empty", [=] { Call ("empty buffer", mPage, &gTarnelVariableGuid, u"ApeiConfig", Buffer.data (), 0); } },
               { "Short", [=] { Call ("short buffer", mPage, &gTarnelVariableGuid, u"ApeiConfig", Buffer.data (), 2); } },
               { "Long", [=] { static UINT8 Long[600] = { 1 }; Call ("long buffer", mPage, &gTarnelVariableGuid, u"ApeiConfig", Long, sizeof (Long)); } } });
  }
  Add (Out, "ApplyFormValueAction/Actions", [] { PagePlatform ({ 0x01, 0, 0, 0, 0 }); Text (Header ()); },
       [] {
         // The actions are applied in turn to one store, so each starts from what the previous
         // ones left. The values run from 0 to 3 in order.
         for (UINT8 Action : { 0, 1, 2, 3 }) {
           Line ("ApplyFormValueAction " + std::to_string (Action) + " " + Bool (ApplyFormValueAction (mGiven[0], 0, Action)));
         }
       });
  // The driver handle exists and the header names it, but the page was not registered, so there is
  // no form to check against.
  Add (Out, "HiiValidateSettings/NoPackageList", [] { Fresh (); DriverHandle (); Text (Header ()); },
       [] { Line ("HiiValidateSettings " + Bool (HiiValidateSettings (mGiven[0]))); });
  // The page is registered, but the header names another GUID, another name and a path of one
  // byte, so it fits no store of the page.
  Add (Out, "HiiValidateSettings/OtherStore", [] { PagePlatform ({}); Text (TEXT (u"GUID=11111111111111111111111111111111&NAME=0041&PATH=00")); },
       [] {
         Line ("HiiValidateSettings " + Bool (HiiValidateSettings (mGiven[0])));
         Line ("HiiSetToDefaults " + Bool (HiiSetToDefaults (mGiven[0], 0)));
       });
  Add (Out, "HiiValidateSettings/Malformed", [] { PagePlatform ({}); Text (TEXT (u"xyz")); Text (TEXT (u"GUID=00")); Text (TEXT (u"")); },
       [] {
         // mGiven holds exactly the three texts of the setup. The loop makes no new ones, which
         // would change the vector while it is being walked. The text is printed first, so each
         // pair of lines tells which header it belongs to.
         for (CHAR16 *Given : mGiven) {
           Line ("HiiValidateSettings " + WideText (Given) + " " + Bool (HiiValidateSettings (Given)));
           Line ("HiiSetToDefaults " + WideText (Given) + " " + Bool (HiiSetToDefaults (Given, 0)));
         }
       });
}

// --- package lists, strings and languages ------------------------------------------------------

void AddPackages (std::vector<SITUATION> &Out)
{
  Add (Out, "HiiAddPackages/Page", [] { Fresh (); DriverHandle (); },
       [] {
         // Registration, lookup and removal are all traced here, unlike in the setups that use
         // RegisterPage (). With faults on, the handle may be null, and the steps after it still
         // run with that null.
         EFI_HII_HANDLE Handle = HiiAddPackages (&gTarnelFormSetGuid, DriverHandle (), TarnelConfigPageVfrBin, TarnelDxeStrings, nullptr);
         Line ("HiiAddPackages " + PointerTextOf (Handle));
         EFI_HII_HANDLE *Handles = HiiGetHiiHandles (&gTarnelFormSetGuid);
         UINTN Count = 0;
         // The handle array ends with a null entry. The array itself can be null as well, after a
         // failed lookup, so that is tested before each access.
         while ((Handles != nullptr) && (Handles[Count] != nullptr)) {
           Count++;
         }
         // Tells whether the first handle is the one just added without printing either of them.
         // The block size can show more than the count does, as an array may be allocated larger
         // than it is filled. A pointer that is not a pool block shows as 0.
         Line ("HiiGetHiiHandles count=" + NumberText (Count) + " first=" + std::string ((Handles != nullptr) && (Handles[0] == Handle) ? "added" : "other") +
               " " + ((Handles != nullptr) ? "block=" + NumberText (PoolBlockSize (Handles).value_or (0)) : std::string ("null")));
         if (Handles != nullptr) {
           // The array belongs to the caller, so the harness frees it, apart from the traced
           // calls. The package list itself is still registered and is removed below.
           UNTRACED Quiet;
           PLATFORM_OWN_CALLS Own;
           BootServices ()->FreePool (Handles);
         }
         HiiRemovePackages (Handle);
         Line ("HiiRemovePackages");
       },
       true);
  Add (Out, "HiiAddPackages/Arguments", [] { Fresh (); DriverHandle (); },
       [] {
         // The first variadic argument is already the closing null, so the call names no packages.
         // The calls after it go without a driver handle, pass the same package twice, and pass no
         // GUID.
         Line ("no packages " + PointerTextOf (HiiAddPackages (&gTarnelFormSetGuid, nullptr, nullptr)));
         Line ("no handle " + PointerTextOf (HiiAddPackages (&TestLists::GUID_A, nullptr, TarnelDxeStrings, nullptr)));
         Line ("strings twice " + PointerTextOf (HiiAddPackages (&TestLists::GUID_B, DriverHandle (), TarnelDxeStrings, TarnelDxeStrings, nullptr)));
         Line ("null guid " + PointerTextOf (HiiAddPackages (nullptr, nullptr, TarnelDxeStrings, nullptr)));
         // A null GUID asks for the handles of every package list. The count includes the lists
         // that the calls above managed to register, since none of them has been removed.
         EFI_HII_HANDLE *All = HiiGetHiiHandles (nullptr);
         UINTN Count = 0;
         while ((All != nullptr) && (All[Count] != nullptr)) {
           Count++;
         }
         Line ("HiiGetHiiHandles all count=" + NumberText (Count));
         if (All != nullptr) {
           UNTRACED Quiet;
           PLATFORM_OWN_CALLS Own;
           BootServices ()->FreePool (All);
         }
         EFI_HII_HANDLE *None = HiiGetHiiHandles (&TestLists::GUID_C);
         Line ("HiiGetHiiHandles other " + PointerTextOf (None));
         // Removing null comes last and returns nothing. The line after it shows that the call
         // came back.
         HiiRemovePackages (nullptr);
         Line ("HiiRemovePackages null");
       });

  // Language is the argument of the call and Platform the value of the PlatformLang variable. A
  // null Language leaves the choice to the library, while an empty string is a language given
  // without characters.
  struct STRING_CASE {
    const char     *Name;
    EFI_STRING_ID  Id;
    const char     *Language;
    const char     *Platform;   // PlatformLang; null: absent
    bool           Faults;
  };
  // The ids cover the first, the last and a middle string as well as zero and one past the end of
  // the page's strings. The others keep id 2 and vary the language: another letter case, a
  // language other than English, a bare prefix, and the platform's language with no argument.
  static const STRING_CASE Strings[] = {
    { "First", 1, nullptr, nullptr, true },     { "Second", 2, nullptr, nullptr, false },  { "Last", TARNEL_STRING_ID_END - 1, nullptr, nullptr, false },
    { "Beyond", TARNEL_STRING_ID_END + 5, nullptr, nullptr, false },                       { "Zero", 0, nullptr, nullptr, false },
    { "English", 2, "en-US", nullptr, false },   { "LowerCase", 2, "en-us", nullptr, false }, { "French", 2, "fr-FR", nullptr, false },
    { "Empty", 2, "", nullptr, false },         { "PlatformEnglish", 2, nullptr, "en-US", false },
    { "PlatformFrench", 2, nullptr, "fr-FR", true }, { "Prefix", 2, "en", nullptr, false },
  };
  for (const STRING_CASE &Case : Strings) {
    Add (Out, std::string ("HiiGetString/") + Case.Name,
         [&Case] {
           PagePlatform ({});
           // Set after PagePlatform, because that starts with a reset of the platform.
           if (Case.Platform != nullptr) {
             SetPlatformLang (Case.Platform);
           }
         },
         [&Case] {
           Line ("HiiGetString " + TakeText (HiiGetString (mPage, Case.Id, Case.Language)));
         },
         Case.Faults);
  }
  Add (Out, "HiiGetString/Handles", [] { PagePlatform ({}); },
       [] {
         Line ("null handle " + TakeText (HiiGetString (nullptr, 2, nullptr)));
         // Keeps the handle for the calls after the removal. It is then not null but belongs to no
         // registered list, which is a different case from the null handle tried first.
         EFI_HII_HANDLE Gone = mPage;
         HiiRemovePackages (mPage);
         Line ("removed handle " + TakeText (HiiGetString (Gone, 2, nullptr)));
         Line ("HiiGetSupportedLanguages removed " + TakeText (HiiGetSupportedLanguages (Gone)));
       });
  // The null handle comes second, so the lines for the page are traced before it.
  Add (Out, "HiiGetSupportedLanguages/Page", [] { PagePlatform ({}); },
       [] {
         Line ("HiiGetSupportedLanguages " + TakeText (HiiGetSupportedLanguages (mPage)));
         Line ("HiiGetSupportedLanguages null " + TakeText (HiiGetSupportedLanguages (nullptr)));
       },
       true);

  Add (Out, "GetBestLanguage/Table", [] { Fresh (); },
       [] {
         // Up to three languages in order of preference. A null entry ends the list for the
         // function, so a case with one language leaves the second and third null.
         struct CASE {
           const char *Supported;
           UINTN      Iso639;
           const char *First, *Second, *Third;
         };
         // With Iso639 at 0 the supported languages are separated by semicolons, and with 1 they
         // are three-letter codes without separators: "engfra" stands for eng and fra. The cases
         // try a prefix in each direction, "en" against en-US and fr-FR against fr, other letter
         // case, empty entries in the list and empty requests before a real one.
         static const CASE Cases[] = {
           { "en-US;fr-FR", 0, "fr-FR", nullptr, nullptr },   { "en-US;fr-FR", 0, "de-DE", "fr-FR", nullptr },
           { "en-US;fr-FR", 0, "EN-us", nullptr, nullptr },   { "en-US;fr-FR", 0, "en", nullptr, nullptr },
           { "en-US;fr-FR", 0, "en-US-x", nullptr, nullptr }, { "en-US;fr-FR", 0, "", "", "en-US;fr-FR" },
           { "en-US;fr-FR", 0, "de", nullptr, nullptr },      { "en;fr", 0, "fr-FR", nullptr, nullptr },
           { "engfra", 1, "fra", nullptr, nullptr },          { "engfra", 1, "FRA", nullptr, nullptr },
           { "engfra", 1, "fr", "eng", nullptr },              { "engfra", 1, "deu", nullptr, nullptr },
           { "", 0, "en-US", nullptr, nullptr },              { "en-US", 0, nullptr, nullptr, nullptr },
           { "en-US;;fr-FR", 0, "fr-FR", nullptr, nullptr },  { ";en-US", 0, "en-US", nullptr, nullptr },
         };
         for (const CASE &Case : Cases) {
           // The closing null is needed when all three languages are given, as in the case that
           // ends with "en-US;fr-FR", since the variadic list has no other end.
           CHAR8 *Best = GetBestLanguage (Case.Supported, Case.Iso639, Case.First, Case.Second, Case.Third, nullptr);
           Line (std::string ("GetBestLanguage \"") + Case.Supported + "\" " + std::to_string (Case.Iso639) + " " + (Case.First ? Case.First : "-") + " -> " +
                 TakeText (Best));
         }
         // Outside the table, because the loop builds its text from Case.Supported and a
         // std::string cannot be made from null.
         Line ("GetBestLanguage null " + TakeText (GetBestLanguage (nullptr, 0, "en-US", nullptr)));
       });
}

// --- variable services, flash map, runtime registration, debug level --------------------------

FLASH_MAP_BUILDER *mMap;

// Good is the base that each of the others but Absent changes in one respect. Absent makes no map
// at all, and TwoStores has a second region of each type.
enum class MAP { Good, Absent, BadSignature, BadChecksum, WrongDigest, SmallStore, TwoStores };

void MapPlatform (MAP Kind, bool Pavo)
{
  Fresh ();
  // Without a map there is nothing to build or name, and mMap stays null.
  if (Kind != MAP::Absent) {
    // Not deleted, so the builder and what it holds stay alive for the whole situation.
    mMap = new FLASH_MAP_BUILDER;
    mMap->Add (gVariableRegionTypeGuid, BYTES (0x100, 0x5A));
    // Regions are numbered in the order added: 0 is the plain variable region and 1 is this store,
    // of 0x200 bytes or, for SmallStore, 0x40. TwoStores adds region 2, the store of SKU 0x0001,
    // and region 3, another variable region of 0x80 bytes.
    mMap->AddSkuStore (0, 0xFFFF, 0, StoreRegion ((Kind == MAP::SmallStore) ? 0x40 : 0x200));
    if (Kind == MAP::TwoStores) {
      mMap->AddSkuStore (1, 0x0001, 0, StoreRegion ());
      mMap->Add (gVariableRegionTypeGuid, BYTES (0x80, 0xA5));
    }
    if (Kind == MAP::BadSignature) {
      mMap->Signature = 0x12345678;
    }
    // The defects are set on the builder before Install (), because that call puts the map in
    // place with them. The wrong digest is given to region 0, and the other regions keep theirs.
    mMap->BreakChecksum = (Kind == MAP::BadChecksum);
    if (Kind == MAP::WrongDigest) {
      mMap->Region (0).WrongDigest = true;
    }
    UINT64 At = mMap->Install ();
    // Names the map's memory so that addresses in it can be traced by name and not by number,
    // which may differ between runs.
    NameRange (At, 0x1000, "map");
    // The bound has to match the regions added above: four for TwoStores and two for the other
    // maps.
    for (UINTN Index = 0; Index < ((Kind == MAP::TwoStores) ? 4u : 2u); Index++) {
      NameRange (mMap->RegionAddress (Index), 0x200, "region" + std::to_string (Index));
    }
  }
  if (Pavo) {
    InstallPavoService ();
  }
}

// Every lookup of the flash map reader over the map there is (or is not).
void FlashMapLookups ()
{
  // Prints 65 lines: the count, four lookups for each of 3 types and 4 instances, and two lookups
  // for each of 4 SKUs and 2 instances. It takes no note of whether the constructor succeeded, so
  // the same questions are put to a good, a bad and a missing map.
  UINT32 Count = 0x5555;
  EFI_STATUS Counted = FlashMapGetEntryCount (&Count);
  Line ("FlashMapGetEntryCount " + StatusText (Counted) + " " + NumberText (Count));
  const EFI_GUID Other = TestLists::GUID_A;
  const std::pair<const char *, const EFI_GUID *> Types[] = { { "variable", &gVariableRegionTypeGuid }, { "sku", &gSkuStoreRegionTypeGuid },
                                                             { "other", &Other } };
  for (const auto &[TypeName, Type] : Types) {
    // The situations with null outputs further below take instance 1 of the variable region as
    // present in the Good map and instance 2 as absent. 0 and 0xff are the ends of the 8-bit
    // range. TwoStores has a second region for both types.
    for (UINT8 Instance : { 0, 1, 2, 0xff }) {
      std::string What = std::string (TypeName) + "/" + std::to_string (Instance) + " ";
      UINT8 Id[16] = {};
      UINT64 Offset = 0x5555, Size = 0x5555, Address = 0x5555;
      UINT32 Attributes = 0x5555;
      EFI_STATUS Status = FlashMapFindEntry (Type, Instance, Id, &Offset, &Size, &Attributes);
      Line ("FlashMapFindEntry " + What + StatusText (Status) + " id=" + HexText (Id, 16) + " offset=" + NumberText (Offset) + " size=" +
            NumberText (Size) + " attributes=" + NumberText (Attributes));
      // Set back to the marker, as the lookup before may have written the size. Otherwise an
      // output that FlashMapGetRegion leaves alone would look like one it had filled in.
      Size = 0x5555;
      Status = FlashMapGetRegion (Type, Instance, &Address, &Size);
      Line ("FlashMapGetRegion " + What + StatusText (Status) + " " + AddressText (Address) + " size=" + NumberText (Size));
      // These two return the address or the size directly, with no status, so what they return on
      // failure can be compared with the outputs of FlashMapGetRegion in the line before.
      Line ("FlashMapGetRegionAddress " + What + AddressText (FlashMapGetRegionAddress (Type, Instance)));
      Line ("FlashMapGetRegionSize " + What + NumberText (FlashMapGetRegionSize (Type, Instance)));
    }
  }
  // 0xFFFF is a store in every map that is built, 0x0001 in TwoStores alone, and the last two are
  // in none.
  for (UINT16 Store : { 0xFFFF, 0x0001, 0x0000, 0x1234 }) {
    for (UINT8 Instance : { 0, 1 }) {
      std::string What = NumberText (Store) + "/" + std::to_string (Instance) + " ";
      UINT64 Address = 0x5555, Size = 0x5555;
      EFI_STATUS Status = FlashMapGetSkuRegion (Store, Instance, &Address, &Size);
      Line ("FlashMapGetSkuRegion " + What + StatusText (Status) + " " + AddressText (Address) + " size=" + NumberText (Size));
      Line ("FlashMapGetSkuRegionAddress " + What + AddressText (FlashMapGetSkuRegionAddress (Store, Instance)));
    }
  }
}

void AddLibraries (std::vector<SITUATION> &Out)
{
  const std::pair<const char *, MAP> Maps[] = {
    { "Good", MAP::Good }, { "Absent", MAP::Absent }, { "BadSignature", MAP::BadSignature }, { "BadChecksum", MAP::BadChecksum },
    { "WrongDigest", MAP::WrongDigest }, { "SmallStore", MAP::SmallStore }, { "TwoStores", MAP::TwoStores },
  };
  for (const auto &[MapName, Kind] : Maps) {
    MAP Map = Kind;
    // Faults run over the two maps without a defect, as those go through the whole search.
    bool Faults = (Map == MAP::Good) || (Map == MAP::TwoStores);
    Add (Out, std::string ("FlashMap/") + MapName, [Map] { MapPlatform (Map, false); },
         [] {
           // Construction is part of the act here, since checking the map is what most of these
           // cases are about. A refused map does not end the act: the lookups and the destructor
           // still run.
           Line ("FlashMapLibConstructor " + StatusText (FlashMapLibConstructor (ImageHandle (), SystemTable ())));
           FlashMapLookups ();
           Line ("FlashMapLibDestructor " + StatusText (FlashMapLibDestructor (ImageHandle (), SystemTable ())));
         },
         Faults);
  }

  // After the end of boot services every lookup is refused.
  Add (Out, "FlashMap/Good/AfterExitBootServices", [] { MapPlatform (MAP::Good, false); },
       [] {
         Line ("FlashMapLibConstructor " + StatusText (FlashMapLibConstructor (ImageHandle (), SystemTable ())));
         // After the constructor on purpose: the library has found the map by then, so the lookups
         // show what it answers once boot services have ended.
         SignalExitBootServices ();
         Line ("boot services ended");
         FlashMapLookups ();
         Line ("FlashMapLibDestructor " + StatusText (FlashMapLibDestructor (ImageHandle (), SystemTable ())));
       });

  // Null out-parameters of lookups that succeed (and of one that fails), one call a situation.
  auto Constructed = [] {
    // The constructor runs in the setup and untraced, so that each act below is a single lookup on
    // a library that is ready.
    MapPlatform (MAP::Good, false);
    UNTRACED Quiet;
    FlashMapLibConstructor (ImageHandle (), SystemTable ());
  };
  // Pairs a lookup that finds its entry with one that does not, so the trace shows whether missing
  // outputs are noticed before or after the search. The null type is tried with instance 1 and
  // with instance 0, and there the outputs are given.
  AddEach (Out, "FlashMap/Null", Constructed,
           { { "EntryCount", [] { Line ("FlashMapGetEntryCount " + StatusText (FlashMapGetEntryCount (nullptr))); } },
             { "FindEntry", [] { Line ("FlashMapFindEntry " + StatusText (FlashMapFindEntry (&gVariableRegionTypeGuid, 1, nullptr, nullptr, nullptr, nullptr))); } },
             { "FindEntryAbsent", [] { Line ("FlashMapFindEntry " + StatusText (FlashMapFindEntry (&gVariableRegionTypeGuid, 2, nullptr, nullptr, nullptr, nullptr))); } },
             { "GetRegion", [] { Line ("FlashMapGetRegion " + StatusText (FlashMapGetRegion (&gVariableRegionTypeGuid, 1, nullptr, nullptr))); } },
             { "GetRegionAbsent", [] { Line ("FlashMapGetRegion " + StatusText (FlashMapGetRegion (&gVariableRegionTypeGuid, 2, nullptr, nullptr))); } },
             { "GetSkuRegion", [] { Line ("FlashMapGetSkuRegion " + StatusText (FlashMapGetSkuRegion (0xFFFF, 1, nullptr, nullptr))); } },
             { "NullType", [] { UINT64 Address = 0, Size = 0; Line ("FlashMapGetRegion " + StatusText (FlashMapGetRegion (nullptr, 1, &Address, &Size))); } },
             { "NullTypeInstance0", [] { UINT64 Address = 0, Size = 0; Line ("FlashMapGetRegion " + StatusText (FlashMapGetRegion (nullptr, 0, &Address, &Size))); } },
             { "GetSkuRegionAbsent", [] { Line ("FlashMapGetSkuRegion " + StatusText (FlashMapGetSkuRegion (0x1234, 1, nullptr, nullptr))); } } });

  // The platforms a variable may be written on. Smm and SmmNoVariable both run in SMM, and only
  // the first has the SMM variable protocol.
  enum class VARIABLES { Plain, Smm, SmmNoVariable, FlashMap, Unavailable, WriteProtected };
  const std::pair<const char *, VARIABLES> Stores[] = {
    { "Plain", VARIABLES::Plain }, { "Smm", VARIABLES::Smm }, { "SmmNoVariable", VARIABLES::SmmNoVariable }, { "FlashMap", VARIABLES::FlashMap },
    { "Unavailable", VARIABLES::Unavailable }, { "WriteProtected", VARIABLES::WriteProtected },
  };
  for (const auto &[StoreName, Kind] : Stores) {
    // Every platform is taken twice, once with boot services ended before the first write, which
    // makes 12 situations.
    for (bool Ended : { false, true }) {
      VARIABLES Store = Kind;
      Add (Out, std::string ("VariableLibSetVariable/") + StoreName + (Ended ? "/AfterExitBootServices" : ""),
           [Store] {
             // MapPlatform calls Fresh () itself, so the other branch calls it for the rest.
             // Everything after this changes the fresh platform and has to come later, or the
             // reset would undo it.
             if (Store == VARIABLES::FlashMap) {
               MapPlatform (MAP::Good, true);
             } else {
               Fresh ();
             }
             if ((Store == VARIABLES::Smm) || (Store == VARIABLES::SmmNoVariable)) {
               SetSmm (true);
               if (Store == VARIABLES::Smm) {
                 InstallSmmVariable ();
               }
             }
             if (Store == VARIABLES::Unavailable) {
               SetVariableServicesAvailable (false);
             }
             if (Store == VARIABLES::WriteProtected) {
               // The same name and GUID that the act writes, so the protection meets most of its
               // calls. The writes under another name are not covered by it.
               WriteProtectVariable (u"Test", TestLists::GUID_A);
             }
           },
           [Ended] {
             // The flash map and the registration library are constructed before the variable
             // library, and the destructors below run in the opposite order. A failed constructor
             // is printed and the act goes on, which shows how the variable library behaves
             // without it.
             Line ("FlashMapLibConstructor " + StatusText (FlashMapLibConstructor (ImageHandle (), SystemTable ())));
             Line ("PavoRegistrationLibConstructor " + StatusText (PavoRegistrationLibConstructor (ImageHandle (), SystemTable ())));
             Line ("DxeVariableLibConstructor " + StatusText (DxeVariableLibConstructor (ImageHandle (), SystemTable ())));
             if (Ended) {
               SignalExitBootServices ();
               Line ("boot services ended");
             }
             EFI_GUID Guid = TestLists::GUID_A;
             UINT8 Data[] = { 1, 2, 3 };
             // Attributes 7 are non-volatile with boot and runtime access, 3 is the same without
             // runtime access, and 6 is volatile. The calls form one history: create with three
             // bytes, overwrite with one, ask for other attributes, delete by a size of 0, then
             // delete what is already gone. Moving a line changes what the later ones meet.
             Line ("set " + StatusText (VariableLibSetVariable ((CHAR16 *)u"Test", &Guid, 7, sizeof (Data), Data)));
             Line ("set again " + StatusText (VariableLibSetVariable ((CHAR16 *)u"Test", &Guid, 7, 1, Data)));
             Line ("other attributes " + StatusText (VariableLibSetVariable ((CHAR16 *)u"Test", &Guid, 3, 1, Data)));
             Line ("delete " + StatusText (VariableLibSetVariable ((CHAR16 *)u"Test", &Guid, 7, 0, nullptr)));
             Line ("delete absent " + StatusText (VariableLibSetVariable ((CHAR16 *)u"Test", &Guid, 7, 0, nullptr)));
             // The variable has been deleted by now if the calls above succeeded, so these bad
             // arguments are not masked by an existing value. Each call is wrong in one argument.
             Line ("null name " + StatusText (VariableLibSetVariable (nullptr, &Guid, 7, 1, Data)));
             Line ("null guid " + StatusText (VariableLibSetVariable ((CHAR16 *)u"Test", nullptr, 7, 1, Data)));
             Line ("null data " + StatusText (VariableLibSetVariable ((CHAR16 *)u"Test", &Guid, 7, 1, nullptr)));
             Line ("empty name " + StatusText (VariableLibSetVariable ((CHAR16 *)u"", &Guid, 7, 1, Data)));
             Line ("volatile " + StatusText (VariableLibSetVariable ((CHAR16 *)u"Volatile", &Guid, 6, 1, Data)));
             Line ("DxeVariableLibDestructor " + StatusText (DxeVariableLibDestructor (ImageHandle (), SystemTable ())));
             // The library is unbound again at this point, which can be compared with Unbound
             // below, where the constructor did not run at all.
             Line ("after destructor " + StatusText (VariableLibSetVariable ((CHAR16 *)u"Test", &Guid, 7, 1, Data)));
             Line ("PavoRegistrationLibDestructor " + StatusText (PavoRegistrationLibDestructor (ImageHandle (), SystemTable ())));
             Line ("FlashMapLibDestructor " + StatusText (FlashMapLibDestructor (ImageHandle (), SystemTable ())));
           },
           !Ended);
    }
  }
  Add (Out, "VariableLibSetVariable/Unbound", [] { Fresh (); },
       [] {
         EFI_GUID Guid = TestLists::GUID_A;
         UINT8 Data = 1;
         // No constructor has run for the variable library, so this shows what a write does before
         // the library is bound.
         Line ("no constructor " + StatusText (VariableLibSetVariable ((CHAR16 *)u"Test", &Guid, 7, 1, &Data)));
       });

  // Runtime registration: the service there at construction, arriving later, or never.
  for (int When : { 0, 1, 2, 3 }) {
    // The image's memory type is the second dimension: the same four courses run once as a boot
    // image and once as a runtime image.
    for (bool Runtime : { false, true }) {
      Add (Out, std::string ("Pavo/") + ((When == 0) ? "Present" : (When == 1) ? "Later" : (When == 2) ? "Absent" : "PresentUntilExitBootServices") + (Runtime ? "/Runtime" : "/Boot"),
           [When, Runtime] {
             Fresh ();
             if (Runtime) {
               // Done in the setup, so the type is in place before the act calls the constructor.
               SetImageMemoryTypes (EfiRuntimeServicesCode, EfiRuntimeServicesData);
             }
             if ((When == 0) || (When == 3)) {
               InstallPavoService ();
             }
           },
           [When] {
             // What gets registered is the address of each pointer variable, so they are static
             // and stay in place. Both hold null throughout.
             static VOID *Pointers[2];
             Line ("PavoRegistrationLibConstructor " + StatusText (PavoRegistrationLibConstructor (ImageHandle (), SystemTable ())));
             // In Later and Absent this first registration comes when no service is there. In
             // Later the second one follows the service's arrival, so the trace shows what becomes
             // of a pointer given too early.
             Line ("register " + StatusText (PavoRegisterPointer (&Pointers[0])));
             if (When == 3) {
               SignalExitBootServices ();
               Line ("boot services ended");
             }
             if (When == 1) {
               // The runner hooked the platform before the act, when this service did not exist
               // yet. The second HookPlatform () takes in the service installed here, so that
               // calls to it are traced as well.
               InstallPavoService ();
               HookPlatform ();
               Line ("service installed");
             }
             Line ("register " + StatusText (PavoRegisterPointer (&Pointers[1])));
             Line ("register null " + StatusText (PavoRegisterPointer (nullptr)));
             Line ("unregister " + StatusText (PavoUnregisterPointer (&Pointers[0])));
             Line ("unregister null " + StatusText (PavoUnregisterPointer (nullptr)));
             // The same pointer was unregistered two lines above, so it is unknown by now.
             // Pointers[1] is left registered for the destructor to meet.
             Line ("unregister unknown " + StatusText (PavoUnregisterPointer (&Pointers[0])));
             Line ("PavoRegistrationLibDestructor " + StatusText (PavoRegistrationLibDestructor (ImageHandle (), SystemTable ())));
             Line ("after destructor " + StatusText (PavoRegisterPointer (&Pointers[1])));
           },
           When != 1);
    }
  }

  // The debug level: from the variable, from a HOB, through the debug-mask protocol.
  for (int Source : { 0, 1, 2, 3 }) {
    // The sources are numbered 0 to 3 and the name is derived from the number. Only the situation
    // with a well-formed variable runs with faults.
    Add (Out, std::string ("DebugLevel/") + ((Source == 0) ? "Default" : (Source == 1) ? "Variable" : (Source == 2) ? "Hob" : "BadVariable"),
         [Source] {
           Fresh ();
           if (Source == 1) {
             // All flags start as zero and two are set, so the level printed by the act comes from
             // those two.
             DEBUG_MESSAGE_CONFIG Config {};
             Config.Error = TRUE;
             Config.Info  = TRUE;
             PutVariable (DEBUG_MESSAGE_CONFIG_VARIABLE_NAME, gDebugMessageConfigGuid, 7, &Config, sizeof (Config));
           } else if (Source == 2) {
             UINT8 Data[DEBUG_MESSAGE_CONFIG_HOB_DATA_SIZE] = { 0x42, 0x00, 0x00, 0x80, 0, 0, 0, 0 };
             AddGuidHob (gDebugMessageConfigGuid, Data, sizeof (Data));
           } else if (Source == 3) {
             // Three bytes in place of a whole DEBUG_MESSAGE_CONFIG, to show what level results
             // when the stored variable has the wrong size.
             UINT8 Short[3] = { 1, 1, 1 };
             PutVariable (DEBUG_MESSAGE_CONFIG_VARIABLE_NAME, gDebugMessageConfigGuid, 7, Short, sizeof (Short));
           }
         },
         [] {
           Line ("DebugMessageLevelLibConstructor " + StatusText (DebugMessageLevelLibConstructor (ImageHandle (), SystemTable ())));
           Line ("GetDebugPrintErrorLevel " + NumberText (GetDebugPrintErrorLevel ()));
           // Stays null if the image has no such protocol, which can happen when a fault strikes
           // the constructor. The act then prints a line that says so instead of calling through
           // it.
           VOID *Interface = nullptr;
           {
             UNTRACED Quiet;
             PLATFORM_OWN_CALLS Own;
             // The lookup is the harness's own way to reach the protocol, so it is made under both
             // guards, which end with the braces. The calls through Mask are traced again.
             BootServices ()->HandleProtocol (ImageHandle (), &gEfiDebugMaskProtocolGuid, &Interface);
           }
           auto *Mask = static_cast<EFI_DEBUG_MASK_PROTOCOL *> (Interface);
           if (Mask != nullptr) {
             UINTN Current = 0x5555;
             Line ("revision " + NumberText ((UINT64)Mask->Revision));
             EFI_STATUS Status = Mask->GetDebugMask (Mask, &Current);
             Line ("GetDebugMask " + StatusText (Status) + " " + NumberText (Current));
             Line ("GetDebugMask null " + StatusText (Mask->GetDebugMask (Mask, nullptr)));
             // The new mask is read back in two ways, through the library function and through the
             // protocol, to show whether both look at the same level.
             Line ("SetDebugMask " + StatusText (Mask->SetDebugMask (Mask, 0x80000004)));
             Line ("GetDebugPrintErrorLevel " + NumberText (GetDebugPrintErrorLevel ()));
             // Cleared so that the value read before cannot pass for the result of this call.
             Current = 0;
             Status = Mask->GetDebugMask (Mask, &Current);
             Line ("GetDebugMask " + StatusText (Status) + " " + NumberText (Current));
             // The value has bits above the low 32. If the mask is cut to 32 bits the next line
             // shows 1, and if it is kept whole the upper half appears.
             Line ("SetDebugMask wide " + StatusText (Mask->SetDebugMask (Mask, (UINTN)0x1234567800000001ULL)));
             Line ("GetDebugPrintErrorLevel " + NumberText (GetDebugPrintErrorLevel ()));
             Current = 0x5555;
             // The other argument is valid in both calls, so only the missing protocol pointer can
             // cause a refusal.
             Status = Mask->GetDebugMask (nullptr, &Current);
             Line ("GetDebugMask null this " + StatusText (Status) + " " + NumberText (Current));
             Line ("SetDebugMask null this " + StatusText (Mask->SetDebugMask (nullptr, 1)));
           } else {
             Line ("no debug-mask protocol on the image");
           }
           // Whether these two messages come out depends on the level left by the calls above, so
           // their place after the mask calls is part of the test. They use a narrow and a wide
           // string argument.
           DEBUG ((DEBUG_INFO, "compare %a %d\n", "info", 1));
           DEBUG ((DEBUG_ERROR, "compare %s %x\n", u"error", 0x2a));
           Line ("DebugMessageLevelLibDestructor " + StatusText (DebugMessageLevelLibDestructor (ImageHandle (), SystemTable ())));
           // Asked once more after the destructor, to show what level remains when the library has
           // let go of its protocol.
           Line ("GetDebugPrintErrorLevel " + NumberText (GetDebugPrintErrorLevel ()));
         },
         Source == 1);
  }
  Add (Out, "DebugLevel/ConfigToLevel", [] { Fresh (); },
       [] {
         DEBUG_MESSAGE_CONFIG Config {};
         Line ("DebugMessageConfigToLevel none " + NumberText (DebugMessageConfigToLevel (&Config)));
         // The structure is walked as an array of BOOLEAN, which holds while all its members are
         // of that one-byte type. A new flag is then covered without a change here.
         auto *Fields = reinterpret_cast<BOOLEAN *> (&Config);
         for (UINTN Index = 0; Index < sizeof (Config); Index++) {
           DEBUG_MESSAGE_CONFIG One {};
           reinterpret_cast<BOOLEAN *> (&One)[Index] = TRUE;
           // One has a single flag set, while Config collects the flags so far: at index 2, One
           // has flag 2 and Config has flags 0, 1 and 2. Each line shows what a flag adds by
           // itself and what the sum of them gives.
           Fields[Index] = TRUE;
           Line ("DebugMessageConfigToLevel " + std::to_string (Index) + " " + NumberText (DebugMessageConfigToLevel (&One)) + " all " +
                 NumberText (DebugMessageConfigToLevel (&Config)));
         }
         // 2 is neither TRUE nor FALSE, so this shows whether a flag is tested for being non-zero
         // or for being equal to TRUE.
         reinterpret_cast<BOOLEAN *> (&Config)[0] = 2;
         Line ("DebugMessageConfigToLevel two " + NumberText (DebugMessageConfigToLevel (&Config)));
       });
  Add (Out, "DebugLevel/ConfigToLevelNull", [] { Fresh (); }, [] { Line ("DebugMessageConfigToLevel null " + NumberText (DebugMessageConfigToLevel (nullptr))); });
}

// --- reporting -----------------------------------------------------------------------------------

void AddReporting (std::vector<SITUATION> &Out)
{
  Add (Out, "Reporting/DebugPrint", [] { Fresh (); },
       [] {
         static const EFI_GUID Guid = TARNEL_VARIABLE_GUID;
         DebugPrint (DEBUG_INFO, "plain\n");
         // Signs, both cases of hexadecimal, a width padded on the left, on the right and with
         // zeros, and the 64-bit forms. The arguments have the exact types that each conversion
         // reads, because a variadic call does not convert them.
         DebugPrint (DEBUG_INFO, "%d %u %x %X %5d|%-5d|%05x %ld %lx %Lx\n", -12, 34u, 0xabcdu, 0xabcdu, 7, 7, 0x2fu, (INT64)-5, 0x123456789aULL,
                     0xfedcba9876543210ULL);
         DebugPrint (DEBUG_ERROR, "%a|%s|%c|%g|%r|%%\n", "ascii", u"wide", 'c', &Guid, EFI_NOT_FOUND);
         // A success, a warning and an error code without a name of its own, so the text for an
         // unknown status shows too.
         DebugPrint (DEBUG_ERROR, "%r %r %r\n", EFI_SUCCESS, EFI_WARN_UNKNOWN_GLYPH, (EFI_STATUS)0x8000000000000099ULL);
         DebugPrint (DEBUG_VERBOSE, "below the level\n");
         // A level of 0 has no bit in common with any mask, and the call after it has no format at
         // all. Both must come back for the rest of the act to be traced.
         DebugPrint (0, "no level\n");
         DebugPrint (DEBUG_INFO, nullptr);
         // Fourteen arguments, many more than the other calls have, to show what happens when the
         // arguments need more room than the record offers.
         DebugPrint (DEBUG_INFO, "%a %a %a %a %a %a %a %a %a %a %a %a %a %a\n", "1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11", "12", "13", "14");
         DebugPrint (DEBUG_INFO, "a format of more than a hundred and four characters, which does not fit the record of a debug message at all\n");
         DebugPrint (DEBUG_INFO, "a format of exactly one hundred and three characters, which does fit the record of a debug message!!\n");
         DebugPrint (DEBUG_INFO, "%a\n", "an argument string much longer than the format itself, which the record carries only as a pointer");
         Line ("DebugAssertEnabled " + Bool (DebugAssertEnabled ()) + " DebugPrintEnabled " + Bool (DebugPrintEnabled ()) + " DebugCodeEnabled " +
               Bool (DebugCodeEnabled ()));
         // No bits, the information level, the error level, the verbose level and all low 32 bits.
         for (UINTN Level : { 0x0u, 0x40u, 0x80000000u, 0x400000u, 0xFFFFFFFFu }) {
           Line ("DebugPrintLevelEnabled " + NumberText (Level) + " " + Bool (DebugPrintLevelEnabled (Level)));
         }
       });
  Add (Out, "Reporting/DebugAssert", [] { Fresh (); },
       [] {
         // The act goes on after each assertion, so it relies on DebugAssert returning. A build in
         // which it stayed in a loop would be ended by the time limit of the child, and the trace
         // would say so.
         DebugAssert ("Library\\Some\\File", 42, "Something != ((void *) 0)");
         DebugAssert ("", 0, "");
         // A path and a description of 180 characters are tried one at a time with a short partner
         // and then together, 360 characters in all. The three calls show which of the texts is
         // shortened or dropped when the room is not enough. The line number differs in each call,
         // so the reports can be told apart.
         std::string LongPath (180, 'p'), LongText (180, 'd');
         DebugAssert (LongPath.c_str (), 7, "short");
         DebugAssert ("short", 8, LongText.c_str ());
         DebugAssert (LongPath.c_str (), 9, LongText.c_str ());
         DebugAssertEfiError ("File", 10, EFI_DEVICE_ERROR);
         // A success status is passed to the function that reports errors, to show whether it
         // checks the status itself.
         DebugAssertEfiError ("File", 11, EFI_SUCCESS);
       });
  Add (Out, "Reporting/ReportStatusCodeEx", [] { Fresh (); },
       [] {
         static const EFI_GUID Other = TestLists::GUID_B;
         // Longer than any size passed below, so that even the call with 257 bytes stays within
         // the array if it is read in full.
         static const UINT8 Data[300] = { 1, 2, 3 };
         Line ("progress " + StatusText (ReportStatusCodeEx (EFI_PROGRESS_CODE, 0x1234, 1, nullptr, nullptr, nullptr, 0)));
         Line ("error " + StatusText (ReportStatusCodeEx (EFI_ERROR_CODE, 0x5678, 2, &Other, &Other, Data, 3)));
         Line ("debug " + StatusText (ReportStatusCodeEx (EFI_DEBUG_CODE, 0x9abc, 0, nullptr, nullptr, Data, 16)));
         // 256 bytes and then 257, one on each side of the limit that the two labels name. The
         // next call has a size but no data, and the last one a code type that is none of
         // progress, error and debug.
         Line ("most data " + StatusText (ReportStatusCodeEx (EFI_ERROR_CODE, 1, 0, nullptr, nullptr, Data, 256)));
         Line ("too much data " + StatusText (ReportStatusCodeEx (EFI_ERROR_CODE, 1, 0, nullptr, nullptr, Data, 257)));
         Line ("null data with size " + StatusText (ReportStatusCodeEx (EFI_ERROR_CODE, 1, 0, nullptr, nullptr, nullptr, 4)));
         Line ("other class " + StatusText (ReportStatusCodeEx (0x7, 1, 0, nullptr, nullptr, nullptr, 0)));
         Line ("ReportErrorCodeEnabled " + Bool (ReportErrorCodeEnabled ()) + " ReportDebugCodeEnabled " + Bool (ReportDebugCodeEnabled ()));
       },
       true);
  // The protocol is removed in the setup, before the first report, so the library has no router to
  // find.
  Add (Out, "Reporting/NoRouter", [] { Fresh (); RemoveProtocol (gEfiStatusCodeRuntimeProtocolGuid); },
       [] {
         DebugPrint (DEBUG_INFO, "nobody listens\n");
         DebugAssert ("File", 1, "nobody listens");
         Line ("ReportStatusCodeEx " + StatusText (ReportStatusCodeEx (EFI_PROGRESS_CODE, 1, 0, nullptr, nullptr, nullptr, 0)));
       });
  Add (Out, "Reporting/AfterExitBootServices", [] { Fresh (); },
       [] {
         DebugPrint (DEBUG_INFO, "before\n");
         // The same kind of message is sent before and after, so the trace shows what the end of
         // boot services changes in the reporting.
         SignalExitBootServices ();
         DebugPrint (DEBUG_INFO, "after\n");
         DebugAssert ("File", 2, "after");
       });
  // The module line of the dead loop's report, over a small image with and without a PDB entry.
  Add (Out, "Reporting/ModuleName", [] { Fresh (); },
       [] {
         // 64 zero bytes, which carry none of the signatures of an executable image. The calls
         // thus go from missing arguments to arguments that are present but lead to no image.
         static UINT8 NoImage[64] = {};
         CHAR8 Name[256];
         // Filled with a non-zero byte so that the buffer does not begin as an empty string. It
         // then has no terminator either, and the act prints the statuses alone and not the name.
         std::memset (Name, 0x55, sizeof (Name));
         Line ("GetModuleNameFromPdb null " + StatusText (GetModuleNameFromPdb (nullptr, Name, sizeof (Name))));
         Line ("GetModuleNameFromPdb no buffer " + StatusText (GetModuleNameFromPdb (NoImage, nullptr, sizeof (Name))));
         Line ("GetModuleNameFromPdb no size " + StatusText (GetModuleNameFromPdb (NoImage, Name, 0)));
         Line ("GetModuleNameFromPdb no image " + StatusText (GetModuleNameFromPdb (NoImage, Name, sizeof (Name))));
         Line ("PeCoffLoaderGetPdbPointer no image " + PointerTextOf (PeCoffLoaderGetPdbPointer (NoImage)));
         // Address 0 lies in no loaded module. The line after it shows that the call returned.
         PrintCallerModule (0);
         Line ("PrintCallerModule 0");
       });
}

}  // namespace

// The order of these calls is the order in the trace, because the runner prints its results by the
// index in the catalogue. AddReporting comes first although it is defined last. Nothing runs here;
// the calls just collect setups and acts.
void AddDirect (std::vector<SITUATION> &Out)
{
  AddReporting (Out);
  AddConfigStrings (Out);
  AddValidation (Out);
  AddPackages (Out);
  AddLibraries (Out);
}

}  // namespace Emu::Compare
