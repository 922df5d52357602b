// EFI_HII_IMAGE_PROTOCOL (UEFI 2.3.1 section 29.4). The module only looks it up; the slots stay
// opaque but keep the table's layout.
#pragma once

#include <Uefi/UefiBaseType.h>

typedef struct {
  VOID *NewImage;
  VOID *GetImage;
  VOID *SetImage;
  VOID *DrawImage;
  VOID *DrawImageId;
} EFI_HII_IMAGE_PROTOCOL;
TARNEL_CHECK_SIZE (EFI_HII_IMAGE_PROTOCOL, 5 * 8);

inline EFI_GUID gEfiHiiImageProtocolGuid = { 0x31A6406A, 0x6BDF, 0x4E46, { 0xB2, 0xA2, 0xEB, 0xAA, 0x89, 0xC4, 0x09, 0x20 } };
