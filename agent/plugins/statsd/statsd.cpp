/*
 * Receives StatsD lines over UDP, aggregates the samples per series and periodically sends the
 * results to the agent as metric entries. A reader thread parses each datagram and adds its
 * samples to the aggregator, while the thread in Run takes the collected series out, turns them
 * into JSON and sends them. The two meet in the aggregator, whose mutex guards its series, gauge
 * values and drop count. Series left unsent because the agent was unavailable are merged back for
 * the next flush. Listen comes before StartReader, and Stop after Run has returned, since both Run
 * and Stop flush.
 */
#include "agent/plugins/statsd/statsd.hpp"

#include <charconv>
#include <cmath>
#include <algorithm>
#include <cstdio>
#include <utility>

#include <fmt/format.h>

#include "agent/shared/platform/json.hpp"
#include "agent/shared/platform/log.hpp"
#include "agent/shared/pluginsdk/entry.hpp"
#include "agent/shared/pluginsdk/receiver.hpp"

namespace vembrio::plugins::statsd {

using platform::Fail;
using platform::Result;

namespace {

// How long one read waits before the reader looks at the stop mark, and so roughly how long an
// idle reader can hold up Stop.
constexpr auto kReadSlice = std::chrono::milliseconds(200);
constexpr std::string_view kSpace = " \t\n\v\f\r";

// The result is a view into s and lives no longer than the text behind it. Text of nothing but
// blanks gives an empty view.
std::string_view Trim(std::string_view s) {
  const size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

// A decimal real with an optional sign, or inf/infinity/nan in any case.
Result<double> ParseReal(std::string_view text) {
  std::string_view digits = text;
  // from_chars takes no '+'; one leading '+' is a valid sign here.
  if (!digits.empty() && digits.front() == '+') {
    digits.remove_prefix(1);
    // With two signs the text is put back whole so that from_chars refuses it. Otherwise "+-5"
    // would pass as -5.
    if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) digits = text;
  }
  double v = 0;
  const char* end = digits.data() + digits.size();
  auto [ptr, ec] = std::from_chars(digits.data(), end, v, std::chars_format::general);
  if (ec == std::errc::result_out_of_range) return Fail(platform::Errorf("\"{}\" is out of range", text));
  // The number has to use up the whole text: "12abc" stops at the 'a' and is refused rather than
  // read as 12.
  if (ec != std::errc() || ptr != end || digits.empty()) {
    return Fail(platform::Errorf("cannot parse \"{}\" as a number", text));
  }
  return v;
}

// The number as a verbose line shows it: six decimals.
std::string SixDecimals(double v) {
  // Spelled out here because fmt would write nan and inf in lower case.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  return fmt::format("{:f}", v);
}

// Empty pieces are kept, so "a||b" gives three, and text without the separator gives one. The
// result therefore has at least one element, which lets callers read the first without a check.
// The pieces are views into s.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    const size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

bool Verbose(const pluginsdk::PluginConfig& c) { return c.Logging.Verbose; }

void WriteOut(const std::string& text) {
  std::fputs(text.c_str(), stdout);
  // Flushed each time so that the text shows at once even when stdout is a pipe or a file.
  std::fflush(stdout);
}

}  // namespace

pluginsdk::PluginInfo Info() { return {std::string(kProgram), std::string(kPluginName), std::string(kTitle)}; }

// The set is given pointers into opts, so opts has to outlive the parsing of the command line.
void DefineOptions(platform::OptionSet& set, Options& opts) {
  set.String("listen", &opts.listen, "UDP address to listen on");
  set.Duration("flush-interval", &opts.flush_interval, "Interval between flushes of the aggregated metrics");
  set.Int("receive-buffer", &opts.receive_buffer, "UDP receive buffer in bytes (the kernel may grant less)");
}

// A key of another type, or a duration that does not parse, leaves the option as it was:
// flush_interval must be text such as "10s", and a bare 10 is ignored. Ranges are left to
// CheckOptions, which therefore has to run afterwards.
void ApplyPluginKeys(const pluginsdk::PluginConfig& config, Options& opts) {
  pluginsdk::ApplyListenKey(config, opts.listen);
  if (const auto* v = config.Plugin.if_contains("flush_interval"); v != nullptr && v->is_string()) {
    if (auto d = platform::ParseDuration(v->get_string()); d) opts.flush_interval = *d;
  }
  if (const auto* v = config.Plugin.if_contains("receive_buffer"); v != nullptr && v->is_int64()) {
    opts.receive_buffer = v->get_int64();
  }
}

platform::Status CheckOptions(const Options& opts) {
  // A zero interval would also make Run divide by zero when it works out the next tick.
  if (opts.flush_interval <= platform::Duration()) {
    return Fail(platform::Errorf("invalid flush interval {}: it must be positive", opts.flush_interval));
  }
  if (opts.receive_buffer <= 0) {
    return Fail(platform::Errorf("invalid receive buffer {}: it must be positive", opts.receive_buffer));
  }
  return platform::Ok();
}

std::string HelpText(const pluginsdk::Frame& frame) {
  return frame.HelpHeader() +
         "\nDESCRIPTION:\n"
         "    Receives StatsD lines (name:value|type[|@rate][|#tag:value,...]) over UDP,\n"
         "    aggregates the samples per series (name, type and tags) and at every\n"
         "    flush interval forwards one metric entry per series to the agent.\n"
         "\nEXAMPLES:\n"
         "    vembrio-agent-statsd -listen :8125 -flush-interval 10s\n"
         "    echo 'requests:1|c|#env:prod' | nc -u -w1 127.0.0.1 8125\n";
}

std::string BannerLines(const Options& opts) {
  return fmt::format("UDP listen: {}\nFlush interval: {}\n", opts.listen, opts.flush_interval);
}

// Cuts at the first colon, then at each bar. "hits:2|c|@0.5|#env:prod" gives the name hits, value
// 2, type c, rate 0.5 and the tag env=prod. The type is stored as it stands; what it means is
// decided when the sample is added.
Result<statsdMetric> parseStatsdLine(std::string_view line) {
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) return Fail("invalid statsd format: missing colon");
  statsdMetric m;
  m.Name = std::string(Trim(line.substr(0, colon)));

  const auto fields = Split(line.substr(colon + 1), '|');
  if (fields.size() < 2) return Fail("invalid statsd format: missing type separator");
  const std::string_view value_text = Trim(fields[0]);
  m.MetricType = std::string(Trim(fields[1]));
  auto value = ParseReal(value_text);
  if (m.MetricType == "s") {
    // Set members are names as often as numbers (user ids, hosts).
    m.Member = std::string(value_text);
    // A member that is no number is no error. The aggregator counts distinct members and does not
    // use this value for the count.
    m.Value = value ? *value : 0;
  } else {
    if (!value) return Fail(platform::Wrap("invalid value", value.error()));
    m.Value = *value;
    // A signed gauge value is a change, not a setting: "temp:-3|g" lowers the gauge by 3, while
    // "temp:3|g" sets it to 3.
    m.Delta = m.MetricType == "g" && (value_text.starts_with('+') || value_text.starts_with('-'));
  }

  // The rate and tag sections may come in either order. Unknown sections and rates that do not
  // parse are passed over without refusing the line.
  for (size_t i = 2; i < fields.size(); ++i) {
    const std::string_view f = Trim(fields[i]);
    if (f.starts_with('@')) {
      if (auto rate = ParseReal(f.substr(1)); rate) m.SampleRate = *rate;
    } else if (f.starts_with('#')) {
      for (std::string_view part : Split(f.substr(1), ',')) {
        const size_t c = part.find(':');
        if (c == std::string_view::npos) {
          m.Tags[std::string(Trim(part))] = "";
        } else {
          m.Tags[std::string(Trim(part.substr(0, c)))] = std::string(Trim(part.substr(c + 1)));
        }
      }
    }
  }
  return m;
}

Result<std::string> marshalMetric(const aggregatedMetric& m) {
  // Checked before anything is written, because JSON has no form for NaN or an infinity. Count is
  // an integer and needs no check.
  for (auto [field, v] : {std::pair<std::string_view, double>{"sum", m.Sum}, {"min", m.Min}, {"max", m.Max},
                          {"last", m.Last}}) {
    if (!std::isfinite(v)) {
      return Fail(platform::Errorf("unsupported value for \"{}\": {}", field, SixDecimals(v)));
    }
  }
  std::string out;
  platform::JsonWriter w(out);
  w.BeginObject();
  w.Field("name", m.Name);
  w.Field("metric_type", m.MetricType);
  w.Field("count", m.Count);
  w.Field("sum", m.Sum);
  w.Field("min", m.Min);
  w.Field("max", m.Max);
  w.Field("last", m.Last);
  if (!m.Tags.empty()) {
    w.Key("tags");
    w.StringMap(m.Tags);
  }
  w.Key("timestamp");
  w.Time(m.Timestamp);
  w.EndObject();
  return out;
}

namespace {

// These three types are aggregated alike: sum, count and bounds while samples arrive, and the mean
// in Last at the flush.
bool IsTiming(std::string_view type) { return type == "ms" || type == "h" || type == "d"; }

}  // namespace

// Name, type and tags together make the series, so one name used as counter and as gauge stays two
// series. At kMaxSeries a sample for a new series is only counted as dropped, while known series
// go on taking samples.
void aggregator::add(const statsdMetric& s) {
  std::lock_guard g(mu_);
  seriesKey key{s.Name, s.MetricType, s.Tags};
  auto it = series_.find(key);
  const bool inserted = it == series_.end();
  if (inserted) {
    if (series_.size() >= kMaxSeries) {
      ++dropped_;
      return;
    }
    it = series_.emplace(key, aggregatedMetric{}).first;
  }
  aggregatedMetric& m = it->second;
  if (inserted) {
    m.Name = s.Name;
    m.MetricType = s.MetricType;
    m.Tags = s.Tags;
    // The bounds start from the first sample, so that the initial contents of the record cannot
    // count as a minimum or maximum.
    m.Min = s.Value;
    m.Max = s.Value;
  }
  // A sampled value stands for more than itself: 2 at rate 0.5 counts as 4. Rates outside the
  // range between 0 and 1 leave the value alone. Only counters use the result.
  const double scaled = s.SampleRate > 0 && s.SampleRate < 1 ? s.Value / s.SampleRate : s.Value;
  // Written as comparisons rather than std::min/max so that a NaN sample
  // leaves the bounds as they were.
  auto widen = [&m](double v) {
    if (v < m.Min) m.Min = v;
    if (v > m.Max) m.Max = v;
  };
  const std::string& t = s.MetricType;
  if (t == "c") {
    m.Sum += scaled;
    m.Count++;
    m.Last = m.Sum;
  } else if (t == "g") {
    // A change needs a starting value. Within one flush period that is the last value of the
    // series; for its first sample it is the value remembered from earlier flushes, or 0 if there
    // is none.
    double base = m.Last;
    if (inserted) {
      auto known = gauges_.find(key);
      base = known != gauges_.end() ? known->second : 0;
    }
    m.Last = s.Delta ? base + s.Value : s.Value;
    m.Count++;
    // Replaces the bounds set from the raw sample above. For +5 on a remembered 10 they have to be
    // 15, not 5.
    if (inserted) m.Min = m.Max = m.Last;
    widen(m.Last);
  } else if (IsTiming(t)) {
    m.Sum += s.Value;
    m.Count++;
    widen(s.Value);
    // Holds the latest sample only for now; flush replaces it with the mean.
    m.Last = s.Value;
  } else if (t == "s") {
    m.Members.insert(s.Member);
    // Repeats vanish in the set, so the members a, b, a give a count of 2.
    m.Count = static_cast<int64_t>(m.Members.size());
    m.Last = static_cast<double>(m.Count);
    m.Min = m.Max = 0;
  }
}

// Swaps the whole map out under the lock and does the rest without it, so the reader is held up
// only for the swap and the copying of gauge values.
std::vector<aggregatedMetric> aggregator::flush() {
  std::map<seriesKey, aggregatedMetric> taken;
  {
    std::lock_guard g(mu_);
    taken.swap(series_);
    for (const auto& [key, m] : taken) {
      if (m.MetricType != "g" || m.Count == 0) continue;
      // The value outlives the flush so that a later change can build on it. Once kMaxSeries
      // gauges are remembered, only those are updated, and a change to another one starts from 0
      // after a flush.
      if (gauges_.size() < kMaxSeries || gauges_.contains(key)) gauges_[key] = m.Last;
    }
  }
  const platform::Time now = platform::Now();
  std::vector<aggregatedMetric> out;
  out.reserve(taken.size());
  for (auto& [key, m] : taken) {
    m.Timestamp = now;
    // Samples of 80 and 120 have a sum of 200 and a count of 2, so Last becomes 100.
    if (IsTiming(m.MetricType) && m.Count > 0) m.Last = m.Sum / static_cast<double>(m.Count);
    out.push_back(std::move(m));
  }
  return out;
}

// Merges series that could not be sent with whatever arrived since they were flushed. The merged
// series gets a new timestamp at the next flush.
void aggregator::restore(std::vector<aggregatedMetric> unsent) {
  std::lock_guard g(mu_);
  for (auto& old : unsent) {
    seriesKey key = keyOf(old);
    auto it = series_.find(key);
    if (it == series_.end()) {
      if (series_.size() >= kMaxSeries) {
        // Counts the samples lost with the series, and at least one so that the loss is reported.
        dropped_ += static_cast<uint64_t>(std::max<int64_t>(old.Count, 1));
        continue;
      }
      // A timing comes back with the mean in Last, which does no harm: the next flush works it out
      // again from Sum and Count.
      series_.emplace(std::move(key), std::move(old));
      continue;
    }
    // `m` arrived after `old`: it keeps its own last gauge value.
    aggregatedMetric& m = it->second;
    auto widen = [&m](double v) {
      if (v < m.Min) m.Min = v;
      if (v > m.Max) m.Max = v;
    };
    const std::string& t = m.MetricType;
    if (t == "c") {
      m.Sum += old.Sum;
      m.Count += old.Count;
      m.Last = m.Sum;
      widen(old.Min);
      widen(old.Max);
    } else if (t == "g" || IsTiming(t)) {
      if (IsTiming(t)) m.Sum += old.Sum;
      m.Count += old.Count;
      widen(old.Min);
      widen(old.Max);
    } else if (t == "s") {
      // Joins the members instead of adding the counts: {a, b} and {b, c} make 3, not 4.
      m.Members.merge(old.Members);
      m.Count = static_cast<int64_t>(m.Members.size());
      m.Last = static_cast<double>(m.Count);
    }
  }
}

uint64_t aggregator::takeDropped() {
  std::lock_guard g(mu_);
  // Reads and clears in one step under the lock, so each dropped sample is reported once.
  return std::exchange(dropped_, 0);
}

// The sender is held by reference and has to outlive the receiver's last flush.
Receiver::Receiver(pluginsdk::AgentSender& sender, pluginsdk::PluginConfig config)
    : sender_(sender), config_(std::move(config)) {}

// Ends the reader before the members it uses are destroyed. Unlike Stop it does not flush, so
// samples still collected at this point are lost.
Receiver::~Receiver() {
  stopping_ = true;
  if (reader_.joinable()) reader_.join();
}

// Only a failed bind is an error. A receive buffer that is refused or comes out smaller gives a
// warning, and the receiver goes on with what it has.
platform::Status Receiver::Listen(std::string_view address, int64_t receive_buffer) {
  auto s = platform::UdpSocket::Bind(address);
  if (!s) return Fail(s.error());
  socket_ = std::move(*s);
  // The floor of 1 keeps a negative number from turning into a huge size in the cast.
  const size_t want = static_cast<size_t>(std::max<int64_t>(receive_buffer, 1));
  auto got = socket_.SetReceiveBuffer(want);
  if (!got) {
    platform::log::Printf("Warning: UDP receive buffer of {} bytes not set: {}", want, got.error());
  } else if (*got < want) {
    platform::log::Printf(
        "Warning: UDP receive buffer is {} bytes, less than the {} asked for (the kernel caps it at "
        "net.core.rmem_max); bursts beyond it are lost",
        *got, want);
  }
  return platform::Ok();
}

void Receiver::StartReader() {
  // The thread works on this object through the captured pointer, so the receiver has to stay in
  // place until the thread is joined.
  reader_ = std::jthread([this] { readLoop(); });
}

void Receiver::readLoop() {
  // Reused for each datagram. That works because handleDatagram is finished with its view before
  // the next read, and parsing copies what it keeps.
  std::vector<char> buf(kMaxDatagram);
  while (true) {
    // Waits in slices so that the stop mark is seen without waking the
    // read through the socket (see Stop).
    auto d = socket_.RecvFrom(buf, platform::DeadlineAfter(kReadSlice));
    // A datagram already read is still counted, so the last flush has it.
    if (d) handleDatagram(std::string_view(buf.data(), d->size));
    // Looked at after each read, whether it brought data or timed out, so neither a busy nor a
    // quiet socket keeps the thread from stopping.
    if (stopping_) return;
    if (d || d.error().Is(platform::ErrTimeout())) continue;
    platform::log::Printf("UDP read error: {}", d.error());
    // Only the stop closes the socket, but a loop that logs the same
    // failure forever must not be possible.
    if (d.error().Is(platform::ErrClosed())) return;
  }
}

// One datagram may carry several lines. A line that does not parse is skipped alone, and only
// verbose logging mentions it.
void Receiver::handleDatagram(std::string_view datagram) {
  const bool verbose = Verbose(config_);
  for (std::string_view raw : Split(Trim(datagram), '\n')) {
    const std::string_view line = Trim(raw);
    if (line.empty()) continue;
    auto m = parseStatsdLine(line);
    if (!m) {
      if (verbose) platform::log::Printf("Failed to parse StatsD line: {}", m.error());
      continue;
    }
    agg_.add(*m);
    // Counts the lines that parsed, including samples the aggregator dropped because of the series
    // limit.
    samples_.fetch_add(1);
    if (verbose) WriteOut(fmt::format("Received metric: {}={} ({})\n", m->Name, SixDecimals(m->Value), m->MetricType));
  }
}

void Receiver::flushAndSend() {
  // Drops caused by a restore at the end of one round are reported here at the start of the next.
  if (const uint64_t dropped = agg_.takeDropped(); dropped > 0) {
    platform::log::Printf("Dropped {} samples: more than {} series in one flush", dropped, kMaxSeries);
  }
  std::vector<aggregatedMetric> series = agg_.flush();
  if (series.empty()) return;
  if (Verbose(config_)) WriteOut(fmt::format("Flushing {} aggregated metrics\n", series.size()));
  std::vector<pluginsdk::LogEntry> entries;
  // The two indexes drift apart when a series cannot be marshalled: if series 1 of three fails,
  // entry 1 comes from series 2.
  std::vector<size_t> origin;  // entry -> series
  entries.reserve(series.size());
  for (size_t i = 0; i < series.size(); ++i) {
    const aggregatedMetric& m = series[i];
    auto json = marshalMetric(m);
    if (!json) {
      platform::log::Printf("Failed to marshal metric: {}", json.error());
      continue;
    }
    // Built without the payload: every builder step copies the record.
    pluginsdk::LogEntry e = pluginsdk::NewLogEntry("")
                                .WithType(pluginsdk::TypeMetric)
                                .WithSource(config_.Source)
                                .WithTimestamp(m.Timestamp)
                                .WithPayloadType("generic_json")
                                .WithMetadata("metric_type", m.MetricType)
                                .WithMetadata("metric_name", m.Name);
    for (const auto& [k, v] : m.Tags) e = e.WithMetadata(k, v);
    e = e.WithLabels(config_.Logging.Labels);
    e.Payload = std::move(*json);
    entries.push_back(std::move(e));
    origin.push_back(i);
  }
  const auto report = sender_.Send(entries);
  for (const auto& [index, reason] : report.refused) platform::log::Printf("Failed to send metric: {}", reason);
  // Entries the agent refused one by one are logged and given up. Only an unavailable agent brings
  // series back for another try.
  if (!report.unavailable) return;
  std::vector<aggregatedMetric> unsent;
  // The report counts in entries, so origin leads back to the series. These are still whole,
  // because building the entries only copied from them.
  for (size_t i : report.UnsentItems(entries.size())) unsent.push_back(std::move(series[origin[i]]));
  platform::log::Printf("Failed to send metric: {} series kept for the next flush: {}", unsent.size(),
                        *report.unavailable);
  agg_.restore(std::move(unsent));
}

// Flushes at fixed steps on the steady clock until wait_stop returns true. It does not flush on
// the way out; Stop does that.
void Receiver::Run(platform::Duration interval, const std::function<bool(platform::Duration)>& wait_stop) {
  using Clock = std::chrono::steady_clock;
  const auto step = interval.Chrono();
  auto next = Clock::now() + step;
  while (true) {
    const auto now = Clock::now();
    // A tick that is already due waits for zero time instead of skipping the wait, so a stop is
    // noticed even when each send outlasts the interval.
    if (wait_stop(next > now ? platform::Duration(next - now) : platform::Duration())) return;
    // A wait that ended early without a stop goes back to waiting for the same tick.
    if (Clock::now() < next) continue;
    // Sending may run past further ticks. With a step of 10 s and a tick at 100 s, a send that
    // ends at 125 s moves next by 3 steps to 130 s, and one that ends at 103 s moves it to 110 s.
    flushAndSend();
    // The first tick after the send; ticks missed while sending are
    // dropped, one flush covers them.
    next += step * ((Clock::now() - next) / step + 1);
  }
}

// A second call returns at once. The order matters: mark, join, close, flush. Once the reader is
// joined nothing more is added, so the last flush covers every sample that was read.
void Receiver::Stop() {
  if (stopped_) return;
  stopped_ = true;
  // No socket Shutdown: on some kernels a shut-down unconnected UDP socket
  // polls readable while every read says "try again", and the read would
  // spin. The reader sees the mark within one read slice instead.
  stopping_ = true;
  // The reader has to be gone before the socket is closed under it.
  if (reader_.joinable()) reader_.join();
  (void)socket_.Close();
  flushAndSend();
}

}  // namespace vembrio::plugins::statsd
