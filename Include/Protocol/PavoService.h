// PAVO_SERVICE_PROTOCOL: the platform's runtime interface service. Libraries hand it the addresses of their
// pointer variables; what it does with them is the service's business.
#pragma once

#include <Uefi.h>

// The address of a variable that holds a pointer; the service gets no interface pointer.
typedef EFI_STATUS (EFIAPI *PAVO_REGISTER_POINTER) (IN VOID **Address);
typedef EFI_STATUS (EFIAPI *PAVO_UNREGISTER_POINTER) (IN VOID **Address);

typedef struct {
  VOID                   *Reserved0; // first two operations: not used by this module
  VOID                   *Reserved1;
  PAVO_REGISTER_POINTER   RegisterPointer;
  PAVO_UNREGISTER_POINTER UnregisterPointer;
} PAVO_SERVICE_PROTOCOL;
TARNEL_CHECK_OFFSET (PAVO_SERVICE_PROTOCOL, RegisterPointer, 16);
TARNEL_CHECK_OFFSET (PAVO_SERVICE_PROTOCOL, UnregisterPointer, 24);

inline EFI_GUID gPavoServiceProtocolGuid = { 0x1c2e4602, 0xe3ba, 0x4b07, { 0xe3, 0xb8, 0x35, 0x55, 0xa5, 0x1c, 0x61, 0x3a } };
