/*
 * Checks the closed flag and starts the thread under one lock; joins run outside it, so running
 * work can still call `Go`.
 */
#include "core/pkg/viewmodels/threads.h"

namespace vantorelm::viewmodels {

bool TaskThreads::Go(std::function<void()> work) {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  threads_.Go(std::move(work));
  return true;
}

void TaskThreads::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  threads_.JoinAll();
}

void TaskThreads::Wait() { threads_.JoinAll(); }

}  // namespace vantorelm::viewmodels
