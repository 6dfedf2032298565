/*
 * Exercises the one-shot functions and the Compressor objects against each other over gzip, zstd
 * and Snappy. Most checks compress a sample, decompress it and compare the bytes; others pin the
 * leading bytes of each format and the exact error texts. Further tests feed in headers with false
 * sizes, set output limits and run several threads at once.
 */
#include "agent/shared/compression/compression.hpp"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace vembrio::compression {
namespace {

// Repeats one record and cuts the text to exactly n bytes, possibly inside a record. The result is
// compressible and the same on every run, and n = 0 gives an empty string.
std::string Sample(size_t n) {
  std::string s;
  while (s.size() < n) s += R"({"payload":"GET /index.html 200","source":"nginx","logLevel":7},)";
  s.resize(n);
  return s;
}

TEST(CompressionTest, RoundTripEveryKind) {
  // Covers empty input, a single byte, a short text and one longer than the 65536-byte blocks in
  // which Snappy compresses.
  const size_t sizes[] = {0, 1, 400, 70000};
  for (CompressionType t : {TypeGzip, TypeZstd, TypeSnappy}) {
    for (size_t n : sizes) {
      std::string in = Sample(n);
      auto packed = CompressData(AsBytes(in), t);
      ASSERT_TRUE(packed.has_value()) << String(t) << " " << n;
      auto back = DecompressData(*packed, t);
      ASSERT_TRUE(back.has_value()) << String(t) << " " << n << ": " << back.error().Message();
      EXPECT_EQ(std::string(back->begin(), back->end()), in) << String(t) << " " << n;

      // The objects produce the same format as the one-shot helpers.
      auto c = NewCompressor(t);
      ASSERT_TRUE(c.has_value());
      EXPECT_EQ((*c)->Type(), t);
      auto again = (*c)->Compress(AsBytes(in));
      ASSERT_TRUE(again.has_value());
      // Byte equality is a fair demand because both routes use the default levels and the gzip
      // header carries no clock time.
      EXPECT_EQ(*again, *packed) << String(t) << " " << n;
      auto back2 = (*c)->Decompress(*again);
      ASSERT_TRUE(back2.has_value());
      EXPECT_EQ(*back2, *back);
    }
  }
}

TEST(CompressionTest, OutputFormats) {
  // gzip: magic, deflate, no flags (no file name), modification time 0.
  auto gz = CompressData({}, TypeGzip);
  ASSERT_TRUE(gz.has_value());
  // Even empty input needs the 10-byte header and the 8-byte trailer, and the length must hold
  // before the indexing below.
  ASSERT_GE(gz->size(), 18u);
  EXPECT_EQ((*gz)[0], 0x1f);
  EXPECT_EQ((*gz)[1], 0x8b);
  EXPECT_EQ((*gz)[2], 8);
  EXPECT_EQ((*gz)[3], 0);
  // The OR is zero only if all four bytes are.
  EXPECT_EQ((*gz)[4] | (*gz)[5] | (*gz)[6] | (*gz)[7], 0);
  EXPECT_TRUE(DecompressData(*gz, TypeGzip).value().empty());

  // zstd: one frame with its magic number.
  auto zs = CompressData(AsBytes("abc"), TypeZstd);
  ASSERT_TRUE(zs.has_value());
  EXPECT_EQ(std::vector<uint8_t>(zs->begin(), zs->begin() + 4), std::vector<uint8_t>({0x28, 0xb5, 0x2f, 0xfd}));

  // Snappy block: starts with the varint length, no stream identifier chunk.
  auto sn = CompressData(AsBytes(Sample(300)), TypeSnappy);
  ASSERT_TRUE(sn.has_value());
  EXPECT_EQ((*sn)[0], 0xac);  // 300 = 0b10_0101100 -> 0xac 0x02
  EXPECT_EQ((*sn)[1], 0x02);
  EXPECT_NE((*sn)[0], 0xff);
}

TEST(CompressionTest, ConcatenatedGzipMembers) {
  auto a = CompressData(AsBytes("first "), TypeGzip).value();
  auto b = CompressData(AsBytes("second"), TypeGzip).value();
  // While the first member is decoded, the last four bytes of the input belong to the second one,
  // so the reader must advance by the consumed length and not by the size field.
  a.insert(a.end(), b.begin(), b.end());
  auto back = DecompressData(a, TypeGzip);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(std::string(back->begin(), back->end()), "first second");
}

TEST(CompressionTest, Errors) {
  struct Case {
    std::string name;
    std::string got;
    std::string want;
  };
  // Takes any Result. The "<ok>" text matches no expected message, so an unexpected success shows
  // up as a mismatch in the table.
  auto msg = [](const auto& r) { return r.has_value() ? std::string("<ok>") : r.error().Message(); };
  auto zstd = NewZstdCompressor(DefaultZstdLevel).value();
  ASSERT_TRUE(zstd->Close().has_value());
  // The second call shows that closing twice is allowed; the closed object is then used in the
  // table.
  ASSERT_TRUE(zstd->Close().has_value());
  std::string big(10000, 'a');
  // The inputs are chosen to reach particular checks. The gzip garbage has 24 bytes, so it passes
  // the 18-byte minimum and is refused by libdeflate itself. The zstd case keeps 5 bytes, which is
  // the magic number and one header byte, so the decoder reports no error but still waits for
  // input. Six 0xff bytes never end the length varint that opens a Snappy block.
  const Case cases[] = {
      {"new 0", msg(NewCompressor(CompressionType(0))), "unsupported compression type: 0"},
      {"new 4", msg(NewCompressor(CompressionType(4))), "unsupported compression type: 4"},
      {"data 4", msg(CompressData({}, CompressionType(4))), "unsupported compression type: 4"},
      {"validate 4", ValidateCompressionType(CompressionType(4)).has_value() ? "<ok>" : ValidateCompressionType(CompressionType(4)).error().Message(),
       "unsupported compression type: 4 (supported: 1=gzip, 2=zstd, 3=snappy)"},
      {"from empty", msg(GetCompressionTypeFromString("")),
       "unsupported compression type:  (supported: gzip, zstd, snappy)"},
      {"from LZ4 keeps case", msg(NewCompressorFromString("LZ4")),
       "unsupported compression type: LZ4 (supported: gzip, zstd, snappy)"},
      {"zstd after close", msg(zstd->Compress(AsBytes("x"))), "zstd encoder not initialized"},
      {"gzip level", msg(GzipCompressor(13).Compress(AsBytes("x"))),
       "failed to create gzip writer: invalid compression level: 13"},
      {"gzip garbage", msg(DecompressData(AsBytes("definitely not gzip data"), TypeGzip)),
       "failed to decompress gzip data: invalid gzip data"},
      {"zstd truncated", msg(DecompressData(ByteView(CompressData(AsBytes(big), TypeZstd).value()).first(5), TypeZstd)),
       "failed to decompress zstd data: truncated frame"},
      {"snappy garbage", msg(DecompressData(AsBytes("\xff\xff\xff\xff\xff\xff"), TypeSnappy)),
       "failed to decompress snappy data: corrupt input"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;

  // Headers that claim a huge output must not make the reader allocate it.
  std::vector<uint8_t> lying_gzip = CompressData(AsBytes("tiny"), TypeGzip).value();
  // Sets the size field to 4294967295. The reader caps that guess by the input length, and
  // decoding then fails because the real size is 4.
  std::fill(lying_gzip.end() - 4, lying_gzip.end(), 0xff);
  EXPECT_FALSE(DecompressData(lying_gzip, TypeGzip).has_value());
  // The first five bytes are a varint for 4294967295. That passes the NoLimit comparison, so the
  // validity check has to refuse it before the output is allocated.
  const uint8_t lying_snappy[] = {0xff, 0xff, 0xff, 0xff, 0x0f, 0x00};
  EXPECT_FALSE(DecompressData(lying_snappy, TypeSnappy).has_value());
  EXPECT_EQ(GetCompressionTypeFromString("GZIP").value(), TypeGzip);
  EXPECT_EQ(GetCompressionTypeFromString("Snappy").value(), TypeSnappy);
  EXPECT_EQ(String(TypeZstd), "zstd");
  EXPECT_EQ(String(CompressionType(9)), "unknown");
}

TEST(CompressionTest, DecompressionLimit) {
  std::string big(1 << 20, 'z');
  for (CompressionType t : {TypeGzip, TypeZstd, TypeSnappy}) {
    auto packed = CompressData(AsBytes(big), t).value();
    // A megabyte of one letter packs very small, so the limit has to act on the output and not on
    // the input size.
    auto refused = DecompressData(packed, t, 1000);
    ASSERT_FALSE(refused.has_value()) << String(t);
    EXPECT_EQ(refused.error().Message(), "decompressed data exceeds 1000 bytes") << String(t);
    // The limit is inclusive: output of exactly max_size bytes is accepted.
    auto exact = DecompressData(packed, t, big.size());
    ASSERT_TRUE(exact.has_value()) << String(t) << ": " << exact.error().Message();
    EXPECT_EQ(exact->size(), big.size());
  }
}

TEST(CompressionTest, ThreadsShareNothing) {
  std::vector<std::jthread> threads;
  // Each thread writes only its own element, so the counters need no lock.
  std::vector<int> failures(4, 0);
  for (size_t i = 0; i < failures.size(); ++i) {
    threads.emplace_back([&failures, i] {
      for (int round = 0; round < 50; ++round) {
        // In a given round the threads use lengths 37 apart, so codec state leaking between them
        // would show up as wrong output. The 50 rounds also reuse each thread's cached contexts.
        std::string in = Sample(100 + i * 37 + round);
        for (CompressionType t : {TypeGzip, TypeZstd, TypeSnappy}) {
          auto back = DecompressData(CompressData(AsBytes(in), t).value(), t);
          if (!back || std::string(back->begin(), back->end()) != in) ++failures[i];
        }
      }
    });
  }
  // Destroying the jthreads joins them, so the counters are final before they are read.
  threads.clear();
  for (int f : failures) EXPECT_EQ(f, 0);
}

}  // namespace
}  // namespace vembrio::compression
