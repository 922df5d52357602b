// CopyMem and SetMem move words where they can: every alignment of source and destination,
// lengths around the word size, and overlap either way must give the bytes a plain byte loop gives.
#include <gtest/gtest.h>

#include <Library/BaseMemoryLib.h>

#include <cstdint>
#include <vector>

namespace {

// Bytes 1, 2, 3, ... so that a byte copied from the wrong place shows.
std::vector<UINT8> Pattern (size_t Size)
{
  std::vector<UINT8> Bytes (Size);
  for (size_t Index = 0; Index < Size; Index++) {
    // The values run 1, 8, 15 and wrap at 256, so index 37 holds 260 - 256 = 4. As 7 is odd, no
    // value repeats within 256 bytes.
    Bytes[Index] = (UINT8)(Index * 7 + 1);
  }
  return Bytes;
}

// Must hold the furthest access of the tests: offset 8 plus 33 bytes ends at 41, and the overlap
// test ends at 61. What is left shows writes past the end.
constexpr size_t kRoom = 64;

TEST (Memory, CopyAtEveryAlignmentAndLength)
{
  for (size_t From = 0; From < 9; From++) {
    for (size_t To = 0; To < 9; To++) {
      for (size_t Length = 0; Length <= 33; Length++) {
        alignas (8) UINT8 Source[kRoom];
        alignas (8) UINT8 Target[kRoom];
        std::vector<UINT8> Bytes = Pattern (kRoom);
        std::copy (Bytes.begin (), Bytes.end (), Source);
        std::fill (Target, Target + kRoom, 0xEE);
        std::vector<UINT8> Want (Target, Target + kRoom);
        // The whole buffer is compared with this image, so a changed neighbour byte fails too.
        std::copy (Source + From, Source + From + Length, Want.begin () + To);
        EXPECT_EQ (CopyMem (Target + To, Source + From, Length), Target + To);
        ASSERT_EQ (std::vector<UINT8> (Target, Target + kRoom), Want) << "from +" << From << " to +" << To << ", " << Length << " bytes";
      }
    }
  }
}

TEST (Memory, OverlappingCopiesMoveTheOriginalBytes)
{
  // Shifts on both sides of the 8-byte word, down and up: a copy in the wrong direction overwrites
  // source bytes before they are read.
  for (int Shift : { -9, -8, -3, -1, 1, 3, 8, 9 }) {
    for (size_t Length = 1; Length <= 40; Length++) {
      alignas (8) UINT8 Buffer[kRoom];
      std::vector<UINT8> Bytes = Pattern (kRoom);
      std::copy (Bytes.begin (), Bytes.end (), Buffer);
      // Starting at 12 keeps both ends inside: shift -9 gives 3, and shift 9 gives 21, where 40
      // bytes end at 61.
      size_t From = 12;
      size_t To   = (size_t)((int)From + Shift);
      std::vector<UINT8> Want = Bytes;
      // Taken from the untouched pattern, so the expected bytes do not suffer from the overlap.
      std::copy (Bytes.begin () + From, Bytes.begin () + From + Length, Want.begin () + To);
      CopyMem (Buffer + To, Buffer + From, Length);
      ASSERT_EQ (std::vector<UINT8> (Buffer, Buffer + kRoom), Want) << "shift " << Shift << ", " << Length << " bytes";
    }
  }
}

TEST (Memory, SetAndZeroAtEveryAlignmentAndLength)
{
  for (size_t At = 0; At < 9; At++) {
    for (size_t Length = 0; Length <= 33; Length++) {
      alignas (8) UINT8 Buffer[kRoom];
      std::fill (Buffer, Buffer + kRoom, 0x11);
      std::vector<UINT8> Want (kRoom, 0x11);
      std::fill (Want.begin () + At, Want.begin () + At + Length, 0xA5);
      EXPECT_EQ (SetMem (Buffer + At, Length, 0xA5), Buffer + At);
      ASSERT_EQ (std::vector<UINT8> (Buffer, Buffer + kRoom), Want) << "SetMem at +" << At << ", " << Length << " bytes";
      // The same range still holds 0xA5 here, so ZeroMem has real bytes to clear between
      // neighbours of 0x11.
      std::fill (Want.begin () + At, Want.begin () + At + Length, 0x00);
      ZeroMem (Buffer + At, Length);
      ASSERT_EQ (std::vector<UINT8> (Buffer, Buffer + kRoom), Want) << "ZeroMem at +" << At << ", " << Length << " bytes";
    }
  }
}

// The first differing byte decides, wherever it lies, also the very first one.
TEST (Memory, CompareFindsTheFirstDifferenceAtEveryPlace)
{
  for (UINTN Length = 1; Length <= 9; Length++) {
    for (UINTN At = 0; At < Length; At++) {
      UINT8 A[9] = {};
      UINT8 B[9] = {};
      // 0x80 is the greater byte only when compared unsigned; as signed chars the order would turn
      // round.
      A[At] = 0x80;
      B[At] = 0x7F;
      EXPECT_GT (CompareMem (A, B, Length), 0) << Length << " bytes, different at " << At;
      EXPECT_LT (CompareMem (B, A, Length), 0) << Length << " bytes, different at " << At;
    }
    UINT8 Same[9] = { 1, 2, 3, 4, 5, 6, 7, 8, 9 };
    EXPECT_EQ (CompareMem (Same, Same, Length), 0);
  }
}

}  // namespace
