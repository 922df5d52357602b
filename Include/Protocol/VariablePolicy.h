// The firmware's variable policy protocol (EDKII_VARIABLE_POLICY_PROTOCOL): rules on a variable's
// size and attributes, and locks, enforced by the variable service itself.
#pragma once

#include <Uefi/UefiBaseType.h>

#define EDKII_VARIABLE_POLICY_PROTOCOL_GUID                                        \
  {                                                                                \
    0x81d1675c, 0x86f6, 0x48df, { 0xbd, 0x95, 0x9a, 0x6e, 0x4f, 0x09, 0x25, 0xc3 } \
  }

#define EDKII_VARIABLE_POLICY_PROTOCOL_REVISION 0x0000000000010000ULL
#define VARIABLE_POLICY_ENTRY_REVISION          0x00010000

#define VARIABLE_POLICY_NO_MIN_SIZE  0
#define VARIABLE_POLICY_NO_MAX_SIZE  MAX_UINT32
#define VARIABLE_POLICY_NO_MUST_ATTR 0
#define VARIABLE_POLICY_NO_CANT_ATTR 0

#define VARIABLE_POLICY_TYPE_NO_LOCK           0
#define VARIABLE_POLICY_TYPE_LOCK_NOW          1
#define VARIABLE_POLICY_TYPE_LOCK_ON_CREATE    2
#define VARIABLE_POLICY_TYPE_LOCK_ON_VAR_STATE 3

#pragma pack(1)
// Followed in memory by the variable name (CHAR16, NUL-terminated) at OffsetToName; Size counts
// the whole entry.
typedef struct {
  UINT32   Version;
  UINT16   Size;
  UINT16   OffsetToName;
  EFI_GUID Namespace;
  UINT32   MinSize;
  UINT32   MaxSize;
  UINT32   AttributesMustHave;
  UINT32   AttributesCantHave;
  UINT8    LockPolicyType;
  UINT8    Reserved[3];
} VARIABLE_POLICY_ENTRY;
#pragma pack()
TARNEL_CHECK_SIZE (VARIABLE_POLICY_ENTRY, 44);
TARNEL_CHECK_OFFSET (VARIABLE_POLICY_ENTRY, LockPolicyType, 40);

typedef EFI_STATUS (EFIAPI *DISABLE_VARIABLE_POLICY) (VOID);
typedef EFI_STATUS (EFIAPI *IS_VARIABLE_POLICY_ENABLED) (OUT BOOLEAN *State);
typedef EFI_STATUS (EFIAPI *REGISTER_VARIABLE_POLICY) (IN CONST VARIABLE_POLICY_ENTRY *PolicyEntry);
typedef EFI_STATUS (EFIAPI *DUMP_VARIABLE_POLICY) (OUT UINT8 *Policy OPTIONAL, IN OUT UINT32 *Size);
typedef EFI_STATUS (EFIAPI *LOCK_VARIABLE_POLICY) (VOID);

typedef struct {
  UINT64                     Revision;
  DISABLE_VARIABLE_POLICY    DisableVariablePolicy;
  IS_VARIABLE_POLICY_ENABLED IsVariablePolicyEnabled;
  REGISTER_VARIABLE_POLICY   RegisterVariablePolicy;
  DUMP_VARIABLE_POLICY       DumpVariablePolicy;
  LOCK_VARIABLE_POLICY       LockVariablePolicy;
} EDKII_VARIABLE_POLICY_PROTOCOL;
TARNEL_CHECK_SIZE (EDKII_VARIABLE_POLICY_PROTOCOL, 48);

inline EFI_GUID gEdkiiVariablePolicyProtocolGuid = EDKII_VARIABLE_POLICY_PROTOCOL_GUID;
