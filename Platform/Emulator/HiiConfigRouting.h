// The emulated HII configuration routing protocol (UEFI 2.3.1, 29.10).
#pragma once

#include <Uefi.h>
#include <Protocol/HiiConfigRouting.h>

namespace Emu {

// Installs EFI_HII_CONFIG_ROUTING_PROTOCOL on a handle of its own (every Reset () does;
// Drivers.inc). It routes to the EFI_HII_CONFIG_ACCESS_PROTOCOL of the driver whose device path a
// header's PATH names, and adds to what the drivers extract an "&ALTCFG=" section per default
// store, computed from the forms registered for that driver.
void StartHiiConfigRouting ();
EFI_HII_CONFIG_ROUTING_PROTOCOL *HiiConfigRoutingProtocol ();

}  // namespace Emu
