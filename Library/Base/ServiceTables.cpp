// The service-table libraries: the image handle and the system, boot and runtime service tables,
// set by the first two constructors of the chain.
#include <Library/DebugLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>

EFI_HANDLE            gImageHandle = nullptr;
EFI_SYSTEM_TABLE     *gST          = nullptr;
EFI_BOOT_SERVICES    *gBS          = nullptr;
EFI_RUNTIME_SERVICES *gRT          = nullptr;

EFI_STATUS EFIAPI UefiBootServicesTableLibConstructor (IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable)
{
  gImageHandle = ImageHandle;
  ASSERT (gImageHandle != nullptr);
  gST = SystemTable;
  ASSERT (gST != nullptr);
  // The assertions above only report; a missing table must not be dereferenced.
  gBS = (SystemTable != nullptr) ? SystemTable->BootServices : nullptr;
  ASSERT (gBS != nullptr);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI UefiRuntimeServicesTableLibConstructor (IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable)
{
  (VOID) ImageHandle;
  gRT = (SystemTable != nullptr) ? SystemTable->RuntimeServices : nullptr;
  ASSERT (gRT != nullptr);
  return EFI_SUCCESS;
}
