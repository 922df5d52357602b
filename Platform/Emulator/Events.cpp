// Events, event groups, timers on a virtual clock, and task priority levels. A notification runs
// at its own TPL, as soon as the current TPL is below it; pending ones run highest TPL first and
// in signal order within a TPL.
#include "Platform/Emulator/EmuInternal.h"

#include <array>
#include <cstdio>
#include <deque>
#include <memory>
#include <set>

namespace Emu {
namespace Internal {
namespace {

constexpr UINT64 EVENT_SIGNATURE = 0x544E5645554D45ULL;  // "EMUEVNT"
// A periodic timer fires at most this often within one step of the clock.
constexpr UINTN  TIMER_FIRINGS_PER_STEP = 100000;

// One event as the services see it. EFI_EVENT handles are plain pointers to these objects. Type,
// NotifyTpl and the group are fixed by Create (); the flags and timer fields change as the event
// is signalled, queued, armed and closed.
struct EVENT_OBJECT {
  UINT64            Signature = EVENT_SIGNATURE;
  UINT32            Type;
  EFI_TPL           NotifyTpl;
  EFI_EVENT_NOTIFY  Notify;
  VOID              *Context;
  bool              InGroup;
  EFI_GUID          Group;
  // Set by SignalOne (). It is cleared just before a signal notification runs, or when Check ()
  // reports the event as signalled.
  bool              Signaled = false;
  // True exactly while the event sits in its Pending list, so it is listed there at most once.
  bool              Queued = false;
  bool              Live = true;
  bool              TimerArmed = false;
  // Absolute time on the virtual clock, in the same units as EVENTS::Now; it matters only while
  // TimerArmed is set.
  UINT64            Deadline = 0;
  UINT64            Period = 0;  // 0: one-shot
};

// The whole state of this part of the platform: every event created, the pending notifications,
// the current TPL and the virtual clock. All owns the objects, while Live and Pending only point
// into it.
struct EVENTS {
  // Closed events stay here until Reset (), so a stale pointer never meets a new event.
  std::vector<std::unique_ptr<EVENT_OBJECT>>           All;
  std::set<const VOID *>                               Live;
  // One first-in, first-out list per TPL, indexed by the event's NotifyTpl; this gives signal
  // order within a level.
  std::array<std::deque<EVENT_OBJECT *>, TPL_HIGH_LEVEL + 1>  Pending;
  EFI_TPL                                              Tpl = TPL_APPLICATION;
  UINT64                                               Now = 0;
};

EVENTS mEvents;

EVENT_OBJECT *Find (EFI_EVENT Event)
{
  // The address is looked up before the cast, so a stale or foreign pointer is rejected without
  // being dereferenced.
  if ((Event == nullptr) || (mEvents.Live.count (Event) == 0)) {
    return nullptr;
  }
  return static_cast<EVENT_OBJECT *> (Event);
}

// A non-null argument that is not a live event: firmware would read freed or foreign memory.
EVENT_OBJECT *Lookup (EFI_EVENT Event, const char *Service)
{
  EVENT_OBJECT *Object = Find (Event);
  if ((Object == nullptr) && (Event != nullptr)) {
    FailFormat ("%s (%p): not a live event (closed, or never created)", Service, Event);
  }
  return Object;
}

// The common start of a service on one event: the call is counted and checked, and the event must
// be live. Null, with *Status set, when the service must answer at once.
EVENT_OBJECT *EnterWithEvent (SERVICE Service, EFI_EVENT Event, EFI_STATUS *Status)
{
  if (Refused (Service, Status)) {
    return nullptr;
  }
  EVENT_OBJECT *Object = Lookup (Event, ServiceName (Service));
  if (Object == nullptr) {
    *Status = EFI_INVALID_PARAMETER;
  }
  return Object;
}

// Only marks the notification as due; it runs when DispatchAbove () is next called with a level
// below NotifyTpl. Both callers check for a notify type first, so an event without a notification
// never gets here.
void Queue (EVENT_OBJECT &Event)
{
  if (!Event.Queued) {
    Event.Queued = true;
    mEvents.Pending[Event.NotifyTpl].push_back (&Event);
  }
}

void Unqueue (EVENT_OBJECT &Event)
{
  if (Event.Queued) {
    auto &List = mEvents.Pending[Event.NotifyTpl];
    for (auto It = List.begin (); It != List.end (); ++It) {
      if (*It == &Event) {
        List.erase (It);
        break;
      }
    }
    Event.Queued = false;
  }
}

// Signalling an event that is already signalled does nothing: two signals while the TPL holds the
// notification back lead to one run. This only queues, so the caller has to dispatch afterwards.
void SignalOne (EVENT_OBJECT &Event)
{
  if (!Event.Signaled) {
    Event.Signaled = true;
    if ((Event.Type & EVT_NOTIFY_SIGNAL) != 0) {
      Queue (Event);
    }
  }
}

// Runs every pending notification above Level, highest TPL first; the current TPL is that of the
// notification while it runs, and Level afterwards.
void DispatchAbove (EFI_TPL Level)
{
  for (;;) {
    // The search restarts from the top after each notification, because the one that just ran may
    // have queued something higher. With Level 4 and events pending at 8 and 16, the one at 16
    // runs first, then the one at 8, and the TPL ends at 4.
    EFI_TPL Top = TPL_HIGH_LEVEL;
    while ((Top > Level) && mEvents.Pending[Top].empty ()) {
      Top--;
    }
    if (Top <= Level) {
      break;
    }
    EVENT_OBJECT *Event = mEvents.Pending[Top].front ();
    // The event leaves the list and its flags are cleared before the call, so its notification can
    // signal the same event again and have it queued for another run. A wait event keeps its
    // Signaled flag, which Check () reads afterwards.
    mEvents.Pending[Top].pop_front ();
    Event->Queued = false;
    if ((Event->Type & EVT_NOTIFY_SIGNAL) != 0) {
      Event->Signaled = false;
    }
    mEvents.Tpl = Top;
    Event->Notify (Event, Event->Context);
    if (mEvents.Tpl != Top) {
      Fail ("a notification function returned at TPL " + std::to_string (mEvents.Tpl) + " instead of its own " +
            std::to_string (Top));
    }
  }
  mEvents.Tpl = Level;
}

// Members are visited in creation order, which becomes their order within a TPL. Nothing may be
// dispatched inside this loop: a notification that creates an event would grow All and invalidate
// the iteration.
void SignalGroupOf (const EFI_GUID &Group)
{
  for (auto &Event : mEvents.All) {
    if (Event->Live && Event->InGroup && SameGuid (Event->Group, Group)) {
      SignalOne (*Event);
    }
  }
}

// Notifications run at one of the two levels the UEFI text names for them; OVMF and U-Boot both
// refuse any other level, the ones between included.
bool ValidNotifyTpl (EFI_TPL Tpl)
{
  return (Tpl == TPL_CALLBACK) || (Tpl == TPL_NOTIFY);
}

EFI_STATUS Create (UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY Notify, CONST VOID *Context,
                   CONST EFI_GUID *EventGroup, EFI_EVENT *Event)
{
  if (Event == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  const EFI_GUID *Group = EventGroup;
  // These two types carry bits outside Known, so they are compared whole before the mask test
  // would reject them. Each is turned into membership of the matching event group, which lets a
  // group signal reach old-style and new-style events alike.
  if ((Type == EVT_SIGNAL_EXIT_BOOT_SERVICES) || (Type == EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE)) {
    // The two old-style group types may not name a group of their own.
    if (EventGroup != nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    Group = (Type == EVT_SIGNAL_EXIT_BOOT_SERVICES) ? &gEfiEventExitBootServicesGuid : &gEfiEventVirtualAddressChangeGuid;
  } else {
    constexpr UINT32 Known = EVT_TIMER | EVT_RUNTIME | EVT_NOTIFY_WAIT | EVT_NOTIFY_SIGNAL;
    if ((Type & ~Known) != 0) {
      return EFI_INVALID_PARAMETER;
    }
  }
  bool Waits   = (Type & EVT_NOTIFY_WAIT) != 0;
  bool Signals = (Type & EVT_NOTIFY_SIGNAL) != 0;
  if (Waits && Signals) {
    return EFI_INVALID_PARAMETER;
  }
  if (Waits || Signals) {
    if ((Notify == nullptr) || !ValidNotifyTpl (NotifyTpl)) {
      return EFI_INVALID_PARAMETER;
    }
  }
  auto Object       = std::make_unique<EVENT_OBJECT> ();
  Object->Type      = Type;
  // A notifying event has a level strictly between TPL_APPLICATION and TPL_HIGH_LEVEL, as checked
  // above. For the others the caller's NotifyTpl is ignored.
  Object->NotifyTpl = (Waits || Signals) ? NotifyTpl : TPL_APPLICATION;
  Object->Notify    = Notify;
  Object->Context   = const_cast<VOID *> (Context);
  Object->InGroup   = Group != nullptr;
  Object->Group     = (Group != nullptr) ? *Group : EFI_GUID {};
  *Event = Object.get ();
  // The raw pointer has to be recorded before the move below, which leaves Object empty.
  mEvents.Live.insert (Object.get ());
  mEvents.All.push_back (std::move (Object));
  return EFI_SUCCESS;
}

EFI_TPL EFIAPI EmuRaiseTpl (IN EFI_TPL NewTpl)
{
  Counted (SERVICE::RaiseTPL);
  EFI_TPL Old = mEvents.Tpl;
  if ((NewTpl < Old) || (NewTpl > TPL_HIGH_LEVEL)) {
    Fail ("RaiseTPL (" + std::to_string (NewTpl) + ") at TPL " + std::to_string (Old) + ": not a raise");
    return Old;
  }
  // No dispatch is needed here: raising the level cannot make a waiting notification eligible.
  mEvents.Tpl = NewTpl;
  return Old;
}

VOID EFIAPI EmuRestoreTpl (IN EFI_TPL OldTpl)
{
  Counted (SERVICE::RestoreTPL);
  if (OldTpl > mEvents.Tpl) {
    Fail ("RestoreTPL (" + std::to_string (OldTpl) + ") at TPL " + std::to_string (mEvents.Tpl) + ": not a restore");
    return;
  }
  // Notifications held back by the higher level run now, before the caller continues. Going from
  // 16 to 4 runs one pending at 8; going from 16 to 8 leaves it queued, since its level must be
  // above the new one.
  DispatchAbove (OldTpl);
}

EFI_STATUS EFIAPI EmuCreateEvent (IN UINT32 Type, IN EFI_TPL NotifyTpl, IN EFI_EVENT_NOTIFY NotifyFunction,
                                  IN VOID *NotifyContext, OUT EFI_EVENT *Event)
{
  EFI_STATUS Status;
  if (Refused (SERVICE::CreateEvent, &Status)) {
    return Status;
  }
  return Create (Type, NotifyTpl, NotifyFunction, NotifyContext, nullptr, Event);
}

EFI_STATUS EFIAPI EmuCreateEventEx (IN UINT32 Type, IN EFI_TPL NotifyTpl, IN EFI_EVENT_NOTIFY NotifyFunction,
                                    IN CONST VOID *NotifyContext, IN CONST EFI_GUID *EventGroup, OUT EFI_EVENT *Event)
{
  EFI_STATUS Status;
  if (Refused (SERVICE::CreateEventEx, &Status)) {
    return Status;
  }
  return Create (Type, NotifyTpl, NotifyFunction, NotifyContext, EventGroup, Event);
}

EFI_STATUS EFIAPI EmuSignalEvent (IN EFI_EVENT Event)
{
  EFI_STATUS Status;
  EVENT_OBJECT *Object = EnterWithEvent (SERVICE::SignalEvent, Event, &Status);
  if (Object == nullptr) {
    return Status;
  }
  // Signalling one member of a group signals the whole group.
  if (Object->InGroup) {
    SignalGroupOf (Object->Group);
  } else {
    SignalOne (*Object);
  }
  // Notifications above the caller's TPL finish before SignalEvent returns; those at or below it
  // stay queued until the level drops.
  DispatchAbove (mEvents.Tpl);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI EmuCloseEvent (IN EFI_EVENT Event)
{
  EFI_STATUS Status;
  EVENT_OBJECT *Object = EnterWithEvent (SERVICE::CloseEvent, Event, &Status);
  if (Object == nullptr) {
    return Status;
  }
  // Taking the event off its Pending list first ensures that a notification already queued does
  // not run after the close. The object itself remains in All.
  Unqueue (*Object);
  Object->Live       = false;
  Object->TimerArmed = false;
  Object->Signature  = 0;
  mEvents.Live.erase (Object);
  DropRegistrations (Object);
  return EFI_SUCCESS;
}

// The state of a wait event; running its notification first when it is not signalled yet.
EFI_STATUS Check (EVENT_OBJECT &Event)
{
  if ((Event.Type & EVT_NOTIFY_SIGNAL) != 0) {
    return EFI_INVALID_PARAMETER;
  }
  if (!Event.Signaled && ((Event.Type & EVT_NOTIFY_WAIT) != 0)) {
    // The notification is expected to signal the event if its condition holds. It runs at once
    // only when its TPL is above the current one; otherwise it stays queued and the answer is
    // EFI_NOT_READY.
    Queue (Event);
    DispatchAbove (mEvents.Tpl);
  }
  if (Event.Signaled) {
    // A successful check consumes the signal, so the next check starts from the unsignalled state.
    Event.Signaled = false;
    return EFI_SUCCESS;
  }
  return EFI_NOT_READY;
}

EFI_STATUS EFIAPI EmuCheckEvent (IN EFI_EVENT Event)
{
  EFI_STATUS Status;
  EVENT_OBJECT *Object = EnterWithEvent (SERVICE::CheckEvent, Event, &Status);
  if (Object == nullptr) {
    return Status;
  }
  // Time passes while a caller polls, so a polled timer comes due.
  AdvanceTime (10);
  return Check (*Object);
}

const EVENT_OBJECT *NextTimer ()
{
  const EVENT_OBJECT *Next = nullptr;
  for (auto &Event : mEvents.All) {
    // The strict comparison lets the timer created first win when two deadlines are equal.
    if (Event->Live && Event->TimerArmed && ((Next == nullptr) || (Event->Deadline < Next->Deadline))) {
      Next = Event.get ();
    }
  }
  return Next;
}

EFI_STATUS EFIAPI EmuWaitForEvent (IN UINTN NumberOfEvents, IN EFI_EVENT *Event, OUT UINTN *Index)
{
  EFI_STATUS Status;
  if (Refused (SERVICE::WaitForEvent, &Status)) {
    return Status;
  }
  if ((NumberOfEvents == 0) || (Event == nullptr) || (Index == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }
  if (mEvents.Tpl != TPL_APPLICATION) {
    return EFI_UNSUPPORTED;
  }
  // Nothing runs in parallel, so if no listed event is ready, only a timer can change that. The
  // clock then jumps straight to the nearest deadline: at time 100 with a deadline of 350 it
  // advances by 250. That timer need not be in the list, as its notification may signal an event
  // that is.
  for (;;) {
    for (UINTN Number = 0; Number < NumberOfEvents; Number++) {
      EVENT_OBJECT *Object = Lookup (Event[Number], "WaitForEvent");
      if (Object == nullptr) {
        *Index = Number;
        return EFI_INVALID_PARAMETER;
      }
      Status = Check (*Object);
      // Errors end the wait as well: an event of type EVT_NOTIFY_SIGNAL gives
      // EFI_INVALID_PARAMETER, with Index naming it.
      if (Status != EFI_NOT_READY) {
        *Index = Number;
        return Status;
      }
    }
    const EVENT_OBJECT *Timer = NextTimer ();
    if (Timer == nullptr) {
      Fail ("WaitForEvent would wait forever: no event can become signalled");
      return EFI_UNSUPPORTED;
    }
    AdvanceTime (Timer->Deadline - mEvents.Now);
  }
}

EFI_STATUS EFIAPI EmuSetTimer (IN EFI_EVENT Event, IN EFI_TIMER_DELAY Type, IN UINT64 TriggerTime)
{
  EFI_STATUS Status;
  EVENT_OBJECT *Object = EnterWithEvent (SERVICE::SetTimer, Event, &Status);
  if (Object == nullptr) {
    return Status;
  }
  if ((Object->Type & EVT_TIMER) == 0) {
    return EFI_INVALID_PARAMETER;
  }
  switch (Type) {
    case TimerCancel:
      // Cancelling stops future firings only; a signal or queued notification from an earlier
      // firing stays.
      Object->TimerArmed = false;
      return EFI_SUCCESS;
    case TimerRelative:
    case TimerPeriodic:
      // A trigger time of 0 means the next tick of the clock.
      Object->TimerArmed = true;
      Object->Deadline   = mEvents.Now + ((TriggerTime == 0) ? 1 : TriggerTime);
      // A periodic timer gets a period of at least 1, because 0 marks a one-shot and AdvanceTime
      // () relies on each firing moving the deadline forward.
      Object->Period     = (Type == TimerPeriodic) ? ((TriggerTime == 0) ? 1 : TriggerTime) : 0;
      return EFI_SUCCESS;
    default:
      return EFI_INVALID_PARAMETER;
  }
}

}  // namespace

// Destroys all event objects, so handles from before are dangling afterwards. The TPL returns to
// TPL_APPLICATION and the clock to 0.
void ResetEvents ()
{
  mEvents.All.clear ();
  mEvents = EVENTS {};
}

void InstallEventServices (EFI_BOOT_SERVICES &Bs)
{
  Bs.RaiseTPL      = EmuRaiseTpl;
  Bs.RestoreTPL    = EmuRestoreTpl;
  Bs.CreateEvent   = EmuCreateEvent;
  Bs.CreateEventEx = EmuCreateEventEx;
  Bs.SetTimer      = EmuSetTimer;
  Bs.WaitForEvent  = EmuWaitForEvent;
  Bs.SignalEvent   = EmuSignalEvent;
  Bs.CloseEvent    = EmuCloseEvent;
  Bs.CheckEvent    = EmuCheckEvent;
}

// All members are queued before the first one runs, so the highest TPL goes first across the whole
// group whatever the creation order.
void SignalEventGroup (const EFI_GUID &Group)
{
  SignalGroupOf (Group);
  DispatchAbove (mEvents.Tpl);
}

// Unlike the SignalEvent service, this signals just the one event even if it belongs to a group,
// and the call is not counted or subject to injected faults.
void SignalEventNow (EFI_EVENT Event)
{
  QueueSignal (Event);
  DispatchAbove (mEvents.Tpl);
}

void QueueSignal (EFI_EVENT Event)
{
  // An event that is null or already closed is ignored, without recording a failure.
  if (EVENT_OBJECT *Object = Find (Event)) {
    SignalOne (*Object);
  }
}

// Holds back notifications at TPL_NOTIFY and below until LeaveLock () gets the returned level. A
// caller already at a higher level keeps it.
EFI_TPL EnterLock ()
{
  EFI_TPL Old = mEvents.Tpl;
  if (Old < TPL_NOTIFY) {
    mEvents.Tpl = TPL_NOTIFY;
  }
  return Old;
}

void LeaveLock (EFI_TPL OldTpl)
{
  DispatchAbove (OldTpl);
}

// Null gives false silently; any other pointer that is not a live event is also recorded as a
// failure under the name Service.
bool IsLiveEvent (EFI_EVENT Event, const char *Service)
{
  return Lookup (Event, Service) != nullptr;
}

// Fires due timers in deadline order and then sets the clock to the target. From time 0, a timer
// with period 10 and a step of 25 fires at 10 and 20; the clock ends at 25 with the next deadline
// at 30.
void AdvanceTime (UINT64 Ticks)
{
  UINT64 Target = mEvents.Now + Ticks;
  UINTN  Firings = 0;
  for (;;) {
    EVENT_OBJECT *Timer = const_cast<EVENT_OBJECT *> (NextTimer ());
    // The firing count is shared by all timers that come due in this step.
    if ((Timer == nullptr) || (Timer->Deadline > Target) || (Firings++ >= TIMER_FIRINGS_PER_STEP)) {
      break;
    }
    // The clock stands at the deadline while the notification runs, so a relative timer set from
    // there counts from the firing, not from the end of the step.
    mEvents.Now = Timer->Deadline;
    if (Timer->Period != 0) {
      // The timer is moved on or disarmed before its notification runs, so that a SetTimer call
      // made there is not overwritten. Adding to the old deadline keeps the period free of drift.
      Timer->Deadline += Timer->Period;
    } else {
      Timer->TimerArmed = false;
    }
    SignalOne (*Timer);
    DispatchAbove (mEvents.Tpl);
  }
  mEvents.Now = Target;
}

}  // namespace Internal

EFI_TPL CurrentTpl ()
{
  return Internal::mEvents.Tpl;
}

void SetTpl (EFI_TPL Tpl)
{
  Internal::EnsurePlatform ();
  Internal::mEvents.Tpl = Tpl;
}

UINTN EventCount ()
{
  Internal::EnsurePlatform ();
  return Internal::mEvents.Live.size ();
}

std::vector<std::string> OpenEvents ()
{
  Internal::EnsurePlatform ();
  std::vector<std::string> Names;
  // All keeps creation order, whereas Live is sorted by address, so the walk goes over All and
  // uses Live only as a filter.
  for (const auto &Object : Internal::mEvents.All) {
    if (Internal::mEvents.Live.count (Object.get ()) != 0) {
      Names.push_back ((Object->Notify == nullptr) ? "no notification" : Internal::FunctionName (reinterpret_cast<const void *> (Object->Notify)));
    }
  }
  return Names;
}

}  // namespace Emu
