// The platform: system table, service tables, the image handle, the configuration table, the
// small services, ExitBootServices, injected faults and the record of misuse.
#include "Platform/Emulator/EmuInternal.h"

#include <Protocol/LoadedImage.h>

#include <array>
#include <functional>
#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <string_view>

namespace Emu {

// The emulated platform drivers of Drivers.inc.
#define EMU_DRIVER(Name) void Start##Name ();
#include "Platform/Emulator/Drivers.inc"
#undef EMU_DRIVER

namespace Internal {
namespace {

// Builds the emulated system, boot and runtime tables and watches the calls made through them.
// Reset creates a new PLATFORM, resets the other parts in a fixed order, fills the tables and
// starts the drivers; Get does this on first use. Table services start with Refused, which counts
// the call, records misuse and hands out injected faults, or with Counted, which only counts.
// Driver services use ServiceRefused for the same purpose. EndBootServices moves the platform to
// its runtime stage, in which Refused turns boot services away.
struct FAULT {
  EFI_STATUS  Status;
  // When false, CheckFault removes the fault after it has struck once.
  bool        Always;
};

// The tables stay where they are across Reset (), as they would for one machine: pointers taken
// before a Reset () (a fixture's member, say) see the fresh platform.
EFI_SYSTEM_TABLE           mSystemTable;
EFI_BOOT_SERVICES          mBootServices;
EFI_RUNTIME_SERVICES       mRuntimeServices;
EFI_LOADED_IMAGE_PROTOCOL  mLoadedImage;
alignas (4096) UINT8       mDefaultImage[4096];
const CHAR16               mVendor[] = u"Tarnel emulated firmware";

// A Reset replaces this object, but the reference members are bound to static tables that outlive
// it. BuildTables and InstallImageHandle therefore have to clear those tables themselves.
struct PLATFORM {
  EFI_SYSTEM_TABLE                      &SystemTable = mSystemTable;
  EFI_BOOT_SERVICES                     &BootServices = mBootServices;
  EFI_RUNTIME_SERVICES                  &RuntimeServices = mRuntimeServices;
  std::vector<EFI_CONFIGURATION_TABLE>  ConfigurationTable;
  EFI_LOADED_IMAGE_PROTOCOL             &LoadedImage = mLoadedImage;
  EFI_HANDLE                            ImageHandle = nullptr;
  std::vector<std::string>              Failures;
  // Keyed by service name; looked up by the callers' own names, without a string copy per call.
  std::map<std::string, FAULT, std::less<>>  Faults;
  std::map<std::string, UINTN, std::less<>>  Calls;
  std::set<std::string, std::less<>>    DeclaredServices;
  // One fault by position in the sequence of refusable calls (FailCall), for sweeps.
  UINTN                                 RefusableCalls = 0;
  // An absolute value of RefusableCalls, or 0 when no such fault is armed.
  UINTN                                 FailCallAt = 0;
  EFI_STATUS                            FailCallStatus = EFI_SUCCESS;
  std::set<std::string, std::less<>>    FailCallSkips;
  std::string                           FailedCall;
  UINTN                                 OwnCalls = 0;     // PLATFORM_OWN_CALLS alive
  bool                                  Smm = false;
  bool                                  BootServicesEnded = false;
  bool                                  Exiting = false;  // exit-boot-services notifications run
  UINT64                                MonotonicCount = 0;
};

PLATFORM *mPlatform;

struct SERVICE_INFO {
  const char  *Name;
  // The highest TPL at which the service may be called; a call at exactly this level is accepted.
  EFI_TPL     MaxTpl;
};

// Indexed by SERVICE, so the order has to follow that enumeration. The entry with the empty name
// takes up one index between the boot and the runtime services.
constexpr SERVICE_INFO mServices[] = {
#define EMU_INFO(Name, Tpl) { #Name, Tpl },
  EMU_BOOT_SERVICES (EMU_INFO)
  { "", TPL_HIGH_LEVEL },
  EMU_RUNTIME_SERVICES (EMU_INFO)
#undef EMU_INFO
};
// Catches a missing or extra entry at compile time, but not two entries that have changed places.
static_assert (ARRAY_SIZE (mServices) == static_cast<UINTN> (SERVICE::Count));

PLATFORM &Get ()
{
  EnsurePlatform ();
  return *mPlatform;
}

// The checksum covers HeaderSize bytes, including its own field, which has to be 0 during the
// calculation. Changing a table field afterwards calls for another refresh.
void RefreshTableCrc (EFI_TABLE_HEADER &Header)
{
  Header.CRC32 = 0;
  Header.CRC32 = Crc32 (&Header, Header.HeaderSize);
}

// Has to follow each change of the vector, since growing it can move the entries and leave the
// system table with an old pointer.
void PublishConfigurationTable ()
{
  PLATFORM &P = Get ();
  P.SystemTable.NumberOfTableEntries = P.ConfigurationTable.size ();
  P.SystemTable.ConfigurationTable   = P.ConfigurationTable.empty () ? nullptr : P.ConfigurationTable.data ();
  RefreshTableCrc (P.SystemTable.Hdr);
}

// One more call of the named service.
void CountCall (PLATFORM &P, std::string_view Name)
{
  auto Found = P.Calls.find (Name);
  if (Found == P.Calls.end ()) {
    Found = P.Calls.emplace (std::string (Name), 0).first;
  }
  Found->second++;
}

// Common part of a named fault check for core and driver services.
bool CheckFault (PLATFORM &P, const char *Name, EFI_STATUS *Status)
{
  // A skipped name takes no position in the FailCall sequence, but a fault set on it by name still
  // applies below.
  if (P.FailCallSkips.count (std::string_view (Name)) == 0) {
    P.RefusableCalls++;
    NoteCallSite (Name);
    if ((P.FailCallAt != 0) && (P.RefusableCalls == P.FailCallAt)) {
      // Disarmed at once, so the fault strikes a single call; FailedCall keeps the name of the
      // service it hit.
      P.FailCallAt = 0;
      P.FailedCall = std::string (Name);
      *Status      = P.FailCallStatus;
      return true;
    }
  }
  auto Found = P.Faults.find (std::string_view (Name));
  if (Found == P.Faults.end ()) {
    return false;
  }
  *Status = Found->second.Status;
  if (!Found->second.Always) {
    P.Faults.erase (Found);
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// The small boot services.

EFI_STATUS EFIAPI EmuInstallConfigurationTable (IN EFI_GUID *Guid, IN VOID *Table)
{
  EFI_STATUS Status;
  if (Refused (SERVICE::InstallConfigurationTable, &Status)) {
    return Status;
  }
  if (Guid == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  PLATFORM &P = Get ();
  auto Entry = P.ConfigurationTable.begin ();
  while ((Entry != P.ConfigurationTable.end ()) && !SameGuid (Entry->VendorGuid, *Guid)) {
    ++Entry;
  }
  // A null Table means removal, which fails for an unknown GUID. Otherwise an existing entry gets
  // the new pointer in place, and an unknown GUID gets a new entry.
  if (Table == nullptr) {
    if (Entry == P.ConfigurationTable.end ()) {
      return EFI_NOT_FOUND;
    }
    P.ConfigurationTable.erase (Entry);
  } else if (Entry != P.ConfigurationTable.end ()) {
    Entry->VendorTable = Table;
  } else {
    P.ConfigurationTable.push_back ({ *Guid, Table });
  }
  // Published before the event is signalled, so that a notification function already finds the
  // change in the system table.
  PublishConfigurationTable ();
  // A table change is announced to the event group named by the table's GUID.
  SignalEventGroup (*Guid);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI EmuCalculateCrc32 (IN VOID *Data, IN UINTN DataSize, OUT UINT32 *Crc32Out)
{
  EFI_STATUS Status;
  if (Refused (SERVICE::CalculateCrc32, &Status)) {
    return Status;
  }
  if ((Data == nullptr) || (DataSize == 0) || (Crc32Out == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }
  *Crc32Out = Crc32 (Data, DataSize);
  return EFI_SUCCESS;
}

VOID EFIAPI EmuCopyMem (IN VOID *Destination, IN VOID *Source, IN UINTN Length)
{
  // A VOID service has no status to refuse with, so its calls are counted without the misuse
  // checks and faults of Refused.
  Counted (SERVICE::CopyMem);
  // memmove copes with overlapping ranges. The length test keeps null pointers away from it, which
  // the C library does not permit even for 0 bytes.
  if (Length != 0) {
    std::memmove (Destination, Source, Length);
  }
}

VOID EFIAPI EmuSetMem (IN VOID *Buffer, IN UINTN Size, IN UINT8 Value)
{
  Counted (SERVICE::SetMem);
  if (Size != 0) {
    std::memset (Buffer, Value, Size);
  }
}

EFI_STATUS EFIAPI EmuStall (IN UINTN Microseconds)
{
  EFI_STATUS Status;
  if (Refused (SERVICE::Stall, &Status)) {
    return Status;
  }
  // Emulated time advances in 100 ns units, ten to the microsecond: a stall of 50 adds 500.
  AdvanceTime (static_cast<UINT64> (Microseconds) * 10);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI EmuGetNextMonotonicCount (OUT UINT64 *Count)
{
  EFI_STATUS Status;
  if (Refused (SERVICE::GetNextMonotonicCount, &Status)) {
    return Status;
  }
  if (Count == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *Count = ++Get ().MonotonicCount;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI EmuGetNextHighMonotonicCount (OUT UINT32 *HighCount)
{
  EFI_STATUS Status;
  if (Refused (SERVICE::GetNextHighMonotonicCount, &Status)) {
    return Status;
  }
  if (HighCount == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  PLATFORM &P = Get ();
  // Raises the upper half by one and clears the lower: 0x5 becomes 0x100000000 and the caller gets
  // 1. The next GetNextMonotonicCount then returns 0x100000001, so the full count keeps growing.
  P.MonotonicCount = ((P.MonotonicCount >> 32) + 1) << 32;
  *HighCount = static_cast<UINT32> (P.MonotonicCount >> 32);
  return EFI_SUCCESS;
}

// One descriptor for all of the emulated memory; what matters to callers is the size protocol
// and the map key that ExitBootServices checks.
EFI_STATUS EFIAPI EmuGetMemoryMap (IN OUT UINTN *MemoryMapSize, OUT EFI_MEMORY_DESCRIPTOR *MemoryMap, OUT UINTN *MapKey,
                                   OUT UINTN *DescriptorSize, OUT UINT32 *DescriptorVersion)
{
  EFI_STATUS Status;
  if (Refused (SERVICE::GetMemoryMap, &Status)) {
    return Status;
  }
  if (MemoryMapSize == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // Checked before the other pointers, so a caller can ask for the needed size with a size of 0
  // and a null map.
  if (*MemoryMapSize < sizeof (EFI_MEMORY_DESCRIPTOR)) {
    *MemoryMapSize = sizeof (EFI_MEMORY_DESCRIPTOR);
    return EFI_BUFFER_TOO_SMALL;
  }
  if ((MemoryMap == nullptr) || (MapKey == nullptr) || (DescriptorSize == nullptr) || (DescriptorVersion == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }
  *MemoryMap = { EfiConventionalMemory, 0x100000, 0, 0x4000, 0xF };
  *MemoryMapSize     = sizeof (EFI_MEMORY_DESCRIPTOR);
  *MapKey            = MemoryMapKey ();
  *DescriptorSize    = sizeof (EFI_MEMORY_DESCRIPTOR);
  *DescriptorVersion = 1;
  return EFI_SUCCESS;
}

void EndBootServices ()
{
  PLATFORM &P = Get ();
  // Both EmuExitBootServices and SignalExitBootServices end here; the test makes a second call do
  // nothing, so the exit event is signalled once per platform.
  if (P.BootServicesEnded) {
    return;
  }
  // While the notifications run, boot services still work because BootServicesEnded is not yet
  // set; Exiting lets Refused report those that would change the memory map.
  P.Exiting = true;
  SignalEventGroup (gEfiEventExitBootServicesGuid);
  P.Exiting = false;
  P.BootServicesEnded = true;
  // As firmware does: the system table no longer offers boot services or consoles.
  P.SystemTable.BootServices        = nullptr;
  P.SystemTable.ConsoleInHandle     = nullptr;
  P.SystemTable.ConIn               = nullptr;
  P.SystemTable.ConsoleOutHandle    = nullptr;
  P.SystemTable.ConOut              = nullptr;
  P.SystemTable.StandardErrorHandle = nullptr;
  P.SystemTable.StdErr              = nullptr;
  RefreshTableCrc (P.SystemTable.Hdr);
}

EFI_STATUS EFIAPI EmuExitBootServices (IN EFI_HANDLE ImageHandle, IN UINTN MapKey)
{
  EFI_STATUS Status;
  if (Refused (SERVICE::ExitBootServices, &Status)) {
    return Status;
  }
  // The key has to equal the current MemoryMapKey (). With an outdated one the call fails before a
  // notification runs, and the caller can fetch the map again and retry.
  if ((ImageHandle == nullptr) || (MapKey != MemoryMapKey ())) {
    return EFI_INVALID_PARAMETER;
  }
  EndBootServices ();
  return EFI_SUCCESS;
}

// Unlike a real reset, this returns to the caller and leaves the platform as it was, apart from
// the recorded failure.
VOID EFIAPI EmuResetSystem (IN EFI_RESET_TYPE ResetType, IN EFI_STATUS ResetStatus, IN UINTN, IN VOID *)
{
  Counted (SERVICE::ResetSystem);
  // A reset ends the boot; no test expects the module to do it, so it is reported.
  FailFormat ("ResetSystem (type %d, status 0x%llx) called", static_cast<int> (ResetType),
              static_cast<unsigned long long> (ResetStatus));
}

// Slots the module never needs: they answer EFI_UNSUPPORTED, each with its own signature so that
// every call through the table has the right type.
template <SERVICE Service, typename RESULT, typename... ARGS>
struct UNSUPPORTED_SLOT {
  // Going through Refused means that even an unsupported service is counted, checked for misuse
  // and open to injected faults.
  static RESULT EFIAPI Call (ARGS...)
  {
    EFI_STATUS Status;
    if (Refused (Service, &Status)) {
      return Status;
    }
    return EFI_UNSUPPORTED;
  }
};

// The result and argument types are deduced from the slot itself, so a caller names only the
// service.
template <SERVICE Service, typename RESULT, typename... ARGS>
void SetUnsupported (RESULT (EFIAPI *&Slot)(ARGS...))
{
  Slot = &UNSUPPORTED_SLOT<Service, RESULT, ARGS...>::Call;
}

void BuildTables (PLATFORM &P)
{
  // The tables are static and still hold what the previous platform left, such as the null
  // BootServices pointer after ExitBootServices.
  P.SystemTable     = {};
  P.BootServices    = {};
  P.RuntimeServices = {};
  EFI_BOOT_SERVICES &Bs = P.BootServices;
  Bs.Hdr = { EFI_BOOT_SERVICES_SIGNATURE, EFI_2_31_SYSTEM_TABLE_REVISION, sizeof (EFI_BOOT_SERVICES), 0, 0 };
  SetUnsupported<SERVICE::AllocatePages> (Bs.AllocatePages);
  SetUnsupported<SERVICE::FreePages> (Bs.FreePages);
  SetUnsupported<SERVICE::LoadImage> (Bs.LoadImage);
  SetUnsupported<SERVICE::StartImage> (Bs.StartImage);
  SetUnsupported<SERVICE::Exit> (Bs.Exit);
  SetUnsupported<SERVICE::UnloadImage> (Bs.UnloadImage);
  SetUnsupported<SERVICE::SetWatchdogTimer> (Bs.SetWatchdogTimer);
  SetUnsupported<SERVICE::ConnectController> (Bs.ConnectController);
  SetUnsupported<SERVICE::DisconnectController> (Bs.DisconnectController);
  Bs.GetMemoryMap              = EmuGetMemoryMap;
  Bs.InstallConfigurationTable = EmuInstallConfigurationTable;
  Bs.ExitBootServices          = EmuExitBootServices;
  Bs.GetNextMonotonicCount     = EmuGetNextMonotonicCount;
  Bs.Stall                     = EmuStall;
  Bs.CalculateCrc32            = EmuCalculateCrc32;
  Bs.CopyMem                   = EmuCopyMem;
  Bs.SetMem                    = EmuSetMem;
  InstallPoolServices (Bs);
  InstallEventServices (Bs);
  InstallHandleServices (Bs);
  // Comes after the last slot is filled, because the checksum covers the function pointers too.
  RefreshTableCrc (Bs.Hdr);

  EFI_RUNTIME_SERVICES &Rt = P.RuntimeServices;
  Rt.Hdr = { EFI_RUNTIME_SERVICES_SIGNATURE, EFI_2_31_SYSTEM_TABLE_REVISION, sizeof (EFI_RUNTIME_SERVICES), 0, 0 };
  SetUnsupported<SERVICE::GetTime> (Rt.GetTime);
  SetUnsupported<SERVICE::SetTime> (Rt.SetTime);
  SetUnsupported<SERVICE::GetWakeupTime> (Rt.GetWakeupTime);
  SetUnsupported<SERVICE::SetWakeupTime> (Rt.SetWakeupTime);
  SetUnsupported<SERVICE::SetVirtualAddressMap> (Rt.SetVirtualAddressMap);
  SetUnsupported<SERVICE::ConvertPointer> (Rt.ConvertPointer);
  SetUnsupported<SERVICE::UpdateCapsule> (Rt.UpdateCapsule);
  SetUnsupported<SERVICE::QueryCapsuleCapabilities> (Rt.QueryCapsuleCapabilities);
  Rt.GetNextHighMonotonicCount = EmuGetNextHighMonotonicCount;
  Rt.ResetSystem               = EmuResetSystem;
  InstallVariableServices (Rt);
  RefreshTableCrc (Rt.Hdr);

  EFI_SYSTEM_TABLE &St = P.SystemTable;
  St.Hdr              = { EFI_SYSTEM_TABLE_SIGNATURE, EFI_2_31_SYSTEM_TABLE_REVISION, sizeof (EFI_SYSTEM_TABLE), 0, 0 };
  St.FirmwareVendor   = const_cast<CHAR16 *> (mVendor);
  St.FirmwareRevision = 0x00010000;
  St.BootServices     = &P.BootServices;
  St.RuntimeServices  = &P.RuntimeServices;
  // Also computes the system table's checksum, so it has to stay behind the assignments above. A
  // new platform has no entries yet, which gives a count of 0 and a null pointer.
  PublishConfigurationTable ();
}

void InstallImageHandle (PLATFORM &P)
{
  EFI_LOADED_IMAGE_PROTOCOL &Image = P.LoadedImage;
  Image = {};
  // The page is static, so bytes written to it under the previous platform have to be cleared.
  std::memset (mDefaultImage, 0, sizeof (mDefaultImage));
  Image.Revision      = EFI_LOADED_IMAGE_PROTOCOL_REVISION;
  Image.SystemTable   = &P.SystemTable;
  Image.ImageBase     = mDefaultImage;
  Image.ImageSize     = sizeof (mDefaultImage);
  Image.ImageCodeType = EfiBootServicesCode;
  Image.ImageDataType = EfiBootServicesData;
  P.ImageHandle       = InstallProtocol (gEfiLoadedImageProtocolGuid, &Image);
}

}  // namespace

void EnsurePlatform ()
{
  if (mPlatform == nullptr) {
    Reset ();
  }
}

// Returns true when the service must answer with *Status at once. A wrong TPL or a memory map
// change during exit is only recorded, and the call goes on. Calls under PLATFORM_OWN_CALLS skip
// the counting and the injected faults, but not the misuse checks.
bool Refused (SERVICE Service, EFI_STATUS *Status)
{
  PLATFORM &P = Get ();
  const SERVICE_INFO &Info = mServices[static_cast<UINTN> (Service)];
  if (P.OwnCalls == 0) {
    CountCall (P, Info.Name);
  }
  // The comparison relies on the boot services coming before FirstRuntime in the enumeration.
  if ((Service < SERVICE::FirstRuntime) && P.BootServicesEnded) {
    Fail (std::string ("boot service ") + Info.Name + " called after ExitBootServices");
    *Status = EFI_UNSUPPORTED;
    return true;
  }
  // The memory map is final once ExitBootServices runs; its notifications may not change it.
  bool ChangesMemoryMap = (Service == SERVICE::AllocatePool) || (Service == SERVICE::FreePool) ||
                          (Service == SERVICE::AllocatePages) || (Service == SERVICE::FreePages);
  if (P.Exiting && ChangesMemoryMap) {
    Fail (std::string (Info.Name) + " called in an exit-boot-services notification");
  }
  EFI_TPL Tpl = CurrentTpl ();
  // With a limit of TPL_CALLBACK (8), a call at TPL_NOTIFY (16) is recorded, while one at 8
  // passes.
  if (Tpl > Info.MaxTpl) {
    Fail (std::string (Info.Name) + " called at TPL " + std::to_string (Tpl) + ", above its limit " +
          std::to_string (Info.MaxTpl));
  }
  // The platform's own calls stop before CheckFault, so they neither use up a one-time fault nor
  // shift the positions FailCall counts.
  return (P.OwnCalls == 0) && CheckFault (P, Info.Name, Status);
}

void Counted (SERVICE Service)
{
  CountCall (Get (), mServices[static_cast<UINTN> (Service)].Name);
}

const char *ServiceName (SERVICE Service)
{
  return mServices[static_cast<UINTN> (Service)].Name;
}

void Fail (std::string Text)
{
  std::fprintf (stderr, "[emulator] %s\n", Text.c_str ());
  Get ().Failures.push_back (std::move (Text));
}

void FailFormat (const char *Format, ...)
{
  // A longer message is cut to 255 characters and stays terminated.
  char Text[256];
  va_list Args;
  va_start (Args, Format);
  std::vsnprintf (Text, sizeof (Text), Format, Args);
  va_end (Args);
  Fail (Text);
}

// Stops at the terminator or after MaxChars, so an unterminated buffer is not read past that
// limit. A null String gives an empty text.
std::u16string WideString (const CHAR16 *String, UINTN MaxChars)
{
  std::u16string Text;
  if (String != nullptr) {
    for (UINTN Index = 0; (Index < MaxChars) && (String[Index] != 0); Index++) {
      Text.push_back (String[Index]);
    }
  }
  return Text;
}

// The usual reflected CRC-32, one byte at a time, with a table built on the first call. The text
// "123456789" gives 0xCBF43926, and no data at all gives 0.
UINT32 Crc32 (const VOID *Data, UINTN Size)
{
  static const std::array<UINT32, 256> Table = [] {
    std::array<UINT32, 256> T {};
    for (UINT32 Index = 0; Index < 256; Index++) {
      UINT32 Value = Index;
      for (int Bit = 0; Bit < 8; Bit++) {
        Value = (Value & 1) ? (0xEDB88320U ^ (Value >> 1)) : (Value >> 1);
      }
      T[Index] = Value;
    }
    return T;
  }();
  UINT32 Crc = 0xFFFFFFFFU;
  const UINT8 *Bytes = static_cast<const UINT8 *> (Data);
  for (UINTN Index = 0; Index < Size; Index++) {
    Crc = Table[(Crc ^ Bytes[Index]) & 0xFF] ^ (Crc >> 8);
  }
  return Crc ^ 0xFFFFFFFFU;
}

}  // namespace Internal

using namespace Internal;

namespace {
// Kept outside PLATFORM so that it survives each Reset. There is one slot: a new callback replaces
// the old one, and an empty function turns it off.
std::function<void (bool)> mAtReset;
}

void AtReset (std::function<void (bool After)> Callback) { mAtReset = std::move (Callback); }

void Reset ()
{
  // The old platform is still whole here, so the callback can inspect its failures and counts. On
  // the very first Reset there is none, and this call is left out.
  if (mAtReset && (mPlatform != nullptr)) {
    mAtReset (false);
  }
  delete mPlatform;
  // Set before the steps below, which reach the platform through Get (); with a null pointer
  // there, Get () would start another Reset.
  mPlatform = new PLATFORM;
  PLATFORM &P = *mPlatform;
  // The order matters: the loaded image protocol is installed once the handles are reset, ResetHob
  // needs the finished boot services table to publish its list, and the drivers start last.
  ResetPool ();
  ResetEvents ();
  ResetHandles ();
  ResetVariables ();
  BuildTables (P);
  InstallImageHandle (P);
  ResetStatusCode ();
  ResetHob ();
  ResetCallSites ();
#define EMU_DRIVER(Name) Start##Name ();
#include "Platform/Emulator/Drivers.inc"
#undef EMU_DRIVER
  // What the platform did to build itself is not the module's doing.
  P.Calls.clear ();
  if (mAtReset) {
    mAtReset (true);
  }
}

void Reboot ()
{
  std::vector<VARIABLE> Kept;
  for (VARIABLE &Variable : Variables ()) {
    if ((Variable.Attributes & EFI_VARIABLE_NON_VOLATILE) != 0) {
      Kept.push_back (std::move (Variable));
    }
  }
  CONFIG_TO_BLOCK_MODE  ConfigToBlock = ConfigToBlockMode ();
  BLOCK_TO_CONFIG_MODE  BlockToConfig = BlockToConfigMode ();
  BARE_HEADER_MODE      BareHeader    = BareHeaderMode ();
  Reset ();
  SetConfigToBlockMode (ConfigToBlock);
  SetBlockToConfigMode (BlockToConfig);
  SetBareHeaderMode (BareHeader);
  for (const VARIABLE &Variable : Kept) {
    PutVariable (Variable.Name.c_str (), Variable.Guid, Variable.Attributes, Variable.Data);
  }
}

EFI_SYSTEM_TABLE *SystemTable () { return &Get ().SystemTable; }
EFI_BOOT_SERVICES *BootServices () { return &Get ().BootServices; }
EFI_RUNTIME_SERVICES *RuntimeServices () { return &Get ().RuntimeServices; }
EFI_HANDLE ImageHandle () { return Get ().ImageHandle; }
EFI_LOADED_IMAGE_PROTOCOL *LoadedImage () { return &Get ().LoadedImage; }

// Changes the fields of the installed protocol in place, so the image handle stays the same. The
// next Reset () brings back the default image.
void SetImage (VOID *ImageBase, UINT64 ImageSize)
{
  Get ().LoadedImage.ImageBase = ImageBase;
  Get ().LoadedImage.ImageSize = ImageSize;
}

void SetImageMemoryTypes (EFI_MEMORY_TYPE CodeType, EFI_MEMORY_TYPE DataType)
{
  Get ().LoadedImage.ImageCodeType = CodeType;
  Get ().LoadedImage.ImageDataType = DataType;
}

const std::vector<std::string> &Failures () { return Get ().Failures; }
void ClearFailures () { Get ().Failures.clear (); }

bool FailService (const char *Name, EFI_STATUS Status, bool Always)
{
  PLATFORM &P = Get ();
  std::string Key = (Name != nullptr) ? Name : "";
  bool Known = P.DeclaredServices.count (Key) != 0;
  for (const SERVICE_INFO &Info : mServices) {
    // The empty entry is left out, so that a null or empty Name does not pass as a service through
    // it.
    Known = Known || ((Info.Name[0] != '\0') && (Key == Info.Name));
  }
  // A false result exposes a misspelled name, or a driver service that has neither been declared
  // nor called on this platform.
  if (!Known) {
    return false;
  }
  P.Faults[Key] = { Status, Always };
  return true;
}

void FailCall (UINTN Nth, EFI_STATUS Status, const std::set<std::string> &Skip)
{
  PLATFORM &P = Get ();
  P.FailCallSkips  = { Skip.begin (), Skip.end () };
  // Counted from now on: after 10 refusable calls, an Nth of 3 arms position 13. The counter can
  // already be above 0 after a Reset, since building the platform makes such calls too. An Nth of
  // 0 disarms the fault.
  P.FailCallAt     = (Nth == 0) ? 0 : P.RefusableCalls + Nth;
  P.FailCallStatus = Status;
  P.FailedCall.clear ();
}

UINTN RefusableCalls () { return Get ().RefusableCalls; }
std::string FailedCall () { return Get ().FailedCall; }

// Affects only faults set by name; one armed with FailCall stays until it strikes, is replaced or
// is disarmed.
void ClearServiceFault (const char *Name)
{
  if (Name == nullptr) {
    Get ().Faults.clear ();
  } else {
    Get ().Faults.erase (Name);
  }
}

UINTN CallCount (const char *Name)
{
  auto Found = Get ().Calls.find (Name);
  return (Found == Get ().Calls.end ()) ? 0 : Found->second;
}

void DeclareService (const char *Name)
{
  Get ().DeclaredServices.insert (Name);
}

// The counterpart of Refused for driver services, without a TPL check. The first call also
// declares the name, which makes it known to FailService.
bool ServiceRefused (const char *Name, EFI_STATUS *Status, bool BootServiceOnly)
{
  PLATFORM &P = Get ();
  if (P.DeclaredServices.find (std::string_view (Name)) == P.DeclaredServices.end ()) {
    P.DeclaredServices.emplace (Name);
  }
  // Unlike in Refused, own calls return before the ExitBootServices check, so they are not
  // reported here.
  if (P.OwnCalls != 0) {
    return false;
  }
  CountCall (P, Name);
  if (BootServiceOnly && P.BootServicesEnded) {
    Fail (std::string ("boot-time service ") + Name + " called after ExitBootServices");
    *Status = EFI_UNSUPPORTED;
    return true;
  }
  return CheckFault (P, Name, Status);
}

PLATFORM_OWN_CALLS::PLATFORM_OWN_CALLS () { Get ().OwnCalls++; }
PLATFORM_OWN_CALLS::~PLATFORM_OWN_CALLS ()
{
  // A Reset () within the guard's lifetime starts a new platform with OwnCalls at 0; without the
  // test the unsigned counter would wrap and switch off counting and faults.
  if (Get ().OwnCalls > 0) {
    Get ().OwnCalls--;
  }
}

void SetSmm (bool InSmm) { Get ().Smm = InSmm; }
bool InSmm () { return Get ().Smm; }

// Ends boot services without the map key check, the call count or the injected faults of the
// table's ExitBootServices.
void SignalExitBootServices () { EndBootServices (); }
bool BootServicesEnded () { return Get ().BootServicesEnded; }

}  // namespace Emu
