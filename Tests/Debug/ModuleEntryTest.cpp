// The module entry and its lists, observed through the emulated platform.
#include "Tests/Debug/DebugTestSupport.h"
#include "Platform/Emulator/Pavo.h"

#include <Library/DebugLib.h>
#include <Library/DebugMessageLevelLib.h>
#include <Library/DebugPrintErrorLevelLib.h>
#include <Library/UefiDriverEntryPoint.h>
#include <Protocol/DebugMask.h>
#include <Protocol/LoadedImage.h>

#include <gmock/gmock.h>

#include <algorithm>

namespace {

using namespace DebugTest;

// Lines of the assertions that the lists reported, in order.
std::vector<UINT32> AutoGenLines ()
{
  std::vector<UINT32> Lines;
  for (const auto &Assertion : Emu::Assertions ()) {
    if (Assertion.File == "AutoGen") {
      EXPECT_EQ (Assertion.Description, "!EFI_ERROR (Status)");
      Lines.push_back (Assertion.Line);
    }
  }
  return Lines;
}

bool MaskInstalled ()
{
  VOID *Interface = nullptr;
  return Emu::BootServices ()->HandleProtocol (Emu::ImageHandle (), &gEfiDebugMaskProtocolGuid, &Interface) == EFI_SUCCESS;
}

class ModuleEntryTest : public ::testing::Test {
protected:
  void SetUp () override { Emu::Reset (); }
  // Cases that provoke misuse on purpose (a second destructor run) clear the record themselves.
  void TearDown () override { EXPECT_TRUE (Emu::Failures ().empty ()) << Emu::Failures ().front (); }
};

TEST_F (ModuleEntryTest, ConstructorsSetUpTheLibrariesInOrder)
{
  // The HOB library is constructed before the debug level library: the level can come from the
  // HOB while the variable service is missing.
  Emu::SetVariableServicesAvailable (false);
  std::vector<UINT8> Level { 0x00, 0x00, 0x00, 0x80, 0, 0, 0, 0 };
  Emu::AddGuidHob (gDebugMessageConfigGuid, Level.data (), Level.size ());

  ProcessLibraryConstructorList (Emu::ImageHandle (), Emu::SystemTable ());
  EXPECT_EQ (gImageHandle, Emu::ImageHandle ());
  EXPECT_EQ (gST, Emu::SystemTable ());
  EXPECT_EQ (gBS, Emu::BootServices ());
  EXPECT_EQ (gRT, Emu::RuntimeServices ());
  EXPECT_TRUE (MaskInstalled ());
  EXPECT_EQ (GetDebugPrintErrorLevel (), 0x80000000u);
}

TEST_F (ModuleEntryTest, RuntimeRegistrationsShowTheOrderOfTheLastLibraries)
{
  // On a runtime image with the runtime interface service present, the registration library
  // (row 8) registers its own pointer and then the variable library (row 9) its three; the
  // destructors withdraw them in the reverse order of the libraries: the variable library's
  // first (line 425), the registration library's last (line 428).
  Emu::SetImageMemoryTypes (EfiRuntimeServicesCode, EfiRuntimeServicesData);
  Emu::InstallPavoService ();
  ProcessLibraryConstructorList (Emu::ImageHandle (), Emu::SystemTable ());
  ProcessLibraryDestructorList (Emu::ImageHandle (), Emu::SystemTable ());

  const auto &Requests = Emu::PavoRequests ();
  ASSERT_EQ (Requests.size (), 8u);
  for (size_t Index = 0; Index < Requests.size (); Index++) {
    EXPECT_EQ (Requests[Index].Register, Index < 4) << "request " << Index;
    EXPECT_EQ (Requests[Index].Status, EFI_SUCCESS) << "request " << Index;
  }
  std::vector<VOID **> VariableRegistered { Requests[1].Address, Requests[2].Address, Requests[3].Address };
  std::vector<VOID **> VariableWithdrawn { Requests[4].Address, Requests[5].Address, Requests[6].Address };
  EXPECT_THAT (VariableWithdrawn, ::testing::UnorderedElementsAreArray (VariableRegistered));
  EXPECT_EQ (Requests[7].Address, Requests[0].Address);
  EXPECT_THAT (Emu::PavoRegisteredPointers (), ::testing::IsEmpty ());
  EXPECT_THAT (AutoGenLines (), ::testing::IsEmpty ());
}

TEST_F (ModuleEntryTest, FailingConstructorIsAssertedAndTheChainGoesOn)
{
  // The debug level library is the first of the list to install a protocol; with every
  // allocation failing the driver's start-up fails too, so the destructors run at the end.
  Emu::FailService ("InstallMultipleProtocolInterfaces", EFI_OUT_OF_RESOURCES);
  Emu::FailAllocation (1, true);
  EXPECT_TRUE (EFI_ERROR (Emu::StartModule ()));

  // First the failed constructor at its line, last the failed destructor of the same library
  // (it had nothing to uninstall): the chain went on through the driver entry to the end.
  auto Lines = AutoGenLines ();
  ASSERT_GE (Lines.size (), 2u);
  EXPECT_EQ (Lines.front (), 369u);
  EXPECT_EQ (Lines.back (), 434u);
  EXPECT_TRUE (std::is_sorted (Lines.begin (), Lines.end ()));
  EXPECT_THAT (Emu::DebugText (DEBUG_ERROR), ::testing::HasSubstr ("\nASSERT_EFI_ERROR (Status = Out of Resources)\n"));
}

TEST_F (ModuleEntryTest, DestructorsRunInReverseOrderAndFailuresAreOnlyAsserted)
{
  ProcessLibraryConstructorList (Emu::ImageHandle (), Emu::SystemTable ());
  ASSERT_TRUE (MaskInstalled ());
  Emu::ClearStatusCodes ();

  ProcessLibraryDestructorList (Emu::ImageHandle (), Emu::SystemTable ());
  EXPECT_FALSE (MaskInstalled ());

  // A second run finds nothing to take down: the debug level library's destructor, the last of
  // the list, fails at line 434; whatever else fails comes before it.
  Emu::ClearStatusCodes ();
  ProcessLibraryDestructorList (Emu::ImageHandle (), Emu::SystemTable ());
  auto Lines = AutoGenLines ();
  ASSERT_FALSE (Lines.empty ());
  EXPECT_EQ (Lines.back (), 434u);
  EXPECT_TRUE (std::is_sorted (Lines.begin (), Lines.end ()));
  for (UINT32 Line : Lines) {
    EXPECT_THAT (Line, ::testing::AnyOf (425u, 428u, 431u, 434u));
  }
  // Destructors run once in a real boot; closing the same events twice is this test's doing.
  Emu::ClearFailures ();
}

TEST_F (ModuleEntryTest, FailingDriverEntryRunsTheDestructors)
{
  // With every allocation failing the driver's start-up cannot succeed.
  Emu::FailAllocation (1, true);
  EFI_STATUS Status = Emu::StartModule ();
  EXPECT_TRUE (EFI_ERROR (Status));
  EXPECT_FALSE (MaskInstalled ()) << "the debug level library's destructor did not run";

}

TEST_F (ModuleEntryTest, OldSystemTableRevisionIsAccepted)
{
  Emu::SystemTable ()->Hdr.Revision = (1 << 16) | 10;
  UINTN Reads = Emu::CallCount ("GetVariable");
  EFI_STATUS Status = Emu::StartModule ();
  EXPECT_NE (Status, EFI_INCOMPATIBLE_VERSION);
  EXPECT_EQ (gST, Emu::SystemTable ());
  EXPECT_GT (Emu::CallCount ("GetVariable"), Reads) << "the constructors did not run";

}

TEST_F (ModuleEntryTest, NoUnloadFunctionIsRegistered)
{
  Emu::StartModule ();
  EFI_LOADED_IMAGE_PROTOCOL *LoadedImage = nullptr;
  ASSERT_EQ (Emu::BootServices ()->HandleProtocol (Emu::ImageHandle (), &gEfiLoadedImageProtocolGuid, (VOID **)&LoadedImage),
             EFI_SUCCESS);
  EXPECT_EQ (LoadedImage->Unload, nullptr);
}

}  // namespace
