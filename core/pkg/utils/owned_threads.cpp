/*
 * Owns threads paired with done flags, joining finished ones along the way and the rest in
 * JoinAll, which the destructor also calls. Go passes its new thread to Adopt, which stores it and
 * then reaps. The mutex guards only the list; joins run outside it, so a thread that is ending can
 * still call in.
 */
#include "core/pkg/utils/owned_threads.h"

#include <utility>

#include "core/pkg/utils/recover.h"

namespace vantorelm::utils {

OwnedThreads::~OwnedThreads() { JoinAll(); }

void OwnedThreads::ReapLocked(std::vector<std::thread>& finished) {
  for (auto it = threads_.begin(); it != threads_.end();) {
    // An entry without a flag is left for JoinAll.
    if (it->done && it->done->load()) {
      finished.push_back(std::move(it->thread));
      it = threads_.erase(it);
    } else {
      ++it;
    }
  }
}

void OwnedThreads::Go(std::function<void()> fn) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread t([fn = std::move(fn), done] {
    RunRecovered(fn);
    // Set last, so a Reap called from within fn does not join its own thread.
    done->store(true);
  });
  Adopt(std::move(t), std::move(done));
}

void OwnedThreads::Adopt(std::thread thread, std::shared_ptr<const std::atomic<bool>> done) {
  {
    std::lock_guard lock(mu_);
    threads_.push_back(Entry{std::move(thread), std::move(done)});
  }
  Reap();
}

void OwnedThreads::Reap() {
  std::vector<std::thread> finished;
  {
    std::lock_guard lock(mu_);
    ReapLocked(finished);
  }
  for (auto& t : finished) {
    if (t.joinable()) t.join();
  }
}

void OwnedThreads::JoinAll() {
  // Repeats because a thread being joined may add others.
  for (;;) {
    std::vector<Entry> taken;
    {
      std::lock_guard lock(mu_);
      taken.swap(threads_);
    }
    if (taken.empty()) return;
    for (auto& e : taken) {
      if (!e.thread.joinable()) continue;
      // A thread cannot join itself, so it is detached.
      if (e.thread.get_id() == std::this_thread::get_id()) {
        e.thread.detach();
      } else {
        e.thread.join();
      }
    }
  }
}

size_t OwnedThreads::Count() const {
  std::lock_guard lock(mu_);
  return threads_.size();
}

}  // namespace vantorelm::utils
