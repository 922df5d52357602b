// What DEBUG, ASSERT and ASSERT_EFI_ERROR send: the status codes, their records and the filters.
#define TARNEL_SOURCE_PATH  "Tests\\Debug\\DebugReport"

#include "Tests/Debug/DebugTestSupport.h"

#include <Library/BaseLib.h>
#include <Library/DebugLib.h>
#include <Library/DebugMessageLevelLib.h>
#include <Library/DebugPrintErrorLevelLib.h>
#include <Library/ReportStatusCodeLib.h>
#include <Protocol/DebugMask.h>
#include <Protocol/StatusCode.h>

#include <gmock/gmock.h>

namespace {

using namespace DebugTest;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The value field of a debug message's status code. Its type is EFI_DEBUG_CODE, while assertions
// use the type and value below, so the two kinds can be told apart by either field.
constexpr UINT32 DEBUG_CODE_VALUE  = 0x03050000;
constexpr UINT32 ASSERT_CODE_TYPE  = 0x90000002;
constexpr UINT32 ASSERT_CODE_VALUE = 0x03050007;

// One decoded debug record.
struct DEBUG_RECORD {
  // The level takes bytes 0 to 3, the twelve 8-byte slots bytes 4 to 99, and the format starts at
  // byte 100.
  UINT32       Level;
  UINT64       Slots[EFI_DEBUG_INFO_SLOT_COUNT];
  // Includes the terminating zero, because it is filled by length and not as a C string.
  std::string  Format;
};

// Splits a record's data into its parts. It returns a value, so it can't use ASSERT macros: data
// that is too short is noted as a failure and a zeroed result comes back, without reading past the
// end.
DEBUG_RECORD DecodeDebug (const Emu::STATUS_CODE_RECORD &Record)
{
  DEBUG_RECORD Decoded {};
  EXPECT_GT (Record.Data.size (), (size_t)EFI_DEBUG_INFO_FORMAT_OFFSET);
  if (Record.Data.size () > EFI_DEBUG_INFO_FORMAT_OFFSET) {
    std::memcpy (&Decoded.Level, Record.Data.data (), 4);
    // The slots start at offset 4, which is not a multiple of 8, so they are copied instead of
    // being read through a UINT64 pointer.
    std::memcpy (Decoded.Slots, Record.Data.data () + 4, sizeof (Decoded.Slots));
    Decoded.Format.assign ((const char *)Record.Data.data () + EFI_DEBUG_INFO_FORMAT_OFFSET,
                           Record.Data.size () - EFI_DEBUG_INFO_FORMAT_OFFSET);
  }
  return Decoded;
}

// An assertion's line number sits at offset 20, behind 20 clear bytes. The data must hold at least
// 24 bytes; callers check the record's kind or size first.
UINT32 AssertLine (const Emu::STATUS_CODE_RECORD &Record)
{
  UINT32 Line = 0;
  std::memcpy (&Line, Record.Data.data () + 20, sizeof (Line));
  return Line;
}

class DebugReportTest : public PlatformTest {
protected:
  // The debug level through the library's own protocol, as another component would set it.
  void SetLevel (UINT32 Level)
  {
    // The first call in a test constructs the library and finds its protocol; later calls just set
    // the level. Tests that never call this run with the library unconstructed and so at its
    // default level.
    if (mMask == nullptr) {
      ASSERT_EQ (DebugMessageLevelLibConstructor (Emu::ImageHandle (), Emu::SystemTable ()), EFI_SUCCESS);
      ASSERT_EQ (gBS->HandleProtocol (Emu::ImageHandle (), &gEfiDebugMaskProtocolGuid, (VOID **)&mMask), EFI_SUCCESS);
      // Discards anything reported during construction, so that tests can count their own records
      // from zero.
      Emu::ClearStatusCodes ();
    }
    ASSERT_EQ (mMask->SetDebugMask (mMask, Level), EFI_SUCCESS);
  }

  // Null until SetLevel is first called. gtest creates a new fixture object for each test, so the
  // pointer never carries over from one test to the next.
  EFI_DEBUG_MASK_PROTOCOL  *mMask = nullptr;
};

TEST_F (DebugReportTest, DebugMessageRecord)
{
  static const EFI_GUID Guid = { 0x01234567, 0x89ab, 0xcdef, { 1, 2, 3, 4, 5, 6, 7, 8 } };
  const char           *Name = "page";
  // Name, Guid and the format are recorded by address or rendered from it, so they have to stay
  // alive while the message is being reported.
  DEBUG ((DEBUG_INFO, "Tarnel %a %d %lx %g %r\n", Name, -5, 0x1122334455667788ull, &Guid, EFI_NOT_FOUND));

  ASSERT_EQ (Emu::StatusCodes ().size (), 1u);
  const auto &Record = Emu::StatusCodes ()[0];
  EXPECT_EQ (Record.Type, (UINT32)EFI_DEBUG_CODE);
  EXPECT_EQ (Record.Value, DEBUG_CODE_VALUE);
  EXPECT_EQ (Record.Instance, 0u);
  ASSERT_TRUE (Record.HasCallerId);
  EXPECT_TRUE (SameGuid (Record.CallerId, CallerId));
  ASSERT_TRUE (Record.HasData);
  EXPECT_EQ (Record.HeaderSize, sizeof (EFI_STATUS_CODE_DATA));
  EXPECT_TRUE (SameGuid (Record.DataType, gEfiStatusCodeDataTypeDebugGuid));

  const char Format[] = "Tarnel %a %d %lx %g %r\n";
  // 100 bytes of level and slots, then the format; sizeof counts its terminating zero, which is
  // part of the record.
  ASSERT_EQ (Record.Data.size (), 100 + sizeof (Format));
  auto Decoded = DecodeDebug (Record);
  EXPECT_EQ (Decoded.Level, (UINT32)DEBUG_INFO);
  EXPECT_EQ (Decoded.Format, std::string (Format, sizeof (Format)));
  // One slot per conversion in order; %d without 'l' sits zero-extended in 32 bits.
  EXPECT_EQ (Decoded.Slots[0], (UINT64)(UINTN)Name);
  // -5 as a 32-bit value is 0xFFFFFFFB. Sign extension would have filled the upper half of the
  // slot with ones as well.
  EXPECT_EQ (Decoded.Slots[1], 0xFFFFFFFBull);
  EXPECT_EQ (Decoded.Slots[2], 0x1122334455667788ull);
  // Pointer arguments are stored as addresses, not as copies of what they point to.
  EXPECT_EQ (Decoded.Slots[3], (UINT64)(UINTN)&Guid);
  EXPECT_EQ (Decoded.Slots[4], EFI_NOT_FOUND);
  // Slots without an argument must be zero, so that no leftover stack contents go out with the
  // record.
  for (UINTN Index = 5; Index < EFI_DEBUG_INFO_SLOT_COUNT; Index++) {
    EXPECT_EQ (Decoded.Slots[Index], 0u) << "slot " << Index;
  }
  EXPECT_EQ (Record.Text, "Tarnel page -5 1122334455667788 01234567-89AB-CDEF-0102-030405060708 Not Found\n");
}

struct LEVEL_CASE : NAMED_CASE {
  UINT32      CurrentLevel;
  // As wide as the argument of DEBUG, so a case can also set bits above the 32 of the current
  // level.
  UINTN       MessageLevel;
  bool        Produced;
};

class DebugLevelFilterTest : public DebugReportTest, public ::testing::WithParamInterface<LEVEL_CASE> {};

// Message level and current level are ANDed, and any common bit lets the message through.
// DEBUG_POOL is 0x10 and 0x8800004F lacks that bit, so the message is dropped; DEBUG_INFO is 0x40,
// which the default contains.
TEST_P (DebugLevelFilterTest, MessageNeedsABitOfTheCurrentLevel)
{
  SetLevel (GetParam ().CurrentLevel);
  DEBUG ((GetParam ().MessageLevel, "message\n"));
  if (GetParam ().Produced) {
    EXPECT_THAT (Emu::DebugMessages (), ElementsAre ("message\n"));
  } else {
    EXPECT_THAT (Emu::StatusCodes (), IsEmpty ());
  }
}

// The last case sets all upper 32 bits as well as 0x40. The low bit still matches, so the extra
// high bits do no harm.
INSTANTIATE_TEST_SUITE_P (
  Levels,
  DebugLevelFilterTest,
  ::testing::Values (
    LEVEL_CASE { { "InfoAtDefault" }, 0x8800004F, DEBUG_INFO, true },
    LEVEL_CASE { { "ErrorAtDefault" }, 0x8800004F, DEBUG_ERROR, true },
    LEVEL_CASE { { "VerboseAtDefault" }, 0x8800004F, DEBUG_VERBOSE, false },
    LEVEL_CASE { { "PoolAtDefault" }, 0x8800004F, DEBUG_POOL, false },
    LEVEL_CASE { { "DeadLoopLinesAtDefault" }, 0x8800004F, 0x88000000, true },
    LEVEL_CASE { { "InfoAtErrorOnly" }, 0x80000000, DEBUG_INFO, false },
    LEVEL_CASE { { "DeadLoopLinesAtErrorOnly" }, 0x80000000, 0x88000000, true },
    LEVEL_CASE { { "AnythingAtZero" }, 0, 0xFFFFFFFF, false },
    LEVEL_CASE { { "HighBitsOfAWideLevel" }, 0x00000040, 0xFFFFFFFF00000040ull, true }
    ),
  CaseName ()
  );

// SetLevel is not called, so the library's constructor has not run. The level is then the build
// default, which lets info messages through and holds back verbose ones.
TEST_F (DebugReportTest, DefaultLevelBeforeTheLibraryIsConstructed)
{
  DEBUG ((DEBUG_INFO, "info\n"));
  DEBUG ((DEBUG_VERBOSE, "verbose\n"));
  EXPECT_THAT (Emu::DebugMessages (), ElementsAre ("info\n"));
}

// Two filters apply in turn: a fixed one at the call and the current level inside the library.
// Whether an argument's side effect happens depends on which of them drops the message, so code
// must not rely on side effects in DEBUG arguments.
TEST_F (DebugReportTest, ArgumentsOfADroppedCallAreNotEvaluated)
{
  // Level 0 shares no bit with the fixed print level: the call is dropped where it is made.
  int Evaluated = 0;
  DEBUG ((0, "%d\n", ++Evaluated));
  EXPECT_EQ (Evaluated, 0);
  EXPECT_THAT (Emu::StatusCodes (), IsEmpty ());
  // Dropped by the current level instead, the arguments are evaluated but nothing is sent.
  DEBUG ((DEBUG_VERBOSE, "%d\n", ++Evaluated));
  EXPECT_EQ (Evaluated, 1);
  EXPECT_THAT (Emu::StatusCodes (), IsEmpty ());
}

// DEBUG lays out a message's slots when it is compiled; DebugPrint walks the format at run time.
// The same message both ways must give the same record, byte for byte, or none both ways.
#define EXPECT_SAME_RECORD(...)                                                            \
  do {                                                                                      \
    SCOPED_TRACE (#__VA_ARGS__);                                                            \
    Emu::ClearStatusCodes ();                                                               \
    DEBUG ((DEBUG_INFO, __VA_ARGS__));                                                      \
    auto Laid = Emu::StatusCodes ();                                                        \
    Emu::ClearStatusCodes ();                                                               \
    DebugPrint (DEBUG_INFO, __VA_ARGS__);                                                   \
    auto Walked = Emu::StatusCodes ();                                                      \
    ASSERT_EQ (Laid.size (), Walked.size ());                                               \
    for (UINTN Index = 0; Index < Laid.size (); Index++) {                                  \
      EXPECT_EQ (Laid[Index].Data, Walked[Index].Data);                                     \
    }                                                                                       \
  } while (FALSE)

// Compares raw record data and not the rendered text, so a difference in an unused slot or in the
// upper half of an int slot is caught too. Where a message is dropped, both lists are empty and
// the size check alone does the comparison.
TEST_F (DebugReportTest, CompiledLayoutGivesTheRecordTheFormatWalkGives)
{
  // With all bits set, truncation is visible: an int slot holds 0xFFFFFFFF, and a slot kept whole
  // holds 64 ones.
  const UINT64 Ones = MAX_UINT64;
  const char  *Name = "n";
  // Every type, with and without 'l': ints keep their low 32 bits, the rest whole.
  EXPECT_SAME_RECORD ("%c %lc %d %ld %u %lu %x %lx %X %lX\n", Ones, Ones, Ones, Ones, Ones, Ones, Ones, Ones, Ones, Ones);
  static const EFI_GUID Guid = { 0x01234567, 0x89ab, 0xcdef, { 1, 2, 3, 4, 5, 6, 7, 8 } };
  const CHAR16         *Wide = u"w";
  // Pointers and statuses fill their slot whole even without 'l', and 'l' before 's' changes
  // nothing about that.
  EXPECT_SAME_RECORD ("%p %s %a %g %r %ls\n", Ones, Wide, Name, &Guid, Ones, Wide);
  // '*' widths and precisions take an int slot each; flags and digits take none.
  EXPECT_SAME_RECORD ("%*d|%-*.*a|%-0+ ,12.3lu|%.*x\n", Ones, Ones, Ones, Ones, Name, Ones, Ones, Ones);
  // A %% and unknown conversions take no slot; a format cut inside a conversion neither.
  EXPECT_SAME_RECORD ("%% %q %5.3y %d %l", Ones);
  EXPECT_SAME_RECORD ("no conversion\n");
  // Twelve slots fit; thirteen, or twelve and a '*', are dropped both ways.
  EXPECT_SAME_RECORD ("%d%d%d%d%d%d%d%d%d%d%d%d", 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, Ones);
  EXPECT_SAME_RECORD ("%d%d%d%d%d%d%d%d%d%d%d%d%d", 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13);
  // One '*' and twelve conversions make thirteen slots, one more than the record has.
  EXPECT_SAME_RECORD ("%*d%d%d%d%d%d%d%d%d%d%d%d", 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13);
  // The longest format that fits, and one character more.
  EXPECT_SAME_RECORD ("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa");
  // This format has 104 characters: 100 + 104 + 1 makes 205 bytes, one over the limit of 204.
  EXPECT_SAME_RECORD ("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa");
}

struct FIT_CASE : NAMED_CASE {
  std::string  Format;
  bool         Sent;
};

class DebugRecordFitTest : public PlatformTest, public ::testing::WithParamInterface<FIT_CASE> {};

// The formats are known only at run time, so DebugPrint is called directly. Thirteen arguments are
// passed whatever the format needs; surplus variadic arguments are ignored, but a new case must
// not use more than thirteen.
TEST_P (DebugRecordFitTest, OnlyMessagesThatFitTheRecordAreSent)
{
  const auto &Case = GetParam ();
  DebugPrint (DEBUG_INFO, Case.Format.c_str (), 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13);
  if (Case.Sent) {
    ASSERT_EQ (Emu::StatusCodes ().size (), 1u);
    // Slots and terminator are always there, so an empty format still gives 101 bytes.
    EXPECT_EQ (Emu::StatusCodes ()[0].Data.size (), 100 + Case.Format.size () + 1);
    EXPECT_LE (Emu::StatusCodes ()[0].Data.size (), 204u);
  } else {
    EXPECT_THAT (Emu::StatusCodes (), IsEmpty ());
  }
}

// There are two separate limits. The length cases turn on 100 + 103 + 1 = 204 bytes, while the
// thirteen-argument formats are short enough and fail on the slot count alone.
INSTANTIATE_TEST_SUITE_P (
  Formats,
  DebugRecordFitTest,
  ::testing::Values (
    FIT_CASE { { "Empty" }, "", true },
    FIT_CASE { { "Longest" }, std::string (103, 'a'), true },
    FIT_CASE { { "OneTooLong" }, std::string (104, 'a'), false },
    FIT_CASE { { "MuchTooLong" }, std::string (4000, 'a'), false },
    FIT_CASE { { "TwelveArguments" }, "%d%d%d%d%d%d%d%d%d%d%d%d", true },
    FIT_CASE { { "ThirteenArguments" }, "%d%d%d%d%d%d%d%d%d%d%d%d%d", false },
    FIT_CASE { { "StarWidthTakesASlot" }, "%*d%d%d%d%d%d%d%d%d%d%d%d", false }
    ),
  CaseName ()
  );

TEST_F (DebugReportTest, NullFormatIsAssertedAndDropped)
{
  DebugPrint (DEBUG_INFO, nullptr);
  // The single record is the assertion about the format; no debug message follows it. The
  // description is the library's own check with NULL expanded.
  ASSERT_EQ (Emu::StatusCodes ().size (), 1u);
  EXPECT_THAT (Emu::Assertions (), ::testing::SizeIs (1));
  EXPECT_EQ (Emu::Assertions ()[0].Description, "Format != ((void *) 0)");
}

TEST_F (DebugReportTest, AssertionRecordAndExecutionGoesOn)
{
  const VOID  *Pointer = NULL;
  bool        NextStatementRan = false;
  const UINTN Breakpoints      = gCpuBreakpointCount;
  UINT32      Line = __LINE__ + 1;
  ASSERT (Pointer != NULL);
  NextStatementRan = true;
  EXPECT_TRUE (NextStatementRan);
  // The module's properties ask for neither a breakpoint nor a dead loop at an assertion.
  EXPECT_EQ (gCpuBreakpointCount, Breakpoints);

  ASSERT_EQ (Emu::StatusCodes ().size (), 1u);
  const auto &Record = Emu::StatusCodes ()[0];
  EXPECT_EQ (Record.Type, ASSERT_CODE_TYPE);
  EXPECT_EQ (Record.Value, ASSERT_CODE_VALUE);
  EXPECT_EQ (Record.Instance, 0u);
  ASSERT_TRUE (Record.HasCallerId);
  EXPECT_TRUE (SameGuid (Record.CallerId, CallerId));
  EXPECT_TRUE (SameGuid (Record.DataType, gEfiStatusCodeSpecificDataGuid));

  const std::string File        = "Tests\\Debug\\DebugReport";
  const std::string Description = "Pointer != ((void *) 0)";
  ASSERT_EQ (Record.Data.size (), 40 + File.size () + 1 + Description.size () + 1);
  EXPECT_EQ (AssertLine (Record), Line);
  EXPECT_EQ (std::string ((const char *)Record.Data.data () + 40), File);
  EXPECT_EQ (std::string ((const char *)Record.Data.data () + 40 + File.size () + 1), Description);
  // The room for a data header and the fields behind the line are left clear.
  EXPECT_EQ (std::vector<UINT8> (Record.Data.begin (), Record.Data.begin () + 20), std::vector<UINT8> (20, 0));
  EXPECT_EQ (std::vector<UINT8> (Record.Data.begin () + 24, Record.Data.begin () + 40), std::vector<UINT8> (16, 0));
}

// The condition's macros are expanded before it is turned into text, so FALSE appears as
// ((BOOLEAN)(0==1)) and nullptr as ((void *) 0). Changing the definition of such a macro changes
// the texts expected here.
TEST_F (DebugReportTest, AssertTextIsTheExpandedExpression)
{
  int Zero = 0;
  ASSERT (FALSE);
  ASSERT (nullptr != nullptr);
  ASSERT (Zero != 0 && TRUE);
  ASSERT (Zero == 1);  // the text of a true-looking name stays as it is
  ASSERT (Zero == 0);  // holds: no report
  // Reports the given line number in place of its own, which the last check of this test confirms.
  ASSERT_AT (Zero, 1234);
  std::vector<std::string> Texts;
  for (const auto &Assertion : Emu::Assertions ()) {
    Texts.push_back (Assertion.Description);
  }
  // Five texts for six assertions, since the one that holds reports nothing. They arrive in the
  // order of the calls.
  EXPECT_THAT (Texts, ElementsAre ("((BOOLEAN)(0==1))", "((void *) 0) != ((void *) 0)", "Zero != 0 && ((BOOLEAN)(1==1))",
                                   "Zero == 1", "Zero"));
  EXPECT_EQ (Emu::Assertions ().back ().Line, 1234u);
}

// Only a whole word is a null pointer: names that hold "nullptr" or "__null" in them, after a letter,
// a digit or an underscore, keep their text.
TEST_F (DebugReportTest, OnlyAWholeNullWordIsRewritten)
{
  int Anullptr = 0, x__null = 0, _nullptr = 0, Z9nullptr = 0;
  ASSERT (Anullptr + x__null + _nullptr + Z9nullptr != 0);
  ASSERT (nullptr != 0);
  std::vector<std::string> Texts;
  for (const auto &Assertion : Emu::Assertions ()) {
    Texts.push_back (Assertion.Description);
  }
  EXPECT_THAT (Texts, ElementsAre ("Anullptr + x__null + _nullptr + Z9nullptr != 0", "((void *) 0) != 0"));
}

TEST_F (DebugReportTest, AssertEfiErrorPrintsThenAsserts)
{
  // Has to stay directly above the assertion it describes, because the expected line is computed
  // as this line plus one.
  UINT32 Line = __LINE__ + 1;
  ASSERT_EFI_ERROR (EFI_NOT_FOUND);
  // The variant with an explicit line number; 518 must come back in the fourth record.
  ASSERT_EFI_ERROR_AT (EFI_OUT_OF_RESOURCES, 518);
  ASSERT_EFI_ERROR (EFI_SUCCESS);
  ASSERT_EFI_ERROR (EFI_WARN_BUFFER_TOO_SMALL);  // a warning is no error

  const auto &Records = Emu::StatusCodes ();
  // Each of the two failing statuses gives a debug message and then an assertion. EFI_SUCCESS and
  // the warning add nothing.
  ASSERT_EQ (Records.size (), 4u);
  EXPECT_EQ (Records[0].Type, (UINT32)EFI_DEBUG_CODE);
  EXPECT_EQ (DecodeDebug (Records[0]).Level, (UINT32)DEBUG_ERROR);
  EXPECT_EQ (Records[0].Text, "\nASSERT_EFI_ERROR (Status = Not Found)\n");
  EXPECT_EQ (Records[1].Type, ASSERT_CODE_TYPE);
  EXPECT_EQ (AssertLine (Records[1]), Line);
  EXPECT_EQ (Records[2].Text, "\nASSERT_EFI_ERROR (Status = Out of Resources)\n");
  EXPECT_EQ (AssertLine (Records[3]), 518u);
  for (const auto &Assertion : Emu::Assertions ()) {
    // The description is the same for any status, so the status itself can be learned only from
    // the debug message sent just before.
    EXPECT_EQ (Assertion.Description, "!EFI_ERROR (Status)");
    EXPECT_EQ (Assertion.File, "Tests\\Debug\\DebugReport");
  }
}

TEST_F (DebugReportTest, AssertEfiErrorEvaluatesItsArgumentOnce)
{
  int Calls = 0;
  // The status is needed for the check and again for the message, so a macro that repeated its
  // argument would count more than one call. The inner parentheses keep the comma expression a
  // single macro argument.
  ASSERT_EFI_ERROR ((++Calls, EFI_ABORTED));
  EXPECT_EQ (Calls, 1);
}

struct CUT_CASE : NAMED_CASE {
  size_t      FileLength;
  size_t      DescriptionLength;
  // Characters of the path that remain in the record, without the terminator.
  size_t      KeptFile;
  size_t      KeptDescription;
};

class AssertCutTest : public PlatformTest, public ::testing::WithParamInterface<CUT_CASE> {};

// The strings share 200 - 40 - 2 = 158 characters, the 2 being their terminators. The path is
// served first and the description gets what is left, so a long path can push the description out
// entirely.
TEST_P (AssertCutTest, RecordStaysWithin200BytesWithBothStringsTerminated)
{
  const auto &Case = GetParam ();
  std::string File (Case.FileLength, 'f');
  std::string Description (Case.DescriptionLength, 'd');
  // Called directly because the ASSERT macro takes path and description from the source and could
  // not supply strings of chosen lengths.
  DebugAssert (File.c_str (), 7, Description.c_str ());

  ASSERT_EQ (Emu::StatusCodes ().size (), 1u);
  const auto &Data = Emu::StatusCodes ()[0].Data;
  EXPECT_EQ (Data.size (), 40 + Case.KeptFile + 1 + Case.KeptDescription + 1);
  EXPECT_LE (Data.size (), 200u);
  ASSERT_THAT (Emu::Assertions (), ::testing::SizeIs (1));
  EXPECT_EQ (Emu::Assertions ()[0].File, std::string (Case.KeptFile, 'f'));
  EXPECT_EQ (Emu::Assertions ()[0].Description, std::string (Case.KeptDescription, 'd'));
  // Even after a cut the last byte is a terminator, so a reader can treat the description as a C
  // string.
  EXPECT_EQ (Data.back (), 0);
}

// A 100-character path leaves 58 for the description, so 58 fit and the 59th is cut. A
// 20-character path leaves 138 of 1000. At 158 the path takes all the room, and the description
// shrinks to its terminator.
INSTANTIATE_TEST_SUITE_P (
  Lengths,
  AssertCutTest,
  ::testing::Values (
    CUT_CASE { { "BothFit" }, 30, 40, 30, 40 },
    CUT_CASE { { "ExactlyFull" }, 100, 58, 100, 58 },
    CUT_CASE { { "DescriptionCut" }, 100, 59, 100, 58 },
    CUT_CASE { { "LongDescription" }, 20, 1000, 20, 138 },
    CUT_CASE { { "PathFillsTheRoom" }, 158, 10, 158, 0 },
    CUT_CASE { { "PathCutToo" }, 1000, 1000, 158, 0 },
    CUT_CASE { { "EmptyStrings" }, 0, 0, 0, 0 }
    ),
  CaseName ()
  );

// ---------------------------------------------------------------------------------------------
// ReportStatusCodeEx

TEST_F (DebugReportTest, ReportCarriesHeaderDataAndDefaults)
{
  const UINT8 Data[] = { 1, 2, 3, 4, 5 };
  static EFI_GUID Other = { 0x11111111, 0x2222, 0x3333, { 4, 4, 4, 4, 4, 4, 4, 4 } };
  // Both GUID arguments are NULL, so the report falls back on the module's caller id and
  // gEfiStatusCodeSpecificDataGuid.
  EXPECT_EQ (ReportStatusCodeEx (EFI_PROGRESS_CODE, 0x01020304, 9, NULL, NULL, Data, sizeof (Data)), EFI_SUCCESS);
  // NULL data is valid together with size 0. The given data type still reaches the record,
  // although no data follows it.
  EXPECT_EQ (ReportStatusCodeEx (EFI_PROGRESS_CODE, 0x01020304, 9, &Other, &Other, NULL, 0), EFI_SUCCESS);

  const auto &Records = Emu::StatusCodes ();
  ASSERT_EQ (Records.size (), 2u);
  EXPECT_EQ (Records[0].Instance, 9u);
  EXPECT_TRUE (SameGuid (Records[0].CallerId, CallerId));
  EXPECT_TRUE (SameGuid (Records[0].DataType, gEfiStatusCodeSpecificDataGuid));
  EXPECT_EQ (Records[0].Data, std::vector<UINT8> (Data, Data + sizeof (Data)));
  EXPECT_TRUE (SameGuid (Records[1].CallerId, Other));
  EXPECT_TRUE (SameGuid (Records[1].DataType, Other));
  EXPECT_THAT (Records[1].Data, IsEmpty ());
}

TEST_F (DebugReportTest, OversizedOrMissingDataIsRefused)
{
  // One byte more than a report may carry. The last call passes the same buffer with a size one
  // lower and is accepted, which pins the limit as inclusive.
  std::vector<UINT8> Big (REPORT_STATUS_CODE_EXTENDED_DATA_MAX + 1, 0xAB);
  EXPECT_EQ (ReportStatusCodeEx (EFI_PROGRESS_CODE, 1, 0, NULL, NULL, Big.data (), Big.size ()), EFI_INVALID_PARAMETER);
  // NULL with a size other than zero is refused, whereas NULL with size 0 in the test above is a
  // report without data.
  EXPECT_EQ (ReportStatusCodeEx (EFI_PROGRESS_CODE, 1, 0, NULL, NULL, NULL, 4), EFI_INVALID_PARAMETER);
  EXPECT_THAT (Emu::StatusCodes (), IsEmpty ());
  EXPECT_EQ (ReportStatusCodeEx (EFI_PROGRESS_CODE, 1, 0, NULL, NULL, Big.data (), Big.size () - 1), EFI_SUCCESS);
  EXPECT_EQ (Emu::StatusCodes ().size (), 1u);
}

TEST_F (DebugReportTest, ReportingAllocatesNothing)
{
  // Two figures are compared because memory allocated and freed again would leave the outstanding
  // amount unchanged but raise the allocation count.
  auto Before = Emu::PoolStats ();
  DEBUG ((DEBUG_INFO, "%a %d\n", "x", 1));
  ASSERT (FALSE);
  ASSERT_EFI_ERROR (EFI_DEVICE_ERROR);
  auto After = Emu::PoolStats ();
  EXPECT_EQ (After.Allocations, Before.Allocations);
  EXPECT_EQ (After.Outstanding, Before.Outstanding);
  // One record from DEBUG, one from ASSERT and two from ASSERT_EFI_ERROR. Without this check,
  // reports that were silently dropped would also pass as allocating nothing.
  EXPECT_EQ (Emu::StatusCodes ().size (), 4u);
}

// Follows from reporting without allocations: a message about exhausted memory can still be sent
// at the moment it matters.
TEST_F (DebugReportTest, ReportsWorkWhenPoolIsExhausted)
{
  Emu::FailAllocation (1, true);
  DEBUG ((DEBUG_ERROR, "out of memory\n"));
  EXPECT_THAT (Emu::DebugMessages (), ElementsAre ("out of memory\n"));
}

TEST_F (DebugReportTest, ProtocolIsLookedUpUntilFoundThenKept)
{
  // Missing at first: reports are dropped and every report looks again.
  Emu::RemoveProtocol (gEfiStatusCodeRuntimeProtocolGuid);
  UINTN Lookups = Emu::CallCount ("LocateProtocol");
  DEBUG ((DEBUG_INFO, "lost 1\n"));
  DEBUG ((DEBUG_INFO, "lost 2\n"));
  // One lookup per message: a failed lookup is not remembered, so a protocol installed later is
  // still found.
  EXPECT_EQ (Emu::CallCount ("LocateProtocol"), Lookups + 2);

  Emu::InstallProtocol (gEfiStatusCodeRuntimeProtocolGuid, Emu::StatusCodeProtocol ());
  DEBUG ((DEBUG_INFO, "found\n"));
  DEBUG ((DEBUG_INFO, "kept\n"));
  EXPECT_THAT (Emu::DebugMessages (), ElementsAre ("found\n", "kept\n"));
  // The third lookup belongs to "found"; "kept" used the pointer remembered from it and added
  // none.
  EXPECT_EQ (Emu::CallCount ("LocateProtocol"), Lookups + 3);
}

TEST_F (DebugReportTest, NoLookupAboveNotify)
{
  // LocateProtocol is not allowed at TPL_HIGH_LEVEL: the report is dropped without a lookup and
  // the next report at a lower level finds the protocol.
  UINTN Lookups = Emu::CallCount ("LocateProtocol");
  EFI_TPL Old = gBS->RaiseTPL (TPL_HIGH_LEVEL);
  DEBUG ((DEBUG_INFO, "high\n"));
  gBS->RestoreTPL (Old);
  EXPECT_EQ (Emu::CallCount ("LocateProtocol"), Lookups);
  EXPECT_THAT (Emu::StatusCodes (), IsEmpty ());

  // This message makes the successful lookup. It has to come before the second one at
  // TPL_HIGH_LEVEL, which relies on the remembered protocol.
  Old = gBS->RaiseTPL (TPL_NOTIFY);
  DEBUG ((DEBUG_INFO, "notify\n"));
  gBS->RestoreTPL (Old);
  // Once found, the protocol serves at any level.
  Old = gBS->RaiseTPL (TPL_HIGH_LEVEL);
  DEBUG ((DEBUG_INFO, "high again\n"));
  gBS->RestoreTPL (Old);
  EXPECT_THAT (Emu::DebugMessages (), ElementsAre ("notify\n", "high again\n"));
}

// Nothing is reported before boot services end, so no protocol has been remembered and finding one
// would need a boot service. The message is dropped instead.
TEST_F (DebugReportTest, NoLookupAfterBootServicesEnded)
{
  Emu::SignalExitBootServices ();
  // ExitBootServices leaves the system table without boot services; none may be called now.
  Emu::SystemTable ()->BootServices = nullptr;
  DEBUG ((DEBUG_ERROR, "late\n"));
  EXPECT_THAT (Emu::StatusCodes (), IsEmpty ());
}

TEST_F (DebugReportTest, FoundProtocolServesAfterBootServicesEnded)
{
  // This message is what makes the later one possible: it looks the protocol up while boot
  // services still exist, and the remembered pointer serves afterwards.
  DEBUG ((DEBUG_ERROR, "early\n"));
  Emu::SignalExitBootServices ();
  Emu::SystemTable ()->BootServices = nullptr;
  DEBUG ((DEBUG_ERROR, "late\n"));
  EXPECT_THAT (Emu::DebugMessages (), ElementsAre ("early\n", "late\n"));
}

// A plain TEST without the fixture, so that no setup prepares the service tables first. Both a
// debug message and a failed assertion have to return without using them.
TEST (DebugReportBeforeConstructors, IsDroppedQuietly)
{
  // gST is not set before the first constructor has run.
  Emu::Reset ();
  DEBUG ((DEBUG_ERROR, "too early\n"));
  ASSERT (FALSE);
  EXPECT_THAT (Emu::StatusCodes (), IsEmpty ());
}


// DebugPrint called directly, not through DEBUG, applies the current level itself.
TEST_F (DebugReportTest, DebugPrintCalledDirectlyNeedsABitOfTheCurrentLevel)
{
  SetLevel (0x8800004F);
  DebugPrint (DEBUG_VERBOSE, "verbose\n");
  DebugPrint (DEBUG_POOL | DEBUG_VERBOSE, "pool\n");
  DebugPrint (DEBUG_INFO, "info\n");
  EXPECT_THAT (Emu::DebugMessages (), ElementsAre ("info\n"));
}

}  // namespace
