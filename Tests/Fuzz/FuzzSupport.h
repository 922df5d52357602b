// What the fuzz targets share: reading structured values out of the fuzzer's bytes, a fresh
// emulated platform per input with the service-table libraries constructed, and the checks that
// end every input (a broken rule aborts the run, so libFuzzer saves the input that broke it).
#pragma once

#include <Uefi.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiHiiServicesLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>
#include <Protocol/DevicePath.h>
#include <Uefi/UefiHii.h>

#include "Platform/Emulator/Emulator.h"
#include "Tests/Support/HiiText.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

namespace Fuzz {

using HiiText::HexBytes;
using HiiText::HexName;
using HiiText::MakeVendorPath;
using HiiText::Narrow;
using HiiText::VENDOR_PATH;

using BYTES = std::vector<UINT8>;
using TEXT  = std::u16string;

// Consumes the fuzzer's bytes front to back; past the end every read gives zeros.
class INPUT {
public:
  INPUT (const UINT8 *Data, size_t Size) : mData (Data), mSize (Size) {}

  bool More () const { return mAt < mSize; }
  size_t Left () const { return mSize - mAt; }

  UINT8 Byte () { return (mAt < mSize) ? mData[mAt++] : 0; }
  UINT16 U16 () { return (UINT16)(Byte () | (Byte () << 8)); }
  UINT32 U32 () { return (UINT32)U16 () | ((UINT32)U16 () << 16); }

  // Up to Count bytes (fewer when the input ends first).
  BYTES Bytes (size_t Count)
  {
    Count = (Count < Left ()) ? Count : Left ();
    BYTES Out (mData + mAt, mData + mAt + Count);
    mAt += Count;
    return Out;
  }
  BYTES Rest () { return Bytes (Left ()); }

  // A piece whose length comes first, as one byte.
  BYTES Piece () { return Bytes (Byte ()); }

  // A GUID from the next 16 bytes, zeros where the input ends first.
  EFI_GUID Guid ()
  {
    EFI_GUID Out {};
    BYTES    Raw = Bytes (sizeof (Out));
    if (!Raw.empty ()) {
      std::memcpy (&Out, Raw.data (), Raw.size ());
    }
    return Out;
  }

  // Text: each input byte one character, up to a NUL byte or the end of the input. Bytes above
  // 0x7F stand for themselves as code units, so that non-ASCII text is reachable too.
  TEXT Text ()
  {
    TEXT Out;
    while (More ()) {
      UINT8 Char = Byte ();
      if (Char == 0) {
        break;
      }
      Out.push_back (Char);
    }
    return Out;
  }

private:
  const UINT8  *mData;
  size_t       mSize;
  size_t       mAt = 0;
};

// A broken rule: says which, and aborts so that libFuzzer keeps the input.
[[noreturn]] inline void Fail (const char *Target, const std::string &What)
{
  std::fprintf (stderr, "%s: %s\n", Target, What.c_str ());
  std::abort ();
}

// A status as the firmware's own lists show it.
inline std::string StatusText (EFI_STATUS Status)
{
  char Text[24];
  std::snprintf (Text, sizeof (Text), "0x%llx", static_cast<unsigned long long> (Status));
  return Text;
}

inline void Check (const char *Target, bool Condition, const std::string &What)
{
  if (!Condition) {
    Fail (Target, What);
  }
}

// The same with a message made only when the check fails: spelling inputs into every message
// costs more than many of the checks themselves.
template <typename MESSAGE, typename = std::enable_if_t<std::is_invocable_r_v<std::string, MESSAGE>>>
inline void Check (const char *Target, bool Condition, MESSAGE &&What)
{
  if (!Condition) {
    Fail (Target, What ());
  }
}

// A fresh platform, as after a real image load, with the table libraries the module's chain
// constructs before any of the libraries that are fuzzed here.
inline void FreshPlatform ()
{
  Emu::Reset ();
  UefiBootServicesTableLibConstructor (Emu::ImageHandle (), Emu::SystemTable ());
  UefiRuntimeServicesTableLibConstructor (Emu::ImageHandle (), Emu::SystemTable ());
  UefiHiiServicesLibConstructor (Emu::ImageHandle (), Emu::SystemTable ());
}

// For targets that leave no state behind: one platform for the whole run (a fresh one costs more
// than most inputs), with the previous input's status codes dropped. The closing check still
// finds every pool block an input leaves. Constructor, when given, is the fuzzed library's own,
// run once on the new platform as the module's entry would run it.
using LIBRARY_CONSTRUCTOR = EFI_STATUS (EFIAPI *) (EFI_HANDLE, EFI_SYSTEM_TABLE *);

inline void SharedPlatform (LIBRARY_CONSTRUCTOR Constructor = nullptr)
{
  static bool Built = false;
  if (!Built) {
    FreshPlatform ();
    if (Constructor != nullptr) {
      Constructor (Emu::ImageHandle (), Emu::SystemTable ());
    }
    Built = true;
  }
  Emu::ClearStatusCodes ();
}

// --- the module as after an image load ------------------------------------------------------

// The module's writable globals, in their own sections in the fuzz build (ModuleSections.h).
extern "C" {
extern UINT8 __start_tarnel_module_data[] __attribute__ ((weak));
extern UINT8 __stop_tarnel_module_data[] __attribute__ ((weak));
extern UINT8 __start_tarnel_module_bss[] __attribute__ ((weak));
extern UINT8 __stop_tarnel_module_bss[] __attribute__ ((weak));
}

// Byte by byte and without the sanitizer: the sections hold the redzones between the globals too.
__attribute__ ((no_sanitize ("address"))) inline void CopySection (volatile UINT8 *To, const volatile UINT8 *From, size_t Size)
{
  for (size_t Index = 0; Index < Size; Index++) {
    To[Index] = (From != nullptr) ? From[Index] : 0;
  }
}

// Puts every module global back to its value in the loaded image, as a fresh load of the image
// would: initialised data as at the first call (which must come before any module code runs),
// the rest zero. Call it before each boot of the module in the same process.
inline void FreshModule ()
{
  static const size_t DataSize = (size_t)(__stop_tarnel_module_data - __start_tarnel_module_data);
  static UINT8        *Loaded  = [] {
    auto *Copy = new UINT8[DataSize + 1];
    CopySection (Copy, __start_tarnel_module_data, DataSize);
    return Copy;
  }();
  CopySection (__start_tarnel_module_data, Loaded, DataSize);
  CopySection (__start_tarnel_module_bss, nullptr, (size_t)(__stop_tarnel_module_bss - __start_tarnel_module_bss));
}

// A fresh platform and a fresh module, ready for Emu::StartModule ().
inline void FreshMachine ()
{
  FreshModule ();
  Emu::Reset ();
}

// Assertions that outside input can provoke are reported, not failures: the module asserts on
// some malformed input by design. FUZZ_ASSERTIONS=1 prints each distinct one once, which is how a
// long run shows which of them the fuzzer reached.
inline void NoteAssertions ()
{
  static std::set<std::string> Seen;
  static const bool            Print = std::getenv ("FUZZ_ASSERTIONS") != nullptr;
  if (!Print) {
    return;
  }
  for (const Emu::ASSERTION &Assertion : Emu::Assertions ()) {
    std::string Text = Assertion.File + "(" + std::to_string (Assertion.Line) + "): " + Assertion.Description;
    if (Seen.insert (Text).second) {
      std::fprintf (stderr, "assertion reached: %s\n", Text.c_str ());
    }
  }
}

// The closing check of every input: no misuse of the platform, and exactly PoolBlocks pool blocks
// still allocated.
inline void ExpectPlatformClean (const char *Target, UINTN PoolBlocks = 0)
{
  NoteAssertions ();
  if (!Emu::Failures ().empty ()) {
    Fail (Target, "emulated platform: " + Emu::Failures ().front ());
  }
  UINTN Outstanding = Emu::PoolStats ().Outstanding;
  Check (Target, Outstanding == PoolBlocks,
         std::to_string (Outstanding) + " pool blocks allocated at the end, expected " + std::to_string (PoolBlocks));
}

// A pool copy of Text with its terminator, as the module's callers hand strings over.
inline CHAR16 *PoolText (const TEXT &Text)
{
  VOID *Buffer = nullptr;
  if (EFI_ERROR (gBS->AllocatePool (EfiBootServicesData, (Text.size () + 1) * sizeof (CHAR16), &Buffer))) {
    return nullptr;
  }
  std::memcpy (Buffer, Text.c_str (), (Text.size () + 1) * sizeof (CHAR16));
  return static_cast<CHAR16 *> (Buffer);
}

// Takes a pool string handed out by the module or the platform: its text, and the block freed.
inline TEXT TakeText (CHAR16 *String)
{
  TEXT Text (String);
  gBS->FreePool (String);
  return Text;
}

// A driver handle with a vendor device path, made once for the whole run (targets on the shared
// platform only).
inline EFI_HANDLE DriverHandle ()
{
  static constexpr EFI_GUID PathGuid = { 0x6d1b0c3e, 0x2f4a, 0x4b7e, { 0x9c, 0x1d, 0x5a, 0x70, 0x33, 0x8e, 0x41, 0x02 } };
  static VENDOR_PATH        Path     = MakeVendorPath (PathGuid);
  static EFI_HANDLE         Handle   = nullptr;
  if (Handle == nullptr) {
    gBS->InstallProtocolInterface (&Handle, &gEfiDevicePathProtocolGuid, EFI_NATIVE_INTERFACE, &Path);
  }
  return Handle;
}

// --- HII package lists ------------------------------------------------------------------------

struct PACKAGE {
  UINT8   Type;
  size_t  Offset;   // of its header, from the start of the list
  size_t  Length;   // header included
};

// The packages of the Length bytes of a package list up to its end package, read as UEFI lays
// them out, when they fill the list exactly and the end package closes it; nullopt otherwise.
inline std::optional<std::vector<PACKAGE>> ReadPackageList (const UINT8 *List, size_t Length)
{
  std::vector<PACKAGE> Packages;
  size_t               At = sizeof (EFI_HII_PACKAGE_LIST_HEADER);
  while ((At <= Length) && (Length - At >= sizeof (EFI_HII_PACKAGE_HEADER))) {
    UINT32 Header;
    std::memcpy (&Header, List + At, sizeof (Header));
    size_t Size = Header & EFI_HII_PACKAGE_MAX_LENGTH;
    UINT8  Type = (UINT8)(Header >> 24);
    if ((Size < sizeof (EFI_HII_PACKAGE_HEADER)) || (Size > Length - At)) {
      return std::nullopt;
    }
    if (Type == EFI_HII_PACKAGE_END) {
      if ((Size != sizeof (EFI_HII_PACKAGE_HEADER)) || (At + Size != Length)) {
        return std::nullopt;
      }
      return Packages;
    }
    Packages.push_back ({ Type, At, Size });
    At += Size;
  }
  return std::nullopt;
}

}  // namespace Fuzz
