// TempDir: a folder that belongs to one test. It is made under $TMPDIR (or
// /tmp) when the object is built and removed, with everything in it, when the
// object goes, so a test's state files, sockets and queues never meet another
// test's, even when the suite runs in parallel.
//
// Building one throws std::filesystem::filesystem_error when the folder cannot
// be made: a test without its folder cannot mean anything, and GoogleTest
// reports the throw as that test's failure. Not copyable: two owners would
// remove the folder twice. Const methods may be called from any thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace vembrio::testsupport {

class TempDir {
 public:
  // `prefix` begins the folder's name; keep it short where the folder holds
  // Unix sockets, whose whole path must fit in 107 bytes.
  explicit TempDir(std::string_view prefix = "vembrio-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // The folder, as text and as a filesystem path (for "/" joins).
  const std::string& Path() const { return text_; }
  const std::filesystem::path& path() const { return path_; }

  // The path of `name` inside the folder (nothing is made).
  std::string File(std::string_view name) const;
  // Writes `text` to `name` inside the folder, making its parent folders;
  // returns the file's path.
  std::string Write(std::string_view name, std::string_view text) const;

 private:
  std::filesystem::path path_;
  std::string text_;
};

// The whole of the file at `path`; empty when it cannot be read, so a test
// asserts on the content rather than on the read.
std::string ReadFile(const std::string& path);

}  // namespace vembrio::testsupport
