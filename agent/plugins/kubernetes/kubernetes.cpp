/*
 * Turns pod listings into a changing set of log streams and passes their lines to a sink. Run
 * calls refreshPods at once and on each tick; that lists the pods through listPods and
 * DecodePodList, drops followers that are no longer wanted and starts a thread running
 * followPodLogs for each container without a live one. A follower splits its stream into lines,
 * filters the replayed ones and hands the rest on as entries. The map of followers is guarded by
 * mu_, while positions_ carries the resume points from one follower of a container to the next.
 * The free functions before the collector settle the options, build the URLs and decode the
 * replies.
 */
#include "agent/plugins/kubernetes/kubernetes.hpp"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <set>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "agent/plugins/kubernetes/json_fields.hpp"
#include "agent/shared/logfollow/entry.hpp"
#include "agent/shared/logfollow/followers.hpp"
#include "agent/shared/logfollow/reply.hpp"
#include "agent/shared/platform/json.hpp"
#include "agent/shared/platform/url.hpp"
#include "agent/shared/platform/log.hpp"
#include "agent/shared/platform/net.hpp"
#include "agent/shared/platform/sync.hpp"

namespace vembrio::plugins::kubernetes {

using platform::Context;
using platform::Duration;
using platform::Fail;
using platform::Result;
using platform::Status;

namespace {

// A null result has two meanings, told apart by `bad`: "items": null leaves it as it was and
// counts as an empty list, "items": 3 sets it. It is never cleared here, so callers start it at
// false and test it after their loop.
const boost::json::array* List(const boost::json::object& o, std::string_view key, bool& bad) {
  const auto* v = platform::FindField(o, key);
  if (v == nullptr || v->is_null()) return nullptr;
  if (!v->is_array()) {
    bad = true;
    return nullptr;
  }
  return &v->as_array();
}

// Missing fields stay empty, but one field of a wrong kind fails the whole pod and with it the
// whole list.
Result<Pod> DecodePod(const boost::json::object& o) {
  Pod p;
  auto meta = Object(o, "metadata");
  if (!meta) return Fail(meta.error());
  auto spec = Object(o, "spec");
  if (!spec) return Fail(spec.error());
  auto status = Object(o, "status");
  if (!status) return Fail(status.error());
  // All four fields are read while the list is built, before the loop looks at the first result;
  // the error returned is the first in this order.
  for (auto r : {Text(**meta, "name", p.Name), Text(**meta, "namespace", p.Namespace),
                 Text(**spec, "nodeName", p.NodeName), Text(**status, "phase", p.Phase)}) {
    if (!r) return Fail(r.error());
  }
  // Without a start time the optional stays unset, and refreshPods falls back to horizon_.
  if (const auto* st = platform::FindField(**status, "startTime"); st != nullptr && !st->is_null()) {
    auto t = platform::GetTime(*st);
    if (!t) return Fail(platform::Wrap("field \"startTime\"", t.error()));
    p.StartTime = *t;
  }
  bool bad = false;
  if (const auto* cs = List(**spec, "containers", bad)) {
    for (const auto& c : *cs) {
      if (!c.is_object()) return Fail("field \"containers\": expected a list of objects");
      PodContainer pc;
      if (auto r = Text(c.as_object(), "name", pc.Name); !r) return Fail(r.error());
      p.Containers.push_back(std::move(pc));
    }
  }
  if (bad) return Fail("field \"containers\": expected a list");
  return p;
}

}  // namespace

// The subtraction and the lower bound are done in signed numbers before the cast. A limit of 0
// gives -1 and then 1; cast first, it would become a huge size.
size_t MaxLogLine(const pluginsdk::PluginConfig& config) {
  return static_cast<size_t>(std::max<int64_t>(1, config.RequestLimit() - 1));
}

pluginsdk::PluginInfo Info() {
  return {std::string(kProgram), std::string(kPluginName), std::string(kTitle)};
}

// The set receives pointers into `opts`, so `opts` has to stay in place for as long as the set may
// write through them.
void DefineOptions(platform::OptionSet& set, Options& opts) {
  set.String("kubeconfig", &opts.kubeconfig, "Path to kubeconfig file");
  set.String("namespaces", &opts.namespaces, "Comma-separated list of namespaces to watch");
  set.Duration("poll-interval", &opts.poll_interval, "Pod list poll interval");
}

// Empty parts are skipped: " a,,b " gives "a" and "b", while "," gives nothing and so falls
// through to the configuration. Entries from the configuration are taken untrimmed, and those that
// are empty or not strings are left out.
std::vector<std::string> parseNamespaces(std::string_view option, const pluginsdk::PluginConfig& config) {
  std::vector<std::string> out;
  while (true) {
    auto comma = option.find(',');
    std::string_view part = TrimSpace(option.substr(0, comma));
    if (!part.empty()) out.emplace_back(part);
    if (comma == std::string_view::npos) break;
    option.remove_prefix(comma + 1);
  }
  if (out.empty()) {
    if (const auto* v = config.Plugin.if_contains("namespaces"); v != nullptr && v->is_array()) {
      for (const auto& item : v->as_array()) {
        if (item.is_string() && !item.as_string().empty()) out.emplace_back(item.as_string());
      }
    }
  }
  // The result is never empty, because refreshPods loops over it and would otherwise list nothing.
  // The single "" makes PodsURL ask for the whole cluster.
  if (out.empty()) out.emplace_back();
  return out;
}

// A value of another kind or one that does not parse leaves `interval` alone. A parsed one is
// stored without a range check, so CheckPollInterval belongs after this call.
void ApplyPollInterval(const pluginsdk::PluginConfig& config, Duration& interval) {
  if (const auto* v = config.Plugin.if_contains("poll_interval"); v != nullptr && v->is_string()) {
    if (auto d = platform::ParseDuration(std::string_view(v->as_string()))) interval = *d;
  }
}

Status CheckPollInterval(Duration interval) {
  if (interval <= Duration()) return Fail(platform::Errorf("invalid poll interval {}: must be positive", interval));
  return platform::Ok();
}

std::string HelpText(const pluginsdk::Frame& frame) {
  return frame.HelpHeader() + fmt::format(
                                  "\nCONFIGURATION:\n"
                                  "    The configuration file {}.yaml is sought in the working directory,\n"
                                  "    /etc/vembrio-agent/plugins, /etc/vembrio-agent and ~/.vembrio, or named\n"
                                  "    with -config. Its \"plugin\" section may set namespaces (a list, used\n"
                                  "    when -namespaces names none), kubeconfig (used when -kubeconfig is\n"
                                  "    empty) and poll_interval (wins over -poll-interval).\n"
                                  "    Inside a cluster the service account token and CA certificate under\n"
                                  "    /var/run/secrets/kubernetes.io/serviceaccount/ are used; elsewhere a\n"
                                  "    kubeconfig in JSON form (-kubeconfig, KUBECONFIG or ~/.kube/config).\n"
                                  "    The logs of every container of every running pod are followed and\n"
                                  "    forwarded to the agent.\n",
                                  kPluginName);
}

// Watching all namespaces shows as "[]", since the one name joined is empty; "a" and "b" show as
// "[a b]".
std::string BannerLines(const std::string& api_server, const std::vector<std::string>& namespaces,
                        Duration interval) {
  std::string ns = fmt::format("{}", fmt::join(namespaces, " "));
  return fmt::format("API server: {}\nNamespaces: [{}]\nPoll interval: {}\n", api_server, ns, interval);
}

// It is all or nothing: one bad pod fails the listing. refreshPods then keeps the followers of
// that namespace, whereas a partial list would make it stop those of the pods left out.
Result<std::vector<Pod>> DecodePodList(std::string_view json) {
  auto doc = platform::ParseJson(json);
  if (!doc) return Fail(doc.error());
  if (!doc->is_object()) return Fail("expected a JSON object");
  std::vector<Pod> pods;
  bool bad = false;
  if (const auto* items = List(doc->as_object(), "items", bad)) {
    pods.reserve(items->size());
    for (const auto& item : *items) {
      if (!item.is_object()) return Fail("field \"items\": expected a list of objects");
      auto p = DecodePod(item.as_object());
      if (!p) return Fail(p.error());
      pods.push_back(std::move(*p));
    }
  }
  if (bad) return Fail("field \"items\": expected a list");
  return pods;
}

std::string PodsURL(std::string_view api_server, std::string_view ns) {
  std::string url(api_server);
  if (ns.empty()) {
    url += "/api/v1/pods";
  } else {
    url += "/api/v1/namespaces/";
    platform::AppendPercentEncoded(url, ns);
    url += "/pods";
  }
  url += "?fieldSelector=status.phase=Running";
  return url;
}

std::string LogURL(std::string_view api_server, std::string_view ns, std::string_view pod,
                   std::string_view container, platform::Time since) {
  std::string url(api_server);
  url += "/api/v1/namespaces/";
  platform::AppendPercentEncoded(url, ns);
  url += "/pods/";
  platform::AppendPercentEncoded(url, pod);
  url += "/log?follow=true&container=";
  platform::AppendPercentEncoded(url, container);
  url += "&sinceTime=";
  // Dropping the fraction moves the start back, never forward: for 12:00:05.7 the server is asked
  // from 12:00:05. The lines this repeats are filtered by the replay in followPodLogs.
  platform::AppendPercentEncoded(url, platform::FormatRFC3339(platform::Time::FromUnix(since.Unix(), 0)));
  // followPodLogs depends on these stamps: they tell replayed lines from new ones and move the
  // position forward.
  url += "&timestamps=true";
  return url;
}

// `line` comes from followPodLogs with its leading time stamp still in place.
pluginsdk::LogEntry BuildEntry(const pluginsdk::PluginConfig& config, const PodKey& key, std::string_view node,
                               std::string_view line) {
  return logfollow::ContainerEntry(
      config, "kubernetes",
      {{"pod", key.pod}, {"namespace", key.namespace_}, {"container", key.container}, {"node", node}}, line);
}

// ------------------------------------------------------------------ collector

KubernetesCollector::KubernetesCollector(pluginsdk::PluginConfig config, logfollow::EntrySink& sink, K8sConnection conn,
                                         CollectorSettings settings)
    : config_(std::move(config)),
      sink_(sink),
      conn_(std::move(conn)),
      settings_(std::move(settings)),
      horizon_(platform::Now()) {}

// The follower threads use this object's members through `this`, so they must be joined before any
// member is destroyed.
KubernetesCollector::~KubernetesCollector() { stopAll(); }

void KubernetesCollector::print(std::string_view line) const { pluginsdk::PrintLine(settings_.print, line); }

void KubernetesCollector::log(std::string_view line) const { pluginsdk::LogLine(settings_.log, line); }

Status KubernetesCollector::Run(const Context& stop) {
  // The followers hang on a context of their own, not on `stop`, so they keep running until the
  // loop has ended and the shutdown line is printed. `stop` does not reach into a pass either: one
  // under way is finished first.
  auto [parent, cancel] = Context::WithCancel(Context::Background());
  (void)refreshPods(parent);
  platform::Ticker ticker(settings_.poll_interval);
  while (ticker.Wait(stop)) (void)refreshPods(parent);
  print("\nShutting down Kubernetes collector...\n");
  // All follower contexts derive from this one, so they are cancelled together before stopAll
  // waits for the threads.
  cancel();
  stopAll();
  return platform::Ok();
}

// The old header is removed first because a retry reuses the same request and would otherwise
// carry two. With an empty token no header is sent. Callers give the returned token to Refresh, to
// say which one was refused.
std::string KubernetesCollector::authorize(platform::HttpRequest& req) const {
  std::erase_if(req.headers, [](const auto& h) { return h.first == "Authorization"; });
  std::string token = conn_.token->Get();
  if (!token.empty()) req.headers.emplace_back("Authorization", "Bearer " + token);
  return token;
}

Result<std::vector<Pod>> KubernetesCollector::listPods(const std::string& ns) {
  platform::HttpRequest req;
  req.url = PodsURL(conn_.apiServer, ns);
  const std::string used = authorize(req);
  auto resp = conn_.httpClient->Do(req);
  // A refused token may have been rotated since it was read.
  if (resp && resp->status == 401 && conn_.token->Refresh(used)) {
    authorize(req);
    resp = conn_.httpClient->Do(req);
  }
  if (!resp) return Fail(platform::Wrap("API request failed", resp.error()));
  if (resp->status != 200) {
    return Fail(
        platform::Errorf("API returned status {}: {}", resp->status, logfollow::ErrorBody(std::move(resp->body))));
  }
  // Checked before decoding, so that the log names the size limit and not a JSON error at the
  // point where the reply was cut.
  if (resp->truncated) {
    return Fail(platform::Errorf("failed to decode pod list: reply larger than {} bytes",
                                 platform::kDefaultMaxResponseBytes));
  }
  auto pods = DecodePodList(resp->body);
  if (!pods) return Fail(platform::Wrap("failed to decode pod list", pods.error()));
  return pods;
}

// A pass has three steps: collect the wanted containers, drop followers that are not among them,
// then start the missing ones. mu_ is held across the network calls, so Tracked waits while a
// listing is slow.
Status KubernetesCollector::refreshPods(const Context& parent) {
  std::vector<std::jthread> finished;  // joined after the lock is released
  {
    std::lock_guard lock(mu_);
    struct Found {
      std::string node;
      platform::Time from;  // where a first-seen stream starts
    };
    // Being a map, it also removes duplicates. With the namespaces "" and "a" a pod in "a" is
    // found twice; emplace keeps the first find, so it gets one follower.
    std::map<PodKey, Found> recorded;
    std::set<std::string, std::less<>> failed;
    bool all_failed = false;
    for (const auto& ns : settings_.namespaces) {
      auto pods = listPods(ns);
      if (!pods) {
        log(fmt::format("Failed to list pods in namespace {:?}: {}", ns, pods.error()));
        // The "" listing stands for all namespaces, so its failure has to protect every follower.
        // The entry in `failed` would not do that, as it is compared with the pod's own namespace.
        if (ns.empty()) all_failed = true;
        failed.insert(ns);
        continue;
      }
      // Pods that were running before the first listing have history the
      // previous run of this program may have sent; later ones are new.
      const bool first_listing = listed_once_.insert(ns).second;
      for (const auto& p : *pods) {
        if (p.Phase != "Running") continue;
        // With a horizon of 12:00:00, a pod started at 11:50 and present in the first listing is
        // read from 12:00:00; one started at 12:00:10 and found by the next pass is read from
        // 12:00:10. A failed listing does not count as the first, since the loop has moved on
        // before the insert.
        const platform::Time from = first_listing ? horizon_ : p.StartTime.value_or(horizon_);
        for (const auto& c : p.Containers) {
          recorded.emplace(PodKey{p.Namespace, p.Name, c.Name}, Found{p.NodeName, from});
        }
      }
    }

    logfollow::DropFollowers(
        tracked_, finished,
        // Followers of a namespace that could not be listed stay as they are.
        [&](const PodKey& k, const Follower&) {
          return !(recorded.contains(k) || all_failed || failed.contains(k.namespace_));
        },
        [&](const PodKey& k) {
          if (config_.Logging.Verbose) {
            print(fmt::format("Pod {}/{}/{} stopped, removing log follower\n", k.namespace_, k.pod, k.container));
          }
        });

    for (const auto& [key, found] : recorded) {
      // The task shares ownership of its position, so the position stays valid while the task
      // runs, whatever positions_ does with its own entry.
      std::shared_ptr<logfollow::Position> position = positions_.Get(key, found.from);
      if (auto it = tracked_.find(key); it != tracked_.end()) {
        // A stream that ended on its own is opened again while the pod
        // container is still listed.
        if (!it->second.ended->load()) continue;
        // The thread is moved out because destroying it in place would join it under the lock.
        // `ended` is set after followPodLogs has returned, so the old task no longer touches the
        // position that the new one takes over.
        finished.push_back(std::move(it->second.task));
        tracked_.erase(it);
      }
      auto [ctx, cancel] = Context::WithCancel(parent);
      if (config_.Logging.Verbose) {
        print(fmt::format("Starting log follower for {}/{}/{}\n", key.namespace_, key.pod, key.container));
      }
      Follower f;
      f.cancel = cancel;
      f.ended = std::make_shared<std::atomic<bool>>(false);
      // `key` and `node` are copied because `recorded` is gone when this block ends. The flag is
      // shared because the task may still set it after its Follower has left the map.
      f.task = std::jthread([this, ctx, key, node = found.node, position, ended = f.ended] {
        followPodLogs(ctx, key, node, *position);
        ended->store(true);
      });
      tracked_.insert_or_assign(key, std::move(f));
    }
    // Keys of a namespace that failed this pass count as still listed.
    for (const auto& [key, f] : tracked_) positions_.Listed(key);
    // Comes after the marks above, so that the resume points of followers kept despite a failed
    // listing are not taken for unused ones.
    positions_.Prune();
  }
  finished.clear();  // joins
  return platform::Ok();
}

// Calling it again is harmless: after Run the map is empty, and the destructor's call finds
// nothing to stop.
void KubernetesCollector::stopAll() { logfollow::StopFollowers(tracked_, mu_); }

std::vector<PodKey> KubernetesCollector::Tracked() const { return logfollow::FollowerKeys(tracked_, mu_); }

// Runs one stream to its end. Apart from a single retry after a 401 it does not reconnect; it
// returns, and a later refreshPods opens the next stream from the same position.
void KubernetesCollector::followPodLogs(const Context& ctx, const PodKey& key, const std::string& node,
                                        logfollow::Position& position) {
  platform::HttpRequest req;
  req.url = LogURL(conn_.apiServer, key.namespace_, key.pod, key.container, position.Since());
  logfollow::Replay replay = position.Open();

  logfollow::StreamReply reply;
  std::optional<platform::Error> read_error;
  platform::LineSplitter lines(MaxLogLine(config_));
  // Returning false stops the reading, true goes on to the next line. A line without a readable
  // stamp can be sent but does not move the position.
  auto on_line = [&](std::string_view line) {
    if (ctx.Done()) return false;
    if (line.empty()) return true;
    const auto stamp = logfollow::LeadingTime(line);
    if (!replay.Pass(stamp)) return true;  // handed on before this stream began
    // The position moves only after Add has returned. If the follower is stopped during the wait,
    // the line stays unrecorded and the next follower asks for it again.
    if (auto st = sink_.Add(ctx, BuildEntry(config_, key, node, line)); !st) {
      if (ctx.Done()) return false;  // stopped while waiting for the agent
      log(fmt::format("Failed to send log from {}/{}: {}", key.namespace_, key.pod, st.error()));
    }
    // A line refused for good is done with too: a later replay must skip it.
    if (stamp) position.Handed(*stamp);
    return true;
  };
  // The status must be known before the first chunk, because on_data uses it to tell log text from
  // an error body. Reading goes on after a refusal so that the body can be logged.
  auto on_headers = [&](int st, const platform::HttpHeaders&) {
    reply.status = st;
    return true;
  };
  auto on_data = [&](std::string_view chunk) {
    if (reply.Refused(chunk)) return true;
    if (ctx.Done()) return false;
    // Feed gives either an error, such as for an overlong line, or on_line's own wish to go on or
    // stop. The error is kept here because the result of DoStream would not tell the cause.
    auto r = lines.Feed(chunk, on_line);
    if (!r) {
      read_error = r.error();
      return false;
    }
    return *r;
  };

  // The stream has no overall limit: the request sets none and the client's
  // own applies only to whole-body requests.
  const std::string used = authorize(req);
  auto resp = conn_.httpClient->DoStream(req, ctx, on_headers, on_data);
  if (!ctx.Done() && reply.status == 401 && conn_.token->Refresh(used)) {
    // The token was rotated since it was read: once more with the new one.
    reply = {};
    // The replay and the splitter are used again as they are: the refused body went into `reply`
    // and never reached them.
    authorize(req);
    resp = conn_.httpClient->DoStream(req, ctx, on_headers, on_data);
  }
  // Being stopped is no failure, so nothing is logged, and an unfinished last line is not handed
  // on.
  if (ctx.Done()) return;
  if (!resp && reply.status == 0) {
    log(fmt::format("Failed to follow logs for {}/{}/{}: {}", key.namespace_, key.pod, key.container,
                    resp.error()));
    return;
  }
  if (reply.status != 200) {
    log(fmt::format("Log API returned status {} for {}/{}/{}: {}", reply.status, key.namespace_, key.pod,
                    key.container, reply.refusal));
    return;
  }
  // An error kept by on_data wins over the one from DoStream, which may merely follow from the
  // reading having been stopped.
  if (!read_error && !resp) read_error = resp.error();
  if (!read_error) {
    // The rest without a line end is handed on only after a clean end. After a broken stream it
    // may be half a line; recording its stamp would make the next replay skip the complete one.
    if (auto r = lines.Finish(on_line); !r) read_error = r.error();
  }
  if (read_error && !ctx.Done()) {
    log(fmt::format("Scanner error for {}/{}/{}: {}", key.namespace_, key.pod, key.container, *read_error));
  }
}

}  // namespace vembrio::plugins::kubernetes
