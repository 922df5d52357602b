// SMM on the emulated platform: the SMM base protocol, the SMM system table with a handle database of its own
// (install, uninstall, handle and protocol look-ups, protocol notifications), and the SMM variable protocol.
#include "Platform/Emulator/Smm.h"

#include "Platform/Emulator/Emulator.h"

#include <Protocol/SmmBase2.h>
#include <Protocol/SmmVariable.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <list>
#include <memory>

namespace Emu {

namespace {

// A GUID is 16 bytes with no padding between its fields, so a byte compare is an exact compare.
bool
SameGuid (const EFI_GUID &A, const EFI_GUID &B)
{
  return std::memcmp (&A, &B, sizeof (EFI_GUID)) == 0;
}

// The interface pointer is stored as given and may be null, so a missing protocol is told by the
// absence of an entry, not by a null pointer in it.
struct SMM_INTERFACE {
  EFI_GUID  Protocol;
  VOID      *Interface;
};

// A handle lives as long as it carries an interface: installing the first one creates it,
// uninstalling the last one destroys it.
struct SMM_HANDLE {
  std::vector<SMM_INTERFACE>  Interfaces;
};

// One SmmRegisterProtocolNotify registration; its address is the registration key.
struct SMM_NOTIFY {
  EFI_GUID                Protocol;
  EFI_SMM_NOTIFY_FN       Function;
  std::deque<EFI_HANDLE>  Fresh;    // handles installed since, not yet handed out by a look-up with this key
};

// The addresses of Base, Table, Variable and of the list nodes are handed out to callers, so the
// state stays in one heap object and none of those pointers outlives the next StartSmm ().
struct SMM_STATE {
  EFI_SMM_BASE2_PROTOCOL            Base;
  EFI_SMM_SYSTEM_TABLE2             Table;
  std::list<SMM_HANDLE>             Handles;    // install order; stable addresses serve as handles
  // A list, because a registration's address is its key and must not move when others are added or
  // withdrawn.
  std::list<SMM_NOTIFY>             Notifies;
  EFI_SMM_VARIABLE_PROTOCOL         Variable;
  std::vector<SMM_VARIABLE_WRITE>   Writes;
};

// Null until StartSmm () has run; the functions below dereference it without a check.
std::unique_ptr<SMM_STATE>  mSmm;

// Compares addresses and never dereferences the argument, so a foreign pointer is simply not found
// and gives null.
SMM_HANDLE *
FindHandle (EFI_HANDLE Handle)
{
  for (SMM_HANDLE &Candidate : mSmm->Handles) {
    if (&Candidate == Handle) {
      return &Candidate;
    }
  }

  return nullptr;
}

// The result points into the handle's vector: use it before anything is added to or erased from
// that handle.
SMM_INTERFACE *
FindInterface (SMM_HANDLE &Handle, const EFI_GUID &Protocol)
{
  for (SMM_INTERFACE &Entry : Handle.Interfaces) {
    if (SameGuid (Entry.Protocol, Protocol)) {
      return &Entry;
    }
  }

  return nullptr;
}

// Same address-only match as FindHandle, for registration keys.
SMM_NOTIFY *
FindNotify (VOID *Registration)
{
  for (SMM_NOTIFY &Notify : mSmm->Notifies) {
    if (&Notify == Registration) {
      return &Notify;
    }
  }

  return nullptr;
}

// --- SMM base protocol ---------------------------------------------------------------------------------------

EFI_STATUS EFIAPI
BaseInSmm (const EFI_SMM_BASE2_PROTOCOL *This, BOOLEAN *InSmram)
{
  EFI_STATUS  Refusal;

  if (ServiceRefused ("InSmm", &Refusal)) {
    return Refusal;
  }

  if ((This == nullptr) || (InSmram == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }

  *InSmram = InSmm () ? TRUE : FALSE;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI
BaseGetSmstLocation (const EFI_SMM_BASE2_PROTOCOL *This, EFI_SMM_SYSTEM_TABLE2 **Smst)
{
  EFI_STATUS  Refusal;

  if (ServiceRefused ("GetSmstLocation", &Refusal)) {
    return Refusal;
  }

  if ((This == nullptr) || (Smst == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }

  // The table is given out only while the platform is in SMM; otherwise *Smst is left as it was.
  if (!InSmm ()) {
    return EFI_UNSUPPORTED;
  }

  *Smst = &mSmm->Table;
  return EFI_SUCCESS;
}

// --- SMM handle database -------------------------------------------------------------------------------------

EFI_STATUS EFIAPI
SmstInstallProtocolInterface (EFI_HANDLE *Handle, EFI_GUID *Protocol, EFI_INTERFACE_TYPE InterfaceType, VOID *Interface)
{
  EFI_STATUS  Refusal;

  // Asked before the arguments are looked at, so a refusal takes precedence over
  // EFI_INVALID_PARAMETER and changes nothing in the database.
  if (ServiceRefused ("SmmInstallProtocolInterface", &Refusal, false)) {
    return Refusal;
  }

  if ((Handle == nullptr) || (Protocol == nullptr) || (InterfaceType != EFI_NATIVE_INTERFACE)) {
    return EFI_INVALID_PARAMETER;
  }

  SMM_HANDLE  *Target = nullptr;

  if (*Handle != nullptr) {
    Target = FindHandle (*Handle);
    if (Target == nullptr) {
      return EFI_INVALID_PARAMETER;
    }

    // A handle carries a protocol at most once, which is what lets FindInterface stop at the first
    // match. Different handles may carry the same protocol.
    if (FindInterface (*Target, *Protocol) != nullptr) {
      return EFI_INVALID_PARAMETER;
    }
  } else {
    // Created only after the argument checks, so a rejected call leaves no empty handle behind.
    // Appending keeps the list in install order.
    Target = &mSmm->Handles.emplace_back ();
  }

  // The interface is stored and *Handle written before any notification runs, so a notification
  // function can already look the new interface up.
  Target->Interfaces.push_back ({ *Protocol, Interface });
  *Handle = Target;

  // Copied first: a notification function may register or install in turn.
  std::vector<SMM_NOTIFY *>  Due;

  // Every matching registration gets the handle queued before the first function is called. With
  // two registrations for the protocol, both Fresh queues hold the handle by the time either
  // function runs. A registration made from inside a function is not in Due and is not called for
  // this install.
  for (SMM_NOTIFY &Notify : mSmm->Notifies) {
    if (SameGuid (Notify.Protocol, *Protocol)) {
      Notify.Fresh.push_back (Target);
      Due.push_back (&Notify);
    }
  }

  // The functions are given this copy, so they all see the same GUID even if one of them changes
  // the caller's. The pointer is good only until this call returns.
  const EFI_GUID  Installed = *Protocol;

  // What the functions return is dropped: the install has already taken effect and succeeds
  // regardless.
  for (SMM_NOTIFY *Notify : Due) {
    Notify->Function (&Installed, Interface, Target);
  }

  return EFI_SUCCESS;
}

// The handle and its interface of Protocol: EFI_INVALID_PARAMETER for a null or unknown handle or a null GUID,
// EFI_NOT_FOUND when the handle does not carry the protocol.
EFI_STATUS
FindOnHandle (EFI_HANDLE Handle, const EFI_GUID *Protocol, SMM_HANDLE **Target, SMM_INTERFACE **Entry)
{
  *Target = (Handle == nullptr) ? nullptr : FindHandle (Handle);
  // *Entry is not written on this path, so callers must test the status before using it.
  if ((*Target == nullptr) || (Protocol == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }

  *Entry = FindInterface (**Target, *Protocol);
  return (*Entry == nullptr) ? EFI_NOT_FOUND : EFI_SUCCESS;
}

EFI_STATUS EFIAPI
SmstUninstallProtocolInterface (EFI_HANDLE Handle, EFI_GUID *Protocol, VOID *Interface)
{
  SMM_HANDLE     *Target;
  SMM_INTERFACE  *Entry;
  EFI_STATUS     Status = FindOnHandle (Handle, Protocol, &Target, &Entry);

  if (EFI_ERROR (Status)) {
    return Status;
  }

  // Both the protocol and the interface pointer must match; a different pointer for the same
  // protocol removes nothing.
  if (Entry->Interface != Interface) {
    return EFI_NOT_FOUND;
  }

  // Entry points into the vector's own storage, so its distance from data () is its index: 2 for
  // the third entry. Entry is not valid after the erase.
  Target->Interfaces.erase (Target->Interfaces.begin () + (Entry - Target->Interfaces.data ()));
  // The handle is no longer news to the registrations for this protocol.
  for (SMM_NOTIFY &Notify : mSmm->Notifies) {
    // Keeps the rule that a handle in a Fresh queue is live and still carries the registration's
    // protocol. SmstLocateProtocol relies on it when it dereferences the result of FindHandle
    // unchecked.
    if (SameGuid (Notify.Protocol, *Protocol)) {
      std::erase (Notify.Fresh, Handle);
    }
  }

  // The last interface takes the handle with it, and the caller's handle value is dead from here
  // on. The node is picked by address because handles have no other identity.
  if (Target->Interfaces.empty ()) {
    mSmm->Handles.remove_if ([Target](const SMM_HANDLE &Candidate) { return &Candidate == Target; });
  }

  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI
SmstHandleProtocol (EFI_HANDLE Handle, EFI_GUID *Protocol, VOID **Interface)
{
  if (Interface == nullptr) {
    return EFI_INVALID_PARAMETER;
  }

  *Interface = nullptr;

  SMM_HANDLE     *Target;
  SMM_INTERFACE  *Entry;
  EFI_STATUS     Status = FindOnHandle (Handle, Protocol, &Target, &Entry);

  // Here a live handle without the protocol is reported as EFI_UNSUPPORTED, whereas uninstalling
  // passes on EFI_NOT_FOUND. A bad handle stays EFI_INVALID_PARAMETER.
  if (Status == EFI_NOT_FOUND) {
    return EFI_UNSUPPORTED;
  }

  if (EFI_ERROR (Status)) {
    return Status;
  }

  *Interface = Entry->Interface;
  return EFI_SUCCESS;
}

// A null Function withdraws the registration *Registration.
EFI_STATUS EFIAPI
SmstRegisterProtocolNotify (const EFI_GUID *Protocol, EFI_SMM_NOTIFY_FN Function, VOID **Registration)
{
  EFI_STATUS  Refusal;

  if (ServiceRefused ("SmmRegisterProtocolNotify", &Refusal, false)) {
    return Refusal;
  }

  if ((Protocol == nullptr) || (Registration == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }

  // When withdrawing, *Registration is an input: the key from an earlier call. When registering,
  // it is an output, and the new Fresh queue starts empty, so handles installed before the
  // registration are not reported.
  if (Function == nullptr) {
    SMM_NOTIFY  *Notify = FindNotify (*Registration);

    // A valid key with another protocol's GUID is refused too, and the registration stays.
    if ((Notify == nullptr) || !SameGuid (Notify->Protocol, *Protocol)) {
      return EFI_NOT_FOUND;
    }

    // The queue of fresh handles goes with the registration, and the key is unknown to later
    // look-ups.
    mSmm->Notifies.remove_if ([Notify](const SMM_NOTIFY &Candidate) { return &Candidate == Notify; });
    return EFI_SUCCESS;
  }

  *Registration = &mSmm->Notifies.emplace_back (SMM_NOTIFY { *Protocol, Function, {} });
  return EFI_SUCCESS;
}

// The handles a search finds, in install order; ByRegisterNotify hands out one fresh handle per call.
EFI_STATUS
SearchHandles (EFI_LOCATE_SEARCH_TYPE SearchType, const EFI_GUID *Protocol, VOID *SearchKey, std::vector<EFI_HANDLE> &Found)
{
  switch (SearchType) {
    case AllHandles:
      // Protocol and SearchKey are ignored for this search.
      for (SMM_HANDLE &Handle : mSmm->Handles) {
        Found.push_back (&Handle);
      }

      break;

    case ByProtocol:
      if (Protocol == nullptr) {
        return EFI_INVALID_PARAMETER;
      }

      for (SMM_HANDLE &Handle : mSmm->Handles) {
        if (FindInterface (Handle, *Protocol) != nullptr) {
          Found.push_back (&Handle);
        }
      }

      break;

    case ByRegisterNotify: {
      SMM_NOTIFY  *Notify = FindNotify (SearchKey);

      if (Notify == nullptr) {
        return EFI_INVALID_PARAMETER;
      }

      // The search itself consumes the handle, so a caller that cannot deliver it must put it
      // back. After two installs, two searches return one handle each and a third finds the queue
      // empty, which ends as EFI_NOT_FOUND below.
      if (!Notify->Fresh.empty ()) {
        Found.push_back (Notify->Fresh.front ());
        Notify->Fresh.pop_front ();
      }

      break;
    }

    default:
      return EFI_INVALID_PARAMETER;
  }

  return Found.empty () ? EFI_NOT_FOUND : EFI_SUCCESS;
}

EFI_STATUS EFIAPI
SmstLocateHandle (EFI_LOCATE_SEARCH_TYPE SearchType, EFI_GUID *Protocol, VOID *SearchKey, UINTN *BufferSize, EFI_HANDLE *Buffer)
{
  if (BufferSize == nullptr) {
    return EFI_INVALID_PARAMETER;
  }

  std::vector<EFI_HANDLE>  Found;
  EFI_STATUS               Status = SearchHandles (SearchType, Protocol, SearchKey, Found);

  if (EFI_ERROR (Status)) {
    return Status;
  }

  UINTN  Needed = Found.size () * sizeof (EFI_HANDLE);

  // Tested before Buffer, so a size query with size 0 and a null Buffer is answered. With three
  // handles of 8 bytes and a size of 16, the caller gets 24 and EFI_BUFFER_TOO_SMALL.
  if (*BufferSize < Needed) {
    *BufferSize = Needed;
    // A fresh handle taken for this call goes back for the next one.
    if (SearchType == ByRegisterNotify) {
      // FindNotify cannot return null here, since the search just succeeded with the same key.
      // Putting the handle at the front restores the install order.
      FindNotify (SearchKey)->Fresh.push_front (Found.front ());
    }

    return EFI_BUFFER_TOO_SMALL;
  }

  if (Buffer == nullptr) {
    return EFI_INVALID_PARAMETER;
  }

  std::copy (Found.begin (), Found.end (), Buffer);
  *BufferSize = Needed;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI
SmstLocateProtocol (EFI_GUID *Protocol, VOID *Registration, VOID **Interface)
{
  EFI_STATUS  Refusal;

  if (ServiceRefused ("SmmLocateProtocol", &Refusal, false)) {
    return Refusal;
  }

  if (Interface == nullptr) {
    return EFI_INVALID_PARAMETER;
  }

  *Interface = nullptr;
  if (Protocol == nullptr) {
    return EFI_INVALID_PARAMETER;
  }

  if (Registration != nullptr) {
    SMM_NOTIFY  *Notify = FindNotify (Registration);

    // An unknown key and an empty queue give the same answer here, while SmstLocateHandle reports
    // an unknown key as EFI_INVALID_PARAMETER.
    if ((Notify == nullptr) || Notify->Fresh.empty ()) {
      return EFI_NOT_FOUND;
    }

    // The interface is taken from the fresh handle alone, not from the first handle in the
    // database that carries the protocol.
    SMM_INTERFACE  *Entry = FindInterface (*FindHandle (Notify->Fresh.front ()), *Protocol);

    // Popped before Entry is tested, so the handle is used up even when it does not carry the
    // requested Protocol.
    Notify->Fresh.pop_front ();
    if (Entry == nullptr) {
      return EFI_NOT_FOUND;
    }

    *Interface = Entry->Interface;
    return EFI_SUCCESS;
  }

  // Without a key the oldest handle with the protocol wins. The age is the handle's, not the
  // interface's: a protocol added late to the first handle is found before one installed earlier
  // on the second.
  for (SMM_HANDLE &Handle : mSmm->Handles) {
    SMM_INTERFACE  *Entry = FindInterface (Handle, *Protocol);

    if (Entry != nullptr) {
      *Interface = Entry->Interface;
      return EFI_SUCCESS;
    }
  }

  return EFI_NOT_FOUND;
}

// --- SMM variable protocol: the platform's store, reached through the runtime services ------------------------

EFI_STATUS EFIAPI
SmmGetVariable (CHAR16 *Name, EFI_GUID *Guid, UINT32 *Attributes, UINTN *DataSize, VOID *Data)
{
  // Passed straight through; only SmmSetVariable keeps a record.
  return RuntimeServices ()->GetVariable (Name, Guid, Attributes, DataSize, Data);
}

EFI_STATUS EFIAPI
SmmGetNextVariableName (UINTN *NameSize, CHAR16 *Name, EFI_GUID *Guid)
{
  return RuntimeServices ()->GetNextVariableName (NameSize, Name, Guid);
}

EFI_STATUS EFIAPI
SmmSetVariable (CHAR16 *Name, EFI_GUID *Guid, UINT32 Attributes, UINTN DataSize, VOID *Data)
{
  EFI_STATUS  Refusal;

  // A refused call returns here and leaves no entry in Writes.
  if (ServiceRefused ("SmmSetVariable", &Refusal, false)) {
    return Refusal;
  }

  // Zeroed first, so a null Name is recorded as an empty string and a null Guid as all zeros.
  SMM_VARIABLE_WRITE  Write {};

  if (Name != nullptr) {
    Write.Name = Name;
  }

  if (Guid != nullptr) {
    Write.Guid = *Guid;
  }

  Write.Attributes = Attributes;
  // A null Data or a zero size leaves the recorded data empty.
  if ((Data != nullptr) && (DataSize != 0)) {
    Write.Data.assign (static_cast<UINT8 *> (Data), static_cast<UINT8 *> (Data) + DataSize);
  }

  // Called after the arguments have been copied, so the record holds them as received. The entry
  // is added whether or not the store accepts the write, with the outcome in Status.
  Write.Status = RuntimeServices ()->SetVariable (Name, Guid, Attributes, DataSize, Data);
  mSmm->Writes.push_back (Write);
  return Write.Status;
}

EFI_STATUS EFIAPI
SmmQueryVariableInfo (UINT32 Attributes, UINT64 *MaximumStorage, UINT64 *RemainingStorage, UINT64 *MaximumSize)
{
  return RuntimeServices ()->QueryVariableInfo (Attributes, MaximumStorage, RemainingStorage, MaximumSize);
}

// --- the table -----------------------------------------------------------------------------------------------

void
FillTable (EFI_SMM_SYSTEM_TABLE2 &Table)
{
  Table.Hdr.Signature  = SMM_SMST_SIGNATURE;
  Table.Hdr.Revision   = (1 << 16) | 20;
  Table.Hdr.HeaderSize = sizeof (EFI_SMM_SYSTEM_TABLE2);

  // Static because the table keeps the pointer after this function returns.
  static CHAR16  Vendor[] = u"Tarnel emulated SMM";

  Table.SmmFirmwareVendor            = Vendor;
  // Services that are not emulated still get a function, so a caller receives an error status
  // instead of jumping through a null pointer.
  Table.SmmInstallConfigurationTable = [](const EFI_SMM_SYSTEM_TABLE2 *, const EFI_GUID *, VOID *, UINTN) -> EFI_STATUS {
                                         return EFI_UNSUPPORTED;
                                       };
  // SMRAM memory is not emulated: the module allocates only boot-service pool.
  Table.SmmAllocatePool  = [](EFI_MEMORY_TYPE, UINTN, VOID **) -> EFI_STATUS { return EFI_UNSUPPORTED; };
  // No pointer can be valid here, because SmmAllocatePool never hands one out. SmmFreePages
  // follows the same reasoning.
  Table.SmmFreePool      = [](VOID *) -> EFI_STATUS { return EFI_INVALID_PARAMETER; };
  Table.SmmAllocatePages = [](EFI_ALLOCATE_TYPE, EFI_MEMORY_TYPE, UINTN, EFI_PHYSICAL_ADDRESS *) -> EFI_STATUS {
                             return EFI_UNSUPPORTED;
                           };
  Table.SmmFreePages                  = [](EFI_PHYSICAL_ADDRESS, UINTN) -> EFI_STATUS { return EFI_NOT_FOUND; };
  Table.CurrentlyExecutingCpu         = 0;
  Table.NumberOfCpus                  = 1;
  Table.SmmInstallProtocolInterface   = SmstInstallProtocolInterface;
  Table.SmmUninstallProtocolInterface = SmstUninstallProtocolInterface;
  Table.SmmHandleProtocol             = SmstHandleProtocol;
  Table.SmmRegisterProtocolNotify     = SmstRegisterProtocolNotify;
  Table.SmmLocateHandle               = SmstLocateHandle;
  Table.SmmLocateProtocol             = SmstLocateProtocol;
}

}  // namespace

// Unlike GetSmstLocation, this does not ask whether the platform is in SMM.
EFI_SMM_SYSTEM_TABLE2 *
SmmSystemTable ()
{
  return &mSmm->Table;
}

EFI_HANDLE
SmmInstallProtocol (const EFI_GUID &Protocol, VOID *Interface, EFI_HANDLE Handle)
{
  // The service takes a non-const GUID pointer, hence the copy. Handle is a by-value parameter
  // that the service overwrites with the new handle when it comes in null, so returning it covers
  // both cases.
  EFI_GUID  Guid = Protocol;

  if (EFI_ERROR (SmstInstallProtocolInterface (&Handle, &Guid, EFI_NATIVE_INTERFACE, Interface))) {
    return nullptr;
  }

  return Handle;
}

// Passes no handle, so each successful call creates a new one carrying the same interface.
EFI_HANDLE
InstallSmmVariable ()
{
  return SmmInstallProtocol (gEfiSmmVariableProtocolGuid, &mSmm->Variable);
}

// A reference to the live record: later writes show up in it, and it is gone after the next
// StartSmm ().
const std::vector<SMM_VARIABLE_WRITE> &
SmmVariableWrites ()
{
  return mSmm->Writes;
}

void
StartSmm ()
{
  // Replacing the whole state drops every handle, registration and recorded write of the previous
  // run at once.
  mSmm = std::make_unique<SMM_STATE> ();
  FillTable (mSmm->Table);
  mSmm->Base.InSmm                     = BaseInSmm;
  mSmm->Base.GetSmstLocation           = BaseGetSmstLocation;
  mSmm->Variable.SmmGetVariable         = SmmGetVariable;
  mSmm->Variable.SmmGetNextVariableName = SmmGetNextVariableName;
  mSmm->Variable.SmmSetVariable         = SmmSetVariable;
  mSmm->Variable.SmmQueryVariableInfo   = SmmQueryVariableInfo;
  // Published last, when the table and both protocols are filled in. Variable is only prepared
  // here; InstallSmmVariable makes it visible.
  InstallProtocol (gEfiSmmBase2ProtocolGuid, &mSmm->Base);
}

}  // namespace Emu
