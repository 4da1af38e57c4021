#include "core/pkg/db/repo.h"

#include <cerrno>
#include <cstdlib>

namespace vantorelm::db {

namespace {

ContextPtr Bg() { return utils::Context::Background(); }

// True unless the library is known to have no settings table yet (a new
// file before its first migration); a failed look-up counts as having one, so
// a real fault is still reported.
bool HasSettingsTable(const Db& q) {
  auto rows = q.QueryContext(Bg(), "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = 'settings'");
  if (!rows || !rows->Next()) return true;
  int64_t n = 1;
  if (rows->Scan(n)) return true;
  return n > 0;
}

}  // namespace

bool IsSecretSetting(std::string_view key) {
  return key == "apiKey" || key == "indexKey" || key == "labelKey" || key == "mainKey" ||
         key == "defaultCollectionKey";
}

Repo::Repo(Db q, utils::Logger logger)
    : q_(std::move(q)), logger_(std::move(logger)), sealer_(SealerForFolder(DefaultConfigFolder())) {}

void Repo::writeDefaults() {
  // The migrator's instance on a new library writes before the table exists:
  // expected there, so not shown as an error.
  std::optional<bool> has_table;
  auto report = [&](const Error& e) {
    if (!has_table) has_table = HasSettingsTable(q_);
    if (*has_table) {
      logger_.Error(e.message());
    } else {
      logger_.Debug(e.message());
    }
  };
  for (const char* key : {"backupCamera", "backupVideos"}) {
    if (Error e = setDefault(Bg(), key, "true")) report(e);
  }
  if (Error e = setDefault(Bg(), "installDate", utils::Time::Now().FormatRFC3339Nano())) report(e);
}

std::unique_ptr<Repo> NewRepo(Db q, utils::Logger logger) {
  auto repo = std::make_unique<Repo>(std::move(q), std::move(logger));
  // Before the defaults: the wipe of a library whose key is gone removes them.
  repo->checkSealingKey(Bg());
  repo->writeDefaults();
  return repo;
}

std::unique_ptr<Repo> NewMigratorRepo(Db q, utils::Logger logger) {
  auto repo = std::make_unique<Repo>(std::move(q), std::move(logger));
  repo->writeDefaults();
  return repo;
}

Error Repo::Close() {
  std::unique_lock lock(mutex_);
  return q_.Close();
}

// ---- settings cache ------------------------------------------------------------

std::optional<std::optional<std::string>> Repo::CacheLookup(const std::string& key) const {
  std::shared_lock lock(cache_mu_);
  auto it = settingsCache_.find(key);
  if (it == settingsCache_.end()) return std::nullopt;
  return it->second;
}

void Repo::CacheStore(const std::string& key, std::optional<std::string> value) {
  std::unique_lock lock(cache_mu_);
  settingsCache_[key] = std::move(value);
}

void Repo::CacheClear() {
  std::unique_lock lock(cache_mu_);
  settingsCache_.clear();
}

Result<std::optional<std::string>> Repo::ReadSetting(const ContextPtr& ctx, const std::string& key) {
  auto v = q_.GetSetting(ctx, key);
  if (v) return PlainSettingValue(key, *v);
  if (utils::Is(v.error(), utils::kErrNoRows)) return std::optional<std::string>();
  return utils::Unexpected(v.error());
}

Result<std::optional<std::string>> Repo::GetSetting(const ContextPtr& ctx, const std::string& key) {
  if (auto hit = CacheLookup(key)) return *hit;
  std::shared_lock lock(mutex_);
  auto v = ReadSetting(ctx, key);
  // Only a missing row is knowledge about the key; a busy or closed database
  // says nothing, and caching it would hide the stored value until restart.
  if (v) CacheStore(key, *v);
  return v;
}

Result<std::vector<Setting>> Repo::GetAllSettings(const ContextPtr& ctx) {
  std::shared_lock lock(mutex_);
  auto rows = q_.GetAllSettings(ctx);
  if (!rows) return rows;
  return PlainSettings(std::move(*rows));
}

std::optional<int64_t> Repo::GetSettingInt(const ContextPtr& ctx, const std::string& key) {
  std::shared_lock lock(mutex_);
  auto v = q_.GetSetting(ctx, key);
  if (!v) return std::nullopt;
  std::string_view s = *v;
  std::string_view digits = s;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  errno = 0;
  long long n = std::strtoll(v->c_str(), nullptr, 10);
  if (errno == ERANGE) return std::nullopt;
  return static_cast<int64_t>(n);
}

std::optional<double> Repo::GetSettingFloat(const ContextPtr& ctx, const std::string& key) {
  std::shared_lock lock(mutex_);
  auto v = q_.GetSetting(ctx, key);
  if (!v || v->empty() || std::isspace(static_cast<unsigned char>((*v)[0]))) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  double d = std::strtod(v->c_str(), &end);
  if (end != v->c_str() + v->size() || errno == ERANGE) return std::nullopt;
  return d;
}

bool Repo::GetBoolSetting(const ContextPtr& ctx, const std::string& key) {
  auto v = GetSetting(ctx, key);
  return v && *v && **v == "true";
}

std::string Repo::GetLanguageFormat() {
  std::shared_lock lock(mutex_);
  auto v = q_.GetSetting(Bg(), "language");
  return v ? *v : "en";
}

BackupMode Repo::GetBackupMode(const ContextPtr& ctx) {
  auto v = GetSetting(ctx, "backupMode");
  if (v && *v) return **v;
  return kBackupModeManual;
}

Error Repo::SetBackupMode(const ContextPtr& ctx, const BackupMode& mode) {
  if (GetBackupMode(ctx) == mode) return {};
  logger_.Trace("repo setSetting", {{"key", "backupMode"}, {"value", mode}});
  SwapNotUploadedBackupStateParams p;
  if (mode == kBackupModeManual) {
    p = {-6, -5};
  } else {
    p = {-5, -6};
  }
  // Mode and item states change together: a stored "all" over items still
  // parked at -6 would never upload them.
  std::unique_lock lock(mutex_);
  return Tx(ctx, q_, [&](Db& tx) -> Error {
    if (Error e = WriteSettingTx(ctx, tx, "backupMode", mode)) return utils::Errorf("error setting backup mode: {}", e);
    return tx.SwapNotUploadedBackupState(ctx, p);
  });
}

std::optional<utils::Time> Repo::GetVeryFirstQueryTime(const ContextPtr& ctx) {
  auto v = GetSetting(ctx, "veryFirstQueryTime");
  if (!v || !*v) return std::nullopt;
  auto t = utils::Time::ParseRFC3339(**v);
  if (!t) return std::nullopt;
  return *t;
}

Error Repo::SetVeryFirstQueryTime(const ContextPtr& ctx, const utils::Time& t) {
  return SetSetting(ctx, "veryFirstQueryTime", t.FormatRFC3339Nano());
}

// ---- settings writes -------------------------------------------------------------

Error Repo::WriteSettingTx(const ContextPtr& ctx, const Db& db, const std::string& key, const std::string& value) {
  auto stored = StoredSettingValue(key, value);
  if (!stored) return stored.error();
  if (Error e = db.ClearSetting(ctx, key)) return e;
  if (Error e = db.SetSetting(ctx, SetSettingParams{key, *stored})) return e;
  // Visible to lock-free readers only once the row is committed; a rolled-back
  // transaction leaves the cache as it was.
  db.AfterCommit([this, key, value] { CacheStore(key, value); });
  return {};
}

Error Repo::SetSetting(const ContextPtr& ctx, const std::string& key, const std::string& value) {
  logger_.Trace("repo setSetting", {{"key", key}, {"value", IsSecretSetting(key) ? kSecretMask : value}});
  std::unique_lock lock(mutex_);
  return Tx(ctx, q_, [&](Db& tx) { return WriteSettingTx(ctx, tx, key, value); });
}

Error Repo::SetSettingBool(const ContextPtr& ctx, const std::string& key, bool value) {
  std::unique_lock lock(mutex_);
  return Tx(ctx, q_, [&](Db& tx) { return WriteSettingTx(ctx, tx, key, value ? "true" : "false"); });
}

Error Repo::SetSettingTx(const ContextPtr& ctx, const Db& db, const std::string& key, const std::string& value) {
  logger_.Trace("repo setSetting", {{"key", key}, {"value", IsSecretSetting(key) ? kSecretMask : value}});
  return WriteSettingTx(ctx, db, key, value);
}

Error Repo::SetSettingBoolTx(const ContextPtr& ctx, const Db& db, const std::string& key, bool value) {
  return WriteSettingTx(ctx, db, key, value ? "true" : "false");
}

Error Repo::setDefault(const ContextPtr& ctx, const std::string& key, const std::string& value) {
  auto v = GetSetting(ctx, key);
  // A failed read must not count as absent: writing the default then would
  // replace a value the user chose.
  if (!v) return v.error();
  if (*v) return {};
  return SetSetting(ctx, key, value);
}

}  // namespace vantorelm::db
