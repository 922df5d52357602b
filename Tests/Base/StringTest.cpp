// String helpers and number parsing, both widths.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <string>

#include <Library/BaseLib.h>

namespace {

// Checks the string helpers and number parsers in their CHAR8 and CHAR16 forms against the same
// expectations. Most inputs are written once as narrow text in tables, and Wide produces the
// CHAR16 twin, so a row covers both widths. Copy tests fill their buffers with '#' first, to show
// which elements were written. Only the constant parse table is shared at file level, and each
// test builds its own buffers, so tests can run in any order.
struct PARSE_CASE {
  const char  *Text;
  UINT64      Hex;
  // Decimal parsing stops at the first character that is not 0 to 9: "1a3" gives 1, and "0x1F"
  // gives 0 because it ends at the 'x'.
  UINT64      Decimal;
};

// One row per input, read both as hex and as decimal.
const PARSE_CASE kParseCases[] = {
  { "",                       0,                     0                     },
  { "0",                      0,                     0                     },
  { "1a3",                    0x1A3,                 1                     },
  { "1A3",                    0x1A3,                 1                     },
  { "  \t0042",               0x42,                  42                    },
  { "0x1F",                   0x1F,                  0                     },
  { "0X1f",                   0x1F,                  0                     },
  { "000x10",                 0x10,                  0                     },
  { "x10",                    0,                     0                     },  // no leading zero: no prefix
  { "0x",                     0,                     0                     },
  { "0xx1",                   0,                     0                     },
  { "12g4",                   0x12,                  12                    },
  { "g",                      0,                     0                     },
  { "-5",                     0,                     0                     },
  { " 7 8",                   7,                     7                     },
  { "ffffffffffffffff",       MAX_UINT64,            0                     },
  { "10000000000000000",      MAX_UINT64,            10000000000000000ULL  },  // hex saturates
  { "0000000000000000000001", 1,                     1                     },  // zeros never overflow
  { "18446744073709551615",   MAX_UINT64,            MAX_UINT64            },
  { "18446744073709551616",   MAX_UINT64,            MAX_UINT64            },  // decimal saturates
  { "99999999999999999999999", MAX_UINT64,           MAX_UINT64            },
};

std::u16string Wide (const char *Text)
{
  return std::u16string (Text, Text + std::char_traits<char>::length (Text));
}

TEST (StringParse, HexAndDecimalBothWidths)
{
  for (const PARSE_CASE &Case : kParseCases) {
    SCOPED_TRACE (Case.Text);
    // W owns the widened text and has to outlive the calls that take its c_str ().
    std::u16string W = Wide (Case.Text);
    EXPECT_EQ (StrHexToUint64 (W.c_str ()), Case.Hex);
    // The same expectations serve the UINTN forms, so the saturated rows count on UINTN being 64
    // bits wide.
    EXPECT_EQ (StrHexToUintn (W.c_str ()), Case.Hex);
    EXPECT_EQ (AsciiStrHexToUint64 (Case.Text), Case.Hex);
    EXPECT_EQ (AsciiStrHexToUintn (Case.Text), Case.Hex);
    EXPECT_EQ (StrDecimalToUint64 (W.c_str ()), Case.Decimal);
    EXPECT_EQ (StrDecimalToUintn (W.c_str ()), Case.Decimal);
    EXPECT_EQ (AsciiStrDecimalToUint64 (Case.Text), Case.Decimal);
    EXPECT_EQ (AsciiStrDecimalToUintn (Case.Text), Case.Decimal);
  }
}

TEST (StringParse, SingleHexDigitsAsConfigDecodersUseThem)
{
  const char16_t Digits[] = u"0123456789abcdefABCDEF";
  // Runs parallel to Digits. The loop is bounded by this array because Digits has one more
  // element, its terminator.
  const UINT64   Values[] = { 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 10, 11, 12, 13, 14, 15 };
  for (UINTN Index = 0; Index < ARRAY_SIZE (Values); Index++) {
    // The parser reads up to a terminator, so the single digit is made into a string of its own.
    const CHAR16 One[2] = { Digits[Index], 0 };
    EXPECT_EQ (StrHexToUint64 (One), Values[Index]) << (char)Digits[Index];
    EXPECT_EQ (HexDigitValue (Digits[Index]), (INTN)Values[Index]) << (char)Digits[Index];
  }
  // The neighbours of each digit range, and letters a radix-36 parser would take.
  for (CHAR16 Other : { u'/', u':', u'@', u'G', u'`', u'g', u'z', u' ', u'\0', (CHAR16)0x0661, (CHAR16)0xFF10 }) {
    // The last two values are digits in Unicode but not in ASCII, and they are refused like any
    // other character.
    EXPECT_EQ (HexDigitValue (Other), -1) << (unsigned)Other;
  }
}

TEST (StringParse, StopsAtNonAsciiCodeUnits)
{
  // The low byte of 0x0661 is 0x61, the letter 'a', so a hex parser that looked at low bytes only
  // would carry on and return 0x1A2.
  const CHAR16 Text[] = { u'1', 0x0661 /* Arabic-Indic one */, u'2', 0 };
  EXPECT_EQ (StrHexToUint64 (Text), 1u);
  EXPECT_EQ (StrDecimalToUintn (Text), 1u);
  EXPECT_EQ (AsciiStrHexToUint64 ("1\xB2"), 1u);
}

TEST (StringBasics, LengthAndSize)
{
  EXPECT_EQ (StrLen (u""), 0u);
  EXPECT_EQ (StrLen (u"ApeiConfig"), 10u);
  // Size is in bytes and includes the terminator: (10 + 1) * 2 = 22.
  EXPECT_EQ (StrSize (u"ApeiConfig"), 22u);
  EXPECT_EQ (StrSize (u""), 2u);
  EXPECT_EQ (AsciiStrLen ("en-US"), 5u);
  EXPECT_EQ (AsciiStrSize ("en-US"), 6u);
}

TEST (StringBasics, Compare)
{
  struct CASE {
    const char  *A;
    const char  *B;
    UINTN       N;
    int         Full;  // sign of the full comparison
    int         Counted;
  };
  // The count is only an upper limit: two empty strings compare equal at 5 because the terminator
  // ends the comparison. A count of 0 compares nothing, so "x" and "y" come out equal there.
  const CASE Cases[] = {
    { "abc",  "abc",  3, 0,  0  },
    { "abc",  "abd",  2, -1, 0  },
    { "abd",  "abc",  3, 1,  1  },
    { "ab",   "abc",  3, -1, -1 },
    { "abc",  "ab",   2, 1,  0  },
    { "",     "",     5, 0,  0  },
    { "x",    "y",    0, -1, 0  },
    { "\xE9", "e",    1, 1,  1  },  // bytes compare unsigned
  };
  // Only the sign of a comparison result matters, so any magnitude is reduced to -1, 0 or 1.
  auto Sign = [](INTN V) { return (V > 0) - (V < 0); };
  for (const CASE &Case : Cases) {
    SCOPED_TRACE (std::string (Case.A) + " vs " + Case.B);
    // Where char is signed, Wide turns \xE9 into 0xFFE9. That is still above 'e', so the expected
    // sign holds for CHAR16 as well.
    std::u16string A = Wide (Case.A), B = Wide (Case.B);
    EXPECT_EQ (Sign (AsciiStrCmp (Case.A, Case.B)), Case.Full);
    EXPECT_EQ (Sign (AsciiStrnCmp (Case.A, Case.B, Case.N)), Case.Counted);
    EXPECT_EQ (Sign (StrCmp (A.c_str (), B.c_str ())), Case.Full);
    EXPECT_EQ (Sign (StrnCmp (A.c_str (), B.c_str (), Case.N)), Case.Counted);
  }
  // CHAR16 compares whole code units, not their low bytes.
  const CHAR16 High[] = { 0x0141, 0 };
  const CHAR16 Low[]  = { 0x0042, 0 };
  // Low bytes alone would give the opposite order, 0x41 against 0x42.
  EXPECT_GT (StrCmp (High, Low), 0);
}

TEST (StringBasics, CountedCopyPadsAndDoesNotTerminateWhenFull)
{
  CHAR16 Scratch[6];
  std::fill (std::begin (Scratch), std::end (Scratch), u'#');
  // The source is longer than the count, so four characters are copied and no terminator follows.
  // The explicit length of 6 below is needed for that reason.
  StrnCpy (Scratch, u"12345", 4);
  EXPECT_EQ (std::u16string (Scratch, 6), u"1234##");

  std::fill (std::begin (Scratch), std::end (Scratch), u'#');
  StrnCpy (Scratch, u"12", 4);
  // The rest of the count is filled with zeros, and the elements beyond it keep their '#'. The
  // length is given because the expected text contains NULs.
  EXPECT_EQ (std::u16string (Scratch, 6), std::u16string (u"12\0\0##", 6));

  CHAR8 Narrow[4] = { '#', '#', '#', '#' };
  AsciiStrnCpy (Narrow, "ab", 3);
  EXPECT_EQ (std::string (Narrow, 4), std::string ("ab\0#", 4));
}

TEST (StringBasics, CopyAndAppend)
{
  CHAR16 Buffer[16] = {};
  // StrCat looks for the end of the existing text, so the buffer must hold a terminated string
  // first.
  StrCpy (Buffer, u"GUID=");
  StrCat (Buffer, u"&NAME=");
  EXPECT_EQ (std::u16string (Buffer), u"GUID=&NAME=");
  // Here the count limits what is appended, not the total length, and the result is still
  // terminated.
  StrnCat (Buffer, u"abcdef", 2);
  EXPECT_EQ (std::u16string (Buffer), u"GUID=&NAME=ab");

  CHAR8 Narrow[12] = {};
  AsciiStrCpy (Narrow, "en");
  AsciiStrCat (Narrow, "-US");
  AsciiStrnCat (Narrow, ";fr-FR", 1);
  EXPECT_STREQ (Narrow, "en-US;");
}

TEST (StringBasics, Find)
{
  struct CASE {
    const char  *Haystack;
    const char  *Needle;
    int         At;  // -1: not found
  };
  // In "aaab" a match of "aab" fails on its third character at index 0, and the search must resume
  // at index 1, not after the characters already matched. An empty needle is found at 0, even in
  // an empty string.
  const CASE Cases[] = {
    { "OFFSET=0&WIDTH=5", "WIDTH=", 9  },
    { "aaab",             "aab",    1  },
    { "abc",              "",       0  },
    { "",                 "",       0  },
    { "",                 "a",      -1 },
    { "abc",              "abcd",   -1 },
    { "abcabc",           "cab",    2  },
  };
  for (const CASE &Case : Cases) {
    SCOPED_TRACE (std::string (Case.Haystack) + " / " + Case.Needle);
    std::u16string H = Wide (Case.Haystack), N = Wide (Case.Needle);
    const CHAR16  *W = StrStr (H.c_str (), N.c_str ());
    const CHAR8   *A = AsciiStrStr (Case.Haystack, Case.Needle);
    if (Case.At < 0) {
      EXPECT_EQ (W, nullptr);
      EXPECT_EQ (A, nullptr);
    } else {
      // The result points into the string searched, so H must stay alive while W is used.
      EXPECT_EQ (W, H.c_str () + Case.At);
      EXPECT_EQ (A, Case.Haystack + Case.At);
    }
  }
}

TEST (StringBasics, WidthConversions)
{
  CHAR16 Wide16[8];
  AsciiStrToUnicodeStr ("en-\xE9", Wide16);
  EXPECT_EQ (std::u16string (Wide16), u"en-\u00E9");  // bytes widen unsigned

  // Narrowing keeps the low byte: 0x0142 becomes 0x42.
  const CHAR16 Source[] = { u'A', 0x0142, u'z', 0 };
  // Exactly three characters and the terminator, as the conversion is given no size.
  CHAR8        Narrow[4];
  UnicodeStrToAsciiStr (Source, Narrow);
  EXPECT_EQ (std::string (Narrow), std::string ("A\x42z"));

  EXPECT_EQ (CharToUpper (u'q'), u'Q');
  // '{' comes right after 'z' and '`' right before 'a', so these two cases pin both ends of the
  // converted range.
  EXPECT_EQ (CharToUpper (u'{'), u'{');
  EXPECT_EQ (AsciiCharToUpper ('a'), 'A');
  EXPECT_EQ (AsciiCharToUpper ('`'), '`');
}

}  // namespace
