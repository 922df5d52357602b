// HOB list walks over a plain buffer, broken lengths included.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include <Library/BaseMemoryLib.h>
#include <Library/HobLib.h>

namespace {

// Builds HOB lists as raw bytes in a vector and checks that the HobLib look-ups return pointers at
// the offsets where the HOBs were appended. Appending can move the vector's storage, so the add
// methods return offsets instead of pointers. A test therefore appends its HOBs, closes the list
// with AddEnd, takes Start, and only then turns offsets into addresses. The last test reaches the
// list through a configuration table and the constructor, after which the look-ups take no list
// argument.
const EFI_GUID kNameA = { 0x11111111, 0x2222, 0x3333, { 1, 2, 3, 4, 5, 6, 7, 8 } };
const EFI_GUID kNameB = { 0x44444444, 0x5555, 0x6666, { 1, 2, 3, 4, 5, 6, 7, 8 } };

// Builds a HOB list.
class HOB_LIST {
public:
  // Length goes into the header as given, but at least 8 bytes are stored, so a length of 0, 1 or
  // 7 still leaves a whole header and the next HOB starts 8 bytes on. The body is copied without a
  // check: BodySize plus the 8 header bytes must not exceed Length.
  UINTN Add (UINT16 Type, UINT16 Length, const VOID *Body = nullptr, UINTN BodySize = 0)
  {
    UINTN Offset = mBytes.size ();
    mBytes.resize (Offset + ((Length < 8) ? 8 : Length), 0);
    EFI_HOB_GENERIC_HEADER Header = { Type, Length, 0 };
    std::memcpy (mBytes.data () + Offset, &Header, sizeof (Header));
    if (Body != nullptr) {
      std::memcpy (mBytes.data () + Offset + sizeof (Header), Body, BodySize);
    }
    return Offset;
  }

  UINTN AddGuid (const EFI_GUID &Name, const std::vector<UINT8> &Data)
  {
    std::vector<UINT8> Body (sizeof (EFI_GUID) + Data.size ());
    std::memcpy (Body.data (), &Name, sizeof (Name));
    if (!Data.empty ()) {
      std::memcpy (Body.data () + sizeof (Name), Data.data (), Data.size ());
    }
    // Three data bytes give 24 + 8 = 32; the 5 bytes after the data stay zero from the resize in
    // Add.
    UINT16 Length = (UINT16)(sizeof (EFI_HOB_GUID_TYPE) + ALIGN_VALUE (Data.size (), 8));
    return Add (EFI_HOB_TYPE_GUID_EXTENSION, Length, Body.data (), Body.size ());
  }

  UINTN AddEnd () { return Add (EFI_HOB_TYPE_END_OF_HOB_LIST, sizeof (EFI_HOB_GENERIC_HEADER)); }

  // Operator new aligns the storage for any HOB; take it only once the list is complete.
  VOID *Start () { return mBytes.data (); }

private:
  std::vector<UINT8>  mBytes;
};

TEST (Hob, WalksByTypeAndByGuid)
{
  HOB_LIST List;
  UINTN    Handoff = List.Add (EFI_HOB_TYPE_HANDOFF, sizeof (EFI_HOB_HANDOFF_INFO_TABLE));
  UINTN    FirstA  = List.AddGuid (kNameA, { 0x40, 0, 0, 0x80, 0, 0, 0, 0 });
  UINTN    OnlyB   = List.AddGuid (kNameB, { 1, 2, 3 });
  UINTN    SecondA = List.AddGuid (kNameA, {});
  List.AddEnd ();
  UINT8 *Base = static_cast<UINT8 *>(List.Start ());

  EXPECT_EQ (GetNextHob (EFI_HOB_TYPE_HANDOFF, Base), Base + Handoff);
  EXPECT_EQ (GetNextHob (EFI_HOB_TYPE_GUID_EXTENSION, Base), Base + FirstA);
  EXPECT_EQ (GetNextHob (EFI_HOB_TYPE_CPU, Base), nullptr);

  VOID *A = GetNextGuidHob (&kNameA, Base);
  ASSERT_EQ (A, Base + FirstA);
  EXPECT_EQ (GET_GUID_HOB_DATA_SIZE (A), 8u);
  // The bytes 40 00 00 80 read as a little-endian UINT32 give 0x80000040.
  EXPECT_EQ (*static_cast<UINT32 *>(GET_GUID_HOB_DATA (A)), 0x80000040u);
  // A search tests the HOB it starts at, so it has to start behind A or it would return A again.
  VOID *A2 = GetNextGuidHob (&kNameA, GET_NEXT_HOB (A));
  ASSERT_EQ (A2, Base + SecondA);
  EXPECT_EQ (GET_GUID_HOB_DATA_SIZE (A2), 0u);
  EXPECT_EQ (GetNextGuidHob (&kNameA, GET_NEXT_HOB (A2)), nullptr);

  VOID *B = GetNextGuidHob (&kNameB, Base);
  ASSERT_EQ (B, Base + OnlyB);
  EXPECT_EQ (GET_GUID_HOB_DATA_SIZE (B), 8u);  // data rounds up to 8 bytes

  EXPECT_EQ (GetNextHob (EFI_HOB_TYPE_GUID_EXTENSION, nullptr), nullptr);
}

TEST (Hob, ABrokenLengthEndsTheWalk)
{
  // All three lengths are below the 8-byte header; a walk that trusted 0 would stay on the same
  // HOB forever.
  for (UINT16 Broken : { 0, 1, 7 }) {
    SCOPED_TRACE (Broken);
    HOB_LIST List;
    List.AddGuid (kNameB, { 9 });
    List.Add (EFI_HOB_TYPE_MEMORY_POOL, Broken);
    List.AddGuid (kNameA, { 1 });  // behind the broken HOB: unreachable
    List.AddEnd ();
    UINT8 *Base = static_cast<UINT8 *>(List.Start ());
    EXPECT_EQ (GetNextGuidHob (&kNameA, Base), nullptr);
    EXPECT_EQ (GetNextHob (EFI_HOB_TYPE_END_OF_HOB_LIST, Base), nullptr);
    // HOBs in front of the broken one are still found.
    EXPECT_NE (GetNextGuidHob (&kNameB, Base), nullptr);
  }
}

TEST (Hob, AGuidHobTooShortForItsNameIsPassedOver)
{
  HOB_LIST List;
  // 16 bytes: a header and half a name that happens to start like kNameA.
  List.Add (EFI_HOB_TYPE_GUID_EXTENSION, 16, &kNameA, 8);
  // This HOB starts at offset 16, directly behind the short one, so comparing 16 name bytes there
  // would run into this header.
  UINTN Real = List.AddGuid (kNameA, { 5 });
  List.AddEnd ();
  UINT8 *Base = static_cast<UINT8 *>(List.Start ());
  EXPECT_EQ (GetNextGuidHob (&kNameA, Base), Base + Real);
}

TEST (Hob, ConstructorFindsTheListInTheConfigurationTable)
{
  HOB_LIST List;
  UINTN    Named = List.AddGuid (kNameB, { 7 });
  List.AddEnd ();
  // The list sits in the second entry, so the constructor has to match the GUID and cannot just
  // take the first table.
  EFI_CONFIGURATION_TABLE Tables[2] = {
    { kNameA, nullptr },
    { gEfiHobListGuid, List.Start () },
  };
  EFI_SYSTEM_TABLE System = {};
  System.NumberOfTableEntries = 2;
  System.ConfigurationTable   = Tables;
  EXPECT_EQ (HobLibConstructor (nullptr, &System), EFI_SUCCESS);
  EXPECT_EQ (GetHobList (), List.Start ());
  EXPECT_EQ (GetFirstGuidHob (&kNameB), static_cast<UINT8 *>(List.Start ()) + Named);
  EXPECT_EQ (GetFirstGuidHob (&kNameA), nullptr);
  EXPECT_EQ (GetFirstHob (EFI_HOB_TYPE_GUID_EXTENSION), static_cast<UINT8 *>(List.Start ()) + Named);
}

}  // namespace
