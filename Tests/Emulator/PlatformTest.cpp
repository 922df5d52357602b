// The platform as a whole: tables, the image handle, the configuration table and HOB list, the
// small services, injected service faults, and boots in child processes.
#include "Platform/Emulator/EmuTest.h"

#include <Pi/PiHob.h>
#include <Protocol/StatusCode.h>

#include <csignal>
#include <cstring>
#include <thread>

namespace {

using Emu::EmulatorTest;

EFI_GUID mTableGuid = { 0x5c1e3b2a, 0x0d2f, 0x4a8b, { 0x9e, 0x11, 0x42, 0x7a, 0x60, 0x13, 0x22, 0x01 } };
EFI_GUID mHobGuid   = { 0x5c1e3b2a, 0x0d2f, 0x4a8b, { 0x9e, 0x11, 0x42, 0x7a, 0x60, 0x13, 0x22, 0x02 } };

// The member initialisers run while gtest builds the fixture, before SetUp, and the bodies use
// both pointers unchanged, so the tables must keep their addresses for the whole case.
class PlatformTest : public EmulatorTest {
protected:
  EFI_SYSTEM_TABLE   *St = Emu::SystemTable ();
  EFI_BOOT_SERVICES  *Bs = Emu::BootServices ();
};

// Computes a table's checksum afresh over its HeaderSize bytes. The callers hand the CRC32 field
// to EXPECT_EQ by reference, and the comparison comes after this function returns, so the stored
// value must be back in place by then.
UINT32 TableCrc (EFI_TABLE_HEADER *Header)
{
  UINT32 Stored = Header->CRC32;
  // The field lies inside the bytes it covers, so it counts as zero in the sum.
  Header->CRC32 = 0;
  UINT32 Crc = 0;
  Emu::BootServices ()->CalculateCrc32 (Header, Header->HeaderSize, &Crc);
  Header->CRC32 = Stored;
  return Crc;
}

TEST_F (PlatformTest, TablesCarryTheirSignaturesAndChecksums)
{
  EXPECT_EQ (St->Hdr.Signature, EFI_SYSTEM_TABLE_SIGNATURE);
  EXPECT_EQ (St->BootServices->Hdr.Signature, EFI_BOOT_SERVICES_SIGNATURE);
  EXPECT_EQ (St->RuntimeServices->Hdr.Signature, EFI_RUNTIME_SERVICES_SIGNATURE);
  EXPECT_EQ (St->Hdr.CRC32, TableCrc (&St->Hdr));
  EXPECT_EQ (Bs->Hdr.CRC32, TableCrc (&Bs->Hdr));
  EXPECT_EQ (St->RuntimeServices->Hdr.CRC32, TableCrc (&St->RuntimeServices->Hdr));
  // No empty slot that a call could jump through.
  auto *Slots = reinterpret_cast<VOID **> (reinterpret_cast<UINT8 *> (Bs) + sizeof (EFI_TABLE_HEADER));
  for (UINTN Index = 0; Index < (sizeof (EFI_BOOT_SERVICES) - sizeof (EFI_TABLE_HEADER)) / sizeof (VOID *); Index++) {
    // Reserved is the one slot that may be null. Its offset counts from the start of the table,
    // Slots from behind the 24-byte header, hence the 3 pointers taken off: byte 160 / 8 = 20, and
    // 20 - 3 = slot 17. The 3 holds for 8-byte pointers.
    if (Index != offsetof (EFI_BOOT_SERVICES, Reserved) / sizeof (VOID *) - 3) {
      EXPECT_NE (Slots[Index], nullptr) << "boot services slot " << Index;
    }
  }
}

TEST_F (PlatformTest, KnownCrc32)
{
  const char Text[] = "123456789";
  UINT32 Crc = 0;
  // The nine digits are the usual check input of CRC-32 and 0xCBF43926 its known result. The
  // length 9 leaves out the terminating zero, which would change the sum.
  ASSERT_EQ (Bs->CalculateCrc32 (const_cast<char *> (Text), 9, &Crc), EFI_SUCCESS);
  EXPECT_EQ (Crc, 0xCBF43926u);
  EXPECT_EQ (Bs->CalculateCrc32 (const_cast<char *> (Text), 0, &Crc), EFI_INVALID_PARAMETER);
}

TEST_F (PlatformTest, ImageHandleCarriesTheLoadedImage)
{
  VOID *Interface = nullptr;
  ASSERT_EQ (Bs->HandleProtocol (Emu::ImageHandle (), &gEfiLoadedImageProtocolGuid, &Interface), EFI_SUCCESS);
  auto *Image = static_cast<EFI_LOADED_IMAGE_PROTOCOL *> (Interface);
  EXPECT_EQ (Image->SystemTable, St);
  EXPECT_EQ (Image->ImageCodeType, EfiBootServicesCode);
  alignas (16) static UINT8 Fake[0x3000];
  // Image was fetched before these calls, so the checks below also show that they change the
  // installed interface in place.
  Emu::SetImage (Fake, sizeof (Fake));
  Emu::SetImageMemoryTypes (EfiRuntimeServicesCode, EfiRuntimeServicesData);
  EXPECT_EQ (Image->ImageBase, Fake);
  EXPECT_EQ (Image->ImageSize, sizeof (Fake));
  EXPECT_EQ (Image->ImageDataType, EfiRuntimeServicesData);
}

UINTN mTableNotices;

VOID EFIAPI CountTableNotice (IN EFI_EVENT, IN VOID *)
{
  mTableNotices++;
}

TEST_F (PlatformTest, ConfigurationTableInstallReplaceRemove)
{
  mTableNotices = 0;
  EFI_EVENT Event;
  // The event joins the group named by mTableGuid, so a change to the table of that GUID signals
  // it. TPL_CALLBACK is above the level the case runs at, so the notices have run by the time the
  // count is read.
  ASSERT_EQ (Bs->CreateEventEx (EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CountTableNotice, nullptr, &mTableGuid, &Event), EFI_SUCCESS);
  // The platform has tables of its own, such as the HOB list, so the checks are relative to this
  // count.
  UINTN Before = St->NumberOfTableEntries;
  int One = 1, Two = 2;
  ASSERT_EQ (Bs->InstallConfigurationTable (&mTableGuid, &One), EFI_SUCCESS);
  ASSERT_EQ (Bs->InstallConfigurationTable (&mTableGuid, &Two), EFI_SUCCESS);
  ASSERT_EQ (St->NumberOfTableEntries, Before + 1);
  EXPECT_EQ (St->ConfigurationTable[Before].VendorTable, &Two);
  EXPECT_EQ (St->Hdr.CRC32, TableCrc (&St->Hdr));
  ASSERT_EQ (Bs->InstallConfigurationTable (&mTableGuid, nullptr), EFI_SUCCESS);
  EXPECT_EQ (St->NumberOfTableEntries, Before);
  EXPECT_EQ (Bs->InstallConfigurationTable (&mTableGuid, nullptr), EFI_NOT_FOUND);
  EXPECT_EQ (Bs->InstallConfigurationTable (nullptr, &One), EFI_INVALID_PARAMETER);
  // Install, replace and remove make 3; the two refused calls add none.
  EXPECT_EQ (mTableNotices, 3u) << "each change signals the table's event group";
  Bs->CloseEvent (Event);
}

TEST_F (PlatformTest, HobListHoldsTheGuidHobsAdded)
{
  const UINT8 Data[5] = { 1, 2, 3, 4, 5 };
  Emu::AddGuidHob (mHobGuid, Data, sizeof (Data));
  VOID *List = nullptr;
  for (UINTN Index = 0; Index < St->NumberOfTableEntries; Index++) {
    if (std::memcmp (&St->ConfigurationTable[Index].VendorGuid, &gEfiHobListGuid, sizeof (EFI_GUID)) == 0) {
      List = St->ConfigurationTable[Index].VendorTable;
    }
  }
  ASSERT_EQ (List, Emu::HobList ());
  ASSERT_EQ (GET_HOB_TYPE (List), EFI_HOB_TYPE_HANDOFF);
  UINTN GuidHobs = 0;
  VOID *Hob = List;
  // GET_NEXT_HOB steps by the length in each header, so one wrong length would derail the walk.
  // Hob is declared outside the loop because its final position is checked afterwards.
  for (; !END_OF_HOB_LIST (Hob); Hob = GET_NEXT_HOB (Hob)) {
    ASSERT_EQ (GET_HOB_LENGTH (Hob) % 8, 0u);
    if (GET_HOB_TYPE (Hob) == EFI_HOB_TYPE_GUID_EXTENSION) {
      GuidHobs++;
      auto *Guid = static_cast<EFI_HOB_GUID_TYPE *> (Hob);
      EXPECT_EQ (std::memcmp (&Guid->Name, &mHobGuid, sizeof (EFI_GUID)), 0);
      // HOB header 8 bytes, GUID 16 and data 5 make 29, rounded up to 32; less the 24 bytes before
      // the data, that reads as 8. The 3 bytes of padding are therefore left out of the comparison
      // below.
      EXPECT_EQ (GET_GUID_HOB_DATA_SIZE (Hob), 8u) << "the length is rounded up to 8 bytes";
      EXPECT_EQ (std::memcmp (GET_GUID_HOB_DATA (Hob), Data, sizeof (Data)), 0);
    }
  }
  EXPECT_EQ (GuidHobs, 1u);
  EXPECT_EQ (static_cast<EFI_HOB_HANDOFF_INFO_TABLE *> (List)->EfiEndOfHobList, reinterpret_cast<UINTN> (Hob));
}

TEST_F (PlatformTest, ServiceFaultsOnceOrAlways)
{
  VOID *Interface;
  // Without the third argument the fault is used up by the first call; with it, as below, it lasts
  // until cleared. FailService returns false for a name it does not know, so a misspelt service
  // fails here.
  ASSERT_TRUE (Emu::FailService ("LocateProtocol", EFI_DEVICE_ERROR));
  EXPECT_EQ (Bs->LocateProtocol (&gEfiStatusCodeRuntimeProtocolGuid, nullptr, &Interface), EFI_DEVICE_ERROR);
  EXPECT_EQ (Bs->LocateProtocol (&gEfiStatusCodeRuntimeProtocolGuid, nullptr, &Interface), EFI_SUCCESS);

  ASSERT_TRUE (Emu::FailService ("GetVariable", EFI_DEVICE_ERROR, true));
  UINTN Size = 0;
  for (int Round = 0; Round < 3; Round++) {
    EXPECT_EQ (St->RuntimeServices->GetVariable (const_cast<CHAR16 *> (u"X"), &mTableGuid, nullptr, &Size, nullptr),
              EFI_DEVICE_ERROR);
  }
  Emu::ClearServiceFault ("GetVariable");
  EXPECT_EQ (St->RuntimeServices->GetVariable (const_cast<CHAR16 *> (u"X"), &mTableGuid, nullptr, &Size, nullptr),
            EFI_NOT_FOUND);
  // Faulted calls count as well: three refused and one real.
  EXPECT_EQ (Emu::CallCount ("GetVariable"), 4u);
  EXPECT_EQ (Emu::CallCount ("LocateProtocol"), 2u);
  EXPECT_FALSE (Emu::FailService ("NoSuchService", EFI_DEVICE_ERROR));
}

TEST_F (PlatformTest, UnusedServicesAnswerUnsupported)
{
  EFI_PHYSICAL_ADDRESS Address = 0;
  EXPECT_EQ (Bs->AllocatePages (AllocateAnyPages, EfiBootServicesData, 1, &Address), EFI_UNSUPPORTED);
  EXPECT_EQ (Bs->ConnectController (Emu::ImageHandle (), nullptr, nullptr, FALSE), EFI_UNSUPPORTED);
  EXPECT_EQ (St->RuntimeServices->GetTime (nullptr, nullptr), EFI_UNSUPPORTED);
}

TEST_F (PlatformTest, ServiceAboveItsTplIsRecorded)
{
  // Variable services may be called at TPL_CALLBACK at most, and TPL_NOTIFY is above that.
  Emu::SetTpl (TPL_NOTIFY);
  UINTN Size = 0;
  St->RuntimeServices->GetVariable (const_cast<CHAR16 *> (u"X"), &mTableGuid, nullptr, &Size, nullptr);
  ASSERT_EQ (Emu::Failures ().size (), 1u);
  EXPECT_NE (Emu::Failures ()[0].find ("GetVariable"), std::string::npos);
  Emu::ClearFailures ();
  Emu::SetTpl (TPL_APPLICATION);
}

TEST_F (PlatformTest, SmmFlag)
{
  EXPECT_FALSE (Emu::InSmm ());
  Emu::SetSmm (true);
  EXPECT_TRUE (Emu::InSmm ());
  Emu::Reset ();
  EXPECT_FALSE (Emu::InSmm ());
}

// ---------------------------------------------------------------------------------------------
// Boots in child processes

TEST (ChildTest, ReportsExitOutputAndTestFailures)
{
  auto Clean = Emu::RunInChild ([] { std::printf ("hello from the child\n"); });
  EXPECT_TRUE (Clean.Exited);
  EXPECT_EQ (Clean.ExitCode, 0);
  EXPECT_EQ (Clean.Output, "hello from the child\n");

  // A failed expectation inside the child becomes exit code 1 and text in Output; it does not fail
  // this process.
  auto Failing = Emu::RunInChild ([] { EXPECT_EQ (1, 2); });
  EXPECT_TRUE (Failing.Exited);
  EXPECT_EQ (Failing.ExitCode, 1);
  EXPECT_NE (Failing.Output.find ("Expected equality"), std::string::npos);

  // No expectation fails here: freeing an address outside the pool is recorded as misuse, and that
  // alone turns the exit code into 1.
  auto Misuse = Emu::RunInChild ([] {
    Emu::Reset ();
    UINT64 Local;
    Emu::BootServices ()->FreePool (&Local);
  });
  EXPECT_EQ (Misuse.ExitCode, 1) << Misuse;

  auto Crashing = Emu::RunInChild ([] { std::abort (); });
  EXPECT_FALSE (Crashing.Exited);
  EXPECT_EQ (Crashing.Signal, SIGABRT);
}

TEST (ChildTest, ASpinningChildIsKilledAtTheTimeout)
{
  auto Result = Emu::RunInChild ([] {
    for (;;) {
      std::this_thread::sleep_for (std::chrono::milliseconds (10));
    }
  }, 1);
  EXPECT_TRUE (Result.TimedOut);
  EXPECT_FALSE (Result.Exited);
}

EFI_GUID mBootGuid = { 0x5c1e3b2a, 0x0d2f, 0x4a8b, { 0x9e, 0x11, 0x42, 0x7a, 0x60, 0x13, 0x22, 0x03 } };

// Non-volatile variables go from one boot to the next; volatile ones and everything else do not.
TEST (ChildTest, BootsChainThroughTheNonVolatileStore)
{
  // The child is a separate process, so what it stores reaches the parent through the NonVolatile
  // list of the result, not through shared memory.
  auto First = Emu::Boot ({}, [] {
    UINT8 Count = 1;
    auto *Rt = Emu::RuntimeServices ();
    Rt->SetVariable (const_cast<CHAR16 *> (u"Boots"), &mBootGuid, EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS,
                     1, &Count);
    Rt->SetVariable (const_cast<CHAR16 *> (u"Scratch"), &mBootGuid, EFI_VARIABLE_BOOTSERVICE_ACCESS, 1, &Count);
  });
  ASSERT_EQ (First.ExitCode, 0) << First;
  // One, not two: Scratch lacks EFI_VARIABLE_NON_VOLATILE and stays behind.
  ASSERT_EQ (First.NonVolatile.size (), 1u);
  auto Second = Emu::Boot (First.NonVolatile, [] {
    UINT8 Count = 0;
    UINTN Size = 1;
    auto *Rt = Emu::RuntimeServices ();
    ASSERT_EQ (Rt->GetVariable (const_cast<CHAR16 *> (u"Boots"), &mBootGuid, nullptr, &Size, &Count), EFI_SUCCESS);
    EXPECT_FALSE (Emu::FindVariable (u"Scratch", mBootGuid).has_value ());
    Count++;
    // Same attributes as in the first boot, since a rewrite with others is refused. Count goes
    // from 1 to 2, which the parent checks at the end.
    Rt->SetVariable (const_cast<CHAR16 *> (u"Boots"), &mBootGuid, EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS,
                     1, &Count);
  });
  ASSERT_EQ (Second.ExitCode, 0) << Second;
  ASSERT_EQ (Second.NonVolatile.size (), 1u);
  EXPECT_EQ (Second.NonVolatile[0].Data, (std::vector<UINT8> { 2 }));
}

}  // namespace
