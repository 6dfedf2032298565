/*
 * Checks line splitting both when a reader pulls bytes and when pieces are pushed in. Scripted
 * read functions fix where chunks break and when a time-out comes, so partial lines, CR handling
 * and the length limit are met at known points; one test uses a loopback connection instead.
 * Tables compare lists of strings, into which line text is copied at once because the views last
 * only until the next call.
 */
#include "agent/shared/platform/lines.hpp"

#include <deque>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vembrio::platform {
namespace {

// A source that hands out the given chunks one read at a time (cut further
// when the reader's buffer is smaller), then EOF.
LineReader::ReadFn Chunks(std::vector<std::string> chunks) {
  // The queue is shared because std::function copies its target, and the copies must go on from
  // the same place.
  auto q = std::make_shared<std::deque<std::string>>(chunks.begin(), chunks.end());
  return [q](std::span<char> buf, Deadline) -> Result<size_t> {
    if (q->empty()) return size_t{0};
    std::string& front = q->front();
    size_t n = std::min(buf.size(), front.size());
    std::copy_n(front.data(), n, buf.data());
    // A chunk larger than the buffer keeps its rest for the next read. An empty chunk would return
    // 0 and so look like end of input.
    front.erase(0, n);
    if (front.empty()) q->pop_front();
    return n;
  };
}

// "L:text" for a line, "T:text" for an over-long one.
std::vector<std::string> Drain(LineReader& r) {
  std::vector<std::string> out;
  for (int i = 0; i < 100; ++i) {
    auto l = r.Next(kNoDeadline);
    if (!l) {
      out.push_back("E:" + l.error().Message());
      break;
    }
    if (l->kind == LineReader::Kind::kEof) break;
    out.push_back((l->kind == LineReader::Kind::kLine ? "L:" : "T:") + std::string(l->text));
  }
  return out;
}

TEST(LineReader, Cases) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    size_t max;
    std::vector<std::string> want;
  };
  // With max 4, abcd plus CR is five bytes before the LF; the CR is the one byte of slack, so the
  // line fits, while abcde does not. In the one-byte case with max 3, the report comes once five
  // bytes are buffered, then f and the LF are dropped, and x is a normal line.
  const Case cases[] = {
      {"plain", {"a\nbb\n"}, 10, {"L:a", "L:bb"}},
      {"crlf", {"a\r\nb\r\n"}, 10, {"L:a", "L:b"}},
      {"only one cr removed", {"a\r\r\n"}, 10, {"L:a\r"}},
      {"split reads", {"he", "llo\nwo", "rld", "\n"}, 10, {"L:hello", "L:world"}},
      {"empty lines", {"\n\n"}, 10, {"L:", "L:"}},
      {"last line without lf", {"a\nrest"}, 10, {"L:a", "L:rest"}},
      {"exactly max", {"abcd\n"}, 4, {"L:abcd"}},
      {"exactly max with crlf", {"abcd\r\n"}, 4, {"L:abcd"}},
      {"one over max", {"abcde\nok\n"}, 4, {"T:abcd", "L:ok"}},
      {"long line skipped across reads", {"abcdefgh", "ijklmnop", "qrs\nnext\n"}, 4, {"T:abcd", "L:next"}},
      {"long last line", {"abcdefgh"}, 4, {"T:abcd"}},
      {"long line one byte reads", {"a", "b", "c", "d", "e", "f", "\n", "x", "\n"}, 3, {"T:abc", "L:x"}},
  };
  for (const auto& c : cases) {
    LineReader r(Chunks(c.chunks), c.max);
    EXPECT_EQ(Drain(r), c.want) << c.name;
  }
}

TEST(LineReader, TimeoutKeepsBufferedBytes) {
  int calls = 0;
  LineReader r(
      [&](std::span<char> buf, Deadline) -> Result<size_t> {
        ++calls;
        std::string_view data = calls == 1 ? "par" : calls == 2 ? "" : "tial\n";
        if (calls == 2) return Fail(ErrTimeout());
        std::copy(data.begin(), data.end(), buf.data());
        return data.size();
      },
      100);
  // One call makes two reads: the first brings par without an LF, the second times out.
  auto first = r.Next(kNoDeadline);
  ASSERT_FALSE(first);
  EXPECT_TRUE(first.error().Is(ErrTimeout()));
  EXPECT_EQ(r.Buffered(), "par");
  auto second = r.Next(kNoDeadline);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->kind, LineReader::Kind::kLine);
  EXPECT_EQ(second->text, "partial");
}

TEST(LineReader, OverConn) {
  auto l = Listener::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(l);
  auto c = DialTCP(l->Address(), std::chrono::seconds(2));
  ASSERT_TRUE(c);
  auto s = l->Accept(std::chrono::seconds(2));
  ASSERT_TRUE(s);
  ASSERT_TRUE(c->WriteAll("{\"a\":1}\r\n{\"b\":2}\n", std::chrono::seconds(2)));
  LineReader r = LineReader::ForConn(*s, 1024);
  auto a = r.Next(DeadlineAfter(std::chrono::seconds(2)));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->text, "{\"a\":1}");
  auto b = r.Next(DeadlineAfter(std::chrono::seconds(2)));
  ASSERT_TRUE(b);
  EXPECT_EQ(b->text, "{\"b\":2}");
  // The peer is still open and silent, so the read times out; a closed one would give end of
  // input.
  auto t = r.Next(DeadlineAfter(std::chrono::milliseconds(30)));
  ASSERT_FALSE(t);
  EXPECT_TRUE(t.error().Is(ErrTimeout()));
}

TEST(LineSplitter, SplitsAcrossPieces) {
  constexpr size_t kMax = 1048575;
  struct Case {
    const char* name;
    std::string body;
    bool skip_long;  // a TooLongFn is given
    std::vector<std::string> want;
    bool too_long;   // the splitter failed
  };
  const Case cases[] = {
      {"line ends, one CR removed, empty lines kept, last line without LF", "a\r\n\nb\r\r\nc", false,
       {"a", "", "b\r", "c"}, false},
      {"a line at the limit", std::string(kMax, 'x') + "\nend\n", false, {std::string(kMax, 'x'), "end"}, false},
      {"a line one byte over the limit", "first\n" + std::string(kMax + 1, 'x') + "\nnext\n", false, {"first"},
       true},
      {"an over-long line passed over", "first\n" + std::string(kMax + 1, 'x') + "\nnext\n", true,
       {"first", "T", "next"}, false},
  };
  for (const auto& c : cases) {
    // The first size takes the whole body in one piece. With 7, the first case is cut between the
    // second CR after b and its LF, so that CR must stay buffered until the next piece shows
    // whether it belongs to the line end.
    for (size_t piece : {size_t{1} << 30, size_t{7}, size_t{65536}}) {
      std::vector<std::string> got;
      LineSplitter::TooLongFn skip;
      if (c.skip_long) {
        skip = [&](std::string_view head) {
          EXPECT_EQ(head.size(), kMax);
          got.emplace_back("T");
          return true;
        };
      }
      // A fresh splitter for each run, since Finish sets end_ for good.
      LineSplitter s(kMax, skip);
      auto fn = [&](std::string_view l) {
        got.emplace_back(l);
        return true;
      };
      bool failed = false;
      for (size_t i = 0; i < c.body.size() && !failed; i += piece) {
        auto r = s.Feed(std::string_view(c.body).substr(i, piece), fn);
        failed = !r;
      }
      if (!failed) failed = !s.Finish(fn);
      // Lines delivered before an error stay delivered, so first is expected even when the
      // splitter fails.
      EXPECT_EQ(got, c.want) << c.name << " piece " << piece;
      EXPECT_EQ(failed, c.too_long) << c.name << " piece " << piece;
    }
  }
}

}  // namespace
}  // namespace vembrio::platform
