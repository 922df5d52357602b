// The status code router: the PI status code runtime protocol, keeping every record. Debug and
// assertion records are turned back into text while ReportStatusCode runs, because the string
// arguments of a debug record are pointers that are only valid during the call.
#include "Platform/Emulator/EmuInternal.h"

#include <Library/PrintLib.h>
#include <Protocol/StatusCode.h>

#include <cstdio>
#include <cstdlib>

namespace Emu {
namespace Internal {
namespace {

// Room for a message whose %a and %s arguments are long.
constexpr UINTN RENDER_LIMIT = 4096;

// Holds what the router has heard, in one static object. EmuReportStatusCode copies each accepted
// report into Records and adds text for debug and assertion records. The query functions further
// down filter Records, and ResetStatusCode replaces the whole state. Protocol lives here too, so
// its address stays the same across resets.
struct ROUTER {
  EFI_STATUS_CODE_PROTOCOL         Protocol {};
  std::vector<STATUS_CODE_RECORD>  Records;
  bool                             Echo = false;  // EMU_VERBOSE: rendered text also goes to stderr
};

ROUTER mRouter;

// Text of an EFI_DEBUG_INFO record, formatted with its own slots.
bool RenderDebug (const std::vector<UINT8> &Data, UINT32 *Level, std::string *Text)
{
  // The format string starts right after the fixed part, so at least one byte must follow it.
  if (Data.size () <= EFI_DEBUG_INFO_FORMAT_OFFSET) {
    return false;
  }
  const CHAR8 *Format = reinterpret_cast<const CHAR8 *> (Data.data () + EFI_DEBUG_INFO_FORMAT_OFFSET);
  UINTN FormatRoom = Data.size () - EFI_DEBUG_INFO_FORMAT_OFFSET;
  // AsciiBSPrint reads the format up to its NUL, so a terminator has to lie inside the record or
  // the read would run past the vector.
  if (memchr (Format, 0, FormatRoom) == nullptr) {
    return false;
  }
  // The record is packed: its slots are not 8-byte aligned.
  UINT64 Slots[EFI_DEBUG_INFO_SLOT_COUNT];
  std::memcpy (Slots, Data.data () + offsetof (EFI_DEBUG_INFO, Slots), sizeof (Slots));
  std::memcpy (Level, Data.data () + offsetof (EFI_DEBUG_INFO, ErrorLevel), sizeof (*Level));
  CHAR8 Buffer[RENDER_LIMIT];
  AsciiBSPrint (Buffer, sizeof (Buffer), Format, Slots, EFI_DEBUG_INFO_SLOT_COUNT);
  *Text  = Buffer;
  return true;
}

// File, line and description of an EFI_DEBUG_ASSERT_DATA record.
bool DecodeAssertion (const std::vector<UINT8> &Data, ASSERTION *Assertion)
{
  // Two NUL-terminated strings follow the fixed part, file name first. With "a.c" and "x>0" the
  // first NUL is at offset 3 of the strings, the description starts at 4 and its NUL is at 7.
  constexpr UINTN Strings = sizeof (EFI_DEBUG_ASSERT_DATA);
  if (Data.size () <= Strings) {
    return false;
  }
  const char *File = reinterpret_cast<const char *> (Data.data () + Strings);
  const char *End  = reinterpret_cast<const char *> (Data.data () + Data.size ());
  const char *FileEnd = static_cast<const char *> (memchr (File, 0, End - File));
  if (FileEnd == nullptr) {
    return false;
  }
  const char *Description = FileEnd + 1;
  // If the file name's NUL is the last byte, Description equals End and the record is rejected as
  // having no description.
  const char *DescriptionEnd = (Description < End) ? static_cast<const char *> (memchr (Description, 0, End - Description)) : nullptr;
  if (DescriptionEnd == nullptr) {
    return false;
  }
  UINT32 Line;
  std::memcpy (&Line, Data.data () + offsetof (EFI_DEBUG_ASSERT_DATA, LineNumber), sizeof (Line));
  *Assertion = { std::string (File, FileEnd), Line, std::string (Description, DescriptionEnd) };
  return true;
}

// HasData is tested first because DataType is filled in only for reports that came with data.
bool IsDebugRecord (const STATUS_CODE_RECORD &Record)
{
  return Record.HasData && SameGuid (Record.DataType, gEfiStatusCodeDataTypeDebugGuid);
}

bool IsAssertRecord (const STATUS_CODE_RECORD &Record)
{
  // Only the masked parts of Type and Value are compared, so severity bits in Type and the class
  // bits in Value do not matter. A Type of 0x90000002 still counts as EFI_ERROR_CODE.
  return Record.HasData && ((Record.Type & EFI_STATUS_CODE_TYPE_MASK) == EFI_ERROR_CODE) &&
         SameGuid (Record.DataType, gEfiStatusCodeSpecificDataGuid) &&
         ((Record.Value & EFI_STATUS_CODE_OPERATION_MASK) == EFI_SW_EC_ILLEGAL_SOFTWARE_STATE);
}

// Builds a record that owns copies of the caller's data, adds text where the record kind has one,
// and stores it. A refused call or a bad data header returns before anything is stored.
EFI_STATUS EFIAPI EmuReportStatusCode (IN EFI_STATUS_CODE_TYPE Type, IN EFI_STATUS_CODE_VALUE Value, IN UINT32 Instance,
                                       IN EFI_GUID *CallerId, IN EFI_STATUS_CODE_DATA *Data)
{
  EFI_STATUS Status;
  // A runtime protocol: it still works after ExitBootServices.
  if (ServiceRefused ("ReportStatusCode", &Status, false)) {
    return Status;
  }
  STATUS_CODE_RECORD Record {};
  Record.Type        = Type;
  Record.Value       = Value;
  Record.Instance    = Instance;
  Record.HasCallerId = CallerId != nullptr;
  if (CallerId != nullptr) {
    Record.CallerId = *CallerId;
  }
  if (Data != nullptr) {
    EFI_STATUS_CODE_DATA Header;
    // Copied out so that the fields can be read whatever the alignment of the caller's buffer.
    std::memcpy (&Header, Data, sizeof (Header));
    if (Header.HeaderSize < sizeof (EFI_STATUS_CODE_DATA)) {
      Fail ("ReportStatusCode: data header of " + std::to_string (Header.HeaderSize) + " bytes");
      return EFI_INVALID_PARAMETER;
    }
    // The payload begins where the header says it ends, which allows a header longer than the
    // structure. With HeaderSize 20 and Size 8, bytes 20 to 27 are kept.
    const UINT8 *Bytes = reinterpret_cast<const UINT8 *> (Data) + Header.HeaderSize;
    Record.HasData    = true;
    Record.HeaderSize = Header.HeaderSize;
    Record.DataType   = Header.Type;
    Record.Data.assign (Bytes, Bytes + Header.Size);
  }
  if (IsDebugRecord (Record)) {
    UINT32 Level;
    // A malformed record does not end the call here: once Fail returns, the record is stored with
    // an empty Text.
    if (!RenderDebug (Record.Data, &Level, &Record.Text)) {
      Fail ("ReportStatusCode: malformed debug record of " + std::to_string (Record.Data.size ()) + " bytes");
    }
  } else if (IsAssertRecord (Record)) {
    ASSERTION Assertion;
    if (DecodeAssertion (Record.Data, &Assertion)) {
      Record.Text = "ASSERT " + Assertion.File + "(" + std::to_string (Assertion.Line) + "): " + Assertion.Description + "\n";
    } else {
      Fail ("ReportStatusCode: malformed assertion record of " + std::to_string (Record.Data.size ()) + " bytes");
    }
  }
  if (mRouter.Echo && !Record.Text.empty ()) {
    std::fputs (Record.Text.c_str (), stderr);
  }
  // This has to stay last, because the move empties Record and the echo above still needs its
  // Text.
  mRouter.Records.push_back (std::move (Record));
  return EFI_SUCCESS;
}

}  // namespace

void ResetStatusCode ()
{
  // The assignment also clears the protocol's function pointer, so the pointer must be set after
  // it and before the protocol is installed.
  mRouter = ROUTER {};
  mRouter.Protocol.ReportStatusCode = EmuReportStatusCode;
  mRouter.Echo = std::getenv ("EMU_VERBOSE") != nullptr;
  DeclareService ("ReportStatusCode");
  InstallProtocol (gEfiStatusCodeRuntimeProtocolGuid, &mRouter.Protocol);
}

}  // namespace Internal

using namespace Internal;

// Returns the live vector, not a copy. A later report can reallocate it, so references to its
// elements must not be kept across calls that may report.
const std::vector<STATUS_CODE_RECORD> &StatusCodes ()
{
  EnsurePlatform ();
  return mRouter.Records;
}

void ClearStatusCodes ()
{
  EnsurePlatform ();
  mRouter.Records.clear ();
}

// A message is included if its level shares at least one bit with LevelMask, so a mask of 0
// selects nothing. Messages come in report order.
std::vector<std::string> DebugMessages (UINT32 LevelMask)
{
  std::vector<std::string> Messages;
  for (const STATUS_CODE_RECORD &Record : StatusCodes ()) {
    // The text was made at report time; the record's string arguments are gone by now.
    UINT32 Level;
    // The size test keeps the read of the level inside the record; records too short for a format
    // are skipped.
    if (IsDebugRecord (Record) && (Record.Data.size () > EFI_DEBUG_INFO_FORMAT_OFFSET)) {
      std::memcpy (&Level, Record.Data.data (), sizeof (Level));
      if ((Level & LevelMask) != 0) {
        Messages.push_back (Record.Text);
      }
    }
  }
  return Messages;
}

// Adds no separator: line breaks come only from the messages themselves.
std::string DebugText (UINT32 LevelMask)
{
  std::string Text;
  for (const std::string &Message : DebugMessages (LevelMask)) {
    Text += Message;
  }
  return Text;
}

// Decodes Data again instead of parsing Text. This works after the call because an assertion
// record holds its strings inline. Malformed records are left out.
std::vector<ASSERTION> Assertions ()
{
  std::vector<ASSERTION> Found;
  for (const STATUS_CODE_RECORD &Record : StatusCodes ()) {
    ASSERTION Assertion;
    if (IsAssertRecord (Record) && DecodeAssertion (Record.Data, &Assertion)) {
      Found.push_back (Assertion);
    }
  }
  return Found;
}

VOID *StatusCodeProtocol ()
{
  EnsurePlatform ();
  return &mRouter.Protocol;
}

}  // namespace Emu
