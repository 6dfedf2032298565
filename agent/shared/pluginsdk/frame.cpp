/*
 * Carries a plugin program from its command line to its orderly stop. Parsing fills the option
 * members, which loading the configuration then reads, so the parse must come first. The parse
 * itself only returns a decision, and a thin wrapper does the writing and exiting; configuration
 * loading is split the same way. The run helpers all end on the stop signal taken from one waiter,
 * and differ in what they do around that wait. Failures at start-up end the process, except a
 * first connection to the agent, which is only logged.
 */
#include "agent/shared/pluginsdk/frame.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "agent/shared/platform/log.hpp"

namespace vembrio::pluginsdk {

// info_ is declared before options_ and so is initialized first; options_ must read info_.Program,
// since the parameter has been moved from. The options keep pointers to this object's members, so
// a Frame has to stay where it was built.
Frame::Frame(PluginInfo info) : info_(std::move(info)), options_(info_.Program) {
  options_.String("config", &config_path_,
                  fmt::format("Path to configuration file (without it: {}; none found: the defaults)",
                              DescribeConfigSearch(info_.Name)));
  options_.Bool("version", &version_, "Show version information");
  options_.Bool("help", &help_, "Show help information");
  options_.Bool("verbose", &verbose_, "Enable verbose output");
}

std::string Frame::VersionLine() const { return fmt::format("{} v{}\n", info_.Title, PluginVersion); }

std::string Frame::HelpHeader() const {
  std::string usage = options_.Usage();
  // The option list without the parser's own "Usage of ..." heading.
  if (auto nl = usage.find('\n'); nl != std::string::npos) usage.erase(0, nl + 1);
  return fmt::format("{} v{}\n\nUSAGE:\n    {} [OPTIONS]\n\nOPTIONS:\n{}", info_.Title, PluginVersion,
                     info_.Program, usage);
}

// An unset exit_status means carry on. Help that the parser itself reports goes to standard error
// as the bare option list, while the help option defined here gives the program's text on standard
// output; both end with 0.
ParseOutcome Frame::Parse(const std::vector<std::string>& args, const std::function<std::string()>& help_text) {
  ParseOutcome o;
  switch (options_.Parse(args)) {
    case platform::OptionSet::Outcome::kHelp:
      o.err = options_.Usage();
      o.exit_status = 0;
      return o;
    case platform::OptionSet::Outcome::kError:
      o.err = options_.ErrorText() + "\n" + options_.Usage();
      o.exit_status = 2;
      return o;
    case platform::OptionSet::Outcome::kOk:
      break;
  }
  // Version is tested first, so it wins when both options are given.
  if (version_) {
    o.out = VersionLine();
    o.exit_status = 0;
  } else if (help_) {
    o.out = help_text ? help_text() : HelpHeader();
    o.exit_status = 0;
  }
  return o;
}

void Frame::ParseOrExit(int argc, const char* const* argv, const std::function<std::string()>& help_text) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  auto o = Parse(args, help_text);
  // This tests whether a status is present, not its value: 0 is a set status and still ends the
  // program.
  if (!o.exit_status) return;
  std::fputs(o.out.c_str(), stdout);
  std::fputs(o.err.c_str(), stderr);
  std::fflush(stdout);
  std::fflush(stderr);
  std::exit(*o.exit_status);
}

platform::Result<PluginConfig> Frame::LoadConfig() const {
  platform::Result<PluginConfig> cfg;
  // An option left out and one given an empty value look the same here; both lead to the search.
  if (!config_path_.empty()) {
    cfg = LoadConfigFromFile(config_path_);
    if (!cfg) return platform::Fail(platform::Wrap("Failed to load config file", cfg.error()));
  } else {
    cfg = LoadSearchedConfig(info_.Name);
    if (!cfg) return platform::Fail(platform::Wrap("Failed to load configuration", cfg.error()));
  }
  // The option can only switch verbose on; without it the configured value stands.
  if (verbose_) cfg->Logging.Verbose = true;
  return cfg;
}

PluginConfig Frame::LoadConfigOrExit() const {
  auto cfg = LoadConfig();
  // Fatal must not return, because the next line takes the value out of the result.
  if (!cfg) platform::log::Fatal(cfg.error().Message());
  return std::move(*cfg);
}

std::unique_ptr<platform::SignalWaiter> Frame::CatchStopSignals() {
  auto w = platform::SignalWaiter::Make({SIGINT, SIGTERM});
  if (!w) platform::log::Fatalf("Failed to catch stop signals: {}", w.error());
  return std::move(*w);
}

int Frame::WaitForStopSignal(platform::SignalWaiter& waiter) {
  while (true) {
    // The hour is no limit on the whole wait: when it passes without a signal, Wait gives nothing
    // and the loop starts another.
    if (auto sig = waiter.Wait(std::chrono::hours(1))) return *sig;
  }
}

void Frame::RunUntilStopSignal(platform::SignalWaiter& waiter,
                               const std::function<void(const platform::Context&)>& body) {
  auto [ctx, cancel] = platform::Context::WithCancel(platform::Context::Background());
  // The jthread joins when this function is left, which is why an early return of the body still
  // waits for the signal. The lambda takes no stop token, so the stop request made by the
  // jthread's destructor does not end that wait. The join also keeps the reference to the waiter
  // valid for as long as the thread uses it.
  std::jthread stopper([&waiter, cancel = cancel] {
    WaitForStopSignal(waiter);
    cancel();
  });
  // A signal only cancels the context, so the body has to watch it and return for the program to
  // stop.
  body(ctx);
}

void Frame::RunCollectorUntilStopSignal(platform::SignalWaiter& waiter,
                                        const std::function<void(const platform::Context&)>& loop,
                                        std::string_view stopping, LogClient& client) {
  // The loop has returned by the time the client is closed, so it cannot be sending on this thread
  // during the close.
  RunUntilStopSignal(waiter, loop);
  PrintLine({}, stopping);
  (void)client.Close();
}

void Frame::ServeUntilStopSignal(platform::SignalWaiter& waiter, platform::HttpServer& server,
                                 std::string_view stopping) {
  if (auto st = server.Start(); !st) platform::log::Fatalf("HTTP server failed: {}", st.error());
  WaitForStopSignal(waiter);
  std::fwrite(stopping.data(), 1, stopping.size(), stdout);
  // Flushed before the shutdown, which may take up to ten seconds, so the message is not held back
  // until then.
  std::fflush(stdout);
  server.Shutdown(std::chrono::seconds(10));
}

void Frame::ConnectOrWarn(LogClient& client) {
  if (auto st = client.Connect(platform::Context::Background()); !st) {
    platform::log::Printf("Warning: Initial connection to agent failed: {}", st.error());
    platform::log::Print("Will continue retrying in the background...");
  }
}

AgentClient Frame::MakeAgentClient(const PluginConfig& config, bool batching, bool wait_for_agent) {
  AgentClient c;
  if (batching) {
    c.batch = NewBatchUnixClient(config.Agent.SocketPath, config.ToBatchConfig());
  } else {
    c.resilient = NewResilientUnixClient(config.Agent.SocketPath, wait_for_agent);
  }
  // Get dereferences the reconnecting client when there is no batching one, so it may be called
  // only after one of them has been made.
  ConnectOrWarn(c.Get());
  return c;
}

std::string Frame::Banner(const PluginConfig& config) const {
  return fmt::format("Starting {}\nAgent socket: {}\n", info_.Title, config.Agent.SocketPath);
}

void PrintLine(const LineSink& sink, std::string_view line) {
  if (sink) {
    sink(line);
    return;
  }
  // Written by length because a string_view need not end in a zero byte. No newline is added; the
  // caller's text must bring its own.
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

void LogLine(const LineSink& sink, std::string_view line) {
  if (sink) {
    sink(line);
    return;
  }
  platform::log::Print(line);
}

LineSink PrintSinkOr(LineSink sink) {
  if (sink) return sink;
  // The result can always be called, so its holder need not test it. The empty sink passed on
  // selects PrintLine's standard output branch.
  return [](std::string_view line) { PrintLine({}, line); };
}

LineSink LogSinkOr(LineSink sink) {
  if (sink) return sink;
  return [](std::string_view line) { LogLine({}, line); };
}

}  // namespace vembrio::pluginsdk
