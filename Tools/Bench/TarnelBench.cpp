// TarnelBench: how the cost of the HII support library and of the driver's handlers grows with
// the input, on the emulated platform. Each benchmark runs over N = 1 .. 4096 and lets Google
// Benchmark fit the order of growth (the "BigO" rows of the report).
//
//   configuration strings with N blocks   ParseBlockRequest, IsBlockInRequest, HiiIsConfigHdrMatch
//   a form with N one-of questions        HiiValidateSettings, HiiSetToDefaults
//   the driver, N blocks in a request     ExtractConfig then RouteConfig through the routing
//
// One platform serves the whole run: the module is started once (its globals are zero only in a
// fresh process), and every benchmark leaves the platform as it found it. A run whose operation
// fails, leaks pool blocks or misuses the platform ends the program with a message and exit
// status 1: its time would be that of a failure path. (SkipWithError is no way out: this version
// of the library crashes fitting the order of a family whose runs all failed.)
#include <Uefi.h>
#include <Guid/TarnelConfig.h>
#include <Library/HiiLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiHiiServicesLib.h>

#include "ConfigUtility/TarnelDxe/Tarnel.h"
#include "Library/UefiHiiLib/HiiLibInternal.h"
#include "Platform/Emulator/Emulator.h"
#include "Tests/HiiConfig/HiiFixture.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace {

using HiiTest::BYTES;
using HiiTest::HexNumber;
using HiiTest::TEXT;

constexpr int64_t kMinN = 1;
// Offsets are 2 * i within a 16-bit store: 32,000 blocks or questions at most.
constexpr int64_t kMaxN = 32000;

// ---------------------------------------------------------------------------------------------
// Keeping the measurements honest

[[noreturn]] void Fail (const benchmark::State &State, const char *Why)
{
  std::fprintf (stderr, "TarnelBench: N=%lld: %s\n", (long long)State.range (0), Why);
  std::exit (1);
}

// Pool blocks and misuse records before a run, compared after it.
class PLATFORM_CHECK {
public:
  PLATFORM_CHECK () : mOutstanding (Emu::PoolStats ().Outstanding) { Emu::ClearFailures (); }

  // Fails the run when the platform is not as it was; the module's debug records of the run are
  // dropped so a long run does not grow the status code log without bound.
  void Finish (const benchmark::State &State) const
  {
    Emu::ClearStatusCodes ();
    if (!Emu::Failures ().empty ()) {
      Fail (State, ("platform misuse: " + Emu::Failures ().front ()).c_str ());
    }
    if (Emu::PoolStats ().Outstanding != mOutstanding) {
      Fail (State, "pool blocks leaked");
    }
  }

private:
  UINTN  mOutstanding;
};

// ---------------------------------------------------------------------------------------------
// 1. Configuration strings with N blocks

enum class LAYOUT {
  Ascending,    // offsets 0, 2, 4, ...: blocks apart, none merges
  Descending,   // the same blocks, largest offset first
  Random,       // the same blocks in a fixed random order
  Overlapping   // offsets 0, 1, 2, ... four bytes wide: each overlaps the next three
};

struct BLOCK {
  UINT16  Offset;
  UINT16  Width;
};

std::vector<BLOCK> Blocks (LAYOUT Layout, UINTN Count)
{
  std::vector<BLOCK> List;
  for (UINTN Index = 0; Index < Count; Index++) {
    List.push_back ((Layout == LAYOUT::Overlapping) ? BLOCK { (UINT16)Index, 4 } : BLOCK { (UINT16)(2 * Index), 1 });
  }
  if (Layout == LAYOUT::Descending) {
    std::reverse (List.begin (), List.end ());
  }
  if (Layout == LAYOUT::Random) {
    std::mt19937 Generator (20240611);
    std::shuffle (List.begin (), List.end (), Generator);
  }
  return List;
}

// A header that names the fixtures' store, as the routing would hand it to a driver.
TEXT StoreHeader ()
{
  const HiiTest::VENDOR_PATH Path = HiiTest::MakeVendorPath (HiiTest::kPathGuid);
  return u"GUID=" + HiiTest::HexBytes (&HiiTest::kStoreGuid, sizeof (EFI_GUID)) + u"&NAME=" + HiiTest::HexName (u"Bench") +
         u"&PATH=" + HiiTest::HexBytes (&Path, sizeof (Path));
}

// "&OFFSET=..&WIDTH=..[&VALUE=..]" for each block, behind Header.
TEXT BlockString (const TEXT &Header, const std::vector<BLOCK> &List, bool WithValues)
{
  TEXT Text = Header;
  for (const BLOCK &Block : List) {
    Text += u"&OFFSET=" + HexNumber (Block.Offset) + u"&WIDTH=" + HexNumber (Block.Width);
    if (WithValues) {
      Text += u"&VALUE=";
      Text.append (2 * Block.Width, u'5');
    }
  }
  return Text;
}

void BM_ParseBlockRequest (benchmark::State &State, LAYOUT Layout)
{
  const UINTN  Count  = (UINTN)State.range (0);
  TEXT         Config = BlockString (StoreHeader (), Blocks (Layout, Count), true);
  PLATFORM_CHECK Check;
  for (auto _ : State) {
    LIST_ENTRY *List  = nullptr;
    UINT8      *Image = nullptr;
    if (EFI_ERROR (ParseBlockRequest (Config.c_str (), &List, &Image))) {
      Fail (State, "ParseBlockRequest failed");
    }
    benchmark::DoNotOptimize (Image);
    FreeBlockList (List);
    FreePool (Image);
  }
  State.SetComplexityN (State.range (0));
  State.SetItemsProcessed ((int64_t)State.iterations () * State.range (0));
  Check.Finish (State);
}

// One lookup per block of the request, as the validation does one per question.
void BM_IsBlockInRequest (benchmark::State &State, LAYOUT Layout)
{
  const UINTN               Count = (UINTN)State.range (0);
  const std::vector<BLOCK>  List  = Blocks (Layout, Count);
  TEXT                      Config = BlockString (StoreHeader (), List, true);
  PLATFORM_CHECK Check;
  LIST_ENTRY *Parsed = nullptr;
  UINT8      *Image  = nullptr;
  if (EFI_ERROR (ParseBlockRequest (Config.c_str (), &Parsed, &Image))) {
    Fail (State, "ParseBlockRequest failed");
  }
  for (auto _ : State) {
    UINTN Found = 0;
    for (const BLOCK &Block : List) {
      Found += IsBlockInRequest (Parsed, Block.Offset, Block.Width) ? 1 : 0;
    }
    benchmark::DoNotOptimize (Found);
    if (Found != Count) {
      Fail (State, "a requested block was not found in the parsed list");
    }
  }
  FreeBlockList (Parsed);
  FreePool (Image);
  State.SetComplexityN (State.range (0));
  State.SetItemsProcessed ((int64_t)State.iterations () * State.range (0));
  Check.Finish (State);
}

// The store's GUID and name compared against a request that carries N blocks behind its header.
void BM_HiiIsConfigHdrMatch (benchmark::State &State)
{
  TEXT Config = BlockString (StoreHeader (), Blocks (LAYOUT::Ascending, (UINTN)State.range (0)), false);
  PLATFORM_CHECK Check;
  for (auto _ : State) {
    BOOLEAN Match = HiiIsConfigHdrMatch (Config.data (), &HiiTest::kStoreGuid, u"Bench");
    benchmark::DoNotOptimize (Match);
    if (!Match) {
      Fail (State, "the header did not match its own store");
    }
  }
  State.SetComplexityN (State.range (0));
  Check.Finish (State);
}

// ---------------------------------------------------------------------------------------------
// 2. A form with N one-of questions on one buffer store

// A driver of the emulated platform with a store of N one-byte questions at offsets 0, 2, 4, ...
// (so that a request naming each one keeps N blocks apart), options 0 and 1, the default of
// question i being i % 2. The store starts at the defaults, so every validation passes.
class FORM_DRIVER {
public:
  explicit FORM_DRIVER (UINTN Questions) : mDriver (HiiTest::kPathGuid, HiiTest::kStoreGuid, u"Bench", Defaults (Questions))
  {
    HiiTest::IFR Ifr;
    Ifr.FormSet (HiiTest::kListGuid).VarStore (HiiTest::kStoreGuid, 1, (UINT16)(2 * Questions), "Bench").Form (1);
    for (UINTN Index = 0; Index < Questions; Index++) {
      UINT8 DefaultOne = (Index % 2) ? EFI_IFR_OPTION_DEFAULT : 0;
      Ifr.OneOf (1, (UINT16)(2 * Index), EFI_IFR_NUMERIC_SIZE_1)
        .Option (0, EFI_IFR_TYPE_NUM_SIZE_8, (UINT8)(EFI_IFR_OPTION_DEFAULT - DefaultOne))
        .Option (1, EFI_IFR_TYPE_NUM_SIZE_8, DefaultOne)
        .End ();
    }
    Ifr.End ().End ();
    if (mDriver.Handle != nullptr) {
      mHiiHandle = mDriver.Register (HiiTest::PackageList (HiiTest::kListGuid, { Ifr.Package () }));
    }
  }

  ~FORM_DRIVER ()
  {
    if (mHiiHandle != nullptr) {
      HiiRemovePackages (mHiiHandle);
    }
    std::optional<VOID *> Access = Emu::InterfaceOn (mDriver.Handle, gEfiHiiConfigAccessProtocolGuid);
    if (Access.has_value ()) {
      gBS->UninstallMultipleProtocolInterfaces (mDriver.Handle, &gEfiDevicePathProtocolGuid, const_cast<HiiTest::VENDOR_PATH *> (&mDriver.Path ()),
                                                &gEfiHiiConfigAccessProtocolGuid, *Access, nullptr);
    }
  }

  bool Ready () const { return mHiiHandle != nullptr; }

  static BYTES Defaults (UINTN Questions)
  {
    BYTES Store (2 * Questions, 0);
    for (UINTN Index = 0; Index < Questions; Index++) {
      Store[2 * Index] = (UINT8)(Index % 2);
    }
    return Store;
  }

  // The bare header (the driver answers the whole store), or one block per question.
  TEXT Request (bool PerQuestion) const
  {
    TEXT Header = mDriver.Header ();
    return PerQuestion ? BlockString (Header, Blocks (LAYOUT::Ascending, mDriver.Store.size () / 2), false) : Header;
  }

  // What the driver was handed is kept by it; a benchmark drops it after every call.
  void Forget ()
  {
    mDriver.Routed.clear ();
    mDriver.Extracted.clear ();
  }

  HiiTest::TEST_DRIVER &Driver () { return mDriver; }

private:
  HiiTest::TEST_DRIVER  mDriver;
  EFI_HII_HANDLE        mHiiHandle = nullptr;
};

// Registers a form of State.range (0) questions and times Iteration over it, which answers null
// or why it failed.
template <typename ITERATION>
void RunOverForm (benchmark::State &State, bool PerQuestion, ITERATION &&Iteration)
{
  PLATFORM_CHECK Check;
  {
    FORM_DRIVER Form ((UINTN)State.range (0));
    TEXT        Request = Form.Request (PerQuestion);
    if (!Form.Ready ()) {
      Fail (State, "the form was not registered");
    }
    for (auto _ : State) {
      const char *Failure = Iteration (Form, Request.data ());
      if (Failure != nullptr) {
        Fail (State, Failure);
      }
      Form.Forget ();
    }
  }
  State.SetComplexityN (State.range (0));
  Check.Finish (State);
}

void BM_HiiValidateSettings (benchmark::State &State, bool PerQuestion)
{
  RunOverForm (State, PerQuestion, [] (FORM_DRIVER &, CHAR16 *Request) {
    return HiiValidateSettings (Request) ? nullptr : "HiiValidateSettings refused settings that are valid";
  });
}

void BM_HiiSetToDefaults (benchmark::State &State)
{
  const BYTES Defaults = FORM_DRIVER::Defaults ((UINTN)State.range (0));
  RunOverForm (State, false, [&Defaults] (FORM_DRIVER &Form, CHAR16 *Request) -> const char * {
    Form.Driver ().Store.assign (Defaults.size (), 0xFF);
    if (!HiiSetToDefaults (Request, EFI_HII_DEFAULT_CLASS_STANDARD)) {
      return "HiiSetToDefaults failed";
    }
    return (Form.Driver ().Store == Defaults) ? nullptr : "the defaults did not reach the store";
  });
}

// ---------------------------------------------------------------------------------------------
// 3. The driver's handlers through the routing

// A browser read of N one-byte blocks of ApeiConfig (offsets 0..4 over and over), then the save of
// what it read.
void BM_DriverRoundTrip (benchmark::State &State)
{
  const UINTN Count = (UINTN)State.range (0);
  PLATFORM_CHECK Check;
  CHAR16 *Header = HiiConstructConfigHdr (&gTarnelVariableGuid, TARNEL_VARIABLE_NAME, mPrivateData->DriverHandle);
  if (Header == nullptr) {
    Fail (State, "no header for ApeiConfig");
  }
  std::vector<BLOCK> List;
  for (UINTN Index = 0; Index < Count; Index++) {
    List.push_back ({ (UINT16)(Index % sizeof (TARNEL_CONFIGURATION)), 1 });
  }
  TEXT Request = BlockString (Header, List, false);
  FreePool (Header);
  std::optional<Emu::VARIABLE> Before = Emu::FindVariable (TARNEL_VARIABLE_NAME, gTarnelVariableGuid);
  UINTN                        Writes = Emu::CallCount ("SetVariable");

  for (auto _ : State) {
    EFI_STRING Progress = nullptr;
    EFI_STRING Results  = nullptr;
    if (EFI_ERROR (gHiiConfigRouting->ExtractConfig (gHiiConfigRouting, Request.data (), &Progress, &Results)) || (Results == nullptr)) {
      Fail (State, "ExtractConfig failed");
    }
    EFI_STATUS Status = gHiiConfigRouting->RouteConfig (gHiiConfigRouting, Results, &Progress);
    FreePool (Results);
    if (EFI_ERROR (Status)) {
      Fail (State, "RouteConfig failed");
    }
  }

  std::optional<Emu::VARIABLE> After = Emu::FindVariable (TARNEL_VARIABLE_NAME, gTarnelVariableGuid);
  if (!Before || !After || (Before->Data != After->Data)) {
    Fail (State, "the round trip changed ApeiConfig");
  }
  // Every save reached the store: the values are the ones just read, so the record stays the same.
  if (Emu::CallCount ("SetVariable") - Writes != (UINTN)State.iterations ()) {
    Fail (State, "a save did not write ApeiConfig");
  }
  State.SetComplexityN (State.range (0));
  Check.Finish (State);
}

void Sizes (benchmark::internal::Benchmark *Bench)
{
  Bench->RangeMultiplier (2)->Range (kMinN, kMaxN)->Complexity ();
}

BENCHMARK_CAPTURE (BM_ParseBlockRequest, Ascending, LAYOUT::Ascending)->Apply (Sizes);
BENCHMARK_CAPTURE (BM_ParseBlockRequest, Descending, LAYOUT::Descending)->Apply (Sizes);
BENCHMARK_CAPTURE (BM_ParseBlockRequest, Random, LAYOUT::Random)->Apply (Sizes);
BENCHMARK_CAPTURE (BM_ParseBlockRequest, Overlapping, LAYOUT::Overlapping)->Apply (Sizes);
BENCHMARK_CAPTURE (BM_IsBlockInRequest, Ascending, LAYOUT::Ascending)->Apply (Sizes);
BENCHMARK_CAPTURE (BM_IsBlockInRequest, Descending, LAYOUT::Descending)->Apply (Sizes);
BENCHMARK_CAPTURE (BM_IsBlockInRequest, Random, LAYOUT::Random)->Apply (Sizes);
BENCHMARK_CAPTURE (BM_IsBlockInRequest, Overlapping, LAYOUT::Overlapping)->Apply (Sizes);
BENCHMARK (BM_HiiIsConfigHdrMatch)->Apply (Sizes);
BENCHMARK_CAPTURE (BM_HiiValidateSettings, WholeStore, false)->Apply (Sizes);
BENCHMARK_CAPTURE (BM_HiiValidateSettings, PerQuestion, true)->Apply (Sizes);
BENCHMARK (BM_HiiSetToDefaults)->Apply (Sizes);
BENCHMARK (BM_DriverRoundTrip)->Apply (Sizes);

}  // namespace

int main (int Argc, char **Argv)
{
  benchmark::Initialize (&Argc, Argv);
  if (benchmark::ReportUnrecognizedArguments (Argc, Argv)) {
    return 2;
  }
  // The module's start-up fills the service and HII pointers the library benchmarks use too.
  Emu::Reset ();
  EFI_STATUS Status = Emu::StartModule ();
  if (EFI_ERROR (Status) || (mPrivateData == nullptr)) {
    std::fprintf (stderr, "the module did not start: 0x%llx\n", (unsigned long long)Status);
    return 1;
  }
  Emu::ClearStatusCodes ();
  benchmark::RunSpecifiedBenchmarks ();
  benchmark::Shutdown ();
  return 0;
}
