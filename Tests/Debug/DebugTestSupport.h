// Shared by the debug reporting tests: a platform with the service-table libraries constructed,
// and fake PE images to put in a buffer.
#pragma once

#include "Platform/Emulator/Emulator.h"

#include <Library/HobLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>
#include <Pi/PeImage.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

namespace DebugTest {

// The module's file GUID, as tests expect to see it in every record.
inline constexpr EFI_GUID CallerId = { 0xdf6ea743, 0xb5a9, 0x42bc, { 0x8e, 0xb1, 0x11, 0x56, 0x28, 0x03, 0x6e, 0x6d } };

inline bool SameGuid (const EFI_GUID &A, const EFI_GUID &B)
{
  return std::memcmp (&A, &B, sizeof (EFI_GUID)) == 0;
}

// The first three constructors of the module's list: what reporting and the debug level need.
inline void ConstructServiceTables ()
{
  ASSERT_EQ (UefiBootServicesTableLibConstructor (Emu::ImageHandle (), Emu::SystemTable ()), EFI_SUCCESS);
  ASSERT_EQ (UefiRuntimeServicesTableLibConstructor (Emu::ImageHandle (), Emu::SystemTable ()), EFI_SUCCESS);
  ASSERT_EQ (HobLibConstructor (Emu::ImageHandle (), Emu::SystemTable ()), EFI_SUCCESS);
}

class PlatformTest : public ::testing::Test {
protected:
  void SetUp () override
  {
    Emu::Reset ();
    ConstructServiceTables ();
  }

  void TearDown () override
  {
    EXPECT_TRUE (Emu::Failures ().empty ()) << Emu::Failures ().front ();
  }
};

// Rows of parameterised tests derive from this: the row's name shows in test names and output.
struct NAMED_CASE {
  const char  *Name;
};

inline std::ostream &operator<< (std::ostream &Out, const NAMED_CASE &Case)
{
  return Out << Case.Name;
}

// The name generator for INSTANTIATE_TEST_SUITE_P over such rows.
struct CaseName {
  template <typename T>
  std::string operator() (const ::testing::TestParamInfo<T> &Info) const
  {
    return Info.param.Name;
  }
};

// ---------------------------------------------------------------------------------------------
// Fake images: headers and a debug directory, nothing else.

struct FAKE_IMAGE {
  std::string  PdbPath            = "c:\\build\\Fake.pdb";
  UINT32       CodeViewSignature  = CODEVIEW_SIGNATURE_RSDS;
  bool         Pe32               = false;  // PE32 instead of PE32+
  bool         DosHeader          = true;
  bool         PathTerminated     = true;   // the NUL of the path is inside SizeOfData
  UINT32       SizeOfImage        = 0x1000;
  UINT32       DebugDirectoryRva  = 0x200;
  UINT32       DebugEntryType     = EFI_IMAGE_DEBUG_TYPE_CODEVIEW;
  UINT32       NumberOfRvaAndSizes = EFI_IMAGE_NUMBER_OF_DIRECTORY_ENTRIES;
  UINT32       DebugEntries        = 1;   // the debug directory's size, in entries
  UINT16       SizeOfOptionalHeader = 0;  // 0: the optional header's own size
};

inline constexpr UINT32 FAKE_PE_OFFSET    = 0x80;
inline constexpr UINT32 FAKE_CODEVIEW_RVA = 0x240;

template <typename T>
void Put (std::vector<UINT8> &Bytes, size_t Offset, const T &Value)
{
  if (Bytes.size () < Offset + sizeof (T)) {
    Bytes.resize (Offset + sizeof (T));
  }
  std::memcpy (Bytes.data () + Offset, &Value, sizeof (T));
}

// The image as it lies in memory once loaded (RVA = offset), SizeOfImage bytes long.
inline std::vector<UINT8> BuildFakeImage (const FAKE_IMAGE &Fake)
{
  // Built with room for every part, then cut to SizeOfImage: what lies past it is gone.
  std::vector<UINT8> Bytes (std::max<size_t> (Fake.SizeOfImage, 0x1000), 0);
  UINT32 PeOffset = 0;
  if (Fake.DosHeader) {
    EFI_IMAGE_DOS_HEADER Dos {};
    Dos.e_magic  = EFI_IMAGE_DOS_SIGNATURE;
    Dos.e_lfanew = FAKE_PE_OFFSET;
    Put (Bytes, 0, Dos);
    PeOffset = FAKE_PE_OFFSET;
  }
  EFI_IMAGE_FILE_HEADER File {};
  File.Machine         = Fake.Pe32 ? IMAGE_FILE_MACHINE_I386 : IMAGE_FILE_MACHINE_X64;
  File.Characteristics = EFI_IMAGE_FILE_EXECUTABLE_IMAGE;
  Put (Bytes, PeOffset, (UINT32)EFI_IMAGE_NT_SIGNATURE);
  EFI_IMAGE_DATA_DIRECTORY Debug { Fake.DebugDirectoryRva, (UINT32)(Fake.DebugEntries * sizeof (EFI_IMAGE_DEBUG_DIRECTORY_ENTRY)) };
  size_t OptionalOffset = PeOffset + sizeof (UINT32) + sizeof (File);
  if (Fake.Pe32) {
    EFI_IMAGE_OPTIONAL_HEADER32 Optional {};
    Optional.Magic               = EFI_IMAGE_NT_OPTIONAL_HDR32_MAGIC;
    Optional.SizeOfImage         = Fake.SizeOfImage;
    Optional.SizeOfHeaders       = 0x200;
    Optional.NumberOfRvaAndSizes = Fake.NumberOfRvaAndSizes;
    Optional.DataDirectory[EFI_IMAGE_DIRECTORY_ENTRY_DEBUG] = Debug;
    File.SizeOfOptionalHeader = sizeof (Optional);
    Put (Bytes, OptionalOffset, Optional);
  } else {
    EFI_IMAGE_OPTIONAL_HEADER64 Optional {};
    Optional.Magic               = EFI_IMAGE_NT_OPTIONAL_HDR64_MAGIC;
    Optional.SizeOfImage         = Fake.SizeOfImage;
    Optional.SizeOfHeaders       = 0x200;
    Optional.Subsystem           = EFI_IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER;
    Optional.NumberOfRvaAndSizes = Fake.NumberOfRvaAndSizes;
    Optional.DataDirectory[EFI_IMAGE_DIRECTORY_ENTRY_DEBUG] = Debug;
    File.SizeOfOptionalHeader = sizeof (Optional);
    Put (Bytes, OptionalOffset, Optional);
  }
  if (Fake.SizeOfOptionalHeader != 0) {
    File.SizeOfOptionalHeader = Fake.SizeOfOptionalHeader;
  }
  Put (Bytes, PeOffset + sizeof (UINT32), File);

  size_t HeaderSize = (Fake.CodeViewSignature == CODEVIEW_SIGNATURE_NB10) ? sizeof (EFI_IMAGE_DEBUG_CODEVIEW_NB10_ENTRY)
                    : (Fake.CodeViewSignature == CODEVIEW_SIGNATURE_MTOC) ? sizeof (EFI_IMAGE_DEBUG_CODEVIEW_MTOC_ENTRY)
                                                                          : sizeof (EFI_IMAGE_DEBUG_CODEVIEW_RSDS_ENTRY);
  EFI_IMAGE_DEBUG_DIRECTORY_ENTRY Entry {};
  Entry.Type       = Fake.DebugEntryType;
  Entry.SizeOfData = (UINT32)(HeaderSize + Fake.PdbPath.size () + (Fake.PathTerminated ? 1 : 0));
  Entry.RVA        = FAKE_CODEVIEW_RVA;
  Entry.FileOffset = FAKE_CODEVIEW_RVA;
  if ((Fake.DebugDirectoryRva != 0) && (Fake.DebugDirectoryRva + sizeof (Entry) <= Bytes.size ())) {
    Put (Bytes, Fake.DebugDirectoryRva, Entry);
  }
  Put (Bytes, FAKE_CODEVIEW_RVA, Fake.CodeViewSignature);
  std::memcpy (Bytes.data () + FAKE_CODEVIEW_RVA + HeaderSize, Fake.PdbPath.data (), Fake.PdbPath.size ());
  if (!Fake.PathTerminated) {
    // Whatever follows the entry is not part of it; make sure it is not a NUL either.
    Bytes[FAKE_CODEVIEW_RVA + HeaderSize + Fake.PdbPath.size ()] = 'x';
  }
  Bytes.resize (Fake.SizeOfImage);
  return Bytes;
}

}  // namespace DebugTest
