// vembrio-agent-statsd: a StatsD receiver over UDP. Samples are aggregated
// per series in memory; at every flush interval each series becomes one
// metric entry whose payload is the series' aggregate as JSON.
//
// Guarantees:
// - Two lines share a series exactly when name, type and tag set (names and
//   values) are equal; no choice of names or tags can merge two series.
// - A flush hands out every series gathered since the previous one and
//   starts an empty table; nothing is ever sent twice. A series the agent
//   cannot take, or whose numbers are not finite, is logged and dropped.
// - At shutdown the reader is stopped before the last flush, so every
//   sample that was read is part of a flush.
//
// Thread-safety: the aggregator may be used from any number of threads. A
// Receiver is driven by one thread (Listen, StartReader, Run, Stop); its
// reader thread only adds to the aggregator. The client must be safe for
// use from the driving thread while the reader runs.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "agent/shared/platform/duration.hpp"
#include "agent/shared/platform/error.hpp"
#include "agent/shared/platform/net.hpp"
#include "agent/shared/platform/options.hpp"
#include "agent/shared/platform/time.hpp"
#include "agent/shared/pluginsdk/client.hpp"
#include "agent/shared/pluginsdk/frame.hpp"
#include "agent/shared/pluginsdk/plugin_config.hpp"

namespace vembrio::plugins::statsd {

inline constexpr std::string_view kProgram = "vembrio-agent-statsd";
inline constexpr std::string_view kPluginName = "statsd";
inline constexpr std::string_view kTitle = "Vembrio Agent - StatsD Plugin";
// The largest datagram read whole; a longer one is cut.
inline constexpr size_t kMaxDatagram = 65535;

pluginsdk::PluginInfo Info();

struct Options {
  std::string listen = ":8125";
  platform::Duration flush_interval = std::chrono::seconds(10);
};

void DefineOptions(platform::OptionSet& set, Options& opts);
// The plugin map's "listen" (text) and "flush_interval" (text with a unit)
// win over the options; a key of another kind, or a duration that does not
// parse, is ignored.
void ApplyPluginKeys(const pluginsdk::PluginConfig& config, Options& opts);
// A ticker needs a positive interval: the error names the value.
platform::Status CheckOptions(const Options& opts);
std::string HelpText(const pluginsdk::Frame& frame);
// The program's banner lines after the frame's two.
std::string BannerLines(const Options& opts);

// One parsed line.
struct statsdMetric {
  std::string Name;
  double Value = 0;
  std::string MetricType;
  double SampleRate = 1;
  std::map<std::string, std::string> Tags;
};

// One series, as sent.
struct aggregatedMetric {
  std::string Name;
  std::string MetricType;
  int64_t Count = 0;
  double Sum = 0;
  double Min = 0;
  double Max = 0;
  double Last = 0;
  std::map<std::string, std::string> Tags;
  platform::Time Timestamp;
};

// "name:value|type[|@rate][|#tag:value,...]".
platform::Result<statsdMetric> parseStatsdLine(std::string_view line);

// The series' JSON; fails when a number is not finite.
platform::Result<std::string> marshalMetric(const aggregatedMetric& m);

class aggregator {
 public:
  void add(const statsdMetric& sample);
  // Every series with its flush time (UTC); the table starts empty again.
  std::vector<aggregatedMetric> flush();

 private:
  // A structured key, not joined text: a name may hold '|' and '=', and a
  // joined key could then merge two different series.
  struct seriesKey {
    std::string name;
    std::string type;
    std::map<std::string, std::string> tags;
    auto operator<=>(const seriesKey&) const = default;
  };

  std::mutex mu_;
  std::map<seriesKey, aggregatedMetric> series_;
};

class Receiver {
 public:
  // `client` is not owned and must outlive the receiver.
  Receiver(pluginsdk::LogClient& client, pluginsdk::PluginConfig config);
  ~Receiver();
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;

  // Binds the UDP socket ("host:port", ":port"; port 0 picks one).
  platform::Status Listen(std::string_view address);
  int Port() const { return socket_.Port(); }
  // Starts the reader thread; Listen first.
  void StartReader();

  // One datagram: every non-empty line is parsed and aggregated.
  void handleDatagram(std::string_view datagram);
  // Flushes the aggregator and sends one entry per series.
  void flushAndSend();
  // Samples aggregated so far (parsed lines), for progress checks.
  uint64_t SamplesRead() const { return samples_.load(); }

  // Flush-and-send at every tick until `wait_stop(timeout)` says the stop
  // has come. Ticks that cannot be served on time (a slow agent) are
  // dropped, not queued up.
  void Run(platform::Duration interval, const std::function<bool(platform::Duration)>& wait_stop);

  // Stops the reader and closes the socket, then sends what was gathered.
  // Later calls do nothing.
  void Stop();

 private:
  void readLoop();

  pluginsdk::LogClient& client_;
  const pluginsdk::PluginConfig config_;
  aggregator agg_;
  platform::UdpSocket socket_;
  std::atomic<bool> stopping_{false};
  std::atomic<uint64_t> samples_{0};
  bool stopped_ = false;
  std::jthread reader_;
};

}  // namespace vembrio::plugins::statsd
