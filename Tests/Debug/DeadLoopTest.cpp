// Module identification for the dead loop: the PDB path from an image's headers, the module name
// made from it, the search for the image start below a caller, and the dead loop itself.
#include "Tests/Debug/DebugTestSupport.h"

#include <Library/DebugLib.h>
#include <Library/PeCoffGetEntryPointLib.h>

#include <gmock/gmock.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace {

using namespace DebugTest;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// ---------------------------------------------------------------------------------------------
// PeCoffLoaderGetPdbPointer

struct PDB_CASE : NAMED_CASE {
  FAKE_IMAGE  Image;
  const char  *Expected;  // nullptr: no path
};

FAKE_IMAGE With (void (*Change) (FAKE_IMAGE &))
{
  FAKE_IMAGE Image;
  Change (Image);
  return Image;
}

class PdbPointerTest : public ::testing::TestWithParam<PDB_CASE> {};

TEST_P (PdbPointerTest, FindsThePathOnlyInSoundHeaders)
{
  auto  Image = BuildFakeImage (GetParam ().Image);
  auto  *Path = (const char *)PeCoffLoaderGetPdbPointer (Image.data ());
  if (GetParam ().Expected == nullptr) {
    EXPECT_EQ (Path, nullptr);
  } else {
    ASSERT_NE (Path, nullptr);
    EXPECT_STREQ (Path, GetParam ().Expected);
    // The pointer is into the image itself, not a copy.
    EXPECT_GE ((const UINT8 *)Path, Image.data ());
    EXPECT_LT ((const UINT8 *)Path, Image.data () + Image.size ());
  }
}

INSTANTIATE_TEST_SUITE_P (
  Images,
  PdbPointerTest,
  ::testing::Values (
    PDB_CASE { { "Rsds" }, FAKE_IMAGE {}, "c:\\build\\Fake.pdb" },
    PDB_CASE { { "Nb10" }, With ([](FAKE_IMAGE &I) { I.CodeViewSignature = CODEVIEW_SIGNATURE_NB10; }), "c:\\build\\Fake.pdb" },
    PDB_CASE { { "Mtoc" }, With ([](FAKE_IMAGE &I) { I.CodeViewSignature = CODEVIEW_SIGNATURE_MTOC; }), "c:\\build\\Fake.pdb" },
    PDB_CASE { { "Pe32" }, With ([](FAKE_IMAGE &I) { I.Pe32 = true; }), "c:\\build\\Fake.pdb" },
    PDB_CASE { { "NoDosHeader" }, With ([](FAKE_IMAGE &I) { I.DosHeader = false; }), "c:\\build\\Fake.pdb" },
    PDB_CASE { { "UnknownCodeView" }, With ([](FAKE_IMAGE &I) { I.CodeViewSignature = SIGNATURE_32 ('X', 'Y', 'Z', 'W'); }), nullptr },
    PDB_CASE { { "NotCodeView" }, With ([](FAKE_IMAGE &I) { I.DebugEntryType = 1; }), nullptr },
    PDB_CASE { { "NoDebugDirectory" }, With ([](FAKE_IMAGE &I) { I.DebugDirectoryRva = 0; }), nullptr },
    PDB_CASE { { "TooFewDirectories" }, With ([](FAKE_IMAGE &I) { I.NumberOfRvaAndSizes = EFI_IMAGE_DIRECTORY_ENTRY_DEBUG; }), nullptr },
    // The image ends before its debug directory or its CodeView entry: nothing past the end is read.
    PDB_CASE { { "DirectoryPastImageEnd" }, With ([](FAKE_IMAGE &I) { I.DebugDirectoryRva = 0x400; I.SizeOfImage = 0x400; }), nullptr },
    PDB_CASE { { "EntryPastImageEnd" }, With ([](FAKE_IMAGE &I) { I.SizeOfImage = 0x250; }), nullptr },
    // A CodeView entry that ends on the image's last byte is inside it.
    PDB_CASE { { "EntryEndsAtImageEnd" },
               With ([](FAKE_IMAGE &I) { I.SizeOfImage = FAKE_CODEVIEW_RVA + sizeof (EFI_IMAGE_DEBUG_CODEVIEW_RSDS_ENTRY) + I.PdbPath.size () + 1; }),
               "c:\\build\\Fake.pdb" },
    PDB_CASE { { "PathWithoutNul" }, With ([](FAKE_IMAGE &I) { I.PathTerminated = false; }), nullptr },
    // An empty debug directory has no entry to read, though a CodeView entry lies where it points.
    PDB_CASE { { "EmptyDebugDirectory" }, With ([](FAKE_IMAGE &I) { I.DebugEntries = 0; }), nullptr },
    // A file header that declares an optional header shorter than its layout: not an image to trust.
    PDB_CASE { { "OptionalHeaderCutShort" }, With ([](FAKE_IMAGE &I) { I.SizeOfOptionalHeader = sizeof (EFI_IMAGE_OPTIONAL_HEADER64) - 1; }), nullptr }
    ),
  CaseName ()
  );

TEST (PdbPointer, RejectsWhatIsNoImage)
{
  EXPECT_EQ (PeCoffLoaderGetPdbPointer (nullptr), nullptr);
  std::vector<UINT8> Zeros (0x1000, 0);
  EXPECT_EQ (PeCoffLoaderGetPdbPointer (Zeros.data ()), nullptr);
  // "MZ" with a PE offset far beyond any header block.
  auto Image = BuildFakeImage (FAKE_IMAGE {});
  Put (Image, offsetof (EFI_IMAGE_DOS_HEADER, e_lfanew), (UINT32)0x7FFFFFF0);
  EXPECT_EQ (PeCoffLoaderGetPdbPointer (Image.data ()), nullptr);
}

// ---------------------------------------------------------------------------------------------
// GetModuleNameFromPdb

struct NAME_CASE : NAMED_CASE {
  const char  *PdbPath;
  UINTN       Size;
  EFI_STATUS  Status;
  const char  *Module;   // expected buffer on success
};

class ModuleNameTest : public ::testing::TestWithParam<NAME_CASE> {};

TEST_P (ModuleNameTest, MakesTheEfiNameFromTheLastComponent)
{
  const auto &Case = GetParam ();
  FAKE_IMAGE Fake;
  Fake.PdbPath = Case.PdbPath;
  auto Image = BuildFakeImage (Fake);

  // The buffer is exactly Size bytes, so that a write past it shows under the sanitizers.
  auto Buffer = std::make_unique<CHAR8[]> (Case.Size == 0 ? 1 : Case.Size);
  std::memset (Buffer.get (), '#', Case.Size == 0 ? 1 : Case.Size);
  EXPECT_EQ (GetModuleNameFromPdb (Image.data (), Buffer.get (), Case.Size), Case.Status);
  if (Case.Status == EFI_SUCCESS) {
    EXPECT_STREQ (Buffer.get (), Case.Module);
  } else {
    EXPECT_EQ (Buffer[0], '#') << "buffer written on failure";
  }
}

INSTANTIATE_TEST_SUITE_P (
  Paths,
  ModuleNameTest,
  ::testing::Values (
    NAME_CASE { { "Module" }, "TarnelDxe.pdb", 256, EFI_SUCCESS, "TarnelDxe.efi" },
    NAME_CASE { { "Backslashes" }, "c:\\work\\Build\\X64\\TarnelDxe.pdb", 256, EFI_SUCCESS, "TarnelDxe.efi" },
    NAME_CASE { { "Slashes" }, "/home/build/out/Other.pdb", 256, EFI_SUCCESS, "Other.efi" },
    NAME_CASE { { "MixedSeparators" }, "a/b\\c.d.pdb", 256, EFI_SUCCESS, "c.efi" },
    NAME_CASE { { "FirstDotEndsTheName" }, "dir\\c.d.pdb", 256, EFI_SUCCESS, "c.efi" },
    NAME_CASE { { "NoDotGetsOne" }, "dir/NoDot", 256, EFI_SUCCESS, "NoDot.efi" },
    NAME_CASE { { "DotInDirectoryOnly" }, "a.b/NoDot", 256, EFI_SUCCESS, "NoDot.efi" },
    // The name must end below Size - 10: "abc" ends at index 3.
    NAME_CASE { { "JustFits" }, "abc.pdb", 14, EFI_SUCCESS, "abc.efi" },
    NAME_CASE { { "OneTooLong" }, "abcd.pdb", 14, EFI_NOT_FOUND, nullptr },
    NAME_CASE { { "NoRoomAtAll" }, "a.pdb", 10, EFI_NOT_FOUND, nullptr },
    // Separators are looked for only within the first Size - 10 characters.
    NAME_CASE { { "SeparatorBeyondLimit" }, "a.b/c.pdb", 12, EFI_SUCCESS, "a.efi" },
    // Below 10 the limit Size - 10 would wrap around and the copy run past the buffer.
    NAME_CASE { { "SizeNine" }, "a.pdb", 9, EFI_INVALID_PARAMETER, nullptr },
    NAME_CASE { { "SizeOne" }, "a.pdb", 1, EFI_INVALID_PARAMETER, nullptr },
    NAME_CASE { { "SizeZero" }, "a.pdb", 0, EFI_INVALID_PARAMETER, nullptr }
    ),
  CaseName ()
  );

TEST (ModuleName, NeedsAnImageWithAPdbAndABuffer)
{
  CHAR8 Buffer[64];
  auto  Image = BuildFakeImage (FAKE_IMAGE {});
  EXPECT_EQ (GetModuleNameFromPdb (nullptr, Buffer, sizeof (Buffer)), EFI_INVALID_PARAMETER);
  EXPECT_EQ (GetModuleNameFromPdb (Image.data (), nullptr, sizeof (Buffer)), EFI_INVALID_PARAMETER);
  FAKE_IMAGE NoPdb;
  NoPdb.DebugDirectoryRva = 0;
  auto Bare = BuildFakeImage (NoPdb);
  EXPECT_EQ (GetModuleNameFromPdb (Bare.data (), Buffer, sizeof (Buffer)), EFI_NOT_FOUND);
}

// ---------------------------------------------------------------------------------------------
// PrintCallerModule: the image start is searched below the caller in readable memory of ours.

constexpr UINTN SEARCH_WINDOW = 0x200000;

// A zeroed, 16-byte aligned region of Size bytes, with room above for the caller address.
class Region {
public:
  explicit Region (UINTN Size) : mSize (Size)
  {
    mBase = mmap (nullptr, Size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    EXPECT_NE (mBase, MAP_FAILED);
  }
  ~Region () { munmap (mBase, mSize); }
  Region (const Region &)            = delete;
  Region &operator= (const Region &) = delete;

  UINT8 *At (UINTN Offset) const { return (UINT8 *)mBase + Offset; }
  UINTN  Address (UINTN Offset) const { return (UINTN)At (Offset); }

private:
  VOID   *mBase;
  UINTN  mSize;
};

// The low 32 bits as the module lines print them (%x: upper-case digits, no padding).
std::string Hex32 (UINTN Value)
{
  char Text[16];
  std::snprintf (Text, sizeof (Text), "%X", (UINT32)Value);
  return Text;
}

std::string Upper (std::string Text)
{
  for (char &C : Text) {
    C = (char)std::toupper ((unsigned char)C);
  }
  return Text;
}

class CallerModuleTest : public PlatformTest {};

TEST_F (CallerModuleTest, NamesTheImageBelowTheCaller)
{
  Region Memory (0x10000);
  auto   Image = BuildFakeImage (FAKE_IMAGE {});
  std::memcpy (Memory.At (0x1000), Image.data (), Image.size ());

  PrintCallerModule (Memory.Address (0x1000 + 0x3000));
  EXPECT_THAT (Emu::DebugMessages (),
               ElementsAre ("Module[Fake.efi], 0x" + Hex32 (Memory.Address (0x1000)) + ":0x3000\n"));
  // The lines are printed at DEBUG_ERROR with bit 27.
  ASSERT_EQ (Emu::StatusCodes ().size (), 1u);
  UINT32 Level;
  std::memcpy (&Level, Emu::StatusCodes ()[0].Data.data (), sizeof (Level));
  EXPECT_EQ (Level, 0x88000000u);
}

TEST_F (CallerModuleTest, CallerAddressIsRoundedDownToTheSearchStep)
{
  Region Memory (0x10000);
  auto   Image = BuildFakeImage (FAKE_IMAGE {});
  std::memcpy (Memory.At (0x2000), Image.data (), Image.size ());

  PrintCallerModule (Memory.Address (0x2000 + 0x123F));
  EXPECT_EQ (Emu::DebugText (), "Module[Fake.efi], 0x" + Hex32 (Memory.Address (0x2000)) + ":0x123F\n");
}

TEST_F (CallerModuleTest, ImageWithoutPdbIsNamedByTheModuleGuid)
{
  Region     Memory (0x10000);
  FAKE_IMAGE NoPdb;
  NoPdb.DebugDirectoryRva = 0;
  auto Image = BuildFakeImage (NoPdb);
  std::memcpy (Memory.At (0x1000), Image.data (), Image.size ());

  PrintCallerModule (Memory.Address (0x1000 + 0x3000));
  EXPECT_EQ (Upper (Emu::DebugText ()),
             Upper ("Module[DF6EA743-B5A9-42BC-8EB1-115628036E6D], 0x" + Hex32 (Memory.Address (0x1000)) + ":0x3000\n"));
}

// The name buffer holds a base name of up to 245 characters (256 less ".efi", the NUL and the
// slack GetModuleNameFromPdb keeps); a longer one is named by the module GUID instead.
TEST_F (CallerModuleTest, TheLongestBaseNameTheBufferHoldsIsPrinted)
{
  struct CASE {
    UINTN Length;
    bool  Named;
  };
  for (const CASE &Case : { CASE { 245, true }, CASE { 246, false } }) {
    SCOPED_TRACE (Case.Length);
    Emu::ClearStatusCodes ();
    Region           Memory (0x10000);
    FAKE_IMAGE       Long;
    const std::string Base (Case.Length, 'n');
    Long.PdbPath = "c:\\build\\" + Base + ".pdb";
    auto Image   = BuildFakeImage (Long);
    std::memcpy (Memory.At (0x1000), Image.data (), Image.size ());

    PrintCallerModule (Memory.Address (0x1000 + 0x3000));
    const std::string Where = ", 0x" + Hex32 (Memory.Address (0x1000)) + ":0x3000\n";
    EXPECT_EQ (Upper (Emu::DebugText ()), Upper (Case.Named ? "Module[" + Base + ".efi]" + Where
                                                            : "Module[DF6EA743-B5A9-42BC-8EB1-115628036E6D]" + Where));
  }
}

// The window is 131072 probes of 16 bytes: an "MZ" at exactly 2 MiB below the rounded caller is
// already outside it.
struct WINDOW_CASE : NAMED_CASE {
  UINTN       Distance;   // from the "MZ" up to the caller
  bool        Found;
};

class SearchWindowTest : public PlatformTest, public ::testing::WithParamInterface<WINDOW_CASE> {};

TEST_P (SearchWindowTest, LooksNoFurtherThanTwoMegabytes)
{
  Region Memory (SEARCH_WINDOW + 0x2000);
  Memory.At (0x10)[0] = 'M';
  Memory.At (0x10)[1] = 'Z';
  PrintCallerModule (Memory.Address (0x10 + GetParam ().Distance));

  std::string Text = Emu::DebugText ();
  if (GetParam ().Found) {
    // A bare "MZ" has no PE headers behind it: the GUID form of the line.
    EXPECT_THAT (Text, ::testing::StartsWith ("Module["));
    EXPECT_THAT (Text, ::testing::HasSubstr (", 0x" + Hex32 (Memory.Address (0x10)) + ":0x" + Hex32 (GetParam ().Distance) + "\n"));
  } else {
    EXPECT_EQ (Text, "Cannot find Module base address...\n");
  }
}

INSTANTIATE_TEST_SUITE_P (
  Distances,
  SearchWindowTest,
  ::testing::Values (
    WINDOW_CASE { { "AtTheCaller" }, 0, true },
    WINDOW_CASE { { "LastProbe" }, SEARCH_WINDOW - 16, true },
    WINDOW_CASE { { "LastProbeUnaligned" }, SEARCH_WINDOW - 16 + 15, true },
    WINDOW_CASE { { "JustOutside" }, SEARCH_WINDOW, false }
    ),
  CaseName ()
  );

TEST_F (CallerModuleTest, MzOffTheSixteenByteGridIsNoImage)
{
  Region Memory (0x10000);
  auto   Image = BuildFakeImage (FAKE_IMAGE {});
  std::memcpy (Memory.At (0x1000), Image.data (), Image.size ());
  Memory.At (0x2008)[0] = 'M';
  Memory.At (0x2008)[1] = 'Z';

  PrintCallerModule (Memory.Address (0x1000 + 0x3000));
  EXPECT_EQ (Emu::DebugText (), "Module[Fake.efi], 0x" + Hex32 (Memory.Address (0x1000)) + ":0x3000\n");
}

TEST_F (CallerModuleTest, ZeroCallerPrintsNothing)
{
  PrintCallerModule (0);
  EXPECT_THAT (Emu::StatusCodes (), IsEmpty ());
}

// ---------------------------------------------------------------------------------------------
// CpuDeadLoop: called from code inside a fake image. The loop never ends without a debugger, so
// it runs in a child process that an alarm ends; the child's status code router echoes the lines
// to stderr, where the death test reads them.

using TRAMPOLINE = VOID (*) (VOID);

// Executable copy of a fake image whose code at +0x3000 calls CpuDeadLoop:
//   sub rsp, 8; mov rax, CpuDeadLoop; call rax; add rsp, 8; ret
constexpr UINTN TRAMPOLINE_OFFSET = 0x3000;
constexpr UINTN RETURN_OFFSET     = TRAMPOLINE_OFFSET + 4 + 10 + 2;

UINT8 *MakeCallingImage ()
{
  VOID *Memory = mmap (nullptr, 0x10000, PROT_READ | PROT_WRITE | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (Memory == MAP_FAILED) {
    return nullptr;
  }
  auto *Base  = (UINT8 *)Memory;
  auto  Image = BuildFakeImage (FAKE_IMAGE {});
  std::memcpy (Base, Image.data (), Image.size ());
  UINT8 *Code   = Base + TRAMPOLINE_OFFSET;
  UINT64 Target = (UINT64)(UINTN)&CpuDeadLoop;
  const UINT8 Prologue[] = { 0x48, 0x83, 0xEC, 0x08, 0x48, 0xB8 };
  const UINT8 Epilogue[] = { 0xFF, 0xD0, 0x48, 0x83, 0xC4, 0x08, 0xC3 };
  std::memcpy (Code, Prologue, sizeof (Prologue));
  std::memcpy (Code + sizeof (Prologue), &Target, sizeof (Target));
  std::memcpy (Code + sizeof (Prologue) + sizeof (Target), Epilogue, sizeof (Epilogue));
  return Base;
}

[[noreturn]] void RunDeadLoopInChild (UINT8 *Base, unsigned Seconds)
{
  setenv ("EMU_VERBOSE", "1", 1);
  Emu::Reset ();
  ConstructServiceTables ();
  alarm (Seconds);
  ((TRAMPOLINE)(Base + TRAMPOLINE_OFFSET)) ();
  // Only a debugger clearing the loop gets here.
  std::fputs ("dead loop returned\n", stderr);
  std::_Exit (0);
}

TEST (DeadLoop, NamesCallerAndModuleThenSpins)
{
  GTEST_FLAG_SET (death_test_style, "fast");
  UINT8 *Base = MakeCallingImage ();
  ASSERT_NE (Base, nullptr) << "no executable memory for the calling image";
  std::string Caller = Hex32 ((UINTN)Base + RETURN_OFFSET);
  std::string Module = Hex32 ((UINTN)Base);
  std::string Offset = Hex32 (RETURN_OFFSET);
  // Still spinning when the alarm goes off a second later.
  EXPECT_EXIT (RunDeadLoopInChild (Base, 1), ::testing::KilledBySignal (SIGALRM),
               "CpuDeadLoop, Caller address: 0x" + Caller + "\n" +
               "Module\\[Fake\\.efi\\], 0x" + Module + ":0x" + Offset + "\n");
  munmap (Base, 0x10000);
}

}  // namespace
