/*
 * Holds one transaction open across many calls, so that a page of remote media is stored
 * completely or not at all. The first operation opens it through begin() and takes the
 * repository's mutex; later operations, reads included, run on the same handle and so see the
 * page's own uncommitted rows. Statement errors pass through check(), which marks the page as
 * broken once the transaction itself has ended. Commit, Rollback or the destructor closes the
 * transaction and gives up the mutex.
 */
#include "core/pkg/db/media_page.h"

namespace vantorelm::db {

namespace {

constexpr int64_t kLabelTypeDate = 0;

}  // namespace

// A page that goes out of scope without Commit loses its writes.
MediaPage::~MediaPage() { Rollback(); }

// Returns the open transaction or starts one. The mutex then stays locked until Commit or
// Rollback, so other code that needs it waits for the whole page. The returned pointer is valid
// until then.
Result<const Db*> MediaPage::begin(const ContextPtr& ctx) {
  if (broken_) return utils::Unexpected(broken_);
  if (tx_) return &*tx_;
  std::unique_lock lock(repo_.mutex());
  auto tx = repo_.q().BeginTx(ctx);
  if (!tx) return utils::Unexpected(tx.error());
  // The lock moves into the page only after BeginTx succeeded; on failure the local lock releases
  // the mutex and a later call can try again.
  lock_ = std::move(lock);
  tx_.emplace(std::move(*tx));
  return &*tx_;
}

// A failed statement that leaves the transaction open doesn't spoil the page, and the caller may
// go on. If the database ended the transaction, the page's earlier writes are gone; broken_ then
// stops further operations and makes Commit report the failure. The error is returned unchanged.
Error MediaPage::check(Error e) {
  if (e && tx_ && !tx_->TxOpen()) broken_ = utils::Errorf("the page's transaction ended: {}", e);
  return e;
}

template <typename T, typename F>
Result<T> MediaPage::atomically(const ContextPtr& ctx, F&& op) {
  auto tx = begin(ctx);
  if (!tx) return utils::Unexpected(tx.error());
  std::optional<Result<T>> out;
  // The operation's error is also the result of the savepoint's body, so a failed step is undone
  // alone and the page's earlier work stays.
  Error e = InSavepoint(**tx, [&]() -> Error {
    out.emplace(op(**tx));
    return utils::ErrorOf(*out);
  });
  if (e) return utils::Unexpected(check(e));
  // Read only after success: if the savepoint couldn't be opened, the operation never ran and out
  // is empty.
  return std::move(*out);
}

std::optional<Medium> MediaPage::FindMediaByRemoteId(const ContextPtr& ctx, api::ID remote_id) {
  auto tx = begin(ctx);
  if (!tx) return std::nullopt;
  return repo_.FindMediaByRemoteIdTx(ctx, **tx, remote_id);
}

Result<std::optional<Medium>> MediaPage::FindMediaByPendingRemoteId(const ContextPtr& ctx, api::ID remote_id) {
  auto tx = begin(ctx);
  if (!tx) return utils::Unexpected(tx.error());
  auto row = repo_.FindMediaByPendingRemoteIdTx(ctx, **tx, remote_id);
  if (!row) return utils::Unexpected(check(row.error()));
  return row;
}

Result<std::vector<SearchLabel>> MediaPage::GetAllSearchLabelsForMedia(const ContextPtr& ctx, int64_t media_id) {
  auto tx = begin(ctx);
  if (!tx) return utils::Unexpected(tx.error());
  auto labels = (*tx)->GetAllSearchLabelForMedia(ctx, media_id);
  // Called just for its effect on broken_; the result goes back to the caller as it is, error
  // included.
  check(utils::ErrorOf(labels));
  return labels;
}

Result<SearchLabel> MediaPage::FindSearchLabelByRemoteId(const ContextPtr& ctx, const std::string& remote_id) {
  auto tx = begin(ctx);
  if (!tx) return utils::Unexpected(tx.error());
  auto label = (*tx)->FindSearchLabelByRemoteId(ctx, remote_id);
  check(utils::ErrorOf(label));
  return label;
}

Result<std::vector<SearchLabelRemoteIdRow>> MediaPage::GetSearchLabelRemoteIds(const ContextPtr& ctx) {
  auto tx = begin(ctx);
  if (!tx) return utils::Unexpected(tx.error());
  auto rows = (*tx)->GetSearchLabelRemoteIds(ctx);
  check(utils::ErrorOf(rows));
  return rows;
}

Error MediaPage::TombstoneMedia(const ContextPtr& ctx, int64_t media_id) {
  auto tx = begin(ctx);
  if (!tx) return tx.error();
  return check((*tx)->TombstoneMediaById(ctx, media_id));
}

Result<Medium> MediaPage::InsertRemoteMedia(const ContextPtr& ctx, const RemoteMediaInfo& info) {
  // The row goes in by one statement, which is all or nothing by itself (and
  // is taken out again when it can't be read back): no savepoint, whose
  // journal would copy every page the insert touches.
  auto tx = begin(ctx);
  if (!tx) return utils::Unexpected(tx.error());
  // The same counter is passed to each insert of the page. Commit and Rollback set it back to 0,
  // because other code may add media once the mutex is free.
  auto row = repo_.InsertRemoteMediaTx(ctx, **tx, info, &next_media_id_);
  if (!row) return utils::Unexpected(check(row.error()));
  return row;
}

Error MediaPage::SetRemoteMediaInfo(const ContextPtr& ctx, const RemoteMediaInfo& info, int64_t id,
                                    Repo::DirtyRow dirty) {
  // The bool is a filler, since atomically() needs a value type; callers get only the error.
  auto done = atomically<bool>(ctx, [&](const Db& tx) -> Result<bool> {
    if (Error e = repo_.SetRemoteMediaInfoTx(ctx, tx, info, id, dirty)) return utils::Unexpected(e);
    return true;
  });
  return utils::ErrorOf(done);
}

Error MediaPage::PurgeTimeTagsForMedium(const ContextPtr& ctx, int64_t media_id) {
  auto tx = begin(ctx);
  if (!tx) return tx.error();
  return check((*tx)->PurgeMediaSearchTagsForCategory(ctx, PurgeMediaSearchTagsForCategoryParams{media_id, kLabelTypeDate}));
}

Error MediaPage::InsertSearchLabelsForMedia(const ContextPtr& ctx, int64_t media_id,
                                            const std::vector<InsertSearchLabelParams>& labels) {
  // Returns before begin(), so an empty list neither locks the mutex nor opens a transaction.
  if (labels.empty()) return {};
  auto done = atomically<bool>(ctx, [&](const Db& tx) -> Result<bool> {
    if (Error e = repo_.InsertSearchLabelsForMediaTx(ctx, tx, media_id, labels)) return utils::Unexpected(e);
    return true;
  });
  return utils::ErrorOf(done);
}

Error MediaPage::StoreLinksAndCursor(const ContextPtr& ctx, const utils::Logger& log,
                                     const std::vector<LabelMediumRelation>& insert,
                                     const std::vector<LabelMediumRelation>& remove, const std::string& cursor) {
  auto tx = begin(ctx);
  if (!tx) return tx.error();
  // The cursor is stored in the transaction that holds the page's media, so a rollback takes both
  // back and the cursor can't run ahead of the rows.
  return check(repo_.StoreRemoteMediaPageTx(ctx, **tx, log, insert, remove, cursor));
}

Error MediaPage::Commit() {
  if (broken_) {
    // Copied first because Rollback clears broken_.
    Error e = broken_;
    Rollback();
    return e;
  }
  // Nothing was begun, so there is nothing to store and this counts as success.
  if (!tx_) return {};
  Error e = tx_->CommitTx();
  // The page is closed even when the commit failed. The mutex is released last, after the
  // transaction is gone.
  tx_.reset();
  next_media_id_ = 0;
  if (lock_.owns_lock()) lock_.unlock();
  return e;
}

// Does nothing harmful when no transaction is open, which lets Commit and the destructor call it
// freely. Clearing broken_ makes the page usable again: the next operation begins a new
// transaction.
void MediaPage::Rollback() {
  if (tx_) (void)tx_->RollbackTx();
  tx_.reset();
  next_media_id_ = 0;
  if (lock_.owns_lock()) lock_.unlock();
  broken_ = {};
}

}  // namespace vantorelm::db
