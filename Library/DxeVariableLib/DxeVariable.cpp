// The variable services library: one write, routed to the service that fits the environment, and the
// variable regions of the flash map recorded at construction for the runtime interface service.
#define TARNEL_SOURCE_PATH "Library\\DxeVariableLib\\DxeVariable"

#include <Uefi.h>
#include <Guid/FlashMap.h>
#include <Library/BaseLib.h>
#include <Library/DebugLib.h>
#include <Library/DxeVariableLib.h>
#include <Library/FlashMapLib.h>
#include <Library/PavoRegistrationLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>
#include <Pi/PiFirmwareVolume.h>
#include <Protocol/SmmBase2.h>
#include <Protocol/SmmVariable.h>

#include "DxeVariableInternal.h"

UINT64                     mVariableRegionBase;
UINT64                     mVariableRegionSize;
UINT64                     mVariableStoreBase;
EFI_SMM_SYSTEM_TABLE2     *mVariableSmst;
EFI_SMM_VARIABLE_PROTOCOL *mSmmVariableProtocol;
EFI_RUNTIME_SERVICES      *mVariableRuntimeServices;
EFI_EVENT                  mVariableExitBootEvent;
BOOLEAN                    mVariableAtRuntime;

namespace {

// The store that the variable services use: StoreId 0xFFFF in the SKU-selected store region.
constexpr UINT16 VARIABLE_STORE_ID = 0xFFFF;

// Applies a registration operation to the pointer variables handed to the runtime interface service, in the
// order they are registered. Their statuses are not looked at.
VOID ForEachRegisteredPointer (
  IN EFI_STATUS (EFIAPI *Operation) (IN VOID **Address))
{
  Operation (reinterpret_cast<VOID **> (&mVariableRuntimeServices));
  Operation (reinterpret_cast<VOID **> (&mVariableRegionBase));
  Operation (reinterpret_cast<VOID **> (&mVariableStoreBase));
}

} // namespace

EFI_STATUS EFIAPI VariableLibSetVariable (
  IN CHAR16   *VariableName,
  IN EFI_GUID *VendorGuid,
  IN UINT32    Attributes,
  IN UINTN     DataSize,
  IN VOID     *Data)
{
  if (mSmmVariableProtocol != NULL) {
    return mSmmVariableProtocol->SmmSetVariable (VariableName, VendorGuid, Attributes, DataSize, Data);
  }

  // In SMM, but the SMM variable service has not appeared yet; or no service was bound at all, as after a
  // construction that failed in SMM before it found the SMM system table.
  if ((mVariableSmst != NULL) || (mVariableRuntimeServices == NULL)) {
    return EFI_UNSUPPORTED;
  }

  return mVariableRuntimeServices->SetVariable (VariableName, VendorGuid, Attributes, DataSize, Data);
}

VOID EFIAPI VariableLibExitBootServicesNotify (
  IN EFI_EVENT Event,
  IN VOID     *Context)
{
  (VOID) Context;
  mVariableAtRuntime = TRUE;
  gBS->CloseEvent (Event);
  // Forgotten once closed, so that a later destructor does not close it again.
  if (Event == mVariableExitBootEvent) {
    mVariableExitBootEvent = NULL;
  }
}

EFI_STATUS EFIAPI VariableLibSmmVariableNotify (
  IN CONST EFI_GUID *Protocol,
  IN VOID           *Interface,
  IN EFI_HANDLE      Handle)
{
  (VOID) Protocol;
  (VOID) Interface;
  (VOID) Handle;
  return mVariableSmst->SmmLocateProtocol (&gEfiSmmVariableProtocolGuid, NULL, reinterpret_cast<VOID **> (&mSmmVariableProtocol));
}

namespace {

// In SMM the variables are reached through the SMM variable protocol, found through the SMM
// system table (the SMM base is looked up for it once more).
EFI_STATUS BindSmmVariables (
  VOID)
{
  EFI_SMM_BASE2_PROTOCOL *SmmBase;
  EFI_STATUS              Status = gBS->LocateProtocol (&gEfiSmmBase2ProtocolGuid, NULL, reinterpret_cast<VOID **> (&SmmBase));

  if (EFI_ERROR (Status)) {
    return Status;
  }

  Status = SmmBase->GetSmstLocation (SmmBase, &mVariableSmst);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  Status = mVariableSmst->SmmLocateProtocol (&gEfiSmmVariableProtocolGuid, NULL, reinterpret_cast<VOID **> (&mSmmVariableProtocol));
  if (!EFI_ERROR (Status)) {
    return EFI_SUCCESS;
  }

  // A variable service that is not there yet is bound when it arrives.
  VOID *Registration;
  return mVariableSmst->SmmRegisterProtocolNotify (&gEfiSmmVariableProtocolGuid, VariableLibSmmVariableNotify, &Registration);
}

} // namespace

EFI_STATUS EFIAPI DxeVariableLibConstructor (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE *SystemTable)
{
  (VOID) ImageHandle;
  (VOID) SystemTable;

  // Failed look-ups leave their values 0.
  mVariableRegionBase = FlashMapGetRegionAddress (&gVariableRegionTypeGuid, 1);
  mVariableRegionSize = FlashMapGetRegionSize (&gVariableRegionTypeGuid, 1);

  UINT64 StoreRegion;
  UINT64 StoreRegionSize;

  // The store region begins with a firmware volume header; the store lies behind it. A region too short for
  // the header gives no store: its HeaderLength would be read from beyond the region.
  if (!EFI_ERROR (FlashMapGetSkuRegion (VARIABLE_STORE_ID, 1, &StoreRegion, &StoreRegionSize)) &&
      (StoreRegion != 0) && (StoreRegionSize >= sizeof (EFI_FIRMWARE_VOLUME_HEADER)))
  {
    CONST EFI_FIRMWARE_VOLUME_HEADER *Volume = reinterpret_cast<CONST EFI_FIRMWARE_VOLUME_HEADER *> (static_cast<UINTN> (StoreRegion));

    mVariableStoreBase = StoreRegion + ReadUnaligned16 (&Volume->HeaderLength);
  }

  EFI_SMM_BASE2_PROTOCOL *SmmBase;

  if (EfiInSmm (&SmmBase)) {
    return BindSmmVariables ();
  }

  // Outside SMM the runtime services reach the variables, before and after ExitBootServices.
  mVariableRuntimeServices = gRT;

  // A refused registration (no service yet, or not a runtime image) is not tried again.
  ForEachRegisteredPointer (PavoRegisterPointer);

  return gBS->CreateEventEx (
    EVT_NOTIFY_SIGNAL,
    TPL_CALLBACK,
    VariableLibExitBootServicesNotify,
    NULL,
    &gEfiEventExitBootServicesGuid,
    &mVariableExitBootEvent);
}

EFI_STATUS EFIAPI DxeVariableLibDestructor (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE *SystemTable)
{
  (VOID) ImageHandle;
  (VOID) SystemTable;

  ASSERT (gBS != NULL);

  if (mVariableExitBootEvent != NULL) {
    EFI_STATUS Status = gBS->CloseEvent (mVariableExitBootEvent);

    ASSERT_EFI_ERROR (Status);
  }

  if (mVariableRuntimeServices != NULL) {
    ForEachRegisteredPointer (PavoUnregisterPointer);
  }

  return EFI_SUCCESS;
}
