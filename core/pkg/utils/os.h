// The seam between the core and the operating system's services that differ
// between platforms: file times, free disk space, the system's version and the
// user's culture.
//
// Components take an `Os&` (the dependency container hands them `DefaultOs()`,
// the POSIX implementation); a test wraps it to inject faults, e.g. a failing
// attribute query or a full disk. Implementations are safe for concurrent use.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/pkg/utils/datetime.h"
#include "core/pkg/utils/error.h"

namespace vantorelm::utils {

struct FileTimes {
  std::optional<Time> created;  // absent when the file system does not record it
  Time last_write;
  // The last change of the file's status (POSIX ctime): set also when a copy
  // keeps an older last-write time (cp -p, rsync -a, unzip) or the file is
  // moved in; absent where the system has no such time.
  std::optional<Time> status_change;
};

struct DiskSpace {
  uint64_t total_bytes = 0;
  uint64_t free_bytes = 0;       // free in total
  uint64_t available_bytes = 0;  // free for the calling user
};

class Os {
 public:
  virtual ~Os() = default;

  // Creation (birth) and last-write times of a file, in UTC.
  virtual Result<FileTimes> FileAttributeTimes(const std::filesystem::path& path) const = 0;
  // The plain status query's modification time, in the local offset.
  virtual Result<Time> ModificationTime(const std::filesystem::path& path) const = 0;
  // Space of the file system that holds `path`.
  virtual Result<DiskSpace> FreeSpace(const std::filesystem::path& path) const = 0;
  // The system's name and release, e.g. "Linux 6.1.0-18-amd64".
  virtual Result<std::string> OsVersion() const = 0;
  // The user's culture name such as "de-AT"; "" for the C/POSIX locale.
  virtual std::string UserCulture() const = 0;
};

// The implementation over stat/statx, statvfs, uname and the locale variables.
class PosixOs : public Os {
 public:
  Result<FileTimes> FileAttributeTimes(const std::filesystem::path& path) const override;
  Result<Time> ModificationTime(const std::filesystem::path& path) const override;
  Result<DiskSpace> FreeSpace(const std::filesystem::path& path) const override;
  Result<std::string> OsVersion() const override;
  std::string UserCulture() const override;
};

// The process's POSIX implementation.
const Os& DefaultOs();

// The culture named by the first set variable of LC_ALL, LC_MESSAGES, LANG
// (null or empty counts as unset): "de_AT.UTF-8" and "de_AT@euro" give "de-AT";
// "C", "POSIX" or nothing set give "".
std::string CultureFromLocale(const char* lc_all, const char* lc_messages, const char* lang);

// "<op> <path>: <system text>"; ENOENT carries kErrNotFound as its cause so
// callers can test for a missing file.
Error ErrnoError(std::string_view op, const std::filesystem::path& path, int errnum);

}  // namespace vantorelm::utils
