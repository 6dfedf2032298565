// Small state files: private folders and whole-file replacement that a crash
// cannot leave half written.
#pragma once

#include <string>
#include <string_view>

#include "agent/shared/platform/error.hpp"

namespace vembrio::platform {

// Makes each missing folder of `dir` with mode 0700, as a private state
// folder should be; existing ones are left as they are.
Status MakePrivateDirs(const std::string& dir);

// Writes `data` to a temporary file (mode 0600) beside `path`, syncs it and
// renames it over `path`, then syncs the folder so the rename itself
// survives a crash: a reader sees the old content or the new, never a mix.
Status ReplaceFileAtomically(const std::string& path, std::string_view data);

}  // namespace vembrio::platform
