// File plugin load: lines per second from growing files to the backend,
// through vembrio-filestream, vembrio-agent and vembrio-test-backend run as
// children under a temporary folder. A plain program, not Google Benchmark:
//
//   filestream_bench [lines per file (default 50000)] [files (default 1)]
//
// Writers append to each file in 64 KiB writes while the plugin tails it;
// the time runs from the first write until the backend has opened every line.
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "agent/shared/platform/http.hpp"
#include "agent/shared/platform/json.hpp"
#include "agent/shared/platform/lines.hpp"
#include "agent/shared/platform/process.hpp"

using namespace vembrio;
using namespace std::chrono_literals;

namespace {

std::unique_ptr<platform::ChildProcess> Start(const std::string& program, std::vector<std::string> args,
                                              const std::string& dir, platform::Stdio out) {
  platform::ProcessOptions o;
  o.path = std::string(VEMBRIO_BIN_DIR) + "/" + program;
  o.args = std::move(args);
  o.dir = dir;
  o.stdout_mode = out;
  o.stderr_mode = platform::Stdio::kNull;
  auto c = platform::ChildProcess::Start(o);
  if (!c) {
    fmt::print(stderr, "cannot start {}: {}\n", program, c.error());
    std::exit(1);
  }
  return std::move(*c);
}

int64_t Entries(platform::HttpClient& http, const std::string& control) {
  platform::HttpRequest req;
  req.url = "http://" + control + "/control/stats";
  auto resp = http.Do(req);
  if (!resp || resp->status != 200) return -1;
  auto doc = platform::ParseJson(resp->body);
  if (!doc || !doc->is_object()) return -1;
  const auto* v = doc->as_object().if_contains("entries");
  return v && v->is_int64() ? v->as_int64() : -1;
}

}  // namespace

int main(int argc, char** argv) {
  const int lines = argc > 1 ? std::atoi(argv[1]) : 50000;
  const int files = argc > 2 ? std::atoi(argv[2]) : 1;
  std::string tmpl = "/tmp/vembrio-fsbench-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl.data());
  std::filesystem::create_directories(dir + "/testing");

  auto backend = Start("vembrio-test-backend", {"-listen", "127.0.0.1:0", "-control-listen", "127.0.0.1:0"}, dir,
                       platform::Stdio::kPipe);
  std::string address, control;
  auto reader = platform::LineReader::ForFd(backend->StdoutFd(), 4096);
  while (address.empty() || control.empty()) {
    auto l = reader.Next(platform::DeadlineAfter(20s));
    if (!l || l->kind != platform::LineReader::Kind::kLine) return 1;
    if (l->text.starts_with("listening on ")) address = std::string(l->text.substr(13));
    if (l->text.starts_with("control on ")) control = std::string(l->text.substr(11));
  }

  std::ofstream(dir + "/testing/agent.yaml")
      << "api_key: bench\nserver_url: http://" << address << "\nqueue:\n  size: 10000000\n  database_path: " << dir
      << "/queue.db\nbatch:\n  flush_interval: 100ms\nlocal_server:\n  unix:\n    path: " << dir << "/agent.sock\n";
  std::string yaml = "name: bench\nagent:\n  socket_path: " + dir + "/agent.sock\nbatch:\n  max_size: 100\n"
                     "  flush_interval: 100ms\nplugin:\n  files:\n";
  for (int f = 0; f < files; ++f) {
    const std::string path = fmt::format("{}/f{}.log", dir, f);
    std::ofstream(path).flush();
    yaml += "    - " + path + "\n";
  }
  std::ofstream(dir + "/testing/filestream.yaml") << yaml;

  auto agent = Start("vembrio-agent", {"-config", "testing/agent.yaml"}, dir, platform::Stdio::kNull);
  while (!std::filesystem::exists(dir + "/agent.sock")) std::this_thread::sleep_for(10ms);
  auto plugin = Start("vembrio-filestream", {"-config", "testing/filestream.yaml"}, dir, platform::Stdio::kNull);
  std::this_thread::sleep_for(500ms);  // the plugin opens its files at their end before writing starts

  platform::HttpClient http;
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::jthread> writers;
  for (int f = 0; f < files; ++f) {
    writers.emplace_back([&, f] {
      std::ofstream out(fmt::format("{}/f{}.log", dir, f), std::ios::app);
      std::string chunk;
      for (int i = 0; i < lines; ++i) {
        chunk += fmt::format("{} GET /api/v1/items/{} HTTP/1.1 200 1834 \"-\" \"bench-client/1.0\" file={}\n",
                             "2024-03-01T10:00:00Z", i, f);
        if (chunk.size() >= 65536) {
          out << chunk << std::flush;
          chunk.clear();
        }
      }
      out << chunk << std::flush;
    });
  }
  writers.clear();
  const int64_t total = static_cast<int64_t>(lines) * files;
  int64_t got = 0;
  auto last_change = std::chrono::steady_clock::now();
  while (got < total) {
    std::this_thread::sleep_for(50ms);
    const int64_t now = Entries(http, control);
    if (now > got) {
      got = now;
      last_change = std::chrono::steady_clock::now();
    }
    if (std::chrono::steady_clock::now() - last_change > 30s) break;  // stalled: report what arrived
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  fmt::print("files={} lines={} arrived={} seconds={:.2f} lines/s={:.0f}\n", files, total, got, secs, got / secs);

  for (auto* c : {plugin.get(), agent.get(), backend.get()}) {
    (void)c->Kill(SIGTERM);
    (void)c->Wait();
  }
  std::filesystem::remove_all(dir);
  return got == total ? 0 : 1;
}
