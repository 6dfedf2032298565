/*
 * Turns the output of a journalctl child into agent log entries and moves the saved journal
 * position only as records are delivered. A run loads the cursor, builds and checks the argument
 * list, starts the child, then takes each output line through decoding, metadata, labels and
 * filters before handing the entry to a sink. The sink passes the delivery callback on to its
 * client or runs it itself. One thread does the reading; the stop flag and the child pointer are
 * shared with Stop under a mutex, and a cancelled context ends a hand that is waiting.
 */
#include "agent/plugins/journald/journald.hpp"

#include <algorithm>
#include <csignal>
#include <cstdio>

#include <fmt/format.h>

#include "agent/shared/platform/json.hpp"
#include "agent/shared/platform/lines.hpp"
#include "agent/shared/platform/log.hpp"

namespace vembrio::plugins::journald {

using platform::Error;
using platform::Fail;
using platform::Status;
namespace json = boost::json;

pluginsdk::PluginInfo Info() {
  return {std::string(kProgram), std::string(kPluginName), std::string(kTitle)};
}

void DefineOptions(platform::OptionSet& set, Options& opts) {
  set.String("unit", &opts.unit, "Filter by systemd unit");
  set.String("priority", &opts.priority, "Filter by priority (0-7 or emerg..debug)");
  set.String("since", &opts.since, "Show entries since (e.g., '10 minutes ago')");
  set.Bool("follow", &opts.follow, "Follow journal in real-time");
  set.Int("batch-size", &opts.batch_size, "Number of messages to batch before sending");
  set.Duration("flush-interval", &opts.flush_interval, "Maximum time between batch flushes");
  set.Bool("no-batch", &opts.no_batch, "Disable batching and send messages immediately");
  set.String("cursor-file", &opts.cursor_file,
             "File that keeps the journal position of the last record sent (empty: none)");
}

void ApplyBatchOptions(pluginsdk::PluginConfig& config, const Options& opts) {
  if (opts.batch_size != 100) config.Batch.MaxSize = opts.batch_size;
  if (opts.flush_interval != platform::Duration(std::chrono::seconds(5))) {
    config.Batch.FlushInterval = opts.flush_interval;
  }
  if (opts.no_batch) config.Batch.Enabled = false;
}

std::string showHelpText(const pluginsdk::Frame& frame) {
  std::string text = frame.HelpHeader();
  text += fmt::format(
      "\nDESCRIPTION:\n"
      "    Reads the systemd journal through journalctl (JSON output) and forwards\n"
      "    each record to the Vembrio agent as one log entry: the message as payload,\n"
      "    the syslog priority as log level, unit, identifier, host, process, user,\n"
      "    group, executable, boot, machine and transport as metadata.\n"
      "\nPRIORITY LEVELS:\n"
      "    0 emerg, 1 alert, 2 crit, 3 err, 4 warning, 5 notice, 6 info, 7 debug\n"
      "\nEXAMPLES:\n"
      "    {0}\n"
      "    {0} -unit nginx.service -priority err\n"
      "    {0} -since '10 minutes ago' -follow=false\n"
      "    {0} -no-batch -verbose\n",
      frame.Info().Program);
  return text;
}

std::string BannerTail(const pluginsdk::PluginConfig& config, const Options& opts) {
  std::string out = fmt::format("Node ID: {}\n", config.Name);
  if (!opts.unit.empty()) out += fmt::format("Filtering by unit: {}\n", opts.unit);
  if (!opts.priority.empty()) out += fmt::format("Filtering by priority: {}\n", opts.priority);
  return out;
}

int64_t PriorityToLevel(std::string_view priority) {
  // The length test keeps out "10" and " 3", so a single digit remains: "3" gives 3 + 1 = 4. Names
  // such as "err" are not translated here and end up as info, like an empty value.
  if (priority.size() == 1 && priority[0] >= '0' && priority[0] <= '7') return priority[0] - '0' + 1;
  return pluginsdk::LevelInfo;
}

namespace {

// Entry i here and entry i of kRecordFields belong to the same field, so a key is added, moved or
// removed in both tables. A swap in one of them still compiles and would put one field's text into
// another.
constexpr std::string_view kRecordKeys[] = {
    "__REALTIME_TIMESTAMP", "MESSAGE", "PRIORITY", "SYSLOG_IDENTIFIER", "_SYSTEMD_UNIT",
    "_HOSTNAME",            "_PID",    "_UID",     "_GID",              "_COMM",
    "_EXE",                 "_BOOT_ID", "_MACHINE_ID", "_TRANSPORT",    "__CURSOR"};
constexpr size_t kRecordFieldCount = std::size(kRecordKeys);

// The explicit size makes an extra member a compile error, but a missing one would leave a null
// member pointer for DecodeRecord to write through.
std::string JournalEntry::*const kRecordFields[kRecordFieldCount] = {
    &JournalEntry::Timestamp, &JournalEntry::Message,   &JournalEntry::Priority, &JournalEntry::SyslogIdentifier,
    &JournalEntry::SystemdUnit, &JournalEntry::Hostname, &JournalEntry::PID,      &JournalEntry::UID,
    &JournalEntry::GID,       &JournalEntry::Comm,      &JournalEntry::Exe,      &JournalEntry::BootID,
    &JournalEntry::MachineID, &JournalEntry::TransportType, &JournalEntry::Cursor};

// A field's value as text. journalctl writes a value that is not valid
// UTF-8 (or holds control bytes) as an array of byte numbers, and a field
// given several times as an array of its values, the first of which is
// taken; bytes that are not UTF-8 become U+FFFD.
platform::Result<std::string> FieldText(const json::value& v, bool nested = false) {
  if (v.is_string()) {
    const json::string& s = v.get_string();
    return std::string(s.data(), s.size());
  }
  if (v.is_null()) return std::string();  // a value journalctl left out
  if (!v.is_array()) return Fail("a non-text value");
  const json::array& a = v.get_array();
  if (a.empty()) return std::string();
  // The first element picks the reading: a number means bytes, anything else a repeated field.
  // Only one level of repetition is followed, so [[104,105],[120]] gives "hi" while [[[1]]] is
  // refused.
  if (!a.front().is_number()) {
    if (nested) return Fail("a non-text value");
    return FieldText(a.front(), true);
  }
  // The bytes are gathered before the UTF-8 check because one character may span several elements.
  // [99,97,102,233] becomes "caf" plus U+FFFD, as 233 alone is no complete sequence.
  std::string bytes;
  bytes.reserve(a.size());
  for (const auto& b : a) {
    auto n = platform::GetStrictInt(b);
    if (!n || *n < 0 || *n > 255) return Fail("a byte array with a value that is not a byte");
    bytes.push_back(static_cast<char>(*n));
  }
  return platform::ValidUtf8(bytes);
}

// One field that FieldText refuses fails the whole record, so a numeric PRIORITY sends the caller
// back to the raw line. An absent key is no error and leaves its member empty, the same as a null
// value.
platform::Result<JournalEntry> DecodeRecord(std::string_view line) {
  auto doc = platform::ParseJson(line);
  if (!doc) return Fail(doc.error());
  if (!doc->is_object()) return Fail("journal line is not a JSON object");
  // These point into doc, which has to stay alive and unchanged until the loop has taken the
  // texts.
  const json::value* found[kRecordFieldCount] = {};
  platform::FindFields(doc->as_object(), kRecordKeys, found);
  JournalEntry rec;
  for (size_t i = 0; i < kRecordFieldCount; ++i) {
    if (found[i] == nullptr) continue;
    auto text = FieldText(*found[i]);
    if (!text) return Fail(fmt::format("journal field {} holds {}", kRecordKeys[i], text.error().Message()));
    rec.*kRecordFields[i] = std::move(*text);
  }
  return rec;
}

// Any one of the three fields is enough, and the comparison is exact: "vembrio-agent2" does not
// match. A match alone drops nothing, as BuildEntry also asks for the internal marker.
bool IsAgentOwnRecord(const JournalEntry& r) {
  return r.SystemdUnit == "vembrio-agent.service" || r.SyslogIdentifier == "vembrio-agent" ||
         r.Comm == "vembrio-agent";
}

void SetIfNotEmpty(std::map<std::string, std::string>& m, const char* key, const std::string& value) {
  if (!value.empty()) m[key] = value;
}

}  // namespace

ProcessedLine processJSONEntryStructured(std::string_view line) {
  auto rec = DecodeRecord(line);
  if (!rec) {
    platform::log::Printf("Failed to parse JSON entry: {}", rec.error());
    return {std::string(line), std::nullopt};
  }
  // Copied, not moved: the record goes to the caller with its own Message still filled.
  std::string message = rec->Message;
  return {std::move(message), std::move(*rec)};
}

// Each option value is an argument of its own right after its option, the layout
// validateJournalArgs walks. The starting points exclude each other: with a cursor and a since of
// "1 hour ago", only --after-cursor is emitted.
std::vector<std::string> BuildJournalArgs(const Options& opts, std::string_view cursor) {
  std::vector<std::string> args;
  if (opts.follow) args.emplace_back("-f");
  if (!opts.unit.empty()) {
    args.emplace_back("-u");
    args.push_back(opts.unit);
  }
  if (!opts.priority.empty()) {
    args.emplace_back("-p");
    args.push_back(opts.priority);
  }
  if (!cursor.empty()) {
    args.emplace_back("--after-cursor");
    args.emplace_back(cursor);
  } else if (!opts.since.empty() && opts.since != "now") {
    args.emplace_back("--since");
    args.push_back(opts.since);
  } else if (opts.follow) {
    // Following starts with the last ten records otherwise: sent again at
    // every start.
    args.emplace_back("--lines=0");
  }
  // Without --all, fields over 4096 bytes come out as null: their text lost.
  args.insert(args.end(), {"-o", "json", "--no-pager", "--all"});
  return args;
}

// Walks the list as a small state machine: an argument is a cursor, the value of the option before
// it, a plain word or an option, and the two flags carry that from one round to the next. The
// first refusal ends the walk.
Status validateJournalArgs(const std::vector<std::string>& args) {
  static constexpr std::string_view kAllowed[] = {
      "--follow", "--output", "--unit",        "--identifier", "--priority",      "--since",    "--user",
      "--system", "--lines",  "--all",         "--catalog",    "--no-hostname",   "--no-full",  "--output-fields",
      "--no-pager", "-f",     "-u",            "-p",           "-o",              "--after-cursor"};
  // An allowed option missing from this list has the argument after it judged on its own:
  // "--lines", "-x" is refused because of "-x".
  static constexpr std::string_view kTakesValue[] = {"-u",         "-p",       "-o",       "--since",
                                                     "--unit",     "--priority", "--output", "--after-cursor"};
  bool value_due = false;
  bool cursor_due = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // A cursor holds ";" by nature; no shell ever sees it, and it must look
    // like a cursor to pass.
    if (cursor_due) {
      if (!IsJournalCursor(a)) return Fail(fmt::format("invalid journal cursor in argument {}: {}", i, a));
      value_due = cursor_due = false;
      continue;
    }
    // Runs before the value check so that option values are scanned too: "-f", "-u", "a;reboot"
    // fails at argument 2.
    if (a.find_first_of(";|&") != std::string::npos) {
      return Fail(fmt::format("potentially dangerous character in argument {}: {}", i, a));
    }
    // A value is not looked up as an option, so a priority of "--evil" passes as the text that
    // belongs to -p.
    if (value_due) {
      value_due = false;
      continue;
    }
    if (!a.starts_with('-')) continue;
    // "--name=value" is the long option with its value attached.
    const std::string_view name = a.starts_with("--") ? std::string_view(a).substr(0, a.find('=')) : a;
    // Only long options are split at "=", so "-u=x" is looked up as it stands and refused.
    // --after-cursor is accepted only in its two-argument form, because IsJournalCursor looks at
    // the value just there.
    if (std::find(std::begin(kAllowed), std::end(kAllowed), name) == std::end(kAllowed) ||
        (name == "--after-cursor" && name.size() != a.size())) {
      return Fail(fmt::format("disallowed argument: {}", a));
    }
    if (name.size() != a.size()) continue;
    value_due = std::find(std::begin(kTakesValue), std::end(kTakesValue), a) != std::end(kTakesValue);
    cursor_due = a == "--after-cursor";
  }
  return platform::Ok();
}

// Has three outcomes: an error when the chain cannot be built, an empty optional when nothing
// usable is configured, and a chain. Run ends on the first and works without filtering on the
// second.
platform::Result<std::optional<filters::FilterChain>> createFilterChain(const pluginsdk::PluginConfig& config) {
  auto it = config.Plugin.find("filters");
  if (it == config.Plugin.end() || !it->value().is_array()) return std::nullopt;
  // A missing key and a value of another kind both read as "", so "action: 7" counts as no action.
  auto text = [](const json::object& o, std::string_view key) -> std::string {
    auto f = o.find(key);
    if (f == o.end() || !f->value().is_string()) return {};
    const json::string& s = f->value().get_string();
    return std::string(s.data(), s.size());
  };
  std::vector<filters::Filter> list;
  // Elements that are no object or have another type are passed over. Positions in errors from
  // NewFilterChain therefore count the kept filters: with a sample element, a good regex and a bad
  // one, the bad one is filter 1.
  for (const json::value& v : it->value().get_array()) {
    if (!v.is_object()) continue;
    const json::object& o = v.get_object();
    const std::string type = text(o, "type");
    filters::Filter f;
    f.Action = text(o, "action");
    if (type == filters::FilterTypeLevel) {
      f.Type = type;
      if (auto m = o.find("min_level"); m != o.end()) {
        if (m->value().is_int64()) f.MinLevel = m->value().get_int64();
      }
    } else if (type == filters::FilterTypeRegex) {
      f.Type = type;
      f.Pattern = text(o, "pattern");
      f.Field = text(o, "field");
    } else {
      continue;
    }
    list.push_back(std::move(f));
  }
  if (list.empty()) return std::nullopt;
  auto chain = filters::NewFilterChain(std::move(list));
  if (!chain) return Fail(chain.error());
  return std::optional<filters::FilterChain>(std::move(*chain));
}

// Members are initialised in the order of their declaration, which matters here: cursor_ takes its
// path from opts_, not from the moved-out parameter, and its callback goes through log(), which
// uses env_. The callback captures this, so it is tied to this one object.
JournalReader::JournalReader(pluginsdk::PluginConfig config, Options opts, RunEnv env)
    : config_(std::move(config)),
      opts_(std::move(opts)),
      env_(std::move(env)),
      cursor_(opts_.cursor_file, [this](std::string_view line) { log(line); }),
      ctx_(platform::Context::Background()) {
  auto [ctx, cancel] = platform::Context::WithCancel(platform::Context::Background());
  ctx_ = ctx;
  cancel_ = cancel;
}

void JournalReader::print(std::string_view text) const {
  if (env_.print) {
    env_.print(text);
    return;
  }
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void JournalReader::log(std::string_view text) const {
  if (env_.log) {
    env_.log(text);
    return;
  }
  platform::log::Printf("{}", text);
}

platform::Status JournalReader::SaveCursor() { return cursor_.Save(); }

bool JournalReader::stopping() const {
  // std::mutex is not recursive, so this must not be called with mu_ already held.
  std::lock_guard g(mu_);
  return stop_;
}

void JournalReader::Stop() {
  cancel_();
  std::lock_guard g(mu_);
  // The flag and the child pointer are handled under one lock. Either Stop finds the child and
  // signals it here, or Run finds stop_ set when it registers the child and signals it there.
  stop_ = true;
  if (child_ != nullptr) (void)child_->Kill(SIGTERM);
}

std::optional<pluginsdk::LogEntry> JournalReader::BuildEntry(std::string_view line, const filters::FilterChain* chain,
                                                             std::string* cursor) const {
  // Run reuses one string for all lines. Without the reset, a line with no record would carry the
  // cursor of the line before it.
  if (cursor != nullptr) cursor->clear();
  if (line.empty()) return std::nullopt;
  ProcessedLine p = processJSONEntryStructured(line);
  if (cursor != nullptr && p.record) *cursor = p.record->Cursor;
  if (p.message.empty()) return std::nullopt;
  const bool verbose = config_.Logging.Verbose;
  if (verbose) print(fmt::format("Processing: {}\n", p.message));

  pluginsdk::LogEntry e = pluginsdk::NewLogEntry(p.message);
  e.Source = kSource;
  e.EntryType = pluginsdk::TypeLog;
  e.Metadata["source_type"] = "plugin";
  e.Metadata["source_name"] = std::string(kSource);
  e.Metadata["component"] = std::string(kSource);
  if (p.record) {
    const JournalEntry& r = *p.record;
    e.LogLevel = PriorityToLevel(r.Priority);
    // Both halves are needed: other lines of the agent are still forwarded, and so is the marker
    // when another unit writes it.
    if (IsAgentOwnRecord(r) && p.message.find(kInternalMarker) != std::string::npos) return std::nullopt;
    SetIfNotEmpty(e.Metadata, "unit", r.SystemdUnit);
    SetIfNotEmpty(e.Metadata, "syslog_identifier", r.SyslogIdentifier);
    SetIfNotEmpty(e.Metadata, "hostname", r.Hostname);
    SetIfNotEmpty(e.Metadata, "pid", r.PID);
    SetIfNotEmpty(e.Metadata, "uid", r.UID);
    SetIfNotEmpty(e.Metadata, "gid", r.GID);
    SetIfNotEmpty(e.Metadata, "executable", r.Exe);
    SetIfNotEmpty(e.Metadata, "boot_id", r.BootID);
    SetIfNotEmpty(e.Metadata, "machine_id", r.MachineID);
    SetIfNotEmpty(e.Metadata, "transport", r.TransportType);
  }
  // Labels come after the journal fields and win over them: a label hostname=override replaces
  // "web1". An empty label neither adds a key nor removes one.
  for (const auto& [k, v] : config_.Logging.Labels) {
    if (!v.empty()) e.Metadata[k] = v;
  }
  // Comes last so that the rules see metadata and labels as they would be sent.
  if (chain != nullptr) {
    filters::FilterLogEntry fe{e.Payload, e.EntryType, e.Source, e.LogLevel, e.Timestamp,
                               e.PayloadType, e.Metadata, ""};
    if (!chain->ShouldProcess(fe)) {
      if (verbose) print(fmt::format("Filtered out: {}\n", p.message));
      return std::nullopt;
    }
  }
  return e;
}

// Setup failures return before a child exists. After that, a read error or an unsuccessful exit
// gives an error, while Stop gives Ok whatever the child did. Records that could not be handed
// over do not change the result.
Status JournalReader::Run(EntrySink& sink) {
  auto chain = createFilterChain(config_);
  if (!chain) return Fail(platform::Wrap("failed to create filter chain", chain.error()));
  const filters::FilterChain* chain_ptr = *chain ? &**chain : nullptr;

  std::vector<std::string> args = BuildJournalArgs(opts_, cursor_.Load());
  if (auto st = validateJournalArgs(args); !st) {
    return Fail(platform::Wrap("invalid journalctl command arguments", st.error()));
  }
  if (stopping()) return platform::Ok();

  auto path = platform::LookPath(env_.command);
  if (!path) return Fail(platform::Wrap("failed to start journalctl", path.error()));
  platform::ProcessOptions po;
  po.path = *path;
  po.args = std::move(args);
  po.stdout_mode = platform::Stdio::kPipe;
  po.stderr_mode = platform::Stdio::kNull;
  auto started = platform::ChildProcess::Start(po);
  if (!started) return Fail(platform::Wrap("failed to start journalctl", started.error()));
  // Destroying the object kills and reaps a child that is still running, so
  // no way out of this function leaves it behind.
  std::unique_ptr<platform::ChildProcess> child = std::move(*started);
  {
    // A Stop that ran after the check above found child_ null and had nothing to signal, so the
    // flag is read again under the same lock.
    std::lock_guard g(mu_);
    child_ = child.get();
    if (stop_) (void)child_->Kill(SIGTERM);
  }
  // Declared after child and so destroyed before it: child_ is null by the time the process object
  // goes away, and Stop cannot reach a destroyed one.
  struct Release {
    JournalReader* r;
    ~Release() {
      std::lock_guard g(r->mu_);
      r->child_ = nullptr;
    }
  } release{this};

  // kMaxLineBytes counts the line feed and the limit given here does not, so the longest text is
  // 1048575 bytes.
  auto reader = platform::LineReader::ForFd(child->StdoutFd(), kMaxLineBytes - 1);
  std::optional<Error> read_error;
  std::string cursor;
  while (!stopping()) {
    // Called each round, also after a wait without output, so a cursor that the batching client
    // delivers late is still picked up while the journal is quiet.
    cursor_.SaveIfDue();
    // A bounded wait so Stop is seen even when a descendant of the child
    // keeps the pipe open after the child itself has ended.
    auto line = reader.Next(platform::DeadlineAfter(std::chrono::milliseconds(200)));
    if (!line) {
      if (line.error().Is(platform::ErrTimeout())) continue;
      read_error = line.error();
      break;
    }
    if (line->kind == platform::LineReader::Kind::kEof) break;
    if (line->kind == platform::LineReader::Kind::kTooLong) {
      // One record the agent could not take anyway must not stop the rest
      // (nor, as the next start would meet it again, every later start).
      log(fmt::format("Skipped a journal record longer than {} bytes", kMaxLineBytes));
      continue;
    }
    auto entry = BuildEntry(line->text, chain_ptr, &cursor);
    if (!entry) continue;
    std::function<void()> delivered;
    // The cursor is captured by value, since the next line overwrites the string while a batch may
    // still be waiting. The callback also uses this reader, which must outlive the callbacks a
    // client still holds.
    if (!cursor.empty()) delivered = [this, cursor] { cursor_.Delivered(cursor); };
    if (auto st = sink.Hand(ctx_, std::move(*entry), std::move(delivered)); !st) {
      if (stopping()) break;
      platform::log::Printf("Failed to send journal message: {}", st.error());
    }
  }
  // Tested before the read error and again after Wait: once Stop has signalled the child, a broken
  // read or an exit by SIGTERM is no failure.
  if (stopping()) return platform::Ok();
  if (read_error) return Fail(platform::Wrap("error reading journalctl output", *read_error));

  auto status = child->Wait();
  if (stopping()) return platform::Ok();
  if (!status) return Fail(platform::Wrap("journalctl exited with error", status.error()));
  if (!status->Success()) return Fail(platform::Wrap("journalctl exited with error", Error(status->String())));
  return platform::Ok();
}

namespace {

// The reconnecting client answers each request: a sent entry is delivered.
class SimpleSink final : public EntrySink {
 public:
  explicit SimpleSink(LogClient& client) : client_(client) {}
  Status Hand(const platform::Context&, pluginsdk::LogEntry entry, std::function<void()> delivered) override {
    auto st = client_.SendLogEntry(entry);
    // Runs on the reading thread before Hand returns, and only on success, so a failed entry does
    // not advance the cursor.
    if (st && delivered) delivered();
    return st;
  }

 private:
  LogClient& client_;
};

// The batching client reports each delivery from its sender thread.
class BatchSink final : public EntrySink {
 public:
  explicit BatchSink(pluginsdk::BatchClient& client) : client_(client) {}
  Status Hand(const platform::Context& ctx, pluginsdk::LogEntry entry, std::function<void()> delivered) override {
    return client_.Add(ctx, std::move(entry), std::move(delivered));
  }

 private:
  pluginsdk::BatchClient& client_;
};

}  // namespace

Status runJournalctlBatch(pluginsdk::BatchClient& client, JournalReader& reader) {
  BatchSink sink(client);
  // The sink may end with this call: callbacks still held by the client refer to the reader, not
  // to the sink.
  return reader.Run(sink);
}

Status runJournalctlSimple(LogClient& client, JournalReader& reader) {
  SimpleSink sink(client);
  return reader.Run(sink);
}

}  // namespace vembrio::plugins::journald
