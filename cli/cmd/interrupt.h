// What the command line does when the user interrupts it (SIGINT, SIGTERM).
//
// `Interrupts` is made once by `Execute` before the command runs and lives as
// long as it. The first signal ends the context it hands out, so a command
// that works under that context (a maintenance task, an export) stops at its
// next check, reports it and closes the library; a command still running
// after a short grace, or a second signal, ends the process the way the
// signal itself would. The program takes these signals also when its
// starter ignored them (a background job of a script): a user who sends one
// to the process wants it to stop. One instance per process; the watcher
// thread it owns ends with it.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>

#include "core/pkg/utils/context.h"
#include "core/pkg/utils/owned_threads.h"

namespace vantorelm::cli {

// How long an interrupted command may take to end by itself.
inline constexpr auto kInterruptGrace = std::chrono::seconds(5);

class Interrupts {
 public:
  Interrupts();
  ~Interrupts();
  Interrupts(const Interrupts&) = delete;
  Interrupts& operator=(const Interrupts&) = delete;

  // Ends at the first SIGINT or SIGTERM.
  const utils::ContextPtr& ctx() const { return ctx_; }
  // The signal that ended it; 0 before.
  int Signal() const { return signal_.load(); }

 private:
  void Watch();

  utils::ContextPtr ctx_;
  utils::CancelFunc cancel_;
  std::atomic<int> signal_{0};
  int pipe_[2] = {-1, -1};
  utils::OwnedThreads threads_;
};

// The exit status of a command that `signal` interrupted: 128 + its number,
// as a shell reports a program the signal ended.
inline int InterruptedStatus(int signal) { return 128 + signal; }

}  // namespace vantorelm::cli
