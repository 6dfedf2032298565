#include "agent/shared/init/forwarding_handler.hpp"

#include "agent/shared/server/agent_log_handler.hpp"

namespace vembrio::init {

using platform::Fail;
using platform::Status;

namespace {

// A context that never ends: the core's own lock and the queue bound the call.
const platform::Context& Forever() {
  static const platform::Context ctx = platform::Context::Background();
  return ctx;
}

}  // namespace

models::LogPayload ToLogPayload(const models::LogEntry& entry, const SealingState& sealing) {
  models::LogPayload p;
  p.Version = "1.0";
  p.Payload = entry.Payload;
  p.Source = entry.Source;
  p.Hostname = sealing.Hostname;
  p.LogLevel = entry.LogLevel;
  p.PayloadType = entry.GetPayloadType();
  p.Metadata = entry.Metadata;
  if (sealing.Tags) {
    for (const auto& [k, v] : *sealing.Tags) p.Metadata["tag_" + k] = v;
  }
  // Time is a UTC instant already; a missing one is the current time.
  p.Timestamp = entry.GetTimestamp();
  p.EntryType = entry.EntryType;
  return p;
}

Status ForwardingHandler::HandleLog(models::LogEntry& entry, std::string_view) {
  auto core = core_.load();
  if (!core) return Fail("agent core not initialized");
  const SealingState sealing = core->Sealing();
  if (!sealing.Encryptor) return Fail(server::ErrEncryptionNotAvailable());
  auto envelope = sealing.Encryptor->EncryptLogPayload(ToLogPayload(entry, sealing));
  if (!envelope) return Fail(platform::Wrap("failed to encrypt log payload", envelope.error()));
  return core->SendLog(Forever(), *envelope);
}

Status ForwardingHandler::HandleBatch(std::vector<models::LogEntry>& entries, std::string_view) {
  auto core = core_.load();
  if (!core) return Fail("agent core not initialized");
  const SealingState sealing = core->Sealing();
  if (!sealing.Encryptor) return Fail(server::ErrEncryptionNotAvailable());
  std::vector<models::LogPayload> payloads;
  payloads.reserve(entries.size());
  for (const auto& e : entries) payloads.push_back(ToLogPayload(e, sealing));
  auto envelopes = sealing.Encryptor->EncryptLogPayloadBatch(payloads);
  if (!envelopes) return Fail(platform::Wrap("failed to encrypt log payload batch", envelopes.error()));
  return core->SendLogBatch(Forever(), *envelopes);
}

}  // namespace vembrio::init
