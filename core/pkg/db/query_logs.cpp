// Named queries on the table log.
#include "core/pkg/db/query.h"

namespace vantorelm::db {

namespace {

// Appends rows to the log table, reads them back by minimum level, and deletes them by age or all
// at once. Each method hands its SQL constant to exec or many, and LogQueries describes the same
// four constants.
constexpr NamedQuery<void, InsertLogParams> kInsertLog{
    "-- name: InsertLog :exec\n"
    "INSERT INTO log (ts, level, message, attributes) VALUES (?, ?, ?, ?)\n"};
// The level bound is inclusive. There is no LIMIT, so a low level can load the whole table into
// memory.
constexpr NamedQuery<Log, int64_t> kGetLogs{
    "-- name: GetLogs :many\n"
    "SELECT ts, level, message, attributes FROM log WHERE level >= ? ORDER BY ts DESC\n"};
// Strictly older: a row whose ts equals the cutoff stays.
constexpr NamedQuery<void, int64_t> kCleanUpLogs{
    "-- name: CleanUpLogs :exec\n"
    "DELETE FROM log WHERE ts < ?\n"};
constexpr NamedQuery<void> kClearLogs{
    "-- name: ClearLogs :exec\n"
    "DELETE FROM log\n"};

}  // namespace

std::vector<QueryInfo> LogQueries() {
  return {Describe(kInsertLog), Describe(kGetLogs), Describe(kCleanUpLogs), Describe(kClearLogs)};
}

Error Queries::InsertLog(const ContextPtr& ctx, const InsertLogParams& arg) const { return exec(ctx, kInsertLog, arg); }
Result<std::vector<Log>> Queries::GetLogs(const ContextPtr& ctx, int64_t level) const {
  return many(ctx, kGetLogs, level);
}
Error Queries::CleanUpLogs(const ContextPtr& ctx, int64_t cutoff) const { return exec(ctx, kCleanUpLogs, cutoff); }
Error Queries::ClearLogs(const ContextPtr& ctx) const { return exec(ctx, kClearLogs); }

}  // namespace vantorelm::db
