// The statement log of the library's connection pool.
//
// `DbLogger` runs statements on the pool and writes one log line per statement
// after it returned: a debug line "🗃️️" normally, the warning
// "🗃️⏱️🐢SLOW️ QUERY" when it took more than 100 whole milliseconds, each with the
// attributes duration, query (the text without its "-- name:" line, lines joined
// by blanks) and args (byte strings shown as their length only, values bound
// to secret columns as the mask). Statements
// inside a transaction do not pass through it. Safe for concurrent use.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/pkg/db/sql.h"
#include "core/pkg/utils/slog.h"

namespace vantorelm::db {

using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;

inline constexpr const char* kQueryLogMessage = "🗃️️";
inline constexpr const char* kSlowQueryLogMessage = "🗃️⏱️🐢SLOW️ QUERY";

// The `query` attribute: the text without its first line, the remaining lines
// joined by single blanks ("" for a one-line text).
std::string StatementLogQuery(std::string_view text);
// Warn above 100 whole milliseconds, debug otherwise.
int StatementLogLevel(std::chrono::nanoseconds elapsed);

// True for the columns whose values never reach the statement log: the share
// link (it carries the share's password after "#") and every column named
// like a secret member of the service's records (api_key, auth_token, ...).
bool IsSecretColumn(std::string_view column);
// One entry per "?" of `sql` in order: true where the placeholder gives a
// secret column its value ("col = ?", "col IS ?", "col LIKE ?", or its place
// in the VALUES of "INSERT INTO t (cols)"). Placeholders it can't tie to a
// column are false.
std::vector<bool> SecretPlaceholders(std::string_view sql);

class DbLogger final : public DBTX {
 public:
  // `clock` measures statements (tests inject one); empty means steady_clock.
  DbLogger(utils::Logger logger, std::shared_ptr<Pool> pool, SteadyClock clock = {});

  Result<ExecResult> ExecContext(const ContextPtr& ctx, std::string_view query, const Binder& args) override;
  Result<PreparedStatement> PrepareContext(const ContextPtr& ctx, std::string_view query) override;
  Result<Rows> QueryContext(const ContextPtr& ctx, std::string_view query, const Binder& args) override;
  Row QueryRowContext(const ContextPtr& ctx, std::string_view query, const Binder& args) override;

 private:
  std::chrono::steady_clock::time_point Now() const;
  void Log(std::chrono::steady_clock::time_point start, std::string_view query, const Binder& args) const;

  utils::Logger logger_;
  PoolRunner runner_;
  SteadyClock clock_;
};

}  // namespace vantorelm::db
