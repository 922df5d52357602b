// HOB list walking (the DXE HOB library).
#include <Library/BaseMemoryLib.h>
#include <Library/DebugLib.h>
#include <Library/HobLib.h>

namespace {

// Set by HobLibConstructor and read through GetHobList; until the constructor has run, the
// searches from the list start find nothing.
VOID *mHobList = nullptr;

bool IsWalkable (const EFI_HOB_GENERIC_HEADER *Hob)
{
  return Hob->HobLength >= sizeof (EFI_HOB_GENERIC_HEADER);
}

} // namespace

EFI_STATUS EFIAPI HobLibConstructor (IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable)
{
  (VOID) ImageHandle;
  VOID *HobList = nullptr;
  if ((SystemTable != nullptr) && (SystemTable->ConfigurationTable != nullptr)) {
    for (UINTN Index = 0; Index < SystemTable->NumberOfTableEntries; Index++) {
      if (CompareGuid (&gEfiHobListGuid, &SystemTable->ConfigurationTable[Index].VendorGuid)) {
        HobList = SystemTable->ConfigurationTable[Index].VendorTable;
        break;
      }
    }
  }
  mHobList = HobList;
  ASSERT (mHobList != nullptr);
  return EFI_SUCCESS;
}

VOID *EFIAPI GetHobList (VOID)
{
  ASSERT (mHobList != nullptr);
  return mHobList;
}

VOID *EFIAPI GetNextHob (IN UINT16 Type, IN CONST VOID *HobStart)
{
  if (HobStart == nullptr) {
    return nullptr;
  }
  auto *Hob = static_cast<const EFI_HOB_GENERIC_HEADER *> (HobStart);
  while (!END_OF_HOB_LIST (Hob)) {
    if (!IsWalkable (Hob)) {
      // A broken length would keep the walk in place for ever.
      return nullptr;
    }
    if (Hob->HobType == Type) {
      return const_cast<EFI_HOB_GENERIC_HEADER *> (Hob);
    }
    Hob = reinterpret_cast<const EFI_HOB_GENERIC_HEADER *> (reinterpret_cast<const UINT8 *> (Hob) + Hob->HobLength);
  }
  return nullptr;
}

VOID *EFIAPI GetFirstHob (IN UINT16 Type)
{
  // A null list is passed on and comes back as null from GetNextHob.
  return GetNextHob (Type, GetHobList ());
}

VOID *EFIAPI GetNextGuidHob (IN CONST EFI_GUID *Guid, IN CONST VOID *HobStart)
{
  // One search call for the first GUID HOB and each next one.
  EFI_HOB_GENERIC_HEADER *Hob;
  while ((Hob = static_cast<EFI_HOB_GENERIC_HEADER *> (GetNextHob (EFI_HOB_TYPE_GUID_EXTENSION, HobStart))) != nullptr) {
    if ((Hob->HobLength >= sizeof (EFI_HOB_GUID_TYPE)) &&
        CompareGuid (Guid, &reinterpret_cast<EFI_HOB_GUID_TYPE *> (Hob)->Name))
    {
      return Hob;
    }
    HobStart = GET_NEXT_HOB (Hob);
  }
  return nullptr;
}

VOID *EFIAPI GetFirstGuidHob (IN CONST EFI_GUID *Guid)
{
  return GetNextGuidHob (Guid, GetHobList ());
}
