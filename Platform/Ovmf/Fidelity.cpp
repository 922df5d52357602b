// The fidelity catalogue (see Fidelity.h). Every situation prints what a caller of the platform
// can observe, canonically: statuses by name, sizes, Progress as an offset into the string it was
// given, configuration strings with the headers of the stores we know written as {apei},
// {apei-nv} and {probe}, and what the drivers behind the routing were asked. Nothing that differs
// between two correct platforms (handle values, addresses, what else a firmware registered) is
// printed.
//
// Besides TarnelDxe itself the catalogue brings a probe: a small driver of its own with a device
// path, a configuration access protocol and package lists (a form on a 12-byte store "Probe" and
// strings in two languages), so that the routing and the HII protocols can be watched from both
// ends with a form that is not the page's. This file holds the probe, the line, the page's trace
// and the run; FidelityServices.cpp and FidelityRouting.cpp the situations.
#include "FidelityInternal.h"

namespace Fidelity {

// ---- identities ----------------------------------------------------------------------------------

EFI_GUID    mProbeProtocolGuid = { 0x51d0f3a8, 0x2c47, 0x4e9b, { 0xa6, 0x05, 0x7d, 0x13, 0xc8, 0x6e, 0x92, 0xfb } };
EFI_GUID    mProbeGroupGuid    = { 0xc7a2e061, 0x4f9d, 0x4b38, { 0x81, 0x5c, 0x0e, 0x6b, 0xd4, 0x27, 0xa9, 0x3e } };
CHAR16      mRecordName[]      = TARNEL_VARIABLE_NAME;
VENDOR_PATH mPagePath          = MakeVendorPath (TARNEL_FORMSET_GUID);
VENDOR_PATH mProbePath         = MakeVendorPath (kProbeListGuid);

// ---- the catalogue's state -----------------------------------------------------------------------

CONTEXT mContext;

CHAR16          mAsked[kAskedChars];
UINTN           mAskedLength;
BOOLEAN         mAskedCut;

VOID Asked (CONST CHAR8 *Who, CONST CHAR16 *Text)
{
  auto Put = [] (CHAR16 Char) {
    if (mAskedLength + 1 < kAskedChars) {
      mAsked[mAskedLength++] = Char;
    } else {
      mAskedCut = TRUE;
    }
  };
  if (mAskedLength != 0) {
    Put (u'+');
  }
  for (; *Who != '\0'; Who++) {
    Put ((CHAR16)*Who);
  }
  Put (u':');
  for (CONST CHAR16 *At = (Text == NULL) ? u"(null)" : Text; *At != u'\0'; At++) {
    Put (*At);
  }
  mAsked[mAskedLength] = u'\0';
}

VOID ForgetAsked (VOID)
{
  mAskedLength = 0;
  mAskedCut    = FALSE;
  mAsked[0]    = u'\0';
}

// ---- configuration text --------------------------------------------------------------------------

TOKEN mTokens[3];

VOID MakeTokens (VOID)
{
  mTokens[0].Name = "{apei}";
  mTokens[0].Header.Clear ();
  mTokens[0].Header.Header (gTarnelVariableGuid, mRecordName, mPagePath);
  mTokens[1].Name = "{apei-nv}";
  mTokens[1].Header.Clear ();
  mTokens[1].Header.Header (gTarnelVariableGuid, u"", mPagePath);
  mTokens[2].Name = "{probe}";
  mTokens[2].Header.Clear ();
  mTokens[2].Header.Header (kProbeVariableGuid, kProbeStoreName, mProbePath);
}

// A configuration string: Token's header followed by Elements (ASCII).
CHAR16 *Config (TEXT &Out, CONST CHAR8 *Token, CONST CHAR8 *Elements)
{
  Out.Clear ();
  for (CONST TOKEN &Each : mTokens) {
    if (AsciiStrCmp (Each.Name, Token) == 0) {
      Out.Wide (Each.Header.Chars);
    }
  }
  Out.Ascii (Elements);
  return Out.Chars;
}

// ---- result lines --------------------------------------------------------------------------------

CHAR8   LINE::mLine[LINE::kLineChars];
UINTN   LINE::mLineLength;
BOOLEAN LINE::mLineCut;

// Frees what a platform service handed out.
VOID Release (VOID *Buffer)
{
  if (Buffer != NULL) {
    gBS->FreePool (Buffer);
  }
}

// ---- the probe driver ----------------------------------------------------------------------------

UINT8      mProbeBlock[kProbeStoreSize];
EFI_STATUS mProbeRefusal;

BOOLEAN IsProbeHeader (CONST CHAR16 *Text)
{
  CONST TEXT &Header = mTokens[2].Header;
  return (Text != NULL) && (StrnCmp (Text, Header.Chars, Header.Length) == 0) &&
         ((Text[Header.Length] == u'\0') || (Text[Header.Length] == u'&'));
}

// A driver as UEFI describes one: a request that names no block asks for the whole store.
EFI_STATUS EFIAPI ProbeExtractConfig (
  IN CONST EFI_HII_CONFIG_ACCESS_PROTOCOL  *This,
  IN CONST EFI_STRING                      Request,
  OUT EFI_STRING                           *Progress,
  OUT EFI_STRING                           *Results)
{
  (VOID)This;
  Asked ("probe", Request);
  if ((Progress == NULL) || (Results == NULL)) {
    return EFI_INVALID_PARAMETER;
  }
  *Progress = Request;
  if ((Request != NULL) && !IsProbeHeader (Request)) {
    return EFI_NOT_FOUND;
  }
  if (mProbeRefusal != EFI_SUCCESS) {
    *Progress = (Request == NULL) ? NULL : Request + 5;
    return mProbeRefusal;
  }
  static TEXT mWhole;
  CONST CHAR16 *Used = Request;
  BOOLEAN      Built = (Request == NULL) || (Request[mTokens[2].Header.Length] == u'\0');
  if (Built) {
    Used = Config (mWhole, "{probe}", "&OFFSET=0&WIDTH=c");
  }
  EFI_STRING Stop   = NULL;
  EFI_STATUS Status = mContext.Routing->BlockToConfig (mContext.Routing, const_cast<EFI_STRING>(Used), mProbeBlock,
                                                       sizeof (mProbeBlock), Results, &Stop);
  if (!Built) {
    *Progress = Stop;
  } else if (!EFI_ERROR (Status) && (Request != NULL)) {
    *Progress = Request + StrLen (Request);
  }
  return Status;
}

EFI_STATUS EFIAPI ProbeRouteConfig (
  IN CONST EFI_HII_CONFIG_ACCESS_PROTOCOL  *This,
  IN CONST EFI_STRING                      Configuration,
  OUT EFI_STRING                           *Progress)
{
  (VOID)This;
  Asked ("probe", Configuration);
  if ((Configuration == NULL) || (Progress == NULL)) {
    return EFI_INVALID_PARAMETER;
  }
  *Progress = Configuration;
  if (!IsProbeHeader (Configuration)) {
    return EFI_NOT_FOUND;
  }
  UINT8 Block[kProbeStoreSize];
  CopyMem (Block, mProbeBlock, sizeof (Block));
  UINTN      Size   = sizeof (Block);
  EFI_STATUS Status = mContext.Routing->ConfigToBlock (mContext.Routing, Configuration, Block, &Size, Progress);
  if (!EFI_ERROR (Status)) {
    CopyMem (mProbeBlock, Block, sizeof (Block));
  }
  return Status;
}

EFI_STATUS EFIAPI ProbeCallback (
  IN CONST EFI_HII_CONFIG_ACCESS_PROTOCOL  *,
  IN EFI_BROWSER_ACTION,
  IN EFI_QUESTION_ID,
  IN UINT8,
  IN EFI_IFR_TYPE_VALUE *,
  OUT EFI_BROWSER_ACTION_REQUEST *)
{
  return EFI_UNSUPPORTED;
}

EFI_HII_CONFIG_ACCESS_PROTOCOL mProbeAccess = { ProbeExtractConfig, ProbeRouteConfig, ProbeCallback };

// ---- the page's handlers, traced -----------------------------------------------------------------

EFI_STATUS EFIAPI TracedExtractConfig (
  IN CONST EFI_HII_CONFIG_ACCESS_PROTOCOL  *This,
  IN CONST EFI_STRING                      Request,
  OUT EFI_STRING                           *Progress,
  OUT EFI_STRING                           *Results)
{
  Asked ("apei", Request);
  return mContext.PageExtract (This, Request, Progress, Results);
}

EFI_STATUS EFIAPI TracedRouteConfig (
  IN CONST EFI_HII_CONFIG_ACCESS_PROTOCOL  *This,
  IN CONST EFI_STRING                      Configuration,
  OUT EFI_STRING                           *Progress)
{
  Asked ("apei", Configuration);
  return mContext.PageRoute (This, Configuration, Progress);
}

// The handle that carries exactly the page's vendor device path, or NULL.
EFI_HANDLE PageHandle (VOID)
{
  EFI_DEVICE_PATH_PROTOCOL *Remaining = &mPagePath.Vendor.Header;
  EFI_HANDLE               Handle    = NULL;
  if (EFI_ERROR (gBS->LocateDevicePath (&gEfiDevicePathProtocolGuid, &Remaining, &Handle)) ||
      (Remaining->Type != END_DEVICE_PATH_TYPE)) {
    return NULL;
  }
  return Handle;
}

EFI_HII_CONFIG_ACCESS_PROTOCOL *PageAccess (VOID)
{
  EFI_HANDLE Handle    = PageHandle ();
  VOID       *Interface = NULL;
  if ((Handle == NULL) || EFI_ERROR (gBS->HandleProtocol (Handle, &gEfiHiiConfigAccessProtocolGuid, &Interface))) {
    return NULL;
  }
  return static_cast<EFI_HII_CONFIG_ACCESS_PROTOCOL *>(Interface);
}

VOID TracePage (VOID)
{
  EFI_HII_CONFIG_ACCESS_PROTOCOL *Access = PageAccess ();
  if ((Access == NULL) || (mContext.PageAccess != NULL)) {
    return;
  }
  mContext.PageAccess   = Access;
  mContext.PageExtract  = Access->ExtractConfig;
  mContext.PageRoute    = Access->RouteConfig;
  Access->ExtractConfig = TracedExtractConfig;
  Access->RouteConfig   = TracedRouteConfig;
}

VOID UntracePage (VOID)
{
  if (mContext.PageAccess != NULL) {
    mContext.PageAccess->ExtractConfig = mContext.PageExtract;
    mContext.PageAccess->RouteConfig   = mContext.PageRoute;
    mContext.PageAccess                = NULL;
  }
}

// The package lists registered under the page's form-set GUID; the first in *First.
UINTN PageLists (EFI_HII_HANDLE *First)
{
  *First = NULL;
  EFI_HII_DATABASE_PROTOCOL *Database = mContext.Database;
  UINTN                     Size      = 0;
  if ((Database == NULL) || (Database->ListPackageLists (Database, EFI_HII_PACKAGE_TYPE_ALL, NULL, &Size, NULL) != EFI_BUFFER_TOO_SMALL)) {
    return 0;
  }
  auto *Handles = static_cast<EFI_HII_HANDLE *>(AllocatePool (Size));
  UINTN Count   = 0;
  if ((Handles != NULL) && !EFI_ERROR (Database->ListPackageLists (Database, EFI_HII_PACKAGE_TYPE_ALL, NULL, &Size, Handles))) {
    for (UINTN Index = 0; Index < Size / sizeof (EFI_HII_HANDLE); Index++) {
      EFI_HII_PACKAGE_LIST_HEADER Header;
      UINTN                       ListSize = sizeof (Header);
      EFI_STATUS                  Status   = Database->ExportPackageLists (Database, Handles[Index], &ListSize, &Header);
      if ((Status == EFI_BUFFER_TOO_SMALL) && (ListSize >= sizeof (Header))) {
        auto *List = static_cast<EFI_HII_PACKAGE_LIST_HEADER *>(AllocatePool (ListSize));
        Status     = (List == NULL) ? EFI_OUT_OF_RESOURCES : Database->ExportPackageLists (Database, Handles[Index], &ListSize, List);
        if (!EFI_ERROR (Status)) {
          Header = *List;
        }
        if (List != NULL) {
          FreePool (List);
        }
      }
      if (!EFI_ERROR (Status) && CompareGuid (&Header.PackageListGuid, &gTarnelFormSetGuid)) {
        if (Count++ == 0) {
          *First = Handles[Index];
        }
      }
    }
  }
  if (Handles != NULL) {
    FreePool (Handles);
  }
  return Count;
}

// Withdraws a started driver's handle protocols and package lists, so that the next start finds
// the platform as the first did (the image itself stays, as after a start in firmware).
VOID Evict (VOID)
{
  UntracePage ();
  EFI_HANDLE Handle = PageHandle ();
  VOID       *Access = NULL;
  if ((Handle != NULL) && !EFI_ERROR (gBS->HandleProtocol (Handle, &gEfiHiiConfigAccessProtocolGuid, &Access))) {
    VOID *Path = NULL;
    gBS->HandleProtocol (Handle, &gEfiDevicePathProtocolGuid, &Path);
    gBS->UninstallMultipleProtocolInterfaces (Handle, &gEfiDevicePathProtocolGuid, Path, &gEfiHiiConfigAccessProtocolGuid, Access, NULL);
  }
  EFI_HII_HANDLE List = NULL;
  for (UINTN Guard = 0; (Guard < 4) && (PageLists (&List) != 0); Guard++) {
    mContext.Database->RemovePackageList (mContext.Database, List);
  }
  mContext.Side->ForgetDriver ();
}

// ---- the ApeiConfig record and the probe variable ------------------------------------------------

// Replaces ApeiConfig by Count bytes (none: deletes it), as another component would.
VOID PutRecord (CONST UINT8 *Bytes, UINTN Count, UINT32 Attributes)
{
  gRT->SetVariable (mRecordName, &gTarnelVariableGuid, 0, 0, NULL);
  if (Count != 0) {
    gRT->SetVariable (mRecordName, &gTarnelVariableGuid, Attributes, Count, const_cast<UINT8 *>(Bytes));
  }
}

// "record=01.00.00.00.00 attributes=7", or "record=none".
VOID PrintRecord (LINE &Out)
{
  UINT8      Data[16];
  UINTN      Size       = sizeof (Data);
  UINT32     Attributes = 0;
  EFI_STATUS Status     = gRT->GetVariable (mRecordName, &gTarnelVariableGuid, &Attributes, &Size, Data);
  if (EFI_ERROR (Status)) {
    Out.Word ("record", (Status == EFI_NOT_FOUND) ? "none" : "unreadable");
    return;
  }
  Out.Bytes ("record", Data, Size);
  Out.Hex ("attributes", Attributes);
}

CHAR16 *ProbeName () { return const_cast<CHAR16 *>(kProbeVariableName); }
EFI_GUID *ProbeGuid () { return const_cast<EFI_GUID *>(&kProbeVariableGuid); }

namespace {

// The first need of Needs that this platform does not meet, or NULL.
CONST CHAR8 *Missing (UINT8 Needs)
{
  if (((Needs & (NEEDS_DATABASE | NEEDS_PROBE | NEEDS_TEXTS)) != 0) && (mContext.Database == NULL)) {
    return "hii-database";
  }
  if (((Needs & NEEDS_STRINGS) != 0) && (mContext.Strings == NULL)) {
    return "hii-string";
  }
  if (((Needs & (NEEDS_ROUTING | NEEDS_PAGE)) != 0) && (mContext.Routing == NULL)) {
    return "config-routing";
  }
  if (((Needs & NEEDS_PROBE) != 0) && (mContext.ProbeList == NULL)) {
    return "probe";
  }
  if (((Needs & NEEDS_TEXTS) != 0) && (mContext.TextList == NULL)) {
    return "texts";
  }
  if (((Needs & NEEDS_PAGE) != 0) && (mContext.PageAccess == NULL)) {
    return "page";
  }
  return NULL;
}

BOOLEAN Selected (CONST CHAR8 *Name, CONST CHAR8 *Prefix)
{
  return (Prefix == NULL) || (AsciiStrnCmp (Name, Prefix, AsciiStrLen (Prefix)) == 0);
}

// What the catalogue installed goes again, so that the platform is left as it was found.
VOID CleanUp (VOID)
{
  UntracePage ();
  EFI_HII_HANDLE *Lists[] = { &mContext.ProbeList, &mContext.TextList };
  for (EFI_HII_HANDLE *List : Lists) {
    if (*List != NULL) {
      mContext.Database->RemovePackageList (mContext.Database, *List);
      *List = NULL;
    }
  }
  if (mContext.ProbeHandle != NULL) {
    gBS->UninstallMultipleProtocolInterfaces (mContext.ProbeHandle, &gEfiDevicePathProtocolGuid, &mProbePath,
                                              &gEfiHiiConfigAccessProtocolGuid, &mProbeAccess, NULL);
    mContext.ProbeHandle = NULL;
  }
  gRT->SetVariable (ProbeName (), ProbeGuid (), 0, 0, NULL);
}

}  // namespace

}  // namespace Fidelity

using namespace Fidelity;

VOID FidelityRun (IN CONST FIDELITY_SIDE *Side, IN CONST CHAR8 *Prefix OPTIONAL)
{
  mContext          = CONTEXT {};
  mContext.Side     = Side;
  mContext.Database = Locate<EFI_HII_DATABASE_PROTOCOL> (&gEfiHiiDatabaseProtocolGuid);
  mContext.Strings  = Locate<EFI_HII_STRING_PROTOCOL> (&gEfiHiiStringProtocolGuid);
  mContext.Routing  = Locate<EFI_HII_CONFIG_ROUTING_PROTOCOL> (&gEfiHiiConfigRoutingProtocolGuid);
  MakeTokens ();
  if ((Prefix != NULL) && (*Prefix == '\0')) {
    Prefix = NULL;
  }
  UINTN                    Count   = 0;
  static CONST SITUATIONS  *Parts[] = { &kServiceSituations, &kRoutingSituations };
  for (CONST SITUATIONS *Part : Parts) {
    for (UINTN Index = 0; Index < Part->Count; Index++) {
      CONST SITUATION &Situation = Part->Rows[Index];
      if (!Situation.SetUp && !Selected (Situation.Name, Prefix)) {
        continue;
      }
      LINE         Out (Situation.Name);
      CONST CHAR8 *Absent = Missing (Situation.Needs);
      if (Absent != NULL) {
        Out.Word ("absent", Absent);
      } else {
        Situation.Run (Out);
      }
      Out.End ();
      Count++;
    }
  }
  CleanUp ();
  CHAR8 End[48];
  UINTN Length = AsciiSPrint (End, sizeof (End), "FIDELITY-END situations=%u\n", (UINT32)Count);
  Side->Write (End, Length);
}
