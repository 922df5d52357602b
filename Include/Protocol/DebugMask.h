// Debug-mask protocol: reads and replaces an image's current debug level at run time.
#pragma once

#include <Uefi/UefiBaseType.h>

#define EFI_DEBUG_MASK_REVISION 0x00010000

typedef struct _EFI_DEBUG_MASK_PROTOCOL EFI_DEBUG_MASK_PROTOCOL;

typedef EFI_STATUS (EFIAPI *EFI_GET_DEBUG_MASK) (IN EFI_DEBUG_MASK_PROTOCOL *This, IN OUT UINTN *CurrentDebugMask);
typedef EFI_STATUS (EFIAPI *EFI_SET_DEBUG_MASK) (IN EFI_DEBUG_MASK_PROTOCOL *This, IN UINTN NewDebugMask);

struct _EFI_DEBUG_MASK_PROTOCOL {
  INT64              Revision;
  EFI_GET_DEBUG_MASK GetDebugMask;
  EFI_SET_DEBUG_MASK SetDebugMask;
};
TARNEL_CHECK_SIZE (EFI_DEBUG_MASK_PROTOCOL, 24);
TARNEL_CHECK_OFFSET (EFI_DEBUG_MASK_PROTOCOL, SetDebugMask, 16);

inline EFI_GUID gEfiDebugMaskProtocolGuid = { 0x4c8a2451, 0xc207, 0x405b, { 0x96, 0x94, 0x99, 0xea, 0x13, 0x25, 0x13, 0x41 } };
