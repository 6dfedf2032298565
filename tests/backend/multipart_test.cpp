/*
 * Checks the boundary lookup and the body splitting with tables of inputs, where an empty boundary
 * or a part count of 0 marks input that must be refused. The framing test then parses its first
 * case again to compare headers and bodies byte for byte.
 */
#include "tests/backend/multipart.hpp"

#include <gtest/gtest.h>

namespace vembrio::testbackend {
namespace {

TEST(MultipartBoundary, ContentTypes) {
  struct Case {
    std::string content_type;
    std::string boundary;  // empty: refused
  };
  // Covers letter case, quotes with a blank inside, a parameter ahead of the boundary, and the
  // refusals for a wrong type or a missing or empty boundary.
  const Case cases[] = {
      {"multipart/mixed; boundary=abc123", "abc123"},
      {"Multipart/Mixed;boundary=\"a b\"", "a b"},
      {"multipart/mixed; charset=x; boundary=zz", "zz"},
      {"multipart/form-data; boundary=abc", ""},
      {"multipart/mixed", ""},
      {"multipart/mixed; boundary=", ""},
      {"application/json", ""},
  };
  for (const Case& c : cases) {
    auto b = MultipartBoundary(c.content_type);
    if (c.boundary.empty()) {
      EXPECT_FALSE(b.has_value()) << c.content_type;
    } else {
      ASSERT_TRUE(b.has_value()) << c.content_type << ": " << b.error().Message();
      EXPECT_EQ(*b, c.boundary);
    }
  }
}

TEST(ParseMultipart, Framing) {
  // The explicit length is needed because the text holds a zero byte. The 26 bytes are 25 written
  // ones plus the literal's own terminator, and the CRLF and dashes inside must not be taken for a
  // delimiter.
  const std::string binary("a\r\n--not-the-boundary\r\n\0\xff", 26);
  struct Case {
    std::string name;
    std::string body;
    size_t parts;  // 0: refused
  };
  const Case cases[] = {
      {"two parts with binary body",
       "--B\r\nContent-Type: application/octet-stream\r\nX-Vb-Key-Id: k\r\n\r\n" + binary +
           "\r\n--B\r\nX-Vb-Nonce: n\r\n\r\nsecond\r\n--B--\r\n",
       2},
      {"preamble and epilogue", "ignored\r\n--B\r\nA: 1\r\n\r\nx\r\n--B--\r\nepilogue", 1},
      {"part without headers", "--B\r\n\r\nbody\r\n--B--", 1},
      {"no parts", "--B--\r\n", 0},
      {"missing closing delimiter", "--B\r\nA: 1\r\n\r\nx", 0},
      {"header line without colon", "--B\r\nbroken header\r\n\r\nx\r\n--B--\r\n", 0},
      {"no delimiter at all", "just text", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto parts = ParseMultipart(c.body, "B");
    if (c.parts == 0) {
      EXPECT_FALSE(parts.has_value());
      continue;
    }
    ASSERT_TRUE(parts.has_value()) << parts.error().Message();
    ASSERT_EQ(parts->size(), c.parts);
  }
  // Relies on the two-part case staying first in the table. The part bodies are views into
  // cases[0].body, which outlives them here.
  auto parts = ParseMultipart(cases[0].body, "B");
  ASSERT_TRUE(parts.has_value());
  const auto& first = (*parts)[0];
  ASSERT_EQ(first.headers.size(), 2u);
  EXPECT_EQ(first.headers[0].first, "Content-Type");
  EXPECT_EQ(first.headers[1].first, "X-Vb-Key-Id");
  // Looked up in lower case to show that Header ignores case while the stored name keeps its
  // spelling.
  EXPECT_EQ(first.Header("x-vb-key-id"), "k");
  EXPECT_EQ(first.body, binary);
  EXPECT_EQ((*parts)[1].body, "second");
}

}  // namespace
}  // namespace vembrio::testbackend
