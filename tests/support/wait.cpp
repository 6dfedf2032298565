/*
 * Retries a check with doubling sleeps against one fixed deadline.
 */
#include "tests/support/wait.hpp"

#include <algorithm>
#include <thread>

namespace vembrio::testsupport {

bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  using namespace std::chrono_literals;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto step = 1ms;
  while (!pred()) {
    // With a zero limit, a failed first poll still gets this second one.
    if (std::chrono::steady_clock::now() >= deadline) return pred();
    std::this_thread::sleep_for(step);
    // Sleeps run 1, 2, 4, 8, 16, then 20 ms.
    step = std::min(step * 2, std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace vembrio::testsupport
