// The handle and protocol database: handles with protocol interfaces, open records, protocol
// notifications, and the services that search them.
#include "Platform/Emulator/EmuInternal.h"

#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <set>

namespace Emu {
namespace Internal {
namespace {

constexpr UINT64 HANDLE_SIGNATURE       = 0x4C444E48554D45ULL;  // "EMUHNDL"
constexpr UINT64 REGISTRATION_SIGNATURE = 0x474552554D45ULL;    // "EMUREG"
// Device paths longer than this are taken as malformed.
constexpr UINTN  DEVICE_PATH_LIMIT = 0x10000;

struct PROTOCOL_ENTRY;
struct HANDLE_OBJECT;

// One protocol on one handle. The handle's Interfaces owns it, while the protocol's Instances
// holds a plain pointer to the same object, so it has to leave both lists together, as Remove
// does.
struct INTERFACE_ENTRY {
  PROTOCOL_ENTRY                                    *Protocol;
  HANDLE_OBJECT                                     *Handle;
  VOID                                              *Interface;
  // One record per agent, controller and attributes; opening again with the same three raises
  // OpenCount instead of adding a record.
  std::vector<EFI_OPEN_PROTOCOL_INFORMATION_ENTRY>  Opens;
};

// Its address is the EFI_HANDLE callers hold. Interfaces are held by unique_ptr, so pointers to
// them stay valid when the vector grows.
struct HANDLE_OBJECT {
  UINT64                                         Signature = HANDLE_SIGNATURE;
  std::vector<std::unique_ptr<INTERFACE_ENTRY>>  Interfaces;  // in installation order
};

// One RegisterProtocolNotify call; its address is the registration key the caller gets.
// DropRegistrations clears Live but keeps the object, so a later registration cannot get the same
// address and be taken for this one.
struct REGISTRATION {
  UINT64                                        Signature = REGISTRATION_SIGNATURE;
  PROTOCOL_ENTRY                                *Protocol;
  EFI_EVENT                                     Event;
  bool                                          Live = true;
  // Installations since registering that no search has reported yet.
  std::deque<std::pair<HANDLE_OBJECT *, VOID *>>  Fresh;
};

// Everything known about one protocol GUID. It can exist with no instances, either because a
// notification was registered before the first installation or because the last instance was
// removed.
struct PROTOCOL_ENTRY {
  EFI_GUID                         Guid;       // lives until Reset (): ProtocolsPerHandle points here
  std::vector<INTERFACE_ENTRY *>   Instances;  // in installation order
  std::vector<REGISTRATION *>      Notifies;
};

// Owns the whole database. The unique_ptr containers decide how long objects live; the plain
// pointers between handles, interfaces, protocols and registrations rely on them.
struct HANDLES {
  std::map<EFI_GUID, std::unique_ptr<PROTOCOL_ENTRY>, GUID_LESS>  Protocols;
  // Handles with no protocol left are dead but stay here until Reset (), so that a stale handle
  // is never mistaken for a new one.
  std::vector<std::unique_ptr<HANDLE_OBJECT>>                    All;
  // The handles that still carry a protocol. A pointer from a caller is looked up here by value
  // before it is dereferenced, so an unknown or stale one is rejected without reading its memory.
  std::set<const VOID *>                                         Live;
  std::vector<std::unique_ptr<REGISTRATION>>                     Registrations;
  // Same role as Live, for registration keys passed to the locate services.
  std::set<const VOID *>                                         LiveRegistrations;
};

HANDLES mHandles;

// RAII form of the database lock: notifications caused inside run when it ends.
struct LOCK {
  // EnterLock returns the previous TPL and the destructor hands it back, so every early return in
  // a scope holding a LOCK restores it.
  EFI_TPL Old = EnterLock ();
  ~LOCK () { LeaveLock (Old); }
};

// Creates the entry on first use, so a GUID can be registered for before anything is installed.
// Searches use Protocols.find instead, which adds no empty entries.
PROTOCOL_ENTRY &ProtocolFor (const EFI_GUID &Guid)
{
  auto &Slot = mHandles.Protocols[Guid];
  if (!Slot) {
    Slot = std::make_unique<PROTOCOL_ENTRY> ();
    Slot->Guid = Guid;
  }
  return *Slot;
}

// Returns null for a null, unknown or dead handle. The cast is valid only because membership in
// Live has been checked first.
HANDLE_OBJECT *FindHandle (EFI_HANDLE Handle)
{
  if ((Handle == nullptr) || (mHandles.Live.count (Handle) == 0)) {
    return nullptr;
  }
  return static_cast<HANDLE_OBJECT *> (Handle);
}

// A handle holds at most one interface per GUID, as Install refuses a second, so the first match
// is the only one.
INTERFACE_ENTRY *FindInterface (HANDLE_OBJECT &Handle, const EFI_GUID &Guid)
{
  for (auto &Entry : Handle.Interfaces) {
    if (SameGuid (Entry->Protocol->Guid, Guid)) {
      return Entry.get ();
    }
  }
  return nullptr;
}

// Turns a caller's key into a registration, or null when it was never issued or its event has been
// dropped.
REGISTRATION *FindRegistration (VOID *Registration)
{
  if (mHandles.LiveRegistrations.count (Registration) == 0) {
    return nullptr;
  }
  return static_cast<REGISTRATION *> (Registration);
}

// Handle may be dead by now, but its object stays allocated, so its address cannot belong to a
// newer handle. Comparing Interface as well rules out an installation whose pointer has since been
// replaced by a reinstall.
bool StillInstalled (HANDLE_OBJECT *Handle, PROTOCOL_ENTRY *Protocol, VOID *Interface)
{
  if (mHandles.Live.count (Handle) == 0) {
    return false;
  }
  INTERFACE_ENTRY *Entry = FindInterface (*Handle, Protocol->Guid);
  return (Entry != nullptr) && (Entry->Interface == Interface);
}

// The next installation a registration has not reported yet; consumed when Take is set.
INTERFACE_ENTRY *NextFresh (REGISTRATION &Registration, bool Take)
{
  // Entries at the front that are no longer installed are discarded even when Take is false. For
  // example, with A removed and B still installed, a peek drops A and returns B, and B stays
  // queued until a call with Take set.
  while (!Registration.Fresh.empty ()) {
    auto [Handle, Interface] = Registration.Fresh.front ();
    if (StillInstalled (Handle, Registration.Protocol, Interface)) {
      if (Take) {
        Registration.Fresh.pop_front ();
      }
      return FindInterface (*Handle, Registration.Protocol->Guid);
    }
    Registration.Fresh.pop_front ();
  }
  return nullptr;
}

// Called for both installs and reinstalls. The installation is queued in Fresh before the event is
// signalled, so a notification that searches with its registration finds it.
void Announce (INTERFACE_ENTRY &Entry)
{
  for (REGISTRATION *Registration : Entry.Protocol->Notifies) {
    Registration->Fresh.push_back ({ Entry.Handle, Entry.Interface });
    QueueSignal (Registration->Event);
  }
}

// The new handle is live at once but has no interfaces; Install, the only caller, adds the first
// one straight away.
HANDLE_OBJECT *NewHandle ()
{
  mHandles.All.push_back (std::make_unique<HANDLE_OBJECT> ());
  HANDLE_OBJECT *Handle = mHandles.All.back ().get ();
  mHandles.Live.insert (Handle);
  return Handle;
}

// The first instance of a device path, without its end node; 0 when malformed.
UINTN DevicePathInstanceSize (const EFI_DEVICE_PATH_PROTOCOL *Path)
{
  const UINT8 *Bytes = reinterpret_cast<const UINT8 *> (Path);
  UINTN Offset = 0;
  // Each step needs room for a full node header below the limit, which bounds the walk when no end
  // node turns up.
  while (Offset + sizeof (EFI_DEVICE_PATH_PROTOCOL) <= DEVICE_PATH_LIMIT) {
    // The node length is stored low byte first: bytes 0x0C and 0x00 give 12.
    UINTN Length = Bytes[Offset + 2] | (static_cast<UINTN> (Bytes[Offset + 3]) << 8);
    // Tested before the length, so the length of an end node does not matter. Nodes of 12 and 6
    // bytes put the end node at offset 18, and 18 is returned.
    if (Bytes[Offset] == END_DEVICE_PATH_TYPE) {
      return Offset;
    }
    // A length below the header size would leave the walk stuck, as with 0, or land it inside the
    // current header.
    if (Length < sizeof (EFI_DEVICE_PATH_PROTOCOL)) {
      return 0;
    }
    Offset += Length;
  }
  return 0;
}

// A path is malformed when no end node is found; Size then reports 0 and the path matches
// nothing, except an empty path, which is just its end node.
bool WellFormed (const EFI_DEVICE_PATH_PROTOCOL *Path, UINTN *Size)
{
  *Size = DevicePathInstanceSize (Path);
  // A size of 0 has two meanings, and the type of the first node tells them apart: an end node
  // means an empty path, anything else a malformed one.
  return (*Size != 0) || (Path->Type == END_DEVICE_PATH_TYPE);
}

// The handle whose device path is the longest prefix of Path, among those with Protocol.
HANDLE_OBJECT *BestDevicePathMatch (const EFI_GUID &Protocol, const EFI_DEVICE_PATH_PROTOCOL *Path, UINTN *MatchSize)
{
  UINTN SourceSize;
  if (!WellFormed (Path, &SourceSize)) {
    return nullptr;
  }
  HANDLE_OBJECT *Best = nullptr;
  UINTN BestSize = 0;
  auto Found = mHandles.Protocols.find (Protocol);
  if (Found == mHandles.Protocols.end ()) {
    return nullptr;
  }
  // MatchSize is written only after this loop, so callers may read it only when a handle is
  // returned.
  for (INTERFACE_ENTRY *Entry : Found->second->Instances) {
    INTERFACE_ENTRY *PathEntry = FindInterface (*Entry->Handle, gEfiDevicePathProtocolGuid);
    if ((PathEntry == nullptr) || (PathEntry->Interface == nullptr)) {
      continue;
    }
    auto *HandlePath = static_cast<const EFI_DEVICE_PATH_PROTOCOL *> (PathEntry->Interface);
    UINTN Size;
    // Skipping longer paths keeps the comparison below inside the caller's path.
    if (!WellFormed (HandlePath, &Size) || (Size > SourceSize)) {
      continue;
    }
    // Node lengths are among the compared bytes, so a match ends on a node boundary of Path. With
    // a source of 18 bytes and matching handles of 12 and 18, the 18 wins; on a tie the earlier
    // installation stays. The null test lets an empty path match with size 0.
    if ((std::memcmp (HandlePath, Path, Size) == 0) && ((Best == nullptr) || (Size > BestSize))) {
      Best     = Entry->Handle;
      BestSize = Size;
    }
  }
  *MatchSize = BestSize;
  return Best;
}

// True when a handle already carries exactly this device path.
bool DevicePathPresent (const EFI_DEVICE_PATH_PROTOCOL *Path)
{
  UINTN Size;
  UINTN Match;
  if ((Path == nullptr) || !WellFormed (Path, &Size)) {
    return false;
  }
  // The longest match is as long as the path itself only when some handle has the same bytes
  // throughout. A handle with just a shorter prefix gives a smaller Match and does not count.
  return (BestDevicePathMatch (gEfiDevicePathProtocolGuid, Path, &Match) != nullptr) && (Match == Size);
}

// The shared installer behind the services and InstallProtocol. A null *Handle creates a handle
// and any other must be live and lack the protocol; *Handle is written only on success. The caller
// holds the LOCK, so queued notifications run after the database is consistent.
EFI_STATUS Install (EFI_HANDLE *Handle, const EFI_GUID &Guid, VOID *Interface)
{
  HANDLE_OBJECT *Object = nullptr;
  if (*Handle != nullptr) {
    Object = FindHandle (*Handle);
    if ((Object == nullptr) || (FindInterface (*Object, Guid) != nullptr)) {
      return EFI_INVALID_PARAMETER;
    }
  } else {
    Object = NewHandle ();
  }
  PROTOCOL_ENTRY &Protocol = ProtocolFor (Guid);
  Object->Interfaces.push_back (std::make_unique<INTERFACE_ENTRY> (INTERFACE_ENTRY { &Protocol, Object, Interface, {} }));
  INTERFACE_ENTRY &Entry = *Object->Interfaces.back ();
  // Instances keeps a plain pointer into the object that Interfaces owns; it stays valid until
  // Remove erases that owner.
  Protocol.Instances.push_back (&Entry);
  Announce (Entry);
  *Handle = Object;
  return EFI_SUCCESS;
}

// Only by-driver and exclusive opens block removal. Other open records do not, and are destroyed
// together with the interface.
bool OpenedByDriver (const INTERFACE_ENTRY &Entry)
{
  for (auto &Open : Entry.Opens) {
    if ((Open.Attributes & (EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE)) != 0) {
      return true;
    }
  }
  return false;
}

// Does not look at open records; callers that must respect them go through FindRemovable first.
// Entry is destroyed here and must not be used afterwards.
void Remove (INTERFACE_ENTRY *Entry)
{
  HANDLE_OBJECT *Handle = Entry->Handle;
  auto &Instances = Entry->Protocol->Instances;
  // The plain pointer in Instances goes first, because erasing from Interfaces below frees the
  // object that Entry points to.
  for (auto It = Instances.begin (); It != Instances.end (); ++It) {
    if (*It == Entry) {
      Instances.erase (It);
      break;
    }
  }
  for (auto It = Handle->Interfaces.begin (); It != Handle->Interfaces.end (); ++It) {
    if (It->get () == Entry) {
      Handle->Interfaces.erase (It);
      break;
    }
  }
  // The last protocol takes the handle with it.
  if (Handle->Interfaces.empty ()) {
    Handle->Signature = 0;
    // Only the live mark goes. The object remains in All, so its address is not reused and
    // FindHandle keeps rejecting it.
    mHandles.Live.erase (Handle);
  }
}

// Finds the interface Uninstall would remove, or says why not.
EFI_STATUS FindRemovable (HANDLE_OBJECT *Handle, const EFI_GUID *Guid, VOID *Interface, INTERFACE_ENTRY **Entry)
{
  if ((Handle == nullptr) || (Guid == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }
  INTERFACE_ENTRY *Found = FindInterface (*Handle, *Guid);
  // The interface pointer has to match as well as the GUID. A null Interface therefore matches
  // only a protocol that was installed with a null interface.
  if ((Found == nullptr) || (Found->Interface != Interface)) {
    return EFI_NOT_FOUND;
  }
  if (OpenedByDriver (*Found)) {
    return EFI_ACCESS_DENIED;
  }
  *Entry = Found;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI EmuInstallProtocolInterface (IN OUT EFI_HANDLE *Handle, IN EFI_GUID *Protocol,
                                               IN EFI_INTERFACE_TYPE InterfaceType, IN VOID *Interface)
{
  EFI_STATUS Status;
  // As in the other services, Refused is asked before the parameters are looked at; when it says
  // yes, the status it filled in is returned and the database is not touched.
  if (Refused (SERVICE::InstallProtocolInterface, &Status)) {
    return Status;
  }
  if ((Handle == nullptr) || (Protocol == nullptr) || (InterfaceType != EFI_NATIVE_INTERFACE)) {
    return EFI_INVALID_PARAMETER;
  }
  LOCK Lock;
  return Install (Handle, *Protocol, Interface);
}

EFI_STATUS EFIAPI EmuUninstallProtocolInterface (IN EFI_HANDLE Handle, IN EFI_GUID *Protocol, IN VOID *Interface)
{
  EFI_STATUS Status;
  if (Refused (SERVICE::UninstallProtocolInterface, &Status)) {
    return Status;
  }
  LOCK Lock;
  INTERFACE_ENTRY *Entry;
  // FindHandle gives null for a dead or unknown handle, which FindRemovable turns into
  // EFI_INVALID_PARAMETER. Entry is set only on success.
  Status = FindRemovable (FindHandle (Handle), Protocol, Interface, &Entry);
  if (!EFI_ERROR (Status)) {
    Remove (Entry);
  }
  return Status;
}

EFI_STATUS EFIAPI EmuReinstallProtocolInterface (IN EFI_HANDLE Handle, IN EFI_GUID *Protocol, IN VOID *OldInterface,
                                                 IN VOID *NewInterface)
{
  EFI_STATUS Status;
  if (Refused (SERVICE::ReinstallProtocolInterface, &Status)) {
    return Status;
  }
  LOCK Lock;
  INTERFACE_ENTRY *Entry;
  Status = FindRemovable (FindHandle (Handle), Protocol, OldInterface, &Entry);
  if (!EFI_ERROR (Status)) {
    // The entry is changed in place, so it keeps its position in both lists and its open records.
    // Unreported installations queued with a different old pointer now fail StillInstalled and are
    // skipped.
    Entry->Interface = NewInterface;
    Announce (*Entry);
  }
  return Status;
}

struct PAIR {
  EFI_GUID  *Guid;
  VOID      *Interface;
};

// Reads GUID and interface pairs up to a null GUID, which the caller must supply as terminator. A
// null interface does not end the list. The caller's Args may only be passed to va_end afterwards.
std::vector<PAIR> Pairs (va_list Args)
{
  std::vector<PAIR> List;
  for (;;) {
    EFI_GUID *Guid = va_arg (Args, EFI_GUID *);
    if (Guid == nullptr) {
      return List;
    }
    List.push_back ({ Guid, va_arg (Args, VOID *) });
  }
}

// All or nothing: every pair is checked before the first is installed.
EFI_STATUS EFIAPI EmuInstallMultipleProtocolInterfaces (IN OUT EFI_HANDLE *Handle, ...)
{
  EFI_STATUS Status;
  if (Refused (SERVICE::InstallMultipleProtocolInterfaces, &Status)) {
    return Status;
  }
  if (Handle == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  va_list Args;
  va_start (Args, Handle);
  std::vector<PAIR> List = Pairs (Args);
  va_end (Args);

  // Held across all the installs, so notifications run only once every pair is in place and
  // *Handle has been written.
  LOCK Lock;
  HANDLE_OBJECT *Object = nullptr;
  if (*Handle != nullptr) {
    Object = FindHandle (*Handle);
    if (Object == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
  }
  for (UINTN Index = 0; Index < List.size (); Index++) {
    const EFI_GUID &Guid = *List[Index].Guid;
    // Object is null when a new handle is to be created, and then there is nothing on it to clash
    // with.
    if ((Object != nullptr) && (FindInterface (*Object, Guid) != nullptr)) {
      return EFI_INVALID_PARAMETER;
    }
    // The database check above cannot see a GUID listed twice, since neither copy is installed
    // yet; the second Install would then fail with the first already done.
    for (UINTN Earlier = 0; Earlier < Index; Earlier++) {
      if (SameGuid (*List[Earlier].Guid, Guid)) {
        return EFI_INVALID_PARAMETER;
      }
    }
    // A device path identifies one handle, so a path some handle already carries in full is
    // refused. A null interface passes, as DevicePathPresent returns false for it.
    if (SameGuid (Guid, gEfiDevicePathProtocolGuid) &&
        DevicePathPresent (static_cast<const EFI_DEVICE_PATH_PROTOCOL *> (List[Index].Interface))) {
      return EFI_ALREADY_STARTED;
    }
  }
  // If Target starts null, the first Install creates the handle and stores it here, and the later
  // pairs join that handle. With an empty list no handle is created and the call succeeds.
  EFI_HANDLE Target = *Handle;
  for (const PAIR &Pair : List) {
    Status = Install (&Target, *Pair.Guid, Pair.Interface);
    if (EFI_ERROR (Status)) {
      Fail ("InstallMultipleProtocolInterfaces: an install failed after its checks passed");
      return Status;
    }
  }
  *Handle = Target;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI EmuUninstallMultipleProtocolInterfaces (IN EFI_HANDLE Handle, ...)
{
  EFI_STATUS Status;
  if (Refused (SERVICE::UninstallMultipleProtocolInterfaces, &Status)) {
    return Status;
  }
  va_list Args;
  va_start (Args, Handle);
  std::vector<PAIR> List = Pairs (Args);
  va_end (Args);

  LOCK Lock;
  HANDLE_OBJECT *Object = FindHandle (Handle);
  if (Object == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // Collected first and removed only when every pair has passed, so a failing pair leaves the
  // handle unchanged.
  std::vector<INTERFACE_ENTRY *> Entries;
  for (const PAIR &Pair : List) {
    INTERFACE_ENTRY *Entry;
    // Every reason for failure becomes EFI_INVALID_PARAMETER here, unlike the single uninstall,
    // which also returns EFI_NOT_FOUND and EFI_ACCESS_DENIED.
    if (EFI_ERROR (FindRemovable (Object, Pair.Guid, Pair.Interface, &Entry))) {
      return EFI_INVALID_PARAMETER;
    }
    // The same pair listed twice passes FindRemovable both times, but the first Remove frees the
    // entry, so the second would work on freed memory.
    for (INTERFACE_ENTRY *Earlier : Entries) {
      if (Earlier == Entry) {
        return EFI_INVALID_PARAMETER;
      }
    }
    Entries.push_back (Entry);
  }
  for (INTERFACE_ENTRY *Entry : Entries) {
    Remove (Entry);
  }
  return EFI_SUCCESS;
}

// Shared by OpenProtocol and HandleProtocol; the caller holds the LOCK. It checks parameters, then
// finds the interface, then looks for conflicting opens, and records the open last, so a refused
// open leaves no record.
EFI_STATUS Open (EFI_HANDLE Handle, EFI_GUID *Protocol, VOID **Interface, EFI_HANDLE Agent, EFI_HANDLE Controller,
                 UINT32 Attributes)
{
  if (Protocol == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // Interface is optional only for a test, which never writes it. For the other attributes it is
  // cleared first, so later failures leave null rather than an old pointer.
  if (Attributes != EFI_OPEN_PROTOCOL_TEST_PROTOCOL) {
    if (Interface == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    *Interface = nullptr;
  }
  HANDLE_OBJECT *Object = FindHandle (Handle);
  if (Object == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // Attributes is compared as a whole value, so apart from by-driver with exclusive, combined
  // flags fall to the default and are refused.
  switch (Attributes) {
    case EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER:
      // A child controller must be a different handle from the one whose protocol it opens.
      if ((FindHandle (Agent) == nullptr) || (FindHandle (Controller) == nullptr) || (Handle == Controller)) {
        return EFI_INVALID_PARAMETER;
      }
      break;
    case EFI_OPEN_PROTOCOL_BY_DRIVER:
    case EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE:
      if ((FindHandle (Agent) == nullptr) || (FindHandle (Controller) == nullptr)) {
        return EFI_INVALID_PARAMETER;
      }
      break;
    case EFI_OPEN_PROTOCOL_EXCLUSIVE:
      if (FindHandle (Agent) == nullptr) {
        return EFI_INVALID_PARAMETER;
      }
      break;
    case EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL:
    case EFI_OPEN_PROTOCOL_GET_PROTOCOL:
    case EFI_OPEN_PROTOCOL_TEST_PROTOCOL:
      break;
    default:
      return EFI_INVALID_PARAMETER;
  }
  INTERFACE_ENTRY *Entry = FindInterface (*Object, *Protocol);
  if (Entry == nullptr) {
    return EFI_UNSUPPORTED;
  }
  // A test stops here: it only tells whether the protocol is present and leaves no open record.
  if (Attributes == EFI_OPEN_PROTOCOL_TEST_PROTOCOL) {
    return EFI_SUCCESS;
  }
  bool ByDriver  = (Attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) != 0;
  bool Exclusive = (Attributes & EFI_OPEN_PROTOCOL_EXCLUSIVE) != 0;
  if (ByDriver || Exclusive) {
    for (auto &Open : Entry->Opens) {
      bool OpenByDriver = (Open.Attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) != 0;
      bool OpenExclusive = (Open.Attributes & EFI_OPEN_PROTOCOL_EXCLUSIVE) != 0;
      // The same agent repeating its by-driver open still gets the interface, along with a status
      // saying it already has it. The controller is not compared.
      if (OpenByDriver && (Open.AgentHandle == Agent) && (Open.Attributes == Attributes)) {
        *Interface = Entry->Interface;
        return EFI_ALREADY_STARTED;
      }
      // An existing exclusive open blocks every by-driver or exclusive request that reaches this
      // point, and an existing by-driver open blocks another by-driver one.
      if (OpenExclusive || (ByDriver && OpenByDriver)) {
        return EFI_ACCESS_DENIED;
      }
    }
  }
  // Two get-protocol opens by the same agent and controller end up as one record with OpenCount 2.
  for (auto &Open : Entry->Opens) {
    if ((Open.AgentHandle == Agent) && (Open.ControllerHandle == Controller) && (Open.Attributes == Attributes)) {
      Open.OpenCount++;
      *Interface = Entry->Interface;
      return EFI_SUCCESS;
    }
  }
  Entry->Opens.push_back ({ Agent, Controller, Attributes, 1 });
  *Interface = Entry->Interface;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI EmuOpenProtocol (IN EFI_HANDLE Handle, IN EFI_GUID *Protocol, OUT VOID **Interface,
                                   IN EFI_HANDLE AgentHandle, IN EFI_HANDLE ControllerHandle, IN UINT32 Attributes)
{
  EFI_STATUS Status;
  if (Refused (SERVICE::OpenProtocol, &Status)) {
    return Status;
  }
  LOCK Lock;
  return Open (Handle, Protocol, Interface, AgentHandle, ControllerHandle, Attributes);
}

EFI_STATUS EFIAPI EmuHandleProtocol (IN EFI_HANDLE Handle, IN EFI_GUID *Protocol, OUT VOID **Interface)
{
  EFI_STATUS Status;
  if (Refused (SERVICE::HandleProtocol, &Status)) {
    return Status;
  }
  LOCK Lock;
  // Recorded as an open by the emulated image with no controller, so repeated calls for one
  // interface collect in a single record.
  return Open (Handle, Protocol, Interface, Emu::ImageHandle (), nullptr, EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL);
}

EFI_STATUS EFIAPI EmuCloseProtocol (IN EFI_HANDLE Handle, IN EFI_GUID *Protocol, IN EFI_HANDLE AgentHandle,
                                    IN EFI_HANDLE ControllerHandle)
{
  EFI_STATUS Status;
  if (Refused (SERVICE::CloseProtocol, &Status)) {
    return Status;
  }
  LOCK Lock;
  HANDLE_OBJECT *Object = FindHandle (Handle);
  // The agent must be a live handle, while a null controller is allowed and matches the records
  // that were opened without one.
  if ((Object == nullptr) || (Protocol == nullptr) || (FindHandle (AgentHandle) == nullptr) ||
      ((ControllerHandle != nullptr) && (FindHandle (ControllerHandle) == nullptr))) {
    return EFI_INVALID_PARAMETER;
  }
  INTERFACE_ENTRY *Entry = FindInterface (*Object, *Protocol);
  if (Entry == nullptr) {
    return EFI_NOT_FOUND;
  }
  auto &Opens = Entry->Opens;
  UINTN Before = Opens.size ();
  // Removes every record of this agent and controller, whatever its attributes or count. A record
  // with OpenCount 2 goes in one close, and a second close returns EFI_NOT_FOUND.
  std::erase_if (Opens, [&] (const EFI_OPEN_PROTOCOL_INFORMATION_ENTRY &Open) {
    return (Open.AgentHandle == AgentHandle) && (Open.ControllerHandle == ControllerHandle);
  });
  return (Opens.size () == Before) ? EFI_NOT_FOUND : EFI_SUCCESS;
}

EFI_STATUS EFIAPI EmuOpenProtocolInformation (IN EFI_HANDLE Handle, IN EFI_GUID *Protocol,
                                              OUT EFI_OPEN_PROTOCOL_INFORMATION_ENTRY **EntryBuffer, OUT UINTN *EntryCount)
{
  EFI_STATUS Status;
  if (Refused (SERVICE::OpenProtocolInformation, &Status)) {
    return Status;
  }
  LOCK Lock;
  HANDLE_OBJECT *Object = FindHandle (Handle);
  if ((Object == nullptr) || (Protocol == nullptr) || (EntryBuffer == nullptr) || (EntryCount == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }
  INTERFACE_ENTRY *Entry = FindInterface (*Object, *Protocol);
  if (Entry == nullptr) {
    return EFI_NOT_FOUND;
  }
  // The caller gets a copy of the records as they are now; later opens and closes do not show in
  // it.
  UINTN Size = Entry->Opens.size () * sizeof (EFI_OPEN_PROTOCOL_INFORMATION_ENTRY);
  auto *Buffer = static_cast<EFI_OPEN_PROTOCOL_INFORMATION_ENTRY *> (AllocateForCaller (Size));
  if (Buffer == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  // An interface nobody has opened yields a count of 0, and data () of an empty vector may be
  // null, which memcpy must not be given.
  if (Size != 0) {
    std::memcpy (Buffer, Entry->Opens.data (), Size);
  }
  *EntryBuffer = Buffer;
  *EntryCount  = Entry->Opens.size ();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI EmuProtocolsPerHandle (IN EFI_HANDLE Handle, OUT EFI_GUID ***ProtocolBuffer,
                                         OUT UINTN *ProtocolBufferCount)
{
  EFI_STATUS Status;
  if (Refused (SERVICE::ProtocolsPerHandle, &Status)) {
    return Status;
  }
  LOCK Lock;
  HANDLE_OBJECT *Object = FindHandle (Handle);
  if ((Object == nullptr) || (ProtocolBuffer == nullptr) || (ProtocolBufferCount == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }
  // At least 1, since a handle dies with its last protocol.
  UINTN Count = Object->Interfaces.size ();
  auto **Buffer = static_cast<EFI_GUID **> (AllocateForCaller (Count * sizeof (EFI_GUID *)));
  if (Buffer == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  for (UINTN Index = 0; Index < Count; Index++) {
    // Only the array belongs to the caller. The GUIDs it points to are the database's own and stay
    // valid after an uninstall, until ResetHandles.
    Buffer[Index] = &Object->Interfaces[Index]->Protocol->Guid;
  }
  *ProtocolBuffer      = Buffer;
  *ProtocolBufferCount = Count;
  return EFI_SUCCESS;
}

// The handles a search finds, in the order firmware reports them; EFI_NOT_FOUND for none.
EFI_STATUS Search (EFI_LOCATE_SEARCH_TYPE SearchType, EFI_GUID *Protocol, VOID *SearchKey,
                   std::vector<EFI_HANDLE> *Found, REGISTRATION **Registration)
{
  *Registration = nullptr;
  switch (SearchType) {
    case AllHandles:
      // All holds handles in creation order, including dead ones, which have to be filtered out.
      for (auto &Handle : mHandles.All) {
        if (mHandles.Live.count (Handle.get ()) != 0) {
          Found->push_back (Handle.get ());
        }
      }
      break;
    case ByProtocol: {
      if (Protocol == nullptr) {
        return EFI_INVALID_PARAMETER;
      }
      auto Entry = mHandles.Protocols.find (*Protocol);
      if (Entry != mHandles.Protocols.end ()) {
        // No handle appears twice, since it cannot carry the same protocol more than once.
        for (INTERFACE_ENTRY *Instance : Entry->second->Instances) {
          Found->push_back (Instance->Handle);
        }
      }
      break;
    }
    case ByRegisterNotify: {
      // One new handle per call.
      REGISTRATION *Notify = FindRegistration (SearchKey);
      if (Notify == nullptr) {
        return EFI_INVALID_PARAMETER;
      }
      // Only peeks. The caller takes the entry through Registration once it has delivered the
      // handle, so a buffer that is too small or a failed allocation does not lose it.
      if (INTERFACE_ENTRY *Entry = NextFresh (*Notify, false)) {
        Found->push_back (Entry->Handle);
        *Registration = Notify;
      }
      break;
    }
    default:
      return EFI_INVALID_PARAMETER;
  }
  return Found->empty () ? EFI_NOT_FOUND : EFI_SUCCESS;
}

EFI_STATUS EFIAPI EmuLocateHandle (IN EFI_LOCATE_SEARCH_TYPE SearchType, IN EFI_GUID *Protocol, IN VOID *SearchKey,
                                   IN OUT UINTN *BufferSize, OUT EFI_HANDLE *Buffer)
{
  EFI_STATUS Status;
  if (Refused (SERVICE::LocateHandle, &Status)) {
    return Status;
  }
  // A null Buffer is allowed with a size of 0, which is how a caller asks for the size needed.
  if ((BufferSize == nullptr) || ((*BufferSize > 0) && (Buffer == nullptr))) {
    return EFI_INVALID_PARAMETER;
  }
  LOCK Lock;
  std::vector<EFI_HANDLE> Found;
  REGISTRATION *Registration;
  Status = Search (SearchType, Protocol, SearchKey, &Found, &Registration);
  if (EFI_ERROR (Status)) {
    return Status;
  }
  UINTN Needed = Found.size () * sizeof (EFI_HANDLE);
  // With three handles of 8 bytes each, a size of 8 is replaced by 24 and the caller can retry
  // with the same search.
  if (*BufferSize < Needed) {
    *BufferSize = Needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memcpy (Buffer, Found.data (), Needed);
  *BufferSize = Needed;
  if (Registration != nullptr) {
    // The LOCK has been held since Search, so this takes the same installation that was just
    // copied out.
    NextFresh (*Registration, true);
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI EmuLocateHandleBuffer (IN EFI_LOCATE_SEARCH_TYPE SearchType, IN EFI_GUID *Protocol,
                                         IN VOID *SearchKey, OUT UINTN *NoHandles, OUT EFI_HANDLE **Buffer)
{
  EFI_STATUS Status;
  if (Refused (SERVICE::LocateHandleBuffer, &Status)) {
    return Status;
  }
  if ((NoHandles == nullptr) || (Buffer == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }
  LOCK Lock;
  std::vector<EFI_HANDLE> Found;
  REGISTRATION *Registration;
  Status = Search (SearchType, Protocol, SearchKey, &Found, &Registration);
  if (EFI_ERROR (Status)) {
    return Status;
  }
  // Found has at least one handle here, as Search returns EFI_NOT_FOUND for an empty result.
  auto *Handles = static_cast<EFI_HANDLE *> (AllocateForCaller (Found.size () * sizeof (EFI_HANDLE)));
  if (Handles == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  std::memcpy (Handles, Found.data (), Found.size () * sizeof (EFI_HANDLE));
  *Buffer    = Handles;
  *NoHandles = Found.size ();
  if (Registration != nullptr) {
    NextFresh (*Registration, true);
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI EmuLocateProtocol (IN EFI_GUID *Protocol, IN VOID *Registration, OUT VOID **Interface)
{
  EFI_STATUS Status;
  if (Refused (SERVICE::LocateProtocol, &Status)) {
    return Status;
  }
  if ((Interface == nullptr) || (Protocol == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }
  *Interface = nullptr;
  LOCK Lock;
  if (Registration == nullptr) {
    auto Entry = mHandles.Protocols.find (*Protocol);
    // An entry without instances is normal: registering for a protocol creates one, and removing
    // the last instance leaves one behind.
    if ((Entry == mHandles.Protocols.end ()) || Entry->second->Instances.empty ()) {
      return EFI_NOT_FOUND;
    }
    *Interface = Entry->second->Instances.front ()->Interface;
    return EFI_SUCCESS;
  }
  // Unlike in Search, a bad registration is also reported through FailFormat and gives
  // EFI_NOT_FOUND.
  REGISTRATION *Notify = FindRegistration (Registration);
  if (Notify == nullptr) {
    FailFormat ("LocateProtocol: registration %p is not a live protocol notification", Registration);
    return EFI_NOT_FOUND;
  }
  if (!SameGuid (Notify->Protocol->Guid, *Protocol)) {
    return EFI_NOT_FOUND;
  }
  // Taken at once, since nothing after this can fail; each call moves on to the next unreported
  // installation.
  INTERFACE_ENTRY *Entry = NextFresh (*Notify, true);
  if (Entry == nullptr) {
    return EFI_NOT_FOUND;
  }
  *Interface = Entry->Interface;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI EmuRegisterProtocolNotify (IN EFI_GUID *Protocol, IN EFI_EVENT Event, OUT VOID **Registration)
{
  EFI_STATUS Status;
  if (Refused (SERVICE::RegisterProtocolNotify, &Status)) {
    return Status;
  }
  if ((Protocol == nullptr) || (Registration == nullptr) || !IsLiveEvent (Event, "RegisterProtocolNotify")) {
    return EFI_INVALID_PARAMETER;
  }
  LOCK Lock;
  // Fresh starts empty, so instances installed before this call are not reported through the
  // registration; Announce adds the later ones.
  PROTOCOL_ENTRY &Entry = ProtocolFor (*Protocol);
  mHandles.Registrations.push_back (std::make_unique<REGISTRATION> ());
  REGISTRATION *Notify = mHandles.Registrations.back ().get ();
  Notify->Protocol = &Entry;
  Notify->Event    = Event;
  Entry.Notifies.push_back (Notify);
  mHandles.LiveRegistrations.insert (Notify);
  *Registration = Notify;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI EmuLocateDevicePath (IN EFI_GUID *Protocol, IN OUT EFI_DEVICE_PATH_PROTOCOL **DevicePath,
                                       OUT EFI_HANDLE *Device)
{
  EFI_STATUS Status;
  if (Refused (SERVICE::LocateDevicePath, &Status)) {
    return Status;
  }
  if ((Protocol == nullptr) || (DevicePath == nullptr) || (*DevicePath == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }
  LOCK Lock;
  UINTN Size;
  HANDLE_OBJECT *Best = BestDevicePathMatch (*Protocol, *DevicePath, &Size);
  // Comes before the check of Device, so a path without a match gives EFI_NOT_FOUND even when
  // Device is null. On either failure *DevicePath is left as it was.
  if (Best == nullptr) {
    return EFI_NOT_FOUND;
  }
  if (Device == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *Device     = Best;
  *DevicePath = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *> (reinterpret_cast<UINT8 *> (*DevicePath) + Size);
  return EFI_SUCCESS;
}

}  // namespace

// Frees all handles, registrations and protocol entries at once. Handles, registration keys and
// GUID pointers handed out earlier must not be used after this.
void ResetHandles ()
{
  mHandles = HANDLES {};
}

void InstallHandleServices (EFI_BOOT_SERVICES &Bs)
{
  Bs.InstallProtocolInterface            = EmuInstallProtocolInterface;
  Bs.ReinstallProtocolInterface          = EmuReinstallProtocolInterface;
  Bs.UninstallProtocolInterface          = EmuUninstallProtocolInterface;
  Bs.HandleProtocol                      = EmuHandleProtocol;
  Bs.RegisterProtocolNotify              = EmuRegisterProtocolNotify;
  Bs.LocateHandle                        = EmuLocateHandle;
  Bs.LocateDevicePath                    = EmuLocateDevicePath;
  Bs.OpenProtocol                        = EmuOpenProtocol;
  Bs.CloseProtocol                       = EmuCloseProtocol;
  Bs.OpenProtocolInformation             = EmuOpenProtocolInformation;
  Bs.ProtocolsPerHandle                  = EmuProtocolsPerHandle;
  Bs.LocateHandleBuffer                  = EmuLocateHandleBuffer;
  Bs.LocateProtocol                      = EmuLocateProtocol;
  Bs.InstallMultipleProtocolInterfaces   = EmuInstallMultipleProtocolInterfaces;
  Bs.UninstallMultipleProtocolInterfaces = EmuUninstallMultipleProtocolInterfaces;
}

// Must run before Event becomes invalid, as Announce signals the event of every registration still
// in Notifies. Erasing the key from LiveRegistrations makes later searches with it fail.
void DropRegistrations (EFI_EVENT Event)
{
  for (auto &Registration : mHandles.Registrations) {
    if (Registration->Live && (Registration->Event == Event)) {
      Registration->Live = false;
      Registration->Signature = 0;
      mHandles.LiveRegistrations.erase (Registration.get ());
      std::erase (Registration->Protocol->Notifies, Registration.get ());
    }
  }
}

}  // namespace Internal

using namespace Internal;

// Goes straight to Install without asking Refused, so refusals set up for the service do not
// affect it. A null Handle creates a new one; the result is null when the install fails.
EFI_HANDLE InstallProtocol (const EFI_GUID &Protocol, VOID *Interface, EFI_HANDLE Handle)
{
  EnsurePlatform ();
  LOCK Lock;
  EFI_HANDLE Target = Handle;
  return EFI_ERROR (Install (&Target, Protocol, Interface)) ? nullptr : Target;
}

// Removes the protocol from every handle even where a driver has it open, and returns how many
// instances went. Handles left without protocols die.
UINTN RemoveProtocol (const EFI_GUID &Protocol)
{
  EnsurePlatform ();
  auto Entry = mHandles.Protocols.find (Protocol);
  if (Entry == mHandles.Protocols.end ()) {
    return 0;
  }
  UINTN Count = 0;
  // Remove erases the front instance, so the loop starts from the front each time instead of
  // holding an iterator into Instances. The protocol entry itself is never erased, so Entry stays
  // valid.
  while (!Entry->second->Instances.empty ()) {
    Remove (Entry->second->Instances.front ());
    Count++;
  }
  return Count;
}

std::vector<EFI_HANDLE> Handles (const EFI_GUID *Protocol)
{
  EnsurePlatform ();
  std::vector<EFI_HANDLE> Found;
  REGISTRATION *Unused;
  // The status can be ignored, because a search that finds nothing leaves Found empty. Search only
  // reads the GUID, which makes the const_cast harmless.
  Search ((Protocol == nullptr) ? AllHandles : ByProtocol, const_cast<EFI_GUID *> (Protocol), nullptr, &Found, &Unused);
  return Found;
}

// An empty optional means the handle is not live or lacks the protocol; a protocol installed with
// a null interface gives an optional holding null.
std::optional<VOID *> InterfaceOn (EFI_HANDLE Handle, const EFI_GUID &Protocol)
{
  EnsurePlatform ();
  HANDLE_OBJECT *Object = FindHandle (Handle);
  INTERFACE_ENTRY *Entry = (Object == nullptr) ? nullptr : FindInterface (*Object, Protocol);
  if (Entry == nullptr) {
    return std::nullopt;
  }
  return Entry->Interface;
}

}  // namespace Emu
