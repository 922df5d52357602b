// HII support library, block lists: the OFFSET/WIDTH/VALUE blocks of a response read into a byte
// image and a sorted list of the ranges they cover, and the test whether a range lies in one.
#define TARNEL_SOURCE_PATH "Library\\UefiHiiLib\\HiiLib"

#include <Uefi.h>
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/DebugLib.h>
#include <Library/HiiLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/PoolGuard.h>

#include "HiiLibInternal.h"

namespace {

constexpr CHAR16 OFFSET_ELEMENT[]            = u"&OFFSET=";
alignas (2) constexpr CHAR16 WIDTH_ELEMENT[] = u"&WIDTH=";
alignas (2) constexpr CHAR16 VALUE_ELEMENT[] = u"&VALUE=";

template <UINTN N>
BOOLEAN StartsWith (CONST CHAR16 *String, const CHAR16 (&Text)[N])
{
  return (BOOLEAN)(StrnCmp (String, Text, TextLength (Text)) == 0);
}

CONST REQUEST_BLOCK *BlockAt (CONST LIST_ENTRY *Link)
{
  return BASE_CR (Link, REQUEST_BLOCK, Entry);
}

BLOCK_LIST *ListOf (CONST LIST_ENTRY *BlockList)
{
  return BASE_CR (const_cast<LIST_ENTRY *> (BlockList), BLOCK_LIST, Link);
}

// A new block list without blocks, or null without pool.
LIST_ENTRY *NewBlockList ()
{
  auto *List = static_cast<BLOCK_LIST *> (AllocateZeroPool (sizeof (BLOCK_LIST)));
  if (List == NULL) {
    return NULL;
  }
  InitializeListHead (&List->Link);
  return &List->Link;
}

// The byte image that the values go to, zero where no block wrote.
struct BYTE_IMAGE {
  POOL_GUARD<UINT8> Bytes;
  UINTN             Size;
};

// Grows Image to End + CONFIG_IMAGE_STEP bytes when End lies beyond it; what it held stays.
EFI_STATUS GrowImage (BYTE_IMAGE &Image, UINTN End)
{
  if (End <= Image.Size) {
    return EFI_SUCCESS;
  }
  // ReallocatePool zero-fills what lies beyond the old bytes, and frees them only when it succeeds.
  auto *Grown = static_cast<UINT8 *> (ReallocatePool (Image.Size, End + CONFIG_IMAGE_STEP, Image.Bytes.Get ()));
  if (Grown == NULL) {
    return EFI_OUT_OF_RESOURCES;
  }
  (VOID) Image.Bytes.Release ();
  Image.Bytes.Reset (Grown);
  Image.Size = End + CONFIG_IMAGE_STEP;
  return EFI_SUCCESS;
}

// Reads the number of the element Element at *Position (at most two bytes) and moves behind it.
template <UINTN N>
EFI_STATUS ReadBlockNumber (CONST CHAR16 **Position, const CHAR16 (&Element)[N], UINT64 *Value)
{
  if (!StartsWith (*Position, Element)) {
    return EFI_INVALID_PARAMETER;
  }
  UINTN      Digits;
  EFI_STATUS Status = DecodeHexValue (*Position + TextLength (Element), sizeof (UINT16), Value, &Digits);
  if (EFI_ERROR (Status)) {
    return Status;
  }
  *Position += TextLength (Element) + Digits;
  return EFI_SUCCESS;
}

// What a VALUE longer than its WIDTH means: a response's value is cut to its field, as it always
// was; a configuration that is to be saved is refused, since cutting would store another value
// than the one it names (and every value is too long for a WIDTH of 0).
enum class LONG_VALUE {
  Cut,
  Refused
};

// Writes the VALUE of a block at *Position into Image at Offset, Width bytes, least significant
// byte first: a shorter value is zero-extended, a longer one as Rule says. Moves behind the value.
EFI_STATUS StoreBlockValue (CONST CHAR16 **Position, UINT64 Offset, UINT64 Width, LONG_VALUE Rule, BYTE_IMAGE &Image)
{
  POOL_GUARD<UINT8> Value;
  UINTN             Digits;
  EFI_STATUS        Status = DecodeHexNumber (*Position, Value.Receive (), &Digits);
  if (EFI_ERROR (Status)) {
    return Status;
  }
  UINTN ValueSize = (Digits + 1) / 2;
  if ((ValueSize > Width) && (Rule == LONG_VALUE::Refused)) {
    return EFI_INVALID_PARAMETER;
  }
  Status = GrowImage (Image, (UINTN)(Offset + Width));
  if (EFI_ERROR (Status)) {
    return Status;
  }
  ZeroMem (Image.Bytes.Get () + Offset, (UINTN)Width);
  CopyMem (Image.Bytes.Get () + Offset, Value.Get (), (ValueSize < Width) ? ValueSize : (UINTN)Width);
  *Position += Digits;
  return EFI_SUCCESS;
}

// Reads the block "&OFFSET=..&WIDTH=..&VALUE=.." at *Position into Image and appends its range to
// BlockList (unsorted). Moves behind the block.
EFI_STATUS ReadBlock (CONST CHAR16 **Position, LONG_VALUE Rule, BYTE_IMAGE &Image, LIST_ENTRY *BlockList)
{
  UINT64     Offset;
  UINT64     Width;
  EFI_STATUS Status = ReadBlockNumber (Position, OFFSET_ELEMENT, &Offset);
  if (!EFI_ERROR (Status)) {
    Status = ReadBlockNumber (Position, WIDTH_ELEMENT, &Width);
  }
  if (EFI_ERROR (Status)) {
    return Status;
  }
  if (!StartsWith (*Position, VALUE_ELEMENT)) {
    return EFI_INVALID_PARAMETER;
  }
  *Position += TextLength (VALUE_ELEMENT);
  Status = StoreBlockValue (Position, Offset, Width, Rule, Image);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  auto *Block = static_cast<REQUEST_BLOCK *> (AllocatePool (sizeof (REQUEST_BLOCK)));
  if (Block == NULL) {
    return EFI_OUT_OF_RESOURCES;
  }
  Block->Offset = (UINT16)Offset;
  Block->Width  = (UINT16)Width;
  InsertTailList (BlockList, &Block->Entry);
  return EFI_SUCCESS;
}

// Merges two runs chained by their forward links, each in ascending offset, into one.
LIST_ENTRY *MergeRuns (LIST_ENTRY *Left, LIST_ENTRY *Right)
{
  LIST_ENTRY  Head;
  LIST_ENTRY *Tail = &Head;
  while ((Left != NULL) && (Right != NULL)) {
    if (BlockAt (Right)->Offset < BlockAt (Left)->Offset) { // equal ones in either order: the widest wins
      LIST_ENTRY *Lower = Right;
      Right             = Left;
      Left              = Lower;
    }
    Tail->ForwardLink = Left;
    Tail              = Left;
    Left              = Left->ForwardLink;
  }
  Tail->ForwardLink = (Left != NULL) ? Left : Right;
  return Head.ForwardLink;
}

// Sorts the Count blocks (one at least) chained from First by offset; the result ends in a null
// link.
LIST_ENTRY *SortRun (LIST_ENTRY *First, UINTN Count)
{
  if (Count == 1) {
    First->ForwardLink = NULL;
    return First;
  }
  LIST_ENTRY *Second = First;
  for (UINTN Index = 0; Index < Count / 2; Index++) {
    Second = Second->ForwardLink;
  }
  LIST_ENTRY *Right = SortRun (Second, Count - Count / 2);
  return MergeRuns (SortRun (First, Count / 2), Right); // the first half's sort cuts it off
}

// Blocks come in any order (other drivers build them): one O(n log n) sort, not an insert each.
VOID SortBlocks (LIST_ENTRY *BlockList, UINTN Count)
{
  if (Count == 0) {
    return;
  }
  LIST_ENTRY *Previous = BlockList;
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
  LIST_ENTRY *BlockList = &List->Link;
  for (LIST_ENTRY *Link = GetFirstNode (BlockList); !IsNull (BlockList, Link); Link = GetNextNode (BlockList, Link)) {
    REQUEST_BLOCK *Block = BASE_CR (Link, REQUEST_BLOCK, Entry);
    List->Count++;
    for (LIST_ENTRY *Next = GetNextNode (BlockList, Link); !IsNull (BlockList, Next); Next = GetNextNode (BlockList, Link)) {
      REQUEST_BLOCK *Follower = BASE_CR (Next, REQUEST_BLOCK, Entry);
      UINTN          End      = (UINTN)Block->Offset + Block->Width;
      if (Follower->Offset > End) {
        break;
      }
      UINTN FollowerEnd = (UINTN)Follower->Offset + Follower->Width;
      if (FollowerEnd > End) {
        UINTN Width  = FollowerEnd - Block->Offset; // stores are at most 0xFFFF bytes: saturated, it still covers every question
        Block->Width = (Width > MAX_UINT16) ? MAX_UINT16 : (UINT16)Width;
      }
      LIST_ENTRY *After = Next->ForwardLink; // Next, Link's follower, leaves the list
      Link->ForwardLink = After;
      After->BackLink   = Link;
      FreePool (Follower);
    }
  }
}

// Fills the index of the sorted, merged list (MergeBlocks has counted it); FALSE without pool.
BOOLEAN IndexBlocks (BLOCK_LIST *List)
{
  auto *Index = static_cast<CONST REQUEST_BLOCK **> (AllocatePool (List->Count * sizeof (REQUEST_BLOCK *)));
  List->Index = Index;
  if (Index == NULL) {
    return FALSE;
  }
  for (LIST_ENTRY *Link = GetFirstNode (&List->Link); !IsNull (&List->Link, Link); Link = GetNextNode (&List->Link, Link)) {
    *Index++ = BlockAt (Link);
  }
  return TRUE;
}

} // namespace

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
  BLOCK_LIST *List = ListOf (BlockList);
  if (List->Index != NULL) {
    FreePool (List->Index);
  }
  FreePool (List);
}

namespace {

EFI_STATUS ParseBlocks (
  IN CONST CHAR16 *ConfigResp,
  IN LONG_VALUE    Rule,
  OUT LIST_ENTRY **BlockList,
  OUT UINT8      **Image)
{
  if ((ConfigResp == NULL) || (BlockList == NULL) || (Image == NULL)) {
    return EFI_INVALID_PARAMETER;
  }
  // The image is had before the list and given back before it.
  BLOCK_LIST_GUARD List;
  BYTE_IMAGE       Bytes = { POOL_GUARD<UINT8> (AllocateZeroPool (CONFIG_IMAGE_STEP)), CONFIG_IMAGE_STEP };
  List.Take (NewBlockList ());
  if (!Bytes.Bytes || !List) {
    return EFI_OUT_OF_RESOURCES;
  }

  // The header in front of the first block is skipped: the blocks run from the first "&OFFSET="
  // up to the first element that is no block (the next header, an "&ALTCFG=" section).
  CONST CHAR16 *StringPtr = StrStr (ConfigResp, OFFSET_ELEMENT);
  ASSERT (StringPtr != NULL);
  if (StringPtr == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  UINTN Count = 0;
  for (; StartsWith (StringPtr, OFFSET_ELEMENT); Count++) {
    EFI_STATUS Status = ReadBlock (&StringPtr, Rule, Bytes, List.Get ());
    if (EFI_ERROR (Status)) {
      return Status;
    }
  }

  // Sorted, blocks at the same offset are neighbours: the merge keeps the widest of them.
  SortBlocks (List.Get (), Count);
  MergeBlocks (ListOf (List.Get ()));
  if (!IndexBlocks (ListOf (List.Get ()))) {
    return EFI_OUT_OF_RESOURCES;
  }
  *BlockList = List.Release ();
  *Image     = Bytes.Bytes.Release ();
  return EFI_SUCCESS;
}

} // namespace

NO_INLINE EFI_STATUS ParseBlockRequest (
  IN CONST CHAR16 *ConfigResp,
  OUT LIST_ENTRY **BlockList,
  OUT UINT8      **Image)
{
  return ParseBlocks (ConfigResp, LONG_VALUE::Cut, BlockList, Image);
}

EFI_STATUS EFIAPI HiiCheckConfigBlocks (IN CONST EFI_STRING Configuration)
{
  if (Configuration == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  // A header alone, or names, carry no block to refuse.
  if (StrStr (Configuration, OFFSET_ELEMENT) == NULL) {
    return EFI_SUCCESS;
  }
  // The image is given back before the list.
  BLOCK_LIST_GUARD  BlockList;
  POOL_GUARD<UINT8> Image;
  return ParseBlocks (Configuration, LONG_VALUE::Refused, BlockList.Receive (), Image.Receive ());
}

BOOLEAN IsBlockInRequest (
  IN CONST LIST_ENTRY *BlockList OPTIONAL,
  IN UINT16                      Offset,
  IN UINT16                      Width)
{
  if (BlockList == NULL) {
    return TRUE;
  }
  // The blocks are ordered and apart: only the last one that starts at or below Offset can hold
  // the range. Halving finds it, so a form of thousands of questions stays cheap.
  CONST REQUEST_BLOCK **Index = ListOf (BlockList)->Index;
  UINTN                 Low   = 0;
  UINTN                 High  = ListOf (BlockList)->Count;
  while (Low < High) {
    UINTN Middle = (Low + High) / 2;
    if (Index[Middle]->Offset <= Offset) {
      Low = Middle + 1;
    } else {
      High = Middle;
    }
  }
  if (Low == 0) {
    return FALSE;
  }
  CONST REQUEST_BLOCK *Block = Index[Low - 1];
  return (BOOLEAN)((UINTN)Offset + Width <= (UINTN)Block->Offset + Block->Width);
}

LIST_ENTRY *InitializeWholeBlockList (OUT WHOLE_BLOCK_LIST *List, IN UINT16 Width)
{
  InitializeListHead (&List->List.Link);
  List->Block.Offset = 0;
  List->Block.Width  = Width;
  InsertTailList (&List->List.Link, &List->Block.Entry);
  List->Index[0]   = &List->Block;
  List->List.Count = ARRAY_SIZE (List->Index);
  List->List.Index = List->Index;
  return &List->List.Link;
}
