// EFI_FORM_BROWSER2_PROTOCOL (UEFI 2.3.1 section 30.3): the firmware's setup browser.
#pragma once

#include <Uefi/UefiBaseType.h>
#include <Uefi/UefiHii.h>
#include <Protocol/HiiConfigAccess.h>

#define EFI_FORM_BROWSER2_PROTOCOL_GUID                                            \
  {                                                                                \
    0xb9d4c360, 0xbcfb, 0x4f9b, { 0x92, 0x98, 0x53, 0xc1, 0x36, 0x98, 0x22, 0x58 } \
  }

typedef struct _EFI_FORM_BROWSER2_PROTOCOL EFI_FORM_BROWSER2_PROTOCOL;

typedef struct {
  UINTN LeftColumn;
  UINTN RightColumn;
  UINTN TopRow;
  UINTN BottomRow;
} EFI_SCREEN_DESCRIPTOR;

typedef EFI_STATUS (EFIAPI *EFI_SEND_FORM2) (
  IN CONST EFI_FORM_BROWSER2_PROTOCOL             *This,
  IN EFI_HII_HANDLE                               *Handle,
  IN UINTN                                         HandleCount,
  IN EFI_GUID *FormSetGuid                         OPTIONAL,
  IN EFI_FORM_ID FormId                            OPTIONAL,
  IN CONST EFI_SCREEN_DESCRIPTOR *ScreenDimensions OPTIONAL,
  OUT EFI_BROWSER_ACTION_REQUEST *ActionRequest    OPTIONAL);

typedef EFI_STATUS (EFIAPI *EFI_BROWSER_CALLBACK2) (
  IN CONST EFI_FORM_BROWSER2_PROTOCOL *This,
  IN OUT UINTN                        *ResultsDataSize,
  IN OUT EFI_STRING                    ResultsData,
  IN CONST BOOLEAN                     RetrieveData,
  IN CONST EFI_GUID *VariableGuid      OPTIONAL,
  IN CONST CHAR16 *VariableName        OPTIONAL);

struct _EFI_FORM_BROWSER2_PROTOCOL {
  EFI_SEND_FORM2        SendForm;
  EFI_BROWSER_CALLBACK2 BrowserCallback;
};
TARNEL_CHECK_SIZE (EFI_FORM_BROWSER2_PROTOCOL, 16);

inline EFI_GUID gEfiFormBrowser2ProtocolGuid = EFI_FORM_BROWSER2_PROTOCOL_GUID;
