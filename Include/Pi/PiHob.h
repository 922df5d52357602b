// Hand-off blocks (PI 1.2 volume 3): the list of typed records that the PEI phase leaves for DXE,
// found in the system configuration table under gEfiHobListGuid.
#pragma once

#include <Uefi/UefiBaseType.h>

#define EFI_HOB_TYPE_HANDOFF             0x0001
#define EFI_HOB_TYPE_MEMORY_ALLOCATION   0x0002
#define EFI_HOB_TYPE_RESOURCE_DESCRIPTOR 0x0003
#define EFI_HOB_TYPE_GUID_EXTENSION      0x0004
#define EFI_HOB_TYPE_FV                  0x0005
#define EFI_HOB_TYPE_CPU                 0x0006
#define EFI_HOB_TYPE_MEMORY_POOL         0x0007
#define EFI_HOB_TYPE_FV2                 0x0009
#define EFI_HOB_TYPE_UNUSED              0xFFFE
#define EFI_HOB_TYPE_END_OF_HOB_LIST     0xFFFF

typedef UINT32 EFI_BOOT_MODE;

typedef struct {
  UINT16 HobType;
  UINT16 HobLength; // bytes, this header included
  UINT32 Reserved;
} EFI_HOB_GENERIC_HEADER;
TARNEL_CHECK_SIZE (EFI_HOB_GENERIC_HEADER, 8);

#define EFI_HOB_HANDOFF_TABLE_VERSION 0x0009

typedef struct {
  EFI_HOB_GENERIC_HEADER Header;
  UINT32                 Version;
  EFI_BOOT_MODE          BootMode;
  EFI_PHYSICAL_ADDRESS   EfiMemoryTop;
  EFI_PHYSICAL_ADDRESS   EfiMemoryBottom;
  EFI_PHYSICAL_ADDRESS   EfiFreeMemoryTop;
  EFI_PHYSICAL_ADDRESS   EfiFreeMemoryBottom;
  EFI_PHYSICAL_ADDRESS   EfiEndOfHobList;
} EFI_HOB_HANDOFF_INFO_TABLE;
TARNEL_CHECK_SIZE (EFI_HOB_HANDOFF_INFO_TABLE, 56);
TARNEL_CHECK_OFFSET (EFI_HOB_HANDOFF_INFO_TABLE, EfiEndOfHobList, 48);

// A GUID extension HOB: this header, then HobLength - 24 bytes of data.
typedef struct {
  EFI_HOB_GENERIC_HEADER Header;
  EFI_GUID               Name;
} EFI_HOB_GUID_TYPE;
TARNEL_CHECK_SIZE (EFI_HOB_GUID_TYPE, 24);
TARNEL_CHECK_OFFSET (EFI_HOB_GUID_TYPE, Name, 8);

typedef union {
  EFI_HOB_GENERIC_HEADER     *Header;
  EFI_HOB_HANDOFF_INFO_TABLE *HandoffInformationTable;
  EFI_HOB_GUID_TYPE          *Guid;
  UINT8                      *Raw;
} EFI_PEI_HOB_POINTERS;

#define GET_HOB_TYPE(HobStart)    (((const EFI_HOB_GENERIC_HEADER *)(HobStart))->HobType)
#define GET_HOB_LENGTH(HobStart)  (((const EFI_HOB_GENERIC_HEADER *)(HobStart))->HobLength)
#define GET_NEXT_HOB(HobStart)    ((VOID *)((UINT8 *)(HobStart) + GET_HOB_LENGTH (HobStart)))
#define END_OF_HOB_LIST(HobStart) (GET_HOB_TYPE (HobStart) == (UINT16)EFI_HOB_TYPE_END_OF_HOB_LIST)

#define GET_GUID_HOB_DATA(HobStart)      ((VOID *)((UINT8 *)(HobStart) + sizeof (EFI_HOB_GUID_TYPE)))
#define GET_GUID_HOB_DATA_SIZE(HobStart) ((UINT16)(GET_HOB_LENGTH (HobStart) - sizeof (EFI_HOB_GUID_TYPE)))

inline EFI_GUID gEfiHobListGuid = { 0x7739F24C, 0x93D7, 0x11D4, { 0x9A, 0x3A, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D } };
