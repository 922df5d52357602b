// The functions of the libraries called directly, as any caller may: null, empty and malformed
// arguments as well as well-formed ones.
#include "Tools/Compare/Catalogue.h"
#include "Tools/Compare/Trace.h"

namespace Emu::Compare {

void AddDirect (std::vector<SITUATION> &)
{
}

}  // namespace Emu::Compare
