/*
 * Imports a small zipped export twice through the real importer and checks the library rows it
 * leaves: albums matched by name, duplicate files merged, sidecar data stored, and nothing added
 * by the second run. Import builds the importer and the Takeout reader over the export folder, and
 * the helpers read the result back through the repository.
 */
#include "core/pkg/core/takeout.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "core/pkg/core/intake_fixture_test.h"
#include "core/pkg/takeout/takeout.h"
#include "core/pkg/takeout/takeout_fixture_test.h"

namespace vantorelm::core {
namespace {

using testing::Bg;
using testing::IntakeTest;
using ::testing::ElementsAre;
using takeout::testing::AlbumJson;
using takeout::testing::Sidecar;
using takeout::testing::TakenAt;
using takeout::testing::WriteZip;

class TakeoutImportTest : public IntakeTest {
 protected:
  std::string Export() { return dir_ + "/export"; }

  // Album names of the row at that local reference, sorted.
  std::vector<std::string> AlbumsOf(const std::string& ref) {
    // EXPECT is used with an early return because ASSERT cannot be used in a function that returns
    // a value.
    auto row = repo().FindMediaByLocalReference(Bg(), ref);
    EXPECT_TRUE(row) << ref;
    if (!row) return {};
    auto ids = repo().GetCollectionsForMedium(Bg(), db::MediaId(row->ID));
    EXPECT_TRUE(ids);
    std::vector<std::string> names;
    for (db::CollectionId id : *ids) names.push_back(repo().GetCollectionById(Bg(), id)->Collection.Name);
    std::sort(names.begin(), names.end());
    return names;
  }

  std::vector<std::string> AllAlbums() {
    auto all = repo().GetCollections(Bg());
    EXPECT_TRUE(all);
    std::vector<std::string> names;
    for (const auto& c : *all) names.push_back(c.Collection.Name);
    // Sorting is by byte, so capitals come first: Summer stands before family in the expectations.
    std::sort(names.begin(), names.end());
    return names;
  }

  void Import() {
    // A new importer and reader for each call, so a second import remembers nothing from the first
    // and has to find the existing albums and items in the library.
    TakeoutImporter importer(*core_);
    takeout::GoogleTakeout t(Bg(), *logger_, &importer);
    utils::Error err = t.ProcessTakeout(Export());
    ASSERT_FALSE(err) << err.message();
  }
};

TEST_F(TakeoutImportTest, ExportFillsTheLibraryAndASecondRunAddsNothing) {
  // The backup settings are switched on because an item whose type is not backed up is skipped and
  // would leave no row.
  Seed({{"backupCamera", "true"}, {"backupVideos", "true"}, {"backupMode", "all"}});
  Start();
  // An album the user made before, in other letters: the export's items join it.
  auto key = crypto::NewKey();
  ASSERT_TRUE(key);
  ASSERT_TRUE(repo().FindOrCreateCollection(Bg(), "family", *key, std::nullopt));

  const std::string g = "Takeout/Google Photos/";
  const std::string zip = Export() + "/takeout-20240101T120000Z-001.zip";
  // The third folder repeats the name Summer, so the three album files yield one new album next to
  // family. The two IMG_5.jpg entries hold the same bytes and become one item in both albums;
  // lonely.jpg has no sidecar.
  WriteZip(zip, {
                    {g + "Summer/metadata.json", AlbumJson("Summer", 1600000000)},
                    {g + "Family/metadata.json", AlbumJson("Family")},
                    {g + "Family 2/metadata.json", AlbumJson("Summer")},
                    {g + "Summer/IMG_5.jpg", "same bytes"},
                    {g + "Family/IMG_5.jpg", "same bytes"},
                    {g + "Summer/IMG_5.jpg.json", Sidecar(TakenAt(1600000000) + R"(,"description":"beach")")},
                    {g + "Summer/IMG_6.jpg", "six"},
                    {g + "Summer/IMG_6.jpg.json", Sidecar(TakenAt(1600000100) + R"(,"favorited":true)")},
                    {g + "Family/lonely.jpg", "lonely"},
                });
  Import();
  EXPECT_THAT(AllAlbums(), ElementsAre("Summer", "family"));
  // An item's local reference is the archive's path followed by the entry's path inside it.
  const std::string five = zip + "/" + g + "Summer/IMG_5.jpg";
  EXPECT_THAT(AlbumsOf(five), ElementsAre("Summer", "family"));
  EXPECT_FALSE(repo().FindMediaByLocalReference(Bg(), zip + "/" + g + "Family/IMG_5.jpg"))
      << "the copy is no item of its own";
  auto row = repo().FindMediaByLocalReference(Bg(), five);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->State, -5);
  EXPECT_EQ(row->Ts->UnixSeconds(), 1600000000);
  auto md = row->GetMetaData();
  ASSERT_TRUE(md && *md);
  EXPECT_EQ((*md)->Description.value_or(""), "beach");
  EXPECT_THAT(AlbumsOf(zip + "/" + g + "Summer/IMG_6.jpg"), ElementsAre("Summer"));
  EXPECT_TRUE(repo().FindMediaByLocalReference(Bg(), zip + "/" + g + "Summer/IMG_6.jpg")->Liked);
  EXPECT_FALSE(row->Liked);
  auto lonely = repo().FindMediaByLocalReference(Bg(), zip + "/" + g + "Family/lonely.jpg");
  ASSERT_TRUE(lonely);
  EXPECT_EQ(lonely->LocalBucket, "Family");

  // The same export again, by a new command: no album and no item twice.
  Import();
  EXPECT_THAT(AllAlbums(), ElementsAre("Summer", "family"));
  EXPECT_THAT(AlbumsOf(five), ElementsAre("Summer", "family"));
  auto all = repo().GetCollections(Bg());
  ASSERT_TRUE(all);
  // Adds up the memberships of the three items, so one joined twice on the second run would raise
  // the sum.
  int64_t members = 0;
  for (const auto& name : {five, zip + "/" + g + "Summer/IMG_6.jpg", zip + "/" + g + "Family/lonely.jpg"}) {
    ASSERT_TRUE(repo().FindMediaByLocalReference(Bg(), name)) << name;
    members += static_cast<int64_t>(AlbumsOf(name).size());
  }
  EXPECT_EQ(members, 3);
}

}  // namespace
}  // namespace vantorelm::core
