// PavoRegistrationLib against the emulated runtime interface service, in boot-service and runtime images.
#include <Uefi.h>
#include <Library/PavoRegistrationLib.h>
#include <Protocol/LoadedImage.h>
#include <Protocol/PavoService.h>

#include "Library/Pavo/PavoRegistrationLib/PavoRegistrationInternal.h"
#include "Platform/Emulator/Emulator.h"
#include "Tests/FlashMap/LibraryTest.h"
#include "Tests/Support/SourceLine.h"
#include "Platform/Emulator/Pavo.h"

#include <string>
#include <vector>

namespace {

constexpr const char  *SOURCE = "Library\\Pavo\\PavoRegistrationLib\\PavoRegistrationLib";

VOID   *mSomePointer;
VOID   **const SOME_ADDRESS = &mSomePointer;
VOID   **const SERVICE_ADDRESS = reinterpret_cast<VOID **> (&mPavoService);

class PavoTest : public FlashTest::LIBRARY_TEST {
protected:
  static void RuntimeImage ()
  {
    Emu::SetImageMemoryTypes (EfiRuntimeServicesCode, EfiRuntimeServicesData);
  }

  static void Construct ()
  {
    ASSERT_EQ (PavoRegistrationLibConstructor (Emu::ImageHandle (), Emu::SystemTable ()), EFI_SUCCESS);
  }

  static void Destruct ()
  {
    ASSERT_EQ (PavoRegistrationLibDestructor (Emu::ImageHandle (), Emu::SystemTable ()), EFI_SUCCESS);
  }
};

TEST_F (PavoTest, BootServiceImageLocatesButNeverRegisters)
{
  Emu::InstallPavoService ();
  Construct ();

  EXPECT_NE (mPavoService, nullptr);
  EXPECT_FALSE (mPavoRuntimeImage);
  EXPECT_EQ (mPavoRegEvent, nullptr);
  EXPECT_EQ (PavoRegisterPointer (SOME_ADDRESS), EFI_ABORTED);
  EXPECT_EQ (PavoUnregisterPointer (SOME_ADDRESS), EFI_ABORTED);

  Destruct ();
  EXPECT_TRUE (Emu::PavoRequests ().empty ());
}

TEST_F (PavoTest, RuntimeImageRegistersTheServicePointerFirst)
{
  RuntimeImage ();
  Emu::InstallPavoService ();
  Construct ();
  EXPECT_TRUE (mPavoRuntimeImage);

  EXPECT_EQ (PavoRegisterPointer (SOME_ADDRESS), EFI_SUCCESS);
  // The service's own answer comes back unchanged.
  EXPECT_EQ (PavoRegisterPointer (SOME_ADDRESS), EFI_ALREADY_STARTED);
  EXPECT_EQ (PavoUnregisterPointer (SOME_ADDRESS), EFI_SUCCESS);

  const auto  &Requests = Emu::PavoRequests ();

  ASSERT_EQ (Requests.size (), 4u);
  EXPECT_TRUE (Requests[0].Register);
  EXPECT_EQ (Requests[0].Address, SERVICE_ADDRESS);
  EXPECT_EQ (Requests[1].Address, SOME_ADDRESS);
  EXPECT_FALSE (Requests[3].Register);
  EXPECT_EQ (Emu::PavoRegisteredPointers (), std::vector<VOID **> { SERVICE_ADDRESS });

  // The destructor withdraws the service pointer and closes no event.
  UINTN  Closes = Emu::CallCount ("CloseEvent");

  Destruct ();
  EXPECT_TRUE (Emu::PavoRegisteredPointers ().empty ());
  EXPECT_EQ (Emu::PavoRequests ().back ().Address, SERVICE_ADDRESS);
  EXPECT_FALSE (Emu::PavoRequests ().back ().Register);
  EXPECT_EQ (Emu::CallCount ("CloseEvent"), Closes);
}

TEST_F (PavoTest, ImageWithoutLoadedImageProtocolCountsAsBootServiceImage)
{
  RuntimeImage ();
  ASSERT_EQ (Emu::RemoveProtocol (gEfiLoadedImageProtocolGuid), 1u);
  Emu::InstallPavoService ();
  Construct ();

  EXPECT_FALSE (mPavoRuntimeImage);
  EXPECT_EQ (PavoRegisterPointer (SOME_ADDRESS), EFI_ABORTED);
  EXPECT_TRUE (Emu::PavoRequests ().empty ());
}

// Waiting for the service, then binding when it is installed: in both image types.
class PavoWaitTest : public PavoTest, public ::testing::WithParamInterface<bool> {};

TEST_P (PavoWaitTest, BindsWhenTheServiceAppears)
{
  const bool  Runtime = GetParam ();

  if (Runtime) {
    RuntimeImage ();
  }

  Construct ();

  // The notification ran once right away, found nothing, and the event waits.
  EXPECT_EQ (mPavoService, nullptr);
  ASSERT_NE (mPavoRegEvent, nullptr);
  EXPECT_EQ (PavoRegisterPointer (SOME_ADDRESS), EFI_ABORTED);

  Emu::InstallPavoService ();

  EXPECT_NE (mPavoService, nullptr);
  EXPECT_EQ (mPavoRegEvent, nullptr);
  if (Runtime) {
    // Only the service pointer: the request made while waiting was not remembered.
    ASSERT_EQ (Emu::PavoRequests ().size (), 1u);
    EXPECT_EQ (Emu::PavoRequests ()[0].Address, SERVICE_ADDRESS);
    EXPECT_EQ (PavoRegisterPointer (SOME_ADDRESS), EFI_SUCCESS);
  } else {
    EXPECT_TRUE (Emu::PavoRequests ().empty ());
    EXPECT_EQ (PavoRegisterPointer (SOME_ADDRESS), EFI_ABORTED);
  }

  // A second instance finds the library bound already: its event is gone.
  Emu::InstallPavoService ();
  EXPECT_EQ (Emu::PavoRequests ().size (), Runtime ? 2u : 0u);
}

INSTANTIATE_TEST_SUITE_P (
  Images,
  PavoWaitTest,
  ::testing::Bool (),
  [](const ::testing::TestParamInfo<bool> &Info) { return std::string (Info.param ? "RuntimeImage" : "BootServiceImage"); }
  );

// Each platform call of the constructor failing in turn, with the service installed: when the look-up of the
// constructor misses it but the notification's first run finds it, the notification closes its event. The
// library must then not keep that event, and the destructor must not close it a second time.
TEST_F (PavoTest, TheEventIsKeptOnlyWhileTheServiceIsMissing)
{
  Emu::InstallPavoService ();
  UINTN  Calls = 0;

  Emu::CHILD_RESULT  Probe = Emu::RunInChild ([] {
    Emu::FailCall (0, EFI_SUCCESS, { "FreePool" });
    UINTN  Before = Emu::RefusableCalls ();
    Construct ();
    std::printf ("calls=%zu\n", static_cast<size_t> (Emu::RefusableCalls () - Before));
  });
  ASSERT_TRUE (Probe.Exited && (Probe.ExitCode == 0)) << Probe;
  ASSERT_EQ (std::sscanf (Probe.Output.c_str (), "calls=%zu", &Calls), 1) << Probe;
  ASSERT_GE (Calls, 3u);

  UINTN  Bound = 0;
  for (UINTN Nth = 1; Nth <= Calls; Nth++) {
    Emu::CHILD_RESULT  Result = Emu::RunInChild ([Nth] {
      UINTN  Events = Emu::EventCount ();
      Emu::FailCall (Nth, EFI_NOT_FOUND, { "FreePool" });
      Construct ();
      std::string  Failed = Emu::FailedCall ();
      Emu::FailCall (0, EFI_SUCCESS);

      // Waiting means an event and no service; bound means the service and no event.
      EXPECT_EQ (mPavoRegEvent == nullptr, mPavoService != nullptr) << "call " << Nth << " (" << Failed << ")";
      EXPECT_EQ (Emu::EventCount (), Events + ((mPavoRegEvent != nullptr) ? 1 : 0));
      if (mPavoService != nullptr) {
        std::printf ("bound\n");
      }
      Destruct ();
      EXPECT_EQ (Emu::EventCount (), Events);
      EXPECT_TRUE (Emu::Assertions ().empty ()) << Emu::Assertions ()[0].Description;
    });
    EXPECT_TRUE (Result.Exited && (Result.ExitCode == 0)) << "call " << Nth << ": " << Result;
    Bound += (Result.Output.find ("bound\n") != std::string::npos) ? 1 : 0;
  }
  EXPECT_GT (Bound, 0u);
}

TEST_F (PavoTest, DestructorStopsTheWait)
{
  RuntimeImage ();
  Construct ();
  ASSERT_NE (mPavoRegEvent, nullptr);

  Destruct ();
  EXPECT_TRUE (Emu::Assertions ().empty ());

  // With the event closed, a service installed later is never bound.
  Emu::InstallPavoService ();
  EXPECT_EQ (mPavoService, nullptr);
  EXPECT_TRUE (Emu::PavoRequests ().empty ());
}

TEST_F (PavoTest, DestructorReportsAFailedClose)
{
  Construct ();
  ASSERT_NE (mPavoRegEvent, nullptr);
  ASSERT_TRUE (Emu::FailService ("CloseEvent", EFI_INVALID_PARAMETER));

  Destruct ();

  auto  Assertions = Emu::Assertions ();

  ASSERT_EQ (Assertions.size (), 1u);
  EXPECT_EQ (Assertions[0].File, SOURCE);
  EXPECT_EQ (Assertions[0].Description, "!EFI_ERROR (Status)");
  EXPECT_NE (Emu::DebugText ().find ("ASSERT_EFI_ERROR (Status = Invalid Parameter)"), std::string::npos);
}

TEST_F (PavoTest, ConstructorReportsANotifyEventThatCouldNotBeMade)
{
  ASSERT_TRUE (Emu::FailService ("CreateEvent", EFI_OUT_OF_RESOURCES));
  Construct ();

  EXPECT_EQ (mPavoRegEvent, nullptr);

  // Ours, besides whatever the helper that made the event reports itself.
  std::vector<Emu::ASSERTION>  Ours;

  for (const Emu::ASSERTION &Assertion : Emu::Assertions ()) {
    if (Assertion.File == SOURCE) {
      Ours.push_back (Assertion);
    }
  }

  ASSERT_EQ (Ours.size (), 1u);
  EXPECT_EQ (Ours[0].Description, "mPavoRegEvent != ((void *) 0)");
  EXPECT_EQ (Ours[0].Line, TestSource::SourceLine ("Library/Pavo/PavoRegistrationLib/PavoRegistrationLib.cpp", "ASSERT (mPavoRegEvent != NULL);"));
}

TEST_F (PavoTest, InSmmTheLibraryDoesNothing)
{
  RuntimeImage ();
  Emu::InstallPavoService ();
  Emu::SetSmm (true);
  Construct ();

  EXPECT_EQ (mPavoService, nullptr);
  EXPECT_EQ (mPavoRegEvent, nullptr);
  EXPECT_FALSE (mPavoRuntimeImage);
  EXPECT_EQ (PavoRegisterPointer (SOME_ADDRESS), EFI_ABORTED);
  EXPECT_EQ (PavoUnregisterPointer (SOME_ADDRESS), EFI_ABORTED);

  Destruct ();
  EXPECT_TRUE (Emu::PavoRequests ().empty ());
}

}  // namespace
