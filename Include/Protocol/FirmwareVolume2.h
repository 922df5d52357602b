// EFI_FIRMWARE_VOLUME2_PROTOCOL (PI volume 3): the files of a firmware volume and their sections,
// as the DXE core reads them when it dispatches drivers.
#pragma once

#include <Uefi.h>

typedef struct _EFI_FIRMWARE_VOLUME2_PROTOCOL EFI_FIRMWARE_VOLUME2_PROTOCOL;

typedef UINT8 EFI_SECTION_TYPE;

#define EFI_SECTION_PE32           0x10
#define EFI_SECTION_DXE_DEPEX      0x13
#define EFI_SECTION_USER_INTERFACE 0x15

// A null *Buffer makes the volume allocate one from pool (the caller frees it); the section's
// contents come without its header.
typedef EFI_STATUS (EFIAPI *EFI_FV_READ_SECTION) (
  IN CONST EFI_FIRMWARE_VOLUME2_PROTOCOL *This,
  IN CONST EFI_GUID                      *NameGuid,
  IN EFI_SECTION_TYPE                     SectionType,
  IN UINTN                                SectionInstance,
  IN OUT VOID                           **Buffer,
  IN OUT UINTN                           *BufferSize,
  OUT UINT32                             *AuthenticationStatus);

struct _EFI_FIRMWARE_VOLUME2_PROTOCOL {
  VOID               *GetVolumeAttributes;
  VOID               *SetVolumeAttributes;
  VOID               *ReadFile;
  EFI_FV_READ_SECTION ReadSection;
  VOID               *WriteFile;
  VOID               *GetNextFile;
  UINT32              KeySize;
  EFI_HANDLE          ParentHandle;
  VOID               *GetInfo;
  VOID               *SetInfo;
};
TARNEL_CHECK_OFFSET (EFI_FIRMWARE_VOLUME2_PROTOCOL, ReadSection, 3 * sizeof (VOID *));
TARNEL_CHECK_OFFSET (EFI_FIRMWARE_VOLUME2_PROTOCOL, KeySize, 6 * sizeof (VOID *));
TARNEL_CHECK_OFFSET (EFI_FIRMWARE_VOLUME2_PROTOCOL, ParentHandle, 7 * sizeof (VOID *));
TARNEL_CHECK_SIZE (EFI_FIRMWARE_VOLUME2_PROTOCOL, 10 * sizeof (VOID *));

#define EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID                                         \
  {                                                                                \
    0x220e73b6, 0x6bdb, 0x4413, { 0x84, 0x05, 0xb9, 0x74, 0xb1, 0x08, 0x61, 0x9a } \
  }

inline EFI_GUID gEfiFirmwareVolume2ProtocolGuid = EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID;
