// The variable store: statuses, the size probe, attributes, protection, capacity, enumeration.
#include "Platform/Emulator/EmuTest.h"

#include <string>
#include <vector>

namespace {

using Emu::EmulatorTest;

// The vendors differ in the last byte alone, so the cases with a shared name check that the whole
// GUID takes part in the lookup.
EFI_GUID mVendor = { 0x2b1f6e0c, 0x6f4a, 0x4d0e, { 0x8e, 0x2a, 0x51, 0x3c, 0x7d, 0x90, 0x11, 0x01 } };
EFI_GUID mOther  = { 0x2b1f6e0c, 0x6f4a, 0x4d0e, { 0x8e, 0x2a, 0x51, 0x3c, 0x7d, 0x90, 0x11, 0x02 } };

constexpr UINT32 NV_BS    = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;
constexpr UINT32 NV_BS_RT = NV_BS | EFI_VARIABLE_RUNTIME_ACCESS;
constexpr UINT32 BS       = EFI_VARIABLE_BOOTSERVICE_ACCESS;

class VariableTest : public EmulatorTest {
protected:
  EFI_RUNTIME_SERVICES *Rt = Emu::RuntimeServices ();

  // Empty Data is sent as size 0 with a null pointer, which deletes the variable. Data is taken by
  // value because SetVariable wants a pointer to non-const.
  EFI_STATUS Set (const CHAR16 *Name, UINT32 Attributes, std::vector<UINT8> Data, EFI_GUID *Guid = &mVendor)
  {
    return Rt->SetVariable (const_cast<CHAR16 *> (Name), Guid, Attributes, Data.size (), Data.empty () ? nullptr : Data.data ());
  }

  // Size goes both ways: room in the buffer on entry, length of the data on return.
  EFI_STATUS Get (const CHAR16 *Name, UINTN *Size, VOID *Data, UINT32 *Attributes = nullptr)
  {
    return Rt->GetVariable (const_cast<CHAR16 *> (Name), &mVendor, Attributes, Size, Data);
  }
};

TEST_F (VariableTest, GetProbesTheSizeThenReads)
{
  // Attributes 7 is non-volatile, boot-service and runtime access together, 1 + 2 + 4.
  Emu::PutVariable (u"ApeiConfig", mVendor, 7, { 1, 2, 3, 4, 5 });
  UINTN Size = 0;
  EXPECT_EQ (Get (u"ApeiConfig", &Size, nullptr), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ (Size, 5u);
  Size = 4;
  UINT8 Buffer[8] = {};
  EXPECT_EQ (Get (u"ApeiConfig", &Size, Buffer), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ (Size, 5u);
  EXPECT_EQ (Buffer[0], 0) << "nothing is copied into a buffer that is too small";

  // The last call left 5 in Size, so the real buffer size has to be put back before the read.
  Size = sizeof (Buffer);
  UINT32 Attributes = 0;
  ASSERT_EQ (Get (u"ApeiConfig", &Size, Buffer, &Attributes), EFI_SUCCESS);
  EXPECT_EQ (Size, 5u);
  EXPECT_EQ (Attributes, 7u);
  EXPECT_EQ (std::vector<UINT8> (Buffer, Buffer + 5), (std::vector<UINT8> { 1, 2, 3, 4, 5 }));
  // Attributes are optional.
  Size = sizeof (Buffer);
  EXPECT_EQ (Get (u"ApeiConfig", &Size, Buffer, nullptr), EFI_SUCCESS);
}

// A variable without data (only the platform can make one: a write of size 0 deletes) reads as size 0.
TEST_F (VariableTest, AVariableWithoutDataReadsAsEmpty)
{
  Emu::PutVariable (u"Empty", mVendor, 7, std::vector<UINT8> ());
  UINT8  Buffer[4] = { 0xAA, 0xAA, 0xAA, 0xAA };
  UINTN  Size = sizeof (Buffer);
  UINT32 Attributes = 0;
  ASSERT_EQ (Get (u"Empty", &Size, Buffer, &Attributes), EFI_SUCCESS);
  EXPECT_EQ (Size, 0u);
  EXPECT_EQ (Attributes, 7u);
  EXPECT_EQ (Buffer[0], 0xAA);
  // No room is enough for no data, so this is a success and not EFI_BUFFER_TOO_SMALL.
  Size = 0;
  EXPECT_EQ (Get (u"Empty", &Size, Buffer), EFI_SUCCESS);
}

TEST_F (VariableTest, GetStatuses)
{
  UINTN Size = 0;
  UINT8 Byte;
  EXPECT_EQ (Get (u"Missing", &Size, nullptr), EFI_NOT_FOUND);
  Emu::PutVariable (u"Here", mOther, NV_BS, { 9 });
  EXPECT_EQ (Get (u"Here", &Size, nullptr), EFI_NOT_FOUND) << "another vendor's variable";
  Emu::PutVariable (u"Here", mVendor, NV_BS, { 9 });
  Size = 1;
  EXPECT_EQ (Get (u"Here", &Size, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ (Get (u"Here", nullptr, &Byte), EFI_INVALID_PARAMETER);
  EXPECT_EQ (Get (u"", &Size, &Byte), EFI_NOT_FOUND) << "no variable has an empty name (OVMF answers so)";
  EXPECT_EQ (Rt->GetVariable (nullptr, &mVendor, nullptr, &Size, &Byte), EFI_INVALID_PARAMETER);
  EXPECT_EQ (Rt->GetVariable (const_cast<CHAR16 *> (u"Here"), nullptr, nullptr, &Size, &Byte), EFI_INVALID_PARAMETER);
}

struct SET_CASE {
  const char          *Name;
  UINT32              Attributes;
  std::vector<UINT8>  Data;
  EFI_STATUS          Expected;
};

// Each case against an empty store.
TEST_F (VariableTest, SetStatuses)
{
  const SET_CASE Cases[] = {
    { "new volatile", BS, { 1 }, EFI_SUCCESS },
    { "new with runtime access", NV_BS_RT, { 1 }, EFI_SUCCESS },
    { "runtime without boot-service access", EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_RUNTIME_ACCESS, { 1 },
      EFI_INVALID_PARAMETER },
    { "no access at all", EFI_VARIABLE_NON_VOLATILE, { 1 }, EFI_INVALID_PARAMETER },
    { "unknown attribute bit", NV_BS | 0x100, { 1 }, EFI_INVALID_PARAMETER },
    { "authenticated write", NV_BS | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS, { 1 }, EFI_INVALID_PARAMETER },
    { "hardware error record without runtime", NV_BS | EFI_VARIABLE_HARDWARE_ERROR_RECORD, { 1 }, EFI_INVALID_PARAMETER },
    { "delete a missing one", NV_BS, {}, EFI_NOT_FOUND },
    { "delete a missing one by attributes 0", 0, { 1 }, EFI_NOT_FOUND },
  };
  for (const SET_CASE &Case : Cases) {
    // Empties the store so that a variable made by one case cannot turn the next into a rewrite or
    // a delete. Rt is used on after it, so a Reset must leave the service table where it is.
    Emu::Reset ();
    EXPECT_EQ (Set (u"Var", Case.Attributes, Case.Data), Case.Expected) << Case.Name;
    // A refused write must leave nothing behind; the two deletes end without a variable as well.
    EXPECT_EQ (Emu::FindVariable (u"Var", mVendor).has_value (), Case.Expected == EFI_SUCCESS) << Case.Name;
  }
  UINT8 Byte = 0;
  // A null pointer with size 1 is an error, whereas with size 0 it deletes.
  EXPECT_EQ (Rt->SetVariable (const_cast<CHAR16 *> (u"Var"), &mVendor, NV_BS, 1, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ (Rt->SetVariable (const_cast<CHAR16 *> (u""), &mVendor, NV_BS, 1, &Byte), EFI_INVALID_PARAMETER);
  EXPECT_EQ (Rt->SetVariable (const_cast<CHAR16 *> (u"Var"), nullptr, NV_BS, 1, &Byte), EFI_INVALID_PARAMETER);
}

TEST_F (VariableTest, RewriteKeepsAttributesAndSizeZeroDeletes)
{
  ASSERT_EQ (Set (u"Var", NV_BS, { 1, 2 }), EFI_SUCCESS);
  EXPECT_EQ (Set (u"Var", NV_BS_RT, { 3 }), EFI_INVALID_PARAMETER) << "attributes of an existing variable stay";
  ASSERT_EQ (Set (u"Var", NV_BS, { 3, 4, 5 }), EFI_SUCCESS);
  EXPECT_EQ (Emu::FindVariable (u"Var", mVendor)->Data, (std::vector<UINT8> { 3, 4, 5 }));
  // The append flag asks for an operation and is not an attribute of the variable: it does not
  // count as a mismatch and is not stored.
  ASSERT_EQ (Set (u"Var", NV_BS | EFI_VARIABLE_APPEND_WRITE, { 6 }), EFI_SUCCESS);
  EXPECT_EQ (Emu::FindVariable (u"Var", mVendor)->Data, (std::vector<UINT8> { 3, 4, 5, 6 }));
  EXPECT_EQ (Emu::FindVariable (u"Var", mVendor)->Attributes, NV_BS);
  // A delete by size 0 must name the stored attributes, while attributes 0 below delete regardless
  // of them, even with data given.
  EXPECT_EQ (Set (u"Var", BS, {}), EFI_INVALID_PARAMETER) << "delete with other attributes";
  ASSERT_EQ (Set (u"Var", NV_BS, {}), EFI_SUCCESS);
  EXPECT_FALSE (Emu::FindVariable (u"Var", mVendor).has_value ());
  ASSERT_EQ (Set (u"Var", NV_BS, { 1 }), EFI_SUCCESS);
  ASSERT_EQ (Set (u"Var", 0, { 1 }), EFI_SUCCESS) << "attributes 0 delete too";
  EXPECT_FALSE (Emu::FindVariable (u"Var", mVendor).has_value ());
}

TEST_F (VariableTest, WriteProtectionOfTheStoreOrOneVariable)
{
  // The protection is kept by name and vendor and takes hold before the variable exists.
  Emu::WriteProtectVariable (u"Locked", mVendor);
  EXPECT_EQ (Set (u"Locked", NV_BS, { 1 }), EFI_WRITE_PROTECTED);
  EXPECT_EQ (Set (u"Locked", NV_BS, { 1 }, &mOther), EFI_SUCCESS) << "same name, other vendor";
  EXPECT_EQ (Set (u"Free", NV_BS, { 1 }), EFI_SUCCESS);
  Emu::WriteProtectStore (true);
  EXPECT_EQ (Set (u"Free", NV_BS, { 2 }), EFI_WRITE_PROTECTED);
  EXPECT_EQ (Set (u"Free", NV_BS, {}), EFI_WRITE_PROTECTED);
  EXPECT_EQ (Emu::FindVariable (u"Free", mVendor)->Data, (std::vector<UINT8> { 1 }));
  UINTN Size = 1;
  UINT8 Byte;
  EXPECT_EQ (Get (u"Free", &Size, &Byte), EFI_SUCCESS) << "reading goes on";
  Emu::WriteProtectStore (false);
  // Both locks have to go: the store's and the variable's own.
  Emu::WriteProtectVariable (u"Locked", mVendor, false);
  EXPECT_EQ (Set (u"Locked", NV_BS, { 1 }), EFI_SUCCESS);
}

TEST_F (VariableTest, FullStoreAnswersOutOfResources)
{
  // Three letters and the terminating zero at 2 bytes each, 8 in all.
  const UINTN NameBytes = sizeof (u"Big");
  // Room for exactly one record with 100 bytes of data, so 101 is the smallest size that must
  // fail.
  Emu::SetStoreCapacity (NameBytes + 100 + Emu::VARIABLE_RECORD_OVERHEAD);
  EXPECT_EQ (Set (u"Big", NV_BS, std::vector<UINT8> (101)), EFI_OUT_OF_RESOURCES);
  ASSERT_EQ (Set (u"Big", NV_BS, std::vector<UINT8> (100)), EFI_SUCCESS);
  EXPECT_EQ (Emu::StoreBytesUsed (), NameBytes + 100 + Emu::VARIABLE_RECORD_OVERHEAD);
  // Old and new records together would not fit, so the old one's bytes must be given back in the
  // reckoning.
  EXPECT_EQ (Set (u"Big", NV_BS, std::vector<UINT8> (90)), EFI_SUCCESS) << "a rewrite replaces the old record";
  // The shorter rewrite freed 10 bytes. X needs 4 for its name, 1 of data and the record overhead,
  // and it is the overhead that pushes it over.
  EXPECT_EQ (Set (u"X", NV_BS, { 1 }), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ (Emu::FindVariable (u"Big", mVendor)->Data.size (), 90u);
}

TEST_F (VariableTest, NotAvailableYet)
{
  Emu::PutVariable (u"Var", mVendor, NV_BS, { 1 });
  Emu::SetVariableServicesAvailable (false);
  UINTN Size = 1;
  UINT8 Byte;
  EXPECT_EQ (Get (u"Var", &Size, &Byte), EFI_NOT_AVAILABLE_YET);
  EXPECT_EQ (Set (u"Var", NV_BS, { 2 }), EFI_NOT_AVAILABLE_YET);
  CHAR16 Name[8] = {};
  UINTN NameSize = sizeof (Name);
  EFI_GUID Guid {};
  EXPECT_EQ (Rt->GetNextVariableName (&NameSize, Name, &Guid), EFI_NOT_AVAILABLE_YET);
  Emu::SetVariableServicesAvailable (true);
  EXPECT_EQ (Get (u"Var", &Size, &Byte), EFI_SUCCESS);
  EXPECT_EQ (Byte, 1);
}

TEST_F (VariableTest, GetNextVariableNameWalksTheStore)
{
  Emu::PutVariable (u"A", mVendor, NV_BS, { 1 });
  Emu::PutVariable (u"LongerName", mOther, NV_BS, { 1 });
  // An empty name starts the walk. Its 2 bytes are too small for A, which needs 4, so the first
  // call already takes the resize path.
  std::vector<CHAR16> Name (1, 0);
  UINTN Size = Name.size () * sizeof (CHAR16);
  EFI_GUID Guid {};
  std::vector<std::u16string> Seen;
  for (;;) {
    EFI_STATUS Status = Rt->GetNextVariableName (&Size, Name.data (), &Guid);
    if (Status == EFI_BUFFER_TOO_SMALL) {
      // A size that did not grow would make the loop run for ever.
      ASSERT_GT (Size, Name.size () * sizeof (CHAR16));
      // resize keeps the name found last, which the retry needs as its starting point; LongerName
      // raises the buffer to 22 bytes.
      Name.resize (Size / sizeof (CHAR16), 0);
      continue;
    }
    if (Status == EFI_NOT_FOUND) {
      break;
    }
    ASSERT_EQ (Status, EFI_SUCCESS);
    Seen.push_back (Name.data ());
    // Size is written by the call, so the full buffer size is put back before the next one.
    Size = Name.size () * sizeof (CHAR16);
  }
  EXPECT_EQ (Seen, (std::vector<std::u16string> { u"A", u"LongerName" }));

  CHAR16 Unknown[] = u"Nope";
  Size = sizeof (Unknown);
  EXPECT_EQ (Rt->GetNextVariableName (&Size, Unknown, &Guid), EFI_INVALID_PARAMETER);
  // No zero within the 4 bytes given, so the name has no end.
  CHAR16 Unterminated[2] = { u'A', u'B' };
  Size = sizeof (Unterminated);
  EXPECT_EQ (Rt->GetNextVariableName (&Size, Unterminated, &Guid), EFI_INVALID_PARAMETER);
}

// After ExitBootServices only runtime variables are seen, and only non-volatile runtime ones written.
TEST_F (VariableTest, RuntimeViewAfterExitBootServices)
{
  Emu::PutVariable (u"BootOnly", mVendor, NV_BS, { 1 });
  Emu::PutVariable (u"Runtime", mVendor, NV_BS_RT, { 2 });
  Emu::SignalExitBootServices ();
  UINTN Size = 1;
  UINT8 Byte;
  // The variable is still stored, but without runtime access it can no longer be seen.
  EXPECT_EQ (Get (u"BootOnly", &Size, &Byte), EFI_NOT_FOUND);
  EXPECT_EQ (Get (u"Runtime", &Size, &Byte), EFI_SUCCESS);
  EXPECT_EQ (Set (u"Runtime", NV_BS_RT, { 3 }), EFI_SUCCESS);
  // Runtime access alone is not enough now; a new variable must be non-volatile too.
  EXPECT_EQ (Set (u"Volatile", BS | EFI_VARIABLE_RUNTIME_ACCESS, { 3 }), EFI_INVALID_PARAMETER);
  EXPECT_EQ (Set (u"BootOnly", NV_BS, { 3 }), EFI_INVALID_PARAMETER);
}

TEST_F (VariableTest, PlatformLangAndReboot)
{
  Emu::SetPlatformLang ("en-US");
  auto Lang = Emu::FindVariable (u"PlatformLang", gEfiGlobalVariableGuid);
  ASSERT_TRUE (Lang.has_value ());
  EXPECT_EQ (std::string (reinterpret_cast<const char *> (Lang->Data.data ())), "en-US");
  // Five characters and the terminating zero, which the string read above relies on.
  EXPECT_EQ (Lang->Data.size (), 6u);
  ASSERT_EQ (Set (u"Volatile", BS, { 1 }), EFI_SUCCESS);
  ASSERT_EQ (Set (u"Kept", NV_BS, { 2 }), EFI_SUCCESS);
  Emu::Reboot ();
  EXPECT_TRUE (Emu::FindVariable (u"Kept", mVendor).has_value ());
  // PlatformLang survives the reboot, so it must have been stored as non-volatile.
  EXPECT_TRUE (Emu::FindVariable (u"PlatformLang", gEfiGlobalVariableGuid).has_value ());
  EXPECT_FALSE (Emu::FindVariable (u"Volatile", mVendor).has_value ());
  Emu::SetPlatformLang (nullptr);
  EXPECT_FALSE (Emu::FindVariable (u"PlatformLang", gEfiGlobalVariableGuid).has_value ());
}

}  // namespace
