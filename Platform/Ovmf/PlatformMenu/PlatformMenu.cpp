// The platform's menu of component pages, a DXE driver of the OVMF platform layer (not part of
// the module). OVMF's Device Manager offers only form sets in the platform-setup class; the
// components' own pages carry the platform class GUID instead, by which the platform decides
// where they go. This driver registers one page in the platform-setup class that holds a
// reference to every form set registered with the platform class GUID, so Device Manager -> this
// menu -> a component's page reaches it in the firmware's own browser.
//
// The page is built when the driver starts and again at the end of DXE, when every driver of
// the firmware volumes has been dispatched and before the platform's setup can be entered.
#include <Guid/TarnelConfig.h>
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/HiiLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiHiiServicesLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>
#include <Protocol/DevicePath.h>

#include "ConfigUtility/TarnelDxe/HiiPackageBuilder.h"

// The menu's firmware file: the caller ID of whatever the libraries report on its behalf.
EFI_GUID gEfiCallerIdGuid = { 0x6b360da6, 0x8ed3, 0x405a, { 0xb1, 0x88, 0x16, 0x2d, 0x7b, 0xf4, 0xd1, 0x3f } };

namespace {

using namespace HiiBuild;

constexpr EFI_GUID kMenuFormSetGuid = { 0x7e38a7bb, 0xe87c, 0x451c, { 0xa5, 0x95, 0xc3, 0x25, 0xb9, 0xa9, 0x49, 0x77 } };
// The class of the form sets that the platform's Device Manager lists.
constexpr EFI_GUID kPlatformSetupClassGuid = { 0x93039971, 0x8545, 0x4b04, { 0xb4, 0x5e, 0x32, 0xeb, 0x83, 0x26, 0x04, 0x0e } };
constexpr EFI_GUID kEndOfDxeEventGroupGuid = { 0x02ce967a, 0xdd7e, 0x4ffc, { 0x9e, 0xe7, 0x81, 0x0c, 0xf0, 0x47, 0x08, 0x80 } };

constexpr UINTN kMaxPages = 16;   // references beyond these are left out
constexpr UINTN kMaxText  = 60;   // characters of a referenced title or help text; the rest is cut

// The menu's own strings, from ID 1; the pages' titles and helps follow in pairs.
constexpr const CHAR16 *kTexts[] = {
  u"English",
  u"Platform Component Setup",
  u"Setup pages that the platform's components offer",
  u"No component offers a setup page",
};
constexpr EFI_STRING_ID kLanguageName = 1;
constexpr EFI_STRING_ID kTitle        = 2;
constexpr EFI_STRING_ID kHelp         = 3;
constexpr EFI_STRING_ID kNoPages      = 4;
constexpr EFI_STRING_ID kFirstPage    = 5;
constexpr EFI_FORM_ID   kFormId       = 1;
constexpr EFI_QUESTION_ID kFirstQuestion = 0x100;

constexpr UINTN TextsSize ()
{
  UINTN Size = 0;
  for (const CHAR16 *Text : kTexts) {
    Size += 1 + 2 * (StrLength (Text) + 1);
  }
  return Size;
}

constexpr CHAR8 kLanguage[] = "en-US";
constexpr UINTN kStringsCapacity = 4 + offsetof (EFI_HII_STRING_PACKAGE_HDR, Language) + sizeof (kLanguage) + TextsSize () +
                                   kMaxPages * 2 * (1 + 2 * (kMaxText + 1)) + 1;
constexpr UINTN kFormsCapacity = 4 + sizeof (EFI_HII_PACKAGE_HEADER) + sizeof (EFI_IFR_FORM_SET) + sizeof (EFI_IFR_FORM) +
                                 sizeof (EFI_IFR_SUBTITLE) + sizeof (EFI_IFR_END) + kMaxPages * sizeof (EFI_IFR_REF3) +
                                 2 * sizeof (EFI_IFR_END);
static_assert (kFirstPage + 2 * kMaxPages < 0x100, "string IDs stay below the question IDs for readability");

struct PAGE_REF {
  EFI_GUID     FormSet;
  EFI_FORM_ID  FormId;
  CHAR16       Title[kMaxText + 1];
  CHAR16       Help[kMaxText + 1];
};

#pragma pack(1)
struct MENU_DEVICE_PATH {
  VENDOR_DEVICE_PATH        Vendor;
  EFI_DEVICE_PATH_PROTOCOL  End;
};
#pragma pack()

MENU_DEVICE_PATH mMenuPath = {
  { { HARDWARE_DEVICE_PATH, HW_VENDOR_DP, { sizeof (VENDOR_DEVICE_PATH), 0 } }, kMenuFormSetGuid },
  { END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, { END_DEVICE_PATH_LENGTH, 0 } }
};

EFI_HANDLE     mMenuHandle;
EFI_HII_HANDLE mMenuHiiHandle;
EFI_EVENT      mEndOfDxeEvent;
PAGE_REF       mPages[kMaxPages];
UINTN          mPageCount;
WRITER<kStringsCapacity> mStrings;
WRITER<kFormsCapacity>   mForms;

VOID CopyText (CHAR16 (&To)[kMaxText + 1], EFI_HII_HANDLE Handle, EFI_STRING_ID Id)
{
  To[0] = u'\0';
  EFI_STRING Text = (Id != 0) ? HiiGetString (Handle, Id, NULL) : NULL;
  if (Text != NULL) {
    UINTN Length = 0;
    for (; (Length < kMaxText) && (Text[Length] != u'\0'); Length++) {
      To[Length] = Text[Length];
    }
    To[Length] = u'\0';
    FreePool (Text);
  }
}

// The form sets of one package list's form packages that carry the platform class GUID, each with
// the first form it holds, added to mPages.
VOID CollectPages (EFI_HII_HANDLE Handle, CONST UINT8 *List, UINTN ListSize)
{
  for (UINTN At = sizeof (EFI_HII_PACKAGE_LIST_HEADER); At + sizeof (EFI_HII_PACKAGE_HEADER) <= ListSize;) {
    UINTN PackageSize = List[At] | (List[At + 1] << 8) | (List[At + 2] << 16);
    UINT8 Type        = List[At + 3];
    if ((PackageSize < sizeof (EFI_HII_PACKAGE_HEADER)) || (PackageSize > ListSize - At) || (Type == EFI_HII_PACKAGE_END)) {
      return;
    }
    PAGE_REF *Open = NULL;   // the form set whose first form is still wanted
    for (UINTN Op = At + sizeof (EFI_HII_PACKAGE_HEADER); (Type == EFI_HII_PACKAGE_FORMS) && (Op + 2 <= At + PackageSize);) {
      UINTN Length = List[Op + 1] & EFI_IFR_LENGTH_MASK;
      if ((Length < 2) || (Op + Length > At + PackageSize)) {
        break;
      }
      CONST UINT8 *Code = List + Op;
      if ((Code[0] == EFI_IFR_FORM_SET_OP) && (Length >= offsetof (EFI_IFR_FORM_SET, ClassGuid))) {
        Open        = NULL;
        UINTN Count = Code[offsetof (EFI_IFR_FORM_SET, Flags)] & EFI_IFR_FORM_SET_CLASS_COUNT_MASK;
        for (UINTN Index = 0; (Index < Count) && (offsetof (EFI_IFR_FORM_SET, ClassGuid) + (Index + 1) * sizeof (EFI_GUID) <= Length); Index++) {
          EFI_GUID Class;
          CopyMem (&Class, Code + offsetof (EFI_IFR_FORM_SET, ClassGuid) + Index * sizeof (EFI_GUID), sizeof (EFI_GUID));
          if (CompareGuid (&Class, &gTarnelFormSetClassGuid) &&
              (mPageCount < kMaxPages)) {
            Open = &mPages[mPageCount];
            CopyMem (&Open->FormSet, Code + offsetof (EFI_IFR_FORM_SET, Guid), sizeof (EFI_GUID));
            EFI_STRING_ID Title = (EFI_STRING_ID)(Code[offsetof (EFI_IFR_FORM_SET, FormSetTitle)] | (Code[offsetof (EFI_IFR_FORM_SET, FormSetTitle) + 1] << 8));
            EFI_STRING_ID Help  = (EFI_STRING_ID)(Code[offsetof (EFI_IFR_FORM_SET, Help)] | (Code[offsetof (EFI_IFR_FORM_SET, Help) + 1] << 8));
            CopyText (Open->Title, Handle, Title);
            CopyText (Open->Help, Handle, Help);
            break;
          }
        }
      } else if ((Code[0] == EFI_IFR_FORM_OP) && (Open != NULL) && (Length >= sizeof (EFI_IFR_FORM))) {
        Open->FormId = (EFI_FORM_ID)(Code[2] | (Code[3] << 8));
        mPageCount++;
        Open = NULL;
      }
      Op += Length;
    }
    At += PackageSize;
  }
}

VOID FindPages (VOID)
{
  mPageCount = 0;
  EFI_HII_HANDLE *Handles = HiiGetHiiHandles (NULL);
  if (Handles == NULL) {
    return;
  }
  for (UINTN Index = 0; Handles[Index] != NULL; Index++) {
    if (Handles[Index] == mMenuHiiHandle) {
      continue;
    }
    UINTN Size = 0;
    if (gHiiDatabase->ExportPackageLists (gHiiDatabase, Handles[Index], &Size, NULL) != EFI_BUFFER_TOO_SMALL) {
      continue;
    }
    auto *List = static_cast<UINT8 *>(AllocatePool (Size));
    if (List == NULL) {
      continue;
    }
    if (!EFI_ERROR (gHiiDatabase->ExportPackageLists (gHiiDatabase, Handles[Index], &Size,
                                                      reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER *>(List)))) {
      CollectPages (Handles[Index], List, Size);
    }
    FreePool (List);
  }
  FreePool (Handles);
}

VOID PutText (const CHAR16 *Text)
{
  mStrings.Put8 (EFI_HII_SIBT_STRING_UCS2);
  for (; *Text != u'\0'; Text++) {
    mStrings.Put16 (*Text);
  }
  mStrings.Put16 (0);
}

// The string package array: the menu's texts, then each page's title and help.
VOID BuildStrings (VOID)
{
  mStrings.Length = 0;
  mStrings.Put32 (0);
  UINTN Start = BeginPackage (mStrings, EFI_HII_PACKAGE_STRINGS);
  UINTN HdrSize = offsetof (EFI_HII_STRING_PACKAGE_HDR, Language) + sizeof (kLanguage);
  mStrings.Put32 (HdrSize);
  mStrings.Put32 (HdrSize);   // the blocks follow the header directly
  mStrings.PutZeros (sizeof (EFI_HII_STRING_PACKAGE_HDR::LanguageWindow));
  mStrings.Put16 (kLanguageName);
  PutAsciiZ (mStrings, kLanguage);
  for (const CHAR16 *Text : kTexts) {
    PutText (Text);
  }
  for (UINTN Index = 0; Index < mPageCount; Index++) {
    PutText (mPages[Index].Title);
    PutText (mPages[Index].Help);
  }
  mStrings.Put8 (EFI_HII_SIBT_END);
  FinishPackage (mStrings, Start);
  mStrings.Patch (0, mStrings.Length, 4);
}

// The form package array: one form with a reference to each page, or a line saying there is none.
VOID BuildForms (VOID)
{
  mForms.Length = 0;
  mForms.Put32 (0);
  UINTN Package = BeginPackage (mForms, EFI_HII_PACKAGE_FORMS);
  UINTN Op      = BeginOp (mForms, EFI_IFR_FORM_SET_OP);
  mForms.PutGuid (kMenuFormSetGuid);
  mForms.Put16 (kTitle);
  mForms.Put16 (kHelp);
  mForms.Put8 (1);
  mForms.PutGuid (kPlatformSetupClassGuid);
  FinishOp (mForms, Op, true, sizeof (EFI_IFR_FORM_SET));
  Op = BeginOp (mForms, EFI_IFR_FORM_OP);
  mForms.Put16 (kFormId);
  mForms.Put16 (kTitle);
  FinishOp (mForms, Op, true, sizeof (EFI_IFR_FORM));
  if (mPageCount == 0) {
    Op = BeginOp (mForms, EFI_IFR_SUBTITLE_OP);
    mForms.Put16 (kNoPages);
    mForms.Put16 (0);
    mForms.Put8 (0);
    FinishOp (mForms, Op, true, sizeof (EFI_IFR_SUBTITLE));
    PutEnd (mForms);
  }
  for (UINTN Index = 0; Index < mPageCount; Index++) {
    Op = BeginOp (mForms, EFI_IFR_REF_OP);
    mForms.Put16 (kFirstPage + 2 * Index);       // Prompt
    mForms.Put16 (kFirstPage + 2 * Index + 1);   // Help
    mForms.Put16 (kFirstQuestion + Index);       // QuestionId
    mForms.Put16 (0);                            // no storage
    mForms.Put16 (0);
    mForms.Put8 (0);
    mForms.Put16 (mPages[Index].FormId);
    mForms.Put16 (0);                            // no question to land on
    mForms.PutGuid (mPages[Index].FormSet);
    FinishOp (mForms, Op, false, sizeof (EFI_IFR_REF3));
  }
  PutEnd (mForms);   // form
  PutEnd (mForms);   // form set
  FinishPackage (mForms, Package);
  mForms.Patch (0, mForms.Length, 4);
}

VOID BuildMenu (VOID)
{
  FindPages ();
  BuildStrings ();
  BuildForms ();
  if (mMenuHiiHandle != NULL) {
    HiiRemovePackages (mMenuHiiHandle);
  }
  mMenuHiiHandle = HiiAddPackages (&kMenuFormSetGuid, mMenuHandle, mStrings.Bytes, mForms.Bytes, NULL);
}

VOID EFIAPI OnEndOfDxe (IN EFI_EVENT Event, IN VOID *)
{
  gBS->CloseEvent (Event);
  mEndOfDxeEvent = NULL;
  BuildMenu ();
}

}  // namespace

extern "C" EFI_STATUS EFIAPI PlatformMenuEntry (IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable)
{
  UefiBootServicesTableLibConstructor (ImageHandle, SystemTable);
  UefiRuntimeServicesTableLibConstructor (ImageHandle, SystemTable);
  EFI_STATUS Status = UefiHiiServicesLibConstructor (ImageHandle, SystemTable);
  if (EFI_ERROR (Status)) {
    return Status;
  }
  Status = gBS->InstallMultipleProtocolInterfaces (&mMenuHandle, &gEfiDevicePathProtocolGuid, &mMenuPath, NULL);
  if (EFI_ERROR (Status)) {
    return Status;
  }
  Status = gBS->CreateEventEx (EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnEndOfDxe, NULL, &kEndOfDxeEventGroupGuid, &mEndOfDxeEvent);
  BuildMenu ();
  if (mMenuHiiHandle == NULL) {
    if (!EFI_ERROR (Status)) {
      gBS->CloseEvent (mEndOfDxeEvent);
    }
    gBS->UninstallMultipleProtocolInterfaces (mMenuHandle, &gEfiDevicePathProtocolGuid, &mMenuPath, NULL);
    return EFI_OUT_OF_RESOURCES;
  }
  return EFI_SUCCESS;
}
