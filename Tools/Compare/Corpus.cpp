// Every committed input of the fuzz targets, run through the target's own harness (its checks
// abort on a wrong answer, which the trace shows), traced like any situation. The handler and
// configuration targets' inputs also run with each allocation and refusable call failing in turn.
#include "Tools/Compare/Catalogue.h"
#include "Tools/Compare/Trace.h"

#include <Uefi.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

#define COMPARE_FUZZ_TARGETS(X)                                                                            \
  X (ApeiConfigFuzz, true) X (HandlerStringsFuzz, true) X (HiiConfigFuzz, true) X (ConfigStringFuzz, false) \
  X (ConfigToBlockFuzz, false) X (ValidateFormFuzz, false) X (HiiPackagesFuzz, false) X (HiiDatabaseFuzz, false) \
  X (FlashMapBytesFuzz, false) X (FlashMapLayoutFuzz, false) X (VariableStoreFuzz, false) X (PdbNameFuzz, false)

#define COMPARE_DECLARE(Name, Faults) extern "C" int CompareFuzz##Name (const UINT8 *Data, size_t Size);
COMPARE_FUZZ_TARGETS (COMPARE_DECLARE)
#undef COMPARE_DECLARE

namespace Emu::Compare {

void AddCorpus (std::vector<SITUATION> &Out)
{
  struct TARGET {
    const char *Name;
    int        (*Run) (const UINT8 *, size_t);
    bool       Faults;
  };
#define COMPARE_TARGET(Name, Faults) { #Name, CompareFuzz##Name, Faults },
  static const TARGET Targets[] = { COMPARE_FUZZ_TARGETS (COMPARE_TARGET) };
#undef COMPARE_TARGET
  for (const TARGET &Target : Targets) {
    std::filesystem::path Directory = std::filesystem::path (TARNEL_CORPUS_DIR) / Target.Name;
    std::vector<std::filesystem::path> Inputs;
    std::error_code Error;
    for (const auto &Entry : std::filesystem::directory_iterator (Directory, Error)) {
      Inputs.push_back (Entry.path ());
    }
    std::sort (Inputs.begin (), Inputs.end ());
    for (const std::filesystem::path &Input : Inputs) {
      std::ifstream File (Input, std::ios::binary);
      auto Bytes = std::make_shared<std::vector<UINT8>> (std::istreambuf_iterator<char> (File), std::istreambuf_iterator<char> ());
      auto Run   = Target.Run;
      Out.push_back ({ std::string ("corpus/") + Target.Name + "/" + Input.filename ().string (), [] {},
                       [Bytes, Run] {
                         int Answer = Run (Bytes->data (), Bytes->size ());
                         Line ("harness answered " + std::to_string (Answer));
                       },
                       Target.Faults });
    }
  }
}

}  // namespace Emu::Compare
