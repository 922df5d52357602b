// Post-link check of build/firmware/TarnelDxe.efi: what the firmware's loader and a debugger rely
// on. The image is read as a file and also laid out in memory as a loader would, so that the
// module's own PDB lookup runs on the real thing.
#include <algorithm>
#include <Library/DebugLib.h>
#include <Library/PeCoffGetEntryPointLib.h>
#include <Pi/PeImage.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::optional<std::vector<UINT8>> ReadFile (const char *Path)
{
  std::ifstream File (Path, std::ios::binary);
  if (!File) {
    return std::nullopt;
  }
  return std::vector<UINT8> (std::istreambuf_iterator<char> (File), std::istreambuf_iterator<char> ());
}

template <typename T>
T Read (const std::vector<UINT8> &Bytes, size_t Offset)
{
  T Value{};
  if ((Offset <= Bytes.size ()) && (sizeof (T) <= Bytes.size () - Offset)) {
    std::memcpy (&Value, Bytes.data () + Offset, sizeof (T));
  } else {
    ADD_FAILURE () << "read of " << sizeof (T) << " bytes at " << Offset << " is outside the file";
  }
  return Value;
}

// The image's headers, read once per test case from the file.
class ImageTest : public ::testing::Test {
protected:
  void SetUp () override
  {
    auto Bytes = ReadFile (TARNEL_IMAGE_PATH);
    ASSERT_TRUE (Bytes.has_value ()) << TARNEL_IMAGE_PATH << " is missing: build it with `make firmware` "
                                        "(`make test` builds the firmware before it runs the tests)";
    mFile = std::move (*Bytes);
    ASSERT_GE (mFile.size (), sizeof (EFI_IMAGE_DOS_HEADER));
    mDos = Read<EFI_IMAGE_DOS_HEADER> (mFile, 0);
    ASSERT_EQ (mDos.e_magic, EFI_IMAGE_DOS_SIGNATURE);
    mNt = Read<EFI_IMAGE_NT_HEADERS64> (mFile, mDos.e_lfanew);
    ASSERT_EQ (mNt.Signature, EFI_IMAGE_NT_SIGNATURE);
    ASSERT_EQ (mNt.OptionalHeader.Magic, EFI_IMAGE_NT_OPTIONAL_HDR64_MAGIC) << "not PE32+";
    size_t SectionsOffset = mDos.e_lfanew + sizeof (UINT32) + sizeof (EFI_IMAGE_FILE_HEADER) + mNt.FileHeader.SizeOfOptionalHeader;
    for (UINT16 Index = 0; Index < mNt.FileHeader.NumberOfSections; Index++) {
      mSections.push_back (Read<EFI_IMAGE_SECTION_HEADER> (mFile, SectionsOffset + Index * sizeof (EFI_IMAGE_SECTION_HEADER)));
    }
  }

  const EFI_IMAGE_DATA_DIRECTORY &Directory (UINTN Index) const { return mNt.OptionalHeader.DataDirectory[Index]; }

  // File offset of an RVA that lies in a section's raw data, with Length bytes behind it.
  std::optional<size_t> FileOffset (UINT32 Rva, UINT32 Length) const
  {
    for (const auto &Section : mSections) {
      if ((Rva >= Section.VirtualAddress) && (Rva - Section.VirtualAddress + (UINT64)Length <= Section.SizeOfRawData)) {
        return Section.PointerToRawData + (Rva - Section.VirtualAddress);
      }
    }
    return std::nullopt;
  }

  std::string SectionName (const EFI_IMAGE_SECTION_HEADER &Section) const
  {
    return std::string ((const char *)Section.Name, strnlen ((const char *)Section.Name, sizeof (Section.Name)));
  }

  // The image as a loader lays it out: headers, then each section at its RVA, the rest zero.
  std::vector<UINT8> LoadInMemory () const
  {
    std::vector<UINT8> Memory (mNt.OptionalHeader.SizeOfImage, 0);
    std::memcpy (Memory.data (), mFile.data (), std::min<size_t> (mNt.OptionalHeader.SizeOfHeaders, mFile.size ()));
    for (const auto &Section : mSections) {
      size_t Size = std::min (Section.SizeOfRawData, Section.VirtualSize);
      EXPECT_LE (Section.VirtualAddress + (UINT64)Size, Memory.size ()) << SectionName (Section);
      EXPECT_LE (Section.PointerToRawData + (UINT64)Size, mFile.size ()) << SectionName (Section);
      if ((Section.VirtualAddress + (UINT64)Size <= Memory.size ()) && (Section.PointerToRawData + (UINT64)Size <= mFile.size ())) {
        std::memcpy (Memory.data () + Section.VirtualAddress, mFile.data () + Section.PointerToRawData, Size);
      }
    }
    return Memory;
  }

  std::vector<UINT8>                     mFile;
  EFI_IMAGE_DOS_HEADER                   mDos{};
  EFI_IMAGE_NT_HEADERS64                 mNt{};
  std::vector<EFI_IMAGE_SECTION_HEADER>  mSections;
};

TEST_F (ImageTest, IsAnX64BootServiceDriverAndReportsItsSize)
{
  EXPECT_EQ (mNt.FileHeader.Machine, IMAGE_FILE_MACHINE_X64);
  EXPECT_EQ (mNt.OptionalHeader.Subsystem, EFI_IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER);
  EXPECT_NE (mNt.FileHeader.Characteristics & EFI_IMAGE_FILE_EXECUTABLE_IMAGE, 0);
  EXPECT_EQ (mNt.FileHeader.Characteristics & EFI_IMAGE_FILE_RELOCS_STRIPPED, 0) << "relocations stripped";
  EXPECT_GT (mNt.OptionalHeader.NumberOfRvaAndSizes, (UINT32)EFI_IMAGE_DIRECTORY_ENTRY_DEBUG);
  EXPECT_GT (mNt.FileHeader.NumberOfSections, 0);
  for (const auto &Section : mSections) {
    EXPECT_LE (Section.PointerToRawData + (UINT64)Section.SizeOfRawData, mFile.size ()) << SectionName (Section);
    EXPECT_LE (Section.VirtualAddress + (UINT64)Section.VirtualSize, mNt.OptionalHeader.SizeOfImage) << SectionName (Section);
  }

  std::ostringstream Size;
  Size << mFile.size ();
  RecordProperty ("ImageBytes", Size.str ());
  std::printf ("TarnelDxe.efi: %zu bytes, %u bytes in memory\n", mFile.size (), mNt.OptionalHeader.SizeOfImage);
}

// The flash each image may take: the file, and what it costs LZMA-compressed in a firmware volume
// (xz --format=lzma -9). Sizes are deterministic, so a budget is a plain bound. The budgets leave
// room for code that reads well: a readable version that costs bytes is preferred over a trick that
// saves them, and make budget says what each step cost. The link's time stamp is fixed at 0, so a
// checkout builds the same image every time; the PDB signature in the CodeView entry is a hash
// that differs between checkouts and changes what LZMA makes of the same code.
struct FLASH_BUDGET {
  size_t  Bytes;
  size_t  Compressed;
};
constexpr FLASH_BUDGET  mDebugBudget   = { 20480, 11264 };
constexpr FLASH_BUDGET  mReleaseBudget = { 16896, 9728 };

std::optional<size_t> CompressedSize (const char *Path)
{
  std::string Command = std::string ("xz --format=lzma -9 -c '") + Path + "'";
  FILE        *Pipe   = popen (Command.c_str (), "r");
  if (Pipe == nullptr) {
    return std::nullopt;
  }
  size_t Total = 0;
  char   Chunk[4096];
  for (size_t Got; (Got = std::fread (Chunk, 1, sizeof (Chunk), Pipe)) > 0;) {
    Total += Got;
  }
  if ((pclose (Pipe) != 0) || (Total == 0)) {
    return std::nullopt;
  }
  return Total;
}

TEST_F (ImageTest, StaysWithinItsFlashBudget)
{
  const FLASH_BUDGET &Budget = TARNEL_IMAGE_RELEASE ? mReleaseBudget : mDebugBudget;
  EXPECT_LE (mFile.size (), Budget.Bytes) << TARNEL_IMAGE_PATH << " grew past its budget";
  auto Compressed = CompressedSize (TARNEL_IMAGE_PATH);
  ASSERT_TRUE (Compressed.has_value ()) << "xz --format=lzma failed (apt-get install xz-utils)";
  EXPECT_LE (*Compressed, Budget.Compressed) << TARNEL_IMAGE_PATH << " compressed grew past its budget";
  std::printf ("%s: %zu bytes (budget %zu), %zu compressed (budget %zu)\n", TARNEL_IMAGE_PATH, mFile.size (),
               Budget.Bytes, *Compressed, Budget.Compressed);
}

TEST_F (ImageTest, EntryIsModuleEntryPoint)
{
  // The linker map names the symbol at each address; the entry must be _ModuleEntryPoint's.
  auto Map = ReadFile (TARNEL_IMAGE_MAP_PATH);
  ASSERT_TRUE (Map.has_value ()) << TARNEL_IMAGE_MAP_PATH << " is missing (the firmware link writes it)";
  std::istringstream Lines (std::string (Map->begin (), Map->end ()));
  std::string        Line;
  std::optional<UINT64> EntryAddress;
  while (std::getline (Lines, Line)) {
    std::istringstream Fields (Line);
    std::string        Segment, Name, Address;
    if ((Fields >> Segment >> Name >> Address) && (Name == "_ModuleEntryPoint")) {
      EntryAddress = std::stoull (Address, nullptr, 16);
    }
  }
  ASSERT_TRUE (EntryAddress.has_value ()) << "_ModuleEntryPoint is not in the map";
  ASSERT_NE (mNt.OptionalHeader.AddressOfEntryPoint, 0u);
  EXPECT_EQ (*EntryAddress - mNt.OptionalHeader.ImageBase, mNt.OptionalHeader.AddressOfEntryPoint);
}

TEST_F (ImageTest, HasWellFormedBaseRelocations)
{
  const auto &Relocations = Directory (EFI_IMAGE_DIRECTORY_ENTRY_BASERELOC);
  ASSERT_NE (Relocations.Size, 0u) << "no base relocations: the image could only run at its preferred base";
  auto Start = FileOffset (Relocations.VirtualAddress, Relocations.Size);
  ASSERT_TRUE (Start.has_value ()) << "relocation table outside the sections";

  // Blocks of (page RVA, size, entries); on x64 only padding and 64-bit fix-ups belong here.
  size_t Dir64 = 0;
  UINT32 Walked = 0;
  while (Walked < Relocations.Size) {
    auto Block = Read<EFI_IMAGE_BASE_RELOCATION> (mFile, *Start + Walked);
    ASSERT_GE (Block.SizeOfBlock, sizeof (Block));
    ASSERT_EQ (Block.SizeOfBlock % 2, 0u);
    ASSERT_LE (Walked + (UINT64)Block.SizeOfBlock, Relocations.Size);
    for (UINT32 Entry = sizeof (Block); Entry < Block.SizeOfBlock; Entry += 2) {
      UINT16 Fixup = Read<UINT16> (mFile, *Start + Walked + Entry);
      UINT16 Type  = Fixup >> 12;
      EXPECT_TRUE ((Type == 0) || (Type == 10)) << "relocation type " << Type;
      if (Type == 10) {
        Dir64++;
        EXPECT_LE (Block.VirtualAddress + (Fixup & 0xFFFu) + 8ull, mNt.OptionalHeader.SizeOfImage);
      }
    }
    Walked += Block.SizeOfBlock;
  }
  // The entry lists are tables of function pointers: the image cannot be without 64-bit fix-ups.
  EXPECT_GT (Dir64, 0u);
}

TEST_F (ImageTest, ImportsNothing)
{
  EXPECT_EQ (Directory (EFI_IMAGE_DIRECTORY_ENTRY_IMPORT).Size, 0u);
  EXPECT_EQ (Directory (EFI_IMAGE_DIRECTORY_ENTRY_IMPORT).VirtualAddress, 0u);
  constexpr UINTN ImportAddressTable = 12;
  EXPECT_EQ (Directory (ImportAddressTable).Size, 0u);
}

// The firmware compiler's NULL differs from the host's; the assertion texts the image carries must
// still name the null pointer as the firmware's logs do. The release image carries none of them,
// nor the driver's source path or its messages.
TEST_F (ImageTest, AssertionTextsNameTheNullPointer)
{
  auto Contains = [&] (const std::string &Text) {
    return std::search (mFile.begin (), mFile.end (), Text.begin (), Text.end ()) != mFile.end ();
  };
  for (const char *Text : { "mPrivateData != ((void *) 0)", "ConfigRequestHdr != ((void *) 0)",
                            "ConfigRequest != ((void *) 0)", "ConfigUtility\\TarnelDxe\\Tarnel",
                            "Tarnel RouteConfig()\n", "!EFI_ERROR (Status)" }) {
    EXPECT_EQ (Contains (std::string (Text) + '\0'), !TARNEL_IMAGE_RELEASE) << Text;
  }
  EXPECT_FALSE (Contains (std::string ("mPrivateData != 0") + '\0'));
}

TEST_F (ImageTest, CodeViewEntryNamesThePdbBesideIt)
{
  const auto &Debug = Directory (EFI_IMAGE_DIRECTORY_ENTRY_DEBUG);
  ASSERT_GE (Debug.Size, sizeof (EFI_IMAGE_DEBUG_DIRECTORY_ENTRY));
  auto Start = FileOffset (Debug.VirtualAddress, Debug.Size);
  ASSERT_TRUE (Start.has_value ());

  std::vector<std::string> Paths;
  for (UINT32 Offset = 0; Offset + sizeof (EFI_IMAGE_DEBUG_DIRECTORY_ENTRY) <= Debug.Size; Offset += sizeof (EFI_IMAGE_DEBUG_DIRECTORY_ENTRY)) {
    auto Entry = Read<EFI_IMAGE_DEBUG_DIRECTORY_ENTRY> (mFile, *Start + Offset);
    if (Entry.Type != EFI_IMAGE_DEBUG_TYPE_CODEVIEW) {
      continue;
    }
    ASSERT_GT (Entry.SizeOfData, sizeof (EFI_IMAGE_DEBUG_CODEVIEW_RSDS_ENTRY));
    ASSERT_LE (Entry.FileOffset + (UINT64)Entry.SizeOfData, mFile.size ());
    EXPECT_EQ (Read<UINT32> (mFile, Entry.FileOffset), (UINT32)CODEVIEW_SIGNATURE_RSDS);
    const char *Path = (const char *)mFile.data () + Entry.FileOffset + sizeof (EFI_IMAGE_DEBUG_CODEVIEW_RSDS_ENTRY);
    size_t      Room = Entry.SizeOfData - sizeof (EFI_IMAGE_DEBUG_CODEVIEW_RSDS_ENTRY);
    ASSERT_LT (strnlen (Path, Room), Room) << "PDB path without its NUL";
    Paths.emplace_back (Path);
  }
  ASSERT_EQ (Paths.size (), 1u);
  EXPECT_EQ (Paths[0], "TarnelDxe.pdb") << "the path must not leak the build directory";
  EXPECT_TRUE (ReadFile (TARNEL_IMAGE_PDB_PATH).has_value ()) << TARNEL_IMAGE_PDB_PATH << " is missing";
}

TEST_F (ImageTest, LoadedImageYieldsItsModuleName)
{
  // The dead loop's module line comes from these two on the loaded image.
  auto  Memory = LoadInMemory ();
  auto  *Path  = (const char *)PeCoffLoaderGetPdbPointer (Memory.data ());
  ASSERT_NE (Path, nullptr);
  EXPECT_STREQ (Path, "TarnelDxe.pdb");

  CHAR8 Name[256] = {};
  ASSERT_EQ (GetModuleNameFromPdb (Memory.data (), Name, sizeof (Name)), EFI_SUCCESS);
  EXPECT_STREQ (Name, "TarnelDxe.efi");
}

}  // namespace
