// libFuzzer target: the stored ApeiConfig record, of any length and content, through whole
// start-ups of the module (fresh globals and a fresh platform for each input, the variable store
// kept across the reboots within one), then the driver's ExtractConfig and RouteConfig and more
// start-ups over what they left.
//
// Every answer is held against the record's own description (DriverReference.h): a missing record
// or one longer than five bytes is replaced by the defaults 01 00 00 00 00; a record of one to five
// bytes is kept, and the start succeeds exactly when each field, as the page serves it (zeros
// beyond a short record), holds a value the page offers; a failed start leaves nothing installed.
// A read answers the record as served, a request without a block the whole five bytes; a save
// stores the record with the blocks it carries written over it, and refuses, storing nothing, a
// record the page does not offer, a block beyond the record or a save over a record too long to
// read (EFI_BUFFER_TOO_SMALL). Every input runs on the platform as the UEFI text describes it and
// again as OVMF is (Emu::kPlatformChoices), against the same answers.
//
// Input: the record (a one-byte length, then its bytes; length 0: none), then up to eight
// operations, a byte each (its value modulo 5) with the bytes it takes:
//   0 read:   a byte: bits 0-1 the request (0 none, 1 the bare header, 2 and 3 one block),
//             bits 2-4 the block's offset, bits 5-7 its width
//   1 save:   a byte n, then 1 + n % 3 blocks, each an offset byte (% 6), a width byte (1 + % 4)
//             and the value's bytes
//   2 reboot
//   3 another component stores a record (a one-byte length and its bytes; 0: deletes it), reboot
//   4 the same while the driver runs, no reboot
#include <Uefi.h>
#include <Library/MemoryAllocationLib.h>

#include "Platform/Emulator/HiiDatabase.h"
#include "Tests/Fuzz/DriverReference.h"
#include "Tests/Fuzz/FuzzSupport.h"

namespace {

constexpr const char *TARGET     = "ApeiConfigFuzz";
constexpr size_t     OPERATIONS = 8;

using Fuzz::BYTES;
using Fuzz::Check;
using Fuzz::TEXT;

struct MACHINE {
  std::optional<BYTES>  Stored;    // what the store holds, as the description says it must
  bool                  Running = false;
};

std::string Spell (const std::optional<BYTES> &Record)
{
  if (!Record) {
    return "none";
  }
  std::string Text;
  for (UINT8 Byte : *Record) {
    char Pair[4];
    std::snprintf (Pair, sizeof (Pair), "%02x ", Byte);
    Text += Pair;
  }
  return Text;
}

void ExpectStored (const MACHINE &Machine, const char *After)
{
  UINT32 Attributes = 0;
  auto   Stored     = Ref::StoredRecord (&Attributes);
  Check (TARGET, Stored == Machine.Stored, [&] { return std::string ("after ") + After + " the store holds " + Spell (Stored) + ", expected " +
                                                        Spell (Machine.Stored); });
  Check (TARGET, !Stored || (Attributes == TARNEL_VARIABLE_ATTRIBUTES), [&] { return std::string ("attributes after ") + After; });
}

void Start (MACHINE &Machine)
{
  EFI_STATUS Status = Emu::StartModule ();
  size_t     Size   = Machine.Stored ? Machine.Stored->size () : 0;
  if ((Size == 0) || (Size > Ref::RECORD_SIZE)) {
    Check (TARGET, Status == EFI_SUCCESS, [&] { return "start over record " + Spell (Machine.Stored) + ": " + Fuzz::StatusText (Status); });
    Machine.Stored = Ref::DEFAULT_RECORD;
  } else {
    bool Allowed = Ref::RecordAllowed (*Machine.Stored);
    Check (TARGET, Status == (Allowed ? EFI_SUCCESS : EFI_INVALID_PARAMETER), [&] {
      return "start over record " + Spell (Machine.Stored) + ": " + Fuzz::StatusText (Status);
    });
  }
  ExpectStored (Machine, "the start");
  Machine.Running = (Status == EFI_SUCCESS);
  if (!Machine.Running) {
    Check (TARGET, (Ref::DriverAccess () == nullptr) && (Emu::HiiPackageListCount () == 0), "a failed start left its handlers or page");
  }
  Check (TARGET, !Machine.Running || (Ref::DriverAccess () != nullptr), "a started driver without its handlers");
}

void Reboot (MACHINE &Machine)
{
  Fuzz::FreshModule ();
  Emu::Reboot ();
  Start (Machine);
}

void Read (MACHINE &Machine, Fuzz::INPUT &In)
{
  UINT8 Choice = In.Byte ();
  if (!Machine.Running) {
    return;
  }
  EFI_HII_CONFIG_ACCESS_PROTOCOL *Access = Ref::DriverAccess ();
  const BYTES Stored   = Machine.Stored.value_or (BYTES ());
  const bool  Readable = !Stored.empty () && (Stored.size () <= Ref::RECORD_SIZE);
  BYTES       Padded   = Stored;
  Padded.resize (Ref::RECORD_SIZE, 0);

  UINT8  Kind   = Choice & 3;
  size_t Offset = 0;
  size_t Width  = Ref::RECORD_SIZE;
  TEXT   Text;
  if (Kind >= 1) {
    Text = Ref::RecordHeader ();
  }
  if (Kind >= 2) {
    Offset = (Choice >> 2) & 7;
    Width  = (Choice >> 5) & 7;
    Text += u"&OFFSET=" + TEXT (1, u"0123456789"[Offset]) + u"&WIDTH=" + TEXT (1, u"0123456789"[Width]);
  }
  CHAR16     *Request  = (Kind == 0) ? nullptr : Fuzz::PoolText (Text);
  EFI_STRING Progress  = nullptr;
  EFI_STRING Results   = nullptr;
  EFI_STATUS Status    = Access->ExtractConfig (Access, Request, &Progress, &Results);
  bool       Inside    = (Offset + Width <= Ref::RECORD_SIZE);
  if (!Readable) {
    Check (TARGET, Status == EFI_NOT_FOUND, [&] { return "read of the unreadable record " + Spell (Machine.Stored) + ": " + Fuzz::StatusText (Status); });
  } else if (!Inside) {
    Check (TARGET, Status != EFI_SUCCESS, "a read of a block beyond the record answered success");
  } else if (Width == 0) {
    // A block of nothing is answered with an empty value, as OVMF's routing answers it.
    TEXT Answer = (Status == EFI_SUCCESS) ? Fuzz::TakeText (Results) : TEXT ();
    Check (TARGET, (Status == EFI_SUCCESS) && (Answer == Text + u"&VALUE="), [&] { return "read " + Fuzz::Narrow (Text) + " answered " + Fuzz::Narrow (Answer); });
  } else {
    Check (TARGET, Status == EFI_SUCCESS, [&] { return "read " + Fuzz::Narrow (Text) + ": " + Fuzz::StatusText (Status); });
    std::vector<Ref::RANGE> Ranges;
    BYTES                   Image;
    TEXT                    Answer = Fuzz::TakeText (Results);
    Check (TARGET, Ref::ReadBlocks (Answer, Ranges, Image) && (Ranges.size () == 1) && (Ranges[0].Offset == Offset) && (Ranges[0].Width == Width),
           [&] { return "read " + Fuzz::Narrow (Text) + " answered " + Fuzz::Narrow (Answer); });
    Check (TARGET, std::equal (Padded.begin () + Offset, Padded.begin () + Offset + Width, Image.begin () + Offset), [&] {
      return "read " + Fuzz::Narrow (Text) + " of record " + Spell (Machine.Stored) + " answered " + Fuzz::Narrow (Answer);
    });
    Check (TARGET, (Kind == 0) ? (Progress == nullptr) : (Kind == 1) ? (Progress == Request + Text.size ()) : true, "read Progress");
  }
  if (Request != nullptr) {
    FreePool (Request);
  }
  ExpectStored (Machine, "a read");
}

void Save (MACHINE &Machine, Fuzz::INPUT &In)
{
  size_t Blocks = 1 + In.Byte () % 3;
  TEXT   Text   = Ref::RecordHeader ();
  // A save starts from the stored record (zero beyond a short one, zeros for a missing one) and keeps
  // what it does not carry; it cannot start from a record too long to read.
  BYTES  Record   = Machine.Stored.value_or (BYTES ());
  bool   Fits     = true;
  bool   Readable = (Record.size () <= Ref::RECORD_SIZE);
  Record.resize (Ref::RECORD_SIZE, 0);
  for (size_t Index = 0; Index < Blocks; Index++) {
    size_t Offset = In.Byte () % 6;
    size_t Width  = 1 + In.Byte () % 4;
    BYTES  Value  = In.Bytes (Width);
    Value.resize (Width, 0);
    Text += Ref::BlockElement (Offset, Value);
    if (Offset + Width > Ref::RECORD_SIZE) {
      Fits = false;
    } else {
      std::copy (Value.begin (), Value.end (), Record.begin () + Offset);
    }
  }
  if (!Machine.Running) {
    return;
  }
  EFI_HII_CONFIG_ACCESS_PROTOCOL *Access   = Ref::DriverAccess ();
  CHAR16                         *Config   = Fuzz::PoolText (Text);
  EFI_STRING                     Progress  = nullptr;
  EFI_STATUS                     Status    = Access->RouteConfig (Access, Config, &Progress);
  FreePool (Config);
  if (!Readable) {
    Check (TARGET, Status == EFI_BUFFER_TOO_SMALL, [&] { return "save over the record " + Spell (Machine.Stored) + ": " + Fuzz::StatusText (Status); });
  } else if (!Fits) {
    Check (TARGET, Status != EFI_SUCCESS, "a save with a block beyond the record answered success");
  } else if (Ref::RecordAllowed (Record)) {
    Check (TARGET, Status == EFI_SUCCESS, [&] { return "save " + Fuzz::Narrow (Text) + ": " + Fuzz::StatusText (Status); });
    Machine.Stored = Record;
  } else {
    Check (TARGET, Status == EFI_INVALID_PARAMETER, [&] { return "save of the record " + Spell (Record) + " the page does not offer: " +
                                                                 Fuzz::StatusText (Status); });
  }
  ExpectStored (Machine, "a save");
}

void Replace (MACHINE &Machine, Fuzz::INPUT &In, bool ThenReboot)
{
  BYTES Record = In.Piece ();
  if (Record.empty ()) {
    Emu::EraseVariable (TARNEL_VARIABLE_NAME, gTarnelVariableGuid);
    Machine.Stored.reset ();
  } else {
    Emu::PutVariable (TARNEL_VARIABLE_NAME, gTarnelVariableGuid, TARNEL_VARIABLE_ATTRIBUTES, Record);
    Machine.Stored = Record;
  }
  if (ThenReboot) {
    Reboot (Machine);
  }
}



// One input's boots and operations, on the platform Choices describe.
void Run (const UINT8 *Data, size_t Size, const Emu::PLATFORM_CHOICES &Choices)
{
  Fuzz::INPUT In (Data, Size);
  MACHINE     Machine;
  BYTES       Record = In.Piece ();

  Fuzz::FreshMachine ();
  Emu::Choose (Choices);
  if (!Record.empty ()) {
    Emu::PutVariable (TARNEL_VARIABLE_NAME, gTarnelVariableGuid, TARNEL_VARIABLE_ATTRIBUTES, Record);
    Machine.Stored = Record;
  }
  Start (Machine);
  for (size_t Count = 0; (Count < OPERATIONS) && In.More (); Count++) {
    switch (In.Byte () % 5) {
      case 0:
        Read (Machine, In);
        break;
      case 1:
        Save (Machine, In);
        break;
      case 2:
        Reboot (Machine);
        break;
      case 3:
        Replace (Machine, In, true);
        break;
      default:
        Replace (Machine, In, false);
        break;
    }
  }
  Fuzz::NoteAssertions ();
  Check (TARGET, Emu::Failures ().empty (), [] { return "emulated platform: " + Emu::Failures ().front (); });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput (const UINT8 *Data, size_t Size)
{
  for (const Emu::PLATFORM_CHOICES &Choices : Emu::kPlatformChoices) {
    Run (Data, Size, Choices);
  }
  return 0;
}
