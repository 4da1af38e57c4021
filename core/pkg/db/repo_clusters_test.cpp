/*
 * Exercises the repository's handling of face clusters against the fixture's database: insertion,
 * counting, merging, removal, thumbnails, dirty flags and the listing of a cluster's media and
 * faces. Tests build rows through the fixture's helpers, call repo_, then check either what it
 * returns or the stored columns, which Int reads with plain SQL. An Error tests true when a call
 * failed, so ASSERT_FALSE around a write demands success, while EXPECT_TRUE on a merge demands a
 * refusal.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "core/pkg/db/library_fixture_test.h"

namespace vantorelm::db {
namespace {

using testing::Bg;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

class ClustersTest : public testing::LibraryTest {
 protected:
  int64_t NewCluster(const std::string& name) {
    // A failed insert is recorded with EXPECT, since ASSERT cannot be used in a function that
    // returns a value; the caller goes on with -1 as the id.
    auto c = repo_->InsertCluster(Bg(), name);
    EXPECT_TRUE(c) << c.error().message();
    return c ? c->ID : -1;
  }
  // `media` visible media with one face each in the cluster.
  void Fill(int64_t cluster, int media) {
    for (int i = 0; i < media; ++i) AddFace(next_face_++, AddMedium(), Vec(0.01f * next_face_), 1, cluster);
  }
  // Starts at 1000 so that faces made by Fill stay clear of the small ids, such as 1 to 4, that a
  // test passes to AddFace itself.
  int64_t next_face_ = 1000;
};

TEST_F(ClustersTest, InsertedClustersStartLiveAndDirtyBulkOnesClean) {
  auto c = repo_->InsertCluster(Bg(), "Unnamed");
  ASSERT_TRUE(c);
  EXPECT_GT(c->ID, 0);
  EXPECT_EQ(c->Name, "Unnamed");
  EXPECT_EQ(c->State, 0);
  EXPECT_EQ(c->ThumbnailID, std::nullopt);
  EXPECT_EQ(c->RemoteID, std::nullopt);
  EXPECT_EQ(Int("SELECT dirty FROM clusters WHERE id = ?", {c->ID}), 1);

  Cluster remote;
  remote.ID = 777;  // not used: rows get new ids
  remote.Name = "Ann";
  remote.RemoteID = "42";
  remote.ThumbnailID = 5;
  // Bulk rows arrive with a remote id and must be stored clean, whereas the single insert above
  // leaves dirty at 1.
  ASSERT_FALSE(repo_->InsertClustersBulk(Bg(), {remote}));
  auto found = repo_->FindClusterByRemoteId(Bg(), "42");
  ASSERT_TRUE(found && *found);
  EXPECT_NE((*found)->ID, 777);
  EXPECT_EQ((*found)->ThumbnailID, 5);
  EXPECT_TRUE((*found)->UpdatedAt.has_value());
  EXPECT_EQ(Int("SELECT dirty FROM clusters WHERE remote_id = '42'"), 0);

  // A miss is a successful result holding an empty optional, not an error, so the outer result can
  // be dereferenced here.
  EXPECT_EQ(*repo_->FindClusterByRemoteId(Bg(), "nope"), std::nullopt);
  EXPECT_EQ(*repo_->FindClusterById(Bg(), 9999), std::nullopt);
  EXPECT_EQ(*repo_->CountFaceClusters(Bg()), 2);
}

TEST_F(ClustersTest, CountsDistinctVisibleMediaOfLiveVisibleClusters) {
  int64_t c3 = NewCluster("Three");
  int64_t c7a = NewCluster("Seven a");
  int64_t c7b = NewCluster("Seven b");
  int64_t c1 = NewCluster("One");
  int64_t hidden = NewCluster("Hidden");
  Fill(c3, 3);
  Fill(c7a, 7);
  // Six media here and the shared one below bring c7b to 7, level with c7a, although it has eight
  // faces.
  Fill(c7b, 6);
  int64_t shared = AddMedium();  // two faces of c7b in one medium count once
  AddFace(1, shared, Vec(0.5f), 1, c7b);
  AddFace(2, shared, Vec(0.6f), 1, c7b);
  AddFace(3, AddMedium(2), Vec(0.7f), 1, c3);     // trashed medium
  AddFace(4, AddMedium(1, 1), Vec(0.8f), 1, c3);  // hidden medium
  Fill(c1, 1);
  Fill(hidden, 10);
  // With 10 media this cluster would head the list if hidden clusters were counted.
  ASSERT_FALSE(repo_->SetHideCluster(Bg(), hidden, true, true));

  // The limit of 3 cuts off "One"; the trashed and the hidden medium must not lift c3 above 3.
  auto top = repo_->GetClustersWithCount(Bg(), 3);
  ASSERT_TRUE(top) << top.error().message();
  std::vector<int64_t> counts;
  for (auto& c : *top) counts.push_back(c.Count);
  EXPECT_THAT(counts, ElementsAre(7, 7, 3));
  EXPECT_EQ(top->back().Cluster.ID, c3);

  // The odd casing shows that matching ignores case: both "Seven a" and "Seven b" are found.
  auto like = repo_->GetClustersWithCountWhereLike(Bg(), "sEVEN", 10);
  ASSERT_TRUE(like) << like.error().message();
  EXPECT_EQ(like->size(), 2u);
  auto inner = repo_->GetClustersWithCountWhereLike(Bg(), "even", 10);
  ASSERT_TRUE(inner);
  EXPECT_TRUE(inner->empty()) << "only a prefix matches";
}

TEST_F(ClustersTest, MergeMovesFacesAndKeepsTheSourceAsMergedRow) {
  int64_t target = NewCluster("T");
  int64_t source = NewCluster("S");
  int64_t m = AddMedium();
  AddFace(1, m, Vec(0.1f), 1, source, true);
  AddFace(2, m, Vec(0.2f), 1, target);
  // Both faces are cleaned first, so the dirty flag found on face 1 afterwards can only come from
  // the merge.
  ASSERT_FALSE(repo_->MarkFaceEmbeddingsClean(Bg(), {1, 2}));
  ASSERT_FALSE(repo_->MergeClusters(Bg(), target, source));
  EXPECT_EQ(Int("SELECT cluster_id FROM face_embeddings WHERE id = 1"), target);
  EXPECT_EQ(Int("SELECT dirty FROM face_embeddings WHERE id = 1"), 1);
  EXPECT_EQ(Int("SELECT core FROM face_embeddings WHERE id = 1"), 1);
  // The source row survives with state 2 and merged_with pointing at the target, yet
  // GetAllClusters no longer lists it.
  EXPECT_EQ(Int("SELECT state FROM clusters WHERE id = ?", {source}), 2);
  EXPECT_EQ(Int("SELECT merged_with FROM clusters WHERE id = ?", {source}), target);
  auto all = repo_->GetAllClusters(Bg());
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ((*all)[0].ID, target);
  // Neither cluster has a remote id yet, so none is reported although both were inserted dirty.
  // Once the source gets one, it is reported with state 2, which lets the merge be seen by whoever
  // reads this list.
  EXPECT_TRUE(repo_->GetLocallyUpdatedClusters(Bg())->empty());
  ASSERT_FALSE(repo_->SetRemoteClusterInfo(Bg(), "55", source));
  auto updated = repo_->GetLocallyUpdatedClusters(Bg());
  ASSERT_EQ(updated->size(), 1u);
  EXPECT_EQ((*updated)[0].State, 2);
}

// Unlike MergeClusters, this variant leaves no merged row behind: the faces move to the target and
// the source row is gone.
TEST_F(ClustersTest, RemoteMergeDeletesTheSource) {
  int64_t target = NewCluster("T");
  int64_t source = NewCluster("S");
  AddFace(1, AddMedium(), Vec(0.1f), 1, source);
  ASSERT_FALSE(repo_->MergeClustersRemote(Bg(), target, source));
  EXPECT_EQ(Int("SELECT COUNT(*) FROM clusters WHERE id = ?", {source}), 0);
  EXPECT_EQ(Int("SELECT cluster_id FROM face_embeddings WHERE id = 1"), target);
}

TEST_F(ClustersTest, MergingAClusterIntoItselfIsRefused) {
  int64_t a = NewCluster("A");
  int64_t b = NewCluster("B");
  AddFace(1, AddMedium(), Vec(0.1f), 1, a);
  EXPECT_TRUE(repo_->MergeClusters(Bg(), a, a));
  EXPECT_TRUE(repo_->MergeClustersRemote(Bg(), a, a));
  // The target stands second in the list, after the valid source b. The whole call must be refused
  // with b still live, so a version that merged b before noticing a would fail the count below.
  EXPECT_TRUE(repo_->MergeClustersMultiple(Bg(), {b, a}, a));
  EXPECT_EQ(Int("SELECT COUNT(*) FROM clusters WHERE state = 0"), 2) << "nothing changed";
  ASSERT_FALSE(repo_->MergeClustersMultiple(Bg(), {b}, a));
  EXPECT_EQ(Int("SELECT state FROM clusters WHERE id = ?", {b}), 2);
}

TEST_F(ClustersTest, RemoveClusterTakesItsExclusionsRemoveClustersLeavesThem) {
  int64_t a = NewCluster("A");
  int64_t b = NewCluster("B");
  ASSERT_FALSE(repo_->ExcludeFaceFromCluster(Bg(), 1, a));
  ASSERT_FALSE(repo_->ExcludeFaceFromCluster(Bg(), 1, a));  // twice: one row
  // Adds the pairs (2, a) and (2, b). With (1, a) stored once, that makes 3 rows.
  ASSERT_FALSE(repo_->ExcludeFacesFromClusterBulk(Bg(), {{2, {a, b}}}));
  EXPECT_EQ(Int("SELECT COUNT(*) FROM face_cluster_exclusions"), 3);
  // Drops (1, a) and (2, a) along with the cluster, leaving only (2, b).
  ASSERT_FALSE(repo_->RemoveCluster(Bg(), a));
  EXPECT_EQ(Int("SELECT COUNT(*) FROM face_cluster_exclusions"), 1);
  ASSERT_FALSE(repo_->RemoveClusters(Bg(), {b}));
  EXPECT_EQ(Int("SELECT COUNT(*) FROM clusters"), 0);
  // The exclusion outlives its cluster: b is still returned though its row was deleted.
  EXPECT_THAT(*repo_->GetExcludedFaceClusters(Bg(), 2), ElementsAre(b));
}

// Covers an edit made between reading a cluster for a push and marking it clean. The snapshot is
// read first, the change follows, and MarkClustersCleanIfUnchanged gets the old snapshot; dirty
// may drop to 0 only if the row still matches, or the later edit would be lost to the next push.
TEST_F(ClustersTest, APersonChangedSinceItWasPushedKeepsItsMark) {
  struct Case {
    const char* name;
    std::function<void(Repo&, int64_t id)> change;  // empty: no change
    int64_t want_dirty;
  };
  const std::vector<Case> cases = {
      {"unchanged", {}, 0},
      {"renamed", [](Repo& r, int64_t id) { EXPECT_FALSE(r.RenameCluster(Bg(), "Livelier", id, true)); }, 1},
      {"hidden", [](Repo& r, int64_t id) { EXPECT_FALSE(r.SetHideCluster(Bg(), id, true, true)); }, 1},
      {"new thumbnail", [](Repo& r, int64_t id) { EXPECT_FALSE(r.SetFaceClusterThumbnail(Bg(), 11, id, true)); }, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int64_t id = NewCluster("Lively");
    auto pushed = repo_->FindClusterById(Bg(), id);
    ASSERT_TRUE(pushed && *pushed);
    // Calling an empty std::function throws, so the unchanged case has to be skipped here.
    if (c.change) c.change(*repo_, id);
    ASSERT_FALSE(repo_->MarkClustersCleanIfUnchanged(Bg(), {**pushed}));
    EXPECT_EQ(Int("SELECT dirty FROM clusters WHERE id = ?", {id}), c.want_dirty);
  }
}

TEST_F(ClustersTest, ThumbnailEditsBindTheCluster) {
  int64_t a = NewCluster("A");
  int64_t b = NewCluster("B");
  // New clusters start dirty, so both are cleaned first to make the flags below show the effect of
  // the thumbnail calls alone.
  ASSERT_FALSE(repo_->MarkClustersCleanIfUnchanged(Bg(), {**repo_->FindClusterById(Bg(), a),
                                                          **repo_->FindClusterById(Bg(), b)}));
  // Argument order differs between the two setters: the thumbnail comes before the cluster here,
  // but after it in UpdateClusterThumbnailNoDirty.
  ASSERT_FALSE(repo_->SetFaceClusterThumbnail(Bg(), 11, a, true));
  EXPECT_EQ(Int("SELECT thumbnail_id FROM clusters WHERE id = ?", {a}), 11);
  EXPECT_EQ(Int("SELECT dirty FROM clusters WHERE id = ?", {a}), 1);
  ASSERT_FALSE(repo_->UpdateClusterThumbnailNoDirty(Bg(), a, 12));
  EXPECT_EQ(Int("SELECT thumbnail_id FROM clusters WHERE id = ?", {a}), 12);
  // The flag was 1 after the previous edit, so this call clears it rather than merely leaving it
  // alone.
  EXPECT_EQ(Int("SELECT dirty FROM clusters WHERE id = ?", {a}), 0);
  // Cluster b is the control: an update that failed to bind its cluster id would have touched this
  // row too.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM clusters WHERE id = ? AND thumbnail_id IS NULL AND dirty = 0", {b}), 1);
}

// A person's media come newest first by the instant of capture, whatever the
// zone each was taken in; media without a time come last.
TEST_F(ClustersTest, MediaOfAClusterAreNewestFirstAcrossOffsets) {
  int64_t a = NewCluster("Ann");
  // The local clock times run in exactly the opposite order to the instants: 10:00, 09:00, 08:00
  // against 01:00Z, 09:00Z, 13:00Z. Sorting the stored text would therefore put Tokyo first and
  // fail.
  int64_t tokyo = AddMedium(1, 0, "2024-05-01 10:00:00+09:00");        // 01:00Z
  int64_t new_york = AddMedium(1, 0, "2024-05-01 08:00:00-05:00");     // 13:00Z
  int64_t london = AddMedium(1, 0, "2024-05-01 09:00:00.5+00:00");     // 09:00:00.5Z
  int64_t undated = AddMedium(1, 0, "");
  Exec("UPDATE media SET ts = NULL WHERE id = ?", {undated});
  int64_t face = 1;
  // Undated goes in second, so neither the order of the faces nor that of the media ids gives the
  // expected result by chance.
  for (int64_t m : {tokyo, undated, new_york, london}) AddFace(face++, m, Vec(0.1f * face), 1, a);
  auto media = repo_->GetMediaForCluster(Bg(), a);
  ASSERT_TRUE(media) << media.error().message();
  std::vector<int64_t> ids;
  for (auto& m : *media) ids.push_back(m.ID);
  EXPECT_THAT(ids, ElementsAre(new_york, london, tokyo, undated));
}

TEST_F(ClustersTest, FacesAndMediaOfClustersAndMedia) {
  int64_t a = NewCluster("Ann");
  int64_t older = AddMedium(1, 0, "2020-01-01 00:00:00+00:00");
  int64_t newer = AddMedium(1, 0, "2023-01-01 00:00:00+00:00");
  int64_t trashed = AddMedium(2);
  AddFace(1, older, Vec(0.1f), 1, a);
  AddFace(2, newer, Vec(0.2f), 1, a);
  AddFace(3, newer, Vec(0.3f), 1, a);
  AddFace(4, trashed, Vec(0.4f), 1, a);
  AddFace(5, newer, Vec(0.5f));  // no cluster
  // The thumbnail is a face id, not a medium id; face 2 lies in newer, which is why the lookup by
  // medium further down finds the cluster for newer and not for older.
  ASSERT_FALSE(repo_->SetFaceClusterThumbnail(Bg(), 2, a, true));

  auto media = repo_->GetMediaForCluster(Bg(), a);
  ASSERT_TRUE(media) << media.error().message();
  std::vector<int64_t> ids;
  for (auto& m : *media) ids.push_back(m.ID);
  // Newer holds two faces of the cluster but is listed once, and the trashed medium is left out.
  EXPECT_THAT(ids, ElementsAre(newer, older));

  auto faces = repo_->GetFacesForCluster(Bg(), a);
  ASSERT_TRUE(faces);
  // Faces 1, 2 and 3 count; face 4 is dropped because its medium is trashed.
  EXPECT_EQ(faces->size(), 3u);

  auto of_medium = repo_->GetFacesForMedium(Bg(), newer);
  ASSERT_TRUE(of_medium);
  // Face 5 belongs to no cluster and must still be returned, with both cluster fields empty, so
  // the query may not require a matching cluster.
  ASSERT_EQ(of_medium->size(), 3u);
  for (auto& f : *of_medium) {
    if (f.ID == 5) {
      EXPECT_EQ(f.ClusterID, std::nullopt);
      EXPECT_EQ(f.ClusterName, std::nullopt);
    } else {
      EXPECT_EQ(f.ClusterID, a);
      EXPECT_EQ(f.ClusterName, "Ann");
    }
  }
  EXPECT_THAT(*repo_->GetClustersWhereMediumIsThumbnail(Bg(), newer), ElementsAre(a));
  EXPECT_TRUE(repo_->GetClustersWhereMediumIsThumbnail(Bg(), older)->empty());

  // Cluster id 0 means no cluster: it reads back as an empty optional, not as 0.
  ASSERT_FALSE(repo_->SetClusterForFaceEmbedding(Bg(), 1, 0, false));
  auto f1 = repo_->GetFaceEmbeddingById(Bg(), 1);
  EXPECT_EQ((*f1)->ClusterID, std::nullopt);
  ASSERT_FALSE(repo_->RenameCluster(Bg(), "Anna", a, false));
  EXPECT_EQ((*repo_->FindClusterById(Bg(), a))->Name, "Anna");
}

}  // namespace
}  // namespace vantorelm::db
