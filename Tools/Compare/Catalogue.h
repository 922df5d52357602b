// The situations the comparison runs: each builds a platform (untraced), then acts on the module
// (traced). A situation with faults runs again once for every allocation and every refusable call
// its clean run made, that one failing.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace Emu::Compare {

struct SITUATION {
  std::string            Name;
  std::function<void ()> Setup;   // the platform and the module's state before the act
  std::function<void ()> Act;     // what is traced; writes its results with Line ()
  bool                   Faults = false;
};

// Every situation, in the order the trace shows them.
std::vector<SITUATION> Catalogue ();

// Parts of the catalogue (Catalogue.cpp, Direct.cpp, Base.cpp, Corpus.cpp).
void AddStartUps (std::vector<SITUATION> &Out);
void AddHandlers (std::vector<SITUATION> &Out);
void AddDirect (std::vector<SITUATION> &Out);
void AddCorpus (std::vector<SITUATION> &Out);
void AddBase (std::vector<SITUATION> &Out);

}  // namespace Emu::Compare
