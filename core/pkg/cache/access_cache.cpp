#include <sys/stat.h>

#include "core/pkg/cache/cache.h"
#include "core/pkg/cache/streams.h"
#include "core/pkg/db/repo.h"
#include "core/pkg/utils/slog.h"

namespace vantorelm::cache {

namespace {

// Bookkeeping must finish even when the caller's work is being cancelled.
utils::ContextPtr Bg() { return utils::Context::Background(); }

constexpr int64_t kCleanupBatch = 1000;

Key KeyOf(const db::CacheAccessStat& row) { return Key{row.Type, row.Reference, row.Part, row.Extension}; }

}  // namespace

utils::Result<std::unique_ptr<media::ReadCloserWithSize>> AccessCache::Get(const Key& key) {
  auto stream = c_.Get(key);
  if (!stream) {
    (void)repo_.CacheDelete(Bg(), key.Type, key.Reference);
    return stream;
  }
  if (utils::Error e = repo_.CacheTouch(Bg(), key.Type, key.Reference)) {
    utils::DefaultLogger().Warn("failed to refresh cache access time", {{"key", key.String()}, {"err", e}});
  }
  return stream;
}

// Records a store of `new_size` bytes. Replacing a file that was already there
// (the same key stored again) adds only the difference, so the recorded size
// keeps matching what is on disk.
utils::Error AccessCache::RecordStore(const Key& key, int64_t old_size, int64_t new_size) {
  int64_t add = new_size;
  if (old_size >= 0) {
    auto rows = repo_.CacheGetAllByReference(Bg(), key.Reference);
    if (!rows) return rows.error();
    for (const db::CacheAccessStat& row : *rows) {
      if (row.Type != key.Type) continue;
      add = std::max(new_size - old_size, -row.Size);
      break;
    }
  }
  return repo_.CachePut(Bg(), key.Type, key.Reference, key.Part, add, key.Extension);
}

utils::Error AccessCache::Put(const Key& key, media::ReadCloserWithSize& stream) {
  int64_t old_size = c_.Has(key) ? c_.Size(key) : -1;
  if (utils::Error e = c_.Put(key, stream)) return e;
  utils::Error recorded = RecordStore(key, old_size, c_.Size(key));
  if (key.Type <= kMaxNonEvictableType) return recorded;

  auto total = repo_.CacheGetTotalSize(Bg());
  if (!total) return utils::Errorf("failed to get total size: {}", total.error());
  int64_t limit = max_size_.load();
  if (*total > limit) return RunCleanup(*total - limit);
  return recorded;
}

utils::Error AccessCache::Delete(const Key& key) {
  utils::Error err = c_.Delete(key);
  // One record covers every part of a multi-part entry: its files go with it,
  // or they would stay on disk with nothing left to evict them.
  if (!err && key.Part != kNoPart) err = c_.DeleteParts(key);
  utils::DefaultLogger().Debug("deleting cache key", {{"key", key.String()}});
  if (err) return err;
  return repo_.CacheDelete(Bg(), key.Type, key.Reference);
}

utils::Error AccessCache::MoveFileIntoCache(const std::string& source, const Key& key) {
  utils::DefaultLogger().Debug("moving file into cache", {{"src", source}, {"key", key.String()}});
  struct stat st {};
  if (::stat(source.c_str(), &st) != 0) return internal::ErrnoError("stat", source, errno);
  int64_t old_size = c_.Has(key) ? c_.Size(key) : -1;
  if (utils::Error e = RecordStore(key, old_size, st.st_size)) return e;
  return c_.MoveFileIntoCache(source, key);
}

utils::Error AccessCache::DeleteAllReps(const utils::ContextPtr& ctx, int64_t reference) {
  auto rows = repo_.CacheGetAllByReference(ctx, reference);
  if (!rows) return utils::Errorf("error getting all cache reps: {}", rows.error());
  for (const db::CacheAccessStat& row : *rows) {
    if (utils::Error e = Delete(KeyOf(row))) return e;
  }
  return {};
}

utils::Result<std::vector<Key>> AccessCache::EvictableKeys(int64_t n) {
  auto rows = repo_.CacheGetEvictableKeys(Bg(), n);
  if (!rows) return utils::Unexpected(utils::Errorf("error getting evictable keys: {}", rows.error()));
  std::vector<Key> keys;
  keys.reserve(rows->size());
  for (const db::CacheAccessStat& row : *rows) keys.push_back(KeyOf(row));
  return keys;
}

utils::Error AccessCache::DeleteBatch(int64_t bytes_to_free, bool* deleted_any) {
  *deleted_any = false;
  auto rows = repo_.CacheGetEvictableKeys(Bg(), kCleanupBatch);
  if (!rows) return rows.error();
  int64_t freed = 0;
  for (const db::CacheAccessStat& row : *rows) {
    freed += row.Size;
    if (utils::Error e = Delete(KeyOf(row))) return e;
    *deleted_any = true;
    if (bytes_to_free > 0 && freed >= bytes_to_free) break;
  }
  return {};
}

utils::Error AccessCache::RunCleanup(int64_t bytes_to_free) {
  bool deleted_any = false;
  if (bytes_to_free > 0) return DeleteBatch(bytes_to_free, &deleted_any);
  // Nothing to reach means "clear the media cache": every evictable entry
  // goes, batch after batch.
  do {
    if (utils::Error e = DeleteBatch(0, &deleted_any)) return e;
  } while (deleted_any);
  return {};
}

utils::Error AccessCache::ClearAll() {
  if (utils::Error e = c_.ClearAll()) return utils::Errorf("failed to clear cache: {}", e);
  return repo_.CacheDeleteAll(Bg());
}

}  // namespace vantorelm::cache
