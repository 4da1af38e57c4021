/*
 * Brings a library's schema up to date and records each step in a bookkeeping table. Db::Migrate
 * builds a migrator, which creates that table if needed, then verifies the recorded migrations and
 * applies the pending ones. A migration's body sends its SQL to a runner: under verification the
 * runner only collects the text for hashing, under application it collects the same text and also
 * runs it on an open transaction. The number of bookkeeping rows links one start to the next,
 * since it is also the list position of the first pending migration.
 */
#include "core/pkg/db/migrate.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include "core/pkg/db/connection.h"
#include "core/pkg/db/repo.h"

namespace vantorelm::db {

namespace {

constexpr const char* kPrefix = "tabrix: ";

// Runs a body's SQL on the migration's transaction.
class Executor final : public Transaction {
 public:
  Executor(std::shared_ptr<TxState> tx, utils::Logger log) : tx_(std::move(tx)), log_(std::move(log)) {}
  Error Exec(std::string_view sql) override {
    // The text is collected exactly as the body sent it, so that a later verification, which runs
    // the body against a bare Verifier, arrives at the same hash.
    verifier_.Exec(sql);
    Conn* conn = tx_->conn();
    // No connection means the transaction has ended, for example after an earlier failed script. A
    // body that ignores that failure and sends more gets an error here.
    if (conn == nullptr) return kErrTxDone;
    Error err = ExecScript(*conn, utils::Context::Background(), sql);
    if (err) {
      if (Error rb = tx_->Rollback()) return rb;
      return err;
    }
    return {};
  }
  const Verifier& verifier() const { return verifier_; }

 private:
  std::shared_ptr<TxState> tx_;
  Verifier verifier_;
  utils::Logger log_;
};

}  // namespace

Error Verifier::Exec(std::string_view sql) {
  // Blanks go wherever they stand, and successive calls join without a separator. "SELECT 1;" and
  // "SELECT  1 ;" both become "SELECT1;", so reformatting a script or splitting it over several
  // calls keeps its hash.
  for (char c : sql) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') buffer_ += c;
  }
  return {};
}

std::string Verifier::Hash() const {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(buffer_.data(), buffer_.size(), md, &n, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned i = 0; i < n; ++i) out += fmt::format("{:02x}", md[i]);
  return out;
}

Result<std::unique_ptr<Migrator>> Migrator::New(std::shared_ptr<Pool> db, Repo* repo, std::vector<Migration> list,
                                                utils::Logger log) {
  if (!db) return utils::Unexpected(utils::NewError("received a nil db parameter"));
  if (Error e = db->Ping(utils::Context::Background())) {
    return utils::Unexpected(utils::NewError(std::string(kPrefix) + "Could not connect to db, " + e.message()));
  }
  std::string create = fmt::format(
      "CREATE TABLE IF NOT EXISTS {} (id INT NOT NULL, name VARCHAR(255) NOT NULL, hash VARCHAR(64) NOT NULL, "
      "timestamp TIMESTAMP DEFAULT CURRENT_TIMESTAMP, PRIMARY KEY (id));",
      kMigrationTable);
  if (auto r = PoolRunner(db).ExecContext(utils::Context::Background(), create, NoArgs()); !r) {
    return utils::Unexpected(
        utils::NewError(std::string(kPrefix) + "Could not create migration table: " + r.error().message()));
  }
  return std::unique_ptr<Migrator>(new Migrator(std::move(db), repo, std::move(list), std::move(log)));
}

Result<int64_t> Migrator::countApplied() {
  auto rows = PoolRunner(db_).QueryContext(utils::Context::Background(),
                                           fmt::format("SELECT COUNT(*) FROM {};", kMigrationTable), NoArgs());
  if (!rows) return utils::Unexpected(rows.error());
  int64_t n = 0;
  // A read error and a missing row are both returned as errors, so neither passes for a count of
  // zero.
  if (!rows->Next()) return utils::Unexpected(rows->Err() ? rows->Err() : utils::kErrNoRows);
  if (Error e = rows->Scan(n)) return utils::Unexpected(e);
  return n;
}

Result<std::vector<Migration>> Migrator::readAppliedMigrations() {
  auto rows = PoolRunner(db_).QueryContext(utils::Context::Background(),
                                           fmt::format("SELECT * FROM {};", kMigrationTable), NoArgs());
  if (!rows) return utils::Unexpected(rows.error());
  std::vector<Migration> out;
  while (rows->Next()) {
    Migration m;
    OptText ts;
    // The row is scanned by position, so the members follow the column order of the create
    // statement in New. The timestamp column may be NULL, hence the optional.
    if (Error e = rows->Scan(m.idx, m.Name, m.hash, ts)) return utils::Unexpected(e);
    m.Timestamp = ts.value_or("");
    out.push_back(std::move(m));
  }
  if (Error e = rows->Err()) return utils::Unexpected(e);
  return out;
}

bool Migrator::Verify() {
  bool failed = false;
  auto count = countApplied();
  if (!count) {
    Log_.Error(std::string(kPrefix) + "could not count applied migrations: " + count.error().message());
    return true;
  }
  if (static_cast<int64_t>(Migrations_.size()) < *count) {
    Log_.Error(fmt::format("found more applied migrations than supplied, found: {}, applied: {}", Migrations_.size(),
                           *count));
    failed = true;
  }
  auto applied = readAppliedMigrations();
  if (!applied) {
    Log_.Error(std::string(kPrefix) + "could not read applied migrations: " + applied.error().message());
    return true;
  }
  // Pairs rows and list by position up to the shorter of the two: pending migrations have no row
  // yet, and surplus rows were reported by the count check above.
  for (size_t i = 0; i < applied->size() && i < Migrations_.size(); ++i) {
    const Migration& a = (*applied)[i];
    if (Error e = verifyMigration(a, Migrations_[i], static_cast<int64_t>(i))) {
      Log_.Error(fmt::format("{}❌ Verification failed ({}) \"{}\" -> {}", kPrefix, i, a.Name, e.message()));
      failed = true;
    } else {
      Log_.Debug(fmt::format("{}✅  Verified migration ({}) \"{}\"", kPrefix, i, a.Name));
    }
  }
  return failed;
}

Error Migrator::verifyMigration(const Migration& applied, const Migration& listed, int64_t id) {
  if (applied.Name != listed.Name) {
    return utils::NewError(fmt::format("migration id {} \"{}\" names changed: current:\"{}\" != applied:\"{}\"", id,
                                       listed.Name, listed.Name, applied.Name));
  }
  Verifier v;
  // A data repair, or a migration without code, leaves the verifier empty. Its recorded hash still
  // matches, because applying it sent no SQL either.
  if (listed.Code && !listed.DataRepair) listed.Code(v, *repo_);
  std::string hash = v.Hash();
  if (hash == applied.hash) return {};
  return utils::NewError(
      fmt::format("migration id {} \"{}\" hash changed {} expected {} actual", id, listed.Name, hash, applied.hash));
}

Error Migrator::migrate() {
  // An unreadable bookkeeping table must not look like an empty one: that
  // would apply every migration a second time.
  auto count = countApplied();
  if (!count) return count.error();
  if (static_cast<int64_t>(Migrations_.size()) < *count) {
    return utils::NewError("found more applied migrations than supplied");
  }
  // Ids start at 0, so with 19 rows recorded the first pending migration is number 19. The loop
  // must end at the first failure: a row stored for a later migration would make the next count
  // skip one.
  for (size_t i = static_cast<size_t>(*count); i < Migrations_.size(); ++i) {
    const Migration& m = Migrations_[i];
    if (Error e = applyMigration(static_cast<int64_t>(i), m)) {
      Log_.Error(fmt::format("{}❌ Migration failed ({}) \"{}\" -> {}", kPrefix, i, m.Name, e.message()));
      return e;
    }
    Log_.Info(fmt::format("{}⭐️ Applied migration ({}) \"{}\"", kPrefix, i, m.Name));
  }
  return {};
}

Error Migrator::applyMigration(int64_t id, const Migration& m) {
  auto tx = TxState::Begin(db_);
  if (!tx) return utils::NewError("Could not start transaction: " + tx.error().message());
  Executor ex(*tx, Log_);
  Error body = m.Code ? m.Code(ex, *repo_) : Error();
  if (!body) {
    Conn* conn = (*tx)->conn();
    if (conn == nullptr) return kErrTxDone;
    auto r = TxRunner(*tx).ExecContext(
        utils::Context::Background(),
        fmt::format("INSERT INTO {} (id, name, hash) VALUES (?, ?, ?);", kMigrationTable),
        ArgRefs<int64_t, std::string, std::string>(id, m.Name, ex.verifier().Hash()));
    if (!r) {
      if (Error rb = (*tx)->Rollback()) return rb;
      return r.error();
    }
    return (*tx)->Commit();
  }
  // When a script failed, the executor has already rolled back, so this second rollback fails and
  // both messages are joined. When the body failed by itself, the rollback works and the form
  // below is returned.
  if (Error rb = (*tx)->Rollback()) {
    return utils::Error(body.message() + "; " + rb.message(), body);
  }
  return utils::NewError(fmt::format("migration ({}) - {} returned an error: {}", id, m.Name, body.message()));
}

Error Db::Migrate() const {
  // The migrator keeps a bare pointer to this repository, so the repository is declared first and
  // destroyed last.
  auto repo = NewMigratorRepo(*this, logger());
  auto migrator = NewMigrator(GetSQLDb(), repo.get(), Migrations(), logger());
  if (!migrator) return utils::Errorf("failed to migrate local database {}: {}", path(), migrator.error());
  // The result is dropped: a changed name or hash is logged and the start goes on, while too many
  // recorded rows also make migrate fail.
  migrator.value()->Verify();
  if (Error e = migrator.value()->migrate()) return utils::Errorf("failed to migrate local database {}: {}", path(), e);
  return {};
}

}  // namespace vantorelm::db
