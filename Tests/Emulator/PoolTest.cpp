// Pool memory: accounting, the statuses of AllocatePool and FreePool, injected failures.
#include "Platform/Emulator/EmuTest.h"

namespace {

using Emu::EmulatorTest;

class PoolTest : public EmulatorTest {
protected:
  EFI_BOOT_SERVICES *Bs = Emu::BootServices ();

  // Returns null if the pool refuses, because Buffer is then left as it was. EXPECT_EQ and not
  // ASSERT_EQ, which cannot be used in a function that returns a value; callers that need the
  // block check it. They also free it, or declare it as left over.
  VOID *Allocate (UINTN Size, EFI_MEMORY_TYPE Type = EfiBootServicesData)
  {
    VOID *Buffer = nullptr;
    EXPECT_EQ (Bs->AllocatePool (Type, Size, &Buffer), EFI_SUCCESS);
    return Buffer;
  }
};

TEST_F (PoolTest, CountsBlocksAndBytesUntilFreed)
{
  VOID *A = Allocate (10);
  VOID *B = Allocate (100, EfiRuntimeServicesData);
  ASSERT_NE (A, nullptr);
  ASSERT_NE (B, nullptr);
  EXPECT_EQ (Emu::PoolStats ().Outstanding, 2u);
  // The sizes asked for, 10 + 100, without rounding or bookkeeping.
  EXPECT_EQ (Emu::PoolStats ().OutstandingBytes, 110u);
  EXPECT_EQ (Emu::PoolBlockSize (B), 100u);
  EXPECT_EQ (Emu::PoolBlockType (B), EfiRuntimeServicesData);
  EXPECT_TRUE (Emu::IsPoolBlock (A));
  // Only a block's start address counts, not one inside it.
  EXPECT_FALSE (Emu::IsPoolBlock (static_cast<UINT8 *> (A) + 1));

  EXPECT_EQ (Bs->FreePool (A), EFI_SUCCESS);
  EXPECT_EQ (Emu::PoolStats ().Outstanding, 1u);
  EXPECT_EQ (Emu::PoolStats ().OutstandingBytes, 100u);
  EXPECT_FALSE (Emu::IsPoolBlock (A));
  EXPECT_EQ (Bs->FreePool (B), EFI_SUCCESS);
  EXPECT_EQ (Emu::PoolStats ().Allocations, 2u);
  EXPECT_EQ (Emu::PoolStats ().Frees, 2u);
}

TEST_F (PoolTest, FreshPoolIsNotCleared)
{
  auto *Bytes = static_cast<UINT8 *> (Allocate (16));
  UINTN Zeros = 0;
  for (UINTN Index = 0; Index < 16; Index++) {
    Zeros += (Bytes[Index] == 0) ? 1 : 0;
  }
  // Holds because the pool fills new blocks with something other than zero.
  EXPECT_EQ (Zeros, 0u) << "code that relies on cleared pool must use AllocateZeroPool";
  Bs->FreePool (Bytes);
}

TEST_F (PoolTest, BadArgumentsAreRefused)
{
  // A marker that is never dereferenced; it shows that the refused calls leave the pointer alone.
  VOID *Buffer = reinterpret_cast<VOID *> (0x1234);
  EXPECT_EQ (Bs->AllocatePool (EfiBootServicesData, 8, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ (Bs->AllocatePool (EfiConventionalMemory, 8, &Buffer), EFI_INVALID_PARAMETER);
  EXPECT_EQ (Bs->AllocatePool (EfiMaxMemoryType, 8, &Buffer), EFI_INVALID_PARAMETER);
  EXPECT_EQ (Bs->AllocatePool (EfiBootServicesData, MAX_UINTN, &Buffer), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ (Buffer, reinterpret_cast<VOID *> (0x1234)) << "no out-parameter on failure";
  EXPECT_EQ (Bs->FreePool (nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ (Emu::PoolStats ().Outstanding, 0u);
}

// A block freed twice, or memory that never came from the pool, is refused and recorded.
TEST_F (PoolTest, DoubleAndForeignFreeAreReported)
{
  VOID *Block = Allocate (4);
  ASSERT_EQ (Bs->FreePool (Block), EFI_SUCCESS);
  EXPECT_EQ (Bs->FreePool (Block), EFI_INVALID_PARAMETER);
  UINT64 Local = 0;
  EXPECT_EQ (Bs->FreePool (&Local), EFI_INVALID_PARAMETER);
  ASSERT_EQ (Emu::Failures ().size (), 2u);
  EXPECT_NE (Emu::Failures ()[0].find ("FreePool"), std::string::npos);
  // Refused frees are not counted, so the first one is all there is.
  EXPECT_EQ (Emu::PoolStats ().Frees, 1u);
  Emu::ClearFailures ();
}

TEST_F (PoolTest, FailsTheNthAllocationOnly)
{
  // Counts from 1, starting at this call: the first request passes, the second fails, the third
  // passes again.
  Emu::FailAllocation (2);
  VOID *First = Allocate (1);
  VOID *Second = reinterpret_cast<VOID *> (0x1);
  EXPECT_EQ (Bs->AllocatePool (EfiBootServicesData, 1, &Second), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ (Second, reinterpret_cast<VOID *> (0x1));
  VOID *Third = Allocate (1);
  EXPECT_EQ (Emu::PoolStats ().Outstanding, 2u);
  // The refused request is an attempt too, while Outstanding above has just the two that passed.
  EXPECT_EQ (Emu::AllocationAttempts (), 3u);
  Bs->FreePool (First);
  Bs->FreePool (Third);
}

TEST_F (PoolTest, FailsEveryAllocationFromTheNthOn)
{
  Emu::FailAllocation (1, true);
  VOID *Buffer;
  for (int Round = 0; Round < 3; Round++) {
    EXPECT_EQ (Bs->AllocatePool (EfiBootServicesData, 1, &Buffer), EFI_OUT_OF_RESOURCES);
  }
  // 0 switches the injected failure off.
  Emu::FailAllocation (0);
  Buffer = Allocate (1);
  Bs->FreePool (Buffer);
}

// Buffers the platform hands out (LocateHandleBuffer, ...) are pool memory of the caller: counted,
// freed by the caller, and subject to the same injected failures.
TEST_F (PoolTest, BuffersForTheCallerArePool)
{
  EFI_HANDLE *Handles = nullptr;
  UINTN Count = 0;
  ASSERT_EQ (Bs->LocateHandleBuffer (AllHandles, nullptr, nullptr, &Count, &Handles), EFI_SUCCESS);
  EXPECT_TRUE (Emu::IsPoolBlock (Handles));
  EXPECT_EQ (Emu::PoolBlockSize (Handles), Count * sizeof (EFI_HANDLE));
  EXPECT_EQ (Bs->FreePool (Handles), EFI_SUCCESS);

  // The buffer above was already an allocation, yet 1 hits the next one: the numbering starts anew
  // here.
  Emu::FailAllocation (1);
  EXPECT_EQ (Bs->LocateHandleBuffer (AllHandles, nullptr, nullptr, &Count, &Handles), EFI_OUT_OF_RESOURCES);
}

// The closing check of every case finds a block left allocated, and accepts what a case declares.
TEST_F (PoolTest, LeakIsCaughtAtTheEndOfACase)
{
  // In a child, since the closing check has to fail here and would otherwise fail this case.
  auto Leaking = Emu::RunInChild ([] {
    VOID *Block;
    Emu::BootServices ()->AllocatePool (EfiBootServicesData, 3, &Block);
    Emu::ExpectPlatformClean ();
  });
  EXPECT_EQ (Leaking.ExitCode, 1);
  EXPECT_NE (Leaking.Output.find ("pool blocks still allocated"), std::string::npos) << Leaking;
  auto Declared = Emu::RunInChild ([] {
    VOID *Block;
    Emu::BootServices ()->AllocatePool (EfiBootServicesData, 3, &Block);
    Emu::ExpectPlatformClean (1);
  });
  EXPECT_EQ (Declared.ExitCode, 0) << Declared;
  // The same allowance for the fixture: its closing check expects ExpectedPoolBlocks blocks left
  // over, so this one may stay.
  Allocate (3);
  ExpectedPoolBlocks = 1;
}

TEST_F (PoolTest, ResetFreesEverything)
{
  Allocate (3);
  Allocate (5);
  // Frees the blocks behind the pointers too, so a pointer from before a Reset must not be used.
  // The attempt counter starts again as well.
  Emu::Reset ();
  EXPECT_EQ (Emu::PoolStats ().Outstanding, 0u);
  EXPECT_EQ (Emu::PoolStats ().OutstandingBytes, 0u);
  EXPECT_EQ (Emu::AllocationAttempts (), 0u);
}

}  // namespace
