// libFuzzer target for the flash map reader. The input describes a map (layout fields, entries of a few types,
// store identifiers, attributes, digests right or wrong, region sizes) that the builder lays out, so that the
// regions themselves always lie in memory: what is fuzzed is the reader's walk over header and entries. With
// the sanitizers any read past the map, and any answer the reader never gives, ends the run.
#include <Uefi.h>
#include <Library/FlashMapLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>

#include "Platform/Emulator/Emulator.h"
#include "Platform/Emulator/FlashMapBuilder.h"
#include "Platform/Emulator/Pcd.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

constexpr EFI_GUID  TYPE_A = { 0x0a0a0a0a, 0x0001, 0x0002, { 1, 2, 3, 4, 5, 6, 7, 8 } };

// Deals out the fuzzer's bytes in order. Past the end every byte is zero, so an input of any
// length describes a complete map. The data is borrowed, not copied.
class INPUT {
public:
  INPUT (const UINT8 *Data, size_t Size) : mData (Data), mSize (Size) {}

  UINT8 Byte ()
  {
    return (mAt < mSize) ? mData[mAt++] : 0;
  }

  UINT32 Small ()
  {
    // Two bytes cut to 0 to 699, near the size of small maps: 0x0300 is 768 and gives 68.
    return (static_cast<UINT32> (Byte ()) << 8 | Byte ()) % 700;
  }

  bool More () const { return mAt < mSize; }

private:
  const UINT8  *mData;
  size_t       mSize;
  size_t       mAt = 0;
};

// Aborts instead of returning an error, since libFuzzer saves an input when the process dies on
// it.
void
Check (bool Condition, const char *What)
{
  if (!Condition) {
    std::fprintf (stderr, "flash map reader: %s\n", What);
    std::abort ();
  }
}

// What FlashMapFindEntry may answer here. EFI_NOT_READY and EFI_UNSUPPORTED are left out: the
// target neither removes the hash protocol nor signals the exit from boot services.
bool
Allowed (EFI_STATUS Status)
{
  return (Status == EFI_SUCCESS) || (Status == EFI_NOT_FOUND) || (Status == EFI_SECURITY_VIOLATION) ||
         (Status == EFI_INVALID_PARAMETER);
}

}  // namespace

extern "C" int
LLVMFuzzerInitialize (int *, char ***)
{
  // Runs once per process. The table libraries come first because the flash map constructor works
  // with boot services.
  UefiBootServicesTableLibConstructor (Emu::ImageHandle (), Emu::SystemTable ());
  UefiRuntimeServicesTableLibConstructor (Emu::ImageHandle (), Emu::SystemTable ());
  FlashMapLibConstructor (Emu::ImageHandle (), Emu::SystemTable ());
  return 0;
}

extern "C" int
LLVMFuzzerTestOneInput (const UINT8 *Data, size_t Size)
{
  INPUT                   In (Data, Size);
  Emu::FLASH_MAP_BUILDER  Map;
  // Bits 0 to 2 choose which layout fields are overridden, bit 3 is the hash method, bits 4 to 6
  // break the checksum when all are set, and bit 7 misaligns the map. For example, 0x70 breaks the
  // checksum and nothing else.
  const UINT8             Layout = In.Byte ();

  if (Layout & 1) {
    Map.EntrySize = In.Small ();
  }

  if (Layout & 2) {
    Map.EntryOffset = In.Small ();
  }

  if (Layout & 4) {
    Map.MapSize = In.Small ();
  }

  Map.HashMethod    = (Layout >> 3) & 1;
  Map.BreakChecksum = ((Layout >> 4) & 7) == 7;
  Map.Misalign      = (Layout >> 7) & 1;
  // The same range of 0 to 3 as the store entries below, so that matches and the fallback to SKU
  // zero both come up.
  Emu::SetSku (In.Byte () & 3);

  // The store type is listed twice so that two of the four values of Kind & 3 make a store entry.
  const EFI_GUID  *Types[] = { &TYPE_A, &gVariableRegionTypeGuid, &gSkuStoreRegionTypeGuid, &gSkuStoreRegionTypeGuid };

  for (UINTN Count = 0; In.More () && (Count < 12); Count++) {
    // Bits 0 and 1 pick the type, bit 2 marks the entry unverified and bit 3 spoils its digest:
    // 0x0E is an unverified store with a wrong digest.
    const UINT8         Kind = In.Byte ();
    std::vector<UINT8>  Contents (In.Byte (), Kind);
    const UINT16        Sku  = In.Byte () & 3;
    const UINT16        Id   = (In.Byte () & 1) ? 0xFFFF : 1;
    const UINT16        Flags = static_cast<UINT16> (In.Byte () << 8 | In.Byte ());
    UINTN               Index = Map.Add (*Types[Kind & 3], Contents, (Kind >> 2) & 1, Emu::SkuRegionId (Sku, Id, Flags));

    Map.Region (Index).WrongDigest = ((Kind >> 3) & 1) != 0;
  }

  Map.Install ();

  UINT8       Count = 0;
  EFI_STATUS  Status = FlashMapGetEntryCount (&Count);

  Check ((Status == EFI_SUCCESS) || (Status == EFI_NOT_FOUND) || (Status == EFI_SECURITY_VIOLATION), "entry count status");

  for (const EFI_GUID *Type : Types) {
    // Starts at zero to include the refused instance, for which FlashMapFindEntry gives
    // EFI_INVALID_PARAMETER and FlashMapGetRegion EFI_NOT_FOUND.
    for (UINT8 Instance = 0; Instance <= 4; Instance++) {
      UINT8   RegionId[16];
      UINT64  Offset;
      UINT64  RegionSize;
      UINT32  Attributes;
      UINT64  Address;

      Check (Allowed (FlashMapFindEntry (Type, Instance, RegionId, &Offset, &RegionSize, &Attributes)), "find status");
      Status = FlashMapGetRegion (Type, Instance, &Address, &RegionSize);
      Check ((Status == EFI_SUCCESS) || (Status == EFI_NOT_FOUND), "region status");
    }
  }

  // Starts at one, because instance zero gets EFI_INVALID_PARAMETER from this function, which the
  // check does not accept.
  for (UINT8 Instance = 1; Instance <= 3; Instance++) {
    UINT64  Address;
    UINT64  RegionSize;

    Status = FlashMapGetSkuRegion (0xFFFF, Instance, &Address, &RegionSize);
    Check ((Status == EFI_SUCCESS) || (Status == EFI_NOT_FOUND), "store status");
  }

  // Checked after every input, so that a leaked digest buffer is blamed on the input that caused
  // it.
  Check (Emu::PoolStats ().Outstanding == 0, "pool left allocated");
  Check (Emu::Failures ().empty (), "platform misuse");
  return 0;
}
