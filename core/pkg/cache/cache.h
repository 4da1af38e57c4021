// The file cache of representations: previews, square thumbnails, video
// renditions and chunks, live-photo videos, face crops and HLS playlists, kept
// as plain files in one folder per type below the platform's cache folder.
//
// `FileSystemCache` is the files alone; `AccessCache`, the instance every
// service receives, wraps it, records each entry's size and last access in the
// library and evicts the least recently used evictable entries when the
// recorded total passes its limit. The representation provider, the cache
// fetcher, the thumbnail provider, the local media web service, the remote sync
// and the maintenance tasks call them from any thread. Neither holds a lock:
// the access records are guarded by the repository's lock, the files by the
// file system (every store is written to a temporary file and renamed, so a
// reader never sees half an entry).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/pkg/cache/key.h"
#include "core/pkg/media/reader.h"
#include "core/pkg/utils/context.h"
#include "core/pkg/utils/error.h"

namespace vantorelm::db {
class Repo;
}

namespace vantorelm::cache {

// The limit the core runs with: 1 GiB of recorded entries.
inline constexpr int64_t kDefaultMaxSize = 1073741824;

class Cache {
 public:
  virtual ~Cache() = default;
  // Removes every type folder with its entries. Whatever other subsystems
  // keep beside them in the cache folder (crash reports, geodata cells, import
  // working folders) stays.
  virtual utils::Error ClearAll() = 0;
  // A missing file is no error.
  virtual utils::Error Delete(const Key& key) = 0;
  // The entry opened for reading; a missing entry fails with an error wrapping
  // utils::kErrNotFound.
  virtual utils::Result<std::unique_ptr<media::ReadCloserWithSize>> Get(const Key& key) = 0;
  virtual bool Has(const Key& key) = 0;
  // Stores the whole stream under the key, replacing an older entry only once
  // everything is written; `stream` is closed on every exit.
  virtual utils::Error Put(const Key& key, media::ReadCloserWithSize& stream) = 0;
  // The entry's path (nothing is examined); empty for a key with no path.
  virtual std::string Reference(const Key& key) = 0;
  // The entry's size on disk; 0 when it can't be examined.
  virtual int64_t Size(const Key& key) = 0;
};

// Stores `bytes` through any cache.
utils::Error PutByteSlice(Cache& cache, std::string_view bytes, const Key& key);
// Reads a whole entry; the open or read failure otherwise.
utils::Result<std::string> GetByteSlice(Cache& cache, const Key& key);

// Creates "orig", "chunk", "geodata", "playlist", "1920le", "250h", "150sq"
// below `cache_directory` (missing parents included, mode 0700), stopping at
// the first failure.
utils::Error InitCacheDirectories(const std::string& cache_directory);

class FileSystemCache : public Cache {
 public:
  explicit FileSystemCache(std::string cache_directory) : cache_directory_(std::move(cache_directory)) {}

  utils::Error ClearAll() override;
  utils::Error Delete(const Key& key) override;
  utils::Result<std::unique_ptr<media::ReadCloserWithSize>> Get(const Key& key) override;
  bool Has(const Key& key) override;
  utils::Error Put(const Key& key, media::ReadCloserWithSize& stream) override;
  std::string Reference(const Key& key) override;
  int64_t Size(const Key& key) override;

  // Renames `source` to the key's path; the key's folder must exist.
  utils::Error MoveFileIntoCache(const std::string& source, const Key& key);
  // Removes every part file ("%06d_NNNN.ext") of the key's type, reference and
  // extension; files that vanish meanwhile count as removed.
  utils::Error DeleteParts(const Key& key);

  const std::string& cache_directory() const { return cache_directory_; }

 private:
  std::string cache_directory_;
};

// Creates the type folders and the cache over them; "failed to create cache
// directory: <cause>" otherwise. Temporary files that a killed run left in the
// type folders (utils::RemoveStaleTemporaries) are removed.
utils::Result<std::unique_ptr<FileSystemCache>> NewFileSystemCache(const std::string& cache_directory);

// The cache with access records. `repo` and `c` must outlive it.
class AccessCache : public Cache {
 public:
  AccessCache(db::Repo& repo, FileSystemCache& c, int64_t max_size = kDefaultMaxSize)
      : repo_(repo), c_(c), max_size_(max_size) {}

  utils::Error ClearAll() override;
  // Deletes the entry's files (every part of a multi-part entry) and then its
  // record; a failed file deletion keeps the record.
  utils::Error Delete(const Key& key) override;
  // A miss removes the stale record; a hit refreshes the access time (a failed
  // refresh is logged, the open entry still returned).
  utils::Result<std::unique_ptr<media::ReadCloserWithSize>> Get(const Key& key) override;
  bool Has(const Key& key) override { return c_.Has(key); }
  // Stores, records the size (a replaced file's old size is taken off again)
  // and evicts when the recorded total passes the limit.
  utils::Error Put(const Key& key, media::ReadCloserWithSize& stream) override;
  std::string Reference(const Key& key) override { return c_.Reference(key); }
  int64_t Size(const Key& key) override { return c_.Size(key); }

  // Deletes every recorded entry of the reference, whatever its type; stops at
  // the first failure.
  utils::Error DeleteAllReps(const utils::ContextPtr& ctx, int64_t reference);
  // Up to n evictable keys, least recently accessed first.
  utils::Result<std::vector<Key>> EvictableKeys(int64_t n);
  // Records the file's size, then renames it into the key's place. No eviction.
  utils::Error MoveFileIntoCache(const std::string& source, const Key& key);
  // Deletes least recently accessed evictable entries until their recorded
  // sizes reach `bytes_to_free` (at most 1000 per call, at least one when any
  // exists). 0 or less empties the cache of every evictable entry.
  utils::Error RunCleanup(int64_t bytes_to_free);
  void SetMaxSize(int64_t bytes) { max_size_.store(bytes); }
  int64_t MaxSize() const { return max_size_.load(); }

 private:
  utils::Error RecordStore(const Key& key, int64_t old_size, int64_t new_size);
  utils::Error DeleteBatch(int64_t bytes_to_free, bool* deleted_any);

  db::Repo& repo_;
  FileSystemCache& c_;
  std::atomic<int64_t> max_size_;
};

}  // namespace vantorelm::cache
