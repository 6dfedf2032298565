// vembrio-agent-statsd: a StatsD receiver over UDP. Samples are aggregated
// per series in memory; at every flush interval each series becomes one
// metric entry whose payload is the series' aggregate as JSON.
//
// Guarantees:
// - Two lines share a series exactly when name, type and tag set (names and
//   values) are equal; no choice of names or tags can merge two series.
// - A flush hands out every series gathered since the previous one and
//   starts an empty table; the flush goes to the agent as one request (split
//   at 100 series). Series the agent could not take (away, full) are merged
//   into the next flush, so a counter keeps its whole count; the table never
//   holds more than kMaxSeries series (samples of further series are
//   dropped and counted). A series whose numbers are not finite, or that
//   the agent refuses on its own, is logged and dropped.
// - The meanings StatsD clients rely on: "+N|g" and "-N|g" adjust a gauge
//   (also across flushes) and a plain value sets it; a set counts distinct
//   members, which may be any text; "d" (distribution) is aggregated like
//   "h" and "ms".
// - At shutdown the reader is stopped before the last flush, so every
//   sample that was read is part of a flush.
//
// Thread-safety: the aggregator may be used from any number of threads. A
// Receiver is driven by one thread (Listen, StartReader, Run, Stop); its
// reader thread only adds to the aggregator. The sender is safe for use
// from the driving thread while the reader runs.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "agent/shared/platform/duration.hpp"
#include "agent/shared/platform/error.hpp"
#include "agent/shared/platform/net.hpp"
#include "agent/shared/platform/options.hpp"
#include "agent/shared/platform/time.hpp"
#include "agent/shared/pluginsdk/agent_sender.hpp"
#include "agent/shared/pluginsdk/frame.hpp"
#include "agent/shared/pluginsdk/plugin_config.hpp"

namespace vembrio::plugins::statsd {

inline constexpr std::string_view kProgram = "vembrio-agent-statsd";
inline constexpr std::string_view kPluginName = "statsd";
inline constexpr std::string_view kTitle = "Vembrio Agent - StatsD Plugin";
// The largest datagram read whole; a longer one is cut.
inline constexpr size_t kMaxDatagram = 65535;
// Series one flush holds at most, unsent ones kept from an earlier flush
// included.
inline constexpr size_t kMaxSeries = 50000;
// The kernel's receive buffer asked for: at 100k lines/s a 200 KiB default
// fills in a few milliseconds of scheduling delay, and what arrives then is
// lost before the reader sees it.
inline constexpr int64_t kDefaultReceiveBuffer = 8 << 20;

pluginsdk::PluginInfo Info();

struct Options {
  std::string listen = ":8125";
  platform::Duration flush_interval = std::chrono::seconds(10);
  int64_t receive_buffer = kDefaultReceiveBuffer;  // bytes
};

void DefineOptions(platform::OptionSet& set, Options& opts);
// The plugin map's "listen" (text), "flush_interval" (text with a unit) and
// "receive_buffer" (whole number of bytes) win over the options; a key of
// another kind, or a duration that does not parse, is ignored.
void ApplyPluginKeys(const pluginsdk::PluginConfig& config, Options& opts);
// A ticker needs a positive interval and a socket a positive buffer: the
// error names the value.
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
  // A gauge written with a sign ("+3", "-1") adjusts rather than sets.
  bool Delta = false;
  // A set's member as written (any text).
  std::string Member;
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
  // A set's distinct members (not sent: Count and Last give their number).
  std::set<std::string> Members;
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
  // Puts back series a flush could not send, merged with what arrived since.
  void restore(std::vector<aggregatedMetric> unsent);
  // Samples dropped for the series limit since the last call.
  uint64_t takeDropped();

 private:
  // A structured key, not joined text: a name may hold '|' and '=', and a
  // joined key could then merge two different series.
  struct seriesKey {
    std::string name;
    std::string type;
    std::map<std::string, std::string> tags;
    auto operator<=>(const seriesKey&) const = default;
  };

  static seriesKey keyOf(const aggregatedMetric& m) { return {m.Name, m.MetricType, m.Tags}; }

  std::mutex mu_;
  std::map<seriesKey, aggregatedMetric> series_;
  // Each gauge's last value, the base of a later "+N"/"-N".
  std::map<seriesKey, double> gauges_;
  uint64_t dropped_ = 0;
};

class Receiver {
 public:
  // `sender` is not owned and must outlive the receiver.
  Receiver(pluginsdk::AgentSender& sender, pluginsdk::PluginConfig config);
  ~Receiver();
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;

  // Binds the UDP socket ("host:port", ":port"; port 0 picks one) and asks
  // for a receive buffer of `receive_buffer` bytes; a smaller grant is
  // logged as a warning, not a failure.
  platform::Status Listen(std::string_view address, int64_t receive_buffer = kDefaultReceiveBuffer);
  int Port() const { return socket_.Port(); }
  // Starts the reader thread; Listen first.
  void StartReader();

  // One datagram: every non-empty line is parsed and aggregated.
  void handleDatagram(std::string_view datagram);
  // Flushes the aggregator and sends one entry per series, in one agent
  // request; what the agent could not take goes back into the aggregator.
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

  pluginsdk::AgentSender& sender_;
  const pluginsdk::PluginConfig config_;
  aggregator agg_;
  platform::UdpSocket socket_;
  std::atomic<bool> stopping_{false};
  std::atomic<uint64_t> samples_{0};
  bool stopped_ = false;
  std::jthread reader_;
};

}  // namespace vembrio::plugins::statsd
