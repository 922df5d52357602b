// The page as it lies in the built TarnelDxe.efi: each array found through its tag, its bytes
// equal to what the host build produced, and the name table's pointers relocated at load.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "ConfigUtility/TarnelDxe/TarnelPage.h"
#include "Tests/Page/PackageReader.h"

using namespace PackageReader;

namespace {

constexpr uint16_t PE32_PLUS_MAGIC = 0x20B;
constexpr uint32_t BASE_RELOC_DIRECTORY = 5;
// Kept in the top four bits of a relocation entry; the low twelve are the offset within the page.
constexpr uint16_t IMAGE_REL_BASED_DIR64 = 10;

struct SECTION {
  std::string  Name;
  uint32_t     VirtualAddress;
  uint32_t     VirtualSize;
  // RawOffset and RawSize describe the section's bytes in the file, VirtualAddress and VirtualSize
  // its place in memory. FileOffset and Rva convert between the two.
  uint32_t     RawOffset;
  uint32_t     RawSize;
};

// Just enough of the PE32+ format to map file offsets to RVAs and read the relocations.
struct IMAGE {
  std::vector<uint8_t>  File;
  // Pointers stored in the file are absolute and assume this base, so it is subtracted to get an
  // RVA.
  uint64_t              ImageBase = 0;
  std::vector<SECTION>  Sections;
  std::set<uint32_t>    Dir64Relocations;   // RVAs of 64-bit fix-ups

  // Reads the file and fills the section list and relocation set, or returns false with the reason
  // in Why. Sections and relocations are added to what is already there, so call it once per
  // object.
  bool Load (const char *Path, std::string &Why)
  {
    std::ifstream Stream (Path, std::ios::binary);
    if (!Stream) {
      Why = std::string ("cannot open ") + Path + " (build the firmware first: make firmware)";
      return false;
    }
    File.assign (std::istreambuf_iterator<char> (Stream), std::istreambuf_iterator<char> ());
    // 0x40 bytes are the whole DOS header, including the PE header's offset read from 0x3C below.
    if ((File.size () < 0x40) || (File[0] != 'M') || (File[1] != 'Z')) {
      Why = "not a DOS/PE image";
      return false;
    }
    uint32_t Pe = Le32 (&File[0x3C]);
    // The 24 bytes are the 4-byte signature and the 20-byte file header; the optional header
    // follows them directly.
    if ((Pe + 24 > File.size ()) || (memcmp (&File[Pe], "PE\0\0", 4) != 0)) {
      Why = "no PE signature";
      return false;
    }
    uint16_t SectionCount   = Le16 (&File[Pe + 6]);
    uint16_t OptionalSize   = Le16 (&File[Pe + 20]);
    size_t   Optional       = Pe + 24;
    if ((Optional + OptionalSize > File.size ()) || (Le16 (&File[Optional]) != PE32_PLUS_MAGIC)) {
      Why = "not PE32+";
      return false;
    }
    ImageBase = Le64 (&File[Optional + 24]);
    uint32_t DirectoryCount = Le32 (&File[Optional + 108]);
    size_t   SectionTable   = Optional + OptionalSize;
    for (uint16_t Index = 0; Index < SectionCount; Index++) {
      // Asking at() for the header's last byte, number 39 of 40, makes a section table that runs
      // past the file throw instead of being read.
      const uint8_t *Header = &File.at (SectionTable + 40 * Index + 39) - 39;
      SECTION Section;
      // A name that fills all eight bytes has no terminating NUL, so its length is capped.
      Section.Name.assign (reinterpret_cast<const char *> (Header), strnlen (reinterpret_cast<const char *> (Header), 8));
      Section.VirtualSize    = Le32 (Header + 8);
      Section.VirtualAddress = Le32 (Header + 12);
      Section.RawSize        = Le32 (Header + 16);
      Section.RawOffset      = Le32 (Header + 20);
      Sections.push_back (Section);
    }
    // An image without a relocation directory still loads; its relocation set just stays empty.
    if (DirectoryCount <= BASE_RELOC_DIRECTORY) {
      return true;
    }
    // Directory entries are 8 bytes each and start at offset 112 of the optional header, so entry
    // 5 is at 152: first the RVA, then the size.
    uint32_t RelocRva  = Le32 (&File[Optional + 112 + 8 * BASE_RELOC_DIRECTORY]);
    uint32_t RelocSize = Le32 (&File[Optional + 112 + 8 * BASE_RELOC_DIRECTORY + 4]);
    size_t   Block     = FileOffset (RelocRva);
    size_t   End       = Block + RelocSize;
    // A Block of 0 means that the table's RVA lies in no section, and nothing is read.
    while ((Block != 0) && (Block + 8 <= End) && (End <= File.size ())) {
      uint32_t PageRva   = Le32 (&File[Block]);
      uint32_t BlockSize = Le32 (&File[Block + 4]);
      // A block counts its own 8-byte header in its size. A smaller value is malformed, and zero
      // would keep the loop on the same block forever.
      if (BlockSize < 8) {
        break;
      }
      for (size_t Entry = Block + 8; Entry + 2 <= Block + BlockSize; Entry += 2) {
        uint16_t Value = Le16 (&File[Entry]);
        if ((Value >> 12) == IMAGE_REL_BASED_DIR64) {
          // For a page at 0x3000, the entry 0xA018 has type 10 and offset 0x18, giving the RVA
          // 0x3018.
          Dir64Relocations.insert (PageRva + (Value & 0xFFF));
        }
      }
      Block += BlockSize;
    }
    return true;
  }

  // 0 when the RVA is in no section's file data.
  size_t FileOffset (uint64_t Rva) const
  {
    for (const SECTION &Section : Sections) {
      // The limit is RawSize because memory beyond the section's file data has no file offset.
      if ((Rva >= Section.VirtualAddress) && (Rva < Section.VirtualAddress + Section.RawSize)) {
        return Section.RawOffset + (Rva - Section.VirtualAddress);
      }
    }
    return 0;
  }

  // The reverse of FileOffset. It also returns 0 for offsets outside every section's data, such as
  // those in the headers.
  uint64_t Rva (size_t FileOffset) const
  {
    for (const SECTION &Section : Sections) {
      if ((FileOffset >= Section.RawOffset) && (FileOffset < Section.RawOffset + Section.RawSize)) {
        return Section.VirtualAddress + (FileOffset - Section.RawOffset);
      }
    }
    return 0;
  }

  // File offsets of every occurrence of Text.
  std::vector<size_t> Find (const std::string &Text) const
  {
    std::vector<size_t> Found;
    // The search resumes one byte after each match, so overlapping occurrences are found too.
    for (auto At = File.begin (); (At = std::search (At, File.end (), Text.begin (), Text.end ())) != File.end (); At++) {
      Found.push_back (At - File.begin ());
    }
    return Found;
  }
};

class BuiltImage : public testing::Test {
protected:
  IMAGE Image;

  void SetUp () override
  {
    std::string Why;
    ASSERT_TRUE (Image.Load (TARNEL_FIRMWARE_IMAGE, Why)) << Why;
  }

  // The array behind a tag found exactly once in the image, by the tag's size field.
  size_t ArrayBefore (const char *Signature, const char *ArrayName, uint32_t *Size)
  {
    // A tag directly follows its array: a 6-byte signature, a 0x01 byte, the array's size in 4
    // bytes, then two NUL-terminated names from offset 11. The array therefore starts Size bytes
    // before the tag.
    std::vector<size_t> Tags = Image.Find (Signature);
    EXPECT_EQ (Tags.size (), 1u) << Signature << " tags in the image";
    // The function returns a value, so it cannot use ASSERT macros; it returns 0 instead, which
    // callers must check before using the offset.
    if (Tags.size () != 1) {
      return 0;
    }
    size_t         Tag   = Tags[0];
    const uint8_t *Bytes = &Image.File.at (Tag + 11);
    EXPECT_EQ (Image.File[Tag + 6], 0x01);
    EXPECT_STREQ (reinterpret_cast<const char *> (Bytes), "TarnelDxe");
    EXPECT_STREQ (reinterpret_cast<const char *> (Bytes) + strlen ("TarnelDxe") + 1, ArrayName);
    size_t TagEnd = Tag + 11 + strlen ("TarnelDxe") + 1 + strlen (ArrayName) + 1;
    // Alignment is judged by the RVA, as that is what counts once loaded. Should the walk leave
    // the section, Rva returns 0 and the loop ends.
    for (size_t At = TagEnd; Image.Rva (At) % 16 != 0; At++) {
      EXPECT_EQ (Image.File.at (At), 0) << "padding after " << Signature;
    }
    *Size = Le32 (&Image.File[Tag + 7]);
    EXPECT_GE (Tag, *Size);
    return Tag - *Size;
  }
};

TEST_F (BuiltImage, PackageArraysAreWhatTheHostBuildProduced)
{
  struct ROW { const char *Signature; const char *Name; const uint8_t *Host; };
  for (const ROW &Row : { ROW{ "$QUNI!", "TarnelDxeStrings", TarnelDxeStrings },
                          ROW{ "$QIFR!", "TarnelConfigPageVfrBin", TarnelConfigPageVfrBin } }) {
    SCOPED_TRACE (Row.Name);
    uint32_t Size  = 0;
    size_t   Start = ArrayBefore (Row.Signature, Row.Name, &Size);
    ASSERT_NE (Start, 0u);
    // The host array's first four bytes are its total length, the length field included, so Size
    // also covers the whole array in the comparison below.
    ASSERT_EQ (Size, Le32 (Row.Host)) << "the tag's size is the array's own length field";
    EXPECT_EQ (Image.Rva (Start) % 16, 0u);
    EXPECT_EQ (std::vector<uint8_t> (&Image.File[Start], &Image.File[Start] + Size),
               std::vector<uint8_t> (Row.Host, Row.Host + Size));
  }
}

TEST_F (BuiltImage, RecordBetweenStringTagAndNameTable)
{
  uint32_t StringsSize = 0, NamesSize = 0;
  size_t   Strings = ArrayBefore ("$QUNI!", "TarnelDxeStrings", &StringsSize);
  size_t   Names   = ArrayBefore ("$QSID!", "TarnelDxeStringsToIds", &NamesSize);
  ASSERT_NE (Strings, 0u);
  ASSERT_NE (Names, 0u);
  // The record takes the 16 bytes right before the name table: the string array's size, then 12
  // zero bytes.
  size_t Record = Names - 16;
  EXPECT_EQ (Le32 (&Image.File[Record]), StringsSize);
  EXPECT_EQ (std::vector<uint8_t> (&Image.File[Record + 4], &Image.File[Record + 16]), std::vector<uint8_t> (12, 0));
  EXPECT_GT (Record, Strings + StringsSize) << "the record follows the string array's tag";
}

TEST_F (BuiltImage, NameTablePointersAreRelocatedAndPointAtTheNames)
{
  uint32_t Size  = 0;
  size_t   Table = ArrayBefore ("$QSID!", "TarnelDxeStringsToIds", &Size);
  ASSERT_NE (Table, 0u);
  // Five packed records of 10 bytes, each an 8-byte pointer followed by a 2-byte identifier.
  ASSERT_EQ (Size, 50u);
  const char *Names[] = { "STR_OEM_BADGING_STR_ESC", "STR_OEM_BADGING_STR_ESC_SELECT", "STR_PXE_BOOT_BEFORE_STR",
                          "STR_PXE_BOOT_AFTER_STR", "" };
  const uint16_t Ids[] = { 0x1D, 0x1E, 0x1F, 0x20, 0 };
  for (size_t Index = 0; Index < 5; Index++) {
    SCOPED_TRACE (testing::Message () << "record " << Index);
    size_t   Record  = Table + 10 * Index;
    uint64_t Pointer = Le64 (&Image.File[Record]);
    // Without a fix-up the pointer would be right only when the image is loaded at its preferred
    // base.
    EXPECT_EQ (Image.Dir64Relocations.count ((uint32_t)Image.Rva (Record)), 1u) << "pointer has a base relocation";
    // Checked first because the subtraction below is unsigned and would wrap for a smaller
    // pointer.
    ASSERT_GE (Pointer, Image.ImageBase);
    size_t Name = Image.FileOffset (Pointer - Image.ImageBase);
    ASSERT_NE (Name, 0u) << "pointer leads into the image";
    EXPECT_STREQ (reinterpret_cast<const char *> (&Image.File[Name]), Names[Index]);
    EXPECT_EQ (Le16 (&Image.File[Record + 8]), Ids[Index]);
  }
}

}  // namespace
