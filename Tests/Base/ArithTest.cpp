// Unaligned access, 64-bit arithmetic and the CPU helpers.
#include <gtest/gtest.h>

#include <Library/BaseLib.h>

namespace {

// Checks the unaligned accessors, the 64-bit shift, multiply and divide helpers and the CPU
// helpers of BaseLib against literal results. The tests share no fixture and build their own
// operands, so they can run in any order; the breakpoint counter is global and is therefore
// compared with a value taken at the start of its test. Shift counts from 64 on and zero divisors
// are passed on purpose, and here just the values that come back are checked.
TEST (Unaligned, ReadsAndWritesLittleEndianAtOddAddresses)
{
  UINT8 Bytes[16] = {};
  for (UINTN Offset = 0; Offset < 4; Offset++) {
    SCOPED_TRACE (Offset);
    // Four consecutive start addresses cover every remainder modulo 4, wherever the array itself
    // lies. The last write covers indexes 4 to 11 of 16.
    UINT8 *At = Bytes + 1 + Offset;
    EXPECT_EQ (WriteUnaligned64 (reinterpret_cast<UINT64 *>(At), 0x0807060504030201ULL), 0x0807060504030201ULL);
    for (UINTN Index = 0; Index < 8; Index++) {
      EXPECT_EQ (At[Index], Index + 1);
    }
    EXPECT_EQ (ReadUnaligned64 (reinterpret_cast<UINT64 *>(At)), 0x0807060504030201ULL);
    EXPECT_EQ (ReadUnaligned32 (reinterpret_cast<UINT32 *>(At)), 0x04030201u);
    EXPECT_EQ (ReadUnaligned24 (reinterpret_cast<UINT32 *>(At)), 0x030201u);
    EXPECT_EQ (ReadUnaligned16 (reinterpret_cast<UINT16 *>(At)), 0x0201u);
  }

  UINT8 Guarded[6] = { 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA };
  // The top byte 0xFF must reach neither memory nor the answer: indexes 1 to 3 become 56 34 12.
  EXPECT_EQ (WriteUnaligned24 (reinterpret_cast<UINT32 *>(Guarded + 1), 0xFF123456u), 0x123456u);
  EXPECT_EQ (Guarded[1], 0x56);
  EXPECT_EQ (Guarded[3], 0x12);
  EXPECT_EQ (Guarded[4], 0xAA);  // the fourth byte stays
  // This overwrites indexes 3 and 4, and the 32-bit write then covers 1 to 4, so 0 and 5 remain as
  // guards.
  EXPECT_EQ (WriteUnaligned16 (reinterpret_cast<UINT16 *>(Guarded + 3), 0xBEEF), 0xBEEF);
  EXPECT_EQ (WriteUnaligned32 (reinterpret_cast<UINT32 *>(Guarded + 1), 0xCAFEF00D), 0xCAFEF00Du);
  EXPECT_EQ (ReadUnaligned32 (reinterpret_cast<UINT32 *>(Guarded + 1)), 0xCAFEF00Du);
  EXPECT_EQ (Guarded[0], 0xAA);
  EXPECT_EQ (Guarded[5], 0xAA);
}

// The three bytes written, the lowest bit too.
TEST (Unaligned, Write24AnswersTheThreeBytesWritten)
{
  UINT8 Bytes[4] = {};
  // An odd value, because a lost lowest bit would not show with the even 0x123456 above.
  EXPECT_EQ (WriteUnaligned24 (reinterpret_cast<UINT32 *>(Bytes), 0xFF123457u), 0x123457u);
  EXPECT_EQ (ReadUnaligned24 (reinterpret_cast<UINT32 *>(Bytes)), 0x123457u);
}

TEST (Arith, Shifts)
{
  struct CASE {
    UINT64  Operand;
    UINTN   Count;
    UINT64  Left, Right, Arithmetic;
  };
  // From 64 on, left and logical right shifts leave 0, while the arithmetic one leaves 64 copies
  // of the sign bit: MAX_UINT64 or 0.
  const CASE Cases[] = {
    { 0x8000000000000001ULL, 0,  0x8000000000000001ULL, 0x8000000000000001ULL, 0x8000000000000001ULL },
    { 0x8000000000000001ULL, 1,  0x0000000000000002ULL, 0x4000000000000000ULL, 0xC000000000000000ULL },
    { 0x8000000000000000ULL, 63, 0,                     1,                     MAX_UINT64            },
    { 0x4000000000000000ULL, 62, 0,                     1,                     1                     },
    { 0x8000000000000000ULL, 64, 0,                     0,                     MAX_UINT64            },
    { 0x7000000000000000ULL, 99, 0,                     0,                     0                     },
    { 0x7000000000000000ULL, 64, 0,                     0,                     0                     },
    { 0,                     1,  0,                     0,                     0                     },  // zero has no sign
  };
  for (const CASE &Case : Cases) {
    SCOPED_TRACE (Case.Count);
    EXPECT_EQ (LShiftU64 (Case.Operand, Case.Count), Case.Left);
    EXPECT_EQ (RShiftU64 (Case.Operand, Case.Count), Case.Right);
    EXPECT_EQ (ARShiftU64 (Case.Operand, Case.Count), Case.Arithmetic);
  }
}

TEST (Arith, MultiplyAndDivide)
{
  EXPECT_EQ (MultU64x32 (0x100000000ULL, 3), 0x300000000ULL);
  // (2^32 - 1) squared is 2^64 - 2^33 + 1, which needs all 64 bits.
  EXPECT_EQ (MultU64x64 (0xFFFFFFFFULL, 0xFFFFFFFFULL), 0xFFFFFFFE00000001ULL);
  EXPECT_EQ (DivU64x32 (0x300000007ULL, 3), 0x100000002ULL);
  EXPECT_EQ (ModU64x32 (0x300000007ULL, 3), 1u);

  // Starting at 99 shows a remainder that was never written; 7 * 142 is 994, which leaves 6.
  UINT32 Remainder32 = 99;
  EXPECT_EQ (DivU64x32Remainder (1000, 7, &Remainder32), 142u);
  EXPECT_EQ (Remainder32, 6u);
  EXPECT_EQ (DivU64x32Remainder (1000, 7, nullptr), 142u);

  UINT64 Remainder64 = 99;
  // Dividing by 2^32 splits the operand into its upper half, the quotient, and its lower half, the
  // remainder.
  EXPECT_EQ (DivU64x64Remainder (MAX_UINT64, 0x100000000ULL, &Remainder64), 0xFFFFFFFFULL);
  EXPECT_EQ (Remainder64, 0xFFFFFFFFULL);
}

TEST (Arith, ZeroDivisorAnswersZeroInsteadOfFaulting)
{
  UINT32 Remainder32 = 99;
  UINT64 Remainder64 = 99;
  EXPECT_EQ (DivU64x32 (5, 0), 0u);
  EXPECT_EQ (ModU64x32 (5, 0), 0u);
  EXPECT_EQ (DivU64x32Remainder (5, 0, &Remainder32), 0u);
  EXPECT_EQ (Remainder32, 0u);
  EXPECT_EQ (DivU64x64Remainder (5, 0, &Remainder64), 0u);
  EXPECT_EQ (Remainder64, 0u);
}

TEST (Cpu, BreakpointIsCountedOnTheHost)
{
  UINTN Before = gCpuBreakpointCount;
  CpuBreakpoint ();
  CpuBreakpoint ();
  EXPECT_EQ (gCpuBreakpointCount, Before + 2);
  // A pause must not count as a breakpoint.
  CpuPause ();
  EXPECT_EQ (gCpuBreakpointCount, Before + 2);
}

}  // namespace
