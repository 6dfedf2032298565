/*
 * Splits JSON text into raw slices without building a tree for the caller. ParseRaw has the whole
 * text validated once; Members and Items then walk a slice by tracking only strings and brackets,
 * so they rely on values that came from validated text. The Read functions turn a single slice
 * into a C++ value, treating JSON null as absent, and report a wrong kind as an error.
 */
#include "agent/shared/platform/raw_json.hpp"

#include "agent/shared/platform/json.hpp"

namespace vembrio::platform {

namespace {

constexpr std::string_view kBlanks = " \t\r\n";

std::string_view KindName(RawKind k) {
  switch (k) {
    case RawKind::kNull: return "null";
    case RawKind::kBool: return "a boolean";
    case RawKind::kNumber: return "a number";
    case RawKind::kString: return "a string";
    case RawKind::kArray: return "an array";
    case RawKind::kObject: return "an object";
  }
  return "a value";
}

// The first character settles the kind in valid JSON; digits and '-' fall to the default.
RawKind KindOf(char c) {
  switch (c) {
    case 'n': return RawKind::kNull;
    case 't':
    case 'f': return RawKind::kBool;
    case '"': return RawKind::kString;
    case '[': return RawKind::kArray;
    case '{': return RawKind::kObject;
    default: return RawKind::kNumber;
  }
}

size_t SkipBlanks(std::string_view t, size_t i) {
  while (i < t.size() && kBlanks.find(t[i]) != std::string_view::npos) ++i;
  return i;
}

// `i` is at the opening quote; returns the index after the closing one.
size_t StringEnd(std::string_view t, size_t i) {
  for (++i; i < t.size(); ++i) {
    // An escape takes its next character with it, so an escaped quote does not end the string: in
    // "a\"b" the quote at index 3 is skipped and the result is 6.
    if (t[i] == '\\') {
      ++i;
    } else if (t[i] == '"') {
      return i + 1;
    }
  }
  return t.size();
}

// `i` is at a value's first character; returns the index after its last.
// The text is already validated, so only structure needs tracking.
size_t ValueEnd(std::string_view t, size_t i) {
  const char c = t[i];
  if (c == '"') return StringEnd(t, i);
  if (c == '{' || c == '[') {
    // One counter serves both bracket types, as validation has already matched them. Strings are
    // jumped whole: in [{"a":"]"}] the quoted bracket is not counted, and depth goes 1, 2, 1, 0.
    size_t depth = 0;
    while (i < t.size()) {
      const char d = t[i];
      if (d == '"') {
        i = StringEnd(t, i);
        continue;
      }
      if (d == '{' || d == '[') {
        ++depth;
      } else if (d == '}' || d == ']') {
        if (--depth == 0) return i + 1;
      }
      ++i;
    }
    return t.size();
  }
  while (i < t.size() && std::string_view(",}] \t\r\n").find(t[i]) == std::string_view::npos) ++i;
  return i;
}

RawValue ValueAt(std::string_view t, size_t i, size_t* end) {
  *end = ValueEnd(t, i);
  return RawValue{t.substr(i, *end - i), KindOf(t[i])};
}

std::string DecodeString(std::string_view token) {
  std::string_view inner = token.substr(1, token.size() - 2);
  // Without a backslash the bytes are already the value; only escaped strings pay for a parse.
  if (inner.find('\\') == std::string_view::npos) return std::string(inner);
  auto v = ParseJson(token);
  if (!v || !v->is_string()) return std::string(inner);  // not reached on validated text
  return std::string(v->get_string());
}

Error WrongKind(std::string_view expected, const RawValue& v) {
  return Errorf("expected {}, got {}", expected, KindName(v.kind));
}

}  // namespace

Result<RawValue> ParseRaw(std::string_view text) {
  // The parsed value is dropped, as only the verdict matters. Reading text[begin] below relies on
  // blank text being rejected here.
  if (auto v = ParseJson(text); !v) return Fail(v.error());
  const size_t begin = SkipBlanks(text, 0);
  size_t end = text.size();
  while (end > begin && kBlanks.find(text[end - 1]) != std::string_view::npos) --end;
  return RawValue{text.substr(begin, end - begin), KindOf(text[begin])};
}

// Duplicate keys are all kept, in document order; choosing among them is left to FindMember. Any
// kind but an object gives an empty list.
std::vector<RawMember> Members(const RawValue& object) {
  std::vector<RawMember> out;
  if (object.kind != RawKind::kObject) return out;
  const std::string_view t = object.text;
  size_t i = SkipBlanks(t, 1);
  // Each round starts at a key's opening quote, so the closing '}' ends the loop, at once for an
  // empty object.
  while (i < t.size() && t[i] == '"') {
    const size_t key_end = StringEnd(t, i);
    RawMember m;
    m.key = DecodeString(t.substr(i, key_end - i));
    i = SkipBlanks(t, key_end);
    i = SkipBlanks(t, i + 1);  // past ':'
    size_t end = 0;
    m.value = ValueAt(t, i, &end);
    out.push_back(std::move(m));
    i = SkipBlanks(t, end);
    if (i < t.size() && t[i] == ',') i = SkipBlanks(t, i + 1);
  }
  return out;
}

std::vector<RawValue> Items(const RawValue& array) {
  std::vector<RawValue> out;
  if (array.kind != RawKind::kArray) return out;
  const std::string_view t = array.text;
  size_t i = SkipBlanks(t, 1);
  while (i < t.size() && t[i] != ']') {
    size_t end = 0;
    out.push_back(ValueAt(t, i, &end));
    i = SkipBlanks(t, end);
    if (i < t.size() && t[i] == ',') i = SkipBlanks(t, i + 1);
  }
  return out;
}

// Searches from the back so the last duplicate wins, and an exact key beats one accepted by
// KeyMatches wherever it stands. The pointer leads into `members`, which must outlive it; nullptr
// means no match.
const RawValue* FindMember(const std::vector<RawMember>& members, std::string_view field) {
  const RawValue* folded = nullptr;
  for (auto it = members.rbegin(); it != members.rend(); ++it) {
    if (it->key == field) return &it->value;
    if (folded == nullptr && KeyMatches(it->key, field)) folded = &it->value;
  }
  return folded;
}

Result<std::string> ReadString(const RawValue& v) {
  if (v.kind == RawKind::kNull) return std::string();
  if (v.kind != RawKind::kString) return Fail(WrongKind("a string", v));
  return DecodeString(v.text);
}

Result<int64_t> ReadInt(const RawValue& v) {
  if (v.kind == RawKind::kNull) return int64_t{0};
  if (v.kind != RawKind::kNumber) return Fail(WrongKind("a whole number", v));
  auto parsed = ParseJson(v.text);
  if (!parsed) return Fail(parsed.error());
  return GetStrictInt(*parsed);
}

Result<bool> ReadBool(const RawValue& v) {
  if (v.kind == RawKind::kNull) return false;
  if (v.kind != RawKind::kBool) return Fail(WrongKind("a boolean", v));
  // Validated text of this kind is either "true" or "false", so one comparison is enough.
  return v.text == "true";
}

Result<std::map<std::string, std::string>> ReadStringMap(const RawValue& v) {
  if (v.kind != RawKind::kNull && v.kind != RawKind::kObject) {
    return Fail(WrongKind("an object of strings", v));
  }
  auto parsed = ParseJson(v.text);
  if (!parsed) return Fail(parsed.error());
  return GetStringMap(*parsed);
}

// A nullptr, as FindMember returns for a missing field, and a JSON null both give an empty list.
// `field` only labels the error.
Result<std::vector<RawValue>> ReadList(const RawValue* v, std::string_view field) {
  if (v == nullptr || v->kind == RawKind::kNull) return std::vector<RawValue>{};
  if (v->kind != RawKind::kArray) return Fail(Wrap(field, WrongKind("an array", *v)));
  return Items(*v);
}

}  // namespace vembrio::platform
