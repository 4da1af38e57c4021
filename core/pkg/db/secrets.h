// Protection at rest of the keys and the API key kept in the library file.
//
// The library never holds a key in the clear: the secret settings and the key
// columns of media and collections are sealed (AES-256-GCM, crypto::Encrypt)
// under a local sealing key that lives outside the data folder, in a 0600 file
// of the user's configuration folder ($XDG_CONFIG_HOME/vantorelm/, else
// ~/.config/vantorelm/, the home folder found as for the data folder),
// created on first write. Sealed settings carry the text
// prefix "sealed:v1:" before their Base64, sealed key columns the magic bytes
// kSealedBlobMagic, so values stored plain by an earlier version are still read
// as they are. A sealed value that can't be opened (lost or replaced sealing
// key, damaged bytes) reads as absent: the user logs in again. The repository
// is the only caller. Safe for concurrent use.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/pkg/db/sql.h"

namespace vantorelm::db {

inline constexpr std::string_view kSealedSettingPrefix = "sealed:v1:";
inline constexpr std::string_view kSealedBlobMagic{"\0VLSK1", 6};
inline constexpr const char* kSealingKeyFileName = "library-seal.key";
// "The key column starts with kSealedBlobMagic", as the partial index
// idx_media_sealed_key states it: SQLite seeks in a partial index only for a
// query that repeats its condition word for word, literal included.
#define VDB_KEY_IS_SEALED "substr(key, 1, 6) = X'00564C534B31'"
// One sealed media key, if any: a seek in idx_media_sealed_key.
inline constexpr const char* kFindSealedMediaKeySql = "SELECT key FROM media WHERE " VDB_KEY_IS_SEALED " LIMIT 1";

// $XDG_CONFIG_HOME/vantorelm when that variable holds an absolute path, else
// .config/vantorelm in the user's home folder (utils::UserHomeFolder: $HOME,
// else the passwd entry's); empty when there is none.
std::filesystem::path DefaultConfigFolder();


class LocalSealer {
 public:
  // `folder` holds the sealing key file.
  explicit LocalSealer(std::filesystem::path folder);

  // "sealed:v1:" + Base64 of the sealed bytes; the empty text stays empty
  // (there is nothing to hide and nothing to seal). Creates the sealing key
  // when there is none yet.
  Result<std::string> SealText(std::string_view plain);
  // The plain value: unsealed when it carries the prefix, else the text as
  // stored. A sealed value that can't be opened is a failure (never the bytes).
  Result<std::string> OpenText(std::string_view stored);

  // Magic + sealed bytes; an empty blob stays empty.
  Result<Blob> SealBlob(const Blob& plain);
  // The plain key; a blob without the magic is returned as stored.
  Result<Blob> OpenBlob(const Blob& stored);

  const std::filesystem::path& folder() const { return folder_; }
  std::filesystem::path key_path() const { return folder_ / kSealingKeyFileName; }

 private:
  // The sealing key; `create` makes one when the file is missing.
  Result<Blob> Key(bool create);

  std::filesystem::path folder_;
  std::mutex mu_;
  std::optional<Blob> key_;
};

// The sealing key file is missing or holds no usable key.
extern const Error kErrNoSealingKey;
// True when `err` (from OpenText or OpenBlob) says the local sealing key can't
// open the value at all: no key file, an unusable one, or another key than the
// value was sealed with. False for failures that say nothing about the key
// (an unreadable key file, damaged stored text).
bool IsWrongSealingKey(const Error& err);

bool IsSealedSetting(std::string_view stored);
bool IsSealedBlob(const Blob& stored);

// One sealer per configuration folder in this process, so the migrator's and
// the shared repository use the same loaded key.
std::shared_ptr<LocalSealer> SealerForFolder(const std::filesystem::path& folder);

}  // namespace vantorelm::db
