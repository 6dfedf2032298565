/*
 * Compresses and decompresses whole buffers in gzip, zstd and Snappy through libdeflate, zstd and
 * snappy. Internal functions do the codec work: the free functions reach them with contexts cached
 * per thread, while a zstd object brings its own pair of contexts. The gzip and zstd readers begin
 * with a guessed output size and grow it up to the caller's limit; the Snappy reader checks the
 * declared length before it allocates. Compressor objects decompress with NoLimit, so a caller
 * that needs a bound uses DecompressData. Failures come back as Result or Status values.
 */
#include "agent/shared/compression/compression.hpp"
#include "agent/shared/compression/small_deflate.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <string>

#include <libdeflate.h>
#include <snappy.h>
#include <zstd.h>

namespace vembrio::compression {

using platform::Errorf;
using platform::Fail;

std::string_view String(CompressionType t) {
  switch (t) {
    case TypeGzip: return "gzip";
    case TypeZstd: return "zstd";
    case TypeSnappy: return "snappy";
  }
  return "unknown";
}

const platform::Error& ErrDecompressedTooLarge() {
  // Built once on first use, so every TooLarge error carries the same sentinel.
  static const platform::Error e("decompressed data too large");
  return e;
}

namespace {

// Deleters such as this one let unique_ptr hand a C library object back to its own free function,
// at thread exit for the cached ones.
struct DeflateCompressorFree {
  void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};
struct DeflateDecompressorFree {
  void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};
struct CCtxFree {
  void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};
struct DCtxFree {
  void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};
using CCtxPtr = std::unique_ptr<ZSTD_CCtx, CCtxFree>;
using DCtxPtr = std::unique_ptr<ZSTD_DCtx, DCtxFree>;

// libdeflate's levels run from 0 (stored) to 12; -1 asks for the default.
constexpr int kMaxDeflateLevel = 12;

// A deflate compressor costs a few hundred kilobytes to set up, far more than
// compressing one record, so each thread keeps one per level it has used.
libdeflate_compressor* ThreadDeflateCompressor(int level) {
  // The level is used directly as the index, so callers must have checked that it lies in 0 to 12,
  // as GzipCompressTo does.
  thread_local std::array<std::unique_ptr<libdeflate_compressor, DeflateCompressorFree>,
                          kMaxDeflateLevel + 1>
      compressors;
  auto& slot = compressors[static_cast<size_t>(level)];
  // A failed allocation leaves the slot empty, so the caller sees null and the next call tries
  // again.
  if (!slot) slot.reset(libdeflate_alloc_compressor(level));
  return slot.get();
}

libdeflate_decompressor* ThreadDeflateDecompressor() {
  thread_local std::unique_ptr<libdeflate_decompressor, DeflateDecompressorFree> d(
      libdeflate_alloc_decompressor());
  return d.get();
}

ZSTD_CCtx* ThreadZstdCCtx() {
  thread_local CCtxPtr c(ZSTD_createCCtx());
  return c.get();
}

ZSTD_DCtx* ThreadZstdDCtx() {
  thread_local DCtxPtr d(ZSTD_createDCtx());
  return d.get();
}

Status GzipCompressTo(ByteView data, int level, Bytes& out) {
  // Resolved before the range check, so that -1 behaves exactly like the default level, including
  // the small-input path below.
  if (level == -1) level = DefaultGzipLevel;
  if (level < 0 || level > kMaxDeflateLevel) {
    return Fail(platform::Wrap("failed to create gzip writer",
                               Errorf("invalid compression level: {}", level)));
  }
  // Only the default level takes this path; a short input at another level still goes to
  // libdeflate, which honours that level.
  if (level == DefaultGzipLevel && data.size() <= kSmallDeflateMax) {
    return GzipSmall(data, out);
  }
  libdeflate_compressor* c = ThreadDeflateCompressor(level);
  if (c == nullptr) {
    return Fail(platform::Wrap("failed to create gzip writer", platform::Error("out of memory")));
  }
  // The bound covers the worst case, such as data that does not compress, so one pass is enough.
  // The buffer is cut to the real size afterwards.
  out.resize(libdeflate_gzip_compress_bound(c, data.size()));
  size_t n = libdeflate_gzip_compress(c, data.data(), data.size(), out.data(), out.size());
  if (n == 0) {
    return Fail(platform::Wrap("failed to write data to gzip compressor",
                               platform::Error("output buffer too small")));
  }
  out.resize(n);
  return platform::Ok();
}

// The message names the limit, and the sentinel sits beneath it in the chain for callers that need
// to tell this failure from corrupt data.
platform::Error TooLarge(size_t max_size) {
  return platform::Error(fmt::format("decompressed data exceeds {} bytes", max_size), ErrDecompressedTooLarge());
}

// Reads every gzip member in turn (concatenated members form one stream).
Result<Bytes> GzipDecompress(ByteView data, size_t max_size) {
  libdeflate_decompressor* d = ThreadDeflateDecompressor();
  if (d == nullptr) return Fail("failed to create gzip reader: out of memory");
  Bytes out;
  size_t in_pos = 0;
  // The body runs at least once, so empty input fails as a truncated member instead of yielding an
  // empty result.
  do {
    ByteView rest = data.subspan(in_pos);
    // A member has a 10-byte header and an 8-byte trailer, so 18 is the least possible. The check
    // also keeps the reads of the last four bytes in range.
    if (rest.size() < 18) return Fail("failed to decompress gzip data: truncated gzip member");
    // The trailer's size field (mod 2^32) is only a first guess: it may be
    // wrong for later members, and it is never trusted beyond max_size.
    size_t guess = size_t{rest[rest.size() - 4]} | size_t{rest[rest.size() - 3]} << 8 |
                   size_t{rest[rest.size() - 2]} << 16 | size_t{rest[rest.size() - 1]} << 24;
    // Deflate cannot expand data more than about 1032 times, so a larger
    // claim is a lie not worth allocating for.
    guess = std::min(guess, rest.size() * 1032);
    // The floor covers a claim that is too small or has wrapped, and it keeps room above zero,
    // since doubling zero would never make progress. With 30 bytes left and a claim of 6, room
    // starts at 256.
    size_t room = std::max<size_t>({guess, rest.size() * 4, 256});
    // Output of earlier members ends here. libdeflate decodes a member in one go, so each retry
    // starts it again from this offset.
    const size_t base = out.size();
    for (;;) {
      // This cannot wrap: earlier members were held to the same limit, so base is at most
      // max_size.
      size_t limit = max_size - base;
      if (room > limit) room = limit;
      out.resize(base + room);
      size_t used_in = 0, produced = 0;
      auto r = libdeflate_gzip_decompress_ex(d, rest.data(), rest.size(), out.data() + base, room,
                                             &used_in, &produced);
      if (r == LIBDEFLATE_SUCCESS) {
        out.resize(base + produced);
        // The consumed length is what locates the next member, as gzip headers do not record it.
        in_pos += used_in;
        break;
      }
      if (r != LIBDEFLATE_INSUFFICIENT_SPACE) {
        out.clear();
        return Fail("failed to decompress gzip data: invalid gzip data");
      }
      // Only a failure with the whole remaining allowance on offer means the limit was exceeded; a
      // smaller room just has to grow.
      if (room == limit) return Fail(TooLarge(max_size));
      // Comparing with half the limit avoids overflow when the limit is near the top of size_t.
      // With a limit of 1000, room goes 256, 512, 1000.
      room = room > limit / 2 ? limit : room * 2;
    }
  } while (in_pos < data.size());
  return out;
}

Status ZstdCompressTo(ZSTD_CCtx* c, int level, ByteView data, Bytes& out) {
  out.resize(ZSTD_compressBound(data.size()));
  size_t n = ZSTD_compressCCtx(c, out.data(), out.size(), data.data(), data.size(), level);
  if (ZSTD_isError(n)) return Fail(Errorf("zstd compression failed: {}", ZSTD_getErrorName(n)));
  out.resize(n);
  return platform::Ok();
}

Result<Bytes> ZstdDecompress(ZSTD_DCtx* d, ByteView data, size_t max_size) {
  // An earlier call may have stopped in the middle of a frame, on an error or at the limit. The
  // reset drops that state so that this input is read from a frame header.
  ZSTD_DCtx_reset(d, ZSTD_reset_session_only);
  Bytes out;
  // The frame header's size claim is only a first guess, capped by max_size.
  unsigned long long claimed = ZSTD_getFrameContentSize(data.data(), data.size());
  size_t room = data.size() * 4 + 256;
  // Both sentinels are huge unsigned values and must not be taken for sizes. With a real claim of
  // 1 GB, 100 bytes of input start with 100 * 256 + 65536 = 91136 bytes.
  if (claimed != ZSTD_CONTENTSIZE_UNKNOWN && claimed != ZSTD_CONTENTSIZE_ERROR) {
    // Trust the claim only as far as a plausible ratio; the buffer grows
    // when the data really is that compressible.
    room = static_cast<size_t>(std::min<unsigned long long>(claimed, data.size() * 256ull + 65536));
  }
  // At least one byte lets doubling make progress, for instance after a claim of 0. max_size is
  // applied last so that it wins.
  room = std::min(std::max<size_t>(room, 1), max_size);
  out.resize(room);
  ZSTD_inBuffer in{data.data(), data.size(), 0};
  size_t produced = 0;
  size_t last = 1;  // non-zero: a frame is unfinished
  while (true) {
    // Output resumes at produced, so after a resize the decoder carries on instead of starting
    // again as the gzip reader does.
    ZSTD_outBuffer o{out.data(), out.size(), produced};
    last = ZSTD_decompressStream(d, &o, &in);
    if (ZSTD_isError(last)) return Fail(Errorf("failed to decompress zstd data: {}", ZSTD_getErrorName(last)));
    produced = o.pos;
    // Both conditions are needed: a finished frame with input left means another frame follows,
    // and its output is appended.
    if (in.pos == in.size && last == 0) break;
    // Free output space with all input consumed means that the decoder is waiting for bytes that
    // do not exist.
    if (o.pos < o.size) {
      if (in.pos == in.size) return Fail("failed to decompress zstd data: truncated frame");
      continue;
    }
    if (out.size() >= max_size) {
      // Output is full: is there really more to come?
      if (in.pos == in.size && last == 0) break;
      return Fail(TooLarge(max_size));
    }
    // Doubles but lands exactly on max_size, as from 600 to 1000 with a limit of 1000. Testing
    // against half keeps NoLimit from overflowing.
    out.resize(out.size() > max_size / 2 ? max_size : out.size() * 2);
  }
  out.resize(produced);
  return out;
}

// RawCompress reports no failure, so the status is always Ok; it is returned so that
// CompressDataTo can treat the kinds alike.
Status SnappyCompressTo(ByteView data, Bytes& out) {
  out.resize(snappy::MaxCompressedLength(data.size()));
  size_t n = 0;
  snappy::RawCompress(reinterpret_cast<const char*>(data.data()), data.size(),
                      reinterpret_cast<char*>(out.data()), &n);
  out.resize(n);
  return platform::Ok();
}

Result<Bytes> SnappyDecompress(ByteView data, size_t max_size) {
  const char* in = reinterpret_cast<const char*>(data.data());
  size_t length = 0;
  if (!snappy::GetUncompressedLength(in, data.size(), &length)) {
    return Fail("failed to decompress snappy data: corrupt input");
  }
  if (length > max_size) return Fail(TooLarge(max_size));
  // Walks the compressed data without writing output, so a false length is refused before a buffer
  // of that size is allocated.
  if (!snappy::IsValidCompressedBuffer(in, data.size())) {
    return Fail("failed to decompress snappy data: corrupt input");
  }
  Bytes out(length);
  if (!snappy::RawUncompress(in, data.size(), reinterpret_cast<char*>(out.data()))) {
    return Fail("failed to decompress snappy data: corrupt input");
  }
  return out;
}

platform::Error Unsupported(CompressionType t) {
  return Errorf("unsupported compression type: {}", static_cast<int>(t));
}

}  // namespace

// ---- Compressor objects -----------------------------------------------------

Result<Bytes> GzipCompressor::Compress(ByteView data) {
  Bytes out;
  // The level is checked here and not in the constructor, so an object with level 13 can be built
  // but fails on its first Compress.
  if (auto s = GzipCompressTo(data, level_, out); !s) return Fail(s.error());
  return out;
}

Result<Bytes> GzipCompressor::Decompress(ByteView data) { return GzipDecompress(data, NoLimit); }

// Defined here to keep the zstd types out of the header. Each object owns its contexts, apart from
// the per-thread ones.
struct ZstdCompressor::State {
  CCtxPtr encoder;
  DCtxPtr decoder;
};

ZstdCompressor::ZstdCompressor(int level, std::unique_ptr<State> state)
    : level_(level), state_(std::move(state)) {}

// Must stay below State, because unique_ptr needs the complete type to delete it.
ZstdCompressor::~ZstdCompressor() = default;

Result<Bytes> ZstdCompressor::Compress(ByteView data) {
  // state_ is null after Close, which turns later calls into errors instead of a null dereference.
  if (!state_ || !state_->encoder) return Fail("zstd encoder not initialized");
  Bytes out;
  if (auto s = ZstdCompressTo(state_->encoder.get(), level_, data, out); !s) return Fail(s.error());
  return out;
}

Result<Bytes> ZstdCompressor::Decompress(ByteView data) {
  if (!state_ || !state_->decoder) return Fail("zstd decoder not initialized");
  return ZstdDecompress(state_->decoder.get(), data, NoLimit);
}

Status ZstdCompressor::Close() {
  // Freeing a zstd context cannot fail, so there are no close errors to gather.
  state_.reset();
  return platform::Ok();
}

Result<std::unique_ptr<ZstdCompressor>> NewZstdCompressor(int level) {
  auto state = std::make_unique<ZstdCompressor::State>();
  state->encoder.reset(ZSTD_createCCtx());
  if (!state->encoder) {
    return Fail(platform::Wrap("failed to create zstd encoder", platform::Error("out of memory")));
  }
  // zstd clamps a level outside its range without an error, so it is refused here. Negative levels
  // down to the library's minimum are valid.
  if (level < ZSTD_minCLevel() || level > ZSTD_maxCLevel()) {
    return Fail(platform::Wrap("failed to create zstd encoder",
                               Errorf("invalid compression level: {}", level)));
  }
  state->decoder.reset(ZSTD_createDCtx());
  if (!state->decoder) {
    state->encoder.reset();
    return Fail(platform::Wrap("failed to create zstd decoder", platform::Error("out of memory")));
  }
  // The constructor is private and open to this friend function, which make_unique could not use
  // on its behalf.
  return std::unique_ptr<ZstdCompressor>(new ZstdCompressor(level, std::move(state)));
}

Result<Bytes> SnappyCompressor::Compress(ByteView data) {
  Bytes out;
  (void)SnappyCompressTo(data, out);
  return out;
}

Result<Bytes> SnappyCompressor::Decompress(ByteView data) { return SnappyDecompress(data, NoLimit); }

// ---- Factories and one-shot helpers -----------------------------------------

Result<std::unique_ptr<Compressor>> NewCompressor(CompressionType t) {
  switch (t) {
    case TypeGzip: return std::make_unique<GzipCompressor>(DefaultGzipLevel);
    case TypeZstd: {
      auto z = NewZstdCompressor(DefaultZstdLevel);
      if (!z) return Fail(z.error());
      return std::unique_ptr<Compressor>(std::move(*z));
    }
    case TypeSnappy: return std::make_unique<SnappyCompressor>();
  }
  // Reachable because the enum can hold other integers, such as CompressionType(4).
  return Fail(Unsupported(t));
}

Status ValidateCompressionType(CompressionType t) {
  // Relies on the three values being consecutive; a new kind must extend this range as well as the
  // switches.
  if (t >= TypeGzip && t <= TypeSnappy) return platform::Ok();
  return Fail(Errorf("unsupported compression type: {} (supported: {}=gzip, {}=zstd, {}=snappy)",
                     static_cast<int>(t), static_cast<int>(TypeGzip), static_cast<int>(TypeZstd),
                     static_cast<int>(TypeSnappy)));
}

Result<CompressionType> GetCompressionTypeFromString(std::string_view name) {
  // Lowercases a copy so that the error can quote the name as given. The unsigned char parameter
  // matters because tolower is undefined for negative values.
  std::string lower(name);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower == "gzip") return TypeGzip;
  if (lower == "zstd") return TypeZstd;
  if (lower == "snappy") return TypeSnappy;
  return Fail(Errorf("unsupported compression type: {} (supported: gzip, zstd, snappy)", name));
}

Result<std::unique_ptr<Compressor>> NewCompressorFromString(std::string_view name) {
  auto t = GetCompressionTypeFromString(name);
  if (!t) return Fail(t.error());
  return NewCompressor(*t);
}

// `data` must not point into `out`, which is resized before the input is read. Levels are the same
// defaults as in NewCompressor, so both routes give equal bytes.
Status CompressDataTo(ByteView data, CompressionType t, Bytes& out) {
  switch (t) {
    case TypeGzip: return GzipCompressTo(data, DefaultGzipLevel, out);
    case TypeZstd: {
      ZSTD_CCtx* c = ThreadZstdCCtx();
      if (c == nullptr) {
        return Fail(platform::Wrap("failed to create zstd encoder", platform::Error("out of memory")));
      }
      return ZstdCompressTo(c, DefaultZstdLevel, data, out);
    }
    case TypeSnappy: return SnappyCompressTo(data, out);
  }
  return Fail(Unsupported(t));
}

Result<Bytes> CompressData(ByteView data, CompressionType t) {
  Bytes out;
  if (auto s = CompressDataTo(data, t, out); !s) return Fail(s.error());
  return out;
}

Result<Bytes> DecompressData(ByteView data, CompressionType t, size_t max_size) {
  switch (t) {
    case TypeGzip: return GzipDecompress(data, max_size);
    case TypeZstd: {
      ZSTD_DCtx* d = ThreadZstdDCtx();
      if (d == nullptr) return Fail("failed to create zstd decoder: out of memory");
      return ZstdDecompress(d, data, max_size);
    }
    case TypeSnappy: return SnappyDecompress(data, max_size);
  }
  return Fail(Unsupported(t));
}

}  // namespace vembrio::compression
