// libFuzzer target: HiiValidateSettings and HiiSetToDefaults over a fuzzed form package that a
// driver of the emulated platform registered, with the driver's answers fuzzed too. This walks
// the module's whole validation path (results split into blocks, headers decoded, the driver's
// package list found and exported, GetAltConfig, ParseBlockRequest or the name/value lookups, the
// IFR walk with its one-of state) and, in the emulated routing, ExportConfig's varstore search and
// the defaults it computes from the form.
//
// Input: a flags byte (bit 0: no request, so the routing exports every store; bit 1: the driver
// answers with its header and the fuzzed elements as they are, instead of converting its store;
// bit 2: the driver refuses saves), the default store id (16 bits), the store name (bytes up to a
// NUL), the store's bytes (a one-byte count, then the bytes), the elements (bytes up to a NUL),
// then the IFR opcodes of the form package. The package list holds a string package whose strings
// 1 to 4 are "Speed", "Title", "Flag" and "Name", for name/value questions.
//
// The answers are held against a plain reader of the form (FormReference.h): when the driver
// converts its store, HiiValidateSettings must answer TRUE exactly when every question of the
// store that lies in the store's bytes holds a value the form allows. HiiSetToDefaults must route
// the driver the blocks of the default configuration the platform's routing gives for the default
// store (its ExtractConfig, or ExportConfig with no request, and GetAltConfig, asked here), and
// answer TRUE exactly when the driver took it. With no request and nothing exported, both answer
// TRUE and nothing is routed.
#include <Uefi.h>
#include <Library/HiiLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Protocol/HiiConfigAccess.h>
#include <Protocol/HiiConfigRouting.h>
#include <Protocol/HiiDatabase.h>

#include "Platform/Emulator/HiiDatabase.h"
#include "Tests/Fuzz/ConfigReference.h"
#include "Tests/Fuzz/FormReference.h"
#include "Tests/Fuzz/FuzzSupport.h"
#include "Tests/Support/PackageLists.h"

namespace {

constexpr const char *TARGET = "ValidateFormFuzz";

using Fuzz::BYTES;
using Fuzz::Check;
using Fuzz::TEXT;

constexpr EFI_GUID STORE_GUID       = { 0x5d8a3d77, 0x98c5, 0x4548, { 0xb1, 0x68, 0xe5, 0x16, 0xf9, 0x36, 0xc3, 0x10 } };
constexpr EFI_GUID LIST_GUID        = { 0x5ba35d1f, 0xee9a, 0x40db, { 0x91, 0x6b, 0x7b, 0x42, 0x41, 0x16, 0xdd, 0x67 } };
constexpr EFI_GUID DRIVER_PATH_GUID = { 0x2c9f4e6a, 0x1b3d, 0x4e8f, { 0x8a, 0x57, 0x0d, 0x6e, 0x93, 0x21, 0xb4, 0x7c } };

// --- the driver: one store, its answers from the input ------------------------------------------

struct DRIVER {
  EFI_HII_CONFIG_ACCESS_PROTOCOL  Access;
  Fuzz::VENDOR_PATH               Path;
  EFI_HANDLE                      Handle;
  TEXT                            Name;
  BYTES                           Store;
  TEXT                            Elements;
  bool                            Raw;
  bool                            RefuseSaves;
  UINTN                           Saves;        // RouteConfig calls
  UINTN                           Refused;      // of them refused (on purpose, or as the conversion failed)
  std::vector<TEXT>               Routed;       // the configurations they carried
};

DRIVER mDriver;

TEXT DriverHeader ()
{
  return u"GUID=" + Fuzz::HexBytes (&STORE_GUID, sizeof (STORE_GUID)) + u"&NAME=" + Fuzz::HexName (mDriver.Name) + u"&PATH=" +
         Fuzz::HexBytes (&mDriver.Path, sizeof (mDriver.Path));
}

EFI_STATUS EFIAPI DriverExtract (const EFI_HII_CONFIG_ACCESS_PROTOCOL *, const EFI_STRING Request, EFI_STRING *Progress, EFI_STRING *Results)
{
  if ((Progress == nullptr) || (Results == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }
  *Progress = Request;
  TEXT Header = DriverHeader ();
  if ((Request != nullptr) && (TEXT (Request).compare (0, Header.find (u"&PATH="), Header, 0, Header.find (u"&PATH=")) != 0)) {
    return EFI_NOT_FOUND;
  }
  if (mDriver.Raw) {
    *Results = Fuzz::PoolText (Header + mDriver.Elements);
    return (*Results != nullptr) ? EFI_SUCCESS : EFI_OUT_OF_RESOURCES;
  }
  // As a driver of a buffer store answers: through the routing protocol, the whole store when
  // the request names no block.
  TEXT Full = (Request != nullptr) ? TEXT (Request) : Header;
  if (Full.find (u"&OFFSET=") == TEXT::npos) {
    Full += u"&OFFSET=0&WIDTH=" + Fuzz::HexBytes (BYTES { (UINT8)(mDriver.Store.size () >> 8), (UINT8)mDriver.Store.size () }.data (), 2);
  }
  EFI_STRING Progress2 = nullptr;
  return gHiiConfigRouting->BlockToConfig (gHiiConfigRouting, Full.data (), mDriver.Store.data (), mDriver.Store.size (), Results, &Progress2);
}

EFI_STATUS EFIAPI DriverRoute (const EFI_HII_CONFIG_ACCESS_PROTOCOL *, const EFI_STRING Configuration, EFI_STRING *Progress)
{
  if ((Configuration == nullptr) || (Progress == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }
  *Progress = Configuration;
  mDriver.Saves++;
  mDriver.Routed.emplace_back (Configuration);
  if (mDriver.RefuseSaves) {
    mDriver.Refused++;
    return EFI_DEVICE_ERROR;
  }
  // A save is taken apart as a driver would; the store itself stays as the input gave it.
  BYTES      Block (mDriver.Store.size () + 1, 0);
  UINTN      Size   = mDriver.Store.size ();
  EFI_STATUS Status = gHiiConfigRouting->ConfigToBlock (gHiiConfigRouting, Configuration, Block.data (), &Size, Progress);
  if (EFI_ERROR (Status)) {
    mDriver.Refused++;   // a block beyond the store, say
  }
  return Status;
}

EFI_STATUS EFIAPI DriverCallback (const EFI_HII_CONFIG_ACCESS_PROTOCOL *, EFI_BROWSER_ACTION, EFI_QUESTION_ID, UINT8, EFI_IFR_TYPE_VALUE *,
                                  EFI_BROWSER_ACTION_REQUEST *)
{
  return EFI_UNSUPPORTED;
}

void InstallDriver ()
{
  if (mDriver.Handle != nullptr) {
    return;
  }
  mDriver.Access = { DriverExtract, DriverRoute, DriverCallback };
  mDriver.Path   = Fuzz::MakeVendorPath (DRIVER_PATH_GUID);
  gBS->InstallMultipleProtocolInterfaces (&mDriver.Handle, &gEfiDevicePathProtocolGuid, &mDriver.Path,
                                          &gEfiHiiConfigAccessProtocolGuid, &mDriver.Access, nullptr);
}

// What the platform's routing answers for the request and this store: ExtractConfig (with no
// request ExportConfig, every store of the registered forms), then GetAltConfig for AltId (null:
// the current configuration), asked here as the library asks them.
struct PLATFORM_CONFIG {
  bool  Refused  = false;   // ExtractConfig or ExportConfig failed
  bool  Empty    = false;   // ExportConfig had nothing to export (null results)
  bool  OneBlock = false;   // the results hold this store's block only, and GetAltConfig gave it
  bool  Elements = false;   // it carries elements behind its header
  TEXT  Text;
};

PLATFORM_CONFIG PlatformConfig (CHAR16 *Request, const UINT16 *AltId)
{
  PLATFORM_CONFIG Out;
  EFI_STRING      Results  = nullptr;
  EFI_STRING      Progress = nullptr;
  EFI_STRING      Alt      = nullptr;
  EFI_STATUS      Status   = (Request != nullptr) ? gHiiConfigRouting->ExtractConfig (gHiiConfigRouting, Request, &Progress, &Results)
                                                  : gHiiConfigRouting->ExportConfig (gHiiConfigRouting, &Results);
  if (EFI_ERROR (Status)) {
    Out.Refused = true;
    return Out;
  }
  if (Results == nullptr) {
    Out.Empty = true;
    return Out;
  }
  TEXT All = Fuzz::TakeText (Results);
  if (!EFI_ERROR (gHiiConfigRouting->GetAltConfig (gHiiConfigRouting, All.data (), &STORE_GUID, mDriver.Name.data (), &mDriver.Path.Node.Header,
                                                   AltId, &Alt))) {
    Out.Text     = Fuzz::TakeText (Alt);
    // Every later header opens an alternative section of the block, none another block.
    Out.OneBlock = true;
    for (size_t At = All.find (u"&GUID="); At != TEXT::npos;) {
      size_t Next  = All.find (u"&GUID=", At + 1);
      size_t Alt2  = All.find (u"&ALTCFG=", At);
      Out.OneBlock = Out.OneBlock && (Alt2 != TEXT::npos) && (Alt2 < Next);
      At           = Next;
    }
    size_t Path  = Out.Text.find (u"PATH=");
    Out.Elements = (Path != TEXT::npos) && (Out.Text.find (u'&', Path) != TEXT::npos);
  }
  return Out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput (const UINT8 *Data, size_t Size)
{
  Fuzz::INPUT In (Data, Size);
  UINT8       Flags     = In.Byte ();
  UINT16      DefaultId = In.U16 ();
  mDriver.Name          = In.Text ();
  mDriver.Store         = In.Piece ();
  mDriver.Elements      = In.Text ();
  mDriver.Raw           = (Flags & 2) != 0;
  mDriver.RefuseSaves   = (Flags & 4) != 0;
  BYTES Ifr             = In.Rest ();

  Fuzz::SharedPlatform ();
  InstallDriver ();

  // The package list: the names, then the form package around the fuzzed opcodes.
  BYTES List = TestLists::PackageList (LIST_GUID, { TestLists::StringPackage ("en-US", { u"Speed", u"Title", u"Flag", u"Name" }),
                                                    TestLists::Package (EFI_HII_PACKAGE_FORMS, Ifr) });
  EFI_HII_HANDLE HiiHandle = nullptr;
  Check (TARGET, gHiiDatabase->NewPackageList (gHiiDatabase, reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER *> (List.data ()), mDriver.Handle,
                                               &HiiHandle) == EFI_SUCCESS, "the package list was refused");

  CHAR16  *Request = (Flags & 1) ? nullptr : Fuzz::PoolText (DriverHeader ());
  BOOLEAN Valid    = HiiValidateSettings (Request);
  // Nothing the walk learnt survives it: the same settings give the same answer.
  Check (TARGET, HiiValidateSettings (Request) == Valid, "HiiValidateSettings answers differently the second time");
  {
    // The configuration the walk checks is the one the platform gives for the store, asked for
    // by the request or, with none, exported with every other store.
    PLATFORM_CONFIG Current = PlatformConfig (Request, nullptr);
    std::optional<EFI_STATUS> Expected;
    if (Current.Refused) {
      Expected = EFI_INVALID_PARAMETER;   // the routing's ExtractConfig or ExportConfig failed: FALSE
    } else if (Current.Empty) {
      Expected = EFI_SUCCESS;             // nothing exported, nothing to check: TRUE
    } else if (Current.OneBlock && !Current.Elements) {
      Expected = EFI_SUCCESS;             // nothing to check: TRUE
    } else if (Current.OneBlock) {
      std::vector<Ref::RANGE> Ranges;
      Ref::BYTES              Image;
      Ref::FORM_QUERY         Query;
      Query.List         = List.data ();
      Query.Length       = List.size ();
      Query.Guid         = STORE_GUID;
      Query.Name         = mDriver.Name;
      Query.Response     = Current.Text;
      Query.QuestionName = [] (UINT16 Id) {
        static const TEXT Names[] = { u"Speed", u"Title", u"Flag", u"Name" };
        return ((Id >= 1) && (Id <= 4)) ? std::optional<TEXT> (Names[Id - 1]) : std::nullopt;
      };
      Query.NameValue = (Current.Text.find (u"&OFFSET=") == TEXT::npos);
      if (Query.NameValue || Ref::ReadBlocks (Current.Text, Ranges, Image)) {
        Query.Image  = Query.NameValue ? nullptr : &Image;
        Query.Ranges = Query.NameValue ? nullptr : &Ranges;
        Expected     = Ref::WalkForm (Query);
      } else {
        Expected = EFI_INVALID_PARAMETER;   // blocks that do not parse
      }
    }
    if (Expected) {
      Check (TARGET, Valid == (*Expected == EFI_SUCCESS), [&] {
        return std::string ("HiiValidateSettings answers ") + (Valid ? "TRUE" : "FALSE") + ", the form's walk " + Fuzz::StatusText (*Expected) +
               " over " + Fuzz::Narrow (Current.Text);
      });
    }
  }
  mDriver.Saves   = 0;
  mDriver.Refused = 0;
  mDriver.Routed.clear ();
  BOOLEAN Defaults = HiiSetToDefaults (Request, DefaultId);
  Check (TARGET, !Defaults || (mDriver.Refused == 0), "HiiSetToDefaults answers TRUE after the driver refused a save");
  // The default configuration as the platform gives it, asked for here.
  PLATFORM_CONFIG Default = PlatformConfig (Request, &DefaultId);
  if (Default.Empty) {
    Check (TARGET, Defaults && mDriver.Routed.empty (), [&] {
      return "nothing to export, yet HiiSetToDefaults answers " + std::to_string (Defaults) + " after " + std::to_string (mDriver.Routed.size ()) +
             " saves";
    });
  } else if (!mDriver.Raw && !mDriver.RefuseSaves && !mDriver.Store.empty () && !mDriver.Name.empty ()) {
    TEXT Expected = Default.Text;
    std::vector<Ref::RANGE> Ranges;
    Ref::BYTES              Bytes;
    if (Ref::ReadBlocks (Expected, Ranges, Bytes)) {
      // One save, and TRUE exactly when the driver took it.
      Check (TARGET, (mDriver.Routed.size () == 1) && (Defaults == (mDriver.Refused == 0)), [&] {
        return "HiiSetToDefaults answers " + std::to_string (Defaults) + " after " + std::to_string (mDriver.Routed.size ()) + " saves (" +
               std::to_string (mDriver.Refused) + " refused) for " + Fuzz::Narrow (Expected);
      });
      std::vector<Ref::RANGE> GotRanges;
      Ref::BYTES              Got;
      Check (TARGET, Ref::ReadBlocks (mDriver.Routed.front (), GotRanges, Got) && (Got == Bytes), [&] {
        return "the driver was routed " + Fuzz::Narrow (mDriver.Routed.front ()) + ", the defaults are " + Fuzz::Narrow (Expected);
      });
    }
  }
  if (Request != nullptr) {
    FreePool (Request);
  }

  Check (TARGET, gHiiDatabase->RemovePackageList (gHiiDatabase, HiiHandle) == EFI_SUCCESS, "RemovePackageList");
  Fuzz::ExpectPlatformClean (TARGET);
  return 0;
}
