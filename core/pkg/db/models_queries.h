// Parameter and result records of the named queries on media, collections,
// their memberships, received shares, users and search labels.
//
// A parameter record binds its fields to the statement's "?" placeholders in
// field order; a result record scans the selected columns in field order
// (`kColumns`, where present, names them). Optional fields bind NULL when
// absent and receive NULL as absent. Plain values, safe to copy between threads.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "core/pkg/db/models.h"

namespace vantorelm::db {

// ---- media: reads ---------------------------------------------------------------

struct CountUnfinishedItemsByTypeParams {
  // With ErrorCount 3, rows with counts 0, 1 and 2 qualify and a row at 3 is left out; the default
  // 0 admits no row with a non-negative count.
  int64_t ErrorCount = 0;  // exclusive upper bound of error_count
  int64_t Type = 0;
  // std::tie yields references into this record, so the record must outlive the tuple. Both values
  // are int64_t: swapping the arguments would still compile and bind each one to the other's
  // placeholder.
  auto Fields() { return std::tie(ErrorCount, Type); }
};
struct GetUnfinishedItemsParams {
  int64_t ErrorCount = 0;  // exclusive upper bound of error_count
  int64_t Type = 0;
  // Paging goes by key rather than by offset: if a page ends at id 250, the next call passes 250
  // and resumes after it.
  int64_t ID = 0;          // the page starts after this id (0 for the first page)
  int64_t Limit = 0;       // page size
  auto Fields() { return std::tie(ErrorCount, Type, ID, Limit); }
};
struct GetUploadsParams {
  int64_t State = 0;
  int64_t ErrorCount = 0;  // exclusive upper bound of error_count
  auto Fields() { return std::tie(State, ErrorCount); }
};

// The first 22 columns of a media row (no from_share, no owner_id).
struct GetItemsWithoutXxh3Row {
  int64_t ID = 0;
  OptBlob Sha1;
  OptTime Ts;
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
  // Must keep the order of kColumns: sha1, key and meta_data are all optional blobs, so exchanging
  // two of them would compile and fill the wrong fields.
  auto Fields() {
    return std::tie(ID, Sha1, Ts, RemoteID, LocalReference, LocalSize, Key, MetaData, Type, State, UpdatedAt,
                    FileName, SortOrder, ErrorCount, Version, Format, ErrorMessage, LocalBucket, Liked, Hidden, Dirty,
                    Xxh3);
  }
  static constexpr std::array<std::string_view, 22> kColumns = {
      "id",         "sha1",     "ts",          "remote_id",     "local_reference", "local_size", "key",
      "meta_data",  "type",     "state",       "updated_at",    "file_name",       "sort_order", "error_count",
      "version",    "format",   "error_message", "local_bucket", "liked",          "hidden",     "dirty",
      "xxh3"};
};
struct GetMediaHashesRow {
  int64_t ID = 0;
  // An absent Sha1 stands for a NULL column, whereas an empty blob is a stored zero-length value;
  // test for presence, not for size.
  OptBlob Sha1;
  OptInt Xxh3;
  auto Fields() { return std::tie(ID, Sha1, Xxh3); }
  static constexpr std::array<std::string_view, 3> kColumns = {"id", "sha1", "xxh3"};
};
struct GetMediaIdAndSortOrderRow {
  int64_t ID = 0;
  int64_t SortOrder = 0;
  OptTime Ts;
  auto Fields() { return std::tie(ID, SortOrder, Ts); }
  static constexpr std::array<std::string_view, 3> kColumns = {"id", "sort_order", "ts"};
};

// ---- media: writes --------------------------------------------------------------

struct InsertMediaUploadParams {
  // Carries no remote id, key or version, since the row starts from a local item; a medium gets
  // its remote id only once the service has confirmed it.
  OptText LocalReference;
  OptInt LocalSize;
  std::string FileName;
  std::string LocalBucket;
  int64_t Type = 0;
  int64_t State = 0;
  OptBlob Sha1;
  OptInt Xxh3;
  OptTime Ts;
  OptBlob MetaData;
  int64_t Liked = 0;
  auto Fields() {
    return std::tie(LocalReference, LocalSize, FileName, LocalBucket, Type, State, Sha1, Xxh3, Ts, MetaData, Liked);
  }
};
struct InsertNotImportedItemParams {
  // InsertMediaUploadParams without Sha1, Xxh3 and Liked. With the hashes gone, Ts moves from
  // placeholder 9 to 7, so the two records cannot share a statement.
  OptText LocalReference;
  OptInt LocalSize;
  std::string FileName;
  std::string LocalBucket;
  int64_t Type = 0;
  int64_t State = 0;
  OptTime Ts;
  OptBlob MetaData;
  auto Fields() { return std::tie(LocalReference, LocalSize, FileName, LocalBucket, Type, State, Ts, MetaData); }
};
struct InsertRemoteMediaParams {
  // Holds no local reference, size or bucket. These 14 fields are also spliced into
  // InsertRemoteMediaRowParams, so a field added or moved here shifts that statement's
  // placeholders too.
  OptBlob Sha1;
  OptInt Xxh3;
  std::string FileName;
  OptTime Ts;
  OptText RemoteID;
  OptBlob Key;
  OptBlob MetaData;
  int64_t Type = 0;
  int64_t State = 0;
  OptTime UpdatedAt;
  int64_t Version = 0;
  int64_t Format = 0;
  int64_t Liked = 0;
  int64_t Hidden = 0;
  auto Fields() {
    return std::tie(Sha1, Xxh3, FileName, Ts, RemoteID, Key, MetaData, Type, State, UpdatedAt, Version, Format,
                    Liked, Hidden);
  }
};
// A pulled record's row with its id and sort key chosen before the insert.
struct InsertRemoteMediaRowParams {
  int64_t ID = 0;
  InsertRemoteMediaParams Media;
  int64_t SortOrder = 0;
  // tuple_cat flattens the nested record while keeping references into it: ID is placeholder 1,
  // the 14 fields of Media are 2 to 15, and SortOrder is 16.
  auto Fields() { return std::tuple_cat(std::tie(ID), Media.Fields(), std::tie(SortOrder)); }
};
struct SetRemoteMediaInformationParams {
  // Takes the values of InsertRemoteMediaParams plus SortOrder and ID, but in another order:
  // FileName leads, SortOrder follows Ts, and ID comes last as placeholder 16.
  std::string FileName;
  OptBlob Sha1;
  OptInt Xxh3;
  OptTime Ts;
  int64_t SortOrder = 0;
  OptText RemoteID;
  OptBlob Key;
  OptBlob MetaData;
  int64_t Type = 0;
  int64_t State = 0;
  OptTime UpdatedAt;
  int64_t Version = 0;
  int64_t Format = 0;
  int64_t Liked = 0;
  int64_t Hidden = 0;
  int64_t ID = 0;
  auto Fields() {
    return std::tie(FileName, Sha1, Xxh3, Ts, SortOrder, RemoteID, Key, MetaData, Type, State, UpdatedAt, Version,
                    Format, Liked, Hidden, ID);
  }
};
struct SetImportDataParams {
  // An optional field left unset is bound as NULL; the record has no way to say that a column
  // should keep its value. The hashes are not adjacent: Sha1 is placeholder 2 and Xxh3 is 7.
  OptBlob MetaData;
  OptBlob Sha1;
  OptTime Ts;
  int64_t SortOrder = 0;
  OptTime UpdatedAt;
  int64_t Liked = 0;
  OptInt Xxh3;
  int64_t ID = 0;
  auto Fields() { return std::tie(MetaData, Sha1, Ts, SortOrder, UpdatedAt, Liked, Xxh3, ID); }
};
struct UpdateMediaItemParams {
  int64_t Version = 0;
  int64_t Liked = 0;
  int64_t Hidden = 0;
  int64_t State = 0;
  OptTime UpdatedAt;
  int64_t Dirty = 0;
  int64_t ID = 0;
  auto Fields() { return std::tie(Version, Liked, Hidden, State, UpdatedAt, Dirty, ID); }
};
struct UpdateTimestampParams {
  // Ts, MetaData and SortOrder go into one statement, so a caller changing the time must have the
  // matching metadata and sort key ready as well.
  OptTime Ts;
  OptBlob MetaData;
  int64_t SortOrder = 0;
  int64_t ID = 0;
  auto Fields() { return std::tie(Ts, MetaData, SortOrder, ID); }
};
struct UpdateMetaDataParams {
  // The bytes EncodeMetaData produces and Medium::GetMetaData decodes. An absent value is bound as
  // NULL and reads back as no metadata, while an empty blob would still be handed to the decoder.
  OptBlob MetaData;
  int64_t ID = 0;
  auto Fields() { return std::tie(MetaData, ID); }
};
struct MarkForUploadParams {
  int64_t State = 0;    // the new state
  int64_t ID = 0;
  int64_t State_2 = 0;  // the state the row must still be in
  // To move row 7 from state 0 to state 1 the bound values are 1, 7, 0: target first, expected
  // state last. Exchanging the two states would ask for the opposite move.
  auto Fields() { return std::tie(State, ID, State_2); }
};
struct SetMediaStateParams {
  // Has no expected state, so unlike MarkForUploadParams it cannot make the change depend on the
  // state the caller last saw.
  int64_t State = 0;
  int64_t ID = 0;
  auto Fields() { return std::tie(State, ID); }
};
struct SetSortOrderParams {
  int64_t SortOrder = 0;
  int64_t ID = 0;
  auto Fields() { return std::tie(SortOrder, ID); }
};
struct SetMediaSha1Params {
  OptBlob Sha1;
  int64_t ID = 0;
  auto Fields() { return std::tie(Sha1, ID); }
};
struct SetMediaXxh3Params {
  OptInt Xxh3;
  int64_t ID = 0;
  auto Fields() { return std::tie(Xxh3, ID); }
};
struct SetMediaLocalReferenceParams {
  OptText LocalReference;
  int64_t ID = 0;
  auto Fields() { return std::tie(LocalReference, ID); }
};
struct SetMediaErrorMessageParams {
  OptText ErrorMessage;
  int64_t ID = 0;
  auto Fields() { return std::tie(ErrorMessage, ID); }
};
struct UploadIncrementErrorParams {
  // The error count is not a parameter, so the caller neither reads it first nor supplies a stale
  // one.
  OptText ErrorMessage;
  int64_t ID = 0;
  auto Fields() { return std::tie(ErrorMessage, ID); }
};

// ---- created, unconfirmed uploads ------------------------------------------------

struct InsertPendingUploadParams {
  // RemoteID and Key are not optional, because a pending row stands for a create the service has
  // already answered. Checksums are not part of the insert and are passed through
  // SetPendingUploadChecksumsParams.
  int64_t MediaID = 0;
  std::string RemoteID;
  Blob Key;
  OptBlob Sha1;
  OptBlob MetaData;
  auto Fields() { return std::tie(MediaID, RemoteID, Key, Sha1, MetaData); }
};
struct SetPendingUploadChecksumsParams {
  std::string Checksums;
  int64_t MediaID = 0;
  std::string RemoteID;
  auto Fields() { return std::tie(Checksums, MediaID, RemoteID); }
};
struct GetPendingUploadRow {
  std::string RemoteID;
  // Optional on reading although the insert requires a key, so test it before use. Checksums is
  // likewise absent while its column is NULL.
  OptBlob Key;
  OptText Checksums;
  OptBlob Sha1;
  OptBlob MetaData;
  auto Fields() { return std::tie(RemoteID, Key, Checksums, Sha1, MetaData); }
  static constexpr std::array<std::string_view, 5> kColumns = {"remote_id", "key", "checksums", "sha1", "meta_data"};
};

// ---- collections, received shares, users ---------------------------------------

struct InsertLocalCollectionParams {
  // A local collection has no remote id or version to pass; SetRemoteCollectionInfoParams has
  // fields for both, along with the row's ID.
  std::string Name;
  utils::Time UpdatedAt;
  OptBlob Key;
  auto Fields() { return std::tie(Name, UpdatedAt, Key); }
};
struct InsertRemoteCollectionParams {
  std::string Name;
  OptText RemoteID;
  OptInt CoverMediaID;
  OptBlob Key;
  utils::Time UpdatedAt;
  int64_t Version = 0;
  bool IsAdhoc = false;
  auto Fields() { return std::tie(Name, RemoteID, CoverMediaID, Key, UpdatedAt, Version, IsAdhoc); }
};
struct InsertReceivedShareParams {
  std::string Name;
  OptText RemoteID;
  OptInt CoverMediaID;
  OptBlob Key;
  utils::Time UpdatedAt;
  int64_t Version = 0;
  bool IsAdhoc = false;
  OptInt OwnerID;
  OptInt Permission;
  OptText ShareID;
  OptText ShareLink;
  // Placeholders 1 to 7 match InsertRemoteCollectionParams; 8 to 11 add the owner, permission,
  // share id and link. The shared part is written out again, so a field added there does not
  // appear here by itself.
  auto Fields() {
    return std::tie(Name, RemoteID, CoverMediaID, Key, UpdatedAt, Version, IsAdhoc, OwnerID, Permission, ShareID,
                    ShareLink);
  }
};
struct SetRemoteCollectionInfoParams {
  std::string Name;
  OptInt CoverMediaID;
  utils::Time UpdatedAt;
  int64_t Version = 0;
  OptText RemoteID;
  int64_t ID = 0;
  auto Fields() { return std::tie(Name, CoverMediaID, UpdatedAt, Version, RemoteID, ID); }
};
struct SetReceivedShareInfoParams {
  std::string Name;
  OptInt CoverMediaID;
  utils::Time UpdatedAt;
  int64_t Version = 0;
  OptText RemoteID;
  OptInt Permission;
  int64_t ID = 0;
  // Permission sits between RemoteID and ID, so ID is placeholder 7 here but 6 in
  // SetRemoteCollectionInfoParams.
  auto Fields() { return std::tie(Name, CoverMediaID, UpdatedAt, Version, RemoteID, Permission, ID); }
};
struct UpdateCollectionNameParams {
  std::string Name;
  utils::Time UpdatedAt;
  int64_t ID = 0;
  auto Fields() { return std::tie(Name, UpdatedAt, ID); }
};
struct UpdateCollectionCoverParams {
  OptInt CoverMediaID;
  utils::Time UpdatedAt;
  int64_t ID = 0;
  auto Fields() { return std::tie(CoverMediaID, UpdatedAt, ID); }
};
struct UpdateCollectionCoverRemoteParams {
  // Leaves out the UpdatedAt of UpdateCollectionCoverParams, so a cover set through this record
  // brings no new modification time.
  OptInt CoverMediaID;
  int64_t ID = 0;
  auto Fields() { return std::tie(CoverMediaID, ID); }
};
struct SetCollectionShareLinkParams {
  OptText ShareLink;
  int64_t ID = 0;
  auto Fields() { return std::tie(ShareLink, ID); }
};
struct InsertUserParams {
  // The user's only id; this record, like User, has no local one. It is an integer, whereas the
  // remote ids of media and collections are text.
  int64_t RemoteID = 0;
  std::string FirstName;
  std::string LastName;
  auto Fields() { return std::tie(RemoteID, FirstName, LastName); }
};
struct InsertReceivedShareMediaParams {
  OptBlob Sha1;
  OptInt Xxh3;
  std::string FileName;
  OptTime Ts;
  OptText RemoteID;
  OptBlob Key;
  OptBlob MetaData;
  int64_t Type = 0;
  int64_t State = 0;
  OptTime UpdatedAt;
  int64_t Version = 0;
  int64_t Format = 0;
  int64_t Liked = 0;
  int64_t Hidden = 0;
  int64_t SortOrder = 0;
  OptInt OwnerID;
  // Starts with the same 14 fields as InsertRemoteMediaParams, then SortOrder at 15 and OwnerID at
  // 16. The shared fields are listed again rather than nested, so a change to them must be made in
  // both records.
  auto Fields() {
    return std::tie(Sha1, Xxh3, FileName, Ts, RemoteID, Key, MetaData, Type, State, UpdatedAt, Version, Format,
                    Liked, Hidden, SortOrder, OwnerID);
  }
};

// A collection with its owner's names (absent for the account's own ones).
struct CollectionWithOwner {
  // The db:: qualifier is needed because the member has the type's own name, which would otherwise
  // change meaning inside the class.
  db::Collection Collection;
  OptText FirstName;
  OptText LastName;
  // Scans the 15 collection columns first, then the names as columns 16 and 17. A field added to
  // Collection pushes the names back by one, so queries returning this record must change with it.
  auto Fields() { return std::tuple_cat(Collection.Fields(), std::tie(FirstName, LastName)); }
};
using GetCollectionByIdRow = CollectionWithOwner;
using GetCollectionsRow = CollectionWithOwner;
using GetWritableCollectionsRow = CollectionWithOwner;

// ---- search labels and their media ---------------------------------------------

struct FindSearchLabelExactMatchParams {
  int64_t Language = 0;
  std::string Text;
  int64_t LabelType = 0;
  auto Fields() { return std::tie(Language, Text, LabelType); }
};
struct GetAutoCompleteForCategoryParams {
  int64_t LabelType = 0;
  int64_t Language = 0;
  int64_t Limit = 0;
  // LabelType comes before Language here, the reverse of FindSearchLabelExactMatchParams. All
  // three values are int64_t, so a swap would not be caught at compile time.
  auto Fields() { return std::tie(LabelType, Language, Limit); }
};
struct GetMediaWhereTypeAndLabelStartsWithParams {
  int64_t LabelType = 0;
  db::Value Concat;  // the prefix; absent matches every label
  auto Fields() { return std::tie(LabelType, Concat); }
};
struct GetSearchLabelForMediaParams {
  int64_t MediaID = 0;
  int64_t Language = 0;
  auto Fields() { return std::tie(MediaID, Language); }
};
struct GetSearchLabelsLikeParams {
  int64_t Language = 0;
  db::Value Concat;  // the search text; absent matches every label
  auto Fields() { return std::tie(Language, Concat); }
};
struct InsertMediaSearchTagParams {
  int64_t MediaID = 0;
  int64_t LabelID = 0;
  int64_t Dirty = 0;
  auto Fields() { return std::tie(MediaID, LabelID, Dirty); }
};
struct InsertSearchLabelParams {
  int64_t Language = 0;
  int64_t LabelType = 0;
  std::string Text;
  int64_t AutocompleteOrder = 0;
  bool Visible = false;
  auto Fields() { return std::tie(Language, LabelType, Text, AutocompleteOrder, Visible); }
};
struct MarkDeletedMediaSearchTagsForCategoryParams {
  // Selects by label type rather than by a single label, so no LabelID is given;
  // RemoveMediaSearchTagParams names one tag.
  int64_t MediaID = 0;
  int64_t LabelType = 0;
  auto Fields() { return std::tie(MediaID, LabelType); }
};
struct PurgeMediaSearchTagsForCategoryParams {
  int64_t MediaID = 0;
  int64_t LabelType = 0;
  auto Fields() { return std::tie(MediaID, LabelType); }
};
struct RemoveMediaSearchTagParams {
  int64_t MediaID = 0;
  int64_t LabelID = 0;
  auto Fields() { return std::tie(MediaID, LabelID); }
};
struct SetRemoteMediaSearchTagCleanParams {
  int64_t MediaID = 0;
  int64_t LabelID = 0;
  auto Fields() { return std::tie(MediaID, LabelID); }
};
struct SetRemoteSearchLabelInfoParams {
  OptText RemoteID;
  int64_t ID = 0;
  auto Fields() { return std::tie(RemoteID, ID); }
};
struct UpdateSearchLabelParams {
  int64_t Language = 0;
  int64_t LabelType = 0;
  std::string Text;
  int64_t AutocompleteOrder = 0;
  bool Visible = false;
  int64_t ID = 0;
  // The first five placeholders match InsertSearchLabelParams and ID is the sixth, so all five
  // values must be supplied even when only one changes.
  auto Fields() { return std::tie(Language, LabelType, Text, AutocompleteOrder, Visible, ID); }
};

struct GetPendingSearchLabelsForMediaRow {
  int64_t ID = 0;
  int64_t Language = 0;
  int64_t LabelType = 0;
  std::string Text;
  int64_t AutocompleteOrder = 0;
  int64_t Dirty = 0;
  int64_t State = 0;
  OptText RemoteID;
  bool Visible = false;
  int64_t RelationState = 0;  // the relation's state
  // The first nine columns repeat SearchLabel in its order and the tenth belongs to the relation.
  // State is the label's own and RelationState that of its link to the medium, so the two must not
  // be used for each other.
  auto Fields() {
    return std::tie(ID, Language, LabelType, Text, AutocompleteOrder, Dirty, State, RemoteID, Visible, RelationState);
  }
  static constexpr std::array<std::string_view, 10> kColumns = {
      "id",    "language",  "label_type", "text",   "autocomplete_order",
      "dirty", "state",     "remote_id",  "visible", "relation_state"};
};
struct SearchLabelRemoteIdRow {
  int64_t ID = 0;
  OptText RemoteID;
  auto Fields() { return std::tie(ID, RemoteID); }
  static constexpr std::array<std::string_view, 2> kColumns = {"id", "remote_id"};
};
struct GetPendingSearchTagMediaRow {
  int64_t ID = 0;
  OptBlob MetaData;
  auto Fields() { return std::tie(ID, MetaData); }
  static constexpr std::array<std::string_view, 2> kColumns = {"id", "meta_data"};
};
struct SearchLabelMediaDumpRow {
  int64_t MediaID = 0;
  OptText LocalReference;
  db::Value Labels;  // the label texts joined with ", " (text)
  auto Fields() { return std::tie(MediaID, LocalReference, Labels); }
  static constexpr std::array<std::string_view, 3> kColumns = {"media_id", "local_reference", "labels"};
};

// ---- collection memberships ----------------------------------------------------

struct AddMediaToCollectionParams {
  int64_t CollectionID = 0;
  int64_t MediaID = 0;
  utils::Time UpdatedAt;
  // Collection first, media second. For media 7 in collection 3 this binds 3, 7, while
  // DeleteCollectionMediaParams, with the opposite order, binds 7, 3.
  auto Fields() { return std::tie(CollectionID, MediaID, UpdatedAt); }
};
struct InsertCollectionMediaRemoteInfoParams {
  int64_t CollectionID = 0;
  int64_t MediaID = 0;
  int64_t State = 0;
  int64_t Version = 0;
  utils::Time UpdatedAt;
  auto Fields() { return std::tie(CollectionID, MediaID, State, Version, UpdatedAt); }
};
struct SetCollectionMediaRemoteInfoParams {
  int64_t State = 0;
  int64_t Version = 0;
  utils::Time UpdatedAt;
  int64_t CollectionID = 0;
  int64_t MediaID = 0;
  // The same five values as InsertCollectionMediaRemoteInfoParams, but with the ids at
  // placeholders 4 and 5 instead of 1 and 2.
  auto Fields() { return std::tie(State, Version, UpdatedAt, CollectionID, MediaID); }
};
struct SetCollectionMediaStateParams {
  utils::Time UpdatedAt;
  int64_t State = 0;
  int64_t MediaID = 0;
  int64_t CollectionID = 0;
  auto Fields() { return std::tie(UpdatedAt, State, MediaID, CollectionID); }
};
struct RemoveMediaFromCollectionParams {
  utils::Time UpdatedAt;
  int64_t CollectionID = 0;
  int64_t MediaID = 0;
  // A time is bound although this is a removal, and it comes before the ids;
  // DeleteCollectionMediaParams carries the ids alone.
  auto Fields() { return std::tie(UpdatedAt, CollectionID, MediaID); }
};
struct ResetCollectionMediaDirtyParams {
  int64_t MediaID = 0;
  int64_t CollectionID = 0;
  auto Fields() { return std::tie(MediaID, CollectionID); }
};
struct DeleteCollectionMediaParams {
  int64_t MediaID = 0;
  int64_t CollectionID = 0;
  auto Fields() { return std::tie(MediaID, CollectionID); }
};
struct FindCollectionMediaByCollectionIdMediaIdParams {
  int64_t CollectionID = 0;
  int64_t MediaID = 0;
  auto Fields() { return std::tie(CollectionID, MediaID); }
};
struct GetCollectionMediaParams {
  int64_t CollectionID = 0;
  int64_t MediaID = 0;
  auto Fields() { return std::tie(CollectionID, MediaID); }
};
struct GetCoverMediaIdsParams {
  int64_t CollectionID = 0;
  int64_t Limit = 0;
  auto Fields() { return std::tie(CollectionID, Limit); }
};

struct GetAllCoverMediaIdsRow {
  // Each row names its collection, so covers of several collections can be told apart in one
  // result.
  int64_t CollectionID = 0;
  int64_t MediaID = 0;
  auto Fields() { return std::tie(CollectionID, MediaID); }
  static constexpr std::array<std::string_view, 2> kColumns = {"collection_id", "media_id"};
};
struct GetCollectionMediaCountRow {
  int64_t CollectionID = 0;
  int64_t MediaCount = 0;
  auto Fields() { return std::tie(CollectionID, MediaCount); }
  static constexpr std::array<std::string_view, 2> kColumns = {"collection_id", "media_count"};
};
struct GetDirtyCollectionMediaRow {
  int64_t MediaID = 0;
  int64_t CollectionID = 0;
  OptText RemoteID;
  int64_t Dirty = 0;
  int64_t State = 0;
  utils::Time UpdatedAt;
  int64_t Version = 0;
  OptBlob CollectionKey;
  OptText CollectionRemoteID;
  OptBlob MediaKey;
  OptText MediaRemoteID;
  // Columns 1 to 7 repeat CollectionMedium; 8 to 11 add the key and remote id of the collection,
  // then those of the medium. The prefixes in kColumns keep the three remote ids distinct.
  auto Fields() {
    return std::tie(MediaID, CollectionID, RemoteID, Dirty, State, UpdatedAt, Version, CollectionKey,
                    CollectionRemoteID, MediaKey, MediaRemoteID);
  }
  static constexpr std::array<std::string_view, 11> kColumns = {
      "media_id",       "collection_id",        "remote_id", "dirty",          "state",          "updated_at",
      "version",        "collection_key",       "collection_remote_id", "media_key", "media_remote_id"};
};
struct GetMediaWithoutCollectionRow {
  int64_t ID = 0;
  OptText RemoteID;
  int64_t State = 0;
  int64_t Type = 0;
  std::string FileName;
  int64_t Hidden = 0;
  auto Fields() { return std::tie(ID, RemoteID, State, Type, FileName, Hidden); }
  static constexpr std::array<std::string_view, 6> kColumns = {"id",   "remote_id", "state",
                                                               "type", "file_name", "hidden"};
};
struct GetCollectionMediaAssociationsRow {
  int64_t ID = 0;
  OptText RemoteID;
  int64_t State = 0;
  int64_t Type = 0;
  std::string FileName;
  int64_t Hidden = 0;
  int64_t CollectionID = 0;
  std::string CollectionName;
  // Six media columns as in GetMediaWithoutCollectionRow, then the collection. Each row has room
  // for one collection, so a medium in two of them needs two rows.
  auto Fields() { return std::tie(ID, RemoteID, State, Type, FileName, Hidden, CollectionID, CollectionName); }
  static constexpr std::array<std::string_view, 8> kColumns = {"id",   "remote_id", "state",         "type",
                                                               "file_name", "hidden", "collection_id",
                                                               "collection_name"};
};

}  // namespace vantorelm::db
