// HII support library, the public entry points of validation and defaults. Registration lives in
// HiiPackageList.cpp, headers in HiiConfigHeader.cpp; what these entry points run on is in
// HiiDefaults.cpp (through the routing protocol) and HiiFormWalk.cpp (against a form).
#define TARNEL_SOURCE_PATH  "Library\\UefiHiiLib\\HiiLib"

#include <Uefi.h>
#include <Library/BaseLib.h>
#include <Library/HiiLib.h>
#include <Library/PoolGuard.h>
#include <Library/UefiHiiServicesLib.h>

#include "HiiLibInternal.h"

BOOLEAN EFIAPI HiiSetToDefaults (
  IN CONST EFI_STRING  Request OPTIONAL,
  IN UINT16            DefaultId)
{
  return ApplyFormValueAction (Request, DefaultId, VALUE_ACTION_SET_DEFAULTS);
}

BOOLEAN EFIAPI HiiValidateSettings (IN CONST EFI_STRING Request OPTIONAL)
{
  return ApplyFormValueAction (Request, 0, VALUE_ACTION_VALIDATE);
}

EFI_STATUS EFIAPI HiiValidateBuffer (
  IN EFI_HII_HANDLE  HiiHandle,
  IN CONST EFI_GUID  *VarGuid,
  IN CONST CHAR16    *VarName,
  IN CONST UINT8     *Buffer,
  IN UINTN           BufferSize)
{
  if ((HiiHandle == NULL) || (VarGuid == NULL) || (VarName == NULL) || (Buffer == NULL) || (BufferSize == 0) ||
      (BufferSize > MAX_UINT16))
  {
    return EFI_INVALID_PARAMETER;
  }
  if (gHiiDatabase == NULL) {
    return EFI_UNSUPPORTED;
  }

  UINT8       *List;
  UINTN       Length;
  EFI_STATUS  Status = ExportPackageList (HiiHandle, &List, &Length);
  if (EFI_ERROR (Status)) {
    return Status;
  }
  POOL_GUARD<UINT8>  PackageList (List);

  // One block over the whole buffer, as a parsed block list: every question of the store that lies within it
  // is checked, and none is read beyond it.
  REQUEST_BLOCK        Whole;
  CONST REQUEST_BLOCK  *Index[] = { &Whole };
  BLOCK_LIST           Blocks;
  InitializeListHead (&Blocks.Link);
  Whole.Offset = 0;
  Whole.Width  = (UINT16)BufferSize;
  InsertTailList (&Blocks.Link, &Whole.Entry);
  Blocks.Count = ARRAY_SIZE (Index);
  Blocks.Index = Index;

  return ValidateQuestionsAgainstForm (PackageList.Get (), Length, VarGuid, VarName, Buffer, &Blocks.Link, u"", HiiHandle, FALSE);
}
