// The observable base that every view model holds: one lock over the view
// model's fields and its handler table, the render function that turns those
// fields into a snapshot message, and the change notification.
//
// A concrete view model changes state in one pattern: take `Lock()`, change its
// fields, hand the lock to `notifyChange`, which renders once (only when a
// handler is registered), releases the lock and then calls every handler with
// that one snapshot on the calling thread. Handlers therefore run without the
// lock and may call back into the same view model (a nested notification).
// Handler ids count per base from 101 and are never reused. Safe for
// concurrent use; the lock is not re-entrant, so the render function must not
// take it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vantorelm::viewmodels {

// Concrete view models derive from it publicly: `Render`, `SetHandler` and
// `UnsetHandler` are theirs; `Lock` and `notifyChange` are the steps of their
// own state changes.
template <typename T>
class viewModel {
 public:
  using Handler = std::function<void(const T&)>;
  using RenderFunc = std::function<T()>;

  static constexpr int64_t kFirstHandlerID = 101;

  explicit viewModel(RenderFunc render) : render_(std::move(render)) {}
  viewModel(const viewModel&) = delete;
  viewModel& operator=(const viewModel&) = delete;
  ~viewModel() = default;

  // Registers `handler` and returns its id; a null handler gives 0 and uses
  // no id. Nothing is delivered at registration.
  int64_t SetHandler(Handler handler) {
    std::lock_guard lock(mu_);
    if (!handler) return 0;
    int64_t id = next_handler_id_++;
    handlers_.emplace(id, std::move(handler));
    return id;
  }

  // True when a handler with `id` was registered and is now removed.
  bool UnsetHandler(int64_t id) {
    std::lock_guard lock(mu_);
    return handlers_.erase(id) > 0;
  }

  // A fresh snapshot of the current state, rendered under the lock (which is
  // released also when rendering throws).
  T Render() {
    std::lock_guard lock(mu_);
    return render_();
  }

  viewModel(viewModel&&) = delete;

 protected:
  // The lock that guards the concrete view model's fields.
  std::unique_lock<std::mutex> Lock() { return std::unique_lock(mu_); }

  // Ends a state change: `lock` must hold this base's lock. Renders once when
  // handlers exist, releases the lock, then calls each handler registered at
  // this moment with the same snapshot. A handler that throws ends this
  // delivery and the fault passes to the caller, with the lock released.
  void notifyChange(std::unique_lock<std::mutex> lock) {
    if (handlers_.empty()) return;  // `lock` releases on return
    auto snapshot = std::make_shared<const T>(render_());
    std::vector<Handler> list;
    list.reserve(handlers_.size());
    for (const auto& [id, h] : handlers_) list.push_back(h);
    lock.unlock();
    for (const auto& h : list) h(*snapshot);
  }

 private:
  std::mutex mu_;
  std::unordered_map<int64_t, Handler> handlers_;
  RenderFunc render_;
  int64_t next_handler_id_ = kFirstHandlerID;
};

}  // namespace vantorelm::viewmodels
