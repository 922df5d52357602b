// The HOB list: located once by the constructor, walked by type or by GUID.
//
// A walk ends at the end-of-list HOB, and also at a HOB whose length is shorter than its generic
// header (0 included), since stepping over it would never advance. GUID lookups pass over a GUID
// HOB too short to hold its name.
#pragma once

#include <Uefi.h>
#include <Pi/PiHob.h>

// Finds the HOB list in the system configuration table (asserts when it is absent).
EFI_STATUS EFIAPI HobLibConstructor (IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable);

VOID *EFIAPI GetHobList (VOID);
// The first HOB of Type at or after HobStart, or NULL.
VOID *EFIAPI GetNextHob (IN UINT16 Type, IN CONST VOID *HobStart);
VOID *EFIAPI GetFirstHob (IN UINT16 Type);
// The first GUID extension HOB named Guid at or after HobStart, or NULL. To go on past a found
// HOB, pass GET_NEXT_HOB (Hob).
VOID *EFIAPI GetNextGuidHob (IN CONST EFI_GUID *Guid, IN CONST VOID *HobStart);
VOID *EFIAPI GetFirstGuidHob (IN CONST EFI_GUID *Guid);
