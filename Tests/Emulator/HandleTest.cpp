// The handle and protocol database: installation rules, searches, device paths, notifications.
#include "Platform/Emulator/EmuTest.h"

#include <cstring>
#include <vector>

namespace {

using Emu::EmulatorTest;

// Three protocols that differ only in the last GUID byte. mProtocolA also serves as the base GUID
// of the nodes VendorPath builds.
EFI_GUID mProtocolA = { 0x6a1ee763, 0xd47a, 0x43b4, { 0xaa, 0xbe, 0xef, 0x1d, 0xe2, 0xab, 0x56, 0xa1 } };
EFI_GUID mProtocolB = { 0x6a1ee763, 0xd47a, 0x43b4, { 0xaa, 0xbe, 0xef, 0x1d, 0xe2, 0xab, 0x56, 0xa2 } };
EFI_GUID mProtocolC = { 0x6a1ee763, 0xd47a, 0x43b4, { 0xaa, 0xbe, 0xef, 0x1d, 0xe2, 0xab, 0x56, 0xa3 } };

// Stand as interfaces. Only their addresses matter and their values are never read; mA1 and mA2
// are two different interfaces for the same protocol.
int mA1, mA2, mB1, mC1;

// Vendor device paths: a chain of vendor nodes named by the bytes given, then the end node.
std::vector<UINT8> VendorPath (std::initializer_list<UINT8> Names)
{
  std::vector<UINT8> Path;
  for (UINT8 Name : Names) {
    VENDOR_DEVICE_PATH Node {};
    // A node's length is stored as two bytes, low byte first. The vendor node takes 20 bytes (4 of
    // header, 16 of GUID), so the high byte is 0.
    Node.Header = { HARDWARE_DEVICE_PATH, HW_VENDOR_DP, { sizeof (VENDOR_DEVICE_PATH), 0 } };
    Node.Guid   = mProtocolA;
    // The name replaces the last GUID byte, so two nodes are equal exactly when their names are.
    Node.Guid.Data4[7] = Name;
    const UINT8 *Bytes = reinterpret_cast<const UINT8 *> (&Node);
    Path.insert (Path.end (), Bytes, Bytes + sizeof (Node));
  }
  // The end node is a bare 4-byte header that closes the chain: the path for { 1, 2 } is 20 + 20 +
  // 4 = 44 bytes long.
  EFI_DEVICE_PATH_PROTOCOL End = { END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, { END_DEVICE_PATH_LENGTH, 0 } };
  const UINT8 *Bytes = reinterpret_cast<const UINT8 *> (&End);
  Path.insert (Path.end (), Bytes, Bytes + sizeof (End));
  return Path;
}

// Views the bytes as a path without copying them. The pointer holds only as long as the vector
// lives and is not resized.
EFI_DEVICE_PATH_PROTOCOL *AsPath (std::vector<UINT8> &Bytes)
{
  return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *> (Bytes.data ());
}

// Fixture for the database tests. Install adds one protocol and hands back the handle, and Located
// asks the database which interface a search by GUID finds, so a test can check the effect of a
// call as well as its status.
class HandleTest : public EmulatorTest {
protected:
  EFI_BOOT_SERVICES *Bs = Emu::BootServices ();

  // A null Handle asks for a new one; an existing handle gains another protocol. Handle is a
  // by-value copy that the service writes to, so the caller must use the returned value.
  EFI_HANDLE Install (EFI_GUID &Guid, VOID *Interface, EFI_HANDLE Handle = nullptr)
  {
    EXPECT_EQ (Bs->InstallProtocolInterface (&Handle, &Guid, EFI_NATIVE_INTERFACE, Interface), EFI_SUCCESS);
    return Handle;
  }

  // Turns any error into null, so comparing with null means that the protocol is not installed
  // anywhere.
  VOID *Located (EFI_GUID &Guid)
  {
    VOID *Interface = nullptr;
    return EFI_ERROR (Bs->LocateProtocol (&Guid, nullptr, &Interface)) ? nullptr : Interface;
  }
};

TEST_F (HandleTest, InstallHandleProtocolUninstall)
{
  EFI_HANDLE Handle = Install (mProtocolA, &mA1);
  ASSERT_NE (Handle, nullptr);
  // Adding to an existing handle must leave the handle value unchanged.
  EXPECT_EQ (Install (mProtocolB, &mB1, Handle), Handle);
  VOID *Interface = nullptr;
  EXPECT_EQ (Bs->HandleProtocol (Handle, &mProtocolB, &Interface), EFI_SUCCESS);
  EXPECT_EQ (Interface, &mB1);
  // Interface still holds &mB1 from the call above, so the null checked next must have been
  // written by this failed call.
  EXPECT_EQ (Bs->HandleProtocol (Handle, &mProtocolC, &Interface), EFI_UNSUPPORTED);
  EXPECT_EQ (Interface, nullptr) << "firmware clears the interface it could not find";

  // The same protocol twice on one handle is refused; a wrong interface is not found.
  EFI_HANDLE Same = Handle;
  // Refused although the interface is a different one: a handle carries each GUID at most once.
  EXPECT_EQ (Bs->InstallProtocolInterface (&Same, &mProtocolA, EFI_NATIVE_INTERFACE, &mA2), EFI_INVALID_PARAMETER);
  // Uninstall has to name the interface that is installed; the GUID alone is not enough.
  EXPECT_EQ (Bs->UninstallProtocolInterface (Handle, &mProtocolA, &mA2), EFI_NOT_FOUND);

  EXPECT_EQ (Bs->UninstallProtocolInterface (Handle, &mProtocolA, &mA1), EFI_SUCCESS);
  EXPECT_EQ (Bs->UninstallProtocolInterface (Handle, &mProtocolB, &mB1), EFI_SUCCESS);
  // With its last protocol gone the handle is gone too.
  EXPECT_EQ (Bs->HandleProtocol (Handle, &mProtocolA, &Interface), EFI_INVALID_PARAMETER);
  // Same still holds the old, non-null handle value. It must be refused as stale and not taken as
  // a request for a new handle.
  EXPECT_EQ (Bs->InstallProtocolInterface (&Same, &mProtocolA, EFI_NATIVE_INTERFACE, &mA1), EFI_INVALID_PARAMETER);
}

TEST_F (HandleTest, InstallChecksItsArguments)
{
  EFI_HANDLE Handle = nullptr;
  // A null pointer to the handle is an error, unlike a pointer to a null handle, which asks for a
  // new one.
  EXPECT_EQ (Bs->InstallProtocolInterface (nullptr, &mProtocolA, EFI_NATIVE_INTERFACE, &mA1), EFI_INVALID_PARAMETER);
  EXPECT_EQ (Bs->InstallProtocolInterface (&Handle, nullptr, EFI_NATIVE_INTERFACE, &mA1), EFI_INVALID_PARAMETER);
  EXPECT_EQ (Handle, nullptr);
  VOID *Interface;
  EXPECT_EQ (Bs->HandleProtocol (nullptr, &mProtocolA, &Interface), EFI_INVALID_PARAMETER);
  // The image handle is valid but does not carry mProtocolA, so this answer shows that the missing
  // output pointer is checked before the protocol is looked up.
  EXPECT_EQ (Bs->HandleProtocol (Emu::ImageHandle (), &mProtocolA, nullptr), EFI_INVALID_PARAMETER);
}

TEST_F (HandleTest, ReinstallReplacesTheInterface)
{
  EFI_HANDLE Handle = Install (mProtocolA, &mA1);
  // The old interface must match what is installed: mA1 is there, mA2 is named, so nothing is
  // replaced.
  EXPECT_EQ (Bs->ReinstallProtocolInterface (Handle, &mProtocolA, &mA2, &mA1), EFI_NOT_FOUND);
  EXPECT_EQ (Bs->ReinstallProtocolInterface (Handle, &mProtocolA, &mA1, &mA2), EFI_SUCCESS);
  EXPECT_EQ (Located (mProtocolA), &mA2);
  Bs->UninstallProtocolInterface (Handle, &mProtocolA, &mA2);
}

// InstallMultipleProtocolInterfaces installs all pairs or none.
TEST_F (HandleTest, InstallMultipleIsAllOrNothing)
{
  EFI_HANDLE Handle = nullptr;
  // The third pair repeats mProtocolA on the handle this very call would create, so the first two
  // pairs have to be undone and Handle left null. The closing nullptr ends the argument list.
  EXPECT_EQ (Bs->InstallMultipleProtocolInterfaces (&Handle, &mProtocolA, &mA1, &mProtocolB, &mB1, &mProtocolA, &mA2, nullptr),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ (Handle, nullptr);
  EXPECT_EQ (Located (mProtocolA), nullptr) << "nothing of a failed call stays";

  ASSERT_EQ (Bs->InstallMultipleProtocolInterfaces (&Handle, &mProtocolA, &mA1, &mProtocolB, &mB1, nullptr), EFI_SUCCESS);
  ASSERT_NE (Handle, nullptr);
  EFI_HANDLE Again = Handle;
  // mProtocolC would be new, but mProtocolB is already on the handle. C comes first in the list,
  // so its absence below shows that it was rolled back or never added.
  EXPECT_EQ (Bs->InstallMultipleProtocolInterfaces (&Again, &mProtocolC, &mC1, &mProtocolB, &mB1, nullptr),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ (Located (mProtocolC), nullptr);
  EXPECT_EQ (Bs->InstallMultipleProtocolInterfaces (nullptr, &mProtocolC, &mC1, nullptr), EFI_INVALID_PARAMETER);

  // Uninstall: a pair that is not there keeps every other pair in place.
  EXPECT_EQ (Bs->UninstallMultipleProtocolInterfaces (Handle, &mProtocolA, &mA1, &mProtocolB, &mA2, nullptr),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ (Located (mProtocolA), &mA1);
  // The pair exists once but is listed twice, so the second removal cannot succeed and the first
  // must not last.
  EXPECT_EQ (Bs->UninstallMultipleProtocolInterfaces (Handle, &mProtocolA, &mA1, &mProtocolA, &mA1, nullptr),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ (Located (mProtocolA), &mA1);
  EXPECT_EQ (Bs->UninstallMultipleProtocolInterfaces (Handle, &mProtocolA, &mA1, &mProtocolB, &mB1, nullptr), EFI_SUCCESS);
  EXPECT_TRUE (Emu::Handles (&mProtocolA).empty ());
  // An empty list is no shortcut: the handle is checked even when there is nothing to remove.
  EXPECT_EQ (Bs->UninstallMultipleProtocolInterfaces (Handle, nullptr), EFI_INVALID_PARAMETER) << "the handle is gone";
}

TEST_F (HandleTest, InstallMultipleRefusesADevicePathAlreadyPresent)
{
  std::vector<UINT8> Path = VendorPath ({ 1, 2 });
  // Same bytes at another address, so the refusal below has to come from comparing contents, not
  // pointers.
  std::vector<UINT8> Copy = Path;
  EFI_HANDLE First = nullptr;
  ASSERT_EQ (Bs->InstallMultipleProtocolInterfaces (&First, &gEfiDevicePathProtocolGuid, Path.data (), nullptr), EFI_SUCCESS);
  EFI_HANDLE Second = nullptr;
  // The device path is refused first, and the mProtocolA pair behind it must not be installed
  // either.
  EXPECT_EQ (Bs->InstallMultipleProtocolInterfaces (&Second, &gEfiDevicePathProtocolGuid, Copy.data (), &mProtocolA, &mA1,
                                                    nullptr),
            EFI_ALREADY_STARTED);
  EXPECT_EQ (Second, nullptr);
  EXPECT_EQ (Located (mProtocolA), nullptr);
  // A longer path that starts with the first is a different device.
  std::vector<UINT8> Child = VendorPath ({ 1, 2, 3 });
  EXPECT_EQ (Bs->InstallMultipleProtocolInterfaces (&Second, &gEfiDevicePathProtocolGuid, Child.data (), nullptr), EFI_SUCCESS);
}

// Searches among the paths { 1 }, { 1, 2 } and { 1, 2, 9 }. The first two handles also carry
// mProtocolA and the third has its path alone, so the protocol asked for decides whether
// OtherHandle can match.
TEST_F (HandleTest, LocateDevicePathFindsTheLongestPrefix)
{
  std::vector<UINT8> Root = VendorPath ({ 1 });
  std::vector<UINT8> Mid  = VendorPath ({ 1, 2 });
  std::vector<UINT8> Other = VendorPath ({ 1, 2, 9 });
  EFI_HANDLE RootHandle = nullptr, MidHandle = nullptr, OtherHandle = nullptr;
  Bs->InstallMultipleProtocolInterfaces (&RootHandle, &gEfiDevicePathProtocolGuid, Root.data (), &mProtocolA, &mA1, nullptr);
  Bs->InstallMultipleProtocolInterfaces (&MidHandle, &gEfiDevicePathProtocolGuid, Mid.data (), &mProtocolA, &mA2, nullptr);
  Bs->InstallMultipleProtocolInterfaces (&OtherHandle, &gEfiDevicePathProtocolGuid, Other.data (), nullptr);

  std::vector<UINT8> Query = VendorPath ({ 1, 2, 3 });
  // Both input and output: it enters pointing at the whole path and comes back pointing at the
  // part the match did not cover.
  EFI_DEVICE_PATH_PROTOCOL *Remaining = AsPath (Query);
  EFI_HANDLE Device = nullptr;
  // Both { 1 } and { 1, 2 } are prefixes of { 1, 2, 3 }; the longer one wins.
  ASSERT_EQ (Bs->LocateDevicePath (&mProtocolA, &Remaining, &Device), EFI_SUCCESS);
  EXPECT_EQ (Device, MidHandle);
  // Two nodes were matched, so Remaining has moved 2 * 20 = 40 bytes and points at node 3.
  EXPECT_EQ (reinterpret_cast<UINT8 *> (Remaining) - Query.data (), static_cast<ptrdiff_t> (2 * sizeof (VENDOR_DEVICE_PATH)));

  // Only handles with the protocol asked for take part.
  Remaining = AsPath (Query);
  // OtherHandle takes part now, but its path { 1, 2, 9 } is no prefix of { 1, 2, 3 }, so the
  // answer stays the same.
  ASSERT_EQ (Bs->LocateDevicePath (&gEfiDevicePathProtocolGuid, &Remaining, &Device), EFI_SUCCESS);
  EXPECT_EQ (Device, MidHandle);
  std::vector<UINT8> Exact = VendorPath ({ 1, 2, 9 });
  Remaining = AsPath (Exact);
  ASSERT_EQ (Bs->LocateDevicePath (&gEfiDevicePathProtocolGuid, &Remaining, &Device), EFI_SUCCESS);
  EXPECT_EQ (Device, OtherHandle);
  // After a complete match nothing but the end node remains.
  EXPECT_EQ (Remaining->Type, END_DEVICE_PATH_TYPE);
  Remaining = AsPath (Exact);
  // The same path again, but OtherHandle lacks mProtocolA, so the search falls back to the shorter
  // { 1, 2 }.
  ASSERT_EQ (Bs->LocateDevicePath (&mProtocolA, &Remaining, &Device), EFI_SUCCESS);
  EXPECT_EQ (Device, MidHandle);

  std::vector<UINT8> Unrelated = VendorPath ({ 7 });
  EFI_DEVICE_PATH_PROTOCOL *Start = AsPath (Unrelated);
  Remaining = Start;
  EXPECT_EQ (Bs->LocateDevicePath (&mProtocolA, &Remaining, &Device), EFI_NOT_FOUND);
  // A failed search must leave the caller's pointer where it was.
  EXPECT_EQ (Remaining, Start);
  Remaining = AsPath (Query);
  EXPECT_EQ (Bs->LocateDevicePath (&mProtocolA, &Remaining, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ (Bs->LocateDevicePath (&mProtocolA, nullptr, &Device), EFI_INVALID_PARAMETER);
}

// A node that claims a length below its own header would loop forever; it matches nothing.
TEST_F (HandleTest, MalformedDevicePathMatchesNothing)
{
  std::vector<UINT8> Good = VendorPath ({ 1 });
  EFI_HANDLE Handle = nullptr;
  Bs->InstallMultipleProtocolInterfaces (&Handle, &gEfiDevicePathProtocolGuid, Good.data (), nullptr);
  std::vector<UINT8> Bad = VendorPath ({ 1, 2 });
  // Offset 20 + 2 = 22 is the low length byte of the second node. The high byte is already 0, so
  // the length becomes 0 and a walk over the path would never advance.
  Bad[sizeof (VENDOR_DEVICE_PATH) + 2] = 0;  // second node's length
  EFI_DEVICE_PATH_PROTOCOL *Remaining = AsPath (Bad);
  EFI_HANDLE Device;
  // The first node equals the installed path, yet the search fails: one bad node spoils the whole
  // path, even for a shorter prefix.
  EXPECT_EQ (Bs->LocateDevicePath (&gEfiDevicePathProtocolGuid, &Remaining, &Device), EFI_NOT_FOUND);
}

TEST_F (HandleTest, LocateHandleProbesTheSizeFirst)
{
  EFI_HANDLE H1 = Install (mProtocolA, &mA1);
  EFI_HANDLE H2 = Install (mProtocolA, &mA2);
  UINTN Size = 0;
  // With size 0 the null buffer is allowed, and the call writes back the bytes needed, here for
  // two handles.
  EXPECT_EQ (Bs->LocateHandle (ByProtocol, &mProtocolA, nullptr, &Size, nullptr), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ (Size, 2 * sizeof (EFI_HANDLE));
  std::vector<EFI_HANDLE> Found (2);
  ASSERT_EQ (Bs->LocateHandle (ByProtocol, &mProtocolA, nullptr, &Size, Found.data ()), EFI_SUCCESS);
  // Handles are listed in the order they were created.
  EXPECT_EQ (Found, (std::vector<EFI_HANDLE> { H1, H2 }));

  Size = 0;
  // No match is EFI_NOT_FOUND, not success with an empty list.
  EXPECT_EQ (Bs->LocateHandle (ByProtocol, &mProtocolC, nullptr, &Size, nullptr), EFI_NOT_FOUND);
  EXPECT_EQ (Bs->LocateHandle (ByProtocol, nullptr, nullptr, &Size, nullptr), EFI_INVALID_PARAMETER);
  Size = sizeof (EFI_HANDLE);
  // The size now claims room for a handle, so a null buffer is an error and no longer a probe.
  EXPECT_EQ (Bs->LocateHandle (AllHandles, nullptr, nullptr, &Size, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ (Bs->LocateHandle (AllHandles, nullptr, nullptr, nullptr, nullptr), EFI_INVALID_PARAMETER);

  // All handles: the platform's own (image, status code router, ...) and the two above.
  EFI_HANDLE *All = nullptr;
  UINTN Count = 0;
  ASSERT_EQ (Bs->LocateHandleBuffer (AllHandles, nullptr, nullptr, &Count, &All), EFI_SUCCESS);
  EXPECT_EQ (Count, Emu::Handles ().size ());
  // H2 is the newest handle, so it closes the list, whatever handles the platform created before
  // it.
  EXPECT_EQ (All[Count - 1], H2);
  // LocateHandleBuffer allocates the array from pool, and the caller frees it.
  Bs->FreePool (All);
  EXPECT_EQ (Bs->LocateHandleBuffer (ByProtocol, &mProtocolC, nullptr, &Count, &All), EFI_NOT_FOUND);
}

TEST_F (HandleTest, LocateProtocolAnswersTheFirstInstalled)
{
  // Starts non-null so that the null below is known to be written by the failed search.
  VOID *Interface = &mC1;
  EXPECT_EQ (Bs->LocateProtocol (&mProtocolA, nullptr, &Interface), EFI_NOT_FOUND);
  EXPECT_EQ (Interface, nullptr);
  EFI_HANDLE First = Install (mProtocolA, &mA1);
  Install (mProtocolA, &mA2);
  EXPECT_EQ (Located (mProtocolA), &mA1);
  // This was the handle's last protocol, so the second handle becomes the first match.
  Bs->UninstallProtocolInterface (First, &mProtocolA, &mA1);
  EXPECT_EQ (Located (mProtocolA), &mA2);
  EXPECT_EQ (Bs->LocateProtocol (&mProtocolA, nullptr, nullptr), EFI_INVALID_PARAMETER);
  // Answers how many installations were removed; only the one with mA2 was left.
  EXPECT_EQ (Emu::RemoveProtocol (mProtocolA), 1u);
  EXPECT_EQ (Located (mProtocolA), nullptr);
}

TEST_F (HandleTest, ProtocolsPerHandleListsInInstallOrder)
{
  EFI_HANDLE Handle = nullptr;
  // mProtocolB goes in first although its GUID is the higher one, so a list sorted by value would
  // fail the checks below.
  Bs->InstallMultipleProtocolInterfaces (&Handle, &mProtocolB, &mB1, &mProtocolA, &mA1, nullptr);
  EFI_GUID **Guids = nullptr;
  UINTN Count = 0;
  ASSERT_EQ (Bs->ProtocolsPerHandle (Handle, &Guids, &Count), EFI_SUCCESS);
  ASSERT_EQ (Count, 2u);
  // The array holds pointers to GUIDs, so the contents are compared and not the addresses.
  EXPECT_EQ (std::memcmp (Guids[0], &mProtocolB, sizeof (EFI_GUID)), 0);
  EXPECT_EQ (std::memcmp (Guids[1], &mProtocolA, sizeof (EFI_GUID)), 0);
  EXPECT_TRUE (Emu::IsPoolBlock (Guids));
  // Only the array is freed; the GUIDs it points at are not the caller's to free.
  Bs->FreePool (Guids);
  EXPECT_EQ (Bs->ProtocolsPerHandle (Handle, nullptr, &Count), EFI_INVALID_PARAMETER);
}

// Follows one controller through a BY_DRIVER open. The drivers are ordinary handles, each needing
// a protocol of its own to exist, and they serve only as agent names.
TEST_F (HandleTest, OpenProtocolByDriverIsExclusiveToOneAgent)
{
  EFI_HANDLE Controller = Install (mProtocolA, &mA1);
  EFI_HANDLE DriverOne  = Install (mProtocolB, &mB1);
  EFI_HANDLE DriverTwo  = Install (mProtocolC, &mC1);
  VOID *Interface = nullptr;
  // A test open asks only whether the protocol is there, so it takes neither an interface pointer
  // nor an agent.
  EXPECT_EQ (Bs->OpenProtocol (Controller, &mProtocolA, nullptr, nullptr, nullptr, EFI_OPEN_PROTOCOL_TEST_PROTOCOL), EFI_SUCCESS);
  EXPECT_EQ (Bs->OpenProtocol (Controller, &mProtocolB, nullptr, nullptr, nullptr, EFI_OPEN_PROTOCOL_TEST_PROTOCOL),
            EFI_UNSUPPORTED);
  ASSERT_EQ (Bs->OpenProtocol (Controller, &mProtocolA, &Interface, DriverOne, Controller, EFI_OPEN_PROTOCOL_BY_DRIVER),
            EFI_SUCCESS);
  EXPECT_EQ (Interface, &mA1);
  // Repeating the open with the same agent and controller is reported as already started, while
  // another agent is denied access.
  EXPECT_EQ (Bs->OpenProtocol (Controller, &mProtocolA, &Interface, DriverOne, Controller, EFI_OPEN_PROTOCOL_BY_DRIVER),
            EFI_ALREADY_STARTED);
  EXPECT_EQ (Bs->OpenProtocol (Controller, &mProtocolA, &Interface, DriverTwo, Controller, EFI_OPEN_PROTOCOL_BY_DRIVER),
            EFI_ACCESS_DENIED);
  // 0x40 is not an attribute OpenProtocol accepts, so the call is refused for its arguments before
  // the conflict with DriverOne matters.
  EXPECT_EQ (Bs->OpenProtocol (Controller, &mProtocolA, &Interface, DriverTwo, Controller, 0x40), EFI_INVALID_PARAMETER);
  EXPECT_EQ (Bs->UninstallProtocolInterface (Controller, &mProtocolA, &mA1), EFI_ACCESS_DENIED) << "a driver holds it";

  EFI_OPEN_PROTOCOL_INFORMATION_ENTRY *Entries = nullptr;
  UINTN Count = 0;
  ASSERT_EQ (Bs->OpenProtocolInformation (Controller, &mProtocolA, &Entries, &Count), EFI_SUCCESS);
  // Only DriverOne's successful open is listed; neither the test open nor the refused ones left an
  // entry.
  ASSERT_EQ (Count, 1u);
  EXPECT_EQ (Entries[0].AgentHandle, DriverOne);
  EXPECT_EQ (Entries[0].Attributes, static_cast<UINT32> (EFI_OPEN_PROTOCOL_BY_DRIVER));
  Bs->FreePool (Entries);

  // A close has to name the agent that opened the protocol; DriverTwo never got it open.
  EXPECT_EQ (Bs->CloseProtocol (Controller, &mProtocolA, DriverTwo, Controller), EFI_NOT_FOUND);
  EXPECT_EQ (Bs->CloseProtocol (Controller, &mProtocolA, DriverOne, Controller), EFI_SUCCESS);
  // The same uninstall was denied while DriverOne held the protocol; closing it lifts the block.
  EXPECT_EQ (Bs->UninstallProtocolInterface (Controller, &mProtocolA, &mA1), EFI_SUCCESS);
}

// ---------------------------------------------------------------------------------------------
// Protocol notifications

UINTN mNotified;

// Counts runs of the notification. The tests install at TPL_APPLICATION, below TPL_CALLBACK, so
// the count is up to date as soon as the install returns.
VOID EFIAPI CountNotify (IN EFI_EVENT, IN VOID *)
{
  mNotified++;
}

// Adds a registration for mProtocolA to the handle fixture. Event makes CountNotify run on
// installs, and Registration is the key with which a search asks for what is new since the last
// look.
class NotifyTest : public HandleTest {
protected:
  EFI_EVENT  Event = nullptr;
  VOID       *Registration = nullptr;

  void SetUp () override
  {
    HandleTest::SetUp ();
    // The counter is global, so runs counted in an earlier test have to be wiped before this one
    // begins.
    mNotified = 0;
    ASSERT_EQ (Bs->CreateEvent (EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CountNotify, nullptr, &Event), EFI_SUCCESS);
    ASSERT_EQ (Bs->RegisterProtocolNotify (&mProtocolA, Event, &Registration), EFI_SUCCESS);
  }
};

TEST_F (NotifyTest, InstallSignalsAndEachHandleIsReportedOnce)
{
  // A different protocol must not trigger the registration.
  Install (mProtocolB, &mB1);
  EXPECT_EQ (mNotified, 0u);
  EFI_HANDLE H1 = Install (mProtocolA, &mA1);
  EXPECT_EQ (mNotified, 1u);
  EFI_HANDLE H2 = Install (mProtocolA, &mA2);
  EXPECT_EQ (mNotified, 2u);

  // ByRegisterNotify hands out one new handle per call, then none.
  EFI_HANDLE Found = nullptr;
  UINTN Size = 0;
  // The size probe must not use up the report: the next call, now with a buffer, still gets H1.
  EXPECT_EQ (Bs->LocateHandle (ByRegisterNotify, nullptr, Registration, &Size, nullptr), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ (Size, sizeof (EFI_HANDLE));
  ASSERT_EQ (Bs->LocateHandle (ByRegisterNotify, nullptr, Registration, &Size, &Found), EFI_SUCCESS);
  EXPECT_EQ (Found, H1);
  ASSERT_EQ (Bs->LocateHandle (ByRegisterNotify, nullptr, Registration, &Size, &Found), EFI_SUCCESS);
  EXPECT_EQ (Found, H2);
  // Both handles still carry mProtocolA, but each was already handed out once for this
  // registration.
  EXPECT_EQ (Bs->LocateHandle (ByRegisterNotify, nullptr, Registration, &Size, &Found), EFI_NOT_FOUND);
}

TEST_F (NotifyTest, LocateProtocolWithRegistrationReportsNewInterfacesOnly)
{
  EFI_HANDLE Before = Install (mProtocolA, &mA1);
  VOID *Interface = nullptr;
  ASSERT_EQ (Bs->LocateProtocol (&mProtocolA, Registration, &Interface), EFI_SUCCESS);
  EXPECT_EQ (Interface, &mA1);
  // mA1 is still installed; with a registration the search answers only what it has not reported
  // yet.
  EXPECT_EQ (Bs->LocateProtocol (&mProtocolA, Registration, &Interface), EFI_NOT_FOUND);
  // A reinstall is news again; an interface removed before anyone looked is not.
  Bs->ReinstallProtocolInterface (Before, &mProtocolA, &mA1, &mA2);
  // One run for the install and one for the reinstall.
  EXPECT_EQ (mNotified, 2u);
  EFI_HANDLE Gone = Install (mProtocolA, &mC1);
  Bs->UninstallProtocolInterface (Gone, &mProtocolA, &mC1);
  // Two interfaces arrived since the last look: mA2 by the reinstall, and mC1, which is gone
  // again. Only mA2 may be reported.
  ASSERT_EQ (Bs->LocateProtocol (&mProtocolA, Registration, &Interface), EFI_SUCCESS);
  EXPECT_EQ (Interface, &mA2);
  EXPECT_EQ (Bs->LocateProtocol (&mProtocolA, Registration, &Interface), EFI_NOT_FOUND);
}

// The database works at TPL_NOTIFY: a notification sees every pair of a multiple install.
VOID *mSeenB;

// Runs during the multiple install and leaves in mSeenB what it finds at that moment; a failed
// search writes null there.
VOID EFIAPI LookForB (IN EFI_EVENT, IN VOID *)
{
  Emu::BootServices ()->LocateProtocol (&mProtocolB, nullptr, &mSeenB);
}

TEST_F (NotifyTest, NotificationRunsAfterTheWholeMultipleInstall)
{
  EFI_EVENT Notify;
  VOID *Key;
  // TPL_NOTIFY is the same level the database works at, so the notification has to wait until the
  // database has finished its change.
  ASSERT_EQ (Bs->CreateEvent (EVT_NOTIFY_SIGNAL, TPL_NOTIFY, LookForB, nullptr, &Notify), EFI_SUCCESS);
  ASSERT_EQ (Bs->RegisterProtocolNotify (&mProtocolA, Notify, &Key), EFI_SUCCESS);
  mSeenB = nullptr;
  EFI_HANDLE Handle = nullptr;
  // mProtocolA, which triggers the notification, comes before mProtocolB. A notification run
  // between the two pairs would not find B and would leave mSeenB null.
  ASSERT_EQ (Bs->InstallMultipleProtocolInterfaces (&Handle, &mProtocolA, &mA1, &mProtocolB, &mB1, nullptr), EFI_SUCCESS);
  EXPECT_EQ (mSeenB, &mB1);
}

TEST_F (NotifyTest, ClosingTheEventEndsTheRegistration)
{
  ASSERT_EQ (Bs->CloseEvent (Event), EFI_SUCCESS);
  Install (mProtocolA, &mA1);
  EXPECT_EQ (mNotified, 0u);
  VOID *Interface;
  // mProtocolA is installed at this point, so the failure comes from the registration, which ended
  // with its event.
  EXPECT_EQ (Bs->LocateProtocol (&mProtocolA, Registration, &Interface), EFI_NOT_FOUND);
  EXPECT_EQ (Emu::Failures ().size (), 1u) << "a stale registration is the caller's fault";
  Emu::ClearFailures ();
  VOID *Another;
  // Event still holds the pointer of the closed event, so it cannot be registered again.
  EXPECT_EQ (Bs->RegisterProtocolNotify (&mProtocolA, Event, &Another), EFI_INVALID_PARAMETER);
  Emu::ClearFailures ();
  EXPECT_EQ (Bs->RegisterProtocolNotify (&mProtocolA, nullptr, &Another), EFI_INVALID_PARAMETER);
}

}  // namespace
