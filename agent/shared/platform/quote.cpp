/*
 * Builds double-quoted, escaped text one byte at a time; Quote has a fixed escape set,
 * QuoteHexEscaped asks its caller.
 */
#include "agent/shared/platform/quote.hpp"

namespace vembrio::platform {

std::string Quote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  // Unsigned, so bytes from 0x80 up do not turn negative and pass for control bytes.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          // Two digits: 0x1b gives 1 and 11, written "\x1b".
          out += "\\x";
          out += kHex[c >> 4];
          out += kHex[c & 0xf];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

std::string QuoteHexEscaped(std::string_view s, bool (*escaped)(unsigned char)) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned char c : s) {
    // Asked first, so a quote it picks becomes "\x22".
    if (escaped(c)) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      if (c == '"' || c == '\\') out += '\\';
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

}  // namespace vembrio::platform
