// "fidelity [PREFIX]": the fidelity catalogue (Fidelity.cpp) in the firmware the harness runs in,
// its lines on the serial console beside the harness's own.
#include "Fidelity.h"
#include "Harness.h"

#include <Guid/TarnelConfig.h>
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>

namespace {

constexpr CHAR16 kDriverFile[] = u"\\tarnel\\TarnelDxe.efi";

EFI_SET_VARIABLE mFirmwareSetVariable;   // set while ApeiConfig is protected

// A fresh image from the boot disk for every start, as the dispatcher loads one per driver.
EFI_STATUS StartDriver (VOID)
{
  VOID       *File  = NULL;
  UINTN      Size   = 0;
  EFI_STATUS Status = ReadBootFile (kDriverFile, &File, &Size);
  if (EFI_ERROR (Status)) {
    return Status;
  }
  EFI_HANDLE Image = NULL;
  Status = gBS->LoadImage (FALSE, gImageHandle, NULL, File, Size, &Image);
  FreePool (File);
  return EFI_ERROR (Status) ? Status : gBS->StartImage (Image, NULL, NULL);
}

EFI_STATUS EFIAPI RefuseRecordWrites (IN CHAR16 *Name, IN EFI_GUID *Guid, IN UINT32 Attributes, IN UINTN Size, IN VOID *Data)
{
  if ((StrCmp (Name, TARNEL_VARIABLE_NAME) == 0) && CompareGuid (Guid, &gTarnelVariableGuid)) {
    return EFI_WRITE_PROTECTED;
  }
  return mFirmwareSetVariable (Name, Guid, Attributes, Size, Data);
}

// Firmware here closes its variable policy interface before any boot program runs: the
// protection is a filter in front of the runtime SetVariable, which the driver calls through.
VOID ProtectRecord (IN BOOLEAN Protect)
{
  if (Protect == (mFirmwareSetVariable != NULL)) {
    return;
  }
  if (Protect) {
    mFirmwareSetVariable = gRT->SetVariable;
    gRT->SetVariable     = RefuseRecordWrites;
  } else {
    gRT->SetVariable     = mFirmwareSetVariable;
    mFirmwareSetVariable = NULL;
  }
  gRT->Hdr.CRC32 = 0;
  UINT32 Crc = 0;
  gBS->CalculateCrc32 (gRT, gRT->Hdr.HeaderSize, &Crc);
  gRT->Hdr.CRC32 = Crc;
}

// Every start loads an image of its own: nothing of one is left for the next.
VOID ForgetDriver (VOID) {}

}  // namespace

EFI_STATUS StepFidelity (IN CONST CHAR8 *Args)
{
  static constexpr FIDELITY_SIDE kSide = { HarnessWrite, StartDriver, ProtectRecord, ForgetDriver };
  while (*Args == ' ') {
    Args++;
  }
  FidelityRun (&kSide, Args);
  ProtectRecord (FALSE);
  return EFI_SUCCESS;
}
