#pragma once
#include <Uefi.h>
#include <Protocol/HiiDatabase.h>
#include <Protocol/HiiString.h>
#include <Protocol/HiiConfigRouting.h>
extern EFI_HII_STRING_PROTOCOL          *gHiiString;
extern EFI_HII_DATABASE_PROTOCOL        *gHiiDatabase;
extern EFI_HII_CONFIG_ROUTING_PROTOCOL  *gHiiConfigRouting;
extern VOID                             *gHiiFont;   // looked up, never called
extern VOID                             *gHiiImage;  // looked up, never called
EFI_STATUS EFIAPI UefiHiiServicesLibConstructor (IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable);
