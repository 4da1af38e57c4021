/*
 * Pins what the facade's result types hand out at their edges: list access outside the valid
 * range, the exact text forms, the deletion of shared files, and the mapping of a database row to
 * a media item. The tests build values directly and need no running core; only the shareable file
 * test touches the disk, in a temporary folder of its own. The row test encodes real metadata
 * first, so the codec and the mapping are exercised together.
 */
#include "core/pkg/core/interface.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "core/pkg/api/metadata_codec.h"
#include "core/pkg/core/query.h"
#include "core/pkg/i18n/translations.h"

namespace vantorelm::core {
namespace {

// Works for list types whose `Get` returns something comparable with a null pointer; the key/value
// and id lists return plain values and are checked separately below.
template <typename L>
void ExpectBounds(const L& list, int64_t size) {
  EXPECT_EQ(list.Size(), size);
  // Both neighbours of the valid range are probed: for size 2 these are -1 and 2, while 0 and 1
  // must give an item.
  EXPECT_EQ(list.Get(-1), nullptr);
  EXPECT_EQ(list.Get(size), nullptr);
  for (int64_t i = 0; i < size; ++i) EXPECT_NE(list.Get(i), nullptr);
}

TEST(ListTest, GetOutsideTheListGivesNone) {
  ExpectBounds(MediaList{}, 0);
  ExpectBounds(MediaList({MediaItem{.Id = 1}, MediaItem{.Id = 2}}), 2);
  ExpectBounds(FilterList({Filter{}}), 1);
  ExpectBounds(SearchLabelList{}, 0);
  ExpectBounds(CollectionList({Collection{}, Collection{}, Collection{}}), 3);
  ExpectBounds(FolderTreeItemList{}, 0);
  ExpectBounds(ShareList({Share{}}), 1);
  ExpectBounds(SearchCategoryList{}, 0);
  ExpectBounds(SearchSampleList({SearchSample{}}), 1);
  ExpectBounds(FaceList{}, 0);
  ExpectBounds(SyncDirectoryList({SyncDirectory{}}), 1);
  ExpectBounds(LogList{}, 0);
  MediaList ordered({MediaItem{.Id = 5}, MediaItem{.Id = 9}});
  EXPECT_EQ(ordered.Get(1)->Id, 9);

  KeyValueList kv({{"a", "1"}, {"b", "2"}});
  EXPECT_EQ(kv.Size(), 2);
  EXPECT_EQ(kv.GetKey(1), "b");
  EXPECT_EQ(kv.GetValue(0), "1");
  // A text list has no null to return, so an index outside it gives an empty string.
  for (int64_t i : {-1, 2}) {
    EXPECT_EQ(kv.GetKey(i), "");
    EXPECT_EQ(kv.GetValue(i), "");
  }
  EXPECT_EQ(KeyValueList{}.Size(), 0);

  coreIdList ids({4, 8});
  EXPECT_EQ(ids.Size(), 2);
  EXPECT_EQ(ids.Get(1), 8);
  // For ids the answer outside the list is 0, so a caller can't tell it from a stored 0.
  EXPECT_EQ(ids.Get(2), 0);
}

TEST(RecordTextTest, TextForms) {
  // The fraction becomes minutes: 0.5 * 60 = 30 and 0.25 * 60 = 15. The sign only selects the
  // letter, and 0 counts as east.
  EXPECT_EQ((GPSCoordinates{48.5, -16.25}.FormattedString()), "48°30'0.00\"N16°15'0.00\"W");
  EXPECT_EQ((GPSCoordinates{-0.5, 0}.FormattedString()), "0°30'0.00\"S0°0'0.00\"E");
  EXPECT_EQ((MediaInfo{3, 1, 2, 0}.String()), "Photos: 3, Videos: 1, Live: 2, NotUploaded: 0");
  EXPECT_EQ((UploadSettings{"all", true, false, true, false}.String()),
            "UploadSettings{BackupMode: all, Cellular: true, Videos: false, Camera: true, ShowMap: false}");
  EXPECT_EQ((VersionInfo{"abc", "2026-01-01", "1.2.3", "g++ 12"}.String()),
            "Version: 1.2.3, Commit: abc, BuildTime: 2026-01-01, Toolchain: g++ 12");
}

TEST(ShareableFileTest, FinishDeletesOnlyTemporaryCopies) {
  char tmpl[] = "/tmp/vantorelm-share-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::filesystem::path dir = tmpl;
  std::ofstream(dir / "copy") << "x";
  std::ofstream(dir / "cached") << "x";
  // The last argument marks the file as a temporary copy, which is what `Finish` goes by.
  ShareableFile copy((dir / "copy").string(), 1, true);
  ShareableFile cached((dir / "cached").string(), 1, false);
  copy.Finish();
  copy.Finish();  // the file is gone: nothing visible happens
  cached.Finish();
  EXPECT_FALSE(std::filesystem::exists(dir / "copy"));
  EXPECT_TRUE(std::filesystem::exists(dir / "cached"));
  std::filesystem::remove_all(dir);
}

TEST(MapMediumTest, Durations) {
  struct Case {
    double seconds;
    const char* want;
  };
  // Seconds are rounded before they are split: 59.6 becomes 60 and shows as 01:00, not 00:60.
  // Minutes run past 59 without an hour field, and negative input counts as zero.
  for (const Case& c : {Case{0, "00:00"}, Case{0.5, "00:01"}, Case{61.2, "01:01"}, Case{7200, "120:00"},
                        Case{59.6, "01:00"}, Case{-3, "00:00"}}) {
    EXPECT_EQ(formatDuration(c.seconds), c.want) << c.seconds;
  }
}

TEST(MapMediumTest, RowFields) {
  auto tr = i18n::NewTranslations();
  db::Medium row;
  row.ID = 3;
  row.Type = 1;
  row.State = -5;
  // Half a second in nanoseconds and an offset of 3600 seconds, which the expected timestamp shows
  // as .5 and +01:00.
  row.Ts = utils::Time::Date(2024, 3, 9, 10, 0, 0, 500000000, 3600);
  row.SortOrder = 99;
  row.FileName = "v.mp4";
  row.Liked = 1;
  row.LocalSize = 1234;
  row.LocalReference = "/v.mp4";
  row.OwnerID = 17;
  api::MediaMetaData meta;
  meta.VideoMetaData = api::VideoMetaData{.DurationInSeconds = 61.2f};
  auto blob = api::Codec{}.Encode(meta);
  ASSERT_TRUE(blob) << blob.error().message();
  row.MetaData = db::Blob(blob->begin(), blob->end());

  auto item = mapMedium(*tr, "/c/3.webp", 17, row);
  ASSERT_TRUE(item) << item.error().message();
  EXPECT_EQ(item->Duration, "01:01");
  EXPECT_EQ(item->GridGroup, "March 2024");
  EXPECT_EQ(item->Timestamp, "2024-03-09T10:00:00.5+01:00");
  EXPECT_EQ(item->Url, "/c/3.webp");
  EXPECT_EQ(item->Order, 99);
  EXPECT_TRUE(item->Liked);
  EXPECT_FALSE(item->Hidden);
  EXPECT_EQ(item->Size, 1234);
  EXPECT_TRUE(item->OwnedByMe);
  EXPECT_FALSE(mapMedium(*tr, "", 18, row)->OwnedByMe);
  // A row without an owner counts as the account's own, even for account id 0.
  row.OwnerID.reset();
  EXPECT_TRUE(mapMedium(*tr, "", 0, row)->OwnedByMe);

  // Bytes that don't decode must fail the mapping, with the row's id in the message.
  row.MetaData = db::Blob{0xff, 0xff};
  auto bad = mapMedium(*tr, "", 17, row);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("failed to get video metadata id: 3: ")) << bad.error().message();
}

}  // namespace
}  // namespace vantorelm::core
