// The schema migrator and the library's list of migrations.
//
// At every start `Db::Migrate` verifies the migrations recorded in the
// bookkeeping table "tabrix_migrations" against the list (same name, same
// SHA-256 of the SQL they ran, whitespace removed; a data repair's body is not
// run again for that) and then applies the pending ones in order, each in its own transaction together with its bookkeeping row.
// A failed migration is logged at error level with its id and name and ends the
// run; it and every later one are tried again at the next start. Runs alone on
// the start-up thread before the shared repository exists.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/pkg/db/sql.h"
#include "core/pkg/utils/slog.h"

namespace vantorelm::db {

class Repo;

inline constexpr const char* kMigrationTable = "tabrix_migrations";

// The statement runner handed to a migration body.
class Transaction {
 public:
  virtual ~Transaction() = default;
  virtual Error Exec(std::string_view sql) = 0;
};

struct Migration {
  std::string Name;
  std::function<Error(Transaction&, Repo&)> Code;
  // A data repair works through the repository and sends no SQL through its
  // runner, so verifying it needs no run of its body: once its bookkeeping
  // row is there, it has done its work and is not repeated.
  bool DataRepair = false;
  std::string Timestamp;
  int64_t idx = 0;
  std::string hash;
};

// Collects the SQL a body sends (whitespace removed) and hashes it.
class Verifier final : public Transaction {
 public:
  Error Exec(std::string_view sql) override;
  // Lowercase hexadecimal SHA-256 of everything collected so far.
  std::string Hash() const;

 private:
  std::string buffer_;
};

// The library's migrations, in order; a migration's id is its position.
const std::vector<Migration>& Migrations();

// The statement that creates the current face table (the repository drops and
// recreates it to remove every face).
std::string FaceEmbeddingsSql();

class Migrator {
 public:
  // Fails with "received a nil db parameter", "tabrix: Could not connect to db, …"
  // or "tabrix: Could not create migration table: …".
  static Result<std::unique_ptr<Migrator>> New(std::shared_ptr<Pool> db, Repo* repo, std::vector<Migration> list,
                                               utils::Logger log);

  // True when the count check or any comparison failed; the outcome is logged.
  bool Verify();
  // Applies the pending migrations.
  Error migrate();

  Result<std::vector<Migration>> readAppliedMigrations();

 private:
  Migrator(std::shared_ptr<Pool> db, Repo* repo, std::vector<Migration> list, utils::Logger log)
      : db_(std::move(db)), repo_(repo), Migrations_(std::move(list)), Log_(std::move(log)) {}
  Result<int64_t> countApplied();
  Error applyMigration(int64_t id, const Migration& m);
  Error verifyMigration(const Migration& applied, const Migration& listed, int64_t id);

  std::shared_ptr<Pool> db_;
  Repo* repo_;
  std::vector<Migration> Migrations_;
  utils::Logger Log_;
};

inline Result<std::unique_ptr<Migrator>> NewMigrator(std::shared_ptr<Pool> db, Repo* repo,
                                                     std::vector<Migration> list, utils::Logger log) {
  return Migrator::New(std::move(db), repo, std::move(list), std::move(log));
}

}  // namespace vantorelm::db
