// The fidelity catalogue: situations over the platform services the module calls, with the
// argument shapes the module and its callers produce and malformed ones. One source for every
// platform: the harness runs it in real firmware, a host program on the emulator, and
// Tools/Fidelity compares what they print.
#pragma once

#include <Uefi.h>

// What a platform's side gives the catalogue.
struct FIDELITY_SIDE {
  // Writes part of a result line.
  VOID        (*Write)(IN CONST CHAR8 *Text, IN UINTN Length);
  // Loads and starts a fresh image of TarnelDxe, as a dispatcher would; the entry's status.
  EFI_STATUS  (*StartDriver)(VOID);
  // From now on writes of ApeiConfig answer EFI_WRITE_PROTECTED (Protect), or work again.
  VOID        (*ProtectRecord)(IN BOOLEAN Protect);
  // Takes back what a started driver keeps beyond its handle and package list, which the
  // catalogue withdraws itself (on the emulator the image handle is shared by every start).
  VOID        (*ForgetDriver)(VOID);
};

// Runs the situations whose names begin with Prefix (all of them when Prefix is NULL or empty),
// in the catalogue's order, each printing one line "FIDELITY <situation> key=value ...", then
// "FIDELITY-END situations=<count>". A situation whose platform service is missing prints
// "absent=<service>" instead of its results.
VOID FidelityRun (IN CONST FIDELITY_SIDE *Side, IN CONST CHAR8 *Prefix OPTIONAL);
