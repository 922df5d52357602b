// The emulated HII database (UEFI 2.3.1 EFI_HII_DATABASE_PROTOCOL), a driver of the emulated
// platform: started by every Emu::Reset (), installed on a handle of its own.
#pragma once

#include <Uefi.h>
#include <Protocol/HiiDatabase.h>

#include <cstddef>
#include <vector>

namespace Emu {

// Builds an empty database and installs the protocol (Drivers.inc runs it at every Reset ()).
void StartHiiDatabase ();

// The installed protocol, for tests that talk to the database directly.
EFI_HII_DATABASE_PROTOCOL *HiiDatabase ();

// How many package lists are registered: a quick look for teardown checks. Everything else goes
// through the protocol, as a firmware component would.
size_t HiiPackageListCount ();

}  // namespace Emu
