// The settings screen ("settings" at the hub): account details, storage use,
// media counts, the backup, map and notification switches, the synchronised
// folders, version, connection type and the number of items waiting. A
// toggle updates the view model at once and hands the change to the core on a
// thread of its own; so does the "logout" click. Those threads belong to the
// view model and are joined on `Close` or destruction. Safe for concurrent use.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "core/pkg/utils/error.h"
#include "core/pkg/viewmodels/common.h"
#include "core/pkg/viewmodels/dtos.pb.h"
#include "core/pkg/viewmodels/threads.h"
#include "core/pkg/viewmodels/viewmodel.h"

namespace vantorelm::viewmodels {

// The values the hub reads from the library at construction.
struct SettingsInitialState {
  bool automaticBackup = false;
  bool cellularBackup = false;
  bool videosEnabled = false;
  bool photosEnabled = false;
  bool mapEnabled = false;
  bool backupNotifications = false;
  std::string notificationTimeOnThisDay;
  std::map<std::string, bool> enabledFolders;
  int64_t photosCount = 0;
  int64_t videosCount = 0;
  int64_t pendingUploads = 0;
  bool syncOnboardingDone = false;
  std::string version;
};

class SettingsViewModel : public viewModel<dto::SettingsStateSnapshot> {
 public:
  SettingsViewModel(TranslateFunc translate, SettingsInitialState initial);
  ~SettingsViewModel();

  void SetAccountInfo(const std::string& email, const std::string& name, const std::string& support_token);
  void SetStorage(int64_t used, int64_t total);
  void SetMediaCounts(int64_t photos, int64_t videos);
  void SetPendingUploads(int64_t count);
  void SetStorageAndMediaCounts(int64_t used, int64_t total, int64_t photos, int64_t videos);
  void RefreshAll(const std::string& email, const std::string& name, const std::string& support_token, int64_t used,
                  int64_t total, int64_t photos, int64_t videos, const std::string& version);
  void SetVersion(const std::string& version);
  void SetConnectionType(const std::string& type);
  void SetBackupSettings(bool automatic, bool cellular, bool videos, bool photos, bool show_map);
  void SetEnabledDirectories(std::map<std::string, bool> folders);

  void OnFolderChanged(std::function<void(const std::string&, bool)> cb) { on_folder_changed_ = std::move(cb); }
  void OnSettingChanged(std::function<void(const std::string&, bool)> cb) { on_setting_changed_ = std::move(cb); }
  void OnAutomaticBackupChanged(std::function<void(bool)> cb) { on_automatic_backup_changed_ = std::move(cb); }
  void OnCellularBackupChanged(std::function<void(bool)> cb) { on_cellular_backup_changed_ = std::move(cb); }
  void OnSyncOnboardingDoneChanged(std::function<void(bool)> cb) { on_sync_onboarding_done_changed_ = std::move(cb); }
  void OnLogoutRequested(std::function<void()> cb) { on_logout_requested_ = std::move(cb); }
  void OnNotificationTimeChanged(std::function<void(const std::string&)> cb) {
    on_notification_time_changed_ = std::move(cb);
  }

  // Starts the toggle or the click on a thread of its own; never fails.
  utils::Error HandleAction(const dto::SettingsAction& action);
  // The toggle on the caller's thread.
  void HandleEvent(const dto::ToggleEvent& event);
  // Any id but a known setting is a folder name.
  void ToggleSetting(const std::string& id, bool value, const std::string& text_value);
  void HandleClickedEvent(const dto::ClickedEvent& event);
  // Joins the threads started for actions and callbacks; later ones don't run.
  void Close();
  // Joins the threads started so far (tests).
  void WaitForCallbacks();

 private:
  dto::SettingsStateSnapshot render() const;

  std::string email_, name_, support_token_;
  int64_t photos_count_ = 0, videos_count_ = 0;
  std::map<std::string, bool> enabled_folders_;  // ordered by name in byte order
  bool automatic_backup_ = false, cellular_backup_ = false;
  bool videos_enabled_ = false, photos_enabled_ = false, map_enabled_ = false;
  bool sync_onboarding_done_ = false;
  bool backup_notifications_ = false;
  std::string version_;
  int64_t storage_used_ = 0, total_storage_ = 0;
  std::string connection_type_;
  std::string notification_time_on_this_day_;
  int64_t pending_uploads_ = 0;
  std::function<void(const std::string&, bool)> on_folder_changed_;
  std::function<void(const std::string&, bool)> on_setting_changed_;
  std::function<void(bool)> on_automatic_backup_changed_;
  std::function<void(bool)> on_cellular_backup_changed_;
  std::function<void(bool)> on_sync_onboarding_done_changed_;
  std::function<void()> on_logout_requested_;
  std::function<void(const std::string&)> on_notification_time_changed_;
  TranslateFunc translate_;
  // Last member: its threads are joined before the fields they use go away.
  TaskThreads threads_;
};

}  // namespace vantorelm::viewmodels
