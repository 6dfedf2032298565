// For tests: a private systemd-journald, started by hand in a mount
// namespace of its own whose /run is a fresh temporary folder, so its
// sockets and its (volatile) journal files live there and the host's journal
// is never touched. Records are written to it over its native socket;
// Journalctl() names a wrapper that runs the real journalctl on those files
// with whatever arguments the program under test passes.
//
// It needs root, unshare and mount (util-linux), systemd-journald and
// journalctl; Start says why when it cannot run here, so tests can skip.
// The destructor stops journald (the namespace goes with it) and removes the
// folder.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "agent/shared/platform/error.hpp"
#include "agent/shared/platform/process.hpp"

namespace vembrio::plugins::journald::testing {

class RealJournal {
 public:
  static std::unique_ptr<RealJournal> Start(std::string& why_not) {
    if (::geteuid() != 0) {
      why_not = "a private journald needs root";
      return nullptr;
    }
    std::string journald;
    for (const char* p : {"/lib/systemd/systemd-journald", "/usr/lib/systemd/systemd-journald"}) {
      if (::access(p, X_OK) == 0) journald = p;
    }
    auto journalctl = platform::LookPath("journalctl");
    auto unshare = platform::LookPath("unshare");
    if (journald.empty() || !journalctl || !unshare) {
      why_not = "systemd-journald, journalctl or unshare is not installed";
      return nullptr;
    }
    char tmpl[] = "/tmp/vb-journald-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) {
      why_not = "cannot make a temporary folder";
      return nullptr;
    }
    std::unique_ptr<RealJournal> j(new RealJournal(tmpl));
    std::filesystem::create_directories(j->dir_ + "/run");
    std::ofstream(j->dir_ + "/journald.conf")
        << "[Journal]\nStorage=volatile\nReadKMSG=no\nForwardToSyslog=no\nForwardToWall=no\nRateLimitBurst=0\n";
    std::ofstream(j->Journalctl()) << "#!/bin/sh\nexec '" << *journalctl << "' -D '" << j->dir_
                                   << "/run/log/journal' \"$@\"\n";
    ::chmod(j->Journalctl().c_str(), 0755);

    const std::string script = "mount --bind '" + j->dir_ + "/run' /run && " +
                               "{ [ ! -e /etc/systemd/journald.conf ] || mount --bind '" + j->dir_ +
                               "/journald.conf' /etc/systemd/journald.conf; } && exec '" + journald + "'";
    platform::ProcessOptions po;
    po.path = *unshare;
    po.args = {"-m", "--propagation", "private", "sh", "-c", script};
    po.stdout_mode = platform::Stdio::kNull;
    po.stderr_mode = platform::Stdio::kNull;
    auto child = platform::ChildProcess::Start(po);
    if (!child) {
      why_not = "cannot start journald: " + child.error().Message();
      return nullptr;
    }
    j->journald_ = std::move(*child);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!std::filesystem::exists(j->Socket())) {
      auto ended = j->journald_->TryWait();
      if (std::chrono::steady_clock::now() > deadline || !ended || *ended) {
        why_not = "journald did not come up in a private mount namespace here";
        return nullptr;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return j;
  }

  ~RealJournal() {
    if (journald_) {
      (void)journald_->Kill(SIGTERM);
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (std::chrono::steady_clock::now() < deadline) {
        auto ended = journald_->TryWait();
        if (!ended || *ended) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      journald_.reset();
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  const std::string& Dir() const { return dir_; }
  std::string Socket() const { return dir_ + "/run/systemd/journal/socket"; }
  std::string Journalctl() const { return dir_ + "/journalctl"; }

  // Writes one record ("KEY=value" fields, values without line feeds). A
  // large one goes in a sealed memory file, as the native protocol wants.
  platform::Status Send(const std::vector<std::pair<std::string, std::string>>& fields) {
    std::string payload;
    for (const auto& [k, v] : fields) payload += k + "=" + v + "\n";
    int sock = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock < 0) return platform::Fail(platform::Errorf("socket: {}", std::strerror(errno)));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, Socket().c_str(), sizeof addr.sun_path - 1);
    ssize_t n = -1;
    if (payload.size() < 64 * 1024) {
      n = ::sendto(sock, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    } else {
      int mfd = ::memfd_create("record", MFD_CLOEXEC | MFD_ALLOW_SEALING);
      if (mfd >= 0 && ::write(mfd, payload.data(), payload.size()) == static_cast<ssize_t>(payload.size()) &&
          ::fcntl(mfd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) == 0) {
        char control[CMSG_SPACE(sizeof(int))] = {};
        msghdr msg{};
        msg.msg_name = &addr;
        msg.msg_namelen = sizeof addr;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(c), &mfd, sizeof(int));
        n = ::sendmsg(sock, &msg, 0);
      }
      if (mfd >= 0) ::close(mfd);
    }
    const int err = errno;
    ::close(sock);
    if (n < 0) return platform::Fail(platform::Errorf("send to journald: {}", std::strerror(err)));
    return platform::Ok();
  }

 private:
  explicit RealJournal(std::string dir) : dir_(std::move(dir)) {}

  std::string dir_;
  std::unique_ptr<platform::ChildProcess> journald_;
};

}  // namespace vembrio::plugins::journald::testing
