// The emulated runtime interface service (PAVO_SERVICE_PROTOCOL). Not part of a fresh platform: a test installs
// it, before or after the module starts. It keeps the registered addresses and a log of every request.
#pragma once

#include <Uefi.h>

#include <vector>

namespace Emu {

// Installs the service on a new handle (protocol notifications fire). Returns the handle.
EFI_HANDLE InstallPavoService ();

struct PAVO_REQUEST {
  bool        Register;   // RegisterPointer, else UnregisterPointer
  VOID        **Address;
  EFI_STATUS  Status;
};

// Every request in call order, and the addresses registered now.
const std::vector<PAVO_REQUEST> &PavoRequests ();
std::vector<VOID **> PavoRegisteredPointers ();

}  // namespace Emu
