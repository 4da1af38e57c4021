/*
 * Stores the user's settings in the repository and carries out what a change entails, such as
 * stopping the sync, deleting items not yet imported or reloading the grid. The camera, video and
 * backup mode values are also held in memory under `mutex_`; their setters update that copy and
 * their getters prefer it. A setting shared with the service is marked dirty, and syncSettings
 * later pushes it and clears the mark. The core's methods at the end give access to the settings,
 * fill the settings view model and route its switches back to the setters.
 */
#include "core/pkg/core/settings.h"

#include <fmt/format.h>

#include <mutex>

#include "core/pkg/api/account.h"
#include "core/pkg/core/core.h"
#include "core/pkg/platform/platform.h"
#include "core/pkg/utils/build.h"
#include "core/pkg/utils/datetime.h"

namespace vantorelm::core {

namespace {

// Context for the calls that get none from their caller; among the settings methods only
// syncSettings is handed one.
utils::ContextPtr Bg() { return utils::Context::Background(); }

// Names under which the values are stored, so a changed name no longer finds what was saved
// before. refreshSettingsViewModel spells out four of them again, and the view model hook uses
// three as ids; all these places have to change together.
constexpr const char* kBackupModeKey = "backupMode";
constexpr const char* kBackupCellularKey = "backupCellular";
constexpr const char* kBackupVideosKey = "backupVideos";
constexpr const char* kBackupCameraKey = "backupCamera";
constexpr const char* kShowMapKey = "showMap";
constexpr const char* kSyncOnboardingDoneKey = "syncOnboardingDone";
constexpr const char* kExportPathKey = "exportPath";
constexpr const char* kFacesLastClusteredKey = "facesLastClustered";
constexpr const char* kLocalMediaCursorKey = "localMediaCursor";

}  // namespace

Settings::Settings(utils::Logger logger, db::Repo& repo, VantorelmCore& core)
    : logger_(std::move(logger)), repo_(repo), core_(core) {}

UploadSettings Settings::GetUploadSettings() {
  UploadSettings s;
  s.BackupMode = GetBackupMode();
  s.Cellular = IsBackupCellularEnabled();
  s.Camera = IsCameraEnabled();
  s.Videos = IsVideoEnabled();
  s.ShowMap = IsShowMapEnabled();
  return s;
}

utils::Error Settings::SetSettingString(const std::string& key, const std::string& value) {
  return repo_.SetSetting(Bg(), key, value);
}

utils::Error Settings::SetSettingBool(const std::string& key, bool value) {
  return repo_.SetSettingBool(Bg(), key, value);
}

std::string Settings::GetSettingString(const std::string& key) {
  auto v = repo_.GetSetting(Bg(), key);
  // A failed read and a missing key both give an empty string, so the caller can't tell them
  // apart.
  return v && *v ? **v : std::string();
}

bool Settings::GetSettingBool(const std::string& key) { return repo_.GetSettingBool(Bg(), key); }

// A failure is only logged, and the callers go on to reload the grid.
void Settings::resetLocalMediaCursor() {
  if (auto err = repo_.SetSetting(Bg(), kLocalMediaCursorKey, "")) {
    logger_.Error("failed to reset local media cursor", {{"err", err}});
  }
}

// Removes the items of one type that aren't imported yet, once their setting is off. The sync is
// stopped before the rows go, and the grid is reloaded last so that it shows the result. If the
// delete fails, there is no reload.
void Settings::deleteNotImported(int64_t type, std::string_view what_failed, std::string_view what_deleted) {
  core_.StopSync();
  auto n = repo_.DeleteNotImportedByType(Bg(), type);
  if (!n) {
    logger_.Error(what_failed, {{"err", n.error()}});
    return;
  }
  logger_.Debug(what_deleted, {{"cnt", *n}});
  core_.TriggerGridReload();
}

// Runs in full even if the value is unchanged, unlike EnableVideo, which compares with the stored
// value first.
void Settings::EnableCamera(bool enabled) {
  logger_.Debug("called EnableCamera", {{"enabled", enabled}});
  {
    // The lock covers the cached value only. It is released before the core is called, because a
    // call back into IsCameraEnabled would otherwise wait on the same mutex.
    std::unique_lock lock(mutex_);
    camera_enabled_ = enabled;
  }
  (void)repo_.SetSettingBool(Bg(), kBackupCameraKey, enabled);
  if (enabled) {
    logger_.Debug("resetting local media cursor due to re-enabled setting");
    resetLocalMediaCursor();
    core_.TriggerGridReload();
    return;
  }
  deleteNotImported(platform::kTypePhoto, "failed to delete not imported photos",
                    "deleted not imported photos due to disabled setting");
}

void Settings::EnableVideo(bool enabled) {
  logger_.Debug("called EnableVideo", {{"enabled", enabled}});
  // Taken from the repository and not from the cached value, which may not be filled yet.
  const bool stored = repo_.GetSettingBool(Bg(), kBackupVideosKey);
  {
    std::unique_lock lock(mutex_);
    video_enabled_ = enabled;
  }
  // With an unchanged value there is nothing to store. The cursor is still reset and the grid
  // reloaded, but switching off what is already off neither stops the sync nor deletes items.
  if (stored == enabled) {
    logger_.Warn("enable video already has this value", {{"enabled", enabled}});
    resetLocalMediaCursor();
    core_.TriggerGridReload();
    return;
  }
  (void)repo_.SetSettingBool(Bg(), kBackupVideosKey, enabled);
  if (enabled) {
    resetLocalMediaCursor();
    core_.TriggerGridReload();
    return;
  }
  deleteNotImported(platform::kTypeVideo, "failed to delete not imported videos",
                    "deleted not imported video due to disabled setting");
}

// Fills the cached value on first use. Later calls need just the shared lock, so readers don't
// hold each other up. The repository is read with no lock held, which is why the cache has to be
// checked a second time before it is written.
bool Settings::cachedBool(std::optional<bool>& cached, const char* key) {
  {
    std::shared_lock lock(mutex_);
    if (cached) return *cached;
  }
  const bool stored = repo_.GetSettingBool(Bg(), key);
  std::unique_lock lock(mutex_);
  // A setter that ran meanwhile wins over the value read before it.
  if (!cached) cached = stored;
  return *cached;
}

bool Settings::IsVideoEnabled() {
  logger_.Debug("called IsVideoEnabled");
  return cachedBool(video_enabled_, kBackupVideosKey);
}

bool Settings::IsCameraEnabled() { return cachedBool(camera_enabled_, kBackupCameraKey); }

// Accepts the two known modes and refuses any other before changing anything. Only the manual mode
// stops the sync; choosing the other one doesn't start it here. The grid is reloaded for both.
utils::Error Settings::SetBackupMode(const BackupMode& mode) {
  if (mode != db::kBackupModeManual && mode != db::kBackupModeAll) {
    return utils::NewError("invalid backup mode");
  }
  logger_.Debug("called SetBackupMode", {{"mode", mode}});
  if (auto err = repo_.SetBackupMode(Bg(), mode)) {
    logger_.Error("failed to toggle backup mode in database", {{"err", err}});
  }
  {
    std::unique_lock lock(mutex_);
    backup_mode_ = mode;
  }
  if (mode == db::kBackupModeManual) {
    logger_.Debug("stopping sync tasks");
    core_.StopSync();
  }
  core_.TriggerGridReload();
  return {};
}

BackupMode Settings::GetBackupMode() {
  std::shared_lock lock(mutex_);
  // Reading doesn't fill the cached mode, so the repository is asked on each call until a mode has
  // been set.
  if (backup_mode_) return *backup_mode_;
  return repo_.GetBackupMode(Bg());
}

void Settings::SetBackupCellular(bool enabled) {
  logger_.Debug("called SetBackupCellular", {{"enabled", enabled}});
  if (repo_.GetSettingBool(Bg(), kBackupCellularKey) == enabled) {
    logger_.Warn("called SetBackupCellular with same value", {{"enabled", enabled}});
    return;
  }
  (void)repo_.SetSettingBool(Bg(), kBackupCellularKey, enabled);
  // Asked after the new value is stored, so that an answer depending on this setting already
  // reflects it. Switching off leaves the sync running if uploads are still allowed.
  if (!enabled && !core_.ShouldUpload()) core_.StopSync();
}

bool Settings::IsBackupCellularEnabled() { return repo_.GetSettingBool(Bg(), kBackupCellularKey); }

// The order matters: the value is stored, then marked dirty, and only then is the sync started,
// because syncSettings finds its work through the mark. If the value can't be stored, nothing is
// marked or started.
void Settings::SetShowMap(bool enabled) {
  logger_.Debug("called SetShowMap", {{"enabled", enabled}});
  if (auto err = repo_.SetSettingBool(Bg(), kShowMapKey, enabled)) {
    logger_.Error("failed to set show map", {{"err", err}});
    core_.onInternalError(err);
    return;
  }
  if (auto err = repo_.SetSettingsDirty(Bg(), {kShowMapKey}, true)) {
    logger_.Error("failed to");
  }
  core_.StartSync();
}

bool Settings::IsShowMapEnabled() { return repo_.GetSettingBool(Bg(), kShowMapKey); }

void Settings::SetSyncOnboardingDone(bool done) { (void)repo_.SetSettingBool(Bg(), kSyncOnboardingDoneKey, done); }

bool Settings::IsSyncOnboardingDone() {
  logger_.Debug("called IsSyncOnboardingDone");
  return repo_.GetSettingBool(Bg(), kSyncOnboardingDoneKey);
}

utils::Error Settings::SetExportPath(const std::string& path) { return repo_.SetSetting(Bg(), kExportPathKey, path); }

std::string Settings::GetExportPath() { return GetSettingString(kExportPathKey); }

utils::Error Settings::SetFacesLastClustered(bool clustered) {
  logger_.Debug("called SetFacesLastClustered", {{"clustered", clustered}});
  // The same form face clustering writes, so the two writers agree.
  const std::string value = clustered ? utils::Time::Now().FormatRFC3339() : "";
  return repo_.SetSetting(Bg(), kFacesLastClusteredKey, value);
}

// Two stored forms count as clustered: the word "true" and an RFC 3339 time. A missing setting or
// other text reads as false.
bool Settings::GetFacesLastClustered() {
  logger_.Debug("called GetFacesLastClustered");
  const std::string value = GetSettingString(kFacesLastClusteredKey);
  return value == "true" || utils::Time::ParseRFC3339(value).has_value();
}

// Pushes the dirty settings and clears their marks only after the service has accepted them, so a
// failed request leaves them for the next run. The rows read at the start are handed back at the
// end, so a setting changed in the meantime can keep its mark.
utils::Error Settings::syncSettings(const utils::ContextPtr& ctx) {
  auto dirty = repo_.GetDirtySettings(ctx);
  if (!dirty) return utils::Errorf("failed to get dirty settings: {}", dirty.error());
  // Keys only: the rows are flags today, but a value has no place in a log.
  std::string keys;
  for (const auto& row : *dirty) keys += (keys.empty() ? "" : ",") + row.Key;
  logger_.Debug("Syncing settings", {{"settings", keys}});

  api::ChangeFeatureSettingsRequest request;
  // Only keys listed in kPushedSettings enter the request, under the service's name for them, and
  // any value but "true" is sent as false. Without a match the request still goes out, with no
  // flags.
  for (const auto& row : *dirty) {
    for (const auto& pushed : kPushedSettings) {
      if (row.Key == pushed.key) request.FeatureFlags[std::string(pushed.service_name)] = row.Value == "true";
    }
  }
  if (auto err = core_.apiClient().UpdateSettings(ctx, request)) return utils::Errorf("failed to update settings: {}", err);
  if (auto err = repo_.SetSettingsCleanIfUnchanged(ctx, *dirty)) {
    return utils::Errorf("failed to set settings clean: {}", err);
  }
  return {};
}

}  // namespace vantorelm::core

namespace vantorelm::core {

// A missing login is logged, but the reference is returned all the same, so the caller has to make
// sure of the login first.
core::Settings& VantorelmCore::Settings() {
  Guard("Settings", [&] {
    if (auto err = requiredLoggedIn()) logger_.Error("must not call Settings() when not logged in", {{"err", err}});
  });
  return *settings_;
}

// A plain write with none of the effects of the setters in Settings: it updates no cached value,
// stops no sync and reloads no grid.
utils::Error VantorelmCore::SetSetting(const std::string& key, const std::string& value) {
  return repo_->SetSetting(Bg(), key, value);
}

std::string VantorelmCore::GetSetting(const std::string& key) { return settings_->GetSettingString(key); }

void VantorelmCore::RefreshSettingsViewModel() { refreshSettingsViewModel(syncStats()); }

// Values that can't be had are shown as empty or zero: without counts the photo, video and pending
// numbers are 0, and without an account the name and email are empty. Without view models the call
// ends with a warning.
void VantorelmCore::refreshSettingsViewModel(const std::optional<db::SyncStats>& counts) {
  logger_.Debug("RefreshSettingsViewModel called");
  Guard("RefreshSettingsViewModel", [&] {
    if (!view_models_) {
      logger_.Warn("SettingsViewModel is nil");
      return;
    }
    const auto account = AccountInfo();
    const auto storage = StorageInfo();
    const bool automatic = repo_->GetBackupMode(Bg()) == db::kBackupModeAll;
    const bool cellular = repo_->GetSettingBool(Bg(), "backupCellular");
    const bool videos = repo_->GetSettingBool(Bg(), "backupVideos");
    const bool camera = repo_->GetSettingBool(Bg(), "backupCamera");
    const bool show_map = repo_->GetSettingBool(Bg(), "showMap");
    auto& vm = view_models_->Settings();
    vm.RefreshAll(account ? account->Email : "", account ? account->FirstName + " " + account->LastName : "",
                  account ? account->SupportToken : "", storage ? storage->StorageUsedBytes : 0,
                  storage ? storage->StorageAvailableBytes : 0, counts ? counts->MediaCount.Photos : 0,
                  counts ? counts->MediaCount.Videos : 0, utils::ProcessBuildInfo().Version);
    vm.SetBackupSettings(automatic, cellular, videos, camera, show_map);
    vm.SetPendingUploads(counts ? counts->NotUploaded : 0);
    // Asked once and given to both view models, so that they show the same connection.
    const std::string connection = system_interface_->GetConnectionType();
    vm.SetConnectionType(connection);
    view_models_->Sync().SetConnectionType(connection);
    logger_.Debug("RefreshSettingsViewModel completed");
  });
}

// Needs the view models to exist, as it uses them unchecked. The callbacks hold `this`, so the
// core has to live as long as they can be called.
void VantorelmCore::installSettingsViewModelHooks() {
  auto& vm = view_models_->Settings();
  // The ids are the setting keys; an id not listed here is ignored.
  vm.OnSettingChanged([this](const std::string& id, bool value) {
    if (id == "showMap") {
      settings_->SetShowMap(value);
    } else if (id == "backupCamera") {
      settings_->EnableCamera(value);
    } else if (id == "backupVideos") {
      settings_->EnableVideo(value);
    }
  });
  // The switch maps to the two modes SetBackupMode accepts, so its "invalid backup mode" error
  // can't occur here.
  vm.OnAutomaticBackupChanged([this](bool on) {
    (void)settings_->SetBackupMode(on ? db::kBackupModeAll : db::kBackupModeManual);
  });
  vm.OnCellularBackupChanged([this](bool on) { settings_->SetBackupCellular(on); });
  view_models_->Login().OnEnvironmentChanged([this](const std::string& name) {
    // The name is copied into the task, since the reference may be gone by the time the task runs.
    threads_->Go([this, name] {
      if (auto err = SetEnvironment(name)) {
        logger_.Error("failed to set environment", {{"error", err}});
        return;
      }
      // The login view changes only after the switch succeeded, and the links are asked for again
      // then. On failure it keeps its name and links.
      view_models_->Login().SetEnvironment(name);
      view_models_->Login().SetLinks(GetRegisterLink(), GetForgotPasswordLink());
    });
  });
}

}  // namespace vantorelm::core
