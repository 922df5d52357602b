// CHAR16 and ASCII string helpers. Each job is written once as a template over the character type;
// the exported functions only pick the width.
#include <Library/BaseLib.h>
#include <Library/DebugLib.h>

namespace {

// Counts characters, not bytes, and excludes the terminator. String must be non-null and
// terminated, as nothing bounds the scan.
template <typename CHAR>
UINTN Length (const CHAR *String)
{
  UINTN Count = 0;
  while (String[Count] != 0) {
    Count++;
  }
  return Count;
}

// Compares at most Limit characters.
template <typename CHAR>
INTN Compare (const CHAR *First, const CHAR *Second, UINTN Limit)
{
  // Stops at the first difference or at a shared terminator, so neither string is read past its
  // end. A Limit of 0 compares equal. The result is the difference of the two characters, so
  // callers should test its sign, not for 1 or -1.
  for (UINTN Index = 0; Index < Limit; Index++) {
    if ((First[Index] != Second[Index]) || (First[Index] == 0)) {
      return (INTN)First[Index] - (INTN)Second[Index];
    }
  }
  return 0;
}

// Copies the terminator too, so Destination needs room for Length (Source) + 1 characters.
template <typename CHAR>
CHAR *Copy (CHAR *Destination, const CHAR *Source)
{
  CHAR *Out = Destination;
  while ((*Out++ = *Source++) != 0) {
  }
  return Destination;
}

// Writes exactly Limit characters. "abc" with a Limit of 5 becomes a, b, c, 0, 0; with a Limit of
// 3 it gets no terminator, so a caller who needs one must add it.
template <typename CHAR>
CHAR *CopyCounted (CHAR *Destination, const CHAR *Source, UINTN Limit)
{
  UINTN Index = 0;
  for (; (Index < Limit) && (Source[Index] != 0); Index++) {
    Destination[Index] = Source[Index];
  }
  for (; Index < Limit; Index++) {
    Destination[Index] = 0;
  }
  return Destination;
}

// Appends at most Limit characters of Source and always terminates.
template <typename CHAR>
CHAR *Append (CHAR *Destination, const CHAR *Source, UINTN Limit)
{
  // Destination must already be terminated, since its end is found by scanning. Appending "cdef"
  // to "ab" with a Limit of 2 gives "abcd" and needs room for five characters: Limit counts what
  // is added, not the size of the buffer.
  CHAR *Out = Destination + Length (Destination);
  for (UINTN Index = 0; (Index < Limit) && (Source[Index] != 0); Index++) {
    *Out++ = Source[Index];
  }
  *Out = 0;
  return Destination;
}

template <typename CHAR>
CHAR *Find (const CHAR *String, const CHAR *Search)
{
  if (*Search == 0) {
    return const_cast<CHAR *> (String);
  }
  // Configuration strings are searched whole, hundreds of characters for a field near the end:
  // skip to each occurrence of the first character before comparing the rest.
  for (; *String != 0; String++) {
    if (*String != *Search) {
      continue;
    }
    UINTN Index = 1;
    while ((Search[Index] != 0) && (String[Index] == Search[Index])) {
      Index++;
    }
    if (Search[Index] == 0) {
      return const_cast<CHAR *> (String);
    }
  }
  return nullptr;
}

// Letters of either case count from 10: setting bit 5 makes an upper-case letter the lower-case
// one and moves nothing else into 'a'..'z'.
constexpr UINTN DigitValue (UINT32 Char)
{
  if (Char - '0' < 10) {
    return Char - '0';
  }
  if ((Char | 0x20) - 'a' < 26) {
    return (Char | 0x20) - 'a' + 10;
  }
  return MAX_UINTN;
}
static_assert ((DigitValue ('7') == 7) && (DigitValue ('a') == 10) && (DigitValue ('Z') == 35) && (DigitValue ('@') == MAX_UINTN) &&
               (DigitValue ('[') == MAX_UINTN) && (DigitValue ('`') == MAX_UINTN) && (DigitValue ('{') == MAX_UINTN) &&
               (DigitValue (0x141) == MAX_UINTN) && (DigitValue ('/') == MAX_UINTN) && (DigitValue (':') == MAX_UINTN));

// The one number parser behind the Str*To* functions; see BaseLib.h for the rules. Max is the
// largest value of the result type.
template <typename CHAR>
UINT64 ParseNumber (const CHAR *String, UINT32 Radix, UINT64 Max)
{
  while ((*String == ' ') || (*String == '\t')) {
    String++;
  }
  bool LeadingZero = false;
  // Leading zeros are consumed before the prefix is looked for, so "0x1F" and "00x1F" both parse
  // as 31 in base 16. Without a zero in front, "x1F" stops at the x and gives 0; in base 10,
  // "0x1F" gives 0 too.
  while (*String == '0') {
    LeadingZero = true;
    String++;
  }
  if ((Radix == 16) && LeadingZero && ((*String == 'x') || (*String == 'X'))) {
    String++;
  }

  UINT64 Result = 0;
  // Ends at the first character that is no digit in this radix and ignores the rest, so "12 MB" in
  // base 10 gives 12. A string without digits gives 0, which callers cannot tell from a real zero.
  for (; DigitValue ((UINT32)*String) < Radix; String++) {
    UINT64 Digit = DigitValue ((UINT32)*String);
    // Firmware has no error channel here; the largest value is the least surprising answer.
    const bool Overflows = Result > (Max - Digit) / Radix;
    ASSERT (!Overflows);
    if (Overflows) {
      return Max;
    }
    Result = Result * Radix + Digit;
  }
  return Result;
}

template <typename TO, typename FROM>
TO *Convert (const FROM *Source, TO *Destination)
{
  TO *Out = Destination;
  // The body runs before the test, so the terminator is converted as well and an empty string
  // still yields a terminated result. Destination needs as many characters as Source, terminator
  // included.
  do {
    // Narrowing keeps the low byte of a character that does not fit.
    const bool Fits = (UINT32)(TO)*Source == (UINT32)*Source;
    ASSERT (Fits);
    *Out++ = (TO)*Source;
  } while (*Source++ != 0);
  return Destination;
}

} // namespace

UINTN EFIAPI StrLen (IN CONST CHAR16 *String) { return Length (String); }
UINTN EFIAPI StrSize (IN CONST CHAR16 *String) { return (Length (String) + 1) * sizeof (CHAR16); }
INTN EFIAPI  StrCmp (IN CONST CHAR16 *FirstString, IN CONST CHAR16 *SecondString)
{
  return Compare (FirstString, SecondString, MAX_UINTN);
}
INTN EFIAPI StrnCmp (IN CONST CHAR16 *FirstString, IN CONST CHAR16 *SecondString, IN UINTN Length)
{
  return Compare (FirstString, SecondString, Length);
}
CHAR16 *EFIAPI StrCpy (OUT CHAR16 *Destination, IN CONST CHAR16 *Source) { return Copy (Destination, Source); }
CHAR16 *EFIAPI StrnCpy (OUT CHAR16 *Destination, IN CONST CHAR16 *Source, IN UINTN Length)
{
  return CopyCounted (Destination, Source, Length);
}
CHAR16 *EFIAPI StrCat (IN OUT CHAR16 *Destination, IN CONST CHAR16 *Source) { return Append (Destination, Source, MAX_UINTN); }
CHAR16 *EFIAPI StrnCat (IN OUT CHAR16 *Destination, IN CONST CHAR16 *Source, IN UINTN Length)
{
  return Append (Destination, Source, Length);
}
CHAR16 *EFIAPI StrStr (IN CONST CHAR16 *String, IN CONST CHAR16 *SearchString) { return Find (String, SearchString); }
UINTN EFIAPI   StrHexToUintn (IN CONST CHAR16 *String) { return (UINTN)ParseNumber (String, 16, MAX_UINTN); }
UINT64 EFIAPI  StrHexToUint64 (IN CONST CHAR16 *String) { return ParseNumber (String, 16, MAX_UINT64); }
UINTN EFIAPI   StrDecimalToUintn (IN CONST CHAR16 *String) { return (UINTN)ParseNumber (String, 10, MAX_UINTN); }
UINT64 EFIAPI  StrDecimalToUint64 (IN CONST CHAR16 *String) { return ParseNumber (String, 10, MAX_UINT64); }

UINTN EFIAPI AsciiStrLen (IN CONST CHAR8 *String) { return Length (String); }
UINTN EFIAPI AsciiStrSize (IN CONST CHAR8 *String) { return Length (String) + 1; }
INTN EFIAPI  AsciiStrCmp (IN CONST CHAR8 *FirstString, IN CONST CHAR8 *SecondString)
{
  return Compare (reinterpret_cast<const UINT8 *> (FirstString), reinterpret_cast<const UINT8 *> (SecondString), MAX_UINTN);
}
INTN EFIAPI AsciiStrnCmp (IN CONST CHAR8 *FirstString, IN CONST CHAR8 *SecondString, IN UINTN Length)
{
  return Compare (reinterpret_cast<const UINT8 *> (FirstString), reinterpret_cast<const UINT8 *> (SecondString), Length);
}
CHAR8 *EFIAPI AsciiStrCpy (OUT CHAR8 *Destination, IN CONST CHAR8 *Source) { return Copy (Destination, Source); }
CHAR8 *EFIAPI AsciiStrnCpy (OUT CHAR8 *Destination, IN CONST CHAR8 *Source, IN UINTN Length)
{
  return CopyCounted (Destination, Source, Length);
}
CHAR8 *EFIAPI AsciiStrCat (IN OUT CHAR8 *Destination, IN CONST CHAR8 *Source) { return Append (Destination, Source, MAX_UINTN); }
CHAR8 *EFIAPI AsciiStrnCat (IN OUT CHAR8 *Destination, IN CONST CHAR8 *Source, IN UINTN Length)
{
  return Append (Destination, Source, Length);
}
CHAR8 *EFIAPI AsciiStrStr (IN CONST CHAR8 *String, IN CONST CHAR8 *SearchString) { return Find (String, SearchString); }
UINTN EFIAPI  AsciiStrHexToUintn (IN CONST CHAR8 *String) { return (UINTN)ParseNumber (String, 16, MAX_UINTN); }
UINT64 EFIAPI AsciiStrHexToUint64 (IN CONST CHAR8 *String) { return ParseNumber (String, 16, MAX_UINT64); }
UINTN EFIAPI  AsciiStrDecimalToUintn (IN CONST CHAR8 *String) { return (UINTN)ParseNumber (String, 10, MAX_UINTN); }
UINT64 EFIAPI AsciiStrDecimalToUint64 (IN CONST CHAR8 *String) { return ParseNumber (String, 10, MAX_UINT64); }

CHAR8 *EFIAPI UnicodeStrToAsciiStr (IN CONST CHAR16 *Source, OUT CHAR8 *Destination)
{
  return Convert (Source, Destination);
}

CHAR16 *EFIAPI AsciiStrToUnicodeStr (IN CONST CHAR8 *Source, OUT CHAR16 *Destination)
{
  return Convert (reinterpret_cast<const UINT8 *> (Source), Destination);
}

CHAR16 EFIAPI CharToUpper (IN CHAR16 Char)
{
  // Changes 'a' to 'z' only; accented and other letters come back as they are.
  return ((Char >= u'a') && (Char <= u'z')) ? (CHAR16)(Char - (u'a' - u'A')) : Char;
}

CHAR8 EFIAPI AsciiCharToUpper (IN CHAR8 Char)
{
  return ((Char >= 'a') && (Char <= 'z')) ? (CHAR8)(Char - ('a' - 'A')) : Char;
}

INTN EFIAPI HexDigitValue (IN CHAR16 Char)
{
  UINTN Value = DigitValue (Char);
  return (Value < 16) ? (INTN)Value : -1;
}
