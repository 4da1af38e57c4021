/*
 * Every AtomicFile starts in Open, which reserves a randomly named file beside the target, and
 * ends once, either in a rename or in Discard; done_ records that end. Write streams into the open
 * descriptor and remembers its first failure, so Commit cannot publish partial content. A tool's
 * file keeps no descriptor, so its commit reopens whatever the tool left under the temporary name.
 * TemporaryName and IsTemporaryName must agree on the shape of a name, because
 * RemoveStaleTemporaries picks what it deletes by name, file type and age.
 */
#include "core/pkg/utils/atomic_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <random>

#include "core/pkg/utils/os.h"

namespace vantorelm::utils {

namespace {

// A bare name such as "a.txt" has an empty parent path, which open and opendir would refuse, so it
// becomes ".".
std::filesystem::path FolderOf(const std::filesystem::path& path) {
  auto parent = path.parent_path();
  return parent.empty() ? std::filesystem::path(".") : parent;
}

std::string RandomSuffix() {
  // One generator per thread, so concurrent callers need no lock.
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  // The mask keeps 48 bits and the format pads with zeros, so the text has exactly 12 digits:
  // 0xabc gives "000000000abc".
  return fmt::format("{:012x}", rng() & 0xffffffffffffULL);
}

constexpr std::string_view kTemporaryMark = ".tmp-";
// Must equal the width that RandomSuffix prints, or IsTemporaryName stops recognising the names
// made here.
constexpr size_t kSuffixDigits = 12;

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// Makes a rename into the file's folder durable; the new content is already
// in place, so a failure here is not reported.
void SyncFolderOf(const std::filesystem::path& path) {
  int dir = ::open(FolderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    (void)::fsync(dir);
    ::close(dir);
  }
}

// ".<stem>.tmp-<hex><extension>": hidden, recognisable, and ending in the
// target's own extension.
std::string TemporaryName(const std::filesystem::path& path) {
  // "a.tar.gz" gives ".a.tar.tmp-<hex>.gz": only the last extension follows the digits, which is
  // as much as IsTemporaryName accepts there.
  return fmt::format(".{}{}{}{}", path.stem().string(), kTemporaryMark, RandomSuffix(), path.extension().string());
}

}  // namespace

bool IsTemporaryName(std::string_view name) {
  if (name.size() < 2 || name.front() != '.') return false;
  // Searching from the end passes over a mark that is part of the stem.
  const size_t mark = name.rfind(kTemporaryMark);
  // The mark brings its own dot, so a mark at position 0 would leave no separate leading dot.
  if (mark == std::string_view::npos || mark < 1) return false;
  std::string_view rest = name.substr(mark + kTemporaryMark.size());
  if (rest.size() < kSuffixDigits) return false;
  for (char c : rest.substr(0, kSuffixDigits)) {
    if (!IsHex(c)) return false;
  }
  rest.remove_prefix(kSuffixDigits);
  // Nothing more, or one extension.
  return rest.empty() || (rest.front() == '.' && rest.find('.', 1) == std::string_view::npos);
}

// One file that cannot be removed does not stop the sweep. The first such error is returned at the
// end in place of the count, even if other files were removed.
Result<int> RemoveStaleTemporaries(const std::filesystem::path& folder, std::chrono::seconds min_age) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) {
    if (errno == ENOENT) return 0;
    return Unexpected(ErrnoError("open folder", folder, errno));
  }
  // With a present time of 10000 and an age of 3600 the cutoff is 6400: a file modified at 6400
  // goes, one modified at 6401 stays.
  const std::time_t cutoff = std::time(nullptr) - static_cast<std::time_t>(min_age.count());
  int removed = 0;
  Error first;
  while (struct dirent* entry = ::readdir(dir)) {
    if (!IsTemporaryName(entry->d_name)) continue;
    struct stat st {};
    // Links are not followed, so a symbolic link with a matching name fails the regular-file test
    // below and stays.
    if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone meanwhile
    if (!S_ISREG(st.st_mode) || st.st_mtime > cutoff) continue;
    if (::unlinkat(::dirfd(dir), entry->d_name, 0) == 0) {
      ++removed;
    } else if (errno != ENOENT && !first) {
      first = ErrnoError("remove", folder / entry->d_name, errno);
    }
  }
  ::closedir(dir);
  if (first) return Unexpected(first);
  return removed;
}

AtomicFile::AtomicFile(std::filesystem::path path, std::filesystem::path tmp, int fd, bool for_tool)
    : path_(std::move(path)), tmp_path_(std::move(tmp)), fd_(fd), for_tool_(for_tool) {}

Result<std::unique_ptr<AtomicFile>> AtomicFile::Create(const std::filesystem::path& path, mode_t mode) {
  return Open(path, mode, false);
}

Result<std::unique_ptr<AtomicFile>> AtomicFile::CreateForTool(const std::filesystem::path& path, mode_t mode) {
  return Open(path, mode, true);
}

Result<std::unique_ptr<AtomicFile>> AtomicFile::Open(const std::filesystem::path& path, mode_t mode, bool for_tool) {
  if (path.filename().empty()) return Unexpected(Errorf("atomic write of {}: no file name", path.string()));
  std::filesystem::path folder = FolderOf(path);
  // O_EXCL with a random name instead of mkstemp: the kernel applies the umask
  // to `mode`, which mkstemp's fixed 0600 would not. The name is reserved
  // this way also for a tool, which then overwrites the empty file.
  for (int attempt = 0; attempt < 16; ++attempt) {
    // Each attempt draws a new suffix. Only a name collision is worth another attempt; other
    // errors, such as a missing folder, are returned at once.
    std::filesystem::path tmp = folder / TemporaryName(path);
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0) {
      if (for_tool) {
        ::close(fd);
        // Tells Discard that there is no descriptor left to close.
        fd = -1;
      }
      return std::unique_ptr<AtomicFile>(new AtomicFile(path, std::move(tmp), fd, for_tool));
    }
    if (errno != EEXIST) return Unexpected(ErrnoError("create temporary file in", folder, errno));
  }
  return Unexpected(Errorf("create temporary file in {}: no free name", folder.string()));
}

AtomicFile::~AtomicFile() {
  if (!done_) Discard();
}

// Ends the file without touching the target. Setting done_ keeps the destructor from doing this
// again and makes later Write and Commit calls fail.
void AtomicFile::Discard() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  ::unlink(tmp_path_.c_str());
  done_ = true;
}

Error AtomicFile::Write(std::string_view data) {
  if (done_) return Errorf("write {}: file already closed", path_.string());
  if (for_tool_) return Errorf("write {}: the file is written by a tool", path_.string());
  if (failed_) return failed_;
  // write may take fewer bytes than offered: if 4 of 10 are taken, the next round offers the
  // remaining 6.
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      // Interrupted before any byte was taken, so the same bytes are offered again.
      if (errno == EINTR) continue;
      // Kept because a later successful write would leave a gap in the content; Commit checks it
      // too.
      failed_ = ErrnoError("write", tmp_path_, errno);
      return failed_;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Error AtomicFile::Commit() {
  if (done_) return Errorf("commit {}: file already closed", path_.string());
  if (for_tool_) return CommitToolOutput();
  if (failed_) {
    Discard();
    return failed_;
  }
  Error err;
  // The content must reach the disk before the rename, or a crash could leave the target's name on
  // incomplete data. fd_ is cleared before close runs, so Discard does not close the same
  // descriptor again when close fails.
  if (::fsync(fd_) != 0) {
    err = ErrnoError("fsync", tmp_path_, errno);
  } else if (int fd = fd_; fd_ = -1, ::close(fd) != 0) {
    err = ErrnoError("close", tmp_path_, errno);
  } else if (::rename(tmp_path_.c_str(), path_.c_str()) != 0) {
    err = ErrnoError("rename", tmp_path_, errno);
  }
  if (err) {
    Discard();
    return err;
  }
  // The temporary name no longer exists, so the destructor has nothing to discard.
  done_ = true;
  SyncFolderOf(path_);
  return {};
}

Error AtomicFile::CommitToolOutput() {
  // The tool may have replaced our empty file with a new one: open what is
  // there now.
  int fd = ::open(tmp_path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    Error err = ErrnoError("open tool output", tmp_path_, errno);
    Discard();
    return err;
  }
  struct stat st {};
  Error err;
  // Size 0 usually means the tool never wrote to the reserved file, and renaming it would replace
  // a good target with nothing. fsync acts on the file itself, so it also flushes what the tool
  // wrote through its own descriptor.
  if (::fstat(fd, &st) != 0) {
    err = ErrnoError("stat tool output", tmp_path_, errno);
  } else if (!S_ISREG(st.st_mode) || st.st_size == 0) {
    err = Errorf("tool output {} is empty", path_.string());
  } else if (::fsync(fd) != 0) {
    err = ErrnoError("fsync", tmp_path_, errno);
  }
  ::close(fd);
  if (!err && ::rename(tmp_path_.c_str(), path_.c_str()) != 0) err = ErrnoError("rename", tmp_path_, errno);
  if (err) {
    Discard();
    return err;
  }
  done_ = true;
  SyncFolderOf(path_);
  return {};
}

Error WriteFileAtomic(const std::filesystem::path& path, std::string_view data, mode_t mode) {
  // Passes the data as a single chunk to the streaming overload, so both share one path for errors
  // and cleanup.
  return WriteFileAtomic(
      path, [&](const std::function<Error(std::string_view)>& write) { return write(data); }, mode);
}

Error WriteFileAtomic(const std::filesystem::path& path,
                      const std::function<Error(const std::function<Error(std::string_view)>& write)>& produce,
                      mode_t mode) {
  auto file = AtomicFile::Create(path, mode);
  if (!file) return file.error();
  Error err = produce([&](std::string_view chunk) { return (*file)->Write(chunk); });
  if (err) return err;  // the destructor removes the temporary file
  // A write failure that `produce` ignored still surfaces here, since Commit discards a file whose
  // Write failed.
  return (*file)->Commit();
}

}  // namespace vantorelm::utils
