#include "agent/shared/server/line_reader.hpp"

#include <sys/socket.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vembrio::server {
namespace {

using namespace std::chrono_literals;

struct Pair {
  platform::Conn server;
  platform::Conn client;
};

Pair MakePair() {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  return {platform::Conn(platform::Fd(fds[0]), ""), platform::Conn(platform::Fd(fds[1]), "")};
}

// Reads every outcome until the end of the stream: lines as "=text", errors
// as "!text".
std::vector<std::string> ReadAll(platform::Conn& conn, size_t max) {
  LimitedLineReader reader(conn, max);
  std::vector<std::string> out;
  for (int i = 0; i < 100; ++i) {
    reader.SetDeadline(platform::DeadlineAfter(5s));
    auto line = reader.ReadLine();
    if (!line && line.error().Is(ErrEndOfStream())) break;
    out.push_back(line ? "=" + std::string(*line) : "!" + line.error().Message());
  }
  return out;
}

TEST(LimitedLineReaderTest, FramesLinesWithinTheLimit) {
  const std::string too_large = "!" + ErrMessageTooLarge().Message();
  struct Case {
    std::string name;
    std::string input;
    size_t max;
    std::vector<std::string> want;
  };
  const std::string big(5000, 'b');  // longer than the read buffer
  const Case cases[] = {
      {"LF and CRLF", "a\nb\r\nc\n", 8, {"=a", "=b", "=c"}},
      {"lone CR stays", "a\rb\n", 8, {"=a\rb"}},
      {"last line without LF", "a\nlast", 8, {"=a", "=last"}},
      {"exactly the limit", "1234\n1234\r\n", 4, {"=1234", "=1234"}},
      {"one byte over, then goes on", "12345\nok\n", 4, {too_large, "=ok"}},
      {"CR over the limit at the end", "1234\r", 4, {too_large}},
      {"long line across buffers", big + "\n" + big + "x\nz\n", big.size(), {"=" + big, too_large, "=z"}},
      {"zero limit", "\nx\n", 0, {"=", too_large}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = MakePair();
    ASSERT_TRUE(p.client.WriteAll(c.input, 5s));
    ASSERT_TRUE(p.client.CloseWrite());
    EXPECT_EQ(ReadAll(p.server, c.max), c.want);
  }
}

TEST(LimitedLineReaderTest, KeepsAPartLineAcrossATimeout) {
  auto p = MakePair();
  LimitedLineReader reader(p.server, 64);
  ASSERT_TRUE(p.client.WriteAll("{\"half\":", 5s));
  reader.SetDeadline(platform::DeadlineAfter(20ms));
  auto first = reader.ReadLine();
  ASSERT_FALSE(first);
  EXPECT_TRUE(first.error().Is(platform::ErrTimeout()));

  ASSERT_TRUE(p.client.WriteAll("1}\n", 5s));
  reader.SetDeadline(platform::DeadlineAfter(5s));
  auto line = reader.ReadLine();
  ASSERT_TRUE(line) << line.error().Message();
  EXPECT_EQ(*line, "{\"half\":1}");
}

TEST(LimitedMessageScannerTest, EndOfStreamIsNoError) {
  auto p = MakePair();
  ASSERT_TRUE(p.client.WriteAll("one\ntwo", 5s));
  ASSERT_TRUE(p.client.CloseWrite());
  LimitedMessageScanner scanner(p.server, 16);
  scanner.SetDeadline(platform::DeadlineAfter(5s));
  std::vector<std::string> lines;
  while (scanner.Scan()) lines.emplace_back(scanner.Bytes());
  EXPECT_EQ(lines, (std::vector<std::string>{"one", "two"}));
  EXPECT_FALSE(scanner.Err().has_value());
}

}  // namespace
}  // namespace vembrio::server
