// Configuration strings: the header a driver announces, matching headers, the hex decoders and
// the block parser with its byte image.
#include "Tests/HiiConfig/HiiFixture.h"

#include <gmock/gmock.h>

#include <algorithm>
#include <random>

#include <Guid/TarnelConfig.h>
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/HiiLib.h>

#include "Library/UefiHiiLib/HiiLibInternal.h"

namespace {

using namespace HiiTest;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Drives the HII library's configuration-string code on the emulated platform: it builds and
// matches headers, decodes single fields and numbers, and parses block elements into a sorted list
// plus a byte image. Successful results arrive in pool memory that the test must free, because the
// fixture expects each case to end with its starting number of pool blocks. Refused input is
// checked from two sides: the status, and output variables preset to marker values that must stay
// as they were. The emulator records failed assertions and lets execution go on, so tests can
// compare their texts afterwards. Parse () carries the block tests from a response string to plain
// vectors.
constexpr char16_t kApeiHeader[] =
  u"GUID=773d8a5dc5984845b168e516f936c310&NAME=00410070006500690043006f006e006600690067"
  u"&PATH=010414001f5da35b9aeedb40916b7b424116dd677fff0400";
// The bare GUID value as it stands in kApeiHeader, without its "GUID=" label, since the field
// decoder is handed the text behind the label. 32 digits make the 16 bytes of an EFI_GUID.
constexpr char16_t kApeiGuidText[] = u"773d8a5dc5984845b168e516f936c310";

class ConfigString : public HiiFixture {};

// ---------------------------------------------------------------------------------------------
// Headers

TEST_F (ConfigString, HeaderForApeiConfigOnTheVendorDevicePath)
{
  // The PATH value expected for this path is 24 bytes in memory order. 01041400 is a node of type
  // 1, subtype 4 and length 0x0014 = 20 (a 4-byte header and a 16-byte GUID), and 7fff0400 is the
  // end node.
  VENDOR_PATH Path   = MakeVendorPath (gTarnelFormSetGuid);
  EFI_HANDLE  Handle = Emu::InstallProtocol (gEfiDevicePathProtocolGuid, &Path);
  ASSERT_NE (Handle, nullptr);

  // NAME spends four digits on each character, most significant first, so "A" becomes 0041 and the
  // ten characters of ApeiConfig become 40 digits. Take () frees the string and turns a null
  // result into "<null>", which then shows up as a plain mismatch.
  EXPECT_EQ (Take (HiiConstructConfigHdr (&gTarnelVariableGuid, u"ApeiConfig", Handle)), kApeiHeader);
}

TEST_F (ConfigString, HeaderWithoutHandleOrGuid)
{
  // A missing input leaves its field empty but keeps the label, so the three labels stand in the
  // result in the same order even when there is nothing to put behind them.
  EXPECT_EQ (Take (HiiConstructConfigHdr (&gTarnelVariableGuid, u"ApeiConfig", nullptr)),
             u"GUID=773d8a5dc5984845b168e516f936c310&NAME=00410070006500690043006f006e006600690067&PATH=");
  EXPECT_EQ (Take (HiiConstructConfigHdr (nullptr, u"A", nullptr)), u"GUID=&NAME=0041&PATH=");
  EXPECT_EQ (Take (HiiConstructConfigHdr (nullptr, nullptr, nullptr)), u"GUID=&NAME=&PATH=");
}

TEST_F (ConfigString, HeaderNeedsTheHandlesDevicePath)
{
  static int  Dummy;
  // The handle is valid but carries some other protocol, so the device path lookup has nothing to
  // find.
  EFI_HANDLE  WithoutPath = Emu::InstallProtocol (gTarnelChangingProtocolGuid, &Dummy);
  ASSERT_NE (WithoutPath, nullptr);
  // Unlike a null handle, which gives an empty PATH, a handle without a device path makes the
  // whole call fail.
  EXPECT_EQ (HiiConstructConfigHdr (&gTarnelVariableGuid, u"ApeiConfig", WithoutPath), nullptr);
}

TEST_F (ConfigString, HeaderWhenThePoolIsExhausted)
{
  // The argument counts allocations from here on: 1 makes the very next one fail.
  Emu::FailAllocation (1);
  EXPECT_EQ (HiiConstructConfigHdr (&gTarnelVariableGuid, u"ApeiConfig", nullptr), nullptr);
}

struct MATCH_CASE {
  // Printed when the case fails, as the header strings alone are hard to tell apart.
  const char      *Why;
  const char16_t  *ConfigHdr;
  // Selects between gTarnelVariableGuid and a null GUID, which leaves the GUID out of the
  // comparison.
  bool            WithGuid;
  // Null leaves the name out of the comparison.
  const char16_t  *Name;
  bool            Expected;
};

TEST_F (ConfigString, HeaderMatch)
{
  // The comparison is made on the text, so digits in upper case do not match, but only in a field
  // that was asked for: the upper-case NAME passes once the name is null. A field must also be
  // closed by the label of the next one. That is why a header without NAME fails on the GUID
  // alone, and one without PATH fails on the name.
  const MATCH_CASE Cases[] = {
    { "own header", kApeiHeader, true, u"ApeiConfig", true },
    { "GUID only", kApeiHeader, true, nullptr, true },
    { "nothing to compare", u"GUID=00&NAME=11&PATH=", false, nullptr, true },
    { "PATH is not compared", u"GUID=773d8a5dc5984845b168e516f936c310&NAME=00410070006500690043006f006e006600690067&PATH=7fff0400", true, u"ApeiConfig", true },
    { "GUID in upper case", u"GUID=773D8A5DC5984845B168E516F936C310&NAME=00410070006500690043006f006e006600690067&PATH=", true, nullptr, false },
    { "NAME in upper case", u"GUID=773d8a5dc5984845b168e516f936c310&NAME=00410070006500690043006F006E006600690067&PATH=", true, u"ApeiConfig", false },
    { "upper-case NAME, name not asked", u"GUID=773d8a5dc5984845b168e516f936c310&NAME=00410070006500690043006F006E006600690067&PATH=", true, nullptr, true },
    { "other name", kApeiHeader, true, u"ApeiConfiG", false },
    { "longer name", kApeiHeader, true, u"ApeiConfigs", false },
    { "other GUID", u"GUID=873d8a5dc5984845b168e516f936c310&NAME=&PATH=", true, nullptr, false },
    { "no NAME field", u"GUID=773d8a5dc5984845b168e516f936c310", true, nullptr, false },
    { "no PATH field", u"GUID=773d8a5dc5984845b168e516f936c310&NAME=00410070006500690043006f006e006600690067", true, u"ApeiConfig", false },
  };
  for (const MATCH_CASE &Case : Cases) {
    // The literals are const, so each case is passed as a writable copy.
    TEXT Header (Case.ConfigHdr);
    EXPECT_EQ (HiiIsConfigHdrMatch (Header.data (), Case.WithGuid ? &gTarnelVariableGuid : nullptr, Case.Name), Case.Expected) << Case.Why;
  }
}

TEST_F (ConfigString, NullHeaderDoesNotMatch)
{
  EXPECT_FALSE (HiiIsConfigHdrMatch (nullptr, &gTarnelVariableGuid, nullptr));
  // The assertion is recorded and the call still returns, so both the false result and the
  // assertion can be checked.
  EXPECT_THAT (AssertionTexts (), ElementsAre ("ConfigHdr != ((void *) 0)"));
  EXPECT_EQ (Emu::Assertions ().front ().File, "Library\\UefiHiiLib\\HiiLib");
}

TEST_F (ConfigString, LowerCaseOnlyInValues)
{
  // Letters A to F are lowered only between a "=" and the next "&". In "X=GHAZ&ABC" the A of the
  // value changes, G, H and Z are no hex digits and stay, and ABC behind the "&" is a name again.
  // "ABCDEF" has no "=" and stays whole.
  const std::pair<const char16_t *, const char16_t *> Cases[] = {
    { u"GUID=ABCDEF&NAME=00AF&PATH=7FFF", u"GUID=abcdef&NAME=00af&PATH=7fff" },
    { u"&OFFSET=A&WIDTH=B&VALUE=FF", u"&OFFSET=a&WIDTH=b&VALUE=ff" },
    { u"ABCDEF", u"ABCDEF" },
    { u"X=GHAZ&ABC", u"X=GHaZ&ABC" },
    { u"", u"" },
  };
  for (const auto &[In, Out] : Cases) {
    TEXT Text (In);
    // The conversion works in place and hands back its argument, null included.
    EXPECT_EQ (LowerConfigHexDigits (Text.data ()), Text.data ());
    EXPECT_EQ (Text, Out) << Narrow (In);
  }
  EXPECT_EQ (LowerConfigHexDigits (nullptr), nullptr);
  EXPECT_THAT (AssertionTexts (), ElementsAre ("ConfigString != ((void *) 0)"));
}

TEST_F (ConfigString, FieldComparison)
{
  // Only the text between the start and the stop marker counts: both strings hold "1" there, while
  // the leading "x&" and the differing ends are ignored.
  EXPECT_TRUE (CompareConfigHdrField (u"x&A=1&B=2", u"A=1&B=3", u"A=", u"&B"));
  // "12" against "1" must fail on length too; a comparison that stopped at the shorter value would
  // accept it.
  EXPECT_FALSE (CompareConfigHdrField (u"A=12&B", u"A=1&B", u"A=", u"&B"));
  EXPECT_FALSE (CompareConfigHdrField (u"A=1&B", u"A=2&B", u"A=", u"&B"));
  // A string lacking the stop marker, or in the next call the start marker, is an ordinary
  // mismatch and raises no assertion.
  EXPECT_FALSE (CompareConfigHdrField (u"A=1&B", u"A=1", u"A=", u"&B"));
  EXPECT_FALSE (CompareConfigHdrField (u"A=1&B", u"B=1&B", u"A=", u"&B"));
  EXPECT_TRUE (Emu::Assertions ().empty ());

  // Both null arguments are reported, so the checks all run before the function gives up.
  EXPECT_FALSE (CompareConfigHdrField (nullptr, u"A", nullptr, u"B"));
  EXPECT_THAT (AssertionTexts (), ElementsAre ("FirstString != ((void *) 0)", "StartSearchString != ((void *) 0)"));
}

// ---------------------------------------------------------------------------------------------
// Decoders

struct NUMBER_CASE {
  const char16_t  *Text;
  BYTES           Bytes;
  // Counts hex digits, not bytes: an odd count still fills a last byte, so the block holds (Digits
  // + 1) / 2 bytes.
  UINTN           Digits;
};

TEST_F (ConfigString, HexNumbersDecodeLeastSignificantByteFirst)
{
  // "1a3" is taken from its end in pairs: a3 gives the first byte and the lone 1 gives 0x01.
  // Leading zeros count, so "0001" yields two bytes, and "&" ends the number, so "F&00" is one
  // digit.
  const NUMBER_CASE Cases[] = {
    { u"1a3", { 0xA3, 0x01 }, 3 },
    { u"0001", { 0x01, 0x00 }, 4 },
    { u"F&00", { 0x0F }, 1 },
    { u"abCDef", { 0xEF, 0xCD, 0xAB }, 6 },
    { u"0000000000000005", { 5, 0, 0, 0, 0, 0, 0, 0 }, 16 },
  };
  for (const NUMBER_CASE &Case : Cases) {
    UINT8 *Data   = nullptr;
    UINTN Digits  = 0;
    ASSERT_EQ (DecodeHexNumber (Case.Text, &Data, &Digits), EFI_SUCCESS) << Narrow (Case.Text);
    EXPECT_EQ (BYTES (Data, Data + (Digits + 1) / 2), Case.Bytes) << Narrow (Case.Text);
    EXPECT_EQ (Digits, Case.Digits);
    EXPECT_EQ (Emu::PoolBlockSize (Data), (Digits + 1) / 2);
    FreePool (Data);
  }
}

TEST_F (ConfigString, MalformedHexNumbersAreRefused)
{
  // Text without a digit, or with a foreign character before the end or "&", is refused. There is
  // no sign, blank or 0x prefix.
  for (const char16_t *Text : { u"", u"&12", u"12x", u"-1", u" 1", u"0x10" }) {
    // Marker values that no successful decode would leave, to prove that a refusal writes neither
    // output.
    UINT8 *Data   = reinterpret_cast<UINT8 *> (1);
    UINTN Digits  = 7;
    EXPECT_EQ (DecodeHexNumber (Text, &Data, &Digits), EFI_INVALID_PARAMETER) << Narrow (Text);
    EXPECT_EQ (Data, reinterpret_cast<UINT8 *> (1));
    EXPECT_EQ (Digits, 7u);
  }
  // "&12" has no digits either, but only the truly empty string trips the assertion, hence one
  // entry for six inputs.
  EXPECT_THAT (AssertionTexts (), ElementsAre ("*ValueString != L'\\0'"));

  UINT8 *Data;
  UINTN Digits;
  EXPECT_EQ (DecodeHexNumber (nullptr, &Data, &Digits), EFI_INVALID_PARAMETER);
  EXPECT_EQ (AssertionTexts ().back (), "ValueString != ((void *) 0) && ValueData != ((void *) 0) && ValueLength != ((void *) 0)");
}

TEST_F (ConfigString, GuidFieldDecodesToTheGuid)
{
  VOID *Buffer = nullptr;
  // Here the bytes keep the order of the text, whereas DecodeHexNumber reverses them.
  ASSERT_EQ (DecodeConfigHdrField (kApeiGuidText, CONFIG_FIELD_GUID, &Buffer), EFI_SUCCESS);
  EXPECT_TRUE (CompareGuid (static_cast<EFI_GUID *> (Buffer), &gTarnelVariableGuid));
  EXPECT_EQ (Emu::PoolBlockSize (Buffer), sizeof (EFI_GUID));
  FreePool (Buffer);

  // Behind the value comes the next field.
  TEXT Field = TEXT (kApeiGuidText) + u"&NAME=";
  ASSERT_EQ (DecodeConfigHdrField (Field.c_str (), CONFIG_FIELD_GUID, &Buffer), EFI_SUCCESS);
  EXPECT_TRUE (CompareGuid (static_cast<EFI_GUID *> (Buffer), &gTarnelVariableGuid));
  FreePool (Buffer);
}

TEST_F (ConfigString, NameFieldDecodesFourDigitsPerCharacter)
{
  // The explicit length of 3 belongs to nine digits: 0041, 0070 and a last group of just 1. An
  // empty name is accepted, unlike an empty GUID or PATH, and decodes to a lone terminator.
  const std::pair<const char16_t *, TEXT> Cases[] = {
    { u"00410070", u"Ap" },
    { u"00410070&PATH=00", u"Ap" },
    { u"004100701", TEXT (u"Ap\x0001", 3) },   // a shorter last group counts as one character
    { u"", u"" },
    { u"00E9", u"\u00e9" },
  };
  for (const auto &[Text, Name] : Cases) {
    VOID *Buffer = nullptr;
    ASSERT_EQ (DecodeConfigHdrField (Text, CONFIG_FIELD_NAME, &Buffer), EFI_SUCCESS) << Narrow (Text);
    EXPECT_EQ (TEXT (static_cast<CHAR16 *> (Buffer)), Name) << Narrow (Text);
    // The terminator is part of the block: "Ap" takes (2 + 1) * 2 = 6 bytes.
    EXPECT_EQ (Emu::PoolBlockSize (Buffer), (Name.size () + 1) * sizeof (CHAR16));
    FreePool (Buffer);
  }
}

TEST_F (ConfigString, PathFieldDecodesAWellFormedDevicePath)
{
  VENDOR_PATH Path   = MakeVendorPath (gTarnelFormSetGuid);
  // The text covers the end node as well, without which the decoder refuses a path.
  TEXT        Text   = HexBytes (&Path, sizeof (Path));
  VOID        *Buffer = nullptr;
  ASSERT_EQ (DecodeConfigHdrField (Text.c_str (), CONFIG_FIELD_PATH, &Buffer), EFI_SUCCESS);
  EXPECT_EQ (std::memcmp (Buffer, &Path, sizeof (Path)), 0);
  FreePool (Buffer);
}

TEST_F (ConfigString, MalformedFieldsAreRefused)
{
  // A GUID needs exactly 32 digits, and a path must be walkable node by node up to an end node
  // within its bytes. In 010408007fff0400 the first node claims 8 bytes and so takes in 7fff0400,
  // leaving no end node behind it. The last entry is a valid GUID value, refused for its kind
  // alone.
  const std::pair<const char16_t *, UINT8> Cases[] = {
    { u"773d8a5dc5984845b168e516f936c31", CONFIG_FIELD_GUID },     // 31 digits
    { u"773d8a5dc5984845b168e516f936c3100", CONFIG_FIELD_GUID },   // 33 digits
    { u"", CONFIG_FIELD_GUID },
    { u"773d8a5dc5984845b168e516f936c3g0", CONFIG_FIELD_GUID },
    { u"004g", CONFIG_FIELD_NAME },
    { u"", CONFIG_FIELD_PATH },
    { u"7fff04", CONFIG_FIELD_PATH },                               // end node cut short
    { u"7fff0000", CONFIG_FIELD_PATH },                             // node length 0
    { u"010408007fff0400", CONFIG_FIELD_PATH },                     // node longer than the bytes
    { u"01040400", CONFIG_FIELD_PATH },                             // no end node
    { u"01040400zz", CONFIG_FIELD_PATH },
    { kApeiGuidText, 3 },
  };
  for (const auto &[Text, Kind] : Cases) {
    VOID *Buffer = reinterpret_cast<VOID *> (1);
    EXPECT_EQ (DecodeConfigHdrField (Text, Kind, &Buffer), EFI_INVALID_PARAMETER) << Narrow (Text) << " kind " << (int)Kind;
    EXPECT_EQ (Buffer, reinterpret_cast<VOID *> (1));
  }
  EXPECT_EQ (DecodeConfigHdrField (nullptr, CONFIG_FIELD_NAME, nullptr), EFI_INVALID_PARAMETER);
}

TEST_F (ConfigString, ValueOfName)
{
  // A name counts only as a whole element, with "&" before it and "=" behind it. Asking for "Max"
  // must therefore skip the earlier "MaxSpeed". "Big" has more than sixteen digits, yet its value
  // fits once the leading zeros are passed.
  const char16_t Request[] = u"GUID=00&NAME=00&PATH=00&MaxSpeed=09&A=1f&Big=0000000000000000000000ff&Speed=2&Max=ffffffffffffffff";
  const std::pair<const char16_t *, UINT64> Found[] = {
    { u"A", 0x1F },             // "A" also stands in "NAME" and "MaxSpeed"
    { u"Speed", 2 },            // and "Speed" inside "MaxSpeed"
    { u"MaxSpeed", 9 },
    { u"Big", 0xFF },
    { u"Max", MAX_UINT64 },
  };
  for (const auto &[Name, Value] : Found) {
    UINT64 Got = 0;
    EXPECT_EQ (GetValueOfName (Request, Name, &Got), EFI_SUCCESS) << Narrow (Name);
    EXPECT_EQ (Got, Value) << Narrow (Name);
    EXPECT_NE (FindNameValue (Request, Name), nullptr);
  }
  EXPECT_TRUE (Emu::Assertions ().empty ());

  struct REFUSED {
    const char16_t  *Text;
    EFI_STATUS      Status;
  };
  // A name that is present with a bad value gives EFI_INVALID_PARAMETER, while an absent name
  // gives EFI_NOT_FOUND. 10000000000000000 has seventeen digits and is one more than MAX_UINT64
  // holds. In "GUID=A=1" the A follows "=", not "&", so it is no element name.
  const REFUSED Refused[] = {
    { u"&A=10000000000000000", EFI_INVALID_PARAMETER },   // 2^64
    { u"&A=1x", EFI_INVALID_PARAMETER },
    { u"&A=&B=1", EFI_INVALID_PARAMETER },
    { u"&A", EFI_NOT_FOUND },                             // the name ends the string
    { u"&AB=1", EFI_NOT_FOUND },
    { u"GUID=A=1", EFI_NOT_FOUND },                       // no element of that name
  };
  for (const REFUSED &Case : Refused) {
    UINT64 Got = 42;
    EXPECT_EQ (GetValueOfName (Case.Text, u"A", &Got), Case.Status) << Narrow (Case.Text);
    EXPECT_EQ (Got, 42u);
  }
  // The caller makes sure the name is there: a missing one is asserted.
  EXPECT_THAT (AssertionTexts (), ElementsAre ("StringPtr != ((void *) 0)", "StringPtr != ((void *) 0)", "StringPtr != ((void *) 0)"));
}

// ---------------------------------------------------------------------------------------------
// Blocks

struct PARSED {
  // Offset and width of each block, in the order of the parser's list.
  std::vector<std::pair<UINT16, UINT16>>  Blocks;
  BYTES                                    Image;   // the whole image
};

// Parses a response that is expected to be good, copies list and image into vectors and frees
// both. If the parser fails, the expectation is recorded and an empty result comes back, so the
// caller's own comparison fails as well instead of following a null pointer.
PARSED Parse (const TEXT &Response)
{
  LIST_ENTRY *List  = nullptr;
  UINT8      *Image = nullptr;
  PARSED     Parsed;
  EXPECT_EQ (ParseBlockRequest (Response.c_str (), &List, &Image), EFI_SUCCESS) << Narrow (Response);
  if ((List == nullptr) || (Image == nullptr)) {
    return Parsed;
  }
  for (LIST_ENTRY *Link = GetFirstNode (List); !IsNull (List, Link); Link = GetNextNode (List, Link)) {
    // The list links sit inside the blocks, so the block is computed back from the address of its
    // Entry member.
    REQUEST_BLOCK *Block = BASE_CR (Link, REQUEST_BLOCK, Entry);
    Parsed.Blocks.emplace_back (Block->Offset, Block->Width);
  }
  // The parser does not report the length of the image; the emulator's pool knows it.
  UINTN Size = Emu::PoolBlockSize (Image).value_or (0);
  Parsed.Image.assign (Image, Image + Size);
  // Image and list are separate allocations that the caller owns, and each needs its own release.
  FreePool (Image);
  FreeBlockList (List);
  return Parsed;
}

using BLOCKS = std::vector<std::pair<UINT16, UINT16>>;

TEST_F (ConfigString, BlocksAreSortedAndMerged)
{
  // Blocks that overlap or merely touch become one; a gap keeps them apart. In the first case 0..3
  // and 4..5 touch and give { 0, 6 }. In the last, { 1, 6 } arrives after { 6, 2 } and { 0, 2 }
  // and bridges them to { 0, 8 }. In the second, bytes 2 and 3 are uncovered, so two blocks
  // remain.
  const std::pair<const char16_t *, BLOCKS> Cases[] = {
    { u"&OFFSET=4&WIDTH=2&VALUE=0&OFFSET=0&WIDTH=4&VALUE=0&OFFSET=0&WIDTH=2&VALUE=0", { { 0, 6 } } },
    { u"&OFFSET=0&WIDTH=2&VALUE=0&OFFSET=4&WIDTH=1&VALUE=0", { { 0, 2 }, { 4, 1 } } },
    { u"&OFFSET=0&WIDTH=2&VALUE=0&OFFSET=2&WIDTH=2&VALUE=0", { { 0, 4 } } },
    { u"&OFFSET=0&WIDTH=8&VALUE=0&OFFSET=2&WIDTH=2&VALUE=0", { { 0, 8 } } },
    { u"&OFFSET=8&WIDTH=1&VALUE=0&OFFSET=0&WIDTH=1&VALUE=0&OFFSET=4&WIDTH=1&VALUE=0", { { 0, 1 }, { 4, 1 }, { 8, 1 } } },
    { u"&OFFSET=0&WIDTH=1&VALUE=0&OFFSET=0&WIDTH=3&VALUE=0&OFFSET=0&WIDTH=2&VALUE=0", { { 0, 3 } } },
    { u"&OFFSET=6&WIDTH=2&VALUE=0&OFFSET=0&WIDTH=2&VALUE=0&OFFSET=1&WIDTH=6&VALUE=0", { { 0, 8 } } },
  };
  for (const auto &[Response, Blocks] : Cases) {
    EXPECT_EQ (Parse (TEXT (u"GUID=00&NAME=&PATH=7fff0400") + Response).Blocks, Blocks) << Narrow (Response);
  }
}

// Other drivers build the strings: the blocks may come in any order, and the list must be the
// same as for the same blocks in ascending order. The expected list is the plain union.
TEST_F (ConfigString, BlocksInAnyOrderGiveTheOrderedList)
{
  std::vector<std::pair<UINT16, UINT16>> Given;
  for (UINT16 Index = 0; Index < 257; Index++) {
    // Mostly apart, every fifth touching its neighbour, every seventh given twice with another width.
    Given.emplace_back ((UINT16)(4 * Index), (Index % 5 == 0) ? 4 : 1);
    if (Index % 7 == 0) {
      Given.emplace_back ((UINT16)(4 * Index), 2);
    }
  }
  BLOCKS Expected;
  {
    // One flag per byte. The highest offset is 4 * 256 = 1024, so the spare flags at the end stay
    // false and stop the inner loop below before it leaves the vector.
    std::vector<bool> Covered (4 * 257 + 8, false);
    for (const auto &[Offset, Width] : Given) {
      std::fill (Covered.begin () + Offset, Covered.begin () + Offset + Width, true);
    }
    for (size_t At = 0; At < Covered.size (); At++) {
      // A run starts where a byte is covered and the one before it is not. Index 255 covers
      // 1020..1023 and index 256 covers 1024, so the last expected block is { 1020, 5 }.
      if (Covered[At] && ((At == 0) || !Covered[At - 1])) {
        size_t End = At;
        while (Covered[End]) {
          End++;
        }
        Expected.emplace_back ((UINT16)At, (UINT16)(End - At));
      }
    }
  }
  auto Descending = Given;
  std::reverse (Descending.begin (), Descending.end ());
  auto Shuffled = Given;
  // The fixed seed keeps the order the same from run to run, so a failure can be repeated.
  std::shuffle (Shuffled.begin (), Shuffled.end (), std::mt19937 (12));
  for (const auto *Order : { &Given, &Descending, &Shuffled }) {
    TEXT Response = u"GUID=00&NAME=&PATH=7fff0400";
    for (const auto &[Offset, Width] : *Order) {
      Response += u"&OFFSET=" + HexNumber (Offset) + u"&WIDTH=" + HexNumber (Width) + u"&VALUE=1";
    }
    EXPECT_EQ (Parse (Response).Blocks, Expected) << "order " << (Order - &Given);
  }
}

TEST_F (ConfigString, ValuesLandInTheImageLeastSignificantByteFirst)
{
  // Numbers are hex: OFFSET=14 is byte 20. Its VALUE=0201 exceeds the width of 1, so only the low
  // byte 0x01 is stored. VALUE=aaaa comes last for bytes 0 and 1 and replaces 01 02, while 03 04
  // stay.
  PARSED Parsed = Parse (u"GUID=00&NAME=&PATH=00&OFFSET=4&WIDTH=2&VALUE=0201&OFFSET=0&WIDTH=4&VALUE=04030201"
                         u"&OFFSET=0&WIDTH=2&VALUE=aaaa&OFFSET=8&WIDTH=4&VALUE=ff&OFFSET=14&WIDTH=1&VALUE=0201");
  // The blocks end at byte 21, so the image keeps its first size.
  ASSERT_EQ (Parsed.Image.size (), (UINTN)CONFIG_IMAGE_STEP);
  // The later block wins where they overlap; a short value is zero-extended, a long one cut.
  EXPECT_THAT (BYTES (Parsed.Image.begin (), Parsed.Image.begin () + 0x16),
               ElementsAreArray ({ 0xAA, 0xAA, 0x03, 0x04, 0x01, 0x02, 0, 0, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0 }));
  for (UINTN Index = 0x16; Index < Parsed.Image.size (); Index++) {
    ASSERT_EQ (Parsed.Image[Index], 0) << Index;
  }
}

TEST_F (ConfigString, ImageGrowsBehindTheFarthestBlock)
{
  // Offset 1fe is 510, so the first block fills bytes 510 and 511. Offset 258 is 600, and its
  // three bytes end at 603. The low offset that follows must not disturb the grown image.
  PARSED Parsed = Parse (u"GUID=&OFFSET=1fe&WIDTH=2&VALUE=1234&OFFSET=258&WIDTH=3&VALUE=abcdef&OFFSET=1&WIDTH=1&VALUE=9");
  // Growth goes to the end of the block plus 512 bytes: 603 + 512 = 1115.
  EXPECT_EQ (Parsed.Image.size (), 600u + 3 + 512);
  EXPECT_EQ (Parsed.Image[0x1FE], 0x34);
  EXPECT_EQ (Parsed.Image[0x1FF], 0x12);
  EXPECT_EQ (Parsed.Image[600], 0xEF);
  EXPECT_EQ (Parsed.Image[602], 0xAB);
  EXPECT_EQ (Parsed.Image[1], 0x09);
  // The space gained by growing must be zeroed too, not just the first allocation.
  for (UINTN Index = 603; Index < Parsed.Image.size (); Index++) {
    ASSERT_EQ (Parsed.Image[Index], 0) << Index;
  }
  // Offset plus width is 131070 here, beyond 16 bits, so the end of a block has to be computed in
  // a wider type.
  EXPECT_EQ (Parse (u"&OFFSET=ffff&WIDTH=ffff&VALUE=1").Image.size (), 0xFFFFu + 0xFFFF + 512);
}

TEST_F (ConfigString, BlocksEndAtTheFirstOtherElement)
{
  // Parsing ends at the second "&GUID=". Had it run on into the ALTCFG part, the block would be {
  // 0, 4 } and the first byte 1.
  PARSED Parsed = Parse (u"GUID=01&NAME=&PATH=00&OFFSET=0&WIDTH=1&VALUE=5"
                         u"&GUID=01&NAME=&PATH=00&ALTCFG=0000&OFFSET=0&WIDTH=4&VALUE=1");
  EXPECT_EQ (Parsed.Blocks, (BLOCKS { { 0, 1 } }));
  EXPECT_EQ (Parsed.Image[0], 5);
}

TEST_F (ConfigString, MalformedBlocksAreRefusedAndFreed)
{
  // Each block needs OFFSET, WIDTH and VALUE in that order, each with a value. 10000 is 65536, one
  // more than a UINT16 holds. The last case breaks off in its second block, when the first has
  // already been accepted and must be released again. In "&OFFSET=&WIDTH=1" the empty value is
  // followed by "&", so it raises no assertion.
  const char16_t *Cases[] = {
    u"&OFFSET=0&WIDTH=2",                       // ends behind the width
    u"&OFFSET=0&WIDTH=2&",
    u"&OFFSET=0&VALUE=1",                       // no width
    u"&OFFSET=0&WIDTH=1&VALUE=",                // empty value
    u"&OFFSET=0&WIDTH=1&VALUEX=1",
    u"&OFFSET=&WIDTH=1&VALUE=1",
    u"&OFFSET=z&WIDTH=1&VALUE=1",
    u"&OFFSET=0&WIDTH=1x&VALUE=1",
    u"&OFFSET=0&WIDTH=1&VALUE=0g",
    u"&OFFSET=10000&WIDTH=1&VALUE=1",           // offset beyond 16 bits
    u"&OFFSET=0&WIDTH=10000&VALUE=1",
    u"&OFFSET=0&WIDTH=1&VALUE=1&OFFSET=1&WIDTH=1",
  };
  for (const char16_t *Case : Cases) {
    TEXT       Response = TEXT (u"GUID=00&NAME=00&PATH=00") + Case;
    LIST_ENTRY *List     = reinterpret_cast<LIST_ENTRY *> (1);
    UINT8      *Image    = reinterpret_cast<UINT8 *> (1);
    EXPECT_EQ (ParseBlockRequest (Response.c_str (), &List, &Image), EFI_INVALID_PARAMETER) << Narrow (Case);
    EXPECT_EQ (List, reinterpret_cast<LIST_ENTRY *> (1));
    EXPECT_EQ (Image, reinterpret_cast<UINT8 *> (1));
    // The pool must be back at the fixture's starting count after each case, so a leak is tied to
    // the string that caused it.
    EXPECT_EQ (Emu::PoolStats ().Outstanding, *ExpectedPoolBlocks) << Narrow (Case);
  }
  // Only the empty value at the very end trips the decoder's assertion.
  EXPECT_THAT (AssertionTexts (), ElementsAre ("*ValueString != L'\\0'"));

  LIST_ENTRY *List;
  UINT8      *Image;
  // A header with no block behind it is an error for the parser, and is asserted.
  EXPECT_EQ (ParseBlockRequest (u"GUID=00&NAME=00&PATH=00", &List, &Image), EFI_INVALID_PARAMETER);
  EXPECT_EQ (AssertionTexts ().back (), "StringPtr != ((void *) 0)");

  // A null argument is the caller's error, refused before anything is allocated or written.
  const UINTN  Attempts = Emu::AllocationAttempts ();
  List  = reinterpret_cast<LIST_ENTRY *> (1);
  Image = reinterpret_cast<UINT8 *> (1);
  EXPECT_EQ (ParseBlockRequest (NULL, &List, &Image), EFI_INVALID_PARAMETER);
  EXPECT_EQ (ParseBlockRequest (u"&OFFSET=0&WIDTH=1&VALUE=1", NULL, &Image), EFI_INVALID_PARAMETER);
  EXPECT_EQ (ParseBlockRequest (u"&OFFSET=0&WIDTH=1&VALUE=1", &List, NULL), EFI_INVALID_PARAMETER);
  EXPECT_EQ (Emu::AllocationAttempts (), Attempts);
  EXPECT_EQ (List, reinterpret_cast<LIST_ENTRY *> (1));
  EXPECT_EQ (Image, reinterpret_cast<UINT8 *> (1));
}

// The check of a configuration that is to be saved answers by the parser's rules, except that a
// VALUE longer than its WIDTH (so any VALUE of a WIDTH of 0) is refused where the parser cuts it;
// it keeps nothing, and a configuration without blocks (a header alone, names) has none to refuse.
TEST_F (ConfigString, BlocksAreCheckedByTheParsersRules)
{
  // VALUE=0102 holds two bytes and does not fit a width of 1. The last case hides its width of 0
  // behind a good block, so the check has to go through all of them.
  const std::pair<const char16_t *, EFI_STATUS> Cases[] = {
    { u"GUID=00&NAME=00&PATH=00&OFFSET=0&WIDTH=2&VALUE=0102&OFFSET=4&WIDTH=1&VALUE=1", EFI_SUCCESS },
    { u"GUID=00&NAME=00&PATH=00", EFI_SUCCESS },
    { u"GUID=00&NAME=00&PATH=00&MyNameValue0=01", EFI_SUCCESS },
    { u"GUID=00&NAME=00&PATH=00&OFFSET=0&WIDTH=1&VALUE=zz", EFI_INVALID_PARAMETER },
    { u"GUID=00&NAME=00&PATH=00&OFFSET=0&WIDTH=1&VALUE=0102", EFI_INVALID_PARAMETER },
    { u"GUID=00&NAME=00&PATH=00&OFFSET=0&WIDTH=0&VALUE=00", EFI_INVALID_PARAMETER },
    { u"GUID=00&NAME=00&PATH=00&OFFSET=0&WIDTH=1&VALUE=01&OFFSET=2&WIDTH=0&VALUE=01", EFI_INVALID_PARAMETER },
  };
  for (const auto &[Configuration, Status] : Cases) {
    TEXT Text (Configuration);
    EXPECT_EQ (HiiCheckConfigBlocks (Text.data ()), Status) << Narrow (Configuration);
    EXPECT_EQ (Emu::PoolStats ().Outstanding, *ExpectedPoolBlocks) << Narrow (Configuration);
  }
  EXPECT_EQ (HiiCheckConfigBlocks (nullptr), EFI_INVALID_PARAMETER);
  // Neither the null argument nor the missing blocks may assert here, in contrast to the parser.
  EXPECT_TRUE (AssertionTexts ().empty ());

  // A configuration known to pass, so the failed allocation is the only possible cause of an
  // error.
  TEXT Text (Cases[0].first);
  Emu::FailAllocation (1);
  EXPECT_EQ (HiiCheckConfigBlocks (Text.data ()), EFI_OUT_OF_RESOURCES);
  Emu::FailAllocation (0);
}

TEST_F (ConfigString, ParserFreesEverythingWhenThePoolRunsOut)
{
  const char16_t Response[] = u"GUID=&OFFSET=4&WIDTH=2&VALUE=1&OFFSET=0&WIDTH=4&VALUE=2&OFFSET=600&WIDTH=1&VALUE=3";
  // A good run first counts the pool allocations the parser makes; the loop then repeats the call
  // once for each of them, failing a different one every time.
  UINTN          Before     = Emu::AllocationAttempts ();
  // OFFSET=600 is hex, so the third block starts at 0x600, while { 4, 2 } and { 0, 4 } merge into
  // { 0, 6 }. The run thus passes through sorting and merging as well.
  ASSERT_EQ (Parse (Response).Blocks, (BLOCKS { { 0, 6 }, { 0x600, 1 } }));
  UINTN Needed = Emu::AllocationAttempts () - Before;
  ASSERT_GT (Needed, 3u);
  for (UINTN Nth = 1; Nth <= Needed; Nth++) {
    Emu::FailAllocation (Nth);
    LIST_ENTRY *List  = nullptr;
    UINT8      *Image = nullptr;
    EXPECT_EQ (ParseBlockRequest (Response, &List, &Image), EFI_OUT_OF_RESOURCES) << "allocation " << Nth;
    EXPECT_EQ (Emu::PoolStats ().Outstanding, *ExpectedPoolBlocks) << "allocation " << Nth;
    // Switches the failure off, so that it cannot strike an allocation outside the call under
    // test.
    Emu::FailAllocation (0);
  }
}

TEST_F (ConfigString, RangeMustLieInsideOneBlock)
{
  LIST_ENTRY *List;
  UINT8      *Image;
  ASSERT_EQ (ParseBlockRequest (u"&OFFSET=0&WIDTH=4&VALUE=0&OFFSET=8&WIDTH=2&VALUE=0", &List, &Image), EFI_SUCCESS);
  // The blocks cover 0..3 and 8..9. { 3, 2 } runs over the end of the first, and { 6, 4 } ends
  // with the second but starts in the gap. 0xFFFF + 0xFFFF would wrap to 0xFFFE in 16 bits, so
  // this pair guards the range check against overflow.
  const std::tuple<UINT16, UINT16, bool> Cases[] = {
    { 0, 4, true }, { 1, 2, true }, { 3, 1, true }, { 3, 2, false }, { 4, 1, false },
    { 8, 2, true }, { 9, 1, true }, { 9, 2, false }, { 6, 4, false }, { 0xFFFF, 0xFFFF, false },
  };
  for (const auto &[Offset, Width, Inside] : Cases) {
    EXPECT_EQ (IsBlockInRequest (List, Offset, Width), Inside) << Offset << "+" << Width;
  }
  // No list means no restriction: the range counts as requested.
  EXPECT_TRUE (IsBlockInRequest (nullptr, 100, 100));

  FreePool (Image);
  FreeBlockList (List);

  // Many blocks, looked up in any order: each range is found in its block and nowhere else.
  TEXT Response = u"GUID=00&NAME=&PATH=7fff0400";
  // Blocks of two bytes every three leave a gap of one byte, which keeps the parser from merging
  // them: 0..1, 3..4, 6..7 and so on up to 897..898.
  for (UINT16 Index = 0; Index < 300; Index++) {
    Response += u"&OFFSET=" + HexNumber (3 * Index) + u"&WIDTH=2&VALUE=0";
  }
  ASSERT_EQ (ParseBlockRequest (Response.c_str (), &List, &Image), EFI_SUCCESS);
  // Three offsets more than the blocks span, so 900 to 902 test the region behind the last one.
  std::vector<UINT16> Offsets (3 * 300 + 3);
  for (UINT16 Index = 0; Index < Offsets.size (); Index++) {
    Offsets[Index] = Index;
  }
  // Shuffled so that no answer can depend on the look-up before it having been a neighbour.
  std::shuffle (Offsets.begin (), Offsets.end (), std::mt19937 (7));
  for (UINT16 Offset : Offsets) {
    // Offset 4 is the second byte of the block at 3: one byte from there fits, two would reach
    // into the gap at 5. Two bytes therefore fit only where a block starts.
    bool InBlock = (Offset < 900) && (Offset % 3 != 2);
    EXPECT_EQ (IsBlockInRequest (List, Offset, 1), InBlock) << Offset;
    EXPECT_EQ (IsBlockInRequest (List, Offset, 2), InBlock && (Offset % 3 == 0)) << Offset << "+2";
  }
  FreePool (Image);
  FreeBlockList (List);
}

}  // namespace
