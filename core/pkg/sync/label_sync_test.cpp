// Search labels and persons between two devices of one account on the fake:
// the message codec, the pull with its first-pull merge, the batched pushes
// with server ids by position, and the feature flag that gates persons.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "core/pkg/api/server_id.h"
#include "core/pkg/fakeservice/fake_labels.h"
#include "core/pkg/protobuf/searchlabel.pb.h"
#include "core/pkg/sync/label_sync.h"
#include "core/pkg/sync/remote_id.h"
#include "core/pkg/sync/remote_sync_fixture_test.h"

namespace vantorelm::sync::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// The argument order follows the message (type, value, language), while the repository's
// InsertSearchLabel takes language before type. Label(1, "Wien", 2, 3, true) is therefore the row
// made by InsertSearchLabel(ctx, 2, 1, "Wien", 3, true); swapped numbers compile without a
// warning.
search::SearchLabel Label(int64_t type, std::string value, int64_t language, int64_t order, bool visible) {
  return search::SearchLabel{type, std::move(value), language, order, visible};
}

TEST(LabelCodecTest, LabelsAndPersonsRoundTrip) {
  // The cases cover both states of each flag and optional field. Bob's merge id doesn't fit into
  // 32 bits, and the last person has an empty name and thumbnail 0, which must come back as a
  // present 0 and not as an absent value.
  const std::vector<LabelOrPerson> cases = {
      Label(1, "Wien", 2, 3, true),
      Label(6, "sunset", 0, 0, false),
      Label(7, "Canon EOS", 1, 12, true),
      Person{"Ann", std::nullopt, false, std::nullopt},
      Person{"Bob", api::ID{123456789012345}, true, int64_t{77}},
      Person{"", std::nullopt, true, int64_t{0}},
  };
  for (const LabelOrPerson& c : cases) {
    auto encoded = std::holds_alternative<Person>(c) ? EncodePerson(std::get<Person>(c))
                                                     : Encode(std::get<search::SearchLabel>(c));
    ASSERT_TRUE(encoded);
    auto back = Decode(*encoded);
    ASSERT_TRUE(back);
    // Comparing the variants also compares which alternative they hold, so a person that came back
    // as a label fails here even if its text survived.
    EXPECT_EQ(*back, c);
  }
}

TEST(LabelCodecTest, AMissingVisibleFlagMeansNotVisibleAndNotHidden) {
  // Both messages leave `visible` unset. Reading the missing flag as false and then negating it
  // would hide the person, so Decode has to tell an absent flag from a false one.
  for (int32_t type : {1, 10}) {
    pb::SearchLabelSync m;
    m.set_type(type);
    m.set_value("x");
    std::string bytes = m.SerializeAsString();
    auto decoded = Decode(crypto::ByteView(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
    ASSERT_TRUE(decoded);
    if (type == 10) {
      EXPECT_FALSE(std::get<Person>(*decoded).Hidden);
    } else {
      EXPECT_FALSE(std::get<search::SearchLabel>(*decoded).Visible);
    }
  }
  // Each byte has its continuation bit set, so the first field tag never ends and the protobuf
  // parse has to fail.
  const crypto::ByteString garbage = {0xff, 0xff, 0xff};
  EXPECT_FALSE(Decode(garbage));
}

// Two devices with databases of their own share one set of account keys and one fake service, so
// whatever one of them learns about the other's data has passed through label records. Tests
// either let a_ push and b_ pull, or put records straight into the fake to play a device that
// isn't there.
class LabelSyncTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    labels_ = std::make_unique<fakeservice::FakeLabelService>(fake_, kAccountApiKey);
    a_ = std::make_unique<Device>(dir_ + "/a", fake_.BaseUrl(), keys_, quiet_);
    b_ = std::make_unique<Device>(dir_ + "/b", fake_.BaseUrl(), keys_, quiet_);
  }
  // The devices keep their data under dir_, so they are destroyed before the base class tears
  // down. The fake service is a member and is still alive at that point.
  void TearDown() override {
    a_.reset();
    b_.reset();
    TempDirTest::TearDown();
  }

  // A record as another device would have created it.
  api::ID PutLabel(const search::SearchLabel& label, int32_t status = 0) {
    // Id is left at its default and the fake's Put returns the id to use. The content is sealed
    // with the account's label key, as a pushing device would do it, so b_ can open it.
    api::SearchLabel r;
    r.Status = status;
    r.Version = 1;
    r.CryLabel = *encryptSearchLabelToApi(label, keys_.label_key);
    return labels_->Put(r);
  }
  // `updated` matters once the receiving device already has the person, because the pull compares
  // it with the local row's last change. For a person that is new there, the default does.
  api::ID PutPerson(const Person& p, int32_t status = 0, utils::Time updated = {}) {
    api::SearchLabel r;
    r.Status = status;
    r.Version = 1;
    r.UpdatedAt = updated;
    r.CryLabel = *encryptPersonToApi(p, keys_.label_key);
    return labels_->Put(r);
  }
  // The fake's record opened with the label key.
  LabelOrPerson Open(api::ID id) {
    // The checks are EXPECT because gtest's ASSERT macros return without a value and can't be used
    // in a function that returns one.
    auto r = labels_->Find(id);
    EXPECT_TRUE(r);
    auto opened = decryptSearchLabelFromApi(keys_.label_key, *r);
    EXPECT_TRUE(opened) << (opened ? "" : opened.error().message());
    return opened->Label;
  }
  // A failed query gives an empty list, which a loop over the rows passes without checking
  // anything. A test that depends on the rows being there should assert the size first.
  static std::vector<db::SearchLabel> AllLabels(Device& d) {
    auto rows = d.repo().q().SearchLabelDump(Background());
    return rows ? *rows : std::vector<db::SearchLabel>{};
  }
  // Finds the first row by text alone, whatever its language or type, so texts must be unique
  // within a test. "none" is a row without a server id, "missing" is no row.
  static std::string RemoteId(Device& d, const std::string& text) {
    for (const auto& l : AllLabels(d)) {
      if (l.Text == text) return l.RemoteID.value_or("none");
    }
    return "missing";
  }

  // Members are destroyed in reverse order, so the keys and the fake service outlive the label
  // routes and devices built on them. Keep both declared first.
  AccountKeys keys_;
  fakeservice::FakeService fake_;
  std::unique_ptr<fakeservice::FakeLabelService> labels_;
  std::unique_ptr<Device> a_;
  std::unique_ptr<Device> b_;
};

TEST_F(LabelSyncTest, LabelsPushedByOneDeviceOpenWithTheLabelKeyAndArriveOnTheOther) {
  ASSERT_TRUE(a_->repo().InsertSearchLabel(Background(), 2, 1, "Wien", 3, true));
  ASSERT_TRUE(a_->repo().InsertSearchLabel(Background(), 1, 7, "Canon EOS", 12, false));
  // An Error is true when something failed, whereas a Result is true when it holds a value. That
  // is why calls returning an Error are checked with ASSERT_FALSE and the inserts above with
  // ASSERT_TRUE.
  ASSERT_FALSE(a_->sync().labels().SyncLocalSearchLabels(Background()));

  const auto records = labels_->Records();
  ASSERT_EQ(records.size(), 2u);
  std::vector<LabelOrPerson> opened;
  for (const auto& r : records) opened.push_back(Open(r.Id));
  EXPECT_THAT(opened, UnorderedElementsAre(LabelOrPerson(Label(1, "Wien", 2, 3, true)),
                                           LabelOrPerson(Label(7, "Canon EOS", 1, 12, false))));
  // The pushing device stores the server ids, clean.
  for (const auto& l : AllLabels(*a_)) {
    EXPECT_TRUE(l.RemoteID) << l.Text;
    EXPECT_EQ(l.Dirty, 0) << l.Text;
  }

  std::vector<int32_t> progress;
  ASSERT_FALSE(b_->sync().labels().SyncRemoteSearchLabels(Background(), [&](int32_t n) { progress.push_back(n); }));
  // Progress is reported once per page with the running total. Two records fit into one page of
  // kLabelPageSize, so there is a single call with 2.
  EXPECT_THAT(progress, ElementsAre(2));
  auto wien = b_->repo().FindSearchLabelExactMatch(Background(), 2, 1, "Wien");
  ASSERT_TRUE(wien);
  EXPECT_EQ(wien->AutocompleteOrder, 3);
  EXPECT_TRUE(wien->Visible);
  EXPECT_EQ(wien->Dirty, 0);
  // Both devices must hold the same server id for the label, otherwise a later change or deletion
  // by one of them would not find the other's row.
  EXPECT_EQ(wien->RemoteID, RemoteId(*a_, "Wien"));
  auto canon = b_->repo().FindSearchLabelExactMatch(Background(), 1, 7, "Canon EOS");
  ASSERT_TRUE(canon);
  EXPECT_FALSE(canon->Visible);
  // Nothing new to push from the receiving device.
  ASSERT_FALSE(b_->sync().labels().SyncLocalSearchLabels(Background()));
  // The journal counts requests of both devices. The one POST is a_'s; b_'s rows arrived with a
  // server id and clean, which leaves it nothing to create.
  EXPECT_TRUE(fake_.RequestsTo("POST", "/api/v1/search-label").size() == 1);
}

TEST_F(LabelSyncTest, FifteenHundredLabelsAndTenPersonsGetTheirServerIdsByPosition) {
  ASSERT_FALSE(a_->repo().SetFeatureEnabled(Background(), "face_sync", true));
  // Plain SQL makes the rows quickly: dirty, live and without a remote_id, which is what marks
  // them as new. `visible` alternates with i, so ids assigned one position off would also show up
  // as wrong flags.
  ASSERT_FALSE(a_->Exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1500) "
      "INSERT INTO search_label (language, label_type, text, autocomplete_order, dirty, state, visible) "
      "SELECT 1, 6, 'keyword ' || i, i, 1, 0, i % 2 FROM n"));
  // Names are kept by local id so that the check at the end doesn't depend on the order in which
  // GetAllClusters returns the persons.
  std::map<int64_t, std::string> person_names;
  for (int i = 0; i < 10; ++i) {
    auto p = a_->repo().InsertCluster(Background(), fmt::format("person {}", i));
    ASSERT_TRUE(p);
    person_names[p->ID] = p->Name;
  }
  ASSERT_FALSE(a_->sync().labels().SyncLocalSearchLabels(Background()));

  const auto creates = fake_.RequestsTo("POST", "/api/v1/search-label");
  ASSERT_EQ(creates.size(), 2u);
  // 1500 labels and 10 persons make 1510 entries, sent as 1000 and 510. The second batch holds the
  // last 500 labels followed by the persons, so its answers have to be mapped with the batch's
  // offset and then across the change from labels to persons.
  EXPECT_EQ(nlohmann::json::parse(creates[0].body).size(), 1000u);
  EXPECT_EQ(nlohmann::json::parse(creates[1].body).size(), 510u);
  // Every local row holds the id of the record that carries its own content.
  const auto labels = AllLabels(*a_);
  ASSERT_EQ(labels.size(), 1500u);
  for (const auto& l : labels) {
    ASSERT_TRUE(l.RemoteID) << l.Text;
    auto id = ParseRemoteId(*l.RemoteID);
    ASSERT_TRUE(id);
    // Opening the record under the stored id is what proves the mapping. Counting ids would also
    // pass if they had been handed to the wrong rows.
    auto opened = Open(*id);
    ASSERT_TRUE(std::holds_alternative<search::SearchLabel>(opened)) << l.Text;
    EXPECT_EQ(std::get<search::SearchLabel>(opened).Value, l.Text);
    EXPECT_EQ(std::get<search::SearchLabel>(opened).Visible, l.Visible);
  }
  auto persons = a_->repo().GetAllClusters(Background());
  ASSERT_TRUE(persons);
  ASSERT_EQ(persons->size(), 10u);
  const auto created = labels_->CreatedIds();
  for (const auto& p : *persons) {
    ASSERT_TRUE(p.RemoteID) << p.Name;
    auto id = ParseRemoteId(*p.RemoteID);
    ASSERT_TRUE(id);
    // Persons were answered after every label, in the second batch.
    auto at = std::find(created.begin(), created.end(), *id);
    ASSERT_NE(at, created.end());
    // Positions count from 0, so the labels take 0 to 1499 and the first person can be at 1500 at
    // the earliest.
    EXPECT_GE(at - created.begin(), 1500);
    auto opened = Open(*id);
    ASSERT_TRUE(std::holds_alternative<Person>(opened));
    EXPECT_EQ(std::get<Person>(opened).Name, person_names[p.ID]);
  }
}

TEST_F(LabelSyncTest, AFailedSecondBatchKeepsTheFirstBatchsIdsAndLeavesTheRestNew) {
  ASSERT_FALSE(a_->Exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1200) "
      "INSERT INTO search_label (language, label_type, text, autocomplete_order, dirty, state, visible) "
      "SELECT 1, 6, 'k' || i, i, 1, 0, 1 FROM n"));
  // The last argument lets one create through, so the 500 meets the second batch: of 1200 labels
  // the first 1000 are accepted and 200 are refused. The run reports the failure, but the ids of
  // the accepted batch must already be stored.
  labels_->FailNext(fakeservice::FakeLabelService::Route::kCreate, {{500, "down", "text/plain"}}, 1);
  EXPECT_TRUE(a_->sync().labels().SyncLocalSearchLabels(Background()));
  EXPECT_EQ(a_->QueryInt("SELECT COUNT(*) FROM search_label WHERE remote_id IS NOT NULL"), 1000);
  // The next run sends only what is still new.
  ASSERT_FALSE(a_->sync().labels().SyncLocalSearchLabels(Background()));
  EXPECT_EQ(a_->QueryInt("SELECT COUNT(*) FROM search_label WHERE remote_id IS NULL"), 0);
  // 1000 records from the first run and 200 from the second. Sending the accepted labels again
  // would leave 2200 records, with duplicates on every device of the account.
  EXPECT_EQ(labels_->Records().size(), 1200u);
}

TEST_F(LabelSyncTest, PersonRecordsAreIgnoredWithoutFaceSync) {
  PutLabel(Label(1, "Graz", 2, 1, true));
  PutPerson(Person{"Ann", std::nullopt, false, std::nullopt});
  ASSERT_FALSE(b_->sync().labels().SyncRemoteSearchLabels(Background(), {}));
  EXPECT_TRUE(b_->repo().FindSearchLabelExactMatch(Background(), 2, 1, "Graz"));
  EXPECT_EQ(b_->QueryInt("SELECT COUNT(*) FROM clusters"), 0);
  // The cursor moved past the person: setting the flag later doesn't bring it.
  ASSERT_FALSE(b_->repo().SetFeatureEnabled(Background(), "face_sync", true));
  ASSERT_FALSE(b_->sync().labels().SyncRemoteSearchLabels(Background(), {}));
  EXPECT_EQ(b_->QueryInt("SELECT COUNT(*) FROM clusters"), 0);

  // Nor are local persons pushed without the flag.
  ASSERT_TRUE(a_->repo().InsertCluster(Background(), "Local"));
  ASSERT_FALSE(a_->sync().labels().SyncLocalSearchLabels(Background()));
  // These are the two records put in at the start; a pushed "Local" would be a third.
  EXPECT_EQ(labels_->Records().size(), 2u);
}

TEST_F(LabelSyncTest, PulledPersonsAreInsertedRenamedMergedAndKeptWhenTheChangeIsOlder) {
  ASSERT_FALSE(b_->repo().SetFeatureEnabled(Background(), "face_sync", true));
  const api::ID ann = PutPerson(Person{"Ann", std::nullopt, true, int64_t{5}});
  const api::ID bob = PutPerson(Person{"Bob", std::nullopt, false, std::nullopt});
  // Status 1 is a deleted record. This device has no person for it, so nothing may be inserted and
  // the count below stays at 2.
  PutPerson(Person{"Gone", std::nullopt, false, std::nullopt}, 1);
  ASSERT_FALSE(b_->sync().labels().SyncRemoteSearchLabels(Background(), {}));
  auto ann_row = b_->repo().FindClusterByRemoteId(Background(), api::IdString(ann));
  // The lookup returns an optional inside a Result: the outer check says the query worked, the
  // inner one that there is such a person. Dereferencing once, as further down, leaves the
  // optional to be tested.
  ASSERT_TRUE(ann_row && *ann_row);
  EXPECT_EQ((*ann_row)->Name, "Ann");
  EXPECT_TRUE((*ann_row)->Hidden);
  EXPECT_EQ((*ann_row)->ThumbnailID, 5);
  EXPECT_EQ(b_->QueryInt("SELECT COUNT(*) FROM clusters"), 2);

  // A change made before the local person's last change is left out; a newer
  // one renames and unhides.
  api::SearchLabel old = *labels_->Find(ann);
  old.CryLabel = *encryptPersonToApi(Person{"Old name", std::nullopt, false, int64_t{5}}, keys_.label_key);
  old.UpdatedAt = utils::Time::Unix(1000);
  labels_->Put(old);
  ASSERT_FALSE(b_->sync().labels().SyncRemoteSearchLabels(Background(), {}));
  EXPECT_EQ((*b_->repo().FindClusterByRemoteId(Background(), api::IdString(ann)))->Name, "Ann");
  api::SearchLabel renamed = *labels_->Find(ann);
  renamed.CryLabel = *encryptPersonToApi(Person{"Anna", std::nullopt, false, int64_t{5}}, keys_.label_key);
  // An hour ahead of now is later than any change time the local row got during the test, so the
  // result doesn't depend on how fast the test runs.
  renamed.UpdatedAt = utils::Time::Now().Add(std::chrono::hours(1));
  labels_->Put(renamed);
  ASSERT_FALSE(b_->sync().labels().SyncRemoteSearchLabels(Background(), {}));
  ann_row = b_->repo().FindClusterByRemoteId(Background(), api::IdString(ann));
  EXPECT_EQ((*ann_row)->Name, "Anna");
  EXPECT_FALSE((*ann_row)->Hidden);

  // Bob merged into a person this device doesn't know stays; merged into Ann
  // he goes.
  api::SearchLabel merged = *labels_->Find(bob);
  merged.Status = 1;
  merged.UpdatedAt = utils::Time::Now().Add(std::chrono::hours(2));
  // No record has the id 999. Dropping Bob here would lose him without the person he went into
  // being present, so the row has to stay.
  merged.CryLabel = *encryptPersonToApi(Person{"Anna", api::ID{999}, false, std::nullopt}, keys_.label_key);
  labels_->Put(merged);
  ASSERT_FALSE(b_->sync().labels().SyncRemoteSearchLabels(Background(), {}));
  EXPECT_TRUE(*b_->repo().FindClusterByRemoteId(Background(), api::IdString(bob)));
  merged.CryLabel = *encryptPersonToApi(Person{"Anna", ann, false, std::nullopt}, keys_.label_key);
  // The record keeps its id and UpdatedAt and only names another target, yet the next pull
  // receives it again. Bob can still go now because the pull before left his row in place.
  labels_->Put(merged);
  ASSERT_FALSE(b_->sync().labels().SyncRemoteSearchLabels(Background(), {}));
  EXPECT_FALSE(*b_->repo().FindClusterByRemoteId(Background(), api::IdString(bob)));
  EXPECT_EQ(b_->QueryInt("SELECT COUNT(*) FROM clusters"), 1);
}

TEST_F(LabelSyncTest, TheFirstPullMergesEqualLocalLabelsAndLaterPullsGiveThemTheServerId) {
  // Made locally before any pull, never pushed.
  ASSERT_TRUE(b_->repo().InsertSearchLabel(Background(), 2, 1, "Linz", 4, false));
  const api::ID linz = PutLabel(Label(1, "Linz", 2, 9, true));
  ASSERT_FALSE(b_->sync().labels().SyncRemoteSearchLabels(Background(), {}));
  auto row = b_->repo().FindSearchLabelExactMatch(Background(), 2, 1, "Linz");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->RemoteID, api::IdString(linz));
  EXPECT_EQ(row->Dirty, 0);
  // The local row was not visible and the record is, so true shows that the record's flag reached
  // the merged row.
  EXPECT_TRUE(row->Visible);
  EXPECT_EQ(b_->QueryInt("SELECT COUNT(*) FROM search_label"), 1);

  // Not the first pull: a local label equal to a pulled one takes its id.
  ASSERT_TRUE(b_->repo().InsertSearchLabel(Background(), 2, 1, "Salzburg", 1, true));
  const api::ID salzburg = PutLabel(Label(1, "Salzburg", 2, 1, true));
  // The pull before stored a cursor, so this one no longer counts as the first. The equal label
  // must still be matched, or Salzburg would exist twice and the count below would be 3.
  ASSERT_FALSE(b_->sync().labels().SyncRemoteSearchLabels(Background(), {}));
  EXPECT_EQ(RemoteId(*b_, "Salzburg"), api::IdString(salzburg));
  EXPECT_EQ(b_->QueryInt("SELECT COUNT(*) FROM search_label"), 2);
}

TEST_F(LabelSyncTest, DeletedRemoteLabelsGoUnlessMediaStillUseThem) {
  const api::ID kept = PutLabel(Label(6, "kept", 0, 0, true));
  const api::ID dropped = PutLabel(Label(6, "dropped", 0, 0, true));
  // Already deleted when it is first seen, so it must not create a row: two live labels give a
  // count of 2.
  PutLabel(Label(6, "never seen", 0, 0, true), 1);
  ASSERT_FALSE(b_->sync().labels().SyncRemoteSearchLabels(Background(), {}));
  EXPECT_EQ(b_->QueryInt("SELECT COUNT(*) FROM search_label"), 2);
  auto medium = b_->repo().InsertNotImported(Background(), "/p/m.jpg", utils::Time::Unix(1700000000), 0, -5, "p", {});
  ASSERT_TRUE(medium);
  auto label = b_->repo().FindSearchLabelExactMatch(Background(), 0, 6, "kept");
  ASSERT_TRUE(label);
  // This link is the only difference between the two labels when both are deleted remotely below.
  // It keeps "kept" alive, since removing the row would leave the medium pointing at a label that
  // is gone.
  ASSERT_FALSE(b_->repo().InsertSearchLabelMediaRemote(Background(), label->ID, medium->ID));
  for (api::ID id : {kept, dropped}) {
    api::SearchLabel r = *labels_->Find(id);
    r.Status = 1;
    labels_->Put(r);
  }
  ASSERT_FALSE(b_->sync().labels().SyncRemoteSearchLabels(Background(), {}));
  EXPECT_TRUE(b_->repo().FindSearchLabelExactMatch(Background(), 0, 6, "kept"));
  EXPECT_FALSE(b_->repo().FindSearchLabelExactMatch(Background(), 0, 6, "dropped"));
}

TEST_F(LabelSyncTest, ARecordThatDoesNotOpenStopsThePullBeforeItsCursorIsStored) {
  // This record opens without trouble and comes before the bad one in the same page, so the test
  // sees what happens to work already begun.
  PutLabel(Label(6, "first", 0, 0, true));
  api::SearchLabel bad;
  // Sealed with another of the account's keys, so the record is well formed but can't be opened
  // with the label key.
  bad.CryLabel = *encryptSearchLabelToApi(Label(6, "other key", 0, 0, true), keys_.index_key);
  const api::ID bad_id = labels_->Put(bad);
  utils::Error err = b_->sync().labels().SyncRemoteSearchLabels(Background(), {});
  ASSERT_TRUE(err);
  EXPECT_THAT(err.message(), ::testing::HasSubstr(fmt::format("search label {}", bad_id)));
  auto cursor = b_->repo().GetSetting(Background(), kRemoteSearchLabelCursor);
  ASSERT_TRUE(cursor);
  // The setting was read and is still absent, so the next run fetches the same page and again
  // counts as the first pull.
  EXPECT_FALSE(cursor->has_value());
  // New labels are collected and inserted together after the page's records were gone through.
  // Stopping at the bad record means that "first" was not written either.
  EXPECT_EQ(b_->QueryInt("SELECT COUNT(*) FROM search_label"), 0);
}

TEST_F(LabelSyncTest, ChangedLabelsAndPersonsArePushedWithTheirOwnFlagsAndSettledAfterTheBatch) {
  ASSERT_FALSE(a_->repo().SetFeatureEnabled(Background(), "face_sync", true));
  ASSERT_TRUE(a_->repo().InsertSearchLabel(Background(), 1, 6, "shown", 1, true));
  ASSERT_TRUE(a_->repo().InsertSearchLabel(Background(), 1, 6, "deleted", 1, true));
  auto live = a_->repo().InsertCluster(Background(), "Live");
  auto target = a_->repo().InsertCluster(Background(), "Target");
  auto source = a_->repo().InsertCluster(Background(), "Source");
  ASSERT_TRUE(live && target && source);
  // The first run gives all five rows their server ids. Without one a row would be created and not
  // patched, and the edits below would take the other path.
  ASSERT_FALSE(a_->sync().labels().SyncLocalSearchLabels(Background()));
  ASSERT_EQ(labels_->Records().size(), 5u);

  // Local edits: a label changed, one marked for deletion, a person renamed,
  // one merged into another.
  ASSERT_FALSE(a_->Exec("UPDATE search_label SET dirty = 1, autocomplete_order = 7 WHERE text = 'shown'"));
  auto deleted = a_->repo().FindSearchLabelExactMatch(Background(), 1, 6, "deleted");
  ASSERT_FALSE(a_->repo().MarkSearchLabelForDeletion(Background(), deleted->ID));
  ASSERT_FALSE(a_->repo().RenameCluster(Background(), "Lively", live->ID, true));
  // The first id is the person that stays, the second the one that goes into it.
  ASSERT_FALSE(a_->repo().MergeClusters(Background(), target->ID, source->ID));
  // Drops the requests of the first run, so the count below covers only the push of the edits.
  // Labels and persons share one PATCH.
  fake_.ClearJournal();
  ASSERT_FALSE(a_->sync().labels().SyncLocalSearchLabels(Background()));

  const auto patches = fake_.RequestsTo("PATCH", "/api/v1/search-label");
  ASSERT_EQ(patches.size(), 1u);
  std::map<std::string, LabelOrPerson> sent;
  for (const auto& r : labels_->Records()) {
    auto opened = decryptSearchLabelFromApi(keys_.label_key, r);
    ASSERT_TRUE(opened);
    // The merged source is sent under its target's name, so two records are called "Target". The
    // suffix keeps them apart; without it emplace would silently ignore the second one.
    const std::string key =
        std::holds_alternative<Person>(opened->Label)
            ? std::get<Person>(opened->Label).Name + (r.Status == 1 ? " (deleted)" : "")
            : std::get<search::SearchLabel>(opened->Label).Value + (r.Status == 1 ? " (deleted)" : "");
    sent.emplace(key, opened->Label);
  }
  // Must come before the lookup: operator[] on a missing key would insert a default label and hide
  // that nothing was sent.
  ASSERT_TRUE(sent.contains("shown"));
  EXPECT_EQ(std::get<search::SearchLabel>(sent["shown"]), Label(6, "shown", 1, 7, true));
  EXPECT_TRUE(sent.contains("deleted (deleted)"));
  EXPECT_TRUE(sent.contains("Lively"));
  // The merged person goes as a deleted record that names its target.
  ASSERT_TRUE(sent.contains("Target (deleted)"));
  // The record has to carry the target's server id, because local row ids mean nothing on another
  // device. This only works if the target has been created on the service first.
  EXPECT_EQ(std::get<Person>(sent["Target (deleted)"]).MergedWith, ParseRemoteId(*(*a_->repo().FindClusterById(Background(), target->ID))->RemoteID).value());

  // After the batch was accepted the rows settle by kind: the deleted label and the merged person
  // are removed, the edited ones are only marked clean.
  EXPECT_FALSE(a_->repo().FindSearchLabelExactMatch(Background(), 1, 6, "deleted"));
  EXPECT_EQ(a_->QueryInt("SELECT dirty FROM search_label WHERE text = 'shown'"), 0);
  EXPECT_EQ(a_->QueryInt(fmt::format("SELECT dirty FROM clusters WHERE id = {}", live->ID)), 0);
  EXPECT_FALSE(*a_->repo().FindClusterById(Background(), source->ID));
}

TEST_F(LabelSyncTest, ALabelOrPersonEditedWhileItsPushIsOnItsWayGoesOutNextRun) {
  ASSERT_FALSE(a_->repo().SetFeatureEnabled(Background(), "face_sync", true));
  auto label = a_->repo().InsertSearchLabel(Background(), 1, 6, "Lake", 1, true);
  auto person = a_->repo().InsertCluster(Background(), "Live");
  ASSERT_TRUE(label && person);
  ASSERT_FALSE(a_->sync().labels().SyncLocalSearchLabels(Background()));
  ASSERT_FALSE(a_->repo().RenameCluster(Background(), "Lively", person->ID, true));
  ASSERT_FALSE(a_->Exec("UPDATE search_label SET dirty = 1, autocomplete_order = 2 WHERE text = 'Lake'"));

  // The user edits both again while the PATCH is with the service.
  fake_.SetInterceptor([&](const fakeservice::RecordedRequest& r) -> std::optional<fakeservice::Answer> {
    if (r.method == "PATCH") {
      EXPECT_FALSE(a_->repo().RenameCluster(Background(), "Livelier", person->ID, true));
      EXPECT_FALSE(a_->Exec("UPDATE search_label SET dirty = 1, autocomplete_order = 3 WHERE text = 'Lake'"));
    }
    return std::nullopt;
  });
  ASSERT_FALSE(a_->sync().labels().SyncLocalSearchLabels(Background()));
  // Left in place, it would edit the rows again during the next PATCH and they would never become
  // clean.
  fake_.SetInterceptor({});
  // The service accepted "Lively" and order 2, but the rows now hold "Livelier" and order 3.
  // Clearing the mark regardless of that would mean the newer values are never sent.
  EXPECT_EQ(a_->QueryInt(fmt::format("SELECT dirty FROM clusters WHERE id = {}", person->ID)), 1);
  EXPECT_EQ(a_->QueryInt("SELECT dirty FROM search_label WHERE text = 'Lake'"), 1);

  ASSERT_FALSE(a_->sync().labels().SyncLocalSearchLabels(Background()));
  EXPECT_EQ(a_->QueryInt(fmt::format("SELECT dirty FROM clusters WHERE id = {}", person->ID)), 0);
  EXPECT_EQ(a_->QueryInt("SELECT dirty FROM search_label WHERE text = 'Lake'"), 0);
  std::vector<std::string> on_service;
  for (const auto& r : labels_->Records()) {
    auto opened = decryptSearchLabelFromApi(keys_.label_key, r);
    ASSERT_TRUE(opened);
    if (const Person* p = std::get_if<Person>(&opened->Label)) {
      on_service.push_back(p->Name);
    } else {
      const auto& l = std::get<search::SearchLabel>(opened->Label);
      on_service.push_back(fmt::format("{} {}", l.Value, l.AutoCompleteOrder));
    }
  }
  // The label was created with order 1, patched to 2 and then to 3, so the service ends with the
  // last edit and still has one record for each row.
  EXPECT_THAT(on_service, UnorderedElementsAre("Livelier", "Lake 3"));
}

// The same rule for the settles of a pushed deletion and of a pushed
// create: a row edited while its request was on its way keeps its mark (and,
// for a deletion, stays) for the next push.
TEST_F(LabelSyncTest, ARowEditedWhileItsDeleteOrCreateIsOnItsWayStaysDirty) {
  ASSERT_FALSE(a_->repo().SetFeatureEnabled(Background(), "face_sync", true));
  auto gone = a_->repo().InsertSearchLabel(Background(), 1, 6, "Gone", 1, true);
  auto person = a_->repo().InsertCluster(Background(), "Leaving");
  ASSERT_TRUE(gone && person);
  // "Gone" and "Leaving" need server ids for their deletion to travel as a PATCH. "Fresh" is added
  // after this run, so the next one sends both a POST and a PATCH.
  ASSERT_FALSE(a_->sync().labels().SyncLocalSearchLabels(Background()));
  ASSERT_FALSE(a_->repo().MarkSearchLabelForDeletion(Background(), gone->ID));
  ASSERT_FALSE(a_->Exec(fmt::format("UPDATE clusters SET state = 1, dirty = 1 WHERE id = {}", person->ID)));
  auto fresh = a_->repo().InsertSearchLabel(Background(), 1, 6, "Fresh", 1, true);
  ASSERT_TRUE(fresh);

  fake_.SetInterceptor([&](const fakeservice::RecordedRequest& r) -> std::optional<fakeservice::Answer> {
    if (r.path != "/api/v1/search-label") return std::nullopt;
    if (r.method == "POST") {
      // The POST carries order 1 while the row changes to 5. Storing the new server id must not
      // clear the mark this edit has set.
      EXPECT_FALSE(a_->Exec("UPDATE search_label SET dirty = 1, autocomplete_order = 5 WHERE text = 'Fresh'"));
    }
    if (r.method == "PATCH") {
      // Both edits leave the deletion state alone and change only a value and the mark, so the
      // rows are still due for deletion afterwards.
      EXPECT_FALSE(a_->Exec("UPDATE search_label SET dirty = 1, autocomplete_order = 4 WHERE text = 'Gone'"));
      EXPECT_FALSE(a_->Exec(fmt::format("UPDATE clusters SET name = 'Staying', dirty = 1 WHERE id = {}", person->ID)));
    }
    return std::nullopt;
  });
  ASSERT_FALSE(a_->sync().labels().SyncLocalSearchLabels(Background()));
  fake_.SetInterceptor({});

  // The service has accepted the deletion, but the row changed after it was read, so it is neither
  // removed nor marked clean.
  EXPECT_EQ(a_->QueryInt("SELECT COUNT(*) FROM search_label WHERE text = 'Gone' AND dirty = 1"), 1);
  EXPECT_EQ(a_->QueryInt(fmt::format("SELECT COUNT(*) FROM clusters WHERE id = {} AND dirty = 1", person->ID)), 1);
  // The created label has its server id, and its edit went out in the same
  // run's push of changed labels.
  EXPECT_NE(RemoteId(*a_, "Fresh"), "none");
  // Creates run before changed labels are collected. The edit made during the POST is therefore
  // found by the same run and sent with the PATCH, which then settles the row.
  EXPECT_EQ(a_->QueryInt("SELECT dirty FROM search_label WHERE text = 'Fresh'"), 0);
  bool fresh_on_service = false;
  for (const auto& r : labels_->Records()) {
    auto opened = decryptSearchLabelFromApi(keys_.label_key, r);
    ASSERT_TRUE(opened);
    if (const auto* l = std::get_if<search::SearchLabel>(&opened->Label); l && l->Value == "Fresh") {
      fresh_on_service = true;
      // 5 is the value from the edit; 1 would mean that only the create had reached the service.
      EXPECT_EQ(l->AutoCompleteOrder, 5);
    }
  }
  EXPECT_TRUE(fresh_on_service);

  // The next run carries out the deletions with what the rows hold now.
  ASSERT_FALSE(a_->sync().labels().SyncLocalSearchLabels(Background()));
  EXPECT_EQ(a_->QueryInt("SELECT COUNT(*) FROM search_label WHERE text = 'Gone'"), 0);
  EXPECT_EQ(a_->QueryInt(fmt::format("SELECT COUNT(*) FROM clusters WHERE id = {}", person->ID)), 0);
}

}  // namespace
}  // namespace vantorelm::sync::testing
