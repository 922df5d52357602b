// The fidelity catalogue (Platform/Ovmf/Fidelity.cpp) on the emulated platform: the same lines the
// harness prints in firmware, on standard output. Tools/Fidelity/fidelity.py compares them.
//
//   TarnelFidelity [PREFIX]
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

int main (int Argc, char **Argv)
{
  const char *Prefix = (Argc > 1) ? Argv[1] : nullptr;
  Fuzz::FreshPlatform ();
  static const FIDELITY_SIDE Side = { Write, StartDriver, ProtectRecord, ForgetDriver };
  FidelityRun (&Side, Prefix);
  // Misuse of the platform that firmware would survive silently: the catalogue must make none.
  for (const std::string &Failure : Emu::Failures ()) {
    std::printf ("FIDELITY-EMULATOR-FAILURE %s\n", Failure.c_str ());
  }
  std::fflush (stdout);
  return Emu::Failures ().empty () ? 0 : 1;
}
