// Whole start-ups on every platform kind the driver meets, over every kind of stored record, and
// the configuration access handlers of a started driver with a table of requests and responses.
#include "Tools/Compare/Catalogue.h"
#include "Tools/Compare/Trace.h"

#include "Platform/Emulator/Emulator.h"
#include "Platform/Emulator/FlashMapBuilder.h"
#include "Platform/Emulator/Pavo.h"
#include "Platform/Emulator/Smm.h"
#include <Protocol/PavoService.h>
#include "Tests/Support/HiiText.h"

#include <Guid/FlashMap.h>
#include <Guid/TarnelConfig.h>
#include <Pi/PiFirmwareVolume.h>
#include <Protocol/HiiConfigAccess.h>
#include <Uefi/UefiInternalFormRepresentation.h>

#include <cstring>
#include <memory>
#include <optional>

namespace Emu::Compare {
namespace {

using BYTES = std::vector<UINT8>;
using TEXT  = std::u16string;

// BuildPlatform decides what each kind means; Plain gets nothing beyond the reset and the record.
// A new kind needs a row in mPlatforms too, or no start-up situation runs it.
enum class PLATFORM { Plain, FlashMap, FlashMapNoPavo, RuntimeImage, Smm, SmmNoVariable, WriteProtected };

struct PLATFORM_KIND {
  const char  *Name;
  PLATFORM    Kind;
};

constexpr PLATFORM_KIND mPlatforms[] = {
  { "Plain", PLATFORM::Plain },
  { "FlashMap", PLATFORM::FlashMap },
  { "FlashMapNoPavo", PLATFORM::FlashMapNoPavo },
  { "RuntimeImage", PLATFORM::RuntimeImage },
  { "Smm", PLATFORM::Smm },
  { "SmmNoVariable", PLATFORM::SmmNoVariable },
  { "WriteProtected", PLATFORM::WriteProtected },
};

// Data and Attributes count only when Present is true; otherwise no variable is stored at all,
// which differs from storing an empty one.
struct RECORD {
  const char  *Name;
  bool        Present;
  BYTES       Data;
  UINT32      Attributes;
};

// Other code picks rows by position: mRecords[1] is Valid and mRecords[6] is Short. Add new rows
// at the end, or those situations silently run over another record. The setups of AddStartUps also
// keep references to the rows, so the table has to outlive them.
const RECORD mRecords[] = {
  { "FirstBoot", false, {}, 0 },
  { "Valid", true, { 0x01, 0x08, 0x00, 0x01, 0x01 }, TARNEL_VARIABLE_ATTRIBUTES },
  { "Defaults", true, { 0x01, 0x00, 0x00, 0x00, 0x00 }, TARNEL_VARIABLE_ATTRIBUTES },
  { "RefusedSupport", true, { 0x02, 0x00, 0x00, 0x00, 0x00 }, TARNEL_VARIABLE_ATTRIBUTES },
  { "RefusedRevision", true, { 0x01, 0x00, 0x00, 0x07, 0x00 }, TARNEL_VARIABLE_ATTRIBUTES },
  { "Oversize", true, { 0x00, 0x08, 0x00, 0x01, 0x01, 0x07 }, TARNEL_VARIABLE_ATTRIBUTES },
  { "Short", true, { 0x01, 0x08, 0x00 }, TARNEL_VARIABLE_ATTRIBUTES },
  { "OneByte", true, { 0x00 }, TARNEL_VARIABLE_ATTRIBUTES },
  { "OtherAttributes", true, { 0x01, 0x08, 0x00, 0x01, 0x01 }, EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS },
};

// Lives in the child for the whole situation: the flash map's bytes are in it.
FLASH_MAP_BUILDER *mMap;

// Builds the platform from nothing in a fixed order: reset, what the kind calls for, then the
// stored record. It does not start the module, so a setup can still alter the platform before the
// start.
void BuildPlatform (PLATFORM Kind, const RECORD &Record)
{
  Reset ();
  // Three kinds share one flash map. FlashMapNoPavo leaves out the service, and RuntimeImage has
  // the service and also changes the memory types of the image.
  if ((Kind == PLATFORM::FlashMap) || (Kind == PLATFORM::FlashMapNoPavo) || (Kind == PLATFORM::RuntimeImage)) {
    mMap = new FLASH_MAP_BUILDER;
    mMap->Add (gVariableRegionTypeGuid, BYTES (0x100, 0x5A));
    mMap->AddSkuStore (0, 0xFFFF, 0, StoreRegion ());
    NameRange (mMap->Install (), 0x1000, "map");
    // The sizes are written out by hand: 0x100 repeats the length of the region added first, so
    // the two have to change together.
    NameRange (mMap->RegionAddress (0), 0x100, "region0");
    NameRange (mMap->RegionAddress (1), 0x200, "region1");
    if (Kind != PLATFORM::FlashMapNoPavo) {
      InstallPavoService ();
    }
    if (Kind == PLATFORM::RuntimeImage) {
      SetImageMemoryTypes (EfiRuntimeServicesCode, EfiRuntimeServicesData);
    }
  } else if ((Kind == PLATFORM::Smm) || (Kind == PLATFORM::SmmNoVariable)) {
    // Both SMM kinds do without a flash map and differ only in whether the SMM variable service is
    // installed.
    SetSmm (true);
    if (Kind == PLATFORM::Smm) {
      InstallSmmVariable ();
    }
  } else if (Kind == PLATFORM::WriteProtected) {
    WriteProtectVariable (TARNEL_VARIABLE_NAME, gTarnelVariableGuid);
  }
  // Skipped for FirstBoot, so the driver finds no variable of its own.
  if (Record.Present) {
    PutVariable (TARNEL_VARIABLE_NAME, gTarnelVariableGuid, Record.Attributes, Record.Data);
  }
}

void Start ()
{
  EFI_STATUS Status = StartModule ();
  // A failed start is printed like a successful one, since the status is itself part of what is
  // compared.
  Line ("start " + StatusText (Status));
}

// --- the handlers ---------------------------------------------------------------------------

// The configuration header of ApeiConfig, spelled out here rather than by the library.
TEXT Header ()
{
  const EFI_GUID Guid       = TARNEL_VARIABLE_GUID;
  const EFI_GUID FormSet    = TARNEL_FORMSET_GUID;
  HiiText::VENDOR_PATH Path = HiiText::MakeVendorPath (FormSet);
  // HandlerCases cuts this text at fixed places. "GUID=" and 32 digits make 37 characters, the
  // name has 10 characters of four digits, so 40, and the 24 bytes of the path give 48 digits at
  // the very end. With "&NAME=" and "&PATH=" that is 137 characters.
  return u"GUID=" + HiiText::HexBytes (&Guid, sizeof (Guid)) + u"&NAME=" + HiiText::HexName (u"ApeiConfig") + u"&PATH=" +
         HiiText::HexBytes (&Path, sizeof (Path));
}

// The driver's configuration access protocol; none is said in the trace.
EFI_HII_CONFIG_ACCESS_PROTOCOL *Access ()
{
  PLATFORM_OWN_CALLS Own;
  // Returns in the first pass, so the first handle that carries the protocol is the one used.
  for (EFI_HANDLE Handle : Handles (&gEfiHiiConfigAccessProtocolGuid)) {
    return static_cast<EFI_HII_CONFIG_ACCESS_PROTOCOL *> (InterfaceOn (Handle, gEfiHiiConfigAccessProtocolGuid).value_or (nullptr));
  }
  // Leaves a line in the trace, so a situation without the protocol does not look like one whose
  // handler printed nothing. The callers then return without a call.
  Line ("no configuration access protocol");
  return nullptr;
}

// The request texts live here for the whole act (Progress points into them).
TEXT *mText;

// Turns an absent text into a null pointer and a present one into a writable copy, as the handlers
// take CHAR16 pointers that are not const. A null text leaves mText at its earlier value, so mText
// alone does not tell what the last call was given.
CHAR16 *Given (const std::optional<TEXT> &Text)
{
  if (!Text) {
    return nullptr;
  }
  mText = new TEXT (*Text);
  return mText->data ();
}

// Prints Progress as an offset in characters, because an address could differ between runs. It
// measures against mText, so it has to be called before the next Given replaces that text.
std::string ProgressAt (const CHAR16 *Start, const CHAR16 *Progress)
{
  if (Progress == nullptr) {
    return "null";
  }
  // The position of the terminator still counts as inside: Progress at the end of the bare header
  // prints 137. Start is tested first, so mText, which may still be null, is not touched when no
  // text was given.
  if ((Start == nullptr) || (Progress < Start) || (Progress > Start + mText->size ())) {
    return "elsewhere";
  }
  return std::to_string (Progress - Start);
}

void Extract (const std::optional<TEXT> &Request, bool NullThis = false, bool NullProgress = false, bool NullResults = false)
{
  EFI_HII_CONFIG_ACCESS_PROTOCOL *Protocol = Access ();
  if (Protocol == nullptr) {
    return;
  }
  CHAR16     *Text     = Given (Request);
  // Both start as null, so "null" in the trace means that the handler left the pointer alone or
  // was not given it.
  EFI_STRING Progress  = nullptr;
  EFI_STRING Results   = nullptr;
  EFI_STATUS Status    = Protocol->ExtractConfig (NullThis ? nullptr : Protocol, Text, NullProgress ? nullptr : &Progress,
                                                  NullResults ? nullptr : &Results);
  Line ("ExtractConfig " + StatusText (Status) + " progress=" + ProgressAt (Text, Progress) + " results=" + WideText (Results));
  // The caller owns the results text and frees it after printing. The two guards last to the end
  // of this block, which keeps this freeing apart from the handler's own calls.
  if (Results != nullptr) {
    UNTRACED Quiet;
    PLATFORM_OWN_CALLS Own;
    BootServices ()->FreePool (Results);
  }
}

// Works like Extract, but RouteConfig hands back no text, so there is nothing to free.
void Route (const std::optional<TEXT> &Configuration, bool NullThis = false, bool NullProgress = false)
{
  EFI_HII_CONFIG_ACCESS_PROTOCOL *Protocol = Access ();
  if (Protocol == nullptr) {
    return;
  }
  CHAR16     *Text     = Given (Configuration);
  EFI_STRING Progress  = nullptr;
  EFI_STATUS Status    = Protocol->RouteConfig (NullThis ? nullptr : Protocol, Text, NullProgress ? nullptr : &Progress);
  Line ("RouteConfig " + StatusText (Status) + " progress=" + ProgressAt (Text, Progress));
}

void Callback (EFI_BROWSER_ACTION Action, EFI_QUESTION_ID Question, UINT8 Type, bool NullValue, bool NullRequest)
{
  EFI_HII_CONFIG_ACCESS_PROTOCOL *Protocol = Access ();
  if (Protocol == nullptr) {
    return;
  }
  EFI_IFR_TYPE_VALUE          Value {};
  // The rest of the union is zero, so value=1 in the trace means that the handler did not change
  // it.
  Value.u8 = 1;
  // A recognisable start value: 0x55 in the trace means that the handler wrote no request, or had
  // no pointer to write through.
  EFI_BROWSER_ACTION_REQUEST  Request = 0x55;
  EFI_STATUS Status = Protocol->Callback (Protocol, Action, Question, Type, NullValue ? nullptr : &Value, NullRequest ? nullptr : &Request);
  Line ("Callback " + StatusText (Status) + " request=" + NumberText (Request) + " value=" + NumberText (Value.u64));
}

// Act runs long after HandlerCases has returned, so it has to own the texts it uses.
struct HANDLER_CASE {
  const char                      *Name;
  std::function<void ()>          Act;
};

std::vector<HANDLER_CASE> HandlerCases ()
{
  const TEXT H = Header ();
  const EFI_GUID Other = { 0x11111111, 0x2222, 0x3333, { 4, 4, 4, 4, 4, 4, 4, 4 } };
  TEXT OtherGuid = H;
  // Skips the five characters of "GUID=" and swaps the 32 digits behind them, so only the GUID is
  // wrong.
  OtherGuid.replace (5, 32, HiiText::HexBytes (&Other, sizeof (Other)));
  TEXT OtherName = H;
  // Skips the six characters of "&NAME=" and replaces 40 digits with 40 others. The name differs
  // in its last letter alone, so a comparison that stops early would accept it.
  OtherName.replace (OtherName.find (u"&NAME=") + 6, 40, HiiText::HexName (u"ApeiConfih"));
  TEXT Upper = H;
  for (char16_t &Char : Upper) {
    // Moves a to f up to A to F (97 - 32 is 65). The keywords are upper case already, so only hex
    // digits change.
    Char = ((Char >= 'a') && (Char <= 'f')) ? (char16_t)(Char - 32) : Char;
  }
  // PATH is the last part of the header, so cutting in front of it loses nothing else.
  const TEXT NoPath = H.substr (0, H.find (u"&PATH="));
  // The requests work around a store of five bytes: offset 4 with width 1 is the last valid block,
  // offset 5 and width 6 fall outside. VALUE is written as a number, most significant byte first,
  // so 0000000001 over five bytes stores 01 00 00 00 00, the same bytes as the Defaults record.
  // The lambdas capture by value because the local texts are gone when they run.
  std::vector<HANDLER_CASE> Cases = {
    { "ExtractNull", [] { Extract (std::nullopt); } },
    { "ExtractHeader", [=] { Extract (H); } },
    { "ExtractWhole", [=] { Extract (H + u"&OFFSET=0&WIDTH=5"); } },
    { "ExtractOne", [=] { Extract (H + u"&OFFSET=1&WIDTH=2"); } },
    { "ExtractLast", [=] { Extract (H + u"&OFFSET=4&WIDTH=1"); } },
    { "ExtractBeyond", [=] { Extract (H + u"&OFFSET=5&WIDTH=1"); } },
    { "ExtractTooWide", [=] { Extract (H + u"&OFFSET=0&WIDTH=6"); } },
    { "ExtractZeroWidth", [=] { Extract (H + u"&OFFSET=0&WIDTH=0"); } },
    { "ExtractTwoBlocks", [=] { Extract (H + u"&OFFSET=0&WIDTH=1&OFFSET=3&WIDTH=2"); } },
    { "ExtractOverlapping", [=] { Extract (H + u"&OFFSET=0&WIDTH=3&OFFSET=2&WIDTH=3"); } },
    { "ExtractNoWidth", [=] { Extract (H + u"&OFFSET=0"); } },
    { "ExtractBadDigits", [=] { Extract (H + u"&OFFSET=0x&WIDTH=1"); } },
    { "ExtractTrailingAmpersand", [=] { Extract (H + u"&"); } },
    { "ExtractNameValue", [=] { Extract (H + u"&MyNameValue0"); } },
    { "ExtractOtherGuid", [=] { Extract (OtherGuid + u"&OFFSET=0&WIDTH=5"); } },
    { "ExtractOtherName", [=] { Extract (OtherName + u"&OFFSET=0&WIDTH=5"); } },
    { "ExtractUpperCase", [=] { Extract (Upper + u"&OFFSET=0&WIDTH=5"); } },
    { "ExtractNoPath", [=] { Extract (NoPath + u"&OFFSET=0&WIDTH=5"); } },
    { "ExtractHeaderNoPath", [=] { Extract (NoPath); } },
    { "ExtractGuidOnly", [=] { Extract (H.substr (0, 37)); } },
    { "ExtractEmpty", [] { Extract (TEXT ()); } },
    { "ExtractGarbage", [] { Extract (TEXT (u"xyz&OFFSET=0&WIDTH=5")); } },
    { "ExtractAltCfg", [=] { Extract (H + u"&ALTCFG=0000"); } },
    { "ExtractNullThis", [=] { Extract (H, true); } },
    { "ExtractNullProgress", [=] { Extract (H, false, true); } },
    { "ExtractNullResults", [=] { Extract (H, false, false, true); } },
    { "RouteWhole", [=] { Route (H + u"&OFFSET=0&WIDTH=5&VALUE=0002001000"); } },
    { "RouteDefaults", [=] { Route (H + u"&OFFSET=0&WIDTH=5&VALUE=0000000001"); } },
    { "RoutePartial", [=] { Route (H + u"&OFFSET=3&WIDTH=1&VALUE=03"); } },
    { "RouteTwoBlocks", [=] { Route (H + u"&OFFSET=0&WIDTH=1&VALUE=00&OFFSET=2&WIDTH=1&VALUE=01"); } },
    { "RouteRefusedSupport", [=] { Route (H + u"&OFFSET=0&WIDTH=1&VALUE=02"); } },
    { "RouteRefusedRevision", [=] { Route (H + u"&OFFSET=3&WIDTH=1&VALUE=09"); } },
    { "RouteBeyond", [=] { Route (H + u"&OFFSET=5&WIDTH=1&VALUE=01"); } },
    { "RouteTooWide", [=] { Route (H + u"&OFFSET=0&WIDTH=6&VALUE=000000000001"); } },
    { "RouteNoValue", [=] { Route (H + u"&OFFSET=0&WIDTH=1"); } },
    { "RouteOddDigits", [=] { Route (H + u"&OFFSET=0&WIDTH=1&VALUE=1"); } },
    { "RouteLongValue", [=] { Route (H + u"&OFFSET=0&WIDTH=1&VALUE=0001"); } },
    { "RouteBadValue", [=] { Route (H + u"&OFFSET=0&WIDTH=1&VALUE=zz"); } },
    { "RouteHeader", [=] { Route (H); } },
    { "RouteNameValue", [=] { Route (H + u"&MyNameValue0=0001"); } },
    { "RouteOtherGuid", [=] { Route (OtherGuid + u"&OFFSET=0&WIDTH=1&VALUE=01"); } },
    { "RouteOtherName", [=] { Route (OtherName + u"&OFFSET=0&WIDTH=1&VALUE=01"); } },
    { "RouteUpperCase", [=] { Route (Upper + u"&OFFSET=0&WIDTH=1&VALUE=00"); } },
    { "RouteNoPath", [=] { Route (NoPath + u"&OFFSET=0&WIDTH=1&VALUE=00"); } },
    { "RouteEmpty", [] { Route (TEXT ()); } },
    { "RouteNull", [] { Route (std::nullopt); } },
    { "RouteNullThis", [=] { Route (H + u"&OFFSET=0&WIDTH=1&VALUE=00", true); } },
    { "RouteNullProgress", [=] { Route (H + u"&OFFSET=0&WIDTH=1&VALUE=00", false, true); } },
    { "ExtractAfterRoute", [=] { Route (H + u"&OFFSET=1&WIDTH=2&VALUE=1020"); Extract (H); } },
  };
  const EFI_BROWSER_ACTION Actions[] = { EFI_BROWSER_ACTION_CHANGING, EFI_BROWSER_ACTION_CHANGED, EFI_BROWSER_ACTION_RETRIEVE,
                                         EFI_BROWSER_ACTION_FORM_OPEN, EFI_BROWSER_ACTION_FORM_CLOSE, 5, 0x1000, 0x1001, 0x7777 };
  // All nine actions run in one situation, against the same started driver, so an effect of one
  // call can carry over to the next.
  Cases.push_back ({ "CallbackActions", [=] {
    for (EFI_BROWSER_ACTION Action : Actions) {
      Line ("action " + NumberText (Action));
      // The four calls cover both pointers given, no value, no request pointer, and neither. The
      // second also asks about question 0 and the third passes another value type.
      Callback (Action, 0x3001, EFI_IFR_TYPE_NUM_SIZE_8, false, false);
      Callback (Action, 0, EFI_IFR_TYPE_NUM_SIZE_8, true, false);
      Callback (Action, 0x3001, EFI_IFR_TYPE_BOOLEAN, false, true);
      Callback (Action, 0x3001, EFI_IFR_TYPE_NUM_SIZE_8, true, true);
    }
  } });
  return Cases;
}

}  // namespace

// Registers 71 situations: 7 platforms times 9 records, one start without start per platform for
// the end of boot services, and the late service.
void AddStartUps (std::vector<SITUATION> &Out)
{
  for (const PLATFORM_KIND &Platform : mPlatforms) {
    for (const RECORD &Record : mRecords) {
      PLATFORM Kind = Platform.Kind;
      // Nothing is built yet; the lambdas run later. Kind is copied because it ends with this pass
      // of the loop, while Record may be held by reference, as it lives in the static table.
      Out.push_back ({ std::string ("start/") + Platform.Name + "/" + Record.Name, [Kind, &Record] { BuildPlatform (Kind, Record); },
                       Start, true });
    }
    // The runtime interface service arriving after the start.
    if (Platform.Kind == PLATFORM::FlashMapNoPavo) {
      // Despite its name this builds RuntimeImage, with its changed memory types, and then takes
      // the service away before the start.
      Out.push_back ({ "start/FlashMapNoPavo/PavoLater", [] { BuildPlatform (PLATFORM::RuntimeImage, mRecords[1]); RemoveProtocol (gPavoServiceProtocolGuid); },
                       [] {
                         Start ();
                         // The driver has finished starting without the service when it appears,
                         // so whatever is traced between the start line and the closing line
                         // belongs to its arrival.
                         InstallPavoService ();
                         HookPlatform ();
                         Line ("runtime interface service installed");
                       },
                       true });
    }
    // A start, the end of boot services, and the next boot.
    PLATFORM Kind = Platform.Kind;
    Out.push_back ({ std::string ("start/") + Platform.Name + "/ExitBootServices", [Kind] { BuildPlatform (Kind, mRecords[1]); },
                     [] {
                       Start ();
                       // Has to follow the start, so that the driver has had its chance to
                       // register for the event.
                       SignalExitBootServices ();
                       Line ("boot services ended");
                     },
                     false });
  }
}

void AddHandlers (std::vector<SITUATION> &Out)
{
  const PLATFORM Kinds[] = { PLATFORM::Plain, PLATFORM::FlashMap, PLATFORM::Smm };
  // Runs parallel to Kinds: the same index must mean the same platform, or situations carry the
  // wrong name.
  const char *Names[] = { "Plain", "FlashMap", "Smm" };
  for (size_t Index = 0; Index < ARRAY_SIZE (Kinds); Index++) {
    PLATFORM Kind = Kinds[Index];
    for (const HANDLER_CASE &Case : HandlerCases ()) {
      // The closing flag is true for Plain only. Act is copied into the situation, so the list
      // that HandlerCases returned may go away after the loop.
      Out.push_back ({ std::string ("handler/") + Names[Index] + "/" + Case.Name,
                       [Kind] {
                         BuildPlatform (Kind, mRecords[1]);
                         // The start belongs to the setup, and its status is not printed. If it
                         // left no protocol behind, Access says so in the act. The status codes
                         // are cleared afterwards so that those of the start do not mix with those
                         // of the handler.
                         StartModule ();
                         ClearStatusCodes ();
                       },
                       Case.Act, Index == 0 });
    }
  }
  // Over records the start-up keeps as they are (short) or cannot read (none after a failed write).
  for (const HANDLER_CASE &Case : HandlerCases ()) {
    Out.push_back ({ std::string ("handler/ShortRecord/") + Case.Name,
                     [] {
                       // Row 6 holds three of the five bytes, so the handlers meet a record that
                       // ends before the store does.
                       BuildPlatform (PLATFORM::Plain, mRecords[6]);
                       StartModule ();
                       ClearStatusCodes ();
                     },
                     Case.Act, false });
    Out.push_back ({ std::string ("handler/RecordGone/") + Case.Name,
                     [] {
                       BuildPlatform (PLATFORM::Plain, mRecords[1]);
                       StartModule ();
                       // The record goes only after the start. Erased earlier, it would look like
                       // a first boot to the driver, and the start could deal with that before any
                       // handler ran.
                       EraseVariable (TARNEL_VARIABLE_NAME, gTarnelVariableGuid);
                       ClearStatusCodes ();
                     },
                     Case.Act, false });
  }
}

}  // namespace Emu::Compare
