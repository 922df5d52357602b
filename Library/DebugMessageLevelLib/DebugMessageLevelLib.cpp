// The module's run-time debug level: from the DebugMessageConfig variable, from its GUID HOB while
// the variable service is not there yet, else the build default; published on the image handle
// through the debug-mask protocol so that other components can read or replace it.
#include <Uefi.h>
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/DebugLib.h>
#include <Library/DebugMessageLevelLib.h>
#include <Library/DebugPrintErrorLevelLib.h>
#include <Library/HobLib.h>
#include <Protocol/DebugMask.h>

namespace {

EFI_STATUS EFIAPI GetDebugMask (IN EFI_DEBUG_MASK_PROTOCOL *This, IN OUT UINTN *CurrentDebugMask);
EFI_STATUS EFIAPI SetDebugMask (IN EFI_DEBUG_MASK_PROTOCOL *This, IN UINTN NewDebugMask);
VOID EFIAPI       DebugLevelExitBootServicesNotify (IN EFI_EVENT Event, IN VOID *Context);

EFI_SYSTEM_TABLE *mDebugLevelSystemTable;
UINT32            mDebugLevel;
BOOLEAN           mDebugLevelLoaded;
EFI_EVENT         mDebugLevelExitBootEvent;
BOOLEAN           mDebugLevelAtRuntime;

EFI_DEBUG_MASK_PROTOCOL mDebugMask = {
  EFI_DEBUG_MASK_REVISION,
  GetDebugMask,
  SetDebugMask
};

// The level of each PresetLevel, used while CustomLevel is zero; other presets mean no message.
constexpr UINT32 PRESET_LEVELS[] = {
  PcdDebugPrintErrorLevel,
  DEBUG_INFO,
  DEBUG_ERROR,
  DEBUG_WARN,
  0xFFFFFFFF & ~(UINT32)(DEBUG_POOL | DEBUG_PAGE)
};

// The category bytes of a custom level, offsets 5 to 21 of the record, in order. Each level is
// one bit: the image keeps the bit's number.
constexpr UINT32 CATEGORY_LEVELS[] = {
  DEBUG_INIT, DEBUG_WARN, DEBUG_LOAD, DEBUG_FS, DEBUG_INFO, DEBUG_DISPATCH, DEBUG_VARIABLE, DEBUG_BM,
  DEBUG_BLKIO, DEBUG_NET, DEBUG_UNDI, DEBUG_LOADFILE, DEBUG_EVENT, DEBUG_GCD, DEBUG_CACHE,
  DEBUG_VERBOSE, DEBUG_ERROR
};
static_assert (ARRAY_SIZE (CATEGORY_LEVELS) == sizeof (DEBUG_MESSAGE_CONFIG) - offsetof (DEBUG_MESSAGE_CONFIG, Init));

struct CATEGORY_BITS {
  UINT8 Bit[ARRAY_SIZE (CATEGORY_LEVELS)];
};

constexpr CATEGORY_BITS CategoryBits ()
{
  CATEGORY_BITS Bits{};
  for (UINTN Index = 0; Index < ARRAY_SIZE (CATEGORY_LEVELS); Index++) {
    while ((1u << Bits.Bit[Index]) != CATEGORY_LEVELS[Index]) {
      Bits.Bit[Index]++;
    }
  }
  return Bits;
}

constexpr CATEGORY_BITS CATEGORY_BIT_NUMBERS = CategoryBits ();

EFI_STATUS EFIAPI GetDebugMask (IN EFI_DEBUG_MASK_PROTOCOL *This, IN OUT UINTN *CurrentDebugMask)
{
  (VOID) This;
  if (CurrentDebugMask == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  *CurrentDebugMask = mDebugLevel;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SetDebugMask (IN EFI_DEBUG_MASK_PROTOCOL *This, IN UINTN NewDebugMask)
{
  (VOID) This;
  mDebugLevel = (UINT32)NewDebugMask;
  return EFI_SUCCESS;
}

VOID EFIAPI DebugLevelExitBootServicesNotify (IN EFI_EVENT Event, IN VOID *Context)
{
  (VOID) Event;
  (VOID) Context;
  mDebugLevelAtRuntime = TRUE;
}

// The level from the first DebugMessageConfig HOB, when it carries exactly its 8 data bytes.
bool LevelFromHob (UINT32 *Level)
{
  VOID *Hob = GetFirstGuidHob (&gDebugMessageConfigGuid);
  if ((Hob == NULL) || (GET_GUID_HOB_DATA_SIZE (Hob) != DEBUG_MESSAGE_CONFIG_HOB_DATA_SIZE)) {
    return false;
  }
  *Level = ReadUnaligned32 (static_cast<CONST UINT32 *> (GET_GUID_HOB_DATA (Hob)));
  return true;
}

} // namespace

UINT32 EFIAPI DebugMessageConfigToLevel (IN CONST DEBUG_MESSAGE_CONFIG *Config)
{
  if (Config->CustomLevel == 0) {
    return (Config->PresetLevel < ARRAY_SIZE (PRESET_LEVELS)) ? PRESET_LEVELS[Config->PresetLevel] : 0;
  }
  auto  *Categories = &Config->Init;
  UINT32 Level      = 0;
  for (UINTN Index = 0; Index < ARRAY_SIZE (CATEGORY_LEVELS); Index++) {
    if (Categories[Index] != 0) {
      Level |= 1u << CATEGORY_BIT_NUMBERS.Bit[Index];
    }
  }
  return Level;
}

UINT32 EFIAPI GetDebugPrintErrorLevel (VOID)
{
  if (mDebugLevelSystemTable == NULL) {
    return PcdDebugPrintErrorLevel;
  }
  if (mDebugLevelLoaded) {
    return mDebugLevel;
  }
  // Once boot services are gone the system table no longer has them: no probe can be made.
  EFI_BOOT_SERVICES *BootServices = mDebugLevelSystemTable->BootServices;
  if (BootServices == NULL) {
    return mDebugLevel;
  }
  // The variable service may be called up to TPL_CALLBACK; above that the cached level serves.
  EFI_TPL CallerTpl = BootServices->RaiseTPL (TPL_HIGH_LEVEL);
  BootServices->RestoreTPL (CallerTpl);
  if (CallerTpl > TPL_CALLBACK) {
    return mDebugLevel;
  }

  // A shorter variable leaves the rest of the record clear rather than undefined.
  DEBUG_MESSAGE_CONFIG Config;
  ZeroMem (&Config, sizeof (Config));
  UINTN      Size   = sizeof (Config);
  EFI_STATUS Status = mDebugLevelSystemTable->RuntimeServices->GetVariable (
    const_cast<CHAR16 *> (DEBUG_MESSAGE_CONFIG_VARIABLE_NAME),
    &gDebugMessageConfigGuid,
    NULL,
    &Size,
    &Config);
  if (Status == EFI_NOT_AVAILABLE_YET) {
    UINT32 HobLevel;
    if (LevelFromHob (&HobLevel)) {
      mDebugLevel       = HobLevel;
      mDebugLevelLoaded = TRUE;
    }
    return mDebugLevel;
  }
  mDebugLevelLoaded = TRUE;
  if (!EFI_ERROR (Status)) {
    mDebugLevel = DebugMessageConfigToLevel (&Config);
  }
  return mDebugLevel;
}

EFI_STATUS EFIAPI DebugMessageLevelLibConstructor (IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable)
{
  mDebugLevelSystemTable = SystemTable;
  mDebugLevel            = PcdDebugPrintErrorLevel;

  EFI_STATUS Status = SystemTable->BootServices->InstallMultipleProtocolInterfaces (
    &ImageHandle,
    &gEfiDebugMaskProtocolGuid,
    &mDebugMask,
    NULL);
  if (!EFI_ERROR (Status)) {
    Status = SystemTable->BootServices->CreateEventEx (
      EVT_NOTIFY_SIGNAL,
      TPL_CALLBACK,
      DebugLevelExitBootServicesNotify,
      NULL,
      &gEfiEventExitBootServicesGuid,
      &mDebugLevelExitBootEvent);
  }
  // Read the variable now if it can be read, so that the level holds from here on.
  GetDebugPrintErrorLevel ();
  return Status;
}

EFI_STATUS EFIAPI DebugMessageLevelLibDestructor (IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable)
{
  // After a failed installation there is no event; the close then fails and that is fine.
  SystemTable->BootServices->CloseEvent (mDebugLevelExitBootEvent);
  mDebugLevelExitBootEvent = NULL;
  return SystemTable->BootServices->UninstallMultipleProtocolInterfaces (
    ImageHandle,
    &gEfiDebugMaskProtocolGuid,
    &mDebugMask,
    NULL);
}
