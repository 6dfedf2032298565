// Real client libraries from npm as test peers: installed once into the
// build tree's peers folder by tests/peers/npm-peer, and a node script run
// against them; also scripts for other interpreters on the machine. A test skips when npm cannot provide the packages.
#pragma once

#include <stdlib.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace vembrio::pluginsdk::testing {

// True once `packages` ("name@range ...") are installed.
inline bool InstallNpmPeers(std::string_view packages) {
  const int rc = std::system(fmt::format("'{}' '{}' {}", VEMBRIO_NPM_PEER, VEMBRIO_NPM_PEERS_DIR, packages).c_str());
  return rc == 0;
}

// Runs `script` with `interpreter` ("python3", "node") from a file in a
// private folder, `env` ("NAME=value ...") in front; the exit status (-1
// when it could not be run).
inline int RunScript(std::string_view interpreter, std::string_view script, int timeout_seconds = 60,
                     std::string_view env = "") {
  char tmpl[] = "/tmp/vembrio-script-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return -1;
  const std::string dir = tmpl;
  const std::string path = dir + "/script";
  int status = -1;
  if (std::FILE* f = std::fopen(path.c_str(), "w")) {
    std::fwrite(script.data(), 1, script.size(), f);
    std::fclose(f);
    const int rc =
        std::system(fmt::format("{} timeout {} {} '{}'", env, timeout_seconds, interpreter, path).c_str());
    status = rc == -1 ? -1 : WEXITSTATUS(rc);
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return status;
}

// Runs `script` with node, the peers on its module path, in a private
// folder; the exit status (-1 when it could not be run).
inline int RunNode(std::string_view script, int timeout_seconds = 60) {
  return RunScript("node", script, timeout_seconds, fmt::format("NODE_PATH='{}/node_modules'", VEMBRIO_NPM_PEERS_DIR));
}

}  // namespace vembrio::pluginsdk::testing
