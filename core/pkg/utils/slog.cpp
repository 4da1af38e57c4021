/*
 * Turns log calls into records and records into key=value lines. A Logger finds its handler, asks
 * whether the level is enabled, and then builds a record with its own attributes ahead of the
 * call's. The text handler renders that record and writes it under its own lock. Loggers without a
 * handler look up the process-wide default on each call, so replacing it also affects loggers that
 * already exist.
 */
#include "core/pkg/utils/slog.h"

#include <fmt/format.h>

namespace vantorelm::utils {
namespace {

std::mutex g_default_mu;
// The slot is a function-local static, built on first use, so logging during static initialisation
// still finds a handler. Callers hold g_default_mu while they use the returned reference.
std::shared_ptr<LogHandler>& DefaultHandlerSlot() {
  static std::shared_ptr<LogHandler> handler =
      std::make_shared<TextLogHandler>(stderr, std::make_shared<std::atomic<int>>(kLevelInfo));
  return handler;
}

// Returns a copy of the pointer, so a handler replaced by another thread stays alive until the log
// call using it ends.
std::shared_ptr<LogHandler> CurrentDefault() {
  std::lock_guard lock(g_default_mu);
  return DefaultHandlerSlot();
}

// An empty text needs quotes so that the line shows key="" and not a bare key=.
bool NeedsQuoting(std::string_view s) {
  if (s.empty()) return true;
  for (unsigned char c : s) {
    if (c == ' ' || c == '=' || c == '"' || c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

}  // namespace

std::string LogValue::String() const {
  struct Visitor {
    std::string operator()(std::monostate) const { return ""; }
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(int64_t v) const { return std::to_string(v); }
    std::string operator()(uint64_t v) const { return std::to_string(v); }
    std::string operator()(double v) const { return fmt::format("{}", v); }
    std::string operator()(bool v) const { return v ? "true" : "false"; }
    std::string operator()(const Error& e) const { return e ? e.message() : "<nil>"; }
    std::string operator()(Duration d) const { return FormatGoDuration(d); }
    std::string operator()(const Time& t) const { return t.FormatRFC3339Nano(); }
    std::string operator()(Bytes b) const { return fmt::format("[{} bytes]", b.size); }
  };
  return std::visit(Visitor{}, v_);
}

// Names a level after the nearest base at or below it plus the distance: 2 gives "INFO+2". Levels
// under debug have no lower base, so -8 gives "DEBUG-4".
std::string LevelName(int level) {
  auto name = [](const char* base, int delta) {
    return delta == 0 ? std::string(base) : fmt::format("{}{:+d}", base, delta);
  };
  if (level < kLevelInfo) return name("DEBUG", level - kLevelDebug);
  if (level < kLevelWarn) return name("INFO", level - kLevelInfo);
  if (level < kLevelError) return name("WARN", level - kLevelWarn);
  return name("ERROR", level - kLevelError);
}

std::shared_ptr<LogHandler> Logger::handler() const { return handler_ ? handler_ : CurrentDefault(); }

bool Logger::Enabled(int level) const { return handler()->Enabled(level); }

void Logger::LogAttrsVec(int level, std::string_view message, const LogAttrs& attrs) const {
  auto h = handler();
  // Checked before the record is built, so a suppressed message costs no clock read or string
  // copies.
  if (!h->Enabled(level)) return;
  LogRecord r;
  r.time = Time::Now();
  r.level = level;
  r.message = std::string(message);
  r.attrs = attrs_;
  r.attrs.insert(r.attrs.end(), attrs.begin(), attrs.end());
  h->Handle(r);
}

void Logger::Log(int level, std::string_view message, std::initializer_list<LogAttr> attrs) const {
  LogAttrsVec(level, message, LogAttrs(attrs));
}

Logger Logger::With(std::initializer_list<LogAttr> attrs) const {
  LogAttrs all = attrs_;
  all.insert(all.end(), attrs.begin(), attrs.end());
  // Passes handler_ on as it is, even when null, so a logger derived from the default one keeps
  // following later replacements.
  return Logger(handler_, std::move(all));
}

Logger DefaultLogger() { return Logger(); }

void SetDefaultLogger(std::shared_ptr<LogHandler> handler) {
  std::lock_guard lock(g_default_mu);
  DefaultHandlerSlot() = std::move(handler);
}

std::string QuoteLogValue(std::string_view s) {
  if (!NeedsQuoting(s)) return std::string(s);
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          // Bytes from 0x80 up pass unchanged, which keeps UTF-8 text readable.
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

TextLogHandler::TextLogHandler(FILE* out, std::shared_ptr<std::atomic<int>> min_level, bool with_time)
    : out_(out), min_level_(std::move(min_level)), with_time_(with_time) {}

bool TextLogHandler::Enabled(int level) const { return level >= min_level_->load(std::memory_order_relaxed); }

std::string TextLogHandler::Format(const LogRecord& record, bool with_time) {
  std::string line;
  if (with_time) {
    line += "time=";
    line += record.time.FormatRFC3339Nano();
    line += ' ';
  }
  line += "level=";
  line += LevelName(record.level);
  line += " msg=";
  line += QuoteLogValue(record.message);
  for (const LogAttr& a : record.attrs) {
    line += ' ';
    line += QuoteLogValue(a.key);
    line += '=';
    line += QuoteLogValue(a.value.String());
  }
  return line;
}

void TextLogHandler::Handle(const LogRecord& record) {
  std::string line = Format(record, with_time_);
  line += '\n';
  // Formatting is done before the lock is taken; the lock covers just the write and flush, so
  // lines from several threads don't mix.
  std::lock_guard lock(mu_);
  fwrite(line.data(), 1, line.size(), out_);
  fflush(out_);
}

}  // namespace vantorelm::utils
