// One run of a call per key at a time: callers that ask for a key while its
// call runs wait for that call's result instead of running their own. Safe
// for concurrent use.
#pragma once

#include <exception>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <unordered_map>

namespace vantorelm::utils {

// Merges concurrent calls for one key: while a call for a key runs, later
// callers wait for its result (or its exception) instead of running their
// own. A call that starts after the running one ended runs again: nothing is
// kept. `T` must be copyable: every waiter gets a copy.
template <typename T>
class SingleFlight {
 public:
  T Do(const std::string& key, const std::function<T()>& call) {
    std::unique_lock lock(mu_);
    if (auto it = calls_.find(key); it != calls_.end()) {
      std::shared_future<T> running = it->second;
      lock.unlock();
      return running.get();
    }
    std::promise<T> promise;
    calls_.emplace(key, promise.get_future().share());
    lock.unlock();
    auto finish = [&] {
      lock.lock();
      calls_.erase(key);
      lock.unlock();
    };
    try {
      T out = call();
      finish();
      promise.set_value(out);
      return out;
    } catch (...) {
      // Waiting callers must not wait for ever.
      finish();
      promise.set_exception(std::current_exception());
      throw;
    }
  }

 private:
  std::mutex mu_;
  std::unordered_map<std::string, std::shared_future<T>> calls_;
};

}  // namespace vantorelm::utils
