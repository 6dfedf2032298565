// Secrets files (YAML): parsing never crashes or recurses without bound,
// the checks that follow run on whatever parsed, and parsing holds no more
// than a fixed multiple of the file.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "agent/shared/config/secrets.hpp"
#include "tests/fuzz/fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace config = vembrio::config;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = [&] {
    // A YAML document tree costs far more per byte than JSON does.
    vembrio::fuzz::AllocBudget budget(size, 512);
    return config::ParseSecrets(text);
  }();
  if (!parsed) return 0;
  (void)config::validateSecrets(parsed->Secrets);
  config::sanitizeSecrets(parsed->Secrets);
  return 0;
}
