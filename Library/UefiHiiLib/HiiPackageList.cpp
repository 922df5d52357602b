// HII support library, package lists: registering packages as one list, withdrawing it, listing
// the registered lists and exporting one.
#define TARNEL_SOURCE_PATH "Library\\UefiHiiLib\\HiiLib"

#include <Uefi.h>
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/DebugLib.h>
#include <Library/HiiLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/PoolGuard.h>
#include <Library/UefiHiiServicesLib.h>

#include "HiiLibInternal.h"

namespace {

// The array length leads the package and counts its own four bytes.
constexpr UINT32 PACKAGE_ARRAY_LENGTH_SIZE = sizeof (UINT32);

// What a list holds besides its packages: the list header (its GUID and total length) and the
// end package.
constexpr UINT32 LIST_OVERHEAD = sizeof (EFI_HII_PACKAGE_LIST_HEADER) + sizeof (EFI_HII_PACKAGE_HEADER);

// The bytes that the packages of the arrays in Args (ended by a null pointer) take in a list:
// each array less its length. The arrays are the callers' own data, but a length below four or a
// total beyond 32 bits would make the copy run past a buffer: such arrays give 0, as no array at
// all and arrays without packages do.
UINT32 PackagesSize (va_list Args)
{
  UINT32 Size = 0;
  for (const UINT8 *Array = va_arg (Args, const UINT8 *); Array != NULL; Array = va_arg (Args, const UINT8 *)) {
    UINT32 ArrayLength = ReadUnaligned32 (reinterpret_cast<const UINT32 *> (Array));
    if ((ArrayLength < PACKAGE_ARRAY_LENGTH_SIZE) || (ArrayLength - PACKAGE_ARRAY_LENGTH_SIZE > MAX_UINT32 - LIST_OVERHEAD - Size)) {
      return 0;
    }
    Size += ArrayLength - PACKAGE_ARRAY_LENGTH_SIZE;
  }
  return Size;
}

// Copies the packages of the arrays in Args to Data, one behind the other, and closes them with
// the end package. PackagesSize has measured the arrays.
VOID CopyPackages (UINT8 *Data, va_list Args)
{
  for (const UINT8 *Array = va_arg (Args, const UINT8 *); Array != NULL; Array = va_arg (Args, const UINT8 *)) {
    UINT32 Size = ReadUnaligned32 (reinterpret_cast<const UINT32 *> (Array)) - PACKAGE_ARRAY_LENGTH_SIZE;
    CopyMem (Data, Array + PACKAGE_ARRAY_LENGTH_SIZE, Size);
    Data += Size;
  }
  // Bytes 04 00 00 DF: the end package's 24-bit length and its type.
  static_assert (sizeof (EFI_HII_PACKAGE_HEADER) == sizeof (UINT32), "one word");
  constexpr UINT32 END_PACKAGE = sizeof (EFI_HII_PACKAGE_HEADER) | ((UINT32)EFI_HII_PACKAGE_END << 24);
  WriteUnaligned32 (reinterpret_cast<UINT32 *> (Data), END_PACKAGE);
}

} // namespace

EFI_HII_HANDLE EFIAPI HiiAddPackages (
  IN CONST EFI_GUID         *PackageListGuid,
  IN EFI_HANDLE DeviceHandle OPTIONAL,
  ...)
{
  ASSERT (PackageListGuid != NULL);
  // The HII services constructor only asserts a protocol it could not find and leaves its
  // pointer null: every operation here answers its failure then instead of calling through it.
  if ((PackageListGuid == NULL) || (gHiiDatabase == NULL)) {
    return NULL;
  }

  va_list Args;
  va_start (Args, DeviceHandle);
  UINT32 PackagesLength = PackagesSize (Args);
  va_end (Args);
  if (PackagesLength == 0) {
    return NULL;
  }

  // The database keeps its own copy: the built list lives only for the call.
  UINT32                                  PackageLength = PackagesLength + LIST_OVERHEAD;
  POOL_GUARD<EFI_HII_PACKAGE_LIST_HEADER> PackageList (AllocateZeroPool (PackageLength));
  if (!PackageList) {
    return NULL;
  }
  CopyGuid (&PackageList->PackageListGuid, PackageListGuid);
  PackageList->PackageLength = PackageLength;
  va_start (Args, DeviceHandle);
  CopyPackages (reinterpret_cast<UINT8 *> (PackageList.Get () + 1), Args);
  va_end (Args);

  // The database tells the list by the handle it gives back.
  EFI_HII_HANDLE HiiHandle = NULL;
  EFI_STATUS     Status    = gHiiDatabase->NewPackageList (gHiiDatabase, PackageList.Get (), DeviceHandle, &HiiHandle);
  return EFI_ERROR (Status) ? NULL : HiiHandle;
}

VOID EFIAPI HiiRemovePackages (IN EFI_HII_HANDLE HiiHandle)
{
  ASSERT (HiiHandle != NULL);
  if (gHiiDatabase == NULL) {
    return;
  }
  EFI_STATUS Status = gHiiDatabase->RemovePackageList (gHiiDatabase, HiiHandle);
  ASSERT_EFI_ERROR (Status);
}

EFI_STATUS EFIAPI GetHandlePackageListGuid (IN EFI_HII_HANDLE Handle, OUT EFI_GUID *Guid)
{
  ASSERT (Guid != NULL);
  ASSERT (Handle != NULL);
  if (gHiiDatabase == NULL) {
    return EFI_UNSUPPORTED;
  }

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
  if (gHiiDatabase == NULL) {
    return NULL;
  }
  UINTN          HandleBufferLength = 0;
  EFI_HII_HANDLE Scratch            = NULL;
  EFI_STATUS     Status             = gHiiDatabase->ListPackageLists (gHiiDatabase, EFI_HII_PACKAGE_TYPE_ALL, NULL,
                                                                      &HandleBufferLength, &Scratch);
  if (Status != EFI_BUFFER_TOO_SMALL) {
    return NULL;
  }

  // Room for the listed bytes rounded up to whole handles, and one slot more that ends the array. Only whole
  // handles count: a length that is no multiple of a handle leaves its tail out.
  if (HandleBufferLength > MAX_UINTN - 2 * sizeof (EFI_HII_HANDLE)) {
    return NULL;
  }
  UINTN                      Slots = (HandleBufferLength + sizeof (EFI_HII_HANDLE) - 1) / sizeof (EFI_HII_HANDLE) + 1;
  POOL_GUARD<EFI_HII_HANDLE> Handles (AllocateZeroPool (Slots * sizeof (EFI_HII_HANDLE)));
  if (!Handles) {
    return NULL;
  }
  UINTN Listed = HandleBufferLength;
  Status       = gHiiDatabase->ListPackageLists (gHiiDatabase, EFI_HII_PACKAGE_TYPE_ALL, NULL, &Listed, Handles.Get ());
  if (EFI_ERROR (Status)) {
    return NULL;
  }
  UINTN Count           = ((Listed < HandleBufferLength) ? Listed : HandleBufferLength) / sizeof (EFI_HII_HANDLE);
  Handles.Get ()[Count] = NULL;

  if (PackageListGuid == NULL) {
    return Handles.Release ();
  }

  // Keep the matching handles, in their order, at the front of the same array.
  EFI_HII_HANDLE *List = Handles.Get ();
  UINTN           Kept = 0;
  for (UINTN Index = 0; (Index < Count) && (List[Index] != NULL); Index++) {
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

// The HII handle of the first package list registered for DriverHandle, or null when the driver
// registered none. No list at all (an empty database, or one that cannot be listed) is EFI_NOT_FOUND.
NO_INLINE EFI_STATUS FindPackageListOfDriver (IN EFI_HANDLE DriverHandle, OUT EFI_HII_HANDLE *HiiHandle)
{
  *HiiHandle = NULL;
  POOL_GUARD<EFI_HII_HANDLE> Handles (HiiGetHiiHandles (NULL));
  if (!Handles) {
    return EFI_NOT_FOUND;
  }
  for (UINTN Index = 0; Handles.Get ()[Index] != NULL; Index++) {
    EFI_HANDLE Owner;
    EFI_STATUS Status = gHiiDatabase->GetPackageListHandle (gHiiDatabase, Handles.Get ()[Index], &Owner);
    if (EFI_ERROR (Status)) {
      // A list whose driver cannot be told may be this driver's: checking or defaulting nothing would pass for success.
      return Status;
    }
    if (Owner == DriverHandle) {
      *HiiHandle = Handles.Get ()[Index];
      break;
    }
  }
  return EFI_SUCCESS;
}

// Exports one package list into a new pool buffer.
EFI_STATUS ExportPackageList (IN EFI_HII_HANDLE HiiHandle, OUT UINT8 **PackageList, OUT UINTN *Length)
{
  UINTN      Size   = 0;
  EFI_STATUS Status = gHiiDatabase->ExportPackageLists (gHiiDatabase, HiiHandle, &Size, NULL);
  if (Status != EFI_BUFFER_TOO_SMALL) {
    // A refused probe is the database's failure; one that answers success without a buffer is not a list.
    return EFI_ERROR (Status) ? Status : EFI_INVALID_PARAMETER;
  }
  POOL_GUARD<UINT8> Buffer (AllocatePool (Size));
  if (!Buffer) {
    return EFI_OUT_OF_RESOURCES;
  }
  Status = gHiiDatabase->ExportPackageLists (gHiiDatabase, HiiHandle, &Size, reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER *> (Buffer.Get ()));
  if (EFI_ERROR (Status)) {
    return Status;
  }
  *PackageList = Buffer.Release ();
  *Length      = Size;
  return EFI_SUCCESS;
}
