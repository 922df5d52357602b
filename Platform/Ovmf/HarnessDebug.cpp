// DEBUG and ASSERT for the library code linked into the harness. The harness is not the module:
// its own reports go straight to the serial console instead of the status code router, so they
// never mix with the driver's records.
#include "Harness.h"

#include <Library/DebugLib.h>
#include <Library/PrintLib.h>

BOOLEAN EFIAPI DebugAssertEnabled (VOID)
{
  return TRUE;
}

BOOLEAN EFIAPI DebugPrintEnabled (VOID)
{
  return TRUE;
}

BOOLEAN EFIAPI DebugCodeEnabled (VOID)
{
  return FALSE;
}

BOOLEAN EFIAPI DebugPrintLevelEnabled (IN CONST UINTN ErrorLevel)
{
  return (ErrorLevel & DEBUG_ERROR) != 0;
}

namespace {

VOID PrintDebugLine (UINTN ErrorLevel, CONST CHAR8 *Format, va_list Args)
{
  CHAR8 Text[512];
  AsciiVSPrint (Text, sizeof (Text), Format, Args);
  HarnessPrint ("TARNEL-HARNESS-DEBUG %08x %a\n", (UINT32)ErrorLevel, Text);
}

}  // namespace

VOID EFIAPI DebugPrint (IN UINTN ErrorLevel, IN CONST CHAR8 *Format, ...)
{
  va_list Args;
  va_start (Args, Format);
  PrintDebugLine (ErrorLevel, Format, Args);
  va_end (Args);
}

// The console line needs no record layout: the format is printed as DebugPrint prints it.
VOID EFIAPI DebugPrintWithLayout (IN UINTN ErrorLevel, IN CONST CHAR8 *Format, IN UINTN Layout, ...)
{
  (VOID)Layout;
  va_list Args;
  va_start (Args, Layout);
  PrintDebugLine (ErrorLevel, Format, Args);
  va_end (Args);
}

VOID EFIAPI DebugAssert (IN CONST CHAR8 *FileName, IN UINTN LineNumber, IN CONST CHAR8 *Description)
{
  HarnessPrint ("TARNEL-HARNESS-ASSERT %a(%u): %a\n", FileName, (UINT32)LineNumber, Description);
}

VOID EFIAPI DebugAssertAt (IN CONST CHAR8 *FileName, IN UINTN LineNumber, IN CONST CHAR8 *Description)
{
  DebugAssert (FileName, LineNumber, Description);
}
