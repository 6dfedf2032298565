#include "agent/shared/compression/small_deflate.hpp"

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <libdeflate.h>
#include <zlib.h>

#include "agent/shared/compression/compression.hpp"

namespace vembrio::compression {
namespace {

using Bytes = std::vector<uint8_t>;

std::string Record() {
  return R"({"version":"1.0","payload":"203.0.113.7 - - [12/Mar/2024:10:15:32 +0000] \"GET /api/v2/orders?page=3 )"
         R"(HTTP/1.1\" 200 5123","source":"filestream","hostname":"web-frontend-03","log_level":7,)"
         R"("metadata":{"file":"/var/log/nginx/access.log","tag_env":"production"},"entry_type":1})";
}

// Inflates with zlib, a second reader written apart from the one the
// package uses, so a stream only our own reader accepts cannot pass.
Bytes ZlibInflate(const Bytes& gz, size_t expect) {
  Bytes out(expect + 1);
  z_stream s{};
  EXPECT_EQ(inflateInit2(&s, 16 + 15), Z_OK);
  s.next_in = const_cast<Bytef*>(gz.data());
  s.avail_in = static_cast<uInt>(gz.size());
  s.next_out = out.data();
  s.avail_out = static_cast<uInt>(out.size());
  const int r = inflate(&s, Z_FINISH);
  EXPECT_EQ(r, Z_STREAM_END) << (s.msg != nullptr ? s.msg : "");
  EXPECT_EQ(s.avail_in, 0u);
  out.resize(s.total_out);
  inflateEnd(&s);
  return out;
}

void ExpectRoundTrip(const Bytes& in, const std::string& what) {
  Bytes gz;
  ASSERT_TRUE(GzipSmall(in, gz).has_value()) << what;
  // Never longer than storing the bytes: header, stored block, trailer.
  EXPECT_LE(gz.size(), in.size() + 10 + 5 + 8) << what;
  EXPECT_EQ(ZlibInflate(gz, in.size()), in) << what;
  auto back = DecompressData(gz, TypeGzip);
  ASSERT_TRUE(back.has_value()) << what << ": " << back.error().Message();
  EXPECT_EQ(*back, in) << what;
}

Bytes Of(const std::string& s) { return Bytes(s.begin(), s.end()); }

TEST(SmallDeflateTest, RoundTripsEveryShape) {
  std::mt19937 rng(7);
  auto random_bytes = [&](size_t n, int alphabet) {
    Bytes b(n);
    for (auto& c : b) c = static_cast<uint8_t>(rng() % static_cast<unsigned>(alphabet));
    return b;
  };
  std::string records;
  while (records.size() < kSmallDeflateMax) records += Record();
  records.resize(kSmallDeflateMax);
  // A 3-byte match farther back than the near-match limit, then one of the
  // longest distance the size allows.
  Bytes far = random_bytes(kSmallDeflateMax, 256);
  std::copy_n(far.begin(), 3, far.begin() + 5000);
  std::copy_n(far.begin(), 300, far.end() - 300);

  const struct {
    std::string name;
    Bytes in;
  } cases[] = {
      {"empty", {}},
      {"one byte", {'x'}},
      {"two bytes", {'x', 'y'}},
      {"three equal bytes", Of("aaa")},
      {"run past the longest match", Bytes(300, 'a')},
      {"run of the largest size", Bytes(kSmallDeflateMax, 0)},
      {"one record", Of(Record())},
      {"records of the largest size", Of(records)},
      {"random bytes", random_bytes(1000, 256)},
      {"random bytes of the largest size", random_bytes(kSmallDeflateMax, 256)},
      {"two symbols", random_bytes(5000, 2)},
      {"far matches", far},
  };
  for (const auto& c : cases) ExpectRoundTrip(c.in, c.name);
}

TEST(SmallDeflateTest, RoundTripsRandomInputs) {
  std::mt19937 rng(11);
  for (int i = 0; i < 400; ++i) {
    const size_t n = rng() % (i % 8 == 0 ? kSmallDeflateMax + 1 : 1500);
    const unsigned alphabet = 1 + rng() % 256;
    Bytes in(n);
    for (size_t k = 0; k < n; ++k) {
      // Mostly copies from just behind, so matches of every length and
      // distance show up, with fresh bytes between them.
      // (k > 22: the farthest copy is 1 + 7 * 3 bytes back.)
      in[k] = (k > 22 && rng() % 4 != 0) ? in[k - 1 - rng() % 8 * (1 + rng() % 3)]
                                         : static_cast<uint8_t>(rng() % alphabet);
    }
    ExpectRoundTrip(in, "random input " + std::to_string(i));
  }
}

// Past its limit the writer refuses rather than wrap its 16-bit positions,
// and leaves the output as it was; the one-shot entry point hands such
// input to the general compressor.
TEST(SmallDeflateTest, RefusesInputPastItsLimit) {
  const Bytes in(kSmallDeflateMax + 1, 'a');
  Bytes out = Of("kept");
  auto st = GzipSmall(in, out);
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().Message().find("over its limit of 16384"), std::string::npos) << st.error().Message();
  EXPECT_EQ(out, Of("kept"));
  auto gz = CompressData(in, TypeGzip);
  ASSERT_TRUE(gz.has_value());
  EXPECT_EQ(ZlibInflate(*gz, in.size()), in);
}

TEST(SmallDeflateTest, CompressesAsWellAsTheGeneralCompressor) {
  const Bytes in = Of(Record());
  Bytes ours;
  ASSERT_TRUE(GzipSmall(in, ours).has_value());
  libdeflate_compressor* c = libdeflate_alloc_compressor(DefaultGzipLevel);
  ASSERT_NE(c, nullptr);
  Bytes theirs(libdeflate_gzip_compress_bound(c, in.size()));
  theirs.resize(libdeflate_gzip_compress(c, in.data(), in.size(), theirs.data(), theirs.size()));
  libdeflate_free_compressor(c);
  ASSERT_GT(theirs.size(), 0u);
  EXPECT_LE(ours.size(), theirs.size() + theirs.size() / 50) << "ours " << ours.size() << ", theirs " << theirs.size();
}

double KraftSum(const std::vector<uint8_t>& lens) {
  double sum = 0;
  for (uint8_t l : lens) {
    if (l != 0) sum += 1.0 / static_cast<double>(1u << l);
  }
  return sum;
}

TEST(SmallDeflateTest, HuffmanLengthsAreCompleteAndLimited) {
  std::vector<uint32_t> fib = {1, 1};
  while (fib.size() < 25) fib.push_back(fib[fib.size() - 1] + fib[fib.size() - 2]);
  const struct {
    std::string name;
    std::vector<uint32_t> freq;
    int max_bits;
  } cases[] = {
      // Unlimited, these would need codes of 24 bits.
      {"fibonacci weights", fib, 15},
      {"fibonacci weights, short codes", std::vector<uint32_t>(fib.begin(), fib.begin() + 19), 7},
      {"two symbols", {0, 5, 0, 9}, 15},
      {"even weights", std::vector<uint32_t>(286, 3), 15},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> lens(c.freq.size());
    BuildHuffmanLengths(c.freq.data(), static_cast<int>(c.freq.size()), c.max_bits, lens.data());
    EXPECT_DOUBLE_EQ(KraftSum(lens), 1.0) << c.name;
    for (size_t s = 0; s < lens.size(); ++s) {
      EXPECT_LE(lens[s], c.max_bits) << c.name;
      EXPECT_EQ(lens[s] == 0, c.freq[s] == 0) << c.name << " symbol " << s;
    }
  }
  std::vector<uint8_t> lens(3);
  const uint32_t one[] = {0, 4, 0};
  BuildHuffmanLengths(one, 3, 15, lens.data());
  EXPECT_EQ(lens, (std::vector<uint8_t>{0, 1, 0}));
}

}  // namespace
}  // namespace vembrio::compression
