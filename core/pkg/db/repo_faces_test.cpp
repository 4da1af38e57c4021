/*
 * Exercises the face methods of the repository against a real vector table. Most tests store faces
 * with AddFace or the inserts, call one method and then check both what it returns and what the
 * table holds, using plain SQL for columns that FaceEmbedding doesn't carry. Search tests rely on
 * Vec(d) lying at distance d from Vec(0), which lets the expected order be read off the numbers.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "core/pkg/db/library_fixture_test.h"

namespace vantorelm::db {
namespace {

using testing::Bg;
using ::testing::ElementsAre;

class FacesTest : public testing::LibraryTest {};

// Follows one face from insert to both readers. The box is compared with a tolerance because its
// coordinates may lose precision in storage.
TEST_F(FacesTest, InsertFaceRecognitionStoresBoxAndDefaults) {
  int64_t m = AddMedium();
  utils::RelativeRectangle box{{0.1, 0.2}, {0.4, 0.6}};
  ASSERT_FALSE(repo_->InsertFaceRecognition(Bg(), m, box, Vec(0.5f), 3, "1920le"));
  auto all = repo_->GetAllFaceEmbeddings(Bg());
  ASSERT_TRUE(all) << all.error().message();
  ASSERT_EQ(all->size(), 1u);
  const FaceEmbedding& f = (*all)[0];
  // Random ids have their sign bit cleared, so a negative one would mean the mask is gone.
  EXPECT_GE(f.ID, 0);
  EXPECT_EQ(f.MediaID, m);
  EXPECT_EQ(f.Model, 3);
  EXPECT_EQ(f.Representation, "1920le");
  EXPECT_NEAR(f.MinX, 0.1, 1e-6);
  EXPECT_NEAR(f.MinY, 0.2, 1e-6);
  EXPECT_NEAR(f.Width, 0.3, 1e-6);
  EXPECT_NEAR(f.Height, 0.4, 1e-6);
  // The insert stores cluster 0, and the readers turn that into an empty value.
  EXPECT_EQ(f.ClusterID, std::nullopt);
  EXPECT_FALSE(f.IsCore);
  EXPECT_EQ(f.Floats(), Vec(0.5f));
  // The dirty flag isn't among the fields the readers fill, so it is queried directly.
  EXPECT_EQ(Int("SELECT dirty FROM face_embeddings WHERE id = ?", {f.ID}), 1);

  auto by_id = repo_->GetFaceEmbeddingById(Bg(), f.ID);
  ASSERT_TRUE(by_id && *by_id);
  EXPECT_EQ((*by_id)->Floats(), Vec(0.5f));
  // The table holds a single face, so the next id is certain to be unknown. The call succeeds and
  // the optional inside is empty.
  auto unknown = repo_->GetFaceEmbeddingById(Bg(), f.ID + 1);
  ASSERT_TRUE(unknown);
  EXPECT_EQ(*unknown, std::nullopt);
}

// Five floats instead of the 128 that Vec supplies. The call must report an error and leave no row
// behind.
TEST_F(FacesTest, WrongVectorLengthIsRefused) {
  EXPECT_TRUE(repo_->InsertFaceRecognition(Bg(), AddMedium(), {}, std::vector<float>(5, 1.0f), 1, "orig"));
  EXPECT_EQ(Int("SELECT COUNT(*) FROM face_embeddings"), 0);
}

// One batch mixes a taken id, an id still to be drawn and a chosen id with a cluster. The taken
// one comes first, so the others also prove that the loop continues after a skip.
TEST_F(FacesTest, BulkInsertSkipsDuplicatesAndKeepsTheRest) {
  int64_t m = AddMedium();
  AddFace(7, m, Vec(1));
  FaceEmbedding dup;
  dup.ID = 7;
  dup.MediaID = m;
  dup.Embedding = Vec(2);
  FaceEmbedding fresh;
  fresh.MediaID = m;  // ID 0: a random id is drawn
  fresh.Embedding = Vec(3);
  FaceEmbedding clustered;
  clustered.ID = 9;
  clustered.MediaID = m;
  clustered.Embedding = Vec(4);
  clustered.ClusterID = 5;
  // Drops messages logged so far, so that the list below holds just those of the bulk insert.
  handler_->Clear();
  ASSERT_FALSE(repo_->InsertFaceEmbeddingsBulk(Bg(), {dup, fresh, clustered}, false));
  EXPECT_THAT(handler_->Messages(utils::kLevelWarn),
              ElementsAre("face embedding already exists (incomplete sync?), skipping"));
  EXPECT_EQ(Int("SELECT COUNT(*) FROM face_embeddings"), 3);
  // The batch is inserted with dirty off, so a flag of 1 shows that the row from AddFace wasn't
  // replaced.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM face_embeddings WHERE id = 7 AND dirty = 1"), 1) << "the stored face is kept";
  // The drawn id isn't known to the test, so the face is found by ruling out 7 and 9.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM face_embeddings WHERE id NOT IN (7, 9) AND id >= 0 AND dirty = 0 "
                "AND cluster_id = 0"),
            1);
  EXPECT_EQ(Int("SELECT cluster_id FROM face_embeddings WHERE id = 9"), 5);
  EXPECT_FALSE(repo_->InsertFaceEmbeddingsBulk(Bg(), {}, true));
}

// The valid face comes first and is inserted before the three-float one fails, so a count of 0
// proves a rollback and not merely an early stop.
TEST_F(FacesTest, BulkInsertFailureStoresNone) {
  int64_t m = AddMedium();
  FaceEmbedding good;
  good.ID = 1;
  good.MediaID = m;
  good.Embedding = Vec(1);
  FaceEmbedding bad = good;
  bad.ID = 2;
  bad.Embedding = std::vector<float>(3, 1.0f);
  Error e = repo_->InsertFaceEmbeddingsBulk(Bg(), {good, bad}, true);
  ASSERT_TRUE(e);
  EXPECT_THAT(e.message(), ::testing::StartsWith("failed to insert face embedding: "));
  EXPECT_EQ(Int("SELECT COUNT(*) FROM face_embeddings"), 0);
}

TEST_F(FacesTest, UpdateLeavesDirtyAndIgnoresUnknownIds) {
  int64_t m = AddMedium();
  AddFace(1, m, Vec(1));
  // AddFace leaves the face dirty, so it is cleaned first; otherwise the check that the update
  // leaves the flag alone would prove nothing. Id 42 has no row and must not cause an error.
  ASSERT_FALSE(repo_->MarkFaceEmbeddingsClean(Bg(), {1, 42}));
  FaceEmbedding f;
  f.ID = 1;
  f.Embedding = Vec(2);
  f.Model = 4;
  f.ClusterID = 3;
  f.IsCore = true;
  f.Representation = "orig";
  // An update of id 99 must neither fail nor create a row, hence the final count of 1.
  FaceEmbedding unknown = f;
  unknown.ID = 99;
  ASSERT_FALSE(repo_->UpdateFaceEmbeddings(Bg(), {f, unknown}));
  auto got = repo_->GetFaceEmbeddingById(Bg(), 1);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->Floats(), Vec(2));
  EXPECT_EQ((*got)->Model, 4);
  EXPECT_EQ((*got)->ClusterID, 3);
  EXPECT_TRUE((*got)->IsCore);
  EXPECT_EQ(Int("SELECT dirty FROM face_embeddings WHERE id = 1"), 0);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM face_embeddings"), 1);
}

// Faces 1 and 2 share model 1 and differ in cluster; face 3 has another model. The three readers
// therefore see 2, 1 and 3 faces.
TEST_F(FacesTest, ReadersFilterByModelAndCluster) {
  int64_t m = AddMedium();
  AddFace(1, m, Vec(1), 1, 0);
  AddFace(2, m, Vec(2), 1, 4);
  AddFace(3, m, Vec(3), -1, 0);
  auto model1 = repo_->GetAllFaceEmbeddingsForClustering(Bg(), 1);
  ASSERT_TRUE(model1);
  EXPECT_EQ(model1->size(), 2u);
  auto unclustered = repo_->GetUnclusteredFaceEmbeddings(Bg(), 1);
  ASSERT_TRUE(unclustered);
  ASSERT_EQ(unclustered->size(), 1u);
  EXPECT_EQ((*unclustered)[0].ID, 1);
  EXPECT_EQ(*repo_->CountFaceEmbeddings(Bg()), 3);
}

// 450 qualifying faces: identical vectors, distinct distances and a tie that
// straddles the first page boundary; around them faces that must not come back.
TEST_F(FacesTest, ClosestFacesReturnsEveryQualifyingFaceOnceNearestFirst) {
  int64_t m = AddMedium();
  const std::vector<float> query = Vec(0);
  const int64_t self = 1;
  // The query face itself lies at distance 0, among the identical ones, and must be left out by
  // its id.
  AddFace(self, m, query);
  std::set<int64_t> expected;
  int64_t id = 100;
  // Ids run from 100 upwards, clear of the special faces 1 to 4, and are recorded as expected
  // results.
  auto add = [&](float d) {
    AddFace(id, m, Vec(d));
    expected.insert(id++);
  };
  for (int i = 0; i < 10; ++i) add(0.0f);                    // identical to the query
  for (int i = 1; i <= 180; ++i) add(0.001f * i);            // page one: 190 so far
  // Together with the query face and the excluded face 3, 192 rows lie nearer than this tie. A
  // first page of 200 thus takes 8 of these 60, and the second must return the other 52 without
  // repeating the 8.
  for (int i = 0; i < 60; ++i) add(0.19f);                   // tie across the boundary
  for (int i = 0; i < 200; ++i) add(0.2f + 0.001f * i);      // beyond it
  AddFace(2, m, Vec(0.05f), 2);                              // another model
  AddFace(3, m, Vec(0.06f), 1, 99);                          // an excluded cluster
  AddFace(4, m, Vec(0.9f));                                  // too far
  ASSERT_FALSE(repo_->ExcludeFaceFromCluster(Bg(), self, 99));

  // The limit of 0.45 lies between the farthest expected face at 0.399 and the one at 0.9.
  auto got = repo_->GetClosestFaces(Bg(), self, query, 0.45, 1);
  ASSERT_TRUE(got) << got.error().message();
  // 10 + 180 + 60 + 200 = 450. Together with the comparison of ids at the end, this rules out both
  // lost and repeated faces.
  ASSERT_EQ(got->size(), 450u);
  std::set<int64_t> ids;
  for (size_t i = 0; i < got->size(); ++i) {
    ids.insert((*got)[i].ID);
    // Equal distances are allowed, since ties have no fixed order among themselves.
    if (i > 0) EXPECT_LE((*got)[i - 1].Distance, (*got)[i].Distance) << i;
    EXPECT_EQ((*got)[i].ClusterID, 0) << "stored cluster 0 is kept";
    EXPECT_EQ((*got)[i].Embedding.size(), 128u);
  }
  EXPECT_EQ(ids, expected);
}

// One face is the query itself and the other lies at distance 5, beyond the limit of 1. That is an
// empty list, not an error.
TEST_F(FacesTest, ClosestFacesWithNothingNearIsEmpty) {
  int64_t m = AddMedium();
  AddFace(1, m, Vec(0));
  AddFace(2, m, Vec(5));
  auto got = repo_->GetClosestFaces(Bg(), 1, Vec(0), 1.0, 1);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->empty());
}

// The faces nearer than the answer each fail a different condition, so dropping one of the
// conditions from the query would return the wrong id.
TEST_F(FacesTest, ClosestFaceWithClusterTakesTheNearestClusteredCore) {
  int64_t m = AddMedium();
  AddFace(1, m, Vec(0));                  // the query face
  AddFace(2, m, Vec(0.1f), 1, 0, true);   // core but unclustered
  AddFace(3, m, Vec(0.2f), 1, 5, false);  // clustered, not core
  AddFace(4, m, Vec(0.3f), 1, 6, true);   // excluded cluster
  AddFace(5, m, Vec(0.4f), 1, 7, true);   // the answer
  AddFace(6, m, Vec(0.35f), 2, 7, true);  // another model
  ASSERT_FALSE(repo_->ExcludeFaceFromCluster(Bg(), 1, 6));
  auto got = repo_->GetClosestFaceWithCluster(Bg(), 1, Vec(0), 1.0, 1);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_TRUE(*got);
  EXPECT_EQ((*got)->ID, 5);
  EXPECT_EQ((*got)->ClusterID, 7);
  EXPECT_NEAR((*got)->Distance, 0.4, 1e-6);

  // The limit of 0.35 now cuts off face 5 at 0.4. Face 6 is within reach but belongs to another
  // model, so nothing is left.
  auto none = repo_->GetClosestFaceWithCluster(Bg(), 1, Vec(0), 0.35, 1);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, std::nullopt);

  // Distance 0 must not be mistaken for the query face, which is recognised by its id alone.
  AddFace(7, m, Vec(0), 1, 8, true);  // an identical vector is found
  auto same = repo_->GetClosestFaceWithCluster(Bg(), 1, Vec(0), 1.0, 1);
  ASSERT_TRUE(same && *same);
  EXPECT_EQ((*same)->ID, 7);
}

}  // namespace
}  // namespace vantorelm::db
