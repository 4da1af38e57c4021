// Writing files that must never be seen half-written (cache entries, exports,
// crash reports, settings files, and every file an external tool produces:
// previews, video stills, transcoded videos).
//
// The content goes to a temporary file in the target's folder; `Commit` flushes
// it to disk and renames it over the target, so readers see the old file or the
// whole new one. A failure at any step, or an `AtomicFile` dropped without
// `Commit`, removes the temporary file and leaves the target untouched. A
// process killed mid-write leaves only a temporary file, which
// `RemoveStaleTemporaries` clears later. One AtomicFile is used by one thread at
// a time; different files are independent.
#pragma once

#include <sys/types.h>

#include <chrono>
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
  // For a file that another program writes: the temporary file is made empty
  // and closed at once; hand `temporary_path()` to the program (it ends in the
  // target's extension, by which tools choose the output format) and call
  // `Commit` once it has ended well. `Write` is refused.
  static Result<std::unique_ptr<AtomicFile>> CreateForTool(const std::filesystem::path& path, mode_t mode = 0666);
  ~AtomicFile();
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;

  // Appends bytes; after a failure every later call fails.
  Error Write(std::string_view data);
  // fsync, rename over the target, fsync of the folder. Call once. A file made
  // for a tool that is missing or empty is refused (the program failed without
  // saying so) and removed.
  Error Commit();

  const std::filesystem::path& path() const { return path_; }
  const std::filesystem::path& temporary_path() const { return tmp_path_; }

 private:
  AtomicFile(std::filesystem::path path, std::filesystem::path tmp, int fd, bool for_tool);
  static Result<std::unique_ptr<AtomicFile>> Open(const std::filesystem::path& path, mode_t mode, bool for_tool);
  Error CommitToolOutput();
  void Discard();

  std::filesystem::path path_;
  std::filesystem::path tmp_path_;
  int fd_ = -1;
  Error failed_;
  bool done_ = false;
  bool for_tool_ = false;
};

// Whether a file name is one of the temporary names AtomicFile gives
// (".<stem>.tmp-<12 hex digits><extension>").
bool IsTemporaryName(std::string_view name);

// How long a temporary file must have gone unmodified before it counts as
// left behind: another command working on the same folder may still be
// writing a younger one.
inline constexpr std::chrono::seconds kStaleTemporaryAge{3600};

// Removes the temporary files in `folder` (not below it) that were last
// modified at least `min_age` ago; returns how many went. A missing folder
// has none.
Result<int> RemoveStaleTemporaries(const std::filesystem::path& folder,
                                   std::chrono::seconds min_age = kStaleTemporaryAge);

// Replaces `path` with `data` atomically.
Error WriteFileAtomic(const std::filesystem::path& path, std::string_view data, mode_t mode = 0666);

// Replaces `path` with what `produce` writes through `write`; a failure of
// `produce` (or of a write) leaves the target untouched. Streams: the content
// is never held whole in memory.
Error WriteFileAtomic(const std::filesystem::path& path,
                      const std::function<Error(const std::function<Error(std::string_view)>& write)>& produce,
                      mode_t mode = 0666);

}  // namespace vantorelm::utils
