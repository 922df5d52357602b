// Memory helpers. The firmware build also gets memcpy/memset under their C names, because the
// compiler may emit calls to them; the host keeps libc's and tests ours under their own names.
#include <Library/BaseMemoryLib.h>

namespace {

// Eight bytes at a time from the start, wherever the buffers sit (x86-64 reads and writes unaligned
// words at full speed, so no byte loop first to reach an 8-byte boundary), then the bytes left. The
// stores are volatile so that the compiler does not turn the loops back into a memcpy or memset
// call, which in the firmware build is these functions; the word types may alias whatever the
// buffers hold.
typedef UINT64 __attribute__ ((__may_alias__)) WORD;
typedef UINT64 __attribute__ ((__may_alias__, __aligned__ (1))) UNALIGNED_WORD;
constexpr UINTN WORD_SIZE = sizeof (WORD);

} // namespace

VOID *EFIAPI CopyMem (OUT VOID *DestinationBuffer, IN CONST VOID *SourceBuffer, IN UINTN Length)
{
  auto       *Dst = static_cast<volatile UINT8 *> (DestinationBuffer);
  const auto *Src = static_cast<const UINT8 *> (SourceBuffer);
  // Nothing to copy and a copy onto itself need no test of their own: the loops do nothing
  // harmful with them.
  if ((Dst > Src) && (Dst < Src + Length)) {
    // Overlap with the destination above: copy backwards (rare, so bytewise).
    for (UINTN Index = Length; Index > 0; Index--) {
      Dst[Index - 1] = Src[Index - 1];
    }
  } else {
    UINTN Index = 0;
    for (; Length - Index >= WORD_SIZE; Index += WORD_SIZE) {
      *(volatile UNALIGNED_WORD *)(Dst + Index) = *(const UNALIGNED_WORD *)(Src + Index);
    }
    for (; Index < Length; Index++) {
      Dst[Index] = Src[Index];
    }
  }
  return DestinationBuffer;
}

VOID *EFIAPI SetMem (OUT VOID *Buffer, IN UINTN Length, IN UINT8 Value)
{
  auto *Dst   = static_cast<volatile UINT8 *> (Buffer);
  WORD  Fill  = Value * (WORD)0x0101010101010101ull;
  UINTN Index = 0;
  for (; Length - Index >= WORD_SIZE; Index += WORD_SIZE) {
    *(volatile UNALIGNED_WORD *)(Dst + Index) = Fill;
  }
  for (; Index < Length; Index++) {
    Dst[Index] = Value;
  }
  return Buffer;
}

VOID *EFIAPI ZeroMem (OUT VOID *Buffer, IN UINTN Length)
{
  return SetMem (Buffer, Length, 0);
}

INTN EFIAPI CompareMem (IN CONST VOID *DestinationBuffer, IN CONST VOID *SourceBuffer, IN UINTN Length)
{
  const auto *A = static_cast<const UINT8 *> (DestinationBuffer);
  const auto *B = static_cast<const UINT8 *> (SourceBuffer);
  for (UINTN Index = 0; Index < Length; Index++) {
    if (A[Index] != B[Index]) {
      return (INTN)A[Index] - (INTN)B[Index];
    }
  }
  return 0;
}

GUID *EFIAPI CopyGuid (OUT GUID *DestinationGuid, IN CONST GUID *SourceGuid)
{
  CopyMem (DestinationGuid, SourceGuid, sizeof (GUID));
  return DestinationGuid;
}

BOOLEAN EFIAPI CompareGuid (IN CONST GUID *Guid1, IN CONST GUID *Guid2)
{
  return (BOOLEAN)(CompareMem (Guid1, Guid2, sizeof (GUID)) == 0);
}

BOOLEAN EFIAPI IsZeroGuid (IN CONST GUID *Guid)
{
  static const GUID Zero = {};
  return CompareGuid (Guid, &Zero);
}

#if defined(TARNEL_FIRMWARE)
extern "C" void *memcpy (void *Destination, const void *Source, size_t Length)
{
  return CopyMem (Destination, Source, Length);
}

extern "C" void *memmove (void *Destination, const void *Source, size_t Length)
{
  return CopyMem (Destination, Source, Length);
}

extern "C" void *memset (void *Buffer, int Value, size_t Length)
{
  return SetMem (Buffer, Length, (UINT8)Value);
}

extern "C" int memcmp (const void *A, const void *B, size_t Length)
{
  return (int)CompareMem (A, B, Length);
}
#endif
