/*
 * Exercises the facade's intake of local media, its trash operations and its folder switches
 * against a real library and a loopback service. Each test writes its settings with `Seed`, builds
 * the facade with `Start`, acts through `core_`, and then checks rows, captured log records or the
 * requests the fake received. That order is needed: `repo()` and `Row` go through `core_`, which
 * is null until `Start` has run. In the states checked here, a new item gets -5 under backup mode
 * "all", and -6 under "manual" or with no mode set.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/pkg/core/intake_fixture_test.h"

namespace vantorelm::core {
namespace {

using testing::Bg;
using testing::IntakeTest;
using ::testing::ElementsAre;

class IntakeDecisionTest : public IntakeTest {
 protected:
  // Asks the repository of the current facade, so it stays usable after a test has replaced
  // `core_`. Empty when no row has the reference; tests that dereference the result directly rely
  // on the row being there.
  std::optional<db::Medium> Row(const std::string& ref) { return repo().FindMediaByLocalReference(Bg(), ref); }
};

TEST_F(IntakeDecisionTest, BackupSettingsDecideWhatIsRecordedAndInWhichState) {
  struct Case {
    const char* camera;
    const char* videos;
    const char* mode;  // nullptr: not set
    int64_t type;
    int64_t want_state;  // 0: nothing recorded
  };
  // A photo needs the camera switch and a video the videos switch, while a live photo is recorded
  // even with both off. The mode then picks the state, whatever its letter case: "ALL" gives -5
  // just as "all" does.
  const std::vector<Case> cases = {
      {"true", "true", "all", platform::kTypePhoto, -5},
      {"false", "true", "all", platform::kTypePhoto, 0},
      {"true", "false", "all", platform::kTypeVideo, 0},
      {"true", "true", "all", platform::kTypeVideo, -5},
      {"false", "false", "all", platform::kTypeLivePhoto, -5},
      {"false", "false", "manual", platform::kTypeLivePhoto, -6},
      {"true", "true", nullptr, platform::kTypePhoto, -6},
      {"true", "true", "ALL", platform::kTypePhoto, -5},
  };
  Seed();
  Start();
  // Gives each case a reference of its own. With a shared one, later cases would find the row of
  // an earlier case and keep its state.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("camera={} videos={} mode={} type={}", c.camera, c.videos, c.mode ? c.mode : "-", c.type));
    ASSERT_FALSE(repo().SetSetting(Bg(), "backupCamera", c.camera));
    ASSERT_FALSE(repo().SetSetting(Bg(), "backupVideos", c.videos));
    if (c.mode) {
      ASSERT_FALSE(repo().SetSetting(Bg(), "backupMode", c.mode));
    } else {
      // Another connection's delete: the facade's setting cache must not see it,
      // so the absent mode is tried on a fresh facade.
      ASSERT_FALSE(core_->Close());
      core_.reset();
      // The folder `data_` stays in place, so the second `Start` opens the same library with the
      // camera and videos settings written just above and only the mode absent.
      Sql("DELETE FROM settings WHERE key = 'backupMode'");
      Start();
    }
    const std::string ref = fmt::format("/lib/item{}.jpg", n++);
    CoreContext ctx;
    EXPECT_FALSE(core_->AddLocalMediaItem(ctx, ref, "2024-02-03T04:05:06.123456789+01:00", c.type, "Camera"));
    auto row = Row(ref);
    if (c.want_state == 0) {
      EXPECT_FALSE(row);
      continue;
    }
    ASSERT_TRUE(row);
    EXPECT_EQ(row->State, c.want_state);
    EXPECT_EQ(row->Type, c.type);
    EXPECT_EQ(row->LocalBucket, "Camera");
    // The offset is applied and the fraction kept to the nanosecond: 04:05:06.123456789 at +01:00
    // is 03:05:06.123456789 UTC.
    EXPECT_EQ(row->Ts, utils::Time::Date(2024, 2, 3, 3, 5, 6, 123456789, 0));
  }
}

TEST_F(IntakeDecisionTest, KnownReferenceKeepsItsRowAndAnUnparseableTimeIsTheZeroTime) {
  Seed({{"backupCamera", "true"}, {"backupVideos", "true"}, {"backupMode", "manual"}});
  Start();
  CoreContext ctx;
  ASSERT_FALSE(core_->AddLocalMediaItem(ctx, "/lib/a.jpg", "yesterday", platform::kTypePhoto, "B1"));
  auto first = Row("/lib/a.jpg");
  ASSERT_TRUE(first);
  // The time is present but zero, which differs from a row without any time; an unreadable time
  // does not keep the item out.
  EXPECT_TRUE(first->Ts && first->Ts->IsZero());
  EXPECT_EQ(first->State, -6);

  // Mode, time, type and bucket all differ from the first add, so an overwrite of the row would
  // show in one of the checks below.
  ASSERT_FALSE(repo().SetSetting(Bg(), "backupMode", "all"));
  ASSERT_FALSE(core_->AddLocalMediaItem(ctx, "/lib/a.jpg", "2024-01-01T00:00:00Z", platform::kTypeVideo, "B2"));
  auto again = Row("/lib/a.jpg");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->ID, first->ID);
  EXPECT_EQ(again->State, -6);
  EXPECT_EQ(again->Type, platform::kTypePhoto);
  EXPECT_EQ(again->LocalBucket, "B1");
  // Both counts cover the log of the whole test, so each message came once over the two adds.
  EXPECT_EQ(Count("local item already exists in our DB"), 1);
  EXPECT_EQ(Count("found local item in our DB"), 1);
}

TEST_F(IntakeDecisionTest, RemovingByReferenceIsDoneOnlyWhenTheRowIsGoneOrWasNeverThere) {
  Seed({{"backupCamera", "true"}, {"backupVideos", "true"}, {"backupMode", "all"}});
  Start();
  CoreContext ctx;
  ASSERT_FALSE(core_->AddLocalMediaItem(ctx, "/lib/a.jpg", "2024-01-01T00:00:00Z", platform::kTypePhoto, "B"));
  ASSERT_TRUE(Row("/lib/a.jpg"));

  // A lookup that fails (here: the caller gave up) is no "nothing to do".
  CoreContext cancelled;
  cancelled.Cancel();
  EXPECT_TRUE(core_->RemoveLocalMediaByReference(cancelled, "/lib/a.jpg"));
  EXPECT_TRUE(Row("/lib/a.jpg"));

  // A reference without a row counts as success, since the wanted end state already holds; only
  // the failed lookup above is an error.
  EXPECT_FALSE(core_->RemoveLocalMediaByReference(ctx, "/lib/never.jpg"));
  EXPECT_FALSE(core_->RemoveLocalMediaByReference(ctx, "/lib/a.jpg"));
  EXPECT_FALSE(Row("/lib/a.jpg"));
}

TEST_F(IntakeDecisionTest, FastDuplicateLinkNeedsNameSecondAndSize) {
  Seed({{"backupCamera", "true"}, {"backupMode", "all"}});
  Start();
  // The contents differ in all three files, so only the length can match a remote row: 1234 bytes
  // here and in second.jpg, 999 in size.jpg.
  const std::string same = Write("same.jpg", std::string(1234, 'a'));
  const std::string other_size = Write("size.jpg", std::string(999, 'b'));
  const std::string other_second = Write("second.jpg", std::string(1234, 'c'));
  const utils::Time taken = utils::Time::Date(2023, 7, 8, 9, 10, 11, 250000000, 0);
  // Inserts a row as if it came from the service, with no local reference yet. The size of 1234
  // reaches the library only inside the encoded metadata. Returns the row's id, or 0 after a
  // recorded failure.
  auto remote = [&](const std::string& name, const std::string& id) -> int64_t {
    api::MediaMetaData md;
    md.Name = name;
    md.FileSize = 1234;
    md.Timestamp = taken;
    db::RemoteMediaInfo info;
    info.RemoteID = id;
    info.FileName = name;
    info.Ts = taken;
    info.MetaData = *db::EncodeMetaData(md);
    info.State = 1;
    auto row = repo().InsertRemoteMedia(Bg(), info);
    EXPECT_TRUE(row) << row.error().message();
    return row ? row->ID : 0;
  };
  const int64_t r1 = remote("IMG_1.jpg", "901");
  const int64_t r2 = remote("IMG_2.jpg", "902");
  const int64_t r3 = remote("IMG_3.jpg", "903");
  CoreContext ctx;
  // Same second (only the fraction differs) and same size: linked, nothing inserted.
  ASSERT_FALSE(core_->AddLocalMediaItemWithFileName(ctx, same, "IMG_1.jpg", "2023-07-08T11:10:11.9+02:00",
                                                    platform::kTypePhoto, ""));
  // 11:10:11.9 at +02:00 is 09:10:11.9 UTC, and the remote row has 09:10:11.25. Both fall in
  // second 09:10:11, so the remote row takes the local reference.
  EXPECT_EQ(repo().FindMediaById(Bg(), r1)->LocalReference, same);
  EXPECT_EQ(Row(same)->ID, r1);
  // Same name and second but another size: two different photos.
  ASSERT_FALSE(core_->AddLocalMediaItemWithFileName(ctx, other_size, "IMG_2.jpg", "2023-07-08T09:10:11Z",
                                                    platform::kTypePhoto, ""));
  // 999 bytes against 1234: the remote row stays unlinked and the file gets a row of its own, in
  // the state for mode "all".
  EXPECT_FALSE(repo().FindMediaById(Bg(), r2)->LocalReference);
  EXPECT_NE(Row(other_size)->ID, r2);
  EXPECT_EQ(Row(other_size)->State, -5);
  // Another second.
  ASSERT_FALSE(core_->AddLocalMediaItemWithFileName(ctx, other_second, "IMG_3.jpg", "2023-07-08T09:10:12Z",
                                                    platform::kTypePhoto, ""));
  // Here the size does match, and 09:10:12 against 09:10:11 alone prevents the link.
  EXPECT_FALSE(repo().FindMediaById(Bg(), r3)->LocalReference);
  EXPECT_NE(Row(other_second)->ID, r3);
  EXPECT_EQ(Count("fast duplicate match: linking local reference to existing remote row"), 1);
}

TEST_F(IntakeDecisionTest, ImportedMetadataJoinsExistingAlbumsIgnoringCase) {
  Seed({{"backupCamera", "true"}, {"backupMode", "all"}});
  Start();
  auto key = crypto::NewKey();
  ASSERT_TRUE(key);
  auto trip = repo().FindOrCreateCollection(Bg(), "Trip Rome", *key, std::nullopt);
  ASSERT_TRUE(trip) << trip.error().message();
  api::MediaMetaData md;
  md.Name = "x.jpg";
  md.Timestamp = utils::Time::Date(2019, 1, 2, 3, 4, 5, 0, 0);
  CoreContext ctx;
  ASSERT_FALSE(core_->AddLocalMediaItemWithMetaData(ctx, "/t/a.zip/x.jpg", "not a time", platform::kTypePhoto,
                                                    {"trip rome", "No Such Album"}, md));
  auto row = Row("/t/a.zip/x.jpg");
  ASSERT_TRUE(row);
  // With an unreadable date string the time comes from the metadata, not the zero time that a
  // plain add without metadata would store.
  EXPECT_EQ(row->Ts, md.Timestamp);
  EXPECT_EQ(row->LocalBucket, "");
  auto stored = row->GetMetaData();
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->Name, "x.jpg");
  auto albums = repo().GetCollectionsForMedium(Bg(), db::MediaId(row->ID));
  ASSERT_TRUE(albums);
  // "trip rome" finds "Trip Rome", while the unknown name adds no membership and no error. The
  // album was created empty, and its cover is now the new item.
  EXPECT_THAT(*albums, ElementsAre(db::CollectionId(trip->ID)));
  EXPECT_EQ(repo().GetCollectionById(Bg(), db::CollectionId(trip->ID))->Collection.CoverMediaID, row->ID);
}

// A folder whose add failed keeps its last scan, so the next scan hands the
// item in again and it is taken in.
TEST_F(IntakeDecisionTest, FolderWhoseAddFailedIsScannedAgainAndItsItemImported) {
  // `Seed` has to come first, because it migrates the library and the trigger needs the media
  // table to exist.
  Seed({{"backupCamera", "true"}, {"backupMode", "all"}});
  // The library refuses this one file's row, as a full disk or a busy lock would.
  Sql("CREATE TRIGGER refuse_two BEFORE INSERT ON media WHEN NEW.local_reference LIKE '%IMG_2.jpg' "
      "BEGIN SELECT RAISE(ABORT, 'disk I/O error'); END");
  Start();
  Write("IMG_1.jpg", "one");
  Write("IMG_2.jpg", "two");
  auto folder = core_->AddSyncDirectory(Bg(), sync_dir_);
  ASSERT_TRUE(folder) << folder.error().message();
  // Plays the host's part: reads the folders from the library, hands them to the platform and
  // stores the scan times it reports. Reading them anew on each call is what carries the last
  // scan, or its absence, into the next one. Returns how many adds failed.
  auto scan = [&] {
    auto folders = core_->GetSyncDirectories(Bg());
    EXPECT_TRUE(folders);
    platform_->Directories.clear();
    for (const db::SyncFolder& f : *folders) platform_->Directories.push_back({f.ID, f.Directory, f.LastScan});
    platform_->SetDirectoryLastScan = [&](const utils::ContextPtr& ctx, int64_t id, const utils::Time& t) {
      return core_->UpdateSyncDirectoryLastScan(ctx, id, t);
    };
    int failed = 0;
    CoreContext ctx;
    platform_->ScanForNewItems(ctx.ctx(), utils::Time(),
                               [&](const utils::ContextPtr&, const platform::LocalMediaItem& item) {
                                 utils::Error err = core_->AddLocalMediaItem(ctx, item.LocalReference, item.DateAdded,
                                                                             item.Type, item.Collection);
                                 // The error is counted and also returned, as the return value is
                                 // how the scan learns that this item was not taken in.
                                 failed += static_cast<bool>(err);
                                 return err;
                               });
    return failed;
  };
  EXPECT_EQ(scan(), 1);
  EXPECT_TRUE(Row(sync_dir_ + "/IMG_1.jpg"));
  EXPECT_FALSE(Row(sync_dir_ + "/IMG_2.jpg"));
  // One failed item is enough to leave the last scan unset, even though IMG_1.jpg was imported.
  EXPECT_FALSE(repo().GetSyncDirectory(Bg(), folder->ID)->LastScan);

  Sql("DROP TRIGGER refuse_two");
  // IMG_1.jpg already has its row, and adding a known reference is no error, so the count is 0
  // even if it is handed in again.
  EXPECT_EQ(scan(), 0);
  auto two = Row(sync_dir_ + "/IMG_2.jpg");
  ASSERT_TRUE(two);
  EXPECT_EQ(two->State, -5);
  EXPECT_TRUE(repo().GetSyncDirectory(Bg(), folder->ID)->LastScan);
}

// The account's listing as the service pages it: `per_page` items a page,
// cursors "c1", "c2", …; `status` gives each item's state.
class FakeListing {
 public:
  // The handler keeps `this`, so the object must stay alive and in place while listing requests
  // can arrive.
  FakeListing(fakeservice::FakeService& fake, int total, int per_page, std::function<int(int)> status)
      : total_(total), per_page_(per_page), status_(std::move(status)) {
    fake.Handle("GET", "/api/v1/sync/media", [this](const fakeservice::RecordedRequest& r) {
      const std::string cursor = fakeservice::QueryValue(r.query, "cursor");
      // No cursor means page 0, and "c2" means page 2. With 2,500 items at 1,000 a page, page 2
      // holds items 2000 to 2499.
      const int page = cursor.empty() ? 0 : std::stoi(cursor.substr(1));
      nlohmann::json items = nlohmann::json::array();
      for (int i = page * per_page_; i < std::min(total_, (page + 1) * per_page_); ++i) {
        items.push_back({{"i", std::to_string(1000 + i)}, {"s", status_(i)}, {"a", 1.0}});
      }
      // After page 1, 2000 < 2500 leaves more to fetch; after page 2, 3000 < 2500 is false, so the
      // cursor is empty and the walk ends.
      const bool more = (page + 1) * per_page_ < total_;
      nlohmann::json body = {{"nextCursor", more ? next_cursor(page) : ""},
                             {"hasNext", more},
                             {"result", items},
                             {"queryTime", "2024-01-01T00:00:00Z"}};
      return fakeservice::Answer{200, body.dump()};
    });
  }
  // Read at each request, so a test can replace it after construction to hand out other cursors.
  std::function<std::string(int)> next_cursor = [](int page) { return "c" + std::to_string(page + 1); };

 private:
  int total_;
  int per_page_;
  std::function<int(int)> status_;
};

// The number of ids each bulk request sent.
std::vector<size_t> SentSizes(fakeservice::FakeService& fake, const char* method, const char* path) {
  std::vector<size_t> out;
  for (const auto& r : fake.RequestsTo(method, path)) out.push_back(nlohmann::json::parse(r.body)["mediaIds"].size());
  return out;
}

TEST_F(IntakeDecisionTest, TrashOperationsWalkTheListingWithItsCursor) {
  Seed();
  Start();
  // 2,500 items: every 10th already trashed, every 25th deleted.
  FakeListing listing(fake_, 2500, 1000, [](int i) { return i % 25 == 0 ? 3 : i % 10 == 0 ? 2 : 1; });
  fake_.On("PUT", "/api/v1/media/trash", fakeservice::Answer{204, ""});
  fake_.On("DELETE", "/api/v1/media", fakeservice::Answer{204, ""});

  auto [trashed, trash_err] = core_->TrashAll(Bg());
  EXPECT_FALSE(trash_err) << trash_err.message();
  // 100 items are multiples of 25 and count as deleted. Of the 250 multiples of 10, 50 are also
  // multiples of 25, which leaves 200 trashed and 2,200 to send.
  EXPECT_EQ(trashed, 2500 - 200 - 100);
  // One request per listing page: a full page loses 40 deleted and 80 trashed items, so 880
  // remain; the last page of 500 loses 60 and sends 440.
  EXPECT_THAT(SentSizes(fake_, "PUT", "/api/v1/media/trash"), ElementsAre(880, 880, 440));
  std::vector<std::string> cursors;
  for (const auto& r : fake_.RequestsTo("GET", "/api/v1/sync/media")) {
    cursors.push_back(fakeservice::QueryValue(r.query, "cursor"));
  }
  EXPECT_THAT(cursors, ElementsAre("", "c1", "c2"));

  // Only what is in the trash is deleted for good.
  auto [deleted, delete_err] = core_->EmptyTrashSync(Bg());
  EXPECT_FALSE(delete_err) << delete_err.message();
  // The fake computes states from the index alone, so the trashing above did not change its
  // listing and the trash still holds 200 items.
  EXPECT_EQ(deleted, 200);
  for (const auto& r : fake_.RequestsTo("DELETE", "/api/v1/media")) {
    // The parsed body must outlive the loop over one of its members.
    const nlohmann::json body = nlohmann::json::parse(r.body);
    for (const auto& id : body.at("mediaIds")) {
      // Ids start at 1000, so taking that off gives back the index from which the listing derived
      // the state.
      const int i = std::stoi(id.get<std::string>()) - 1000;
      EXPECT_TRUE(i % 10 == 0 && i % 25 != 0) << i;
    }
  }
}

TEST_F(IntakeDecisionTest, TrashOperationsReportWhatWasDoneAndNeverLoop) {
  Seed();
  Start();
  FakeListing listing(fake_, 2500, 1000, [](int) { return 1; });
  // The second batch fails: the first one's count is still reported.
  fake_.On("PUT", "/api/v1/media/trash", {fakeservice::Answer{204, ""}, fakeservice::Answer{500, "{}"}});
  auto [count, err] = core_->TrashAll(Bg());
  EXPECT_TRUE(err);
  // All items are active here, so the first batch is the full page of 1000. Error and count come
  // back together.
  EXPECT_EQ(count, 1000);

  // A listing that hands out the same cursor again ends with an error.
  fake_.ClearJournal();
  fake_.On("PUT", "/api/v1/media/trash", fakeservice::Answer{204, ""});
  listing.next_cursor = [](int) { return std::string("c1"); };
  auto [looped, loop_err] = core_->TrashAll(Bg());
  EXPECT_TRUE(loop_err);
  // The first page points to "c1", and page "c1" points to itself. Both pages are trashed, giving
  // 2000, before the repeat is noticed, and no third listing request is made.
  EXPECT_EQ(looped, 2000);
  EXPECT_EQ(fake_.RequestsTo("GET", "/api/v1/sync/media").size(), 2u);
}

TEST_F(IntakeDecisionTest, DisablingAFolderDropsOnlyItsRowsNotYetUploadedOrBeingUploaded) {
  Seed({{"backupCamera", "true"}, {"backupMode", "all"}, {"localMediaCursor", "2024-01-01T00:00:00Z"}});
  Start();
  auto cam = core_->AddSyncDirectory(Bg(), "Camera");
  auto other = core_->AddSyncDirectory(Bg(), "Other");
  ASSERT_TRUE(cam && other);
  // In "Camera", -5 and -6 are items still waiting, -3 is one being uploaded and 1 is an uploaded
  // one. "/o" waits too, but in another folder.
  for (auto [ref, state, bucket] : {std::tuple{"/q", -5, "Camera"}, std::tuple{"/f", -6, "Camera"},
                                    std::tuple{"/busy", -3, "Camera"}, std::tuple{"/up", 1, "Camera"},
                                    std::tuple{"/o", -5, "Other"}}) {
    ASSERT_TRUE(repo().InsertNotImported(Bg(), ref, utils::Time::Now(), 0, state, bucket, {}));
  }
  CoreContext ctx;
  ASSERT_FALSE(core_->SetMediaSourceSyncDirectoryEnabled(ctx, cam->ID, false));
  EXPECT_FALSE(repo().GetSyncDirectory(Bg(), cam->ID)->Enabled);
  auto refs = repo().GetAllKnownLocalIdentifiers(Bg());
  ASSERT_TRUE(refs);
  EXPECT_THAT(*refs, ::testing::UnorderedElementsAre("/busy", "/up", "/o"));
  EXPECT_EQ(**repo().GetSetting(Bg(), "localMediaCursor"), "2024-01-01T00:00:00Z");

  ASSERT_FALSE(core_->SetMediaSourceSyncDirectoryEnabled(ctx, cam->ID, true));
  // Enabling empties the cursor, whereas disabling left it alone. The setting remains as an empty
  // string; the double dereference needs it to exist.
  EXPECT_EQ(**repo().GetSetting(Bg(), "localMediaCursor"), "");
  auto listed = core_->GetMediaSourceSyncDirectories(ctx);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->Size(), 2);
  EXPECT_EQ(listed->Get(0)->Name, "Camera");
  EXPECT_TRUE(listed->Get(0)->Enabled);
}

}  // namespace
}  // namespace vantorelm::core
