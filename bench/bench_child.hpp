// A benchmark's child program: one of the project's programs from the build's
// bin folder, started in `dir`. A child that cannot start ends the benchmark.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "agent/shared/platform/process.hpp"

namespace vembrio::bench {

// `log` non-empty: the child's output goes there, appended across restarts,
// for a look afterwards.
inline std::unique_ptr<platform::ChildProcess> StartChild(const std::string& program, std::vector<std::string> args,
                                                          const std::string& dir,
                                                          platform::Stdio out = platform::Stdio::kNull,
                                                          const std::string& log = "") {
  platform::ProcessOptions o;
  o.path = std::string(VEMBRIO_BIN_DIR) + "/" + program;
  o.args = std::move(args);
  o.dir = dir;
  o.stdout_mode = out;
  o.stderr_mode = platform::Stdio::kNull;
  if (!log.empty()) {
    o.path = "/bin/sh";
    std::string cmd = "exec \"$0\"";
    for (size_t i = 0; i < o.args.size(); ++i) cmd += " \"$" + std::to_string(i + 1) + "\"";
    cmd += " >>" + log + " 2>&1";
    o.args.insert(o.args.begin(), std::string(VEMBRIO_BIN_DIR) + "/" + program);
    o.args.insert(o.args.begin(), cmd);
    o.args.insert(o.args.begin(), "-c");
  }
  auto c = platform::ChildProcess::Start(o);
  if (!c) {
    fmt::print(stderr, "cannot start {}: {}\n", program, c.error());
    std::exit(1);
  }
  return std::move(*c);
}

}  // namespace vembrio::bench
