// libFuzzer target: the flash device map reader over maps of any bytes, each answer compared
// with a plain reading of the map written here. (FlashMapLayoutFuzz builds its maps from a
// description; this one fuzzes the map's bytes themselves.)
//
// The map is outside data, but the regions it names are memory the reader hashes: so that they
// lie in memory, the map's BaseAddress is set to a 4 KiB flash buffer and every entry the plain
// reading finds has its RegionOffset and RegionSize folded into that buffer. The map lies in a
// buffer of exactly MapSize bytes (at least the header), so a read past the map is seen.
//
// Input: a flags byte (bit 0: leave the header checksum as given, else it is made right; bit 1:
// leave the signature as given, else "QFDM"; bit 2: store the right digest in every entry, else
// the one given; bits 4-5: the platform's SKU), a store id (16 bits), then the map's bytes.
#include <Uefi.h>
#include <Guid/FlashMap.h>
#include <Library/FlashMapLib.h>

#include "Platform/Emulator/Hash.h"
#include "Platform/Emulator/Pcd.h"
#include "Tests/Fuzz/FuzzSupport.h"

#include <algorithm>
#include <array>
#include <memory>

namespace {

constexpr const char *TARGET     = "FlashMapBytesFuzz";
constexpr size_t     FLASH_SIZE = 4096;
constexpr size_t     MAX_MAP    = 1 << 16;

using Fuzz::BYTES;
using Fuzz::Check;

template <typename T>
T Read (const UINT8 *At)
{
  T Value;
  std::memcpy (&Value, At, sizeof (Value));
  return Value;
}

template <typename T>
void Write (UINT8 *At, T Value)
{
  std::memcpy (At, &Value, sizeof (Value));
}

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
  UINT8 Count () const { return (UINT8)((mHeader.MapSize - mHeader.EntryOffset) / mHeader.EntrySize); }

  // The Instance-th entry of Type, verified: valid only for a sound map that passes its header checks.
  LOOKUP Find (const EFI_GUID &Type, UINT8 Instance) const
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
        LOOKUP Found = Find (gSkuStoreRegionTypeGuid, (UINT8)Index);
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

UINT8 *Flash ()
{
  static std::unique_ptr<UINT8[]> Bytes;
  if (!Bytes) {
    Bytes.reset (new UINT8[FLASH_SIZE]);
    for (size_t Index = 0; Index < FLASH_SIZE; Index++) {
      Bytes[Index] = (UINT8)(Index * 7 + (Index >> 8));
    }
  }
  return Bytes.get ();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput (const UINT8 *Data, size_t Size)
{
  Fuzz::INPUT In (Data, Size);
  UINT8       Flags   = In.Byte ();
  UINT16      StoreId = In.U16 ();
  BYTES       Bytes   = In.Bytes (MAX_MAP);

  // The header, and a map buffer of exactly MapSize bytes.
  Bytes.resize (std::max (Bytes.size (), sizeof (FLASH_MAP_HEADER)), 0);
  UINT32 MapSize = Read<UINT32> (&Bytes[offsetof (FLASH_MAP_HEADER, MapSize)]);
  if (MapSize > MAX_MAP) {
    MapSize = (UINT32)Bytes.size ();
    Write (&Bytes[offsetof (FLASH_MAP_HEADER, MapSize)], MapSize);
  }
  Bytes.resize (std::max<size_t> (MapSize, sizeof (FLASH_MAP_HEADER)), 0);
  if (!(Flags & 2)) {
    Write<UINT32> (&Bytes[0], FLASH_MAP_SIGNATURE);
  }
  Write<UINT64> (&Bytes[offsetof (FLASH_MAP_HEADER, BaseAddress)], reinterpret_cast<UINT64> (Flash ()));

  // Regions inside the flash buffer, for every entry a plain reading finds in the map.
  PLAIN_MAP Layout (Bytes.data ());
  for (UINT64 Start : Layout.Entries ()) {
    UINT8  *Entry  = &Bytes[Start];
    UINT64 Offset  = Read<UINT64> (Entry + offsetof (FLASH_MAP_ENTRY, RegionOffset)) % FLASH_SIZE;
    UINT64 Length  = Read<UINT64> (Entry + offsetof (FLASH_MAP_ENTRY, RegionSize)) % (FLASH_SIZE - Offset + 1);
    Write (Entry + offsetof (FLASH_MAP_ENTRY, RegionOffset), Offset);
    Write (Entry + offsetof (FLASH_MAP_ENTRY, RegionSize), Length);
    if (Flags & 4) {
      auto Digest = Emu::Sha256 (Flash () + Offset, Length);
      std::memcpy (Entry + offsetof (FLASH_MAP_ENTRY, Digest), Digest.data (), Digest.size ());
    }
  }
  if (!(Flags & 1)) {
    UINT8 Sum = 0;
    for (size_t Index = 0; Index < sizeof (FLASH_MAP_HEADER); Index++) {
      Sum = (UINT8)(Sum + Bytes[Index]);
    }
    Bytes[offsetof (FLASH_MAP_HEADER, Reserved) + 2] = (UINT8)(Bytes[offsetof (FLASH_MAP_HEADER, Reserved) + 2] - Sum);
  }
  std::unique_ptr<UINT8[]> Map (new UINT8[Bytes.size ()]);
  std::memcpy (Map.get (), Bytes.data (), Bytes.size ());
  PLAIN_MAP Plain (Map.get ());

  Fuzz::SharedPlatform (FlashMapLibConstructor);
  UINT16 Sku = (Flags >> 4) & 3;
  Emu::SetSku (Sku);
  Emu::SetPcd64 (gFlashMapTokenSpaceGuid, PCD_FLASH_MAP_ADDRESS_TOKEN, reinterpret_cast<UINT64> (Map.get ()));

  // Header checks first, in their order; a malformed layout may be refused in any way but success.
  EFI_STATUS Header = Plain.HeaderStatus ();
  UINT8      Count  = 0;
  EFI_STATUS Status = FlashMapGetEntryCount (&Count);
  if (Header != EFI_SUCCESS) {
    Check (TARGET, Status == Header, "entry count status " + Fuzz::StatusText (Status) + " for a bad header");
  } else if (Plain.Sound ()) {
    Check (TARGET, (Status == EFI_SUCCESS) && (Count == Plain.Count ()), "entry count");
  }

  std::vector<EFI_GUID> Types = { gSkuStoreRegionTypeGuid, gVariableRegionTypeGuid };
  for (size_t Index = 0; (Index < 2) && (Index < Plain.Entries ().size ()); Index++) {
    Types.push_back (Read<EFI_GUID> (Map.get () + Plain.Entries ()[Index]));
  }
  for (const EFI_GUID &Type : Types) {
    for (UINT8 Instance : { 0, 1, 2, 3 }) {
      FLASH_MAP_ENTRY Got;
      std::memset (&Got, 0x5A, sizeof (Got));
      Status = FlashMapFindEntry (&Type, Instance, Got.RegionId, &Got.RegionOffset, &Got.RegionSize, &Got.Attributes);
      UINT64     Address = 0;
      UINT64     Length  = 0;
      EFI_STATUS Region  = FlashMapGetRegion (&Type, Instance, &Address, &Length);
      Check (TARGET, (Region == EFI_SUCCESS) == (Status == EFI_SUCCESS), "FlashMapGetRegion and FlashMapFindEntry disagree");
      if (Header != EFI_SUCCESS) {
        Check (TARGET, Status == Header, "FlashMapFindEntry status for a bad header");
        continue;
      }
      if (!Plain.Sound ()) {
        Check (TARGET, Status != EFI_SUCCESS, "an entry found in a malformed map");
        continue;
      }
      LOOKUP Expected = Plain.Find (Type, Instance);
      Check (TARGET, Status == Expected.Status, "FlashMapFindEntry status " + Fuzz::StatusText (Status) + ", expected " + Fuzz::StatusText (Expected.Status));
      if (Status == EFI_SUCCESS) {
        Check (TARGET, (std::memcmp (Got.RegionId, Expected.Entry.RegionId, sizeof (Got.RegionId)) == 0) &&
                       (Got.RegionOffset == Expected.Entry.RegionOffset) && (Got.RegionSize == Expected.Entry.RegionSize) &&
                       (Got.Attributes == Expected.Entry.Attributes),
               "FlashMapFindEntry gave another entry");
        Check (TARGET, (Address == Plain.Base () + Expected.Entry.RegionOffset) && (Length == Expected.Entry.RegionSize), "FlashMapGetRegion");
      } else {
        Check (TARGET, (Got.RegionOffset == 0x5A5A5A5A5A5A5A5AULL) && (Got.Attributes == 0x5A5A5A5A), "a failed lookup wrote its results");
      }
    }
  }

  for (UINT8 Instance : { 1, 2 }) {
    UINT64 Address = 0;
    UINT64 Length  = 0;
    Status         = FlashMapGetSkuRegion (StoreId, Instance, &Address, &Length);
    if ((Header != EFI_SUCCESS) || !Plain.Sound ()) {
      Check (TARGET, Status != EFI_SUCCESS, "a store found in a map that does not pass");
      continue;
    }
    LOOKUP Expected = Plain.FindStore (StoreId, Instance, Sku);
    Check (TARGET, Status == Expected.Status, "FlashMapGetSkuRegion status " + Fuzz::StatusText (Status));
    Check (TARGET, (Status != EFI_SUCCESS) || ((Address == Plain.Base () + Expected.Entry.RegionOffset) && (Length == Expected.Entry.RegionSize)),
           "FlashMapGetSkuRegion gave another store");
  }

  Emu::ErasePcd (gFlashMapTokenSpaceGuid, PCD_FLASH_MAP_ADDRESS_TOKEN);
  Fuzz::ExpectPlatformClean (TARGET);
  return 0;
}
