// Events, event groups, task priority levels and the order in which notifications run.
#include "Platform/Emulator/EmuInternal.h"
#include "Platform/Emulator/EmuTest.h"

#include <string>
#include <vector>

namespace {

using Emu::EmulatorTest;

// The group GUIDs differ in their last byte alone, so an event of group B that stays silent shows
// that the whole GUID is compared.
EFI_GUID mGroupA = { 0x1e0b4a6e, 0x2f7d, 0x4c35, { 0x9a, 0x61, 0x0c, 0x4d, 0x3b, 0x88, 0x10, 0x01 } };
EFI_GUID mGroupB = { 0x1e0b4a6e, 0x2f7d, 0x4c35, { 0x9a, 0x61, 0x0c, 0x4d, 0x3b, 0x88, 0x10, 0x02 } };

// What ran, in order: the context's name and the TPL it ran at.
std::vector<std::string> mLog;

// Shared notification function. Context must point to a NUL-terminated name that is still alive
// when the notification runs. The TPL is read during the run, so an event named "a" created at
// TPL_CALLBACK logs "a@8".
VOID EFIAPI Record (IN EFI_EVENT, IN VOID *Context)
{
  mLog.push_back (std::string (static_cast<const char *> (Context)) + "@" + std::to_string (Emu::CurrentTpl ()));
}

// Fixture for the tests below. Signal creates an event whose name is its context, a boot service
// makes Record run, and Record appends to mLog, which the test compares as a whole. One comparison
// therefore checks which notifications ran, in what order and at which TPL.
class EventTest : public EmulatorTest {
protected:
  EFI_BOOT_SERVICES *Bs = Emu::BootServices ();

  void SetUp () override
  {
    EmulatorTest::SetUp ();
    // mLog is global and outlives the fixture object; entries left by an earlier test in the same
    // process would break this test's comparisons.
    mLog.clear ();
  }

  // Creates an EVT_NOTIFY_SIGNAL event with Record as its function and returns it not yet
  // signalled. A null Group makes an event that belongs to no group. A failed create is reported
  // as a test failure, but the test goes on with the returned value.
  EFI_EVENT Signal (EFI_TPL Tpl, const char *Name, const EFI_GUID *Group = nullptr)
  {
    EFI_EVENT Event = nullptr;
    // The const_cast is needed because a context is a plain VOID pointer; Record only reads
    // through it.
    EXPECT_EQ (Bs->CreateEventEx (EVT_NOTIFY_SIGNAL, Tpl, Record, const_cast<char *> (Name), Group, &Event), EFI_SUCCESS);
    return Event;
  }
};

// One call of CreateEventEx and the status it must answer. WithNotify chooses between Record and a
// null function; Name only labels a failing row.
struct CREATE_CASE {
  const char        *Name;
  UINT32            Type;
  EFI_TPL           Tpl;
  bool              WithNotify;
  const EFI_GUID    *Group;
  EFI_STATUS        Expected;
};

TEST_F (EventTest, CreateEventChecksItsArguments)
{
  // The refused rows pin the rules: a signal event needs a function, signal and wait exclude each
  // other, and the notification TPL must lie between TPL_APPLICATION and TPL_HIGH_LEVEL, neither
  // included. The plain timer may sit at TPL_APPLICATION because it has no function. The
  // exit-boot-services type already implies its group, so naming another is refused.
  const CREATE_CASE Cases[] = {
    { "signal at callback", EVT_NOTIFY_SIGNAL, TPL_CALLBACK, true, nullptr, EFI_SUCCESS },
    { "signal at notify in a group", EVT_NOTIFY_SIGNAL, TPL_NOTIFY, true, &mGroupA, EFI_SUCCESS },
    { "wait", EVT_NOTIFY_WAIT, TPL_CALLBACK, true, nullptr, EFI_SUCCESS },
    { "plain timer", EVT_TIMER, TPL_APPLICATION, false, nullptr, EFI_SUCCESS },
    { "exit-boot-services type", EVT_SIGNAL_EXIT_BOOT_SERVICES, TPL_CALLBACK, true, nullptr, EFI_SUCCESS },
    { "signal without a function", EVT_NOTIFY_SIGNAL, TPL_CALLBACK, false, nullptr, EFI_INVALID_PARAMETER },
    { "signal and wait", EVT_NOTIFY_SIGNAL | EVT_NOTIFY_WAIT, TPL_CALLBACK, true, nullptr, EFI_INVALID_PARAMETER },
    { "notify at application", EVT_NOTIFY_SIGNAL, TPL_APPLICATION, true, nullptr, EFI_INVALID_PARAMETER },
    { "notify at high level", EVT_NOTIFY_SIGNAL, TPL_HIGH_LEVEL, true, nullptr, EFI_INVALID_PARAMETER },
    { "unknown type bit", EVT_NOTIFY_SIGNAL | 0x4, TPL_CALLBACK, true, nullptr, EFI_INVALID_PARAMETER },
    { "exit-boot-services type with a group", EVT_SIGNAL_EXIT_BOOT_SERVICES, TPL_CALLBACK, true, &mGroupA,
      EFI_INVALID_PARAMETER },
  };
  for (const CREATE_CASE &Case : Cases) {
    EFI_EVENT Event = nullptr;
    // The context is null here, which Record could not turn into a string; that does no harm
    // because these events are closed without being signalled.
    EFI_STATUS Status = Bs->CreateEventEx (Case.Type, Case.Tpl, Case.WithNotify ? Record : nullptr, nullptr, Case.Group, &Event);
    EXPECT_EQ (Status, Case.Expected) << Case.Name;
    // A refused create must leave the caller's event pointer null, not just return an error.
    EXPECT_EQ (Event != nullptr, Case.Expected == EFI_SUCCESS) << Case.Name;
    if (Event != nullptr) {
      EXPECT_EQ (Bs->CloseEvent (Event), EFI_SUCCESS) << Case.Name;
    }
  }
  EXPECT_EQ (Bs->CreateEvent (EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Record, nullptr, nullptr), EFI_INVALID_PARAMETER);
  // Accepted events were closed in the loop, so any count above zero would mean that a refused
  // create left an event behind.
  EXPECT_EQ (Emu::EventCount (), 0u);
}

TEST_F (EventTest, SignalRunsTheNotificationAtItsTpl)
{
  EFI_EVENT Event = Signal (TPL_CALLBACK, "a");
  // The test runs at TPL_APPLICATION (4), below the event's TPL_CALLBACK (8), so the notification
  // has already finished when SignalEvent returns.
  EXPECT_EQ (Bs->SignalEvent (Event), EFI_SUCCESS);
  EXPECT_EQ (mLog, (std::vector<std::string> { "a@8" }));
  EXPECT_EQ (Emu::CurrentTpl (), static_cast<EFI_TPL> (TPL_APPLICATION));
  // A signal event can be signalled again once its notification has run.
  Bs->SignalEvent (Event);
  EXPECT_EQ (mLog.size (), 2u);
  Bs->CloseEvent (Event);
}

// While the TPL is at or above a notification's, it waits; RestoreTPL runs what is pending,
// highest TPL first and in signal order within a TPL. A second signal before it ran adds nothing.
TEST_F (EventTest, PendingNotificationsRunOnRestoreHighestFirst)
{
  EFI_EVENT C1 = Signal (TPL_CALLBACK, "c1");
  EFI_EVENT C2 = Signal (TPL_CALLBACK, "c2");
  EFI_EVENT N1 = Signal (TPL_NOTIFY, "n1");
  // At TPL_HIGH_LEVEL no notification can run, so the four signals below pile up and their order
  // can be observed on the way down.
  EFI_TPL Old = Bs->RaiseTPL (TPL_HIGH_LEVEL);
  EXPECT_EQ (Old, static_cast<EFI_TPL> (TPL_APPLICATION));
  Bs->SignalEvent (C1);
  Bs->SignalEvent (C2);
  // c1 is still pending, so this neither adds an entry nor moves c1 behind c2.
  Bs->SignalEvent (C1);
  Bs->SignalEvent (N1);
  EXPECT_TRUE (mLog.empty ());
  Bs->RestoreTPL (TPL_NOTIFY);
  EXPECT_TRUE (mLog.empty ()) << "TPL_NOTIFY notifications wait while the TPL is TPL_NOTIFY";
  // Lowering from 16 to 8 releases n1 alone: a notification needs a TPL strictly below its own, so
  // c1 and c2 at 8 wait for the last restore.
  Bs->RestoreTPL (TPL_CALLBACK);
  EXPECT_EQ (mLog, (std::vector<std::string> { "n1@16" }));
  Bs->RestoreTPL (Old);
  EXPECT_EQ (mLog, (std::vector<std::string> { "n1@16", "c1@8", "c2@8" }));
  for (EFI_EVENT Event : { C1, C2, N1 }) {
    Bs->CloseEvent (Event);
  }
}

// The probe the debug code uses: raising to TPL_HIGH_LEVEL answers the caller's TPL.
TEST_F (EventTest, RaiseAnswersTheCurrentTpl)
{
  // Starts away from the usual TPL_APPLICATION, so the 8 that comes back must be the real level
  // and not a default.
  Emu::SetTpl (TPL_CALLBACK);
  EFI_TPL Current = Bs->RaiseTPL (TPL_HIGH_LEVEL);
  Bs->RestoreTPL (Current);
  EXPECT_EQ (Current, static_cast<EFI_TPL> (TPL_CALLBACK));
  EXPECT_EQ (Emu::CurrentTpl (), static_cast<EFI_TPL> (TPL_CALLBACK));
}

// Both calls move the TPL the wrong way. Each is ignored, leaving the TPL at 16, and each adds one
// recorded failure, hence two. RaiseTPL still answers the old TPL.
TEST_F (EventTest, LoweringByRaiseOrRaisingByRestoreIsRecorded)
{
  Emu::SetTpl (TPL_NOTIFY);
  EXPECT_EQ (Bs->RaiseTPL (TPL_CALLBACK), static_cast<EFI_TPL> (TPL_NOTIFY));
  EXPECT_EQ (Emu::CurrentTpl (), static_cast<EFI_TPL> (TPL_NOTIFY));
  Bs->RestoreTPL (TPL_HIGH_LEVEL);
  EXPECT_EQ (Emu::CurrentTpl (), static_cast<EFI_TPL> (TPL_NOTIFY));
  EXPECT_EQ (Emu::Failures ().size (), 2u);
  Emu::ClearFailures ();
}

// A notification that signals a higher one: the higher one runs at once, inside it.
VOID EFIAPI SignalContextEvent (IN EFI_EVENT, IN VOID *Context)
{
  mLog.push_back ("outer@" + std::to_string (Emu::CurrentTpl ()));
  Emu::BootServices ()->SignalEvent (static_cast<EFI_EVENT> (Context));
  // Marks where the outer function resumes. Had the inner notification been deferred, the log
  // would read outer@8, outer-end, inner@16.
  mLog.push_back ("outer-end");
}

TEST_F (EventTest, NotificationsNestByTpl)
{
  // Inner has to exist first, because its event pointer is handed to Outer as the context that
  // SignalContextEvent signals.
  EFI_EVENT Inner = Signal (TPL_NOTIFY, "inner");
  EFI_EVENT Outer;
  ASSERT_EQ (Bs->CreateEvent (EVT_NOTIFY_SIGNAL, TPL_CALLBACK, SignalContextEvent, Inner, &Outer), EFI_SUCCESS);
  Bs->SignalEvent (Outer);
  EXPECT_EQ (mLog, (std::vector<std::string> { "outer@8", "inner@16", "outer-end" }));
  Bs->CloseEvent (Outer);
  Bs->CloseEvent (Inner);
}

TEST_F (EventTest, SignallingOneMemberSignalsTheGroup)
{
  EFI_EVENT A1 = Signal (TPL_CALLBACK, "a1", &mGroupA);
  EFI_EVENT A2 = Signal (TPL_NOTIFY, "a2", &mGroupA);
  EFI_EVENT B1 = Signal (TPL_CALLBACK, "b1", &mGroupB);
  Bs->SignalEvent (A1);
  // The TPL decides the order: a2 runs first although a1 was created first and is the one
  // signalled. b1 is missing because its group differs.
  EXPECT_EQ (mLog, (std::vector<std::string> { "a2@16", "a1@8" }));
  Bs->CloseEvent (A2);
  mLog.clear ();
  Bs->SignalEvent (A1);
  EXPECT_EQ (mLog, (std::vector<std::string> { "a1@8" })) << "a closed event leaves its group";
  Bs->CloseEvent (A1);
  Bs->CloseEvent (B1);
}

// An injected fault answers for the service and leaves the event as it was.
TEST_F (EventTest, InjectedFaultOnAnEventService)
{
  EFI_EVENT Event = Signal (TPL_CALLBACK, "f");
  ASSERT_TRUE (Emu::FailService ("SignalEvent", EFI_DEVICE_ERROR));
  // This fault lasts for one call: the first CloseEvent below fails and the second, on the same
  // event, succeeds.
  ASSERT_TRUE (Emu::FailService ("CloseEvent", EFI_OUT_OF_RESOURCES));
  EXPECT_EQ (Bs->SignalEvent (Event), EFI_DEVICE_ERROR);
  EXPECT_TRUE (mLog.empty ());
  EXPECT_EQ (Bs->CloseEvent (Event), EFI_OUT_OF_RESOURCES);
  // The faulted close did not reach the event, so it still counts and can still be closed.
  EXPECT_EQ (Emu::EventCount (), 1u);
  EXPECT_EQ (Bs->CloseEvent (Event), EFI_SUCCESS);
  EXPECT_EQ (Emu::EventCount (), 0u);
}

TEST_F (EventTest, ClosedEventIsRefusedAndRecorded)
{
  EFI_EVENT Event = Signal (TPL_CALLBACK, "x");
  // Raising above TPL_CALLBACK keeps the notification pending, so there is something for
  // CloseEvent to drop.
  Bs->RaiseTPL (TPL_NOTIFY);
  Bs->SignalEvent (Event);
  EXPECT_EQ (Bs->CloseEvent (Event), EFI_SUCCESS);
  // Back at TPL_APPLICATION, a notification that was still queued would run here and show in mLog.
  Bs->RestoreTPL (TPL_APPLICATION);
  EXPECT_TRUE (mLog.empty ()) << "closing drops a pending notification";
  EXPECT_EQ (Bs->SignalEvent (Event), EFI_INVALID_PARAMETER);
  EXPECT_EQ (Bs->CloseEvent (Event), EFI_INVALID_PARAMETER);
  EXPECT_EQ (Bs->CloseEvent (nullptr), EFI_INVALID_PARAMETER);
  // Three calls were refused but only two are recorded: closing a null event returns the error
  // without a failure entry.
  EXPECT_EQ (Emu::Failures ().size (), 2u) << "stale event pointers are the caller's fault";
  Emu::ClearFailures ();
}

UINTN mWaitCalls;

// Signals its own event on the second run only. Each of the three CheckEvent calls in the test
// finds the event unsignalled and runs this first, so the answers are not ready, success, not
// ready.
VOID EFIAPI SignalSelfOnSecondCheck (IN EFI_EVENT Event, IN VOID *)
{
  if (++mWaitCalls == 2) {
    Emu::BootServices ()->SignalEvent (Event);
  }
}

TEST_F (EventTest, CheckEventRunsAWaitNotificationUntilSignalled)
{
  mWaitCalls = 0;
  EFI_EVENT Wait;
  ASSERT_EQ (Bs->CreateEvent (EVT_NOTIFY_WAIT, TPL_CALLBACK, SignalSelfOnSecondCheck, nullptr, &Wait), EFI_SUCCESS);
  EXPECT_EQ (Bs->CheckEvent (Wait), EFI_NOT_READY);
  EXPECT_EQ (Bs->CheckEvent (Wait), EFI_SUCCESS);
  EXPECT_EQ (Bs->CheckEvent (Wait), EFI_NOT_READY) << "CheckEvent clears the signal";
  EFI_EVENT SignalType = Signal (TPL_CALLBACK, "s");
  // An EVT_NOTIFY_SIGNAL event cannot be polled, so CheckEvent refuses it whether or not it was
  // signalled.
  EXPECT_EQ (Bs->CheckEvent (SignalType), EFI_INVALID_PARAMETER);
  Bs->CloseEvent (Wait);
  Bs->CloseEvent (SignalType);
}

// Timer values count 100 ns units while Stall takes microseconds: 10000 units are 1000 µs and
// 25000 are 2500 µs. Both timers are set before the clock moves, so they share one starting point.
TEST_F (EventTest, TimersFireAsStallMovesTheClock)
{
  EFI_EVENT Once;
  EFI_EVENT Tick;
  ASSERT_EQ (Bs->CreateEvent (EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Record, const_cast<char *> ("once"), &Once), EFI_SUCCESS);
  ASSERT_EQ (Bs->CreateEvent (EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Record, const_cast<char *> ("tick"), &Tick), EFI_SUCCESS);
  ASSERT_EQ (Bs->SetTimer (Once, TimerRelative, 25000), EFI_SUCCESS);  // 2.5 ms
  ASSERT_EQ (Bs->SetTimer (Tick, TimerPeriodic, 10000), EFI_SUCCESS);  // every 1 ms
  // One microsecond short of the first tick at 1000, so nothing may fire yet.
  Bs->Stall (999);
  EXPECT_TRUE (mLog.empty ());
  Bs->Stall (3001);
  // The clock now stands at 4000 µs. Ticks fell due at 1000, 2000, 3000 and 4000, the last exactly
  // on the boundary, and "once" at 2500, between the second and third. Expired timers run in order
  // of due time even within one long stall.
  EXPECT_EQ (mLog, (std::vector<std::string> { "tick@8", "tick@8", "once@8", "tick@8", "tick@8" }));
  ASSERT_EQ (Bs->SetTimer (Tick, TimerCancel, 0), EFI_SUCCESS);
  // Five more ticks would fit into this stall, so a size that stays at 5 proves the cancel; it
  // also shows that "once" does not repeat.
  Bs->Stall (5000);
  EXPECT_EQ (mLog.size (), 5u);
  EFI_EVENT NotTimer = Signal (TPL_CALLBACK, "n");
  EXPECT_EQ (Bs->SetTimer (NotTimer, TimerRelative, 1), EFI_INVALID_PARAMETER);
  for (EFI_EVENT Event : { Once, Tick, NotTimer }) {
    Bs->CloseEvent (Event);
  }
}

TEST_F (EventTest, WaitForEventWaitsForATimer)
{
  EFI_EVENT Timer;
  // With no notification function the TPL is not checked, so 0 is accepted.
  ASSERT_EQ (Bs->CreateEvent (EVT_TIMER, 0, nullptr, nullptr, &Timer), EFI_SUCCESS);
  ASSERT_EQ (Bs->SetTimer (Timer, TimerRelative, 1000000), EFI_SUCCESS);
  // A value WaitForEvent cannot return for one event, so the 0 below must have been written by it.
  UINTN Index = 99;
  // The test never stalls here, so the wait itself has to carry the clock the 100 ms to the timer.
  EXPECT_EQ (Bs->WaitForEvent (1, &Timer, &Index), EFI_SUCCESS);
  EXPECT_EQ (Index, 0u);
  Emu::SetTpl (TPL_CALLBACK);
  EXPECT_EQ (Bs->WaitForEvent (1, &Timer, &Index), EFI_UNSUPPORTED) << "only at TPL_APPLICATION";
  Emu::SetTpl (TPL_APPLICATION);
  // Nothing can signal it any more: firmware would hang; the emulator says so.
  EXPECT_EQ (Bs->WaitForEvent (1, &Timer, &Index), EFI_UNSUPPORTED);
  // Two waits were refused, but only one of them is recorded as a failure.
  EXPECT_EQ (Emu::Failures ().size (), 1u);
  Emu::ClearFailures ();
  Bs->CloseEvent (Timer);
}

// ExitBootServices signals its group once, at the notifications' TPLs; afterwards boot services
// are refused (and recorded) while runtime services go on.
TEST_F (EventTest, ExitBootServicesSignalsItsGroupThenEndsBootServices)
{
  // This event joins by group GUID, while ByType below joins through its event type; one
  // ExitBootServices call must reach both.
  Signal (TPL_NOTIFY, "group", &gEfiEventExitBootServicesGuid);
  EFI_EVENT ByType;
  ASSERT_EQ (Bs->CreateEvent (EVT_SIGNAL_EXIT_BOOT_SERVICES, TPL_CALLBACK, Record, const_cast<char *> ("type"), &ByType),
            EFI_SUCCESS);
  UINTN Size = 0, Key = 0, DescriptorSize = 0;
  UINT32 Version = 0;
  // The probe with size 0 answers the size needed, which is then used for the buffer.
  EXPECT_EQ (Bs->GetMemoryMap (&Size, nullptr, &Key, &DescriptorSize, &Version), EFI_BUFFER_TOO_SMALL);
  // A std::vector rather than AllocatePool holds the map, because a pool call at this point would
  // change the map being read.
  std::vector<UINT8> Map (Size);
  ASSERT_EQ (Bs->GetMemoryMap (&Size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR *> (Map.data ()), &Key, &DescriptorSize, &Version),
            EFI_SUCCESS);
  // Refusing a wrong key must leave boot services running, so the caller can try again with the
  // right one.
  EXPECT_EQ (Bs->ExitBootServices (Emu::ImageHandle (), Key + 1), EFI_INVALID_PARAMETER) << "a stale map key";
  EXPECT_FALSE (Emu::BootServicesEnded ());
  ASSERT_EQ (Bs->ExitBootServices (Emu::ImageHandle (), Key), EFI_SUCCESS);
  // One entry for each event also shows that the refused call above signalled nothing.
  EXPECT_EQ (mLog, (std::vector<std::string> { "group@16", "type@8" }));
  EXPECT_TRUE (Emu::BootServicesEnded ());
  // The system table stops offering boot services and consoles, with its CRC kept right.
  EFI_SYSTEM_TABLE *St = Emu::SystemTable ();
  EXPECT_EQ (St->BootServices, nullptr);
  EXPECT_EQ (St->ConOut, nullptr);
  // The header's CRC is computed with its own field set to zero, so the stored value is put aside,
  // the field cleared, and the value put back afterwards.
  UINT32 Stored = St->Hdr.CRC32;
  St->Hdr.CRC32 = 0;
  UINT32 Computed = Emu::Internal::Crc32 (&St->Hdr, St->Hdr.HeaderSize);
  St->Hdr.CRC32 = Stored;
  EXPECT_EQ (Stored, Computed);

  VOID *Buffer;
  // Bs still holds the old table pointer, so the call reaches the service, which must refuse it by
  // itself.
  EXPECT_EQ (Bs->AllocatePool (EfiBootServicesData, 8, &Buffer), EFI_UNSUPPORTED);
  EXPECT_EQ (Emu::Failures ().size (), 1u);
  Emu::ClearFailures ();
  UINTN DataSize = 0;
  // EFI_NOT_FOUND is an ordinary answer for a missing variable, so the runtime service did its
  // work instead of refusing.
  EXPECT_EQ (Emu::RuntimeServices ()->GetVariable (const_cast<CHAR16 *> (u"X"), &mGroupA, nullptr, &DataSize, nullptr),
            EFI_NOT_FOUND);
  // The next boot's platform offers them again.
  Emu::Reset ();
  EXPECT_EQ (Emu::SystemTable ()->BootServices, Emu::BootServices ());
}

// Allocates and frees one small block. FreePool is reached only if the allocation succeeds, so the
// test's second record depends on AllocatePool still working while it is being recorded.
VOID EFIAPI AllocateInNotify (IN EFI_EVENT, IN VOID *)
{
  VOID *Buffer;
  if (!EFI_ERROR (Emu::BootServices ()->AllocatePool (EfiBootServicesData, 8, &Buffer))) {
    Emu::BootServices ()->FreePool (Buffer);
  }
}

// Pool calls change the memory map, which an exit-boot-services notification must leave alone.
TEST_F (EventTest, PoolUseInAnExitBootServicesNotificationIsRecorded)
{
  EFI_EVENT Event;
  ASSERT_EQ (Bs->CreateEventEx (EVT_NOTIFY_SIGNAL, TPL_CALLBACK, AllocateInNotify, nullptr, &gEfiEventExitBootServicesGuid, &Event),
            EFI_SUCCESS);
  Emu::SignalExitBootServices ();
  // The records come in call order, AllocatePool before FreePool. ASSERT is needed here because
  // the next lines index the list.
  ASSERT_EQ (Emu::Failures ().size (), 2u);
  EXPECT_NE (Emu::Failures ()[0].find ("AllocatePool called in an exit-boot-services notification"), std::string::npos);
  EXPECT_NE (Emu::Failures ()[1].find ("FreePool"), std::string::npos);
  Emu::ClearFailures ();
}

}  // namespace
