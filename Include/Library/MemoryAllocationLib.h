// Boot-services pool memory (EfiBootServicesData) through gBS. Every allocation answers NULL when
// the service fails; AllocateCopyPool and ReallocatePool leave the source buffer untouched then.
// See PoolGuard.h for freeing on scope exit.
#pragma once

#include <Uefi.h>

VOID *EFIAPI AllocatePool (IN UINTN AllocationSize);
VOID *EFIAPI AllocateZeroPool (IN UINTN AllocationSize);
VOID *EFIAPI AllocateCopyPool (IN UINTN AllocationSize, IN CONST VOID *Buffer);
// A new buffer of NewSize holding the first min(OldSize, NewSize) bytes of OldBuffer (the rest
// zero); OldBuffer is freed only when the new one was had.
VOID *EFIAPI ReallocatePool (IN UINTN OldSize, IN UINTN NewSize, IN VOID *OldBuffer OPTIONAL);
VOID EFIAPI  FreePool (IN VOID *Buffer);
