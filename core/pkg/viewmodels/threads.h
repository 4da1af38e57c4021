// Threads that view models and the hub start for work that must not run on the
// caller's thread (search-bar, receive-share and create-album events, settings
// callbacks). Each belongs to one `TaskThreads`, which joins every thread it
// started on `Close` or destruction, so none outlives the objects it uses.
// A fault inside the work is logged and ends that thread normally. Safe for
// concurrent use.
#pragma once

#include <functional>
#include <mutex>

#include "core/pkg/utils/owned_threads.h"

namespace vantorelm::viewmodels {

class TaskThreads {
 public:
  TaskThreads() = default;
  ~TaskThreads() { Close(); }
  TaskThreads(const TaskThreads&) = delete;
  TaskThreads& operator=(const TaskThreads&) = delete;

  // Runs `work` on a new thread; false (and nothing runs) after `Close`.
  bool Go(std::function<void()> work);
  // Refuses new work and joins every thread started so far. A thread of this
  // owner that calls it is not waited for (it is on its way out already).
  void Close();
  // Joins every thread started so far without refusing new work (tests).
  void Wait();

 private:
  // Held while work is added, so `Close` can't miss a thread that passed the
  // closed check.
  std::mutex mu_;
  bool closed_ = false;
  utils::OwnedThreads threads_;
};

}  // namespace vantorelm::viewmodels
