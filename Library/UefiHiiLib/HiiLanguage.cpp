// HII support library, the languages a registered package list offers.
#define TARNEL_SOURCE_PATH "Library\\UefiHiiLib\\HiiLanguage"

#include <Library/HiiLib.h>
#include <Library/DebugLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/PoolGuard.h>
#include <Library/UefiHiiServicesLib.h>

CHAR8 *EFIAPI HiiGetSupportedLanguages (IN EFI_HII_HANDLE HiiHandle)
{
  ASSERT (HiiHandle != NULL);
  // Null when the HII services constructor could not find the string protocol.
  if ((HiiHandle == NULL) || (gHiiString == NULL)) {
    return NULL;
  }

  // Size probe: the list's length is known only to the string protocol.
  CHAR8      Scratch;
  UINTN      Size   = 0;
  EFI_STATUS Status = gHiiString->GetLanguages (gHiiString, HiiHandle, &Scratch, &Size);
  if (Status != EFI_BUFFER_TOO_SMALL) {
    return NULL;
  }
  // One zero byte more than the list: the protocol need not end it, and callers read it as a string.
  if (Size == MAX_UINTN) {
    return NULL;
  }
  POOL_GUARD<CHAR8> Languages (AllocateZeroPool (Size + 1));
  if (!Languages) {
    return NULL;
  }
  Status = gHiiString->GetLanguages (gHiiString, HiiHandle, Languages.Get (), &Size);
  if (EFI_ERROR (Status)) {
    return NULL;
  }
  return Languages.Release ();
}
