// FlashMapLib on the emulated platform: maps built in host memory, the PCD pointing at them, SHA-256 from the
// emulated hash protocol.
#include <Uefi.h>
#include <Library/FlashMapLib.h>
#include <Protocol/GetPcdInfo.h>
#include <Protocol/Hash.h>
#include <Protocol/SmmBase2.h>

#include "Library/FlashMapLib/FlashMapInternal.h"
#include "Platform/Emulator/Emulator.h"
#include "Tests/FlashMap/LibraryTest.h"
#include "Platform/Emulator/FlashMapBuilder.h"
#include "Platform/Emulator/Hash.h"
#include "Platform/Emulator/Pcd.h"
#include "Platform/Emulator/Smm.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

namespace {

// Region types of our own for the generic look-ups.
constexpr EFI_GUID  TYPE_A = { 0x0a0a0a0a, 0x0001, 0x0002, { 1, 2, 3, 4, 5, 6, 7, 8 } };
// TYPE_B shares its last 12 bytes with TYPE_A, so only a comparison that includes the first field
// tells the two apart.
constexpr EFI_GUID  TYPE_B = { 0x0b0b0b0b, 0x0001, 0x0002, { 1, 2, 3, 4, 5, 6, 7, 8 } };

// Recognisable contents for region n.
std::vector<UINT8>
Contents (UINT8 Seed, UINTN Size = 100)
{
  // Seed picks the first byte and the following bytes count up from it modulo 256: Seed 1 starts
  // at 31 and wraps to 0 at Index 225. Since 31 is odd, two different seeds always give different
  // first bytes, so one region's digest does not fit another's contents.
  std::vector<UINT8>  Bytes (Size);

  for (UINTN Index = 0; Index < Size; Index++) {
    Bytes[Index] = static_cast<UINT8> (Seed * 31 + Index);
  }

  return Bytes;
}

// Everything one look-up answers, gathered so that a test can check the status and the
// out-parameters side by side.
struct LOOKUP {
  EFI_STATUS  Status;
  UINT8       RegionId[16];
  UINT64      Offset;
  UINT64      Size;
  UINT32      Attributes;
};

// FlashMapFindEntry with out-parameters preset to a pattern, so that a failure that writes them shows.
constexpr UINT64  UNTOUCHED = 0x5A5A5A5A5A5A5A5AULL;

LOOKUP
Find (const EFI_GUID &Type, UINT8 Instance)
{
  LOOKUP  Result;

  // The fill covers the whole structure, so a UINT64 that the library leaves alone reads as
  // UNTOUCHED afterwards. Status is then overwritten with the real result.
  std::memset (&Result, 0x5A, sizeof (Result));
  Result.Status = FlashMapFindEntry (&Type, Instance, Result.RegionId, &Result.Offset, &Result.Size, &Result.Attributes);
  return Result;
}

// Common fixture. A test normally fills Map, calls Install, and then Construct; whatever the
// constructor looks at, such as the SMM state, has to be set up before Construct. GoogleTest
// creates a new fixture object for each test, so Map starts out empty every time.
class FlashMapTest : public FlashTest::LIBRARY_TEST {
protected:
  // Returns void because ASSERT_EQ can only be used in a function without a return value.
  static void Construct ()
  {
    ASSERT_EQ (FlashMapLibConstructor (Emu::ImageHandle (), Emu::SystemTable ()), EFI_SUCCESS);
  }

  Emu::FLASH_MAP_BUILDER  Map;
};

TEST_F (FlashMapTest, FindsAVerifiedRegionAndReportsItAsStored)
{
  // Sixteen different byte values, so a region identifier copied in the wrong order or cut short
  // would not compare equal.
  Emu::REGION_ID  Id = { 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xF0, 0x01 };

  Map.Add (TYPE_A, Contents (1, 300), 0x00000100, Id);
  Map.Install ();
  Construct ();

  LOOKUP  Found = Find (TYPE_A, 1);

  ASSERT_EQ (Found.Status, EFI_SUCCESS);
  EXPECT_EQ (std::memcmp (Found.RegionId, Id.data (), 16), 0);
  // The library reports the offset from the map's base, not an address, so the base is subtracted
  // from the builder's absolute address.
  EXPECT_EQ (Found.Offset, Map.RegionAddress (0) - Map.Base ());
  EXPECT_EQ (Found.Size, 300u);
  EXPECT_EQ (Found.Attributes, 0x00000100u);

  // The region itself was hashed, whole.
  ASSERT_EQ (Emu::HashCalls ().size (), 1u);
  EXPECT_EQ (Emu::HashCalls ()[0].Address, Map.RegionAddress (0));
  EXPECT_EQ (Emu::HashCalls ()[0].Size, 300u);
  EXPECT_FALSE (Emu::HashCalls ()[0].Extend);

  // These calls come after the hash count was checked, because each of them looks the region up
  // again and hashes it again.
  UINT64  Address = 0;
  UINT64  Size    = 0;

  ASSERT_EQ (FlashMapGetRegion (&TYPE_A, 1, &Address, &Size), EFI_SUCCESS);
  EXPECT_EQ (Address, Map.RegionAddress (0));
  EXPECT_EQ (Size, 300u);
  EXPECT_EQ (FlashMapGetRegionAddress (&TYPE_A, 1), Map.RegionAddress (0));
  EXPECT_EQ (FlashMapGetRegionSize (&TYPE_A, 1), 300u);

  UINT32  Count = 0;

  ASSERT_EQ (FlashMapGetEntryCount (&Count), EFI_SUCCESS);
  EXPECT_EQ (Count, 1);
}

TEST_F (FlashMapTest, ReadsTheMapAfreshOnEveryCall)
{
  Map.Add (TYPE_A, Contents (1));
  Map.Install ();
  Construct ();

  EXPECT_EQ (FlashMapGetRegionAddress (&TYPE_A, 1), Map.RegionAddress (0));
  EXPECT_EQ (FlashMapGetRegionSize (&TYPE_A, 1), 100u);
  // Address and size of one region: two complete look-ups, two hashes.
  EXPECT_EQ (Emu::HashCalls ().size (), 2u);

  // A map that goes away is gone for the next call.
  Emu::ErasePcd (gFlashMapTokenSpaceGuid, PCD_FLASH_MAP_ADDRESS_TOKEN);
  // The constructor is not run a second time: the address PCD is read during the look-up itself,
  // so erasing it takes effect at once.
  EXPECT_EQ (Find (TYPE_A, 1).Status, EFI_NOT_FOUND);
}

// Each platform call a look-up makes (PCD, hash protocol, hashing) failing in turn: the answer is a failure with
// nothing written, or the region itself; never an address built from a read of the map that failed.
TEST_F (FlashMapTest, ALookupUnderAFailedCallAnswersTheRegionOrNothing)
{
  Map.Add (TYPE_A, Contents (1));
  Map.AddSkuStore (0, 0xFFFF, 0, Contents (2));
  Map.Install ();
  // The only store belongs to SKU 0, so with SKU 3 the first pass finds nothing and the second one
  // does. That brings the platform calls of both passes into the count below.
  Emu::SetSku (3);   // two passes of the SKU search
  Construct ();

  // Region is the index in the map of the entry that Run has to answer: 0 for the TYPE_A region, 1
  // for the SKU store.
  struct KIND {
    const char  *Name;
    EFI_STATUS  (*Run)(UINT64 *Address, UINT64 *Size);
    UINTN       Region;
  } const  Kinds[] = {
    { "FlashMapGetRegion", [](UINT64 *Address, UINT64 *Size) { return FlashMapGetRegion (&TYPE_A, 1, Address, Size); }, 0 },
    { "FlashMapGetSkuRegion", [](UINT64 *Address, UINT64 *Size) { return FlashMapGetSkuRegion (0xFFFF, 1, Address, Size); }, 1 },
  };

  for (const KIND &Kind : Kinds) {
    UINT64  Address;
    UINT64  Size;
    Emu::FailCall (0, EFI_SUCCESS, { "FreePool" });

    // Trial run in which no call fails. The number of platform calls it makes is the upper limit
    // for Nth below, and FreePool is left out here as it is there, so that both runs number the
    // calls alike.
    UINTN  Before = Emu::RefusableCalls ();

    ASSERT_EQ (Kind.Run (&Address, &Size), EFI_SUCCESS) << Kind.Name;

    UINTN  Calls = Emu::RefusableCalls () - Before;

    // Guards the loop: with a count near zero it would check next to nothing and still pass.
    ASSERT_GT (Calls, 3u) << Kind.Name;
    for (UINTN Nth = 1; Nth <= Calls; Nth++) {
      // Set again for each Nth, since an earlier run that succeeded has written both values.
      Address = UNTOUCHED;
      Size    = UNTOUCHED;
      Emu::FailCall (Nth, EFI_DEVICE_ERROR, { "FreePool" });   // a refused release is the platform's loss

      EFI_STATUS  Status = Kind.Run (&Address, &Size);

      // The trace text is put together before the failure is disarmed in the next statement, so it
      // carries the name of the call that was refused.
      SCOPED_TRACE (testing::Message () << Kind.Name << ", call " << Nth << " (" << Emu::FailedCall () << ") failed");
      Emu::FailCall (0, EFI_SUCCESS);
      // Some failures still leave a correct answer. If the PCD information protocol cannot be
      // located, for example, the search uses SKU 0, which is where the store is.
      if (Status == EFI_SUCCESS) {
        EXPECT_EQ (Address, Map.RegionAddress (Kind.Region));
        EXPECT_EQ (Size, 100u);
      } else {
        // The injected EFI_DEVICE_ERROR does not reach the caller; both functions report
        // EFI_NOT_FOUND instead.
        EXPECT_EQ (Status, EFI_NOT_FOUND);
        EXPECT_EQ (Address, UNTOUCHED);
        EXPECT_EQ (Size, UNTOUCHED);
      }
    }
  }
}

// Header problems, with what FlashMapFindEntry and FlashMapGetEntryCount answer. FlashMapGetRegion turns every
// one of them into EFI_NOT_FOUND.
struct HEADER_CASE {
  const char  *Name;
  // Called after a sound map has been installed. A case that changes a builder field has to call
  // Install again for the change to reach the map; the PCD cases leave the map as it is.
  void        (*Break)(Emu::FLASH_MAP_BUILDER &Map);
  EFI_STATUS  Expected;
};

// The numbers follow from a 28-byte header and 84-byte entries, three of them in the test: the
// last entry ends at 28 + 3 * 84 = 280, so a MapSize of 279 is one byte short. With 28 + 2 * 84 +
// 1 = 197 the third entry begins at offset 196, the last byte. A stride of 83 is one less than an
// entry needs. Only the checksum case answers EFI_SECURITY_VIOLATION.
const HEADER_CASE  mHeaderCases[] = {
  { "PcdIsZero", [](Emu::FLASH_MAP_BUILDER &) { Emu::SetPcd64 (gFlashMapTokenSpaceGuid, PCD_FLASH_MAP_ADDRESS_TOKEN, 0); }, EFI_NOT_FOUND },
  { "PcdIsMissing", [](Emu::FLASH_MAP_BUILDER &) { Emu::ErasePcd (gFlashMapTokenSpaceGuid, PCD_FLASH_MAP_ADDRESS_TOKEN); }, EFI_NOT_FOUND },
  { "WrongSignature", [](Emu::FLASH_MAP_BUILDER &Map) { Map.Signature = SIGNATURE_32 ('Q', 'F', 'D', 'N'); Map.Install (); }, EFI_NOT_FOUND },
  { "ChecksumNotZero", [](Emu::FLASH_MAP_BUILDER &Map) { Map.BreakChecksum = true; Map.Install (); }, EFI_SECURITY_VIOLATION },
  // Malformed maps: refused before any entry is read.
  { "EntrySizeZero", [](Emu::FLASH_MAP_BUILDER &Map) { Map.EntrySize = 0; Map.Install (); }, EFI_NOT_FOUND },
  { "EntrySizeWithoutRoomForTheDigest", [](Emu::FLASH_MAP_BUILDER &Map) { Map.EntrySize = 83; Map.Install (); }, EFI_NOT_FOUND },
  { "LastEntryReachesPastMapSize", [](Emu::FLASH_MAP_BUILDER &Map) { Map.MapSize = 28 + 3 * 84 - 1; Map.Install (); }, EFI_NOT_FOUND },
  { "EntriesBeginPastMapSize", [](Emu::FLASH_MAP_BUILDER &Map) { Map.EntryOffset = 400; Map.MapSize = 300; Map.Install (); }, EFI_NOT_FOUND },
  // The third entry begins on the map's last byte: it starts inside the map and ends past it.
  { "LastEntryBeginsOnTheLastByte", [](Emu::FLASH_MAP_BUILDER &Map) { Map.MapSize = 28 + 2 * 84 + 1; Map.Install (); }, EFI_NOT_FOUND },
};

// GoogleTest finds PrintTo through the parameter's type and prints the case name with a failure,
// instead of the raw bytes of the structure.
void PrintTo (const HEADER_CASE &Case, std::ostream *Stream) { *Stream << Case.Name; }

class FlashMapHeaderTest : public FlashMapTest, public ::testing::WithParamInterface<HEADER_CASE> {};

// A bad header condemns the whole map: where only the third entry goes past MapSize, the first one
// lies inside and is still refused.
TEST_P (FlashMapHeaderTest, RefusesTheMap)
{
  Map.Add (TYPE_A, Contents (1));
  Map.Add (TYPE_B, Contents (2));
  // This entry, the second of TYPE_A, needs no verification. If the header checks let it through,
  // the look-ups of instance 2 below would return it without any hashing to stop them.
  Map.Add (TYPE_A, Contents (3), FLASH_MAP_ATTRIBUTE_UNVERIFIED);
  Map.Install ();
  GetParam ().Break (Map);
  Construct ();

  LOOKUP  Found = Find (TYPE_A, 1);

  EXPECT_EQ (Found.Status, GetParam ().Expected);
  EXPECT_EQ (Found.Offset, UNTOUCHED);
  EXPECT_EQ (Found.Size, UNTOUCHED);

  // Preset to a value that is not a possible count here, so a write on the failure path shows.
  UINT32  Count = 0x5A;

  EXPECT_EQ (FlashMapGetEntryCount (&Count), GetParam ().Expected);
  EXPECT_EQ (Count, 0x5A);

  UINT64  Address = UNTOUCHED;
  UINT64  Size    = UNTOUCHED;

  // FlashMapGetRegion does not pass on the difference between a missing map and a wrong checksum,
  // so the expected status is the same for all cases.
  EXPECT_EQ (FlashMapGetRegion (&TYPE_A, 1, &Address, &Size), EFI_NOT_FOUND);
  EXPECT_EQ (Address, UNTOUCHED);
  EXPECT_EQ (FlashMapGetRegionAddress (&TYPE_A, 2), 0u);
  EXPECT_EQ (FlashMapGetRegionSize (&TYPE_A, 2), 0u);
  EXPECT_EQ (FlashMapGetSkuRegion (0, 1, &Address, &Size), EFI_NOT_FOUND);
  EXPECT_EQ (FlashMapGetSkuRegionAddress (0, 1), 0u);
  // No region was hashed, which shows that the refusal came from the header and not from
  // verification.
  EXPECT_TRUE (Emu::HashCalls ().empty ());
}

INSTANTIATE_TEST_SUITE_P (
  Headers,
  FlashMapHeaderTest,
  ::testing::ValuesIn (mHeaderCases),
  [](const ::testing::TestParamInfo<HEADER_CASE> &Info) { return std::string (Info.param.Name); }
  );

// Every combination of layout fields, small and around the edges. The map's allocation ends exactly at MapSize,
// so in the sanitizer build any read past the map fails the test; every answer must be one the reader gives.
TEST_F (FlashMapTest, OddLayoutsAreReadWithinTheMap)
{
  // The values lie on both sides of the limits: 84 is the size of an entry and 28 that of the
  // header, while 112, 196 and 280 are the ends of one, two and three entries placed directly
  // behind the header.
  const UINT32  EntrySizes[]   = { 0, 1, 52, 83, 84, 85, 100, 168 };
  const UINT32  EntryOffsets[] = { 0, 1, 27, 28, 29, 112, 300 };
  const UINT32  MapSizes[]     = { 0, 27, 28, 29, 111, 112, 113, 195, 196, 280, 400 };

  // Once is enough for all 616 layouts, because the map is located and read again on every call.
  Construct ();
  for (UINT32 Stride : EntrySizes) {
    for (UINT32 First : EntryOffsets) {
      for (UINT32 Size : MapSizes) {
        SCOPED_TRACE (testing::Message () << "EntrySize " << Stride << " EntryOffset " << First << " MapSize " << Size);

        // A builder of its own for each layout, so no field or region is carried over from the
        // previous one.
        Emu::FLASH_MAP_BUILDER  Odd;

        Odd.EntrySize   = Stride;
        Odd.EntryOffset = First;
        Odd.MapSize     = Size;
        // All three regions are marked unverified, so that no digest comes into play and
        // EFI_SECURITY_VIOLATION is not among the acceptable answers.
        Odd.Add (TYPE_A, Contents (1), FLASH_MAP_ATTRIBUTE_UNVERIFIED);
        Odd.AddSkuStore (0, 0xFFFF, 0, Contents (2), FLASH_MAP_ATTRIBUTE_UNVERIFIED);
        Odd.Add (TYPE_A, Contents (3), FLASH_MAP_ATTRIBUTE_UNVERIFIED);
        Odd.Install ();

        UINT32  Count;
        UINT64  Address;
        UINT64  RegionSize;

        EFI_STATUS  CountStatus = FlashMapGetEntryCount (&Count);

        EXPECT_TRUE ((CountStatus == EFI_SUCCESS) || (CountStatus == EFI_NOT_FOUND));
        // Below the room one entry needs, no map is read at all.
        if (Stride < sizeof (FLASH_MAP_ENTRY)) {
          EXPECT_EQ (CountStatus, EFI_NOT_FOUND);
        }

        // Two TYPE_A regions were added, so instance 3 asks for one more than the builder put in
        // and makes the search run to the end of the entries.
        for (UINT8 Instance = 1; Instance <= 3; Instance++) {
          EFI_STATUS  Status = Find (TYPE_A, Instance).Status;

          EXPECT_TRUE ((Status == EFI_SUCCESS) || (Status == EFI_NOT_FOUND)) << Status;
          // An entry may only be found in a map that can also be counted: look-up and count have
          // to agree on which headers they accept.
          EXPECT_TRUE ((Status == EFI_NOT_FOUND) || (CountStatus == EFI_SUCCESS));
        }

        EFI_STATUS  SkuStatus = FlashMapGetSkuRegion (0xFFFF, 1, &Address, &RegionSize);

        EXPECT_TRUE ((SkuStatus == EFI_SUCCESS) || (SkuStatus == EFI_NOT_FOUND)) << SkuStatus;
      }
    }
  }
}

TEST_F (FlashMapTest, AcceptsEntriesWiderThanTheirFields)
{
  // 100-byte stride; the last entry's fields end 16 bytes before MapSize would allow another stride.
  Map.EntrySize = 100;
  Map.Add (TYPE_B, Contents (1));
  Map.Add (TYPE_A, Contents (2));
  // The second entry begins at 28 + 100 = 128 and its 84 bytes of fields end at 212, exactly
  // MapSize. A check that asked for two full strides would want 228 bytes and refuse this map.
  Map.MapSize = 28 + 100 + 84;
  Map.Install ();
  Construct ();

  LOOKUP  Found = Find (TYPE_A, 1);

  ASSERT_EQ (Found.Status, EFI_SUCCESS);
  EXPECT_EQ (Found.Offset, Map.RegionAddress (1) - Map.Base ());
}

// Two arguments are wrong at the end of this test, and the status tells which is looked at first:
// with the protocol gone, EFI_NOT_READY takes the place of EFI_INVALID_PARAMETER.
TEST_F (FlashMapTest, InstanceZeroIsRefusedAfterTheHashProtocolCheck)
{
  Map.Add (TYPE_A, Contents (1));
  Map.Install ();
  Construct ();

  EXPECT_EQ (Find (TYPE_A, 0).Status, EFI_INVALID_PARAMETER);

  UINT64  Address;
  UINT64  Size;

  // FlashMapGetRegion turns the invalid instance into EFI_NOT_FOUND, unlike FlashMapGetSkuRegion,
  // which reports EFI_INVALID_PARAMETER for instance 0.
  EXPECT_EQ (FlashMapGetRegion (&TYPE_A, 0, &Address, &Size), EFI_NOT_FOUND);

  ASSERT_EQ (Emu::RemoveProtocol (gEfiHashProtocolGuid), 1u);
  EXPECT_EQ (Find (TYPE_A, 0).Status, EFI_NOT_READY);
}

TEST_F (FlashMapTest, WithoutTheHashProtocolEveryLookupFails)
{
  Map.Add (TYPE_A, Contents (1));
  Map.Add (TYPE_A, Contents (2), FLASH_MAP_ATTRIBUTE_UNVERIFIED);
  Map.AddSkuStore (0, 0xFFFF, 0, Contents (3), FLASH_MAP_ATTRIBUTE_UNVERIFIED);
  Map.Install ();
  Construct ();
  // The assertion on the return value makes sure that a protocol really was removed; otherwise the
  // look-ups below would run with hashing available.
  ASSERT_EQ (Emu::RemoveProtocol (gEfiHashProtocolGuid), 1u);

  EXPECT_EQ (Find (TYPE_A, 1).Status, EFI_NOT_READY);
  EXPECT_EQ (Find (TYPE_A, 2).Status, EFI_NOT_READY);   // not even verified, still refused

  UINT64  Address = UNTOUCHED;
  UINT64  Size    = UNTOUCHED;

  // EFI_NOT_READY is visible from FlashMapFindEntry only; the functions built on it answer
  // EFI_NOT_FOUND, or 0 where they return an address.
  EXPECT_EQ (FlashMapGetRegion (&TYPE_A, 2, &Address, &Size), EFI_NOT_FOUND);
  EXPECT_EQ (FlashMapGetRegionAddress (&TYPE_A, 2), 0u);
  EXPECT_EQ (FlashMapGetSkuRegion (0xFFFF, 1, &Address, &Size), EFI_NOT_FOUND);
  EXPECT_EQ (Address, UNTOUCHED);

  // Counting needs no hash protocol.
  UINT32  Count = 0;

  EXPECT_EQ (FlashMapGetEntryCount (&Count), EFI_SUCCESS);
  EXPECT_EQ (Count, 3);
}

// Verification: bit 0 of the attributes, the stored digest and the header's method.
struct VERIFY_CASE {
  const char  *Name;
  UINT32      Attributes;
  bool        WrongDigest;
  UINT8       HashMethod;
  EFI_STATUS  Expected;
  // Whether the look-up should get as far as hashing the region. This separates a digest that was
  // computed and differs from a method that is refused beforehand, though both end in
  // EFI_SECURITY_VIOLATION.
  bool        Hashed;
};

// 0xFFFFFFFE sets every attribute bit but bit 0, and the region is still hashed. With bit 0 set
// neither a wrong digest nor an unsupported method matters, because verification is skipped
// altogether.
const VERIFY_CASE  mVerifyCases[] = {
  { "Verified", 0, false, 0, EFI_SUCCESS, true },
  { "DigestDiffers", 0, true, 0, EFI_SECURITY_VIOLATION, true },
  { "UnverifiedWithWrongDigest", FLASH_MAP_ATTRIBUTE_UNVERIFIED, true, 0, EFI_SUCCESS, false },
  { "OtherAttributeBitsIgnored", 0xFFFFFFFE, false, 0, EFI_SUCCESS, true },
  { "UnsupportedMethod", 0, false, 1, EFI_SECURITY_VIOLATION, false },
  { "UnsupportedMethodUnverified", FLASH_MAP_ATTRIBUTE_UNVERIFIED, false, 1, EFI_SUCCESS, false },
};

void PrintTo (const VERIFY_CASE &Case, std::ostream *Stream) { *Stream << Case.Name; }

class FlashMapVerifyTest : public FlashMapTest, public ::testing::WithParamInterface<VERIFY_CASE> {};

TEST_P (FlashMapVerifyTest, VerifiesAsTheEntrySays)
{
  const VERIFY_CASE  &Case = GetParam ();

  Map.HashMethod = Case.HashMethod;
  Map.Add (TYPE_A, Contents (7, 64), Case.Attributes);
  // Has to precede Install, which writes the entries into the map.
  Map.Region (0).WrongDigest = Case.WrongDigest;
  Map.Install ();
  Construct ();

  LOOKUP  Found = Find (TYPE_A, 1);

  EXPECT_EQ (Found.Status, Case.Expected);
  // Counted before the second look-up further down, which would hash the region once more.
  EXPECT_EQ (Emu::HashCalls ().size (), Case.Hashed ? 1u : 0u);
  if (Case.Expected == EFI_SUCCESS) {
    EXPECT_EQ (Found.Attributes, Case.Attributes);
    EXPECT_EQ (FlashMapGetRegionAddress (&TYPE_A, 1), Map.RegionAddress (0));
  } else {
    EXPECT_EQ (Found.Size, UNTOUCHED);
    // The address function has no status to return, so a region that failed verification shows as
    // 0.
    EXPECT_EQ (FlashMapGetRegionAddress (&TYPE_A, 1), 0u);
  }
}

INSTANTIATE_TEST_SUITE_P (
  Regions,
  FlashMapVerifyTest,
  ::testing::ValuesIn (mVerifyCases),
  [](const ::testing::TestParamInfo<VERIFY_CASE> &Info) { return std::string (Info.param.Name); }
  );

TEST_F (FlashMapTest, TheContentsAreWhatIsVerified)
{
  Map.Add (TYPE_A, Contents (1));
  Map.Install ();
  Construct ();
  // Shows that the stored digest fits the contents as installed, so that the refusal after the
  // change can only come from the flipped bit.
  ASSERT_EQ (Find (TYPE_A, 1).Status, EFI_SUCCESS);

  // One flipped bit in the flash, and the region is refused.
  reinterpret_cast<UINT8 *> (Map.RegionAddress (0))[50] ^= 0x10;
  EXPECT_EQ (Find (TYPE_A, 1).Status, EFI_SECURITY_VIOLATION);
}

TEST_F (FlashMapTest, RegionsThatCannotBeVerifiedAreRefused)
{
  // A region at address 0, a digest size the entry cannot hold, none at all, no pool for the digest.
  Map.BaseAddress = 0;
  Map.Add (TYPE_A, Contents (1));
  // Base 0 plus offset 0 gives address 0. The TYPE_B region in the same map is found, so it is the
  // region's address that is refused and not the base of 0.
  Map.Region (0).Offset = 0;
  Map.Add (TYPE_B, Contents (2));
  Map.Install ();
  Construct ();

  EXPECT_EQ (Find (TYPE_A, 1).Status, EFI_SECURITY_VIOLATION);
  ASSERT_EQ (Find (TYPE_B, 1).Status, EFI_SUCCESS);

  // The entry keeps a 32-byte digest, so a hash of 64 bytes has nothing of its own length to be
  // compared with.
  Emu::SetSha256HashSize (64);
  EXPECT_EQ (Find (TYPE_B, 1).Status, EFI_SECURITY_VIOLATION);
  // Back to the ordinary size; the last look-up of this test relies on it.
  Emu::SetSha256HashSize (0);

  // Refuses one allocation only, so the second of the two look-ups that follow succeeds and shows
  // that the failure left nothing behind.
  Emu::FailAllocation (1);
  EXPECT_EQ (Find (TYPE_B, 1).Status, EFI_SECURITY_VIOLATION);
  EXPECT_EQ (Find (TYPE_B, 1).Status, EFI_SUCCESS);
}

// Calls the verification directly, without a map or Construct. Its individual status codes are
// visible here, whereas FlashMapFindEntry reports verification failures as EFI_SECURITY_VIOLATION.
TEST_F (FlashMapTest, VerifyRegionChecksItsArguments)
{
  EFI_HASH_PROTOCOL  *Hash = nullptr;

  ASSERT_EQ (gBS->LocateProtocol (&gEfiHashProtocolGuid, nullptr, reinterpret_cast<VOID **> (&Hash)), EFI_SUCCESS);

  std::vector<UINT8>     Region = Contents (9);
  std::array<UINT8, 32>  Digest = Emu::Sha256 (Region.data (), Region.size ());
  UINT64                 Address = reinterpret_cast<UINT64> (Region.data ());

  // The first row is valid, and each of the others differs from it in a single argument, so the
  // expected status belongs to that argument.
  struct {
    const EFI_HASH_PROTOCOL  *Hash;
    UINT8                    Method;
    const UINT8              *Expected;
    UINT64                   Address;
    EFI_STATUS               Status;
  } const Cases[] = {
    { Hash, 0, Digest.data (), Address, EFI_SUCCESS },
    { nullptr, 0, Digest.data (), Address, EFI_INVALID_PARAMETER },
    { Hash, 0, nullptr, Address, EFI_INVALID_PARAMETER },
    { Hash, 0, Digest.data (), 0, EFI_INVALID_PARAMETER },
    { Hash, 2, Digest.data (), Address, EFI_UNSUPPORTED },
  };

  for (const auto &Case : Cases) {
    EXPECT_EQ (FlashMapVerifyRegion (Case.Hash, Case.Method, Case.Expected, Digest.size (), Case.Address, Region.size ()), Case.Status);
  }

  // Digest was computed from the unchanged bytes, and changing an element does not move the
  // vector's storage, so Address still points at the region.
  Region[0] ^= 1;
  EXPECT_EQ (FlashMapVerifyRegion (Hash, 0, Digest.data (), Digest.size (), Address, Region.size ()), EFI_SECURITY_VIOLATION);
}

TEST_F (FlashMapTest, CountsInstancesPerType)
{
  // A, B, A, A: the third A is the fourth entry.
  Map.Add (TYPE_A, Contents (1));
  Map.Add (TYPE_B, Contents (2));
  Map.Add (TYPE_A, Contents (3));
  Map.Add (TYPE_A, Contents (4));
  Map.Install ();
  Construct ();

  EXPECT_EQ (FlashMapGetRegionAddress (&TYPE_A, 1), Map.RegionAddress (0));
  EXPECT_EQ (FlashMapGetRegionAddress (&TYPE_A, 2), Map.RegionAddress (2));
  // Instance numbers count entries of the requested type only: the third A is entry index 3,
  // because the B at index 1 is passed over.
  EXPECT_EQ (FlashMapGetRegionAddress (&TYPE_A, 3), Map.RegionAddress (3));
  EXPECT_EQ (FlashMapGetRegionAddress (&TYPE_B, 1), Map.RegionAddress (1));
  EXPECT_EQ (Find (TYPE_A, 4).Status, EFI_NOT_FOUND);
  EXPECT_EQ (Find (TYPE_B, 2).Status, EFI_NOT_FOUND);
  EXPECT_EQ (Find (gVariableRegionTypeGuid, 1).Status, EFI_NOT_FOUND);

  // Only the entry handed out is verified.
  Emu::ClearFailures ();
  // The look-ups above have hashed regions already, so the check works with the difference.
  size_t  Before = Emu::HashCalls ().size ();

  ASSERT_EQ (Find (TYPE_A, 3).Status, EFI_SUCCESS);
  // Two other TYPE_A entries are passed on the way to instance 3, and neither is hashed.
  ASSERT_EQ (Emu::HashCalls ().size (), Before + 1);
  EXPECT_EQ (Emu::HashCalls ().back ().Address, Map.RegionAddress (3));
}

// A map without entries is valid, in contrast to the broken headers above: the count succeeds with
// 0 and only the look-ups fail.
TEST_F (FlashMapTest, AnEmptyMapHasNoEntries)
{
  Map.Install ();
  Construct ();

  UINT32  Count = 0xFF;

  ASSERT_EQ (FlashMapGetEntryCount (&Count), EFI_SUCCESS);
  EXPECT_EQ (Count, 0);
  EXPECT_EQ (Find (TYPE_A, 1).Status, EFI_NOT_FOUND);

  // With a SKU other than 0 both passes of the search have to cope with an entry count of 0.
  Emu::SetSku (3);

  UINT64  Address = UNTOUCHED;
  UINT64  Size    = UNTOUCHED;

  EXPECT_EQ (FlashMapGetSkuRegion (0xFFFF, 1, &Address, &Size), EFI_NOT_FOUND);
  EXPECT_EQ (Address, UNTOUCHED);
  EXPECT_TRUE (Emu::HashCalls ().empty ());
}

// SKU search: the map's store entries, the platform's SKU, the identifier and instance asked for, and which
// entry (index in the map) is expected, -1 for none.
struct STORE {
  UINT16  SkuId;
  UINT16  StoreId;
  // Tested as a limit: 0x7FFF still matches, while 0x8000 and 0xFFFF, which have the top bit set,
  // do not.
  UINT16  StoreFlags;
  bool    WrongDigest;
};

struct SKU_CASE {
  const char          *Name;
  std::vector<STORE>  Stores;
  // Wider than the 16-bit SkuId of an entry, which lets a case give a SKU that does not fit:
  // 0x10003 is cut to 3.
  UINTN               PlatformSku;
  UINT16              StoreId;
  UINT8               Instance;
  int                 Expected;
};

// In FallsBackToSkuZero the pass for SKU 3 finds nothing and the pass for SKU 0 takes index 0. In
// SecondInstance the entries for 0xFFFF are at 0 and 2, so instance 2 gives index 2. In
// FailedVerificationEndsThePass the bad store comes first, and although its StoreId is not the one
// wanted, the good one at index 1 is not reached in either pass. With the order reversed the match
// is returned before the bad store is looked at.
const SKU_CASE  mSkuCases[] = {
  { "PlatformSku", { { 0, 0xFFFF, 0, false }, { 3, 0xFFFF, 0, false } }, 3, 0xFFFF, 1, 1 },
  { "FallsBackToSkuZero", { { 0, 0xFFFF, 0, false } }, 3, 0xFFFF, 1, 0 },
  { "SkuZeroPlatform", { { 3, 0xFFFF, 0, false }, { 0, 0xFFFF, 0, false } }, 0, 0xFFFF, 1, 1 },
  { "OtherSkuOnly", { { 5, 0xFFFF, 0, false } }, 3, 0xFFFF, 1, -1 },
  { "StoreFlags8000NeverMatches", { { 0, 0xFFFF, 0x8000, false } }, 0, 0xFFFF, 1, -1 },
  { "StoreFlagsFFFFNeverMatches", { { 3, 0xFFFF, 0xFFFF, false }, { 0, 0xFFFF, 0, false } }, 3, 0xFFFF, 1, 1 },
  { "StoreFlags7FFFMatches", { { 0, 0xFFFF, 0x7FFF, false } }, 0, 0xFFFF, 1, 0 },
  { "OtherStoreId", { { 0, 0x0001, 0, false }, { 0, 0xFFFF, 0, false } }, 0, 0x0001, 1, 0 },
  { "StoreIdMismatch", { { 0, 0x0001, 0, false } }, 0, 0xFFFF, 1, -1 },
  { "SecondInstance", { { 0, 0xFFFF, 0, false }, { 0, 0x0002, 0, false }, { 0, 0xFFFF, 0, false } }, 0, 0xFFFF, 2, 2 },
  { "SecondInstanceMissing", { { 0, 0xFFFF, 0, false } }, 0, 0xFFFF, 2, -1 },
  // A store entry that fails verification ends the pass, in both passes.
  { "FailedVerificationEndsThePass", { { 0, 0x0001, 0, true }, { 0, 0xFFFF, 0, false } }, 3, 0xFFFF, 1, -1 },
  { "FailedVerificationAfterTheMatch", { { 0, 0xFFFF, 0, false }, { 0, 0xFFFF, 0, true } }, 0, 0xFFFF, 1, 0 },
  { "SkuAbove16BitsIsCut", { { 3, 0xFFFF, 0, false } }, 0x10003, 0xFFFF, 1, 0 },
};

void PrintTo (const SKU_CASE &Case, std::ostream *Stream) { *Stream << Case.Name; }

class FlashMapSkuTest : public FlashMapTest, public ::testing::WithParamInterface<SKU_CASE> {};

TEST_P (FlashMapSkuTest, FindsTheStore)
{
  const SKU_CASE  &Case = GetParam ();

  UINT8  Seed = 1;

  // Each store gets its own seed, so the digests differ. AddSkuStore returns the index of the new
  // entry, through which the digest can be spoiled before Install.
  for (const STORE &Store : Case.Stores) {
    UINTN  Index = Map.AddSkuStore (Store.SkuId, Store.StoreId, Store.StoreFlags, Contents (Seed++));

    Map.Region (Index).WrongDigest = Store.WrongDigest;
  }

  Map.Install ();
  Emu::SetSku (Case.PlatformSku);
  Construct ();

  UINT64      Address = UNTOUCHED;
  UINT64      Size    = UNTOUCHED;
  EFI_STATUS  Status  = FlashMapGetSkuRegion (Case.StoreId, Case.Instance, &Address, &Size);

  // No store is expected: besides the status, both out-parameters must be left alone and the
  // address function must give 0.
  if (Case.Expected < 0) {
    EXPECT_EQ (Status, EFI_NOT_FOUND);
    EXPECT_EQ (Address, UNTOUCHED);
    EXPECT_EQ (Size, UNTOUCHED);
    EXPECT_EQ (FlashMapGetSkuRegionAddress (Case.StoreId, Case.Instance), 0u);
  } else {
    ASSERT_EQ (Status, EFI_SUCCESS);
    EXPECT_EQ (Address, Map.RegionAddress (Case.Expected));
    EXPECT_EQ (Size, 100u);
    EXPECT_EQ (FlashMapGetSkuRegionAddress (Case.StoreId, Case.Instance), Map.RegionAddress (Case.Expected));
    // The region returned was verified by this search.
    EXPECT_EQ (Emu::HashCalls ().back ().Address, Map.RegionAddress (Case.Expected));
  }
}

INSTANTIATE_TEST_SUITE_P (
  Stores,
  FlashMapSkuTest,
  ::testing::ValuesIn (mSkuCases),
  [](const ::testing::TestParamInfo<SKU_CASE> &Info) { return std::string (Info.param.Name); }
  );

// The same map is searched twice. SKU 3 is still set on the second search, but without the
// protocol it cannot be asked for, and the answer moves from index 0 to index 1.
TEST_F (FlashMapTest, SkuSearchUsesSkuZeroWithoutThePcdInfoProtocol)
{
  Map.AddSkuStore (3, 0xFFFF, 0, Contents (1));
  Map.AddSkuStore (0, 0xFFFF, 0, Contents (2));
  Map.Install ();
  Emu::SetSku (3);
  Construct ();

  EXPECT_EQ (FlashMapGetSkuRegionAddress (0xFFFF, 1), Map.RegionAddress (0));
  ASSERT_EQ (Emu::RemoveProtocol (gGetPcdInfoProtocolGuid), 1u);
  EXPECT_EQ (FlashMapGetSkuRegionAddress (0xFFFF, 1), Map.RegionAddress (1));
}

TEST_F (FlashMapTest, SkuSearchWalksOnlyAsFarAsTheEntryCount)
{
  // Two entries of other types before two stores: the count is 4, so store instance 3 and on are never asked for.
  Map.Add (TYPE_A, Contents (1));
  Map.AddSkuStore (0, 0x0001, 0, Contents (2));
  Map.Add (TYPE_B, Contents (3));
  Map.AddSkuStore (0, 0xFFFF, 0, Contents (4));
  Map.Install ();
  Construct ();

  // This is the second store entry and the fourth entry of the map, so the search has to step over
  // the store with the other identifier first.
  EXPECT_EQ (FlashMapGetSkuRegionAddress (0xFFFF, 1), Map.RegionAddress (3));
  EXPECT_EQ (FlashMapGetSkuRegionAddress (0x0001, 1), Map.RegionAddress (1));
}

// Maps with more entries than 8 bits count: the wanted store is the last of Stores store entries (the others
// have another StoreId), behind Total - Stores entries of another type.
TEST_F (FlashMapTest, EveryEntryOfALargeMapCounts)
{
  // 255 is the largest count that fits in 8 bits; 256 would be cut to 0 and 257 to 1. In the last
  // case the wanted store is itself the 256th store entry, so its position among the stores does
  // not fit in 8 bits either.
  const struct {
    UINTN  Total;
    UINTN  Stores;
  } Cases[] = { { 255, 1 }, { 256, 1 }, { 257, 2 }, { 300, 50 }, { 512, 256 } };

  Construct ();
  for (const auto &Case : Cases) {
    SCOPED_TRACE (testing::Message () << Case.Total << " entries, " << Case.Stores << " stores");

    Emu::FLASH_MAP_BUILDER  Large;

    for (UINTN Index = 0; Index < Case.Total - Case.Stores; Index++) {
      // Four unverified bytes per region keep maps of several hundred entries small and leave out
      // the hashing.
      Large.Add (TYPE_A, Contents (1, 4), FLASH_MAP_ATTRIBUTE_UNVERIFIED);
    }
    for (UINTN Index = 1; Index <= Case.Stores; Index++) {
      Large.AddSkuStore (0, (Index == Case.Stores) ? 0xFFFF : 0x0001, 0, Contents (2, 4), FLASH_MAP_ATTRIBUTE_UNVERIFIED);
    }
    Large.Install ();

    UINT32  Count = 0;

    EXPECT_EQ (FlashMapGetEntryCount (&Count), EFI_SUCCESS);
    EXPECT_EQ (Count, Case.Total);
    // The wanted store was added last, so its index is Total - 1, for example 511 of 512.
    EXPECT_EQ (FlashMapGetSkuRegionAddress (0xFFFF, 1), Large.RegionAddress (Case.Total - 1));
    // Instance 255 of TYPE_A is at index 254 if there are that many. With 256 entries and 1 store
    // there are exactly 255; with 300 and 50 only 250, and the answer is 0.
    EXPECT_EQ (FlashMapGetRegionAddress (&TYPE_A, 255), (Case.Total - Case.Stores >= 255) ? Large.RegionAddress (254) : 0u);
  }
}

// The store at index 0 has another identifier. It is there to show up if instance 0 were taken as
// already satisfied before any entry matched.
TEST_F (FlashMapTest, SkuSearchRefusesInstanceZero)
{
  Map.AddSkuStore (0, 0x0001, 0, Contents (1));
  Map.AddSkuStore (0, 0xFFFF, 0, Contents (2));
  Map.Install ();
  Construct ();

  UINT64  Address = UNTOUCHED;
  UINT64  Size    = UNTOUCHED;

  // Not the first store of another identifier, which a zero match count would select.
  EXPECT_EQ (FlashMapGetSkuRegion (0xFFFF, 0, &Address, &Size), EFI_INVALID_PARAMETER);
  EXPECT_EQ (Address, UNTOUCHED);
}

TEST_F (FlashMapTest, RefusesEverythingAfterExitBootServices)
{
  Map.Add (TYPE_A, Contents (1), FLASH_MAP_ATTRIBUTE_UNVERIFIED);
  Map.AddSkuStore (0, 0xFFFF, 0, Contents (2), FLASH_MAP_ATTRIBUTE_UNVERIFIED);
  Map.Install ();
  Construct ();
  // The event must exist before the signal, or the change of state below would have nothing to
  // trigger it.
  ASSERT_NE (mFlashMapExitBootEvent, nullptr);
  ASSERT_EQ (Find (TYPE_A, 1).Status, EFI_SUCCESS);

  // Runs the library's notification, which sets the runtime flag that makes the functions refuse
  // from here on.
  Emu::SignalExitBootServices ();
  EXPECT_TRUE (mFlashMapAtRuntime);
  EXPECT_EQ (mFlashMapExitBootEvent, nullptr);

  UINT32  Count   = 0x5A;
  UINT64  Address = UNTOUCHED;
  UINT64  Size    = UNTOUCHED;

  EXPECT_EQ (Find (TYPE_A, 1).Status, EFI_UNSUPPORTED);
  EXPECT_EQ (FlashMapGetEntryCount (&Count), EFI_UNSUPPORTED);
  // At runtime FlashMapGetRegion passes EFI_UNSUPPORTED through, unlike the failures of a look-up,
  // which it turns into EFI_NOT_FOUND.
  EXPECT_EQ (FlashMapGetRegion (&TYPE_A, 1, &Address, &Size), EFI_UNSUPPORTED);
  EXPECT_EQ (FlashMapGetSkuRegion (0xFFFF, 1, &Address, &Size), EFI_UNSUPPORTED);
  EXPECT_EQ (FlashMapGetRegionAddress (&TYPE_A, 1), 0u);
  EXPECT_EQ (FlashMapGetRegionSize (&TYPE_A, 1), 0u);
  EXPECT_EQ (FlashMapGetSkuRegionAddress (0xFFFF, 1), 0u);
  EXPECT_EQ (Count, 0x5A);
  EXPECT_EQ (Address, UNTOUCHED);

  // The notification closed its event; the destructor leaves it alone.
  EXPECT_EQ (FlashMapLibDestructor (Emu::ImageHandle (), Emu::SystemTable ()), EFI_SUCCESS);
}

TEST_F (FlashMapTest, InSmmLocatesThroughTheSmmTableAndNeverRefuses)
{
  Map.Add (TYPE_A, Contents (1));
  Map.Install ();
  // Set before Construct, because it is the constructor that finds out whether it runs in SMM and
  // records the SMM system table.
  Emu::SetSmm (true);
  Construct ();
  EXPECT_TRUE (mFlashMapInSmm);
  EXPECT_EQ (mFlashMapSmst, Emu::SmmSystemTable ());
  // In SMM no exit-boot-services event is created, which is why the signal later in this test does
  // not stop the look-ups.
  EXPECT_EQ (mFlashMapExitBootEvent, nullptr);

  // The boot-service hash protocol is not what SMM code sees.
  EXPECT_EQ (Find (TYPE_A, 1).Status, EFI_NOT_READY);

  EFI_HASH_PROTOCOL  *Hash = nullptr;

  ASSERT_EQ (gBS->LocateProtocol (&gEfiHashProtocolGuid, nullptr, reinterpret_cast<VOID **> (&Hash)), EFI_SUCCESS);
  // The same protocol instance is now also registered with the SMM table, and that alone turns
  // EFI_NOT_READY into success.
  ASSERT_NE (Emu::SmmInstallProtocol (gEfiHashProtocolGuid, Hash), nullptr);
  ASSERT_EQ (Find (TYPE_A, 1).Status, EFI_SUCCESS);

  FlashTest::SignalExitBootServicesGroup ();
  EXPECT_FALSE (mFlashMapAtRuntime);
  EXPECT_EQ (Find (TYPE_A, 1).Status, EFI_SUCCESS);
  EXPECT_EQ (FlashMapGetRegionAddress (&TYPE_A, 1), Map.RegionAddress (0));
}

// The protocol's presence alone does not mean SMM: it is asked, and here it answers that the code
// runs outside.
TEST_F (FlashMapTest, OutsideSmmWithAnSmmBaseProtocolArmsTheEvent)
{
  Map.Add (TYPE_A, Contents (1));
  Map.Install ();
  Construct ();
  EXPECT_FALSE (mFlashMapInSmm);
  EXPECT_EQ (mFlashMapSmst, nullptr);

  FlashTest::SignalExitBootServicesGroup ();
  EXPECT_TRUE (mFlashMapAtRuntime);
  EXPECT_EQ (Find (TYPE_A, 1).Status, EFI_UNSUPPORTED);
}

TEST_F (FlashMapTest, WithoutAnSmmBaseProtocolTheLibraryRunsInDxe)
{
  ASSERT_EQ (Emu::RemoveProtocol (gEfiSmmBase2ProtocolGuid), 1u);
  // The emulated state says SMM, but without the protocol the library has no way to learn it and
  // creates the event as it does in DXE.
  Emu::SetSmm (true);
  Construct ();
  EXPECT_FALSE (mFlashMapInSmm);
  EXPECT_NE (mFlashMapExitBootEvent, nullptr);
}

TEST_F (FlashMapTest, DestructorClosesTheEvent)
{
  Map.Add (TYPE_A, Contents (1));
  Map.Install ();
  Construct ();
  EXPECT_EQ (FlashMapLibDestructor (Emu::ImageHandle (), Emu::SystemTable ()), EFI_SUCCESS);

  // The event was closed by the destructor, so the signal no longer reaches the library: the flag
  // stays clear and look-ups go on working.
  FlashTest::SignalExitBootServicesGroup ();
  EXPECT_FALSE (mFlashMapAtRuntime);
  EXPECT_EQ (Find (TYPE_A, 1).Status, EFI_SUCCESS);
}


// A hash protocol of the test's own, to play the answers a platform's may give: GetHashSize's status and
// size (or none written), Hash's status. A hash that succeeds writes the real SHA-256 of the message.
struct FAKE_HASH {
  // Has to stay the first member: the library only holds a pointer to Protocol, and Of turns that
  // pointer back into the whole structure.
  EFI_HASH_PROTOCOL  Protocol { GetHashSize, Hash };
  EFI_STATUS         SizeStatus = EFI_SUCCESS;
  // When false, GetHashSize reports success but leaves the caller's variable as it was.
  bool               WritesSize = true;
  UINTN              Size       = 32;
  EFI_STATUS         HashStatus = EFI_SUCCESS;
  // Number of calls to Hash, failed ones included, which tells a refusal before hashing from one
  // after it.
  UINTN              Hashed     = 0;

  // Gets from the This pointer to the test's settings. The const is cast away because Hash has to
  // count its calls.
  static FAKE_HASH &Of (CONST EFI_HASH_PROTOCOL *This)
  {
    return *reinterpret_cast<FAKE_HASH *> (const_cast<EFI_HASH_PROTOCOL *> (This));
  }

  static EFI_STATUS EFIAPI GetHashSize (CONST EFI_HASH_PROTOCOL *This, CONST EFI_GUID *, UINTN *HashSize)
  {
    if (!EFI_ERROR (Of (This).SizeStatus) && Of (This).WritesSize) {
      *HashSize = Of (This).Size;
    }
    return Of (This).SizeStatus;
  }

  static EFI_STATUS EFIAPI Hash (CONST EFI_HASH_PROTOCOL *This, CONST EFI_GUID *, BOOLEAN, CONST UINT8 *Message, UINT64 Size, EFI_HASH_OUTPUT *Output)
  {
    Of (This).Hashed++;
    if (!EFI_ERROR (Of (This).HashStatus)) {
      // Without a message there is nothing to read, so an all-zero digest stands in for the
      // SHA-256.
      std::array<UINT8, 32>  Digest = (Message != nullptr) ? Emu::Sha256 (Message, Size) : std::array<UINT8, 32> {};

      // The copy is bounded by the reported size and by the 32 bytes there are: a Size of 1 writes
      // one byte, one of 33 would write no more than 32.
      std::memcpy (*Output->Sha256Hash, Digest.data (), std::min<UINTN> (Of (This).Size, Digest.size ()));
    }
    return Of (This).HashStatus;
  }
};

// FlashMapVerifyRegion under each answer of the hash protocol: a failure of either call is the result, a
// digest size the entry cannot hold (or none) is refused before anything is hashed, and so is address 0.
TEST_F (FlashMapTest, VerifyRegionAnswersWhatTheHashProtocolAnswers)
{
  std::vector<UINT8>     Region  = Contents (9);
  std::array<UINT8, 32>  Digest  = Emu::Sha256 (Region.data (), Region.size ());
  const UINT64           Address = reinterpret_cast<UINT64> (Region.data ());

  // Set changes one answer of an otherwise working fake. Hashed is the number of Hash calls
  // expected: 0 where the refusal must come first, 1 where the hash protocol was actually asked to
  // hash.
  struct {
    const char  *Name;
    void        (*Set)(FAKE_HASH &Hash);
    UINT64      Address;
    EFI_STATUS  Status;
    UINTN       Hashed;
  } const Cases[] = {
    { "Hashes", [](FAKE_HASH &) {}, Address, EFI_SUCCESS, 1 },
    { "GetHashSizeFails", [](FAKE_HASH &Hash) { Hash.SizeStatus = EFI_DEVICE_ERROR; }, Address, EFI_DEVICE_ERROR, 0 },
    { "NoSizeWritten", [](FAKE_HASH &Hash) { Hash.WritesSize = false; }, Address, EFI_BAD_BUFFER_SIZE, 0 },
    { "SizeZero", [](FAKE_HASH &Hash) { Hash.Size = 0; }, Address, EFI_BAD_BUFFER_SIZE, 0 },
    { "SizeOne", [](FAKE_HASH &Hash) { Hash.Size = 1; }, Address, EFI_SUCCESS, 1 },
    { "SizeBeyondTheDigest", [](FAKE_HASH &Hash) { Hash.Size = 33; }, Address, EFI_BAD_BUFFER_SIZE, 0 },
    { "HashFails", [](FAKE_HASH &Hash) { Hash.HashStatus = EFI_DEVICE_ERROR; }, Address, EFI_DEVICE_ERROR, 1 },
    { "AddressZero", [](FAKE_HASH &) {}, 0, EFI_INVALID_PARAMETER, 0 },
  };

  for (const auto &Case : Cases) {
    // A new fake for each case, so neither the settings nor the call count carry over.
    FAKE_HASH  Hash;

    Case.Set (Hash);
    // In the NoSizeWritten case the library sees whatever it put into the size variable itself,
    // and that value too has to lead to EFI_BAD_BUFFER_SIZE.
    EXPECT_EQ (FlashMapVerifyRegion (&Hash.Protocol, 0, Digest.data (), Digest.size (), Case.Address, Region.size ()), Case.Status) << Case.Name;
    EXPECT_EQ (Hash.Hashed, Case.Hashed) << Case.Name;
  }

  // No pool for the digest.
  FAKE_HASH  Hash;

  Emu::FailAllocation (1);
  // Called directly, the function names the shortage; the same refusal seen through
  // FlashMapFindEntry is EFI_SECURITY_VIOLATION.
  EXPECT_EQ (FlashMapVerifyRegion (&Hash.Protocol, 0, Digest.data (), Digest.size (), Address, Region.size ()), EFI_OUT_OF_RESOURCES);
  // The buffer is obtained before hashing, so a refused allocation means that Hash is not called.
  EXPECT_EQ (Hash.Hashed, 0u);
}

// Without the PCD information protocol the SKU in use is 0 from the first pass: a store of SKU 1 is not taken.
TEST_F (FlashMapTest, WithoutThePcdInfoProtocolNoOtherSkuIsTried)
{
  Map.AddSkuStore (1, 0xFFFF, 0, Contents (1));
  Map.AddSkuStore (0, 0xFFFF, 0, Contents (2));
  Map.Install ();
  ASSERT_EQ (Emu::RemoveProtocol (gGetPcdInfoProtocolGuid), 1u);
  Construct ();

  // The SKU 1 store comes first in the map, so a search that paid no attention to the SKU would
  // give region 0.
  EXPECT_EQ (FlashMapGetSkuRegionAddress (0xFFFF, 1), Map.RegionAddress (1));
}

// Also when the platform's refusal leaves the interface as it was.
TEST_F (FlashMapTest, AFailedLookUpOfAProtocolClearsTheInterface)
{
  // Only its address matters: a non-null pointer that a failed look-up would leave standing if it
  // did not clear the interface.
  static UINT8  Marker;
  // A copy of TYPE_A, which serves here as a protocol GUID that nobody has installed.
  EFI_GUID      Missing   = TYPE_A;
  VOID          *Interface = &Marker;

  Construct ();
  EXPECT_EQ (FlashMapLocateProtocol (&Missing, &Interface), EFI_NOT_FOUND);
  EXPECT_EQ (Interface, nullptr);

  Interface = &Marker;
  // The hash protocol is installed, so this failure comes from the service itself and its status
  // must come back unchanged.
  ASSERT_TRUE (Emu::FailService ("LocateProtocol", EFI_DEVICE_ERROR));
  EXPECT_EQ (FlashMapLocateProtocol (&gEfiHashProtocolGuid, &Interface), EFI_DEVICE_ERROR);
  EXPECT_EQ (Interface, nullptr);
}

// The notification closes its own event: nothing of the library stays open after the end of boot services.
TEST_F (FlashMapTest, TheExitBootServicesNotificationClosesItsEvent)
{
  Construct ();
  ASSERT_NE (mFlashMapExitBootEvent, nullptr);

  // Taken after Construct, so the library's own event is included and its closing shows as exactly
  // one event fewer.
  UINTN  Before = Emu::EventCount ();

  Emu::SignalExitBootServices ();
  EXPECT_EQ (Emu::EventCount (), Before - 1);
}

}  // namespace
