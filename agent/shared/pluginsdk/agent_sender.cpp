#include "agent/shared/pluginsdk/agent_sender.hpp"

#include <algorithm>
#include <charconv>
#include <string_view>

#include <fmt/format.h>

#include "agent/shared/platform/time.hpp"
#include "agent/shared/pluginsdk/batch_client.hpp"

namespace vembrio::pluginsdk {

namespace {

constexpr std::string_view kBatchOpen = R"({"entries":[)";
constexpr std::string_view kBatchClose = "]}";

// The position named by an agent refusal about one entry of a batch.
std::optional<size_t> RefusedIndex(std::string_view message) {
  constexpr std::string_view kMark = "invalid entry at index ";
  const auto at = message.find(kMark);
  if (at == std::string_view::npos) return std::nullopt;
  const char* first = message.data() + at + kMark.size();
  size_t index = 0;
  auto [end, ec] = std::from_chars(first, message.data() + message.size(), index);
  if (ec != std::errc() || end == first) return std::nullopt;
  return index;
}

}  // namespace

std::vector<size_t> SendReport::UnsentItems(size_t total) const {
  std::vector<size_t> out;
  size_t skip = delivered;
  auto refused_it = refused.begin();
  for (size_t i = 0; i < total; ++i) {
    if (refused_it != refused.end() && refused_it->first == i) {
      ++refused_it;
      continue;
    }
    if (skip > 0) {
      --skip;
      continue;
    }
    out.push_back(i);
  }
  return out;
}

AgentSender::AgentSender(AgentSenderOptions options) : options_(std::move(options)) {
  const int n = std::max(1, options_.connections);
  for (int i = 0; i < n; ++i) {
    Config c = DefaultConfig();
    c.Address = options_.socket_path;
    c.Timeout = options_.timeout;
    // One more attempt on a fresh connection covers the agent having closed
    // an idle one; beyond that the caller's client is the one to retry, so
    // a handler never sleeps between attempts.
    c.MaxRetries = 1;
    c.RetryDelay = Duration();
    clients_.push_back(std::make_unique<Client>(std::move(c)));
    free_.push_back(clients_.back().get());
  }
}

AgentSender::~AgentSender() { Close(); }

void AgentSender::Close() {
  for (auto& c : clients_) (void)c->Close();
}

Client& AgentSender::Acquire() {
  std::unique_lock l(mu_);
  freed_.wait(l, [this] { return !free_.empty(); });
  Client* c = free_.back();
  free_.pop_back();
  return *c;
}

void AgentSender::Release(Client& c) {
  {
    std::lock_guard l(mu_);
    free_.push_back(&c);
  }
  freed_.notify_one();
}

platform::Status AgentSender::SendBatch(std::vector<std::pair<size_t, std::string>>& batch, SendReport& report) {
  std::string request;
  while (!batch.empty()) {
    request.assign(kBatchOpen);
    for (size_t i = 0; i < batch.size(); ++i) {
      if (i > 0) request.push_back(',');
      request.append(batch[i].second);
    }
    request.append(kBatchClose);
    Client& c = Acquire();
    auto st = c.SendEncoded(request);
    Release(c);
    if (st) {
      report.delivered += batch.size();
      batch.clear();
      return platform::Ok();
    }
    // A batch is taken whole or not at all; a refusal that names one entry
    // leaves the others worth sending again.
    auto index = st.error().Is(ErrServerRejected()) ? RefusedIndex(st.error().Message()) : std::nullopt;
    if (!index || *index >= batch.size()) return st;
    report.refused.emplace_back(batch[*index].first, st.error().Message());
    batch.erase(batch.begin() + static_cast<std::ptrdiff_t>(*index));
  }
  return platform::Ok();
}

SendReport AgentSender::Send(std::vector<LogEntry>& entries) {
  SendReport report;
  const size_t limit = static_cast<size_t>(options_.max_request_bytes > 0 ? options_.max_request_bytes
                                                                          : DefaultMaxBatchBytes);
  // The request line's feed counts against the agent's limit too.
  const size_t frame = kBatchOpen.size() + kBatchClose.size() + 1;
  const platform::Time now = platform::Now();

  std::vector<std::pair<size_t, std::string>> batch;
  size_t batch_bytes = frame;
  for (size_t i = 0; i < entries.size(); ++i) {
    auto& e = entries[i];
    if (!e.Timestamp) e.Timestamp = now;
    if (auto st = e.Validate(); !st) {
      report.refused.emplace_back(i, "invalid log entry: " + st.error().Message());
      continue;
    }
    std::string json;
    AppendJson(json, e);
    if (frame + json.size() > limit) {
      report.refused.emplace_back(
          i, fmt::format("entry too large: {} bytes encoded, the agent takes requests up to {}", json.size(), limit));
      continue;
    }
    if (!batch.empty() && (batch.size() >= MaxBatchEntries || batch_bytes + 1 + json.size() > limit)) {
      if (auto st = SendBatch(batch, report); !st) {
        report.unavailable = st.error();
        break;
      }
      batch_bytes = frame;
    }
    batch_bytes += (batch.empty() ? 0 : 1) + json.size();
    batch.emplace_back(i, std::move(json));
  }
  if (!report.unavailable && !batch.empty()) {
    if (auto st = SendBatch(batch, report); !st) report.unavailable = st.error();
  }
  // Items refused before an agent failure keep their reason; the order of
  // the list follows the items'.
  std::sort(report.refused.begin(), report.refused.end());
  return report;
}

}  // namespace vembrio::pluginsdk
