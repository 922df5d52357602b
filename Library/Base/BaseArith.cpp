// Unaligned access, 64-bit arithmetic and the CPU helpers.
#include <Library/BaseLib.h>
#include <Library/DebugLib.h>

namespace {

// Both builds run on little-endian x86-64, where a whole value copied from any address is its
// little-endian reading: one load instead of a loop over the bytes.
static_assert (__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "unaligned access copies whole values");

// Little-endian at any address.
template <typename T>
T ReadLe (const VOID *Buffer, UINTN Bytes)
{
  if (Bytes == sizeof (T)) {
    T Whole;
    __builtin_memcpy (&Whole, Buffer, sizeof (T));
    return Whole;
  }
  const auto *Byte  = static_cast<const UINT8 *> (Buffer);
  T           Value = 0;
  for (UINTN Index = Bytes; Index > 0; Index--) {
    Value = (T)((Value << 8) | Byte[Index - 1]);
  }
  return Value;
}

template <typename T>
T WriteLe (VOID *Buffer, UINTN Bytes, T Value)
{
  if (Bytes == sizeof (T)) {
    __builtin_memcpy (Buffer, &Value, sizeof (T));
    return Value;
  }
  auto *Byte = static_cast<UINT8 *> (Buffer);
  for (UINTN Index = 0; Index < Bytes; Index++) {
    Byte[Index] = (UINT8)(Value >> (8 * Index));
  }
  return Value;
}

} // namespace

UINT16 EFIAPI ReadUnaligned16 (IN CONST UINT16 *Buffer) { return ReadLe<UINT16> (Buffer, 2); }
UINT16 EFIAPI WriteUnaligned16 (OUT UINT16 *Buffer, IN UINT16 Value) { return WriteLe<UINT16> (Buffer, 2, Value); }
UINT32 EFIAPI ReadUnaligned24 (IN CONST UINT32 *Buffer) { return ReadLe<UINT32> (Buffer, 3); }
UINT32 EFIAPI WriteUnaligned24 (OUT UINT32 *Buffer, IN UINT32 Value)
{
  WriteLe<UINT32> (Buffer, 3, Value);
  // Masked so that the result is what was stored: 0xAB123456 returns 0x123456.
  return Value & 0xFFFFFF;
}
UINT32 EFIAPI ReadUnaligned32 (IN CONST UINT32 *Buffer) { return ReadLe<UINT32> (Buffer, 4); }
UINT32 EFIAPI WriteUnaligned32 (OUT UINT32 *Buffer, IN UINT32 Value) { return WriteLe<UINT32> (Buffer, 4, Value); }
UINT64 EFIAPI ReadUnaligned64 (IN CONST UINT64 *Buffer) { return ReadLe<UINT64> (Buffer, 8); }
UINT64 EFIAPI WriteUnaligned64 (OUT UINT64 *Buffer, IN UINT64 Value) { return WriteLe<UINT64> (Buffer, 8, Value); }

UINT64 EFIAPI LShiftU64 (IN UINT64 Operand, IN UINTN Count)
{
  ASSERT (Count < 64);
  // A shift by 64 or more is undefined in C++, and the CPU would use only the low six bits of the
  // count. The test gives 0 even where ASSERT lets execution continue.
  return (Count < 64) ? (Operand << Count) : 0;
}

UINT64 EFIAPI RShiftU64 (IN UINT64 Operand, IN UINTN Count)
{
  ASSERT (Count < 64);
  return (Count < 64) ? (Operand >> Count) : 0;
}

UINT64 EFIAPI ARShiftU64 (IN UINT64 Operand, IN UINTN Count)
{
  ASSERT (Count < 64);
  // All ones for a negative operand, zero otherwise: the bits that move in from the top, and the
  // whole answer once every original bit is shifted out.
  const UINT64 Sign = ((INT64)Operand < 0) ? MAX_UINT64 : 0;
  if (Count >= 64) {
    return Sign;
  }
  // Needs its own exit, because the expression below would shift Sign by 64.
  if (Count == 0) {
    return Operand;
  }
  // The logical shift leaves zeros at the top and the second term fills them with the sign. For -8
  // shifted by 1, 0x7FFFFFFFFFFFFFFC gains bit 63 and becomes -4.
  return (Operand >> Count) | (Sign << (64 - Count));
}

// The 32-bit factor widens to 64 bits first; a product beyond 64 bits wraps and keeps its low
// half.
UINT64 EFIAPI MultU64x32 (IN UINT64 Multiplicand, IN UINT32 Multiplier) { return Multiplicand * Multiplier; }
UINT64 EFIAPI MultU64x64 (IN UINT64 Multiplicand, IN UINT64 Multiplier) { return Multiplicand * Multiplier; }

UINT64 EFIAPI DivU64x64Remainder (IN UINT64 Dividend, IN UINT64 Divisor, OUT UINT64 *Remainder OPTIONAL)
{
  // A zero divisor would fault the CPU; answer 0 instead.
  ASSERT (Divisor != 0);
  const UINT64 Quotient = (Divisor != 0) ? Dividend / Divisor : 0;
  if (Remainder != nullptr) {
    *Remainder = (Divisor != 0) ? Dividend % Divisor : 0;
  }
  return Quotient;
}

UINT64 EFIAPI DivU64x32Remainder (IN UINT64 Dividend, IN UINT32 Divisor, OUT UINT32 *Remainder OPTIONAL)
{
  // The general division writes a 64-bit remainder, so it needs a local of that width. Narrowing
  // it afterwards loses nothing, as a remainder is smaller than its 32-bit divisor.
  UINT64 Rest     = 0;
  UINT64 Quotient = DivU64x64Remainder (Dividend, Divisor, &Rest);
  if (Remainder != nullptr) {
    *Remainder = (UINT32)Rest;
  }
  return Quotient;
}

UINT64 EFIAPI DivU64x32 (IN UINT64 Dividend, IN UINT32 Divisor) { return DivU64x32Remainder (Dividend, Divisor, nullptr); }

UINT32 EFIAPI ModU64x32 (IN UINT64 Dividend, IN UINT32 Divisor)
{
  // A zero divisor yields 0 here too, through the division underneath.
  UINT32 Rest = 0;
  DivU64x32Remainder (Dividend, Divisor, &Rest);
  return Rest;
}

#if defined(TARNEL_HOST)
// The host build counts breakpoints instead of trapping, so a process that hits one carries on and
// can look at the count.
UINTN gCpuBreakpointCount;
#endif

VOID EFIAPI CpuBreakpoint (VOID)
{
#if defined(TARNEL_FIRMWARE)
  __asm__ __volatile__("int3");
#else
  gCpuBreakpointCount++;
#endif
}

VOID EFIAPI CpuPause (VOID)
{
#if defined(__x86_64__) || defined(_M_X64)
  __asm__ __volatile__("pause");
#endif
}
