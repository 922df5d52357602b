// HII support library, one string of a registered package list in the best language: the
// caller's, else the platform's, else the first the package list offers.
#define TARNEL_SOURCE_PATH  "Library\\UefiHiiLib\\HiiString"

#include <Library/HiiLib.h>
#include <Library/DebugLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/UefiHiiServicesLib.h>
#include <Library/UefiLib.h>

namespace {

// The platform's current language as a pool copy, or null when it is absent. The copy ends in
// zero bytes even when the variable was stored without its terminator.
CHAR8 *GetPlatformLanguage ()
{
  // GetEfiGlobalVariable2 hands out the copy only when it read the variable: whatever made it
  // fail, the null stays.
  CHAR8  *Language = NULL;
  GetEfiGlobalVariable2 (u"PlatformLang", reinterpret_cast<VOID **> (&Language), NULL);
  return Language;
}

}  // namespace

NO_INLINE EFI_STRING EFIAPI HiiGetString (
  IN EFI_HII_HANDLE  HiiHandle,
  IN EFI_STRING_ID   StringId,
  IN CONST CHAR8     *Language OPTIONAL)
{
  // Caller errors, asserted; the lookup goes on and fails on its own: the language listing refuses a null
  // handle (asserting it too), the string protocol a string id of 0.
  ASSERT (HiiHandle != NULL);
  ASSERT (StringId != 0);

  CHAR8  *SupportedLanguages = HiiGetSupportedLanguages (HiiHandle);
  if (SupportedLanguages == NULL) {
    return NULL;
  }
  CHAR8       *PlatformLanguage = GetPlatformLanguage ();
  EFI_STRING  String            = NULL;

  // Empty candidates match nothing, so the supported list's first language is the last resort.
  CHAR8  *BestLanguage = GetBestLanguage (
                           SupportedLanguages,
                           FALSE,
                           (Language != NULL) ? Language : "",
                           (PlatformLanguage != NULL) ? PlatformLanguage : "",
                           SupportedLanguages,
                           NULL);
  if (BestLanguage != NULL) {
    // Size probe into Scratch, then the string itself into a buffer of that size: one call.
    CHAR16      Scratch;
    UINTN       StringSize = 0;
    EFI_STRING  Buffer     = &Scratch;
    while (TRUE) {
      EFI_STATUS  Status = gHiiString->GetString (gHiiString, BestLanguage, HiiHandle, StringId, Buffer, &StringSize, NULL);
      if (Buffer == String) {
        if (EFI_ERROR (Status) && (Status != EFI_INVALID_LANGUAGE)) {
          FreePool (String);
          String = NULL;
        }
        break;
      }
      if (Status != EFI_BUFFER_TOO_SMALL) {
        break;
      }
      Buffer = String = static_cast<EFI_STRING> (AllocateZeroPool (StringSize));
      if (String == NULL) {
        break;
      }
    }
    FreePool (BestLanguage);
  }

  FreePool (SupportedLanguages);
  if (PlatformLanguage != NULL) {
    FreePool (PlatformLanguage);
  }
  return String;
}
