// The process's structured logger: a message plus key=value attributes at a
// signed level (trace -8, debug -4, info 0, warn 4, error 8).
//
// `Logger` is a cheap handle over a `LogHandler`; the back end can be replaced
// (the command line writes key=value text to standard output, the core may log
// through the host platform). One process-wide default logger exists
// (`DefaultLogger`/`SetDefaultLogger`). Loggers and the text handler are safe for
// concurrent use. Byte-string attributes render as their length, so key
// material never reaches a log line by accident.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/pkg/utils/datetime.h"
#include "core/pkg/utils/error.h"

namespace vantorelm::utils {

enum LogLevel : int {
  kLevelTrace = -8,
  kLevelDebug = -4,
  kLevelInfo = 0,
  kLevelWarn = 4,
  kLevelError = 8,
};

// Byte strings in attributes: rendered as their length only.
struct Bytes {
  size_t size = 0;
};

class LogValue {
 public:
  using Storage = std::variant<std::monostate, std::string, int64_t, uint64_t, double, bool, Error, Duration, Time, Bytes>;
  LogValue() = default;
  LogValue(const char* s) : v_(std::string(s ? s : "")) {}
  LogValue(std::string s) : v_(std::move(s)) {}
  LogValue(std::string_view s) : v_(std::string(s)) {}
  LogValue(bool b) : v_(b) {}
  LogValue(int i) : v_(static_cast<int64_t>(i)) {}
  LogValue(long i) : v_(static_cast<int64_t>(i)) {}
  LogValue(long long i) : v_(static_cast<int64_t>(i)) {}
  LogValue(unsigned i) : v_(static_cast<uint64_t>(i)) {}
  LogValue(unsigned long i) : v_(static_cast<uint64_t>(i)) {}
  LogValue(unsigned long long i) : v_(static_cast<uint64_t>(i)) {}
  LogValue(double d) : v_(d) {}
  LogValue(float f) : v_(static_cast<double>(f)) {}
  LogValue(Error e) : v_(std::move(e)) {}
  template <typename Rep, typename Period>
  LogValue(std::chrono::duration<Rep, Period> d) : v_(std::chrono::duration_cast<Duration>(d)) {}
  LogValue(Time t) : v_(t) {}
  LogValue(Bytes b) : v_(b) {}

  const Storage& storage() const { return v_; }
  // The value's text form ("<nil>" for an empty error, "[N bytes]" for bytes).
  std::string String() const;

 private:
  Storage v_;
};

struct LogAttr {
  std::string key;
  LogValue value;
};

using LogAttrs = std::vector<LogAttr>;

struct LogRecord {
  Time time;
  int level = kLevelInfo;
  std::string message;
  LogAttrs attrs;
};

class LogHandler {
 public:
  virtual ~LogHandler() = default;
  virtual bool Enabled(int level) const = 0;
  virtual void Handle(const LogRecord& record) = 0;
};

// The level names of the text form: "DEBUG", "INFO", "WARN", "ERROR", with an
// offset for levels between them ("DEBUG+2", "ERROR+8").
std::string LevelName(int level);

class Logger {
 public:
  // A logger over the process-wide default handler at the time of each call.
  Logger() = default;
  explicit Logger(std::shared_ptr<LogHandler> handler, LogAttrs attrs = {})
      : handler_(std::move(handler)), attrs_(std::move(attrs)) {}

  void Log(int level, std::string_view message, std::initializer_list<LogAttr> attrs = {}) const;
  void LogAttrsVec(int level, std::string_view message, const LogAttrs& attrs) const;
  void Trace(std::string_view m, std::initializer_list<LogAttr> a = {}) const { Log(kLevelTrace, m, a); }
  void Debug(std::string_view m, std::initializer_list<LogAttr> a = {}) const { Log(kLevelDebug, m, a); }
  void Info(std::string_view m, std::initializer_list<LogAttr> a = {}) const { Log(kLevelInfo, m, a); }
  void Warn(std::string_view m, std::initializer_list<LogAttr> a = {}) const { Log(kLevelWarn, m, a); }
  void Error(std::string_view m, std::initializer_list<LogAttr> a = {}) const { Log(kLevelError, m, a); }

  bool Enabled(int level) const;
  // A logger whose records carry these attributes first.
  Logger With(std::initializer_list<LogAttr> attrs) const;
  std::shared_ptr<LogHandler> handler() const;

 private:
  std::shared_ptr<LogHandler> handler_;
  LogAttrs attrs_;
};

// The process-wide logger. Until replaced it writes text at info level to stderr.
Logger DefaultLogger();
void SetDefaultLogger(std::shared_ptr<LogHandler> handler);

// Writes "time=... level=INFO msg=... key=value ..." lines, one per record, to a
// FILE* (standard output on the command line). Values with blanks, quotes, '='
// or control characters are quoted.
class TextLogHandler : public LogHandler {
 public:
  // `min_level` is read on every call, so the owner may lower or raise it.
  TextLogHandler(FILE* out, std::shared_ptr<std::atomic<int>> min_level, bool with_time = true);
  bool Enabled(int level) const override;
  void Handle(const LogRecord& record) override;

  // The line without its trailing newline (exposed for tests and other sinks).
  static std::string Format(const LogRecord& record, bool with_time);

 private:
  FILE* out_;
  std::shared_ptr<std::atomic<int>> min_level_;
  bool with_time_;
  std::mutex mu_;
};

// Text form of a value in key=value output: quoted when it needs to be.
std::string QuoteLogValue(std::string_view s);

}  // namespace vantorelm::utils
