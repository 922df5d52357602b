// efivar: what the Linux scenarios need of a variable file beyond apeiconfig, which never writes
// a record the driver would refuse: the file's immutable flag, and a write of any attributes and
// bytes (one write(), the flag cleared for it), so that the firmware's and the driver's own
// answers to such records can be seen.
//
//   efivar flags FILE                     prints "immutable" or "mutable"
//   efivar write FILE ATTRIBUTES BYTE...  e.g. efivar write FILE 3 01 00 00 00 00
#include "Tools/ApeiConfig/EfiVarFs.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

using namespace ApeiConfig;

int main (int Argc, char **Argv)
{
  std::string Command = (Argc > 2) ? Argv[1] : "";
  if ((Command == "flags") && (Argc == 3)) {
    std::printf ("%s\n", IsImmutable (Argv[2]) ? "immutable" : "mutable");
    return 0;
  }
  if ((Command == "write") && (Argc >= 4)) {
    uint32_t             Attributes = (uint32_t)std::strtoul (Argv[3], nullptr, 0);
    std::vector<uint8_t> Data;
    for (int Index = 4; Index < Argc; Index++) {
      Data.push_back ((uint8_t)std::strtoul (Argv[Index], nullptr, 16));
    }
    TOOL_STATUS Status = WriteVariableFile (Argv[2], Attributes, Data);
    std::printf ("%s\n", Status.Failed () ? ("refused: " + Status.Why).c_str () : "written");
    return Status.Failed () ? 1 : 0;
  }
  std::fprintf (stderr, "usage: efivar flags FILE | efivar write FILE ATTRIBUTES BYTE...\n");
  return 2;
}
