// End-to-end runs of vembrio-filestream through the real agent to the test
// backend: every line written arrives once, in order per file, across
// partial writes, rotation by rename, copytruncate, truncation and a burst.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/e2e_util.hpp"

namespace vembrio::e2e {
namespace {

void WritePluginYaml(const WorkDir& dir, const std::vector<std::string>& files) {
  std::string y = "name: e2e-node\nagent:\n  socket_path: " + dir.File("agent.sock") +
                  "\nbatch:\n  max_size: 100\n  flush_interval: 100ms\nlogging:\n  labels:\n    env: e2e\n"
                  "plugin:\n  state_file: " + dir.File("positions") + "\n  files:\n";
  for (const auto& f : files) y += "    - {file: " + dir.File(f) + ", source: " + f + ", tags: [t1]}\n";
  std::ofstream(dir.File("testing/filestream.yaml")) << y;
}

void Append(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::app | std::ios::binary) << text;
}

std::string Seq(const std::string& file, int i) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s-%06d", file.c_str(), i);
  return buf;
}

std::string Lines(const std::string& file, int from, int to) {
  std::string out;
  for (int i = from; i <= to; ++i) out += Seq(file, i) + "\n";
  return out;
}

// Payload texts in arrival order, grouped by the file they came from.
std::map<std::string, std::vector<std::string>> ByFile(Backend& b) { return PayloadsBy(b, "log_source"); }

std::vector<std::string> Expected(const std::string& file, int from, int to) {
  std::vector<std::string> out;
  for (int i = from; i <= to; ++i) out.push_back(Seq(file, i));
  return out;
}

struct Stack {
  WorkDir dir;
  Backend backend;
  std::unique_ptr<Process> agent;
  std::unique_ptr<Process> plugin;

  explicit Stack(const std::vector<std::string>& files) {
    dir.WriteConfig(PluginAgentYaml(dir, backend.BaseURL()));
    for (const auto& f : files) Append(dir.File(f), "");
    WritePluginYaml(dir, files);
    agent = std::make_unique<Process>(VEMBRIO_AGENT_BIN, std::vector<std::string>{"-config", "testing/agent.yaml"},
                                      dir.Path());
    EXPECT_TRUE(WaitUntil([&] { return std::filesystem::exists(dir.File("agent.sock")); })) << agent->Output();
    // From the beginning: lines written before the first pass count too.
    plugin = std::make_unique<Process>(
        VEMBRIO_FILESTREAM_BIN, std::vector<std::string>{"-config", "testing/filestream.yaml", "-beginning"},
        dir.Path());
  }
  size_t Arrived(const std::string& file) { return ByFile(backend)[file].size(); }
};

TEST(FileStreamE2E, RotationTruncationAndPartialLinesLoseNothing) {
  Stack s({"app", "copy", "trunc"});
  const std::string app = s.dir.File("app"), copy = s.dir.File("copy"), trunc = s.dir.File("trunc");

  // Partial writes: the line is sent only once its line feed is there.
  Append(app, Lines("app", 1, 20) + "app-0000");
  Append(copy, Lines("copy", 1, 30));
  Append(trunc, Lines("trunc", 1, 10));
  std::this_thread::sleep_for(std::chrono::milliseconds(150));  // let a pass see the partial line
  Append(app, "21\n");
  ASSERT_TRUE(WaitUntil([&] { return s.Arrived("app") == 21; }, std::chrono::seconds(10))) << s.plugin->Output();
  // The test's own files hold no key the programs do not know.
  EXPECT_FALSE(s.plugin->Printed("unknown key")) << s.plugin->Output();
  EXPECT_FALSE(s.agent->Printed("unknown key")) << s.agent->Output();

  // Rotation by rename: a line still reaches the old file, then the new
  // file is created and written.
  std::filesystem::rename(app, app + ".1");
  Append(app + ".1", Lines("app", 22, 25));
  Append(app, Lines("app", 26, 40));

  // copytruncate: copy, truncate, a first short write is seen as a
  // truncation, then more follows.
  ASSERT_TRUE(WaitUntil([&] { return s.Arrived("copy") == 30; }));
  std::filesystem::copy_file(copy, copy + ".1");
  ASSERT_EQ(::truncate(copy.c_str(), 0), 0);
  Append(copy, Lines("copy", 31, 31));
  ASSERT_TRUE(WaitUntil([&] { return s.Arrived("copy") == 31; }));
  Append(copy, Lines("copy", 32, 60));

  // Plain truncation and a fresh start.
  ASSERT_TRUE(WaitUntil([&] { return s.Arrived("trunc") == 10; }));
  { std::ofstream(trunc, std::ios::trunc) << Lines("trunc", 11, 12); }
  ASSERT_TRUE(WaitUntil([&] { return s.Arrived("trunc") == 12; }));

  ASSERT_TRUE(WaitUntil([&] { return s.Arrived("app") == 40 && s.Arrived("copy") == 60; }))
      << s.plugin->Output();
  auto got = ByFile(s.backend);
  EXPECT_EQ(got["app"], Expected("app", 1, 40));
  EXPECT_EQ(got["copy"], Expected("copy", 1, 60));
  EXPECT_EQ(got["trunc"], Expected("trunc", 1, 12));

  // One entry's vocabulary, as the backend opened it.
  const std::string first = s.backend.Payloads().front();
  for (const char* key : {R"("source":"filestream")", R"("env":"e2e")", R"("tags":"t1")", R"("tag_0":"t1")",
                          R"("source_type":"plugin")", R"("line_number":")"}) {
    EXPECT_NE(first.find(key), std::string::npos) << key << " in " << first;
  }

  s.plugin->Signal(SIGTERM);
  auto st = s.plugin->WaitExit(std::chrono::seconds(10));
  ASSERT_TRUE(st);
  EXPECT_EQ(st->code, 0) << s.plugin->Output();
  EXPECT_TRUE(s.plugin->Printed("Shutting down file streamer..."));
}

TEST(FileStreamE2E, TenMegabyteBurstArrivesOnceInOrder) {
  Stack s({"burst"});
  const std::string path = s.dir.File("burst");
  constexpr int kLines = 10240;  // lines of 1 KiB: 10 MiB in one write
  std::string text;
  text.reserve(kLines * 1024);
  for (int i = 1; i <= kLines; ++i) {
    std::string line = Seq("burst", i) + " ";
    line.resize(1023, 'x');
    text += line + "\n";
  }
  Append(path, text);
  ASSERT_TRUE(WaitUntil([&] { return s.backend.Stat("entries") >= kLines; }, std::chrono::seconds(40)))
      << "arrived: " << s.backend.Stat("entries") << "\n" << s.plugin->Output();
  auto got = ByFile(s.backend)["burst"];
  ASSERT_EQ(got.size(), static_cast<size_t>(kLines));
  for (int i = 0; i < kLines; ++i) {
    ASSERT_EQ(got[i].substr(0, 12), Seq("burst", i + 1)) << "at " << i;
  }
}

// The agent and backend stay up while the plugin is stopped and started
// again over one state file.
struct Restartable {
  WorkDir dir;
  Backend backend;
  std::unique_ptr<Process> agent;
  std::unique_ptr<Process> plugin;

  explicit Restartable(const std::string& plugin_section) {
    dir.WriteConfig(PluginAgentYaml(dir, backend.BaseURL()));
    std::ofstream(dir.File("testing/filestream.yaml"))
        << "name: e2e-node\nagent:\n  socket_path: " << dir.File("agent.sock")
        << "\nbatch:\n  max_size: 100\n  flush_interval: 100ms\nplugin:\n  state_file: " << dir.File("positions")
        << "\n" << plugin_section;
    agent = std::make_unique<Process>(VEMBRIO_AGENT_BIN, std::vector<std::string>{"-config", "testing/agent.yaml"},
                                      dir.Path());
    EXPECT_TRUE(WaitUntil([&] { return std::filesystem::exists(dir.File("agent.sock")); })) << agent->Output();
  }
  void Start() {
    plugin = std::make_unique<Process>(
        VEMBRIO_FILESTREAM_BIN,
        std::vector<std::string>{"-config", "testing/filestream.yaml", "-beginning", "-verbose"}, dir.Path());
    EXPECT_TRUE(WaitUntil([&] { return plugin->Printed("Started watching file"); }, std::chrono::seconds(20)))
        << plugin->Output();
  }
  void Stop() {
    plugin->Signal(SIGTERM);
    auto st = plugin->WaitExit(std::chrono::seconds(15));
    ASSERT_TRUE(st);
    EXPECT_EQ(st->code, 0) << plugin->Output();
  }
};

// Payloads that begin with `tag` + "-", in arrival order.
std::vector<std::string> Tagged(Backend& b, const std::string& tag) {
  std::vector<std::string> out;
  for (auto& [key, payloads] : PayloadsBy(b, "source_name")) {
    for (auto& p : payloads) {
      if (p.starts_with(tag + "-")) out.push_back(p);
    }
  }
  return out;
}

// Rotated by rename twice while the plugin was stopped: every line of each
// of the three generations arrives, once, oldest generation first.
TEST(FileStreamE2E, RestartAfterTwoRenamesDeliversEveryGeneration) {
  Restartable r("  files:\n    - " + std::string("app.log") + "\n");
  const std::string app = r.dir.File("app.log");
  Append(app, Lines("a", 1, 200));
  r.Start();
  ASSERT_TRUE(WaitUntil([&] { return Tagged(r.backend, "a").size() == 200; }, std::chrono::seconds(20)))
      << r.plugin->Output();
  r.Stop();
  Append(app, Lines("a", 201, 300));
  std::filesystem::rename(app, app + ".1");
  Append(app, Lines("b", 1, 100));
  std::filesystem::rename(app + ".1", app + ".2");
  std::filesystem::rename(app, app + ".1");
  Append(app, Lines("c", 1, 100));
  r.Start();
  ASSERT_TRUE(WaitUntil([&] { return r.backend.Payloads().size() >= 500; }, std::chrono::seconds(20)))
      << r.backend.Payloads().size() << "\n" << r.plugin->Output();
  r.Stop();
  EXPECT_EQ(Tagged(r.backend, "a"), Expected("a", 1, 300));
  EXPECT_EQ(Tagged(r.backend, "b"), Expected("b", 1, 100)) << "the middle generation";
  EXPECT_EQ(Tagged(r.backend, "c"), Expected("c", 1, 100));
  EXPECT_EQ(r.backend.Payloads().size(), 500u) << "each line once";
}

// Two files whose names are not valid UTF-8, across a restart: every line
// arrives, and the backend tells the two files apart by their path.
TEST(FileStreamE2E, NamesThatAreNotUtf8StayApartAcrossARestart) {
  Restartable r("  patterns:\n    - '" + std::string("logs/log-*.txt") + "'\n");
  std::filesystem::create_directories(r.dir.File("logs"));
  const std::string ff = r.dir.File("logs/log-\xff.txt"), fe = r.dir.File("logs/log-\xfe.txt");
  Append(ff, Lines("ff", 1, 100));
  Append(fe, Lines("fe", 1, 40));
  r.Start();
  ASSERT_TRUE(WaitUntil([&] { return r.backend.Payloads().size() >= 140; }, std::chrono::seconds(20)))
      << r.plugin->Output();
  r.Stop();
  Append(ff, Lines("ff", 101, 160));
  Append(fe, Lines("fe", 41, 60));
  r.Start();
  ASSERT_TRUE(WaitUntil([&] { return r.backend.Payloads().size() >= 220; }, std::chrono::seconds(20)))
      << r.backend.Payloads().size() << "\n" << r.plugin->Output();
  r.Stop();
  auto by_path = PayloadsBy(r.backend, "file_path");
  ASSERT_EQ(by_path.size(), 2u) << "two distinct file paths";
  EXPECT_EQ(by_path["logs/log-\\xFF.txt"], Expected("ff", 1, 160));
  EXPECT_EQ(by_path["logs/log-\\xFE.txt"], Expected("fe", 1, 60));
  auto by_name = PayloadsBy(r.backend, "filename");
  EXPECT_EQ(by_name["log-\\xFF.txt"].size(), 160u);
  EXPECT_EQ(by_name["log-\\xFE.txt"].size(), 60u);
}

TEST(FileStreamE2E, CommandLine) {
  WorkDir dir;
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* printed;
  };
  const Case cases[] = {
      {{"-version"}, 0, "Vembrio Agent - File Stream Plugin v1.0.0"},
      {{"--help"}, 0, "USAGE:"},
      {{"-h"}, 0, "-files"},
      {{"-bogus"}, 2, "flag provided but not defined: -bogus"},
      {{"-config", "testing/none.yaml"}, 1, "Failed to load config file: config file not found: testing/none.yaml"},
      {{"-config", "/etc/passwd"}, 1, "Failed to load config file: invalid config file path: "},
      {{}, 1, "No files or patterns specified. Use -files or -patterns flags, or configure in YAML"},
      {{"-files", dir.File("missing.log")}, 1, "Failed to start streaming: no files are being watched"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0]);
    Process p(VEMBRIO_FILESTREAM_BIN, c.args, dir.Path());
    auto st = p.WaitExit(std::chrono::seconds(10));
    ASSERT_TRUE(st);
    EXPECT_EQ(st->code, c.status) << p.Output();
    EXPECT_TRUE(WaitUntil([&] { return p.Printed(c.printed); }, std::chrono::seconds(2))) << p.Output();
  }
}

}  // namespace
}  // namespace vembrio::e2e
