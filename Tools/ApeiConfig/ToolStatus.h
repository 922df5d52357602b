// What apeiconfig's operations answer: success, or the one line the command prints and ends with.
#pragma once

#include <string>
#include <utility>

namespace ApeiConfig {

struct [[nodiscard]] TOOL_STATUS {
  std::string  Why;   // empty on success
  bool Failed () const { return !Why.empty (); }
};

inline TOOL_STATUS Success () { return {}; }
inline TOOL_STATUS Fail (std::string Why) { return { std::move (Why) }; }

}  // namespace ApeiConfig
