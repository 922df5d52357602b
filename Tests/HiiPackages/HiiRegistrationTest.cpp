// Package list registration of the HII support library on the emulated platform: the page's
// arrays registered as one list, listing by GUID, removal, and every refusal.
#include "Platform/Emulator/EmuTest.h"
#include "Platform/Emulator/HiiDatabase.h"
#include "Tests/Support/PackageLists.h"

#include <Guid/TarnelConfig.h>
#include <Library/BaseMemoryLib.h>
#include <Library/HiiLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiHiiServicesLib.h>

#include "ConfigUtility/TarnelDxe/TarnelPage.h"
#include "Library/UefiHiiLib/HiiLibInternal.h"

#include <algorithm>
#include <string>

using namespace TestLists;

namespace {

// Installed by NewDriverHandle just to obtain a handle; the tests here do not look the protocol up
// again.
constexpr EFI_GUID SOME_PROTOCOL = { 0x7e57a11d, 0x0003, 0x0004, { 9, 8, 7, 6, 5, 4, 3, 2 } };
const char *const HII_LIB_UNIT = "Library\\UefiHiiLib\\HiiLib";

// Reads a 32-bit length from the front of a package array or from offset 16 of a built list.
// Copying with memcpy keeps this valid for arrays with no particular alignment. In a package array
// the length counts its own four bytes, so callers subtract 4 to get the package size.
UINT32 Length32 (const UINT8 *Array)
{
  UINT32 Value;
  memcpy (&Value, Array, 4);
  return Value;
}

// What the database was handed by one NewPackageList call.
struct NEW_CALL {
  // Copied while the call is running, because the library's own buffer is gone by the time a test
  // looks at the record.
  BYTES       List;
  EFI_HANDLE  DriverHandle;
  // Kept as an address to ask the pool about, not to be read through: the block behind it may
  // already be freed.
  const VOID  *Buffer;
  // Must be worked out during the call, while the block still exists. It is true when List is the
  // start of a pool block whose size equals PackageLength.
  bool        WasPoolBlock;
};

// Global because the protocol function that fills it receives no test object. SetUp empties it, so
// counts and indexes start from zero in each test.
std::vector<NEW_CALL>      mNewCalls;
EFI_HII_DATABASE_PROTOCOL  mRecordingDb;

// Stands in for the database's NewPackageList: it records the call, then lets the emulated
// database decide. Recording comes first, so a list the database refuses still counts as a call.
// The emulator's own protocol pointer is passed on rather than mRecordingDb.
EFI_STATUS EFIAPI RecordNewPackageList (IN CONST EFI_HII_DATABASE_PROTOCOL *, IN CONST EFI_HII_PACKAGE_LIST_HEADER *List,
                                        IN CONST EFI_HANDLE Driver, OUT EFI_HII_HANDLE *Handle)
{
  const UINT8 *Bytes = reinterpret_cast<const UINT8 *> (List);
  // PackageLength bounds the copy, so the caller's list must really be that long. The block size
  // is compared only once the address is known to be a pool block.
  mNewCalls.push_back ({ BYTES (Bytes, Bytes + List->PackageLength), Driver, List,
                         Emu::IsPoolBlock (List) && (Emu::PoolBlockSize (List) == List->PackageLength) });
  return Emu::HiiDatabase ()->NewPackageList (Emu::HiiDatabase (), List, Driver, Handle);
}

class HiiRegistration : public Emu::EmulatorTest {
protected:
  // Its address serves as the interface pointer for NewDriverHandle; the value is not used.
  UINT8  Marker = 0;

  void SetUp () override
  {
    Emu::EmulatorTest::SetUp ();
    // Needs the base SetUp first, since the constructor takes its image handle and system table
    // from the emulator.
    ASSERT_EQ (UefiBootServicesTableLibConstructor (Emu::ImageHandle (), Emu::SystemTable ()), EFI_SUCCESS);
    mNewCalls.clear ();
    // A fresh copy for each test, so a member replaced by one test, such as ListPackageLists, does
    // not carry over to the next. The library reaches the database through gHiiDatabase, so
    // redirecting that pointer is enough to put the recorder in its path.
    mRecordingDb                = *Emu::HiiDatabase ();
    mRecordingDb.NewPackageList = RecordNewPackageList;
    gHiiDatabase                = &mRecordingDb;
  }

  EFI_HANDLE NewDriverHandle () { return Emu::InstallProtocol (SOME_PROTOCOL, &Marker); }

  // Returns the assertion texts in the order they were raised, and fails the test if one came from
  // another source file. Texts stay until Emu::ClearStatusCodes, so a test that provokes several
  // assertions clears between its steps.
  std::vector<std::string> HiiLibAssertions ()
  {
    std::vector<std::string> Texts;
    for (const Emu::ASSERTION &Assertion : Emu::Assertions ()) {
      EXPECT_EQ (Assertion.File, HII_LIB_UNIT);
      Texts.push_back (Assertion.Description);
    }
    return Texts;
  }

  BYTES Export (EFI_HII_HANDLE Handle)
  {
    UINTN Size = 0;
    // The first call offers no room, so that the database reports the size needed; the second
    // fills a buffer of exactly that size.
    EXPECT_EQ (gHiiDatabase->ExportPackageLists (gHiiDatabase, Handle, &Size, nullptr), EFI_BUFFER_TOO_SMALL);
    BYTES Bytes (Size);
    EXPECT_EQ (gHiiDatabase->ExportPackageLists (gHiiDatabase, Handle, &Size,
                                                 reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER *> (Bytes.data ())),
               EFI_SUCCESS);
    return Bytes;
  }

  // The handle array as a vector, up to and including its null end; the array is freed.
  std::vector<EFI_HII_HANDLE> Take (EFI_HII_HANDLE *Array)
  {
    std::vector<EFI_HII_HANDLE> Handles;
    if (Array == nullptr) {
      return Handles;
    }
    // The pool block's size limits the walk, so an array without its null end gives a vector
    // without a final null instead of a read past the block. A 24-byte block, for example, has
    // three 8-byte slots. Array must still be allocated here.
    UINTN Slots = *Emu::PoolBlockSize (Array) / sizeof (EFI_HII_HANDLE);
    for (UINTN Index = 0; Index < Slots; Index++) {
      Handles.push_back (Array[Index]);
      if (Array[Index] == nullptr) {
        break;
      }
    }
    FreePool (Array);
    return Handles;
  }
};

// A package array holding one GUID package: small lists for listing and filtering.
BYTES GuidPackageArray (const EFI_GUID &Guid)
{
  // The package is 21 bytes: a 4-byte header, the 16-byte GUID and one data byte. The array's
  // leading length counts itself as well, so it holds 25.
  BYTES Package = GuidPackage (Guid, { 0xAB });
  BYTES Array;
  PutLe (Array, 4 + Package.size (), 4);
  Array.insert (Array.end (), Package.begin (), Package.end ());
  return Array;
}

TEST_F (HiiRegistration, ThePagesArraysBecomeOneListForTheDriver)
{
  EFI_HANDLE     Driver = NewDriverHandle ();
  EFI_HII_HANDLE Handle = HiiAddPackages (&gTarnelFormSetGuid, Driver, TarnelDxeStrings, TarnelConfigPageVfrBin, nullptr);
  ASSERT_NE (Handle, nullptr);

  ASSERT_EQ (mNewCalls.size (), 1u);
  const NEW_CALL &Call = mNewCalls[0];
  EXPECT_EQ (Call.DriverHandle, Driver);
  EXPECT_TRUE (Call.WasPoolBlock) << "one pool buffer of exactly PackageLength bytes";
  EXPECT_FALSE (Emu::IsPoolBlock (Call.Buffer)) << "the built list is freed after the call";

  const BYTES &List       = Call.List;
  UINT32       StringSize = Length32 (TarnelDxeStrings) - 4;
  UINT32       FormSize   = Length32 (TarnelConfigPageVfrBin) - 4;
  ASSERT_EQ (List.size (), 0x71Bu);
  EXPECT_EQ (Length32 (&List[16]), 0x71Bu);
  EXPECT_EQ (Length32 (&List[16]), 24 + StringSize + FormSize);
  EXPECT_EQ (BYTES (&List[0], &List[16]),
             BYTES (reinterpret_cast<const UINT8 *> (&gTarnelFormSetGuid), reinterpret_cast<const UINT8 *> (&gTarnelFormSetGuid) + 16));
  EXPECT_EQ (BYTES (&List[20], &List[20] + StringSize), BYTES (TarnelDxeStrings + 4, TarnelDxeStrings + 4 + StringSize));
  EXPECT_EQ (BYTES (&List[20 + StringSize], &List[20 + StringSize] + FormSize),
             BYTES (TarnelConfigPageVfrBin + 4, TarnelConfigPageVfrBin + 4 + FormSize));
  EXPECT_EQ (BYTES (List.end () - 4, List.end ()), (BYTES{ 0x04, 0x00, 0x00, 0xDF }));

  EFI_HANDLE Owner = nullptr;
  EXPECT_EQ (gHiiDatabase->GetPackageListHandle (gHiiDatabase, Handle, &Owner), EFI_SUCCESS);
  EXPECT_EQ (Owner, Driver);
  EXPECT_EQ (Take (HiiGetHiiHandles (&gTarnelFormSetGuid)), (std::vector<EFI_HII_HANDLE>{ Handle, nullptr }));
  // The database keeps the form package ahead of the strings, as OVMF's does.
  BYTES Kept (List.begin (), List.begin () + 20);
  Kept.insert (Kept.end (), List.begin () + 20 + StringSize, List.begin () + 20 + StringSize + FormSize);
  Kept.insert (Kept.end (), List.begin () + 20, List.begin () + 20 + StringSize);
  Kept.insert (Kept.end (), List.end () - 4, List.end ());
  EXPECT_EQ (Export (Handle), Kept);

  HiiRemovePackages (Handle);
  EXPECT_EQ (Emu::HiiPackageListCount (), 0u);
  EXPECT_EQ (HiiGetHiiHandles (nullptr), nullptr);
  EXPECT_TRUE (Emu::Assertions ().empty ());
}

TEST_F (HiiRegistration, PackagesStandInArgumentOrder)
{
  ASSERT_NE (HiiAddPackages (&gTarnelFormSetGuid, nullptr, TarnelConfigPageVfrBin, TarnelDxeStrings, nullptr), nullptr);
  ASSERT_EQ (mNewCalls.size (), 1u);
  const BYTES &List = mNewCalls[0].List;
  // A package header keeps its length in the low 24 bits, so the type is the header's byte 3.
  EXPECT_EQ (List[20 + 3], 0x02) << "the form package first";
  EXPECT_EQ (List[20 + Length32 (TarnelConfigPageVfrBin) - 4 + 3], 0x04) << "then the strings";
  EXPECT_EQ (mNewCalls[0].DriverHandle, nullptr);
}

TEST_F (HiiRegistration, RefusedWithANullResultAndNothingAllocated)
{
  // Only the length fields are read before a refusal.
  const UINT8 Empty[]     = { 4, 0, 0, 0 };
  // A length of 3 cannot even cover the length field itself; subtracting 4 from it would wrap
  // around to a huge size.
  const UINT8 TooShort[]  = { 3, 0, 0, 0 };
  // Two of these add up to 2^32, which a 32-bit sum would turn into 0 and make look like an empty
  // list.
  const UINT8 Half[]      = { 0x04, 0x00, 0x00, 0x80 };   // 2^31 bytes of package
  // The package size is 0xFFFFFFF0 - 4 = 0xFFFFFFEC, which still fits. Adding the 24 bytes of list
  // header and end package gives 0x100000004, which 32 bits would cut down to 4.
  const UINT8 Huge[]      = { 0xF0, 0xFF, 0xFF, 0xFF };   // with the list overhead beyond 32 bits
  const UINT8 *Strings    = TarnelDxeStrings;

  struct ROW {
    const char               *What;
    const EFI_GUID           *Guid;
    std::vector<const UINT8 *> Arrays;
    std::vector<std::string> Assertions;
  };
  const ROW Rows[] = {
    { "no package list GUID", nullptr, { Strings }, { "PackageListGuid != ((void *) 0)" } },
    { "no package at all", &gTarnelFormSetGuid, {}, {} },
    { "only empty packages", &gTarnelFormSetGuid, { Empty, Empty }, {} },
    { "an array length below four", &gTarnelFormSetGuid, { Strings, TooShort }, {} },
    { "a total beyond 32 bits", &gTarnelFormSetGuid, { Half, Half }, {} },
    { "a list length beyond 32 bits", &gTarnelFormSetGuid, { Huge }, {} },
  };
  for (const ROW &Row : Rows) {
    SCOPED_TRACE (Row.What);
    Emu::ClearStatusCodes ();
    // Unused slots stay null and so end the argument list early; the last nullptr in the call ends
    // it when all three are filled. A row can therefore hold at most three arrays.
    const UINT8   *A[3] = {};
    std::copy (Row.Arrays.begin (), Row.Arrays.end (), A);
    // Attempts are compared instead of live blocks, so an allocation that was made and freed again
    // would also show.
    UINTN          Before = Emu::AllocationAttempts ();
    EFI_HII_HANDLE Handle = HiiAddPackages (Row.Guid, nullptr, A[0], A[1], A[2], nullptr);
    EXPECT_EQ (Handle, nullptr);
    EXPECT_EQ (Emu::AllocationAttempts (), Before) << "refused before allocating";
    EXPECT_EQ (HiiLibAssertions (), Row.Assertions);
  }
  EXPECT_TRUE (mNewCalls.empty ()) << "the database was never asked";
}

TEST_F (HiiRegistration, NoMemoryOrARefusingDatabaseGiveNull)
{
  Emu::FailAllocation (1);
  EXPECT_EQ (HiiAddPackages (&gTarnelFormSetGuid, nullptr, TarnelDxeStrings, nullptr), nullptr);
  EXPECT_TRUE (mNewCalls.empty ());

  // A package whose header says length 0: the database refuses the list.
  const UINT8 Broken[] = { 8, 0, 0, 0, 0, 0, 0, 0x02 };
  // Broken's array length of 8 is valid and leaves a 4-byte package, so the library builds the
  // list without objecting to the zero in the package header. The refusal comes from the database,
  // which is why one call is recorded but no list is stored.
  EXPECT_EQ (HiiAddPackages (&gTarnelFormSetGuid, nullptr, Broken, nullptr), nullptr);
  EXPECT_EQ (mNewCalls.size (), 1u);
  EXPECT_EQ (Emu::HiiPackageListCount (), 0u);
}

TEST_F (HiiRegistration, HandlesFilteredByGuidKeepTheirOrderAndEndWithNull)
{
  EXPECT_EQ (HiiGetHiiHandles (nullptr), nullptr) << "an empty database";

  BYTES          ArrayA = GuidPackageArray (GUID_A);
  BYTES          ArrayB = GuidPackageArray (GUID_B);
  // The list's GUID comes from the first argument, and that is what the listing filters on.
  EFI_HII_HANDLE First  = HiiAddPackages (&GUID_A, NewDriverHandle (), ArrayA.data (), nullptr);
  EFI_HII_HANDLE Other  = HiiAddPackages (&GUID_B, NewDriverHandle (), ArrayB.data (), nullptr);
  EFI_HII_HANDLE Third  = HiiAddPackages (&GUID_A, NewDriverHandle (), ArrayA.data (), nullptr);
  ASSERT_TRUE ((First != nullptr) && (Other != nullptr) && (Third != nullptr));

  using HANDLES = std::vector<EFI_HII_HANDLE>;
  EXPECT_EQ (Take (HiiGetHiiHandles (nullptr)), (HANDLES{ First, Other, Third, nullptr }));
  EXPECT_EQ (Take (HiiGetHiiHandles (&GUID_A)), (HANDLES{ First, Third, nullptr }));
  EXPECT_EQ (Take (HiiGetHiiHandles (&GUID_B)), (HANDLES{ Other, nullptr }));
  EXPECT_EQ (HiiGetHiiHandles (&GUID_C), nullptr);

  // The lists are still registered here, so the null result comes from the failed allocation. It
  // is an ordinary outcome and raises no assertion.
  Emu::FailAllocation (1);
  EXPECT_EQ (HiiGetHiiHandles (nullptr), nullptr);
  EXPECT_TRUE (Emu::Assertions ().empty ());
}

// A database whose listing reports its handles followed by some bytes that are no whole handle.
UINTN  mListingTail;

EFI_STATUS EFIAPI ListWithPartialHandle (IN CONST EFI_HII_DATABASE_PROTOCOL *, IN UINT8 Type, IN CONST EFI_GUID *Guid,
                                         IN OUT UINTN *Length, OUT EFI_HII_HANDLE *Buffer)
{
  UINTN           Listed = 0;
  EFI_HII_HANDLE  Probe  = nullptr;
  // Asking with zero bytes of room makes the real database report its size in Listed. Any answer
  // other than "too small" means there is nothing to pad and goes straight back to the caller.
  EFI_STATUS      Status = Emu::HiiDatabase ()->ListPackageLists (Emu::HiiDatabase (), Type, Guid, &Listed, &Probe);
  if (Status != EFI_BUFFER_TOO_SMALL) {
    return Status;
  }
  // Two 8-byte handles and a tail of 4 are reported as 20 bytes, which is two and a half handles.
  UINTN  Answer = Listed + mListingTail;
  if (*Length < Answer) {
    *Length = Answer;
    return EFI_BUFFER_TOO_SMALL;
  }
  Status = Emu::HiiDatabase ()->ListPackageLists (Emu::HiiDatabase (), Type, Guid, &Listed, Buffer);
  // The tail is filled with nonzero bytes, so a partial handle taken for a real one cannot pass as
  // the null end.
  std::memset (reinterpret_cast<UINT8 *> (Buffer) + Listed, 0xAB, mListingTail);
  *Length = Answer;
  return Status;
}

TEST_F (HiiRegistration, HandlesAreOnlyTheWholeHandlesTheDatabaseListed)
{
  BYTES          ArrayA = GuidPackageArray (GUID_A);
  BYTES          ArrayB = GuidPackageArray (GUID_B);
  EFI_HII_HANDLE First  = HiiAddPackages (&GUID_A, NewDriverHandle (), ArrayA.data (), nullptr);
  EFI_HII_HANDLE Other  = HiiAddPackages (&GUID_B, NewDriverHandle (), ArrayB.data (), nullptr);
  ASSERT_TRUE ((First != nullptr) && (Other != nullptr));
  // Replaced after both lists are registered; SetUp restores the member for the next test.
  mRecordingDb.ListPackageLists = ListWithPartialHandle;

  using HANDLES = std::vector<EFI_HII_HANDLE>;
  // The least, the middle and the most a tail can be without forming another 8-byte handle.
  for (UINTN Tail : { 1, 4, 7 }) {
    mListingTail = Tail;
    // Take reads no further than the pool block: a missing terminator shows as a missing null.
    EXPECT_EQ (Take (HiiGetHiiHandles (nullptr)), (HANDLES{ First, Other, nullptr })) << Tail << " bytes behind";
    EXPECT_EQ (Take (HiiGetHiiHandles (&GUID_B)), (HANDLES{ Other, nullptr })) << Tail << " bytes behind";
  }
  EXPECT_TRUE (Emu::Assertions ().empty ()) << "a partial handle was looked up";
}

TEST_F (HiiRegistration, GuidOfARegisteredList)
{
  // The package carries GUID_B and the list GUID_C, so returning the package's GUID by mistake
  // would show.
  BYTES          Array  = GuidPackageArray (GUID_B);
  EFI_HII_HANDLE Handle = HiiAddPackages (&GUID_C, nullptr, Array.data (), nullptr);
  ASSERT_NE (Handle, nullptr);

  EFI_GUID Guid = {};
  EXPECT_EQ (GetHandlePackageListGuid (Handle, &Guid), EFI_SUCCESS);
  EXPECT_EQ (memcmp (&Guid, &GUID_C, sizeof (Guid)), 0);

  // The export buffer cannot be had: asserted, and the export into nothing fails.
  Guid = {};
  Emu::FailAllocation (1);
  EXPECT_TRUE (EFI_ERROR (GetHandlePackageListGuid (Handle, &Guid)));
  EXPECT_EQ (HiiLibAssertions (), (std::vector<std::string>{ "HiiPackageList != ((void *) 0)" }));
  EXPECT_TRUE (IsZeroGuid (&Guid)) << "no GUID written on failure";

  Emu::ClearStatusCodes ();
  HiiRemovePackages (Handle);
  EXPECT_EQ (GetHandlePackageListGuid (Handle, &Guid), EFI_NOT_FOUND);
  // The assertion text holds EFI_NOT_FOUND with its macros expanded: the error bit combined with
  // 14.
  EXPECT_EQ (HiiLibAssertions (), (std::vector<std::string>{ "Status != ((RETURN_STATUS)(0x8000000000000000ULL | (14)))" }));
}

TEST_F (HiiRegistration, RemovingAnUnknownHandleIsAsserted)
{
  BYTES          Array  = GuidPackageArray (GUID_A);
  EFI_HII_HANDLE Handle = HiiAddPackages (&GUID_A, nullptr, Array.data (), nullptr);
  HiiRemovePackages (Handle);
  EXPECT_TRUE (Emu::Assertions ().empty ());

  HiiRemovePackages (Handle);
  EXPECT_EQ (HiiLibAssertions (), (std::vector<std::string>{ "!EFI_ERROR (Status)" }));
  EXPECT_NE (Emu::DebugText (0x80000000).find ("ASSERT_EFI_ERROR (Status = Not Found)"), std::string::npos);

  Emu::ClearStatusCodes ();
  // Execution goes on after the null-handle assertion and reaches the database, whose error status
  // raises the second one.
  HiiRemovePackages (nullptr);
  EXPECT_EQ (HiiLibAssertions (), (std::vector<std::string>{ "HiiHandle != ((void *) 0)", "!EFI_ERROR (Status)" }));
}

// Without the HII database protocol there is nothing to ask: EFI_UNSUPPORTED, no GUID written.
TEST_F (HiiRegistration, GuidOfAListWithoutTheDatabase)
{
  BYTES          Array  = GuidPackageArray (GUID_B);
  EFI_HII_HANDLE Handle = HiiAddPackages (&GUID_C, nullptr, Array.data (), nullptr);
  ASSERT_NE (Handle, nullptr);
  EFI_HII_DATABASE_PROTOCOL *Saved = gHiiDatabase;
  gHiiDatabase  = nullptr;
  EFI_GUID Guid = {};
  EFI_STATUS Status = GetHandlePackageListGuid (Handle, &Guid);
  gHiiDatabase  = Saved;
  EXPECT_EQ (Status, EFI_UNSUPPORTED);
  EXPECT_TRUE (IsZeroGuid (&Guid));
  HiiRemovePackages (Handle);
}

}  // namespace
