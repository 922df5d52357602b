// The module's entry lists. A failing constructor or destructor is only asserted (file "AutoGen",
// the line of its row); the list goes on, and the driver entry runs whatever the constructors
// returned.
#define TARNEL_SOURCE_PATH  "AutoGen"

#include "AutoGen.h"
#include <Library/DebugLib.h>

const UINT32  _gUefiDriverRevision     = 0;
const UINT8   _gDriverUnloadImageCount = 0;

namespace {

struct LIBRARY_CALL {
  EFI_IMAGE_ENTRY_POINT  Function;
  UINT32                 Line;
};

// Line 363 belonged to a constructor with no work; it is left out.
constexpr LIBRARY_CALL  mLibraryConstructors[] = {
  { UefiBootServicesTableLibConstructor,    357 },
  { UefiRuntimeServicesTableLibConstructor, 360 },
  { HobLibConstructor,                      366 },
  { DebugMessageLevelLibConstructor,        369 },
  { UefiHiiServicesLibConstructor,          372 },
  { FlashMapLibConstructor,                 375 },
  { PavoRegistrationLibConstructor,         378 },
  { DxeVariableLibConstructor,              381 },
};

// The libraries with destructors, in the reverse of their construction.
constexpr LIBRARY_CALL  mLibraryDestructors[] = {
  { DxeVariableLibDestructor,       425 },
  { PavoRegistrationLibDestructor,  428 },
  { FlashMapLibDestructor,          431 },
  { DebugMessageLevelLibDestructor, 434 },
};

template <UINTN N>
VOID RunLibraryCalls (const LIBRARY_CALL (&Calls)[N], EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable)
{
  for (const LIBRARY_CALL &Call : Calls) {
    EFI_STATUS Status = Call.Function (ImageHandle, SystemTable);
    ASSERT_EFI_ERROR_AT (Status, Call.Line);
  }
}

}  // namespace

VOID EFIAPI ProcessLibraryConstructorList (IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable)
{
  RunLibraryCalls (mLibraryConstructors, ImageHandle, SystemTable);
}

EFI_STATUS EFIAPI ProcessModuleEntryPointList (IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable)
{
  return TarnelInit (ImageHandle, SystemTable);
}

VOID EFIAPI ProcessLibraryDestructorList (IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable)
{
  RunLibraryCalls (mLibraryDestructors, ImageHandle, SystemTable);
}
