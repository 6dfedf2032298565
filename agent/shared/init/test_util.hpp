// Helpers shared by the init package's tests: the shared log capture,
// temporary folder and deadline wait under this package's names, and
// process probes.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/shared/logger/logger.hpp"
#include "tests/support/capture_log.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/wait.hpp"

namespace vembrio::init::testing {

using testsupport::Capture;
using testsupport::CaptureSink;
using testsupport::ReadFile;
using testsupport::ScopedEnv;
using testsupport::TempDir;
using testsupport::WaitUntil;

inline pid_t ReadPid(const std::string& path) {
  pid_t pid = 0;
  WaitUntil([&] {
    std::ifstream f(path);
    return static_cast<bool>(f >> pid);
  });
  return pid;
}

// Gone or a zombie: the process has ended either way.
inline bool ProcessEnded(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(f, stat)) return true;
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

inline bool ProcessExists(pid_t pid) { return std::filesystem::exists("/proc/" + std::to_string(pid)); }

}  // namespace vembrio::init::testing
