#include "core/pkg/utils/async_wrapper.h"

#include <atomic>
#include <condition_variable>
#include <thread>

#include "core/pkg/utils/owned_threads.h"
#include "core/pkg/utils/recover.h"

namespace vantorelm::utils {

std::shared_ptr<DefaultAsyncTask> NewDefaultAsyncTask(DefaultAsyncTask::Operation f) {
  return std::make_shared<DefaultAsyncTask>(std::move(f));
}

std::shared_ptr<DefaultAsyncDataTask> NewDefaultAsyncDataTask(DefaultAsyncDataTask::Operation f) {
  return std::make_shared<DefaultAsyncDataTask>(std::move(f));
}

AsyncTaskWrapper NewAsyncTaskWrapper(ContextPtr ctx, std::shared_ptr<RunnableTask> task) {
  return AsyncTaskWrapper{std::move(ctx), std::move(task)};
}

namespace {

// Shared between Run and the task's thread, which may outlive Run.
struct RunState {
  std::mutex mu;
  std::condition_variable cv;
  bool finished = false;
  bool ctx_ended = false;
  Error err;
  std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace

Error AsyncTaskWrapper::Run() const {
  if (!task) return NewError("async task wrapper: no task");
  ContextPtr context = ctx ? ctx : Context::Background();
  auto state = std::make_shared<RunState>();
  std::shared_ptr<RunnableTask> owned = task;

  std::thread worker([state, owned] {
    Error err;
    std::string fault;
    if (!RunRecovered([&] { err = owned->StartTask(); }, &fault)) {
      err = Errorf("async task failed abnormally: {}", fault);
    }
    std::lock_guard lock(state->mu);
    state->err = std::move(err);
    state->finished = true;
    state->cv.notify_all();
    state->done->store(true);
  });

  uint64_t registration = context->OnCancel([state] {
    std::lock_guard lock(state->mu);
    state->ctx_ended = true;
    state->cv.notify_all();
  });
  std::unique_lock lock(state->mu);
  state->cv.wait(lock, [&] { return state->finished || state->ctx_ended; });
  bool finished = state->finished;
  Error err = state->err;
  lock.unlock();
  context->RemoveOnCancel(registration);
  if (finished) {
    // The task is done; joining only waits for the thread to let go of its
    // state, so nothing of the run is left behind (a thread still tearing down
    // while the process exits would touch freed globals).
    worker.join();
    return err;
  }
  owned->CancelTask();
  // The context ended first: return at once. The thread ends by itself once
  // the task honours the cancel; the context's thread owner keeps and joins it,
  // so what the task's work refers to outlives it.
  if (const auto& owner = context->ThreadOwner()) {
    owner->Adopt(std::move(worker), state->done);
  } else {
    worker.detach();
  }
  return context->Err();
}

}  // namespace vantorelm::utils
