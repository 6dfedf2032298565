// Helpers shared by the fuzz targets: a failed property aborts with a short
// message (libFuzzer then keeps the input), an allocation budget per input,
// and a way to cut an input into pieces the way a transport might.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vembrio::fuzz {

// Aborts with `what` (and `detail`, e.g. the two sides of a comparison) when
// the property does not hold.
void Check(bool ok, const char* what, std::string_view detail = {});

// True when `text` is well-formed UTF-8 (no overlong forms, surrogates or
// code points past U+10FFFF). The JSON codec keeps other bytes when reading
// and writes them as U+FFFD, so a text survives a round trip only when valid.
bool ValidUtf8(std::string_view text);

// Counts the bytes allocated and not yet freed between construction and
// destruction (every thread), and aborts at destruction when their peak went
// over `factor` times the input size plus `slack` bytes: a parser must not
// let a peer make it hold more than a fixed multiple of what the peer sent.
// Works only in a sanitizer build (malloc hooks); elsewhere it checks nothing.
class AllocBudget {
 public:
  AllocBudget(size_t input_size, size_t factor, size_t slack = 256 * 1024);
  ~AllocBudget();
  AllocBudget(const AllocBudget&) = delete;
  AllocBudget& operator=(const AllocBudget&) = delete;

 private:
  size_t limit_;
};

// The input split at every line feed (the line feeds dropped; the text after
// the last one is the last element, possibly empty).
std::vector<std::string_view> Lines(std::string_view input);

// The input cut into consecutive pieces whose lengths come from a generator
// seeded with `seed` (pieces of 0 to 16 bytes, now and then longer ones);
// joined, the pieces are the input.
std::vector<std::string_view> Pieces(std::string_view input, uint64_t seed);

// A folder of the target's own under $TMPDIR (else /tmp), for state files a
// parser reads from disk; removed with everything in it at destruction.
class ScratchFolder {
 public:
  explicit ScratchFolder(std::string_view name);
  ~ScratchFolder();
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;

  const std::string& Path() const { return path_; }
  // Removes everything inside, keeping the folder.
  void Empty() const;

 private:
  std::string path_;
};

}  // namespace vembrio::fuzz
