// vembrio-agent-journald: runs `journalctl` with JSON output as a child,
// reads its standard output line by line and sends each journal record to
// the agent as one log entry (the record's message as payload, its syslog
// priority as log level, its identifying fields as metadata).
//
// Records of the agent itself that carry the internal marker are skipped so
// the agent's own log lines never loop back into it, and an optional filter
// chain from the "filters" key of the plugin map may drop records.
//
// Position: the "__CURSOR" of the last record the agent answered "ok" for is
// kept in a state file (CursorFile), and journalctl starts after it
// (--after-cursor), so a restart neither sends a record twice nor skips one.
// Without a saved cursor reading starts at the since option ("now": only
// new records, without journalctl's replay of the last ten). Fields are
// asked for whole (--all), so long messages keep their text. A record longer
// than the line limit is skipped with a log line.
//
// The command line is built from the program's options and checked against
// an allow-list before the child starts; no shell is involved. The child
// inherits nothing of ours but its standard output pipe (stdin and stderr
// are the null device).
//
// JournalReader::Run is driven by one thread; Stop may be called from any
// other thread (the signal task) and makes Run return without an error.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/plugins/journald/cursor_file.hpp"
#include "agent/shared/filters/filters.hpp"
#include "agent/shared/platform/context.hpp"
#include "agent/shared/platform/options.hpp"
#include "agent/shared/platform/process.hpp"
#include "agent/shared/pluginsdk/batch_client.hpp"
#include "agent/shared/pluginsdk/frame.hpp"
#include "agent/shared/pluginsdk/narrow_client.hpp"
#include "agent/shared/pluginsdk/plugin_config.hpp"

namespace vembrio::plugins::journald {

inline constexpr std::string_view kProgram = "vembrio-agent-journald";
inline constexpr std::string_view kPluginName = "journald";
inline constexpr std::string_view kTitle = "Vembrio Agent - Journald Plugin";
inline constexpr std::string_view kSource = "journald";
// Records of the agent that carry this marker are its own log lines.
inline constexpr std::string_view kInternalMarker = "[VEMBRIO-INTERNAL]";
// The longest output line read, its line feed included.
inline constexpr size_t kMaxLineBytes = 1048576;
// Where the cursor of the last record the agent took is kept by default.
inline constexpr std::string_view kDefaultCursorFile = "/var/lib/vembrio-agent/journald.cursor";

pluginsdk::PluginInfo Info();

struct Options {
  std::string unit{};
  std::string priority{};
  std::string since = "now";
  bool follow = true;
  int64_t batch_size = 100;
  platform::Duration flush_interval = std::chrono::seconds(5);
  bool no_batch = false;
  // "" keeps no cursor: every start begins at `since`. Instances that read
  // different units need files of their own.
  std::string cursor_file = std::string(kDefaultCursorFile);
};

void DefineOptions(platform::OptionSet& set, Options& opts);
// The batch options act on the loaded configuration only when they differ
// from their defaults; no-batch turns batching off.
void ApplyBatchOptions(pluginsdk::PluginConfig& config, const Options& opts);
std::string showHelpText(const pluginsdk::Frame& frame);
// The banner lines after the frame's: node ID and the active filters.
std::string BannerTail(const pluginsdk::PluginConfig& config, const Options& opts);

// One decoded journal record; each field from the JSON key beside it. A
// value journalctl gives as an array of byte numbers (not UTF-8, or with
// control bytes) is read as text, stray bytes as U+FFFD; of a field given
// several times the first value is kept; a null value is empty.
struct JournalEntry {
  std::string Timestamp;         // "__REALTIME_TIMESTAMP" (not used)
  std::string Message;           // "MESSAGE"
  std::string Priority;          // "PRIORITY"
  std::string SyslogIdentifier;  // "SYSLOG_IDENTIFIER"
  std::string SystemdUnit;       // "_SYSTEMD_UNIT"
  std::string Hostname;          // "_HOSTNAME"
  std::string PID;               // "_PID"
  std::string UID;               // "_UID"
  std::string GID;               // "_GID"
  std::string Comm;              // "_COMM" (self-loop guard only)
  std::string Exe;               // "_EXE"
  std::string BootID;            // "_BOOT_ID"
  std::string MachineID;         // "_MACHINE_ID"
  std::string TransportType;     // "_TRANSPORT"
  std::string Cursor;            // "__CURSOR": where the record stands in the journal
};

// "0".."7" give that number plus 1; anything else gives 7 (info).
int64_t PriorityToLevel(std::string_view priority);

struct ProcessedLine {
  std::string message;
  std::optional<JournalEntry> record;  // none when the line did not decode
};
// The record's message and the record, or, when the line is not a JSON
// object of text fields, the whole line and no record (the failure is
// logged through the process log).
ProcessedLine processJSONEntryStructured(std::string_view line);

// The journalctl arguments for the options (program name not included):
// after `cursor` when one is given, else from `since`; with follow on and
// neither, only records that come after the start.
std::vector<std::string> BuildJournalArgs(const Options& opts, std::string_view cursor = {});
// The allow-list check: no ";", "|" or "&" anywhere (a journal cursor after
// "--after-cursor" is checked as a cursor instead), and only the allowed
// options, each value option followed by its value; a long option may carry
// its value as "--name=value".
platform::Status validateJournalArgs(const std::vector<std::string>& args);

// The chain from the plugin map's "filters" list: "level" (min_level) and
// "regex" (pattern, field) elements; none when no filter is configured.
platform::Result<std::optional<filters::FilterChain>> createFilterChain(const pluginsdk::PluginConfig& config);

// The program's narrow view of a client.
using LogClient = pluginsdk::NarrowLogClient;

// Adapts any pluginsdk client (not owned) to the narrow view.
using SdkClient = pluginsdk::NarrowClient<LogClient>;

struct RunEnv {
  // The reader program: a bare name is looked up on PATH; tests name a
  // stand-in script by its path.
  std::string command = "journalctl";
  // Where verbose progress lines go; standard output when empty.
  std::function<void(std::string_view)> print{};
  // Where skipped records and cursor troubles are reported; the process log
  // when empty.
  std::function<void(std::string_view)> log{};
};

// Where the reader hands its entries; `delivered` is to run once the agent
// answered "ok" for the entry (in the order entries were handed).
class EntrySink {
 public:
  virtual ~EntrySink() = default;
  virtual platform::Status Hand(const platform::Context& ctx, pluginsdk::LogEntry entry,
                                std::function<void()> delivered) = 0;
};

class JournalReader {
 public:
  JournalReader(pluginsdk::PluginConfig config, Options opts, RunEnv env = {});
  JournalReader(const JournalReader&) = delete;
  JournalReader& operator=(const JournalReader&) = delete;

  // Builds the filter chain, checks the command line, starts the child and
  // hands an entry for each usable line until the output ends (follow off)
  // or Stop. Hand failures are logged and reading goes on.
  platform::Status Run(EntrySink& sink);
  // Ends the child and makes Run return Ok; safe from any thread, at any
  // time (a Stop before Run starts no child).
  void Stop();
  // Writes the cursor of the last delivered record now (the program calls
  // it when it stops, after its client sent what it held).
  platform::Status SaveCursor();

  // The entry for one output line, or none when the line is skipped (empty,
  // no message, the agent's own internal line, refused by the chain).
  // `cursor`, when given, gets the record's cursor ("" for none).
  std::optional<pluginsdk::LogEntry> BuildEntry(std::string_view line, const filters::FilterChain* chain,
                                                std::string* cursor = nullptr) const;

 private:
  void print(std::string_view text) const;
  void log(std::string_view text) const;
  bool stopping() const;

  const pluginsdk::PluginConfig config_;
  const Options opts_;
  const RunEnv env_;

  CursorFile cursor_;
  platform::Context ctx_;  // ends at Stop: a hand waiting for room gives up
  platform::CancelFunc cancel_;

  mutable std::mutex mu_;
  bool stop_ = false;
  platform::ChildProcess* child_ = nullptr;  // while Run holds one
};

// The two reader flavours; they differ only in the client that gets the
// entries.
platform::Status runJournalctlBatch(pluginsdk::BatchClient& client, JournalReader& reader);
platform::Status runJournalctlSimple(LogClient& client, JournalReader& reader);

}  // namespace vembrio::plugins::journald
