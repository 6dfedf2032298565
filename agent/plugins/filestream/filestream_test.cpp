#include "agent/plugins/filestream/filestream.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "agent/shared/pluginsdk/test_peer.hpp"
#include "agent/shared/pluginsdk/testing/fake_agent.hpp"

namespace vembrio::filestream {
namespace {

using pluginsdk::testing::WaitUntil;
namespace stdfs = std::filesystem;

struct Line {
  std::string text;
  int64_t number;
};

Line Collect(std::string_view l, int64_t n) { return {std::string(l), n}; }

std::vector<Line> ReadAll(TailReader& r) {
  std::vector<Line> out;
  EXPECT_TRUE(r.ReadAvailable([&](std::string_view l, int64_t n, int64_t) { out.push_back(Collect(l, n)); }));
  return out;
}

std::vector<std::string> Texts(const std::vector<Line>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines) out.push_back(l.text);
  return out;
}

void Append(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::app | std::ios::binary) << text;
}

class TempFolder : public ::testing::Test {
 protected:
  pluginsdk::testing::TempDir folder_;
  std::string dir_ = folder_.Path();
};

using TailReaderTest = TempFolder;

TEST_F(TailReaderTest, LinesArriveWholeOnceAndInOrder) {
  const std::string path = dir_ + "/app.log";
  Append(path, "before start\n");
  auto r = TailReader::Open(path, false);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(ReadAll(*r).empty()) << "starts at the end";

  struct Step {
    std::string append;
    std::vector<std::string> expect;
  };
  const Step steps[] = {
      {"one\ntw", {"one"}},           // a partial line is held
      {"o\r\nthree", {"two"}},        // completed; CRLF ends a line too
      {"", {}},                       // nothing new: still held
      {"\n\nfour\n", {"three", "", "four"}},
  };
  for (const auto& s : steps) {
    Append(path, s.append);
    EXPECT_EQ(Texts(ReadAll(*r)), s.expect) << s.append;
  }
  EXPECT_EQ(r->Offset(), static_cast<int64_t>(stdfs::file_size(path)));
}

TEST_F(TailReaderTest, OverLongLineIsSkippedAndReadingGoesOn) {
  const std::string path = dir_ + "/big.log";
  Append(path, "");
  auto r = TailReader::Open(path, true);
  ASSERT_TRUE(r);
  const std::string fits(MaxLineBytes - 1, 'f');  // with its line feed: exactly the limit
  Append(path, "a\n" + std::string(MaxLineBytes + 10, 'x'));
  auto first = ReadAll(*r);
  Append(path, std::string(70000, 'x') + "\nb\n" + fits + "\n");
  auto second = ReadAll(*r);
  first.insert(first.end(), second.begin(), second.end());
  ASSERT_EQ(first.size(), 3u);
  EXPECT_EQ(first[0].text, "a");
  EXPECT_EQ(first[1].text, "b");
  EXPECT_EQ(first[1].number, 3) << "the skipped line keeps its place in the numbering";
  EXPECT_EQ(first[2].text.size(), fits.size());
}

TEST_F(TailReaderTest, RotationAndTruncation) {
  const std::string path = dir_ + "/rot.log";
  Append(path, "");
  auto r = TailReader::Open(path, true);
  ASSERT_TRUE(r);
  Append(path, "old1\nold2\npart");
  EXPECT_EQ(Texts(ReadAll(*r)), (std::vector<std::string>{"old1", "old2"}));
  Append(path, "ial\nold3\n");
  stdfs::rename(path, path + ".1");
  Append(path, "new1\n");
  ASSERT_TRUE(r->Rotated());
  EXPECT_EQ(Texts(ReadAll(*r)), (std::vector<std::string>{"partial", "old3"})) << "the old file is read to its end";
  ASSERT_TRUE(r->Reopen());
  auto fresh = ReadAll(*r);
  ASSERT_EQ(Texts(fresh), (std::vector<std::string>{"new1"}));
  EXPECT_EQ(fresh[0].number, 1);

  ::truncate(path.c_str(), 0);
  Append(path, "t\n");
  ASSERT_TRUE(r->Truncated());
  r->Rewind();
  EXPECT_EQ(Texts(ReadAll(*r)), (std::vector<std::string>{"t"}));
}

// A busy machine may look at a file only after it was copied and truncated
// twice: the content never seen is in the second copy and must be found too.
TEST_F(TailReaderTest, CopiesOfContentsNeverSeenAreFoundOldestFirst) {
  const std::string path = dir_ + "/ct.log";
  Append(path, "seen1\nseen2\n");
  auto r = TailReader::Open(path, true);
  ASSERT_TRUE(r);
  const FilePosition was = r->Identity(0);
  auto copyTruncate = [&](const std::string& to, const std::string& next) {
    // Copies on a host are made minutes apart. Made here within one tick of
    // the file system's clock, two would share a time stamp, and which came
    // first could not be told (the search then counts the older as later).
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    stdfs::copy_file(path, to);
    ASSERT_EQ(::truncate(path.c_str(), 0), 0);
    Append(path, next);
  };
  copyTruncate(path + ".1", "unseen1\nunseen2\n");
  copyTruncate(path + ".2", "unseen3\n");
  copyTruncate(path + ".3", "now1\nnow2\n");
  Append(path + ".3.gz", std::string("\x1f\x8b\x08\x00", 4) + "zz");  // compressed meanwhile: not a content
  stdfs::copy_file(path, path + ".4");                                    // a copy of what is there now
  Append(dir_ + "/other.log", "x\n");                                    // another file of the folder

  const auto first = FindCopy(dir_, was);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, path + ".1");
  const int64_t now_len = static_cast<int64_t>(stdfs::file_size(path));
  const auto fd = OpenLogFile(path);
  ASSERT_TRUE(fd);
  const auto now_head = HashHead(fd->Get(), now_len);
  ASSERT_TRUE(now_head);
  EXPECT_EQ(FindLaterCopies(path, *first, {was.dev, was.ino}, *now_head, now_len),
            (std::vector<std::string>{path + ".2", path + ".3"}));
  EXPECT_TRUE(FindLaterCopies(path, path + ".3", {was.dev, was.ino}, *now_head, now_len).empty())
      << "the copy of the content last seen is the newest";
}

// Where a saved position leads after whatever happened while stopped.
TEST_F(TailReaderTest, ResumeFromASavedPosition) {
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> meanwhile;
    std::vector<std::string> first;  // read from the resumed reader
    std::vector<std::string> then;   // after following a rotation, if any
  };
  auto rewrite = [](const std::string& path, const std::string& text) { std::ofstream(path, std::ios::trunc) << text; };
  const Case cases[] = {
      {"grown", [](const std::string& p) { Append(p, "l3\n"); }, {"l2", "l3"}, {}},
      {"truncated", [&](const std::string& p) { rewrite(p, "n1\n"); }, {"n1"}, {}},
      {"truncated and grown past the offset", [&](const std::string& p) { rewrite(p, "x1\nx2\nx3\n"); },
       {"x1", "x2", "x3"}, {}},
      {"rotated, old file still there",
       [](const std::string& p) {
         Append(p, "l3\n");
         stdfs::rename(p, p + ".1");
         Append(p, "m1\n");
       },
       {"l2", "l3"}, {"m1"}},
      {"rotated, old file gone",
       [](const std::string& p) {
         stdfs::rename(p, p + ".1");
         stdfs::remove(p + ".1");
         Append(p, "m1\n");
       },
       {"m1"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_ + "/resume.log";
    stdfs::remove(path);
    stdfs::remove(path + ".1");
    Append(path, "l1\nl2\n");
    auto r = TailReader::Open(path, true);
    ASSERT_TRUE(r);
    FilePosition saved;
    ASSERT_TRUE(r->ReadAvailable([&](std::string_view l, int64_t, int64_t end) {
      if (l == "l1") saved = r->Identity(end);  // only l1 was delivered
    }));
    c.meanwhile(path);
    auto resumed = TailReader::Resume(path, saved);
    ASSERT_TRUE(resumed) << resumed.error().Message();
    EXPECT_EQ(Texts(ReadAll(*resumed)), c.first);
    if (!c.then.empty()) {
      ASSERT_TRUE(resumed->Rotated());
      ASSERT_TRUE(resumed->Reopen());
      EXPECT_EQ(Texts(ReadAll(*resumed)), c.then);
    } else {
      EXPECT_FALSE(resumed->Rotated());
    }
  }
}

TEST_F(TailReaderTest, PathChecks) {
  const std::string link = dir_ + "/passwd.log";
  ASSERT_EQ(::symlink("/etc/passwd", link.c_str()), 0);
  struct Case {
    std::string path;
    const char* error;  // nullptr: admitted
  };
  const Case cases[] = {
      {"/var/log/app..1.log", "path traversal not allowed"},
      {"/var/logx/app.log", "log file path not in allowed directory"},
      {"/tmpfoo/a.log", "log file path not in allowed directory"},
      {"/etc/passwd", "log file path not in allowed directory"},
      {link, "log file path not in allowed directory"},
      {"/var/log/app/x.log", nullptr},
      {dir_ + "/plain.log", nullptr},
      {"relative/in/cwd.log", nullptr},
  };
  for (const auto& c : cases) {
    auto st = validateLogFilePath(c.path);
    if (c.error == nullptr) {
      EXPECT_TRUE(st) << c.path << ": " << st.error().Message();
    } else {
      ASSERT_FALSE(st) << c.path;
      EXPECT_EQ(st.error().Message(), c.error) << c.path;
    }
  }
  auto opened = OpenLogFile(link);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().Message(), "invalid file path " + link + ": log file path not in allowed directory");
}

// Records what the streamer sends.
class FakeClient : public LogClient {
 public:
  platform::Status Close() override { return platform::Ok(); }
  platform::Status Connect(const platform::Context&) override { return platform::Ok(); }
  platform::Status SendLogEntry(const pluginsdk::LogEntry& e) override {
    std::lock_guard g(mu);
    entries.push_back(e);
    return platform::Ok();
  }
  std::vector<pluginsdk::LogEntry> Snapshot() {
    std::lock_guard g(mu);
    return entries;
  }
  std::mutex mu;
  std::vector<pluginsdk::LogEntry> entries;
};

using FileStreamerTest = TempFolder;

FileList Only(const std::string& path) {
  FileList l;
  l.files = {path};
  return l;
}

TEST_F(FileStreamerTest, FileListsFromOptionAndConfiguration) {
  auto cfg = pluginsdk::ParsePluginConfig(
      "plugin:\n"
      "  files:\n"
      "    - /var/log/a.log\n"
      "    - {file: /var/log/b.log, source: nginx, tags: [web, 7, edge]}\n"
      "    - {source: orphan}\n"
      "    - 42\n"
      "  patterns:\n"
      "    - '/var/log/*.txt'\n"
      "    - {file: '/opt/*.log'}\n");
  ASSERT_TRUE(cfg);
  FileList l = parseFileList(" /x.log, ,/y.log ", *cfg);
  EXPECT_EQ(l.files, (std::vector<std::string>{"/x.log", "/y.log", "/var/log/a.log", "/var/log/b.log"}));
  EXPECT_EQ(l.sources.at("/var/log/b.log"), "nginx");
  EXPECT_EQ(l.tags.at("/var/log/b.log"), (std::vector<std::string>{"web", "edge"}));
  EXPECT_EQ(parsePatternList("/z/*.log", *cfg),
            (std::vector<std::string>{"/z/*.log", "/var/log/*.txt", "/opt/*.log"}));
}

TEST_F(FileStreamerTest, EntriesCarryTheFileVocabulary) {
  auto cfg = pluginsdk::ParsePluginConfig("logging:\n  labels: {env: prod, file_path: labelled, tags: t, gone: ''}\n");
  ASSERT_TRUE(cfg);
  FileList l;
  l.tags["/var/log/*.log"] = {"a", "", "c"};
  l.sources["/var/log/*.log"] = "app";
  FakeClient fake;
  FileStreamer fs(*cfg, Options{}, l, {}, nullptr, &fake);
  auto e = fs.BuildEntry("/var/log/x.log", "hello", 4);
  EXPECT_EQ(e.Source, "filestream");
  EXPECT_EQ(e.PayloadType, "generic");
  EXPECT_EQ(e.Metadata, (std::map<std::string, std::string>{
                            {"source_type", "plugin"}, {"source_name", "filestream"}, {"file_path", "labelled"},
                            {"line_number", "4"}, {"log_source", "app"}, {"filename", "x.log"},
                            {"directory", "/var/log"}, {"env", "prod"}, {"tags", "a,,c"}, {"tag_0", "a"},
                            {"tag_2", "c"}}));
  Options no_name;
  no_name.include_filename = false;
  FileStreamer plain(*cfg, no_name, FileList{}, {}, nullptr, &fake);
  auto p = plain.BuildEntry("app.log", "x", 1);
  EXPECT_FALSE(p.Metadata.contains("filename"));
  EXPECT_EQ(p.Metadata.at("log_source"), "unknown");
}

TEST_F(FileStreamerTest, ReadsOnceWithoutFollowAndCountsEmptyLines) {
  const std::string a = dir_ + "/a.log";
  Append(a, "a\n\nb");
  Options o;
  o.beginning = true;
  o.follow = false;
  o.state_file = dir_ + "/positions";
  FileList l;
  l.files = {a, dir_ + "/missing.log", a};
  FakeClient fake;
  FileStreamer fs(pluginsdk::DefaultPluginConfig(), o, l, {dir_ + "/*.log"}, nullptr, &fake);
  EXPECT_EQ(fs.expandFiles(), (std::vector<std::string>{a, dir_ + "/missing.log"}));
  ASSERT_TRUE(fs.Start());
  ASSERT_TRUE(WaitUntil([&] { return fs.AllTasksEnded(); }));
  fs.Stop();
  auto got = fake.Snapshot();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Metadata.at("line_number"), "1");
  EXPECT_EQ(got[1].Payload, "b") << "the last line is read at the end of a single pass";
  EXPECT_EQ(got[1].Metadata.at("line_number"), "3");
}

TEST(GlobPatternTest, MalformedPatternsAreTold) {
  struct Case {
    const char* pattern;
    bool ok;
  };
  const Case cases[] = {
      {"/var/log/*.log", true}, {"a[bc]d", true}, {"a[!x]", true}, {"a[]]", true}, {"a]", true},
      {"a\\*", true},          {"a[", false},      {"a[]", false},  {"a[b", false}, {"a\\", false},
  };
  for (const auto& c : cases) EXPECT_EQ(static_cast<bool>(ValidateGlobPattern(c.pattern)), c.ok) << c.pattern;
}

// The agent as the plugin meets it: positions are saved only for what it
// took, so a second run sends exactly the lines the first did not.
TEST_F(FileStreamerTest, RestartResumesWhereTheAgentLeftOff) {
  pluginsdk::testing::FakeAgent agent({.connect_client = false});
  ASSERT_TRUE(agent.Ready());
  const std::string log = dir_ + "/app.log";
  Append(log, "1\n2\n3\n");
  Options o;
  o.beginning = true;
  o.state_file = dir_ + "/state/positions";
  pluginsdk::BatchConfig bc = pluginsdk::DefaultBatchConfig();
  bc.FlushInterval = std::chrono::milliseconds(20);
  auto payloads = [&] {
    std::vector<std::string> out;
    for (const auto& e : agent.Entries()) out.push_back(e.Payload);
    return out;
  };
  FileList l;
  l.files = {log};
  {
    auto client = pluginsdk::NewBatchUnixClient(agent.SocketPath(), bc);
    FileStreamer fs(pluginsdk::DefaultPluginConfig(), o, l, {}, client.get(), nullptr);
    ASSERT_TRUE(fs.Start());
    ASSERT_TRUE(WaitUntil([&] { return payloads().size() == 3; }));
    Append(log, "4\n5");  // 5 has no line end yet
    ASSERT_TRUE(WaitUntil([&] { return payloads().size() == 4; }));
    fs.Stop();
  }
  Append(log, "\n6\n");
  {
    auto client = pluginsdk::NewBatchUnixClient(agent.SocketPath(), bc);
    FileStreamer fs(pluginsdk::DefaultPluginConfig(), o, l, {}, client.get(), nullptr);
    ASSERT_TRUE(fs.Start());
    ASSERT_TRUE(WaitUntil([&] { return payloads().size() >= 6; }));
    fs.Stop();
  }
  EXPECT_EQ(payloads(), (std::vector<std::string>{"1", "2", "3", "4", "5", "6"})) << "-beginning only for new files";
}

TEST_F(FileStreamerTest, PatternsPickUpFilesThatAppearLater) {
  Options o;
  o.state_file = dir_ + "/positions";
  FakeClient fake;
  ::testing::internal::CaptureStderr();
  FileStreamer fs(pluginsdk::DefaultPluginConfig(), o, FileList{}, {dir_ + "/*.log", dir_ + "/a["}, nullptr, &fake);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Invalid glob pattern " + dir_ + "/a[: syntax error in pattern"), std::string::npos) << err;
  ASSERT_TRUE(fs.Start()) << "a pattern may match later";
  Append(dir_ + "/late.log", "first\nsecond\n");
  ASSERT_TRUE(WaitUntil([&] { return fake.Snapshot().size() == 2; }));
  EXPECT_EQ(fake.Snapshot()[0].Payload, "first") << "a file found later is read from its start";
  fs.Stop();
}

TEST_F(FileStreamerTest, NoFileToWatch) {
  FileList l;
  l.files = {dir_ + "/none.log"};
  FakeClient fake;
  Options o;
  o.state_file = dir_ + "/positions";
  FileStreamer fs(pluginsdk::DefaultPluginConfig(), o, l, {}, nullptr, &fake);
  auto st = fs.Start();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "no files are being watched");
}

TEST_F(FileStreamerTest, ARefusedPathIsToldWithTheAllowedFolders) {
  FileList l;
  l.files = {"/etc/hostname", dir_ + "/none.log"};
  FakeClient fake;
  Options o;
  o.state_file = dir_ + "/positions";
  ::testing::internal::CaptureStderr();
  FileStreamer fs(pluginsdk::DefaultPluginConfig(), o, l, {}, nullptr, &fake);
  EXPECT_FALSE(fs.Start());
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Failed to watch file /etc/hostname: invalid file path /etc/hostname: log file path not in "
                     "allowed directory"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("Files are read only under these folders: "), std::string::npos) << err;
  EXPECT_NE(err.find("/var/log"), std::string::npos) << err;
  EXPECT_EQ(err.find("Files are read only under these folders", err.find("none.log")), std::string::npos)
      << "said only for a path outside them";
}

// A positions file the tailer cannot read must never turn into lost lines:
// it is set aside, said so at ERROR, and every file is read from its start.
TEST_F(FileStreamerTest, UnreadablePositionsAreSetAsideAndFilesReadFromTheirStart) {
  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      {"garbage", "\x01\x02 not positions at all"},
      {"cut short", R"({"files":{"/var/log/x.log":{"dev":1,"inode":2,"off)"},
      {"empty", ""},
      {"wrong JSON", R"({"files":[1,2,3],"version":1})"},
      {"entry of the wrong kind", R"({"files":{"/var/log/x.log":"at the end"},"version":1})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = dir_ + "/" + std::to_string(&c - cases);
    stdfs::create_directories(dir);
    const std::string log = dir + "/app.log";
    Append(log, "one\ntwo\n");  // written while the tailer was stopped
    std::ofstream(dir + "/positions", std::ios::binary) << c.text;
    Options o;  // from the end, were there no positions problem
    o.state_file = dir + "/positions";
    FakeClient fake;
    ::testing::internal::CaptureStderr();
    FileStreamer fs(pluginsdk::DefaultPluginConfig(), o, Only(log), {}, nullptr, &fake);
    ASSERT_TRUE(fs.Start());
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(WaitUntil([&] { return fake.Snapshot().size() == 2; })) << fake.Snapshot().size();
    fs.Stop();
    EXPECT_NE(err.find("[ERROR]"), std::string::npos) << err;
    EXPECT_NE(err.find("Positions file " + dir + "/positions is unreadable"), std::string::npos) << err;
    EXPECT_NE(err.find("every file found is read from its start"), std::string::npos) << err;
    int aside = 0;
    for (const auto& e : stdfs::directory_iterator(dir)) {
      if (e.path().filename().string().starts_with("positions.unreadable-")) ++aside;
    }
    EXPECT_EQ(aside, 1) << "the unreadable file is kept aside";
    EXPECT_FALSE(PositionStore::Open(dir + "/positions").value()->Get(log).empty()) << "a fresh positions file is written";
  }
}

TEST_F(FileStreamerTest, StateLocationThatCannotBeWrittenFailsTheStart) {
  const std::string log = dir_ + "/app.log";
  Append(log, "x\n");
  Append(dir_ + "/plain", "a file, not a folder");
  Options o;
  o.state_file = dir_ + "/plain/positions";
  FakeClient fake;
  FileStreamer fs(pluginsdk::DefaultPluginConfig(), o, Only(log), {}, nullptr, &fake);
  auto st = fs.Start();
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("cannot make the state folder " + dir_ + "/plain"), std::string::npos)
      << st.error().Message();
}

bool HoldsDeleted(const std::string& path) {
  for (const auto& e : stdfs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (stdfs::read_symlink(e.path(), ec).string() == path + " (deleted)") return true;
  }
  return false;
}

TEST_F(FileStreamerTest, DeletedFileIsReadToItsEndThenClosed) {
  const std::string log = dir_ + "/app.log";
  Append(log, "1\n");
  Options o;
  o.beginning = true;
  o.state_file = dir_ + "/positions";
  o.delete_grace = std::chrono::milliseconds(200);
  FakeClient fake;
  FileStreamer fs(pluginsdk::DefaultPluginConfig(), o, Only(log), {}, nullptr, &fake);
  ASSERT_TRUE(fs.Start());
  ASSERT_TRUE(WaitUntil([&] { return fake.Snapshot().size() == 1; }));
  {
    // Deleted while its writer still has lines to give.
    std::ofstream writer(log, std::ios::app);
    stdfs::remove(log);
    writer << "2\n3\n";
  }
  ASSERT_TRUE(WaitUntil([&] { return fake.Snapshot().size() == 3; })) << "read to its end after the delete";
  EXPECT_TRUE(WaitUntil([&] { return !HoldsDeleted(log); })) << "closed after the grace period";
  Append(log, "4\n");  // the name comes back: followed again
  EXPECT_TRUE(WaitUntil([&] { return fake.Snapshot().size() == 4; }));
  fs.Stop();
}

// A truncation that finds a line without its end: a write cut by a
// copy-and-truncate leaves only the line's front, which must not arrive as a
// line; a last line its writer left unfinished still does.
TEST_F(FileStreamerTest, AnUnfinishedLineAtATruncation) {
  struct Case {
    const char* name;
    bool copied;          // a copy is made before the truncation, as copytruncate does
    bool stood_unfinished;  // the line stood unfinished longer than a write takes
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"cut in the middle of a write", true, false, {"a1", "b1"}},
      {"left unfinished by its writer", false, true, {"a1", "last", "b1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string sub = dir_ + "/" + std::to_string(&c - cases);
    stdfs::create_directories(sub);
    const std::string log = sub + "/app.log";
    Append(log, c.stood_unfinished ? "a1\nlast" : "a1\nr-12");
    Options o;
    o.beginning = true;
    o.state_file = sub + "/positions";
    FakeClient fake;
    FileStreamer fs(pluginsdk::DefaultPluginConfig(), o, Only(log), {}, nullptr, &fake);
    ASSERT_TRUE(fs.Start());
    ASSERT_TRUE(WaitUntil([&] { return fake.Snapshot().size() == 1; }));
    // Unfinished for longer than the tailer waits before taking a line as ended.
    if (c.stood_unfinished) std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    if (c.copied) {
      stdfs::copy_file(log, log + ".1");
      Append(log, "34\n");  // the write's rest, after the copy: lost with the truncation
    }
    ASSERT_EQ(::truncate(log.c_str(), 0), 0);
    Append(log, "b1\n");
    ASSERT_TRUE(WaitUntil([&] { return fake.Snapshot().size() >= c.want.size() && fake.Snapshot().back().Payload == "b1"; }));
    fs.Stop();
    std::vector<std::string> got;
    for (const auto& e : fake.Snapshot()) got.push_back(e.Payload);
    EXPECT_EQ(got, c.want);
  }
}

TEST_F(FileStreamerTest, LineTooLongOnceEncodedIsSkippedAndReadingGoesOn) {
  const std::string log = dir_ + "/app.log";
  // Well under the line limit, but six times longer once escaped.
  Append(log, "before\n" + std::string(300 * 1024, '\x01') + "\nafter\n");
  Options o;
  o.beginning = true;
  o.state_file = dir_ + "/positions";
  FakeClient fake;
  ::testing::internal::CaptureStderr();
  FileStreamer fs(pluginsdk::DefaultPluginConfig(), o, Only(log), {}, nullptr, &fake);
  ASSERT_TRUE(fs.Start());
  ASSERT_TRUE(WaitUntil([&] { return fake.Snapshot().size() == 2; }));
  fs.Stop();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(fake.Snapshot()[1].Payload, "after");
  EXPECT_NE(err.find("Skipping line 2 of " + log + " at offset 7: 1843"), std::string::npos) << err;
}

// Thousands of files cost descriptors, not threads, and every line arrives.
TEST_F(FileStreamerTest, ThousandsOfFilesShareAFewReaders) {
  constexpr int kFiles = 3000;
  for (int i = 0; i < kFiles; ++i) Append(dir_ + "/f" + std::to_string(i) + ".log", "a" + std::to_string(i) + "\n");
  Options o;
  o.beginning = true;
  o.readers = 4;
  o.state_file = dir_ + "/state/positions";
  FakeClient fake;
  auto threads = [] {
    return std::distance(stdfs::directory_iterator("/proc/self/task"), stdfs::directory_iterator{});
  };
  const auto before = threads();
  FileStreamer fs(pluginsdk::DefaultPluginConfig(), o, FileList{}, {dir_ + "/*.log"}, nullptr, &fake);
  ASSERT_TRUE(fs.Start());
  ASSERT_TRUE(WaitUntil([&] { return fake.Snapshot().size() == kFiles; }, std::chrono::seconds(30)));
  EXPECT_LE(threads() - before, 4 + 2) << "readers, the event thread and the positions saver";
  for (int i = 0; i < kFiles; ++i) Append(dir_ + "/f" + std::to_string(i) + ".log", "b" + std::to_string(i) + "\n");
  ASSERT_TRUE(WaitUntil([&] { return fake.Snapshot().size() == 2 * kFiles; }, std::chrono::seconds(30)));
  fs.Stop();
  std::set<std::string> got;
  for (const auto& e : fake.Snapshot()) got.insert(e.Payload);
  EXPECT_EQ(got.size(), 2u * kFiles) << "each line once";
}

// More files than may be open: idle ones are closed and opened again, by
// device and inode, where they were left.
TEST_F(FileStreamerTest, MoreFilesThanMayBeOpenLoseNothing) {
  constexpr int kFiles = 200;
  auto name = [&](int i) { return dir_ + "/f" + std::to_string(i) + ".log"; };
  for (int i = 0; i < kFiles; ++i) Append(name(i), "a" + std::to_string(i) + "\n");
  Options o;
  o.beginning = true;
  o.max_open_files = 20;
  o.state_file = dir_ + "/state/positions";
  FakeClient fake;
  FileStreamer fs(pluginsdk::DefaultPluginConfig(), o, FileList{}, {dir_ + "/*.log"}, nullptr, &fake);
  ASSERT_TRUE(fs.Start());
  ASSERT_TRUE(WaitUntil([&] { return fake.Snapshot().size() == kFiles; }, std::chrono::seconds(30)));
  // One of them is renamed away and replaced while closed: its rest is
  // still read, then the new file.
  Append(name(7), "a7-rest\n");
  stdfs::rename(name(7), dir_ + "/f7.old");
  Append(name(7), "a7-new\n");
  for (int i = 0; i < kFiles; ++i) Append(name(i), "b" + std::to_string(i) + "\n");
  ASSERT_TRUE(WaitUntil([&] { return fake.Snapshot().size() == 2 * kFiles + 2; }, std::chrono::seconds(30)))
      << fake.Snapshot().size();
  fs.Stop();
  std::set<std::string> got;
  for (const auto& e : fake.Snapshot()) got.insert(e.Payload);
  EXPECT_EQ(got.size(), 2u * kFiles + 2) << "each line once";
  EXPECT_TRUE(got.contains("a7-rest"));
}

}  // namespace
}  // namespace vembrio::filestream

namespace vembrio::filestream {
namespace {

std::string Numbered(const std::string& tag, int from, int to) {
  std::string out;
  for (int i = from; i <= to; ++i) out += tag + "-" + std::to_string(i) + "\n";
  return out;
}

std::vector<std::string> NumberedList(const std::string& tag, int from, int to) {
  std::vector<std::string> out;
  for (int i = from; i <= to; ++i) out.push_back(tag + "-" + std::to_string(i));
  return out;
}

// A tailer that can be stopped and started again over one folder, sending
// to an agent that can refuse.
class Restarts : public TempFolder {
 protected:
  void SetUp() override {
    TempFolder::SetUp();
    agent_ = std::make_unique<pluginsdk::testing::FakeAgent>(pluginsdk::testing::FakeAgentOptions{.connect_client = false});
    ASSERT_TRUE(agent_->Ready());
    log_ = dir_ + "/app.log";
  }
  void StartTailer(FileList files = {}, std::vector<std::string> patterns = {}) {
    if (files.files.empty() && patterns.empty()) files.files = {log_};
    Options o;
    o.beginning = true;
    o.state_file = dir_ + "/state/positions";
    o.delete_grace = std::chrono::milliseconds(100);
    pluginsdk::BatchConfig bc = pluginsdk::DefaultBatchConfig();
    bc.FlushInterval = std::chrono::milliseconds(20);
    bc.CloseTimeout = std::chrono::milliseconds(200);
    client_ = pluginsdk::NewBatchUnixClient(agent_->SocketPath(), bc);
    tailer_ = std::make_unique<FileStreamer>(pluginsdk::DefaultPluginConfig(), o, files, patterns, client_.get(),
                                             nullptr);
    ASSERT_TRUE(tailer_->Start());
  }
  // Two rotations by rename: the path becomes ".1" and then ".2", with `b`
  // and then `c` written as the newer generations.
  void RotateTwice(const std::string& b, const std::string& c) {
    stdfs::rename(log_, log_ + ".1");
    Append(log_, b);
    stdfs::rename(log_ + ".1", log_ + ".2");
    stdfs::rename(log_, log_ + ".1");
    Append(log_, c);
  }
  void StopTailer() {
    tailer_->Stop();
    tailer_.reset();
    client_.reset();
  }
  void Refuse(bool on) { agent_->Handler().RefuseWith(on ? "queue is full" : ""); }
  std::vector<std::string> Payloads() const {
    std::vector<std::string> out;
    for (const auto& e : agent_->Entries()) out.push_back(e.Payload);
    return out;
  }
  // The payloads that start with `tag`, in arrival order.
  std::vector<std::string> Of(const std::string& tag) const {
    std::vector<std::string> out;
    for (auto& p : Payloads()) {
      if (p.starts_with(tag + "-")) out.push_back(p);
    }
    return out;
  }

  std::unique_ptr<pluginsdk::testing::FakeAgent> agent_;
  std::unique_ptr<pluginsdk::BatchClient> client_;
  std::unique_ptr<FileStreamer> tailer_;
  std::string log_;
};

// The path rotated by rename twice while the tailer was stopped: the file it
// was reading, the one that came and went, and the one there now are each
// read to their end, oldest first.
TEST_F(Restarts, TwoRenamesWhileStoppedLoseNoGeneration) {
  Append(log_, Numbered("a", 1, 100));
  StartTailer();
  ASSERT_TRUE(WaitUntil([&] { return Of("a").size() == 100; }));
  StopTailer();
  Append(log_, Numbered("a", 101, 200));
  RotateTwice(Numbered("b", 1, 100), Numbered("c", 1, 100));
  StartTailer();
  ASSERT_TRUE(WaitUntil([&] { return Payloads().size() >= 400; })) << Payloads().size();
  StopTailer();
  EXPECT_EQ(Of("a"), NumberedList("a", 1, 200));
  EXPECT_EQ(Of("b"), NumberedList("b", 1, 100)) << "the middle generation";
  EXPECT_EQ(Of("c"), NumberedList("c", 1, 100));
  const auto all = Payloads();
  EXPECT_EQ(all.size(), 400u) << "nothing twice";
  // Oldest first: the last line of each generation comes before the first of the next.
  auto at = [&](const std::string& p) { return std::find(all.begin(), all.end(), p) - all.begin(); };
  EXPECT_LT(at("a-200"), at("b-1"));
  EXPECT_LT(at("b-100"), at("c-1"));
}

// The agent away while the tailer reads three generations: what it did not
// take is read again at the next start, every generation of it.
TEST_F(Restarts, AgentAwayWhileThreeGenerationsAreReadLosesNothing) {
  Append(log_, Numbered("a", 1, 10));
  StartTailer();
  ASSERT_TRUE(WaitUntil([&] { return Of("a").size() == 10; }));
  Refuse(true);
  Append(log_, Numbered("a", 11, 200));
  RotateTwice(Numbered("b", 1, 300), Numbered("c", 1, 100));
  // Lines of the newest generation reach the refusing agent once the
  // tailer has all three open.
  ASSERT_TRUE(WaitUntil([&] { return agent_->Handler().Refused() > 3; }));
  StopTailer();
  Refuse(false);
  StartTailer();
  ASSERT_TRUE(WaitUntil([&] { return Of("c").size() >= 100 && Of("b").size() >= 300 && Of("a").size() >= 200; }))
      << Of("a").size() << " " << Of("b").size() << " " << Of("c").size();
  StopTailer();
  auto firsts = [](std::vector<std::string> v) {
    std::vector<std::string> out;
    std::set<std::string> have;
    for (auto& p : v) {
      if (have.insert(p).second) out.push_back(p);
    }
    return out;
  };
  EXPECT_EQ(firsts(Of("a")), NumberedList("a", 1, 200));
  EXPECT_EQ(firsts(Of("b")), NumberedList("b", 1, 300)) << "the middle generation";
  EXPECT_EQ(firsts(Of("c")), NumberedList("c", 1, 100));
}

// Files deleted and new ones made that take their inodes: the new ones are
// read, and what the tailer keeps shrinks with the files that are gone.
TEST_F(Restarts, NewFilesOnReusedInodesAreReadAndTheGoneAreForgotten) {
  constexpr int kFiles = 60;
  const std::string sub = dir_ + "/logs";
  stdfs::create_directories(sub);
  auto name = [&](int round, int i) { return sub + "/r" + std::to_string(round) + "-" + std::to_string(i) + ".log"; };
  StartTailer({}, {sub + "/*.log"});
  std::set<uint64_t> inodes;
  for (int i = 0; i < kFiles; ++i) {
    Append(name(0, i), Numbered("r0f" + std::to_string(i), 1, 3));
    inodes.insert(stdfs::status(name(0, i)).type() == stdfs::file_type::regular ? [&] {
      struct stat st{};
      ::stat(name(0, i).c_str(), &st);
      return static_cast<uint64_t>(st.st_ino);
    }() : 0);
  }
  ASSERT_TRUE(WaitUntil([&] { return Payloads().size() == 3 * kFiles; }, std::chrono::seconds(20)));
  for (int i = 0; i < kFiles; ++i) stdfs::remove(name(0, i));
  ASSERT_TRUE(WaitUntil([&] { return tailer_->TrackedSources() == 0; }, std::chrono::seconds(20)))
      << tailer_->TrackedSources() << " sources kept for files that are gone";
  int reused = 0;
  for (int i = 0; i < kFiles; ++i) {
    Append(name(1, i), Numbered("r1f" + std::to_string(i), 1, 3));
    struct stat st{};
    ::stat(name(1, i).c_str(), &st);
    reused += inodes.contains(static_cast<uint64_t>(st.st_ino));
  }
  std::printf("[   INFO   ] %d of %d new files took an inode of a deleted one\n", reused, kFiles);
  ASSERT_TRUE(WaitUntil([&] { return Payloads().size() == 6 * kFiles; }, std::chrono::seconds(20)))
      << Payloads().size() << " of " << 6 * kFiles;
  EXPECT_EQ(tailer_->TrackedSources(), static_cast<size_t>(kFiles));
  EXPECT_EQ(tailer_->TrackedFinished(), 0u) << "a deleted file leaves nothing behind";
  StopTailer();
}

// A file read to its end and renamed away is not read again when a pattern
// meets it under a new name, unless the inode now holds other content (a new
// file on a reused inode looks just like that).
TEST_F(Restarts, AFinishedFileIsNotReadTwiceButNewContentOnItsInodeIs) {
  const std::string sub = dir_ + "/logs";
  stdfs::create_directories(sub);
  Append(sub + "/a.log", Numbered("a", 1, 5));
  Append(sub + "/b.log", Numbered("b", 1, 5));
  StartTailer({}, {sub + "/*.log"});
  ASSERT_TRUE(WaitUntil([&] { return Payloads().size() == 10; }));
  stdfs::rename(sub + "/a.log", sub + "/a.old");
  stdfs::rename(sub + "/b.log", sub + "/b.old");
  Append(sub + "/a.log", "next-a\n");  // their writers moved on
  Append(sub + "/b.log", "next-b\n");
  ASSERT_TRUE(WaitUntil([&] { return tailer_->TrackedFinished() == 2; }, std::chrono::seconds(10)))
      << "left once read to their end and quiet";
  // The same inode, other content, back under a name the pattern matches.
  ASSERT_EQ(::truncate((sub + "/b.old").c_str(), 0), 0);
  Append(sub + "/b.old", Numbered("new", 1, 5));
  stdfs::rename(sub + "/b.old", sub + "/b2.log");
  stdfs::rename(sub + "/a.old", sub + "/a2.log");  // the same content
  ASSERT_TRUE(WaitUntil([&] { return Of("new").size() == 5; })) << "new content on a known inode is read";
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // a wrong re-read of a.log would come by now
  EXPECT_EQ(Of("a").size(), 5u) << "a finished file is not read twice";
  StopTailer();
}

}  // namespace
}  // namespace vembrio::filestream
