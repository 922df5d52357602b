// The fidelity catalogue's situations over TarnelDxe and the configuration routing (Fidelity.h):
// the driver started over stored records, ExtractConfig, ExportConfig and RouteConfig for the page
// and the probe, BlockToConfig, ConfigToBlock and GetAltConfig called directly.
#include "FidelityInternal.h"

namespace Fidelity {
namespace {

// -- TarnelDxe started over a stored record

// What a start left: its status, the record, whether its handle and package list are there.
VOID Started (LINE &Out, EFI_STATUS Status)
{
  Out.Status ("start", Status);
  PrintRecord (Out);
  EFI_HII_HANDLE List = NULL;
  Out.Flag ("page", PageAccess () != NULL);
  Out.Number ("lists", PageLists (&List));
  Evict ();
}

template <UINTN N>
VOID StartOver (LINE &Out, CONST UINT8 (&Record)[N], UINTN Count = N)
{
  PutRecord (Record, Count);
  Started (Out, mContext.Side->StartDriver ());
}

constexpr UINT8 kDefaults[]   = { 0x01, 0x00, 0x00, 0x00, 0x00 };
constexpr UINT8 kValid[]      = { 0x00, 0x20, 0x00, 0x02, 0x01 };

VOID StartFirstBoot (LINE &Out)    { StartOver (Out, kDefaults, 0); }
VOID StartValid (LINE &Out)        { StartOver (Out, kValid); }
VOID StartRefused (LINE &Out)      { static constexpr UINT8 R[] = { 0x02, 0x00, 0x00, 0x00, 0x00 }; StartOver (Out, R); }
VOID StartShortStraddle (LINE &Out) { static constexpr UINT8 R[] = { 0x01, 0x07 }; StartOver (Out, R); }
VOID StartShortAllowed (LINE &Out) { static constexpr UINT8 R[] = { 0x01, 0x08 }; StartOver (Out, R); }
VOID StartShortOne (LINE &Out)     { static constexpr UINT8 R[] = { 0x01 }; StartOver (Out, R); }
VOID StartShortFour (LINE &Out)    { static constexpr UINT8 R[] = { 0x00, 0x10, 0x00, 0x03 }; StartOver (Out, R); }
VOID StartOversize (LINE &Out)     { static constexpr UINT8 R[] = { 0x00, 0x20, 0x00, 0x02, 0x01, 0x07 }; StartOver (Out, R); }

// A valid record stored with attributes other than the driver's.
VOID StartOtherAttributes (LINE &Out)
{
  PutRecord (kValid, sizeof (kValid), EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS);
  Started (Out, mContext.Side->StartDriver ());
}

VOID StartWriteProtected (LINE &Out)
{
  PutRecord (kValid, 0);
  mContext.Side->ProtectRecord (TRUE);
  EFI_STATUS Status = mContext.Side->StartDriver ();
  mContext.Side->ProtectRecord (FALSE);
  Started (Out, Status);
}

// The start the routing situations work with: a first boot; the driver stays, traced.
VOID StartResident (LINE &Out)
{
  PutRecord (kDefaults, 0);
  EFI_STATUS Status = mContext.Side->StartDriver ();
  Out.Status ("start", Status);
  PrintRecord (Out);
  TracePage ();
  Out.Flag ("traced", mContext.PageAccess != NULL);
}

// -- the configuration routing

// Routing->ExtractConfig of Token's header and Elements, with what the drivers were asked; the
// record is Record while it runs.
VOID Extract (LINE &Out, CONST CHAR8 *Token, CONST CHAR8 *Elements, CONST UINT8 *Record = kValid, UINTN RecordSize = 5)
{
  static TEXT Request;
  PutRecord (Record, RecordSize);
  CopyMem (mProbeBlock, kProbeInitial, sizeof (mProbeBlock));
  CHAR16     *Given    = Config (Request, Token, Elements);
  EFI_STRING Progress  = NULL;
  EFI_STRING Results   = NULL;
  ForgetAsked ();
  EFI_STATUS Status = mContext.Routing->ExtractConfig (mContext.Routing, Given, &Progress, &Results);
  Out.Status ("status", Status);
  Out.Progress (Given, Progress);
  Out.Asked ();
  Out.Text ("results", EFI_ERROR (Status) ? NULL : Results);
  if (!EFI_ERROR (Status)) {
    Release (Results);
  }
}

VOID ExtractApeiBare (LINE &Out)       { Extract (Out, "{apei}", ""); }
VOID ExtractApeiBlock (LINE &Out)      { Extract (Out, "{apei}", "&OFFSET=1&WIDTH=2"); }
VOID ExtractApeiWhole (LINE &Out)      { Extract (Out, "{apei}", "&OFFSET=0&WIDTH=5"); }
VOID ExtractApeiBlocks (LINE &Out)     { Extract (Out, "{apei}", "&OFFSET=0&WIDTH=1&OFFSET=3&WIDTH=2"); }
VOID ExtractApeiLongDigits (LINE &Out) { Extract (Out, "{apei}", "&OFFSET=0000&WIDTH=0000000000000005"); }
VOID ExtractApeiBeyond (LINE &Out)     { Extract (Out, "{apei}", "&OFFSET=4&WIDTH=2"); }
VOID ExtractApeiWidth0 (LINE &Out)     { Extract (Out, "{apei}", "&OFFSET=0&WIDTH=0"); }
VOID ExtractApeiNoWidth (LINE &Out)    { Extract (Out, "{apei}", "&OFFSET=0"); }
VOID ExtractApeiNameValue (LINE &Out)  { Extract (Out, "{apei-nv}", ""); }
VOID ExtractApeiNamed (LINE &Out)      { Extract (Out, "{apei-nv}", "&MyNameValue0"); }
VOID ExtractApeiShort (LINE &Out)      { static constexpr UINT8 R[] = { 0x01, 0x07 }; Extract (Out, "{apei}", "", R, sizeof (R)); }
VOID ExtractApeiShortBlock (LINE &Out) { static constexpr UINT8 R[] = { 0x01, 0x07 }; Extract (Out, "{apei}", "&OFFSET=1&WIDTH=2", R, sizeof (R)); }
VOID ExtractApeiMissing (LINE &Out)    { Extract (Out, "{apei}", "", kValid, 0); }
VOID ExtractProbeBare (LINE &Out)      { Extract (Out, "{probe}", ""); }
VOID ExtractProbeBlock (LINE &Out)     { Extract (Out, "{probe}", "&OFFSET=2&WIDTH=2"); }
VOID ExtractProbeBeyond (LINE &Out)    { Extract (Out, "{probe}", "&OFFSET=b&WIDTH=2"); }

// The probe refuses with a status of its own, Progress inside what it was handed.
VOID ExtractProbeRefusing (LINE &Out, CONST CHAR8 *Elements)
{
  mProbeRefusal = EFI_DEVICE_ERROR;
  Extract (Out, "{probe}", Elements);
  mProbeRefusal = EFI_SUCCESS;
}

VOID ExtractProbeRefusedBare (LINE &Out)  { ExtractProbeRefusing (Out, ""); }
VOID ExtractProbeRefusedBlock (LINE &Out) { ExtractProbeRefusing (Out, "&OFFSET=0&WIDTH=1"); }
VOID ExtractBoth (LINE &Out)           { Extract (Out, "{apei}", "&OFFSET=0&WIDTH=1&GUID=x"); }
VOID ExtractApeiNonHex (LINE &Out)     { Extract (Out, "{apei}", "&OFFSET=z&WIDTH=1"); }
VOID ExtractApeiTrailing (LINE &Out)   { Extract (Out, "{apei}", "&OFFSET=0&WIDTH=1&"); }
VOID ExtractApeiWithValue (LINE &Out)  { Extract (Out, "{apei}", "&OFFSET=0&WIDTH=1&VALUE=00"); }
VOID ExtractApeiNameElement (LINE &Out) { Extract (Out, "{apei}", "&OFFSET=0&WIDTH=1&Foo"); }

// A header for ApeiConfig whose NAME or GUID is another store's, on the page's path.
VOID ExtractOtherStores (LINE &Out)
{
  static TEXT Request;
  static constexpr struct {
    CONST CHAR8  *Key;
    UINTN        At;      // characters into the header
    CHAR16       Char;
  } kCases[] = { { "other-name", 5 + 32 + 6 + 3, u'2' }, { "other-guid", 5, u'0' }, { "upper-guid", 5 + 1, u'D' } };
  PutRecord (kValid, sizeof (kValid));
  for (CONST auto &Case : kCases) {
    CHAR16 *Given = Config (Request, "{apei}", "");
    Given[Case.At] = Case.Char;
    EFI_STRING Progress = NULL;
    EFI_STRING Results  = NULL;
    ForgetAsked ();
    EFI_STATUS Status = mContext.Routing->ExtractConfig (mContext.Routing, Given, &Progress, &Results);
    Out.Status (Case.Key, Status);
    CHAR8 Key[40];
    AsciiSPrint (Key, sizeof (Key), "%a-progress", Case.Key);
    Out.Word (Key, (Progress == NULL) ? "null" : (Progress == Given) ? "0" : "elsewhere");
    AsciiSPrint (Key, sizeof (Key), "%a-asked", Case.Key);
    Out.Text (Key, (mAskedLength == 0) ? u"nothing" : mAsked);
    if (!EFI_ERROR (Status)) {
      AsciiSPrint (Key, sizeof (Key), "%a-results", Case.Key);
      Out.Text (Key, Results);
      Release (Results);
    }
  }
}

// Requests the routing cannot route: no driver has the path, or the text is no request at all.
VOID ExtractUnroutable (LINE &Out)
{
  static constexpr struct {
    CONST CHAR8  *Key;
    CONST CHAR16 *Request;
  } kCases[] = {
    { "unknown-path", u"GUID=773d8a5dc5984845b168e516f936c310&NAME=0041&PATH=01041400000000000000000000000000000000007fff0400" },
    { "no-guid", u"NAME=0041&PATH=7fff0400" },
    { "guid-only", u"GUID=773d8a5dc5984845b168e516f936c310" },
    { "empty", u"" },
  };
  for (CONST auto &Case : kCases) {
    EFI_STRING Progress = NULL;
    EFI_STRING Results  = NULL;
    ForgetAsked ();
    EFI_STATUS Status = mContext.Routing->ExtractConfig (mContext.Routing, const_cast<CHAR16 *>(Case.Request), &Progress, &Results);
    Out.Status (Case.Key, Status);
    CHAR8 Key[40];
    AsciiSPrint (Key, sizeof (Key), "%a-progress", Case.Key);
    if (Progress == NULL) {
      Out.Word (Key, "null");
    } else if ((Progress >= Case.Request) && (Progress <= Case.Request + StrLen (Case.Request))) {
      Out.Number (Key, (UINT64)(Progress - Case.Request));
    } else {
      Out.Word (Key, "outside");
    }
    if (mAskedLength != 0) {
      AsciiSPrint (Key, sizeof (Key), "%a-asked", Case.Key);
      Out.Text (Key, mAsked);
    }
    if (!EFI_ERROR (Status)) {
      Release (Results);
    }
  }
  EFI_STRING Progress = reinterpret_cast<EFI_STRING>(1);
  EFI_STRING Results  = NULL;
  Out.Status ("null", mContext.Routing->ExtractConfig (mContext.Routing, NULL, &Progress, &Results));
  Out.Word ("null-progress", (Progress == NULL) ? "null" : (Progress == reinterpret_cast<EFI_STRING>(1)) ? "untouched" : "set");
}

// Two stores in one request: each driver gets its own section.
VOID ExtractSections (LINE &Out, CONST CHAR8 *First, CONST CHAR8 *Second)
{
  static TEXT Request;
  static TEXT Part;
  PutRecord (kValid, sizeof (kValid));
  CopyMem (mProbeBlock, kProbeInitial, sizeof (mProbeBlock));
  Config (Request, "{apei}", First);
  Request.Char (u'&');
  Request.Wide (Config (Part, "{probe}", Second));
  EFI_STRING Progress = NULL;
  EFI_STRING Results  = NULL;
  ForgetAsked ();
  EFI_STATUS Status = mContext.Routing->ExtractConfig (mContext.Routing, Request.Chars, &Progress, &Results);
  Out.Status ("status", Status);
  Out.Progress (Request.Chars, Progress);
  Out.Asked ();
  Out.Text ("results", EFI_ERROR (Status) ? NULL : Results);
  if (!EFI_ERROR (Status)) {
    Release (Results);
  }
}

VOID ExtractTwoStores (LINE &Out)      { ExtractSections (Out, "&OFFSET=0&WIDTH=1", "&OFFSET=0&WIDTH=1"); }
VOID ExtractSecondFails (LINE &Out)    { ExtractSections (Out, "&OFFSET=0&WIDTH=1", "&OFFSET=b&WIDTH=2"); }
VOID ExtractFirstFails (LINE &Out)     { ExtractSections (Out, "&OFFSET=4&WIDTH=2", "&OFFSET=0&WIDTH=1"); }

// The part of Results that belongs to Token's store: from its header to the next store's.
VOID PrintSection (LINE &Out, CONST CHAR8 *Key, CONST CHAR16 *Results, CONST CHAR8 *Token)
{
  static TEXT Header;
  static TEXT Section;
  Config (Header, Token, "");
  Section.Clear ();
  for (CONST CHAR16 *At = Results; (At != NULL) && (*At != u'\0'); At++) {
    if (((At == Results) || (At[-1] == u'&')) && (StrnCmp (At, Header.Chars, Header.Length) == 0) &&
        ((At[Header.Length] == u'&') || (At[Header.Length] == u'\0'))) {
      // Behind the header up to the next header that is not an alternative of this store.
      if (Section.Length != 0) {
        Section.Char (u'|');
      }
      CONST CHAR16 *End = At + Header.Length;
      while ((*End != u'\0') && (StrnCmp (End, u"&GUID=", 6) != 0)) {
        End++;
      }
      for (CONST CHAR16 *Char = At; Char < End; Char++) {
        Section.Char (*Char);
      }
      At = End - 1;
    }
  }
  Out.Text (Key, (Section.Length == 0) ? u"none" : Section.Chars);
}

// Every store of every driver: only the parts of the page and of the probe are printed.
VOID ExportConfig (LINE &Out)
{
  PutRecord (kValid, sizeof (kValid));
  CopyMem (mProbeBlock, kProbeInitial, sizeof (mProbeBlock));
  EFI_STRING Results = NULL;
  ForgetAsked ();
  EFI_STATUS Status = mContext.Routing->ExportConfig (mContext.Routing, &Results);
  Out.Status ("status", Status);
  Out.Asked ();
  if (!EFI_ERROR (Status)) {
    PrintSection (Out, "apei", Results, "{apei}");
    PrintSection (Out, "apei-nv", Results, "{apei-nv}");
    PrintSection (Out, "probe", Results, "{probe}");
    Release (Results);
  }
  Out.Status ("null", mContext.Routing->ExportConfig (mContext.Routing, NULL));
}

// Routing->RouteConfig of Token's header and Elements over a stored record; what the driver was
// handed, the record and the probe's store afterwards.
VOID Route (LINE &Out, CONST CHAR8 *Token, CONST CHAR8 *Elements)
{
  static TEXT Configuration;
  PutRecord (kValid, sizeof (kValid));
  CopyMem (mProbeBlock, kProbeInitial, sizeof (mProbeBlock));
  CHAR16     *Given   = Config (Configuration, Token, Elements);
  EFI_STRING Progress = NULL;
  ForgetAsked ();
  EFI_STATUS Status = mContext.Routing->RouteConfig (mContext.Routing, Given, &Progress);
  Out.Status ("status", Status);
  Out.Progress (Given, Progress);
  Out.Asked ();
  PrintRecord (Out);
  Out.Bytes ("probe", mProbeBlock, sizeof (mProbeBlock));
}

VOID RouteApeiWhole (LINE &Out)     { Route (Out, "{apei}", "&OFFSET=0&WIDTH=5&VALUE=0102002000"); }
VOID RouteApeiPartial (LINE &Out)   { Route (Out, "{apei}", "&OFFSET=4&WIDTH=1&VALUE=00"); }
VOID RouteApeiBlocks (LINE &Out)    { Route (Out, "{apei}", "&OFFSET=0&WIDTH=1&VALUE=01&OFFSET=1&WIDTH=2&VALUE=0100"); }
VOID RouteApeiRefused (LINE &Out)   { Route (Out, "{apei}", "&OFFSET=0&WIDTH=1&VALUE=07"); }
VOID RouteApeiNonHex (LINE &Out)    { Route (Out, "{apei}", "&OFFSET=0&WIDTH=1&VALUE=zz"); }
VOID RouteApeiLong (LINE &Out)      { Route (Out, "{apei}", "&OFFSET=3&WIDTH=1&VALUE=0101"); }
VOID RouteApeiWidth0 (LINE &Out)    { Route (Out, "{apei}", "&OFFSET=3&WIDTH=0&VALUE=01"); }
VOID RouteApeiBeyond (LINE &Out)    { Route (Out, "{apei}", "&OFFSET=4&WIDTH=2&VALUE=0101"); }
VOID RouteApeiNoValue (LINE &Out)   { Route (Out, "{apei}", "&OFFSET=0&WIDTH=1"); }
VOID RouteApeiBare (LINE &Out)      { Route (Out, "{apei}", ""); }
VOID RouteApeiAltCfg (LINE &Out)    { Route (Out, "{apei}", "&OFFSET=4&WIDTH=1&VALUE=00&ALTCFG=0000&OFFSET=4&WIDTH=1&VALUE=01"); }
VOID RouteApeiNameValue (LINE &Out) { Route (Out, "{apei-nv}", "&MyNameValue0=05"); }
VOID RouteProbeBlocks (LINE &Out)   { Route (Out, "{probe}", "&OFFSET=0&WIDTH=1&VALUE=00&OFFSET=2&WIDTH=2&VALUE=0190"); }
VOID RouteProbeBare (LINE &Out)     { Route (Out, "{probe}", ""); }

// Two stores in one configuration: what each driver got, and what each stored.
VOID RouteSections (LINE &Out, CONST CHAR8 *First, CONST CHAR8 *Second)
{
  static TEXT Configuration;
  static TEXT Part;
  PutRecord (kValid, sizeof (kValid));
  CopyMem (mProbeBlock, kProbeInitial, sizeof (mProbeBlock));
  Config (Configuration, "{apei}", First);
  Configuration.Char (u'&');
  Configuration.Wide (Config (Part, "{probe}", Second));
  EFI_STRING Progress = NULL;
  ForgetAsked ();
  Out.Status ("status", mContext.Routing->RouteConfig (mContext.Routing, Configuration.Chars, &Progress));
  Out.Progress (Configuration.Chars, Progress);
  Out.Asked ();
  PrintRecord (Out);
  Out.Bytes ("probe", mProbeBlock, sizeof (mProbeBlock));
}

VOID RouteTwoStores (LINE &Out)     { RouteSections (Out, "&OFFSET=4&WIDTH=1&VALUE=00", "&OFFSET=0&WIDTH=1&VALUE=00"); }
VOID RouteSecondFails (LINE &Out)   { RouteSections (Out, "&OFFSET=4&WIDTH=1&VALUE=00", "&OFFSET=b&WIDTH=2&VALUE=0102"); }
VOID RouteFirstFails (LINE &Out)    { RouteSections (Out, "&OFFSET=4&WIDTH=2&VALUE=0000", "&OFFSET=0&WIDTH=1&VALUE=00"); }

// A valid save over a record stored with other attributes than the driver writes.
VOID RouteOverOtherAttributes (LINE &Out)
{
  static TEXT Configuration;
  PutRecord (kValid, sizeof (kValid), EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS);
  CHAR16     *Given   = Config (Configuration, "{apei}", "&OFFSET=4&WIDTH=1&VALUE=00");
  EFI_STRING Progress = NULL;
  ForgetAsked ();
  Out.Status ("status", mContext.Routing->RouteConfig (mContext.Routing, Given, &Progress));
  Out.Progress (Given, Progress);
  PrintRecord (Out);
}

VOID RouteUnroutable (LINE &Out)
{
  static constexpr struct {
    CONST CHAR8  *Key;
    CONST CHAR16 *Configuration;
  } kCases[] = {
    { "unknown-path", u"GUID=773d8a5dc5984845b168e516f936c310&NAME=0041&PATH=01041400000000000000000000000000000000007fff0400&OFFSET=0&WIDTH=1&VALUE=00" },
    { "no-guid", u"OFFSET=0&WIDTH=1&VALUE=00" },
    { "empty", u"" },
  };
  for (CONST auto &Case : kCases) {
    EFI_STRING Progress = NULL;
    Out.Status (Case.Key, mContext.Routing->RouteConfig (mContext.Routing, const_cast<CHAR16 *>(Case.Configuration), &Progress));
    CHAR8 Key[40];
    AsciiSPrint (Key, sizeof (Key), "%a-progress", Case.Key);
    if (Progress == NULL) {
      Out.Word (Key, "null");
    } else {
      Out.Number (Key, (UINT64)(Progress - Case.Configuration));
    }
  }
  EFI_STRING Progress = reinterpret_cast<EFI_STRING>(1);
  Out.Status ("null", mContext.Routing->RouteConfig (mContext.Routing, NULL, &Progress));
  Out.Word ("null-progress", (Progress == NULL) ? "null" : (Progress == reinterpret_cast<EFI_STRING>(1)) ? "untouched" : "set");
}

// -- BlockToConfig, ConfigToBlock and GetAltConfig called directly, on a 6-byte block

constexpr UINT8 kBlock[] = { 0x01, 0x23, 0x45, 0x67, 0x89, 0xab };

VOID BlockToConfig (LINE &Out, CONST CHAR8 *Token, CONST CHAR8 *Elements, BOOLEAN NullBlock = FALSE)
{
  static TEXT Request;
  CHAR16     *Given    = Config (Request, Token, Elements);
  EFI_STRING Config    = NULL;
  EFI_STRING Progress  = NULL;
  EFI_STATUS Status    = mContext.Routing->BlockToConfig (mContext.Routing, Given, NullBlock ? NULL : kBlock, sizeof (kBlock), &Config, &Progress);
  Out.Status ("status", Status);
  Out.Progress (Given, Progress);
  Out.Text ("config", EFI_ERROR (Status) ? NULL : Config);
  if (!EFI_ERROR (Status)) {
    Release (Config);
  }
}

VOID B2cOne (LINE &Out)        { BlockToConfig (Out, "{probe}", "&OFFSET=1&WIDTH=2"); }
VOID B2cBlocks (LINE &Out)     { BlockToConfig (Out, "{probe}", "&OFFSET=0&WIDTH=1&OFFSET=2&WIDTH=4"); }
VOID B2cWhole (LINE &Out)      { BlockToConfig (Out, "{probe}", "&OFFSET=0&WIDTH=6"); }
VOID B2cOverlap (LINE &Out)    { BlockToConfig (Out, "{probe}", "&OFFSET=2&WIDTH=2&OFFSET=1&WIDTH=2"); }
VOID B2cBare (LINE &Out)       { BlockToConfig (Out, "{probe}", ""); }
VOID B2cBeyond (LINE &Out)     { BlockToConfig (Out, "{probe}", "&OFFSET=0&WIDTH=1&OFFSET=5&WIDTH=2"); }
VOID B2cWidth0 (LINE &Out)     { BlockToConfig (Out, "{probe}", "&OFFSET=0&WIDTH=0"); }
VOID B2cLongDigits (LINE &Out) { BlockToConfig (Out, "{probe}", "&OFFSET=0000000000000001&WIDTH=0000000000000002"); }
VOID B2cUpper (LINE &Out)      { BlockToConfig (Out, "{probe}", "&OFFSET=A&WIDTH=1"); }
VOID B2cNonHex (LINE &Out)     { BlockToConfig (Out, "{probe}", "&OFFSET=z&WIDTH=1"); }
VOID B2cNoWidth (LINE &Out)    { BlockToConfig (Out, "{probe}", "&OFFSET=0"); }
VOID B2cWithValue (LINE &Out)  { BlockToConfig (Out, "{probe}", "&OFFSET=0&WIDTH=1&VALUE=ff"); }
VOID B2cNamed (LINE &Out)      { BlockToConfig (Out, "{probe}", "&Level"); }
VOID B2cTrailing (LINE &Out)   { BlockToConfig (Out, "{probe}", "&OFFSET=0&WIDTH=1&"); }
VOID B2cNullBlock (LINE &Out)  { BlockToConfig (Out, "{probe}", "&OFFSET=0&WIDTH=1", TRUE); }
VOID B2cNoHeader (LINE &Out)   { BlockToConfig (Out, "", "OFFSET=0&WIDTH=1"); }
VOID B2cApeiHeader (LINE &Out) { BlockToConfig (Out, "{apei}", "&OFFSET=0&WIDTH=5"); }
VOID B2cBeyondMore (LINE &Out) { BlockToConfig (Out, "{probe}", "&OFFSET=0&WIDTH=1&OFFSET=5&WIDTH=2&OFFSET=0&WIDTH=1"); }

VOID B2cNullArguments (LINE &Out)
{
  static TEXT Request;
  CHAR16     *Given    = Config (Request, "{probe}", "&OFFSET=0&WIDTH=1");
  EFI_STRING Config    = NULL;
  EFI_STRING Progress  = NULL;
  Out.Status ("null-request", mContext.Routing->BlockToConfig (mContext.Routing, NULL, kBlock, sizeof (kBlock), &Config, &Progress));
  Out.Word ("null-request-progress", (Progress == NULL) ? "null" : "set");
  Out.Status ("null-config", mContext.Routing->BlockToConfig (mContext.Routing, Given, kBlock, sizeof (kBlock), NULL, &Progress));
  Out.Status ("null-progress", mContext.Routing->BlockToConfig (mContext.Routing, Given, kBlock, sizeof (kBlock), &Config, NULL));
  Out.Status ("size0", mContext.Routing->BlockToConfig (mContext.Routing, Given, kBlock, 0, &Config, &Progress));
  Out.Progress (Given, Progress);
}

// ConfigToBlock into a copy of kBlock whose size is BlockSize: the bytes afterwards, the size it
// answered and Progress.
VOID ConfigToBlock (LINE &Out, CONST CHAR8 *Token, CONST CHAR8 *Elements, UINTN BlockSize = sizeof (kBlock))
{
  static TEXT Configuration;
  UINT8      Block[sizeof (kBlock)];
  CopyMem (Block, kBlock, sizeof (Block));
  CHAR16     *Given   = Config (Configuration, Token, Elements);
  UINTN      Size     = BlockSize;
  EFI_STRING Progress = NULL;
  EFI_STATUS Status   = mContext.Routing->ConfigToBlock (mContext.Routing, Given, Block, &Size, &Progress);
  Out.Status ("status", Status);
  Out.Progress (Given, Progress);
  Out.Number ("size", Size);
  Out.Bytes ("block", Block, sizeof (Block));
}

VOID C2bOne (LINE &Out)        { ConfigToBlock (Out, "{probe}", "&OFFSET=1&WIDTH=2&VALUE=beef"); }
VOID C2bBlocks (LINE &Out)     { ConfigToBlock (Out, "{probe}", "&OFFSET=0&WIDTH=1&VALUE=00&OFFSET=4&WIDTH=1&VALUE=11"); }
VOID C2bLast (LINE &Out)       { ConfigToBlock (Out, "{probe}", "&OFFSET=5&WIDTH=1&VALUE=ee"); }
VOID C2bShortValue (LINE &Out) { ConfigToBlock (Out, "{probe}", "&OFFSET=1&WIDTH=2&VALUE=7"); }
VOID C2bOddDigits (LINE &Out)  { ConfigToBlock (Out, "{probe}", "&OFFSET=1&WIDTH=2&VALUE=123"); }
VOID C2bUpper (LINE &Out)      { ConfigToBlock (Out, "{probe}", "&OFFSET=0&WIDTH=1&VALUE=AB"); }
VOID C2bNonHex (LINE &Out)     { ConfigToBlock (Out, "{probe}", "&OFFSET=0&WIDTH=1&VALUE=zz"); }
VOID C2bHalfHex (LINE &Out)    { ConfigToBlock (Out, "{probe}", "&OFFSET=0&WIDTH=2&VALUE=1z"); }
VOID C2bLongValue (LINE &Out)  { ConfigToBlock (Out, "{probe}", "&OFFSET=0&WIDTH=1&VALUE=0102"); }
VOID C2bWidth0 (LINE &Out)     { ConfigToBlock (Out, "{probe}", "&OFFSET=3&WIDTH=0&VALUE=01"); }
VOID C2bEmptyValue (LINE &Out) { ConfigToBlock (Out, "{probe}", "&OFFSET=0&WIDTH=1&VALUE="); }
VOID C2bNoValue (LINE &Out)    { ConfigToBlock (Out, "{probe}", "&OFFSET=0&WIDTH=1"); }
VOID C2bBeyond (LINE &Out)     { ConfigToBlock (Out, "{probe}", "&OFFSET=0&WIDTH=1&VALUE=55&OFFSET=5&WIDTH=2&VALUE=0102"); }
VOID C2bFarBeyond (LINE &Out)  { ConfigToBlock (Out, "{probe}", "&OFFSET=40&WIDTH=1&VALUE=01"); }
VOID C2bSmallBlock (LINE &Out) { ConfigToBlock (Out, "{probe}", "&OFFSET=2&WIDTH=2&VALUE=0102", 3); }
VOID C2bBare (LINE &Out)       { ConfigToBlock (Out, "{probe}", ""); }
VOID C2bAltCfg (LINE &Out)     { ConfigToBlock (Out, "{probe}", "&OFFSET=0&WIDTH=1&VALUE=00&ALTCFG=0000&OFFSET=1&WIDTH=1&VALUE=00"); }
VOID C2bNamed (LINE &Out)      { ConfigToBlock (Out, "{probe}", "&Level=01"); }
VOID C2bNoHeader (LINE &Out)   { ConfigToBlock (Out, "", "OFFSET=0&WIDTH=1&VALUE=00"); }
VOID C2bBeyondMore (LINE &Out) { ConfigToBlock (Out, "{probe}", "&OFFSET=5&WIDTH=2&VALUE=0102&OFFSET=0&WIDTH=1&VALUE=00"); }
VOID C2bShortWhole (LINE &Out) { ConfigToBlock (Out, "{probe}", "&OFFSET=0&WIDTH=6&VALUE=1"); }
VOID C2bNonHexOffset (LINE &Out) { ConfigToBlock (Out, "{probe}", "&OFFSET=z&WIDTH=1&VALUE=00"); }
VOID C2bTwoStores (LINE &Out)  { ConfigToBlock (Out, "{probe}", "&OFFSET=0&WIDTH=1&VALUE=00&GUID=00&NAME=00&PATH=00&OFFSET=1&WIDTH=1&VALUE=00"); }

VOID C2bNullArguments (LINE &Out)
{
  static TEXT Configuration;
  CHAR16     *Given   = Config (Configuration, "{probe}", "&OFFSET=0&WIDTH=1&VALUE=00");
  UINT8      Block[sizeof (kBlock)];
  UINTN      Size     = sizeof (Block);
  EFI_STRING Progress = NULL;
  Out.Status ("null-config", mContext.Routing->ConfigToBlock (mContext.Routing, NULL, Block, &Size, &Progress));
  Out.Word ("null-config-progress", (Progress == NULL) ? "null" : "set");
  Out.Status ("null-block", mContext.Routing->ConfigToBlock (mContext.Routing, Given, NULL, &Size, &Progress));
  Out.Number ("null-block-size", Size);
  static TEXT Wider;
  Size = sizeof (Block);
  Out.Status ("null-block-wider", mContext.Routing->ConfigToBlock (mContext.Routing, Config (Wider, "{probe}", "&OFFSET=3&WIDTH=2&VALUE=0000"),
                                                                  NULL, &Size, &Progress));
  Out.Number ("null-block-wider-size", Size);
  Size = sizeof (Block);
  Out.Status ("null-size", mContext.Routing->ConfigToBlock (mContext.Routing, Given, Block, NULL, &Progress));
  Out.Status ("null-progress", mContext.Routing->ConfigToBlock (mContext.Routing, Given, Block, &Size, NULL));
}

// GetAltConfig over a response spelt out here: the current values, standard and manufacturing
// defaults, in the form the routing's ExtractConfig gives them.
VOID AltConfig (LINE &Out, CONST CHAR16 *Response, CONST CHAR8 *Key, CONST EFI_GUID *Guid, CONST CHAR16 *Name,
                CONST VENDOR_PATH *Path, CONST UINT16 *Id)
{
  EFI_STRING Answer = NULL;
  EFI_STATUS Status = mContext.Routing->GetAltConfig (mContext.Routing, const_cast<CHAR16 *>(Response), Guid,
                                                      const_cast<CHAR16 *>(Name), &Path->Vendor.Header, Id, &Answer);
  Out.Status (Key, Status);
  CHAR8 Name8[40];
  AsciiSPrint (Name8, sizeof (Name8), "%a-config", Key);
  Out.Text (Name8, EFI_ERROR (Status) ? NULL : Answer);
  if (!EFI_ERROR (Status)) {
    Release (Answer);
  }
}

VOID AltConfigSpelt (LINE &Out)
{
  static TEXT Response;
  static TEXT Part;
  static constexpr UINT16 kStandard      = EFI_HII_DEFAULT_CLASS_STANDARD;
  static constexpr UINT16 kManufacturing = EFI_HII_DEFAULT_CLASS_MANUFACTURING;
  static constexpr UINT16 kOther         = 7;
  Config (Response, "{probe}", "&OFFSET=0&WIDTH=1&VALUE=01&OFFSET=2&WIDTH=2&VALUE=012c&");
  Response.Wide (Config (Part, "{probe}", "&ALTCFG=0000&OFFSET=0&WIDTH=1&VALUE=01&OFFSET=2&WIDTH=2&VALUE=012c&"));
  Response.Wide (Config (Part, "{probe}", "&ALTCFG=0001&OFFSET=0&WIDTH=1&VALUE=00&OFFSET=2&WIDTH=2&VALUE=0258"));
  AltConfig (Out, Response.Chars, "current", &kProbeVariableGuid, kProbeStoreName, &mProbePath, NULL);
  AltConfig (Out, Response.Chars, "standard", &kProbeVariableGuid, kProbeStoreName, &mProbePath, &kStandard);
  AltConfig (Out, Response.Chars, "manufacturing", &kProbeVariableGuid, kProbeStoreName, &mProbePath, &kManufacturing);
  AltConfig (Out, Response.Chars, "other-id", &kProbeVariableGuid, kProbeStoreName, &mProbePath, &kOther);
  AltConfig (Out, Response.Chars, "other-name", &kProbeVariableGuid, u"Probf", &mProbePath, &kStandard);
  AltConfig (Out, Response.Chars, "other-path", &kProbeVariableGuid, kProbeStoreName, &mPagePath, &kStandard);
  Out.Status ("null-response", mContext.Routing->GetAltConfig (mContext.Routing, NULL, &kProbeVariableGuid, const_cast<CHAR16 *>(kProbeStoreName),
                                                               &mProbePath.Vendor.Header, &kStandard, NULL));
}

// GetAltConfig over what the routing's ExtractConfig answers for a bare header, as the HII
// library's defaults and validation use it.
VOID AltConfigExtracted (LINE &Out, CONST CHAR8 *Token, CONST EFI_GUID *Guid, CONST CHAR16 *Name, CONST VENDOR_PATH *Path)
{
  static TEXT Request;
  static constexpr UINT16 kStandard      = EFI_HII_DEFAULT_CLASS_STANDARD;
  static constexpr UINT16 kManufacturing = EFI_HII_DEFAULT_CLASS_MANUFACTURING;
  PutRecord (kValid, sizeof (kValid));
  CopyMem (mProbeBlock, kProbeInitial, sizeof (mProbeBlock));
  EFI_STRING Progress = NULL;
  EFI_STRING Results  = NULL;
  EFI_STATUS Status   = mContext.Routing->ExtractConfig (mContext.Routing, Config (Request, Token, ""), &Progress, &Results);
  Out.Status ("extract", Status);
  if (EFI_ERROR (Status)) {
    return;
  }
  AltConfig (Out, Results, "current", Guid, Name, Path, NULL);
  AltConfig (Out, Results, "standard", Guid, Name, Path, &kStandard);
  AltConfig (Out, Results, "manufacturing", Guid, Name, Path, &kManufacturing);
  Release (Results);
}

VOID AltConfigApei (LINE &Out)   { AltConfigExtracted (Out, "{apei}", &gTarnelVariableGuid, mRecordName, &mPagePath); }
VOID AltConfigApeiNv (LINE &Out) { AltConfigExtracted (Out, "{apei-nv}", &gTarnelVariableGuid, u"", &mPagePath); }
VOID AltConfigProbe (LINE &Out)  { AltConfigExtracted (Out, "{probe}", &kProbeVariableGuid, kProbeStoreName, &mProbePath); }

}  // namespace

constexpr SITUATION kRoutingRows[] = {
  { "start/first-boot",                     NEEDS_ROUTING , StartFirstBoot },
  { "start/valid-record",                   NEEDS_ROUTING , StartValid },
  { "start/refused-record",                 NEEDS_ROUTING , StartRefused },
  { "start/short-record-0107",              NEEDS_ROUTING , StartShortStraddle },
  { "start/short-record-0108",              NEEDS_ROUTING , StartShortAllowed },
  { "start/short-record-01",                NEEDS_ROUTING , StartShortOne },
  { "start/short-record-4-bytes",           NEEDS_ROUTING , StartShortFour },
  { "start/oversize-record",                NEEDS_ROUTING , StartOversize },
  { "start/record-with-other-attributes",   NEEDS_ROUTING , StartOtherAttributes },
  { "start/write-protected-first-boot",     NEEDS_ROUTING , StartWriteProtected },
  { "start/resident",                       NEEDS_ROUTING , StartResident, TRUE },
  { "routing/extract/apei-bare-header",     NEEDS_PAGE,     ExtractApeiBare },
  { "routing/extract/apei-block",           NEEDS_PAGE,     ExtractApeiBlock },
  { "routing/extract/apei-whole",           NEEDS_PAGE,     ExtractApeiWhole },
  { "routing/extract/apei-two-blocks",      NEEDS_PAGE,     ExtractApeiBlocks },
  { "routing/extract/apei-long-digits",     NEEDS_PAGE,     ExtractApeiLongDigits },
  { "routing/extract/apei-beyond",          NEEDS_PAGE,     ExtractApeiBeyond },
  { "routing/extract/apei-width-0",         NEEDS_PAGE,     ExtractApeiWidth0 },
  { "routing/extract/apei-no-width",        NEEDS_PAGE,     ExtractApeiNoWidth },
  { "routing/extract/apei-short-record",    NEEDS_PAGE,     ExtractApeiShort },
  { "routing/extract/apei-short-record-block", NEEDS_PAGE,  ExtractApeiShortBlock },
  { "routing/extract/apei-missing-record",  NEEDS_PAGE,     ExtractApeiMissing },
  { "routing/extract/apei-name-value-bare", NEEDS_PAGE,     ExtractApeiNameValue },
  { "routing/extract/apei-name-value-named", NEEDS_PAGE,    ExtractApeiNamed },
  { "routing/extract/apei-other-stores",    NEEDS_PAGE,     ExtractOtherStores },
  { "routing/extract/apei-stray-guid",      NEEDS_PAGE,     ExtractBoth },
  { "routing/extract/apei-non-hex-offset",  NEEDS_PAGE,     ExtractApeiNonHex },
  { "routing/extract/apei-trailing-ampersand", NEEDS_PAGE,  ExtractApeiTrailing },
  { "routing/extract/apei-with-value",      NEEDS_PAGE,     ExtractApeiWithValue },
  { "routing/extract/apei-name-element",    NEEDS_PAGE,     ExtractApeiNameElement },
  { "routing/extract/probe-bare-header",    NEEDS_PROBE | NEEDS_ROUTING, ExtractProbeBare },
  { "routing/extract/probe-block",          NEEDS_PROBE | NEEDS_ROUTING, ExtractProbeBlock },
  { "routing/extract/probe-beyond",         NEEDS_PROBE | NEEDS_ROUTING, ExtractProbeBeyond },
  { "routing/extract/probe-refused-bare",   NEEDS_PROBE | NEEDS_ROUTING, ExtractProbeRefusedBare },
  { "routing/extract/probe-refused-block",  NEEDS_PROBE | NEEDS_ROUTING, ExtractProbeRefusedBlock },
  { "routing/extract/two-stores",           NEEDS_PAGE | NEEDS_PROBE, ExtractTwoStores },
  { "routing/extract/second-store-fails",   NEEDS_PAGE | NEEDS_PROBE, ExtractSecondFails },
  { "routing/extract/first-store-fails",    NEEDS_PAGE | NEEDS_PROBE, ExtractFirstFails },
  { "routing/extract/unroutable",           NEEDS_ROUTING,  ExtractUnroutable },
  { "routing/export",                       NEEDS_PAGE | NEEDS_PROBE, ExportConfig },
  { "routing/route/apei-whole",             NEEDS_PAGE,     RouteApeiWhole },
  { "routing/route/apei-partial",           NEEDS_PAGE,     RouteApeiPartial },
  { "routing/route/apei-two-blocks",        NEEDS_PAGE,     RouteApeiBlocks },
  { "routing/route/apei-forbidden-value",   NEEDS_PAGE,     RouteApeiRefused },
  { "routing/route/apei-non-hex-value",     NEEDS_PAGE,     RouteApeiNonHex },
  { "routing/route/apei-value-longer-than-width", NEEDS_PAGE, RouteApeiLong },
  { "routing/route/apei-width-0",           NEEDS_PAGE,     RouteApeiWidth0 },
  { "routing/route/apei-beyond",            NEEDS_PAGE,     RouteApeiBeyond },
  { "routing/route/apei-no-value",          NEEDS_PAGE,     RouteApeiNoValue },
  { "routing/route/apei-bare-header",       NEEDS_PAGE,     RouteApeiBare },
  { "routing/route/apei-with-altcfg",       NEEDS_PAGE,     RouteApeiAltCfg },
  { "routing/route/apei-name-value",        NEEDS_PAGE,     RouteApeiNameValue },
  { "routing/route/apei-over-other-attributes", NEEDS_PAGE, RouteOverOtherAttributes },
  { "routing/route/probe-blocks",           NEEDS_PROBE | NEEDS_ROUTING, RouteProbeBlocks },
  { "routing/route/probe-bare-header",      NEEDS_PROBE | NEEDS_ROUTING, RouteProbeBare },
  { "routing/route/two-stores",             NEEDS_PAGE | NEEDS_PROBE, RouteTwoStores },
  { "routing/route/second-store-fails",     NEEDS_PAGE | NEEDS_PROBE, RouteSecondFails },
  { "routing/route/first-store-fails",      NEEDS_PAGE | NEEDS_PROBE, RouteFirstFails },
  { "routing/route/unroutable",             NEEDS_ROUTING,  RouteUnroutable },
  { "block-to-config/one-block",            NEEDS_ROUTING,  B2cOne },
  { "block-to-config/two-blocks",           NEEDS_ROUTING,  B2cBlocks },
  { "block-to-config/whole",                NEEDS_ROUTING,  B2cWhole },
  { "block-to-config/overlapping",          NEEDS_ROUTING,  B2cOverlap },
  { "block-to-config/bare-header",          NEEDS_ROUTING,  B2cBare },
  { "block-to-config/beyond",               NEEDS_ROUTING,  B2cBeyond },
  { "block-to-config/width-0",              NEEDS_ROUTING,  B2cWidth0 },
  { "block-to-config/long-digits",          NEEDS_ROUTING,  B2cLongDigits },
  { "block-to-config/upper-case",           NEEDS_ROUTING,  B2cUpper },
  { "block-to-config/non-hex-offset",       NEEDS_ROUTING,  B2cNonHex },
  { "block-to-config/no-width",             NEEDS_ROUTING,  B2cNoWidth },
  { "block-to-config/with-value",           NEEDS_ROUTING,  B2cWithValue },
  { "block-to-config/name",                 NEEDS_ROUTING,  B2cNamed },
  { "block-to-config/trailing-ampersand",   NEEDS_ROUTING,  B2cTrailing },
  { "block-to-config/null-block",           NEEDS_ROUTING,  B2cNullBlock },
  { "block-to-config/no-header",            NEEDS_ROUTING,  B2cNoHeader },
  { "block-to-config/apei-header",          NEEDS_ROUTING,  B2cApeiHeader },
  { "block-to-config/beyond-then-more",     NEEDS_ROUTING,  B2cBeyondMore },
  { "block-to-config/null-arguments",       NEEDS_ROUTING,  B2cNullArguments },
  { "config-to-block/one-block",            NEEDS_ROUTING,  C2bOne },
  { "config-to-block/two-blocks",           NEEDS_ROUTING,  C2bBlocks },
  { "config-to-block/last-byte",            NEEDS_ROUTING,  C2bLast },
  { "config-to-block/short-value",          NEEDS_ROUTING,  C2bShortValue },
  { "config-to-block/odd-digits",           NEEDS_ROUTING,  C2bOddDigits },
  { "config-to-block/upper-case",           NEEDS_ROUTING,  C2bUpper },
  { "config-to-block/non-hex-value",        NEEDS_ROUTING,  C2bNonHex },
  { "config-to-block/half-hex-value",       NEEDS_ROUTING,  C2bHalfHex },
  { "config-to-block/value-longer-than-width", NEEDS_ROUTING, C2bLongValue },
  { "config-to-block/width-0",              NEEDS_ROUTING,  C2bWidth0 },
  { "config-to-block/empty-value",          NEEDS_ROUTING,  C2bEmptyValue },
  { "config-to-block/no-value",             NEEDS_ROUTING,  C2bNoValue },
  { "config-to-block/beyond",               NEEDS_ROUTING,  C2bBeyond },
  { "config-to-block/far-beyond",           NEEDS_ROUTING,  C2bFarBeyond },
  { "config-to-block/small-block",          NEEDS_ROUTING,  C2bSmallBlock },
  { "config-to-block/bare-header",          NEEDS_ROUTING,  C2bBare },
  { "config-to-block/with-altcfg",          NEEDS_ROUTING,  C2bAltCfg },
  { "config-to-block/name",                 NEEDS_ROUTING,  C2bNamed },
  { "config-to-block/no-header",            NEEDS_ROUTING,  C2bNoHeader },
  { "config-to-block/second-header",        NEEDS_ROUTING,  C2bTwoStores },
  { "config-to-block/beyond-then-more",     NEEDS_ROUTING,  C2bBeyondMore },
  { "config-to-block/short-value-whole",    NEEDS_ROUTING,  C2bShortWhole },
  { "config-to-block/non-hex-offset",       NEEDS_ROUTING,  C2bNonHexOffset },
  { "config-to-block/null-arguments",       NEEDS_ROUTING,  C2bNullArguments },
  { "alt-config/spelt-out",                 NEEDS_ROUTING,  AltConfigSpelt },
  { "alt-config/apei-extracted",            NEEDS_PAGE,     AltConfigApei },
  { "alt-config/apei-name-value-extracted", NEEDS_PAGE,     AltConfigApeiNv },
  { "alt-config/probe-extracted",           NEEDS_PROBE | NEEDS_ROUTING, AltConfigProbe },
};

CONST SITUATIONS kRoutingSituations = { kRoutingRows, ARRAY_SIZE (kRoutingRows) };

}  // namespace Fidelity
