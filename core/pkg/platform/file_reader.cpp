/*
 * Opens local originals for reading and serves their bytes through readers with a common contract:
 * Read returns 0 at the end, Seek moves the position, and failures come back as values. The
 * path-based factories go through OpenReadOnly, which hands a checked descriptor to the reader
 * that then owns it. An fd_ of -1 marks a closed FileReader, and its methods test for that before
 * touching the descriptor. BufferReadSeeker offers the same reading and seeking over bytes held in
 * memory.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/pkg/platform/readers.h"
#include "core/pkg/utils/slog.h"

namespace vantorelm::platform {

namespace {

// The error number is an argument because calls made in between could overwrite errno. ENOENT
// alone gets kErrNotFound, so callers can tell a missing file from other failures.
utils::Error OsError(std::string_view op, std::string_view path, int err) {
  std::string text = fmt::format("{} {}: {}", op, path, std::strerror(err));
  if (err == ENOENT) return utils::Error(std::move(text), utils::kErrNotFound);
  return utils::NewError(std::move(text));
}

// Opening never blocks (a named pipe with a media name would wait for a
// writer for ever), and only a regular file is read: a pipe, socket or device
// put where an original was is refused.
utils::Result<int> OpenReadOnly(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return utils::Unexpected(OsError("open", path, errno));
  struct stat st {};
  // Asking the descriptor, not the path, makes the type check hold for the very file that will be
  // read, even if the path is replaced meanwhile.
  if (::fstat(fd, &st) != 0) {
    // close may change errno, so the cause is saved first.
    const int err = errno;
    ::close(fd);
    return utils::Unexpected(OsError("stat", path, err));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return utils::Unexpected(NotARegularFile(path));
  }
  return fd;
}

}  // namespace

// stat follows symbolic links: a link to a folder is kFolder and a dangling link is kMissing.
// Missing is an answer here, while a failure such as EACCES is an error.
utils::Result<LocalFileKind> ExamineLocalFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    const int err = errno;
    // ENOTDIR: a step of the path is a file, as in an archive path.
    if (err == ENOENT || err == ENOTDIR || err == ELOOP) return LocalFileKind::kMissing;
    return utils::Unexpected(utils::NewError(fmt::format("cannot read {}: {}", path, std::strerror(err))));
  }
  if (S_ISREG(st.st_mode)) return LocalFileKind::kRegular;
  if (S_ISDIR(st.st_mode)) return LocalFileKind::kFolder;
  return LocalFileKind::kOther;
}

utils::Error NotARegularFile(const std::string& path) {
  return utils::NewError(fmt::format("not a regular file: {}", path));
}

// A missing path passes this check, so callers still have to handle a failing open.
utils::Error CheckLocalMediaFile(const std::string& path) {
  auto kind = ExamineLocalFile(path);
  if (!kind) return kind.error();
  if (*kind == LocalFileKind::kFolder || *kind == LocalFileKind::kOther) return NotARegularFile(path);
  return {};
}

FileReader::~FileReader() {
  if (fd_ >= 0) ::close(fd_);
}

// May deliver fewer bytes than asked for; 0 means the end of the file. A read interrupted by a
// signal is tried again.
utils::Result<size_t> FileReader::Read(char* buf, size_t size) {
  if (fd_ < 0) return utils::Unexpected(utils::NewError(fmt::format("read {}: file already closed", name_)));
  while (true) {
    ssize_t n = ::read(fd_, buf, size);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return utils::Unexpected(OsError("read", name_, errno));
  }
}

utils::Error FileReader::Close() {
  if (fd_ < 0) return utils::NewError(fmt::format("close {}: file already closed", name_));
  int fd = fd_;
  // Cleared before closing, so that neither the destructor nor a second call can close a number
  // the system has since given to another file.
  fd_ = -1;
  // The descriptor is gone after close() whatever it reports, so no retry.
  if (::close(fd) != 0 && errno != EINTR) return OsError("close", name_, errno);
  return {};
}

// Unlike Close, this may be repeated, and it drops an error from closing.
utils::Error FileReader::Release() {
  if (fd_ >= 0) (void)Close();
  return {};
}

utils::Error FileReader::Reset() { return utils::ErrorOf(Seek(0, media::Whence::kStart)); }

// Gives -1 once closed or when fstat fails; the read position does not move.
int64_t FileReader::Size() {
  struct stat st{};
  if (fd_ < 0 || ::fstat(fd_, &st) != 0) return -1;
  return static_cast<int64_t>(st.st_size);
}

// A position past the end is accepted, and the next Read then returns 0.
utils::Result<int64_t> FileReader::Seek(int64_t offset, media::Whence whence) {
  if (fd_ < 0) return utils::Unexpected(utils::NewError(fmt::format("seek {}: file already closed", name_)));
  int w = whence == media::Whence::kStart ? SEEK_SET : whence == media::Whence::kCurrent ? SEEK_CUR : SEEK_END;
  off_t pos = ::lseek(fd_, static_cast<off_t>(offset), w);
  if (pos < 0) return utils::Unexpected(OsError("seek", name_, errno));
  return static_cast<int64_t>(pos);
}

utils::Result<std::unique_ptr<FileReader>> NewFileReader(const std::string& path) {
  auto fd = OpenReadOnly(path);
  if (!fd) return utils::Unexpected(fd.error());
  return std::unique_ptr<FileReader>(new FileReader(path, *fd));
}

utils::Result<std::unique_ptr<PathReadCloserSizer>> NewPathReadCloserSizer(const std::string& path) {
  auto fd = OpenReadOnly(path);
  if (!fd) return utils::Unexpected(fd.error());
  return std::unique_ptr<PathReadCloserSizer>(new PathReadCloserSizer(path, *fd));
}

utils::Result<std::unique_ptr<IosCopyingReader>> NewIosCopyingReader(const std::string& url,
                                                                    const std::string& path) {
  auto file = NewFileReader(path);
  if (!file) return utils::Unexpected(file.error());
  return std::unique_ptr<IosCopyingReader>(new IosCopyingReader(url, path, std::move(*file)));
}

// Deletes the file at path_ even when closing failed. A second call finds nothing to remove and
// returns a kErrNotFound error.
utils::Error IosCopyingReader::Release() {
  utils::DefaultLogger().Debug("releasing ios reader", {{"file", file_->Name()}});
  if (file_->Fd() >= 0) (void)file_->Close();
  if (::unlink(path_.c_str()) != 0) return OsError("remove", path_, errno);
  return {};
}

// Looks at the path, so it still works after the reader is closed; a failure gives 0, not -1 as in
// FileReader.
int64_t IosCopyingReader::Size() {
  struct stat st{};
  if (::stat(path_.c_str(), &st) != 0) return 0;
  return static_cast<int64_t>(st.st_size);
}

utils::Result<size_t> BufferReadSeeker::Read(char* buf, size_t size) {
  // Seek may have left pos_ past the end; without this test the unsigned subtraction below would
  // wrap. With 10 bytes, pos_ 7 and size 8, n is 3 and pos_ becomes 10.
  if (pos_ >= static_cast<int64_t>(data_.size())) return size_t{0};
  size_t n = std::min(size, data_.size() - static_cast<size_t>(pos_));
  std::memcpy(buf, data_.data() + pos_, n);
  pos_ += static_cast<int64_t>(n);
  return n;
}

utils::Result<int64_t> BufferReadSeeker::Seek(int64_t offset, media::Whence whence) {
  int64_t base = whence == media::Whence::kStart ? 0 : whence == media::Whence::kCurrent ? pos_ : Size();
  int64_t pos = base + offset;
  // A refused seek leaves pos_ unchanged.
  if (pos < 0) return utils::Unexpected(utils::NewError("seek: negative position"));
  pos_ = pos;
  return pos_;
}

// Copies at most limit bytes and leaves closing the input to the caller. A limit of 0 or less
// gives an empty reader without reading.
utils::Result<std::unique_ptr<BufferReadSeeker>> GetBufferReadSeeker(media::ReadCloserWithSize& in, int64_t limit) {
  std::string data;
  if (limit > 0) {
    char buf[64 * 1024];
    while (static_cast<int64_t>(data.size()) < limit) {
      // With a limit of 100000 and full reads, the requests are 65536 and then 34464 bytes.
      size_t want = static_cast<size_t>(std::min<int64_t>(sizeof buf, limit - static_cast<int64_t>(data.size())));
      auto n = in.Read(buf, want);
      if (!n) return utils::Unexpected(utils::Errorf("failed to read: {}", n.error()));
      if (*n == 0) break;
      data.append(buf, *n);
    }
  }
  return std::make_unique<BufferReadSeeker>(std::move(data));
}

}  // namespace vantorelm::platform
