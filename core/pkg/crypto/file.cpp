#include "core/pkg/crypto/file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <openssl/crypto.h>

#include "core/pkg/crypto/internal.h"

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

}  // namespace

Result<ByteString> EncryptReader(std::istream& in, ByteView key, const RandomSource& random) {
  std::size_t size_hint = RemainingSize(in);
  ByteString buf(internal::kChunkSize);
  // Wipes the plaintext left in the read buffer on every path out.
  struct Wiper {
    ByteString& b;
    ~Wiper() { OPENSSL_cleanse(b.data(), b.size()); }
  } wiper{buf};

  auto n = internal::ReadChunk(in, buf);
  if (!n) return Unexpected(n.error());
  if (Error err = internal::CheckSealInput(*n == 0, key.empty()); err) return Unexpected(err);
  internal::Sealer sealer;
  if (Error err = sealer.Start(key, random, size_hint); err) return Unexpected(err);
  while (*n > 0) {
    if (Error err = sealer.Update(ByteView(buf.data(), *n)); err) return Unexpected(err);
    n = internal::ReadChunk(in, buf);
    if (!n) return Unexpected(n.error());
  }
  return sealer.Finish();
}

Result<std::uint64_t> EncryptReaderTo(std::istream& in, ByteView key, std::ostream& out,
                                      const RandomSource& random) {
  ByteString buf(internal::kChunkSize);
  struct Wiper {
    ByteString& b;
    ~Wiper() { OPENSSL_cleanse(b.data(), b.size()); }
  } wiper{buf};
  std::uint64_t written = 0;
  auto emit = [&](const ByteString& bytes) -> Error {
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) return utils::NewError("error writing sealed data");
    written += bytes.size();
    return Error();
  };

  auto n = internal::ReadChunk(in, buf);
  if (!n) return Unexpected(n.error());
  if (Error err = internal::CheckSealInput(*n == 0, key.empty()); err) return Unexpected(err);
  internal::Sealer sealer;
  if (Error err = sealer.Start(key, random, 0); err) return Unexpected(err);
  while (*n > 0) {
    if (Error err = sealer.Update(ByteView(buf.data(), *n)); err) return Unexpected(err);
    if (Error err = emit(sealer.TakeOutput()); err) return Unexpected(err);
    n = internal::ReadChunk(in, buf);
    if (!n) return Unexpected(n.error());
  }
  auto tail = sealer.Finish();
  if (!tail) return Unexpected(tail.error());
  if (Error err = emit(*tail); err) return Unexpected(err);
  out.flush();
  if (!out) return Unexpected(utils::NewError("error writing sealed data"));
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
