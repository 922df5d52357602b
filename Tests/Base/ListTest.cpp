// Linked lists with a head node.
#include <gtest/gtest.h>

#include <vector>

#include <Library/BaseLib.h>

namespace {

// Checks the doubly linked list functions by comparing the values read from a ring with the
// expected order. Nodes are embedded in ITEM, and Walk and WalkBack follow the forward and
// backward links separately, so a link that is wrong in one direction only still shows. Both stop
// after 101 values if the ring never returns to its head.
struct ITEM {
  int         Value;
  LIST_ENTRY  Link;
};

std::vector<int> Walk (LIST_ENTRY *Head)
{
  std::vector<int> Values;
  for (LIST_ENTRY *Node = GetFirstNode (Head); !IsNull (Head, Node); Node = GetNextNode (Head, Node)) {
    // BASE_CR goes from the embedded Link back to the ITEM that contains it.
    Values.push_back (BASE_CR (Node, ITEM, Link)->Value);
    if (Values.size () > 100) {
      break;  // a broken ring must not hang the test
    }
  }
  return Values;
}

std::vector<int> WalkBack (LIST_ENTRY *Head)
{
  std::vector<int> Values;
  for (LIST_ENTRY *Node = GetPreviousNode (Head, Head); !IsNull (Head, Node); Node = GetPreviousNode (Head, Node)) {
    Values.push_back (BASE_CR (Node, ITEM, Link)->Value);
    if (Values.size () > 100) {
      break;
    }
  }
  return Values;
}

TEST (List, EmptyHeadPointsAtItself)
{
  LIST_ENTRY Head;
  EXPECT_EQ (InitializeListHead (&Head), &Head);
  EXPECT_TRUE (IsListEmpty (&Head));
  EXPECT_TRUE (IsNull (&Head, GetFirstNode (&Head)));
  // In an empty ring the head is its own BackLink, yet it does not count as a last node.
  EXPECT_FALSE (IsNodeAtEnd (&Head, &Head));

  LIST_ENTRY Static = INITIALIZE_LIST_HEAD_VARIABLE (Static);
  EXPECT_TRUE (IsListEmpty (&Static));
}

TEST (List, InsertRemoveKeepsBothDirections)
{
  LIST_ENTRY Head;
  InitializeListHead (&Head);
  ITEM Items[4] = { { 1, {} }, { 2, {} }, { 3, {} }, { 4, {} } };
  InsertTailList (&Head, &Items[1].Link);
  InsertTailList (&Head, &Items[2].Link);
  // Tail 2, tail 3, head 1, tail 4 gives the order 1, 2, 3, 4.
  InsertHeadList (&Head, &Items[0].Link);
  InsertTailList (&Head, &Items[3].Link);
  EXPECT_FALSE (IsListEmpty (&Head));
  EXPECT_EQ (Walk (&Head), (std::vector<int>{ 1, 2, 3, 4 }));
  EXPECT_EQ (WalkBack (&Head), (std::vector<int>{ 4, 3, 2, 1 }));
  EXPECT_TRUE (IsNodeAtEnd (&Head, &Items[3].Link));
  EXPECT_FALSE (IsNodeAtEnd (&Head, &Items[2].Link));

  EXPECT_EQ (RemoveEntryList (&Items[1].Link), &Items[2].Link);
  EXPECT_EQ (Walk (&Head), (std::vector<int>{ 1, 3, 4 }));
  // Removal returns the following node, which is the head when the last item goes.
  EXPECT_EQ (RemoveEntryList (&Items[3].Link), &Head);
  EXPECT_EQ (WalkBack (&Head), (std::vector<int>{ 3, 1 }));
  EXPECT_TRUE (IsNodeAtEnd (&Head, &Items[2].Link));
  RemoveEntryList (&Items[0].Link);
  RemoveEntryList (&Items[2].Link);
  EXPECT_TRUE (IsListEmpty (&Head));
  EXPECT_EQ (Head.BackLink, &Head);
}

}  // namespace
