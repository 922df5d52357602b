// Status code reporting through the PI status code runtime protocol.
#pragma once

#include <Pi/PiStatusCode.h>

// The module's own file GUID, the caller ID of its reports (defined with the entry lists).
extern EFI_GUID gEfiCallerIdGuid;

// Bits of PcdReportStatusCodePropertyMask: which classes of status code are passed on.
#define REPORT_STATUS_CODE_PROPERTY_PROGRESS_CODE_ENABLED 0x01
#define REPORT_STATUS_CODE_PROPERTY_ERROR_CODE_ENABLED    0x02
#define REPORT_STATUS_CODE_PROPERTY_DEBUG_CODE_ENABLED    0x04

// Largest extended data a report carries; larger data is refused.
#define REPORT_STATUS_CODE_EXTENDED_DATA_MAX 256

// Sends Type/Value/Instance with ExtendedData behind a data header of type ExtendedDataGuid
// (gEfiStatusCodeSpecificDataGuid when NULL). CallerId NULL means gEfiCallerIdGuid.
EFI_STATUS EFIAPI ReportStatusCodeEx (
  IN EFI_STATUS_CODE_TYPE             Type,
  IN EFI_STATUS_CODE_VALUE            Value,
  IN UINT32                           Instance,
  IN CONST EFI_GUID *CallerId         OPTIONAL,
  IN CONST EFI_GUID *ExtendedDataGuid OPTIONAL,
  IN CONST VOID *ExtendedData         OPTIONAL,
  IN UINTN                            ExtendedDataSize);

// ReportStatusCodeEx for a caller whose data is known to fit (at most
// REPORT_STATUS_CODE_EXTENDED_DATA_MAX bytes, not NULL when it has a size) and who names the
// caller ID and the data type itself.
EFI_STATUS EFIAPI SendStatusCode (
  IN EFI_STATUS_CODE_TYPE  Type,
  IN EFI_STATUS_CODE_VALUE Value,
  IN UINT32                Instance,
  IN CONST EFI_GUID       *CallerId,
  IN CONST EFI_GUID       *ExtendedDataGuid,
  IN CONST VOID           *ExtendedData,
  IN UINTN                 ExtendedDataSize);

BOOLEAN EFIAPI ReportErrorCodeEnabled (VOID);
BOOLEAN EFIAPI ReportDebugCodeEnabled (VOID);
