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
// Everything here is stateless apart from the visitor objects themselves;
// a visitor is used by one thread at a time.
#pragma once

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

namespace detail {

template <class C>
concept WarnOnly = requires { requires C::kWarnOnly; };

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
      auto st = check(prefix_ + key, field);
      if (st) return;
      if constexpr (detail::WarnOnly<C>) {
        warnings_.push_back(st.error().Message());
      } else {
        status_ = std::move(st);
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

}  // namespace vembrio::config::fields
