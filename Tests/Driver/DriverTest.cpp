// Boots of the whole module through _ModuleEntryPoint: what the platform holds afterwards.
#include "DriverFixture.h"
#include "ConfigUtility/TarnelDxe/Tarnel.h"

#include <cstddef>
#include <functional>
#include <set>

using namespace DriverTest;
using ::testing::HasSubstr;

namespace {

class DriverBoot : public Emu::EmulatorTest {
protected:
  void SetUp () override
  {
    Emu::EmulatorTest::SetUp ();
    ExpectedPoolBlocks = std::nullopt;  // each case states what a running driver holds
  }
};

TEST_F (DriverBoot, FirstBootCreatesDefaultsAndPublishesThePage)
{
  ASSERT_FALSE (ApeiConfig ().has_value ());
  ASSERT_EQ (Emu::StartModule (), EFI_SUCCESS);

  auto Stored = ApeiConfig ();
  ASSERT_TRUE (Stored.has_value ());
  EXPECT_EQ (Stored->Data, kDefaults);
  EXPECT_EQ (Stored->Attributes, 7u);

  std::vector<EFI_HANDLE> Handles = ConfigAccessHandles ();
  ASSERT_EQ (Handles.size (), 1u);
  EXPECT_NE (Handles[0], Emu::ImageHandle ());

  VOID *Path = nullptr;
  ASSERT_EQ (Emu::BootServices ()->HandleProtocol (Handles[0], &gEfiDevicePathProtocolGuid, &Path), EFI_SUCCESS);
  Bytes Expected = ExpectedDevicePath ();
  EXPECT_EQ (Bytes (static_cast<UINT8 *> (Path), static_cast<UINT8 *> (Path) + Expected.size ()), Expected);

  std::vector<EFI_HII_HANDLE> Lists = PagePackageLists ();
  ASSERT_EQ (Lists.size (), 1u);
  EFI_HANDLE Owner = nullptr;
  ASSERT_EQ (HiiDatabase ()->GetPackageListHandle (HiiDatabase (), Lists[0], &Owner), EFI_SUCCESS);
  EXPECT_EQ (Owner, Handles[0]);

  EXPECT_THAT (Emu::DebugText (DEBUG_INFO), HasSubstr ("ConfigRequestHdr: " + Narrow (ApeiConfigHeader ()) + "\n"));
  EXPECT_TRUE (Emu::Assertions ().empty ()) << Emu::Assertions ()[0].File << ":" << Emu::Assertions ()[0].Line;
  EXPECT_TRUE (ImageHasDebugMask ()) << "destructors ran after a good start";
  // The running driver holds its private record, nothing else of the start-up.
  EXPECT_EQ (Emu::PoolStats ().Outstanding, 1u);
}

TEST_F (DriverBoot, ValidRecordIsLeftAlone)
{
  PutApeiConfig ({ 0x00, 0x20, 0x00, 0x02, 0x01 });
  UINTN WritesBefore = Emu::CallCount ("SetVariable");
  ASSERT_EQ (Emu::StartModule (), EFI_SUCCESS);
  EXPECT_EQ (Emu::CallCount ("SetVariable"), WritesBefore);
  EXPECT_EQ (ApeiConfig ()->Data, Bytes ({ 0x00, 0x20, 0x00, 0x02, 0x01 }));
  EXPECT_EQ (ConfigAccessHandles ().size (), 1u);
}

struct REJECTED_RECORD {
  const char  *Why;
  Bytes       Data;
};

inline void PrintTo (const REJECTED_RECORD &Record, std::ostream *Out) { *Out << Record.Why; }

class InvalidRecord : public DriverBoot, public ::testing::WithParamInterface<REJECTED_RECORD> {};

TEST_P (InvalidRecord, FailsTheStartAndKeepsTheVariable)
{
  PutApeiConfig (GetParam ().Data);
  EXPECT_EQ (Emu::StartModule (), EFI_INVALID_PARAMETER);
  EXPECT_EQ (ApeiConfig ()->Data, GetParam ().Data);
  ExpectNothingInstalled ();
}

INSTANTIATE_TEST_SUITE_P (
  Records, InvalidRecord,
  ::testing::Values (
    REJECTED_RECORD { "SupportTwo", { 0x02, 0x00, 0x00, 0x00, 0x00 } },
    REJECTED_RECORD { "InjectionCombination", { 0x01, 0x18, 0x00, 0x00, 0x00 } },
    REJECTED_RECORD { "DefragFour", { 0x01, 0x00, 0x00, 0x04, 0x00 } },
    REJECTED_RECORD { "RevisionTwo", { 0x01, 0x00, 0x00, 0x00, 0x02 } }),
  [] (const ::testing::TestParamInfo<REJECTED_RECORD> &Info) { return std::string (Info.param.Why); });

// A record longer than five bytes cannot be read and is replaced by the defaults. A shorter one is read
// and checked as the page serves it, zeros beyond its end: a question that reaches past the end is
// checked too (01 07 serves APEI Error Injection 0x0007, which the form does not offer). The start keeps
// the record as it is when every question passes, and fails when one does not; alike whether the
// routing hands the start's bare header on or completes it from the form, as OVMF's does.
TEST_F (DriverBoot, OversizeRecordIsReplacedAndAShortOneIsCheckedAsThePageServesIt)
{
  struct CASE {
    Bytes       Stored;
    EFI_STATUS  Status;
    Bytes       After;
  };
  const CASE Cases[] = {
    { { 0x00, 0x20, 0x00, 0x02, 0x01, 0x77 }, EFI_SUCCESS, kDefaults },
    { { 0x00 }, EFI_SUCCESS, { 0x00 } },
    { { 0x01, 0x08 }, EFI_SUCCESS, { 0x01, 0x08 } },
    { { 0x01, 0x08, 0x00 }, EFI_SUCCESS, { 0x01, 0x08, 0x00 } },
    { { 0x00, 0x00, 0x01, 0x03 }, EFI_SUCCESS, { 0x00, 0x00, 0x01, 0x03 } },
    { { 0x02 }, EFI_INVALID_PARAMETER, { 0x02 } },
    { { 0x01, 0x00, 0x00, 0x04 }, EFI_INVALID_PARAMETER, { 0x01, 0x00, 0x00, 0x04 } },
    { { 0x01, 0x07 }, EFI_INVALID_PARAMETER, { 0x01, 0x07 } },
    { { 0x01, 0x00, 0x02 }, EFI_INVALID_PARAMETER, { 0x01, 0x00, 0x02 } },
  };
  for (Emu::BARE_HEADER_MODE Mode : { Emu::BARE_HEADER_MODE::HandedOn, Emu::BARE_HEADER_MODE::FromForm }) {
    for (const CASE &Case : Cases) {
      Emu::CHILD_RESULT Result = Emu::RunInChild ([&] {
        Emu::SetBareHeaderMode (Mode);
        PutApeiConfig (Case.Stored);
        EXPECT_EQ (Emu::StartModule (), Case.Status);
        ASSERT_TRUE (ApeiConfig ().has_value ());
        EXPECT_EQ (ApeiConfig ()->Data, Case.After);
        EXPECT_EQ (ApeiConfig ()->Attributes, 7u);
        if (EFI_ERROR (Case.Status)) {
          ExpectNothingInstalled ();
        }
      });
      EXPECT_TRUE (Result.Exited && (Result.ExitCode == 0))
        << ::testing::PrintToString (Case.Stored) << (Mode == Emu::BARE_HEADER_MODE::FromForm ? " from the form: " : ": ") << Result;
    }
  }
}

// A record that is stored but cannot be read is no missing one: the start fails with the read's status and
// neither writes nor deletes it, so the next boot finds it as it was. The read fails once, or every time.
TEST_F (DriverBoot, AStoredRecordThatCannotBeReadFailsTheStartAndIsKept)
{
  const Bytes Stored = { 0x00, 0x20, 0x00, 0x02, 0x01 };
  for (EFI_STATUS Fault : { EFI_DEVICE_ERROR, EFI_OUT_OF_RESOURCES }) {
    for (bool Always : { false, true }) {
      SCOPED_TRACE (std::string (Always ? "every read" : "one read") + " fails with " + std::to_string (Fault & ~MAX_BIT));
      Emu::CHILD_RESULT First = Emu::Boot ({}, [&] {
        PutApeiConfig (Stored);
        FailApeiConfigReads (Fault, Always);
        UINTN Writes = Emu::CallCount ("SetVariable");
        EXPECT_EQ (Emu::StartModule (), Fault);
        EXPECT_EQ (Emu::CallCount ("SetVariable"), Writes) << "the start wrote or deleted a record it could not read";
        ASSERT_TRUE (ApeiConfig ().has_value ());
        EXPECT_EQ (ApeiConfig ()->Data, Stored);
        ExpectNothingInstalled ();
      });
      EXPECT_TRUE (First.Exited && (First.ExitCode == 0)) << First;
      Emu::CHILD_RESULT Next = Emu::Boot (First.NonVolatile, [&] {
        UINTN Writes = Emu::CallCount ("SetVariable");
        ASSERT_EQ (Emu::StartModule (), EFI_SUCCESS);
        EXPECT_EQ (Emu::CallCount ("SetVariable"), Writes);
        EXPECT_EQ (ApeiConfig ()->Data, Stored);
      });
      EXPECT_TRUE (Next.Exited && (Next.ExitCode == 0)) << "the boot after: " << Next;
    }
  }
}

TEST_F (DriverBoot, WriteProtectedStoreOnFirstBootFailsTheStart)
{
  Emu::WriteProtectStore (true);
  EXPECT_EQ (Emu::StartModule (), EFI_WRITE_PROTECTED);
  EXPECT_FALSE (ApeiConfig ().has_value ());
  ExpectNothingInstalled ();
}

// The database refuses the list: the protocols installed just before are withdrawn again.
TEST_F (DriverBoot, RefusedPackageListUninstallsTheHandle)
{
  ASSERT_TRUE (Emu::FailService ("NewPackageList", EFI_OUT_OF_RESOURCES));
  EXPECT_EQ (Emu::StartModule (), EFI_OUT_OF_RESOURCES);
  EXPECT_FALSE (ApeiConfig ().has_value ());
  ExpectNothingInstalled ();
  EXPECT_GT (Emu::CallCount ("UninstallMultipleProtocolInterfaces"), 0u);
}

TEST_F (DriverBoot, MissingHiiProtocolFailsBeforeAnythingIsInstalled)
{
  for (EFI_GUID Guid : { gEfiHiiDatabaseProtocolGuid, gEfiHiiStringProtocolGuid, gEfiHiiConfigRoutingProtocolGuid }) {
    Emu::CHILD_RESULT Result = Emu::RunInChild ([Guid] {
      Emu::RemoveProtocol (Guid);
      EXPECT_EQ (Emu::StartModule (), EFI_NOT_FOUND);
      ExpectNothingInstalled ();
    });
    EXPECT_TRUE (Result.Exited && Result.ExitCode == 0) << Result;
  }
}

// A first start that fails after it created the variable takes it back: no zeroed record stays for a later
// boot to validate and keep (APEI Support would be silently Disable), so the next clean boot writes the
// defaults. The same holds for a start that replaced a record too long to read. Each pool allocation, then
// each platform call, of the first start fails in turn.
TEST_F (DriverBoot, AFailedFirstStartLeavesNoRecordForTheNextBoot)
{
  // Refusals the module cannot answer: the resource stays with the platform whatever it does.
  const std::set<std::string> Unanswerable = {
    "FreePool", "CloseEvent", "UninstallMultipleProtocolInterfaces", "UninstallProtocolInterface", "RemovePackageList",
  };
  struct KIND {
    const char  *Name;
    UINTN       (*Count) ();
    void        (*Fail) (UINTN Nth, const std::set<std::string> &Skip);
  } const Kinds[] = {
    { "allocation", Emu::AllocationAttempts, [] (UINTN Nth, const std::set<std::string> &) { Emu::FailAllocation (Nth); } },
    { "call", Emu::RefusableCalls, [] (UINTN Nth, const std::set<std::string> &Skip) { Emu::FailCall (Nth, EFI_DEVICE_ERROR, Skip); } },
  };

  for (const Bytes &Stored : { Bytes {}, Bytes { 0x00, 0x08, 0x00, 0x01, 0x01, 0x07 } }) {
  for (const KIND &Kind : Kinds) {
    SCOPED_TRACE ("a stored record of " + std::to_string (Stored.size ()) + " bytes");
    UINTN Faults = 0;
    Emu::CHILD_RESULT Probe = Emu::RunInChild ([&] {
      if (!Stored.empty ()) {
        PutApeiConfig (Stored);
      }
      Kind.Fail (0, Unanswerable);
      UINTN Before = Kind.Count ();
      EXPECT_EQ (Emu::StartModule (), EFI_SUCCESS);
      std::printf ("faults=%zu\n", static_cast<size_t> (Kind.Count () - Before));
    });
    ASSERT_TRUE (Probe.Exited && (Probe.ExitCode == 0)) << Probe;
    ASSERT_EQ (std::sscanf (Probe.Output.c_str (), "faults=%zu", &Faults), 1) << Probe;

    UINTN Failed = 0;
    for (UINTN Nth = 1; Nth <= Faults; Nth++) {
      Emu::CHILD_RESULT First = Emu::Boot ({}, [&] {
        if (!Stored.empty ()) {
          PutApeiConfig (Stored);
        }
        Kind.Fail (Nth, Unanswerable);
        EFI_STATUS Status = Emu::StartModule ();
        if (EFI_ERROR (Status)) {
          std::printf ("failed\n");
          // Taken back, or never touched when the start failed before it wrote.
          std::optional<Emu::VARIABLE> Left = ApeiConfig ();
          EXPECT_TRUE (!Left.has_value () || (!Stored.empty () && (Left->Data == Stored))) << "left " << ::testing::PrintToString (Left->Data);
        }
      });
      EXPECT_TRUE (First.Exited && (First.ExitCode == 0)) << Kind.Name << " " << Nth << ": " << First;
      Failed += (First.Output.find ("failed\n") != std::string::npos) ? 1 : 0;

      Emu::CHILD_RESULT Next = Emu::Boot (First.NonVolatile, [] {
        ASSERT_EQ (Emu::StartModule (), EFI_SUCCESS);
        EXPECT_EQ (ApeiConfig ()->Data, kDefaults);
      });
      EXPECT_TRUE (Next.Exited && (Next.ExitCode == 0)) << "the boot after " << Kind.Name << " " << Nth << " failed: " << Next;
    }
    EXPECT_GT (Failed, 3u) << Kind.Name << ": the faults did not fail the start";
    std::printf ("%s: %zu of %zu faults failed the start\n", Kind.Name, static_cast<size_t> (Failed), static_cast<size_t> (Faults));
  }
  }
}

// Another driver opens the page's configuration access BY_DRIVER as soon as it is installed: when the start
// fails, its clean-up cannot withdraw it.
struct HOLDER {
  EFI_HANDLE  Agent;
  VOID        *Registration;
};

VOID EFIAPI HoldConfigAccessOpen (EFI_EVENT, VOID *Context)
{
  auto       *Holder = static_cast<HOLDER *> (Context);
  EFI_HANDLE Handle  = nullptr;
  UINTN      Size    = sizeof (Handle);
  while (!EFI_ERROR (Emu::BootServices ()->LocateHandle (ByRegisterNotify, nullptr, Holder->Registration, &Size, &Handle))) {
    VOID *Interface = nullptr;
    EXPECT_EQ (Emu::BootServices ()->OpenProtocol (Handle, &gEfiHiiConfigAccessProtocolGuid, &Interface, Holder->Agent, Handle,
                                                   EFI_OPEN_PROTOCOL_BY_DRIVER),
               EFI_SUCCESS);
    Size = sizeof (Handle);
  }
}

// What stays installed is not freed: the record that holds the interface is left allocated (a leak is the
// lesser harm than a handle pointing at freed pool), the start answers its own failure as before, the page's
// package list goes, and the handlers that can still be reached find their record.
TEST_F (DriverBoot, AnInterfaceTheCleanUpCannotWithdrawKeepsItsRecord)
{
  static constexpr EFI_GUID kHolderGuid = { 0x6a1b2c3d, 0x4e5f, 0x4a6b, { 0x8c, 0x7d, 0x9e, 0x0f, 0x1a, 0x2b, 0x3c, 0x4d } };
  static UINT8              Marker;
  const Bytes               Refused = { 0x02, 0x00, 0x00, 0x00, 0x00 };   // no option of APEI Support: the start fails
  HOLDER                    Holder  = { Emu::InstallProtocol (kHolderGuid, &Marker), nullptr };
  EFI_EVENT                 Event   = nullptr;
  ASSERT_NE (Holder.Agent, nullptr);
  ASSERT_EQ (Emu::BootServices ()->CreateEvent (EVT_NOTIFY_SIGNAL, TPL_CALLBACK, HoldConfigAccessOpen, &Holder, &Event), EFI_SUCCESS);
  ASSERT_EQ (Emu::BootServices ()->RegisterProtocolNotify (&gEfiHiiConfigAccessProtocolGuid, Event, &Holder.Registration), EFI_SUCCESS);
  PutApeiConfig (Refused);

  EXPECT_EQ (Emu::StartModule (), EFI_INVALID_PARAMETER);
  EXPECT_EQ (ApeiConfig ()->Data, Refused);
  EXPECT_TRUE (PagePackageLists ().empty ());
  EXPECT_FALSE (ImageHasDebugMask ()) << "the destructors did not run";
  std::vector<EFI_HANDLE> Handles = ConfigAccessHandles ();
  ASSERT_EQ (Handles.size (), 1u) << "the interface held open was withdrawn";
  auto *Access = static_cast<EFI_HII_CONFIG_ACCESS_PROTOCOL *> (Emu::InterfaceOn (Handles[0], gEfiHiiConfigAccessProtocolGuid).value_or (nullptr));
  ASSERT_NE (Access, nullptr);
  const UINT8 *Record = reinterpret_cast<const UINT8 *> (Access) - offsetof (TARNEL_PRIVATE_DATA, ConfigAccess);
  ASSERT_TRUE (Emu::IsPoolBlock (Record)) << "the installed interface lies in freed pool";
  EXPECT_EQ (Emu::PoolBlockSize (Record), sizeof (TARNEL_PRIVATE_DATA));
  EXPECT_EQ (Emu::PoolStats ().Outstanding, 1u) << "only the record that holds the interface stays";

  EFI_STRING Progress = nullptr;
  EFI_STRING Results  = nullptr;
  ASSERT_EQ (Access->ExtractConfig (Access, nullptr, &Progress, &Results), EFI_SUCCESS);
  EXPECT_EQ (Narrow (Results), Narrow (ApeiConfigHeader ()) + "&OFFSET=0&WIDTH=0000000000000005&VALUE=0000000002");
  Emu::BootServices ()->FreePool (Results);
  Emu::BootServices ()->CloseEvent (Event);
}

TEST_F (DriverBoot, SecondBootKeepsWhatTheFirstSaved)
{
  Emu::CHILD_RESULT First = Emu::Boot ({}, [] { ASSERT_EQ (Emu::StartModule (), EFI_SUCCESS); });
  ASSERT_TRUE (First.Exited && First.ExitCode == 0) << First;
  Emu::CHILD_RESULT Second = Emu::Boot (First.NonVolatile, [] {
    UINTN WritesBefore = Emu::CallCount ("SetVariable");
    ASSERT_EQ (Emu::StartModule (), EFI_SUCCESS);
    EXPECT_EQ (Emu::CallCount ("SetVariable"), WritesBefore);
    EXPECT_EQ (ApeiConfig ()->Data, kDefaults);
  });
  EXPECT_TRUE (Second.Exited && Second.ExitCode == 0) << Second;
}


// The number (as Emu::FailAllocation or Emu::FailCall counts from the start) of a start's first allocation or
// platform call made inside Function, found by a start that keeps its sites; 0 when there is none.
UINTN StartSiteIn (bool Calls, const char *Function)
{
  Emu::KeepCallSites (true);
  Emu::KeepCallSites (false);
  Emu::CHILD_RESULT Probe = Emu::RunInChild ([Calls, Function] {
    Emu::KeepCallSites (true);
    (VOID)Emu::StartModule ();
    std::vector<Emu::CALL_SITE> Sites = Calls ? Emu::CallSites () : Emu::AllocationSites ();
    for (size_t Index = 0; Index < Sites.size (); Index++) {
      if (Sites[Index].In (Function)) {
        std::printf ("nth=%zu\n", Index + 1);
        return;
      }
    }
  });
  size_t Nth = 0;
  return (std::sscanf (Probe.Output.c_str (), "nth=%zu", &Nth) == 1) ? Nth : 0;
}

// The assertions whose lines the driver's contract fixes, each raised by the failure it guards: one record
// of the driver's unit, with that line and that text.
TEST_F (DriverBoot, AssertionsCarryTheLinesAndTextsTheContractFixes)
{
  const UINTN Installation     = StartSiteIn (true, "InstallDriverProtocols");
  const UINTN HeaderAllocation = StartSiteIn (false, "HiiConstructConfigHdr");
  const UINTN RecordAllocation = StartSiteIn (false, "TarnelInit");
  ASSERT_NE (Installation * HeaderAllocation * RecordAllocation, 0u);
  struct CASE {
    const char           *Why;
    std::function<void ()> Run;
    UINT32               Line;
    const char           *Text;
  };
  const CASE Cases[] = {
    { "the installation is refused",
      [Installation] {
        Emu::FailCall (Installation, EFI_OUT_OF_RESOURCES);
        (VOID)Emu::StartModule ();
        EXPECT_THAT (Emu::DebugText (DEBUG_ERROR), HasSubstr ("\nASSERT_EFI_ERROR (Status = Out of Resources)\n"));
      },
      518, "!EFI_ERROR (Status)" },
    { "the header cannot be built",
      [HeaderAllocation] {
        Emu::FailAllocation (HeaderAllocation);
        EXPECT_EQ (Emu::StartModule (), EFI_OUT_OF_RESOURCES);
      },
      548, "ConfigRequestHdr != ((void *) 0)" },
    { "the clean-up finds no record",
      [RecordAllocation] {
        Emu::FailAllocation (RecordAllocation);
        EXPECT_EQ (Emu::StartModule (), EFI_OUT_OF_RESOURCES);
        EXPECT_EQ (TarnelCleanup (Emu::ImageHandle ()), EFI_SUCCESS);
      },
      410, "mPrivateData != ((void *) 0)" },
  };
  for (const CASE &Case : Cases) {
    Emu::CHILD_RESULT Result = Emu::RunInChild ([&Case] {
      Case.Run ();
      std::vector<Emu::ASSERTION> Driver;
      for (const Emu::ASSERTION &Assertion : Emu::Assertions ()) {
        if (Assertion.File == "ConfigUtility\\TarnelDxe\\Tarnel") {
          Driver.push_back (Assertion);
        }
      }
      ASSERT_EQ (Driver.size (), 1u);
      EXPECT_EQ (Driver[0].Line, Case.Line);
      EXPECT_EQ (Driver[0].Description, Case.Text);
    });
    EXPECT_TRUE (Result.Exited && (Result.ExitCode == 0)) << Case.Why << ": " << Result;
  }
}

// Called after a good start, the clean-up takes back the page and the handle and answers success.
TEST_F (DriverBoot, TheCleanUpOfARunningDriverTakesEverythingBack)
{
  ASSERT_EQ (Emu::StartModule (), EFI_SUCCESS);
  ASSERT_EQ (ConfigAccessHandles ().size (), 1u);
  EXPECT_EQ (TarnelCleanup (Emu::ImageHandle ()), EFI_SUCCESS);
  EXPECT_TRUE (ConfigAccessHandles ().empty ());
  EXPECT_TRUE (PagePackageLists ().empty ());
  EXPECT_TRUE (Emu::Assertions ().empty ());
}

// Whoever holds the configuration access interface finds the private record around it by its signature.
TEST_F (DriverBoot, TheRecordAroundTheInterfaceCarriesItsSignature)
{
  ASSERT_EQ (Emu::StartModule (), EFI_SUCCESS);
  std::vector<EFI_HANDLE> Handles = ConfigAccessHandles ();
  ASSERT_EQ (Handles.size (), 1u);
  VOID *Interface = nullptr;
  ASSERT_EQ (Emu::BootServices ()->HandleProtocol (Handles[0], &gEfiHiiConfigAccessProtocolGuid, &Interface), EFI_SUCCESS);
  const auto *Record = reinterpret_cast<const TARNEL_PRIVATE_DATA *> (static_cast<UINT8 *> (Interface) - offsetof (TARNEL_PRIVATE_DATA, ConfigAccess));
  EXPECT_EQ (Record->Signature, static_cast<UINTN> (TARNEL_PRIVATE_SIGNATURE));
}

// The clean-up answers success also when the interface cannot be withdrawn and its record stays.
TEST_F (DriverBoot, TheCleanUpAnswersSuccessWhenItCannotWithdrawTheInterface)
{
  ASSERT_EQ (Emu::StartModule (), EFI_SUCCESS);
  ASSERT_TRUE (Emu::FailService ("UninstallMultipleProtocolInterfaces", EFI_ACCESS_DENIED));
  EXPECT_EQ (TarnelCleanup (Emu::ImageHandle ()), EFI_SUCCESS);
  EXPECT_EQ (ConfigAccessHandles ().size (), 1u);
}

}  // namespace
