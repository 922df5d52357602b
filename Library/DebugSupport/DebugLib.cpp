// DEBUG and ASSERT behind the macros: each message and each failed assertion becomes one status code
// (a debug-info or assert-data record, built on the stack and bounded: it works out of memory too).
#include <Uefi.h>
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/DebugLib.h>
#include <Library/DebugPrintErrorLevelLib.h>
#include <Library/PrintLib.h>
#include <Library/ReportStatusCodeLib.h>

namespace {

// String's first Limit characters at most, without the NUL, into a zeroed Destination: the length.
UINTN CopyBounded (CHAR8 *Destination, CONST CHAR8 *String, UINTN Limit)
{
  UINTN Length = 0;
  for (; (Length < Limit) && (String[Length] != '\0'); Length++) {
    Destination[Length] = String[Length];
  }
  return Length;
}

VOID SendDebugRecord (UINT64 *Buffer, UINTN ErrorLevel, CONST CHAR8 *Format); // below
} // namespace

VOID EFIAPI DebugPrint (IN UINTN ErrorLevel, IN CONST CHAR8 *Format, ...)
{
  ASSERT (Format != NULL);
  if (Format == NULL) {
    return;
  }
  if ((ErrorLevel & GetDebugPrintErrorLevel ()) == 0) {
    return;
  }

  UINT64 Buffer[(EFI_DEBUG_INFO_SIZE_MAX + 7) / 8];
  ZeroMem (Buffer, sizeof (Buffer));
  // The slots sit at offset 4 of the packed record; the collector copies, it does not assign.
  va_list Marker;
  va_start (Marker, Format);
  UINTN SlotCount = PrintCollectSlots (Format, Marker, (UINT8 *)Buffer + offsetof (EFI_DEBUG_INFO, Slots), EFI_DEBUG_INFO_SLOT_COUNT);
  va_end (Marker);
  if (SlotCount == MAX_UINTN) {
    return;
  }
  SendDebugRecord (Buffer, ErrorLevel, Format);
}

VOID EFIAPI DebugPrintWithLayout (IN UINTN ErrorLevel, IN CONST CHAR8 *Format, IN UINTN Layout, ...)
{
  if (((ErrorLevel & GetDebugPrintErrorLevel ()) == 0) || (Layout == DEBUG_LAYOUT_DROPPED)) {
    return;
  }

  UINT64 Buffer[(EFI_DEBUG_INFO_SIZE_MAX + 7) / 8];
  ZeroMem (Buffer, sizeof (Buffer));
  UINT8  *Slots = (UINT8 *)Buffer + offsetof (EFI_DEBUG_INFO, Slots);
  va_list Marker;
  va_start (Marker, Layout);
  for (UINTN Index = 0; Index < (Layout & DEBUG_LAYOUT_COUNT_MASK); Index++) {
    UINT64 Value = va_arg (Marker, UINT64);
    if (((Layout >> (DEBUG_LAYOUT_INT_SHIFT + Index)) & 1) != 0) {
      Value = (UINT32)Value;
    }
    WriteUnaligned64 ((UINT64 *)(Slots + Index * sizeof (UINT64)), Value);
  }
  va_end (Marker);
  SendDebugRecord (Buffer, ErrorLevel, Format);
}

namespace {

// A message's record, its slots written into the zeroed Buffer: the level and the format, then the
// report.
VOID SendDebugRecord (UINT64 *Buffer, UINTN ErrorLevel, CONST CHAR8 *Format)
{
  ((EFI_DEBUG_INFO *)Buffer)->ErrorLevel = (UINT32)ErrorLevel;
  // A format that does not fit the record is not reported (no message of ours comes close).
  UINTN FormatLength = CopyBounded ((CHAR8 *)Buffer + EFI_DEBUG_INFO_FORMAT_OFFSET, Format, EFI_DEBUG_INFO_FORMAT_SIZE_MAX);
  if (FormatLength >= EFI_DEBUG_INFO_FORMAT_SIZE_MAX) {
    return;
  }

  if (ReportDebugCodeEnabled ()) {
    SendStatusCode (
      EFI_DEBUG_CODE,
      EFI_SOFTWARE_DXE_BS_DRIVER | EFI_DC_UNSPECIFIED,
      0,
      &gEfiCallerIdGuid,
      &gEfiStatusCodeDataTypeDebugGuid,
      Buffer,
      EFI_DEBUG_INFO_FORMAT_OFFSET + FormatLength + 1);
  }
}

} // namespace

VOID EFIAPI DebugAssert (IN CONST CHAR8 *FileName, IN UINTN LineNumber, IN CONST CHAR8 *Description)
{
  DebugAssertAt ((FileName != NULL) ? FileName : "", LineNumber, (Description != NULL) ? Description : "");
}

VOID EFIAPI DebugAssertAt (IN CONST CHAR8 *FileName, IN UINTN LineNumber, IN CONST CHAR8 *Description)
{
  // Room for both strings with their NULs. The description is cut first, the path only when it
  // alone does not fit beside an empty description.
  constexpr UINTN Room = EFI_DEBUG_ASSERT_DATA_SIZE_MAX - sizeof (EFI_DEBUG_ASSERT_DATA);
  UINT64          Buffer[(EFI_DEBUG_ASSERT_DATA_SIZE_MAX + 7) / 8];
  ZeroMem (Buffer, sizeof (Buffer));
  auto *AssertData        = (EFI_DEBUG_ASSERT_DATA *)Buffer;
  AssertData->LineNumber  = (UINT32)LineNumber;
  auto *Text              = (CHAR8 *)(AssertData + 1);
  UINTN FileLength        = CopyBounded (Text, FileName, Room - 2);
  UINTN DescriptionLength = CopyBounded (Text + FileLength + 1, Description, Room - 2 - FileLength);

  if (ReportErrorCodeEnabled ()) {
    SendStatusCode (
      EFI_ERROR_CODE | EFI_ERROR_UNRECOVERED,
      EFI_SOFTWARE_DXE_BS_DRIVER | EFI_SW_EC_ILLEGAL_SOFTWARE_STATE,
      0,
      &gEfiCallerIdGuid,
      &gEfiStatusCodeSpecificDataGuid,
      Buffer,
      sizeof (EFI_DEBUG_ASSERT_DATA) + FileLength + 1 + DescriptionLength + 1);
  }

  if constexpr ((PcdDebugPropertyMask & DEBUG_PROPERTY_ASSERT_BREAKPOINT_ENABLED) != 0) {
    CpuBreakpoint ();
  } else if constexpr ((PcdDebugPropertyMask & DEBUG_PROPERTY_ASSERT_DEADLOOP_ENABLED) != 0) {
    CpuDeadLoop ();
  }
}

BOOLEAN EFIAPI DebugAssertEnabled (VOID)
{
  return (BOOLEAN)((PcdDebugPropertyMask & DEBUG_PROPERTY_DEBUG_ASSERT_ENABLED) != 0);
}

BOOLEAN EFIAPI DebugPrintEnabled (VOID)
{
  return (BOOLEAN)((PcdDebugPropertyMask & DEBUG_PROPERTY_DEBUG_PRINT_ENABLED) != 0);
}

BOOLEAN EFIAPI DebugCodeEnabled (VOID)
{
  return (BOOLEAN)((PcdDebugPropertyMask & DEBUG_PROPERTY_DEBUG_CODE_ENABLED) != 0);
}

BOOLEAN EFIAPI DebugPrintLevelEnabled (IN CONST UINTN ErrorLevel)
{
  return (BOOLEAN)((ErrorLevel & PcdFixedDebugPrintErrorLevel) != 0);
}
