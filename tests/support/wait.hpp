// Waiting in tests for a condition with a deadline, instead of a sleep that
// hopes the other thread or process got there.
#pragma once

#include <chrono>
#include <functional>

namespace vembrio::testsupport {

// Polls `pred` until it holds or `limit` has passed and returns the last
// answer, so a condition that comes true at the deadline still counts. The
// step between polls starts at 1 ms and grows to 20 ms: a quick condition is
// seen at once, and a long wait on a child process does not keep it busy
// answering. Safe to call from any thread; `pred` runs on the caller's.
bool WaitUntil(const std::function<bool()>& pred,
               std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace vembrio::testsupport
