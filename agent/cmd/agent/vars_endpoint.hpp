// The variables endpoint: a plain HTTP server publishing the agent's
// monitoring variables as one JSON document at "/debug/vars".
//
// The variables are published once, when the endpoint starts; the host name
// and the uptime are read at each request. The document also holds the
// process's command line ("cmdline") and memory statistics ("memstats").
// Requests are served on the server's own threads; SetNode may be called
// from any thread.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/shared/logger/logger.hpp"
#include "agent/shared/platform/error.hpp"
#include "agent/shared/platform/http.hpp"
#include "agent/shared/platform/time.hpp"

namespace vembrio::agentcmd {

inline constexpr const char* VarsPath = "/debug/vars";

class AgentVars {
 public:
  AgentVars(std::vector<std::string> cmdline, std::string node);

  // The host name reported as "agent_node".
  void SetNode(std::string node);
  // The whole document, keys in ascending order.
  std::string Document() const;

 private:
  const std::vector<std::string> cmdline_;
  const std::chrono::steady_clock::time_point published_;
  mutable std::mutex mu_;
  std::string node_;
};

// Starts the endpoint on `address` (":8180" style). `path` only appears in
// the log line: the document is always at VarsPath. A failure to listen is
// logged as "Metrics server failed: %v" and returns null; the agent runs on.
std::unique_ptr<platform::HttpServer> StartVarsEndpoint(const std::string& address, const std::string& path,
                                                        std::shared_ptr<AgentVars> vars,
                                                        const logger::LoggerPtr& log);

}  // namespace vembrio::agentcmd
