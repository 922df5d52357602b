// Doubly linked lists with a head node.
#include <Library/BaseLib.h>

// Keeps circular doubly linked lists in which the head is a node without data, so an empty list is
// a head linked to itself and insertion and removal need no null checks. A head must be
// initialized before any other call. Walks start at GetFirstNode, follow GetNextNode and stop when
// IsNull reports that the head has been reached again. The functions only relink nodes; they
// allocate and free nothing.
LIST_ENTRY *EFIAPI InitializeListHead (IN OUT LIST_ENTRY *ListHead)
{
  ListHead->ForwardLink = ListHead;
  ListHead->BackLink    = ListHead;
  return ListHead;
}

LIST_ENTRY *EFIAPI InsertHeadList (IN OUT LIST_ENTRY *ListHead, IN OUT LIST_ENTRY *Entry)
{
  Entry->ForwardLink           = ListHead->ForwardLink;
  Entry->BackLink              = ListHead;
  Entry->ForwardLink->BackLink = Entry;
  ListHead->ForwardLink        = Entry;
  return ListHead;
}

LIST_ENTRY *EFIAPI InsertTailList (IN OUT LIST_ENTRY *ListHead, IN OUT LIST_ENTRY *Entry)
{
  Entry->ForwardLink           = ListHead;
  Entry->BackLink              = ListHead->BackLink;
  Entry->BackLink->ForwardLink = Entry;
  ListHead->BackLink           = Entry;
  return ListHead;
}

LIST_ENTRY *EFIAPI GetFirstNode (IN CONST LIST_ENTRY *List)
{
  return List->ForwardLink;
}

LIST_ENTRY *EFIAPI GetNextNode (IN CONST LIST_ENTRY *List, IN CONST LIST_ENTRY *Node)
{
  (VOID) List;
  return Node->ForwardLink;
}

LIST_ENTRY *EFIAPI GetPreviousNode (IN CONST LIST_ENTRY *List, IN CONST LIST_ENTRY *Node)
{
  (VOID) List;
  return Node->BackLink;
}

BOOLEAN EFIAPI IsListEmpty (IN CONST LIST_ENTRY *ListHead)
{
  return (BOOLEAN)(ListHead->ForwardLink == ListHead);
}

BOOLEAN EFIAPI IsNull (IN CONST LIST_ENTRY *List, IN CONST LIST_ENTRY *Node)
{
  return (BOOLEAN)(Node == List);
}

BOOLEAN EFIAPI IsNodeAtEnd (IN CONST LIST_ENTRY *List, IN CONST LIST_ENTRY *Node)
{
  // In an empty list the head's BackLink is the head itself; the IsNull test keeps that from
  // counting as a last node.
  return (BOOLEAN)(!IsNull (List, Node) && (List->BackLink == Node));
}

LIST_ENTRY *EFIAPI RemoveEntryList (IN CONST LIST_ENTRY *Entry)
{
  LIST_ENTRY *Next             = Entry->ForwardLink;
  Next->BackLink               = Entry->BackLink;
  Entry->BackLink->ForwardLink = Next;
  return Next;
}
