/*
 * Splits an MP4 into fragmented segments through `RunWithLogger` and then copies the display
 * matrix of the source's first video track into the init segment. To find the matrix, nested box
 * walks go from the top level through moov and trak to tkhd and hdlr, in the source and the init
 * file alike. Every walk shares the one stream position, so each callback has to leave it at the
 * end of the box it was given. The patch needs the init file on disk, so it runs after
 * segmentation.
 */
#include "core/pkg/platform/mp4ffseg/mp4_fragmenter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>

#include "core/pkg/platform/mp4ffseg/bytes.h"

namespace vantorelm::mp4ffseg {
namespace {

using Clock = std::chrono::steady_clock;
// Nine 32-bit values, copied as raw bytes without being interpreted.
constexpr int64_t kMatrixSize = 36;

utils::Duration Since(Clock::time_point t) {
  return std::chrono::duration_cast<utils::Duration>(Clock::now() - t);
}

struct boxHeader {
  uint64_t size = 0;
  std::string typ;
  int64_t headLen = 8;
  int64_t startPos = 0;
  int64_t End() const {
    uint64_t end = static_cast<uint64_t>(startPos) + size;
    return end > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                            : static_cast<int64_t>(end);
  }
};

// On success the stream stands right behind the header, at the first child or payload byte, which
// is where `WalkChildren` has to start.
utils::Result<boxHeader> readBoxHeader(ReadSeeker& r) {
  boxHeader h;
  auto pos = Tell(r);
  if (!pos) return utils::Unexpected(pos.error());
  h.startPos = *pos;
  std::array<uint8_t, 8> b{};
  if (auto err = ReadFull(r, b)) return utils::Unexpected(err);
  h.size = GetU32(b.data());
  h.typ.assign(reinterpret_cast<const char*>(b.data() + 4), 4);
  if (h.size == 1) {
    // The first 8 bytes were already read, so an end here lies inside a header. Passing on
    // `kErrEOF` would make it look like a clean end between boxes.
    if (auto err = ReadFull(r, b)) return utils::Unexpected(utils::Is(err, kErrEOF) ? kErrUnexpectedEOF : err);
    h.size = GetU64(b.data());
    h.headLen = 16;
  }
  // A box shorter than its own header would send the walk backwards.
  if (h.size != 0 && h.size < static_cast<uint64_t>(h.headLen)) {
    return utils::Unexpected(utils::NewError(
        fmt::format("box {:?} at {} declares size {} smaller than its header", h.typ, h.startPos, h.size)));
  }
  return h;
}

utils::Error skipBox(ReadSeeker& r, const boxHeader& h) {
  // For size 0 `End()` would be the start of the box itself, so the end of the stream is used
  // instead. The other target is absolute, so a callback may read inside the box before skipping
  // it.
  auto p = h.size == 0 ? r.Seek(0, Whence::kEnd) : r.Seek(h.End(), Whence::kStart);
  return p ? utils::Error() : p.error();
}

// Moves the shared position. The callers here ask for 4 or 36 bytes, so the allocation does not
// depend on sizes in the file.
utils::Result<std::vector<uint8_t>> readAt(ReadSeeker& r, int64_t offset, size_t n) {
  if (auto p = r.Seek(offset, Whence::kStart); !p) return utils::Unexpected(p.error());
  std::vector<uint8_t> out(n);
  if (auto err = ReadFull(r, out)) return utils::Unexpected(err);
  return out;
}

utils::Error writeAt(int fd, int64_t offset, std::span<const uint8_t> bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    // `pwrite` may write less than asked, so the loop goes on from `done`. It leaves the
    // descriptor's position alone.
    ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done, offset + static_cast<int64_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return utils::NewError(std::strerror(errno));
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

// A file descriptor as a stream, for walking the init segment opened for writing.
class FdReadSeeker : public ReadSeeker {
 public:
  // Does not take ownership: whoever opened the descriptor closes it.
  explicit FdReadSeeker(int fd) : fd_(fd) {}
  utils::Result<size_t> Read(std::span<uint8_t> buf) override {
    for (;;) {
      ssize_t n = ::read(fd_, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return utils::Unexpected(utils::NewError(std::strerror(errno)));
      return static_cast<size_t>(n);
    }
  }
  utils::Result<int64_t> Seek(int64_t offset, Whence whence) override {
    int w = whence == Whence::kStart ? SEEK_SET : whence == Whence::kCurrent ? SEEK_CUR : SEEK_END;
    off_t p = ::lseek(fd_, offset, w);
    if (p < 0) return utils::Unexpected(utils::NewError(std::strerror(errno)));
    return static_cast<int64_t>(p);
  }

 private:
  int fd_;
};

// Works from the deepest directory upwards until one exists, then creates the missing ones on the
// way back: for "a/b/c" with only "a" present, "a/b" is made before "a/b/c".
utils::Error MakeDirs(const std::string& path) {
  if (path.empty()) return {};
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return utils::NewError(fmt::format("mkdir {}: not a directory", path));
  }
  auto slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (auto err = MakeDirs(path.substr(0, slash))) return err;
  }
  // `EEXIST` is accepted because another process may create the directory after the `stat`, and
  // because with a trailing slash the recursive call has already made it.
  if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) {
    return utils::NewError(fmt::format("mkdir {}: {}", path, std::strerror(errno)));
  }
  return {};
}

// Reads children of the box `parent` (positioned behind its header) until its end.
template <typename F>
utils::Error WalkChildren(ReadSeeker& r, const boxHeader& parent, F&& fn) {
  for (;;) {
    auto pos = Tell(r);
    if (!pos) return pos.error();
    // A child that runs past its parent also ends the walk here.
    if (*pos >= parent.End()) return {};
    auto h = readBoxHeader(r);
    if (!h) return h.error();
    if (auto err = fn(*h)) return err;
  }
}

}  // namespace

utils::Result<int64_t> findVideoTkhdMatrixOffset(ReadSeeker& r) {
  if (auto p = r.Seek(0, Whence::kStart); !p) return utils::Unexpected(p.error());
  for (;;) {
    auto top = readBoxHeader(r);
    if (!top) {
      // `kErrEOF` means the input ended between boxes, so every top-level box was passed. A header
      // cut short keeps its own error.
      if (utils::Is(top.error(), kErrEOF)) return utils::Unexpected(utils::NewError("no moov found"));
      return utils::Unexpected(top.error());
    }
    if (top->typ != "moov") {
      if (auto err = skipBox(r, *top)) return utils::Unexpected(err);
      continue;
    }
    std::optional<int64_t> found;
    utils::Error err = WalkChildren(r, *top, [&](const boxHeader& child) -> utils::Error {
      if (found || child.typ != "trak") return skipBox(r, child);
      bool is_video = false;
      std::optional<boxHeader> tkhd;
      utils::Error terr = WalkChildren(r, child, [&](const boxHeader& c) -> utils::Error {
        if (c.typ == "tkhd") {
          // Only the header is kept, because the handler that tells whether this is a video track
          // sits in another box. The decision waits until the whole trak is walked.
          tkhd = c;
          return skipBox(r, c);
        }
        if (c.typ != "mdia") return skipBox(r, c);
        return WalkChildren(r, c, [&](const boxHeader& m) -> utils::Error {
          if (m.typ != "hdlr") return skipBox(r, m);
          // The handler type follows 4 bytes of version and flags and 4 more bytes of the payload.
          auto type = readAt(r, m.startPos + m.headLen + 8, 4);
          if (!type) return type.error();
          if (std::memcmp(type->data(), "vide", 4) == 0) is_video = true;
          return skipBox(r, m);
        });
      });
      if (terr) return terr;
      // The inner walk has already used up this trak, so the outer one goes on with the next box.
      if (!is_video || !tkhd) return {};
      auto version = readAt(r, tkhd->startPos + tkhd->headLen, 4);
      if (!version) return version.error();
      // Version 1 stores two times and the duration in 8 bytes instead of 4, which adds 12. A
      // version 0 tkhd at 200 with an 8-byte header has its matrix at 200 + 8 + 40 = 248, and the
      // box must reach at least 284.
      int64_t off = tkhd->startPos + tkhd->headLen + ((*version)[0] == 1 ? 52 : 40);
      if (tkhd->End() < off + kMatrixSize) return utils::NewError("tkhd too small for matrix");
      found = off;
      // Stop walking: jump to the end of the movie box.
      auto p = r.Seek(top->End(), Whence::kStart);
      return p ? utils::Error() : p.error();
    });
    if (err) return utils::Unexpected(err);
    if (found) return *found;
    // Only the first moov is searched.
    return utils::Unexpected(utils::NewError("no video trak in moov"));
  }
}

// Overwrites 36 bytes with 36 others, so no box size in the init file changes. The source matrix
// is read before the init file is opened, so a source error leaves that file untouched.
utils::Error PatchInitVideoMatrixFromSource(ReadSeeker& src, const std::string& initPath) {
  auto src_off = findVideoTkhdMatrixOffset(src);
  if (!src_off) return utils::Errorf("source: {}", src_off.error());
  auto matrix = readAt(src, *src_off, kMatrixSize);
  if (!matrix) return utils::Errorf("read src matrix: {}", matrix.error());
  int fd = ::open(initPath.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return utils::Errorf("open init: {}", utils::NewError(std::strerror(errno)));
  FdReadSeeker init(fd);
  utils::Error err;
  if (auto p = init.Seek(0, Whence::kStart); !p) {
    // The offset is looked up again in the init file, since its tkhd may lie elsewhere or have
    // another version. Failures are kept in `err` instead of returned, so that the descriptor is
    // closed on every path.
    err = p.error();
  } else if (auto off = findVideoTkhdMatrixOffset(init); !off) {
    err = utils::Errorf("init: {}", off.error());
  } else if (auto werr = writeAt(fd, *off, *matrix)) {
    err = utils::Errorf("write init matrix: {}", werr);
  }
  ::close(fd);
  return err;
}

utils::Result<std::vector<Segment>> SplitMP4ToFMP4(ReadSeeker& r, const std::string& prefix, uint32_t targetMs) {
  auto t0 = Clock::now();
  // This also creates the parents: for the prefix "out/a" it makes "out", where "out/a_0000.mp4"
  // is patched later.
  if (auto err = MakeDirs(prefix)) return utils::Unexpected(err);
  utils::Logger logger = utils::DefaultLogger();
  auto segments = RunWithLogger(r, prefix, targetMs, logger);
  if (!segments) return segments;
  logger.Debug("[SplitMP4ToFMP4] segmentation done", {{"segments", segments->size()}, {"duration", Since(t0)}});
  if (auto p = r.Seek(0, Whence::kStart); !p) return utils::Unexpected(p.error());
  auto patch_start = Clock::now();
  // A patch error fails the whole call although segmentation is done, for example when no video
  // trak is found.
  if (auto err = PatchInitVideoMatrixFromSource(r, prefix + "_0000.mp4")) return utils::Unexpected(err);
  logger.Debug("[SplitMP4ToFMP4] init patch done", {{"duration", Since(patch_start)}, {"total", Since(t0)}});
  return segments;
}

}  // namespace vantorelm::mp4ffseg
