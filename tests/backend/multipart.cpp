/*
 * Turns a Content-Type value and a request body into parts by searching for delimiters, without
 * copying part bodies. A caller first gets the boundary from MultipartBoundary and hands it to
 * ParseMultipart, which cuts the body at each delimiter and passes each header block to
 * ParseHeaders. The first error ends the parse, so a caller gets all parts or none. No state is
 * kept between calls.
 */
#include "tests/backend/multipart.hpp"

#include <algorithm>
#include <cctype>

#include "agent/shared/platform/text.hpp"

namespace vembrio::testbackend {
namespace {

using platform::Fail;

// Strips blanks and tabs only; CR and LF stay, since they carry the framing.
std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

using platform::EqualFold;

// The last line may lack its CRLF, because ParseMultipart cuts the block before it. An empty block
// gives an empty list.
Result<platform::HttpHeaders> ParseHeaders(std::string_view block) {
  platform::HttpHeaders headers;
  while (!block.empty()) {
    size_t eol = block.find("\r\n");
    std::string_view line = block.substr(0, eol);
    block = eol == std::string_view::npos ? std::string_view() : block.substr(eol + 2);
    size_t colon = line.find(':');
    // A colon at position 0 would mean an empty name, so it is refused like a missing one. Later
    // colons stay in the value.
    if (colon == std::string_view::npos || colon == 0) {
      return Fail(platform::Errorf("malformed part header line {:?}", std::string(line)));
    }
    headers.emplace_back(std::string(line.substr(0, colon)), std::string(TrimSpace(line.substr(colon + 1))));
  }
  return headers;
}

}  // namespace

Result<std::string> MultipartBoundary(std::string_view contentType) {
  size_t semi = contentType.find(';');
  if (!EqualFold(TrimSpace(contentType.substr(0, semi)), "multipart/mixed")) {
    return Fail(platform::Errorf("content type {:?} is not multipart/mixed", std::string(contentType)));
  }
  // semi is an index into contentType, so skipping a parameter must also move contentType on to
  // rest. For "multipart/mixed; charset=x; boundary=zz" the first pass skips charset with semi at
  // 10 in rest, and the second returns "zz".
  while (semi != std::string_view::npos) {
    std::string_view rest = contentType.substr(semi + 1);
    semi = rest.find(';');
    std::string_view param = TrimSpace(rest.substr(0, semi));
    size_t eq = param.find('=');
    if (eq == std::string_view::npos || !EqualFold(TrimSpace(param.substr(0, eq)), "boundary")) {
      contentType = rest;
      continue;
    }
    std::string_view value = TrimSpace(param.substr(eq + 1));
    // The size check keeps a lone quote from counting as both the opening and the closing one.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    // RFC 2046 allows 1 to 70 characters.
    if (value.empty() || value.size() > 70) return Fail("invalid multipart boundary");
    return std::string(value);
  }
  return Fail("multipart content type without boundary");
}

Result<std::vector<MultipartPart>> ParseMultipart(std::string_view body, std::string_view boundary) {
  const std::string dash = "--" + std::string(boundary);
  const std::string delim = "\r\n" + dash;

  size_t pos;
  // A delimiter at the very start has no CRLF before it, so it is matched separately from those
  // found after a preamble.
  if (body.starts_with(dash)) {
    pos = dash.size();
  } else {
    size_t at = body.find(delim);
    if (at == std::string_view::npos) return Fail("multipart body without a boundary line");
    pos = at + delim.size();
  }

  std::vector<MultipartPart> parts;
  for (;;) {
    // After a delimiter: "--" closes the document, otherwise (optional
    // blanks and) CRLF open the next part.
    if (body.substr(pos).starts_with("--")) break;
    while (pos < body.size() && (body[pos] == ' ' || body[pos] == '\t')) ++pos;
    if (!body.substr(pos).starts_with("\r\n")) return Fail("malformed multipart boundary line");
    pos += 2;

    // The CRLF before a delimiter belongs to the delimiter, not to the body. The boundary must
    // therefore not occur after a CRLF and "--" inside a part.
    size_t end = body.find(delim, pos);
    if (end == std::string_view::npos) return Fail("multipart body without closing boundary");
    std::string_view part = body.substr(pos, end - pos);

    MultipartPart p;
    std::string_view header_block;
    // A blank line right away means no headers. Without this case the search below would look for
    // the end of headers inside the body.
    if (part.starts_with("\r\n")) {
      p.body = part.substr(2);
    } else {
      size_t hdr_end = part.find("\r\n\r\n");
      if (hdr_end == std::string_view::npos) return Fail("multipart part without end of headers");
      header_block = part.substr(0, hdr_end);
      p.body = part.substr(hdr_end + 4);
    }
    auto headers = ParseHeaders(header_block);
    if (!headers) return Fail(headers.error());
    p.headers = std::move(*headers);
    parts.push_back(std::move(p));
    pos = end + delim.size();
  }
  if (parts.empty()) return Fail("multipart body without parts");
  return parts;
}

}  // namespace vembrio::testbackend
