// The flash device map reader. The map is read afresh from the PCD on every call and never written; every
// region handed out has been hashed again for that call.
#include <Uefi.h>
#include <Guid/FlashMap.h>
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/FlashMapLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/PcdLib.h>
#include <Library/PoolGuard.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiLib.h>
#include <Protocol/GetPcdInfo.h>
#include <Protocol/Hash.h>
#include <Protocol/SmmBase2.h>

#include "FlashMapInternal.h"

BOOLEAN                mFlashMapInSmm;
EFI_SMM_SYSTEM_TABLE2 *mFlashMapSmst;
EFI_EVENT              mFlashMapExitBootEvent;
BOOLEAN                mFlashMapAtRuntime;

namespace {

// What a walk needs to know about a map whose header has been checked.
struct FLASH_MAP_VIEW {
  CONST UINT8     *Map;
  FLASH_MAP_HEADER Header;
};

CONST UINT8 *FlashMapFromPcd (
  VOID)
{
  UINT64 Address = LibPcdGetEx64 (&gFlashMapTokenSpaceGuid, PCD_FLASH_MAP_ADDRESS_TOKEN);

  if (Address == 0) {
    return NULL;
  }

  CONST UINT8 *Map = reinterpret_cast<CONST UINT8 *> (static_cast<UINTN> (Address));

  return (ReadUnaligned32 (reinterpret_cast<CONST UINT32 *> (Map)) == FLASH_MAP_SIGNATURE) ? Map : NULL;
}

// Every entry the walk visits must hold its fixed fields and a SHA-256 digest inside MapSize. This also keeps
// the entry count away from a division by zero and the walk from standing still.
BOOLEAN FlashMapLayoutValid (
  IN CONST FLASH_MAP_HEADER &Header)
{
  if ((Header.EntrySize < sizeof (FLASH_MAP_ENTRY)) || (Header.EntryOffset > Header.MapSize)) {
    return FALSE;
  }

  if (Header.EntryOffset == Header.MapSize) {
    return TRUE;
  }

  UINT64 LastEntry = Header.EntryOffset +
                     static_cast<UINT64> ((Header.MapSize - Header.EntryOffset - 1) / Header.EntrySize) * Header.EntrySize;

  return (LastEntry + sizeof (FLASH_MAP_ENTRY) <= Header.MapSize) ? TRUE : FALSE;
}

// The checks that begin FlashMapGetEntryCount and FlashMapFindEntry, in their order, after the test
// for the end of boot services that each public operation makes first.
EFI_STATUS FlashMapOpen (
  OUT FLASH_MAP_VIEW &View)
{
  CONST UINT8 *Map = FlashMapFromPcd ();

  if (Map == NULL) {
    return EFI_NOT_FOUND;
  }

  if (!FlashMapHeaderChecksumValid (Map)) {
    return EFI_SECURITY_VIOLATION;
  }

  CopyMem (&View.Header, Map, sizeof (View.Header));
  if (!FlashMapLayoutValid (View.Header)) {
    return EFI_NOT_FOUND;
  }

  View.Map = Map;
  return EFI_SUCCESS;
}

// Every entry a map of 32-bit size can hold is counted: cut to 8 bits, 256 entries would count as none.
UINT32 FlashMapEntryCount (
  IN CONST FLASH_MAP_VIEW &View)
{
  return (View.Header.MapSize - View.Header.EntryOffset) / View.Header.EntrySize;
}

// The Instance-th entry of RegionType in a map that FlashMapOpen checked, its region verified. Callers build
// addresses from this view's header only: a second read of the PCD or the map could answer another map, or
// none, after this one was checked.
EFI_STATUS FlashMapFindInView (
  IN CONST FLASH_MAP_VIEW &View,
  IN CONST EFI_GUID       *RegionType,
  IN UINTN                 Instance,
  OUT FLASH_MAP_ENTRY     &Result)
{
  // Looked up for every lookup, also for regions that will not be verified.
  EFI_HASH_PROTOCOL *Hash;

  if (EFI_ERROR (FlashMapLocateProtocol (&gEfiHashProtocolGuid, reinterpret_cast<VOID **> (&Hash)))) {
    return EFI_NOT_READY;
  }

  if (Instance == 0) {
    return EFI_INVALID_PARAMETER;
  }

  FLASH_MAP_ENTRY Entry;
  UINTN           Matches = 0;
  BOOLEAN         Found   = FALSE;

  for (UINT64 EntryStart = View.Header.EntryOffset; EntryStart < View.Header.MapSize; EntryStart += View.Header.EntrySize) {
    CopyMem (&Entry, View.Map + EntryStart, sizeof (Entry));
    if (CompareGuid (&Entry.RegionType, RegionType) && (++Matches == Instance)) {
      Found = TRUE;
      break;
    }
  }

  if (!Found) {
    return EFI_NOT_FOUND;
  }

  if ((Entry.Attributes & FLASH_MAP_ATTRIBUTE_UNVERIFIED) == 0) {
    EFI_STATUS Status = FlashMapVerifyRegion (
      Hash,
      View.Header.HashMethod,
      Entry.Digest,
      sizeof (Entry.Digest),
      View.Header.BaseAddress + Entry.RegionOffset,
      Entry.RegionSize);
    if (EFI_ERROR (Status)) {
      return EFI_SECURITY_VIOLATION;
    }
  }

  CopyMem (&Result, &Entry, sizeof (Entry));
  return EFI_SUCCESS;
}

} // namespace

BOOLEAN EFIAPI FlashMapHeaderChecksumValid (
  IN CONST VOID *Map)
{
  CONST UINT8 *Bytes = static_cast<CONST UINT8 *> (Map);
  UINT8        Sum   = 0;

  for (UINTN Index = 0; Index < sizeof (FLASH_MAP_HEADER); Index++) {
    Sum = static_cast<UINT8> (Sum + Bytes[Index]);
  }

  return (Sum == 0) ? TRUE : FALSE;
}

EFI_STATUS EFIAPI FlashMapLocateProtocol (
  IN EFI_GUID *Protocol,
  OUT VOID   **Interface)
{
  EFI_STATUS Status;

  if (mFlashMapSmst != NULL) {
    Status = mFlashMapSmst->SmmLocateProtocol (Protocol, NULL, Interface);
  } else {
    Status = gBS->LocateProtocol (Protocol, NULL, Interface);
  }

  if (EFI_ERROR (Status)) {
    *Interface = NULL;
    return Status;
  }

  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FlashMapVerifyRegion (
  IN CONST EFI_HASH_PROTOCOL *Hash,
  IN UINT8                    HashMethod,
  IN CONST UINT8             *Expected,
  IN UINTN                    ExpectedSize,
  IN UINT64                   Address,
  IN UINT64                   Length)
{
  if ((Hash == NULL) || (Expected == NULL) || (Address == 0)) {
    return EFI_INVALID_PARAMETER;
  }

  if (HashMethod != FLASH_MAP_HASH_SHA256) {
    return EFI_UNSUPPORTED;
  }

  UINTN      HashSize = 0;
  EFI_STATUS Status   = Hash->GetHashSize (Hash, &gEfiHashAlgorithmSha256Guid, &HashSize);

  if (EFI_ERROR (Status)) {
    return Status;
  }

  // A digest the entry cannot hold would be compared with bytes beyond it, and an empty one would compare equal
  // without looking at the region.
  if ((HashSize == 0) || (HashSize > ExpectedSize)) {
    return EFI_BAD_BUFFER_SIZE;
  }

  POOL_GUARD<UINT8> Digest (AllocatePool (HashSize));

  if (!Digest) {
    return EFI_OUT_OF_RESOURCES;
  }

  EFI_HASH_OUTPUT Output;

  Output.Sha256Hash = reinterpret_cast<EFI_SHA256_HASH *> (Digest.Get ());
  Status            = Hash->Hash (
               Hash,
               &gEfiHashAlgorithmSha256Guid,
               FALSE,
               reinterpret_cast<CONST UINT8 *> (static_cast<UINTN> (Address)),
               Length,
               &Output);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  return (CompareMem (Digest.Get (), Expected, HashSize) == 0) ? EFI_SUCCESS : EFI_SECURITY_VIOLATION;
}

EFI_STATUS EFIAPI FlashMapGetEntryCount (
  OUT UINT32 *Count)
{
  if (mFlashMapAtRuntime) {
    return EFI_UNSUPPORTED;
  }

  FLASH_MAP_VIEW View;
  EFI_STATUS     Status = FlashMapOpen (View);

  if (EFI_ERROR (Status)) {
    return Status;
  }

  *Count = FlashMapEntryCount (View);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FlashMapFindEntry (
  IN CONST EFI_GUID *RegionType,
  IN UINT8           Instance,
  OUT UINT8         *RegionId,
  OUT UINT64        *Offset,
  OUT UINT64        *Size,
  OUT UINT32        *Attributes)
{
  if (mFlashMapAtRuntime) {
    return EFI_UNSUPPORTED;
  }

  FLASH_MAP_VIEW  View;
  FLASH_MAP_ENTRY Entry;
  EFI_STATUS      Status = FlashMapOpen (View);

  if (!EFI_ERROR (Status)) {
    Status = FlashMapFindInView (View, RegionType, Instance, Entry);
  }

  if (EFI_ERROR (Status)) {
    return Status;
  }

  CopyMem (RegionId, Entry.RegionId, sizeof (Entry.RegionId));
  *Offset     = Entry.RegionOffset;
  *Size       = Entry.RegionSize;
  *Attributes = Entry.Attributes;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FlashMapGetRegion (
  IN CONST EFI_GUID *RegionType,
  IN UINT8           Instance,
  OUT UINT64        *Address,
  OUT UINT64        *Size)
{
  if (mFlashMapAtRuntime) {
    return EFI_UNSUPPORTED;
  }

  FLASH_MAP_VIEW  View;
  FLASH_MAP_ENTRY Entry;

  if (EFI_ERROR (FlashMapOpen (View)) || EFI_ERROR (FlashMapFindInView (View, RegionType, Instance, Entry))) {
    return EFI_NOT_FOUND;
  }

  *Address = View.Header.BaseAddress + Entry.RegionOffset;
  *Size    = Entry.RegionSize;
  return EFI_SUCCESS;
}

UINT64 EFIAPI FlashMapGetRegionAddress (
  IN CONST EFI_GUID *RegionType,
  IN UINT8           Instance)
{
  UINT64 Address;
  UINT64 Size;

  return EFI_ERROR (FlashMapGetRegion (RegionType, Instance, &Address, &Size)) ? 0 : Address;
}

UINT64 EFIAPI FlashMapGetRegionSize (
  IN CONST EFI_GUID *RegionType,
  IN UINT8           Instance)
{
  UINT64 Address;
  UINT64 Size;

  return EFI_ERROR (FlashMapGetRegion (RegionType, Instance, &Address, &Size)) ? 0 : Size;
}

namespace {

// The Instance-th store entry (from 1) of StoreId for Sku among the first Count entries of the view,
// leaving out excluded ones; the search stops at the first entry that cannot be read.
BOOLEAN FindSkuStore (
  IN CONST FLASH_MAP_VIEW &View,
  IN UINT32                Count,
  IN UINT16                Sku,
  IN UINT16                StoreId,
  IN UINT8                 Instance,
  OUT FLASH_MAP_ENTRY     &Entry)
{
  UINTN Matches = 0;

  for (UINTN Index = 1; Index <= Count; Index++) {
    if (EFI_ERROR (FlashMapFindInView (View, &gSkuStoreRegionTypeGuid, Index, Entry))) {
      return FALSE;
    }

    SKU_REGION_ID Id;

    CopyMem (&Id, Entry.RegionId, sizeof (Id));
    if (((Id.StoreFlags & SKU_REGION_STORE_FLAG_EXCLUDED) == 0) && (Id.SkuId == Sku) && (Id.StoreId == StoreId)) {
      Matches++;
    }

    if (Matches == Instance) {
      return TRUE;
    }
  }

  return FALSE;
}

} // namespace

EFI_STATUS EFIAPI FlashMapGetSkuRegion (
  IN UINT16   StoreId,
  IN UINT8    Instance,
  OUT UINT64 *Address,
  OUT UINT64 *Size)
{
  if (mFlashMapAtRuntime) {
    return EFI_UNSUPPORTED;
  }

  // Without this, the first store entry of any SKU would count as instance 0.
  if (Instance == 0) {
    return EFI_INVALID_PARAMETER;
  }

  FLASH_MAP_VIEW View;

  if (EFI_ERROR (FlashMapOpen (View))) {
    return EFI_NOT_FOUND;
  }

  CONST UINT32           Count = FlashMapEntryCount (View);
  GET_PCD_INFO_PROTOCOL *PcdInfo;
  UINT16                 Sku = 0;

  if (!EFI_ERROR (FlashMapLocateProtocol (&gGetPcdInfoProtocolGuid, reinterpret_cast<VOID **> (&PcdInfo)))) {
    Sku = static_cast<UINT16> (PcdInfo->GetSku ());
  }

  // The platform's SKU first; when it has no such store, SKU 0. Every entry comes from the one view, so the
  // address is built from the header that was checked.
  FLASH_MAP_ENTRY Entry;
  BOOLEAN         Found = FindSkuStore (View, Count, Sku, StoreId, Instance, Entry);

  if (!Found && (Sku != 0)) {
    Found = FindSkuStore (View, Count, 0, StoreId, Instance, Entry);
  }

  if (!Found) {
    return EFI_NOT_FOUND;
  }

  *Address = View.Header.BaseAddress + Entry.RegionOffset;
  *Size    = Entry.RegionSize;
  return EFI_SUCCESS;
}

UINT64 EFIAPI FlashMapGetSkuRegionAddress (
  IN UINT16 StoreId,
  IN UINT8  Instance)
{
  UINT64 Address;
  UINT64 Size;

  return EFI_ERROR (FlashMapGetSkuRegion (StoreId, Instance, &Address, &Size)) ? 0 : Address;
}

VOID EFIAPI FlashMapExitBootServicesNotify (
  IN EFI_EVENT Event,
  IN VOID     *Context)
{
  (VOID) Event;
  (VOID) Context;
  gBS->CloseEvent (mFlashMapExitBootEvent);
  // Forgotten once closed, so that a later destructor does not close it again.
  mFlashMapExitBootEvent = NULL;
  mFlashMapAtRuntime     = TRUE;
}

EFI_STATUS EFIAPI FlashMapLibConstructor (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE *SystemTable)
{
  (VOID) ImageHandle;
  (VOID) SystemTable;

  EFI_SMM_BASE2_PROTOCOL *SmmBase;

  mFlashMapInSmm = EfiInSmm (&SmmBase);
  if (!mFlashMapInSmm) {
    gBS->CreateEventEx (
      EVT_NOTIFY_SIGNAL,
      TPL_NOTIFY,
      FlashMapExitBootServicesNotify,
      NULL,
      &gEfiEventExitBootServicesGuid,
      &mFlashMapExitBootEvent);
    return EFI_SUCCESS;
  }

  EFI_STATUS Status = SmmBase->GetSmstLocation (SmmBase, &mFlashMapSmst);

  return EFI_ERROR (Status) ? Status : EFI_SUCCESS;
}

EFI_STATUS EFIAPI FlashMapLibDestructor (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE *SystemTable)
{
  (VOID) ImageHandle;
  (VOID) SystemTable;

  if (mFlashMapExitBootEvent != NULL) {
    gBS->CloseEvent (mFlashMapExitBootEvent);
  }

  return EFI_SUCCESS;
}
