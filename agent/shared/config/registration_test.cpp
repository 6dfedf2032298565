/*
 * Tests registration from end to end against a stub backend, and the identity file on its own. The
 * fixture gives each test a private folder and helpers that store and read back an identity, so a
 * test can compare three views of one call: what it returned, what the file holds and what the
 * stub received. Tables of cases cover the choice between registering and greeting, the handling
 * of replies, and the building of addresses. The later tests need no backend: they check how
 * identity documents are parsed and written, and how an environment is derived from a host name.
 */
#include "agent/shared/config/registration.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/shared/config/config.hpp"
#include "agent/shared/config/secrets.hpp"
#include "agent/shared/config/stub_backend_test.hpp"
#include "agent/shared/logger/logger.hpp"
#include "agent/shared/platform/json.hpp"

namespace vembrio::config {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::StubRegistrationBackend;

class RegistrationTest : public ::testing::Test {
 protected:
  // The identity path lies in a "state" folder that is not created here, so the first save has to
  // make it, and its mode can be checked.
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vembrio-reg-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    identity_ = (dir_ / "state" / "identity.yaml").string();
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // Builds a new manager for each call, so nothing is remembered between calls except through the
  // identity file. The key "vb_key" is the one the tests look for in bodies and error texts.
  RegistrationManager Manager(const std::string& url) { return RegistrationManager("vb_key", url, identity_); }

  // A failed ASSERT in here ends this helper, not the test that called it.
  void StoreIdentity(const AgentIdentity& id) {
    ASSERT_TRUE(IdentityManager(identity_).SaveIdentity(id).has_value());
  }
  // ASSERT needs a function returning void, so a failed load is reported with EXPECT and an empty
  // identity is returned; the test then goes on and its own comparisons fail as well.
  AgentIdentity Stored() {
    auto id = IdentityManager(identity_).LoadIdentity();
    EXPECT_TRUE(id.has_value()) << id.error().Message();
    return id.value_or(AgentIdentity{});
  }
  static std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  std::filesystem::path dir_;
  std::string identity_;
  StubRegistrationBackend backend_;
};

// The first registration with a fresh stub is answered with "uuid-1", which must turn up both in
// the result and in the file.
TEST_F(RegistrationTest, NoIdentityRegistersOnceAndStoresPrivateFile) {
  auto r = Manager(backend_.URL()).EnsureRegistered(platform::Context::Background());
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->UUID, "uuid-1");
  EXPECT_EQ(backend_.Registers(), 1);
  EXPECT_EQ(backend_.Hellos(), 0);

  struct stat st {};
  ASSERT_EQ(::stat(identity_.c_str(), &st), 0);
  // The file must be exactly 0600. For the folder, the mask 0077 checks only that group and others
  // have no rights.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir_ / "state").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0077, 0u);  // the folder was made private
  // No temporary file is left beside the identity.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_ / "state"), {}), 1);

  AgentIdentity stored = Stored();
  EXPECT_EQ(stored.UUID, "uuid-1");
  EXPECT_EQ(stored.Region, "unknown");
  EXPECT_EQ(stored.Hostname, SystemHostname());
  EXPECT_EQ(stored.Environment, detectEnvironment(stored.Hostname));
  EXPECT_EQ(stored.Version, "1.1.2");
  EXPECT_EQ(stored.OS, "linux");
  EXPECT_FALSE(platform::IsZero(stored.RegisteredAt));
  // Tags must be present but empty, because an absent map would be sent as null and not as {}.
  ASSERT_TRUE(stored.Tags.has_value());
  EXPECT_TRUE(stored.Tags->empty());

  // The request: fixed path at the root, key in the body only, exact keys.
  auto reqs = backend_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/api/v1/agent/register");
  EXPECT_EQ(platform::HeaderValue(reqs[0].headers, "Content-Type"), "application/json");
  EXPECT_EQ(platform::HeaderValue(reqs[0].headers, "User-Agent"), "Vembrio-Agent/1.1.2");
  EXPECT_EQ(platform::HeaderValue(reqs[0].headers, "Authorization"), "");
  // The expected request is built from the identity read back from the file, so the comparison
  // also shows that what was sent and what was stored agree. Comparing the whole body fixes the
  // order of the keys too.
  RegistrationRequest want{"vb_key", stored.Hostname, stored.Environment, "unknown",
                           std::map<std::string, std::string>{}, "1.1.2", "linux", std::string(BuildArch())};
  EXPECT_EQ(reqs[0].body, MarshalRegistrationRequest(want));
  EXPECT_THAT(reqs[0].body, HasSubstr(R"("tags":{})"));
}

// Each row stores an identity, sets how the stub reacts to it and counts the requests. The 404 row
// expects one hello and one registration, which shows that the fallback happens once; the 500 row
// expects no registration, since only a 404 permits one.
TEST_F(RegistrationTest, StoredIdentityChoosesRegisterOrHello) {
  struct Case {
    const char* name;
    std::string storedUUID;
    bool known;          // the backend knows the stored UUID
    int helloStatus;     // 0: answer normally
    int wantRegisters;
    int wantHellos;
    std::string wantUUID;   // "" = the call fails
    const char* wantErr;
  };
  const Case cases[] = {
      {"empty uuid in the file registers", "", false, 0, 1, 0, "uuid-1", ""},
      {"known uuid says hello", "agent-7", true, 0, 0, 1, "agent-7", ""},
      {"hello answered 404 registers exactly once", "agent-7", false, 0, 1, 1, "uuid-1", ""},
      {"hello answered 500 fails", "agent-7", true, 500, 0, 1, "",
       "hello request failed: hello failed with status 500"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A stub of its own for each row starts the counters at zero and the UUIDs at "uuid-1".
    StubRegistrationBackend backend;
    if (c.known) backend.Know(c.storedUUID);
    backend.SetHelloStatus(c.helloStatus);
    AgentIdentity old;
    old.UUID = c.storedUUID;
    // A host name that differs from the real one makes the later refresh visible.
    old.Hostname = "old-host";
    old.Tags = std::map<std::string, std::string>{{"team", "core"}};
    // One second after the epoch: a fixed time far in the past, so a preserved registration time
    // can be told from a new one, and any refreshed update time is greater.
    old.RegisteredAt = platform::FromUnixNanos(1'000'000'000);
    StoreIdentity(old);

    auto r = Manager(backend.URL()).EnsureRegistered(platform::Context::Background());
    EXPECT_EQ(backend.Registers(), c.wantRegisters);
    EXPECT_EQ(backend.Hellos(), c.wantHellos);
    if (c.wantUUID.empty()) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Message(), c.wantErr);
      EXPECT_EQ(Stored().UUID, c.storedUUID);  // the file is left alone
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ(r->UUID, c.wantUUID);
    AgentIdentity stored = Stored();
    EXPECT_EQ(stored.UUID, c.wantUUID);
    EXPECT_EQ(stored.Hostname, SystemHostname());  // refreshed either way
    if (c.wantRegisters == 0) {
      // A hello keeps the stored tags and registration time, and sends them.
      EXPECT_EQ(stored.Tags, old.Tags);
      EXPECT_EQ(stored.RegisteredAt, old.RegisteredAt);
      EXPECT_GT(stored.LastUpdated, old.RegisteredAt);
      auto reqs = backend.Requests();
      // The hello is the only request in this row, so index 0 is the hello body. The UUID must
      // come first in it, followed by the registration keys.
      ASSERT_EQ(reqs.size(), 1u);
      EXPECT_THAT(reqs[0].body, HasSubstr(R"({"agent_uuid":"agent-7","api_key":"vb_key",)"));
      EXPECT_THAT(reqs[0].body, HasSubstr(R"("tags":{"team":"core"})"));
    } else {
      // A new registration makes a fresh identity: stored tags are dropped.
      ASSERT_TRUE(stored.Tags.has_value());
      EXPECT_TRUE(stored.Tags->empty());
    }
  }
}

// Each row fixes the text the stub replies with. An empty UUID is treated differently on the two
// paths: a registration fails, because there is nothing to fall back on, while a hello keeps
// "agent-7".
TEST_F(RegistrationTest, ReplyUUIDs) {
  struct Case {
    const char* name;
    bool hello;          // a stored identity exists and is known
    std::string reply;
    std::string wantUUID;  // "" = fails
    const char* wantErr;
  };
  // In the last row the padding alone is 1048576 characters, so with the JSON around it the body
  // is over the cap. It is otherwise well formed and carries a UUID, so its size is the only
  // ground for refusing it.
  const Case cases[] = {
      {"register reply without uuid fails", false, R"({"agent_uuid":"","poll_interval":60})", "",
       "registration failed: backend returned an empty agent UUID"},
      {"register reply that is not JSON", false, "<html>", "", "registration failed: failed to parse response: "},
      {"register reply with a wrong kind", false, R"({"agent_uuid":7})", "",
       "registration failed: failed to parse response: agent_uuid"},
      {"register reply matched without regard to case", false, R"({"Agent_UUID":"u-9","config":{}})", "u-9", ""},
      {"hello reply with another uuid is taken", true, R"({"agent_uuid":"u-new"})", "u-new", ""},
      {"hello reply without uuid keeps the stored one", true, R"({"poll_interval":60})", "agent-7", ""},
      {"oversized reply is refused", false,
       R"({"agent_uuid":"u","pad":")" + std::string(MaxRegistrationResponseBytes, 'x') + R"("})", "",
       "registration failed: failed to parse response: reply body exceeds 1048576 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes what the previous row stored. Otherwise a registration row would find an identity
    // and say hello, and the check that nothing was stored would see an old file.
    std::filesystem::remove_all(dir_ / "state");
    StubRegistrationBackend backend;
    backend.SetReplyBody(c.reply);
    if (c.hello) {
      backend.Know("agent-7");
      AgentIdentity old;
      old.UUID = "agent-7";
      StoreIdentity(old);
    }
    auto r = Manager(backend.URL()).EnsureRegistered(platform::Context::Background());
    if (c.wantUUID.empty()) {
      ASSERT_FALSE(r.has_value());
      // Compared by part, because some rows end in parser text that the test does not fix.
      EXPECT_THAT(r.error().Message(), HasSubstr(c.wantErr));
      EXPECT_FALSE(std::filesystem::exists(identity_));  // nothing stored
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ(r->UUID, c.wantUUID);
    EXPECT_EQ(Stored().UUID, c.wantUUID);
  }
}

// Shows that only the scheme, host and port of the service address count. The port 8080 is kept,
// while a base path, query and fragment are dropped; an empty address or one without a scheme is
// refused.
TEST_F(RegistrationTest, EndpointURLs) {
  struct Case {
    const char* server;
    const char* want;  // "" = fails
    const char* wantErr;
  };
  const Case cases[] = {
      {"https://api.example.com", "https://api.example.com/api/v1/agent/register", ""},
      {"https://api.example.com/some/base/?q=1#frag", "https://api.example.com/api/v1/agent/register", ""},
      {"http://127.0.0.1:8080/x", "http://127.0.0.1:8080/api/v1/agent/register", ""},
      {"", "", "failed to build endpoint URL: invalid server URL: "},
      {"://nohost", "", "failed to build endpoint URL: invalid server URL: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server);
    auto r = BuildEndpointURL(c.server, "/api/v1/agent/register");
    if (*c.want == '\0') {
      ASSERT_FALSE(r.has_value());
      EXPECT_THAT(r.error().Message(), HasSubstr(c.wantErr));
    } else {
      ASSERT_TRUE(r.has_value()) << r.error().Message();
      EXPECT_EQ(*r, c.want);
    }
  }

  // A server address with a path of its own still registers at the root.
  auto r = Manager(backend_.URL() + "/ingest/base").EnsureRegistered(platform::Context::Background());
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  // The stub records the path it was really asked for, so this covers the whole way from the
  // configured address to the request.
  EXPECT_EQ(backend_.Requests().at(0).path, "/api/v1/agent/register");
}

// Covers the two ways a request can end without a reply: a refused connection and a cancelled
// context.
TEST_F(RegistrationTest, TransportFailureAndCancel) {
  // Nothing listens on port 1 of the loopback address.
  auto r = Manager("http://127.0.0.1:1").EnsureRegistered(platform::Context::Background());
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().Message(), HasSubstr("registration failed: HTTP request failed: "));
  // The request body contains the key, so the error text must not quote the request.
  EXPECT_THAT(r.error().Message(), Not(HasSubstr("vb_key")));

  auto [ctx, cancel] = platform::Context::WithCancel(platform::Context::Background());
  // Cancelled before the call although the stub is reachable, so the failure can only come from
  // the context.
  cancel();
  r = Manager(backend_.URL()).EnsureRegistered(ctx);
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().Message(), HasSubstr("HTTP request failed: "));
}

// A stored identity that cannot be written back: the hello still succeeds
// and the failure is logged. The file name is as long as a name may be, so
// no temporary file can be made beside it, even for root.
TEST_F(RegistrationTest, HelloSucceedsWhenSaveFails) {
  // 250 letters and the five characters of ".yaml" make 255, the usual limit for a file name on
  // Linux. Any suffix added for a temporary file goes past it.
  const std::string longName = std::string(255 - 5, 'i') + ".yaml";
  // Placed directly in the test folder, which exists already; the plain stream used below would
  // not create a "state" folder.
  identity_ = (dir_ / longName).string();
  AgentIdentity old;
  old.UUID = "agent-7";
  // Written directly: saving through the manager fails for this name.
  std::ofstream(identity_) << MarshalIdentity(old);
  backend_.Know("agent-7");
  ::testing::internal::CaptureStderr();
  auto r = Manager(backend_.URL()).EnsureRegistered(platform::Context::Background());
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->UUID, "agent-7");
  EXPECT_THAT(err, HasSubstr("[ERROR] [REGISTRATION] Failed to save updated identity: failed to write identity file: "));
  // A save that fails after a good hello must not lead to a new registration.
  EXPECT_EQ(backend_.Registers(), 0);
}

// The identity and secrets files share their document rules: an empty text
// is an empty record, anything but a mapping at the top level is refused,
// and a value of the wrong kind names its key.
TEST(IdentityFile, DocumentRulesSharedWithTheSecretsFile) {
  // "~" is YAML for null, so a document holding nothing but null counts as empty, just like no
  // text at all.
  for (const char* empty : {"", "~\n"}) {
    SCOPED_TRACE(empty);
    auto id = UnmarshalIdentity(empty);
    auto secrets = ParseSecrets(empty);
    ASSERT_TRUE(id.has_value()) << id.error().Message();
    ASSERT_TRUE(secrets.has_value()) << secrets.error().Message();
    EXPECT_EQ(id->UUID, "");
    EXPECT_EQ(secrets->Secrets.APIKey, "");
  }
  // Text and the words every refusal of it holds.
  const std::pair<const char*, const char*> refused[] = {
      {"- a\n", "expected a mapping at the top level"},
      {"just text\n", "expected a mapping at the top level"},
      {"secrets: [a]\nuuid: [a]\n", "key \""},
  };
  for (const auto& [text, words] : refused) {
    SCOPED_TRACE(text);
    auto id = UnmarshalIdentity(text);
    auto secrets = ParseSecrets(text);
    ASSERT_FALSE(id.has_value());
    ASSERT_FALSE(secrets.has_value());
    EXPECT_THAT(id.error().Message(), HasSubstr(words));
    EXPECT_THAT(secrets.error().Message(), HasSubstr(words));
  }
}

// First writes and reads back a full identity in memory, then loads broken files from disk through
// one manager. The values are picked to be awkward for YAML: a colon in the host name, a space in
// a tag key, and the word yes, which must come back as text and not as a truth value.
TEST(IdentityFile, RoundTripAndBrokenFiles) {
  AgentIdentity id;
  id.UUID = "u-1";
  id.Hostname = "web: 1";  // needs quoting in YAML
  id.Environment = "unknown";
  id.Region = "unknown";
  id.Tags = std::map<std::string, std::string>{{"a", "1"}, {"b c", "yes"}};
  id.Version = "1.1.2";
  id.OS = "linux";
  id.Arch = "amd64";
  // The fraction .123456789 uses all nine digits, so a time stored with less than nanosecond
  // precision would fail the comparison below.
  id.RegisteredAt = platform::FromUnixNanos(1'700'000'000'123'456'789);
  id.LastUpdated = platform::FromUnixNanos(1'700'000'100'000'000'000);
  auto back = UnmarshalIdentity(MarshalIdentity(id));
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  EXPECT_EQ(back->UUID, id.UUID);
  EXPECT_EQ(back->Hostname, id.Hostname);
  EXPECT_EQ(back->Tags, id.Tags);
  EXPECT_EQ(back->RegisteredAt, id.RegisteredAt);
  EXPECT_EQ(back->LastUpdated, id.LastUpdated);

  auto noTags = UnmarshalIdentity("uuid: x\n");
  ASSERT_TRUE(noTags.has_value());
  // A file without the key gives absent tags, not an empty map. The difference has to survive
  // loading because it reaches the request as null or {}.
  EXPECT_FALSE(noTags->Tags.has_value());  // sent as null
  RegistrationRequest req;
  EXPECT_THAT(MarshalRegistrationRequest(req), HasSubstr(R"("tags":null)"));

  std::string tmpl = (std::filesystem::temp_directory_path() / "vembrio-id-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const std::string path = tmpl + "/identity.yaml";
  // One manager serves all the loads below, so each must read the file as it is then.
  IdentityManager m(path);
  struct Case {
    const char* name;
    const char* text;  // nullptr = no file
    const char* wantErr;
  };
  const Case cases[] = {
      {"missing", nullptr, "identity file not found: "},
      {"bad YAML", "uuid: [\n", "failed to parse identity file: "},
      {"not a mapping", "- a\n", "failed to parse identity file: "},
      {"bad time", "uuid: x\nregistered_at: yesterday\n", "failed to parse identity file: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the file of the previous row, so that the row without text really has no file.
    // Removing a file that does not exist is not an error here.
    std::filesystem::remove(path);
    if (c.text != nullptr) std::ofstream(path) << c.text;
    auto r = m.LoadIdentity();
    ASSERT_FALSE(r.has_value());
    EXPECT_THAT(r.error().Message(), HasSubstr(c.wantErr));
  }
  // A folder where the file belongs opens but cannot be read.
  auto folder = IdentityManager(tmpl).LoadIdentity();
  ASSERT_FALSE(folder.has_value());
  // Compared in full, so the message has to hold the path as well as the system's reason.
  EXPECT_EQ(folder.error().Message(), "failed to read identity file: read " + tmpl + ": Is a directory");

  // A key the file's layout does not define is named; the rest loads.
  std::ofstream(path) << "uuid: x\nregion: unknown\nregistred_at: 2024-01-01T00:00:00Z\n";
  ::testing::internal::CaptureStderr();
  auto withUnknown = m.LoadIdentity();
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(withUnknown.has_value());
  EXPECT_EQ(withUnknown->UUID, "x");
  EXPECT_THAT(err, HasSubstr("unknown key \"registred_at\" in " + path +
                             " (line 3) is ignored; did you mean \"registered_at\"?"));
  std::filesystem::remove_all(tmpl);
}

// The words are found anywhere in the name and without regard to case: "WEB-STAGING" gives staging
// and "stg" is taken for it too.
TEST(DetectEnvironment, ByHostName) {
  struct Case {
    const char* host;
    const char* want;
  };
  // "prodtest" holds two of the words and must give production, so production is preferred to
  // test. "build7" and the empty name hold none and give unknown.
  const Case cases[] = {
      {"web-prod-1", "production"}, {"stg-db", "staging"},   {"my-dev-box", "development"},
      {"test01", "test"},           {"build7", "unknown"},   {"prodtest", "production"},
      {"WEB-STAGING", "staging"},   {"", "unknown"},
  };
  for (const auto& c : cases) EXPECT_EQ(detectEnvironment(c.host), c.want) << c.host;
}

}  // namespace
}  // namespace vembrio::config
