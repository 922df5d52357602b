// The variable store behind GetVariable, SetVariable, GetNextVariableName and QueryVariableInfo.
#include "Platform/Emulator/EmuInternal.h"

#include <algorithm>
#include <set>

namespace Emu {
namespace Internal {
namespace {

// Keeps UEFI variables in memory and serves them both to firmware code and to the code that drives
// the emulator. The Emu functions are placed in the runtime services table and apply the service
// rules: availability, attributes, protection, capacity and visibility after ExitBootServices. The
// functions at the end, such as PutVariable and FindVariable, work on the same mStore but skip
// those rules, so they can set up or inspect states the services would refuse. Both sides look
// records up with Find and write them through Store, which keeps one record per name and GUID.
constexpr UINT32 ATTRIBUTES_KNOWN = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS |
                                    EFI_VARIABLE_RUNTIME_ACCESS | EFI_VARIABLE_HARDWARE_ERROR_RECORD |
                                    EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS |
                                    EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS | EFI_VARIABLE_APPEND_WRITE;
constexpr UINTN DEFAULT_CAPACITY = 0x10000;
// The longest name GetNextVariableName reads from its caller's buffer, in characters.
constexpr UINTN NAME_LIMIT = 0x400;

using KEY = std::pair<std::u16string, std::string>;

// All state of the store. Protected is keyed by name and GUID and is independent of Records, so a
// variable can be protected before it exists and stays protected after it is erased.
struct STORE {
  std::vector<VARIABLE>  Records;  // in creation order: the order of GetNextVariableName
  std::set<KEY>          Protected;
  bool                   AllProtected = false;
  bool                   Available = true;
  UINTN                  Capacity = DEFAULT_CAPACITY;
};

STORE mStore;

// The GUID's raw bytes become a string of explicit length, which gives the set an ordering and
// keeps zero bytes inside the GUID from cutting the key short.
KEY KeyOf (const std::u16string &Name, const EFI_GUID &Guid)
{
  return { Name, std::string (reinterpret_cast<const char *> (&Guid), sizeof (Guid)) };
}

// The charge against the capacity: name with its terminator, data and a fixed overhead. A
// four-character name with 6 bytes of data costs 10 + 6 = 16 bytes plus the overhead.
UINTN Cost (const VARIABLE &Record)
{
  return (Record.Name.size () + 1) * sizeof (CHAR16) + Record.Data.size () + VARIABLE_RECORD_OVERHEAD;
}

UINTN Used ()
{
  UINTN Total = 0;
  for (const VARIABLE &Record : mStore.Records) {
    Total += Cost (Record);
  }
  return Total;
}

// Ignores visibility, so callers that act for a service must also check Visible. The iterator is
// valid only until Records is next changed by an insertion or erasure.
std::vector<VARIABLE>::iterator Find (const std::u16string &Name, const EFI_GUID &Guid)
{
  return std::find_if (mStore.Records.begin (), mStore.Records.end (), [&] (const VARIABLE &Record) {
    return (Record.Name == Name) && SameGuid (Record.Guid, Guid);
  });
}

// After ExitBootServices only runtime variables can be seen.
bool Visible (const VARIABLE &Record)
{
  return !BootServicesEnded () || ((Record.Attributes & EFI_VARIABLE_RUNTIME_ACCESS) != 0);
}

void Store (const std::u16string &Name, const EFI_GUID &Guid, UINT32 Attributes, const UINT8 *Data, UINTN Size)
{
  auto Found = Find (Name, Guid);
  // The new record copies Data before the old one is overwritten, so Data may point into the
  // record being replaced. Replacing in place also keeps its position in the enumeration order.
  VARIABLE Record { Name, Guid, Attributes, std::vector<UINT8> (Data, Data + Size) };
  if (Found != mStore.Records.end ()) {
    *Found = std::move (Record);
  } else {
    mStore.Records.push_back (std::move (Record));
  }
}

EFI_STATUS EFIAPI EmuGetVariable (IN CHAR16 *VariableName, IN EFI_GUID *VendorGuid, OUT UINT32 *Attributes,
                                  IN OUT UINTN *DataSize, OUT VOID *Data)
{
  EFI_STATUS Status;
  if (Refused (SERVICE::GetVariable, &Status)) {
    return Status;
  }
  if (!mStore.Available) {
    return EFI_NOT_AVAILABLE_YET;
  }
  // An empty name is no variable's: not found, as in OVMF (SetVariable refuses one).
  if ((VariableName == nullptr) || (VendorGuid == nullptr) || (DataSize == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }
  auto Found = Find (WideString (VariableName), *VendorGuid);
  if ((Found == mStore.Records.end ()) || !Visible (*Found)) {
    return EFI_NOT_FOUND;
  }
  UINTN Size = Found->Data.size ();
  if (*DataSize < Size) {
    // The size probe also tells the attributes, as OVMF's and U-Boot's stores do.
    *DataSize = Size;
    if (Attributes != nullptr) {
      *Attributes = Found->Attributes;
    }
    return EFI_BUFFER_TOO_SMALL;
  }
  if (Data == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // A variable without data has no bytes to copy (and its empty vector no buffer to copy from).
  if (Size != 0) {
    std::memcpy (Data, Found->Data.data (), Size);
  }
  *DataSize = Size;
  if (Attributes != nullptr) {
    *Attributes = Found->Attributes;
  }
  return EFI_SUCCESS;
}

// Shared by SetVariable and QueryVariableInfo. The append flag is accepted but left out of Kind,
// since it describes a write and is not stored with the variable.
EFI_STATUS CheckAttributes (UINT32 Attributes)
{
  UINT32 Kind = Attributes & ~EFI_VARIABLE_APPEND_WRITE;
  if ((Attributes & ~ATTRIBUTES_KNOWN) != 0) {
    return EFI_INVALID_PARAMETER;
  }
  // Authenticated variables need a signed payload this store does not verify.
  if ((Attributes & (EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS)) != 0) {
    return EFI_INVALID_PARAMETER;
  }
  // No attributes at all passes here because SetVariable uses it as a request to delete. It must
  // come before the boot-service test, which would reject it.
  if (Kind == 0) {
    return EFI_SUCCESS;
  }
  if ((Kind & EFI_VARIABLE_BOOTSERVICE_ACCESS) == 0) {
    return EFI_INVALID_PARAMETER;  // runtime access needs boot-service access; no access at all is no variable
  }
  // A hardware error record is accepted only with exactly this set of attributes.
  if (((Kind & EFI_VARIABLE_HARDWARE_ERROR_RECORD) != 0) &&
      (Kind != (EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS |
                EFI_VARIABLE_HARDWARE_ERROR_RECORD))) {
    return EFI_INVALID_PARAMETER;
  }
  // After ExitBootServices only non-volatile runtime variables can still be written.
  constexpr UINT32 RuntimeWritable = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_RUNTIME_ACCESS;
  if (BootServicesEnded () && ((Kind & RuntimeWritable) != RuntimeWritable)) {
    return EFI_INVALID_PARAMETER;
  }
  return EFI_SUCCESS;
}

// Handles create, replace, append and delete in one call. The checks run from the general to the
// specific, and Records is changed only after they have all passed, so a failed call leaves the
// store as it was.
EFI_STATUS EFIAPI EmuSetVariable (IN CHAR16 *VariableName, IN EFI_GUID *VendorGuid, IN UINT32 Attributes,
                                  IN UINTN DataSize, IN VOID *Data)
{
  EFI_STATUS Status;
  if (Refused (SERVICE::SetVariable, &Status)) {
    return Status;
  }
  if (!mStore.Available) {
    return EFI_NOT_AVAILABLE_YET;
  }
  if ((VariableName == nullptr) || (VariableName[0] == 0) || (VendorGuid == nullptr) ||
      ((DataSize != 0) && (Data == nullptr))) {
    return EFI_INVALID_PARAMETER;
  }
  Status = CheckAttributes (Attributes);
  if (EFI_ERROR (Status)) {
    return Status;
  }
  std::u16string Name = WideString (VariableName);
  // Protection is tested before the lookup, so it also blocks creating and deleting a protected
  // name.
  if (mStore.AllProtected || (mStore.Protected.count (KeyOf (Name, *VendorGuid)) != 0)) {
    return EFI_WRITE_PROTECTED;
  }
  auto    Found  = Find (Name, *VendorGuid);
  bool    Exists = (Found != mStore.Records.end ()) && Visible (*Found);
  UINT32  Kind   = Attributes & ~EFI_VARIABLE_APPEND_WRITE;
  bool    Append = (Attributes & EFI_VARIABLE_APPEND_WRITE) != 0;

  if (Append && (DataSize == 0)) {
    return EFI_SUCCESS;  // appending nothing changes nothing
  }
  // A write without data, or one without attributes other than append, is a deletion. Empty
  // appends have already returned above.
  if ((DataSize == 0) || (Kind == 0)) {
    if (!Exists) {
      return EFI_NOT_FOUND;
    }
    // A deletion by zero size may repeat the attributes, but then they must match the stored ones.
    // Kind 0 skips the comparison.
    if ((Kind != 0) && (Kind != Found->Attributes)) {
      return EFI_INVALID_PARAMETER;
    }
    mStore.Records.erase (Found);
    return EFI_SUCCESS;
  }
  // Attributes of an existing variable cannot be changed by a write. After ExitBootServices this
  // also stops a write to a hidden variable: it lacks runtime access, which CheckAttributes
  // demands of Kind, so the two differ.
  if ((Found != mStore.Records.end ()) && (Found->Attributes != Kind)) {
    return EFI_INVALID_PARAMETER;
  }
  const UINT8 *Bytes = static_cast<const UINT8 *> (Data);
  std::vector<UINT8> Value;
  // An append starts from a copy of the old bytes. If the variable does not exist, the append
  // simply creates it.
  if (Append && Exists) {
    Value = Found->Data;
  }
  Value.insert (Value.end (), Bytes, Bytes + DataSize);
  // Used still counts the old record, so its cost is taken off again when it is replaced. With 300
  // bytes in use, an old record costing 50 and a new one costing 54, Needed is 300 + 54 - 50 =
  // 304.
  UINTN Needed = Used () + (Name.size () + 1) * sizeof (CHAR16) + Value.size () + VARIABLE_RECORD_OVERHEAD;
  if (Exists) {
    Needed -= Cost (*Found);
  }
  if (Needed > mStore.Capacity) {
    return EFI_OUT_OF_RESOURCES;
  }
  Store (Name, *VendorGuid, Kind, Value.data (), Value.size ());
  return EFI_SUCCESS;
}

// Walks Records in creation order, with the caller's name and GUID as the only position kept
// between calls. An empty name starts the walk. If the current variable is erased between two
// calls, the next one returns EFI_INVALID_PARAMETER.
EFI_STATUS EFIAPI EmuGetNextVariableName (IN OUT UINTN *VariableNameSize, IN OUT CHAR16 *VariableName,
                                          IN OUT EFI_GUID *VendorGuid)
{
  EFI_STATUS Status;
  if (Refused (SERVICE::GetNextVariableName, &Status)) {
    return Status;
  }
  if (!mStore.Available) {
    return EFI_NOT_AVAILABLE_YET;
  }
  if ((VariableNameSize == nullptr) || (VariableName == nullptr) || (VendorGuid == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }
  // The name given must end within the buffer the caller says it has.
  UINTN Limit = std::min (*VariableNameSize / sizeof (CHAR16), NAME_LIMIT);
  std::u16string Current = WideString (VariableName, Limit);
  // Reaching Limit means no terminator was found in time. A size of 8 bytes gives Limit 4, so at
  // most 3 characters are accepted; a size of 0 or 1 always fails.
  if (Current.size () >= Limit) {
    return EFI_INVALID_PARAMETER;
  }
  auto Next = mStore.Records.begin ();
  if (!Current.empty ()) {
    auto Found = Find (Current, *VendorGuid);
    if ((Found == mStore.Records.end ()) || !Visible (*Found)) {
      return EFI_INVALID_PARAMETER;
    }
    Next = Found + 1;
  }
  while ((Next != mStore.Records.end ()) && !Visible (*Next)) {
    ++Next;
  }
  if (Next == mStore.Records.end ()) {
    return EFI_NOT_FOUND;
  }
  UINTN Needed = (Next->Name.size () + 1) * sizeof (CHAR16);
  // Name and GUID are left untouched here, so the caller can repeat the call from the same
  // position with a larger buffer.
  if (*VariableNameSize < Needed) {
    *VariableNameSize = Needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memcpy (VariableName, Next->Name.c_str (), Needed);
  *VendorGuid       = Next->Guid;
  *VariableNameSize = Needed;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI EmuQueryVariableInfo (IN UINT32 Attributes, OUT UINT64 *MaximumVariableStorageSize,
                                        OUT UINT64 *RemainingVariableStorageSize, OUT UINT64 *MaximumVariableSize)
{
  EFI_STATUS Status;
  if (Refused (SERVICE::QueryVariableInfo, &Status)) {
    return Status;
  }
  if (!mStore.Available) {
    return EFI_NOT_AVAILABLE_YET;
  }
  // Kind 0 is refused here because CheckAttributes lets it through for deletions.
  if ((MaximumVariableStorageSize == nullptr) || (RemainingVariableStorageSize == nullptr) ||
      (MaximumVariableSize == nullptr) || ((Attributes & ~EFI_VARIABLE_APPEND_WRITE) == 0)) {
    return EFI_INVALID_PARAMETER;
  }
  Status = CheckAttributes (Attributes & ~EFI_VARIABLE_APPEND_WRITE);
  if (EFI_ERROR (Status)) {
    return Status;
  }
  // The figures cover the whole store, whatever the attributes asked for. Usage can exceed the
  // capacity after PutVariable or a lowered limit, so the remainder stops at 0 instead of wrapping
  // around.
  UINTN InUse = Used ();
  *MaximumVariableStorageSize   = mStore.Capacity;
  *RemainingVariableStorageSize = (InUse < mStore.Capacity) ? mStore.Capacity - InUse : 0;
  *MaximumVariableSize          = (mStore.Capacity > VARIABLE_RECORD_OVERHEAD) ? mStore.Capacity - VARIABLE_RECORD_OVERHEAD : 0;
  return EFI_SUCCESS;
}

}  // namespace

// Drops the variables and also returns protection, availability and capacity to their defaults.
void ResetVariables ()
{
  mStore = STORE {};
}

void InstallVariableServices (EFI_RUNTIME_SERVICES &Rt)
{
  Rt.GetVariable         = EmuGetVariable;
  Rt.SetVariable         = EmuSetVariable;
  Rt.GetNextVariableName = EmuGetNextVariableName;
  Rt.QueryVariableInfo   = EmuQueryVariableInfo;
}

}  // namespace Internal

using namespace Internal;

// Writes straight to the store: attributes, protection, capacity and availability are not checked.
// An existing variable is replaced even if its attributes differ.
void PutVariable (const CHAR16 *Name, const EFI_GUID &Guid, UINT32 Attributes, const VOID *Data, UINTN Size)
{
  EnsurePlatform ();
  Store (WideString (Name), Guid, Attributes, static_cast<const UINT8 *> (Data), Size);
}

void PutVariable (const CHAR16 *Name, const EFI_GUID &Guid, UINT32 Attributes, const std::vector<UINT8> &Data)
{
  PutVariable (Name, Guid, Attributes, Data.data (), Data.size ());
}

// Returns a copy, which later writes do not affect. Variables hidden after ExitBootServices are
// found too.
std::optional<VARIABLE> FindVariable (const CHAR16 *Name, const EFI_GUID &Guid)
{
  EnsurePlatform ();
  auto Found = Find (WideString (Name), Guid);
  if (Found == mStore.Records.end ()) {
    return std::nullopt;
  }
  return *Found;
}

// Ignores write protection; returns false if there was nothing to erase.
bool EraseVariable (const CHAR16 *Name, const EFI_GUID &Guid)
{
  EnsurePlatform ();
  auto Found = Find (WideString (Name), Guid);
  if (Found == mStore.Records.end ()) {
    return false;
  }
  mStore.Records.erase (Found);
  return true;
}

std::vector<VARIABLE> Variables ()
{
  EnsurePlatform ();
  return mStore.Records;
}

// A null Language removes the variable. Otherwise the terminator is stored too, so "en-US" takes 6
// bytes.
void SetPlatformLang (const char *Language)
{
  if (Language == nullptr) {
    EraseVariable (u"PlatformLang", gEfiGlobalVariableGuid);
    return;
  }
  PutVariable (u"PlatformLang", gEfiGlobalVariableGuid,
               EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS, Language,
               std::strlen (Language) + 1);
}

// Separate from the protection of single variables: turning this off leaves those in force.
void WriteProtectStore (bool Protect)
{
  EnsurePlatform ();
  mStore.AllProtected = Protect;
}

void WriteProtectVariable (const CHAR16 *Name, const EFI_GUID &Guid, bool Protect)
{
  EnsurePlatform ();
  KEY Key = KeyOf (WideString (Name), Guid);
  if (Protect) {
    mStore.Protected.insert (Key);
  } else {
    mStore.Protected.erase (Key);
  }
}

// Records already stored are kept even if they exceed the new limit; only later SetVariable calls
// are measured against it.
void SetStoreCapacity (UINTN Bytes)
{
  EnsurePlatform ();
  mStore.Capacity = Bytes;
}

UINTN StoreBytesUsed ()
{
  EnsurePlatform ();
  return Used ();
}

void SetVariableServicesAvailable (bool Available)
{
  EnsurePlatform ();
  mStore.Available = Available;
}

}  // namespace Emu
