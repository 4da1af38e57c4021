// The service's own records of media: the fields every service record starts
// with, a medium, a medium with its key, anonymous uploads, and the requests that
// push local changes, trash media and repair missing keys.
//
// Records read from sync pages leave out empty members (the rules of
// json_fields.h). The sync engine reads media pages and pushes changes; the
// facade trashes and deletes. Plain values, safe to copy between threads.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "core/pkg/api/json_fields.h"
#include "core/pkg/api/metadata.h"
#include "core/pkg/utils/datetime.h"

namespace vantorelm::api {

// 1 on the service, 2 in the trash, 3 deleted (the library's media states).
using MediaStatus = std::int32_t;
inline constexpr MediaStatus kMediaStatusActive = 1;
inline constexpr MediaStatus kMediaStatusTrashed = 2;
inline constexpr MediaStatus kMediaStatusDeleted = 3;

// Members every record of the service starts with.
template <class S>
struct DefaultFields {
  ID Id = 0;
  utils::Time UpdatedAt;
  S Status{};
  std::int16_t Version = 0;
  std::int32_t Format = 0;

  template <class IO, class Self>
  static void Fields(IO& io, Self& r) {
    io.Id("i", r.Id, kOmitEmpty);
    io.Field("u", r.UpdatedAt, kOmitEmpty);
    io.Field("s", r.Status, kOmitEmpty);
    io.Field("v", r.Version, kOmitEmpty);
    io.Field("f", r.Format, kOmitEmpty);
  }
};

struct Media : DefaultFields<MediaStatus> {
  MediaType Type = kMediaTypePhoto;
  std::int64_t Timestamp = 0;  // whole seconds since the service epoch
  float AspectRatio = 0;
  Bytes CryMeta;  // the metadata message sealed with the media key
  ID CreatedBy = 0;
  bool Liked = false;
  bool Hidden = false;

  // The service epoch plus Timestamp seconds.
  utils::Time GetTimeStamp() const;

  template <class IO, class Self>
  static void Fields(IO& io, Self& r) {
    DefaultFields<MediaStatus>::Fields(io, AsBase<DefaultFields<MediaStatus>>(r));
    io.Field("ty", r.Type, kOmitEmpty);
    io.Field("t", r.Timestamp, kOmitEmpty);
    io.Field("a", r.AspectRatio);
    io.Field("m", r.CryMeta, kOmitEmpty);
    io.Id("by", r.CreatedBy, kOmitEmpty);
    io.Field("li", r.Liked, kOmitEmpty);
    io.Field("hi", r.Hidden, kOmitEmpty);
  }
};

// Item of the media pages.
struct MediaWithKey : Media {
  Bytes CryKey;  // the media key sealed with the default collection key

  template <class IO, class Self>
  static void Fields(IO& io, Self& r) {
    Media::Fields(io, AsBase<Media>(r));
    io.Field("k", r.CryKey);
  }
};

// A medium that reached the service without the default collection's key.
struct AnonymousUpload {
  ID MediaId = 0;
  Bytes CryKey;  // sealed with the collection key
  ID CollectionId = 0;
  Bytes CollectionKey;  // sealed with the index key

  template <class IO, class Self>
  static void Fields(IO& io, Self& r) {
    io.Id("i", r.MediaId, kOmitEmpty);
    io.Field("k", r.CryKey);
    io.Id("ci", r.CollectionId, kOmitEmpty);
    io.Field("ck", r.CollectionKey, kOmitEmpty);
  }
};

struct PushMediaRequestItem {
  ID MediaId = 0;
  MediaStatus Status = 0;
  Bytes CryMeta;
  bool Liked = false;
  bool Hidden = false;
  std::int16_t Version = 0;
  std::optional<utils::Time> Timestamp;

  template <class IO, class Self>
  static void Fields(IO& io, Self& r) {
    io.Id("mediaId", r.MediaId);
    io.Field("status", r.Status);
    io.Field("cryMeta", r.CryMeta);
    io.Field("liked", r.Liked);
    io.Field("hidden", r.Hidden);
    io.Field("version", r.Version);
    io.Field("timestamp", r.Timestamp, kOmitEmpty);
  }
};

// The service's current state of every pushed medium whose change conflicted.
using PushMediaConflictResponse = std::vector<Media>;

struct TrashMediasRequest {
  std::vector<ID> MediaIds;
  template <class IO, class Self>
  static void Fields(IO& io, Self& r) { io.Id("mediaIds", r.MediaIds); }
};

struct MediaAddDefaultKeyRequestItem {
  ID MediaId = 0;
  Bytes CryKey;  // re-sealed with the default collection key
  template <class IO, class Self>
  static void Fields(IO& io, Self& r) {
    io.Id("mediaId", r.MediaId);
    io.Field("cryKey", r.CryKey);
  }
};
using MediaAddDefaultKeyRequest = std::vector<MediaAddDefaultKeyRequestItem>;

}  // namespace vantorelm::api
