// GET_PCD_INFO_PROTOCOL: information about PCDs and the SKU the PCD database runs with.
#pragma once

#include <Uefi.h>

// Lets a caller ask for the type, size and name of a PCD and for the SKU in force. One query takes
// a bare token number, the other also a GUID for the token space, and both fill a PCD_INFO that
// the caller supplies. None of the calls takes a This pointer.
typedef enum {
  PCD_TYPE_8,
  PCD_TYPE_16,
  PCD_TYPE_32,
  PCD_TYPE_64,
  PCD_TYPE_BOOL,
  PCD_TYPE_PTR
} PCD_TYPE;

typedef struct {
  PCD_TYPE PcdType;
  UINTN    PcdSize;
  CHAR8   *PcdName; // may be NULL
} PCD_INFO;

typedef EFI_STATUS (EFIAPI *GET_PCD_INFO_PROTOCOL_GET_INFO) (IN UINTN TokenNumber, OUT PCD_INFO *PcdInfo);
typedef EFI_STATUS (EFIAPI *GET_PCD_INFO_PROTOCOL_GET_INFO_EX) (IN CONST EFI_GUID *Guid, IN UINTN TokenNumber, OUT PCD_INFO *PcdInfo);
typedef UINTN (EFIAPI *GET_PCD_INFO_PROTOCOL_GET_SKU) (VOID);

typedef struct {
  GET_PCD_INFO_PROTOCOL_GET_INFO    GetInfo;
  GET_PCD_INFO_PROTOCOL_GET_INFO_EX GetInfoEx;
  GET_PCD_INFO_PROTOCOL_GET_SKU     GetSku;
} GET_PCD_INFO_PROTOCOL;
TARNEL_CHECK_OFFSET (GET_PCD_INFO_PROTOCOL, GetSku, 16);

inline EFI_GUID gGetPcdInfoProtocolGuid = { 0x5be40f57, 0xfa68, 0x4610, { 0xbb, 0xbf, 0xe9, 0xc5, 0xfc, 0xda, 0xd3, 0x65 } };
