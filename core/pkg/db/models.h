// Row types of the library's tables.
//
// Each record lists its fields in its table's column order; `Fields()` ties
// them in that order (the named queries bind and scan through it) and
// `kColumns` names the columns a query returning the record selects. Nullable
// columns are optional values, BYTEA columns `std::optional<Blob>` (absent for
// NULL, empty for a zero-length BLOB). Plain values, safe to copy between
// threads.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "core/pkg/api/metadata.h"
#include "core/pkg/db/sql.h"
#include "core/pkg/utils/datetime.h"

namespace vantorelm::db {

using OptBlob = std::optional<Blob>;
using OptInt = std::optional<int64_t>;
using OptText = std::optional<std::string>;
using OptTime = std::optional<utils::Time>;

// Media states; values below 1 are items not yet on the service.
using UploadState = int64_t;

// The states of a row whose upload has begun: processing (-4), uploading (-3)
// and confirming (-2). Such a row belongs to a running upload: deletions the
// settings trigger leave it alone, and a start after a killed process puts it
// back in the queue. The SQL condition and the function are the one rule.
#define VDB_UPLOADING_FIRST -4
#define VDB_UPLOADING_LAST -2
#define VDB_STRINGIFY_(x) #x
#define VDB_STRINGIFY(x) VDB_STRINGIFY_(x)
#define VDB_STATE_BEING_UPLOADED "state BETWEEN " VDB_STRINGIFY(VDB_UPLOADING_FIRST) " AND " VDB_STRINGIFY(VDB_UPLOADING_LAST)
#define VDB_STATE_NOT_BEING_UPLOADED \
  "state NOT BETWEEN " VDB_STRINGIFY(VDB_UPLOADING_FIRST) " AND " VDB_STRINGIFY(VDB_UPLOADING_LAST)
constexpr bool IsBeingUploaded(UploadState state) {
  return state >= VDB_UPLOADING_FIRST && state <= VDB_UPLOADING_LAST;
}

struct Setting {
  std::string Key;
  std::string Value;
  bool Dirty = false;
  auto Fields() { return std::tie(Key, Value, Dirty); }
  static constexpr std::array<std::string_view, 3> kColumns = {"key", "value", "dirty"};
};

struct SyncFolder {
  int64_t ID = 0;
  std::string Directory;
  std::string Status;
  OptTime LastScan;
  int64_t ImageCount = 0;
  int64_t VideoCount = 0;
  int64_t LivePhotoCount = 0;
  int64_t IgnoredCount = 0;
  bool Enabled = false;
  auto Fields() {
    return std::tie(ID, Directory, Status, LastScan, ImageCount, VideoCount, LivePhotoCount, IgnoredCount, Enabled);
  }
  static constexpr std::array<std::string_view, 9> kColumns = {
      "id", "directory", "status", "last_scan", "image_count", "video_count", "live_photo_count", "ignored_count",
      "enabled"};
};

struct Medium {
  int64_t ID = 0;
  OptBlob Sha1;
  OptTime Ts;
  // The server id, set only once the item is confirmed: the service answered
  // its confirmation or a pull brought its record. A create the service
  // answered but did not confirm waits in pending_upload instead, so "has a
  // remote id" means "is on the service" everywhere.
  OptText RemoteID;
  OptText LocalReference;
  OptInt LocalSize;
  OptBlob Key;
  OptBlob MetaData;
  int64_t Type = 0;
  int64_t State = 0;
  OptTime UpdatedAt;
  std::string FileName;
  int64_t SortOrder = 0;
  int64_t ErrorCount = 0;
  int64_t Version = 0;
  int64_t Format = 0;
  OptText ErrorMessage;
  std::string LocalBucket;
  int64_t Liked = 0;
  int64_t Hidden = 0;
  int64_t Dirty = 0;
  OptInt Xxh3;
  bool FromShare = false;
  OptInt OwnerID;

  auto Fields() {
    return std::tie(ID, Sha1, Ts, RemoteID, LocalReference, LocalSize, Key, MetaData, Type, State, UpdatedAt,
                    FileName, SortOrder, ErrorCount, Version, Format, ErrorMessage, LocalBucket, Liked, Hidden, Dirty,
                    Xxh3, FromShare, OwnerID);
  }
  static constexpr std::array<std::string_view, 24> kColumns = {
      "id",         "sha1",        "ts",       "remote_id", "local_reference", "local_size",    "key",
      "meta_data",  "type",        "state",    "updated_at", "file_name",      "sort_order",    "error_count",
      "version",    "format",      "error_message", "local_bucket", "liked",   "hidden",        "dirty",
      "xxh3",       "from_share",  "owner_id"};

  // "id: 7, remoteId: 42, name: a.jpg", or "remoteId: nil" when absent.
  std::string String() const;
  // The decoded metadata; none (and no failure) when the column is NULL. A
  // zero-length value is decoded like any other.
  Result<std::optional<api::MediaMetaData>> GetMetaData() const;
};

// The bytes stored in media.meta_data for a metadata record.
Result<Blob> EncodeMetaData(const api::MediaMetaData& md);

struct CacheAccessStat {
  int64_t Type = 0;
  int64_t Reference = 0;
  int64_t Part = 0;
  int64_t Size = 0;
  int64_t AccessedAt = 0;
  std::string Extension;
  auto Fields() { return std::tie(Type, Reference, Part, Size, AccessedAt, Extension); }
  static constexpr std::array<std::string_view, 6> kColumns = {"type", "reference", "part",
                                                               "size", "accessed_at", "extension"};
};

struct Log {
  int64_t Ts = 0;
  int64_t Level = 0;
  std::string Message;
  std::string Attributes;
  auto Fields() { return std::tie(Ts, Level, Message, Attributes); }
  static constexpr std::array<std::string_view, 4> kColumns = {"ts", "level", "message", "attributes"};
};

struct SearchLabel {
  int64_t ID = 0;
  int64_t Language = 0;
  int64_t LabelType = 0;
  std::string Text;
  int64_t AutocompleteOrder = 0;
  int64_t Dirty = 0;
  int64_t State = 0;
  OptText RemoteID;
  bool Visible = false;
  auto Fields() { return std::tie(ID, Language, LabelType, Text, AutocompleteOrder, Dirty, State, RemoteID, Visible); }
  static constexpr std::array<std::string_view, 9> kColumns = {
      "id", "language", "label_type", "text", "autocomplete_order", "dirty", "state", "remote_id", "visible"};
};

struct SearchLabelMedium {
  int64_t MediaID = 0;
  int64_t LabelID = 0;
  int64_t Dirty = 0;
  int64_t State = 0;
  auto Fields() { return std::tie(MediaID, LabelID, Dirty, State); }
  static constexpr std::array<std::string_view, 4> kColumns = {"media_id", "label_id", "dirty", "state"};
};

struct Collection {
  int64_t ID = 0;
  std::string Name;
  OptText RemoteID;
  OptInt CoverMediaID;
  int64_t Dirty = 0;
  utils::Time UpdatedAt;
  int64_t Version = 0;
  int64_t State = 0;
  OptBlob Key;
  bool IsAdhoc = false;
  OptInt OwnerID;
  bool ReceivedShare = false;
  OptInt Permission;
  OptText ShareID;
  OptText ShareLink;
  auto Fields() {
    return std::tie(ID, Name, RemoteID, CoverMediaID, Dirty, UpdatedAt, Version, State, Key, IsAdhoc, OwnerID,
                    ReceivedShare, Permission, ShareID, ShareLink);
  }
  static constexpr std::array<std::string_view, 15> kColumns = {
      "id",      "name",     "remote_id", "cover_media_id", "dirty",          "updated_at", "version",  "state",
      "key",     "is_adhoc", "owner_id",  "received_share", "permission",     "share_id",   "share_link"};
};

struct CollectionMedium {
  int64_t MediaID = 0;
  int64_t CollectionID = 0;
  OptText RemoteID;
  int64_t Dirty = 0;
  int64_t State = 0;
  utils::Time UpdatedAt;
  int64_t Version = 0;
  auto Fields() { return std::tie(MediaID, CollectionID, RemoteID, Dirty, State, UpdatedAt, Version); }
  static constexpr std::array<std::string_view, 7> kColumns = {"media_id", "collection_id", "remote_id", "dirty",
                                                               "state",    "updated_at",    "version"};
};

struct User {
  int64_t RemoteID = 0;
  std::string FirstName;
  std::string LastName;
  auto Fields() { return std::tie(RemoteID, FirstName, LastName); }
  static constexpr std::array<std::string_view, 3> kColumns = {"remote_id", "first_name", "last_name"};
};

struct Cluster {
  int64_t ID = 0;
  std::string Name;
  OptInt ThumbnailID;
  OptInt MergedWith;
  bool Hidden = false;
  OptText RemoteID;
  int64_t State = 0;
  OptTime UpdatedAt;
  auto Fields() { return std::tie(ID, Name, ThumbnailID, MergedWith, Hidden, RemoteID, State, UpdatedAt); }
  static constexpr std::array<std::string_view, 8> kColumns = {"id",       "name",      "thumbnail_id", "merged_with",
                                                               "hidden",   "remote_id", "state",        "updated_at"};
};

struct ClusterWithCount {
  db::Cluster Cluster;
  int64_t Count = 0;
  auto Fields() { return std::tuple_cat(Cluster.Fields(), std::tie(Count)); }
};

struct FaceClusterExclusion {
  int64_t FaceID = 0;
  int64_t ClusterID = 0;
  auto Fields() { return std::tie(FaceID, ClusterID); }
  static constexpr std::array<std::string_view, 2> kColumns = {"face_id", "cluster_id"};
};

// A face vector as scanned (the blob) or decoded (the floats).
using FaceVector = std::variant<Blob, std::vector<float>>;

struct FaceEmbedding {
  int64_t ID = 0;
  int64_t MediaID = 0;
  // The repository hands out and takes the decoded floats.
  FaceVector Embedding;
  int64_t Model = 0;
  double MinX = 0;
  double MinY = 0;
  double Width = 0;
  double Height = 0;
  std::string Representation;
  OptInt ClusterID;
  int64_t State = 0;
  bool IsCore = false;
  auto Fields() {
    return std::tie(ID, MediaID, Embedding, Model, MinX, MinY, Width, Height, Representation, ClusterID, State,
                    IsCore);
  }
  // The decoded floats; empty while the field holds the blob.
  const std::vector<float>& Floats() const;
};

// A face found by a nearest-neighbour search; ClusterID as stored (0 = none).
struct FaceEmbeddingWithDistance {
  std::vector<float> Embedding;
  int64_t ID = 0;
  OptInt ClusterID;
  double Distance = 0;
  bool IsCore = false;
};

// A face of one medium with its cluster, both absent when it has none.
struct FaceForMedium {
  int64_t ID = 0;
  OptInt ClusterID;
  OptText ClusterName;
};

}  // namespace vantorelm::db
