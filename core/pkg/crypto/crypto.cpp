#include "core/pkg/crypto/crypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <climits>
#include <limits>

#include "core/pkg/crypto/internal.h"

namespace vantorelm::crypto {

using utils::Error;
using utils::Result;
using utils::Unexpected;

const Error kErrAuthentication = Error::Sentinel("cipher: message authentication failed");

namespace {

constexpr std::size_t kSha512Size = 64;
// HKDF can expand to at most 255 hash lengths.
constexpr std::size_t kMaxHkdfLength = 255 * kSha512Size;
// The base of the share salt; changing it breaks every existing share link.
constexpr std::string_view kShareSaltText = "vantorelm share password salt";
constexpr std::string_view kTextSecretAlphabet = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
constexpr std::size_t kTextSecretLength = 30;
// OpenSSL's update calls take an int length.
constexpr std::size_t kMaxUpdate = 1u << 30;

// Wipes key material that only lives for the length of one call.
void Wipe(ByteString& bytes) {
  if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
  bytes.clear();
}

struct KdfFree {
  void operator()(EVP_KDF* kdf) const { EVP_KDF_free(kdf); }
};
struct KdfCtxFree {
  void operator()(EVP_KDF_CTX* ctx) const { EVP_KDF_CTX_free(ctx); }
};

// Runs an OpenSSL KDF ("HKDF", "PBKDF2") with the given parameters.
Result<ByteString> DeriveKdf(const char* name, OSSL_PARAM* params, std::size_t length) {
  std::unique_ptr<EVP_KDF, KdfFree> kdf(EVP_KDF_fetch(nullptr, name, nullptr));
  if (!kdf) return Unexpected(internal::OpensslError(name));
  std::unique_ptr<EVP_KDF_CTX, KdfCtxFree> ctx(EVP_KDF_CTX_new(kdf.get()));
  if (!ctx) return Unexpected(internal::OpensslError(name));
  ByteString out(length);
  if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) {
    Wipe(out);
    return Unexpected(internal::OpensslError(name));
  }
  return out;
}

// An octet-string parameter; OpenSSL wants a non-null pointer even for no bytes.
OSSL_PARAM OctetParam(const char* key, ByteView bytes) {
  static const std::uint8_t kNothing = 0;
  const void* data = bytes.empty() ? &kNothing : bytes.data();
  return OSSL_PARAM_construct_octet_string(key, const_cast<void*>(data), bytes.size());
}

OSSL_PARAM DigestParam(const char* digest) {
  return OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>(digest), 0);
}

Result<ByteString> Pbkdf2Sha512(ByteView password, ByteView salt, std::uint64_t iterations) {
  if (iterations < kMinIterations) {
    return Unexpected(utils::Errorf("not enough iterations: {}", iterations));
  }
  // pkcs5 = 1 turns off the SP 800-132 lower bounds; our own minimum is higher.
  int pkcs5 = 1;
  std::array<OSSL_PARAM, 6> params = {
      OctetParam(OSSL_KDF_PARAM_PASSWORD, password),
      OctetParam(OSSL_KDF_PARAM_SALT, salt),
      OSSL_PARAM_construct_uint64(OSSL_KDF_PARAM_ITER, &iterations),
      DigestParam("SHA512"),
      OSSL_PARAM_construct_int(OSSL_KDF_PARAM_PKCS5, &pkcs5),
      OSSL_PARAM_construct_end(),
  };
  return DeriveKdf("PBKDF2", params.data(), kKeySize);
}

Result<ByteString> Digest(const EVP_MD* md, ByteView data) {
  ByteString out(EVP_MAX_MD_SIZE);
  unsigned int size = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &size, md, nullptr) != 1) {
    return Unexpected(internal::OpensslError("digest"));
  }
  out.resize(size);
  return out;
}

const EVP_CIPHER* GcmCipher(std::size_t key_size) {
  struct CipherFree {
    void operator()(EVP_CIPHER* c) const { EVP_CIPHER_free(c); }
  };
  using Cipher = std::unique_ptr<EVP_CIPHER, CipherFree>;
  // Fetched once: fetching on every call costs more than sealing a small blob.
  static const Cipher k128(EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr));
  static const Cipher k192(EVP_CIPHER_fetch(nullptr, "AES-192-GCM", nullptr));
  static const Cipher k256(EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr));
  switch (key_size) {
    case 16:
      return k128.get();
    case 24:
      return k192.get();
    case 32:
      return k256.get();
    default:
      return nullptr;
  }
}

Error KeySizeFailure(std::size_t size) {
  return Error::WithDetail(fmt::format("invalid AES key size: {}", size), KeySizeError{size});
}

// A cipher context set up for AES-GCM with `key` (and no nonce yet).
Result<internal::CipherCtx> NewGcm(ByteView key, bool encrypt) {
  if (key.size() != 16 && key.size() != 24 && key.size() != 32) return Unexpected(KeySizeFailure(key.size()));
  const EVP_CIPHER* cipher = GcmCipher(key.size());
  if (cipher == nullptr) return Unexpected(internal::OpensslError("AES-GCM unavailable"));
  internal::CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_CipherInit_ex(ctx.get(), cipher, nullptr, key.data(), nullptr, encrypt ? 1 : 0) != 1) {
    return Unexpected(internal::OpensslError("AES-GCM setup"));
  }
  return ctx;
}

// Runs EVP_CipherUpdate over any length, in pieces OpenSSL's int can hold.
// `out` may be `in` itself (GCM works in place).
bool CipherUpdate(EVP_CIPHER_CTX* ctx, std::uint8_t* out, ByteView in) {
  std::size_t done = 0;
  while (done < in.size()) {
    std::size_t piece = std::min(in.size() - done, kMaxUpdate);
    int written = 0;
    if (EVP_CipherUpdate(ctx, out + done, &written, in.data() + done, static_cast<int>(piece)) != 1 ||
        static_cast<std::size_t>(written) != piece) {
      return false;
    }
    done += piece;
  }
  return true;
}

// Fresh storage of a large result is mapped page by page as it is written; at
// 4 KiB a page, faulting in 64 MiB costs several times the cipher itself.
// Asking for huge pages over the 2 MiB blocks the storage spans cuts the
// faults 512-fold. Only advice: where the kernel has none, nothing changes.
void AdviseHugePages(std::uint8_t* data, std::size_t size) {
  constexpr std::uintptr_t kHuge = 2 * 1024 * 1024;
  if (size < 2 * kHuge) return;
  auto begin = (reinterpret_cast<std::uintptr_t>(data) + kHuge - 1) & ~(kHuge - 1);
  auto end = (reinterpret_cast<std::uintptr_t>(data) + size) & ~(kHuge - 1);
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

// Writes a result of known length into a caller's buffer from its start:
// first over the bytes the buffer already holds (their old content is dead),
// then by appending within its capacity. Growing a vector by resize() would
// zero-fill every byte the cipher then overwrites; instead each appended piece
// is copied in and run through the cipher in place while it is still in this
// core's cache. A buffer that already has the result's size is written straight
// through and never grows.
class OutputBuffer {
 public:
  OutputBuffer(ByteString& out, std::size_t total) : out_(out) {
    const bool fresh = out_.capacity() < total;
    if (fresh) out_.clear();  // nothing worth copying into the new storage
    if (out_.size() > total) out_.resize(total);
    out_.reserve(total);
    if (fresh) AdviseHugePages(out_.data(), total);
  }

  void Put(ByteView bytes) {
    std::size_t over = Overwritable(bytes.size());
    std::copy_n(bytes.begin(), over, out_.begin() + static_cast<std::ptrdiff_t>(at_));
    out_.insert(out_.end(), bytes.begin() + static_cast<std::ptrdiff_t>(over), bytes.end());
    at_ += bytes.size();
  }

  // Writes what the cipher makes of `in`.
  bool Transform(EVP_CIPHER_CTX* ctx, ByteView in) {
    constexpr std::size_t kPiece = 64 * 1024;
    std::size_t over = Overwritable(in.size());
    if (!CipherUpdate(ctx, out_.data() + at_, in.first(over))) return false;
    at_ += over;
    for (std::size_t done = over; done < in.size();) {
      std::size_t piece = std::min(in.size() - done, kPiece);
      out_.insert(out_.end(), in.begin() + static_cast<std::ptrdiff_t>(done),
                  in.begin() + static_cast<std::ptrdiff_t>(done + piece));
      if (!CipherUpdate(ctx, out_.data() + at_, ByteView(out_.data() + at_, piece))) return false;
      at_ += piece;
      done += piece;
    }
    return true;
  }

 private:
  std::size_t Overwritable(std::size_t n) const { return std::min(n, out_.size() - at_); }

  ByteString& out_;
  std::size_t at_ = 0;
};

// Whether `bytes` lie inside the storage `buffer` owns (its capacity, not only
// its size): the *Into forms refuse to overwrite their own input.
bool Overlaps(ByteView bytes, const ByteString& buffer) {
  if (bytes.empty() || buffer.capacity() == 0) return false;
  auto begin = reinterpret_cast<std::uintptr_t>(buffer.data());
  auto end = begin + buffer.capacity();
  auto first = reinterpret_cast<std::uintptr_t>(bytes.data());
  return first < end && first + bytes.size() > begin;
}

}  // namespace

namespace internal {

Error OpensslError(std::string_view step) {
  unsigned long code = ERR_get_error();
  std::string reason;
  if (code != 0) {
    std::array<char, 256> buf{};
    ERR_error_string_n(code, buf.data(), buf.size());
    reason = buf.data();
  }
  ERR_clear_error();
  if (reason.empty()) return Error(std::string(step) + " failed");
  return Error(fmt::format("{}: {}", step, reason));
}

Error CheckSealInput(bool data_empty, bool key_empty) {
  if (data_empty) return utils::NewError("must not encrypt empty data");
  if (key_empty) return utils::NewError("must not encrypt with empty key");
  return Error();
}

Error Sealer::Start(ByteView key, const RandomSource& random) {
  auto ctx = NewGcm(key, true);
  if (!ctx) return ctx.error();
  ctx_ = std::move(*ctx);
  if (Error err = random(nonce_); err) return err;
  if (EVP_EncryptInit_ex(ctx_.get(), nullptr, nullptr, nullptr, nonce_.data()) != 1) {
    return OpensslError("AES-GCM nonce");
  }
  return Error();
}

Error Sealer::SealInPlace(std::span<std::uint8_t> bytes) {
  if (!CipherUpdate(ctx_.get(), bytes.data(), bytes)) return OpensslError("AES-GCM seal");
  return Error();
}

Result<std::array<std::uint8_t, kTagSize>> Sealer::Finish() {
  int written = 0;
  std::array<std::uint8_t, kTagSize> tag{};
  if (EVP_EncryptFinal_ex(ctx_.get(), tag.data(), &written) != 1 || written != 0 ||
      EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize), tag.data()) != 1) {
    return Unexpected(OpensslError("AES-GCM seal"));
  }
  ctx_.reset();
  return tag;
}

Result<std::size_t> ReadChunk(std::istream& in, std::span<std::uint8_t> out) {
  if (in.eof()) return 0;
  if (in.fail()) return Unexpected(utils::NewError("error reading stream: stream is not readable"));
  try {
    in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(out.size()));
  } catch (const std::exception& e) {
    return Unexpected(utils::NewError(fmt::format("error reading stream: {}", e.what())));
  }
  if (in.bad()) return Unexpected(utils::NewError("error reading stream"));
  return static_cast<std::size_t>(in.gcount());
}

}  // namespace internal

const RandomSource& SecureRandom() {
  static const RandomSource kSource = [](std::span<std::uint8_t> out) -> Error {
    std::size_t done = 0;
    while (done < out.size()) {
      std::size_t piece = std::min<std::size_t>(out.size() - done, INT_MAX);
      if (RAND_bytes(out.data() + done, static_cast<int>(piece)) != 1) {
        return internal::OpensslError("secure random source");
      }
      done += piece;
    }
    return Error();
  };
  return kSource;
}

Result<ByteString> Hkdf(ByteView base_key, std::string_view label, std::size_t length) {
  if (base_key.size() < kKeySize) {
    return Unexpected(utils::Errorf("invalid base key length: {}", base_key.size()));
  }
  if (length == 0) return ByteString();
  if (length > kMaxHkdfLength) {
    return Unexpected(utils::Errorf("hkdf: output length {} exceeds the limit of {} bytes", length, kMaxHkdfLength));
  }
  // No salt parameter: HKDF then extracts with a salt of one hash length of zeros.
  std::array<OSSL_PARAM, 4> params = {
      DigestParam("SHA512"),
      OctetParam(OSSL_KDF_PARAM_KEY, base_key),
      OctetParam(OSSL_KDF_PARAM_INFO, AsBytes(label)),
      OSSL_PARAM_construct_end(),
  };
  return DeriveKdf("HKDF", params.data(), length);
}

Result<ByteString> Encrypt(ByteView data, ByteView key, const RandomSource& random) {
  ByteString blob;
  if (Error err = EncryptInto(data, key, blob, random); err) return Unexpected(err);
  return blob;
}

Error EncryptInto(ByteView data, ByteView key, ByteString& blob, const RandomSource& random) {
  if (Overlaps(data, blob)) return utils::NewError("encrypt: the output buffer overlaps the data");
  Error err = [&]() -> Error {
    if (Error err = internal::CheckSealInput(data.empty(), key.empty()); err) return err;
    internal::Sealer sealer;
    if (Error err = sealer.Start(key, random); err) return err;
    OutputBuffer out(blob, data.size() + kSealOverhead);
    out.Put(sealer.Nonce());
    if (!out.Transform(sealer.Context(), data)) return internal::OpensslError("AES-GCM seal");
    auto tag = sealer.Finish();
    if (!tag) return tag.error();
    out.Put(*tag);
    return Error();
  }();
  // A piece of plaintext may have been copied in when the cipher failed.
  if (err) Wipe(blob);
  return err;
}

Result<ByteString> Decrypt(ByteView blob, ByteView key) {
  ByteString plain;
  if (Error err = DecryptInto(blob, key, plain); err) return Unexpected(err);
  return plain;
}

namespace {

// Opens `blob` on a context set up for its key; any nonce and state of an
// earlier blob is replaced. `plain` may hold part of the plaintext on failure.
Error OpenOn(EVP_CIPHER_CTX* ctx, ByteView blob, ByteString& plain) {
  if (blob.size() < kNonceSize) return utils::NewError("invalid data to decrypt");
  if (blob.size() < kSealOverhead) return kErrAuthentication;
  ByteView nonce = blob.first(kNonceSize);
  ByteView sealed = blob.subspan(kNonceSize, blob.size() - kSealOverhead);
  ByteView tag = blob.last(kTagSize);
  if (EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data()) != 1) {
    return internal::OpensslError("AES-GCM nonce");
  }
  std::array<std::uint8_t, 16> rest{};  // GCM releases nothing at the end; room for the call's output
  int written = 0;
  bool ok = OutputBuffer(plain, sealed.size()).Transform(ctx, sealed) &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize),
                                const_cast<std::uint8_t*>(tag.data())) == 1 &&
            EVP_DecryptFinal_ex(ctx, rest.data(), &written) == 1 && written == 0;
  if (!ok) {
    ERR_clear_error();
    return kErrAuthentication;
  }
  return Error();
}

}  // namespace

Error DecryptInto(ByteView blob, ByteView key, ByteString& plain) {
  if (Overlaps(blob, plain)) return utils::NewError("decrypt: the output buffer overlaps the blob");
  Error err = [&]() -> Error {
    auto ctx = NewGcm(key, false);
    if (!ctx) return ctx.error();
    return OpenOn(ctx->get(), blob, plain);
  }();
  // The plaintext only counts as a result once the tag has been checked; what
  // was opened of a blob that did not authenticate is wiped.
  if (err) Wipe(plain);
  return err;
}

struct BlobOpener::State {
  internal::CipherCtx ctx;
};

BlobOpener::BlobOpener(std::unique_ptr<State> state) : state_(std::move(state)) {}
BlobOpener::BlobOpener(BlobOpener&&) noexcept = default;
BlobOpener& BlobOpener::operator=(BlobOpener&&) noexcept = default;
BlobOpener::~BlobOpener() = default;

Result<BlobOpener> BlobOpener::New(ByteView key) {
  auto ctx = NewGcm(key, false);
  if (!ctx) return Unexpected(ctx.error());
  return BlobOpener(std::make_unique<State>(State{std::move(*ctx)}));
}

Result<ByteString> BlobOpener::Decrypt(ByteView blob) {
  ByteString plain;
  if (Error err = OpenOn(state_->ctx.get(), blob, plain)) {
    Wipe(plain);
    return Unexpected(err);
  }
  return plain;
}

Result<PreKeys> DerivePreKeys(std::string_view email, std::string_view password, std::uint64_t iterations) {
  auto salt = Digest(EVP_sha512(), AsBytes(email));
  if (!salt) return Unexpected(salt.error());
  auto stretched = Pbkdf2Sha512(AsBytes(password), *salt, iterations);
  if (!stretched) return Unexpected(stretched.error());
  PreKeys keys;
  keys.stretched_key = std::move(*stretched);
  auto encryption_key = Hkdf(keys.stretched_key, "encryptionKey", kKeySize);
  if (!encryption_key) {
    Wipe(keys.stretched_key);
    return Unexpected(encryption_key.error());
  }
  keys.encryption_key = std::move(*encryption_key);
  auto auth_token = Hkdf(keys.stretched_key, "authToken", kKeySize);
  if (!auth_token) {
    Wipe(keys.stretched_key);
    Wipe(keys.encryption_key);
    return Unexpected(auth_token.error());
  }
  keys.auth_token = std::move(*auth_token);
  return keys;
}

Result<std::string> NewTextSecret(const RandomSource& random) {
  // Bytes at or above 248 (= 4 * 62) are dropped so that every index is equally
  // likely; about 3% of draws are rejected.
  constexpr unsigned kLimit = 256 - 256 % kTextSecretAlphabet.size();
  std::string secret;
  secret.reserve(kTextSecretLength);
  std::array<std::uint8_t, 64> pool{};
  while (secret.size() < kTextSecretLength) {
    if (Error err = random(pool); err) {
      OPENSSL_cleanse(pool.data(), pool.size());
      OPENSSL_cleanse(secret.data(), secret.size());
      return Unexpected(err);
    }
    for (std::uint8_t b : pool) {
      if (b >= kLimit) continue;
      secret.push_back(kTextSecretAlphabet[b % kTextSecretAlphabet.size()]);
      if (secret.size() == kTextSecretLength) break;
    }
  }
  OPENSSL_cleanse(pool.data(), pool.size());
  return secret;
}

Result<ByteString> NewKey(const RandomSource& random) {
  ByteString key(kKeySize);
  if (Error err = random(key); err) return Unexpected(err);
  return key;
}

Result<ByteString> DeriveIndexKey(ByteView main_key) { return Hkdf(main_key, "indexKey", kKeySize); }

Result<ByteString> DeriveSearchLabelKey(ByteView index_key) { return Hkdf(index_key, "searchLabelKey", kKeySize); }

Result<AccountKeys> OpenAccountKeys(ByteView encryption_key, ByteView wrapped_main_key,
                                    ByteView wrapped_default_collection_key) {
  AccountKeys keys;
  auto main_key = Decrypt(wrapped_main_key, encryption_key);
  if (!main_key) return Unexpected(utils::Errorf("could not open main key: {}", main_key.error()));
  keys.main_key = std::move(*main_key);
  auto index_key = DeriveIndexKey(keys.main_key);
  if (!index_key) return Unexpected(utils::Errorf("could not derive index key: {}", index_key.error()));
  keys.index_key = std::move(*index_key);
  auto label_key = DeriveSearchLabelKey(keys.index_key);
  if (!label_key) return Unexpected(utils::Errorf("could not derive search label key: {}", label_key.error()));
  keys.search_label_key = std::move(*label_key);
  auto default_key = Decrypt(wrapped_default_collection_key, keys.index_key);
  if (!default_key) {
    return Unexpected(utils::Errorf("could not open default collection key: {}", default_key.error()));
  }
  keys.default_collection_key = std::move(*default_key);
  return keys;
}

ByteString ShareSalt() {
  // SHA-256 cannot fail on a constant input short of a broken library, in which
  // case the derivations fail on their own digest calls anyway.
  ByteString salt(kKeySize);
  unsigned int size = 0;
  EVP_Digest(kShareSaltText.data(), kShareSaltText.size(), salt.data(), &size, EVP_sha256(), nullptr);
  return salt;
}

Result<ShareKeys> DeriveShareKeys(std::string_view share_password, std::uint64_t iterations) {
  auto secret = Pbkdf2Sha512(AsBytes(share_password), ShareSalt(), iterations);
  if (!secret) return Unexpected(secret.error());
  ShareKeys keys;
  auto access_key = Hkdf(*secret, "authToken", kKeySize);
  auto index_key = access_key ? Hkdf(*secret, "indexKey", kKeySize) : Result<ByteString>();
  Wipe(*secret);
  if (!access_key) return Unexpected(access_key.error());
  if (!index_key) {
    Wipe(*access_key);
    return Unexpected(index_key.error());
  }
  keys.access_key = std::move(*access_key);
  keys.share_index_key = std::move(*index_key);
  return keys;
}

std::string EncodeBase64(ByteView data) {
  std::string out(4 * ((data.size() + 2) / 3), '\0');
  std::size_t done_in = 0;
  std::size_t done_out = 0;
  // EVP_EncodeBlock takes an int length; whole groups of 3 bytes keep the pieces
  // free of inner padding.
  constexpr std::size_t kPiece = (INT_MAX / 4 / 3) * 3;
  while (done_in < data.size()) {
    std::size_t piece = std::min(data.size() - done_in, kPiece);
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + done_out), data.data() + done_in,
                            static_cast<int>(piece));
    done_in += piece;
    done_out += static_cast<std::size_t>(n);
  }
  out.resize(done_out);
  return out;
}

Result<ByteString> DecodeBase64(std::string_view text) {
  auto illegal = [] { return Unexpected(utils::NewError("illegal base64 data")); };
  if (text.size() % 4 != 0 || text.size() > static_cast<std::size_t>(INT_MAX)) return illegal();
  std::size_t padding = 0;
  if (!text.empty() && text.back() == '=') padding = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
  for (std::size_t i = 0; i < text.size() - padding; ++i) {
    char c = text[i];
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
    if (!ok) return illegal();
  }
  ByteString out(text.size() / 4 * 3);
  int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return illegal();
  out.resize(static_cast<std::size_t>(n) - padding);
  return out;
}

}  // namespace vantorelm::crypto
