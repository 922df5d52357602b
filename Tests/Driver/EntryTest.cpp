// The whole module's entry: failing constructors are only asserted, a failing driver start runs
// the destructors and is passed back.
#include "DriverFixture.h"

using namespace DriverTest;

namespace {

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

class Entry : public Emu::EmulatorTest {
protected:
  void SetUp () override
  {
    Emu::EmulatorTest::SetUp ();
    ExpectedPoolBlocks = std::nullopt;
  }
};

TEST_F (Entry, FailingConstructorsAreAssertedAtTheirRowsAndTheDriverStillStarts)
{
  // Of the three libraries that create an exit-boot-services event, the debug level and variable
  // libraries return the failure (rows 5 and 9); the flash map reader goes on without its event.
  ASSERT_TRUE (Emu::FailService ("CreateEventEx", EFI_OUT_OF_RESOURCES, true));
  EXPECT_EQ (Emu::StartModule (), EFI_SUCCESS);
  Emu::ClearServiceFault ();
  EXPECT_EQ (AutoGenLines (), std::vector<UINT32> ({ 369, 381 }));
  EXPECT_EQ (ConfigAccessHandles ().size (), 1u);
  EXPECT_EQ (ApeiConfig ()->Data, kDefaults);
  EXPECT_TRUE (ImageHasDebugMask ()) << "destructors ran after a good start";
}

TEST_F (Entry, OutOfResourcesInTheDriverRunsTheDestructorsAndIsReturned)
{
  // Once the constructors are done, every allocation fails: the driver's record cannot exist.
  UINTN Before = Emu::AllocationAttempts ();
  Emu::CHILD_RESULT Probe = Emu::RunInChild ([&] {
    ProcessLibraryConstructorList (Emu::ImageHandle (), Emu::SystemTable ());
    std::printf ("constructors:%zu\n", static_cast<size_t> (Emu::AllocationAttempts () - Before));
  });
  ASSERT_TRUE (Probe.Exited && Probe.ExitCode == 0) << Probe;
  size_t ByConstructors = std::stoul (Probe.Output.substr (Probe.Output.find (':') + 1));

  Emu::FailAllocation (ByConstructors + 1, true);
  EXPECT_EQ (Emu::StartModule (), EFI_OUT_OF_RESOURCES);
  EXPECT_TRUE (AutoGenLines ().empty ()) << "a destructor failed";
  ExpectNothingInstalled ();
}


// The one destructor that can fail, the debug level's (its protocol cannot be uninstalled), is asserted at
// its row when a failed start runs the destructors.
TEST_F (Entry, AFailingDestructorIsAssertedAtItsRow)
{
  ASSERT_EQ (Emu::RemoveProtocol (gEfiHiiDatabaseProtocolGuid), 1u);
  ASSERT_TRUE (Emu::FailService ("UninstallMultipleProtocolInterfaces", EFI_ACCESS_DENIED));
  EXPECT_EQ (Emu::StartModule (), EFI_NOT_FOUND);
  EXPECT_EQ (AutoGenLines (), std::vector<UINT32> ({ 434 }));
}

}  // namespace
