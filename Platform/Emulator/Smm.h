// The emulated SMM environment: the SMM base protocol (installed in the boot-service handle database at every
// Reset (); InSmm reports Emu::InSmm ()), an SMM system table with its own handle database, and the SMM
// variable protocol, which appears only when a test installs it.
#pragma once

#include <Uefi.h>
#include <Pi/PiSmmCis.h>

#include <string>
#include <vector>

namespace Emu {

// The table that GetSmstLocation hands out while the platform runs in SMM.
EFI_SMM_SYSTEM_TABLE2 *SmmSystemTable ();

// Installs an interface in the SMM handle database, on Handle or on a new handle (null), as an SMM driver
// would; the functions registered with SmmRegisterProtocolNotify run. Returns the handle, null on failure.
EFI_HANDLE SmmInstallProtocol (const EFI_GUID &Protocol, VOID *Interface, EFI_HANDLE Handle = nullptr);

// Installs EFI_SMM_VARIABLE_PROTOCOL in the SMM handle database. Its services work on the platform's
// variable store through the runtime services.
EFI_HANDLE InstallSmmVariable ();

// SmmSetVariable calls, in order, with their arguments as received.
struct SMM_VARIABLE_WRITE {
  std::u16string      Name;
  EFI_GUID            Guid;
  UINT32              Attributes;
  std::vector<UINT8>  Data;
  EFI_STATUS          Status;
};
const std::vector<SMM_VARIABLE_WRITE> &SmmVariableWrites ();

}  // namespace Emu
