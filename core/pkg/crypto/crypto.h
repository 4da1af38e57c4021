// Sealed blobs, key derivation and the account's key hierarchy.
//
// Everything the service stores for an account (its keys, album names, share
// passwords, media metadata, search labels, media files and video segments) is
// sealed here on the client with `Encrypt` and opened with `Decrypt`. A sealed
// blob is nonce (12 random bytes) ‖ AES-GCM ciphertext ‖ 16-byte tag, with no
// associated data and no header: the reader knows the key from where the blob
// sits. The key hierarchy below says which key seals what, so that login, sync,
// shares and the media web service all agree. Callers are the login and account
// set-up, the sync engine, the share operations and the REST records.
// Every function is stateless and safe for concurrent use (`BlobOpener` is an
// object of its own); they share only the
// process-wide secure random source (OpenSSL's RAND_bytes). No function writes a
// key, password, plaintext or derived value into a log line or an error text.
//
// Key hierarchy (all keys are 32 bytes; `Hkdf` outputs are 32 bytes):
//   password + e-mail --DerivePreKeys--> stretched key
//     stretched key --Hkdf "encryptionKey"--> encryption key: opens the main key
//     stretched key --Hkdf "authToken"-----> auth token: sent Base64 at login
//   main key (arrives sealed with the encryption key) --Hkdf "indexKey"--> index key
//   index key seals every collection key of the account (default collection,
//     albums, ad-hoc shares, received shares re-sealed on receipt, anonymous
//     uploads) and yields --Hkdf "searchLabelKey"--> the search-label key, which
//     seals every search label and person record
//   default collection key (arrives sealed with the index key) seals the media
//     key of every medium of the account
//   collection key (NewKey) seals the collection's name, its share passwords and
//     the media keys of its members
//   media key (NewKey) seals the medium's metadata and each of its files
//   share password --DeriveShareKeys--> access key (proves the password) and
//     share index key (seals the shared collection key)
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/pkg/utils/error.h"

namespace vantorelm::crypto {

// Plain byte strings; there is no key object.
using ByteString = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// The bytes of a text, for passing texts where byte strings are expected.
inline ByteView AsBytes(std::string_view text) {
  return ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

inline constexpr std::size_t kKeySize = 32;
inline constexpr std::size_t kNonceSize = 12;
inline constexpr std::size_t kTagSize = 16;
// A sealed blob is this much longer than its plaintext.
inline constexpr std::size_t kSealOverhead = kNonceSize + kTagSize;
// Password and share-password stretching refuse fewer rounds than this.
inline constexpr std::uint64_t kMinIterations = 1'000'000;

// Fills the whole span with random bytes, or returns the failure.
using RandomSource = std::function<utils::Error(std::span<std::uint8_t> out)>;

// The process-wide secure random source (RAND_bytes). Production code uses this;
// tests pass their own source to seal with a known nonce.
const RandomSource& SecureRandom();

// The failure of opening a blob whose tag does not match: wrong key, any changed
// byte, or a blob too short to hold a tag. Test with utils::Is.
extern const utils::Error kErrAuthentication;

// Detail of the failure for a key that is not 16, 24 or 32 bytes long
// (utils::As<KeySizeError>).
struct KeySizeError {
  std::size_t size = 0;
};

// HKDF (RFC 5869) over SHA-512 with no salt and the label's bytes as info.
// A base key shorter than 32 bytes fails with "invalid base key length: %d".
// A length of 0 gives an empty string; more than 255 * 64 bytes fails.
utils::Result<ByteString> Hkdf(ByteView base_key, std::string_view label, std::size_t length);

// Seals `data` under `key` with a fresh nonce from `random`. Empty data fails
// with "must not encrypt empty data" (checked before the key), an empty key with
// "must not encrypt with empty key", another bad key length with the key-size
// failure; a failure of the random source is returned unchanged.
utils::Result<ByteString> Encrypt(ByteView data, ByteView key, const RandomSource& random = SecureRandom());

// Encrypt into a buffer the caller keeps: `blob` is replaced by the sealed blob
// and its capacity is reused, so sealing large buffers one after another maps
// no fresh memory once the buffer is large enough. Fails as Encrypt does, and
// when `data` lies inside `blob`'s storage; on failure `blob` is empty.
utils::Error EncryptInto(ByteView data, ByteView key, ByteString& blob, const RandomSource& random = SecureRandom());

// Opens a sealed blob. A key that is not 16, 24 or 32 bytes long (also an empty
// key) fails with the key-size failure before the blob is looked at; a blob
// shorter than 12 bytes fails with "invalid data to decrypt"; anything that does
// not authenticate fails with kErrAuthentication and releases no plaintext.
utils::Result<ByteString> Decrypt(ByteView blob, ByteView key);

// Decrypt into a buffer the caller keeps: `plain` is replaced by the plaintext
// and its capacity is reused. Fails as Decrypt does, and when `blob` lies
// inside `plain`'s storage; on failure `plain` is empty and whatever was opened
// of a blob that did not authenticate has been wiped.
utils::Error DecryptInto(ByteView blob, ByteView key, ByteString& plain);

// One key that opens many blobs, each as `Decrypt` with that key opens it (the
// same results and failures): a pull opens thousands of records with one
// collection key, and the cipher is then set up for the key once instead of
// for every blob. The one stateful object here: not safe for concurrent use;
// its cipher state, the key's schedule included, is wiped when it ends.
class BlobOpener {
 public:
  // Fails as Decrypt does for a key that is not 16, 24 or 32 bytes long.
  static utils::Result<BlobOpener> New(ByteView key);
  BlobOpener(BlobOpener&&) noexcept;
  BlobOpener& operator=(BlobOpener&&) noexcept;
  ~BlobOpener();
  utils::Result<ByteString> Decrypt(ByteView blob);

 private:
  struct State;
  explicit BlobOpener(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// The three values stretched from an account password.
struct PreKeys {
  ByteString stretched_key;   // PBKDF2 output; source of the two below
  ByteString encryption_key;  // opens the account's main key
  ByteString auth_token;      // proves the password at login (send EncodeBase64 of it)
};

// PBKDF2-HMAC-SHA512 of the password salted with SHA-512 of the e-mail exactly as
// passed (no trimming, no case folding), `iterations` rounds, 32 bytes; then the
// encryption key and the auth token by Hkdf. Fewer than 1,000,000 iterations
// fail with "not enough iterations: %d".
utils::Result<PreKeys> DerivePreKeys(std::string_view email, std::string_view password, std::uint64_t iterations);

// 30 characters drawn uniformly (no modulo bias) from digits, lower-case and
// upper-case ASCII letters. A failure of the random source gives no text.
utils::Result<std::string> NewTextSecret(const RandomSource& random = SecureRandom());

// A fresh 32-byte key: every collection key and every media key is made so.
utils::Result<ByteString> NewKey(const RandomSource& random = SecureRandom());

// The account's keys as the client holds them after login.
struct AccountKeys {
  ByteString main_key;                // setting mainKey
  ByteString index_key;               // setting indexKey
  ByteString search_label_key;        // setting labelKey
  ByteString default_collection_key;  // setting defaultCollectionKey
};

// Opens the login answer's wrapped main key with the encryption key, derives the
// index and search-label keys, and opens the wrapped default collection key with
// the index key. A failure names the key that could not be opened and wraps the
// cause (kErrAuthentication for a wrong password's encryption key).
utils::Result<AccountKeys> OpenAccountKeys(ByteView encryption_key, ByteView wrapped_main_key,
                                           ByteView wrapped_default_collection_key);

// index key = Hkdf(main key, "indexKey", 32).
utils::Result<ByteString> DeriveIndexKey(ByteView main_key);

// search-label key = Hkdf(index key, "searchLabelKey", 32); derived at start
// when a logged-in account has none stored.
utils::Result<ByteString> DeriveSearchLabelKey(ByteView index_key);

// The keys a share password yields.
struct ShareKeys {
  ByteString access_key;       // sent with a new share and when a link is opened
  ByteString share_index_key;  // seals the shared collection key
};

// The salt of every share-password stretching: 32 bytes, the same for every
// share and every client (SHA-256 of a fixed text, built on each call).
ByteString ShareSalt();

// Stretches a share password with PBKDF2-HMAC-SHA512 over ShareSalt() and
// `iterations` rounds (fewer than 1,000,000 fail with "not enough iterations:
// %d") into the share secret, then access key = Hkdf(secret, "authToken") and
// share index key = Hkdf(secret, "indexKey"). The secret itself is wiped.
utils::Result<ShareKeys> DeriveShareKeys(std::string_view share_password, std::uint64_t iterations);

// Standard Base64 (RFC 4648 alphabet, with padding, no line breaks).
std::string EncodeBase64(ByteView data);

// The inverse of EncodeBase64; text that is not padded standard Base64 fails
// with "illegal base64 data".
utils::Result<ByteString> DecodeBase64(std::string_view text);

}  // namespace vantorelm::crypto
