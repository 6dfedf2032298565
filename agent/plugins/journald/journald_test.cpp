/*
 * Checks the plugin from its single functions up to whole runs against a fake agent. The table
 * tests feed inputs to the priority map, the argument builder and its check, the decoder, the
 * entry builder, the filter setup and the batch options, and start no child. The JournalRun tests
 * put a shell script in the place of journalctl, run it through one of the two clients and compare
 * what the agent received, which arguments the script saw and which cursor was saved. Argument
 * lists are compared in order, so moving an option in the builder shows up here.
 */
#include "agent/plugins/journald/journald.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "agent/shared/pluginsdk/testing/fake_agent.hpp"
#include "agent/shared/pluginsdk/testing/config.hpp"

namespace vembrio::plugins::journald {
namespace {

using namespace std::chrono_literals;
using pluginsdk::testing::WaitUntil;
using Meta = std::map<std::string, std::string>;

pluginsdk::PluginConfig Config(std::string_view yaml = "name: node-a\n") { return pluginsdk::testing::ConfigFromYaml(yaml); }

// "_CURSOR" has one underscore and is not the key the decoder looks for, so this record carries no
// cursor.
constexpr std::string_view kNginxRecord =
    R"({"__REALTIME_TIMESTAMP":"1700000000000000","MESSAGE":"GET / 200","PRIORITY":"3",)"
    R"("SYSLOG_IDENTIFIER":"nginx","_SYSTEMD_UNIT":"nginx.service","_HOSTNAME":"web1","_PID":"42",)"
    R"("_UID":"33","_GID":"33","_COMM":"nginx","_EXE":"/usr/sbin/nginx","_BOOT_ID":"b1",)"
    R"("_MACHINE_ID":"m1","_TRANSPORT":"stdout","_CURSOR":"ignored"})";

// BuildEntry puts these three on each entry it returns, decoded or not, so the expected maps start
// from them.
const Meta kBase = {{"source_type", "plugin"}, {"source_name", "journald"}, {"component", "journald"}};

Meta With(Meta extra) {
  Meta m = kBase;
  for (auto& [k, v] : extra) m[k] = v;
  return m;
}

TEST(Priority, MapsSyslogSeverityToLevel) {
  struct Case {
    std::string priority;
    int64_t level;
  };
  // "8" fails on range, and "10", " 3", "-1" and "err" fail on length; each falls back to 7. A
  // valid digit gives itself plus one, so "7" gives 8, one above the fallback.
  const Case cases[] = {{"0", 1}, {"3", 4}, {"6", 7}, {"7", 8}, {"10", 7}, {"8", 7},
                        {"err", 7}, {"", 7}, {" 3", 7}, {"-1", 7}};
  for (const auto& c : cases) EXPECT_EQ(PriorityToLevel(c.priority), c.level) << "'" << c.priority << "'";
}

TEST(CommandLine, BuiltFromOptionsAndChecked) {
  const std::string cursor = "s=739ad463;i=4;b=6c7c6013;m=30f9;t=5db0b6a8;x=8f1e3b";
  struct Case {
    Options opts;
    std::string cursor;
    std::vector<std::string> args;
    std::string error;  // empty: valid
  };
  // Fields left out of an initialiser keep their defaults, so {} means follow on and since "now",
  // which yields -f and --lines=0. Argument numbers in errors count from zero: the unit "a;reboot"
  // is number 2, after -f and -u. "s=1;reboot" passes because it has the form of a cursor, and the
  // semicolon rule is not applied to cursors.
  const Case cases[] = {
      {{}, "", {"-f", "--lines=0", "-o", "json", "--no-pager", "--all"}, ""},
      {{.since = "10 minutes ago", .follow = false}, "",
       {"--since", "10 minutes ago", "-o", "json", "--no-pager", "--all"}, ""},
      {{.follow = false}, "", {"-o", "json", "--no-pager", "--all"}, ""},
      {{.unit = " nginx ", .priority = "err", .since = ""}, "",
       {"-f", "-u", " nginx ", "-p", "err", "--lines=0", "-o", "json", "--no-pager", "--all"}, ""},
      {{.unit = "a;reboot"}, "",
       {"-f", "-u", "a;reboot", "--lines=0", "-o", "json", "--no-pager", "--all"},
       "potentially dangerous character in argument 2: a;reboot"},
      {{.priority = "--evil"}, "", {"-f", "-p", "--evil", "--lines=0", "-o", "json", "--no-pager", "--all"},
       ""},  // a value, not an option
      {{.since = "1 hour ago"}, cursor, {"-f", "--after-cursor", cursor, "-o", "json", "--no-pager", "--all"}, ""},
      {{}, "s=1;reboot", {"-f", "--after-cursor", "s=1;reboot", "-o", "json", "--no-pager", "--all"}, ""},
      {{}, "x;rm -rf /", {"-f", "--after-cursor", "x;rm -rf /", "-o", "json", "--no-pager", "--all"},
       "invalid journal cursor in argument 2: x;rm -rf /"},
  };
  for (const auto& c : cases) {
    auto args = BuildJournalArgs(c.opts, c.cursor);
    EXPECT_EQ(args, c.args);
    auto st = validateJournalArgs(args);
    EXPECT_EQ(st ? std::string() : st.error().Message(), c.error);
  }

  struct Raw {
    std::vector<std::string> args;
    std::string error;
  };
  // These lists do not come from the builder and reach the other branches of the check. --output
  // takes a value, so the "-x" after it passes, whereas after --lines it is judged as an option.
  const Raw raw[] = {
      {{"--file", "/etc/shadow"}, "disallowed argument: --file"},
      {{"--lines", "-x"}, "disallowed argument: -x"},  // --lines takes no value here
      {{"--output", "-x"}, ""},
      {{"plain", "--all", "--no-full"}, ""},
      {{"-u", "x", "y|z"}, "potentially dangerous character in argument 2: y|z"},
      {{"a&b"}, "potentially dangerous character in argument 0: a&b"},
      {{"--lines=0", "--output=json"}, ""},
      {{"--file=/etc/shadow"}, "disallowed argument: --file=/etc/shadow"},
      {{"--after-cursor=s=1"}, "disallowed argument: --after-cursor=s=1"},
      {{"--lines=0;x"}, "potentially dangerous character in argument 0: --lines=0;x"},
      {{"--after-cursor"}, ""},
  };
  for (const auto& r : raw) {
    auto st = validateJournalArgs(r.args);
    EXPECT_EQ(st ? std::string() : st.error().Message(), r.error) << r.args[0];
  }
}

TEST(Decode, RecordOrWholeLine) {
  struct Case {
    std::string line;
    bool record;
    std::string message;
    std::string unit;
  };
  // An undecodable line comes back whole as the message, which is why those rows repeat their
  // input. One wrong field is enough: a numeric PRIORITY rejects a record whose MESSAGE is fine.
  // The lower-case row shows that keys match without regard to case. In the longer byte row 233
  // becomes the three bytes EF BF BD, so the text has 3 + 3 + 2 = 8 bytes; the length is given
  // because the zero byte would otherwise end the string.
  const Case cases[] = {
      {std::string(kNginxRecord), true, "GET / 200", "nginx.service"},
      {R"({"message":"lower-case key","_systemd_unit":"u"})", true, "lower-case key", "u"},
      {R"({"PRIORITY":"6"})", true, "", ""},
      {"plain text", false, "plain text", ""},
      {R"(["MESSAGE","x"])", false, R"(["MESSAGE","x"])", ""},
      {R"({"MESSAGE":"x","PRIORITY":3})", false, R"({"MESSAGE":"x","PRIORITY":3})", ""},
      // Values journalctl writes as byte arrays: not UTF-8, or with control bytes.
      {R"({"MESSAGE":[104,105],"_SYSTEMD_UNIT":"u"})", true, "hi", "u"},
      {R"({"MESSAGE":[99,97,102,233,0,1],"_SYSTEMD_UNIT":[98,255]})", true,
       std::string("caf\xEF\xBF\xBD\0\x01", 8), "b\xEF\xBF\xBD"},
      {R"({"MESSAGE":["first","second"]})", true, "first", ""},
      {R"({"MESSAGE":[[104,105],[120]]})", true, "hi", ""},
      {R"({"MESSAGE":[]})", true, "", ""},
      {R"({"MESSAGE":null})", true, "", ""},
      {R"({"MESSAGE":[104,256]})", false, R"({"MESSAGE":[104,256]})", ""},
      {R"({"MESSAGE":[[[1]]]})", false, R"({"MESSAGE":[[[1]]]})", ""},
      {R"({"MESSAGE":{"a":1}})", false, R"({"MESSAGE":{"a":1}})", ""},
  };
  for (const auto& c : cases) {
    ProcessedLine p = processJSONEntryStructured(c.line);
    EXPECT_EQ(p.record.has_value(), c.record) << c.line;
    EXPECT_EQ(p.message, c.message) << c.line;
    if (p.record) {
      EXPECT_EQ(p.record->SystemdUnit, c.unit);
    }
  }
}

TEST(Entries, BuiltFromLinesWithGuardLabelsAndFilters) {
  struct Case {
    std::string name;
    std::string yaml;
    std::string line;
    bool sent;
    int64_t level = 7;
    // When a row that is sent leaves this empty, its metadata is not compared.
    Meta meta = {};
  };
  // Carries both the marker and the agent's unit. Two rows below have only one half of that pair
  // and are sent, which shows that neither is enough alone.
  const std::string agent_internal =
      R"({"MESSAGE":"queue flushed [VEMBRIO-INTERNAL]","_SYSTEMD_UNIT":"vembrio-agent.service"})";
  // Levels are priority plus one, so min_level 4 with include keeps priority 3 (level 4) and drops
  // priority 4 (level 5). The regex rows turn on the spelling of the field: the metadata key is
  // "unit", so "Unit" finds nothing, and an include rule without a match drops the record. The
  // label with an empty value must not show up as a key.
  const Case cases[] = {
      {"record", "name: a\n", std::string(kNginxRecord), true, 4,
       With({{"unit", "nginx.service"}, {"syslog_identifier", "nginx"}, {"hostname", "web1"}, {"pid", "42"},
             {"uid", "33"}, {"gid", "33"}, {"executable", "/usr/sbin/nginx"}, {"boot_id", "b1"},
             {"machine_id", "m1"}, {"transport", "stdout"}})},
      {"debug priority", "name: a\n", R"({"MESSAGE":"m","PRIORITY":"7"})", true, 8, kBase},
      {"empty line", "name: a\n", "", false},
      {"no message", "name: a\n", R"({"PRIORITY":"3"})", false},
      {"empty message", "name: a\n", R"({"MESSAGE":""})", false},
      {"not json, labels kept", "name: a\nlogging:\n  labels: {env: prod, empty: ''}\n", "kernel: oops", true, 7,
       With({{"env", "prod"}})},
      {"agent internal by unit", "name: a\n", agent_internal, false},
      {"agent internal by identifier", "name: a\n",
       R"({"MESSAGE":"x [VEMBRIO-INTERNAL]","SYSLOG_IDENTIFIER":"vembrio-agent"})", false},
      {"agent internal by command", "name: a\n", R"({"MESSAGE":"[VEMBRIO-INTERNAL] y","_COMM":"vembrio-agent"})",
       false},
      {"agent line without marker", "name: a\n", R"({"MESSAGE":"started","_COMM":"vembrio-agent"})", true, 7, kBase},
      {"marker from another unit", "name: a\n",
       R"({"MESSAGE":"x [VEMBRIO-INTERNAL]","_SYSTEMD_UNIT":"other.service","_COMM":"vembrio-agent2"})", true, 7,
       With({{"unit", "other.service"}})},
      {"label replaces hostname", "name: a\nlogging:\n  labels: {hostname: override}\n",
       R"({"MESSAGE":"m","_HOSTNAME":"web1"})", true, 7, With({{"hostname", "override"}})},
      {"regex on unit passes", "name: a\nplugin:\n  filters: [{type: regex, field: unit, pattern: '^nginx'}]\n",
       std::string(kNginxRecord), true, 4},
      {"regex on Unit misses the key", "name: a\nplugin:\n  filters: [{type: regex, field: Unit, pattern: nginx}]\n",
       std::string(kNginxRecord), false},
      {"level filter keeps severe", "name: a\nplugin:\n  filters: [{type: level, min_level: 4, action: include}]\n",
       R"({"MESSAGE":"m","PRIORITY":"3"})", true, 4, kBase},
      {"level filter drops warning", "name: a\nplugin:\n  filters: [{type: level, min_level: 4, action: include}]\n",
       R"({"MESSAGE":"m","PRIORITY":"4"})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pluginsdk::PluginConfig cfg = Config(c.yaml);
    auto chain = createFilterChain(cfg);
    ASSERT_TRUE(chain);
    JournalReader r(cfg, Options{});
    auto e = r.BuildEntry(c.line, *chain ? &**chain : nullptr);
    ASSERT_EQ(e.has_value(), c.sent);
    if (!e) continue;
    EXPECT_EQ(e->Source, "journald");
    EXPECT_EQ(e->EntryType, 1);
    EXPECT_EQ(e->PayloadType, "generic");
    EXPECT_TRUE(e->Timestamp.has_value());
    EXPECT_EQ(e->LogLevel, c.level);
    if (!c.meta.empty()) {
      EXPECT_EQ(e->Metadata, c.meta);
    }
    EXPECT_TRUE(e->Validate());
  }
}

TEST(Entries, VerboseLinesTellWhatHappened) {
  std::string out;
  pluginsdk::PluginConfig cfg =
      Config("name: a\nlogging: {verbose: true}\nplugin:\n  filters: [{type: regex, pattern: drop, action: exclude}]\n");
  auto chain = createFilterChain(cfg);
  ASSERT_TRUE(chain && *chain);
  JournalReader r(cfg, Options{}, RunEnv{.print = [&](std::string_view s) { out += s; }});
  EXPECT_TRUE(r.BuildEntry(R"({"MESSAGE":"keep me"})", &**chain));
  EXPECT_FALSE(r.BuildEntry(R"({"MESSAGE":"drop me"})", &**chain));
  // The excluded record shows up twice, because its first line is printed before the chain is
  // asked.
  EXPECT_EQ(out, "Processing: keep me\nProcessing: drop me\nFiltered out: drop me\n");
}

TEST(FilterConfig, OnlyUsableLevelAndRegexElementsMakeAChain) {
  struct Case {
    std::string plugin;  // the plugin map, YAML
    size_t filters;      // 0: no chain
    std::string error;
    int64_t min_level = 0;
  };
  // A count of 0 stands for no chain at all, not for an empty one. "Level" is passed over since
  // type names are compared exactly. Error numbers count only the kept filters, so in the last row
  // the sample element is left out and the second regex is filter 1.
  const Case cases[] = {
      {"{}", 0, ""},
      {"{filters: yes}", 0, ""},
      {"{filters: []}", 0, ""},
      {"{filters: [{type: sample, rate: 0.5}, {type: Level, min_level: 3}, plain, [1]]}", 0, ""},
      {"{filters: [{type: level, min_level: 4, max_level: 2}]}", 1, "", 4},
      {"{filters: [{type: level, min_level: '4'}]}", 1, "", 0},  // text is not a whole number
      {"{filters: [{type: level, action: 7}, {type: regex, pattern: a}]}", 2, "", 0},
      {"{filters: [{type: regex, pattern: '('}]}", 0, "invalid regex pattern in filter 0: "},
      {"{filters: [{type: sample}, {type: regex, pattern: ok}, {type: regex, pattern: '[z-a]'}]}", 0,
       "invalid regex pattern in filter 1: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.plugin);
    auto chain = createFilterChain(Config("name: a\nplugin: " + c.plugin + "\n"));
    if (!c.error.empty()) {
      ASSERT_FALSE(chain);
      EXPECT_TRUE(chain.error().Message().starts_with(c.error)) << chain.error().Message();
      continue;
    }
    ASSERT_TRUE(chain) << chain.error().Message();
    ASSERT_EQ(chain->has_value() ? (*chain)->Filters().size() : 0u, c.filters);
    if (c.filters == 0) continue;
    const auto& f = (*chain)->Filters()[0];
    EXPECT_EQ(f.MinLevel, c.min_level);
    EXPECT_EQ(f.MaxLevel, 0) << "max_level is not read";
    // None of these rows gives a usable action, so "include" was filled in when the chain was
    // built.
    EXPECT_EQ(f.Action, "include");
  }
}

TEST(BatchOptions, ActOnlyWhenChanged) {
  struct Case {
    Options opts;
    bool enabled;
    int64_t max_size;
    platform::Duration flush;
  };
  // The configuration sets max_size to 10. The first row keeps it although batch_size is 100,
  // because 100 is the option's default. The second changes only the size; the third changes the
  // interval and turns batching off while the 10 stays.
  const Case cases[] = {
      {{}, true, 10, 5s},
      {{.batch_size = 150}, true, 150, 5s},
      {{.flush_interval = 2s, .no_batch = true}, false, 10, 2s},
  };
  for (const auto& c : cases) {
    pluginsdk::PluginConfig cfg = Config("name: a\nbatch: {max_size: 10}\n");
    ApplyBatchOptions(cfg, c.opts);
    EXPECT_EQ(cfg.Batch.Enabled, c.enabled);
    EXPECT_EQ(cfg.Batch.MaxSize, c.max_size);
    EXPECT_EQ(cfg.Batch.FlushInterval, c.flush);
  }
}

// GoogleTest builds a new fixture for each test, so each one has a fake agent object of its own.
// The script, its recorded arguments and the cursor file are kept below dir_.
class JournalRun : public ::testing::Test {
 protected:
  void SetUp() override {
    // A failed ASSERT in SetUp keeps the test body from running, so no test goes on with an agent
    // that is not up.
    ASSERT_TRUE(agent_.Ready());
    dir_ = agent_.Dir();
    socket_ = agent_.SocketPath();
  }

  // A stand-in journalctl: records its arguments, prints `output`, then
  // runs `tail` (an exit status, or an exec that keeps it running).
  std::string FakeJournalctl(const std::string& output, const std::string& tail = "exit 0") {
    // The output goes through a file and cat so that quotes, backslashes and carriage returns
    // reach the reader unchanged.
    std::ofstream(dir_ + "/output.jsonl", std::ios::binary) << output;
    const std::string path = dir_ + "/journalctl";
    // The shell's printf repeats its format for each argument, giving one per line. The file is
    // truncated on every start and written before any output, so it describes the latest run, and
    // its existence proves that the script ran.
    std::ofstream(path) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << dir_ << "/args'\ncat '" << dir_
                        << "/output.jsonl'\n" << tail << "\n";
    ::chmod(path.c_str(), 0755);
    return path;
  }
  std::vector<std::string> ArgsSeen() {
    std::ifstream in(dir_ + "/args");
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  pluginsdk::PluginConfig Cfg(std::string extra = "") {
    return Config("name: node-a\nagent: {socket_path: '" + socket_ + "'}\n" + extra);
  }
  // The options with the cursor kept in the test's folder.
  Options Local(Options o) {
    // Without this the reader would use the default path outside the test's folder.
    o.cursor_file = dir_ + "/state/journald.cursor";
    return o;
  }
  // One run with the reconnecting client; `logged` gets the reader's
  // reports.
  platform::Status RunSimple(const std::string& cmd, const Options& opts, std::vector<std::string>* logged = nullptr) {
    auto client = pluginsdk::NewResilientUnixClient(socket_);
    if (auto st = client->Connect(platform::Context::Background()); !st) return st;
    SdkClient narrow(*client);
    RunEnv env{.command = cmd};
    if (logged != nullptr) env.log = [logged](std::string_view l) { logged->emplace_back(l); };
    JournalReader reader(Cfg(), Local(opts), env);
    auto st = runJournalctlSimple(narrow, reader);
    // Comes after the run because SaveCursor writes what was delivered until then. SimpleSink
    // reports delivery inside Hand, so no callback is pending here.
    if (st) st = reader.SaveCursor();
    (void)client->Close();
    return st;
  }
  std::string SavedCursor() {
    std::ifstream in(dir_ + "/state/journald.cursor");
    std::string line;
    std::getline(in, line);
    return line;
  }

  // The agent's intake with a recording handler; the test dials its own clients.
  pluginsdk::testing::FakeAgent agent_{{.connect_client = false}};
  std::string dir_, socket_;
};

TEST_F(JournalRun, BatchingClientDeliversEveryRecordEvenPastOneHundred) {
  std::string output;
  for (int i = 0; i < 150; ++i) {
    output += R"({"MESSAGE":"line )" + std::to_string(i) + R"(","PRIORITY":"2","_SYSTEMD_UNIT":"app.service"})" "\n";
  }
  // Adds a bare CR LF, an empty line and a line that is no JSON. The first two give no entry and
  // the last gives "not json" without its carriage return, which makes 150 + 1 = 151 entries.
  output += "\r\n\nnot json\r\n";
  const std::string cmd = FakeJournalctl(output);

  // With an hour between flushes the timer plays no part: 150 entries fill a batch, and the one
  // left over is sent by the time Close returns.
  Options opts = Local({.follow = false, .batch_size = 150, .flush_interval = 1h});
  pluginsdk::PluginConfig cfg = Cfg("logging: {labels: {dc: eu1}}\n");
  // Has to come before ToBatchConfig, which takes the changed values to the client.
  ApplyBatchOptions(cfg, opts);
  auto client = pluginsdk::NewBatchUnixClient(cfg.Agent.SocketPath, cfg.ToBatchConfig());
  JournalReader reader(cfg, opts, RunEnv{.command = cmd});
  auto st = runJournalctlBatch(*client, reader);
  ASSERT_TRUE(st) << st.error().Message();
  ASSERT_TRUE(client->Close());

  EXPECT_EQ(ArgsSeen(), (std::vector<std::string>{"-o", "json", "--no-pager", "--all"}));
  const auto got = agent_.Entries();
  ASSERT_EQ(got.size(), 151u) << "a batch-size above 100 must not lose full batches";
  for (int i = 0; i < 150; ++i) {
    const auto& e = got[i];
    EXPECT_EQ(e.Payload, "line " + std::to_string(i));
    EXPECT_EQ(e.Source, "journald");
    EXPECT_EQ(e.PayloadType, "generic");
    EXPECT_EQ(e.LogLevel, 3);
    EXPECT_EQ(e.Metadata, With({{"unit", "app.service"}, {"dc", "eu1"}}));
  }
  const auto& last = got[150];
  EXPECT_EQ(last.Payload, "not json");
  EXPECT_EQ(last.LogLevel, 7);
  EXPECT_EQ(last.Metadata, With({{"dc", "eu1"}}));
}

TEST_F(JournalRun, ReconnectingClientSendsEachEntryAndStopEndsAFollowingChild) {
  // exec replaces the shell, so the SIGTERM from Stop reaches the sleeping process itself and not
  // a shell that waits for it.
  const std::string cmd = FakeJournalctl(std::string(kNginxRecord) + "\n", "exec sleep 30");
  auto client = pluginsdk::NewResilientUnixClient(socket_);
  ASSERT_TRUE(client->Connect(platform::Context::Background()));
  SdkClient narrow(*client);
  JournalReader reader(Cfg(), Local({.unit = "nginx.service", .since = "1 hour ago"}), RunEnv{.command = cmd});

  // Starts as a failure so that a run which did not finish cannot pass for a good one.
  platform::Status result = platform::Fail("not finished");
  std::atomic<bool> done{false};
  // Declared after everything it uses: if an assertion leaves the test early, the thread is joined
  // before the reader and the client are destroyed.
  std::jthread run([&] {
    result = runJournalctlSimple(narrow, reader);
    done = true;
  });
  ASSERT_TRUE(WaitUntil([&] { return agent_.Entries().size() == 1; }));
  EXPECT_FALSE(done) << "with follow on the reader keeps reading";
  reader.Stop();
  ASSERT_TRUE(WaitUntil([&] { return done.load(); }));
  run.join();
  EXPECT_TRUE(result) << result.error().Message();
  (void)client->Close();

  // An explicit since takes the place of --lines=0, and no cursor has been saved yet, so
  // --after-cursor does not appear either.
  EXPECT_EQ(ArgsSeen(), (std::vector<std::string>{"-f", "-u", "nginx.service", "--since", "1 hour ago", "-o",
                                                  "json", "--no-pager", "--all"}));
  const auto got = agent_.Entries();
  EXPECT_EQ(agent_.Handler().Batches().size(), 0u);
  EXPECT_EQ(got[0].Payload, "GET / 200");
  EXPECT_EQ(got[0].LogLevel, 4);
  EXPECT_EQ(got[0].Metadata.at("hostname"), "web1");
}

TEST_F(JournalRun, FailuresAreReportedAndUnsafeCommandsNeverStart) {
  struct Case {
    std::string name;
    std::string output, tail, extra_yaml;
    Options opts;
    std::string command;  // empty: the stand-in
    std::string error;    // prefix
    bool started;
  };
  // The first three rows fail before a child exists, each one step later than the row before:
  // filter chain, argument check, program lookup. The last row starts the script, and its exit
  // status 3 becomes the error although its output ended normally.
  const Case cases[] = {
      {"bad filter", "", "exit 0", "plugin: {filters: [{type: regex, pattern: '('}]}\n", {.follow = false}, "",
       "failed to create filter chain: invalid regex pattern in filter 0: ", false},
      {"dangerous unit", "", "exit 0", "", {.unit = "x;rm -rf /"}, "",
       "invalid journalctl command arguments: potentially dangerous character in argument 2: x;rm -rf /", false},
      {"not found", "", "exit 0", "", {.follow = false}, "no-such-journalctl-here",
       "failed to start journalctl: ", false},
      {"unsuccessful exit", R"({"MESSAGE":"m"})" "\n", "exit 3", "", {.follow = false}, "",
       "journalctl exited with error: exit status 3", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A file left by an earlier row would claim a start that did not happen.
    std::filesystem::remove(dir_ + "/args");
    std::string cmd = FakeJournalctl(c.output, c.tail);
    if (!c.command.empty()) cmd = c.command;
    // The test does not connect this client. A hand that fails is only logged by Run, so it cannot
    // take the place of the error looked for.
    auto client = pluginsdk::NewResilientUnixClient(socket_);
    SdkClient narrow(*client);
    JournalReader reader(Cfg(c.extra_yaml), Local(c.opts), RunEnv{.command = cmd});
    auto st = runJournalctlSimple(narrow, reader);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Message().starts_with(c.error)) << st.error().Message();
    EXPECT_EQ(std::filesystem::exists(dir_ + "/args"), c.started);
    (void)client->Close();
  }
}

// A record the agent could never take must not end the program: every
// later start would meet it again.
TEST_F(JournalRun, OverLongRecordIsSkippedAndReadingGoesOn) {
  // The JSON around the text adds 12 + 2 bytes, so the line has 1048576 + 14 = 1048590 bytes, more
  // than the 1048575 that fit.
  const std::string long_line = R"({"MESSAGE":")" + std::string(kMaxLineBytes, 'x') + R"("})";
  const std::string cmd = FakeJournalctl(R"({"MESSAGE":"before"})" "\n" + long_line + "\n" +
                                         R"({"MESSAGE":"after"})" "\n");
  std::vector<std::string> logged;
  auto st = RunSimple(cmd, {.follow = false}, &logged);
  ASSERT_TRUE(st) << st.error().Message();
  const auto got = agent_.Entries();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Payload, "before");
  EXPECT_EQ(got[1].Payload, "after");
  // Exactly one report is expected: the rest of the long line must not come out as further lines.
  EXPECT_EQ(logged, std::vector<std::string>{"Skipped a journal record longer than 1048576 bytes"});
}

// The cursor of the last record the agent took is kept and the next start
// begins after it; records without a cursor and skipped ones do not move it.
TEST_F(JournalRun, NextStartResumesAfterTheLastRecordTheAgentTook) {
  // The third record has an empty message and makes no entry; the fourth makes an entry but has no
  // cursor. Neither moves the position, so it stays at i=2 although i=3 was read.
  const std::string output = R"({"MESSAGE":"one","__CURSOR":"s=a;i=1"})" "\n"
                             R"({"MESSAGE":"two","__CURSOR":"s=a;i=2"})" "\n"
                             R"({"MESSAGE":"","__CURSOR":"s=a;i=3"})" "\n"
                             R"({"MESSAGE":"no cursor"})" "\n";
  // The script prints the same records whatever it is asked for, so both runs end at i=2. What
  // differs is the command line: the second run finds a cursor and leaves since out.
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    auto st = RunSimple(FakeJournalctl(output), {.since = "1 hour ago", .follow = false});
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_EQ(SavedCursor(), "s=a;i=2");
    const std::vector<std::string> want =
        run == 0 ? std::vector<std::string>{"--since", "1 hour ago", "-o", "json", "--no-pager", "--all"}
                 : std::vector<std::string>{"--after-cursor", "s=a;i=2", "-o", "json", "--no-pager", "--all"};
    EXPECT_EQ(ArgsSeen(), want);
  }
  struct stat st{};
  ASSERT_EQ(::stat((dir_ + "/state").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u) << "a private state folder";

  // A file that holds no cursor is ignored (and reported), never passed on.
  std::ofstream(dir_ + "/state/journald.cursor") << "--file=/etc/shadow\n";
  std::vector<std::string> logged;
  // since is at its default "now" and follow is off, so with the file's content refused no
  // starting point is left in the arguments.
  ASSERT_TRUE(RunSimple(FakeJournalctl(""), {.follow = false}, &logged));
  EXPECT_EQ(ArgsSeen(), (std::vector<std::string>{"-o", "json", "--no-pager", "--all"}));
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_TRUE(logged[0].starts_with("Ignoring journal cursor file ")) << logged[0];
}

TEST_F(JournalRun, CursorMovesOnlyWhenTheAgentTookTheRecord) {
  const std::string cmd = FakeJournalctl(R"({"MESSAGE":"one","__CURSOR":"s=b;i=1"})" "\n"
                                         R"({"MESSAGE":"two","__CURSOR":"s=b;i=2"})" "\n");
  // The agent is not there yet.
  const std::string later = dir_ + "/later.sock";
  pluginsdk::BatchConfig batching = pluginsdk::DefaultBatchConfig();
  batching.FlushInterval = 5ms;
  auto client = pluginsdk::NewBatchUnixClient(later, batching);
  JournalReader reader(Cfg(), Local({.since = "1 hour ago", .follow = false}), RunEnv{.command = cmd});
  // Run succeeds without an agent because failed deliveries do not end it; the records wait in the
  // batching client.
  ASSERT_TRUE(runJournalctlBatch(*client, reader));
  ASSERT_TRUE(reader.SaveCursor());
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/state/journald.cursor")) << "nothing was taken yet";

  ASSERT_EQ(::symlink(socket_.c_str(), later.c_str()), 0);  // the agent comes
  // Sends the held records through the link, and their callbacks then advance the cursor. The
  // reader has to be alive at this point, since the callbacks write into it.
  ASSERT_TRUE(client->Flush());
  ASSERT_TRUE(reader.SaveCursor());
  EXPECT_EQ(SavedCursor(), "s=b;i=2");
  EXPECT_EQ(agent_.Entries().size(), 2u);
  (void)client->Close();
}

}  // namespace
}  // namespace vembrio::plugins::journald
