// Writing files that must never be seen half-written (cache entries, exports,
// crash reports, settings files).
//
// The content goes to a temporary file in the target's folder; `Commit` flushes
// it to disk and renames it over the target, so readers see the old file or the
// whole new one. A failure at any step, or an `AtomicFile` dropped without
// `Commit`, removes the temporary file and leaves the target untouched. One
// AtomicFile is used by one thread at a time; different files are independent.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

#include "core/pkg/utils/error.h"

namespace vantorelm::utils {

class AtomicFile {
 public:
  // Opens a new temporary file beside `path`; `mode` is masked by the umask.
  static Result<std::unique_ptr<AtomicFile>> Create(const std::filesystem::path& path, mode_t mode = 0666);
  ~AtomicFile();
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;

  // Appends bytes; after a failure every later call fails.
  Error Write(std::string_view data);
  // fsync, rename over the target, fsync of the folder. Call once.
  Error Commit();

  const std::filesystem::path& path() const { return path_; }
  const std::filesystem::path& temporary_path() const { return tmp_path_; }

 private:
  AtomicFile(std::filesystem::path path, std::filesystem::path tmp, int fd);
  void Discard();

  std::filesystem::path path_;
  std::filesystem::path tmp_path_;
  int fd_ = -1;
  Error failed_;
  bool done_ = false;
};

// Replaces `path` with `data` atomically.
Error WriteFileAtomic(const std::filesystem::path& path, std::string_view data, mode_t mode = 0666);

// Replaces `path` with what `produce` writes through `write`; a failure of
// `produce` (or of a write) leaves the target untouched. Streams: the content
// is never held whole in memory.
Error WriteFileAtomic(const std::filesystem::path& path,
                      const std::function<Error(const std::function<Error(std::string_view)>& write)>& produce,
                      mode_t mode = 0666);

}  // namespace vantorelm::utils
