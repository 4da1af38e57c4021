// `Settings`: the facade's typed access to the user's backup preferences and a
// few front-end values kept in the library's settings table.
//
// Each setter also carries out what the change implies: switching the backup
// mode moves waiting items between "queued" (-5) and "waiting for the user"
// (-6); turning photos or videos off stops the sync and drops the items of
// that type that are not uploaded yet (items being uploaded stay); turning
// them on makes the next scan start over; the map switch is marked for the
// service and pushed by the next sync (`syncSettings`). Values are text;
// booleans are "true" or "false" and read as true only for "true". One object
// per `VantorelmCore`, which owns it. Safe for concurrent use: the cached
// backup mode, camera and video values sit under one reader-writer lock,
// never held while another component is called.
#pragma once

#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "core/pkg/core/interface.h"
#include "core/pkg/db/repo.h"
#include "core/pkg/utils/context.h"
#include "core/pkg/utils/error.h"
#include "core/pkg/utils/slog.h"

namespace vantorelm::core {

class VantorelmCore;

// The setting's key as it is stored and the flag name the service knows it by.
struct PushedSetting {
  std::string_view key;
  std::string_view service_name;
};
// The settings the service keeps a copy of; other dirty rows are not sent.
inline constexpr PushedSetting kPushedSettings[] = {
    {"showMap", "showGpsMap"},
    {"feature_face_sync", "faceSync"},
    {"feature_face_recognition", "faceRecognition"},
};

class Settings {
 public:
  Settings(utils::Logger logger, db::Repo& repo, VantorelmCore& core);

  UploadSettings GetUploadSettings();
  utils::Error SetSettingString(const std::string& key, const std::string& value);
  utils::Error SetSettingBool(const std::string& key, bool value);
  // Empty when absent or unreadable.
  std::string GetSettingString(const std::string& key);
  bool GetSettingBool(const std::string& key);

  // Off: stops the sync and deletes the type's rows that are not uploaded and
  // not being uploaded. On: resets the local scan cursor.
  void EnableVideo(bool enabled);
  void EnableCamera(bool enabled);
  // Cached after the first read; later direct table writes are not seen.
  bool IsVideoEnabled();
  bool IsCameraEnabled();

  // "manual" or "all"; anything else fails with "invalid backup mode" and
  // changes nothing. "manual" also stops the sync.
  utils::Error SetBackupMode(const BackupMode& mode);
  // The cached mode, else the stored one, else "manual".
  BackupMode GetBackupMode();

  // Turning it off while the platform reports a cellular connection stops
  // the sync.
  void SetBackupCellular(bool enabled);
  bool IsBackupCellularEnabled();
  // Stored, marked for the service and pushed by a sync started here; a
  // failed write is reported as an internal error.
  void SetShowMap(bool enabled);
  bool IsShowMapEnabled();
  void SetSyncOnboardingDone(bool done);
  bool IsSyncOnboardingDone();
  utils::Error SetExportPath(const std::string& path);
  std::string GetExportPath();
  // Face clustering records the time of its last run (RFC 3339); true marks
  // "clustered now" in the same form, false forgets it. True when a time (or
  // the "true" of earlier versions) is stored.
  utils::Error SetFacesLastClustered(bool clustered);
  bool GetFacesLastClustered();

  // Sends the dirty rows the service keeps (always one request, possibly with
  // no flags) and marks every dirty row read clean; a row changed again while
  // the request was out stays dirty for the next push. Called by the sync.
  utils::Error syncSettings(const utils::ContextPtr& ctx);

 private:
  void resetLocalMediaCursor();
  // The cached value, read from `key` and cached on first use.
  bool cachedBool(std::optional<bool>& cached, const char* key);
  // Deletes the not-yet-uploaded rows of a type after turning it off.
  void deleteNotImported(int64_t type, std::string_view what_failed, std::string_view what_deleted);

  utils::Logger logger_;
  db::Repo& repo_;
  VantorelmCore& core_;
  std::optional<BackupMode> backup_mode_;
  std::optional<bool> camera_enabled_;
  std::optional<bool> video_enabled_;
  std::shared_mutex mutex_;
};

}  // namespace vantorelm::core
