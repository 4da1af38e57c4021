#include "core/pkg/utils/debounce.h"

#include <condition_variable>

#include "core/pkg/utils/recover.h"

namespace vantorelm::utils {

// One scheduled call; shared by the debouncer and the call's timer thread.
struct Debouncer::Timer {
  std::mutex mu;
  std::condition_variable cv;
  bool stopped = false;  // dropped before it fired
  bool fired = false;    // the call has begun
  bool finished = false;  // the thread is about to return
  ContextPtr ctx;
  CancelFunc cancel;
};

Debouncer::Debouncer(Duration timeout) : timeout_(timeout) {}

std::unique_ptr<Debouncer> NewDebouncer(Duration timeout) { return std::make_unique<Debouncer>(timeout); }

Debouncer::~Debouncer() {
  std::list<Entry> threads;
  {
    std::lock_guard lock(mu_);
    StopLastLocked();
    for (auto& e : threads_) {
      // Every call, also an older one that still runs, is told to stop.
      std::lock_guard tl(e.timer->mu);
      if (!e.timer->fired) e.timer->stopped = true;
      e.timer->cancel();
      e.timer->cv.notify_all();
    }
    threads.swap(threads_);
  }
  for (auto& e : threads) {
    if (e.thread.get_id() == std::this_thread::get_id()) {
      e.thread.detach();  // a call destroying its own debouncer
    } else {
      e.thread.join();
    }
  }
}

void Debouncer::StopLastLocked() {
  if (!last_) return;
  std::lock_guard tl(last_->mu);
  if (!last_->fired) {
    last_->stopped = true;
    last_->cv.notify_all();
  }
  // Stopping a call that has begun fails: tell it to stop instead. A dropped
  // call's context ends too, since nothing will use it.
  last_->cancel();
  last_.reset();
}

void Debouncer::ReapLocked() {
  for (auto it = threads_.begin(); it != threads_.end();) {
    bool finished;
    {
      std::lock_guard tl(it->timer->mu);
      finished = it->timer->finished;
    }
    if (finished) {
      it->thread.join();  // it only has to return
      it = threads_.erase(it);
    } else {
      ++it;
    }
  }
}

void Debouncer::Debounce(Call f) {
  std::lock_guard lock(mu_);
  StopLastLocked();
  ReapLocked();
  auto timer = std::make_shared<Timer>();
  auto [ctx, cancel] = WithCancel(Context::Background());
  timer->ctx = ctx;
  timer->cancel = cancel;
  auto deadline = std::chrono::steady_clock::now() + timeout_;
  std::thread thread([timer, deadline, f = std::move(f)] {
    bool run;
    {
      std::unique_lock tl(timer->mu);
      timer->cv.wait_until(tl, deadline, [&] { return timer->stopped; });
      run = !timer->stopped;
      timer->fired = run;
    }
    if (run) RunRecovered([&] { f(timer->ctx); });
    std::lock_guard tl(timer->mu);
    timer->finished = true;
  });
  threads_.push_back(Entry{timer, std::move(thread)});
  last_ = std::move(timer);
}

void Debouncer::Cancel() {
  std::lock_guard lock(mu_);
  StopLastLocked();
  ReapLocked();
}

}  // namespace vantorelm::utils
