// The loaded-image protocol that the firmware puts on every image handle.
#pragma once

#include <Uefi/UefiTables.h>

#define EFI_LOADED_IMAGE_PROTOCOL_REVISION 0x1000

typedef struct {
  UINT32                    Revision;
  EFI_HANDLE                ParentHandle;
  EFI_SYSTEM_TABLE         *SystemTable;
  EFI_HANDLE                DeviceHandle;
  EFI_DEVICE_PATH_PROTOCOL *FilePath;
  VOID                     *Reserved;
  UINT32                    LoadOptionsSize;
  VOID                     *LoadOptions;
  VOID                     *ImageBase;
  UINT64                    ImageSize;
  EFI_MEMORY_TYPE           ImageCodeType;
  EFI_MEMORY_TYPE           ImageDataType;
  EFI_IMAGE_UNLOAD          Unload;
} EFI_LOADED_IMAGE_PROTOCOL;
TARNEL_CHECK_SIZE (EFI_LOADED_IMAGE_PROTOCOL, 96);
TARNEL_CHECK_OFFSET (EFI_LOADED_IMAGE_PROTOCOL, ImageBase, 64);
TARNEL_CHECK_OFFSET (EFI_LOADED_IMAGE_PROTOCOL, ImageCodeType, 80);
TARNEL_CHECK_OFFSET (EFI_LOADED_IMAGE_PROTOCOL, Unload, 88);

inline EFI_GUID gEfiLoadedImageProtocolGuid           = { 0x5b1b31a1, 0x9562, 0x11d2, { 0x8e, 0x3f, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b } };
// The interface under this GUID is a device path, not an EFI_LOADED_IMAGE_PROTOCOL.
inline EFI_GUID gEfiLoadedImageDevicePathProtocolGuid = { 0xbc62157e, 0x3e33, 0x4fec, { 0x99, 0x20, 0x2d, 0x3b, 0x36, 0xd7, 0x50, 0xdf } };
