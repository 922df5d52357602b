// Device path walking helpers. A path is a chain of nodes, each with a 4-byte header whose
// Length counts the whole node; it ends with the end-of-entire-path node (0x7F/0xFF).
#pragma once

#include <Uefi.h>

UINT8 EFIAPI                     DevicePathType (IN CONST VOID *Node);
UINT8 EFIAPI                     DevicePathSubType (IN CONST VOID *Node);
UINTN EFIAPI                     DevicePathNodeLength (IN CONST VOID *Node);
UINT16 EFIAPI                    SetDevicePathNodeLength (IN OUT VOID *Node, IN UINTN Length);
VOID EFIAPI                      SetDevicePathEndNode (OUT VOID *Node);
EFI_DEVICE_PATH_PROTOCOL *EFIAPI NextDevicePathNode (IN CONST VOID *Node);
BOOLEAN EFIAPI                   IsDevicePathEndType (IN CONST VOID *Node);
BOOLEAN EFIAPI                   IsDevicePathEnd (IN CONST VOID *Node);
BOOLEAN EFIAPI                   IsDevicePathEndInstance (IN CONST VOID *Node);

// Whole size in bytes, end node included. A node shorter than its 4-byte header makes the path
// malformed: 0. So does a NULL path, or one longer than MaxSize when MaxSize is not 0.
UINTN EFIAPI   GetDevicePathSize (IN CONST EFI_DEVICE_PATH_PROTOCOL *DevicePath);
BOOLEAN EFIAPI IsDevicePathValid (IN CONST EFI_DEVICE_PATH_PROTOCOL *DevicePath, IN UINTN MaxSize);
// A pool copy of the whole path, or NULL for a malformed path or when the pool is exhausted.
EFI_DEVICE_PATH_PROTOCOL *EFIAPI DuplicateDevicePath (IN CONST EFI_DEVICE_PATH_PROTOCOL *DevicePath);
// The device path protocol on Handle, or NULL.
EFI_DEVICE_PATH_PROTOCOL *EFIAPI DevicePathFromHandle (IN EFI_HANDLE Handle);
