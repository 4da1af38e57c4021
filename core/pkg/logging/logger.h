// The process's minimum log level and the log back end that writes through the
// host platform.
//
// `DefaultLeveler` holds the one minimum level of the process: the command line
// sets it from its flag, the core lowers it for debugging; every log call reads
// it (atomically, no lock). `Handler` is a `utils::LogHandler` that renders each
// record as "message  key=value key=value" for the platform's `Logger` and, once
// a repository is attached, also stores warnings and errors as log rows. The
// handler is used only when a front end brings no logger of its own. Both are
// safe for concurrent use; the handler's one lock guards only the repository
// pointer and is never held while a row is stored.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/pkg/platform/logger.h"
#include "core/pkg/utils/context.h"
#include "core/pkg/utils/datetime.h"
#include "core/pkg/utils/error.h"
#include "core/pkg/utils/slog.h"

namespace vantorelm::logging {

class DefaultLeveler {
 public:
  explicit DefaultLeveler(int level = utils::kLevelWarn) : level_(level) {}
  int Level() const { return level_.load(std::memory_order_relaxed); }
  void SetLevel(int level) { level_.store(level, std::memory_order_relaxed); }

 private:
  std::atomic<int> level_;
};

// Where log rows go: the library repository implements it.
class LogRepo {
 public:
  virtual ~LogRepo() = default;
  // Appends one row; `attributes` is the rendered attribute text.
  virtual utils::Error InsertLog(const utils::ContextPtr& ctx, utils::Time time, int level,
                                 std::string_view message, std::string_view attributes) = 0;
};

class Handler : public utils::LogHandler {
 public:
  // A null `leveler` means a new one at warn. Database logging is on, no
  // repository is attached.
  Handler(std::shared_ptr<platform::Logger> l, std::shared_ptr<DefaultLeveler> leveler);

  // True when `level` is at or above the leveler's level.
  bool Enabled(int level) const override;
  // Renders the record and hands it to the platform's logger; warnings and
  // errors are also stored when a repository is attached (a failing write is
  // ignored). Never fails.
  void Handle(const utils::LogRecord& record) override;

  // Attributes and groups of derived loggers are not kept: both return this
  // handler unchanged.
  Handler& WithAttrs(const utils::LogAttrs& attrs);
  Handler& WithGroup(std::string_view name);

  // Attaches the repository; safe while other threads log.
  void SetRepo(std::shared_ptr<LogRepo> repo);

  const std::shared_ptr<DefaultLeveler>& leveler() const { return leveler_; }

 private:
  std::shared_ptr<platform::Logger> l_;
  std::shared_ptr<DefaultLeveler> leveler_;
  // A mutex, not std::atomic<std::shared_ptr>: libstdc++ 12 releases that
  // atomic's internal lock with relaxed ordering, so a store and a load on two
  // threads are not ordered for ThreadSanitizer (nor, strictly, by the model).
  mutable std::mutex repo_mu_;
  std::shared_ptr<LogRepo> repo_;
  bool enable_db_logging_ = true;
};

}  // namespace vantorelm::logging
