// HII support library, the form walk: a store's current values checked against the questions of
// its form. One-of values must be one of the options, numeric values inside the question's range,
// check boxes 0 or 1, strings within their maximum size.
//
// The forms walked here were registered by other drivers, so every package and opcode is checked
// against the bytes that hold it before a field of it is read: a length of 0, a length shorter
// than the layout read from it, or one running past its package ends the walk with
// EFI_INVALID_PARAMETER.
#define TARNEL_SOURCE_PATH "Library\\UefiHiiLib\\HiiLib"

#include <Uefi.h>
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/DebugLib.h>
#include <Library/HiiLib.h>
#include <Library/PoolGuard.h>
#include <Uefi/UefiInternalFormRepresentation.h>

#include "HiiLibInternal.h"

namespace {

// The walk's state across opcodes, and what the questions are checked against.
struct FORM_WALK {
  UINT16 VarStoreId;   // 0: no varstore matched yet
  UINT16 VarStoreSize; // bytes; 0 for name/value storage
  UINT64 CurrentValue; // of the question under examination, zero-extended
  UINTN  OneOfScopes;  // 0 once an option matched the one-of's value (or before any one-of);
                       // else 1 + the scopes open inside the one-of
  // The same for the whole walk.
  CONST EFI_GUID   *VarGuid;
  CONST CHAR16     *VarName;
  BOOLEAN           NameValue; // the store's values are named in the response
  CONST UINT8      *Image;
  CONST LIST_ENTRY *BlockList;
  CONST CHAR16     *ConfigResp;
  EFI_HII_HANDLE    HiiHandle;
};

// What the walk reads of a question opcode.
struct QUESTION {
  UINT8                          Type; // its opcode
  CONST EFI_IFR_QUESTION_HEADER *Header;
  UINTN                          ValueSize; // bytes of its value; a string's MaxSize * 2
  UINTN                          MaxSize;   // a string's, in characters
};

// The Size bytes (at most eight) at Bytes as a number, least significant byte first. Bytes need
// not be aligned.
NO_INLINE UINT64 ReadValue (CONST UINT8 *Bytes, UINTN Size)
{
  UINT64 Value = 0;
  for (UINTN Index = Size; Index > 0; Index--) {
    Value = (Value << 8) | Bytes[Index - 1];
  }
  return Value;
}

// ---------------------------------------------------------------------------------------------
// Varstores

// How the ASCII name in the Size bytes at AsciiName compares with Name, in one pass: no
// terminator among those bytes (a malformed opcode), or terminated and the same name, or
// terminated and another one. Each byte is taken as the firmware's sign-extended CHAR8; Name is
// read only up to its first difference.
enum VARSTORE_NAME : UINT8 {
  VarStoreNameUnterminated,
  VarStoreNameSame,
  VarStoreNameOther
};

VARSTORE_NAME CompareVarStoreName (CONST UINT8 *AsciiName, UINTN Size, CONST CHAR16 *Name)
{
  BOOLEAN Same = TRUE;
  for (UINTN Index = 0; Index < Size; Index++) {
    // Once a character differed, Name is not read any further.
    Same = (BOOLEAN)(Same && ((CHAR16)(INT16)(INT8)AsciiName[Index] == Name[Index]));
    if (AsciiName[Index] == 0) {
      return Same ? VarStoreNameSame : VarStoreNameOther;
    }
  }
  return VarStoreNameUnterminated;
}

// Where the three varstore opcodes keep what the match reads. A name/value store has neither
// size nor name; an EFI varstore shorter than its layout is an older one without them and is not
// this store, while a short buffer or name/value varstore is malformed.
struct VARSTORE_LAYOUT {
  UINT8 OpCode;
  UINT8 Length;
  UINT8 Guid;
  UINT8 Id;
  UINT8 Size; // 0: none
  UINT8 Name; // 0: none
  bool  ShortIsMalformed;
};

// Byte-aligned as its fields are: the table is packed where it falls among the constants.
alignas (1) constexpr VARSTORE_LAYOUT VARSTORE_LAYOUTS[] = {
  { EFI_IFR_VARSTORE_OP, sizeof (EFI_IFR_VARSTORE), offsetof (EFI_IFR_VARSTORE, Guid),
    offsetof (EFI_IFR_VARSTORE, VarStoreId), offsetof (EFI_IFR_VARSTORE, Size),
    offsetof (EFI_IFR_VARSTORE, Name), true },
  { EFI_IFR_VARSTORE_NAME_VALUE_OP, sizeof (EFI_IFR_VARSTORE_NAME_VALUE), offsetof (EFI_IFR_VARSTORE_NAME_VALUE, Guid),
    offsetof (EFI_IFR_VARSTORE_NAME_VALUE, VarStoreId), 0, 0, true },
  { EFI_IFR_VARSTORE_EFI_OP, sizeof (EFI_IFR_VARSTORE_EFI), offsetof (EFI_IFR_VARSTORE_EFI, Guid),
    offsetof (EFI_IFR_VARSTORE_EFI, VarStoreId), offsetof (EFI_IFR_VARSTORE_EFI, Size),
    offsetof (EFI_IFR_VARSTORE_EFI, Name), false },
};
static_assert (sizeof (EFI_IFR_VARSTORE_EFI) < 256, "layout offsets are bytes");

// Matches the store against a varstore opcode while none has matched yet. A varstore whose name
// does not end inside the opcode is malformed, whatever its GUID; one of another GUID or name is
// not this store.
EFI_STATUS MatchVarStore (FORM_WALK &Walk, CONST UINT8 *OpCode, UINTN Length)
{
  CONST VARSTORE_LAYOUT *Layout = VARSTORE_LAYOUTS;
  while (Layout->OpCode != OpCode[0]) {
    Layout++;
  }
  if (Length < Layout->Length) {
    return Layout->ShortIsMalformed ? EFI_INVALID_PARAMETER : EFI_SUCCESS;
  }
  // A name/value store has no name: the GUID alone tells it, and only for a response of names. A
  // buffer store's header never means it, even when it shares the buffer store's GUID.
  VARSTORE_NAME Name = VarStoreNameSame;
  if (Layout->Name != 0) {
    Name = CompareVarStoreName (OpCode + Layout->Name, Length - Layout->Name, Walk.VarName);
  } else if (!Walk.NameValue) {
    return EFI_SUCCESS;
  }
  if (Name == VarStoreNameUnterminated) {
    return EFI_INVALID_PARAMETER;
  }
  if (CompareGuid (reinterpret_cast<CONST EFI_GUID *> (OpCode + Layout->Guid), Walk.VarGuid) && (Name == VarStoreNameSame)) {
    Walk.VarStoreId = ReadUnaligned16 (reinterpret_cast<CONST UINT16 *> (OpCode + Layout->Id));
    if (Layout->Size != 0) {
      Walk.VarStoreSize = ReadUnaligned16 (reinterpret_cast<CONST UINT16 *> (OpCode + Layout->Size));
    }
  }
  return EFI_SUCCESS;
}

// ---------------------------------------------------------------------------------------------
// Questions

// TRUE when the string of MaxSize characters at Text has no terminator among them, that is when
// its size with the terminator exceeds MaxSize * 2 bytes. Text need not be aligned.
BOOLEAN IsStringTooLong (CONST UINT8 *Text, UINTN MaxSize)
{
  for (UINTN Index = 0; Index < 2 * MaxSize; Index += 2) {
    if ((Text[Index] | Text[Index + 1]) == 0) {
      return FALSE;
    }
  }
  return TRUE;
}

// Reads what the walk needs of a question opcode: a checkbox's flags, a string's sizes, a
// one-of's or numeric's range. An opcode shorter than that is malformed.
EFI_STATUS ReadQuestion (CONST UINT8 *OpCode, UINTN Length, QUESTION *Question)
{
  // Each question opcode is at least a checkbox long; the one-of and numeric flags, which give
  // the width of their value and range, are its last byte.
  static_assert (offsetof (EFI_IFR_NUMERIC, Flags) + 1 == sizeof (EFI_IFR_CHECKBOX), "flags end a checkbox");
  static_assert (offsetof (EFI_IFR_NUMERIC, data) == sizeof (EFI_IFR_CHECKBOX), "the range follows");
  if (Length < sizeof (EFI_IFR_CHECKBOX)) {
    return EFI_INVALID_PARAMETER;
  }
  UINT8 Type         = OpCode[0];
  UINTN ValueSize    = 1;
  UINTN LayoutLength = sizeof (EFI_IFR_CHECKBOX);
  if (Type == EFI_IFR_STRING_OP) {
    LayoutLength = sizeof (EFI_IFR_STRING);
  } else if (Type != EFI_IFR_CHECKBOX_OP) {
    ValueSize    = (UINTN)1 << (reinterpret_cast<CONST EFI_IFR_NUMERIC *> (OpCode)->Flags & EFI_IFR_NUMERIC_SIZE);
    LayoutLength = offsetof (EFI_IFR_NUMERIC, data) + 3 * ValueSize; // minimum, maximum, step
  }
  if (Length < LayoutLength) {
    return EFI_INVALID_PARAMETER;
  }
  Question->Type      = Type;
  Question->Header    = reinterpret_cast<CONST EFI_IFR_QUESTION_HEADER *> (OpCode + sizeof (EFI_IFR_OP_HEADER));
  Question->ValueSize = ValueSize;
  Question->MaxSize   = 0;
  if (Type == EFI_IFR_STRING_OP) {
    Question->MaxSize   = reinterpret_cast<CONST EFI_IFR_STRING *> (OpCode)->MaxSize;
    Question->ValueSize = Question->MaxSize * sizeof (CHAR16);
  }
  return EFI_SUCCESS;
}

// Buffer storage: the question's value from the image, when one block of the response holds all
// its bytes (Present). A string is checked for its size here.
EFI_STATUS ReadStoredValue (FORM_WALK &Walk, CONST QUESTION &Question, BOOLEAN *Present)
{
  UINT16 Offset = Question.Header->VarStoreInfo.VarOffset;
  if (!IsBlockInRequest (Walk.BlockList, Offset, (UINT16)Question.ValueSize)) {
    return EFI_SUCCESS;
  }
  if ((Walk.Image == NULL) || ((UINTN)Offset + Question.ValueSize > Walk.VarStoreSize)) {
    return EFI_INVALID_PARAMETER;
  }
  *Present = TRUE;
  if (Question.Type == EFI_IFR_STRING_OP) {
    return IsStringTooLong (Walk.Image + Offset, Question.MaxSize) ? EFI_INVALID_PARAMETER : EFI_SUCCESS;
  }
  Walk.CurrentValue = ReadValue (Walk.Image + Offset, Question.ValueSize);
  return EFI_SUCCESS;
}

// Name/value storage: the question's value from the element of the response that bears its name,
// when there is one (Present). A string is checked for its size here.
EFI_STATUS ReadNamedValue (FORM_WALK &Walk, CONST QUESTION &Question, BOOLEAN *Present)
{
  // The name is given back after its use: the value found behind it is decoded first.
  POOL_GUARD<CHAR16> Name (HiiGetString (Walk.HiiHandle, Question.Header->VarStoreInfo.VarName, NULL));
  CONST CHAR16      *QuestionName = Name.Get ();
  ASSERT (QuestionName != NULL);
  if (QuestionName == NULL) {
    return EFI_NOT_FOUND;
  }
  // The value stands behind the name's first whole element, inside the response.
  CONST CHAR16 *ValueText = FindNameValue (Walk.ConfigResp, QuestionName);
  if (ValueText == NULL) {
    return EFI_SUCCESS;
  }
  *Present = TRUE;
  if (Question.Type == EFI_IFR_STRING_OP) {
    UINTN      StringSize;
    EFI_STATUS Status = StringSizeOfValue (ValueText, &StringSize);
    if (!EFI_ERROR (Status) && (StringSize > Question.ValueSize)) {
      return EFI_INVALID_PARAMETER;
    }
    return Status;
  }
  UINTN Digits;
  return DecodeHexValue (ValueText, sizeof (UINT64), &Walk.CurrentValue, &Digits);
}

// The value read, against the question: a check box holds 0 or 1, a numeric lies in its range;
// for a one-of the options that follow it decide.
EFI_STATUS CheckValue (FORM_WALK &Walk, CONST QUESTION &Question, CONST UINT8 *OpCode)
{
  switch (Question.Type) {
    case EFI_IFR_ONE_OF_OP:
      // The options, inside the one-of's scope, decide; the scope counts as the first one open
      // inside it.
      Walk.OneOfScopes = 1 + (UINTN)((OpCode[1] & EFI_IFR_SCOPE_BIT) != 0);
      return EFI_SUCCESS;

    case EFI_IFR_CHECKBOX_OP:
      return (Walk.CurrentValue > 1) ? EFI_INVALID_PARAMETER : EFI_SUCCESS;

    default: {
      // Numeric: the range in the question's own width, compared unsigned. The minimum, the
      // maximum and the step follow the flags, each ValueSize bytes wide; the step is not checked.
      UINTN        ValueSize = Question.ValueSize; // 1, 2, 4 or 8
      UINT64       Mask      = MAX_UINT64 >> (64 - 8 * ValueSize);
      CONST UINT8 *Range     = OpCode + offsetof (EFI_IFR_NUMERIC, data);
      UINT64       MinValue  = ReadValue (Range, ValueSize);
      UINT64       MaxValue  = ReadValue (Range + ValueSize, ValueSize);
      UINT64       Value     = Walk.CurrentValue & Mask;
      return ((Value < MinValue) || (Value > MaxValue)) ? EFI_INVALID_PARAMETER : EFI_SUCCESS;
    }
  }
}

// Reads and checks one question of the matched store. A question of another store, or one whose
// value the response does not carry, is passed over.
NO_INLINE EFI_STATUS CheckQuestion (FORM_WALK &Walk, CONST UINT8 *OpCode, UINTN Length)
{
  // The varstores come before the questions: a question before any match is malformed.
  if (Walk.VarStoreId == 0) {
    return EFI_INVALID_PARAMETER;
  }
  QUESTION   Question;
  EFI_STATUS Status = ReadQuestion (OpCode, Length, &Question);
  if (EFI_ERROR (Status) || (Question.Header->VarStoreId != Walk.VarStoreId)) {
    return Status;
  }
  BOOLEAN Present = FALSE;
  Status          = Walk.NameValue ? ReadNamedValue (Walk, Question, &Present) : ReadStoredValue (Walk, Question, &Present);
  if (EFI_ERROR (Status) || !Present || (Question.Type == EFI_IFR_STRING_OP)) {
    return Status;
  }
  return CheckValue (Walk, Question, OpCode);
}

// An option inside the one-of under examination: one that holds the one-of's value settles it.
EFI_STATUS CheckOption (FORM_WALK &Walk, CONST UINT8 *OpCode, UINTN Length)
{
  if (Walk.OneOfScopes <= 1) {
    return EFI_SUCCESS;
  }
  if (Length < offsetof (EFI_IFR_ONE_OF_OPTION, Value)) {
    return EFI_INVALID_PARAMETER;
  }
  auto *IfrOneOfOption = reinterpret_cast<CONST EFI_IFR_ONE_OF_OPTION *> (OpCode);
  ASSERT (IfrOneOfOption->Type <= 0x03);
  // Only the value's first 8 bytes (zero-extended when shorter) are compared.
  UINTN  ValueLength = Length - offsetof (EFI_IFR_ONE_OF_OPTION, Value);
  UINT64 Value       = ReadValue (OpCode + offsetof (EFI_IFR_ONE_OF_OPTION, Value),
                            (ValueLength < sizeof (Value)) ? ValueLength : sizeof (Value));
  if (Value == Walk.CurrentValue) {
    Walk.OneOfScopes = 0;
  }
  return EFI_SUCCESS;
}

// ---------------------------------------------------------------------------------------------
// The walk

// One opcode of the form, Length bytes long (checked against the package).
EFI_STATUS CheckOpCode (FORM_WALK &Walk, CONST UINT8 *OpCode, UINTN Length)
{
  switch (OpCode[0]) {
    case EFI_IFR_FORM_OP:
    case EFI_IFR_FORM_MAP_OP:
      // A form behind the matched varstore: its questions follow.
      return EFI_SUCCESS;

    case EFI_IFR_VARSTORE_OP:
    case EFI_IFR_VARSTORE_NAME_VALUE_OP:
    case EFI_IFR_VARSTORE_EFI_OP:
      return (Walk.VarStoreId == 0) ? MatchVarStore (Walk, OpCode, Length) : EFI_SUCCESS;

    case EFI_IFR_ONE_OF_OP:
    case EFI_IFR_CHECKBOX_OP:
    case EFI_IFR_NUMERIC_OP:
    case EFI_IFR_STRING_OP:
      return CheckQuestion (Walk, OpCode, Length);

    case EFI_IFR_ONE_OF_OPTION_OP:
      return CheckOption (Walk, OpCode, Length);

    case EFI_IFR_END_OP:
      // The end of the one-of's scope (or of anything, for a one-of without one) while its
      // value is none of its options.
      return ((Walk.OneOfScopes != 0) && (--Walk.OneOfScopes <= 1)) ? EFI_INVALID_PARAMETER : EFI_SUCCESS;

    default:
      if ((Walk.OneOfScopes > 1) && ((OpCode[1] & EFI_IFR_SCOPE_BIT) != 0)) {
        Walk.OneOfScopes++;
      }
      return EFI_SUCCESS;
  }
}

// The first form package of the list (null when it has none). A package whose header or bytes
// do not lie inside the list is malformed.
EFI_STATUS FindFormPackage (CONST UINT8 *PackageList, UINTN PackageListLength, CONST UINT8 **Form, UINTN *FormLength)
{
  for (UINTN Position = sizeof (EFI_HII_PACKAGE_LIST_HEADER); Position < PackageListLength;) {
    if (PackageListLength - Position < sizeof (EFI_HII_PACKAGE_HEADER)) {
      return EFI_INVALID_PARAMETER;
    }
    UINT32 Header        = ReadUnaligned32 (reinterpret_cast<CONST UINT32 *> (PackageList + Position));
    UINTN  PackageLength = Header & EFI_HII_PACKAGE_MAX_LENGTH;
    if ((PackageLength < sizeof (EFI_HII_PACKAGE_HEADER)) || (PackageLength > PackageListLength - Position)) {
      return EFI_INVALID_PARAMETER;
    }
    if ((Header >> 24) == EFI_HII_PACKAGE_FORMS) {
      *Form       = PackageList + Position;
      *FormLength = PackageLength;
      return EFI_SUCCESS;
    }
    Position += PackageLength;
  }
  *Form       = NULL;
  *FormLength = 0;
  return EFI_SUCCESS;
}

} // namespace

EFI_STATUS ValidateQuestionsAgainstForm (
  IN CONST UINT8                *PackageList,
  IN UINTN                       PackageListLength,
  IN CONST EFI_GUID             *VarGuid,
  IN CONST CHAR16               *VarName,
  IN CONST UINT8 *Image          OPTIONAL,
  IN CONST LIST_ENTRY *BlockList OPTIONAL,
  IN CONST CHAR16               *ConfigResp,
  IN EFI_HII_HANDLE              HiiHandle,
  IN BOOLEAN                     NameValue)
{
  if ((PackageList == NULL) || (VarGuid == NULL) || (VarName == NULL) || (ConfigResp == NULL)) {
    return EFI_INVALID_PARAMETER;
  }
  // Only the first form package is walked.
  CONST UINT8 *Form;
  UINTN        FormLength;
  EFI_STATUS   Status = FindFormPackage (PackageList, PackageListLength, &Form, &FormLength);
  if (EFI_ERROR (Status) || (Form == NULL)) {
    return Status;
  }
  // No varstore matched yet, no value read, no one-of open; then what the questions are checked against.
  FORM_WALK Walk = { 0, 0, 0, 0, VarGuid, VarName, NameValue, Image, BlockList, ConfigResp, HiiHandle };
  for (UINTN Position = sizeof (EFI_HII_PACKAGE_HEADER); Position < FormLength;) {
    CONST UINT8 *OpCode = Form + Position;
    if (FormLength - Position < sizeof (EFI_IFR_OP_HEADER)) {
      return EFI_INVALID_PARAMETER;
    }
    UINTN Length = OpCode[1] & EFI_IFR_LENGTH_MASK;
    if ((Length < sizeof (EFI_IFR_OP_HEADER)) || (Length > FormLength - Position)) {
      return EFI_INVALID_PARAMETER;
    }
    // The varstores come before the forms: none matched means no question is this store's.
    if (((OpCode[0] == EFI_IFR_FORM_OP) || (OpCode[0] == EFI_IFR_FORM_MAP_OP)) && (Walk.VarStoreId == 0)) {
      return EFI_SUCCESS;
    }
    Status = CheckOpCode (Walk, OpCode, Length);
    if (EFI_ERROR (Status)) {
      return Status;
    }
    Position += Length;
  }
  return EFI_SUCCESS;
}

EFI_STATUS ValidateConfigResponse (
  IN CONST CHAR16   *ConfigResp,
  IN CONST UINT8    *PackageList,
  IN UINTN           PackageListLength,
  IN CONST EFI_GUID *VarGuid,
  IN CONST CHAR16   *VarName,
  IN EFI_HII_HANDLE  HiiHandle)
{
  if (ConfigResp == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  // Without blocks, whatever stands behind the PATH (names, or any other element) is checked as
  // names; a response without a PATH is malformed.
  if (StrStr (ConfigResp, u"&OFFSET=") == NULL) {
    CONST CHAR16 *StringPtr = StrStr (ConfigResp, u"PATH=");
    ASSERT (StringPtr != NULL);
    if (StringPtr == NULL) {
      return EFI_INVALID_PARAMETER;
    }
    if (StrStr (StringPtr, u"&") == NULL) {
      return EFI_SUCCESS;
    }
    return ValidateQuestionsAgainstForm (PackageList, PackageListLength, VarGuid, VarName, NULL, NULL, ConfigResp, HiiHandle, TRUE);
  }

  // The image is given back before the list.
  BLOCK_LIST_GUARD  BlockList;
  POOL_GUARD<UINT8> Image;
  EFI_STATUS        Status = ParseBlockRequest (ConfigResp, BlockList.Receive (), Image.Receive ());
  if (EFI_ERROR (Status)) {
    return Status;
  }
  return ValidateQuestionsAgainstForm (PackageList, PackageListLength, VarGuid, VarName, Image.Get (), BlockList.Get (), ConfigResp, HiiHandle, FALSE);
}
