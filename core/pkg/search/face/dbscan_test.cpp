/*
 * Checks both ways of clustering on small, hand-placed or seeded faces. The full build runs in
 * memory without a repository, and the blocked search is held to the result of the all-pairs scan.
 * The extension tests write faces to the fixture's library, read them back as points, place them
 * and compare the returned placement with the stored row. Clusters are compared as lists of
 * strings, which covers membership, joining order and core flags at once.
 */
#include "core/pkg/search/face/dbscan.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "core/pkg/db/repo.h"
#include "core/pkg/search/face/dbscan_internal.h"
#include "core/pkg/search/face/face_fixture_test.h"

namespace vantorelm::face {
namespace {

using ::testing::ElementsAre;
using testing::At;
using testing::Bg;

// Clustering logs at info level for every step; tests keep only errors.
utils::Logger Quiet() { return utils::Logger(std::make_shared<db::testing::CaptureHandler>(utils::kLevelError)); }

// Ids must differ within a test: the core never pairs two points that share an id. Apart from the
// id, the in-memory build reads only the embedding.
FaceDetection Point(int64_t id, std::vector<float> v) {
  FaceDetection f;
  f.Id = id;
  f.MediaId = id;
  f.Model = kModelYolov5Facenet;
  f.Embedding = std::move(v);
  return f;
}

// "id*" for core faces, "id" for border faces, one list per cluster.
std::vector<std::vector<std::string>> Shape(const std::vector<Cluster>& clusters) {
  std::vector<std::vector<std::string>> out;
  for (const auto& c : clusters) {
    std::vector<std::string> faces;
    for (const auto& f : c.Faces) faces.push_back(std::to_string(f.Id) + (f.CorePoint ? "*" : ""));
    out.push_back(faces);
  }
  return out;
}

constexpr internal::NeighbourSearch kSearches[] = {internal::NeighbourSearch::kBlocked,
                                                   internal::NeighbourSearch::kAllPairs};

// Calls the core directly, because `BuildCluster` offers no choice of search or entry limit. The
// threshold is squared here as the builder does it, and `faces` is a copy that receives the core
// flags, so a fixture can be built again unmarked.
std::vector<Cluster> Build(std::vector<FaceDetection> faces, int density, double threshold,
                           internal::NeighbourSearch search, size_t max_entries = internal::kMaxNeighbourEntries) {
  testing::RecordingObserver observer;
  auto found = internal::RunDbscan(Bg(), faces, density, threshold * threshold, observer, Quiet(),
                                   {search, max_entries});
  EXPECT_TRUE(found) << found.error().message();
  std::vector<Cluster> out;
  for (const auto& members : *found) {
    Cluster c;
    for (size_t i : members) c.Faces.push_back(faces[i]);
    out.push_back(c);
  }
  return out;
}

// A, B, C on a line: A-B and B-C 0.5 apart, A-C 1.0.
std::vector<FaceDetection> Line() { return {Point(1, At(0)), Point(2, At(0.5)), Point(3, At(1.0))}; }

TEST(FullBuildTest, FixturesGiveTheirClustersWithEitherSearch) {
  struct Case {
    std::string name;
    std::vector<FaceDetection> faces;
    int density;
    double threshold;
    std::vector<std::vector<std::string>> want;
  };
  // With density 3 the walk skips face 1 at first: one neighbour plus itself makes 2. Face 2 has
  // two neighbours, which makes 3; it opens the cluster and takes in 1 and 3 as border faces,
  // hence the order 2, 1, 3. With density 2 face 3 joins through face 2, although it lies 1.0 from
  // face 1.
  const std::vector<Case> cases = {
      {"density 2: every face has a neighbour", Line(), 2, 0.8, {{"1*", "2*", "3*"}}},
      {"density 3: only the middle face is core", Line(), 3, 0.8, {{"2*", "1", "3"}}},
      {"a face without neighbours stays out",
       {Point(1, At(0)), Point(2, At(0.5)), Point(9, At(0, 5))},
       2,
       0.8,
       {{"1*", "2*"}}},
      // 0.5 squared is 0.25 exactly: the pair at the threshold counts.
      {"the threshold is inclusive", {Point(1, At(0)), Point(2, At(0.5))}, 2, 0.5, {{"1*", "2*"}}},
      {"just beyond the threshold is not", {Point(1, At(0)), Point(2, At(0.5f + 1e-6f))}, 2, 0.5, {}},
      {"identical vectors are neighbours", {Point(1, At(0.3f)), Point(2, At(0.3f))}, 2, 0.8, {{"1*", "2*"}}},
      {"no faces", {}, 2, 0.8, {}},
  };
  for (const auto& c : cases) {
    for (auto search : kSearches) {
      EXPECT_EQ(Shape(Build(c.faces, c.density, c.threshold, search)), c.want)
          << c.name << " (search " << static_cast<int>(search) << ")";
    }
  }
}

TEST(FullBuildTest, BuildClusterReturnsNewClustersWithCopiesOfTheFaces) {
  DBScanClusterBuilder builder(nullptr, Quiet(), 3, 0.8);
  testing::RecordingObserver observer;
  auto clusters = builder.BuildCluster(Bg(), Line(), observer);
  ASSERT_TRUE(clusters) << clusters.error().message();
  ASSERT_EQ(clusters->size(), 1u);
  EXPECT_TRUE((*clusters)[0].isNew);
  EXPECT_EQ((*clusters)[0].Id, 0);
  EXPECT_EQ(Shape(*clusters), (std::vector<std::vector<std::string>>{{"2*", "1", "3"}}));
  // One report before the walk, then one per face counting down.
  EXPECT_THAT(observer.Reports(),
              ElementsAre(std::pair<std::string, int64_t>{kFindingClustersText, 3},
                          std::pair<std::string, int64_t>{kFindingClustersText, 3},
                          std::pair<std::string, int64_t>{kFindingClustersText, 2},
                          std::pair<std::string, int64_t>{kFindingClustersText, 1}));
}

TEST(FullBuildTest, CancelledContextEndsTheBuildWithItsError) {
  auto [ctx, cancel] = utils::WithCancel(Bg());
  // The context has ended before the build starts. Building the neighbour lists and walking the
  // faces both check it, and both hand back its own error.
  cancel();
  DBScanClusterBuilder builder(nullptr, Quiet(), 2, 0.8);
  testing::RecordingObserver observer;
  auto clusters = builder.BuildCluster(ctx, Line(), observer);
  ASSERT_FALSE(clusters);
  EXPECT_TRUE(utils::Is(clusters.error(), utils::kErrCanceled)) << clusters.error().message();
}

// Unit vectors around a few centres, with exact duplicates and pairs placed
// at the threshold, so that the blocked estimate's margin is exercised.
std::vector<FaceDetection> Blobs(uint32_t seed, size_t count, double spread) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> normal(0, 1);
  std::vector<std::vector<float>> centres(12, std::vector<float>(128));
  for (auto& c : centres) {
    for (auto& x : c) x = normal(rng);
    utils::NormalizeVector(c);
  }
  std::vector<FaceDetection> out;
  for (size_t i = 0; i < count; ++i) {
    std::vector<float> v = centres[rng() % centres.size()];
    // Every fifth face strays far from its centre: noise that no cluster takes.
    const float s = static_cast<float>(spread) * (i % 5 == 0 ? 2.5f : 1.0f);
    for (auto& x : v) x += s * normal(rng);
    // Unit length keeps components at 1 or less, far below the limit beyond which the blocked
    // search declines.
    utils::NormalizeVector(v);
    // Copies the previous face, so index 5, id 6, repeats the vector of id 5 at distance 0.
    if (i % 37 == 5 && !out.empty()) v = out.back().Embedding;  // a duplicated photo
    out.push_back(Point(static_cast<int64_t>(i + 1), v));
  }
  return out;
}

TEST(FullBuildTest, BlockedSearchFindsExactlyWhatTheAllPairsScanFinds) {
  struct Case {
    uint32_t seed;
    size_t count;
    double spread;
    int density;
    double threshold;
  };
  // The counts vary how the blocks fill: 300, 401 and 517 faces need more than one tile of 256
  // rows, 129 leaves a single face in the last panel of 16, and 64 fills four panels exactly.
  const Case cases[] = {
      {1, 300, 0.04, 2, 0.8},  {2, 517, 0.045, 3, 0.686}, {3, 401, 0.04, 4, 0.667},
      {4, 250, 0.035, 2, 0.6}, {5, 129, 0.02, 5, 0.3},   {6, 64, 0.06, 3, 1.0},
  };
  // Each set is built three times: by all pairs, with neighbour lists, and with a limit of 8
  // entries. A close pair takes two entries, so the fifth pair exceeds that limit.
  for (const auto& c : cases) {
    auto faces = Blobs(c.seed, c.count, c.spread);
    auto reference = Shape(Build(faces, c.density, c.threshold, internal::NeighbourSearch::kAllPairs));
    // Without this check, two empty results would agree and prove nothing.
    EXPECT_FALSE(reference.empty()) << "seed " << c.seed;
    size_t clustered = 0;
    for (const auto& r : reference) clustered += r.size();
    // Some faces in clusters, some left out: the threshold matters.
    EXPECT_LT(clustered, c.count) << "seed " << c.seed;
    // The order must match too: both searches return neighbours in ascending index order, so the
    // walks take the same steps.
    EXPECT_EQ(Shape(Build(faces, c.density, c.threshold, internal::NeighbourSearch::kBlocked)), reference)
        << "seed " << c.seed;
    // A budget too small for the lists falls back to scanning per face.
    EXPECT_EQ(Shape(Build(faces, c.density, c.threshold, internal::NeighbourSearch::kBlocked, 8)), reference)
        << "seed " << c.seed;
  }
}

TEST(FullBuildTest, PairsAtTheThresholdAgreeBetweenTheSearches) {
  // Pairs 0.5 apart and a few rounding steps closer or farther: the estimate
  // cannot tell them apart, the exact distance does.
  std::vector<FaceDetection> faces;
  int64_t id = 1;
  // Negative k moves d that many float steps below 0.5, positive k above it, and 0 leaves it
  // exact. The factor 10 keeps the pairs away from each other, so a face can only be close to its
  // partner. At density 2 the clusters are therefore the pairs for k = -3, -2, -1 and 0.
  for (int k = -3; k <= 3; ++k) {
    float d = 0.5f;
    for (int s = 0; s < std::abs(k); ++s) d = std::nextafter(d, k < 0 ? 0.0f : 1.0f);
    faces.push_back(Point(id++, At(10.0f * k)));
    faces.push_back(Point(id++, At(10.0f * k, d)));
  }
  for (int density : {2, 3}) {
    auto reference = Shape(Build(faces, density, 0.5, internal::NeighbourSearch::kAllPairs));
    EXPECT_EQ(Shape(Build(faces, density, 0.5, internal::NeighbourSearch::kBlocked)), reference) << density;
  }
  // At density 2 the pairs at 0.5 and closer are clusters, the farther ones not.
  EXPECT_EQ(Build(faces, 2, 0.5, internal::NeighbourSearch::kBlocked).size(), 4u);
}

TEST(FullBuildTest, FacesOfDifferentLengthAreStillClustered) {
  // Lengths 2 and 3 rule out the blocked estimate, which needs one shared dimension, so the core
  // measures pair by pair although the blocked search is asked for.
  std::vector<FaceDetection> faces = {Point(1, {0.0f, 0.0f}), Point(2, {0.5f, 0.0f, 0.0f}), Point(3, At(0.25f))};
  EXPECT_EQ(Shape(Build(faces, 2, 0.8, internal::NeighbourSearch::kBlocked)),
            (std::vector<std::vector<std::string>>{{"1*", "2*", "3*"}}));
}

TEST(ParametersTest, DynamicParametersFollowTheFaceCount) {
  struct Case {
    int64_t n;
    int density;
    double threshold;
  };
  // The density steps up exactly at a power of ten, 999 giving 3 and 1000 giving 4. A count of 1
  // equals the default by calculation, as log2(1) is 0 and 1 / 5 + 0.6 is 0.8; a count of 0 takes
  // the guard.
  const Case cases[] = {
      {0, 2, 0.8},      {1, 2, 0.8},       {10, 2, 0.7205},  {99, 2, 0.6861},   {100, 3, 0.6856},
      {999, 3, 0.6668}, {1000, 4, 0.6668}, {9999, 4, 0.6546}, {10000, 5, 0.6546}, {100000, 6, 0.6463},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DefaultMinDensity(c.n), c.density) << c.n;
    EXPECT_NEAR(DefaultThreshold(c.n), c.threshold, 5e-4) << c.n;
  }
}

TEST(FaceDetectionTest, MadeFromARowFieldByField) {
  db::FaceEmbedding row;
  row.ID = 4;
  row.MediaID = 9;
  row.Embedding = std::vector<float>{1, 2, 3};
  row.Model = 1;
  row.MinX = 0.1;
  row.MinY = 0.2;
  row.Width = 0.3;
  row.Height = 0.4;
  row.Representation = "orig";
  // The stored flag must not carry over: the point starts as not core, since a run decides that
  // itself.
  row.IsCore = true;
  const FaceDetection f = NewFaceDetection(row);
  EXPECT_EQ(f.Id, 4);
  EXPECT_EQ(f.MediaId, 9);
  EXPECT_EQ(f.Embedding, (std::vector<float>{1, 2, 3}));
  EXPECT_DOUBLE_EQ(f.Rectangle.Min.X, 0.1);
  EXPECT_DOUBLE_EQ(f.Rectangle.Min.Y, 0.2);
  EXPECT_DOUBLE_EQ(f.Rectangle.Max.X, 0.4);
  EXPECT_DOUBLE_EQ(f.Rectangle.Max.Y, 0.6000000000000001);
  EXPECT_EQ(f.Representation, "orig");
  EXPECT_EQ(f.Confidence, 0);
  EXPECT_FALSE(f.CorePoint);
  // Only the last component differs, by 2; the result 4 shows that the distance stays squared.
  EXPECT_DOUBLE_EQ(f.DistanceTo(Point(5, {1, 2, 5})), 4.0);
}

// The extension through the library's nearest-face search.
class ExtendTest : public testing::FaceLibraryTest {
 protected:
  // With density 2 the extension needs two close faces to call one core, as the face itself is not
  // counted. The threshold is passed plain; the builder squares it for its in-memory use.
  DBScanClusterBuilder Builder(int density = 2, double threshold = 0.5) {
    return DBScanClusterBuilder(repo_.get(), service_logger_, density, threshold);
  }
  FaceDetection Row(int64_t id) {
    auto row = repo_->GetFaceEmbeddingById(Bg(), id);
    EXPECT_TRUE(row && *row);
    return NewFaceDetection(**row);
  }
  // Runs a single decision with a fresh builder; only the library carries state from one call to
  // the next.
  utils::Result<Placement> Place(int64_t id, bool deferred, int density = 2) {
    return Builder(density).ExtendWithFaceDetection(Bg(), Row(id), deferred, *translations_, kModelYolov5Facenet);
  }
  int64_t m_ = 0;
  void SetUp() override {
    FaceLibraryTest::SetUp();
    m_ = AddMedium();
    ClusterRow(50, "Ann");
  }
};

TEST_F(ExtendTest, OneCloseClusteredFaceDefersAndJoinsOnlyAFaceThatIsCore) {
  struct Case {
    std::string name;
    bool neighbour_core;
    int64_t want_cluster;
  };
  const Case cases[] = {{"core neighbour", true, 50}, {"border neighbour", false, 0}};
  for (const auto& c : cases) {
    Exec("DELETE FROM face_embeddings");
    Face(1, m_, At(0), 50, c.neighbour_core);
    Face(2, m_, At(0.3f));
    // One close face is below density 2, so the first pass only defers, and the row must still be
    // unplaced afterwards.
    auto first = Place(2, false);
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_TRUE(first->defer_later) << c.name;
    EXPECT_EQ(Stored(2), (std::pair<int64_t, bool>{0, false})) << c.name;
    // Still not core, face 2 may now follow a core neighbour only. With a border neighbour it ends
    // at 0 and no cluster is opened for it.
    auto second = Place(2, true);
    ASSERT_TRUE(second) << second.error().message();
    EXPECT_FALSE(second->defer_later) << c.name;
    EXPECT_EQ(second->cluster_id, c.want_cluster) << c.name;
    EXPECT_EQ(Stored(2), (std::pair<int64_t, bool>{c.want_cluster, false})) << c.name;
  }
}

TEST_F(ExtendTest, TwoCloseFacesMakeACoreFaceThatJoinsAtOnce) {
  // Face 1 is a border face, yet its cluster can be joined: a face that is itself core may follow
  // any clustered neighbour. Face 2 has no cluster and only adds to the count.
  Face(1, m_, At(0), 50, false);
  Face(2, m_, At(0, 0.35f));
  Face(3, m_, At(0.3f));
  auto p = Place(3, false);
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_FALSE(p->defer_later);
  EXPECT_FALSE(p->is_new);
  EXPECT_EQ(p->cluster_id, 50);
  EXPECT_EQ(Stored(3), (std::pair<int64_t, bool>{50, true}));
}

TEST_F(ExtendTest, TwoUnclusteredCloseFacesStartANewUnnamedCluster) {
  Face(1, m_, At(0));
  Face(2, m_, At(0, 0.35f));
  Face(3, m_, At(0.3f));
  const int64_t before = Int("SELECT COUNT(*) FROM clusters");
  // Face 3 is core but finds no cluster to join, so one is inserted. Only face 3 is written to it;
  // 1 and 2 are left for their own turn.
  auto p = Place(3, false);
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_TRUE(p->is_new);
  EXPECT_GT(p->cluster_id, 0);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM clusters"), before + 1);
  auto row = repo_->FindClusterById(Bg(), p->cluster_id);
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->Name, unnamed_);
  EXPECT_EQ(Stored(3), (std::pair<int64_t, bool>{p->cluster_id, true}));
}

TEST_F(ExtendTest, TheThresholdIsInclusive) {
  // 0.5 apart exactly, with the builder's threshold 0.5.
  Face(1, m_, At(0), 50, true);
  Face(2, m_, At(0.5f));
  auto p = Place(2, true);
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->cluster_id, 50);
}

TEST_F(ExtendTest, AFaceOfADuplicatedPhotoCountsAsClose) {
  // Identical vectors lie at distance 0 from each other.
  Face(1, m_, At(0.2f), 50, true);
  Face(2, AddMedium(), At(0.2f));
  auto p = Place(2, true);
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->cluster_id, 50);
  // Two duplicates make the face core at density 2.
  Face(3, AddMedium(), At(0.2f));
  auto q = Place(3, false);
  ASSERT_TRUE(q) << q.error().message();
  EXPECT_FALSE(q->defer_later);
  EXPECT_TRUE(q->core);
  EXPECT_EQ(q->cluster_id, 50);
}

TEST_F(ExtendTest, AnExcludedClusterIsNeverJoined) {
  ClusterRow(60, "Bob");
  struct Case {
    std::string name;
    std::function<void()> arrange;
    int64_t want;
  };
  const Case cases[] = {
      // Through its close faces: both neighbours are in the excluded cluster.
      {"close faces",
       [&] {
         Face(1, m_, At(0), 50, true);
         Face(2, m_, At(0, 0.35f), 50, true);
       },
       0},
      // The excluded cluster is nearer than the other.
      {"nearer excluded cluster",
       [&] {
         Face(1, m_, At(0.2f), 50, true);
         Face(2, m_, At(0.7f), 60, true);
       },
       60},
  };
  for (const auto& c : cases) {
    Exec("DELETE FROM face_embeddings");
    c.arrange();
    Face(3, m_, At(0.3f));
    ASSERT_FALSE(repo_->ExcludeFaceFromCluster(Bg(), 3, 50));
    auto p = Place(3, true);
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_NE(p->cluster_id, 50) << c.name;
    // The 0 of the first case shows more than a refusal: a core face would have opened a new
    // cluster, so the two excluded neighbours did not count towards the density either.
    EXPECT_EQ(p->cluster_id, c.want) << c.name;
  }
}

TEST_F(ExtendTest, ExtendClusteringPlacesCoreFacesFirstAndDeferredFacesAfter) {
  // 10 and 11 are close to each other and to 12; 13 hangs on 12 only; 14 is alone.
  Face(10, m_, At(0));
  Face(11, m_, At(0, 0.3f));
  Face(12, m_, At(0.3f));
  Face(13, m_, At(0.75f));
  Face(14, m_, At(5));
  Face(20, m_, At(-0.3f), 50, true);  // an existing cluster next to 10
  std::vector<FaceDetection> faces;
  for (int64_t id : {13, 14, 10, 11, 12}) faces.push_back(Row(id));
  testing::RecordingObserver observer;
  auto clusters = Builder().ExtendClustering(Bg(), faces, *translations_, observer, kModelYolov5Facenet);
  ASSERT_TRUE(clusters) << clusters.error().message();
  // 13 and 14 are deferred; 10, 11 and 12 are core and join 50 through 10's
  // neighbour 20; in the second pass 13 joins through core face 12.
  ASSERT_EQ(clusters->size(), 1u);
  EXPECT_EQ((*clusters)[0].Id, 50);
  EXPECT_FALSE((*clusters)[0].isNew);
  EXPECT_EQ(Shape(*clusters), (std::vector<std::vector<std::string>>{{"10*", "11*", "12*", "13"}}));
  EXPECT_EQ(Stored(13), (std::pair<int64_t, bool>{50, false}));
  EXPECT_EQ(Stored(14), (std::pair<int64_t, bool>{0, false}));
  std::vector<int64_t> counts;
  for (const auto& [text, n] : observer.Reports()) {
    EXPECT_EQ(text, kFindingClustersText);
    counts.push_back(n);
  }
  // The count drops only when a face is settled. 13 and 14 are put off at 5, so 10 is reported at
  // 5 as well, then 11 at 4 and 12 at 3; the second pass reports 13 at 2 and 14 at 1.
  EXPECT_THAT(counts, ElementsAre(5, 5, 5, 4, 3, 2, 1));
  EXPECT_TRUE(Logged("Continue face clustering with"));
}

TEST_F(ExtendTest, ANewClusterIsNewInTheResult) {
  Face(1, m_, At(0));
  Face(2, m_, At(0, 0.3f));
  Face(3, m_, At(0.3f));
  std::vector<FaceDetection> faces = {Row(1), Row(2), Row(3)};
  auto clusters = Builder().ExtendClustering(Bg(), faces, *translations_, observer_, kModelYolov5Facenet);
  ASSERT_TRUE(clusters) << clusters.error().message();
  ASSERT_EQ(clusters->size(), 1u);
  // Face 1 opens the cluster, 2 and 3 then join it as an existing one; the entry keeps the flag
  // from face 1.
  EXPECT_TRUE((*clusters)[0].isNew);
  EXPECT_GT((*clusters)[0].Id, 50);
  EXPECT_EQ(Shape(*clusters), (std::vector<std::vector<std::string>>{{"1*", "2*", "3*"}}));
}

TEST_F(ExtendTest, NoFacesGiveNoClustersAndNoReports) {
  auto clusters = Builder().ExtendClustering(Bg(), {}, *translations_, observer_, kModelYolov5Facenet);
  ASSERT_TRUE(clusters);
  EXPECT_TRUE(clusters->empty());
  EXPECT_TRUE(observer_.Reports().empty());
}

TEST_F(ExtendTest, CancelledContextEndsTheFirstPassAndKeepsEarlierPlacements) {
  Face(1, m_, At(0));
  Face(2, m_, At(0, 0.3f));
  Face(3, m_, At(0.3f));
  auto [ctx, cancel] = utils::WithCancel(Bg());
  // Cancels once the second face is about to be placed.
  class CancellingObserver : public IndexObserver {
   public:
    explicit CancellingObserver(utils::CancelFunc c) : cancel_(std::move(c)) {}
    void SetPending(const std::string&, int64_t) override {
      // Progress is reported before the context is checked, so cancelling in the second report
      // stops the run with face 1 stored and face 2 untouched.
      if (++calls_ == 2) cancel_();
    }

   private:
    utils::CancelFunc cancel_;
    int calls_ = 0;
  } observer(cancel);
  std::vector<FaceDetection> faces = {Row(1), Row(2), Row(3)};
  auto clusters = Builder().ExtendClustering(ctx, faces, *translations_, observer, kModelYolov5Facenet);
  ASSERT_FALSE(clusters);
  EXPECT_TRUE(utils::Is(clusters.error(), utils::kErrCanceled)) << clusters.error().message();
  EXPECT_GT(Stored(1).first, 0);
  EXPECT_EQ(Stored(2).first, 0);
}

TEST_F(ExtendTest, ARepositoryFailureIsWrapped) {
  Face(1, m_, At(0));
  Face(2, m_, At(0, 0.3f));
  Face(3, m_, At(0.3f));
  std::vector<FaceDetection> faces = {Row(3)};
  // Dropped after face 3 was read. Its two close faces make it core and neither has a cluster, so
  // the run gets as far as inserting one and fails there.
  Exec("DROP TABLE clusters");
  auto clusters = Builder().ExtendClustering(Bg(), faces, *translations_, observer_, kModelYolov5Facenet);
  ASSERT_FALSE(clusters);
  EXPECT_THAT(clusters.error().message(),
              ::testing::StartsWith("failed to extend with face detection: could not insert cluster: "));
}

}  // namespace
}  // namespace vantorelm::face
