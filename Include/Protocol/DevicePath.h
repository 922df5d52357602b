// Device path nodes (UEFI 2.3.1 chapter 9).
#pragma once

#include <Uefi/UefiBaseType.h>

#pragma pack(1)
typedef struct {
  UINT8 Type;
  UINT8 SubType;
  UINT8 Length[2];
} EFI_DEVICE_PATH_PROTOCOL;

typedef EFI_DEVICE_PATH_PROTOCOL EFI_DEVICE_PATH;

#define HARDWARE_DEVICE_PATH             0x01
#define HW_VENDOR_DP                     0x04
#define MEDIA_DEVICE_PATH                0x04
#define MEDIA_FILEPATH_DP                0x04
#define MEDIA_PIWG_FW_FILE_DP            0x06
#define END_DEVICE_PATH_TYPE             0x7F
#define END_ENTIRE_DEVICE_PATH_SUBTYPE   0xFF
#define END_INSTANCE_DEVICE_PATH_SUBTYPE 0x01
#define END_DEVICE_PATH_LENGTH           (sizeof (EFI_DEVICE_PATH_PROTOCOL))

typedef struct {
  EFI_DEVICE_PATH_PROTOCOL Header;
  EFI_GUID                 Guid;
} VENDOR_DEVICE_PATH;
#pragma pack()

TARNEL_CHECK_SIZE (EFI_DEVICE_PATH_PROTOCOL, 4);
TARNEL_CHECK_SIZE (VENDOR_DEVICE_PATH, 20);

#define EFI_DEVICE_PATH_PROTOCOL_GUID                                              \
  {                                                                                \
    0x09576e91, 0x6d3f, 0x11d2, { 0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b } \
  }

// GUIDs live beside their structures as inline variables: one definition, no registry file.
inline EFI_GUID gEfiDevicePathProtocolGuid = EFI_DEVICE_PATH_PROTOCOL_GUID;
