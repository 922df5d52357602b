// libFuzzer target: package lists as any driver may hand them to the HII database. It fuzzes
// the emulated database (NewPackageList's checks, ListPackageLists, ExportPackageLists), the
// emulated string protocol that reads the registered string packages, and the module's string
// and language lookups (HiiGetSupportedLanguages, HiiGetString with its language choice) over
// what that protocol makes of them. A crash in the emulated protocols is a fault of the platform
// the other tests stand on.
//
// Input: a flags byte (bit 0: register for a driver handle with a device path; bit 1: take the
// list's PackageLength as given, when it fits, instead of the input's length), the platform
// language (bytes up to a NUL; none: no PlatformLang), then the package list.
#include <Uefi.h>
#include <Library/HiiLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Protocol/HiiDatabase.h>

#include "Platform/Emulator/HiiDatabase.h"
#include "Tests/Fuzz/FuzzSupport.h"

#include <algorithm>
#include <iterator>
#include <memory>

namespace {

constexpr const char *TARGET = "HiiDatabaseFuzz";

using Fuzz::BYTES;
using Fuzz::Check;

// Every handle ListPackageLists gives for a package type (and GUID, for GUID packages).
std::vector<EFI_HII_HANDLE> Listed (UINT8 Type, const EFI_GUID *Guid)
{
  UINTN          Size = 0;
  EFI_HII_HANDLE Scratch;
  EFI_STATUS     Status = gHiiDatabase->ListPackageLists (gHiiDatabase, Type, Guid, &Size, &Scratch);
  if (Status == EFI_NOT_FOUND) {
    return {};
  }
  Check (TARGET, Status == EFI_BUFFER_TOO_SMALL, "ListPackageLists size probe");
  std::vector<EFI_HII_HANDLE> Handles (Size / sizeof (EFI_HII_HANDLE));
  Check (TARGET, gHiiDatabase->ListPackageLists (gHiiDatabase, Type, Guid, &Size, Handles.data ()) == EFI_SUCCESS, "ListPackageLists");
  return Handles;
}

// A pool string handed out by the module ends inside its block; it is freed.
template <typename CHAR>
void CheckPoolString (CHAR *String, const char *What)
{
  if (String == nullptr) {
    return;
  }
  auto Size = Emu::PoolBlockSize (String);
  Check (TARGET, Size.has_value (), std::string (What) + " is no pool block");
  bool Terminated = false;
  for (size_t Index = 0; (Index + 1) * sizeof (CHAR) <= *Size; Index++) {
    Terminated = Terminated || (String[Index] == 0);
  }
  Check (TARGET, Terminated, std::string (What) + " not terminated inside its block");
  FreePool (String);
}

// Where a database as OVMF's keeps a package of Type: GUID packages, forms, strings, the rest.
int Rank (UINT8 Type)
{
  return (Type == EFI_HII_PACKAGE_TYPE_GUID) ? 0 : (Type == EFI_HII_PACKAGE_FORMS) ? 1 : (Type == EFI_HII_PACKAGE_STRINGS) ? 2 : 3;
}

// A kept string package: the given one, or the given one with a skip block (SKIP2, a count above
// 0) in front of one of its end blocks and its length grown by those three bytes.
bool KeptString (const UINT8 *Given, size_t GivenLength, const UINT8 *Kept, size_t KeptLength)
{
  if ((KeptLength == GivenLength) && (std::memcmp (Given, Kept, GivenLength) == 0)) {
    return true;
  }
  constexpr size_t SKIP = 3;
  if ((KeptLength != GivenLength + SKIP) || (Kept[3] != Given[3]) ||
      ((Kept[0] | (Kept[1] << 8) | (Kept[2] << 16)) != (int)KeptLength)) {
    return false;
  }
  for (size_t At = sizeof (EFI_HII_PACKAGE_HEADER); At < GivenLength; At++) {
    if ((Given[At] == EFI_HII_SIBT_END) && (Kept[At] == EFI_HII_SIBT_SKIP2) && ((Kept[At + 1] | Kept[At + 2]) != 0) &&
        (std::memcmp (Given + 4, Kept + 4, At - 4) == 0) && (std::memcmp (Given + At, Kept + At + SKIP, GivenLength - At) == 0)) {
      return true;
    }
  }
  return false;
}

// The export holds what the database keeps of the given packages, in its order, then the
// driver's device path package when it has one.
bool KeptAsRegistered (const UINT8 *List, const std::vector<Fuzz::PACKAGE> &Given, const BYTES &Exported,
                       const std::vector<Fuzz::PACKAGE> &Read, bool WithPath)
{
  std::vector<Fuzz::PACKAGE> Expected;
  std::copy_if (Given.begin (), Given.end (), std::back_inserter (Expected),
                [] (const Fuzz::PACKAGE &Package) { return Package.Type < EFI_HII_PACKAGE_TYPE_SYSTEM_BEGIN; });
  std::stable_sort (Expected.begin (), Expected.end (), [] (const Fuzz::PACKAGE &A, const Fuzz::PACKAGE &B) { return Rank (A.Type) < Rank (B.Type); });
  if (Read.size () != Expected.size () + (WithPath ? 1 : 0)) {
    return false;
  }
  for (size_t Index = 0; Index < Expected.size (); Index++) {
    const Fuzz::PACKAGE &Want = Expected[Index];
    const Fuzz::PACKAGE &Got  = Read[Index];
    bool Same = (Want.Type == EFI_HII_PACKAGE_STRINGS)
                  ? KeptString (List + Want.Offset, Want.Length, Exported.data () + Got.Offset, Got.Length)
                  : ((Want.Length == Got.Length) && (std::memcmp (List + Want.Offset, Exported.data () + Got.Offset, Want.Length) == 0));
    if ((Want.Type != Got.Type) || !Same) {
      return false;
    }
  }
  return !WithPath || (Read.back ().Type == EFI_HII_PACKAGE_DEVICE_PATH);
}

void CheckLookups (EFI_HII_HANDLE HiiHandle)
{
  CHAR8 *Languages = HiiGetSupportedLanguages (HiiHandle);
  std::vector<std::string> Each;
  if (Languages != nullptr) {
    std::string All (Languages);
    for (size_t Start = 0; Start <= All.size ();) {
      size_t Stop = std::min (All.find (';', Start), All.size ());
      Each.push_back (All.substr (Start, Stop - Start));
      Start = Stop + 1;
    }
  }
  CheckPoolString (Languages, "HiiGetSupportedLanguages");
  Each.resize (std::min<size_t> (Each.size (), 3));
  for (EFI_STRING_ID Id = 1; Id <= 3; Id++) {
    CheckPoolString (HiiGetString (HiiHandle, Id, nullptr), "HiiGetString");
    for (const std::string &Language : Each) {
      CheckPoolString (HiiGetString (HiiHandle, Id, Language.c_str ()), "HiiGetString");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput (const UINT8 *Data, size_t Size)
{
  Fuzz::INPUT In (Data, Size);
  UINT8       Flags    = In.Byte ();
  Fuzz::TEXT  Language = In.Text ();
  BYTES       Bytes    = In.Rest ();

  Fuzz::SharedPlatform ();
  EFI_HANDLE Driver = (Flags & 1) ? Fuzz::DriverHandle () : nullptr;
  std::string PlatformLang = Fuzz::Narrow (Language);
  Emu::SetPlatformLang (PlatformLang.empty () ? nullptr : PlatformLang.c_str ());

  // The caller's buffer holds PackageLength bytes: the list is laid out in exactly that many.
  Bytes.resize (std::max (Bytes.size (), sizeof (EFI_HII_PACKAGE_LIST_HEADER)), 0);
  UINT32 Length;
  std::memcpy (&Length, &Bytes[offsetof (EFI_HII_PACKAGE_LIST_HEADER, PackageLength)], sizeof (Length));
  if (!(Flags & 2) || (Length > Bytes.size ())) {
    Length = (UINT32)Bytes.size ();
    std::memcpy (&Bytes[offsetof (EFI_HII_PACKAGE_LIST_HEADER, PackageLength)], &Length, sizeof (Length));
  }
  size_t                   Room = std::max<size_t> (Length, sizeof (EFI_HII_PACKAGE_LIST_HEADER));
  std::unique_ptr<UINT8[]> List (new UINT8[Room]);
  std::memcpy (List.get (), Bytes.data (), Room);
  auto *Header = reinterpret_cast<const EFI_HII_PACKAGE_LIST_HEADER *> (List.get ());

  auto           Packages  = Fuzz::ReadPackageList (List.get (), Length);
  EFI_HII_HANDLE HiiHandle = nullptr;
  EFI_STATUS     Status    = gHiiDatabase->NewPackageList (gHiiDatabase, Header, Driver, &HiiHandle);
  Check (TARGET, (Status == EFI_SUCCESS) == Packages.has_value (), "NewPackageList status " + Fuzz::StatusText (Status));
  if (Status != EFI_SUCCESS) {
    Fuzz::ExpectPlatformClean (TARGET);
    return 0;
  }
  Check (TARGET, HiiHandle != nullptr, "NewPackageList gave no handle");
  // One list per package-list GUID and driver.
  EFI_HII_HANDLE Second = nullptr;
  Check (TARGET, gHiiDatabase->NewPackageList (gHiiDatabase, Header, Driver, &Second) == EFI_INVALID_PARAMETER,
         "the same list registered twice for one driver");

  // The export is what the database keeps of the list, with a device path package before its end
  // for a driver with a path.
  UINTN ExportSize = 0;
  Check (TARGET, gHiiDatabase->ExportPackageLists (gHiiDatabase, HiiHandle, &ExportSize, nullptr) == EFI_BUFFER_TOO_SMALL, "export probe");
  BYTES Exported (ExportSize);
  Check (TARGET, gHiiDatabase->ExportPackageLists (gHiiDatabase, HiiHandle, &ExportSize,
                                                   reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER *> (Exported.data ())) == EFI_SUCCESS,
         "export");
  auto Read = Fuzz::ReadPackageList (Exported.data (), Exported.size ());
  Check (TARGET, Read.has_value (), "the export is no well-formed package list");
  UINT32 ExportedLength;
  std::memcpy (&ExportedLength, &Exported[offsetof (EFI_HII_PACKAGE_LIST_HEADER, PackageLength)], sizeof (ExportedLength));
  Check (TARGET, ExportedLength == Exported.size (), "exported PackageLength");
  Check (TARGET, (std::memcmp (Exported.data (), List.get (), sizeof (EFI_GUID)) == 0) &&
                 KeptAsRegistered (List.get (), *Packages, Exported, *Read, Driver != nullptr),
         "export differs from what the database keeps of the registered list");

  // Listing by type finds the list exactly for the types it holds.
  for (UINT8 Type : std::initializer_list<UINT8> { EFI_HII_PACKAGE_TYPE_ALL, EFI_HII_PACKAGE_FORMS, EFI_HII_PACKAGE_STRINGS, EFI_HII_PACKAGE_DEVICE_PATH, 0x03 }) {
    bool Holds = (Type == EFI_HII_PACKAGE_TYPE_ALL) ||
                 std::any_of (Read->begin (), Read->end (), [Type] (const Fuzz::PACKAGE &Package) { return Package.Type == Type; });
    auto Handles = Listed (Type, nullptr);
    Check (TARGET, Handles == (Holds ? std::vector<EFI_HII_HANDLE> { HiiHandle } : std::vector<EFI_HII_HANDLE> {}),
           "ListPackageLists for type " + std::to_string (Type));
  }
  // By GUID: listed for each GUID its GUID packages carry, and not for one that differs in its
  // last byte only (unless a package carries that one too).
  std::vector<EFI_GUID> Carried;
  for (const Fuzz::PACKAGE &Package : *Packages) {
    if ((Package.Type == EFI_HII_PACKAGE_TYPE_GUID) && (Package.Length >= sizeof (EFI_HII_PACKAGE_HEADER) + sizeof (EFI_GUID))) {
      Carried.emplace_back ();
      std::memcpy (&Carried.back (), &List[Package.Offset + sizeof (EFI_HII_PACKAGE_HEADER)], sizeof (EFI_GUID));
    }
  }
  for (const EFI_GUID &Guid : Carried) {
    Check (TARGET, Listed (EFI_HII_PACKAGE_TYPE_GUID, &Guid) == std::vector<EFI_HII_HANDLE> { HiiHandle }, "GUID package not listed");
    EFI_GUID Other = Guid;
    Other.Data4[7] ^= 1;
    bool Holds = std::any_of (Carried.begin (), Carried.end (), [&] (const EFI_GUID &Each) { return std::memcmp (&Each, &Other, sizeof (Other)) == 0; });
    Check (TARGET, Listed (EFI_HII_PACKAGE_TYPE_GUID, &Other) == (Holds ? std::vector<EFI_HII_HANDLE> { HiiHandle } : std::vector<EFI_HII_HANDLE> {}),
           "listed for a GUID no package carries");
  }
  EFI_HANDLE Owner = nullptr;
  Check (TARGET, (gHiiDatabase->GetPackageListHandle (gHiiDatabase, HiiHandle, &Owner) == EFI_SUCCESS) && (Owner == Driver),
         "GetPackageListHandle");

  CheckLookups (HiiHandle);

  Check (TARGET, gHiiDatabase->RemovePackageList (gHiiDatabase, HiiHandle) == EFI_SUCCESS, "RemovePackageList");
  Check (TARGET, gHiiDatabase->RemovePackageList (gHiiDatabase, HiiHandle) == EFI_NOT_FOUND, "a removed handle still known");
  Check (TARGET, Emu::HiiPackageListCount () == 0, "package lists left registered");
  Fuzz::ExpectPlatformClean (TARGET);
  return 0;
}
