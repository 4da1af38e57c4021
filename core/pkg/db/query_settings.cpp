// Named queries on the table settings.
#include "core/pkg/db/query.h"
#include "core/pkg/db/repo.h"

namespace vantorelm::db {

namespace {

constexpr NamedQuery<std::string, std::string> kGetSetting{
    "-- name: GetSetting :one\n"
    "SELECT value FROM settings WHERE key = ?\n"};
constexpr NamedQuery<Setting> kGetAllSettings{
    "-- name: GetAllSettings :many\n"
    "SELECT key, value, dirty FROM settings\n"};
constexpr NamedQuery<Setting> kGetDirtySettings{
    "-- name: GetDirtySettings :many\n"
    "SELECT key, value, dirty FROM settings WHERE dirty = TRUE\n"};
// The statement has no conflict clause of its own, so the table's constraint on key decides what
// happens to a key already stored. dirty is not named and takes the column's default.
constexpr NamedQuery<void, SetSettingParams> kSetSetting{
    "-- name: SetSetting :exec\n"
    "INSERT INTO settings (key, value) VALUES (?, ?)\n"};
// Marks the new row dirty, which is what makes GetDirtySettings return it.
constexpr NamedQuery<void, SetSettingToSyncParams> kSetSettingToSync{
    "-- name: SetSettingToSync :exec\n"
    "INSERT INTO settings (key, value, dirty) VALUES (?, ?, TRUE)\n"};
// A dirty local value that differs waits to be pushed: the server's value must
// not overwrite it.
constexpr NamedQuery<void, SetOrUpdateRemoteSettingParams> kSetOrUpdateRemoteSetting{
    "-- name: SetOrUpdateRemoteSetting :exec\n"
    "INSERT INTO settings (key, value, dirty) VALUES (?, ?, FALSE)\n"
    "ON CONFLICT (key) DO UPDATE SET value = excluded.value, dirty = FALSE\n"
    "WHERE settings.dirty = FALSE OR settings.value = excluded.value\n"};
// Placeholders run flag first, key second. The flag is set whatever value the row holds;
// SetSettingCleanIfValue is the variant that compares the value first.
constexpr NamedQuery<void, SetSettinDirtyParams> kSetSettinDirty{
    "-- name: SetSettinDirty :exec\n"
    "UPDATE settings SET dirty = ? WHERE key = ?\n"};
// Only while the row still holds the value that was pushed: a change made
// meanwhile stays dirty for the next push.
constexpr NamedQuery<void, SetSettingCleanIfValueParams> kSetSettingCleanIfValue{
    "-- name: SetSettingCleanIfValue :exec\n"
    "UPDATE settings SET dirty = FALSE WHERE key = ? AND value = ?\n"};
constexpr NamedQuery<void, std::string> kClearSetting{
    "-- name: ClearSetting :exec\n"
    "DELETE FROM settings WHERE key = ?\n"};
constexpr NamedQuery<void> kClearAllSettings{
    "-- name: ClearAllSettings :exec\n"
    "DELETE FROM settings\n"};

// Binds (key, value) like the plain records, but the statement log shows the
// mask instead of the value of a secret setting.
class SettingArgs final : public Binder {
 public:
  // Keeps references, not copies, so both strings must outlive the object. ExecSetting meets this
  // by building it as a temporary inside the call.
  SettingArgs(const std::string& key, const std::string& value) : key_(key), value_(value) {}
  // SQLite numbers parameters from 1, while the mask in Render counts the same two from 0. If
  // binding the key fails, its code is returned and the value is not bound.
  int Bind(sqlite3_stmt* st) const override {
    int rc = BindValue(st, 1, key_);
    return rc == SQLITE_OK ? BindValue(st, 2, value_) : rc;
  }
  using Binder::Render;
  std::string Render(const ArgMask& mask) const override {
    std::string out = "[";
    AppendLoggedArg(out, key_, mask.Hides(0), mask.mask);
    out += ' ';
    // The secret value is swapped out before the mask is consulted, so it stays out of the log
    // even when the mask does not hide argument 1. Only the log text changes: Bind still passes
    // the real value.
    AppendLoggedArg(out, IsSecretSetting(key_) ? std::string(kSecretMask) : value_, mask.Hides(1), mask.mask);
    return out + "]";
  }

 private:
  const std::string& key_;
  const std::string& value_;
};

// Runs a statement whose two placeholders are key and value, in that order. Only the error is
// passed on, so a statement that changed no row looks the same as one that did.
Error ExecSetting(const std::shared_ptr<DBTX>& runner, const ContextPtr& ctx, std::string_view text,
                  const std::string& key, const std::string& value) {
  auto res = runner->ExecContext(ctx, text, SettingArgs(key, value));
  return res ? Error() : res.error();
}

}  // namespace

// Setting statements that bind a value run through ExecSetting from their text alone, but are
// listed here like the others.
std::vector<QueryInfo> SettingsQueries() {
  return {Describe(kGetSetting),       Describe(kGetAllSettings),           Describe(kGetDirtySettings),
          Describe(kSetSetting),       Describe(kSetSettingToSync),         Describe(kSetOrUpdateRemoteSetting),
          Describe(kSetSettinDirty),   Describe(kSetSettingCleanIfValue),   Describe(kClearSetting),
          Describe(kClearAllSettings)};
}

Result<std::string> Queries::GetSetting(const ContextPtr& ctx, const std::string& key) const {
  return one(ctx, kGetSetting, key);
}
Result<std::vector<Setting>> Queries::GetAllSettings(const ContextPtr& ctx) const {
  return many(ctx, kGetAllSettings);
}
Result<std::vector<Setting>> Queries::GetDirtySettings(const ContextPtr& ctx) const {
  return many(ctx, kGetDirtySettings);
}
Error Queries::SetSetting(const ContextPtr& ctx, const SetSettingParams& arg) const {
  return ExecSetting(runner_, ctx, kSetSetting.text, arg.Key, arg.Value);
}
Error Queries::SetSettingToSync(const ContextPtr& ctx, const SetSettingToSyncParams& arg) const {
  return ExecSetting(runner_, ctx, kSetSettingToSync.text, arg.Key, arg.Value);
}
// With a dirty local 'a', an incoming 'b' leaves the row as it is, while an incoming 'a' clears
// dirty. The call reports no error in either case, so a caller who needs to know must read the
// row.
Error Queries::SetOrUpdateRemoteSetting(const ContextPtr& ctx, const SetOrUpdateRemoteSettingParams& arg) const {
  return ExecSetting(runner_, ctx, kSetOrUpdateRemoteSetting.text, arg.Key, arg.Value);
}
// Binds no setting value, so the plain exec path is enough.
Error Queries::SetSettinDirty(const ContextPtr& ctx, const SetSettinDirtyParams& arg) const {
  return exec(ctx, kSetSettinDirty, arg);
}
// The value is only compared here, not written, yet it is bound and would be logged, so it needs
// the same masking as a write.
Error Queries::SetSettingCleanIfValue(const ContextPtr& ctx, const SetSettingCleanIfValueParams& arg) const {
  return ExecSetting(runner_, ctx, kSetSettingCleanIfValue.text, arg.Key, arg.Value);
}
Error Queries::ClearSetting(const ContextPtr& ctx, const std::string& key) const {
  return exec(ctx, kClearSetting, key);
}
// Dirty rows go too, including values still waiting to be pushed.
Error Queries::ClearAllSettings(const ContextPtr& ctx) const { return exec(ctx, kClearAllSettings); }

}  // namespace vantorelm::db
