// Collections (albums, ad hoc collections, received shares) and their owners.
#include <mutex>
#include <set>

#include "core/pkg/db/repo.h"
#include "core/pkg/utils/order.h"

namespace vantorelm::db {

namespace {

// Divides the folder levels inside a collection name. In "Trips|||2019|||Rome" the folder part is
// "Trips|||2019|||" and the album's own name is "Rome".
constexpr std::string_view kFolderSeparator = "|||";

// A missing cover is passed on as an empty column value, not as 0, which would read as a media id.
OptInt CoverColumn(std::optional<MediaId> cover) {
  return cover ? OptInt(cover->value) : std::nullopt;
}

}  // namespace

// Collection keys and share links are sealed in the library; every row
// handed out carries them in plain form.
static void OpenCollectionKey(Repo& repo, Collection& c) {
  // Both fields are overwritten in place, so a row must pass through here exactly once between the
  // query and the caller.
  c.Key = repo.OpenKeyColumn(c.Key);
  c.ShareLink = repo.OpenTextColumn(c.ShareLink);
}

// Takes the row by value and moves its parts out, so the caller has to hand over a row it no
// longer needs.
static CollectionWithOwnerName WithOwner(Repo& repo, CollectionWithOwner row) {
  OpenCollectionKey(repo, row.Collection);
  return {std::move(row.Collection), std::move(row.FirstName), std::move(row.LastName)};
}

// Gives nullopt whenever the query comes back without a row, so the caller learns no reason.
std::optional<Collection> Repo::FindCollectionByRemoteId(const ContextPtr& ctx, const std::string& remote_id) {
  // Lookups of this kind take the lock shared and can run side by side; the inserts and updates
  // below take it exclusively.
  std::shared_lock lock(mutex_);
  auto c = q_.FindCollectionByRemoteId(ctx, remote_id);
  if (!c) return std::nullopt;
  OpenCollectionKey(*this, *c);
  return std::move(*c);
}

Result<Collection> Repo::InsertRemoteCollection(const ContextPtr& ctx, const std::string& name,
                                                const std::string& remote_id, std::optional<MediaId> cover,
                                                const Blob& key, const utils::Time& updated_at, int64_t version,
                                                bool adhoc) {
  std::unique_lock lock(mutex_);
  // Sealing comes before the insert, so a key that can't be sealed ends the call with nothing
  // written.
  auto sealed = SealKeyColumn(key);
  if (!sealed) return utils::Unexpected(sealed.error());
  auto c = q_.InsertRemoteCollection(
      ctx, InsertRemoteCollectionParams{name, remote_id, CoverColumn(cover), *sealed, updated_at, version, adhoc});
  // The inserted row comes back with its sealed key, and it is opened here so that the caller gets
  // the plain key it passed in.
  if (c) OpenCollectionKey(*this, *c);
  return c;
}

// Stores a collection owned by another user, with its permission and share id. The key and the
// share link are both sealed before the insert; if either fails, no row is written. The parameter
// struct has its own order: share_id is the third text argument here but comes after permission
// there.
Result<Collection> Repo::InsertReceivedShare(const ContextPtr& ctx, const std::string& name,
                                             const std::string& remote_id, const std::string& share_id,
                                             std::optional<MediaId> cover, const Blob& key,
                                             const utils::Time& updated_at, int64_t version, bool adhoc,
                                             int64_t owner_id, int64_t permission, const OptText& share_link) {
  std::unique_lock lock(mutex_);
  auto sealed = SealKeyColumn(key);
  if (!sealed) return utils::Unexpected(sealed.error());
  auto sealed_link = SealTextColumn(share_link);
  if (!sealed_link) return utils::Unexpected(sealed_link.error());
  auto c = q_.InsertReceivedShare(ctx, InsertReceivedShareParams{name, remote_id, CoverColumn(cover), *sealed,
                                                                 updated_at, version, adhoc, owner_id, permission,
                                                                 share_id, *sealed_link});
  if (c) OpenCollectionKey(*this, *c);
  return c;
}

// A second call with a known id replaces the names instead of failing, so callers can store an
// owner without looking it up first.
Result<User> Repo::InsertUser(const ContextPtr& ctx, int64_t id, const std::string& first_name,
                              const std::string& last_name) {
  std::unique_lock lock(mutex_);
  return q_.InsertUser(ctx, InsertUserParams{id, first_name, last_name});
}

// An unknown id is reported as the error kErrNoRows, not as an empty user.
Result<User> Repo::FindUser(const ContextPtr& ctx, int64_t id) {
  std::shared_lock lock(mutex_);
  return q_.FindUserById(ctx, id);
}

// Works in two steps because the sort order depends on the row id, which exists only after the
// insert. The owner must already be stored, or the insert fails.
Result<Medium> Repo::InsertReceivedShareMedia(const ContextPtr& ctx, const ReceivedShareMedium& in) {
  std::unique_lock lock(mutex_);
  auto sealed = SealKeyColumn(in.Key);
  if (!sealed) return utils::Unexpected(sealed.error());
  // One transaction spans both writes, so that a medium isn't kept with the placeholder sort order
  // if the second write fails.
  return TxR<Medium>(ctx, q_, [&](Db& tx) -> Result<Medium> {
    InsertReceivedShareMediaParams p;
    p.Sha1 = in.Sha1;
    // The hash is unsigned but its column is signed, so the same 64 bits are stored under another
    // reading: 0x8000000000000001 becomes -9223372036854775807. Readers cast it back.
    if (in.Xxh3) p.Xxh3 = static_cast<int64_t>(*in.Xxh3);
    p.FileName = in.FileName;
    p.Ts = in.Ts;
    p.RemoteID = in.RemoteID;
    p.Key = *sealed;
    p.MetaData = in.MetaData;
    p.Type = in.Type;
    p.State = in.Status;
    p.UpdatedAt = in.UpdatedAt;
    p.Version = in.Version;
    p.Format = in.Format;
    p.Liked = in.Liked ? 1 : 0;
    p.Hidden = in.Hidden ? 1 : 0;
    // Placeholder until the id is known; the real value is set below.
    p.SortOrder = 0;
    p.OwnerID = in.OwnerID;
    auto m = tx.InsertReceivedShareMedia(ctx, p);
    if (!m) return utils::Unexpected(utils::Errorf("error inserting received share media: {}", m.error()));
    // Combining the time with the id gives media with equal timestamps different inputs for their
    // sort order.
    int64_t key = utils::CalculateOrder(in.Ts, m->ID);
    if (Error e = tx.SetSortOrder(ctx, SetSortOrderParams{key, m->ID})) {
      return utils::Unexpected(utils::Errorf("error setting sort order: {}", e));
    }
    // The row in hand was read before the update and still holds 0, so it is brought in line with
    // the table.
    m->SortOrder = key;
    OpenMediumKey(*m);
    return m;
  });
}

// The row is found by the local id; remote_id is a value to store. That is how a collection
// created locally gets linked to its remote counterpart, after which it counts as clean.
Error Repo::SetRemoteCollectionInfo(const ContextPtr& ctx, const std::string& name, std::optional<MediaId> cover,
                                    const utils::Time& updated_at, int64_t version, const std::string& remote_id,
                                    CollectionId id) {
  std::unique_lock lock(mutex_);
  auto n = q_.SetRemoteCollectionInfo(
      ctx, SetRemoteCollectionInfoParams{name, CoverColumn(cover), updated_at, version, remote_id, id.value});
  if (!n) return n.error();
  // An update that matches nothing is no database error, so the row count is checked: an unknown
  // id such as 999 gives "expected 1 row got 0".
  if (*n != 1) return utils::Errorf("expected 1 row got {} when updating remote collection info", *n);
  return {};
}

// Like SetRemoteCollectionInfo, with the permission added. The order differs between the two
// lists: id precedes permission in the arguments and follows it in the parameter struct.
Error Repo::SetReceivedShareInfo(const ContextPtr& ctx, const std::string& name, std::optional<MediaId> cover,
                                 const utils::Time& updated_at, int64_t version, const std::string& remote_id,
                                 CollectionId id, int64_t permission) {
  std::unique_lock lock(mutex_);
  auto n = q_.SetReceivedShareInfo(ctx, SetReceivedShareInfoParams{name, CoverColumn(cover), updated_at, version,
                                                                   remote_id, permission, id.value});
  if (!n) return n.error();
  if (*n != 1) return utils::Errorf("expected 1 row got {} when updating received share info", *n);
  return {};
}

// Without a creation time the repository's clock is used. The value lands in the row's UpdatedAt,
// and the new row starts dirty.
Result<Collection> Repo::InsertNewCollection(const ContextPtr& ctx, const std::string& name, const Blob& key,
                                             const std::optional<utils::Time>& created) {
  std::unique_lock lock(mutex_);
  auto sealed = SealKeyColumn(key);
  if (!sealed) return utils::Unexpected(sealed.error());
  auto c = q_.InsertLocalCollection(ctx, InsertLocalCollectionParams{name, created.value_or(Now()), *sealed});
  if (c) OpenCollectionKey(*this, *c);
  return c;
}

// Adds the entries whose name no live collection has. The entries carry plain keys, which are
// sealed one by one on the way in.
Error Repo::InsertNewCollectionsBulk(const ContextPtr& ctx, const std::vector<InsertLocalCollectionParams>& entries) {
  std::unique_lock lock(mutex_);
  return Tx(ctx, q_, [&](Db& tx) -> Error {
    // Only live rows are listed here, so the name of a collection marked as deleted can be used
    // again.
    auto live = tx.GetCollections(ctx);
    if (!live) return live.error();
    std::set<std::string> names;
    for (const auto& row : *live) names.insert(row.Collection.Name);
    for (const InsertLocalCollectionParams& entry : entries) {
      // The comparison is exact, so "a" is added beside an existing "A". The set isn't extended
      // during the loop: two entries named "B" give two collections.
      if (names.contains(entry.Name)) continue;
      auto sealed = SealKeyColumn(entry.Key);
      // An error leaves the loop at once, inside the transaction that covers the whole batch.
      if (!sealed) return sealed.error();
      auto c = tx.InsertLocalCollection(ctx, InsertLocalCollectionParams{entry.Name, entry.UpdatedAt, *sealed});
      if (!c) return c.error();
    }
    return {};
  });
}

// Also returns collections marked as deleted (State 1), which GetCollections leaves out.
std::optional<CollectionWithOwnerName> Repo::GetCollectionById(const ContextPtr& ctx, CollectionId id) {
  std::unique_lock lock(mutex_);
  auto row = q_.GetCollectionById(ctx, id.value);
  if (!row) return std::nullopt;
  return WithOwner(*this, std::move(*row));
}

// Replaces only the last part of the name and keeps the folder in front of it. The current name is
// read in the same transaction as the update, so the folder part can't be out of date.
Error Repo::SetCollectionName(const ContextPtr& ctx, const std::string& name, CollectionId id) {
  std::unique_lock lock(mutex_);
  return Tx(ctx, q_, [&](Db& tx) -> Error {
    auto c = tx.FindCollectionById(ctx, id.value);
    if (!c) return c.error();
    if (c->ReceivedShare) return utils::NewError("cannot rename received share");
    size_t at = c->Name.rfind(kFolderSeparator);
    std::string folder;
    // For "Trips|||2019|||Rome" the last separator is at 12, and the first 15 characters are kept
    // with the separator included. For "|||Rome" it is at 0, so there is no folder and the new
    // name stands alone.
    if (at != std::string::npos && at > 0) folder = c->Name.substr(0, at + kFolderSeparator.size());
    return tx.UpdateCollectionName(ctx, UpdateCollectionNameParams{folder + name, Now(), id.value});
  });
}

// Stores the name as given, folder part included, so the caller must pass the full path. On a
// received share the call reports no error and the name stays as it was.
Error Repo::UpdateCollectionFullName(const ContextPtr& ctx, const std::string& name, CollectionId id) {
  std::unique_lock lock(mutex_);
  return q_.UpdateCollectionName(ctx, UpdateCollectionNameParams{name, Now(), id.value});
}

// Marks the collection dirty with a new time. For a received share without write permission
// nothing changes, and no error is returned.
Error Repo::UpdateCoverId(const ContextPtr& ctx, MediaId cover, CollectionId id) {
  std::unique_lock lock(mutex_);
  return q_.UpdateCollectionCover(ctx, UpdateCollectionCoverParams{cover.value, Now(), id.value});
}

// Passes no time to the query, unlike UpdateCoverId.
Error Repo::UpdateCoverIdRemote(const ContextPtr& ctx, MediaId cover, CollectionId id) {
  std::unique_lock lock(mutex_);
  return q_.UpdateCollectionCoverRemote(ctx, UpdateCollectionCoverRemoteParams{cover.value, id.value});
}

Error Repo::MarkCollectionsDirtyByCoverMedia(const ContextPtr& ctx, MediaId media) {
  std::unique_lock lock(mutex_);
  return q_.MarkCollectionsDirtyByCoverMedia(ctx, media.value);
}

Error Repo::DeleteLocalCollection(const ContextPtr& ctx, CollectionId id) {
  std::unique_lock lock(mutex_);
  return q_.DeleteLocalCollection(ctx, id.value);
}

// A collection without a remote id is removed outright, along with its memberships. One with a
// remote id is only marked deleted and dirty, so that GetDirtyCollections still offers it.
Error Repo::DeleteCollection(const ContextPtr& ctx, const Collection& collection) {
  std::unique_lock lock(mutex_);
  return Tx(ctx, q_, [&](Db& tx) -> Error {
    // The choice rests on the RemoteID in the object passed in, which isn't read again here, so
    // callers should pass a current row.
    if (collection.RemoteID) return tx.DeleteRemoteCollection(ctx, collection.ID);
    return tx.DeleteLocalCollection(ctx, collection.ID);
  });
}

// Matches without regard to case for ASCII letters only: "summer" finds "SUMMER", but "ärger"
// doesn't find "Ärger". Rows marked as deleted are included, and no match is an empty list, not an
// error.
Result<std::vector<Collection>> Repo::FindCollectionByName(const ContextPtr& ctx, const std::string& name) {
  std::shared_lock lock(mutex_);
  auto list = q_.FindCollectionByName(ctx, name);
  if (list) {
    for (Collection& c : *list) OpenCollectionKey(*this, c);
  }
  return list;
}

// Takes no lock of its own because FindCollectionByName does, and a shared mutex must not be
// locked twice by one thread. A failed query and an empty list both give nullopt.
std::optional<Collection> Repo::FindFirstCollectionByName(const ContextPtr& ctx, const std::string& name) {
  auto list = FindCollectionByName(ctx, name);
  if (!list || list->empty()) return std::nullopt;
  return std::move(list->front());
}

// The search and the insert share one exclusive lock and one transaction, so two callers can't
// both miss the name and create it twice. The key and the time are used only for a new row; a
// collection that is found keeps its own.
Result<Collection> Repo::FindOrCreateCollection(const ContextPtr& ctx, const std::string& name, const Blob& key,
                                                const std::optional<utils::Time>& created) {
  std::unique_lock lock(mutex_);
  auto sealed = SealKeyColumn(key);
  if (!sealed) return utils::Unexpected(sealed.error());
  return TxR<Collection>(ctx, q_, [&](Db& tx) -> Result<Collection> {
    auto found = tx.FindCollectionByName(ctx, name);
    if (!found) return utils::Unexpected(found.error());
    for (Collection& c : *found) {
      // Skips collections marked as deleted, so a deleted "summer" doesn't hide a live "SUMMER"
      // further down the list.
      if (c.State != 0) continue;
      OpenCollectionKey(*this, c);
      return std::move(c);
    }
    auto c = tx.InsertLocalCollection(ctx, InsertLocalCollectionParams{name, created.value_or(Now()), *sealed});
    if (c) OpenCollectionKey(*this, *c);
    return c;
  });
}

Result<std::vector<CollectionWithOwnerName>> Repo::GetCollections(const ContextPtr& ctx) {
  std::shared_lock lock(mutex_);
  auto rows = q_.GetCollections(ctx);
  if (!rows) return utils::Unexpected(rows.error());
  std::vector<CollectionWithOwnerName> out;
  for (auto& r : *rows) out.push_back(WithOwner(*this, std::move(r)));
  return out;
}

// Leaves out received shares whose permission is 0; a share with permission 1 is listed.
Result<std::vector<CollectionWithOwnerName>> Repo::GetWritableCollections(const ContextPtr& ctx) {
  std::shared_lock lock(mutex_);
  auto rows = q_.GetWritableCollections(ctx);
  if (!rows) return utils::Unexpected(rows.error());
  std::vector<CollectionWithOwnerName> out;
  for (auto& r : *rows) out.push_back(WithOwner(*this, std::move(r)));
  return out;
}

// Includes collections marked as deleted whose deletion is still to be pushed.
Result<std::vector<Collection>> Repo::GetDirtyCollections(const ContextPtr& ctx) {
  std::shared_lock lock(mutex_);
  auto list = q_.GetDirtyCollections(ctx);
  if (list) {
    for (Collection& c : *list) OpenCollectionKey(*this, c);
  }
  return list;
}

}  // namespace vantorelm::db
