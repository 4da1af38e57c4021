// A bounded last-in-first-out queue: takers get the newest element first and,
// when the queue is full, the oldest element makes room for a new one.
//
// The cache fetcher queues representation requests in it, so that the picture
// the user looks at now is fetched before the ones scrolled past. Safe for
// concurrent use by any number of pushers and takers.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

namespace vantorelm::cache {

template <typename T>
class LIFOQueue {
 public:
  // `max_size` below 1 counts as 1.
  explicit LIFOQueue(size_t max_size) : maxSize_(max_size < 1 ? 1 : max_size) {}

  // Appends `item`. Returns the element that was dropped instead: the oldest
  // one when the queue was full, or `item` itself when the queue is closed.
  std::optional<T> Push(T item) {
    std::optional<T> dropped;
    {
      std::lock_guard lock(mu_);
      if (closed_) return item;
      if (items_.size() >= maxSize_) {
        dropped = std::move(items_.front());
        items_.pop_front();
      }
      items_.push_back(std::move(item));
    }
    cond_.notify_one();
    return dropped;
  }

  // The newest element; waits while the queue is empty and open. Empty and
  // closed gives none.
  std::optional<T> Pop() {
    std::unique_lock lock(mu_);
    while (items_.empty() && !closed_) {
      emptyCond_.notify_all();
      cond_.wait(lock);
    }
    if (items_.empty()) {
      emptyCond_.notify_all();
      return std::nullopt;
    }
    T item = std::move(items_.back());
    items_.pop_back();
    return item;
  }

  // Closes for good: later pushes are dropped, queued elements are still
  // handed out, and every waiter wakes.
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cond_.notify_all();
    emptyCond_.notify_all();
  }

  // Waits while the queue holds elements and is open.
  void WaitForEmpty() {
    std::unique_lock lock(mu_);
    emptyCond_.wait(lock, [&] { return items_.empty() || closed_; });
  }

  size_t Len() {
    std::lock_guard lock(mu_);
    return items_.size();
  }

 private:
  std::deque<T> items_;  // oldest first
  std::mutex mu_;
  std::condition_variable cond_;
  std::condition_variable emptyCond_;
  bool closed_ = false;
  size_t maxSize_;
};

}  // namespace vantorelm::cache
