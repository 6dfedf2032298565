// File tailer benchmarks and loss counts, run by hand (see bench/README.md):
//
//   filestream_bench throughput [lines (default 1000000)]
//       vembrio-filestream alone, reading one pre-written file from its start
//       into a stub agent (in this process) that answers "ok" at once:
//       lines/s and the plugin's CPU-microseconds per line.
//   filestream_bench copytruncate [seconds (default 20)]
//       a writer at 20,000 lines/s, logrotate copytruncate every 2 s,
//       through vembrio-filestream -> vembrio-agent -> vembrio-test-backend:
//       lines written, lost, duplicated.
//   filestream_bench away [seconds away (default 30)]
//       a writer at 5,000 lines/s; the agent is stopped (SIGTERM) for the
//       given time and started again: lines lost and duplicated.
//   filestream_bench stub-copytruncate [seconds] | stub-away [seconds away]
//       the same two with the stub agent (recording every line): what the
//       plugin alone loses, whatever the agent behind it does.
//   filestream_bench restart
//       a writer at 5,000 lines/s; the plugin is stopped with SIGTERM and
//       started again, then killed with SIGKILL and started again: lines
//       lost and duplicated for each.
//   filestream_bench rotate-held [seconds (default 10)]
//       logrotate create, dateext, compress, delaycompress and copytruncate
//       every 2 s at 20,000 lines/s, through the agent with its default
//       queue and a backend slower than the writer: lost and duplicated.
//   filestream_bench many [files (default 10000)] [seconds (default 60)]
//       that many files under one pattern, one line per file every 10 s,
//       into the stub agent: lines delivered, the plugin's threads, CPU
//       and RSS, and how long SIGTERM takes.
//   filestream_bench idle [files (default 1000)] [seconds (default 30)]
//       that many files that never change: the plugin's CPU.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include <boost/json.hpp>

#include "agent/shared/platform/http.hpp"
#include "agent/shared/platform/json.hpp"
#include "agent/shared/platform/lines.hpp"
#include "agent/shared/platform/net.hpp"
#include "agent/shared/platform/process.hpp"
#include "bench/bench_child.hpp"
#include "tests/e2e/log_writer.hpp"

using namespace vembrio;
using namespace std::chrono_literals;
using e2e::Tally;
using e2e::Writer;

namespace {

using Clock = std::chrono::steady_clock;

using bench::StartChild;

void Stop(std::unique_ptr<platform::ChildProcess>& c, int sig = SIGTERM) {
  if (!c) return;
  (void)c->Kill(sig);
  (void)c->Wait();
  c.reset();
}

// utime + stime of a process, in seconds.
double CpuSeconds(int pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::vector<std::string> f;
  size_t pos = close + 2;
  while (pos < text.size()) {
    size_t sp = text.find(' ', pos);
    if (sp == std::string::npos) sp = text.size();
    f.push_back(text.substr(pos, sp - pos));
    pos = sp + 1;
  }
  // Fields after the name start at state (3): utime is 14, stime 15.
  if (f.size() < 13) return 0;
  return (std::stod(f[11]) + std::stod(f[12])) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

std::string TempDir() {
  std::string tmpl = "/tmp/vembrio-fsbench-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl.data());
  std::filesystem::create_directories(dir + "/testing");
  return dir;
}

void PluginYaml(const std::string& dir, const std::string& socket, const std::string& log) {
  std::ofstream(dir + "/testing/filestream.yaml")
      << "name: bench\nagent:\n  socket_path: " << socket << "\nbatch:\n  max_size: 100\n  flush_interval: 100ms\n"
      << "plugin:\n  state_file: " << dir << "/positions\n  files:\n    - " << log << "\n";
}

// An agent that answers every request "ok" at once and counts the entries.
class StubAgent {
 public:
  explicit StubAgent(const std::string& path) {
    ::unlink(path.c_str());  // left by the agent before
    auto l = platform::Listener::ListenUnix(path);
    if (!l) {
      fmt::print(stderr, "cannot listen: {}\n", l.error());
      std::exit(1);
    }
    listener_ = std::move(*l);
    accept_ = std::jthread([this](std::stop_token st) {
      while (!st.stop_requested()) {
        auto c = listener_.Accept(50ms);
        if (!c) continue;
        std::lock_guard g(mu_);
        conns_.emplace_back([this, conn = std::move(*c)](std::stop_token cs) mutable { Serve(cs, conn); });
      }
    });
  }
  ~StubAgent() { Close(); }
  // Stops serving; what arrived stays readable.
  void Close() {
    if (!accept_.joinable()) return;
    accept_.request_stop();
    accept_.join();
    std::vector<std::jthread> conns;
    {
      std::lock_guard g(mu_);
      conns.swap(conns_);
    }
    for (auto& t : conns) t.request_stop();
    conns.clear();
    (void)listener_.Close();
  }
  int64_t Entries() const { return entries_.load(); }
  // Keeps every payload (for the loss counts; slower).
  void Record() { record_ = true; }
  std::vector<std::string> Payloads() const {
    std::lock_guard g(mu_);
    return payloads_;
  }

 private:
  void Serve(std::stop_token st, platform::Conn& conn) {
    auto reader = platform::LineReader::ForConn(conn, 1 << 21);
    static constexpr std::string_view kOk = "{\"status\":\"ok\"}\n";
    static constexpr std::string_view kEntry = "{\"payload\":";
    while (!st.stop_requested()) {
      auto line = reader.Next(platform::DeadlineAfter(100ms));
      if (!line) {
        if (line.error().Is(platform::ErrTimeout())) continue;
        return;
      }
      if (line->kind != platform::LineReader::Kind::kLine) return;
      int64_t n = 0;
      for (size_t at = line->text.find(kEntry); at != std::string_view::npos; at = line->text.find(kEntry, at + 1)) ++n;
      entries_.fetch_add(n);
      if (record_) {
        auto doc = platform::ParseJson(line->text);
        const auto* es = doc && doc->is_object() ? doc->as_object().if_contains("entries") : nullptr;
        std::lock_guard g(mu_);
        for (const auto& e : es && es->is_array() ? es->as_array() : boost::json::array{}) {
          payloads_.emplace_back(e.as_object().at("payload").as_string());
        }
      }
      if (!conn.WriteAll(kOk, 5s)) return;
    }
  }

  platform::Listener listener_;
  std::jthread accept_;
  mutable std::mutex mu_;
  std::vector<std::jthread> conns_;
  std::atomic<int64_t> entries_{0};
  std::atomic<bool> record_{false};
  std::vector<std::string> payloads_;
};

int Throughput(int lines) {
  const std::string dir = TempDir();
  const std::string log = dir + "/app.log";
  {
    std::ofstream out(log);
    for (int i = 0; i < lines; ++i) {
      out << fmt::format("2024-03-01T10:00:00Z GET /api/v1/items/{} HTTP/1.1 200 1834 \"-\" \"bench-client/1.0\" id={:08}\n",
                         i % 10000, i);
    }
  }
  const double mb = static_cast<double>(std::filesystem::file_size(log)) / 1e6;
  StubAgent agent(dir + "/agent.sock");
  PluginYaml(dir, dir + "/agent.sock", log);
  const auto start = Clock::now();
  auto plugin = StartChild("vembrio-filestream", {"-config", "testing/filestream.yaml", "-beginning"}, dir);
  auto last_change = Clock::now();
  int64_t got = 0;
  while (got < lines && Clock::now() - last_change < 10s) {
    std::this_thread::sleep_for(2ms);
    if (const int64_t now = agent.Entries(); now > got) {
      got = now;
      last_change = Clock::now();
    }
  }
  const double secs = std::chrono::duration<double>(last_change - start).count();
  const double cpu = CpuSeconds(plugin->Pid());
  Stop(plugin);
  fmt::print("throughput: lines={} ({:.0f} MB) arrived={} seconds={:.2f} lines/s={:.0f} plugin-cpu-s={:.2f} "
             "cpu-us/line={:.2f}\n",
             lines, mb, got, secs, static_cast<double>(got) / secs, cpu, cpu * 1e6 / static_cast<double>(got));
  std::filesystem::remove_all(dir);
  return got == lines ? 0 : 1;
}

void PrintTally(const std::string& what, const std::vector<std::string>& payloads, const std::string& tag,
                int total) {
  const auto n = Tally(payloads, tag, total);
  fmt::print("{}: written={} lost={} ({:.4f}%) duplicated={} cut={}\n", what, total, n.lost,
             100.0 * n.lost / total, n.duplicated, n.foreign);
}

// The real pipeline: test backend, agent, plugin, all under one folder.
struct Pipeline {
  std::string dir = TempDir();
  std::string log = dir + "/app.log";
  std::unique_ptr<platform::ChildProcess> backend, agent, plugin;
  std::string address, control;
  platform::HttpClient http;

  // `queue_size` zero: the agent's default queue.
  explicit Pipeline(int64_t queue_size = 10000000) {
    // Every opened entry goes to a file: the control listener keeps only
    // the latest 100,000.
    backend = StartChild("vembrio-test-backend",
                    {"-listen", "127.0.0.1:0", "-control-listen", "127.0.0.1:0", "-out", dir + "/opened.jsonl"}, dir,
                    platform::Stdio::kPipe);
    auto reader = platform::LineReader::ForFd(backend->StdoutFd(), 4096);
    while (address.empty() || control.empty()) {
      auto l = reader.Next(platform::DeadlineAfter(20s));
      if (!l || l->kind != platform::LineReader::Kind::kLine) std::exit(1);
      if (l->text.starts_with("listening on ")) address = std::string(l->text.substr(13));
      if (l->text.starts_with("control on ")) control = std::string(l->text.substr(11));
    }
    std::ofstream(dir + "/testing/agent.yaml")
        << "api_key: bench\nserver_url: http://" << address << "\nqueue:\n"
        << (queue_size > 0 ? fmt::format("  size: {}\n", queue_size) : std::string()) << "  database_path: "
        << dir << "/queue.db\nbatch:\n  flush_interval: 100ms\n  max_batch_retries: 1000\n"
        << "local_server:\n  max_message_size: 1MB\n  unix:\n    path: " << dir << "/agent.sock\n";
    ::chmod((dir + "/testing/agent.yaml").c_str(), 0600);  // it holds the api_key
    std::ofstream(log).flush();
    PluginYaml(dir, dir + "/agent.sock", log);
    StartAgent();
    StartPlugin();
  }
  ~Pipeline() {
    Stop(plugin);
    Stop(agent);
    Stop(backend);
    if (std::getenv("FSBENCH_KEEP") == nullptr) std::filesystem::remove_all(dir);
  }
  void StartAgent() {
    agent = StartChild("vembrio-agent", {"-config", "testing/agent.yaml"}, dir, platform::Stdio::kNull, dir + "/agent.log");
    while (!std::filesystem::exists(dir + "/agent.sock")) std::this_thread::sleep_for(10ms);
  }
  void StartPlugin() {
    plugin = StartChild("vembrio-filestream", {"-config", "testing/filestream.yaml", "-beginning"}, dir,
                   platform::Stdio::kNull, dir + "/plugin.log");
    std::this_thread::sleep_for(300ms);  // the file is opened before the writer starts
  }
  std::vector<std::string> Payloads() {
    std::vector<std::string> out;
    std::ifstream in(dir + "/opened.jsonl");
    std::string line;
    while (std::getline(in, line)) {
      auto doc = platform::ParseJson(line);
      if (!doc || !doc->is_object()) continue;
      if (const auto* p = doc->as_object().if_contains("payload"); p && p->is_string()) out.emplace_back(p->as_string());
    }
    return out;
  }
  // The backend waits this long before answering each request.
  void Delay(int ms) {
    platform::HttpRequest r;
    r.method = "GET";
    r.url = fmt::format("http://{}/control/delay?ms={}", control, ms);
    (void)http.Do(r);
  }
  // Waits until nothing more arrives for `quiet`.
  std::vector<std::string> Settle(std::chrono::seconds quiet = 20s) {
    size_t last = 0;
    auto since = Clock::now();
    while (Clock::now() - since < quiet) {
      std::this_thread::sleep_for(500ms);
      auto n = Payloads().size();
      if (n != last) {
        last = n;
        since = Clock::now();
      }
    }
    return Payloads();
  }
  void Report(const char* what, const std::string& tag, int total, std::chrono::seconds quiet = 20s) {
    PrintTally(what, Settle(quiet), tag, total);
    // What the plugin saw taken: its saved position against the file.
    std::ifstream in(dir + "/positions");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    fmt::print("  plugin position: {} / file size {}\n", text.substr(text.find("offset") + 8, 12),
               std::filesystem::file_size(log));
  }
};

void WaitWritten(const Writer& w, int n) {
  while (w.Written() < n) std::this_thread::sleep_for(5ms);
}

int CopyTruncate(int seconds) {
  if (::access("/usr/sbin/logrotate", X_OK) != 0) {
    fmt::print(stderr, "logrotate is not installed (scripts/install-deps installs it)\n");
    return 1;
  }
  Pipeline p;
  const std::string conf = p.dir + "/logrotate.conf";
  std::ofstream(conf) << p.log << " {\n  copytruncate\n  rotate 100\n  nocompress\n  missingok\n}\n";
  ::chmod(conf.c_str(), 0644);
  const int total = seconds * 20000;
  Writer w(p.log, "ct", total, 20);
  for (int t = 2; t < seconds; t += 2) {
    WaitWritten(w, t * 20000);
    platform::ProcessOptions o;
    o.path = "/usr/sbin/logrotate";
    o.args = {"-f", "-s", p.dir + "/logrotate.state", conf};
    if (auto c = platform::ChildProcess::Start(o)) (void)(*c)->Wait();
  }
  WaitWritten(w, total);
  p.Report("copytruncate every 2 s at 20000 lines/s", "ct", total);
  return 0;
}

int Away(int seconds) {
  Pipeline p;
  const int total = (seconds + 10) * 5000;
  Writer w(p.log, "aw", total, 5);
  WaitWritten(w, 5 * 5000);
  Stop(p.agent);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  p.StartAgent();
  WaitWritten(w, total);
  p.Report(fmt::format("agent away {} s at 5000 lines/s", seconds).c_str(), "aw", total);
  return 0;
}

// The same scenarios with the stub agent: what the plugin alone loses.
int StubScenario(const std::string& which, int seconds) {
  const std::string dir = TempDir();
  const std::string log = dir + "/app.log";
  const std::string sock = dir + "/agent.sock";
  std::ofstream(log).flush();
  PluginYaml(dir, sock, log);
  auto agent = std::make_unique<StubAgent>(sock);
  agent->Record();
  std::vector<std::string> earlier;
  auto plugin = StartChild("vembrio-filestream", {"-config", "testing/filestream.yaml", "-beginning"}, dir);
  std::this_thread::sleep_for(300ms);
  int total = 0;
  std::string what;
  if (which == "copytruncate") {
    const std::string conf = dir + "/logrotate.conf";
    std::ofstream(conf) << log << " {\n  copytruncate\n  rotate 100\n  nocompress\n  missingok\n}\n";
    ::chmod(conf.c_str(), 0644);
    total = seconds * 20000;
    Writer w(log, "ct", total, 20);
    for (int t = 2; t < seconds; t += 2) {
      WaitWritten(w, t * 20000);
      platform::ProcessOptions o;
      o.path = "/usr/sbin/logrotate";
      o.args = {"-f", "-s", dir + "/logrotate.state", conf};
      if (auto c = platform::ChildProcess::Start(o)) (void)(*c)->Wait();
    }
    WaitWritten(w, total);
    what = fmt::format("stub agent, logrotate copytruncate every 2 s at 20000 lines/s for {} s", seconds);
  } else {
    total = (seconds + 10) * 5000;
    Writer w(log, "aw", total, 5);
    WaitWritten(w, 5 * 5000);
    agent->Close();
    earlier = agent->Payloads();
    agent.reset();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    agent = std::make_unique<StubAgent>(sock);
    agent->Record();
    WaitWritten(w, total);
    what = fmt::format("stub agent away {} s at 5000 lines/s", seconds);
  }
  size_t last = 0;
  auto since = Clock::now();
  while (Clock::now() - since < 10s) {
    std::this_thread::sleep_for(200ms);
    if (const size_t n = agent->Payloads().size(); n != last) {
      last = n;
      since = Clock::now();
    }
  }
  auto all = agent->Payloads();
  all.insert(all.end(), earlier.begin(), earlier.end());
  PrintTally(what, all, which == "copytruncate" ? "ct" : "aw", total);
  Stop(plugin);
  agent.reset();
  std::filesystem::remove_all(dir);
  return 0;
}

int Restart() {
  for (int sig : {SIGTERM, SIGKILL}) {
    Pipeline p;
    const int total = 15 * 5000;
    Writer w(p.log, "rs", total, 5);
    WaitWritten(w, 5 * 5000);
    Stop(p.plugin, sig);
    WaitWritten(w, 8 * 5000);  // three seconds stopped
    p.StartPlugin();
    WaitWritten(w, total);
    p.Report(fmt::format("plugin {} then start, 5000 lines/s", sig == SIGTERM ? "SIGTERM" : "SIGKILL").c_str(), "rs",
             total);
  }
  return 0;
}

// A value of /proc/<pid>/status ("Threads", "VmRSS" in kB).
int64_t StatusField(int pid, std::string_view key) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == ':') {
      return std::atoll(line.c_str() + key.size() + 1);
    }
  }
  return -1;
}

// Files under one pattern with the stub agent; `per_file_every` zero: idle.
int ManyFiles(int files, int seconds, std::chrono::seconds per_file_every) {
  const std::string dir = TempDir();
  const std::string sock = dir + "/agent.sock";
  std::filesystem::create_directories(dir + "/many");
  auto path = [&](int i) { return fmt::format("{}/many/f{:05}.log", dir, i); };
  for (int i = 0; i < files; ++i) std::ofstream(path(i)).flush();
  std::ofstream(dir + "/testing/filestream.yaml")
      << "name: bench\nagent:\n  socket_path: " << sock << "\nbatch:\n  max_size: 100\n  flush_interval: 100ms\n"
      << "plugin:\n  state_file: " << dir << "/positions\n  patterns:\n    - " << dir << "/many/*.log\n";
  StubAgent agent(sock);
  agent.Record();
  auto plugin = StartChild("vembrio-filestream", {"-config", "testing/filestream.yaml"}, dir, platform::Stdio::kNull,
                           dir + "/plugin.log");
  const int pid = plugin->Pid();
  std::this_thread::sleep_for(5s);  // every file opened
  const double cpu0 = CpuSeconds(pid);
  const auto t0 = Clock::now();
  int64_t written = 0;
  int64_t max_threads = 0, max_rss = 0;
  if (per_file_every.count() > 0) {
    // Spread evenly: files / period lines a second, one file after another.
    const auto step = std::chrono::duration_cast<Clock::duration>(per_file_every) / files;
    auto next = Clock::now();
    for (int64_t n = 0; Clock::now() - t0 < std::chrono::seconds(seconds); ++n) {
      next += step;
      std::this_thread::sleep_until(next);
      const int i = static_cast<int>(n % files);
      const std::string line = fmt::format("m-{}-{}\n", i, n / files);
      const int fd = ::open(path(i).c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
      if (fd >= 0) {
        if (::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size())) ++written;
        ::close(fd);
      }
      if (n % 1000 == 0) {
        max_threads = std::max(max_threads, StatusField(pid, "Threads"));
        max_rss = std::max(max_rss, StatusField(pid, "VmRSS"));
      }
    }
  } else {
    while (Clock::now() - t0 < std::chrono::seconds(seconds)) {
      std::this_thread::sleep_for(1s);
      max_threads = std::max(max_threads, StatusField(pid, "Threads"));
      max_rss = std::max(max_rss, StatusField(pid, "VmRSS"));
    }
  }
  const double cpu = CpuSeconds(pid) - cpu0;
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  const auto settle = Clock::now();
  while (agent.Entries() < written && Clock::now() - settle < 30s) std::this_thread::sleep_for(50ms);
  const auto payloads = agent.Payloads();
  const std::set<std::string> distinct(payloads.begin(), payloads.end());
  const auto stop0 = Clock::now();
  (void)plugin->Kill(SIGTERM);
  auto st = plugin->Wait();
  const double stop_secs = std::chrono::duration<double>(Clock::now() - stop0).count();
  plugin.reset();
  fmt::print("{} files, {}: written={} delivered={} distinct={} threads(max)={} rss(max)={:.1f} MiB "
             "cpu={:.3f} core over {:.0f} s, SIGTERM to exit {:.2f} s (status {})\n",
             files, per_file_every.count() > 0 ? fmt::format("a line per file every {} s", per_file_every.count()) : "idle",
             written, payloads.size(), distinct.size(), max_threads, static_cast<double>(max_rss) / 1024.0, cpu / secs,
             secs, stop_secs, st ? st->code : -1);
  std::filesystem::remove_all(dir);
  return static_cast<int64_t>(distinct.size()) == written ? 0 : 1;
}

// logrotate every 2 s at 20,000 lines/s through the agent with its default
// queue while the backend answers slower than the writer writes: the agent
// refuses ("queue is full") and the plugin is held back across rotations.
int RotateHeld(int seconds) {
  if (::access("/usr/sbin/logrotate", X_OK) != 0) {
    fmt::print(stderr, "logrotate is not installed (scripts/install-deps installs it)\n");
    return 1;
  }
  struct Mode {
    const char* name;
    const char* directives;
  };
  const Mode modes[] = {
      {"create", "  create\n"},
      {"dateext", "  create\n  dateext\n  dateformat -%Y%m%d-%s\n"},
      {"compress", "  create\n  compress\n"},
      {"delaycompress", "  create\n  compress\n  delaycompress\n"},
      {"copytruncate", "  copytruncate\n"},
  };
  for (const auto& m : modes) {
    Pipeline p(0);
    p.Delay(300);
    const std::string flag = p.dir + "/reopen";
    const std::string conf = p.dir + "/logrotate.conf";
    std::ofstream(conf) << p.log << " {\n  rotate 100\n  missingok\n" << m.directives
                        << (std::string_view(m.name) == "copytruncate"
                                ? ""
                                : "  postrotate\n    touch " + flag + "\n  endscript\n")
                        << "}\n";
    ::chmod(conf.c_str(), 0644);
    const int total = seconds * 20000;
    Writer w(p.log, "rh", total, 20, flag);
    int window = 0;
    for (int t = 2; t < seconds; t += 2) {
      WaitWritten(w, t * 20000);
      const int before = w.Written();
      platform::ProcessOptions o;
      o.path = "/usr/sbin/logrotate";
      o.args = {"-f", "-s", p.dir + "/logrotate.state", conf};
      if (auto c = platform::ChildProcess::Start(o)) (void)(*c)->Wait();
      if (std::string_view(m.name) == "copytruncate") window += w.Written() - before;
    }
    WaitWritten(w, total);
    p.Delay(0);
    p.Report(fmt::format("{}, held back (agent default queue, backend 300 ms per request), copy window {} lines",
                         m.name, window)
                 .c_str(),
             "rh", total, 10s);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "throughput";
  const int arg = argc > 2 ? std::atoi(argv[2]) : 0;
  if (mode == "throughput") return Throughput(arg > 0 ? arg : 1000000);
  if (mode == "copytruncate") return CopyTruncate(arg > 0 ? arg : 20);
  if (mode == "away") return Away(arg > 0 ? arg : 30);
  if (mode == "restart") return Restart();
  if (mode == "stub-copytruncate") return StubScenario("copytruncate", arg > 0 ? arg : 20);
  if (mode == "stub-away") return StubScenario("away", arg > 0 ? arg : 30);
  const int arg2 = argc > 3 ? std::atoi(argv[3]) : 0;
  if (mode == "rotate-held") return RotateHeld(arg > 0 ? arg : 10);
  if (mode == "many") return ManyFiles(arg > 0 ? arg : 10000, arg2 > 0 ? arg2 : 60, 10s);
  if (mode == "idle") return ManyFiles(arg > 0 ? arg : 1000, arg2 > 0 ? arg2 : 30, 0s);
  fmt::print(stderr, "usage: filestream_bench throughput|copytruncate|away|restart|many|idle [n] [seconds]\n");
  return 2;
}
