// The emulated HII database through its protocol, as a firmware component would use it.
#include "Platform/Emulator/EmuTest.h"
#include "Platform/Emulator/HiiDatabase.h"
#include "Tests/Support/PackageLists.h"

#include <Protocol/DevicePath.h>

using namespace TestLists;

namespace {

// The GUID differs from the device path protocol's, so a handle carrying just this protocol gives
// the database no path to add to a list.
constexpr EFI_GUID SOME_PROTOCOL = { 0x7e57a11d, 0x0001, 0x0002, { 9, 8, 7, 6, 5, 4, 3, 2 } };

// Fixture whose helpers wrap the protocol calls that should succeed, so a test can register a
// list, export it and compare bytes. The helpers check with EXPECT, which records a failure and
// carries on, so a test may continue with a null handle.
class HiiDatabase : public Emu::EmulatorTest {
protected:
  EFI_HII_DATABASE_PROTOCOL *Db = nullptr;
  // Only its address matters: it serves as the interface pointer for the protocol installed on
  // driver handles.
  UINT8                      Marker = 0;

  // The base set-up comes first because the lookup goes through the emulator's boot services. A
  // failed ASSERT here keeps the test body from running with a null Db.
  void SetUp () override
  {
    Emu::EmulatorTest::SetUp ();
    VOID *Interface = nullptr;
    ASSERT_EQ (Emu::BootServices ()->LocateProtocol (&gEfiHiiDatabaseProtocolGuid, nullptr, &Interface), EFI_SUCCESS);
    Db = static_cast<EFI_HII_DATABASE_PROTOCOL *> (Interface);
  }

  // A driver handle that carries no device path.
  EFI_HANDLE NewDriverHandle () { return Emu::InstallProtocol (SOME_PROTOCOL, &Marker); }

  EFI_HII_HANDLE Register (const BYTES &Bytes, EFI_HANDLE Driver = nullptr)
  {
    EFI_HII_HANDLE Handle = nullptr;
    EXPECT_EQ (Db->NewPackageList (Db, Header (Bytes), Driver, &Handle), EFI_SUCCESS);
    EXPECT_NE (Handle, nullptr);
    return Handle;
  }

  // Asks for the size first, then fetches the bytes. A null Handle exports every registered list
  // back to back, so a failed Register passed on to here shows up as a wrong export and not as an
  // error status.
  BYTES Export (EFI_HII_HANDLE Handle)
  {
    // The size has to start at 0, since a null buffer with a nonzero size is refused as an invalid
    // parameter.
    UINTN Size = 0;
    EXPECT_EQ (Db->ExportPackageLists (Db, Handle, &Size, nullptr), EFI_BUFFER_TOO_SMALL);
    BYTES Bytes (Size);
    EXPECT_EQ (Db->ExportPackageLists (Db, Handle, &Size, reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER *> (Bytes.data ())),
               EFI_SUCCESS);
    EXPECT_EQ (Size, Bytes.size ());
    return Bytes;
  }

  // Returns the handles whose lists hold a package of the given type. Any first status other than
  // EFI_BUFFER_TOO_SMALL gives an empty vector without failing the test, so callers that expect
  // nothing should pass Probe and check the status themselves.
  std::vector<EFI_HII_HANDLE> ListHandles (UINT8 Type, const EFI_GUID *Guid = nullptr, EFI_STATUS *Probe = nullptr)
  {
    UINTN          Length = 0;
    // Even the size query needs a real buffer address, because a null one is refused. With Length
    // 0 nothing should be written to it.
    EFI_HII_HANDLE Scratch;
    EFI_STATUS     Status = Db->ListPackageLists (Db, Type, Guid, &Length, &Scratch);
    if (Probe != nullptr) {
      *Probe = Status;
    }
    if (Status != EFI_BUFFER_TOO_SMALL) {
      return {};
    }
    // Length counts bytes, not handles: with 8-byte handles, 16 means two entries.
    std::vector<EFI_HII_HANDLE> Handles (Length / sizeof (EFI_HII_HANDLE));
    EXPECT_EQ (Length % sizeof (EFI_HII_HANDLE), 0u);
    EXPECT_EQ (Db->ListPackageLists (Db, Type, Guid, &Length, Handles.data ()), EFI_SUCCESS);
    return Handles;
  }
};

TEST_F (HiiDatabase, KeepsItsOwnCopyOfTheList)
{
  BYTES          Bytes  = PackageList (GUID_A, { GuidPackage (GUID_B, { 1, 2, 3 }), Package (0x02, { 0x29, 0x02 }) });
  BYTES          Copy   = Bytes;
  EFI_HII_HANDLE Handle = Register (Bytes);
  // Overwriting the caller's buffer makes the export differ from Copy if the database had merely
  // kept a pointer to it.
  std::fill (Bytes.begin (), Bytes.end (), 0xCC);
  EXPECT_EQ (Export (Handle), Copy);
  EXPECT_EQ (Emu::HiiPackageListCount (), 1u);
}

TEST_F (HiiDatabase, RefusesMalformedLists)
{
  // The end package carries four data bytes, giving it length 8 where a bare header is 4. Passing
  // false keeps the helper from adding a proper end package after it.
  BYTES EndTooLong = PackageList (GUID_A, { Package (0x02, { 0x29, 0x02 }), Package (0xDF, { 0, 0, 0, 0 }) }, false);
  BYTES ShortTotal = PackageList (GUID_A, { Package (0x02, { 0x29, 0x02 }) });
  // Byte 16 is the low byte of PackageLength, right after the 16-byte GUID. The list is 20 + 6 + 4
  // = 30 bytes, so it now claims 28 and leaves half of the end package outside.
  ShortTotal[16] -= 2;   // PackageLength now cuts into the end package
  BYTES ZeroLength = PackageList (GUID_A, { Package (0x02, { 0x29, 0x02 }) });
  // Bytes 20 to 22 are the first package's 24-bit length; byte 23 is its type and stays as it was.
  // A walk that advanced by this length would never move on.
  ZeroLength[20] = ZeroLength[21] = ZeroLength[22] = 0;
  BYTES PastEnd = PackageList (GUID_A, { Package (0x02, { 0x29, 0x02 }) });
  // The low length byte goes from 6 to 64, well beyond the 30 bytes of the whole list.
  PastEnd[20] = 0x40;    // the form package claims more than the list holds

  struct ROW { const char *What; BYTES Bytes; };
  const ROW Rows[] = {
    { "header only", PackageList (GUID_A, {}, false) },
    { "no end package", PackageList (GUID_A, { Package (0x02, { 0x29, 0x02 }) }, false) },
    { "end package before the last package", PackageList (GUID_A, { END_PACKAGE, Package (0x02, { 0x29, 0x02 }) }, false) },
    { "end package longer than its header", EndTooLong },
    { "list length cutting the end package", ShortTotal },
    { "package of length 0", ZeroLength },
    { "package running past the list", PastEnd },
  };
  for (const ROW &Row : Rows) {
    SCOPED_TRACE (Row.What);
    // A recognisable non-null value shows whether a refused call touched the output.
    EFI_HII_HANDLE Handle = reinterpret_cast<EFI_HII_HANDLE> (0x1234);
    EXPECT_EQ (Db->NewPackageList (Db, Header (Row.Bytes), nullptr, &Handle), EFI_INVALID_PARAMETER);
    EXPECT_EQ (Handle, reinterpret_cast<EFI_HII_HANDLE> (0x1234)) << "handle written on failure";
  }
  EXPECT_EQ (Emu::HiiPackageListCount (), 0u);

  // A list with nothing but an end package is valid, so the refusals below come from the null
  // arguments alone.
  BYTES Good = PackageList (GUID_A, {});
  EFI_HII_HANDLE Handle = nullptr;
  EXPECT_EQ (Db->NewPackageList (Db, nullptr, nullptr, &Handle), EFI_INVALID_PARAMETER);
  EXPECT_EQ (Db->NewPackageList (Db, Header (Good), nullptr, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ (Emu::HiiPackageListCount (), 0u);
}

TEST_F (HiiDatabase, OneListPerGuidAndDriver)
{
  EFI_HANDLE Driver = NewDriverHandle ();
  BYTES      Bytes  = PackageList (GUID_A, {});
  Register (Bytes, Driver);
  EFI_HII_HANDLE Handle = nullptr;
  EXPECT_EQ (Db->NewPackageList (Db, Header (Bytes), Driver, &Handle), EFI_INVALID_PARAMETER);
  // The same bytes are accepted for another driver, and again for no driver, since uniqueness
  // applies to the pair of list GUID and driver handle.
  Register (Bytes, NewDriverHandle ());
  Register (Bytes, nullptr);
  EXPECT_EQ (Emu::HiiPackageListCount (), 3u);
}

TEST_F (HiiDatabase, RecordsTheDriverHandle)
{
  EFI_HANDLE     Driver  = NewDriverHandle ();
  EFI_HII_HANDLE ForNone = Register (PackageList (GUID_A, {}));
  EFI_HII_HANDLE ForOne  = Register (PackageList (GUID_B, {}), Driver);

  EFI_HANDLE Got = reinterpret_cast<EFI_HANDLE> (0x1);
  EXPECT_EQ (Db->GetPackageListHandle (Db, ForOne, &Got), EFI_SUCCESS);
  EXPECT_EQ (Got, Driver);
  // Got still holds Driver from the call before, so reading null proves that the database wrote
  // it.
  EXPECT_EQ (Db->GetPackageListHandle (Db, ForNone, &Got), EFI_SUCCESS);
  EXPECT_EQ (Got, nullptr);
  EXPECT_EQ (Db->GetPackageListHandle (Db, ForOne, nullptr), EFI_INVALID_PARAMETER);

  ASSERT_EQ (Db->RemovePackageList (Db, ForOne), EFI_SUCCESS);
  Got = reinterpret_cast<EFI_HANDLE> (0x1);
  EXPECT_EQ (Db->GetPackageListHandle (Db, ForOne, &Got), EFI_INVALID_PARAMETER);
  EXPECT_EQ (Got, reinterpret_cast<EFI_HANDLE> (0x1));
}

TEST_F (HiiDatabase, AddsTheDriversDevicePathBeforeTheEndPackage)
{
  struct {
    VENDOR_DEVICE_PATH        Vendor;
    EFI_DEVICE_PATH_PROTOCOL  End;
  } Path = { { { HARDWARE_DEVICE_PATH, HW_VENDOR_DP, { 20, 0 } }, GUID_C }, { END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, { 4, 0 } } };
  EFI_HANDLE Driver = Emu::InstallProtocol (gEfiDevicePathProtocolGuid, &Path);
  ASSERT_NE (Driver, nullptr);

  BYTES Form = Package (0x02, { 0x29, 0x02 });
  EFI_HII_HANDLE Handle = Register (PackageList (GUID_A, { Form }), Driver);

  // The expected package data is the whole path, end node included: 20 + 4 = 24 bytes. With its
  // header the package takes 28, so the list grows from 30 to 58 bytes and its PackageLength must
  // grow too.
  BYTES PathBytes (reinterpret_cast<UINT8 *> (&Path), reinterpret_cast<UINT8 *> (&Path) + sizeof (Path));
  EXPECT_EQ (Export (Handle), PackageList (GUID_A, { Form, Package (0x08, PathBytes) }));
  EXPECT_EQ (ListHandles (0x08), std::vector<EFI_HII_HANDLE> { Handle });
}

TEST_F (HiiDatabase, ListsHandlesByTypeAndGuidInRegistrationOrder)
{
  EFI_HII_HANDLE Forms   = Register (PackageList (GUID_A, { Package (0x02, { 0x29, 0x02 }) }));
  EFI_HII_HANDLE Strings = Register (PackageList (GUID_B, { Package (0x04, { 0 }) }));
  // The form package comes second here, so a search that looked only at a list's first package
  // would miss it.
  EFI_HII_HANDLE Both    = Register (PackageList (GUID_C, { Package (0x04, { 0 }), Package (0x02, { 0x29, 0x02 }), GuidPackage (GUID_B) }));

  using HANDLES = std::vector<EFI_HII_HANDLE>;
  EXPECT_EQ (ListHandles (0x00), (HANDLES{ Forms, Strings, Both }));
  EXPECT_EQ (ListHandles (0x02), (HANDLES{ Forms, Both }));
  EXPECT_EQ (ListHandles (0x04), (HANDLES{ Strings, Both }));
  // The filter compares the GUID inside a GUID package, not that of the list. Strings is
  // registered under GUID_B yet must not appear.
  EXPECT_EQ (ListHandles (0x01, &GUID_B), (HANDLES{ Both }));

  EFI_STATUS Probe = EFI_SUCCESS;
  EXPECT_EQ (ListHandles (0x01, &GUID_A, &Probe), HANDLES{});
  EXPECT_EQ (Probe, EFI_NOT_FOUND);
  EXPECT_EQ (ListHandles (0x05, nullptr, &Probe), HANDLES{});
  EXPECT_EQ (Probe, EFI_NOT_FOUND);
}

TEST_F (HiiDatabase, ListSizeProbeAndParameterChecks)
{
  EFI_HII_HANDLE First  = Register (PackageList (GUID_A, {}));
  EFI_HII_HANDLE Second = Register (PackageList (GUID_B, {}));

  // The third slot is a guard against writes beyond the two handles listed.
  EFI_HII_HANDLE Buffer[3] = { nullptr, nullptr, reinterpret_cast<EFI_HII_HANDLE> (0x77) };
  UINTN          Length    = sizeof (EFI_HII_HANDLE);   // room for one of two
  EXPECT_EQ (Db->ListPackageLists (Db, 0, nullptr, &Length, Buffer), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ (Length, 2 * sizeof (EFI_HII_HANDLE));
  EXPECT_EQ (Buffer[0], nullptr) << "nothing written into a short buffer";

  Length = sizeof (Buffer);
  EXPECT_EQ (Db->ListPackageLists (Db, 0, nullptr, &Length, Buffer), EFI_SUCCESS);
  EXPECT_EQ (Length, 2 * sizeof (EFI_HII_HANDLE));
  EXPECT_EQ (Buffer[0], First);
  EXPECT_EQ (Buffer[1], Second);
  EXPECT_EQ (Buffer[2], reinterpret_cast<EFI_HII_HANDLE> (0x77)) << "written past the listed handles";

  // The successful call lowered Length to two handles. Restoring it leaves ample room, so each
  // refusal below is due to its arguments: a GUID is required for type 0x01 and not allowed with
  // type 0x02.
  Length = sizeof (Buffer);
  EXPECT_EQ (Db->ListPackageLists (Db, 0, nullptr, nullptr, Buffer), EFI_INVALID_PARAMETER);
  EXPECT_EQ (Db->ListPackageLists (Db, 0, nullptr, &Length, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ (Db->ListPackageLists (Db, 0x01, nullptr, &Length, Buffer), EFI_INVALID_PARAMETER);
  EXPECT_EQ (Db->ListPackageLists (Db, 0x02, &GUID_A, &Length, Buffer), EFI_INVALID_PARAMETER);
}

TEST_F (HiiDatabase, ExportsOneListOrAllOfThem)
{
  BYTES          ListA = PackageList (GUID_A, { Package (0x02, { 0x29, 0x02 }) });
  BYTES          ListB = PackageList (GUID_B, { Package (0x04, { 1, 2, 3 }) });
  EFI_HII_HANDLE A     = Register (ListA);
  EFI_HII_HANDLE B     = Register (ListB);

  EXPECT_EQ (Export (B), ListB);
  BYTES Both = ListA;
  Both.insert (Both.end (), ListB.begin (), ListB.end ());
  EXPECT_EQ (Export (nullptr), Both);

  // One byte too few is the tightest failing case: 29 for a 30-byte list. The call must report the
  // full size and leave the 0xEE fill alone.
  UINTN Size = ListA.size () - 1;
  BYTES Short (Size, 0xEE);
  EXPECT_EQ (Db->ExportPackageLists (Db, A, &Size, reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER *> (Short.data ())),
             EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ (Size, ListA.size ());
  EXPECT_EQ (Short, BYTES (ListA.size () - 1, 0xEE));

  // With a nonzero size the null buffer is an error in itself, even though 8 bytes would also be
  // too small.
  Size = 8;
  EXPECT_EQ (Db->ExportPackageLists (Db, A, nullptr, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ (Db->ExportPackageLists (Db, A, &Size, nullptr), EFI_INVALID_PARAMETER);

  ASSERT_EQ (Db->RemovePackageList (Db, A), EFI_SUCCESS);
  Size = 0;
  // A removed handle is reported as not found even while other lists remain.
  EXPECT_EQ (Db->ExportPackageLists (Db, A, &Size, nullptr), EFI_NOT_FOUND);
  EXPECT_EQ (Export (nullptr), ListB);
}

TEST_F (HiiDatabase, RemovedHandlesStayUnknown)
{
  BYTES          Bytes = PackageList (GUID_A, {});
  EFI_HII_HANDLE First = Register (Bytes);
  EXPECT_EQ (Db->RemovePackageList (Db, First), EFI_SUCCESS);
  EXPECT_EQ (Db->RemovePackageList (Db, First), EFI_NOT_FOUND);
  // Null stands for all lists when exporting, but here it is just an unknown handle and removes
  // nothing.
  EXPECT_EQ (Db->RemovePackageList (Db, nullptr), EFI_NOT_FOUND);
  // Removal frees the pair of GUID and driver, so the same bytes register again without counting
  // as a duplicate.
  EFI_HII_HANDLE Again = Register (Bytes);
  EXPECT_NE (Again, First) << "a handle is never given out twice";
  // The stale handle must not reach the new list, which is why the count stays at 1.
  EXPECT_EQ (Db->RemovePackageList (Db, First), EFI_NOT_FOUND);
  EXPECT_EQ (Emu::HiiPackageListCount (), 1u);
}

}  // namespace
