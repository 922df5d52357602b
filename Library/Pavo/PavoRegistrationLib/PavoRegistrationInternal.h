// PavoRegistrationLib's state and notification, shared with its tests.
#pragma once

#include <Uefi.h>
#include <Protocol/PavoService.h>

extern PAVO_SERVICE_PROTOCOL *mPavoService;
extern EFI_EVENT              mPavoRegEvent;
extern BOOLEAN                mPavoRuntimeImage;

VOID EFIAPI PavoServiceNotify (IN EFI_EVENT Event, IN VOID *Context);
