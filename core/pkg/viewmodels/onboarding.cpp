/*
 * Builds the snapshot for the onboarding pages: the current phase and permission, the sync stages
 * with their status and count labels, and the translated page texts. Progress calls take the lock,
 * change a stage through the Locked helpers and notify. stage_counts_ holds the raw numbers behind
 * the labels, since a label is finished text and some labels combine two counts, so the order of
 * the calls decides what a label shows. Marking the last stage done sets navigate_to_next_.
 */
#include "core/pkg/viewmodels/onboarding.h"

#include <limits>

#include "core/pkg/i18n/translations.h"

namespace vantorelm::viewmodels {

namespace {

// A key of stage_counts_ only, not a stage id: the media count shown in the label of the
// collections stage.
constexpr const char* kCollectionsMedia = "collectionsmedia";

// The fifteen page texts: snapshot field and the key's suffix are one name.
struct PageText {
  void (dto::OnboardingStateSnapshot::*set)(const std::string&);
  const char* name;
};

}  // namespace

std::unique_ptr<OnboardingViewModel> NewOnboardingViewModel(TranslateFunc translate, bool do_import) {
  return std::make_unique<OnboardingViewModel>(std::move(translate), do_import);
}

OnboardingViewModel::OnboardingViewModel(TranslateFunc translate, bool do_import)
    : viewModel([this] { return render(); }), do_import_(do_import), get_translation_(std::move(translate)) {
  // Done in the body because DefaultStages() reads do_import_ and get_translation_, which must be
  // set first.
  stages_ = DefaultStages();
}

std::vector<dto::OnboardingStage> OnboardingViewModel::DefaultStages() const {
  std::vector<std::pair<const char*, const char*>> ids = {
      {"search", "initial_sync.stage.search"},
      {"media", "initial_sync.stage.media"},
      {"collections", "initial_sync.stage.collections"},
      {"labels", "initial_sync.stage.labels"},
  };
  // Comes last, and with it import becomes the stage whose end finishes onboarding; see
  // SetStageDone().
  if (do_import_) ids.emplace_back("import", "initial_sync.onboarding.import_scanning");
  std::vector<dto::OnboardingStage> out;
  for (const auto& [id, key] : ids) {
    dto::OnboardingStage s;
    s.set_id(id);
    s.set_label(get_translation_(key));
    s.set_status(dto::INITIAL_SYNC_STAGE_STATUS_PENDING);
    out.push_back(std::move(s));
  }
  return out;
}

dto::OnboardingStateSnapshot OnboardingViewModel::render() const {
  static const PageText kTexts[] = {
      {&dto::OnboardingStateSnapshot::set_access_title, "access_title"},
      {&dto::OnboardingStateSnapshot::set_access_subtitle, "access_subtitle"},
      {&dto::OnboardingStateSnapshot::set_access_button, "access_button"},
      {&dto::OnboardingStateSnapshot::set_access_skip, "access_skip"},
      {&dto::OnboardingStateSnapshot::set_access_granted, "access_granted"},
      {&dto::OnboardingStateSnapshot::set_access_limited, "access_limited"},
      {&dto::OnboardingStateSnapshot::set_access_denied, "access_denied"},
      {&dto::OnboardingStateSnapshot::set_backup_title, "backup_title"},
      {&dto::OnboardingStateSnapshot::set_backup_subtitle, "backup_subtitle"},
      {&dto::OnboardingStateSnapshot::set_backup_automatic_title, "backup_automatic_title"},
      {&dto::OnboardingStateSnapshot::set_backup_automatic_description, "backup_automatic_description"},
      {&dto::OnboardingStateSnapshot::set_backup_manual_title, "backup_manual_title"},
      {&dto::OnboardingStateSnapshot::set_backup_manual_description, "backup_manual_description"},
      {&dto::OnboardingStateSnapshot::set_syncing_title, "syncing_title"},
      {&dto::OnboardingStateSnapshot::set_syncing_subtitle, "syncing_subtitle"},
  };
  dto::OnboardingStateSnapshot s;
  for (const auto& st : stages_) *s.add_stages() = st;
  s.set_navigate_to_next(navigate_to_next_);
  for (const auto& t : kTexts) {
    (s.*t.set)(get_translation_(std::string("initial_sync.onboarding.") + t.name));
  }
  // Phase and status are kept as plain numbers and passed on unchecked, so a number without a name
  // reaches the front end as it came.
  s.set_onboarding_phase(static_cast<dto::OnboardingPhase>(onboarding_phase_));
  s.set_permission_status(static_cast<dto::PermissionStatus>(permission_status_));
  return s;
}

// The pointer leads into stages_ and is valid only while the lock is held, as Reset() and
// ResetSyncState() replace the vector. Null for an unknown id, and for "import" without
// do_import_.
dto::OnboardingStage* OnboardingViewModel::FindStageLocked(const std::string& id) {
  for (auto& s : stages_) {
    if (s.id() == id) return &s;
  }
  return nullptr;
}

int32_t OnboardingViewModel::StoredLocked(const std::string& key) const {
  auto it = stage_counts_.find(key);
  return it == stage_counts_.end() ? 0 : it->second;
}

// Only builds the text and stores nothing, so a volatile difference can use it too.
std::string OnboardingViewModel::CountLabelLocked(const std::string& id, int32_t n) const {
  if (id == "collections") {
    int32_t media = StoredLocked(kCollectionsMedia);
    if (media <= 0) return i18n::FillCounts(get_translation_("initial_sync.onboarding.collection_count"), {n});
    return i18n::FillCounts(get_translation_("initial_sync.onboarding.collection_media_count"), {n, media});
  }
  if (id == "labels") {
    // The text counts what is prepared; n counts what is still pending.
    int64_t prepared = static_cast<int64_t>(StoredLocked("media")) - n;
    return i18n::FillCounts(get_translation_("initial_sync.onboarding.labels_count"), {prepared});
  }
  return i18n::FillCounts(get_translation_("initial_sync.stage.count"), {n});
}

// The count is kept even if no stage has the id; only the label needs one.
void OnboardingViewModel::SetStageCountLocked(const std::string& id, int32_t count) {
  std::string label = CountLabelLocked(id, count);
  stage_counts_[id] = count;
  if (auto* s = FindStageLocked(id)) s->set_count_label(label);
}

void OnboardingViewModel::SetCollectionMediaCountLocked(int32_t count) {
  stage_counts_[kCollectionsMedia] = count;
  if (auto* s = FindStageLocked("collections")) {
    s->set_count_label(i18n::FillCounts(get_translation_("initial_sync.onboarding.collection_media_count"),
                                        {StoredLocked("collections"), count}));
  }
}

// Counts are 32-bit; sums saturate instead of wrapping.
static int32_t AddSat(int32_t a, int32_t b) {
  // The 64-bit sum can't overflow: 2147483647 + 1 is 2147483648 here and returns as 2147483647.
  int64_t s = static_cast<int64_t>(a) + b;
  if (s > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  if (s < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(s);
}

// stage_counts_ isn't touched, so a difference added afterwards starts from the number stored
// before.
void OnboardingViewModel::Reset() {
  auto stages = DefaultStages();  // translations looked up before the lock
  auto lock = Lock();
  navigate_to_next_ = false;
  stages_ = std::move(stages);
  onboarding_phase_ = dto::ONBOARDING_PHASE_PERMISSION;
  permission_status_ = dto::PERMISSION_STATUS_NOT_DETERMINED;
  notifyChange(std::move(lock));
}

// Restarts only the stage list; phase, permission and navigate_to_next_ stay.
void OnboardingViewModel::ResetSyncState() {
  auto stages = DefaultStages();
  auto lock = Lock();
  stages_ = std::move(stages);
  notifyChange(std::move(lock));
}

void OnboardingViewModel::SetPermissionStatus(int32_t status) {
  auto lock = Lock();
  permission_status_ = status;
  // Access moves the flow on only from the permission page, so a status change in a later phase
  // can't pull the user back to the backup choice.
  if (onboarding_phase_ == dto::ONBOARDING_PHASE_PERMISSION &&
      (status == dto::PERMISSION_STATUS_GRANTED_FULL || status == dto::PERMISSION_STATUS_GRANTED_LIMITED)) {
    onboarding_phase_ = dto::ONBOARDING_PHASE_BACKUP_MODE;
  }
  notifyChange(std::move(lock));
}

void OnboardingViewModel::SetOnboardingPhase(int32_t phase) {
  auto lock = Lock();
  onboarding_phase_ = phase;
  notifyChange(std::move(lock));
}

void OnboardingViewModel::SetStageInProgress(const std::string& id) {
  auto lock = Lock();
  if (auto* s = FindStageLocked(id)) s->set_status(dto::INITIAL_SYNC_STAGE_STATUS_IN_PROGRESS);
  notifyChange(std::move(lock));
}

void OnboardingViewModel::SetStageCount(const std::string& id, int32_t count) {
  auto lock = Lock();
  SetStageCountLocked(id, count);
  notifyChange(std::move(lock));
}

// Shows the stored count plus delta without keeping it, so calls don't add up: from 10, deltas 3
// and 4 show 13 and then 14, where the persisting form shows 13 and then 17.
void OnboardingViewModel::AddStageCountDiffVolatile(const std::string& id, int32_t delta) {
  auto lock = Lock();
  std::string label = CountLabelLocked(id, AddSat(StoredLocked(id), delta));
  if (auto* s = FindStageLocked(id)) s->set_count_label(label);
  notifyChange(std::move(lock));
}

void OnboardingViewModel::AddStageCountDiffPersist(const std::string& id, int32_t delta) {
  auto lock = Lock();
  SetStageCountLocked(id, AddSat(StoredLocked(id), delta));
  notifyChange(std::move(lock));
}

void OnboardingViewModel::SetMediaCounts(int32_t media, int32_t labels, int32_t faces) {
  auto lock = Lock();
  if (auto* s = FindStageLocked("media")) {
    s->set_count_label(
        i18n::FillCounts(get_translation_("initial_sync.onboarding.media_count"), {media, labels, faces}));
  }
  // Only the media number is kept, because the labels stage subtracts its pending count from it.
  stage_counts_["media"] = media;
  notifyChange(std::move(lock));
}

void OnboardingViewModel::SetCollectionMediaCount(int32_t count) {
  auto lock = Lock();
  SetCollectionMediaCountLocked(count);
  notifyChange(std::move(lock));
}

void OnboardingViewModel::AddCollectionMediaCount(int32_t delta) {
  auto lock = Lock();
  SetCollectionMediaCountLocked(AddSat(StoredLocked(kCollectionsMedia), delta));
  notifyChange(std::move(lock));
}

void OnboardingViewModel::SetStageDone(const std::string& id, int32_t count) {
  auto lock = Lock();
  if (auto* s = FindStageLocked(id)) {
    s->set_status(dto::INITIAL_SYNC_STAGE_STATUS_DONE);
    // With 0 or less the last progress label stays. The final count isn't written to
    // stage_counts_.
    if (count >= 1) s->set_count_label(i18n::FillCounts(get_translation_("initial_sync.stage.count"), {count}));
  }
  // The last stage ends the sync: import when there is one, otherwise labels. Whether the earlier
  // stages are done isn't checked.
  if ((do_import_ && id == "import") || (!do_import_ && id == "labels")) navigate_to_next_ = true;
  notifyChange(std::move(lock));
}

void OnboardingViewModel::HandleEvent(const dto::OnboardingEvent& event) {
  // The flags are needed because a value of 0 isn't written on the wire and would look like no
  // value. If both are set, the permission wins and the phase is ignored.
  if (event.has_permission_status()) {
    SetPermissionStatus(event.permission_status());
  } else if (event.has_onboarding_phase()) {
    SetOnboardingPhase(event.onboarding_phase());
  }
}

void OvmIndexObserver::SetPending(const std::string&, int64_t remaining) {
  if (!ovm_) return;
  // Capped before narrowing: 3000000000 becomes 2147483647 instead of wrapping. As "labels" shows
  // media minus pending, the number in its label rises while r falls.
  int32_t r = remaining > std::numeric_limits<int32_t>::max() ? std::numeric_limits<int32_t>::max()
                                                               : static_cast<int32_t>(remaining);
  ovm_->SetStageCount("labels", r);
}

}  // namespace vantorelm::viewmodels
