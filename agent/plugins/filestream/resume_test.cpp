/*
 * Checks where reading goes on after a stop. A simulated file system gets files and saved
 * positions, is changed as rotation tools would change it, and is then handed to PlanResume, whose
 * steps are compared with what should be read. One test walks fixed histories with known steps and
 * lost counts; another makes random histories and judges the plan by the lines it would deliver.
 * The last two do without the simulation: one writes a position file to disk and reads it back,
 * the other checks how names with invalid UTF-8 are written out.
 */
#include "agent/plugins/filestream/resume.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <set>

#include "agent/plugins/filestream/filestream.hpp"
#include "agent/plugins/filestream/sim_fs.hpp"
#include "agent/shared/pluginsdk/testing/fake_agent.hpp"

namespace vembrio::filestream {
namespace {

using testing::SimFs;

constexpr const char* kLog = "/var/log/app.log";

// Both ends are included. Lines("a", 1, 10) is nine lines of 4 bytes and one of 5, 41 bytes in
// all, so an offset of 20 stands just after a-5.
std::string Lines(const std::string& tag, int from, int to) {
  std::string out;
  for (int i = from; i <= to; ++i) out += tag + "-" + std::to_string(i) + "\n";
  return out;
}

// Where a restart reads from, after what happened while stopped.
TEST(ResumePlanTest, EveryFileOfThePathIsFoundOldestFirst) {
  struct Want {
    std::string file;
    int64_t offset;
  };
  struct Case {
    const char* name;
    // Before the save: the files there, and the positions saved.
    std::function<std::vector<FilePosition>(SimFs&)> before;
    std::function<void(SimFs&)> stopped;  // while stopped
    std::vector<Want> want;
    int64_t lost = 0;
  };
  const std::string a = Lines("a", 1, 10);
  auto one = [&](SimFs& fs) {
    fs.Append(kLog, a);
    return std::vector<FilePosition>{fs.PositionOf(kLog, 20)};
  };
  const Case cases[] = {
      {"nothing happened", one, [](SimFs& fs) { fs.Append(kLog, "more\n"); }, {{kLog, 20}}},
      {"renamed twice",
       one,
       [](SimFs& fs) {
         fs.Append(kLog, Lines("a", 11, 20));
         fs.Rename(kLog, std::string(kLog) + ".1");
         fs.Append(kLog, Lines("b", 1, 100));
         fs.Rename(std::string(kLog) + ".1", std::string(kLog) + ".2");
         fs.Rename(kLog, std::string(kLog) + ".1");
         fs.Append(kLog, Lines("c", 1, 100));
       },
       {{std::string(kLog) + ".2", 20}, {std::string(kLog) + ".1", 0}, {kLog, 0}}},
      {"renamed three times, dateext names",
       one,
       [](SimFs& fs) {
         for (const char* day : {"-20240101", "-20240102", "-20240103"}) {
           fs.Rename(kLog, std::string(kLog) + day);
           fs.Append(kLog, Lines(day, 1, 5));
         }
       },
       {{std::string(kLog) + "-20240101", 20},
        {std::string(kLog) + "-20240102", 0},
        {std::string(kLog) + "-20240103", 0},
        {kLog, 0}}},
      {"several generations were open",
       [&](SimFs& fs) {
         fs.Append(kLog, a);
         fs.Rename(kLog, std::string(kLog) + ".1");
         fs.Append(kLog, Lines("b", 1, 10));
         // Offsets 30 and 5 both fall inside a line (a-8 covers bytes 28 to 31). The plan must
         // carry each one over unchanged to the file's new name.
         return std::vector<FilePosition>{fs.PositionOf(std::string(kLog) + ".1", 30), fs.PositionOf(kLog, 5)};
       },
       [](SimFs& fs) {
         fs.Rename(std::string(kLog) + ".1", std::string(kLog) + ".2");
         fs.Rename(kLog, std::string(kLog) + ".1");
         fs.Append(kLog, Lines("c", 1, 10));
       },
       {{std::string(kLog) + ".2", 30}, {std::string(kLog) + ".1", 5}, {kLog, 0}}},
      {"rotated away, nothing new yet",
       one,
       [](SimFs& fs) { fs.Rename(kLog, std::string(kLog) + ".1"); },
       {{std::string(kLog) + ".1", 20}}},
      {"copied and truncated",
       one,
       [](SimFs& fs) {
         fs.Append(kLog, Lines("a", 11, 12));
         // The copy gets a new inode while the truncated file keeps the saved one. The saved
         // offset therefore has to follow the content into .1, and the path itself starts at 0
         // with its 12 new bytes.
         fs.Copy(kLog, std::string(kLog) + ".1");
         fs.Truncate(kLog);
         fs.Append(kLog, Lines("n", 1, 3));
       },
       {{std::string(kLog) + ".1", 20}, {kLog, 0}}},
      {"deleted, and a new file took its inode",
       one,
       [](SimFs& fs) {
         // The first file made in a fresh SimFs has inode 10. Removing it frees that number and
         // the next Append takes it, so device and inode match the saved position although the
         // content is another.
         fs.Remove(kLog);
         fs.Append(kLog, Lines("new", 1, 3));
       },
       {{kLog, 0}},
       1},
      {"rotated, old one compressed, another kept from before",
       [&](SimFs& fs) {
         // This file takes inode 10 and the log 11. It was there before the save and has no saved
         // position, so it must not be taken for part of the path's history.
         fs.Append(std::string(kLog) + ".old", "from long ago\n");
         return one(fs);
       },
       [](SimFs& fs) {
         fs.Rename(kLog, std::string(kLog) + ".1");
         fs.Append(kLog, Lines("b", 1, 3));
         fs.Rename(std::string(kLog) + ".1", std::string(kLog) + ".2");
         fs.Append(std::string(kLog) + ".2.gz", std::string("\x1f\x8b\x08\0zz", 6));
         // This frees inode 11, which the log made next takes again: the saved number now leads to
         // the c lines, and the plan must start them at 0.
         fs.Remove(std::string(kLog) + ".2");
         fs.Rename(kLog, std::string(kLog) + ".1");
         fs.Append(kLog, Lines("c", 1, 3));
       },
       {{std::string(kLog) + ".1", 0}, {kLog, 0}},
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SimFs fs;
    const auto saved = c.before(fs);
    // A millisecond on each side keeps the save time clear of the file times, which move by 1000
    // ns per change: what came before is strictly older, what follows strictly newer.
    fs.Advance(1'000'000);
    const int64_t saved_at = fs.Now();
    fs.Advance(1'000'000);
    c.stopped(fs);
    FolderIndex index(fs);
    const ResumePlan plan = PlanResume(fs, index, kLog, saved, saved_at);
    std::vector<std::pair<std::string, int64_t>> got, want;
    for (const auto& s : plan.steps) got.emplace_back(s.file, s.offset);
    for (const auto& w : c.want) want.emplace_back(w.file, w.offset);
    EXPECT_EQ(got, want);
    EXPECT_EQ(plan.lost, c.lost);
  }
}

// The restart on a simulated file system and clock: random histories
// while the tailer is stopped (appends, rotations by rename with and without
// a new file, dateext, copytruncate, compression, deletes, and new files on
// the inodes that frees at once), from one or two saved files. What the plan
// reads must hold every line on disk that was not delivered before the stop,
// each file's lines in order. VEMBRIO_TAIL_MODEL_SEED repeats one history.
TEST(ResumePlanTest, RandomHistoriesWhileStoppedLoseNothing) {
  const char* env = std::getenv("VEMBRIO_TAIL_MODEL_SEED");
  // Unset, 0 or text that is no number gives 0, which means random seeds.
  const uint64_t fixed = env != nullptr ? std::strtoull(env, nullptr, 10) : 0;
  const uint64_t first = fixed != 0 ? fixed : std::random_device{}();
  const int histories = fixed != 0 ? 1 : 3000;
  const std::string path = kLog;
  for (int h = 0; h < histories; ++h) {
    // Each history has a seed of its own, first + h, so the one printed on failure replays that
    // history alone as h = 0.
    const uint64_t seed = first + static_cast<uint64_t>(h);
    std::mt19937_64 rng(seed);
    auto pick = [&](int n) { return static_cast<int>(std::uniform_int_distribution<int>(0, n - 1)(rng)); };
    SimFs fs;
    std::string log;
    // A lineage is one run of content. Its number goes up when the path starts over, by a new file
    // or by truncation, and lines are named after it: L2-5 is the fifth line of lineage 2. No line
    // text repeats within a history, which lets the checks below use sets of lines.
    int lineage = 0;
    std::map<int, int> written;
    auto lines = [&](int n) {
      std::string text;
      for (int i = 0; i < n; ++i) text += "L" + std::to_string(lineage) + "-" + std::to_string(++written[lineage]) + "\n";
      return text;
    };
    auto split = [](const std::string& data) {
      std::vector<std::string> out;
      size_t at = 0;
      while (at < data.size()) {
        const size_t lf = data.find('\n', at);
        if (lf == std::string::npos) break;
        out.push_back(data.substr(at, lf - at));
        at = lf + 1;
      }
      return out;
    };
    std::set<std::string> delivered;
    // Before the stop: one or two files read, each up to some line.
    std::vector<FilePosition> saved;
    auto read_up_to = [&](const std::string& file) {
      const auto node = fs.Open(file);
      const auto all = split(node->data);
      // k runs from 0, nothing read, to all lines. The offset counts the line ends as well: two
      // lines of 4 characters give 10, so a saved offset stands at a line start.
      const int k = pick(static_cast<int>(all.size()) + 1);
      int64_t offset = 0;
      for (int i = 0; i < k; ++i) {
        delivered.insert(all[i]);
        offset += static_cast<int64_t>(all[i].size()) + 1;
      }
      return fs.PositionOf(file, offset);
    };
    fs.Append(path, lines(1 + pick(8)));
    if (pick(2) == 0) {
      fs.Rename(path, path + ".1");
      ++lineage;
      fs.Append(path, lines(1 + pick(8)));
      saved.push_back(read_up_to(path + ".1"));
    }
    saved.push_back(read_up_to(path));
    fs.Advance(1'000'000);
    const int64_t saved_at = fs.Now();
    fs.Advance(1'000'000);
    int dated = 0, copies = 0;
    const int ops = 1 + pick(12);
    for (int i = 0; i < ops; ++i) {
      fs.Advance(1'000'000);
      switch (pick(8)) {
        case 0:
        case 1:
          if (!fs.Exists(path)) ++lineage;
          fs.Append(path, lines(1 + pick(6)));
          log += "append; ";
          break;
        case 2:
          if (!fs.Exists(path)) break;
          // From the oldest name down, so that no rename replaces a file still to be moved. SimFs
          // ignores names that are missing.
          fs.Remove(path + ".3");
          fs.Rename(path + ".2", path + ".3");
          fs.Rename(path + ".1", path + ".2");
          fs.Rename(path, path + ".1");
          log += "rotate; ";
          if (pick(2) == 0) {
            ++lineage;
            fs.Append(path, "");
            log += "create; ";
          }
          break;
        case 3:
          if (!fs.Exists(path)) break;
          fs.Rename(path, path + "-" + std::to_string(++dated));
          log += "dateext; ";
          break;
        case 4:
          if (!fs.Exists(path)) break;
          fs.Copy(path, path + ".c" + std::to_string(++copies));
          fs.Truncate(path);
          ++lineage;
          log += "copytruncate; ";
          break;
        case 5:
          if (!fs.Exists(path + ".2")) break;
          // The lines are kept readable behind a zero byte. Should the plan pick this file, its
          // first line carries that byte and is reported below.
          fs.Append(path + ".2.gz", std::string("\x1f\x8b\0", 3) + fs.Open(path + ".2")->data);
          fs.Remove(path + ".2");
          log += "compress .2; ";
          break;
        case 6: {
          const auto names = fs.Names();
          if (names.empty()) break;
          const std::string victim = names[pick(static_cast<int>(names.size()))];
          fs.Remove(victim);
          log += "delete " + victim.substr(path.size()) + "; ";
          break;
        }
        case 7:
          fs.Remove(path);
          log += "delete path; ";
          break;
      }
    }
    // What the restart reads.
    FolderIndex index(fs);
    const ResumePlan plan = PlanResume(fs, index, path, saved, saved_at);
    std::vector<std::string> got;
    std::set<uint64_t> inodes;
    std::string problem;
    for (const auto& step : plan.steps) {
      if (!inodes.insert(step.ino).second) problem += "a file planned twice; ";
      const auto node = fs.Open(step.file);
      if (!node || node->ino != step.ino) {
        problem += "a step names no file; ";
        continue;
      }
      // substr throws when the start lies past the end, so an offset beyond the file's size is cut
      // down to it.
      for (auto& l : split(node->data.substr(static_cast<size_t>(std::min<int64_t>(step.offset, node->data.size()))))) {
        got.push_back(l);
      }
    }
    std::set<std::string> have(got.begin(), got.end());
    for (const auto& name : fs.Names()) {
      if (name.ends_with(".gz")) continue;
      for (const auto& l : split(fs.Open(name)->data)) {
        // A line on disk may be absent from the plan only if it was delivered before the stop. The
        // reverse is not checked: a delivered line that is read again is no failure here.
        if (!delivered.contains(l) && !have.contains(l)) problem += "missing " + l + " of " + name + "; ";
      }
    }
    std::map<std::string, int> last;
    for (const auto& l : got) {
      if (l.find('\0') != std::string::npos) problem += "read a compressed file; ";
      // L3-12 is split at its last dash into L3 and 12. Numbers must rise strictly within a
      // lineage, so a line read twice is reported here as well.
      const size_t dash = l.rfind('-');
      const int n = std::stoi(l.substr(dash + 1));
      auto [it, fresh] = last.emplace(l.substr(0, dash), n);
      if (!fresh && n <= it->second) problem += l + " out of order; ";
      it->second = n;
    }
    ASSERT_TRUE(problem.empty()) << problem << "\nseed " << seed << " (VEMBRIO_TAIL_MODEL_SEED=" << seed
                                 << " repeats it), saved " << saved.size() << " files, then: " << log;
  }
}

TEST(PositionStoreTest, OlderFilesAreReadAndNamesKeptAsBytes) {
  const pluginsdk::testing::TempDir tmp;
  const std::string dir = tmp.Path();
  const std::string file = dir + "/positions";
  // The older layout: a single object for a path, where the store now keeps a list of positions,
  // and no save time inside.
  std::ofstream(file) << R"({"files":{"/var/log/a.log":{"dev":3,"inode":7,"offset":42,"head_hash":9,"head_len":5}},)"
                         R"("version":1})";
  {
    auto store = PositionStore::Open(file);
    ASSERT_TRUE(store);
    const auto got = (*store)->Get("/var/log/a.log");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], (FilePosition{3, 7, 42, 9, 5})) << "an older file keeps its positions";
    EXPECT_GT((*store)->SavedAtNs(), 0) << "taken from the file's own time";
    (*store)->Commit("/var/log/log-\xff.txt", {FilePosition{1, 2, 3, 4, 5}, FilePosition{1, 6, 7, 8, 9}});
    (*store)->Commit("/var/log/log-\xfe.txt", {FilePosition{1, 10, 11, 12, 13}});
    (*store)->Commit("/var/log/a.log", {});
    ASSERT_TRUE((*store)->Save(true));
  }
  std::ifstream in(file);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find(R"("version":2)"), std::string::npos) << text;
  EXPECT_EQ(text.find("a.log"), std::string::npos) << "a path with no unfinished file is forgotten";
  auto again = PositionStore::Open(file);
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->Get("/var/log/log-\xff.txt"),
            (std::vector<FilePosition>{FilePosition{1, 2, 3, 4, 5}, FilePosition{1, 6, 7, 8, 9}}));
  EXPECT_EQ((*again)->Get("/var/log/log-\xfe.txt"), (std::vector<FilePosition>{FilePosition{1, 10, 11, 12, 13}}));
  // EF BF BD is U+FFFD in UTF-8. If invalid bytes were replaced by it, the FF and FE names would
  // become one key and one path's positions would be lost.
  EXPECT_TRUE((*again)->Get("/var/log/log-\xef\xbf\xbd.txt").empty()) << "not merged under a replacement character";
  EXPECT_FALSE((*again)->Lost());
  std::filesystem::remove_all(dir);
}

TEST(EscapeNameTest, OnlyNamesThatAreNotUtf8Change) {
  struct Case {
    std::string name;
    std::string want;
  };
  // A valid name keeps its backslashes, even one before an x. Once a name has an invalid byte, its
  // backslashes are doubled so they can be told from the escapes. In the last case C3 lacks its
  // second byte, since ( cannot be one: only C3 is escaped and ( stays.
  const Case cases[] = {
      {"/var/log/app.log", "/var/log/app.log"},
      {"/var/log/caf\xc3\xa9 \\x.log", "/var/log/caf\xc3\xa9 \\x.log"},  // valid UTF-8: as it is
      {"/var/log/log-\xff.txt", "/var/log/log-\\xFF.txt"},
      {"/var/log/log-\xfe.txt", "/var/log/log-\\xFE.txt"},
      {"/var/log/\xc3\xa9-\xc3(-\\", "/var/log/\xc3\xa9-\\xC3(-\\\\"},  // a cut character, and a backslash
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeName(c.name), c.want) << c.name;
}

}  // namespace
}  // namespace vembrio::filestream
