// PI status code runtime protocol: where the module's debug messages and assertions go.
#pragma once

#include <Pi/PiStatusCode.h>

typedef EFI_STATUS (EFIAPI *EFI_REPORT_STATUS_CODE) (
  IN EFI_STATUS_CODE_TYPE       Type,
  IN EFI_STATUS_CODE_VALUE      Value,
  IN UINT32                     Instance,
  IN EFI_GUID *CallerId         OPTIONAL,
  IN EFI_STATUS_CODE_DATA *Data OPTIONAL);

typedef struct {
  EFI_REPORT_STATUS_CODE ReportStatusCode;
} EFI_STATUS_CODE_PROTOCOL;
TARNEL_CHECK_SIZE (EFI_STATUS_CODE_PROTOCOL, 8);

inline EFI_GUID gEfiStatusCodeRuntimeProtocolGuid = { 0xd2b2b828, 0x0826, 0x48a7, { 0xb3, 0xdf, 0x98, 0x3c, 0x00, 0x60, 0x24, 0xf0 } };
