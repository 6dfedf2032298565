#include "agent/shared/init/forwarding_handler.hpp"

#include <gtest/gtest.h>

#include "agent/shared/init/fake_core_test_util.hpp"

namespace vembrio::init {
namespace {

using testing::FakeCore;

models::LogEntry Entry(std::map<std::string, std::string> metadata = {}) {
  models::LogEntry e;
  e.Payload = "hello";
  e.EntryType = 1;
  e.Source = "src";
  e.LogLevel = 7;
  e.Metadata = std::move(metadata);
  return e;
}

std::shared_ptr<const crypto::LogEncryptor> Encryptor() {
  return crypto::NewLogEncryptor(std::vector<uint8_t>(32, 7), "key-1");
}

TEST(ToLogPayload, TagsGoAfterTheEntryMetadata) {
  struct Case {
    std::map<std::string, std::string> metadata;
    std::map<std::string, std::string> want;
  };
  const Case cases[] = {
      {{{"env", "a"}}, {{"env", "a"}, {"tag_env", "b"}}},
      {{{"tag_env", "a"}}, {{"tag_env", "b"}}},
      {{}, {{"tag_env", "b"}}},
  };
  SealingState s{nullptr, "host-a", std::make_shared<const std::map<std::string, std::string>>(
                                        std::map<std::string, std::string>{{"env", "b"}})};
  for (const auto& tc : cases) {
    auto p = ToLogPayload(Entry(tc.metadata), s);
    EXPECT_EQ(p.Metadata, tc.want);
    EXPECT_EQ(p.Hostname, "host-a");
    EXPECT_EQ(p.Version, "1.0");
    EXPECT_EQ(p.PayloadType, "generic");
    EXPECT_FALSE(platform::IsZero(p.Timestamp));
  }
}

TEST(ForwardingHandler, RefusesWithoutCoreOrKeyAndForwardsSealedEnvelopes) {
  ForwardingHandler h;
  auto entry = Entry();
  std::vector<models::LogEntry> batch = {Entry(), Entry(), Entry()};

  auto st = h.HandleLog(entry, "peer");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "agent core not initialized");
  st = h.HandleBatch(batch, "peer");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "agent core not initialized");

  auto core = std::make_shared<FakeCore>();
  h.SetCore(core);
  st = h.HandleLog(entry, "peer");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "encryption not available: handshake not completed");
  EXPECT_FALSE(h.HandleBatch(batch, "peer"));
  EXPECT_TRUE(core->Sent().empty());

  core->sealing.Encryptor = Encryptor();
  ASSERT_TRUE(h.HandleLog(entry, "peer"));
  ASSERT_TRUE(h.HandleBatch(batch, "peer"));
  auto sent = core->Sent();
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(core->Batches(), 1);
  for (const auto& e : sent) {
    EXPECT_EQ(e.KeyID, "key-1");
    EXPECT_EQ(e.Nonce.size(), 12u);
    EXPECT_EQ(e.EntryType, 1);
  }
}

}  // namespace
}  // namespace vembrio::init
