// Booting the module on the emulated platform: the dispatcher's call of the image's entry point.
// Kept apart from the core so that the core links without the module.
#include "Platform/Emulator/Emulator.h"

extern "C" EFI_STATUS EFIAPI _ModuleEntryPoint (IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable);

namespace Emu {

EFI_STATUS StartModule ()
{
  return _ModuleEntryPoint (ImageHandle (), SystemTable ());
}

}  // namespace Emu
