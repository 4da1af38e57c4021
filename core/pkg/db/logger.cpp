/*
 * Runs statements on the pool, times them and logs each with its text and arguments, masking
 * values bound to secret columns. To find those values the SQL is cut into tokens, and a walk over
 * the tokens ties each placeholder to an INSERT column or to the column it is compared with. The
 * resulting flags go along when the arguments are rendered. The tokenizer is no SQL parser: it
 * knows just enough structure for this matching. Exec and query calls are logged whether they
 * succeed or fail; preparing a statement is passed on without a line.
 */
#include "core/pkg/db/logger.h"

#include <cctype>

#include "core/pkg/api/json_fields.h"
#include "core/pkg/utils/strings.h"

namespace vantorelm::db {

namespace {

// The pieces of an SQL text that tie placeholders to columns; literals,
// quoted names and comments are skipped whole so that a "?" inside them
// counts for nothing.
struct Token {
  enum Kind { kWord, kPlaceholder, kPunct, kOther } kind;
  // A view into the statement, so tokens must not outlive the SQL text.
  std::string_view text;
};

std::vector<Token> Tokenize(std::string_view sql) {
  std::vector<Token> out;
  size_t i = 0;
  auto word_char = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
  while (i < sql.size()) {
    char c = sql[i];
    if (std::isspace(static_cast<unsigned char>(c))) {
      ++i;
    } else if (c == '-' && i + 1 < sql.size() && sql[i + 1] == '-') {
      // A comment without a newline runs to the end of the text.
      size_t nl = sql.find('\n', i);
      i = nl == std::string_view::npos ? sql.size() : nl + 1;
    } else if (c == '\'' || c == '"' || c == '`' || c == '[') {
      // Only "[" closes with a different character. A doubled quote, as in 'it''s', comes out as
      // two neighbouring literals, so its content still stays hidden. A quote that is never closed
      // swallows the rest of the text.
      char close = c == '[' ? ']' : c;
      size_t end = sql.find(close, i + 1);
      if (end == std::string_view::npos) end = sql.size();
      // A quoted name is still a name ("share_link" = ?).
      Token::Kind kind = c == '\'' ? Token::kOther : Token::kWord;
      out.push_back({kind, sql.substr(i + 1, end - i - 1)});
      i = end + 1;
    } else if (c == '?') {
      // The digits of a numbered placeholder such as "?12" belong to it and don't become a word of
      // their own.
      size_t j = i + 1;
      while (j < sql.size() && std::isdigit(static_cast<unsigned char>(sql[j]))) ++j;
      out.push_back({Token::kPlaceholder, sql.substr(i, j - i)});
      i = j;
    } else if (word_char(c)) {
      // Keywords and numbers come out as kWord too; telling them from column names is left to the
      // callers.
      size_t j = i;
      while (j < sql.size() && word_char(sql[j])) ++j;
      out.push_back({Token::kWord, sql.substr(i, j - i)});
      i = j;
    } else {
      // Two-character operators stay one token.
      size_t n = 1;
      // ColumnBefore steps back over exactly one token for the operator, so "col <= ?" would lose
      // its column if "<=" were split.
      if (i + 1 < sql.size()) {
        std::string_view two = sql.substr(i, 2);
        if (two == "<=" || two == ">=" || two == "<>" || two == "!=" || two == "==" || two == "||") n = 2;
      }
      out.push_back({Token::kPunct, sql.substr(i, n)});
      i += n;
    }
  }
  return out;
}

bool IsWord(const Token& t, std::string_view w) { return t.kind == Token::kWord && utils::EqualFoldAscii(t.text, w); }

bool IsComparison(const Token& t) {
  if (t.kind == Token::kPunct) {
    return t.text == "=" || t.text == "==" || t.text == "<>" || t.text == "!=" || t.text == "<" || t.text == ">" ||
           t.text == "<=" || t.text == ">=";
  }
  return IsWord(t, "IS") || IsWord(t, "LIKE") || IsWord(t, "GLOB");
}

// The column the placeholder at `at` is compared with or assigned to:
// "[alias.]col <op> ?", also "col IS NOT ?" and "col NOT LIKE ?".
std::string_view ColumnBefore(const std::vector<Token>& tokens, size_t at) {
  // Walks backwards from the placeholder. For "s.share_link IS NOT ?" it steps over NOT, then IS,
  // and returns share_link; the alias and dot before it are not looked at. For "LIMIT ?" no
  // comparison precedes the placeholder, so the result is empty.
  size_t k = at;
  if (k > 0 && IsWord(tokens[k - 1], "NOT")) --k;
  if (k == 0 || !IsComparison(tokens[k - 1])) return {};
  --k;
  // This NOT stands between the column and its operator, as in "col NOT LIKE ?"; the one above
  // follows IS.
  if (k > 0 && IsWord(tokens[k - 1], "NOT")) --k;
  if (k == 0 || tokens[k - 1].kind != Token::kWord) return {};
  return tokens[k - 1].text;
}

}  // namespace

bool IsSecretColumn(std::string_view column) {
  if (utils::EqualFoldAscii(column, "share_link")) return true;
  // Column names are the snake_case forms of the record members.
  return utils::IsSecretMember(column);
}

// For "INSERT INTO t (id, api_key) VALUES (?, ?) ON CONFLICT (id) DO UPDATE SET api_key = ?" the
// result is false, true, true: the first two are found by their position in the row, the last by
// looking back from the placeholder.
std::vector<bool> SecretPlaceholders(std::string_view sql) {
  std::vector<Token> tokens = Tokenize(sql);
  std::vector<bool> out;
  // The column list of an INSERT and where its VALUES stand.
  std::vector<std::string_view> insert_columns;
  bool in_values = false;
  int depth = 0;
  size_t item = 0;
  for (size_t i = 0; i < tokens.size(); ++i) {
    const Token& t = tokens[i];
    if (IsWord(t, "INTO") && i + 2 < tokens.size() && tokens[i + 1].kind == Token::kWord &&
        tokens[i + 2].text == "(") {
      insert_columns.clear();
      size_t j = i + 3;
      for (; j < tokens.size() && tokens[j].text != ")"; ++j) {
        if (tokens[j].kind == Token::kWord) insert_columns.push_back(tokens[j].text);
      }
      // Leaves i on the closing parenthesis, which the loop then steps over, so the column list
      // never counts towards depth.
      i = j;
      continue;
    }
    if (IsWord(t, "VALUES") && !insert_columns.empty()) {
      in_values = true;
      depth = 0;
      continue;
    }
    if (in_values) {
      if (t.text == "(") {
        // Each row of a multi-row VALUES starts again at the first column.
        if (++depth == 1) item = 0;
      } else if (t.text == ")") {
        --depth;
      } else if (t.text == "," && depth == 1) {
        ++item;
      } else if (depth == 0 && t.text != ",") {
        in_values = false;  // past the last row of values
      }
    }
    if (t.kind != Token::kPlaceholder) continue;
    std::string_view column;
    if (in_values && depth >= 1 && item < insert_columns.size()) {
      column = insert_columns[item];
    } else {
      // Outside a VALUES row, for instance in a SET or WHERE clause, the column is found from the
      // tokens before the placeholder.
      column = ColumnBefore(tokens, i);
    }
    out.push_back(!column.empty() && IsSecretColumn(column));
  }
  return out;
}

// "-- name: X\nSELECT 1\nFROM t" becomes "SELECT 1 FROM t". A statement written on a single line
// is therefore logged with an empty query.
std::string StatementLogQuery(std::string_view text) {
  auto nl = text.find('\n');
  if (nl == std::string_view::npos) return "";
  std::string out;
  out.reserve(text.size() - nl);
  for (char c : text.substr(nl + 1)) out += c == '\n' ? ' ' : c;
  return out;
}

int StatementLogLevel(std::chrono::nanoseconds elapsed) {
  // The cast cuts off fractions: 100.9 ms counts as 100 and stays at debug, 101 ms is a warning.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  return ms > 100 ? utils::kLevelWarn : utils::kLevelDebug;
}

DbLogger::DbLogger(utils::Logger logger, std::shared_ptr<Pool> pool, SteadyClock clock)
    : logger_(std::move(logger)), runner_(std::move(pool)), clock_(std::move(clock)) {}

std::chrono::steady_clock::time_point DbLogger::Now() const {
  return clock_ ? clock_() : std::chrono::steady_clock::now();
}

void DbLogger::Log(std::chrono::steady_clock::time_point start, std::string_view query, const Binder& args) const {
  // Taken first, so the cost of preparing the log line isn't counted as statement time.
  auto elapsed = Now() - start;
  int level = StatementLogLevel(elapsed);
  // Building the attributes costs more than most statements: skip it when the
  // line would be dropped anyway.
  if (!logger_.Enabled(level)) return;
  logger_.Log(level, level == utils::kLevelWarn ? kSlowQueryLogMessage : kQueryLogMessage,
              {{"duration", std::chrono::duration_cast<utils::Duration>(elapsed)},
               {"query", StatementLogQuery(query)},
               {"args", args.Render(ArgMask{SecretPlaceholders(query), api::kSecretMask})}});
}

Result<ExecResult> DbLogger::ExecContext(const ContextPtr& ctx, std::string_view query, const Binder& args) {
  auto start = Now();
  auto res = runner_.ExecContext(ctx, query, args);
  // Logged before the result is looked at, so a failed statement gets its line too; the line
  // itself doesn't carry the error.
  Log(start, query, args);
  return res;
}

Result<PreparedStatement> DbLogger::PrepareContext(const ContextPtr& ctx, std::string_view query) {
  return runner_.PrepareContext(ctx, query);
}

Result<Rows> DbLogger::QueryContext(const ContextPtr& ctx, std::string_view query, const Binder& args) {
  auto start = Now();
  // The measured time ends when the cursor is returned; reading its rows afterwards is not
  // included.
  auto res = runner_.QueryContext(ctx, query, args);
  Log(start, query, args);
  return res;
}

Row DbLogger::QueryRowContext(const ContextPtr& ctx, std::string_view query, const Binder& args) {
  auto start = Now();
  auto rows = runner_.QueryContext(ctx, query, args);
  Log(start, query, args);
  // The return type has no error of its own, so a failed query travels inside the Row.
  if (!rows) return Row(rows.error());
  return Row(std::move(*rows));
}

}  // namespace vantorelm::db
