// A stand-in for the libFuzzer driver where libFuzzer cannot be used: feeds
// the empty input and every seed to the target, then a fixed number of
// deterministic mutations of the seeds (byte flips, inserted JSON tokens,
// cuts and splices).
// Usage: <target>_fuzz [-runs=N] <x.seeds | folder of inputs | input file>...
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "tests/fuzz/seeds_file.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

uint64_t Next(uint64_t& s) {
  s ^= s << 13;
  s ^= s >> 7;
  s ^= s << 17;
  return s;
}

void Run(const std::string& input) {
  LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(input.data()), input.size());
}

std::string Mutate(const std::vector<std::string>& seeds, uint64_t& rng) {
  static const std::string_view kTokens[] = {
      "{", "}", "[", "]", ",", ":", "\"", "\\", "\\u", "null", "0", "-1", "1e9", "9223372036854775808",
      "\"entries\":", "\"payload\":", "\"entryType\":", "\"logLevel\":", "\"timestamp\":", "\"metadata\":",
      "\"2024-01-02T03:04:05Z\"", "\r", "\n", "\xC3", "\xE2\x80\xA8", "\xFF"};
  std::string s = seeds[Next(rng) % seeds.size()];
  const int edits = 1 + static_cast<int>(Next(rng) % 8);
  for (int i = 0; i < edits; ++i) {
    const size_t pos = s.empty() ? 0 : Next(rng) % (s.size() + 1);
    switch (Next(rng) % 5) {
      case 0:
        if (!s.empty() && pos < s.size()) s[pos] = static_cast<char>(s[pos] ^ (1 << (Next(rng) % 8)));
        break;
      case 1:
        s.insert(pos, kTokens[Next(rng) % std::size(kTokens)]);
        break;
      case 2:
        s.erase(pos, Next(rng) % 16);
        break;
      case 3: {
        const std::string& other = seeds[Next(rng) % seeds.size()];
        s.insert(pos, other.substr(Next(rng) % (other.size() + 1)));
        break;
      }
      default:
        if (pos < s.size()) s.resize(pos);
        break;
    }
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  long runs = 0;
  std::vector<std::string> seeds;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.starts_with("-runs=")) {
      runs = std::stol(std::string(arg.substr(6)));
      continue;
    }
    if (arg.starts_with("-")) continue;  // libFuzzer options that mean nothing here
    if (arg.ends_with(".seeds")) {
      auto loaded = vembrio::fuzz::LoadSeeds(std::string(arg));
      if (!loaded) {
        std::fprintf(stderr, "%s\n", loaded.error().Message().c_str());
        return 1;
      }
      for (auto& s : *loaded) seeds.push_back(std::move(s.input));
      continue;
    }
    std::vector<std::filesystem::path> files;
    if (std::filesystem::is_directory(arg)) {
      for (const auto& e : std::filesystem::directory_iterator(arg)) files.push_back(e.path());
    } else {
      files.emplace_back(arg);
    }
    for (const auto& f : files) {
      std::ifstream in(f, std::ios::binary);
      seeds.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
  }
  // A seeds file has no line for the empty input; libFuzzer runs it first too.
  Run({});
  for (const auto& s : seeds) Run(s);
  if (seeds.empty()) seeds.emplace_back();
  uint64_t rng = 0x9E3779B97F4A7C15ull;
  for (long i = 0; i < runs; ++i) Run(Mutate(seeds, rng));
  std::printf("replayed %zu inputs and %ld mutations\n", seeds.size(), runs);
  return 0;
}
