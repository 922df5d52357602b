// Dynamic-ex PCD reads.
#include <Library/DebugLib.h>
#include <Library/PcdLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Protocol/PiPcd.h>

namespace {

// A token space never holds this many tokens; the bound only keeps a protocol that answers in a
// circle from holding the caller for ever.
constexpr UINTN MAX_TOKEN_WALK = 0x100000;

EFI_PCD_PROTOCOL *LocatePcd ()
{
  VOID *Interface = nullptr;
  if ((gBS == nullptr) || EFI_ERROR (gBS->LocateProtocol (&gEfiPcdProtocolGuid, nullptr, &Interface))) {
    return nullptr;
  }
  return static_cast<EFI_PCD_PROTOCOL *> (Interface);
}

bool TokenExists (EFI_PCD_PROTOCOL *Pcd, const GUID *TokenSpace, UINTN TokenNumber)
{
  UINTN Token = 0;
  for (UINTN Step = 0; Step < MAX_TOKEN_WALK; Step++) {
    if (EFI_ERROR (Pcd->GetNextToken (TokenSpace, &Token)) || (Token == 0)) {
      return false;
    }
    if (Token == TokenNumber) {
      return true;
    }
  }
  return false;
}

} // namespace

NO_INLINE UINT64 EFIAPI LibPcdGetEx64 (IN CONST GUID *TokenSpace, IN UINTN TokenNumber)
{
  ASSERT (TokenSpace != nullptr);
  EFI_PCD_PROTOCOL *Pcd = LocatePcd ();
  if ((TokenSpace == nullptr) || (Pcd == nullptr) || (TokenNumber == 0) || !TokenExists (Pcd, TokenSpace, TokenNumber)) {
    return 0;
  }
  return Pcd->Get64 (TokenSpace, TokenNumber);
}
