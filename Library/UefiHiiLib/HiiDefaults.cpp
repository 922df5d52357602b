// HII support library, defaults and checks through the routing protocol: the configuration behind
// a request, store by store, with each store's defaults routed back to its driver or its current
// values checked against the forms the driver registered.
#define TARNEL_SOURCE_PATH "Library\\UefiHiiLib\\HiiLib"

#include <Uefi.h>
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/DebugLib.h>
#include <Library/HiiLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/PoolGuard.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiHiiServicesLib.h>

#include "HiiLibInternal.h"

namespace {

alignas (2) constexpr CHAR16 ALTCFG_FIELD[] = u"&ALTCFG=";

// The header of one block of the results, decoded by CONFIG_FIELD_*. The fields go last to first
// (the guards of an array are destroyed in reverse).
struct BLOCK_HEADER {
  POOL_GUARD<>  Fields[3];
  CONST CHAR16 *PathValue; // where the PATH value stands in the results

  EFI_GUID                 *Guid () const { return static_cast<EFI_GUID *> (Fields[CONFIG_FIELD_GUID].Get ()); }
  CHAR16                   *Name () const { return static_cast<CHAR16 *> (Fields[CONFIG_FIELD_NAME].Get ()); }
  EFI_DEVICE_PATH_PROTOCOL *Path () const { return static_cast<EFI_DEVICE_PATH_PROTOCOL *> (Fields[CONFIG_FIELD_PATH].Get ()); }
};

// Decodes the three header fields of the block at Block in their order. The block must start with
// "GUID=" (one found further on belongs to a later block, and this one is malformed); "&NAME="
// and "&PATH=" are searched from the value before them.
EFI_STATUS DecodeBlockHeader (CONST CHAR16 *Block, BLOCK_HEADER &Header)
{
  CONST CHAR16 *StringPtr = Block;
  for (UINT8 Kind = CONFIG_FIELD_GUID; Kind <= CONFIG_FIELD_PATH; Kind++) {
    CONST CHAR16 *Field = StrStr (StringPtr, CONFIG_HDR_FIELDS[Kind]);
    if ((Field == NULL) || ((Kind == CONFIG_FIELD_GUID) && (Field != Block))) {
      return EFI_INVALID_PARAMETER;
    }
    StringPtr = Field + CONFIG_HDR_FIELD_LENGTHS[Kind];
    // Each value must hold something: an empty name would decode to an empty string; an empty
    // GUID or path is refused by its decoder with the same answer.
    if (*StringPtr == u'\0') {
      return EFI_INVALID_PARAMETER;
    }
    // The decoder writes its buffer only on success: a guard stays empty until it holds its field.
    EFI_STATUS Status = DecodeConfigHdrField (StringPtr, Kind, Header.Fields[Kind].Receive ());
    if (EFI_ERROR (Status)) {
      return Status;
    }
  }
  Header.PathValue = StringPtr;
  return EFI_SUCCESS;
}

// Where the block after the one at Block starts: behind this block's own "&ALTCFG=" sections, at
// the next "GUID=". Null at the end of the results.
//
// Each block of the results is a header and its elements, followed by one section per default
// store, which repeats the header behind an "&" and adds "&ALTCFG=", the store's id and the
// defaults' elements; the "GUID=" of the next block comes behind the last of these.
EFI_STATUS FindNextBlock (CONST CHAR16 *Block, CONST CHAR16 *PathValue, CONST CHAR16 **NextBlock)
{
  CONST CHAR16 *StringPtr = PathValue + ConfigValueLength (PathValue);
  if (*StringPtr == u'\0') {
    *NextBlock = NULL;
    return EFI_SUCCESS;
  }

  // "&" + this block's header + "&ALTCFG=" opens each of its alternative configurations; the
  // search for it starts behind the PATH value, so the header itself is never found.
  UINTN              HeaderLength = (UINTN)(StringPtr - Block);
  POOL_GUARD<CHAR16> AltSearch (AllocatePool ((1 + HeaderLength + TextLength (ALTCFG_FIELD) + 1) * sizeof (CHAR16)));
  if (!AltSearch) {
    return EFI_OUT_OF_RESOURCES;
  }
  AltSearch.Get ()[0] = u'&';
  CopyMem (AltSearch.Get () + 1, Block, HeaderLength * sizeof (CHAR16));
  // The search text ends where its terminator went.
  UINTN AltSearchLength = (UINTN)(AppendText (AltSearch.Get () + 1 + HeaderLength, ALTCFG_FIELD) - AltSearch.Get ());

  // Each section found is skipped up to its id; behind the last one, or at the end of the
  // results, the search finds nothing more.
  for (CONST CHAR16 *Found = StrStr (StringPtr, AltSearch.Get ()); Found != NULL; Found = StrStr (StringPtr, AltSearch.Get ())) {
    StringPtr = Found + AltSearchLength;
  }

  // The next block starts at the "GUID" of the "&GUID" found (its "&" ends the elements of the
  // section before it); none found, this block was the last.
  CONST CHAR16 *Next = StrStr (StringPtr, u"&GUID");
  *NextBlock         = (Next != NULL) ? Next + 1 : NULL;
  return EFI_SUCCESS;
}

// Routes the defaults of DefaultId of the store VarGuid/VarName back to the driver on DevicePath,
// or checks the store's current values against the driver's forms. A store whose driver
// registered no forms, or that has no such configuration, has nothing to route or check.
EFI_STATUS ApplyToStore (
  CONST CHAR16             *Results,
  EFI_GUID                 *VarGuid,
  CHAR16                   *VarName,
  EFI_DEVICE_PATH_PROTOCOL *DevicePath,
  UINT16                    DefaultId,
  UINT8                     Action)
{
  EFI_DEVICE_PATH_PROTOCOL *RemainingPath = DevicePath;
  EFI_HANDLE                DriverHandle;
  EFI_STATUS                Status = gBS->LocateDevicePath (&gEfiDevicePathProtocolGuid, &RemainingPath, &DriverHandle);
  if (EFI_ERROR (Status)) {
    return Status;
  }
  EFI_HII_HANDLE HiiHandle;
  Status = FindPackageListOfDriver (DriverHandle, &HiiHandle);
  if (EFI_ERROR (Status) || (HiiHandle == NULL)) {
    return Status;
  }

  // What GetAltConfig gives goes back before the package list.
  POOL_GUARD<UINT8> PackageList;
  UINTN             PackageListLength;
  Status = ExportPackageList (HiiHandle, PackageList.Receive (), &PackageListLength);
  if (EFI_ERROR (Status)) {
    return Status;
  }
  EFI_STRING Config = NULL;
  Status            = gHiiConfigRouting->GetAltConfig (gHiiConfigRouting, const_cast<EFI_STRING> (Results), VarGuid, VarName,
                                                       DevicePath, (Action == VALUE_ACTION_SET_DEFAULTS) ? &DefaultId : NULL, &Config);
  // A store without that configuration is skipped; any other failure (no memory above all) must
  // not pass as success, or the defaults would silently never reach it.
  if (EFI_ERROR (Status)) {
    return (Status == EFI_NOT_FOUND) ? EFI_SUCCESS : Status;
  }
  POOL_GUARD<CHAR16> AltConfig (Config);
  if (!RequestHasElements (AltConfig.Get ())) {
    return EFI_SUCCESS;
  }
  if (Action == VALUE_ACTION_SET_DEFAULTS) {
    EFI_STRING Progress;
    return gHiiConfigRouting->RouteConfig (gHiiConfigRouting, AltConfig.Get (), &Progress);
  }
  return ValidateConfigResponse (AltConfig.Get (), PackageList.Get (), PackageListLength, VarGuid, VarName, HiiHandle);
}

// One configuration block of the results: decode its header, route or check the store it names,
// and find where the next block starts (null behind the last).
EFI_STATUS ApplyToBlock (CONST CHAR16 *Results, CONST CHAR16 *Block, UINT16 DefaultId, UINT8 Action, CONST CHAR16 **NextBlock)
{
  BLOCK_HEADER Header;
  EFI_STATUS   Status = DecodeBlockHeader (Block, Header);
  if (!EFI_ERROR (Status)) {
    Status = ApplyToStore (Results, Header.Guid (), Header.Name (), Header.Path (), DefaultId, Action);
  }
  if (EFI_ERROR (Status)) {
    return Status;
  }
  return FindNextBlock (Block, Header.PathValue, NextBlock);
}

} // namespace

BOOLEAN RequestHasElements (IN CONST CHAR16 *ConfigString)
{
  if (ConfigString == NULL) {
    return FALSE;
  }
  CONST CHAR16 *TmpRequest = StrStr (ConfigString, u"PATH=");
  ASSERT (TmpRequest != NULL);
  if (TmpRequest == NULL) {
    return FALSE;
  }
  // Every element, "&OFFSET=" or a name, begins with "&".
  return (BOOLEAN)(StrStr (TmpRequest, u"&") != NULL);
}

BOOLEAN ApplyFormValueAction (
  IN CONST EFI_STRING Request OPTIONAL,
  IN UINT16                   DefaultId,
  IN UINT8                    Action)
{
  if ((Action != VALUE_ACTION_SET_DEFAULTS) && (Action != VALUE_ACTION_VALIDATE)) {
    return FALSE;
  }
  if ((gHiiConfigRouting == NULL) || (gHiiDatabase == NULL)) {
    return FALSE;
  }

  EFI_STRING Results = NULL;
  EFI_STATUS Status;
  if (Request != NULL) {
    EFI_STRING Progress;
    Status = gHiiConfigRouting->ExtractConfig (gHiiConfigRouting, Request, &Progress, &Results);
  } else {
    Status = gHiiConfigRouting->ExportConfig (gHiiConfigRouting, &Results);
  }
  if (EFI_ERROR (Status)) {
    return FALSE;
  }
  POOL_GUARD<CHAR16> Held (Results);

  // A failing block stops the later ones; blocks already routed stay routed.
  for (CONST CHAR16 *Block = Results; Block != NULL;) {
    Status = ApplyToBlock (Results, Block, DefaultId, Action, &Block);
    if (EFI_ERROR (Status)) {
      break;
    }
  }
  return (BOOLEAN)!EFI_ERROR (Status);
}
