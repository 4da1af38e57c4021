/*
 * Answers the queries of Os with Linux and POSIX calls and turns a failed call into an error that
 * carries the errno text. Calls on a path build that error through ErrnoError, so callers can tell
 * a missing file from other failures. The culture lookup has no failure result and gives an empty
 * string instead.
 */
#include "core/pkg/utils/os.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace vantorelm::utils {

Error ErrnoError(std::string_view op, const std::filesystem::path& path, int errnum) {
  std::string text = fmt::format("{} {}: {}", op, path.string(), std::strerror(errnum));
  if (errnum == ENOENT) return Error(std::move(text), kErrNotFound);
  return NewError(std::move(text));
}

Result<FileTimes> PosixOs::FileAttributeTimes(const std::filesystem::path& path) const {
  struct statx stx {};
  // Flags of 0 follow a symbolic link, so the times are those of its target.
  if (statx(AT_FDCWD, path.c_str(), 0, STATX_MTIME | STATX_BTIME | STATX_CTIME, &stx) != 0) {
    return Unexpected(ErrnoError("statx", path, errno));
  }
  FileTimes times;
  times.last_write = Time::Unix(stx.stx_mtime.tv_sec, stx.stx_mtime.tv_nsec, 0);
  // The mask tells whether a birth time was really supplied. A time of exactly zero is also taken
  // as not recorded, so created stays empty instead of naming 1970.
  if ((stx.stx_mask & STATX_BTIME) != 0 && (stx.stx_btime.tv_sec != 0 || stx.stx_btime.tv_nsec != 0)) {
    times.created = Time::Unix(stx.stx_btime.tv_sec, stx.stx_btime.tv_nsec, 0);
  }
  if ((stx.stx_mask & STATX_CTIME) != 0) {
    times.status_change = Time::Unix(stx.stx_ctime.tv_sec, stx.stx_ctime.tv_nsec, 0);
  }
  return times;
}

Result<Time> PosixOs::ModificationTime(const std::filesystem::path& path) const {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Unexpected(ErrnoError("stat", path, errno));
  return Time::Unix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec, 0).Local();
}

Result<DiskSpace> PosixOs::FreeSpace(const std::filesystem::path& path) const {
  struct statvfs vfs {};
  if (::statvfs(path.c_str(), &vfs) != 0) return Unexpected(ErrnoError("statvfs", path, errno));
  // Block counts are in units of f_frsize; f_bsize steps in only when that is zero. For example,
  // 1000 blocks of 4096 bytes give 4096000.
  uint64_t unit = vfs.f_frsize != 0 ? vfs.f_frsize : vfs.f_bsize;
  DiskSpace space;
  space.total_bytes = static_cast<uint64_t>(vfs.f_blocks) * unit;
  space.free_bytes = static_cast<uint64_t>(vfs.f_bfree) * unit;
  space.available_bytes = static_cast<uint64_t>(vfs.f_bavail) * unit;
  return space;
}

Result<std::string> PosixOs::OsVersion() const {
  struct utsname u {};
  if (uname(&u) != 0) return Unexpected(Errorf("uname: {}", std::strerror(errno)));
  return fmt::format("{} {}", u.sysname, u.release);
}

std::string PosixOs::UserCulture() const {
  return CultureFromLocale(std::getenv("LC_ALL"), std::getenv("LC_MESSAGES"), std::getenv("LANG"));
}

const Os& DefaultOs() {
  static const PosixOs os;
  return os;
}

std::string CultureFromLocale(const char* lc_all, const char* lc_messages, const char* lang) {
  const char* chosen = nullptr;
  // An empty variable is skipped, but "C" is a choice: LC_ALL=C with LANG=de_AT gives "" without
  // looking at LANG.
  for (const char* v : {lc_all, lc_messages, lang}) {
    if (v != nullptr && *v != '\0') {
      chosen = v;
      break;
    }
  }
  if (chosen == nullptr) return "";
  std::string name = chosen;
  // Drop the encoding ("de_AT.UTF-8") and the modifier ("de_AT@euro").
  if (auto cut = name.find_first_of(".@"); cut != std::string::npos) name.resize(cut);
  // Tested after the cut, so "C.UTF-8" counts as "C", and ".UTF-8" leaves an empty name.
  if (name.empty() || name == "C" || name == "POSIX") return "";
  for (char& c : name) {
    if (c == '_') c = '-';
  }
  return name;
}

}  // namespace vantorelm::utils
