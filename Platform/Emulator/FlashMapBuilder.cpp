// The flash map builder for tests.
#include "Platform/Emulator/FlashMapBuilder.h"

#include "Platform/Emulator/Hash.h"
#include "Platform/Emulator/Pcd.h"

#include <Pi/PiFirmwareVolume.h>

#include <algorithm>
#include <cstring>

namespace Emu {

std::vector<UINT8>
StoreRegion (UINTN Size)
{
  std::vector<UINT8>          Region (Size, 0xFF);
  EFI_FIRMWARE_VOLUME_HEADER  Volume {};
  Volume.FvLength     = Region.size ();
  Volume.Signature    = EFI_FVH_SIGNATURE;
  Volume.HeaderLength = 0x48;
  Volume.Revision     = 2;
  std::memcpy (Region.data (), &Volume, std::min (sizeof (Volume), Region.size ()));
  return Region;
}

REGION_ID
SkuRegionId (UINT16 SkuId, UINT16 StoreId, UINT16 StoreFlags)
{
  SKU_REGION_ID  Id {};
  REGION_ID      Bytes {};

  Id.SkuId      = SkuId;
  Id.StoreId    = StoreId;
  Id.StoreFlags = StoreFlags;
  std::memcpy (Bytes.data (), &Id, sizeof (Id));
  return Bytes;
}

UINTN
FLASH_MAP_BUILDER::Add (const EFI_GUID &Type, std::vector<UINT8> Contents, UINT32 Attributes, const REGION_ID &Id)
{
  mRegions.push_back ({ Type, Id, std::move (Contents), Attributes, false, std::nullopt });
  return mRegions.size () - 1;
}

UINTN
FLASH_MAP_BUILDER::AddSkuStore (UINT16 SkuId, UINT16 StoreId, UINT16 StoreFlags, std::vector<UINT8> Contents, UINT32 Attributes)
{
  return Add (gSkuStoreRegionTypeGuid, std::move (Contents), Attributes, SkuRegionId (SkuId, StoreId, StoreFlags));
}

UINT64
FLASH_MAP_BUILDER::Install ()
{
  // The flash: every region's contents, 16-byte aligned, with one spare byte so that an empty region still
  // has an address inside the buffer.
  mFlashOffsets.clear ();
  UINTN  FlashSize = 0;

  for (const REGION &Region : mRegions) {
    mFlashOffsets.push_back (FlashSize);
    FlashSize += (Region.Contents.size () + 15) & ~static_cast<UINTN> (15);
  }

  mFlash.assign (FlashSize + 1, 0xFF);
  for (UINTN Index = 0; Index < mRegions.size (); Index++) {
    std::copy (mRegions[Index].Contents.begin (), mRegions[Index].Contents.end (), mFlash.begin () + mFlashOffsets[Index]);
  }

  // The entries, then the header in front of them.
  const UINT32  Stride      = EntrySize.value_or (sizeof (FLASH_MAP_ENTRY));
  const UINT32  FirstEntry  = EntryOffset.value_or (sizeof (FLASH_MAP_HEADER));
  const UINT32  NaturalSize = FirstEntry + Stride * static_cast<UINT32> (mRegions.size ());
  const UINT32  Declared    = MapSize.value_or (NaturalSize);
  // The header is always there to be read, even when MapSize claims less.
  const UINT32  Size        = std::max<UINT32> (Declared, sizeof (FLASH_MAP_HEADER));

  // Exactly Size bytes after the misalignment, so that a read past the map is a read past the allocation.
  std::vector<UINT8>  Image (std::max<UINT32> (NaturalSize, Size) + sizeof (FLASH_MAP_ENTRY), 0);

  FLASH_MAP_HEADER  Header {};

  Header.Signature   = Signature.value_or (FLASH_MAP_SIGNATURE);
  Header.MapSize     = Declared;
  Header.EntryOffset = FirstEntry;
  Header.EntrySize   = Stride;
  Header.HashMethod  = HashMethod;
  Header.BaseAddress = BaseAddress.value_or (reinterpret_cast<UINT64> (mFlash.data ()));

  for (UINTN Index = 0; Index < mRegions.size (); Index++) {
    const REGION     &Region = mRegions[Index];
    FLASH_MAP_ENTRY  Entry {};

    Entry.RegionType = Region.Type;
    std::memcpy (Entry.RegionId, Region.Id.data (), sizeof (Entry.RegionId));
    Entry.RegionOffset = Region.Offset.value_or (reinterpret_cast<UINT64> (mFlash.data () + mFlashOffsets[Index]) - Header.BaseAddress);
    Entry.RegionSize   = Region.Contents.size ();
    Entry.Attributes   = Region.Attributes;

    std::array<UINT8, 32>  Digest = Sha256 (Region.Contents.data (), Region.Contents.size ());

    if (Region.WrongDigest) {
      Digest[31] ^= 0x01;
    }

    std::memcpy (Entry.Digest, Digest.data (), sizeof (Entry.Digest));
    // With a stride below the entry's size the entries overlap, as such a map would.
    std::memcpy (Image.data () + FirstEntry + Index * Stride, &Entry, sizeof (Entry));
  }

  std::memcpy (Image.data (), &Header, sizeof (Header));

  UINT8  Sum = 0;

  for (UINTN Index = 0; Index < sizeof (FLASH_MAP_HEADER); Index++) {
    Sum = static_cast<UINT8> (Sum + Image[Index]);
  }

  // The checksum byte is the last reserved one: the reader does not interpret it.
  Image[19] = static_cast<UINT8> (Image[19] - Sum + (BreakChecksum ? 1 : 0));

  mMap.assign (Misalign + Size, 0);
  std::memcpy (mMap.data () + Misalign, Image.data (), Size);

  UINT64  Address = reinterpret_cast<UINT64> (Map ());

  SetPcd64 (gFlashMapTokenSpaceGuid, PCD_FLASH_MAP_ADDRESS_TOKEN, Address);
  return Address;
}

UINT64
FLASH_MAP_BUILDER::RegionAddress (UINTN Index) const
{
  return reinterpret_cast<UINT64> (mFlash.data () + mFlashOffsets.at (Index));
}

UINT64
FLASH_MAP_BUILDER::Base () const
{
  return BaseAddress.value_or (reinterpret_cast<UINT64> (mFlash.data ()));
}

}  // namespace Emu
