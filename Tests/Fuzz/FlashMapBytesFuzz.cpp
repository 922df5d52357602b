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
#include "Tests/Fuzz/FlashMapReference.h"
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

using Ref::LOOKUP;
using Ref::PLAIN_MAP;
using Ref::Read;
using Ref::Write;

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

  Fuzz::SharedPlatform (FlashMapLibConstructor);
  UINT16 Sku = (Flags >> 4) & 3;
  Emu::SetSku (Sku);
  Emu::SetPcd64 (gFlashMapTokenSpaceGuid, PCD_FLASH_MAP_ADDRESS_TOKEN, reinterpret_cast<UINT64> (Map.get ()));

  Ref::CheckReader (TARGET, Map.get (), Sku, StoreId);

  Emu::ErasePcd (gFlashMapTokenSpaceGuid, PCD_FLASH_MAP_ADDRESS_TOKEN);
  Fuzz::ExpectPlatformClean (TARGET);
  return 0;
}
