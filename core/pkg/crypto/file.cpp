#include "core/pkg/crypto/file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <thread>

#include <openssl/crypto.h>

#include "core/pkg/crypto/internal.h"
#include "core/pkg/utils/recover.h"

namespace vantorelm::crypto {

using utils::Error;
using utils::Result;
using utils::Unexpected;

namespace {

// Closes the descriptor on every path out of Sha1HashFile.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// How far the stream can still be read, when it can tell (0 when it can't).
std::size_t RemainingSize(std::istream& in) {
  if (!in) return 0;
  std::istream::pos_type at = in.tellg();
  if (at == std::istream::pos_type(-1)) {
    in.clear(in.rdstate() & ~std::ios::failbit);
    return 0;
  }
  in.seekg(0, std::ios::end);
  std::istream::pos_type end = in.tellg();
  in.seekg(at);
  if (!in || end == std::istream::pos_type(-1) || end < at) {
    in.clear();
    in.seekg(at);
    return 0;
  }
  return static_cast<std::size_t>(end - at);
}

// Hands out a stream's content chunk by chunk. Once the stream has filled a
// whole chunk, a second thread reads the following chunks ahead into the other
// buffers while the caller works on the one it holds, so reading (a copy out
// of the page cache, often as slow as the cipher) and sealing overlap. The
// stream is only touched by that thread until it has been joined, which
// happens at the end of the stream, on a read failure, or in the destructor.
// Every byte the buffers held is wiped in the destructor.
class ReadAhead {
 public:
  explicit ReadAhead(std::istream& in) : in_(in) {}
  ~ReadAhead() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
    for (std::size_t i = 0; i < kBuffers; ++i) {
      if (used_[i] > 0) OPENSSL_cleanse(buffers_[i].get(), used_[i]);
    }
  }
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  // The next chunk, valid until the next call; empty at the end of the stream.
  Result<std::span<std::uint8_t>> Next() {
    if (ended_) return std::span<std::uint8_t>();
    auto result = Take();
    if (!result || result->empty()) ended_ = true;
    return result;
  }

 private:
  Result<std::span<std::uint8_t>> Take() {
    if (!thread_.joinable()) {
      if (!buffers_[0]) buffers_[0] = Allocate();
      // Until a chunk has filled the buffer the stream may be about to end: no
      // thread for short streams.
      if (!filled_once_ || !StartReader()) {
        auto n = Read(0);
        if (!n) return Unexpected(n.error());
        filled_once_ = *n == kChunk;
        return std::span<std::uint8_t>(buffers_[0].get(), *n);
      }
    }
    std::unique_lock lock(mu_);
    if (held_) {
      free_.push_back(*held_);
      held_.reset();
      cv_.notify_all();
    }
    cv_.wait(lock, [&] { return !ready_.empty(); });
    Chunk chunk = std::move(ready_.front());
    ready_.pop_front();
    if (!chunk.size) return Unexpected(chunk.size.error());
    if (*chunk.size == 0) return std::span<std::uint8_t>();
    held_ = chunk.buffer;
    return std::span<std::uint8_t>(buffers_[chunk.buffer].get(), *chunk.size);
  }

  // 1 MiB pieces keep the read calls few; three of them let one wait filled
  // while the reader fills another and the caller seals the third.
  static constexpr std::size_t kChunk = 1 << 20;
  static constexpr std::size_t kBuffers = 3;
  static constexpr std::size_t kAlignment = 4096;

  struct AlignedFree {
    void operator()(std::uint8_t* p) const { ::operator delete[](p, std::align_val_t(kAlignment)); }
  };
  using Buffer = std::unique_ptr<std::uint8_t[], AlignedFree>;

  struct Chunk {
    std::size_t buffer = 0;
    Result<std::size_t> size;
  };

  // Starts the reading thread with the other buffers free and the first one
  // held by the caller; false when no thread can be had, and the caller reads
  // on.
  bool StartReader() {
    if (no_thread_) return false;
    for (std::size_t i = 1; i < kBuffers; ++i) {
      if (!buffers_[i]) buffers_[i] = Allocate();
      free_.push_back(i);
    }
    try {
      thread_ = std::thread([this] { Run(); });
    } catch (const std::system_error&) {
      free_.clear();
      no_thread_ = true;
      return false;
    }
    held_ = 0;
    return true;
  }

  static Buffer Allocate() {
    return Buffer(static_cast<std::uint8_t*>(::operator new[](kChunk, std::align_val_t(kAlignment))));
  }

  // Reads into buffer `i`; a fault other than the stream's own failures ends
  // the read as a failure instead of the thread.
  Result<std::size_t> Read(std::size_t i) {
    Result<std::size_t> n = 0;
    std::string fault;
    if (!utils::RunRecovered([&] { n = internal::ReadChunk(in_, std::span<std::uint8_t>(buffers_[i].get(), kChunk)); },
                             &fault)) {
      n = Unexpected(utils::NewError(fmt::format("error reading stream: {}", fault)));
    }
    // A failed read may have left bytes anywhere in the buffer.
    used_[i] = n ? std::max(used_[i], *n) : kChunk;
    return n;
  }

  void Run() {
    for (;;) {
      std::size_t i = 0;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return stop_ || !free_.empty(); });
        if (stop_) return;
        i = free_.front();
        free_.pop_front();
      }
      Result<std::size_t> n = Read(i);
      bool last = !n || *n == 0;
      {
        std::lock_guard lock(mu_);
        ready_.push_back(Chunk{i, std::move(n)});
      }
      cv_.notify_all();
      if (last) return;
    }
  }

  std::istream& in_;
  std::array<Buffer, kBuffers> buffers_;
  std::array<std::size_t, kBuffers> used_{};  // written by the reader, read after the join
  bool filled_once_ = false;
  bool no_thread_ = false;
  bool ended_ = false;  // the end or a failure was handed out; nothing follows
  std::optional<std::size_t> held_;  // the buffer the caller holds
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::size_t> free_;
  std::deque<Chunk> ready_;
  bool stop_ = false;
  std::thread thread_;
};

// Seals everything `in` yields and hands the blob to `emit` in order: nonce,
// ciphertext chunk by chunk, tag. An empty stream and the key are checked after
// the first read, as Encrypt checks them.
Error SealStream(std::istream& in, ByteView key, const RandomSource& random,
                 const std::function<Error(ByteView)>& emit) {
  ReadAhead chunks(in);
  auto chunk = chunks.Next();
  if (!chunk) return chunk.error();
  if (Error err = internal::CheckSealInput(chunk->empty(), key.empty()); err) return err;
  internal::Sealer sealer;
  if (Error err = sealer.Start(key, random); err) return err;
  if (Error err = emit(sealer.Nonce()); err) return err;
  while (!chunk->empty()) {
    if (Error err = sealer.SealInPlace(*chunk); err) return err;
    if (Error err = emit(*chunk); err) return err;
    chunk = chunks.Next();
    if (!chunk) return chunk.error();
  }
  auto tag = sealer.Finish();
  if (!tag) return tag.error();
  return emit(*tag);
}

}  // namespace

Result<ByteString> EncryptReader(std::istream& in, ByteView key, const RandomSource& random) {
  ByteString blob;
  std::size_t size_hint = RemainingSize(in);
  if (size_hint > 0) blob.reserve(size_hint + kSealOverhead);
  Error err = SealStream(in, key, random, [&](ByteView bytes) {
    blob.insert(blob.end(), bytes.begin(), bytes.end());
    return Error();
  });
  if (err) return Unexpected(err);
  return blob;
}

Result<std::uint64_t> EncryptReaderTo(std::istream& in, ByteView key, std::ostream& out,
                                      const RandomSource& random) {
  std::uint64_t written = 0;
  // A file stream that fails leaves the system's reason in errno (a full
  // disk, a quota); a stream in memory leaves none.
  auto failed = [] {
    return utils::NewError(errno != 0 ? fmt::format("error writing sealed data: {}", std::strerror(errno))
                                      : std::string("error writing sealed data"));
  };
  Error err = SealStream(in, key, random, [&](ByteView bytes) -> Error {
    errno = 0;
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) return failed();
    written += bytes.size();
    return Error();
  });
  if (err) return Unexpected(err);
  errno = 0;
  out.flush();
  if (!out) return Unexpected(failed());
  return written;
}

Result<ByteString> Sha1HashFile(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    int e = errno;
    std::string text = fmt::format("open {}: {}", path, std::strerror(e));
    return Unexpected(e == ENOENT ? Error(std::move(text), utils::kErrNotFound) : Error(std::move(text)));
  }
  return internal::Sha1Of([&](std::span<std::uint8_t> out) -> Result<std::size_t> {
    for (;;) {
      ssize_t n = ::read(fd.get(), out.data(), out.size());
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno == EINTR) continue;
      return Unexpected(utils::NewError(fmt::format("read {}: {}", path, std::strerror(errno))));
    }
  });
}

}  // namespace vantorelm::crypto
