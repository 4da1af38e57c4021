#include "core/pkg/utils/atomic_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <random>

#include "core/pkg/utils/os.h"

namespace vantorelm::utils {

namespace {

std::filesystem::path FolderOf(const std::filesystem::path& path) {
  auto parent = path.parent_path();
  return parent.empty() ? std::filesystem::path(".") : parent;
}

std::string RandomSuffix() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  return fmt::format("{:012x}", rng() & 0xffffffffffffULL);
}

}  // namespace

AtomicFile::AtomicFile(std::filesystem::path path, std::filesystem::path tmp, int fd)
    : path_(std::move(path)), tmp_path_(std::move(tmp)), fd_(fd) {}

Result<std::unique_ptr<AtomicFile>> AtomicFile::Create(const std::filesystem::path& path, mode_t mode) {
  if (path.filename().empty()) return Unexpected(Errorf("atomic write of {}: no file name", path.string()));
  std::filesystem::path folder = FolderOf(path);
  // O_EXCL with a random name instead of mkstemp: the kernel applies the umask
  // to `mode`, which mkstemp's fixed 0600 would not.
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::filesystem::path tmp = folder / fmt::format(".{}.tmp-{}", path.filename().string(), RandomSuffix());
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0) return std::unique_ptr<AtomicFile>(new AtomicFile(path, std::move(tmp), fd));
    if (errno != EEXIST) return Unexpected(ErrnoError("create temporary file in", folder, errno));
  }
  return Unexpected(Errorf("create temporary file in {}: no free name", folder.string()));
}

AtomicFile::~AtomicFile() {
  if (!done_) Discard();
}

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
  if (failed_) return failed_;
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      failed_ = ErrnoError("write", tmp_path_, errno);
      return failed_;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Error AtomicFile::Commit() {
  if (done_) return Errorf("commit {}: file already closed", path_.string());
  if (failed_) {
    Discard();
    return failed_;
  }
  Error err;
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
  done_ = true;
  // Make the rename itself durable; the new content is already in place, so a
  // failure here is not reported.
  int dir = ::open(FolderOf(path_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    (void)::fsync(dir);
    ::close(dir);
  }
  return {};
}

Error WriteFileAtomic(const std::filesystem::path& path, std::string_view data, mode_t mode) {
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
  return (*file)->Commit();
}

}  // namespace vantorelm::utils
