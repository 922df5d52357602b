// The fidelity catalogue's situations over the platform's services (Fidelity.h): task priority
// levels and events, handles, variables, the HII database and the string protocol.
#include "FidelityInternal.h"

namespace Fidelity {
namespace {

// -- the platform pieces the catalogue relies on

VOID PlatformPieces (LINE &Out)
{
  Out.Word ("hii-database", (mContext.Database != NULL) ? "present" : "absent");
  Out.Word ("hii-string", (mContext.Strings != NULL) ? "present" : "absent");
  Out.Word ("config-routing", (mContext.Routing != NULL) ? "present" : "absent");
}

// -- task priority levels and events

UINTN   mNotified;
EFI_TPL mNotifiedAt;
CHAR8   mOrder[8];
UINTN   mOrderLength;

EFI_TPL CurrentTpl (VOID)
{
  EFI_TPL Tpl = gBS->RaiseTPL (TPL_HIGH_LEVEL);
  gBS->RestoreTPL (Tpl);
  return Tpl;
}

VOID EFIAPI CountNotify (IN EFI_EVENT, IN VOID *Context)
{
  mNotified++;
  mNotifiedAt = CurrentTpl ();
  if ((Context != NULL) && (mOrderLength + 1 < sizeof (mOrder))) {
    mOrder[mOrderLength++] = *static_cast<CONST CHAR8 *>(Context);
    mOrder[mOrderLength]   = '\0';
  }
}

VOID ForgetNotified (VOID)
{
  mNotified    = 0;
  mNotifiedAt  = 0;
  mOrderLength = 0;
  mOrder[0]    = '\0';
}

VOID TplRaiseFromCaller (LINE &Out)
{
  Out.Number ("caller", CurrentTpl ());
  EFI_TPL Old = gBS->RaiseTPL (TPL_NOTIFY);
  Out.Number ("raised-from", Old);
  Out.Number ("inside", CurrentTpl ());
  gBS->RestoreTPL (Old);
  Out.Number ("restored", CurrentTpl ());
}

// The libraries' exit-boot-services events, created and closed again without being signalled.
VOID EventExitBootServicesGroup (LINE &Out)
{
  static constexpr EFI_TPL kTpls[] = { TPL_CALLBACK, TPL_NOTIFY };
  for (EFI_TPL Tpl : kTpls) {
    ForgetNotified ();
    EFI_EVENT  Event  = NULL;
    EFI_STATUS Status = gBS->CreateEventEx (EVT_NOTIFY_SIGNAL, Tpl, CountNotify, NULL, &gEfiEventExitBootServicesGuid, &Event);
    Out.Status ((Tpl == TPL_CALLBACK) ? "callback" : "notify", Status);
    if (!EFI_ERROR (Status)) {
      Out.Status ("close", gBS->CloseEvent (Event));
    }
    Out.Number ("notified", mNotified);
  }
}

VOID EventCreateRefused (LINE &Out)
{
  static constexpr struct {
    CONST CHAR8  *Key;
    UINT32       Type;
    EFI_TPL      Tpl;
    BOOLEAN      Notify;
    BOOLEAN      Group;
  } kCases[] = {
    { "no-function",      EVT_NOTIFY_SIGNAL,             TPL_CALLBACK,    FALSE, TRUE  },
    { "tpl-application",  EVT_NOTIFY_SIGNAL,             TPL_APPLICATION, TRUE,  TRUE  },
    { "tpl-high",         EVT_NOTIFY_SIGNAL,             TPL_HIGH_LEVEL,  TRUE,  TRUE  },
    { "tpl-5",            EVT_NOTIFY_SIGNAL,             5,               TRUE,  TRUE  },
    { "tpl-9",            EVT_NOTIFY_SIGNAL,             9,               TRUE,  TRUE  },
    { "tpl-15",           EVT_NOTIFY_SIGNAL,             15,              TRUE,  TRUE  },
    { "tpl-17",           EVT_NOTIFY_SIGNAL,             17,              TRUE,  TRUE  },
    { "tpl-30",           EVT_NOTIFY_SIGNAL,             30,              TRUE,  TRUE  },
    { "tpl-notify",       EVT_NOTIFY_SIGNAL,             TPL_NOTIFY,      TRUE,  TRUE  },
    { "exit-type-group",  EVT_SIGNAL_EXIT_BOOT_SERVICES, TPL_CALLBACK,    TRUE,  TRUE  },
    { "exit-type-plain",  EVT_SIGNAL_EXIT_BOOT_SERVICES, TPL_CALLBACK,    TRUE,  FALSE },
  };
  for (CONST auto &Case : kCases) {
    EFI_EVENT  Event  = NULL;
    EFI_STATUS Status = gBS->CreateEventEx (Case.Type, Case.Tpl, Case.Notify ? CountNotify : NULL, NULL,
                                            Case.Group ? &mProbeGroupGuid : NULL, &Event);
    Out.Status (Case.Key, Status);
    if (!EFI_ERROR (Status)) {
      gBS->CloseEvent (Event);
    }
  }
  EFI_STATUS Status = gBS->CreateEventEx (EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CountNotify, NULL, &mProbeGroupGuid, NULL);
  Out.Status ("no-event-out", Status);
}

// Two members of a group: signalling one notifies both, at their own TPL, once the caller's TPL
// allows it.
VOID EventGroupSignal (LINE &Out)
{
  static CONST CHAR8 kFirst  = 'a';
  static CONST CHAR8 kSecond = 'b';
  ForgetNotified ();
  EFI_EVENT  First  = NULL;
  EFI_EVENT  Second = NULL;
  EFI_STATUS Status = gBS->CreateEventEx (EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CountNotify, &kFirst, &mProbeGroupGuid, &First);
  Out.Status ("first", Status);
  Out.Status ("second", gBS->CreateEventEx (EVT_NOTIFY_SIGNAL, TPL_NOTIFY, CountNotify, &kSecond, &mProbeGroupGuid, &Second));
  if ((First == NULL) || (Second == NULL)) {
    return;
  }
  EFI_TPL Old = gBS->RaiseTPL (TPL_NOTIFY);
  Out.Status ("signal", gBS->SignalEvent (First));
  Out.Number ("while-raised", mNotified);
  gBS->RestoreTPL (Old);
  Out.Number ("after", mNotified);
  Out.Word ("order", mOrder);
  Out.Number ("last-at", mNotifiedAt);
  ForgetNotified ();
  Out.Status ("again", gBS->SignalEvent (Second));
  Out.Number ("again-notified", mNotified);
  gBS->CloseEvent (First);
  gBS->CloseEvent (Second);
  ForgetNotified ();
  // A closed member is out of the group.
  EFI_EVENT Third = NULL;
  if (!EFI_ERROR (gBS->CreateEventEx (EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CountNotify, &kFirst, &mProbeGroupGuid, &Third))) {
    gBS->SignalEvent (Third);
    gBS->CloseEvent (Third);
  }
  Out.Word ("after-close", mOrder);
}

// A protocol notification as the runtime registration library sets one up: an event, the
// registration, a kick; each installation notifies once and is found once through the key.
VOID *mRegistration;
UINTN mFound;
VOID EFIAPI FindNotify (IN EFI_EVENT, IN VOID *)
{
  mNotified++;
  VOID *Interface = NULL;
  while (!EFI_ERROR (gBS->LocateProtocol (&mProbeProtocolGuid, mRegistration, &Interface))) {
    mFound++;
  }
}

VOID EventProtocolNotify (LINE &Out)
{
  static UINT8 Interface;
  mNotified     = 0;
  mFound        = 0;
  mRegistration = NULL;
  EFI_EVENT  Event  = NULL;
  EFI_STATUS Status = gBS->CreateEvent (EVT_NOTIFY_SIGNAL, TPL_CALLBACK, FindNotify, NULL, &Event);
  Out.Status ("create", Status);
  if (EFI_ERROR (Status)) {
    return;
  }
  Out.Status ("register", gBS->RegisterProtocolNotify (&mProbeProtocolGuid, Event, &mRegistration));
  Out.Status ("kick", gBS->SignalEvent (Event));
  Out.Number ("kicked", mNotified);
  Out.Number ("found-before", mFound);
  EFI_HANDLE Handle = NULL;
  Out.Status ("install", gBS->InstallProtocolInterface (&Handle, &mProbeProtocolGuid, EFI_NATIVE_INTERFACE, &Interface));
  Out.Number ("notified", mNotified);
  Out.Number ("found", mFound);
  if (Handle != NULL) {
    Out.Status ("uninstall", gBS->UninstallProtocolInterface (Handle, &mProbeProtocolGuid, &Interface));
  }
  Out.Number ("notified-after-uninstall", mNotified);
  Out.Status ("close", gBS->CloseEvent (Event));
  VOID *None = NULL;
  Out.Status ("locate-unknown", gBS->LocateProtocol (&mProbeProtocolGuid, NULL, &None));
}

// -- handles the driver installs its protocols on

VOID HandleDevicePathTwice (LINE &Out)
{
  static VENDOR_PATH Path = MakeVendorPath (kProbeClassGuid);
  static VENDOR_PATH Same = MakeVendorPath (kProbeClassGuid);
  EFI_HANDLE First  = NULL;
  EFI_HANDLE Second = NULL;
  Out.Status ("first", gBS->InstallMultipleProtocolInterfaces (&First, &gEfiDevicePathProtocolGuid, &Path, NULL));
  Out.Status ("same-path", gBS->InstallMultipleProtocolInterfaces (&Second, &gEfiDevicePathProtocolGuid, &Same, NULL));
  Out.Flag ("second-handle", Second != NULL);
  if (First != NULL) {
    Out.Status ("uninstall-other", gBS->UninstallMultipleProtocolInterfaces (First, &gEfiDevicePathProtocolGuid, &Same, NULL));
    Out.Status ("uninstall", gBS->UninstallMultipleProtocolInterfaces (First, &gEfiDevicePathProtocolGuid, &Path, NULL));
  }
  if (Second != NULL) {
    gBS->UninstallMultipleProtocolInterfaces (Second, &gEfiDevicePathProtocolGuid, &Same, NULL);
  }
}

// -- variables (the probe variable; ApeiConfig only where said)

VOID PrintProbe (LINE &Out, CONST CHAR8 *Key)
{
  UINT8      Data[16];
  UINTN      Size       = sizeof (Data);
  UINT32     Attributes = 0;
  EFI_STATUS Status     = gRT->GetVariable (ProbeName (), ProbeGuid (), &Attributes, &Size, Data);
  if (EFI_ERROR (Status)) {
    Out.Status (Key, Status);
  } else {
    Out.Bytes (Key, Data, Size);
  }
}

VOID SetProbe (UINT32 Attributes, UINTN Size)
{
  static UINT8 Data[] = { 0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80 };
  gRT->SetVariable (ProbeName (), ProbeGuid (), 0, 0, NULL);
  if (Size != 0) {
    gRT->SetVariable (ProbeName (), ProbeGuid (), Attributes, Size, Data);
  }
}

VOID VariableReads (LINE &Out)
{
  SetProbe (TARNEL_VARIABLE_ATTRIBUTES, 5);
  static constexpr struct {
    CONST CHAR8  *Key;
    UINTN        Size;
    BOOLEAN      Buffer;
    BOOLEAN      Attributes;
  } kCases[] = {
    { "size0-null", 0, FALSE, TRUE }, { "size0-buffer", 0, TRUE, TRUE }, { "size4", 4, TRUE, TRUE },
    { "size5", 5, TRUE, TRUE }, { "size16", 16, TRUE, TRUE }, { "no-attributes", 5, TRUE, FALSE },
    { "size5-null", 5, FALSE, TRUE },
  };
  for (CONST auto &Case : kCases) {
    UINT8      Data[16];
    UINTN      Size       = Case.Size;
    UINT32     Attributes = 0xAAAAAAAA;
    EFI_STATUS Status     = gRT->GetVariable (ProbeName (), ProbeGuid (), Case.Attributes ? &Attributes : NULL, &Size,
                                              Case.Buffer ? Data : NULL);
    Out.Status (Case.Key, Status);
    CHAR8 Key[40];
    AsciiSPrint (Key, sizeof (Key), "%a-size", Case.Key);
    Out.Number (Key, Size);
    if (Case.Attributes) {
      AsciiSPrint (Key, sizeof (Key), "%a-attributes", Case.Key);
      if (Attributes == 0xAAAAAAAA) {
        Out.Word (Key, "untouched");
      } else {
        Out.Hex (Key, Attributes);
      }
    }
  }
  UINTN Size = 5;
  Out.Status ("null-size", gRT->GetVariable (ProbeName (), ProbeGuid (), NULL, NULL, NULL));
  Out.Status ("empty-name", gRT->GetVariable (const_cast<CHAR16 *>(u""), ProbeGuid (), NULL, &Size, NULL));
  SetProbe (0, 0);
  Size = 5;
  UINT8 Data[8];
  Out.Status ("missing", gRT->GetVariable (ProbeName (), ProbeGuid (), NULL, &Size, Data));
  Out.Number ("missing-size", Size);
}

// Writes over a stored probe variable (5 bytes, attributes 7), each from the same start.
VOID VariableWrites (LINE &Out)
{
  static UINT8 Two[] = { 0xee, 0xff };
  static constexpr struct {
    CONST CHAR8  *Key;
    UINT32       Attributes;
    UINTN        Size;
  } kCases[] = {
    { "same", 7, 2 },              { "nv-bs", 3, 2 },          { "bs-rt", 6, 2 },         { "bs", 2, 2 },
    { "rt-only", 4, 2 },           { "nv-rt", 5, 2 },          { "append", 0x47, 2 },     { "append-nothing", 0x47, 0 },
    { "append-other", 0x43, 2 },   { "hw-error", 0xf, 2 },     { "unknown-bit", 0x107, 2 },
    { "delete-size0", 7, 0 },      { "delete-other", 3, 0 },   { "delete-attr0", 0, 2 },  { "delete-attr0-size0", 0, 0 },
  };
  for (CONST auto &Case : kCases) {
    SetProbe (TARNEL_VARIABLE_ATTRIBUTES, 5);
    EFI_STATUS Status = gRT->SetVariable (ProbeName (), ProbeGuid (), Case.Attributes, Case.Size, (Case.Size != 0) ? Two : NULL);
    Out.Status (Case.Key, Status);
    CHAR8 Key[40];
    AsciiSPrint (Key, sizeof (Key), "%a-then", Case.Key);
    PrintProbe (Out, Key);
  }
  SetProbe (0, 0);
}

VOID VariableMissing (LINE &Out)
{
  static UINT8 One[] = { 0x01 };
  SetProbe (0, 0);
  Out.Status ("delete-size0", gRT->SetVariable (ProbeName (), ProbeGuid (), 7, 0, NULL));
  Out.Status ("delete-attr0", gRT->SetVariable (ProbeName (), ProbeGuid (), 0, 1, One));
  Out.Status ("append-creates", gRT->SetVariable (ProbeName (), ProbeGuid (), 0x47, 1, One));
  PrintProbe (Out, "then");
  SetProbe (0, 0);
  Out.Status ("empty-name", gRT->SetVariable (const_cast<CHAR16 *>(u""), ProbeGuid (), 7, 1, One));
  Out.Status ("null-data", gRT->SetVariable (ProbeName (), ProbeGuid (), 7, 1, NULL));
  PrintProbe (Out, "after-null-data");
  SetProbe (0, 0);
}

// -- the HII database

// A copy of the text list in pool, for situations that change it.
EFI_HII_PACKAGE_LIST_HEADER *TextListCopy (VOID)
{
  return static_cast<EFI_HII_PACKAGE_LIST_HEADER *>(AllocateCopyPool (kTextListSize, kTextList.Bytes));
}

template <typename LIST>
CONST EFI_HII_PACKAGE_LIST_HEADER *Header (CONST LIST &List)
{
  return reinterpret_cast<CONST EFI_HII_PACKAGE_LIST_HEADER *>(List.Bytes);
}

// The probe registers its lists for its handle, as a driver's start would.
VOID ProbeSetUp (LINE &Out)
{
  CopyMem (mProbeBlock, kProbeInitial, sizeof (mProbeBlock));
  EFI_STATUS Status = gBS->InstallMultipleProtocolInterfaces (&mContext.ProbeHandle, &gEfiDevicePathProtocolGuid, &mProbePath,
                                                              &gEfiHiiConfigAccessProtocolGuid, &mProbeAccess, NULL);
  Out.Status ("install", Status);
  Status = mContext.Database->NewPackageList (mContext.Database, Header (kProbeList.List), mContext.ProbeHandle, &mContext.ProbeList);
  Out.Status ("new", Status);
  if (EFI_ERROR (Status)) {
    mContext.ProbeList = NULL;
  }
  Status = mContext.Database->NewPackageList (mContext.Database, Header (kTextList), mContext.ProbeHandle, &mContext.TextList);
  Out.Status ("new-texts", Status);
  if (EFI_ERROR (Status)) {
    mContext.TextList = NULL;
  }
}

// The packages of an exported list: "type:length,..." (the end package included).
VOID PrintPackages (LINE &Out, CONST CHAR8 *Key, CONST UINT8 *List, UINTN Size)
{
  CHAR8 Text[160];
  UINTN Length = 0;
  Text[0] = '\0';
  for (UINTN At = sizeof (EFI_HII_PACKAGE_LIST_HEADER); At + sizeof (EFI_HII_PACKAGE_HEADER) <= Size;) {
    UINT32 Header  = ReadUnaligned32 (reinterpret_cast<CONST UINT32 *>(List + At));
    UINT32 Package = Header & 0x00FFFFFF;
    Length += AsciiSPrint (Text + Length, sizeof (Text) - Length, "%a%02x:%u", (Length == 0) ? "" : ",", Header >> 24, Package);
    if ((Package < sizeof (EFI_HII_PACKAGE_HEADER)) || ((Header >> 24) == EFI_HII_PACKAGE_END)) {
      break;
    }
    At += Package;
  }
  Out.Word (Key, (Length == 0) ? "-" : Text);
}

VOID DatabaseExport (LINE &Out)
{
  EFI_HII_DATABASE_PROTOCOL *Database = mContext.Database;
  UINTN                     Size      = 0;
  EFI_STATUS                Status    = Database->ExportPackageLists (Database, mContext.TextList, &Size, NULL);
  Out.Status ("probe", Status);
  if (Status != EFI_BUFFER_TOO_SMALL) {
    return;
  }
  // What the database adds to what was registered.
  Out.Delta ("added", Size, kTextListSize);
  UINTN Exact = Size;
  auto  *List = static_cast<UINT8 *>(AllocateZeroPool (Size + 64));
  if (List == NULL) {
    return;
  }
  Size   = Exact - 1;
  Status = Database->ExportPackageLists (Database, mContext.TextList, &Size, reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER *>(List));
  Out.Status ("short", Status);
  Out.Delta ("short-size", Size, kTextListSize);
  Size   = Exact + 64;
  Status = Database->ExportPackageLists (Database, mContext.TextList, &Size, reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER *>(List));
  Out.Status ("larger", Status);
  Out.Delta ("larger-size", Size, kTextListSize);
  if (!EFI_ERROR (Status)) {
    auto *Header = reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER *>(List);
    Out.Flag ("guid", CompareGuid (&Header->PackageListGuid, &kTextListGuid));
    Out.Delta ("length", Header->PackageLength, kTextListSize);
    PrintPackages (Out, "packages", List, Size);
    // The packages as registered come first, unchanged.
    UINTN Given = kTextListSize - sizeof (EFI_HII_PACKAGE_LIST_HEADER) - kEndPackageSize;
    Out.Flag ("same-packages", CompareMem (List + sizeof (EFI_HII_PACKAGE_LIST_HEADER),
                                           kTextList.Bytes + sizeof (EFI_HII_PACKAGE_LIST_HEADER), Given) == 0);
  }
  FreePool (List);
  Size = 8;
  Out.Status ("null-buffer", Database->ExportPackageLists (Database, mContext.TextList, &Size, NULL));
  Out.Status ("null-size", Database->ExportPackageLists (Database, mContext.TextList, NULL, NULL));
  Size = 0;
  Out.Status ("all", Database->ExportPackageLists (Database, NULL, &Size, NULL));
}

// Whether a listing of Type (and Guid) holds the probe's list: the status, the size the probe
// asked for and whether the list is in it.
VOID PrintListing (LINE &Out, CONST CHAR8 *Key, UINT8 Type, CONST EFI_GUID *Guid)
{
  EFI_HII_DATABASE_PROTOCOL *Database = mContext.Database;
  UINTN                     Size      = 0;
  EFI_STATUS                Status    = Database->ListPackageLists (Database, Type, Guid, &Size, NULL);
  Out.Status (Key, Status);
  if (Status != EFI_BUFFER_TOO_SMALL) {
    return;
  }
  auto    *Handles = static_cast<EFI_HII_HANDLE *>(AllocateZeroPool (Size));
  BOOLEAN Listed   = FALSE;
  if ((Handles != NULL) && !EFI_ERROR (Database->ListPackageLists (Database, Type, Guid, &Size, Handles))) {
    for (UINTN Index = 0; Index < Size / sizeof (EFI_HII_HANDLE); Index++) {
      Listed = Listed || (Handles[Index] == mContext.TextList);
    }
  }
  CHAR8 Name[40];
  AsciiSPrint (Name, sizeof (Name), "%a-listed", Key);
  Out.Flag (Name, Listed);
  if (Handles != NULL) {
    FreePool (Handles);
  }
}

VOID DatabaseParts (LINE &Out)
{
  EFI_HII_DATABASE_PROTOCOL *Database = mContext.Database;
  static constexpr struct {
    CONST CHAR8  *Key;
    CONST UINT8  *List;
  } kCases[] = {
    { "english", kPart<ENGLISH>.List.Bytes }, { "strings", kPart<STRINGS>.List.Bytes }, { "forms", kPart<FORMS>.List.Bytes },
    { "guid", kPart<GUIDED>.List.Bytes },
  };
  for (CONST auto &Case : kCases) {
    EFI_HII_HANDLE Handle = NULL;
    EFI_STATUS     Status = Database->NewPackageList (Database, reinterpret_cast<CONST EFI_HII_PACKAGE_LIST_HEADER *>(Case.List), NULL, &Handle);
    Out.Status (Case.Key, Status);
    if (!EFI_ERROR (Status)) {
      Database->RemovePackageList (Database, Handle);
    }
  }
}

VOID DatabaseList (LINE &Out)
{
  static constexpr EFI_GUID kNoGuid = { 0x11111111, 0x2222, 0x3333, { 0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55 } };
  PrintListing (Out, "all", EFI_HII_PACKAGE_TYPE_ALL, NULL);
  PrintListing (Out, "strings", EFI_HII_PACKAGE_STRINGS, NULL);
  PrintListing (Out, "forms", EFI_HII_PACKAGE_FORMS, NULL);
  PrintListing (Out, "device-path", EFI_HII_PACKAGE_DEVICE_PATH, NULL);
  PrintListing (Out, "fonts", EFI_HII_PACKAGE_FONTS, NULL);
  PrintListing (Out, "guid-none", EFI_HII_PACKAGE_TYPE_GUID, &kNoGuid);
  PrintListing (Out, "guid-null", EFI_HII_PACKAGE_TYPE_GUID, NULL);
  PrintListing (Out, "forms-with-guid", EFI_HII_PACKAGE_FORMS, &kNoGuid);
  PrintListing (Out, "type-0xe0", 0xE0, NULL);
  UINTN Size = sizeof (EFI_HII_HANDLE);
  Out.Status ("null-buffer", mContext.Database->ListPackageLists (mContext.Database, EFI_HII_PACKAGE_TYPE_ALL, NULL, &Size, NULL));
  Out.Status ("null-size", mContext.Database->ListPackageLists (mContext.Database, EFI_HII_PACKAGE_TYPE_ALL, NULL, NULL, NULL));
}

VOID DatabaseOwner (LINE &Out)
{
  EFI_HII_DATABASE_PROTOCOL *Database = mContext.Database;
  EFI_HANDLE                Driver    = NULL;
  Out.Status ("probe", Database->GetPackageListHandle (Database, mContext.TextList, &Driver));
  Out.Flag ("probe-handle", Driver == mContext.ProbeHandle);
  Out.Status ("null-out", Database->GetPackageListHandle (Database, mContext.TextList, NULL));
  Out.Status ("null-list", Database->GetPackageListHandle (Database, NULL, &Driver));
  // A list registered without a driver handle.
  EFI_HII_PACKAGE_LIST_HEADER *Copy = TextListCopy ();
  EFI_HII_HANDLE              Bare  = NULL;
  if (Copy == NULL) {
    return;
  }
  Copy->PackageListGuid.Data1 ^= 1;
  Out.Status ("new-driverless", Database->NewPackageList (Database, Copy, NULL, &Bare));
  FreePool (Copy);
  if (Bare != NULL) {
    Driver = reinterpret_cast<EFI_HANDLE>(1);
    Out.Status ("driverless", Database->GetPackageListHandle (Database, Bare, &Driver));
    Out.Flag ("driverless-null", Driver == NULL);
    Out.Status ("remove", Database->RemovePackageList (Database, Bare));
    Out.Status ("removed", Database->GetPackageListHandle (Database, Bare, &Driver));
    Out.Status ("remove-again", Database->RemovePackageList (Database, Bare));
    UINTN Size = 0;
    Out.Status ("export-removed", Database->ExportPackageLists (Database, Bare, &Size, NULL));
  }
  Out.Status ("remove-null", Database->RemovePackageList (Database, NULL));
}

// Lists that are not what a driver would register: each is offered under a GUID of its own and
// taken out again when the database takes it.
VOID DatabaseNewRefused (LINE &Out)
{
  EFI_HII_DATABASE_PROTOCOL *Database = mContext.Database;
  enum SHAPE { SameAgain, OtherGuid, NoEnd, LengthShort, LengthLong, EndOnly, HeaderOnly, EndInMiddle, CustomType, NullList, NullOut };
  static constexpr struct {
    CONST CHAR8  *Key;
    SHAPE        Shape;
  } kCases[] = {
    { "same-again", SameAgain }, { "other-guid", OtherGuid }, { "no-end", NoEnd }, { "length-short", LengthShort },
    { "length-long", LengthLong }, { "end-only", EndOnly }, { "header-only", HeaderOnly }, { "end-in-middle", EndInMiddle },
    { "custom-type", CustomType }, { "null-list", NullList }, { "null-out", NullOut },
  };
  for (CONST auto &Case : kCases) {
    // Room for the list and one more end package.
    auto *Copy = static_cast<UINT8 *>(AllocateZeroPool (kTextListSize + kEndPackageSize));
    if (Copy == NULL) {
      return;
    }
    CopyMem (Copy, kTextList.Bytes, kTextListSize);
    auto   *Header = reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER *>(Copy);
    UINT32 Length  = (UINT32)kTextListSize;
    if (Case.Shape != SameAgain) {
      Header->PackageListGuid.Data1 ^= 2;
    }
    UINT32 End = (UINT32)EFI_HII_PACKAGE_END << 24 | (UINT32)kEndPackageSize;
    switch (Case.Shape) {
      case NoEnd:       Length -= kEndPackageSize; break;
      case LengthShort: Length -= 1; break;
      case LengthLong:  Length += kEndPackageSize; break;
      case EndOnly:
        WriteUnaligned32 (reinterpret_cast<UINT32 *>(Copy + sizeof (EFI_HII_PACKAGE_LIST_HEADER)), End);
        Length = sizeof (EFI_HII_PACKAGE_LIST_HEADER) + kEndPackageSize;
        break;
      case HeaderOnly:  Length = sizeof (EFI_HII_PACKAGE_LIST_HEADER); break;
      case CustomType:  Copy[sizeof (EFI_HII_PACKAGE_LIST_HEADER) + 3] = EFI_HII_PACKAGE_TYPE_SYSTEM_BEGIN; break;
      case EndInMiddle: {
        // An end package right after the first package, the rest behind it.
        UINT32 First = ReadUnaligned32 (reinterpret_cast<UINT32 *>(Copy + sizeof (EFI_HII_PACKAGE_LIST_HEADER))) & 0x00FFFFFF;
        UINT8  *At   = Copy + sizeof (EFI_HII_PACKAGE_LIST_HEADER) + First;
        CopyMem (At + kEndPackageSize, At, kTextListSize - sizeof (EFI_HII_PACKAGE_LIST_HEADER) - First);
        WriteUnaligned32 (reinterpret_cast<UINT32 *>(At), End);
        Length += kEndPackageSize;
        break;
      }
      default:
        break;
    }
    Header->PackageLength = Length;
    EFI_HII_HANDLE Handle = NULL;
    EFI_STATUS     Status = Database->NewPackageList (Database, (Case.Shape == NullList) ? NULL : Header, mContext.ProbeHandle,
                                                      (Case.Shape == NullOut) ? NULL : &Handle);
    Out.Status (Case.Key, Status);
    if (!EFI_ERROR (Status) && (Handle != NULL)) {
      UINTN Size = 0;
      Database->ExportPackageLists (Database, Handle, &Size, NULL);
      CHAR8 Key[40];
      AsciiSPrint (Key, sizeof (Key), "%a-exported", Case.Key);
      Out.Number (Key, Size);
      Database->RemovePackageList (Database, Handle);
    }
    FreePool (Copy);
  }
}

// -- the HII string protocol, on the probe's strings

VOID PrintString (LINE &Out, CONST CHAR8 *Key, CONST CHAR8 *Language, EFI_HII_HANDLE List, EFI_STRING_ID Id)
{
  EFI_HII_STRING_PROTOCOL *Strings = mContext.Strings;
  CHAR16                  Scratch  = 0;
  UINTN                   Size     = 0;
  EFI_STATUS              Status   = Strings->GetString (Strings, Language, List, Id, &Scratch, &Size, NULL);
  Out.Status (Key, Status);
  if (Status != EFI_BUFFER_TOO_SMALL) {
    return;
  }
  CHAR8 Name[48];
  AsciiSPrint (Name, sizeof (Name), "%a-size", Key);
  Out.Number (Name, Size);
  auto *Text = static_cast<CHAR16 *>(AllocateZeroPool (Size + sizeof (CHAR16)));
  if (Text == NULL) {
    return;
  }
  UINTN Exact = Size;
  Size        = Exact + 8;
  Status      = Strings->GetString (Strings, Language, List, Id, Text, &Size, NULL);
  AsciiSPrint (Name, sizeof (Name), "%a-read", Key);
  Out.Status (Name, Status);
  AsciiSPrint (Name, sizeof (Name), "%a-text", Key);
  Out.Text (Name, EFI_ERROR (Status) ? NULL : Text);
  if (Size != Exact) {
    AsciiSPrint (Name, sizeof (Name), "%a-read-size", Key);
    Out.Number (Name, Size);
  }
  FreePool (Text);
}

VOID StringsGet (LINE &Out)
{
  static constexpr struct {
    CONST CHAR8    *Key;
    CONST CHAR8    *Language;
    EFI_STRING_ID  Id;
  } kCases[] = {
    { "en", "en-US", kStrTitle },         { "fr", "fr-FR", kStrTitle },       { "fr-missing", "fr-FR", kStrEnglishOnly },
    { "de", "de-DE", kStrTitle },         { "lower-case", "en-us", kStrTitle }, { "prefix", "en", kStrTitle },
    { "unknown-id", "en-US", 99 },        { "id-0", "en-US", 0 },             { "empty-language", "", kStrTitle },
    { "language-list", "fr-FR;en-US", kStrTitle },
  };
  for (CONST auto &Case : kCases) {
    PrintString (Out, Case.Key, Case.Language, mContext.TextList, Case.Id);
  }
}

VOID StringsGetRefused (LINE &Out)
{
  EFI_HII_STRING_PROTOCOL *Strings = mContext.Strings;
  CHAR16                  Scratch[4];
  UINTN                   Size     = sizeof (Scratch);
  Out.Status ("null-language", Strings->GetString (Strings, NULL, mContext.TextList, kStrTitle, Scratch, &Size, NULL));
  Size = 8;
  Out.Status ("null-buffer", Strings->GetString (Strings, "en-US", mContext.TextList, kStrTitle, NULL, &Size, NULL));
  Out.Status ("null-size", Strings->GetString (Strings, "en-US", mContext.TextList, kStrTitle, Scratch, NULL, NULL));
  Size = sizeof (Scratch);
  Out.Status ("null-list", Strings->GetString (Strings, "en-US", NULL, kStrTitle, Scratch, &Size, NULL));
}

VOID StringsLanguages (LINE &Out)
{
  EFI_HII_STRING_PROTOCOL *Strings = mContext.Strings;
  CHAR8                   Scratch  = 0;
  UINTN                   Size     = 0;
  EFI_STATUS              Status   = Strings->GetLanguages (Strings, mContext.TextList, &Scratch, &Size);
  Out.Status ("probe", Status);
  Out.Number ("size", Size);
  CHAR8 Languages[64];
  if (Size <= sizeof (Languages)) {
    UINTN Exact = Size;
    Size        = sizeof (Languages);
    Status      = Strings->GetLanguages (Strings, mContext.TextList, Languages, &Size);
    Out.Status ("read", Status);
    Out.Word ("languages", EFI_ERROR (Status) ? "-" : Languages);
    if (Size != Exact) {
      Out.Number ("read-size", Size);
    }
  }
  Size = 0;
  Out.Status ("null-buffer-size0", Strings->GetLanguages (Strings, mContext.TextList, NULL, &Size));
  Size = 8;
  Out.Status ("null-buffer", Strings->GetLanguages (Strings, mContext.TextList, NULL, &Size));
  Out.Status ("null-size", Strings->GetLanguages (Strings, mContext.TextList, Languages, NULL));
  Size = sizeof (Languages);
  Out.Status ("null-list", Strings->GetLanguages (Strings, NULL, Languages, &Size));
}

// A list whose packages come in another order: what the database gives back.
VOID DatabaseExportOrder (LINE &Out)
{
  EFI_HII_DATABASE_PROTOCOL *Database = mContext.Database;
  EFI_HII_HANDLE            Handle    = NULL;
  EFI_STATUS                Status    = Database->NewPackageList (
                                          Database, reinterpret_cast<CONST EFI_HII_PACKAGE_LIST_HEADER *>(kOrderList.List.Bytes), NULL, &Handle);
  Out.Status ("new", Status);
  if (EFI_ERROR (Status)) {
    return;
  }
  UINTN Size = 0;
  Out.Status ("probe", Database->ExportPackageLists (Database, Handle, &Size, NULL));
  Out.Delta ("added", Size, kOrderListSize);
  auto *List = static_cast<UINT8 *>(AllocateZeroPool (Size));
  if ((List != NULL) && !EFI_ERROR (Database->ExportPackageLists (Database, Handle, &Size, reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER *>(List)))) {
    PrintPackages (Out, "packages", List, Size);
  }
  if (List != NULL) {
    FreePool (List);
  }
  PrintString (Out, "fr", "fr-FR", Handle, kStrTitle);
  PrintString (Out, "fr-missing", "fr-FR", Handle, kStrKind);
  PrintString (Out, "en", "en-US", Handle, kStrThree);
  CHAR8 Languages[32];
  Size = sizeof (Languages);
  Status = mContext.Strings->GetLanguages (mContext.Strings, Handle, Languages, &Size);
  Out.Word ("languages", EFI_ERROR (Status) ? "-" : Languages);
  Out.Status ("remove", Database->RemovePackageList (Database, Handle));
}

}  // namespace

constexpr SITUATION kServiceRows[] = {
  { "platform/pieces",                      NEEDS_NOTHING,  PlatformPieces },
  { "tpl/raise-from-caller",                NEEDS_NOTHING,  TplRaiseFromCaller },
  { "event/exit-boot-services-group",       NEEDS_NOTHING,  EventExitBootServicesGroup },
  { "event/create-refused",                 NEEDS_NOTHING,  EventCreateRefused },
  { "event/group-signal",                   NEEDS_NOTHING,  EventGroupSignal },
  { "event/protocol-notify",                NEEDS_NOTHING,  EventProtocolNotify },
  { "handle/device-path-twice",             NEEDS_NOTHING,  HandleDevicePathTwice },
  { "variable/reads",                       NEEDS_NOTHING,  VariableReads },
  { "variable/writes-over-stored",          NEEDS_NOTHING,  VariableWrites },
  { "variable/writes-of-missing",           NEEDS_NOTHING,  VariableMissing },
  { "database/parts",                        NEEDS_DATABASE, DatabaseParts },
  { "database/probe-registered",            NEEDS_DATABASE, ProbeSetUp, TRUE },
  { "database/export",                      NEEDS_TEXTS,    DatabaseExport },
  { "database/export-order",                NEEDS_DATABASE | NEEDS_STRINGS, DatabaseExportOrder },
  { "database/list",                        NEEDS_TEXTS,    DatabaseList },
  { "database/owner-and-removal",           NEEDS_TEXTS,    DatabaseOwner },
  { "database/new-list-shapes",             NEEDS_TEXTS,    DatabaseNewRefused },
  { "string/get",                           NEEDS_TEXTS | NEEDS_STRINGS, StringsGet },
  { "string/get-refused",                   NEEDS_TEXTS | NEEDS_STRINGS, StringsGetRefused },
  { "string/languages",                     NEEDS_TEXTS | NEEDS_STRINGS, StringsLanguages },
};

CONST SITUATIONS kServiceSituations = { kServiceRows, ARRAY_SIZE (kServiceRows) };

}  // namespace Fidelity
