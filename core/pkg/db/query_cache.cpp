// Named queries on the table cache_access_stat.
#include "core/pkg/db/query.h"

namespace vantorelm::db {

namespace {

// One column list serves the insert and the selects, so its order must match the six placeholders
// and the order in which CacheAccessStat is read. It is a macro because adjacent string literals
// are joined at compile time.
#define CACHE_COLUMNS "type, reference, part, size, accessed_at, extension"

// One row stands for all parts of an item: a second part adds its size and
// keeps the first part's number and extension.
constexpr NamedQuery<void, CacheAccessPutParams> kCacheAccessPut{
    "-- name: CacheAccessPut :exec\n"
    "INSERT INTO cache_access_stat (" CACHE_COLUMNS ") VALUES (?, ?, ?, ?, ?, ?)\n"
    "ON CONFLICT (type, reference) DO UPDATE SET size = cache_access_stat.size + excluded.size, "
    "accessed_at = excluded.accessed_at\n"};
// The new access time is bound first and the key pair after it, in the order of the placeholders.
// A key without a row updates nothing, since this never inserts.
constexpr NamedQuery<void, CacheTouchParams> kCacheTouch{
    "-- name: CacheTouch :exec\n"
    "UPDATE cache_access_stat SET accessed_at = ? WHERE type = ? AND reference = ?\n"};
constexpr NamedQuery<void, CacheAccessDeleteParams> kCacheAccessDelete{
    "-- name: CacheAccessDelete :exec\n"
    "DELETE FROM cache_access_stat WHERE type = ? AND reference = ?\n"};
constexpr NamedQuery<void> kCacheDeleteAll{
    "-- name: CacheDeleteAll :exec\n"
    "DELETE FROM cache_access_stat\n"};
// Rows with type 10 or below are never offered for eviction. The least recently accessed come
// first, and SQLite reads a negative limit as no limit.
constexpr NamedQuery<CacheAccessStat, int64_t> kCacheEvictableKeys{
    "-- name: CacheEvictableKeys :many\n"
    "SELECT " CACHE_COLUMNS " FROM cache_access_stat WHERE type > 10 ORDER BY accessed_at ASC LIMIT ?\n"};
constexpr NamedQuery<CacheAccessStat> kCacheGetAll{
    "-- name: CacheGetAll :many\n"
    "SELECT " CACHE_COLUMNS " FROM cache_access_stat ORDER BY accessed_at ASC\n"};
constexpr NamedQuery<CacheAccessStat, int64_t> kCacheGetAllByReference{
    "-- name: CacheGetAllByReference :many\n"
    "SELECT " CACHE_COLUMNS " FROM cache_access_stat WHERE reference = ?\n"};
constexpr NamedQuery<int64_t> kCacheTotalSize{
    "-- name: CacheTotalSize :one\n"
    "SELECT CAST(SUM(size) AS INTEGER) FROM cache_access_stat\n"};

#undef CACHE_COLUMNS

}  // namespace

// A new query in this file must be added here by hand to appear in the list. Describe turns the
// differently typed queries into one common type.
std::vector<QueryInfo> CacheQueries() {
  return {Describe(kCacheAccessPut),     Describe(kCacheTouch),  Describe(kCacheAccessDelete),
          Describe(kCacheDeleteAll),     Describe(kCacheEvictableKeys), Describe(kCacheGetAll),
          Describe(kCacheGetAllByReference), Describe(kCacheTotalSize)};
}

// The conflict key is type and reference, not part. With 300 stored, a put of 200 leaves 500 and
// the newer access time, and repeating that put gives 700.
Error Queries::CacheAccessPut(const ContextPtr& ctx, const CacheAccessPutParams& arg) const {
  return exec(ctx, kCacheAccessPut, arg);
}
Error Queries::CacheTouch(const ContextPtr& ctx, const CacheTouchParams& arg) const {
  return exec(ctx, kCacheTouch, arg);
}
Error Queries::CacheAccessDelete(const ContextPtr& ctx, const CacheAccessDeleteParams& arg) const {
  return exec(ctx, kCacheAccessDelete, arg);
}
Error Queries::CacheDeleteAll(const ContextPtr& ctx) const { return exec(ctx, kCacheDeleteAll); }
Result<std::vector<CacheAccessStat>> Queries::CacheEvictableKeys(const ContextPtr& ctx, int64_t limit) const {
  return many(ctx, kCacheEvictableKeys, limit);
}
Result<std::vector<CacheAccessStat>> Queries::CacheGetAll(const ContextPtr& ctx) const {
  return many(ctx, kCacheGetAll);
}
Result<std::vector<CacheAccessStat>> Queries::CacheGetAllByReference(const ContextPtr& ctx, int64_t reference) const {
  return many(ctx, kCacheGetAllByReference, reference);
}
Result<int64_t> Queries::CacheTotalSize(const ContextPtr& ctx) const { return one(ctx, kCacheTotalSize); }

}  // namespace vantorelm::db
