#include "agent/shared/pluginsdk/agent_sender.hpp"

#include <algorithm>
#include <iterator>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include "agent/shared/platform/time.hpp"
#include "agent/shared/pluginsdk/batch_client.hpp"

namespace vembrio::pluginsdk {

namespace {

constexpr std::string_view kBatchOpen = R"({"entries":[)";
constexpr std::string_view kBatchClose = "]}";
// Back-off between tries of a refused remainder: short, since the agent's
// queue frees in steps of one delivered batch.
constexpr auto kFirstRetryWait = std::chrono::milliseconds(20);
constexpr auto kMaxRetryWait = std::chrono::milliseconds(500);

}  // namespace

class AgentSender::Lease {
 public:
  Lease(AgentSender& owner, Client* c) : owner_(&owner), c_(c) {}
  Lease(Lease&& o) noexcept : owner_(o.owner_), c_(std::exchange(o.c_, nullptr)) {}
  Lease& operator=(Lease&&) = delete;
  ~Lease() {
    if (c_ != nullptr) owner_->Release(c_);
  }
  Client* operator->() const { return c_; }

 private:
  AgentSender* owner_;
  Client* c_;
};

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

platform::Result<AgentSender::Lease> AgentSender::Acquire() {
  std::unique_lock l(mu_);
  if (!freed_.wait_for(l, options_.timeout.Chrono(), [this] { return !free_.empty(); })) {
    return platform::Fail(platform::Errorf("no agent connection free within {}", options_.timeout));
  }
  Client* c = free_.back();
  free_.pop_back();
  return Lease(*this, c);
}

void AgentSender::Release(Client* c) {
  {
    std::lock_guard l(mu_);
    free_.push_back(c);
  }
  freed_.notify_one();
}

platform::Status AgentSender::SendBatch(Batch& batch, SendReport& report) {
  std::string request;
  while (!batch.empty()) {
    request.assign(kBatchOpen);
    for (size_t i = 0; i < batch.size(); ++i) {
      if (i > 0) request.push_back(',');
      request.append(batch[i].second);
    }
    request.append(kBatchClose);
    platform::Status st = platform::Ok();
    {
      auto lease = Acquire();
      if (!lease) return platform::Fail(lease.error());
      st = (*lease)->SendEncoded(request);
    }
    if (st) {
      report.delivered += batch.size();
      batch.clear();
      return platform::Ok();
    }
    const auto refusal = RefusalOf(st.error());
    if (!refusal) return st;
    const Refusal& r = *refusal;
    if (r.kind == Refusal::Kind::kBatchTooLarge && r.limit < batch.size()) {
      // Pieces the agent takes, in order; the first that fails stops the rest.
      Batch rest(std::make_move_iterator(batch.begin()), std::make_move_iterator(batch.end()));
      batch.clear();
      while (!rest.empty()) {
        const auto cut = rest.begin() + static_cast<std::ptrdiff_t>(std::min(r.limit, rest.size()));
        Batch piece(std::make_move_iterator(rest.begin()), std::make_move_iterator(cut));
        rest.erase(rest.begin(), cut);
        if (auto pst = SendBatch(piece, report); !pst) {
          // What was not taken stays the caller's to try again.
          batch = std::move(piece);
          batch.insert(batch.end(), std::make_move_iterator(rest.begin()), std::make_move_iterator(rest.end()));
          return pst;
        }
      }
      return platform::Ok();
    }
    if (r.kind != Refusal::Kind::kInvalidEntry) return st;
    // A batch is taken whole or not at all; a refusal that names one entry
    // leaves the others worth sending again.
    size_t bad = 0;
    if (r.index && *r.index < batch.size()) {
      bad = *r.index;
    } else if (batch.size() != 1) {
      // The agent could not say which entry: one at a time finds it.
      Batch rest = std::move(batch);
      batch.clear();
      for (size_t i = 0; i < rest.size(); ++i) {
        Batch one;
        one.push_back(std::move(rest[i]));
        if (auto ost = SendBatch(one, report); !ost) {
          batch = std::move(one);
          batch.insert(batch.end(), std::make_move_iterator(rest.begin() + static_cast<std::ptrdiff_t>(i) + 1),
                       std::make_move_iterator(rest.end()));
          return ost;
        }
      }
      return platform::Ok();
    }
    report.refused.emplace_back(batch[bad].first, st.error().Message());
    batch.erase(batch.begin() + static_cast<std::ptrdiff_t>(bad));
  }
  return platform::Ok();
}

platform::Status AgentSender::SendBatchRetrying(Batch& batch, SendReport& report,
                                                std::chrono::steady_clock::time_point start) {
  const auto until = start + options_.retry_partial_for.Chrono();
  auto wait = std::chrono::duration_cast<std::chrono::steady_clock::duration>(kFirstRetryWait);
  for (;;) {
    auto st = SendBatch(batch, report);
    if (st || report.delivered == 0 || std::chrono::steady_clock::now() + wait > until) return st;
    std::this_thread::sleep_for(wait);
    wait = std::min<std::chrono::steady_clock::duration>(wait * 2, kMaxRetryWait);
  }
}

SendReport AgentSender::Send(std::vector<LogEntry>& entries) {
  SendReport report;
  const size_t limit = static_cast<size_t>(options_.max_request_bytes > 0 ? options_.max_request_bytes
                                                                          : DefaultMaxBatchBytes);
  // The request line's feed counts against the agent's limit too.
  const size_t frame = kBatchOpen.size() + kBatchClose.size() + 1;
  const platform::Time now = platform::Now();
  const auto start = std::chrono::steady_clock::now();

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
      if (auto st = SendBatchRetrying(batch, report, start); !st) {
        report.unavailable = st.error();
        break;
      }
      batch_bytes = frame;
    }
    batch_bytes += (batch.empty() ? 0 : 1) + json.size();
    batch.emplace_back(i, std::move(json));
  }
  if (!report.unavailable && !batch.empty()) {
    if (auto st = SendBatchRetrying(batch, report, start); !st) report.unavailable = st.error();
  }
  // Items refused before an agent failure keep their reason; the order of
  // the list follows the items'.
  std::sort(report.refused.begin(), report.refused.end());
  return report;
}

}  // namespace vembrio::pluginsdk
