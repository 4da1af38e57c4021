// Cancellable task objects and the runner that gives up on them when the
// caller's context ends.
//
// The media platform hands out its external-tool and model runs as
// `AsyncTask`s (text result) or `AsyncDataTask`s (byte result). `StartTask`
// runs the work to its end on the calling thread; `CancelTask` may come from
// any other thread and asks the work to stop at its next check. Callers that
// must honour their own context run a task through `AsyncTaskWrapper::Run`,
// which runs it on a thread of its own and returns at once when the context
// ends. The default tasks are safe for one `StartTask` at a time plus
// concurrent `CancelTask`.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/pkg/utils/context.h"
#include "core/pkg/utils/error.h"

namespace vantorelm::utils {

// What the runner needs of a task: start it and cancel it.
class RunnableTask {
 public:
  virtual ~RunnableTask() = default;
  virtual void CancelTask() = 0;
  virtual Error StartTask() = 0;
};

class AsyncTask : public RunnableTask {
 public:
  // The text the last run produced ("" before a run).
  virtual std::string Result() = 0;
};

class AsyncDataTask : public RunnableTask {
 public:
  // The bytes the last run produced (empty before a run).
  virtual std::vector<uint8_t> Result() = 0;
};

// A task over one function of a context. Its context is made when the task
// is, so a cancel before the run makes the run see an ended context.
template <typename Base, typename Out>
class BasicDefaultAsyncTask : public Base {
 public:
  using Operation = std::function<std::pair<Out, Error>(const ContextPtr&)>;

  explicit BasicDefaultAsyncTask(Operation f) : f_(std::move(f)) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    ctx_ = std::move(ctx);
    cancel_ = std::move(cancel);
  }
  ~BasicDefaultAsyncTask() override { cancel_(); }

  void CancelTask() override { cancel_(); }
  Error StartTask() override {
    auto [out, err] = f_(ctx_);
    std::lock_guard lock(mu_);
    res_ = std::move(out);
    return err;
  }
  Out Result() override {
    std::lock_guard lock(mu_);
    return res_;
  }

 private:
  ContextPtr ctx_;
  CancelFunc cancel_;
  Operation f_;
  std::mutex mu_;
  Out res_{};
};

using DefaultAsyncTask = BasicDefaultAsyncTask<AsyncTask, std::string>;
using DefaultAsyncDataTask = BasicDefaultAsyncTask<AsyncDataTask, std::vector<uint8_t>>;

std::shared_ptr<DefaultAsyncTask> NewDefaultAsyncTask(DefaultAsyncTask::Operation f);
std::shared_ptr<DefaultAsyncDataTask> NewDefaultAsyncDataTask(DefaultAsyncDataTask::Operation f);

// Runs one task under a caller's context, once.
struct AsyncTaskWrapper {
  ContextPtr ctx;
  std::shared_ptr<RunnableTask> task;

  // The task's failure when it ends first. When the context ends first the
  // task is cancelled and the context's reason returned at once; the task's
  // thread keeps the task alive and finishes on its own, kept by the
  // context's thread owner when it has one. A fault inside the task is logged
  // and returned as a failure.
  Error Run() const;
};

AsyncTaskWrapper NewAsyncTaskWrapper(ContextPtr ctx, std::shared_ptr<RunnableTask> task);

}  // namespace vantorelm::utils
