// One download per key at a time for the geodata caches. Internal to this
// package.
#pragma once

#include <exception>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <unordered_map>

namespace vantorelm::geocoding::internal {

// Merges concurrent calls for one key: while a call for a key runs, later
// callers wait for its result instead of running their own. A cell that two
// index workers miss at once is then downloaded once, so the storage never
// sees the same cell's files asked for twice, which would tell the real cell
// apart from the cells that mask it.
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

}  // namespace vantorelm::geocoding::internal
