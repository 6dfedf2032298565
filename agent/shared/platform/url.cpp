/*
 * Encodes byte by byte, with PercentEncode a wrapper that gives AppendPercentEncoded a fresh
 * string.
 */
#include "agent/shared/platform/url.hpp"

namespace vembrio::platform {

void AppendPercentEncoded(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // Unsigned, so bytes from 0x80 up index kHex correctly: 0xC3 gives 12 and 3, written %C3.
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
}

std::string PercentEncode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  AppendPercentEncoded(out, s);
  return out;
}

}  // namespace vembrio::platform
