// fuzz_seeds: moves fuzz inputs between a seeds file (seeds_file.hpp) and
// the one-file-per-input folders libFuzzer reads and writes.
//
//   fuzz_seeds -unpack <x.seeds> <folder>            each input to <folder>/line-<n>
//   fuzz_seeds -pack <x.seeds> <file or folder>...   appends the inputs the file lacks
//   fuzz_seeds -check <x.seeds>...                   tells what is wrong with each file
//
// Exit status 0 on success, 1 on a failure or a problem found (told on
// standard error), 2 on bad usage.
#include <cstdio>
#include <string>
#include <vector>

#include "tests/fuzz/seeds_file.hpp"

namespace {

bool Check(const std::string& path) {
  auto text = vembrio::fuzz::ReadWholeFile(path);
  if (!text) {
    std::fprintf(stderr, "fuzz_seeds: %s\n", text.error().Message().c_str());
    return false;
  }
  const auto problems = vembrio::fuzz::SeedsProblems(*text);
  for (const auto& p : problems) std::fprintf(stderr, "fuzz_seeds: %s: %s\n", path.c_str(), p.c_str());
  if (!problems.empty()) return false;
  std::printf("%s: %zu inputs\n", path.c_str(), vembrio::fuzz::ParseSeeds(*text)->size());
  return true;
}

int Usage() {
  std::fprintf(stderr,
               "usage: fuzz_seeds -unpack <x.seeds> <folder>\n"
               "       fuzz_seeds -pack <x.seeds> <file or folder>...\n"
               "       fuzz_seeds -check <x.seeds>...\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() < 2) return Usage();
  const std::string& mode = args[0];
  const std::string& seeds = args[1];
  if (mode == "-check") {
    bool ok = true;
    for (size_t i = 1; i < args.size(); ++i) ok = Check(args[i]) && ok;
    return ok ? 0 : 1;
  }
  if (mode == "-unpack" && args.size() == 3) {
    auto n = vembrio::fuzz::UnpackSeeds(seeds, args[2]);
    if (!n) {
      std::fprintf(stderr, "fuzz_seeds: %s\n", n.error().Message().c_str());
      return 1;
    }
    std::printf("%s: %zu inputs unpacked into %s\n", seeds.c_str(), *n, args[2].c_str());
    return 0;
  }
  if (mode == "-pack" && args.size() >= 3) {
    auto n = vembrio::fuzz::PackSeeds(seeds, {args.begin() + 2, args.end()});
    if (!n) {
      std::fprintf(stderr, "fuzz_seeds: %s\n", n.error().Message().c_str());
      return 1;
    }
    std::printf("%s: %zu inputs added, %zu already there, %zu empty skipped\n", seeds.c_str(), n->added,
                n->present, n->empty);
    return 0;
  }
  return Usage();
}
