// Base types of the UEFI world, shared by the firmware and the host build.
//
// The formatter leaves this file as it is written: the spelling of its macros is part of the
// assertion texts that the firmware's logs show (FALSE reads "((BOOLEAN)(0==1))").
// clang-format off
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdarg.h>

#if defined(TARNEL_FIRMWARE)
// UEFI on x86-64 uses the Microsoft calling convention. Functions and the pointer types they are
// called through must both carry EFIAPI, or arguments travel in the wrong registers. The host
// build calls only within itself and needs no attribute.
#define EFIAPI __attribute__((ms_abi))
#else
#define EFIAPI
#endif

// For a helper called from many places: one copy of its body, a call at each site.
#define NO_INLINE __attribute__((noinline))

// Layout checks that print both sizes when they fail.
#define TARNEL_CHECK_SIZE(Type, Size) \
  static_assert (sizeof (Type) == (Size), #Type " has the wrong size")
#define TARNEL_CHECK_OFFSET(Type, Field, Offset) \
  static_assert (offsetof (Type, Field) == (Offset), #Type "." #Field " is at the wrong offset")

typedef uint8_t   UINT8;
typedef int8_t    INT8;
typedef uint16_t  UINT16;
typedef int16_t   INT16;
typedef uint32_t  UINT32;
typedef int32_t   INT32;
typedef uint64_t  UINT64;
typedef int64_t   INT64;
// Fixed at 64 bits because both builds are 64-bit, so UINTN and UINT64 are one type here and
// cannot be overloaded separately.
typedef uint64_t  UINTN;
typedef int64_t   INTN;
typedef char      CHAR8;
// char16_t is a type of its own in C++: literals need the u prefix, and neither wchar_t nor UINT16
// strings convert to it implicitly.
typedef char16_t  CHAR16;
typedef UINT8     BOOLEAN;   // firmware-written booleans stay one byte
typedef void      VOID;

#define TRUE   ((BOOLEAN)(1==1))
#define FALSE  ((BOOLEAN)(0==1))
// The compilers' stddef.h spell NULL differently (0 for the Windows target, __null on Linux);
// nullptr on both builds keeps pointer checks typed and assertion texts the same everywhere.
#undef NULL
#define NULL   nullptr

#define IN
#define OUT
#define OPTIONAL
#define CONST const

#define MAX_UINT8   ((UINT8)0xFF)
#define MAX_UINT16  ((UINT16)0xFFFF)
#define MAX_UINT32  ((UINT32)0xFFFFFFFF)
#define MAX_UINT64  ((UINT64)0xFFFFFFFFFFFFFFFFULL)
#define MAX_UINTN   MAX_UINT64

// The first character lands in the lowest byte, so a signature stored in little-endian memory
// reads in the order written: SIGNATURE_16 ('A', 'B') is 0x4241, the bytes 41 42.
#define SIGNATURE_16(A, B)        ((A) | ((B) << 8))
#define SIGNATURE_32(A, B, C, D)  (SIGNATURE_16 (A, B) | (SIGNATURE_16 (C, D) << 16))

// Works on true arrays only; an array parameter has decayed to a pointer and would give a
// meaningless count.
#define ARRAY_SIZE(Array)  (sizeof (Array) / sizeof ((Array)[0]))
// Rounds up to a power-of-two Alignment. For 13 and 8: (8 - 13) & 7 is 3, giving 16; an aligned
// value gets 0 added. Both arguments are evaluated more than once, so they must have no side
// effects.
#define ALIGN_VALUE(Value, Alignment)  ((Value) + (((Alignment) - (Value)) & ((Alignment) - 1)))
// Steps back from a member's address to the structure holding it. Record must really point at that
// Field inside a TYPE, since nothing checks it.
#define BASE_CR(Record, TYPE, Field)  ((TYPE *)((CHAR8 *)(Record) - offsetof (TYPE, Field)))

typedef UINTN   RETURN_STATUS;
typedef UINTN   EFI_STATUS;
typedef VOID    *EFI_HANDLE;
typedef VOID    *EFI_EVENT;
typedef UINTN   EFI_TPL;
typedef UINT64  EFI_LBA;
// Physical and virtual addresses are integers, not pointers, so using one as memory takes an
// explicit cast.
typedef UINT64  EFI_PHYSICAL_ADDRESS;
typedef UINT64  EFI_VIRTUAL_ADDRESS;

#pragma pack(1)
typedef struct {
  UINT32  Data1;
  UINT16  Data2;
  UINT16  Data3;
  UINT8   Data4[8];
} EFI_GUID;
#pragma pack()
TARNEL_CHECK_SIZE (EFI_GUID, 16);

typedef EFI_GUID GUID;

// The two pad bytes are spelled out, putting Nanosecond at offset 8 and filling the structure to
// 16 bytes without hidden padding.
typedef struct {
  UINT16  Year;
  UINT8   Month;
  UINT8   Day;
  UINT8   Hour;
  UINT8   Minute;
  UINT8   Second;
  UINT8   Pad1;
  UINT32  Nanosecond;
  INT16   TimeZone;
  UINT8   Daylight;
  UINT8   Pad2;
} EFI_TIME;
TARNEL_CHECK_SIZE (EFI_TIME, 16);

typedef struct {
  UINT32   Resolution;
  UINT32   Accuracy;
  BOOLEAN  SetsToZero;
} EFI_TIME_CAPABILITIES;

// The top bit of a status marks an error: EFI_NOT_FOUND is 0x800000000000000E.
#define MAX_BIT       0x8000000000000000ULL
#define ENCODE_ERROR(StatusCode)    ((RETURN_STATUS)(MAX_BIT | (StatusCode)))
#define ENCODE_WARNING(StatusCode)  ((RETURN_STATUS)(StatusCode))
// Tests the top bit by reading the status as signed. Warnings and success are not negative, so
// EFI_ERROR is false for both; code that cares about a warning must compare with EFI_SUCCESS.
#define RETURN_ERROR(StatusCode)    (((INTN)(RETURN_STATUS)(StatusCode)) < 0)
#define EFI_ERROR(StatusCode)       RETURN_ERROR (StatusCode)

#define EFI_SUCCESS               ((EFI_STATUS)0)
#define EFI_LOAD_ERROR            ENCODE_ERROR (1)
#define EFI_INVALID_PARAMETER     ENCODE_ERROR (2)
#define EFI_UNSUPPORTED           ENCODE_ERROR (3)
#define EFI_BAD_BUFFER_SIZE       ENCODE_ERROR (4)
#define EFI_BUFFER_TOO_SMALL      ENCODE_ERROR (5)
#define EFI_NOT_READY             ENCODE_ERROR (6)
#define EFI_DEVICE_ERROR          ENCODE_ERROR (7)
#define EFI_WRITE_PROTECTED       ENCODE_ERROR (8)
#define EFI_OUT_OF_RESOURCES      ENCODE_ERROR (9)
#define EFI_VOLUME_CORRUPTED      ENCODE_ERROR (10)
#define EFI_VOLUME_FULL           ENCODE_ERROR (11)
#define EFI_NO_MEDIA              ENCODE_ERROR (12)
#define EFI_MEDIA_CHANGED         ENCODE_ERROR (13)
#define EFI_NOT_FOUND             ENCODE_ERROR (14)
#define EFI_ACCESS_DENIED         ENCODE_ERROR (15)
#define EFI_NO_RESPONSE           ENCODE_ERROR (16)
#define EFI_NO_MAPPING            ENCODE_ERROR (17)
#define EFI_TIMEOUT               ENCODE_ERROR (18)
#define EFI_NOT_STARTED           ENCODE_ERROR (19)
#define EFI_ALREADY_STARTED       ENCODE_ERROR (20)
#define EFI_ABORTED               ENCODE_ERROR (21)
#define EFI_ICMP_ERROR            ENCODE_ERROR (22)
#define EFI_TFTP_ERROR            ENCODE_ERROR (23)
#define EFI_PROTOCOL_ERROR        ENCODE_ERROR (24)
#define EFI_INCOMPATIBLE_VERSION  ENCODE_ERROR (25)
#define EFI_SECURITY_VIOLATION    ENCODE_ERROR (26)
#define EFI_CRC_ERROR             ENCODE_ERROR (27)
#define EFI_END_OF_MEDIA          ENCODE_ERROR (28)
#define EFI_END_OF_FILE           ENCODE_ERROR (31)
#define EFI_INVALID_LANGUAGE      ENCODE_ERROR (32)
#define EFI_COMPROMISED_DATA      ENCODE_ERROR (33)
// PI: a service that is not installed yet (0xA000000000000002).
#define EFI_NOT_AVAILABLE_YET     ((EFI_STATUS)(MAX_BIT | 0x2000000000000000ULL | 2))

// Warning numbers overlap the error numbers and differ only in the top bit: 4 here is a short
// buffer, ENCODE_ERROR (4) a bad buffer size.
#define EFI_WARN_UNKNOWN_GLYPH    ENCODE_WARNING (1)
#define EFI_WARN_DELETE_FAILURE   ENCODE_WARNING (2)
#define EFI_WARN_WRITE_FAILURE    ENCODE_WARNING (3)
#define EFI_WARN_BUFFER_TOO_SMALL ENCODE_WARNING (4)

#define RETURN_SUCCESS            EFI_SUCCESS
#define RETURN_INVALID_PARAMETER  EFI_INVALID_PARAMETER
#define RETURN_NOT_FOUND          EFI_NOT_FOUND
#define RETURN_BUFFER_TOO_SMALL   EFI_BUFFER_TOO_SMALL
#define RETURN_UNSUPPORTED        EFI_UNSUPPORTED
// clang-format on
