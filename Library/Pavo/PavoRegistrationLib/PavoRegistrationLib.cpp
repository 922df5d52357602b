// Registration of pointer variables with the platform's runtime interface service. Only an image loaded as
// runtime services code registers; the library waits for the service when it is not there yet.
#define TARNEL_SOURCE_PATH "Library\\Pavo\\PavoRegistrationLib\\PavoRegistrationLib"

#include <Uefi.h>
#include <Library/DebugLib.h>
#include <Library/PavoRegistrationLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiLib.h>
#include <Protocol/LoadedImage.h>
#include <Protocol/PavoService.h>
#include <Protocol/SmmBase2.h>

#include "PavoRegistrationInternal.h"

PAVO_SERVICE_PROTOCOL *mPavoService;
EFI_EVENT              mPavoRegEvent;
BOOLEAN                mPavoRuntimeImage;

VOID EFIAPI PavoServiceNotify (
  IN EFI_EVENT Event,
  IN VOID     *Context)
{
  (VOID) Context;

  // The event runs once when it is made and again for each new instance of the service: until
  // one is found there is nothing to register, and the event stays for the next one.
  if (EFI_ERROR (gBS->LocateProtocol (&gPavoServiceProtocolGuid, NULL, reinterpret_cast<VOID **> (&mPavoService)))) {
    return;
  }

  // Registers only for a runtime image (PavoRegisterPointer checks).
  PavoRegisterPointer (reinterpret_cast<VOID **> (&mPavoService));

  gBS->CloseEvent (Event);
  mPavoRegEvent = NULL;
}

EFI_STATUS EFIAPI PavoRegisterPointer (
  IN VOID **Address)
{
  if ((mPavoService == NULL) || !mPavoRuntimeImage) {
    return EFI_ABORTED;
  }

  return mPavoService->RegisterPointer (Address);
}

EFI_STATUS EFIAPI PavoUnregisterPointer (
  IN VOID **Address)
{
  if ((mPavoService == NULL) || !mPavoRuntimeImage) {
    return EFI_ABORTED;
  }

  return mPavoService->UnregisterPointer (Address);
}

EFI_STATUS EFIAPI PavoRegistrationLibConstructor (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE *SystemTable)
{
  (VOID) SystemTable;

  // Pointers of an SMM image are not the runtime world's: nothing here applies there.
  EFI_SMM_BASE2_PROTOCOL *SmmBase;
  if (EfiInSmm (&SmmBase)) {
    return EFI_SUCCESS;
  }

  // Only an image loaded as runtime services code keeps its pointers after ExitBootServices; when
  // its own loaded image cannot be looked up it is taken for a boot-services image.
  EFI_LOADED_IMAGE_PROTOCOL *LoadedImage;

  mPavoRuntimeImage =
    (BOOLEAN)(!EFI_ERROR (gBS->HandleProtocol (ImageHandle, &gEfiLoadedImageProtocolGuid, reinterpret_cast<VOID **> (&LoadedImage))) &&
              (LoadedImage->ImageCodeType == EfiRuntimeServicesCode));

  if (!EFI_ERROR (gBS->LocateProtocol (&gPavoServiceProtocolGuid, NULL, reinterpret_cast<VOID **> (&mPavoService)))) {
    PavoRegisterPointer (reinterpret_cast<VOID **> (&mPavoService));
  } else {
    // The service is not there yet: the notification looks it up when it arrives.
    VOID *Registration;
    mPavoRegEvent = EfiCreateProtocolNotifyEvent (&gPavoServiceProtocolGuid, TPL_CALLBACK, PavoServiceNotify, NULL, &Registration);
    ASSERT (mPavoRegEvent != NULL);
    // The helper signals the event before it returns: a notification that ran then and found the service
    // has closed the event already, and the library does not wait.
    if (mPavoService != NULL) {
      mPavoRegEvent = NULL;
    }
  }

  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI PavoRegistrationLibDestructor (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE *SystemTable)
{
  (VOID) ImageHandle;
  (VOID) SystemTable;

  ASSERT (gBS != NULL);

  if (mPavoRegEvent != NULL) {
    EFI_STATUS Status = gBS->CloseEvent (mPavoRegEvent);

    ASSERT_EFI_ERROR (Status);
  } else {
    // Nothing is withdrawn without a service, or for an image that did not register.
    PavoUnregisterPointer (reinterpret_cast<VOID **> (&mPavoService));
  }

  return EFI_SUCCESS;
}
