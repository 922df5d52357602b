// EFI_RSC_HANDLER_PROTOCOL (PI volume 2): lets a listener receive every status code that the
// firmware's status code router is given.
#pragma once

#include <Pi/PiStatusCode.h>

#define EFI_RSC_HANDLER_PROTOCOL_GUID                                              \
  {                                                                                \
    0x86212936, 0x0e76, 0x41c8, { 0xa0, 0x3a, 0x2a, 0xf2, 0xfc, 0x1c, 0x39, 0xe2 } \
  }

typedef EFI_STATUS (EFIAPI *EFI_RSC_HANDLER_CALLBACK) (
  IN EFI_STATUS_CODE_TYPE  CodeType,
  IN EFI_STATUS_CODE_VALUE Value,
  IN UINT32                Instance,
  IN EFI_GUID             *CallerId,
  IN EFI_STATUS_CODE_DATA *Data);

// Tpl is the level at which the callback runs; TPL_HIGH_LEVEL calls it at once, from inside the
// report, while the record's pointers are still valid.
typedef EFI_STATUS (EFIAPI *EFI_RSC_HANDLER_REGISTER) (IN EFI_RSC_HANDLER_CALLBACK Callback, IN EFI_TPL Tpl);
typedef EFI_STATUS (EFIAPI *EFI_RSC_HANDLER_UNREGISTER) (IN EFI_RSC_HANDLER_CALLBACK Callback);

typedef struct {
  EFI_RSC_HANDLER_REGISTER   Register;
  EFI_RSC_HANDLER_UNREGISTER Unregister;
} EFI_RSC_HANDLER_PROTOCOL;
TARNEL_CHECK_SIZE (EFI_RSC_HANDLER_PROTOCOL, 16);

inline EFI_GUID gEfiRscHandlerProtocolGuid = EFI_RSC_HANDLER_PROTOCOL_GUID;
