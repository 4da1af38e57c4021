// The open library database: `Db`, its opening, transactions and face vectors.
//
// One SQLite file per data folder ("data.sqlite"), opened once per start with
// `OpenDatabaseConnection` over a capped pool of configured connections (WAL,
// foreign keys, busy timeout 5 s). A `Db` carries the pool and, inside `Tx` or
// `TxR`, one open transaction: the same named queries (inherited from
// `Queries`) then run on the transaction and write no statement-log line. A
// `Db` is an immutable value; the pool handle is safe for concurrent use, a
// transaction-bound copy belongs to the thread running the operation.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/pkg/db/logger.h"
#include "core/pkg/db/query.h"
#include "core/pkg/db/sql.h"
#include "core/pkg/utils/slog.h"

namespace vantorelm::db {

// Enough for the program's concurrent readers; bounded because every
// connection may keep a page cache of practically unlimited size.
inline constexpr int kMaxConnections = 8;

// The cache statistics epoch, 2024-10-10 10:10:00 UTC.
utils::Time CacheStatisticsEpoch();

struct ConnectionOptions {
  SteadyClock clock;                        // measures statements for the log
  int max_connections = kMaxConnections;    // pool cap
};

class Db : public Queries {
 public:
  Db() = default;

  // The pool; raw statements on it are never logged.
  const std::shared_ptr<Pool>& GetSQLDb() const { return db_; }
  // Closes the pool; later statements fail with kErrDbClosed.
  Error Close() const;
  // Brings the schema up to date (migrate.cpp).
  Error Migrate() const;

  // Raw statements: on the transaction when this copy carries one, else on the
  // pool; never logged.
  Result<ExecResult> ExecContext(const ContextPtr& ctx, std::string_view query, std::vector<Value> args = {}) const;
  Result<Rows> QueryContext(const ContextPtr& ctx, std::string_view query, std::vector<Value> args = {}) const;
  Result<PreparedStatement> PrepareContext(const ContextPtr& ctx, std::string_view query) const;

  bool InTx() const { return tx_ != nullptr; }
  // True while this copy's transaction is still open on its connection: a
  // failed statement (disk full, I/O, interruption) can make SQLite roll the
  // whole transaction back, after which statements would run on their own.
  bool TxOpen() const;
  // Runs `fn` once the transaction of this copy commits (never on rollback);
  // at once when this copy carries no transaction.
  void AfterCommit(std::function<void()> fn) const;

  const utils::Logger& logger() const { return logger_; }
  const std::string& path() const { return path_; }

  // Used by Tx/TxR: a copy bound to a new transaction, and its end. Waiting
  // for a free connection gives up when `wait_ctx` ends.
  Result<Db> BeginTx(const ContextPtr& wait_ctx = nullptr) const;
  Error CommitTx() const;
  Error RollbackTx() const;

 private:
  friend Result<Db> OpenDatabaseConnection(const ContextPtr&, const std::string&, const utils::Logger&,
                                           const ConnectionOptions&);
  std::shared_ptr<Pool> db_;
  std::shared_ptr<TxState> tx_;
  utils::Logger logger_;
  std::string path_;
};

// Bounds the page cache of every library connection opened afterwards to
// `bytes` (pages beyond it are let go, least recently used first, and read
// again from the system's file cache when needed). Call it before the first
// connection.
void LimitSqlitePageCaches(std::int64_t bytes);

// folder + "/data.sqlite", cleaned as a slash path; creates the folder (0700).
std::string DefaultDatabase(const std::string& folder);

// Opens the pool, pings it ("failed to ping database: %w") and sets SQLite's
// temporary folder to the file's folder. ":memory:" opens one in-memory
// database shared by every connection of the pool.
Result<Db> OpenDatabaseConnection(const ContextPtr& ctx, const std::string& path, const utils::Logger& logger,
                                  const ConnectionOptions& options = {});

// Runs `op` on a copy of `db` bound to a new transaction: commit when it
// succeeds, roll back and return its failure unchanged when it fails. The
// transaction has no deadline; with `ctx`, only the wait for a free connection
// ends when the caller's context does (that failure is returned unchanged).
Error Tx(const Db& db, const std::function<Error(Db&)>& op);
Error Tx(const ContextPtr& ctx, const Db& db, const std::function<Error(Db&)>& op);

// Runs `op` on the open transaction `tx` inside a savepoint: its failure
// undoes only what `op` wrote and is returned unchanged (the savepoint's own
// statements ignore any caller's context, so an ended one leaves no half
// write). A failure that ended the whole transaction, or a savepoint that
// could not be ended (the transaction is then rolled back), shows in
// `tx.TxOpen()`.
Error InSavepoint(const Db& tx, const std::function<Error()>& op);

template <typename T>
Result<T> TxR(const ContextPtr& ctx, const Db& db, const std::function<Result<T>(Db&)>& op) {
  auto tx = db.BeginTx(ctx);
  if (!tx) return utils::Unexpected(tx.error());
  Result<T> res = op(*tx);
  if (!res) {
    tx->RollbackTx();
    return utils::Unexpected(res.error());
  }
  if (Error e = tx->CommitTx()) return utils::Unexpected(e);
  return res;
}

template <typename T>
Result<T> TxR(const Db& db, const std::function<Result<T>(Db&)>& op) {
  return TxR<T>(nullptr, db, op);
}

// Face vectors: 4 little-endian bytes per float, nothing between.
Result<Blob> SerializeFloat32(const std::vector<float>& v);

}  // namespace vantorelm::db
