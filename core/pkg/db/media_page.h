// One page of the media pull, written as one transaction.
//
// The media pull stores a page of records (new rows, tombstones, updates,
// their date labels, the page's label links and its cursor) through one
// `MediaPage`, so that a run killed in the middle of a page finds the page
// either whole or not at all, and a page of 2000 records costs one commit
// instead of several per record. The page takes the repository's exclusive
// lock and opens its transaction at its first call, and keeps both until
// `Commit` or `Rollback`; operations of other threads wait meanwhile.
//
// While a page is open its thread must not call the repository by any other
// way (the lock is not re-entrant) nor log at warning level or above through a
// handler that stores log rows in the library. A caller commits before it
// hands control to code that may do either (observers, cache purges, hooks);
// the next call then opens a new transaction. One thread at a time.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/pkg/db/repo.h"

namespace vantorelm::db {

class MediaPage {
 public:
  explicit MediaPage(Repo& repo) : repo_(repo) {}
  // Rolls back what was not committed.
  ~MediaPage();
  MediaPage(const MediaPage&) = delete;
  MediaPage& operator=(const MediaPage&) = delete;

  // Reads see the page's own writes; absent when missing or unreadable.
  std::optional<Medium> FindMediaByRemoteId(const ContextPtr& ctx, api::ID remote_id);
  // The local row whose created, unconfirmed upload has the server id
  // `remote_id`; absent when none. A failed read is returned: a record whose
  // pending row can't be read must not become a second row.
  Result<std::optional<Medium>> FindMediaByPendingRemoteId(const ContextPtr& ctx, api::ID remote_id);
  Result<std::vector<SearchLabel>> GetAllSearchLabelsForMedia(const ContextPtr& ctx, int64_t media_id);
  Result<SearchLabel> FindSearchLabelByRemoteId(const ContextPtr& ctx, const std::string& remote_id);
  // The local ids of every label that has a server id, by that id.
  Result<std::vector<SearchLabelRemoteIdRow>> GetSearchLabelRemoteIds(const ContextPtr& ctx);

  // The writes of the repository operations of the same names. Each is whole
  // or absent within the page: a failed one leaves the page as it was before.
  Error TombstoneMedia(const ContextPtr& ctx, int64_t media_id);
  Result<Medium> InsertRemoteMedia(const ContextPtr& ctx, const RemoteMediaInfo& info);
  Error SetRemoteMediaInfo(const ContextPtr& ctx, const RemoteMediaInfo& info, int64_t id, Repo::DirtyRow dirty);
  Error PurgeTimeTagsForMedium(const ContextPtr& ctx, int64_t media_id);
  Error InsertSearchLabelsForMedia(const ContextPtr& ctx, int64_t media_id,
                                   const std::vector<InsertSearchLabelParams>& labels);
  // The page's label links and "remoteMediaCursor" (as StoreRemoteMediaPage);
  // links that fail are logged to `log`. On failure the caller rolls back.
  Error StoreLinksAndCursor(const ContextPtr& ctx, const utils::Logger& log,
                            const std::vector<LabelMediumRelation>& insert,
                            const std::vector<LabelMediumRelation>& remove, const std::string& cursor);

  // Commits what was written since the last commit and lets the lock go;
  // nothing open: nothing happens. A failed commit stores none of it.
  Error Commit();
  // Drops what was written since the last commit and lets the lock go.
  void Rollback();
  bool Open() const { return tx_.has_value(); }
  // Set when a failure made SQLite end the transaction (disk full, I/O,
  // interruption): what the page held is gone, and every later call fails
  // with this until `Rollback`.
  const Error& Broken() const { return broken_; }

 private:
  Result<const Db*> begin(const ContextPtr& ctx);
  // Notes a failure that ended the transaction.
  Error check(Error e);
  // Runs a write of several statements inside a savepoint.
  template <typename T, typename F>
  Result<T> atomically(const ContextPtr& ctx, F&& op);

  Repo& repo_;
  std::unique_lock<RwLock> lock_;
  std::optional<Db> tx_;
  Error broken_;
  // The id the next pulled row takes, while the page's transaction is open
  // (0: look it up): only the page inserts media meanwhile.
  int64_t next_media_id_ = 0;
};

}  // namespace vantorelm::db
