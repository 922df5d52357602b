// The module's entry lists. A failing constructor or destructor is only asserted (file "AutoGen",
// the line of its call); the list goes on, and the driver entry runs whatever the constructors
// returned.
#define TARNEL_SOURCE_PATH "AutoGen"

#include "AutoGen.h"
#include <Library/DebugLib.h>

const UINT32 _gUefiDriverRevision     = 0;
const UINT8  _gDriverUnloadImageCount = 0;

// One call of a list and its assertion line. The lists are direct calls, not tables of function
// pointers: a table costs constant data and base relocations, and it keeps the link from inlining
// what each library does at its call.
#define LIBRARY_CALL(Function, Line)                                 \
  do {                                                               \
    EFI_STATUS LibraryStatus_ = Function (ImageHandle, SystemTable); \
    ASSERT_EFI_ERROR_AT (LibraryStatus_, Line);                      \
  } while (FALSE)

// Line 363 belonged to a constructor with no work; it is left out.
VOID EFIAPI ProcessLibraryConstructorList (IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable)
{
  LIBRARY_CALL (UefiBootServicesTableLibConstructor, 357);
  LIBRARY_CALL (UefiRuntimeServicesTableLibConstructor, 360);
  LIBRARY_CALL (HobLibConstructor, 366);
  LIBRARY_CALL (DebugMessageLevelLibConstructor, 369);
  LIBRARY_CALL (UefiHiiServicesLibConstructor, 372);
  LIBRARY_CALL (FlashMapLibConstructor, 375);
  LIBRARY_CALL (PavoRegistrationLibConstructor, 378);
  LIBRARY_CALL (DxeVariableLibConstructor, 381);
}

EFI_STATUS EFIAPI ProcessModuleEntryPointList (IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable)
{
  return TarnelInit (ImageHandle, SystemTable);
}

// The libraries with destructors, in the reverse of their construction.
VOID EFIAPI ProcessLibraryDestructorList (IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable)
{
  LIBRARY_CALL (DxeVariableLibDestructor, 425);
  LIBRARY_CALL (PavoRegistrationLibDestructor, 428);
  LIBRARY_CALL (FlashMapLibDestructor, 431);
  LIBRARY_CALL (DebugMessageLevelLibDestructor, 434);
}
