// Status code types, values and the records carried in their extended data (PI, volume 3).
#pragma once

#include <Uefi/UefiBaseType.h>

typedef UINT32 EFI_STATUS_CODE_TYPE;
typedef UINT32 EFI_STATUS_CODE_VALUE;

// Extended data header that precedes every record handed to ReportStatusCode.
typedef struct {
  UINT16   HeaderSize;
  UINT16   Size; // bytes of data behind the header
  EFI_GUID Type; // what the data is
} EFI_STATUS_CODE_DATA;
TARNEL_CHECK_SIZE (EFI_STATUS_CODE_DATA, 20);
TARNEL_CHECK_OFFSET (EFI_STATUS_CODE_DATA, Type, 4);

// Type: the class in the low byte, the severity of error codes in the high byte.
#define EFI_STATUS_CODE_TYPE_MASK     0x000000FF
#define EFI_STATUS_CODE_SEVERITY_MASK 0xFF000000
#define EFI_STATUS_CODE_RESERVED_MASK 0x00FFFF00

#define EFI_PROGRESS_CODE 0x00000001
#define EFI_ERROR_CODE    0x00000002
#define EFI_DEBUG_CODE    0x00000003

#define EFI_ERROR_MINOR       0x40000000
#define EFI_ERROR_MAJOR       0x80000000
#define EFI_ERROR_UNRECOVERED 0x90000000
#define EFI_ERROR_UNCONTAINED 0xA0000000

// Value: class, subclass and operation.
#define EFI_STATUS_CODE_CLASS_MASK     0xFF000000
#define EFI_STATUS_CODE_SUBCLASS_MASK  0x00FF0000
#define EFI_STATUS_CODE_OPERATION_MASK 0x0000FFFF

#define EFI_COMPUTING_UNIT 0x00000000
#define EFI_PERIPHERAL     0x01000000
#define EFI_IO_BUS         0x02000000
#define EFI_SOFTWARE       0x03000000

#define EFI_SOFTWARE_UNSPECIFIED   (EFI_SOFTWARE | 0x00000000)
#define EFI_SOFTWARE_SEC           (EFI_SOFTWARE | 0x00010000)
#define EFI_SOFTWARE_PEI_CORE      (EFI_SOFTWARE | 0x00020000)
#define EFI_SOFTWARE_PEI_MODULE    (EFI_SOFTWARE | 0x00030000)
#define EFI_SOFTWARE_DXE_CORE      (EFI_SOFTWARE | 0x00040000)
#define EFI_SOFTWARE_DXE_BS_DRIVER (EFI_SOFTWARE | 0x00050000)
#define EFI_SOFTWARE_DXE_RT_DRIVER (EFI_SOFTWARE | 0x00060000)
#define EFI_SOFTWARE_SMM_DRIVER    (EFI_SOFTWARE | 0x00070000)

// Debug code operations.
#define EFI_DC_UNSPECIFIED 0x00000000

// Error code operations shared by all software subclasses.
#define EFI_SW_EC_NON_SPECIFIC           0x00000000
#define EFI_SW_EC_LOAD_ERROR             0x00000001
#define EFI_SW_EC_INVALID_PARAMETER      0x00000002
#define EFI_SW_EC_UNSUPPORTED            0x00000003
#define EFI_SW_EC_INVALID_BUFFER         0x00000004
#define EFI_SW_EC_OUT_OF_RESOURCES       0x00000005
#define EFI_SW_EC_ABORTED                0x00000006
#define EFI_SW_EC_ILLEGAL_SOFTWARE_STATE 0x00000007
#define EFI_SW_EC_ILLEGAL_HARDWARE_STATE 0x00000008

// Debug message record: the level, the arguments as twelve 8-byte slots in the order of the
// format's conversions, then the format string itself with its NUL.
#define EFI_DEBUG_INFO_SLOT_COUNT      12
#define EFI_DEBUG_INFO_FORMAT_OFFSET   100
#define EFI_DEBUG_INFO_FORMAT_SIZE_MAX 104 // 103 characters and the NUL
#define EFI_DEBUG_INFO_SIZE_MAX        (EFI_DEBUG_INFO_FORMAT_OFFSET + EFI_DEBUG_INFO_FORMAT_SIZE_MAX)

#pragma pack(1)
typedef struct {
  UINT32 ErrorLevel;
  UINT64 Slots[EFI_DEBUG_INFO_SLOT_COUNT];
  // CHAR8 Format[] follows
} EFI_DEBUG_INFO;
#pragma pack()
TARNEL_CHECK_SIZE (EFI_DEBUG_INFO, EFI_DEBUG_INFO_FORMAT_OFFSET);
TARNEL_CHECK_OFFSET (EFI_DEBUG_INFO, Slots, 4);

typedef struct {
  EFI_STATUS_CODE_DATA DataHeader;
  CHAR8               *String;
} EFI_STATUS_CODE_STRING_DATA;

// Assertion record. It begins with room for a data header (left unfilled: the reporter puts its
// own header in front), then the line; the file path and the description follow it, each with
// its NUL.
typedef struct {
  EFI_STATUS_CODE_DATA         DataHeader;
  UINT32                       LineNumber;
  UINT32                       FileNameSize;
  EFI_STATUS_CODE_STRING_DATA *FileName;
  // CHAR8 FileName[], CHAR8 Description[] follow
} EFI_DEBUG_ASSERT_DATA;
TARNEL_CHECK_SIZE (EFI_DEBUG_ASSERT_DATA, 40);
TARNEL_CHECK_OFFSET (EFI_DEBUG_ASSERT_DATA, LineNumber, 20);

#define EFI_DEBUG_ASSERT_DATA_SIZE_MAX 200

inline EFI_GUID gEfiStatusCodeDataTypeDebugGuid  = { 0x9a4e9246, 0xd553, 0x11d5, { 0x87, 0xe2, 0x00, 0x06, 0x29, 0x45, 0xc3, 0xb9 } };
inline EFI_GUID gEfiStatusCodeSpecificDataGuid   = { 0x335984bd, 0xe805, 0x409a, { 0xb8, 0xf8, 0xd2, 0x7e, 0xce, 0x5f, 0xf7, 0xa6 } };
inline EFI_GUID gEfiStatusCodeDataTypeStringGuid = { 0x92d11080, 0x496f, 0x4d95, { 0xbe, 0x7e, 0x03, 0x74, 0x88, 0x38, 0x2b, 0x0a } };
