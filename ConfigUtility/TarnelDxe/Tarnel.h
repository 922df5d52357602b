// The APEI Configuration page driver: private record and handlers.
#pragma once

#include <Uefi.h>
#include <Guid/TarnelConfig.h>
#include <Protocol/HiiConfigAccess.h>
#include <Protocol/HiiConfigRouting.h>
#include <Protocol/HiiDatabase.h>
#include <Protocol/HiiString.h>

#define TARNEL_PRIVATE_SIGNATURE SIGNATURE_32 ('T', 'R', 'N', 'L')

typedef struct {
  UINTN                            Signature;
  EFI_HANDLE                       DriverHandle;
  EFI_HII_HANDLE                   HiiHandle;
  TARNEL_CONFIGURATION             Configuration;
  EFI_HII_DATABASE_PROTOCOL       *HiiDatabase;
  EFI_HII_STRING_PROTOCOL         *HiiString;
  EFI_HII_CONFIG_ROUTING_PROTOCOL *HiiConfigRouting;
  // Embedded, not a pointer: its address lies inside this record.
  EFI_HII_CONFIG_ACCESS_PROTOCOL   ConfigAccess;
} TARNEL_PRIVATE_DATA;

extern TARNEL_PRIVATE_DATA *mPrivateData;
extern EFI_HANDLE           mTarnelHandle;

EFI_STATUS EFIAPI TarnelInit (IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable);
EFI_STATUS EFIAPI TarnelCleanup (IN EFI_HANDLE ImageHandle);

EFI_STATUS EFIAPI ExtractConfig (
  IN CONST EFI_HII_CONFIG_ACCESS_PROTOCOL *This,
  IN CONST EFI_STRING                      Request,
  OUT EFI_STRING                          *Progress,
  OUT EFI_STRING                          *Results);

EFI_STATUS EFIAPI RouteConfig (
  IN CONST EFI_HII_CONFIG_ACCESS_PROTOCOL *This,
  IN CONST EFI_STRING                      Configuration,
  OUT EFI_STRING                          *Progress);

EFI_STATUS EFIAPI Callback (
  IN CONST EFI_HII_CONFIG_ACCESS_PROTOCOL *This,
  IN EFI_BROWSER_ACTION                    Action,
  IN EFI_QUESTION_ID                       QuestionId,
  IN UINT8                                 Type,
  IN EFI_IFR_TYPE_VALUE                   *Value,
  OUT EFI_BROWSER_ACTION_REQUEST          *ActionRequest);
