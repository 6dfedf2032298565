/*
 * Turns command-line arguments into values written straight through pointers that the program
 * registered. Each define call stores an Option, which pairs a typed target with the text of its
 * default, in a map keyed by name. Parse walks the arguments, looks names up in that map and lets
 * Option::Set convert the text and write the target; it leaves the remaining arguments, the names
 * seen and any error text in the object for the accessors. Options must be defined before Parse,
 * and a duplicate definition is held back until then. Targets are written as parsing goes, so
 * those set before a later error or help request keep their new values.
 */
#include "agent/shared/platform/options.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <type_traits>
#include <variant>

#include "agent/shared/platform/quote.hpp"

namespace vembrio::platform {
namespace {

constexpr std::string_view kParseError = "parse error";
constexpr std::string_view kRangeError = "value out of range";

// The boolean spellings operators already use in scripts: 1/0, t/f, true/false
// in lower, upper or title case.
std::optional<bool> ParseBool(std::string_view s) {
  // The match is exact, so "tRUE" or "yes" gives nullopt.
  for (std::string_view t : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (s == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (s == f) return false;
  }
  return std::nullopt;
}

// Decimal, or with a 0x, 0o, 0b or leading-0 (octal) prefix; the error text is
// kParseError or kRangeError.
Result<int64_t> ParseInt(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  unsigned base = 10;
  if (s.size() >= 2 && s[0] == '0') {
    // Setting bit 0x20 folds an upper-case letter to lower case, so 0X1F and 0x1f read alike. Any
    // other second character means octal: "017" is 15, and "08" fails the digit check below. A
    // lone "0" is too short for this branch and stays decimal.
    const char p = static_cast<char>(s[1] | 0x20);
    if (p == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else if (p == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (p == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  // Catches an empty string, a bare sign and a bare prefix such as "0x".
  if (s.empty()) return Fail(std::string(kParseError));
  // The negative side reaches one further: 2^63 is a valid magnitude for the lowest int64_t but
  // too big for a positive value.
  const uint64_t limit = neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  uint64_t v = 0;
  bool overflow = false;
  for (char c : s) {
    unsigned d;
    if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f') {
      d = static_cast<unsigned>((c | 0x20) - 'a' + 10);
    } else {
      return Fail(std::string(kParseError));
    }
    // The letters a to f pass the character test in every base and are turned away here: 'a' is
    // 10, too large for decimal but fine for hex.
    if (d >= base) return Fail(std::string(kParseError));
    // A bad character later in the text thus wins over the range error.
    if (overflow) continue;  // keep checking the syntax of the rest
    // This is v * base + d > limit rearranged so that nothing can wrap. For a positive decimal
    // with v = 922337203685477580, the digit 7 still fits, while 8 lowers the quotient to
    // 922337203685477579 and overflows.
    if (v > (limit - d) / base) {
      overflow = true;
      continue;
    }
    v = v * base + d;
  }
  if (overflow) return Fail(std::string(kRangeError));
  // Negating as unsigned keeps the lowest value well defined: for v = 2^63 the subtraction gives
  // 2^63 again, which converts to the int64_t minimum. Negating it as a signed number would
  // overflow.
  return neg ? static_cast<int64_t>(uint64_t{0} - v) : static_cast<int64_t>(v);
}

}  // namespace

struct OptionSet::Option {
  std::string name;
  std::string usage;
  // The pointer is borrowed, and its alternative is the option's type. The switches below and the
  // quoting in Usage rely on this order: 0 string, 1 int, 2 bool, 3 duration. Reordering or
  // inserting a type means updating them all.
  std::variant<std::string*, int64_t*, bool*, platform::Duration*> target;
  std::string default_text;

  bool IsBool() const { return std::holds_alternative<bool*>(target); }

  // Formats whatever the target holds now. The define methods call it once, before any parsing, to
  // capture the default.
  std::string Current() const {
    return std::visit(
        [](auto* p) -> std::string {
          using T = std::remove_pointer_t<decltype(p)>;
          if constexpr (std::is_same_v<T, std::string>) {
            return *p;
          } else if constexpr (std::is_same_v<T, bool>) {
            return *p ? "true" : "false";
          } else if constexpr (std::is_same_v<T, platform::Duration>) {
            return p->String();
          } else {
            return std::to_string(*p);
          }
        },
        target);
  }

  std::string_view TypeName() const {
    switch (target.index()) {
      case 0: return "string";
      case 1: return "int";
      case 3: return "duration";
      // A bool has no type word, because it needs no value on the command line.
      default: return "";
    }
  }

  // Usage leaves out a default equal to this text, so each spelling must match what Current
  // produces for a zero value.
  std::string_view ZeroText() const {
    switch (target.index()) {
      case 0: return "";
      case 1: return "0";
      case 2: return "false";
      default: return "0s";
    }
  }

  // Sets the target from text; the error is the reason alone.
  Status Set(std::string_view value) {
    // The target is written only after a successful conversion, so a bad value leaves the old one
    // in place. Integers pass on ParseInt's reason, which tells a range error from bad syntax;
    // bools and durations report a plain parse error.
    switch (target.index()) {
      case 0:
        *std::get<0>(target) = std::string(value);
        return Ok();
      case 1: {
        auto v = ParseInt(value);
        if (!v) return Fail(v.error());
        *std::get<1>(target) = *v;
        return Ok();
      }
      case 2: {
        auto v = ParseBool(value);
        if (!v) return Fail(std::string(kParseError));
        *std::get<2>(target) = *v;
        return Ok();
      }
      default: {
        auto v = ParseDuration(value);
        if (!v) return Fail(std::string(kParseError));
        *std::get<3>(target) = *v;
        return Ok();
      }
    }
  }
};

OptionSet::OptionSet(std::string program) : program_(std::move(program)) {}

namespace {

// A template because Option is private to OptionSet and cannot be named in this free function; the
// member functions supply it as T.
template <class T>
std::shared_ptr<T> MakeOption(std::string name, std::string usage) {
  auto o = std::make_shared<T>();
  o->name = std::move(name);
  o->usage = std::move(usage);
  return o;
}

}  // namespace

// Generates one define method per type. The name is copied into the option first because it is
// moved into the map key last. The default is recorded here, so Usage shows it even after Parse
// has changed the target. On a duplicate name the first error is kept and the newer option
// replaces the older.
#define VEMBRIO_DEFINE_OPTION(Method, Type)                                       \
  void OptionSet::Method(std::string name, Type* target, std::string usage) {     \
    auto o = MakeOption<Option>(name, std::move(usage));                          \
    o->target = target;                                                           \
    o->default_text = o->Current();                                               \
    if (options_.contains(name) && define_error_.empty()) {                       \
      define_error_ = program_ + " flag redefined: " + name;                      \
    }                                                                             \
    options_[std::move(name)] = std::move(o);                                     \
  }
VEMBRIO_DEFINE_OPTION(String, std::string)
VEMBRIO_DEFINE_OPTION(Int, int64_t)
VEMBRIO_DEFINE_OPTION(Bool, bool)
VEMBRIO_DEFINE_OPTION(Duration, platform::Duration)
#undef VEMBRIO_DEFINE_OPTION

OptionSet::Outcome OptionSet::Parse(int argc, const char* const* argv) {
  std::vector<std::string> args;
  // Skips the program name. A null entry becomes an empty string, which ends the options like any
  // other argument without a dash.
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i] != nullptr ? argv[i] : "");
  return Parse(args);
}

OptionSet::Outcome OptionSet::Parse(const std::vector<std::string>& args) {
  rest_.clear();
  error_.clear();
  // Reported before any argument is looked at, so no target changes.
  if (!define_error_.empty()) {
    error_ = define_error_;
    return Outcome::kError;
  }
  auto fail = [&](std::string text) {
    error_ = std::move(text);
    return Outcome::kError;
  };

  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    // "-" alone and anything without a dash is where the options end.
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {  // "--"
        // Steps past the marker so that it does not show up in rest_.
        ++i;
        break;
      }
    }
    std::string_view name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return fail("bad flag syntax: " + std::string(arg));
    }
    std::optional<std::string_view> value;
    // Splits at the first '=', so "--config=d=e" gives the value "d=e". An empty value after '='
    // still counts as given, unlike no '=' at all.
    if (const size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    auto it = options_.find(name);
    if (it == options_.end()) {
      // Reached only when no such option was defined, so a program can claim either name for
      // itself.
      if (name == "help" || name == "h") return Outcome::kHelp;
      return fail("flag provided but not defined: -" + std::string(name));
    }
    Option& o = *it->second;
    if (o.IsBool()) {
      // A bool never takes the next argument, so "-v file" keeps "file".
      if (auto st = o.Set(value.value_or("true")); !st) {
        return fail(fmt::format("invalid boolean value {} for -{}: {}", Quote(*value), name, st.error()));
      }
    } else {
      if (!value) {
        if (i + 1 >= args.size()) return fail("flag needs an argument: -" + std::string(name));
        // Takes the next argument whatever it looks like, so "-config -verbose" sets config to
        // "-verbose". The increment keeps the loop from reading it again as an option.
        value = args[++i];
      }
      if (auto st = o.Set(*value); !st) {
        return fail(fmt::format("invalid value {} for flag -{}: {}", Quote(*value), name, st.error()));
      }
    }
    // A repeated option is listed once, while its target keeps the last value.
    if (std::find(set_.begin(), set_.end(), o.name) == set_.end()) set_.push_back(o.name);
  }
  // Here i is the first argument not consumed, or args.size() when all were options, which leaves
  // rest_ empty.
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return Outcome::kOk;
}

bool OptionSet::IsSet(std::string_view name) const {
  return std::find(set_.begin(), set_.end(), name) != set_.end();
}

std::string OptionSet::Usage() const {
  std::string out = program_.empty() ? "Usage:\n" : "Usage of " + program_ + ":\n";
  for (const auto& [name, o] : options_) {
    std::string line = "  -" + name;
    // A `word` in back quotes inside the usage names the value in the synopsis.
    std::string usage = o->usage;
    std::string type(o->TypeName());
    // Both quotes are needed; a single one leaves the type and the text as they are. With "path to
    // the configuration `file`" the type becomes "file" and the quotes vanish from the text.
    if (const size_t a = usage.find('`'); a != std::string::npos) {
      if (const size_t b = usage.find('`', a + 1); b != std::string::npos) {
        type = usage.substr(a + 1, b - a - 1);
        usage = usage.substr(0, a) + type + usage.substr(b + 1);
      }
    }
    if (!type.empty()) line += " " + type;
    // A one-letter option with no value type fits its usage on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    // Continuation lines get the same indent as the first.
    for (char c : usage) {
      if (c == '\n') {
        line += "\n    \t";
      } else {
        line += c;
      }
    }
    if (o->default_text != o->ZeroText()) {
      // Strings are quoted so that spaces in a default can be seen.
      if (o->target.index() == 0) {
        line += " (default " + Quote(o->default_text) + ")";
      } else {
        line += " (default " + o->default_text + ")";
      }
    }
    out += line + "\n";
  }
  return out;
}

// Returns only after a successful parse, so callers can use their targets straight away.
void OptionSet::ParseOrExit(int argc, const char* const* argv) {
  switch (Parse(argc, argv)) {
    case Outcome::kOk:
      return;
    case Outcome::kHelp:
      std::fputs(Usage().c_str(), stderr);
      std::fflush(stderr);
      std::exit(0);
    case Outcome::kError:
      std::fputs((error_ + "\n" + Usage()).c_str(), stderr);
      std::fflush(stderr);
      std::exit(2);
  }
}

}  // namespace vembrio::platform
