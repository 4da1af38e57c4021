/*
 * Gives the cache one stream interface over two sources. OpenCacheFile opens a descriptor and
 * hands it to a CacheFile, which owns it until Close, Release or destruction; BytesReader only
 * keeps a position in bytes that stay with the caller. Failed system calls pass through
 * ErrnoError, which keeps a missing file apart from other causes.
 */
#include "core/pkg/cache/streams.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vantorelm::cache::internal {

namespace {

// The platform's file readers live in a package that builds on this one, so
// the cache keeps its own small reader.
class CacheFile : public media::ReadCloserWithSize, public media::Seeker {
 public:
  CacheFile(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  ~CacheFile() override {
    if (fd_ >= 0) ::close(fd_);
  }
  CacheFile(const CacheFile&) = delete;
  CacheFile& operator=(const CacheFile&) = delete;

  utils::Result<size_t> Read(char* buf, size_t size) override {
    if (fd_ < 0) return utils::Unexpected(utils::Errorf("read {}: file already closed", path_));
    for (;;) {
      // A read broken off by a signal is tried again. A count of 0 means the end of the file, and
      // a count below size is passed on as it is.
      ssize_t n = ::read(fd_, buf, size);
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) return utils::Unexpected(ErrnoError("read", path_, errno));
    }
  }
  utils::Error Close() override {
    if (fd_ < 0) return utils::Errorf("close {}: file already closed", path_);
    int rc = ::close(fd_);
    // Cleared even when close reports an error, so that the destructor can't close the number
    // again after it was reused for another file.
    fd_ = -1;
    return rc == 0 ? utils::Error() : ErrnoError("close", path_, errno);
  }
  // Unlike Close, may be called repeatedly and drops the close error.
  utils::Error Release() override {
    if (fd_ >= 0) (void)Close();
    return {};
  }
  utils::Error Reset() override {
    auto r = Seek(0, media::Whence::kStart);
    return r ? utils::Error() : r.error();
  }
  // Gives -1 when the file is closed or can't be queried.
  int64_t Size() override {
    struct stat st {};
    if (fd_ < 0 || ::fstat(fd_, &st) != 0) return -1;
    return st.st_size;
  }
  utils::Result<int64_t> Seek(int64_t offset, media::Whence whence) override {
    int w = whence == media::Whence::kStart ? SEEK_SET : whence == media::Whence::kCurrent ? SEEK_CUR : SEEK_END;
    off_t r = ::lseek(fd_, offset, w);
    if (r < 0) return utils::Unexpected(ErrnoError("seek", path_, errno));
    return static_cast<int64_t>(r);
  }

 private:
  std::string path_;
  int fd_;
};

}  // namespace

utils::Error ErrnoError(std::string_view op, std::string_view path, int err) {
  if (err == ENOENT) return utils::Errorf("{} {}: {}", op, path, utils::kErrNotFound);
  return utils::Errorf("{} {}: {}", op, path, std::strerror(err));
}

utils::Result<std::unique_ptr<media::ReadCloserWithSize>> OpenCacheFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return utils::Unexpected(ErrnoError("open", path, errno));
  return std::make_unique<CacheFile>(path, fd);
}

utils::Result<size_t> BytesReader::Read(char* buf, size_t size) {
  // Seek may leave the position behind the end; without this check the subtraction below would
  // wrap around.
  if (pos_ >= static_cast<int64_t>(data_.size())) return 0;
  // With 5 bytes, position 3 and size 10, this copies 2.
  size_t n = std::min(size, data_.size() - static_cast<size_t>(pos_));
  std::memcpy(buf, data_.data() + pos_, n);
  pos_ += static_cast<int64_t>(n);
  return n;
}

utils::Result<int64_t> BytesReader::Seek(int64_t offset, media::Whence whence) {
  // From the end of 5 bytes, offset -2 gives position 3. A negative result is refused and leaves
  // the position unchanged.
  int64_t base = whence == media::Whence::kStart ? 0 : whence == media::Whence::kCurrent ? pos_ : Size();
  if (base + offset < 0) return utils::Unexpected(utils::NewError("seek: negative position"));
  pos_ = base + offset;
  return pos_;
}

}  // namespace vantorelm::cache::internal
