// EFI_HII_CONFIG_ACCESS_PROTOCOL (UEFI 2.3.1 section 29.11): what a driver offers the
// configuration routing and the setup browser for its own stores.
#pragma once

#include <Uefi/UefiBaseType.h>
#include <Uefi/UefiHii.h>
#include <Uefi/UefiInternalFormRepresentation.h>

// Declares the three calls by which a driver serves its own settings. ExtractConfig turns stored
// values into a configuration string, RouteConfig takes such a string and stores its values, and
// Callback lets the driver react while the user works in a form. The first two exchange text, the
// last a typed value.
typedef struct _EFI_HII_CONFIG_ACCESS_PROTOCOL EFI_HII_CONFIG_ACCESS_PROTOCOL;

// What the driver asks the browser to do after a callback.
typedef UINTN EFI_BROWSER_ACTION_REQUEST;

#define EFI_BROWSER_ACTION_REQUEST_NONE              0
#define EFI_BROWSER_ACTION_REQUEST_RESET             1
#define EFI_BROWSER_ACTION_REQUEST_SUBMIT            2
#define EFI_BROWSER_ACTION_REQUEST_EXIT              3
#define EFI_BROWSER_ACTION_REQUEST_FORM_SUBMIT_EXIT  4
#define EFI_BROWSER_ACTION_REQUEST_FORM_DISCARD_EXIT 5
#define EFI_BROWSER_ACTION_REQUEST_FORM_APPLY        6
#define EFI_BROWSER_ACTION_REQUEST_FORM_DISCARD      7

typedef EFI_STATUS (EFIAPI *EFI_HII_ACCESS_EXTRACT_CONFIG) (
  IN CONST EFI_HII_CONFIG_ACCESS_PROTOCOL *This,
  IN CONST EFI_STRING                      Request,
  OUT EFI_STRING                          *Progress,
  OUT EFI_STRING                          *Results);

typedef EFI_STATUS (EFIAPI *EFI_HII_ACCESS_ROUTE_CONFIG) (
  IN CONST EFI_HII_CONFIG_ACCESS_PROTOCOL *This,
  IN CONST EFI_STRING                      Configuration,
  OUT EFI_STRING                          *Progress);

typedef EFI_STATUS (EFIAPI *EFI_HII_ACCESS_FORM_CALLBACK) (
  IN CONST EFI_HII_CONFIG_ACCESS_PROTOCOL *This,
  IN EFI_BROWSER_ACTION                    Action,
  IN EFI_QUESTION_ID                       QuestionId,
  IN UINT8                                 Type,
  IN OUT EFI_IFR_TYPE_VALUE               *Value,
  OUT EFI_BROWSER_ACTION_REQUEST          *ActionRequest);

struct _EFI_HII_CONFIG_ACCESS_PROTOCOL {
  EFI_HII_ACCESS_EXTRACT_CONFIG ExtractConfig;
  EFI_HII_ACCESS_ROUTE_CONFIG   RouteConfig;
  EFI_HII_ACCESS_FORM_CALLBACK  Callback;
};
TARNEL_CHECK_SIZE (EFI_HII_CONFIG_ACCESS_PROTOCOL, 3 * sizeof (VOID *));

#define EFI_HII_CONFIG_ACCESS_PROTOCOL_GUID                                        \
  {                                                                                \
    0x330d4706, 0xf2a0, 0x4e4f, { 0xa3, 0x69, 0xb6, 0x6f, 0xa8, 0xd5, 0x43, 0x85 } \
  }

inline EFI_GUID gEfiHiiConfigAccessProtocolGuid = EFI_HII_CONFIG_ACCESS_PROTOCOL_GUID;
