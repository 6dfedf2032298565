// Receiver load: a receiver plugin, vembrio-agent and vembrio-test-backend
// (acknowledge-only) run as children under a temporary folder. A plain
// program, not Google Benchmark:
//
//   receivers_bench otlp [requests per client (default 500)] [clients (default 4)]
//       OTLP/HTTP traces of 100 spans per request from concurrent keep-alive
//       clients; spans/s answered 200 (the agent has queued them).
//   receivers_bench fluentd [lines (default 500000)]
//       one TCP connection writing JSON lines as fast as it can; lines/s
//       from the first write until the receiver has handed the last line to
//       the agent and closed the connection.
//   receivers_bench idle [connections (default 1000)]
//       that many kept-alive connections left idle on the OTLP receiver after
//       one request each; then the time one more request takes and the
//       receiver's resident memory.
//   receivers_bench fluentd-idle [connections (default 10000)]
//       that many silent connections on the Fluentd-style receiver (limit
//       raised to hold them); then its resident memory and thread count, and
//       whether one more connection's line still reaches the agent.
//   receivers_bench statsd [lines per second (default 100000)] [seconds (default 5)] [receive buffer bytes]
//       one StatsD line per datagram at that pace to the StatsD receiver; the
//       datagrams the kernel dropped for a full receive buffer (the host's
//       Udp RcvbufErrors, so run it on an otherwise quiet machine).
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "agent/shared/platform/http.hpp"
#include "agent/shared/platform/lines.hpp"
#include "agent/shared/platform/net.hpp"
#include "agent/shared/platform/process.hpp"
#include "bench/bench_child.hpp"

using namespace vembrio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

[[noreturn]] void Die(const std::string& why) {
  fmt::print(stderr, "{}\n", why);
  std::exit(1);
}

using bench::StartChild;

// A port free a moment ago, for a child that takes its port from a file.
int FreePort() {
  auto l = platform::Listener::ListenTCP("127.0.0.1:0");
  if (!l) Die("no free port");
  return l->Port();
}

// A number from /proc/<pid>/status ("VmRSS:" in KiB, "Threads:").
int64_t StatusField(pid_t pid, std::string_view field) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::string key;
  while (in >> key) {
    if (key == field) {
      int64_t kib = 0;
      in >> kib;
      return kib;
    }
    in.ignore(4096, '\n');
  }
  return -1;
}

int64_t RssKiB(pid_t pid) { return StatusField(pid, "VmRSS:"); }

void WaitAccepting(const std::string& address) {
  const auto end = Clock::now() + 20s;
  while (Clock::now() < end) {
    if (platform::DialTCP(address, 1s)) return;
    std::this_thread::sleep_for(20ms);
  }
  Die("receiver never listened on " + address);
}

// The backend, the agent and one receiver, with their configuration files.
struct Stack {
  std::string dir;
  std::unique_ptr<platform::ChildProcess> backend, agent, receiver;

  Stack(const std::string& program, const std::string& plugin_name, const std::string& plugin_keys) {
    std::string tmpl = "/tmp/vembrio-recvbench-XXXXXX";
    dir = ::mkdtemp(tmpl.data());
    std::filesystem::create_directories(dir + "/testing");
    backend = StartChild("vembrio-test-backend", {"-ack-only", "-listen", "127.0.0.1:0"}, dir, platform::Stdio::kPipe);
    auto reader = platform::LineReader::ForFd(backend->StdoutFd(), 4096);
    std::string address;
    while (address.empty()) {
      auto l = reader.Next(platform::DeadlineAfter(20s));
      if (!l || l->kind != platform::LineReader::Kind::kLine) Die("backend did not start");
      if (l->text.starts_with("listening on ")) address = std::string(l->text.substr(13));
    }
    std::ofstream(dir + "/testing/agent.yaml")
        << "api_key: bench\nserver_url: http://" << address << "\nqueue:\n  size: 10000000\n  database_path: "
        << dir << "/queue.db\nbatch:\n  flush_interval: 100ms\nlocal_server:\n  unix:\n    path: " << dir
        << "/agent.sock\n  max_connections: 256\n";
    ::chmod((dir + "/testing/agent.yaml").c_str(), 0600);  // it holds the api_key
    std::ofstream(dir + "/testing/" + plugin_name + ".yaml")
        << "name: bench\nagent:\n  socket_path: " << dir << "/agent.sock\nplugin:\n" << plugin_keys;
    agent = StartChild("vembrio-agent", {"-config", "testing/agent.yaml"}, dir, platform::Stdio::kNull);
    while (!std::filesystem::exists(dir + "/agent.sock")) std::this_thread::sleep_for(10ms);
    receiver = StartChild(program, {"-config", "testing/" + plugin_name + ".yaml"}, dir, platform::Stdio::kNull);
  }
  ~Stack() {
    for (auto* c : {receiver.get(), agent.get(), backend.get()}) {
      (void)c->Kill(SIGTERM);
      (void)c->Wait();
    }
    std::filesystem::remove_all(dir);
  }
};

std::string Spans(int request, int n) {
  std::string spans;
  for (int i = 0; i < n; ++i) {
    spans += fmt::format(
        R"({}{{"traceId":"5b8efff798038103d269b633813fc60c","spanId":"{:016x}","name":"GET /api/items",)"
        R"("kind":2,"startTimeUnixNano":"1700000000000000000","endTimeUnixNano":"1700000000001000000",)"
        R"("attributes":[{{"key":"http.status_code","value":{{"intValue":200}}}}]}})",
        i ? "," : "", static_cast<uint64_t>(request) * 1000 + i);
  }
  return R"({"resourceSpans":[{"resource":{"attributes":[{"key":"service.name","value":{"stringValue":"bench"}},)"
         R"({"key":"process.pid","value":{"intValue":4242}}]},"scopeSpans":[{"scope":{"name":"bench"},"spans":[)" +
         spans + "]}]}]}";
}

platform::HttpRequest TracesRequest(int port, std::string body) {
  platform::HttpRequest r;
  r.method = "POST";
  r.url = fmt::format("http://127.0.0.1:{}/v1/traces", port);
  r.headers.emplace_back("Content-Type", "application/json");
  r.body = std::move(body);
  return r;
}

int Otlp(int per_client, int clients) {
  const int port = FreePort();
  Stack s("vembrio-agent-opentelemetry", "opentelemetry", fmt::format("  http_port: {}\n", port));
  WaitAccepting(fmt::format("127.0.0.1:{}", port));
  std::atomic<int64_t> accepted{0}, other{0};
  const auto start = Clock::now();
  {
    std::vector<std::jthread> ts;
    for (int c = 0; c < clients; ++c) {
      ts.emplace_back([&, c] {
        platform::HttpClient http;
        for (int i = 0; i < per_client; ++i) {
          auto resp = http.Do(TracesRequest(port, Spans(c * per_client + i, 100)));
          (resp && resp->status == 200 ? accepted : other).fetch_add(resp && resp->status == 200 ? 100 : 1);
        }
      });
    }
  }
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  fmt::print("otlp clients={} requests={} spans_accepted={} other_answers={} seconds={:.2f} spans/s={:.0f}\n",
             clients, clients * per_client, accepted.load(), other.load(), secs, accepted.load() / secs);
  return other.load() == 0 ? 0 : 1;
}

int Fluentd(int lines) {
  const int port = FreePort();
  const std::string address = fmt::format("127.0.0.1:{}", port);
  Stack s("vembrio-agent-fluentd", "fluentd", fmt::format("  listen: \"{}\"\n", address));
  WaitAccepting(address);
  auto conn = platform::DialTCP(address, 5s);
  if (!conn) Die("cannot connect");
  const auto start = Clock::now();
  std::string chunk;
  for (int i = 0; i < lines; ++i) {
    chunk += fmt::format(
        R"({{"tag":"app.web","time":1700000000.{:03},"record":{{"message":"GET /api/v1/items/{} 200","bytes":1834}}}})"
        "\n",
        i % 1000, i);
    if (chunk.size() >= 65536) {
      if (!conn->WriteAll(chunk, 60s)) Die("write failed");
      chunk.clear();
    }
  }
  if (!conn->WriteAll(chunk, 60s) || !conn->CloseWrite()) Die("write failed");
  char b[64];
  while (true) {
    auto n = conn->Read(b, 120s);
    if (!n || *n == 0) break;
  }
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  fmt::print("fluentd lines={} seconds={:.2f} lines/s={:.0f}\n", lines, secs, lines / secs);
  return 0;
}

int Idle(int connections) {
  const int port = FreePort();
  const std::string address = fmt::format("127.0.0.1:{}", port);
  Stack s("vembrio-agent-opentelemetry", "opentelemetry", fmt::format("  http_port: {}\n", port));
  WaitAccepting(address);
  const int64_t rss_before = RssKiB(s.receiver->Pid());
  const std::string body = Spans(0, 1);
  const std::string request = fmt::format(
      "POST /v1/traces HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
      body.size(), body);
  std::vector<platform::Conn> open;
  char buf[4096];
  for (int i = 0; i < connections; ++i) {
    auto c = platform::DialTCP(address, 5s);
    if (!c) Die(fmt::format("connection {} failed: {}", i, c.error()));
    if (!c->WriteAll(request, 5s)) Die("write failed");
    auto n = c->Read(buf, 10s);  // "{}" is the whole reply body: one read holds it
    if (!n || *n == 0) Die(fmt::format("no answer on connection {}", i));
    open.push_back(std::move(*c));
  }
  platform::HttpClient http;
  const auto t0 = Clock::now();
  auto resp = http.Do(TracesRequest(port, body));
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  fmt::print("idle connections={} new_request_status={} new_request_ms={:.1f} rss_before_kib={} rss_kib={}\n",
             connections, resp ? resp->status : 0, ms, rss_before, RssKiB(s.receiver->Pid()));
  return resp && resp->status == 200 ? 0 : 1;
}

int FluentdIdle(int connections) {
  const int port = FreePort();
  const std::string address = fmt::format("127.0.0.1:{}", port);
  Stack s("vembrio-agent-fluentd", "fluentd",
          fmt::format("  listen: \"{}\"\n  max_connections: {}\n", address, connections + 16));
  WaitAccepting(address);
  const int64_t rss_before = RssKiB(s.receiver->Pid());
  std::vector<platform::Conn> open;
  open.reserve(connections);
  for (int i = 0; i < connections; ++i) {
    auto c = platform::DialTCP(address, 5s);
    if (!c) Die(fmt::format("connection {} failed: {}", i, c.error()));
    open.push_back(std::move(*c));
  }
  std::this_thread::sleep_for(1s);  // let the receiver take the backlog in
  const int64_t rss = RssKiB(s.receiver->Pid());
  const int64_t threads = StatusField(s.receiver->Pid(), "Threads:");
  // One more client's line goes through while the others stay open; a
  // line the receiver cannot parse is forwarded too, so any line will do.
  auto fresh = platform::DialTCP(address, 5s);
  const auto t0 = Clock::now();
  const bool wrote = fresh && fresh->WriteAll("{\"tag\":\"fresh\"}\n", 5s) && fresh->CloseWrite();
  char b[64];
  bool closed = false;
  while (wrote) {
    auto n = fresh->Read(b, 10s);
    if (!n) break;
    if (*n == 0) {
      closed = true;
      break;
    }
  }
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  fmt::print("fluentd idle connections={} rss_before_kib={} rss_kib={} threads={} new_connection_served={} ms={:.1f}\n",
             connections, rss_before, rss, threads, closed, ms);
  return closed ? 0 : 1;
}

// The host's UDP "RcvbufErrors" counter from /proc/net/snmp.
int64_t UdpReceiveBufferErrors() {
  std::ifstream in("/proc/net/snmp");
  std::string header, values;
  while (std::getline(in, header) && std::getline(in, values)) {
    if (!header.starts_with("Udp:")) continue;
    std::istringstream h(header), v(values);
    std::string name, value;
    while (h >> name && v >> value) {
      if (name == "RcvbufErrors") return std::stoll(value);
    }
  }
  return -1;
}

int Statsd(int per_second, int seconds, int64_t receive_buffer) {
  const int port = FreePort();
  std::string keys = fmt::format("  listen: \"127.0.0.1:{}\"\n  flush_interval: 1s\n", port);
  if (receive_buffer > 0) keys += fmt::format("  receive_buffer: {}\n", receive_buffer);
  Stack s("vembrio-agent-statsd", "statsd", keys);
  std::this_thread::sleep_for(1s);  // no readiness signal on UDP
  platform::Fd fd(::socket(AF_INET, SOCK_DGRAM, 0));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.Get(), reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) Die("cannot connect the UDP socket");
  const int64_t errors_before = UdpReceiveBufferErrors();
  const int64_t total = static_cast<int64_t>(per_second) * seconds;
  const auto start = Clock::now();
  int64_t sent = 0;
  // Paced in 1 ms slots: bursts of a hundred datagrams, as busy clients send.
  while (sent < total) {
    const auto slot = start + std::chrono::microseconds(sent * 1000000 / per_second);
    std::this_thread::sleep_until(slot);
    const int64_t due = std::min<int64_t>(total, (std::chrono::duration_cast<std::chrono::microseconds>(
                                                       Clock::now() - start).count() * per_second) / 1000000 + 1);
    for (; sent < due; ++sent) {
      const std::string line = fmt::format("bench.requests:1|c|#shard:{}", sent % 50);
      (void)::send(fd.Get(), line.data(), line.size(), 0);
    }
  }
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  std::this_thread::sleep_for(2s);
  const int64_t dropped = UdpReceiveBufferErrors() - errors_before;
  fmt::print("statsd lines={} seconds={:.2f} lines/s={:.0f} kernel_dropped={} lost_percent={:.4f}\n", sent, secs,
             sent / secs, dropped, 100.0 * static_cast<double>(dropped) / static_cast<double>(sent));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "otlp";
  const int n = argc > 2 ? std::atoi(argv[2]) : 0;
  if (mode == "otlp") return Otlp(n > 0 ? n : 500, argc > 3 ? std::atoi(argv[3]) : 4);
  if (mode == "fluentd") return Fluentd(n > 0 ? n : 500000);
  if (mode == "idle") return Idle(n > 0 ? n : 1000);
  if (mode == "fluentd-idle") return FluentdIdle(n > 0 ? n : 10000);
  if (mode == "statsd") {
    return Statsd(n > 0 ? n : 100000, argc > 3 ? std::atoi(argv[3]) : 5, argc > 4 ? std::atoll(argv[4]) : 0);
  }
  Die("usage: receivers_bench otlp|fluentd|idle|fluentd-idle|statsd [count] [clients|seconds]");
}
