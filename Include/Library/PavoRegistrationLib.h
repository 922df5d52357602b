// PavoRegistrationLib: registers the addresses of a runtime image's pointer variables with the platform's
// runtime interface service. In any other image, and in SMM, every request is refused with EFI_ABORTED.
#pragma once

#include <Uefi.h>

EFI_STATUS EFIAPI PavoRegistrationLibConstructor (IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable);
EFI_STATUS EFIAPI PavoRegistrationLibDestructor (IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable);

EFI_STATUS EFIAPI PavoRegisterPointer (IN VOID **Address);
EFI_STATUS EFIAPI PavoUnregisterPointer (IN VOID **Address);
