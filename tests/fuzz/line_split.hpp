// What the shared line splitter makes of a body fed in the given pieces, for
// the targets of the two programs that split streamed log bodies into lines.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "agent/shared/platform/lines.hpp"
#include "tests/fuzz/fuzz_support.hpp"

namespace vembrio::fuzz {

struct SplitOutcome {
  std::vector<std::string> lines;
  std::vector<std::string> too_long;  // heads of over-long lines, when tolerated
  bool failed = false;
  bool operator==(const SplitOutcome&) const = default;
};

// `tolerate`: over-long lines are passed over (as the container follower
// does for a TTY stream) instead of ending the body with an error (as the
// pod follower does). Checks that no line is over the limit or holds an LF.
inline SplitOutcome SplitLines(const std::vector<std::string_view>& pieces, size_t max_line, bool tolerate) {
  SplitOutcome out;
  platform::LineSplitter::TooLongFn too_long;
  if (tolerate) {
    too_long = [&](std::string_view head) {
      Check(head.size() == max_line, "the head of an over-long line is not the limit's length");
      out.too_long.emplace_back(head);
      return true;
    };
  }
  platform::LineSplitter splitter(max_line, too_long);
  auto keep = [&](std::string_view line) {
    Check(line.size() <= max_line, "a line is longer than the limit");
    Check(line.find('\n') == std::string_view::npos, "a line holds a line feed");
    out.lines.emplace_back(line);
    return true;
  };
  for (std::string_view piece : pieces) {
    if (!splitter.Feed(piece, keep).has_value()) {
      out.failed = true;
      return out;
    }
  }
  out.failed = !splitter.Finish(keep).has_value();
  return out;
}

// A seed for Pieces from the first bytes of the input.
inline uint64_t SeedFrom(std::string_view input) {
  uint64_t seed = input.size();
  for (size_t i = 0; i < input.size() && i < 8; ++i) seed = (seed << 8) | static_cast<unsigned char>(input[i]);
  return seed;
}

}  // namespace vembrio::fuzz
