// Formatted printing into CHAR16 and ASCII buffers.
//
// A conversion is %[flags][width][.precision][l|L]type:
//   flags      '-' left-justify, '0' pad numbers with zeros, '+' sign, ' ' blank for the sign,
//              ',' thousands separators (decimal)
//   width      digits or '*' (taken from the arguments, an int)
//   precision  digits or '*': the most characters of a string, the fewest digits of a number
//   l, L       the integer argument is 64 bits; without it %d %u %x %X %c take an int
//   types      %s CHAR16 string, %a ASCII string, %g EFI_GUID * (upper-case registry form),
//              %r EFI_STATUS by name ("Invalid Parameter"; an unknown value as %X),
//              %c character, %d signed, %u unsigned, %x hex, %X hex padded with zeros to the
//              width, %p pointer as 16 hex digits, %% a '%'
// Hex digits are upper case. A NULL string prints "<null string>", a NULL GUID "<null guid>".
// An unknown type character is printed as it stands.
//
// BufferSize is in bytes. The output is always NUL-terminated when the buffer has room for the
// terminator at all, and nothing is written past BufferSize; text that does not fit is cut. The
// result is the number of characters written, terminator excluded.
#pragma once

#include <Uefi/UefiBaseType.h>

UINTN EFIAPI UnicodeSPrint (OUT CHAR16 *StartOfBuffer, IN UINTN BufferSize, IN CONST CHAR16 *FormatString, ...);
UINTN EFIAPI UnicodeVSPrint (OUT CHAR16 *StartOfBuffer, IN UINTN BufferSize, IN CONST CHAR16 *FormatString, IN va_list Marker);
UINTN EFIAPI UnicodeVSPrintAsciiFormat (OUT CHAR16 *StartOfBuffer, IN UINTN BufferSize, IN CONST CHAR8 *FormatString, IN va_list Marker);
UINTN EFIAPI AsciiSPrint (OUT CHAR8 *StartOfBuffer, IN UINTN BufferSize, IN CONST CHAR8 *FormatString, ...);
UINTN EFIAPI AsciiVSPrint (OUT CHAR8 *StartOfBuffer, IN UINTN BufferSize, IN CONST CHAR8 *FormatString, IN va_list Marker);

// Debug records carry their arguments as 8-byte slots, one per argument in the order of the
// format's conversions (a '*' width or precision takes a slot of its own). Integers without 'l'
// sit zero-extended in the low 32 bits, pointers and statuses whole.
//
// PrintCollectSlots walks the conversions of Format, copies each argument from Args into the next
// slot and returns the number of slots used, or MAX_UINTN when more than MaxSlots are needed.
// Slots needs no alignment (a debug record keeps them at offset 4).
UINTN EFIAPI PrintCollectSlots (IN CONST CHAR8 *Format, IN va_list Args, OUT VOID *Slots, IN UINTN MaxSlots);
// AsciiSPrint with the arguments taken from slots; slots missing past SlotCount read as 0.
UINTN EFIAPI AsciiBSPrint (OUT CHAR8 *StartOfBuffer, IN UINTN BufferSize, IN CONST CHAR8 *FormatString, IN CONST UINT64 *Slots, IN UINTN SlotCount);

// One number without a format string (the fields of configuration strings). Buffer needs room for
// MAXIMUM_VALUE_CHARACTERS; Width is at most MAXIMUM_VALUE_CHARACTERS - 1. Returns the number of
// characters written, terminator excluded.
#define LEFT_JUSTIFY             0x01
#define COMMA_TYPE               0x08
#define PREFIX_ZERO              0x20
#define RADIX_HEX                0x80
#define MAXIMUM_VALUE_CHARACTERS 38

UINTN EFIAPI UnicodeValueToString (IN OUT CHAR16 *Buffer, IN UINTN Flags, IN INT64 Value, IN UINTN Width);
UINTN EFIAPI AsciiValueToString (OUT CHAR8 *Buffer, IN UINTN Flags, IN INT64 Value, IN UINTN Width);
