// Reading multipart/mixed request bodies (RFC 2046) as the agent's sender
// writes them: one part per sealed envelope, each with its own headers.
//
// Pure functions over caller-owned text; safe from any thread. Part bodies
// are views into the input, valid while it lives.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/shared/platform/error.hpp"
#include "agent/shared/platform/http.hpp"

namespace vembrio::testbackend {

using platform::Result;

struct MultipartPart {
  platform::HttpHeaders headers;  // as on the wire: names unchanged, in order
  std::string_view body;

  std::string_view Header(std::string_view name) const { return platform::HeaderValue(headers, name); }
};

// The boundary parameter of a "multipart/mixed; boundary=..." content type
// (quoted or bare). Any other media type, or no boundary, is an error.
Result<std::string> MultipartBoundary(std::string_view contentType);

// Splits `body` into its parts. A preamble before the first delimiter and an
// epilogue after the closing one are ignored; a body without parts, without
// the closing delimiter, or with a header line lacking its colon is refused.
Result<std::vector<MultipartPart>> ParseMultipart(std::string_view body, std::string_view boundary);

}  // namespace vembrio::testbackend
