// The emulated configuration routing protocol: block conversions, alternative configurations,
// and routing to the drivers' configuration access protocols with the defaults of their forms.
#include "Tests/HiiConfig/HiiFixture.h"

#include <gmock/gmock.h>

namespace {

using namespace HiiTest;
using ::testing::ElementsAre;
using ::testing::HasSubstr;


// Checks the routing protocol by comparing its text, status and progress pointer with strings
// written out in full. The first cases convert between plain byte buffers and text and need no
// driver, and the GetAltConfig case picks sections out of a string. The later cases construct a
// TEST_DRIVER, which installs its handle, register packages on that handle where defaults are
// wanted, and call the routing, which calls back into the driver. The driver's Extracted, Routed
// and Store then show what reached it. Returned strings are pool blocks and go through Take,
// because a case must end with none left.
class Routing : public HiiFixture {
protected:
  // Reads the global at each call, because HiiFixture::SetUp runs the library constructor that
  // fills it when the case starts.
  EFI_HII_CONFIG_ROUTING_PROTOCOL *R () { return gHiiConfigRouting; }

  // Header of a store nobody owns; the routing converts blocks without looking at it.
  static TEXT AnyHeader () { return u"GUID=" + HexBytes (&kStoreGuid, 16) + u"&NAME=0041&PATH=7fff0400"; }
};

// ---------------------------------------------------------------------------------------------
// BlockToConfig and ConfigToBlock

TEST_F (Routing, BlockToConfigAnswersEveryRequestedBlock)
{
  const UINT8 Block[] = { 0x01, 0x00, 0x01, 0x02, 0x03 };
  const std::pair<const char16_t *, const char16_t *> Cases[] = {
    { u"&OFFSET=0&WIDTH=0000000000000005", u"&OFFSET=0&WIDTH=0000000000000005&VALUE=0302010001" },
    { u"&OFFSET=1&WIDTH=2", u"&OFFSET=1&WIDTH=2&VALUE=0100" },
    { u"&OFFSET=4&WIDTH=1&OFFSET=0&WIDTH=1", u"&OFFSET=4&WIDTH=1&VALUE=03&OFFSET=0&WIDTH=1&VALUE=01" },
    { u"", u"" },
    // A width of 0 asks for nothing and gets an empty value, as in OVMF.
    { u"&OFFSET=0&WIDTH=0", u"&OFFSET=0&WIDTH=0&VALUE=" },
  };
  for (const auto &[Elements, Answer] : Cases) {
    TEXT       Request  = AnyHeader () + Elements;
    EFI_STRING Config   = nullptr;
    EFI_STRING Progress = nullptr;
    ASSERT_EQ (R ()->BlockToConfig (R (), Request.data (), Block, sizeof (Block), &Config, &Progress), EFI_SUCCESS) << Narrow (Elements);
    EXPECT_EQ (Progress, Request.data () + Request.size ());
    EXPECT_EQ (Take (Config), AnyHeader () + Answer);
  }
}

TEST_F (Routing, BlockToConfigRefusals)
{
  const UINT8 Block[4] = {};
  struct CASE {
    TEXT        Request;
    EFI_STATUS  Status;
    size_t      ProgressAt;
  };
  const TEXT  H = AnyHeader ();
  const CASE  Cases[] = {
    // Beyond the block: Progress behind that block, where OVMF's routing points.
    { H + u"&OFFSET=2&WIDTH=3", EFI_DEVICE_ERROR, H.size () + 17 },
    { H + u"&OFFSET=0&WIDTH=1&OFFSET=2&WIDTH=3&OFFSET=0&WIDTH=1", EFI_DEVICE_ERROR, H.size () + 34 },
    { H + u"&OFFSET=0&WIDTH=1&NAME1", EFI_INVALID_PARAMETER, H.size () + 17 },
    { H + u"&OFFSET=0", EFI_INVALID_PARAMETER, H.size () },
    { H + u"&OFFSET=x&WIDTH=1", EFI_INVALID_PARAMETER, H.size () },
    { u"NAME=0041&PATH=7fff0400&OFFSET=0&WIDTH=1", EFI_INVALID_PARAMETER, 0 },
    { u"GUID=00&NAME=&PATH=7fff0400&OFFSET=0&WIDTH=1", EFI_INVALID_PARAMETER, 0 },
    { u"GUID=" + HexBytes (&kStoreGuid, 16) + u"&NAME=0041&PATH=01040400&OFFSET=0&WIDTH=1", EFI_INVALID_PARAMETER, 0 },
  };
  for (const CASE &Case : Cases) {
    TEXT       Request  = Case.Request;
    EFI_STRING Config   = nullptr;
    EFI_STRING Progress = nullptr;
    EXPECT_EQ (R ()->BlockToConfig (R (), Request.data (), Block, sizeof (Block), &Config, &Progress), Case.Status) << Narrow (Request);
    EXPECT_EQ (Config, nullptr);
    EXPECT_EQ (Progress, Request.data () + Case.ProgressAt) << Narrow (Request);
  }
  EFI_STRING Config;
  EFI_STRING Progress;
  EXPECT_EQ (R ()->BlockToConfig (R (), nullptr, Block, 4, &Config, &Progress), EFI_INVALID_PARAMETER);
  EXPECT_EQ (Progress, nullptr);
}

TEST_F (Routing, ConfigToBlockWritesTheValues)
{
  // The nines show which bytes are written: no element covers offset 3, so it keeps its 9.
  UINT8 Block[5] = { 9, 9, 9, 9, 9 };
  UINTN Size     = sizeof (Block);
  // VALUE=1 is shorter than its width of 2 and is extended with zeros at the top: 0x0001, stored
  // as 01 00 at offsets 1 and 2.
  TEXT  Response = AnyHeader () + u"&OFFSET=4&WIDTH=1&VALUE=01&OFFSET=1&WIDTH=2&VALUE=1&OFFSET=0&WIDTH=1&VALUE=ab";
  EFI_STRING Progress = nullptr;
  ASSERT_EQ (R ()->ConfigToBlock (R (), Response.data (), Block, &Size, &Progress), EFI_SUCCESS);
  EXPECT_THAT (Block, ElementsAre (0xAB, 0x01, 0x00, 9, 0x01));
  // The highest offset counts, not the last element of the string: offset 4 is written first and
  // offset 0 last, and the result is still 4.
  EXPECT_EQ (Size, 4u);   // index of the last byte written
  EXPECT_EQ (Progress, Response.data () + Response.size ());
}

TEST_F (Routing, ConfigToBlockRefusals)
{
  const TEXT H = AnyHeader ();
  // The number is the expected position of Progress. &OFFSET=0&WIDTH=1&VALUE=1 is 17 + 8 = 25
  // characters long, so the good element is passed and progress stands at the '&' of &A=2. A
  // section that still carries ALTCFG is refused at that element; GetAltConfig returns its
  // sections without it.
  const std::pair<TEXT, size_t> Malformed[] = {
    { H + u"&OFFSET=0&WIDTH=1", H.size () },                        // no value
    { H + u"&OFFSET=0&WIDTH=1&VALUE=0102", H.size () },             // wider than the block
    { H + u"&OFFSET=0&WIDTH=1&VALUE=", H.size () },
    { H + u"&OFFSET=0&WIDTH=1&VALUE=1&A=2", H.size () + 25 },
    { H + u"&ALTCFG=0000&OFFSET=0&WIDTH=1&VALUE=1", H.size () },
  };
  for (const auto &[Text, At] : Malformed) {
    TEXT       Response = Text;
    UINT8      Block[2] = {};
    UINTN      Size     = sizeof (Block);
    EFI_STRING Progress = nullptr;
    EXPECT_EQ (R ()->ConfigToBlock (R (), Response.data (), Block, &Size, &Progress), EFI_INVALID_PARAMETER) << Narrow (Text);
    EXPECT_EQ (Progress, Response.data () + At) << Narrow (Text);
  }

  // The first element fits the two-byte block; the second ends at 2 + 4 = 6.
  TEXT       Response = H + u"&OFFSET=1&WIDTH=1&VALUE=7&OFFSET=2&WIDTH=4&VALUE=1";
  UINT8      Block[2] = {};
  UINTN      Size     = sizeof (Block);
  EFI_STRING Progress;
  EXPECT_EQ (R ()->ConfigToBlock (R (), Response.data (), Block, &Size, &Progress), EFI_BUFFER_TOO_SMALL);
  // On this failure Size is the number of bytes needed, whereas on success it is an index.
  EXPECT_EQ (Size, 6u);
}

// What real routings differ on: Strict refuses these blocks where a Lenient platform (OVMF) takes
// them, reading a character that is no hex digit as 0, a VALUE longer than its WIDTH as its low
// bytes and a WIDTH of 0 as a block of nothing. An empty VALUE is refused by both. Reset () makes
// the platform Strict again; Reboot () keeps its choice.
TEST_F (Routing, ConfigToBlockStrictRefusesWhatALenientRoutingTakes)
{
  struct CASE {
    const char16_t  *Elements;
    bool            LenientTakes;
    BYTES           Lenient;   // the block afterwards, from 9 9 9 9 9
  };
  const CASE Cases[] = {
    { u"&OFFSET=0&WIDTH=1&VALUE=zz", true, { 0x00, 9, 9, 9, 9 } },
    { u"&OFFSET=1&WIDTH=1&VALUE=1z", true, { 9, 0x10, 9, 9, 9 } },
    { u"&OFFSET=1&WIDTH=2&VALUE=0g0201", true, { 9, 0x01, 0x02, 9, 9 } },
    { u"&OFFSET=0&WIDTH=1&VALUE=0102", true, { 0x02, 9, 9, 9, 9 } },
    { u"&OFFSET=2&WIDTH=0&VALUE=01", true, { 9, 9, 9, 9, 9 } },
    { u"&OFFSET=2&WIDTH=0&VALUE=01&OFFSET=4&WIDTH=1&VALUE=03", true, { 9, 9, 9, 9, 0x03 } },
    { u"&OFFSET=0&WIDTH=1&VALUE=", false, {} },
  };
  const TEXT H = AnyHeader ();
  EXPECT_EQ (Emu::ConfigToBlockMode (), Emu::CONFIG_TO_BLOCK_MODE::Strict);
  for (Emu::CONFIG_TO_BLOCK_MODE Mode : { Emu::CONFIG_TO_BLOCK_MODE::Strict, Emu::CONFIG_TO_BLOCK_MODE::Lenient }) {
    Emu::SetConfigToBlockMode (Mode);
    const bool Lenient = (Mode == Emu::CONFIG_TO_BLOCK_MODE::Lenient);
    for (const CASE &Case : Cases) {
      TEXT       Response = H + Case.Elements;
      UINT8      Block[5] = { 9, 9, 9, 9, 9 };
      UINTN      Size     = sizeof (Block);
      EFI_STRING Progress = nullptr;
      EFI_STATUS Status   = R ()->ConfigToBlock (R (), Response.data (), Block, &Size, &Progress);
      SCOPED_TRACE (Narrow (Case.Elements) + (Lenient ? ", lenient" : ", strict"));
      if (Lenient && Case.LenientTakes) {
        EXPECT_EQ (Status, EFI_SUCCESS);
        EXPECT_EQ (BYTES (Block, Block + sizeof (Block)), Case.Lenient);
        EXPECT_EQ (Progress, Response.data () + Response.size ());
      } else {
        EXPECT_EQ (Status, EFI_INVALID_PARAMETER);
        EXPECT_EQ (Progress, Response.data () + H.size ());
      }
    }
  }

  Emu::Reboot ();
  EXPECT_EQ (Emu::ConfigToBlockMode (), Emu::CONFIG_TO_BLOCK_MODE::Lenient) << "a reboot is the same machine";
  Emu::Reset ();
  EXPECT_EQ (Emu::ConfigToBlockMode (), Emu::CONFIG_TO_BLOCK_MODE::Strict) << "a reset is a fresh platform";
  ExpectedPoolBlocks = std::nullopt;
}

// Behind a VALUE shorter than its WIDTH: Strict pads it with zeros, as the UEFI text reads a number;
// Lenient gives what OVMF's routing gives, the zeros of its decoding buffer (one byte per two digits,
// plus one) and then its pool's bytes (0xAF in the firmware seen), and reads an OFFSET that is no
// hex number as 0.
TEST_F (Routing, ConfigToBlockBehindAShortValueAndANonHexOffset)
{
  struct CASE {
    const char16_t  *Elements;
    BYTES           Strict;    // the block afterwards, from 9 9 9 9 9; empty: refused
    BYTES           Lenient;
  };
  const CASE Cases[] = {
    { u"&OFFSET=1&WIDTH=3&VALUE=7", { 9, 0x07, 0x00, 0x00, 9 }, { 9, 0x07, 0xAF, 0xAF, 9 } },
    { u"&OFFSET=1&WIDTH=3&VALUE=07", { 9, 0x07, 0x00, 0x00, 9 }, { 9, 0x07, 0x00, 0xAF, 9 } },
    { u"&OFFSET=0&WIDTH=2&VALUE=1z", {}, { 0x10, 0x00, 9, 9, 9 } },
    { u"&OFFSET=z&WIDTH=1&VALUE=05", {}, { 0x05, 9, 9, 9, 9 } },
  };
  const TEXT H = AnyHeader ();
  for (Emu::CONFIG_TO_BLOCK_MODE Mode : { Emu::CONFIG_TO_BLOCK_MODE::Strict, Emu::CONFIG_TO_BLOCK_MODE::Lenient }) {
    Emu::SetConfigToBlockMode (Mode);
    for (const CASE &Case : Cases) {
      const BYTES &Want     = (Mode == Emu::CONFIG_TO_BLOCK_MODE::Lenient) ? Case.Lenient : Case.Strict;
      TEXT        Response  = H + Case.Elements;
      UINT8       Block[5]  = { 9, 9, 9, 9, 9 };
      UINTN       Size      = sizeof (Block);
      EFI_STRING  Progress  = nullptr;
      SCOPED_TRACE (Narrow (Case.Elements) + ((Mode == Emu::CONFIG_TO_BLOCK_MODE::Lenient) ? ", lenient" : ", strict"));
      EXPECT_EQ (R ()->ConfigToBlock (R (), Response.data (), Block, &Size, &Progress), Want.empty () ? EFI_INVALID_PARAMETER : EFI_SUCCESS);
      if (!Want.empty ()) {
        EXPECT_EQ (BYTES (Block, Block + sizeof (Block)), Want);
      }
    }
  }
  Emu::SetConfigToBlockMode (Emu::CONFIG_TO_BLOCK_MODE::Strict);
}

// What BlockToConfig takes on a Lenient platform (OVMF) and Strict refuses: an OFFSET or WIDTH that
// is no hex number (a character that is none reads as 0), and a lone "&" behind the last block,
// which stays in the answer. Reboot () keeps the choice, Reset () makes the platform Strict again.
TEST_F (Routing, BlockToConfigStrictRefusesWhatALenientRoutingTakes)
{
  const UINT8 Block[4] = { 0x11, 0x22, 0x33, 0x44 };
  const struct {
    const char16_t  *Elements;
    const char16_t  *Lenient;   // the answer's elements
  } Cases[] = {
    { u"&OFFSET=z&WIDTH=1", u"&OFFSET=z&WIDTH=1&VALUE=11" },
    { u"&OFFSET=1&WIDTH=x", u"&OFFSET=1&WIDTH=x&VALUE=" },
    { u"&OFFSET=2&WIDTH=1&", u"&OFFSET=2&WIDTH=1&VALUE=33&" },
  };
  const TEXT H = AnyHeader ();
  EXPECT_EQ (Emu::BlockToConfigMode (), Emu::BLOCK_TO_CONFIG_MODE::Strict);
  for (Emu::BLOCK_TO_CONFIG_MODE Mode : { Emu::BLOCK_TO_CONFIG_MODE::Strict, Emu::BLOCK_TO_CONFIG_MODE::Lenient }) {
    Emu::SetBlockToConfigMode (Mode);
    for (const auto &Case : Cases) {
      TEXT       Request  = H + Case.Elements;
      EFI_STRING Config   = nullptr;
      EFI_STRING Progress = nullptr;
      EFI_STATUS Status   = R ()->BlockToConfig (R (), Request.data (), Block, sizeof (Block), &Config, &Progress);
      SCOPED_TRACE (Narrow (Case.Elements) + ((Mode == Emu::BLOCK_TO_CONFIG_MODE::Lenient) ? ", lenient" : ", strict"));
      if (Mode == Emu::BLOCK_TO_CONFIG_MODE::Lenient) {
        ASSERT_EQ (Status, EFI_SUCCESS);
        EXPECT_EQ (Take (Config), H + Case.Lenient);
        EXPECT_EQ (Progress, Request.data () + Request.size ());
      } else {
        EXPECT_EQ (Status, EFI_INVALID_PARAMETER);
        EXPECT_EQ (Config, nullptr);
      }
    }
  }
  Emu::Reboot ();
  EXPECT_EQ (Emu::BlockToConfigMode (), Emu::BLOCK_TO_CONFIG_MODE::Lenient) << "a reboot is the same machine";
  Emu::Reset ();
  EXPECT_EQ (Emu::BlockToConfigMode (), Emu::BLOCK_TO_CONFIG_MODE::Strict) << "a reset is a fresh platform";
  ExpectedPoolBlocks = std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// GetAltConfig

TEST_F (Routing, AltConfigPicksTheSectionOfTheStore)
{
  VENDOR_PATH Path  = MakeVendorPath (kPathGuid);
  VENDOR_PATH Other = MakeVendorPath (kPathGuid2);
  TEXT        Mine  = u"GUID=" + HexBytes (&kStoreGuid, 16) + u"&NAME=0041&PATH=" + HexBytes (&Path, sizeof (Path));
  TEXT        Elsewhere = u"GUID=" + HexBytes (&kStoreGuid, 16) + u"&NAME=0041&PATH=" + HexBytes (&Other, sizeof (Other));
  // The order of the sections matters. The other path comes first, so a lookup without a path must
  // find it, and alternative 0001 stands before 0000, so choosing by position instead of by id
  // would give the wrong value.
  TEXT        Config = Elsewhere + u"&OFFSET=0&WIDTH=1&VALUE=07" +
                       u"&" + Mine + u"&OFFSET=0&WIDTH=1&VALUE=05" +
                       u"&" + Mine + u"&ALTCFG=0001&OFFSET=0&WIDTH=1&VALUE=02" +
                       u"&" + Mine + u"&ALTCFG=0000&OFFSET=0&WIDTH=1&VALUE=01";

  // Folds both outcomes into one text: the section found, or "status " with the code in hex.
  // EFI_NOT_FOUND is 14 with the top bit of a 64-bit status set, hence the 800000000000000e below.
  auto Get = [&] (const EFI_GUID *Guid, const CHAR16 *Name, const VOID *DevicePath, const UINT16 *Id) {
    EFI_STRING Result = nullptr;
    EFI_STATUS Status = R ()->GetAltConfig (R (), Config.data (), Guid, const_cast<CHAR16 *> (Name),
                                            static_cast<const EFI_DEVICE_PATH_PROTOCOL *> (DevicePath), Id, &Result);
    return (Status == EFI_SUCCESS) ? Take (Result) : TEXT (u"status ") + HexNumber (Status);
  };
  const UINT16 Standard = 0;
  const UINT16 Manufacturing = 1;
  const UINT16 Safe = 2;
  // A null id asks for the current values, the section without ALTCFG. With an id, the answer has
  // the header and the blocks but no longer the ALTCFG element.
  EXPECT_EQ (Get (&kStoreGuid, u"A", &Path, nullptr), Mine + u"&OFFSET=0&WIDTH=1&VALUE=05");
  EXPECT_EQ (Get (&kStoreGuid, u"A", &Path, &Standard), Mine + u"&OFFSET=0&WIDTH=1&VALUE=01");
  EXPECT_EQ (Get (&kStoreGuid, u"A", &Path, &Manufacturing), Mine + u"&OFFSET=0&WIDTH=1&VALUE=02");
  // No section carries ALTCFG=0002, and the current values are not used as a fallback.
  EXPECT_EQ (Get (&kStoreGuid, u"A", &Path, &Safe), u"status 800000000000000e");
  EXPECT_EQ (Get (&kStoreGuid, u"B", &Path, nullptr), u"status 800000000000000e");
  // A null selector matches anything and the first matching section wins, here the 07 of the other
  // path.
  EXPECT_EQ (Get (&kStoreGuid, u"A", nullptr, nullptr), Elsewhere + u"&OFFSET=0&WIDTH=1&VALUE=07");
  EXPECT_EQ (Get (nullptr, nullptr, &Other, nullptr), Elsewhere + u"&OFFSET=0&WIDTH=1&VALUE=07");
  EXPECT_EQ (Get (&kPathGuid, nullptr, nullptr, nullptr), u"status 800000000000000e");

  TEXT Broken = u"GUID=12&NAME=&PATH=7fff0400";
  EFI_STRING Result = nullptr;
  EXPECT_EQ (R ()->GetAltConfig (R (), Broken.data (), nullptr, nullptr, nullptr, nullptr, &Result), EFI_INVALID_PARAMETER);
  EXPECT_EQ (R ()->GetAltConfig (R (), nullptr, nullptr, nullptr, nullptr, nullptr, &Result), EFI_INVALID_PARAMETER);
  EXPECT_EQ (Result, nullptr);
}

// ---------------------------------------------------------------------------------------------
// Routing to drivers, with the defaults of their forms

// A store of 8 bytes: a one-of at 0 (default by option flags), a numeric at 1 (UINT16, default
// opcodes for both stores), a check box at 3 (flags), a numeric at 4 without defaults.
BYTES FixtureForm ()
{
  // One-of and numeric open a scope, so each needs its own End; the check box is written without
  // one. The last two End calls close the form and the form set. The questions cover bytes 0, 1-2,
  // 3 and 4-7, which fills the store. Changing a default or an offset here changes the texts
  // expected by the tests that register this form.
  return IFR ()
    .FormSet (kListGuid)
      .DefaultStore (0)
      .DefaultStore (1)
      .VarStore (kStoreGuid, 0x10, 8, "A")
      .Form (1)
        .OneOf (0x10, 0, EFI_IFR_NUMERIC_SIZE_1, 0, 3)
          .Option (0, EFI_IFR_TYPE_NUM_SIZE_8)
          .Option (2, EFI_IFR_TYPE_NUM_SIZE_8, EFI_IFR_OPTION_DEFAULT)
          .Option (3, EFI_IFR_TYPE_NUM_SIZE_8, EFI_IFR_OPTION_DEFAULT_MFG)
        .End ()
        .Numeric (0x10, 1, EFI_IFR_NUMERIC_SIZE_2, 0, 0x1000)
          .Default (0, EFI_IFR_TYPE_NUM_SIZE_16, 0x0123)
          .Default (1, EFI_IFR_TYPE_NUM_SIZE_16, 0x0456)
        .End ()
        .CheckBox (0x10, 3, EFI_IFR_CHECKBOX_DEFAULT)
        .Numeric (0x10, 4, EFI_IFR_NUMERIC_SIZE_4, 0, 10)
        .End ()
      .End ()
    .End ()
    .Package ();
}

TEST_F (Routing, ExtractConfigAddsTheDefaultsOfTheForm)
{
  TEST_DRIVER Driver (kPathGuid, kStoreGuid, u"A", { 1, 2, 3, 4, 5, 6, 7, 8 });
  Driver.Register (PackageList (kListGuid, { FixtureForm () }));

  TEXT       Request  = Driver.Header ();
  EFI_STRING Progress = nullptr;
  EFI_STRING Results  = nullptr;
  ASSERT_EQ (R ()->ExtractConfig (R (), Request.data (), &Progress, &Results), EFI_SUCCESS);
  EXPECT_EQ (Progress, Request.data () + Request.size ());
  EXPECT_THAT (Driver.Extracted, ElementsAre (Request));
  // The numeric at 4 has no default: it gets its minimum in every default store, as in OVMF.
  EXPECT_EQ (Take (Results),
             Driver.Header () + u"&OFFSET=0&WIDTH=8&VALUE=0807060504030201" +
             u"&" + Driver.Header () + u"&ALTCFG=0000&OFFSET=0000&WIDTH=0001&VALUE=02&OFFSET=0001&WIDTH=0002&VALUE=0123&OFFSET=0003&WIDTH=0001&VALUE=01" +
             u"&OFFSET=0004&WIDTH=0004&VALUE=00000000" +
             u"&" + Driver.Header () + u"&ALTCFG=0001&OFFSET=0000&WIDTH=0001&VALUE=03&OFFSET=0001&WIDTH=0002&VALUE=0456&OFFSET=0003&WIDTH=0001&VALUE=00" +
             u"&OFFSET=0004&WIDTH=0004&VALUE=00000000");
}

// A request that is a header alone: handed to the driver as it is (the UEFI text), or completed from
// its form first, one block per question in form order with four digits each, as OVMF's routing
// does. A driver that refuses a request the routing made leaves no place in the caller's: Progress
// is null then, as in OVMF.
TEST_F (Routing, ABareHeaderIsHandedOnOrCompletedFromTheForm)
{
  TEST_DRIVER Driver (kPathGuid, kStoreGuid, u"A", { 1, 2, 3, 4, 5, 6, 7, 8 });
  Driver.Register (PackageList (kListGuid, { FixtureForm () }));
  // A driver whose forms declare no store of its header.
  TEST_DRIVER Other (kPathGuid2, kStoreGuid, u"B", { 7 });
  const TEXT Completed = Driver.Header () + u"&OFFSET=0000&WIDTH=0001&OFFSET=0001&WIDTH=0002&OFFSET=0003&WIDTH=0001&OFFSET=0004&WIDTH=0004";
  for (Emu::BARE_HEADER_MODE Mode : { Emu::BARE_HEADER_MODE::HandedOn, Emu::BARE_HEADER_MODE::FromForm }) {
    SCOPED_TRACE ((Mode == Emu::BARE_HEADER_MODE::FromForm) ? "from the form" : "handed on");
    Emu::SetBareHeaderMode (Mode);
    Driver.Extracted.clear ();
    TEXT       Request  = Driver.Header ();
    EFI_STRING Progress = nullptr;
    EFI_STRING Results  = nullptr;
    ASSERT_EQ (R ()->ExtractConfig (R (), Request.data (), &Progress, &Results), EFI_SUCCESS);
    EXPECT_EQ (Progress, Request.data () + Request.size ());
    EXPECT_THAT (Driver.Extracted, ElementsAre ((Mode == Emu::BARE_HEADER_MODE::FromForm) ? Completed : Request));
    TEXT Answer = Take (Results);
    EXPECT_EQ (Answer.find ((Mode == Emu::BARE_HEADER_MODE::FromForm) ? u"&OFFSET=0000&WIDTH=0001&VALUE=01&OFFSET=0001&WIDTH=0002&VALUE=0302"
                                                                      : u"&OFFSET=0&WIDTH=8&VALUE=0807060504030201"),
               Driver.Header ().size ()) << Narrow (Answer);

    // A header for a store no form declares is handed on either way.
    Other.Extracted.clear ();
    TEXT Bare = Other.Header ();
    ASSERT_EQ (R ()->ExtractConfig (R (), Bare.data (), &Progress, &Results), EFI_SUCCESS);
    Take (Results);
    EXPECT_THAT (Other.Extracted, ElementsAre (Bare));
  }

  // A driver that refuses: it stores 3 bytes and its form asks for 8.
  Emu::SetBareHeaderMode (Emu::BARE_HEADER_MODE::FromForm);
  const EFI_GUID ShortPath = { 0x6a1f0c93, 0x2e57, 0x4b8d, { 0x9c, 0x40, 0x71, 0x3a, 0xd5, 0x08, 0xe6, 0x2f } };
  TEST_DRIVER    Short (ShortPath, kStoreGuid, u"A", { 1, 2, 3 });
  Short.Register (PackageList (kListGuid, { FixtureForm () }));
  TEXT       Request  = Short.Header ();
  EFI_STRING Progress = Request.data ();
  EFI_STRING Results  = nullptr;
  EXPECT_EQ (R ()->ExtractConfig (R (), Request.data (), &Progress, &Results), EFI_DEVICE_ERROR);
  EXPECT_EQ (Progress, nullptr);
  Emu::Reboot ();
  EXPECT_EQ (Emu::BareHeaderMode (), Emu::BARE_HEADER_MODE::FromForm) << "a reboot is the same machine";
  Emu::Reset ();
  EXPECT_EQ (Emu::BareHeaderMode (), Emu::BARE_HEADER_MODE::HandedOn) << "a reset is a fresh platform";
  ExpectedPoolBlocks = std::nullopt;
}

TEST_F (Routing, DefaultsFollowTheRequestedBlocks)
{
  TEST_DRIVER Driver (kPathGuid, kStoreGuid, u"A", { 1, 2, 3, 4, 5, 6, 7, 8 });
  Driver.Register (PackageList (kListGuid, { FixtureForm () }));

  TEXT       Request  = Driver.Header () + u"&OFFSET=1&WIDTH=2";
  EFI_STRING Progress = nullptr;
  EFI_STRING Results  = nullptr;
  ASSERT_EQ (R ()->ExtractConfig (R (), Request.data (), &Progress, &Results), EFI_SUCCESS);
  // Bytes 1 and 2 hold 2 and 3, hence 0302. The one-of at 0 and the check box at 3 lie outside the
  // requested block, so their defaults are left out.
  EXPECT_EQ (Take (Results),
             Driver.Header () + u"&OFFSET=1&WIDTH=2&VALUE=0302" +
             u"&" + Driver.Header () + u"&ALTCFG=0000&OFFSET=0001&WIDTH=0002&VALUE=0123" +
             u"&" + Driver.Header () + u"&ALTCFG=0001&OFFSET=0001&WIDTH=0002&VALUE=0456");
}

TEST_F (Routing, NoDefaultsWithoutForms)
{
  // Nothing is registered for this handle, so the driver's answer must come back without an ALTCFG
  // section.
  TEST_DRIVER Driver (kPathGuid, kStoreGuid, u"A", { 7 });
  TEXT        Request  = Driver.Header ();
  EFI_STRING  Progress = nullptr;
  EFI_STRING  Results  = nullptr;
  ASSERT_EQ (R ()->ExtractConfig (R (), Request.data (), &Progress, &Results), EFI_SUCCESS);
  EXPECT_EQ (Take (Results), Driver.Header () + u"&OFFSET=0&WIDTH=1&VALUE=07");
}

TEST_F (Routing, ExtractConfigRoutesEachSectionAndStopsAtAnUnknownDriver)
{
  TEST_DRIVER First (kPathGuid, kStoreGuid, u"A", { 1 });
  TEST_DRIVER Second (kPathGuid2, kStoreGuid, u"B", { 2, 3 });
  TEXT        Request  = First.Header () + u"&" + Second.Header () + u"&OFFSET=1&WIDTH=1";
  EFI_STRING  Progress = nullptr;
  EFI_STRING  Results  = nullptr;
  ASSERT_EQ (R ()->ExtractConfig (R (), Request.data (), &Progress, &Results), EFI_SUCCESS);
  EXPECT_EQ (Take (Results), First.Header () + u"&OFFSET=0&WIDTH=1&VALUE=01&" + Second.Header () + u"&OFFSET=1&WIDTH=1&VALUE=03");

  VENDOR_PATH Nowhere = MakeVendorPath (kListGuid);
  TEXT        Unknown = u"GUID=" + HexBytes (&kStoreGuid, 16) + u"&NAME=&PATH=" + HexBytes (&Nowhere, sizeof (Nowhere));
  Request  = First.Header () + u"&" + Unknown;
  Results  = nullptr;
  EXPECT_EQ (R ()->ExtractConfig (R (), Request.data (), &Progress, &Results), EFI_NOT_FOUND);
  EXPECT_EQ (Progress, Request.data () + First.Header ().size () + 1);   // at the 'G' of the section
  EXPECT_EQ (Results, nullptr);

  // A malformed section: Progress at the "&" in front of it, as OVMF's routing points.
  Request = First.Header () + u"&GUID=1&NAME=&PATH=";
  EXPECT_EQ (R ()->ExtractConfig (R (), Request.data (), &Progress, &Results), EFI_INVALID_PARAMETER);
  EXPECT_EQ (Progress, Request.data () + First.Header ().size ());
  EXPECT_EQ (R ()->ExtractConfig (R (), nullptr, &Progress, &Results), EFI_INVALID_PARAMETER);
  EXPECT_EQ (Progress, nullptr);
}

TEST_F (Routing, DriverFailureComesBackWithItsProgress)
{
  TEST_DRIVER Driver (kPathGuid, kStoreGuid, u"A", { 1 });
  // Same path, other store: the driver answers EFI_NOT_FOUND with Progress at its request.
  TEXT        Request  = u"GUID=" + HexBytes (&kListGuid, 16) + u"&NAME=&PATH=" + HexBytes (&Driver.Path (), sizeof (VENDOR_PATH));
  Request              = Driver.Header () + u"&" + Request;
  EFI_STRING  Progress = nullptr;
  EFI_STRING  Results  = nullptr;
  // The path leads to the driver, but IsMine compares GUID and name, so Extract refuses. The good
  // first section does not save the call, and Progress must point into the caller's string, at the
  // second section.
  EXPECT_EQ (R ()->ExtractConfig (R (), Request.data (), &Progress, &Results), EFI_NOT_FOUND);
  EXPECT_EQ (Progress, Request.data () + Driver.Header ().size () + 1);
}

TEST_F (Routing, RouteConfigDeliversToTheDriverAndSkipsAlternatives)
{
  TEST_DRIVER Driver (kPathGuid, kStoreGuid, u"A", { 9, 9, 9 });
  TEXT        Config   = Driver.Header () + u"&OFFSET=2&WIDTH=1&VALUE=05&" + Driver.Header () + u"&ALTCFG=0000&OFFSET=0&WIDTH=1&VALUE=01";
  EFI_STRING  Progress = nullptr;
  ASSERT_EQ (R ()->RouteConfig (R (), Config.data (), &Progress), EFI_SUCCESS);
  EXPECT_EQ (Progress, Config.data () + Config.size ());
  EXPECT_THAT (Driver.Routed, ElementsAre (Driver.Header () + u"&OFFSET=2&WIDTH=1&VALUE=05"));
  // Route converts into a fresh zeroed block, so the nines at offsets 0 and 1 become 0. Had the
  // alternative been delivered as well, byte 0 would be 1 and byte 2 would be 0.
  EXPECT_THAT (Driver.Store, ElementsAre (0, 0, 5));

  // The driver's own status must come back unchanged. Route leaves Progress at the start of its
  // configuration, which is the start of Config because this section comes first.
  Driver.RouteStatus = EFI_WRITE_PROTECTED;
  EXPECT_EQ (R ()->RouteConfig (R (), Config.data (), &Progress), EFI_WRITE_PROTECTED);
  EXPECT_EQ (Progress, Config.data ());

  VENDOR_PATH Nowhere = MakeVendorPath (kListGuid);
  TEXT        Unknown = u"GUID=" + HexBytes (&kStoreGuid, 16) + u"&NAME=&PATH=" + HexBytes (&Nowhere, sizeof (Nowhere)) + u"&OFFSET=0&WIDTH=1&VALUE=0";
  EXPECT_EQ (R ()->RouteConfig (R (), Unknown.data (), &Progress), EFI_NOT_FOUND);
  EXPECT_EQ (Progress, Unknown.data ());
  EXPECT_EQ (R ()->RouteConfig (R (), nullptr, &Progress), EFI_INVALID_PARAMETER);
  EXPECT_EQ (Progress, nullptr);
}

// As OVMF's routing does: every driver whose forms declare a store is asked once, without a
// request, in the order of its package lists; a form without a driver asks nobody.
TEST_F (Routing, ExportConfigAsksEveryDriverWithFormsOnceWithoutARequest)
{
  TEST_DRIVER Driver (kPathGuid, kStoreGuid, u"A", { 1, 2, 3, 4, 5, 6, 7, 8 });
  Driver.Register (PackageList (kListGuid, { FixtureForm () }));
  EFI_HII_HANDLE Orphan = nullptr;
  BYTES          List   = PackageList (kListGuid, { FixtureForm () });
  ASSERT_EQ (gHiiDatabase->NewPackageList (gHiiDatabase, reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER *> (List.data ()), nullptr, &Orphan), EFI_SUCCESS);
  // A second driver answers for its own store, whatever its forms name.
  TEST_DRIVER Other (kPathGuid2, kListGuid, u"Z", { 9 });
  Other.Register (PackageList (kListGuid, { FixtureForm () }));

  EFI_STRING Results = nullptr;
  ASSERT_EQ (R ()->ExportConfig (R (), &Results), EFI_SUCCESS);
  TEXT Text = Take (Results);
  EXPECT_EQ (Text.find (Driver.Header () + u"&OFFSET=0&WIDTH=8&VALUE=0807060504030201&" + Driver.Header () + u"&ALTCFG=0000"), 0u)
    << Narrow (Text);
  EXPECT_THAT (Driver.Extracted, ElementsAre (u"<null>"));
  EXPECT_THAT (Other.Extracted, ElementsAre (u"<null>"));
  EXPECT_NE (Text.find (u"&" + Other.Header () + u"&OFFSET=0&WIDTH=1&VALUE=09"), TEXT::npos) << Narrow (Text);
}

TEST_F (Routing, ExportConfigWithNothingRegistered)
{
  // Starts as a non-null dummy, so the check below proves that the call wrote null. Having nothing
  // to export counts as success.
  EFI_STRING Results = reinterpret_cast<EFI_STRING> (1);
  ASSERT_EQ (R ()->ExportConfig (R (), &Results), EFI_SUCCESS);
  EXPECT_EQ (Results, nullptr);
}

TEST_F (Routing, NameValueDefaultsUseTheQuestionNames)
{
  TEST_DRIVER Driver (kPathGuid, kStoreGuid, u"", {});
  // A non-empty NameValues makes Extract answer with name/value pairs instead of converting Store,
  // which stays empty here.
  Driver.NameValues[u"Speed"] = u"05";
  // For a name/value store the second argument of Numeric is a string id, not an offset: 1 must
  // lead to "Speed" in the string package of the same list. The form set has no DefaultStore
  // opcode, so the id in the Default opcode alone yields ALTCFG=0000, and without a default for id
  // 1 there is no second alternative.
  BYTES Form = IFR ()
                 .FormSet (kListGuid)
                   .NameValueStore (kStoreGuid, 2)
                   .Form (1)
                     .Numeric (2, 1, EFI_IFR_NUMERIC_SIZE_1, 0, 9)
                       .Default (0, EFI_IFR_TYPE_NUM_SIZE_8, 7)
                     .End ()
                   .End ()
                 .End ()
                 .Package ();
  Driver.Register (PackageList (kListGuid, { StringPackage ("en-US", { u"Speed" }), Form }));

  TEXT       Request  = Driver.Header ();
  EFI_STRING Progress = nullptr;
  EFI_STRING Results  = nullptr;
  ASSERT_EQ (R ()->ExtractConfig (R (), Request.data (), &Progress, &Results), EFI_SUCCESS);
  EXPECT_EQ (Take (Results), Driver.Header () + u"&Speed=05&" + Driver.Header () + u"&ALTCFG=0000&Speed=07");
}

TEST_F (Routing, BrokenFormsGiveNoDefaultsAndDoNotHang)
{
  TEST_DRIVER Driver (kPathGuid, kStoreGuid, u"A", { 1 });
  // Raw is needed because Op always counts at least the two header bytes. A walk that advances by
  // the opcode's length would stay on this one for ever, and none of the scopes is closed.
  BYTES Form = IFR ()
                 .FormSet (kListGuid)
                   .VarStore (kStoreGuid, 0x10, 1, "A")
                   .Form (1)
                     .Raw ({ EFI_IFR_ONE_OF_OP, 0x80 })   // length 0 with the scope bit
                 .Package ();
  Driver.Register (PackageList (kListGuid, { Form }));
  TEXT       Request  = Driver.Header ();
  EFI_STRING Progress = nullptr;
  EFI_STRING Results  = nullptr;
  ASSERT_EQ (R ()->ExtractConfig (R (), Request.data (), &Progress, &Results), EFI_SUCCESS);
  // The broken form costs only the defaults: the call succeeds and the driver's own values are
  // returned.
  EXPECT_EQ (Take (Results), Driver.Header () + u"&OFFSET=0&WIDTH=1&VALUE=01");
}

}  // namespace
