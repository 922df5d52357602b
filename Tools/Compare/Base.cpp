// The base libraries the module is built on (strings, memory, print, device paths, pool), called
// directly: tables of arguments, every result printed. They make no platform calls but the pool's.
#include "Tools/Compare/Catalogue.h"
#include "Tools/Compare/Trace.h"

#include "Platform/Emulator/Emulator.h"
#include "Tests/Support/HiiText.h"

#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/DevicePathLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/PrintLib.h>
#include <Library/UefiBootServicesTableLib.h>

#include <cstring>
#include <string>

namespace Emu::Compare {
namespace {

// Quotes the text so that an empty one prints as "" and can be told from a null pointer, which
// prints as (null) without quotes and never reaches std::string, whose constructor must not be
// given null.
std::string Ascii (const CHAR8 *Text) { return (Text == nullptr) ? "(null)" : "\"" + std::string (Text) + "\""; }

// Setup shared by all situations of AddBase. Nothing here starts the module, so the constructor
// that fills gBS is called by hand after the reset; the pool functions cannot allocate without it.
void Fresh ()
{
  Reset ();
  UefiBootServicesTableLibConstructor (ImageHandle (), SystemTable ());
}

void Strings ()
{
  // The numbers sit on both sides of the 64-bit limit: ffffffffffffffff and 18446744073709551615
  // are the largest that fit, 10000000000000000 (as hex) and 99999999999999999999 are too large.
  // The last text has many digits but the value 1, so a limit on digits and a limit on value give
  // different results.
  const CHAR16 *Texts[] = { u"", u"a", u"abc", u"abd", u"ab", u"ABC", u"12ab", u"0x1F", u"  42", u"ffffffffffffffff", u"10000000000000000",
                            u"18446744073709551615", u"99999999999999999999", u"1a&2", u"-5", u"0000000000000000000001" };
  for (const CHAR16 *Text : Texts) {
    Line ("StrLen " + WideText (Text) + " " + NumberText (StrLen (Text)) + " StrSize " + NumberText (StrSize (Text)) + " hex " +
          NumberText (StrHexToUint64 (Text)) + " decimal " + NumberText (StrDecimalToUint64 (Text)));
    // Every text meets every other and itself, in both orders, so 16 texts give 256 comparison
    // lines.
    for (const CHAR16 *Other : Texts) {
      INTN Compared = StrCmp (Text, Other);
      INTN ComparedTwo = StrnCmp (Text, Other, 2);
      const CHAR16 *Found = StrStr (Text, Other);
      // Only the sign of a comparison is printed, as -1, 0 or 1, because the size of the
      // difference is no part of the result. "abc" against "abd" gives -1 in full but 0 over two
      // characters. The strstr figure counts characters: "ab" is found in "12ab" at 2.
      Line ("  vs " + WideText (Other) + " cmp " + std::to_string ((Compared > 0) - (Compared < 0)) + " ncmp2 " +
            std::to_string ((ComparedTwo > 0) - (ComparedTwo < 0)) + " strstr " + ((Found == nullptr) ? std::string ("null") : std::to_string (Found - Text)));
    }
  }
  const CHAR8 *AsciiTexts[] = { "", "a", "abc", "ABC", "12ab", "0x1F", "ffffffffffffffff", "18446744073709551615", "en-US;fr-FR" };
  for (const CHAR8 *Text : AsciiTexts) {
    CHAR16 Wide[64];
    CHAR8  Back[64];
    // A known fill keeps stack leftovers out of the trace and lets a missing terminator show. The
    // conversions below take no buffer size, so a text added to the table must stay under 64
    // characters.
    std::memset (Wide, 0x55, sizeof (Wide));
    std::memset (Back, 0x55, sizeof (Back));
    AsciiStrToUnicodeStr (Text, Wide);
    // Converts the result of the call above, not the original, so "back" equals the input only if
    // both directions work.
    UnicodeStrToAsciiStr (Wide, Back);
    Line ("AsciiStrLen " + Ascii (Text) + " " + NumberText (AsciiStrLen (Text)) + " size " + NumberText (AsciiStrSize (Text)) + " hex " +
          NumberText (AsciiStrHexToUint64 (Text)) + " decimal " + NumberText (AsciiStrDecimalToUint64 (Text)) + " wide " + WideText (Wide) +
          " back " + Ascii (Back));
    for (const CHAR8 *Other : AsciiTexts) {
      INTN Compared = AsciiStrCmp (Text, Other);
      INTN ComparedThree = AsciiStrnCmp (Text, Other, 3);
      const CHAR8 *Found = AsciiStrStr (Text, Other);
      Line ("  vs " + Ascii (Other) + " cmp " + std::to_string ((Compared > 0) - (Compared < 0)) + " ncmp3 " +
            std::to_string ((ComparedThree > 0) - (ComparedThree < 0)) + " strstr " + ((Found == nullptr) ? std::string ("null") : std::to_string (Found - Text)));
    }
  }
  for (UINTN Count : { 0u, 1u, 3u, 4u, 8u }) {
    CHAR16 Buffer[16];
    std::memset (Buffer, 0x55, sizeof (Buffer));
    StrnCpy (Buffer, u"abcd", Count);
    // The whole buffer is printed as bytes because it may hold no terminator: counts 3 and 4 copy
    // just "abc" and "abcd". With 8, the four characters after "abcd" become zero and the 0x55
    // fill begins after them.
    Line ("StrnCpy " + NumberText (Count) + " " + HexText (Buffer, sizeof (Buffer)));
  }
  // The brace is the character right after 'z', so it shows an upper bound that is one too high;
  // the accented letter lies outside ASCII.
  for (CHAR16 Char : { u'a', u'z', u'A', u'0', u'{', u'\u00e9' }) {
    Line ("CharToUpper " + NumberText (Char) + " " + NumberText (CharToUpper (Char)) + " ascii " + NumberText (AsciiCharToUpper ((CHAR8)Char)));
  }
}

void Memory ()
{
  // Every offset and length up to a few words, both directions of overlap.
  for (UINTN Length = 0; Length <= 40; Length++) {
    for (UINTN From = 0; From < 8; From++) {
      for (UINTN To = 0; To < 8; To++) {
        UINT8 Buffer[64];
        // Each byte holds its own index, so a byte that lands in the wrong place names where it
        // came from.
        for (UINTN Index = 0; Index < sizeof (Buffer); Index++) {
          Buffer[Index] = (UINT8)Index;
        }
        // Copies start at 8 to 15 and run for at most 40 bytes, so they end before index 55. The
        // bytes in front and behind stay untouched and expose a copy that strays.
        VOID *Result = CopyMem (Buffer + 8 + To, Buffer + 8 + From, Length);
        UINT8 Expected[64];
        for (UINTN Index = 0; Index < sizeof (Expected); Index++) {
          Expected[Index] = (UINT8)Index;
        }
        // The reference has to be memmove: the ranges overlap for many offsets, which memcpy does
        // not allow.
        std::memmove (Expected + 8 + To, Expected + 8 + From, Length);
        // Only a disagreement is printed, either in the bytes or in the returned pointer, which
        // must be the destination. When all 2624 copies agree, the line after the loops is the
        // table's sole output.
        if ((std::memcmp (Buffer, Expected, sizeof (Buffer)) != 0) || (Result != Buffer + 8 + To)) {
          Line ("CopyMem " + NumberText (Length) + " from " + NumberText (From) + " to " + NumberText (To) + " " + HexText (Buffer, sizeof (Buffer)));
        }
      }
    }
  }
  Line ("CopyMem table done");
  for (UINTN Length = 0; Length <= 40; Length++) {
    for (UINTN At = 0; At < 8; At++) {
      UINT8 Buffer[64];
      std::memset (Buffer, 0xEE, sizeof (Buffer));
      SetMem (Buffer + At, Length, 0x5A);
      // Clears half the length, starting halfway into the range just set. Length 5 at 0 leaves 5a
      // 5a 00 00 5a: the odd last byte keeps the SetMem value.
      ZeroMem (Buffer + At + Length / 2, Length / 2);
      // The calls touch nothing past index 46, so the 56 bytes printed include at least nine that
      // must still be 0xEE.
      Line ("SetMem/ZeroMem " + NumberText (Length) + " at " + NumberText (At) + " " + HexText (Buffer, 56));
    }
  }
  const UINT8 A[] = { 1, 2, 3, 4, 5, 6, 7, 8, 9 }, B[] = { 1, 2, 3, 4, 5, 6, 7, 9, 9 };
  // The arrays first differ at index 7 (8 against 9), so lengths 0 to 7 compare equal and 8 and 9
  // give -1.
  for (UINTN Length = 0; Length <= 9; Length++) {
    INTN Compared = CompareMem (A, B, Length);
    Line ("CompareMem " + NumberText (Length) + " " + std::to_string ((Compared > 0) - (Compared < 0)));
  }
  // Copy starts as zero, so a CopyGuid that wrote nothing would make the first comparison fail.
  EFI_GUID Zero {}, One = { 1, 0, 0, { 0 } }, Copy {};
  CopyGuid (&Copy, &One);
  Line ("CompareGuid " + std::to_string (CompareGuid (&One, &Copy)) + " " + std::to_string (CompareGuid (&One, &Zero)) + " IsZeroGuid " +
        std::to_string (IsZeroGuid (&Zero)) + " " + std::to_string (IsZeroGuid (&One)));
  // Reads start at the second byte, least significant first: 16 bits give 0x0302. The 64-bit read
  // takes A[1] to A[8] and so ends exactly at the end of the array.
  Line ("ReadUnaligned " + NumberText (ReadUnaligned16 ((const UINT16 *)(A + 1))) + " " + NumberText (ReadUnaligned24 ((const UINT32 *)(A + 1))) + " " +
        NumberText (ReadUnaligned32 ((const UINT32 *)(A + 1))) + " " + NumberText (ReadUnaligned64 ((const UINT64 *)(A + 1))));
  UINT32 Remainder = 0;
  // 0x123456789 is 4886718345, which is 7 * 698102620 + 5.
  UINT64 Quotient = DivU64x32Remainder (0x123456789ULL, 7, &Remainder);
  Line ("DivU64x32Remainder " + NumberText (Quotient) + " " + NumberText (Remainder) + " MultU64x32 " + NumberText (MultU64x32 (0x123456789ULL, 77)) +
        " shifts " + NumberText (LShiftU64 (3, 62)) + " " + NumberText (RShiftU64 (0x8000000000000000ULL, 63)) + " " +
        NumberText ((UINT64)ARShiftU64 (0x8000000000000000ULL, 4)));
}

void Print ()
{
  static const EFI_GUID Guid = { 0x5d8a3d77, 0x98c5, 0x4548, { 0xb1, 0x68, 0xe5, 0x16, 0xf9, 0x36, 0xc3, 0x10 } };
  CHAR16 Wide[128];
  CHAR8  Narrow[128];
  // The sprint call is the argument, so it has filled the buffer by the time the body prints it
  // along with the count.
  auto ShowWide = [&] (UINTN Count) { Line ("UnicodeSPrint " + NumberText (Count) + " " + WideText (Wide)); };
  auto ShowNarrow = [&] (UINTN Count) { Line ("AsciiSPrint " + NumberText (Count) + " " + Ascii (Narrow)); };
  // The argument suffixes matter, as nothing converts variadic arguments to what the format
  // expects: %lx and %Lx read 64 bits, %x reads 32.
  ShowWide (UnicodeSPrint (Wide, sizeof (Wide), u"%d|%5d|%-5d|%05d|%x|%X|%08x|%lx|%Lx|%u|%,d", -42, 42, 42, 42, 0xbeefu, 0xbeefu, 0xbeefu, 0x123456789aULL,
                           0xfedcba9876543210ULL, 7u, 1234567));
  ShowWide (UnicodeSPrint (Wide, sizeof (Wide), u"%s|%a|%c|%g|%r|%%|%-8s|%8a|", u"wide", "ascii", u'c', &Guid, EFI_BUFFER_TOO_SMALL, u"w", "a"));
  // The size is in bytes for the wide version: 16 bytes hold seven characters and the terminator,
  // so "longer " is what fits. The narrow call with size 8 below has the same room.
  ShowWide (UnicodeSPrint (Wide, 16, u"%s", u"longer than eight characters"));
  ShowWide (UnicodeSPrint (Wide, sizeof (Wide), u"%s %a", (CHAR16 *)nullptr, (CHAR8 *)nullptr));
  ShowWide (UnicodeSPrint (Wide, sizeof (Wide), u"%016LX&%04x&%02x", 5ULL, 0x41u, 0xabu));
  ShowNarrow (AsciiSPrint (Narrow, sizeof (Narrow), "%d|%5d|%-5d|%05d|%x|%X|%08x|%lx|%Lx|%u", -42, 42, 42, 42, 0xbeefu, 0xbeefu, 0xbeefu, 0x123456789aULL,
                           0xfedcba9876543210ULL, 7u));
  ShowNarrow (AsciiSPrint (Narrow, sizeof (Narrow), "%a|%s|%c|%g|%r|%r|%%", "ascii", u"wide", 'c', &Guid, EFI_SUCCESS, EFI_NOT_FOUND));
  ShowNarrow (AsciiSPrint (Narrow, 8, "%a", "longer than eight characters"));
  ShowNarrow (AsciiSPrint (Narrow, sizeof (Narrow), "%q %y %"));
  // Runs each flag value alone and some combined (0xA0 is 0x80 | 0x20), over six values and five
  // widths: 240 lines.
  for (UINTN Flags : { 0u, 0x01u, 0x08u, 0x20u, 0x80u, 0xA0u, 0x21u, 0x28u }) {
    for (INT64 Value : { (INT64)0, (INT64)7, (INT64)-7, (INT64)0x1234, (INT64)-1, (INT64)0x7FFFFFFFFFFFFFFFLL }) {
      for (UINTN Width : { 0u, 1u, 4u, 16u, 20u }) {
        // Clearing both buffers keeps the previous, perhaps longer, result out of this line.
        std::memset (Wide, 0, sizeof (Wide));
        std::memset (Narrow, 0, sizeof (Narrow));
        UINTN WideCount = UnicodeValueToString (Wide, Flags, Value, Width);
        UINTN NarrowCount = AsciiValueToString (Narrow, Flags, Value, Width);
        Line ("ValueToString " + NumberText (Flags) + " " + std::to_string (Value) + " " + NumberText (Width) + " " + NumberText (WideCount) + " " +
              WideText (Wide) + " " + NumberText (NarrowCount) + " " + Ascii (Narrow));
      }
    }
  }
}

void DevicePaths ()
{
  HiiText::VENDOR_PATH Path = HiiText::MakeVendorPath ({ 0x5ba35d1f, 0xee9a, 0x40db, { 0x91, 0x6b, 0x7b, 0x42, 0x41, 0x16, 0xdd, 0x67 } });
  // A limit of 0 means no limit. The path is 24 bytes, 20 for the vendor node and 4 for the end
  // node, so the last check, with 23, cuts into the end node.
  Line ("GetDevicePathSize " + NumberText (GetDevicePathSize (&Path.Node.Header)) + " valid " + std::to_string (IsDevicePathValid (&Path.Node.Header, 0)) +
        " " + std::to_string (IsDevicePathValid (&Path.Node.Header, sizeof (Path))) + " " + std::to_string (IsDevicePathValid (&Path.Node.Header, sizeof (Path) - 1)));
  Line ("GetDevicePathSize null " + NumberText (GetDevicePathSize (nullptr)));
  // The first node states a length of 2, less than its own four-byte header, so a walk cannot step
  // over it properly and the path has to be refused.
  UINT8 Broken[] = { 0x01, 0x04, 0x02, 0x00, 0x7F, 0xFF, 0x04, 0x00 };
  Line ("broken valid " + std::to_string (IsDevicePathValid ((EFI_DEVICE_PATH_PROTOCOL *)Broken, 0)));
  EFI_DEVICE_PATH_PROTOCOL *Copy = DuplicateDevicePath (&Path.Node.Header);
  // The size is taken from the copy itself, so the copy must hold a complete end node for the walk
  // to stop.
  Line ("DuplicateDevicePath " + ((Copy == nullptr) ? std::string ("null") : HexText (Copy, GetDevicePathSize (Copy))));
  if (Copy != nullptr) {
    FreePool (Copy);
  }
}

void Pool ()
{
  static const UINT8 Data[] = { 1, 2, 3, 4, 5 };
  VOID *Copy = AllocateCopyPool (sizeof (Data), Data);
  Line ("AllocateCopyPool " + ((Copy == nullptr) ? std::string ("null") : HexText (Copy, sizeof (Data))));
  // ReallocatePool frees the old buffer once it has copied it, so Copy must not be used after
  // this. The four bytes gained are zero: 1 2 3 4 5 0 0 0 0.
  VOID *Grown = ReallocatePool (sizeof (Data), 9, Copy);
  Line ("ReallocatePool grown " + ((Grown == nullptr) ? std::string ("null") : HexText (Grown, 9)));
  // Only the smaller of the two sizes is copied, here 2 bytes, and Grown is freed in turn.
  VOID *Shrunk = ReallocatePool (9, 2, Grown);
  Line ("ReallocatePool shrunk " + ((Shrunk == nullptr) ? std::string ("null") : HexText (Shrunk, 2)));
  // With no old buffer this is a plain zeroed allocation. The variable hides the setup function of
  // the same name within this function.
  VOID *Fresh = ReallocatePool (0, 4, nullptr);
  Line ("ReallocatePool fresh " + ((Fresh == nullptr) ? std::string ("null") : HexText (Fresh, 4)));
  VOID *Zero = AllocateZeroPool (6);
  Line ("AllocateZeroPool " + ((Zero == nullptr) ? std::string ("null") : HexText (Zero, 6)));
  // Just these three are still owned here; Copy and Grown went with the reallocations.
  for (VOID *Buffer : { Shrunk, Fresh, Zero }) {
    if (Buffer != nullptr) {
      FreePool (Buffer);
    }
  }
}

}  // namespace

void AddBase (std::vector<SITUATION> &Out)
{
  // Each entry pairs the setup with the act that follows it. The closing flag is true for the two
  // situations that allocate from the pool and false for the other three.
  Out.push_back ({ "base/Strings", Fresh, Strings, false });
  Out.push_back ({ "base/Memory", Fresh, Memory, false });
  Out.push_back ({ "base/Print", Fresh, Print, false });
  Out.push_back ({ "base/DevicePaths", Fresh, DevicePaths, true });
  Out.push_back ({ "base/Pool", Fresh, Pool, true });
}

}  // namespace Emu::Compare
