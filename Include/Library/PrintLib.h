// Formatted printing into CHAR16 and ASCII buffers.
// Conversions: %s (CHAR16 string) %a (ASCII string) %g (EFI_GUID *) %r (EFI_STATUS by name)
// %c %x %X %d %u %p, with flags '0' '-' ',' width, and 'l'/'L' for 64-bit values.
#pragma once

#include <Uefi/UefiBaseType.h>

UINTN EFIAPI UnicodeSPrint (OUT CHAR16 *StartOfBuffer, IN UINTN BufferSize, IN CONST CHAR16 *FormatString, ...);
UINTN EFIAPI UnicodeVSPrint (OUT CHAR16 *StartOfBuffer, IN UINTN BufferSize, IN CONST CHAR16 *FormatString, IN va_list Marker);
UINTN EFIAPI UnicodeSPrintAsciiFormat (OUT CHAR16 *StartOfBuffer, IN UINTN BufferSize, IN CONST CHAR8 *FormatString, ...);
UINTN EFIAPI AsciiSPrint (OUT CHAR8 *StartOfBuffer, IN UINTN BufferSize, IN CONST CHAR8 *FormatString, ...);
UINTN EFIAPI AsciiVSPrint (OUT CHAR8 *StartOfBuffer, IN UINTN BufferSize, IN CONST CHAR8 *FormatString, IN va_list Marker);
