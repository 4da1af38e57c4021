// Faces inside media metadata between two devices of one account: written
// before the media push with the server ids of their persons and exclusions,
// and stored from pulled metadata with the local ids of those persons.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "core/pkg/api/server_id.h"
#include "core/pkg/fakeservice/fake_labels.h"
#include "core/pkg/sync/face_sync.h"
#include "core/pkg/sync/remote_id.h"
#include "core/pkg/sync/remote_sync_fixture_test.h"

namespace vantorelm::sync::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Each seed gives a distinct vector: seed 2 starts 2, 2.001, 2.002. Comparing whole vectors
// therefore shows whether a face got its own embedding back.
std::vector<float> Vector(float seed) {
  std::vector<float> v(api::kFaceEmbeddingLength);
  for (size_t i = 0; i < v.size(); ++i) v[i] = seed + static_cast<float>(i) / 1000.0f;
  return v;
}

// The box values are powers of two, which float and double both hold exactly, so narrowing them
// for the metadata loses nothing. The seed also decides `IsCore`: 2 makes a core point, 0.5 and
// 0.25 don't.
db::FaceEmbedding Face(int64_t id, int64_t media_id, std::optional<int64_t> person, const std::string& rep,
                       float seed) {
  db::FaceEmbedding f;
  f.ID = id;
  f.MediaID = media_id;
  f.Embedding = Vector(seed);
  f.Model = 1;
  f.MinX = 0.25;
  f.MinY = 0.5;
  f.Width = 0.125;
  f.Height = 0.0625;
  f.Representation = rep;
  f.ClusterID = person;
  f.IsCore = seed > 1;
  return f;
}

// Two devices with separate folders share one fake service and one set of account keys. The
// devices are declared after the service and the keys they were built with, so they are also
// destroyed before them.
class FaceSyncTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    media_ = std::make_unique<fakeservice::FakeSyncService>(fake_, kAccountApiKey);
    labels_ = std::make_unique<fakeservice::FakeLabelService>(fake_, kAccountApiKey);
    a_ = std::make_unique<Device>(dir_ + "/a", fake_.BaseUrl(), keys_, quiet_);
    b_ = std::make_unique<Device>(dir_ + "/b", fake_.BaseUrl(), keys_, quiet_);
    // Both devices start with the flag set; the test of the disabled case clears it itself.
    for (Device* d : {a_.get(), b_.get()}) ASSERT_FALSE(d->repo().SetFeatureEnabled(Background(), "face_sync", true));
  }
  // The devices go before the base class cleans up, since their data lies in its directory.
  void TearDown() override {
    a_.reset();
    b_.reset();
    TempDirTest::TearDown();
  }

  // The faces of the medium's stored metadata.
  std::vector<api::FaceEmbedding> MetadataFaces(Device& d, api::ID remote) {
    // Reads the row in the device's own database, so it shows what `addFaceEmbeddingsToMedia`
    // wrote even before a push.
    auto row = d.ByRemote(remote);
    EXPECT_TRUE(row && row->MetaData);
    api::Codec codec;
    auto md = codec.Decode(*row->MetaData);
    EXPECT_TRUE(md);
    return md ? md->FaceEmbeddings : std::vector<api::FaceEmbedding>{};
  }
  // Keyed by face id, which is the same on both devices. Indexing an absent id yields a default
  // face, so the tests check the size first where it matters.
  std::map<int64_t, db::FaceEmbedding> Faces(Device& d) {
    std::map<int64_t, db::FaceEmbedding> out;
    auto all = d.repo().GetAllFaceEmbeddings(Background());
    EXPECT_TRUE(all);
    for (auto& f : *all) out[f.ID] = f;
    return out;
  }
  // Gives -1 when the lookup fails or finds nobody, which the callers rule out by asserting a
  // value above 0.
  int64_t LocalPerson(Device& d, const std::string& remote_id) {
    auto p = d.repo().FindClusterByRemoteId(Background(), remote_id);
    return p && *p ? (*p)->ID : -1;
  }

  AccountKeys keys_;
  fakeservice::FakeService fake_;
  std::unique_ptr<fakeservice::FakeSyncService> media_;
  std::unique_ptr<fakeservice::FakeLabelService> labels_;
  std::unique_ptr<Device> a_;
  std::unique_ptr<Device> b_;
};

// Covers the three forms a person link can take in metadata: a server id (101), 0 for a person not
// yet pushed (102), and unset for no person (103). Exclusions are checked for the first two forms.
TEST_F(FaceSyncTest, PendingFacesGoIntoMetadataWithServerIdsOrZeroAndBecomeClean) {
  const api::ID remote = media_->Add(SealedRecord(keys_, Metadata("group.jpg", 1700000000)));
  // The pull gives the device a local row for the medium, which the faces need for their media id.
  ASSERT_TRUE(a_->sync().media().SyncRemoteMediaChanges(Background(), nullptr, {}));
  const int64_t medium = a_->ByRemote(remote)->ID;
  auto synced = a_->repo().InsertCluster(Background(), "Synced");
  auto unsynced = a_->repo().InsertCluster(Background(), "Unsynced");
  ASSERT_TRUE(synced && unsynced);
  // Sets the server id directly, without a label push, so that one person has an id and the other
  // none.
  ASSERT_FALSE(a_->repo().SetRemoteClusterInfo(Background(), "8001", synced->ID));
  ASSERT_FALSE(a_->repo().InsertFaceEmbeddingsBulk(
      Background(),
      {Face(101, medium, synced->ID, "1920le", 2), Face(102, medium, unsynced->ID, "orig", 0.5),
       Face(103, medium, std::nullopt, "orig", 0.25)},
      true));
  ASSERT_FALSE(a_->repo().ExcludeFaceFromCluster(Background(), 101, unsynced->ID));
  ASSERT_FALSE(a_->repo().ExcludeFaceFromCluster(Background(), 103, synced->ID));

  ASSERT_FALSE(a_->sync().faces().addFaceEmbeddingsToMedia(Background()));
  std::map<int64_t, api::FaceEmbedding> by_id;
  // Sorted by id because the order of faces in the metadata isn't part of what is tested.
  for (const auto& f : MetadataFaces(*a_, remote)) by_id[f.Id] = f;
  ASSERT_EQ(by_id.size(), 3u);
  EXPECT_EQ(by_id[101].ClusterId, api::ID{8001});
  EXPECT_EQ(by_id[101].Representation, api::kRepresentation1920le);
  EXPECT_THAT(by_id[101].ExcludedClusterIds, ElementsAre(0));  // excluded from a person without server id
  EXPECT_TRUE(by_id[101].IsCorePoint);
  EXPECT_EQ(by_id[101].Embedding, Vector(2));
  EXPECT_FLOAT_EQ(by_id[101].TopLeftX, 0.25f);
  EXPECT_FLOAT_EQ(by_id[101].Height, 0.0625f);
  EXPECT_EQ(by_id[102].ClusterId, api::ID{0});  // its person has no server id yet
  EXPECT_EQ(by_id[102].Representation, api::kRepresentationOriginal);
  EXPECT_EQ(by_id[103].ClusterId, std::nullopt);  // no person at all
  EXPECT_THAT(by_id[103].ExcludedClusterIds, ElementsAre(8001));
  // The medium is now due for the next media push, while its faces are no longer pending: a second
  // call would find nothing to write.
  EXPECT_EQ(a_->ByRemote(remote)->Dirty, 1);
  auto pending = a_->repo().GetPendingFaceEmbeddingMedia(Background());
  ASSERT_TRUE(pending);
  EXPECT_THAT(*pending, IsEmpty());
}

// Walks through a whole exchange in the order it needs: device A pushes persons, writes faces into
// metadata and pushes media; device B pulls persons, then media.
TEST_F(FaceSyncTest, FacesTravelWithTheirPersonsAndExclusionsToTheOtherDevice) {
  const api::ID remote = media_->Add(SealedRecord(keys_, Metadata("pair.jpg", 1700000100)));
  ASSERT_TRUE(a_->sync().media().SyncRemoteMediaChanges(Background(), nullptr, {}));
  const int64_t medium = a_->ByRemote(remote)->ID;
  auto ann = a_->repo().InsertCluster(Background(), "Ann");
  auto bob = a_->repo().InsertCluster(Background(), "Bob");
  ASSERT_TRUE(ann && bob);
  // Gives both persons their server ids. Done after the faces were written, the metadata would
  // carry 0 for them.
  ASSERT_FALSE(a_->sync().labels().SyncLocalSearchLabels(Background()));
  const std::string ann_remote = *(*a_->repo().FindClusterById(Background(), ann->ID))->RemoteID;
  const std::string bob_remote = *(*a_->repo().FindClusterById(Background(), bob->ID))->RemoteID;
  ASSERT_FALSE(a_->repo().InsertFaceEmbeddingsBulk(
      Background(), {Face(201, medium, ann->ID, "orig", 2), Face(202, medium, bob->ID, "1920le", 0.5)}, true));
  ASSERT_FALSE(a_->repo().ExcludeFaceFromCluster(Background(), 201, bob->ID));
  ASSERT_FALSE(a_->sync().faces().addFaceEmbeddingsToMedia(Background()));
  ASSERT_FALSE(a_->sync().media().syncLocalMediaChanges(Background()));

  // Persons come first here too: pulled after the media, they would be unknown to the faces, which
  // would be stored without person.
  ASSERT_FALSE(b_->sync().labels().SyncRemoteSearchLabels(Background(), {}));
  // Local ids belong to one device, so B's ids are looked up by server id and never compared with
  // A's.
  const int64_t ann_b = LocalPerson(*b_, ann_remote);
  const int64_t bob_b = LocalPerson(*b_, bob_remote);
  ASSERT_GT(ann_b, 0);
  ASSERT_GT(bob_b, 0);
  auto stats = b_->sync().media().SyncRemoteMediaChanges(Background(), nullptr, {});
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->FacesAdded, 2);
  auto faces = Faces(*b_);
  ASSERT_EQ(faces.size(), 2u);
  EXPECT_EQ(faces[201].ClusterID.value_or(0), ann_b);
  EXPECT_EQ(faces[201].Representation, "orig");
  EXPECT_TRUE(faces[201].IsCore);
  EXPECT_EQ(faces[202].ClusterID.value_or(0), bob_b);
  EXPECT_EQ(faces[202].Representation, "1920le");
  EXPECT_EQ(faces[202].MediaID, b_->ByRemote(remote)->ID);
  auto excluded = b_->repo().GetExcludedFaceClusters(Background(), 201);
  ASSERT_TRUE(excluded);
  // A excluded the face under its own id for Bob; B must hold the exclusion under the id it gave
  // him.
  EXPECT_THAT(*excluded, ElementsAre(bob_b));

  // A later move of a face to another person overwrites the stored face.
  // As a sync run would, the device takes up its own pushed version first.
  ASSERT_TRUE(a_->sync().media().SyncRemoteMediaChanges(Background(), nullptr, {}));
  ASSERT_FALSE(a_->repo().SetClusterForFaceEmbedding(Background(), 202, ann->ID, false));
  ASSERT_FALSE(a_->sync().faces().addFaceEmbeddingsToMedia(Background()));
  ASSERT_FALSE(a_->sync().media().syncLocalMediaChanges(Background()));
  stats = b_->sync().media().SyncRemoteMediaChanges(Background(), nullptr, {});
  ASSERT_TRUE(stats);
  // The face exists on B already, so it is queued as an update and doesn't count as added, though
  // its person changes.
  EXPECT_EQ(stats->FacesAdded, 0);
  EXPECT_EQ(Faces(*b_)[202].ClusterID.value_or(0), ann_b);
}

// Stores hand-made records, so that it can send values the writing side doesn't produce, such as a
// third representation.
TEST_F(FaceSyncTest, PulledFacesMapRepresentationsAndLeaveUnknownPersonsOut) {
  auto known = b_->repo().InsertCluster(Background(), "Known");
  ASSERT_TRUE(known);
  ASSERT_FALSE(b_->repo().SetRemoteClusterInfo(Background(), "9001", known->ID));
  api::MediaMetaData md = Metadata("faces.jpg", 1700000200);
  struct Case {
    int64_t id;
    int32_t representation;
    std::optional<api::ID> person;
    std::string want_representation;
    int64_t want_person;
  };
  // 0 and 1 map to the two known names and 2 to neither. The persons are one known, one unknown
  // and one unset; the last two both end without person, which the check below reads as 0.
  const std::vector<Case> cases = {
      {301, 0, api::ID{9001}, "orig", known->ID},
      {302, 1, api::ID{424242}, "1920le", 0},  // unknown here: stored without person
      {303, 2, std::nullopt, "", 0},
  };
  for (const Case& c : cases) {
    api::FaceEmbedding f;
    f.Id = c.id;
    // The last digit serves as seed: 301 gives 1, 302 gives 2, 303 gives 3.
    f.Embedding = Vector(static_cast<float>(c.id % 10));
    f.Model = 1;
    f.Representation = c.representation;
    f.ClusterId = c.person;
    // The same pair for each face: the known person must remain and the unknown one drop out
    // without taking the other along.
    f.ExcludedClusterIds = {9001, 424242};
    md.FaceEmbeddings.push_back(f);
  }
  const api::ID remote = media_->Add(SealedRecord(keys_, md));

  // Without the flag the faces stay in the metadata only.
  ASSERT_FALSE(a_->repo().SetFeatureEnabled(Background(), "face_sync", false));
  // The medium itself is still pulled; only the step that turns its records into rows is left out.
  ASSERT_TRUE(a_->sync().media().SyncRemoteMediaChanges(Background(), nullptr, {}));
  EXPECT_TRUE(Faces(*a_).empty());

  ASSERT_TRUE(b_->sync().media().SyncRemoteMediaChanges(Background(), nullptr, {}));
  auto faces = Faces(*b_);
  ASSERT_EQ(faces.size(), cases.size());
  for (const Case& c : cases) {
    EXPECT_EQ(faces[c.id].Representation, c.want_representation) << c.id;
    EXPECT_EQ(faces[c.id].ClusterID.value_or(0), c.want_person) << c.id;
    EXPECT_EQ(faces[c.id].MediaID, b_->ByRemote(remote)->ID);
    auto excluded = b_->repo().GetExcludedFaceClusters(Background(), c.id);
    ASSERT_TRUE(excluded);
    EXPECT_THAT(*excluded, ElementsAre(known->ID)) << c.id;
  }
  // The known person is looked up once and then comes from the cache.
  EXPECT_EQ(b_->sync().CachedClusterId(9001), known->ID);
  // A miss isn't remembered, so this person would be found once it arrives.
  EXPECT_EQ(b_->sync().CachedClusterId(424242), std::nullopt);
}

}  // namespace
}  // namespace vantorelm::sync::testing
