// DxeVariableLib with the libraries it is constructed after (FlashMapLib, PavoRegistrationLib), on the emulated
// platform: write routing in DXE and SMM, the regions recorded at construction, registration, the destructor.
#include <Uefi.h>
#include <Guid/FlashMap.h>
#include <Library/DxeVariableLib.h>
#include <Library/FlashMapLib.h>
#include <Library/PavoRegistrationLib.h>
#include <Pi/PiFirmwareVolume.h>
#include <Protocol/Hash.h>
#include <Protocol/SmmBase2.h>
#include <Protocol/SmmVariable.h>

#include "Library/DxeVariableLib/DxeVariableInternal.h"
#include "Library/Pavo/PavoRegistrationLib/PavoRegistrationInternal.h"
#include "Platform/Emulator/Emulator.h"
#include "Tests/FlashMap/LibraryTest.h"
#include "Tests/Support/SourceLine.h"
#include "Platform/Emulator/FlashMapBuilder.h"
#include "Platform/Emulator/Pavo.h"
#include "Platform/Emulator/Pcd.h"
#include "Platform/Emulator/Smm.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr const char  *SOURCE = "Library\\DxeVariableLib\\DxeVariable";

EFI_GUID        mVendor  = { 0x5d8a3d77, 0x98c5, 0x4548, { 0xb1, 0x68, 0xe5, 0x16, 0xf9, 0x36, 0xc3, 0x10 } };
CHAR16          mName[]  = u"ApeiConfig";
UINT8           mRecord[5] = { 1, 0, 2, 3, 1 };
constexpr UINT32  ATTRIBUTES = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

VOID **
Address (VOID *Variable)
{
  return static_cast<VOID **> (Variable);
}

// A store region as the platform lays it out: a firmware volume header, then the store.
std::vector<UINT8>
StoreRegion (UINT16 HeaderLength)
{
  std::vector<UINT8>          Bytes (0x200, 0xFF);
  EFI_FIRMWARE_VOLUME_HEADER  Volume {};

  Volume.FvLength     = Bytes.size ();
  Volume.Signature    = EFI_FVH_SIGNATURE;
  Volume.HeaderLength = HeaderLength;
  Volume.Revision     = 2;
  std::memcpy (Bytes.data (), &Volume, sizeof (Volume));
  return Bytes;
}

class DxeVariableTest : public FlashTest::LIBRARY_TEST {
protected:
  // The three constructors in the order of the module's library chain; DxeVariableLib's status comes back.
  static EFI_STATUS Construct ()
  {
    EXPECT_EQ (FlashMapLibConstructor (Emu::ImageHandle (), Emu::SystemTable ()), EFI_SUCCESS);
    EXPECT_EQ (PavoRegistrationLibConstructor (Emu::ImageHandle (), Emu::SystemTable ()), EFI_SUCCESS);
    return DxeVariableLibConstructor (Emu::ImageHandle (), Emu::SystemTable ());
  }

  static EFI_STATUS Write ()
  {
    return VariableLibSetVariable (mName, &mVendor, ATTRIBUTES, sizeof (mRecord), mRecord);
  }

  static bool Stored ()
  {
    auto  Variable = Emu::FindVariable (mName, mVendor);

    return Variable && (Variable->Attributes == ATTRIBUTES) &&
           (Variable->Data == std::vector<UINT8> (mRecord, mRecord + sizeof (mRecord)));
  }

  Emu::FLASH_MAP_BUILDER  Map;
};

// --- routing in DXE ---------------------------------------------------------------------------------------------

// With or without an SMM base protocol on the platform, outside SMM the write goes to the runtime services.
class DxeRoutingTest : public DxeVariableTest, public ::testing::WithParamInterface<bool> {};

TEST_P (DxeRoutingTest, WritesThroughTheRuntimeServices)
{
  if (!GetParam ()) {
    ASSERT_EQ (Emu::RemoveProtocol (gEfiSmmBase2ProtocolGuid), 1u);
  }

  ASSERT_EQ (Construct (), EFI_SUCCESS);
  EXPECT_EQ (mVariableRuntimeServices, gRT);
  EXPECT_EQ (mVariableSmst, nullptr);

  UINTN  Before = Emu::CallCount ("SetVariable");

  ASSERT_EQ (Write (), EFI_SUCCESS);
  EXPECT_EQ (Emu::CallCount ("SetVariable"), Before + 1);
  EXPECT_TRUE (Stored ());
  EXPECT_TRUE (Emu::SmmVariableWrites ().empty ());

  // The service's failure comes back unchanged.
  Emu::WriteProtectStore (true);
  EXPECT_EQ (Write (), EFI_WRITE_PROTECTED);
  Emu::WriteProtectStore (false);

  // The arguments go through unchanged: size 0 deletes.
  ASSERT_EQ (VariableLibSetVariable (mName, &mVendor, ATTRIBUTES, 0, nullptr), EFI_SUCCESS);
  EXPECT_FALSE (Emu::FindVariable (mName, mVendor).has_value ());
}

INSTANTIATE_TEST_SUITE_P (
  Platforms,
  DxeRoutingTest,
  ::testing::Bool (),
  [](const ::testing::TestParamInfo<bool> &Info) { return std::string (Info.param ? "WithSmmBase" : "WithoutSmmBase"); }
  );

TEST_F (DxeVariableTest, WritesGoOnAfterExitBootServices)
{
  ASSERT_EQ (Construct (), EFI_SUCCESS);
  ASSERT_NE (mVariableExitBootEvent, nullptr);

  Emu::SignalExitBootServices ();
  EXPECT_TRUE (mVariableAtRuntime);
  EXPECT_EQ (mVariableExitBootEvent, nullptr);

  EXPECT_EQ (Write (), EFI_SUCCESS);
  EXPECT_TRUE (Stored ());
}

TEST_F (DxeVariableTest, ConstructorReturnsTheEventCreationStatus)
{
  EXPECT_EQ (FlashMapLibConstructor (Emu::ImageHandle (), Emu::SystemTable ()), EFI_SUCCESS);
  EXPECT_EQ (PavoRegistrationLibConstructor (Emu::ImageHandle (), Emu::SystemTable ()), EFI_SUCCESS);
  ASSERT_TRUE (Emu::FailService ("CreateEventEx", EFI_OUT_OF_RESOURCES));
  EXPECT_EQ (DxeVariableLibConstructor (Emu::ImageHandle (), Emu::SystemTable ()), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ (mVariableExitBootEvent, nullptr);

  // Writes still work: the runtime services were taken before.
  EXPECT_EQ (Write (), EFI_SUCCESS);
}

// --- routing in SMM ---------------------------------------------------------------------------------------------

TEST_F (DxeVariableTest, InSmmWritesWaitForTheSmmVariableProtocol)
{
  Emu::SetSmm (true);
  ASSERT_EQ (Construct (), EFI_SUCCESS);
  EXPECT_EQ (mVariableSmst, Emu::SmmSystemTable ());
  EXPECT_EQ (mVariableRuntimeServices, nullptr);
  EXPECT_EQ (mVariableExitBootEvent, nullptr);

  UINTN  Before = Emu::CallCount ("SetVariable");

  EXPECT_EQ (Write (), EFI_UNSUPPORTED);
  EXPECT_EQ (Emu::CallCount ("SetVariable"), Before);
  EXPECT_FALSE (Emu::FindVariable (mName, mVendor).has_value ());

  // The notification binds the protocol when it is installed; the same write then reaches SmmSetVariable.
  ASSERT_NE (Emu::InstallSmmVariable (), nullptr);
  EXPECT_NE (mSmmVariableProtocol, nullptr);
  ASSERT_EQ (Write (), EFI_SUCCESS);

  const auto  &Writes = Emu::SmmVariableWrites ();

  ASSERT_EQ (Writes.size (), 1u);
  EXPECT_EQ (Writes[0].Name, std::u16string (mName));
  EXPECT_EQ (std::memcmp (&Writes[0].Guid, &mVendor, sizeof (EFI_GUID)), 0);
  EXPECT_EQ (Writes[0].Attributes, ATTRIBUTES);
  EXPECT_EQ (Writes[0].Data, std::vector<UINT8> (mRecord, mRecord + sizeof (mRecord)));
  EXPECT_TRUE (Stored ());

  // The exit-boot-services signal changes nothing in SMM.
  FlashTest::SignalExitBootServicesGroup ();
  EXPECT_FALSE (mVariableAtRuntime);
  EXPECT_EQ (Write (), EFI_SUCCESS);
  EXPECT_EQ (Emu::SmmVariableWrites ().size (), 2u);
}

// Each platform call of the constructor failing in turn, in SMM and in DXE: whatever the constructor answers, a
// later write reaches a service or is refused with an error status; it never calls through a pointer that
// was never set.
TEST_F (DxeVariableTest, AfterAFailedConstructionWritesAreRefusedNotCalledThroughNull)
{
  for (bool Smm : { true, false }) {
    auto  Prepare = [&] {
      Emu::SetSmm (Smm);
      EXPECT_EQ (FlashMapLibConstructor (Emu::ImageHandle (), Emu::SystemTable ()), EFI_SUCCESS);
      EXPECT_EQ (PavoRegistrationLibConstructor (Emu::ImageHandle (), Emu::SystemTable ()), EFI_SUCCESS);
      Emu::FailCall (0, EFI_SUCCESS, { "FreePool" });
    };
    UINTN  Calls = 0;

    Emu::CHILD_RESULT  Probe = Emu::RunInChild ([&] {
      Prepare ();

      UINTN  Before = Emu::RefusableCalls ();

      EXPECT_EQ (DxeVariableLibConstructor (Emu::ImageHandle (), Emu::SystemTable ()), EFI_SUCCESS);
      Calls = Emu::RefusableCalls () - Before;
      std::printf ("calls=%zu\n", static_cast<size_t> (Calls));
    });

    ASSERT_TRUE (Probe.Exited && (Probe.ExitCode == 0)) << Probe;
    ASSERT_EQ (std::sscanf (Probe.Output.c_str (), "calls=%zu", &Calls), 1) << Probe;
    ASSERT_GT (Calls, 3u);

    for (UINTN Nth = 1; Nth <= Calls; Nth++) {
      Emu::CHILD_RESULT  Result = Emu::RunInChild ([&] {
        Prepare ();
        Emu::FailCall (Nth, EFI_DEVICE_ERROR, { "FreePool" });

        EFI_STATUS  Constructed = DxeVariableLibConstructor (Emu::ImageHandle (), Emu::SystemTable ());

        Emu::FailCall (0, EFI_SUCCESS);

        EFI_STATUS  Written = Write ();

        EXPECT_TRUE ((Written == EFI_SUCCESS) || (Written == EFI_UNSUPPORTED)) << std::hex << Written;
        EXPECT_EQ (Written == EFI_SUCCESS, Stored ());
        // A failure on the SMM path: no SMM variable service is installed, so nothing may be written.
        if (Smm && EFI_ERROR (Constructed)) {
          EXPECT_EQ (Written, EFI_UNSUPPORTED);
        }
      });

      EXPECT_TRUE (Result.Exited && (Result.ExitCode == 0)) << (Smm ? "SMM" : "DXE") << ", call " << Nth << " failed: " << Result;
    }
  }
}

// Without the SMM system table there is no way to the variables: the constructor says so, and the
// chain reports it.
TEST_F (DxeVariableTest, InSmmAFailedSmstLookupIsTheConstructorsAnswer)
{
  Emu::SetSmm (true);
  EXPECT_EQ (FlashMapLibConstructor (Emu::ImageHandle (), Emu::SystemTable ()), EFI_SUCCESS);
  EXPECT_EQ (PavoRegistrationLibConstructor (Emu::ImageHandle (), Emu::SystemTable ()), EFI_SUCCESS);
  Emu::DeclareService ("GetSmstLocation");
  ASSERT_TRUE (Emu::FailService ("GetSmstLocation", EFI_DEVICE_ERROR));
  EXPECT_EQ (DxeVariableLibConstructor (Emu::ImageHandle (), Emu::SystemTable ()), EFI_DEVICE_ERROR);
  EXPECT_EQ (Write (), EFI_UNSUPPORTED);
}

TEST_F (DxeVariableTest, InSmmTheProtocolFoundAtConstructionIsUsed)
{
  Emu::SetSmm (true);
  ASSERT_NE (Emu::InstallSmmVariable (), nullptr);
  ASSERT_EQ (Construct (), EFI_SUCCESS);
  EXPECT_NE (mSmmVariableProtocol, nullptr);

  ASSERT_EQ (Write (), EFI_SUCCESS);
  EXPECT_EQ (Emu::SmmVariableWrites ().size (), 1u);
  EXPECT_TRUE (Stored ());

  // The destructor has nothing of DXE to undo.
  EXPECT_EQ (DxeVariableLibDestructor (Emu::ImageHandle (), Emu::SystemTable ()), EFI_SUCCESS);
  EXPECT_TRUE (Emu::Assertions ().empty ());
}

// --- the regions recorded at construction -----------------------------------------------------------------------

TEST_F (DxeVariableTest, RecordsTheVariableRegionAndTheStoreBehindItsVolumeHeader)
{
  Map.Add (gVariableRegionTypeGuid, std::vector<UINT8> (0x300, 0xA5));
  Map.AddSkuStore (0, 0x0001, 0, StoreRegion (0x60));
  Map.AddSkuStore (0, 0xFFFF, 0, StoreRegion (0x48));
  Map.Install ();
  ASSERT_EQ (Construct (), EFI_SUCCESS);

  EXPECT_EQ (mVariableRegionBase, Map.RegionAddress (0));
  EXPECT_EQ (mVariableRegionSize, 0x300u);
  EXPECT_EQ (mVariableStoreBase, Map.RegionAddress (2) + 0x48);
}

// The HeaderLength is read only from a region that holds a whole volume header; a shorter one, however well
// its digest matches, gives no store.
TEST_F (DxeVariableTest, TheStoreIsTakenOnlyFromARegionThatHoldsItsVolumeHeader)
{
  const struct {
    UINTN  RegionSize;
    bool   Taken;
  } Cases[] = {
    { 0, false },
    { 40, false },
    { 49, false },
    { 50, false },   // HeaderLength itself, but not the rest of the header
    { sizeof (EFI_FIRMWARE_VOLUME_HEADER) - 1, false },
    { sizeof (EFI_FIRMWARE_VOLUME_HEADER), true },
    { 0x200, true },
  };

  for (const auto &Case : Cases) {
    Emu::CHILD_RESULT  Result = Emu::RunInChild ([&] {
      std::vector<UINT8>  Region = StoreRegion (0x48);

      Region.resize (Case.RegionSize);
      Map.AddSkuStore (0, 0xFFFF, 0, Region);
      Map.Install ();
      ASSERT_EQ (Construct (), EFI_SUCCESS);
      EXPECT_EQ (mVariableStoreBase, Case.Taken ? Map.RegionAddress (0) + 0x48 : 0u);
    });

    EXPECT_TRUE (Result.Exited && (Result.ExitCode == 0)) << "a region of " << Case.RegionSize << " bytes: " << Result;
  }
}

TEST_F (DxeVariableTest, TheStoreOfThePlatformSkuIsPreferred)
{
  Map.AddSkuStore (0, 0xFFFF, 0, StoreRegion (0x48));
  Map.AddSkuStore (2, 0xFFFF, 0, StoreRegion (0x50));
  Map.Install ();
  Emu::SetSku (2);
  ASSERT_EQ (Construct (), EFI_SUCCESS);

  EXPECT_EQ (mVariableStoreBase, Map.RegionAddress (1) + 0x50);
  EXPECT_EQ (mVariableRegionBase, 0u);
  EXPECT_EQ (mVariableRegionSize, 0u);
}

TEST_F (DxeVariableTest, WithoutAFlashMapNothingIsRecorded)
{
  Emu::SetPcd64 (gFlashMapTokenSpaceGuid, PCD_FLASH_MAP_ADDRESS_TOKEN, 0);
  ASSERT_EQ (Construct (), EFI_SUCCESS);

  EXPECT_EQ (mVariableRegionBase, 0u);
  EXPECT_EQ (mVariableRegionSize, 0u);
  // Not computed from a header at address 0.
  EXPECT_EQ (mVariableStoreBase, 0u);
  EXPECT_EQ (Write (), EFI_SUCCESS);
}

TEST_F (DxeVariableTest, RegionsAreLookedUpInSmmToo)
{
  Map.Add (gVariableRegionTypeGuid, std::vector<UINT8> (0x100, 0x5A), FLASH_MAP_ATTRIBUTE_UNVERIFIED);
  Map.AddSkuStore (0, 0xFFFF, 0, StoreRegion (0x48), FLASH_MAP_ATTRIBUTE_UNVERIFIED);
  Map.Install ();
  Emu::SetSmm (true);

  // Flash map look-ups in SMM find the hash protocol in the SMM handle database.
  VOID  *Hash = nullptr;

  ASSERT_EQ (gBS->LocateProtocol (&gEfiHashProtocolGuid, nullptr, &Hash), EFI_SUCCESS);
  ASSERT_NE (Emu::SmmInstallProtocol (gEfiHashProtocolGuid, Hash), nullptr);
  ASSERT_EQ (Construct (), EFI_SUCCESS);

  EXPECT_EQ (mVariableRegionBase, Map.RegionAddress (0));
  EXPECT_EQ (mVariableRegionSize, 0x100u);
  EXPECT_EQ (mVariableStoreBase, Map.RegionAddress (1) + 0x48);
}

// --- registration with the runtime interface service -----------------------------------------------------------

TEST_F (DxeVariableTest, RuntimeImageRegistersItsPointersAndWithdrawsThem)
{
  Emu::SetImageMemoryTypes (EfiRuntimeServicesCode, EfiRuntimeServicesData);
  Emu::InstallPavoService ();
  ASSERT_EQ (Construct (), EFI_SUCCESS);

  const std::vector<VOID **>  Expected = {
    Address (&mPavoService), Address (&mVariableRuntimeServices), Address (&mVariableRegionBase), Address (&mVariableStoreBase),
  };

  EXPECT_EQ (Emu::PavoRegisteredPointers (), Expected);

  EXPECT_EQ (DxeVariableLibDestructor (Emu::ImageHandle (), Emu::SystemTable ()), EFI_SUCCESS);
  EXPECT_EQ (Emu::PavoRegisteredPointers (), std::vector<VOID **> { Address (&mPavoService) });
  EXPECT_TRUE (Emu::Assertions ().empty ());

  // The destructor closed the exit-boot-services event.
  FlashTest::SignalExitBootServicesGroup ();
  EXPECT_FALSE (mVariableAtRuntime);
}

TEST_F (DxeVariableTest, BootServiceImageRegistersNothing)
{
  Emu::InstallPavoService ();
  ASSERT_EQ (Construct (), EFI_SUCCESS);
  EXPECT_EQ (DxeVariableLibDestructor (Emu::ImageHandle (), Emu::SystemTable ()), EFI_SUCCESS);
  EXPECT_TRUE (Emu::PavoRequests ().empty ());
}

TEST_F (DxeVariableTest, RegistrationsRefusedAtConstructionAreNotRepeated)
{
  // The service comes after the constructors: only PavoRegistrationLib's own pointer is registered then.
  Emu::SetImageMemoryTypes (EfiRuntimeServicesCode, EfiRuntimeServicesData);
  ASSERT_EQ (Construct (), EFI_SUCCESS);
  Emu::InstallPavoService ();

  EXPECT_EQ (Emu::PavoRegisteredPointers (), std::vector<VOID **> { Address (&mPavoService) });
}

TEST_F (DxeVariableTest, DestructorReportsAFailedClose)
{
  ASSERT_EQ (Construct (), EFI_SUCCESS);
  ASSERT_TRUE (Emu::FailService ("CloseEvent", EFI_INVALID_PARAMETER));
  EXPECT_EQ (DxeVariableLibDestructor (Emu::ImageHandle (), Emu::SystemTable ()), EFI_SUCCESS);

  auto  Assertions = Emu::Assertions ();

  ASSERT_EQ (Assertions.size (), 1u);
  EXPECT_EQ (Assertions[0].File, SOURCE);
  EXPECT_EQ (Assertions[0].Line, TestSource::SourceLine ("Library/DxeVariableLib/DxeVariable.cpp", "ASSERT_EFI_ERROR (Status);", "DxeVariableLibDestructor ("));
  EXPECT_EQ (Assertions[0].Description, "!EFI_ERROR (Status)");
}

TEST_F (DxeVariableTest, DestructorAfterExitBootServicesDoesNotCloseTheEventAgain)
{
  ASSERT_EQ (Construct (), EFI_SUCCESS);
  FlashTest::SignalExitBootServicesGroup ();
  ASSERT_TRUE (mVariableAtRuntime);

  UINTN  Closes = Emu::CallCount ("CloseEvent");

  EXPECT_EQ (DxeVariableLibDestructor (Emu::ImageHandle (), Emu::SystemTable ()), EFI_SUCCESS);
  EXPECT_EQ (Emu::CallCount ("CloseEvent"), Closes);
  EXPECT_TRUE (Emu::Assertions ().empty ());
}

}  // namespace
