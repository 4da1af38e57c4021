// The library repository: the one object through which the rest of the core
// reads and writes the library database.
//
// `Repo` wraps the open `Db`, owns the one writer-preferring reader-writer lock
// that orders all access (shared for reads, exclusive for writes, held for an
// operation's whole run including its transaction, never re-entered), runs
// multi-statement writes as one transaction, and keeps a cache of the key/value
// settings so that frequent settings reads cost no query and take no lock.
// Operations whose names end in `Tx` run on the `Db` their caller passes (the
// caller's transaction) and take no lock; their cache updates take effect when
// that transaction commits. Safe for concurrent use.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/pkg/db/connection.h"
#include "core/pkg/db/rwlock.h"
#include "core/pkg/utils/slog.h"

namespace vantorelm::db {

// "manual" or "all"; an absent setting means "manual".
using BackupMode = std::string;
inline constexpr const char* kBackupModeManual = "manual";
inline constexpr const char* kBackupModeAll = "all";

// The value that replaces secret settings in log lines.
inline constexpr const char* kSecretMask = "[redacted]";
// True for the settings that hold keys or the API key.
bool IsSecretSetting(std::string_view key);

class Repo {
 public:
  Repo(Db q, utils::Logger logger);
  Repo(const Repo&) = delete;
  Repo& operator=(const Repo&) = delete;

  // Waits for running operations (exclusive lock), then closes the pool.
  Error Close();

  // The cached value; absent when the row does not exist (then cached as
  // absent). A failed read (busy, closed, cancelled) is returned as a failure
  // and caches nothing, so the next call reads again.
  Result<std::optional<std::string>> GetSetting(const ContextPtr& ctx, const std::string& key);
  Result<std::vector<Setting>> GetAllSettings(const ContextPtr& ctx);
  // Uncached; absent when missing, unreadable or not a whole base-10 integer.
  std::optional<int64_t> GetSettingInt(const ContextPtr& ctx, const std::string& key);
  std::optional<double> GetSettingFloat(const ContextPtr& ctx, const std::string& key);
  // True exactly for the stored text "true".
  bool GetBoolSetting(const ContextPtr& ctx, const std::string& key);
  bool GetSettingBool(const ContextPtr& ctx, const std::string& key) { return GetBoolSetting(ctx, key); }
  // The stored `language` ("" stays ""), "en" when absent or unreadable.
  std::string GetLanguageFormat();
  BackupMode GetBackupMode(const ContextPtr& ctx);
  // Stores the mode, then moves not-uploaded media between -5 and -6.
  Error SetBackupMode(const ContextPtr& ctx, const BackupMode& mode);
  std::optional<utils::Time> GetVeryFirstQueryTime(const ContextPtr& ctx);
  Error SetVeryFirstQueryTime(const ContextPtr& ctx, const utils::Time& t);

  // Replace the row (it ends not dirty) in one transaction; the cache follows
  // after the commit.
  Error SetSetting(const ContextPtr& ctx, const std::string& key, const std::string& value);
  Error SetSettingBool(const ContextPtr& ctx, const std::string& key, bool value);
  Error SetSettingTx(const ContextPtr& ctx, const Db& db, const std::string& key, const std::string& value);
  Error SetSettingBoolTx(const ContextPtr& ctx, const Db& db, const std::string& key, bool value);

  // For the repository operations built on this core.
  const Db& q() const { return q_; }
  RwLock& mutex() { return mutex_; }
  const utils::Logger& logger() const { return logger_; }
  // Settings cache access for operations that write settings themselves.
  void CacheStore(const std::string& key, std::optional<std::string> value);
  void CacheClear();

 private:
  friend std::unique_ptr<Repo> NewRepo(Db q, utils::Logger logger);
  Error setDefault(const ContextPtr& ctx, const std::string& key, const std::string& value);
  std::optional<std::optional<std::string>> CacheLookup(const std::string& key) const;
  Result<std::optional<std::string>> ReadSetting(const ContextPtr& ctx, const std::string& key);
  Error WriteSettingTx(const ContextPtr& ctx, const Db& db, const std::string& key, const std::string& value);

  Db q_;
  RwLock mutex_;
  utils::Logger logger_;
  mutable std::shared_mutex cache_mu_;
  std::unordered_map<std::string, std::optional<std::string>> settingsCache_;
  std::optional<int64_t> cachedAccountId_;
};

// Builds the repository and writes the defaults backupCamera, backupVideos
// ("true") and installDate where absent; failures are only logged.
std::unique_ptr<Repo> NewRepo(Db q, utils::Logger logger);

}  // namespace vantorelm::db
