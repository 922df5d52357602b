// HII package formats (UEFI 2.3.1 chapter 27): package lists, package headers, string packages
// and their blocks, form packages.
#pragma once

#include <Uefi/UefiBaseType.h>

typedef VOID   *EFI_HII_HANDLE;
typedef CHAR16 *EFI_STRING;
typedef UINT16  EFI_STRING_ID;
typedef UINT16  EFI_IMAGE_ID;
typedef UINT16  EFI_QUESTION_ID;
typedef UINT16  EFI_FORM_ID;
typedef UINT16  EFI_VARSTORE_ID;
typedef UINT16  EFI_DEFAULT_ID;
typedef UINT32  EFI_HII_FONT_STYLE;

#pragma pack(1)

// A package list: this header, then the packages back to back, closed by an end package.
typedef struct {
  EFI_GUID PackageListGuid;
  UINT32   PackageLength; // whole list, this header included
} EFI_HII_PACKAGE_LIST_HEADER;

// Every package begins with a 24-bit length (header included) and an 8-bit type.
typedef struct {
  UINT32 Length : 24;
  UINT32 Type : 8;
} EFI_HII_PACKAGE_HEADER;

#define EFI_HII_PACKAGE_TYPE_ALL          0x00
#define EFI_HII_PACKAGE_TYPE_GUID         0x01
#define EFI_HII_PACKAGE_FORMS             0x02
#define EFI_HII_PACKAGE_STRINGS           0x04
#define EFI_HII_PACKAGE_FONTS             0x05
#define EFI_HII_PACKAGE_IMAGES            0x06
#define EFI_HII_PACKAGE_SIMPLE_FONTS      0x07
#define EFI_HII_PACKAGE_DEVICE_PATH       0x08
#define EFI_HII_PACKAGE_KEYBOARD_LAYOUT   0x09
#define EFI_HII_PACKAGE_END               0xDF
#define EFI_HII_PACKAGE_TYPE_SYSTEM_BEGIN 0xE0
#define EFI_HII_PACKAGE_TYPE_SYSTEM_END   0xFF

// Largest value the 24-bit package length can hold.
#define EFI_HII_PACKAGE_MAX_LENGTH 0x00FFFFFF

typedef struct {
  EFI_HII_PACKAGE_HEADER Header;
  EFI_GUID               Guid;
  // followed by the package data
} EFI_HII_GUID_PACKAGE_HDR;

// Form package: the header, then IFR opcodes up to Header.Length.
typedef struct {
  EFI_HII_PACKAGE_HEADER Header;
} EFI_HII_FORM_PACKAGE_HDR;

// String package: the header (its size in HdrSize, which counts the language tag), then the
// string information blocks from StringInfoOffset.
typedef struct {
  EFI_HII_PACKAGE_HEADER Header;
  UINT32                 HdrSize;
  UINT32                 StringInfoOffset;
  CHAR16                 LanguageWindow[16];
  EFI_STRING_ID          LanguageName;
  CHAR8                  Language[1]; // ASCII RFC 4646 tag, null-terminated, variable length
} EFI_HII_STRING_PACKAGE_HDR;

// String information block types.
#define EFI_HII_SIBT_END               0x00
#define EFI_HII_SIBT_STRING_SCSU       0x10
#define EFI_HII_SIBT_STRING_SCSU_FONT  0x11
#define EFI_HII_SIBT_STRINGS_SCSU      0x12
#define EFI_HII_SIBT_STRINGS_SCSU_FONT 0x13
#define EFI_HII_SIBT_STRING_UCS2       0x14
#define EFI_HII_SIBT_STRING_UCS2_FONT  0x15
#define EFI_HII_SIBT_STRINGS_UCS2      0x16
#define EFI_HII_SIBT_STRINGS_UCS2_FONT 0x17
#define EFI_HII_SIBT_DUPLICATE         0x20
#define EFI_HII_SIBT_SKIP2             0x21
#define EFI_HII_SIBT_SKIP1             0x22
#define EFI_HII_SIBT_EXT1              0x30
#define EFI_HII_SIBT_EXT2              0x31
#define EFI_HII_SIBT_EXT4              0x32
#define EFI_HII_SIBT_FONT              0x40

typedef struct {
  UINT8 BlockType;
} EFI_HII_STRING_BLOCK;

typedef struct {
  EFI_HII_STRING_BLOCK Header;
  CHAR16               StringText[1]; // null-terminated, unaligned
} EFI_HII_SIBT_STRING_UCS2_BLOCK;

typedef struct {
  EFI_HII_STRING_BLOCK Header;
  UINT8                FontIdentifier;
  CHAR16               StringText[1];
} EFI_HII_SIBT_STRING_UCS2_FONT_BLOCK;

typedef struct {
  EFI_HII_STRING_BLOCK Header;
  UINT16               StringCount;
  CHAR16               StringText[1];
} EFI_HII_SIBT_STRINGS_UCS2_BLOCK;

typedef struct {
  EFI_HII_STRING_BLOCK Header;
  UINT8                FontIdentifier;
  UINT16               StringCount;
  CHAR16               StringText[1];
} EFI_HII_SIBT_STRINGS_UCS2_FONT_BLOCK;

typedef struct {
  EFI_HII_STRING_BLOCK Header;
  UINT8                StringText[1]; // SCSU-encoded, null-terminated
} EFI_HII_SIBT_STRING_SCSU_BLOCK;

typedef struct {
  EFI_HII_STRING_BLOCK Header;
  UINT8                FontIdentifier;
  UINT8                StringText[1];
} EFI_HII_SIBT_STRING_SCSU_FONT_BLOCK;

typedef struct {
  EFI_HII_STRING_BLOCK Header;
  UINT16               StringCount;
  UINT8                StringText[1];
} EFI_HII_SIBT_STRINGS_SCSU_BLOCK;

typedef struct {
  EFI_HII_STRING_BLOCK Header;
  UINT8                FontIdentifier;
  UINT16               StringCount;
  UINT8                StringText[1];
} EFI_HII_SIBT_STRINGS_SCSU_FONT_BLOCK;

typedef struct {
  EFI_HII_STRING_BLOCK Header;
  EFI_STRING_ID        StringId;
} EFI_HII_SIBT_DUPLICATE_BLOCK;

typedef struct {
  EFI_HII_STRING_BLOCK Header;
  UINT8                SkipCount;
} EFI_HII_SIBT_SKIP1_BLOCK;

typedef struct {
  EFI_HII_STRING_BLOCK Header;
  UINT16               SkipCount;
} EFI_HII_SIBT_SKIP2_BLOCK;

typedef struct {
  EFI_HII_STRING_BLOCK Header;
  UINT8                BlockType2;
  UINT8                Length;
} EFI_HII_SIBT_EXT1_BLOCK;

typedef struct {
  EFI_HII_STRING_BLOCK Header;
  UINT8                BlockType2;
  UINT16               Length;
} EFI_HII_SIBT_EXT2_BLOCK;

typedef struct {
  EFI_HII_STRING_BLOCK Header;
  UINT8                BlockType2;
  UINT32               Length;
} EFI_HII_SIBT_EXT4_BLOCK;

typedef struct {
  EFI_HII_SIBT_EXT2_BLOCK Header;
  UINT8                   FontId;
  UINT16                  FontSize;
  EFI_HII_FONT_STYLE      FontStyle;
  CHAR16                  FontName[1];
} EFI_HII_SIBT_FONT_BLOCK;

typedef struct {
  EFI_HII_STRING_BLOCK Header;
} EFI_HII_SIBT_END_BLOCK;

// Font description used by the string and font protocols.
typedef struct {
  EFI_HII_FONT_STYLE FontStyle;
  UINT16             FontSize;
  CHAR16             FontName[1];
} EFI_FONT_INFO;

// Keyboard layout (for the database's keyboard services).
typedef struct {
  UINT16   LayoutLength;
  EFI_GUID Guid;
  UINT32   LayoutDescriptorStringOffset;
  UINT8    DescriptorCount;
  // followed by the key descriptors and the description strings
} EFI_HII_KEYBOARD_LAYOUT;

typedef struct {
  EFI_HII_PACKAGE_HEADER Header;
  UINT16                 LayoutCount;
  // followed by the layouts
} EFI_HII_KEYBOARD_PACKAGE_HDR;

#pragma pack()

TARNEL_CHECK_SIZE (EFI_HII_PACKAGE_LIST_HEADER, 20);
TARNEL_CHECK_SIZE (EFI_HII_PACKAGE_HEADER, 4);
TARNEL_CHECK_SIZE (EFI_HII_GUID_PACKAGE_HDR, 20);
TARNEL_CHECK_SIZE (EFI_HII_FORM_PACKAGE_HDR, 4);
TARNEL_CHECK_SIZE (EFI_HII_STRING_PACKAGE_HDR, 47);
TARNEL_CHECK_OFFSET (EFI_HII_STRING_PACKAGE_HDR, HdrSize, 4);
TARNEL_CHECK_OFFSET (EFI_HII_STRING_PACKAGE_HDR, StringInfoOffset, 8);
TARNEL_CHECK_OFFSET (EFI_HII_STRING_PACKAGE_HDR, LanguageWindow, 12);
TARNEL_CHECK_OFFSET (EFI_HII_STRING_PACKAGE_HDR, LanguageName, 44);
TARNEL_CHECK_OFFSET (EFI_HII_STRING_PACKAGE_HDR, Language, 46);
TARNEL_CHECK_SIZE (EFI_HII_SIBT_STRING_UCS2_BLOCK, 3);
TARNEL_CHECK_SIZE (EFI_HII_SIBT_STRINGS_UCS2_BLOCK, 5);
TARNEL_CHECK_SIZE (EFI_HII_SIBT_SKIP2_BLOCK, 3);
TARNEL_CHECK_SIZE (EFI_HII_SIBT_EXT2_BLOCK, 4);
TARNEL_CHECK_SIZE (EFI_HII_SIBT_EXT4_BLOCK, 6);
TARNEL_CHECK_SIZE (EFI_HII_SIBT_FONT_BLOCK, 13);
TARNEL_CHECK_SIZE (EFI_HII_KEYBOARD_LAYOUT, 23);
