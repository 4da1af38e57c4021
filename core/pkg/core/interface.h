// Records and list objects that cross the facade boundary.
//
// Front ends (the command line, the desktop application, mobile hosts) get the
// facade's results as these small records. A list is an object with `Size` and
// `Get` rather than a sequence, so that every host binding can walk it the same
// way; `Get` outside 0..Size()-1 gives none instead of failing. Optional values
// are std::optional. Plain values: a list is safe for concurrent reads.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/pkg/utils/datetime.h"

namespace vantorelm::core {

// A list of ids, implemented by front ends for their arguments and by the core
// for its results.
class IDList {
 public:
  virtual ~IDList() = default;
  virtual int64_t Size() const = 0;
  // The id at `index`; 0 outside the list.
  virtual int64_t Get(int64_t index) const = 0;
};

// The core's own IDList over a vector.
class coreIdList : public IDList {
 public:
  coreIdList() = default;
  explicit coreIdList(std::vector<int64_t> ids) : ids_(std::move(ids)) {}
  int64_t Size() const override { return static_cast<int64_t>(ids_.size()); }
  int64_t Get(int64_t index) const override {
    return index >= 0 && index < Size() ? ids_[static_cast<size_t>(index)] : 0;
  }
  const std::vector<int64_t>& ids() const { return ids_; }

 private:
  std::vector<int64_t> ids_;
};

// A sequence of records in the producer's order. `Get` hands out a pointer
// owned by the list (valid while the list lives), or null outside the list.
template <typename T>
class RecordList {
 public:
  RecordList() = default;
  explicit RecordList(std::vector<T> items) : items_(std::move(items)) {}
  int64_t Size() const { return static_cast<int64_t>(items_.size()); }
  const T* Get(int64_t index) const {
    return index >= 0 && index < Size() ? &items_[static_cast<size_t>(index)] : nullptr;
  }
  void Add(T item) { items_.push_back(std::move(item)); }
  const std::vector<T>& items() const { return items_; }

 private:
  std::vector<T> items_;
};

struct VersionInfo {
  std::string Commit;
  std::string BuildTime;
  std::string Version;
  std::string ToolchainVersion;
  // "Version: v, Commit: c, BuildTime: t, Toolchain: g".
  std::string String() const;
};

struct MediaInfo {
  int64_t Photos = 0;
  int64_t Videos = 0;
  int64_t LivePhotos = 0;
  int64_t NotUploaded = 0;
  // "Photos: %d, Videos: %d, Live: %d, NotUploaded: %d".
  std::string String() const;
};

struct GPSCoordinates {
  double Lat = 0;   // degrees, north positive
  double Long = 0;  // degrees, east positive
  // Degrees, minutes and seconds with hemisphere letters, latitude first.
  std::string FormattedString() const;
};

// A file handed to the operating system's share function.
class ShareableFile {
 public:
  ShareableFile() = default;
  ShareableFile(std::string path, int64_t size, bool should_delete)
      : Path(std::move(path)), Size(size), should_delete_(should_delete) {}
  std::string Path;
  int64_t Size = 0;
  // Deletes a temporary copy made for sharing (a failure or a missing file is
  // ignored); a cached representation is left alone.
  void Finish() const;

 private:
  bool should_delete_ = false;
};

struct KeyValue {
  std::string Key;
  std::string Value;
};

class KeyValueList {
 public:
  KeyValueList() = default;
  explicit KeyValueList(std::vector<KeyValue> kv) : keyValues(std::move(kv)) {}
  int64_t Size() const { return static_cast<int64_t>(keyValues.size()); }
  // "" outside the list.
  std::string GetKey(int64_t index) const;
  std::string GetValue(int64_t index) const;
  std::vector<KeyValue> keyValues;
};

struct LogMessage {
  std::string Time;
  int Level = 0;
  std::string Msg;
};

// The failure notice (`MediaFailed`) of an item that was never uploaded and
// whose file is gone for good: its row leaves the library right after, so the
// notice comes once.
inline constexpr std::string_view kGoneBeforeBackup = "gone before it was backed up";

struct MediaItem {
  int64_t Id = 0;
  int Type = 0;
  std::string GridGroup;
  std::string Timestamp;
  std::string Url;
  int64_t Order = 0;
  int State = 0;
  std::string Duration;
  std::string ErrorMessage;
  int ErrorCount = 0;
  std::string Name;
  bool Liked = false;
  bool Hidden = false;
  int64_t Size = 0;
  std::string LocalReference;
  bool OwnedByMe = false;
};

struct Filter {
  std::string Type;
  std::string Description;
  std::string Query;
};

struct SearchLabel {
  int64_t Id = 0;
  int64_t Type = 0;
  std::string Value;
};

// The ready-made texts of an item's detail panel.
struct MediaMetaData {
  int64_t SizeBytes = 0;
  std::string SizeHuman;
  std::string Name;
  std::string Dimensions;
  std::string Date;
  std::string WeekDay;
  std::string Time;
  std::string TimeZone;
  std::optional<core::GPSCoordinates> GPSCoordinates;
  std::string Camera;
  std::string CaptureDetails;
};

struct User {
  int64_t Id = 0;
  std::string FirstName;
  std::string LastName;
};

struct Collection {
  int64_t Id = 0;
  std::string Name;
  std::string FullName;
  int64_t ItemCount = 0;
  std::shared_ptr<IDList> CoverMediaIds;
  std::string UpdatedAt;
  bool IsReceivedShare = false;
  bool ReadOnly = false;
  std::optional<User> CreatedBy;
  std::string ShareLink;
};

struct FolderTreeItem {
  bool IsFolder = false;
  std::string FolderName;
  std::string FolderPath;
  int64_t ItemCount = 0;
  std::shared_ptr<IDList> CoverMediaIds;
  int64_t CollectionId = 0;
  std::string DisplayName;
  std::optional<core::Collection> Collection;
};

struct LocalCollectionInfo {
  std::string Name;
  utils::Time CreationTime;
};

struct Share {
  std::string Name;
  std::string RemoteId;
  bool UploadEnabled = false;
  std::string Password;
  std::string Link;
  std::string ValidUntil;
  std::vector<uint8_t> Key;
  int64_t CollectionID = 0;
  int64_t CreatedBy = 0;
};

struct ShareResult {
  std::string RemoteID;
  std::string Link;
  std::string LinkDisplay;
  std::vector<uint8_t> QRCode;
};

struct ShareParameters {
  std::string Password;
  std::string Name;
  int64_t ValidMinutes = 0;
  std::string IDList;
  bool AllowUploads = false;
};

struct ShareCollectionParameters {
  std::string Password;
  int64_t ValidMinutes = 0;
  int64_t CollectionId = 0;
  bool AllowUploads = false;
};

struct SearchSample {
  int64_t Id = 0;
  std::string Name;
  int ItemCount = 0;
  std::string ThumbFile;
  int64_t MediaId = 0;
  std::string Query;
};
using SearchSampleList = RecordList<SearchSample>;

struct SearchCategory {
  std::string Id;
  std::string Name;
  SearchSampleList SearchSamples;
};

struct Face {
  int64_t Id = 0;
  std::optional<int64_t> PersonId;
  std::optional<std::string> PersonName;
};

struct FaceRecognitionParams {
  int DbScanMinDensity = 0;
  double DbScanThreshold = 0;
};

struct IndexState {
  std::string State;
  int Pending = 0;
};

struct SyncState {
  std::string State;
  int Pending = 0;
};

struct SyncDirectory {
  int64_t Id = 0;
  std::string Name;
  bool Enabled = false;
};

struct AccountInfo {
  std::string Email;
  std::string FirstName;
  std::string LastName;
  std::string AccountID;
  std::string SupportToken;
};

struct StorageInfo {
  double StorageUsedPercent = 0;
  int64_t StorageAvailableBytes = 0;
  int64_t StorageUsedBytes = 0;
  std::string StorageAvailableHuman;
  std::string StorageUsedHuman;
};

struct ServerInfo {
  std::string Url;
  std::string Version;
  bool Online = false;
};

struct LoginResult {
  bool Success = false;
  std::string Error;
};

// "manual" or "all".
using BackupMode = std::string;

struct UploadSettings {
  core::BackupMode BackupMode;
  bool Cellular = false;
  bool Videos = false;
  bool Camera = false;
  bool ShowMap = false;
  // "UploadSettings{BackupMode: %s, Cellular: %t, Videos: %t, Camera: %t, ShowMap: %t}".
  std::string String() const;
};

struct FeatureFlagState {
  bool Enabled = false;
  std::string Name;
};

struct UpdateInfo {
  std::string Version;
  std::string DownloadURL;
};

struct DownloadReport {
  std::vector<std::string> DownloadedPaths;
  std::vector<int64_t> DownloadedIds;
  std::vector<int64_t> FailedIds;
};

struct ExportRepost {
  int64_t Videos = 0;
  int64_t Photos = 0;
  int64_t PhotosBytes = 0;
  int64_t VideosBytes = 0;
};

using MediaList = RecordList<MediaItem>;
using FilterList = RecordList<Filter>;
using SearchLabelList = RecordList<SearchLabel>;
using CollectionList = RecordList<Collection>;
using FolderTreeItemList = RecordList<FolderTreeItem>;
using ShareList = RecordList<Share>;
using SearchCategoryList = RecordList<SearchCategory>;
using FaceList = RecordList<Face>;
using SyncDirectoryList = RecordList<SyncDirectory>;
using LogList = RecordList<LogMessage>;

// Progress of long operations.
class AsyncTaskObserver {
 public:
  virtual ~AsyncTaskObserver() = default;
  virtual void SetTotal(int total) = 0;
  virtual void SetFinished(int finished) = 0;
  virtual void SetMessage(const std::string& message) = 0;
};

// Told once per rejected session, after the forced logout.
class SessionInvalidatedObserver {
 public:
  virtual ~SessionInvalidatedObserver() = default;
  virtual void SessionInvalidated() = 0;
};

class ShareCallback {
 public:
  virtual ~ShareCallback() = default;
  virtual void Error(const std::string& text) = 0;
  virtual void Result(const ShareResult& result) = 0;
};

class LoginCallback {
 public:
  virtual ~LoginCallback() = default;
  virtual void Result(const LoginResult& result) = 0;
  virtual void State(const std::string& state) = 0;
};

}  // namespace vantorelm::core
