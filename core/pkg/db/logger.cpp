#include "core/pkg/db/logger.h"

namespace vantorelm::db {

std::string StatementLogQuery(std::string_view text) {
  auto nl = text.find('\n');
  if (nl == std::string_view::npos) return "";
  std::string out;
  out.reserve(text.size() - nl);
  for (char c : text.substr(nl + 1)) out += c == '\n' ? ' ' : c;
  return out;
}

int StatementLogLevel(std::chrono::nanoseconds elapsed) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  return ms > 100 ? utils::kLevelWarn : utils::kLevelDebug;
}

DbLogger::DbLogger(utils::Logger logger, std::shared_ptr<Pool> pool, SteadyClock clock)
    : logger_(std::move(logger)), runner_(std::move(pool)), clock_(std::move(clock)) {}

std::chrono::steady_clock::time_point DbLogger::Now() const {
  return clock_ ? clock_() : std::chrono::steady_clock::now();
}

void DbLogger::Log(std::chrono::steady_clock::time_point start, std::string_view query, const Binder& args) const {
  auto elapsed = Now() - start;
  int level = StatementLogLevel(elapsed);
  // Building the attributes costs more than most statements: skip it when the
  // line would be dropped anyway.
  if (!logger_.Enabled(level)) return;
  logger_.Log(level, level == utils::kLevelWarn ? kSlowQueryLogMessage : kQueryLogMessage,
              {{"duration", std::chrono::duration_cast<utils::Duration>(elapsed)},
               {"query", StatementLogQuery(query)},
               {"args", args.Render()}});
}

Result<ExecResult> DbLogger::ExecContext(const ContextPtr& ctx, std::string_view query, const Binder& args) {
  auto start = Now();
  auto res = runner_.ExecContext(ctx, query, args);
  Log(start, query, args);
  return res;
}

Result<PreparedStatement> DbLogger::PrepareContext(const ContextPtr& ctx, std::string_view query) {
  return runner_.PrepareContext(ctx, query);
}

Result<Rows> DbLogger::QueryContext(const ContextPtr& ctx, std::string_view query, const Binder& args) {
  auto start = Now();
  auto res = runner_.QueryContext(ctx, query, args);
  Log(start, query, args);
  return res;
}

Row DbLogger::QueryRowContext(const ContextPtr& ctx, std::string_view query, const Binder& args) {
  auto start = Now();
  auto rows = runner_.QueryContext(ctx, query, args);
  Log(start, query, args);
  if (!rows) return Row(rows.error());
  return Row(std::move(*rows));
}

}  // namespace vantorelm::db
