// Fixtures for the configuration-string, string-lookup, routing and validation tests: small IFR
// form and string packages built at run time (well formed or broken on purpose), and test drivers
// of the emulated platform that own a store and answer the routing protocol through a
// configuration access protocol of their own.
#pragma once

#include "Platform/Emulator/EmuTest.h"
#include "Tests/Support/HiiText.h"
#include "Tests/Support/PackageLists.h"

#include <Uefi.h>
#include <Uefi/UefiHii.h>
#include <Uefi/UefiInternalFormRepresentation.h>
#include <Protocol/DevicePath.h>
#include <Protocol/HiiConfigAccess.h>
#include <Protocol/HiiConfigRouting.h>
#include <Protocol/HiiDatabase.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiHiiServicesLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace HiiTest {

using HiiText::HexBytes;
using HiiText::HexName;
using HiiText::MakeVendorPath;
using HiiText::Narrow;
using HiiText::VENDOR_PATH;
using TestLists::PackageList;
using TestLists::PutGuid;
using TestLists::PutLe;
using TestLists::StringPackage;

using BYTES = TestLists::BYTES;
using TEXT  = std::u16string;

// A store, a package list and two driver paths of the fixtures.
inline constexpr EFI_GUID kStoreGuid = { 0xa0a0a0a0, 0xb1b1, 0xc2c2, { 0xd3, 0xd3, 0xe4, 0xe4, 0xe4, 0xe4, 0xe4, 0xe4 } };
inline constexpr EFI_GUID kListGuid  = { 0x0f0f0f0f, 0x1e1e, 0x2d2d, { 0x3c, 0x3c, 0x4b, 0x4b, 0x4b, 0x4b, 0x4b, 0x4b } };
inline constexpr EFI_GUID kPathGuid  = { 0x11111111, 0x2222, 0x3333, { 0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55 } };
inline constexpr EFI_GUID kPathGuid2 = { 0x11111111, 0x2222, 0x3333, { 0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x66 } };

inline UINTN WidthOf (UINT8 SizeCode) { return (UINTN)1 << SizeCode; }

// A form package written opcode by opcode. Lengths are counted here; Raw () adds bytes as they are.
class IFR {
public:
  IFR &Op (UINT8 OpCode, const BYTES &Body, bool Scope = false)
  {
    mBytes.push_back (OpCode);
    mBytes.push_back ((UINT8)((Body.size () + 2) | (Scope ? EFI_IFR_SCOPE_BIT : 0)));
    mBytes.insert (mBytes.end (), Body.begin (), Body.end ());
    return *this;
  }
  IFR &Raw (const BYTES &Bytes)
  {
    mBytes.insert (mBytes.end (), Bytes.begin (), Bytes.end ());
    return *this;
  }
  IFR &End () { return Op (EFI_IFR_END_OP, {}); }

  IFR &FormSet (const EFI_GUID &Guid)
  {
    BYTES Body;
    PutGuid (Body, Guid);
    PutLe (Body, 0, 2);   // title
    PutLe (Body, 0, 2);   // help
    Body.push_back (0);   // no class GUIDs
    return Op (EFI_IFR_FORM_SET_OP, Body, true);
  }
  IFR &DefaultStore (UINT16 DefaultId)
  {
    BYTES Body;
    PutLe (Body, 0, 2);
    PutLe (Body, DefaultId, 2);
    return Op (EFI_IFR_DEFAULTSTORE_OP, Body);
  }
  IFR &VarStore (const EFI_GUID &Guid, UINT16 VarStoreId, UINT16 Size, const char *Name)
  {
    BYTES Body;
    PutGuid (Body, Guid);
    PutLe (Body, VarStoreId, 2);
    PutLe (Body, Size, 2);
    Body.insert (Body.end (), Name, Name + std::strlen (Name) + 1);
    return Op (EFI_IFR_VARSTORE_OP, Body);
  }
  IFR &VarStoreEfi (const EFI_GUID &Guid, UINT16 VarStoreId, UINT16 Size, const char *Name)
  {
    BYTES Body;
    PutLe (Body, VarStoreId, 2);
    PutGuid (Body, Guid);
    PutLe (Body, 7, 4);   // attributes
    PutLe (Body, Size, 2);
    Body.insert (Body.end (), Name, Name + std::strlen (Name) + 1);
    return Op (EFI_IFR_VARSTORE_EFI_OP, Body);
  }
  IFR &NameValueStore (const EFI_GUID &Guid, UINT16 VarStoreId)
  {
    BYTES Body;
    PutLe (Body, VarStoreId, 2);
    PutGuid (Body, Guid);
    return Op (EFI_IFR_VARSTORE_NAME_VALUE_OP, Body);
  }
  IFR &Form (UINT16 FormId)
  {
    BYTES Body;
    PutLe (Body, FormId, 2);
    PutLe (Body, 0, 2);
    return Op (EFI_IFR_FORM_OP, Body, true);
  }
  // One-of and numeric: the range in the width of SizeCode. One-of opens a scope for its options.
  IFR &OneOf (UINT16 VarStoreId, UINT16 Info, UINT8 SizeCode, UINT64 Min = 0, UINT64 Max = 0)
  {
    return Op (EFI_IFR_ONE_OF_OP, Ranged (VarStoreId, Info, SizeCode, Min, Max), true);
  }
  IFR &Numeric (UINT16 VarStoreId, UINT16 Info, UINT8 SizeCode, UINT64 Min, UINT64 Max, bool Scope = true)
  {
    return Op (EFI_IFR_NUMERIC_OP, Ranged (VarStoreId, Info, SizeCode, Min, Max), Scope);
  }
  IFR &Option (UINT64 Value, UINT8 Type, UINT8 Flags = 0)
  {
    BYTES Body;
    PutLe (Body, 0, 2);   // option text
    Body.push_back (Flags);
    Body.push_back (Type);
    PutLe (Body, Value, (Type <= EFI_IFR_TYPE_NUM_SIZE_64) ? WidthOf (Type) : 1);
    return Op (EFI_IFR_ONE_OF_OPTION_OP, Body);
  }
  IFR &CheckBox (UINT16 VarStoreId, UINT16 Info, UINT8 Flags = 0, bool Scope = false)
  {
    BYTES Body = QuestionHeader (VarStoreId, Info);
    Body.push_back (Flags);
    return Op (EFI_IFR_CHECKBOX_OP, Body, Scope);
  }
  IFR &String (UINT16 VarStoreId, UINT16 Info, UINT8 MinSize, UINT8 MaxSize)
  {
    BYTES Body = QuestionHeader (VarStoreId, Info);
    Body.push_back (MinSize);
    Body.push_back (MaxSize);
    Body.push_back (0);
    return Op (EFI_IFR_STRING_OP, Body, true);
  }
  IFR &Default (UINT16 DefaultId, UINT8 Type, UINT64 Value)
  {
    BYTES Body;
    PutLe (Body, DefaultId, 2);
    Body.push_back (Type);
    PutLe (Body, Value, (Type <= EFI_IFR_TYPE_NUM_SIZE_64) ? WidthOf (Type) : 1);
    return Op (EFI_IFR_DEFAULT_OP, Body);
  }
  IFR &SuppressIfTrue ()
  {
    Op (EFI_IFR_SUPPRESS_IF_OP, {}, true);
    return Op (EFI_IFR_TRUE_OP, {});
  }

  // The form package: its header, then the opcodes.
  BYTES Package () const
  {
    return TestLists::Package (EFI_HII_PACKAGE_FORMS, mBytes);
  }

private:
  static BYTES QuestionHeader (UINT16 VarStoreId, UINT16 Info)
  {
    BYTES Body;
    PutLe (Body, 0, 2);   // prompt
    PutLe (Body, 0, 2);   // help
    PutLe (Body, 0, 2);   // question id
    PutLe (Body, VarStoreId, 2);
    PutLe (Body, Info, 2);
    Body.push_back (0);   // question flags
    return Body;
  }
  static BYTES Ranged (UINT16 VarStoreId, UINT16 Info, UINT8 SizeCode, UINT64 Min, UINT64 Max)
  {
    BYTES Body = QuestionHeader (VarStoreId, Info);
    Body.push_back ((UINT8)(SizeCode | EFI_IFR_DISPLAY_UINT_DEC));
    PutLe (Body, Min, WidthOf (SizeCode));
    PutLe (Body, Max, WidthOf (SizeCode));
    PutLe (Body, 0, WidthOf (SizeCode));   // step
    return Body;
  }

  BYTES mBytes;
};

// A number as elements carry it: hex, most significant digit first.
inline TEXT HexNumber (UINT64 Value)
{
  TEXT Digits;
  do {
    Digits.insert (Digits.begin (), u"0123456789abcdef"[Value & 0xF]);
    Value >>= 4;
  } while (Value != 0);
  return Digits;
}

// Takes a pool string from the module or the platform: its text, and the block freed.
inline TEXT Take (CHAR16 *String)
{
  if (String == nullptr) {
    return u"<null>";
  }
  TEXT Text (String);
  FreePool (String);
  return Text;
}


// A driver of the emulated platform: a handle with its own vendor device path and an
// EFI_HII_CONFIG_ACCESS_PROTOCOL for one store, either a buffer (Store) or name/value pairs
// (NameValues, the value text as the response carries it). Its handlers convert through the
// routing protocol, as a real driver does, and record what they were given.
class TEST_DRIVER {
public:
  TEST_DRIVER (const EFI_GUID &PathGuid, const EFI_GUID &StoreGuid, const TEXT &StoreName, const BYTES &Store)
    : Store (Store), mStoreGuid (StoreGuid), mStoreName (StoreName)
  {
    mAccess.Access = { Extract, Route, Callback };
    mAccess.Self   = this;
    mPath          = MakeVendorPath (PathGuid);
    EFI_STATUS Status = gBS->InstallMultipleProtocolInterfaces (
                          &Handle, &gEfiDevicePathProtocolGuid, &mPath, &gEfiHiiConfigAccessProtocolGuid, &mAccess.Access, nullptr);
    EXPECT_EQ (Status, EFI_SUCCESS);
  }
  TEST_DRIVER (const TEST_DRIVER &) = delete;
  TEST_DRIVER &operator= (const TEST_DRIVER &) = delete;

  // Registers a package list for this driver's handle.
  EFI_HII_HANDLE Register (const BYTES &List)
  {
    EFI_HII_HANDLE HiiHandle = nullptr;
    EXPECT_EQ (gHiiDatabase->NewPackageList (gHiiDatabase, reinterpret_cast<const EFI_HII_PACKAGE_LIST_HEADER *> (List.data ()), Handle, &HiiHandle),
               EFI_SUCCESS);
    return HiiHandle;
  }

  // "GUID=...&NAME=...&PATH=..." for the store, built independently of the library.
  TEXT Header () const
  {
    return u"GUID=" + HexBytes (&mStoreGuid, sizeof (EFI_GUID)) + u"&NAME=" + HexName (mStoreName) + u"&PATH=" +
           HexBytes (&mPath, sizeof (mPath));
  }

  const VENDOR_PATH &Path () const { return mPath; }

  EFI_HANDLE                Handle = nullptr;
  BYTES                     Store;
  std::map<TEXT, TEXT>      NameValues;
  std::vector<TEXT>         Routed;               // configurations RouteConfig received
  std::vector<TEXT>         Extracted;            // requests ExtractConfig received ("<null>" for none)
  EFI_STATUS                RouteStatus = EFI_SUCCESS;   // RouteConfig fails with this when set

private:
  struct ACCESS {
    EFI_HII_CONFIG_ACCESS_PROTOCOL  Access;
    TEST_DRIVER                     *Self;
  };

  static TEST_DRIVER *From (const EFI_HII_CONFIG_ACCESS_PROTOCOL *This)
  {
    return reinterpret_cast<const ACCESS *> (This)->Self;
  }

  bool IsMine (const TEXT &Text) const
  {
    TEXT Mine = Header ();
    TEXT Prefix = Mine.substr (0, Mine.find (u"&PATH="));
    return Text.compare (0, Prefix.size (), Prefix) == 0;
  }

  static EFI_STATUS EFIAPI Extract (const EFI_HII_CONFIG_ACCESS_PROTOCOL *This, const EFI_STRING Request, EFI_STRING *Progress, EFI_STRING *Results)
  {
    TEST_DRIVER *Self = From (This);
    Self->Extracted.push_back ((Request != nullptr) ? TEXT (Request) : TEXT (u"<null>"));
    if ((Progress == nullptr) || (Results == nullptr)) {
      return EFI_INVALID_PARAMETER;
    }
    *Progress = Request;
    if ((Request != nullptr) && !Self->IsMine (Request)) {
      return EFI_NOT_FOUND;
    }
    if (!Self->NameValues.empty ()) {
      TEXT Answer = Self->Header ();
      for (const auto &[Name, Value] : Self->NameValues) {
        Answer += u"&" + Name + u"=" + Value;
      }
      *Results = static_cast<EFI_STRING> (AllocateCopyPool ((Answer.size () + 1) * sizeof (CHAR16), Answer.c_str ()));
      return (*Results != nullptr) ? EFI_SUCCESS : EFI_OUT_OF_RESOURCES;
    }
    TEXT Full = (Request != nullptr) ? TEXT (Request) : Self->Header ();
    if (Full.find (u"OFFSET") == TEXT::npos) {
      Full += u"&OFFSET=0&WIDTH=" + HexNumber (Self->Store.size ());
    }
    EFI_STRING Progress2 = nullptr;
    EFI_STATUS Status    = gHiiConfigRouting->BlockToConfig (gHiiConfigRouting, Full.data (), Self->Store.data (), Self->Store.size (), Results, &Progress2);
    if (Request == nullptr) {
      *Progress = nullptr;
    }
    return Status;
  }

  static EFI_STATUS EFIAPI Route (const EFI_HII_CONFIG_ACCESS_PROTOCOL *This, const EFI_STRING Configuration, EFI_STRING *Progress)
  {
    TEST_DRIVER *Self = From (This);
    if ((Configuration == nullptr) || (Progress == nullptr)) {
      return EFI_INVALID_PARAMETER;
    }
    Self->Routed.push_back (Configuration);
    *Progress = Configuration;
    if (EFI_ERROR (Self->RouteStatus)) {
      return Self->RouteStatus;
    }
    if (!Self->IsMine (Configuration)) {
      return EFI_NOT_FOUND;
    }
    if (!Self->NameValues.empty ()) {
      return EFI_SUCCESS;
    }
    // A fresh record: what the configuration does not carry is stored as zero.
    BYTES Block (Self->Store.size (), 0);
    UINTN Size  = Block.size ();
    EFI_STATUS Status = gHiiConfigRouting->ConfigToBlock (gHiiConfigRouting, Configuration, Block.data (), &Size, Progress);
    if (!EFI_ERROR (Status)) {
      Self->Store = Block;
    }
    return Status;
  }

  static EFI_STATUS EFIAPI Callback (const EFI_HII_CONFIG_ACCESS_PROTOCOL *, EFI_BROWSER_ACTION, EFI_QUESTION_ID, UINT8, EFI_IFR_TYPE_VALUE *, EFI_BROWSER_ACTION_REQUEST *)
  {
    return EFI_UNSUPPORTED;
  }

  ACCESS       mAccess {};
  VENDOR_PATH  mPath {};
  EFI_GUID     mStoreGuid;
  TEXT         mStoreName;
};

// A fresh platform whose service tables and HII protocols the library has taken, as after the
// constructor chain. Every case must end with no pool block left behind.
class HiiFixture : public Emu::EmulatorTest {
protected:
  void SetUp () override
  {
    Emu::EmulatorTest::SetUp ();
    ASSERT_EQ (UefiBootServicesTableLibConstructor (Emu::ImageHandle (), Emu::SystemTable ()), EFI_SUCCESS);
    ASSERT_EQ (UefiRuntimeServicesTableLibConstructor (Emu::ImageHandle (), Emu::SystemTable ()), EFI_SUCCESS);
    ASSERT_EQ (UefiHiiServicesLibConstructor (Emu::ImageHandle (), Emu::SystemTable ()), EFI_SUCCESS);
    // What the platform's own drivers hold from their start is not the module's.
    ExpectedPoolBlocks = Emu::PoolStats ().Outstanding;
  }

  static std::vector<std::string> AssertionTexts ()
  {
    std::vector<std::string> Texts;
    for (const Emu::ASSERTION &Assertion : Emu::Assertions ()) {
      Texts.push_back (Assertion.Description);
    }
    return Texts;
  }
};

}  // namespace HiiTest
