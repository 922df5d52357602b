// Where a text stands in the tree's sources. A test that checks the line a library assertion
// reports finds that line from the asserted text, so moving code changes no test; only the
// driver's and the entry lists' lines are fixed numbers.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include <Uefi.h>

namespace TestSource {

// The line of File (a path relative to the tree) that holds Text. With After, the first such line
// at or behind the first line that holds After (a function's name, say); without it, Text must
// stand on one line only. Anything else fails the calling test and gives 0.
inline UINT32 SourceLine (const std::string &File, const std::string &Text, const std::string &After = "")
{
  std::ifstream Source (std::string (TARNEL_SOURCE_ROOT) + "/" + File);
  if (!Source) {
    ADD_FAILURE () << "no source " << File;
    return 0;
  }
  bool        Searching = After.empty ();
  UINT32      Found     = 0;
  UINT32      Number    = 0;
  std::string Line;
  while (std::getline (Source, Line)) {
    Number++;
    if (!Searching && (Line.find (After) != std::string::npos)) {
      Searching = true;
    }
    if (!Searching || (Line.find (Text) == std::string::npos)) {
      continue;
    }
    if (!After.empty ()) {
      return Number;
    }
    if (Found != 0) {
      ADD_FAILURE () << "\"" << Text << "\" stands on lines " << Found << " and " << Number << " of " << File;
      return 0;
    }
    Found = Number;
  }
  if (Found == 0) {
    ADD_FAILURE () << "\"" << Text << "\" is not in " << File << (After.empty () ? "" : " behind \"" + After + "\"");
  }
  return Found;
}

}  // namespace TestSource
