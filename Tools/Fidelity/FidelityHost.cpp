// The fidelity catalogue (Platform/Ovmf/Fidelity.cpp) on the emulated platform: the same lines the
// harness prints in firmware, on standard output. Tools/Fidelity/fidelity.py compares them.
//
//   TarnelFidelity [--bare-header=from-form] [--block-to-config=lenient] [--config-to-block=lenient] [PREFIX]
//
// The options set the emulator's choices where platforms differ (Emulator.h), as the known
// differences name them; without them the emulator is as Reset () leaves it.
#include "Platform/Ovmf/Fidelity.h"

#include "Platform/Emulator/Emulator.h"
#include "Tests/Fuzz/FuzzSupport.h"

#include <Guid/TarnelConfig.h>
#include <Protocol/DebugMask.h>

#include <cstdio>
#include <cstring>

namespace {

void Write (const CHAR8 *Text, UINTN Length)
{
  std::fwrite (Text, 1, Length, stdout);
}

// The module's globals as after an image load, then its entry, as for every image firmware loads.
EFI_STATUS StartDriver ()
{
  Fuzz::FreshModule ();
  return Emu::StartModule ();
}

void ProtectRecord (BOOLEAN Protect)
{
  Emu::WriteProtectVariable (TARNEL_VARIABLE_NAME, gTarnelVariableGuid, Protect);
}

// Every start here uses the one image handle, where a started driver keeps its debug-mask protocol.
void ForgetDriver ()
{
  if (auto Interface = Emu::InterfaceOn (Emu::ImageHandle (), gEfiDebugMaskProtocolGuid)) {
    Emu::BootServices ()->UninstallProtocolInterface (Emu::ImageHandle (), &gEfiDebugMaskProtocolGuid, *Interface);
  }
}

}  // namespace

// The platform choice an option names; false for an unknown option.
bool Choose (const std::string &Option)
{
  if (Option == "--bare-header=from-form") {
    Emu::SetBareHeaderMode (Emu::BARE_HEADER_MODE::FromForm);
  } else if (Option == "--block-to-config=lenient") {
    Emu::SetBlockToConfigMode (Emu::BLOCK_TO_CONFIG_MODE::Lenient);
  } else if (Option == "--config-to-block=lenient") {
    Emu::SetConfigToBlockMode (Emu::CONFIG_TO_BLOCK_MODE::Lenient);
  } else {
    return false;
  }
  return true;
}

int main (int Argc, char **Argv)
{
  const char *Prefix = nullptr;
  Fuzz::FreshPlatform ();
  for (int Index = 1; Index < Argc; Index++) {
    std::string Argument = Argv[Index];
    if (Argument.rfind ("--", 0) != 0) {
      Prefix = Argv[Index];
    } else if (!Choose (Argument)) {
      std::fprintf (stderr, "TarnelFidelity: unknown option %s\n", Argv[Index]);
      return 2;
    }
  }
  static const FIDELITY_SIDE Side = { Write, StartDriver, ProtectRecord, ForgetDriver };
  FidelityRun (&Side, Prefix);
  // Misuse of the platform that firmware would survive silently: the catalogue must make none.
  for (const std::string &Failure : Emu::Failures ()) {
    std::printf ("FIDELITY-EMULATOR-FAILURE %s\n", Failure.c_str ());
  }
  std::fflush (stdout);
  return Emu::Failures ().empty () ? 0 : 1;
}
