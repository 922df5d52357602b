// Builds a flash device map and the flash contents it describes in host memory, and points the platform's
// PcdFlashMapAddress at it. Header checksum and region digests are computed; the knobs below break a map on
// purpose. The builder owns the bytes: keep it alive while the module reads the map.
#pragma once

#include <Uefi.h>
#include <Guid/FlashMap.h>

#include <array>
#include <optional>
#include <vector>

namespace Emu {

using REGION_ID = std::array<UINT8, 16>;

// The RegionId of a store entry: SkuId, StoreId, StoreFlags.
REGION_ID SkuRegionId (UINT16 SkuId, UINT16 StoreId, UINT16 StoreFlags = 0);

// A variable store region as a platform lays it out: a firmware volume header (signature, length
// Size, header length 0x48, revision 2), then erased flash (0xFF) up to Size bytes.
std::vector<UINT8> StoreRegion (UINTN Size = 0x200);

class FLASH_MAP_BUILDER {
public:
  struct REGION {
    EFI_GUID               Type;
    REGION_ID              Id;
    std::vector<UINT8>     Contents;
    UINT32                 Attributes;
    bool                   WrongDigest = false;      // store a digest that does not match the contents
    std::optional<UINT64>  Offset;                   // RegionOffset to store instead of the real one
  };

  // Returns the index of the new region (entries follow in the order added).
  UINTN Add (const EFI_GUID &Type, std::vector<UINT8> Contents, UINT32 Attributes = 0, const REGION_ID &Id = {});
  UINTN AddSkuStore (UINT16 SkuId, UINT16 StoreId, UINT16 StoreFlags, std::vector<UINT8> Contents, UINT32 Attributes = 0);
  REGION &Region (UINTN Index) { return mRegions.at (Index); }

  // Header fields; unset ones take the values of a well-formed map.
  std::optional<UINT32>  Signature;
  std::optional<UINT32>  MapSize;       // the map's bytes end here, whatever the entries need
  std::optional<UINT32>  EntryOffset;
  std::optional<UINT32>  EntrySize;     // default: 84, room for a SHA-256 digest
  std::optional<UINT64>  BaseAddress;
  UINT8                  HashMethod     = FLASH_MAP_HASH_SHA256;
  bool                   BreakChecksum  = false;   // the checksum goes into the last reserved header byte
  UINTN                  Misalign       = 1;    // place the map this many bytes past an aligned address

  // Lays out flash and map and sets PcdFlashMapAddress to the map. Returns the map's address.
  UINT64 Install ();
  // After Install (): where a region's contents lie, the map's bytes, the header's BaseAddress.
  UINT64 RegionAddress (UINTN Index) const;
  const UINT8 *Map () const { return mMap.data () + Misalign; }
  UINT64 Base () const;

private:
  std::vector<REGION>  mRegions;
  std::vector<UINTN>   mFlashOffsets;
  std::vector<UINT8>   mFlash;
  std::vector<UINT8>   mMap;
};

}  // namespace Emu
