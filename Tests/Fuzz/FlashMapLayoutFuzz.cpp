// libFuzzer target for the flash map reader. The input describes a map (layout fields, entries of a few types,
// store identifiers, attributes, digests right or wrong, region sizes) that the builder lays out, so that the
// regions themselves always lie in memory: what is fuzzed is the reader's walk over header and entries. With
// the sanitizers any read past the map, and any answer the reader never gives, ends the run.
#include <Uefi.h>
#include <Library/FlashMapLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>

#include "Platform/Emulator/FlashMapBuilder.h"
#include "Platform/Emulator/Pcd.h"
#include "Tests/Fuzz/FuzzSupport.h"

#include <vector>

namespace {

constexpr const char *TARGET = "FlashMapLayoutFuzz";

using Fuzz::Check;

// A layout field: small enough that the builder lays the map out, large enough to cut it short.
UINT32 Small (Fuzz::INPUT &In)
{
  return (UINT32)In.U16 () % 700;
}

constexpr EFI_GUID  TYPE_A = { 0x0a0a0a0a, 0x0001, 0x0002, { 1, 2, 3, 4, 5, 6, 7, 8 } };

bool
Allowed (EFI_STATUS Status)
{
  return (Status == EFI_SUCCESS) || (Status == EFI_NOT_FOUND) || (Status == EFI_SECURITY_VIOLATION) ||
         (Status == EFI_INVALID_PARAMETER);
}

}  // namespace

extern "C" int
LLVMFuzzerTestOneInput (const UINT8 *Data, size_t Size)
{
  Fuzz::SharedPlatform (FlashMapLibConstructor);

  Fuzz::INPUT             In (Data, Size);
  Emu::FLASH_MAP_BUILDER  Map;
  const UINT8             Layout = In.Byte ();

  if (Layout & 1) {
    Map.EntrySize = Small (In);
  }

  if (Layout & 2) {
    Map.EntryOffset = Small (In);
  }

  if (Layout & 4) {
    Map.MapSize = Small (In);
  }

  Map.HashMethod    = (Layout >> 3) & 1;
  Map.BreakChecksum = ((Layout >> 4) & 7) == 7;
  Map.Misalign      = (Layout >> 7) & 1;
  Emu::SetSku (In.Byte () & 3);

  const EFI_GUID  *Types[] = { &TYPE_A, &gVariableRegionTypeGuid, &gSkuStoreRegionTypeGuid, &gSkuStoreRegionTypeGuid };

  for (UINTN Count = 0; In.More () && (Count < 12); Count++) {
    const UINT8         Kind = In.Byte ();
    std::vector<UINT8>  Contents (In.Byte (), Kind);
    const UINT16        Sku  = In.Byte () & 3;
    const UINT16        Id   = (In.Byte () & 1) ? 0xFFFF : 1;
    const UINT16        Flags = In.U16 ();
    UINTN               Index = Map.Add (*Types[Kind & 3], Contents, (Kind >> 2) & 1, Emu::SkuRegionId (Sku, Id, Flags));

    Map.Region (Index).WrongDigest = ((Kind >> 3) & 1) != 0;
  }

  Map.Install ();

  UINT8       Count = 0;
  EFI_STATUS  Status = FlashMapGetEntryCount (&Count);

  Check (TARGET, (Status == EFI_SUCCESS) || (Status == EFI_NOT_FOUND) || (Status == EFI_SECURITY_VIOLATION), "entry count status");

  for (const EFI_GUID *Type : Types) {
    for (UINT8 Instance = 0; Instance <= 4; Instance++) {
      UINT8   RegionId[16];
      UINT64  Offset;
      UINT64  RegionSize;
      UINT32  Attributes;
      UINT64  Address;

      Check (TARGET, Allowed (FlashMapFindEntry (Type, Instance, RegionId, &Offset, &RegionSize, &Attributes)), "find status");
      Status = FlashMapGetRegion (Type, Instance, &Address, &RegionSize);
      Check (TARGET, (Status == EFI_SUCCESS) || (Status == EFI_NOT_FOUND), "region status");
    }
  }

  for (UINT8 Instance = 1; Instance <= 3; Instance++) {
    UINT64  Address;
    UINT64  RegionSize;

    Status = FlashMapGetSkuRegion (0xFFFF, Instance, &Address, &RegionSize);
    Check (TARGET, (Status == EFI_SUCCESS) || (Status == EFI_NOT_FOUND), "store status");
  }

  Fuzz::ExpectPlatformClean (TARGET);
  return 0;
}
