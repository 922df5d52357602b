// Start-up under faults: each pool allocation failing in turn, each platform service failing.
// Whatever fails, the start either works completely or leaves nothing behind.
#include "DriverFixture.h"

#include "Platform/Emulator/FlashMapBuilder.h"
#include "Platform/Emulator/Pavo.h"
#include "Platform/Emulator/Smm.h"

#include <Guid/FlashMap.h>
#include <Library/UefiHiiServicesLib.h>
#include <Pi/PiFirmwareVolume.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <set>
#include <tuple>

using namespace DriverTest;

namespace {

struct SCENARIO {
  const char  *Name;
  bool        Stored;   // a valid record is already stored (validation path), else first boot
};

inline void PrintTo (const SCENARIO &Scenario, std::ostream *Out) { *Out << Scenario.Name; }

constexpr SCENARIO kScenarios[] = { { "FirstBoot", false }, { "StoredRecord", true } };
const Bytes kStored = { 0x01, 0x08, 0x00, 0x01, 0x01 };

void Stage (const SCENARIO &Scenario)
{
  if (Scenario.Stored) {
    PutApeiConfig (kStored);
  }
}

// The invariant every faulted start must keep, a failed read of the record included: a start that
// fails leaves a stored record as it was and creates none; one that works keeps a stored record
// and creates the defaults where there was none.
void ExpectWholeOrNothing (const SCENARIO &Scenario, EFI_STATUS Status, const std::string &Fault)
{
  SCOPED_TRACE (std::string (Scenario.Name) + ", " + Fault);
  const Bytes &Kept = Scenario.Stored ? kStored : kDefaults;
  if (EFI_ERROR (Status)) {
    ExpectNothingInstalled ();
    if (Scenario.Stored) {
      ASSERT_TRUE (ApeiConfig ().has_value ()) << "a failed start deleted a stored record";
      EXPECT_EQ (ApeiConfig ()->Data, kStored) << "a failed start changed a stored record";
    } else {
      EXPECT_FALSE (ApeiConfig ().has_value ()) << "a failed first start left a record behind";
    }
  } else {
    EXPECT_EQ (ConfigAccessHandles ().size (), 1u);
    EXPECT_EQ (PagePackageLists ().size (), 1u);
    ASSERT_TRUE (ApeiConfig ().has_value ());
    EXPECT_EQ (ApeiConfig ()->Data, Kept) << "the start succeeded without the record it reports";
    EXPECT_EQ (Emu::PoolStats ().Outstanding, 1u);
  }
}

// Counts of what a fault-free start does, measured in a child so this process stays unbooted.
struct PROFILE {
  UINTN  Allocations = 0;
};

PROFILE Measure (const SCENARIO &Scenario)
{
  int Pipe[2];
  EXPECT_EQ (pipe (Pipe), 0);
  Emu::CHILD_RESULT Result = Emu::RunInChild ([&] {
    Stage (Scenario);
    UINTN Before = Emu::AllocationAttempts ();
    EXPECT_EQ (Emu::StartModule (), EFI_SUCCESS);
    UINTN Count = Emu::AllocationAttempts () - Before;
    Emu::TestDetail::WriteAll (Pipe[1], &Count, sizeof (Count));
  });
  close (Pipe[1]);
  PROFILE Profile;
  EXPECT_EQ (read (Pipe[0], &Profile.Allocations, sizeof (Profile.Allocations)), (ssize_t)sizeof (Profile.Allocations));
  close (Pipe[0]);
  EXPECT_TRUE (Result.Exited && (Result.ExitCode == 0)) << Result;
  return Profile;
}

class FaultSweep : public ::testing::TestWithParam<SCENARIO> {};

TEST_P (FaultSweep, EachPoolAllocationFailingInTurn)
{
  const SCENARIO &Scenario = GetParam ();
  PROFILE Profile = Measure (Scenario);
  ASSERT_GT (Profile.Allocations, 3u);
  for (UINTN Nth = 1; Nth <= Profile.Allocations; Nth++) {
    Emu::CHILD_RESULT Result = Emu::RunInChild ([&] {
      Stage (Scenario);
      Emu::FailAllocation (Nth);
      EFI_STATUS Status = Emu::StartModule ();
      EXPECT_TRUE ((Status == EFI_SUCCESS) || (Status == EFI_OUT_OF_RESOURCES) || (Status == EFI_INVALID_PARAMETER))
        << "allocation " << Nth << ": " << std::hex << Status;
      ExpectWholeOrNothing (Scenario, Status, "allocation " + std::to_string (Nth));
    });
    EXPECT_TRUE (Result.Exited && (Result.ExitCode == 0)) << "allocation " << Nth << ": " << Result;
  }
}

TEST_P (FaultSweep, EachPlatformServiceFailing)
{
  const SCENARIO &Scenario = GetParam ();
  const char *Services[] = {
    "LocateProtocol", "InstallMultipleProtocolInterfaces", "UninstallMultipleProtocolInterfaces",
    "InstallProtocolInterface", "HandleProtocol", "LocateDevicePath", "LocateHandleBuffer", "LocateHandle",
    "CreateEvent", "CreateEventEx", "RegisterProtocolNotify", "SignalEvent", "CloseEvent", "GetVariable", "SetVariable",
  };
  for (const char *Service : Services) {
    for (bool Always : { false, true }) {
      Emu::CHILD_RESULT Result = Emu::RunInChild ([&] {
        Stage (Scenario);
        ASSERT_TRUE (Emu::FailService (Service, EFI_DEVICE_ERROR, Always)) << Service;
        EFI_STATUS Status = Emu::StartModule ();
        Emu::ClearServiceFault ();
        ExpectWholeOrNothing (Scenario, Status, std::string (Service) + (Always ? " always" : " once"));
      });
      EXPECT_TRUE (Result.Exited && (Result.ExitCode == 0)) << Service << (Always ? " always: " : " once: ") << Result;
    }
  }
}

// Calls whose failure the module cannot answer: a refused release or withdrawal leaves the
// resource with the platform whatever the caller does.
const std::set<std::string> kUnanswerable = {
  "FreePool", "CloseEvent", "UninstallMultipleProtocolInterfaces", "UninstallProtocolInterface", "RemovePackageList",
  "UnregisterPointer",
};

TEST_P (FaultSweep, EachPlatformCallFailingInTurn)
{
  const SCENARIO &Scenario = GetParam ();
  int Pipe[2];
  ASSERT_EQ (pipe (Pipe), 0);
  Emu::CHILD_RESULT Probe = Emu::RunInChild ([&] {
    Stage (Scenario);
    Emu::FailCall (0, EFI_DEVICE_ERROR, kUnanswerable);
    UINTN Before = Emu::RefusableCalls ();
    EXPECT_EQ (Emu::StartModule (), EFI_SUCCESS);
    UINTN Count = Emu::RefusableCalls () - Before;
    Emu::TestDetail::WriteAll (Pipe[1], &Count, sizeof (Count));
  });
  close (Pipe[1]);
  UINTN Calls = 0;
  EXPECT_EQ (read (Pipe[0], &Calls, sizeof (Calls)), (ssize_t)sizeof (Calls));
  close (Pipe[0]);
  ASSERT_TRUE (Probe.Exited && (Probe.ExitCode == 0)) << Probe;
  ASSERT_GT (Calls, 20u);
  for (UINTN Nth = 1; Nth <= Calls; Nth++) {
    Emu::CHILD_RESULT Result = Emu::RunInChild ([&] {
      Stage (Scenario);
      Emu::FailCall (Nth, EFI_DEVICE_ERROR, kUnanswerable);
      EFI_STATUS Status = Emu::StartModule ();
      std::string Failed = Emu::FailedCall ();
      EXPECT_FALSE (Failed.empty ()) << "call " << Nth << " was never made";
      ExpectWholeOrNothing (Scenario, Status, "call " + std::to_string (Nth) + " (" + Failed + ")");
    });
    EXPECT_TRUE (Result.Exited && (Result.ExitCode == 0)) << "call " << Nth << ": " << Result;
  }
}

INSTANTIATE_TEST_SUITE_P (Start, FaultSweep, ::testing::ValuesIn (kScenarios),
                          [] (const ::testing::TestParamInfo<SCENARIO> &Info) { return std::string (Info.param.Name); });

// ---------------------------------------------------------------------------------------------
// Each allocation and each refusable call failing in turn, on the platforms the driver meets, with
// what every failed start leaves behind and the exact status it answers. The expected status is
// read off the site of the failed call: which step of the start-up (or of a handler) made it.

enum class PLATFORM_KIND { Plain, FlashMap, RuntimeImage, Smm };
enum class RECORD_KIND { None, Valid, Refused, Oversize };

inline void PrintTo (PLATFORM_KIND Platform, std::ostream *Out)
{
  const char *Names[] = { "Plain", "FlashMap", "RuntimeImage", "Smm" };
  *Out << Names[static_cast<int> (Platform)];
}

struct START_SCENARIO {
  const char     *Name;
  PLATFORM_KIND  Platform;
  RECORD_KIND    Record;
};

inline void PrintTo (const START_SCENARIO &Scenario, std::ostream *Out) { *Out << Scenario.Name; }

constexpr START_SCENARIO kStartScenarios[] = {
  { "PlainFirstBoot",        PLATFORM_KIND::Plain,    RECORD_KIND::None    },
  { "PlainStoredRecord",     PLATFORM_KIND::Plain,    RECORD_KIND::Valid   },
  { "PlainRefusedRecord",    PLATFORM_KIND::Plain,    RECORD_KIND::Refused },
  { "FlashMapFirstBoot",     PLATFORM_KIND::FlashMap, RECORD_KIND::None    },
  { "FlashMapStoredRecord",  PLATFORM_KIND::FlashMap, RECORD_KIND::Valid   },
  { "FlashMapRefusedRecord", PLATFORM_KIND::FlashMap, RECORD_KIND::Refused },
  { "RuntimeImageFirstBoot",     PLATFORM_KIND::RuntimeImage, RECORD_KIND::None    },
  { "RuntimeImageRefusedRecord", PLATFORM_KIND::RuntimeImage, RECORD_KIND::Refused },
  { "SmmFirstBoot",          PLATFORM_KIND::Smm,      RECORD_KIND::None    },
  { "SmmStoredRecord",       PLATFORM_KIND::Smm,      RECORD_KIND::Valid   },
  { "SmmRefusedRecord",      PLATFORM_KIND::Smm,      RECORD_KIND::Refused },
  { "PlainOversizeRecord",   PLATFORM_KIND::Plain,    RECORD_KIND::Oversize },
};

const Bytes kRefused  = { 0x02, 0x00, 0x00, 0x00, 0x00 };        // 2 is no option of "APEI Support"
const Bytes kOversize = { 0x00, 0x08, 0x00, 0x01, 0x01, 0x07 };  // one byte more than the record

// The status every injected call fault answers: none of the statuses the driver makes up itself.
constexpr EFI_STATUS kInjected = EFI_DEVICE_ERROR;

// What the store holds for ApeiConfig before the start; empty: nothing.
Bytes StoredBefore (RECORD_KIND Record)
{
  switch (Record) {
    case RECORD_KIND::Valid:    return kStored;
    case RECORD_KIND::Refused:  return kRefused;
    case RECORD_KIND::Oversize: return kOversize;
    default:                    return {};
  }
}

// A start-up that cannot read a record of five bytes creates one: zeros, then the defaults. When
// it fails after that, its clean-up takes the record back, so the next boot starts from the defaults.
bool Recreates (RECORD_KIND Record)
{
  return (Record == RECORD_KIND::None) || (Record == RECORD_KIND::Oversize);
}

// The platform of a scenario and its stored record, built in the child that boots it (the flash
// map's bytes live in this object).
class SCENARIO_PLATFORM {
public:
  SCENARIO_PLATFORM (PLATFORM_KIND Platform, RECORD_KIND Record)
  {
    Emu::Reset ();
    if ((Platform == PLATFORM_KIND::FlashMap) || (Platform == PLATFORM_KIND::RuntimeImage)) {
      mMap.Add (gVariableRegionTypeGuid, Bytes (0x100, 0x5A));
      mMap.AddSkuStore (0, 0xFFFF, 0, Emu::StoreRegion ());
      mMap.Install ();
      EXPECT_NE (Emu::InstallPavoService (), nullptr);
      if (Platform == PLATFORM_KIND::RuntimeImage) {
        Emu::SetImageMemoryTypes (EfiRuntimeServicesCode, EfiRuntimeServicesData);
      }
    } else if (Platform == PLATFORM_KIND::Smm) {
      Emu::SetSmm (true);
      EXPECT_NE (Emu::InstallSmmVariable (), nullptr);
    }
    if (Record != RECORD_KIND::None) {
      PutApeiConfig (StoredBefore (Record));
    }
  }

private:
  Emu::FLASH_MAP_BUILDER  mMap;
};

std::string Show (const std::vector<Emu::VARIABLE> &Variables)
{
  std::string Text;
  for (const Emu::VARIABLE &Variable : Variables) {
    Text += Narrow (Variable.Name) + " attributes " + std::to_string (Variable.Attributes) + ":";
    for (UINT8 Byte : Variable.Data) {
      char Pair[4];
      std::snprintf (Pair, sizeof (Pair), " %02x", Byte);
      Text += Pair;
    }
    Text += "\n";
  }
  return Text;
}

std::string Show (const Emu::CALL_SITE &Site)
{
  std::string Text = Site.Service + " from";
  for (const std::string &Function : Site.Functions) {
    Text += " " + Function;
    if ((Function == "_ModuleEntryPoint") || (Function == "StartModule")) {
      break;
    }
  }
  return Text;
}

std::string Status (EFI_STATUS Value)
{
  char Text[24];
  std::snprintf (Text, sizeof (Text), "0x%llx", static_cast<unsigned long long> (Value));
  return Text;
}

// What a start or a handler can leave behind, taken before it to compare with after it.
struct TRACES {
  std::vector<Emu::VARIABLE>  Variables;
  std::vector<EFI_HANDLE>     Handles;
  UINTN                       PackageLists;
  UINTN                       PoolBlocks;
  std::vector<std::string>    Events;
  std::vector<VOID **>        Registered;   // with the runtime interface service
};

TRACES Traces ()
{
  return { Emu::Variables (), Emu::Handles (), PagePackageLists ().size (), Emu::PoolStats ().Outstanding, Emu::OpenEvents (),
           Emu::PavoRegisteredPointers () };
}

// The variables in one order, whatever order the store lists them in.
std::vector<Emu::VARIABLE> Sorted (std::vector<Emu::VARIABLE> Variables)
{
  std::sort (Variables.begin (), Variables.end (), [] (const Emu::VARIABLE &A, const Emu::VARIABLE &B) {
    int Guid = std::memcmp (&A.Guid, &B.Guid, sizeof (EFI_GUID));
    return (A.Name != B.Name) ? (A.Name < B.Name) : (Guid < 0);
  });
  return Variables;
}

// Variables with ApeiConfig holding Record instead (empty: absent).
std::vector<Emu::VARIABLE> WithRecord (std::vector<Emu::VARIABLE> Variables, const Bytes &Record)
{
  std::u16string Name (kVariableName);
  std::erase_if (Variables, [&] (const Emu::VARIABLE &Variable) {
    return (Variable.Name == Name) && (std::memcmp (&Variable.Guid, &gTarnelVariableGuid, sizeof (EFI_GUID)) == 0);
  });
  if (!Record.empty ()) {
    Variables.push_back ({ Name, gTarnelVariableGuid, TARNEL_VARIABLE_ATTRIBUTES, Record });
  }
  return Sorted (Variables);
}

// A failed start: the variables as before it, ApeiConfig holding Record (empty: absent), and
// nothing else of it left.
void ExpectNothingLeft (const TRACES &Before, const Bytes &Record)
{
  TRACES After = Traces ();
  EXPECT_EQ (Show (Sorted (After.Variables)), Show (WithRecord (Before.Variables, Record))) << "the failed start changed the variable store";
  EXPECT_EQ (After.Handles, Before.Handles) << "the failed start left a handle behind";
  EXPECT_EQ (After.PackageLists, Before.PackageLists) << "the failed start left its package list behind";
  EXPECT_EQ (After.PoolBlocks, Before.PoolBlocks) << "the failed start left pool allocated";
  EXPECT_EQ (After.Events, Before.Events) << "the failed start left an event open (events named by their notification)";
  EXPECT_EQ (After.Registered, Before.Registered) << "the failed start left addresses of its image registered";
  EXPECT_FALSE (ImageHasDebugMask ()) << "the destructors did not run";
}

// A start that worked: the driver installed once, holding its record, and only ApeiConfig changed.
void ExpectRunning (const TRACES &Before, const Bytes &Record)
{
  TRACES After = Traces ();
  EXPECT_EQ (ConfigAccessHandles ().size (), 1u);
  EXPECT_EQ (After.PackageLists, Before.PackageLists + 1);
  EXPECT_EQ (After.PoolBlocks, Before.PoolBlocks + 1) << "only the private record stays allocated";
  EXPECT_EQ (Show (Sorted (After.Variables)), Show (WithRecord (Before.Variables, Record)));
}

struct OUTCOME {
  EFI_STATUS  Status;
  Bytes       Record;   // ApeiConfig afterwards; empty: absent
};

// A report or a debug-level read that fails loses a message, nothing else.
bool InReporting (const Emu::CALL_SITE &Site)
{
  return Site.In ("DebugPrint") || Site.In ("DebugPrintWithLayout") || Site.In ("DebugAssert") || Site.In ("DebugAssertAt") || Site.In ("GetDebugPrintErrorLevel");
}

// What a start of Scenario answers, and leaves stored, when the call (or allocation) Sites[Index]
// failed, step by step as the start-up goes.
OUTCOME ExpectedStart (const START_SCENARIO &Scenario, const std::vector<Emu::CALL_SITE> &Sites, UINTN Index)
{
  const Emu::CALL_SITE &Site   = Sites[Index];
  const Bytes          Before  = StoredBefore (Scenario.Record);
  const bool           Refused = Scenario.Record == RECORD_KIND::Refused;
  const bool           Creates = Recreates (Scenario.Record);
  const OUTCOME        Calm    = { Refused ? EFI_INVALID_PARAMETER : EFI_SUCCESS, Creates ? kDefaults : Before };
  // Failures before the start wrote a record leave what was stored; later ones, what was there
  // before a record was created: nothing.
  auto Fails      = [&] (EFI_STATUS Status) { return OUTCOME { Status, Before }; };
  auto FailsLater = [&] (EFI_STATUS Status) { return OUTCOME { Status, Creates ? Bytes {} : Before }; };

  if (InReporting (Site)) {
    return Calm;
  }
  if (Site.In ("ProcessLibraryDestructorList")) {
    return Calm;                                   // a failing destructor is only asserted
  }
  if (Site.In ("ProcessLibraryConstructorList")) {
    // A failing constructor is only asserted: the start goes on with what the library could set up.
    if (Site.In ("UefiHiiServicesLibConstructor")) {
      if (gHiiDatabase == nullptr) {
        return Fails (EFI_OUT_OF_RESOURCES);       // no package list can be added
      }
      if (gHiiConfigRouting == nullptr) {
        return FailsLater (EFI_INVALID_PARAMETER); // neither defaults nor validation can be routed
      }
      return Calm;                                 // the string, font and image protocols: no start-up use
    }
    if (Site.In ("DxeVariableLibConstructor") && !Site.In ("FlashMapGetRegion") && !Site.In ("FlashMapGetSkuRegion") &&
        (Scenario.Platform == PLATFORM_KIND::Smm))
    {
      // In SMM the second look-up of the SMM base (the library's own, after the shared probe),
      // GetSmstLocation and the SMM variable look-up leave no write service bound: a write
      // answers EFI_UNSUPPORTED. The probe's look-up and InSmm failing send the library down the
      // DXE path, whose writes work.
      bool Unbound = (Site.Service == "GetSmstLocation") || (Site.Service == "SmmLocateProtocol") ||
                     ((Site.Service == "LocateProtocol") && !Site.In ("EfiInSmm"));
      if (Unbound && Creates) {
        return Fails (EFI_UNSUPPORTED);            // the zeroed record cannot be created
      }
    }
    return Calm;                                   // a region, an event or a registration less
  }
  if (Site.In ("HiiSetToDefaults") || Site.In ("HiiValidateSettings")) {
    return FailsLater (EFI_INVALID_PARAMETER);     // the library answers FALSE (a save refuses a record it cannot read)
  }
  if (Site.In ("HiiAddPackages") || Site.In ("HiiConstructConfigHdr")) {
    return Fails (EFI_OUT_OF_RESOURCES);           // the library answers null
  }
  if (Site.In ("VariableLibSetVariable")) {
    return Fails (kInjected);                      // creating the zeroed record: the write's status
  }
  if (!Site.In ("TarnelInit")) {
    ADD_FAILURE () << "no step of the start-up made " << Show (Site);
    return Calm;
  }
  if (Site.Service == "GetVariable") {
    return Fails (kInjected);                      // a record that cannot be read is no missing one: kept as it is
  }
  if (Site.Service == "LocateProtocol") {
    return Fails (kInjected);                      // an HII protocol: its status, nothing installed yet
  }
  if (Site.Service == "InstallMultipleProtocolInterfaces") {
    return FailsLater (EFI_INVALID_PARAMETER);     // only asserted; without a handle no routing reaches the driver
  }
  if (Site.Service == "AllocatePool") {
    return Fails (EFI_OUT_OF_RESOURCES);           // the private record
  }
  ADD_FAILURE () << "no expectation for " << Show (Site);
  return Calm;
}

struct COUNTS {
  UINTN  Allocations = 0;
  UINTN  Calls = 0;
};

// The allocation attempts and refusable calls of Act, fault-free, after Prepare, in a child.
COUNTS Count (const std::function<void ()> &Prepare, const std::function<EFI_STATUS ()> &Act, EFI_STATUS Expected)
{
  int Pipe[2];
  EXPECT_EQ (pipe (Pipe), 0);
  Emu::CHILD_RESULT Result = Emu::RunInChild ([&] {
    Prepare ();
    Emu::FailCall (0, kInjected, kUnanswerable);
    COUNTS Before { Emu::AllocationAttempts (), Emu::RefusableCalls () };
    EXPECT_EQ (Status (Act ()), Status (Expected)) << "without a fault";
    COUNTS Counted { Emu::AllocationAttempts () - Before.Allocations, Emu::RefusableCalls () - Before.Calls };
    Emu::TestDetail::WriteAll (Pipe[1], &Counted, sizeof (Counted));
  });
  close (Pipe[1]);
  COUNTS Counted;
  EXPECT_EQ (read (Pipe[0], &Counted, sizeof (Counted)), (ssize_t)sizeof (Counted));
  close (Pipe[0]);
  EXPECT_TRUE (Result.Exited && (Result.ExitCode == 0)) << Result;
  return Counted;
}

enum class FAULT_KIND { Allocation, Call };

// In a child each: Prepare, then Act with its Nth allocation attempt or refusable call failing, for
// every N that Counted holds; Check gets what Act answered, the sites and which one failed.
void FailEachInTurn (const COUNTS &Counted, const std::function<void ()> &Prepare, const std::function<EFI_STATUS ()> &Act,
                     const std::function<void (EFI_STATUS, const TRACES &, const std::vector<Emu::CALL_SITE> &, UINTN)> &Check)
{
  Emu::KeepCallSites (false);
  for (FAULT_KIND Kind : { FAULT_KIND::Allocation, FAULT_KIND::Call }) {
    UINTN Count = (Kind == FAULT_KIND::Allocation) ? Counted.Allocations : Counted.Calls;
    for (UINTN Nth = 1; Nth <= Count; Nth++) {
      std::string What = ((Kind == FAULT_KIND::Allocation) ? "allocation " : "call ") + std::to_string (Nth);
      Emu::CHILD_RESULT Result = Emu::RunInChild ([&] {
        Prepare ();
        TRACES Before = Traces ();
        Emu::KeepCallSites (true);
        if (Kind == FAULT_KIND::Allocation) {
          Emu::FailAllocation (Nth);
        } else {
          Emu::FailCall (Nth, kInjected, kUnanswerable);
        }
        EFI_STATUS Answer = Act ();
        std::vector<Emu::CALL_SITE> Sites = (Kind == FAULT_KIND::Allocation) ? Emu::AllocationSites () : Emu::CallSites ();
        Emu::KeepCallSites (false);
        ASSERT_GE (Sites.size (), Nth) << What << " was never made";
        SCOPED_TRACE (What + ": " + Show (Sites[Nth - 1]));
        Check (Answer, Before, Sites, Nth - 1);
      });
      EXPECT_TRUE (Result.Exited && (Result.ExitCode == 0)) << What << ": " << Result;
    }
  }
}

void Report (const std::string &Scenario, const COUNTS &Counted)
{
  ::testing::Test::RecordProperty ("AllocationsFailed", std::to_string (Counted.Allocations));
  ::testing::Test::RecordProperty ("CallsFailed", std::to_string (Counted.Calls));
  std::printf ("fault sweep %s: %zu allocations and %zu calls failed in turn\n", Scenario.c_str (), (size_t)Counted.Allocations, (size_t)Counted.Calls);
}

class StartFaultSweep : public ::testing::TestWithParam<START_SCENARIO> {};

TEST_P (StartFaultSweep, EachAllocationAndCallFailingInTurn)
{
  const START_SCENARIO &Scenario = GetParam ();
  std::unique_ptr<SCENARIO_PLATFORM> Platform;
  auto Prepare = [&] { Platform = std::make_unique<SCENARIO_PLATFORM> (Scenario.Platform, Scenario.Record); };
  COUNTS Counted = Count (Prepare, [] { return Emu::StartModule (); },
                          (Scenario.Record == RECORD_KIND::Refused) ? EFI_INVALID_PARAMETER : EFI_SUCCESS);
  ASSERT_GT (Counted.Allocations, 3u);
  ASSERT_GT (Counted.Calls, 20u);
  Report (Scenario.Name, Counted);
  FailEachInTurn (Counted, Prepare, [] { return Emu::StartModule (); },
                  [&] (EFI_STATUS Answer, const TRACES &Before, const std::vector<Emu::CALL_SITE> &Sites, UINTN Index) {
    OUTCOME Expected = ExpectedStart (Scenario, Sites, Index);
    EXPECT_EQ (Status (Answer), Status (Expected.Status));
    if (EFI_ERROR (Answer)) {
      ExpectNothingLeft (Before, Expected.Record);
    } else {
      ExpectRunning (Before, Expected.Record);
    }
  });
}

INSTANTIATE_TEST_SUITE_P (Start, StartFaultSweep, ::testing::ValuesIn (kStartScenarios),
                          [] (const ::testing::TestParamInfo<START_SCENARIO> &Info) { return std::string (Info.param.Name); });

// ---------------------------------------------------------------------------------------------
// The handlers after a start that worked: each allocation and call of one ExtractConfig or
// RouteConfig failing in turn.

struct HANDLER_CASE {
  const char      *Name;
  bool            Route;       // RouteConfig, else ExtractConfig
  const char16_t  *Elements;   // after the header; null: ExtractConfig without a request
  Bytes           Saved;       // what a save stores over kStored
};

inline void PrintTo (const HANDLER_CASE &Case, std::ostream *Out) { *Out << Case.Name; }

const HANDLER_CASE kHandlerCases[] = {
  { "ExtractWhole",  false, nullptr,                               {} },
  { "ExtractBlock",  false, u"&OFFSET=1&WIDTH=2",                  {} },
  { "ExtractHeader", false, u"",                                   {} },
  { "RouteFull",     true,  u"&OFFSET=0&WIDTH=5&VALUE=0002001000", { 0x00, 0x10, 0x00, 0x02, 0x00 } },
  { "RoutePartial",  true,  u"&OFFSET=3&WIDTH=1&VALUE=03",         { 0x01, 0x08, 0x00, 0x03, 0x01 } },
};

// What the handler answers, and leaves stored, when Sites[Index] failed; Case says what it was asked.
OUTCOME ExpectedHandler (const HANDLER_CASE &Case, const std::vector<Emu::CALL_SITE> &Sites, UINTN Index)
{
  const Emu::CALL_SITE &Site = Sites[Index];
  const OUTCOME        Calm  = { EFI_SUCCESS, Case.Route ? Case.Saved : kStored };
  auto Fails = [&] (EFI_STATUS Status) { return OUTCOME { Status, kStored }; };

  if (InReporting (Site)) {
    return Calm;
  }
  if (Site.In ("HiiIsConfigHdrMatch")) {
    return Fails (EFI_NOT_FOUND);                  // a header that cannot be compared does not match
  }
  if (Site.In ("HiiConstructConfigHdr") || (Site.Service == "AllocatePool")) {
    return Fails (EFI_OUT_OF_RESOURCES);           // the header, the built request or the routing's answer
  }
  if (!Case.Route) {
    if (Site.Service == "GetVariable") {
      return Fails (EFI_NOT_FOUND);                // the record cannot be read
    }
    if (Site.Service == "BlockToConfig") {
      return Fails (kInjected);
    }
  } else {
    if ((Site.Service == "GetVariable") || (Site.Service == "ConfigToBlock") || Site.In ("HiiValidateBuffer") ||
        Site.In ("VariableLibSetVariable"))
    {
      return Fails (kInjected);                    // the record unread, nothing converted, the form unread, or the write refused: its status
    }
  }
  ADD_FAILURE () << "no expectation for " << Show (Site);
  return Calm;
}

// Where the handler's Progress must point afterwards, as an index into the string it was given
// (npos: null, for an ExtractConfig without a request). A failure before or in the conversion
// leaves it at the start, where the handler set it first; after a conversion that went through,
// it is at the end.
size_t ExpectedProgress (const HANDLER_CASE &Case, const Emu::CALL_SITE &Site, EFI_STATUS Answer, size_t Length)
{
  if (Case.Elements == nullptr) {
    return std::u16string::npos;
  }
  if (!EFI_ERROR (Answer) || (Case.Route && Site.In ("VariableLibSetVariable"))) {
    return Length;
  }
  return 0;
}

// On each platform kind, as the UEFI text describes the routing and as OVMF's is.
using HANDLER_PARAM = std::tuple<PLATFORM_KIND, HANDLER_CASE, Emu::PLATFORM_CHOICES>;

class HandlerFaultSweep : public ::testing::TestWithParam<HANDLER_PARAM> {};

TEST_P (HandlerFaultSweep, EachAllocationAndCallFailingInTurn)
{
  const PLATFORM_KIND Kind = std::get<0> (GetParam ());
  const HANDLER_CASE  &Case = std::get<1> (GetParam ());
  const Emu::PLATFORM_CHOICES &Choices = std::get<2> (GetParam ());
  std::unique_ptr<SCENARIO_PLATFORM> Platform;
  EFI_HII_CONFIG_ACCESS_PROTOCOL *Access = nullptr;
  std::string Reference;   // the answer of the same call without a fault
  auto Prepare = [&] {
    Platform = std::make_unique<SCENARIO_PLATFORM> (Kind, RECORD_KIND::Valid);
    Emu::Choose (Choices);
    ASSERT_EQ (Emu::StartModule (), EFI_SUCCESS);
    std::vector<EFI_HANDLE> Handles = ConfigAccessHandles ();
    ASSERT_EQ (Handles.size (), 1u);
    Access = static_cast<EFI_HII_CONFIG_ACCESS_PROTOCOL *> (Emu::InterfaceOn (Handles[0], gEfiHiiConfigAccessProtocolGuid).value_or (nullptr));
    ASSERT_NE (Access, nullptr);
  };
  std::u16string Text;
  EFI_STRING Given    = nullptr;
  EFI_STRING Progress = nullptr;
  EFI_STRING Results  = nullptr;
  auto Act = [&] () -> EFI_STATUS {
    Text = (Case.Elements == nullptr) ? std::u16string () : ApeiConfigHeader () + Case.Elements;
    EFI_STRING Request  = (Case.Elements == nullptr) ? nullptr : const_cast<CHAR16 *> (Text.c_str ());
    Given    = Request;
    Progress = nullptr;
    Results  = nullptr;
    return Case.Route ? Access->RouteConfig (Access, Request, &Progress) : Access->ExtractConfig (Access, Request, &Progress, &Results);
  };
  auto TakeResults = [&] {
    std::string Taken = Narrow (Results);
    if (Results != nullptr) {
      Emu::BootServices ()->FreePool (Results);
      Results = nullptr;
    }
    return Taken;
  };
  auto PrepareWithReference = [&] {
    Prepare ();
    if (!Case.Route) {
      EXPECT_EQ (Act (), EFI_SUCCESS);
      Reference = TakeResults ();
    }
  };
  COUNTS Counted = Count (PrepareWithReference, Act, EFI_SUCCESS);
  ASSERT_GT (Counted.Calls, 2u);
  Report (::testing::PrintToString (Kind) + Case.Name + Choices.Name, Counted);
  FailEachInTurn (Counted, PrepareWithReference, Act,
                  [&] (EFI_STATUS Answer, const TRACES &Before, const std::vector<Emu::CALL_SITE> &Sites, UINTN Index) {
    OUTCOME Expected = ExpectedHandler (Case, Sites, Index);
    EXPECT_EQ (Status (Answer), Status (Expected.Status));
    size_t At = ExpectedProgress (Case, Sites[Index], Answer, Text.size ());
    EXPECT_EQ (Progress, (At == std::u16string::npos) ? nullptr : Given + At)
      << "Progress at " << ((Progress == nullptr) ? -1 : Progress - Given) << " of " << Text.size ();
    if (EFI_ERROR (Answer)) {
      EXPECT_EQ (Results, nullptr) << "a failed ExtractConfig handed out a response";
    } else if (!Case.Route) {
      EXPECT_EQ (TakeResults (), Reference);
    }
    TRACES After = Traces ();
    EXPECT_EQ (Show (Sorted (After.Variables)), Show (WithRecord (Before.Variables, Expected.Record)))
      << (EFI_ERROR (Answer) ? "a failed call changed the variable store" : "the save stored something else");
    EXPECT_EQ (After.PoolBlocks, Before.PoolBlocks) << "pool left allocated";
    EXPECT_EQ (After.Events, Before.Events);
    EXPECT_EQ (After.Handles, Before.Handles);
  });
}

std::string HandlerParamName (const ::testing::TestParamInfo<HANDLER_PARAM> &Info)
{
  return ::testing::PrintToString (std::get<0> (Info.param)) + std::get<1> (Info.param).Name + std::get<2> (Info.param).Name;
}

INSTANTIATE_TEST_SUITE_P (Handlers, HandlerFaultSweep,
                          ::testing::Combine (::testing::Values (PLATFORM_KIND::Plain, PLATFORM_KIND::FlashMap, PLATFORM_KIND::Smm),
                                              ::testing::ValuesIn (kHandlerCases), ::testing::ValuesIn (Emu::kPlatformChoices)),
                          HandlerParamName);

}  // namespace
