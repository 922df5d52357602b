// HII support library, block lists: the OFFSET/WIDTH/VALUE blocks of a response read into a byte
// image and a sorted list of the ranges they cover, and the test whether a range lies in one.
#define TARNEL_SOURCE_PATH  "Library\\UefiHiiLib\\HiiLib"

#include <Uefi.h>
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/DebugLib.h>
#include <Library/HiiLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/PoolGuard.h>

#include "HiiLibInternal.h"

namespace {

constexpr CHAR16  mOffsetElement[] = u"&OFFSET=";
alignas (2) constexpr CHAR16  mWidthElement[]  = u"&WIDTH=";
alignas (2) constexpr CHAR16  mValueElement[]  = u"&VALUE=";

CONST REQUEST_BLOCK *BlockAt (CONST LIST_ENTRY *Link)
{
  return BASE_CR (Link, REQUEST_BLOCK, Entry);
}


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

// Sorts the Count blocks (one at least) chained from First by offset; the result ends in a null
// link.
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
  if (Count == 0) {
    return;
  }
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

    // Least significant byte first: a shorter value is zero-extended, a longer one cut.
    UINTN  ValueSize = (Digits + 1) / 2;
    UINTN  Copied    = (ValueSize < Width) ? ValueSize : (UINTN)Width;
    ZeroMem (Data + Offset, (UINTN)Width);
    CopyMem (Data + Offset, Value, Copied);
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
