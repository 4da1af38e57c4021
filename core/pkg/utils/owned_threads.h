// Threads that belong to an owner and are joined before it goes away.
//
// Work that may outlive the call that started it (a task the caller stopped
// waiting for, a logout that waits for background tasks to end) runs on a
// thread kept here instead of a detached one, so its owner can join it before
// the objects the work uses are freed. Threads that have ended are joined and
// dropped whenever a new one is added. Safe for concurrent use; `JoinAll` from
// one of the kept threads skips that thread.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace vantorelm::utils {

class OwnedThreads {
 public:
  OwnedThreads() = default;
  ~OwnedThreads();
  OwnedThreads(const OwnedThreads&) = delete;
  OwnedThreads& operator=(const OwnedThreads&) = delete;

  // Runs `fn` on a kept thread; a fault inside it is logged and ends it.
  void Go(std::function<void()> fn);
  // Keeps a running thread; `done` turns true when its work has ended.
  void Adopt(std::thread thread, std::shared_ptr<const std::atomic<bool>> done);
  // Joins every kept thread (waiting for each to end); the calling thread, if
  // kept, is left to end by itself.
  void JoinAll();
  // Joins and drops the kept threads whose work has ended, without waiting
  // for the others; a kept thread may call it on its way out.
  void Reap();
  // Kept threads that have not been joined yet (ended or not).
  size_t Count() const;

 private:
  struct Entry {
    std::thread thread;
    std::shared_ptr<const std::atomic<bool>> done;
  };
  void ReapLocked(std::vector<std::thread>& finished);

  mutable std::mutex mu_;
  std::vector<Entry> threads_;
};

}  // namespace vantorelm::utils
