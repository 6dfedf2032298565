// A gzip writer for small inputs (one log record, a few hundred bytes).
//
// A general deflate compressor clears hash tables of a few hundred kilobytes
// for every call; for a record of 400 bytes that costs more than compressing
// it, and it evicts the caller's working set. This writer sizes its tables to
// the input, searches as the default level does (lazy matching; chains of 128,
// a quarter of that past a match of 8, no lazy search past 16, done at 128)
// within a budget of chain steps per input byte, so that no input searches
// for long, and writes one final block: dynamic Huffman, fixed Huffman or
// stored, whichever is shortest. The output is a complete gzip member (no name,
// modification time 0) that any inflater reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "agent/shared/platform/error.hpp"

namespace vembrio::compression {

// Inputs up to this size go through GzipSmall; larger ones amortise a general
// compressor's setup.
inline constexpr size_t kSmallDeflateMax = 16384;

// Huffman code lengths of at most max_bits for the n <= 286 frequencies
// (summing below 2^31, with at most 2^max_bits of them nonzero): 0 for
// symbols of frequency 0, and a complete code when at least two are nonzero.
// Exposed for tests.
void BuildHuffmanLengths(const uint32_t* freq, int n, int max_bits, uint8_t* lens);

// Writes the gzip member of data to out, replacing its contents. Fails,
// leaving out alone, when data is longer than kSmallDeflateMax: positions
// are kept in 16 bits and the input would not fit one stored block.
// Thread-safe; scratch space is kept per thread.
[[nodiscard]] platform::Status GzipSmall(std::span<const uint8_t> data, std::vector<uint8_t>& out);

}  // namespace vembrio::compression
