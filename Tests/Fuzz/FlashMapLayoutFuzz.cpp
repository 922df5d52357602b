// libFuzzer target for the flash map reader. The input describes a map (layout fields, entries of a few types,
// store identifiers, attributes, digests right or wrong, region sizes) that the builder lays out, so that the
// regions themselves always lie in memory: what is fuzzed is the reader's walk over header and entries. Every
// answer is held against a plain reading of the map the builder laid out (FlashMapReference.h), which verifies
// each region's digest itself; with the sanitizers any read past the map ends the run.
#include <Uefi.h>
#include <Library/FlashMapLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>

#include "Platform/Emulator/FlashMapBuilder.h"
#include "Platform/Emulator/Pcd.h"
#include "Tests/Fuzz/FlashMapReference.h"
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
  const UINT16            Sku = In.Byte () & 3;
  Emu::SetSku (Sku);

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
  Ref::CheckReader (TARGET, Map.Map (), Sku, 0xFFFF);

  Fuzz::ExpectPlatformClean (TARGET);
  return 0;
}
