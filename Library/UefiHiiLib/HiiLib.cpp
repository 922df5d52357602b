// HII support library, unit HiiLib: package list registration; configuration strings;
// form-driven validation and defaults.
#define TARNEL_SOURCE_PATH  "Library\\UefiHiiLib\\HiiLib"

#include <Uefi.h>
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/DebugLib.h>
#include <Library/HiiLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/PoolGuard.h>
#include <Library/UefiHiiServicesLib.h>

#include "HiiLibInternal.h"

// =============================================================================================
// Package list registration
// =============================================================================================

// The array length leads the package and counts its own four bytes.
static constexpr UINT32 PACKAGE_ARRAY_LENGTH_SIZE = sizeof (UINT32);

EFI_HII_HANDLE EFIAPI HiiAddPackages (
  IN CONST EFI_GUID  *PackageListGuid,
  IN EFI_HANDLE      DeviceHandle OPTIONAL,
  ...)
{
  ASSERT (PackageListGuid != NULL);
  if (PackageListGuid == NULL) {
    return NULL;
  }

  va_list Args;
  va_start (Args, DeviceHandle);
  const UINT8 *First = va_arg (Args, const UINT8 *);
  va_end (Args);
  if (First == NULL) {
    return NULL;
  }

  // The arrays are the callers' own data, but a length below four or a total beyond 32 bits
  // would make the copy below run past a buffer: such arrays are refused.
  constexpr UINT32 LIST_OVERHEAD = sizeof (EFI_HII_PACKAGE_LIST_HEADER) + sizeof (EFI_HII_PACKAGE_HEADER);
  UINT32 PackagesSize = 0;
  va_start (Args, DeviceHandle);
  for (const UINT8 *Array = va_arg (Args, const UINT8 *); Array != NULL; Array = va_arg (Args, const UINT8 *)) {
    UINT32 ArrayLength = ReadUnaligned32 (reinterpret_cast<const UINT32 *> (Array));
    if ((ArrayLength < PACKAGE_ARRAY_LENGTH_SIZE) ||
        (ArrayLength - PACKAGE_ARRAY_LENGTH_SIZE > MAX_UINT32 - LIST_OVERHEAD - PackagesSize)) {
      va_end (Args);
      return NULL;
    }
    PackagesSize += ArrayLength - PACKAGE_ARRAY_LENGTH_SIZE;
  }
  va_end (Args);
  if (PackagesSize == 0) {
    return NULL;
  }

  // The database keeps its own copy: the built list lives only for the call.
  UINT32                                   PackageLength = PackagesSize + LIST_OVERHEAD;
  POOL_GUARD<EFI_HII_PACKAGE_LIST_HEADER>  PackageList (AllocateZeroPool (PackageLength));
  if (!PackageList) {
    return NULL;
  }
  CopyGuid (&PackageList->PackageListGuid, PackageListGuid);
  PackageList->PackageLength = PackageLength;

  UINT8 *Data = reinterpret_cast<UINT8 *> (PackageList.Get () + 1);
  va_start (Args, DeviceHandle);
  for (const UINT8 *Array = va_arg (Args, const UINT8 *); Array != NULL; Array = va_arg (Args, const UINT8 *)) {
    UINT32 Size = ReadUnaligned32 (reinterpret_cast<const UINT32 *> (Array)) - PACKAGE_ARRAY_LENGTH_SIZE;
    CopyMem (Data, Array + PACKAGE_ARRAY_LENGTH_SIZE, Size);
    Data += Size;
  }
  va_end (Args);

  // The end package closes the list: bytes 04 00 00 DF.
  EFI_HII_PACKAGE_HEADER End = {};
  End.Length = sizeof (EFI_HII_PACKAGE_HEADER);
  End.Type   = EFI_HII_PACKAGE_END;
  CopyMem (Data, &End, sizeof (End));

  EFI_HII_HANDLE HiiHandle = NULL;
  EFI_STATUS     Status    = gHiiDatabase->NewPackageList (gHiiDatabase, PackageList.Get (), DeviceHandle, &HiiHandle);
  return EFI_ERROR (Status) ? NULL : HiiHandle;
}

VOID EFIAPI HiiRemovePackages (IN EFI_HII_HANDLE HiiHandle)
{
  ASSERT (HiiHandle != NULL);
  EFI_STATUS Status = gHiiDatabase->RemovePackageList (gHiiDatabase, HiiHandle);
  ASSERT_EFI_ERROR (Status);
}

EFI_STATUS EFIAPI GetHandlePackageListGuid (IN EFI_HII_HANDLE Handle, OUT EFI_GUID *Guid)
{
  ASSERT (Guid != NULL);
  ASSERT (Handle != NULL);

  UINTN      BufferSize = 0;
  EFI_STATUS Status     = gHiiDatabase->ExportPackageLists (gHiiDatabase, Handle, &BufferSize, NULL);
  ASSERT (Status != EFI_NOT_FOUND);
  if (Status != EFI_BUFFER_TOO_SMALL) {
    // A size probe that does not ask for a buffer has failed, whatever it answered.
    return EFI_ERROR (Status) ? Status : EFI_PROTOCOL_ERROR;
  }

  auto        *HiiPackageList = static_cast<EFI_HII_PACKAGE_LIST_HEADER *> (AllocatePool (BufferSize));
  POOL_GUARD<> ExportBuffer (HiiPackageList);
  ASSERT (HiiPackageList != NULL);
  Status = gHiiDatabase->ExportPackageLists (gHiiDatabase, Handle, &BufferSize, HiiPackageList);
  if (!EFI_ERROR (Status)) {
    CopyGuid (Guid, &HiiPackageList->PackageListGuid);
  }
  return Status;
}

EFI_HII_HANDLE *EFIAPI HiiGetHiiHandles (IN CONST EFI_GUID *PackageListGuid OPTIONAL)
{
  UINTN          HandleBufferLength = 0;
  EFI_HII_HANDLE Scratch            = NULL;
  EFI_STATUS     Status             = gHiiDatabase->ListPackageLists (gHiiDatabase, EFI_HII_PACKAGE_TYPE_ALL, NULL,
                                                                     &HandleBufferLength, &Scratch);
  if (Status != EFI_BUFFER_TOO_SMALL) {
    return NULL;
  }

  // One slot more than listed: it stays zero and ends the array.
  POOL_GUARD<EFI_HII_HANDLE> Handles (AllocateZeroPool (HandleBufferLength + sizeof (EFI_HII_HANDLE)));
  if (!Handles) {
    return NULL;
  }
  Status = gHiiDatabase->ListPackageLists (gHiiDatabase, EFI_HII_PACKAGE_TYPE_ALL, NULL, &HandleBufferLength,
                                           Handles.Get ());
  if (EFI_ERROR (Status)) {
    return NULL;
  }

  if (PackageListGuid == NULL) {
    return Handles.Release ();
  }

  // Keep the matching handles, in their order, at the front of the same array.
  EFI_HII_HANDLE *List = Handles.Get ();
  UINTN           Kept = 0;
  for (UINTN Index = 0; List[Index] != NULL; Index++) {
    EFI_GUID Guid;
    Status = GetHandlePackageListGuid (List[Index], &Guid);
    ASSERT_EFI_ERROR (Status);
    if (!EFI_ERROR (Status) && CompareGuid (&Guid, PackageListGuid)) {
      List[Kept++] = List[Index];
    }
  }
  if (Kept == 0) {
    return NULL;
  }
  List[Kept] = NULL;
  return Handles.Release ();
}
