// HII support library, configuration strings: the header a driver announces for one of its
// stores, matching incoming strings against it, and decoding the hex fields of headers and the
// OFFSET/WIDTH/VALUE blocks of responses.
//
// Every hex value read here comes from outside the module (the routing protocol, other drivers),
// so the decoders refuse what is not hex rather than reading it as zero, and a number too large
// for its field is refused rather than cut.
#define TARNEL_SOURCE_PATH  "Library\\UefiHiiLib\\HiiLib"

#include <Library/HiiLib.h>
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/DebugLib.h>
#include <Library/DevicePathLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/PrintLib.h>

#include "HiiLibInternal.h"

namespace {

constexpr CHAR16  mOffsetElement[] = u"&OFFSET=";
constexpr CHAR16  mWidthElement[]  = u"&WIDTH=";
constexpr CHAR16  mValueElement[]  = u"&VALUE=";

BOOLEAN IsHexText (CONST CHAR16 *String, UINTN Length)
{
  for (UINTN Index = 0; Index < Length; Index++) {
    if (HexDigitValue (String[Index]) < 0) {
      return FALSE;
    }
  }
  return TRUE;
}

// TRUE when the Size bytes at Path are device path nodes, each at least a node header long and
// inside the bytes, up to an end-of-entire-path node. Decoded paths go to LocateDevicePath, which
// walks them without a bound. (IsDevicePathValid reads a node's header before it knows that the
// header lies inside MaxSize, so it cannot serve here.)
BOOLEAN IsDevicePathWithin (CONST UINT8 *Path, UINTN Size)
{
  UINTN  Position = 0;
  while (Size - Position >= sizeof (EFI_DEVICE_PATH_PROTOCOL)) {
    CONST VOID  *Node      = Path + Position;
    UINTN       NodeLength = DevicePathNodeLength (Node);
    if ((NodeLength < sizeof (EFI_DEVICE_PATH_PROTOCOL)) || (NodeLength > Size - Position)) {
      return FALSE;
    }
    if ((DevicePathType (Node) == END_DEVICE_PATH_TYPE) && (DevicePathSubType (Node) == END_ENTIRE_DEVICE_PATH_SUBTYPE)) {
      return TRUE;
    }
    Position += NodeLength;
  }
  return FALSE;
}

// Decodes the number at String into a value of at most MaxBytes bytes. Leading zero digits are
// fine (requests spell widths with 16 digits); significant bytes beyond MaxBytes are refused.
EFI_STATUS DecodeHexValue (CONST CHAR16 *String, UINTN MaxBytes, UINT64 *Value, UINTN *Digits)
{
  UINT8       *Data;
  UINTN       Length;
  EFI_STATUS  Status = DecodeHexNumber (String, &Data, &Length);
  if (EFI_ERROR (Status)) {
    return Status;
  }
  UINT64  Result = 0;
  for (UINTN Index = 0; Index < (Length + 1) / 2; Index++) {
    if (Index < MaxBytes) {
      Result |= LShiftU64 (Data[Index], 8 * Index);
    } else if (Data[Index] != 0) {
      Status = EFI_INVALID_PARAMETER;
    }
  }
  FreePool (Data);
  if (EFI_ERROR (Status)) {
    return Status;
  }
  *Value  = Result;
  *Digits = Length;
  return EFI_SUCCESS;
}

// Gives the value of the first "&Name=" element of Request.
EFI_STATUS FindValueOfName (CONST CHAR16 *Request, CONST CHAR16 *Name, CONST CHAR16 **Value)
{
  if ((Request == NULL) || (Name == NULL)) {
    return EFI_INVALID_PARAMETER;
  }
  CONST CHAR16  *StringPtr = FindNameValue (Request, Name);
  ASSERT (StringPtr != NULL);
  if (StringPtr == NULL) {
    return EFI_NOT_FOUND;
  }
  *Value = StringPtr;
  return EFI_SUCCESS;
}

// Writes Value as Digits upper-case hex digits at Out and returns the position behind them.
CHAR16 *AppendHex (CHAR16 *Out, UINT32 Value, UINTN Digits)
{
  return Out + UnicodeSPrint (Out, (Digits + 1) * sizeof (CHAR16), (Digits == 2) ? u"%02X" : u"%04X", Value);
}

CHAR16 *AppendText (CHAR16 *Out, CONST CHAR16 *Text)
{
  StrCpy (Out, Text);
  return Out + StrLen (Text);
}

// Puts a block into the list in ascending offset; a block at an offset already listed only
// widens that one.
EFI_STATUS InsertBlock (LIST_ENTRY *BlockList, UINT16 Offset, UINT16 Width)
{
  LIST_ENTRY  *Link;
  for (Link = GetFirstNode (BlockList); !IsNull (BlockList, Link); Link = GetNextNode (BlockList, Link)) {
    REQUEST_BLOCK  *Block = BASE_CR (Link, REQUEST_BLOCK, Entry);
    if (Block->Offset == Offset) {
      if (Block->Width < Width) {
        Block->Width = Width;
      }
      return EFI_SUCCESS;
    }
    if (Block->Offset > Offset) {
      break;
    }
  }
  auto  *Block = static_cast<REQUEST_BLOCK *> (AllocatePool (sizeof (REQUEST_BLOCK)));
  if (Block == NULL) {
    return EFI_OUT_OF_RESOURCES;
  }
  Block->Offset = Offset;
  Block->Width  = Width;
  // Inserting at the tail of the list that Link heads puts the block right before Link.
  InsertTailList (Link, &Block->Entry);
  return EFI_SUCCESS;
}

// Joins every block with the ones that overlap or touch it.
VOID MergeBlocks (LIST_ENTRY *BlockList)
{
  for (LIST_ENTRY *Link = GetFirstNode (BlockList); !IsNull (BlockList, Link); Link = GetNextNode (BlockList, Link)) {
    REQUEST_BLOCK  *Block = BASE_CR (Link, REQUEST_BLOCK, Entry);
    for (LIST_ENTRY *Next = GetNextNode (BlockList, Link); !IsNull (BlockList, Next); Next = GetNextNode (BlockList, Link)) {
      REQUEST_BLOCK  *Follower = BASE_CR (Next, REQUEST_BLOCK, Entry);
      UINTN          End       = (UINTN)Block->Offset + Block->Width;
      if (Follower->Offset > End) {
        break;
      }
      UINTN  FollowerEnd = (UINTN)Follower->Offset + Follower->Width;
      if (FollowerEnd > End) {
        // Stores are at most 0xFFFF bytes, so a saturated width still covers every question.
        UINTN  Width = FollowerEnd - Block->Offset;
        Block->Width = (Width > MAX_UINT16) ? MAX_UINT16 : (UINT16)Width;
      }
      RemoveEntryList (Next);
      FreePool (Follower);
    }
  }
}

}  // namespace

INTN HexDigitValue (CHAR16 Char)
{
  if ((Char >= u'0') && (Char <= u'9')) {
    return Char - u'0';
  }
  if ((Char >= u'a') && (Char <= u'f')) {
    return Char - u'a' + 10;
  }
  if ((Char >= u'A') && (Char <= u'F')) {
    return Char - u'A' + 10;
  }
  return -1;
}

UINTN ConfigValueLength (CONST CHAR16 *String)
{
  UINTN  Length = 0;
  while ((String[Length] != u'\0') && (String[Length] != u'&')) {
    Length++;
  }
  return Length;
}

// ---------------------------------------------------------------------------------------------
// Header fields

EFI_STRING EFIAPI HiiConstructConfigHdr (
  IN CONST EFI_GUID  *Guid OPTIONAL,
  IN CONST CHAR16    *Name OPTIONAL,
  IN EFI_HANDLE      DriverHandle)
{
  UINTN        NameLength     = (Name != NULL) ? StrLen (Name) : 0;
  CONST UINT8  *DevicePath    = NULL;
  UINTN        DevicePathSize = 0;

  if (DriverHandle != NULL) {
    EFI_DEVICE_PATH_PROTOCOL  *Path = DevicePathFromHandle (DriverHandle);
    DevicePathSize = GetDevicePathSize (Path);
    if (DevicePathSize == 0) {
      return NULL;
    }
    DevicePath = reinterpret_cast<CONST UINT8 *> (Path);
  }

  // "GUID=" + 32 digits + "&NAME=" + 4 per character + "&PATH=" + 2 per byte + terminator.
  auto  *Header = static_cast<CHAR16 *> (AllocateZeroPool ((50 + 4 * NameLength + 2 * DevicePathSize) * sizeof (CHAR16)));
  if (Header == NULL) {
    return NULL;
  }

  CHAR16  *Out = AppendText (Header, u"GUID=");
  if (Guid != NULL) {
    for (UINTN Index = 0; Index < sizeof (EFI_GUID); Index++) {
      Out = AppendHex (Out, reinterpret_cast<CONST UINT8 *> (Guid)[Index], 2);
    }
  }
  Out = AppendText (Out, u"&NAME=");
  for (UINTN Index = 0; Index < NameLength; Index++) {
    Out = AppendHex (Out, Name[Index], 4);
  }
  Out = AppendText (Out, u"&PATH=");
  for (UINTN Index = 0; Index < DevicePathSize; Index++) {
    Out = AppendHex (Out, DevicePath[Index], 2);
  }
  *Out = u'\0';

  // The formatter writes upper-case digits; headers are lower case.
  return LowerConfigHexDigits (Header);
}

CHAR16 *LowerConfigHexDigits (IN OUT CHAR16 *ConfigString)
{
  ASSERT (ConfigString != NULL);
  if (ConfigString == NULL) {
    return NULL;
  }
  BOOLEAN  InValue = FALSE;
  for (CHAR16 *Char = ConfigString; *Char != u'\0'; Char++) {
    if (*Char == u'=') {
      InValue = TRUE;
    } else if (*Char == u'&') {
      InValue = FALSE;
    } else if (InValue && (*Char >= u'A') && (*Char <= u'F')) {
      *Char = (CHAR16)(*Char - u'A' + u'a');
    }
  }
  return ConfigString;
}

BOOLEAN CompareConfigHdrField (
  IN CONST CHAR16  *FirstString,
  IN CONST CHAR16  *SecondString,
  IN CONST CHAR16  *StartSearchString,
  IN CONST CHAR16  *StopSearchString)
{
  if (FirstString == NULL) {
    ASSERT (FirstString != NULL);
  }
  if (SecondString == NULL) {
    ASSERT (SecondString != NULL);
  }
  if (StartSearchString == NULL) {
    ASSERT (StartSearchString != NULL);
  }
  if (StopSearchString == NULL) {
    ASSERT (StopSearchString != NULL);
  }
  if ((FirstString == NULL) || (SecondString == NULL) || (StartSearchString == NULL) || (StopSearchString == NULL)) {
    return FALSE;
  }

  CONST CHAR16  *FirstStart  = StrStr (FirstString, StartSearchString);
  CONST CHAR16  *SecondStart = StrStr (SecondString, StartSearchString);
  if ((FirstStart == NULL) || (SecondStart == NULL)) {
    return FALSE;
  }
  CONST CHAR16  *FirstStop  = StrStr (FirstStart, StopSearchString);
  CONST CHAR16  *SecondStop = StrStr (SecondStart, StopSearchString);
  if ((FirstStop == NULL) || (SecondStop == NULL)) {
    return FALSE;
  }
  UINTN  Length = (UINTN)(FirstStop - FirstStart);
  if (Length != (UINTN)(SecondStop - SecondStart)) {
    return FALSE;
  }
  return (BOOLEAN)(StrnCmp (FirstStart, SecondStart, Length) == 0);
}

BOOLEAN EFIAPI HiiIsConfigHdrMatch (
  IN CONST EFI_STRING  ConfigHdr,
  IN CONST EFI_GUID    *Guid OPTIONAL,
  IN CONST CHAR16      *Name OPTIONAL)
{
  ASSERT (ConfigHdr != NULL);
  if (ConfigHdr == NULL) {
    return FALSE;
  }
  CHAR16  *Reference = HiiConstructConfigHdr (Guid, Name, NULL);
  if (Reference == NULL) {
    return FALSE;
  }
  BOOLEAN  Match = TRUE;
  if (Guid != NULL) {
    Match = CompareConfigHdrField (ConfigHdr, Reference, u"GUID=", u"&NAME=");
  }
  if (Match && (Name != NULL)) {
    Match = CompareConfigHdrField (ConfigHdr, Reference, u"&NAME=", u"&PATH=");
  }
  FreePool (Reference);
  return Match;
}

EFI_STATUS DecodeConfigHdrField (
  IN CONST CHAR16  *String,
  IN UINT8         Kind,
  OUT VOID         **Buffer)
{
  if ((String == NULL) || (Buffer == NULL)) {
    return EFI_INVALID_PARAMETER;
  }
  UINTN  Length = ConfigValueLength (String);
  if (!IsHexText (String, Length)) {
    return EFI_INVALID_PARAMETER;
  }

  switch (Kind) {
    case CONFIG_FIELD_NAME: {
      // One code unit per group of 4 digits, a shorter last group counting as one.
      UINTN  Count = (Length + 3) / 4;
      auto   *Name = static_cast<CHAR16 *> (AllocateZeroPool ((Count + 1) * sizeof (CHAR16)));
      if (Name == NULL) {
        return EFI_OUT_OF_RESOURCES;
      }
      for (UINTN Index = 0; Index < Length; Index++) {
        Name[Index / 4] = (CHAR16)((Name[Index / 4] << 4) | HexDigitValue (String[Index]));
      }
      *Buffer = Name;
      return EFI_SUCCESS;
    }

    case CONFIG_FIELD_GUID:
    case CONFIG_FIELD_PATH: {
      // A GUID is read as 16 bytes and a path is walked node by node: shorter values would be
      // read beyond their buffer.
      if ((Kind == CONFIG_FIELD_GUID) && (Length != 2 * sizeof (EFI_GUID))) {
        return EFI_INVALID_PARAMETER;
      }
      if ((Kind == CONFIG_FIELD_PATH) && (Length < 2 * END_DEVICE_PATH_LENGTH)) {
        return EFI_INVALID_PARAMETER;
      }
      UINTN  Size   = (Length + 1) / 2;
      auto   *Bytes = static_cast<UINT8 *> (AllocateZeroPool (Size));
      if (Bytes == NULL) {
        return EFI_OUT_OF_RESOURCES;
      }
      for (UINTN Index = 0; Index < Length; Index++) {
        Bytes[Index / 2] = (UINT8)((Bytes[Index / 2] << 4) | HexDigitValue (String[Index]));
      }
      if ((Kind == CONFIG_FIELD_PATH) && !IsDevicePathWithin (Bytes, Size)) {
        FreePool (Bytes);
        return EFI_INVALID_PARAMETER;
      }
      *Buffer = Bytes;
      return EFI_SUCCESS;
    }

    default:
      return EFI_INVALID_PARAMETER;
  }
}

// ---------------------------------------------------------------------------------------------
// Numbers and blocks

EFI_STATUS DecodeHexNumber (
  IN CONST CHAR16  *ValueString,
  OUT UINT8        **ValueData,
  OUT UINTN        *ValueLength)
{
  if ((ValueString == NULL) || (ValueData == NULL) || (ValueLength == NULL)) {
    ASSERT (ValueString != NULL && ValueData != NULL && ValueLength != NULL);
    return EFI_INVALID_PARAMETER;
  }
  ASSERT (*ValueString != L'\0');

  UINTN  Length = ConfigValueLength (ValueString);
  if ((Length == 0) || !IsHexText (ValueString, Length)) {
    return EFI_INVALID_PARAMETER;
  }
  auto  *Data = static_cast<UINT8 *> (AllocateZeroPool ((Length + 1) / 2));
  if (Data == NULL) {
    return EFI_OUT_OF_RESOURCES;
  }
  // The last digit is the low nibble of byte 0.
  for (UINTN Index = 0; Index < Length; Index++) {
    UINT8  Digit = (UINT8)HexDigitValue (ValueString[Length - 1 - Index]);
    if ((Index % 2) == 0) {
      Data[Index / 2] = Digit;
    } else {
      Data[Index / 2] = (UINT8)(Data[Index / 2] + (Digit << 4));
    }
  }
  *ValueData   = Data;
  *ValueLength = Length;
  return EFI_SUCCESS;
}

CONST CHAR16 *FindNameValue (
  IN CONST CHAR16  *ConfigResp,
  IN CONST CHAR16  *Name)
{
  // Only a whole element name counts: a name may also occur inside the header's hex, inside a
  // longer name or inside a value.
  UINTN  NameLength = StrLen (Name);
  for (CONST CHAR16 *StringPtr = StrStr (ConfigResp, u"&"); StringPtr != NULL; StringPtr = StrStr (StringPtr + 1, u"&")) {
    if ((StrnCmp (StringPtr + 1, Name, NameLength) == 0) && (StringPtr[1 + NameLength] == u'=')) {
      return StringPtr + 1 + NameLength + 1;
    }
  }
  return NULL;
}

EFI_STATUS GetValueOfName (
  IN CONST CHAR16  *Request,
  IN CONST CHAR16  *Name,
  OUT UINT64       *Value)
{
  CONST CHAR16  *ValueText;
  EFI_STATUS    Status = FindValueOfName (Request, Name, &ValueText);
  if (EFI_ERROR (Status) || (Value == NULL)) {
    return EFI_ERROR (Status) ? Status : EFI_INVALID_PARAMETER;
  }
  UINTN  Digits;
  return DecodeHexValue (ValueText, sizeof (UINT64), Value, &Digits);
}

EFI_STATUS GetStringSizeOfName (
  IN CONST CHAR16  *Request,
  IN CONST CHAR16  *Name,
  OUT UINTN        *Size)
{
  CONST CHAR16  *ValueText;
  EFI_STATUS    Status = FindValueOfName (Request, Name, &ValueText);
  if (EFI_ERROR (Status) || (Size == NULL)) {
    return EFI_ERROR (Status) ? Status : EFI_INVALID_PARAMETER;
  }
  UINTN  Length = ConfigValueLength (ValueText);
  if (!IsHexText (ValueText, Length)) {
    return EFI_INVALID_PARAMETER;
  }
  // Four digits per character; a group of zeros is the terminator, and a shorter last group
  // still counts as a character.
  UINTN  Characters = 0;
  for (UINTN Group = 0; Group < Length; Group += 4) {
    UINT32  Unit = 0;
    for (UINTN Index = Group; (Index < Group + 4) && (Index < Length); Index++) {
      Unit = (Unit << 4) | (UINT32)HexDigitValue (ValueText[Index]);
    }
    if (Unit == 0) {
      break;
    }
    Characters++;
  }
  *Size = (Characters + 1) * sizeof (CHAR16);
  return EFI_SUCCESS;
}

VOID FreeBlockList (IN LIST_ENTRY *BlockList OPTIONAL)
{
  if (BlockList == NULL) {
    return;
  }
  while (!IsListEmpty (BlockList)) {
    LIST_ENTRY  *Link = GetFirstNode (BlockList);
    RemoveEntryList (Link);
    FreePool (BASE_CR (Link, REQUEST_BLOCK, Entry));
  }
  FreePool (BlockList);
}

EFI_STATUS ParseBlockRequest (
  IN CONST CHAR16  *ConfigResp,
  OUT LIST_ENTRY   **BlockList,
  OUT UINT8        **Image)
{
  if ((ConfigResp == NULL) || (BlockList == NULL) || (Image == NULL)) {
    return EFI_INVALID_PARAMETER;
  }

  UINTN       ImageSize = CONFIG_IMAGE_STEP;
  auto        *Data     = static_cast<UINT8 *> (AllocateZeroPool (ImageSize));
  auto        *List     = static_cast<LIST_ENTRY *> (AllocatePool (sizeof (LIST_ENTRY)));
  EFI_STATUS  Status    = EFI_SUCCESS;
  if ((Data == NULL) || (List == NULL)) {
    if (Data != NULL) {
      FreePool (Data);
    }
    if (List != NULL) {
      FreePool (List);
    }
    return EFI_OUT_OF_RESOURCES;
  }
  InitializeListHead (List);

  // The header in front of the first block is skipped.
  CONST CHAR16  *StringPtr = StrStr (ConfigResp, mOffsetElement);
  ASSERT (StringPtr != NULL);
  if (StringPtr == NULL) {
    Status = EFI_INVALID_PARAMETER;
  }

  // Any other element (the next header, an "&ALTCFG=" section) ends the blocks.
  while (!EFI_ERROR (Status) && (StrnCmp (StringPtr, mOffsetElement, TextLength (mOffsetElement)) == 0)) {
    UINT64  Offset;
    UINT64  Width;
    UINTN   Digits;
    StringPtr += TextLength (mOffsetElement);
    Status     = DecodeHexValue (StringPtr, sizeof (UINT16), &Offset, &Digits);
    if (EFI_ERROR (Status)) {
      break;
    }
    StringPtr += Digits;

    if (StrnCmp (StringPtr, mWidthElement, TextLength (mWidthElement)) != 0) {
      Status = EFI_INVALID_PARAMETER;
      break;
    }
    StringPtr += TextLength (mWidthElement);
    Status     = DecodeHexValue (StringPtr, sizeof (UINT16), &Width, &Digits);
    if (EFI_ERROR (Status)) {
      break;
    }
    StringPtr += Digits;

    if (StrnCmp (StringPtr, mValueElement, TextLength (mValueElement)) != 0) {
      Status = EFI_INVALID_PARAMETER;
      break;
    }
    StringPtr += TextLength (mValueElement);
    UINT8  *Value;
    Status = DecodeHexNumber (StringPtr, &Value, &Digits);
    if (EFI_ERROR (Status)) {
      break;
    }
    StringPtr += Digits;

    UINTN  End = (UINTN)(Offset + Width);
    if (End > ImageSize) {
      auto  *Grown = static_cast<UINT8 *> (ReallocatePool (ImageSize, End + CONFIG_IMAGE_STEP, Data));
      if (Grown == NULL) {
        FreePool (Value);
        Status = EFI_OUT_OF_RESOURCES;
        break;
      }
      ZeroMem (Grown + ImageSize, End + CONFIG_IMAGE_STEP - ImageSize);
      Data      = Grown;
      ImageSize = End + CONFIG_IMAGE_STEP;
    }

    // Least significant byte first: a shorter value is zero-extended, a longer one cut.
    UINTN  ValueSize = (Digits + 1) / 2;
    UINTN  Copied    = (ValueSize < Width) ? ValueSize : (UINTN)Width;
    CopyMem (Data + Offset, Value, Copied);
    ZeroMem (Data + Offset + Copied, (UINTN)Width - Copied);
    FreePool (Value);

    Status = InsertBlock (List, (UINT16)Offset, (UINT16)Width);
  }

  if (EFI_ERROR (Status)) {
    FreePool (Data);
    FreeBlockList (List);
    return Status;
  }
  MergeBlocks (List);
  *BlockList = List;
  *Image     = Data;
  return EFI_SUCCESS;
}

BOOLEAN IsBlockInRequest (
  IN CONST LIST_ENTRY  *BlockList OPTIONAL,
  IN UINT16            Offset,
  IN UINT16            Width)
{
  if (BlockList == NULL) {
    return TRUE;
  }
  for (CONST LIST_ENTRY *Link = GetFirstNode (BlockList); !IsNull (BlockList, Link); Link = GetNextNode (BlockList, Link)) {
    CONST REQUEST_BLOCK  *Block = BASE_CR (Link, REQUEST_BLOCK, Entry);
    if ((Block->Offset <= Offset) && ((UINTN)Offset + Width <= (UINTN)Block->Offset + Block->Width)) {
      return TRUE;
    }
  }
  return FALSE;
}
