// The media pull and push between devices of one account on one fake.
#include <gtest/gtest.h>

#include <set>

#include "core/pkg/sync/remote_sync_fixture_test.h"
#include "core/pkg/sync/upload_test_fixture_test.h"

namespace vantorelm::sync::testing {
namespace {

using Record = fakeservice::FakeSyncService::Medium;

// Fixture with one fake service and two devices that share the account keys but have separate
// directories, and so separate libraries. A test changes records on `server_`, runs a pull or push
// on a device, and then compares that device's rows with the service's records. Items are matched
// by server id, because each library gives out its own row ids.
class MediaSyncTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    // The service half attaches to `fake_` before the devices are made, so the address they are
    // given already leads to something that answers with this account's key.
    server_ = std::make_unique<fakeservice::FakeSyncService>(fake_, kAccountApiKey);
    a_ = std::make_unique<Device>(dir_ + "/a", fake_.BaseUrl(), keys_, quiet_);
    b_ = std::make_unique<Device>(dir_ + "/b", fake_.BaseUrl(), keys_, quiet_);
  }
  void TearDown() override {
    // The devices go before the base class tears down, so no library or cache under `dir_` is
    // still in use by then.
    a_.reset();
    b_.reset();
    TempDirTest::TearDown();
  }

  // Returns the server id. Tests pass it to `ByRemote` for the local row and to `Find` or `Change`
  // for the service's record.
  int64_t AddRecord(const std::string& name, int64_t unix_seconds, std::vector<api::ID> labels = {}) {
    return server_->Add(SealedRecord(keys_, Metadata(name, unix_seconds, std::move(labels))));
  }
  // Runs the media half alone with an empty progress callback. Without an observer and progress
  // callback, a pull has fewer reasons to commit in the middle of a page, so tests about commit
  // points pass one of them.
  utils::Result<RemoteSyncStats> Pull(Device& d, MediaObserver* observer = nullptr,
                                      const utils::ContextPtr& ctx = Background()) {
    return d.sync().media().SyncRemoteMediaChanges(ctx, observer, {});
  }
  // Stores a label that the label pull would have brought, with its server id.
  int64_t RemoteLabel(Device& d, int64_t type, const std::string& text, api::ID remote) {
    // A `utils::Error` is true when it holds a failure, so EXPECT_FALSE here and ASSERT_FALSE
    // further down mean that the call succeeded.
    EXPECT_FALSE(d.repo().InsertSearchLabelsBulk(
        Background(), {{1, type, text, 0, 0, std::to_string(remote), true}}));
    auto l = d.repo().FindSearchLabelByRemoteId(Background(), std::to_string(remote));
    EXPECT_TRUE(l);
    // The helper returns a value, so gtest's fatal ASSERT macros cannot be used in it. A failed
    // lookup is recorded by the EXPECT above, and the caller gets -1.
    return l ? l->ID : -1;
  }
  // A local edit as the facade makes it: the row dirty with a fresh update time.
  void EditLocally(Device& d, int64_t remote, const std::function<void(db::Medium&)>& edit, utils::Time when) {
    auto row = d.ByRemote(remote);
    // A fatal assertion only leaves this helper. The calling test is marked as failed but runs on.
    ASSERT_TRUE(row);
    edit(*row);
    row->Dirty = 1;
    // The update time decides a later conflict with the service, so callers pick it to make the
    // edit older or newer than the service's change.
    row->UpdatedAt = when;
    ASSERT_FALSE(d.repo().UpdateMediaItem(Background(), *row));
  }
  // Parses the body of each push so far, a JSON array with one element per pushed row. The fake
  // keeps requests for the whole test, so a test with several pushes compares counts before and
  // after.
  std::vector<nlohmann::json> PushBodies() {
    std::vector<nlohmann::json> out;
    for (const auto& r : fake_.RequestsTo("PUT", "/api/v1/media/push")) out.push_back(nlohmann::json::parse(r.body));
    return out;
  }

  AccountKeys keys_;
  // Members are destroyed in reverse order of declaration, so the fake outlives the service half
  // and the devices that talk to it.
  fakeservice::FakeService fake_;
  std::unique_ptr<fakeservice::FakeSyncService> server_;
  std::unique_ptr<Device> a_;
  std::unique_ptr<Device> b_;
};

TEST_F(MediaSyncTest, FirstPullInsertsEveryRecordWithoutEventsAndLaterPullsReportNewOnes) {
  const int64_t r1 = AddRecord("one.jpg", 1700000000);
  const int64_t r2 = AddRecord("two.jpg", 1700000100);
  MediaEvents events;
  auto stats = Pull(*b_, &events);
  ASSERT_TRUE(stats) << stats.error().message();
  EXPECT_EQ(stats->Added, 2);
  EXPECT_EQ(stats->ItemsReceived, 2);
  // The observer was passed but stays silent: a first pull fills an empty library without telling
  // of each item.
  EXPECT_TRUE(events.Events().empty());
  // No lookups by server id on the first run: the rows come from inserts.
  auto row = b_->ByRemote(r1);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->FileName, "one.jpg");
  EXPECT_EQ(row->Ts->UnixSeconds(), 1700000000);
  // A pulled row is clean, otherwise the next push would send it straight back to the service.
  EXPECT_EQ(row->Dirty, 0);
  auto md = row->GetMetaData();
  ASSERT_TRUE(md && *md);
  EXPECT_EQ((*md)->Name, "one.jpg");
  EXPECT_TRUE(b_->ByRemote(r2));

  const int64_t r3 = AddRecord("three.jpg", 1700000200);
  stats = Pull(*b_, &events);
  ASSERT_TRUE(stats);
  // The second pull starts at the stored cursor, so it receives one record and not all three.
  EXPECT_EQ(stats->ItemsReceived, 1);
  EXPECT_EQ(stats->Added, 1);
  // The event carries the local row id, not the server id `r3`.
  EXPECT_EQ(events.Events(), std::vector<std::string>{fmt::format("added {}", b_->ByRemote(r3)->ID)});
}

TEST_F(MediaSyncTest, DeletedRecordTombstonesTheRowAndPurgesItsCache) {
  const int64_t r = AddRecord("gone.jpg", 1700000000);
  ASSERT_TRUE(Pull(*b_));
  auto row = b_->ByRemote(r);
  ASSERT_TRUE(row);
  // Cache entries are keyed by the local row id and the representation, so the row has to exist
  // before a preview can be stored for it.
  auto key = cache::KeyForRep(row->ID, "250h");
  ASSERT_TRUE(key);
  const std::string tmp = dir_ + "/preview.tmp";
  // The temporary stream closes at the end of this statement, so the bytes are on disk before the
  // file is moved into the cache.
  std::ofstream(tmp) << "preview bytes";
  ASSERT_FALSE(b_->cache().MoveFileIntoCache(tmp, *key));
  ASSERT_TRUE(b_->cache().Has(*key));

  // Status 3 is the deleted state. The row is kept with that state as a tombstone and is not
  // removed from the table.
  server_->Change(r, [](Record& m) { m.status = 3; });
  // A deleted record the library never saw is stored as a deleted row.
  const int64_t unknown = server_->Add([&] {
    Record m = SealedRecord(keys_, Metadata("never.jpg", 1700000300));
    m.status = 3;
    return m;
  }());
  MediaEvents events;
  auto stats = Pull(*b_, &events);
  ASSERT_TRUE(stats) << stats.error().message();
  // Deleted counts only items that the library already had. The unknown record gets a new row and
  // counts as Added, even though that row is stored as deleted.
  EXPECT_EQ(stats->Deleted, 1);
  EXPECT_EQ(stats->Added, 1);
  row = b_->ByRemote(r);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->State, 3);
  EXPECT_EQ(row->Dirty, 0);
  EXPECT_FALSE(b_->cache().Has(*key));
  // One event for two records: the item the library had is told as removed, while the one stored
  // as already deleted is not announced at all.
  EXPECT_EQ(events.Events(), std::vector<std::string>{fmt::format("removed {}", row->ID)});
  auto other = b_->ByRemote(unknown);
  ASSERT_TRUE(other);
  EXPECT_EQ(other->State, 3);
  EXPECT_TRUE(b_->Labels(other->ID).empty());
}

TEST_F(MediaSyncTest, VersionChangeUpdatesTheRowAndTellsTheObserver) {
  struct Case {
    const char* name;
    std::function<void(Record&)> change;
    std::vector<std::string> events;  // "%d" stands for the row id
  };
  const std::vector<Case> cases = {
      // The row holds the state already: only what changed is told.
      {"liked", [](Record& m) { m.liked = true; }, {"liked %d true"}},
      {"hidden", [](Record& m) { m.hidden = true; }, {"hidden %d true"}},
      {"only a new version", [](Record&) {}, {}},
      {"trashed", [](Record& m) { m.status = 2; }, {"removed %d"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case works on a record of its own and pulls it first, so the change that follows meets
    // a known row and not an insert.
    const int64_t r = AddRecord(fmt::format("{}.jpg", c.name), 1700000000);
    ASSERT_TRUE(Pull(*b_));
    auto before = b_->ByRemote(r);
    ASSERT_TRUE(before);
    server_->Change(r, c.change);
    MediaEvents events;
    auto stats = Pull(*b_, &events);
    ASSERT_TRUE(stats) << stats.error().message();
    // Trashing (status 2) counts as an update and not as a deletion, although the observer is told
    // that the item was removed.
    EXPECT_EQ(stats->Updated, 1);
    auto after = b_->ByRemote(r);
    // The expected values are read back from the service after the change, so the test does not
    // depend on how the fake numbers its versions.
    const Record now = *server_->Find(r);
    EXPECT_EQ(after->Version, now.version);
    EXPECT_EQ(after->Liked, now.liked ? 1 : 0);
    EXPECT_EQ(after->Hidden, now.hidden ? 1 : 0);
    EXPECT_EQ(after->State, now.status);
    EXPECT_EQ(after->Dirty, 0);
    std::vector<std::string> want;
    // Swaps "%d" for "{}" and fills in the row id: with id 7, "liked %d true" becomes "liked {}
    // true" and then "liked 7 true". In "removed %d" the remainder after the mark is empty. The
    // pattern is built at run time, which fmt accepts only through `fmt::runtime`. Each event in
    // the table must contain "%d", since the cut relies on finding it.
    for (const std::string& e : c.events) want.push_back(fmt::format(fmt::runtime(e.substr(0, e.find("%d")) + "{}" + e.substr(e.find("%d") + 2)), before->ID));
    EXPECT_EQ(events.Events(), want);

    // The same version again (the record moved in the change order only)
    // writes nothing and tells nothing.
    server_->Change(r, [](Record& m) { --m.version; });
    MediaEvents quiet;
    stats = Pull(*b_, &quiet);
    ASSERT_TRUE(stats);
    // The record is still received, because it moved behind the cursor. The equal version is what
    // keeps it out of Updated.
    EXPECT_EQ(stats->ItemsReceived, 1);
    EXPECT_EQ(stats->Updated, 0);
    EXPECT_TRUE(quiet.Events().empty());
  }
}

TEST_F(MediaSyncTest, CaptureTimeChangeReindexesByDate) {
  const int64_t r = AddRecord("trip.jpg", 1500000000);  // 2017
  ASSERT_TRUE(Pull(*b_));
  auto row = b_->ByRemote(r);
  // Date labels have type 0. This run creates them for the freshly pulled row, so that there is an
  // old year for the next pull to replace.
  ASSERT_FALSE(b_->index().IndexMediaItemsForType(Background(), 0, nullptr));
  auto labels = b_->Labels(row->ID);
  EXPECT_NE(std::find(labels.begin(), labels.end(), "0:2017"), labels.end());

  // The record keeps its sealed media key, so new metadata must be encrypted with that same key.
  // The test recovers it by opening the record's key with the default collection key; metadata
  // under a fresh key would fail to open on the pull.
  crypto::ByteString media_key = *crypto::Decrypt(*crypto::DecodeBase64(server_->Find(r)->cry_key),
                                                  keys_.default_collection_key);
  server_->Change(r, [&](Record& m) {
    api::Codec codec;
    m.cry_meta = crypto::EncodeBase64(*crypto::Encrypt(*codec.Encode(Metadata("trip.jpg", 1262304000)), media_key));
    // The capture time travels twice, in the metadata and as the record's own seconds counted from
    // the service epoch, so both are moved together. 1262304000 is midnight UTC on 1 January 2010,
    // the very start of the year the label must show.
    m.timestamp = ServiceSeconds(1262304000);  // 2010
  });
  ASSERT_TRUE(Pull(*b_));
  labels = b_->Labels(row->ID);
  // No index run lies between the pull and this check, so the pull itself must have written the
  // 2010 label and taken the 2017 one away.
  EXPECT_NE(std::find(labels.begin(), labels.end(), "0:2010"), labels.end());
  EXPECT_EQ(std::find(labels.begin(), labels.end(), "0:2017"), labels.end());
  EXPECT_EQ(b_->ByRemote(r)->Ts->UnixSeconds(), 1262304000);
}

TEST_F(MediaSyncTest, LabelLinksFollowTheMetadata) {
  // The labels must be in the library before the pull, because the metadata names them by server
  // id (501) and the pull has to translate that into a local label id.
  const int64_t place = RemoteLabel(*b_, 1, "Vienna", 501);
  const int64_t keyword = RemoteLabel(*b_, 6, "sunset", 502);
  const int64_t camera = RemoteLabel(*b_, 7, "Canon", 503);
  // 999 is not in the library yet: logged, left out.
  const int64_t r = AddRecord("linked.jpg", 1700000000, {501, 502, 999});
  auto stats = Pull(*b_);
  ASSERT_TRUE(stats) << stats.error().message();
  // Three ids were sent and two links made. The unknown label 999 neither counts here nor fails
  // the record.
  EXPECT_EQ(stats->LabelsAdded, 2);
  auto row = b_->ByRemote(r);
  EXPECT_EQ(b_->Labels(row->ID), (std::vector<std::string>{"1:Vienna", "6:sunset"}));

  // Local links the metadata lacks: the camera and place labels go, the
  // date labels and the empty keyword label stay.
  ASSERT_FALSE(b_->repo().InsertSearchLabelMedia(Background(), camera, row->ID));
  // Gives the row date labels. The metadata never lists these, so a plain comparison with its
  // label list would drop them.
  ASSERT_FALSE(b_->index().IndexMediaItemsForType(Background(), 0, nullptr));
  std::vector<std::string> date_labels;
  for (const std::string& l : b_->Labels(row->ID)) {
    if (l.starts_with("0:")) date_labels.push_back(l);
  }
  // Without at least one date label, the comparison after the pull would pass with two empty lists
  // and prove nothing.
  ASSERT_FALSE(date_labels.empty());
  auto empty_keyword = b_->repo().InsertSearchLabel(Background(), 0, 6, "", 99999, false);
  ASSERT_TRUE(empty_keyword);
  ASSERT_FALSE(b_->repo().InsertSearchLabelMedia(Background(), empty_keyword->ID, row->ID));
  // The new metadata has to be sealed with the record's existing media key, so that key is opened
  // first.
  crypto::ByteString media_key = *crypto::Decrypt(*crypto::DecodeBase64(server_->Find(r)->cry_key),
                                                  keys_.default_collection_key);
  // Only 502 is left in the metadata. The place label 501 was linked by the earlier pull and the
  // camera label 503 only locally, so the test covers both origins of a link that must go.
  server_->Change(r, [&](Record& m) {
    api::Codec codec;
    m.cry_meta = crypto::EncodeBase64(
        *crypto::Encrypt(*codec.Encode(Metadata("linked.jpg", 1700000000, {502})), media_key));
  });
  ASSERT_TRUE(Pull(*b_));
  auto labels = b_->Labels(row->ID);
  std::vector<std::string> dates;
  std::copy_if(labels.begin(), labels.end(), std::back_inserter(dates),
               [](const std::string& l) { return l.starts_with("0:"); });
  // Compares the whole list, so a date label that was lost, added or doubled by the relinking
  // would show.
  EXPECT_EQ(dates, date_labels);
  // "6:" is the keyword label with empty text. It survives although the metadata does not list it,
  // while other local links of types 1 and 7 are dropped.
  EXPECT_NE(std::find(labels.begin(), labels.end(), "6:"), labels.end());
  EXPECT_NE(std::find(labels.begin(), labels.end(), "6:sunset"), labels.end());
  EXPECT_EQ(std::find(labels.begin(), labels.end(), "1:Vienna"), labels.end());
  EXPECT_EQ(std::find(labels.begin(), labels.end(), "7:Canon"), labels.end());
  (void)place;
  (void)keyword;
}

TEST_F(MediaSyncTest, UnreadableRecordIsCountedAndTheCursorMovesOn) {
  AddRecord("good1.jpg", 1700000000);
  Record bad = SealedRecord(keys_, Metadata("bad.jpg", 1700000050));
  bad.cry_key = crypto::EncodeBase64(crypto::ByteString(60, 7));  // opens with no key
  const int64_t bad_id = server_->Add(bad);
  crypto::ByteString key;
  // The third argument receives the media key. With it the test can seal metadata that decrypts
  // correctly but does not decode, which is a different failure from the key that does not open
  // above.
  Record garbled = SealedRecord(keys_, Metadata("garbled.jpg", 1700000060), &key);
  garbled.cry_meta = crypto::EncodeBase64(*crypto::Encrypt(crypto::ByteString{0xff, 0xff, 0xff}, key));
  const int64_t garbled_id = server_->Add(garbled);
  // Placed after both bad records, so it is stored only if the pull goes on past a failure.
  const int64_t good = AddRecord("good2.jpg", 1700000100);
  auto stats = Pull(*b_);
  ASSERT_TRUE(stats) << stats.error().message();
  // A record's own failure is counted in the statistics and leaves the pull as a whole successful.
  EXPECT_EQ(stats->Failed, 2);
  EXPECT_EQ(stats->Added, 2);
  EXPECT_TRUE(b_->ByRemote(good));
  EXPECT_FALSE(b_->ByRemote(bad_id));
  EXPECT_FALSE(b_->ByRemote(garbled_id));
  // The next run does not fetch them again.
  stats = Pull(*b_);
  ASSERT_TRUE(stats);
  // The cursor has moved past the failed records too, so they come again only if they change on
  // the service.
  EXPECT_EQ(stats->ItemsReceived, 0);
}

TEST_F(MediaSyncTest, RecordWithoutKeyOnlyCountsAsReceived) {
  Record m = SealedRecord(keys_, Metadata("nokey.jpg", 1700000000));
  // Cleared after sealing, so the metadata is present and only the key is missing.
  m.cry_key.clear();
  const int64_t id = server_->Add(m);
  auto stats = Pull(*b_);
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->ItemsReceived, 1);
  // A missing key is not a failure: Failed stays 0 and Received is the only counter that moves.
  // With Added, Deleted and Updated at 0, `HasChanges` is false.
  EXPECT_EQ(stats->String(), "Added: 0, Deleted: 0, Updated: 0, Recieved: 1, Failed: 0, Faces: 0, Labels: 0");
  EXPECT_FALSE(stats->HasChanges());
  EXPECT_FALSE(b_->ByRemote(id));
}

TEST_F(MediaSyncTest, FailedPageKeepsTheCursorOfTheLastStoredPage) {
  std::vector<Record> many;
  // 2500 records are more than one page of 2000, so the pull needs a second page with the
  // remaining 500.
  for (int i = 0; i < 2500; ++i) many.push_back(SealedRecord(keys_, Metadata(fmt::format("p{}.jpg", i), 1600000000 + i)));
  server_->AddMany(std::move(many));
  auto stats = Pull(*b_);
  ASSERT_TRUE(stats) << stats.error().message();
  EXPECT_EQ(stats->ItemsReceived, 2500);
  EXPECT_EQ(b_->CountMedia(), 2500);
  const int pages = server_->PageRequests();
  // The second page is not full and ends the pull; no third request is made to find an empty page.
  EXPECT_EQ(pages, 2);

  // A failed page request stores nothing and the next run starts where the
  // last complete page ended.
  AddRecord("late.jpg", 1700000000);
  // A single failed answer is enough to end the pull, as the next line shows. The run after it
  // gets normal pages again.
  server_->FailNextPages({fakeservice::Answer{500, "boom", "text/plain"}});
  EXPECT_FALSE(Pull(*b_));
  stats = Pull(*b_);
  ASSERT_TRUE(stats);
  // Only the late record comes. The failed request left the cursor behind the 2500 stored ones, so
  // none of them is fetched again.
  EXPECT_EQ(stats->ItemsReceived, 1);
  EXPECT_EQ(b_->CountMedia(), 2501);
}

// A pull that ends in the middle of a page and runs again stores each record
// once, with its label links once.
TEST_F(MediaSyncTest, PullEndedMidPageStoresEveryRecordOnceWhenRunAgain) {
  RemoteLabel(*b_, 1, "Graz", 601);
  // Observers hear of additions only after the first pull, and the test stops the run from such an
  // event. A seed record and a pull of its own get the first run out of the way.
  AddRecord("seed.jpg", 1690000000);
  ASSERT_TRUE(Pull(*b_));  // not the first run any more
  std::vector<int64_t> ids;
  for (int i = 0; i < 30; ++i) ids.push_back(AddRecord(fmt::format("k{}.jpg", i), 1700000000 + i, {601}));

  auto [ctx, cancel] = utils::WithCancel(Background());
  MediaEvents events;
  // The 12th added event ends the context with 18 of the page's 30 records still to come. A record
  // is committed before its observer hears of it, so the 12 announced rows outlast the stopped
  // run.
  events.on_added = [&, cancel = cancel](int n) {
    if (n == 12) cancel();
  };
  auto stopped = Pull(*b_, &events, ctx);
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(utils::Is(stopped.error(), utils::kErrCanceled)) << stopped.error().message();
  // The seed row is taken off, so only rows from the interrupted page are counted.
  const int64_t stored = b_->CountMedia() - 1;
  EXPECT_EQ(stored, 12);

  auto stats = Pull(*b_);
  ASSERT_TRUE(stats) << stats.error().message();
  // The page was not completed and the cursor did not move, so all 30 records come again. The 12
  // stored ones are recognised and only 18 count as Added.
  EXPECT_EQ(stats->ItemsReceived, 30);
  EXPECT_EQ(stats->Added, 30 - stored);
  EXPECT_EQ(stats->Failed, 0);
  EXPECT_EQ(b_->CountMedia(), 31);
  for (int64_t id : ids) {
    auto row = b_->ByRemote(id);
    ASSERT_TRUE(row);
    // Holds for the 12 rows of the stopped run as well: their links are neither missing nor
    // doubled.
    EXPECT_EQ(b_->Labels(row->ID), std::vector<std::string>{"1:Graz"});
  }
  // One link for each of the 30 records; the seed record has no label.
  EXPECT_EQ(b_->QueryInt("SELECT COUNT(*) FROM search_label_media"), 30);
}

TEST_F(MediaSyncTest, FirstPullEndedBeforeItsPageWasStoredFindsItsRowsWhenRunAgain) {
  RemoteLabel(*b_, 1, "Linz", 701);
  for (int i = 0; i < 20; ++i) AddRecord(fmt::format("f{}.jpg", i), 1700000000 + i, {701});
  auto [ctx, cancel] = utils::WithCancel(Background());
  // Every record of the page is stored, then the run ends before the page's
  // links and cursor are.
  auto stopped = b_->sync().media().SyncRemoteMediaChanges(ctx, nullptr,
                                                            [c = cancel](int32_t, int32_t, int32_t) { c(); });
  ASSERT_FALSE(stopped);
  // The rows were committed before the progress callback ran, so they stay. The label links and
  // the cursor are written after it and are absent.
  EXPECT_EQ(b_->CountMedia(), 20);
  EXPECT_EQ(b_->QueryInt("SELECT COUNT(*) FROM search_label_media"), 0);
  // The empty cursor makes the next pull start from the beginning and receive the same 20 records.
  EXPECT_EQ(b_->repo().GetUpdateMediaCursor(Background()), "");

  // Still a first run: the inserts meet the stored rows and go on with them.
  auto stats = Pull(*b_);
  ASSERT_TRUE(stats) << stats.error().message();
  EXPECT_EQ(stats->Failed, 0);
  EXPECT_EQ(b_->CountMedia(), 20);
  // The links are made now, for rows that were already there. Had the second run skipped the
  // stored rows altogether, they would stay without labels for good.
  EXPECT_EQ(b_->QueryInt("SELECT COUNT(*) FROM search_label_media"), 20);
  EXPECT_NE(b_->repo().GetUpdateMediaCursor(Background()), "");
}

// A write that fails alone is that record's failure; a failure that makes the
// database end the page's transaction (as a full disk or an I/O error does)
// leaves none of the page and no cursor, so the next run fetches it again
// instead of moving past records that were never stored.
TEST_F(MediaSyncTest, FailedWriteFailsItsRecordAndAnEndedTransactionStoresNoneOfThePage) {
  struct Case {
    const char* raise;
    bool pull_ok;
    int64_t stored;
  };
  // In SQLite, RAISE(ABORT) undoes only the failing statement and leaves the transaction open,
  // while RAISE(ROLLBACK) ends the whole transaction. The first case therefore stores the two good
  // records, and the second stores none.
  for (const Case& c : {Case{"ABORT", true, 2}, Case{"ROLLBACK", false, 0}}) {
    SCOPED_TRACE(c.raise);
    // Each case gets its own service and library, so row counts and cursors start from zero.
    fakeservice::FakeService fake;
    fakeservice::FakeSyncService server(fake, kAccountApiKey);
    Device d(fmt::format("{}/{}", dir_, c.raise), fake.BaseUrl(), keys_, quiet_);
    // The failing record sits between two good ones, so the test sees both what happens to a row
    // written before the failure and whether the pull continues after it.
    for (const char* name : {"before.jpg", "boom.jpg", "after.jpg"}) {
      server.Add(SealedRecord(keys_, Metadata(name, 1700000000)));
    }
    // The trigger refuses the insert by file name, so exactly one of the three records fails.
    ASSERT_FALSE(d.Exec(fmt::format("CREATE TRIGGER boom BEFORE INSERT ON media WHEN NEW.file_name = 'boom.jpg' "
                                    "BEGIN SELECT RAISE({}, 'no room'); END",
                                    c.raise)));
    auto stats = d.sync().media().SyncRemoteMediaChanges(Background(), nullptr, {});
    EXPECT_EQ(stats.has_value(), c.pull_ok);
    if (stats) EXPECT_EQ(stats->Failed, 1);
    EXPECT_EQ(d.CountMedia(), c.stored);
    // The cursor is stored exactly when the pull succeeded. A cursor kept after a rollback would
    // skip the three records on the next run.
    EXPECT_EQ(d.repo().GetUpdateMediaCursor(Background()).empty(), !c.pull_ok);

    ASSERT_FALSE(d.Exec("DROP TRIGGER boom"));
    stats = d.sync().media().SyncRemoteMediaChanges(Background(), nullptr, {});
    ASSERT_TRUE(stats) << stats.error().message();
    // After ABORT the cursor is already past the failed record, so the count stays at 2. After
    // ROLLBACK the page is fetched again and all 3 are stored.
    EXPECT_EQ(d.CountMedia(), c.pull_ok ? 2 : 3);
  }
}

// Stores warnings in the library, as the program's log handler does.
class LibraryLog : public utils::LogHandler {
 public:
  bool Enabled(int) const override { return true; }
  void Handle(const utils::LogRecord& r) override {
    // The logger has to exist before the device and the device before its repository, so early log
    // lines find no repository here and are dropped.
    if (db::Repo* repo = repo_.load(); repo && r.level >= utils::kLevelWarn) {
      (void)repo->InsertLog(Background(), utils::Time::Now(), r.level, r.message, "");
    }
  }
  // Atomic, because it is set and cleared while the device already holds the logger.
  std::atomic<db::Repo*> repo_{nullptr};
};

// Reads each row it hears of back from the library.
class ReadingObserver : public MediaObserver {
 public:
  explicit ReadingObserver(db::Repo& repo) : repo_(repo) {}
  std::string Identifier() override { return "reader"; }
  void MediaAdded(const db::Medium& m) override { Read("added", m.ID); }
  void MediaHideChanged(int64_t id, bool) override { Read("hidden", id); }
  void MediaLikeChanged(int64_t id, bool) override { Read("liked", id); }
  void MediaRemoved(int64_t id) override { Read("removed", id); }
  void MediaStateUpdated(int64_t id, int64_t) override { Read("state", id); }
  std::vector<std::string> seen;

 private:
  // Queries the library from inside the callback. This works only if the page has been committed
  // and its hold on the repository released before the observer is called. The text records what
  // the row held at that moment, so a call made too early would show as "missing" or with old
  // values.
  void Read(const char* event, int64_t id) {
    auto row = repo_.FindMediaById(Background(), id);
    seen.push_back(row ? fmt::format("{} {} state={} liked={}", event, row->FileName, row->State, row->Liked)
                       : fmt::format("{} missing", event));
  }
  db::Repo& repo_;
};

// Observers, the cache purge and the log handler run outside the page's hold
// on the library: they may use it, and they find each row as it was stored.
TEST_F(MediaSyncTest, ObserversAndTheLogMayUseTheLibraryWhileAPageIsWritten) {
  auto log = std::make_shared<LibraryLog>();
  Device c(dir_ + "/c", fake_.BaseUrl(), keys_, utils::Logger(log));
  // From here on, warnings of this device are written into the same library that its pull is
  // writing to.
  log->repo_ = &c.repo();
  const int64_t liked = AddRecord("liked.jpg", 1700000000);
  const int64_t gone = AddRecord("gone.jpg", 1700000100);
  // This first pull brings both items in, so that the next one reports events for them.
  ASSERT_TRUE(c.sync().media().SyncRemoteMediaChanges(Background(), nullptr, {}));

  server_->Change(liked, [](Record& m) { m.liked = true; });
  server_->Change(gone, [](Record& m) { m.status = 3; });
  AddRecord("new.jpg", 1700000200, {999});  // a label the library lacks: a warning
  ReadingObserver observer(c.repo());
  auto stats = c.sync().media().SyncRemoteMediaChanges(Background(), &observer, {});
  ASSERT_TRUE(stats) << stats.error().message();
  // The events come in the order of the changes, and each one already shows the new values:
  // liked=1 for the like and state=3 for the deletion.
  EXPECT_EQ(observer.seen, (std::vector<std::string>{"liked liked.jpg state=1 liked=1",
                                                     "removed gone.jpg state=3 liked=0",
                                                     "added new.jpg state=1 liked=0"}));
  // The warning arises while the page is being written, yet its log row is stored, and stored
  // once. The pull holds its log lines back until a commit; a handler called straight away would
  // need the repository while the page holds it.
  EXPECT_EQ(c.QueryInt("SELECT COUNT(*) FROM log WHERE message = 'search label with remote id not found in local db'"),
            1);
  // Cleared before the device is destroyed, so a line logged during its destruction does not reach
  // a repository that is going away.
  log->repo_ = nullptr;
}

// ---- local changes against pulled ones --------------------------------------------------------

TEST_F(MediaSyncTest, LocalLikeSurvivesAPullAndIsPushed) {
  const int64_t r = AddRecord("liked.jpg", 1700000000);
  ASSERT_TRUE(Pull(*b_));
  // Another device hides the item first; then B likes it.
  server_->Change(r, [](Record& m) { m.hidden = true; });
  // One hour ahead, so that the local edit is clearly newer than the service's change when the
  // push meets the conflict.
  const utils::Time later = utils::Time::Now().Add(std::chrono::hours(1));
  EditLocally(*b_, r, [](db::Medium& m) { m.Liked = 1; }, later);
  const int64_t local_version = b_->ByRemote(r)->Version;

  MediaEvents events;
  auto stats = Pull(*b_, &events);
  ASSERT_TRUE(stats);
  auto row = b_->ByRemote(r);
  EXPECT_EQ(row->Liked, 1);
  // The pull leaves a dirty row alone as a whole: the service's hide is not merged in, and the
  // version stays old. That old version is what lets the service detect the conflict on the push.
  EXPECT_EQ(row->Hidden, 0);
  EXPECT_EQ(row->Dirty, 1);
  EXPECT_EQ(row->Version, local_version);
  EXPECT_TRUE(events.Events().empty());

  // The push meets the newer version: the local change is newer and wins,
  // the row takes the service's version and stays dirty; the next push goes
  // through.
  ASSERT_FALSE(b_->sync().media().syncLocalMediaChanges(Background()));
  row = b_->ByRemote(r);
  EXPECT_EQ(row->Dirty, 1);
  // Taking the service's version means that the next push is based on the current state and is
  // accepted. With the old version it would meet the same conflict again.
  EXPECT_EQ(row->Version, server_->Find(r)->version);
  EXPECT_EQ(row->Liked, 1);
  ASSERT_FALSE(b_->sync().media().syncLocalMediaChanges(Background()));
  EXPECT_TRUE(server_->Find(r)->liked);
  EXPECT_EQ(b_->ByRemote(r)->Dirty, 0);
  // One request that met the conflict and one that went through; the pull itself sends no push.
  EXPECT_EQ(PushBodies().size(), 2u);
}

// A local item whose create the service answered but whose confirmation
// this device never heard: liked meanwhile, it is not pushed as if it were on
// the service, and the pull that brings the confirmed record adopts it.
TEST_F(MediaSyncTest, ThePullAdoptsALikedItemWhoseConfirmationWasNotHeard) {
  for (const bool first_pull : {true, false}) {
    SCOPED_TRACE(first_pull ? "first pull" : "later pull");
    // A separate library per case, because a device can have a first pull only once. The service
    // is shared, so the second case also pulls the photo record left by the first.
    Device d(dir_ + (first_pull ? "/first" : "/later"), fake_.BaseUrl(), keys_, quiet_);
    if (!first_pull) {
      AddRecord(fmt::format("other{}.jpg", first_pull), 1690000000);
      ASSERT_TRUE(Pull(d));
    }
    auto meta = api::Codec().Encode(Metadata("photo.jpg", 1700000000));
    ASSERT_TRUE(meta);
    auto local = d.repo().InsertNotImported(Background(), dir_ + "/photo.jpg", utils::Time::Now(),
                                            platform::kTypePhoto, -5, "", db::Blob(meta->begin(), meta->end()));
    ASSERT_TRUE(local) << local.error().message();
    const int64_t r = AddRecord("photo.jpg", 1700000000);
    // Only the pending upload ties the local row to server id `r`; the row itself is not yet
    // marked as being on the service. The pull has to find the row through this entry, since a
    // search by server id would miss it.
    ASSERT_FALSE(d.repo().SetPendingUpload(Background(), local->ID, std::to_string(r), db::Blob(32, 9)));
    auto liked = d.repo().FindMediaById(Background(), local->ID);
    ASSERT_TRUE(liked);
    liked->Liked = 1;
    liked->Dirty = 1;
    ASSERT_FALSE(d.repo().UpdateMediaItem(Background(), *liked));

    // Earlier requests stay on record in the fake, so the count is compared before and after, not
    // with zero.
    const size_t pushes = PushBodies().size();
    ASSERT_FALSE(d.sync().media().syncLocalMediaChanges(Background()));
    EXPECT_EQ(PushBodies().size(), pushes) << "an unconfirmed item was pushed";

    const int64_t rows_before = d.QueryInt("SELECT COUNT(*) FROM media");
    ASSERT_TRUE(Pull(d));
    // An unchanged count means the record was joined to the existing row. An insert would have
    // left the same photo in the library twice.
    EXPECT_EQ(d.QueryInt("SELECT COUNT(*) FROM media"), rows_before);
    auto adopted = d.ByRemote(r);
    ASSERT_TRUE(adopted);
    EXPECT_EQ(adopted->ID, local->ID);
    EXPECT_EQ(adopted->State, 1);
    EXPECT_EQ(adopted->Liked, 1);
    // Adoption keeps the like and leaves the row dirty. Now that the row has its server id, a
    // later push can send it.
    EXPECT_EQ(adopted->Dirty, 1);
    auto pending = d.repo().GetPendingUpload(Background(), local->ID);
    ASSERT_TRUE(pending);
    // The outer value says that the lookup worked and the inner one that no entry was found: the
    // pending upload is gone once the row is confirmed.
    EXPECT_FALSE(*pending);
  }
}

TEST_F(MediaSyncTest, ConflictIsSettledByUpdateTime) {
  struct Case {
    const char* name;
    std::chrono::hours local_offset;  // the local edit's time against now
    bool service_wins;
  };
  for (const Case& c : {Case{"older local edit", std::chrono::hours(-1), true},
                        Case{"newer local edit", std::chrono::hours(1), false}}) {
    SCOPED_TRACE(c.name);
    crypto::ByteString media_key;
    // Hands out the media key, so that the rename below can be sealed with the key the record
    // already has.
    const int64_t r = server_->Add(SealedRecord(keys_, Metadata("c.jpg", 1700000000), &media_key));
    ASSERT_TRUE(Pull(*b_));
    // The service's change is made right after this with the current time, so an offset of -1 hour
    // makes the local edit the older side and +1 hour the newer one.
    EditLocally(*b_, r, [](db::Medium& m) { m.Liked = 1; }, utils::Time::Now().Add(c.local_offset));
    server_->Change(r, [&](Record& m) {
      m.hidden = true;
      m.format = 3;
      api::Codec codec;
      m.cry_meta = crypto::EncodeBase64(*crypto::Encrypt(*codec.Encode(Metadata("renamed.jpg", 1700000000)), media_key));
    });
    ASSERT_FALSE(b_->sync().media().syncLocalMediaChanges(Background()));
    const Record now = *server_->Find(r);
    auto row = b_->ByRemote(r);
    EXPECT_EQ(row->Version, now.version);
    // The row takes the service's version and update time whichever side wins. Only the content
    // and the dirty flag depend on the winner.
    EXPECT_EQ(*row->UpdatedAt, *utils::Time::ParseRFC3339(now.updated_at));
    auto md = row->GetMetaData();
    if (c.service_wins) {
      EXPECT_EQ(row->Dirty, 0);
      EXPECT_EQ(row->Liked, 0);
      EXPECT_EQ(row->Hidden, 1);
      EXPECT_EQ(row->Format, 3);
      EXPECT_EQ((*md)->Name, "renamed.jpg");
    } else {
      // The winning local values are not on the service yet, so the row stays dirty for the next
      // push.
      EXPECT_EQ(row->Dirty, 1);
      EXPECT_EQ(row->Liked, 1);
      EXPECT_EQ(row->Hidden, 0);
      EXPECT_EQ((*md)->Name, "c.jpg");
    }
    ASSERT_FALSE(b_->sync().media().syncLocalMediaChanges(Background()));  // settle before the next case
  }
}

TEST_F(MediaSyncTest, PushGoesInBatchesOfAThousandSettledPerBatch) {
  std::vector<Record> many;
  for (int i = 0; i < 2500; ++i) many.push_back(SealedRecord(keys_, Metadata(fmt::format("b{}.jpg", i), 1600000000 + i)));
  const int64_t first = server_->AddMany(std::move(many));
  ASSERT_TRUE(Pull(*b_));
  auto rows = b_->repo().GetMediaGridMedia(Background());
  ASSERT_TRUE(rows);
  // Makes sure that all 2500 rows are there before the batch limits below are counted in row
  // positions.
  ASSERT_EQ(rows->size(), 2500u);
  // Local likes without update time: older than any change of the service.
  ASSERT_FALSE(b_->Exec("UPDATE media SET liked = 1, dirty = 1, updated_at = NULL"));
  // Two items that the push sends in its second batch changed on the service
  // meanwhile (the push goes in row order, which is id order here).
  auto modified = b_->repo().GetLocallyModifiedMedia(Background());
  ASSERT_TRUE(modified);
  ASSERT_EQ(modified->size(), 2500u);
  std::vector<int64_t> order;
  // Records the server ids in push order, so an index in `order` tells the batch: 0 to 999 the
  // first, 1000 to 1999 the second, 2000 to 2499 the third.
  for (const auto& m : *modified) order.push_back(std::stoll(*m.RemoteID));
  // The first and the last row of the second batch, so a conflict matched to the wrong batch or
  // shifted by one would show at either end.
  const int64_t c1 = order[1000], c2 = order[1999];
  server_->Change(c1, [](Record& m) { m.hidden = true; });
  server_->Change(c2, [](Record& m) { m.hidden = true; });
  // The third request fails: its rows stay dirty.
  server_->FailPush(3, fakeservice::Answer{500, "boom", "text/plain"});

  utils::Error err = b_->sync().media().syncLocalMediaChanges(Background());
  // The failed third batch is returned as an error, but the two batches before it stay settled, as
  // the loop below checks.
  ASSERT_TRUE(err);
  auto bodies = PushBodies();
  ASSERT_EQ(bodies.size(), 3u);
  EXPECT_EQ(bodies[0].size(), 1000u);
  EXPECT_EQ(bodies[1].size(), 1000u);
  // The fake records the refused request as well, so its 500 rows can be counted here.
  EXPECT_EQ(bodies[2].size(), 500u);
  for (size_t i = 0; i < order.size(); ++i) {
    auto row = b_->ByRemote(order[i]);
    ASSERT_TRUE(row);
    if (order[i] == c1 || order[i] == c2) {
      // The service's change is newer: taken, clean.
      EXPECT_EQ(row->Hidden, 1) << i;
      EXPECT_EQ(row->Liked, 0) << i;
      EXPECT_EQ(row->Dirty, 0) << i;
    } else {
      // With the two conflicts handled above, rows below index 2000 were accepted and are clean,
      // while the third batch keeps its dirty flag and its likes.
      EXPECT_EQ(row->Dirty, i < 2000 ? 0 : 1) << i;
      EXPECT_EQ(row->Liked, 1) << i;
    }
  }
  EXPECT_TRUE(server_->Find(order[0])->liked);
  EXPECT_FALSE(server_->Find(order[2000])->liked);
  (void)first;

  // The rest goes with the next push.
  ASSERT_FALSE(b_->sync().media().syncLocalMediaChanges(Background()));
  EXPECT_TRUE(server_->Find(order[2499])->liked);
}

TEST_F(MediaSyncTest, EditMadeWhilePushIsOnItsWayStaysForTheNextPush) {
  const int64_t hidden = AddRecord("h.jpg", 1700000000);
  const int64_t untouched = AddRecord("u.jpg", 1700000100);
  ASSERT_TRUE(Pull(*b_));
  const utils::Time t0 = utils::Time::Now();
  EditLocally(*b_, hidden, [](db::Medium& m) { m.Hidden = 1; }, t0);
  EditLocally(*b_, untouched, [](db::Medium& m) { m.Hidden = 1; }, t0);
  // The user likes the first item after the push read it.
  server_->OnPush([&] { EditLocally(*b_, hidden, [](db::Medium& m) { m.Liked = 1; }, t0.Add(std::chrono::minutes(1))); });
  // The hook makes its edit while the service handles this request, after the rows were read and
  // before the answer is processed. Marking all sent rows clean afterwards would lose the like.
  ASSERT_FALSE(b_->sync().media().syncLocalMediaChanges(Background()));
  // Removed so that the later pushes do not make the same edit again.
  server_->OnPush(nullptr);
  EXPECT_TRUE(server_->Find(hidden)->hidden);
  // The request was built before the like, so only the hide has reached the service.
  EXPECT_FALSE(server_->Find(hidden)->liked);
  auto row = b_->ByRemote(hidden);
  EXPECT_EQ(row->Liked, 1);
  EXPECT_EQ(row->Dirty, 1);
  // The row that was not edited meanwhile is cleaned as usual; the check is made per row and not
  // for the whole batch.
  EXPECT_EQ(b_->ByRemote(untouched)->Dirty, 0);

  // The next push meets the version the first one made and keeps the newer
  // local like; the one after that sends it.
  ASSERT_FALSE(b_->sync().media().syncLocalMediaChanges(Background()));
  ASSERT_FALSE(b_->sync().media().syncLocalMediaChanges(Background()));
  EXPECT_TRUE(server_->Find(hidden)->liked);
  EXPECT_EQ(b_->ByRemote(hidden)->Dirty, 0);
}

// Calls `fn` when a record with this message is logged.
class OnMessage : public utils::LogHandler {
 public:
  OnMessage(std::string message, std::function<void()> fn) : message_(std::move(message)), fn_(std::move(fn)) {}
  bool Enabled(int) const override { return true; }
  void Handle(const utils::LogRecord& r) override {
    // Runs inside the log call, on the thread that logs, so the action takes effect at exactly
    // that step of the push.
    if (r.message == message_) fn_();
  }

 private:
  std::string message_;
  std::function<void()> fn_;
};

TEST_F(MediaSyncTest, EndedContextStopsThePushBetweenBatchesWithoutFailure) {
  std::vector<Record> many;
  // 1500 rows make two batches, 1000 and 500, which leaves one limit between batches where the
  // push can stop.
  for (int i = 0; i < 1500; ++i) many.push_back(SealedRecord(keys_, Metadata(fmt::format("e{}.jpg", i), 1600000000 + i)));
  const int64_t first = server_->AddMany(std::move(many));
  auto [ctx, cancel] = utils::WithCancel(Background());
  // The context ends while the first batch's answer is settled.
  Device c(dir_ + "/c", fake_.BaseUrl(), keys_,
           utils::Logger(std::make_shared<OnMessage>("resolving update conflicts", cancel)));
  ASSERT_TRUE(c.sync().media().SyncRemoteMediaChanges(Background(), nullptr, {}));
  // The update times are left as the service gave them, so the service's later change to the first
  // record counts as newer.
  ASSERT_FALSE(c.Exec("UPDATE media SET liked = 1, dirty = 1"));
  // Creates a conflict in the first batch. Without one, the message that ends the context would
  // not be logged there.
  server_->Change(first, [](Record& m) { m.hidden = true; });

  // The context ended during the push, yet no error comes back: stopping between batches is a
  // normal end.
  EXPECT_FALSE(c.sync().media().syncLocalMediaChanges(ctx));
  EXPECT_EQ(fake_.RequestsTo("PUT", "/api/v1/media/push").size(), 1u);
  // The answered batch is settled; the rest waits for the next sync.
  EXPECT_EQ(c.QueryInt("SELECT COUNT(*) FROM media WHERE dirty = 1"), 500);
  // The conflict of the first batch was settled in full, although the context ended while that was
  // in progress.
  EXPECT_EQ(c.ByRemote(first)->Hidden, 1);
}

// ---- two devices, uploads and repairs -------------------------------------------------------

class TwoDevicesTest : public UploadTest {
 protected:
  // Takes the collection key of the upload fixture, so the second device can open what the first
  // one uploaded. The index key consists of bytes of value 1, and the repair tests build the same
  // key to seal album keys.
  AccountKeys Keys() {
    AccountKeys k;
    k.index_key = crypto::ByteString(32, 1);
    k.default_collection_key = collection_key_;
    k.label_key = crypto::ByteString(32, 2);
    k.main_key = crypto::ByteString(32, 3);
    return k;
  }
};

TEST_F(TwoDevicesTest, OtherDevicePullsAnUploadWithItsKeyMetadataAndDateLabels) {
  fakeservice::FakeSyncService server(fake_, kApiKey);
  // Connects the sync service to the fixture's media service, so that an item uploaded there
  // appears in the other device's pull.
  server.Follow(*media_);
  db::Medium placed = Place("photo.jpg", "trip/photo.jpg");
  ASSERT_FALSE(ImportAndUpload(placed));
  // Read again after the upload, because the server id is stored in the library and not in the
  // `placed` copy.
  auto uploaded = repo_->FindMediaById(Bg(), placed.ID);
  ASSERT_TRUE(uploaded && uploaded->RemoteID);

  Device b(dir_ + "/device-b", fake_.BaseUrl(), Keys(), quiet_);
  MediaEvents events;
  auto stats = b.sync().SyncRemoteChanges(Bg(), &events, nullptr, nullptr);
  ASSERT_TRUE(stats) << stats.error().message();
  EXPECT_EQ(stats->Added, 1);
  auto row = b.ByRemote(std::stoll(*uploaded->RemoteID));
  ASSERT_TRUE(row);
  // The key travelled sealed under the collection key and must come out the same on this device,
  // or the item's files could not be opened here.
  EXPECT_EQ(row->Key, uploaded->Key);
  EXPECT_EQ(row->FileName, "photo.jpg");
  EXPECT_EQ(row->Ts->UnixSeconds(), uploaded->Ts->UnixSeconds());
  auto md = row->GetMetaData();
  ASSERT_TRUE(md && *md);
  EXPECT_EQ((*md)->Name, "photo.jpg");
  EXPECT_EQ((*md)->XXH3Hash, (*uploaded->GetMetaData())->XXH3Hash);
  ASSERT_FALSE(b.index().IndexMediaItemsForType(Bg(), 0, nullptr));
  auto labels = b.Labels(row->ID);
  std::time_t t = uploaded->Ts->UnixSeconds();
  std::tm tm{};
  gmtime_r(&t, &tm);
  // The expected year is taken in UTC; `tm_year` counts from 1900, so 2023 arrives as 123.
  const std::string year = fmt::format("0:{}", tm.tm_year + 1900);
  EXPECT_NE(std::find(labels.begin(), labels.end(), year), labels.end());
}

TEST_F(TwoDevicesTest, AnonymousUploadsAreRekeyedUnderTheDefaultCollectionKey) {
  fakeservice::FakeSyncService server(fake_, kApiKey);
  Device b(dir_ + "/device-b", fake_.BaseUrl(), Keys(), quiet_);
  const crypto::ByteString index_key(32, 1);
  struct Made {
    int64_t id;
    crypto::ByteString media_key;
  };
  std::vector<Made> made;
  for (int i = 0; i < 2; ++i) {
    crypto::ByteString media_key;
    auto rec = SealedRecord(Keys(), Metadata(fmt::format("anon{}.jpg", i), 1700000000 + i), &media_key);
    crypto::ByteString album_key = *crypto::NewKey();
    // The media key is sealed with an album key, and the album key is sealed with the index key in
    // the next statement but one. The repair has to open both layers before it can seal the media
    // key under the default collection key.
    rec.cry_key = crypto::EncodeBase64(*crypto::Encrypt(media_key, album_key));  // not the default key
    const int64_t id = server.Add(rec);
    server.AddAnonymousUpload({id, rec.cry_key, 3000 + i, crypto::EncodeBase64(*crypto::Encrypt(album_key, index_key))});
    made.push_back({id, media_key});
  }
  std::vector<int32_t> positions;
  ASSERT_FALSE(b.sync().RepairAnonymousUploads(Bg(), [&](int32_t p) { positions.push_back(p); }));
  // The progress callback gets zero-based positions, one per upload and in order.
  EXPECT_EQ(positions, (std::vector<int32_t>{0, 1}));
  auto sent = fake_.RequestsTo("POST", "/api/v1/media/default-key");
  // Both new keys go out in one request, not one request per item.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(server.AnonymousUploads().empty());
  // The re-keyed items open on the next pull.
  auto stats = b.sync().media().SyncRemoteMediaChanges(Bg(), nullptr, {});
  ASSERT_TRUE(stats);
  // Before the repair these two records could not be opened with the default collection key and
  // would have counted as failed.
  EXPECT_EQ(stats->Failed, 0);
  for (const Made& m : made) {
    auto row = b.ByRemote(m.id);
    ASSERT_TRUE(row);
    EXPECT_EQ(*row->Key, m.media_key);
  }
}

TEST_F(TwoDevicesTest, RepairSendsNothingWhenOneRecordCannotBeOpened) {
  fakeservice::FakeSyncService server(fake_, kApiKey);
  Device b(dir_ + "/device-b", fake_.BaseUrl(), Keys(), quiet_);
  const crypto::ByteString index_key(32, 1);
  for (int i = 0; i < 3; ++i) {
    crypto::ByteString media_key = *crypto::NewKey();
    crypto::ByteString album_key = *crypto::NewKey();
    // The third record's media key is sealed with a throwaway key instead of its album key. The
    // album key still opens, but the media key does not, so the repair fails at id 8002.
    std::string sealed = crypto::EncodeBase64(*crypto::Encrypt(media_key, i == 2 ? *crypto::NewKey() : album_key));
    server.AddAnonymousUpload({8000 + i, sealed, 3000, crypto::EncodeBase64(*crypto::Encrypt(album_key, index_key))});
  }
  std::vector<int32_t> positions;
  utils::Error err = b.sync().RepairAnonymousUploads(Bg(), [&](int32_t p) { positions.push_back(p); });
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("mediaId 8002"), std::string::npos) << err.message();
  // The two good records were opened and reported before the third failed, so reported progress
  // does not mean that something was sent.
  EXPECT_EQ(positions, (std::vector<int32_t>{0, 1}));
  // Sending waits until each record has been opened, so one failure leaves the service unchanged.
  EXPECT_TRUE(fake_.RequestsTo("POST", "/api/v1/media/default-key").empty());

  // No anonymous uploads: nothing sent.
  fakeservice::FakeService empty_fake;
  // A fresh service without uploads, so its request list shows only what this last repair sends.
  fakeservice::FakeSyncService empty(empty_fake, kApiKey);
  Device c(dir_ + "/device-c", empty_fake.BaseUrl(), Keys(), quiet_);
  ASSERT_FALSE(c.sync().RepairAnonymousUploads(Bg(), [](int32_t) {}));
  EXPECT_TRUE(empty_fake.RequestsTo("POST", "/api/v1/media/default-key").empty());
}

}  // namespace
}  // namespace vantorelm::sync::testing
