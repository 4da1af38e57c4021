// The records of collections (albums), their media, shares, received shares
// and search labels, with the operations that open a share's sealed members.
//
// Records read from the sync pages leave out empty members; requests and share
// records write every member unless marked. The sync engine pushes and pulls
// them; the facade's share operations create, open and receive shares. Plain
// values, safe to copy between threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/pkg/api/json_fields.h"
#include "core/pkg/api/media.h"
#include "core/pkg/utils/datetime.h"
#include "core/pkg/utils/error.h"

namespace vantorelm::api {

using CollectionStatus = std::int32_t;          // 0 active, 1 deleted
using CollectionMediaKeyStatus = std::int32_t;  // 0 member of the collection, 1 removed
using CollectionPermission = std::int32_t;      // 0 viewing only, 1 uploads allowed
using SharePermission = std::int32_t;           // 1 uploads allowed, else viewing only
using ShareStatus = std::int32_t;               // 0 active, 1 ended
using SearchLabelStatus = std::int32_t;         // 0 active, 1 deleted

struct Collection : DefaultFields<CollectionStatus> {
  ID CreatedBy = 0;
  Bytes CryName;  // sealed with the collection key
  Bytes CryKey;   // the collection key sealed with the index key
  std::optional<ID> CoverMediaId;
  CollectionPermission Permission = 0;
  bool IsAdhoc = false;
  template <class IO, class Self>
  static void Fields(IO& io, Self& r) {
    DefaultFields<CollectionStatus>::Fields(io, AsBase<DefaultFields<CollectionStatus>>(r));
    io.Id("by", r.CreatedBy, kOmitEmpty);
    io.Field("n", r.CryName, kOmitEmpty);
    io.Field("k", r.CryKey, kOmitEmpty);
    io.Id("cover", r.CoverMediaId, kOmitEmpty);
    io.Field("p", r.Permission, kOmitEmpty);
    io.Field("adhoc", r.IsAdhoc, kOmitEmpty);
  }
};

struct CollectionMedia {
  ID MediaId = 0;
  ID CollectionId = 0;
  utils::Time UpdatedAt;
  CollectionMediaKeyStatus Status = 0;
  std::int16_t Version = 0;
  template <class IO, class Self>
  static void Fields(IO& io, Self& r) {
    io.Id("i", r.MediaId, kOmitEmpty);
    io.Id("c", r.CollectionId, kOmitEmpty);
    io.Field("u", r.UpdatedAt, kOmitEmpty);
    io.Field("s", r.Status, kOmitEmpty);
    io.Field("v", r.Version, kOmitEmpty);
  }
};

struct User {
  ID Id = 0;
  std::string FirstName;
  std::string LastName;
  template <class IO, class Self>
  static void Fields(IO& io, Self& r) {
    io.Id("id", r.Id);
    io.Field("firstName", r.FirstName);
    io.Field("lastName", r.LastName);
  }
};

struct ReceivedShare : DefaultFields<ShareStatus> {
  ID CollectionId = 0;
  Bytes CryName;  // sealed with the collection key
  Bytes CryKey;   // the collection key sealed with the receiver's index key
  std::optional<ID> CoverMediaId;
  CollectionPermission Permission = 0;
  bool IsAdhoc = false;
  User CreatedBy;
  std::optional<utils::Time> ValidUntil;
  std::int16_t CollectionVersion = 0;
  template <class IO, class Self>
  static void Fields(IO& io, Self& r) {
    DefaultFields<ShareStatus>::Fields(io, AsBase<DefaultFields<ShareStatus>>(r));
    io.Id("ci", r.CollectionId, kOmitEmpty);
    io.Field("n", r.CryName, kOmitEmpty);
    io.Field("k", r.CryKey, kOmitEmpty);
    io.Id("cover", r.CoverMediaId, kOmitEmpty);
    io.Field("p", r.Permission, kOmitEmpty);
    io.Field("adhoc", r.IsAdhoc, kOmitEmpty);
    io.Field("by", r.CreatedBy, kOmitEmpty);
    io.Field("vu", r.ValidUntil, kOmitEmpty);
    io.Field("cv", r.CollectionVersion, kOmitEmpty);
  }
};

// A medium of a received share. Its own `by` (the uploader) takes the key of
// the embedded medium's creator, which is therefore neither read nor written.
struct ReceivedShareMediaItem : Media {
  Bytes CryKey;  // the media key sealed with the shared collection's key
  ID CollectionId = 0;
  CollectionMediaKeyStatus CollectionMediaStatus = 0;
  std::optional<User> CreatedBy;
  template <class IO, class Self>
  static void Fields(IO& io, Self& r) {
    io.Embed({"by"}, [&] { Media::Fields(io, AsBase<Media>(r)); });
    io.Field("k", r.CryKey);
    io.Id("ci", r.CollectionId);
    io.Field("cms", r.CollectionMediaStatus);
    io.Field("by", r.CreatedBy);
  }
};

struct SearchLabel : DefaultFields<SearchLabelStatus> {
  Bytes CryLabel;  // the label message sealed with the search-label key
  template <class IO, class Self>
  static void Fields(IO& io, Self& r) {
    DefaultFields<SearchLabelStatus>::Fields(io, AsBase<DefaultFields<SearchLabelStatus>>(r));
    io.Field("l", r.CryLabel, kOmitEmpty);
  }
};

struct CreateCollectionRequest {
  Bytes CryName;
  Bytes CryKey;
  std::optional<ID> CoverMediaId;
  template <class IO, class Self>
  static void Fields(IO& io, Self& r) {
    io.Field("cryName", r.CryName);
    io.Field("cryKey", r.CryKey);
    io.Id("coverMediaId", r.CoverMediaId);
  }
};

struct UpdateCollectionRequest {
  ID Id = 0;
  Bytes CryName;
  std::optional<ID> CoverMediaId;
  std::int16_t Version = 0;
  template <class IO, class Self>
  static void Fields(IO& io, Self& r) {
    io.Id("id", r.Id);
    io.Field("cryName", r.CryName);
    io.Id("coverMediaId", r.CoverMediaId);
    io.Field("version", r.Version);
  }
};

struct UpdateResponse {
  utils::Time UpdatedAt;
  std::int16_t Version = 0;
  template <class IO, class Self>
  static void Fields(IO& io, Self& r) {
    io.Field("u", r.UpdatedAt, kOmitEmpty);
    io.Field("version", r.Version);
  }
};

struct CollectionAddMediaRequestItem {
  ID CollectionId = 0;
  ID MediaId = 0;
  Bytes CryKey;  // the media key sealed with that collection's key
  template <class IO, class Self>
  static void Fields(IO& io, Self& r) {
    io.Id("collectionId", r.CollectionId);
    io.Id("mediaId", r.MediaId);
    io.Field("cryKey", r.CryKey);
  }
};
using CollectionAddMediaRequest = std::vector<CollectionAddMediaRequestItem>;

struct CollectionRemoveMediaRequestItem {
  ID MediaId = 0;
  ID CollectionId = 0;
  template <class IO, class Self>
  static void Fields(IO& io, Self& r) {
    io.Id("mediaId", r.MediaId);
    io.Id("collectionId", r.CollectionId);
  }
};

// The members every new share carries, written in place by the records that
// embed them.
struct ShareGrant {
  Bytes CryKey;       // the collection key sealed with the share index key
  Bytes AccessKey;    // proves the share password
  Bytes CryPassword;  // the share password sealed with the collection key
  CollectionPermission Permission = 0;
  std::optional<utils::Time> ValidUntil;
  template <class IO, class Self>
  static void Fields(IO& io, Self& r) {
    io.Field("cryKey", r.CryKey);
    io.Field("accessKey", r.AccessKey);
    io.Field("cryPassword", r.CryPassword);
    io.Field("permission", r.Permission);
    io.Field("validUntil", r.ValidUntil);
  }
};

struct CreateShareRequest : ShareGrant {
  ID CollectionId = 0;
  template <class IO, class Self>
  static void Fields(IO& io, Self& r) {
    ShareGrant::Fields(io, AsBase<ShareGrant>(r));
    io.Id("collectionId", r.CollectionId);
  }
};

struct AdHocItem {
  ID MediaId = 0;
  Bytes CryKey;  // sealed with the new collection key
  template <class IO, class Self>
  static void Fields(IO& io, Self& r) {
    io.Id("mediaId", r.MediaId);
    io.Field("cryKey", r.CryKey);
  }
};

// A share of a new album made for it: the grant is for the new collection key.
struct CreateAdHocShareRequest : ShareGrant {
  CreateCollectionRequest Collection;
  std::vector<AdHocItem> Medias;
  template <class IO, class Self>
  static void Fields(IO& io, Self& r) {
    ShareGrant::Fields(io, AsBase<ShareGrant>(r));
    io.Field("collection", r.Collection);
    io.Field("medias", r.Medias);
  }
};

struct CreateShareResponse {
  ID Id = 0;
  ID CollectionId = 0;
  std::string Link;
  template <class IO, class Self>
  static void Fields(IO& io, Self& r) {
    io.Id("id", r.Id);
    io.Id("collectionId", r.CollectionId);
    io.Field("link", r.Link);
  }
};

struct UpdateShareRequest {
  ID Id = 0;
  CollectionPermission Permission = 0;
  std::optional<utils::Time> ValidUntil;
  template <class IO, class Self>
  static void Fields(IO& io, Self& r) {
    io.Id("id", r.Id);
    io.Field("permission", r.Permission);
    io.Field("validUntil", r.ValidUntil);
  }
};

// The size of a sealed 32-byte collection key.
inline constexpr size_t kSealedKeySize = 60;

struct ReceiveShareRequest {
  ID Id = 0;
  Bytes AccessKey;
  Bytes CryKey;  // the collection key re-sealed with the receiver's index key
  // "invalid id", "invalid access key", "invalid cry key", in that order.
  utils::Error Validate() const;
  template <class IO, class Self>
  static void Fields(IO& io, Self& r) {
    io.Id("id", r.Id);
    io.Field("accessKey", r.AccessKey);
    io.Field("cryKey", r.CryKey);
  }
};

struct ShareCreator {
  ID Id = 0;
  std::string FirstName;
  std::string LastName;
  template <class IO, class Self>
  static void Fields(IO& io, Self& r) {
    io.Id("id", r.Id);
    io.Field("firstName", r.FirstName);
    io.Field("lastName", r.LastName);
  }
};

struct Share {
  ID Id = 0;
  ShareCreator CreatedBy;
  SharePermission Permission = 0;
  Bytes CryKey;       // the collection key sealed with the share index key
  Bytes CryName;      // sealed with the collection key
  Bytes CryPassword;  // sealed with the collection key
  std::string Link;
  std::optional<utils::Time> ValidUntil;
  ID CollectionId = 0;
  utils::Time UpdatedAt;
  std::optional<ID> CoverId;

  // Open one sealed member with `key`. An absent member fails with "could not
  // decrypt key because cryKey is nil" (name, password alike); a failure to
  // open the password is wrapped as "could not decrypt cryPassword: %w".
  utils::Result<ByteString> Key(crypto::ByteView key) const;
  utils::Result<std::string> Name(crypto::ByteView key) const;
  utils::Result<std::string> Password(crypto::ByteView key) const;

  template <class IO, class Self>
  static void Fields(IO& io, Self& r) {
    io.Id("id", r.Id);
    io.Field("createdBy", r.CreatedBy);
    io.Field("permission", r.Permission);
    io.Field("cryKey", r.CryKey);
    io.Field("cryName", r.CryName);
    io.Field("cryPassword", r.CryPassword);
    io.Field("link", r.Link);
    io.Field("validUntil", r.ValidUntil);
    io.Id("collectionId", r.CollectionId);
    io.Field("updatedAt", r.UpdatedAt);
    io.Id("coverId", r.CoverId, kOmitEmpty);
  }
};
using ShareList = std::vector<Share>;

struct ShareMedia {
  ID Id = 0;
  Bytes CryMeta;
  Bytes CryKey;
  MediaType Type = kMediaTypePhoto;
  std::int64_t Timestamp = 0;  // whole seconds since the service epoch
  float AspectRatio = 0;
  std::map<std::string, std::string> Urls;  // representation name to download address
  template <class IO, class Self>
  static void Fields(IO& io, Self& r) {
    io.Id("id", r.Id);
    io.Field("cryMeta", r.CryMeta);
    io.Field("cryKey", r.CryKey);
    io.Field("type", r.Type);
    io.Field("timestamp", r.Timestamp);
    io.Field("aspectRatio", r.AspectRatio);
    io.Field("urls", r.Urls);
  }
};

struct ShareOpen {
  ID Id = 0;
  ID CreatedBy = 0;
  SharePermission Permission = 0;
  Bytes CryKey;
  Bytes CryName;
  Bytes CryPassword;
  ID CollectionId = 0;
  std::vector<ShareMedia> Medias;
  template <class IO, class Self>
  static void Fields(IO& io, Self& r) {
    io.Id("id", r.Id);
    io.Id("createdBy", r.CreatedBy);
    io.Field("permission", r.Permission);
    io.Field("cryKey", r.CryKey);
    io.Field("cryName", r.CryName);
    io.Field("cryPassword", r.CryPassword);
    io.Id("collectionId", r.CollectionId);
    io.Field("medias", r.Medias);
  }
};

struct CreateSearchLabelRequestEntry {
  Bytes CryLabel;
  template <class IO, class Self>
  static void Fields(IO& io, Self& r) { io.Field("cryLabel", r.CryLabel); }
};
// The created labels, entry i answering request entry i.
using CreateSearchLabelResponse = std::vector<SearchLabel>;

struct UpdateSearchLabelRequestEntry {
  ID Id = 0;
  Bytes CryLabel;
  bool MarkDeleted = false;
  template <class IO, class Self>
  static void Fields(IO& io, Self& r) {
    io.Id("id", r.Id);
    io.Field("cryLabel", r.CryLabel);
    io.Field("delete", r.MarkDeleted, kOmitEmpty);
  }
};

}  // namespace vantorelm::api
