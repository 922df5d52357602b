// HII support library, configuration headers and their hex: the header a driver announces for one
// of its stores, matching strings against it, and decoding the hex of header fields, numbers and
// name/value elements.
//
// Every hex value read here comes from outside the module (the routing protocol, other drivers),
// so the decoders refuse what is not hex rather than reading it as zero, and a number too large
// for its field is refused rather than cut.
#define TARNEL_SOURCE_PATH "Library\\UefiHiiLib\\HiiLib"

#include <Uefi.h>
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/DebugLib.h>
#include <Library/HiiLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/PoolGuard.h>
#include <Library/DevicePathLib.h>

#include "HiiLibInternal.h"

alignas (2) constexpr CHAR16 CONFIG_HDR_FIELDS[3][7] = { u"GUID=", u"&NAME=", u"&PATH=" };
constexpr UINT8 CONFIG_HDR_FIELD_LENGTHS[3]          = { TextLength (u"GUID="), TextLength (u"&NAME="), TextLength (u"&PATH=") };

namespace {

// The field Kind of two headers (from its name up to the next field's), the same in both.
BOOLEAN SameField (CONST CHAR16 *First, CONST CHAR16 *Second, UINT8 Kind)
{
  return CompareConfigHdrField (First, Second, CONFIG_HDR_FIELDS[Kind], CONFIG_HDR_FIELDS[Kind + 1]);
}

// TRUE when the Size bytes at Path are device path nodes, each at least a node header long and
// inside the bytes, up to an end-of-entire-path node: LocateDevicePath walks decoded paths without
// a bound. (IsDevicePathValid reads a node's header before it knows that it lies inside MaxSize.)
BOOLEAN IsDevicePathWithin (CONST UINT8 *Path, UINTN Size)
{
  UINTN Position = 0;
  while (Size - Position >= sizeof (EFI_DEVICE_PATH_PROTOCOL)) {
    CONST VOID *Node       = Path + Position;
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


// Gives the value of the first "&Name=" element of Request.
EFI_STATUS FindValueOfName (CONST CHAR16 *Request, CONST CHAR16 *Name, CONST CHAR16 **Value)
{
  if ((Request == NULL) || (Name == NULL)) {
    return EFI_INVALID_PARAMETER;
  }
  CONST CHAR16 *StringPtr = FindNameValue (Request, Name);
  ASSERT (StringPtr != NULL);
  if (StringPtr == NULL) {
    return EFI_NOT_FOUND;
  }
  *Value = StringPtr;
  return EFI_SUCCESS;
}

// Write at Out Value as Digits lower-case hex digits (headers are lower case), or a text; both
// return the position behind what they wrote, where a text leaves its terminator.
CHAR16 *AppendHex (CHAR16 *Out, UINT32 Value, UINTN Digits)
{
  for (UINTN Index = Digits; Index > 0; Index--) {
    UINT32 Digit = (Value >> (4 * (Index - 1))) & 0xF;
    *Out++       = (CHAR16)((Digit < 10) ? (u'0' + Digit) : (u'a' + Digit - 10));
  }
  return Out;
}

} // namespace

// Characters of the value at String, up to "&" or the end; MAX_UINTN if one is no hex digit.
UINTN HexValueLength (IN CONST CHAR16 *String)
{
  UINTN Length = 0;
  while (HexDigitValue (String[Length]) >= 0) {
    Length++;
  }
  return ((String[Length] == u'\0') || (String[Length] == u'&')) ? Length : MAX_UINTN;
}

// Decodes the number at String into a value of at most MaxBytes bytes. Leading zero digits are
// fine (requests spell widths with 16 digits); significant bytes beyond MaxBytes are refused.
EFI_STATUS DecodeHexValue (IN CONST CHAR16 *String, IN UINTN MaxBytes, OUT UINT64 *Value, OUT UINTN *Digits)
{
  POOL_GUARD<UINT8> Data;
  UINTN             Length;
  EFI_STATUS        Status = DecodeHexNumber (String, Data.Receive (), &Length);
  if (EFI_ERROR (Status)) {
    return Status;
  }
  // From the most significant byte down: those beyond MaxBytes must be 0, so they shift out nothing.
  CONST UINT8 *Bytes  = Data.Get ();
  UINT64       Result = 0;
  for (UINTN Index = (Length + 1) / 2; Index > 0; Index--) {
    if ((Index > MaxBytes) && (Bytes[Index - 1] != 0)) {
      return EFI_INVALID_PARAMETER;
    }
    Result = (Result << 8) | Bytes[Index - 1];
  }
  *Value  = Result;
  *Digits = Length;
  return EFI_SUCCESS;
}

CHAR16 *AppendText (OUT CHAR16 *Out, IN CONST CHAR16 *Text)
{
  for (; (*Out = *Text) != u'\0'; Out++, Text++) {
  }
  return Out;
}

UINTN ConfigValueLength (IN CONST CHAR16 *String)
{
  UINTN Length = 0;
  while ((String[Length] != u'\0') && (String[Length] != u'&')) {
    Length++;
  }
  return Length;
}

// ---------------------------------------------------------------------------------------------
// Header fields

EFI_STRING EFIAPI HiiConstructConfigHdr (
  IN CONST EFI_GUID *Guid OPTIONAL,
  IN CONST CHAR16 *Name   OPTIONAL,
  IN EFI_HANDLE           DriverHandle)
{
  UINTN        NameLength     = (Name != NULL) ? StrLen (Name) : 0;
  CONST UINT8 *DevicePath     = NULL;
  UINTN        DevicePathSize = 0;
  if (DriverHandle != NULL) {
    EFI_DEVICE_PATH_PROTOCOL *Path = DevicePathFromHandle (DriverHandle);
    DevicePathSize                 = GetDevicePathSize (Path);
    if (DevicePathSize == 0) {
      return NULL;
    }
    DevicePath = reinterpret_cast<CONST UINT8 *> (Path);
  }

  // "GUID=" + 32 digits + "&NAME=" + 4 per character + "&PATH=" + 2 per byte + terminator.
  auto *Header = static_cast<CHAR16 *> (AllocateZeroPool ((50 + 4 * NameLength + 2 * DevicePathSize) * sizeof (CHAR16)));
  if (Header == NULL) {
    return NULL;
  }

  CHAR16 *Out = AppendText (Header, CONFIG_HDR_FIELDS[CONFIG_FIELD_GUID]);
  if (Guid != NULL) {
    for (UINTN Index = 0; Index < sizeof (EFI_GUID); Index++) {
      Out = AppendHex (Out, reinterpret_cast<CONST UINT8 *> (Guid)[Index], 2);
    }
  }
  Out = AppendText (Out, CONFIG_HDR_FIELDS[CONFIG_FIELD_NAME]);
  for (UINTN Index = 0; Index < NameLength; Index++) {
    Out = AppendHex (Out, Name[Index], 4);
  }
  Out = AppendText (Out, CONFIG_HDR_FIELDS[CONFIG_FIELD_PATH]);
  for (UINTN Index = 0; Index < DevicePathSize; Index++) {
    Out = AppendHex (Out, DevicePath[Index], 2);
  }
  // The zero-filled header holds its terminator already: it fits exactly.
  return Header;
}

CHAR16 *LowerConfigHexDigits (IN OUT CHAR16 *ConfigString)
{
  ASSERT (ConfigString != NULL);
  if (ConfigString == NULL) {
    return NULL;
  }
  BOOLEAN InValue = FALSE;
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
  IN CONST CHAR16 *FirstString,
  IN CONST CHAR16 *SecondString,
  IN CONST CHAR16 *StartSearchString,
  IN CONST CHAR16 *StopSearchString)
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

  CONST CHAR16 *FirstStart  = StrStr (FirstString, StartSearchString);
  CONST CHAR16 *SecondStart = StrStr (SecondString, StartSearchString);
  if ((FirstStart == NULL) || (SecondStart == NULL)) {
    return FALSE;
  }
  CONST CHAR16 *FirstStop  = StrStr (FirstStart, StopSearchString);
  CONST CHAR16 *SecondStop = StrStr (SecondStart, StopSearchString);
  if ((FirstStop == NULL) || (SecondStop == NULL)) {
    return FALSE;
  }
  UINTN Length = (UINTN)(FirstStop - FirstStart);
  if (Length != (UINTN)(SecondStop - SecondStart)) {
    return FALSE;
  }
  return (BOOLEAN)(StrnCmp (FirstStart, SecondStart, Length) == 0);
}

BOOLEAN EFIAPI HiiIsConfigHdrMatch (
  IN CONST EFI_STRING     ConfigHdr,
  IN CONST EFI_GUID *Guid OPTIONAL,
  IN CONST CHAR16 *Name   OPTIONAL)
{
  ASSERT (ConfigHdr != NULL);
  if (ConfigHdr == NULL) {
    return FALSE;
  }
  POOL_GUARD<CHAR16> Reference (HiiConstructConfigHdr (Guid, Name, NULL));
  if (!Reference) {
    return FALSE;
  }
  // The fields given are compared as written, the GUID first; PATH never is.
  return (BOOLEAN)(((Guid == NULL) || SameField (ConfigHdr, Reference.Get (), CONFIG_FIELD_GUID)) &&
                   ((Name == NULL) || SameField (ConfigHdr, Reference.Get (), CONFIG_FIELD_NAME)));
}

EFI_STATUS DecodeConfigHdrField (
  IN CONST CHAR16 *String,
  IN UINT8         Kind,
  OUT VOID       **Buffer)
{
  if ((String == NULL) || (Buffer == NULL) || (Kind > CONFIG_FIELD_PATH)) {
    return EFI_INVALID_PARAMETER;
  }
  UINTN Length = HexValueLength (String);
  if (Length == MAX_UINTN) {
    return EFI_INVALID_PARAMETER;
  }

  // A GUID is read as 16 bytes and a path is walked node by node: shorter values would be read
  // beyond their buffer.
  if ((Kind == CONFIG_FIELD_GUID) && (Length != 2 * sizeof (EFI_GUID))) {
    return EFI_INVALID_PARAMETER;
  }
  if ((Kind == CONFIG_FIELD_PATH) && (Length < 2 * END_DEVICE_PATH_LENGTH)) {
    return EFI_INVALID_PARAMETER;
  }

  // A name is one code unit per group of 4 digits and ends in a terminator; GUID and path are one
  // byte per 2 digits. A shorter last group counts as a whole unit.
  BOOLEAN           IsName = (BOOLEAN)(Kind == CONFIG_FIELD_NAME);
  UINTN             Digits = IsName ? 4 : 2;
  UINTN             Units  = (Length + Digits - 1) / Digits;
  UINTN             Size   = IsName ? (Units + 1) * sizeof (CHAR16) : Units;
  POOL_GUARD<UINT8> Decoded (AllocateZeroPool (Size));
  if (!Decoded) {
    return EFI_OUT_OF_RESOURCES;
  }
  UINT8 *Data = Decoded.Get ();
  for (UINTN Index = 0; Index < Length; Index++) {
    UINT8 Digit = (UINT8)HexDigitValue (String[Index]);
    if (IsName) {
      auto *Name      = reinterpret_cast<CHAR16 *> (Data);
      Name[Index / 4] = (CHAR16)((Name[Index / 4] << 4) | Digit);
    } else {
      Data[Index / 2] = (UINT8)((Data[Index / 2] << 4) | Digit);
    }
  }
  if ((Kind == CONFIG_FIELD_PATH) && !IsDevicePathWithin (Data, Size)) {
    return EFI_INVALID_PARAMETER;
  }
  *Buffer = Decoded.Release ();
  return EFI_SUCCESS;
}

// ---------------------------------------------------------------------------------------------
// Numbers and blocks

EFI_STATUS DecodeHexNumber (
  IN CONST CHAR16 *ValueString,
  OUT UINT8      **ValueData,
  OUT UINTN       *ValueLength)
{
  if (!((ValueString != NULL) && (ValueData != NULL) && (ValueLength != NULL))) {
    ASSERT (ValueString != NULL && ValueData != NULL && ValueLength != NULL);
    return EFI_INVALID_PARAMETER;
  }
  ASSERT (*ValueString != L'\0');

  UINTN Length = HexValueLength (ValueString);
  if ((Length == 0) || (Length == MAX_UINTN)) {
    return EFI_INVALID_PARAMETER;
  }
  auto *Data = static_cast<UINT8 *> (AllocateZeroPool ((Length + 1) / 2));
  if (Data == NULL) {
    return EFI_OUT_OF_RESOURCES;
  }
  // The last digit is the low nibble of byte 0.
  for (UINTN Index = 0; Index < Length; Index++) {
    Data[Index / 2] |= (UINT8)(HexDigitValue (ValueString[Length - 1 - Index]) << (4 * (Index % 2)));
  }
  *ValueData   = Data;
  *ValueLength = Length;
  return EFI_SUCCESS;
}

CONST CHAR16 *FindNameValue (
  IN CONST CHAR16 *ConfigResp,
  IN CONST CHAR16 *Name)
{
  // Only a whole element name counts: a name may also occur inside the header's hex, inside a
  // longer name or inside a value.
  UINTN NameLength = StrLen (Name);
  for (CONST CHAR16 *StringPtr = StrStr (ConfigResp, u"&"); StringPtr != NULL; StringPtr = StrStr (StringPtr + 1, u"&")) {
    if ((StrnCmp (StringPtr + 1, Name, NameLength) == 0) && (StringPtr[1 + NameLength] == u'=')) {
      return StringPtr + 1 + NameLength + 1;
    }
  }
  return NULL;
}

EFI_STATUS GetValueOfName (
  IN CONST CHAR16 *Request,
  IN CONST CHAR16 *Name,
  OUT UINT64      *Value)
{
  CONST CHAR16 *ValueText;
  EFI_STATUS    Status = FindValueOfName (Request, Name, &ValueText);
  if (EFI_ERROR (Status) || (Value == NULL)) {
    return EFI_ERROR (Status) ? Status : EFI_INVALID_PARAMETER;
  }
  UINTN Digits;
  return DecodeHexValue (ValueText, sizeof (UINT64), Value, &Digits);
}

EFI_STATUS StringSizeOfValue (IN CONST CHAR16 *ValueText, OUT UINTN *Size)
{
  UINTN Length = HexValueLength (ValueText);
  if (Length == MAX_UINTN) {
    return EFI_INVALID_PARAMETER;
  }
  // Four digits per character; a group of zeros is the terminator, and a shorter last group
  // still counts as a character.
  UINTN Characters = 0;
  for (UINTN Group = 0; Group < Length; Group += 4) {
    UINT32 Unit = 0; // stays 0 exactly when every digit of the group is "0"
    for (UINTN Index = Group; (Index < Group + 4) && (Index < Length); Index++) {
      Unit |= ValueText[Index] ^ u'0';
    }
    if (Unit == 0) {
      break;
    }
    Characters++;
  }
  *Size = (Characters + 1) * sizeof (CHAR16);
  return EFI_SUCCESS;
}

EFI_STATUS GetStringSizeOfName (
  IN CONST CHAR16 *Request,
  IN CONST CHAR16 *Name,
  OUT UINTN       *Size)
{
  CONST CHAR16 *ValueText;
  EFI_STATUS    Status = FindValueOfName (Request, Name, &ValueText);
  if (EFI_ERROR (Status) || (Size == NULL)) {
    return EFI_ERROR (Status) ? Status : EFI_INVALID_PARAMETER;
  }
  return StringSizeOfValue (ValueText, Size);
}
