/*
 * Checks the option parser from outside, through argument lists, target values, error text and the
 * exact usage layout. Values holds the targets with their defaults and Define registers them; the
 * table tests build a fresh pair for each row, because Parse writes into the targets and a shared
 * one would carry values from row to row. Later tests cover a program's own help option, argv
 * input, duplicate names and the usage text. The last one runs ParseOrExit in a child process,
 * since it ends the program on help or error.
 */
#include "agent/shared/platform/options.hpp"

#include <fmt/ranges.h>
#include <gtest/gtest.h>

namespace vembrio::platform {
namespace {

using namespace std::chrono_literals;

// Mixes zero and non-zero defaults, because the usage text shows a default only when it is not the
// zero value.
struct Values {
  std::string config = "/etc/app.yaml";
  int64_t port = 0;
  bool verbose = false;
  platform::Duration interval = 10s;
};

// The set keeps pointers into v, so v must outlive parsing. The tests declare it before the set
// for that reason.
void Define(OptionSet& set, Values& v) {
  set.String("config", &v.config, "path to the configuration `file`");
  set.Int("port", &v.port, "listen port");
  set.Bool("verbose", &v.verbose, "log more");
  set.Duration("interval", &v.interval, "how often to flush");
}

// Rows worth noting: "-port" given twice keeps the last value, -3; "0x1F" is 1 * 16 + 15 = 31;
// "1m30s" is 90 seconds, or 90000 ms. A bare "-" ends the options and stays in the rest, while
// "--" ends them and is dropped.
TEST(OptionSetTest, ParsesAllForms) {
  struct Case {
    std::vector<std::string> args;
    std::string config;
    int64_t port;
    bool verbose;
    int64_t interval_ms;
    std::vector<std::string> rest;
  } cases[] = {
      {{}, "/etc/app.yaml", 0, false, 10000, {}},
      {{"-config", "a.yaml"}, "a.yaml", 0, false, 10000, {}},
      {{"-config=b.yaml"}, "b.yaml", 0, false, 10000, {}},
      {{"--config", "c.yaml"}, "c.yaml", 0, false, 10000, {}},
      {{"--config=d=e"}, "d=e", 0, false, 10000, {}},
      {{"-config", "-verbose"}, "-verbose", 0, false, 10000, {}},  // a value may look like an option
      {{"-config="}, "", 0, false, 10000, {}},
      {{"-verbose", "file"}, "/etc/app.yaml", 0, true, 10000, {"file"}},
      {{"-verbose=false"}, "/etc/app.yaml", 0, false, 10000, {}},
      {{"--verbose=T"}, "/etc/app.yaml", 0, true, 10000, {}},
      {{"-port", "8080", "-port=-3"}, "/etc/app.yaml", -3, false, 10000, {}},
      {{"-port", "0x1F"}, "/etc/app.yaml", 31, false, 10000, {}},
      {{"-interval", "1m30s"}, "/etc/app.yaml", 0, false, 90000, {}},
      {{"-interval=0"}, "/etc/app.yaml", 0, false, 0, {}},
      {{"-verbose", "--", "-port", "1"}, "/etc/app.yaml", 0, true, 10000, {"-port", "1"}},
      {{"-", "-verbose"}, "/etc/app.yaml", 0, false, 10000, {"-", "-verbose"}},
      {{"run", "-verbose"}, "/etc/app.yaml", 0, false, 10000, {"run", "-verbose"}},
  };
  for (const Case& c : cases) {
    Values v;
    OptionSet set("app");
    Define(set, v);
    const std::string label = fmt::format("{}", fmt::join(c.args, " "));
    // On a failure the parser's own message is printed next to the arguments, which shows which
    // row broke and why.
    ASSERT_EQ(set.Parse(c.args), OptionSet::Outcome::kOk) << label << ": " << set.ErrorText();
    EXPECT_EQ(v.config, c.config) << label;
    EXPECT_EQ(v.port, c.port) << label;
    EXPECT_EQ(v.verbose, c.verbose) << label;
    EXPECT_EQ(v.interval.Milliseconds(), c.interval_ms) << label;
    EXPECT_EQ(set.Args(), c.rest) << label;
  }
}

// Twenty nines exceed the int64_t range but are well formed, so that row expects the range error,
// not the syntax one. "-interval 5" fails for want of a unit, although the test above accepts a
// plain 0. The help rows expect empty error text, because help is not a failure.
TEST(OptionSetTest, ReportsErrorsAndHelp) {
  struct Case {
    std::vector<std::string> args;
    OptionSet::Outcome want;
    std::string text;
  } cases[] = {
      {{"-nope"}, OptionSet::Outcome::kError, "flag provided but not defined: -nope"},
      {{"--nope=1"}, OptionSet::Outcome::kError, "flag provided but not defined: -nope"},
      {{"-config"}, OptionSet::Outcome::kError, "flag needs an argument: -config"},
      {{"-port", "x"}, OptionSet::Outcome::kError, R"(invalid value "x" for flag -port: parse error)"},
      {{"-port=99999999999999999999"}, OptionSet::Outcome::kError,
       R"(invalid value "99999999999999999999" for flag -port: value out of range)"},
      {{"-interval", "5"}, OptionSet::Outcome::kError, R"(invalid value "5" for flag -interval: parse error)"},
      {{"-verbose=maybe"}, OptionSet::Outcome::kError, R"(invalid boolean value "maybe" for -verbose: parse error)"},
      {{"---x"}, OptionSet::Outcome::kError, "bad flag syntax: ---x"},
      {{"-=x"}, OptionSet::Outcome::kError, "bad flag syntax: -=x"},
      {{"-h"}, OptionSet::Outcome::kHelp, ""},
      {{"-help"}, OptionSet::Outcome::kHelp, ""},
      {{"--help"}, OptionSet::Outcome::kHelp, ""},
  };
  for (const Case& c : cases) {
    Values v;
    OptionSet set("app");
    Define(set, v);
    EXPECT_EQ(set.Parse(c.args), c.want) << c.args[0];
    EXPECT_EQ(set.ErrorText(), c.text) << c.args[0];
  }
}

// The defined option is found before the built-in help is considered. Defining "help" does not
// claim "h", so "-h" still asks for the usage.
TEST(OptionSetTest, DefinedHelpIsAnOrdinaryOption) {
  bool help = false;
  OptionSet set("app");
  set.Bool("help", &help, "show help");
  ASSERT_EQ(set.Parse({"-help"}), OptionSet::Outcome::kOk);
  EXPECT_TRUE(help);
  EXPECT_EQ(set.Parse({"-h"}), OptionSet::Outcome::kHelp);
}

TEST(OptionSetTest, TracksWhatWasSetAndArgvForm) {
  Values v;
  OptionSet set("app");
  Define(set, v);
  // The program name is skipped, "9" is consumed as the port, and "tail" is left over.
  const char* argv[] = {"app", "-port", "9", "tail"};
  ASSERT_EQ(set.Parse(4, argv), OptionSet::Outcome::kOk);
  EXPECT_TRUE(set.IsSet("port"));
  // The config target holds a non-empty default, yet IsSet is about the command line and stays
  // false.
  EXPECT_FALSE(set.IsSet("config"));
  EXPECT_EQ(set.Args(), std::vector<std::string>{"tail"});
}

TEST(OptionSetTest, RedefinitionIsReported) {
  std::string a, b;
  OptionSet set("app");
  set.String("x", &a, "");
  set.String("x", &b, "");
  // No arguments are given, so the error can come only from the second definition.
  EXPECT_EQ(set.Parse({}), OptionSet::Outcome::kError);
  EXPECT_EQ(set.ErrorText(), "app flag redefined: x");
}

TEST(OptionSetTest, UsageListsOptionsSortedWithDefaults) {
  Values v;
  // Must come before Define, which records the default text at that moment; set later, "(default
  // true)" would be missing below.
  v.verbose = true;
  std::string empty;
  bool quiet = false;
  int64_t zero = 0;
  OptionSet set("app");
  Define(set, v);
  set.String("label", &empty, "a label\nsecond line");
  set.Bool("q", &quiet, "be quiet");
  set.Int("n", &zero, "count");
  // Options come out sorted by name, not in the order of definition. The empty label and the zero
  // n, port and q show no default. "  -q" is four characters with no type word, so its text stays
  // on that line, while "  -n int" is longer and wraps.
  EXPECT_EQ(set.Usage(),
            "Usage of app:\n"
            "  -config file\n"
            "    \tpath to the configuration file (default \"/etc/app.yaml\")\n"
            "  -interval duration\n"
            "    \thow often to flush (default 10s)\n"
            "  -label string\n"
            "    \ta label\n"
            "    \tsecond line\n"
            "  -n int\n"
            "    \tcount\n"
            "  -port int\n"
            "    \tlisten port\n"
            "  -q\tbe quiet\n"
            "  -verbose\n"
            "    \tlog more (default true)\n");
}

TEST(OptionSetDeathTest, ParseOrExitStatuses) {
  struct Case {
    std::vector<const char*> argv;
    int status;
    const char* stderr_pattern;
  } cases[] = {
      {{"app", "-h"}, 0, "Usage of app:"},
      {{"app", "-bogus"}, 2, "flag provided but not defined: -bogus\nUsage of app:"},
  };
  for (const Case& c : cases) {
    // The statement runs in a child process, so its exit does not end the test run. Status 9 marks
    // a ParseOrExit that returned, and it matches neither expected status. The second pattern
    // spans the newline, so it also checks that the message comes right before the usage.
    EXPECT_EXIT(
        {
          Values v;
          OptionSet set("app");
          Define(set, v);
          set.ParseOrExit(static_cast<int>(c.argv.size()), c.argv.data());
          std::exit(9);
        },
        ::testing::ExitedWithCode(c.status), c.stderr_pattern);
  }
}

}  // namespace
}  // namespace vembrio::platform
