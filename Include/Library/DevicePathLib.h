// Device path walking helpers.
#pragma once
#include <Protocol/DevicePath.h>

UINT8  EFIAPI DevicePathType (IN CONST VOID *Node);
UINT8  EFIAPI DevicePathSubType (IN CONST VOID *Node);
UINTN  EFIAPI DevicePathNodeLength (IN CONST VOID *Node);
EFI_DEVICE_PATH_PROTOCOL *EFIAPI NextDevicePathNode (IN CONST VOID *Node);
BOOLEAN EFIAPI IsDevicePathEndType (IN CONST VOID *Node);
BOOLEAN EFIAPI IsDevicePathEnd (IN CONST VOID *Node);
// Whole size in bytes, end node included; 0 for a malformed path.
UINTN  EFIAPI GetDevicePathSize (IN CONST EFI_DEVICE_PATH_PROTOCOL *DevicePath);
EFI_DEVICE_PATH_PROTOCOL *EFIAPI DuplicateDevicePath (IN CONST EFI_DEVICE_PATH_PROTOCOL *DevicePath);
