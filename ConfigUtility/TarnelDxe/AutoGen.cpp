// The module's entry lists. A failing constructor or destructor is only asserted (file "AutoGen",
// the line of its row); the list goes on, and the driver entry runs whatever the constructors
// returned.
#define TARNEL_SOURCE_PATH  "AutoGen"

#include "AutoGen.h"
#include <Library/DebugLib.h>

const UINT32  _gUefiDriverRevision     = 0;
const UINT8   _gDriverUnloadImageCount = 0;

namespace {

// A row: the function and the line its assertion reports. An image without assertions keeps no
// lines, so its rows are the functions alone.
struct LIBRARY_CALL {
  EFI_IMAGE_ENTRY_POINT  Function;
#if !defined(TARNEL_RELEASE)
  UINT32                 Line;
#endif
};

#if defined(TARNEL_RELEASE)
#define LIBRARY_CALL_ROW(Function, Line)  { Function }
#else
#define LIBRARY_CALL_ROW(Function, Line)  { Function, Line }
#endif

// Line 363 belonged to a constructor with no work; it is left out.
constexpr LIBRARY_CALL  mLibraryConstructors[] = {
  LIBRARY_CALL_ROW (UefiBootServicesTableLibConstructor, 357),
  LIBRARY_CALL_ROW (UefiRuntimeServicesTableLibConstructor, 360),
  LIBRARY_CALL_ROW (HobLibConstructor, 366),
  LIBRARY_CALL_ROW (DebugMessageLevelLibConstructor, 369),
  LIBRARY_CALL_ROW (UefiHiiServicesLibConstructor, 372),
  LIBRARY_CALL_ROW (FlashMapLibConstructor, 375),
  LIBRARY_CALL_ROW (PavoRegistrationLibConstructor, 378),
  LIBRARY_CALL_ROW (DxeVariableLibConstructor, 381),
};

// The libraries with destructors, in the reverse of their construction.
constexpr LIBRARY_CALL  mLibraryDestructors[] = {
  LIBRARY_CALL_ROW (DxeVariableLibDestructor, 425),
  LIBRARY_CALL_ROW (PavoRegistrationLibDestructor, 428),
  LIBRARY_CALL_ROW (FlashMapLibDestructor, 431),
  LIBRARY_CALL_ROW (DebugMessageLevelLibDestructor, 434),
};

template <UINTN N>
VOID RunLibraryCalls (const LIBRARY_CALL (&Calls)[N], EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable)
{
  for (const LIBRARY_CALL &Call : Calls) {
    EFI_STATUS Status = Call.Function (ImageHandle, SystemTable);
#if !defined(TARNEL_RELEASE)
    ASSERT_EFI_ERROR_AT (Status, Call.Line);
#else
    (VOID)Status;
#endif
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
