// End-to-end run of vembrio-agent-journald through the real agent to the
// test backend, reading a private journald: records written while the
// program runs arrive once, and after a stop by SIGTERM the next start sends
// exactly the records written in between.
#include <signal.h>
#include <stdlib.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/plugins/journald/real_journal.hpp"
#include "tests/e2e/e2e_util.hpp"

namespace vembrio::e2e {
namespace {

constexpr const char* kIdentifier = "vembrio-journald-e2e";

// Messages of the test's identifier as the backend opened them, with counts.
std::map<std::string, int> Arrived(Backend& b) {
  std::map<std::string, int> out;
  auto by_identifier = PayloadsBy(b, "syslog_identifier");
  for (const auto& text : by_identifier[kIdentifier]) ++out[text];
  return out;
}

TEST(JournaldE2E, StopBySignalThenStartAgainSendsEachRecordOnce) {
  std::string why;
  auto journal = plugins::journald::testing::RealJournal::Start(why);
  if (!journal) GTEST_SKIP() << "no journald here: " << why;
  auto send = [&](const std::string& m) {
    ASSERT_TRUE(journal->Send({{"MESSAGE", m}, {"SYSLOG_IDENTIFIER", kIdentifier}}));
  };

  // Both clients the program can use: batching (the default) and not.
  for (const std::string mode : {"batching", "no-batch"}) {
    SCOPED_TRACE(mode);
    WorkDir dir;
    Backend backend;
    dir.WriteConfig(PluginAgentYaml(dir, backend.BaseURL()));
    std::ofstream(dir.File("testing/journald.yaml"))
        << "name: e2e-node\nagent:\n  socket_path: " << dir.File("agent.sock")
        << "\nbatch:\n  max_size: 100\n  flush_interval: 100ms\n";
    Process agent(VEMBRIO_AGENT_BIN, {"-config", "testing/agent.yaml"}, dir.Path());
    ASSERT_TRUE(WaitUntil([&] { return std::filesystem::exists(dir.File("agent.sock")); })) << agent.Output();

    // The program finds "journalctl" on its search path: the wrapper that
    // reads the private journal's files comes first.
    std::filesystem::create_directories(dir.File("bin"));
    std::filesystem::copy_file(journal->Journalctl(), dir.File("bin/journalctl"));
    const char* path = std::getenv("PATH");
    const std::string search = "PATH=" + dir.File("bin") + ":" + (path ? path : "/usr/bin:/bin");
    std::vector<std::string> args{search, VEMBRIO_JOURNALD_BIN, "-config", "testing/journald.yaml",
                                  "-cursor-file", dir.File("state/journald.cursor")};
    if (mode == "no-batch") args.push_back("-no-batch");
    int probes = 0;
    auto start = [&] {
      auto p = std::make_unique<Process>("/usr/bin/env", args, dir.Path());
      // Reading has begun once a record written now arrives.
      const std::string probe = mode + " probe " + std::to_string(++probes);
      EXPECT_TRUE(WaitUntil([&] {
        send(probe);
        return Arrived(backend).count(probe) > 0;
      }, 20s)) << p->Output();
      return p;
    };
    auto stop = [&](Process& p) {
      p.Signal(SIGTERM);
      auto st = p.WaitExit(10s);
      ASSERT_TRUE(st);
      EXPECT_EQ(st->code, 0) << p.Output();
    };

    send(mode + " before the first start");
    auto plugin = start();
    for (const char* m : {" one", " two", " three"}) send(mode + m);
    ASSERT_TRUE(WaitUntil([&] { return Arrived(backend).count(mode + " three") > 0; }, 20s)) << plugin->Output();
    stop(*plugin);

    for (const char* m : {" while stopped 1", " while stopped 2"}) send(mode + m);
    plugin = start();
    send(mode + " after");
    ASSERT_TRUE(WaitUntil([&] { return Arrived(backend).count(mode + " after") > 0; }, 20s)) << plugin->Output();
    stop(*plugin);

    const auto got = Arrived(backend);
    EXPECT_EQ(got.count(mode + " before the first start"), 0u);
    for (const char* m : {" one", " two", " three", " while stopped 1", " while stopped 2", " after"}) {
      EXPECT_EQ(got.count(mode + m) ? got.at(mode + m) : 0, 1) << mode + m;
    }
  }
}

}  // namespace
}  // namespace vembrio::e2e
