// Cancellation and deadlines for long operations.
//
// A `Context` is a shared token: cancelling it (or reaching its deadline) ends it
// and every context derived from it. Long operations take a `ContextPtr` first and
// check `Err()`, wait on it with `WaitFor`, or register an `OnCancel` callback
// (HTTP transfers, child processes, pools). Safe for concurrent use; callbacks run
// on the thread that ends the context (or the deadline thread) and must not block.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "core/pkg/utils/error.h"

namespace vantorelm::utils {

class Context;
class OwnedThreads;
using ContextPtr = std::shared_ptr<Context>;
using CancelFunc = std::function<void()>;

class Context : public std::enable_shared_from_this<Context> {
 public:
  using Clock = std::chrono::steady_clock;

  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // The root context: never ends.
  static ContextPtr Background();

  // Empty until the context ends; then kErrCanceled or kErrDeadlineExceeded.
  Error Err() const;
  bool Done() const { return static_cast<bool>(Err()); }

  // Blocks until the context ends or `d` passes; true when it ended.
  bool WaitFor(std::chrono::nanoseconds d) const;
  // Blocks until the context ends.
  void Wait() const;

  // The deadline of this context or its nearest ancestor with one.
  std::optional<Clock::time_point> Deadline() const;

  // Runs `fn` once when the context ends (at once when it has ended already).
  // The returned id unregisters it; unregistering after it ran is harmless.
  uint64_t OnCancel(std::function<void()> fn);
  void RemoveOnCancel(uint64_t id);

  // The owner of threads that work for this context and may go on after it
  // ended (see WithThreadOwner); none unless an ancestor was given one.
  const std::shared_ptr<OwnedThreads>& ThreadOwner() const { return thread_owner_; }

 private:
  friend std::pair<ContextPtr, CancelFunc> WithCancel(const ContextPtr& parent);
  friend std::pair<ContextPtr, CancelFunc> WithDeadline(const ContextPtr& parent, Clock::time_point deadline);
  friend std::pair<ContextPtr, CancelFunc> WithThreadOwner(const ContextPtr& parent,
                                                           std::shared_ptr<OwnedThreads> owner);
  Context() = default;
  void End(const Error& reason);
  static ContextPtr MakeChild(const ContextPtr& parent, std::optional<Clock::time_point> deadline);

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  Error err_;
  std::optional<Clock::time_point> deadline_;
  ContextPtr parent_;
  uint64_t parent_registration_ = 0;
  uint64_t next_id_ = 1;
  std::vector<std::pair<uint64_t, std::function<void()>>> callbacks_;
  std::shared_ptr<OwnedThreads> thread_owner_;  // set at creation, then read-only
};

// A child that ends with its parent or when the returned function is called.
std::pair<ContextPtr, CancelFunc> WithCancel(const ContextPtr& parent);
// A child that also ends when `deadline` passes (reason kErrDeadlineExceeded).
std::pair<ContextPtr, CancelFunc> WithDeadline(const ContextPtr& parent, Context::Clock::time_point deadline);
// A cancellable child whose leftover threads (and those of its descendants)
// `owner` keeps and joins instead of letting them run detached.
std::pair<ContextPtr, CancelFunc> WithThreadOwner(const ContextPtr& parent, std::shared_ptr<OwnedThreads> owner);
std::pair<ContextPtr, CancelFunc> WithTimeout(const ContextPtr& parent, std::chrono::nanoseconds timeout);

// Sleeps for `d` unless the context ends first; returns the context's error then.
Error SleepContext(const ContextPtr& ctx, std::chrono::nanoseconds d);

}  // namespace vantorelm::utils
