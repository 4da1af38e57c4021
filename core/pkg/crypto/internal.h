// Pieces shared by the crypto sources: OpenSSL failure texts, the incremental
// sealer behind Encrypt and EncryptReader, and chunked stream reading. Not part
// of the package's contract.
#pragma once

#include <openssl/evp.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <istream>
#include <memory>
#include <span>
#include <string_view>

#include "core/pkg/crypto/crypto.h"
#include "core/pkg/utils/error.h"

namespace vantorelm::crypto::internal {

// Size of the buffer through which streams are hashed: pieces this small stay
// in the core's cache between the read and the hash.
inline constexpr std::size_t kChunkSize = 64 * 1024;

// "<step>: <OpenSSL's reason>", draining OpenSSL's error queue of this thread.
utils::Error OpensslError(std::string_view step);

// The checks that come before any cipher work, in their fixed order.
utils::Error CheckSealInput(bool data_empty, bool key_empty);

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// Seals a plaintext that arrives in pieces into one blob: nonce, ciphertext of
// every piece in order, tag. The caller lays the blob out; the sealer only
// turns plaintext into ciphertext.
class Sealer {
 public:
  // Sets up AES-GCM with `key` and a nonce drawn from `random`.
  utils::Error Start(ByteView key, const RandomSource& random);
  ByteView Nonce() const { return nonce_; }
  // Replaces the plaintext in `bytes` by its ciphertext.
  utils::Error SealInPlace(std::span<std::uint8_t> bytes);
  // The cipher context, for writing ciphertext straight into a result.
  EVP_CIPHER_CTX* Context() const { return ctx_.get(); }
  utils::Result<std::array<std::uint8_t, kTagSize>> Finish();

 private:
  CipherCtx ctx_;
  std::array<std::uint8_t, kNonceSize> nonce_{};
};

// Reads up to out.size() bytes; returns how many (0 only at the end). A stream
// that is already failed or fails while reading gives a failure.
utils::Result<std::size_t> ReadChunk(std::istream& in, std::span<std::uint8_t> out);

// Fills the span from some source; returns how many bytes (0 only at the end).
using ChunkReader = std::function<utils::Result<std::size_t>(std::span<std::uint8_t>)>;

// SHA-1 of everything `read` yields, through one bounded buffer.
utils::Result<ByteString> Sha1Of(const ChunkReader& read);

}  // namespace vantorelm::crypto::internal
