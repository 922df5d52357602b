// Strings, linked lists, arithmetic and CPU helpers used across the module.
#pragma once

#include <Uefi/UefiBaseType.h>

typedef struct _LIST_ENTRY LIST_ENTRY;
struct _LIST_ENTRY {
  LIST_ENTRY  *ForwardLink;
  LIST_ENTRY  *BackLink;
};

#define INITIALIZE_LIST_HEAD_VARIABLE(ListHead)  {&(ListHead), &(ListHead)}

LIST_ENTRY *EFIAPI InitializeListHead (IN OUT LIST_ENTRY *ListHead);
LIST_ENTRY *EFIAPI InsertHeadList (IN OUT LIST_ENTRY *ListHead, IN OUT LIST_ENTRY *Entry);
LIST_ENTRY *EFIAPI InsertTailList (IN OUT LIST_ENTRY *ListHead, IN OUT LIST_ENTRY *Entry);
LIST_ENTRY *EFIAPI GetFirstNode (IN CONST LIST_ENTRY *List);
LIST_ENTRY *EFIAPI GetNextNode (IN CONST LIST_ENTRY *List, IN CONST LIST_ENTRY *Node);
BOOLEAN     EFIAPI IsListEmpty (IN CONST LIST_ENTRY *ListHead);
BOOLEAN     EFIAPI IsNull (IN CONST LIST_ENTRY *List, IN CONST LIST_ENTRY *Node);
BOOLEAN     EFIAPI IsNodeAtEnd (IN CONST LIST_ENTRY *List, IN CONST LIST_ENTRY *Node);
LIST_ENTRY *EFIAPI RemoveEntryList (IN CONST LIST_ENTRY *Entry);

// CHAR16 strings
UINTN   EFIAPI StrLen (IN CONST CHAR16 *String);
UINTN   EFIAPI StrSize (IN CONST CHAR16 *String);
INTN    EFIAPI StrCmp (IN CONST CHAR16 *FirstString, IN CONST CHAR16 *SecondString);
INTN    EFIAPI StrnCmp (IN CONST CHAR16 *FirstString, IN CONST CHAR16 *SecondString, IN UINTN Length);
CHAR16 *EFIAPI StrCpy (OUT CHAR16 *Destination, IN CONST CHAR16 *Source);
CHAR16 *EFIAPI StrnCpy (OUT CHAR16 *Destination, IN CONST CHAR16 *Source, IN UINTN Length);
CHAR16 *EFIAPI StrCat (IN OUT CHAR16 *Destination, IN CONST CHAR16 *Source);
CHAR16 *EFIAPI StrStr (IN CONST CHAR16 *String, IN CONST CHAR16 *SearchString);
UINTN   EFIAPI StrHexToUintn (IN CONST CHAR16 *String);
UINT64  EFIAPI StrHexToUint64 (IN CONST CHAR16 *String);
UINTN   EFIAPI StrDecimalToUintn (IN CONST CHAR16 *String);
CHAR8  *EFIAPI UnicodeStrToAsciiStr (IN CONST CHAR16 *Source, OUT CHAR8 *Destination);

// ASCII strings
UINTN   EFIAPI AsciiStrLen (IN CONST CHAR8 *String);
UINTN   EFIAPI AsciiStrSize (IN CONST CHAR8 *String);
INTN    EFIAPI AsciiStrCmp (IN CONST CHAR8 *FirstString, IN CONST CHAR8 *SecondString);
INTN    EFIAPI AsciiStrnCmp (IN CONST CHAR8 *FirstString, IN CONST CHAR8 *SecondString, IN UINTN Length);
CHAR8  *EFIAPI AsciiStrCpy (OUT CHAR8 *Destination, IN CONST CHAR8 *Source);
CHAR8  *EFIAPI AsciiStrStr (IN CONST CHAR8 *String, IN CONST CHAR8 *SearchString);
CHAR16 *EFIAPI AsciiStrToUnicodeStr (IN CONST CHAR8 *Source, OUT CHAR16 *Destination);

// Unaligned access
UINT16 EFIAPI ReadUnaligned16 (IN CONST UINT16 *Buffer);
UINT16 EFIAPI WriteUnaligned16 (OUT UINT16 *Buffer, IN UINT16 Value);
UINT32 EFIAPI ReadUnaligned24 (IN CONST UINT32 *Buffer);
UINT32 EFIAPI WriteUnaligned24 (OUT UINT32 *Buffer, IN UINT32 Value);
UINT32 EFIAPI ReadUnaligned32 (IN CONST UINT32 *Buffer);
UINT32 EFIAPI WriteUnaligned32 (OUT UINT32 *Buffer, IN UINT32 Value);
UINT64 EFIAPI ReadUnaligned64 (IN CONST UINT64 *Buffer);
UINT64 EFIAPI WriteUnaligned64 (OUT UINT64 *Buffer, IN UINT64 Value);

// 64-bit arithmetic
UINT64 EFIAPI LShiftU64 (IN UINT64 Operand, IN UINTN Count);
UINT64 EFIAPI RShiftU64 (IN UINT64 Operand, IN UINTN Count);
UINT64 EFIAPI MultU64x32 (IN UINT64 Multiplicand, IN UINT32 Multiplier);
UINT64 EFIAPI DivU64x32 (IN UINT64 Dividend, IN UINT32 Divisor);
UINT64 EFIAPI DivU64x32Remainder (IN UINT64 Dividend, IN UINT32 Divisor, OUT UINT32 *Remainder OPTIONAL);

// CPU
VOID EFIAPI CpuBreakpoint (VOID);
VOID EFIAPI CpuPause (VOID);
