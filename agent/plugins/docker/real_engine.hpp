// For tests: a private container engine (dockerd from the distribution) on
// its own socket, data and run folders under a fresh temporary folder, with
// the vfs storage driver, no networking of its own, and one image imported
// from the static busybox binary. It needs root, dockerd and
// /bin/busybox; Start says why when it cannot run here, so tests can skip.
//
// The destructor removes every container it made, stops the engine (and the
// containerd it manages) and removes the folder.
#pragma once

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/shared/platform/http.hpp"
#include "agent/shared/platform/json.hpp"
#include "agent/shared/platform/process.hpp"

namespace vembrio::plugins::docker::testing {

// Owns the temporary folder, the dockerd process and the containers made through Run. Start is the
// one way to get an instance, and it hands it out after the engine has answered a ping and holds
// the image, so callers can use Run at once.
class RealEngine {
 public:
  // Has to match the repo and tag in ImportImage's URL, or Run asks for an image the engine does
  // not have.
  static constexpr const char* kImage = "vembrio-test-busybox:1";

  // The engine, or null with `why_not` set.
  static std::unique_ptr<RealEngine> Start(std::string& why_not) {
    if (::geteuid() != 0) {
      why_not = "the container engine needs root";
      return nullptr;
    }
    auto dockerd = platform::LookPath("dockerd");
    // A PATH without the sbin folders would miss an installed dockerd, so its usual place is tried
    // too.
    if (!dockerd) dockerd = platform::LookPath("/usr/sbin/dockerd");
    if (!dockerd) {
      why_not = "dockerd is not installed (Debian package docker.io)";
      return nullptr;
    }
    if (!std::filesystem::exists("/bin/busybox")) {
      why_not = "/bin/busybox is not installed (Debian package busybox-static)";
      return nullptr;
    }
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/vb-dockerd-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) {
      why_not = "cannot make a temporary folder";
      return nullptr;
    }
    // From here on the object owns the folder: an early return below destroys it, which stops a
    // started dockerd and removes the files.
    std::unique_ptr<RealEngine> e(new RealEngine(tmpl));
    // Naming an empty configuration keeps dockerd from reading the machine's own daemon.json,
    // whose settings could clash with the flags below. The temporary stream closes at the end of
    // the statement, before dockerd starts.
    std::ofstream(e->dir_ + "/daemon.json") << "{}\n";
    platform::ProcessOptions po;
    po.path = *dockerd;
    po.args = {"--config-file", e->dir_ + "/daemon.json", "--data-root", e->dir_ + "/data", "--exec-root",
               e->dir_ + "/run", "--pidfile", e->dir_ + "/dockerd.pid", "-H", "unix://" + e->Socket(),
               "--storage-driver", "vfs", "--iptables=false", "--ip6tables=false", "--bridge=none",
               "--ip-forward=false", "--ip-masq=false", "--userland-proxy=false", "--shutdown-timeout", "1",
               "--log-level", "error"};
    po.stdout_mode = platform::Stdio::kNull;
    po.stderr_mode = platform::Stdio::kNull;
    auto child = platform::ChildProcess::Start(po);
    if (!child) {
      why_not = "dockerd did not start: " + child.error().Message();
      return nullptr;
    }
    // Stored before the wait below, so that giving up there still stops the process.
    e->dockerd_ = std::move(*child);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Ends on a good ping, on a dockerd that has ended or cannot be asked, or after 30 seconds.
    // The deadline is looked at between pings, so one slow ping can run past it.
    while (true) {
      auto ping = e->Call("GET", "/_ping");
      if (ping && ping->status == 200) break;
      auto ended = e->dockerd_->TryWait();
      if (std::chrono::steady_clock::now() > deadline || !ended || *ended) {
        why_not = "dockerd did not come up here (no cgroups, storage or namespaces for it?)";
        return nullptr;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (auto st = e->ImportImage(); !st) {
      why_not = "cannot import the busybox image: " + st.error().Message();
      return nullptr;
    }
    return e;
  }

  // The order matters: containers are deleted while the engine still answers, and the folder goes
  // last because the engine keeps its data and socket there.
  ~RealEngine() {
    for (const auto& id : containers_) (void)Call("DELETE", "/containers/" + id + "?force=1");
    if (dockerd_) {
      (void)dockerd_->Kill(SIGTERM);
      // Up to 20 seconds for dockerd to end by itself, which lets it stop its containerd as well;
      // an immediate kill could leave that one running.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (std::chrono::steady_clock::now() < deadline) {
        auto ended = dockerd_->TryWait();
        if (!ended || *ended) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      dockerd_.reset();  // kills what is still running
    }
    // The error_code form reports a file that cannot be removed without throwing out of the
    // destructor.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  std::string Socket() const { return dir_ + "/docker.sock"; }

  // Creates and starts a container of the busybox image running `script`
  // under sh; its ID.
  platform::Result<std::string> Run(const std::string& name, bool tty, const std::string& script) {
    // With `tty` set the engine sends the container's output raw; without it, as multiplexed
    // frames. The image holds nothing but busybox, so the shell is called through it.
    boost::json::object body{{"Image", kImage},
                             {"Cmd", boost::json::array{"/bin/busybox", "sh", "-c", script}},
                             {"Tty", tty},
                             {"HostConfig", boost::json::object{{"NetworkMode", "none"}}}};
    // `name` goes into the query as it is, so it has to consist of characters that need no
    // escaping in a URL.
    auto created = Call("POST", "/containers/create?name=" + name, platform::SerializeJson(body));
    if (!created) return platform::Fail(created.error());
    if (created->status != 201) return platform::Fail(platform::Errorf("create: {} {}", created->status, created->body));
    auto doc = platform::ParseJson(created->body);
    if (!doc || !doc->is_object() || !doc->as_object().contains("Id")) return platform::Fail("create: no Id");
    std::string id(doc->as_object().at("Id").as_string());
    // Noted before the start request, so a container that was created but failed to start is
    // removed too.
    containers_.push_back(id);
    auto started = Call("POST", "/containers/" + id + "/start");
    if (!started) return platform::Fail(started.error());
    if (started->status != 204) return platform::Fail(platform::Errorf("start: {} {}", started->status, started->body));
    return id;
  }

  // t=0 leaves no grace time before the kill, so a shell that does not react to SIGTERM cannot
  // slow a test down.
  platform::Status Restart(const std::string& id) {
    auto r = Call("POST", "/containers/" + id + "/restart?t=0");
    if (!r) return platform::Fail(r.error());
    if (r->status != 204) return platform::Fail(platform::Errorf("restart: {} {}", r->status, r->body));
    return platform::Ok();
  }

  // A request to the engine at the oldest version any engine here speaks.
  platform::Result<platform::HttpResponse> Call(const std::string& method, const std::string& path,
                                                std::string body = {}) {
    platform::HttpRequest req;
    req.method = method;
    // The connection goes through the Unix socket, so "localhost" just fills the host's place. The
    // ping carries no version, which keeps the readiness check independent of the API version used
    // for the rest.
    req.url = "http://localhost" + (path == "/_ping" ? path : "/v1.40" + path);
    req.body = std::move(body);
    if (!req.body.empty()) req.headers.emplace_back("Content-Type", "application/json");
    return http_.Do(req);
  }

 private:
  // `http_` is built from `dir_` and not from the moved-from parameter; this works because `dir_`
  // is declared first and so initialized first.
  explicit RealEngine(std::string dir) : dir_(std::move(dir)), http_(ClientOptions(dir_ + "/docker.sock")) {}

  static platform::HttpClientOptions ClientOptions(std::string socket) {
    platform::HttpClientOptions o;
    o.unix_socket_path = std::move(socket);
    o.timeout = std::chrono::seconds(60);
    return o;
  }

  platform::Status ImportImage() {
    const std::string root = dir_ + "/image";
    std::filesystem::create_directories(root + "/bin");
    std::filesystem::copy_file("/bin/busybox", root + "/bin/busybox");
    auto tar = platform::LookPath("tar");
    if (!tar) return platform::Fail(tar.error());
    // Packing "." from inside `root` gives names relative to the image's root, so the binary ends
    // up at /bin/busybox. The archive lies beside `root`, not in it, and so does not pack itself.
    auto made = platform::RunCapture(*tar, {"-C", root, "-cf", dir_ + "/image.tar", "."}, std::chrono::seconds(30));
    if (!made) return platform::Fail(made.error());
    std::ifstream in(dir_ + "/image.tar", std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    platform::HttpRequest req;
    req.method = "POST";
    req.url = "http://localhost/v1.40/images/create?fromSrc=-&repo=vembrio-test-busybox&tag=1";
    req.headers.emplace_back("Content-Type", "application/x-tar");
    req.body = std::move(bytes);
    auto r = http_.Do(req);
    if (!r) return platform::Fail(r.error());
    if (r->status != 200) return platform::Fail(platform::Errorf("import: {} {}", r->status, r->body));
    return platform::Ok();
  }

  std::string dir_;
  platform::HttpClient http_;
  std::unique_ptr<platform::ChildProcess> dockerd_;
  std::vector<std::string> containers_;
};

}  // namespace vembrio::plugins::docker::testing
