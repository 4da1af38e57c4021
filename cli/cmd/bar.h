// A progress sink that writes one line per change: "[finished/total] action: message".
// Called from the thread of the operation that reports progress; holds no lock.
#pragma once

#include <string>

#include "core/pkg/core/interface.h"

namespace vantorelm::cli {

class TerminalProgressBar : public core::AsyncTaskObserver {
 public:
  TerminalProgressBar(bool quiet, std::string action) : quiet_(quiet), action_(std::move(action)) {}
  // With quiet set nothing is printed and nothing is stored.
  void SetTotal(int total) override;
  void SetFinished(int finished) override;
  void SetMessage(const std::string& message) override;
  void Close() {}

 private:
  void Show() const;
  bool quiet_;
  std::string action_;
  int total_ = 0;
  int finished_ = 0;
  std::string message_;
};

}  // namespace vantorelm::cli
