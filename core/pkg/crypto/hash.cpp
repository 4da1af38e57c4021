#include "core/pkg/crypto/hash.h"

#include <openssl/evp.h>
#include <xxhash.h>
#if defined(__x86_64__) || defined(__i386__)
// libxxhash's *_dispatch entry points pick the widest vector unit this CPU has
// (SSE2, AVX2, AVX-512) at run time; the plain ones are built for the baseline
// the distribution targets. Same hash either way.
#define XXH_DISPATCH_DISABLE_REPLACE
#include <xxh_x86dispatch.h>
#endif

#include <memory>

#include "core/pkg/crypto/internal.h"

namespace vantorelm::crypto {

using utils::Error;
using utils::Result;
using utils::Unexpected;

namespace {

#if defined(__x86_64__) || defined(__i386__)
constexpr auto kXxh3Update = &XXH3_64bits_update_dispatch;
#else
constexpr auto kXxh3Update = &XXH3_64bits_update;
#endif

// The buffer of this thread's hashing, kept for its next call: a fresh buffer
// at every call means fresh pages, and read(2) into pages the kernel has yet
// to fault in costs several times the copy into warm ones. Small enough to stay
// in the core's cache between the read and the hash. A nested call (a reader
// that hashes) gets a buffer of its own.
class ThreadBuffer {
 public:
  ThreadBuffer() {
    if (Slot().in_use) {
      own_.resize(internal::kChunkSize);
      return;
    }
    Slot().in_use = true;
    if (Slot().bytes.empty()) Slot().bytes.resize(internal::kChunkSize);
  }
  ~ThreadBuffer() {
    if (own_.empty()) Slot().in_use = false;
  }
  ThreadBuffer(const ThreadBuffer&) = delete;
  ThreadBuffer& operator=(const ThreadBuffer&) = delete;
  std::span<std::uint8_t> get() { return own_.empty() ? std::span<std::uint8_t>(Slot().bytes) : own_; }

 private:
  struct State {
    ByteString bytes;
    bool in_use = false;
  };
  static State& Slot() {
    thread_local State state;
    return state;
  }
  ByteString own_;
};

// Feeds every chunk `read` yields to `update` through this thread's buffer.
template <typename Update>
Error CopyThrough(const internal::ChunkReader& read, Update&& update) {
  ThreadBuffer buffer;
  std::span<std::uint8_t> buf = buffer.get();
  for (;;) {
    auto n = read(buf);
    if (!n) return n.error();
    if (*n == 0) return Error();
    if (Error err = update(ByteView(buf.data(), *n)); err) return err;
  }
}

internal::ChunkReader StreamReader(std::istream& in) {
  return [&in](std::span<std::uint8_t> out) { return internal::ReadChunk(in, out); };
}

}  // namespace

namespace internal {

Result<ByteString> Sha1Of(const ChunkReader& read) {
  struct MdCtxFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
  };
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha1(), nullptr) != 1) {
    return Unexpected(OpensslError("SHA-1 setup"));
  }
  Error err = CopyThrough(read, [&](ByteView chunk) {
    return EVP_DigestUpdate(ctx.get(), chunk.data(), chunk.size()) == 1 ? Error() : OpensslError("SHA-1");
  });
  if (err) return Unexpected(err);
  ByteString digest(kSha1Size);
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest.data(), &size) != 1 || size != kSha1Size) {
    return Unexpected(OpensslError("SHA-1"));
  }
  return digest;
}

}  // namespace internal

Result<ByteString> Sha1HashReader(std::istream& in) { return internal::Sha1Of(StreamReader(in)); }

Result<ByteString> XxHash3Reader(std::istream& in) {
  struct StateFree {
    void operator()(XXH3_state_t* s) const { XXH3_freeState(s); }
  };
  std::unique_ptr<XXH3_state_t, StateFree> state(XXH3_createState());
  if (!state || XXH3_64bits_reset(state.get()) != XXH_OK) {
    return Unexpected(utils::NewError("xxh3: could not set up the hash state"));
  }
  Error err = CopyThrough(StreamReader(in), [&](ByteView chunk) {
    return kXxh3Update(state.get(), chunk.data(), chunk.size()) == XXH_OK
               ? Error()
               : utils::NewError("xxh3: update failed");
  });
  if (err) return Unexpected(err);
  XXH64_hash_t hash = XXH3_64bits_digest(state.get());
  ByteString out(kXxHash3Size);
  for (std::size_t i = 0; i < kXxHash3Size; ++i) {
    out[i] = static_cast<std::uint8_t>(hash >> (8 * (kXxHash3Size - 1 - i)));
  }
  return out;
}

}  // namespace vantorelm::crypto
