// Pool memory over the boot services.
#include <Library/BaseMemoryLib.h>
#include <Library/DebugLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/UefiBootServicesTableLib.h>

// Hands out boot services pool memory, with the zeroing, copying and resizing variants built on
// this one allocator. Failure is reported as null, also when the boot services table is not set
// yet. The caller owns a returned buffer and releases it with FreePool.
VOID *EFIAPI AllocatePool (IN UINTN AllocationSize)
{
  VOID *Buffer = nullptr;
  if ((gBS == nullptr) || EFI_ERROR (gBS->AllocatePool (EfiBootServicesData, AllocationSize, &Buffer))) {
    return nullptr;
  }
  return Buffer;
}

VOID *EFIAPI AllocateZeroPool (IN UINTN AllocationSize)
{
  VOID *Buffer = AllocatePool (AllocationSize);
  if (Buffer != nullptr) {
    ZeroMem (Buffer, AllocationSize);
  }
  return Buffer;
}

VOID *EFIAPI AllocateCopyPool (IN UINTN AllocationSize, IN CONST VOID *Buffer)
{
  ASSERT (Buffer != nullptr);
  if (Buffer == nullptr) {
    return nullptr;
  }
  VOID *Copy = AllocatePool (AllocationSize);
  if (Copy != nullptr) {
    CopyMem (Copy, Buffer, AllocationSize);
  }
  return Copy;
}

VOID *EFIAPI ReallocatePool (IN UINTN OldSize, IN UINTN NewSize, IN VOID *OldBuffer OPTIONAL)
{
  VOID *NewBuffer = AllocateZeroPool (NewSize);
  if ((NewBuffer != nullptr) && (OldBuffer != nullptr)) {
    // Growing from 16 to 24 bytes copies 16 and leaves the last 8 zero; shrinking copies just
    // NewSize bytes.
    CopyMem (NewBuffer, OldBuffer, (OldSize < NewSize) ? OldSize : NewSize);
    // The old buffer is freed only after a successful copy. If the allocation failed, it stays
    // valid and the caller still owns it.
    FreePool (OldBuffer);
  }
  return NewBuffer;
}

NO_INLINE VOID EFIAPI FreePool (IN VOID *Buffer)
{
  EFI_STATUS Status = gBS->FreePool (Buffer);
  ASSERT_EFI_ERROR (Status);
}
