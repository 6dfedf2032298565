/*
 * Makes a uniquely named folder, hands out paths inside it and deletes the tree at the end. The
 * constructor fixes the path once, as a path object and as text, and the other methods build on
 * it.
 */
#include "tests/support/temp_dir.hpp"

#include <stdlib.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <system_error>

namespace vembrio::testsupport {

TempDir::TempDir(std::string_view prefix) {
  // mkdtemp needs the six X at the very end and overwrites them in place, so the string must be
  // writable and holds the real name afterwards.
  std::string tmpl = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    throw std::filesystem::filesystem_error("cannot make a temporary folder", tmpl,
                                            std::error_code(errno, std::generic_category()));
  }
  path_ = tmpl;
  text_ = std::move(tmpl);
}

TempDir::~TempDir() {
  std::error_code ec;  // a test that already failed must not also abort here
  std::filesystem::remove_all(path_, ec);
}

// `name` must be relative: joining an absolute path would discard the folder.
std::string TempDir::File(std::string_view name) const { return (path_ / name).string(); }

std::string TempDir::Write(std::string_view name, std::string_view text) const {
  const auto file = path_ / name;
  std::filesystem::create_directories(file.parent_path());
  // The temporary stream closes at the end of this statement, so the text is flushed before the
  // path is returned. Binary mode keeps line ends as given.
  std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
  return file.string();
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace vembrio::testsupport
