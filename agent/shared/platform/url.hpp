// Percent-encoding for building request URLs from outside names.
//
// Everything but the unreserved characters (A-Z a-z 0-9 - . _ ~) is written
// as %XX with upper-case hex, so a name inserted into a path segment or a
// query value can never reach another path or add parameters. This is also
// the URI encoding request signing expects. Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace vembrio::platform {

void AppendPercentEncoded(std::string& out, std::string_view s);
std::string PercentEncode(std::string_view s);

}  // namespace vembrio::platform
