// libFuzzer target: configuration strings of any kind routed straight to the driver's
// ExtractConfig and RouteConfig, on a module started once for the run, over a stored record of
// zero to six bytes put in place for each input.
//
// The answers are held against what the handlers are to do, computed apart from them: the header
// must name ApeiConfig (Ref::HeaderMatches), else EFI_NOT_FOUND; a read is the platform's
// BlockToConfig of the request (the bare header completed to the whole record) over the stored
// bytes, zero beyond a short record; a save is the platform's ConfigToBlock over the stored
// record, stored when its blocks are well formed (Ref::ReadBlocks) and the page offers the result,
// and refused with EFI_INVALID_PARAMETER, storing nothing, when they are not or it does not. An
// unreadable record reads as EFI_NOT_FOUND; a save over a missing one starts from zeros, one over
// a record too long to read is refused with its read's status
// (EFI_BUFFER_TOO_SMALL), storing nothing. Each input runs on the platform as the UEFI text
// describes it and as OVMF is (Emu::kPlatformChoices).
//
// Input: a flags byte (bit 0: save, else read; bit 1: the text starts with the ApeiConfig header),
// the record (a one-byte length % 7, then its bytes; 0: none), then the text, one byte per
// character or word of the syntax.
#include <Uefi.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/PrintLib.h>
#include <Protocol/HiiConfigRouting.h>

#include "Tests/Fuzz/DriverReference.h"
#include "Tests/Fuzz/FuzzSupport.h"

#include <cstdio>

namespace {

constexpr const char *TARGET = "HandlerStringsFuzz";

using Fuzz::BYTES;
using Fuzz::Check;
using Fuzz::TEXT;

TEXT Spell (Fuzz::INPUT &In)
{
  static const TEXT Words[] = {
    Ref::RecordHeader (), u"GUID=", u"&NAME=", u"&PATH=", u"&OFFSET=", u"&WIDTH=", u"&VALUE=", u"&", u"=",
    u"773d8a5dc5984845b168e516f936c310", u"00410070006500690043006f006e006600690067", u"010414001f5da35b9aeedb40916b7b424116dd677fff0400",
    u"OFFSET", u"PATH", u"&ALTCFG=", u"&MyNameValue0=",
  };
  static const char16_t Characters[] = u"0123456789abcdefABCDEFx ";
  TEXT                  Text;
  while (In.More ()) {
    UINT8 Byte = In.Byte ();
    if (Byte < sizeof (Words) / sizeof (Words[0])) {
      Text += Words[Byte];
    } else {
      Text += Characters[Byte % (sizeof (Characters) / sizeof (Characters[0]) - 1)];
    }
  }
  return Text;
}

const TEXT &GuidHex ()
{
  static const EFI_GUID Guid = TARNEL_VARIABLE_GUID;
  static const TEXT     Hex  = Fuzz::HexBytes (&Guid, sizeof (Guid));
  return Hex;
}

const TEXT &NameHex ()
{
  static const TEXT Hex = Fuzz::HexName (u"ApeiConfig");
  return Hex;
}

struct CONVERSION {
  EFI_STATUS  Status;
  TEXT        Results;
  size_t      Progress;   // characters from the start of the text
};

CONVERSION PlatformBlockToConfig (const TEXT &Request, const BYTES &Record)
{
  CHAR16     *Text     = Fuzz::PoolText (Request);
  EFI_STRING Results   = nullptr;
  EFI_STRING Progress  = nullptr;
  CONVERSION Out;
  Out.Status   = gHiiConfigRouting->BlockToConfig (gHiiConfigRouting, Text, Record.data (), Record.size (), &Results, &Progress);
  Out.Progress = (size_t)(Progress - Text);
  if (!EFI_ERROR (Out.Status)) {
    Out.Results = Fuzz::TakeText (Results);
  }
  FreePool (Text);
  return Out;
}

void Read (EFI_HII_CONFIG_ACCESS_PROTOCOL *Access, const TEXT &Text, const std::optional<BYTES> &Stored)
{
  CHAR16     *Request  = Fuzz::PoolText (Text);
  EFI_STRING Progress  = nullptr;
  EFI_STRING Results   = nullptr;
  EFI_STATUS Status    = Access->ExtractConfig (Access, Request, &Progress, &Results);
  TEXT       Answer    = (Status == EFI_SUCCESS) ? Fuzz::TakeText (Results) : TEXT ();
  auto       Said      = [&] { return "read " + Fuzz::Narrow (Text) + ": " + Fuzz::StatusText (Status) + " " + Fuzz::Narrow (Answer); };

  bool Readable = Stored && !Stored->empty () && (Stored->size () <= Ref::RECORD_SIZE);
  if (!Readable || !Ref::HeaderMatches (Text, &GuidHex (), nullptr) || !Ref::HeaderMatches (Text, &GuidHex (), &NameHex ())) {
    Check (TARGET, (Status == EFI_NOT_FOUND) && (Progress == Request), Said);
  } else if ((Text.find (u"OFFSET") == TEXT::npos) && (Text.find (u"PATH") == TEXT::npos)) {
    Check (TARGET, Status == EFI_INVALID_PARAMETER, Said);
  } else {
    BYTES Record = *Stored;
    Record.resize (Ref::RECORD_SIZE, 0);
    bool Bare = (Text.find (u"OFFSET") == TEXT::npos) && (Text.find (u'&', Text.find (u"PATH")) == TEXT::npos);
    TEXT Used = Text;
    if (Bare) {
      char Width[20];
      std::snprintf (Width, sizeof (Width), "%016zX", Ref::RECORD_SIZE);
      Used += u"&OFFSET=0&WIDTH=" + TEXT (Width, Width + 16);
    }
    CONVERSION Expected = PlatformBlockToConfig (Used, Record);
    Check (TARGET, Status == Expected.Status, [&] { return Said () + ", BlockToConfig answers " + Fuzz::StatusText (Expected.Status); });
    Check (TARGET, Answer == Expected.Results, [&] { return Said () + ", expected " + Fuzz::Narrow (Expected.Results); });
    if ((Status == EFI_SUCCESS) && (Text.find (u"OFFSET") == TEXT::npos)) {
      Check (TARGET, Progress == Request + Text.size (), "read Progress: the request's end");
    } else if (!Bare) {
      Check (TARGET, Progress == Request + Expected.Progress, "read Progress: as BlockToConfig set it");
    }
  }
  FreePool (Request);
}

void Save (EFI_HII_CONFIG_ACCESS_PROTOCOL *Access, const TEXT &Text, const std::optional<BYTES> &Stored)
{
  CHAR16     *Configuration = Fuzz::PoolText (Text);
  EFI_STRING Progress       = nullptr;
  EFI_STATUS Status         = Access->RouteConfig (Access, Configuration, &Progress);
  auto       Now            = Ref::StoredRecord ();
  auto       Said           = [&] { return "save " + Fuzz::Narrow (Text) + ": " + Fuzz::StatusText (Status); };

  if (!Ref::HeaderMatches (Text, &GuidHex (), &NameHex ())) {
    // Another store: nothing stored (the page's hidden name/value question is taken and dropped).
    Check (TARGET, (Status == EFI_NOT_FOUND) || (Status == EFI_SUCCESS), Said);
    Check (TARGET, Now == Stored, [&] { return Said () + " changed the record"; });
  } else if (Stored && (Stored->size () > Ref::RECORD_SIZE)) {
    Check (TARGET, (Status == EFI_BUFFER_TOO_SMALL) && (Progress == Configuration) && (Now == Stored),
           [&] { return Said () + " over a record too long to read"; });
  } else {
    BYTES Record = Stored.value_or (BYTES ());
    Record.resize (Ref::RECORD_SIZE, 0);
    CHAR16     *Copy     = Fuzz::PoolText (Text);
    EFI_STRING Expected  = nullptr;
    UINTN      Size      = Record.size ();
    EFI_STATUS Converted = gHiiConfigRouting->ConfigToBlock (gHiiConfigRouting, Copy, Record.data (), &Size, &Expected);
    FreePool (Copy);
    std::vector<Ref::RANGE> Ranges;
    BYTES                   Image;
    bool                    WellFormed = (Text.find (u"&OFFSET=") == TEXT::npos) || Ref::ReadBlocks (Text, Ranges, Image, Ref::LONG_VALUE::Refused);
    if (EFI_ERROR (Converted)) {
      Check (TARGET, (Status == Converted) && (Now == Stored), [&] { return Said () + ", ConfigToBlock answers " + Fuzz::StatusText (Converted); });
    } else if (!WellFormed) {
      // What a lenient routing takes of a block that is not well formed is not stored.
      Check (TARGET, (Status == EFI_INVALID_PARAMETER) && (Now == Stored), [&] { return Said () + " stored a block that is not well formed"; });
    } else if (Ref::RecordAllowed (Record)) {
      Check (TARGET, (Status == EFI_SUCCESS) && (Now == Record), [&] { return Said () + " did not store the record"; });
    } else {
      Check (TARGET, (Status == EFI_INVALID_PARAMETER) && (Now == Stored), [&] { return Said () + " for a record the page does not offer"; });
    }
  }
  FreePool (Configuration);
}

EFI_HII_CONFIG_ACCESS_PROTOCOL *StartedDriver ()
{
  static EFI_HII_CONFIG_ACCESS_PROTOCOL *Access = [] {
    Fuzz::FreshMachine ();
    Check (TARGET, Emu::StartModule () == EFI_SUCCESS, "the module did not start");
    return Ref::DriverAccess ();
  }();
  Check (TARGET, Access != nullptr, "the started driver has no handlers");
  return Access;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput (const UINT8 *Data, size_t Size)
{
  Fuzz::INPUT In (Data, Size);
  UINT8       Flags  = In.Byte ();
  BYTES       Record = In.Bytes (In.Byte () % 7);

  EFI_HII_CONFIG_ACCESS_PROTOCOL *Access = StartedDriver ();
  TEXT                           Text   = ((Flags & 2) ? Ref::RecordHeader () : TEXT ()) + Spell (In);
  // The reference conversions are the platform's own: on each platform they follow its routing.
  for (const Emu::PLATFORM_CHOICES &Choices : Emu::kPlatformChoices) {
    Emu::Choose (Choices);
    Emu::ClearStatusCodes ();
    UINTN Blocks = Emu::PoolStats ().Outstanding;
    std::optional<BYTES> Stored;
    if (Record.empty ()) {
      Emu::EraseVariable (TARNEL_VARIABLE_NAME, gTarnelVariableGuid);
    } else {
      Emu::PutVariable (TARNEL_VARIABLE_NAME, gTarnelVariableGuid, TARNEL_VARIABLE_ATTRIBUTES, Record);
      Stored = Record;
    }
    if (Flags & 1) {
      Save (Access, Text, Stored);
    } else {
      Read (Access, Text, Stored);
    }
    Fuzz::ExpectPlatformClean (TARGET, Blocks);
  }
  return 0;
}
