// EFI_HII_FONT_PROTOCOL (UEFI 2.3.1 section 29.2). The module only looks it up; the slots stay
// opaque but keep the table's layout.
#pragma once

#include <Uefi/UefiBaseType.h>

typedef struct {
  VOID *StringToImage;
  VOID *StringIdToImage;
  VOID *GetGlyph;
  VOID *GetFontInfo;
} EFI_HII_FONT_PROTOCOL;
TARNEL_CHECK_SIZE (EFI_HII_FONT_PROTOCOL, 4 * 8);

inline EFI_GUID gEfiHiiFontProtocolGuid = { 0xE9CA4775, 0x8657, 0x47FC, { 0x97, 0xE7, 0x7E, 0xD6, 0x5A, 0x08, 0x43, 0x24 } };
