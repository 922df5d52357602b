// The emulated HII database. It keeps its own copy of every registered package list, checked
// when it comes in, together with the driver handle it was registered for. HII handles are
// opaque values that are never reused, so a stale handle is recognised as unknown.
//
// A driver handle that carries a device path gets a device path package added to its list, as
// the UEFI database does; it stands before the end package when the list is exported. What the
// database keeps of a list is what OVMF's keeps, in its order: the GUID packages, the forms, the
// string packages (each shorter one completed with a skip block up to the list's last string
// id, so that every language has the same ids), then the rest; packages of the system-defined
// types (0xE0 and up) are not kept.
#include "Platform/Emulator/HiiDatabase.h"

#include "Platform/Emulator/Emulator.h"
#include "Platform/Emulator/HiiString.h"

#include <Protocol/DevicePath.h>

#include <algorithm>
#include <cstring>

namespace Emu {

namespace {

// One registration. Bytes isn't changed once NewPackageList () has stored it, so the readers below
// walk it without bounds checks of their own.
struct PACKAGE_LIST {
  EFI_HII_HANDLE        Handle;
  EFI_HANDLE            DriverHandle;
  std::vector<UINT8>    Bytes;   // the whole list: header, packages, end package
};

struct DATABASE {
  std::vector<PACKAGE_LIST>  Lists;            // in the order of registration
  // Counts up with each registration and isn't lowered by a removal, so within one database two
  // lists never share a handle. The first handle is HANDLE_BASE + 1.
  UINTN                      NextHandle = 1;
};

// Null until the first StartHiiDatabase (). The protocol functions use it unchecked and may be
// called only after that; HiiPackageListCount () also works before.
DATABASE                   *mDatabase;
EFI_HII_DATABASE_PROTOCOL  mProtocol;

constexpr UINTN LIST_HEADER_SIZE    = sizeof (EFI_HII_PACKAGE_LIST_HEADER);
constexpr UINTN PACKAGE_HEADER_SIZE = sizeof (EFI_HII_PACKAGE_HEADER);
// Handles look like nothing a pointer would be, so that a dereference faults at once.
constexpr UINTN HANDLE_BASE = 0x4849490000000000ULL;

UINT32 Read32 (const UINT8 *Bytes)
{
  UINT32 Value;
  memcpy (&Value, Bytes, sizeof (Value));
  return Value;
}

void Write32 (UINT8 *Bytes, UINT32 Value) { memcpy (Bytes, &Value, sizeof (Value)); }

// Package headers: 24-bit length, 8-bit type.
UINT32 PackageLength (const UINT8 *Header) { return Read32 (Header) & 0x00FFFFFF; }
// The type sits in the top byte of the little-endian header word. Bytes 18 00 00 02 are a package
// of 24 bytes, type 2.
UINT8  PackageType (const UINT8 *Header) { return Header[3]; }

// A list is sound when its packages fill it exactly and the end package closes it.
bool IsWellFormed (const UINT8 *List, UINT32 Length)
{
  // The smallest list is the 20-byte list header and a 4-byte end package, 24 bytes. The check
  // also keeps Length - Offset below from wrapping.
  if (Length < LIST_HEADER_SIZE + PACKAGE_HEADER_SIZE) {
    return false;
  }
  UINT32 Offset = LIST_HEADER_SIZE;
  while (Length - Offset >= PACKAGE_HEADER_SIZE) {
    UINT32 Size = PackageLength (List + Offset);
    // A size under the header's own 4 bytes would let Offset stand still (size 0) or land inside
    // the header; one above the remainder would lead out of the list.
    if ((Size < PACKAGE_HEADER_SIZE) || (Size > Length - Offset)) {
      return false;
    }
    // The first end package decides: with Length 24 it stands at 20, and 20 + 4 == 24 passes.
    // Bytes after it make the list unsound.
    if (PackageType (List + Offset) == EFI_HII_PACKAGE_END) {
      return (Size == PACKAGE_HEADER_SIZE) && (Offset + Size == Length);
    }
    Offset += Size;
  }
  return false;
}

// The device path on a driver handle, whole (end node included); empty when there is none.
std::vector<UINT8> DevicePathOf (EFI_HANDLE DriverHandle)
{
  // The platform's own look-up: a fault injected into the module's HandleProtocol is not ours.
  std::optional<VOID *> Found = (DriverHandle == nullptr) ? std::nullopt : InterfaceOn (DriverHandle, gEfiDevicePathProtocolGuid);
  if (!Found || (*Found == nullptr)) {
    return {};
  }
  VOID *Interface = *Found;
  // A path without an end node within this bound is not taken for one.
  constexpr UINTN MAX_DEVICE_PATH_SIZE = 0x10000;
  const UINT8 *Path = static_cast<const UINT8 *> (Interface);
  UINTN        Size = 0;
  while (Size < MAX_DEVICE_PATH_SIZE) {
    UINTN NodeLength = Path[Size + 2] | (Path[Size + 3] << 8);
    // A shorter length can't be a node, and a length of 0 would keep the loop at the same place
    // for good.
    if (NodeLength < sizeof (EFI_DEVICE_PATH_PROTOCOL)) {
      return {};
    }
    // Noted before Size moves on, because the test needs the node's own bytes; Size then takes in
    // the end node as well. A 12-byte node and the 4-byte end node give 16 bytes.
    bool End = (Path[Size] == END_DEVICE_PATH_TYPE) && (Path[Size + 1] == END_ENTIRE_DEVICE_PATH_SUBTYPE);
    Size += NodeLength;
    if (End) {
      return std::vector<UINT8> (Path, Path + Size);
    }
  }
  return {};
}

// The pointer leads into the Lists vector and is good only until a list is added or removed.
PACKAGE_LIST *Find (EFI_HII_HANDLE Handle)
{
  for (PACKAGE_LIST &List : mDatabase->Lists) {
    if (List.Handle == Handle) {
      return &List;
    }
  }
  return nullptr;
}

// Calls fn (header) for every package of a list before the end package.
template <typename FN>
void ForEachPackage (const PACKAGE_LIST &List, FN &&Fn)
{
  // Needs no bounds: NewPackageList () stores only lists that passed IsWellFormed (), and puts its
  // own package before the end package, so the walk meets the end package.
  UINT32 Offset = LIST_HEADER_SIZE;
  while (PackageType (&List.Bytes[Offset]) != EFI_HII_PACKAGE_END) {
    Fn (&List.Bytes[Offset]);
    Offset += PackageLength (&List.Bytes[Offset]);
  }
}

bool HasPackage (const PACKAGE_LIST &List, UINT8 Type, const EFI_GUID *Guid)
{
  if (Type == EFI_HII_PACKAGE_TYPE_ALL) {
    return true;
  }
  bool Found = false;
  ForEachPackage (List, [&] (const UINT8 *Package) {
    if (PackageType (Package) != Type) {
      return;
    }
    // For GUID packages the type alone isn't enough: the GUID after the 4-byte header has to match
    // too, and the length is checked first so that memcmp stays inside the package. For other
    // types Guid isn't looked at and may be null.
    if ((Type != EFI_HII_PACKAGE_TYPE_GUID) ||
        ((PackageLength (Package) >= sizeof (EFI_HII_GUID_PACKAGE_HDR)) &&
         (memcmp (Package + PACKAGE_HEADER_SIZE, Guid, sizeof (EFI_GUID)) == 0))) {
      Found = true;
    }
  });
  return Found;
}

// Where OVMF's database puts a package of Type in the list it keeps.
int Rank (UINT8 Type)
{
  switch (Type) {
    case EFI_HII_PACKAGE_TYPE_GUID: return 0;
    case EFI_HII_PACKAGE_FORMS:     return 1;
    case EFI_HII_PACKAGE_STRINGS:   return 2;
    default:                        return 3;
  }
}

// A string package whose ids end before LastId, with a skip block up to it in front of its end
// block.
std::vector<UINT8> CompletedStrings (const UINT8 *Package, EFI_STRING_ID LastId)
{
  UINT32              Length = PackageLength (Package);
  std::vector<UINT8>  Bytes (Package, Package + Length);
  auto                Parsed = Hii::ParseStringPackage ({ EFI_HII_PACKAGE_STRINGS, Package, Length });
  if (!Parsed || !Parsed->EndAt || (Parsed->NextId > LastId)) {
    return Bytes;
  }
  UINT16  Skip      = (UINT16)(LastId + 1 - Parsed->NextId);
  UINT8   Block[3]  = { EFI_HII_SIBT_SKIP2, (UINT8)Skip, (UINT8)(Skip >> 8) };
  Bytes.insert (Bytes.begin () + *Parsed->EndAt, Block, Block + sizeof (Block));
  Write32 (Bytes.data (), (UINT32)Bytes.size () | ((UINT32)EFI_HII_PACKAGE_STRINGS << 24));
  return Bytes;
}

// The packages of a well-formed list as the database keeps them (see the top of this file).
std::vector<UINT8> KeptPackages (const UINT8 *List)
{
  std::vector<const UINT8 *>  Packages;
  EFI_STRING_ID               LastId = 0;
  for (UINT32 Offset = LIST_HEADER_SIZE; PackageType (List + Offset) != EFI_HII_PACKAGE_END; Offset += PackageLength (List + Offset)) {
    UINT8  Type = PackageType (List + Offset);
    if (Type >= EFI_HII_PACKAGE_TYPE_SYSTEM_BEGIN) {
      continue;
    }
    Packages.push_back (List + Offset);
    if (Type == EFI_HII_PACKAGE_STRINGS) {
      auto  Parsed = Hii::ParseStringPackage ({ Type, List + Offset, PackageLength (List + Offset) });
      if (Parsed && (Parsed->NextId > 1)) {
        LastId = std::max<EFI_STRING_ID> (LastId, Parsed->NextId - 1);
      }
    }
  }
  std::stable_sort (Packages.begin (), Packages.end (), [] (const UINT8 *A, const UINT8 *B) { return Rank (PackageType (A)) < Rank (PackageType (B)); });
  std::vector<UINT8>  Kept;
  for (const UINT8 *Package : Packages) {
    std::vector<UINT8>  Bytes = (PackageType (Package) == EFI_HII_PACKAGE_STRINGS) ? CompletedStrings (Package, LastId)
                                                                                   : std::vector<UINT8> (Package, Package + PackageLength (Package));
    Kept.insert (Kept.end (), Bytes.begin (), Bytes.end ());
  }
  return Kept;
}

// --- The protocol ---

EFI_STATUS EFIAPI NewPackageList (IN CONST EFI_HII_DATABASE_PROTOCOL *, IN CONST EFI_HII_PACKAGE_LIST_HEADER *PackageList,
                                  IN CONST EFI_HANDLE DriverHandle, OUT EFI_HII_HANDLE *Handle)
{
  EFI_STATUS  Refusal;
  if (ServiceRefused ("NewPackageList", &Refusal)) {
    return Refusal;
  }
  if ((PackageList == nullptr) || (Handle == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }
  const UINT8 *Bytes  = reinterpret_cast<const UINT8 *> (PackageList);
  UINT32       Length = PackageList->PackageLength;
  if (!IsWellFormed (Bytes, Length)) {
    return EFI_INVALID_PARAMETER;
  }
  // One registration of a package list per driver.
  for (const PACKAGE_LIST &List : mDatabase->Lists) {
    if ((List.DriverHandle == DriverHandle) &&
        (memcmp (List.Bytes.data (), &PackageList->PackageListGuid, sizeof (EFI_GUID)) == 0)) {
      return EFI_INVALID_PARAMETER;
    }
  }

  PACKAGE_LIST List;
  List.Handle       = reinterpret_cast<EFI_HII_HANDLE> (HANDLE_BASE + mDatabase->NextHandle++);
  List.DriverHandle = DriverHandle;
  List.Bytes.assign (Bytes, Bytes + LIST_HEADER_SIZE);
  std::vector<UINT8> Kept = KeptPackages (Bytes);
  List.Bytes.insert (List.Bytes.end (), Kept.begin (), Kept.end ());
  std::vector<UINT8> DevicePath = DevicePathOf (DriverHandle);
  if (!DevicePath.empty ()) {
    UINT8 Header[PACKAGE_HEADER_SIZE];
    Write32 (Header, (UINT32)(PACKAGE_HEADER_SIZE + DevicePath.size ()) | ((UINT32)EFI_HII_PACKAGE_DEVICE_PATH << 24));
    List.Bytes.insert (List.Bytes.end (), Header, Header + PACKAGE_HEADER_SIZE);
    List.Bytes.insert (List.Bytes.end (), DevicePath.begin (), DevicePath.end ());
  }
  List.Bytes.insert (List.Bytes.end (), Bytes + Length - PACKAGE_HEADER_SIZE, Bytes + Length);
  Write32 (&List.Bytes[offsetof (EFI_HII_PACKAGE_LIST_HEADER, PackageLength)], (UINT32)List.Bytes.size ());

  *Handle = List.Handle;
  mDatabase->Lists.push_back (std::move (List));
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI RemovePackageList (IN CONST EFI_HII_DATABASE_PROTOCOL *, IN EFI_HII_HANDLE Handle)
{
  EFI_STATUS  Refusal;
  if (ServiceRefused ("RemovePackageList", &Refusal)) {
    return Refusal;
  }
  for (auto At = mDatabase->Lists.begin (); At != mDatabase->Lists.end (); ++At) {
    if (At->Handle == Handle) {
      mDatabase->Lists.erase (At);
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI UpdatePackageList (IN CONST EFI_HII_DATABASE_PROTOCOL *, IN EFI_HII_HANDLE,
                                     IN CONST EFI_HII_PACKAGE_LIST_HEADER *)
{
  EFI_STATUS  Refusal;
  if (ServiceRefused ("UpdatePackageList", &Refusal)) {
    return Refusal;
  }
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI ListPackageLists (IN CONST EFI_HII_DATABASE_PROTOCOL *, IN UINT8 PackageType,
                                    IN CONST EFI_GUID *PackageGuid, IN OUT UINTN *HandleBufferLength,
                                    OUT EFI_HII_HANDLE *Handle)
{
  EFI_STATUS  Refusal;
  if (ServiceRefused ("ListPackageLists", &Refusal)) {
    return Refusal;
  }
  // The GUID must be given exactly when GUID packages are asked for. A null Handle is fine with a
  // length of 0, the size probe.
  if ((HandleBufferLength == nullptr) || ((*HandleBufferLength > 0) && (Handle == nullptr)) ||
      ((PackageType == EFI_HII_PACKAGE_TYPE_GUID) != (PackageGuid != nullptr))) {
    return EFI_INVALID_PARAMETER;
  }
  std::vector<EFI_HII_HANDLE> Matching;
  for (const PACKAGE_LIST &List : mDatabase->Lists) {
    if (HasPackage (List, PackageType, PackageGuid)) {
      Matching.push_back (List.Handle);
    }
  }
  // Comes before the size check, so a probe that matches nothing gets EFI_NOT_FOUND, not a needed
  // size of 0.
  if (Matching.empty ()) {
    return EFI_NOT_FOUND;
  }
  UINTN Needed = Matching.size () * sizeof (EFI_HII_HANDLE);
  if (*HandleBufferLength < Needed) {
    *HandleBufferLength = Needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  memcpy (Handle, Matching.data (), Needed);
  *HandleBufferLength = Needed;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ExportPackageLists (IN CONST EFI_HII_DATABASE_PROTOCOL *, IN EFI_HII_HANDLE Handle,
                                      IN OUT UINTN *BufferSize, OUT EFI_HII_PACKAGE_LIST_HEADER *Buffer)
{
  EFI_STATUS  Refusal;
  if (ServiceRefused ("ExportPackageLists", &Refusal)) {
    return Refusal;
  }
  if ((BufferSize == nullptr) || ((*BufferSize > 0) && (Buffer == nullptr))) {
    return EFI_INVALID_PARAMETER;
  }
  std::vector<const PACKAGE_LIST *> Lists;
  if (Handle != nullptr) {
    const PACKAGE_LIST *List = Find (Handle);
    if (List == nullptr) {
      return EFI_NOT_FOUND;
    }
    Lists.push_back (List);
  } else {
    for (const PACKAGE_LIST &List : mDatabase->Lists) {
      Lists.push_back (&List);
    }
  }
  UINTN Needed = 0;
  for (const PACKAGE_LIST *List : Lists) {
    Needed += List->Bytes.size ();
  }
  if (*BufferSize < Needed) {
    *BufferSize = Needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  UINT8 *Out = reinterpret_cast<UINT8 *> (Buffer);
  for (const PACKAGE_LIST *List : Lists) {
    memcpy (Out, List->Bytes.data (), List->Bytes.size ());
    Out += List->Bytes.size ();
  }
  // As in OVMF, the size is told only when the buffer is too small; an export leaves the caller's.
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI RegisterPackageNotify (IN CONST EFI_HII_DATABASE_PROTOCOL *, IN UINT8, IN CONST EFI_GUID *,
                                         IN CONST EFI_HII_DATABASE_NOTIFY, IN EFI_HII_DATABASE_NOTIFY_TYPE,
                                         OUT EFI_HANDLE *)
{
  EFI_STATUS  Refusal;
  if (ServiceRefused ("RegisterPackageNotify", &Refusal)) {
    return Refusal;
  }
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI UnregisterPackageNotify (IN CONST EFI_HII_DATABASE_PROTOCOL *, IN EFI_HANDLE)
{
  EFI_STATUS  Refusal;
  if (ServiceRefused ("UnregisterPackageNotify", &Refusal)) {
    return Refusal;
  }
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI FindKeyboardLayouts (IN CONST EFI_HII_DATABASE_PROTOCOL *, IN OUT UINT16 *, OUT EFI_GUID *)
{
  EFI_STATUS  Refusal;
  if (ServiceRefused ("FindKeyboardLayouts", &Refusal)) {
    return Refusal;
  }
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI GetKeyboardLayout (IN CONST EFI_HII_DATABASE_PROTOCOL *, IN CONST EFI_GUID *, IN OUT UINT16 *,
                                     OUT EFI_HII_KEYBOARD_LAYOUT *)
{
  EFI_STATUS  Refusal;
  if (ServiceRefused ("GetKeyboardLayout", &Refusal)) {
    return Refusal;
  }
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI SetKeyboardLayout (IN CONST EFI_HII_DATABASE_PROTOCOL *, IN CONST EFI_GUID *)
{
  EFI_STATUS  Refusal;
  if (ServiceRefused ("SetKeyboardLayout", &Refusal)) {
    return Refusal;
  }
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI GetPackageListHandle (IN CONST EFI_HII_DATABASE_PROTOCOL *, IN EFI_HII_HANDLE PackageListHandle,
                                        OUT EFI_HANDLE *DriverHandle)
{
  EFI_STATUS  Refusal;
  if (ServiceRefused ("GetPackageListHandle", &Refusal)) {
    return Refusal;
  }
  if (DriverHandle == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  const PACKAGE_LIST *List = Find (PackageListHandle);
  // An unknown handle is EFI_INVALID_PARAMETER here but EFI_NOT_FOUND in export and removal.
  if (List == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *DriverHandle = List->DriverHandle;
  return EFI_SUCCESS;
}

}  // namespace

void StartHiiDatabase ()
{
  // Drops the lists of the last run; on the first run this deletes null, which does nothing.
  delete mDatabase;
  mDatabase = new DATABASE;
  // Filled by position, so the order has to be that of the protocol's members.
  mProtocol = {
    NewPackageList, RemovePackageList, UpdatePackageList, ListPackageLists, ExportPackageLists,
    RegisterPackageNotify, UnregisterPackageNotify, FindKeyboardLayouts, GetKeyboardLayout, SetKeyboardLayout,
    GetPackageListHandle
  };
  // These names have to match the strings the functions pass to ServiceRefused ().
  for (const char *Name : { "NewPackageList", "RemovePackageList", "UpdatePackageList", "ListPackageLists", "ExportPackageLists",
                           "RegisterPackageNotify", "UnregisterPackageNotify", "FindKeyboardLayouts", "GetKeyboardLayout",
                           "SetKeyboardLayout", "GetPackageListHandle" }) {
    DeclareService (Name);
  }
  InstallProtocol (gEfiHiiDatabaseProtocolGuid, &mProtocol);
}

EFI_HII_DATABASE_PROTOCOL *HiiDatabase () { return &mProtocol; }

size_t HiiPackageListCount () { return (mDatabase == nullptr) ? 0 : mDatabase->Lists.size (); }

}  // namespace Emu
