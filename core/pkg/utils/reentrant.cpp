#include "core/pkg/utils/reentrant.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/pkg/utils/recover.h"

namespace vantorelm::utils {

// Held by the guard and by the job's thread, so a thread that outlives the
// guard (a job that destroyed its own owner) still has what it touches.
struct ReentrantGuard::State {
  Job f;
  mutable std::mutex mu;
  mutable std::condition_variable idle;
  bool running = false;
  ContextPtr ctx;
  CancelFunc cancel;
  std::thread thread;  // the last job's thread, joined before the next starts
};

ReentrantGuard::ReentrantGuard(Job f) : state_(std::make_shared<State>()) { state_->f = std::move(f); }

std::unique_ptr<ReentrantGuard> NewReentrantGuard(ReentrantGuard::Job f) {
  return std::make_unique<ReentrantGuard>(std::move(f));
}

ReentrantGuard::~ReentrantGuard() {
  std::thread last;
  {
    std::lock_guard lock(state_->mu);
    if (state_->running && state_->cancel) state_->cancel();
    last = std::move(state_->thread);
  }
  if (!last.joinable()) return;
  if (last.get_id() == std::this_thread::get_id()) {
    last.detach();  // the job is destroying its own guard; the state stays alive
  } else {
    last.join();
  }
}

void ReentrantGuard::Go(const ContextPtr& ctx) {
  std::thread previous;
  {
    std::lock_guard lock(state_->mu);
    if (state_->running) return;
    auto [job_ctx, cancel] = WithCancel(ctx ? ctx : Context::Background());
    state_->running = true;
    state_->ctx = job_ctx;
    state_->cancel = cancel;
    previous = std::move(state_->thread);
    std::shared_ptr<State> state = state_;
    state_->thread = std::thread([state, job_ctx, cancel] {
      RunRecovered([&] { state->f(job_ctx); });
      cancel();
      std::lock_guard lock(state->mu);
      state->running = false;
      state->ctx.reset();
      state->cancel = nullptr;
      state->idle.notify_all();
    });
  }
  // The previous run cleared `running` before we got here: its thread only
  // has to return.
  if (previous.joinable()) {
    if (previous.get_id() == std::this_thread::get_id()) {
      previous.detach();
    } else {
      previous.join();
    }
  }
}

bool ReentrantGuard::IsRunning() const {
  std::lock_guard lock(state_->mu);
  return state_->running;
}

void ReentrantGuard::Wait() const {
  std::unique_lock lock(state_->mu);
  state_->idle.wait(lock, [&] { return !state_->running; });
}

void ReentrantGuard::Cancel() {
  std::lock_guard lock(state_->mu);
  if (state_->running && state_->cancel) state_->cancel();
}

}  // namespace vantorelm::utils
