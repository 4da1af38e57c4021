#include "core/pkg/viewmodels/threads.h"

#include "core/pkg/utils/recover.h"

namespace vantorelm::viewmodels {

bool TaskThreads::Go(std::function<void()> work) {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  ReapLocked();
  // The thread touches only its own flag, never the owner: an owner closed
  // from one of its own threads may be gone when that thread ends.
  auto done = std::make_shared<std::atomic<bool>>(false);
  tasks_.push_back(Task{std::thread([done, work = std::move(work)] {
                          utils::RunRecovered(work);
                          done->store(true);
                        }),
                        done});
  return true;
}

void TaskThreads::ReapLocked() {
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (it->done->load()) {
      it->thread.join();  // it only has to return
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
}

void TaskThreads::JoinAll() {
  // Threads may start more threads while we wait: repeat until none is left.
  for (;;) {
    std::list<Task> tasks;
    {
      std::lock_guard lock(mu_);
      tasks.swap(tasks_);
    }
    if (tasks.empty()) return;
    for (auto& t : tasks) {
      if (t.thread.get_id() == std::this_thread::get_id()) {
        t.thread.detach();
      } else {
        t.thread.join();
      }
    }
  }
}

void TaskThreads::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  JoinAll();
}

void TaskThreads::Wait() { JoinAll(); }

}  // namespace vantorelm::viewmodels
