// The file tailer's positions file as a restart finds it (whatever a crash,
// a full disk or an operator left there): opening a file that exists never
// fails (an unreadable one is moved aside), holds no more than a fixed
// multiple of the file, and what it keeps is stable: saving what was read
// and reading that again saves the same file.
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "agent/plugins/filestream/positions.hpp"
#include "tests/fuzz/fuzz_support.hpp"

namespace {

std::string ReadBack(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string OpenAndSave(const std::string& path) {
  auto store = vembrio::filestream::PositionStore::Open(path);
  vembrio::fuzz::Check(store.has_value(), "a positions file that exists could not be opened");
  vembrio::fuzz::Check((*store)->Save(false).has_value(), "saving the positions read failed");
  return ReadBack(path);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Emptied before every input: a file the reader cannot read is moved
  // aside beside it.
  static const vembrio::fuzz::ScratchFolder folder("positions-fuzz");
  folder.Empty();
  const std::string path = folder.Path() + "/filestream.positions";
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  {
    vembrio::fuzz::AllocBudget budget(size, 48);
    (void)vembrio::filestream::PositionStore::Open(path);
  }
  const std::string first = OpenAndSave(path);
  const std::string second = OpenAndSave(path);
  const std::string third = OpenAndSave(path);
  vembrio::fuzz::Check(second == third, "positions changed on a third save", second + "\n" + third);
  // Stray bytes in a name (raw, or escaped as a lone surrogate) are written
  // as U+FFFD, as in every JSON text, so two such names can become one.
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (!vembrio::fuzz::ValidUtf8(input) || input.find("\\u") != std::string_view::npos) return 0;
  vembrio::fuzz::Check(first == second, "positions changed on a second save", first + "\n" + second);
  return 0;
}
