// The account, its keys, feature flags, dirty settings and sync folders; and
// the sealing of secrets at rest on the repository's read and write paths.
#include <cerrno>
#include <cstdlib>

#include "core/pkg/crypto/crypto.h"
#include "core/pkg/db/repo.h"

namespace vantorelm::db {

namespace {

// Feature names are stored under this prefix, so IsFeatureEnabled with "face_recognition" reads
// the setting "feature_face_recognition". Callers pass the bare name; passing the full key would
// add the prefix twice.
constexpr const char* kFeaturePrefix = "feature_";

// For reads that are handed no context by their caller, as in GetAccountId; such a read can't be
// cancelled from outside.
ContextPtr Bg() { return utils::Context::Background(); }

// Turns a Base64 setting back into raw key bytes. A failed read, an absent setting and text that
// doesn't decode all give an empty blob, so callers must test for empty and can't tell the three
// cases apart.
Blob DecodeKeySetting(const Result<std::optional<std::string>>& v) {
  if (!v || !*v) return {};
  auto bytes = crypto::DecodeBase64(**v);
  if (!bytes) return {};
  return Blob(bytes->begin(), bytes->end());
}

// Settings hold text, so raw keys are encoded before they are stored and DecodeKeySetting reverses
// it: the bytes 1, 2, 3 become "AQID".
std::string Base64(const Blob& b) { return crypto::EncodeBase64(crypto::ByteView(b.data(), b.size())); }

// The settings behind the account's server-side features; other names are
// logged and skipped. A failed write only costs that flag its stored value,
// so it does not stop the others nor the account's transaction.
void WriteFeatures(const utils::Logger& logger, const std::map<std::string, bool>& features,
                   const std::function<Error(const std::string& key, bool on)>& write) {
  // Maps the service's flag names to local setting keys. The "feature_" entries are reachable
  // through IsFeatureEnabled; "showMap" lacks the prefix, so it has to be read as a plain setting.
  static const std::map<std::string, std::string> kSettingOf = {
      {"showGpsMap", "showMap"},
      {"faceRecognition", "feature_face_recognition"},
      {"faceSync", "feature_face_sync"},
  };
  for (const auto& [name, on] : features) {
    auto it = kSettingOf.find(name);
    if (it == kSettingOf.end()) {
      logger.Warn("unknown feature flag", {{"key", name}});
      continue;
    }
    (void)write(it->second, on);
  }
}

}  // namespace

// ---- secrets at rest -------------------------------------------------------------

void Repo::SetSealer(std::shared_ptr<LocalSealer> sealer) { sealer_ = std::move(sealer); }

// Gives the form in which a setting goes to the database: secrets sealed, others unchanged. A
// sealing failure is returned as an error and never falls back to the plain text, so a secret
// isn't written readable by accident.
Result<std::string> Repo::StoredSettingValue(const std::string& key, const std::string& plain) {
  if (!IsSecretSetting(key)) return plain;
  auto sealed = sealer_->SealText(plain);
  if (!sealed) return utils::Unexpected(utils::Errorf("error protecting setting {}: {}", key, sealed.error()));
  return sealed;
}

// The reverse of StoredSettingValue. A secret that was stored without a seal is returned as it is,
// so old plain rows stay readable. One that won't open gives nullopt and a warning that names the
// key but not the value.
std::optional<std::string> Repo::PlainSettingValue(const std::string& key, const std::string& stored) {
  if (!IsSecretSetting(key) || !IsSealedSetting(stored)) return stored;
  auto plain = sealer_->OpenText(stored);
  if (plain) return std::move(*plain);
  logger_.Warn("could not unseal setting, it reads as absent", {{"key", key}, {"error", plain.error()}});
  return std::nullopt;
}

// Rows whose secret can't be opened are dropped, so the result may be shorter than the input; the
// order of the others is kept. Of three rows where the second won't open, the first and third come
// back.
std::vector<Setting> Repo::PlainSettings(std::vector<Setting> rows) {
  std::vector<Setting> out;
  out.reserve(rows.size());
  for (auto& r : rows) {
    auto plain = PlainSettingValue(r.Key, r.Value);
    if (!plain) continue;
    r.Value = std::move(*plain);
    out.push_back(std::move(r));
  }
  return out;
}

// Seals a key on its way into a column. Null and empty values pass through as they are, and so
// does a blob that already carries a seal, which makes it harmless to call this twice on the same
// value.
Result<OptBlob> Repo::SealKeyColumn(const OptBlob& plain) {
  if (!plain || plain->empty() || IsSealedBlob(*plain)) return plain;
  auto sealed = sealer_->SealBlob(*plain);
  if (!sealed) return utils::Unexpected(sealed.error());
  return OptBlob(std::move(*sealed));
}

// Null and unsealed blobs come back unchanged. A sealed one that fails to open becomes null rather
// than being returned sealed, since a caller would otherwise use the sealed bytes as a key.
OptBlob Repo::OpenKeyColumn(const OptBlob& stored) {
  if (!stored || !IsSealedBlob(*stored)) return stored;
  auto plain = sealer_->OpenBlob(*stored);
  if (plain) return std::move(*plain);
  logger_.Warn("could not unseal a stored key, it reads as absent", {{"error", plain.error()}});
  return std::nullopt;
}

// The text counterpart of SealKeyColumn, with the same rule: null, empty and already sealed text
// is passed on untouched, and a failure to seal is reported to the caller.
Result<OptText> Repo::SealTextColumn(const OptText& plain) {
  if (!plain || plain->empty() || IsSealedSetting(*plain)) return plain;
  auto sealed = sealer_->SealText(*plain);
  if (!sealed) return utils::Unexpected(sealed.error());
  return OptText(std::move(*sealed));
}

// The text counterpart of OpenKeyColumn: what can't be opened is logged and reads as null, and
// text without a seal is returned as stored.
OptText Repo::OpenTextColumn(const OptText& stored) {
  if (!stored || !IsSealedSetting(*stored)) return stored;
  auto plain = sealer_->OpenText(*stored);
  if (plain) return std::move(*plain);
  logger_.Warn("could not unseal a stored secret text, it reads as absent", {{"error", plain.error()}});
  return std::nullopt;
}

// Replaces the key in place. Afterwards m.Key is plain or null, so a medium passed through here
// must have its key sealed again with SealKeyColumn before it is written back.
void Repo::OpenMediumKey(Medium& m) { m.Key = OpenKeyColumn(m.Key); }

void Repo::OpenMediumKeys(std::vector<Medium>& media) {
  for (auto& m : media) OpenMediumKey(m);
}

// Finds out whether the sealer's key fits the data already stored. kNone means that nothing sealed
// was found, kOpen that one value opened, kWrongKey that the failure was recognised as a key
// mismatch, and kUnknown that a read failed or the failure had another cause. The caller clears
// data on kWrongKey, so doubtful cases must stay kUnknown.
Repo::SealedValues Repo::probeSealedValues(const ContextPtr& ctx) {
  std::shared_lock lock(mutex_);
  // One value that opens proves the key; the sealed settings say it first.
  auto settings = q_.GetAllSettings(ctx);
  if (!settings) return SealedValues::kUnknown;
  bool sealed = false;
  bool wrong_key = false;
  for (const Setting& s : *settings) {
    // A secret that is still stored plain says nothing about the key, so it doesn't count as
    // sealed.
    if (!IsSecretSetting(s.Key) || !IsSealedSetting(s.Value)) continue;
    sealed = true;
    auto plain = sealer_->OpenText(s.Value);
    if (plain) return SealedValues::kOpen;
    // One mismatch is remembered but the loop goes on, because a later setting may still open.
    // With failures on the first two sealed settings and success on the third, the answer is
    // kOpen.
    wrong_key = wrong_key || IsWrongSealingKey(plain.error());
  }
  // If sealed settings exist, they decide alone; the key columns are looked at only when no
  // setting was sealed.
  if (sealed) return wrong_key ? SealedValues::kWrongKey : SealedValues::kUnknown;
  // Settings stored plain by an earlier version can sit beside key columns
  // sealed since.
  for (const char* sql : {kFindSealedMediaKeySql, "SELECT key FROM collection WHERE " VDB_KEY_IS_SEALED " LIMIT 1"}) {
    auto rows = q_.QueryContext(ctx, sql);
    if (!rows) return SealedValues::kUnknown;
    // Next returning false means either no row or a failed read. Only an empty result may move on
    // to the next query; an error must not end up as kNone.
    if (!rows->Next()) {
      if (rows->Err()) return SealedValues::kUnknown;
      continue;
    }
    Blob stored;
    Error scan = rows->Scan(stored);
    // Closed before the scan result is checked, so the cursor is released on both paths. The blob
    // is a local copy and is opened afterwards.
    rows->Close();
    if (scan) return SealedValues::kUnknown;
    auto plain = sealer_->OpenBlob(stored);
    if (plain) return SealedValues::kOpen;
    // Each query yields at most one row, and the first row found settles the answer: if a media
    // key turns up, the collection query isn't run.
    return IsWrongSealingKey(plain.error()) ? SealedValues::kWrongKey : SealedValues::kUnknown;
  }
  return SealedValues::kNone;
}

void Repo::checkSealingKey(const ContextPtr& ctx) {
  // Only a proven mismatch leads to the wipe. With kUnknown, for example after a failed read, the
  // account data are left alone.
  if (probeSealedValues(ctx) != SealedValues::kWrongKey) return;
  // Keys that can't be opened would read as absent one by one and leave the
  // account half logged in. A logout wipe instead lets the next login bring
  // every key fresh from the service; only library rows go, no file.
  logger_.Error("the local key for this library is missing: its account data were cleared as at logout, log in again",
                {{"key file", sealer_->key_path().string()}});
  if (Error e = Clear(ctx)) {
    logger_.Error("failed to clear the account data of the library", {{"error", e.message()}});
  }
}

// ---- account -----------------------------------------------------------------------

Error Repo::SetAccount(const ContextPtr& ctx, const std::string& account_id, const std::string& email,
                       const std::string& first_name, const std::string& last_name,
                       const std::string& support_token, const std::string& api_key, const std::string& language,
                       const Blob& index_key, const Blob& default_collection_key, const Blob& label_key,
                       const Blob& main_key, const std::string& default_collection_id, int64_t storage_used_by_me,
                       int64_t storage_used, int64_t storage_available,
                       const std::map<std::string, bool>& features) {
  std::unique_lock lock(mutex_);
  // All settings of the login are written in one transaction, and the first failed write ends it
  // with that error. The feature flags are the exception: WriteFeatures ignores their failures.
  return Tx(ctx, q_, [&](Db& tx) -> Error {
    const std::pair<const char*, std::string> values[] = {
        {"apiKey", api_key},
        {"accountId", account_id},
        {"firstName", first_name},
        {"lastName", last_name},
        {"language", language},
        {"email", email},
        {"supportToken", support_token},
        {"indexKey", Base64(index_key)},
        {"remoteMediaCursor", ""},
        {"defaultCollectionKey", Base64(default_collection_key)},
        {"defaultCollectionId", default_collection_id},
        {"remoteStorageUsedByMe", std::to_string(storage_used_by_me)},
        {"remoteStorageUsed", std::to_string(storage_used)},
        {"remoteStorageAvailable", std::to_string(storage_available)},
        {"labelKey", Base64(label_key)},
        {"mainKey", Base64(main_key)},
    };
    for (const auto& [key, value] : values) {
      if (Error e = SetSettingTx(ctx, tx, key, value)) return e;
    }
    // A login takes the server's feature values as they are.
    WriteFeatures(logger_, features, [&](const std::string& key, bool on) { return SetSettingBoolTx(ctx, tx, key, on); });
    return {};
  });
}

Error Repo::SetAccountUpdates(const ContextPtr& ctx, const std::string& email, const std::string& first_name,
                              const std::string& last_name, const std::string& support_token,
                              const std::string& language, int64_t storage_used_by_me, int64_t storage_used,
                              int64_t storage_available, const std::map<std::string, bool>& features) {
  std::unique_lock lock(mutex_);
  // Refreshes the profile and storage figures of an account that is already logged in. Unlike
  // SetAccount it leaves the account id, API key, encryption keys, default collection and media
  // cursor untouched.
  return Tx(ctx, q_, [&](Db& tx) -> Error {
    const std::pair<const char*, std::string> values[] = {
        {"firstName", first_name},
        {"lastName", last_name},
        {"language", language},
        {"email", email},
        {"supportToken", support_token},
        {"remoteStorageUsedByMe", std::to_string(storage_used_by_me)},
        {"remoteStorageUsed", std::to_string(storage_used)},
        {"remoteStorageAvailable", std::to_string(storage_available)},
    };
    for (const auto& [key, value] : values) {
      if (Error e = SetSettingTx(ctx, tx, key, value)) return e;
    }
    // A dirty local value that differs from the server's waits to be pushed.
    WriteFeatures(logger_, features,
                  [&](const std::string& key, bool on) { return UpdateRemoteSettingBoolTx(ctx, tx, key, on); });
    return {};
  });
}

// Writes a value that came from the service, in the caller's transaction. Whether the row takes it
// or keeps a dirty local value is decided in the database, so this method doesn't learn which one
// won.
Error Repo::UpdateRemoteSettingBoolTx(const ContextPtr& ctx, const Db& db, const std::string& key, bool value) {
  if (Error e = db.SetOrUpdateRemoteSetting(ctx, {key, value ? "true" : "false"})) return e;
  // The row now holds either the server's value or the kept local one; the
  // next read must see which.
  db.AfterCommit([this, key] {
    std::unique_lock lock(cache_mu_);
    settingsCache_.erase(key);
  });
  return {};
}

Error Repo::UpdateRemoteFeatureFlagTx(const ContextPtr& ctx, const Db& db, const std::string& name, bool value) {
  return UpdateRemoteSettingBoolTx(ctx, db, kFeaturePrefix + name, value);
}

// Looks in the cache under a shared lock first and goes to the settings only on a miss. cache_mu_
// is not held during that read, so two threads may both miss and both store what they read.
int64_t Repo::GetAccountId() {
  {
    std::shared_lock lock(cache_mu_);
    if (cachedAccountId_) return *cachedAccountId_;
  }
  auto id = GetSettingInt(Bg(), "accountId");
  // The 0 for a failed read is not cached, so the next call tries again.
  if (!id) return 0;
  std::unique_lock lock(cache_mu_);
  cachedAccountId_ = *id;
  return *id;
}

// A failed read and a setting that isn't there both come back as nullopt.
std::optional<std::string> Repo::GetApiKey(const ContextPtr& ctx) {
  auto v = GetSetting(ctx, "apiKey");
  if (!v) return std::nullopt;
  return *v;
}

Blob Repo::GetIndexKey(const ContextPtr& ctx) { return DecodeKeySetting(GetSetting(ctx, "indexKey")); }
Blob Repo::GetLabelKey(const ContextPtr& ctx) { return DecodeKeySetting(GetSetting(ctx, "labelKey")); }
Blob Repo::GetMainKey(const ContextPtr& ctx) { return DecodeKeySetting(GetSetting(ctx, "mainKey")); }
Blob Repo::GetDefaultCollectionKey(const ContextPtr& ctx) {
  return DecodeKeySetting(GetSetting(ctx, "defaultCollectionKey"));
}

// Three outcomes: nullopt when the setting can't be read or is absent, 0 when its text is not a
// valid unsigned 64-bit number, and otherwise the id.
std::optional<api::ID> Repo::GetDefaultCollectionId(const ContextPtr& ctx) {
  auto v = GetSetting(ctx, "defaultCollectionId");
  if (!v || !*v) return std::nullopt;
  const std::string& s = **v;
  // The largest 64-bit value, 18446744073709551615, has 20 digits, so longer text can't be an id.
  if (s.empty() || s.size() > 20) return api::ID{0};
  // strtoull would accept leading blanks and signs, and would turn "-1" into 18446744073709551615
  // without an error. Letting only digits through rules this out.
  for (char c : s) {
    if (c < '0' || c > '9') return api::ID{0};
  }
  // strtoull sets errno on overflow but doesn't reset it on success, so an old ERANGE would look
  // like a failure. The check catches 20-digit text above the maximum, such as
  // 99999999999999999999.
  errno = 0;
  unsigned long long n = std::strtoull(s.c_str(), nullptr, 10);
  if (errno == ERANGE) return api::ID{0};
  return static_cast<api::ID>(n);
}

bool Repo::IsFeatureEnabled(const ContextPtr& ctx, const std::string& name) {
  return GetBoolSetting(ctx, kFeaturePrefix + name);
}

Error Repo::SetFeatureEnabled(const ContextPtr& ctx, const std::string& name, bool enabled) {
  return SetSettingBool(ctx, kFeaturePrefix + name, enabled);
}

Error Repo::SetFeatureEnabledTx(const ContextPtr& ctx, const Db& db, const std::string& name, bool enabled) {
  return SetSettingBoolTx(ctx, db, kFeaturePrefix + name, enabled);
}

Error Repo::SetFeatureDirty(const ContextPtr& ctx, const std::string& name, bool dirty) {
  return SetSettingsDirty(ctx, {kFeaturePrefix + name}, dirty);
}

// Returns the dirty settings with their secrets opened; a secret that won't open is missing from
// the list. The rows can be passed to SetSettingsCleanIfUnchanged once they have been dealt with.
Result<std::vector<Setting>> Repo::GetDirtySettings(const ContextPtr& ctx) {
  std::shared_lock lock(mutex_);
  auto rows = q_.GetDirtySettings(ctx);
  if (!rows) return rows;
  return PlainSettings(std::move(*rows));
}

// Sets or clears the dirty mark of all given keys in one transaction, stopping at the first error.
// The values themselves are not touched.
Error Repo::SetSettingsDirty(const ContextPtr& ctx, const std::vector<std::string>& keys, bool dirty) {
  std::unique_lock lock(mutex_);
  return Tx(ctx, q_, [&](Db& tx) -> Error {
    for (const auto& key : keys) {
      if (Error e = tx.SetSettinDirty(ctx, {dirty, key})) return e;
    }
    return {};
  });
}

// Takes the rows as they were read earlier. If "language" was read as "en" and has since become
// "de", the comparison with "en" fails and the row stays dirty, so the newer value isn't lost to
// the next push.
Error Repo::SetSettingsCleanIfUnchanged(const ContextPtr& ctx, const std::vector<Setting>& rows) {
  std::unique_lock lock(mutex_);
  return Tx(ctx, q_, [&](Db& tx) -> Error {
    for (const auto& row : rows) {
      // A sealed value can't be compared with its plain form; secrets are
      // never sent to the service, so theirs just end clean.
      Error e = IsSecretSetting(row.Key) ? tx.SetSettinDirty(ctx, {false, row.Key})
                                         : tx.SetSettingCleanIfValue(ctx, {row.Key, row.Value});
      if (e) return e;
    }
    return {};
  });
}

// ---- sync folders --------------------------------------------------------------------

Result<SyncFolder> Repo::AddSyncDirectory(const ContextPtr& ctx, const std::string& directory, bool enabled) {
  // Sync folder writes take mutex_ exclusively and reads take it shared, so a read through the
  // repository never overlaps a write.
  std::unique_lock lock(mutex_);
  return q_.InsertSyncFolder(ctx, {directory, enabled});
}

Error Repo::RemoveSyncDirectory(const ContextPtr& ctx, const std::string& directory) {
  std::unique_lock lock(mutex_);
  return q_.DeleteSyncFolderByName(ctx, directory);
}

Result<std::vector<SyncFolder>> Repo::GetSyncDirectories(const ContextPtr& ctx) {
  std::shared_lock lock(mutex_);
  return q_.GetSyncFolders(ctx);
}

Result<SyncFolder> Repo::GetSyncDirectory(const ContextPtr& ctx, int64_t id) {
  std::shared_lock lock(mutex_);
  return q_.GetSyncFolder(ctx, id);
}

Result<SyncFolder> Repo::GetSyncDirectoryByName(const ContextPtr& ctx, const std::string& directory) {
  std::shared_lock lock(mutex_);
  return q_.GetSyncFolderByName(ctx, directory);
}

namespace {

// The update matched no row when the folder is gone: reading it back tells.
Error ReadBack(const Db& q, const ContextPtr& ctx, int64_t id) {
  // Queries the Db directly because the callers already hold mutex_ exclusively; going through
  // Repo::GetSyncDirectory would lock it a second time and deadlock.
  auto row = q.GetSyncFolder(ctx, id);
  return row ? Error() : row.error();
}

}  // namespace

Error Repo::SetSyncDirectoryStatus(const ContextPtr& ctx, int64_t id, const std::string& status) {
  std::unique_lock lock(mutex_);
  if (Error e = q_.UpdateSyncFolderStatus(ctx, {status, id})) {
    return utils::Errorf("error updating sync directory status: {}", e);
  }
  // Done under the same lock as the update, so no other repository call can delete the folder in
  // between. The lookup's error is returned as it is, without the update prefix.
  return ReadBack(q_, ctx, id);
}

Error Repo::SetSyncDirectoryLastScan(const ContextPtr& ctx, int64_t id, const utils::Time& last_scan) {
  std::unique_lock lock(mutex_);
  if (Error e = q_.UpdateSyncFolderLastScan(ctx, {last_scan, id})) {
    return utils::Errorf("error updating sync directory last-scan: {}", e);
  }
  return ReadBack(q_, ctx, id);
}

Error Repo::SetSyncDirectoryCounts(const ContextPtr& ctx, int64_t id, int64_t images, int64_t videos,
                                   int64_t live_photos, int64_t ignored) {
  std::unique_lock lock(mutex_);
  if (Error e = q_.UpdateSyncFolderCounts(ctx, {images, videos, live_photos, ignored, id})) {
    return utils::Errorf("error updating sync directory counts {}: {}", id, e);
  }
  // As with status and last scan, counts for a folder that was removed in the meantime end in an
  // error, so a running scan can notice it.
  return ReadBack(q_, ctx, id);
}

Error Repo::ResetSyncFoldersLastScan(const ContextPtr& ctx) {
  std::unique_lock lock(mutex_);
  // Takes no folder id, unlike SetSyncDirectoryLastScan, and so isn't tied to a single folder.
  return q_.ResetLastScan(ctx);
}

Error Repo::SetSyncDirectoryEnabled(const ContextPtr& ctx, int64_t id, bool enabled) {
  std::unique_lock lock(mutex_);
  if (Error e = q_.UpdateSyncFolderEnabled(ctx, {enabled, id})) {
    return utils::Errorf("error updating sync directory enabled: {}", e);
  }
  // Success means that the statement ran; the row is not read back here as it is in the setters
  // above.
  return {};
}

Error Repo::DeleteSyncDirectory(const ContextPtr& ctx, int64_t id) {
  std::unique_lock lock(mutex_);
  return q_.DeleteSyncFolder(ctx, id);
}

}  // namespace vantorelm::db
