// The run-time debug level: DebugMessageConfig variable, its HOB, the TPL probe and the
// debug-mask protocol on the image handle.
#include "Tests/Debug/DebugTestSupport.h"

#include <Library/DebugLib.h>
#include <Library/DebugMessageLevelLib.h>
#include <Library/DebugPrintErrorLevelLib.h>
#include <Protocol/DebugMask.h>

#include <gmock/gmock.h>

namespace {

using namespace DebugTest;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The level expected whenever neither the variable nor a HOB has supplied one and nothing was set
// through the protocol. It includes DEBUG_INFO (0x40) and DEBUG_ERROR (0x80000000) but not
// DEBUG_VERBOSE (0x00400000).
constexpr UINT32 BUILD_DEFAULT = 0x8800004F;
constexpr UINT32 NV_BS_RT      = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

// Stores the bytes exactly as given, with no check of their length, so tests can store records
// that are too short or too long.
void PutConfig (const std::vector<UINT8> &Bytes)
{
  Emu::PutVariable (DEBUG_MESSAGE_CONFIG_VARIABLE_NAME, gDebugMessageConfigGuid, NV_BS_RT, Bytes);
}

// A 22-byte record: preset, custom flag, and the category bytes (offsets 5..21) that are set.
std::vector<UINT8> Config (UINT8 Preset, UINT8 Custom, std::initializer_list<size_t> Categories = {})
{
  std::vector<UINT8> Bytes (22, 0);
  Bytes[0] = Preset;
  Bytes[4] = Custom;
  for (size_t Offset : Categories) {
    // Offsets are plain indexes into the 22 bytes, so 21 is the highest one a caller may pass.
    Bytes[Offset] = 1;
  }
  return Bytes;
}

// Adds a HOB whose first four bytes are the level and whose other bytes are 0xEE. With the default
// size of 8, a reader that took more than the low four bytes would get a visibly wrong level.
void AddLevelHob (UINT32 Level, UINTN Size = 8)
{
  std::vector<UINT8> Data (Size, 0xEE);
  // An empty vector may return a null data pointer, which memcpy must not be given, so a zero size
  // skips the copy.
  if (Size != 0) {
    std::memcpy (Data.data (), &Level, std::min<size_t> (Size, sizeof (Level)));
  }
  Emu::AddGuidHob (gDebugMessageConfigGuid, Data.data (), Data.size ());
}

class DebugLevelTest : public ::testing::Test {
protected:
  void SetUp () override { Emu::Reset (); }
  // The streamed operand is evaluated only when the expectation fails, so front() is not called on
  // an empty list.
  void TearDown () override { EXPECT_TRUE (Emu::Failures ().empty ()) << Emu::Failures ().front (); }

  // The constructors before this library's, then its own (HOBs and variables set beforehand).
  void Construct (EFI_STATUS Expected = EFI_SUCCESS)
  {
    ConstructServiceTables ();
    EXPECT_EQ (DebugMessageLevelLibConstructor (Emu::ImageHandle (), Emu::SystemTable ()), Expected);
  }

  // Works only after Construct, because the constructor is what installs the protocol on the image
  // handle. The check is an EXPECT because gtest's ASSERT macros need a function that returns
  // void.
  EFI_DEBUG_MASK_PROTOCOL *Mask ()
  {
    EFI_DEBUG_MASK_PROTOCOL *Protocol = nullptr;
    EXPECT_EQ (gBS->HandleProtocol (Emu::ImageHandle (), &gEfiDebugMaskProtocolGuid, (VOID **)&Protocol), EFI_SUCCESS);
    return Protocol;
  }

  // Counts calls, including those that fail: the tests below see the count rise even while the
  // service is unavailable or made to return an error. Most of them compare against an earlier
  // count to show whether a step read again.
  UINTN VariableReads () { return Emu::CallCount ("GetVariable"); }
};

// ---------------------------------------------------------------------------------------------
// The record and its level

struct CONFIG_CASE : NAMED_CASE {
  std::vector<UINT8>  Bytes;
  // The level expected both from the library call and through the protocol.
  UINT32              Level;
};

class ConfigLevelTest : public DebugLevelTest, public ::testing::WithParamInterface<CONFIG_CASE> {};

// The variable has to be stored before Construct, since the constructor does the reading. The
// level is then fetched in two ways, which must agree.
TEST_P (ConfigLevelTest, VariableSetsTheLevel)
{
  PutConfig (GetParam ().Bytes);
  Construct ();
  EXPECT_EQ (GetDebugPrintErrorLevel (), GetParam ().Level);
  UINTN Level = 0;
  ASSERT_EQ (Mask ()->GetDebugMask (Mask (), &Level), EFI_SUCCESS);
  EXPECT_EQ (Level, GetParam ().Level);
}

// In a custom record each non-zero category byte adds its bit: offsets 6 and 21 give DEBUG_WARN |
// DEBUG_ERROR, which is 0x80000002. With all 17 categories set the result is 0x807B55CF, which
// lacks the pool and page bits (0x10 and 0x20) because no category stands for them. Preset 4
// leaves out the same two bits: 0xFFFFFFFF without 0x30 is 0xFFFFFFCF.
INSTANTIATE_TEST_SUITE_P (
  Records,
  ConfigLevelTest,
  ::testing::Values (
    CONFIG_CASE { { "Preset0IsTheBuildDefault" }, Config (0, 0), BUILD_DEFAULT },
    CONFIG_CASE { { "Preset1InfoOnly" }, Config (1, 0), 0x00000040 },
    CONFIG_CASE { { "Preset2ErrorOnly" }, Config (2, 0), 0x80000000 },
    CONFIG_CASE { { "Preset3WarnOnly" }, Config (3, 0), 0x00000002 },
    CONFIG_CASE { { "Preset4AllButPoolAndPage" }, Config (4, 0), 0xFFFFFFCF },
    CONFIG_CASE { { "Preset5Nothing" }, Config (5, 0), 0 },
    CONFIG_CASE { { "Preset7Nothing" }, Config (7, 0), 0 },
    CONFIG_CASE { { "Preset255Nothing" }, Config (255, 0), 0 },
    CONFIG_CASE { { "PresetIgnoresCategories" }, Config (2, 0, { 5, 9 }), 0x80000000 },
    CONFIG_CASE { { "CustomWarnAndError" }, Config (0, 1, { 6, 21 }), 0x80000002 },
    CONFIG_CASE { { "CustomIgnoresPreset" }, Config (3, 1, { 9 }), 0x00000040 },
    CONFIG_CASE { { "CustomAnyNonZeroByte" }, [] { auto B = Config (0, 0x80, { 5 }); B[21] = 0xFF; return B; } (), 0x80000001 },
    CONFIG_CASE { { "CustomNothing" }, Config (0, 1), 0 },
    CONFIG_CASE { { "CustomEverything" }, Config (0, 1, { 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21 }),
                  0x807B55CF },
    // Bytes 1..3 are not read.
    CONFIG_CASE { { "ReservedBytesIgnored" }, [] { auto B = Config (1, 0); B[1] = B[2] = B[3] = 0xFF; return B; } (), 0x00000040 },
    // A shorter variable is read into a cleared record: the missing bytes count as zero.
    CONFIG_CASE { { "OneBytePreset" }, { 2 }, 0x80000000 },
    CONFIG_CASE { { "ShortCustomRecord" }, { 0, 0, 0, 0, 1, 0, 1 }, 0x00000002 }
    ),
  CaseName ()
  );

// Sets one category at a time, so two swapped bits are caught here, whereas the CustomEverything
// case would still pass. It calls the conversion directly and needs no emulated services.
TEST (DebugMessageConfigToLevel, EachCategoryByteHasItsBit)
{
  // The order is the order of the category bytes: entry 0 belongs to offset 5 and entry 16 to
  // offset 21. A new category needs a new entry here and a higher loop limit.
  const UINT32 Bits[] = { DEBUG_INIT, DEBUG_WARN, DEBUG_LOAD, DEBUG_FS, DEBUG_INFO, DEBUG_DISPATCH, DEBUG_VARIABLE,
                          DEBUG_BM, DEBUG_BLKIO, DEBUG_NET, DEBUG_UNDI, DEBUG_LOADFILE, DEBUG_EVENT, DEBUG_GCD,
                          DEBUG_CACHE, DEBUG_VERBOSE, DEBUG_ERROR };
  for (size_t Offset = 5; Offset <= 21; Offset++) {
    auto Bytes = Config (0, 1, { Offset });
    DEBUG_MESSAGE_CONFIG Record;
    std::memcpy (&Record, Bytes.data (), sizeof (Record));
    EXPECT_EQ (DebugMessageConfigToLevel (&Record), Bits[Offset - 5]) << "offset " << Offset;
  }
}

TEST_F (DebugLevelTest, ErrorOnlyPresetFiltersMessages)
{
  PutConfig (Config (2, 0));
  Construct ();
  // Drops whatever construction reported, so that the list checked below holds just these three
  // messages.
  Emu::ClearStatusCodes ();
  DEBUG ((DEBUG_INFO, "info\n"));
  DEBUG ((DEBUG_ERROR, "error\n"));
  // This level has two bits, and sharing one with the current level is enough: 0x88000000 &
  // 0x80000000 is not zero.
  DEBUG ((0x88000000, "dead loop line\n"));
  EXPECT_THAT (Emu::DebugMessages (), ElementsAre ("error\n", "dead loop line\n"));
}

// A message is sent when its level and the current level share a bit. At level 0 there is none to
// share, so even 0xFFFFFFFF is dropped. The raw status codes are checked, so a record of any kind
// would fail the test.
TEST_F (DebugLevelTest, NothingProducedAtLevelZero)
{
  PutConfig (Config (7, 0));
  Construct ();
  Emu::ClearStatusCodes ();
  DEBUG ((DEBUG_ERROR, "error\n"));
  DEBUG ((0xFFFFFFFF, "all\n"));
  EXPECT_THAT (Emu::StatusCodes (), IsEmpty ());
}

// ---------------------------------------------------------------------------------------------
// When the variable is read

TEST_F (DebugLevelTest, NotConstructedAnswersTheDefaultWithoutServices)
{
  // The services and a valid variable are both in place, so the default can only mean that the
  // getter did not look before the constructor ran.
  ConstructServiceTables ();
  PutConfig (Config (2, 0));
  UINTN Reads = VariableReads ();
  EXPECT_EQ (GetDebugPrintErrorLevel (), BUILD_DEFAULT);
  EXPECT_EQ (VariableReads (), Reads);
}

TEST_F (DebugLevelTest, ConstructorReadsTheVariableOnceForTheBoot)
{
  PutConfig (Config (1, 0));
  Construct ();
  UINTN Reads = VariableReads ();
  // The one read is made by the constructor itself, before anyone asks for the level.
  EXPECT_EQ (Reads, 1u);
  // A later change of the variable takes effect only at the next boot.
  PutConfig (Config (2, 0));
  EXPECT_EQ (GetDebugPrintErrorLevel (), 0x40u);
  EXPECT_EQ (GetDebugPrintErrorLevel (), 0x40u);
  EXPECT_EQ (VariableReads (), Reads);
}

struct FAILED_READ_CASE : NAMED_CASE {
  std::vector<UINT8>  Stored;   // empty: no variable
};

class FailedReadTest : public DebugLevelTest, public ::testing::WithParamInterface<FAILED_READ_CASE> {};

// A missing or unreadable variable settles the lookup just as a good one does. That is why the
// value set through the protocol lasts, in contrast to the case below where the service itself is
// missing.
TEST_P (FailedReadTest, LevelStaysAndIsNotReadAgain)
{
  if (!GetParam ().Stored.empty ()) {
    PutConfig (GetParam ().Stored);
  }
  Construct ();
  EXPECT_EQ (GetDebugPrintErrorLevel (), BUILD_DEFAULT);
  UINTN Reads = VariableReads ();

  // A value set through the protocol stays in force: the variable is not consulted again.
  PutConfig (Config (2, 0));
  // This value differs from the default and from preset 2 (0x80000000), so the result shows which
  // source won.
  ASSERT_EQ (Mask ()->SetDebugMask (Mask (), 0x00400000), EFI_SUCCESS);
  EXPECT_EQ (GetDebugPrintErrorLevel (), 0x00400000u);
  EXPECT_EQ (VariableReads (), Reads);
}

// The second case is one byte longer than the 22-byte record. Its bytes are all 1, so a truncated
// read would give a custom level of 0x807B55CF instead of the default.
INSTANTIATE_TEST_SUITE_P (
  Reads,
  FailedReadTest,
  ::testing::Values (
    FAILED_READ_CASE { { "NoVariable" }, {} },
    FAILED_READ_CASE { { "LargerThanTheRecord" }, std::vector<UINT8> (23, 1) }
    ),
  CaseName ()
  );

TEST_F (DebugLevelTest, ReadErrorOtherThanNotAvailableEndsTheLookup)
{
  PutConfig (Config (2, 0));
  ConstructServiceTables ();
  // Set after the service tables are built, so the failure meets the library's own read. The
  // stored variable is valid, which leaves the error as the only reason for the default level.
  Emu::FailService ("GetVariable", EFI_DEVICE_ERROR);
  EXPECT_EQ (DebugMessageLevelLibConstructor (Emu::ImageHandle (), Emu::SystemTable ()), EFI_SUCCESS);
  EXPECT_EQ (GetDebugPrintErrorLevel (), BUILD_DEFAULT);
  // The one read is the constructor's; the getter call above added none. A device error therefore
  // ends the lookup, while an unavailable service leaves it open.
  EXPECT_EQ (VariableReads (), 1u);
}

// ---------------------------------------------------------------------------------------------
// Variable service not there yet: the HOB

TEST_F (DebugLevelTest, HobServesWhileTheVariableServiceIsMissing)
{
  AddLevelHob (0x80000000);
  AddLevelHob (0x00000040);  // only the first one counts
  // The variable would give 0x40, the same as the second HOB, so using either of them in place of
  // the first HOB shows up as a wrong level.
  PutConfig (Config (1, 0));
  Emu::SetVariableServicesAvailable (false);
  Construct ();
  EXPECT_EQ (GetDebugPrintErrorLevel (), 0x80000000u);

  // Loaded from the HOB: the variable is never read, even once it can be.
  Emu::SetVariableServicesAvailable (true);
  UINTN Reads = VariableReads ();
  EXPECT_EQ (GetDebugPrintErrorLevel (), 0x80000000u);
  EXPECT_EQ (VariableReads (), Reads);
}

struct HOB_SIZE_CASE : NAMED_CASE {
  UINTN       Size;
};

// HOB lengths are multiples of 8, so the data sizes that can occur are too.
class HobSizeTest : public DebugLevelTest, public ::testing::WithParamInterface<HOB_SIZE_CASE> {};

// Only a HOB with 8 bytes of data is accepted. The 16- and 24-byte ones also begin with a
// plausible level, so the default shows that the size is checked. With nothing loaded, each call
// for the level tries the variable again.
TEST_P (HobSizeTest, HobOfAnotherSizeIsPassedOverAndTheLookupRepeats)
{
  AddLevelHob (0x80000000, GetParam ().Size);
  Emu::SetVariableServicesAvailable (false);
  Construct ();
  EXPECT_EQ (GetDebugPrintErrorLevel (), BUILD_DEFAULT);
  UINTN Reads = VariableReads ();
  EXPECT_EQ (GetDebugPrintErrorLevel (), BUILD_DEFAULT);
  EXPECT_EQ (VariableReads (), Reads + 1);
}

// Sizes 0 and 16 are the neighbours of the accepted 8 among multiples of 8.
INSTANTIATE_TEST_SUITE_P (
  Sizes,
  HobSizeTest,
  ::testing::Values (HOB_SIZE_CASE { { "Empty" }, 0 }, HOB_SIZE_CASE { { "Sixteen" }, 16 }, HOB_SIZE_CASE { { "TwentyFour" }, 24 }),
  CaseName ()
  );

TEST_F (DebugLevelTest, WithoutHobALaterCallReadsTheArrivedVariable)
{
  Emu::SetVariableServicesAvailable (false);
  Construct ();
  // The lookup is still open here. The next call tries the variable, gets nothing and leaves this
  // value in force.
  ASSERT_EQ (Mask ()->SetDebugMask (Mask (), 0x00000002), EFI_SUCCESS);
  EXPECT_EQ (GetDebugPrintErrorLevel (), 0x00000002u);

  // The variable service arrives; the variable's level replaces the one set in between.
  Emu::SetVariableServicesAvailable (true);
  PutConfig (Config (2, 0));
  EXPECT_EQ (GetDebugPrintErrorLevel (), 0x80000000u);
  UINTN Reads = VariableReads ();
  EXPECT_EQ (GetDebugPrintErrorLevel (), 0x80000000u);
  EXPECT_EQ (VariableReads (), Reads);
}

// ---------------------------------------------------------------------------------------------
// The TPL probe

TEST_F (DebugLevelTest, NoReadAboveCallback)
{
  // Constructing without the variable service or a HOB leaves the level unloaded, so a later call
  // has a reason to read.
  Emu::SetVariableServicesAvailable (false);
  Construct ();
  Emu::SetVariableServicesAvailable (true);
  PutConfig (Config (2, 0));
  UINTN Reads = VariableReads ();

  EFI_TPL Old = gBS->RaiseTPL (TPL_NOTIFY);
  // TPL_NOTIFY is above TPL_CALLBACK, so the call answers with the level it has. The lookup stays
  // open, and the call at TPL_CALLBACK further down completes it.
  EXPECT_EQ (GetDebugPrintErrorLevel (), BUILD_DEFAULT);
  gBS->RestoreTPL (Old);
  EXPECT_EQ (VariableReads (), Reads);
  // The TPL is as it was.
  EXPECT_EQ (Emu::CurrentTpl (), (EFI_TPL)TPL_APPLICATION);

  Old = gBS->RaiseTPL (TPL_CALLBACK);
  EXPECT_EQ (GetDebugPrintErrorLevel (), 0x80000000u);
  gBS->RestoreTPL (Old);
  EXPECT_EQ (VariableReads (), Reads + 1);
}

// No variable is stored, and that alone settles the lookup. Later calls return the cached level
// without raising the TPL.
TEST_F (DebugLevelTest, NoProbeOnceLoaded)
{
  Construct ();
  UINTN Raises = Emu::CallCount ("RaiseTPL");
  GetDebugPrintErrorLevel ();
  GetDebugPrintErrorLevel ();
  EXPECT_EQ (Emu::CallCount ("RaiseTPL"), Raises);
}

// ---------------------------------------------------------------------------------------------
// The debug-mask protocol

TEST_F (DebugLevelTest, ProtocolOnTheImageHandle)
{
  Construct ();
  auto *Protocol = Mask ();
  ASSERT_NE (Protocol, nullptr);
  EXPECT_EQ (Protocol->Revision, 0x00010000);

  EXPECT_EQ (Protocol->GetDebugMask (Protocol, nullptr), EFI_INVALID_PARAMETER);
  // Starts with all bits set, so a getter that wrote just four bytes would leave the upper half at
  // 0xFFFFFFFF and fail the comparison below.
  UINTN Level = ~(UINTN)0;
  ASSERT_EQ (Protocol->SetDebugMask (Protocol, 0xFFFFFFFF80000040ull), EFI_SUCCESS);
  ASSERT_EQ (Protocol->GetDebugMask (Protocol, &Level), EFI_SUCCESS);
  // The low 32 bits are the level, and it comes back zero-extended into all 8 bytes.
  EXPECT_EQ (Level, 0x80000040ull);
  EXPECT_EQ (GetDebugPrintErrorLevel (), 0x80000040u);
}

TEST_F (DebugLevelTest, DestructorTakesTheProtocolAwayAndClosesTheEvent)
{
  Construct ();
  // Taken after construction, so the difference counts the destructor's closes alone.
  UINTN Closes = Emu::CallCount ("CloseEvent");
  EXPECT_EQ (DebugMessageLevelLibDestructor (Emu::ImageHandle (), Emu::SystemTable ()), EFI_SUCCESS);
  EXPECT_EQ (Emu::CallCount ("CloseEvent"), Closes + 1);
  VOID *Interface = nullptr;
  EXPECT_EQ (gBS->HandleProtocol (Emu::ImageHandle (), &gEfiDebugMaskProtocolGuid, &Interface), EFI_UNSUPPORTED);
}

TEST_F (DebugLevelTest, FailedInstallationCreatesNoEventButTheLevelWorks)
{
  PutConfig (Config (2, 0));
  ConstructServiceTables ();
  // Set after the service tables are built, so that it is the library's installation that fails.
  // The constructor passes the error on and creates no event, yet the level from the variable is
  // loaded.
  Emu::FailService ("InstallMultipleProtocolInterfaces", EFI_OUT_OF_RESOURCES);
  UINTN Events = Emu::CallCount ("CreateEventEx");
  EXPECT_EQ (DebugMessageLevelLibConstructor (Emu::ImageHandle (), Emu::SystemTable ()), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ (Emu::CallCount ("CreateEventEx"), Events);
  EXPECT_EQ (GetDebugPrintErrorLevel (), 0x80000000u);

  // The destructor tries all the same and reports the uninstall failure; the close of the null
  // event fails and is ignored.
  EXPECT_TRUE (EFI_ERROR (DebugMessageLevelLibDestructor (Emu::ImageHandle (), Emu::SystemTable ())));
}

TEST_F (DebugLevelTest, AfterBootServicesTheCachedLevelServes)
{
  // Not loaded when boot services end: no probe and no read can be made any more.
  Emu::SetVariableServicesAvailable (false);
  Construct ();
  // A value unlike both the default and preset 2, so the last check can tell the cached level from
  // a fresh read.
  ASSERT_EQ (Mask ()->SetDebugMask (Mask (), 0x00000040), EFI_SUCCESS);
  Emu::SignalExitBootServices ();
  // ExitBootServices leaves the system table without boot services.
  Emu::SystemTable ()->BootServices = nullptr;
  // The variable can be read again and would give 0x80000000. Getting 0x40 with no further read
  // shows that the library no longer tries, although its lookup was never completed.
  Emu::SetVariableServicesAvailable (true);
  PutConfig (Config (2, 0));
  UINTN Reads = VariableReads ();
  EXPECT_EQ (GetDebugPrintErrorLevel (), 0x00000040u);
  EXPECT_EQ (VariableReads (), Reads);
}

}  // namespace
