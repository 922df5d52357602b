// The configuration access handlers, called as the setup browser calls them: through the
// platform's configuration routing, and directly where the Progress output matters. Every case
// runs on the platform as the UEFI text describes it and as OVMF is (Emu::kPlatformChoices).
#include "DriverFixture.h"

#include <Uefi/UefiInternalFormRepresentation.h>

using namespace DriverTest;

namespace {

class Handlers : public Emu::EmulatorTest, public ::testing::WithParamInterface<Emu::PLATFORM_CHOICES> {
protected:
  void SetUp () override
  {
    Emu::EmulatorTest::SetUp ();
    Emu::Choose (GetParam ());
    ExpectedPoolBlocks = std::nullopt;
    PutApeiConfig ({ 0x01, 0x20, 0x00, 0x02, 0x01 });
    ASSERT_EQ (Emu::StartModule (), EFI_SUCCESS);
    std::vector<EFI_HANDLE> Handles = ConfigAccessHandles ();
    ASSERT_EQ (Handles.size (), 1u);
    VOID *Interface = nullptr;
    ASSERT_EQ (Emu::BootServices ()->HandleProtocol (Handles[0], &gEfiHiiConfigAccessProtocolGuid, &Interface), EFI_SUCCESS);
    Access = static_cast<EFI_HII_CONFIG_ACCESS_PROTOCOL *> (Interface);
    Header = ApeiConfigHeader ();
    Blocks = Emu::PoolStats ().Outstanding;
  }

  void TearDown () override
  {
    // Every string a handler handed out has been freed by the test; nothing else may stay behind.
    EXPECT_EQ (Emu::PoolStats ().Outstanding, Blocks);
    // Runs after the comparison, so nothing released here can hide a block the test left behind.
    Emu::EmulatorTest::TearDown ();
  }

  // A response from the driver, freed at once; empty when the call failed.
  std::string Extract (const std::u16string &Request, EFI_STATUS Expected = EFI_SUCCESS)
  {
    EFI_STRING Progress = nullptr;
    EFI_STRING Results  = nullptr;
    EFI_STATUS Status   = Access->ExtractConfig (Access, const_cast<CHAR16 *> (Request.c_str ()), &Progress, &Results);
    // EXPECT rather than ASSERT: the fatal form returns without a value and does not compile in a
    // function that returns a string.
    EXPECT_EQ (Status, Expected) << Narrow (Request);
    // Copied before the pool block is freed. A null Results gives an empty string, which is how
    // callers see that a refused read returned nothing.
    std::string Text = (Results != nullptr) ? Narrow (Results) : std::string ();
    if (Results != nullptr) {
      Emu::BootServices ()->FreePool (Results);
    }
    return Text;
  }

  // Returns the status unchecked, so a caller can expect success or failure. The position handed
  // out can point into Configuration: a caller that uses it must keep that string alive.
  EFI_STATUS Route (const std::u16string &Configuration, EFI_STRING *ProgressOut = nullptr)
  {
    EFI_STRING Progress = nullptr;
    EFI_STATUS Status = Access->RouteConfig (Access, const_cast<CHAR16 *> (Configuration.c_str ()), &Progress);
    if (ProgressOut != nullptr) {
      *ProgressOut = Progress;
    }
    return Status;
  }

  // Belongs to the driver and is not freed here.
  EFI_HII_CONFIG_ACCESS_PROTOCOL *Access = nullptr;
  // The GUID, NAME and PATH elements that address the ApeiConfig store, without any OFFSET, WIDTH
  // or VALUE. Tests append block elements to it or damage a copy.
  std::u16string Header;
  UINTN Blocks = 0;
};

TEST_P (Handlers, WholeStoreReadWithoutRequest)
{
  EFI_STRING Progress = reinterpret_cast<EFI_STRING> (1);
  EFI_STRING Results  = nullptr;
  ASSERT_EQ (Access->ExtractConfig (Access, nullptr, &Progress, &Results), EFI_SUCCESS);
  EXPECT_EQ (Progress, nullptr);
  EXPECT_EQ (Narrow (Results), Narrow (Header) + "&OFFSET=0&WIDTH=0000000000000005&VALUE=0102002001");
  Emu::BootServices ()->FreePool (Results);
}

TEST_P (Handlers, BareHeaderReadsTheWholeStoreAndProgressEndsTheRequest)
{
  EFI_STRING Progress = nullptr;
  EFI_STRING Results  = nullptr;
  ASSERT_EQ (Access->ExtractConfig (nullptr, const_cast<CHAR16 *> (Header.c_str ()), &Progress, &Results), EFI_SUCCESS);
  EXPECT_EQ (Progress, Header.c_str () + Header.size ());
  EXPECT_EQ (Narrow (Results), Narrow (Header) + "&OFFSET=0&WIDTH=0000000000000005&VALUE=0102002001");
  Emu::BootServices ()->FreePool (Results);
}

TEST_P (Handlers, BlockRequestIsPassedOnUnchanged)
{
  EXPECT_EQ (Extract (Header + u"&OFFSET=1&WIDTH=2"), Narrow (Header) + "&OFFSET=1&WIDTH=2&VALUE=0020");
}

// A stored record shorter than the five bytes fills only its own bytes of the read; the rest reads as zeros,
// never as what an earlier read left there.
// A request with blocks goes to the platform's BlockToConfig as it is: the answer is the platform's.
// OVMF's takes an OFFSET that is no hex number (read as 0) and a lone "&" behind the last block,
// which a routing as the UEFI text reads refuses.
TEST_P (Handlers, ARequestWithBlocksIsAnsweredAsThePlatformAnswersIt)
{
  const bool Lenient = (GetParam ().BlockToConfig == Emu::BLOCK_TO_CONFIG_MODE::Lenient);
  struct CASE {
    const char16_t  *Elements;
    const char      *Lenient;   // the answer behind the header
  };
  const CASE Cases[] = {
    { u"&OFFSET=z&WIDTH=1", "&OFFSET=z&WIDTH=1&VALUE=01" },
    { u"&OFFSET=3&WIDTH=1&", "&OFFSET=3&WIDTH=1&VALUE=02&" },
  };
  for (const CASE &Case : Cases) {
    std::string Answer = Extract (Header + Case.Elements, Lenient ? EFI_SUCCESS : EFI_INVALID_PARAMETER);
    EXPECT_EQ (Answer, Lenient ? Narrow (Header) + Case.Lenient : std::string ()) << Narrow (Case.Elements);
  }
}

// A VALUE shorter than its WIDTH is a number the UEFI text zero-extends, and a routing that follows it
// stores 0x0008 for "8" in a 2-byte field. OVMF's copies the missing byte out of its pool (0xAF in
// the firmware seen): the driver refuses the record that makes (0xAF08 is no error type) and stores
// nothing. Either way nothing the form forbids is stored.
TEST_P (Handlers, AShortValueIsStoredAsThePlatformConvertsIt)
{
  const bool  Lenient = (GetParam ().ConfigToBlock == Emu::CONFIG_TO_BLOCK_MODE::Lenient);
  const Bytes Stored  = { 0x01, 0x20, 0x00, 0x02, 0x01 };
  EXPECT_EQ (Route (Header + u"&OFFSET=1&WIDTH=2&VALUE=8"), Lenient ? EFI_INVALID_PARAMETER : EFI_SUCCESS);
  EXPECT_EQ (ApeiConfig ()->Data, Lenient ? Stored : Bytes ({ 0x01, 0x08, 0x00, 0x02, 0x01 }));
}

TEST_P (Handlers, AShortRecordReadsAsZerosBeyondItsEnd)
{
  const Bytes Short = { 0x00, 0x08, 0x00, 0x01 };
  for (UINTN Length = 1; Length <= Short.size (); Length++) {
    PutApeiConfig ({ 0x01, 0x20, 0x00, 0x02, 0x01 });
    ASSERT_EQ (Extract (Header + u"&OFFSET=0&WIDTH=5"), Narrow (Header) + "&OFFSET=0&WIDTH=5&VALUE=0102002001");

    Bytes Stored (Short.begin (), Short.begin () + Length);
    PutApeiConfig (Stored);
    Bytes Read = Stored;
    Read.resize (5, 0);
    std::string Value;
    for (UINTN Index = Read.size (); Index > 0; Index--) {
      Value += Narrow (Hex ({ Read[Index - 1] }));
    }
    EXPECT_EQ (Extract (Header + u"&OFFSET=0&WIDTH=5"), Narrow (Header) + "&OFFSET=0&WIDTH=5&VALUE=" + Value) << Length << " bytes";
    EXPECT_EQ (Extract (Header + u"&OFFSET=3&WIDTH=2"), Narrow (Header) + "&OFFSET=3&WIDTH=2&VALUE=" + Value.substr (0, 4)) << Length << " bytes";
  }
}

// A routing whose BlockToConfig fails and leaves Progress where the case says.
enum class FAILED_AT { InsideAt5, InsideAtEnd, Elsewhere, Null };
// Selects the outcome for the replacement below, whose signature is fixed by the protocol and has
// no room for a test's own argument. Set it before each call.
FAILED_AT     mFailedAt;
// Lies outside both the caller's string and the one the handler builds, so no mapping between the
// two applies to it.
CHAR16        mElsewhere[] = u"elsewhere";
// Stands in for the routing protocol's BlockToConfig. Request is the string the handler passes on,
// which for a bare header or a null request is its own built one. The result string is left
// unwritten.
EFI_STATUS EFIAPI FailingBlockToConfig (CONST EFI_HII_CONFIG_ROUTING_PROTOCOL *, CONST EFI_STRING Request, CONST UINT8 *, UINTN,
                                        EFI_STRING *, EFI_STRING *Progress)
{
  switch (mFailedAt) {
    // Index 5 is just past "GUID=". The built request starts with the header, so the same index is
    // valid in the caller's string.
    case FAILED_AT::InsideAt5:   *Progress = Request + 5; break;
    // The end of the built request lies beyond the caller's shorter header, because of the OFFSET
    // and WIDTH elements added to it. The expected Progress is therefore the header's end, not the
    // same index.
    case FAILED_AT::InsideAtEnd: *Progress = Request + std::u16string (Request).size (); break;
    case FAILED_AT::Elsewhere:   *Progress = mElsewhere; break;
    case FAILED_AT::Null:        *Progress = nullptr; break;
  }
  return EFI_DEVICE_ERROR;
}

// After a failed BlockToConfig on a request the handler built, Progress is mapped back to the caller's string
// only when it points into the built one; anything else stays as BlockToConfig set it.
TEST_P (Handlers, ProgressOfAFailedConversionOfABuiltRequest)
{
  struct CASE {
    bool       BareHeader;   // else no request at all
    FAILED_AT  At;
    ptrdiff_t  Expected;     // index into the caller's header; -1: null; -2: mElsewhere
  };
  const CASE Cases[] = {
    { true, FAILED_AT::InsideAt5, 5 },
    { true, FAILED_AT::InsideAtEnd, static_cast<ptrdiff_t> (Header.size ()) },
    { true, FAILED_AT::Elsewhere, -2 },
    { true, FAILED_AT::Null, -1 },
    { false, FAILED_AT::InsideAt5, -1 },
    { false, FAILED_AT::Elsewhere, -2 },
    { false, FAILED_AT::Null, -1 },
  };
  EFI_HII_CONFIG_ROUTING_PROTOCOL *Protocol = Routing ();
  ASSERT_NE (Protocol, nullptr);
  auto Saved = Protocol->BlockToConfig;
  Protocol->BlockToConfig = FailingBlockToConfig;
  for (const CASE &Case : Cases) {
    mFailedAt = Case.At;
    EFI_STRING Request  = Case.BareHeader ? Header.data () : nullptr;
    EFI_STRING Progress = reinterpret_cast<EFI_STRING> (1);
    EFI_STRING Results  = nullptr;
    EXPECT_EQ (Access->ExtractConfig (Access, Request, &Progress, &Results), EFI_DEVICE_ERROR);
    EFI_STRING Expected = (Case.Expected == -1) ? nullptr : (Case.Expected == -2) ? mElsewhere : Header.data () + Case.Expected;
    EXPECT_EQ (Progress, Expected) << (Case.BareHeader ? "bare header" : "no request") << ", case " << static_cast<int> (Case.At)
                                   << ": Progress at " << (Progress - Header.data ());
    EXPECT_EQ (Results, nullptr);
  }
  Protocol->BlockToConfig = Saved;
}

TEST_P (Handlers, ReadsRefusedWithTheirStatusAndProgress)
{
  struct CASE {
    const char      *Why;
    std::u16string  Request;
    EFI_STATUS      Status;
  };
  std::u16string OtherName = Header;
  OtherName.replace (OtherName.find (u"&NAME=") + 6, 4, u"0042");  // 'B' in place of 'A'
  std::u16string OtherGuid = Header;
  OtherGuid[5] = u'0';
  const CASE Cases[] = {
    { "another NAME", OtherName, EFI_NOT_FOUND },
    { "another GUID", OtherGuid, EFI_NOT_FOUND },
    { "upper-case GUID", u"GUID=773D8A5DC5984845B168E516F936C310" + Header.substr (37), EFI_NOT_FOUND },
    // The NAME field of a header ends at its PATH, so a header without PATH never names ApeiConfig.
    { "no PATH", Header.substr (0, Header.find (u"&PATH=")), EFI_NOT_FOUND },
  };
  for (const CASE &Case : Cases) {
    EFI_STRING Progress = nullptr;
    EFI_STRING Results  = nullptr;
    EXPECT_EQ (Access->ExtractConfig (Access, const_cast<CHAR16 *> (Case.Request.c_str ()), &Progress, &Results), Case.Status) << Case.Why;
    EXPECT_EQ (Progress, Case.Request.c_str ()) << Case.Why;
    EXPECT_EQ (Results, nullptr) << Case.Why;
  }
}

// A request is matched twice, by its GUID alone and then with the name, each match building its own
// reference header, before a bare header's request buffer is allocated: a failed allocation in either
// match is a header that does not match (EFI_NOT_FOUND, nothing asserted), only the third is the
// request's buffer (EFI_OUT_OF_RESOURCES after the assertion on line 186).
TEST_P (Handlers, ABareHeaderIsMatchedByItsGuidThenByItsNameBeforeItsRequestIsBuilt)
{
  struct CASE {
    UINTN       Nth;
    EFI_STATUS  Status;
    bool        Asserted;
  };
  const CASE Cases[] = {
    { 1, EFI_NOT_FOUND,        false },
    { 2, EFI_NOT_FOUND,        false },
    { 3, EFI_OUT_OF_RESOURCES, true  },
  };
  for (const CASE &Case : Cases) {
    SCOPED_TRACE ("allocation " + std::to_string (Case.Nth) + " fails");
    size_t      AssertionsBefore = Emu::Assertions ().size ();
    EFI_STRING  Progress         = nullptr;
    EFI_STRING  Results          = nullptr;
    Emu::FailAllocation (Case.Nth);
    EXPECT_EQ (Access->ExtractConfig (Access, const_cast<CHAR16 *> (Header.c_str ()), &Progress, &Results), Case.Status);
    Emu::FailAllocation (0);
    EXPECT_EQ (Progress, Header.c_str ());
    EXPECT_EQ (Results, nullptr);
    std::vector<Emu::ASSERTION> Assertions = Emu::Assertions ();
    ASSERT_EQ (Assertions.size (), AssertionsBefore + (Case.Asserted ? 1 : 0));
    if (Case.Asserted) {
      EXPECT_EQ (Assertions.back ().File, "ConfigUtility\\TarnelDxe\\Tarnel");
      EXPECT_EQ (Assertions.back ().Line, 186u);
      EXPECT_EQ (Assertions.back ().Description, "ConfigRequest != ((void *) 0)");
    }
  }
}

TEST_P (Handlers, NullArgumentsAreRefusedWithoutWritingProgress)
{
  EFI_STRING Progress = reinterpret_cast<EFI_STRING> (1);
  EFI_STRING Results  = nullptr;
  EXPECT_EQ (Access->ExtractConfig (Access, Header.data (), nullptr, &Results), EFI_INVALID_PARAMETER);
  EXPECT_EQ (Access->ExtractConfig (Access, Header.data (), &Progress, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ (Access->RouteConfig (Access, nullptr, &Progress), EFI_INVALID_PARAMETER);
  EXPECT_EQ (Access->RouteConfig (Access, Header.data (), nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ (Access->RouteConfig (nullptr, Header.data (), &Progress), EFI_INVALID_PARAMETER);
  EXPECT_EQ (Progress, reinterpret_cast<EFI_STRING> (1));
}

TEST_P (Handlers, DeletedVariableCannotBeRead)
{
  ASSERT_TRUE (Emu::EraseVariable (TARNEL_VARIABLE_NAME, gTarnelVariableGuid));
  EXPECT_EQ (Extract (Header, EFI_NOT_FOUND), "");
}

TEST_P (Handlers, SavesThroughTheRouting)
{
  struct CASE {
    const char      *Why;
    Bytes           Before;
    std::u16string  Elements;
    Bytes           After;
  };
  const CASE Cases[] = {
    { "full record", { 0x01, 0x20, 0x00, 0x02, 0x01 }, u"&OFFSET=0&WIDTH=5&VALUE=0001000800", { 0x00, 0x08, 0x00, 0x01, 0x00 } },
    // A partial save keeps the fields it does not carry.
    { "support only", { 0x00, 0x20, 0x00, 0x02, 0x01 }, u"&OFFSET=0&WIDTH=1&VALUE=01", { 0x01, 0x20, 0x00, 0x02, 0x01 } },
    { "revision only", { 0x01, 0x40, 0x00, 0x03, 0x00 }, u"&OFFSET=4&WIDTH=1&VALUE=01", { 0x01, 0x40, 0x00, 0x03, 0x01 } },
    { "injection 0x0100", { 0x01, 0x00, 0x00, 0x00, 0x00 }, u"&OFFSET=1&WIDTH=2&VALUE=0100", { 0x01, 0x00, 0x01, 0x00, 0x00 } },
  };
  for (const CASE &Case : Cases) {
    PutApeiConfig (Case.Before);
    std::u16string Configuration = Header + Case.Elements;
    EFI_STRING Progress = nullptr;
    EXPECT_EQ (Routing ()->RouteConfig (Routing (), Configuration.data (), &Progress), EFI_SUCCESS) << Case.Why;
    EXPECT_EQ (ApeiConfig ()->Data, Case.After) << Case.Why;
    EXPECT_EQ (ApeiConfig ()->Attributes, 7u) << Case.Why;
  }
}

// A save whose resulting record the form does not allow is refused and stores nothing: stored, it would fail
// every later start, and the page that could repair it would be gone. Through the routing, as the browser
// saves, and straight to the handler.
TEST_P (Handlers, SavesTheFormForbidsAreRefusedAndStoreNothing)
{
  struct CASE {
    const char      *Why;
    std::u16string  Elements;
    EFI_STATUS      Status;
  };
  const CASE Cases[] = {
    { "APEI Support 7", u"&OFFSET=0&WIDTH=1&VALUE=07", EFI_INVALID_PARAMETER },
    { "APEI Support 2", u"&OFFSET=0&WIDTH=1&VALUE=02", EFI_INVALID_PARAMETER },
    { "two error types at once", u"&OFFSET=1&WIDTH=2&VALUE=0018", EFI_INVALID_PARAMETER },
    { "error type bit 9", u"&OFFSET=1&WIDTH=2&VALUE=0200", EFI_INVALID_PARAMETER },
    { "Defrag Level 4", u"&OFFSET=3&WIDTH=1&VALUE=04", EFI_INVALID_PARAMETER },
    { "UEFI revision 2", u"&OFFSET=4&WIDTH=1&VALUE=02", EFI_INVALID_PARAMETER },
    { "a whole record with one bad field", u"&OFFSET=0&WIDTH=5&VALUE=0400000001", EFI_INVALID_PARAMETER },
    { "allowed values", u"&OFFSET=0&WIDTH=5&VALUE=0003008000", EFI_SUCCESS },
    { "one allowed field", u"&OFFSET=1&WIDTH=2&VALUE=0100", EFI_SUCCESS },
  };
  const Bytes Stored = { 0x01, 0x20, 0x00, 0x02, 0x01 };
  for (bool ThroughRouting : { true, false }) {
    for (const CASE &Case : Cases) {
      PutApeiConfig (Stored);
      std::u16string Configuration = Header + Case.Elements;
      EFI_STRING     Progress      = nullptr;
      EFI_STATUS     Status        = ThroughRouting ? Routing ()->RouteConfig (Routing (), Configuration.data (), &Progress)
                                                  : Access->RouteConfig (Access, Configuration.data (), &Progress);
      EXPECT_EQ (Status, Case.Status) << Case.Why << (ThroughRouting ? ", through the routing" : "");
      if (EFI_ERROR (Case.Status)) {
        EXPECT_EQ (ApeiConfig ()->Data, Stored) << Case.Why;
      } else {
        EXPECT_NE (ApeiConfig ()->Data, Stored) << Case.Why;
      }
    }
  }
}

// The database refuses to export the page's form: the save cannot be checked, so nothing is stored, and the
// status says what went wrong rather than blaming the configuration.
TEST_P (Handlers, ASaveWhoseFormCannotBeReadStoresNothingAndSaysWhy)
{
  ASSERT_TRUE (Emu::FailService ("ExportPackageLists", EFI_DEVICE_ERROR));
  EXPECT_EQ (Route (Header + u"&OFFSET=0&WIDTH=1&VALUE=00"), EFI_DEVICE_ERROR);
  EXPECT_EQ (ApeiConfig ()->Data, Bytes ({ 0x01, 0x20, 0x00, 0x02, 0x01 }));
}

TEST_P (Handlers, PartialSaveOfAMissingVariableStartsFromZeros)
{
  ASSERT_TRUE (Emu::EraseVariable (TARNEL_VARIABLE_NAME, gTarnelVariableGuid));
  EXPECT_EQ (Route (Header + u"&OFFSET=4&WIDTH=1&VALUE=01"), EFI_SUCCESS);
  EXPECT_EQ (ApeiConfig ()->Data, Bytes ({ 0x00, 0x00, 0x00, 0x00, 0x01 }));
}

// A partial save keeps the fields it does not carry, so it needs the stored record: one that is there but
// cannot be read is refused with the read's status, nothing written, Progress at the start. Only a record that
// is really missing starts from zeros (above).
TEST_P (Handlers, APartialSaveOverARecordThatCannotBeReadIsRefused)
{
  struct CASE {
    const char  *Why;
    Bytes       Stored;
    EFI_STATUS  Fault;    // of the record's read; EFI_SUCCESS: none injected
    EFI_STATUS  Status;
  };
  const CASE Cases[] = {
    { "device error", { 0x00, 0x20, 0x00, 0x02, 0x01 }, EFI_DEVICE_ERROR, EFI_DEVICE_ERROR },
    { "out of resources", { 0x00, 0x20, 0x00, 0x02, 0x01 }, EFI_OUT_OF_RESOURCES, EFI_OUT_OF_RESOURCES },
    { "longer than the record", { 0x00, 0x20, 0x00, 0x02, 0x01, 0x07 }, EFI_SUCCESS, EFI_BUFFER_TOO_SMALL },
  };
  for (bool ThroughRouting : { false, true }) {
    for (const CASE &Case : Cases) {
      SCOPED_TRACE (std::string (Case.Why) + (ThroughRouting ? ", through the routing" : ""));
      PutApeiConfig (Case.Stored);
      if (Case.Fault != EFI_SUCCESS) {
        FailApeiConfigReads (Case.Fault);
      }
      std::u16string Configuration = Header + u"&OFFSET=4&WIDTH=1&VALUE=00";
      UINTN          Writes        = Emu::CallCount ("SetVariable");
      EFI_STRING     Progress      = nullptr;
      EFI_STATUS     Status        = ThroughRouting ? Routing ()->RouteConfig (Routing (), Configuration.data (), &Progress)
                                                    : Access->RouteConfig (Access, Configuration.data (), &Progress);
      EXPECT_EQ (Status, Case.Status);
      if (!ThroughRouting) {
        EXPECT_EQ (Progress, Configuration.data ());
      }
      EXPECT_EQ (Emu::CallCount ("SetVariable"), Writes);
      EXPECT_EQ (ApeiConfig ()->Data, Case.Stored);
      FailApeiConfigReads (EFI_SUCCESS);
    }
  }
}

TEST_P (Handlers, SaveForAnotherStoreWritesNothing)
{
  std::u16string Other = Header;
  Other.replace (Other.find (u"&NAME=") + 6, 4, u"0042");
  UINTN Writes = Emu::CallCount ("SetVariable");
  EFI_STRING Progress = nullptr;
  std::u16string Configuration = Other + u"&OFFSET=0&WIDTH=1&VALUE=00";
  EXPECT_EQ (Route (Configuration, &Progress), EFI_NOT_FOUND);
  EXPECT_EQ (Emu::CallCount ("SetVariable"), Writes);
  EXPECT_EQ (ApeiConfig ()->Data, Bytes ({ 0x01, 0x20, 0x00, 0x02, 0x01 }));
}

TEST_P (Handlers, HiddenNameValueQuestionIsAcceptedAndStoredNowhere)
{
  std::u16string NameValue = Header;
  size_t NameAt = NameValue.find (u"&NAME=") + 6;
  NameValue.erase (NameAt, NameValue.find (u"&PATH=") - NameAt);
  struct CASE {
    std::u16string  Elements;
    EFI_STATUS      Status;
  };
  const CASE Cases[] = {
    { u"&MyNameValue0=00", EFI_SUCCESS },
    { u"&MyNameValue0=ff&MyNameValue0=01", EFI_SUCCESS },
    { u"&MyNameValue1=00", EFI_NOT_FOUND },
    { u"&MyNameValue0=00&Other=01", EFI_NOT_FOUND },
    { u"", EFI_NOT_FOUND },
  };
  UINTN Writes = Emu::CallCount ("SetVariable");
  for (const CASE &Case : Cases) {
    std::u16string Configuration = NameValue + Case.Elements;
    EFI_STRING Progress = nullptr;
    EXPECT_EQ (Route (Configuration, &Progress), Case.Status) << Narrow (Case.Elements);
  }
  std::u16string Saved = NameValue + u"&MyNameValue0=00";
  EFI_STRING Progress = nullptr;
  EXPECT_EQ (Access->RouteConfig (Access, Saved.data (), &Progress), EFI_SUCCESS);
  EXPECT_EQ (Progress, Saved.data () + Saved.size ());
  EXPECT_EQ (Emu::CallCount ("SetVariable"), Writes);
  EXPECT_EQ (ApeiConfig ()->Data, Bytes ({ 0x01, 0x20, 0x00, 0x02, 0x01 }));
  // Reads of that store stay refused: there is nothing to read.
  EXPECT_EQ (Extract (NameValue + u"&MyNameValue0", EFI_NOT_FOUND), "");
}

TEST_P (Handlers, FailedWriteIsTheSaveStatus)
{
  Emu::WriteProtectStore (true);
  EXPECT_EQ (Route (Header + u"&OFFSET=0&WIDTH=1&VALUE=00"), EFI_WRITE_PROTECTED);
  Emu::WriteProtectStore (false);
  EXPECT_EQ (ApeiConfig ()->Data, Bytes ({ 0x01, 0x20, 0x00, 0x02, 0x01 }));
}

TEST_P (Handlers, MalformedSaveWritesNothing)
{
  UINTN Writes = Emu::CallCount ("SetVariable");
  EXPECT_TRUE (EFI_ERROR (Route (Header + u"&OFFSET=0&WIDTH=1&VALUE=zz")));
  EXPECT_TRUE (EFI_ERROR (Route (Header + u"&OFFSET=4&WIDTH=2&VALUE=0101")));  // runs past the record
  EXPECT_EQ (Emu::CallCount ("SetVariable"), Writes);
}

// A block that is not well formed (a VALUE that is no hex, a VALUE longer than its WIDTH, a WIDTH of 0) is
// refused with EFI_INVALID_PARAMETER and stores nothing, whatever the platform's routing makes of it: OVMF's
// reads VALUE=zz as 0 (APEI Support Disable), keeps a long VALUE's low bytes and takes a WIDTH of 0. Progress
// stays at the start or points at the offending block. To the handler and through the routing, on a strict and
// on a lenient platform.
TEST_P (Handlers, AMalformedSaveIsRefusedWhateverTheRoutingTakes)
{
  struct CASE {
    const char      *Why;
    std::u16string  Elements;
    size_t          Offending;   // where the offending block starts in the elements
  };
  const CASE Cases[] = {
    { "VALUE zz", u"&OFFSET=0&WIDTH=1&VALUE=zz", 0 },
    { "VALUE 0z", u"&OFFSET=3&WIDTH=1&VALUE=0z", 0 },
    { "VALUE longer than its WIDTH", u"&OFFSET=3&WIDTH=1&VALUE=0103", 0 },
    { "VALUE of four bytes for two", u"&OFFSET=1&WIDTH=2&VALUE=00000008", 0 },
    { "WIDTH 0", u"&OFFSET=0&WIDTH=0&VALUE=00", 0 },
    { "a good block, then VALUE zz", u"&OFFSET=0&WIDTH=1&VALUE=01&OFFSET=4&WIDTH=1&VALUE=zz", 26 },
    { "a good block, then WIDTH 0", u"&OFFSET=0&WIDTH=1&VALUE=01&OFFSET=4&WIDTH=0&VALUE=01", 26 },
  };
  const Bytes Stored = { 0x01, 0x20, 0x00, 0x02, 0x01 };
  for (Emu::CONFIG_TO_BLOCK_MODE Mode : { Emu::CONFIG_TO_BLOCK_MODE::Strict, Emu::CONFIG_TO_BLOCK_MODE::Lenient }) {
    Emu::SetConfigToBlockMode (Mode);
    for (bool ThroughRouting : { false, true }) {
      for (const CASE &Case : Cases) {
        SCOPED_TRACE (std::string (Case.Why) + ((Mode == Emu::CONFIG_TO_BLOCK_MODE::Lenient) ? ", lenient" : ", strict") +
                      (ThroughRouting ? ", through the routing" : ""));
        PutApeiConfig (Stored);
        std::u16string Configuration = Header + Case.Elements;
        UINTN          Writes        = Emu::CallCount ("SetVariable");
        EFI_STRING     Progress      = nullptr;
        EFI_STATUS     Status        = ThroughRouting ? Routing ()->RouteConfig (Routing (), Configuration.data (), &Progress)
                                                      : Access->RouteConfig (Access, Configuration.data (), &Progress);
        EXPECT_EQ (Status, EFI_INVALID_PARAMETER);
        if (!ThroughRouting) {
          EXPECT_TRUE ((Progress == Configuration.data ()) || (Progress == Configuration.data () + Header.size () + Case.Offending))
            << "Progress at " << (Progress - Configuration.data ());
        }
        EXPECT_EQ (Emu::CallCount ("SetVariable"), Writes);
        EXPECT_EQ (ApeiConfig ()->Data, Stored);
      }
    }
  }
  Emu::SetConfigToBlockMode (GetParam ().ConfigToBlock);
}

TEST_P (Handlers, CallbackAnswersEveryAction)
{
  struct CASE {
    EFI_BROWSER_ACTION  Action;
    const char          *Message;  // nullptr: none
  };
  const CASE Cases[] = {
    { EFI_BROWSER_ACTION_RETRIEVE, "Tarnel EFI_BROWSER_ACTION_RETRIEVE. \n" },
    { EFI_BROWSER_ACTION_FORM_OPEN, "Tarnel EFI_BROWSER_ACTION_FORM_OPEN. \n" },
    { EFI_BROWSER_ACTION_DEFAULT_STANDARD, "Tarnel EFI_BROWSER_ACTION_DEFAULT_STANDARD. \n" },
    { EFI_BROWSER_ACTION_DEFAULT_MANUFACTURING, "Tarnel EFI_BROWSER_ACTION_DEFAULT_MANUFACTURING. \n" },
    { EFI_BROWSER_ACTION_CHANGED, nullptr },
    { EFI_BROWSER_ACTION_FORM_CLOSE, nullptr },
    { 0x7777, nullptr },
  };
  EFI_IFR_TYPE_VALUE Value {};
  for (const CASE &Case : Cases) {
    Emu::ClearStatusCodes ();
    EFI_BROWSER_ACTION_REQUEST Request = 0x55;
    EXPECT_EQ (Access->Callback (Access, Case.Action, 0x3001, EFI_IFR_TYPE_NUM_SIZE_8, &Value, &Request), EFI_UNSUPPORTED) << Case.Action;
    EXPECT_EQ (Request, 0x55u);
    std::vector<std::string> Messages = Emu::DebugMessages (DEBUG_INFO);
    if (Case.Message == nullptr) {
      EXPECT_TRUE (Messages.empty ()) << Case.Action;
    } else {
      EXPECT_EQ (Messages, std::vector<std::string> ({ Case.Message }));
    }
  }
}

TEST_P (Handlers, CallbackNullArguments)
{
  EFI_BROWSER_ACTION_REQUEST Request = 0;
  EFI_IFR_TYPE_VALUE Value {};
  EXPECT_EQ (Access->Callback (Access, EFI_BROWSER_ACTION_FORM_OPEN, 0, 0, nullptr, &Request), EFI_UNSUPPORTED);
  EXPECT_EQ (Access->Callback (Access, EFI_BROWSER_ACTION_FORM_CLOSE, 0, 0, nullptr, &Request), EFI_UNSUPPORTED);
  EXPECT_EQ (Access->Callback (Access, EFI_BROWSER_ACTION_CHANGED, 0, 0, nullptr, &Request), EFI_INVALID_PARAMETER);
  EXPECT_EQ (Access->Callback (Access, EFI_BROWSER_ACTION_RETRIEVE, 0, 0, &Value, nullptr), EFI_INVALID_PARAMETER);
}

TEST_P (Handlers, ChangingReportsTheChangingProtocol)
{
  EFI_BROWSER_ACTION_REQUEST Request = 0;
  EFI_IFR_TYPE_VALUE Value {};
  EXPECT_EQ (Access->Callback (Access, EFI_BROWSER_ACTION_CHANGING, 1, 0, &Value, &Request), EFI_NOT_FOUND);
  static UINT8 Marker;
  ASSERT_NE (Emu::InstallProtocol (gTarnelChangingProtocolGuid, &Marker), nullptr);
  EXPECT_EQ (Access->Callback (Access, EFI_BROWSER_ACTION_CHANGING, 1, 0, &Value, &Request), EFI_SUCCESS);
  EXPECT_THAT (Emu::DebugText (DEBUG_INFO), ::testing::HasSubstr ("Tarnel EFI_BROWSER_ACTION_CHANGING. \n"));
}

TEST_P (Handlers, StandardDefaultsFromTheRoutingRestoreTheDefaultRecord)
{
  EFI_STRING Progress = nullptr;
  EFI_STRING Results  = nullptr;
  ASSERT_EQ (Routing ()->ExtractConfig (Routing (), Header.data (), &Progress, &Results), EFI_SUCCESS);
  EXPECT_THAT (Narrow (Results), ::testing::HasSubstr ("&ALTCFG=0000"));

  Bytes Path = ExpectedDevicePath ();
  UINT16 Standard = EFI_HII_DEFAULT_CLASS_STANDARD;
  EFI_STRING Defaults = nullptr;
  ASSERT_EQ (Routing ()->GetAltConfig (Routing (), Results, &gTarnelVariableGuid, kVariableName,
                                      reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *> (Path.data ()), &Standard, &Defaults),
             EFI_SUCCESS);
  Emu::BootServices ()->FreePool (Results);
  ASSERT_EQ (Routing ()->RouteConfig (Routing (), Defaults, &Progress), EFI_SUCCESS);
  Emu::BootServices ()->FreePool (Defaults);
  EXPECT_EQ (ApeiConfig ()->Data, kDefaults);
}


// Each handler says its name at DEBUG_INFO first, also for a call it refuses.
TEST_P (Handlers, ExtractAndRouteSayTheirNamesAtDebugInfo)
{
  Emu::ClearStatusCodes ();
  EXPECT_EQ (Access->ExtractConfig (Access, nullptr, nullptr, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ (Access->RouteConfig (Access, nullptr, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ (Emu::DebugMessages (DEBUG_INFO), (std::vector<std::string> { "Tarnel ExtractConfig()\n", "Tarnel RouteConfig()\n" }));
  EXPECT_TRUE (Emu::DebugMessages (DEBUG_ERROR).empty ());
}

INSTANTIATE_TEST_SUITE_P (Platforms, Handlers, ::testing::ValuesIn (Emu::kPlatformChoices),
                          [] (const ::testing::TestParamInfo<Emu::PLATFORM_CHOICES> &Info) { return std::string (Info.param.Name); });

}  // namespace
