// Helpers shared by the package's tests: a clock the test moves by hand, a
// handler that keeps every snapshot, and the English translations.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/pkg/i18n/translations.h"
#include "core/pkg/utils/clock.h"
#include "core/pkg/viewmodels/common.h"

namespace vantorelm::viewmodels::testing {

class FakeClock : public utils::Clock {
 public:
  utils::Time Now() const override {
    std::lock_guard l(mu_);
    return now_;
  }
  void Advance(utils::Duration d) {
    std::lock_guard l(mu_);
    now_ = now_.Add(d);
  }

 private:
  mutable std::mutex mu_;
  utils::Time now_ = utils::Time::UnixMilli(1'700'000'000'000);
};

// Registers itself on `vm` and keeps a copy of every snapshot delivered.
template <typename Snapshot>
class Recorder {
 public:
  template <typename VM>
  explicit Recorder(VM& vm) {
    vm.SetHandler([this](const Snapshot& s) {
      std::lock_guard l(mu_);
      got_.push_back(s);
    });
  }
  std::vector<Snapshot> All() const {
    std::lock_guard l(mu_);
    return got_;
  }
  size_t Count() const {
    std::lock_guard l(mu_);
    return got_.size();
  }
  Snapshot Last() const {
    std::lock_guard l(mu_);
    EXPECT_FALSE(got_.empty());
    return got_.empty() ? Snapshot() : got_.back();
  }

 private:
  mutable std::mutex mu_;
  std::vector<Snapshot> got_;
};

inline TranslateFunc English() {
  static std::unique_ptr<i18n::Translations> t = i18n::NewTranslations();
  return [](std::string_view key) { return t->GetTranslation(key); };
}

}  // namespace vantorelm::viewmodels::testing
