// The APEI configuration page as the image carries it: the package arrays, the string IDs and
// the identifiers of the form, and the vendor device path of the driver's handle.
#pragma once

#include <Uefi.h>
#include <Protocol/DevicePath.h>

// String IDs, in the order of TarnelStrings.inc.
enum TARNEL_STRING_ID : UINT16 {
  STR_NULL = 0,
#define TARNEL_STRING(Name, Text)       Name,
#define TARNEL_NAMED_STRING(Name, Text) Name,
#include "TarnelStrings.inc"
#undef TARNEL_STRING
#undef TARNEL_NAMED_STRING
  TARNEL_STRING_ID_END
};

// The texts of the strings, string ID 1 first.
inline constexpr const CHAR16 *TarnelStringTexts[] = {
#define TARNEL_STRING(Name, Text)       Text,
#define TARNEL_NAMED_STRING(Name, Text) Text,
#include "TarnelStrings.inc"
#undef TARNEL_STRING
#undef TARNEL_NAMED_STRING
};
static_assert (ARRAY_SIZE (TarnelStringTexts) + 1 == TARNEL_STRING_ID_END, "every string has an ID");

constexpr const CHAR16 *TarnelStringText (TARNEL_STRING_ID Id)
{
  return TarnelStringTexts[Id - 1];
}

// Identifiers of the form set.
#define TARNEL_FORM_ID                  0x0011
#define TARNEL_CONFIG_VARSTORE_ID       0x1001 // the ApeiConfig buffer store
#define TARNEL_NAME_VALUE_VARSTORE_ID   0x0001 // the name/value store of the hidden question
#define TARNEL_QUESTION_APEI_SUPPORT    0x0001
#define TARNEL_QUESTION_ERROR_INJECTION 0x0002
#define TARNEL_QUESTION_DEFRAG_LEVEL    0x0003
#define TARNEL_QUESTION_UEFI_REVISION   0x0004
#define TARNEL_QUESTION_NAME_VALUE      0x3001

// Package arrays (a UINT32 length counting itself, then one HII package), for HiiAddPackages.
extern const UINT8 *const TarnelDxeStrings;       // the string package
extern const UINT8 *const TarnelConfigPageVfrBin; // the form package

// One record of the string-name-to-ID table; a record with an empty name ends the table.
#pragma pack(1)
typedef struct {
  const CHAR8 *Name;
  UINT16       StringId;
} TARNEL_STRING_NAME;

// The driver's device path: a hardware vendor node carrying the form-set GUID, then the end.
typedef struct {
  VENDOR_DEVICE_PATH       VendorDevicePath;
  EFI_DEVICE_PATH_PROTOCOL End;
} HII_VENDOR_DEVICE_PATH;
#pragma pack()

TARNEL_CHECK_SIZE (TARNEL_STRING_NAME, 10);
TARNEL_CHECK_SIZE (HII_VENDOR_DEVICE_PATH, 24);

extern const TARNEL_STRING_NAME *const TarnelDxeStringsToIds;

// 4-byte aligned, so that the vendor node's GUID (at offset 4) can be handed out as an EFI_GUID.
alignas (4) extern HII_VENDOR_DEVICE_PATH mTarnelDevicePath;
static_assert (offsetof (VENDOR_DEVICE_PATH, Guid) % alignof (EFI_GUID) == 0, "the node's GUID is aligned");

// The form set GUID where the device path's vendor node carries it: the package list is named by the
// same GUID, and the image keeps one copy of it.
inline CONST EFI_GUID *
TarnelFormSetGuid (
  VOID)
{
  return reinterpret_cast<CONST EFI_GUID *> (reinterpret_cast<CONST UINT8 *> (&mTarnelDevicePath.VendorDevicePath) + offsetof (VENDOR_DEVICE_PATH, Guid));
}
