// DxeVariableLib's state and notifications, shared with its tests.
#pragma once

#include <Uefi.h>
#include <Pi/PiSmmCis.h>
#include <Protocol/SmmVariable.h>

extern UINT64                     mVariableRegionBase;
extern UINT64                     mVariableRegionSize;
extern UINT64                     mVariableStoreBase;
extern EFI_SMM_SYSTEM_TABLE2     *mVariableSmst;
extern EFI_SMM_VARIABLE_PROTOCOL *mSmmVariableProtocol;
extern EFI_RUNTIME_SERVICES      *mVariableRuntimeServices;
extern EFI_EVENT                  mVariableExitBootEvent;
extern BOOLEAN                    mVariableAtRuntime;

VOID EFIAPI       VariableLibExitBootServicesNotify (IN EFI_EVENT Event, IN VOID *Context);
EFI_STATUS EFIAPI VariableLibSmmVariableNotify (IN CONST EFI_GUID *Protocol, IN VOID *Interface, IN EFI_HANDLE Handle);
