// The screens after a new account logged in ("onboarding" at the hub): the
// request for media access, the choice of backup mode and the stages of the
// first synchronisation, each with a status and a count text. Front ends send
// the permission and the phase; the sync engine and the facade report stage
// progress through the operations below, the index service through
// `OvmIndexObserver`. An unknown stage id changes no stage but still notifies.
// Safe for concurrent use.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/pkg/search/indexer.h"
#include "core/pkg/viewmodels/common.h"
#include "core/pkg/viewmodels/dtos.pb.h"
#include "core/pkg/viewmodels/viewmodel.h"

namespace vantorelm::viewmodels {

class OnboardingViewModel : public viewModel<dto::OnboardingStateSnapshot> {
 public:
  // `do_import` adds the stage "import" (hosts that import device media).
  OnboardingViewModel(TranslateFunc translate, bool do_import);

  // Back to the permission page with fresh stages; the stored counts stay.
  void Reset();
  // Fresh stages only.
  void ResetSyncState();
  void SetPermissionStatus(int32_t status);
  void SetOnboardingPhase(int32_t phase);
  void SetStageInProgress(const std::string& id);
  void SetStageCount(const std::string& id, int32_t count);
  // Shows the stored count plus `delta` without storing it.
  void AddStageCountDiffVolatile(const std::string& id, int32_t delta);
  void AddStageCountDiffPersist(const std::string& id, int32_t delta);
  void SetMediaCounts(int32_t media, int32_t labels, int32_t faces);
  void SetCollectionMediaCount(int32_t count);
  void AddCollectionMediaCount(int32_t delta);
  // A count below 1 keeps the stage's count text.
  void SetStageDone(const std::string& id, int32_t count);

  void HandleEvent(const dto::OnboardingEvent& event);

 private:
  dto::OnboardingStateSnapshot render() const;
  std::vector<dto::OnboardingStage> DefaultStages() const;
  dto::OnboardingStage* FindStageLocked(const std::string& id);
  int32_t StoredLocked(const std::string& key) const;
  std::string CountLabelLocked(const std::string& id, int32_t n) const;
  void SetStageCountLocked(const std::string& id, int32_t count);
  void SetCollectionMediaCountLocked(int32_t count);

  std::vector<dto::OnboardingStage> stages_;
  bool navigate_to_next_ = false;
  bool do_import_;
  int32_t onboarding_phase_ = dto::ONBOARDING_PHASE_PERMISSION;
  int32_t permission_status_ = dto::PERMISSION_STATUS_NOT_DETERMINED;
  TranslateFunc get_translation_;
  std::unordered_map<std::string, int32_t> stage_counts_;
};

std::unique_ptr<OnboardingViewModel> NewOnboardingViewModel(TranslateFunc translate, bool do_import);

// The index service's progress as the count of the stage "labels".
class OvmIndexObserver : public search::IndexObserver {
 public:
  explicit OvmIndexObserver(OnboardingViewModel* ovm) : ovm_(ovm) {}
  void SetPending(const std::string& text, int64_t remaining) override;

 private:
  OnboardingViewModel* ovm_;
};

}  // namespace vantorelm::viewmodels
