// The host metrics program against GPU tools that misbehave: a stop signal
// must end the program promptly even while a tool hangs with its output
// closed.
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/e2e_util.hpp"

namespace vembrio::e2e {
namespace {

void WriteScript(const std::string& path, const std::string& body) {
  std::ofstream(path) << "#!/bin/sh\n" << body;
  ::chmod(path.c_str(), 0755);
}

TEST(MetricsProgram, StopDoesNotWaitForAHungGPUTool) {
  WorkDir dir;
  const std::string bin = dir.File("bin");
  const std::string started = dir.File("tool.pid");
  std::filesystem::create_directories(bin);
  WriteScript(bin + "/which", "[ -x \"${0%/*}/$1\" ]\n");
  // Closes its output, says it runs, and never exits on its own.
  WriteScript(bin + "/nvidia-smi", "exec >&-\necho $$ > \"" + started + "\"\nexec /bin/sleep 300\n");

  platform::ProcessOptions o;
  o.path = VEMBRIO_METRICS_BIN;
  o.args = {"-no-batch"};
  o.env = std::vector<std::string>{"PATH=" + bin, "HOME=" + dir.Path()};
  o.dir = dir.Path();
  o.stdout_mode = platform::Stdio::kNull;
  o.stderr_mode = platform::Stdio::kNull;
  auto program = platform::ChildProcess::Start(o);
  ASSERT_TRUE(program) << program.error().Message();

  pid_t tool = 0;
  ASSERT_TRUE(WaitUntil([&] {
    std::ifstream in(started);
    return static_cast<bool>(in >> tool) && tool > 0;
  })) << "the GPU tool never ran";
  ASSERT_TRUE((*program)->Kill(SIGTERM));
  std::optional<platform::ExitStatus> status;
  EXPECT_TRUE(WaitUntil([&] {
    auto st = (*program)->TryWait();
    if (st && *st) status = **st;
    return status.has_value();
  })) << "SIGTERM was held by the hung tool";
  if (status) {
    EXPECT_TRUE(status->Success()) << status->String();
  }
  EXPECT_TRUE(WaitUntil([&] { return ::kill(tool, 0) != 0; })) << "the tool outlived the program";
  if (!status) ::kill(tool, SIGKILL);
}

}  // namespace
}  // namespace vembrio::e2e
