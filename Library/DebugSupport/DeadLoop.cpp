// The dead loop that names the module before it halts, so that a log shows which image stopped
// and where: "Module[TarnelDxe.efi], base:offset".
#include <Uefi.h>
#include <Library/BaseMemoryLib.h>
#include <Library/DebugLib.h>
#include <Library/PeCoffGetEntryPointLib.h>
#include <Library/ReportStatusCodeLib.h>
#include <Pi/PeImage.h>

namespace {

constexpr UINT32 DEAD_LOOP_LEVEL         = DEBUG_ERROR | 0x08000000;
constexpr UINTN  MODULE_SEARCH_STEP      = 16;
constexpr UINTN  MODULE_SEARCH_PROBES    = 0x200000 / MODULE_SEARCH_STEP;
constexpr UINTN  MODULE_NAME_BUFFER_SIZE = 256;
// Room kept behind the name in GetModuleNameFromPdb's buffer: ".efi", the NUL, and slack.
constexpr UINTN MODULE_NAME_RESERVE = 10;

UINT16 ReadSignature (UINTN Address)
{
  return *(volatile CONST UINT16 *)Address;
}

} // namespace

EFI_STATUS EFIAPI GetModuleNameFromPdb (IN VOID *ImageBase, OUT CHAR8 *Buffer, IN UINTN Size)
{
  // Below MODULE_NAME_RESERVE the limit Size - 10 would wrap around.
  if ((ImageBase == NULL) || (Buffer == NULL) || (Size < MODULE_NAME_RESERVE)) {
    return EFI_INVALID_PARAMETER;
  }
  auto *Path = (CONST CHAR8 *)PeCoffLoaderGetPdbPointer (ImageBase);
  if (Path == NULL) {
    return EFI_NOT_FOUND;
  }
  UINTN Limit = Size - MODULE_NAME_RESERVE;

  UINTN Start = 0;
  for (UINTN Index = 0; (Index < Limit) && (Path[Index] != '\0'); Index++) {
    if ((Path[Index] == '\\') || (Path[Index] == '/')) {
      Start = Index + 1;
    }
  }

  // The base name ends at its first '.' (or at the NUL); it must end below Limit.
  CONST CHAR8 *Name   = Path + Start;
  UINTN        Length = 0;
  while ((Length < Limit) && (Name[Length] != '.') && (Name[Length] != '\0')) {
    Length++;
  }
  if (Length >= Limit) {
    return EFI_NOT_FOUND;
  }
  CopyMem (Buffer, Name, Length);
  CopyMem (Buffer + Length, ".efi", sizeof (".efi"));
  return EFI_SUCCESS;
}

VOID EFIAPI PrintCallerModule (IN UINTN CallerAddress)
{
  if (CallerAddress == 0) {
    return;
  }
  // An image starts with "MZ" on a 16-byte boundary; look for it up to 2 MiB below the caller.
  UINTN Base  = 0;
  UINTN Probe = CallerAddress & ~(UINTN)(MODULE_SEARCH_STEP - 1);
  for (UINTN Count = 0; (Count < MODULE_SEARCH_PROBES) && (Probe != 0); Count++, Probe -= MODULE_SEARCH_STEP) {
    if (ReadSignature (Probe) == EFI_IMAGE_DOS_SIGNATURE) {
      Base = Probe;
      break;
    }
  }
  // %x shows the low 32 bits of the addresses, as the firmware's logs do.
  if (Base == 0) {
    DEBUG ((DEAD_LOOP_LEVEL, "Cannot find Module base address...\n"));
    return;
  }

  CHAR8 Name[MODULE_NAME_BUFFER_SIZE];
  ZeroMem (Name, sizeof (Name));
  if (!EFI_ERROR (GetModuleNameFromPdb ((VOID *)Base, Name, sizeof (Name)))) {
    DEBUG ((DEAD_LOOP_LEVEL, "Module[%a], 0x%x:0x%x\n", Name, (UINT32)Base, (UINT32)(CallerAddress - Base)));
  } else {
    DEBUG ((DEAD_LOOP_LEVEL, "Module[%g], 0x%x:0x%x\n", &gEfiCallerIdGuid, (UINT32)Base, (UINT32)(CallerAddress - Base)));
  }
}

// Kept out of line so that the return address is one inside the caller.
__attribute__ ((noinline)) VOID EFIAPI CpuDeadLoop (VOID)
{
  UINTN CallerAddress = (UINTN)__builtin_return_address (0);
  DEBUG ((DEAD_LOOP_LEVEL, "CpuDeadLoop, Caller address: 0x%x\n", (UINT32)CallerAddress));
  PrintCallerModule (CallerAddress);

  // A debugger ends the loop by writing a non-zero value into Index.
  volatile UINTN Index = 0;
  while (Index == 0) {
  }
}
