// FlashMapLib's state and inner operations, shared with its tests.
#pragma once

#include <Uefi.h>
#include <Pi/PiSmmCis.h>
#include <Protocol/Hash.h>

extern BOOLEAN                mFlashMapInSmm;
extern EFI_SMM_SYSTEM_TABLE2 *mFlashMapSmst;
extern EFI_EVENT              mFlashMapExitBootEvent;
extern BOOLEAN                mFlashMapAtRuntime;

BOOLEAN EFIAPI FlashMapHeaderChecksumValid (IN CONST VOID *Map);
// Through the SMM system table when the library was constructed in SMM; *Interface is NULL on failure.
EFI_STATUS EFIAPI FlashMapLocateProtocol (IN EFI_GUID *Protocol, OUT VOID **Interface);
// Hashes Length bytes at Address with SHA-256 and compares with the first digest-size bytes of Expected,
// which holds ExpectedSize bytes.
EFI_STATUS EFIAPI FlashMapVerifyRegion (
  IN CONST EFI_HASH_PROTOCOL *Hash,
  IN UINT8                    HashMethod,
  IN CONST UINT8             *Expected,
  IN UINTN                    ExpectedSize,
  IN UINT64                   Address,
  IN UINT64                   Length);
VOID EFIAPI FlashMapExitBootServicesNotify (IN EFI_EVENT Event, IN VOID *Context);
