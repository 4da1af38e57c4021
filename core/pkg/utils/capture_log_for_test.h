// A log handler that keeps every record, for tests of what gets logged.
#pragma once

#include <mutex>
#include <vector>

#include "core/pkg/utils/slog.h"

namespace vantorelm::utils::testing {

class CaptureHandler : public LogHandler {
 public:
  bool Enabled(int) const override { return true; }
  void Handle(const LogRecord& r) override {
    std::lock_guard lock(mu_);
    records_.push_back(r);
  }
  std::vector<LogRecord> Records() const {
    std::lock_guard lock(mu_);
    return records_;
  }
  static std::string Attr(const LogRecord& r, std::string_view key) {
    for (const auto& a : r.attrs) {
      if (a.key == key) return a.value.String();
    }
    return "<absent>";
  }

 private:
  mutable std::mutex mu_;
  std::vector<LogRecord> records_;
};

}  // namespace vantorelm::utils::testing
