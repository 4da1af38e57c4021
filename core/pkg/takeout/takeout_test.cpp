/*
 * Runs whole imports over zip archives that each test writes into its own temporary folder, then
 * checks what reached the recording importer. The path is the same in each test: WriteZip lays out
 * the entries, a GoogleTakeout is built on the importer, and Run passes the folder to
 * ProcessTakeout. An error converts to true, so ASSERT_FALSE(Run(t)) demands a run that succeeded.
 * Tests that loop over cases declare an importer inside the loop, while the resume test keeps one
 * GoogleTakeout across three runs because the state under test lives in that object.
 */
#include "core/pkg/takeout/takeout.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "core/pkg/takeout/takeout_fixture_test.h"

namespace vantorelm::takeout::testing {
namespace {

// Ends in a slash, so folder names are appended directly. An expected LocalReference is the
// archive path, a slash, and then the entry name beginning with this prefix.
const std::string kG = "Takeout/Google Photos/";

using ::testing::ElementsAre;

TEST_F(TakeoutTest, ArchivesAreFoundByNameAsRegularFilesInLexicalOrder) {
  // Written before archive 001, so the expected order cannot come from the order of creation.
  WriteZip(Archive("takeout-20240101T120000Z-002.zip"), {{kG + "B/b.jpg", "b"}});
  WriteZip(Archive("takeout-20240101T120000Z-001.zip"), {{kG + "A/a.jpg", "a"}});
  WriteZip(Archive("sub/takeout-20230101T120000Z.zip"), {{kG + "C/c.jpg", "c"}});
  // Refused for its capital T: the archive name is matched with regard to case, so d.jpg must not
  // turn up among the imported names.
  WriteZip(Archive("Takeout-20240101T120000Z-003.zip"), {{kG + "D/d.jpg", "d"}});
  // Refused because the date lacks the time part, ThhmmssZ, so e.jpg must not turn up either.
  WriteZip(Archive("takeout-20240101-004.zip"), {{kG + "E/e.jpg", "e"}});
  // A folder named like an archive is walked, not opened.
  WriteZip(Archive("takeout-20240101T120000Z-009.zip/takeout-20240101T120000Z-010.zip"), {{kG + "F/f.jpg", "f"}});

  GoogleTakeout t(utils::Context::Background(), Log(), &importer_, &clock_);
  ASSERT_FALSE(Run(t));
  std::vector<std::string> scanned;
  for (const std::string& p : importer_.progress) {
    if (p.starts_with("Scanning ZIP file")) scanned.push_back(p);
  }
  // The bracketed suffix is added by RecordingImporter from the done and total arguments. The
  // total is already 4 in the first message, so the archives are all found before the first one is
  // reported. Sorting by full path or by file name gives this same order: "sub/" comes before
  // "takeout-", and 2023 before 2024.
  EXPECT_THAT(scanned, ElementsAre("Scanning ZIP file 1/4: takeout-20230101T120000Z.zip [1/4]",
                                   "Scanning ZIP file 2/4: takeout-20240101T120000Z-001.zip [2/4]",
                                   "Scanning ZIP file 3/4: takeout-20240101T120000Z-002.zip [3/4]",
                                   "Scanning ZIP file 4/4: takeout-20240101T120000Z-010.zip [4/4]"));
  EXPECT_THAT(importer_.Names(), ElementsAre("a.jpg", "b.jpg", "c.jpg", "f.jpg"));
  const Imported* a = importer_.ByName("a.jpg");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->item.LocalReference, Archive("takeout-20240101T120000Z-001.zip") + "/" + kG + "A/a.jpg");
  EXPECT_EQ(a->item.Type, platform::kTypePhoto);
  // A media file without a sidecar arrives with no record at all, unlike one whose sidecar merely
  // lacks a time, which gets a record with a substitute time.
  EXPECT_FALSE(a->record);
}

TEST_F(TakeoutTest, SidecarsHiddenAndUnsupportedEntriesAreSortedOut) {
  WriteZip(Archive(), {
                          {kG + "A/", ""},
                          {kG + "A/IMG_1.jpg", "one"},
                          {kG + "A/IMG_1.jpg.json", Sidecar(TakenAt(1600000000) + R"(,"favorited":true)")},
                          {kG + "A/.hidden.jpg", "h"},
                          {kG + "A/IMG_2.JSON", "{}"},
                          {kG + "A/notes.txt", "t"},
                          {kG + "A/page.html", "t"},
                          {kG + "A/METADATA.JSON", "{}"},
                          {kG + "A/clip.MP4", "v"},
                      });
  GoogleTakeout t(utils::Context::Background(), Log(), &importer_, &clock_);
  ASSERT_FALSE(Run(t));
  // The .MP4 entry shows that media extensions are recognised in capitals too. The hidden file,
  // the .txt and the .html are dropped, and the .JSON entries do not become items.
  EXPECT_THAT(importer_.Names(), ElementsAre("IMG_1.jpg", "clip.MP4"));
  const Imported* one = importer_.ByName("IMG_1.jpg");
  ASSERT_NE(one, nullptr);
  ASSERT_TRUE(one->record);
  EXPECT_EQ(one->record->Timestamp.UnixSeconds(), 1600000000);
  EXPECT_TRUE(one->item.Liked);
  const Imported* clip = importer_.ByName("clip.MP4");
  ASSERT_NE(clip, nullptr);
  EXPECT_EQ(clip->item.Type, platform::kTypeVideo);
  // The total counts media paired with a sidecar: IMG_1.jpg has one, clip.MP4 has none, so the
  // total is 1 although two items are imported.
  EXPECT_THAT(importer_.totals, ElementsAre(1));
  // Leaving out hidden or unsupported entries is not a failure and must not be reported as one.
  EXPECT_TRUE(importer_.failed.empty());
}

TEST_F(TakeoutTest, AlbumMetadataUnderEverySevenNamesMakesAnAlbum) {
  // A hex escape in C++ takes in all the hex digits that follow it, so the letter after \xA9 in
  // the second name is itself written as \x65. Typed plainly it would become part of the escape
  // and change the bytes.
  const std::vector<std::string> names = {
      "metadata.json",
      "m\xC3\xA9t\xD0\xB0\xD0\xB4onn\xC3\xA9\x65s.json",
      "metadati.json",
      "metad\xC3\xA1ta.json",
      "Metadaten.json",
      "\xD0\xBC\xD0\xB5\xD1\x82\xD0\xB0\xD0\xB4\xD0\xB0\xD0\xBD\xD0\xBD\xD1\x8B\xD0\xB5.json",
      "\xD0\xBC\xD0\xB5\xD1\x82\xD0\xB0\xD0\xB4\xD0\xB0\xD0\xBD\xD0\xBD\xD0\xB8.json",
  };
  Entries entries;
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string folder = kG + "F" + std::to_string(i) + "/";
    entries.push_back({folder + names[i], AlbumJson("Album " + std::to_string(i), 1600000000 + int64_t(i))});
    entries.push_back({folder + "p" + std::to_string(i) + ".jpg", "pic" + std::to_string(i)});
    entries.push_back({folder + "p" + std::to_string(i) + ".jpg.json", Sidecar(TakenAt(1600000000))});
  }
  // Written in capitals the name is a sidecar, and no album.
  entries.push_back({kG + "F9/METADATA.json", AlbumJson("Not an album")});
  entries.push_back({kG + "F9/q.jpg", "q"});
  WriteZip(Archive(), entries);

  GoogleTakeout t(utils::Context::Background(), Log(), &importer_, &clock_);
  ASSERT_FALSE(Run(t));
  // The albums of a run arrive together in a single call, not one call per album.
  ASSERT_EQ(importer_.album_calls.size(), 1u);
  std::vector<std::string> albums;
  for (const AlbumInfo& a : importer_.album_calls[0]) {
    albums.push_back(a.Name);
    // Dates were written as 1600000000 plus the folder's index, so a date that was not read from
    // the metadata file falls below this bound.
    EXPECT_GE(a.CreationTime.UnixSeconds(), 1600000000);
  }
  std::sort(albums.begin(), albums.end());
  EXPECT_THAT(albums, ElementsAre("Album 0", "Album 1", "Album 2", "Album 3", "Album 4", "Album 5", "Album 6"));
  for (size_t i = 0; i < names.size(); ++i) {
    const Imported* p = importer_.ByName("p" + std::to_string(i) + ".jpg");
    ASSERT_NE(p, nullptr);
    EXPECT_THAT(p->albums, ElementsAre("Album " + std::to_string(i)));
  }
  const Imported* q = importer_.ByName("q.jpg");
  ASSERT_NE(q, nullptr);
  // The title in METADATA.json must not reach the photo beside it as an album.
  EXPECT_TRUE(q->albums.empty());
}

TEST_F(TakeoutTest, ByteIdenticalCopiesInTwoAlbumsBecomeOneItemWithBothAlbums) {
  // The sidecar is placed beside either copy in turn, so the result must not depend on which of
  // the two albums holds it.
  struct Case {
    std::string name;
    bool sidecar_beside_first;
  } cases[] = {{"sidecar beside the first copy", true}, {"sidecar beside the second copy", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Importer and GoogleTakeout are new for each case; otherwise items of the previous case would
    // be counted again, and tables left from it could affect the run.
    RecordingImporter importer;
    Entries entries = {
        {kG + "Family/metadata.json", AlbumJson("Family")},
        {kG + "Summer/metadata.json", AlbumJson("Summer")},
        {kG + "Family/IMG_5.jpg", "same bytes"},
        {kG + "Summer/IMG_5.jpg", "same bytes"},
        {kG + "Summer/IMG_5(1).jpg", "other bytes"},
        {(c.sidecar_beside_first ? kG + "Family/" : kG + "Summer/") + "IMG_5.jpg.json", Sidecar(TakenAt(1600000000))},
    };
    WriteZip(Archive(), entries);
    GoogleTakeout t(utils::Context::Background(), Log(), &importer, &clock_);
    ASSERT_FALSE(Run(t));
    std::vector<const Imported*> copies;
    for (const Imported& i : importer.items) {
      if (i.item.Name == "IMG_5.jpg") copies.push_back(&i);
    }
    ASSERT_EQ(copies.size(), 1u) << "one item for both copies";
    ASSERT_TRUE(copies[0]->record) << "the copy keeps its sidecar";
    EXPECT_EQ(copies[0]->record->Timestamp.UnixSeconds(), 1600000000);
    // Sorted because the order in which the two albums were merged is not part of what is tested.
    std::vector<std::string> albums = copies[0]->albums;
    std::sort(albums.begin(), albums.end());
    EXPECT_THAT(albums, ElementsAre("Family", "Summer"));
    // Different bytes in the same group stay an item of their own.
    const Imported* other = importer.ByName("IMG_5(1).jpg");
    ASSERT_NE(other, nullptr);
    fs::remove(Archive());
  }
}

TEST_F(TakeoutTest, NeighbourSearchMatchesSidecarsOfOtherGroups) {
  // In the first case the photo lies in a folder without album metadata and takes the album of the
  // folder where its sidecar was found. In the second, "IMG_12 copy.jpg" sorts between the two
  // sidecars, since '.' comes before '2'; IMG_2 does not fit, while IMG_1 is a prefix of the media
  // name. In the third, '_' sorts after '.', so the search starts past the last sidecar. In the
  // fourth nothing fits, yet the photo keeps the album of its own folder.
  struct Case {
    std::string name;
    Entries entries;
    std::string media;
    int64_t sidecar_time;  // 0: imported without a sidecar
    std::vector<std::string> albums;
  } cases[] = {
      {"copy beside no sidecar of its own",
       {{kG + "Trip/metadata.json", AlbumJson("Trip")},
        {kG + "Trip/IMG_1.json", Sidecar(TakenAt(1500000000))},
        {kG + "Other/IMG_1 copy.jpg", "copy"}},
       "IMG_1 copy.jpg",
       1500000000,
       {"Trip"}},
      {"nearest sidecar refused, the next one accepted",
       {{kG + "Trip/IMG_1.jpg.json", Sidecar(TakenAt(1500000001))},
        {kG + "Trip/IMG_2.jpg.json", Sidecar(TakenAt(1500000002))},
        {kG + "Trip/IMG_12 copy.jpg", "twelve"}},
       "IMG_12 copy.jpg",
       1500000001,
       {}},
      {"media sorting after every sidecar",
       {{kG + "Trip/metadata.json", AlbumJson("Trip")},
        {kG + "Trip/zzz.json", Sidecar(TakenAt(1500000003))},
        {kG + "Trip/zzz_1.jpg", "last"}},
       "zzz_1.jpg",
       1500000003,
       {"Trip"}},
      {"no neighbour accepts it",
       {{kG + "Trip/metadata.json", AlbumJson("Trip")},
        {kG + "Trip/aaa.json", Sidecar(TakenAt(1500000004))},
        {kG + "Trip/zzz_1.jpg", "last"}},
       "zzz_1.jpg",
       0,
       {"Trip"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingImporter importer;
    WriteZip(Archive(), c.entries);
    GoogleTakeout t(utils::Context::Background(), Log(), &importer, &clock_);
    ASSERT_FALSE(Run(t));
    const Imported* item = importer.ByName(c.media);
    ASSERT_NE(item, nullptr);
    // Zero stands for no record; the sidecars in the cases carry nonzero times, so the two cannot
    // be confused.
    if (c.sidecar_time == 0) {
      EXPECT_FALSE(item->record);
    } else {
      ASSERT_TRUE(item->record);
      EXPECT_EQ(item->record->Timestamp.UnixSeconds(), c.sidecar_time);
    }
    EXPECT_EQ(item->albums, c.albums);
    fs::remove(Archive());
  }
}

// The names the export gives sidecars, each in an archive of its own: which
// sidecar (by its time) the media file is imported with, 0 for none.
TEST_F(TakeoutTest, SidecarNamesOfTheExportFindTheirMediaInArchives) {
  // Cut to 46 bytes this ends in "Grosselt", so the sidecar is named after a shortened stem and
  // carries no media extension.
  const std::string long_stem = "IMG_20190707 Sommerfest im Garten der Grosseltern am See";  // 56 bytes
  // A duplicate number sits before the extension in the media name but after it in the sidecar:
  // IMG_1(1).jpg belongs to IMG_1.jpg(1).json and must pass over IMG_1.jpg.json, which gives 1001.
  // The numbers have to agree, so IMG_1(2).jpg gets nothing from a sidecar numbered (1).
  struct Case {
    std::string media;
    std::vector<std::string> sidecars;  // times 1000, 1001, ... in this order
    int64_t want;
  } cases[] = {
      {"IMG_1.jpg", {"IMG_1.jpg.json"}, 1000},
      {"IMG_1.jpg", {"IMG_1.jpg.supplemental-metadata.json"}, 1000},
      {"IMG_1(1).jpg", {"IMG_1.jpg.json", "IMG_1.jpg(1).json"}, 1001},
      {"IMG_1(1).jpg", {"IMG_1.jpg.supplemental-metadata(1).json"}, 1000},
      {"IMG_1(2).jpg", {"IMG_1.jpg(1).json"}, 0},
      {"IMG_1-edited.jpg", {"IMG_1.jpg.json"}, 1000},
      {"IMG_1 copy.jpg", {"IMG_1.json"}, 1000},
      {long_stem + ".jpg", {long_stem.substr(0, 46) + ".json"}, 1000},
      {long_stem + ".jpg", {long_stem.substr(0, 46) + ".json", "zzz.jpg.json"}, 1000},
      {"holiday.jpg", {"other.jpg.json"}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.media);
    Entries entries = {{kG + "A/" + c.media, "bytes"}};
    for (size_t i = 0; i < c.sidecars.size(); ++i) {
      // The time doubles as the sidecar's identity: 1000 is the first in the list, 1001 the
      // second, so the timestamp of the record tells which one was chosen.
      entries.push_back({kG + "A/" + c.sidecars[i], Sidecar(TakenAt(1000 + int64_t(i)))});
    }
    WriteZip(Archive(), entries);
    RecordingImporter importer;
    GoogleTakeout t(utils::Context::Background(), Log(), &importer, &clock_);
    ASSERT_FALSE(Run(t));
    const Imported* item = importer.ByName(c.media);
    ASSERT_NE(item, nullptr);
    if (c.want == 0) {
      EXPECT_FALSE(item->record);
    } else {
      ASSERT_TRUE(item->record);
      EXPECT_EQ(item->record->Timestamp.UnixSeconds(), c.want);
    }
    fs::remove(Archive());
  }
}

// Both sidecars are valid but hold just a title, so a record exists and its time has to come from
// elsewhere.
TEST_F(TakeoutTest, ItemWithoutSidecarTimeTakesTheTimeFromItsNameBeforeNow) {
  WriteZip(Archive(), {
                          {kG + "A/IMG_20230415_143012.jpg", "named"},
                          {kG + "A/IMG_20230415_143012.jpg.json", Sidecar(R"("title":"x")")},
                          {kG + "A/holiday.jpg", "plain"},
                          {kG + "A/holiday.jpg.json", Sidecar(R"("title":"y")")},
                      });
  GoogleTakeout t(utils::Context::Background(), Log(), &importer_, &clock_);
  ASSERT_FALSE(Run(t));
  const Imported* named = importer_.ByName("IMG_20230415_143012.jpg");
  ASSERT_NE(named, nullptr);
  ASSERT_TRUE(named->record);
  // The digits of the name, 20230415_143012, are read as a UTC date and time.
  EXPECT_EQ(named->record->Timestamp.FormatRFC3339(), "2023-04-15T14:30:12Z");
  const Imported* plain = importer_.ByName("holiday.jpg");
  ASSERT_NE(plain, nullptr);
  ASSERT_TRUE(plain->record);
  // No date can be read from "holiday.jpg", so the time is that of the fixture's FixedClock, which
  // keeps the expected value constant.
  EXPECT_EQ(plain->record->Timestamp.UnixSeconds(), 1800000000);
}

TEST_F(TakeoutTest, ResumedRunRetriesOnlyFailedGroups) {
  // Builds the same entries in the same order for each run, varying the text of one sidecar and
  // appending extras at the end. A resumed run relies on the catalogue of the first, which locates
  // entries by archive and index, so the rewritten archive has to keep their places.
  auto entries = [&](const std::string& broken_sidecar, const Entries& more) {
    Entries e = {
        {kG + "A/metadata.json", AlbumJson("A")},
        {kG + "A/good.jpg", "g"},
        {kG + "A/good.jpg.json", Sidecar(TakenAt(1600000000))},
        {kG + "A/flaky.jpg", "f"},
        {kG + "A/flaky.jpg.json", Sidecar(TakenAt(1600000001))},
        {kG + "A/broken.jpg", "b"},
        {kG + "A/broken.jpg.json", broken_sidecar},
        {kG + "A/lonely.jpg", "l"},
    };
    e.insert(e.end(), more.begin(), more.end());
    return e;
  };
  WriteZip(Archive(), entries(Sidecar(R"("photoTakenTime":{"timestamp":"soon"})"), {}));
  // Two groups fail for different reasons: "broken" because its timestamp, "soon", is no number,
  // "flaky" because the importer refuses the item.
  importer_.fail_names = {"flaky.jpg"};
  GoogleTakeout t(utils::Context::Background(), Log(), &importer_, &clock_);
  ASSERT_FALSE(Run(t));
  EXPECT_THAT(importer_.Names(), ElementsAre("good.jpg", "lonely.jpg"));
  std::vector<std::string> failed = importer_.failed;
  std::sort(failed.begin(), failed.end());
  // Failures of groups are reported by group key, here the file name without folder and extension.
  EXPECT_THAT(failed, ElementsAre("broken", "flaky"));
  // The failed groups stay in the match table and the successful one has left it; this remainder
  // is what makes the next run over the folder a resumed one.
  EXPECT_EQ(t.MatchTable().size(), 2u);

  // The user mends the sidecar; the same folder again resumes the last run.
  WriteZip(Archive(), entries(Sidecar(TakenAt(1600000002)), {}));
  importer_.fail_names.clear();
  importer_.items.clear();
  importer_.failed.clear();
  ASSERT_FALSE(Run(t));
  // Only the failed groups again, plus every unmatched file; albums again.
  EXPECT_THAT(importer_.Names(), ElementsAre("broken.jpg", "flaky.jpg", "lonely.jpg"));
  EXPECT_TRUE(importer_.failed.empty());
  EXPECT_EQ(importer_.album_calls.size(), 2u);
  // A resumed run reports the total of the first run, 3, and not the 2 groups it retries. The file
  // without a sidecar, lonely.jpg, is in neither.
  EXPECT_THAT(importer_.totals, ElementsAre(3, 3));
  // The running count passed with an item must stay within that total on the resumed run too.
  for (const Imported& i : importer_.items) EXPECT_LE(i.count, 3);
  EXPECT_TRUE(t.MatchTable().empty());

  // Every group has succeeded: the next run over the folder starts afresh.
  WriteZip(Archive(), entries(Sidecar(TakenAt(1600000002)), {{kG + "A/fresh.jpg", "n"}}));
  importer_.items.clear();
  ASSERT_FALSE(Run(t));
  // good.jpg is handed over again and fresh.jpg is found, which shows that the folder was scanned
  // anew.
  EXPECT_THAT(importer_.Names(), ElementsAre("broken.jpg", "flaky.jpg", "fresh.jpg", "good.jpg", "lonely.jpg"));
}

TEST_F(TakeoutTest, HostileEntriesAreRefusedAndReported) {
  const std::string zip = Archive();
  WriteZip(zip, {
                    {"../evil.jpg", "e"},
                    {"/abs.jpg", "a"},
                    {kG + "A/./dot.jpg", "d"},
                    {kG + "A/../up.jpg", "u"},
                    {kG + "A//double.jpg", "w"},
                    {"C:/drive.jpg", "c"},
                    {kG + "A/nulXname.jpg", "n"},
                    {kG + "A/fine.jpg", "f"},
                    {kG + "A/fine.jpg.json", Sidecar(TakenAt(1600000000))},
                });
  // The length is given explicitly because a string built from a plain literal would end at the
  // NUL. Eight bytes match "nulXname", as PatchBytes requires, so no offset inside the archive
  // shifts.
  PatchBytes(zip, "nulXname", std::string("nul\0name", 8));
  GoogleTakeout t(utils::Context::Background(), Log(), &importer_, &clock_);
  ASSERT_FALSE(Run(t));
  // A refused entry is reported by its archive path, a slash and its name, which is why "/abs.jpg"
  // shows up with two slashes. It does not end the run: the one proper photo is still imported.
  EXPECT_THAT(importer_.Names(), ElementsAre("fine.jpg"));
  // libzip shows the NUL as a blank; the raw directory tells it apart.
  EXPECT_THAT(importer_.failed,
              ::testing::UnorderedElementsAre(zip + "//abs.jpg", zip + "/../evil.jpg", zip + "/C:/drive.jpg",
                                              zip + "/" + kG + "A//double.jpg", zip + "/" + kG + "A/../up.jpg",
                                              zip + "/" + kG + "A/./dot.jpg", zip + "/" + kG + "A/nul name.jpg"));
  for (const auto& [path, info] : t.MediaTable()) {
    EXPECT_TRUE(path.starts_with(zip + "/")) << path;
  }
}

TEST_F(TakeoutTest, ExportWithoutMediaImportsNothing) {
  WriteZip(Archive(), {{kG + "A/metadata.json", AlbumJson("A")}, {kG + "A/x.jpg.json", Sidecar(TakenAt(1))}});
  GoogleTakeout t(utils::Context::Background(), Log(), &importer_, &clock_);
  ASSERT_FALSE(Run(t));
  // With a sidecar but no media the total is still reported, as 0, and the run succeeds without
  // sending the album, although its metadata file is valid.
  EXPECT_THAT(importer_.totals, ElementsAre(0));
  EXPECT_TRUE(importer_.album_calls.empty());
  EXPECT_TRUE(importer_.items.empty());
}

TEST_F(TakeoutTest, FailuresEndTheRunWithTheirStep) {
  // A broken album metadata file ends the scan.
  WriteZip(Archive(), {{kG + "A/metadata.json", "{broken"}, {kG + "A/x.jpg", "x"}});
  {
    GoogleTakeout t(utils::Context::Background(), Log(), &importer_, &clock_);
    utils::Error err = Run(t);
    ASSERT_TRUE(err);
    // The message has to name both the step that failed and the entry, so that a user can find the
    // file in the export.
    EXPECT_NE(err.message().find("failed to get album info from json " + kG + "A/metadata.json"), std::string::npos)
        << err.message();
  }
  // A file that is no archive fails the scan with its open error.
  fs::remove(Archive());
  { std::ofstream(Archive()) << "not a zip"; }
  {
    GoogleTakeout t(utils::Context::Background(), Log(), &importer_, &clock_);
    EXPECT_TRUE(Run(t));
  }
  // A cancelled context stops before the first archive.
  fs::remove(Archive());
  // The archive is valid this time, so cancellation is the one reason left for the run to fail.
  WriteZip(Archive(), {{kG + "A/x.jpg", "x"}});
  auto [ctx, cancel] = utils::WithCancel(utils::Context::Background());
  cancel();
  GoogleTakeout t(ctx, Log(), &importer_, &clock_);
  utils::Error err = Run(t);
  // Checks for the context's own error, since a failure of another kind would also make err true.
  EXPECT_TRUE(utils::Is(err, utils::kErrCanceled)) << err.message();
  EXPECT_TRUE(importer_.items.empty());
}

}  // namespace
}  // namespace vantorelm::takeout::testing
