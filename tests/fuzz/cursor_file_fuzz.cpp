// The journald plugin's cursor file as a restart finds it: loading gives
// either no cursor or one journalctl accepts (letters, digits, "=" and ";",
// so it cannot carry an option or a second argument onto journalctl's
// command line), holds no more than a fixed multiple of the file, and a
// cursor loaded, delivered and saved loads again unchanged.
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>
#include <string_view>

#include "agent/plugins/journald/cursor_file.hpp"
#include "tests/fuzz/fuzz_support.hpp"

namespace {

namespace journald = vembrio::plugins::journald;

void Quiet(std::string_view) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using vembrio::fuzz::Check;
  static const vembrio::fuzz::ScratchFolder folder("cursor-fuzz");
  const std::string found = folder.Path() + "/found.cursor";
  const std::string saved = folder.Path() + "/saved.cursor";
  {
    std::ofstream out(found, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  std::string cursor;
  {
    vembrio::fuzz::AllocBudget budget(size, 8);
    cursor = journald::CursorFile(found, Quiet).Load();
  }
  if (cursor.empty()) return 0;
  Check(journald::IsJournalCursor(cursor), "a loaded cursor journalctl would not accept", cursor);
  Check(!cursor.starts_with('-'), "a loaded cursor looks like an option", cursor);
  {
    journald::CursorFile out(saved, Quiet);
    out.Delivered(cursor);
    Check(out.Save().has_value(), "saving a loaded cursor failed");
  }
  Check(journald::CursorFile(saved, Quiet).Load() == cursor, "a saved cursor loads differently", cursor);
  return 0;
}
