// Key exchange replies (the first byte picks the init or the complete
// reply): an accepted init reply holds PEM markers (and its key is read as
// the exchange reads it), an accepted complete
// reply a trimmed, non-empty key identifier, and decoding holds no more than
// a fixed multiple of the reply.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "sdk/pkg/crypto/keys.hpp"
#include "sdk/pkg/handshake/handshake.hpp"
#include "tests/fuzz/fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace hs = vembrio::sdk::handshake;
  using vembrio::fuzz::Check;
  if (size == 0) return 0;
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  vembrio::fuzz::AllocBudget budget(body.size(), 32);
  if (data[0] & 1) {
    auto init = hs::DecodeInitReply(body);
    if (init) {
      Check(init->PublicKey.find("-----BEGIN") != std::string_view::npos, "an init reply without a PEM block");
      // The key is read next, from the same reply.
      (void)vembrio::sdk::crypto::ParseRSAPublicKey(init->PublicKey);
    }
    return 0;
  }
  auto id = hs::DecodeCompleteReply(body);
  if (id) {
    static constexpr std::string_view kBlank = " \t\r\n\v\f";
    Check(!id->empty(), "an empty key identifier");
    Check(kBlank.find(id->front()) == std::string_view::npos && kBlank.find(id->back()) == std::string_view::npos,
          "a key identifier with blanks around it");
  }
  return 0;
}
