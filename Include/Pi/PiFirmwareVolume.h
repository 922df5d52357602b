// The firmware volume header (PI) with which a flash region holding a firmware volume begins.
#pragma once

#include <Uefi.h>

#define EFI_FVH_SIGNATURE SIGNATURE_32 ('_', 'F', 'V', 'H')

#pragma pack(1)
typedef struct {
  UINT32 NumBlocks;
  UINT32 Length;
} EFI_FV_BLOCK_MAP_ENTRY;

typedef struct {
  UINT8                  ZeroVector[16];
  EFI_GUID               FileSystemGuid;
  UINT64                 FvLength;
  UINT32                 Signature;
  UINT32                 Attributes;
  UINT16                 HeaderLength; // the volume's data begins this far from its start
  UINT16                 Checksum;
  UINT16                 ExtHeaderOffset;
  UINT8                  Reserved[1];
  UINT8                  Revision;
  EFI_FV_BLOCK_MAP_ENTRY BlockMap[1]; // ended by a zero entry
} EFI_FIRMWARE_VOLUME_HEADER;
#pragma pack()

TARNEL_CHECK_OFFSET (EFI_FIRMWARE_VOLUME_HEADER, FvLength, 32);
TARNEL_CHECK_OFFSET (EFI_FIRMWARE_VOLUME_HEADER, HeaderLength, 48);
TARNEL_CHECK_OFFSET (EFI_FIRMWARE_VOLUME_HEADER, BlockMap, 56);
