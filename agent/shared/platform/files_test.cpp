#include "agent/shared/platform/files.hpp"

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace vembrio::platform {
namespace {

TEST(Files, ReplaceWholeFileInAPrivateFolder) {
  char tmpl[] = "/tmp/vb-files-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = std::string(tmpl) + "/a/b";
  ASSERT_TRUE(MakePrivateDirs(dir));
  ASSERT_TRUE(MakePrivateDirs(dir)) << "existing folders are fine";
  struct stat st{};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  const std::string path = dir + "/state";
  for (const char* text : {"first, a longer text", "second"}) {
    ASSERT_TRUE(ReplaceFileAtomically(path, text));
    std::ifstream in(path);
    std::stringstream got;
    got << in.rdbuf();
    EXPECT_EQ(got.str(), text);
  }
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), std::filesystem::directory_iterator()), 1)
      << "no temporary file is left behind";
  EXPECT_FALSE(ReplaceFileAtomically(std::string(tmpl) + "/missing/state", "x"));
  std::filesystem::remove_all(tmpl);
}

}  // namespace
}  // namespace vembrio::platform
