// A fuzz target's seed inputs kept as one text file (corpus/<target>.seeds),
// one input a line, so that a review sees inputs, not file names.
//
// A line holds printable ASCII (0x20-0x7E) as itself except the backslash,
// and writes every other byte as an escape: "\\", "\n", "\r", "\t" or "\xHH"
// (two hex digits). Blank lines and lines whose first byte is '#' are not
// inputs. Decoding gives back every input byte for byte.
//
// Each input has one canonical line (EncodeSeed); a line that starts with
// '#' or ends with a space is written with that byte escaped, so neither a
// comment nor an editor that trims lines can change an input. The empty input
// has no line: both drivers run it without being asked.
//
// Free functions without state: safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "agent/shared/platform/error.hpp"

namespace vembrio::fuzz {

using platform::Result;
using platform::Status;

// The canonical line of `input`, without a line feed. Empty for the empty
// input, which therefore cannot be stored.
std::string EncodeSeed(std::string_view input);

// The input a line holds. Errors: "unknown escape \\<c> at column <n>",
// "incomplete escape at column <n>", "\\x without two hex digits at column
// <n>", "byte 0x<hh> at column <n> must be
// escaped" (columns count from 1).
Result<std::string> DecodeSeed(std::string_view line);

// One input of a seeds file and the line it came from (counting from 1).
struct Seed {
  std::string input;
  std::string line;
  size_t line_number = 0;
};

// The inputs of a seeds file's text, in file order. A line may end in "\r\n".
// Errors: "line <n>: <decode error>".
Result<std::vector<Seed>> ParseSeeds(std::string_view text);

// The whole file at `path`. Errors: "cannot read <path>: <reason>".
Result<std::string> ReadWholeFile(const std::string& path);

// ParseSeeds of the file at `path`; errors start with the path.
Result<std::vector<Seed>> LoadSeeds(const std::string& path);

// The comment line a new seeds file of `target` starts with, line feed
// included.
std::string SeedsHeader(std::string_view target);

// What is wrong with a seeds file's text, one message a problem, none when it
// is sound: the text must parse, start with a comment line, hold an input,
// write every input canonically ("line <n> is not written canonically; write
// it as: <line>") and hold no input twice ("line <n> repeats the input of
// line <m>").
std::vector<std::string> SeedsProblems(std::string_view text);

// Writes each input of the seeds file at `seeds_path` to <folder>/line-<n>,
// n being its line, making the folder when missing. Returns how many inputs
// were written.
Result<size_t> UnpackSeeds(const std::string& seeds_path, const std::string& folder);

struct PackCounts {
  size_t added = 0;    // new inputs, appended in the order read
  size_t present = 0;  // already in the file
  size_t empty = 0;    // empty files, which have no line
};

// Appends to the seeds file at `seeds_path` every input of `sources` (files,
// and the files of folders in name order) that it does not hold yet, keeping
// the existing text as it is; a missing file is made with SeedsHeader of its
// name. The file is replaced atomically, so a failure leaves it as it was.
Result<PackCounts> PackSeeds(const std::string& seeds_path, const std::vector<std::string>& sources);

}  // namespace vembrio::fuzz
