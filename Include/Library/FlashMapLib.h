// FlashMapLib: finds regions of the platform's flash device map and verifies their contents before handing
// them out. Instance numbers count from 1; out-parameters are written only on success.
#pragma once

#include <Uefi.h>
#include <Guid/FlashMap.h>

EFI_STATUS EFIAPI FlashMapLibConstructor (IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable);
EFI_STATUS EFIAPI FlashMapLibDestructor (IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable);

// Number of entries of all types.
EFI_STATUS EFIAPI FlashMapGetEntryCount (OUT UINT32 *Count);

// The Instance-th entry of RegionType, its region verified. Offset is the entry's RegionOffset as stored.
EFI_STATUS EFIAPI FlashMapFindEntry (
  IN CONST EFI_GUID *RegionType,
  IN UINT8           Instance,
  OUT UINT8         *RegionId, // 16 bytes
  OUT UINT64        *Offset,
  OUT UINT64        *Size,
  OUT UINT32        *Attributes);

// Address (BaseAddress + RegionOffset) and size of the Instance-th region of RegionType.
EFI_STATUS EFIAPI FlashMapGetRegion (IN CONST EFI_GUID *RegionType, IN UINT8 Instance, OUT UINT64 *Address, OUT UINT64 *Size);
UINT64 EFIAPI     FlashMapGetRegionAddress (IN CONST EFI_GUID *RegionType, IN UINT8 Instance); // 0 on failure
UINT64 EFIAPI     FlashMapGetRegionSize (IN CONST EFI_GUID *RegionType, IN UINT8 Instance);    // 0 on failure

// The Instance-th store region (gSkuStoreRegionTypeGuid) with StoreId and the platform's SKU, else SKU 0.
EFI_STATUS EFIAPI FlashMapGetSkuRegion (IN UINT16 StoreId, IN UINT8 Instance, OUT UINT64 *Address, OUT UINT64 *Size);
UINT64 EFIAPI     FlashMapGetSkuRegionAddress (IN UINT16 StoreId, IN UINT8 Instance); // 0 on failure
