// The JSON codec rules every record of this system follows.
//
// Writing (JsonWriter): compact; the caller writes record fields in declaration
// order; map keys in ascending byte order (WriteStringMap); inside strings
// '<' '>' '&' U+2028 U+2029 are written as \u003c \u003e \u0026 \u2028 \u2029,
// control characters as \n \r \t or \u00XX, '"' and '\\' escaped, and invalid
// UTF-8 as U+FFFD; byte lists as standard Base64; times as RFC 3339 in UTC.
// The writer appends to a caller-owned std::string so hot paths can reuse it.
//
// Reading: ParseJson parses into a Boost.JSON value (the last of duplicate keys
// wins; nesting up to 10000 levels; invalid UTF-8 inside strings is kept as
// it is and becomes U+FFFD when written again). Records are decoded by walking an object's members in document order
// and matching each key to a field with KeyMatches (ASCII case-insensitive);
// keys a record does not know are ignored. For records with fields whose keys
// differ only in case, prefer the exact match first (FindField).
// Strict accessors refuse values of the wrong JSON type: GetStrictInt accepts
// only a whole number written without fraction or exponent.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json.hpp>

#include "agent/shared/platform/error.hpp"
#include "agent/shared/platform/time.hpp"

namespace vembrio::platform {

// Appends `s` as a quoted JSON string with the escaping rules above.
void AppendJsonString(std::string& out, std::string_view s);
// Appends `v` in decimal, as a JSON number.
void AppendInt(std::string& out, int64_t v);
// `bytes` as text: each byte that does not begin a well-formed UTF-8
// sequence becomes U+FFFD, as the writer would write it.
std::string ValidUtf8(std::string_view bytes);
// Standard Base64 with padding, and its inverse.
void AppendBase64(std::string& out, std::span<const uint8_t> bytes);
std::string Base64Encode(std::span<const uint8_t> bytes);
std::string Base64Encode(std::string_view bytes);
Result<std::vector<uint8_t>> Base64Decode(std::string_view text);

class JsonWriter {
 public:
  explicit JsonWriter(std::string& out) : out_(out) {}

  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  void Key(std::string_view key);  // writes the separator if needed, the key and ':'

  void String(std::string_view v);
  void Int(int64_t v);
  void Uint(uint64_t v);
  void Double(double v);  // shortest round-trip form; NaN/Inf written as null
  void Bool(bool v);
  void Null();
  void Time(platform::Time t);  // RFC 3339 with up to nine fraction digits, UTC
  void Base64(std::span<const uint8_t> bytes);
  void Raw(std::string_view json);  // an already-encoded JSON value
  void Value(const boost::json::value& v);  // any Boost.JSON value, keys of objects sorted
  void StringMap(const std::map<std::string, std::string>& m);  // {"a":"x",...} keys in byte order

  // Convenience: Key(k) followed by the value.
  void Field(std::string_view k, std::string_view v) { Key(k); String(v); }
  void Field(std::string_view k, const char* v) { Key(k); String(v); }
  void Field(std::string_view k, int64_t v) { Key(k); Int(v); }
  void Field(std::string_view k, int v) { Key(k); Int(v); }
  void Field(std::string_view k, uint64_t v) { Key(k); Uint(v); }
  void Field(std::string_view k, double v) { Key(k); Double(v); }
  void Field(std::string_view k, bool v) { Key(k); Bool(v); }

 private:
  void Separate();
  bool Open() const;
  bool Written() const;
  void MarkWritten();
  void Push();
  void Pop();
  std::string& out_;
  // One flag per open container, whether a value has been written in it: the
  // first 64 levels in a word (a record is written without an allocation),
  // deeper ones in deep_.
  uint64_t shallow_ = 0;
  size_t depth_ = 0;
  std::vector<bool> deep_;
  bool after_key_ = false;
};

// Parses one JSON document. Trailing non-space text is an error.
Result<boost::json::value> ParseJson(std::string_view text);
// As ParseJson, with the value's memory taken from `storage` (for a
// document read and dropped on a hot path, an arena the caller reuses).
Result<boost::json::value> ParseJson(std::string_view text, boost::json::storage_ptr storage);

// Reading as a stream of events, for a hot reader that fills its own
// records without building a value first. Keys and texts arrive whole,
// escapes resolved. A callback that returns false stops the parse.
class JsonEvents {
 public:
  virtual ~JsonEvents() = default;
  virtual bool BeginObject() = 0;
  virtual bool EndObject() = 0;
  virtual bool BeginArray() = 0;
  virtual bool EndArray() = 0;
  virtual bool Key(std::string_view key) = 0;
  virtual bool String(std::string_view s) = 0;
  virtual bool Int(int64_t i) = 0;  // a whole number without fraction or exponent that fits
  virtual bool Null() = 0;
  virtual bool OtherValue() = 0;  // true, false, or any other number
};

// Runs `events` over one document, read with ParseJson's options. False
// when the text is not one JSON document or a callback stopped it.
bool ParseJsonEvents(std::string_view text, JsonEvents& events);

// ASCII case-insensitive key comparison used when decoding records.
bool KeyMatches(std::string_view key, std::string_view field);

// The member of `obj` for `field`: an exact key match if present, else the
// last member whose key matches without regard to case; nullptr when none.
const boost::json::value* FindField(const boost::json::object& obj, std::string_view field);

// FindField for several fields in one pass over `obj` (at most 64 fields):
// out[i] receives the member for fields[i], or nullptr. Record readers use it
// so that a request pays one walk over its members, not one per field.
void FindFields(const boost::json::object& obj, std::span<const std::string_view> fields,
                std::span<const boost::json::value*> out);

// Strict accessors for decoding; the error names what was expected.
Result<int64_t> GetStrictInt(const boost::json::value& v);  // whole number, no fraction/exponent
Result<std::string> GetString(const boost::json::value& v);
Result<bool> GetBool(const boost::json::value& v);
Result<double> GetNumber(const boost::json::value& v);  // any JSON number
Result<platform::Time> GetTime(const boost::json::value& v);  // RFC 3339 string
Result<std::map<std::string, std::string>> GetStringMap(const boost::json::value& v);  // null -> empty

// Writes any Boost.JSON value with this codec's rules (keys sorted, escaping).
std::string SerializeJson(const boost::json::value& v);

}  // namespace vembrio::platform
