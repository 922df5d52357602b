// Boots of the whole module on the emulated platform, and what the tests read back through the
// platform's own services.
#pragma once

#include "Platform/Emulator/EmuTest.h"

#include <Guid/TarnelConfig.h>
#include <Protocol/DebugMask.h>
#include <Protocol/HiiConfigAccess.h>
#include <Protocol/HiiConfigRouting.h>
#include <Protocol/HiiDatabase.h>
#include <Protocol/HiiString.h>
#include <Library/DebugLib.h>
#include <Library/UefiDriverEntryPoint.h>

#include <gmock/gmock.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace Emu {
inline void PrintTo (const PLATFORM_CHOICES &Choices, std::ostream *Out) { *Out << Choices.Name; }
}  // namespace Emu

namespace DriverTest {

using Bytes = std::vector<UINT8>;

// Not const, so it can be passed as the plain CHAR16 pointer that GetVariable and SetVariable
// take.
inline CHAR16 kVariableName[] = TARNEL_VARIABLE_NAME;

// The whole five-byte record a first start stores. Tests compare it byte for byte, so a change of
// the record's layout or default values must be repeated here.
inline const Bytes kDefaults = { 0x01, 0x00, 0x00, 0x00, 0x00 };

// The vendor device path the driver must publish: hardware vendor node with the form-set GUID.
inline Bytes ExpectedDevicePath ()
{
  // Type 1 (hardware), subtype 4 (vendor), then the node length as a little-endian 16-bit value: 4
  // header bytes + 16 GUID bytes = 20.
  Bytes Path = { 0x01, 0x04, 20, 0 };
  const EFI_GUID Guid = TARNEL_FORMSET_GUID;
  const UINT8 *GuidBytes = reinterpret_cast<const UINT8 *> (&Guid);
  Path.insert (Path.end (), GuidBytes, GuidBytes + sizeof (Guid));
  // The end node, itself 4 bytes long, brings the path to 24 bytes. DriverTest compares that many
  // bytes, so a missing terminator is noticed.
  Path.insert (Path.end (), { 0x7F, 0xFF, 4, 0 });
  return Path;
}

// Two lowercase digits per byte in memory order: { 0x01, 0x04 } gives "0104". The case matters
// because the debug text is searched for the exact string.
inline std::u16string Hex (const Bytes &Data)
{
  std::u16string Out;
  for (UINT8 Byte : Data) {
    char Pair[3];
    std::snprintf (Pair, sizeof (Pair), "%02x", Byte);
    Out += static_cast<char16_t> (Pair[0]);
    Out += static_cast<char16_t> (Pair[1]);
  }
  return Out;
}

// The configuration header of ApeiConfig, written out independently of the library that builds it.
inline std::u16string ApeiConfigHeader ()
{
  const EFI_GUID Guid = TARNEL_VARIABLE_GUID;
  const UINT8 *GuidBytes = reinterpret_cast<const UINT8 *> (&Guid);
  std::u16string Name;
  // Each character becomes four digits of its value, high digit first: 'A' (0x41) gives "0041", so
  // the ten characters give 40 digits.
  for (char16_t Char : std::u16string (u"ApeiConfig")) {
    char Quad[5];
    std::snprintf (Quad, sizeof (Quad), "%04x", static_cast<unsigned> (Char));
    for (int Index = 0; Index < 4; Index++) {
      Name += static_cast<char16_t> (Quad[Index]);
    }
  }
  // The GUID is dumped as it lies in memory, so its first three fields appear with their low byte
  // first, unlike the usual printed form.
  return u"GUID=" + Hex (Bytes (GuidBytes, GuidBytes + 16)) + u"&NAME=" + Name + u"&PATH=" + Hex (ExpectedDevicePath ());
}

// Cuts each code unit down to one char, which is right only for ASCII text.
inline std::string Narrow (const std::u16string &Text)
{
  return std::string (Text.begin (), Text.end ());
}

// Accepts null, so a missing string shows up as a failed comparison instead of a crash.
inline std::string Narrow (const CHAR16 *Text)
{
  return (Text == nullptr) ? std::string ("(null)") : Narrow (std::u16string (Text));
}

// Call it before StartModule. Data may have any length or content, which is how tests plant short,
// oversize and invalid records.
inline void PutApeiConfig (const Bytes &Data)
{
  Emu::PutVariable (TARNEL_VARIABLE_NAME, gTarnelVariableGuid, TARNEL_VARIABLE_ATTRIBUTES, Data);
}

// Empty when the variable does not exist; check that before dereferencing.
inline std::optional<Emu::VARIABLE> ApeiConfig ()
{
  return Emu::FindVariable (TARNEL_VARIABLE_NAME, gTarnelVariableGuid);
}

namespace Detail {
inline EFI_STATUS        mReadFault = EFI_SUCCESS;
inline bool              mReadFaultAlways = false;
inline EFI_GET_VARIABLE  mPlatformGetVariable = nullptr;

inline EFI_STATUS EFIAPI GetVariableWithFault (CHAR16 *Name, EFI_GUID *Guid, UINT32 *Attributes, UINTN *Size, VOID *Data)
{
  if ((mReadFault != EFI_SUCCESS) && (Name != nullptr) && (Guid != nullptr) && (std::u16string (Name) == kVariableName) &&
      (std::memcmp (Guid, &gTarnelVariableGuid, sizeof (EFI_GUID)) == 0))
  {
    EFI_STATUS Fault = mReadFault;
    mReadFault       = mReadFaultAlways ? Fault : EFI_SUCCESS;
    return Fault;
  }
  return mPlatformGetVariable (Name, Guid, Attributes, Size, Data);
}
}  // namespace Detail

// Makes reads of ApeiConfig answer Status, the next one only or every one (a flaky flash part, a
// variable service short of buffers), while the record stays stored; other variables read as
// usual. Lasts until the platform's next Reset ().
inline void FailApeiConfigReads (EFI_STATUS Status, bool Always = false)
{
  EFI_RUNTIME_SERVICES *Runtime = Emu::RuntimeServices ();
  if (Runtime->GetVariable != Detail::GetVariableWithFault) {
    Detail::mPlatformGetVariable = Runtime->GetVariable;
    Runtime->GetVariable         = Detail::GetVariableWithFault;
  }
  Detail::mReadFault       = Status;
  Detail::mReadFaultAlways = Always;
}

// Handles that carry the configuration access protocol, found through the handle database.
inline std::vector<EFI_HANDLE> ConfigAccessHandles ()
{
  UINTN       Count   = 0;
  EFI_HANDLE  *Buffer = nullptr;
  std::vector<EFI_HANDLE> Handles;
  // With no such handle the service returns an error, and the result stays empty.
  if (!EFI_ERROR (Emu::BootServices ()->LocateHandleBuffer (ByProtocol, &gEfiHiiConfigAccessProtocolGuid, nullptr, &Count, &Buffer))) {
    Handles.assign (Buffer, Buffer + Count);
    // The caller owns the returned buffer. ExpectNothingInstalled calls this function before it
    // expects zero outstanding pool blocks.
    Emu::BootServices ()->FreePool (Buffer);
  }
  return Handles;
}

inline EFI_HII_DATABASE_PROTOCOL *HiiDatabase ()
{
  VOID *Interface = nullptr;
  return EFI_ERROR (Emu::BootServices ()->LocateProtocol (&gEfiHiiDatabaseProtocolGuid, nullptr, &Interface))
           ? nullptr : static_cast<EFI_HII_DATABASE_PROTOCOL *> (Interface);
}

inline EFI_HII_CONFIG_ROUTING_PROTOCOL *Routing ()
{
  VOID *Interface = nullptr;
  return EFI_ERROR (Emu::BootServices ()->LocateProtocol (&gEfiHiiConfigRoutingProtocolGuid, nullptr, &Interface))
           ? nullptr : static_cast<EFI_HII_CONFIG_ROUTING_PROTOCOL *> (Interface);
}

// HII handles of the package lists registered under the form-set GUID.
inline std::vector<EFI_HII_HANDLE> PagePackageLists ()
{
  std::vector<EFI_HII_HANDLE> Handles;
  EFI_HII_DATABASE_PROTOCOL *Database = HiiDatabase ();
  if (Database == nullptr) {
    return Handles;
  }
  UINTN Size = 0;
  EFI_HII_HANDLE Probe = nullptr;
  // A zero size asks only for the space needed. Any answer but "too small" leaves nothing to list.
  if (Database->ListPackageLists (Database, EFI_HII_PACKAGE_TYPE_ALL, nullptr, &Size, &Probe) != EFI_BUFFER_TOO_SMALL) {
    return Handles;
  }
  // Size counts bytes: 16 bytes with 8-byte handles make 2 entries.
  std::vector<EFI_HII_HANDLE> All (Size / sizeof (EFI_HII_HANDLE));
  if (EFI_ERROR (Database->ListPackageLists (Database, EFI_HII_PACKAGE_TYPE_ALL, nullptr, &Size, All.data ()))) {
    return Handles;
  }
  for (EFI_HII_HANDLE Handle : All) {
    UINTN ListSize = 0;
    if (Database->ExportPackageLists (Database, Handle, &ListSize, nullptr) != EFI_BUFFER_TOO_SMALL) {
      continue;
    }
    std::vector<UINT8> List (ListSize);
    auto *Header = reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER *> (List.data ());
    // The header is compared only after a successful export filled it in.
    if (!EFI_ERROR (Database->ExportPackageLists (Database, Handle, &ListSize, Header)) &&
        (std::memcmp (&Header->PackageListGuid, &gTarnelFormSetGuid, sizeof (EFI_GUID)) == 0)) {
      Handles.push_back (Handle);
    }
  }
  return Handles;
}

// The debug mask protocol comes and goes with the library constructors and destructors, so its
// absence after a failed start shows that the destructors ran.
inline bool ImageHasDebugMask ()
{
  VOID *Interface = nullptr;
  return !EFI_ERROR (Emu::BootServices ()->HandleProtocol (Emu::ImageHandle (), &gEfiDebugMaskProtocolGuid, &Interface));
}

// After a failed start nothing of the driver may remain.
inline void ExpectNothingInstalled ()
{
  EXPECT_TRUE (ConfigAccessHandles ().empty ());
  EXPECT_TRUE (PagePackageLists ().empty ());
  EXPECT_FALSE (ImageHasDebugMask ()) << "the destructors did not run";
  EXPECT_EQ (Emu::PoolStats ().Outstanding, 0u);
}

}  // namespace DriverTest
