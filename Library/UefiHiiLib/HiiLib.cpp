// HII support library, unit HiiLib: package list registration; configuration strings;
// form-driven validation and defaults.
#define TARNEL_SOURCE_PATH  "Library\\UefiHiiLib\\HiiLib"

#include <Uefi.h>
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/DebugLib.h>
#include <Library/DevicePathLib.h>
#include <Library/HiiLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/PoolGuard.h>
#include <Library/PrintLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiHiiServicesLib.h>
#include <Uefi/UefiInternalFormRepresentation.h>

#include "HiiLibInternal.h"

// =============================================================================================
// Package list registration
// =============================================================================================

// The array length leads the package and counts its own four bytes.
static constexpr UINT32 PACKAGE_ARRAY_LENGTH_SIZE = sizeof (UINT32);

EFI_HII_HANDLE EFIAPI HiiAddPackages (
  IN CONST EFI_GUID  *PackageListGuid,
  IN EFI_HANDLE      DeviceHandle OPTIONAL,
  ...)
{
  ASSERT (PackageListGuid != NULL);
  // The HII services constructor only asserts a protocol it could not find and leaves its
  // pointer null: every operation here answers its failure then instead of calling through it.
  if ((PackageListGuid == NULL) || (gHiiDatabase == NULL)) {
    return NULL;
  }

  // The arrays are the callers' own data, but a length below four or a total beyond 32 bits
  // would make the copy below run past a buffer: such arrays are refused. Each array is its
  // four-byte length, which counts itself, and then its packages.
  constexpr UINT32 LIST_OVERHEAD = sizeof (EFI_HII_PACKAGE_LIST_HEADER) + sizeof (EFI_HII_PACKAGE_HEADER);
  UINT32 PackagesSize = 0;
  va_list Args;
  va_start (Args, DeviceHandle);
  for (const UINT8 *Array = va_arg (Args, const UINT8 *); Array != NULL; Array = va_arg (Args, const UINT8 *)) {
    UINT32 ArrayLength = ReadUnaligned32 (reinterpret_cast<const UINT32 *> (Array));
    if ((ArrayLength < PACKAGE_ARRAY_LENGTH_SIZE) ||
        (ArrayLength - PACKAGE_ARRAY_LENGTH_SIZE > MAX_UINT32 - LIST_OVERHEAD - PackagesSize)) {
      PackagesSize = 0;
      break;
    }
    PackagesSize += ArrayLength - PACKAGE_ARRAY_LENGTH_SIZE;
  }
  va_end (Args);
  // No array at all (the first argument already ends them), only arrays without packages, or
  // a refused array: there is nothing to register.
  if (PackagesSize == 0) {
    return NULL;
  }

  // The database keeps its own copy: the built list lives only for the call. The list header
  // (its GUID and total length) comes first, then each array's packages without the array's
  // length, then the end package.
  UINT32                                   PackageLength = PackagesSize + LIST_OVERHEAD;
  POOL_GUARD<EFI_HII_PACKAGE_LIST_HEADER>  PackageList (AllocateZeroPool (PackageLength));
  if (!PackageList) {
    return NULL;
  }
  CopyGuid (&PackageList->PackageListGuid, PackageListGuid);
  PackageList->PackageLength = PackageLength;

  // The lengths were checked above: each array holds at least its own length, and the packages
  // of all of them fit the list.
  UINT8 *Data = reinterpret_cast<UINT8 *> (PackageList.Get () + 1);
  va_start (Args, DeviceHandle);
  for (const UINT8 *Array = va_arg (Args, const UINT8 *); Array != NULL; Array = va_arg (Args, const UINT8 *)) {
    UINT32 Size = ReadUnaligned32 (reinterpret_cast<const UINT32 *> (Array)) - PACKAGE_ARRAY_LENGTH_SIZE;
    CopyMem (Data, Array + PACKAGE_ARRAY_LENGTH_SIZE, Size);
    Data += Size;
  }
  va_end (Args);

  // The end package closes the list: bytes 04 00 00 DF, its 24-bit length and its type.
  static_assert (sizeof (EFI_HII_PACKAGE_HEADER) == sizeof (UINT32), "one word");
  constexpr UINT32 END_PACKAGE = sizeof (EFI_HII_PACKAGE_HEADER) | ((UINT32)EFI_HII_PACKAGE_END << 24);
  WriteUnaligned32 (reinterpret_cast<UINT32 *> (Data), END_PACKAGE);

  // The database tells the list by the handle it gives back.
  EFI_HII_HANDLE HiiHandle = NULL;
  EFI_STATUS     Status    = gHiiDatabase->NewPackageList (gHiiDatabase, PackageList.Get (), DeviceHandle, &HiiHandle);
  return EFI_ERROR (Status) ? NULL : HiiHandle;
}

VOID EFIAPI HiiRemovePackages (IN EFI_HII_HANDLE HiiHandle)
{
  ASSERT (HiiHandle != NULL);
  if (gHiiDatabase == NULL) {
    return;
  }
  EFI_STATUS Status = gHiiDatabase->RemovePackageList (gHiiDatabase, HiiHandle);
  ASSERT_EFI_ERROR (Status);
}

EFI_STATUS EFIAPI GetHandlePackageListGuid (IN EFI_HII_HANDLE Handle, OUT EFI_GUID *Guid)
{
  ASSERT (Guid != NULL);
  ASSERT (Handle != NULL);
  if (gHiiDatabase == NULL) {
    return EFI_UNSUPPORTED;
  }

  UINTN      BufferSize = 0;
  EFI_STATUS Status     = gHiiDatabase->ExportPackageLists (gHiiDatabase, Handle, &BufferSize, NULL);
  ASSERT (Status != EFI_NOT_FOUND);
  if (Status != EFI_BUFFER_TOO_SMALL) {
    // A size probe that does not ask for a buffer has failed, whatever it answered.
    return EFI_ERROR (Status) ? Status : EFI_PROTOCOL_ERROR;
  }

  auto        *HiiPackageList = static_cast<EFI_HII_PACKAGE_LIST_HEADER *> (AllocatePool (BufferSize));
  POOL_GUARD<> ExportBuffer (HiiPackageList);
  ASSERT (HiiPackageList != NULL);
  Status = gHiiDatabase->ExportPackageLists (gHiiDatabase, Handle, &BufferSize, HiiPackageList);
  if (!EFI_ERROR (Status)) {
    CopyGuid (Guid, &HiiPackageList->PackageListGuid);
  }
  return Status;
}

EFI_HII_HANDLE *EFIAPI HiiGetHiiHandles (IN CONST EFI_GUID *PackageListGuid OPTIONAL)
{
  if (gHiiDatabase == NULL) {
    return NULL;
  }
  UINTN          HandleBufferLength = 0;
  EFI_HII_HANDLE Scratch            = NULL;
  EFI_STATUS     Status             = gHiiDatabase->ListPackageLists (gHiiDatabase, EFI_HII_PACKAGE_TYPE_ALL, NULL,
                                                                     &HandleBufferLength, &Scratch);
  if (Status != EFI_BUFFER_TOO_SMALL) {
    return NULL;
  }

  // Room for the listed bytes rounded up to whole handles, and one slot more that ends the array. Only whole
  // handles count: a length that is no multiple of a handle leaves its tail out.
  if (HandleBufferLength > MAX_UINTN - 2 * sizeof (EFI_HII_HANDLE)) {
    return NULL;
  }
  UINTN                      Slots = (HandleBufferLength + sizeof (EFI_HII_HANDLE) - 1) / sizeof (EFI_HII_HANDLE) + 1;
  POOL_GUARD<EFI_HII_HANDLE> Handles (AllocateZeroPool (Slots * sizeof (EFI_HII_HANDLE)));
  if (!Handles) {
    return NULL;
  }
  UINTN  Listed = HandleBufferLength;
  Status = gHiiDatabase->ListPackageLists (gHiiDatabase, EFI_HII_PACKAGE_TYPE_ALL, NULL, &Listed, Handles.Get ());
  if (EFI_ERROR (Status)) {
    return NULL;
  }
  UINTN  Count = ((Listed < HandleBufferLength) ? Listed : HandleBufferLength) / sizeof (EFI_HII_HANDLE);
  Handles.Get ()[Count] = NULL;

  if (PackageListGuid == NULL) {
    return Handles.Release ();
  }

  // Keep the matching handles, in their order, at the front of the same array.
  EFI_HII_HANDLE *List = Handles.Get ();
  UINTN           Kept = 0;
  for (UINTN Index = 0; (Index < Count) && (List[Index] != NULL); Index++) {
    EFI_GUID Guid;
    Status = GetHandlePackageListGuid (List[Index], &Guid);
    ASSERT_EFI_ERROR (Status);
    if (!EFI_ERROR (Status) && CompareGuid (&Guid, PackageListGuid)) {
      List[Kept++] = List[Index];
    }
  }
  if (Kept == 0) {
    return NULL;
  }
  List[Kept] = NULL;
  return Handles.Release ();
}

// =============================================================================================
// Configuration strings
// =============================================================================================

// The header a driver announces for one of its stores, matching incoming strings against it, and
// decoding the hex fields of headers and the OFFSET/WIDTH/VALUE blocks of responses.
//
// Every hex value read here comes from outside the module (the routing protocol, other drivers),
// so the decoders refuse what is not hex rather than reading it as zero, and a number too large
// for its field is refused rather than cut.

namespace {

constexpr CHAR16  mOffsetElement[] = u"&OFFSET=";
alignas (2) constexpr CHAR16  mWidthElement[]  = u"&WIDTH=";
alignas (2) constexpr CHAR16  mValueElement[]  = u"&VALUE=";
alignas (2) constexpr CHAR16  mHeaderFields[][7] = { u"GUID=", u"&NAME=", u"&PATH=" };  // by CONFIG_FIELD_*

// Characters of the value at String, up to "&" or the end; MAX_UINTN if one is no hex digit.
UINTN HexValueLength (CONST CHAR16 *String)
{
  UINTN  Length = 0;
  while (HexDigitValue (String[Length]) >= 0) {
    Length++;
  }
  return ((String[Length] == u'\0') || (String[Length] == u'&')) ? Length : MAX_UINTN;
}

// TRUE when the Size bytes at Path are device path nodes, each at least a node header long and
// inside the bytes, up to an end-of-entire-path node: LocateDevicePath walks decoded paths without
// a bound. (IsDevicePathValid reads a node's header before it knows that it lies inside MaxSize.)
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
  // From the most significant byte down: those beyond MaxBytes must be 0, so they shift out nothing.
  UINT64  Result = 0;
  for (UINTN Index = (Length + 1) / 2; Index > 0; Index--) {
    if ((Index > MaxBytes) && (Data[Index - 1] != 0)) {
      Status = EFI_INVALID_PARAMETER;
    }
    Result = (Result << 8) | Data[Index - 1];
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

// Write at Out Value as Digits lower-case hex digits (headers are lower case), or a text; both
// return the position behind what they wrote, where a text leaves its terminator.
CHAR16 *AppendHex (CHAR16 *Out, UINT32 Value, UINTN Digits)
{
  for (UINTN Index = Digits; Index > 0; Index--) {
    UINT32  Digit = (Value >> (4 * (Index - 1))) & 0xF;
    *Out++ = (CHAR16)((Digit < 10) ? (u'0' + Digit) : (u'a' + Digit - 10));
  }
  return Out;
}

CHAR16 *AppendText (CHAR16 *Out, CONST CHAR16 *Text)
{
  for (; (*Out = *Text) != u'\0'; Out++, Text++) {
  }
  return Out;
}

CONST REQUEST_BLOCK *BlockAt (CONST LIST_ENTRY *Link)
{
  return BASE_CR (Link, REQUEST_BLOCK, Entry);
}

// A parsed block list's head: the list (handed out as its LIST_ENTRY) and its blocks in an array.
struct BLOCK_LIST {
  LIST_ENTRY           Link;
  UINTN                Count;
  CONST REQUEST_BLOCK  **Index;   // Count blocks in ascending Offset, for IsBlockInRequest to halve; null until parsed
};

BLOCK_LIST *ListOf (CONST LIST_ENTRY *BlockList)
{
  return BASE_CR (const_cast<LIST_ENTRY *> (BlockList), BLOCK_LIST, Link);
}

// Fills the index of the sorted, merged list (MergeBlocks has counted it); FALSE without pool.
BOOLEAN IndexBlocks (BLOCK_LIST *List)
{
  auto  *Index = static_cast<CONST REQUEST_BLOCK **> (AllocatePool (List->Count * sizeof (REQUEST_BLOCK *)));
  List->Index = Index;
  if (Index == NULL) {
    return FALSE;
  }
  for (LIST_ENTRY *Link = GetFirstNode (&List->Link); !IsNull (&List->Link, Link); Link = GetNextNode (&List->Link, Link)) {
    *Index++ = BlockAt (Link);
  }
  return TRUE;
}

// Merges two runs chained by their forward links, each in ascending offset, into one.
LIST_ENTRY *MergeRuns (LIST_ENTRY *Left, LIST_ENTRY *Right)
{
  LIST_ENTRY  Head;
  LIST_ENTRY  *Tail = &Head;
  while ((Left != NULL) && (Right != NULL)) {
    if (BlockAt (Right)->Offset < BlockAt (Left)->Offset) {  // equal ones in either order: the widest wins
      LIST_ENTRY  *Lower = Right;
      Right = Left;
      Left  = Lower;
    }
    Tail->ForwardLink = Left;
    Tail              = Left;
    Left              = Left->ForwardLink;
  }
  Tail->ForwardLink = (Left != NULL) ? Left : Right;
  return Head.ForwardLink;
}

// Sorts the Count blocks chained from First by offset; the result ends in a null link. There is
// one block at least: ParseBlockRequest sorts only once a block has been read (its first
// "&OFFSET=" was found, so the loop ran, and any block that failed ended the parse), and each
// half of a run of two or more holds one at least.
LIST_ENTRY *SortRun (LIST_ENTRY *First, UINTN Count)
{
  if (Count == 1) {
    First->ForwardLink = NULL;
    return First;
  }
  LIST_ENTRY  *Second = First;
  for (UINTN Index = 0; Index < Count / 2; Index++) {
    Second = Second->ForwardLink;
  }
  LIST_ENTRY  *Right = SortRun (Second, Count - Count / 2);
  return MergeRuns (SortRun (First, Count / 2), Right);  // the first half's sort cuts it off
}

// Blocks come in any order (other drivers build them): one O(n log n) sort, not an insert each.
VOID SortBlocks (LIST_ENTRY *BlockList, UINTN Count)
{
  LIST_ENTRY  *Previous = BlockList;
  for (LIST_ENTRY *Link = SortRun (BlockList->ForwardLink, Count); Link != NULL; Link = Link->ForwardLink) {
    Previous->ForwardLink = Link;
    Link->BackLink        = Previous;
    Previous              = Link;
  }
  Previous->ForwardLink = BlockList;
  BlockList->BackLink   = Previous;
}

// Joins every block with the ones that overlap or touch it, and counts the blocks that remain.
VOID MergeBlocks (BLOCK_LIST *List)
{
  LIST_ENTRY  *BlockList = &List->Link;
  for (LIST_ENTRY *Link = GetFirstNode (BlockList); !IsNull (BlockList, Link); Link = GetNextNode (BlockList, Link)) {
    REQUEST_BLOCK  *Block = BASE_CR (Link, REQUEST_BLOCK, Entry);
    List->Count++;
    for (LIST_ENTRY *Next = GetNextNode (BlockList, Link); !IsNull (BlockList, Next); Next = GetNextNode (BlockList, Link)) {
      REQUEST_BLOCK  *Follower = BASE_CR (Next, REQUEST_BLOCK, Entry);
      UINTN          End       = (UINTN)Block->Offset + Block->Width;
      if (Follower->Offset > End) {
        break;
      }
      UINTN  FollowerEnd = (UINTN)Follower->Offset + Follower->Width;
      if (FollowerEnd > End) {
        UINTN  Width = FollowerEnd - Block->Offset;   // stores are at most 0xFFFF bytes: saturated, it still covers every question
        Block->Width = (Width > MAX_UINT16) ? MAX_UINT16 : (UINT16)Width;
      }
      LIST_ENTRY  *After = Next->ForwardLink;   // Next, Link's follower, leaves the list
      Link->ForwardLink = After;
      After->BackLink   = Link;
      FreePool (Follower);
    }
  }
}

}  // namespace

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

  CHAR16  *Out = AppendText (Header, mHeaderFields[CONFIG_FIELD_GUID]);
  if (Guid != NULL) {
    for (UINTN Index = 0; Index < sizeof (EFI_GUID); Index++) {
      Out = AppendHex (Out, reinterpret_cast<CONST UINT8 *> (Guid)[Index], 2);
    }
  }
  Out = AppendText (Out, mHeaderFields[CONFIG_FIELD_NAME]);
  for (UINTN Index = 0; Index < NameLength; Index++) {
    Out = AppendHex (Out, Name[Index], 4);
  }
  Out = AppendText (Out, mHeaderFields[CONFIG_FIELD_PATH]);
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
  // The GUID field if a GUID is given, then the name field if a name is given, up to the first difference.
  BOOLEAN  Match = TRUE;
  for (UINTN Field = CONFIG_FIELD_GUID; Match && (Field < CONFIG_FIELD_PATH); Field++) {
    if (((Field == CONFIG_FIELD_GUID) ? (CONST VOID *)Guid : (CONST VOID *)Name) != NULL) {
      Match = CompareConfigHdrField (ConfigHdr, Reference, mHeaderFields[Field], mHeaderFields[Field + 1]);
    }
  }
  FreePool (Reference);
  return Match;
}

EFI_STATUS DecodeConfigHdrField (
  IN CONST CHAR16  *String,
  IN UINT8         Kind,
  OUT VOID         **Buffer)
{
  if ((String == NULL) || (Buffer == NULL) || (Kind > CONFIG_FIELD_PATH)) {
    return EFI_INVALID_PARAMETER;
  }
  UINTN  Length = HexValueLength (String);
  if (Length == MAX_UINTN) {
    return EFI_INVALID_PARAMETER;
  }

  // A GUID is read as 16 bytes and a path is walked node by node: shorter values would be read
  // beyond their buffer. Whatever is refused is refused before anything is allocated, with the
  // same answer, so the order of these checks does not show; the kind is checked first, where
  // the compiler sees that ApplyToBlock, which decodes the three kinds in turn, needs no check
  // of it at all.
  if ((Kind == CONFIG_FIELD_GUID) && (Length != 2 * sizeof (EFI_GUID))) {
    return EFI_INVALID_PARAMETER;
  }
  if ((Kind == CONFIG_FIELD_PATH) && (Length < 2 * END_DEVICE_PATH_LENGTH)) {
    return EFI_INVALID_PARAMETER;
  }

  // A name is one code unit per group of 4 digits and ends in a terminator; GUID and path are one
  // byte per 2 digits. A shorter last group counts as a whole unit.
  BOOLEAN  IsName = (BOOLEAN)(Kind == CONFIG_FIELD_NAME);
  UINTN    Digits = IsName ? 4 : 2;
  UINTN    Units  = (Length + Digits - 1) / Digits;
  UINTN    Size   = IsName ? (Units + 1) * sizeof (CHAR16) : Units;
  auto     *Data  = static_cast<UINT8 *> (AllocateZeroPool (Size));
  if (Data == NULL) {
    return EFI_OUT_OF_RESOURCES;
  }
  for (UINTN Index = 0; Index < Length; Index++) {
    UINT8  Digit = (UINT8)HexDigitValue (String[Index]);
    if (IsName) {
      auto  *Name = reinterpret_cast<CHAR16 *> (Data);
      Name[Index / 4] = (CHAR16)((Name[Index / 4] << 4) | Digit);
    } else {
      Data[Index / 2] = (UINT8)((Data[Index / 2] << 4) | Digit);
    }
  }
  if ((Kind == CONFIG_FIELD_PATH) && !IsDevicePathWithin (Data, Size)) {
    FreePool (Data);
    return EFI_INVALID_PARAMETER;
  }
  *Buffer = Data;
  return EFI_SUCCESS;
}

// ---------------------------------------------------------------------------------------------
// Numbers and blocks

EFI_STATUS DecodeHexNumber (
  IN CONST CHAR16  *ValueString,
  OUT UINT8        **ValueData,
  OUT UINTN        *ValueLength)
{
  if (!((ValueString != NULL) && (ValueData != NULL) && (ValueLength != NULL))) {
    ASSERT (ValueString != NULL && ValueData != NULL && ValueLength != NULL);
    return EFI_INVALID_PARAMETER;
  }
  ASSERT (*ValueString != L'\0');

  UINTN  Length = HexValueLength (ValueString);
  if ((Length == 0) || (Length == MAX_UINTN)) {
    return EFI_INVALID_PARAMETER;
  }
  auto  *Data = static_cast<UINT8 *> (AllocateZeroPool ((Length + 1) / 2));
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

namespace {

// The size in bytes, terminator included, of the string whose value text is at ValueText.
EFI_STATUS StringSizeOfValue (CONST CHAR16 *ValueText, UINTN *Size)
{
  UINTN  Length = HexValueLength (ValueText);
  if (Length == MAX_UINTN) {
    return EFI_INVALID_PARAMETER;
  }
  // Four digits per character; a group of zeros is the terminator, and a shorter last group
  // still counts as a character.
  UINTN  Characters = 0;
  for (UINTN Group = 0; Group < Length; Group += 4) {
    UINT32  Unit = 0;   // stays 0 exactly when every digit of the group is "0"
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

}  // namespace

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
  return StringSizeOfValue (ValueText, Size);
}

VOID FreeBlockList (IN LIST_ENTRY *BlockList OPTIONAL)
{
  if (BlockList == NULL) {
    return;
  }
  // The whole list goes: its nodes need not be unlinked one by one.
  for (LIST_ENTRY *Link = BlockList->ForwardLink, *Next; Link != BlockList; Link = Next) {
    Next = Link->ForwardLink;
    FreePool (BASE_CR (Link, REQUEST_BLOCK, Entry));
  }
  BLOCK_LIST  *List = ListOf (BlockList);
  if (List->Index != NULL) {
    FreePool (List->Index);
  }
  FreePool (List);
}

NO_INLINE EFI_STATUS ParseBlockRequest (
  IN CONST CHAR16  *ConfigResp,
  OUT LIST_ENTRY   **BlockList,
  OUT UINT8        **Image)
{
  if ((ConfigResp == NULL) || (BlockList == NULL) || (Image == NULL)) {
    return EFI_INVALID_PARAMETER;
  }

  UINTN       ImageSize = CONFIG_IMAGE_STEP;
  auto        *Data     = static_cast<UINT8 *> (AllocateZeroPool (ImageSize));
  auto        *Head     = static_cast<BLOCK_LIST *> (AllocateZeroPool (sizeof (BLOCK_LIST)));
  LIST_ENTRY  *List     = (Head != NULL) ? &Head->Link : NULL;
  EFI_STATUS  Status    = EFI_OUT_OF_RESOURCES;
  if (List != NULL) {
    // A list that is still empty goes back through FreeBlockList like a parsed one, so every
    // failure, a failed allocation here as much as a malformed block, leaves through one exit,
    // which frees what was had.
    InitializeListHead (List);
  }
  CONST CHAR16  *StringPtr = NULL;
  if ((Data != NULL) && (List != NULL)) {
    Status = EFI_SUCCESS;
    // The header in front of the first block is skipped: the blocks run from the first
    // "&OFFSET=" up to the first element that is no block (the next header, an "&ALTCFG="
    // section).
    StringPtr = StrStr (ConfigResp, mOffsetElement);
    ASSERT (StringPtr != NULL);
    if (StringPtr == NULL) {
      Status = EFI_INVALID_PARAMETER;
    }
  }
  UINTN  Count = 0;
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
    // A value too large for its field is refused, not cut; every value is too large for a WIDTH of 0.
    UINTN  ValueSize = (Digits + 1) / 2;
    if (ValueSize > Width) {
      FreePool (Value);
      Status = EFI_INVALID_PARAMETER;
      break;
    }
    UINTN  End = (UINTN)(Offset + Width);
    if (End > ImageSize) {
      auto  *Grown = static_cast<UINT8 *> (ReallocatePool (ImageSize, End + CONFIG_IMAGE_STEP, Data));
      if (Grown == NULL) {
        FreePool (Value);
        Status = EFI_OUT_OF_RESOURCES;
        break;
      }
      // ReallocatePool zero-fills what lies beyond the old bytes.
      Data      = Grown;
      ImageSize = End + CONFIG_IMAGE_STEP;
    }

    // Least significant byte first: a shorter value is zero-extended.
    ZeroMem (Data + Offset, (UINTN)Width);
    CopyMem (Data + Offset, Value, ValueSize);
    FreePool (Value);

    auto  *Block = static_cast<REQUEST_BLOCK *> (AllocatePool (sizeof (REQUEST_BLOCK)));
    if (Block == NULL) {
      Status = EFI_OUT_OF_RESOURCES;
      break;
    }
    Block->Offset = (UINT16)Offset;
    Block->Width  = (UINT16)Width;
    InsertTailList (List, &Block->Entry);
    Count++;
  }

  if (!EFI_ERROR (Status)) {
    // Sorted, blocks at the same offset are neighbours: the merge keeps the widest of them.
    SortBlocks (List, Count);
    MergeBlocks (Head);
    if (IndexBlocks (Head)) {
      *BlockList = List;
      *Image     = Data;
      return EFI_SUCCESS;
    }
    Status = EFI_OUT_OF_RESOURCES;
  }
  if (Data != NULL) {
    FreePool (Data);
  }
  FreeBlockList (List);
  return Status;
}

EFI_STATUS EFIAPI HiiCheckConfigBlocks (IN CONST EFI_STRING Configuration)
{
  if (Configuration == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  // A header alone, or names, carry no block to refuse.
  if (StrStr (Configuration, mOffsetElement) == NULL) {
    return EFI_SUCCESS;
  }
  LIST_ENTRY  *BlockList;
  UINT8       *Image;
  EFI_STATUS  Status = ParseBlockRequest (Configuration, &BlockList, &Image);
  if (!EFI_ERROR (Status)) {
    FreePool (Image);
    FreeBlockList (BlockList);
  }
  return Status;
}

BOOLEAN IsBlockInRequest (
  IN CONST LIST_ENTRY  *BlockList OPTIONAL,
  IN UINT16            Offset,
  IN UINT16            Width)
{
  if (BlockList == NULL) {
    return TRUE;
  }
  // The blocks are ordered and apart: only the last one that starts at or below Offset can hold
  // the range. Halving finds it, so a form of thousands of questions stays cheap.
  CONST REQUEST_BLOCK  **Index = ListOf (BlockList)->Index;
  UINTN                Low    = 0;
  UINTN                High   = ListOf (BlockList)->Count;
  while (Low < High) {
    UINTN  Middle = (Low + High) / 2;
    if (Index[Middle]->Offset <= Offset) {
      Low = Middle + 1;
    } else {
      High = Middle;
    }
  }
  if (Low == 0) {
    return FALSE;
  }
  CONST REQUEST_BLOCK  *Block = Index[Low - 1];
  return (BOOLEAN)((UINTN)Offset + Width <= (UINTN)Block->Offset + Block->Width);
}

// =============================================================================================
// Validation and defaults
// =============================================================================================

// Validation and defaults driven by the forms a driver registered: fetch the configuration
// through the routing protocol, then for each store either route the defaults of one default
// store back to its driver or check the current values against the questions.
//
// The forms walked here were registered by other drivers, so every package and opcode is checked
// against the bytes that hold it before a field of it is read: a length of 0, a length shorter
// than the layout read from it, or one running past its package ends the walk with
// EFI_INVALID_PARAMETER.

namespace {

alignas (2) constexpr CHAR16  mAltCfgField[]  = u"&ALTCFG=";

// The HII handle of the first package list registered for DriverHandle, or null when the driver
// registered none. No list at all (an empty database, or one that cannot be listed) is EFI_NOT_FOUND.
NO_INLINE EFI_STATUS FindPackageListOfDriver (EFI_HANDLE DriverHandle, EFI_HII_HANDLE *HiiHandle)
{
  *HiiHandle = NULL;
  POOL_GUARD<EFI_HII_HANDLE>  Handles (HiiGetHiiHandles (NULL));
  if (!Handles) {
    return EFI_NOT_FOUND;
  }
  for (UINTN Index = 0; Handles.Get ()[Index] != NULL; Index++) {
    EFI_HANDLE  Owner;
    EFI_STATUS  Status = gHiiDatabase->GetPackageListHandle (gHiiDatabase, Handles.Get ()[Index], &Owner);
    if (EFI_ERROR (Status)) {
      // A list whose driver cannot be told may be this driver's: checking or defaulting nothing would pass for success.
      return Status;
    }
    if (Owner == DriverHandle) {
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
    // A refused probe is the database's failure; one that answers success without a buffer is not a list.
    return EFI_ERROR (Status) ? Status : EFI_INVALID_PARAMETER;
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
//
// Each block of the results is a header and its elements, followed by one section per default
// store, which repeats the header behind an "&" and adds "&ALTCFG=", the store's id and the
// defaults' elements; the "GUID=" of the next block comes behind the last of these.
EFI_STATUS FindNextBlock (CONST CHAR16 *Block, CONST CHAR16 *PathValue, CONST CHAR16 **NextBlock)
{
  CONST CHAR16  *StringPtr = PathValue + ConfigValueLength (PathValue);
  if (*StringPtr == u'\0') {
    *NextBlock = NULL;
    return EFI_SUCCESS;
  }

  // "&" + this block's header + "&ALTCFG=" opens each of its alternative configurations; the
  // search for it starts behind the PATH value, so the header itself is never found.
  UINTN  HeaderLength = (UINTN)(StringPtr - Block);
  auto   *AltSearch   = static_cast<CHAR16 *> (AllocatePool ((1 + HeaderLength + TextLength (mAltCfgField) + 1) * sizeof (CHAR16)));
  if (AltSearch == NULL) {
    return EFI_OUT_OF_RESOURCES;
  }
  AltSearch[0] = u'&';
  CopyMem (AltSearch + 1, Block, HeaderLength * sizeof (CHAR16));
  // The search text ends where its terminator went.
  UINTN  AltSearchLength = (UINTN)(AppendText (AltSearch + 1 + HeaderLength, mAltCfgField) - AltSearch);

  // Each section found is skipped up to its id; behind the last one, or at the end of the
  // results, the search finds nothing more.
  for (CONST CHAR16 *Found = StrStr (StringPtr, AltSearch); Found != NULL; Found = StrStr (StringPtr, AltSearch)) {
    StringPtr = Found + AltSearchLength;
  }
  FreePool (AltSearch);

  // The next block starts at the "GUID" of the "&GUID" found (its "&" ends the elements of the
  // section before it); none found, this block was the last. NextBlock is written on success
  // only (the failed allocation above leaves it as it was): a failure ends the caller's walk
  // whatever it holds.
  CONST CHAR16  *Next = StrStr (StringPtr, u"&GUID");
  *NextBlock = (Next != NULL) ? Next + 1 : NULL;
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
  // NextBlock is set by FindNextBlock, which every block that succeeds ends with; a failure ends
  // the caller's loop whatever it holds. The header's three fields in their order: the block
  // must start with "GUID=" (one found further on belongs to a later block, and this one is
  // malformed); "&NAME=" and "&PATH=" are searched from the value before them, one longer.
  static_assert ((TextLength (u"&NAME=") == TextLength (mHeaderFields[0])) && (TextLength (u"GUID=") == TextLength (mHeaderFields[0]) - 1) &&
                 (CONFIG_FIELD_GUID == 0) && (CONFIG_FIELD_NAME == 1) && (CONFIG_FIELD_PATH == 2));
  // The decoded fields by kind, freed last to first however the block ends: the guards of an
  // array go in the reverse of their order. DecodeConfigHdrField writes its buffer only on
  // success, so a guard stays empty until it holds its field, and one that failed has nothing
  // to free.
  POOL_GUARD<>  Fields[3];
  CONST CHAR16  *StringPtr = Block;
  EFI_STATUS    Status;
  for (UINT8 Kind = CONFIG_FIELD_GUID; Kind <= CONFIG_FIELD_PATH; Kind++) {
    CONST CHAR16  *Field = StrStr (StringPtr, mHeaderFields[Kind]);
    if ((Field == NULL) || ((Kind == CONFIG_FIELD_GUID) && (Field != Block))) {
      return EFI_INVALID_PARAMETER;
    }
    StringPtr = Field + TextLength (mHeaderFields[0]) - ((Kind == CONFIG_FIELD_GUID) ? 1 : 0);
    // Each value must hold something: an empty name would decode to an empty string; an empty
    // GUID or path is refused by its decoder with the same answer.
    if (*StringPtr == u'\0') {
      return EFI_INVALID_PARAMETER;
    }
    Status = DecodeConfigHdrField (StringPtr, Kind, Fields[Kind].Receive ());
    if (EFI_ERROR (Status)) {
      return Status;
    }
  }
  CONST CHAR16              *PathValue = StringPtr;
  auto                      *VarGuid   = static_cast<EFI_GUID *> (Fields[CONFIG_FIELD_GUID].Get ());
  auto                      *VarName   = static_cast<CHAR16 *> (Fields[CONFIG_FIELD_NAME].Get ());
  auto                      *DevicePath = static_cast<EFI_DEVICE_PATH_PROTOCOL *> (Fields[CONFIG_FIELD_PATH].Get ());

  EFI_DEVICE_PATH_PROTOCOL  *RemainingPath = DevicePath;
  EFI_HANDLE                DriverHandle;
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
    UINT8  *PackageList;
    UINTN  PackageListLength;
    Status = ExportPackageList (HiiHandle, &PackageList, &PackageListLength);
    if (EFI_ERROR (Status)) {
      return Status;
    }
    EFI_STRING  AltConfig = NULL;
    Status = gHiiConfigRouting->GetAltConfig (gHiiConfigRouting, const_cast<EFI_STRING> (Results), VarGuid, VarName,
                                              DevicePath, (Action == VALUE_ACTION_SET_DEFAULTS) ? &DefaultId : NULL,
                                              &AltConfig);
    // A store without that configuration is skipped (none has no elements); any other failure (no
    // memory above all) must not pass as success, or the defaults would silently never reach it.
    // What GetAltConfig gave is freed before the package list, whatever the routing or the check
    // answered; a failure among them ends the walk of the results (the caller's loop) with this
    // block.
    if (!EFI_ERROR (Status)) {
      if (RequestHasElements (AltConfig)) {
        if (Action == VALUE_ACTION_SET_DEFAULTS) {
          EFI_STRING  Progress;
          Status = gHiiConfigRouting->RouteConfig (gHiiConfigRouting, AltConfig, &Progress);
        } else {
          Status = ValidateResponseElements (AltConfig, PackageList, PackageListLength, VarGuid, VarName, HiiHandle, TRUE);
        }
      }
      if (AltConfig != NULL) {
        FreePool (AltConfig);
      }
    } else if (Status == EFI_NOT_FOUND) {
      Status = EFI_SUCCESS;
    }
    FreePool (PackageList);
    if (EFI_ERROR (Status)) {
      return Status;
    }
  }

  return FindNextBlock (Block, PathValue, NextBlock);
}

// How the ASCII name in the Size bytes at AsciiName compares with Name, in one pass: no
// terminator among those bytes (a malformed opcode), or terminated and the same name, or
// terminated and another one. Each byte is taken as the firmware's sign-extended CHAR8; Name is
// read only up to its first difference.
enum VARSTORE_NAME : UINT8 { VarStoreNameUnterminated, VarStoreNameSame, VarStoreNameOther };

VARSTORE_NAME CompareVarStoreName (CONST UINT8 *AsciiName, UINTN Size, CONST CHAR16 *Name)
{
  BOOLEAN  Same = TRUE;
  for (UINTN Index = 0; Index < Size; Index++) {
    // Once a character differed, Name is not read any further.
    Same = (BOOLEAN)(Same && ((CHAR16)(INT16)(INT8)AsciiName[Index] == Name[Index]));
    if (AsciiName[Index] == 0) {
      return Same ? VarStoreNameSame : VarStoreNameOther;
    }
  }
  return VarStoreNameUnterminated;
}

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

// The Size bytes (at most eight) at Bytes as a number, least significant byte first. Bytes need
// not be aligned.
NO_INLINE UINT64 ReadValue (CONST UINT8 *Bytes, UINTN Size)
{
  UINT64  Value = 0;
  for (UINTN Index = Size; Index > 0; Index--) {
    Value = (Value << 8) | Bytes[Index - 1];
  }
  return Value;
}

// The walk's state across opcodes.
struct FORM_WALK {
  UINT16  VarStoreId;     // 0: no varstore matched yet
  UINT16  VarStoreSize;   // bytes; 0 for name/value storage
  BOOLEAN NameValue;      // the store's values are named in the response (the same for the whole walk)
  UINT64  CurrentValue;   // of the question under examination, zero-extended
  UINTN   OneOfScopes;    // 0 once an option matched the one-of's value (or before any one-of);
                          // else 1 + the scopes open inside the one-of
  // What the questions are checked against, the same for the whole walk.
  CONST UINT8       *Image;
  CONST LIST_ENTRY  *BlockList;
  CONST CHAR16      *ConfigResp;
  EFI_HII_HANDLE    HiiHandle;
};

// Where the three varstore opcodes keep what the match reads. A name/value store has neither
// size nor name; an EFI varstore shorter than its layout is an older one without them and is not
// this store, while a short buffer or name/value varstore is malformed.
struct VARSTORE_LAYOUT {
  UINT8  OpCode;
  UINT8  Length;
  UINT8  Guid;
  UINT8  Id;
  UINT8  Size;      // 0: none
  UINT8  Name;      // 0: none
  bool   ShortIsMalformed;
};

constexpr VARSTORE_LAYOUT  mVarStoreLayouts[] = {
  { EFI_IFR_VARSTORE_OP,            sizeof (EFI_IFR_VARSTORE),            offsetof (EFI_IFR_VARSTORE, Guid),
    offsetof (EFI_IFR_VARSTORE, VarStoreId),            offsetof (EFI_IFR_VARSTORE, Size),
    offsetof (EFI_IFR_VARSTORE, Name),                  true  },
  { EFI_IFR_VARSTORE_NAME_VALUE_OP, sizeof (EFI_IFR_VARSTORE_NAME_VALUE), offsetof (EFI_IFR_VARSTORE_NAME_VALUE, Guid),
    offsetof (EFI_IFR_VARSTORE_NAME_VALUE, VarStoreId), 0, 0,                                        true  },
  { EFI_IFR_VARSTORE_EFI_OP,        sizeof (EFI_IFR_VARSTORE_EFI),        offsetof (EFI_IFR_VARSTORE_EFI, Guid),
    offsetof (EFI_IFR_VARSTORE_EFI, VarStoreId),        offsetof (EFI_IFR_VARSTORE_EFI, Size),
    offsetof (EFI_IFR_VARSTORE_EFI, Name),              false },
};
static_assert (sizeof (EFI_IFR_VARSTORE_EFI) < 256, "layout offsets are bytes");

// Matches the store against a varstore opcode while none has matched yet. A varstore whose name
// does not end inside the opcode is malformed, whatever its GUID; one of another GUID or name is
// not this store.
EFI_STATUS MatchVarStore (FORM_WALK &Walk, CONST UINT8 *OpCode, UINTN Length, CONST EFI_GUID *VarGuid, CONST CHAR16 *VarName)
{
  CONST VARSTORE_LAYOUT  *Layout = mVarStoreLayouts;
  while (Layout->OpCode != OpCode[0]) {
    Layout++;
  }
  if (Length < Layout->Length) {
    return Layout->ShortIsMalformed ? EFI_INVALID_PARAMETER : EFI_SUCCESS;
  }
  // A name/value store has no name: the GUID alone tells it, and only for a response of names. A
  // buffer store's header never means it, even when it shares the buffer store's GUID.
  VARSTORE_NAME  Name = VarStoreNameSame;
  if (Layout->Name != 0) {
    Name = CompareVarStoreName (OpCode + Layout->Name, Length - Layout->Name, VarName);
  } else if (!Walk.NameValue) {
    return EFI_SUCCESS;
  }
  if (Name == VarStoreNameUnterminated) {
    return EFI_INVALID_PARAMETER;
  }
  if (CompareGuid (reinterpret_cast<CONST EFI_GUID *> (OpCode + Layout->Guid), VarGuid) && (Name == VarStoreNameSame)) {
    Walk.VarStoreId = ReadUnaligned16 (reinterpret_cast<CONST UINT16 *> (OpCode + Layout->Id));
    if (Layout->Size != 0) {
      Walk.VarStoreSize = ReadUnaligned16 (reinterpret_cast<CONST UINT16 *> (OpCode + Layout->Size));
    }
  }
  return EFI_SUCCESS;
}

// Reads and checks one question of the matched store.
NO_INLINE EFI_STATUS CheckQuestion (FORM_WALK &Walk, CONST UINT8 *OpCode, UINTN Length)
{
  CONST UINT8   *Image      = Walk.Image;
  CONST CHAR16  *ConfigResp = Walk.ConfigResp;
  // Each question opcode is at least a checkbox long; the one-of and numeric flags, which give
  // the width of their value and range, are its last byte.
  static_assert (offsetof (EFI_IFR_NUMERIC, Flags) + 1 == sizeof (EFI_IFR_CHECKBOX), "flags end a checkbox");
  static_assert (offsetof (EFI_IFR_NUMERIC, data) == sizeof (EFI_IFR_CHECKBOX), "the range follows");
  if ((Walk.VarStoreId == 0) || (Length < sizeof (EFI_IFR_CHECKBOX))) {
    return EFI_INVALID_PARAMETER;
  }
  // What the walk reads: a checkbox's flags, a string's sizes, a one-of's or numeric's range.
  UINT8  Type         = OpCode[0];
  UINTN  ValueSize    = 1;
  UINTN  MaxSize      = 0;
  UINTN  LayoutLength = sizeof (EFI_IFR_CHECKBOX);
  if (Type == EFI_IFR_STRING_OP) {
    LayoutLength = sizeof (EFI_IFR_STRING);
  } else if (Type != EFI_IFR_CHECKBOX_OP) {
    ValueSize    = (UINTN)1 << (reinterpret_cast<CONST EFI_IFR_NUMERIC *> (OpCode)->Flags & EFI_IFR_NUMERIC_SIZE);
    LayoutLength = offsetof (EFI_IFR_NUMERIC, data) + 3 * ValueSize;
  }
  if (Length < LayoutLength) {
    return EFI_INVALID_PARAMETER;
  }
  auto  *Question = reinterpret_cast<CONST EFI_IFR_QUESTION_HEADER *> (OpCode + sizeof (EFI_IFR_OP_HEADER));
  if (Question->VarStoreId != Walk.VarStoreId) {
    return EFI_SUCCESS;
  }
  if (Type == EFI_IFR_STRING_OP) {
    MaxSize   = reinterpret_cast<CONST EFI_IFR_STRING *> (OpCode)->MaxSize;
    ValueSize = MaxSize * sizeof (CHAR16);
  }

  if (!Walk.NameValue) {
    UINT16  Offset = Question->VarStoreInfo.VarOffset;
    if (!IsBlockInRequest (Walk.BlockList, Offset, (UINT16)ValueSize)) {
      return EFI_SUCCESS;
    }
    if ((Image == NULL) || ((UINTN)Offset + ValueSize > Walk.VarStoreSize)) {
      return EFI_INVALID_PARAMETER;
    }
    if (Type == EFI_IFR_STRING_OP) {
      return IsStringTooLong (Image + Offset, MaxSize) ? EFI_INVALID_PARAMETER : EFI_SUCCESS;
    }
    Walk.CurrentValue = ReadValue (Image + Offset, ValueSize);
  } else {
    CHAR16  *QuestionName = HiiGetString (Walk.HiiHandle, Question->VarStoreInfo.VarName, NULL);
    ASSERT (QuestionName != NULL);
    if (QuestionName == NULL) {
      return EFI_NOT_FOUND;
    }
    // The value stands behind the name's first whole element, inside the response.
    EFI_STATUS    Status    = EFI_SUCCESS;
    CONST CHAR16  *ValueText = FindNameValue (ConfigResp, QuestionName);
    if (ValueText != NULL) {
      if (Type == EFI_IFR_STRING_OP) {
        UINTN  StringSize;
        Status = StringSizeOfValue (ValueText, &StringSize);
        if (!EFI_ERROR (Status) && (StringSize > ValueSize)) {
          Status = EFI_INVALID_PARAMETER;
        }
      } else {
        UINTN  Digits;
        Status = DecodeHexValue (ValueText, sizeof (UINT64), &Walk.CurrentValue, &Digits);
      }
    }
    FreePool (QuestionName);   // after its use: the value found behind it is decoded first
    // No element of that name: nothing to check.
    if ((ValueText == NULL) || EFI_ERROR (Status) || (Type == EFI_IFR_STRING_OP)) {
      return Status;
    }
  }

  switch (Type) {
    case EFI_IFR_ONE_OF_OP:
      // The options that follow, inside the one-of's scope, decide; the scope counts as the first
      // one open inside it.
      Walk.OneOfScopes = 1 + (UINTN)((OpCode[1] & EFI_IFR_SCOPE_BIT) != 0);
      return EFI_SUCCESS;

    case EFI_IFR_CHECKBOX_OP:
      return (Walk.CurrentValue > 1) ? EFI_INVALID_PARAMETER : EFI_SUCCESS;

    default: {
      // Numeric: the range in the question's own width, compared unsigned.
      UINT64  Mask = MAX_UINT64 >> (64 - 8 * ValueSize);   // ValueSize is 1, 2, 4 or 8
      // The minimum, the maximum and the step follow the flags, each ValueSize bytes wide; the
      // step is not checked.
      CONST UINT8  *Range   = OpCode + offsetof (EFI_IFR_NUMERIC, data);
      UINT64       MinValue = ReadValue (Range, ValueSize);
      UINT64       MaxValue = ReadValue (Range + ValueSize, ValueSize);
      UINT64       Value    = Walk.CurrentValue & Mask;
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

// The walk of ValidateQuestionsAgainstForm, for a package list, store and response that are there.
static EFI_STATUS CheckFormQuestions (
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

  // No varstore matched yet, no value read, no one-of open; then what the questions are checked against.
  FORM_WALK  Walk = { 0, 0, NameValue, 0, 0,
                      Image,
                      BlockList,
                      ConfigResp,
                      HiiHandle };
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
        Status = CheckQuestion (Walk, OpCode, Length);
        break;

      case EFI_IFR_ONE_OF_OPTION_OP:
        if (Walk.OneOfScopes > 1) {
          if (Length < offsetof (EFI_IFR_ONE_OF_OPTION, Value)) {
            return EFI_INVALID_PARAMETER;
          }
          auto  *IfrOneOfOption = reinterpret_cast<CONST EFI_IFR_ONE_OF_OPTION *> (OpCode);
          ASSERT (IfrOneOfOption->Type <= 0x03);
          // Only the value's first 8 bytes (zero-extended when shorter) are compared.
          UINTN   ValueLength = Length - offsetof (EFI_IFR_ONE_OF_OPTION, Value);
          UINT64  Value       = ReadValue (OpCode + offsetof (EFI_IFR_ONE_OF_OPTION, Value),
                                           (ValueLength < sizeof (Value)) ? ValueLength : sizeof (Value));
          if (Value == Walk.CurrentValue) {
            Walk.OneOfScopes = 0;
          }
        }
        break;

      case EFI_IFR_END_OP:
        // The end of the one-of's scope (or of anything, for a one-of without one) while its
        // value is none of its options.
        if ((Walk.OneOfScopes != 0) && (--Walk.OneOfScopes <= 1)) {
          return EFI_INVALID_PARAMETER;
        }
        break;

      default:
        if ((Walk.OneOfScopes > 1) && Scope) {
          Walk.OneOfScopes++;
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

// Any caller may hand in any response: one without blocks is checked for its PATH and for names
// behind it here (ApplyToBlock has looked already and calls ValidateResponseElements).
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

  // A response with blocks holds elements, and so does one with anything behind its PATH:
  // ValidateResponseElements checks them against the forms. ApplyToBlock calls it directly,
  // behind RequestHasElements, which has found the PATH and what follows it already.
  //
  // Here nothing is known of the response: without blocks, its PATH is searched from the
  // start; a response without one is malformed, and one with nothing behind it has nothing
  // to check.
  if (StrStr (ConfigResp, u"&OFFSET=") == NULL) {
    // Whatever stands behind the PATH (names, or any other element) is then checked as
    // names, the same as when ApplyToBlock hands it in.
    CONST CHAR16  *StringPtr = StrStr (ConfigResp, u"PATH=");
    ASSERT (StringPtr != NULL);
    if (StringPtr == NULL) {
      return EFI_INVALID_PARAMETER;
    }
    if (StrStr (StringPtr, u"&") == NULL) {
      return EFI_SUCCESS;
    }
  }
  return ValidateResponseElements (ConfigResp, PackageList, PackageListLength, VarGuid, VarName, HiiHandle, FALSE);
}

EFI_STATUS ValidateResponseElements (
  IN CONST CHAR16    *ConfigResp,
  IN CONST UINT8     *PackageList,
  IN UINTN           PackageListLength,
  IN CONST EFI_GUID  *VarGuid,
  IN CONST CHAR16    *VarName,
  IN EFI_HII_HANDLE  HiiHandle,
  IN BOOLEAN         Decoded)
{
  LIST_ENTRY  *BlockList = NULL;
  UINT8       *Image     = NULL;
  BOOLEAN     NameValue  = (BOOLEAN)(StrStr (ConfigResp, u"&OFFSET=") == NULL);
  if (!NameValue) {
    EFI_STATUS  Status = ParseBlockRequest (ConfigResp, &BlockList, &Image);
    if (EFI_ERROR (Status)) {
      return Status;
    }
  }
  // What ApplyToBlock exported and decoded is there; anything else is checked by the walk's own tests.
  EFI_STATUS  Status = Decoded ? CheckFormQuestions (PackageList, PackageListLength, VarGuid, VarName, Image, BlockList, ConfigResp, HiiHandle, NameValue)
                               : ValidateQuestionsAgainstForm (PackageList, PackageListLength, VarGuid, VarName, Image, BlockList, ConfigResp, HiiHandle, NameValue);
  if (Image != NULL) {
    FreePool (Image);
  }
  FreeBlockList (BlockList);
  return Status;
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
  return CheckFormQuestions (PackageList, PackageListLength, VarGuid, VarName, Image, BlockList, ConfigResp, HiiHandle, NameValue);
}

BOOLEAN ApplyFormValueAction (
  IN CONST EFI_STRING  Request OPTIONAL,
  IN UINT16            DefaultId,
  IN UINT8             Action)
{
  if ((Action != VALUE_ACTION_SET_DEFAULTS) && (Action != VALUE_ACTION_VALIDATE)) {
    return FALSE;
  }
  if ((gHiiConfigRouting == NULL) || (gHiiDatabase == NULL)) {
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

EFI_STATUS EFIAPI HiiValidateBuffer (
  IN EFI_HII_HANDLE  HiiHandle,
  IN CONST EFI_GUID  *VarGuid,
  IN CONST CHAR16    *VarName,
  IN CONST UINT8     *Buffer,
  IN UINTN           BufferSize)
{
  if ((HiiHandle == NULL) || (VarGuid == NULL) || (VarName == NULL) || (Buffer == NULL) || (BufferSize == 0) ||
      (BufferSize > MAX_UINT16))
  {
    return EFI_INVALID_PARAMETER;
  }
  if (gHiiDatabase == NULL) {
    return EFI_UNSUPPORTED;
  }

  UINT8       *List;
  UINTN       Length;
  EFI_STATUS  Status = ExportPackageList (HiiHandle, &List, &Length);
  if (EFI_ERROR (Status)) {
    return Status;
  }
  POOL_GUARD<UINT8>  PackageList (List);

  // One block over the whole buffer, as a parsed block list: every question of the store that lies within it
  // is checked, and none is read beyond it.
  REQUEST_BLOCK        Whole;
  CONST REQUEST_BLOCK  *Index[] = { &Whole };
  BLOCK_LIST           Blocks;
  InitializeListHead (&Blocks.Link);
  Whole.Offset = 0;
  Whole.Width  = (UINT16)BufferSize;
  InsertTailList (&Blocks.Link, &Whole.Entry);
  Blocks.Count = ARRAY_SIZE (Index);
  Blocks.Index = Index;

  return CheckFormQuestions (PackageList.Get (), Length, VarGuid, VarName, Buffer, &Blocks.Link, u"", HiiHandle, FALSE);
}
