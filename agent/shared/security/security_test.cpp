/*
 * Checks accepted paths, exact refusal messages, root cleaning and path normalisation. The
 * configuration tests depend on HOME, so each first creates a ScopedHome, which changes the
 * environment of the whole process until the test ends. Check turns a Status into text, empty for
 * success, so one comparison covers both outcomes.
 */
#include "agent/shared/security/security.hpp"

#include <cstdlib>
#include <optional>

#include <gtest/gtest.h>

namespace vembrio::security {
namespace {

// Sets or unsets HOME for one test and puts the old value back.
class ScopedHome {
 public:
  explicit ScopedHome(const char* value) {
    // Copied, because a later setenv or unsetenv may invalidate the text getenv returned. If HOME
    // was unset, old_ stays empty and the destructor unsets it again instead of setting an empty
    // value.
    if (const char* old = std::getenv("HOME")) old_ = old;
    value ? ::setenv("HOME", value, 1) : ::unsetenv("HOME");
  }
  ~ScopedHome() { old_ ? ::setenv("HOME", old_->c_str(), 1) : ::unsetenv("HOME"); }

 private:
  std::optional<std::string> old_;
};

std::string Check(const Status& s) { return s ? "" : s.error().Message(); }

// The roots in the order SecureConfigPath lists them, after cleaning: "./configs" became "configs"
// and "." was left out. The home entry matches only while HOME is "/home/op".
const std::string kConfigRoots =
    "(allowed: [/etc/vembrio-agent /home/op/.config/vembrio-agent configs testing test-local])";

TEST(SecureConfigPathTest, AcceptedAndRefused) {
  ScopedHome home("/home/op");
  struct Case {
    std::string path;
    std::string want;  // "" = accepted
  };
  // The NUL case passes explicit lengths, since a plain literal would end at the NUL: 22 for the
  // path, and 47 for the 25 characters of message text before it plus those 22.
  const Case cases[] = {
      {"/etc/vembrio-agent/agent.yaml", ""},
      {"/etc/vembrio-agent/plugins/filestream.yaml", ""},
      {"/etc/vembrio-agent", ""},
      {"//etc//vembrio-agent/./secrets.yaml", ""},
      {"/home/op/.config/vembrio-agent/agent.yaml", ""},
      {"configs/agent.yaml", ""},
      {"./configs/agent.yaml", ""},
      {"testing/x.yaml", ""},
      {"test-local/sub/x.yaml", ""},
      {"/etc/vembrio-agent-old/agent.yaml",
       "path outside allowed directories: /etc/vembrio-agent-old/agent.yaml " + kConfigRoots},
      {"/etc/vembrio-agent/../passwd", "path contains directory traversal sequence: /etc/vembrio-agent/../passwd"},
      {"/etc/vembrio-agent/agent..yaml", "path contains directory traversal sequence: /etc/vembrio-agent/agent..yaml"},
      {"agent.yaml", "path outside allowed directories: agent.yaml " + kConfigRoots},
      {"./agent.yaml", "path outside allowed directories: agent.yaml " + kConfigRoots},
      {"/home/op/.vembrio/filestream.yaml",
       "path outside allowed directories: /home/op/.vembrio/filestream.yaml " + kConfigRoots},
      {"configsx/agent.yaml", "path outside allowed directories: configsx/agent.yaml " + kConfigRoots},
      {"", "path outside allowed directories: . " + kConfigRoots},
      {std::string("/etc/vembrio-agent/a\0b", 22), std::string("path contains null byte: /etc/vembrio-agent/a\0b", 47)},
  };
  for (const auto& c : cases) EXPECT_EQ(Check(SecureConfigPath(c.path)), c.want) << c.path;
}

TEST(SecureConfigPathTest, HomeFallsBackToTmp) {
  // With HOME unset the root becomes "/tmp/.config/vembrio-agent", so the folder under "/home/op"
  // no longer matches.
  ScopedHome home(nullptr);
  EXPECT_EQ(Check(SecureConfigPath("/tmp/.config/vembrio-agent/agent.yaml")), "");
  EXPECT_NE(Check(SecureConfigPath("/home/op/.config/vembrio-agent/agent.yaml")), "");
}

TEST(PathValidatorTest, RootsAndAbsolutePaths) {
  // "./" cleans to "." and is dropped along with "/" and ".", which leaves two of the five roots.
  auto trimmed = NewPathValidator({"/", ".", "/srv/conf/", "./", "rel//dir/"});
  EXPECT_EQ(trimmed.AllowedRoots(), (std::vector<std::string>{"/srv/conf", "rel/dir"}));

  auto relative_only = NewPathValidator({"configs"});
  EXPECT_EQ(Check(relative_only.ValidatePath("/etc/vembrio-agent/agent.yaml")),
            "absolute path not allowed: /etc/vembrio-agent/agent.yaml");
  EXPECT_EQ(Check(relative_only.ValidatePath("configs/a.yaml")), "");

  auto none = NewPathValidator({});
  EXPECT_EQ(Check(none.ValidatePath("/etc/vembrio-agent/agent.yaml")), "");
  EXPECT_EQ(Check(none.ValidatePath("anything/at/all")), "");
  // Refused even without roots, because the traversal test runs before the early return for an
  // empty root list.
  EXPECT_NE(Check(none.ValidatePath("a/../b")), "");
}

TEST(PathValidatorTest, CleanPath) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "."},         {".", "."},        {"/", "/"},           {"//a//b/", "/a/b"},
      {"./a/./b", "a/b"}, {"/../a", "/a"},   {"a/../../b", "../b"}, {"a/b/..", "a"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanPath(in), want) << in;
}

}  // namespace
}  // namespace vembrio::security
