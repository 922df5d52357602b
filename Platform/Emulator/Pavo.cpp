// PAVO_SERVICE_PROTOCOL on the emulated platform: a set of registered pointer-variable addresses.
#include "Platform/Emulator/Pavo.h"

#include "Platform/Emulator/Emulator.h"

#include <Protocol/PavoService.h>

#include <algorithm>
#include <memory>

namespace Emu {

namespace {

// Emulates a service that keeps a set of pointer-variable addresses and logs how each request was
// answered. StartPavo builds the shared state and fills the function table, InstallPavoService
// publishes that table, and both protocol functions finish through Answer, which records the
// request with its status. The rest of the code reads the same mPavo, so StartPavo has to run
// first; running it again drops the earlier set and log.
struct PAVO_STATE {
  PAVO_SERVICE_PROTOCOL      Protocol;
  std::vector<VOID **>       Registered;
  std::vector<PAVO_REQUEST>  Requests;
};

std::unique_ptr<PAVO_STATE>  mPavo;

EFI_STATUS
Answer (bool Register, VOID **Address, EFI_STATUS Status)
{
  mPavo->Requests.push_back ({ Register, Address, Status });
  return Status;
}

EFI_STATUS EFIAPI
RegisterPointer (VOID **Address)
{
  EFI_STATUS  Refusal;

  // An injected fault is logged like a normal answer and leaves the set as it was. The false keeps
  // the service usable after ExitBootServices.
  if (ServiceRefused ("RegisterPointer", &Refusal, false)) {
    return Answer (true, Address, Refusal);
  }

  if (Address == nullptr) {
    return Answer (true, Address, EFI_INVALID_PARAMETER);
  }

  if (std::find (mPavo->Registered.begin (), mPavo->Registered.end (), Address) != mPavo->Registered.end ()) {
    return Answer (true, Address, EFI_ALREADY_STARTED);
  }

  mPavo->Registered.push_back (Address);
  return Answer (true, Address, EFI_SUCCESS);
}

EFI_STATUS EFIAPI
UnregisterPointer (VOID **Address)
{
  EFI_STATUS  Refusal;

  if (ServiceRefused ("UnregisterPointer", &Refusal, false)) {
    return Answer (false, Address, Refusal);
  }

  auto  Found = std::find (mPavo->Registered.begin (), mPavo->Registered.end (), Address);

  if ((Address == nullptr) || (Found == mPavo->Registered.end ())) {
    return Answer (false, Address, (Address == nullptr) ? EFI_INVALID_PARAMETER : EFI_NOT_FOUND);
  }

  mPavo->Registered.erase (Found);
  return Answer (false, Address, EFI_SUCCESS);
}

}  // namespace

EFI_HANDLE
InstallPavoService ()
{
  return InstallProtocol (gPavoServiceProtocolGuid, &mPavo->Protocol);
}

// The reference is to the live log: later requests show up in it, and it ends with the state that
// the next StartPavo replaces.
const std::vector<PAVO_REQUEST> &
PavoRequests ()
{
  return mPavo->Requests;
}

std::vector<VOID **>
PavoRegisteredPointers ()
{
  return mPavo->Registered;
}

// Builds the service's state; the protocol itself is installed only by InstallPavoService ().
void
StartPavo ()
{
  mPavo                              = std::make_unique<PAVO_STATE> ();
  mPavo->Protocol.RegisterPointer    = RegisterPointer;
  mPavo->Protocol.UnregisterPointer  = UnregisterPointer;
}

}  // namespace Emu
