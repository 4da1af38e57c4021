/*
 * Runs the face indexer end to end on a temporary library, with the real ONNX Runtime over tiny
 * models whose answers each test chooses. A test writes the models, adds a medium, indexes it, and
 * then reads back the stored faces, the log and the representations that were asked for. The
 * set-up writes no models, so a test that indexes has to do so itself. Between them the cases
 * cover which picture is used, when a face counts as low quality, and that a failure leaves no
 * faces behind.
 */
#include "core/pkg/search/face/face_indexer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>

#include "core/pkg/search/face/pipeline_fixture_test.h"
#include "core/pkg/search/fixture_test.h"

namespace vantorelm::face {
namespace {

namespace fs = std::filesystem;
using pipeline_testing::Checker;
using pipeline_testing::FaceRow;
using pipeline_testing::Gray;
using search::testing::Row;

// Hands out one fixed path for every representation, or none.
class FixedThumbnails : public media_cache::ThumbnailProvider {
 public:
  // Answers none and records nothing, so asked holds only the requests made through
  // GetThumbnailPath.
  utils::Result<std::optional<std::string>> GetFaceThumbnailPath(const utils::ContextPtr&, int64_t,
                                                                 std::string_view) override {
    return std::optional<std::string>();
  }
  std::optional<std::string> GetThumbnailPath(const utils::ContextPtr&, int64_t media_id,
                                              std::string_view rep) override {
    // Guards the two fields against overlapping calls. The tests touch them without the lock, so
    // they may do so only while no indexing runs.
    std::lock_guard lock(mu_);
    asked.emplace_back(std::string(rep));
    return path;
  }
  std::optional<std::string> path;
  std::vector<std::string> asked;

 private:
  std::mutex mu_;
};

// Two good faces (160 x 200 source pixels each on a 1280 x 720 picture) and
// one of confidence 0.6.
const std::vector<std::vector<float>> kThreeFaces = {
    FaceRow(160, 180, 80, 100, 0.95f),
    FaceRow(480, 180, 80, 100, 0.9f),
    FaceRow(320, 250, 80, 100, 0.6f),
};

class FaceIndexerTest : public search::testing::SearchLibraryTest {
 protected:
  void SetUp() override {
    // The base goes first, because the folder, the repository and the logger used below come from
    // it.
    SearchLibraryTest::SetUp();
    platform_ = std::make_unique<pipeline_testing::PlatformFixture>(fs::path(dir_) / "host");
    photo_ = (fs::path(dir_) / "photo.png").string();
    // The fine checkerboard keeps every box sharp, so what sets the low-quality row apart is its
    // confidence of 0.6 against 0.95 and 0.9.
    Gray(1280, 720, Checker).pngsave(photo_.c_str());
    thumbs_.path = photo_;
    detector_ = std::make_unique<Yolov5FaceRecognizer>(platform_->desktop(), service_logger_, false);
    embedder_ = std::make_unique<FaceEmbedder>(platform_->desktop(), service_logger_, false);
    indexer_ = std::make_unique<FaceIndexer>(*repo_, thumbs_, platform_->desktop(), *detector_, *embedder_,
                                             platform_->desktop(), service_logger_);
  }
  void TearDown() override {
    // The indexer was built on the platform and the repository, so it goes before both.
    indexer_.reset();
    platform_.reset();
    SearchLibraryTest::TearDown();
  }

  std::vector<db::FaceEmbedding> Faces() {
    // The ASSERT macros need a void function, so a failed read is reported here and the caller
    // gets an empty list.
    auto faces = repo_->GetAllFaceEmbeddings(db::testing::Bg());
    EXPECT_TRUE(faces) << faces.error().message();
    if (!faces) return {};
    // Good faces first, each group left to right.
    std::sort(faces->begin(), faces->end(), [](const db::FaceEmbedding& a, const db::FaceEmbedding& b) {
      // Negating Model puts 1 before -1; MinX then orders the faces within a group, so tests can
      // address them by index.
      return std::pair(-a.Model, a.MinX) < std::pair(-b.Model, b.MinX);
    });
    return *faces;
  }
  utils::Result<std::vector<search::SearchLabel>> Index(int64_t id) {
    return indexer_->IndexMediaItem(db::testing::Bg(), Medium(id), *translations_);
  }

  std::unique_ptr<pipeline_testing::PlatformFixture> platform_;
  std::string photo_;
  FixedThumbnails thumbs_;
  std::unique_ptr<Yolov5FaceRecognizer> detector_;
  std::unique_ptr<FaceEmbedder> embedder_;
  std::unique_ptr<FaceIndexer> indexer_;
};

TEST_F(FaceIndexerTest, TwoGoodFacesAndOneLowQualityFace) {
  platform_->WriteModels({.detector_rows = kThreeFaces});
  const int64_t id = Add({.file_name = "party.png", .local_reference = photo_});
  auto labels = Index(id);
  ASSERT_TRUE(labels) << labels.error().message();
  // Faces go to the repository, so the label list is empty on success too.
  EXPECT_TRUE(labels->empty());

  auto faces = Faces();
  ASSERT_EQ(faces.size(), 3u);
  const std::vector<int64_t> models = {faces[0].Model, faces[1].Model, faces[2].Model};
  EXPECT_EQ(models, (std::vector<int64_t>{1, 1, -1}));
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const auto& e = faces[i].Floats();
    ASSERT_EQ(e.size(), 128u);
    double sum = 0;
    for (float v : e) sum += static_cast<double>(v) * v;
    EXPECT_NEAR(std::sqrt(sum), 1.0, 1e-6);
  }
  EXPECT_EQ(faces[2].Floats(), std::vector<float>(128, 0.0f));
  // Boxes as fractions of 1280: the good ones at 0.1875 and 0.6875 of the
  // width, 160 x 200 source pixels.
  EXPECT_DOUBLE_EQ(faces[0].MinX, 0.1875);
  EXPECT_DOUBLE_EQ(faces[1].MinX, 0.6875);
  // The row's box starts at 320 - 80 / 2 = 280 letterbox pixels, which is 560 source pixels at
  // half scale, and 560 / 1280 = 0.4375.
  EXPECT_DOUBLE_EQ(faces[2].MinX, 0.4375);
  for (const auto& f : faces) {
    EXPECT_EQ(f.MediaID, id);
    EXPECT_NEAR(f.Width, 0.125, 1e-9);
    // Heights are fractions of the width as well: 200 / 1280 = 0.15625, where 200 / 720 would give
    // about 0.278.
    EXPECT_NEAR(f.Height, 0.15625, 1e-9);
    EXPECT_EQ(f.Representation, "orig");
    EXPECT_EQ(f.ClusterID.value_or(0), 0);
    EXPECT_EQ(f.State, 0);
    EXPECT_FALSE(f.IsCore);
    EXPECT_GE(f.ID, 0);
  }
  // Stricter than the loop above, which lets a missing cluster pass as 0: in SQL a NULL cluster_id
  // would not be counted.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM face_embeddings WHERE dirty = 1 AND cluster_id = 0 AND core = 0"), 3);
  EXPECT_TRUE(thumbs_.asked.empty()) << "the local original was enough";
  EXPECT_EQ(log_->Messages(utils::kLevelInfo),
            (std::vector<std::string>{"Using local reference", "Found 2/3 faces in party.png"}));
}

TEST_F(FaceIndexerTest, PictureSources) {
  // One good face, so each case must store exactly one row.
  platform_->WriteModels({.detector_rows = {kThreeFaces[0]}});
  // Local references are unique; the "video" is a picture the indexer must not open.
  const std::string video = photo_ + ".mp4";
  // The copy is a valid picture, so an indexer that did open it would store "orig" and fail the
  // case.
  fs::copy_file(photo_, video);
  struct Case {
    std::string name;
    Row row;
    std::string representation;
    std::string warning;  // logged before falling back
  };
  const std::vector<Case> cases = {
      {"photo with a local original", {.type = 0, .local_reference = photo_}, "orig", ""},
      {"photo without local reference", {.type = 0}, "1920le", ""},
      {"video with a local reference", {.type = 1, .local_reference = video}, "1920le", ""},
      {"local original gone", {.type = 0, .local_reference = photo_ + ".gone"}, "1920le",
       "Failed to get original reader"},
      {"local original no picture", {.type = 0, .local_reference = platform_->cache().string() + "/../x.txt"},
       "1920le", "Error decoding original image"},
  };
  // The file has to exist before the loop runs; otherwise the last case would fail on opening and
  // not on decoding.
  std::ofstream(platform_->cache() / ".." / "x.txt") << "not a picture";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Log and requests pile up across the cases, and both are compared as whole lists below.
    log_->Clear();
    thumbs_.asked.clear();
    const int64_t id = Add(c.row);
    auto labels = Index(id);
    ASSERT_TRUE(labels) << labels.error().message();
    // Earlier cases leave their faces in the same library, so only those of this medium are read.
    auto rows = repo_->GetFacesForMedium(db::testing::Bg(), id);
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 1u);
    auto face = repo_->GetFaceEmbeddingById(db::testing::Bg(), (*rows)[0].ID);
    ASSERT_TRUE(face && *face);
    EXPECT_EQ((*face)->Representation, c.representation);
    if (c.representation == "1920le") {
      EXPECT_EQ(thumbs_.asked, std::vector<std::string>{"1920le"});
    }
    const auto warnings = log_->Messages(utils::kLevelWarn);
    // The whole list is compared, so a case without an expected warning must log none.
    EXPECT_EQ(warnings, c.warning.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.warning});
  }
}

TEST_F(FaceIndexerTest, NoFacesStoresNothing) {
  // An answer of zero rows, each 16 values wide like those of FaceRow, is a success without faces.
  platform_->WriteModels({.detector_shape = "0,16"});
  auto labels = Index(Add({.local_reference = photo_}));
  ASSERT_TRUE(labels) << labels.error().message();
  EXPECT_TRUE(labels->empty());
  EXPECT_TRUE(Faces().empty());
}

TEST_F(FaceIndexerTest, RepresentationFailures) {
  platform_->WriteModels({.detector_rows = kThreeFaces});
  struct Case {
    std::string name;
    std::optional<std::string> path;
    std::string error_prefix;
  };
  const std::vector<Case> cases = {
      {"no representation", std::nullopt, "could not get image path"},
      {"representation missing", photo_ + ".gone", "could not open image: "},
      {"representation no picture", (platform_->cache() / ".." / "y.txt").string(), "could not decode image: "},
  };
  // Has to be readable, so that the last case gets past opening and fails in the decoder.
  std::ofstream(platform_->cache() / ".." / "y.txt") << "not a picture";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    thumbs_.path = c.path;
    // Without a local reference the provider's path is the only source, so its failure cannot be
    // covered by a fallback.
    auto labels = Index(Add({.type = 1}));
    ASSERT_FALSE(labels);
    EXPECT_TRUE(labels.error().message().starts_with(c.error_prefix)) << labels.error().message();
  }
  EXPECT_TRUE(Faces().empty());
}

// A model answer without length makes low-quality faces, never NaN vectors.
TEST_F(FaceIndexerTest, FacesWithoutEmbeddingAreStoredAsLowQuality) {
  // With a working embedder the first two rows are stored with Model 1, so -1 on all three comes
  // from the zero vectors alone.
  platform_->WriteModels({.detector_rows = kThreeFaces, .zero_embedder = true});
  auto labels = Index(Add({.local_reference = photo_}));
  ASSERT_TRUE(labels) << labels.error().message();
  auto faces = Faces();
  ASSERT_EQ(faces.size(), 3u);
  for (const auto& f : faces) {
    EXPECT_EQ(f.Model, -1);
    EXPECT_EQ(f.Floats(), std::vector<float>(128, 0.0f));
  }
}

// A medium that fails keeps no faces and stays in the backlog; once the
// model is there the next run stores its faces once.
TEST_F(FaceIndexerTest, FailedMediumIsIndexedAgainWithoutDuplicates) {
  // Only the detector is written: faces are found, and the run breaks at the first embedding.
  platform_->WriteModels({.detector_rows = kThreeFaces, .only = "yolov5s"});
  const int64_t id = Add({.local_reference = photo_});
  auto service = search::IndexService(*repo_, service_logger_, {}, *translations_, 1);

  // The run itself reports no error when a single medium fails, so the failure has to be looked
  // for in the log attributes below.
  ASSERT_FALSE(service.IndexMediaItemsWith(db::testing::Bg(), *indexer_, nullptr));
  EXPECT_TRUE(Faces().empty());
  EXPECT_EQ(Backlog(search::kLabelTypeFace), std::vector<int64_t>{id});
  bool logged = false;
  for (const auto& r : log_->Records()) {
    for (const auto& a : r.attrs) {
      logged |= a.value.String().find("could not generate face embeddings: failed to start embedding task via ONNX "
                                      "for face 0: ") != std::string::npos;
    }
  }
  EXPECT_TRUE(logged) << "the index service logs the indexer's failure";

  // Adds just the missing embedder; the three faces still come from the detector rows written
  // above.
  platform_->WriteModels({.only = "facenet"});
  ASSERT_FALSE(service.IndexMediaItemsWith(db::testing::Bg(), *indexer_, nullptr));
  EXPECT_EQ(Faces().size(), 3u);
  EXPECT_TRUE(Backlog(search::kLabelTypeFace).empty());
}

// Needs no models, as nothing is indexed.
TEST_F(FaceIndexerTest, Identity) {
  EXPECT_EQ(indexer_->ID(), 4);
  EXPECT_EQ(indexer_->Name(), "face");
  EXPECT_TRUE(indexer_->UsesAI());
}

}  // namespace
}  // namespace vantorelm::face
