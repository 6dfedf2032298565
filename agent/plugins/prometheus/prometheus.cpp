/*
 * Turns metrics text fetched over HTTP into log entries for the agent. A pass takes the targets
 * one after another: the body is fetched, cut into lines, and each line becomes a sample with
 * name, labels, value and time, which is then written as JSON and wrapped in an entry. Errors come
 * back as results, and only the scraping loop logs them and moves on to the next target or sample.
 * Settings are merged and checked once beforehand, so the loop can rely on positive durations and
 * at least one target.
 */
#include "agent/plugins/prometheus/prometheus.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

#include <fmt/format.h>

#include "agent/shared/platform/json.hpp"
#include "agent/shared/platform/lines.hpp"
#include "agent/shared/platform/log.hpp"
#include "agent/shared/platform/sync.hpp"
#include "agent/shared/platform/text.hpp"

namespace vembrio::plugins::prometheus {
namespace {

constexpr std::string_view kSpace = " \t\n\v\f\r";

// Returns a view into the caller's text, so that text must outlive it. Blank input is caught first
// because there is no first character to cut from.
std::string_view TrimView(std::string_view s) {
  const auto b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

// Splits on runs of whitespace and never yields an empty field, so " 5  17 " gives "5" and "17".
// The fields are views into s.
std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (true) {
    i = s.find_first_not_of(kSpace, i);
    if (i == std::string_view::npos) break;
    size_t e = s.find_first_of(kSpace, i);
    if (e == std::string_view::npos) e = s.size();
    out.push_back(s.substr(i, e - i));
    i = e;
  }
  return out;
}

using platform::EqualFold;

// A 64-bit float in decimal (optional sign and exponent) or NaN / ±Inf.
platform::Result<double> ParseValue(std::string_view s) {
  if (EqualFold(s, "nan")) return std::numeric_limits<double>::quiet_NaN();
  for (std::string_view inf : {"inf", "+inf", "infinity", "+infinity"}) {
    if (EqualFold(s, inf)) return std::numeric_limits<double>::infinity();
  }
  for (std::string_view inf : {"-inf", "-infinity"}) {
    if (EqualFold(s, inf)) return -std::numeric_limits<double>::infinity();
  }
  const auto invalid = [&] { return platform::Fail(fmt::format("parsing \"{}\": invalid syntax", s)); };
  std::string_view t = s;
  // from_chars takes a minus sign but no plus, so the plus is removed here. A second sign must be
  // refused by hand, or "+-5" would be read as -5.
  if (t.starts_with('+')) {
    t.remove_prefix(1);
    if (t.starts_with('+') || t.starts_with('-')) return invalid();
  }
  if (t.empty()) return invalid();
  double v = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v, std::chars_format::general);
  if (ec == std::errc::result_out_of_range) return platform::Fail(fmt::format("parsing \"{}\": value out of range", s));
  // The whole text has to be consumed: "1.5x" stops at the x and is rejected rather than read as
  // 1.5.
  if (ec != std::errc() || end != t.data() + t.size()) return invalid();
  return v;
}

// Gives nullopt for anything but a complete decimal int64: empty text, "12.5", "+-3" or a number
// too large for the type.
std::optional<int64_t> ParseInt(std::string_view s) {
  if (s.starts_with('+')) {
    s.remove_prefix(1);
    if (s.starts_with('-')) return std::nullopt;
  }
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// Where the label block that opens at `open` closes, skipping braces inside
// quoted values; npos when it never does.
size_t FindClosingBrace(std::string_view line, size_t open) {
  bool quoted = false;
  for (size_t i = open + 1; i < line.size(); ++i) {
    const char c = line[i];
    if (quoted) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        quoted = false;
      }
    } else if (c == '"' && line[i - 1] == '=') {
      // A quote opens a value only right after an equals sign, the same condition under which
      // parseLabels reads a quoted value. In {path="/a}b"} the brace after a is therefore passed
      // over and the last one is returned. Index i - 1 is never before the opening brace.
      quoted = true;
    } else if (c == '}') {
      return i;
    }
  }
  return std::string_view::npos;
}

// The pointer refers to the string inside config and is valid only while config is left unchanged.
// A missing key and a value of another type both give null, which callers treat as not set.
const boost::json::string* TextKey(const pluginsdk::PluginConfig& config, std::string_view key) {
  auto it = config.Plugin.find(key);
  if (it == config.Plugin.end() || !it->value().is_string()) return nullptr;
  return &it->value().get_string();
}

// A missing or non-string member becomes an empty string; ResolveSettings relies on this to drop
// targets that have no usable URL.
std::string TextMember(const boost::json::object& o, std::string_view key) {
  auto it = o.find(key);
  return it != o.end() && it->value().is_string() ? std::string(it->value().get_string()) : std::string();
}

}  // namespace

pluginsdk::PluginInfo Info() { return {"vembrio-agent-prometheus", "prometheus", std::string(kTitle)}; }

void DefineOptions(platform::OptionSet& set, Options& opts) {
  set.String("targets", &opts.targets, "Comma-separated scrape target URLs");
  set.Duration("scrape-interval", &opts.scrape_interval, "Scrape interval");
  set.Duration("scrape-timeout", &opts.scrape_timeout, "Scrape timeout");
  set.Int("max-buffered-entries", &opts.max_buffered_entries,
          "Samples kept while the agent is away; past it the oldest are dropped");
}

std::string HelpText(const pluginsdk::Frame& frame) {
  return frame.HelpHeader() +
         "\nDESCRIPTION:\n"
         "    Scrapes endpoints that serve metrics in the text exposition format and\n"
         "    forwards every sample to the Vembrio agent as a metric entry.\n"
         "\nEXAMPLES:\n"
         "    vembrio-agent-prometheus -targets http://localhost:9100/metrics -scrape-interval 30s\n";
}

platform::Result<std::string> MarshalMetric(const promMetric& m) {
  // JSON has no notation for NaN or infinity, although ParseValue accepts both. Such a sample is
  // refused here, before any output is written, and ScrapePass logs it and carries on with the
  // others.
  if (!std::isfinite(m.Value)) {
    return platform::Fail(fmt::format("unsupported value: {}", std::isnan(m.Value) ? "NaN" : m.Value > 0 ? "+Inf" : "-Inf"));
  }
  if (!m.TimestampValid) return platform::Fail("timestamp out of range");
  std::string out;
  platform::JsonWriter w(out);
  w.BeginObject();
  w.Field("name", m.Name);
  w.Key("value");
  w.Double(m.Value);
  if (!m.Labels.empty()) {
    w.Key("labels");
    w.StringMap(m.Labels);
  }
  w.Key("timestamp");
  w.Time(m.Timestamp);
  w.Field("job", m.Job);
  w.Field("instance", m.Instance);
  w.EndObject();
  return out;
}

// Reads key=value pairs from the text between the braces, consuming s from the front. It never
// fails: text without an equals sign ends the loop and the pairs read so far are returned. If a
// key occurs twice, the later value wins.
std::map<std::string, std::string> parseLabels(std::string_view s) {
  std::map<std::string, std::string> labels;
  while (true) {
    s = TrimView(s);
    if (s.empty()) break;
    const auto eq = s.find('=');
    if (eq == std::string_view::npos) break;
    std::string key(TrimView(s.substr(0, eq)));
    s.remove_prefix(eq + 1);
    if (s.starts_with('"')) {
      std::string value;
      size_t i = 1;
      bool closed = false;
      while (i < s.size()) {
        const char c = s[i];
        if (c == '\\' && i + 1 < s.size()) {
          // Backslash n becomes a line feed; any other escaped character stands for itself, which
          // covers \" and \\.
          value.push_back(s[i + 1] == 'n' ? '\n' : s[i + 1]);
          i += 2;
          continue;
        }
        if (c == '"') {
          closed = true;
          break;
        }
        value.push_back(c);
        ++i;
      }
      labels[std::move(key)] = std::move(value);
      // Without a closing quote the rest of the text has already gone into this value, so there is
      // nothing left to parse.
      if (!closed) break;
      // Here i is the index of the closing quote. With s as "x",b="y" it is 2, so three characters
      // go and ,b="y" remains; the next step drops the comma and leaves b="y".
      s.remove_prefix(i + 1);
      // At the end of the text the search returns npos, and the min turns that into removing
      // whatever is left. This also lets a trailing comma pass without producing an empty label.
      s.remove_prefix(std::min(s.size(), s.find_first_not_of(", ")));
      continue;
    }
    // An unquoted value runs to the next comma, or to the end of the text if there is none.
    const auto comma = s.find(',');
    if (comma == std::string_view::npos) {
      labels[std::move(key)] = std::string(s);
      break;
    }
    labels[std::move(key)] = std::string(s.substr(0, comma));
    s.remove_prefix(comma + 1);
  }
  return labels;
}

// Splits a line into name, optional label block, value and optional time. For hits{code="200"} 5
// 1700000000000 the name is hits, the labels hold code, and the fields after the brace are 5 and
// the time in milliseconds. Without a usable time field the sample keeps scrape_time; fields after
// the second are ignored.
platform::Result<promMetric> parseMetricLine(std::string_view line, const scrapeTarget& target,
                                             platform::Time scrape_time) {
  promMetric m;
  m.Job = target.Job;
  m.Instance = target.URL;
  m.Timestamp = scrape_time;

  const auto name_end = line.find_first_of("{ \t");
  if (name_end == std::string_view::npos) return platform::Fail("invalid metric line");
  m.Name = std::string(line.substr(0, name_end));
  std::string_view rest = line.substr(name_end);
  if (line[name_end] == '{') {
    // The name ends at the brace, so name_end is also the position of the opening brace. Searching
    // for the first closing brace alone would stop inside a quoted value that contains one.
    const auto close = FindClosingBrace(line, name_end);
    if (close == std::string_view::npos) return platform::Fail("unclosed label brace");
    m.Labels = parseLabels(line.substr(name_end + 1, close - name_end - 1));
    rest = line.substr(close + 1);
  }

  const auto parts = Fields(rest);
  if (parts.empty()) return platform::Fail("missing value");
  auto value = ParseValue(parts[0]);
  if (!value) return platform::Fail(platform::Wrap("invalid value", value.error()));
  m.Value = *value;
  if (parts.size() > 1) {
    if (auto ms = ParseInt(parts[1])) {
      // Milliseconds are multiplied by 1,000,000 to get nanoseconds, which must fit in int64. The
      // upper bound is 9223372036854; one more would overflow, which is undefined for signed
      // integers. A time outside the bounds does not fail the line but marks the sample, and
      // MarshalMetric then refuses it with an error that gets logged.
      constexpr int64_t kMax = std::numeric_limits<int64_t>::max() / 1'000'000;
      constexpr int64_t kMin = std::numeric_limits<int64_t>::min() / 1'000'000;
      if (*ms > kMax || *ms < kMin) {
        m.TimestampValid = false;
      } else {
        m.Timestamp = platform::FromUnixNanos(*ms * 1'000'000);
      }
    }
  }
  return m;
}

ParseResult parsePrometheusText(std::string_view body, const scrapeTarget& target) {
  ParseResult r;
  // Taken once, so all samples of a body that carry no time of their own share the same timestamp.
  const platform::Time scrape_time = platform::Now();
  size_t offset = 0;
  platform::LineReader reader(
      [&](std::span<char> buf, platform::Deadline) -> platform::Result<size_t> {
        // Feeds the reader from memory: each call copies the next piece and advances offset, and
        // once the body is used up the count is 0.
        const size_t n = std::min(buf.size(), body.size() - offset);
        body.copy(buf.data(), n, offset);
        offset += n;
        return n;
      },
      kMaxLineBytes);
  while (true) {
    auto line = reader.Next(platform::kNoDeadline);
    if (!line) {
      // Samples parsed before the error stay in Metrics; scrapeEndpoint discards them when Err is
      // set.
      r.Err = platform::Fail(platform::Wrap("scanner error", line.error()));
      return r;
    }
    if (line->kind == platform::LineReader::Kind::kEof) return r;
    if (line->kind == platform::LineReader::Kind::kTooLong) {
      r.Err = platform::Fail(platform::Wrap("scanner error", platform::Error("token too long")));
      return r;
    }
    const std::string_view text = TrimView(line->text);
    if (text.empty() || text.starts_with('#')) continue;
    if (auto m = parseMetricLine(text, target, scrape_time)) r.Metrics.push_back(std::move(*m));
  }
}

platform::Result<std::vector<promMetric>> scrapeEndpoint(platform::HttpClient& client, const scrapeTarget& target) {
  platform::HttpRequest req;
  req.method = "GET";
  req.url = target.URL;
  req.max_response_bytes = kMaxBodyBytes;
  // The request gets a background context, so ending the scraper's context does not interrupt it.
  // Only the time-out in the client's options limits how long it takes.
  auto resp = client.Do(req, platform::Context::Background());
  if (!resp) return platform::Fail(platform::Wrap("HTTP request failed", resp.error()));
  if (resp->status != 200) return platform::Fail(fmt::format("unexpected status code: {}", resp->status));
  // A cut body must not be parsed: its last line could end in the middle of a number and still
  // look valid, such as 12 instead of 123.
  if (resp->truncated) {
    return platform::Fail(
        platform::Wrap("scanner error", platform::Errorf("body larger than {} bytes", kMaxBodyBytes)));
  }
  auto parsed = parsePrometheusText(resp->body, target);
  // A Status is true on success, so this branch is the failure case.
  if (!parsed.Err) return platform::Fail(parsed.Err.error());
  return std::move(parsed.Metrics);
}

// Starts from the options and lets the configuration override the durations and the buffer size.
// Targets are not overridden but joined, so a URL given in both places is scraped twice in each
// pass.
platform::Result<Settings> ResolveSettings(const Options& opts, const pluginsdk::PluginConfig& config) {
  Settings s{opts.scrape_interval, opts.scrape_timeout, {}, opts.max_buffered_entries};
  if (const auto* t = TextKey(config, "scrape_interval")) {
    // Text that is not a valid duration is ignored and the option's value stays.
    if (auto d = platform::ParseDuration(*t)) s.ScrapeInterval = *d;
  }
  if (const auto* t = TextKey(config, "scrape_timeout")) {
    if (auto d = platform::ParseDuration(*t)) s.ScrapeTimeout = *d;
  }
  if (auto it = config.Plugin.find("max_buffered_entries"); it != config.Plugin.end() && it->value().is_int64()) {
    s.MaxBufferedEntries = it->value().get_int64();
  }
  // The limits are checked after merging, so they hold whichever source supplied the value.
  if (s.ScrapeInterval <= Duration{}) {
    return platform::Fail(fmt::format("Scrape interval must be positive, got {}", s.ScrapeInterval));
  }
  // Zero would mean no limit at all, and one silent target would then hold
  // the single scraping task for ever.
  if (s.ScrapeTimeout <= Duration{}) {
    return platform::Fail(fmt::format("Scrape timeout must be positive, got {}", s.ScrapeTimeout));
  }
  if (s.MaxBufferedEntries <= 0) {
    return platform::Fail(fmt::format("Max buffered entries must be positive, got {}", s.MaxBufferedEntries));
  }

  if (auto it = config.Plugin.find("targets"); it != config.Plugin.end() && it->value().is_array()) {
    for (const auto& v : it->value().get_array()) {
      if (!v.is_object()) continue;
      const auto& o = v.get_object();
      scrapeTarget t{TextMember(o, "url"), TextMember(o, "job"), TextMember(o, "interval")};
      if (!t.URL.empty()) s.Targets.push_back(std::move(t));
    }
  }
  std::string_view rest = opts.targets;
  // Cuts the option at commas and skips blank parts: "a, ,b" gives a and b. On the last part comma
  // is npos, so substr takes everything that remains.
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    const std::string_view part = TrimView(rest.substr(0, comma));
    if (!part.empty()) s.Targets.push_back({std::string(part), "default", ""});
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (s.Targets.empty()) return platform::Fail("No scrape targets configured. Use -targets flag or config file.");
  return s;
}

pluginsdk::BatchConfig AgentBatchConfig(const Settings& settings, const pluginsdk::PluginConfig& config) {
  pluginsdk::BatchConfig b = pluginsdk::DefaultBatchConfig();
  b.OnePerRequest = true;
  // A scrape pass that waited for room would miss its next scrape; the
  // newest samples are the ones worth keeping.
  b.DropOldest = true;
  b.MaxBufferedEntries = settings.MaxBufferedEntries;
  b.MaxBatchBytes = config.RequestLimit();
  return b;
}

// The sample's own labels travel only inside the payload; the labels set on the entry are the
// configured ones. The entry and the payload carry the same timestamp.
pluginsdk::LogEntry BuildEntry(const promMetric& m, std::string payload, const pluginsdk::PluginConfig& config) {
  auto e = pluginsdk::NewLogEntry(std::move(payload))
               .WithSource(config.Source)
               .WithType(pluginsdk::TypeMetric)
               .WithPayloadType("generic_json")
               .WithTimestamp(m.Timestamp)
               .WithMetadata("job", m.Job)
               .WithMetadata("instance", m.Instance)
               .WithMetadata("metric_name", m.Name);
  e = e.WithLabels(config.Logging.Labels);
  return e;
}

platform::HttpClientOptions ScrapeClientOptions(Duration timeout) {
  platform::HttpClientOptions o;
  o.timeout = timeout;
  return o;
}

// Settings are owned by value, while config, agent and http are only referenced and must outlive
// the scraper. Empty log or out functions are replaced by the default sinks, so the passes can
// call both without a check.
Scraper::Scraper(Settings settings, const pluginsdk::PluginConfig& config, pluginsdk::LogClient& agent,
                 platform::HttpClient& http, LineFn log, LineFn out)
    : settings_(std::move(settings)),
      config_(config),
      agent_(agent),
      http_(http),
      log_(pluginsdk::LogSinkOr(std::move(log))),
      out_(pluginsdk::PrintSinkOr(std::move(out))) {}

// Targets are handled in sequence, so slow ones add up: three that run into the default 10-second
// time-out take about 30 seconds, twice the default interval. A failure affects only its own
// target or sample.
void Scraper::ScrapePass() {
  for (const auto& target : settings_.Targets) {
    auto metrics = scrapeEndpoint(http_, target);
    if (!metrics) {
      log_(fmt::format("Scrape failed for {}: {}", target.URL, metrics.error()));
      continue;
    }
    if (config_.Logging.Verbose) out_(fmt::format("Scraped {} metrics from {}\n", metrics->size(), target.URL));
    for (const auto& m : *metrics) {
      auto payload = MarshalMetric(m);
      if (!payload) {
        log_(fmt::format("Failed to marshal metric: {}", payload.error()));
        continue;
      }
      if (auto st = agent_.SendLogEntry(BuildEntry(m, std::move(*payload), config_)); !st) {
        log_(fmt::format("Failed to send metric: {}", st.error()));
      }
    }
  }
}

// The context is looked at only in Wait, between passes, so stopping can take as long as the pass
// that is running. The first pass happens even if ctx has already ended.
void Scraper::Run(const platform::Context& ctx) {
  platform::Ticker ticker(settings_.ScrapeInterval);
  ScrapePass();
  while (ticker.Wait(ctx)) ScrapePass();
}

}  // namespace vembrio::plugins::prometheus
