/*
 * Checks the onboarding view model from outside: each test builds its own instance with the
 * English texts, calls its operations and compares what `Render` returns. `Label` and `Status`
 * find a stage by id in a fresh snapshot, so most checks do not depend on the order of the stages.
 * Where notifications matter, a `Recorder` is attached just before the step under test, so that
 * earlier changes are not counted. Within a test the order of calls matters, because stored counts
 * carry over from one step to the next.
 */
#include "core/pkg/viewmodels/onboarding.h"

#include <gtest/gtest.h>

#include "core/pkg/viewmodels/fixture_test.h"

namespace vantorelm::viewmodels {
namespace {

using testing::Recorder;

// A missing stage gives a text of its own, so it cannot be mistaken for a stage whose count text
// is still empty.
std::string Label(OnboardingViewModel& vm, const std::string& id) {
  auto snapshot = vm.Render();
  for (const auto& s : snapshot.stages()) {
    if (s.id() == id) return s.count_label();
  }
  return "<no stage>";
}

// A missing stage gives -1, which differs from the statuses compared here, so a wrong id fails the
// check instead of passing as pending.
dto::OnboardingStageStatus Status(OnboardingViewModel& vm, const std::string& id) {
  auto snapshot = vm.Render();
  for (const auto& s : snapshot.stages()) {
    if (s.id() == id) return s.status();
  }
  return static_cast<dto::OnboardingStageStatus>(-1);
}

TEST(OnboardingTest, DefaultStagesAndPageTexts) {
  auto vm = NewOnboardingViewModel(testing::English(), false);
  auto s = vm->Render();
  std::vector<std::string> ids;
  for (const auto& st : s.stages()) {
    ids.push_back(st.id());
    EXPECT_EQ(st.status(), dto::INITIAL_SYNC_STAGE_STATUS_PENDING);
    EXPECT_EQ(st.count_label(), "");
  }
  // The order is part of the check: index 1 below relies on "media" being the second stage.
  EXPECT_EQ(ids, (std::vector<std::string>{"search", "media", "collections", "labels"}));
  EXPECT_EQ(s.stages(1).label(), "Photos & videos");
  EXPECT_EQ(s.access_title(), "Access your photos");
  EXPECT_EQ(s.syncing_subtitle(), "You can keep using the app in the meantime.");
  EXPECT_EQ(s.onboarding_phase(), dto::ONBOARDING_PHASE_PERMISSION);

  auto with_import = NewOnboardingViewModel(testing::English(), true);
  // Index 4 is the fifth stage, so "import" must come after the four default ones.
  auto last = with_import->Render().stages(4);
  EXPECT_EQ(last.id(), "import");
  EXPECT_EQ(last.label(), "Scanning your library…");
}

// The count given for "labels" is what remains, while the text shows what is finished: media count
// minus remaining, here 120 - 20 = 100.
TEST(OnboardingTest, LabelsCountWhatIsPreparedOfTheMedia) {
  auto vm = NewOnboardingViewModel(testing::English(), false);
  vm->SetMediaCounts(120, 30, 4);
  EXPECT_EQ(Label(*vm, "media"), "120 photos & videos with 30 search tags and 4 faces");
  vm->SetStageCount("labels", 20);
  EXPECT_EQ(Label(*vm, "labels"), "prepared time travel for 100 elements");
  // The index service reports through its observer interface.
  OvmIndexObserver ovm_observer(vm.get());
  search::IndexObserver& observer = ovm_observer;
  // Nothing remaining gives 120 - 0 = 120. The text argument must not show up in the label.
  observer.SetPending("ignored", 0);
  EXPECT_EQ(Label(*vm, "labels"), "prepared time travel for 120 elements");
}

TEST(OnboardingTest, CollectionTextsFollowTheAlbumMediaCount) {
  auto vm = NewOnboardingViewModel(testing::English(), false);
  vm->SetStageCount("collections", 7);
  EXPECT_EQ(Label(*vm, "collections"), "7 albums");
  // A volatile difference is added to the stored 7 and then forgotten: 7 + 2 shows 9, and the next
  // one shows 7 + 3 = 10, not 12.
  vm->AddStageCountDiffVolatile("collections", 2);
  EXPECT_EQ(Label(*vm, "collections"), "9 albums");
  vm->AddStageCountDiffVolatile("collections", 3);  // 7 is still the stored count
  EXPECT_EQ(Label(*vm, "collections"), "10 albums");
  // A new album media count builds the "collections" text again from the stored 7, so the volatile
  // 10 disappears.
  vm->SetCollectionMediaCount(300);
  EXPECT_EQ(Label(*vm, "collections"), "7 albums with 300 items");
  vm->SetStageCount("collections", 8);
  EXPECT_EQ(Label(*vm, "collections"), "8 albums with 300 items");
  vm->AddCollectionMediaCount(5);
  EXPECT_EQ(Label(*vm, "collections"), "8 albums with 305 items");
  // The persistent variant starts from the stored 8 and shows 8 + 2 = 10, with the media count of
  // 300 + 5 = 305 still in the text.
  vm->AddStageCountDiffPersist("collections", 2);
  EXPECT_EQ(Label(*vm, "collections"), "10 albums with 305 items");
  vm->SetStageCount("search", 5);
  EXPECT_EQ(Label(*vm, "search"), "5 items");
}

// The flag to go on depends on the last stage of the list: "labels" without import, "import" with
// it. Finishing "import" where that stage does not exist must not set it.
TEST(OnboardingTest, DoneStagesAndWhenToGoOn) {
  struct Case {
    bool do_import;
    std::string done;
    bool navigates;
  };
  const std::vector<Case> cases = {
      {false, "labels", true}, {false, "import", false}, {true, "labels", false}, {true, "import", true},
      {false, "media", false},
  };
  for (const auto& c : cases) {
    auto vm = NewOnboardingViewModel(testing::English(), c.do_import);
    // A count of 0 leaves the count text alone, so these cases look at the navigation flag by
    // itself.
    vm->SetStageDone(c.done, 0);
    EXPECT_EQ(vm->Render().navigate_to_next(), c.navigates) << c.do_import << " " << c.done;
  }

  auto vm = NewOnboardingViewModel(testing::English(), false);
  vm->SetStageCount("media", 12);
  // -1 is below 1, so the stage becomes done and keeps "12 items"; the 5 given for "search" below
  // does replace its text.
  vm->SetStageDone("media", -1);
  EXPECT_EQ(Status(*vm, "media"), dto::INITIAL_SYNC_STAGE_STATUS_DONE);
  EXPECT_EQ(Label(*vm, "media"), "12 items");
  vm->SetStageDone("search", 5);
  EXPECT_EQ(Label(*vm, "search"), "5 items");
  vm->SetStageInProgress("labels");
  EXPECT_EQ(Status(*vm, "labels"), dto::INITIAL_SYNC_STAGE_STATUS_IN_PROGRESS);

  // An unknown stage changes no stage and still notifies.
  Recorder<dto::OnboardingStateSnapshot> rec(*vm);
  auto before = vm->Render();
  vm->SetStageInProgress("nope");
  EXPECT_EQ(rec.Count(), 1u);
  // Comparing the serialized bytes covers the whole snapshot, not just the stage list.
  EXPECT_EQ(rec.Last().SerializeAsString(), before.SerializeAsString());

  vm->ResetSyncState();
  EXPECT_EQ(Status(*vm, "media"), dto::INITIAL_SYNC_STAGE_STATUS_PENDING);
  EXPECT_EQ(Label(*vm, "media"), "");
  // The stored counts outlive a reset.
  vm->Reset();
  // The media count of 12 was stored before both resets, so 2 remaining labels give 12 - 2 = 10.
  vm->SetStageCount("labels", 2);
  EXPECT_EQ(Label(*vm, "labels"), "prepared time travel for 10 elements");
}

// Permission values 1 and 2 lead from the permission page to the backup mode; 0, 3 and the
// unlisted 7 are stored but leave the page as it is.
TEST(OnboardingTest, PermissionAndPhaseEvents) {
  struct Case {
    bool has_permission;
    int permission;
    bool has_phase;
    int phase;
    int want_permission;
    int want_phase;
  };
  const std::vector<Case> cases = {
      {true, 1, false, 0, 1, dto::ONBOARDING_PHASE_BACKUP_MODE},
      {true, 2, false, 0, 2, dto::ONBOARDING_PHASE_BACKUP_MODE},
      {true, 3, false, 0, 3, dto::ONBOARDING_PHASE_PERMISSION},
      {true, 0, false, 0, 0, dto::ONBOARDING_PHASE_PERMISSION},
      {true, 7, false, 0, 7, dto::ONBOARDING_PHASE_PERMISSION},
      {true, 3, true, 3, 3, dto::ONBOARDING_PHASE_PERMISSION},  // both: only the permission
      {false, 1, true, 3, 0, dto::ONBOARDING_PHASE_SYNCING},
      {false, 1, true, 0, 0, dto::ONBOARDING_PHASE_UNKNOWN},
      {false, 2, false, 3, 0, dto::ONBOARDING_PHASE_PERMISSION},  // neither: nothing
  };
  for (const auto& c : cases) {
    auto vm = NewOnboardingViewModel(testing::English(), false);
    Recorder<dto::OnboardingStateSnapshot> rec(*vm);
    dto::OnboardingEvent ev;
    // Presence travels in separate flags. The values are set even when their flag is false, which
    // shows that the handler goes by the flag: with `{false, 1, true, 3}` the permission stays 0.
    ev.set_has_permission_status(c.has_permission);
    ev.set_permission_status(static_cast<dto::PermissionStatus>(c.permission));
    ev.set_has_onboarding_phase(c.has_phase);
    ev.set_onboarding_phase(static_cast<dto::OnboardingPhase>(c.phase));
    vm->HandleEvent(ev);
    auto s = vm->Render();
    EXPECT_EQ(s.permission_status(), c.want_permission) << c.permission << " " << c.phase;
    EXPECT_EQ(s.onboarding_phase(), c.want_phase) << c.permission << " " << c.phase;
    // An event with both parts still notifies once, and one with neither part does not notify at
    // all.
    EXPECT_EQ(rec.Count(), c.has_permission || c.has_phase ? 1u : 0u);
  }

  // Outside the permission page a grant does not move the phase.
  auto vm = NewOnboardingViewModel(testing::English(), false);
  vm->SetOnboardingPhase(dto::ONBOARDING_PHASE_SYNCING);
  vm->SetPermissionStatus(1);
  EXPECT_EQ(vm->Render().onboarding_phase(), dto::ONBOARDING_PHASE_SYNCING);
  vm->Reset();
  EXPECT_EQ(vm->Render().onboarding_phase(), dto::ONBOARDING_PHASE_PERMISSION);
  EXPECT_EQ(vm->Render().permission_status(), 0);
}

// Field numbers 3 and 19 of the snapshot and 4 of a stage must stay unused on the wire. The
// generated type would not reveal a number by itself, so the test looks at the encoded bytes.
TEST(OnboardingTest, SnapshotsLeaveTheUnassignedNumbersOut) {
  auto vm = NewOnboardingViewModel(testing::English(), true);
  vm->SetStageCount("import", 3);
  dto::OnboardingStateSnapshot s = vm->Render();
  std::string wire = s.SerializeAsString();
  // Reading the wire as an empty message keeps every field as an unknown one.
  google::protobuf::UnknownFieldSet fields;
  ASSERT_TRUE(fields.ParseFromString(wire));
  for (int i = 0; i < fields.field_count(); ++i) {
    EXPECT_NE(fields.field(i).number(), 3);
    EXPECT_NE(fields.field(i).number(), 19);
    // Field 1 holds the stages, one length-delimited entry per stage, so each entry is parsed
    // again to see the numbers inside it.
    if (fields.field(i).number() == 1) {
      google::protobuf::UnknownFieldSet stage;
      ASSERT_TRUE(stage.ParseFromString(fields.field(i).length_delimited()));
      for (int j = 0; j < stage.field_count(); ++j) EXPECT_NE(stage.field(j).number(), 4);
    }
  }
}

}  // namespace
}  // namespace vantorelm::viewmodels
