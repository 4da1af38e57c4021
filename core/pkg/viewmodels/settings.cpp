/*
 * Keeps the state behind the settings screen and turns it into a snapshot for a front end. Setters
 * store values under the lock and then hand that lock to `notifyChange`, so related fields change
 * together. User input goes from `HandleAction` to a thread that runs `HandleEvent` or
 * `HandleClickedEvent`. A toggle ends in `ToggleSetting`, which stores the value and starts the
 * matching callback on a second thread, while the setters start no callbacks.
 */
#include "core/pkg/viewmodels/settings.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/pkg/utils/format.h"

namespace vantorelm::viewmodels {

// The base receives only a closure over `this`. It must not be called before the fields below are
// initialised, since `render` reads them. Email, name, support token, storage figures and
// connection type aren't part of the initial state and stay empty or zero until a setter fills
// them.
SettingsViewModel::SettingsViewModel(TranslateFunc translate, SettingsInitialState initial)
    : viewModel([this] { return render(); }),
      photos_count_(initial.photosCount),
      videos_count_(initial.videosCount),
      enabled_folders_(std::move(initial.enabledFolders)),
      automatic_backup_(initial.automaticBackup),
      cellular_backup_(initial.cellularBackup),
      videos_enabled_(initial.videosEnabled),
      photos_enabled_(initial.photosEnabled),
      map_enabled_(initial.mapEnabled),
      sync_onboarding_done_(initial.syncOnboardingDone),
      backup_notifications_(initial.backupNotifications),
      version_(std::move(initial.version)),
      notification_time_on_this_day_(std::move(initial.notificationTimeOnThisDay)),
      pending_uploads_(initial.pendingUploads),
      translate_(std::move(translate)) {}

// Running threads hold `this`, so they are joined here while the fields they use still exist.
SettingsViewModel::~SettingsViewModel() { Close(); }

void SettingsViewModel::Close() { threads_.Close(); }
void SettingsViewModel::WaitForCallbacks() { threads_.Wait(); }

// Reads the fields without locking, so it relies on whoever calls it through the base class to
// keep them stable.
dto::SettingsStateSnapshot SettingsViewModel::render() const {
  auto toggle = [&](dto::ToggleSetting* t, const std::string& id, const std::string& name, bool value) {
    t->set_id(id);
    t->set_name(name);
    t->set_value(value);
  };
  dto::SettingsStateSnapshot s;
  s.set_storage_usage(fmt::format("{} / {}", utils::FormatBytes(storage_used_), utils::FormatBytes(total_storage_)));
  // Stays 0 when the total is zero or negative, which avoids dividing by an unset quota.
  int64_t percent = 0;
  if (total_storage_ > 0) {
    double p = static_cast<double>(storage_used_) / static_cast<double>(total_storage_) * 100.0;
    // Clamped while still a double, because converting a value outside the int64 range is
    // undefined. Usage above the quota isn't capped at 100: 15 of 10 units gives 150.
    percent = static_cast<int64_t>(std::clamp(p, -2147483648.0, 2147483647.0));  // truncates toward zero
  }
  s.set_storage_usage_percent(ClampToInt32(percent));
  // Photos come first and videos second, and readers may pick them by index, as the tests do.
  auto* photos = s.add_media_counts();
  photos->set_media_type(translate_("Photos"));
  photos->set_count(ClampToInt32(photos_count_));
  auto* videos = s.add_media_counts();
  videos->set_media_type(translate_("Videos"));
  videos->set_count(ClampToInt32(videos_count_));
  toggle(s.add_backup_settings(), "backupMode", translate_("AutomaticBackup"), automatic_backup_);
  // Offered only while automatic backup is on. The stored cellular value isn't touched, so it
  // reappears unchanged when the backup is switched on again.
  if (automatic_backup_) toggle(s.add_backup_settings(), "backupCellular", translate_("CellularBackup"), cellular_backup_);
  toggle(s.add_media_settings(), "backupCamera", translate_("Photos"), photos_enabled_);
  toggle(s.add_media_settings(), "backupVideos", translate_("Videos"), videos_enabled_);
  toggle(s.add_privacy_settings(), "showMap", translate_("ShowMap"), map_enabled_);
  // A folder has no translated label: its name serves as both id and text, and the id comes back
  // in the toggle event.
  for (const auto& [folder, enabled] : enabled_folders_) toggle(s.add_enabled_folders(), folder, folder, enabled);
  toggle(s.mutable_backupnotifications(), "notification.backup", translate_("BackupNotification"),
         backup_notifications_);
  s.set_connection_type(connection_type_);
  s.set_email(email_);
  s.set_name(name_);
  s.set_support_token(support_token_);
  s.set_version(version_);
  s.set_sync_onboarding_done(sync_onboarding_done_);
  s.set_automatic_backup(automatic_backup_);
  s.set_notificationtimeonthisday(notification_time_on_this_day_);
  s.set_pending_uploads(ClampToInt32(pending_uploads_));
  return s;
}

void SettingsViewModel::SetAccountInfo(const std::string& email, const std::string& name,
                                       const std::string& support_token) {
  auto lock = Lock();
  email_ = email;
  name_ = name;
  support_token_ = support_token;
  notifyChange(std::move(lock));
}

// Neither value is checked here; `render` copes with a zero or negative total.
void SettingsViewModel::SetStorage(int64_t used, int64_t total) {
  auto lock = Lock();
  storage_used_ = used;
  total_storage_ = total;
  notifyChange(std::move(lock));
}

void SettingsViewModel::SetMediaCounts(int64_t photos, int64_t videos) {
  auto lock = Lock();
  photos_count_ = photos;
  videos_count_ = videos;
  notifyChange(std::move(lock));
}

void SettingsViewModel::SetPendingUploads(int64_t count) {
  auto lock = Lock();
  pending_uploads_ = count;
  notifyChange(std::move(lock));
}

// Does the work of `SetStorage` and `SetMediaCounts` with one notification, so observers don't see
// new storage figures next to old counts.
void SettingsViewModel::SetStorageAndMediaCounts(int64_t used, int64_t total, int64_t photos, int64_t videos) {
  auto lock = Lock();
  storage_used_ = used;
  total_storage_ = total;
  photos_count_ = photos;
  videos_count_ = videos;
  notifyChange(std::move(lock));
}

// Replaces account, storage, counts and version in a single step. The switches, folders,
// connection type and pending uploads keep their values.
void SettingsViewModel::RefreshAll(const std::string& email, const std::string& name, const std::string& support_token,
                                   int64_t used, int64_t total, int64_t photos, int64_t videos,
                                   const std::string& version) {
  auto lock = Lock();
  email_ = email;
  name_ = name;
  support_token_ = support_token;
  storage_used_ = used;
  total_storage_ = total;
  photos_count_ = photos;
  videos_count_ = videos;
  version_ = version;
  notifyChange(std::move(lock));
}

void SettingsViewModel::SetVersion(const std::string& version) {
  auto lock = Lock();
  version_ = version;
  notifyChange(std::move(lock));
}

void SettingsViewModel::SetConnectionType(const std::string& type) {
  auto lock = Lock();
  connection_type_ = type;
  notifyChange(std::move(lock));
}

// Five adjacent bools, with videos before photos: swapped arguments would compile without
// complaint. No change callback is started, so values that come from the core aren't reported back
// to it.
void SettingsViewModel::SetBackupSettings(bool automatic, bool cellular, bool videos, bool photos, bool show_map) {
  auto lock = Lock();
  automatic_backup_ = automatic;
  cellular_backup_ = cellular;
  videos_enabled_ = videos;
  photos_enabled_ = photos;
  map_enabled_ = show_map;
  notifyChange(std::move(lock));
}

// Replaces the whole map, so a folder missing from `folders` disappears from the screen.
void SettingsViewModel::SetEnabledDirectories(std::map<std::string, bool> folders) {
  auto lock = Lock();
  enabled_folders_ = std::move(folders);
  notifyChange(std::move(lock));
}

// Stores the new value and starts exactly one callback, if that one is set. The ids are matched
// exactly and, for the switches on the screen, must equal those `render` hands out.
void SettingsViewModel::ToggleSetting(const std::string& id, bool value, const std::string& text_value) {
  auto lock = Lock();
  // Each callback gets a thread of its own, started while the lock is held;
  // it may call the setters again and waits for the lock then.
  auto start = [this](auto cb, auto... args) {
    // The callback and its arguments are copied into the closure, so the thread doesn't depend on
    // the caller's strings. An unset callback is skipped, while the state still changes.
    if (cb) threads_.Go([cb = std::move(cb), args...] { cb(args...); });
  };
  if (id == "showMap") {
    map_enabled_ = value;
    start(on_setting_changed_, id, value);
  } else if (id == "backupMode") {
    automatic_backup_ = value;
    start(on_automatic_backup_changed_, value);
  } else if (id == "backupCamera") {
    photos_enabled_ = value;
    start(on_setting_changed_, id, value);
  } else if (id == "backupVideos") {
    videos_enabled_ = value;
    start(on_setting_changed_, id, value);
  } else if (id == "backupCellular") {
    cellular_backup_ = value;
    start(on_cellular_backup_changed_, value);
  } else if (id == "syncOnboardingDone") {
    sync_onboarding_done_ = value;
    start(on_sync_onboarding_done_changed_, value);
  } else if (id == "notification.backup") {
    backup_notifications_ = value;
    start(on_setting_changed_, id, value);
  } else if (id == "notification.onThisDay") {
    // The one setting that takes its value from the text; the bool is ignored.
    notification_time_on_this_day_ = text_value;
    start(on_notification_time_changed_, text_value);
  } else {
    // Adds the folder if it isn't in the map yet. A misspelt setting id therefore shows up as a
    // new folder entry, and a new setting needs its own branch above.
    enabled_folders_[id] = value;
    start(on_folder_changed_, id, value);
  }
  // Runs even when the value was the same as before.
  notifyChange(std::move(lock));
}

void SettingsViewModel::HandleEvent(const dto::ToggleEvent& event) {
  ToggleSetting(event.setting_id(), event.setting_value(), event.settings_string_value());
}

// Changes no state and notifies no observer; ids other than "logout" are ignored.
void SettingsViewModel::HandleClickedEvent(const dto::ClickedEvent& event) {
  if (event.id() == "logout" && on_logout_requested_) threads_.Go(on_logout_requested_);
}

// An action without a payload reaches the default branch and does nothing.
utils::Error SettingsViewModel::HandleAction(const dto::SettingsAction& action) {
  switch (action.payload_case()) {
    case dto::SettingsAction::kToggle:
      // The event is copied into the closure because `action` belongs to the caller and may be
      // gone when the thread runs.
      threads_.Go([this, ev = action.toggle()] { HandleEvent(ev); });
      break;
    case dto::SettingsAction::kClick:
      threads_.Go([this, ev = action.click()] { HandleClickedEvent(ev); });
      break;
    default:
      break;
  }
  return {};
}

}  // namespace vantorelm::viewmodels
