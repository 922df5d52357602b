// Status-code listener: the module reports its DEBUG messages and failed assertions as status
// codes only, so this is where they become text.
#include "Harness.h"

#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/PrintLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Protocol/RscHandler.h>

namespace {

EFI_RSC_HANDLER_PROTOCOL *mRscHandler;

// Length of the NUL-terminated string at Text, or Limit when there is no NUL within Limit bytes.
UINTN BoundedLength (CONST CHAR8 *Text, UINTN Limit)
{
  UINTN Length = 0;
  while ((Length < Limit) && (Text[Length] != '\0')) {
    Length++;
  }
  return Length;
}

// The characters a message may hold that would break its line, and how the line shows them.
struct ESCAPE {
  CHAR8  Raw;
  CHAR8  Shown;
};
constexpr ESCAPE kEscapes[] = { { '\n', 'n' }, { '\r', 'r' }, { '\t', 't' }, { '\\', '\\' } };

// One "TARNEL-LOG level text" line per message, the text whole, its line feeds, carriage
// returns, tabs and backslashes written as \n, \r, \t and \\: the runner sees the exact text.
VOID PrintMessage (UINT32 Level, CONST CHAR8 *Text)
{
  HarnessPrint ("TARNEL-LOG %08x ", Level);
  CONST CHAR8 *Start = Text;
  for (CONST CHAR8 *Cursor = Text; *Cursor != '\0'; Cursor++) {
    for (CONST ESCAPE &Escape : kEscapes) {
      if (*Cursor == Escape.Raw) {
        CONST CHAR8 Shown[2] = { '\\', Escape.Shown };
        HarnessWrite (Start, (UINTN)(Cursor - Start));
        HarnessWrite (Shown, sizeof (Shown));
        Start = Cursor + 1;
      }
    }
  }
  HarnessWrite (Start, AsciiStrLen (Start));
  HarnessWrite ("\n", 1);
}

VOID PrintDebugRecord (CONST UINT8 *Record, UINTN Size)
{
  if (Size <= EFI_DEBUG_INFO_FORMAT_OFFSET) {
    HarnessPrint ("TARNEL-LOG-BAD debug record of %u bytes\n", (UINT32)Size);
    return;
  }
  EFI_DEBUG_INFO Info;
  CopyMem (&Info, Record, sizeof (Info));
  CONST CHAR8 *Format      = reinterpret_cast<CONST CHAR8 *>(Record) + EFI_DEBUG_INFO_FORMAT_OFFSET;
  UINTN        FormatLimit = Size - EFI_DEBUG_INFO_FORMAT_OFFSET;
  if (BoundedLength (Format, FormatLimit) == FormatLimit) {
    HarnessPrint ("TARNEL-LOG-BAD debug record without a terminated format\n");
    return;
  }
  // The %a/%s arguments point into the reporter's memory, still valid while the report runs.
  CHAR8 Text[512];
  AsciiBSPrint (Text, sizeof (Text), Format, Info.Slots, EFI_DEBUG_INFO_SLOT_COUNT);
  PrintMessage (Info.ErrorLevel, Text);
}

VOID PrintAssertRecord (CONST UINT8 *Record, UINTN Size)
{
  constexpr UINTN kLineOffset = 20;
  constexpr UINTN kFileOffset = 40;
  if (Size <= kFileOffset) {
    HarnessPrint ("TARNEL-ASSERT-BAD assertion record of %u bytes\n", (UINT32)Size);
    return;
  }
  UINT32       Line       = ReadUnaligned32 (reinterpret_cast<CONST UINT32 *>(Record + kLineOffset));
  CONST CHAR8 *File       = reinterpret_cast<CONST CHAR8 *>(Record + kFileOffset);
  UINTN        Limit      = Size - kFileOffset;
  UINTN        FileLength = BoundedLength (File, Limit);
  if (FileLength + 1 >= Limit) {
    HarnessPrint ("TARNEL-ASSERT-BAD assertion record without a description\n");
    return;
  }
  CONST CHAR8 *Description       = File + FileLength + 1;
  UINTN        DescriptionLength = BoundedLength (Description, Limit - FileLength - 1);
  HarnessPrint ("TARNEL-ASSERT ");
  HarnessWrite (File, FileLength);
  HarnessPrint ("(%u): ", Line);
  HarnessWrite (Description, DescriptionLength);
  HarnessWrite ("\n", 1);
}

EFI_STATUS EFIAPI StatusCodeListener (
  IN EFI_STATUS_CODE_TYPE   CodeType,
  IN EFI_STATUS_CODE_VALUE  Value,
  IN UINT32                 Instance,
  IN EFI_GUID               *CallerId,
  IN EFI_STATUS_CODE_DATA   *Data)
{
  (VOID)Instance;
  if ((Data == NULL) || (Data->HeaderSize < sizeof (EFI_STATUS_CODE_DATA))) {
    return EFI_SUCCESS;
  }
  // The firmware's own modules report too (their error codes carry data of the same type as an
  // assertion's): only what the driver sends under its file GUID is the driver's. Their debug and
  // error codes get one line each; their progress codes none.
  UINT32 Class = CodeType & EFI_STATUS_CODE_TYPE_MASK;
  if ((CallerId == NULL) || !CompareGuid (CallerId, &gHarnessDriverFileGuid)) {
    if (Class != EFI_PROGRESS_CODE) {
      HarnessPrint ("TARNEL-REPORT-OTHER caller=%g type=%08x value=%08x size=%u\n", CallerId, CodeType, Value, (UINT32)Data->Size);
    }
    return EFI_SUCCESS;
  }
  CONST UINT8 *Record = reinterpret_cast<CONST UINT8 *>(Data) + Data->HeaderSize;
  if ((Class == EFI_DEBUG_CODE) && CompareGuid (&Data->Type, &gEfiStatusCodeDataTypeDebugGuid)) {
    PrintDebugRecord (Record, Data->Size);
  } else if ((Class == EFI_ERROR_CODE) && CompareGuid (&Data->Type, &gEfiStatusCodeSpecificDataGuid)) {
    PrintAssertRecord (Record, Data->Size);
  }
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS StatusCodeLogStart (VOID)
{
  EFI_STATUS Status = gBS->LocateProtocol (&gEfiRscHandlerProtocolGuid, NULL, reinterpret_cast<VOID **>(&mRscHandler));
  if (EFI_ERROR (Status)) {
    mRscHandler = NULL;
    return Status;
  }
  // TPL_HIGH_LEVEL: called from inside the report, so string arguments are formatted while valid.
  Status = mRscHandler->Register (StatusCodeListener, TPL_HIGH_LEVEL);
  if (EFI_ERROR (Status)) {
    mRscHandler = NULL;
  }
  return Status;
}

VOID StatusCodeLogStop (VOID)
{
  if (mRscHandler != NULL) {
    mRscHandler->Unregister (StatusCodeListener);
    mRscHandler = NULL;
  }
}
