// The container engine's GET /version reply: the version chosen is always
// "<major>.<minor>" of at most four digits each (it goes into every later
// request's path), and choosing holds no more than a fixed multiple of the
// reply.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "agent/plugins/docker/docker.hpp"
#include "tests/fuzz/fuzz_support.hpp"

namespace {

bool IsVersion(std::string_view v) {
  const size_t dot = v.find('.');
  if (dot == std::string_view::npos || dot == 0 || dot > 4 || v.size() - dot - 1 == 0 || v.size() - dot - 1 > 4) {
    return false;
  }
  for (size_t i = 0; i < v.size(); ++i) {
    if (i != dot && (v[i] < '0' || v[i] > '9')) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace docker = vembrio::plugins::docker;
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  vembrio::platform::Result<std::string> chosen;
  {
    vembrio::fuzz::AllocBudget budget(size, 48);
    chosen = docker::ChooseApiVersion(body);
  }
  if (chosen) vembrio::fuzz::Check(IsVersion(*chosen), "the chosen API version is not a version", *chosen);
  return 0;
}
