// TarnelBoot: boots the module once on the emulated platform, as the DXE dispatcher would, and
// prints what the start-up left behind. Tools/budget.sh runs it under callgrind to count the
// instructions of one start-up.
//
//   TarnelBoot              a first boot: no ApeiConfig stored, the driver writes the defaults
//   TarnelBoot 0100000000   a later boot: that record stored, the driver validates it
//
// EMU_VERBOSE=1 echoes the module's debug messages and assertions as they are reported.
#include <Uefi.h>
#include <Guid/TarnelConfig.h>

#include "Platform/Emulator/Emulator.h"

#include <cstdio>
#include <string>
#include <vector>

namespace {

bool ParseRecord (const char *Text, std::vector<UINT8> &Record)
{
  std::string Hex (Text);
  if ((Hex.size () % 2) != 0) {
    return false;
  }
  for (size_t Index = 0; Index < Hex.size (); Index += 2) {
    size_t Used  = 0;
    int    Value = std::stoi (Hex.substr (Index, 2), &Used, 16);
    if (Used != 2) {
      return false;
    }
    Record.push_back (static_cast<UINT8> (Value));
  }
  return true;
}

}  // namespace

int main (int Argc, char **Argv)
{
  std::vector<UINT8> Stored;
  if ((Argc > 2) || ((Argc == 2) && !ParseRecord (Argv[1], Stored))) {
    std::fprintf (stderr, "usage: %s [stored ApeiConfig record as hex, e.g. 0100000000]\n", Argv[0]);
    return 2;
  }

  Emu::Reset ();
  if (Argc == 2) {
    Emu::PutVariable (TARNEL_VARIABLE_NAME, gTarnelVariableGuid, TARNEL_VARIABLE_ATTRIBUTES, Stored);
  }
  EFI_STATUS Status = Emu::StartModule ();

  std::printf ("start-up status: 0x%llx\n", static_cast<unsigned long long> (Status));
  if (auto Record = Emu::FindVariable (TARNEL_VARIABLE_NAME, gTarnelVariableGuid)) {
    std::printf ("ApeiConfig:");
    for (UINT8 Byte : Record->Data) {
      std::printf (" %02x", Byte);
    }
    std::printf ("\n");
  } else {
    std::printf ("ApeiConfig: none\n");
  }
  Emu::POOL_STATS Pool = Emu::PoolStats ();
  std::printf ("pool: %zu allocations, %zu blocks (%zu bytes) still held\n", static_cast<size_t> (Pool.Allocations),
               static_cast<size_t> (Pool.Outstanding), static_cast<size_t> (Pool.OutstandingBytes));
  std::printf ("status codes: %zu, assertions: %zu, platform misuse: %zu\n", Emu::StatusCodes ().size (), Emu::Assertions ().size (),
               Emu::Failures ().size ());
  for (const std::string &Failure : Emu::Failures ()) {
    std::printf ("  misuse: %s\n", Failure.c_str ());
  }
  return EFI_ERROR (Status) ? 1 : 0;
}
