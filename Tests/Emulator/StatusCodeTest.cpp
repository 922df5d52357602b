// The status code router: every report kept whole, debug and assertion records read back as text.
#include "Platform/Emulator/EmuTest.h"

#include <Protocol/StatusCode.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using Emu::EmulatorTest;

EFI_GUID mCaller = { 0xdf6ea743, 0xb5a9, 0x42bc, { 0x8e, 0xb1, 0x11, 0x56, 0x28, 0x03, 0x6e, 0x6d } };

constexpr UINT32 DEBUG_TYPE  = EFI_DEBUG_CODE;
constexpr UINT32 DEBUG_VALUE = EFI_SOFTWARE_DXE_BS_DRIVER | EFI_DC_UNSPECIFIED;
constexpr UINT32 ASSERT_TYPE  = EFI_ERROR_CODE | EFI_ERROR_UNRECOVERED;
constexpr UINT32 ASSERT_VALUE = EFI_SOFTWARE_DXE_BS_DRIVER | EFI_SW_EC_ILLEGAL_SOFTWARE_STATE;

class StatusCodeTest : public EmulatorTest {
protected:
  EFI_STATUS_CODE_PROTOCOL *Router = nullptr;

  // The base SetUp goes first, and Router is null until the lookup succeeds; a fatal failure here
  // makes gtest skip the body, so no case calls through a null pointer.
  void SetUp () override
  {
    EmulatorTest::SetUp ();
    VOID *Interface = nullptr;
    ASSERT_EQ (Emu::BootServices ()->LocateProtocol (&gEfiStatusCodeRuntimeProtocolGuid, nullptr, &Interface), EFI_SUCCESS);
    Router = static_cast<EFI_STATUS_CODE_PROTOCOL *> (Interface);
  }

  // A header and the record behind it, as the reporting library sends them.
  EFI_STATUS Report (UINT32 Type, UINT32 Value, const EFI_GUID &DataType, const std::vector<UINT8> &Record,
                     EFI_GUID *Caller = &mCaller)
  {
    // Header and record must lie in one piece, as the receiver finds the record right behind the
    // header: 20 + 3 = 23 bytes for a record of 3.
    std::vector<UINT8> Buffer (sizeof (EFI_STATUS_CODE_DATA) + Record.size ());
    // Size counts the record alone, without the header, and has 16 bits, so a record must stay
    // below 64 KiB.
    EFI_STATUS_CODE_DATA Header = { sizeof (EFI_STATUS_CODE_DATA), static_cast<UINT16> (Record.size ()), DataType };
    std::memcpy (Buffer.data (), &Header, sizeof (Header));
    std::memcpy (Buffer.data () + sizeof (Header), Record.data (), Record.size ());
    // Buffer is gone after the return, so the router has to copy what it keeps.
    return Router->ReportStatusCode (Type, Value, 0, Caller, reinterpret_cast<EFI_STATUS_CODE_DATA *> (Buffer.data ()));
  }

  // Lays out a debug record: the fixed EFI_DEBUG_INFO, then the format string with its zero. Slots
  // must not have more values than Info.Slots has room for; the unused ones stay zero.
  static std::vector<UINT8> DebugRecord (UINT32 Level, const char *Format, std::vector<UINT64> Slots)
  {
    EFI_DEBUG_INFO Info {};
    Info.ErrorLevel = Level;
    std::copy (Slots.begin (), Slots.end (), Info.Slots);
    std::vector<UINT8> Record (sizeof (Info));
    std::memcpy (Record.data (), &Info, sizeof (Info));
    Record.insert (Record.end (), Format, Format + std::strlen (Format) + 1);
    return Record;
  }

  // Lays out an assertion record: the fixed part, then file and description, each with its zero,
  // which is how a reader tells where one ends and the next begins.
  static std::vector<UINT8> AssertRecord (UINT32 Line, const std::string &File, const std::string &Description)
  {
    // Whatever the line number does not overwrite stays 0xCC, so decoding may not depend on other
    // bytes being zero.
    std::vector<UINT8> Record (sizeof (EFI_DEBUG_ASSERT_DATA), 0xCC);
    std::memcpy (Record.data () + offsetof (EFI_DEBUG_ASSERT_DATA, LineNumber), &Line, sizeof (Line));
    Record.insert (Record.end (), File.c_str (), File.c_str () + File.size () + 1);
    Record.insert (Record.end (), Description.c_str (), Description.c_str () + Description.size () + 1);
    return Record;
  }
};

TEST_F (StatusCodeTest, KeepsEveryFieldOfEveryReport)
{
  std::vector<UINT8> Data = { 1, 2, 3 };
  // mCaller doubles as the data type here. It is neither the debug nor the assertion type, so the
  // record is kept as bytes and Text stays empty.
  ASSERT_EQ (Report (EFI_PROGRESS_CODE, 0x01020304, mCaller, Data), EFI_SUCCESS);
  ASSERT_EQ (Router->ReportStatusCode (EFI_ERROR_CODE, 7, 3, nullptr, nullptr), EFI_SUCCESS);
  const auto &Records = Emu::StatusCodes ();
  ASSERT_EQ (Records.size (), 2u);
  EXPECT_EQ (Records[0].Type, static_cast<UINT32> (EFI_PROGRESS_CODE));
  EXPECT_EQ (Records[0].Value, 0x01020304u);
  EXPECT_TRUE (Records[0].HasCallerId);
  EXPECT_EQ (std::memcmp (&Records[0].CallerId, &mCaller, sizeof (EFI_GUID)), 0);
  EXPECT_TRUE (Records[0].HasData);
  EXPECT_EQ (Records[0].HeaderSize, sizeof (EFI_STATUS_CODE_DATA));
  EXPECT_EQ (std::memcmp (&Records[0].DataType, &mCaller, sizeof (EFI_GUID)), 0);
  EXPECT_EQ (Records[0].Data, Data);
  EXPECT_TRUE (Records[0].Text.empty ());
  EXPECT_EQ (Records[1].Instance, 3u);
  EXPECT_FALSE (Records[1].HasCallerId);
  EXPECT_FALSE (Records[1].HasData);
  Emu::ClearStatusCodes ();
  EXPECT_TRUE (Emu::StatusCodes ().empty ());
}

// The string argument is a pointer that dies with the caller's frame: the text is made at once.
TEST_F (StatusCodeTest, DebugRecordIsFormattedWhileReported)
{
  {
    // Name is destroyed at the end of this block, before Text is read; formatting any later would
    // follow a dangling pointer.
    std::string Name = "Tarnel";
    UINT64 Pointer = reinterpret_cast<UINTN> (Name.c_str ());
    // The slots feed the format in order: %a takes the string's address, %r turns EFI_NOT_FOUND
    // into Not Found, and %x gives 1F in capitals.
    ASSERT_EQ (Report (DEBUG_TYPE, DEBUG_VALUE, gEfiStatusCodeDataTypeDebugGuid,
                       DebugRecord (0x40, "%a ExtractConfig() %r 0x%x\n", { Pointer, EFI_NOT_FOUND, 0x1F })),
              EFI_SUCCESS);
  }
  Report (DEBUG_TYPE, DEBUG_VALUE, gEfiStatusCodeDataTypeDebugGuid, DebugRecord (0x80000000, "error %d\n", { 5 }));
  EXPECT_EQ (Emu::StatusCodes ()[0].Text, "Tarnel ExtractConfig() Not Found 0x1F\n");
  // The argument picks one error level; DebugText below joins both messages in the order reported.
  EXPECT_EQ (Emu::DebugMessages (0x40), (std::vector<std::string> { "Tarnel ExtractConfig() Not Found 0x1F\n" }));
  EXPECT_EQ (Emu::DebugMessages (0x80000000), (std::vector<std::string> { "error 5\n" }));
  EXPECT_EQ (Emu::DebugText (), "Tarnel ExtractConfig() Not Found 0x1F\nerror 5\n");
  EXPECT_TRUE (Emu::Assertions ().empty ());
}

TEST_F (StatusCodeTest, AssertionRecordIsDecoded)
{
  Report (ASSERT_TYPE, ASSERT_VALUE, gEfiStatusCodeSpecificDataGuid,
          AssertRecord (182, "ConfigUtility\\TarnelDxe\\Tarnel", "Private != ((void *) 0)"));
  auto Found = Emu::Assertions ();
  ASSERT_EQ (Found.size (), 1u);
  EXPECT_EQ (Found[0].File, "ConfigUtility\\TarnelDxe\\Tarnel");
  EXPECT_EQ (Found[0].Line, 182u);
  EXPECT_EQ (Found[0].Description, "Private != ((void *) 0)");
  EXPECT_EQ (Emu::StatusCodes ()[0].Text, "ASSERT ConfigUtility\\TarnelDxe\\Tarnel(182): Private != ((void *) 0)\n");
  EXPECT_TRUE (Emu::DebugMessages ().empty ());
}

// Records that the module could never have meant are kept, and recorded as misuse.
TEST_F (StatusCodeTest, MalformedRecordsAreReported)
{
  std::vector<UINT8> NoTerminator = DebugRecord (0x40, "x", {});
  // Overwrites the terminating zero, so the format string runs to the end of the record without
  // one.
  NoTerminator.back () = 'y';
  Report (DEBUG_TYPE, DEBUG_VALUE, gEfiStatusCodeDataTypeDebugGuid, NoTerminator);
  std::vector<UINT8> ShortAssert = AssertRecord (1, "f", "d");
  // Drops the zero behind the description; the file name keeps its own.
  ShortAssert.pop_back ();
  Report (ASSERT_TYPE, ASSERT_VALUE, gEfiStatusCodeSpecificDataGuid, ShortAssert);
  EXPECT_EQ (Emu::StatusCodes ().size (), 2u);
  EXPECT_TRUE (Emu::Assertions ().empty ());
  EXPECT_EQ (Emu::Failures ().size (), 2u);
  Emu::ClearFailures ();
}

TEST_F (StatusCodeTest, InjectedFaultAndRuntimeUse)
{
  // The fault hits one call and the refused report leaves no record, so the single record at the
  // end comes from the second call.
  ASSERT_TRUE (Emu::FailService ("ReportStatusCode", EFI_DEVICE_ERROR));
  EXPECT_EQ (Router->ReportStatusCode (EFI_PROGRESS_CODE, 1, 0, nullptr, nullptr), EFI_DEVICE_ERROR);
  EXPECT_TRUE (Emu::StatusCodes ().empty ());
  Emu::SignalExitBootServices ();
  EXPECT_EQ (Router->ReportStatusCode (EFI_PROGRESS_CODE, 1, 0, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_EQ (Emu::StatusCodes ().size (), 1u);
  EXPECT_EQ (Emu::CallCount ("ReportStatusCode"), 2u);
}

}  // namespace
