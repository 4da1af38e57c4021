// Values shared between threads behind a reader-writer lock.
//
// `SyncValue` holds one value (the core's sync state); readers get copies.
// `ValueCache` fills its value on first use from a supplier and keeps it until
// `Invalidate` or `Refresh` (the allowed media buckets). Both are safe for
// concurrent use; a cache's supplier runs while the write lock is held, so it
// must not use the same cache.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>

namespace vantorelm::utils {

template <typename T>
class SyncValue {
 public:
  explicit SyncValue(T value = T{}) : value_(std::move(value)) {}

  void SetValue(T value) {
    std::unique_lock lock(mu_);
    value_ = std::move(value);
  }
  T Value() const {
    std::shared_lock lock(mu_);
    return value_;
  }

 private:
  mutable std::shared_mutex mu_;
  T value_;
};

template <typename T>
std::shared_ptr<SyncValue<T>> NewSyncValue(T value) {
  return std::make_shared<SyncValue<T>>(std::move(value));
}

template <typename T>
class ValueCache {
 public:
  using Supplier = std::function<T()>;
  explicit ValueCache(Supplier supplier) : supplier_(std::move(supplier)) {}

  // The kept value; the first caller after an Invalidate fills it, once.
  T Get() {
    {
      std::shared_lock lock(mu_);
      if (value_) return *value_;
    }
    std::unique_lock lock(mu_);
    if (!value_) value_.emplace(supplier_());
    return *value_;
  }
  // Drops the value; the next Get fills it again.
  void Invalidate() {
    std::unique_lock lock(mu_);
    value_.reset();
  }
  // Fills the value now.
  void Refresh() {
    std::unique_lock lock(mu_);
    value_.emplace(supplier_());
  }

 private:
  Supplier supplier_;
  std::shared_mutex mu_;
  std::optional<T> value_;
};

}  // namespace vantorelm::utils
