/*
 * Checks the seeds file format from single lines up to whole files on disk. Tables of cases pin
 * exact encoded text and error messages, a generated file shows that decoding undoes encoding for
 * each byte value, and the last tests pack and unpack folders inside a TempDir. Tests share no
 * state, but the unpack and repack steps build on one file, so their order matters.
 */
#include "tests/fuzz/seeds_file.hpp"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.hpp"

namespace vembrio::fuzz {
namespace {

using namespace std::string_literals;
using testsupport::ReadFile;
using testsupport::TempDir;

TEST(SeedsFile, EncodesEachByteAsTheFormatSays) {
  struct Case {
    std::string input;
    std::string line;
  };
  // Inputs with a zero byte need the s suffix: a plain literal turned into a std::string would
  // stop at the zero.
  const Case cases[] = {
      {"{\"a\": [1, 2]}", "{\"a\": [1, 2]}"},
      {"a\\b", "a\\\\b"},
      {"x\ny\r\nz\t", "x\\ny\\r\\nz\\t"},
      {"\x00\x01\x7f\x80\xff"s, "\\x00\\x01\\x7f\\x80\\xff"},
      {"\x1f\x8b\x08\x00"s, "\\x1f\\x8b\\x08\\x00"s},
      {"caf\xC3\xA9", "caf\\xc3\\xa9"},
      // A leading '#' would read as a comment, a trailing space is lost to
      // editors; elsewhere both are themselves.
      {"#x#", "\\x23x#"},
      {"a b ", "a b\\x20"},
      {" ", "\\x20"},
      {" #", " #"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EncodeSeed(c.input), c.line) << c.line;
    auto back = DecodeSeed(c.line);
    ASSERT_TRUE(back) << c.line << ": " << back.error().Message();
    EXPECT_EQ(*back, c.input) << c.line;
  }
}

// One text holds 256 single-byte inputs, one of all 256 bytes and 2000 generated ones, 2257 in
// all. A line break left unescaped would split an input and shift the count and the line numbers
// after it.
TEST(SeedsFile, EveryByteAndRandomInputsSurviveAFileRoundTrip) {
  std::vector<std::string> inputs;
  std::string all;
  for (int b = 0; b < 256; ++b) {
    inputs.emplace_back(1, static_cast<char>(b));
    all += static_cast<char>(b);
  }
  inputs.push_back(all);
  // The fixed start value makes each run generate the same inputs. It must not be zero, or the
  // shifts and xors below would yield zero for ever.
  uint64_t s = 0x243F6A8885A308D3ull;
  for (int i = 0; i < 2000; ++i) {
    std::string input;
    s ^= s << 13, s ^= s >> 7, s ^= s << 17;
    // Sizes run from 1 to 40. An empty input would encode to a blank line, which parsing skips,
    // and the size check below would fail.
    const size_t size = 1 + s % 40;
    for (size_t j = 0; j < size; ++j) {
      s ^= s << 13, s ^= s >> 7, s ^= s << 17;
      // Mostly the bytes the escapes are about, so their neighbourhoods vary.
      static const char kBytes[] = {'\\', 'x', '#', ' ', '\n', '\r', '\t', 'a', '0', '\0', '\x7f', '\xff'};
      // An odd s gives its next eight bits as a raw byte; an even one uses its higher bits to
      // index the table.
      input += (s & 1) ? static_cast<char>(s >> 8) : kBytes[(s >> 8) % sizeof(kBytes)];
    }
    inputs.push_back(input);
  }
  std::string text = SeedsHeader("demo");
  for (const auto& in : inputs) text += EncodeSeed(in) + "\n";
  auto seeds = ParseSeeds(text);
  ASSERT_TRUE(seeds) << seeds.error().Message();
  ASSERT_EQ(seeds->size(), inputs.size());
  for (size_t i = 0; i < inputs.size(); ++i) {
    ASSERT_EQ((*seeds)[i].input, inputs[i]) << (*seeds)[i].line;
    EXPECT_EQ((*seeds)[i].line_number, i + 2);
  }
}

TEST(SeedsFile, RefusesLinesThatDoNotDecode) {
  struct Case {
    std::string line;
    std::string error;
  };
  // For a bad escape the column is that of its backslash, not of the character that spoils it:
  // \xg0 fails at 1, though the g is third.
  const Case cases[] = {
      {"abc\\", "incomplete escape at column 4"},
      {"a\\q", "unknown escape \\q at column 2"},
      {"\\x4", "\\x without two hex digits at column 1"},
      {"\\xg0", "\\x without two hex digits at column 1"},
      {"ab\tc", "byte 0x09 at column 3 must be escaped"},
      {"caf\xC3\xA9", "byte 0xc3 at column 4 must be escaped"},
      {"\\\x01", "incomplete escape at column 1"},
  };
  for (const auto& c : cases) {
    auto got = DecodeSeed(c.line);
    ASSERT_FALSE(got) << c.line;
    EXPECT_EQ(got.error().Message(), c.error);
  }
  auto file = ParseSeeds("# x\n\nok\nbad\\\n");
  ASSERT_FALSE(file);
  // Comments and blank lines count too, so the bad line is the fourth.
  EXPECT_EQ(file.error().Message(), "line 4: incomplete escape at column 4");
}

TEST(SeedsFile, SkipsCommentsAndBlankLinesAndReadsCrlfFiles) {
  auto seeds = ParseSeeds("# holds two\r\n\r\none\\x41\r\n\n#two\n  \\t\nlast");
  ASSERT_TRUE(seeds) << seeds.error().Message();
  ASSERT_EQ(seeds->size(), 3u);
  EXPECT_EQ((*seeds)[0].input, "oneA");
  EXPECT_EQ((*seeds)[0].line_number, 3u);
  EXPECT_EQ((*seeds)[1].input, "  \t");
  EXPECT_EQ((*seeds)[2].input, "last");
  EXPECT_EQ((*seeds)[2].line_number, 7u);
}

TEST(SeedsFile, ProblemsNameTheLine) {
  struct Case {
    std::string text;
    std::vector<std::string> problems;
  };
  const Case cases[] = {
      {"# ok\na\nb\n", {}},
      {"a\n", {"the first line must be a comment saying what the file holds"}},
      {"# none\n\n", {"no input"}},
      {"# hex\n\\x41\n", {"line 2 is not written canonically; write it as: A"}},
      {"# twice\na\nb\n\\x61\n",
       {"line 4 is not written canonically; write it as: a", "line 4 repeats the input of line 2"}},
      {"# bad\n\\z\n", {"line 2: unknown escape \\z at column 1"}},
  };
  for (const auto& c : cases) EXPECT_EQ(SeedsProblems(c.text), c.problems) << c.text;
}

// ASSERT macros need a void function, so a failure is recorded with EXPECT and zero counts come
// back in place of a missing value.
PackCounts Packed(const std::string& seeds, const std::string& from) {
  auto got = PackSeeds(seeds, {from});
  EXPECT_TRUE(got) << got.error().Message();
  return got ? *got : PackCounts{};
}

TEST(SeedsFile, UnpackThenPackGivesBackTheInputsAndAddsOnlyNewOnes) {
  TempDir dir("seeds");
  const std::string seeds = dir.File("demo.seeds");
  const std::string binary = "\x1f\x8b\x08\x00\r\n\\"s;

  // A new file gets the header; the empty input has no line.
  dir.Write("in/b", binary);
  dir.Write("in/a", "#first ");
  dir.Write("in/empty", "");
  const PackCounts made = Packed(seeds, dir.File("in"));
  EXPECT_EQ(made.added, 2u);
  EXPECT_EQ(made.empty, 1u);
  EXPECT_EQ(ReadFile(seeds), SeedsHeader("demo") + "\\x23first\\x20\n\\x1f\\x8b\\x08\\x00\\r\\n\\\\\n");
  EXPECT_EQ(std::filesystem::status(seeds).permissions() & std::filesystem::perms::others_read,
            std::filesystem::perms::others_read);

  auto n = UnpackSeeds(seeds, dir.File("out"));
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(*n, 2u);
  EXPECT_EQ(ReadFile(dir.File("out/line-2")), "#first ");
  EXPECT_EQ(ReadFile(dir.File("out/line-3")), binary);

  // Back from a run: the known inputs stay as they were, a find is appended.
  dir.Write("out/new", "found");
  const PackCounts again = Packed(seeds, dir.File("out"));
  EXPECT_EQ(again.added, 1u);
  EXPECT_EQ(again.present, 2u);
  EXPECT_EQ(ReadFile(seeds), SeedsHeader("demo") + "\\x23first\\x20\n\\x1f\\x8b\\x08\\x00\\r\\n\\\\\nfound\n");
}

TEST(SeedsFile, PackLeavesABrokenFileAlone) {
  TempDir dir("seeds");
  const std::string seeds = dir.Write("broken.seeds", "# x\nok\n\\q\n");
  auto got = PackSeeds(seeds, {dir.Write("new", "new")});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), seeds + ": line 3: unknown escape \\q at column 1");
  EXPECT_EQ(ReadFile(seeds), "# x\nok\n\\q\n");
}

}  // namespace
}  // namespace vembrio::fuzz
