// What the parts of the emulated platform share among themselves. Not for tests.
#pragma once

#include "Platform/Emulator/Emulator.h"

#include <cstring>
#include <string>

namespace Emu::Internal {

// Every slot of the boot and runtime service tables, in table order, with the highest task
// priority level at which a caller may use it.
#define EMU_BOOT_SERVICES(X)                                       \
  X (RaiseTPL, TPL_HIGH_LEVEL)                                     \
  X (RestoreTPL, TPL_HIGH_LEVEL)                                   \
  X (AllocatePages, TPL_NOTIFY)                                    \
  X (FreePages, TPL_NOTIFY)                                        \
  X (GetMemoryMap, TPL_NOTIFY)                                     \
  X (AllocatePool, TPL_NOTIFY)                                     \
  X (FreePool, TPL_NOTIFY)                                         \
  X (CreateEvent, TPL_NOTIFY)                                      \
  X (SetTimer, TPL_HIGH_LEVEL)                                     \
  X (WaitForEvent, TPL_HIGH_LEVEL)  /* answers EFI_UNSUPPORTED itself */ \
  X (SignalEvent, TPL_HIGH_LEVEL)                                  \
  X (CloseEvent, TPL_NOTIFY)                                       \
  X (CheckEvent, TPL_NOTIFY)                                       \
  X (InstallProtocolInterface, TPL_NOTIFY)                         \
  X (ReinstallProtocolInterface, TPL_NOTIFY)                       \
  X (UninstallProtocolInterface, TPL_NOTIFY)                       \
  X (HandleProtocol, TPL_NOTIFY)                                   \
  X (RegisterProtocolNotify, TPL_NOTIFY)                           \
  X (LocateHandle, TPL_NOTIFY)                                     \
  X (LocateDevicePath, TPL_NOTIFY)                                 \
  X (InstallConfigurationTable, TPL_NOTIFY)                        \
  X (LoadImage, TPL_CALLBACK)                                      \
  X (StartImage, TPL_CALLBACK)                                     \
  X (Exit, TPL_CALLBACK)                                           \
  X (UnloadImage, TPL_CALLBACK)                                    \
  X (ExitBootServices, TPL_APPLICATION)                            \
  X (GetNextMonotonicCount, TPL_HIGH_LEVEL)                        \
  X (Stall, TPL_HIGH_LEVEL)                                        \
  X (SetWatchdogTimer, TPL_CALLBACK)                               \
  X (ConnectController, TPL_CALLBACK)                              \
  X (DisconnectController, TPL_CALLBACK)                           \
  X (OpenProtocol, TPL_NOTIFY)                                     \
  X (CloseProtocol, TPL_NOTIFY)                                    \
  X (OpenProtocolInformation, TPL_NOTIFY)                          \
  X (ProtocolsPerHandle, TPL_NOTIFY)                               \
  X (LocateHandleBuffer, TPL_NOTIFY)                               \
  X (LocateProtocol, TPL_NOTIFY)                                   \
  X (InstallMultipleProtocolInterfaces, TPL_NOTIFY)                \
  X (UninstallMultipleProtocolInterfaces, TPL_NOTIFY)              \
  X (CalculateCrc32, TPL_HIGH_LEVEL)                               \
  X (CopyMem, TPL_HIGH_LEVEL)                                      \
  X (SetMem, TPL_HIGH_LEVEL)                                       \
  X (CreateEventEx, TPL_NOTIFY)

#define EMU_RUNTIME_SERVICES(X)                                    \
  X (GetTime, TPL_CALLBACK)                                        \
  X (SetTime, TPL_CALLBACK)                                        \
  X (GetWakeupTime, TPL_CALLBACK)                                  \
  X (SetWakeupTime, TPL_CALLBACK)                                  \
  X (SetVirtualAddressMap, TPL_NOTIFY)                             \
  X (ConvertPointer, TPL_NOTIFY)                                   \
  X (GetVariable, TPL_CALLBACK)                                    \
  X (GetNextVariableName, TPL_CALLBACK)                            \
  X (SetVariable, TPL_CALLBACK)                                    \
  X (GetNextHighMonotonicCount, TPL_CALLBACK)                      \
  X (ResetSystem, TPL_CALLBACK)                                    \
  X (UpdateCapsule, TPL_CALLBACK)                                  \
  X (QueryCapsuleCapabilities, TPL_CALLBACK)                       \
  X (QueryVariableInfo, TPL_CALLBACK)

enum class SERVICE : UINTN {
#define EMU_ENUM(Name, Tpl) Name,
  EMU_BOOT_SERVICES (EMU_ENUM)
  FirstRuntime,
  EMU_RUNTIME_SERVICES (EMU_ENUM)
#undef EMU_ENUM
  Count
};

// Counts the call and answers whether it must not go ahead: a boot service after
// ExitBootServices (EFI_UNSUPPORTED, and a failure is recorded), or an injected fault. A call
// above the service's TPL limit is recorded as a failure but goes ahead, as in firmware.
bool Refused (SERVICE Service, EFI_STATUS *Status);
// Counts a call of a service that cannot fail (no status to answer).
void Counted (SERVICE Service);
const char *ServiceName (SERVICE Service);

// Records misuse of the platform (see Emu::Failures ()).
void Fail (std::string Text);
void FailFormat (const char *Format, ...) __attribute__ ((format (printf, 1, 2)));

// Keeps the caller's stack for CallSites () / AllocationSites () while KeepCallSites is on.
void NoteCallSite (const char *Service);
void NoteAllocationSite ();
// The plain name of the function at Function ("PavoServiceNotify"), or its address.
std::string FunctionName (const void *Function);

// Per-part state, rebuilt by Reset () in this order.
void ResetPool ();
void ResetEvents ();
void ResetHandles ();
void ResetVariables ();
void ResetStatusCode ();
void ResetHob ();
void ResetCallSites ();

// The service implementations, installed into the tables by Platform.cpp.
void InstallPoolServices (EFI_BOOT_SERVICES &Bs);
void InstallEventServices (EFI_BOOT_SERVICES &Bs);
void InstallHandleServices (EFI_BOOT_SERVICES &Bs);
void InstallVariableServices (EFI_RUNTIME_SERVICES &Rt);

// Events the other parts signal: every event of a group (InstallConfigurationTable,
// ExitBootServices), and one event (protocol notifications), both dispatched at once as far as
// the current TPL allows.
void SignalEventGroup (const EFI_GUID &Group);
void SignalEventNow (EFI_EVENT Event);
// The handle database works at TPL_NOTIFY, so notifications it causes run after it is done.
EFI_TPL EnterLock ();
void LeaveLock (EFI_TPL OldTpl);
// Queues the signal without dispatching (inside the lock).
void QueueSignal (EFI_EVENT Event);
// A live event, or null; a pointer that is not a live event is recorded as a failure.
bool IsLiveEvent (EFI_EVENT Event, const char *Service);
// Closing an event ends the protocol notifications registered with it.
void DropRegistrations (EFI_EVENT Event);
// Virtual time in 100 ns units; Stall and WaitForEvent move it on and fire timers.
void AdvanceTime (UINT64 Ticks);
// Pool memory for buffers the platform hands to callers (LocateHandleBuffer, ...), counted like
// the caller's own. Null when an injected fault says so.
VOID *AllocateForCaller (UINTN Size);
// Key of the memory map: changes with every allocation and free.
UINTN MemoryMapKey ();

// Makes a fresh platform if there is none yet (Reset () builds it).
void EnsurePlatform ();

inline bool SameGuid (const EFI_GUID &A, const EFI_GUID &B) { return std::memcmp (&A, &B, sizeof (EFI_GUID)) == 0; }
struct GUID_LESS {
  bool operator() (const EFI_GUID &A, const EFI_GUID &B) const { return std::memcmp (&A, &B, sizeof (EFI_GUID)) < 0; }
};
// A CHAR16 string, bounded by MaxChars so a missing terminator is not read past.
std::u16string WideString (const CHAR16 *String, UINTN MaxChars = 0x10000);

UINT32 Crc32 (const VOID *Data, UINTN Size);

}  // namespace Emu::Internal
