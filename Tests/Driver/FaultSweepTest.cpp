// Start-up under faults: each pool allocation failing in turn, each platform service failing.
// Whatever fails, the start either works completely or leaves nothing behind.
#include "DriverFixture.h"

#include <set>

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

// The invariant every faulted start must keep. A start-up read that fails counts as a missing
// variable whatever the cause, so a faulted read may recreate a stored record with the defaults.
void ExpectWholeOrNothing (const SCENARIO &Scenario, EFI_STATUS Status, const std::string &Fault, bool ReadFaulted = false)
{
  SCOPED_TRACE (std::string (Scenario.Name) + ", " + Fault);
  const Bytes &Kept = Scenario.Stored ? kStored : kDefaults;
  if (EFI_ERROR (Status)) {
    ExpectNothingInstalled ();
    if (Scenario.Stored && !ReadFaulted) {
      EXPECT_EQ (ApeiConfig ()->Data, kStored) << "a failed start changed a stored record";
    }
  } else {
    EXPECT_EQ (ConfigAccessHandles ().size (), 1u);
    EXPECT_EQ (PagePackageLists ().size (), 1u);
    ASSERT_TRUE (ApeiConfig ().has_value ());
    if (ReadFaulted && Scenario.Stored) {
      EXPECT_THAT (ApeiConfig ()->Data, ::testing::AnyOf (kStored, kDefaults));
    } else {
      EXPECT_EQ (ApeiConfig ()->Data, Kept) << "the start succeeded without the record it reports";
    }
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
        ExpectWholeOrNothing (Scenario, Status, std::string (Service) + (Always ? " always" : " once"),
                              std::string (Service) == "GetVariable");
      });
      EXPECT_TRUE (Result.Exited && (Result.ExitCode == 0)) << Service << (Always ? " always: " : " once: ") << Result;
    }
  }
}

// Calls whose failure the module cannot answer: a refused release or withdrawal leaves the
// resource with the platform whatever the caller does.
const std::set<std::string> kUnanswerable = {
  "FreePool", "CloseEvent", "UninstallMultipleProtocolInterfaces", "UninstallProtocolInterface", "RemovePackageList",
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
      ExpectWholeOrNothing (Scenario, Status, "call " + std::to_string (Nth) + " (" + Failed + ")", Failed == "GetVariable");
    });
    EXPECT_TRUE (Result.Exited && (Result.ExitCode == 0)) << "call " << Nth << ": " << Result;
  }
}

INSTANTIATE_TEST_SUITE_P (Start, FaultSweep, ::testing::ValuesIn (kScenarios),
                          [] (const ::testing::TestParamInfo<SCENARIO> &Info) { return std::string (Info.param.Name); });

}  // namespace
