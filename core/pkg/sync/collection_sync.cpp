/*
 * Keeps local collections and their media memberships in step with the remote service, in both
 * directions. The push sends dirty collections first, then added and then removed memberships, and
 * leaves the mark on a row that changed while its request was on the way. The pull reads pages
 * from a stored cursor and writes a page's rows and the next cursor in one transaction, so a page
 * that fails to store is fetched again. Requests run outside the repository lock, and observers
 * are told after the commit.
 */
#include "core/pkg/sync/collection_sync.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <chrono>
#include <mutex>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/pkg/api/server_id.h"
#include "core/pkg/crypto/crypto.h"
#include "core/pkg/db/connection.h"
#include "core/pkg/sync/remote_id.h"
#include "core/pkg/sync/tolerant_page.h"

namespace vantorelm::sync {
namespace {

using utils::ContextPtr;
using utils::Error;
using utils::Result;

constexpr size_t kCollectionKeySize = 32;

// The view borrows the string's bytes without a copy, so the string must outlive it and stay
// unchanged while it is in use.
crypto::ByteView AsBytes(const std::string& text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// Parts of a millisecond are cut off, not rounded: 1999 microseconds print as "1ms".
std::string Milliseconds(std::chrono::steady_clock::duration d) {
  return fmt::format("{}ms", std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// Runs `op` in one transaction under the repository's exclusive lock; the
// settings it writes reach the repository's cache when the transaction commits.
Error WriteTx(db::Repo& repo, const ContextPtr& ctx, const std::function<Error(db::Db&)>& op) {
  // The lock is held until the transaction has ended, so network requests belong before or after
  // this call, not inside op.
  std::unique_lock lock(repo.mutex());
  return db::Tx(ctx, repo.q(), op);
}

// Lets callers tell a missing row, which is an empty optional, from a query that failed, which
// stays an error.
template <class T>
Result<std::optional<T>> Optional(Result<T> row) {
  return OptionalRow(std::move(row));
}

// The local id of the medium whose remote id is `remote`; absent when there
// is no such row.
Result<std::optional<db::MediaId>> LocalMediaId(const ContextPtr& ctx, const db::Db& tx,
                                                std::optional<api::ID> remote) {
  if (!remote) return std::optional<db::MediaId>();
  auto m = Optional(tx.FindMediaByRemoteId(ctx, api::IdString(*remote)));
  if (!m) return utils::Unexpected(m.error());
  // A cover that has not reached this library yet is no error: the album is stored without one.
  if (!*m) return std::optional<db::MediaId>();
  return std::optional<db::MediaId>(db::MediaId((*m)->ID));
}

enum class Event { kCreated, kDeleted, kUpdated, kMediaAdded, kMediaRemoved };
// Events hold plain ids, so they can be gathered inside a transaction and delivered once it has
// ended. media_id stays 0 for the three kinds that concern only the album.
struct ObserverEvent {
  Event kind;
  int64_t collection_id = 0;
  int64_t media_id = 0;
};

// A null observer is allowed and the events are dropped. Calls run one after another on the
// calling thread, in the order the events were gathered.
void Deliver(CollectionObserver* observer, const std::vector<ObserverEvent>& events) {
  if (!observer) return;
  for (const ObserverEvent& e : events) {
    switch (e.kind) {
      case Event::kCreated: observer->OnCollectionCreated(e.collection_id); break;
      case Event::kDeleted: observer->OnCollectionDeleted(e.collection_id); break;
      case Event::kUpdated: observer->OnCollectionUpdated(e.collection_id); break;
      case Event::kMediaAdded: observer->OnMediaAdded(e.collection_id, e.media_id); break;
      case Event::kMediaRemoved: observer->OnMediaRemoved(e.collection_id, e.media_id); break;
    }
  }
}

// One membership that a batch carried, with the state and change time it
// was read with.
struct PushedMembership {
  db::MediaId media;
  db::CollectionId collection;
  int64_t state = 0;
  utils::Time updated_at;
};

// Marks the memberships of an accepted batch clean in one transaction. A
// membership changed locally while its batch was on the way (a removal right
// after an addition) keeps its mark, so the newer change is pushed next run.
Error MarkPushed(db::Repo& repo, const ContextPtr& ctx, std::span<const PushedMembership> batch) {
  return WriteTx(repo, ctx, [&](db::Db& tx) -> Error {
    for (const PushedMembership& m : batch) {
      auto row = Optional(tx.GetCollectionMedia(ctx, db::GetCollectionMediaParams{m.collection.value, m.media.value}));
      if (!row) return row.error();
      // An addition read with state 0 and removed during the request now has state 1 and is
      // skipped. If it was removed and added again, the state is back at 0 and only the change
      // time tells the difference. A row that is gone has no mark to clear.
      if (!*row || (*row)->State != m.state || (*row)->UpdatedAt != m.updated_at) continue;
      if (Error err = tx.ResetCollectionMediaDirty(ctx, db::ResetCollectionMediaDirtyParams{m.media.value,
                                                                                            m.collection.value})) {
        return err;
      }
    }
    return {};
  });
}

// Sends `items` in batches through `send`; after each accepted batch its
// memberships are marked clean.
template <class Item, class Send>
Error PushBatches(db::Repo& repo, const ContextPtr& ctx, const std::vector<Item>& items,
                  const std::vector<PushedMembership>& pushed, Send&& send) {
  // Entry i of items and entry i of pushed must describe the same membership, because the offset
  // of a batch in items is used to pick its marks in pushed. Batches accepted before a failure
  // keep their clean marks, so the next run sends only the rest.
  return api::BatchedRequestNoResp<Item>(
      ctx, std::span<const Item>(items), send,
      [&](const ContextPtr& c, size_t offset) -> Error {
        // The last batch is usually shorter: with a batch size of 100 and 250 memberships, offset
        // 200 leaves 50. The size used here must be the one handed to the batching call below, or
        // the marks would drift from what was sent.
        size_t n = std::min(api::kBatchSize, pushed.size() - offset);
        return MarkPushed(repo, c, std::span<const PushedMembership>(pushed).subspan(offset, n));
      },
      api::kBatchSize);
}

}  // namespace

Result<crypto::ByteString> DecryptCollectionKey(crypto::ByteView index_key, const api::Collection& record) {
  const crypto::ByteString empty;
  // A record without a key is tried as an empty one, so it needs no branch of its own; an empty
  // key would not pass the size check below.
  auto key = crypto::Decrypt(record.CryKey ? *record.CryKey : empty, index_key);
  if (!key) {
    return utils::Unexpected(
        utils::Errorf("error decrypting collectionKey for collection {}: {}", api::IdString(record.Id), key.error()));
  }
  // Every membership is sealed with this key: one of another size is of no use.
  if (key->size() != kCollectionKeySize) {
    return utils::Unexpected(utils::Errorf("error decrypting collectionKey for collection {}: {}",
                                           api::IdString(record.Id),
                                           utils::NewError(fmt::format("key has {} bytes", key->size()))));
  }
  return key;
}

// Takes the opened album key, not the index key, so DecryptCollectionKey has to come first. Only
// the name is encrypted here, the other fields are copied as they are. A record without a name
// gives an empty Name and no error.
Result<Collection> DecryptCollectionFromApi(crypto::ByteView collection_key, const api::Collection& record) {
  Collection out;
  if (record.CryName) {
    auto name = crypto::Decrypt(*record.CryName, collection_key);
    if (!name) {
      return utils::Unexpected(
          utils::Errorf("error decrypting metadata for collection {}: {}", api::IdString(record.Id), name.error()));
    }
    out.Name.assign(name->begin(), name->end());
  }
  out.Id = record.Id;
  out.UpdatedAt = record.UpdatedAt;
  out.Status = record.Status;
  out.Version = record.Version;
  out.Format = record.Format;
  out.CoverMediaId = record.CoverMediaId;
  out.AdHoc = record.IsAdhoc;
  return out;
}

CollectionSync::CollectionSync(const api::ApiClient& client, db::Repo& repo, utils::Logger logger)
    : client_(client), repo_(repo), logger_(std::move(logger)) {}

// ---- push ----

Error CollectionSync::syncLocalCollectionChanges(const ContextPtr& ctx) {
  std::vector<Error> failures;
  // Albums go first because creating one stores the remote id that pushMembershipAdds needs, so a
  // new album and its media can go out in the same run. Only an unreadable list or a cancelled run
  // returns here; the failure of a single album lands in failures and the memberships are still
  // tried.
  if (Error err = pushCollections(ctx, failures)) return err;
  if (Error err = pushMembershipAdds(ctx)) failures.push_back(err);
  // Removals of memberships whose additions failed are still sent: each is
  // a pair of its own.
  if (Error err = pushMembershipRemoves(ctx)) failures.push_back(err);
  return Error::Join(std::move(failures));
}

// The cover is optional for a push: no cover, a medium that can't be read, one without a remote id
// and a malformed id all give nullopt. The album is then sent without a cover instead of failing.
std::optional<api::ID> CollectionSync::coverRemoteId(const ContextPtr& ctx, const db::Collection& row) {
  if (!row.CoverMediaID) return std::nullopt;
  auto cover = repo_.FindMediaById(ctx, *row.CoverMediaID);
  if (!cover || !cover->RemoteID) return std::nullopt;
  auto id = ParseRemoteId(*cover->RemoteID);
  if (!id) return std::nullopt;
  return *id;
}

// Seals the album key with the index key and the name with the album key, which is what
// DecryptCollectionKey and DecryptCollectionFromApi undo on the way back. The caller's row is
// changed too, but only its remote id, version and mark.
Result<api::Collection> CollectionSync::CreateRemoteCollection(const ContextPtr& ctx, db::Collection& row) {
  const crypto::ByteString no_key;
  const crypto::ByteString& key = row.Key ? *row.Key : no_key;
  auto cry_key = crypto::Encrypt(key, repo_.GetIndexKey(ctx));
  if (!cry_key) return utils::Unexpected(cry_key.error());
  auto cry_name = crypto::Encrypt(AsBytes(row.Name), key);
  if (!cry_name) return utils::Unexpected(cry_name.error());
  api::CreateCollectionRequest request{std::move(*cry_name), std::move(*cry_key), coverRemoteId(ctx, row)};
  auto created = client_.CreateCollection(ctx, request);
  if (!created) return utils::Unexpected(created.error());
  row.RemoteID = api::IdString(created->Id);
  // The row's own change time is passed, so creating an album on the service does not alter when
  // it was last changed here. An update stores the service's time instead.
  if (Error err = storeRemoteInfo(ctx, row, row.UpdatedAt, created->Version, *row.RemoteID)) {
    return utils::Unexpected(err);
  }
  // Brings the caller's copy in line with what was sent. The row in the database may still be
  // dirty, if storeRemoteInfo found a newer local change there.
  row.Version = created->Version;
  row.Dirty = 0;
  return created;
}

Error CollectionSync::updateRemoteCollection(const ContextPtr& ctx, const db::Collection& row) {
  if (!row.RemoteID) return utils::NewError("collection has no remote id");
  auto id = ParseRemoteId(*row.RemoteID);
  if (!id) return id.error();
  const crypto::ByteString no_key;
  auto cry_name = crypto::Encrypt(AsBytes(row.Name), row.Key ? *row.Key : no_key);
  if (!cry_name) return cry_name.error();
  // The version goes out in 16 bits; the pull narrows the stored version in the same way before it
  // compares.
  api::UpdateCollectionRequest request{*id, std::move(*cry_name), coverRemoteId(ctx, row),
                                       static_cast<int16_t>(row.Version)};
  auto answer = client_.UpdateCollection(ctx, request);
  if (!answer) return answer.error();
  return storeRemoteInfo(ctx, row, answer->UpdatedAt, answer->Version, *row.RemoteID);
}

// Stores the service's answer without losing a local edit. The row is read again inside the
// transaction and compared with pushed, the copy that was sent. Remote id and version are stored
// either way, since they are true even when the contents have moved on.
Error CollectionSync::storeRemoteInfo(const ContextPtr& ctx, const db::Collection& pushed,
                                      const utils::Time& updated_at, int64_t version, const std::string& remote_id) {
  return WriteTx(repo_, ctx, [&](db::Db& tx) -> Error {
    auto now = tx.FindCollectionById(ctx, pushed.ID);
    if (!now) return utils::Errorf("could not read collection {} back: {}", pushed.ID, now.error());
    // A rename, cover change or delete made while the request was on its way
    // is newer than what the service now holds: it keeps its mark and goes
    // out next run instead of being overwritten with what was sent.
    const bool changed = now->Name != pushed.Name || now->CoverMediaID != pushed.CoverMediaID ||
                         now->State != pushed.State || now->UpdatedAt != pushed.UpdatedAt;
    // Name and cover come from the row just read, not from pushed. Say "Rome" was sent and the
    // album became "Roma" meanwhile: "Roma" and its own change time are written back. Only an
    // unchanged row takes the time that was passed in.
    auto n = tx.SetRemoteCollectionInfo(
        ctx, db::SetRemoteCollectionInfoParams{now->Name, now->CoverMediaID, changed ? now->UpdatedAt : updated_at,
                                               version, remote_id, pushed.ID});
    if (!n) return n.error();
    if (*n != 1) return utils::Errorf("expected 1 row got {} when updating remote collection info", *n);
    if (!changed) return {};
    // Storing remote info leaves the row clean, so a newer change has to be marked again, and
    // these calls do that with the values already in the row. A delete comes first, as it
    // outweighs a rename or a new cover. An own album is marked through its name, a received share
    // through its cover.
    if (now->State == 1) return tx.DeleteRemoteCollection(ctx, pushed.ID);
    if (!now->ReceivedShare) {
      return tx.UpdateCollectionName(ctx, db::UpdateCollectionNameParams{now->Name, now->UpdatedAt, pushed.ID});
    }
    return tx.UpdateCollectionCover(ctx,
                                    db::UpdateCollectionCoverParams{now->CoverMediaID, now->UpdatedAt, pushed.ID});
  });
}

// Failures come out in two ways. The returned error means the whole step stopped, while an album
// that failed on its own is added to failures and the loop goes on to the next.
Error CollectionSync::pushCollections(const ContextPtr& ctx, std::vector<Error>& failures) {
  auto dirty = repo_.GetDirtyCollections(ctx);
  if (!dirty) return utils::Errorf("could not get dirty collections: {}", dirty.error());
  for (db::Collection& row : *dirty) {
    // A cancelled run stops here rather than logging one failure per album.
    if (Error err = ctx->Err()) return err;
    Error err;
    // A missing remote id means the service does not know the album yet, so this is tested before
    // the state. A row with a remote id and a state other than 0 or 1 is passed over without an
    // error.
    if (!row.RemoteID) {
      if (auto created = CreateRemoteCollection(ctx, row); !created) {
        err = utils::Errorf("failed to create remote collection id:{}, title: {}: {}", row.ID, row.Name,
                            created.error());
      }
    } else if (row.State == 0) {
      if (Error e = updateRemoteCollection(ctx, row)) {
        err = utils::Errorf("failed to update remote collection id:{}, remoteId: {}, title: {}: {}", row.ID,
                            *row.RemoteID, row.Name, e);
      }
    } else if (row.State == 1) {
      auto id = ParseRemoteId(*row.RemoteID);
      // A received share is left, while an own album is deleted on the service. An id that can't
      // be parsed becomes the error here, and no request is sent.
      Error e = id ? (row.ReceivedShare ? client_.LeaveShare(ctx, *id) : client_.DeleteCollection(ctx, *id))
                   : id.error();
      // The local row is removed only after the service has accepted the request. Until then the
      // row is the only record that a delete is still due, so removing it earlier would lose the
      // delete if the request failed.
      if (e) {
        err = row.ReceivedShare
                  ? utils::Errorf("failed to leave share remote collection id:{}, remoteId: {}, title: {}: {}",
                                  row.ID, *row.RemoteID, row.Name, e)
                  : utils::Errorf("failed to delete remote collection id:{}, remoteId: {}, title: {}: {}", row.ID,
                                  *row.RemoteID, row.Name, e);
      } else if (Error d = repo_.DeleteLocalCollection(ctx, db::CollectionId(row.ID))) {
        err = utils::Errorf("failed to delete local collection id:{}, title: {}: {}", row.ID, row.Name, d);
      }
    }
    if (err) {
      // The album stays dirty and is tried again next run; the others go on.
      logger_.Error("could not push collection", {{"id", row.ID}, {"error", err}});
      failures.push_back(std::move(err));
    }
  }
  return {};
}

// Both remote ids must be present, as they are dereferenced without a check; the two callers test
// them first. The pair is collection first, then media. Both have the same type, so the compiler
// does not notice a swap.
std::optional<std::pair<api::ID, api::ID>> CollectionSync::RemoteIds(const db::GetDirtyCollectionMediaRow& row,
                                                                     std::string_view invalid_message) {
  auto collection = ParseRemoteId(*row.CollectionRemoteID);
  auto media = ParseRemoteId(*row.MediaRemoteID);
  if (!collection || !media) {
    logger_.Error(invalid_message, {{"mediaId", row.MediaID}, {"collectionId", row.CollectionID}});
    return std::nullopt;
  }
  return std::pair(*collection, *media);
}

Error CollectionSync::pushMembershipAdds(const ContextPtr& ctx) {
  auto rows = repo_.GetDirtyCollectionMediaAdds(ctx);
  if (!rows) return utils::Errorf("could not get dirty collection media additions: {}", rows.error());
  std::vector<api::CollectionAddMediaRequestItem> items;
  std::vector<PushedMembership> pushed;
  for (const db::GetDirtyCollectionMediaRow& row : *rows) {
    // Both keys are needed to seal the media key for the album. A skipped row never enters pushed,
    // so it keeps its mark and is looked at again next run.
    if (!row.MediaKey || row.MediaKey->empty() || !row.CollectionKey || row.CollectionKey->empty()) {
      logger_.Warn("not syncing mediaAdd, because photo is not uploaded yet", {{"mediaId", row.MediaID}});
      continue;
    }
    // An album whose creation failed earlier in this run also ends up here, and its media wait
    // with it.
    if (!row.CollectionRemoteID || !row.MediaRemoteID) {
      logger_.Warn("not syncing mediaAdd, because the album or the photo is not on the service yet",
                   {{"mediaId", row.MediaID}, {"collectionId", row.CollectionID}});
      continue;
    }
    auto ids = RemoteIds(row, "not syncing mediaAdd, because a stored remote id is invalid");
    if (!ids) continue;
    auto [collection, media] = *ids;
    // The media key is sealed with the album key, so whoever can open the album can also open its
    // media.
    auto cry_key = crypto::Encrypt(*row.MediaKey, *row.CollectionKey);
    if (!cry_key) {
      // Unlike the skips above, this ends the step before any addition has been sent.
      return utils::Errorf("could not seal the media key of mediaId {} for collection {}: {}", row.MediaID,
                           row.CollectionID, cry_key.error());
    }
    // The two vectors grow together and only after every skip; PushBatches relies on their equal
    // positions.
    items.push_back({collection, media, std::move(*cry_key)});
    pushed.push_back({db::MediaId(row.MediaID), db::CollectionId(row.CollectionID), row.State, row.UpdatedAt});
  }
  return PushBatches(repo_, ctx, items, pushed,
                     [this](const ContextPtr& c, std::span<const api::CollectionAddMediaRequestItem> batch) {
                       return client_.AddToCollection(c, batch);
                     });
}

Error CollectionSync::pushMembershipRemoves(const ContextPtr& ctx) {
  auto rows = repo_.GetDirtyCollectionMediaRemoves(ctx);
  if (!rows) return utils::Errorf("could not get dirty collection media removals: {}", rows.error());
  std::vector<api::CollectionRemoveMediaRequestItem> items;
  std::vector<PushedMembership> pushed;
  for (const db::GetDirtyCollectionMediaRow& row : *rows) {
    // A removal seals nothing, so the media and album keys are not looked at here, only the remote
    // ids.
    if (!row.CollectionRemoteID || !row.MediaRemoteID) continue;
    auto ids = RemoteIds(row, "not syncing mediaRemove, because a stored remote id is invalid");
    if (!ids) continue;
    // The removal item takes the media id first, the other way round from the addition item and
    // from the pair that RemoteIds returns.
    items.push_back({ids->second, ids->first});
    pushed.push_back({db::MediaId(row.MediaID), db::CollectionId(row.CollectionID), row.State, row.UpdatedAt});
  }
  return PushBatches(repo_, ctx, items, pushed,
                     [this](const ContextPtr& c, std::span<const api::CollectionRemoveMediaRequestItem> batch) {
                       return client_.RemoveMediaFromCollection(c, batch);
                     });
}

// ---- pull ----

Error CollectionSync::SyncRemoteCollections(const ContextPtr& ctx, CollectionObserver* observer,
                                            const CollectionProgress& progress) {
  // Fetches a single page per call; the next call goes on from the cursor stored here. Without a
  // stored cursor the empty string is sent.
  auto cursor = repo_.GetSetting(ctx, kRemoteCollectionCursor);
  if (!cursor) return utils::Errorf("could not read {}: {}", kRemoteCollectionCursor, cursor.error());
  auto start = std::chrono::steady_clock::now();
  auto page = GetTolerantPage<api::Collection>(
      ctx, client_, "/api/v1/sync/collection",
      api::PageRequest{cursor->value_or(""), kCollectionPageSize, "updatedAt", api::kSortAscending});
  if (!page) return utils::Errorf("couldn't sync remote collections: {}", page.error());
  const crypto::ByteString index_key = repo_.GetIndexKey(ctx);
  const std::optional<api::ID> default_id = repo_.GetDefaultCollectionId(ctx);
  if (!default_id) return utils::NewError("could not get default collection id");
  // Without the key no record opens: counting them all failed would move the
  // cursor past every album of the page for good.
  if (index_key.empty()) return utils::NewError("could not get index key");
  logger_.Debug("/sync/collection", {{"duration", Milliseconds(std::chrono::steady_clock::now() - start)},
                                     {"count", page->Received()},
                                     {"nextCursor", page->NextCursor}});

  // Stopping at a record that can't be read or opened would fetch the same
  // page on every run for good: it is counted failed and left behind.
  int64_t failed = static_cast<int64_t>(page->Undecodable.size());
  for (const std::string& why : page->Undecodable) {
    logger_.Error("skipping collection record that can't be read", {{"error", why}});
  }
  // Open every record before the library is locked.
  struct Opened {
    Collection collection;
    crypto::ByteString key;
  };
  std::vector<Opened> opened;
  for (const api::Collection& record : page->Result) {
    // The default collection is not kept as a local album; the membership pull leaves out its
    // records as well.
    if (record.Id == *default_id) continue;
    auto key = DecryptCollectionKey(index_key, record);
    // A key error is carried over into collection, so both kinds of failure meet in the one check
    // below. Past that check the key is known to be present.
    auto collection = key ? DecryptCollectionFromApi(*key, record) : Result<Collection>(utils::Unexpected(key.error()));
    if (!collection) {
      ++failed;
      logger_.Error("skipping collection that can't be opened",
                    {{"collectionId", api::IdString(record.Id)}, {"error", collection.error()}});
      continue;
    }
    opened.push_back({std::move(*collection), std::move(*key)});
  }

  std::vector<ObserverEvent> events;
  Error err = WriteTx(repo_, ctx, [&](db::Db& tx) -> Error {
    // Should this body run more than once, the events of the earlier attempt must not be delivered
    // as well.
    events.clear();
    for (const Opened& o : opened) {
      const Collection& c = o.collection;
      const std::string remote_id = api::IdString(c.Id);
      auto local = Optional(tx.FindCollectionByRemoteId(ctx, remote_id));
      if (!local) return utils::Errorf("could not find collection {}: {}", remote_id, local.error());
      if (c.Status == 1) {
        // Deleted on the service and not known here: there is nothing to remove and nobody to
        // tell.
        if (!*local) continue;
        if (Error e = tx.DeleteLocalCollection(ctx, (*local)->ID)) {
          return utils::Errorf("could not delete collection {}: {}", remote_id, e);
        }
        events.push_back({Event::kDeleted, (*local)->ID});
        continue;
      }
      if (!*local) {
        // Only a record with status 0 creates an album; an unknown album in another state is
        // passed over.
        if (c.Status != 0) continue;
        auto cover = LocalMediaId(ctx, tx, c.CoverMediaId);
        if (!cover) return cover.error();
        // The key column holds the album key in sealed form, so the opened key must not be
        // inserted directly.
        auto sealed = repo_.SealKeyColumn(o.key);
        if (!sealed) return sealed.error();
        auto row = tx.InsertRemoteCollection(
            ctx, db::InsertRemoteCollectionParams{c.Name, remote_id,
                                                  *cover ? db::OptInt((*cover)->value) : std::nullopt, *sealed,
                                                  c.UpdatedAt, c.Version, c.AdHoc});
        if (!row) return utils::Errorf("could not insert collection {}: {}", remote_id, row.error());
        events.push_back({Event::kCreated, row->ID});
        continue;
      }
      const db::Collection& row = **local;
      // An equal version means the record is already stored. This also catches the echo of a push:
      // if the service answered with version 4, storeRemoteInfo has saved 4, and the same record
      // coming back is skipped without an event.
      if (static_cast<int16_t>(row.Version) == c.Version) continue;
      // A local delete waiting to be pushed wins over a remote change: taking
      // the service's fields would mark the deleted row clean and the delete
      // would never be sent.
      if (row.State == 1 && row.Dirty == 1) continue;
      auto cover = LocalMediaId(ctx, tx, c.CoverMediaId);
      if (!cover) return cover.error();
      auto n = tx.SetRemoteCollectionInfo(
          ctx, db::SetRemoteCollectionInfoParams{c.Name, *cover ? db::OptInt((*cover)->value) : std::nullopt,
                                                 c.UpdatedAt, c.Version, remote_id, row.ID});
      if (!n) return utils::Errorf("could not update collection {}: {}", remote_id, n.error());
      events.push_back({Event::kUpdated, row.ID});
    }
    // The cursor moves even when opened is empty, so a page with nothing but failed or
    // default-collection records counts as done.
    return repo_.SetSettingTx(ctx, tx, kRemoteCollectionCursor, page->NextCursor);
  });
  if (err) return err;
  if (failed > 0) {
    logger_.Warn("collections skipped in this page", {{"failed", failed}, {"count", page->Received()}});
  }
  int32_t inserted = 0;
  // Each event is delivered before progress is called for it. Progress counts created albums only:
  // created, updated, created gives 1 and then 2.
  for (const ObserverEvent& e : events) {
    Deliver(observer, {e});
    if (e.kind == Event::kCreated && progress) progress(++inserted);
  }
  return {};
}

Result<int32_t> CollectionSync::SyncRemoteCollectionMedia(const ContextPtr& ctx, CollectionObserver* observer,
                                                          const CollectionProgress& progress) {
  // Goes through all pages in one call, with a transaction for each. If a later page fails, the
  // earlier ones stay stored and the next call resumes after them. The result counts the records
  // received, not the rows written.
  auto stored = repo_.GetSetting(ctx, kRemoteCollectionMediaCursor);
  if (!stored) {
    return utils::Unexpected(utils::Errorf("could not read {}: {}", kRemoteCollectionMediaCursor, stored.error()));
  }
  std::string cursor = stored->value_or("");
  const std::optional<api::ID> default_id = repo_.GetDefaultCollectionId(ctx);
  if (!default_id) return utils::Unexpected(utils::NewError("could not get default collection id"));
  int32_t received = 0;
  while (true) {
    auto start = std::chrono::steady_clock::now();
    auto page = GetTolerantPage<api::CollectionMedia>(
        ctx, client_, "/api/v1/sync/collection/media",
        api::PageRequest{cursor, kCollectionPageSize, "updatedAt", api::kSortAscending});
    if (!page) {
      return utils::Unexpected(utils::Errorf("couldn't sync remote collection media elements: {}", page.error()));
    }
    logger_.Debug("/sync/collection/media", {{"duration", Milliseconds(std::chrono::steady_clock::now() - start)},
                                             {"count", page->Received()},
                                             {"nextCursor", page->NextCursor}});
    for (const std::string& why : page->Undecodable) {
      logger_.Error("skipping collection media record that can't be read", {{"error", why}});
    }
    // Pairs are noted inside the transaction and logged after it, so logging does not lengthen the
    // time the lock is held.
    struct Unknown {
      const char* message;
      api::ID collection;
      api::ID media;
    };
    std::vector<Unknown> unknown;
    std::vector<ObserverEvent> events;
    Error err = WriteTx(repo_, ctx, [&](db::Db& tx) -> Error {
      unknown.clear();
      events.clear();
      // A page holds the memberships of a few albums: each album is looked
      // up once per page, and of a medium only its local id.
      std::unordered_map<api::ID, std::optional<int64_t>> collections;
      for (const api::CollectionMedia& record : page->Result) {
        if (record.CollectionId == *default_id) continue;
        auto known = collections.find(record.CollectionId);
        if (known == collections.end()) {
          auto found = Optional(tx.FindCollectionByRemoteId(ctx, api::IdString(record.CollectionId)));
          if (!found) return found.error();
          // A missing album is remembered as well, as an empty optional, so a page full of its
          // records asks the database once. The map lives for one page only, and an album that
          // arrives later is found with the next page.
          known = collections.emplace(record.CollectionId, *found ? std::optional((*found)->ID) : std::nullopt).first;
        }
        const std::optional<int64_t>& collection = known->second;
        auto media = Optional(tx.FindMediaIdByRemoteId(ctx, api::IdString(record.MediaId)));
        if (!media) return media.error();
        // Only an addition is worth a message; removing something that is not here changes
        // nothing. If both sides are missing, the message names the collection. The cursor passes
        // such a pair all the same, so albums and media should be pulled before their memberships.
        if (!collection || !*media) {
          if (record.Status == 0) {
            unknown.push_back({collection ? "received unknown cmk-pair because media is missing"
                                           : "received unknown cmk-pair because collection is missing",
                               record.CollectionId, record.MediaId});
          }
          continue;
        }
        const int64_t collection_id = *collection;
        const int64_t media_id = **media;
        auto existing = Optional(tx.GetCollectionMedia(ctx, db::GetCollectionMediaParams{collection_id, media_id}));
        if (!existing) return existing.error();
        // An addition or removal made here and not pushed yet wins over a
        // service state that disagrees, as a dirty medium or album does:
        // storing the record would mark it clean and the change would never
        // be sent. One that agrees is settled by the record.
        if (*existing && (*existing)->Dirty == 1 && (*existing)->State != record.Status) continue;
        // Stored clean in every state: a removal that came from the service
        // must not go back to it as a local change.
        if (*existing) {
          if (Error e = tx.SetCollectionMediaRemoteInfo(
                  ctx, db::SetCollectionMediaRemoteInfoParams{record.Status, record.Version, record.UpdatedAt,
                                                              collection_id, media_id})) {
            return e;
          }
        } else {
          if (Error e = tx.InsertCollectionMediaRemote(
                  ctx, db::InsertCollectionMediaRemoteInfoParams{collection_id, media_id, record.Status, record.Version,
                                                                 record.UpdatedAt})) {
            return e;
          }
        }
        // An addition is reported only when the medium was not in the album before: a new row, or
        // one whose state was not 0. A record that just brings a new version of an existing
        // membership stays silent. A removal is reported each time a record with status 1 is
        // stored, even for a row that was already removed, so observers must accept repeats.
        if (record.Status == 0 && (!*existing || (*existing)->State != 0)) {
          events.push_back({Event::kMediaAdded, collection_id, media_id});
        } else if (record.Status == 1) {
          events.push_back({Event::kMediaRemoved, collection_id, media_id});
        }
      }
      return repo_.SetSettingTx(ctx, tx, kRemoteCollectionMediaCursor, page->NextCursor);
    });
    if (err) {
      return utils::Unexpected(utils::Errorf("could not store collection media page: {}", err));
    }
    for (const Unknown& u : unknown) {
      logger_.Error(u.message, {{"collectionId", api::IdString(u.collection)}, {"mediaId", api::IdString(u.media)}});
    }
    // Delivered page by page, once the rows are committed and the lock is released.
    Deliver(observer, events);
    received += static_cast<int32_t>(page->Received());
    // Progress gets the running total, not the size of the page: pages of 100 and 40 records
    // report 100 and then 140.
    if (progress) progress(received);
    if (!page->HasNext) return received;
    // A service that says "more" without giving any would be asked forever.
    if (page->Received() == 0 && page->NextCursor == cursor) {
      logger_.Warn("collection media page is empty but claims more; stopping", {{"nextCursor", cursor}});
      return received;
    }
    cursor = page->NextCursor;
  }
}

}  // namespace vantorelm::sync
