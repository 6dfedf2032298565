#include "agent/shared/platform/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

namespace vembrio::platform {

namespace {

Error SystemError(std::string_view op, const std::string& path, int err) {
  return Errorf("{} {}: {}", op, path, std::system_category().message(err));
}

Status WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error(std::system_category().message(errno)));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

}  // namespace

Status MakePrivateDirs(const std::string& dir) {
  if (dir.empty()) return Ok();
  std::filesystem::path partial;
  for (const auto& part : std::filesystem::path(dir)) {
    partial /= part;
    if (::mkdir(partial.c_str(), 0700) != 0) {
      const int err = errno;
      if (err == EEXIST) continue;
      return Fail(SystemError("mkdir", partial.string(), err));
    }
  }
  return Ok();
}

Status ReplaceFileAtomically(const std::string& path, std::string_view data) {
  const std::filesystem::path target(path);
  const std::filesystem::path dir = target.has_parent_path() ? target.parent_path() : ".";
  std::string tmpl = (dir / ("." + target.filename().string() + ".tmp-XXXXXX")).string();
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return Fail(SystemError("create", tmpl, errno));
  auto fail = [&](Error e) {
    ::close(fd);
    ::unlink(tmpl.c_str());
    return Fail(std::move(e));
  };
  if (::fchmod(fd, 0600) != 0) return fail(SystemError("chmod", tmpl, errno));
  if (auto st = WriteAll(fd, data); !st) return fail(Wrapf(st.error(), "write {}", tmpl));
  if (::fsync(fd) != 0) return fail(SystemError("sync", tmpl, errno));
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(tmpl.c_str());
    return Fail(SystemError("close", tmpl, err));
  }
  if (::rename(tmpl.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmpl.c_str());
    return Fail(SystemError("rename", path, err));
  }
  if (int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return Ok();
}

}  // namespace vembrio::platform
