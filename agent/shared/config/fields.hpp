// Settings declared once, as a table of fields, and the passes that table
// drives: decoding from YAML, filling defaults, and checking values.
//
// A record opts in with a visitor function found by argument lookup:
//
//   template <class V> void Fields(V& v, QueueConfig& q) {
//     v.Field("size", q.Size, kDefaultQueueSize, "most envelopes waiting");
//     v.Field("type", q.Type, kDefaultQueueType, "the store", OneOf{"sqlite"});
//     v.Section("sqlite", q.SQLite, "store tuning");
//   }
//
// Each row says key, field, default (NoDefault when none; a callable when it
// must be computed), one line of help and an optional check. The default
// goes in only where the field is empty or zero, so a value that is set,
// even a negative one, is kept unless its check refuses it.
//
// Decoding is parameterised by a Reader, because the files this agent reads
// word their kind errors differently and those words are part of the
// system's output. A Reader provides:
//   static Status Read(const YAML::Node& parent, const char* key, T& out);
//     one overload per leaf type; absent or null leaves `out` as it is;
//   static Result<YAML::Node> Section(const YAML::Node& parent, const char* key);
//     the child section, an undefined node when absent, an error when it is
//     no mapping;
//   static Result<YAML::Node> List(const YAML::Node& parent, const char* key);
//     the same for a list of sections;
//   static Status Item(const YAML::Node& item, const char* key);
//     refuses a list element that is neither a section nor null.
//
// The same table names every key a file may hold: FindUnknownKeys walks a
// parsed document beside the table and reports each key the table does not
// have, with its full path and, when a known key is close, the one the
// operator probably meant. Free maps (a Field of map type, such as "tags")
// hold keys of the operator's own and are not looked into.
//
// Everything here is stateless apart from the visitor objects themselves;
// a visitor is used by one thread at a time.
#pragma once

#include <algorithm>
#include <concepts>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include "agent/shared/platform/error.hpp"
#include "agent/shared/platform/log.hpp"

namespace vembrio::config::fields {

// The default column of a row that has none.
struct NoDefault {};
inline constexpr NoDefault kNone{};

// The check column of a row that has none.
struct NoCheck {};

// Refuses a negative value: for intervals that drive a ticker, where a
// negative period would fail long after start-up instead of at load.
struct NotNegative {
  template <class T>
  platform::Status operator()(std::string_view path, const T& v) const {
    if (v < T{}) return platform::Fail(platform::Errorf("{} must not be negative (got {})", path, v));
    return platform::Ok();
  }
};

// Admits exactly the listed texts: "<path> must be 'a', 'b' or 'c'".
struct OneOf {
  std::vector<std::string_view> allowed;
  OneOf(std::initializer_list<std::string_view> a) : allowed(a) {}
  platform::Status operator()(std::string_view path, const std::string& v) const {
    for (auto a : allowed) {
      if (v == a) return platform::Ok();
    }
    std::string list;
    for (size_t i = 0; i < allowed.size(); ++i) {
      if (i > 0) list += i + 1 == allowed.size() ? " or " : ", ";
      list += fmt::format("'{}'", allowed[i]);
    }
    return platform::Fail(platform::Errorf("{} must be {}", path, list));
  }
};

// A setting that nothing acts on beyond its default: any other value would
// be silently ignored, so it is refused with the key named. `why` finishes
// the sentence "<path> is not applied: ".
template <class T>
struct OnlyDefault {
  T value;
  std::string_view why;
  platform::Status operator()(std::string_view path, const T& v) const {
    if (v == value) return platform::Ok();
    return platform::Fail(platform::Errorf("{} is not applied: {}; leave it out", path, why));
  }
};

// A setting that is read but changes nothing the operator would notice at
// its default: a different value is accepted with one warning line naming
// the key. `why` finishes the sentence "<path> has no effect: ".
template <class T>
struct WarnUnlessDefault {
  T value;
  std::string_view why;
  static constexpr bool kWarnOnly = true;
  platform::Status operator()(std::string_view path, const T& v) const {
    if (v == value) return platform::Ok();
    return platform::Fail(platform::Errorf("{} has no effect: {}", path, why));
  }
};

// Refuses what `refuse` refuses, then warns where `warn` would: for a
// setting with a few admitted values of which only one is acted on.
template <class R, class W>
struct RefuseOrWarn {
  R refuse;
  W warn;
};

namespace detail {

template <class C>
concept WarnOnly = requires { requires C::kWarnOnly; };

template <class C>
concept TwoStage = requires(const C& c) {
  c.refuse;
  c.warn;
};

template <class T, class D>
T MakeDefault(const D& d) {
  if constexpr (std::invocable<const D&>) {
    return T(d());
  } else {
    return T(d);
  }
}

}  // namespace detail

// ---- decoding ---------------------------------------------------------------

template <class Reader>
class Decoder;

// Decodes the record `out` from the mapping `node` with the reader's words.
template <class Reader, class T>
platform::Status Decode(const YAML::Node& node, T& out) {
  Decoder<Reader> d(node);
  Fields(d, out);
  return d.status();
}

template <class Reader>
class Decoder {
 public:
  explicit Decoder(YAML::Node node) : node_(std::move(node)) {}

  template <class T, class D, class C = NoCheck>
  void Field(const char* key, T& field, const D&, std::string_view, const C& = {}) {
    if (status_) status_ = Reader::Read(node_, key, field);
  }

  template <class T>
  void Section(const char* key, T& section, std::string_view) {
    if (!status_) return;
    if (auto n = Present(Reader::Section(node_, key))) status_ = Decode<Reader>(*n, section);
  }

  // A section the record holds only when the file names it.
  template <class T>
  void Section(const char* key, std::optional<T>& section, std::string_view) {
    if (!status_) return;
    auto n = Present(Reader::Section(node_, key));
    if (!n) return;
    T value{};
    status_ = Decode<Reader>(*n, value);
    if (status_) section = std::move(value);
  }

  // A list of sections; a null element is an empty section.
  template <class T>
  void List(const char* key, std::vector<T>& items, std::string_view) {
    if (!status_) return;
    auto n = Present(Reader::List(node_, key));
    if (!n) return;
    std::vector<T> out;
    for (const auto& item : *n) {
      T value{};
      if (status_ = Reader::Item(item, key); !status_) return;
      if (item.IsMap()) {
        if (status_ = Decode<Reader>(item, value); !status_) return;
      }
      out.push_back(std::move(value));
    }
    items = std::move(out);
  }

  const platform::Status& status() const { return status_; }

 private:
  // The node the reader found, when the key is present; a reader's refusal
  // becomes this decoder's status.
  std::optional<YAML::Node> Present(platform::Result<YAML::Node> found) {
    if (!found) {
      status_ = platform::Fail(found.error());
      return std::nullopt;
    }
    if (!found->IsDefined()) return std::nullopt;
    return std::move(*found);
  }

  YAML::Node node_;
  platform::Status status_ = platform::Ok();
};

// ---- defaults ---------------------------------------------------------------

class Defaulter {
 public:
  template <class T, class D, class C = NoCheck>
  void Field(const char*, T& field, const D& def, std::string_view, const C& = {}) {
    if constexpr (!std::is_same_v<D, NoDefault>) {
      if (field == T{}) field = detail::MakeDefault<T>(def);
    }
  }
  template <class T>
  void Section(const char*, T& section, std::string_view) {
    Fields(*this, section);
  }
  // Optional sections and lists stay as the file left them: their absence
  // is itself the setting.
  template <class T>
  void Section(const char*, std::optional<T>&, std::string_view) {}
  template <class T>
  void List(const char*, std::vector<T>&, std::string_view) {}
};

// Puts the table's defaults in place of empty and zero values.
template <class T>
void ApplyDefaults(T& record) {
  Defaulter d;
  Fields(d, record);
}

// ---- checks -----------------------------------------------------------------

class Checker {
 public:
  explicit Checker(std::string prefix = {}) : prefix_(std::move(prefix)) {}

  template <class T, class D, class C = NoCheck>
  void Field(const char* key, T& field, const D&, std::string_view, const C& check = {}) {
    if constexpr (!std::is_same_v<C, NoCheck>) {
      if (!status_) return;
      if constexpr (detail::TwoStage<C>) {
        Apply(key, field, check.refuse);
        if (status_) Apply(key, field, check.warn);
      } else {
        Apply(key, field, check);
      }
    }
  }
  template <class T>
  void Section(const char* key, T& section, std::string_view) {
    Nested(key, section);
  }
  template <class T>
  void Section(const char* key, std::optional<T>& section, std::string_view) {
    if (section) Nested(key, *section);
  }
  template <class T>
  void List(const char* key, std::vector<T>& items, std::string_view) {
    for (auto& item : items) Nested(key, item);
  }

  const platform::Status& status() const { return status_; }
  const std::vector<std::string>& warnings() const { return warnings_; }

 private:
  template <class T, class C>
  void Apply(const char* key, const T& field, const C& check) {
    auto st = check(prefix_ + key, field);
    if (st) return;
    if constexpr (detail::WarnOnly<C>) {
      warnings_.push_back(st.error().Message());
    } else {
      status_ = std::move(st);
    }
  }

  template <class T>
  void Nested(const char* key, T& section) {
    if (!status_) return;
    Checker inner(prefix_ + key + ".");
    Fields(inner, section);
    status_ = inner.status_;
    warnings_.insert(warnings_.end(), inner.warnings_.begin(), inner.warnings_.end());
  }

  std::string prefix_;
  platform::Status status_ = platform::Ok();
  std::vector<std::string> warnings_;
};

// The first refusal of the table's checks, in table order; the warnings of
// the warn-only checks go to `warnings` when given.
template <class T>
platform::Status CheckFields(const T& record, std::vector<std::string>* warnings = nullptr) {
  Checker c;
  // The visitor functions take the record by reference for all passes; the
  // checker only reads.
  Fields(c, const_cast<T&>(record));
  if (warnings) *warnings = c.warnings();
  return c.status();
}

// ---- unknown keys -----------------------------------------------------------

// A key of a document that its table does not have.
struct UnknownKey {
  std::string path;        // full path: "queue.sise", "plugins[1].nmae"
  std::string suggestion;  // full path of the known key probably meant, or ""
  int line = 0;            // 1-based line in the file; 0 when not known

  bool operator==(const UnknownKey&) const = default;
};

// Edits (insertions, deletions, substitutions, swaps of two neighbours)
// between two keys, ASCII case ignored; stops counting above `limit`.
inline size_t KeyDistance(std::string_view a, std::string_view b, size_t limit = 3) {
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  const size_t n = a.size(), m = b.size();
  if ((n > m ? n - m : m - n) > limit) return limit + 1;
  std::vector<std::vector<size_t>> d(n + 1, std::vector<size_t>(m + 1));
  for (size_t i = 0; i <= n; ++i) d[i][0] = i;
  for (size_t j = 0; j <= m; ++j) d[0][j] = j;
  for (size_t i = 1; i <= n; ++i) {
    for (size_t j = 1; j <= m; ++j) {
      const size_t cost = lower(a[i - 1]) == lower(b[j - 1]) ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      if (i > 1 && j > 1 && lower(a[i - 1]) == lower(b[j - 2]) && lower(a[i - 2]) == lower(b[j - 1])) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[n][m];
}

// "unknown key "queue.sise" in <file> (line 3) is ignored; did you mean
// "queue.size"?": the one wording of every file's unknown-key line.
inline std::string DescribeUnknownKey(std::string_view file, const UnknownKey& k) {
  std::string text = fmt::format("unknown key \"{}\" in {}", k.path, file);
  if (k.line > 0) text += fmt::format(" (line {})", k.line);
  text += " is ignored";
  if (!k.suggestion.empty()) text += fmt::format("; did you mean \"{}\"?", k.suggestion);
  return text;
}

namespace detail {

// Every full path the table defines ("queue.size", "plugins[].name").
class PathCollector {
 public:
  explicit PathCollector(std::vector<std::string>& out, std::string prefix = {})
      : out_(out), prefix_(std::move(prefix)) {}

  template <class T, class D, class C = NoCheck>
  void Field(const char* key, T&, const D&, std::string_view, const C& = {}) {
    out_.push_back(prefix_ + key);
  }
  template <class T>
  void Section(const char* key, T&, std::string_view) {
    Nested<T>(prefix_ + key + ".");
  }
  template <class T>
  void Section(const char* key, std::optional<T>&, std::string_view) {
    Nested<T>(prefix_ + key + ".");
  }
  template <class T>
  void List(const char* key, std::vector<T>&, std::string_view) {
    Nested<T>(prefix_ + key + "[].");
  }

 private:
  template <class T>
  void Nested(std::string prefix) {
    T value{};
    PathCollector inner(out_, std::move(prefix));
    Fields(inner, value);
  }

  std::vector<std::string>& out_;
  std::string prefix_;
};

// The keys of one mapping that the table does not name, with a close
// sibling when there is one; nested sections and list items are walked.
class KeyFinder {
 public:
  KeyFinder(const YAML::Node& node, std::string prefix, std::vector<UnknownKey>& out)
      : node_(node), prefix_(std::move(prefix)), out_(out) {}

  template <class T, class D, class C = NoCheck>
  void Field(const char* key, T&, const D&, std::string_view, const C& = {}) {
    known_.emplace_back(key);
  }
  template <class T>
  void Section(const char* key, T&, std::string_view) {
    known_.emplace_back(key);
    if (auto child = Child(key); child.IsMap()) Nested<T>(child, prefix_ + key + ".");
  }
  template <class T>
  void Section(const char* key, std::optional<T>&, std::string_view) {
    known_.emplace_back(key);
    if (auto child = Child(key); child.IsMap()) Nested<T>(child, prefix_ + key + ".");
  }
  template <class T>
  void List(const char* key, std::vector<T>&, std::string_view) {
    known_.emplace_back(key);
    auto child = Child(key);
    if (!child.IsSequence()) return;
    size_t i = 0;
    for (auto it = child.begin(); it != child.end(); ++it, ++i) {
      if (it->IsMap()) Nested<T>(*it, fmt::format("{}{}[{}].", prefix_, key, i));
    }
  }

  // Reports the keys of this mapping that no row named.
  void Finish() {
    for (auto it = node_.begin(); it != node_.end(); ++it) {
      if (!it->first.IsScalar()) continue;
      const std::string& key = it->first.Scalar();
      if (std::find(known_.begin(), known_.end(), key) != known_.end()) continue;
      UnknownKey u;
      u.path = prefix_ + key;
      const YAML::Mark mark = it->first.Mark();
      u.line = mark.line >= 0 ? mark.line + 1 : 0;
      // The closest sibling, when it is close for the key's length: one edit
      // in a short key, two in a longer one.
      const size_t limit = key.size() <= 4 ? 1 : 2;
      size_t best = limit + 1;
      for (const auto& k : known_) {
        const size_t d = KeyDistance(key, k, limit);
        if (d < best) {
          best = d;
          u.suggestion = prefix_ + k;
        }
      }
      out_.push_back(std::move(u));
    }
  }

 private:
  YAML::Node Child(const char* key) const {
    for (auto it = node_.begin(); it != node_.end(); ++it) {
      if (it->first.IsScalar() && it->first.Scalar() == key) return it->second;
    }
    return YAML::Node(YAML::NodeType::Undefined);
  }

  template <class T>
  void Nested(const YAML::Node& child, std::string prefix) {
    T value{};
    KeyFinder inner(child, std::move(prefix), out_);
    Fields(inner, value);
    inner.Finish();
  }

  YAML::Node node_;
  std::string prefix_;
  std::vector<UnknownKey>& out_;
  std::vector<std::string> known_;
};

// "plugins[2].name" -> "plugins[].name": a path as the table writes it.
inline std::string TablePath(std::string_view path) {
  std::string out;
  for (size_t i = 0; i < path.size(); ++i) {
    out.push_back(path[i]);
    if (path[i] == '[') {
      while (i + 1 < path.size() && path[i + 1] != ']') ++i;
    }
  }
  return out;
}

}  // namespace detail

// Every key of the mapping `root` that the table of T does not define, in
// document order within each mapping. A key with no close sibling but whose
// name the table uses in another section (top-level "flush_interval") gets
// that section's key as its suggestion. A `root` that is no mapping has none.
template <class T>
std::vector<UnknownKey> FindUnknownKeys(const YAML::Node& root) {
  std::vector<UnknownKey> out;
  if (!root.IsDefined() || !root.IsMap()) return out;
  T value{};
  detail::KeyFinder finder(root, {}, out);
  Fields(finder, value);
  finder.Finish();

  std::vector<std::string> paths;
  detail::PathCollector collect(paths);
  T blank{};
  Fields(collect, blank);
  for (auto& u : out) {
    if (!u.suggestion.empty()) continue;
    const std::string_view leaf = std::string_view(u.path).substr(u.path.rfind('.') + 1);
    const std::string own = detail::TablePath(u.path);
    for (const auto& p : paths) {
      const std::string_view pleaf = std::string_view(p).substr(p.rfind('.') + 1);
      if (pleaf == leaf && p != own && p.find("[]") == std::string::npos) {
        u.suggestion = p;
        break;
      }
    }
  }
  return out;
}

// The unknown-key lines of a document read by the table of T, one per key,
// each worded by DescribeUnknownKey: the check every reader runs once its
// document has parsed.
template <class T>
std::vector<std::string> UnknownKeyLines(const YAML::Node& root, std::string_view file) {
  std::vector<std::string> lines;
  for (const auto& k : FindUnknownKeys<T>(root)) lines.push_back(DescribeUnknownKey(file, k));
  return lines;
}

// Those lines as "[Config] Warning: ..." lines of the process log, the form
// the agent, init and plugin files share.
template <class T>
void WarnUnknownKeys(const YAML::Node& root, std::string_view file) {
  for (const auto& line : UnknownKeyLines<T>(root, file)) platform::log::Printf("[Config] Warning: {}", line);
}

}  // namespace vembrio::config::fields
