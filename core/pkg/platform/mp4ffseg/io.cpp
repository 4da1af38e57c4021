/*
 * Implements the file and memory streams and the helpers that work on any `ReadSeeker`. Both
 * streams keep their own position and work out a new one through `NewPosition`, so they refuse the
 * same seeks. `ReadFull` turns short reads into full ones and decides which end-of-input sentinel
 * a caller sees.
 */
#include "core/pkg/platform/mp4ffseg/io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vantorelm::mp4ffseg {

const utils::Error kErrEOF = utils::Error::Sentinel("EOF");
const utils::Error kErrUnexpectedEOF = utils::Error::Sentinel("unexpected EOF");

utils::Error ReadFull(ReadSeeker& r, std::span<uint8_t> buf) {
  size_t done = 0;
  while (done < buf.size()) {
    auto n = r.Read(buf.subspan(done));
    if (!n) return n.error();
    // With 2 bytes left and 8 asked for, the first read gives 2 and the next 0, so the end counts
    // as unexpected. An empty buffer never gets here and succeeds.
    if (*n == 0) return done == 0 ? kErrEOF : kErrUnexpectedEOF;
    done += *n;
  }
  return {};
}

utils::Result<int64_t> Tell(ReadSeeker& r) { return r.Seek(0, Whence::kCurrent); }

utils::Result<int64_t> StreamSize(ReadSeeker& r) {
  auto here = Tell(r);
  if (!here) return here;
  auto end = r.Seek(0, Whence::kEnd);
  if (!end) return end;
  auto back = r.Seek(*here, Whence::kStart);
  if (!back) return utils::Unexpected(back.error());
  return *end;
}

namespace {
utils::Result<int64_t> NewPosition(int64_t pos, int64_t size, int64_t offset, Whence whence) {
  int64_t base = whence == Whence::kStart ? 0 : whence == Whence::kCurrent ? pos : size;
  int64_t next = 0;
  // The checked addition catches a large offset from the current position or the end, where a
  // plain signed sum would be undefined.
  if (__builtin_add_overflow(base, offset, &next) || next < 0) {
    return utils::Unexpected(utils::NewError("seek: negative or overflowing position"));
  }
  return next;
}
}  // namespace

utils::Result<std::unique_ptr<FileReadSeeker>> FileReadSeeker::Open(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int e = errno;
    // Wrapping the sentinel lets callers test for a missing file with `utils::Is`.
    if (e == ENOENT) return utils::Unexpected(utils::Errorf("open {}: {}", path, utils::kErrNotFound));
    return utils::Unexpected(utils::NewError(fmt::format("open {}: {}", path, std::strerror(e))));
  }
  return std::unique_ptr<FileReadSeeker>(new FileReadSeeker(fd, path));
}

FileReadSeeker::~FileReadSeeker() { ::close(fd_); }

utils::Result<size_t> FileReadSeeker::Read(std::span<uint8_t> buf) {
  for (;;) {
    // The offset is passed in, so the descriptor's own position stays unused and `pos_` alone says
    // where the stream stands.
    ssize_t n = ::pread(fd_, buf.data(), buf.size(), pos_);
    if (n < 0) {
      if (errno == EINTR) continue;
      return utils::Unexpected(utils::NewError(fmt::format("read {}: {}", path_, std::strerror(errno))));
    }
    pos_ += n;
    return static_cast<size_t>(n);
  }
}

utils::Result<int64_t> FileReadSeeker::Seek(int64_t offset, Whence whence) {
  int64_t size = 0;
  if (whence == Whence::kEnd) {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) {
      return utils::Unexpected(utils::NewError(fmt::format("stat {}: {}", path_, std::strerror(errno))));
    }
    size = st.st_size;
  }
  auto next = NewPosition(pos_, size, offset, whence);
  if (!next) return next;
  // Assigned only after the check, so a refused seek leaves the position as it was.
  pos_ = *next;
  return pos_;
}

utils::Result<size_t> MemoryReadSeeker::Read(std::span<uint8_t> buf) {
  // Seeks past the end are allowed, and without this test the unsigned subtraction below would
  // wrap.
  if (pos_ >= static_cast<int64_t>(data_.size())) return size_t{0};
  size_t n = std::min(buf.size(), data_.size() - static_cast<size_t>(pos_));
  std::memcpy(buf.data(), data_.data() + pos_, n);
  pos_ += static_cast<int64_t>(n);
  return n;
}

utils::Result<int64_t> MemoryReadSeeker::Seek(int64_t offset, Whence whence) {
  auto next = NewPosition(pos_, static_cast<int64_t>(data_.size()), offset, whence);
  if (!next) return next;
  pos_ = *next;
  return pos_;
}

}  // namespace vantorelm::mp4ffseg
