/*
 * Takes items from HTTP clients, hands them to the agent over its socket and counts what got
 * through. Serve is the path of a request: ContentBody undoes the encoding, the route's decoder
 * makes entries, one Send offers them to the agent, and its report drives the counters, the outage
 * log and the answer. A step that cannot go on writes its own answer and returns nullopt, which
 * ends the request. Handlers made by NewServer refer back into the receiver, so routes are added
 * first and the receiver must outlive the server. The other functions prepare the sender, server
 * settings and listen address.
 */
#include "agent/shared/pluginsdk/receiver.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <utility>

#include <fmt/format.h>

#include "agent/shared/compression/compression.hpp"
#include "agent/shared/platform/duration.hpp"
#include "agent/shared/platform/log.hpp"
#include "agent/shared/pluginsdk/frame.hpp"

namespace vembrio::pluginsdk {

namespace {

// Header words compare without regard to ASCII case.
bool SameWord(std::string_view a, std::string_view b) {
  // The sizes are compared first because std::equal reads as many characters of b as a has. The
  // casts keep std::tolower defined for bytes above 127, which may be negative as plain char.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

void ReceiverStats::record(bool forwarded) {
  // One lock spans both increments, so a snapshot cannot see an item that is received but neither
  // forwarded nor an error.
  std::lock_guard g(mu_);
  ++totalReceived_;
  ++(forwarded ? totalForwarded_ : totalErrors_);
}

// Needs report.delivered to be at most items, since the difference is taken in unsigned
// arithmetic. With 5 items and 3 delivered, the totals grow by 5 received, 3 forwarded and 2
// errors.
void ReceiverStats::record(const SendReport& report, size_t items) {
  std::lock_guard g(mu_);
  totalReceived_ += static_cast<int64_t>(items);
  totalForwarded_ += static_cast<int64_t>(report.delivered);
  totalErrors_ += static_cast<int64_t>(items - report.delivered);
}

ReceiverStatsSnapshot ReceiverStats::Snapshot() const {
  // The three totals are copied under one lock so they belong to the same moment; the text is then
  // formatted without holding up request threads.
  std::lock_guard g(mu_);
  return {totalReceived_, totalForwarded_, totalErrors_};
}

std::string ReceiverStats::HealthBody() const {
  const ReceiverStatsSnapshot s = Snapshot();
  // Doubled braces are fmt's escape for a literal brace; the single pairs take the numbers.
  return fmt::format(R"({{"status":"ok","received":{},"forwarded":{},"errors":{}}})", s.received, s.forwarded,
                     s.errors);
}

std::string ReceiverStats::StatsLine() const {
  const ReceiverStatsSnapshot s = Snapshot();
  return fmt::format("Stats: received={} forwarded={} errors={}\n", s.received, s.forwarded, s.errors);
}

void AnswerAgentUnavailable(platform::HttpServerResponse& resp, const platform::Error& cause) {
  resp.status = 503;
  resp.Set("Retry-After", std::to_string(kRetryAfterSeconds));
  resp.SetBody(fmt::format("Agent unavailable: {}\n", UnavailableReason(cause)), "text/plain; charset=utf-8");
}

void AnswerRefusal(platform::HttpServerResponse& resp, int status, std::string_view message, std::string reason) {
  resp.status = status;
  resp.SetBody(fmt::format("{}\n", message), "text/plain; charset=utf-8");
  resp.refusal = reason.empty() ? std::string(message) : std::move(reason);
}

std::optional<std::string_view> ContentBody(const platform::HttpServerRequest& req, size_t max_body_bytes,
                                            std::string& storage, platform::HttpServerResponse& resp) {
  const std::string_view encoding = req.Header("Content-Encoding");
  // The view points into req.body, so the request must outlive it. The length is not measured
  // here: ReceiverServerOptions gives the server the same bound for bodies as they arrive.
  if (encoding.empty() || SameWord(encoding, "identity")) return std::string_view(req.body);
  if (!SameWord(encoding, "gzip") && !SameWord(encoding, "x-gzip")) {
    AnswerRefusal(resp, 415, "Unsupported Content-Encoding",
                  fmt::format("Content-Encoding \"{}\" is not supported (gzip is)", encoding));
    return std::nullopt;
  }
  auto out = compression::DecompressData(compression::AsBytes(req.body), compression::TypeGzip, max_body_bytes);
  if (!out) {
    // Only data that passes the bound while inflating is a 413; other decompression errors count
    // as a broken body and get 400 with the cause in the refusal log.
    if (out.error().Is(compression::ErrDecompressedTooLarge())) {
      AnswerRefusal(resp, 413, "Payload Too Large",
                    fmt::format("gzip body inflates to more than {} bytes", max_body_bytes));
    } else {
      AnswerRefusal(resp, 400, "Invalid gzip body", out.error().Message());
    }
    return std::nullopt;
  }
  // The inflated bytes are copied out because `out` ends with this function, while the returned
  // view must stay valid as long as the caller's storage.
  storage.assign(reinterpret_cast<const char*>(out->data()), out->size());
  return std::string_view(storage);
}

platform::Time ItemTimeOr(int64_t count, int64_t units_per_second, platform::Time now) {
  if (count <= 0) return now;
  // Whole seconds and the remainder are converted apart, which keeps the product below one
  // second's worth of nanoseconds. With 1500 units at 1000 per second this gives 1 s and 500 *
  // 1,000,000 = 500,000,000 ns. units_per_second must be positive and should divide 1,000,000,000
  // evenly, or the fraction is rounded down.
  const platform::Time t = platform::Time::FromUnix(count / units_per_second,
                                                    count % units_per_second * (1'000'000'000 / units_per_second));
  return t > platform::MaxTime() ? now : t;
}

std::unique_ptr<AgentSender> NewReceiverSender(const PluginConfig& config) {
  // Requests stay within the agent's own limit, which an operator may set
  // below the default: a request over it is refused whole, again and again.
  AgentSenderOptions o{.socket_path = config.Agent.SocketPath, .max_request_bytes = config.RequestLimit()};
  // A value that is not text, does not parse or is negative leaves the sender's default in place;
  // zero is accepted.
  if (const auto* v = config.Plugin.if_contains(kAgentRetryTimeoutKey); v != nullptr && v->is_string()) {
    if (auto d = platform::ParseDuration(v->get_string()); d && *d >= platform::Duration()) {
      o.retry_partial_for = *d;
    }
  }
  auto sender = std::make_unique<AgentSender>(std::move(o));
  // Only a check for the operator's sake: every send dials as it needs.
  auto c = DefaultConfig();
  c.Address = config.Agent.SocketPath;
  Client check(c);
  Frame::ConnectOrWarn(check);
  return sender;
}

HttpReceiver::HttpReceiver(AgentSender& sender, PluginConfig config, size_t max_body_bytes, bool reports_counters)
    : sender_(sender),
      config_(std::move(config)),
      max_body_bytes_(max_body_bytes),
      reports_counters_(reports_counters),
      outage_(std::make_unique<OutageLog>(logger::GetGlobalLogger()->WithPrefix("Receiver"))) {}

// NewServer registers the routes present when it runs, so a route added later is not served by
// that server.
void HttpReceiver::Add(Route route) { routes_.push_back(std::move(route)); }

void HttpReceiver::LogOutagesTo(logger::LoggerPtr log, Duration settle) {
  // The log is swapped without a lock while Serve uses it from request threads, which is why this
  // must happen before requests run.
  outage_ = std::make_unique<OutageLog>(std::move(log), settle.Chrono());
}

std::unique_ptr<platform::HttpServer> HttpReceiver::NewServer(std::string address) {
  auto server = std::make_unique<platform::HttpServer>(ReceiverServerOptions(std::move(address), max_body_bytes_));
  // Any method reaches the handlers: the refusal of a non-POST is the
  // receiver's own answer, and health answers every method.
  for (const auto& route : routes_) {
    for (const auto& path : route.paths) {
      // The handler keeps `this` and a reference to the route, not copies. ServeHttpReceiver
      // declares the server after the receiver, so the server is destroyed first.
      server->Handle("", path, [this, &route](const auto& q, auto& r) { Serve(route, q, r); });
    }
  }
  if (reports_counters_) {
    server->Handle("", "/health", [this](const platform::HttpServerRequest&, platform::HttpServerResponse& r) {
      r.status = 200;
      r.SetBody(stats_.HealthBody(), "application/json");
    });
  }
  return server;
}

void HttpReceiver::Serve(const Route& route, const platform::HttpServerRequest& req,
                         platform::HttpServerResponse& resp) {
  // Requests that end here, in ContentBody or in the decoder leave the counters untouched, as
  // their number of items is not known.
  if (req.method != "POST") return AnswerRefusal(resp, 405, "Method not allowed");
  // Declared here because the body view may point into it until the decoder is done.
  std::string inflated;
  const auto body = ContentBody(req, max_body_bytes_, inflated, resp);
  if (!body) return;
  auto decoded = route.decode(*body, resp);
  if (!decoded) return;
  auto& entries = decoded->entries;
  // Items the decoder dropped are counted one by one as errors, the rest from the send report.
  // With 10 received, 8 entries and 6 delivered, two are errors here and two below: 10 received, 6
  // forwarded, 4 errors.
  for (size_t i = entries.size(); i < decoded->received; ++i) stats_.record(false);
  const SendReport report = sender_.Send(entries);
  stats_.record(report, entries.size());
  for (const auto& [index, reason] : report.refused) {
    // The format comes from the route at run time, so its placeholders are not checked when
    // compiling; fmt throws if a line asks for more values than it is given.
    platform::log::Print(fmt::format(fmt::runtime(route.refused_line), reason));
  }
  if (report.unavailable) {
    const size_t unsent = report.Unsent(entries.size());
    outage_->Trouble(fmt::format(fmt::runtime(route.unsent_line), unsent, DescribeUnavailable(*report.unavailable)),
                     unsent);
  } else if (!entries.empty()) {
    // Not caught up at once: clients send again what they were refused, so
    // a queue at its limit takes some requests and refuses others, and the
    // outage ends only once requests have gone through for a while.
    outage_->Taken(false);
  }
  if (config_.Logging.Verbose) {
    std::fputs(fmt::format(fmt::runtime(route.verbose_line), decoded->received, report.delivered).c_str(), stdout);
    std::fflush(stdout);
  }
  // The outcome hangs on `unavailable` alone: route.answer runs only when it is unset, and must
  // itself deal with entries refused one by one.
  if (report.unavailable) return AnswerAgentUnavailable(resp, *report.unavailable);
  route.answer(*decoded, report, resp);
}

PluginInfo ReceiverProgram::Info() const {
  return {std::string(program), std::string(plugin_name), std::string(title)};
}

std::string ReceiverProgram::HelpText(const Frame& frame) const { return frame.HelpHeader() + std::string(help); }

void DefineListenOption(platform::OptionSet& set, std::string& listen, std::string usage) {
  // The option set gets the address of `listen`, so the string must stay in place until parsing is
  // over.
  set.String("listen", &listen, std::move(usage));
}

// Call this after the options are parsed: it overwrites what they set, and in the other order the
// option would win.
void ApplyListenKey(const PluginConfig& config, std::string& listen) {
  if (const auto* v = config.Plugin.if_contains("listen"); v != nullptr && v->is_string()) {
    listen = std::string(v->get_string());
  }
}

std::string ListenBannerLine(std::string_view listen) { return fmt::format("HTTP listen: {}\n", listen); }

platform::HttpServerOptions ReceiverServerOptions(std::string address, size_t max_body_bytes) {
  platform::HttpServerOptions o;
  o.address = std::move(address);
  o.read_timeout = std::chrono::seconds(30);
  o.write_timeout = std::chrono::seconds(30);
  o.idle_timeout = std::chrono::seconds(60);
  // Bounds the body as it arrives, still compressed; ContentBody applies the same number again to
  // the inflated size.
  o.max_payload_bytes = max_body_bytes;
  o.log_refusals = true;
  return o;
}

}  // namespace vembrio::pluginsdk
