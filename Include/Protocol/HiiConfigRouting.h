// EFI_HII_CONFIG_ROUTING_PROTOCOL (UEFI 2.3.1 section 29.10): configuration strings between the
// browser and the drivers' configuration access protocols, and the block conversions.
#pragma once

#include <Uefi/UefiBaseType.h>
#include <Uefi/UefiHii.h>
#include <Protocol/DevicePath.h>

typedef struct _EFI_HII_CONFIG_ROUTING_PROTOCOL EFI_HII_CONFIG_ROUTING_PROTOCOL;

typedef EFI_STATUS (EFIAPI *EFI_HII_EXTRACT_CONFIG) (
  IN CONST EFI_HII_CONFIG_ROUTING_PROTOCOL *This,
  IN CONST EFI_STRING                       Request,
  OUT EFI_STRING                           *Progress,
  OUT EFI_STRING                           *Results);

typedef EFI_STATUS (EFIAPI *EFI_HII_EXPORT_CONFIG) (
  IN CONST EFI_HII_CONFIG_ROUTING_PROTOCOL *This,
  OUT EFI_STRING                           *Results);

typedef EFI_STATUS (EFIAPI *EFI_HII_ROUTE_CONFIG) (
  IN CONST EFI_HII_CONFIG_ROUTING_PROTOCOL *This,
  IN CONST EFI_STRING                       Configuration,
  OUT EFI_STRING                           *Progress);

typedef EFI_STATUS (EFIAPI *EFI_HII_BLOCK_TO_CONFIG) (
  IN CONST EFI_HII_CONFIG_ROUTING_PROTOCOL *This,
  IN CONST EFI_STRING                       ConfigRequest,
  IN CONST UINT8                           *Block,
  IN CONST UINTN                            BlockSize,
  OUT EFI_STRING                           *Config,
  OUT EFI_STRING                           *Progress);

typedef EFI_STATUS (EFIAPI *EFI_HII_CONFIG_TO_BLOCK) (
  IN CONST EFI_HII_CONFIG_ROUTING_PROTOCOL *This,
  IN CONST EFI_STRING                       ConfigResp,
  IN OUT UINT8                             *Block,
  IN OUT UINTN                             *BlockSize,
  OUT EFI_STRING                           *Progress);

// A null AltCfgId asks for the current configuration of the named store.
typedef EFI_STATUS (EFIAPI *EFI_HII_GET_ALT_CFG) (
  IN CONST EFI_HII_CONFIG_ROUTING_PROTOCOL *This,
  IN CONST EFI_STRING                       ConfigResp,
  IN CONST EFI_GUID                        *Guid,
  IN CONST EFI_STRING                       Name,
  IN CONST EFI_DEVICE_PATH_PROTOCOL        *DevicePath,
  IN CONST UINT16                          *AltCfgId,
  OUT EFI_STRING                           *AltCfgResp);

struct _EFI_HII_CONFIG_ROUTING_PROTOCOL {
  EFI_HII_EXTRACT_CONFIG  ExtractConfig;
  EFI_HII_EXPORT_CONFIG   ExportConfig;
  EFI_HII_ROUTE_CONFIG    RouteConfig;
  EFI_HII_BLOCK_TO_CONFIG BlockToConfig;
  EFI_HII_CONFIG_TO_BLOCK ConfigToBlock;
  EFI_HII_GET_ALT_CFG     GetAltConfig;
};
TARNEL_CHECK_SIZE (EFI_HII_CONFIG_ROUTING_PROTOCOL, 6 * sizeof (VOID *));

#define EFI_HII_CONFIG_ROUTING_PROTOCOL_GUID                                       \
  {                                                                                \
    0x587e72d7, 0xcc50, 0x4f79, { 0x82, 0x09, 0xca, 0x29, 0x1f, 0xc1, 0xa1, 0x0f } \
  }

inline EFI_GUID gEfiHiiConfigRoutingProtocolGuid = EFI_HII_CONFIG_ROUTING_PROTOCOL_GUID;
