/*
 * Runs SQL text on a pool of SQLite connections and turns the results into C++ values or errors. A
 * runner leases a connection from Pool, or uses the one its TxState holds; Conn::Acquire then
 * finds or compiles the statement, a Binder fills its parameters, and it is run to its end or
 * handed to Rows for stepping. A cursor or prepared statement made by a runner holds that Lease or
 * TxState, and must let go of its statement before the connection. The pool's mutex guards its
 * idle list and count; a Conn's statement cache is used without a lock, so a connection serves one
 * lease at a time.
 */
#include "core/pkg/db/sql.h"

#include <fmt/format.h>

#include <cstring>
#include <thread>

namespace vantorelm::db {

const Error kErrTxDone = Error::Sentinel("sql: transaction has already been committed or rolled back");
const Error kErrDbClosed = Error::Sentinel("sql: database is closed");

namespace {

constexpr auto kBusyTimeout = std::chrono::milliseconds(5000);

// A comment is not blank here: the rest after "DELETE FROM a; -- x" counts as a tail, and
// ExecScript later finds no statement in it and stops.
bool IsBlank(std::string_view s) {
  for (char c : s) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return false;
  }
  return true;
}

// A null context counts as one that never ends; the empty Error tests as false.
Error ContextErr(const ContextPtr& ctx) { return ctx ? ctx->Err() : Error(); }

// A shared-cache in-memory database reports table locks as SQLITE_LOCKED, which
// the busy timeout does not cover; wait for them the same 5 s ourselves.
int Step(Conn& conn, sqlite3_stmt* st, bool may_retry) {
  int rc = sqlite3_step(st);
  if (!may_retry || !conn.shared_memory()) return rc;
  auto deadline = std::chrono::steady_clock::now() + kBusyTimeout;
  // The mask strips the extended bits: a shared-cache lock arrives as 262 (6 + 256), and 262 &
  // 0xff gives 6, SQLITE_LOCKED.
  while ((rc & 0xff) == SQLITE_LOCKED && std::chrono::steady_clock::now() < deadline) {
    // A statement must be reset before it is stepped again after a lock; its bindings survive the
    // reset.
    sqlite3_reset(st);
    std::this_thread::sleep_for(std::chrono::microseconds(500));
    rc = sqlite3_step(st);
  }
  return rc;
}

// Runs one acquired statement to its end; returns the SQLite result code.
int RunToEnd(Conn& conn, sqlite3_stmt* st) {
  // Only the first step may be retried. Step's retry resets the statement, so retrying after a row
  // would start it again from the top.
  bool first = true;
  for (;;) {
    int rc = Step(conn, st, first);
    first = false;
    if (rc == SQLITE_ROW) continue;
    return rc;
  }
}

// Gives the slot back on each way out of a function, unless release() has handed it on to a
// longer-lived owner such as Rows.
class SlotGuard {
 public:
  SlotGuard(Conn& c, Conn::StmtSlot* s) : c_(c), s_(s) {}
  ~SlotGuard() {
    if (s_) c_.Release(s_);
  }
  Conn::StmtSlot* release() { return std::exchange(s_, nullptr); }

 private:
  Conn& c_;
  Conn::StmtSlot* s_;
};

// Runs the first statement with the arguments through the statement cache, then the rest of the
// text, if any, through ExecScript, which binds nothing. Parameters therefore belong in the first
// statement only.
Result<ExecResult> ExecOn(Conn& conn, const ContextPtr& ctx, std::string_view sql, const Binder& args) {
  if (Error e = ContextErr(ctx)) return utils::Unexpected(e);
  auto slot = conn.Acquire(sql);
  if (!slot) return utils::Unexpected(slot.error());
  SlotGuard guard(conn, *slot);
  sqlite3_stmt* st = (*slot)->stmt;
  // Text holding only blanks or comments compiles to no statement; it succeeds with an empty
  // result.
  if (st == nullptr) return ExecResult{};
  int rc = args.Bind(st);
  if (rc != SQLITE_OK) return utils::Unexpected(conn.LastError(rc));
  rc = RunToEnd(conn, st);
  if (rc != SQLITE_DONE) return utils::Unexpected(conn.LastError(rc));
  ExecResult res{sqlite3_changes64(conn.handle()), sqlite3_last_insert_rowid(conn.handle())};
  if ((*slot)->has_tail) {
    std::string tail = (*slot)->tail;
    if (Error e = ExecScript(conn, ctx, tail)) return utils::Unexpected(e);
    // The row id stays that of the first statement while the count becomes that of the tail:
    // "INSERT ...; DELETE ..." reports the inserted id and the number of deleted rows.
    res.rows_affected = sqlite3_changes64(conn.handle());
  }
  return res;
}

// Binds but does not step, so errors met while running the query appear only at Rows::Next. On a
// failure here the guard, being a local, releases the slot before the lease parameter gives the
// connection back.
Result<Rows> QueryOn(Lease lease, std::shared_ptr<TxState> tx, Conn& conn, const ContextPtr& ctx,
                     std::string_view sql, const Binder& args) {
  if (Error e = ContextErr(ctx)) return utils::Unexpected(e);
  auto slot = conn.Acquire(sql);
  if (!slot) return utils::Unexpected(slot.error());
  SlotGuard guard(conn, *slot);
  if ((*slot)->stmt == nullptr) return utils::Unexpected(utils::NewError("sql: empty query"));
  int rc = args.Bind((*slot)->stmt);
  if (rc != SQLITE_OK) return utils::Unexpected(conn.LastError(rc));
  return Rows(std::move(lease), std::move(tx), &conn, guard.release());
}

// Compiles outside the connection's statement cache: the result belongs to the PreparedStatement
// alone, which finalizes it. The text is copied as well, because PreparedStatement::Query runs
// from it.
Result<PreparedStatement> PrepareOn(Lease lease, std::shared_ptr<TxState> tx, Conn& conn, const ContextPtr& ctx,
                                    std::string_view sql) {
  if (Error e = ContextErr(ctx)) return utils::Unexpected(e);
  sqlite3_stmt* st = nullptr;
  int rc = sqlite3_prepare_v2(conn.handle(), sql.data(), static_cast<int>(sql.size()), &st, nullptr);
  if (rc != SQLITE_OK) return utils::Unexpected(conn.LastError(rc));
  if (st == nullptr) return utils::Unexpected(utils::NewError("sql: empty query"));
  return PreparedStatement(std::move(lease), std::move(tx), &conn, std::string(sql), st);
}

// Needs v in 0 to 99: 7 gives "07", 42 gives "42". Outside that range the characters would not be
// digits.
void AppendTwo(std::string& out, int v) {
  out += static_cast<char>('0' + v / 10);
  out += static_cast<char>('0' + v % 10);
}

// Parsing helpers for time text.
struct Cursor {
  std::string_view s;
  size_t i = 0;
  // Reads exactly n digits. On failure neither the position nor `out` changes.
  bool Digits(int n, int& out) {
    if (i + n > s.size()) return false;
    int v = 0;
    for (int k = 0; k < n; ++k) {
      char c = s[i + k];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    i += n;
    out = v;
    return true;
  }
  // Moves on only when the character matches, so a caller can try one character after another at
  // the same place.
  bool Char(char c) {
    if (i < s.size() && s[i] == c) {
      ++i;
      return true;
    }
    return false;
  }
  bool End() const { return i == s.size(); }
};

}  // namespace

// 0 for an error that did not come from SQLite, which is also the value of SQLITE_OK.
int SqliteCode(const Error& err) {
  const SqliteError* d = utils::As<SqliteError>(err);
  return d ? d->code : 0;
}

// ---- time text -------------------------------------------------------------

std::string FormatTime(const utils::Time& t) {
  // The result looks like "2024-03-05 07:08:09.25+02:00". With a four-digit year it is at most 19
  // + 10 + 6 = 35 characters, so the reserve below saves any regrowth.
  utils::CivilTime c = t.Civil();
  // Every stored row carries a few of these: written by hand, as formatting
  // them cost more than the rest of a row's binding.
  std::string out;
  out.reserve(36);
  // The year is written as two pairs, 1987 as 19 and 87; a year outside four digits would break
  // AppendTwo's range and goes through fmt.
  if (c.year >= 0 && c.year <= 9999) {
    AppendTwo(out, c.year / 100);
    AppendTwo(out, c.year % 100);
  } else {
    out += fmt::format("{:04d}", c.year);
  }
  out += '-';
  AppendTwo(out, c.month);
  out += '-';
  AppendTwo(out, c.day);
  out += ' ';
  AppendTwo(out, c.hour);
  out += ':';
  AppendTwo(out, c.minute);
  out += ':';
  AppendTwo(out, c.second);
  if (c.nanosecond != 0) {
    char frac[9];
    int64_t n = c.nanosecond;
    // Fills all nine places from the right, so leading zeros are kept; the trailing ones are cut
    // next. 250000000 ns becomes ".25", 5000000 ns becomes ".005".
    for (int k = 8; k >= 0; --k, n /= 10) frac[k] = static_cast<char>('0' + n % 10);
    int len = 9;
    while (len > 0 && frac[len - 1] == '0') --len;
    out += '.';
    out.append(frac, static_cast<size_t>(len));
  }
  int off = t.OffsetSeconds();
  out += off < 0 ? '-' : '+';
  // The sign is already written, so the rest works on the magnitude: -19800 s gives 19800 / 3600 =
  // 5 and (330 % 60) = 30, hence "-05:30". Seconds of an offset are dropped.
  int a = off < 0 ? -off : off;
  AppendTwo(out, a / 3600);
  out += ':';
  AppendTwo(out, (a / 60) % 60);
  return out;
}

// Reads a date alone, or one followed by hours and minutes, then optionally seconds, a fraction
// and an offset. Each part needs the one before it: "12:30+02:00" is refused because an offset may
// only follow seconds. Text that doesn't fit gives a default Time, not an error. Without an
// offset, or with a final Z, the offset is 0.
utils::Time ParseTimeText(std::string_view text) {
  if (!text.empty() && text.back() == 'Z') text.remove_suffix(1);
  Cursor c{text};
  int y, mo, d, h = 0, mi = 0, sec = 0;
  int64_t nanos = 0;
  int offset = 0;
  if (!c.Digits(4, y) || !c.Char('-') || !c.Digits(2, mo) || !c.Char('-') || !c.Digits(2, d)) return {};
  auto valid_date = [&] {
    // The month must be checked first, since it indexes kDays. The table allows 29 days in
    // February and the leap rule then decides: 2000-02-29 passes, 1900-02-29 and 2023-02-29 do
    // not.
    if (mo < 1 || mo > 12 || d < 1) return false;
    static const int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (d > kDays[mo - 1]) return false;
    bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    return !(mo == 2 && d == 29 && !leap);
  };
  if (!valid_date()) return {};
  if (!c.End()) {
    if (!c.Char(' ') && !c.Char('T')) return {};
    if (!c.Digits(2, h) || !c.Char(':') || !c.Digits(2, mi)) return {};
    if (!c.End()) {
      if (!c.Char(':') || !c.Digits(2, sec)) return {};
      if (c.Char('.')) {
        int digits = 0;
        while (c.i < text.size() && text[c.i] >= '0' && text[c.i] <= '9') {
          // Digits after the ninth are read but dropped, so a longer fraction is cut to
          // nanoseconds, not rounded, and nanos can't overflow.
          if (digits < 9) nanos = nanos * 10 + (text[c.i] - '0');
          ++digits;
          ++c.i;
        }
        if (digits == 0) return {};
        // Scales a short fraction up to nanoseconds: ".25" gives 25 with two digits, multiplied by
        // ten seven times to 250000000.
        for (int k = digits; k < 9; ++k) nanos *= 10;
      }
      if (!c.End()) {
        // The sign is looked at before Char steps past it. For "-05:30" the offset becomes -(5 *
        // 3600 + 30 * 60) = -19800.
        bool neg = text[c.i] == '-';
        if (!c.Char('+') && !c.Char('-')) return {};
        int oh, om;
        if (!c.Digits(2, oh) || !c.Char(':') || !c.Digits(2, om) || !c.End()) return {};
        if (oh > 23 || om > 59) return {};
        offset = (oh * 3600 + om * 60) * (neg ? -1 : 1);
      }
    }
  }
  // Two digits can spell up to 99, so the ranges are checked here. A leap second written as 60 is
  // refused too.
  if (h > 23 || mi > 59 || sec > 59) return {};
  return utils::Time::Date(y, mo, d, h, mi, sec, nanos, offset);
}

// Chooses by the storage type, as SQLite lets one column hold numbers in one row and text in
// another. A float loses its fraction before it is read as an integer time.
utils::Time TimeFromValue(sqlite3_value* v, int type) {
  switch (type) {
    case SQLITE_INTEGER:
      return TimeFromInteger(sqlite3_value_int64(v));
    case SQLITE_FLOAT:
      return TimeFromInteger(static_cast<int64_t>(sqlite3_value_double(v)));
    default: {
      const char* p = reinterpret_cast<const char*>(sqlite3_value_text(v));
      return ParseTimeText(std::string_view(p ? p : "", static_cast<size_t>(sqlite3_value_bytes(v))));
    }
  }
}

// Tells seconds from milliseconds by size: 1700000000 is read as seconds and 1700000000000 as
// milliseconds, both the same instant. The limit itself still counts as seconds. Millisecond
// values within about 1e12 of the epoch (before September 2001) would be taken for seconds.
utils::Time TimeFromInteger(int64_t v) {
  int64_t mag = v < 0 ? -v : v;
  if (mag > 1000000000000LL) return utils::Time::UnixMilli(v);
  return utils::Time::Unix(v);
}

// ---- binding ---------------------------------------------------------------

int BindValue(sqlite3_stmt* st, int i, std::monostate) { return sqlite3_bind_null(st, i); }
int BindValue(sqlite3_stmt* st, int i, int64_t v) { return sqlite3_bind_int64(st, i, v); }
int BindValue(sqlite3_stmt* st, int i, double v) { return sqlite3_bind_double(st, i, v); }
// SQLITE_TRANSIENT makes SQLite copy the bytes before the call returns, so the caller's text need
// not outlive it.
int BindValue(sqlite3_stmt* st, int i, std::string_view v) {
  return sqlite3_bind_text64(st, i, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}
int BindValue(sqlite3_stmt* st, int i, const Blob& v) {
  // A zero-length BLOB, not NULL: an empty byte string stays distinct from an
  // absent one.
  if (v.empty()) return sqlite3_bind_zeroblob(st, i, 0);
  return sqlite3_bind_blob64(st, i, v.data(), v.size(), SQLITE_TRANSIENT);
}
// The formatted text is a temporary that dies with this call; it relies on the copy made by the
// text overload.
int BindValue(sqlite3_stmt* st, int i, const utils::Time& v) { return BindValue(st, i, FormatTime(v)); }
int BindValue(sqlite3_stmt* st, int i, const Value& v) {
  return std::visit([&](const auto& x) { return BindValue(st, i, x); }, v);
}

void AppendArg(std::string& out, std::monostate) { out += "<nil>"; }
void AppendArg(std::string& out, int64_t v) { out += std::to_string(v); }
void AppendArg(std::string& out, double v) { out += fmt::format("{}", v); }
void AppendArg(std::string& out, std::string_view v) { out += v; }
// Only the length is written, so a blob's bytes stay out of the rendered text: 32 bytes give "[32
// bytes]".
void AppendArg(std::string& out, const Blob& v) { out += fmt::format("[{} bytes]", v.size()); }
void AppendArg(std::string& out, const utils::Time& v) { out += FormatTime(v); }
void AppendArg(std::string& out, const Value& v) {
  std::visit([&](const auto& x) { AppendArg(out, x); }, v);
}

// SQLite numbers parameters from 1, the vector from 0. Stops at the first value that SQLite
// refuses, for instance one more than the statement has parameters.
int ValueArgs::Bind(sqlite3_stmt* st) const {
  for (size_t i = 0; i < values_.size(); ++i) {
    int rc = BindValue(st, static_cast<int>(i + 1), values_[i]);
    if (rc != SQLITE_OK) return rc;
  }
  return SQLITE_OK;
}

// Positions given to the mask count from 0, unlike the parameter numbers used in Bind.
std::string ValueArgs::Render(const ArgMask& mask) const {
  std::string out = "[";
  for (size_t i = 0; i < values_.size(); ++i) {
    if (i) out += ' ';
    AppendLoggedArg(out, values_[i], mask.Hides(i), mask.mask);
  }
  return out + "]";
}

// ---- connections -------------------------------------------------------------

Conn::~Conn() {
  // Statements go before the handle: sqlite3_close_v2 would otherwise keep the connection open
  // until the last of them is finalized.
  for (auto& [sql, slot] : cache_) sqlite3_finalize(slot->stmt);
  cache_.clear();
  if (db_) sqlite3_close_v2(db_);
}

Result<std::unique_ptr<Conn>> Conn::Open(const ConnConfig& cfg) {
  std::unique_ptr<Conn> c(new Conn());
  c->shared_memory_ = cfg.shared_memory;
  int rc = sqlite3_open_v2(cfg.open_name.c_str(), &c->db_, cfg.open_flags, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite usually sets a handle even when opening fails. It carries the message, and the Conn
    // that owns it closes it on return.
    std::string msg = c->db_ ? sqlite3_errmsg(c->db_) : sqlite3_errstr(rc);
    return utils::Unexpected(Error::WithDetail(msg, SqliteError{rc & 0xff, rc}));
  }
  // From here on result codes carry extended bits, which is why comparisons with primary codes
  // mask with 0xff.
  sqlite3_extended_result_codes(c->db_, 1);
  // The order matters: the busy timeout must be in place before journal_mode
  // may have to wait for another connection.
  static const char* kPragmas[] = {
      "PRAGMA busy_timeout = 5000",      "PRAGMA foreign_keys = 1",
      "PRAGMA journal_mode = WAL",       "PRAGMA synchronous = 1",
      "PRAGMA cache_size = 1000000000",
  };
  // journal_mode answers with a row naming the mode in force, which ExecScript steps past. A
  // database that can't use WAL, such as one in memory, therefore keeps its own mode without an
  // error here.
  for (const char* p : kPragmas) {
    if (Error e = ExecScript(*c, nullptr, p)) return utils::Unexpected(e);
  }
  if (cfg.page_cache_kib > 0) {
    // A negative cache_size counts KiB, a positive one pages. This replaces the size set in the
    // list above: page_cache_kib 2000 gives "-2000".
    if (Error e = ExecScript(*c, nullptr, fmt::format("PRAGMA cache_size = -{}", cfg.page_cache_kib))) {
      return utils::Unexpected(e);
    }
  }
  return c;
}

// Reads the handle's most recent error, so it must be called before another call on the connection
// replaces it. When the handle has recorded none, SQLite's text is "not an error" and the message
// is taken from rc instead.
Error Conn::LastError(int rc) const {
  int ext = db_ ? sqlite3_extended_errcode(db_) : rc;
  std::string msg = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
  if (msg == "not an error") msg = sqlite3_errstr(rc);
  return Error::WithDetail(std::move(msg), SqliteError{rc & 0xff, ext});
}

// Looks for a compiled statement first by the address of the text, then by the text itself, and
// compiles it last. The address is only a shortcut: the text is compared as well, since other text
// may later sit at the same address. The slot returned is marked in use and must go back through
// Release.
Result<Conn::StmtSlot*> Conn::Acquire(std::string_view sql) {
  StmtSlot* known = nullptr;
  if (auto hit = by_address_.find(sql.data()); hit != by_address_.end() && hit->second->sql == sql) {
    known = hit->second;
  } else if (auto it = cache_.find(sql); it != cache_.end()) {
    known = it->second.get();
    // Addresses of passing texts must not pile up without bound.
    if (by_address_.size() > 2 * cache_.size() + 64) by_address_.clear();
    by_address_[sql.data()] = known;
  }
  // A statement can serve one run at a time. When the known one is busy, say under an open cursor
  // with the same SQL, a second one is compiled below.
  if (known != nullptr && !known->in_use) {
    known->in_use = true;
    return known;
  }
  auto slot = std::make_unique<StmtSlot>();
  const char* tail = nullptr;
  // The persistent flag tells SQLite that the statement will be kept for long. A failed compile
  // caches nothing, so the next call tries again.
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                              &slot->stmt, &tail);
  if (rc != SQLITE_OK) return utils::Unexpected(LastError(rc));
  if (tail != nullptr) {
    // `tail` points into the given text just after the first statement: for "DELETE FROM a; DELETE
    // FROM b" the rest is " DELETE FROM b".
    std::string_view rest(tail, static_cast<size_t>(sql.data() + sql.size() - tail));
    if (!IsBlank(rest)) {
      slot->has_tail = true;
      slot->tail = std::string(rest);
    }
  }
  slot->in_use = true;
  if (known != nullptr) {
    // This extra statement stays out of the cache and has no owner but the caller; Release
    // finalizes and deletes it.
    slot->cached = false;
    return slot.release();
  }
  StmtSlot* raw = slot.get();
  auto [it, inserted] = cache_.emplace(std::string(sql), std::move(slot));
  raw->sql = it->first;
  by_address_[sql.data()] = raw;
  return raw;
}

void Conn::Release(StmtSlot* slot) {
  if (slot->stmt) {
    // The reset ends the run and with it the locks the statement holds. It leaves the bindings in
    // place, so they are cleared separately, lest the next user inherit old values.
    sqlite3_reset(slot->stmt);
    sqlite3_clear_bindings(slot->stmt);
  }
  if (!slot->cached) {
    sqlite3_finalize(slot->stmt);
    delete slot;
    return;
  }
  slot->in_use = false;
}

// Compiles each statement only after the one before it has run, so a script may create a table and
// then fill it. On a failure it stops there, and what ran earlier stays in effect unless a
// transaction around it is rolled back.
Error ExecScript(Conn& conn, const ContextPtr& ctx, std::string_view sql) {
  const char* p = sql.data();
  const char* end = sql.data() + sql.size();
  while (p < end) {
    if (Error e = ContextErr(ctx)) return e;
    sqlite3_stmt* st = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v2(conn.handle(), p, static_cast<int>(end - p), &st, &tail);
    if (rc != SQLITE_OK) return conn.LastError(rc);
    if (st == nullptr) break;  // only blanks or comments left
    rc = RunToEnd(conn, st);
    if (rc != SQLITE_DONE) {
      // The error is taken before the finalize, which is another call on the same connection.
      Error e = conn.LastError(rc);
      sqlite3_finalize(st);
      return e;
    }
    sqlite3_finalize(st);
    p = tail;
  }
  return {};
}

// ---- pool ---------------------------------------------------------------------

Lease::Lease(std::shared_ptr<Pool> pool, std::unique_ptr<Conn> conn)
    : pool_(std::move(pool)), conn_(std::move(conn)) {}

// Gives back the connection held so far before taking the new one. The moved-from lease is left
// empty, so its destructor returns nothing.
Lease& Lease::operator=(Lease&& o) noexcept {
  if (this != &o) {
    if (conn_ && pool_) pool_->Return(std::move(conn_), false);
    pool_ = std::move(o.pool_);
    conn_ = std::move(o.conn_);
  }
  return *this;
}

// pool_ is shared ownership, so the pool outlives each connection that is still leased.
Lease::~Lease() {
  if (conn_ && pool_) pool_->Return(std::move(conn_), false);
}

// Has the connection closed instead of reused, for one whose state is in doubt, such as after a
// failed ROLLBACK. The lease is empty afterwards.
void Lease::Discard() {
  if (conn_ && pool_) pool_->Return(std::move(conn_), true);
}

std::shared_ptr<Pool> Pool::Create(ConnConfig cfg, int max_conns) {
  // A limit below 1 becomes 1, as otherwise no connection could ever be opened and callers would
  // wait in vain.
  return std::shared_ptr<Pool>(new Pool(std::move(cfg), max_conns < 1 ? 1 : max_conns));
}

Pool::~Pool() { Close(); }

// Takes an idle connection, else opens one below the limit, else waits. With kCall an ended
// context fails at once; with another scope it fails only when the call would have to wait, so a
// free connection is still handed out.
Result<Lease> Pool::Acquire(const ContextPtr& ctx, CancelScope scope) {
  // Registered only once a wait begins; it wakes the waiters when `ctx` ends so
  // that a cancelled caller does not sit out the poll interval.
  uint64_t wake_id = 0;
  auto unregister = [&] {
    if (wake_id != 0) ctx->RemoveOnCancel(wake_id);
  };
  std::unique_lock lock(mu_);
  for (;;) {
    if (closed_) {
      lock.unlock();
      unregister();
      return utils::Unexpected(kErrDbClosed);
    }
    Error ended = ContextErr(ctx);
    if (ended && scope == CancelScope::kCall) {
      lock.unlock();
      unregister();
      return utils::Unexpected(ended);
    }
    if (!idle_.empty()) {
      // The connection returned last is taken first, with its statement cache still filled.
      auto c = std::move(idle_.back());
      idle_.pop_back();
      lock.unlock();
      unregister();
      return Lease(shared_from_this(), std::move(c));
    }
    if (open_ < max_conns_) {
      // The place is claimed before the lock is dropped, so callers opening at the same time can't
      // exceed the limit. Opening may wait on the database, and the pool stays usable meanwhile.
      // If it fails, the place is given back and one waiter is woken to try it.
      ++open_;
      lock.unlock();
      unregister();
      auto c = Conn::Open(cfg_);
      if (!c) {
        lock.lock();
        --open_;
        cv_.notify_one();
        return utils::Unexpected(c.error());
      }
      return Lease(shared_from_this(), std::move(*c));
    }
    if (ended) {
      lock.unlock();
      unregister();
      return utils::Unexpected(ended);
    }
    if (ctx && wake_id == 0) {
      // OnCancel runs the callback at once when `ctx` has ended already, so it
      // must not be registered under the lock the callback takes.
      lock.unlock();
      // A weak pointer, so that a long-lived context does not keep the pool alive.
      std::weak_ptr<Pool> self = weak_from_this();
      wake_id = ctx->OnCancel([self] {
        if (auto pool = self.lock()) {
          { std::lock_guard l(pool->mu_); }
          // Taking and dropping the mutex first makes sure that a waiter which has just looked at
          // the context has reached its wait, so this wake-up is not missed.
          pool->cv_.notify_all();
        }
      });
      lock.lock();
      // The lock was open for a moment, so a connection may have come free or the pool may have
      // closed: check everything again before waiting.
      continue;
    }
    cv_.wait_for(lock, std::chrono::milliseconds(20));
  }
}

void Pool::Return(std::unique_ptr<Conn> conn, bool discard) {
  // Declared outside the locked block so that the connection is closed after the mutex is
  // released.
  std::unique_ptr<Conn> to_close;
  {
    std::lock_guard lock(mu_);
    if (closed_ || discard) {
      --open_;
      to_close = std::move(conn);
    } else {
      idle_.push_back(std::move(conn));
    }
  }
  // Either way one waiter can go on: with the idle connection, or by opening a new one in the
  // freed place.
  cv_.notify_one();
}

Error Pool::Ping(const ContextPtr& ctx) {
  auto lease = Acquire(ctx);
  if (!lease) return lease.error();
  return ExecScript(*lease->get(), ctx, "SELECT 1");
}

// Closes the idle connections now; leased ones are closed by Return when they come back. With 3
// open and 2 idle, open_ drops to 1. Waiters are woken to get kErrDbClosed, and a second call does
// nothing.
Error Pool::Close() {
  std::vector<std::unique_ptr<Conn>> to_close;
  {
    std::lock_guard lock(mu_);
    if (closed_) return {};
    closed_ = true;
    to_close = std::move(idle_);
    idle_.clear();
    open_ -= static_cast<int>(to_close.size());
  }
  cv_.notify_all();
  return {};
}

bool Pool::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

int Pool::open_conns() const {
  std::lock_guard lock(mu_);
  return open_;
}

// ---- rows ---------------------------------------------------------------------

Rows::Rows(Lease lease, std::shared_ptr<TxState> tx, Conn* conn, Conn::StmtSlot* slot)
    : lease_(std::move(lease)), tx_(std::move(tx)), conn_(conn), slot_(slot) {}

// The source loses its slot and connection, so the statement is released once only.
Rows::Rows(Rows&& o) noexcept
    : lease_(std::move(o.lease_)),
      tx_(std::move(o.tx_)),
      conn_(std::exchange(o.conn_, nullptr)),
      slot_(std::exchange(o.slot_, nullptr)),
      has_row_(o.has_row_),
      stepped_(o.stepped_),
      done_(o.done_),
      err_(std::move(o.err_)) {}

Rows& Rows::operator=(Rows&& o) noexcept {
  if (this != &o) {
    Reset();
    lease_ = std::move(o.lease_);
    tx_ = std::move(o.tx_);
    conn_ = std::exchange(o.conn_, nullptr);
    slot_ = std::exchange(o.slot_, nullptr);
    has_row_ = o.has_row_;
    stepped_ = o.stepped_;
    done_ = o.done_;
    err_ = std::move(o.err_);
  }
  return *this;
}

Rows::~Rows() { Reset(); }

// The order matters. The slot goes first, while the connection is still ours: dropping the last
// reference to the transaction may roll it back, and a returned lease lets another thread use the
// connection. err_ and done_ are kept, so the outcome can still be read after Close.
void Rows::Reset() {
  if (slot_ && conn_) conn_->Release(slot_);
  slot_ = nullptr;
  conn_ = nullptr;
  tx_.reset();
  lease_ = Lease();
  has_row_ = false;
}

// False means either the end or a failure; err_ tells them apart. Only the first step may wait and
// retry, as a restart would repeat rows already delivered. Reaching the end does not free the
// connection; Close or the destructor does.
bool Rows::Next() {
  has_row_ = false;
  if (slot_ == nullptr || done_ || err_) return false;
  int rc = Step(*conn_, slot_->stmt, !stepped_);
  stepped_ = true;
  if (rc == SQLITE_ROW) {
    has_row_ = true;
    return true;
  }
  done_ = true;
  if (rc != SQLITE_DONE) err_ = conn_->LastError(rc);
  return false;
}

Error Rows::Close() {
  Reset();
  return {};
}

int Rows::ColumnCount() const { return stmt() ? sqlite3_column_count(stmt()) : 0; }

std::vector<std::string> Rows::ColumnNames() const {
  std::vector<std::string> out;
  for (int i = 0; i < ColumnCount(); ++i) out.emplace_back(sqlite3_column_name(stmt(), i));
  return out;
}

Error Rows::NullError(int i, const char* type) const {
  return utils::NewError(fmt::format("sql: Scan error on column index {}, name \"{}\": converting NULL to {} is unsupported",
                                     i, sqlite3_column_name(stmt(), i), type));
}

bool Rows::ScanColumn(int i, sqlite3_value* v, int type, int64_t& dst, Error& err) {
  switch (type) {
    case SQLITE_INTEGER:
      dst = sqlite3_value_int64(v);
      return true;
    case SQLITE_FLOAT:
      dst = static_cast<int64_t>(sqlite3_value_double(v));
      return true;
    case SQLITE_NULL:
      err = NullError(i, "int64");
      return false;
    default: {
      std::string s(reinterpret_cast<const char*>(sqlite3_value_text(v)));
      char* end = nullptr;
      // strtoll sets errno on overflow but does not clear it on success, so it is cleared first.
      // The whole text must be a number: "12abc" stops at "a" and fails.
      errno = 0;
      long long v = std::strtoll(s.c_str(), &end, 10);
      if (s.empty() || *end != '\0' || errno != 0) {
        err = utils::NewError(fmt::format("sql: Scan error on column index {}, name \"{}\": converting \"{}\" to int64: invalid syntax",
                                          i, sqlite3_column_name(stmt(), i), s));
        return false;
      }
      dst = v;
      return true;
    }
  }
}

bool Rows::ScanColumn(int i, sqlite3_value* v, int type, double& dst, Error& err) {
  if (type == SQLITE_NULL) {
    err = NullError(i, "float64");
    return false;
  }
  // SQLite converts here, so text that is no number reads as 0 instead of failing as it does for
  // int64.
  dst = sqlite3_value_double(v);
  return true;
}

bool Rows::ScanColumn(int i, sqlite3_value* v, int type, bool& dst, Error& err) {
  if (type == SQLITE_NULL) {
    err = NullError(i, "bool");
    return false;
  }
  if (type == SQLITE_TEXT) {
    std::string_view s(reinterpret_cast<const char*>(sqlite3_value_text(v)));
    // Only these four spellings are true; other text, "yes" for instance, is false and not an
    // error.
    dst = s == "1" || s == "true" || s == "TRUE" || s == "t";
    return true;
  }
  // Only numbers above zero are true: -1 is false, and so is 0.5, which becomes the integer 0.
  dst = sqlite3_value_int64(v) > 0;
  return true;
}

bool Rows::ScanColumn(int i, sqlite3_value* v, int type, std::string& dst, Error& err) {
  if (type == SQLITE_NULL) {
    err = NullError(i, "string");
    return false;
  }
  // Ask for the pointer before the length: the length is that of the form
  // just asked for.
  const char* p = type == SQLITE_BLOB ? static_cast<const char*>(sqlite3_value_blob(v))
                                      : reinterpret_cast<const char*>(sqlite3_value_text(v));
  dst.assign(p ? p : "", static_cast<size_t>(sqlite3_value_bytes(v)));
  return true;
}

bool Rows::ScanColumn(int i, sqlite3_value* v, int type, Blob& dst, Error&) {
  dst.clear();
  // Unlike the other typed scans, NULL is no error here but gives an empty blob. A caller that
  // must tell NULL from a zero-length blob scans into a Value.
  if (type == SQLITE_NULL) return true;
  const uint8_t* p = static_cast<const uint8_t*>(type == SQLITE_BLOB ? sqlite3_value_blob(v)
                                                                     : static_cast<const void*>(sqlite3_value_text(v)));
  int n = sqlite3_value_bytes(v);
  if (p && n > 0) dst.assign(p, p + n);
  return true;
}

bool Rows::ScanColumn(int i, sqlite3_value* v, int type, utils::Time& dst, Error& err) {
  if (type == SQLITE_NULL) {
    err = NullError(i, "time.Time");
    return false;
  }
  // Text that can't be read as a time gives the default Time and still counts as success.
  dst = TimeFromValue(v, type);
  return true;
}

// Takes the type from the stored value, so a time written by FormatTime comes back as text. The
// nested scans can't fail, since NULL is handled first.
bool Rows::ScanColumn(int i, sqlite3_value* v, int type, Value& dst, Error& err) {
  switch (type) {
    case SQLITE_NULL:
      dst = std::monostate{};
      return true;
    case SQLITE_INTEGER:
      dst = static_cast<int64_t>(sqlite3_value_int64(v));
      return true;
    case SQLITE_FLOAT:
      dst = sqlite3_value_double(v);
      return true;
    case SQLITE_BLOB: {
      Blob b;
      ScanColumn(i, v, type, b, err);
      dst = std::move(b);
      return true;
    }
    default: {
      std::string s;
      ScanColumn(i, v, type, s, err);
      dst = std::move(s);
      return true;
    }
  }
}

// Moves to the one row wanted. A failed query reports the error kept in err_, and a query without
// rows gives kErrNoRows. In the no-row case the cursor is closed at once, which frees its
// connection early.
Error Row::Advance() {
  if (err_) return err_;
  if (!rows_.Next()) {
    Error e = rows_.Err();
    rows_.Close();
    return e ? e : utils::kErrNoRows;
  }
  return {};
}

// ---- prepared statements ---------------------------------------------------------

PreparedStatement::PreparedStatement(Lease lease, std::shared_ptr<TxState> tx, Conn* conn, std::string sql,
                                     sqlite3_stmt* st)
    : lease_(std::move(lease)), tx_(std::move(tx)), conn_(conn), sql_(std::move(sql)), stmt_(st) {}

PreparedStatement::~PreparedStatement() { Close(); }

// Finalizes before the lease is given back, as the statement belongs to that connection. Calling
// it again is harmless, and the destructor relies on that.
Error PreparedStatement::Close() {
  if (stmt_) sqlite3_finalize(stmt_);
  stmt_ = nullptr;
  conn_ = nullptr;
  tx_.reset();
  lease_ = Lease();
  return {};
}

Result<ExecResult> PreparedStatement::Exec(const ContextPtr& ctx, const Binder& args) {
  if (stmt_ == nullptr) return utils::Unexpected(utils::NewError("sql: statement is closed"));
  // Without this check the statement would run after its transaction had ended, outside of it.
  if (tx_ && tx_->done()) return utils::Unexpected(kErrTxDone);
  if (Error e = ContextErr(ctx)) return utils::Unexpected(e);
  // Clearing matters as much as the reset: a parameter left unbound this time would otherwise keep
  // its value from the run before.
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  int rc = args.Bind(stmt_);
  if (rc == SQLITE_OK) rc = RunToEnd(*conn_, stmt_);
  if (rc != SQLITE_DONE) {
    Error e = conn_->LastError(rc);
    sqlite3_reset(stmt_);
    return utils::Unexpected(e);
  }
  sqlite3_reset(stmt_);
  return ExecResult{sqlite3_changes64(conn_->handle()), sqlite3_last_insert_rowid(conn_->handle())};
}

// The cursor gets an empty lease. Inside a transaction it keeps tx_ alive, but for a statement
// made from the pool it only borrows the connection, so it must be closed before this statement
// is.
Result<Rows> PreparedStatement::Query(const ContextPtr& ctx, const Binder& args) {
  if (stmt_ == nullptr) return utils::Unexpected(utils::NewError("sql: statement is closed"));
  if (tx_ && tx_->done()) return utils::Unexpected(kErrTxDone);
  // Cursors run on the connection's statement cache so that this statement can
  // be reused while the cursor is open.
  return QueryOn(Lease(), tx_, *conn_, ctx, sql_, args);
}

int PreparedStatement::ParamCount() const { return stmt_ ? sqlite3_bind_parameter_count(stmt_) : 0; }

std::vector<std::string> PreparedStatement::ColumnNames() const {
  std::vector<std::string> out;
  if (!stmt_) return out;
  for (int i = 0; i < sqlite3_column_count(stmt_); ++i) out.emplace_back(sqlite3_column_name(stmt_, i));
  return out;
}

// ---- transactions ------------------------------------------------------------------

Result<std::shared_ptr<TxState>> TxState::Begin(const std::shared_ptr<Pool>& pool, const ContextPtr& wait_ctx) {
  // With kWait an ended context stops only the waiting. BEGIN itself runs without a context, and
  // takes no database lock yet: SQLite does that at the first read or write.
  auto lease = pool->Acquire(wait_ctx, CancelScope::kWait);
  if (!lease) return utils::Unexpected(lease.error());
  if (Error e = ExecScript(*lease->get(), nullptr, "BEGIN")) return utils::Unexpected(e);
  // Built only after BEGIN has succeeded, so the destructor has a real transaction to roll back.
  std::shared_ptr<TxState> tx(new TxState());
  tx->lease_ = std::move(*lease);
  return tx;
}

// A transaction dropped without Commit or Rollback is rolled back. If that fails the connection
// may still be inside it, so it is closed and not reused.
TxState::~TxState() {
  if (!done_ && lease_) {
    if (ExecScript(*lease_.get(), nullptr, "ROLLBACK")) lease_.Discard();
  }
}

Error TxState::Commit() {
  if (done_) return kErrTxDone;
  // Set before the COMMIT runs, so a failed commit also ends this object: a later Commit or
  // Rollback gets kErrTxDone.
  done_ = true;
  Error e = ExecScript(*lease_.get(), nullptr, "COMMIT");
  if (e) {
    // A failed COMMIT (busy, constraint at commit) can leave the transaction
    // open; end it so the connection goes back clean.
    if (!sqlite3_get_autocommit(lease_->handle())) {
      if (ExecScript(*lease_.get(), nullptr, "ROLLBACK")) lease_.Discard();
    }
    after_commit_.clear();
    return e;
  }
  // Hooks run only after a successful COMMIT, and from a list of their own, so one that registers
  // another does not change the list being walked. The connection is still leased while they run.
  auto hooks = std::move(after_commit_);
  after_commit_.clear();
  for (auto& fn : hooks) fn();
  return {};
}

Error TxState::Rollback() {
  if (done_) return kErrTxDone;
  done_ = true;
  after_commit_.clear();
  Error e = ExecScript(*lease_.get(), nullptr, "ROLLBACK");
  // A failed ROLLBACK is harmless when SQLite has already ended the transaction itself; autocommit
  // is then on again and the connection can be reused.
  if (e && !sqlite3_get_autocommit(lease_->handle())) lease_.Discard();
  return e;
}

// ---- runners -----------------------------------------------------------------------

Result<ExecResult> PoolRunner::ExecContext(const ContextPtr& ctx, std::string_view query, const Binder& args) {
  auto lease = pool_->Acquire(ctx);
  if (!lease) return utils::Unexpected(lease.error());
  return ExecOn(*lease->get(), ctx, query, args);
}

Result<PreparedStatement> PoolRunner::PrepareContext(const ContextPtr& ctx, std::string_view query) {
  auto lease = pool_->Acquire(ctx);
  if (!lease) return utils::Unexpected(lease.error());
  // Taken before the move, which empties the lease. The Conn stays at its address, as only the
  // pointer owning it moves.
  Conn* c = lease->get();
  return PrepareOn(std::move(*lease), nullptr, *c, ctx, query);
}

Result<Rows> PoolRunner::QueryContext(const ContextPtr& ctx, std::string_view query, const Binder& args) {
  auto lease = pool_->Acquire(ctx);
  if (!lease) return utils::Unexpected(lease.error());
  Conn* c = lease->get();
  return QueryOn(std::move(*lease), nullptr, *c, ctx, query, args);
}

Row PoolRunner::QueryRowContext(const ContextPtr& ctx, std::string_view query, const Binder& args) {
  auto rows = QueryContext(ctx, query, args);
  // The failure travels inside the Row and is reported by Advance, so callers check for errors in
  // one place.
  if (!rows) return Row(rows.error());
  return Row(std::move(*rows));
}

Result<ExecResult> TxRunner::ExecContext(const ContextPtr& ctx, std::string_view query, const Binder& args) {
  Conn* c = tx_->conn();
  if (c == nullptr) return utils::Unexpected(kErrTxDone);
  return ExecOn(*c, ctx, query, args);
}

Result<PreparedStatement> TxRunner::PrepareContext(const ContextPtr& ctx, std::string_view query) {
  Conn* c = tx_->conn();
  if (c == nullptr) return utils::Unexpected(kErrTxDone);
  // The lease is empty because the transaction owns the connection. Sharing tx_ keeps both alive
  // for as long as the statement exists.
  return PrepareOn(Lease(), tx_, *c, ctx, query);
}

Result<Rows> TxRunner::QueryContext(const ContextPtr& ctx, std::string_view query, const Binder& args) {
  Conn* c = tx_->conn();
  if (c == nullptr) return utils::Unexpected(kErrTxDone);
  // An open cursor holds tx_ as well, so the rollback of an abandoned transaction waits until its
  // last cursor is gone.
  return QueryOn(Lease(), tx_, *c, ctx, query, args);
}

Row TxRunner::QueryRowContext(const ContextPtr& ctx, std::string_view query, const Binder& args) {
  auto rows = QueryContext(ctx, query, args);
  if (!rows) return Row(rows.error());
  return Row(std::move(*rows));
}

}  // namespace vantorelm::db
