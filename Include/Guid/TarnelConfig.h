// Identity of the APEI configuration page: its form set, its variable and the record stored there.
#pragma once

#include <Uefi/UefiBaseType.h>

// The form set, and the package list and vendor device path that carry it.
#define TARNEL_FORMSET_GUID                                                        \
  {                                                                                \
    0x5ba35d1f, 0xee9a, 0x40db, { 0x91, 0x6b, 0x7b, 0x42, 0x41, 0x16, 0xdd, 0x67 } \
  }

// Vendor GUID of the ApeiConfig variable and of the form's varstores.
#define TARNEL_VARIABLE_GUID                                                       \
  {                                                                                \
    0x5d8a3d77, 0x98c5, 0x4548, { 0xb1, 0x68, 0xe5, 0x16, 0xf9, 0x36, 0xc3, 0x10 } \
  }

// Class GUID by which the platform's setup browser places the page.
#define TARNEL_FORMSET_CLASS_GUID                                                  \
  {                                                                                \
    0xc6d4769e, 0x7f48, 0x4d2a, { 0x98, 0xe9, 0x87, 0xad, 0xcc, 0xf3, 0x5c, 0xcc } \
  }

// Protocol whose presence Callback reports on the changing action.
#define TARNEL_CHANGING_PROTOCOL_GUID                                              \
  {                                                                                \
    0x3634b8f9, 0xd032, 0x4f21, { 0xa9, 0x89, 0x31, 0xad, 0xf0, 0x5f, 0x00, 0x12 } \
  }

inline EFI_GUID gTarnelFormSetGuid          = TARNEL_FORMSET_GUID;
inline EFI_GUID gTarnelVariableGuid         = TARNEL_VARIABLE_GUID;
inline EFI_GUID gTarnelFormSetClassGuid     = TARNEL_FORMSET_CLASS_GUID;
inline EFI_GUID gTarnelChangingProtocolGuid = TARNEL_CHANGING_PROTOCOL_GUID;

// The variable: name, and the attributes of every write.
#define TARNEL_VARIABLE_NAME       u"ApeiConfig"
#define TARNEL_VARIABLE_ATTRIBUTES 0x00000007 // non-volatile, boot-service and runtime access

// The settings record, also the form's buffer varstore: questions address its fields by offset.
#pragma pack(1)
typedef struct {
  UINT8  ApeiSupport;        // 0 disable, 1 enable
  UINT16 ApeiErrorInjection; // 0, or one EINJ error-type bit (bits 3-8)
  UINT8  DefragLevel;        // 0..3
  UINT8  ApeiUefiRevision;   // 0 UEFI 2.2, 1 UEFI 2.3.1
} TARNEL_CONFIGURATION;
#pragma pack()

// Values of the fields.
#define TARNEL_APEI_DISABLED 0
#define TARNEL_APEI_ENABLED  1

// ApeiErrorInjection: no error type, or one bit of the ACPI EINJ error-type mask.
#define TARNEL_INJECT_NONE               0x0000
#define TARNEL_INJECT_MEMORY_CORRECTABLE 0x0008
#define TARNEL_INJECT_MEMORY_NON_FATAL   0x0010
#define TARNEL_INJECT_MEMORY_FATAL       0x0020
#define TARNEL_INJECT_PCIE_CORRECTABLE   0x0040
#define TARNEL_INJECT_PCIE_NON_FATAL     0x0080
#define TARNEL_INJECT_PCIE_FATAL         0x0100

// DefragLevel: when the error-record store is defragmented.
#define TARNEL_DEFRAG_UNDER_QUARTER 0
#define TARNEL_DEFRAG_UNDER_THIRD   1
#define TARNEL_DEFRAG_UNDER_HALF    2
#define TARNEL_DEFRAG_EVERY_ERROR   3

// ApeiUefiRevision: the revision of the APEI error-record format.
#define TARNEL_UEFI_REVISION_2_2   0
#define TARNEL_UEFI_REVISION_2_3_1 1

TARNEL_CHECK_SIZE (TARNEL_CONFIGURATION, 5);
TARNEL_CHECK_OFFSET (TARNEL_CONFIGURATION, ApeiSupport, 0);
TARNEL_CHECK_OFFSET (TARNEL_CONFIGURATION, ApeiErrorInjection, 1);
TARNEL_CHECK_OFFSET (TARNEL_CONFIGURATION, DefragLevel, 3);
TARNEL_CHECK_OFFSET (TARNEL_CONFIGURATION, ApeiUefiRevision, 4);
