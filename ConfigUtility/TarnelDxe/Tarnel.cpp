// Start-up, clean-up and the configuration access handlers of the APEI Configuration page.
#define TARNEL_SOURCE_PATH "ConfigUtility\\TarnelDxe\\Tarnel"

#include "Tarnel.h"
#include "TarnelPage.h"

#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/DebugLib.h>
#include <Library/DxeVariableLib.h>
#include <Library/HiiLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/PoolGuard.h>
#include <Library/PrintLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>

TARNEL_PRIVATE_DATA *mPrivateData  = NULL;
EFI_HANDLE           mTarnelHandle = NULL;

namespace {

CHAR16 mVariableName[] = TARNEL_VARIABLE_NAME;

constexpr UINT32 VARIABLE_ATTRIBUTES = TARNEL_VARIABLE_ATTRIBUTES;

// The block of a whole-store request and its sixteen digits; the header goes in front, the terminator behind.
constexpr CONST CHAR16 *WHOLE_STORE_BLOCK        = u"&OFFSET=0&WIDTH=";
constexpr UINTN         WHOLE_STORE_BLOCK_CHARS  = 16;
constexpr UINTN         WHOLE_STORE_SUFFIX_CHARS = WHOLE_STORE_BLOCK_CHARS + 16;
static_assert ((WHOLE_STORE_BLOCK[WHOLE_STORE_BLOCK_CHARS - 1] != 0) && (WHOLE_STORE_BLOCK[WHOLE_STORE_BLOCK_CHARS] == 0));

// The stored record, read with the 5-byte buffer every caller uses; fails for a missing or larger variable.
// The buffer is cleared first: a shorter record fills only its own bytes, and the rest must not be what an
// earlier read left.
EFI_STATUS ReadConfiguration (
  OUT TARNEL_CONFIGURATION *Configuration)
{
  ZeroMem (Configuration, sizeof (TARNEL_CONFIGURATION));

  UINTN DataSize = sizeof (TARNEL_CONFIGURATION);
  return gRT->GetVariable (mVariableName, &gTarnelVariableGuid, NULL, &DataSize, Configuration);
}

// The form's name/value store holds one hidden question that no variable backs. A browser that
// submits the page routes it too; it is accepted and stored nowhere, so that the save of the
// page does not fail for it. It is told by its header and by what follows the PATH: at least
// one element, and every one of them a value of the hidden name. Anything else is another
// store's configuration, or a malformed one.
BOOLEAN IsHiddenNameValueSave (
  IN CONST CHAR16 *Configuration)
{
  static CONST CHAR16     EmptyName[] = u"";
  constexpr CONST CHAR16 *HiddenName  = TarnelStringText (STR_MY_NAME_VALUE0);
  constexpr UINTN         NameLength  = [] { UINTN Length = 0; while (HiddenName[Length] != 0) { Length++; } return Length; }();

  if (!HiiIsConfigHdrMatch (const_cast<EFI_STRING> (Configuration), &gTarnelVariableGuid, EmptyName)) {
    return FALSE;
  }

  // The first element behind the PATH, then each next one.
  CONST CHAR16 *Element = StrStr (Configuration, u"&PATH=");
  BOOLEAN       Named   = FALSE;

  while ((Element != NULL) && ((Element = StrStr (Element + 1, u"&")) != NULL)) {
    if ((StrnCmp (Element + 1, HiddenName, NameLength) != 0) || (Element[1 + NameLength] != u'=')) {
      return FALSE;
    }

    Named = TRUE;
  }

  // No element behind the PATH: a header alone saves nothing of the hidden name.
  return Named;
}

// A request for the whole store: the header, then one block over the whole record. A shorter stored
// record is read as zeros beyond its end and served so; a block over its stored bytes alone would leave a
// field that reaches past them unchecked by the start-up, and then served as the form forbids (01 07:
// APEI Error Injection 0x0007), on a routing that hands the start's bare header on.
EFI_STRING BuildWholeStoreRequest (
  IN CONST CHAR16 *Header)
{
  UINTN      HeaderChars = StrLen (Header);
  EFI_STRING Request     = static_cast<EFI_STRING> (AllocateZeroPool ((HeaderChars + WHOLE_STORE_SUFFIX_CHARS + 1) * sizeof (CHAR16)));

  // The lengths are known: each part is copied to its place, the digits with their terminator.
  if (Request != NULL) {
    CopyMem (Request, Header, HeaderChars * sizeof (CHAR16));
    CopyMem (Request + HeaderChars, WHOLE_STORE_BLOCK, WHOLE_STORE_BLOCK_CHARS * sizeof (CHAR16));
    UnicodeValueToString (Request + HeaderChars + WHOLE_STORE_BLOCK_CHARS, PREFIX_ZERO | RADIX_HEX, (INT64)sizeof (TARNEL_CONFIGURATION), 16);
  }

  return Request;
}

// The three HII protocols, each into its pointer in the record; the first one missing is the answer.
EFI_STATUS LocateHiiProtocols (
  IN TARNEL_PRIVATE_DATA *Private,
  IN EFI_BOOT_SERVICES   *BootServices)
{
  EFI_STATUS Status = BootServices->LocateProtocol (&gEfiHiiDatabaseProtocolGuid, NULL, (VOID **)&Private->HiiDatabase);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  Status = BootServices->LocateProtocol (&gEfiHiiStringProtocolGuid, NULL, (VOID **)&Private->HiiString);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  return BootServices->LocateProtocol (&gEfiHiiConfigRoutingProtocolGuid, NULL, (VOID **)&Private->HiiConfigRouting);
}

EFI_STATUS InstallDriverProtocols (
  IN TARNEL_PRIVATE_DATA *Private,
  IN EFI_BOOT_SERVICES   *BootServices)
{
  return BootServices->InstallMultipleProtocolInterfaces (
    &mTarnelHandle,
    &gEfiDevicePathProtocolGuid,
    &mTarnelDevicePath,
    &gEfiHiiConfigAccessProtocolGuid,
    &Private->ConfigAccess,
    NULL);
}

// Takes back a start-up that fails: armed once the record exists, dismissed when the start is done.
class START_GUARD {
public:
  explicit START_GUARD (EFI_HANDLE ImageHandle) : mImageHandle (ImageHandle) {}
  ~START_GUARD ()
  {
    if (mArmed) {
      TarnelCleanup (mImageHandle);
    }
  }

  START_GUARD (const START_GUARD &)            = delete;
  START_GUARD &operator= (const START_GUARD &) = delete;

  VOID Dismiss () { mArmed = FALSE; }

private:
  EFI_HANDLE mImageHandle;
  BOOLEAN    mArmed = TRUE;
};

// Makes sure the stored record exists and agrees with the form. A missing record, or one too long
// to read, is created zeroed (then Created) and the form's defaults reach it through the normal
// save path; one that reads is checked against the form. A record that is there but cannot be read
// now (a flaky part, a service short of buffers) is the user's: its read's status, nothing written.
EFI_STATUS SettleStoredRecord (
  IN TARNEL_PRIVATE_DATA *Private,
  OUT BOOLEAN            *Created)
{
  POOL_GUARD<CHAR16> Header (HiiConstructConfigHdr (&gTarnelVariableGuid, mVariableName, Private->DriverHandle));
  EFI_STRING         ConfigRequestHdr = Header.Get ();
  ASSERT_AT (ConfigRequestHdr != NULL, 548);
  if (ConfigRequestHdr == NULL) {
    return EFI_OUT_OF_RESOURCES;
  }

  DEBUG ((DEBUG_INFO, "ConfigRequestHdr: %s\n", ConfigRequestHdr));

  EFI_STATUS Status = ReadConfiguration (&Private->Configuration);
  if (!EFI_ERROR (Status)) {
    return HiiValidateSettings (ConfigRequestHdr) ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
  }

  if ((Status != EFI_NOT_FOUND) && (Status != EFI_BUFFER_TOO_SMALL)) {
    return Status;
  }

  Status = VariableLibSetVariable (
    mVariableName,
    &gTarnelVariableGuid,
    VARIABLE_ATTRIBUTES,
    sizeof (TARNEL_CONFIGURATION),
    &Private->Configuration);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  // From the zeroed write on the record is this start's own.
  *Created = TRUE;
  return HiiSetToDefaults (ConfigRequestHdr, EFI_HII_DEFAULT_CLASS_STANDARD) ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
}

// The whole store's request when the caller gave none: a header of our own, then the block.
EFI_STRING BuildRequestWithOwnHeader (
  VOID)
{
  POOL_GUARD<CHAR16> Header (HiiConstructConfigHdr (&gTarnelVariableGuid, mVariableName, mPrivateData->DriverHandle));
  if (!Header) {
    return NULL;
  }

  return BuildWholeStoreRequest (Header.Get ());
}

// The routing's response to ConfigRequest over the record just read.
EFI_STATUS ConvertRequest (
  IN EFI_STRING   ConfigRequest,
  OUT EFI_STRING *Progress,
  OUT EFI_STRING *Results)
{
  return mPrivateData->HiiConfigRouting->BlockToConfig (
    mPrivateData->HiiConfigRouting,
    ConfigRequest,
    reinterpret_cast<UINT8 *> (&mPrivateData->Configuration),
    sizeof (TARNEL_CONFIGURATION),
    Results,
    Progress);
}

// Converts ConfigRequest, built here for the caller's Request (none, or a bare header), and frees
// it. A failure position in the built request is mapped back before the buffer goes, instead of
// leaking the buffer to keep the pointer valid: its header part is the caller's, the block we
// appended ends the caller's string. A position anywhere else (also before the buffer: unsigned)
// stays as it is. Without a request Progress ends as null, else at the request's end.
EFI_STATUS ExtractWithBuiltRequest (
  IN CONST EFI_STRING Request,
  IN EFI_STRING       ConfigRequest,
  OUT EFI_STRING     *Progress,
  OUT EFI_STRING     *Results)
{
  POOL_GUARD<CHAR16> Built (ConfigRequest);
  EFI_STATUS         Status = ConvertRequest (ConfigRequest, Progress, Results);
  UINTN              Length = (Request == NULL) ? 0 : StrLen (Request);
  if (EFI_ERROR (Status)) {
    UINTN Chars = ((UINTN)*Progress - (UINTN)ConfigRequest) / sizeof (CHAR16);
    if (Chars <= StrLen (ConfigRequest)) {
      *Progress = Request + ((Chars < Length) ? Chars : Length);
    }

    return Status;
  }

  *Progress = Request + Length;
  return EFI_SUCCESS;
}

// A request for ApeiConfig from the caller. A bare header reads the whole store under it; one with
// blocks, or with names behind its PATH, goes to the conversion as it is, and without blocks its
// Progress ends at its end.
EFI_STATUS ExtractForRequest (
  IN CONST EFI_STRING Request,
  OUT EFI_STRING     *Progress,
  OUT EFI_STRING     *Results)
{
  BOOLEAN HasBlocks = (StrStr (Request, u"OFFSET") != NULL);
  if (!HasBlocks) {
    CONST CHAR16 *Path = StrStr (Request, u"PATH");
    if (Path == NULL) {
      return EFI_INVALID_PARAMETER;
    }

    if (StrStr (Path, u"&") == NULL) {
      EFI_STRING ConfigRequest = BuildWholeStoreRequest (Request);
      ASSERT_AT (ConfigRequest != NULL, 186);
      if (ConfigRequest == NULL) {
        return EFI_OUT_OF_RESOURCES;
      }

      return ExtractWithBuiltRequest (Request, ConfigRequest, Progress, Results);
    }
  }

  EFI_STATUS Status = ConvertRequest (Request, Progress, Results);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  if (!HasBlocks) {
    *Progress = Request + StrLen (Request);
  }

  return EFI_SUCCESS;
}

// The save's record: the stored one with the configuration's blocks over it, when they are well
// formed and the form allows the result. A refusal after the conversion went through is not its
// success: Progress goes back to the start.
EFI_STATUS ConvertSave (
  IN CONST EFI_STRING          Configuration,
  IN OUT TARNEL_CONFIGURATION *Record,
  OUT EFI_STRING              *Progress)
{
  UINTN      Size   = sizeof (TARNEL_CONFIGURATION);
  EFI_STATUS Status = mPrivateData->HiiConfigRouting->ConfigToBlock (
    mPrivateData->HiiConfigRouting,
    Configuration,
    reinterpret_cast<UINT8 *> (Record),
    &Size,
    Progress);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  // Routings differ in what they take (OVMF's reads a VALUE that is no hex as 0, keeps a long
  // VALUE's low bytes and takes a WIDTH of 0): a block that is not well formed is refused whatever
  // the conversion made of it. A record the form does not allow is refused too: stored, it would
  // fail every later start, and with it the page that could repair the record.
  Status = HiiCheckConfigBlocks (Configuration);
  if (!EFI_ERROR (Status)) {
    Status = HiiValidateBuffer (mPrivateData->HiiHandle, &gTarnelVariableGuid, mVariableName, reinterpret_cast<UINT8 *> (Record), sizeof (*Record));
  }

  if (EFI_ERROR (Status)) {
    *Progress = Configuration;
  }

  return Status;
}

} // namespace

EFI_STATUS EFIAPI TarnelCleanup (
  IN EFI_HANDLE ImageHandle)
{
  (VOID) ImageHandle;
  ASSERT_AT (mPrivateData != NULL, 410);
  TARNEL_PRIVATE_DATA *Private = mPrivateData;
  if (Private == NULL) {
    return EFI_SUCCESS;
  }

  EFI_STATUS Status = EFI_SUCCESS;
  if (mTarnelHandle != NULL) {
    Status = gBS->UninstallMultipleProtocolInterfaces (
      mTarnelHandle,
      &gEfiDevicePathProtocolGuid,
      &mTarnelDevicePath,
      &gEfiHiiConfigAccessProtocolGuid,
      &Private->ConfigAccess,
      NULL);
    mTarnelHandle = NULL;
  }

  if (Private->HiiHandle != NULL) {
    HiiRemovePackages (Private->HiiHandle);
  }

  // Refused (someone holds the interface open): the interface stays installed, and the record it
  // lives in stays with it, for the handlers that can still be called. A leak is the lesser harm.
  if (EFI_ERROR (Status)) {
    return EFI_SUCCESS;
  }

  FreePool (Private);
  mPrivateData = NULL;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI TarnelInit (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE *SystemTable)
{
  (VOID) SystemTable;
  TARNEL_PRIVATE_DATA *Private = static_cast<TARNEL_PRIVATE_DATA *> (AllocateZeroPool (sizeof (TARNEL_PRIVATE_DATA)));
  mPrivateData                 = Private; // the same record for the handlers and the clean-up
  if (Private == NULL) {
    return EFI_OUT_OF_RESOURCES;
  }

  // From here a failed start takes back what it set up; the firmware does not take back pool of a
  // discarded image.
  START_GUARD Guard (ImageHandle);

  Private->Signature                  = TARNEL_PRIVATE_SIGNATURE;
  Private->ConfigAccess.ExtractConfig = ExtractConfig;
  Private->ConfigAccess.RouteConfig   = RouteConfig;
  Private->ConfigAccess.Callback      = Callback;

  // The boot services table is read once for the look-ups and the installation: nothing these
  // calls do can change it.
  EFI_BOOT_SERVICES *CONST BootServices = gBS;
  EFI_STATUS               Status       = LocateHiiProtocols (Private, BootServices);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  Status = InstallDriverProtocols (Private, BootServices);
  ASSERT_EFI_ERROR_AT (Status, 518);

  Private->DriverHandle = mTarnelHandle;
  Private->HiiHandle    = HiiAddPackages (TarnelFormSetGuid (), Private->DriverHandle, TarnelDxeStrings, TarnelConfigPageVfrBin, NULL);
  if (Private->HiiHandle == NULL) {
    return EFI_OUT_OF_RESOURCES;
  }

  BOOLEAN Created = FALSE;
  Status          = SettleStoredRecord (Private, &Created);
  if (EFI_ERROR (Status)) {
    // A record this start created and could not fill with the defaults goes again: kept, a later
    // boot would validate whatever it holds (zeros: APEI Support Disable) and keep it for good.
    if (Created) {
      (VOID) VariableLibSetVariable (mVariableName, &gTarnelVariableGuid, VARIABLE_ATTRIBUTES, 0, NULL);
    }

    return Status;
  }

  Guard.Dismiss ();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ExtractConfig (
  IN CONST EFI_HII_CONFIG_ACCESS_PROTOCOL *This,
  IN CONST EFI_STRING                      Request,
  OUT EFI_STRING                          *Progress,
  OUT EFI_STRING                          *Results)
{
  (VOID) This;
  DEBUG ((DEBUG_INFO, "Tarnel ExtractConfig()\n"));

  if ((Progress == NULL) || (Results == NULL)) {
    return EFI_INVALID_PARAMETER;
  }

  *Progress = Request;

  if (EFI_ERROR (ReadConfiguration (&mPrivateData->Configuration))) {
    return EFI_NOT_FOUND;
  }

  // No request: the whole store, under a header of our own.
  if (Request == NULL) {
    EFI_STRING ConfigRequest = BuildRequestWithOwnHeader ();
    if (ConfigRequest == NULL) {
      return EFI_OUT_OF_RESOURCES;
    }

    return ExtractWithBuiltRequest (Request, ConfigRequest, Progress, Results);
  }

  // By the GUID alone, then with the name; a header that fails either is another store's.
  if (!HiiIsConfigHdrMatch (Request, &gTarnelVariableGuid, NULL) || !HiiIsConfigHdrMatch (Request, &gTarnelVariableGuid, mVariableName)) {
    return EFI_NOT_FOUND;
  }

  return ExtractForRequest (Request, Progress, Results);
}

EFI_STATUS EFIAPI RouteConfig (
  IN CONST EFI_HII_CONFIG_ACCESS_PROTOCOL *This,
  IN CONST EFI_STRING                      Configuration,
  OUT EFI_STRING                          *Progress)
{
  DEBUG ((DEBUG_INFO, "Tarnel RouteConfig()\n"));

  if ((Configuration == NULL) || (Progress == NULL) || (This == NULL)) {
    return EFI_INVALID_PARAMETER;
  }

  *Progress = Configuration;

  if (!HiiIsConfigHdrMatch (Configuration, &gTarnelVariableGuid, mVariableName)) {
    if (IsHiddenNameValueSave (Configuration)) {
      *Progress = Configuration + StrLen (Configuration);
      return EFI_SUCCESS;
    }

    return EFI_NOT_FOUND;
  }

  // Start from what is stored, so a configuration that carries only some fields keeps the others;
  // only a missing record starts from zeros. One that is there but cannot be read is refused, with
  // Progress at the start: saved over zeros, the fields the save does not carry would be lost.
  TARNEL_CONFIGURATION Record; // cleared by its read
  EFI_STATUS           Status = ReadConfiguration (&Record);
  if (EFI_ERROR (Status) && (Status != EFI_NOT_FOUND)) {
    return Status;
  }

  Status = ConvertSave (Configuration, &Record, Progress);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  return VariableLibSetVariable (
    mVariableName,
    &gTarnelVariableGuid,
    VARIABLE_ATTRIBUTES,
    sizeof (TARNEL_CONFIGURATION),
    &Record);
}

EFI_STATUS EFIAPI Callback (
  IN CONST EFI_HII_CONFIG_ACCESS_PROTOCOL *This,
  IN EFI_BROWSER_ACTION                    Action,
  IN EFI_QUESTION_ID                       QuestionId,
  IN UINT8                                 Type,
  IN EFI_IFR_TYPE_VALUE                   *Value,
  OUT EFI_BROWSER_ACTION_REQUEST          *ActionRequest)
{
  (VOID) This;
  (VOID) QuestionId;
  (VOID) Type;

  if ((ActionRequest == NULL) ||
      ((Value == NULL) && (Action != EFI_BROWSER_ACTION_FORM_OPEN) && (Action != EFI_BROWSER_ACTION_FORM_CLOSE)))
  {
    return EFI_INVALID_PARAMETER;
  }

  switch (Action) {
    case EFI_BROWSER_ACTION_CHANGING: {
      DEBUG ((DEBUG_INFO, "Tarnel EFI_BROWSER_ACTION_CHANGING. \n"));
      VOID *Interface = NULL;
      return gBS->LocateProtocol (&gTarnelChangingProtocolGuid, NULL, &Interface);
    }
    case EFI_BROWSER_ACTION_RETRIEVE:
      DEBUG ((DEBUG_INFO, "Tarnel EFI_BROWSER_ACTION_RETRIEVE. \n"));
      break;
    case EFI_BROWSER_ACTION_FORM_OPEN:
      DEBUG ((DEBUG_INFO, "Tarnel EFI_BROWSER_ACTION_FORM_OPEN. \n"));
      break;
    case EFI_BROWSER_ACTION_DEFAULT_STANDARD:
      DEBUG ((DEBUG_INFO, "Tarnel EFI_BROWSER_ACTION_DEFAULT_STANDARD. \n"));
      break;
    case EFI_BROWSER_ACTION_DEFAULT_MANUFACTURING:
      DEBUG ((DEBUG_INFO, "Tarnel EFI_BROWSER_ACTION_DEFAULT_MANUFACTURING. \n"));
      break;
    default:
      break;
  }

  return EFI_UNSUPPORTED;
}
