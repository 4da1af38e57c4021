/*
 * Drives a `ClusterService` built through its factory over the fixture's library and thumbnail
 * provider. Tests seed rows through the helpers or plain SQL, call the service, and then read the
 * outcome back from the tables, the captured log, the progress reports and the crops asked of the
 * provider. Settings matter at construction, so a test stores them before `NewService`. Media
 * events are handled on the service's worker thread, so `WaitForMediaEvents` or `Close` must come
 * before the rows are read. The thumbnail choice is also tested alone, on plain face values.
 */
#include "core/pkg/search/face/cluster_service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <thread>

#include "core/pkg/db/repo.h"
#include "core/pkg/search/face/face_fixture_test.h"
#include "core/pkg/utils/datetime.h"

namespace vantorelm::face {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::At;
using testing::Bg;
using testing::Box;

class ClusterServiceTest : public testing::FaceLibraryTest {
 protected:
  // A function that returns a value cannot use ASSERT, so a failed build is recorded by EXPECT and
  // yields null. The service keeps references to the fixture's members and must be gone before
  // they are; a local in the test body meets this.
  std::unique_ptr<ClusterService> NewService() {
    auto s = NewClusterService(*repo_, thumbnails_, platform_, service_logger_, *translations_);
    EXPECT_TRUE(s) << s.error().message();
    return s ? std::move(*s) : nullptr;
  }
  // A face of a group: the group's centre on axis 0 and a small step on an
  // axis of its own, so that faces of a group lie 0.14 apart and groups far
  // from each other.
  int64_t GroupFace(int64_t id, float centre, int k, int64_t media = 0) {
    // Within a group `k` must differ for each face, or two faces coincide. Two faces of a group
    // differ by 0.1 on two axes, so their distance is sqrt(0.01 + 0.01) = 0.14, while centres 0
    // and 5 keep groups at least 5 apart.
    auto v = At(centre);
    v[2 + k] = 0.1f;
    return Face(id, media ? media : AddMedium(), v);
  }
  // Six faces around 0 (ids 1..6) and four around 5 (ids 11..14).
  void TwoGroups() {
    // Ten faces in all, just enough for clustering to run. Id 7 with `k` = 6 stays free, so a test
    // can add a seventh face to the first group later.
    for (int k = 0; k < 6; ++k) GroupFace(1 + k, 0, k);
    for (int k = 0; k < 4; ++k) GroupFace(11 + k, 5, k);
  }
  // Unclustered faces contribute 0. A set of size one therefore shows only that the faces agree,
  // not that they have a cluster.
  std::set<int64_t> ClustersOf(std::initializer_list<int64_t> faces) {
    std::set<int64_t> out;
    for (int64_t f : faces) out.insert(Stored(f).first);
    return out;
  }
  // Counts state 0 only: a reset leaves its rows behind in state 1 and a merge leaves the merged
  // row in state 2.
  int64_t LiveClusters() { return Int("SELECT COUNT(*) FROM clusters WHERE state = 0"); }
};

TEST_F(ClusterServiceTest, FewerThanTenFacesAreNotClusteredYet) {
  // Seven ordinary faces and two low-quality ones (model -1) make 9 rows, one short of
  // `kMinFacesForClustering`.
  for (int k = 0; k < 7; ++k) GroupFace(1 + k, 0, k);
  Face(20, AddMedium(), std::vector<float>(128, 0.0f), 0, false, {}, -1);
  Face(21, AddMedium(), std::vector<float>(128, 0.0f), 0, false, {}, -1);
  auto service = NewService();
  // An error tests as true, so ASSERT_FALSE means success here and below. Having too few faces is
  // a quiet success, not an error.
  ASSERT_FALSE(service->RunClustering(Bg(), observer_));
  EXPECT_TRUE(Logged("not enough faces for clustering, skipping for now..."));
  // A skipped run must not record a clustering time.
  EXPECT_EQ(Setting("facesLastClustered"), std::nullopt);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM clusters"), 0);

  // The tenth face may be a low-quality one: every face row counts.
  Face(22, AddMedium(), std::vector<float>(128, 0.0f), 0, false, {}, -1);
  ASSERT_FALSE(service->RunClustering(Bg(), observer_));
  auto last = Setting("facesLastClustered");
  ASSERT_TRUE(last);
  EXPECT_TRUE(utils::Time::ParseRFC3339(*last)) << *last;
  // The time is stored in whole seconds, without a fraction.
  EXPECT_EQ(last->find('.'), std::string::npos) << *last;
  EXPECT_EQ(LiveClusters(), 1);
  // Low-quality faces are never clustered.
  EXPECT_EQ(ClustersOf({20, 21, 22}), std::set<int64_t>{0});
  EXPECT_TRUE(Logged("using dynamic clustering parameters"));
  // The parameters follow from all 10 rows, not from the 7 faces that can be clustered, and the
  // builder keeps them after the run.
  EXPECT_EQ(service->GetClusterParams(), std::make_pair(DefaultMinDensity(10), DefaultThreshold(10)));
}

TEST_F(ClusterServiceTest, TheFirstRunBuildsAndStoresClustersWithThumbnails) {
  TwoGroups();
  auto service = NewService();
  ASSERT_FALSE(service->RunClustering(Bg(), observer_));
  // "processing points" marks a build from scratch and "Continue face clustering with" marks an
  // extension. The tests tell the two paths apart by these messages.
  EXPECT_TRUE(Logged("processing points"));
  EXPECT_FALSE(Logged("Continue face clustering with"));
  EXPECT_EQ(LiveClusters(), 2);
  const auto first = ClustersOf({1, 2, 3, 4, 5, 6});
  const auto second = ClustersOf({11, 12, 13, 14});
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_NE(*first.begin(), *second.begin());
  // Every face of both groups is stored as a core face, and each changed row is dirty so that the
  // person sync picks it up.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM face_embeddings WHERE core = 1 AND dirty = 1"), 10);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM clusters WHERE name = ? AND thumbnail_id IS NOT NULL AND dirty = 1",
                {unnamed_}),
            2);
  // Each new cluster's crop is prepared from the "1920le" representation.
  EXPECT_EQ(thumbnails_.Crops().size(), 2u);
  // Saving reports count down over the clusters.
  auto reports = observer_.Reports();
  std::vector<int64_t> saving;
  for (const auto& [text, n] : reports) {
    if (text == "saving clusters...") saving.push_back(n);
  }
  // With two clusters the total, 2, is reported twice and then 1. The count does not reach 0.
  EXPECT_THAT(saving, ElementsAre(2, 2, 1));
}

// The choice between building and extending rests on whether any cluster row exists, whatever its
// state. Rows that were reset (state 1) or merged away (state 2) still lead to an extension, even
// with no live cluster left.
TEST_F(ClusterServiceTest, LaterRunsExtendWhateverHappenedToTheClusters) {
  struct Case {
    std::string name;
    // Runs between the two clusterings. An ASSERT inside such a lambda leaves only the lambda, not
    // the test.
    std::function<void(ClusterService&)> between;
  };
  const std::vector<Case> cases = {
      {"new faces", [](ClusterService&) {}},
      {"new parameters reset the clusters",
       [](ClusterService& s) { ASSERT_FALSE(s.SetClusterParams(Bg(), 0.5, 2)); }},
      {"every cluster merged away", [this](ClusterService&) { Exec("UPDATE clusters SET state = 2"); }},
  };
  for (const auto& c : cases) {
    // Each case reuses the same face ids, so the old faces have to go. The cluster rows must go
    // too, or the first run would extend, and so must the parameters that the second case stores,
    // or the next service would take them as fixed.
    Exec("DELETE FROM face_embeddings");
    Exec("DELETE FROM clusters");
    Exec("DELETE FROM settings WHERE key LIKE 'dbScan%'");
    TwoGroups();
    auto service = NewService();
    ASSERT_FALSE(service->RunClustering(Bg(), observer_)) << c.name;
    const int64_t rows = Int("SELECT COUNT(*) FROM clusters");
    c.between(*service);
    GroupFace(7, 0, 6);
    // The first run has logged "processing points", which would fail the check below that the
    // second run did not build from scratch.
    log_->Clear();
    ASSERT_FALSE(service->RunClustering(Bg(), observer_)) << c.name;
    EXPECT_TRUE(Logged("Continue face clustering with")) << c.name;
    EXPECT_FALSE(Logged("processing points")) << c.name;
    // The new face is with its group, whichever cluster that is now.
    EXPECT_EQ(ClustersOf({1, 7}).size(), 1u) << c.name;
    // Needed beside the check above, which would also hold if faces 1 and 7 were both unclustered.
    EXPECT_NE(Stored(7).first, 0) << c.name;
    // Counts rows of every state: the extension may add clusters but must not lose old rows.
    EXPECT_GE(Int("SELECT COUNT(*) FROM clusters"), rows) << c.name;
  }
}

TEST_F(ClusterServiceTest, NewParametersAreStoredResetTheClustersAndStay) {
  TwoGroups();
  {
    auto service = NewService();
    ASSERT_FALSE(service->RunClustering(Bg(), observer_));
    // Creates an exclusion, so that the check for an empty exclusion table below has something to
    // prove.
    ASSERT_FALSE(service->RemoveFaceFromCluster(Bg(), 2, Stored(2).first));
    ASSERT_FALSE(service->SetClusterParams(Bg(), 0.75, 3));
    EXPECT_EQ(service->GetClusterParams(), std::make_pair(3, 0.75));
  }
  // The threshold is stored as text with six decimals.
  EXPECT_EQ(Setting("dbScanThreshold"), "0.750000");
  EXPECT_EQ(Setting("dbScanMinDensity"), "3");
  EXPECT_EQ(Int("SELECT COUNT(*) FROM clusters WHERE state != 1"), 0);
  // A null cluster and cluster 0 both count as unclustered.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM face_embeddings WHERE COALESCE(cluster_id, 0) != 0"), 0);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM face_cluster_exclusions"), 0);

  // A new service has only the settings to go by, so this shows that the parameters outlive the
  // one that set them. Since they are stored, the run below must not replace them with values
  // derived from the number of faces.
  auto again = NewService();
  EXPECT_EQ(again->GetClusterParams(), std::make_pair(3, 0.75));
  log_->Clear();
  ASSERT_FALSE(again->RunClustering(Bg(), observer_));
  EXPECT_FALSE(Logged("using dynamic clustering parameters"));
  EXPECT_EQ(again->GetClusterParams(), std::make_pair(3, 0.75));
}

TEST_F(ClusterServiceTest, AStoredThresholdAloneKeepsTheParametersFixed) {
  ASSERT_FALSE(repo_->SetSetting(Bg(), "dbScanThreshold", "0.6"));
  TwoGroups();
  auto service = NewService();
  // The missing density falls back to 2. One stored value is enough to keep both from being
  // recomputed by a run.
  EXPECT_EQ(service->GetClusterParams(), std::make_pair(2, 0.6));
  ASSERT_FALSE(service->RunClustering(Bg(), observer_));
  EXPECT_FALSE(Logged("using dynamic clustering parameters"));
  EXPECT_EQ(service->GetClusterParams(), std::make_pair(2, 0.6));
}

TEST_F(ClusterServiceTest, UnreadableSettingsCountAsAbsent) {
  // Neither value is a number. Each must be treated as missing, which also means that the
  // parameters are not fixed and the first run derives them.
  ASSERT_FALSE(repo_->SetSetting(Bg(), "dbScanThreshold", "close"));
  ASSERT_FALSE(repo_->SetSetting(Bg(), "dbScanMinDensity", "many"));
  auto service = NewService();
  EXPECT_EQ(service->GetClusterParams(), std::make_pair(kDefaultMinDensity, kDefaultThreshold));
  TwoGroups();
  ASSERT_FALSE(service->RunClustering(Bg(), observer_));
  EXPECT_TRUE(Logged("using dynamic clustering parameters"));
}

TEST_F(ClusterServiceTest, RebuildStartsOverAndLeavesTheRunStateAlone) {
  TwoGroups();
  auto service = NewService();
  ASSERT_FALSE(service->RunClustering(Bg(), observer_));
  // Not a time at all, so any write by the rebuild would show.
  ASSERT_FALSE(repo_->SetSetting(Bg(), "facesLastClustered", "marker"));
  ASSERT_FALSE(repo_->SetSetting(Bg(), "dbScanThreshold", "0.6"));  // read at construction only
  const auto params = service->GetClusterParams();
  GroupFace(7, 0, 6);
  log_->Clear();
  ASSERT_FALSE(service->RebuildFaceClusters(Bg(), observer_));
  EXPECT_TRUE(Logged("processing points"));
  // The two clusters of the first run stay as reset rows beside the two new live ones; a rebuild
  // does not reuse their ids.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM clusters WHERE state = 1"), 2);
  EXPECT_EQ(LiveClusters(), 2);
  EXPECT_EQ(ClustersOf({1, 2, 3, 4, 5, 6, 7}).size(), 1u);
  EXPECT_EQ(Setting("facesLastClustered"), "marker");
  // There are now 11 faces and a stored threshold of 0.6, yet the rebuild neither derives new
  // parameters nor reads the setting again.
  EXPECT_EQ(service->GetClusterParams(), params);
}

TEST_F(ClusterServiceTest, MergeGoesIntoTheFirstNamedCluster) {
  struct Case {
    std::string name;
    // An empty name stands for the translated "Unnamed". Cluster 5 is unnamed in both cases, so
    // the search always has to pass it first.
    std::string name7;
    std::string name9;
    int64_t target;
    std::vector<int64_t> merged;
  };
  const Case cases[] = {
      // 9's name is never looked at: the search stops at 7.
      {"7 was named by the user", "Ann", "Bob", 7, {5, 9}},
      {"all unnamed", "", "", 5, {7, 9}},
  };
  for (const auto& c : cases) {
    Exec("DELETE FROM face_embeddings");
    Exec("DELETE FROM clusters");
    ClusterRow(5, unnamed_);
    ClusterRow(7, c.name7.empty() ? unnamed_ : c.name7);
    ClusterRow(9, c.name9.empty() ? unnamed_ : c.name9);
    const int64_t m = AddMedium();
    Face(1, m, At(0), 5);
    Face(2, m, At(1), 7);
    Face(3, m, At(2), 9);
    auto service = NewService();
    // With "Ann" on 7 the search passes 5, stops at 7 and merges 5 and 9 into it, although 9 has a
    // name too. With no named cluster the first id, 5, is the target.
    ASSERT_FALSE(service->MergeClustersMultiple(Bg(), {5, 7, 9})) << c.name;
    EXPECT_EQ(ClustersOf({1, 2, 3}), std::set<int64_t>{c.target}) << c.name;
    for (int64_t id : c.merged) {
      EXPECT_EQ(Int("SELECT state FROM clusters WHERE id = ?", {id}), 2) << c.name << " " << id;
      // Each merged row keeps a pointer to the target in `merged_with`.
      EXPECT_EQ(Int("SELECT merged_with FROM clusters WHERE id = ?", {id}), c.target) << c.name << " " << id;
    }
    EXPECT_EQ(Int("SELECT state FROM clusters WHERE id = ?", {c.target}), 0) << c.name;
  }
}

TEST_F(ClusterServiceTest, MergeFailsClearly) {
  ClusterRow(5, unnamed_);
  auto service = NewService();
  // Cluster 5 is unnamed, so the search goes on to 8 and fails there. The failure must come before
  // any merging, as the unchanged state of 5 shows below.
  auto unknown = service->MergeClustersMultiple(Bg(), {5, 8});
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown.message(), "cluster with ID 8 not found");
  EXPECT_TRUE(service->MergeClustersMultiple(Bg(), {}));
  EXPECT_EQ(Int("SELECT state FROM clusters WHERE id = 5"), 0);
}

TEST(ThumbnailChoiceTest, PicksTheWidestFaceAwayFromTheEdge) {
  // Builds a face from its corner and width. A negative `max_y` makes it square; a given one sets
  // the lower edge apart from the width. Model 1 is eligible, -1 is low quality.
  auto face = [](int64_t id, double min_x, double min_y, double width, double max_y = -1, int64_t media = 1,
                 int64_t model = 1) {
    FaceDetection f;
    f.Id = id;
    f.MediaId = media;
    f.Model = model;
    f.Rectangle.Min = {min_x, min_y};
    f.Rectangle.Max = {min_x + width, max_y < 0 ? min_y + width : max_y};
    return f;
  };
  struct Case {
    std::string name;
    std::vector<FaceDetection> faces;
    int64_t excluded;
    std::optional<int64_t> want;
  };
  // In the first case face 1 starts 0.02 from the edge but is taken as the first eligible one;
  // face 2 (0.2 wide) is narrower than its 0.3, and face 3 (0.4) replaces it. In the second, face
  // 2 is wider but ends at 0.97, within 0.05 of the edge, so face 1 stays.
  const std::vector<Case> cases = {
      {"first taken near the edge, narrower kept out, wider central wins",
       {face(1, 0.02, 0.3, 0.3), face(2, 0.4, 0.4, 0.2), face(3, 0.3, 0.3, 0.4)},
       0,
       3},
      {"a wider face near the edge does not replace", {face(1, 0.4, 0.4, 0.2), face(2, 0.2, 0.3, 0.5, 0.97)}, 0, 1},
      {"equal width does not replace", {face(1, 0.3, 0.3, 0.2), face(2, 0.5, 0.5, 0.2)}, 0, 1},
      {"faces on the excluded medium are left out",
       {face(1, 0.3, 0.3, 0.4, -1, 8), face(2, 0.3, 0.3, 0.2, -1, 9)},
       8,
       2},
      {"low-quality faces are left out", {face(1, 0.3, 0.3, 0.4, -1, 1, -1), face(2, 0.3, 0.3, 0.1)}, 0, 2},
      {"nothing eligible", {face(1, 0.3, 0.3, 0.4, -1, 8)}, 8, std::nullopt},
      {"no faces", {}, 0, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ChooseThumbnailFace(c.faces, c.excluded), c.want) << c.name;
}

TEST_F(ClusterServiceTest, SetThumbnailRefusesFaceZeroAndOnlyLogsAFailedCrop) {
  ClusterRow(5, unnamed_);
  // Clears the flag, so that a dirty row seen later must come from the service.
  Exec("UPDATE clusters SET dirty = 0");
  Face(1, AddMedium(), At(0), 5);
  auto service = NewService();
  auto zero = service->SetThumbnail(Bg(), 5, 0);
  ASSERT_TRUE(zero);
  EXPECT_EQ(zero.message(), "faceId cannot be 0");
  EXPECT_EQ(Int("SELECT COUNT(*) FROM clusters WHERE thumbnail_id IS NULL AND dirty = 0"), 1);
  EXPECT_TRUE(thumbnails_.Crops().empty());

  thumbnails_.FailCrops(true);
  // The crop is only preparation for display: its failure is logged, while the call succeeds and
  // the new thumbnail is stored and marked dirty.
  ASSERT_FALSE(service->SetThumbnail(Bg(), 5, 1));
  EXPECT_EQ(Int("SELECT thumbnail_id FROM clusters WHERE id = 5"), 1);
  EXPECT_EQ(Int("SELECT dirty FROM clusters WHERE id = 5"), 1);
  EXPECT_THAT(thumbnails_.Crops(), ElementsAre(std::make_pair(int64_t{1}, std::string("1920le"))));
  EXPECT_TRUE(Logged("failed to pre-cache thumbnail for cluster"));
}

TEST_F(ClusterServiceTest, HidingOrRemovingTheThumbnailMediumMovesTheThumbnail) {
  ClusterRow(5, unnamed_);
  const int64_t m1 = AddMedium(), m2 = AddMedium(), m3 = AddMedium();
  // The widths are 0.4, 0.2 and 0.3. With face 1 left out, the choice starts at face 2 and moves
  // to the wider face 3; with face 3 left out, it is face 1 again.
  Face(1, m1, At(0), 5, true, Box{0.3, 0.3, 0.4, 0.4});
  Face(2, m2, At(0), 5, true, Box{0.3, 0.3, 0.2, 0.2});
  Face(3, m3, At(0), 5, true, Box{0.3, 0.3, 0.3, 0.3});
  auto service = NewService();
  ASSERT_FALSE(service->SetThumbnail(Bg(), 5, 1));

  Exec("UPDATE media SET hidden = 1 WHERE id = ?", {m1});
  service->MediaHideChanged(m1, true);
  service->WaitForMediaEvents();
  EXPECT_EQ(Int("SELECT thumbnail_id FROM clusters WHERE id = 5"), 3);

  Exec("UPDATE media SET hidden = 0 WHERE id = ?", {m1});
  // Showing a medium again changes nothing, even though face 1 is wider than the current
  // thumbnail, face 3.
  service->MediaHideChanged(m1, false);
  service->WaitForMediaEvents();
  EXPECT_EQ(Int("SELECT thumbnail_id FROM clusters WHERE id = 5"), 3);

  Exec("UPDATE media SET state = 3 WHERE id = ?", {m3});
  service->MediaRemoved(m3);
  service->WaitForMediaEvents();
  EXPECT_EQ(Int("SELECT thumbnail_id FROM clusters WHERE id = 5"), 1);
  EXPECT_TRUE(Logged("reset thumbnail for cluster"));
}

TEST_F(ClusterServiceTest, AClusterWithoutVisibleFacesIsOnlyLogged) {
  ClusterRow(5, unnamed_);
  const int64_t m = AddMedium();
  Face(1, m, At(0), 5, true);
  auto service = NewService();
  // The cluster's only face lies on the medium about to be hidden, so no replacement exists and
  // the old thumbnail id stays in place.
  ASSERT_FALSE(service->SetThumbnail(Bg(), 5, 1));
  Exec("UPDATE media SET hidden = 1 WHERE id = ?", {m});
  service->MediaHideChanged(m, true);
  service->WaitForMediaEvents();
  EXPECT_EQ(Int("SELECT thumbnail_id FROM clusters WHERE id = 5"), 1);
  EXPECT_TRUE(Logged("could not reset thumbnails for clusters with medium as thumbnail"));
  // On the caller's thread the same failure comes back as an error; the worker has no caller to
  // return it to and logs it.
  auto direct = service->ResetThumbnailsForMedium(Bg(), m);
  ASSERT_TRUE(direct);
  EXPECT_EQ(direct.message(), "could not reset thumbnail for cluster 5: no faces found for cluster 5");
}

TEST_F(ClusterServiceTest, MediaEventsRunOnOneWorkerAndCloseFinishesThem) {
  // One cluster per medium, each with a second face elsewhere to move to.
  constexpr int kClusters = 20;
  std::vector<int64_t> media;
  const int64_t other = AddMedium();
  for (int i = 0; i < kClusters; ++i) {
    const int64_t c = 100 + i;
    ClusterRow(c, unnamed_);
    media.push_back(AddMedium());
    Face(1000 + i, media.back(), At(i), c, true, Box{0.3, 0.3, 0.4, 0.4});
    Face(2000 + i, other, At(i), c, true);
    // Written by SQL because `SetThumbnail` would prepare a crop on the test's own thread, which
    // would then show up among the crop threads checked below.
    Exec("UPDATE clusters SET thumbnail_id = ? WHERE id = ?", {1000 + i, c});
  }
  Exec("UPDATE media SET hidden = 1 WHERE id != ?", {other});
  auto service = NewService();
  for (int64_t m : media) service->MediaHideChanged(m, true);
  // There is no wait before this: `Close` itself has to work through the whole queue, so all 20
  // clusters must have moved to their faces numbered from 2000.
  service->Close();
  EXPECT_EQ(Int("SELECT COUNT(*) FROM clusters WHERE thumbnail_id >= 2000"), kClusters);
  const auto threads = thumbnails_.CropThreads();
  // One thread made every crop, and it is not the thread that raised the events.
  ASSERT_EQ(threads.size(), 1u);
  EXPECT_NE(*threads.begin(), std::this_thread::get_id());
  // After Close nothing more runs.
  service->MediaRemoved(other);
  EXPECT_TRUE(Logged("cluster service closed, not resetting thumbnails for medium"));
}

TEST_F(ClusterServiceTest, EditsChangeTheLibraryAndMarkItDirty) {
  ClusterRow(5, unnamed_);
  ClusterRow(6, unnamed_);
  Exec("UPDATE clusters SET dirty = 0");
  const int64_t m = AddMedium();
  Face(1, m, At(0), 5, true);
  auto service = NewService();

  ASSERT_FALSE(service->RenameClusters(Bg(), "Ann", 5));
  EXPECT_EQ(Int("SELECT COUNT(*) FROM clusters WHERE id = 5 AND name = 'Ann' AND dirty = 1"), 1);
  ASSERT_FALSE(service->SetClusterHidden(Bg(), 6, true));
  EXPECT_EQ(Int("SELECT COUNT(*) FROM clusters WHERE id = 6 AND hidden = 1 AND dirty = 1"), 1);
  ASSERT_FALSE(service->MoveFaceToCluster(Bg(), 1, 6));
  // Face 1 was stored with its flag set; moving it by hand clears the flag along with changing the
  // cluster.
  EXPECT_EQ(Stored(1), (std::pair<int64_t, bool>{6, false}));
  EXPECT_EQ(Int("SELECT dirty FROM face_embeddings WHERE id = 1"), 1);

  auto faces = service->GetFacesForMedium(Bg(), m);
  ASSERT_TRUE(faces) << faces.error().message();
  ASSERT_EQ(faces->size(), 1u);
  // Cluster 6 was hidden above, but its face is still listed for the medium, with the cluster's
  // name.
  EXPECT_EQ((*faces)[0].ClusterID, 6);
  EXPECT_EQ((*faces)[0].ClusterName, unnamed_);

  // The source comes first: 6 goes into 5, taking its face along.
  ASSERT_FALSE(service->MergeClusters(Bg(), 6, 5));
  EXPECT_EQ(Stored(1).first, 5);
  EXPECT_EQ(Int("SELECT state FROM clusters WHERE id = 6"), 2);
}

TEST_F(ClusterServiceTest, ARemovedFaceNeverReturnsToItsCluster) {
  TwoGroups();
  auto service = NewService();
  ASSERT_FALSE(service->RunClustering(Bg(), observer_));
  const int64_t cluster = Stored(3).first;
  // Guards the final check, which would mean little if the face had never had a cluster.
  ASSERT_NE(cluster, 0);
  ASSERT_FALSE(service->RemoveFaceFromCluster(Bg(), 3, cluster));
  ASSERT_FALSE(service->RemoveFaceFromCluster(Bg(), 3, cluster));  // idempotent
  EXPECT_EQ(Stored(3), (std::pair<int64_t, bool>{0, false}));
  // Removing the face twice leaves a single exclusion row.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM face_cluster_exclusions WHERE face_id = 3 AND cluster_id = ?", {cluster}), 1);
  ASSERT_FALSE(service->RunClustering(Bg(), observer_));
  // Face 3 still lies 0.14 from its old group, so only the exclusion keeps it out. It may end up
  // unclustered or in another cluster, but not in this one.
  EXPECT_NE(Stored(3).first, cluster);
}

TEST_F(ClusterServiceTest, DebugFilesAreWrittenOnlyWithTheFlag) {
  TwoGroups();
  const std::string clusters_dir = platform_.cache_dir + "/clusters";
  {
    auto service = NewService();
    ASSERT_FALSE(service->RunClustering(Bg(), observer_));
    EXPECT_FALSE(fs::exists(clusters_dir));
  }

  // Set before the next service is built, because the flag is read at construction. The setting's
  // key is the flag's name after "feature_".
  ASSERT_FALSE(repo_->SetSetting(Bg(), "feature_face_debug", "true"));
  // Every face but 4 has a picture to cut from.
  for (int64_t f : {1, 2, 3, 5, 6, 11, 12, 13, 14}) {
    const int64_t media = Int("SELECT media_id FROM face_embeddings WHERE id = ?", {f});
    thumbnails_.Serve(media, Picture("m" + std::to_string(media) + ".jpg", 200, 100));
  }
  fs::create_directories(clusters_dir + "/999");  // a folder of an earlier build
  auto service = NewService();
  ASSERT_FALSE(service->RebuildFaceClusters(Bg(), observer_));
  std::set<std::string> folders;
  for (const auto& e : fs::directory_iterator(clusters_dir)) folders.insert(e.path().filename().string());
  // Read after the rebuild, which gives the groups new cluster ids. The folders carry these ids,
  // and the old folder 999 must be gone.
  const int64_t a = Stored(1).first, b = Stored(11).first;
  EXPECT_EQ(folders, (std::set<std::string>{std::to_string(a), std::to_string(b)}));
  std::set<std::string> files;
  for (const auto& e : fs::directory_iterator(clusters_dir + "/" + std::to_string(a))) {
    files.insert(e.path().filename().string());
  }
  // Face 4 has no picture, so its file is left out without stopping the others.
  EXPECT_EQ(files, (std::set<std::string>{"face_1.jpg", "face_2.jpg", "face_3.jpg", "face_5.jpg", "face_6.jpg"}));
  // The box (0.3, 0.3) to (0.5, 0.5) of the longer side, 200: 40 x 40 pixels.
  auto crop = media::DecodeImageFile(clusters_dir + "/" + std::to_string(a) + "/face_1.jpg");
  ASSERT_TRUE(crop) << crop.error().message();
  // 0.2 of the longer side is 0.2 x 200 = 40 in both directions; measuring the height by the
  // shorter side, 100, would give 20.
  EXPECT_EQ(crop->image.width(), 40);
  EXPECT_EQ(crop->image.height(), 40);

  // An extension adds the files of the faces it placed.
  GroupFace(7, 0, 6, Int("SELECT media_id FROM face_embeddings WHERE id = 1"));
  // Face 7 shares the medium of face 1 and so has a picture to cut from. An extension keeps the
  // existing cluster, so its file joins the same folder.
  ASSERT_FALSE(service->RunClustering(Bg(), observer_));
  EXPECT_TRUE(fs::exists(clusters_dir + "/" + std::to_string(a) + "/face_7.jpg"));
}

TEST_F(ClusterServiceTest, ADebugWriteFailureIsLoggedAndClusteringGoesOn) {
  TwoGroups();
  ASSERT_FALSE(repo_->SetSetting(Bg(), "feature_face_debug", "true"));
  const int64_t media = Int("SELECT media_id FROM face_embeddings WHERE id = 1");
  const std::string broken = dir_ + "/broken.jpg";
  // The file exists but cannot be decoded, which makes writing fail; a face with no picture at all
  // would merely be skipped.
  FILE* f = std::fopen(broken.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fputs("not a picture", f);
  std::fclose(f);
  thumbnails_.Serve(media, broken);
  auto service = NewService();
  ASSERT_FALSE(service->RunClustering(Bg(), observer_));
  // Both clusters are stored despite the failed debug files.
  EXPECT_EQ(LiveClusters(), 2);
  bool logged = false;
  for (const auto& r : log_->Records()) {
    if (r.message != "could not write cluster to files") continue;
    logged = true;
    EXPECT_EQ(r.level, utils::kLevelError);
  }
  EXPECT_TRUE(logged);
}

}  // namespace
}  // namespace vantorelm::face
