// HII support library, one string of a registered package list in the best language: the
// caller's, else the platform's, else the first the package list offers.
#define TARNEL_SOURCE_PATH "Library\\UefiHiiLib\\HiiString"

#include <Library/HiiLib.h>
#include <Library/DebugLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/PoolGuard.h>
#include <Library/UefiHiiServicesLib.h>
#include <Library/UefiLib.h>

namespace {

// The platform's current language as a pool copy, or null when it is absent. The copy ends in
// zero bytes even when the variable was stored without its terminator.
CHAR8 *GetPlatformLanguage ()
{
  // GetEfiGlobalVariable2 hands out the copy only when it read the variable: whatever made it
  // fail, the null stays.
  CHAR8 *Language = NULL;
  GetEfiGlobalVariable2 (u"PlatformLang", reinterpret_cast<VOID **> (&Language), NULL);
  return Language;
}

// The string StringId of a package list in Language: a size probe, then the string into a buffer
// of that size. A string that exists only in another language still counts.
EFI_STRING ReadString (CONST CHAR8 *Language, EFI_HII_HANDLE HiiHandle, EFI_STRING_ID StringId)
{
  CHAR16     Scratch;
  UINTN      StringSize = 0;
  EFI_STATUS Status     = gHiiString->GetString (gHiiString, Language, HiiHandle, StringId, &Scratch, &StringSize, NULL);
  if (Status != EFI_BUFFER_TOO_SMALL) {
    return NULL;
  }
  POOL_GUARD<CHAR16> String (AllocateZeroPool (StringSize));
  if (!String) {
    return NULL;
  }
  Status = gHiiString->GetString (gHiiString, Language, HiiHandle, StringId, String.Get (), &StringSize, NULL);
  if (EFI_ERROR (Status) && (Status != EFI_INVALID_LANGUAGE)) {
    return NULL;
  }
  return String.Release ();
}

} // namespace

NO_INLINE EFI_STRING EFIAPI HiiGetString (
  IN EFI_HII_HANDLE        HiiHandle,
  IN EFI_STRING_ID         StringId,
  IN CONST CHAR8 *Language OPTIONAL)
{
  // Caller errors, asserted; the lookup goes on and fails on its own: the language listing refuses a null
  // handle (asserting it too), the string protocol a string id of 0.
  ASSERT (HiiHandle != NULL);
  ASSERT (StringId != 0);

  // The platform's language goes back last, after the supported list that was had before it.
  POOL_GUARD<CHAR8> PlatformLanguage;
  POOL_GUARD<CHAR8> SupportedLanguages (HiiGetSupportedLanguages (HiiHandle));
  if (!SupportedLanguages) {
    return NULL;
  }
  PlatformLanguage.Reset (GetPlatformLanguage ());

  // Empty candidates match nothing, so the supported list's first language is the last resort.
  POOL_GUARD<CHAR8> BestLanguage (GetBestLanguage (
    SupportedLanguages.Get (),
    FALSE,
    (Language != NULL) ? Language : "",
    PlatformLanguage ? PlatformLanguage.Get () : "",
    SupportedLanguages.Get (),
    NULL));
  return BestLanguage ? ReadString (BestLanguage.Get (), HiiHandle, StringId) : NULL;
}
