// Duplicate removal over a real library: which copy is kept, where the albums
// go, and which copies end in the trash.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/pkg/core/shares_fixture_test.h"

namespace vantorelm::core {
namespace testing {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

class DuplicatesTest : public SharesFacadeTest {
 protected:
  // An uploaded medium with the given hashes (sha1 as text, "" for none).
  int64_t AddHashed(const std::string& remote_id, std::optional<uint64_t> xxh3, const std::string& sha1,
                    int64_t state = 1) {
    db::RemoteMediaInfo info;
    info.RemoteID = remote_id;
    info.FileName = "f" + remote_id + ".jpg";
    info.Key = key_;
    info.State = state;
    info.Type = 0;
    info.Xxh3 = xxh3;
    info.Sha1 = db::Blob(sha1.begin(), sha1.end());
    auto m = core_->repo().InsertRemoteMedia(Bg(), info);
    EXPECT_TRUE(m) << m.error().message();
    return m ? m->ID : 0;
  }
  int64_t State(int64_t id) { return core_->repo().FindMediaById(Bg(), id)->State; }
  std::vector<int64_t> Albums(int64_t id) {
    std::vector<int64_t> out;
    auto ids = core_->repo().GetCollectionsForMedium(Bg(), db::MediaId(id));
    EXPECT_TRUE(ids);
    for (auto c : *ids) out.push_back(c.value);
    return out;
  }
  utils::Error Run() { return core_->deduplicate(Bg(), observer_); }
  RecordingObserver observer_;
};

TEST_F(DuplicatesTest, SameXxh3KeepsTheFirstAndMovesAlbums) {
  const int64_t a1 = AddAlbum("|||One", "501"), a2 = AddAlbum("|||Two", "502");
  const int64_t first = AddHashed("1", 7, "");
  const int64_t second = AddHashed("2", 7, "");
  const int64_t third = AddHashed("3", 7, "");
  const int64_t other = AddHashed("4", 8, "");
  Join(a1, second);
  Join(a2, third);
  ASSERT_FALSE(Run());
  EXPECT_EQ(State(first), 1);
  EXPECT_EQ(State(second), 2);
  EXPECT_EQ(State(third), 2);
  EXPECT_EQ(State(other), 1);
  EXPECT_THAT(Albums(first), UnorderedElementsAre(a1, a2));
  EXPECT_EQ(core_->repo().FindMediaById(Bg(), second)->Dirty, 1);
  EXPECT_EQ(observer_.totals, (std::vector<int>{4, 1, 2}));
}

TEST_F(DuplicatesTest, Sha1WinsOverXxh3) {
  const int64_t a = AddHashed("1", 1, "aaaa");
  const int64_t b = AddHashed("2", 2, "bbbb");
  const int64_t c = AddHashed("3", 1, "bbbb");  // xxh3 of a, sha1 of b
  const int64_t album = AddAlbum("|||Album", "501");
  Join(album, c);
  ASSERT_FALSE(Run());
  EXPECT_EQ(State(a), 1);
  EXPECT_EQ(State(b), 1);
  EXPECT_EQ(State(c), 2);
  EXPECT_THAT(Albums(b), ElementsAre(album));
  EXPECT_TRUE(Albums(a).empty());
}

// A trashed copy seen first: the live copy is kept and takes the albums of
// both; nothing live ends in the trash.
TEST_F(DuplicatesTest, TrashedCopyFirstKeepsTheLiveOne) {
  const int64_t album = AddAlbum("|||Album", "501");
  const int64_t trashed = AddHashed("1", 5, "", 2);
  const int64_t live = AddHashed("2", 5, "");
  const int64_t later = AddHashed("3", 5, "");
  Join(album, trashed);
  ASSERT_FALSE(Run());
  EXPECT_EQ(State(live), 1);
  EXPECT_EQ(State(trashed), 2);
  EXPECT_EQ(State(later), 2);
  EXPECT_THAT(Albums(live), ElementsAre(album));
}

// Row 3 matches row 2 by SHA-1, and row 2 was itself folded onto row 1 by
// XXH3: the album of row 3 goes to row 1, not to the trashed row 2.
TEST_F(DuplicatesTest, ChainsResolveToTheFinalKeptMedium) {
  const int64_t album = AddAlbum("|||Album", "501");
  const int64_t one = AddHashed("1", 9, "1111");
  const int64_t two = AddHashed("2", 9, "2222");
  const int64_t three = AddHashed("3", std::nullopt, "2222");
  Join(album, three);
  ASSERT_FALSE(Run());
  EXPECT_EQ(State(one), 1);
  EXPECT_EQ(State(two), 2);
  EXPECT_EQ(State(three), 2);
  EXPECT_THAT(Albums(one), ElementsAre(album));
  EXPECT_TRUE(Albums(two).empty());
}

TEST_F(DuplicatesTest, AlbumAlreadyHoldingTheKeptMedium) {
  const int64_t held = AddAlbum("|||Held", "501"), removed = AddAlbum("|||Removed", "502");
  const int64_t kept = AddHashed("1", 3, "");
  const int64_t dup = AddHashed("2", 3, "");
  Join(held, kept);
  Join(removed, kept, 1);  // the kept medium's membership was removed
  Join(held, dup);
  Join(removed, dup);
  ASSERT_FALSE(Run());
  EXPECT_EQ(core_->repo().GetCollectionMedia(Bg(), db::CollectionId(held), db::MediaId(kept))->State, 0);
  EXPECT_EQ(core_->repo().GetCollectionMedia(Bg(), db::CollectionId(removed), db::MediaId(kept))->State, 0);
  EXPECT_EQ(State(dup), 2);
}

TEST_F(DuplicatesTest, NoDuplicates) {
  AddHashed("1", 1, "a");
  AddHashed("2", 2, "b");
  ASSERT_FALSE(Run());
  EXPECT_EQ(observer_.totals, (std::vector<int>{2, 0, 0}));
  EXPECT_EQ(observer_.messages,
            (std::vector<std::string>{"Identifying duplicates", "Merging collections", "Deleting duplicates"}));
}

}  // namespace
}  // namespace testing
}  // namespace vantorelm::core
