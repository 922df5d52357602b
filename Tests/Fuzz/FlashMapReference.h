// A plain reading of the flash device map, written apart from the map reader, for the fuzz
// targets of the flash map: the header checks, the entries that lie inside MapSize, a lookup by
// type and instance with the region's digest verified (SHA-256 of the emulated platform, which the
// reader reaches only through the hash protocol), and the SKU search.
#pragma once

#include <Uefi.h>
#include <Guid/FlashMap.h>

#include <Library/FlashMapLib.h>

#include "Platform/Emulator/Hash.h"
#include "Tests/Fuzz/ConfigReference.h"
#include "Tests/Fuzz/FuzzSupport.h"

#include <cstring>
#include <vector>

namespace Ref {

struct LOOKUP {
  EFI_STATUS       Status;
  FLASH_MAP_ENTRY  Entry;   // on success
};

// The map as the format describes it.
class PLAIN_MAP {
public:
  explicit PLAIN_MAP (const UINT8 *Map) : mMap (Map)
  {
    std::memcpy (&mHeader, Map, sizeof (mHeader));
    UINT8 Sum = 0;
    for (size_t Index = 0; Index < sizeof (FLASH_MAP_HEADER); Index++) {
      Sum = (UINT8)(Sum + Map[Index]);
    }
    mChecksumGood = (Sum == 0);
    // Every entry must hold its fields and a SHA-256 digest inside MapSize.
    mSound = (mHeader.EntrySize >= sizeof (FLASH_MAP_ENTRY)) && (mHeader.EntryOffset <= mHeader.MapSize);
    for (UINT64 Start = mHeader.EntryOffset; mSound && (Start < mHeader.MapSize); Start += mHeader.EntrySize) {
      mSound = (Start + sizeof (FLASH_MAP_ENTRY) <= mHeader.MapSize);
      if (mSound) {
        mEntries.push_back (Start);
      }
    }
  }

  // The status the header checks give, EFI_SUCCESS when they pass.
  EFI_STATUS HeaderStatus () const
  {
    if (mHeader.Signature != FLASH_MAP_SIGNATURE) {
      return EFI_NOT_FOUND;
    }
    return mChecksumGood ? EFI_SUCCESS : EFI_SECURITY_VIOLATION;
  }
  bool Sound () const { return mSound; }
  UINT32 Count () const { return (mHeader.MapSize - mHeader.EntryOffset) / mHeader.EntrySize; }

  // The Instance-th entry of Type, verified: valid only for a sound map that passes its header checks.
  LOOKUP Find (const EFI_GUID &Type, UINTN Instance) const
  {
    if (Instance == 0) {
      return { EFI_INVALID_PARAMETER, {} };
    }
    UINTN Matches = 0;
    for (UINT64 Start : mEntries) {
      FLASH_MAP_ENTRY Entry;
      std::memcpy (&Entry, mMap + Start, sizeof (Entry));
      if ((std::memcmp (&Entry.RegionType, &Type, sizeof (Type)) != 0) || (++Matches != Instance)) {
        continue;
      }
      if ((Entry.Attributes & FLASH_MAP_ATTRIBUTE_UNVERIFIED) == 0) {
        if (mHeader.HashMethod != FLASH_MAP_HASH_SHA256) {
          return { EFI_SECURITY_VIOLATION, {} };
        }
        auto Digest = Emu::Sha256 (reinterpret_cast<const VOID *> (mHeader.BaseAddress + Entry.RegionOffset), Entry.RegionSize);
        if (std::memcmp (Digest.data (), Entry.Digest, Digest.size ()) != 0) {
          return { EFI_SECURITY_VIOLATION, {} };
        }
      }
      return { EFI_SUCCESS, Entry };
    }
    return { EFI_NOT_FOUND, {} };
  }

  // The SKU search: the platform's SKU, then SKU 0.
  LOOKUP FindStore (UINT16 StoreId, UINT8 Instance, UINT16 Sku) const
  {
    for (;;) {
      UINTN Matches = 0;
      for (UINTN Index = 1; Index <= Count (); Index++) {
        LOOKUP Found = Find (gSkuStoreRegionTypeGuid, Index);
        if (Found.Status != EFI_SUCCESS) {
          break;
        }
        SKU_REGION_ID Id;
        std::memcpy (&Id, Found.Entry.RegionId, sizeof (Id));
        if (((Id.StoreFlags & SKU_REGION_STORE_FLAG_EXCLUDED) == 0) && (Id.SkuId == Sku) && (Id.StoreId == StoreId)) {
          Matches++;
        }
        if (Matches == Instance) {
          return Found;
        }
      }
      if (Sku == 0) {
        return { EFI_NOT_FOUND, {} };
      }
      Sku = 0;
    }
  }

  // Where the entries start that lie wholly inside MapSize (and so inside the map's buffer).
  const std::vector<UINT64> &Entries () const { return mEntries; }
  UINT64 Base () const { return mHeader.BaseAddress; }

private:
  const UINT8          *mMap;
  FLASH_MAP_HEADER     mHeader;
  bool                 mChecksumGood;
  bool                 mSound;
  std::vector<UINT64>  mEntries;
};


// Every answer of the reader against the plain reading of the map at Map (which the platform's
// PcdFlashMapAddress points at): the entry count, the lookups of the two store types and of the
// types of the first two entries, instances 0 to 3, and the first two stores of StoreId on the
// platform's Sku.
inline void CheckReader (const char *Target, const UINT8 *Map, UINT16 Sku, UINT16 StoreId)
{
  using Fuzz::Check;
  PLAIN_MAP Plain (Map);

  // Header checks first, in their order; a malformed layout may be refused in any way but success.
  EFI_STATUS Header = Plain.HeaderStatus ();
  UINT32     Count  = 0;
  EFI_STATUS Status = FlashMapGetEntryCount (&Count);
  if (Header != EFI_SUCCESS) {
    Check (Target, Status == Header, "entry count status " + Fuzz::StatusText (Status) + " for a bad header");
  } else if (Plain.Sound ()) {
    Check (Target, (Status == EFI_SUCCESS) && (Count == Plain.Count ()), "entry count");
  }

  std::vector<EFI_GUID> Types = { gSkuStoreRegionTypeGuid, gVariableRegionTypeGuid };
  for (size_t Index = 0; (Index < 2) && (Index < Plain.Entries ().size ()); Index++) {
    Types.push_back (Read<EFI_GUID> (Map + Plain.Entries ()[Index]));
  }
  for (const EFI_GUID &Type : Types) {
    for (UINT8 Instance : { 0, 1, 2, 3 }) {
      FLASH_MAP_ENTRY Got;
      std::memset (&Got, 0x5A, sizeof (Got));
      Status = FlashMapFindEntry (&Type, Instance, Got.RegionId, &Got.RegionOffset, &Got.RegionSize, &Got.Attributes);
      UINT64     Address = 0;
      UINT64     Length  = 0;
      EFI_STATUS Region  = FlashMapGetRegion (&Type, Instance, &Address, &Length);
      Check (Target, (Region == EFI_SUCCESS) == (Status == EFI_SUCCESS), "FlashMapGetRegion and FlashMapFindEntry disagree");
      if (Header != EFI_SUCCESS) {
        Check (Target, Status == Header, "FlashMapFindEntry status for a bad header");
        continue;
      }
      if (!Plain.Sound ()) {
        Check (Target, Status != EFI_SUCCESS, "an entry found in a malformed map");
        continue;
      }
      LOOKUP Expected = Plain.Find (Type, Instance);
      Check (Target, Status == Expected.Status, "FlashMapFindEntry status " + Fuzz::StatusText (Status) + ", expected " + Fuzz::StatusText (Expected.Status));
      if (Status == EFI_SUCCESS) {
        Check (Target, (std::memcmp (Got.RegionId, Expected.Entry.RegionId, sizeof (Got.RegionId)) == 0) &&
                       (Got.RegionOffset == Expected.Entry.RegionOffset) && (Got.RegionSize == Expected.Entry.RegionSize) &&
                       (Got.Attributes == Expected.Entry.Attributes),
               "FlashMapFindEntry gave another entry");
        Check (Target, (Address == Plain.Base () + Expected.Entry.RegionOffset) && (Length == Expected.Entry.RegionSize), "FlashMapGetRegion");
      } else {
        Check (Target, (Got.RegionOffset == 0x5A5A5A5A5A5A5A5AULL) && (Got.Attributes == 0x5A5A5A5A), "a failed lookup wrote its results");
      }
    }
  }

  for (UINT8 Instance : { 1, 2 }) {
    UINT64 Address = 0;
    UINT64 Length  = 0;
    Status         = FlashMapGetSkuRegion (StoreId, Instance, &Address, &Length);
    if ((Header != EFI_SUCCESS) || !Plain.Sound ()) {
      Check (Target, Status != EFI_SUCCESS, "a store found in a map that does not pass");
      continue;
    }
    LOOKUP Expected = Plain.FindStore (StoreId, Instance, Sku);
    Check (Target, Status == Expected.Status, "FlashMapGetSkuRegion status " + Fuzz::StatusText (Status));
    Check (Target, (Status != EFI_SUCCESS) || ((Address == Plain.Base () + Expected.Entry.RegionOffset) && (Length == Expected.Entry.RegionSize)),
           "FlashMapGetSkuRegion gave another store");
  }

}

}  // namespace Ref
