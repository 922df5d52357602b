// HII support library, the public entry points of validation and defaults. Registration lives in
// HiiPackageList.cpp, headers in HiiConfigHeader.cpp; what these entry points run on is in
// HiiDefaults.cpp (through the routing protocol) and HiiFormWalk.cpp (against a form).
#define TARNEL_SOURCE_PATH "Library\\UefiHiiLib\\HiiLib"

#include <Uefi.h>
#include <Library/BaseLib.h>
#include <Library/HiiLib.h>
#include <Library/PoolGuard.h>
#include <Library/UefiHiiServicesLib.h>

#include "HiiLibInternal.h"

BOOLEAN EFIAPI HiiSetToDefaults (
  IN CONST EFI_STRING Request OPTIONAL,
  IN UINT16                   DefaultId)
{
  return ApplyFormValueAction (Request, DefaultId, VALUE_ACTION_SET_DEFAULTS);
}

BOOLEAN EFIAPI HiiValidateSettings (IN CONST EFI_STRING Request OPTIONAL)
{
  return ApplyFormValueAction (Request, 0, VALUE_ACTION_VALIDATE);
}

EFI_STATUS EFIAPI HiiValidateBuffer (
  IN EFI_HII_HANDLE  HiiHandle,
  IN CONST EFI_GUID *VarGuid,
  IN CONST CHAR16   *VarName,
  IN CONST UINT8    *Buffer,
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

  POOL_GUARD<UINT8> PackageList;
  UINTN             Length;
  EFI_STATUS        Status = ExportPackageList (HiiHandle, PackageList.Receive (), &Length);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  // One block over the whole buffer: every question of the store that lies within it is checked,
  // and none is read beyond it.
  WHOLE_BLOCK_LIST Whole;
  LIST_ENTRY      *BlockList = InitializeWholeBlockList (&Whole, (UINT16)BufferSize);
  return ValidateQuestionsAgainstForm (PackageList.Get (), Length, VarGuid, VarName, Buffer, BlockList, u"", HiiHandle, FALSE);
}
