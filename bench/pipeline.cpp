// pipeline: end-to-end load of the agent. Starts the test backend (in its
// acknowledge-only mode, so the sink is never the bottleneck) and the agent
// with a queue in a temporary folder, then drives the intake socket from N
// client connections for a fixed time and reports what was accepted, what
// the backend acknowledged, reply latency, the agent's CPU per million
// entries, its peak RSS and peak anonymous RSS, next to the queue's own rate measured in the
// same run on the same disk (the ceiling).
//
// Run from the build directory (the configuration goes under ./test-local,
// a folder the agent's configuration path check admits):
//   bench/pipeline [-duration 10s] [-csv pipeline.csv]
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "agent/shared/logger/logger.hpp"
#include "agent/shared/platform/http.hpp"
#include "agent/shared/platform/net.hpp"
#include "agent/shared/platform/options.hpp"
#include "agent/shared/platform/process.hpp"
#include "agent/shared/queue/queue.hpp"

#ifndef VEMBRIO_BIN_DIR
// Used when the build does not define the macro. It must stay a string literal, because Options
// joins it to the program names by literal concatenation, and the default "bin" is taken relative
// to the working directory.
#define VEMBRIO_BIN_DIR "bin"
#endif

namespace {

using namespace vembrio;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// The defaults stand unless main's flags overwrite them, since each field here is bound to one
// flag. Run receives the result as const and shares it between scenarios.
struct Options {
  platform::Duration duration = std::chrono::seconds(10);
  int64_t batch_connections = 8;
  int64_t single_connections = 1;
  std::string agent = VEMBRIO_BIN_DIR "/vembrio-agent";
  std::string backend = VEMBRIO_BIN_DIR "/vembrio-test-backend";
  std::string csv = "pipeline.csv";
  std::string scenarios = "batch100,single";
  std::string perf_events;  // counted with `perf stat -p` on the agent from the first request to the last delivery
  bool keep = false;
};

// Called from client and producer threads as well as from the main one. Status 1 means the run
// could not be carried out, in contrast to main's 3 for a finished run with undelivered entries.
[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "pipeline: %s\n", what.c_str());
  std::exit(1);
}

// An access-log line of about 300 bytes with a few metadata keys.
std::string EntryJson(int64_t i) {
  // Doubled braces are fmt's escape for one literal brace, so the lone {} in the item path is the
  // place that takes i. The raw string keeps each \" as two characters, which is the escape JSON
  // needs inside the payload.
  return fmt::format(
      R"({{"payload":"10.1.2.3 - - [02/Jan/2024:03:04:05 +0000] \"GET /api/v1/items/{} HTTP/1.1\" 200 5123 \"https://example.test/list?page=7\" \"Mozilla/5.0 (X11; Linux x86_64; rv:121.0) pipeline-bench/1.0\" rt=0.012 uct=0.001","entryType":1,"source":"nginx-access","logLevel":6,"timestamp":"2024-01-02T03:04:05.123456789Z","metadata":{{"host":"web-1","path":"/var/log/nginx/access.log","pod":"web-1-7d9f"}}}})",
      i);
}

// The closing line feed ends the request on the socket. A batch of 1 or less is sent as a bare
// entry object without the "entries" array, so the two scenarios exercise different request forms.
// With first = 0 and batch = 100 the items are numbered 0 to 99.
std::string RequestLine(int64_t first, int batch) {
  if (batch <= 1) return EntryJson(first) + "\n";
  std::string req = R"({"entries":[)";
  for (int k = 0; k < batch; ++k) {
    if (k > 0) req += ',';
    req += EntryJson(first + k);
  }
  req += "]}\n";
  return req;
}

// A child whose output goes to a file (read by a thread), so a failed run
// can be looked at afterwards.
struct Child {
  // The drain thread owns the reading ends of both pipes and finishes when both are closed, which
  // normally means after the process has exited. Stop relies on this.
  std::unique_ptr<platform::ChildProcess> proc;
  std::jthread drain;
  std::string first_line;  // the first line of standard output
};

// Starts the program with both outputs piped. If a first line is wanted, it is read here, before
// the drain thread takes the pipe over, so the caller has it as soon as this returns. A failed
// start or a missing line ends the whole run.
Child Spawn(const std::string& path, std::vector<std::string> args, const fs::path& log, bool want_first_line) {
  platform::ProcessOptions po;
  po.path = path;
  po.args = std::move(args);
  po.stdout_mode = platform::Stdio::kPipe;
  po.stderr_mode = platform::Stdio::kPipe;
  auto p = platform::ChildProcess::Start(po);
  if (!p) Die(fmt::format("cannot start {}: {}", path, p.error()));
  Child c;
  c.proc = std::move(*p);
  platform::Fd out = c.proc->TakeStdout();
  platform::Fd err = c.proc->TakeStderr();
  if (want_first_line) {
    std::string line;
    char ch;
    // One deadline for the whole line, not a fresh 30 seconds for each byte.
    const auto deadline = platform::DeadlineAfter(std::chrono::seconds(30));
    while (true) {
      // Reading byte by byte takes nothing beyond the line feed, so what follows is left in the
      // pipe for the drain thread. The first line itself therefore does not appear in the log
      // file.
      auto n = platform::ReadFd(out.Get(), {&ch, 1}, deadline);
      if (!n || *n == 0) Die(fmt::format("{} gave no first line", path));
      if (ch == '\n') break;
      line += ch;
    }
    c.first_line = line;
  }
  // The descriptors move into the thread and the path is copied, because callers pass a temporary
  // path that is gone by the time the thread uses it. Without a reader, a talkative child would
  // block once its pipe was full.
  c.drain = std::jthread([out = std::move(out), err = std::move(err), log] {
    std::ofstream f(log, std::ios::app);
    std::vector<char> buf(65536);
    // Both pipes, until both are closed.
    bool out_open = true, err_open = true;
    while (out_open || err_open) {
      for (auto [fd, open] : {std::pair<int, bool*>{out.Get(), &out_open}, {err.Get(), &err_open}}) {
        if (!*open) continue;
        // The short deadline keeps a silent pipe from holding up the other one: each is waited on
        // for at most about 50 ms before its neighbour gets a turn.
        auto n = platform::ReadFd(fd, buf, platform::DeadlineAfter(std::chrono::milliseconds(50)));
        if (!n) {
          // A timeout means that nothing was written yet, so the pipe stays in the loop. Another
          // error counts as closed, as does a read of zero bytes below.
          if (!n.error().Is(platform::ErrTimeout())) *open = false;
          continue;
        }
        if (*n == 0) {
          *open = false;
          continue;
        }
        f.write(buf.data(), static_cast<std::streamsize>(*n));
        // Flushed after each chunk so that the log is up to date when an error message sends the
        // reader to it while the child is still running.
        f.flush();
      }
    }
  });
  return c;
}

// The order matters: the drain thread ends when the pipes close, so joining it before the child
// has been signalled and waited for would hang. Clearing proc makes a second call do nothing.
void Stop(Child& c) {
  if (!c.proc) return;
  (void)c.proc->Kill(SIGTERM);
  (void)c.proc->Wait();
  if (c.drain.joinable()) c.drain.join();
  c.proc.reset();
}

// cpu_seconds and hwm_kib cover the process's whole life, so a span of CPU time needs the
// difference of two readings. The memory figures are in KiB.
struct ProcUsage {
  double cpu_seconds = 0;
  int64_t hwm_kib = 0;
  int64_t anon_kib = 0;  // RssAnon now
};

// What cannot be read stays 0, for instance when the process is gone. The command name may itself
// contain spaces and brackets, which is why the fields are counted from the last ')' and not from
// the start of the line.
ProcUsage ReadUsage(pid_t pid) {
  ProcUsage u;
  std::ifstream stat(fmt::format("/proc/{}/stat", pid));
  std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // Fields after the command name, which ends with the last ')'.
  auto close = all.rfind(')');
  if (close != std::string::npos) {
    // Skips the ')' and the space after it, so the first token is field 3 and field n lands in f[n
    // - 3]: 14 in f[11], 15 in f[12].
    std::istringstream rest(all.substr(close + 2));
    std::vector<std::string> f;
    std::string tok;
    while (rest >> tok) f.push_back(tok);
    // utime and stime are fields 14 and 15; f[0] is field 3.
    if (f.size() > 13) {
      // Both times are in clock ticks. At 100 ticks per second, 200 of user and 50 of system time
      // make 2.5 seconds.
      const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
      u.cpu_seconds = (std::stod(f[11]) + std::stod(f[12])) / tick;
    }
  }
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(status, line)) {
    // The offsets 6 and 8 are the lengths of the two labels. stoll skips the blanks before the
    // number and stops at the unit after it.
    if (line.starts_with("VmHWM:")) u.hwm_kib = std::stoll(line.substr(6));
    if (line.starts_with("RssAnon:")) u.anon_kib = std::stoll(line.substr(8));
  }
  return u;
}

// VmHWM counts the pages of the queue's memory-mapped database file that
// were touched, so the agent's own memory is judged by RssAnon; the kernel
// keeps no high-water mark of it, hence the sampling.
class AnonPeak {
 public:
  // The thread starts inside the constructor and uses peak_ at once, which works because peak_ is
  // declared, and so initialised, before thread_. The captured this also means that the object
  // must stay where it was built.
  explicit AnonPeak(pid_t pid)
      : thread_([this, pid](std::stop_token stop) {
          while (!stop.stop_requested()) {
            const int64_t now = ReadUsage(pid).anon_kib;
            int64_t seen = peak_.load();
            // Raises the peak and does not lower it. When the exchange fails, it loads the current
            // value into seen, and the comparison is made again.
            while (now > seen && !peak_.compare_exchange_weak(seen, now)) {
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
          }
        }) {}
  // May be called while the sampler is still running, as Run does, because the value is atomic.
  int64_t PeakKiB() const { return peak_.load(); }

 private:
  std::atomic<int64_t> peak_{0};
  std::jthread thread_;  // last: stopped and joined before peak_ goes
};

// Returns the backend's running total of entries, or -1 when the request fails or the field is
// missing. Callers must allow for the -1: Run clamps it for the baseline and simply polls again
// while waiting for delivery.
int64_t BackendEntries(platform::HttpClient& http, const std::string& base) {
  platform::HttpRequest req;
  req.url = base + "/control/stats";
  auto resp = http.Do(req);
  if (!resp || resp->status != 200) return -1;
  auto at = resp->body.find("\"entries\":");
  if (at == std::string::npos) return -1;
  // 10 is the length of the searched text "entries": with its quotes and colon. strtoll stops at
  // the first character that is not part of the number.
  return std::strtoll(resp->body.c_str() + at + 10, nullptr, 10);
}

// The name also becomes the scenario's subfolder and part of its configuration file name, so names
// must be unique and valid in a path. The same connection and batch numbers shape the queue
// ceiling run.
struct Scenario {
  std::string name;
  int connections;
  int batch;
};

// accepted, refused and delivered count entries, while requests_per_s counts requests: one
// accepted request of the batch scenario adds 100 to accepted.
struct Result {
  Scenario s;
  int64_t accepted = 0;
  int64_t refused = 0;
  int64_t delivered = 0;
  double drive_seconds = 0;
  double until_delivered_seconds = 0;  // from the first request to the last entry acknowledged
  double p50_us = 0, p99_us = 0;
  double requests_per_s = 0;
  double cpu_s_per_million = 0;
  double rss_mib = 0;       // VmHWM
  double anon_peak_mib = 0;  // RssAnon, sampled
  double ceiling = 0;
  std::vector<std::pair<std::string, double>> perf_counts;  // event, count over the run
};

// `perf stat` attached to the agent; Finish stops it (SIGINT makes it print)
// and reads its counts.
class PerfStat {
 public:
  // Attaches to the running agent by pid and has perf write comma-separated counts to a file,
  // which Finish parses. Construction takes at least half a second, so it belongs before the start
  // of the timed drive.
  PerfStat(const std::string& events, pid_t pid, const fs::path& out) : out_(out) {
    platform::ProcessOptions po;
    po.path = "/usr/bin/perf";
    po.args = {"stat", "-x", ",", "-o", out.string(), "-e", events, "-p", std::to_string(pid)};
    auto p = platform::ChildProcess::Start(po);
    if (!p) Die(fmt::format("cannot start perf: {}", p.error()));
    proc_ = std::move(*p);
    // perf needs a moment to attach to every thread before the drive starts.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  // perf writes its counts as it exits, so the file is opened after the wait. To be called once,
  // while the agent is still alive.
  std::vector<std::pair<std::string, double>> Finish() {
    (void)proc_->Kill(SIGINT);
    (void)proc_->Wait();
    std::vector<std::pair<std::string, double>> counts;
    std::ifstream f(out_);
    std::string line;
    // Lines of "count,unit,event,...".
    while (std::getline(f, line)) {
      if (line.empty() || line[0] == '#') continue;
      // Empty columns are kept, so the positions hold even without a unit: "1234,,some-event"
      // gives the count in cols[0] and the event in cols[2].
      std::vector<std::string> cols;
      std::stringstream ss(line);
      for (std::string c; std::getline(ss, c, ',');) cols.push_back(c);
      if (cols.size() < 3) continue;
      char* endp = nullptr;
      const double v = std::strtod(cols[0].c_str(), &endp);
      if (endp == cols[0].c_str()) continue;  // "<not counted>"
      counts.emplace_back(cols[2], v);
    }
    return counts;
  }

 private:
  fs::path out_;
  std::unique_ptr<platform::ChildProcess> proc_;
};

// Takes nanoseconds and returns microseconds, or 0 for no samples. It reorders v, which does not
// disturb a later call with another p. With 1000 samples and p = 0.50, k is 500, the 501st
// smallest value; the min keeps p = 1 inside the vector.
double Percentile(std::vector<int64_t>& v, double p) {
  if (v.empty()) return 0;
  size_t k = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
  return static_cast<double>(v[k]) / 1000.0;
}

// The queue alone, same file system, same shape of calls: `producers`
// threads each committing calls of `batch` envelopes for `seconds`.
double QueueCeiling(const fs::path& dir, int producers, int batch, double seconds) {
  queue::Config cfg = queue::DefaultConfig();
  cfg.QueueSize = 0;
  cfg.SQLite->DatabasePath = (dir / "ceiling.db").string();
  auto q = queue::NewQueue(cfg);
  if (!q) Die(fmt::format("queue: {}", q.error()));
  models::LogEnvelope env;
  env.Timestamp = platform::Now();
  env.CreatedAt = env.Timestamp;
  env.EntryType = 1;
  env.PayloadType = 1;
  env.Payload.assign(340, 0x5A);
  env.Nonce.assign(12, 1);
  env.KeyID = "ceiling";
  // Built once before the clock starts and shared read-only by the producers, so the loop below
  // measures the queue and not the making of envelopes.
  const std::vector<models::LogEnvelope> calls(static_cast<size_t>(batch), env);
  std::atomic<int64_t> done{0};
  const auto end = Clock::now() + std::chrono::duration<double>(seconds);
  const auto start = Clock::now();
  {
    // The inner block exists for the jthread destructors, which join the producers before the time
    // is taken. Each producer finishes the call it has begun, so the run can last longer than
    // asked; the rate is therefore divided by the measured time.
    std::vector<std::jthread> ts;
    for (int p = 0; p < producers; ++p) {
      ts.emplace_back([&] {
        while (Clock::now() < end) {
          if (!(*q)->EnqueueBatch(calls)) Die("queue ceiling: enqueue failed");
          done += batch;
        }
      });
    }
  }
  const double took = std::chrono::duration<double>(Clock::now() - start).count();
  (void)(*q)->Close();
  return static_cast<double>(done.load()) / took;
}

// Runs one scenario from start to finish. The backend comes first because its address goes into
// the agent's configuration; baselines are read before the drive, usage after delivery but before
// the agent stops, and the queue ceiling last, when the agent no longer uses the disk.
Result Run(const Options& o, const Scenario& s, const fs::path& work) {
  Result r;
  r.s = s;
  const fs::path dir = work / s.name;
  fs::create_directories(dir);

  // Port 0 lets the kernel pick a free port. The backend reports the real one in its first line,
  // hence the request for that line.
  Child backend = Spawn(o.backend, {"-ack-only", "-listen", "127.0.0.1:0"}, dir / "backend.log", true);
  const std::string prefix = "listening on ";
  if (!backend.first_line.starts_with(prefix)) Die("backend said: " + backend.first_line);
  const std::string base = "http://" + backend.first_line.substr(prefix.size());

  // The configuration path check admits "test-local" relative to the
  // working directory.
  fs::create_directories("test-local");
  // The process id and the scenario name keep runs started from the same directory from
  // overwriting each other's configuration.
  const std::string config = fmt::format("test-local/pipeline-{}-{}.yaml", ::getpid(), s.name);
  const fs::path sock = dir / "agent.sock";
  {
    // The block closes the stream, and so writes out its buffer, before the agent is started and
    // reads the file.
    std::ofstream f(config);
    f << "api_key: pipeline-bench-key\n"
      << "server_url: " << base << "\n"
      << "hostname: bench-host\n"
      << "queue:\n  size: 10000000\n  database_path: " << (dir / "queue.db").string() << "\n"
      << "batch:\n  flush_interval: 200ms\n"
      << "local_server:\n  unix:\n    path: " << sock.string() << "\n  max_connections: 256\n";
  }
  fs::permissions(config, fs::perms::owner_read | fs::perms::owner_write);  // it holds the api_key
  // No first line is asked for: the agent counts as ready when its socket accepts a connection.
  Child agent = Spawn(o.agent, {"-config", config}, dir / "agent.log", false);
  const pid_t pid = agent.proc->Pid();

  // Connections, once the socket answers.
  std::vector<platform::Conn> conns;
  // The limit covers all connections together and is checked after a failed dial. Dials fail until
  // the agent listens, so failure here is normal and is followed by a short pause.
  const auto ready_by = Clock::now() + std::chrono::seconds(60);
  while (static_cast<int>(conns.size()) < s.connections) {
    auto c = platform::DialUnix(sock.string(), std::chrono::seconds(1));
    if (c) {
      conns.push_back(std::move(*c));
      continue;
    }
    if (Clock::now() > ready_by) Die(fmt::format("agent socket {} not ready: {} (see {})", sock.string(), c.error(),
                                                 (dir / "agent.log").string()));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }

  platform::HttpClient http;
  // Subtracted from later totals so that only entries of this drive count. A failed reading of -1
  // is taken as 0.
  const int64_t delivered_before = std::max<int64_t>(0, BackendEntries(http, base));
  const ProcUsage before = ReadUsage(pid);
  // Built in place because AnonPeak cannot be moved: it holds an atomic, and its thread points
  // back to it. The optional allows it to be stopped before the agent is.
  std::optional<AnonPeak> anon(std::in_place, pid);
  std::optional<PerfStat> perf;
  if (!o.perf_events.empty()) perf.emplace(o.perf_events, pid, dir / "perf-stat.txt");

  std::atomic<int64_t> accepted{0}, refused{0}, requests{0};
  // One vector per connection, all created before the threads start. Each thread appends to its
  // own, so no lock is needed in the timed loop.
  std::vector<std::vector<int64_t>> lat(static_cast<size_t>(s.connections));
  const auto start = Clock::now();
  const auto end = start + o.duration.Chrono();
  {
    std::vector<std::jthread> ts;
    for (int i = 0; i < s.connections; ++i) {
      ts.emplace_back([&, i] {
        auto& conn = conns[static_cast<size_t>(i)];
        auto& mine = lat[static_cast<size_t>(i)];
        // Room for 1,048,576 samples, 8 MiB per connection, so that the vector does not have to
        // grow during the drive before that many requests.
        mine.reserve(1 << 20);
        std::string reply;
        char buf[4096];
        // The connection number goes into the upper 32 bits, so connections send different item
        // numbers: connection 0 starts at 0, connection 1 at 4294967296.
        int64_t seq = int64_t(i) << 32;
        const std::string fixed = RequestLine(seq, s.batch);  // same body every time: the client stays cheap
        // The time is checked between requests, so a request under way at the end is still
        // completed and counted.
        while (Clock::now() < end) {
          const auto t0 = Clock::now();
          if (!conn.WriteAll(fixed, std::chrono::seconds(30))) Die("write to the agent failed");
          reply.clear();
          // The reply may arrive in pieces. With a single request outstanding per connection,
          // everything up to the line feed belongs to that request.
          while (reply.find('\n') == std::string::npos) {
            auto n = conn.Read(buf, std::chrono::seconds(30));
            if (!n || *n == 0) Die("the agent closed the connection");
            reply.append(buf, *n);
          }
          // Covers the span from before the write until the whole reply is in, in nanoseconds.
          mine.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count());
          ++requests;
          if (reply.starts_with(R"({"status":"ok"})")) {
            accepted += s.batch;
          } else {
            refused += s.batch;
            if (refused.load() == s.batch) std::fprintf(stderr, "pipeline: refused: %s", reply.c_str());
          }
        }
      });
    }
  }
  // Taken after the block above has joined the clients, so it includes the last replies and can
  // exceed the requested duration.
  r.drive_seconds = std::chrono::duration<double>(Clock::now() - start).count();
  r.accepted = accepted.load();
  r.refused = refused.load();
  r.requests_per_s = static_cast<double>(requests.load()) / r.drive_seconds;

  // Until the backend has acknowledged everything accepted (or a minute).
  const auto give_up = Clock::now() + std::chrono::seconds(60);
  int64_t delivered = 0;
  while (true) {
    // A failed reading gives a value below the true one, so the loop asks again instead of ending
    // early.
    delivered = BackendEntries(http, base) - delivered_before;
    if (delivered >= r.accepted || Clock::now() > give_up) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  r.until_delivered_seconds = std::chrono::duration<double>(Clock::now() - start).count();
  r.delivered = delivered;
  if (perf) r.perf_counts = perf->Finish();
  // Must come before the agent is stopped, since its /proc entry goes away with the process.
  // Coming after the wait, it charges the agent for delivery as well as intake.
  const ProcUsage after = ReadUsage(pid);
  // For example, 5 CPU seconds over 2,000,000 accepted entries give 2.5 seconds per million.
  r.cpu_s_per_million =
      r.accepted > 0 ? (after.cpu_seconds - before.cpu_seconds) * 1e6 / static_cast<double>(r.accepted) : 0;
  r.rss_mib = static_cast<double>(after.hwm_kib) / 1024.0;
  // The closing reading is included because memory may have grown since the last sample.
  r.anon_peak_mib = static_cast<double>(std::max(anon->PeakKiB(), after.anon_kib)) / 1024.0;
  // Joins the sampler while the agent still exists, so it does not go on reading the /proc files
  // of a finished process.
  anon.reset();

  std::vector<int64_t> all;
  // The samples are pooled first: percentiles of single connections could not be combined into one
  // for the whole scenario.
  for (auto& v : lat) all.insert(all.end(), v.begin(), v.end());
  r.p50_us = Percentile(all, 0.50);
  r.p99_us = Percentile(all, 0.99);

  // Clients go first, then the agent, then the backend, so that the backend is still there while
  // the agent shuts down.
  conns.clear();
  Stop(agent);
  Stop(backend);
  std::error_code ec;
  fs::remove(config, ec);

  // The ceiling right after, on the same disk, in the same call shape.
  r.ceiling = QueueCeiling(dir, s.connections, s.batch, 3.0);
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  platform::OptionSet flags("pipeline");
  flags.Duration("duration", &o.duration, "how long each scenario drives the agent");
  flags.Int("connections", &o.batch_connections, "client connections of the batch scenario");
  flags.Int("single-connections", &o.single_connections, "client connections of the one-entry scenario");
  flags.String("agent", &o.agent, "the agent program");
  flags.String("backend", &o.backend, "the test backend program");
  flags.String("csv", &o.csv, "CSV output file");
  flags.String("scenarios", &o.scenarios, "scenarios to run, comma-separated: batch100, single");
  flags.String("perf-events", &o.perf_events,
               "perf events counted on the agent during each scenario and reported per accepted entry "
               "(e.g. syscalls:sys_enter_futex)");
  flags.Bool("keep", &o.keep, "keep the temporary folder (databases, logs)");
  flags.ParseOrExit(argc, argv);
  logger::GetGlobalLogger()->SetLevel(logger::LogLevelError);

  // mkdtemp replaces the six X characters in place, so it needs a writable string, and tmpl holds
  // the real folder name afterwards.
  std::string tmpl = (fs::temp_directory_path() / "vembrio-pipeline-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) Die("mkdtemp failed");
  const fs::path work = tmpl;

  const Scenario scenarios[] = {
      {"batch100", static_cast<int>(o.batch_connections), 100},
      {"single", static_cast<int>(o.single_connections), 1},
  };
  std::vector<Result> results;
  for (const auto& s : scenarios) {
    // The commas added on both sides make whole names match: "batch1" does not select batch100. A
    // space after a comma in the list would prevent a match, and an unknown name selects nothing.
    // Scenarios run in the order of the table above, whatever the order in the flag.
    if (("," + o.scenarios + ",").find("," + s.name + ",") != std::string::npos) results.push_back(Run(o, s, work));
  }

  std::printf("| Scenario | Conns | Entries/req | Accepted/s | Delivered/s | Requests/s | p50 | p99 | CPU s/M entries "
              "| Peak RSS | Peak anon RSS | Queue ceiling/s | Delivered/ceiling | Lost |\n");
  std::printf("|---|---|---|---|---|---|---|---|---|---|---|---|---|---|\n");
  std::ofstream csv(o.csv);
  csv << "scenario,connections,batch,accepted,refused,delivered,drive_s,until_delivered_s,accepted_per_s,"
         "delivered_per_s,requests_per_s,p50_us,p99_us,cpu_s_per_million,peak_rss_mib,peak_anon_rss_mib,"
         "queue_ceiling_per_s,ratio\n";
  for (const auto& r : results) {
    // The two rates have different time bases. With 1,000,000 entries accepted in 10 s and the
    // last delivered after 12.5 s, acc is 100,000 and del 80,000, although nothing is lost.
    const double acc = static_cast<double>(r.accepted) / r.drive_seconds;
    const double del = static_cast<double>(r.delivered) / r.until_delivered_seconds;
    const double ratio = r.ceiling > 0 ? del / r.ceiling : 0;
    std::printf(
        "| %s | %d | %d | %.0f | %.0f | %.0f | %.0f us | %.0f us | %.1f | %.0f MiB | %.0f MiB | %.0f | %.0f%% | %lld |\n",
        r.s.name.c_str(), r.s.connections, r.s.batch, acc, del, r.requests_per_s, r.p50_us, r.p99_us,
        r.cpu_s_per_million, r.rss_mib, r.anon_peak_mib, r.ceiling, ratio * 100, static_cast<long long>(r.accepted - r.delivered));
    // The ratio is written as a fraction here, while the printed table shows it as a percentage.
    csv << fmt::format("{},{},{},{},{},{},{:.3f},{:.3f},{:.0f},{:.0f},{:.0f},{:.1f},{:.1f},{:.2f},{:.1f},{:.1f},{:.0f},{:.3f}\n",
                       r.s.name, r.s.connections, r.s.batch, r.accepted, r.refused, r.delivered, r.drive_seconds,
                       r.until_delivered_seconds, acc, del, r.requests_per_s, r.p50_us, r.p99_us, r.cpu_s_per_million,
                       r.rss_mib, r.anon_peak_mib, r.ceiling, ratio);
  }
  for (const auto& r : results) {
    for (const auto& [event, count] : r.perf_counts) {
      std::printf("%s: %s %.0f, %.3f per accepted entry\n", r.s.name.c_str(), event.c_str(), count,
                  r.accepted > 0 ? count / static_cast<double>(r.accepted) : 0.0);
    }
  }
  if (!o.keep) {
    // With an error_code, a failed removal does not throw, so the exit status below still reflects
    // the measurement.
    std::error_code ec;
    fs::remove_all(work, ec);
  } else {
    std::printf("kept %s\n", work.c_str());
  }
  // Entries not acknowledged within Run's one-minute wait count as lost too. The table and the CSV
  // rows have been produced by now, so status 3 still leaves the results to look at.
  bool lost = false;
  for (const auto& r : results) lost = lost || r.delivered < r.accepted;
  return lost ? 3 : 0;
}
