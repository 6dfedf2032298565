// Small text helpers shared by protocol readers.
//
// Pure functions of their arguments; safe from any thread.
#pragma once

#include <string_view>

namespace vembrio::platform {

// ASCII case-insensitive equality, whatever the process locale: header
// names, field names and keywords on the wire are ASCII.
inline bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace vembrio::platform
