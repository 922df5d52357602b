// EFI_HII_STRING_PROTOCOL (UEFI 2.3.1 section 29.3): strings of registered package lists by id
// and language.
#pragma once

#include <Uefi/UefiBaseType.h>
#include <Uefi/UefiHii.h>

typedef struct _EFI_HII_STRING_PROTOCOL EFI_HII_STRING_PROTOCOL;

typedef EFI_STATUS (EFIAPI *EFI_HII_NEW_STRING) (
  IN CONST EFI_HII_STRING_PROTOCOL      *This,
  IN EFI_HII_HANDLE                      PackageList,
  OUT EFI_STRING_ID                     *StringId,
  IN CONST CHAR8                        *Language,
  IN CONST CHAR16 *LanguageName          OPTIONAL,
  IN CONST EFI_STRING                    String,
  IN CONST EFI_FONT_INFO *StringFontInfo OPTIONAL);

// StringSize is in bytes, terminator included; a short buffer answers EFI_BUFFER_TOO_SMALL.
typedef EFI_STATUS (EFIAPI *EFI_HII_GET_STRING) (
  IN CONST EFI_HII_STRING_PROTOCOL  *This,
  IN CONST CHAR8                    *Language,
  IN EFI_HII_HANDLE                  PackageList,
  IN EFI_STRING_ID                   StringId,
  OUT EFI_STRING                     String,
  IN OUT UINTN                      *StringSize,
  OUT EFI_FONT_INFO **StringFontInfo OPTIONAL);

typedef EFI_STATUS (EFIAPI *EFI_HII_SET_STRING) (
  IN CONST EFI_HII_STRING_PROTOCOL      *This,
  IN EFI_HII_HANDLE                      PackageList,
  IN EFI_STRING_ID                       StringId,
  IN CONST CHAR8                        *Language,
  IN CONST EFI_STRING                    String,
  IN CONST EFI_FONT_INFO *StringFontInfo OPTIONAL);

// Languages is a ";"-separated ASCII list; LanguagesSize in bytes, terminator included.
typedef EFI_STATUS (EFIAPI *EFI_HII_GET_LANGUAGES) (
  IN CONST EFI_HII_STRING_PROTOCOL *This,
  IN EFI_HII_HANDLE                 PackageList,
  IN OUT CHAR8                     *Languages,
  IN OUT UINTN                     *LanguagesSize);

typedef EFI_STATUS (EFIAPI *EFI_HII_GET_2ND_LANGUAGES) (
  IN CONST EFI_HII_STRING_PROTOCOL *This,
  IN EFI_HII_HANDLE                 PackageList,
  IN CONST CHAR8                   *PrimaryLanguage,
  IN OUT CHAR8                     *SecondaryLanguages,
  IN OUT UINTN                     *SecondaryLanguagesSize);

struct _EFI_HII_STRING_PROTOCOL {
  EFI_HII_NEW_STRING        NewString;
  EFI_HII_GET_STRING        GetString;
  EFI_HII_SET_STRING        SetString;
  EFI_HII_GET_LANGUAGES     GetLanguages;
  EFI_HII_GET_2ND_LANGUAGES GetSecondaryLanguages;
};
TARNEL_CHECK_SIZE (EFI_HII_STRING_PROTOCOL, 5 * sizeof (VOID *));

#define EFI_HII_STRING_PROTOCOL_GUID                                               \
  {                                                                                \
    0x0fd96974, 0x23aa, 0x4cdc, { 0xb9, 0xcb, 0x98, 0xd1, 0x77, 0x50, 0x32, 0x2a } \
  }

inline EFI_GUID gEfiHiiStringProtocolGuid = EFI_HII_STRING_PROTOCOL_GUID;
