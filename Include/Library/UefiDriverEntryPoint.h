// The image entry of a UEFI driver and the lists it walks (ConfigUtility/TarnelDxe/AutoGen.cpp).
#pragma once

#include <Uefi.h>

// Revision the system table must at least have; 0 accepts any.
extern const UINT32 _gUefiDriverRevision;
// Number of unload functions the module registers on its loaded-image protocol.
extern const UINT8 _gDriverUnloadImageCount;

// Called once by the dispatcher: constructors, the driver entry, and the destructors when the
// driver entry fails. Returns the driver entry's status.
extern "C" EFI_STATUS EFIAPI _ModuleEntryPoint (IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable);

VOID EFIAPI       ProcessLibraryConstructorList (IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable);
EFI_STATUS EFIAPI ProcessModuleEntryPointList (IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable);
VOID EFIAPI       ProcessLibraryDestructorList (IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable);
