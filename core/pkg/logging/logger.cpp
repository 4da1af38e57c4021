/*
 * Renders a log record as one line of text, stores warnings and anything above them through the
 * repository if one is attached, and then passes the line to the platform's logger.
 */
#include "core/pkg/logging/logger.h"

namespace vantorelm::logging {
namespace {

// Each attribute brings its own leading space and `Handle` adds another, so "m" with a=1 becomes
// "m  a=1", and "m " without attributes.
std::string AttributeText(const utils::LogAttrs& attrs) {
  std::string out;
  for (const auto& a : attrs) {
    out += ' ';
    out += a.key;
    out += '=';
    out += a.value.String();
  }
  return out;
}

}  // namespace

Handler::Handler(std::shared_ptr<platform::Logger> l, std::shared_ptr<DefaultLeveler> leveler)
    : l_(std::move(l)), leveler_(leveler ? std::move(leveler) : std::make_shared<DefaultLeveler>(utils::kLevelWarn)) {}

bool Handler::Enabled(int level) const { return level >= leveler_->Level(); }

void Handler::Handle(const utils::LogRecord& record) {
  std::string attrs = AttributeText(record.attrs);
  if (enable_db_logging_ && record.level >= utils::kLevelWarn) {
    std::shared_ptr<LogRepo> repo;
    {
      // The copied pointer keeps the repository alive through the insert, even if `SetRepo`
      // replaces it meanwhile.
      std::lock_guard lock(repo_mu_);
      repo = repo_;
    }
    if (repo) {
      // The row carries the time it was stored, not the record's.
      (void)repo->InsertLog(utils::Context::Background(), utils::Time::Now(), record.level, record.message, attrs);
    }
  }
  if (l_) l_->Log(record.level, record.message + " " + attrs);
}

Handler& Handler::WithAttrs(const utils::LogAttrs&) { return *this; }

Handler& Handler::WithGroup(std::string_view) { return *this; }

void Handler::SetRepo(std::shared_ptr<LogRepo> repo) {
  std::lock_guard lock(repo_mu_);
  repo_ = std::move(repo);
}

}  // namespace vantorelm::logging
