/*
 * Tests the secrets loader, its environment step, the configuration file check and the mode string
 * against real files and real environment variables. The table tests write a file with a chosen
 * mode, set variables, capture the output streams around one call, and then compare the result,
 * the error text and what was logged. The environment and the global logger's level are shared by
 * the whole process, so the fixture resets both, and the tests without the fixture pass their own
 * entries instead of touching the environment.
 */
#include "agent/shared/config/secrets.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/shared/logger/logger.hpp"

namespace vembrio::config {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// The variables cleared around each case. A case that sets another variable must have it added
// here, or its value leaks into later cases.
constexpr const char* kEnvNames[] = {"VEMBRIO_API_KEY", "VEMBRIO_PROXY_USERNAME", "VEMBRIO_PROXY_PASSWORD",
                                     "VEMBRIO_SHARED_SECRET", "VEMBRIO_SECRET_TOKEN"};

// Secrets files live under a relative "testing/" folder, which the path
// check admits; the environment is cleared of the agent's variables around
// each case.
class SecretsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id in the name keeps test processes running at the same time out of each other's
    // files.
    dir_ = std::filesystem::path("testing") / ("secrets-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    ClearEnv();
  }
  void TearDown() override {
    ClearEnv();
    std::error_code ec;
    // The overload taking an error code does not throw, so a failed removal cannot break the
    // teardown.
    std::filesystem::remove_all(dir_, ec);
    // NeverLogsSecretValues raises the process-wide logger to DEBUG; without this reset, later
    // cases that expect an empty standard error could see extra lines.
    logger::GetGlobalLogger()->SetLevel(logger::LogLevelInfo);
  }
  static void ClearEnv() {
    for (const char* n : kEnvNames) ::unsetenv(n);
  }

  std::string Write(const std::string& text, mode_t mode) {
    auto p = dir_ / "secrets.yaml";
    // Removing the old file first means each case creates a new one, whatever mode the previous
    // case left behind.
    std::filesystem::remove(p);
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // the mode changes. Setting the mode afterwards with chmod also makes it exact, whatever the
    // umask.
    std::ofstream(p) << text;
    ::chmod(p.c_str(), mode);
    return p.string();
  }

  std::filesystem::path dir_;
};

TEST_F(SecretsTest, LoadsFileAndEnvironment) {
  struct Case {
    const char* name;
    std::optional<std::string> file;  // nullopt: no file at the path
    mode_t mode = 0600;
    std::vector<std::pair<const char*, const char*>> env;
    const char* wantErr = "";  // substring; "" = success
    const char* wantWarn = "";  // substring of standard error; "" = nothing logged there
    // May be null when the case cares only about the outcome and the log.
    std::function<void(const SecretsFile&)> check;
    // "<empty>" stands for an empty path, because an empty string here already means no override.
    std::string path = "";  // overrides the written file's path
  };
  const Case cases[] = {
      {"file with every key, values trimmed",
       "secrets:\n  api_key: \"vb_file \"\n  proxy_username: \" pu\"\n  proxy_password: pp\n"
       "  shared_secret: ss\n  custom_secrets: {a: \" x \"}\n"
       "local_overrides:\n  log_level: warn\n  tags: {team: core}\n  features: {rate_limiting: true}\n",
       0600, {}, "", "",
       [](const SecretsFile& s) {
         // The file has "vb_file " with a trailing blank: it passes the prefix test first and
         // loses the blank afterwards.
         EXPECT_EQ(s.Secrets.APIKey, "vb_file");
         EXPECT_EQ(s.Secrets.ProxyUsername, "pu");
         EXPECT_EQ(s.Secrets.ProxyPassword, "pp");
         EXPECT_EQ(s.Secrets.SharedSecret, "ss");
         EXPECT_EQ(s.Secrets.CustomSecrets.at("a"), "x");
         ASSERT_TRUE(s.LocalOverrides.has_value());
         EXPECT_EQ(s.LocalOverrides->LogLevel, "warn");
         EXPECT_EQ(s.LocalOverrides->Tags.at("team"), "core");
         EXPECT_TRUE(s.LocalOverrides->Features.at("rate_limiting"));
       }},
      {"environment wins over the file",
       "secrets: {api_key: vb_file, proxy_username: fu, proxy_password: fp}\n", 0600,
       {{"VEMBRIO_API_KEY", "vb_env"}, {"VEMBRIO_PROXY_USERNAME", "eu"}, {"VEMBRIO_PROXY_PASSWORD", ""},
        {"VEMBRIO_SECRET_TOKEN", "t"}},
       "", "",
       [](const SecretsFile& s) {
         EXPECT_EQ(s.Secrets.APIKey, "vb_env");
         EXPECT_EQ(s.Secrets.ProxyUsername, "eu");
         EXPECT_EQ(s.Secrets.ProxyPassword, "fp");  // an empty variable is not taken
         EXPECT_EQ(s.Secrets.CustomSecrets.at("token"), "t");
         // The optional stays unset when the file has no such section, which differs from a
         // section that is present but empty.
         EXPECT_FALSE(s.LocalOverrides.has_value());
       }},
      {"group-readable file is read", "secrets: {api_key: vb_group}\n", 0640, {}, "", "",
       [](const SecretsFile& s) { EXPECT_EQ(s.Secrets.APIKey, "vb_group"); }},
      {"world-readable file is skipped, environment key used", "secrets: {api_key: vb_file}\n", 0644,
       {{"VEMBRIO_API_KEY", "vb_env"}}, "",
       "is world-readable (permissions: -rw-r--r--). Please run: chmod 600 ",
       [](const SecretsFile& s) { EXPECT_EQ(s.Secrets.APIKey, "vb_env"); }},
      {"world-readable file without environment key", "secrets: {api_key: vb_file}\n", 0644, {},
       "secrets validation failed: API key is required (set VEMBRIO_API_KEY or configure in secrets file)",
       "Failed to load secrets file: secrets file ", nullptr},
      {"missing file is skipped silently", std::nullopt, 0600, {{"VEMBRIO_API_KEY", "vb_env"}}, "", "",
       [](const SecretsFile& s) { EXPECT_EQ(s.Secrets.APIKey, "vb_env"); }},
      {"empty path reads the environment only", std::nullopt, 0600, {{"VEMBRIO_API_KEY", "vb_env"}}, "", "",
       [](const SecretsFile& s) { EXPECT_EQ(s.Secrets.APIKey, "vb_env"); }, "<empty>"},
      {"bad YAML is skipped", "secrets: [unclosed\n", 0600, {{"VEMBRIO_API_KEY", "vb_env"}}, "",
       "Failed to load secrets file: failed to parse secrets file: ", nullptr},
      {"path refused by the path check", std::nullopt, 0600, {{"VEMBRIO_API_KEY", "vb_env"}}, "",
       "Failed to load secrets file: invalid secrets file path: path outside allowed directories", nullptr,
       "secrets.yaml"},
      {"misspelt keys are named with the key probably meant",
       "secrets: {api_key: vb_file, proxy_pasword: x}\nlocal_overides: {log_level: warn}\n", 0600, {}, "",
       "unknown key \"secrets.proxy_pasword\" in {file} (line 1) is ignored; did you mean "
       "\"secrets.proxy_password\"?",
       [](const SecretsFile& s) {
         // The value under the misspelt key is dropped, not moved to the field the warning
         // suggests.
         EXPECT_EQ(s.Secrets.ProxyPassword, "");
         EXPECT_FALSE(s.LocalOverrides.has_value());
       }},
      {"misspelt section", "secrets: {api_key: vb_file}\nlocal_overides: {log_level: warn}\n", 0600, {}, "",
       "unknown key \"local_overides\" in {file} (line 2) is ignored; did you mean \"local_overrides\"?", nullptr},
      {"a pasted key is not quoted", "secrets: {api_key: vb_file}\nvb_pasted_secret_value: \n", 0600, {}, "",
       "unknown key \"<a text that looks like an API key>\" in {file} (line 2) is ignored", nullptr},
      {"no key anywhere", "secrets: {}\n", 0600, {},
       "secrets validation failed: API key is required (set VEMBRIO_API_KEY or configure in secrets file)", "",
       nullptr},
      {"key without the prefix", "secrets: {api_key: sk_abcdef}\n", 0600, {},
       "secrets validation failed: invalid API key format: must start with 'vb_'", "", nullptr},
      {"leading blank fails the prefix test before trimming", "secrets: {api_key: \" vb_abc\"}\n", 0600, {},
       "secrets validation failed: invalid API key format", "", nullptr},
      {"placeholder key", "secrets: {api_key: vb_your-api-key-here}\n", 0600, {},
       "secrets validation failed: API key contains placeholder value", "", nullptr},
      {"other placeholder key", "secrets: {api_key: vb_your-actual-api-key}\n", 0600, {},
       "secrets validation failed: API key contains placeholder value", "", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Variables set by the previous pass of the loop would otherwise still be there.
    ClearEnv();
    std::string path = (dir_ / "secrets.yaml").string();
    // A case without a file needs the previous case's file gone, since they share one path.
    std::filesystem::remove(path);
    if (c.file) path = Write(*c.file, c.mode);
    if (!c.path.empty()) path = c.path == "<empty>" ? "" : c.path;
    for (auto [k, v] : c.env) ::setenv(k, v, 1);

    ::testing::internal::CaptureStderr();
    auto r = LoadSecretsConfig(path);
    std::string err = ::testing::internal::GetCapturedStderr();

    if (*c.wantWarn != '\0') {
      std::string want = c.wantWarn;
      // The path holds the process id, so the table cannot spell it out. The 6 is the length of
      // "{file}".
      if (auto at = want.find("{file}"); at != std::string::npos) want.replace(at, 6, path);
      EXPECT_THAT(err, HasSubstr(want));
      // Runs for every case that expects a warning, but matters for the pasted key: its name must
      // be masked, not merely reported.
      EXPECT_THAT(err, Not(HasSubstr("pasted_secret")));
    } else {
      // Silence is part of the contract: a missing file, an empty path or a group-readable secrets
      // file must log nothing here.
      EXPECT_THAT(err, IsEmpty());
    }
    if (*c.wantErr != '\0') {
      // A failed ASSERT returns from the whole test, so the remaining cases are then not run; the
      // trace names the one that failed.
      ASSERT_FALSE(r.has_value());
      EXPECT_THAT(r.error().Message(), HasSubstr(c.wantErr));
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    if (c.check) c.check(*r);
  }
}

// Secret values stay out of every log line and error text, also at DEBUG and
// also when the file holding them is refused.
TEST_F(SecretsTest, NeverLogsSecretValues) {
  // At DEBUG the lines that name loaded secrets are written too, so they are searched as well.
  logger::GetGlobalLogger()->SetLevel(logger::LogLevelDebug);
  // The prefix lets the value pass validation. The checks look for "TOPSECRET" alone, so a message
  // quoting the required prefix does not trip them.
  const std::string secret = "vb_TOPSECRET";
  struct Case {
    const char* name;
    std::string file;
    mode_t mode;
  };
  // The cases take different ways through the loader: a successful load, a refusal by mode, a list
  // where text belongs, and broken syntax after the value has already been scanned.
  const Case cases[] = {
      {"readable file", "secrets: {api_key: " + secret + ", proxy_password: " + secret + "}\n", 0600},
      {"world-readable file", "secrets: {api_key: " + secret + "}\n", 0644},
      {"value of the wrong kind", "secrets: {api_key: [" + secret + "]}\n", 0600},
      {"bad YAML after the value", "secrets: {api_key: " + secret + "}\n  : [\n", 0600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // No API key is set in the environment afterwards, so a case whose file is skipped ends in a
    // validation error, and that text gets searched too.
    ClearEnv();
    ::setenv("VEMBRIO_PROXY_PASSWORD", secret.c_str(), 1);
    ::setenv("VEMBRIO_SECRET_TOKEN", secret.c_str(), 1);
    const std::string path = Write(c.file, c.mode);
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    auto r = LoadSecretsConfig(path);
    // Both streams are joined, so the check does not depend on which one a given level is written
    // to.
    std::string out = ::testing::internal::GetCapturedStdout() + ::testing::internal::GetCapturedStderr();
    EXPECT_THAT(out, Not(HasSubstr("TOPSECRET")));
    if (!r) {
      EXPECT_THAT(r.error().Message(), Not(HasSubstr("TOPSECRET")));
    }
    // LoadSecretsConfig turns a file error into a log line and does not return it, so the reader
    // is called directly to examine the error itself.
    auto direct = loadSecretsFromFile(path);
    if (!direct) {
      EXPECT_THAT(direct.error().Message(), Not(HasSubstr("TOPSECRET")));
    }
  }
}

// The configuration file gets the secrets file's check at start, but only
// when its own text holds the api_key: the group may read it with a WARN,
// everyone may not.
TEST_F(SecretsTest, ConfigFileHoldingTheKeyMustNotBeReadableByOthers) {
  struct Case {
    const char* name;
    std::string text;
    mode_t mode;
    const char* error;  // nullptr: passes
    bool warns;
  };
  // The modes pick the bits apart: 0640 opens the file to the group only, 0604 to others only, and
  // 0644 to both, where the refusal takes the place of the warning. The last three cases are
  // world-readable yet pass because they hold no real key.
  const Case cases[] = {
      {"owner only", "api_key: vb_k\n", 0600, nullptr, false},
      {"group-readable", "api_key: vb_k\n", 0640, nullptr, true},
      {"world-readable", "api_key: vb_k\n", 0644,
       "the config file holds the api_key and must not be readable by others: config file ", false},
      {"world-readable, key in the agent section", "agent: {api_key: vb_k}\n", 0604, "is world-readable", false},
      {"world-readable without a key", "hostname: h\nqueue: {size: 5}\n", 0644, nullptr, false},
      {"world-readable with an empty key", "api_key: \"\"\n", 0644, nullptr, false},
      {"world-readable with the sample's placeholder", "api_key: your-actual-api-key-here\n", 0644, nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Write(c.text, c.mode);
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    auto st = CheckConfigFileSecrecy(path);
    const std::string out = ::testing::internal::GetCapturedStdout() + ::testing::internal::GetCapturedStderr();
    if (c.error == nullptr) {
      EXPECT_TRUE(st) << st.error().Message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_THAT(st.error().Message(), HasSubstr(c.error));
      // The advice must carry the path actually checked, so that the command can be run as
      // printed.
      EXPECT_THAT(st.error().Message(), HasSubstr("Please run: chmod 600 " + path));
    }
    // Compares presence with the expectation in both directions, so an unwanted warning fails as
    // well. The mode text can be fixed because the only case that warns uses 0640.
    EXPECT_EQ(out.find("holds the api_key and is group-readable (permissions: -rw-r-----)") != std::string::npos,
              c.warns)
        << out;
    EXPECT_THAT(out, Not(HasSubstr("vb_k")));
  }
  EXPECT_TRUE(CheckConfigFileSecrecy((dir_ / "missing.yaml").string())) << "the loader reports a missing file";
}

TEST(SecretsEnvironment, CustomSecretsFromEntries) {
  const std::vector<std::string> environ = {
      "PATH=/bin",
      "VEMBRIO_SECRET_DB_Password=x=y",
      "VEMBRIO_SECRET_",  // no "=": not an entry
      "VEMBRIO_SECRETS_X=z",
      "VEMBRIO_API_KEY=vb_first",
      "VEMBRIO_API_KEY=vb_second",
  };
  // Only one custom secret may result. "VEMBRIO_SECRETS_X" has an "S" where the prefix has its
  // last underscore, so it does not match.
  SecretsConfig s;
  loadSecretsFromEnvironment(s, environ);
  EXPECT_EQ(s.CustomSecrets, (std::map<std::string, std::string>{{"db_password", "x=y"}}));
  // For a repeated named variable the first entry wins.
  EXPECT_EQ(s.APIKey, "vb_first");
}

// Each named variable fills its own field; the debug line says which secret
// came from the environment and never its value.
TEST(SecretsEnvironment, NamedVariablesFillTheirFields) {
  const std::vector<std::string> environ = {
      "VEMBRIO_API_KEY=v1",
      "VEMBRIO_PROXY_USERNAME=v2",
      "VEMBRIO_PROXY_PASSWORD=v3",
      "VEMBRIO_SHARED_SECRET=v4",
  };
  // This test has no fixture to reset the shared logger, so it saves the level and puts it back
  // itself.
  auto log = logger::GetGlobalLogger();
  const auto level = log->GetLevel();
  log->SetLevel(logger::LogLevelDebug);
  SecretsConfig s;
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  // "v1" lacks the key prefix and is still stored: this step only copies values, and
  // validateSecrets judges them later.
  loadSecretsFromEnvironment(s, environ);
  const std::string out = ::testing::internal::GetCapturedStdout() + ::testing::internal::GetCapturedStderr();
  log->SetLevel(level);
  EXPECT_EQ(s.APIKey, "v1");
  EXPECT_EQ(s.ProxyUsername, "v2");
  EXPECT_EQ(s.ProxyPassword, "v3");
  EXPECT_EQ(s.SharedSecret, "v4");
  for (const char* line : {"Loaded API key from environment", "Loaded proxy username from environment",
                           "Loaded proxy password from environment", "Loaded shared secret from environment"}) {
    EXPECT_THAT(out, HasSubstr(line));
  }
  for (const char* value : {"v1", "v2", "v3", "v4"}) EXPECT_THAT(out, Not(HasSubstr(value)));
}

TEST(SecretsFileMode, TenCharacterForm) {
  // A regular file keeps the leading dash, and each octal digit fills three characters: 6 gives
  // "rw-" and 4 gives "r--".
  EXPECT_EQ(FileModeString(S_IFREG | 0644), "-rw-r--r--");
  EXPECT_EQ(FileModeString(S_IFREG | 0600), "-rw-------");
  // The directory bit puts "d" in front, and 7 and 5 give "rwx" and "r-x".
  EXPECT_EQ(FileModeString(S_IFDIR | 0755), "drwxr-xr-x");
}

}  // namespace
}  // namespace vembrio::config
