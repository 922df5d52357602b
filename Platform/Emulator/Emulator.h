// The emulated platform: a host-side firmware that offers the UEFI and PI services the module
// calls, behaves like firmware (statuses, notifications, TPL rules) and lets tests look inside
// and inject faults. One platform per process; Reset () gives a fresh one.
#pragma once

#include <Uefi.h>
#include <Protocol/LoadedImage.h>

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace Emu {

// ---------------------------------------------------------------------------------------------
// The platform
// ---------------------------------------------------------------------------------------------

// Throws away every handle, event, pool block, variable, status code record, HOB, fault and
// recorded failure, and builds a fresh platform with the module's image handle and the drivers
// of Drivers.inc. The system and service tables keep their addresses. Called on first use.
void Reset ();
// Called by every Reset () (and so Reboot ()) with false before the old platform goes, when there
// is one, and with true once the fresh one is built: for tools that hook the fresh tables. One
// callback at a time; an empty one removes it.
void AtReset (std::function<void (bool After)> Callback);
// Reset (), keeping the non-volatile variables: the next boot of the same machine.
void Reboot ();

EFI_SYSTEM_TABLE      *SystemTable ();
EFI_BOOT_SERVICES     *BootServices ();
EFI_RUNTIME_SERVICES  *RuntimeServices ();

// The module's image handle; it carries an EFI_LOADED_IMAGE_PROTOCOL.
EFI_HANDLE ImageHandle ();
EFI_LOADED_IMAGE_PROTOCOL *LoadedImage ();
// Where the loaded-image protocol says the image lives (default: a small pool-free host buffer).
void SetImage (VOID *ImageBase, UINT64 ImageSize);
// EfiBootServicesCode/Data for a boot-service driver (the default), EfiRuntimeServicesCode/Data
// for a runtime driver.
void SetImageMemoryTypes (EFI_MEMORY_TYPE CodeType, EFI_MEMORY_TYPE DataType);

// Calls _ModuleEntryPoint (ImageHandle (), SystemTable ()), as the DXE dispatcher does. Defined in
// the TarnelEmulatorModule library (which links the module); the core links without it.
EFI_STATUS StartModule ();

// Misuse of the services that real firmware would survive silently or crash on (a double or
// foreign FreePool, restoring a higher TPL, ...). Each entry is one line of text. Tests check it
// is empty; EmuTest.h does so in its fixture.
const std::vector<std::string> &Failures ();
void ClearFailures ();

// ---------------------------------------------------------------------------------------------
// Pool memory
// ---------------------------------------------------------------------------------------------

struct POOL_STATS {
  UINTN  Outstanding;       // blocks allocated and not yet freed
  UINTN  OutstandingBytes;  // their requested sizes added up
  UINTN  Allocations;       // successful AllocatePool calls since Reset ()
  UINTN  Frees;             // successful FreePool calls since Reset ()
};
POOL_STATS PoolStats ();
// TRUE when Buffer is the start of a live pool block.
bool IsPoolBlock (const VOID *Buffer);
// Requested size and memory type of a live pool block.
std::optional<UINTN> PoolBlockSize (const VOID *Buffer);
std::optional<EFI_MEMORY_TYPE> PoolBlockType (const VOID *Buffer);

// Fails the Nth AllocatePool from now (1 = the next one) with EFI_OUT_OF_RESOURCES; with
// AndAllAfter every allocation from the Nth on fails. Nth 0 cancels.
void FailAllocation (UINTN Nth, bool AndAllAfter = false);
// AllocatePool calls made since Reset () (failed ones included): the basis for fault sweeps.
UINTN AllocationAttempts ();

// ---------------------------------------------------------------------------------------------
// Faults and platform state
// ---------------------------------------------------------------------------------------------

// Makes a boot or runtime service, named as its table slot ("LocateProtocol", "GetVariable",
// "SetVariable", ...), answer Status without doing anything: on the next call only, or always.
// Returns false for an unknown name.
bool FailService (const char *Name, EFI_STATUS Status, bool Always = false);
// Fails the Nth call from now, counted over every service that can fail (boot and runtime
// services, emulated protocols) except those named in Skip, with Status; Nth 0 cancels.
// RefusableCalls () counts those calls since Reset () (the basis for a sweep over each call in
// turn); FailedCall () names the call that was failed, empty until one was.
void FailCall (UINTN Nth, EFI_STATUS Status, const std::set<std::string> &Skip = {});
UINTN RefusableCalls ();
std::string FailedCall ();
// Where a call was made: the service, and the functions on the caller's stack, innermost first, by
// plain name ("ReadConfiguration", "TarnelInit"); the emulator's own frames are left out.
struct CALL_SITE {
  std::string               Service;
  std::vector<std::string>  Functions;
  // TRUE when Function is on the stack.
  bool In (const char *Function) const;
};
// From now on keeps the site of every call that RefusableCalls () counts and of every allocation
// attempt; false stops keeping and forgets them (so does Reset ()). Its first call reads the
// executable's symbol table: make it before forking children that keep sites, so they share it.
void KeepCallSites (bool Keep);
// The sites kept, in call order: the Nth counted call since keeping began is CallSites ()[N - 1].
std::vector<CALL_SITE> CallSites ();
// The same for AllocatePool attempts, failed ones included, as AllocationAttempts () counts them.
std::vector<CALL_SITE> AllocationSites ();
// The innermost Count functions on the current stack outside the emulator (frames of namespace Emu
// are skipped, as in CallSites ()), by plain name, innermost first, joined by "<"; empty when there
// is none. For tracing hooks.
std::string InnermostCallers (UINTN Count = 1);
// Cancels the fault on one service, or on all of them with nullptr.
void ClearServiceFault (const char *Name = nullptr);
// How often a service has been called since Reset ().
UINTN CallCount (const char *Name);

// Uninstalls every instance of a protocol from every handle (notifications do not fire, as if the
// protocol had never been there). Returns how many instances went.
UINTN RemoveProtocol (const EFI_GUID &Protocol);

// Makes the platform run in SMM (other emulated protocols read this flag).
void SetSmm (bool InSmm);
bool InSmm ();

// Signals the exit-boot-services event group as ExitBootServices () would (pool calls from those
// notifications are recorded as failures: they would change the final memory map); afterwards
// every boot service answers EFI_UNSUPPORTED and is recorded as a failure.
void SignalExitBootServices ();
bool BootServicesEnded ();

// The current task priority level, and setting it directly (no notifications are dispatched).
EFI_TPL CurrentTpl ();
void SetTpl (EFI_TPL Tpl);

// Installs a protocol interface as a platform driver would: on Handle, or on a new handle when
// Handle is null. Returns the handle (null on failure). Notifications fire as usual.
EFI_HANDLE InstallProtocol (const EFI_GUID &Protocol, VOID *Interface, EFI_HANDLE Handle = nullptr);

// Looking into the handle database without pool memory: the live handles (with Protocol, or all),
// in the order LocateHandle reports them, and the interface of a protocol on a handle.
std::vector<EFI_HANDLE> Handles (const EFI_GUID *Protocol = nullptr);
std::optional<VOID *> InterfaceOn (EFI_HANDLE Handle, const EFI_GUID &Protocol);
// Events created and not closed yet: how many, and each named by its notification function
// ("PavoServiceNotify"; "no notification"), in the order they were created.
UINTN EventCount ();
std::vector<std::string> OpenEvents ();

// For emulated protocol drivers (HiiDatabase.cpp, ...): call at the start of each protocol
// function. Counts the call under Name (CallCount) and answers true, with *Status set, when an
// injected fault (FailService (Name, ...)) or the end of boot services refuses it; a boot-time
// protocol called after ExitBootServices is also recorded as a failure.
bool ServiceRefused (const char *Name, EFI_STATUS *Status, bool BootServiceOnly = true);
// Makes Name known to FailService before its first call.
void DeclareService (const char *Name);
// While one lives, the calls an emulated driver makes of the platform's services on its own
// behalf are neither counted nor refused: a fault in the platform's internals is not the module's.
struct PLATFORM_OWN_CALLS {
  PLATFORM_OWN_CALLS ();
  ~PLATFORM_OWN_CALLS ();
  PLATFORM_OWN_CALLS (const PLATFORM_OWN_CALLS &) = delete;
  PLATFORM_OWN_CALLS &operator= (const PLATFORM_OWN_CALLS &) = delete;
};

// ---------------------------------------------------------------------------------------------
// Platform differences
// ---------------------------------------------------------------------------------------------

// Where real platforms differ, the emulator can be either (Reset () returns to Strict,
// Reboot () keeps the choices: same machine). Tools/Fidelity/known-differences.txt lists them.
// Strict refuses a non-hex VALUE, a VALUE longer than its WIDTH and a WIDTH of 0; Lenient
// takes them as OVMF's routing does.
enum class CONFIG_TO_BLOCK_MODE { Strict, Lenient };
void SetConfigToBlockMode (CONFIG_TO_BLOCK_MODE Mode);
CONFIG_TO_BLOCK_MODE ConfigToBlockMode ();
// Strict refuses an OFFSET or WIDTH that is no hex number and text behind the last block;
// Lenient reads such a character as the digit 0 and keeps a lone "&" behind the last block in
// its answer, as OVMF's routing does (also where the routing reads a request's blocks for the
// defaults it adds).
enum class BLOCK_TO_CONFIG_MODE { Strict, Lenient };
void SetBlockToConfigMode (BLOCK_TO_CONFIG_MODE Mode);
BLOCK_TO_CONFIG_MODE BlockToConfigMode ();
// A request that is a header alone (GUID, NAME, PATH, no element): HandedOn gives it to the
// driver as it is, as the UEFI text describes; FromForm first completes it from the forms
// registered for the driver, one "&OFFSET=<4 digits>&WIDTH=<4 digits>" (or "&<name>") per
// question of the store in form order, as OVMF's routing does. Reset () returns to HandedOn.
enum class BARE_HEADER_MODE { HandedOn, FromForm };
void SetBareHeaderMode (BARE_HEADER_MODE Mode);
BARE_HEADER_MODE BareHeaderMode ();

// All of these choices at once: the platform as the UEFI text describes it (what Reset () gives)
// or as OVMF is. Tests of what the module does through these services run under each.
struct PLATFORM_CHOICES {
  const char            *Name;
  CONFIG_TO_BLOCK_MODE  ConfigToBlock;
  BLOCK_TO_CONFIG_MODE  BlockToConfig;
  BARE_HEADER_MODE      BareHeader;
};
inline constexpr PLATFORM_CHOICES kPlatformChoices[] = {
  { "UefiText", CONFIG_TO_BLOCK_MODE::Strict, BLOCK_TO_CONFIG_MODE::Strict, BARE_HEADER_MODE::HandedOn },
  { "Ovmf", CONFIG_TO_BLOCK_MODE::Lenient, BLOCK_TO_CONFIG_MODE::Lenient, BARE_HEADER_MODE::FromForm },
};
void Choose (const PLATFORM_CHOICES &Choices);

// ---------------------------------------------------------------------------------------------
// Variable store
// ---------------------------------------------------------------------------------------------

struct VARIABLE {
  std::u16string        Name;
  EFI_GUID              Guid;
  UINT32                Attributes;
  std::vector<UINT8>    Data;
};

// Puts a record straight into the store (no attribute checks, no write protection).
void PutVariable (const CHAR16 *Name, const EFI_GUID &Guid, UINT32 Attributes, const VOID *Data, UINTN Size);
void PutVariable (const CHAR16 *Name, const EFI_GUID &Guid, UINT32 Attributes, const std::vector<UINT8> &Data);
std::optional<VARIABLE> FindVariable (const CHAR16 *Name, const EFI_GUID &Guid);
bool EraseVariable (const CHAR16 *Name, const EFI_GUID &Guid);
std::vector<VARIABLE> Variables ();

// Sets L"PlatformLang" under gEfiGlobalVariableGuid (attributes NV+BS+RT), or removes it (nullptr).
void SetPlatformLang (const char *Language);

// SetVariable answers EFI_WRITE_PROTECTED for the whole store, or for one variable.
void WriteProtectStore (bool Protect);
void WriteProtectVariable (const CHAR16 *Name, const EFI_GUID &Guid, bool Protect = true);
// Bytes the store may hold (name + data + a fixed header per record); writes beyond answer
// EFI_OUT_OF_RESOURCES. The default is 64 KiB.
void SetStoreCapacity (UINTN Bytes);
UINTN StoreBytesUsed ();
// While unavailable, GetVariable, SetVariable and GetNextVariableName answer EFI_NOT_AVAILABLE_YET.
void SetVariableServicesAvailable (bool Available);
// Each record costs its name size + data size + this much in the store.
constexpr UINTN VARIABLE_RECORD_OVERHEAD = 60;

// ---------------------------------------------------------------------------------------------
// Status codes (the PI status code runtime protocol is installed on its own handle)
// ---------------------------------------------------------------------------------------------

struct STATUS_CODE_RECORD {
  UINT32              Type;
  UINT32              Value;
  UINT32              Instance;
  bool                HasCallerId;
  EFI_GUID            CallerId;
  bool                HasData;        // an EFI_STATUS_CODE_DATA came with the report
  UINT16              HeaderSize;     // of that data
  EFI_GUID            DataType;       // of that data
  std::vector<UINT8>  Data;           // the extended data bytes after the header
  std::string         Text;           // debug or assertion record rendered as text; empty otherwise
};

struct ASSERTION {
  std::string  File;
  UINT32       Line;
  std::string  Description;
};

const std::vector<STATUS_CODE_RECORD> &StatusCodes ();
void ClearStatusCodes ();
// Debug messages (EFI_DEBUG_INFO records, rendered) whose level shares a bit with LevelMask.
std::vector<std::string> DebugMessages (UINT32 LevelMask = 0xFFFFFFFF);
// All debug messages concatenated (handy for EXPECT_THAT (..., HasSubstr (...))).
std::string DebugText (UINT32 LevelMask = 0xFFFFFFFF);
// Assertion records (EFI_DEBUG_ASSERT_DATA), decoded.
std::vector<ASSERTION> Assertions ();
// The status code protocol itself, for tests that report through it directly.
VOID *StatusCodeProtocol ();

// ---------------------------------------------------------------------------------------------
// HOB list (installed in the configuration table under gEfiHobListGuid)
// ---------------------------------------------------------------------------------------------

// Appends a GUID extension HOB with the given data before the end-of-list HOB.
void AddGuidHob (const EFI_GUID &Name, const VOID *Data, UINTN Size);
VOID *HobList ();

}  // namespace Emu
