// EFI_SMM_VARIABLE_PROTOCOL (PI): the variable services as installed in the SMM handle database.
#pragma once

#include <Uefi.h>

typedef struct {
  EFI_GET_VARIABLE           SmmGetVariable;
  EFI_GET_NEXT_VARIABLE_NAME SmmGetNextVariableName;
  EFI_SET_VARIABLE           SmmSetVariable;
  EFI_QUERY_VARIABLE_INFO    SmmQueryVariableInfo;
} EFI_SMM_VARIABLE_PROTOCOL;
TARNEL_CHECK_OFFSET (EFI_SMM_VARIABLE_PROTOCOL, SmmSetVariable, 16);
TARNEL_CHECK_SIZE (EFI_SMM_VARIABLE_PROTOCOL, 32);

inline EFI_GUID gEfiSmmVariableProtocolGuid = { 0xed32d533, 0x99e6, 0x4209, { 0x9c, 0xc0, 0x2d, 0x72, 0xcd, 0xd9, 0x98, 0xa7 } };
