// Run-time debug level library: constructor, destructor and the record-to-level rule.
#pragma once

#include <Uefi.h>
#include <Guid/DebugMessageConfig.h>

EFI_STATUS EFIAPI DebugMessageLevelLibConstructor (IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable);
EFI_STATUS EFIAPI DebugMessageLevelLibDestructor (IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable);
UINT32 EFIAPI     DebugMessageConfigToLevel (IN CONST DEBUG_MESSAGE_CONFIG *Config);
