// A guard that runs one background job at a time.
//
// The core facade keeps its sync, index and upload tasks in one guard each:
// `Go` starts the job on a thread of its own unless it already runs (then the
// request is ignored and the running job keeps its context). `Cancel` ends the
// running job's context; `Wait` blocks until it has returned. Destroying the
// guard cancels the job and joins its thread. A fault inside the job is logged
// and ends the run normally. All operations are safe for concurrent use; the
// job runs outside the guard's lock and must not call `Wait` on its own guard.
#pragma once

#include <functional>
#include <memory>

#include "core/pkg/utils/context.h"

namespace vantorelm::utils {

class ReentrantGuard {
 public:
  using Job = std::function<void(const ContextPtr&)>;

  explicit ReentrantGuard(Job f);
  ~ReentrantGuard();
  ReentrantGuard(const ReentrantGuard&) = delete;
  ReentrantGuard& operator=(const ReentrantGuard&) = delete;

  // Starts the job with a context derived from `ctx` unless it runs.
  void Go(const ContextPtr& ctx);
  bool IsRunning() const;
  // Returns when no job runs (at once when idle).
  void Wait() const;
  // Ends the running job's context; nothing when idle.
  void Cancel();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

std::unique_ptr<ReentrantGuard> NewReentrantGuard(ReentrantGuard::Job f);

}  // namespace vantorelm::utils
