// The thin layer over SQLite's C API on which the library database stands.
//
// It holds the value conversions between records and columns (times as text
// with their offset, truth values as 1/0, absent values as NULL, byte strings as
// BLOBs), a capped pool of configured connections with one prepared-statement
// cache per connection, row cursors, transactions and the statement-runner
// interface `DBTX` that the named queries run on. The pool is safe for
// concurrent use; a cursor, a prepared statement and a transaction belong to the
// thread that made them.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <condition_variable>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "core/pkg/utils/context.h"
#include "core/pkg/utils/datetime.h"
#include "core/pkg/utils/error.h"

namespace vantorelm::db {

using utils::ContextPtr;
using utils::Error;
using utils::Result;

// A byte string column value. An absent one (NULL) is `std::nullopt` of
// `std::optional<Blob>`; an empty Blob is a zero-length BLOB.
using Blob = std::vector<uint8_t>;

// A column value of any kind, as read or to be bound.
using Value = std::variant<std::monostate, int64_t, double, std::string, Blob, utils::Time>;

// The typed detail of every failure that SQLite reported.
struct SqliteError {
  int code = 0;           // primary result code (SQLITE_CONSTRAINT, SQLITE_BUSY, ...)
  int extended_code = 0;  // extended result code
};

extern const Error kErrTxDone;    // a statement on a transaction that has ended
extern const Error kErrDbClosed;  // a statement on a closed pool

// The primary SQLite result code of a failure, 0 when it did not come from SQLite.
int SqliteCode(const Error& err);

// Stored time text: "2024-05-01 12:30:05.25+02:00" (fraction without trailing
// zeros, no point when zero; always the value's own offset).
std::string FormatTime(const utils::Time& t);
// Reads a time column's text; text that fits no known form is the zero time.
utils::Time ParseTimeText(std::string_view text);
// A non-NULL value of a time column as a time: integers as TimeFromInteger,
// text (and blobs) as ParseTimeText. The one conversion behind every read.
utils::Time TimeFromValue(sqlite3_value* v, int type);
// An integer in a time column: Unix seconds, or milliseconds above 10^12.
utils::Time TimeFromInteger(int64_t v);

// ---- binding -------------------------------------------------------------

namespace internal {
template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <typename T>
concept HasFields = requires(T& t) { t.Fields(); };
}  // namespace internal

int BindValue(sqlite3_stmt* st, int i, std::monostate);
int BindValue(sqlite3_stmt* st, int i, int64_t v);
int BindValue(sqlite3_stmt* st, int i, double v);
int BindValue(sqlite3_stmt* st, int i, std::string_view v);
int BindValue(sqlite3_stmt* st, int i, const Blob& v);
int BindValue(sqlite3_stmt* st, int i, const utils::Time& v);
int BindValue(sqlite3_stmt* st, int i, const Value& v);
inline int BindValue(sqlite3_stmt* st, int i, bool v) { return BindValue(st, i, int64_t{v ? 1 : 0}); }
inline int BindValue(sqlite3_stmt* st, int i, int v) { return BindValue(st, i, int64_t{v}); }
inline int BindValue(sqlite3_stmt* st, int i, long long v) { return BindValue(st, i, int64_t(v)); }
inline int BindValue(sqlite3_stmt* st, int i, const std::string& v) { return BindValue(st, i, std::string_view(v)); }
inline int BindValue(sqlite3_stmt* st, int i, const char* v) { return BindValue(st, i, std::string_view(v)); }
template <typename T>
int BindValue(sqlite3_stmt* st, int i, const std::optional<T>& v) {
  return v ? BindValue(st, i, *v) : BindValue(st, i, std::monostate{});
}

// Text forms of arguments in the statement log; byte strings show their length.
void AppendArg(std::string& out, std::monostate);
void AppendArg(std::string& out, int64_t v);
void AppendArg(std::string& out, double v);
void AppendArg(std::string& out, std::string_view v);
void AppendArg(std::string& out, const Blob& v);
void AppendArg(std::string& out, const utils::Time& v);
void AppendArg(std::string& out, const Value& v);
inline void AppendArg(std::string& out, bool v) { out += v ? "true" : "false"; }
inline void AppendArg(std::string& out, int v) { AppendArg(out, int64_t{v}); }
inline void AppendArg(std::string& out, long long v) { AppendArg(out, int64_t(v)); }
inline void AppendArg(std::string& out, const std::string& v) { AppendArg(out, std::string_view(v)); }
inline void AppendArg(std::string& out, const char* v) { AppendArg(out, std::string_view(v)); }
template <typename T>
void AppendArg(std::string& out, const std::optional<T>& v) {
  if (v) {
    AppendArg(out, *v);
  } else {
    out += "<nil>";
  }
}

// What the statement log shows of the arguments of one statement.
struct ArgMask {
  std::vector<bool> secret;  // per placeholder in order; missing entries are false
  std::string_view mask;     // shown instead of a secret value that is present
  bool Hides(size_t i) const { return i < secret.size() && secret[i]; }
};

// Appends one argument's text form, or the mask when `hide` and the value is
// present (an absent value still shows as <nil>).
template <typename T>
void AppendLoggedArg(std::string& out, const T& v, bool hide, std::string_view mask) {
  bool absent = false;
  if constexpr (internal::IsOptional<T>::value) {
    absent = !v.has_value();
  } else if constexpr (std::is_same_v<T, Value>) {
    absent = std::holds_alternative<std::monostate>(v);
  }
  if (hide && !absent) {
    out += mask;
  } else {
    AppendArg(out, v);
  }
}

// The arguments of one statement: bound to "?" placeholders in order.
class Binder {
 public:
  virtual ~Binder() = default;
  virtual int Bind(sqlite3_stmt* st) const = 0;  // SQLite result code
  // "[a b c]", the placeholders that `mask` hides shown as its mask.
  virtual std::string Render(const ArgMask& mask) const = 0;
  std::string Render() const { return Render(ArgMask{}); }
};

// No arguments.
class NoArgs final : public Binder {
 public:
  using Binder::Render;
  int Bind(sqlite3_stmt*) const override { return SQLITE_OK; }
  std::string Render(const ArgMask&) const override { return "[]"; }
};

// Arguments given as references to plain values; a parameter record (a type
// with `Fields()`) spreads into its fields in order.
template <typename... A>
class ArgRefs final : public Binder {
 public:
  using Binder::Render;
  explicit ArgRefs(const A&... a) : refs_(a...) {}
  int Bind(sqlite3_stmt* st) const override {
    int i = 1;
    int rc = SQLITE_OK;
    std::apply([&](const auto&... v) { ((rc == SQLITE_OK ? (rc = BindOne(st, i, v)) : rc), ...); }, refs_);
    return rc;
  }
  std::string Render(const ArgMask& mask) const override {
    std::string out = "[";
    size_t i = 0;
    std::apply([&](const auto&... v) { (RenderOne(out, i, mask, v), ...); }, refs_);
    out += "]";
    return out;
  }

 private:
  template <typename T>
  static int BindOne(sqlite3_stmt* st, int& i, const T& v) {
    if constexpr (internal::HasFields<T>) {
      int rc = SQLITE_OK;
      std::apply([&](const auto&... f) { ((rc == SQLITE_OK ? (rc = BindValue(st, i++, f)) : rc), ...); },
                 const_cast<T&>(v).Fields());
      return rc;
    } else {
      return BindValue(st, i++, v);
    }
  }
  template <typename T>
  static void RenderOne(std::string& out, size_t& i, const ArgMask& mask, const T& v) {
    if constexpr (internal::HasFields<T>) {
      std::apply([&](const auto&... f) { (RenderOne(out, i, mask, f), ...); }, const_cast<T&>(v).Fields());
    } else {
      if (i > 0) out += ' ';
      AppendLoggedArg(out, v, mask.Hides(i), mask.mask);
      ++i;
    }
  }
  std::tuple<const A&...> refs_;
};

// Arguments held as a list of values (raw statements of the repository).
class ValueArgs final : public Binder {
 public:
  using Binder::Render;
  ValueArgs() = default;
  explicit ValueArgs(std::vector<Value> v) : values_(std::move(v)) {}
  int Bind(sqlite3_stmt* st) const override;
  std::string Render(const ArgMask& mask) const override;

 private:
  std::vector<Value> values_;
};

// ---- connections ---------------------------------------------------------

struct ConnConfig {
  std::string path;       // as handed to the opener (":memory:" too)
  std::string open_name;  // what sqlite3_open_v2 gets
  int open_flags = 0;
  bool shared_memory = false;  // shared-cache in-memory database
  // Bound of the connection's page cache in KiB, set after the pragmas that
  // ask for a practically unlimited one; 0 leaves that one.
  int64_t page_cache_kib = 0;
};

// One configured SQLite connection with its statement cache. Used by one thread
// at a time (the pool leases it out).
class Conn {
 public:
  ~Conn();
  static Result<std::unique_ptr<Conn>> Open(const ConnConfig& cfg);
  sqlite3* handle() const { return db_; }
  bool shared_memory() const { return shared_memory_; }

  // A statement for `sql`, from the cache when an idle one exists; a statement
  // that is still in use (an open cursor) gets a fresh uncached twin.
  struct StmtSlot;
  Result<StmtSlot*> Acquire(std::string_view sql);
  void Release(StmtSlot* slot);

  Error LastError(int rc) const;

 private:
  Conn() = default;
  sqlite3* db_ = nullptr;
  bool shared_memory_ = false;
  struct StrHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, std::unique_ptr<StmtSlot>, StrHash, std::equal_to<>> cache_;
  // The same cached statements by the address of the caller's text: a named
  // query passes the same static text every time, so it is found without
  // hashing the whole text. The text is still compared, since another text may
  // later sit at the same address.
  std::unordered_map<const char*, StmtSlot*> by_address_;
};

struct Conn::StmtSlot {
  sqlite3_stmt* stmt = nullptr;
  std::string_view sql;  // the cache's key (cached slots only)
  bool in_use = false;
  bool cached = true;
  bool has_tail = false;  // more statements follow in the text
  std::string tail;
};

class Pool;

// A connection taken from the pool; goes back when destroyed.
class Lease {
 public:
  Lease() = default;
  Lease(std::shared_ptr<Pool> pool, std::unique_ptr<Conn> conn);
  Lease(Lease&&) noexcept = default;
  Lease& operator=(Lease&& o) noexcept;
  ~Lease();
  Conn* get() const { return conn_.get(); }
  Conn* operator->() const { return conn_.get(); }
  explicit operator bool() const { return conn_ != nullptr; }
  // Closes the connection instead of handing it back (it is in a bad state).
  void Discard();

 private:
  std::shared_ptr<Pool> pool_;
  std::unique_ptr<Conn> conn_;
};

// What a caller's context ends when a connection is asked for.
enum class CancelScope { kCall, kWait };

// Capped pool of configured connections over one file. Connections open on
// demand up to `max_conns`; callers beyond that wait for one to come back. An
// in-memory database keeps at least one connection open for its whole life so
// that its one shared database survives.
class Pool : public std::enable_shared_from_this<Pool> {
 public:
  static std::shared_ptr<Pool> Create(ConnConfig cfg, int max_conns);
  ~Pool();

  // A free connection; when all are leased, waits for one until `ctx` ends and
  // then returns its failure (kErrCanceled, kErrDeadlineExceeded). With
  // kCall an ended `ctx` fails at once; with kWait it only ends the wait.
  Result<Lease> Acquire(const ContextPtr& ctx, CancelScope scope = CancelScope::kCall);
  // Opens (or takes) one connection and runs a trivial statement on it.
  Error Ping(const ContextPtr& ctx);
  // Later acquisitions fail with kErrDbClosed; idle connections close now,
  // leased ones when they come back.
  Error Close();
  bool closed() const;
  const ConnConfig& config() const { return cfg_; }
  int max_conns() const { return max_conns_; }
  int open_conns() const;

 private:
  friend class Lease;
  Pool(ConnConfig cfg, int max_conns) : cfg_(std::move(cfg)), max_conns_(max_conns) {}
  void Return(std::unique_ptr<Conn> conn, bool discard);

  ConnConfig cfg_;
  int max_conns_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<Conn>> idle_;
  int open_ = 0;
  bool closed_ = false;
};

// ---- cursors ---------------------------------------------------------------

struct ExecResult {
  int64_t rows_affected = 0;
  int64_t last_insert_id = 0;
};

class TxState;

// A forward-only cursor over a statement's rows. Keeps its connection (or its
// transaction) alive until closed or destroyed.
class Rows {
 public:
  Rows() = default;
  Rows(Rows&& o) noexcept;
  Rows& operator=(Rows&& o) noexcept;
  ~Rows();

  // Steps to the next row; false at the end or on failure (see Err).
  bool Next();
  // The failure of the iteration, if any.
  Error Err() const { return err_; }
  Error Close();

  int ColumnCount() const;
  std::vector<std::string> ColumnNames() const;

  // Reads the current row's columns, one destination per column in order.
  template <typename... T>
  Error Scan(T&... dst) {
    if (stmt() == nullptr) return utils::NewError("sql: Rows are closed");
    if (!has_row_) return utils::NewError("sql: Scan called without calling Next");
    int n = ColumnCount();
    if (static_cast<int>(sizeof...(T)) != n) {
      return utils::NewError("sql: expected " + std::to_string(n) + " destination arguments in Scan, not " +
                             std::to_string(sizeof...(T)));
    }
    // One type look-up per column; `err` is only written by the column that
    // fails, and the columns after it are left alone.
    Error err;
    int i = 0;
    (void)((ScanValue(i++, dst, err)) && ...);
    return err;
  }

  // Reads one column of the current row.
  template <typename T>
  Error ScanAt(int i, T& dst) {
    if (!has_row_ || i < 0 || i >= ColumnCount()) return utils::NewError("sql: no such column");
    Error err;
    ScanValue(i, dst, err);
    return err;
  }

  // Scans into a record's fields (a type with `Fields()`) or one value.
  template <typename R>
  Error ScanRecord(R& r) {
    if constexpr (internal::HasFields<R>) {
      return std::apply([&](auto&... f) { return Scan(f...); }, r.Fields());
    } else {
      return Scan(r);
    }
  }

  // Internal: built by the statement runners.
  Rows(Lease lease, std::shared_ptr<TxState> tx, Conn* conn, Conn::StmtSlot* slot);

 private:
  sqlite3_stmt* stmt() const { return slot_ ? slot_->stmt : nullptr; }
  // Each reads column `i`, the value `v` of SQLite type `type`, into `dst`;
  // false with `err` set when the value does not convert. The row's values
  // are read directly: the statement belongs to this thread.
  template <typename T>
  bool ScanValue(int i, T& dst, Error& err) {
    sqlite3_value* v = sqlite3_column_value(stmt(), i);
    int type = sqlite3_value_type(v);
    if constexpr (internal::IsOptional<T>::value) {
      if (type == SQLITE_NULL) {
        dst.reset();
        return true;
      }
      if (!dst) dst.emplace();
      if (ScanColumn(i, v, type, *dst, err)) return true;
      dst.reset();
      return false;
    } else {
      return ScanColumn(i, v, type, dst, err);
    }
  }
  bool ScanColumn(int i, sqlite3_value* v, int type, int64_t& dst, Error& err);
  bool ScanColumn(int i, sqlite3_value* v, int type, double& dst, Error& err);
  bool ScanColumn(int i, sqlite3_value* v, int type, bool& dst, Error& err);
  bool ScanColumn(int i, sqlite3_value* v, int type, std::string& dst, Error& err);
  bool ScanColumn(int i, sqlite3_value* v, int type, Blob& dst, Error& err);
  bool ScanColumn(int i, sqlite3_value* v, int type, utils::Time& dst, Error& err);
  bool ScanColumn(int i, sqlite3_value* v, int type, Value& dst, Error& err);
  Error NullError(int i, const char* type) const;
  void Reset();

  Lease lease_;
  std::shared_ptr<TxState> tx_;
  Conn* conn_ = nullptr;
  Conn::StmtSlot* slot_ = nullptr;
  bool has_row_ = false;
  bool stepped_ = false;
  bool done_ = false;
  Error err_;
};

// The result of a single-row query: its failure surfaces when scanned.
class Row {
 public:
  Row(Error err) : err_(std::move(err)) {}
  explicit Row(Rows rows) : rows_(std::move(rows)) {}
  // kErrNoRows when the statement yielded nothing.
  template <typename... T>
  Error Scan(T&... dst) {
    if (Error e = Advance()) return e;
    Error e = rows_.Scan(dst...);
    Error c = rows_.Close();
    return e ? e : c;
  }
  template <typename R>
  Error ScanRecord(R& r) {
    if (Error e = Advance()) return e;
    Error e = rows_.ScanRecord(r);
    Error c = rows_.Close();
    return e ? e : c;
  }
  Error Err() const { return err_; }

 private:
  Error Advance();
  Rows rows_;
  Error err_;
};

// A statement prepared once and run repeatedly on one connection (bulk writes
// inside a transaction).
class PreparedStatement {
 public:
  PreparedStatement() = default;
  PreparedStatement(PreparedStatement&& o) noexcept
      : lease_(std::move(o.lease_)),
        tx_(std::move(o.tx_)),
        conn_(std::exchange(o.conn_, nullptr)),
        sql_(std::move(o.sql_)),
        stmt_(std::exchange(o.stmt_, nullptr)) {}
  PreparedStatement& operator=(PreparedStatement&& o) noexcept {
    if (this != &o) {
      Close();
      lease_ = std::move(o.lease_);
      tx_ = std::move(o.tx_);
      conn_ = std::exchange(o.conn_, nullptr);
      sql_ = std::move(o.sql_);
      stmt_ = std::exchange(o.stmt_, nullptr);
    }
    return *this;
  }
  ~PreparedStatement();
  Result<ExecResult> Exec(const ContextPtr& ctx, const Binder& args);
  Result<Rows> Query(const ContextPtr& ctx, const Binder& args);
  int ParamCount() const;
  std::vector<std::string> ColumnNames() const;
  Error Close();

  // Internal.
  PreparedStatement(Lease lease, std::shared_ptr<TxState> tx, Conn* conn, std::string sql, sqlite3_stmt* st);

 private:
  Lease lease_;
  std::shared_ptr<TxState> tx_;
  Conn* conn_ = nullptr;
  std::string sql_;
  sqlite3_stmt* stmt_ = nullptr;
};

// ---- statement runners -----------------------------------------------------

// What the named queries run on: the logged pool or one open transaction.
class DBTX {
 public:
  virtual ~DBTX() = default;
  virtual Result<ExecResult> ExecContext(const ContextPtr& ctx, std::string_view query, const Binder& args) = 0;
  virtual Result<PreparedStatement> PrepareContext(const ContextPtr& ctx, std::string_view query) = 0;
  virtual Result<Rows> QueryContext(const ContextPtr& ctx, std::string_view query, const Binder& args) = 0;
  virtual Row QueryRowContext(const ContextPtr& ctx, std::string_view query, const Binder& args) = 0;
};

// One open transaction on one leased connection.
class TxState : public std::enable_shared_from_this<TxState> {
 public:
  // Waits for a free connection until `wait_ctx` ends (its failure is returned
  // unchanged); a free connection is taken even when it has ended. The
  // transaction itself has no deadline and nothing cancels it.
  static Result<std::shared_ptr<TxState>> Begin(const std::shared_ptr<Pool>& pool, const ContextPtr& wait_ctx = nullptr);
  ~TxState();
  Error Commit();
  // Rolling back an ended transaction fails with kErrTxDone.
  Error Rollback();
  bool done() const { return done_; }
  // Runs `fn` after a successful commit (never after a rollback).
  void AfterCommit(std::function<void()> fn) { after_commit_.push_back(std::move(fn)); }
  // Non-null only while the transaction is open.
  Conn* conn() const { return done_ ? nullptr : lease_.get(); }

 private:
  TxState() = default;
  Lease lease_;
  bool done_ = false;
  std::vector<std::function<void()>> after_commit_;
};

// Runs statements directly on the pool (never logged).
class PoolRunner final : public DBTX {
 public:
  explicit PoolRunner(std::shared_ptr<Pool> pool) : pool_(std::move(pool)) {}
  Result<ExecResult> ExecContext(const ContextPtr& ctx, std::string_view query, const Binder& args) override;
  Result<PreparedStatement> PrepareContext(const ContextPtr& ctx, std::string_view query) override;
  Result<Rows> QueryContext(const ContextPtr& ctx, std::string_view query, const Binder& args) override;
  Row QueryRowContext(const ContextPtr& ctx, std::string_view query, const Binder& args) override;
  const std::shared_ptr<Pool>& pool() const { return pool_; }

 private:
  std::shared_ptr<Pool> pool_;
};

// Runs statements on one open transaction (never logged).
class TxRunner final : public DBTX {
 public:
  explicit TxRunner(std::shared_ptr<TxState> tx) : tx_(std::move(tx)) {}
  Result<ExecResult> ExecContext(const ContextPtr& ctx, std::string_view query, const Binder& args) override;
  Result<PreparedStatement> PrepareContext(const ContextPtr& ctx, std::string_view query) override;
  Result<Rows> QueryContext(const ContextPtr& ctx, std::string_view query, const Binder& args) override;
  Row QueryRowContext(const ContextPtr& ctx, std::string_view query, const Binder& args) override;

 private:
  std::shared_ptr<TxState> tx_;
};

// Runs every statement of `sql` in order on one connection (schema scripts).
Error ExecScript(Conn& conn, const ContextPtr& ctx, std::string_view sql);

}  // namespace vantorelm::db
