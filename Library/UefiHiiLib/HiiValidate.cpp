// HII support library, validation and defaults driven by the forms a driver registered: fetch the
// configuration through the routing protocol, then for each store either route the defaults of
// one default store back to its driver or check the current values against the questions.
//
// The forms walked here were registered by other drivers, so every package and opcode is checked
// against the bytes that hold it before a field of it is read: a length of 0, a length shorter
// than the layout read from it, or one running past its package ends the walk with
// EFI_INVALID_PARAMETER.
#define TARNEL_SOURCE_PATH  "Library\\UefiHiiLib\\HiiLib"

#include <Library/HiiLib.h>
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/DebugLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/PoolGuard.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiHiiServicesLib.h>
#include <Uefi/UefiInternalFormRepresentation.h>

#include "HiiLibInternal.h"

namespace {

constexpr CHAR16  mGuidField[]    = u"GUID=";
constexpr CHAR16  mNameField[]    = u"&NAME=";
constexpr CHAR16  mPathField[]    = u"&PATH=";
constexpr CHAR16  mAltCfgField[]  = u"&ALTCFG=";

// Moves Position forward to the next occurrence of Field; FALSE when the string ends first.
BOOLEAN SkipTo (CONST CHAR16 **Position, CONST CHAR16 *Field, UINTN FieldLength)
{
  CONST CHAR16  *StringPtr = *Position;
  while ((*StringPtr != u'\0') && (StrnCmp (StringPtr, Field, FieldLength) != 0)) {
    StringPtr++;
  }
  *Position = StringPtr;
  return (BOOLEAN)(*StringPtr != u'\0');
}

// The HII handle of the first package list registered for DriverHandle, or null when the driver
// registered none (an empty database included: such a store has no form to check or default).
EFI_STATUS FindPackageListOfDriver (EFI_HANDLE DriverHandle, EFI_HII_HANDLE *HiiHandle)
{
  *HiiHandle = NULL;
  POOL_GUARD<EFI_HII_HANDLE>  Handles (HiiGetHiiHandles (NULL));
  if (!Handles) {
    // No list at all is no list of this driver; a list that cannot be read is a failure.
    UINTN           Size = 0;
    EFI_HII_HANDLE  Scratch;
    EFI_STATUS      Status = gHiiDatabase->ListPackageLists (gHiiDatabase, EFI_HII_PACKAGE_TYPE_ALL, NULL, &Size, &Scratch);
    return (Status == EFI_NOT_FOUND) ? EFI_SUCCESS : EFI_NOT_FOUND;
  }
  for (UINTN Index = 0; Handles.Get ()[Index] != NULL; Index++) {
    EFI_HANDLE  Owner;
    EFI_STATUS  Status = gHiiDatabase->GetPackageListHandle (gHiiDatabase, Handles.Get ()[Index], &Owner);
    if (!EFI_ERROR (Status) && (Owner == DriverHandle)) {
      *HiiHandle = Handles.Get ()[Index];
      break;
    }
  }
  return EFI_SUCCESS;
}

// Exports one package list into a new pool buffer.
EFI_STATUS ExportPackageList (EFI_HII_HANDLE HiiHandle, UINT8 **PackageList, UINTN *Length)
{
  UINTN       Size   = 0;
  EFI_STATUS  Status = gHiiDatabase->ExportPackageLists (gHiiDatabase, HiiHandle, &Size, NULL);
  if (Status != EFI_BUFFER_TOO_SMALL) {
    return EFI_INVALID_PARAMETER;
  }
  auto  *Buffer = static_cast<UINT8 *> (AllocatePool (Size));
  if (Buffer == NULL) {
    return EFI_OUT_OF_RESOURCES;
  }
  Status = gHiiDatabase->ExportPackageLists (gHiiDatabase, HiiHandle, &Size, reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER *> (Buffer));
  if (EFI_ERROR (Status)) {
    FreePool (Buffer);
    return Status;
  }
  *PackageList = Buffer;
  *Length      = Size;
  return EFI_SUCCESS;
}

// Where the block after the one at Block starts: behind this block's own "&ALTCFG=" sections, at
// the next "GUID=". Null at the end of the results.
EFI_STATUS FindNextBlock (CONST CHAR16 *Block, CONST CHAR16 *PathValue, CONST CHAR16 **NextBlock)
{
  *NextBlock = NULL;
  CONST CHAR16  *StringPtr = PathValue;
  while ((*StringPtr != u'\0') && (*StringPtr != u'&')) {
    StringPtr++;
  }
  if (*StringPtr == u'\0') {
    return EFI_SUCCESS;
  }

  // "&" + this block's header + "&ALTCFG=" opens each of its alternative configurations.
  UINTN  HeaderLength = (UINTN)(StringPtr - Block);
  auto   *AltSearch   = static_cast<CHAR16 *> (AllocatePool ((1 + HeaderLength + TextLength (mAltCfgField) + 1) * sizeof (CHAR16)));
  if (AltSearch == NULL) {
    return EFI_OUT_OF_RESOURCES;
  }
  AltSearch[0] = u'&';
  CopyMem (AltSearch + 1, Block, HeaderLength * sizeof (CHAR16));
  StrCpy (AltSearch + 1 + HeaderLength, mAltCfgField);
  UINTN  AltSearchLength = 1 + HeaderLength + TextLength (mAltCfgField);

  for (CONST CHAR16 *Found = StrStr (StringPtr, AltSearch); Found != NULL; Found = StrStr (StringPtr, AltSearch)) {
    StringPtr = Found + AltSearchLength;
    if (*StringPtr == u'\0') {
      break;
    }
  }
  FreePool (AltSearch);

  CONST CHAR16  *Next = StrStr (StringPtr, u"&GUID");
  if ((Next != NULL) && (Next[1] != u'\0')) {
    *NextBlock = Next + 1;
  }
  return EFI_SUCCESS;
}

// One configuration block of the results: decode its header, find the driver's package list,
// and route or check the configuration GetAltConfig gives for it.
EFI_STATUS ApplyToBlock (
  CONST CHAR16   *Results,
  CONST CHAR16   *Block,
  UINT16         DefaultId,
  UINT8          Action,
  CONST CHAR16   **NextBlock)
{
  *NextBlock = NULL;
  if (StrnCmp (Block, mGuidField, TextLength (mGuidField)) != 0) {
    return EFI_INVALID_PARAMETER;
  }
  CONST CHAR16  *StringPtr = Block + TextLength (mGuidField);
  if (*StringPtr == u'\0') {
    return EFI_INVALID_PARAMETER;
  }
  VOID        *Decoded;
  EFI_STATUS  Status = DecodeConfigHdrField (StringPtr, CONFIG_FIELD_GUID, &Decoded);
  if (EFI_ERROR (Status)) {
    return Status;
  }
  POOL_GUARD<EFI_GUID>  VarGuid (Decoded);

  if (!SkipTo (&StringPtr, mNameField, TextLength (mNameField))) {
    return EFI_INVALID_PARAMETER;
  }
  StringPtr += TextLength (mNameField);
  if (*StringPtr == u'\0') {
    return EFI_INVALID_PARAMETER;
  }
  Status = DecodeConfigHdrField (StringPtr, CONFIG_FIELD_NAME, &Decoded);
  if (EFI_ERROR (Status)) {
    return Status;
  }
  POOL_GUARD<CHAR16>  VarName (Decoded);

  if (!SkipTo (&StringPtr, mPathField, TextLength (mPathField))) {
    return EFI_INVALID_PARAMETER;
  }
  StringPtr += TextLength (mPathField);
  CONST CHAR16  *PathValue = StringPtr;
  Status = DecodeConfigHdrField (PathValue, CONFIG_FIELD_PATH, &Decoded);
  if (EFI_ERROR (Status)) {
    return Status;
  }
  POOL_GUARD<EFI_DEVICE_PATH_PROTOCOL>  DevicePath (Decoded);

  EFI_DEVICE_PATH_PROTOCOL  *RemainingPath = DevicePath.Get ();
  EFI_HANDLE                DriverHandle   = NULL;
  Status = gBS->LocateDevicePath (&gEfiDevicePathProtocolGuid, &RemainingPath, &DriverHandle);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  EFI_HII_HANDLE  HiiHandle;
  Status = FindPackageListOfDriver (DriverHandle, &HiiHandle);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  // A store whose driver registered no forms has nothing to check or to default.
  if (HiiHandle != NULL) {
    UINT8  *Exported;
    UINTN  PackageListLength = 0;
    Status = ExportPackageList (HiiHandle, &Exported, &PackageListLength);
    if (EFI_ERROR (Status)) {
      return Status;
    }
    POOL_GUARD<UINT8>  PackageList (Exported);

    EFI_STRING  AltConfig = NULL;
    EFI_STATUS  AltStatus = gHiiConfigRouting->GetAltConfig (
                            gHiiConfigRouting,
                            const_cast<EFI_STRING> (Results),
                            VarGuid.Get (),
                            VarName.Get (),
                            DevicePath.Get (),
                            (Action == VALUE_ACTION_SET_DEFAULTS) ? &DefaultId : NULL,
                            &AltConfig);
    // A store without that configuration is skipped; any other failure (no memory above all) must
    // not pass as success, or the defaults would silently never reach the store.
    if (EFI_ERROR (AltStatus) && (AltStatus != EFI_NOT_FOUND)) {
      return AltStatus;
    }
    POOL_GUARD<CHAR16>  Configuration (EFI_ERROR (AltStatus) ? NULL : AltConfig);
    if (!EFI_ERROR (AltStatus) && RequestHasElements (Configuration.Get ())) {
      if (Action == VALUE_ACTION_SET_DEFAULTS) {
        EFI_STRING  Progress;
        Status = gHiiConfigRouting->RouteConfig (gHiiConfigRouting, Configuration.Get (), &Progress);
      } else {
        Status = ValidateConfigResponse (Configuration.Get (), PackageList.Get (), PackageListLength, VarGuid.Get (), VarName.Get (), HiiHandle);
      }
      if (EFI_ERROR (Status)) {
        return Status;
      }
    }
  }

  return FindNextBlock (Block, PathValue, NextBlock);
}

// TRUE when the ASCII name of a varstore opcode, which ends inside its Size bytes, is Name. Each
// byte is taken as the firmware's sign-extended CHAR8.
BOOLEAN IsVarStoreName (CONST UINT8 *AsciiName, CONST CHAR16 *Name)
{
  UINTN  Index = 0;
  for (; (AsciiName[Index] != 0) && (Name[Index] != u'\0'); Index++) {
    if ((CHAR16)(INT16)(INT8)AsciiName[Index] != Name[Index]) {
      return FALSE;
    }
  }
  return (BOOLEAN)((AsciiName[Index] == 0) && (Name[Index] == u'\0'));
}

// TRUE when a NUL ends the Size bytes at Text.
BOOLEAN HasTerminator (CONST UINT8 *Text, UINTN Size)
{
  for (UINTN Index = 0; Index < Size; Index++) {
    if (Text[Index] == 0) {
      return TRUE;
    }
  }
  return FALSE;
}

// The smallest length a question opcode needs for the fields the walk reads; 0 when even its
// flags are missing.
UINTN QuestionLayoutLength (CONST UINT8 *OpCode, UINTN Length)
{
  switch (OpCode[0]) {
    case EFI_IFR_ONE_OF_OP:
    case EFI_IFR_NUMERIC_OP:
      if (Length < offsetof (EFI_IFR_NUMERIC, data)) {
        return 0;
      }
      return offsetof (EFI_IFR_NUMERIC, data) + 3 * ((UINTN)1 << (reinterpret_cast<CONST EFI_IFR_NUMERIC *> (OpCode)->Flags & EFI_IFR_NUMERIC_SIZE));
    case EFI_IFR_CHECKBOX_OP:
      return sizeof (EFI_IFR_CHECKBOX);
    default:
      return sizeof (EFI_IFR_STRING);
  }
}

// TRUE when the string of MaxSize characters at Text has no terminator among them, that is when
// its size with the terminator exceeds MaxSize * 2 bytes. Text need not be aligned.
BOOLEAN IsStringTooLong (CONST UINT8 *Text, UINTN MaxSize)
{
  for (UINTN Index = 0; Index < MaxSize; Index++) {
    if (ReadUnaligned16 (reinterpret_cast<CONST UINT16 *> (Text + 2 * Index)) == 0) {
      return FALSE;
    }
  }
  return TRUE;
}

// The walk's state across opcodes.
struct FORM_WALK {
  UINT16  VarStoreId;     // 0: no varstore matched yet
  UINT16  VarStoreSize;   // bytes; 0 for name/value storage
  UINT64  CurrentValue;   // of the question under examination, zero-extended
  UINT8   PendingOneOf;   // EFI_IFR_ONE_OF_OP while no option has matched the one-of's value
  UINTN   ScopeDepth;     // open scopes inside that one-of
};

// Matches the store against a varstore opcode while none has matched yet.
EFI_STATUS MatchVarStore (FORM_WALK &Walk, CONST UINT8 *OpCode, UINTN Length, CONST EFI_GUID *VarGuid, CONST CHAR16 *VarName)
{
  switch (OpCode[0]) {
    case EFI_IFR_VARSTORE_OP: {
      auto  *VarStore = reinterpret_cast<CONST EFI_IFR_VARSTORE *> (OpCode);
      if ((Length < sizeof (EFI_IFR_VARSTORE)) || !HasTerminator (VarStore->Name, Length - offsetof (EFI_IFR_VARSTORE, Name))) {
        return EFI_INVALID_PARAMETER;
      }
      if (CompareGuid (&VarStore->Guid, VarGuid) && IsVarStoreName (VarStore->Name, VarName)) {
        Walk.VarStoreId   = VarStore->VarStoreId;
        Walk.VarStoreSize = VarStore->Size;
      }
      return EFI_SUCCESS;
    }
    case EFI_IFR_VARSTORE_NAME_VALUE_OP: {
      auto  *VarStore = reinterpret_cast<CONST EFI_IFR_VARSTORE_NAME_VALUE *> (OpCode);
      if (Length < sizeof (EFI_IFR_VARSTORE_NAME_VALUE)) {
        return EFI_INVALID_PARAMETER;
      }
      if (CompareGuid (&VarStore->Guid, VarGuid)) {
        Walk.VarStoreId = VarStore->VarStoreId;
      }
      return EFI_SUCCESS;
    }
    default: {
      // Older EFI varstores carry neither size nor name; they are not this store.
      auto  *VarStore = reinterpret_cast<CONST EFI_IFR_VARSTORE_EFI *> (OpCode);
      if (Length < sizeof (EFI_IFR_VARSTORE_EFI)) {
        return EFI_SUCCESS;
      }
      if (!HasTerminator (VarStore->Name, Length - offsetof (EFI_IFR_VARSTORE_EFI, Name))) {
        return EFI_INVALID_PARAMETER;
      }
      if (CompareGuid (&VarStore->Guid, VarGuid) && IsVarStoreName (VarStore->Name, VarName)) {
        Walk.VarStoreId   = VarStore->VarStoreId;
        Walk.VarStoreSize = VarStore->Size;
      }
      return EFI_SUCCESS;
    }
  }
}

// Reads and checks one question of the matched store.
EFI_STATUS CheckQuestion (
  FORM_WALK           &Walk,
  CONST UINT8         *OpCode,
  UINTN               Length,
  CONST UINT8         *Image,
  CONST LIST_ENTRY    *BlockList,
  CONST CHAR16        *ConfigResp,
  EFI_HII_HANDLE      HiiHandle,
  BOOLEAN             NameValue)
{
  if (Walk.VarStoreId == 0) {
    return EFI_INVALID_PARAMETER;
  }
  UINTN  LayoutLength = QuestionLayoutLength (OpCode, Length);
  if ((LayoutLength == 0) || (Length < LayoutLength)) {
    return EFI_INVALID_PARAMETER;
  }
  auto  *Question = reinterpret_cast<CONST EFI_IFR_QUESTION_HEADER *> (OpCode + sizeof (EFI_IFR_OP_HEADER));
  if (Question->VarStoreId != Walk.VarStoreId) {
    return EFI_SUCCESS;
  }

  UINT8  Type     = OpCode[0];
  UINTN  ValueSize = 1;
  UINTN  MaxSize   = 0;
  if ((Type == EFI_IFR_ONE_OF_OP) || (Type == EFI_IFR_NUMERIC_OP)) {
    ValueSize = (UINTN)1 << (reinterpret_cast<CONST EFI_IFR_NUMERIC *> (OpCode)->Flags & EFI_IFR_NUMERIC_SIZE);
  } else if (Type == EFI_IFR_STRING_OP) {
    MaxSize   = reinterpret_cast<CONST EFI_IFR_STRING *> (OpCode)->MaxSize;
    ValueSize = MaxSize * sizeof (CHAR16);
  }

  if (!NameValue) {
    UINT16  Offset = Question->VarStoreInfo.VarOffset;
    if (!IsBlockInRequest (BlockList, Offset, (UINT16)ValueSize)) {
      return EFI_SUCCESS;
    }
    if ((Image == NULL) || ((UINTN)Offset + ValueSize > Walk.VarStoreSize)) {
      return EFI_INVALID_PARAMETER;
    }
    if (Type == EFI_IFR_STRING_OP) {
      return IsStringTooLong (Image + Offset, MaxSize) ? EFI_INVALID_PARAMETER : EFI_SUCCESS;
    }
    Walk.CurrentValue = 0;
    CopyMem (&Walk.CurrentValue, Image + Offset, ValueSize);
  } else {
    CHAR16  *QuestionName = HiiGetString (HiiHandle, Question->VarStoreInfo.VarName, NULL);
    ASSERT (QuestionName != NULL);
    if (QuestionName == NULL) {
      return EFI_NOT_FOUND;
    }
    EFI_STATUS  Status = EFI_SUCCESS;
    BOOLEAN     Present = (BOOLEAN)(FindNameValue (ConfigResp, QuestionName) != NULL);
    if (Present) {
      if (Type == EFI_IFR_STRING_OP) {
        UINTN  StringSize;
        Status = GetStringSizeOfName (ConfigResp, QuestionName, &StringSize);
        if (!EFI_ERROR (Status) && (StringSize > ValueSize)) {
          Status = EFI_INVALID_PARAMETER;
        }
      } else {
        Status = GetValueOfName (ConfigResp, QuestionName, &Walk.CurrentValue);
      }
    }
    FreePool (QuestionName);
    if (!Present || EFI_ERROR (Status) || (Type == EFI_IFR_STRING_OP)) {
      return Status;
    }
  }

  switch (Type) {
    case EFI_IFR_ONE_OF_OP:
      // The options that follow decide.
      Walk.PendingOneOf = EFI_IFR_ONE_OF_OP;
      Walk.ScopeDepth   = (OpCode[1] & EFI_IFR_SCOPE_BIT) ? 1 : 0;
      return EFI_SUCCESS;

    case EFI_IFR_CHECKBOX_OP:
      return (Walk.CurrentValue > 1) ? EFI_INVALID_PARAMETER : EFI_SUCCESS;

    default: {
      // Numeric: the range in the question's own width, compared unsigned.
      UINT64  Mask = (ValueSize == sizeof (UINT64)) ? MAX_UINT64 : (LShiftU64 (1, 8 * ValueSize) - 1);
      UINT64  MinValue = 0;
      UINT64  MaxValue = 0;
      CONST UINT8  *Range = OpCode + offsetof (EFI_IFR_NUMERIC, data);
      CopyMem (&MinValue, Range, ValueSize);
      CopyMem (&MaxValue, Range + ValueSize, ValueSize);
      UINT64  Value = Walk.CurrentValue & Mask;
      return ((Value < MinValue) || (Value > MaxValue)) ? EFI_INVALID_PARAMETER : EFI_SUCCESS;
    }
  }
}

}  // namespace

BOOLEAN RequestHasElements (IN CONST CHAR16 *ConfigString)
{
  if (ConfigString == NULL) {
    return FALSE;
  }
  CONST CHAR16  *TmpRequest = StrStr (ConfigString, u"PATH=");
  ASSERT (TmpRequest != NULL);
  if (TmpRequest == NULL) {
    return FALSE;
  }
  // Every element, "&OFFSET=" or a name, begins with "&".
  return (BOOLEAN)(StrStr (TmpRequest, u"&") != NULL);
}

EFI_STATUS ValidateQuestionsAgainstForm (
  IN CONST UINT8       *PackageList,
  IN UINTN             PackageListLength,
  IN CONST EFI_GUID    *VarGuid,
  IN CONST CHAR16      *VarName,
  IN CONST UINT8       *Image OPTIONAL,
  IN CONST LIST_ENTRY  *BlockList OPTIONAL,
  IN CONST CHAR16      *ConfigResp,
  IN EFI_HII_HANDLE    HiiHandle,
  IN BOOLEAN           NameValue)
{
  if ((PackageList == NULL) || (VarGuid == NULL) || (VarName == NULL) || (ConfigResp == NULL)) {
    return EFI_INVALID_PARAMETER;
  }

  // Only the first form package is walked.
  CONST UINT8  *Form      = NULL;
  UINTN        FormLength = 0;
  for (UINTN Position = sizeof (EFI_HII_PACKAGE_LIST_HEADER); Position < PackageListLength;) {
    if (PackageListLength - Position < sizeof (EFI_HII_PACKAGE_HEADER)) {
      return EFI_INVALID_PARAMETER;
    }
    UINT32  Header        = ReadUnaligned32 (reinterpret_cast<CONST UINT32 *> (PackageList + Position));
    UINTN   PackageLength = Header & EFI_HII_PACKAGE_MAX_LENGTH;
    if ((PackageLength < sizeof (EFI_HII_PACKAGE_HEADER)) || (PackageLength > PackageListLength - Position)) {
      return EFI_INVALID_PARAMETER;
    }
    if ((Header >> 24) == EFI_HII_PACKAGE_FORMS) {
      Form       = PackageList + Position;
      FormLength = PackageLength;
      break;
    }
    Position += PackageLength;
  }
  if (Form == NULL) {
    return EFI_SUCCESS;
  }

  FORM_WALK  Walk = {};
  for (UINTN Position = sizeof (EFI_HII_PACKAGE_HEADER); Position < FormLength;) {
    CONST UINT8  *OpCode = Form + Position;
    if (FormLength - Position < sizeof (EFI_IFR_OP_HEADER)) {
      return EFI_INVALID_PARAMETER;
    }
    UINTN    Length = OpCode[1] & EFI_IFR_LENGTH_MASK;
    BOOLEAN  Scope  = (BOOLEAN)((OpCode[1] & EFI_IFR_SCOPE_BIT) != 0);
    if ((Length < sizeof (EFI_IFR_OP_HEADER)) || (Length > FormLength - Position)) {
      return EFI_INVALID_PARAMETER;
    }

    EFI_STATUS  Status = EFI_SUCCESS;
    switch (OpCode[0]) {
      case EFI_IFR_FORM_OP:
      case EFI_IFR_FORM_MAP_OP:
        // The varstores come before the forms: none matched means no question is this store's.
        if (Walk.VarStoreId == 0) {
          return EFI_SUCCESS;
        }
        break;

      case EFI_IFR_VARSTORE_OP:
      case EFI_IFR_VARSTORE_NAME_VALUE_OP:
      case EFI_IFR_VARSTORE_EFI_OP:
        if (Walk.VarStoreId == 0) {
          Status = MatchVarStore (Walk, OpCode, Length, VarGuid, VarName);
        }
        break;

      case EFI_IFR_ONE_OF_OP:
      case EFI_IFR_CHECKBOX_OP:
      case EFI_IFR_NUMERIC_OP:
      case EFI_IFR_STRING_OP:
        Status = CheckQuestion (Walk, OpCode, Length, Image, BlockList, ConfigResp, HiiHandle, NameValue);
        break;

      case EFI_IFR_ONE_OF_OPTION_OP:
        if ((Walk.ScopeDepth > 0) && (Walk.PendingOneOf != 0)) {
          if (Length < offsetof (EFI_IFR_ONE_OF_OPTION, Value)) {
            return EFI_INVALID_PARAMETER;
          }
          auto  *IfrOneOfOption = reinterpret_cast<CONST EFI_IFR_ONE_OF_OPTION *> (OpCode);
          ASSERT (IfrOneOfOption->Type <= 0x03);
          UINT8  Value[sizeof (EFI_IFR_TYPE_VALUE)] = {};
          UINTN  ValueLength                         = Length - offsetof (EFI_IFR_ONE_OF_OPTION, Value);
          CopyMem (Value, OpCode + offsetof (EFI_IFR_ONE_OF_OPTION, Value), (ValueLength < sizeof (Value)) ? ValueLength : sizeof (Value));
          if (ReadUnaligned64 (reinterpret_cast<CONST UINT64 *> (Value)) == Walk.CurrentValue) {
            Walk.PendingOneOf = 0;
          }
        }
        break;

      case EFI_IFR_END_OP:
        if (Walk.ScopeDepth > 0) {
          Walk.ScopeDepth--;
        }
        if ((Walk.ScopeDepth == 0) && (Walk.PendingOneOf != 0)) {
          // The one-of's value is none of its options.
          return EFI_INVALID_PARAMETER;
        }
        break;

      default:
        if ((Walk.ScopeDepth > 0) && Scope) {
          Walk.ScopeDepth++;
        }
        break;
    }
    if (EFI_ERROR (Status)) {
      return Status;
    }
    Position += Length;
  }
  return EFI_SUCCESS;
}

EFI_STATUS ValidateConfigResponse (
  IN CONST CHAR16    *ConfigResp,
  IN CONST UINT8     *PackageList,
  IN UINTN           PackageListLength,
  IN CONST EFI_GUID  *VarGuid,
  IN CONST CHAR16    *VarName,
  IN EFI_HII_HANDLE  HiiHandle)
{
  if (ConfigResp == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  LIST_ENTRY  *BlockList = NULL;
  UINT8       *Image     = NULL;
  BOOLEAN     NameValue  = FALSE;
  EFI_STATUS  Status;

  if (StrStr (ConfigResp, u"&OFFSET=") != NULL) {
    Status = ParseBlockRequest (ConfigResp, &BlockList, &Image);
    if (EFI_ERROR (Status)) {
      return Status;
    }
  } else {
    CONST CHAR16  *StringPtr = StrStr (ConfigResp, u"PATH=");
    ASSERT (StringPtr != NULL);
    if (StringPtr == NULL) {
      return EFI_INVALID_PARAMETER;
    }
    if (StrStr (StringPtr, u"&") == NULL) {
      return EFI_SUCCESS;
    }
    NameValue = TRUE;
  }

  Status = ValidateQuestionsAgainstForm (PackageList, PackageListLength, VarGuid, VarName, Image, BlockList, ConfigResp, HiiHandle, NameValue);
  if (Image != NULL) {
    FreePool (Image);
  }
  FreeBlockList (BlockList);
  return Status;
}

BOOLEAN ApplyFormValueAction (
  IN CONST EFI_STRING  Request OPTIONAL,
  IN UINT16            DefaultId,
  IN UINT8             Action)
{
  if ((Action != VALUE_ACTION_SET_DEFAULTS) && (Action != VALUE_ACTION_VALIDATE)) {
    return FALSE;
  }

  EFI_STRING  Results = NULL;
  EFI_STATUS  Status;
  if (Request != NULL) {
    EFI_STRING  Progress;
    Status = gHiiConfigRouting->ExtractConfig (gHiiConfigRouting, Request, &Progress, &Results);
  } else {
    Status = gHiiConfigRouting->ExportConfig (gHiiConfigRouting, &Results);
  }
  if (EFI_ERROR (Status)) {
    return FALSE;
  }
  if (Results == NULL) {
    return TRUE;
  }

  // A failing block stops the later ones; blocks already routed stay routed.
  for (CONST CHAR16 *Block = Results; Block != NULL && !EFI_ERROR (Status);) {
    Status = ApplyToBlock (Results, Block, DefaultId, Action, &Block);
  }
  FreePool (Results);
  return (BOOLEAN)!EFI_ERROR (Status);
}

BOOLEAN EFIAPI HiiSetToDefaults (
  IN CONST EFI_STRING  Request OPTIONAL,
  IN UINT16            DefaultId)
{
  return ApplyFormValueAction (Request, DefaultId, VALUE_ACTION_SET_DEFAULTS);
}

BOOLEAN EFIAPI HiiValidateSettings (IN CONST EFI_STRING Request OPTIONAL)
{
  return ApplyFormValueAction (Request, 0, VALUE_ACTION_VALIDATE);
}
