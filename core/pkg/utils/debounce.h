// Debouncing: of a burst of calls closer together than the timeout, only the
// last one runs, `timeout` after it was scheduled.
//
// The core's search bar debounces its input with 300 ms. Each scheduled call
// gets a context of its own; scheduling a newer call (or `Cancel`) drops a
// call that is still pending and cancels the context of one that has already
// begun. Calls run on a timer thread owned by the debouncer; destroying the
// debouncer cancels them and joins those threads. A fault inside a call is
// logged. `Debounce` and `Cancel` may be called from any thread.
#pragma once

#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "core/pkg/utils/context.h"
#include "core/pkg/utils/datetime.h"

namespace vantorelm::utils {

class Debouncer {
 public:
  using Call = std::function<void(const ContextPtr&)>;

  explicit Debouncer(Duration timeout);
  ~Debouncer();
  Debouncer(const Debouncer&) = delete;
  Debouncer& operator=(const Debouncer&) = delete;

  // Schedules `f` after the timeout, replacing a pending call.
  void Debounce(Call f);
  // Drops the pending call, or cancels the context of the one that runs.
  void Cancel();

 private:
  struct Timer;
  struct Entry {
    std::shared_ptr<Timer> timer;
    std::thread thread;
  };
  void StopLastLocked();
  void ReapLocked();

  Duration timeout_;
  std::mutex mu_;
  std::shared_ptr<Timer> last_;
  std::list<Entry> threads_;
};

std::unique_ptr<Debouncer> NewDebouncer(Duration timeout);

}  // namespace vantorelm::utils
