// Quote: text in double quotes for an error or help line, with quotes,
// backslashes and control bytes escaped ("\n", "\r", "\t", else "\xNN"), so
// odd input cannot break or forge the line it is quoted in. Bytes from 0x80
// up pass through unchanged.
//
// A pure function: safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace vembrio::platform {

std::string Quote(std::string_view s);

// Text in double quotes with quotes and backslashes escaped by a backslash and
// every byte that `escaped` picks written as "\xNN" (for parsers whose error
// texts name the caller's input, each with its own set of such bytes).
std::string QuoteHexEscaped(std::string_view s, bool (*escaped)(unsigned char));

}  // namespace vembrio::platform
