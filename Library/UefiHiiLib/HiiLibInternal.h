// Operations the units of the HII support library share among themselves and with their tests.
#pragma once

#include <Uefi.h>
#include <Uefi/UefiHii.h>

// The package-list GUID of a registered package list, read from its export.
EFI_STATUS EFIAPI GetHandlePackageListGuid (IN EFI_HII_HANDLE Handle, OUT EFI_GUID *Guid);
