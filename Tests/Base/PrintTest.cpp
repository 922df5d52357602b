// The print conversions through every entry point, truncation, status names, and the slot
// round trip that debug records rely on.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include <Library/PrintLib.h>

namespace {

// Renders formats through the print library and compares the text and the returned count with
// literals. Most tests go through ExpectAllPaths, which replays one argument list into several
// renderers, so a new case is normally a single line there. The buffer tests call the sized
// printers directly and look for stray writes, and the slot tests use Collect to see the raw
// 64-bit values before they are printed again. Expected text is kept narrow and widened by Wide
// when a CHAR16 result is compared. The tests share only constants, so their order does not
// matter.
std::u16string Wide (const char *Text)
{
  // Each char is converted on its own, with no decoding, so Text has to be ASCII for the result to
  // be the same characters.
  return std::u16string (Text, Text + std::strlen (Text));
}

// Renders Format with the same arguments through the four paths and expects Expected from each:
// ASCII, CHAR16 output with an ASCII format, CHAR16 with a CHAR16 format, and the debug-record
// path (PrintCollectSlots then AsciiBSPrint).
void ExpectAllPaths (const char *Expected, const char *Format, ...)
{
  // Failures are reported at lines inside this helper, so the trace is what tells which format was
  // being tried.
  SCOPED_TRACE (std::string ("format \"") + Format + "\"");
  va_list Args, ForUnicode, ForWideFormat, ForSlots;
  va_start (Args, Format);
  // A va_list is indeterminate once a callee has read from it, so the copies are taken before the
  // first path consumes Args.
  va_copy (ForUnicode, Args);
  va_copy (ForWideFormat, Args);
  va_copy (ForSlots, Args);

  CHAR8 Narrow[256];
  // The count leaves out the terminator, which is why it is compared with strlen.
  EXPECT_EQ (AsciiVSPrint (Narrow, sizeof (Narrow), Format, Args), std::strlen (Expected));
  EXPECT_STREQ (Narrow, Expected);

  CHAR16 Buffer[256];
  // The size goes in as bytes, 512 here, while the count comes back in characters.
  EXPECT_EQ (UnicodeVSPrintAsciiFormat (Buffer, sizeof (Buffer), Format, ForUnicode), std::strlen (Expected));
  EXPECT_EQ (std::u16string (Buffer), Wide (Expected));

  std::u16string WideFormat = Wide (Format);
  EXPECT_EQ (UnicodeVSPrint (Buffer, sizeof (Buffer), WideFormat.c_str (), ForWideFormat), std::strlen (Expected));
  EXPECT_EQ (std::u16string (Buffer), Wide (Expected));

  // Twelve slots bound what a case may pass: each argument takes one, and so does each '*'.
  UINT64 Slots[12];
  // For %a, %s and %g a slot holds only the pointer, so the caller's strings and GUIDs must stay
  // alive until AsciiBSPrint has read them.
  UINTN  Used = PrintCollectSlots (Format, ForSlots, Slots, ARRAY_SIZE (Slots));
  EXPECT_NE (Used, MAX_UINTN);
  // MAX_UINTN reports failure and must not be handed on as a slot count.
  if (Used != MAX_UINTN) {
    EXPECT_EQ (AsciiBSPrint (Narrow, sizeof (Narrow), Format, Slots, Used), std::strlen (Expected));
    EXPECT_STREQ (Narrow, Expected);
  }

  va_end (ForSlots);
  va_end (ForWideFormat);
  va_end (ForUnicode);
  va_end (Args);
}

// %g takes a GUID by address. The first three fields print as whole numbers and the last eight
// bytes in array order, split two and six: DF6EA743-B5A9-42BC-8EB1-115628036E6D.
const EFI_GUID kCallerId = { 0xDF6EA743, 0xB5A9, 0x42BC, { 0x8E, 0xB1, 0x11, 0x56, 0x28, 0x03, 0x6E, 0x6D } };

TEST (Print, Integers)
{
  ExpectAllPaths ("0", "%d", 0);
  ExpectAllPaths ("-5", "%d", -5);
  // The magnitude 2147483648 does not fit an int, so negating the value in 32 bits would overflow.
  ExpectAllPaths ("-2147483648", "%d", INT32_MIN);
  ExpectAllPaths ("4294967295", "%u", 0xFFFFFFFFu);
  ExpectAllPaths ("[   42]", "[%5d]", 42);
  ExpectAllPaths ("[42   ]", "[%-5d]", 42);
  // Zeros go between sign and digits, and the sign counts towards the width: one '-', two zeros
  // and "42" make five.
  ExpectAllPaths ("[-0042]", "[%05d]", -42);
  ExpectAllPaths ("[-42  ]", "[%-05d]", -42);  // '-' wins over '0'
  // '+' prints a sign for positive numbers too, while a space flag leaves a blank in its place.
  ExpectAllPaths ("+7 8", "%+d% d", 7, 8);
  ExpectAllPaths ("1,234,567", "%,d", 1234567);
  // The sign is not counted as a digit when grouping, so three digits after '-' get no comma.
  ExpectAllPaths ("-999", "%,d", -999);
  ExpectAllPaths ("-9223372036854775808", "%ld", (INT64)INT64_MIN);
  ExpectAllPaths ("18446744073709551615", "%lu", MAX_UINT64);
  // Precision is the minimum number of digits: 42 with .5 gets three leading zeros.
  ExpectAllPaths ("00042", "%.5u", 42u);
}

TEST (Print, Hex)
{
  ExpectAllPaths ("ABCDEF", "%x", 0xABCDEFu);
  ExpectAllPaths ("1F", "%X", 0x1Fu);
  ExpectAllPaths ("[      1F]", "[%8x]", 0x1Fu);
  ExpectAllPaths ("[0000001F]", "[%8X]", 0x1Fu);  // %X pads with zeros by itself
  // '-' also beats the zeros that %X brings itself, so the width is filled with spaces on the
  // right.
  ExpectAllPaths ("[1F      ]", "[%-8X]", 0x1Fu);
  // Without 'l' only 32 bits are read, hence eight F digits and not sixteen.
  ExpectAllPaths ("FFFFFFFF", "%x", -1);
  ExpectAllPaths ("123456789", "%lx", 0x123456789ULL);
  ExpectAllPaths ("&WIDTH=0000000000000005", "&WIDTH=%016LX", (UINT64)5);
  ExpectAllPaths ("0x0:0x3000", "0x%x:0x%x", 0u, 0x3000u);
  // %p fills up to the sixteen digits of a 64-bit pointer and adds no 0x.
  ExpectAllPaths ("00000000DEADBEEF", "%p", reinterpret_cast<VOID *>(0xDEADBEEFull));
}

TEST (Print, StringsCharactersAndGuids)
{
  ExpectAllPaths ("Tarnel ExtractConfig()\n", "Tarnel %a()\n", "ExtractConfig");
  ExpectAllPaths ("ConfigRequestHdr: GUID=1\n", "ConfigRequestHdr: %s\n", u"GUID=1");
  // A null string prints a placeholder in both widths and is not dereferenced.
  ExpectAllPaths ("<null string>|<null string>", "%a|%s", (const char *)nullptr, (const CHAR16 *)nullptr);
  ExpectAllPaths ("[   ab][ab   ]", "[%5a][%-5s]", "ab", u"ab");
  // For strings, precision is a maximum: two characters of "abcdef" are taken.
  ExpectAllPaths ("[ab]", "[%.2a]", "abcdef");
  // Both character types are promoted to int when passed through the ellipsis, so %c reads the
  // same kind of argument for either.
  ExpectAllPaths ("A-B", "%c-%c", 'A', u'B');
  ExpectAllPaths ("Module[DF6EA743-B5A9-42BC-8EB1-115628036E6D]", "Module[%g]", &kCallerId);
  ExpectAllPaths ("<null guid>", "%g", (const EFI_GUID *)nullptr);
  ExpectAllPaths ("100%", "100%%");
}

TEST (Print, StarWidthAndPrecisionTakeArguments)
{
  ExpectAllPaths ("[   42]", "[%*d]", 5, 42);
  // A negative '*' width means left-justify with its magnitude, so -5 acts like "%-5d".
  ExpectAllPaths ("[42   ]", "[%*d]", -5, 42);
  ExpectAllPaths ("[abc]", "[%.*a]", 3, "abcdef");
  // Arguments are taken as width, precision, value. The text is first cut to "abc", then padded
  // with two spaces to five columns.
  ExpectAllPaths ("[  abc]", "[%*.*a]", 5, 3, "abcdef");
}

// A precision of 0 is a precision: no character of the string (a negative one counts as none).
TEST (Print, PrecisionZeroPrintsNothingOfAString)
{
  ExpectAllPaths ("[]", "[%.0a]", "abcdef");
  ExpectAllPaths ("[]", "[%.*a]", 0, "abcdef");
  ExpectAllPaths ("[abcdef]", "[%.*a]", -1, "abcdef");
}

// '+' and ' ' are signs, and an unsigned or hex number has none.
TEST (Print, UnsignedNumbersTakeNoSign)
{
  ExpectAllPaths ("7 7 1F", "%+u % u %+x", 7u, 7u, 0x1Fu);
}

TEST (Print, UnknownConversionsAndCutFormats)
{
  // An unknown conversion is copied out and takes no argument, which leaves the 5 for the %d after
  // it.
  ExpectAllPaths ("%q 5", "%q %d", 5);
  // A format that ends inside a conversion is printed as written, flags and digits included.
  ExpectAllPaths ("abc%-5", "abc%-5");
  ExpectAllPaths ("abc%", "abc%");
}

TEST (Print, StatusNames)
{
  struct CASE {
    EFI_STATUS   Status;
    const char  *Name;
  };
  // The names are compared exactly, including their uneven capitals ("Media changed", "No
  // mapping", "Time out"). ENCODE_ERROR sets the top bit, so 29, which is 0x1D, prints as
  // 800000000000001D, while 0x55 stays "55" with no padding.
  const CASE Cases[] = {
    { EFI_SUCCESS,               "Success"                  },
    { EFI_WARN_UNKNOWN_GLYPH,    "Warning Unknown Glyph"    },
    { EFI_WARN_DELETE_FAILURE,   "Warning Delete Failure"   },
    { EFI_WARN_WRITE_FAILURE,    "Warning Write Failure"    },
    { EFI_WARN_BUFFER_TOO_SMALL, "Warning Buffer Too Small" },
    { EFI_LOAD_ERROR,            "Load Error"               },
    { EFI_INVALID_PARAMETER,     "Invalid Parameter"        },
    { EFI_UNSUPPORTED,           "Unsupported"              },
    { EFI_BAD_BUFFER_SIZE,       "Bad Buffer Size"          },
    { EFI_BUFFER_TOO_SMALL,      "Buffer Too Small"         },
    { EFI_NOT_READY,             "Not Ready"                },
    { EFI_DEVICE_ERROR,          "Device Error"             },
    { EFI_WRITE_PROTECTED,       "Write Protected"          },
    { EFI_OUT_OF_RESOURCES,      "Out of Resources"         },
    { EFI_VOLUME_CORRUPTED,      "Volume Corrupt"           },
    { EFI_VOLUME_FULL,           "Volume Full"              },
    { EFI_NO_MEDIA,              "No Media"                 },
    { EFI_MEDIA_CHANGED,         "Media changed"            },
    { EFI_NOT_FOUND,             "Not Found"                },
    { EFI_ACCESS_DENIED,         "Access Denied"            },
    { EFI_NO_RESPONSE,           "No Response"              },
    { EFI_NO_MAPPING,            "No mapping"               },
    { EFI_TIMEOUT,               "Time out"                 },
    { EFI_NOT_STARTED,           "Not started"              },
    { EFI_ALREADY_STARTED,       "Already started"          },
    { EFI_ABORTED,               "Aborted"                  },
    { EFI_ICMP_ERROR,            "ICMP Error"               },
    { EFI_TFTP_ERROR,            "TFTP Error"               },
    { EFI_PROTOCOL_ERROR,        "Protocol Error"           },
    { EFI_INCOMPATIBLE_VERSION,  "Incompatible Version"     },
    { EFI_SECURITY_VIOLATION,    "Security Violation"       },
    { EFI_CRC_ERROR,             "CRC Error"                },
    { EFI_END_OF_MEDIA,          "End of Media"             },
    { EFI_END_OF_FILE,           "End of File"              },
    { EFI_INVALID_LANGUAGE,      "Invalid Language"         },
    { EFI_COMPROMISED_DATA,      "Compromised Data"         },
    { EFI_NOT_AVAILABLE_YET,     "Not Available Yet"        },
    // Unknown values print as %X.
    { ENCODE_ERROR (29),         "800000000000001D"         },
    { (EFI_STATUS)0x55,          "55"                       },
  };
  for (const CASE &Case : Cases) {
    ExpectAllPaths (Case.Name, "%r", Case.Status);
  }
  ExpectAllPaths ("\nASSERT_EFI_ERROR (Status = Invalid Parameter)\n", "\nASSERT_EFI_ERROR (Status = %r)\n", EFI_INVALID_PARAMETER);
}

TEST (Print, BufferSizeIsInBytesAndAlwaysTerminated)
{
  // Each row: buffer size in bytes, what lands in the buffer, the count returned.
  struct CASE {
    UINTN        Size;
    const char  *Text;
  };
  // The full text is "abcdefgh9", and a size of N bytes leaves room for N - 1 characters: 4 gives
  // "abc". The null Text marks size zero, where not even a terminator may be written.
  const CASE Cases[] = {
    { 0, nullptr }, { 1, "" }, { 2, "a" }, { 4, "abc" }, { 7, "abcdef" }, { 8, "abcdefg" }, { 64, "abcdefgh9" },
  };
  for (const CASE &Case : Cases) {
    SCOPED_TRACE (Case.Size);
    CHAR8 Narrow[80];
    // The fill makes a write beyond Case.Size visible in the loop below, since '#' is not in the
    // output.
    std::memset (Narrow, '#', sizeof (Narrow));
    UINTN Count = AsciiSPrint (Narrow, Case.Size, "%a%d", "abcdefgh", 9);
    if (Case.Text == nullptr) {
      EXPECT_EQ (Count, 0u);
      EXPECT_EQ (Narrow[0], '#');
    } else {
      EXPECT_EQ (Count, std::strlen (Case.Text));
      EXPECT_STREQ (Narrow, Case.Text);
    }
    for (UINTN Index = Case.Size; Index < sizeof (Narrow); Index++) {
      ASSERT_EQ (Narrow[Index], '#') << "byte " << Index << " written";
    }

    // CHAR16: an odd byte count leaves its last byte unused.
    CHAR16 Buffer[40];
    std::memset (Buffer, 0xA5, sizeof (Buffer));
    Count = UnicodeSPrint (Buffer, Case.Size, u"%a%d", "abcdefgh", 9);
    // Size 7 gives 3 units, so two characters and the terminator. Sizes 0 and 1 both give none.
    const UINTN Chars = Case.Size / sizeof (CHAR16);
    if (Chars == 0) {
      EXPECT_EQ (Count, 0u);
    } else {
      // substr stops at the end of the string, so size 64, with 32 units, yields all nine
      // characters.
      std::string Expected = std::string ("abcdefgh9").substr (0, Chars - 1);
      EXPECT_EQ (Count, Expected.size ());
      EXPECT_EQ (std::u16string (Buffer), Wide (Expected.c_str ()));
    }
    const UINT8 *Bytes = reinterpret_cast<const UINT8 *>(Buffer);
    // Starting at the whole units and not at Case.Size also covers the odd last byte: for size 7
    // the check begins at byte 6.
    for (UINTN Index = Chars * sizeof (CHAR16); Index < sizeof (Buffer); Index++) {
      ASSERT_EQ (Bytes[Index], 0xA5) << "byte " << Index << " written";
    }
  }
}

TEST (Print, HugeWidthsStopAtTheBuffer)
{
  CHAR8 Narrow[16];
  // The count is what was stored, not what the full width would need: 15 spaces and the terminator
  // fill the buffer before the digit is reached.
  EXPECT_EQ (AsciiSPrint (Narrow, sizeof (Narrow), "%*d", 0x7FFFFFFF, 1), 15u);
  EXPECT_EQ (std::string (Narrow), std::string (15, ' '));
  // The same limit holds for a width written in the format, here with zeros as the fill.
  EXPECT_EQ (AsciiSPrint (Narrow, sizeof (Narrow), "%0999999999d", 1), 15u);
  EXPECT_EQ (std::string (Narrow), std::string (15, '0'));
}

TEST (Print, NullBufferOrFormat)
{
  EXPECT_EQ (AsciiSPrint (nullptr, 100, "abc"), 0u);
  // No buffer, no characters written, whatever the value.
  EXPECT_EQ (AsciiValueToString (nullptr, 0, 5, 0), 0u);
  EXPECT_EQ (UnicodeValueToString (nullptr, 0, 5, 0), 0u);
  CHAR8 Narrow[8] = "zzzzzzz";
  EXPECT_EQ (AsciiSPrint (Narrow, sizeof (Narrow), nullptr), 0u);
  EXPECT_STREQ (Narrow, "");
}

// PrintCollectSlots with a variadic front end, as the debug reporting calls it.
UINTN Collect (UINT64 *Slots, UINTN MaxSlots, const char *Format, ...)
{
  va_list Args;
  // va_start needs the last named parameter, so Format comes after the slot array here.
  va_start (Args, Format);
  UINTN Used = PrintCollectSlots (Format, Args, Slots, MaxSlots);
  va_end (Args);
  return Used;
}

TEST (PrintSlots, OneSlotPerArgumentInConversionOrder)
{
  UINT64 Slots[12];
  // The pattern lets the check of Slots[8] tell an untouched slot from one set to zero.
  std::memset (Slots, 0xEE, sizeof (Slots));
  const char *Name = "c";
  // Eight arguments give eight slots: '*' takes one ahead of its value, and "%%" takes none.
  UINTN Used = Collect (Slots, 12, "%a %*d %x %lx %r %g %c%%", Name, 7, -3, 0xABu, 0x123456789ULL, EFI_NOT_FOUND, &kCallerId, 'Z');
  ASSERT_EQ (Used, 8u);
  EXPECT_EQ (Slots[0], (UINT64)(UINTN)Name);
  EXPECT_EQ (Slots[1], 7u);
  EXPECT_EQ (Slots[2], 0xFFFFFFFDu);  // an int sits zero-extended
  EXPECT_EQ (Slots[3], 0xABu);
  EXPECT_EQ (Slots[4], 0x123456789ULL);
  EXPECT_EQ (Slots[5], EFI_NOT_FOUND);
  EXPECT_EQ (Slots[6], (UINT64)(UINTN)&kCallerId);
  EXPECT_EQ (Slots[7], (UINT64)'Z');
  EXPECT_EQ (Slots[8], 0xEEEEEEEEEEEEEEEEULL);  // nothing written past the used ones

  CHAR8 Text[128];
  // Slots carry no type information, so they must be printed with the format they were collected
  // with.
  AsciiBSPrint (Text, sizeof (Text), "%a %*d %x %lx %r %g %c%%", Slots, Used);
  EXPECT_STREQ (Text, "c      -3 AB 123456789 Not Found DF6EA743-B5A9-42BC-8EB1-115628036E6D Z%");
}

TEST (PrintSlots, TooManyArgumentsDoNotFit)
{
  // One slot more than the limit passed to Collect, kept as a guard.
  UINT64 Slots[13];
  std::memset (Slots, 0xEE, sizeof (Slots));
  const char *Twelve   = "%d%d%d%d%d%d%d%d%d%d%d%d";
  const char *Thirteen = "%d%d%d%d%d%d%d%d%d%d%d%d%d";
  EXPECT_EQ (Collect (Slots, 12, Twelve, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12), 12u);
  EXPECT_EQ (Collect (Slots, 12, Thirteen, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13), MAX_UINTN);
  EXPECT_EQ (Slots[12], 0xEEEEEEEEEEEEEEEEULL);  // the 13th did not land past the 12
  EXPECT_EQ (Collect (Slots, 1, "%*d", 4, 2), MAX_UINTN);  // the width takes a slot too
  // Zero capacity is no error when nothing needs storing, so the result is 0 and not MAX_UINTN.
  EXPECT_EQ (Collect (Slots, 0, "no conversions %%"), 0u);
}

TEST (PrintSlots, SlotsAreReadAsTheConversionSaysAndMissingOnesAreZero)
{
  // The first two slots are equal, so the output differs only through the 'l'. The third has its
  // low 32 bits set, which %d reads as -1.
  const UINT64 Slots[] = { 0x1234567890ULL, 0x1234567890ULL, 0xFFFFFFFFULL };
  CHAR8        Text[64];
  // No 'l': the low 32 bits, as a 0x%x of an address shows.
  AsciiBSPrint (Text, sizeof (Text), "0x%x 0x%lx %d", Slots, 3);
  EXPECT_STREQ (Text, "0x34567890 0x1234567890 -1");
  // Only the first slot counts as present, although the array holds three: 0x34567890 is
  // 878082192, then come a zero and a null string.
  AsciiBSPrint (Text, sizeof (Text), "%d %d [%a]", Slots, 1);
  EXPECT_STREQ (Text, "878082192 0 [<null string>]");
  // With a null slot array the count of 5 is disregarded and the argument reads as zero.
  AsciiBSPrint (Text, sizeof (Text), "%d", nullptr, 5);
  EXPECT_STREQ (Text, "0");
}

TEST (ValueToString, ConfigFieldWidths)
{
  struct CASE {
    UINTN        Flags;
    INT64        Value;
    UINTN        Width;
    const char  *Text;
  };
  // Hex shows the value as unsigned 64 bits, so -1 gives sixteen digits even at width 4. In
  // decimal the sign counts towards the width: -42 at 6 is "-00042".
  const CASE Cases[] = {
    { PREFIX_ZERO | RADIX_HEX,  0x0A,        2,  "0A"                  },
    { PREFIX_ZERO | RADIX_HEX,  0x41,        4,  "0041"                },
    { PREFIX_ZERO | RADIX_HEX,  0x7F,        2,  "7F"                  },
    { PREFIX_ZERO | RADIX_HEX,  0x1234,      2,  "1234"                },  // width is a minimum
    { PREFIX_ZERO | RADIX_HEX,  0,           0,  "0"                   },
    { PREFIX_ZERO | RADIX_HEX,  0x20,        16, "0000000000000020"    },
    { PREFIX_ZERO | RADIX_HEX,  -1,          4,  "FFFFFFFFFFFFFFFF"    },
    { PREFIX_ZERO | RADIX_HEX,  0xABC,       99, "0000000000000000000000000000000000ABC" },  // capped at 37
    { RADIX_HEX,                -1,          0,  "FFFFFFFFFFFFFFFF"    },
    { 0,                        -42,         6,  "   -42"              },
    { PREFIX_ZERO,              -42,         6,  "-00042"              },
    { LEFT_JUSTIFY,             42,          5,  "42   "               },
    { COMMA_TYPE,               1234567,     0,  "1,234,567"           },
    { 0,                        INT64_MIN,   0,  "-9223372036854775808" },
    { PREFIX_ZERO,              1,           99, "0000000000000000000000000000000000001" },  // capped at 37
  };
  for (const CASE &Case : Cases) {
    SCOPED_TRACE (Case.Text);
    // The converters take no buffer size, so the caller must provide room for the longest result.
    // The cap on Width is what keeps that length bounded.
    CHAR16 Wide16[MAXIMUM_VALUE_CHARACTERS + 4];
    CHAR8  Narrow[MAXIMUM_VALUE_CHARACTERS + 4];
    EXPECT_EQ (UnicodeValueToString (Wide16, Case.Flags, Case.Value, Case.Width), std::strlen (Case.Text));
    EXPECT_EQ (std::u16string (Wide16), Wide (Case.Text));
    EXPECT_EQ (AsciiValueToString (Narrow, Case.Flags, Case.Value, Case.Width), std::strlen (Case.Text));
    EXPECT_STREQ (Narrow, Case.Text);
  }
}

}  // namespace
