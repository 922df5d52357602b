// libFuzzer target: the flash map as the variable library reads it. Each input lays out a map of
// variable regions, store regions (SKU, store id, flags, digests right or wrong) and others, with
// contents of any length and bytes, and runs the flash map and variable library constructors over
// it on fresh module globals, then their destructors. What the constructor records is held against
// the plain reading of the map (FlashMapReference.h): the first variable region's address and size,
// and the store base, the address of the SKU's store region plus the volume header's HeaderLength
// (offset 48), only from a region that holds the volume header; 0 wherever a lookup fails.
//
// Input: a byte with the platform's SKU (bits 0-1), then up to eight regions: a kind byte (bits 0-1:
// variable region, store region, another type, store region; bit 2: not verified; bit 3: a wrong
// digest), the SKU byte (% 4), a byte whose bit 0 picks store id 0xFFFF (else 1), the flags (16
// bits), then the contents (a one-byte length and the bytes).
#include <Uefi.h>
#include <Guid/FlashMap.h>
#include <Library/DxeVariableLib.h>
#include <Library/FlashMapLib.h>
#include <Pi/PiFirmwareVolume.h>

#include "Library/DxeVariableLib/DxeVariableInternal.h"
#include "Platform/Emulator/FlashMapBuilder.h"
#include "Platform/Emulator/Pcd.h"
#include "Tests/Fuzz/FlashMapReference.h"
#include "Tests/Fuzz/FuzzSupport.h"

namespace {

constexpr const char *TARGET  = "VariableStoreFuzz";
constexpr size_t     REGIONS = 8;
constexpr UINT16     STORE_ID = 0xFFFF;

using Fuzz::Check;

constexpr EFI_GUID OTHER_TYPE = { 0x0b0b0b0b, 0x0003, 0x0004, { 8, 7, 6, 5, 4, 3, 2, 1 } };

}  // namespace

extern "C" int LLVMFuzzerTestOneInput (const UINT8 *Data, size_t Size)
{
  Fuzz::INPUT            In (Data, Size);
  const UINT16           Sku = In.Byte () & 3;
  Emu::FLASH_MAP_BUILDER Map;
  const EFI_GUID         *Types[] = { &gVariableRegionTypeGuid, &gSkuStoreRegionTypeGuid, &OTHER_TYPE, &gSkuStoreRegionTypeGuid };
  for (size_t Count = 0; In.More () && (Count < REGIONS); Count++) {
    const UINT8  Kind     = In.Byte ();
    const UINT16 StoreSku = In.Byte () & 3;
    const UINT16 Id       = (In.Byte () & 1) ? STORE_ID : 1;
    const UINT16 Flags    = In.U16 ();
    UINTN        Index    = Map.Add (*Types[Kind & 3], In.Piece (), (Kind >> 2) & 1, Emu::SkuRegionId (StoreSku, Id, Flags));
    Map.Region (Index).WrongDigest = ((Kind >> 3) & 1) != 0;
  }

  Fuzz::FreshModule ();
  Fuzz::FreshPlatform ();
  Emu::SetSku (Sku);
  Map.Install ();

  // What the constructor must record, from the plain reading.
  Ref::PLAIN_MAP Plain (Map.Map ());
  Ref::LOOKUP    Region = Plain.Find (gVariableRegionTypeGuid, 1);
  Ref::LOOKUP    Store  = Plain.FindStore (STORE_ID, 1, Sku);
  UINT64         RegionBase = (Region.Status == EFI_SUCCESS) ? Plain.Base () + Region.Entry.RegionOffset : 0;
  UINT64         RegionSize = (Region.Status == EFI_SUCCESS) ? Region.Entry.RegionSize : 0;
  UINT64         StoreRegion = (Store.Status == EFI_SUCCESS) ? Plain.Base () + Store.Entry.RegionOffset : 0;
  UINT64         StoreSize   = (Store.Status == EFI_SUCCESS) ? Store.Entry.RegionSize : 0;

  Check (TARGET, FlashMapLibConstructor (Emu::ImageHandle (), Emu::SystemTable ()) == EFI_SUCCESS, "flash map constructor");
  EFI_STATUS Status = DxeVariableLibConstructor (Emu::ImageHandle (), Emu::SystemTable ());
  Check (TARGET, Status == EFI_SUCCESS, [&] { return "variable library constructor: " + Fuzz::StatusText (Status); });

  Check (TARGET, (mVariableRegionBase == RegionBase) && (mVariableRegionSize == RegionSize), "the variable region recorded");
  const size_t HeaderLength = offsetof (EFI_FIRMWARE_VOLUME_HEADER, HeaderLength) + sizeof (UINT16);
  if ((StoreRegion == 0) || (StoreSize < HeaderLength)) {
    // No region, or one too short to hold even the header's length field.
    Check (TARGET, mVariableStoreBase == 0, [&] { return "a store base from a region of " + std::to_string (StoreSize) + " bytes"; });
  } else {
    UINT64 Expected = StoreRegion + Ref::Read<UINT16> (reinterpret_cast<const UINT8 *> (StoreRegion) + offsetof (EFI_FIRMWARE_VOLUME_HEADER, HeaderLength));
    if (StoreSize >= sizeof (EFI_FIRMWARE_VOLUME_HEADER)) {
      Check (TARGET, mVariableStoreBase == Expected, "the store base: region address + HeaderLength");
    } else {
      // A region that holds the length field but not the whole header may be refused.
      Check (TARGET, (mVariableStoreBase == Expected) || (mVariableStoreBase == 0), "the store base of a region short of its header");
    }
  }

  DxeVariableLibDestructor (Emu::ImageHandle (), Emu::SystemTable ());
  FlashMapLibDestructor (Emu::ImageHandle (), Emu::SystemTable ());
  Check (TARGET, Emu::EventCount () == 0, "the destructors left events open");
  Emu::ErasePcd (gFlashMapTokenSpaceGuid, PCD_FLASH_MAP_ADDRESS_TOKEN);
  Fuzz::ExpectPlatformClean (TARGET);
  return 0;
}
