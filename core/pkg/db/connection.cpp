#include "core/pkg/db/connection.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>

#include "core/pkg/sqlite_vec/sqlite_vec.h"

namespace vantorelm::db {

namespace {

std::string CleanSlashPath(const std::string& p) {
  if (p.empty()) return ".";
  bool rooted = p[0] == '/';
  std::vector<std::string> parts;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string::npos) j = p.size();
    std::string el = p.substr(i, j - i);
    if (el.empty() || el == ".") {
    } else if (el == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back("..");
      }
    } else {
      parts.push_back(el);
    }
    i = j + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

std::string DirOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string SqlQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out + "'";
}

std::atomic<int> g_memory_db_counter{0};

}  // namespace

utils::Time CacheStatisticsEpoch() {
  static const utils::Time epoch = utils::Time::Date(2024, 10, 10, 10, 10, 0, 0, 0);
  return epoch;
}

std::string DefaultDatabase(const std::string& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (!ec) ::chmod(folder.c_str(), 0700);
  return CleanSlashPath(folder + "/data.sqlite");
}

// The pull and the indexer write each item inside a savepoint of a larger
// transaction. By default SQLite keeps a savepoint's original pages in memory
// only up to 64 KiB and past it in a temporary file, which then stays a file
// for the transaction: two write calls per page and item. An item's
// savepoint touches a few dozen pages, so the journal stays in memory
// whatever its size; the pages are let go when the savepoint is released.
// A larger spill limit is no way out: SQLite 3.40 fails the statement with
// "database or disk is full" when such a journal spills (seen with limits
// from 256 KiB to 8 MiB). In memory, one statement's journal is bounded by the
// pages it changes, so the library's own size. It can only be set before
// SQLite starts (the extension registration below starts it); when something
// else started it first, SQLite's own limit stays.
//
// SQLite's memory statistics are switched off the same way: with them, every
// allocation and release it makes (this build of it has no lookaside, so
// every row, cursor and bound value is one) takes a process-wide mutex, which
// costs a first pull more than a twentieth of its time. Nothing here reads
// them; the page caches are bounded per connection instead of by a
// process-wide heap limit, which would need them.
namespace {

constexpr int kSavepointJournalNeverSpills = -1;

void ConfigureSqliteOnce() {
  static const bool once = [] {
    (void)sqlite3_config(SQLITE_CONFIG_STMTJRNL_SPILL, kSavepointJournalNeverSpills);
    (void)sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    return true;
  }();
  (void)once;
}

std::atomic<std::int64_t> g_page_cache_limit{0};

}  // namespace

void LimitSqlitePageCaches(std::int64_t bytes) { g_page_cache_limit.store(bytes); }

Result<Db> OpenDatabaseConnection(const ContextPtr& ctx, const std::string& path, const utils::Logger& logger,
                                  const ConnectionOptions& options) {
  ConfigureSqliteOnce();
  if (Error e = sqlite_vec::Register()) return utils::Unexpected(e);

  ConnConfig cfg;
  cfg.path = path;
  cfg.open_flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
  cfg.page_cache_kib = g_page_cache_limit.load() / 1024;
  if (path == ":memory:") {
    // A private name per handle: every pool connection sees the same database,
    // and two handles never share one.
    cfg.open_name = "file:vantorelm-memdb-" + std::to_string(::getpid()) + "-" +
                    std::to_string(g_memory_db_counter.fetch_add(1)) + "?mode=memory&cache=shared";
    cfg.open_flags |= SQLITE_OPEN_URI;
    cfg.shared_memory = true;
  } else {
    cfg.open_name = path;
    // The library holds private media metadata and keys: create it owner-only
    // (SQLite gives its -wal and -shm files the same mode).
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
  }
  auto pool = Pool::Create(cfg, options.max_connections);
  if (Error e = pool->Ping(ctx)) return utils::Unexpected(utils::Errorf("failed to ping database: {}", e));

  std::string stmt = "PRAGMA temp_store_directory = " + SqlQuote(DirOf(path));
  PoolRunner raw(pool);
  if (auto r = raw.ExecContext(utils::Context::Background(), stmt, NoArgs()); !r) {
    logger.Error("failed to execute " + stmt + ": " + r.error().message());
  }

  Db db;
  static_cast<Queries&>(db) = Queries(std::make_shared<DbLogger>(logger, pool, options.clock));
  db.db_ = pool;
  db.logger_ = logger;
  db.path_ = path;
  return db;
}

Error Db::Close() const { return db_ ? db_->Close() : Error(); }

Result<ExecResult> Db::ExecContext(const ContextPtr& ctx, std::string_view query, std::vector<Value> args) const {
  ValueArgs a(std::move(args));
  if (tx_) return TxRunner(tx_).ExecContext(ctx, query, a);
  return PoolRunner(db_).ExecContext(ctx, query, a);
}

Result<Rows> Db::QueryContext(const ContextPtr& ctx, std::string_view query, std::vector<Value> args) const {
  ValueArgs a(std::move(args));
  if (tx_) return TxRunner(tx_).QueryContext(ctx, query, a);
  return PoolRunner(db_).QueryContext(ctx, query, a);
}

Result<PreparedStatement> Db::PrepareContext(const ContextPtr& ctx, std::string_view query) const {
  if (tx_) return TxRunner(tx_).PrepareContext(ctx, query);
  return PoolRunner(db_).PrepareContext(ctx, query);
}

void Db::AfterCommit(std::function<void()> fn) const {
  if (tx_) {
    tx_->AfterCommit(std::move(fn));
  } else {
    fn();
  }
}

Result<Db> Db::BeginTx(const ContextPtr& wait_ctx) const {
  if (!db_) return utils::Unexpected(kErrDbClosed);
  // Always a new transaction on the pool, with no deadline: the caller's
  // contexts reach only the wait for a connection and the statements inside.
  auto tx = TxState::Begin(db_, wait_ctx);
  if (!tx) return utils::Unexpected(tx.error());
  Db copy = *this;
  copy.tx_ = *tx;
  static_cast<Queries&>(copy) = WithTx(*tx);
  return copy;
}

bool Db::TxOpen() const {
  Conn* conn = tx_ ? tx_->conn() : nullptr;
  return conn != nullptr && sqlite3_get_autocommit(conn->handle()) == 0;
}

Error Db::CommitTx() const { return tx_ ? tx_->Commit() : kErrTxDone; }
Error Db::RollbackTx() const { return tx_ ? tx_->Rollback() : kErrTxDone; }

Error Tx(const Db& db, const std::function<Error(Db&)>& op) { return Tx(nullptr, db, op); }

Error Tx(const ContextPtr& ctx, const Db& db, const std::function<Error(Db&)>& op) {
  auto tx = db.BeginTx(ctx);
  if (!tx) return tx.error();
  if (Error e = op(*tx)) {
    tx->RollbackTx();
    return e;
  }
  return tx->CommitTx();
}

Error InSavepoint(const Db& tx, const std::function<Error()>& op) {
  const ContextPtr bg = utils::Context::Background();
  if (auto r = tx.ExecContext(bg, "SAVEPOINT write_step"); !r) return r.error();
  Error err = op();
  if (!tx.TxOpen()) return err;
  auto ended = err ? tx.ExecContext(bg, "ROLLBACK TO write_step") : tx.ExecContext(bg, "RELEASE write_step");
  if (ended && err) ended = tx.ExecContext(bg, "RELEASE write_step");
  if (!ended) {
    // Whatever the step left can't be told apart from the rest any more: the
    // whole transaction goes, which the caller sees in TxOpen.
    (void)tx.ExecContext(bg, "ROLLBACK");
    return err ? utils::Errorf("{} (undoing it failed: {})", err, ended.error()) : ended.error();
  }
  return err;
}

Result<Blob> SerializeFloat32(const std::vector<float>& v) {
  Blob out(v.size() * 4);
  for (size_t i = 0; i < v.size(); ++i) {
    uint32_t bits;
    std::memcpy(&bits, &v[i], 4);
    for (int b = 0; b < 4; ++b) out[i * 4 + b] = static_cast<uint8_t>(bits >> (8 * b));
  }
  return out;
}

}  // namespace vantorelm::db
