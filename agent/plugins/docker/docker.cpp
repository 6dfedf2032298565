/*
 * Follows container logs through the Docker Engine API on a Unix socket and hands the lines to an
 * entry sink. Free functions build the URLs and decode the replies; DockerCollector drives them.
 * Run polls the container list while a second thread reads start and die events, and both paths
 * meet in ensureFollowerLocked, which keeps at most one task per container. A task inspects its
 * container, splits the log stream into lines and passes them to deliver. mu_ guards the tracked
 * followers, read_out_, parent_ and the agreed API version; a position kept per container lets a
 * reopened stream skip lines already handed on.
 */
#include "agent/plugins/docker/docker.hpp"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "agent/plugins/docker/line_joiner.hpp"
#include "agent/shared/logfollow/entry.hpp"
#include "agent/shared/logfollow/followers.hpp"
#include "agent/shared/logfollow/reply.hpp"
#include "agent/shared/platform/json.hpp"
#include "agent/shared/platform/lines.hpp"
#include "agent/shared/platform/url.hpp"
#include "agent/shared/platform/log.hpp"
#include "agent/shared/platform/sync.hpp"
#include "agent/shared/platform/time.hpp"

namespace vembrio::plugins::docker {

using platform::Context;
using platform::Duration;
using platform::Error;
using platform::Fail;
using platform::Result;
using platform::Status;

namespace {

bool IsSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && IsSpace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && IsSpace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Absent and null both read as "", so only a value of another type fails; a caller that needs the
// field must test for the empty text itself.
Result<std::string> TextField(const boost::json::object& obj, std::string_view key) {
  const boost::json::value* v = platform::FindField(obj, key);
  if (v == nullptr || v->is_null()) return std::string();
  auto s = platform::GetString(*v);
  if (!s) return Fail(platform::Wrapf(s.error(), "field {:?}", key));
  return s;
}

// A text field into `out` ("" when absent or null).
Status ReadText(const boost::json::object& obj, std::string_view key, std::string& out) {
  auto v = TextField(obj, key);
  if (!v) return Fail(v.error());
  out = std::move(*v);
  return platform::Ok();
}

// A whole-number field into `out` (unchanged when absent or null).
Status ReadWhole(const boost::json::object& obj, std::string_view key, int64_t& out) {
  const boost::json::value* v = platform::FindField(obj, key);
  if (v == nullptr || v->is_null()) return platform::Ok();
  auto n = platform::GetStrictInt(*v);
  if (!n) return Fail(platform::Wrapf(n.error(), "field {:?}", key));
  out = *n;
  return platform::Ok();
}

}  // namespace

pluginsdk::PluginInfo Info() {
  return {std::string(kProgram), std::string(kPluginName), std::string(kTitle)};
}

void DefineOptions(platform::OptionSet& set, Options& opts) {
  set.String("docker-socket", &opts.docker_socket, "Docker daemon socket path");
  set.Duration("poll-interval", &opts.poll_interval, "Container list poll interval");
}

void ApplyPluginKeys(const pluginsdk::PluginConfig& config, Options& opts) {
  // The two keys rank differently against the command line. The socket applies only while the
  // option still equals its default, so naming the default explicitly does not hold it against the
  // configuration; a poll interval that parses replaces the option's value outright.
  if (const auto* v = config.Plugin.if_contains("docker_socket"); v != nullptr && v->is_string()) {
    if (opts.docker_socket == kDefaultDockerSocket && !v->as_string().empty()) {
      opts.docker_socket = std::string(v->as_string());
    }
  }
  if (const auto* v = config.Plugin.if_contains("poll_interval"); v != nullptr && v->is_string()) {
    // A text that does not parse leaves the option as it was. The range isn't looked at here, so
    // CheckOptions has to run afterwards to catch a zero or negative interval.
    if (auto d = platform::ParseDuration(std::string_view(v->as_string()))) opts.poll_interval = *d;
  }
}

Status CheckOptions(const Options& opts) {
  if (opts.poll_interval <= Duration()) {
    return Fail(platform::Errorf("invalid poll interval {}: must be positive", opts.poll_interval));
  }
  return platform::Ok();
}

std::string HelpText(const pluginsdk::Frame& frame) {
  return frame.HelpHeader() + fmt::format(
                                  "\nCONFIGURATION:\n"
                                  "    The configuration file {}.yaml is sought in the working directory,\n"
                                  "    /etc/vembrio-agent/plugins, /etc/vembrio-agent and ~/.vembrio, or named\n"
                                  "    with -config. Its \"plugin\" section may set docker_socket (used while\n"
                                  "    -docker-socket keeps its default) and poll_interval (wins over\n"
                                  "    -poll-interval). The logs of every running container are followed and\n"
                                  "    forwarded to the agent.\n",
                                  kPluginName);
}

std::string BannerLines(const Options& opts) {
  return fmt::format("Docker socket: {}\nPoll interval: {}\n", opts.docker_socket, opts.poll_interval);
}

// One malformed element fails the whole list. A shortened list would look to refreshContainers as
// if the left-out containers were gone, and their followers would be stopped.
Result<std::vector<Container>> DecodeContainerList(std::string_view body) {
  auto doc = platform::ParseJson(body);
  if (!doc) return Fail(doc.error());
  if (!doc->is_array()) return Fail("expected a JSON array of containers");
  std::vector<Container> out;
  out.reserve(doc->as_array().size());
  for (const auto& item : doc->as_array()) {
    if (!item.is_object()) return Fail("expected a JSON object for each container");
    const auto& obj = item.as_object();
    Container c;
    const std::pair<std::string_view, std::string*> texts[] = {{"Id", &c.ID}, {"Image", &c.Image}, {"State", &c.State}};
    for (const auto& [key, field] : texts) {
      if (auto st = ReadText(obj, key, *field); !st) return Fail(st.error());
    }
    if (auto st = ReadWhole(obj, "Created", c.Created); !st) return Fail(st.error());
    if (const auto* names = platform::FindField(obj, "Names"); names != nullptr && !names->is_null()) {
      if (!names->is_array()) return Fail("field \"Names\": expected a list of texts");
      for (const auto& n : names->as_array()) {
        auto s = platform::GetString(n);
        if (!s) return Fail(platform::Wrap("field \"Names\"", s.error()));
        c.Names.push_back(std::move(*s));
      }
    }
    out.push_back(std::move(c));
  }
  return out;
}

// The result is a view into id, which must outlive it; an id under 12 characters comes back whole.
std::string_view ShortID(std::string_view id) { return id.substr(0, 12); }

std::string ContainerName(const Container& c) {
  if (c.Names.empty()) return {};
  std::string_view n = c.Names.front();
  if (n.starts_with('/')) n.remove_prefix(1);
  return std::string(n);
}

namespace {

// "1.41" -> {1, 41}; none for anything else.
std::optional<std::pair<int, int>> ParseApiVersion(std::string_view v) {
  const size_t dot = v.find('.');
  // Both sides of the first dot need digits. A second dot lands in the minor part and fails the
  // digit test there, so "1.2.3" gives none.
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == v.size()) return std::nullopt;
  int major = 0;
  int minor = 0;
  auto part = [](std::string_view digits, int& out) {
    // At most four digits keep the running value within 9999, far inside the range of int.
    if (digits.size() > 4) return false;
    for (char ch : digits) {
      if (ch < '0' || ch > '9') return false;
      out = out * 10 + (ch - '0');
    }
    return true;
  };
  if (!part(v.substr(0, dot), major) || !part(v.substr(dot + 1), minor)) return std::nullopt;
  return std::pair{major, minor};
}

}  // namespace

Result<std::string> ChooseApiVersion(std::string_view version_reply) {
  auto doc = platform::ParseJson(version_reply);
  if (!doc) return Fail(doc.error());
  if (!doc->is_object()) return Fail("expected a JSON object");
  auto engine = TextField(doc->as_object(), "ApiVersion");
  if (!engine) return Fail(engine.error());
  auto minimum = TextField(doc->as_object(), "MinAPIVersion");
  if (!minimum) return Fail(minimum.error());
  const auto ours = ParseApiVersion(kApiVersion);
  const auto theirs = ParseApiVersion(*engine);
  if (!theirs) return Fail(platform::Errorf("engine API version {:?} is not a version", *engine));
  // Pairs compare number by number: 1.9 is {1, 9} and ranks below {1, 41}, where a text comparison
  // would put it above. The lower of the engine's version and ours is taken.
  std::string chosen = *theirs < *ours ? *engine : std::string(kApiVersion);
  // An engine whose minimum lies above the choice gets its minimum instead. A minimum that is
  // absent or unreadable sets no floor.
  if (const auto low = ParseApiVersion(*minimum); low && *ParseApiVersion(chosen) < *low) chosen = *minimum;
  return chosen;
}

Result<ContainerDetails> DecodeInspect(std::string_view body) {
  auto doc = platform::ParseJson(body);
  if (!doc) return Fail(doc.error());
  if (!doc->is_object()) return Fail("expected a JSON object");
  ContainerDetails d;
  const boost::json::value* config = platform::FindField(doc->as_object(), "Config");
  if (config == nullptr || config->is_null()) return d;
  if (!config->is_object()) return Fail("field \"Config\": expected an object");
  if (const auto* tty = platform::FindField(config->as_object(), "Tty"); tty != nullptr && !tty->is_null()) {
    auto b = platform::GetBool(*tty);
    if (!b) return Fail(platform::Wrap("field \"Tty\"", b.error()));
    d.Tty = *b;
  }
  return d;
}

std::string VersionURL(std::string_view base_url) { return fmt::format("{}/version", base_url); }

std::string ListURL(std::string_view base_url, std::string_view version) {
  return fmt::format("{}/v{}/containers/json?all=1", base_url, version);
}

std::string EventsURL(std::string_view base_url, std::string_view version, platform::Time since) {
  // filters={"type":["container"],"event":["start","die"]}
  return fmt::format(
      "{}/v{}/events?since={}&filters=%7B%22type%22%3A%5B%22container%22%5D%2C%22event%22%3A%5B%22start%22%2C"
      "%22die%22%5D%7D",
      base_url, version, std::max<int64_t>(0, platform::UnixSeconds(since)));
}

Result<ContainerEvent> DecodeEvent(std::string_view line) {
  auto doc = platform::ParseJson(line);
  if (!doc) return Fail(doc.error());
  if (!doc->is_object()) return Fail("expected a JSON object");
  const auto& obj = doc->as_object();
  ContainerEvent ev;
  if (auto st = ReadText(obj, "Action", ev.Action); !st) return Fail(st.error());
  if (const auto* actor = platform::FindField(obj, "Actor"); actor != nullptr && actor->is_object()) {
    if (auto st = ReadText(actor->as_object(), "ID", ev.ID); !st) return Fail(st.error());
    if (const auto* attrs = platform::FindField(actor->as_object(), "Attributes");
        attrs != nullptr && attrs->is_object()) {
      if (auto st = ReadText(attrs->as_object(), "name", ev.Name); !st) return Fail(st.error());
      if (auto st = ReadText(attrs->as_object(), "image", ev.Image); !st) return Fail(st.error());
    }
  }
  // Older engines name the container only at the top.
  if (ev.ID.empty()) {
    if (auto st = ReadText(obj, "id", ev.ID); !st) return Fail(st.error());
  }
  if (auto st = ReadWhole(obj, "timeNano", ev.TimeNano); !st) return Fail(st.error());
  return ev;
}

std::string InspectURL(std::string_view base_url, std::string_view version, std::string_view id) {
  std::string url = fmt::format("{}/v{}/containers/", base_url, version);
  platform::AppendPercentEncoded(url, id);
  url += "/json";
  return url;
}

std::string FollowURL(std::string_view base_url, std::string_view version, std::string_view id,
                      platform::Time since) {
  std::string url = fmt::format("{}/v{}/containers/", base_url, version);
  platform::AppendPercentEncoded(url, id);
  // The start goes out as seconds with a nine-digit, zero-filled fraction: 1709633730001000000 ns
  // becomes 1709633730.001000000. Unpadded it would end in .1000000, a tenth of a second. Times
  // before 1970 are raised to 0, which also keeps the remainder from turning negative.
  // timestamps=true puts the stamp before each line that deliver reads back.
  const int64_t ns = std::max<int64_t>(0, platform::UnixNanos(since));
  url += fmt::format("/logs?follow=true&stdout=true&stderr=true&since={}.{:09d}&timestamps=true", ns / 1000000000,
                     ns % 1000000000);
  return url;
}

pluginsdk::LogEntry BuildEntry(const pluginsdk::PluginConfig& config, const FollowTarget& target, StreamKind stream,
                               std::string_view payload) {
  return logfollow::ContainerEntry(config, "docker",
                                   {{"container_id", target.id},
                                    {"container_name", target.name},
                                    {"image", target.image},
                                    {"stream", stream == StreamKind::kStderr ? "stderr" : "stdout"}},
                                   payload);
}

// ------------------------------------------------------------------ collector

namespace {

platform::HttpClientOptions ListClientOptions(const std::string& socket) {
  // The limit suits short exchanges: http_ is built from these options and serves the version,
  // list and inspect requests. The open-ended streams use clients of their own without a limit.
  platform::HttpClientOptions o;
  o.timeout = kListTimeout;
  o.unix_socket_path = socket;
  return o;
}

}  // namespace

// The http_ initializer reads the member settings_, as the parameter has been moved from by then,
// so settings_ must be declared ahead of http_. horizon_ marks where this collector's interest
// begins: events and first log reads are asked for from there, and older stopped containers are
// left alone unless an event or a kept position speaks for them.
DockerCollector::DockerCollector(pluginsdk::PluginConfig config, logfollow::EntrySink& sink, CollectorSettings settings)
    : config_(std::move(config)),
      sink_(sink),
      settings_(std::move(settings)),
      http_(ListClientOptions(settings_.docker_socket)),
      horizon_(platform::Now()) {}

// Follower tasks capture this, so they have to end while the members they use still exist.
DockerCollector::~DockerCollector() { stopAll(); }

void DockerCollector::print(std::string_view line) const { pluginsdk::PrintLine(settings_.print, line); }

void DockerCollector::log(std::string_view line) const { pluginsdk::LogLine(settings_.log, line); }

Status DockerCollector::Run(const Context& stop) {
  // The followers hang on a context of their own instead of stop, so a stop first ends the poll
  // loop and the shutdown order below decides when the streams are cut.
  auto [parent, cancel] = Context::WithCancel(Context::Background());
  {
    // Set before the event thread starts, because its handler starts no follower while parent_ is
    // empty.
    std::lock_guard lock(mu_);
    parent_ = parent;
  }
  // Events from the horizon on are replayed, so none is missed between the
  // listing and the watcher's start.
  std::jthread events([this, parent] { watchEvents(parent); });
  if (auto st = refreshContainers(parent); !st) {
    log(fmt::format("Warning: Initial container discovery failed: {}", st.error()));
  }
  platform::Ticker ticker(settings_.poll_interval);
  while (ticker.Wait(stop)) {
    if (auto st = refreshContainers(parent); !st) {
      log(fmt::format("Failed to refresh container list: {}", st.error()));
    }
  }
  print("\nShutting down Docker collector...\n");
  // Order matters: cancelling ends the event stream and the followers, joining the event thread
  // makes sure it adds no more of them, and only then does stopAll work on a final set.
  cancel();
  events.join();
  {
    std::lock_guard lock(mu_);
    parent_.reset();
  }
  stopAll();
  return platform::Ok();
}

// Keeps the event stream open until ctx ends. Failed attempts are spaced 1, 2, 4, 8, 16 and then
// 30 seconds apart; a stream that opened brings the wait back to 1. since lives here, across
// attempts, so that a new stream resumes at the latest event seen.
void DockerCollector::watchEvents(const Context& ctx) {
  platform::Time since = horizon_;
  const Duration first_wait = std::chrono::seconds(1);
  Duration wait = first_wait;
  // The listing reports an engine that cannot be reached at every poll;
  // here only a stream that worked and then failed is worth one line.
  bool quiet = true;
  while (!ctx.Done()) {
    bool opened = false;
    auto st = readEvents(ctx, since, opened);
    if (ctx.Done()) return;
    if (opened) {
      wait = first_wait;
      quiet = false;
    }
    // A clean end leaves quiet false, so the first failed attempt after it is still logged;
    // further failures stay silent until a stream opens again.
    if (!st && !quiet) {
      quiet = true;
      log(fmt::format("Failed to follow container events (polling still finds containers): {}", st.error()));
    }
    if (ctx.WaitFor(wait)) return;
    wait = std::min<Duration>(wait * 2, std::chrono::seconds(30));
  }
}

Status DockerCollector::readEvents(const Context& ctx, platform::Time& since, bool& opened) {
  if (auto st = negotiateVersion(); !st) return st;
  std::string version;
  {
    std::lock_guard lock(mu_);
    version = version_;
  }
  platform::HttpClientOptions opts;
  opts.timeout = Duration();  // the event stream has no overall limit
  opts.unix_socket_path = settings_.docker_socket;
  opts.max_idle_connections = 1;
  platform::HttpClient http(opts);
  platform::HttpRequest req;
  // EventsURL sends since in whole seconds, so a reopened stream can repeat events already seen. A
  // repeat for a container whose follower is still reading changes nothing.
  req.url = EventsURL(settings_.base_url, version, since);

  logfollow::StreamReply reply;
  platform::LineSplitter lines(logfollow::kMaxErrorBody, [](std::string_view) { return true; });
  auto on_event = [&](std::string_view line) {
    if (ctx.Done()) return false;
    auto ev = DecodeEvent(line);
    // An event that can't be decoded, has no ID or reports another action is skipped with true, as
    // false would end the whole stream over one line.
    if (!ev || ev->ID.empty() || (ev->Action != "start" && ev->Action != "die")) return true;
    if (ev->TimeNano > 0) since = std::max(since, platform::FromUnixNanos(ev->TimeNano));
    Container c;
    c.ID = ev->ID;
    // Stored in the listing's form, "/web" for "web", since ContainerName takes one leading slash
    // off. Created isn't filled in from the event; passing recent as true below keeps it from
    // being tested.
    if (!ev->Name.empty()) c.Names.push_back("/" + ev->Name);
    c.Image = ev->Image;
    std::vector<std::jthread> finished;
    {
      std::lock_guard lock(mu_);
      // A container that started, or died before anything followed it, ran
      // after the horizon: it is read whatever its creation time.
      if (parent_) ensureFollowerLocked(*parent_, c, ev->Action == "start", finished, true);
    }
    finished.clear();  // joins
    return true;
  };
  auto on_headers = [&](int st, const platform::HttpHeaders&) {
    reply.status = st;
    opened = st == 200;
    return true;
  };
  auto on_data = [&](std::string_view chunk) {
    // A chunk that reply claims belongs to a refusal and must not reach the line splitter as
    // events; reading goes on so that the refusal text is there for the error below.
    if (reply.Refused(chunk)) return true;
    if (ctx.Done()) return false;
    return lines.Feed(chunk, on_event).value_or(false);
  };
  auto resp = http.DoStream(req, ctx, on_headers, on_data);
  if (ctx.Done()) return platform::Ok();
  // Judged before resp, so that the engine's own answer wins over a transfer error that came with
  // it. Status 0 means no headers arrived.
  if (reply.status != 0 && reply.status != 200) {
    return Fail(platform::Errorf("docker API returned status {}: {}", reply.status, reply.refusal));
  }
  if (!resp) return Fail(platform::Wrap("docker API request failed", resp.error()));
  return platform::Ok();
}

// Agrees on an API version once and keeps it in version_ until listContainers clears it. mu_ is
// not held during the request, so the polling and the event thread may both ask at the same time;
// each then stores a complete answer.
Status DockerCollector::negotiateVersion() {
  {
    std::lock_guard lock(mu_);
    if (!version_.empty()) return platform::Ok();
  }
  platform::HttpRequest req;
  req.url = VersionURL(settings_.base_url);
  auto resp = http_.Do(req);
  if (!resp) return Fail(platform::Wrap("docker API request failed", resp.error()));
  if (resp->status != 200) {
    const std::string body = logfollow::ErrorBody(std::move(resp->body));
    return Fail(platform::Errorf("failed to negotiate API version: docker API returned status {}: {}", resp->status,
                                 body));
  }
  auto chosen = ChooseApiVersion(resp->body);
  if (!chosen) return Fail(platform::Wrap("failed to negotiate API version", chosen.error()));
  if (config_.Logging.Verbose) print(fmt::format("Docker API version {}\n", *chosen));
  std::lock_guard lock(mu_);
  version_ = std::move(*chosen);
  return platform::Ok();
}

Result<std::vector<Container>> DockerCollector::listContainers() {
  if (auto st = negotiateVersion(); !st) return Fail(st.error());
  platform::HttpRequest req;
  {
    std::lock_guard lock(mu_);
    req.url = ListURL(settings_.base_url, version_);
  }
  auto resp = http_.Do(req);
  // An engine that went away may come back as another version.
  auto forget_version = [this] {
    std::lock_guard lock(mu_);
    version_.clear();
  };
  if (!resp) {
    forget_version();
    return Fail(platform::Wrap("docker API request failed", resp.error()));
  }
  if (resp->status != 200) {
    const std::string body = logfollow::ErrorBody(std::move(resp->body));
    if (resp->status == 400) forget_version();  // "client version ... is too new" after an engine change
    return Fail(platform::Errorf("docker API returned status {}: {}", resp->status, body));
  }
  // Checked before decoding, so that an oversized reply is named as such instead of surfacing as
  // broken JSON.
  if (resp->truncated) {
    return Fail(platform::Errorf("failed to decode container list: reply larger than {} bytes",
                                 platform::kDefaultMaxResponseBytes));
  }
  auto list = DecodeContainerList(resp->body);
  if (!list) return Fail(platform::Wrap("failed to decode container list", list.error()));
  return list;
}

Status DockerCollector::refreshContainers(const Context& parent) {
  // Taken before the request goes out. If a listing is asked for at 10.0 s and an event starts a
  // follower at 10.2 s, that follower is kept even when unlisted; the next poll asks later than
  // 10.2 s and drops it if the container is still missing.
  const auto asked = std::chrono::steady_clock::now();
  auto list = listContainers();
  // A failed listing returns before any follower is touched, so an engine that is briefly out of
  // reach doesn't get its followers dropped here.
  if (!list) return Fail(platform::Wrap("failed to list containers", list.error()));

  // Followers that are replaced or stopped are joined after the lock is
  // released; cancelling them first makes that quick.
  std::vector<std::jthread> finished;
  {
    std::lock_guard lock(mu_);
    std::set<std::string, std::less<>> listed;
    for (const auto& c : *list) listed.insert(c.ID);

    logfollow::DropFollowers(
        tracked_, finished,
        // A follower an event started after the listing was asked for is of a
        // container the listing could not know yet.
        [&](const std::string& id, const Follower& f) { return !listed.contains(id) && f.started < asked; },
        [&](const std::string& id) {
          if (config_.Logging.Verbose) {
            print(fmt::format("Container {} stopped, removing log follower\n", ShortID(id)));
          }
        });

    std::erase_if(read_out_, [&](const std::string& id) { return !listed.contains(id); });
    for (const auto& c : *list) {
      if (c.ID.empty()) continue;  // nothing to ask the engine for
      positions_.Listed(c.ID);
      // An engine that does not say is taken to run the container.
      const bool running = c.State.empty() || c.State == "running" || c.State == "paused";
      // States such as "exited" or "created" count as not running, and the call decides whether
      // such a container is still worth its one read. A paused container has not ended, so its
      // stream is kept.
      ensureFollowerLocked(parent, c, running, finished, false);
    }
    // Comes after the loop, when Listed has reported this listing's containers; run earlier, it
    // would judge by a partial set.
    positions_.Prune();
  }
  finished.clear();  // joins
  return platform::Ok();
}

// Decides whether a container needs a follower; the caller holds mu_ and joins what lands in
// finished after releasing it. A follower still reading is left alone even when the container has
// died, since it reads its stream to the end by itself. If a running container's stream broke and
// the container then stopped, the old follower isn't done, so one more starts, marked as serving a
// stopped container. Once that has ended, the next call puts the id into read_out_ and later ones
// skip it.
void DockerCollector::ensureFollowerLocked(const Context& parent, const Container& c, bool running,
                                           std::vector<std::jthread>& finished, bool recent) {
  if (auto it = tracked_.find(c.ID); it != tracked_.end()) {
    // The task stores complete before ended, so once ended is seen, complete holds its final
    // value.
    if (!it->second.state->ended.load()) return;  // still following
    // One try is all a stopped container gets; a running one's stream that
    // broke is opened again.
    const bool done = it->second.state->complete.load() || it->second.stopped_container;
    finished.push_back(std::move(it->second.task));
    tracked_.erase(it);
    if (!running && done) {
      read_out_.insert(c.ID);
      return;
    }
  }
  if (running) {
    read_out_.erase(c.ID);  // it runs again: there is more to read
  } else {
    if (read_out_.contains(c.ID)) return;
    // A stopped container from before this collector is history, unless it
    // is known here (it ran since) or an event says it ran since.
    if (!recent && !positions_.Has(c.ID) && c.Created < platform::UnixSeconds(horizon_)) return;
  }
  startFollower(parent, c, running);
}

// Needs mu_ held, as it reads version_ and writes tracked_. The task gets its own copy of the
// version, so a later change of version_ doesn't reach a follower under way.
void DockerCollector::startFollower(const Context& parent, const Container& c, bool running) {
  auto [ctx, cancel] = Context::WithCancel(parent);
  FollowTarget target{c.ID, ContainerName(c), c.Image};
  if (config_.Logging.Verbose) {
    print(fmt::format("Starting log follower for container {} ({})\n", ShortID(c.ID), target.name));
  }
  // A container's lines cannot precede its creation, so asking from the
  // horizon reads a container created since then from its very start.
  std::shared_ptr<logfollow::Position> position = positions_.Get(c.ID, horizon_);
  Follower f;
  f.cancel = cancel;
  // The map entry and the task share the state, because f is moved into tracked_ while the task
  // may already be running.
  f.state = std::make_shared<FollowerState>();
  f.stopped_container = !running;
  f.started = std::chrono::steady_clock::now();
  f.task = std::jthread([this, ctx, target = std::move(target), version = version_, position, state = f.state] {
    state->complete.store(followContainerLogs(ctx, target, version, *position));
    state->ended.store(true);
  });
  tracked_.insert_or_assign(c.ID, std::move(f));
}

// Hands mu_ to the helper instead of locking it, so it must be called without the lock held.
void DockerCollector::stopAll() { logfollow::StopFollowers(tracked_, mu_); }

std::vector<std::string> DockerCollector::Tracked() const { return logfollow::FollowerKeys(tracked_, mu_); }

// Returns false only when ctx has ended, which stops the stream; blank, repeated and refused lines
// return true so that reading goes on. A line interrupted by a stop is not entered in position, so
// it doesn't count as handed on.
bool DockerCollector::deliver(const Context& ctx, const FollowTarget& target, StreamKind stream,
                              std::string_view payload, logfollow::Position& position, logfollow::Replay& replay) {
  if (ctx.Done()) return false;
  std::string_view text = TrimSpace(payload);
  const auto stamp = logfollow::LeadingTime(text);
  // A blank line is nothing to send; being passed over the same way in every
  // stream, it never counts in the replay either.
  if (text.empty() || (stamp && TrimSpace(text.substr(text.find(' '))).empty())) return true;
  if (!replay.Pass(stamp)) return true;  // handed on before this stream began
  if (auto st = sink_.Add(ctx, BuildEntry(config_, target, stream, text)); !st) {
    if (ctx.Done()) return false;  // stopped while waiting for the agent
    log(fmt::format("Failed to send log from {}: {}", ShortID(target.id), st.error()));
  }
  // A line refused for good is done with too: a later replay must skip it.
  if (stamp) position.Handed(*stamp);
  return true;
}

// Runs on the follower's own thread and returns true only when the stream was read to its end,
// which the task stores as complete. A container that still runs gets a new follower at a later
// listing either way; for one that was running and has stopped meanwhile, false earns a last read
// from the kept position. A line refused by the sink or over the size limit doesn't make the
// result false.
bool DockerCollector::followContainerLogs(const Context& ctx, const FollowTarget& target,
                                          const std::string& version, logfollow::Position& position) {
  const std::string_view sid = ShortID(target.id);

  // A container with a terminal sends its output raw, without frames.
  platform::HttpRequest inspect;
  inspect.url = InspectURL(settings_.base_url, version, target.id);
  auto inspected = http_.Do(inspect, ctx);
  if (ctx.Done()) return false;
  if (!inspected) {
    log(fmt::format("Failed to follow logs for {}: {}", sid, inspected.error()));
    return false;
  }
  if (inspected->status != 200) {
    const std::string body = logfollow::ErrorBody(std::move(inspected->body));
    log(fmt::format("Failed to follow logs for {}: docker API returned status {}: {}", sid, inspected->status, body));
    return false;
  }
  auto details = DecodeInspect(inspected->body);
  if (!details) {
    log(fmt::format("Failed to follow logs for {}: failed to decode container: {}", sid, details.error()));
    return false;
  }
  const bool tty = details->Tty;

  platform::HttpClientOptions opts;
  opts.timeout = Duration();  // a followed stream has no overall limit
  opts.unix_socket_path = settings_.docker_socket;
  opts.max_idle_connections = 1;
  platform::HttpClient http(opts);

  platform::HttpRequest req;
  // The request starts from the kept position, so a reopened stream can repeat lines; replay lets
  // deliver pass over those handed on earlier.
  req.url = FollowURL(settings_.base_url, version, target.id, position.Since());
  logfollow::Replay replay = position.Open();

  logfollow::StreamReply reply;
  StreamDecoder decoder;
  // A line longer than the agent's request limit can never be sent.
  const size_t max_line = static_cast<size_t>(config_.RequestLimit());
  auto too_long = [&](size_t size) {
    log(fmt::format("Skipped a log line of {} bytes from {}: the agent takes requests of at most {} bytes", size,
                    sid, max_line));
  };
  // One joiner per stream: frames of stdout and stderr can interleave, so a shared one could glue
  // a piece of one onto the other.
  FrameJoiner joined_out(max_line, too_long);
  FrameJoiner joined_err(max_line, too_long);
  auto on_frame = [&](StreamKind stream, std::string_view payload) {
    FrameJoiner& joiner = stream == StreamKind::kStderr ? joined_err : joined_out;
    return joiner.Feed(payload, [&](std::string_view line) {
      return deliver(ctx, target, stream, line, position, replay);
    });
  };
  // A raw line still holds the stamps of its pieces, a few bytes per 16 KiB.
  platform::LineSplitter lines(max_line + max_line / 256 + 64, [&](std::string_view head) {
    too_long(head.size());
    return true;
  });
  std::string raw;
  auto on_line = [&](std::string_view line) {
    raw.assign(line);
    JoinRawLine(raw);
    // The splitter's cap leaves room for the inner stamps, so the real limit is tested only after
    // joining. With max_line at 1048576 bytes the cap is 1048576 + 4096 + 64 = 1052736, where the
    // 4096 gives 64 bytes to each of 64 pieces of 16 KiB. A raw line can therefore pass the
    // splitter and still be too long here.
    if (raw.size() > max_line) {
      too_long(raw.size());
      return true;
    }
    // A terminal merges both outputs into one, so these lines go out as stdout.
    return deliver(ctx, target, StreamKind::kStdout, raw, position, replay);
  };
  auto on_headers = [&](int st, const platform::HttpHeaders&) {
    reply.status = st;
    return true;
  };
  auto on_data = [&](std::string_view chunk) {
    if (reply.Refused(chunk)) return true;
    if (ctx.Done()) return false;
    if (tty) return lines.Feed(chunk, on_line).value_or(false);
    return decoder.Feed(chunk, on_frame);
  };

  auto resp = http.DoStream(req, ctx, on_headers, on_data);
  if (ctx.Done()) return false;
  if (!resp) {
    // Status 0 means that no reply came at all. After a 200 on a framed stream, the decoder's
    // place tells whether a header or a payload was cut.
    if (reply.status == 0) {
      log(fmt::format("Failed to follow logs for {}: {}", sid, resp.error()));
    } else if (reply.status != 200) {
      log(fmt::format("Failed to follow logs for {}: docker API returned status {}: {}", sid, reply.status,
                      reply.refusal));
    } else if (tty) {
      log(fmt::format("Error reading log stream for {}: {}", sid, resp.error()));
    } else {
      switch (decoder.Where()) {
        case StreamDecoder::Position::kBeforePayload:
        case StreamDecoder::Position::kInPayload:
          log(fmt::format("Error reading log payload for {}: {}", sid, resp.error()));
          break;
        default:
          log(fmt::format("Error reading log header for {}: {}", sid, resp.error()));
          break;
      }
    }
    return false;
  }
  if (resp->status != 200) {
    log(fmt::format("Failed to follow logs for {}: docker API returned status {}: {}", sid, resp->status,
                    reply.refusal));
    return false;
  }
  if (tty) return lines.Finish(on_line).value_or(false) && !ctx.Done();  // a last line without a line feed
  // The stream ended cleanly: a piece still held is all there is of its line.
  for (FrameJoiner* j : {&joined_out, &joined_err}) {
    const StreamKind kind = j == &joined_err ? StreamKind::kStderr : StreamKind::kStdout;
    // False here means ctx ended before the held piece was delivered, so the read isn't complete.
    if (!j->Finish([&](std::string_view line) { return deliver(ctx, target, kind, line, position, replay); })) {
      return false;
    }
  }
  // Only a cut inside a frame is worth a line.
  switch (decoder.Where()) {
    case StreamDecoder::Position::kInHeader:
      log(fmt::format("Error reading log header for {}: unexpected EOF", sid));
      return false;
    case StreamDecoder::Position::kInPayload:
      log(fmt::format("Error reading log payload for {}: unexpected EOF", sid));
      return false;
    default:
      // The end didn't fall inside a header or a payload, so the read counts as complete and a
      // container that has stopped won't be opened again.
      return true;
  }
}

}  // namespace vembrio::plugins::docker
