// Progress reporting of long transfers (downloads of originals and
// representations).
//
// A download names its current step with `SetAction` ("download") and reports
// the fraction done, 0 to 1, with `SetProgress`; `Sub` hands a part of the work
// an updater of its own for a share of the whole. Every caller in this program
// passes a `NilUpdater`, which ignores everything. Implementations must be safe
// for concurrent use, since a transfer may report from a helper thread;
// `NilUpdater` is stateless and therefore is.
#pragma once

#include <memory>
#include <string_view>

#include "core/pkg/utils/error.h"

namespace vantorelm::progress {

class Updater {
 public:
  virtual ~Updater() = default;

  // The work failed with `err`.
  virtual void Error(const utils::Error& err) = 0;
  // The work is done.
  virtual void Finish() = 0;
  // The fraction done so far, 0 to 1.
  virtual double GetProgress() = 0;
  // Names the current step.
  virtual void SetAction(std::string_view action) = 0;
  // The fraction done, 0 to 1.
  virtual void SetProgress(double progress) = 0;
  // An updater for a part of the work that makes up `share` (0 to 1) of the
  // whole; never null.
  virtual std::shared_ptr<Updater> Sub(double share) = 0;
};

// Ignores everything: `GetProgress` is always 0 and `Sub` gives another
// `NilUpdater`.
class NilUpdater final : public Updater {
 public:
  void Error(const utils::Error& err) override {}
  void Finish() override {}
  double GetProgress() override { return 0; }
  void SetAction(std::string_view action) override {}
  void SetProgress(double progress) override {}
  std::shared_ptr<Updater> Sub(double share) override;
};

}  // namespace vantorelm::progress
