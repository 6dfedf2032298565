// The start-up and shut-down skeleton every plugin program shares: the
// common options (config, version, help, verbose), the version line and help
// text, loading the plugin configuration, making and connecting the agent
// client, the banner, and waiting for SIGINT or SIGTERM (alone, around a
// context-driven loop, or around an HTTP receiver).
//
// Exit statuses: 0 for version, help, -h and a stop signal; 1 after a fatal
// line of the process log (a configuration that cannot be loaded, a failed
// start-up); 2 for an option that is not defined or a value that does not
// parse, after the option list.
//
// A Frame is used by the program's main thread only. Make it, and call
// CatchStopSignals, before any other thread starts, so that every thread
// inherits the blocked stop signals.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/shared/platform/context.hpp"
#include "agent/shared/platform/http.hpp"
#include "agent/shared/platform/options.hpp"
#include "agent/shared/platform/process.hpp"
#include "agent/shared/pluginsdk/batch_client.hpp"
#include "agent/shared/pluginsdk/plugin_config.hpp"
#include "agent/shared/pluginsdk/resilient_client.hpp"

namespace vembrio::pluginsdk {

// Every plugin program reports this version.
inline constexpr std::string_view PluginVersion = "1.0.0";

struct PluginInfo {
  std::string Program;  // "vembrio-filestream"
  std::string Name;     // "filestream": the default configuration search
  std::string Title;    // "Vembrio Agent - File Stream Plugin"
};

// What a parse decided: go on, or end with `status` after writing `out` to
// standard output and `err` to standard error.
struct ParseOutcome {
  std::optional<int> exit_status;
  std::string out;
  std::string err;
};

// The agent client a program sends through: the batching client or the
// reconnecting one, exactly one of them.
struct AgentClient {
  std::unique_ptr<BatchClient> batch;
  std::unique_ptr<ResilientClient> resilient;
  LogClient& Get() { return batch ? static_cast<LogClient&>(*batch) : *resilient; }
};

class Frame {
 public:
  explicit Frame(PluginInfo info);

  const PluginInfo& Info() const { return info_; }
  // Define the program's own options here before Parse.
  platform::OptionSet& Options() { return options_; }

  // "<title> v1.0.0\n".
  std::string VersionLine() const;
  // The help text's opening: version line, blank line, USAGE, OPTIONS with
  // every defined option; the program appends its own sections.
  std::string HelpHeader() const;

  // Parses the options; `help_text` is asked for only when help is wanted.
  ParseOutcome Parse(const std::vector<std::string>& args, const std::function<std::string()>& help_text);
  // Parse, then write and exit when the outcome says so.
  void ParseOrExit(int argc, const char* const* argv, const std::function<std::string()>& help_text);

  // The configuration: the file named by -config, else the default search;
  // the error already carries "Failed to load config file: " or "Failed to
  // load configuration: ". -verbose turns logging.verbose on.
  platform::Result<PluginConfig> LoadConfig() const;
  PluginConfig LoadConfigOrExit() const;

  bool VerboseFlag() const { return verbose_; }
  const std::string& ConfigPath() const { return config_path_; }

  // Blocks SIGINT and SIGTERM into a waiter; exits through the process log
  // when that is impossible.
  static std::unique_ptr<platform::SignalWaiter> CatchStopSignals();
  // Blocks until SIGINT or SIGTERM arrives; returns it.
  static int WaitForStopSignal(platform::SignalWaiter& waiter);
  // Runs `body` on this thread with a context that ends when SIGINT or
  // SIGTERM arrives; returns once `body` has returned and the signal has
  // come (a body that ends early still waits for the signal).
  static void RunUntilStopSignal(platform::SignalWaiter& waiter,
                                 const std::function<void(const platform::Context&)>& body);
  // The end of a polling collector: RunUntilStopSignal around its loop,
  // then `stopping` to standard output and `client` closed.
  static void RunCollectorUntilStopSignal(platform::SignalWaiter& waiter,
                                          const std::function<void(const platform::Context&)>& loop,
                                          std::string_view stopping, LogClient& client);
  // Starts `server` (fatal "HTTP server failed: <cause>" when it cannot),
  // serves until SIGINT or SIGTERM, then writes `stopping` to standard output
  // and shuts the server down, giving requests in flight 10 seconds.
  static void ServeUntilStopSignal(platform::SignalWaiter& waiter, platform::HttpServer& server,
                                   std::string_view stopping);

  // The batching client while `batching`, else the reconnecting client, on
  // the configured socket, connected; a failed first connection only logs
  // the two warning lines. A program that can stop reading while the agent
  // is away (a collector) passes `wait_for_agent`, so that its reconnecting
  // client waits instead of failing; a receiver, which must answer its own
  // client at once, does not. The batching client always keeps what it has.
  static AgentClient MakeAgentClient(const PluginConfig& config, bool batching, bool wait_for_agent = false);
  static void ConnectOrWarn(LogClient& client);

  // "Starting <title>\nAgent socket: <path>\n".
  std::string Banner(const PluginConfig& config) const;

 private:
  PluginInfo info_;
  platform::OptionSet options_;
  std::string config_path_;
  bool version_ = false;
  bool help_ = false;
  bool verbose_ = false;
};

// The opening every plugin program's main shares, then the program's own
// part: the stop signals caught before any thread starts, the frame with the
// program's options (`define`), the command line parsed (help, version and a
// bad option end the program there; `help` gives the help text), the
// configuration loaded (a fatal line when it cannot be), then
// `run(signals, frame, opts, config)`, whose result is the exit status.
template <class Options, class Run>
int RunPlugin(int argc, char** argv, PluginInfo info, void (*define)(platform::OptionSet&, Options&),
              std::string (*help)(const Frame&), Run&& run) {
  auto signals = Frame::CatchStopSignals();
  Frame frame(std::move(info));
  Options opts;
  define(frame.Options(), opts);
  frame.ParseOrExit(argc, argv, [&] { return help(frame); });
  PluginConfig config = frame.LoadConfigOrExit();
  return run(*signals, frame, opts, config);
}

// Output of collectors that tests capture: a line goes to `sink` when one is
// set, otherwise a progress line to standard output (flushed) and a log line
// through the process log.
using LineSink = std::function<void(std::string_view)>;
void PrintLine(const LineSink& sink, std::string_view line);
void LogLine(const LineSink& sink, std::string_view line);
// `sink`, or when it is empty where PrintLine or LogLine would write.
LineSink PrintSinkOr(LineSink sink);
LineSink LogSinkOr(LineSink sink);

}  // namespace vembrio::pluginsdk
