/*
 * Builds the agent's monitoring document and serves it over HTTP. StartVarsEndpoint registers a
 * handler that calls AgentVars::Document for each request, so uptime and memory figures are fresh
 * each time, while the command line stays as given at construction. The node name is the one value
 * that changes later, and a mutex guards it between SetNode and the serving threads.
 */
#include "agent/cmd/agent/vars_endpoint.hpp"

#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <utility>

#include "agent/shared/platform/json.hpp"
#include "agent/shared/version/version.hpp"

namespace vembrio::agentcmd {

namespace {

using namespace std::chrono_literals;

// Resident set size from /proc; 0 when it cannot be read.
int64_t residentBytes() {
  // The first two numbers in statm are total and resident size in pages, so 2560 resident pages of
  // 4096 bytes give 10485760.
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return 0;
  long long size = 0;
  long long resident = 0;
  const int n = std::fscanf(f, "%lld %lld", &size, &resident);
  std::fclose(f);
  if (n != 2) return 0;
  return resident * static_cast<int64_t>(::sysconf(_SC_PAGESIZE));
}

void writeMemStats(platform::JsonWriter& w) {
  // glibc counts blocks it mapped separately in hblkhd, outside the arena figures, so mmap_bytes
  // adds to heap_sys_bytes.
  const struct mallinfo2 mi = ::mallinfo2();
  w.BeginObject();
  w.Field("heap_alloc_bytes", mi.uordblks);
  w.Field("heap_free_bytes", mi.fordblks);
  w.Field("heap_sys_bytes", mi.arena);
  w.Field("mmap_bytes", mi.hblkhd);
  w.Field("rss_bytes", residentBytes());
  w.EndObject();
}

}  // namespace

// Uptime counts from this construction on the steady clock, so setting the system time does not
// shift it.
AgentVars::AgentVars(std::vector<std::string> cmdline, std::string node)
    : cmdline_(std::move(cmdline)), published_(std::chrono::steady_clock::now()), node_(std::move(node)) {}

void AgentVars::SetNode(std::string node) {
  std::lock_guard lk(mu_);
  node_ = std::move(node);
}

std::string AgentVars::Document() const {
  std::string node;
  {
    // Copied under the lock, so SetNode does not wait while the document is built.
    std::lock_guard lk(mu_);
    node = node_;
  }
  const double uptime =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - published_).count();
  std::string out;
  platform::JsonWriter w(out);
  // The header promises ascending keys, and these calls follow that order; a new key belongs at
  // its sorted place.
  w.BeginObject();
  w.Field("agent_node", node);
  w.Field("agent_uptime_seconds", uptime);
  w.Field("agent_version", version::Version);
  w.Key("cmdline");
  w.BeginArray();
  for (const auto& arg : cmdline_) w.String(arg);
  w.EndArray();
  w.Key("jitter_info");
  w.BeginObject();
  w.Field("batch_jitter_type", "EqualJitter");
  w.Field("batch_max_jitter", "25%");
  w.Field("retry_jitter_type", "DecorrelatedJitter");
  w.Field("retry_max_jitter", "50%");
  w.EndObject();
  w.Key("memstats");
  writeMemStats(w);
  w.EndObject();
  return out;
}

std::unique_ptr<platform::HttpServer> StartVarsEndpoint(const std::string& address, const std::string& path,
                                                        std::shared_ptr<AgentVars> vars,
                                                        const logger::LoggerPtr& log) {
  log->Info("Starting metrics server on {}{}", address, path);
  platform::HttpServerOptions o;
  o.address = address;
  o.read_timeout = 15s;
  o.write_timeout = 15s;
  o.idle_timeout = 60s;
  auto server = std::make_unique<platform::HttpServer>(o);
  // The handler holds its own shared_ptr, so the variables live as long as the server may call it.
  // It is registered before Start, so no request arrives without a route.
  server->Get(VarsPath, [vars](const platform::HttpServerRequest&, platform::HttpServerResponse& resp) {
    resp.SetBody(vars->Document(), "application/json; charset=utf-8");
  });
  if (auto ok = server->Start(); !ok) {
    log->Warn("Metrics server failed: {}", ok.error());
    return nullptr;
  }
  return server;
}

}  // namespace vembrio::agentcmd
