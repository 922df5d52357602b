// Pool memory with accounting. Every block is its own host allocation of exactly the requested
// size, so the sanitizers see overruns and uses after FreePool; fresh blocks are filled with a
// pattern because firmware pool is not cleared either.
#include "Platform/Emulator/EmuInternal.h"

#include <cstdio>
#include <cstdlib>
#include <map>

namespace Emu {
namespace Internal {
namespace {

constexpr UINT8  FRESH_POOL_BYTE = 0xAF;
// Larger requests fail as they would on a machine with a few GiB of memory.
constexpr UINTN  POOL_REQUEST_LIMIT = 0x40000000;

struct BLOCK {
  UINTN            Size;
  EFI_MEMORY_TYPE  Type;
};

struct POOL {
  std::map<const VOID *, BLOCK>  Blocks;
  POOL_STATS                     Stats {};
  UINTN                          Attempts = 0;
  UINTN                          FailAt = 0;       // attempt number that fails; 0: none
  bool                           FailFromThenOn = false;
  UINTN                          MapKey = 1;
};

// Never destroyed: blocks the module still holds when the process ends stay reachable (the pool
// accounting, not the leak sanitizer, judges what a boot leaves allocated).
POOL &mPool = *new POOL;

bool ValidPoolType (EFI_MEMORY_TYPE Type)
{
  UINT32 Value = static_cast<UINT32> (Type);
  if (Value >= 0x70000000U) {
    return true;  // OEM and OS loader ranges
  }
  return (Value < EfiMaxMemoryType) && (Type != EfiConventionalMemory);
}

// The numbered allocation attempt; true when an injected fault makes it fail.
bool AttemptFails ()
{
  UINTN Attempt = ++mPool.Attempts;
  NoteAllocationSite ();
  if (mPool.FailAt == 0) {
    return false;
  }
  if (Attempt == mPool.FailAt) {
    if (!mPool.FailFromThenOn) {
      mPool.FailAt = 0;
    }
    return true;
  }
  return mPool.FailFromThenOn && (Attempt > mPool.FailAt);
}

VOID *Take (UINTN Size, EFI_MEMORY_TYPE Type)
{
  if (AttemptFails () || (Size > POOL_REQUEST_LIMIT)) {
    return nullptr;
  }
  VOID *Block = std::malloc ((Size == 0) ? 1 : Size);
  if (Block == nullptr) {
    return nullptr;
  }
  std::memset (Block, FRESH_POOL_BYTE, Size);
  mPool.Blocks[Block] = { Size, Type };
  mPool.Stats.Outstanding++;
  mPool.Stats.OutstandingBytes += Size;
  mPool.Stats.Allocations++;
  mPool.MapKey++;
  return Block;
}

EFI_STATUS EFIAPI EmuAllocatePool (IN EFI_MEMORY_TYPE PoolType, IN UINTN Size, OUT VOID **Buffer)
{
  EFI_STATUS Status;
  if (Refused (SERVICE::AllocatePool, &Status)) {
    return Status;
  }
  if ((Buffer == nullptr) || !ValidPoolType (PoolType)) {
    return EFI_INVALID_PARAMETER;
  }
  VOID *Block = Take (Size, PoolType);
  if (Block == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  *Buffer = Block;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI EmuFreePool (IN VOID *Buffer)
{
  EFI_STATUS Status;
  if (Refused (SERVICE::FreePool, &Status)) {
    return Status;
  }
  if (Buffer == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  auto Found = mPool.Blocks.find (Buffer);
  if (Found == mPool.Blocks.end ()) {
    FailFormat ("FreePool (%p): not a live pool block (freed twice, or never allocated)", Buffer);
    return EFI_INVALID_PARAMETER;
  }
  mPool.Stats.Outstanding--;
  mPool.Stats.OutstandingBytes -= Found->second.Size;
  mPool.Stats.Frees++;
  mPool.Blocks.erase (Found);
  mPool.MapKey++;
  std::free (Buffer);
  return EFI_SUCCESS;
}

}  // namespace

void ResetPool ()
{
  for (auto &Entry : mPool.Blocks) {
    std::free (const_cast<VOID *> (Entry.first));
  }
  mPool = POOL {};
}

void InstallPoolServices (EFI_BOOT_SERVICES &Bs)
{
  Bs.AllocatePool = EmuAllocatePool;
  Bs.FreePool     = EmuFreePool;
}

VOID *AllocateForCaller (UINTN Size)
{
  return Take (Size, EfiBootServicesData);
}

UINTN MemoryMapKey ()
{
  return mPool.MapKey;
}

}  // namespace Internal

POOL_STATS PoolStats ()
{
  Internal::EnsurePlatform ();
  return Internal::mPool.Stats;
}

bool IsPoolBlock (const VOID *Buffer)
{
  return Internal::mPool.Blocks.count (Buffer) != 0;
}

std::optional<UINTN> PoolBlockSize (const VOID *Buffer)
{
  auto Found = Internal::mPool.Blocks.find (Buffer);
  if (Found == Internal::mPool.Blocks.end ()) {
    return std::nullopt;
  }
  return Found->second.Size;
}

std::optional<EFI_MEMORY_TYPE> PoolBlockType (const VOID *Buffer)
{
  auto Found = Internal::mPool.Blocks.find (Buffer);
  if (Found == Internal::mPool.Blocks.end ()) {
    return std::nullopt;
  }
  return Found->second.Type;
}

void FailAllocation (UINTN Nth, bool AndAllAfter)
{
  Internal::EnsurePlatform ();
  Internal::mPool.FailAt         = (Nth == 0) ? 0 : Internal::mPool.Attempts + Nth;
  Internal::mPool.FailFromThenOn = (Nth != 0) && AndAllAfter;
}

UINTN AllocationAttempts ()
{
  Internal::EnsurePlatform ();
  return Internal::mPool.Attempts;
}

}  // namespace Emu
