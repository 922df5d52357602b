// Debug output and assertions. Messages and failed assertions leave the module as status codes
// (Library/DebugSupport); nothing here writes to a console.
//
// A unit may set the file name its assertions report by defining TARNEL_SOURCE_PATH before its
// first include, e.g. #define TARNEL_SOURCE_PATH "ConfigUtility\\TarnelDxe\\Tarnel".
#pragma once

#include <Uefi/UefiBaseType.h>
#include <Library/PrintFormat.h>
#include <Pi/PiStatusCode.h>

#ifndef TARNEL_SOURCE_PATH
#define TARNEL_SOURCE_PATH __FILE__
#endif

// Message levels.
#define DEBUG_INIT     0x00000001
#define DEBUG_WARN     0x00000002
#define DEBUG_LOAD     0x00000004
#define DEBUG_FS       0x00000008
#define DEBUG_POOL     0x00000010
#define DEBUG_PAGE     0x00000020
#define DEBUG_INFO     0x00000040
#define DEBUG_DISPATCH 0x00000080
#define DEBUG_VARIABLE 0x00000100
#define DEBUG_BM       0x00000400
#define DEBUG_BLKIO    0x00001000
#define DEBUG_NET      0x00004000
#define DEBUG_UNDI     0x00010000
#define DEBUG_LOADFILE 0x00020000
#define DEBUG_EVENT    0x00080000
#define DEBUG_GCD      0x00100000
#define DEBUG_CACHE    0x00200000
#define DEBUG_VERBOSE  0x00400000
#define DEBUG_ERROR    0x80000000

// Bits of PcdDebugPropertyMask.
#define DEBUG_PROPERTY_DEBUG_ASSERT_ENABLED      0x01
#define DEBUG_PROPERTY_DEBUG_PRINT_ENABLED       0x02
#define DEBUG_PROPERTY_DEBUG_CODE_ENABLED        0x04
#define DEBUG_PROPERTY_CLEAR_MEMORY_ENABLED      0x08
#define DEBUG_PROPERTY_ASSERT_BREAKPOINT_ENABLED 0x10
#define DEBUG_PROPERTY_ASSERT_DEADLOOP_ENABLED   0x20

// The module's fixed reporting settings. With these a failed assertion is reported and execution
// goes on with the next statement.
inline constexpr UINT8  PcdDebugPropertyMask            = 0x07;
inline constexpr UINT8  PcdReportStatusCodePropertyMask = 0x07;
inline constexpr UINT32 PcdFixedDebugPrintErrorLevel    = 0xFFFFFFFF;
inline constexpr UINT32 PcdDebugPrintErrorLevel         = 0x8800004F;

VOID EFIAPI DebugPrint (IN UINTN ErrorLevel, IN CONST CHAR8 *Format, ...);
// DebugPrint for a format whose record layout is known when it is compiled (what DEBUG passes):
// the number of slots in Layout's low 4 bits, from bit 4 on one bit per slot that takes an int
// (its low 32 bits); DEBUG_LAYOUT_DROPPED for a message that does not fit a record. The same
// record as DebugPrint's, without walking the format at run time.
VOID EFIAPI DebugPrintWithLayout (IN UINTN ErrorLevel, IN CONST CHAR8 *Format, IN UINTN Layout, ...);
#define DEBUG_LAYOUT_COUNT_MASK 0x0F
#define DEBUG_LAYOUT_INT_SHIFT  4
#define DEBUG_LAYOUT_DROPPED    MAX_UINTN
VOID EFIAPI DebugAssert (IN CONST CHAR8 *FileName, IN UINTN LineNumber, IN CONST CHAR8 *Description);
// DebugAssert for a path and a description that are never NULL (what ASSERT passes).
VOID EFIAPI DebugAssertAt (IN CONST CHAR8 *FileName, IN UINTN LineNumber, IN CONST CHAR8 *Description);
// What a failed ASSERT_EFI_ERROR reports: "\nASSERT_EFI_ERROR (Status = %r)\n" at DEBUG_ERROR, then
// the assertion "!EFI_ERROR (Status)" at FileName and LineNumber.
VOID EFIAPI    DebugAssertEfiError (IN CONST CHAR8 *FileName, IN UINTN LineNumber, IN EFI_STATUS Status);
BOOLEAN EFIAPI DebugAssertEnabled (VOID);
BOOLEAN EFIAPI DebugPrintEnabled (VOID);
BOOLEAN EFIAPI DebugCodeEnabled (VOID);
BOOLEAN EFIAPI DebugPrintLevelEnabled (IN CONST UINTN ErrorLevel);

// Spins until a debugger clears the way; first names the calling module and the caller's offset.
VOID EFIAPI CpuDeadLoop (VOID);
VOID EFIAPI PrintCallerModule (IN UINTN CallerAddress);
// "dir\Name.pdb" -> "Name.efi" for the image at ImageBase; Size is the byte size of Buffer.
EFI_STATUS EFIAPI GetModuleNameFromPdb (IN VOID *ImageBase, OUT CHAR8 *Buffer, IN UINTN Size);

// ---------------------------------------------------------------------------------------------
// Assertion texts. The description of a failed ASSERT is the expression after macro expansion.
// The compilers spell the null pointer constant "__null" (stddef.h's NULL) or "nullptr"; the
// firmware's tools and logs know it as "((void *) 0)", so the text is rewritten at compile time.

namespace TarnelDebugText {

inline constexpr CHAR8 NULL_TEXT[] = "((void *) 0)";

constexpr bool IsWordChar (CHAR8 C)
{
  return (C == '_') || ((C >= '0') && (C <= '9')) || ((C >= 'a') && (C <= 'z')) || ((C >= 'A') && (C <= 'Z'));
}

// Length of a null-pointer word starting at S[Index] (whole words only), else 0.
constexpr UINTN NullWordAt (const CHAR8 *S, UINTN Index, UINTN Length)
{
  constexpr const CHAR8 *Words[] = { "__null", "nullptr" };
  if ((Index > 0) && IsWordChar (S[Index - 1])) {
    return 0;
  }
  for (const CHAR8 *Word : Words) {
    UINTN WordLength = 0;
    while (Word[WordLength] != '\0') {
      WordLength++;
    }
    if (Index + WordLength > Length) {
      continue;
    }
    bool Same = true;
    for (UINTN I = 0; I < WordLength; I++) {
      if (S[Index + I] != Word[I]) {
        Same = false;
        break;
      }
    }
    if (Same && ((Index + WordLength == Length) || !IsWordChar (S[Index + WordLength]))) {
      return WordLength;
    }
  }
  return 0;
}

// Walks Source (Length characters), calling Emit for every output character. Quoted literals are
// copied as they are.
template <typename EMIT>
constexpr void Rewrite (const CHAR8 *Source, UINTN Length, EMIT &&Emit)
{
  CHAR8 Quote = 0;
  for (UINTN Index = 0; Index < Length; Index++) {
    CHAR8 C = Source[Index];
    if (Quote != 0) {
      Emit (C);
      if ((C == '\\') && (Index + 1 < Length)) {
        Emit (Source[++Index]);
      } else if (C == Quote) {
        Quote = 0;
      }
      continue;
    }
    if ((C == '"') || (C == '\'')) {
      Quote = C;
      Emit (C);
      continue;
    }
    UINTN Word = NullWordAt (Source, Index, Length);
    if (Word != 0) {
      for (UINTN I = 0; NULL_TEXT[I] != '\0'; I++) {
        Emit (NULL_TEXT[I]);
      }
      Index += Word - 1;
      continue;
    }
    Emit (C);
  }
}

template <UINTN N>
constexpr UINTN RewrittenSize (const CHAR8 (&Source)[N])
{
  UINTN Size = 1;
  Rewrite (Source, N - 1, [&Size] (CHAR8) { Size++; });
  return Size;
}

template <UINTN M>
struct TEXT {
  CHAR8 Chars[M];
};

template <UINTN M, UINTN N>
constexpr TEXT<M> Rewritten (const CHAR8 (&Source)[N])
{
  TEXT<M> Text{};
  UINTN   Out = 0;
  Rewrite (Source, N - 1, [&Text, &Out] (CHAR8 C) { Text.Chars[Out++] = C; });
  Text.Chars[Out] = '\0';
  return Text;
}

} // namespace TarnelDebugText

#define TARNEL_STRINGIZE_(...) #__VA_ARGS__
#define TARNEL_STRINGIZE(...)  TARNEL_STRINGIZE_ (__VA_ARGS__)

namespace TarnelDebugText {

// One object for each distinct text, so that assertions that read the same share their bytes; in
// the image they sit together, after the other constants (.rdata$t), where they compress best.
#if defined(TARNEL_FIRMWARE)
#define TARNEL_ASSERT_TEXT_SECTION __attribute__ ((section (".rdata$t")))
#else
#define TARNEL_ASSERT_TEXT_SECTION
#endif
template <auto Text>
inline constexpr auto Stored TARNEL_ASSERT_TEXT_SECTION = Text;

} // namespace TarnelDebugText

namespace TarnelDebugText {

// Walked over a format when it is compiled: counts the slots and marks those that take an int.
struct LAYOUT_SOURCE {
  UINTN Count = 0;
  UINTN Ints  = 0;

  constexpr UINT64 Next (TarnelPrintFormat::ARG_KIND Kind)
  {
    if ((Kind == TarnelPrintFormat::ArgInt32) && (Count < EFI_DEBUG_INFO_SLOT_COUNT)) {
      Ints |= (UINTN)1 << Count;
    }
    Count++;
    return 0;
  }
};
static_assert (EFI_DEBUG_INFO_SLOT_COUNT <= DEBUG_LAYOUT_COUNT_MASK, "the slot count fits its bits");

// The layout DebugPrintWithLayout takes for Format (as PrintCollectSlots would collect it).
template <UINTN N>
constexpr UINTN MessageLayout (const CHAR8 (&Format)[N])
{
  UINTN Length = 0;
  while ((Length < N) && (Format[Length] != '\0')) {
    Length++;
  }
  LAYOUT_SOURCE                Slots;
  TarnelPrintFormat::NO_OUTPUT Nothing;
  TarnelPrintFormat::Walk (Format, Slots, Nothing);
  if ((Length >= EFI_DEBUG_INFO_FORMAT_SIZE_MAX) || (Slots.Count > EFI_DEBUG_INFO_SLOT_COUNT)) {
    return DEBUG_LAYOUT_DROPPED;
  }
  return Slots.Count | (Slots.Ints << DEBUG_LAYOUT_INT_SHIFT);
}

template <UINTN Layout>
inline constexpr UINTN LAYOUT = Layout;

} // namespace TarnelDebugText

// The text of an expression after macro expansion, as a constant string with static storage.
#define TARNEL_EXPRESSION_TEXT(...)                                                                                             \
  (TarnelDebugText::Stored<TarnelDebugText::Rewritten<                                                                          \
                             TarnelDebugText::RewrittenSize (TARNEL_STRINGIZE (__VA_ARGS__))> (TARNEL_STRINGIZE (__VA_ARGS__))> \
     .Chars)

// ---------------------------------------------------------------------------------------------
// The macros.

#if defined(TARNEL_RELEASE)

// The release image reports nothing: conditions and arguments stay in the source, so that they
// are still compiled and checked, but are never evaluated.
#define TARNEL_ASSERT_AT_LINE(Line, ...) \
  do {                                   \
    if (FALSE) {                         \
      (VOID) (__VA_ARGS__);              \
    }                                    \
  } while (FALSE)
#define TARNEL_ASSERT_EFI_ERROR_AT_LINE(Line, StatusParameter) \
  do {                                                         \
    if (FALSE) {                                               \
      (VOID) (StatusParameter);                                \
    }                                                          \
  } while (FALSE)
#define TARNEL_DEBUG_PRINT(Level, ...) DebugPrint ((Level), __VA_ARGS__)
#define DEBUG(Expression)            \
  do {                               \
    if (FALSE) {                     \
      TARNEL_DEBUG_PRINT Expression; \
    }                                \
  } while (FALSE)

#else

// DEBUG ((Level, Format, ...)): the arguments are evaluated only when the message is produced.
// The format is a string literal: its record layout is worked out here, when it is compiled.
#define TARNEL_DEBUG_PRINT(Level, Format, ...)                                                                             \
  do {                                                                                                                     \
    if (DebugPrintLevelEnabled (Level)) {                                                                                  \
      DebugPrintWithLayout ((Level), (Format),                                                                             \
                            TarnelDebugText::LAYOUT<TarnelDebugText::MessageLayout (Format)> __VA_OPT__ (, ) __VA_ARGS__); \
    }                                                                                                                      \
  } while (FALSE)

#define DEBUG(Expression)            \
  do {                               \
    if (DebugPrintEnabled ()) {      \
      TARNEL_DEBUG_PRINT Expression; \
    }                                \
  } while (FALSE)

#define TARNEL_ASSERT_AT_LINE(Line, ...)                                                  \
  do {                                                                                    \
    if (DebugAssertEnabled ()) {                                                          \
      if (!(__VA_ARGS__)) {                                                               \
        DebugAssertAt (TARNEL_SOURCE_PATH, (Line), TARNEL_EXPRESSION_TEXT (__VA_ARGS__)); \
      }                                                                                   \
    }                                                                                     \
  } while (FALSE)

// The message and the assertion of a failed ASSERT_EFI_ERROR come from one place out of line:
// a dozen sites would otherwise each carry both calls.
#define TARNEL_ASSERT_EFI_ERROR_AT_LINE(Line, StatusParameter)                 \
  do {                                                                         \
    if (DebugAssertEnabled ()) {                                               \
      EFI_STATUS TarnelAssertStatus_ = (StatusParameter);                      \
      if (EFI_ERROR (TarnelAssertStatus_)) {                                   \
        DebugAssertEfiError (TARNEL_SOURCE_PATH, (Line), TarnelAssertStatus_); \
      }                                                                        \
    }                                                                          \
  } while (FALSE)

#endif

#define ASSERT(Expression)                TARNEL_ASSERT_AT_LINE (__LINE__, Expression)
#define ASSERT_AT(Expression, Line)       TARNEL_ASSERT_AT_LINE (Line, Expression)
#define ASSERT_EFI_ERROR(StatusParameter) TARNEL_ASSERT_EFI_ERROR_AT_LINE (__LINE__, StatusParameter)
#define ASSERT_EFI_ERROR_AT(StatusParameter, Line) \
  TARNEL_ASSERT_EFI_ERROR_AT_LINE (Line, StatusParameter)

// Code that runs only when debug code is enabled.
#define DEBUG_CODE_BEGIN() \
  do {                     \
    if (DebugCodeEnabled ()) {
#define DEBUG_CODE_END() \
  }                      \
  }                      \
  while (FALSE)
