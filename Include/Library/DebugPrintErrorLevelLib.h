// The module's current debug level: DEBUG messages whose level shares no bit with it are dropped.
#pragma once

#include <Uefi/UefiBaseType.h>

UINT32 EFIAPI GetDebugPrintErrorLevel (VOID);
