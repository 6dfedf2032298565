// Command-line options in the classic single-dash form shared by every program:
// "-config path", "-config=path", "--config path", "-verbose", "-verbose=false".
// Parsing stops at the first argument that is not an option, or after "--".
// "-h" and "-help" (when no option of that name is defined) ask for the usage.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/shared/platform/duration.hpp"
#include "agent/shared/platform/error.hpp"

namespace vembrio::platform {

class OptionSet {
 public:
  enum class Outcome { kOk, kHelp, kError };

  explicit OptionSet(std::string program);

  // Define options; the pointer must outlive Parse and holds the default.
  void String(std::string name, std::string* target, std::string usage);
  void Int(std::string name, int64_t* target, std::string usage);
  void Bool(std::string name, bool* target, std::string usage);
  void Duration(std::string name, platform::Duration* target, std::string usage);

  // Parses argv[1..]. On kError the message is in Error(); the caller prints it
  // with Usage() and exits with status 2. On kHelp the caller prints Usage()
  // and exits with status 0.
  Outcome Parse(int argc, const char* const* argv);
  Outcome Parse(const std::vector<std::string>& args);

  const std::string& ErrorText() const { return error_; }
  // Arguments left after the options.
  const std::vector<std::string>& Args() const { return rest_; }
  // True when the option was given on the command line.
  bool IsSet(std::string_view name) const;

  // "Usage of <program>:" followed by one block per option, sorted by name:
  // "  -name type\n    \tusage (default ...)\n".
  std::string Usage() const;

  // Parse, and on help print Usage() to stderr and exit 0; on error print the
  // message and Usage() to stderr and exit 2.
  void ParseOrExit(int argc, const char* const* argv);

 private:
  struct Option;
  std::string program_;
  std::map<std::string, std::shared_ptr<Option>, std::less<>> options_;
  std::vector<std::string> rest_;
  std::vector<std::string> set_;
  std::string error_;
  // A programming error found while defining options, reported by Parse.
  std::string define_error_;
};

}  // namespace vembrio::platform
