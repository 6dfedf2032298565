// The small gzip writer against zlib's inflater: every member it writes
// inflates to exactly the input, is never longer than the input stored
// (header, one stored block, trailer), and an input past its size limit is
// refused with the output left alone. The first byte, when odd, folds the
// rest onto a few symbols, so long chains of short matches (the search's
// costliest input) come up often.
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "agent/shared/compression/small_deflate.hpp"
#include "tests/fuzz/fuzz_support.hpp"

namespace {

namespace compression = vembrio::compression;
using vembrio::fuzz::Check;

std::vector<uint8_t> Inflate(const std::vector<uint8_t>& gz, size_t expect) {
  std::vector<uint8_t> out(expect + 1);
  z_stream s{};
  Check(inflateInit2(&s, 16 + 15) == Z_OK, "zlib's inflater did not start");
  s.next_in = const_cast<Bytef*>(gz.data());
  s.avail_in = static_cast<uInt>(gz.size());
  s.next_out = out.data();
  s.avail_out = static_cast<uInt>(out.size());
  const int r = inflate(&s, Z_FINISH);
  Check(r == Z_STREAM_END, "zlib refused the member", s.msg != nullptr ? s.msg : "");
  Check(s.avail_in == 0, "bytes after the member");
  out.resize(s.total_out);
  inflateEnd(&s);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::vector<uint8_t> in(data + 1, data + size);
  if (data[0] & 1) {
    const unsigned symbols = 2 + (data[0] >> 1) % 15;
    for (auto& b : in) b = static_cast<uint8_t>('a' + b % symbols);
  }
  // Longer inputs than the limit come from repeating the input, so the
  // refusal is reached without libFuzzer's inputs growing that far.
  if (data[0] == 0xfe) {
    while (!in.empty() && in.size() <= compression::kSmallDeflateMax) in.insert(in.end(), data + 1, data + size);
  }
  std::vector<uint8_t> gz = {1, 2, 3};
  const auto st = compression::GzipSmall(in, gz);
  if (in.size() > compression::kSmallDeflateMax) {
    Check(!st.has_value(), "an input past the limit was taken");
    Check(gz == std::vector<uint8_t>{1, 2, 3}, "a refusal changed the output");
    return 0;
  }
  Check(st.has_value(), "an input within the limit was refused");
  Check(gz.size() <= in.size() + 10 + 5 + 8, "the member is longer than the input stored");
  Check(Inflate(gz, in.size()) == in, "the member does not inflate to the input");
  return 0;
}
