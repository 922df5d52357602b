// The Base layer over the emulated firmware: service tables, pool, pool guard, device path copies,
// variable reads, protocol notifications, language matching, HOB list lookup, PCD reads and the
// HII services constructor.
#include "Platform/Emulator/EmuTest.h"
#include "Platform/Emulator/Pcd.h"
#include "Tests/Support/SourceLine.h"

#include <gmock/gmock.h>

#include <cstring>
#include <string>
#include <vector>

#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/DevicePathLib.h>
#include <Library/HobLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/PcdLib.h>
#include <Library/PoolGuard.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiHiiServicesLib.h>
#include <Library/UefiLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>
#include <Protocol/PiPcd.h>

namespace {

using ::testing::HasSubstr;

// A fresh platform whose service tables the module has taken, as after the first two
// constructors of the chain.
class BaseOnPlatform : public Emu::EmulatorTest {
protected:
  // The base set-up goes first because the constructors take the tables it provides. A failed
  // ASSERT here keeps the test body from running with unset gBS or gRT.
  void SetUp () override
  {
    Emu::EmulatorTest::SetUp ();
    ASSERT_EQ (UefiBootServicesTableLibConstructor (Emu::ImageHandle (), Emu::SystemTable ()), EFI_SUCCESS);
    ASSERT_EQ (UefiRuntimeServicesTableLibConstructor (Emu::ImageHandle (), Emu::SystemTable ()), EFI_SUCCESS);
  }

  // Gives the texts in the order they were recorded. The list grows until the status codes are
  // cleared, and tests compare it whole, so an unexpected extra assertion fails them as well.
  static std::vector<std::string> AssertionTexts ()
  {
    std::vector<std::string> Texts;
    for (const Emu::ASSERTION &Assertion : Emu::Assertions ()) {
      Texts.push_back (Assertion.Description);
    }
    return Texts;
  }

  // Where each assertion fired, as "file(line): text": the lines are part of what a report says.
  static std::vector<std::string> AssertionSites ()
  {
    std::vector<std::string> Sites;
    for (const Emu::ASSERTION &Assertion : Emu::Assertions ()) {
      Sites.push_back (Assertion.File + "(" + std::to_string (Assertion.Line) + "): " + Assertion.Description);
    }
    return Sites;
  }

  // The site an assertion of File must report: the line that holds Source (behind After, when
  // given), and the text of the expression.
  static std::string Site (const std::string &File, const std::string &Source, const std::string &Description, const std::string &After = "")
  {
    // The line is looked up in the source text when the test runs, so moving an assertion does not
    // break the expectation, but rewording it does.
    return File + "(" + std::to_string (TestSource::SourceLine (File, Source, After)) + "): " + Description;
  }
};

// ---------------------------------------------------------------------------------------------
// Service tables

TEST_F (BaseOnPlatform, ServiceTableConstructorsTakeTheTables)
{
  EXPECT_EQ (gImageHandle, Emu::ImageHandle ());
  EXPECT_EQ (gST, Emu::SystemTable ());
  EXPECT_EQ (gBS, Emu::BootServices ());
  EXPECT_EQ (gRT, Emu::RuntimeServices ());
  EXPECT_TRUE (Emu::Assertions ().empty ());
}

TEST_F (BaseOnPlatform, MissingTablesAreAssertedAndNotFollowed)
{
  // A changed copy, so that the platform's own system table keeps its runtime services.
  EFI_SYSTEM_TABLE NoRuntime = *Emu::SystemTable ();
  NoRuntime.RuntimeServices  = nullptr;
  // The constructor still answers success; the null gRT and the recorded assertion are the only
  // signs of the missing table.
  EXPECT_EQ (UefiRuntimeServicesTableLibConstructor (Emu::ImageHandle (), &NoRuntime), EFI_SUCCESS);
  EXPECT_EQ (gRT, nullptr);
  EXPECT_EQ (AssertionTexts (), (std::vector<std::string>{ "gRT != ((void *) 0)" }));

  // Without a system table the constructor must not follow the null pointer.
  EXPECT_EQ (UefiBootServicesTableLibConstructor (nullptr, nullptr), EFI_SUCCESS);
  EXPECT_EQ (gImageHandle, nullptr);
  EXPECT_EQ (gST, nullptr);
  EXPECT_EQ (gBS, nullptr);
  // The first entry is left from the runtime constructor above. The boot constructor adds one for
  // each of its three globals, in this order.
  EXPECT_EQ (AssertionTexts (), (std::vector<std::string>{ "gRT != ((void *) 0)", "gImageHandle != ((void *) 0)", "gST != ((void *) 0)",
                                                          "gBS != ((void *) 0)" }));
}

// ---------------------------------------------------------------------------------------------
// Pool

TEST_F (BaseOnPlatform, AllocationsAreBootServicesDataOfTheSizeAsked)
{
  VOID *Plain = AllocatePool (13);
  ASSERT_NE (Plain, nullptr);
  // An odd size shows that the request reaches the pool as asked, without rounding.
  EXPECT_EQ (Emu::PoolBlockSize (Plain), 13u);
  EXPECT_EQ (Emu::PoolBlockType (Plain), EfiBootServicesData);

  auto *Zeroed = static_cast<UINT8 *>(AllocateZeroPool (32));
  ASSERT_NE (Zeroed, nullptr);
  EXPECT_EQ (std::vector<UINT8> (Zeroed, Zeroed + 32), std::vector<UINT8> (32, 0));

  const char Source[] = "ApeiConfig";
  // sizeof counts the terminator, so 11 bytes are copied and the copy can be compared as a string.
  auto *Copy = static_cast<char *>(AllocateCopyPool (sizeof (Source), Source));
  ASSERT_NE (Copy, nullptr);
  EXPECT_STREQ (Copy, Source);
  EXPECT_EQ (Emu::PoolStats ().Outstanding, 3u);

  FreePool (Plain);
  FreePool (Zeroed);
  FreePool (Copy);
  EXPECT_EQ (Emu::PoolStats ().Outstanding, 0u);
}

TEST_F (BaseOnPlatform, ExhaustedPoolAnswersNull)
{
  const UINT8 Source[4] = { 1, 2, 3, 4 };
  // The true makes the failure last: all four calls below must fail, until FailAllocation (0) ends
  // it.
  Emu::FailAllocation (1, true);
  EXPECT_EQ (AllocatePool (8), nullptr);
  EXPECT_EQ (AllocateZeroPool (8), nullptr);
  EXPECT_EQ (AllocateCopyPool (4, Source), nullptr);
  // With no old buffer this is a plain allocation, and it fails like one.
  EXPECT_EQ (ReallocatePool (0, 8, nullptr), nullptr);
  Emu::FailAllocation (0);
  EXPECT_EQ (Emu::PoolStats ().Outstanding, 0u);
}

TEST_F (BaseOnPlatform, CopyOfNothingIsAssertedAndAllocatesNothing)
{
  // An assertion does not stop the code under test here, so the null answer behind it is checked
  // too.
  EXPECT_EQ (AllocateCopyPool (4, nullptr), nullptr);
  EXPECT_EQ (AssertionTexts (), (std::vector<std::string>{ "Buffer != ((void *) 0)" }));
}

TEST_F (BaseOnPlatform, ReallocateKeepsTheContentAndFreesTheOldBufferOnlyOnSuccess)
{
  // Four bytes without a terminator, which is why the comparisons below give explicit lengths.
  auto *Old = static_cast<UINT8 *>(AllocateCopyPool (4, "abcd"));
  ASSERT_NE (Old, nullptr);

  auto *Grown = static_cast<UINT8 *>(ReallocatePool (4, 8, Old));
  ASSERT_NE (Grown, nullptr);
  EXPECT_FALSE (Emu::IsPoolBlock (Old));
  // The added half must read as zero: four old bytes, then four zero bytes.
  EXPECT_EQ (std::string (reinterpret_cast<char *>(Grown), 8), std::string ("abcd\0\0\0\0", 8));

  // Shrinking copies only the new size, so 2 of the 8 bytes are kept.
  auto *Shrunk = static_cast<UINT8 *>(ReallocatePool (8, 2, Grown));
  ASSERT_NE (Shrunk, nullptr);
  EXPECT_EQ (std::string (reinterpret_cast<char *>(Shrunk), 2), "ab");

  // When the new block cannot be had, the old one must survive; freeing it would lose the caller's
  // data and make the FreePool below a second free.
  Emu::FailAllocation (1);
  EXPECT_EQ (ReallocatePool (2, 64, Shrunk), nullptr);
  EXPECT_TRUE (Emu::IsPoolBlock (Shrunk));  // the caller still owns it
  EXPECT_EQ (Shrunk[0], 'a');
  FreePool (Shrunk);
}

TEST_F (BaseOnPlatform, PoolGuardFreesUnlessReleased)
{
  // Declared outside the block so that the released pointer can be checked after both guards are
  // gone.
  VOID *Kept = nullptr;
  {
    POOL_GUARD<UINT8> Dropped (AllocatePool (4));
    POOL_GUARD<CHAR16> Handed (AllocatePool (6));
    ASSERT_TRUE (Dropped);
    ASSERT_TRUE (Handed);
    EXPECT_EQ (Emu::PoolStats ().Outstanding, 2u);
    // Release hands the block to the caller and empties the guard, so its destructor has nothing
    // to free.
    Kept = Handed.Release ();
    EXPECT_FALSE (Handed);
  }
  // Dropped has freed its block by now; the released one is still allocated.
  EXPECT_EQ (Emu::PoolStats ().Outstanding, 1u);
  EXPECT_TRUE (Emu::IsPoolBlock (Kept));

  {
    // A guard can also take over a block allocated elsewhere; from here on Kept is the guard's to
    // free.
    POOL_GUARD<> Guard (Kept);
    VOID *Other = AllocatePool (1);
    Guard.Reset (Other);  // frees Kept, takes Other
    EXPECT_FALSE (Emu::IsPoolBlock (Kept));
    // The cast to an rvalue picks the move constructor, as std::move would. The source must end up
    // empty, or Other would be freed twice.
    POOL_GUARD<> Moved (static_cast<POOL_GUARD<> &&>(Guard));
    EXPECT_FALSE (Guard);
    EXPECT_EQ (Moved.Get (), Other);
    Guard.Reset ();  // holds nothing: frees nothing
  }
  EXPECT_EQ (Emu::PoolStats ().Outstanding, 0u);
  // Three allocations and three frees: Dropped's block at the end of the first scope, Kept in
  // Reset, and Other by Moved.
  EXPECT_EQ (Emu::PoolStats ().Frees, 3u);
}

// ---------------------------------------------------------------------------------------------
// Device paths

const UINT8 kVendorPath[] = {
  0x01, 0x04, 0x14, 0x00, 0x1F, 0x5D, 0xA3, 0x5B, 0x9A, 0xEE, 0xDB, 0x40,
  0x91, 0x6B, 0x7B, 0x42, 0x41, 0x16, 0xDD, 0x67, 0x7F, 0xFF, 0x04, 0x00,
};

TEST_F (BaseOnPlatform, DuplicateDevicePathCopiesThroughTheEndNode)
{
  auto *Copy = DuplicateDevicePath (reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(kVendorPath));
  ASSERT_NE (Copy, nullptr);
  // The block size covers the end node too, so the copy can be walked as a path of its own.
  EXPECT_EQ (Emu::PoolBlockSize (Copy), sizeof (kVendorPath));
  EXPECT_EQ (std::memcmp (Copy, kVendorPath, sizeof (kVendorPath)), 0);
  FreePool (Copy);

  UINT8 Broken[sizeof (kVendorPath)];
  std::memcpy (Broken, kVendorPath, sizeof (Broken));
  Broken[2] = 0;  // a zero-length first node
  // Comparing attempts, not outstanding blocks, shows that the broken path is refused before the
  // pool is asked at all.
  UINTN Attempts = Emu::AllocationAttempts ();
  EXPECT_EQ (DuplicateDevicePath (reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Broken)), nullptr);
  EXPECT_EQ (Emu::AllocationAttempts (), Attempts);
}

TEST_F (BaseOnPlatform, DevicePathFromHandle)
{
  EFI_HANDLE Handle = Emu::InstallProtocol (gEfiDevicePathProtocolGuid, const_cast<UINT8 *>(kVendorPath));
  ASSERT_NE (Handle, nullptr);
  // The addresses are compared, not the contents: the installed interface itself comes back, not a
  // copy.
  EXPECT_EQ (reinterpret_cast<const UINT8 *>(DevicePathFromHandle (Handle)), kVendorPath);
  EXPECT_EQ (DevicePathFromHandle (Emu::ImageHandle ()), nullptr);
}

// ---------------------------------------------------------------------------------------------
// Variables

TEST_F (BaseOnPlatform, GetVariable2ReadsIntoPool)
{
  // The zero in the middle would cut the value short if it were handled as a string.
  const UINT8 Record[5] = { 1, 2, 0, 3, 1 };
  const EFI_GUID Vendor = { 0x5D8A3D77, 0x98C5, 0x4548, { 0xB1, 0x68, 0xE5, 0x16, 0xF9, 0x36, 0xC3, 0x10 } };
  Emu::PutVariable (u"ApeiConfig", Vendor, 7, Record, sizeof (Record));

  VOID  *Value = nullptr;
  UINTN Size   = 0;
  ASSERT_EQ (GetVariable2 (u"ApeiConfig", &Vendor, &Value, &Size), EFI_SUCCESS);
  EXPECT_EQ (Size, 5u);
  // The value is a pool block of its own, which the caller has to free.
  ASSERT_TRUE (Emu::IsPoolBlock (Value));
  EXPECT_EQ (std::memcmp (Value, Record, 5), 0);
  FreePool (Value);

  // The size is optional.
  Value = nullptr;
  ASSERT_EQ (GetVariable2 (u"ApeiConfig", &Vendor, &Value, nullptr), EFI_SUCCESS);
  FreePool (Value);
}

TEST_F (BaseOnPlatform, PlatformLangStoredWithoutTerminatorStillReadsAsAString)
{
  Emu::PutVariable (u"PlatformLang", gEfiGlobalVariableGuid, 7, "fr-FR", 5);
  VOID  *Value = nullptr;
  UINTN Size   = 0;
  ASSERT_EQ (GetEfiGlobalVariable2 (u"PlatformLang", &Value, &Size), EFI_SUCCESS);
  // Size counts the five stored bytes only. The string comparison below also needs a zero behind
  // them in the block, which the variable does not supply.
  EXPECT_EQ (Size, 5u);
  EXPECT_STREQ (static_cast<char *>(Value), "fr-FR");
  FreePool (Value);
}

TEST_F (BaseOnPlatform, GetVariable2FailuresLeaveTheOutputsAlone)
{
  Emu::SetPlatformLang ("en-US");
  // A marker that is never dereferenced: any write to the output, even of null, changes it.
  VOID *const Untouched     = reinterpret_cast<VOID *>(0x1234);
  const UINTN UntouchedSize = 77;
  // Arrange brings about one failure just before the call, and Expected is the status the caller
  // must see for it.
  struct CASE {
    const char          *Name;
    std::function<void ()> Arrange;
    EFI_STATUS          Expected;
  };
  const CASE Cases[] = {
    { "absent", [] { Emu::EraseVariable (u"PlatformLang", gEfiGlobalVariableGuid); }, EFI_NOT_FOUND },
    { "no variable service yet", [] { Emu::SetVariableServicesAvailable (false); }, EFI_NOT_AVAILABLE_YET },
    { "pool exhausted", [] { Emu::FailAllocation (1); }, EFI_OUT_OF_RESOURCES },
    { "probe answers a device error", [] { Emu::FailService ("GetVariable", EFI_DEVICE_ERROR); }, EFI_DEVICE_ERROR },
    // A probe that succeeds without asking for room has read nothing: there is no value to hand out.
    { "probe answers success with no size", [] { Emu::FailService ("GetVariable", EFI_SUCCESS); }, EFI_NOT_FOUND },
  };
  for (const CASE &Case : Cases) {
    SCOPED_TRACE (Case.Name);
    // An earlier case may have erased the variable or switched the service off, so both are put
    // back before the next failure is arranged.
    Emu::SetPlatformLang ("en-US");
    Emu::SetVariableServicesAvailable (true);
    Case.Arrange ();
    VOID  *Value = Untouched;
    UINTN Size   = UntouchedSize;
    EXPECT_EQ (GetEfiGlobalVariable2 (u"PlatformLang", &Value, &Size), Case.Expected);
    EXPECT_EQ (Value, Untouched);
    EXPECT_EQ (Size, UntouchedSize);
    // Checked after every case, so a buffer taken before a failure would show as a leak.
    EXPECT_EQ (Emu::PoolStats ().Outstanding, 0u);
  }
}

// The read after a good probe fails (the variable went or grew in between): that failure is the answer,
// and nothing is handed out.
TEST_F (BaseOnPlatform, GetVariable2AnswersAFailedSecondRead)
{
  // Static, because only a lambda without captures converts to the plain function pointer in the
  // table, and such a lambda can still reach statics.
  static EFI_GET_VARIABLE  Original;
  static UINTN             Calls;
  Emu::SetPlatformLang ("en-US");
  Original = Emu::RuntimeServices ()->GetVariable;
  // The static outlives the test, so a repeated run in the same process has to start again from
  // zero.
  Calls    = 0;
  Emu::RuntimeServices ()->GetVariable = [] (CHAR16 *Name, EFI_GUID *Guid, UINT32 *Attributes, UINTN *Size, VOID *Data) -> EFI_STATUS {
    // Call 1, the size probe, goes through to the real service; call 2, the read into the buffer,
    // fails.
    return (++Calls == 2) ? EFI_DEVICE_ERROR : Original (Name, Guid, Attributes, Size, Data);
  };
  VOID *const Untouched = reinterpret_cast<VOID *>(0x1234);
  VOID        *Value    = Untouched;
  EFI_STATUS  Status    = GetEfiGlobalVariable2 (u"PlatformLang", &Value, nullptr);
  // Put back before the expectations, so that nothing after this goes through the replacement.
  Emu::RuntimeServices ()->GetVariable = Original;
  EXPECT_EQ (Status, EFI_DEVICE_ERROR);
  // Exactly one probe and one read: a failed read is not tried again.
  EXPECT_EQ (Calls, 2u);
  EXPECT_EQ (Value, Untouched);
  // The buffer allocated between the two calls has to be freed on this path.
  EXPECT_EQ (Emu::PoolStats ().Outstanding, 0u);
}

TEST_F (BaseOnPlatform, GetVariable2RefusesMissingArgumentsWithAnAssertion)
{
  VOID     *Value = nullptr;
  EFI_GUID Vendor = gEfiGlobalVariableGuid;
  // Each call leaves out one argument, in the order in which the assertions are expected below.
  EXPECT_EQ (GetVariable2 (nullptr, &Vendor, &Value, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ (GetVariable2 (u"PlatformLang", nullptr, &Value, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ (GetVariable2 (u"PlatformLang", &Vendor, nullptr, nullptr), EFI_INVALID_PARAMETER);
  const char *UefiLib = "Library/Base/UefiLib.cpp";
  // The function name as starting point makes the search find the assertion inside GetVariable2,
  // and not an equal line earlier in the source.
  EXPECT_EQ (AssertionSites (), (std::vector<std::string>{ Site (UefiLib, "ASSERT (Name != nullptr);", "Name != ((void *) 0)", "GetVariable2 ("),
                                                           Site (UefiLib, "ASSERT (Guid != nullptr);", "Guid != ((void *) 0)", "GetVariable2 ("),
                                                           Site (UefiLib, "ASSERT (Value != nullptr);", "Value != ((void *) 0)", "GetVariable2 (") }));
  EXPECT_EQ (Emu::PoolStats ().Outstanding, 0u);
}

// ---------------------------------------------------------------------------------------------
// Protocol notifications

const EFI_GUID kWatchedGuid = { 0x3634B8F9, 0xD032, 0x4F21, { 0xA9, 0x89, 0x31, 0xAD, 0xF0, 0x5F, 0x00, 0x12 } };

// Passed to RecordNotify as its context. Registration is filled in when the event is created, and
// the callback then uses it as its search key; Seen has room for four interfaces.
struct NOTIFY_LOG {
  UINTN    Calls;
  VOID     *Registration;
  VOID     *Seen[4];
  UINTN    SeenCount;
  EFI_TPL  Tpl;
};

// Looking up by registration answers one newly installed interface at a time, so the loop runs
// until LocateProtocol reports an error. Finding none is normal: the first call comes before
// anything is installed. The count keeps the writes inside Seen.
VOID EFIAPI RecordNotify (IN EFI_EVENT Event, IN VOID *Context)
{
  (VOID)Event;
  auto *Log = static_cast<NOTIFY_LOG *>(Context);
  Log->Calls++;
  // Read inside the callback, because the level that matters is the one the event runs at, not
  // that of the test.
  Log->Tpl = Emu::CurrentTpl ();
  VOID *Interface = nullptr;
  while (!EFI_ERROR (gBS->LocateProtocol (const_cast<EFI_GUID *>(&kWatchedGuid), Log->Registration, &Interface)) && (Log->SeenCount < 4)) {
    Log->Seen[Log->SeenCount++] = Interface;
  }
}

TEST_F (BaseOnPlatform, ProtocolNotifyEventRunsOnceAtOnceAndThenPerInstallation)
{
  NOTIFY_LOG Log = {};
  // Log.Registration is passed as the output, so the callback finds its key in the very log it
  // gets as context.
  EFI_EVENT  Event = EfiCreateProtocolNotifyEvent (const_cast<EFI_GUID *>(&kWatchedGuid), TPL_CALLBACK, RecordNotify, &Log, &Log.Registration);
  ASSERT_NE (Event, nullptr);
  EXPECT_NE (Log.Registration, nullptr);
  EXPECT_EQ (Log.Calls, 1u);  // the kick, with the protocol still absent
  EXPECT_EQ (Log.Tpl, (EFI_TPL)TPL_CALLBACK);
  EXPECT_EQ (Log.SeenCount, 0u);

  // Only the two different addresses matter; nothing is called through these interfaces.
  static UINT8 First, Second;
  Emu::InstallProtocol (kWatchedGuid, &First);
  Emu::InstallProtocol (kWatchedGuid, &Second);
  // One call at creation and one for each of the two installations.
  EXPECT_EQ (Log.Calls, 3u);
  ASSERT_EQ (Log.SeenCount, 2u);
  // Each interface is seen once and in order of installation, so the second call did not get the
  // first interface again.
  EXPECT_EQ (Log.Seen[0], &First);
  EXPECT_EQ (Log.Seen[1], &Second);
  // Log lives on the stack: an event left open could later call RecordNotify with a dead context.
  EXPECT_EQ (gBS->CloseEvent (Event), EFI_SUCCESS);
}

TEST_F (BaseOnPlatform, ProtocolNotifyEventFailuresLeaveNothingBehind)
{
  // ClosedEvents is what the failing creation has to clean up: nothing when no event was made, one
  // when the event exists but its registration fails.
  struct CASE {
    const char  *Service;
    UINTN       ClosedEvents;
  };
  const CASE Cases[] = { { "CreateEvent", 0 }, { "RegisterProtocolNotify", 1 } };
  for (const CASE &Case : Cases) {
    SCOPED_TRACE (Case.Service);
    // Drops the assertion of the previous round, so that the list below holds this case's alone.
    Emu::ClearStatusCodes ();
    // The call counter keeps running across the cases, so only the difference from here counts.
    UINTN Closes = Emu::CallCount ("CloseEvent");
    ASSERT_TRUE (Emu::FailService (Case.Service, EFI_OUT_OF_RESOURCES));
    NOTIFY_LOG Log          = {};
    // A marker value: on failure the caller's registration must not be written.
    VOID       *Registration = reinterpret_cast<VOID *>(0x99);
    EXPECT_EQ (EfiCreateProtocolNotifyEvent (const_cast<EFI_GUID *>(&kWatchedGuid), TPL_CALLBACK, RecordNotify, &Log, &Registration), nullptr);
    EXPECT_EQ (Registration, reinterpret_cast<VOID *>(0x99));
    // No notification may run, not even the first one that a successful creation brings.
    EXPECT_EQ (Log.Calls, 0u);
    EXPECT_EQ (Emu::CallCount ("CloseEvent") - Closes, Case.ClosedEvents);
    EXPECT_EQ (AssertionTexts (), (std::vector<std::string>{ "!EFI_ERROR (Status)" }));
    // The asserted text is the same for both services; the status that was returned appears only
    // in the debug output.
    EXPECT_THAT (Emu::DebugText (), HasSubstr ("ASSERT_EFI_ERROR (Status = Out of Resources)"));
  }
}

// A missing argument is asserted at its own line, and no event is made.
TEST_F (BaseOnPlatform, ProtocolNotifyEventRefusesMissingArgumentsWithAnAssertion)
{
  NOTIFY_LOG Log          = {};
  VOID       *Registration = nullptr;
  // Compared at the end to show that none of the three calls made an event.
  UINTN      Events       = Emu::EventCount ();
  EXPECT_EQ (EfiCreateProtocolNotifyEvent (nullptr, TPL_CALLBACK, RecordNotify, &Log, &Registration), nullptr);
  EXPECT_EQ (EfiCreateProtocolNotifyEvent (const_cast<EFI_GUID *>(&kWatchedGuid), TPL_CALLBACK, nullptr, &Log, &Registration), nullptr);
  EXPECT_EQ (EfiCreateProtocolNotifyEvent (const_cast<EFI_GUID *>(&kWatchedGuid), TPL_CALLBACK, RecordNotify, &Log, nullptr), nullptr);
  const char *UefiLib = "Library/Base/UefiLib.cpp";
  const char *Function = "EfiCreateProtocolNotifyEvent (";
  EXPECT_EQ (AssertionSites (), (std::vector<std::string>{ Site (UefiLib, "ASSERT (ProtocolGuid != nullptr);", "ProtocolGuid != ((void *) 0)", Function),
                                                           Site (UefiLib, "ASSERT (NotifyFunction != nullptr);", "NotifyFunction != ((void *) 0)", Function),
                                                           Site (UefiLib, "ASSERT (Registration != nullptr);", "Registration != ((void *) 0)", Function) }));
  EXPECT_EQ (Emu::EventCount (), Events);
}

// A shift by 63 is a shift; from 64 on it is asserted (and answers what the shift would leave).
TEST_F (BaseOnPlatform, ShiftsAreAssertedFrom64On)
{
  EXPECT_EQ (LShiftU64 (1, 63), 0x8000000000000000ULL);
  EXPECT_EQ (RShiftU64 (0x8000000000000000ULL, 63), 1u);
  // The sign bit is copied into all 63 freed places, which gives all ones.
  EXPECT_EQ (ARShiftU64 (0x8000000000000000ULL, 63), MAX_UINT64);
  // Checked before the larger counts, so that an assertion at 63 cannot hide among the three
  // expected below.
  EXPECT_TRUE (AssertionTexts ().empty ());
  EXPECT_EQ (LShiftU64 (1, 64), 0u);
  EXPECT_EQ (RShiftU64 (1, 64), 0u);
  EXPECT_EQ (ARShiftU64 (1, 64), 0u);
  EXPECT_EQ (AssertionTexts (), (std::vector<std::string>{ "Count < 64", "Count < 64", "Count < 64" }));
}

// ---------------------------------------------------------------------------------------------
// Languages

TEST_F (BaseOnPlatform, BestLanguage)
{
  // First, Second and Third are lists of wanted languages in falling priority. Iso639 chooses the
  // format: codes of three letters run together, so that "engfra" is eng and fra, or tags
  // separated by semicolons.
  struct CASE {
    const char  *Supported;
    bool        Iso639;
    const char  *First;
    const char  *Second;
    const char  *Third;
    const char  *Best;  // nullptr: none
  };
  // A wanted tag is compared with whole entries, then shortened from the right. "zh-Hant-TW" is
  // not supported, so it becomes "zh-Hant", which is. "fr-BE" becomes "fr" and matches the entry
  // "fr", not the start of "fr-FR". In the rows about letter case, the carriage return 0x0D and
  // '-' 0x2D differ only in bit 5, yet must not match.
  const CASE Cases[] = {
    { "en-US;fr-FR",   false, "fr-FR",       nullptr,  nullptr,       "fr-FR" },
    { "en-US;fr-FR",   false, "de-DE",       "en-US",  nullptr,       "en-US" },
    { "en-US;fr-FR",   false, "",            "",       "en-US;fr-FR", "en-US" },  // the supported list as last resort
    { "en;fr",         false, "fr-CA",       nullptr,  nullptr,       "fr"    },  // shortened at '-'
    { "en;zh-Hant",    false, "zh-Hant-TW",  nullptr,  nullptr,       "zh-Hant" },
    { "en-US",         false, "en",          nullptr,  nullptr,       nullptr },  // never lengthened
    // RFC 4646 tags compare case-insensitively; the supported list's spelling comes back.
    { "en-US",         false, "en-us",       nullptr,  nullptr,       "en-US" },
    { "en-US;fr-FR",   false, "FR-fr",       nullptr,  nullptr,       "fr-FR" },
    { "EN;fr",         false, "en-GB",       nullptr,  nullptr,       "EN"    },
    // Only letters have a case: characters one bit 5 apart that are no letters stay different.
    { "en-US",         false, "en\rUS",      nullptr,  nullptr,       nullptr },
    { "x@;[z]",        false, "x`;{z}",      nullptr,  nullptr,       nullptr },
    { "x[",            false, "x{",          nullptr,  nullptr,       nullptr },  // '{' is the first character past z
    { "xz",            false, "xZ",          nullptr,  nullptr,       "xz"    },  // z is the last letter
    { "x\xC1",         false, "x\xE1",        nullptr,  nullptr,       nullptr },
    { "en-US;fr-FR",   false, "de;fr-FR",    nullptr,  nullptr,       "fr-FR" },  // later entries of a list
    { "en-US;;fr-FR",  false, ";;fr-FR;",    nullptr,  nullptr,       "fr-FR" },  // empty entries skipped
    { "fr-FR;fr",      false, "fr-BE",       nullptr,  nullptr,       "fr"    },
    { "en-US",         false, "-US",         nullptr,  nullptr,       nullptr },
    { "en-US",         false, nullptr,       nullptr,  nullptr,       nullptr },  // no candidates at all
    { "",              false, "en-US",       nullptr,  nullptr,       nullptr },
    { "engfra",        true,  "fra",         nullptr,  nullptr,       "fra"   },
    { "engfra",        true,  "deufra",      nullptr,  nullptr,       "fra"   },
    { "engfra",        true,  "fr",          "eng",    nullptr,       "eng"   },  // a short code matches nothing
    { "engfr",         true,  "fr",          nullptr,  nullptr,       "fr"    },
  };
  for (const CASE &Case : Cases) {
    SCOPED_TRACE (std::string (Case.Supported) + " <- " + (Case.First ? Case.First : "(none)"));
    // The candidates are variable arguments ended by a null, so a null First already ends the
    // list. The last null ends it when all three are given.
    CHAR8 *Best = GetBestLanguage (Case.Supported, Case.Iso639, Case.First, Case.Second, Case.Third, nullptr);
    if (Case.Best == nullptr) {
      EXPECT_EQ (Best, nullptr);
      // Without a result there is no string to compare and no block to free.
      continue;
    }
    ASSERT_NE (Best, nullptr);
    EXPECT_STREQ (Best, Case.Best);
    // The answer is a copy of just the matched entry with its terminator, which the caller frees,
    // and not a pointer into the supported list.
    EXPECT_EQ (Emu::PoolBlockSize (Best), std::strlen (Case.Best) + 1);
    FreePool (Best);
  }
}

TEST_F (BaseOnPlatform, BestLanguageWithoutPoolOrSupportedList)
{
  // The first call finds a match but has no memory for the copy.
  Emu::FailAllocation (1);
  EXPECT_EQ (GetBestLanguage ("en-US", FALSE, "en-US", nullptr), nullptr);
  EXPECT_EQ (GetBestLanguage (nullptr, FALSE, "en-US", nullptr), nullptr);
  // Only the missing supported list is asserted. The failed allocation before it is answered with
  // null alone.
  EXPECT_EQ (AssertionSites (), (std::vector<std::string>{ Site ("Library/Base/UefiLib.cpp", "ASSERT (SupportedLanguages != nullptr);",
                                                                 "SupportedLanguages != ((void *) 0)") }));
}

// ---------------------------------------------------------------------------------------------
// HOB list

TEST_F (BaseOnPlatform, HobLibFindsThePlatformsHobList)
{
  const EFI_GUID Name   = { 0xAAAAAAAA, 0xBBBB, 0xCCCC, { 1, 1, 2, 3, 5, 8, 13, 21 } };
  const UINT32   Data[] = { 0x80000000, 0 };
  Emu::AddGuidHob (Name, Data, sizeof (Data));
  // SetUp runs only the two service table constructors, so the HOB library's own must run here
  // before the look-up.
  ASSERT_EQ (HobLibConstructor (Emu::ImageHandle (), Emu::SystemTable ()), EFI_SUCCESS);
  EXPECT_EQ (GetHobList (), Emu::HobList ());
  VOID *Hob = GetFirstGuidHob (&Name);
  ASSERT_NE (Hob, nullptr);
  // The data is 8 bytes long, which fits the 8-byte granularity of HOBs, so the size comes back
  // without padding.
  EXPECT_EQ (GET_GUID_HOB_DATA_SIZE (Hob), sizeof (Data));
  EXPECT_EQ (*static_cast<UINT32 *>(GET_GUID_HOB_DATA (Hob)), 0x80000000u);
  EXPECT_TRUE (Emu::Assertions ().empty ());
}

// Without a HOB list the constructor and each later lookup say so in the log; the lookup finds
// nothing.
TEST_F (BaseOnPlatform, HobLibAssertsWhenTheListIsMissing)
{
  // A copy whose count of zero hides the configuration tables, and with them the HOB list, while
  // the real system table stays intact.
  EFI_SYSTEM_TABLE NoTables      = *Emu::SystemTable ();
  NoTables.NumberOfTableEntries = 0;
  EXPECT_EQ (HobLibConstructor (Emu::ImageHandle (), &NoTables), EFI_SUCCESS);
  EXPECT_EQ (AssertionTexts (), (std::vector<std::string>{ "mHobList != ((void *) 0)" }));

  const EFI_GUID Name = { 0xAAAAAAAA, 0xBBBB, 0xCCCC, { 1, 1, 2, 3, 5, 8, 13, 21 } };
  EXPECT_EQ (GetFirstGuidHob (&Name), nullptr);
  const std::string Hob = "Library/Base/Hob.cpp";
  // The same assertion text stands in two functions, so the function name is needed to find the
  // right line for each. The second entry comes from the look-up, which goes through GetHobList.
  EXPECT_EQ (AssertionSites (), (std::vector<std::string>{ Site (Hob, "ASSERT (mHobList != nullptr);", "mHobList != ((void *) 0)", "HobLibConstructor ("),
                                                           Site (Hob, "ASSERT (mHobList != nullptr);", "mHobList != ((void *) 0)", "GetHobList (") }));
}

// ---------------------------------------------------------------------------------------------
// HII services

TEST_F (BaseOnPlatform, HiiServicesConstructorAssertsEachMissingRequiredProtocol)
{
  // All five are taken away, though only the first three are required: font and image must stay
  // null without an assertion.
  for (const EFI_GUID *Guid : { &gEfiHiiStringProtocolGuid, &gEfiHiiDatabaseProtocolGuid, &gEfiHiiConfigRoutingProtocolGuid,
                                &gEfiHiiFontProtocolGuid, &gEfiHiiImageProtocolGuid })
  {
    Emu::RemoveProtocol (*Guid);
  }
  EXPECT_EQ (UefiHiiServicesLibConstructor (Emu::ImageHandle (), Emu::SystemTable ()), EFI_SUCCESS);
  EXPECT_EQ (gHiiString, nullptr);
  EXPECT_EQ (gHiiDatabase, nullptr);
  EXPECT_EQ (gHiiConfigRouting, nullptr);
  EXPECT_EQ (gHiiFont, nullptr);
  EXPECT_EQ (gHiiImage, nullptr);
  // The three texts are equal and do not tell which protocol was missing, so the line numbers are
  // compared as well.
  EXPECT_EQ (AssertionTexts (), (std::vector<std::string>{ "!EFI_ERROR (Status)", "!EFI_ERROR (Status)", "!EFI_ERROR (Status)" }));
  std::vector<UINT32> Lines;
  for (const Emu::ASSERTION &Assertion : Emu::Assertions ()) {
    EXPECT_NE (Assertion.File.find ("UefiHiiServicesLib"), std::string::npos) << Assertion.File;
    Lines.push_back (Assertion.Line);
  }
  std::vector<UINT32> LookUps;
  for (const char *Guid : { "Locate (&gEfiHiiStringProtocolGuid", "Locate (&gEfiHiiDatabaseProtocolGuid", "Locate (&gEfiHiiConfigRoutingProtocolGuid" }) {
    LookUps.push_back (TestSource::SourceLine ("Library/Base/UefiHiiServicesLib.cpp", Guid));
  }
  // The vectors are compared in order, so the look-ups also have to happen in this order: string,
  // database, routing.
  EXPECT_EQ (Lines, LookUps) << "each required protocol is reported at the line of its look-up";
}

TEST_F (BaseOnPlatform, HiiServicesConstructorTakesWhatIsInstalled)
{
  // The platform's own instances go first, so that a look-up can only find the tables installed
  // below.
  for (const EFI_GUID *Guid : { &gEfiHiiStringProtocolGuid, &gEfiHiiDatabaseProtocolGuid, &gEfiHiiConfigRoutingProtocolGuid,
                                &gEfiHiiFontProtocolGuid, &gEfiHiiImageProtocolGuid })
  {
    Emu::RemoveProtocol (*Guid);
  }
  // Only looked up here, never called: plain tables of the right size do.
  static EFI_HII_STRING_PROTOCOL          String;
  static EFI_HII_DATABASE_PROTOCOL        Database;
  static EFI_HII_CONFIG_ROUTING_PROTOCOL  Routing;
  static EFI_HII_FONT_PROTOCOL            Font;
  Emu::InstallProtocol (gEfiHiiStringProtocolGuid, &String);
  Emu::InstallProtocol (gEfiHiiDatabaseProtocolGuid, &Database);
  Emu::InstallProtocol (gEfiHiiConfigRoutingProtocolGuid, &Routing);
  Emu::InstallProtocol (gEfiHiiFontProtocolGuid, &Font);
  EXPECT_EQ (UefiHiiServicesLibConstructor (Emu::ImageHandle (), Emu::SystemTable ()), EFI_SUCCESS);
  EXPECT_EQ (gHiiString, &String);
  EXPECT_EQ (gHiiDatabase, &Database);
  EXPECT_EQ (gHiiConfigRouting, &Routing);
  EXPECT_EQ (gHiiFont, &Font);
  EXPECT_EQ (gHiiImage, nullptr);  // optional
  EXPECT_TRUE (Emu::Assertions ().empty ());
}

// ---------------------------------------------------------------------------------------------
// PCD

const EFI_GUID kTokenSpace = { 0xC51F1883, 0xDF00, 0x4F6A, { 0x08, 0xA0, 0x36, 0x9F, 0x60, 0x98, 0xFD, 0xAF } };

// A second token space, because a token number counts only within its space: 0x30000018 exists
// only here, and 0x30000017 only in kTokenSpace.
const EFI_GUID kOtherSpace = { 0x01234567, 0x89AB, 0xCDEF, { 0, 1, 2, 3, 4, 5, 6, 7 } };

TEST_F (BaseOnPlatform, PcdReadsOnlyTokensTheDatabaseHas)
{
  // The tokens have gaps between them, so that 0x30000018 lies inside the range of kTokenSpace
  // without being in it.
  Emu::SetPcd64 (kTokenSpace, 0x30000001, 0x1111);
  Emu::SetPcd64 (kTokenSpace, 0x30000017, 0xFFE00000ULL);
  Emu::SetPcd64 (kTokenSpace, 0x30000020, 0x2222);
  Emu::SetPcd64 (kOtherSpace, 0x30000018, 0x3333);
  // Value is 0 where the token is absent; all stored values are nonzero, so the two cannot be
  // confused.
  struct CASE {
    const char      *Name;
    const EFI_GUID  *Space;
    UINTN           Token;
    UINT64          Value;
  };
  const CASE Cases[] = {
    { "first token",                    &kTokenSpace, 0x30000001, 0x1111        },
    { "a token between others",         &kTokenSpace, 0x30000017, 0xFFE00000ULL },
    { "last token",                     &kTokenSpace, 0x30000020, 0x2222        },
    { "unknown in a known space",       &kTokenSpace, 0x30000018, 0             },
    { "known only in another space",    &kOtherSpace, 0x30000017, 0             },
    { "token 0 is never a token",       &kTokenSpace, 0,          0             },
  };
  for (const CASE &Case : Cases) {
    SCOPED_TRACE (Case.Name);
    EXPECT_EQ (LibPcdGetEx64 (Case.Space, Case.Token), Case.Value);
  }
  // The database was never asked for a token it does not have (OVMF would assert there).
  EXPECT_EQ (Emu::UnknownPcdReads (), 0u);
}

TEST_F (BaseOnPlatform, PcdInAnEmptyOrMissingDatabaseReadsZero)
{
  EXPECT_EQ (LibPcdGetEx64 (&kTokenSpace, 0x30000017), 0u);
  // Zero must come from finding the token absent, not from asking the database for it.
  EXPECT_EQ (Emu::UnknownPcdReads (), 0u);
  Emu::SetPcd64 (kTokenSpace, 0x30000017, 0x1234);
  // The value is stored by now, so the zero below is due to the missing protocol and not to an
  // empty database.
  Emu::RemoveProtocol (gEfiPcdProtocolGuid);
  EXPECT_EQ (LibPcdGetEx64 (&kTokenSpace, 0x30000017), 0u);
}

}  // namespace

namespace {

// ---------------------------------------------------------------------------------------------
// What the plain helpers assert when they have to bend a result

TEST_F (BaseOnPlatform, BentResultsAreAsserted)
{
  // Result is the bent value the caller still gets, and Assertion the full site text, line
  // included, that must be recorded with it. Results are widened to UINT64 so that one table
  // serves all helpers.
  struct CASE {
    const char              *Name;
    std::function<UINT64 ()> Call;
    UINT64                  Result;
    std::string             Assertion;   // empty: none
  };
  // 0x0142 does not fit into one byte; only its low byte 0x42 is left after narrowing.
  const CHAR16 Polish[] = { u'A', 0x0142, 0 };
  const std::string Overflow = Site ("Library/Base/BaseString.cpp", "ASSERT (!Overflows);", "!Overflows");
  const std::string Arith    = "Library/Base/BaseArith.cpp";
  // Both overflow rows pass 2^64, one more than the largest value, and get MAX_UINT64. The last
  // row reaches the same MAX_UINT64 without overflow, so only the assertion tells the two apart.
  const CASE Cases[] = {
    { "hex overflow", [] { return StrHexToUint64 (u"10000000000000000"); }, MAX_UINT64, Overflow },
    { "decimal overflow", [] { return (UINT64)AsciiStrDecimalToUintn ("18446744073709551616"); }, MAX_UINT64, Overflow },
    { "narrowed character", [&Polish] {
        // Room for 'A', the narrowed character and the terminator.
        CHAR8 Narrow[3];
        UnicodeStrToAsciiStr (Polish, Narrow);
        // The cast to UINT8 comes first because CHAR8 may be signed, and a byte from 0x80 on would
        // otherwise widen with its sign.
        return (UINT64)(UINT8)Narrow[1];
      }, 0x42, Site ("Library/Base/BaseString.cpp", "ASSERT (Fits);", "Fits") },
    { "left shift by 64", [] { return LShiftU64 (1, 64); }, 0, Site (Arith, "ASSERT (Count < 64);", "Count < 64", "EFIAPI LShiftU64 (") },
    { "right shift by 64", [] { return RShiftU64 (1, 64); }, 0, Site (Arith, "ASSERT (Count < 64);", "Count < 64", "EFIAPI RShiftU64 (") },
    { "zero divisor", [] { return DivU64x32 (7, 0); }, 0, Site (Arith, "ASSERT (Divisor != 0);", "Divisor != 0") },
    { "in range", [] { return StrHexToUint64 (u"ffffffffffffffff"); }, MAX_UINT64, "" },
  };
  for (const CASE &Case : Cases) {
    SCOPED_TRACE (Case.Name);
    // Each row is judged by its own assertions alone, which matters most for the last one, where
    // none may appear.
    Emu::ClearStatusCodes ();
    EXPECT_EQ (Case.Call (), Case.Result);
    if (Case.Assertion.empty ()) {
      EXPECT_TRUE (AssertionTexts ().empty ());
    } else {
      // The list must hold exactly this one site, so a helper that asserts twice for one bent
      // result fails too.
      EXPECT_EQ (AssertionSites (), (std::vector<std::string>{ Case.Assertion }));
    }
  }
}

}  // namespace
