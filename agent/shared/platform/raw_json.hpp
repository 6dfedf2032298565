// A JSON document read as spans of its own text, for receivers that must
// pass an item on exactly as it stood in the request body (same layout,
// same escapes, same number spelling) rather than written again.
//
// ParseRaw validates the whole document with the platform's JSON reader
// first; every RawValue handed out afterwards points into that validated
// text, so walking it (Members, Items) cannot meet malformed input. The
// spans borrow the caller's buffer: keep it alive while they are used.
//
// Walking is not recursive (nesting depth costs nothing on the stack) and
// reading one level costs one pass over that level's text.
//
// Everything here is a pure function over immutable text: safe to call from
// any number of threads.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/shared/platform/error.hpp"

namespace vembrio::platform {

enum class RawKind { kNull, kBool, kNumber, kString, kArray, kObject };

struct RawValue {
  std::string_view text;  // the value's exact text, no surrounding blanks
  RawKind kind = RawKind::kNull;
};

struct RawMember {
  std::string key;  // decoded
  RawValue value;
};

// Validates `text` as one JSON document; the error is the reader's.
Result<RawValue> ParseRaw(std::string_view text);

// The members of an object in document order, duplicates kept; empty for
// any other kind.
std::vector<RawMember> Members(const RawValue& object);
// The items of an array in order; empty for any other kind.
std::vector<RawValue> Items(const RawValue& array);

// The member that decoding a record field takes: the last member whose key
// equals `field`, else the last whose key matches it without regard to ASCII
// case; nullptr when none.
const RawValue* FindMember(const std::vector<RawMember>& members, std::string_view field);

// Strict scalar readers in the way record decoding treats values: JSON null
// leaves the field at its zero value; any other wrong kind is an error.
Result<std::string> ReadString(const RawValue& v);
Result<int64_t> ReadInt(const RawValue& v);  // whole numbers only
Result<bool> ReadBool(const RawValue& v);
Result<std::map<std::string, std::string>> ReadStringMap(const RawValue& v);

// A list field: null and absent read as empty; anything but an array fails.
Result<std::vector<RawValue>> ReadList(const RawValue* v, std::string_view field);

// A record field: the member FindMember takes, read by `read` (one of the
// readers above) into `into`; an absent member leaves `into` as it is, and a
// reader's error is named after the field.
template <class T, class Read>
Status ReadField(const std::vector<RawMember>& members, std::string_view field, T& into, Read read) {
  const RawValue* v = FindMember(members, field);
  if (v == nullptr) return Ok();
  auto r = read(*v);
  if (!r) return Fail(Wrap(field, r.error()));
  into = std::move(*r);
  return Ok();
}

}  // namespace vembrio::platform
