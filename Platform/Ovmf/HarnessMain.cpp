// Entry of the harness: listens to status codes, runs the scenario file's steps, powers off.
#include "Harness.h"

#include <Library/BaseLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>
#include <Protocol/SimpleFileSystem.h>

namespace {

constexpr CHAR16 kScenarioPath[] = u"\\tarnel\\scenario.txt";
// QEMU's isa-debug-exit device at this port ends the run with exit code (value << 1) | 1.
constexpr UINT16 kDebugExitPort  = 0xF4;
constexpr UINT8  kDebugExitDone  = 0x10;   // exit code 33: the harness ran to its end

EFI_STATUS ReadFromVolume (EFI_HANDLE Handle, CONST CHAR16 *Path, VOID **Buffer, UINTN *Size)
{
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *FileSystem;
  EFI_STATUS Status = gBS->HandleProtocol (Handle, &gEfiSimpleFileSystemProtocolGuid, reinterpret_cast<VOID **>(&FileSystem));
  if (EFI_ERROR (Status)) {
    return Status;
  }
  EFI_FILE_PROTOCOL *Root;
  Status = FileSystem->OpenVolume (FileSystem, &Root);
  if (EFI_ERROR (Status)) {
    return Status;
  }
  EFI_FILE_PROTOCOL *File;
  Status = Root->Open (Root, &File, const_cast<CHAR16 *>(Path), EFI_FILE_MODE_READ, 0);
  Root->Close (Root);
  if (EFI_ERROR (Status)) {
    return Status;
  }
  UINT8 InfoBuffer[sizeof (EFI_FILE_INFO) + 512];
  UINTN InfoSize = sizeof (InfoBuffer);
  Status = File->GetInfo (File, &gEfiFileInfoGuid, &InfoSize, InfoBuffer);
  if (EFI_ERROR (Status)) {
    File->Close (File);
    return Status;
  }
  UINTN FileSize = (UINTN)reinterpret_cast<EFI_FILE_INFO *>(InfoBuffer)->FileSize;
  // One spare byte so text files can be NUL-terminated by the reader.
  UINT8 *Data = static_cast<UINT8 *>(AllocateZeroPool (FileSize + 1));
  if (Data == NULL) {
    File->Close (File);
    return EFI_OUT_OF_RESOURCES;
  }
  UINTN ReadSize = FileSize;
  Status = File->Read (File, &ReadSize, Data);
  File->Close (File);
  if (EFI_ERROR (Status) || (ReadSize != FileSize)) {
    FreePool (Data);
    return EFI_ERROR (Status) ? Status : EFI_DEVICE_ERROR;
  }
  *Buffer = Data;
  *Size   = FileSize;
  return EFI_SUCCESS;
}

VOID PowerOff (VOID)
{
  __asm__ __volatile__ ("outb %0, %1" : : "a" (kDebugExitDone), "Nd" (kDebugExitPort));
  // No exit device (a person's QEMU): power off the ordinary way.
  gRT->ResetSystem (EfiResetShutdown, EFI_SUCCESS, 0, NULL);
}

VOID RunScenario (CHAR8 *Text)
{
  UINTN Steps  = 0;
  UINTN Failed = 0;
  for (CHAR8 *Line = Text; *Line != '\0';) {
    CHAR8 *End = Line;
    while ((*End != '\0') && (*End != '\n')) {
      End++;
    }
    CHAR8 *Next = (*End == '\0') ? End : End + 1;
    *End = '\0';
    if ((End > Line) && (End[-1] == '\r')) {
      End[-1] = '\0';
    }
    if ((*Line != '\0') && (*Line != '#')) {
      HarnessPrint ("TARNEL-STEP %a\n", Line);
      Steps++;
      if (EFI_ERROR (RunStep (Line))) {
        Failed++;
      }
    }
    Line = Next;
  }
  HarnessPrint ("TARNEL-DONE steps=%u unknown=%u\n", (UINT32)Steps, (UINT32)Failed);
}

}  // namespace

EFI_STATUS ReadBootFile (IN CONST CHAR16 *Path, OUT VOID **Buffer, OUT UINTN *Size)
{
  UINTN      HandleCount = 0;
  EFI_HANDLE *Handles    = NULL;
  EFI_STATUS Status      = gBS->LocateHandleBuffer (ByProtocol, &gEfiSimpleFileSystemProtocolGuid, NULL, &HandleCount, &Handles);
  if (EFI_ERROR (Status)) {
    return Status;
  }
  Status = EFI_NOT_FOUND;
  for (UINTN Index = 0; (Index < HandleCount) && EFI_ERROR (Status); Index++) {
    Status = ReadFromVolume (Handles[Index], Path, Buffer, Size);
  }
  FreePool (Handles);
  return Status;
}

extern "C" EFI_STATUS EFIAPI HarnessMain (IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable)
{
  UefiBootServicesTableLibConstructor (ImageHandle, SystemTable);
  UefiRuntimeServicesTableLibConstructor (ImageHandle, SystemTable);
  // The boot manager arms a watchdog for boot options; a person in the browser needs no limit,
  // and the runner has its own.
  gBS->SetWatchdogTimer (0, 0, 0, NULL);

  HarnessPrint ("\nTARNEL-HARNESS start\n");
  EFI_STATUS Status = StatusCodeLogStart ();
  HarnessPrint ("TARNEL-RESULT listener status=%r\n", Status);

  VOID  *Scenario = NULL;
  UINTN ScenarioSize = 0;
  Status = ReadBootFile (kScenarioPath, &Scenario, &ScenarioSize);
  if (EFI_ERROR (Status)) {
    HarnessPrint ("TARNEL-RESULT scenario status=%r\n", Status);
    HarnessPrint ("TARNEL-DONE steps=0 unknown=0\n");
  } else {
    RunScenario (static_cast<CHAR8 *>(Scenario));
    FreePool (Scenario);
  }

  StepsCleanup ();
  StatusCodeLogStop ();
  PowerOff ();
  return EFI_SUCCESS;
}
