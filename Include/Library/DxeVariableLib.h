// DxeVariableLib: the module's one variable write, routed to the SMM variable protocol in SMM and to the
// runtime services otherwise; its constructor records where the variable regions lie in flash.
#pragma once

#include <Uefi.h>

EFI_STATUS EFIAPI DxeVariableLibConstructor (IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable);
EFI_STATUS EFIAPI DxeVariableLibDestructor (IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable);

// Arguments and result as the UEFI SetVariable service; EFI_UNSUPPORTED in SMM before the SMM variable service exists.
EFI_STATUS EFIAPI VariableLibSetVariable (
  IN CHAR16   *VariableName,
  IN EFI_GUID *VendorGuid,
  IN UINT32    Attributes,
  IN UINTN     DataSize,
  IN VOID     *Data);
