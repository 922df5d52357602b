// The report of a failed ASSERT_EFI_ERROR, out of line. A unit of its own: whatever DebugPrint and
// DebugAssert the image links (the module's status codes, the OVMF harness's console) carry it.
#include <Library/DebugLib.h>

VOID EFIAPI DebugAssertEfiError (IN CONST CHAR8 *FileName, IN UINTN LineNumber, IN EFI_STATUS Status)
{
  DEBUG ((DEBUG_ERROR, "\nASSERT_EFI_ERROR (Status = %r)\n", Status));
  DebugAssertAt (FileName, LineNumber, "!EFI_ERROR (Status)");
}
