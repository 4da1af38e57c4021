// The collection half of the remote sync: albums and their memberships.
//
// `CollectionSync` pushes locally created, renamed and deleted albums and
// membership additions and removals to the service, and pulls what changed on
// the service into the library: one page of at most 2000 collections per run
// (the next run goes on from the stored cursor) and every page of memberships.
// Names and keys travel sealed: a collection's name under its own 32-byte key,
// that key under the account's index key, each member's media key under the
// collection key. The remote sync driver calls `syncLocalCollectionChanges` as
// the last step of its local-changes phase and `SyncRemoteCollections`, then
// `SyncRemoteCollectionMedia`, right after the media pull of its remote-changes
// phase; the received-share pull reports through the same `CollectionObserver`.
//
// Each pulled page is written in one transaction together with its cursor, so
// a pull that is interrupted stores a page entirely or not at all and the next
// run takes it up again. A record that can't be opened is logged and counted
// failed, and the pull goes on: one bad record never holds back the records
// behind it. Observers are called on the caller's thread after the page's
// transaction is committed, never under the library's lock.
//
// One thread at a time per call; the object holds no state between calls, so
// two pulls (a sync and an export) may run at once.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/pkg/api/api.h"
#include "core/pkg/db/repo.h"
#include "core/pkg/utils/context.h"
#include "core/pkg/utils/datetime.h"
#include "core/pkg/utils/error.h"
#include "core/pkg/utils/slog.h"

namespace vantorelm::sync {

// Setting names of the two pull cursors (absent: from the start).
inline constexpr char kRemoteCollectionCursor[] = "remoteCollectionCursor";
inline constexpr char kRemoteCollectionMediaCursor[] = "remoteCollectionMediaCursor";
// Records per page of both pulls.
inline constexpr int32_t kCollectionPageSize = 2000;

// How the collection and share pulls tell the rest of the core about changes
// to the library's collections. The facade's observer hub implements it. Calls
// come from the thread that runs the pull, outside the library's lock.
class CollectionObserver {
 public:
  virtual ~CollectionObserver() = default;
  // A collection row was inserted from the service.
  virtual void OnCollectionCreated(int64_t collection_id) = 0;
  // A collection row was deleted because the service deleted it.
  virtual void OnCollectionDeleted(int64_t collection_id) = 0;
  // A collection row took over the service's name, cover and version.
  virtual void OnCollectionUpdated(int64_t collection_id) = 0;
  virtual void OnMediaAdded(int64_t collection_id, int64_t media_id) = 0;
  virtual void OnMediaRemoved(int64_t collection_id, int64_t media_id) = 0;
};

// Receives the running count of a pull (collections inserted so far, or
// membership records received so far). An empty function reports nothing.
using CollectionProgress = std::function<void(int32_t)>;

// A collection record of the service with its name opened.
struct Collection {
  api::ID Id = 0;
  utils::Time UpdatedAt;
  api::CollectionStatus Status = 0;
  int16_t Version = 0;
  int32_t Format = 0;
  std::string Name;
  std::optional<api::ID> CoverMediaId;
  bool AdHoc = false;
};

// Opens the record's collection key with the index key. A key that doesn't
// open, or opens to anything but 32 bytes, fails with "error decrypting
// collectionKey for collection %s: %w".
utils::Result<crypto::ByteString> DecryptCollectionKey(crypto::ByteView index_key, const api::Collection& record);

// Opens the record's name with its collection key; no sealed name gives the
// empty name. Failure: "error decrypting metadata for collection %s: %w".
utils::Result<Collection> DecryptCollectionFromApi(crypto::ByteView collection_key, const api::Collection& record);

class CollectionSync {
 public:
  // Both references must outlive the object.
  CollectionSync(const api::ApiClient& client, db::Repo& repo, utils::Logger logger);

  // Pushes dirty collections (create, update, delete or leave), then dirty
  // membership additions, then removals. A collection that fails is logged
  // and the others are still pushed; the result joins every failure (empty
  // when all went through). A membership whose item or collection isn't on
  // the service yet stays dirty for a later run. A batch the service refused
  // ends its stage; batches it accepted before stay clean.
  utils::Error syncLocalCollectionChanges(const utils::ContextPtr& ctx);

  // Creates `row` on the service; on success `row` carries its new remote id
  // and the stored row is clean. An empty name can't be sealed and fails.
  utils::Result<api::Collection> CreateRemoteCollection(const utils::ContextPtr& ctx, db::Collection& row);

  // Sends the row's name and cover with its version; the stored row takes the
  // service's time and version and is clean.
  utils::Error updateRemoteCollection(const utils::ContextPtr& ctx, const db::Collection& row);

  // Pulls one page of collections from "remoteCollectionCursor" and stores it
  // with its cursor. `observer` may be null.
  utils::Error SyncRemoteCollections(const utils::ContextPtr& ctx, CollectionObserver* observer,
                                     const CollectionProgress& progress = {});

  // Pulls every page of memberships from "remoteCollectionMediaCursor"; each
  // page is stored with its cursor. The number of records received (pages
  // stored before a failure stay stored). `observer` may be null.
  utils::Result<int32_t> SyncRemoteCollectionMedia(const utils::ContextPtr& ctx, CollectionObserver* observer,
                                                   const CollectionProgress& progress = {});

 private:
  utils::Error pushCollections(const utils::ContextPtr& ctx, std::vector<utils::Error>& failures);
  utils::Error pushMembershipAdds(const utils::ContextPtr& ctx);
  utils::Error pushMembershipRemoves(const utils::ContextPtr& ctx);
  // (collection, media) server ids of a membership whose remote ids are both
  // present; absent, logged with `invalid_message`, when either doesn't parse.
  std::optional<std::pair<api::ID, api::ID>> RemoteIds(const db::GetDirtyCollectionMediaRow& row,
                                                       std::string_view invalid_message);
  // Stores what the service answered for `pushed` and clears its mark,
  // unless the row changed since it was read.
  utils::Error storeRemoteInfo(const utils::ContextPtr& ctx, const db::Collection& pushed,
                               const utils::Time& updated_at, int64_t version, const std::string& remote_id);
  std::optional<api::ID> coverRemoteId(const utils::ContextPtr& ctx, const db::Collection& row);

  const api::ApiClient& client_;
  db::Repo& repo_;
  utils::Logger logger_;
};

}  // namespace vantorelm::sync
