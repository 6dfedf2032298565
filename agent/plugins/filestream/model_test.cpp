// A model test of the tailer: a random history of appends, rotations of
// every kind (rename with and without create, dateext, copytruncate,
// delete), restarts of the tailer and spells of an agent that refuses
// everything, run against the real tailer on a real folder. A model of the
// folder (which file holds which lines) says which lines had to arrive:
// every line that is on disk at a moment the tailer could read it and hand
// it to an agent that takes it. Lines destroyed (deleted, truncated away)
// while the tailer was stopped or the agent refused are excused; a line
// destroyed while both were up is waited for first, so it is owed too.
// Checks: every owed line arrives at least once, and the lines of one file
// arrive in the order they were written.
//
// VEMBRIO_TAIL_MODEL_SEED repeats one history; VEMBRIO_TAIL_MODEL_STEPS and
// VEMBRIO_TAIL_MODEL_RUNS make more of them. A failure prints its seed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>

#include "agent/plugins/filestream/filestream.hpp"
#include "agent/shared/pluginsdk/testing/fake_agent.hpp"

namespace vembrio::filestream {
namespace {

namespace stdfs = std::filesystem;
using pluginsdk::testing::WaitUntil;

int64_t EnvInt(const char* name, int64_t fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  return std::strtoll(v, nullptr, 10);
}

class Model {
 public:
  Model(uint64_t seed, std::string dir) : rng_(seed), dir_(std::move(dir)), path_(dir_ + "/app.log") {
    agent_ = std::make_unique<pluginsdk::testing::FakeAgent>(
        pluginsdk::testing::FakeAgentOptions{.connect_client = false});
  }
  ~Model() { Stop(); }

  bool Ready() const { return agent_->Ready(); }

  // Runs `steps` random steps, then brings everything up and waits for the
  // rest. Returns what went wrong, empty when nothing did.
  std::string Run(int steps) {
    Start();
    for (int i = 0; i < steps && problem_.empty(); ++i) Step();
    if (!problem_.empty()) return problem_;
    Refuse(false);
    if (!tailer_) Start();
    Settle(std::chrono::seconds(20));
    if (!problem_.empty()) return problem_;
    return CheckOrder();
  }

  std::string Log() const { return log_; }

 private:
  int Pick(int n) { return static_cast<int>(std::uniform_int_distribution<int>(0, n - 1)(rng_)); }
  void Note(const std::string& what) { log_ += what + "\n"; }

  void Step() {
    const int r = Pick(100);
    if (r < 40) {
      Append(1 + Pick(30));
    } else if (r < 50) {
      RotateNumbered(Pick(2) == 0);
    } else if (r < 56) {
      RotateDated();
    } else if (r < 62) {
      CopyTruncate();
    } else if (r < 67) {
      Delete();
    } else if (r < 71) {
      Truncate();
    } else if (r < 81) {
      if (tailer_) {
        Stop();
      } else {
        Start();
      }
    } else if (r < 88) {
      Refuse(!refusing_);
    } else if (tailer_ && !refusing_) {
      Settle(std::chrono::seconds(10));
    }
  }

  // A new file's lines: F<id>-<n>.
  int NewFile() { return next_file_++; }

  void Append(int n) {
    auto it = disk_.find(path_);
    if (it == disk_.end()) it = disk_.emplace(path_, Content{NewFile(), {}}).first;
    Content& c = it->second;
    std::string text;
    for (int i = 0; i < n; ++i) {
      std::string line = "F" + std::to_string(c.file) + "-" + std::to_string(++written_[c.file]);
      text += line + "\n";
      c.lines.push_back(line);
      owed_.insert(line);
    }
    std::ofstream(path_, std::ios::app | std::ios::binary) << text;
    Note("append " + std::to_string(n) + " to F" + std::to_string(c.file));
  }

  void MoveFile(const std::string& from, const std::string& to) {
    auto node = disk_.extract(from);
    if (node.empty()) return;
    if (disk_.contains(to)) Destroy(to);
    stdfs::rename(from, to);
    node.key() = to;
    disk_.insert(std::move(node));
  }

  void RotateNumbered(bool create) {
    if (!disk_.contains(path_)) return;
    if (disk_.contains(path_ + ".3")) Destroy(path_ + ".3");
    for (int i = 2; i >= 1; --i) MoveFile(path_ + "." + std::to_string(i), path_ + "." + std::to_string(i + 1));
    MoveFile(path_, path_ + ".1");
    if (create) {
      std::ofstream(path_).flush();
      disk_.emplace(path_, Content{NewFile(), {}});
    }
    Note(create ? "rotate by rename, create" : "rotate by rename");
  }

  void RotateDated() {
    if (!disk_.contains(path_)) return;
    MoveFile(path_, path_ + "-" + std::to_string(++dated_));
    Note("rotate to dated name");
  }

  void CopyTruncate() {
    // A copy of content never looked at is no file a running tailer can
    // know of (it is found at the next start): copies are made of content
    // read, as a daily rotation's are.
    if (tailer_ && refusing_) return;
    if (tailer_) Settle(std::chrono::seconds(10));
    auto it = disk_.find(path_);
    if (it == disk_.end()) return;
    const std::string copy = path_ + ".c" + std::to_string(++copies_);
    stdfs::copy_file(path_, copy);
    disk_[copy] = it->second;
    ::truncate(path_.c_str(), 0);
    it->second = Content{NewFile(), {}};
    Note("copytruncate to " + copy);
  }

  // A file's lines go for good: owed only if they could have been taken.
  void Destroy(const std::string& name) {
    if (tailer_ && !refusing_) Settle(std::chrono::seconds(10));
    auto it = disk_.find(name);
    if (it == disk_.end()) return;
    const auto got = Delivered();
    for (const auto& l : it->second.lines) {
      if (!got.contains(l)) owed_.erase(l);
    }
    stdfs::remove(name);
    disk_.erase(it);
  }

  void Delete() {
    if (disk_.empty()) return;
    auto it = disk_.begin();
    std::advance(it, Pick(static_cast<int>(disk_.size())));
    const std::string name = it->first;
    Destroy(name);
    Note("delete " + name);
  }

  void Truncate() {
    auto it = disk_.find(path_);
    if (it == disk_.end()) return;
    if (tailer_ && !refusing_) Settle(std::chrono::seconds(10));
    const auto got = Delivered();
    for (const auto& l : it->second.lines) {
      if (!got.contains(l)) owed_.erase(l);
    }
    ::truncate(path_.c_str(), 0);
    it->second = Content{NewFile(), {}};
    Note("truncate");
  }

  void Start() {
    if (tailer_) return;
    if (!disk_.contains(path_)) {
      // A tailer started on a missing file does not run at all.
      std::ofstream(path_).flush();
      disk_.emplace(path_, Content{NewFile(), {}});
    }
    Options o;
    o.beginning = true;
    o.readers = 2;
    o.state_file = dir_ + "/state/positions";
    o.delete_grace = std::chrono::milliseconds(50);
    pluginsdk::BatchConfig bc = pluginsdk::DefaultBatchConfig();
    bc.FlushInterval = std::chrono::milliseconds(10);
    bc.CloseTimeout = std::chrono::milliseconds(100);
    client_ = pluginsdk::NewBatchUnixClient(agent_->SocketPath(), bc);
    FileList files;
    files.files = {path_};
    auto cfg = pluginsdk::DefaultPluginConfig();
    cfg.Logging.Verbose = EnvInt("VEMBRIO_TAIL_MODEL_VERBOSE", 0) != 0;
    tailer_ = std::make_unique<FileStreamer>(cfg, o, files, std::vector<std::string>{},
                                             client_.get(), nullptr);
    if (auto st = tailer_->Start(); !st) {
      problem_ = "start failed: " + st.error().Message();
      return;
    }
    Note("start");
  }

  void Stop() {
    if (!tailer_) return;
    tailer_->Stop();
    tailer_.reset();
    client_.reset();
    Note("stop");
  }

  void Refuse(bool on) {
    refusing_ = on;
    agent_->Handler().RefuseWith(on ? "queue is full" : "");
    Note(on ? "agent refuses" : "agent takes");
  }

  std::set<std::string> Delivered() const {
    std::set<std::string> out;
    for (const auto& e : agent_->Entries()) out.insert(e.Payload);
    return out;
  }

  // Waits until every owed line arrived.
  void Settle(std::chrono::seconds limit) {
    std::vector<std::string> missing;
    const bool ok = WaitUntil(
        [&] {
          const auto got = Delivered();
          missing.clear();
          for (const auto& l : owed_) {
            if (!got.contains(l)) missing.push_back(l);
          }
          return missing.empty();
        },
        limit);
    if (ok) return;
    problem_ = std::to_string(missing.size()) + " lines never arrived, first " + missing.front() + ", last " +
               missing.back();
  }

  std::string CheckOrder() const {
    std::map<std::string, int64_t> last;
    std::set<std::string> seen;
    for (const auto& e : agent_->Entries()) {
      const std::string& p = e.Payload;
      if (!seen.insert(p).second) continue;  // a repeat after a restart
      const size_t dash = p.rfind('-');
      const std::string file = p.substr(0, dash);
      const int64_t n = std::stoll(p.substr(dash + 1));
      auto [it, fresh] = last.emplace(file, n);
      if (!fresh) {
        if (n <= it->second) return p + " arrived after " + file + "-" + std::to_string(it->second);
        it->second = n;
      }
    }
    return {};
  }

  struct Content {
    int file = 0;
    std::vector<std::string> lines;
  };

  std::mt19937_64 rng_;
  std::string dir_;
  std::string path_;
  std::unique_ptr<pluginsdk::testing::FakeAgent> agent_;
  std::unique_ptr<pluginsdk::BatchClient> client_;
  std::unique_ptr<FileStreamer> tailer_;
  bool refusing_ = false;
  std::map<std::string, Content> disk_;
  std::map<int, int64_t> written_;
  std::set<std::string> owed_;
  int next_file_ = 0;
  int dated_ = 0;
  int copies_ = 0;
  std::string problem_;
  std::string log_;
};

TEST(TailerModelTest, EveryLineThatCouldBeReadArrivesInOrder) {
  const int64_t fixed = EnvInt("VEMBRIO_TAIL_MODEL_SEED", 0);
  const int64_t runs = fixed != 0 ? 1 : EnvInt("VEMBRIO_TAIL_MODEL_RUNS", 3);
  const int steps = static_cast<int>(EnvInt("VEMBRIO_TAIL_MODEL_STEPS", 60));
  for (int64_t run = 0; run < runs; ++run) {
    const uint64_t seed = fixed != 0 ? static_cast<uint64_t>(fixed) : std::random_device{}() | 1;
    const pluginsdk::testing::TempDir tmp;
    const std::string dir = tmp.Path();
    std::string problem;
    std::string log;
    {
      Model m(seed, dir);
      ASSERT_TRUE(m.Ready());
      problem = m.Run(steps);
      log = m.Log();
    }
    stdfs::remove_all(dir);
    EXPECT_TRUE(problem.empty()) << problem << "\nseed " << seed << " (VEMBRIO_TAIL_MODEL_SEED=" << seed
                                 << " repeats it); the history:\n"
                                 << log;
    if (!problem.empty()) return;
  }
}

}  // namespace
}  // namespace vembrio::filestream
