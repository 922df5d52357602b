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
#include <Library/PrintLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>

TARNEL_PRIVATE_DATA  *mPrivateData = NULL;
EFI_HANDLE           mTarnelHandle = NULL;

namespace {

CHAR16  mVariableName[] = TARNEL_VARIABLE_NAME;

constexpr UINT32  kVariableAttributes = TARNEL_VARIABLE_ATTRIBUTES;

// The block of a whole-store request and its sixteen digits; the header goes in front, the terminator behind.
constexpr CONST CHAR16  *kWholeStoreBlock      = u"&OFFSET=0&WIDTH=";
constexpr UINTN         kWholeStoreBlockChars  = 16;
constexpr UINTN         kWholeStoreSuffixChars = kWholeStoreBlockChars + 16;
static_assert ((kWholeStoreBlock[kWholeStoreBlockChars - 1] != 0) && (kWholeStoreBlock[kWholeStoreBlockChars] == 0));

// The stored record, read with the 5-byte buffer every caller uses; fails for a missing or larger variable.
// The buffer is cleared first: a shorter record fills only its own bytes, and the rest must not be what an
// earlier read left.
EFI_STATUS
ReadConfiguration (
  OUT TARNEL_CONFIGURATION  *Configuration,
  OUT UINTN                 *Size
  )
{
  ZeroMem (Configuration, sizeof (TARNEL_CONFIGURATION));

  UINTN       DataSize = sizeof (TARNEL_CONFIGURATION);
  EFI_STATUS  Status   = gRT->GetVariable (mVariableName, &gTarnelVariableGuid, NULL, &DataSize, Configuration);

  if (!EFI_ERROR (Status)) {
    *Size = DataSize;
  }

  return Status;
}

// The form's name/value store holds one hidden question that no variable backs. A browser that
// submits the page routes it too; it is accepted and stored nowhere, so that the save of the
// page does not fail for it. It is told by its header and by what follows the PATH: at least
// one element, and every one of them a value of the hidden name. Anything else is another
// store's configuration, or a malformed one.
BOOLEAN
IsHiddenNameValueSave (
  IN CONST CHAR16  *Configuration
  )
{
  static CONST CHAR16     EmptyName[] = u"";
  constexpr CONST CHAR16  *HiddenName = TarnelStringText (STR_MY_NAME_VALUE0);
  constexpr UINTN         NameLength  = [] { UINTN Length = 0; while (HiddenName[Length] != 0) { Length++; } return Length; } ();

  if (!HiiIsConfigHdrMatch (const_cast<EFI_STRING>(Configuration), &gTarnelVariableGuid, EmptyName)) {
    return FALSE;
  }

  // The first element behind the PATH, then each next one.
  CONST CHAR16  *Element = StrStr (Configuration, u"&PATH=");
  BOOLEAN       Named    = FALSE;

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
EFI_STRING
BuildWholeStoreRequest (
  IN CONST CHAR16  *Header
  )
{
  UINTN       HeaderChars = StrLen (Header);
  EFI_STRING  Request     = static_cast<EFI_STRING>(AllocateZeroPool ((HeaderChars + kWholeStoreSuffixChars + 1) * sizeof (CHAR16)));

  // The lengths are known: each part is copied to its place, the digits with their terminator.
  if (Request != NULL) {
    CopyMem (Request, Header, HeaderChars * sizeof (CHAR16));
    CopyMem (Request + HeaderChars, kWholeStoreBlock, kWholeStoreBlockChars * sizeof (CHAR16));
    UnicodeValueToString (Request + HeaderChars + kWholeStoreBlockChars, PREFIX_ZERO | RADIX_HEX, (INT64)sizeof (TARNEL_CONFIGURATION), 16);
  }

  return Request;
}

EFI_STATUS
InstallDriverProtocols (
  IN TARNEL_PRIVATE_DATA  *Private,
  IN EFI_BOOT_SERVICES    *BootServices
  )
{
  return BootServices->InstallMultipleProtocolInterfaces (
                         &mTarnelHandle,
                         &gEfiDevicePathProtocolGuid,
                         &mTarnelDevicePath,
                         &gEfiHiiConfigAccessProtocolGuid,
                         &Private->ConfigAccess,
                         NULL
                         );
}

}  // namespace

EFI_STATUS
EFIAPI
TarnelCleanup (
  IN EFI_HANDLE  ImageHandle
  )
{
  (VOID)ImageHandle;
  ASSERT_AT (mPrivateData != NULL, 410);
  TARNEL_PRIVATE_DATA  *Private = mPrivateData;
  if (Private == NULL) {
    return EFI_SUCCESS;
  }
  EFI_STATUS  Status = EFI_SUCCESS;
  if (mTarnelHandle != NULL) {
    Status = gBS->UninstallMultipleProtocolInterfaces (
                    mTarnelHandle,
                    &gEfiDevicePathProtocolGuid,
                    &mTarnelDevicePath,
                    &gEfiHiiConfigAccessProtocolGuid,
                    &Private->ConfigAccess,
                    NULL
                    );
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

EFI_STATUS
EFIAPI
TarnelInit (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE  *SystemTable
  )
{
  (VOID)SystemTable;
  TARNEL_PRIVATE_DATA  *Private = static_cast<TARNEL_PRIVATE_DATA *>(AllocateZeroPool (sizeof (TARNEL_PRIVATE_DATA)));
  mPrivateData = Private;   // the same record for the handlers and the clean-up
  if (Private == NULL) {
    return EFI_OUT_OF_RESOURCES;
  }

  Private->Signature                 = TARNEL_PRIVATE_SIGNATURE;
  Private->ConfigAccess.ExtractConfig = ExtractConfig;
  Private->ConfigAccess.RouteConfig   = RouteConfig;
  Private->ConfigAccess.Callback      = Callback;

  // The HII protocols, each found into its pointer in the record. Nothing is installed yet when one is
  // missing; the record is released too, since the firmware does not take back pool of a discarded image.
  // The boot services table and the record are read once for the look-ups and the installation: nothing
  // these calls do can change the two pointers.
  EFI_BOOT_SERVICES  *CONST  BootServices = gBS;
  EFI_STATUS                 Status;
  if (EFI_ERROR (Status = BootServices->LocateProtocol (&gEfiHiiDatabaseProtocolGuid, NULL, (VOID **)&Private->HiiDatabase)) ||
      EFI_ERROR (Status = BootServices->LocateProtocol (&gEfiHiiStringProtocolGuid, NULL, (VOID **)&Private->HiiString)) ||
      EFI_ERROR (Status = BootServices->LocateProtocol (&gEfiHiiConfigRoutingProtocolGuid, NULL, (VOID **)&Private->HiiConfigRouting)))
  {
    TarnelCleanup (ImageHandle);
    return Status;
  }

  Status = InstallDriverProtocols (Private, BootServices);
  ASSERT_EFI_ERROR_AT (Status, 518);

  EFI_HANDLE  DriverHandle = Private->DriverHandle = mTarnelHandle;

  Private->HiiHandle = HiiAddPackages (
                              TarnelFormSetGuid (),
                              DriverHandle,
                              TarnelDxeStrings,
                              TarnelConfigPageVfrBin,
                              NULL
                              );
  if (Private->HiiHandle == NULL) {
    TarnelCleanup (ImageHandle);
    return EFI_OUT_OF_RESOURCES;
  }

  // The record is cleared by its read below, before anything uses it.

  EFI_STRING  ConfigRequestHdr = HiiConstructConfigHdr (&gTarnelVariableGuid, mVariableName, DriverHandle);
  ASSERT_AT (ConfigRequestHdr != NULL, 548);
  if (ConfigRequestHdr == NULL) {
    TarnelCleanup (ImageHandle);
    return EFI_OUT_OF_RESOURCES;
  }

  DEBUG ((DEBUG_INFO, "ConfigRequestHdr: %s\n", ConfigRequestHdr));

  UINTN    Size    = 0;
  BOOLEAN  Created = FALSE;
  BOOLEAN  Ok;
  Status = ReadConfiguration (&Private->Configuration, &Size);
  if (EFI_ERROR (Status) && (Status != EFI_NOT_FOUND) && (Status != EFI_BUFFER_TOO_SMALL)) {
    // A record that is there but cannot be read now (a flaky part, a service short of buffers) is the
    // user's: replaced or deleted, its settings would be lost. The start fails and leaves it alone.
    FreePool (ConfigRequestHdr);
    TarnelCleanup (ImageHandle);
    return Status;
  }

  if (EFI_ERROR (Status)) {
    // From the zeroed write on the record is this start's own, missing before or too long to read
    // (which a start that works replaces as well): a failed start takes it back, so the next one
    // starts afresh.
    Created = TRUE;
    // Missing or oversize: create it zeroed, then let the form's defaults reach it through the
    // normal save path.
    Status = VariableLibSetVariable (
               mVariableName,
               &gTarnelVariableGuid,
               kVariableAttributes,
               sizeof (TARNEL_CONFIGURATION),
               &Private->Configuration
               );
    if (EFI_ERROR (Status)) {
      FreePool (ConfigRequestHdr);
      TarnelCleanup (ImageHandle);
      return Status;
    }

    Ok = HiiSetToDefaults (ConfigRequestHdr, EFI_HII_DEFAULT_CLASS_STANDARD);
  } else {
    Ok = HiiValidateSettings (ConfigRequestHdr);
  }

  FreePool (ConfigRequestHdr);
  if (!Ok) {
    // A record this start created and could not fill with the defaults goes again: kept, a later boot would
    // validate whatever it holds (zeros: APEI Support Disable) and keep it for good.
    if (Created) {
      (VOID)VariableLibSetVariable (mVariableName, &gTarnelVariableGuid, kVariableAttributes, 0, NULL);
    }
    TarnelCleanup (ImageHandle);
    return EFI_INVALID_PARAMETER;
  }

  return EFI_SUCCESS;
}

EFI_STATUS
EFIAPI
ExtractConfig (
  IN CONST EFI_HII_CONFIG_ACCESS_PROTOCOL  *This,
  IN CONST EFI_STRING                      Request,
  OUT EFI_STRING                           *Progress,
  OUT EFI_STRING                           *Results
  )
{
  (VOID)This;
  DEBUG ((DEBUG_INFO, "Tarnel ExtractConfig()\n"));

  if ((Progress == NULL) || (Results == NULL)) {
    return EFI_INVALID_PARAMETER;
  }

  *Progress = Request;

  UINTN  Size;   // set by the read; the handler returns when the read fails
  if (EFI_ERROR (ReadConfiguration (&mPrivateData->Configuration, &Size))) {
    return EFI_NOT_FOUND;
  }
  // No request or a bare header: a request for the whole store is built; else the caller's goes.
  EFI_STRING  Header    = NULL;
  EFI_STRING  Base      = Request;   // what the built request begins with
  BOOLEAN     HasBlocks = FALSE;
  BOOLEAN     Built     = TRUE;
  if (Request == NULL) {
    Base = Header = HiiConstructConfigHdr (&gTarnelVariableGuid, mVariableName, mPrivateData->DriverHandle);
    if (Header == NULL) {
      return EFI_OUT_OF_RESOURCES;
    }
  } else {
    // By the GUID alone, then with the name; a header that fails either is another store's.
    if (!HiiIsConfigHdrMatch (Request, &gTarnelVariableGuid, NULL) || !HiiIsConfigHdrMatch (Request, &gTarnelVariableGuid, mVariableName)) {
      return EFI_NOT_FOUND;
    }

    HasBlocks = (StrStr (Request, u"OFFSET") != NULL);
    Built     = !HasBlocks;
    if (Built) {
      CONST CHAR16  *Path = StrStr (Request, u"PATH");
      if (Path == NULL) {
        return EFI_INVALID_PARAMETER;
      }

      Built = (StrStr (Path, u"&") == NULL);
    }
  }

  EFI_STRING  ConfigRequest = Request;
  if (Built) {
    ConfigRequest = BuildWholeStoreRequest (Base);
    if (Header != NULL) {
      FreePool (Header);
    } else {
      ASSERT_AT (ConfigRequest != NULL, 186);
    }

    if (ConfigRequest == NULL) {
      return EFI_OUT_OF_RESOURCES;
    }
  }

  EFI_STATUS  Status = mPrivateData->HiiConfigRouting->BlockToConfig (
                                                         mPrivateData->HiiConfigRouting,
                                                         ConfigRequest,
                                                         reinterpret_cast<UINT8 *>(&mPrivateData->Configuration),
                                                         sizeof (TARNEL_CONFIGURATION),
                                                         Results,
                                                         Progress
                                                         );

  // Without a request Progress ends as null; in the caller's request it can go no further than its end.
  UINTN  Length = (Request == NULL) ? 0 : StrLen (Request);
  if (Built) {
    // A failure position in our own request is mapped back before the buffer goes, instead of leaking
    // the buffer to keep the pointer valid: its header part is the caller's, the block we appended ends
    // the caller's string. A position anywhere else (also before the buffer: unsigned) stays as it is.
    UINTN  Chars = ((UINTN)*Progress - (UINTN)ConfigRequest) / sizeof (CHAR16);
    if (EFI_ERROR (Status) && (Chars <= StrLen (ConfigRequest))) {
      *Progress = Request + ((Chars < Length) ? Chars : Length);
    }

    FreePool (ConfigRequest);
  }

  if (EFI_ERROR (Status)) {
    return Status;
  }

  if (!HasBlocks) {
    *Progress = Request + Length;
  }

  return EFI_SUCCESS;
}

EFI_STATUS
EFIAPI
RouteConfig (
  IN CONST EFI_HII_CONFIG_ACCESS_PROTOCOL  *This,
  IN CONST EFI_STRING                      Configuration,
  OUT EFI_STRING                           *Progress
  )
{
  TARNEL_CONFIGURATION  Record;   // cleared by its read below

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
  UINTN       Size   = 0;
  EFI_STATUS  Status = ReadConfiguration (&Record, &Size);
  if (EFI_ERROR (Status) && (Status != EFI_NOT_FOUND)) {
    return Status;
  }

  Size   = sizeof (TARNEL_CONFIGURATION);
  Status = mPrivateData->HiiConfigRouting->ConfigToBlock (
                                                         mPrivateData->HiiConfigRouting,
                                                         Configuration,
                                                         reinterpret_cast<UINT8 *>(&Record),
                                                         &Size,
                                                         Progress
                                                         );
  if (EFI_ERROR (Status)) {
    return Status;
  }

  // Routings differ in what they take (OVMF's reads a VALUE that is no hex as 0, keeps a long
  // VALUE's low bytes and takes a WIDTH of 0), so a block that is not well formed is refused here,
  // with Progress back at the start, whatever the conversion made of it.
  Status = HiiCheckConfigBlocks (Configuration);
  if (EFI_ERROR (Status)) {
    *Progress = Configuration;
    return Status;
  }

  // The record must be one the form allows: stored, a forbidden value would fail every later start, and
  // with it the page that could repair the record. A refused record is not the conversion's success:
  // Progress goes back to the start.
  Status = HiiValidateBuffer (mPrivateData->HiiHandle, &gTarnelVariableGuid, mVariableName, reinterpret_cast<UINT8 *>(&Record), sizeof (Record));
  if (EFI_ERROR (Status)) {
    *Progress = Configuration;
    return Status;
  }

  return VariableLibSetVariable (
           mVariableName,
           &gTarnelVariableGuid,
           kVariableAttributes,
           sizeof (TARNEL_CONFIGURATION),
           &Record
           );
}

EFI_STATUS
EFIAPI
Callback (
  IN CONST EFI_HII_CONFIG_ACCESS_PROTOCOL  *This,
  IN EFI_BROWSER_ACTION                    Action,
  IN EFI_QUESTION_ID                       QuestionId,
  IN UINT8                                 Type,
  IN EFI_IFR_TYPE_VALUE                    *Value,
  OUT EFI_BROWSER_ACTION_REQUEST           *ActionRequest
  )
{
  (VOID)This;
  (VOID)QuestionId;
  (VOID)Type;

  if ((ActionRequest == NULL) ||
      ((Value == NULL) && (Action != EFI_BROWSER_ACTION_FORM_OPEN) && (Action != EFI_BROWSER_ACTION_FORM_CLOSE)))
  {
    return EFI_INVALID_PARAMETER;
  }

  switch (Action) {
    case EFI_BROWSER_ACTION_CHANGING: {
      DEBUG ((DEBUG_INFO, "Tarnel EFI_BROWSER_ACTION_CHANGING. \n"));
      VOID  *Interface = NULL;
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
