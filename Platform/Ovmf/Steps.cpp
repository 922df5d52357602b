// The scenario steps. Each prints "TARNEL-RESULT <step> key=value ..." lines for the runner.
#include "Harness.h"

#include <Guid/DebugMessageConfig.h>
#include <Guid/FlashMap.h>
#include <Guid/TarnelConfig.h>
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/DebugLib.h>
#include <Library/DevicePathLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/PcdLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>
#include <Protocol/FirmwareVolume2.h>
#include <Protocol/FormBrowser2.h>
#include <Protocol/HiiConfigAccess.h>
#include <Protocol/HiiConfigRouting.h>
#include <Protocol/Hash.h>
#include <Protocol/HiiDatabase.h>
#include <Protocol/HiiString.h>
#include <Protocol/LoadedImage.h>
#include <Protocol/PavoService.h>
#include <Protocol/PiPcd.h>
#include <Protocol/SimpleFileSystem.h>
#include <Protocol/SimpleTextOut.h>
#include <Protocol/SmmBase2.h>
#include <Protocol/VariablePolicy.h>

namespace {

constexpr CHAR16 kVariableName[] = TARNEL_VARIABLE_NAME;
constexpr CHAR16 kDriverPath[]   = u"\\tarnel\\TarnelDxe.efi";
constexpr UINTN  kMaxData        = 64;

EFI_SET_VARIABLE mFirmwareSetVariable;   // set while the write filter is in place

// The driver's configuration access handlers while the trace is in place.
EFI_HII_CONFIG_ACCESS_PROTOCOL *mTracedAccess;
EFI_HII_ACCESS_EXTRACT_CONFIG  mDriverExtractConfig;
EFI_HII_ACCESS_ROUTE_CONFIG    mDriverRouteConfig;
CHAR16           mRequest[1024];

// The page's vendor device path, as the driver installs it.
#pragma pack(1)
struct {
  VENDOR_DEVICE_PATH        Vendor;
  EFI_DEVICE_PATH_PROTOCOL  End;
} mPagePath = {
  { { HARDWARE_DEVICE_PATH, HW_VENDOR_DP, { sizeof (VENDOR_DEVICE_PATH), 0 } }, TARNEL_FORMSET_GUID },
  { END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, { END_DEVICE_PATH_LENGTH, 0 } }
};
#pragma pack()

// ---- small helpers ------------------------------------------------------------------------------

CONST CHAR8 *SkipBlanks (CONST CHAR8 *Text)
{
  while (*Text == ' ') {
    Text++;
  }
  return Text;
}

// "02 00 00 00 00" or "0200000000", up to a word with '=' in it.
UINTN ParseBytes (CONST CHAR8 *Text, UINT8 *Bytes, UINTN Max)
{
  UINTN Count = 0;
  for (Text = SkipBlanks (Text); *Text != '\0'; Text = SkipBlanks (Text)) {
    if ((HexDigitValue ((UINT8)Text[0]) < 0) || (HexDigitValue ((UINT8)Text[1]) < 0) || (Count == Max)) {
      break;
    }
    Bytes[Count++] = (UINT8)(HexDigitValue ((UINT8)Text[0]) * 16 + HexDigitValue ((UINT8)Text[1]));
    Text += 2;
  }
  return Count;
}

// Where the value of "key=" begins among the words of Text, or NULL when there is none.
CONST CHAR8 *OptionValue (CONST CHAR8 *Text, CONST CHAR8 *Key)
{
  UINTN KeyLength = AsciiStrLen (Key);
  for (CONST CHAR8 *Cursor = Text; *Cursor != '\0'; Cursor++) {
    if (((Cursor == Text) || (Cursor[-1] == ' ')) && (AsciiStrnCmp (Cursor, Key, KeyLength) == 0) && (Cursor[KeyLength] == '=')) {
      return Cursor + KeyLength + 1;
    }
  }
  return NULL;
}

UINT32 HexOption (CONST CHAR8 *Text, CONST CHAR8 *Key, UINT32 Default)
{
  CONST CHAR8 *Cursor = OptionValue (Text, Key);
  if (Cursor == NULL) {
    return Default;
  }
  UINT32 Value = 0;
  for (; (HexDigitValue ((UINT8)*Cursor) >= 0) && (Value <= MAX_UINT32 / 16); Cursor++) {
    Value = Value * 16 + (UINT32)HexDigitValue ((UINT8)*Cursor);
  }
  return Value;
}

UINTN DecimalOption (CONST CHAR8 *Text, CONST CHAR8 *Key, UINTN Default)
{
  CONST CHAR8 *Cursor = OptionValue (Text, Key);
  if (Cursor == NULL) {
    return Default;
  }
  UINTN Value = 0;
  for (; (*Cursor >= '0') && (*Cursor <= '9') && (Value < 100000); Cursor++) {
    Value = Value * 10 + (UINTN)(*Cursor - '0');
  }
  return Value;
}

// "01 00 00 00 00": lower-case pairs, as the configuration strings spell bytes.
VOID PrintBytes (CONST UINT8 *Bytes, UINTN Count)
{
  constexpr CHAR8 kDigits[] = "0123456789abcdef";
  for (UINTN Index = 0; Index < Count; Index++) {
    CHAR8 Pair[3] = { ' ', kDigits[Bytes[Index] >> 4], kDigits[Bytes[Index] & 0xF] };
    HarnessWrite ((Index == 0) ? Pair + 1 : Pair, (Index == 0) ? 2 : 3);
  }
}

// CHAR16 text written as ASCII in pieces, so long configuration strings are not cut.
VOID PrintText (CONST CHAR16 *Text)
{
  if (Text == NULL) {
    HarnessWrite ("(null)", 6);
    return;
  }
  CHAR8 Chunk[128];
  UINTN Length = 0;
  for (; *Text != u'\0'; Text++) {
    Chunk[Length++] = ((*Text >= 0x20) && (*Text < 0x7F)) ? (CHAR8)*Text : '?';
    if (Length == sizeof (Chunk)) {
      HarnessWrite (Chunk, Length);
      Length = 0;
    }
  }
  HarnessWrite (Chunk, Length);
}

// Offset of Progress in String, or -1 when it does not point into it.
INTN ProgressOffset (CONST CHAR16 *String, CONST CHAR16 *Progress)
{
  if ((Progress == NULL) || (Progress < String) || (Progress > String + StrLen (String))) {
    return -1;
  }
  return Progress - String;
}

template <typename PROTOCOL>
PROTOCOL *Locate (EFI_GUID *Guid)
{
  VOID *Interface = NULL;
  return EFI_ERROR (gBS->LocateProtocol (Guid, NULL, &Interface)) ? NULL : static_cast<PROTOCOL *>(Interface);
}

// ---- the page as the firmware knows it ----------------------------------------------------------

struct PAGE {
  EFI_HII_HANDLE             HiiHandle;
  UINTN                      ListCount;
  EFI_HANDLE                 DriverHandle;
  EFI_DEVICE_PATH_PROTOCOL   *DevicePath;
};

// TRUE when the package list behind Handle carries the form-set GUID.
BOOLEAN IsPageList (EFI_HII_DATABASE_PROTOCOL *Database, EFI_HII_HANDLE Handle)
{
  UINTN      Size   = 0;
  EFI_STATUS Status = Database->ExportPackageLists (Database, Handle, &Size, NULL);
  if ((Status != EFI_BUFFER_TOO_SMALL) || (Size < sizeof (EFI_HII_PACKAGE_LIST_HEADER))) {
    return FALSE;
  }
  auto *List = static_cast<EFI_HII_PACKAGE_LIST_HEADER *>(AllocatePool (Size));
  if (List == NULL) {
    return FALSE;
  }
  BOOLEAN Match = !EFI_ERROR (Database->ExportPackageLists (Database, Handle, &Size, List)) &&
                  CompareGuid (&List->PackageListGuid, &gTarnelFormSetGuid);
  FreePool (List);
  return Match;
}

// The package lists registered under the form-set GUID, and the driver handle of the first.
PAGE FindPage (VOID)
{
  PAGE Page = {};
  auto *Database = Locate<EFI_HII_DATABASE_PROTOCOL> (&gEfiHiiDatabaseProtocolGuid);
  if (Database == NULL) {
    return Page;
  }
  // The list GUID is no filter of ListPackageLists: take every list and look at its header.
  UINTN      Size   = 0;
  EFI_STATUS Status = Database->ListPackageLists (Database, EFI_HII_PACKAGE_TYPE_ALL, NULL, &Size, NULL);
  if (Status != EFI_BUFFER_TOO_SMALL) {
    return Page;
  }
  auto *Handles = static_cast<EFI_HII_HANDLE *>(AllocatePool (Size));
  if (Handles == NULL) {
    return Page;
  }
  if (!EFI_ERROR (Database->ListPackageLists (Database, EFI_HII_PACKAGE_TYPE_ALL, NULL, &Size, Handles))) {
    for (UINTN Index = 0; Index < Size / sizeof (EFI_HII_HANDLE); Index++) {
      if (IsPageList (Database, Handles[Index])) {
        if (Page.ListCount++ == 0) {
          Page.HiiHandle = Handles[Index];
        }
      }
    }
  }
  FreePool (Handles);
  if ((Page.HiiHandle != NULL) && !EFI_ERROR (Database->GetPackageListHandle (Database, Page.HiiHandle, &Page.DriverHandle))) {
    VOID *Path = NULL;
    if (!EFI_ERROR (gBS->HandleProtocol (Page.DriverHandle, &gEfiDevicePathProtocolGuid, &Path))) {
      Page.DevicePath = static_cast<EFI_DEVICE_PATH_PROTOCOL *>(Path);
    }
  }
  return Page;
}

CHAR16 *AppendHex (CHAR16 *Out, CONST UINT8 *Bytes, UINTN Count)
{
  constexpr CHAR16 kDigits[] = u"0123456789abcdef";
  for (UINTN Index = 0; Index < Count; Index++) {
    *Out++ = kDigits[Bytes[Index] >> 4];
    *Out++ = kDigits[Bytes[Index] & 0xF];
  }
  return Out;
}

CHAR16 *AppendText (CHAR16 *Out, CONST CHAR16 *Text)
{
  while (*Text != u'\0') {
    *Out++ = *Text++;
  }
  return Out;
}

// "GUID=..&NAME=..&PATH=.." for ApeiConfig on the page's handle, followed by Suffix. Built here
// from the handle's device path rather than by the module's HiiLib, so that a fault there cannot
// hide itself behind a request made by the same code.
CHAR16 *BuildRequest (CONST PAGE &Page, CONST CHAR8 *Suffix)
{
  UINTN PathSize   = GetDevicePathSize (Page.DevicePath);
  UINTN SuffixSize = AsciiStrLen (Suffix);
  UINTN Needed     = 5 + 32 + 6 + 4 * (ARRAY_SIZE (kVariableName) - 1) + 6 + 2 * PathSize + SuffixSize + 1;
  if ((PathSize == 0) || (Needed > ARRAY_SIZE (mRequest))) {
    return NULL;
  }
  CHAR16 *Out = AppendText (mRequest, u"GUID=");
  Out = AppendHex (Out, reinterpret_cast<CONST UINT8 *>(&gTarnelVariableGuid), sizeof (EFI_GUID));
  Out = AppendText (Out, u"&NAME=");
  for (UINTN Index = 0; kVariableName[Index] != u'\0'; Index++) {
    UINT8 Pair[2] = { (UINT8)(kVariableName[Index] >> 8), (UINT8)kVariableName[Index] };
    Out = AppendHex (Out, Pair, 2);
  }
  Out = AppendText (Out, u"&PATH=");
  Out = AppendHex (Out, reinterpret_cast<CONST UINT8 *>(Page.DevicePath), PathSize);
  for (UINTN Index = 0; Index < SuffixSize; Index++) {
    *Out++ = (CHAR16)Suffix[Index];
  }
  *Out = u'\0';
  return mRequest;
}

// ---- steps ---------------------------------------------------------------------------------------

EFI_STATUS StepSetVar (CONST CHAR8 *Args)
{
  UINT8  Data[kMaxData];
  UINTN  Count      = ParseBytes (Args, Data, sizeof (Data));
  UINT32 Attributes = HexOption (Args, "attr", TARNEL_VARIABLE_ATTRIBUTES);
  EFI_STATUS Status = gRT->SetVariable (const_cast<CHAR16 *>(kVariableName), &gTarnelVariableGuid, Attributes, Count, Data);
  HarnessPrint ("TARNEL-RESULT setvar status=%r size=%u attr=%x\n", Status, (UINT32)Count, Attributes);
  return EFI_SUCCESS;
}

// "setdebug BYTES": the DebugMessageConfig record from which the module takes its debug level.
EFI_STATUS StepSetDebug (CONST CHAR8 *Args)
{
  UINT8 Data[kMaxData];
  UINTN Count = ParseBytes (Args, Data, sizeof (Data));
  EFI_STATUS Status = gRT->SetVariable (const_cast<CHAR16 *>(DEBUG_MESSAGE_CONFIG_VARIABLE_NAME), &gDebugMessageConfigGuid,
                                        TARNEL_VARIABLE_ATTRIBUTES, Count, Data);
  HarnessPrint ("TARNEL-RESULT setdebug status=%r size=%u\n", Status, (UINT32)Count);
  return EFI_SUCCESS;
}

EFI_STATUS StepDelVar (CONST CHAR8 *)
{
  EFI_STATUS Status = gRT->SetVariable (const_cast<CHAR16 *>(kVariableName), &gTarnelVariableGuid, 0, 0, NULL);
  HarnessPrint ("TARNEL-RESULT delvar status=%r\n", Status);
  return EFI_SUCCESS;
}

EFI_STATUS StepGetVar (CONST CHAR8 *)
{
  UINT8  Data[kMaxData];
  UINTN  Size       = sizeof (Data);
  UINT32 Attributes = 0;
  EFI_STATUS Status = gRT->GetVariable (const_cast<CHAR16 *>(kVariableName), &gTarnelVariableGuid, &Attributes, &Size, Data);
  if (EFI_ERROR (Status)) {
    HarnessPrint ("TARNEL-RESULT getvar status=%r\n", Status);
    return EFI_SUCCESS;
  }
  HarnessPrint ("TARNEL-RESULT getvar status=%r attr=%x size=%u data=", Status, Attributes, (UINT32)Size);
  PrintBytes (Data, Size);
  HarnessPrint ("\n");
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ProtectedSetVariable (IN CHAR16 *Name, IN EFI_GUID *Guid, IN UINT32 Attributes, IN UINTN Size, IN VOID *Data)
{
  if ((StrCmp (Name, kVariableName) == 0) && CompareGuid (Guid, &gTarnelVariableGuid)) {
    return EFI_WRITE_PROTECTED;
  }
  return mFirmwareSetVariable (Name, Guid, Attributes, Size, Data);
}

VOID UpdateRuntimeCrc (VOID)
{
  gRT->Hdr.CRC32 = 0;
  UINT32 Crc = 0;
  gBS->CalculateCrc32 (gRT, gRT->Hdr.HeaderSize, &Crc);
  gRT->Hdr.CRC32 = Crc;
}

// Makes ApeiConfig unwritable for the rest of the boot: a lock-now policy through the firmware's
// variable policy protocol where the firmware still takes one. OVMF closes its policy interface
// before any boot option runs, so there the harness puts a write filter for that one variable in
// front of the runtime SetVariable instead; both answer EFI_WRITE_PROTECTED.
EFI_STATUS StepProtect (CONST CHAR8 *)
{
  struct {
    VARIABLE_POLICY_ENTRY  Entry;
    CHAR16                 Name[ARRAY_SIZE (kVariableName)];
  } __attribute__ ((packed)) Policy = {};
  Policy.Entry.Version            = VARIABLE_POLICY_ENTRY_REVISION;
  Policy.Entry.Size               = sizeof (Policy);
  Policy.Entry.OffsetToName       = sizeof (VARIABLE_POLICY_ENTRY);
  Policy.Entry.Namespace          = gTarnelVariableGuid;
  Policy.Entry.MinSize            = VARIABLE_POLICY_NO_MIN_SIZE;
  Policy.Entry.MaxSize            = VARIABLE_POLICY_NO_MAX_SIZE;
  Policy.Entry.AttributesMustHave = VARIABLE_POLICY_NO_MUST_ATTR;
  Policy.Entry.AttributesCantHave = VARIABLE_POLICY_NO_CANT_ATTR;
  Policy.Entry.LockPolicyType     = VARIABLE_POLICY_TYPE_LOCK_NOW;
  CopyMem (Policy.Name, kVariableName, sizeof (kVariableName));

  EFI_STATUS Status = EFI_NOT_FOUND;
  auto *Protocol = Locate<EDKII_VARIABLE_POLICY_PROTOCOL> (&gEdkiiVariablePolicyProtocolGuid);
  if (Protocol != NULL) {
    Status = Protocol->RegisterVariablePolicy (&Policy.Entry);
  }
  HarnessPrint ("TARNEL-RESULT protect policy=%r\n", Status);
  if (!EFI_ERROR (Status)) {
    HarnessPrint ("TARNEL-RESULT protect method=policy\n");
    return EFI_SUCCESS;
  }
  if (mFirmwareSetVariable == NULL) {
    mFirmwareSetVariable = gRT->SetVariable;
    gRT->SetVariable     = ProtectedSetVariable;
    UpdateRuntimeCrc ();
  }
  HarnessPrint ("TARNEL-RESULT protect method=filter\n");
  return EFI_SUCCESS;
}

// Base with Node in place of its end node, in pool memory; NULL when Base is no device path or
// the pool is exhausted.
EFI_DEVICE_PATH_PROTOCOL *PathWithNode (CONST EFI_DEVICE_PATH_PROTOCOL *Base, CONST EFI_DEVICE_PATH_PROTOCOL *Node)
{
  UINTN BaseSize = GetDevicePathSize (Base);
  UINTN NodeSize = DevicePathNodeLength (Node);
  if (BaseSize == 0) {
    return NULL;
  }
  auto *Path = static_cast<UINT8 *>(AllocateZeroPool (BaseSize + NodeSize));
  if (Path == NULL) {
    return NULL;
  }
  CopyMem (Path, Base, BaseSize - END_DEVICE_PATH_LENGTH);
  CopyMem (Path + BaseSize - END_DEVICE_PATH_LENGTH, Node, NodeSize);
  SetDevicePathEndNode (Path + BaseSize - END_DEVICE_PATH_LENGTH + NodeSize);
  return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Path);
}

// Loads File from the first file system that has it by its device path (the volume's path and a
// file-path node), as the firmware's shell and boot manager do: the firmware reads the file itself.
EFI_STATUS LoadByPath (CONST CHAR16 *File, EFI_HANDLE *Image)
{
  UINTN      Count   = 0;
  EFI_HANDLE *Volumes = NULL;
  EFI_STATUS Status  = gBS->LocateHandleBuffer (ByProtocol, &gEfiSimpleFileSystemProtocolGuid, NULL, &Count, &Volumes);
  if (EFI_ERROR (Status)) {
    return Status;
  }
  struct {
    EFI_DEVICE_PATH_PROTOCOL  Header;
    CHAR16                    Name[64];
  } __attribute__ ((packed)) Node = { { MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, { 0, 0 } }, {} };
  UINTN Length = StrLen (File);
  if (Length >= ARRAY_SIZE (Node.Name)) {
    FreePool (Volumes);
    return EFI_INVALID_PARAMETER;
  }
  CopyMem (Node.Name, File, (Length + 1) * sizeof (CHAR16));
  SetDevicePathNodeLength (&Node.Header, sizeof (Node.Header) + (Length + 1) * sizeof (CHAR16));
  Status = EFI_NOT_FOUND;
  for (UINTN Index = 0; (Index < Count) && (Status == EFI_NOT_FOUND); Index++) {
    EFI_DEVICE_PATH_PROTOCOL *Path = PathWithNode (DevicePathFromHandle (Volumes[Index]), &Node.Header);
    if (Path != NULL) {
      Status = gBS->LoadImage (FALSE, gImageHandle, Path, NULL, 0, Image);
      FreePool (Path);
    }
  }
  FreePool (Volumes);
  return Status;
}

// "start [file=PATH] [by=path]": loads the driver (\tarnel\TarnelDxe.efi, or PATH on the boot
// disk) from a buffer the harness read, or by its device path, and starts it. Under Secure Boot
// the firmware checks the image's signature in LoadImage.
EFI_STATUS StepStart (CONST CHAR8 *Args)
{
  CHAR16      File[64];
  CONST CHAR8 *Named = OptionValue (Args, "file");
  UINTN       Length = 0;
  for (; (Named != NULL) && (Named[Length] != '\0') && (Named[Length] != ' ') && (Length + 1 < ARRAY_SIZE (File)); Length++) {
    File[Length] = (CHAR16)Named[Length];
  }
  File[Length] = u'\0';
  CONST CHAR16 *Path   = (Length > 0) ? File : kDriverPath;
  CONST CHAR8  *By     = OptionValue (Args, "by");
  BOOLEAN      ByPath  = (By != NULL) && (AsciiStrnCmp (By, "path", 4) == 0);

  EFI_HANDLE DriverImage = NULL;
  EFI_STATUS Status;
  if (ByPath) {
    Status = LoadByPath (Path, &DriverImage);
    HarnessPrint ("TARNEL-RESULT load status=%r by=path file=", Status);
  } else {
    VOID  *Image = NULL;
    UINTN Size   = 0;
    Status = ReadBootFile (Path, &Image, &Size);
    if (EFI_ERROR (Status)) {
      HarnessPrint ("TARNEL-RESULT load status=%r file=missing\n", Status);
      return EFI_SUCCESS;
    }
    Status = gBS->LoadImage (FALSE, gImageHandle, NULL, Image, Size, &DriverImage);
    FreePool (Image);
    HarnessPrint ("TARNEL-RESULT load status=%r size=%u file=", Status, (UINT32)Size);
  }
  PrintText (Path);
  HarnessPrint ("\n");
  // On a security violation LoadImage still hands out the image, for a caller that may start it
  // all the same: the harness never does, so it unloads it.
  if ((Status == EFI_SECURITY_VIOLATION) && (DriverImage != NULL)) {
    gBS->UnloadImage (DriverImage);
  }
  if (EFI_ERROR (Status)) {
    return EFI_SUCCESS;
  }
  UINTN  ExitDataSize = 0;
  CHAR16 *ExitData    = NULL;
  Status = gBS->StartImage (DriverImage, &ExitDataSize, &ExitData);
  HarnessPrint ("TARNEL-RESULT start status=%r code=%lx\n", Status, Status);
  if (ExitData != NULL) {
    FreePool (ExitData);
  }
  return EFI_SUCCESS;
}

// "secureboot": the firmware's SecureBoot and SetupMode (one byte each), so that a refused load
// is seen to come from enforcement: 1 and 0 while the firmware enforces.
EFI_STATUS StepSecureBoot (CONST CHAR8 *)
{
  static constexpr struct {
    CONST CHAR8   *Key;
    CONST CHAR16  *Name;
  } kModes[] = { { "secure-boot", u"SecureBoot" }, { "setup-mode", u"SetupMode" } };
  HarnessPrint ("TARNEL-RESULT secureboot");
  for (auto &Mode : kModes) {
    UINT8      Value = 0;
    UINTN      Size  = sizeof (Value);
    EFI_STATUS Status = gRT->GetVariable (const_cast<CHAR16 *>(Mode.Name), &gEfiGlobalVariableGuid, NULL, &Size, &Value);
    if (EFI_ERROR (Status)) {
      HarnessPrint (" %a=%r", Mode.Key, Status);
    } else {
      HarnessPrint (" %a=%u", Mode.Key, (UINT32)Value);
    }
  }
  HarnessPrint ("\n");
  return EFI_SUCCESS;
}

EFI_STATUS StepInstalled (CONST CHAR8 *)
{
  PAGE Page = FindPage ();
  HarnessPrint ("TARNEL-RESULT installed lists=%u driver-handle=%a", (UINT32)Page.ListCount, (Page.DriverHandle != NULL) ? "yes" : "no");
  if (Page.DevicePath != NULL) {
    HarnessPrint (" devicepath=");
    PrintBytes (reinterpret_cast<CONST UINT8 *>(Page.DevicePath), GetDevicePathSize (Page.DevicePath));
  }
  VOID *Access = NULL;
  BOOLEAN OnHandle = (Page.DriverHandle != NULL) &&
                     !EFI_ERROR (gBS->HandleProtocol (Page.DriverHandle, &gEfiHiiConfigAccessProtocolGuid, &Access));
  // Independently of the HII database: is any handle left with the page's vendor device path?
  EFI_DEVICE_PATH_PROTOCOL *Remaining = &mPagePath.Vendor.Header;
  EFI_HANDLE                Found     = NULL;
  EFI_STATUS ByPath = gBS->LocateDevicePath (&gEfiDevicePathProtocolGuid, &Remaining, &Found);
  BOOLEAN    Exact  = !EFI_ERROR (ByPath) && IsDevicePathEnd (Remaining);
  HarnessPrint (" configaccess=%a vendor-path-handle=%a\n", OnHandle ? "yes" : "no", Exact ? "yes" : "no");
  return EFI_SUCCESS;
}

// The page, the routing protocol and a configuration string for ApeiConfig followed by Suffix;
// FALSE, with a "no-page" line for Step, when the page or the routing is not there.
struct ROUTING_CALL {
  PAGE                             Page;
  EFI_HII_CONFIG_ROUTING_PROTOCOL  *Routing;
  CHAR16                           *Request;
};

BOOLEAN PrepareRouting (CONST CHAR8 *Step, CONST CHAR8 *Suffix, ROUTING_CALL *Call)
{
  Call->Page    = FindPage ();
  Call->Routing = Locate<EFI_HII_CONFIG_ROUTING_PROTOCOL> (&gEfiHiiConfigRoutingProtocolGuid);
  Call->Request = (Call->Page.DevicePath != NULL) ? BuildRequest (Call->Page, SkipBlanks (Suffix)) : NULL;
  if ((Call->Routing == NULL) || (Call->Request == NULL)) {
    HarnessPrint ("TARNEL-RESULT %a status=no-page\n", Step);
    return FALSE;
  }
  return TRUE;
}

EFI_STATUS StepExtract (CONST CHAR8 *Args)
{
  ROUTING_CALL Call;
  if (!PrepareRouting ("extract", Args, &Call)) {
    return EFI_SUCCESS;
  }
  auto    *Routing = Call.Routing;
  CHAR16  *Request = Call.Request;
  EFI_STRING Progress = NULL;
  EFI_STRING Results  = NULL;
  EFI_STATUS Status   = Routing->ExtractConfig (Routing, Request, &Progress, &Results);
  HarnessPrint ("TARNEL-RESULT extract status=%r progress=%d results=", Status, (INT32)ProgressOffset (Request, Progress));
  PrintText (EFI_ERROR (Status) ? NULL : Results);
  HarnessPrint ("\n");
  if (!EFI_ERROR (Status) && (Results != NULL)) {
    FreePool (Results);
  }
  return EFI_SUCCESS;
}

// "access-extract [null | SUFFIX]": the driver's own ExtractConfig, called on its handle's
// protocol as a browser may, with no request or a request for ApeiConfig followed by SUFFIX. The
// routing completes a bare header itself before it calls the driver, so only this reaches the
// driver's completion of one.
EFI_STATUS StepAccessExtract (CONST CHAR8 *Args)
{
  ROUTING_CALL Call;
  if (!PrepareRouting ("access-extract", "", &Call)) {
    return EFI_SUCCESS;
  }
  VOID *Interface = NULL;
  if (EFI_ERROR (gBS->HandleProtocol (Call.Page.DriverHandle, &gEfiHiiConfigAccessProtocolGuid, &Interface))) {
    HarnessPrint ("TARNEL-RESULT access-extract status=no-access\n");
    return EFI_SUCCESS;
  }
  auto       *Access   = static_cast<EFI_HII_CONFIG_ACCESS_PROTOCOL *>(Interface);
  Args                 = SkipBlanks (Args);
  CHAR16     *Request  = (AsciiStrCmp (Args, "null") == 0) ? NULL : BuildRequest (Call.Page, Args);
  EFI_STRING Progress  = NULL;
  EFI_STRING Results   = NULL;
  EFI_STATUS Status    = Access->ExtractConfig (Access, Request, &Progress, &Results);
  HarnessPrint ("TARNEL-RESULT access-extract status=%r progress=", Status);
  if (Progress == NULL) {
    HarnessPrint ("null");
  } else {
    HarnessPrint ("%d", (Request != NULL) ? (INT32)ProgressOffset (Request, Progress) : -1);
  }
  HarnessPrint (" results=");
  PrintText (EFI_ERROR (Status) ? NULL : Results);
  HarnessPrint ("\n");
  if (!EFI_ERROR (Status) && (Results != NULL)) {
    FreePool (Results);
  }
  return EFI_SUCCESS;
}

// The routing's answer for the whole store carries the form's defaults as ALTCFG sections;
// GetAltConfig picks the standard ones (id 0) and the current values out of it.
EFI_STATUS StepAltCfg (CONST CHAR8 *)
{
  ROUTING_CALL Call;
  if (!PrepareRouting ("altcfg", "", &Call)) {
    return EFI_SUCCESS;
  }
  auto    *Routing = Call.Routing;
  CHAR16  *Request = Call.Request;
  EFI_STRING Progress = NULL;
  EFI_STRING Results  = NULL;
  EFI_STATUS Status   = Routing->ExtractConfig (Routing, Request, &Progress, &Results);
  if (EFI_ERROR (Status)) {
    HarnessPrint ("TARNEL-RESULT altcfg extract=%r\n", Status);
    return EFI_SUCCESS;
  }
  static constexpr UINT16 kStandard = 0;
  static constexpr struct {
    CONST CHAR8   *Name;
    CONST UINT16  *Id;
  } kWanted[] = { { "standard", &kStandard }, { "current", NULL } };
  for (auto &Wanted : kWanted) {
    EFI_STRING Answer = NULL;
    Status = Routing->GetAltConfig (Routing, Results, &gTarnelVariableGuid, const_cast<CHAR16 *>(kVariableName),
                                    Call.Page.DevicePath, Wanted.Id, &Answer);
    HarnessPrint ("TARNEL-RESULT altcfg %a status=%r config=", Wanted.Name, Status);
    PrintText (EFI_ERROR (Status) ? NULL : Answer);
    HarnessPrint ("\n");
    if (!EFI_ERROR (Status) && (Answer != NULL)) {
      FreePool (Answer);
    }
  }
  FreePool (Results);
  return EFI_SUCCESS;
}

EFI_STATUS StepRoute (CONST CHAR8 *Args)
{
  ROUTING_CALL Call;
  if (!PrepareRouting ("route", Args, &Call)) {
    return EFI_SUCCESS;
  }
  auto    *Routing = Call.Routing;
  CHAR16  *Config  = Call.Request;
  EFI_STRING Progress = NULL;
  EFI_STATUS Status   = Routing->RouteConfig (Routing, Config, &Progress);
  HarnessPrint ("TARNEL-RESULT route status=%r progress=%d length=%u\n", Status, (INT32)ProgressOffset (Config, Progress),
                (UINT32)StrLen (Config));
  return EFI_SUCCESS;
}

// The terminal belongs to the firmware's browser from here (Own) until it returns: clear what the
// boot left on it, and keep harness lines out of it. The marker tells the runner's relay where
// the page begins; the first harness line after it ends the page.
VOID ConsolePage (BOOLEAN Own)
{
  if (Own) {
    HarnessPrint ("TARNEL-PAGE\n\x1b[0m\x1b[2J\x1b[H");
  }
  HarnessHoldOutput (Own);
}

EFI_STATUS SendPage (CONST CHAR8 *Keys)
{
  PAGE Page = FindPage ();
  auto *Browser = Locate<EFI_FORM_BROWSER2_PROTOCOL> (&gEfiFormBrowser2ProtocolGuid);
  if ((Browser == NULL) || (Page.HiiHandle == NULL)) {
    HarnessPrint ("TARNEL-RESULT browser status=no-page browser=%a\n", (Browser != NULL) ? "yes" : "no");
    return EFI_SUCCESS;
  }
  EFI_STATUS Status = ScreenCaptureStart (Keys);
  if (EFI_ERROR (Status)) {
    HarnessPrint ("TARNEL-RESULT browser capture=%r\n", Status);
    return EFI_SUCCESS;
  }
  if (Keys == NULL) {
    ConsolePage (TRUE);
  }
  EFI_BROWSER_ACTION_REQUEST Action = EFI_BROWSER_ACTION_REQUEST_NONE;
  Status = Browser->SendForm (Browser, &Page.HiiHandle, 1, &gTarnelFormSetGuid, 0, NULL, &Action);
  ScreenCaptureStop ();
  if (Keys == NULL) {
    ConsolePage (FALSE);
  }
  HarnessPrint ("TARNEL-RESULT browser status=%r action=%u\n", Status, (UINT32)Action);
  return EFI_SUCCESS;
}

// browser WORDS: the page with scripted keys (see Screen.cpp); "browse": a person at the keyboard.
EFI_STATUS StepBrowser (CONST CHAR8 *Args)
{
  return SendPage (SkipBlanks (Args));
}

// OVMF's serial terminal writes a cursor position as two decimal digits per coordinate, so past
// column or row 99 it sends "ESC[02;:0H" and the borders go astray: such modes are never chosen.
constexpr UINTN kMaxTerminalCoordinate = 99;

// The text mode for a terminal of Columns x Rows: the largest that fits and that the serial
// terminal draws correctly, or, when none fits, the smallest of those (the browser's dialogs sit
// in the middle of the screen, so they stay in sight). Writes "TARNEL-RESULT mode ..." for the runner.
VOID FitTextMode (UINTN Columns, UINTN Rows)
{
  auto  *Out       = reinterpret_cast<EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *>(gST->ConOut);
  INT32 Best       = -1;
  UINTN BestArea   = 0;
  INT32 Small      = -1;
  UINTN SmallArea  = 0;
  CONST CHAR8 *Separator = "";
  HarnessPrint ("TARNEL-RESULT mode modes=");
  for (INT32 Mode = 0; Mode < Out->Mode->MaxMode; Mode++) {
    UINTN ModeColumns = 0;
    UINTN ModeRows    = 0;
    if (EFI_ERROR (Out->QueryMode (Out, (UINTN)Mode, &ModeColumns, &ModeRows))) {
      continue;
    }
    HarnessPrint ("%a%ux%u", Separator, (UINT32)ModeColumns, (UINT32)ModeRows);
    Separator = ",";
    if ((ModeColumns > kMaxTerminalCoordinate) || (ModeRows > kMaxTerminalCoordinate)) {
      continue;
    }
    UINTN Area = ModeColumns * ModeRows;
    if ((ModeColumns <= Columns) && (ModeRows <= Rows) && (Area > BestArea)) {
      Best     = Mode;
      BestArea = Area;
    }
    if ((Small < 0) || (Area < SmallArea)) {
      Small     = Mode;
      SmallArea = Area;
    }
  }
  BOOLEAN Fits   = (Best >= 0);
  INT32   Chosen = Fits ? Best : Small;
  if ((Chosen >= 0) && (Chosen != Out->Mode->Mode)) {
    Out->SetMode (Out, (UINTN)Chosen);
  }
  UINTN ModeColumns = 0;
  UINTN ModeRows    = 0;
  Out->QueryMode (Out, (UINTN)Out->Mode->Mode, &ModeColumns, &ModeRows);
  HarnessPrint (" chosen=%u cols=%u rows=%u fits=%a\n", (UINT32)Out->Mode->Mode, (UINT32)ModeColumns, (UINT32)ModeRows,
                Fits ? "yes" : "no");
}

// "cols=C rows=R" of a step: a person at a terminal of that size gets a text mode to fit it.
VOID FitTerminal (CONST CHAR8 *Args)
{
  UINTN Columns = DecimalOption (Args, "cols", 0);
  UINTN Rows    = DecimalOption (Args, "rows", 0);
  if ((Columns != 0) && (Rows != 0)) {
    FitTextMode (Columns, Rows);
  }
}

// "browse cols=C rows=R": a person at a terminal of that size.
EFI_STATUS StepBrowse (CONST CHAR8 *Args)
{
  FitTerminal (Args);
  return SendPage (NULL);
}

EFI_STATUS EFIAPI TracedExtractConfig (
  IN CONST EFI_HII_CONFIG_ACCESS_PROTOCOL  *This,
  IN CONST EFI_STRING                      Request,
  OUT EFI_STRING                           *Progress,
  OUT EFI_STRING                           *Results)
{
  EFI_STATUS Status = mDriverExtractConfig (This, Request, Progress, Results);
  HarnessPrint ("TARNEL-TRACE ExtractConfig status=%r request=", Status);
  PrintText (Request);
  HarnessPrint (" results=");
  PrintText (((Results != NULL) && !EFI_ERROR (Status)) ? *Results : NULL);
  HarnessPrint ("\n");
  return Status;
}

EFI_STATUS EFIAPI TracedRouteConfig (
  IN CONST EFI_HII_CONFIG_ACCESS_PROTOCOL  *This,
  IN CONST EFI_STRING                      Configuration,
  OUT EFI_STRING                           *Progress)
{
  EFI_STATUS Status = mDriverRouteConfig (This, Configuration, Progress);
  HarnessPrint ("TARNEL-TRACE RouteConfig status=%r configuration=", Status);
  PrintText (Configuration);
  HarnessPrint ("\n");
  return Status;
}

// Puts logging wrappers in front of the driver's ExtractConfig and RouteConfig, so a run shows
// what the firmware's routing and browser asked and what the driver answered.
EFI_STATUS StepTrace (CONST CHAR8 *)
{
  PAGE  Page   = FindPage ();
  VOID *Access = NULL;
  if ((Page.DriverHandle == NULL) || EFI_ERROR (gBS->HandleProtocol (Page.DriverHandle, &gEfiHiiConfigAccessProtocolGuid, &Access))) {
    HarnessPrint ("TARNEL-RESULT trace status=no-page\n");
    return EFI_SUCCESS;
  }
  if (mTracedAccess == NULL) {
    mTracedAccess                = static_cast<EFI_HII_CONFIG_ACCESS_PROTOCOL *>(Access);
    mDriverExtractConfig         = mTracedAccess->ExtractConfig;
    mDriverRouteConfig           = mTracedAccess->RouteConfig;
    mTracedAccess->ExtractConfig = TracedExtractConfig;
    mTracedAccess->RouteConfig   = TracedRouteConfig;
  }
  HarnessPrint ("TARNEL-RESULT trace status=Success\n");
  return EFI_SUCCESS;
}

// "occupy": a handle of the harness takes the page's vendor device path, so the driver's own
// installation of it is refused (a device path may be installed once).
EFI_STATUS StepOccupy (CONST CHAR8 *)
{
  static EFI_HANDLE mOccupier;
  EFI_STATUS Status = gBS->InstallMultipleProtocolInterfaces (&mOccupier, &gEfiDevicePathProtocolGuid, &mPagePath, NULL);
  HarnessPrint ("TARNEL-RESULT occupy status=%r\n", Status);
  return EFI_SUCCESS;
}

// What of the module's optional platform pieces this firmware has, and the flash map address the
// module's PCD read answers (0 where the platform does not define the token).
EFI_STATUS StepPlatform (CONST CHAR8 *)
{
  static constexpr struct {
    CONST CHAR8  *Name;
    EFI_GUID     *Guid;
  } kPieces[] = {
    { "hii-database",   &gEfiHiiDatabaseProtocolGuid },
    { "hii-string",     &gEfiHiiStringProtocolGuid },
    { "config-routing", &gEfiHiiConfigRoutingProtocolGuid },
    { "hash",           &gEfiHashProtocolGuid },
    { "pavo",           &gPavoServiceProtocolGuid },
    { "smm-base",       &gEfiSmmBase2ProtocolGuid },
    { "pcd",            &gEfiPcdProtocolGuid },
  };
  HarnessPrint ("TARNEL-RESULT platform");
  for (auto &Piece : kPieces) {
    VOID *Interface = NULL;
    HarnessPrint (" %a=%a", Piece.Name, EFI_ERROR (gBS->LocateProtocol (Piece.Guid, NULL, &Interface)) ? "absent" : "present");
  }
  HarnessPrint (" flash-map=%lx\n", LibPcdGetEx64 (&gFlashMapTokenSpaceGuid, PCD_FLASH_MAP_ADDRESS_TOKEN));
  return EFI_SUCCESS;
}

// TRUE when Path holds a firmware-file node naming File: an image the DXE core loaded from a volume.
BOOLEAN NamesVolumeFile (CONST EFI_DEVICE_PATH_PROTOCOL *Path, CONST EFI_GUID *File)
{
  for (; (Path != NULL) && !IsDevicePathEnd (Path); Path = NextDevicePathNode (Path)) {
    if ((DevicePathType (Path) == MEDIA_DEVICE_PATH) && (DevicePathSubType (Path) == MEDIA_PIWG_FW_FILE_DP) &&
        (DevicePathNodeLength (Path) == sizeof (EFI_DEVICE_PATH_PROTOCOL) + sizeof (EFI_GUID)) &&
        CompareGuid (reinterpret_cast<CONST EFI_GUID *>(Path + 1), File)) {
      return TRUE;
    }
  }
  return FALSE;
}

// "image": the loaded images of the driver's firmware file, who started them, and their unload
// function; and every loaded image that is the driver, from wherever it came, named by its PDB.
// The firmware frees the image of a failed start, so then there is none.
EFI_STATUS StepImage (CONST CHAR8 *)
{
  UINTN      Count   = 0;
  EFI_HANDLE *Handles = NULL;
  EFI_STATUS Status  = gBS->LocateHandleBuffer (ByProtocol, &gEfiLoadedImageProtocolGuid, NULL, &Count, &Handles);
  if (EFI_ERROR (Status)) {
    HarnessPrint ("TARNEL-RESULT image status=%r\n", Status);
    return EFI_SUCCESS;
  }
  UINTN   Found      = 0;
  UINTN   Driver     = 0;
  BOOLEAN ByHarness  = FALSE;
  BOOLEAN Unloadable = FALSE;
  for (UINTN Index = 0; Index < Count; Index++) {
    EFI_LOADED_IMAGE_PROTOCOL *Loaded = NULL;
    if (EFI_ERROR (gBS->HandleProtocol (Handles[Index], &gEfiLoadedImageProtocolGuid, reinterpret_cast<VOID **>(&Loaded)))) {
      continue;
    }
    CHAR8 Name[64];
    if (!EFI_ERROR (GetModuleNameFromPdb (Loaded->ImageBase, Name, sizeof (Name))) && (AsciiStrCmp (Name, "TarnelDxe.efi") == 0)) {
      Driver++;
    }
    if (NamesVolumeFile (Loaded->FilePath, &gHarnessDriverFileGuid)) {
      Found++;
      ByHarness  = ByHarness || (Loaded->ParentHandle == gImageHandle);
      Unloadable = Unloadable || (Loaded->Unload != NULL);
    }
  }
  FreePool (Handles);
  HarnessPrint ("TARNEL-RESULT image from-volume=%u started-by-harness=%a unload=%a driver=%u\n", (UINT32)Found,
                ByHarness ? "yes" : "no", Unloadable ? "set" : "none", (UINT32)Driver);
  return EFI_SUCCESS;
}

// "exitboot": ends boot services as an OS loader does, so every exit-boot-services notification
// in the firmware runs (the driver's libraries' among them), then reads ApeiConfig through the
// runtime services and resets. Always the last step: nothing of boot services is left after it.
EFI_STATUS StepExitBoot (CONST CHAR8 *)
{
  StepsCleanup ();
  StatusCodeLogStop ();
  UINTN      MapSize = 0;
  UINTN      MapKey  = 0;
  UINTN      DescriptorSize = 0;
  UINT32     DescriptorVersion = 0;
  VOID       *Map    = NULL;
  EFI_STATUS Status  = EFI_BUFFER_TOO_SMALL;
  // The map changes while it is fetched (the pool for it is in it): retry with room to spare.
  for (UINTN Attempt = 0; (Attempt < 4) && EFI_ERROR (Status); Attempt++) {
    Status = gBS->GetMemoryMap (&MapSize, static_cast<EFI_MEMORY_DESCRIPTOR *>(Map), &MapKey, &DescriptorSize, &DescriptorVersion);
    if (Status == EFI_BUFFER_TOO_SMALL) {
      if (Map != NULL) {
        FreePool (Map);
      }
      MapSize += 8 * sizeof (EFI_MEMORY_DESCRIPTOR);
      Map = AllocatePool (MapSize);
      Status = (Map == NULL) ? EFI_OUT_OF_RESOURCES : EFI_BUFFER_TOO_SMALL;
      continue;
    }
    if (!EFI_ERROR (Status)) {
      Status = gBS->ExitBootServices (gImageHandle, MapKey);
    }
  }
  HarnessPrint ("TARNEL-RESULT exitboot status=%r\n", Status);
  if (EFI_ERROR (Status)) {
    return EFI_SUCCESS;
  }
  StepGetVar ("");
  HarnessPrint ("TARNEL-DONE after=exitboot\n");
  gRT->ResetSystem (EfiResetCold, EFI_SUCCESS, 0, NULL);
  return EFI_SUCCESS;
}

// "frontpage": the firmware's own setup application (its front page, Device Manager and the rest),
// loaded from the firmware volume that holds it and driven from the real console: the scenario's
// keys arrive on the serial line. Returns when the person leaves it.
EFI_STATUS StepFrontPage (CONST CHAR8 *Args)
{
  // The file name of OVMF's setup application in its DXE volume.
  static CONST EFI_GUID kSetupApplication = { 0x462caa21, 0x7614, 0x4503, { 0x83, 0x6e, 0x8a, 0xb6, 0xf4, 0x66, 0x23, 0x31 } };
  UINTN      Count   = 0;
  EFI_HANDLE *Volumes = NULL;
  EFI_STATUS Status  = gBS->LocateHandleBuffer (ByProtocol, &gEfiFirmwareVolume2ProtocolGuid, NULL, &Count, &Volumes);
  EFI_HANDLE Application = NULL;
  for (UINTN Index = 0; !EFI_ERROR (Status) && (Index < Count) && (Application == NULL); Index++) {
    VENDOR_DEVICE_PATH Node = { { MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_FILE_DP, { sizeof (VENDOR_DEVICE_PATH), 0 } }, kSetupApplication };
    EFI_DEVICE_PATH_PROTOCOL *Path = PathWithNode (DevicePathFromHandle (Volumes[Index]), &Node.Header);
    if (Path == NULL) {
      continue;
    }
    if (EFI_ERROR (gBS->LoadImage (FALSE, gImageHandle, Path, NULL, 0, &Application))) {
      Application = NULL;
    }
    FreePool (Path);
  }
  if (Volumes != NULL) {
    FreePool (Volumes);
  }
  if (Application == NULL) {
    HarnessPrint ("TARNEL-RESULT frontpage status=%r\n", EFI_ERROR (Status) ? Status : EFI_NOT_FOUND);
    return EFI_SUCCESS;
  }
  HarnessPrint ("TARNEL-RESULT frontpage loaded=yes\n");
  FitTerminal (Args);
  ConsolePage (TRUE);
  Status = gBS->StartImage (Application, NULL, NULL);
  ConsolePage (FALSE);
  HarnessPrint ("\x1b[0m\r\nTARNEL-RESULT frontpage status=%r\n", Status);
  return EFI_SUCCESS;
}

// "strings": the page's languages and every string of its package list, by id from 1 up to the
// first the firmware does not have, read through the firmware's own string protocol: the texts
// the browser draws, whole (a blank or an empty string shows between the bars).
EFI_STATUS StepStrings (CONST CHAR8 *)
{
  PAGE Page     = FindPage ();
  auto *Strings = Locate<EFI_HII_STRING_PROTOCOL> (&gEfiHiiStringProtocolGuid);
  if ((Page.HiiHandle == NULL) || (Strings == NULL)) {
    HarnessPrint ("TARNEL-RESULT strings status=no-page\n");
    return EFI_SUCCESS;
  }
  CHAR8      Languages[64];
  UINTN      Size   = sizeof (Languages);
  EFI_STATUS Status = Strings->GetLanguages (Strings, Page.HiiHandle, Languages, &Size);
  CONST CHAR8 *Listed = EFI_ERROR (Status) ? "(none)" : Languages;
  constexpr CHAR8 kLanguage[] = "en-US";
  EFI_STRING_ID   Id          = 1;
  for (;; Id++) {
    CHAR16 Scratch = 0;
    Size   = 0;
    Status = Strings->GetString (Strings, kLanguage, Page.HiiHandle, Id, &Scratch, &Size, NULL);
    CHAR16 *Text = NULL;
    if (Status == EFI_BUFFER_TOO_SMALL) {
      Text   = static_cast<CHAR16 *>(AllocateZeroPool (Size));
      Status = (Text == NULL) ? EFI_OUT_OF_RESOURCES : Strings->GetString (Strings, kLanguage, Page.HiiHandle, Id, Text, &Size, NULL);
    }
    if (!EFI_ERROR (Status)) {
      HarnessPrint ("TARNEL-STRING %04x |", (UINT32)Id);
      PrintText ((Text != NULL) ? Text : &Scratch);
      HarnessPrint ("|\n");
    }
    if (Text != NULL) {
      FreePool (Text);
    }
    if (EFI_ERROR (Status) || (Id == MAX_UINT16)) {
      break;
    }
  }
  HarnessPrint ("TARNEL-RESULT strings languages=%a end=%u status=%r\n", Listed, (UINT32)Id, Status);
  return EFI_SUCCESS;
}

// "depex": the dependency expression of the driver's firmware file, read from the volumes the DXE
// core dispatches from: the bytes it evaluated before starting the driver.
EFI_STATUS StepDepex (CONST CHAR8 *)
{
  UINTN      Count   = 0;
  EFI_HANDLE *Volumes = NULL;
  EFI_STATUS Status  = gBS->LocateHandleBuffer (ByProtocol, &gEfiFirmwareVolume2ProtocolGuid, NULL, &Count, &Volumes);
  if (EFI_ERROR (Status)) {
    HarnessPrint ("TARNEL-RESULT depex status=%r\n", Status);
    return EFI_SUCCESS;
  }
  UINTN Files = 0;
  VOID  *Depex = NULL;
  UINTN Size   = 0;
  for (UINTN Index = 0; Index < Count; Index++) {
    EFI_FIRMWARE_VOLUME2_PROTOCOL *Volume = NULL;
    if (EFI_ERROR (gBS->HandleProtocol (Volumes[Index], &gEfiFirmwareVolume2ProtocolGuid, reinterpret_cast<VOID **>(&Volume)))) {
      continue;
    }
    VOID   *Section       = NULL;
    UINTN  SectionSize    = 0;
    UINT32 Authentication = 0;
    if (EFI_ERROR (Volume->ReadSection (Volume, &gHarnessDriverFileGuid, EFI_SECTION_DXE_DEPEX, 0, &Section, &SectionSize, &Authentication))) {
      continue;
    }
    // The first volume's copy is shown; the count tells whether there is another.
    if (Files++ == 0) {
      Depex = Section;
      Size  = SectionSize;
    } else {
      FreePool (Section);
    }
  }
  FreePool (Volumes);
  HarnessPrint ("TARNEL-RESULT depex files=%u size=%u bytes=", (UINT32)Files, (UINT32)Size);
  if (Depex != NULL) {
    PrintBytes (static_cast<CONST UINT8 *>(Depex), Size);
    FreePool (Depex);
  }
  HarnessPrint ("\n");
  return EFI_SUCCESS;
}

// The HII protocols a "withdraw" step may take away, with the interface and handle it took them
// from while they are away.
struct WITHDRAWN {
  CONST CHAR8  *Name;
  EFI_GUID     *Guid;
  EFI_HANDLE   Handle;
  VOID         *Interface;
};
WITHDRAWN mWithdrawable[] = {
  { "hii-database",   &gEfiHiiDatabaseProtocolGuid,      NULL, NULL },
  { "hii-string",     &gEfiHiiStringProtocolGuid,        NULL, NULL },
  { "config-routing", &gEfiHiiConfigRoutingProtocolGuid, NULL, NULL },
};

// "withdraw NAME": uninstalls that firmware protocol from its handle, so a driver started now
// finds the firmware as it was before that protocol arrived. "restore" (and the end of the
// scenario) puts it back on the same handle.
EFI_STATUS StepWithdraw (CONST CHAR8 *Args)
{
  CONST CHAR8 *Name = SkipBlanks (Args);
  for (WITHDRAWN &Entry : mWithdrawable) {
    if ((AsciiStrCmp (Name, Entry.Name) != 0) || (Entry.Interface != NULL)) {
      continue;
    }
    UINTN      Count   = 0;
    EFI_HANDLE *Handles = NULL;
    EFI_STATUS Status  = gBS->LocateHandleBuffer (ByProtocol, Entry.Guid, NULL, &Count, &Handles);
    if (!EFI_ERROR (Status)) {
      VOID *Interface = NULL;
      Status = gBS->HandleProtocol (Handles[0], Entry.Guid, &Interface);
      if (!EFI_ERROR (Status)) {
        Status = gBS->UninstallProtocolInterface (Handles[0], Entry.Guid, Interface);
      }
      if (!EFI_ERROR (Status)) {
        Entry.Handle    = Handles[0];
        Entry.Interface = Interface;
      }
      FreePool (Handles);
    }
    VOID *Left = NULL;
    HarnessPrint ("TARNEL-RESULT withdraw name=%a status=%r handles=%u left=%a\n", Entry.Name, Status, (UINT32)Count,
                  EFI_ERROR (gBS->LocateProtocol (Entry.Guid, NULL, &Left)) ? "none" : "some");
    return EFI_SUCCESS;
  }
  HarnessPrint ("TARNEL-RESULT withdraw name=%a status=unknown\n", Name);
  return EFI_UNSUPPORTED;
}

VOID RestoreWithdrawn (VOID)
{
  for (WITHDRAWN &Entry : mWithdrawable) {
    if (Entry.Interface != NULL) {
      EFI_STATUS Status = gBS->InstallProtocolInterface (&Entry.Handle, Entry.Guid, EFI_NATIVE_INTERFACE, Entry.Interface);
      HarnessPrint ("TARNEL-RESULT restore name=%a status=%r\n", Entry.Name, Status);
      Entry.Interface = NULL;
    }
  }
}

EFI_STATUS StepRestore (CONST CHAR8 *)
{
  RestoreWithdrawn ();
  return EFI_SUCCESS;
}

struct STEP {
  CONST CHAR8  *Name;
  EFI_STATUS   (*Run)(CONST CHAR8 *Args);
};

constexpr STEP kSteps[] = {
  { "setvar",    StepSetVar },
  { "delvar",    StepDelVar },
  { "setdebug",  StepSetDebug },
  { "getvar",    StepGetVar },
  { "protect",   StepProtect },
  { "start",     StepStart },
  { "secureboot", StepSecureBoot },
  { "installed", StepInstalled },
  { "extract",   StepExtract },
  { "access-extract", StepAccessExtract },
  { "altcfg",    StepAltCfg },
  { "route",     StepRoute },
  { "browser",   StepBrowser },
  { "browse",    StepBrowse },
  { "platform",  StepPlatform },
  { "trace",     StepTrace },
  { "occupy",    StepOccupy },
  { "image",     StepImage },
  { "exitboot",  StepExitBoot },
  { "frontpage", StepFrontPage },
  { "strings",   StepStrings },
  { "depex",     StepDepex },
  { "withdraw",  StepWithdraw },
  { "restore",   StepRestore },
  { "fidelity",  StepFidelity },
};

}  // namespace

EFI_STATUS RunStep (IN CHAR8 *Line)
{
  UINTN NameLength = 0;
  while ((Line[NameLength] != '\0') && (Line[NameLength] != ' ')) {
    NameLength++;
  }
  for (CONST STEP &Step : kSteps) {
    if ((AsciiStrLen (Step.Name) == NameLength) && (AsciiStrnCmp (Line, Step.Name, NameLength) == 0)) {
      return Step.Run (Line + NameLength);
    }
  }
  HarnessPrint ("TARNEL-RESULT unknown-step %a\n", Line);
  return EFI_UNSUPPORTED;
}

VOID StepsCleanup (VOID)
{
  RestoreWithdrawn ();
  // The driver stays resident after the harness is gone: give it its own handlers back.
  if (mTracedAccess != NULL) {
    mTracedAccess->ExtractConfig = mDriverExtractConfig;
    mTracedAccess->RouteConfig   = mDriverRouteConfig;
    mTracedAccess                = NULL;
  }
  if (mFirmwareSetVariable != NULL) {
    gRT->SetVariable     = mFirmwareSetVariable;
    mFirmwareSetVariable = NULL;
    UpdateRuntimeCrc ();
  }
}
