// The journal reader against a real journald and journalctl started for the
// test.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "agent/plugins/journald/journald.hpp"
#include "agent/plugins/journald/real_journal.hpp"
#include "agent/shared/pluginsdk/testing/fake_agent.hpp"

namespace vembrio::plugins::journald {
namespace {

using namespace std::chrono_literals;
using pluginsdk::testing::WaitUntil;

// Runs the journal reader in a thread against the private journald and a fake agent, then checks
// what the agent received. StartReader and StopReader bracket one run of the reader, and a cursor
// file carries the position from one run to the next. Records written by Send carry this
// identifier, so Messages can pick them out from whatever else is in the journal.
constexpr const char* kIdentifier = "vembrio-journal-test";

class RealJournalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    journal_ = testing::RealJournal::Start(why);
    if (!journal_) GTEST_SKIP() << "no journald here: " << why;
    ASSERT_TRUE(agent_.Ready());
    client_ = pluginsdk::NewResilientUnixClient(agent_.SocketPath());
    ASSERT_TRUE(client_->Connect(platform::Context::Background()));
    narrow_ = std::make_unique<SdkClient>(*client_);
  }
  // Also runs after a skipped SetUp, hence the null checks. The reader thread must end first,
  // because it uses the client and the journalctl wrapper in the journal's folder.
  void TearDown() override {
    StopReader();
    if (client_) (void)client_->Close();
    journal_.reset();
  }

  void Send(const std::string& message) {
    ASSERT_TRUE(journal_->Send({{"MESSAGE", message}, {"SYSLOG_IDENTIFIER", kIdentifier}}));
  }

  // Starts the reader as the program does (following, since "now") and
  // returns once it reads: a probe record written after its start arrives.
  void StartReader() {
    auto cfg = pluginsdk::ParsePluginConfig("name: t\n");
    ASSERT_TRUE(cfg);
    Options opts;
    // The same path on each start, so a second reader resumes where the first one saved its
    // cursor.
    opts.cursor_file = journal_->Dir() + "/state/cursor";
    reader_ = std::make_unique<JournalReader>(
        *cfg, opts, RunEnv{.command = journal_->Journalctl(), .log = [this](std::string_view l) {
                             std::lock_guard g(mu_);
                             logged_.emplace_back(l);
                           }});
    done_ = false;
    runner_ = std::jthread([this] {
      EXPECT_TRUE(runJournalctlSimple(*narrow_, *reader_));
      done_ = true;
    });
    // A new number per start: the agent still holds "probe 1" from the first run, so only "probe
    // 2" can prove that the second reader is reading.
    const std::string probe = "probe " + std::to_string(++probes_);
    // The probe is sent again on each poll, since one written before a first reader attaches would
    // not be shown. It may therefore arrive more than once.
    ASSERT_TRUE(WaitUntil([&] {
      Send(probe);
      return Count(probe) > 0;
    }, 10s));
  }
  void StopReader() {
    if (!reader_) return;
    // Stop lets the run in the thread return; the join comes before SaveCursor so that the
    // position no longer moves.
    reader_->Stop();
    runner_.join();
    EXPECT_TRUE(reader_->SaveCursor());
    reader_.reset();
  }

  // How many times each message of the test's identifier arrived.
  std::map<std::string, int> Messages() {
    std::map<std::string, int> out;
    for (const auto& e : agent_.Entries()) {
      auto it = e.Metadata.find("syslog_identifier");
      if (it != e.Metadata.end() && it->second == kIdentifier) ++out[e.Payload];
    }
    return out;
  }
  int Count(const std::string& message) {
    auto m = Messages();
    return m.count(message) ? m.at(message) : 0;
  }

  std::unique_ptr<testing::RealJournal> journal_;
  pluginsdk::testing::FakeAgent agent_{{.connect_client = false}};
  std::unique_ptr<pluginsdk::ResilientClient> client_;
  std::unique_ptr<SdkClient> narrow_;
  std::unique_ptr<JournalReader> reader_;
  std::jthread runner_;
  std::atomic<bool> done_{false};
  int probes_ = 0;
  std::mutex mu_;
  std::vector<std::string> logged_;
};

TEST_F(RealJournalTest, WholeRecordsOnceEachAcrossRestartsAndOverLongOnesSkipped) {
  for (int i = 0; i < 12; ++i) Send("old " + std::to_string(i));
  StartReader();

  const std::string long_text(10000, 'L');           // longer than journalctl's default field limit
  const std::string too_long(kMaxLineBytes + 1, 'T');  // a record no request could hold
  Send("first");
  Send(long_text);
  Send(too_long);
  Send("second");
  // "second" was written after the over-long record, so its arrival shows that the reader got past
  // it.
  ASSERT_TRUE(WaitUntil([&] { return Count("second") > 0; }, 10s));
  EXPECT_FALSE(done_) << "an over-long record does not end the reader";
  StopReader();

  // Written while the program is down: the next start sends exactly these.
  for (int i = 0; i < 3; ++i) Send("while stopped " + std::to_string(i));
  StartReader();
  ASSERT_TRUE(WaitUntil([&] { return Count("while stopped 2") > 0; }, 10s));
  Send("last");
  ASSERT_TRUE(WaitUntil([&] { return Count("last") > 0; }, 10s));
  StopReader();

  const auto got = Messages();
  for (int i = 0; i < 12; ++i) EXPECT_EQ(got.count("old " + std::to_string(i)), 0u) << "no replay at the start";
  for (const std::string m : {"first", "second", "while stopped 0", "while stopped 1", "while stopped 2", "last"}) {
    // The agent's entries span both runs, so 2 would mean a replay after the restart and 0 a lost
    // record.
    EXPECT_EQ(Count(m), 1) << m << ": once";
  }
  EXPECT_EQ(Count(long_text), 1) << "a long message keeps its text";
  EXPECT_EQ(Count(too_long), 0);
  std::lock_guard g(mu_);
  // One line over both runs: the restart did not meet the skipped record again.
  EXPECT_EQ(std::count(logged_.begin(), logged_.end(), "Skipped a journal record longer than 1048576 bytes"), 1);
}

}  // namespace
}  // namespace vembrio::plugins::journald
