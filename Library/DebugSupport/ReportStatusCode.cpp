// Status codes to the PI status code runtime protocol. The protocol is looked up at the first
// report that can find it and kept from then on; every record is built on the stack, so a report
// allocates nothing and works on out-of-memory paths too.
#include <Uefi.h>
#include <Library/BaseMemoryLib.h>
#include <Library/DebugLib.h>
#include <Library/ReportStatusCodeLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Protocol/StatusCode.h>

namespace {

EFI_STATUS_CODE_PROTOCOL *mReportStatusCodeProtocol;

// Boot services may be gone, and LocateProtocol is not allowed above TPL_NOTIFY: in both cases the
// report is dropped and the next one tries again.
EFI_STATUS_CODE_PROTOCOL *StatusCodeProtocol ()
{
  if (mReportStatusCodeProtocol != NULL) {
    return mReportStatusCodeProtocol;
  }
  if ((gST == NULL) || (gST->BootServices == NULL)) {
    return NULL;
  }
  EFI_BOOT_SERVICES *BootServices = gST->BootServices;
  EFI_TPL            CallerTpl    = BootServices->RaiseTPL (TPL_HIGH_LEVEL);
  BootServices->RestoreTPL (CallerTpl);
  if (CallerTpl > TPL_NOTIFY) {
    return NULL;
  }
  EFI_STATUS_CODE_PROTOCOL *Protocol = NULL;
  EFI_STATUS                Status   = BootServices->LocateProtocol (&gEfiStatusCodeRuntimeProtocolGuid, NULL, (VOID **)&Protocol);
  if (EFI_ERROR (Status) || (Protocol == NULL)) {
    return NULL;
  }
  mReportStatusCodeProtocol = Protocol;
  return Protocol;
}

} // namespace

EFI_STATUS EFIAPI ReportStatusCodeEx (
  IN EFI_STATUS_CODE_TYPE             Type,
  IN EFI_STATUS_CODE_VALUE            Value,
  IN UINT32                           Instance,
  IN CONST EFI_GUID *CallerId         OPTIONAL,
  IN CONST EFI_GUID *ExtendedDataGuid OPTIONAL,
  IN CONST VOID *ExtendedData         OPTIONAL,
  IN UINTN                            ExtendedDataSize)
{
  if (((ExtendedData == NULL) && (ExtendedDataSize != 0)) || (ExtendedDataSize > REPORT_STATUS_CODE_EXTENDED_DATA_MAX)) {
    return EFI_INVALID_PARAMETER;
  }
  return SendStatusCode (
    Type,
    Value,
    Instance,
    (CallerId != NULL) ? CallerId : &gEfiCallerIdGuid,
    (ExtendedDataGuid != NULL) ? ExtendedDataGuid : &gEfiStatusCodeSpecificDataGuid,
    ExtendedData,
    ExtendedDataSize);
}

EFI_STATUS EFIAPI SendStatusCode (
  IN EFI_STATUS_CODE_TYPE  Type,
  IN EFI_STATUS_CODE_VALUE Value,
  IN UINT32                Instance,
  IN CONST EFI_GUID       *CallerId,
  IN CONST EFI_GUID       *ExtendedDataGuid,
  IN CONST VOID           *ExtendedData,
  IN UINTN                 ExtendedDataSize)
{
  EFI_STATUS_CODE_PROTOCOL *Protocol = StatusCodeProtocol ();
  if (Protocol == NULL) {
    return EFI_UNSUPPORTED;
  }

  // The header and the record, 8-byte aligned as receivers expect of pool data.
  UINT64 Buffer[(sizeof (EFI_STATUS_CODE_DATA) + REPORT_STATUS_CODE_EXTENDED_DATA_MAX + 7) / 8];
  auto  *Header      = (EFI_STATUS_CODE_DATA *)Buffer;
  Header->HeaderSize = (UINT16)sizeof (EFI_STATUS_CODE_DATA);
  Header->Size       = (UINT16)ExtendedDataSize;
  Header->Type       = *ExtendedDataGuid;
  CopyMem (Header + 1, ExtendedData, ExtendedDataSize);
  return Protocol->ReportStatusCode (Type, Value, Instance, const_cast<EFI_GUID *> (CallerId), Header);
}

BOOLEAN EFIAPI ReportErrorCodeEnabled (VOID)
{
  return (BOOLEAN)((PcdReportStatusCodePropertyMask & REPORT_STATUS_CODE_PROPERTY_ERROR_CODE_ENABLED) != 0);
}

BOOLEAN EFIAPI ReportDebugCodeEnabled (VOID)
{
  return (BOOLEAN)((PcdReportStatusCodePropertyMask & REPORT_STATUS_CODE_PROPERTY_DEBUG_CODE_ENABLED) != 0);
}
