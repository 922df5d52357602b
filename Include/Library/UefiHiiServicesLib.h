// The HII protocol pointers, located by the constructor of the chain. String, database and
// configuration routing are required (asserted); font and image may stay NULL.
#pragma once
#include <Uefi.h>
#include <Protocol/HiiDatabase.h>
#include <Protocol/HiiString.h>
#include <Protocol/HiiConfigRouting.h>
#include <Protocol/HiiFont.h>
#include <Protocol/HiiImage.h>
extern EFI_HII_STRING_PROTOCOL         *gHiiString;
extern EFI_HII_DATABASE_PROTOCOL       *gHiiDatabase;
extern EFI_HII_CONFIG_ROUTING_PROTOCOL *gHiiConfigRouting;
extern EFI_HII_FONT_PROTOCOL           *gHiiFont;  // looked up, never called
extern EFI_HII_IMAGE_PROTOCOL          *gHiiImage; // looked up, never called
EFI_STATUS EFIAPI                       UefiHiiServicesLibConstructor (IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable);
