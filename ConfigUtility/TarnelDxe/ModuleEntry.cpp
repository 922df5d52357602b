// The image entry the dispatcher calls once.
#include <Library/UefiDriverEntryPoint.h>

extern "C" EFI_STATUS EFIAPI _ModuleEntryPoint (IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable)
{
  if ((_gUefiDriverRevision != 0) && (SystemTable->Hdr.Revision < _gUefiDriverRevision)) {
    return EFI_INCOMPATIBLE_VERSION;
  }

  ProcessLibraryConstructorList (ImageHandle, SystemTable);

  // _gDriverUnloadImageCount is 0: the module has no unload function, so nothing is put on its
  // loaded-image protocol.

  EFI_STATUS Status = ProcessModuleEntryPointList (ImageHandle, SystemTable);
  if (EFI_ERROR (Status)) {
    ProcessLibraryDestructorList (ImageHandle, SystemTable);
  }
  return Status;
}
