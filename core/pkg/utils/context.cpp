/*
 * Contexts form a tree in which ending one also ends its descendants. End stores the reason once,
 * wakes the waiters and runs the callbacks; MakeChild registers such a callback on the parent,
 * which carries the end downwards. A child holds its parent strongly, while callbacks, cancel
 * functions and the deadline timer hold the child only weakly. WithDeadline leaves the timing to
 * one shared thread, which calls End when the time comes.
 */
#include "core/pkg/utils/context.h"

#include <map>
#include <thread>

namespace vantorelm::utils {
namespace {

// One thread ends every context whose deadline passes. It holds contexts only
// weakly, so an abandoned context is freed at once and simply skipped.
class DeadlineTimer {
 public:
  static DeadlineTimer& Instance() {
    static DeadlineTimer timer;
    return timer;
  }
  void Add(Context::Clock::time_point when, std::weak_ptr<Context> ctx, std::function<void(const ContextPtr&)> fire) {
    std::lock_guard lock(mu_);
    // The thread starts with the first deadline. It blocks on mu_ until the entry below is in
    // place.
    if (!thread_.joinable()) thread_ = std::thread([this] { Loop(); });
    entries_.emplace(when, Entry{std::move(ctx), std::move(fire)});
    // The new entry may be due before the one Loop is waiting for, so Loop has to look again.
    cv_.notify_all();
  }
  ~DeadlineTimer() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
      cv_.notify_all();
    }
    // Joined after the lock is released, because Loop needs mu_ to see stop_ and leave.
    if (thread_.joinable()) thread_.join();
  }

 private:
  struct Entry {
    std::weak_ptr<Context> ctx;
    std::function<void(const ContextPtr&)> fire;
  };
  void Loop() {
    std::unique_lock lock(mu_);
    while (!stop_) {
      if (entries_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = entries_.begin();
      if (Context::Clock::now() < first->first) {
        // The wait can end early, through a new entry or spuriously, so the loop reads the first
        // entry and the time again.
        cv_.wait_until(lock, first->first);
        continue;
      }
      Entry e = std::move(first->second);
      entries_.erase(first);
      // Firing runs cancel callbacks, and one that creates a context with a deadline would call
      // Add and block on mu_.
      lock.unlock();
      if (auto c = e.ctx.lock()) e.fire(c);
      lock.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<Context::Clock::time_point, Entry> entries_;
  std::thread thread_;
  bool stop_ = false;
};

}  // namespace

Context::~Context() {
  // Without this a long-lived parent would collect callbacks of children that are gone. An id of 0
  // means nothing was registered.
  if (parent_ && parent_registration_ != 0) parent_->RemoveOnCancel(parent_registration_);
}

ContextPtr Context::Background() {
  static ContextPtr background(new Context());
  return background;
}

Error Context::Err() const {
  std::lock_guard lock(mu_);
  return err_;
}

bool Context::WaitFor(std::chrono::nanoseconds d) const {
  std::unique_lock lock(mu_);
  // True when the context ended, false when the time ran out first.
  return cv_.wait_for(lock, d, [&] { return static_cast<bool>(err_); });
}

void Context::Wait() const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return static_cast<bool>(err_); });
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  std::lock_guard lock(mu_);
  return deadline_;
}

uint64_t Context::OnCancel(std::function<void()> fn) {
  std::unique_lock lock(mu_);
  if (err_) {
    // fn runs on the calling thread without the lock, since it may use this context: MakeChild's
    // callback calls Err, which takes mu_.
    lock.unlock();
    fn();
    return 0;
  }
  uint64_t id = next_id_++;
  callbacks_.emplace_back(id, std::move(fn));
  return id;
}

void Context::RemoveOnCancel(uint64_t id) {
  if (id == 0) return;
  std::lock_guard lock(mu_);
  // A callback that End has already taken out of the list is not stopped or waited for.
  std::erase_if(callbacks_, [id](const auto& c) { return c.first == id; });
}

void Context::End(const Error& reason) {
  std::vector<std::pair<uint64_t, std::function<void()>>> callbacks;
  {
    std::lock_guard lock(mu_);
    // The first reason stays; later calls change nothing and run no callbacks.
    if (err_) return;
    err_ = reason;
    callbacks.swap(callbacks_);
    cv_.notify_all();
  }
  // Run after unlocking, because callbacks may call back into this context.
  for (auto& [id, fn] : callbacks) fn();
}

ContextPtr Context::MakeChild(const ContextPtr& parent, std::optional<Clock::time_point> deadline) {
  ContextPtr child(new Context());
  auto parent_deadline = parent ? parent->Deadline() : std::nullopt;
  // The earlier deadline wins: a parent at 5 s and a request for 10 s give 5 s.
  if (parent_deadline && (!deadline || *parent_deadline < *deadline)) deadline = parent_deadline;
  child->deadline_ = deadline;
  if (parent) {
    child->thread_owner_ = parent->thread_owner_;
    std::weak_ptr<Context> weak = child;
    child->parent_ = parent;
    // The raw parent pointer is used only while the locked child keeps its parent alive through
    // parent_. If the parent has already ended, the callback runs right here and ends the child.
    uint64_t id = parent->OnCancel([weak, parent_raw = parent.get()] {
      if (auto c = weak.lock()) c->End(parent_raw->Err());
    });
    // Taken only after OnCancel, whose immediate callback may lock the child's mutex in End.
    std::lock_guard lock(child->mu_);
    child->parent_registration_ = id;
  }
  return child;
}

std::pair<ContextPtr, CancelFunc> WithCancel(const ContextPtr& parent) {
  ContextPtr child = Context::MakeChild(parent, std::nullopt);
  std::weak_ptr<Context> weak = child;
  return {child, [weak] {
            if (auto c = weak.lock()) c->End(kErrCanceled);
          }};
}

std::pair<ContextPtr, CancelFunc> WithThreadOwner(const ContextPtr& parent, std::shared_ptr<OwnedThreads> owner) {
  auto [child, cancel] = WithCancel(parent);
  // Replaces the owner inherited from the parent; children made from this context inherit the new
  // one.
  child->thread_owner_ = std::move(owner);
  return {child, cancel};
}

std::pair<ContextPtr, CancelFunc> WithDeadline(const ContextPtr& parent, Context::Clock::time_point deadline) {
  ContextPtr child = Context::MakeChild(parent, deadline);
  if (Context::Clock::now() >= deadline) {
    child->End(kErrDeadlineExceeded);
  } else {
    // Uses the requested deadline even if the parent's is earlier; the parent's own end then
    // reaches the child first.
    DeadlineTimer::Instance().Add(deadline, child, [](const ContextPtr& c) { c->End(kErrDeadlineExceeded); });
  }
  std::weak_ptr<Context> weak = child;
  return {child, [weak] {
            if (auto c = weak.lock()) c->End(kErrCanceled);
          }};
}

std::pair<ContextPtr, CancelFunc> WithTimeout(const ContextPtr& parent, std::chrono::nanoseconds timeout) {
  return WithDeadline(parent, Context::Clock::now() + timeout);
}

Error SleepContext(const ContextPtr& ctx, std::chrono::nanoseconds d) {
  if (!ctx) {
    std::this_thread::sleep_for(d);
    return {};
  }
  // An end during the pause cuts it short and returns the context's reason.
  if (ctx->WaitFor(d)) return ctx->Err();
  return {};
}

}  // namespace vantorelm::utils
