// A scrape target for tests whose samples change with every scrape: scrape n
// serves "seq{i}" with the value n for each of its `per_scrape` lines, so each
// sample the agent gets names the scrape it came from ("<n>/<i>").
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "agent/shared/platform/http.hpp"

namespace vembrio::plugins::prometheus::testing {

class CountingTarget {
 public:
  explicit CountingTarget(int per_scrape) {
    server_.Get("/metrics", [this, per_scrape](const platform::HttpServerRequest&, platform::HttpServerResponse& w) {
      const int n = ++scrapes_;
      std::string body;
      for (int i = 0; i < per_scrape; ++i) body += fmt::format("seq{{i=\"{}\"}} {}\n", i, n);
      w.SetBody(body, "text/plain");
    });
    EXPECT_TRUE(server_.Start());
  }
  ~CountingTarget() { server_.Shutdown(); }
  std::string URL() const { return fmt::format("http://127.0.0.1:{}/metrics", server_.Port()); }
  int Scrapes() const { return scrapes_.load(); }
  // "<scrape>/<line>" of every sample of scrapes first..last, in order.
  static std::vector<std::string> Samples(int first, int last, int per_scrape) {
    std::vector<std::string> out;
    for (int n = first; n <= last; ++n) {
      for (int i = 0; i < per_scrape; ++i) out.push_back(fmt::format("{}/{}", n, i));
    }
    return out;
  }

 private:
  platform::HttpServer server_;
  std::atomic<int> scrapes_{0};
};

}  // namespace vembrio::plugins::prometheus::testing
