/*
 * Turns fuzz inputs of arbitrary bytes into single lines of printable ASCII and back, and keeps
 * those lines in a text file. Reading runs from the file's bytes through the line parser to the
 * decoder; on a bad line the decoder supplies the column, the parser the line number and the
 * loader the path. Packing goes the other way, decoding the existing file first so that inputs are
 * compared as bytes and not as spellings. The encoder also defines the one accepted spelling when
 * a file's text is checked for problems. No state is kept between calls.
 */
#include "tests/fuzz/seeds_file.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include "agent/shared/platform/files.hpp"

namespace vembrio::fuzz {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Gives -1 for anything but a hex digit. Capitals are read too, though AppendHex writes lower
// case: "\xC3" decodes, but SeedsProblems asks for "\xc3".
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool Printable(unsigned char c) { return c >= 0x20 && c <= 0x7E; }

// The unsigned parameter keeps both indexes within 0 to 15: for 0xC3 they are 12 and 3, giving
// "\xc3".
void AppendHex(std::string& out, unsigned char c) {
  out += "\\x";
  out += kHex[c >> 4];
  out += kHex[c & 0xF];
}

}  // namespace

// DecodeSeed gives back the same bytes. The input "# a " becomes "\x23 a\x20", while a '#' or
// space elsewhere stays as it is. An empty input gives an empty line, which ParseSeeds skips, so a
// seeds file cannot hold one.
std::string EncodeSeed(std::string_view input) {
  std::string out;
  out.reserve(input.size() + input.size() / 8);
  for (size_t i = 0; i < input.size(); ++i) {
    const auto c = static_cast<unsigned char>(input[i]);
    switch (c) {
      case '\\':
        out += "\\\\";
        // Moves on to the next byte of the loop; only bytes that reach the default case get the
        // test below the switch.
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      default:
        break;
    }
    // A leading '#' would make a comment of the line, and editors trim a
    // trailing space unseen.
    const bool ambiguous = (i == 0 && c == '#') || (i + 1 == input.size() && c == ' ');
    if (Printable(c) && !ambiguous) {
      out += static_cast<char>(c);
    } else {
      AppendHex(out, c);
    }
  }
  return out;
}

// Accepts more spellings than EncodeSeed writes, such as "\x41" for "A", but no raw byte outside
// printable ASCII. Columns count bytes from 1, and an escape is reported at its backslash.
Result<std::string> DecodeSeed(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  for (size_t i = 0; i < line.size(); ++i) {
    const auto c = static_cast<unsigned char>(line[i]);
    if (c != '\\') {
      if (!Printable(c)) return platform::Fail(platform::Errorf("byte 0x{:02x} at column {} must be escaped", c, i + 1));
      out += static_cast<char>(c);
      continue;
    }
    const size_t column = i + 1;
    if (i + 1 >= line.size()) return platform::Fail(platform::Errorf("incomplete escape at column {}", column));
    const char kind = line[++i];
    switch (kind) {
      case '\\':
        out += '\\';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'x': {
        // A digit past the end of the line counts as -1, so "\x4" at the end fails like "\x4g".
        // For "\x41" the digits 4 and 1 give 65, and the step of 2 leaves i on the last digit for
        // the loop to pass.
        const int hi = i + 1 < line.size() ? HexValue(line[i + 1]) : -1;
        const int lo = i + 2 < line.size() ? HexValue(line[i + 2]) : -1;
        if (hi < 0 || lo < 0) return platform::Fail(platform::Errorf("\\x without two hex digits at column {}", column));
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        break;
      }
      default:
        // An unprintable byte after the backslash is kept out of the message.
        if (Printable(static_cast<unsigned char>(kind))) {
          return platform::Fail(platform::Errorf("unknown escape \\{} at column {}", kind, column));
        }
        return platform::Fail(platform::Errorf("incomplete escape at column {}", column));
    }
  }
  return out;
}

// All or nothing: the first line that does not decode ends the parse. Blank and comment lines are
// counted too, so the numbers match those an editor shows, and a last line without LF still
// counts.
Result<std::vector<Seed>> ParseSeeds(std::string_view text) {
  std::vector<Seed> seeds;
  size_t number = 0;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    ++number;
    // A checkout with CRLF line ends must read the same; a raw CR is never
    // part of an input (it is written "\r").
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    auto input = DecodeSeed(line);
    if (!input) return platform::Fail(platform::Errorf("line {}: {}", number, input.error()));
    seeds.push_back(Seed{std::move(*input), std::string(line), number});
  }
  return seeds;
}

Result<std::string> ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return platform::Fail(platform::Errorf("cannot read {}: {}", path, std::strerror(errno)));
  // The braces matter: with parentheses this would declare a function.
  std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) return platform::Fail(platform::Errorf("cannot read {}: read error", path));
  return text;
}

Result<std::vector<Seed>> LoadSeeds(const std::string& path) {
  auto text = ReadWholeFile(path);
  if (!text) return platform::Fail(text.error());
  auto seeds = ParseSeeds(*text);
  if (!seeds) return platform::Fail(platform::Wrap(path, seeds.error()));
  return seeds;
}

std::string SeedsHeader(std::string_view target) {
  return "# Seed inputs of the fuzz target " + std::string(target) +
         ", one a line: printable ASCII as itself, \\\\ \\n \\r \\t or \\xHH for other bytes;"
         " add one with: fuzz_seeds -pack <this file> <input file or folder>\n";
}

// An empty result means no problem was found. A parse error is returned alone, since the other
// checks need every line decoded.
std::vector<std::string> SeedsProblems(std::string_view text) {
  std::vector<std::string> problems;
  auto seeds = ParseSeeds(text);
  if (!seeds) return {seeds.error().Message()};
  if (!text.starts_with('#')) problems.emplace_back("the first line must be a comment saying what the file holds");
  if (seeds->empty()) problems.emplace_back("no input");
  // The keys are views into the inputs held by seeds, which must stay unchanged while this map is
  // in use.
  std::unordered_map<std::string_view, size_t> first_line;
  for (const auto& s : *seeds) {
    // One spelling per input keeps repeats visible and diffs small.
    if (std::string canonical = EncodeSeed(s.input); canonical != s.line) {
      problems.push_back(
          fmt::format("line {} is not written canonically; write it as: {}", s.line_number, canonical));
    }
    // Decoded bytes are compared, so "A" and "\x41" are repeats. The first line stays in the map,
    // and a third copy is reported against it too.
    if (auto [it, fresh] = first_line.emplace(s.input, s.line_number); !fresh) {
      problems.push_back(fmt::format("line {} repeats the input of line {}", s.line_number, it->second));
    }
  }
  return problems;
}

Result<size_t> UnpackSeeds(const std::string& seeds_path, const std::string& folder) {
  auto seeds = LoadSeeds(seeds_path);
  if (!seeds) return platform::Fail(seeds.error());
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return platform::Fail(platform::Errorf("cannot make {}: {}", folder, ec.message()));
  for (const auto& s : *seeds) {
    // Named by line, so a finding in the folder leads back to its line.
    const std::string path = folder + "/line-" + std::to_string(s.line_number);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(s.input.data(), static_cast<std::streamsize>(s.input.size()));
    // Closing flushes the buffer, so a write that fails only then is still seen by the check
    // below.
    out.close();
    if (!out) return platform::Fail(platform::Errorf("cannot write {}", path));
  }
  return seeds->size();
}

// Existing lines and comments stay as written, and new inputs go at the end. The seeds file is
// replaced only after every source has been read, so an unreadable one leaves it untouched.
Result<PackCounts> PackSeeds(const std::string& seeds_path, const std::vector<std::string>& sources) {
  namespace fs = std::filesystem;
  std::string text;
  std::unordered_set<std::string> known;
  const bool exists = fs::exists(seeds_path);
  if (exists) {
    auto old = ReadWholeFile(seeds_path);
    if (!old) return platform::Fail(old.error());
    auto seeds = ParseSeeds(*old);
    if (!seeds) return platform::Fail(platform::Wrap(seeds_path, seeds.error()));
    for (auto& s : *seeds) known.insert(std::move(s.input));
    text = std::move(*old);
    // Without this the first new input would be joined to the last old line.
    if (!text.empty() && !text.ends_with('\n')) text += '\n';
  } else {
    text = SeedsHeader(fs::path(seeds_path).stem().string());
  }

  std::vector<std::string> files;
  for (const auto& source : sources) {
    std::error_code ec;
    // A path that does not exist also lands here and fails later, when it is read. Sources keep
    // the order given; only a folder's own files are sorted, and its subfolders are not entered.
    if (!fs::is_directory(source, ec)) {
      files.push_back(source);
      continue;
    }
    std::vector<std::string> inside;
    for (const auto& e : fs::directory_iterator(source, ec)) {
      if (e.is_regular_file()) inside.push_back(e.path().string());
    }
    if (ec) return platform::Fail(platform::Errorf("cannot list {}: {}", source, ec.message()));
    // Directory order differs between machines; the file must not.
    std::sort(inside.begin(), inside.end());
    files.insert(files.end(), inside.begin(), inside.end());
  }

  PackCounts counts;
  for (const auto& f : files) {
    auto input = ReadWholeFile(f);
    if (!input) return platform::Fail(input.error());
    if (input->empty()) {
      ++counts.empty;
    } else if (!known.insert(*input).second) {
      // The insert both tests and records, so an input found in two sources is added once and then
      // counted as present.
      ++counts.present;
    } else {
      text += EncodeSeed(*input);
      text += '\n';
      ++counts.added;
    }
  }
  // With nothing to add, an existing file is not rewritten, but a new one is still made with just
  // its header.
  if (counts.added == 0 && exists) return counts;
  if (auto st = platform::ReplaceFileAtomically(seeds_path, text); !st) return platform::Fail(st.error());
  // A seeds file is a source file, readable by all like its neighbours.
  std::error_code ec;
  fs::permissions(seeds_path,
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read, ec);
  return counts;
}

}  // namespace vembrio::fuzz
