// Helpers over the boot and runtime services that UEFI drivers share.
#pragma once

#include <Uefi.h>
#include <Protocol/SmmBase2.h>

// An EVT_NOTIFY_SIGNAL event at NotifyTpl, registered for installations of ProtocolGuid and
// signalled once at once, so that NotifyFunction also sees instances installed before the call.
// NULL when the event cannot be created or registered (nothing is left behind then).
EFI_EVENT EFIAPI EfiCreateProtocolNotifyEvent (
  IN EFI_GUID           *ProtocolGuid,
  IN EFI_TPL             NotifyTpl,
  IN EFI_EVENT_NOTIFY    NotifyFunction,
  IN VOID *NotifyContext OPTIONAL,
  OUT VOID             **Registration);

// Reads a variable into a new pool buffer: a size probe, then the read. On success *Value owns
// the buffer (FreePool) and *Size, when given, is the variable's size; the buffer holds two zero
// bytes past the data, so a string variable stored without its terminator still reads as a
// string. On failure the outputs stay as they were: the probe's own error, EFI_NOT_FOUND when the
// probe does not answer EFI_BUFFER_TOO_SMALL, EFI_OUT_OF_RESOURCES, or the read's error.
EFI_STATUS EFIAPI GetVariable2 (IN CONST CHAR16 *Name, IN CONST EFI_GUID *Guid, OUT VOID **Value, OUT UINTN *Size OPTIONAL);
// GetVariable2 under gEfiGlobalVariableGuid.
EFI_STATUS EFIAPI GetEfiGlobalVariable2 (IN CONST CHAR16 *Name, OUT VOID **Value, OUT UINTN *Size OPTIONAL);

// The best language of SupportedLanguages for the candidate lists that follow, in order, ended by
// NULL. Iso639Language non-zero: ISO 639-2 lists of 3-letter codes run together ("engfra");
// zero: RFC 4646 lists separated by ';' ("en-US;fr-FR"), where a candidate that finds no exact
// match is shortened at its last '-' and tried again ("en-US" then "en"). Empty lists and empty
// entries are passed over. Returns a pool copy of the supported language chosen, or NULL.
// (Iso639Language is a UINTN, not a BOOLEAN: the last named parameter before "..." must not be a
// type that default promotions widen.)
CHAR8 *EFIAPI GetBestLanguage (IN CONST CHAR8 *SupportedLanguages, IN UINTN Iso639Language, ...);

// TRUE when the SMM base protocol is there and says the caller runs in SMM. *SmmBase is what the
// look-up of the protocol left there (the protocol, when it was found).
BOOLEAN EFIAPI EfiInSmm (OUT EFI_SMM_BASE2_PROTOCOL **SmmBase);
