// gzip (RFC 1952), zstd (RFC 8878) and Snappy block compression.
//
// CompressData/DecompressData are the one-shot entry points; they keep the
// codec state (deflate compressor, zstd contexts) per thread and reuse it, so
// a call costs only the work on the data; gzip of small inputs at the default
// level goes through a writer sized to the input (small_deflate.hpp). The
// output is a complete gzip member (no file name, modification time 0), one
// zstd frame, or one Snappy block (no framing), and depends only on the input.
// Compressor objects serve callers that hold a codec by kind; one Compressor
// must not be used by two threads at once, while the free functions may be
// called from any thread.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "agent/shared/platform/error.hpp"

namespace vembrio::compression {

using platform::Result;
using platform::Status;

enum CompressionType : int {
  TypeGzip = 1,
  TypeZstd = 2,
  TypeSnappy = 3,
};

// "gzip", "zstd", "snappy", or "unknown".
std::string_view String(CompressionType t);

inline constexpr int DefaultGzipLevel = 6;
inline constexpr int DefaultZstdLevel = 2;
// No limit on decompressed size.
inline constexpr size_t NoLimit = std::numeric_limits<size_t>::max();

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

class Compressor {
 public:
  virtual ~Compressor() = default;
  virtual Result<Bytes> Compress(ByteView data) = 0;
  virtual Result<Bytes> Decompress(ByteView data) = 0;
  virtual CompressionType Type() const = 0;
};

class GzipCompressor final : public Compressor {
 public:
  explicit GzipCompressor(int level = DefaultGzipLevel) : level_(level) {}
  Result<Bytes> Compress(ByteView data) override;
  Result<Bytes> Decompress(ByteView data) override;
  CompressionType Type() const override { return TypeGzip; }

 private:
  int level_;
};

class ZstdCompressor final : public Compressor {
 public:
  ~ZstdCompressor() override;
  Result<Bytes> Compress(ByteView data) override;
  Result<Bytes> Decompress(ByteView data) override;
  CompressionType Type() const override { return TypeZstd; }
  // Releases both contexts; later Compress/Decompress calls fail. Idempotent.
  Status Close();

 private:
  friend Result<std::unique_ptr<ZstdCompressor>> NewZstdCompressor(int level);
  struct State;
  ZstdCompressor(int level, std::unique_ptr<State> state);
  int level_;
  std::unique_ptr<State> state_;
};

class SnappyCompressor final : public Compressor {
 public:
  Result<Bytes> Compress(ByteView data) override;
  Result<Bytes> Decompress(ByteView data) override;
  CompressionType Type() const override { return TypeSnappy; }
};

// 1 gzip at the default level, 2 zstd at level 2, 3 Snappy; anything else
// fails with "unsupported compression type: N".
Result<std::unique_ptr<Compressor>> NewCompressor(CompressionType t);
Result<std::unique_ptr<ZstdCompressor>> NewZstdCompressor(int level);
Status ValidateCompressionType(CompressionType t);
// Case-insensitive "gzip", "zstd", "snappy".
Result<CompressionType> GetCompressionTypeFromString(std::string_view name);
Result<std::unique_ptr<Compressor>> NewCompressorFromString(std::string_view name);

// One-shot compression with per-thread codec state.
Result<Bytes> CompressData(ByteView data, CompressionType t);
// Same, replacing the contents of `out` (its capacity is reused).
Status CompressDataTo(ByteView data, CompressionType t, Bytes& out);
// Sentinel in the chain of a decompression that would exceed its max_size.
const platform::Error& ErrDecompressedTooLarge();  // "decompressed data too large"

// The reverse; fails when the output would exceed `max_size` bytes, which
// callers facing untrusted input should set (ErrDecompressedTooLarge).
Result<Bytes> DecompressData(ByteView data, CompressionType t, size_t max_size = NoLimit);

inline ByteView AsBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace vembrio::compression
