/*
 * Seals short texts and key blobs for storage with a random key kept in a file in the
 * configuration folder, outside the database. Sealed values carry a marker in front, a prefix for
 * text and magic bytes for blobs, and the open methods return anything without it unchanged, so
 * plain and sealed values can share a column. Sealing may create the key file; opening never does.
 * Both go through LocalSealer::Key, which loads the key once and then serves it from memory.
 */
#include "core/pkg/db/secrets.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>

#include "core/pkg/crypto/crypto.h"
#include "core/pkg/utils/atomic_file.h"
#include "core/pkg/utils/home.h"

namespace vantorelm::db {

const Error kErrNoSealingKey = Error::Sentinel("no sealing key");

namespace {

crypto::ByteView View(const Blob& b) { return crypto::ByteView(b.data(), b.size()); }

Error ErrnoError(std::string_view step, const std::filesystem::path& p, int err) {
  return utils::NewError(fmt::format("{} {}: {}", step, p.string(), std::strerror(err)));
}

// The key file as written: exactly 32 bytes, readable by its owner only.
Result<std::optional<Blob>> ReadKeyFile(const std::filesystem::path& path) {
  // O_NOFOLLOW makes the open fail when the file itself is a symbolic link; only a missing file
  // counts as "no key yet".
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<Blob>();
    return utils::Unexpected(ErrnoError("error opening sealing key", path, errno));
  }
  // One byte of room beyond the key exposes a file that is too long: it reads as 33 bytes and
  // fails the length check instead of passing as its first 32.
  Blob key(crypto::kKeySize + 1);
  ssize_t n = ::read(fd, key.data(), key.size());
  // Saved at once, because close may overwrite errno.
  int read_errno = errno;
  ::close(fd);
  if (n < 0) return utils::Unexpected(ErrnoError("error reading sealing key", path, read_errno));
  if (static_cast<size_t>(n) != crypto::kKeySize) {
    return utils::Unexpected(Error(fmt::format("invalid sealing key in {}", path.string()), kErrNoSealingKey));
  }
  key.resize(crypto::kKeySize);
  return std::optional<Blob>(std::move(key));
}

}  // namespace

std::filesystem::path DefaultConfigFolder() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  // A relative XDG_CONFIG_HOME is ignored, as the XDG specification asks. With no home folder
  // either, the result is an empty path, which LocalSealer::Key reports as an error.
  if (xdg != nullptr && xdg[0] == '/') return std::filesystem::path(xdg) / "vantorelm";
  const std::string home = utils::UserHomeFolder();
  if (!home.empty()) return std::filesystem::path(home) / ".config" / "vantorelm";
  return {};
}

// Covers a missing key file, one of the wrong length, and a key that fails to authenticate the
// data. Other read failures, such as denied permission, do not match.
bool IsWrongSealingKey(const Error& err) {
  return utils::Is(err, kErrNoSealingKey) || utils::Is(err, crypto::kErrAuthentication);
}

bool IsSealedSetting(std::string_view stored) { return stored.starts_with(kSealedSettingPrefix); }

bool IsSealedBlob(const Blob& stored) {
  // The size test must come first, or memcmp would read past the end of a blob shorter than the
  // magic.
  return stored.size() >= kSealedBlobMagic.size() &&
         std::memcmp(stored.data(), kSealedBlobMagic.data(), kSealedBlobMagic.size()) == 0;
}

LocalSealer::LocalSealer(std::filesystem::path folder) : folder_(std::move(folder)) {}

// The mutex is held through the file work, so threads sharing this sealer cannot create keys side
// by side. Failures are not remembered: the next call tries the file again.
Result<Blob> LocalSealer::Key(bool create) {
  std::lock_guard lock(mu_);
  if (key_) return *key_;
  if (folder_.empty()) return utils::Unexpected(utils::NewError("no configuration folder for the sealing key"));
  std::filesystem::path path = key_path();
  auto existing = ReadKeyFile(path);
  if (!existing) return utils::Unexpected(existing.error());
  if (*existing) {
    key_ = std::move(**existing);
    return *key_;
  }
  // A newly made key could not open values sealed earlier, so callers that open pass false and get
  // this error instead.
  if (!create) return utils::Unexpected(Error(fmt::format("no sealing key in {}", folder_.string()), kErrNoSealingKey));

  std::error_code ec;
  std::filesystem::create_directories(folder_, ec);
  if (ec) return utils::Unexpected(utils::NewError(fmt::format("error creating {}: {}", folder_.string(), ec.message())));
  ::chmod(folder_.c_str(), 0700);
  auto fresh = crypto::NewKey();
  if (!fresh) return utils::Unexpected(utils::Errorf("error making sealing key: {}", fresh.error()));
  // Written whole to a private temporary name, then linked into place: link
  // never replaces an existing file, so when another process made its key
  // first, that key wins and both use it.
  std::filesystem::path tmp = folder_ / fmt::format(".{}.{}.tmp", kSealingKeyFileName, ::getpid());
  std::string_view bytes(reinterpret_cast<const char*>(fresh->data()), fresh->size());
  if (Error e = utils::WriteFileAtomic(tmp, bytes, 0600)) {
    return utils::Unexpected(utils::Errorf("error writing sealing key: {}", e));
  }
  ::chmod(tmp.c_str(), 0600);
  int rc = ::link(tmp.c_str(), path.c_str());
  int link_errno = errno;
  ::unlink(tmp.c_str());
  // EEXIST means another process stored its key first, which is not a failure here.
  if (rc != 0 && link_errno != EEXIST) return utils::Unexpected(ErrnoError("error storing sealing key", path, link_errno));
  // Read back from the file instead of using the fresh key, since the stored one may be the other
  // process's.
  auto stored = ReadKeyFile(path);
  if (!stored) return utils::Unexpected(stored.error());
  if (!*stored) return utils::Unexpected(utils::NewError(fmt::format("sealing key vanished from {}", path.string())));
  key_ = std::move(**stored);
  return *key_;
}

Result<std::string> LocalSealer::SealText(std::string_view plain) {
  // Empty text stays empty and unmarked, and does not cause a key file to be made.
  if (plain.empty()) return std::string();
  auto key = Key(true);
  if (!key) return utils::Unexpected(key.error());
  auto sealed = crypto::Encrypt(crypto::AsBytes(plain), View(*key));
  if (!sealed) return utils::Unexpected(utils::Errorf("error sealing value: {}", sealed.error()));
  return std::string(kSealedSettingPrefix) + crypto::EncodeBase64(*sealed);
}

Result<std::string> LocalSealer::OpenText(std::string_view stored) {
  if (!IsSealedSetting(stored)) return std::string(stored);
  // Only the part after the prefix is base64.
  auto raw = crypto::DecodeBase64(stored.substr(kSealedSettingPrefix.size()));
  if (!raw) return utils::Unexpected(utils::Errorf("error decoding sealed value: {}", raw.error()));
  auto key = Key(false);
  if (!key) return utils::Unexpected(key.error());
  auto plain = crypto::Decrypt(*raw, View(*key));
  if (!plain) return utils::Unexpected(utils::Errorf("error unsealing value: {}", plain.error()));
  return std::string(plain->begin(), plain->end());
}

Result<Blob> LocalSealer::SealBlob(const Blob& plain) {
  if (plain.empty()) return Blob();
  auto key = Key(true);
  if (!key) return utils::Unexpected(key.error());
  auto sealed = crypto::Encrypt(View(plain), View(*key));
  if (!sealed) return utils::Unexpected(utils::Errorf("error sealing key: {}", sealed.error()));
  // The magic stays outside the encryption, so IsSealedBlob can recognise the value without a key.
  Blob out(kSealedBlobMagic.begin(), kSealedBlobMagic.end());
  out.insert(out.end(), sealed->begin(), sealed->end());
  return out;
}

Result<Blob> LocalSealer::OpenBlob(const Blob& stored) {
  if (!IsSealedBlob(stored)) return stored;
  auto key = Key(false);
  if (!key) return utils::Unexpected(key.error());
  // A view into the stored blob past the magic, without a copy; it must not outlive the blob.
  crypto::ByteView body(stored.data() + kSealedBlobMagic.size(), stored.size() - kSealedBlobMagic.size());
  auto plain = crypto::Decrypt(body, View(*key));
  if (!plain) return utils::Unexpected(utils::Errorf("error unsealing key: {}", plain.error()));
  return Blob(plain->begin(), plain->end());
}

// Callers naming the same folder share one sealer, and so its mutex and loaded key. Paths are
// compared as written, not resolved, so two spellings of one folder get separate sealers. Entries
// stay in the map until the process ends.
std::shared_ptr<LocalSealer> SealerForFolder(const std::filesystem::path& folder) {
  static std::mutex mu;
  static std::map<std::filesystem::path, std::shared_ptr<LocalSealer>> sealers;
  std::lock_guard lock(mu);
  auto& s = sealers[folder];
  if (!s) s = std::make_shared<LocalSealer>(folder);
  return s;
}

}  // namespace vantorelm::db
