// Strings, linked lists, arithmetic and CPU helpers used across the module.
#pragma once

#include <Uefi/UefiBaseType.h>

// ---------------------------------------------------------------------------------------------
// Doubly linked lists with a head node: an empty list points at itself.

typedef struct _LIST_ENTRY LIST_ENTRY;
struct _LIST_ENTRY {
  LIST_ENTRY *ForwardLink;
  LIST_ENTRY *BackLink;
};

#define INITIALIZE_LIST_HEAD_VARIABLE(ListHead) \
  {                                             \
    &(ListHead), &(ListHead)                    \
  }

LIST_ENTRY *EFIAPI InitializeListHead (IN OUT LIST_ENTRY *ListHead);
LIST_ENTRY *EFIAPI InsertHeadList (IN OUT LIST_ENTRY *ListHead, IN OUT LIST_ENTRY *Entry);
LIST_ENTRY *EFIAPI InsertTailList (IN OUT LIST_ENTRY *ListHead, IN OUT LIST_ENTRY *Entry);
LIST_ENTRY *EFIAPI GetFirstNode (IN CONST LIST_ENTRY *List);
LIST_ENTRY *EFIAPI GetNextNode (IN CONST LIST_ENTRY *List, IN CONST LIST_ENTRY *Node);
LIST_ENTRY *EFIAPI GetPreviousNode (IN CONST LIST_ENTRY *List, IN CONST LIST_ENTRY *Node);
BOOLEAN EFIAPI     IsListEmpty (IN CONST LIST_ENTRY *ListHead);
// TRUE when Node is the head itself, that is when a walk has come round.
BOOLEAN EFIAPI IsNull (IN CONST LIST_ENTRY *List, IN CONST LIST_ENTRY *Node);
BOOLEAN EFIAPI IsNodeAtEnd (IN CONST LIST_ENTRY *List, IN CONST LIST_ENTRY *Node);
// Unlinks Entry (which keeps its stale links) and returns the node that followed it.
LIST_ENTRY *EFIAPI RemoveEntryList (IN CONST LIST_ENTRY *Entry);

// ---------------------------------------------------------------------------------------------
// Strings. CHAR16 strings are UCS-2, ASCII strings bytes; both NUL-terminated. Comparisons return
// the difference of the first differing code units (0 when equal).

UINTN EFIAPI   StrLen (IN CONST CHAR16 *String);
UINTN EFIAPI   StrSize (IN CONST CHAR16 *String); // bytes, terminator included
INTN EFIAPI    StrCmp (IN CONST CHAR16 *FirstString, IN CONST CHAR16 *SecondString);
INTN EFIAPI    StrnCmp (IN CONST CHAR16 *FirstString, IN CONST CHAR16 *SecondString, IN UINTN Length);
CHAR16 *EFIAPI StrCpy (OUT CHAR16 *Destination, IN CONST CHAR16 *Source);
// Copies at most Length characters and clears the rest of the Length; like strncpy it writes no
// terminator when Source has Length characters or more.
CHAR16 *EFIAPI StrnCpy (OUT CHAR16 *Destination, IN CONST CHAR16 *Source, IN UINTN Length);
CHAR16 *EFIAPI StrCat (IN OUT CHAR16 *Destination, IN CONST CHAR16 *Source);
CHAR16 *EFIAPI StrnCat (IN OUT CHAR16 *Destination, IN CONST CHAR16 *Source, IN UINTN Length);
// First occurrence of SearchString in String; an empty SearchString matches at String.
CHAR16 *EFIAPI StrStr (IN CONST CHAR16 *String, IN CONST CHAR16 *SearchString);

// Number parsing: leading blanks (space, tab) and zeros are skipped, then, for hex, an optional
// "x"/"X" after a leading zero; conversion stops at the first character that is not a digit of the
// radix, so a string without digits gives 0. A value too large for the result saturates at the
// result's maximum (MAX_UINT64, MAX_UINTN) and asserts.
UINTN EFIAPI  StrHexToUintn (IN CONST CHAR16 *String);
UINT64 EFIAPI StrHexToUint64 (IN CONST CHAR16 *String);
UINTN EFIAPI  StrDecimalToUintn (IN CONST CHAR16 *String);
// The value of one hex digit (0-9, a-f, A-F), or -1 for any other character.
INTN EFIAPI   HexDigitValue (IN CHAR16 Char);
UINT64 EFIAPI StrDecimalToUint64 (IN CONST CHAR16 *String);

UINTN EFIAPI  AsciiStrLen (IN CONST CHAR8 *String);
UINTN EFIAPI  AsciiStrSize (IN CONST CHAR8 *String);
INTN EFIAPI   AsciiStrCmp (IN CONST CHAR8 *FirstString, IN CONST CHAR8 *SecondString);
INTN EFIAPI   AsciiStrnCmp (IN CONST CHAR8 *FirstString, IN CONST CHAR8 *SecondString, IN UINTN Length);
CHAR8 *EFIAPI AsciiStrCpy (OUT CHAR8 *Destination, IN CONST CHAR8 *Source);
CHAR8 *EFIAPI AsciiStrnCpy (OUT CHAR8 *Destination, IN CONST CHAR8 *Source, IN UINTN Length);
CHAR8 *EFIAPI AsciiStrCat (IN OUT CHAR8 *Destination, IN CONST CHAR8 *Source);
CHAR8 *EFIAPI AsciiStrnCat (IN OUT CHAR8 *Destination, IN CONST CHAR8 *Source, IN UINTN Length);
CHAR8 *EFIAPI AsciiStrStr (IN CONST CHAR8 *String, IN CONST CHAR8 *SearchString);
UINTN EFIAPI  AsciiStrHexToUintn (IN CONST CHAR8 *String);
UINT64 EFIAPI AsciiStrHexToUint64 (IN CONST CHAR8 *String);
UINTN EFIAPI  AsciiStrDecimalToUintn (IN CONST CHAR8 *String);
UINT64 EFIAPI AsciiStrDecimalToUint64 (IN CONST CHAR8 *String);

// Conversions between the widths. Destination must hold the whole string and its terminator;
// a CHAR16 above 0xFF keeps its low byte (and asserts).
CHAR8 *EFIAPI  UnicodeStrToAsciiStr (IN CONST CHAR16 *Source, OUT CHAR8 *Destination);
CHAR16 *EFIAPI AsciiStrToUnicodeStr (IN CONST CHAR8 *Source, OUT CHAR16 *Destination);

CHAR16 EFIAPI CharToUpper (IN CHAR16 Char);
CHAR8 EFIAPI  AsciiCharToUpper (IN CHAR8 Char);

// ---------------------------------------------------------------------------------------------
// Unaligned access (little-endian, byte by byte). The writes return Value.

UINT16 EFIAPI ReadUnaligned16 (IN CONST UINT16 *Buffer);
UINT16 EFIAPI WriteUnaligned16 (OUT UINT16 *Buffer, IN UINT16 Value);
UINT32 EFIAPI ReadUnaligned24 (IN CONST UINT32 *Buffer);
UINT32 EFIAPI WriteUnaligned24 (OUT UINT32 *Buffer, IN UINT32 Value);
UINT32 EFIAPI ReadUnaligned32 (IN CONST UINT32 *Buffer);
UINT32 EFIAPI WriteUnaligned32 (OUT UINT32 *Buffer, IN UINT32 Value);
UINT64 EFIAPI ReadUnaligned64 (IN CONST UINT64 *Buffer);
UINT64 EFIAPI WriteUnaligned64 (OUT UINT64 *Buffer, IN UINT64 Value);

// ---------------------------------------------------------------------------------------------
// 64-bit arithmetic. A shift count of 64 or more asserts and gives 0 (ARShiftU64: the sign
// filled in); a zero divisor asserts and gives a quotient and remainder of 0 instead of a fault.

UINT64 EFIAPI LShiftU64 (IN UINT64 Operand, IN UINTN Count);
UINT64 EFIAPI RShiftU64 (IN UINT64 Operand, IN UINTN Count);
UINT64 EFIAPI ARShiftU64 (IN UINT64 Operand, IN UINTN Count);
UINT64 EFIAPI MultU64x32 (IN UINT64 Multiplicand, IN UINT32 Multiplier);
UINT64 EFIAPI MultU64x64 (IN UINT64 Multiplicand, IN UINT64 Multiplier);
UINT64 EFIAPI DivU64x32 (IN UINT64 Dividend, IN UINT32 Divisor);
UINT32 EFIAPI ModU64x32 (IN UINT64 Dividend, IN UINT32 Divisor);
UINT64 EFIAPI DivU64x32Remainder (IN UINT64 Dividend, IN UINT32 Divisor, OUT UINT32 *Remainder OPTIONAL);
UINT64 EFIAPI DivU64x64Remainder (IN UINT64 Dividend, IN UINT64 Divisor, OUT UINT64 *Remainder OPTIONAL);

// ---------------------------------------------------------------------------------------------
// CPU. In firmware CpuBreakpoint is one int3; the host build has no debugger to trap into, so
// there it only counts the calls in gCpuBreakpointCount, which tests read.

VOID EFIAPI CpuBreakpoint (VOID);
VOID EFIAPI CpuPause (VOID);
#if defined(TARNEL_HOST)
extern UINTN gCpuBreakpointCount;
#endif
