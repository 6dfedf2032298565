#include "agent/shared/compression/small_deflate.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include <libdeflate.h>

namespace vembrio::compression {

namespace {

// Positions are kept as 16-bit numbers plus one, and a stored block holds
// at most 65535 bytes.
static_assert(kSmallDeflateMax < 65535);

constexpr uint32_t kMinMatch = 3;
constexpr uint32_t kMaxMatch = 258;
// The default level's search: chains of 128 candidates, a quarter of that
// when the match in hand is already 8 long, no lazy look past a match of 16,
// and a match of 128 ends the search.
constexpr int kMaxChain = 128;
constexpr uint32_t kGoodLength = 8;
constexpr uint32_t kLazyLength = 16;
constexpr uint32_t kNiceLength = 128;
// Where every position has a long chain (random bytes over a few symbols)
// walking 128 steps everywhere costs several times a general compressor's
// time for little gain, so the walk is paid for by the input: each byte
// earns this many steps, spent where chains are long, and a search beyond
// its credit still walks kMinChain. One step a byte keeps 16 KiB of log
// records within 0.05% of the full search's size (text chains are short)
// and low-alphabet input near a general compressor's time.
constexpr int kStepsPerByte = 1;
constexpr int kMinChain = 2;
// A 3-byte match farther back than this costs more bits than its literals.
constexpr uint32_t kTooFar = 4096;

constexpr int kNumLitLen = 286;  // 0-255 literals, 256 end of block, 257-285 lengths
constexpr int kNumDist = 30;
constexpr int kNumPrecode = 19;
constexpr int kEndOfBlock = 256;
constexpr int kMaxCodeBits = 15;
constexpr int kMaxPrecodeBits = 7;
// Order in which the code-length code's lengths are sent.
constexpr std::array<uint8_t, kNumPrecode> kPrecodeOrder = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                                           11, 4,  12, 3, 13, 2, 14, 1, 15};

// A match as sent: where it starts and how long it is, its length symbol
// and distance symbol with their extra bits' values. Literals are not kept:
// they are the input bytes between matches.
struct Token {
  uint16_t start;
  uint16_t len;
  uint16_t symbol;
  uint16_t dist_extra;
  uint8_t dist_symbol;
  uint8_t len_extra;
};

constexpr std::array<uint8_t, 29> kLenExtraBits = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                   2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr std::array<uint8_t, kNumDist> kDistExtraBits = {0, 0, 0, 0, 1, 1, 2,  2,  3,  3,  4,  4,  5,  5,  6,
                                                                 6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

struct Symbol {
  uint32_t code;
  uint32_t extra;  // the value of its extra bits
};

Symbol LengthSymbol(uint32_t len) {
  const uint32_t x = len - kMinMatch;
  if (x < 8) return {257 + x, 0};
  if (x == kMaxMatch - kMinMatch) return {285, 0};
  const uint32_t nb = static_cast<uint32_t>(std::bit_width(x)) - 1;  // 3..7
  return {257 + 4 * (nb - 1) + ((x >> (nb - 2)) & 3), x & ((1u << (nb - 2)) - 1)};
}

Symbol DistSymbol(uint32_t dist) {
  const uint32_t x = dist - 1;
  if (x < 4) return {x, 0};
  const uint32_t nb = static_cast<uint32_t>(std::bit_width(x)) - 1;  // 2..14
  return {2 * nb + ((x >> (nb - 1)) & 1), x & ((1u << (nb - 1)) - 1)};
}

constexpr std::array<uint8_t, 256> kReversedByte = [] {
  std::array<uint8_t, 256> t{};
  for (int i = 0; i < 256; ++i) {
    int r = 0;
    for (int b = 0; b < 8; ++b) r |= ((i >> b) & 1) << (7 - b);
    t[static_cast<size_t>(i)] = static_cast<uint8_t>(r);
  }
  return t;
}();

uint32_t Reverse(uint32_t code, uint32_t bits) {
  const uint32_t r16 = uint32_t{kReversedByte[code & 0xff]} << 8 | kReversedByte[(code >> 8) & 0xff];
  return r16 >> (16 - bits);
}

// The symbols of nonzero frequency among freq[0..n), ascending, into used;
// returns how many. Most of an alphabet goes unused, so whole runs of eight
// empty symbols are passed over at once.
int CollectUsed(const uint32_t* freq, int n, uint16_t* used) {
  int m = 0;
  for (int base = 0; base < n; base += 8) {
    const int end = std::min(base + 8, n);
    uint32_t any = 0;
    if (end - base == 8) {  // two symbols at a time
      uint64_t pairs[4];
      std::memcpy(pairs, freq + base, sizeof pairs);
      any = (pairs[0] | pairs[1] | pairs[2] | pairs[3]) != 0;
    } else {
      for (int s = base; s < end; ++s) any |= freq[s];
    }
    if (any == 0) continue;
    for (int s = base; s < end; ++s) {  // without branches: which symbols occur is random
      used[m] = static_cast<uint16_t>(s);
      m += freq[s] != 0;
    }
  }
  return m;
}

// Lengths for the used symbols (at least two, ascending), weighing a symbol
// of frequency 0 as 1, and how many symbols have each length; other
// entries of lens are left alone.
void LengthsOfUsed(const uint32_t* freq, const uint16_t* used, int m, int max_bits, uint8_t* lens,
                   std::array<uint32_t, kMaxCodeBits + 1>& count) {
  auto weight_in = [&](uint16_t s) { return std::max<uint32_t>(freq[s], 1); };
  // Leaves in order of weight. Weights here are mostly small, so a counting
  // sort does it without the mispredicted branches of a comparison sort.
  std::array<uint32_t, kNumLitLen> weight;  // leaves 0..m-1
  std::array<uint16_t, kNumLitLen> symbol;
  uint32_t heaviest = 0;
  for (int i = 0; i < m; ++i) heaviest = std::max(heaviest, weight_in(used[i]));
  constexpr uint32_t kCountingLimit = 256;
  if (heaviest < kCountingLimit) {
    std::array<uint16_t, kCountingLimit + 1> start{};
    for (int i = 0; i < m; ++i) ++start[weight_in(used[i]) + 1];
    for (uint32_t f = 1; f <= heaviest; ++f) start[f] = static_cast<uint16_t>(start[f] + start[f - 1]);
    for (int i = 0; i < m; ++i) {
      const uint32_t w = weight_in(used[i]);
      const uint16_t at = start[w]++;
      weight[at] = w;
      symbol[at] = used[i];
    }
  } else {
    std::array<uint64_t, kNumLitLen> keys;
    for (int i = 0; i < m; ++i) keys[static_cast<size_t>(i)] = uint64_t{weight_in(used[i])} << 16 | used[i];
    std::sort(keys.begin(), keys.begin() + m);
    for (int i = 0; i < m; ++i) {
      weight[static_cast<size_t>(i)] = static_cast<uint32_t>(keys[static_cast<size_t>(i)] >> 16);
      symbol[static_cast<size_t>(i)] = static_cast<uint16_t>(keys[static_cast<size_t>(i)]);
    }
  }

  // Code lengths by Moffat and Katajainen's in-place method: one array, no
  // tree of nodes. Lengths come out longest first, for the lightest leaves.
  std::array<uint32_t, kNumLitLen> a;
  for (;;) {
    std::copy(weight.begin(), weight.begin() + m, a.begin());
    // Left to right: pair the two lightest of leaves and inner nodes; an
    // inner node's slot ends up holding its parent's index.
    a[0] += a[1];
    int root = 0, leaf = 2;
    for (int next = 1; next < m - 1; ++next) {
      if (leaf >= m || a[root] < a[leaf]) {
        a[next] = a[root];
        a[root++] = static_cast<uint32_t>(next);
      } else {
        a[next] = a[leaf++];
      }
      if (leaf >= m || (root < next && a[root] < a[leaf])) {
        a[next] += a[root];
        a[root++] = static_cast<uint32_t>(next);
      } else {
        a[next] += a[leaf++];
      }
    }
    // Right to left: depths of the inner nodes; the first made is deepest.
    a[m - 2] = 0;
    for (int next = m - 3; next >= 0; --next) a[next] = a[a[next]] + 1;
    if (a[0] + 1 <= static_cast<uint32_t>(max_bits)) break;  // a[0] + 1: the deepest leaf
    // Too deep: rebuilt from halved weights, rare for inputs this small and
    // never more than a few rounds. Halving keeps the leaves in order of
    // weight.
    for (int i = 0; i < m; ++i) weight[static_cast<size_t>(i)] = (weight[static_cast<size_t>(i)] + 1) / 2;
  }
  // The leaves at each depth are the nodes there (two per inner node one
  // level up) less the inner nodes; counted rather than walked level by
  // level, whose loop ends are data the branch predictor cannot learn.
  const uint32_t deepest = a[0] + 1;
  std::array<uint32_t, kMaxCodeBits + 2> inner{};
  for (int i = 0; i <= m - 2; ++i) ++inner[a[static_cast<size_t>(i)]];
  int leaf = 0;  // the lightest leaves take the longest codes
  count.fill(0);
  for (uint32_t depth = deepest; depth >= 1; --depth) {
    const uint32_t here = 2 * inner[depth - 1] - inner[depth];
    count[depth] = here;
    for (uint32_t k = 0; k < here; ++k) lens[symbol[static_cast<size_t>(leaf++)]] = static_cast<uint8_t>(depth);
  }
}

// Canonical codes for the lengths of the used symbols (ascending, all of
// nonzero length; count[b] of them of length b), bit-reversed since deflate
// sends Huffman codes from their top bit into a stream filled from the
// bottom.
void BuildCodes(const uint8_t* lens, const uint16_t* used, int m, const std::array<uint32_t, kMaxCodeBits + 1>& count,
                uint16_t* codes) {
  std::array<uint32_t, kMaxCodeBits + 1> next{};
  uint32_t code = 0;
  for (int bits = 1; bits <= kMaxCodeBits; ++bits) {
    code = (code + (bits > 1 ? count[static_cast<size_t>(bits - 1)] : 0)) << 1;
    next[static_cast<size_t>(bits)] = code;
  }
  for (int i = 0; i < m; ++i) {
    const uint16_t s = used[i];
    codes[s] = static_cast<uint16_t>(Reverse(next[lens[s]]++, lens[s]));
  }
}

struct FixedCodes {
  std::array<uint8_t, 288> lit_lens{};
  std::array<uint16_t, 288> lit_codes{};
  std::array<uint8_t, 32> dist_lens{};
  std::array<uint16_t, 32> dist_codes{};
  FixedCodes() {
    for (int s = 0; s < 288; ++s) lit_lens[static_cast<size_t>(s)] = s < 144 ? 8 : s < 256 ? 9 : s < 280 ? 7 : 8;
    dist_lens.fill(5);
    std::array<uint16_t, 288> all;
    for (uint16_t s = 0; s < 288; ++s) all[s] = s;
    std::array<uint32_t, kMaxCodeBits + 1> lit_count{}, dist_count{};
    for (uint8_t len : lit_lens) ++lit_count[len];
    dist_count[5] = 32;
    BuildCodes(lit_lens.data(), all.data(), 288, lit_count, lit_codes.data());
    BuildCodes(dist_lens.data(), all.data(), 32, dist_count, dist_codes.data());
  }
};

const FixedCodes& Fixed() {
  static const FixedCodes fixed;
  return fixed;
}

// Writes whole bytes as soon as they are complete, always storing eight at
// once, so no branch depends on the bits: the buffer needs eight bytes of
// room past the last byte written.
class BitWriter {
 public:
  explicit BitWriter(uint8_t* p) : p_(p) {}
  // bits < 2^n, n <= 32.
  void Put(uint32_t bits, uint32_t n) {
    Add(bits, n);
    Write();
  }
  // Holds bits without writing them: up to 56 bits may be added between
  // two writes (count_ < 8 after a write), enough for two literals or a
  // whole match.
  void Add(uint32_t bits, uint32_t n) {
    buf_ |= uint64_t{bits} << count_;
    count_ += n;
  }
  void Write() {
    uint64_t le = buf_;
    if constexpr (std::endian::native == std::endian::big) le = std::byteswap(le);
    std::memcpy(p_, &le, 8);
    const uint32_t whole = count_ >> 3;
    p_ += whole;
    buf_ >>= 8 * whole;
    count_ &= 7;
  }
  // Pads to a byte boundary and returns the next free byte.
  uint8_t* Flush() {
    if (count_ > 0) *p_++ = static_cast<uint8_t>(buf_);
    buf_ = 0;
    count_ = 0;
    return p_;
  }

 private:
  uint8_t* p_;
  uint64_t buf_ = 0;
  uint32_t count_ = 0;
};

constexpr size_t kPad = 8;

// How many bytes (at most limit) prior and cur have in common; cur may be
// read up to 7 bytes past limit.
uint32_t MatchLength(const uint8_t* prior, const uint8_t* cur, uint32_t limit) {
  uint32_t len = 0;
  if constexpr (std::endian::native == std::endian::little) {
    while (len < limit) {
      uint64_t a, b;
      std::memcpy(&a, prior + len, 8);
      std::memcpy(&b, cur + len, 8);
      if (a != b) return std::min(limit, len + static_cast<uint32_t>(std::countr_zero(a ^ b) >> 3));
      len += 8;
    }
    return limit;
  }
  while (len < limit && prior[len] == cur[len]) ++len;
  return len;
}

struct Match {
  uint32_t len = 0;
  uint32_t dist = 0;
};

// Scratch kept per thread and grown to the largest input seen.
struct Scratch {
  std::vector<uint8_t> input;  // the input and kPad zero bytes, so loads may run past its end
  std::vector<uint16_t> head;  // hash -> latest position + 1, 0 for none
  std::vector<uint16_t> prev;  // position -> earlier position + 1 with the same hash
  std::vector<Token> matches;
};

class Parser {
 public:
  Parser(const uint8_t* in, size_t n, Scratch& s) : n_(n), s_(s) {
    if (s.input.size() < n + kPad) s.input.resize(n + kPad);
    if (n != 0) std::memcpy(s.input.data(), in, n);
    std::memset(s.input.data() + n, 0, kPad);
    in_ = s.input.data();
    hash_end_ = n >= kMinMatch ? n - kMinMatch + 1 : 0;
    // Four slots per input byte: fewer strangers on each chain for a table
    // that is still only a few kilobytes to clear.
    bits_ = std::clamp(static_cast<int>(std::bit_width(n)) + 2, 10, 15);
    const size_t slots = size_t{1} << bits_;
    if (s.head.size() < slots) s.head.resize(slots);
    std::fill(s.head.begin(), s.head.begin() + static_cast<std::ptrdiff_t>(slots), uint16_t{0});
    if (s.prev.size() < n) s.prev.resize(n);
    if (s.matches.size() < n / kMinMatch + 1) s.matches.resize(n / kMinMatch + 1);
  }

  // Splits the input into literals and matches, counting symbol
  // frequencies; returns how many matches it kept.
  size_t Run(uint32_t* lit_freq, uint32_t* dist_freq) {
    size_t nmatch = 0;
    size_t pos = 0;
    // Each position is hashed once: its chain is looked up as it is put on.
    while (pos < hash_end_) {
      const uint16_t cand = Insert(pos);
      if (cand == 0) {  // most text positions: no earlier occurrence
        ++lit_freq[in_[pos++]];
        continue;
      }
      Match m = Find(pos, cand, kMaxChain, kMinMatch - 1);
      if (m.len == 0 || (m.len == kMinMatch && m.dist > kTooFar)) {
        ++lit_freq[in_[pos++]];
        continue;
      }
      // Lazy matching: a longer match one byte on beats this one.
      while (m.len < kLazyLength && pos + 1 < hash_end_) {
        const Match next = Find(pos + 1, Insert(pos + 1), m.len >= kGoodLength ? kMaxChain / 4 : kMaxChain, m.len);
        if (next.len <= m.len) break;
        ++lit_freq[in_[pos++]];
        m = next;
      }
      const Symbol ls = LengthSymbol(m.len);
      const Symbol ds = DistSymbol(m.dist);
      s_.matches[nmatch++] = {static_cast<uint16_t>(pos),           static_cast<uint16_t>(m.len),
                              static_cast<uint16_t>(ls.code),       static_cast<uint16_t>(ds.extra),
                              static_cast<uint8_t>(ds.code),        static_cast<uint8_t>(ls.extra)};
      ++lit_freq[ls.code];
      ++dist_freq[ds.code];
      // The positions inside the match still go on their chains for later
      // searches; the lazy look may have put the second on already.
      const size_t end = std::min(pos + m.len, hash_end_);
      for (size_t p = inserted_; p < end; ++p) Insert(p);
      pos += m.len;
    }
    for (; pos < n_; ++pos) ++lit_freq[in_[pos]];
    return nmatch;
  }

 private:
  uint32_t Hash(size_t pos) const {
    uint32_t v;
    std::memcpy(&v, in_ + pos, 4);
    if constexpr (std::endian::native == std::endian::big) v >>= 8;
    return ((v & 0xffffffu) * 0x9E3779B1u) >> (32 - bits_);
  }

  // Puts pos, the next position not yet on a chain, on its chain; returns
  // the chain as it was (positions before pos only).
  uint16_t Insert(size_t pos) {
    uint16_t& head = s_.head[Hash(pos)];
    const uint16_t earlier = head;
    s_.prev[pos] = earlier;
    head = static_cast<uint16_t>(pos + 1);
    inserted_ = pos + 1;
    return earlier;
  }

  // The longest earlier match at pos longer than best bytes, if any, from
  // the chain starting at cand. Walks at most chain candidates, fewer once
  // the steps walked run ahead of the credit earned by the positions up to
  // pos, and never fewer than kMinChain.
  Match Find(size_t pos, uint32_t cand, int chain, uint32_t best) {
    Match m;
    if (cand == 0) return m;
    const uint32_t limit = static_cast<uint32_t>(std::min<size_t>(kMaxMatch, n_ - pos));
    if (best >= limit) return m;
    const int64_t credit = static_cast<int64_t>(pos + 1) * kStepsPerByte - walked_;
    const int allowed = static_cast<int>(std::clamp<int64_t>(credit, kMinChain, chain));
    int left = allowed;
    const uint8_t* cur = in_ + pos;
    while (cand != 0 && left-- > 0) {
      const uint8_t* prior = in_ + (cand - 1);
      if (prior[best] == cur[best] && prior[0] == cur[0]) {
        const uint32_t len = MatchLength(prior, cur, limit);
        if (len > best) {
          best = len;
          m = {len, static_cast<uint32_t>(pos - (cand - 1))};
          if (len >= kNiceLength || len >= limit) break;
        }
      }
      cand = s_.prev[cand - 1];
    }
    walked_ += allowed - std::max(left, 0);
    return m;
  }

  const uint8_t* in_;  // the padded copy
  size_t n_;
  Scratch& s_;
  size_t hash_end_;  // positions before this have three bytes to hash
  int bits_;
  size_t inserted_ = 0;  // positions before this are on their chains
  int64_t walked_ = 0;   // chain steps walked so far
};

// One dynamic code: the symbols it sends, ascending, and their lengths. A
// code of fewer than two symbols in the data gets a second one, so every
// code sent is complete.
struct Code {
  std::array<uint16_t, kNumLitLen> used;
  int m = 0;
  std::array<uint32_t, kMaxCodeBits + 1> count;  // symbols of each length

  // lens[0..n) must be zero.
  void Build(const uint32_t* freq, int n, int max_bits, uint8_t* lens) {
    m = CollectUsed(freq, n, used.data());
    for (uint16_t s = 0; m < 2; ++s) {
      if (m == 1 && used[0] == s) continue;
      used[static_cast<size_t>(m++)] = s;
      std::sort(used.begin(), used.begin() + m);
    }
    LengthsOfUsed(freq, used.data(), m, max_bits, lens, count);
  }
  size_t Sent() const { return size_t{used[static_cast<size_t>(m - 1)]} + 1; }
};

struct LengthRun {
  uint8_t symbol;  // 0-15 a length; 16 repeat the last 3-6 times; 17 and 18 zeros
  uint8_t extra;
};

constexpr std::array<uint32_t, kNumPrecode> kPrecodeExtraBits = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                                                 0, 0, 0, 0, 0, 0, 2, 3, 7};

// The code lengths as sent: runs of three or more zeros, and of four or more
// of one length, shortened by the repeat symbols. Returns how many. lens
// may be read up to 8 bytes past n, and runs needs room for two more.
size_t EncodeLengths(const uint8_t* lens, size_t n, LengthRun* runs) {
  size_t k = 0;
  for (size_t i = 0; i < n;) {
    const uint8_t v = lens[i];
    size_t run = 1 + MatchLength(lens + i, lens + i + 1, static_cast<uint32_t>(n - i - 1));
    i += run;
    // Most runs are too short for a repeat symbol; they are written as up
    // to three copies without a loop whose end the data decides.
    if (run < (v == 0 ? 3u : 4u)) {
      const LengthRun one = {v, 0};  // stored from a register: a copy of a copy is read back from memory
      runs[k] = one;
      runs[k + 1] = one;
      runs[k + 2] = one;
      k += run;
      continue;
    }
    if (v == 0) {
      while (run >= 11) {
        const size_t r = std::min<size_t>(run, 138);
        runs[k++] = {18, static_cast<uint8_t>(r - 11)};
        run -= r;
      }
      if (run >= 3) {
        runs[k++] = {17, static_cast<uint8_t>(run - 3)};
        run = 0;
      }
    } else {
      runs[k++] = {v, 0};
      --run;
      while (run >= 3) {
        const size_t r = std::min<size_t>(run, 6);
        runs[k++] = {16, static_cast<uint8_t>(r - 3)};
        run -= r;
      }
    }
    const LengthRun one = {v, 0};  // what is left is shorter than three
    runs[k] = one;
    runs[k + 1] = one;
    k += run;
  }
  return k;
}

}  // namespace

void BuildHuffmanLengths(const uint32_t* freq, int n, int max_bits, uint8_t* lens) {
  if (n <= 0) return;
  std::fill(lens, lens + n, uint8_t{0});
  std::array<uint16_t, kNumLitLen> used;
  const int m = CollectUsed(freq, n, used.data());
  if (m == 1) lens[used[0]] = 1;
  std::array<uint32_t, kMaxCodeBits + 1> count;
  if (m >= 2) LengthsOfUsed(freq, used.data(), m, max_bits, lens, count);
}

platform::Status GzipSmall(std::span<const uint8_t> data, std::vector<uint8_t>& out) {
  if (data.size() > kSmallDeflateMax) {
    return platform::Fail(platform::Errorf("small gzip writer: input of {} bytes is over its limit of {}",
                                            data.size(), kSmallDeflateMax));
  }
  thread_local Scratch scratch;
  const uint8_t* in = data.data();
  const size_t n = data.size();

  std::array<uint32_t, kNumLitLen> lit_freq{};
  std::array<uint32_t, kNumDist> dist_freq{};
  Parser parser(in, n, scratch);
  const size_t nmatch = parser.Run(lit_freq.data(), dist_freq.data());
  const Token* matches = scratch.matches.data();
  lit_freq[kEndOfBlock] = 1;

  // Bits both Huffman forms spend on length and distance extras.
  uint64_t extra_bits = 0;
  for (size_t s = 257; s < kNumLitLen; ++s) extra_bits += uint64_t{lit_freq[s]} * kLenExtraBits[s - 257];
  for (size_t d = 0; d < kDistExtraBits.size(); ++d) extra_bits += uint64_t{dist_freq[d]} * kDistExtraBits[d];

  const FixedCodes& fixed = Fixed();

  std::array<uint8_t, kNumLitLen + kNumDist + kPad> lens{};  // litlen lengths, then distance lengths
  uint8_t* lit_lens = lens.data();
  std::array<uint8_t, kNumDist> dist_lens{};
  Code lit, dist, pre;
  lit.Build(lit_freq.data(), kNumLitLen, kMaxCodeBits, lit_lens);
  dist.Build(dist_freq.data(), kNumDist, kMaxCodeBits, dist_lens.data());
  const size_t hlit = lit.Sent();  // at least 257: the end of block is always there
  const size_t hdist = dist.Sent();
  // The two length lists are sent as one sequence; runs may cross between them.
  std::copy(dist_lens.begin(), dist_lens.begin() + static_cast<std::ptrdiff_t>(hdist), lens.begin() + static_cast<std::ptrdiff_t>(hlit));
  std::array<LengthRun, kNumLitLen + kNumDist + 2> runs;
  const size_t nruns = EncodeLengths(lens.data(), hlit + hdist, runs.data());
  std::array<uint32_t, kNumPrecode> pre_freq{};
  for (size_t i = 0; i < nruns; ++i) ++pre_freq[runs[i].symbol];
  std::array<uint8_t, kNumPrecode> pre_lens{};
  pre.Build(pre_freq.data(), kNumPrecode, kMaxPrecodeBits, pre_lens.data());
  size_t hclen = kNumPrecode;
  while (hclen > 4 && pre_lens[kPrecodeOrder[hclen - 1]] == 0) --hclen;

  uint64_t dynamic_bits = 3 + 5 + 5 + 4 + 3 * hclen + extra_bits;
  for (int i = 0; i < pre.m; ++i) {
    const uint16_t s = pre.used[static_cast<size_t>(i)];
    dynamic_bits += uint64_t{pre_freq[s]} * (pre_lens[s] + kPrecodeExtraBits[s]);
  }
  uint64_t fixed_bits = 3 + extra_bits;
  for (int i = 0; i < lit.m; ++i) {
    const uint16_t s = lit.used[static_cast<size_t>(i)];
    fixed_bits += uint64_t{lit_freq[s]} * fixed.lit_lens[s];
    dynamic_bits += uint64_t{lit_freq[s]} * lit_lens[s];
  }
  for (int i = 0; i < dist.m; ++i) {
    const uint16_t d = dist.used[static_cast<size_t>(i)];
    fixed_bits += uint64_t{dist_freq[d]} * 5;
    dynamic_bits += uint64_t{dist_freq[d]} * dist_lens[d];
  }
  // Block header padded to a byte, LEN and NLEN, then the bytes.
  const uint64_t stored_bits = 8 + 32 + 8 * uint64_t{n};

  constexpr size_t kHeader = 10, kTrailer = 8;
  out.resize(kHeader + 5 + n + kTrailer + 8);
  uint8_t* p = out.data();
  const uint8_t header[kHeader] = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 3};
  std::memcpy(p, header, kHeader);
  p += kHeader;

  BitWriter writer(p);
  auto put_tokens = [&](const uint16_t* lc, const uint8_t* ll, const uint16_t* dc, const uint8_t* dl) {
    // A copy of the writer no pointer reaches stays in registers; the byte
    // stores could otherwise be the writer's own fields, for all the
    // compiler knows.
    BitWriter w = writer;
    auto literals = [&](size_t from, size_t to) {
      for (; from + 1 < to; from += 2) {
        w.Add(lc[in[from]], ll[in[from]]);
        w.Add(lc[in[from + 1]], ll[in[from + 1]]);
        w.Write();
      }
      if (from < to) w.Put(lc[in[from]], ll[in[from]]);
    };
    size_t at = 0;
    for (size_t i = 0; i < nmatch; ++i) {
      const Token t = matches[i];
      literals(at, t.start);
      // Each code goes out with its extra bits in one piece.
      w.Add(lc[t.symbol] | uint32_t{t.len_extra} << ll[t.symbol], ll[t.symbol] + kLenExtraBits[t.symbol - 257u]);
      w.Add(dc[t.dist_symbol] | uint32_t{t.dist_extra} << dl[t.dist_symbol],
            dl[t.dist_symbol] + kDistExtraBits[t.dist_symbol]);
      w.Write();
      at = t.start + t.len;
    }
    literals(at, n);
    w.Put(lc[kEndOfBlock], ll[kEndOfBlock]);
    writer = w;
  };
  if (stored_bits <= fixed_bits && stored_bits <= dynamic_bits) {
    writer.Put(1, 1);  // final
    writer.Put(0, 2);  // stored
    p = writer.Flush();
    const uint16_t len = static_cast<uint16_t>(n);
    const uint16_t nlen = static_cast<uint16_t>(~len);
    *p++ = static_cast<uint8_t>(len);
    *p++ = static_cast<uint8_t>(len >> 8);
    *p++ = static_cast<uint8_t>(nlen);
    *p++ = static_cast<uint8_t>(nlen >> 8);
    if (n != 0) std::memcpy(p, in, n);
    p += n;
  } else if (fixed_bits <= dynamic_bits) {
    writer.Put(1, 1);
    writer.Put(1, 2);  // fixed Huffman
    put_tokens(fixed.lit_codes.data(), fixed.lit_lens.data(), fixed.dist_codes.data(), fixed.dist_lens.data());
    p = writer.Flush();
  } else {
    std::array<uint16_t, kNumLitLen> lit_codes{};
    std::array<uint16_t, kNumDist> dist_codes{};
    std::array<uint16_t, kNumPrecode> pre_codes{};
    BuildCodes(lit_lens, lit.used.data(), lit.m, lit.count, lit_codes.data());
    BuildCodes(dist_lens.data(), dist.used.data(), dist.m, dist.count, dist_codes.data());
    BuildCodes(pre_lens.data(), pre.used.data(), pre.m, pre.count, pre_codes.data());
    writer.Put(1, 1);
    writer.Put(2, 2);  // dynamic Huffman
    writer.Put(static_cast<uint32_t>(hlit - 257), 5);
    writer.Put(static_cast<uint32_t>(hdist - 1), 5);
    writer.Put(static_cast<uint32_t>(hclen - 4), 4);
    for (size_t i = 0; i < hclen; ++i) writer.Put(pre_lens[kPrecodeOrder[i]], 3);
    for (size_t i = 0; i < nruns; ++i) {
      const LengthRun r = runs[i];
      // A repeat symbol's extra bits follow its code; the others have none.
      writer.Put(pre_codes[r.symbol] | uint32_t{r.extra} << pre_lens[r.symbol],
                 pre_lens[r.symbol] + kPrecodeExtraBits[r.symbol]);
    }
    put_tokens(lit_codes.data(), lit_lens, dist_codes.data(), dist_lens.data());
    p = writer.Flush();
  }

  const uint32_t crc = libdeflate_crc32(0, in, n);
  const uint32_t isize = static_cast<uint32_t>(n);
  for (int i = 0; i < 4; ++i) *p++ = static_cast<uint8_t>(crc >> (8 * i));
  for (int i = 0; i < 4; ++i) *p++ = static_cast<uint8_t>(isize >> (8 * i));
  out.resize(static_cast<size_t>(p - out.data()));
  return platform::Ok();
}

}  // namespace vembrio::compression
