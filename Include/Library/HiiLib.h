// HII support library: package registration, configuration strings, form-driven validation and
// defaults, string lookup. Every buffer returned is pool memory the caller frees with FreePool.
#pragma once

#include <Uefi.h>
#include <Uefi/UefiHii.h>

// Registers the packages given as package arrays (a UINT32 length counting itself, then one
// package) as one package list for DeviceHandle. The list of arrays ends with a null pointer.
// Answers the new HII handle, or null on any failure.
EFI_HII_HANDLE EFIAPI HiiAddPackages (
  IN CONST EFI_GUID         *PackageListGuid,
  IN EFI_HANDLE DeviceHandle OPTIONAL,
  ...);

VOID EFIAPI HiiRemovePackages (IN EFI_HII_HANDLE HiiHandle);

// Handles of the registered package lists (all of them, or those with PackageListGuid), ended by
// a null handle; null when there are none or on failure.
EFI_HII_HANDLE *EFIAPI HiiGetHiiHandles (IN CONST EFI_GUID *PackageListGuid OPTIONAL);

// "GUID=...&NAME=...&PATH=..." for a store of the driver on DriverHandle, hex in lower case.
EFI_STRING EFIAPI HiiConstructConfigHdr (
  IN CONST EFI_GUID *Guid OPTIONAL,
  IN CONST CHAR16 *Name   OPTIONAL,
  IN EFI_HANDLE           DriverHandle);

BOOLEAN EFIAPI HiiIsConfigHdrMatch (
  IN CONST EFI_STRING     ConfigHdr,
  IN CONST EFI_GUID *Guid OPTIONAL,
  IN CONST CHAR16 *Name   OPTIONAL);

// Routes the defaults of DefaultId of the forms behind Request (null: every store) back to
// their drivers.
BOOLEAN EFIAPI HiiSetToDefaults (
  IN CONST EFI_STRING Request OPTIONAL,
  IN UINT16                   DefaultId);

// Checks the current settings behind Request (null: every store) against their forms.
BOOLEAN EFIAPI HiiValidateSettings (IN CONST EFI_STRING Request OPTIONAL);

// Checks BufferSize bytes of the buffer store VarGuid/VarName, not stored yet, against the form of the
// package list HiiHandle, by the rules of HiiValidateSettings. EFI_INVALID_PARAMETER when a question within
// the bytes holds a value the form does not allow; EFI_OUT_OF_RESOURCES or the database's status when the
// form cannot be read.
EFI_STATUS EFIAPI HiiValidateBuffer (
  IN EFI_HII_HANDLE  HiiHandle,
  IN CONST EFI_GUID *VarGuid,
  IN CONST CHAR16   *VarName,
  IN CONST UINT8    *Buffer,
  IN UINTN           BufferSize);

// EFI_SUCCESS when every OFFSET/WIDTH/VALUE block of Configuration is well formed: hex numbers,
// a WIDTH above 0, a VALUE no longer than its WIDTH; also when it carries no block. Otherwise
// EFI_INVALID_PARAMETER, or EFI_OUT_OF_RESOURCES when the blocks cannot be read for want of pool.
EFI_STATUS EFIAPI HiiCheckConfigBlocks (IN CONST EFI_STRING Configuration);

// The string StringId of a package list, in Language, else the platform language, else the
// list's first language.
EFI_STRING EFIAPI HiiGetString (
  IN EFI_HII_HANDLE        HiiHandle,
  IN EFI_STRING_ID         StringId,
  IN CONST CHAR8 *Language OPTIONAL);

// The ";"-separated languages of a package list.
CHAR8 *EFIAPI HiiGetSupportedLanguages (IN EFI_HII_HANDLE HiiHandle);
