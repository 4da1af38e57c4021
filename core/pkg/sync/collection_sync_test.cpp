// Collection sync over real libraries and the loopback fake of the service's
// collection routes. Two data folders on one fake act as two devices.
#include "core/pkg/sync/collection_sync.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/pkg/api/server_id.h"
#include "core/pkg/crypto/crypto.h"
#include "core/pkg/db/connection.h"
#include "core/pkg/db/repo.h"
#include "core/pkg/db/test_util_test.h"
#include "core/pkg/fakeservice/fake_collections.h"
#include "core/pkg/fakeservice/fake_service.h"
#include "core/pkg/sync/recording_observer_test.h"

namespace vantorelm::sync {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;
using db::testing::Bg;
using db::testing::CaptureHandler;
using fakeservice::Answer;
using fakeservice::FakeCollectionService;

// The fake is built with this key and each device's client sends it, so the devices talk to one
// account.
constexpr char kApiKey[] = "collection-test-key";
// The fake is built with this id and each device's account stores it, which lets the pull
// recognise the default collection and pass it over. One test spells it out as '4242' in SQL, so
// the two must change together.
constexpr api::ID kDefaultCollectionId = 4242;

// Builds a repeatable key: byte i is seed * 31 + i, cut to 8 bits, so Key(1) runs 31, 32, ... 62
// and Key(9) starts at 279 - 256 = 23. As 31 is odd, two different seeds never share a first byte,
// so their keys differ. Tests can therefore name a key by its seed on both devices instead of
// passing it around. Key(9, 16) is the first half of Key(9).
crypto::ByteString Key(uint8_t seed, size_t size = 32) {
  crypto::ByteString k(size);
  for (size_t i = 0; i < size; ++i) k[i] = static_cast<uint8_t>(seed * 31 + i);
  return k;
}
// Stored in each device's account, so a collection key sealed by one device or by `Album` opens on
// the others.
const crypto::ByteString kIndexKey = Key(1);

// Seals with the real crypto code, so the pull opens these records as it would any other. A
// failure is recorded without ending the test, and the caller goes on with an empty byte string.
crypto::ByteString Seal(std::string_view plain, const crypto::ByteString& key) {
  auto sealed = crypto::Encrypt(crypto::ByteView(reinterpret_cast<const uint8_t*>(plain.data()), plain.size()), key);
  EXPECT_TRUE(sealed) << sealed.error().message();
  return sealed ? *sealed : crypto::ByteString{};
}
// Views the bytes as text with an explicit length, so a key that contains zero bytes is sealed
// whole.
crypto::ByteString Seal(const crypto::ByteString& plain, const crypto::ByteString& key) {
  return Seal(std::string_view(reinterpret_cast<const char*>(plain.data()), plain.size()), key);
}
// Gives a missing value or a decryption error as text in angle brackets instead of failing here,
// so the caller's EXPECT_EQ prints the reason next to the expected plain text.
std::string Open(const api::Bytes& sealed, const crypto::ByteString& key) {
  if (!sealed) return "<absent>";
  auto plain = crypto::Decrypt(*sealed, key);
  if (!plain) return "<" + plain.error().message() + ">";
  return std::string(plain->begin(), plain->end());
}
// Brings key bytes to the string type that `Open` returns, so the two can be compared directly.
std::string Text(const crypto::ByteString& bytes) { return std::string(bytes.begin(), bytes.end()); }

// One data folder: its library, its client of the shared fake and its sync.
struct Device {
  // The same library as `repo`, kept for raw SQL: counting rows, installing triggers and seeding
  // in bulk.
  db::Db db;
  std::unique_ptr<db::Repo> repo;
  std::unique_ptr<api::ApiClient> api;
  // Holds references to `*api` and `*repo`. Members are destroyed from last to first, so it has to
  // stay declared after both of them.
  std::unique_ptr<CollectionSync> sync;
  // Notes each call as a line such as "created 1" or "added 1 2", with local row ids. Take() hands
  // over what came in since the last Take(), so tests also call it just to drop the events of
  // their setup.
  RecordingObserver observer;

  // Inserts a medium the service already knows under `remote_id` and returns its local id, or 0
  // after a recorded failure. With an empty `key` the row has a server id but nothing that could
  // be sealed for an album.
  int64_t SeedMedia(api::ID remote_id, const crypto::ByteString& key) {
    db::RemoteMediaInfo info;
    info.RemoteID = api::IdString(remote_id);
    info.FileName = fmt::format("{}.jpg", remote_id);
    info.Key = key;
    info.State = 1;
    info.UpdatedAt = utils::Time::Now();
    auto m = repo->InsertRemoteMedia(Bg(), info);
    EXPECT_TRUE(m) << m.error().message();
    return m ? m->ID : 0;
  }
  // Many uploaded media at once (remote ids first, first + 1, ...).
  void SeedManyMedia(api::ID first, int n) {
    // The recursion starts at 0 and adds rows while i < n - 1: for n = 3 the bound is 2 and the
    // rows are 0, 1, 2. The starting row is produced in any case, so n must be at least 1. Remote
    // ids are stored as text, hence the cast, and each row gets its own random 32-byte key.
    Exec(fmt::format("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < {}) "
                     "INSERT INTO media (remote_id, key, type, state, updated_at, file_name) "
                     "SELECT CAST({} + i AS TEXT), randomblob(32), 0, 1, '2026-01-01 00:00:00+00:00', 'x.jpg' FROM n",
                     n - 1, first));
  }
  // ASSERT_TRUE returns from this function only. The calling test runs on after a failed
  // statement, though it is marked failed.
  void Exec(const std::string& sql) {
    auto r = db.ExecContext(Bg(), sql);
    ASSERT_TRUE(r) << r.error().message();
  }
  // Reads the first column of the first row. A query that fails or gives no row leaves -1, which
  // no COUNT can return, so it can't pass for an empty table.
  int64_t Count(const std::string& sql) {
    auto rows = db.QueryContext(Bg(), sql);
    EXPECT_TRUE(rows) << rows.error().message();
    int64_t n = -1;
    if (rows && rows->Next()) (void)rows->Scan(n);
    return n;
  }
  // Local ids belong to one library, so the server id is the handle that tests use across devices.
  // An album whose delete is still to be pushed is found too, with State 1.
  std::optional<db::Collection> ByRemote(api::ID id) { return repo->FindCollectionByRemoteId(Bg(), api::IdString(id)); }
  // Gives 0 when the row is gone or was never created on the service, so a test can compare with 0
  // for "not pushed".
  api::ID RemoteOf(int64_t collection_id) {
    auto c = repo->GetCollectionById(Bg(), db::CollectionId(collection_id));
    if (!c || !c->Collection.RemoteID) return 0;
    return std::stoll(*c->Collection.RemoteID);
  }
  // There are two layers here: the outer result tells whether the setting could be read, the inner
  // optional whether it was ever stored. A failed read is recorded and then looks like an absent
  // cursor.
  std::optional<std::string> Cursor(const char* name) {
    auto v = repo->GetSetting(Bg(), name);
    EXPECT_TRUE(v);
    return v ? *v : std::nullopt;
  }
  // Albums come first because a membership of an album the library doesn't hold is skipped. A
  // failure in the first half leaves the memberships unpulled. An `Error` is true when something
  // failed while a `Result` is true when it succeeded, which is why the tests use ASSERT_FALSE on
  // one and ASSERT_TRUE on the other.
  utils::Error Pull(const utils::ContextPtr& ctx = Bg()) {
    if (utils::Error err = sync->SyncRemoteCollections(ctx, &observer)) return err;
    auto n = sync->SyncRemoteCollectionMedia(ctx, &observer);
    return n ? utils::Error() : n.error();
  }
};

// Each test gets its own temporary folder, fake service and captured log. Devices are added with
// `NewDevice` and share the one fake, so what one pushes another can pull.
class CollectionSyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/vantorelm-collsync-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // Keeps whatever is looked up through this variable inside the test's own folder instead of
    // the user's configuration.
    setenv("XDG_CONFIG_HOME", (dir_ + "/config").c_str(), 1);
    service_ = std::make_unique<FakeCollectionService>(fake_, kApiKey, kDefaultCollectionId);
  }
  void TearDown() override {
    for (auto& d : devices_) {
      // The sync refers to the repo, so it goes before the repo is closed, and the files are
      // deleted only after every library is closed.
      d->sync.reset();
      if (d->repo) (void)d->repo->Close();
    }
    devices_.clear();
    // With an error code remove_all reports a failure instead of throwing out of TearDown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Opens a migrated library in its own folder and gives it the same account as the other devices.
  // The returned reference stays valid when more devices are added, since the vector holds
  // pointers and the Device itself never moves. Names must differ within a test because each one
  // becomes a folder.
  Device& NewDevice(const std::string& name) {
    auto d = std::make_unique<Device>();
    const std::string folder = dir_ + "/" + name;
    fs::create_directories(folder);
    auto db = db::OpenDatabaseConnection(Bg(), folder + "/data.sqlite", logger_, {});
    EXPECT_TRUE(db) << db.error().message();
    EXPECT_FALSE(db->Migrate());
    d->db = *db;
    d->repo = db::NewRepo(d->db, logger_);
    // The index key and the default collection's id are the parts the pulls depend on: the first
    // opens collection keys, the second marks the record that is no album.
    EXPECT_FALSE(d->repo->SetAccount(Bg(), "77", "a@b.c", "A", "B", "st", kApiKey, "en", kIndexKey, Key(2), Key(3),
                                     Key(4), std::to_string(kDefaultCollectionId), 0, 0, 0, {}));
    d->api = api::NewApiClient(api::NewRestClientWithAuthKey(fake_.BaseUrl(), "vantorelm/test", logger_));
    d->api->SetApiKey(kApiKey);
    // Refers to the objects behind the two pointers. Moving `d` into the vector below moves only
    // the outer pointer, so these references stay good.
    d->sync = std::make_unique<CollectionSync>(*d->api, *d->repo, logger_);
    devices_.push_back(std::move(d));
    return *devices_.back();
  }

  // An album as another client would have stored it on the service.
  api::Collection Album(const std::string& name, const crypto::ByteString& key, int16_t version = 1) {
    // The id is left unset; PutCollection returns the one the album is stored under. The record
    // has the two layers the pull has to open in turn: the key under the index key, then the name
    // under that key.
    api::Collection c;
    c.Version = version;
    c.CryKey = Seal(key, kIndexKey);
    c.CryName = Seal(name, key);
    return c;
  }

  // An album on the service with `n` members, all of them media of `device`.
  void BigAlbum(Device& device, int n) {
    const api::ID album = service_->PutCollection(Album("Big", Key(5)));
    // The media must be in the library before memberships are pulled, since a record for an
    // unknown medium is skipped. Ids run from 100000 to 100000 + n - 1, matching the loop below.
    device.SeedManyMedia(100000, n);
    for (int i = 0; i < n; ++i) {
      api::CollectionMedia m;
      m.CollectionId = album;
      m.MediaId = 100000 + i;
      m.Version = 1;
      service_->PutMembership(m);
    }
  }

  std::vector<std::string> Errors() { return handler_->Messages(utils::kLevelError); }
  std::vector<std::string> Warnings() { return handler_->Messages(utils::kLevelWarn); }

  std::string dir_;
  // Declared before `logger_`, which is initialised from it. Errors() and Warnings() read the
  // messages back from here, and tests compare them as whole strings.
  std::shared_ptr<CaptureHandler> handler_ = std::make_shared<CaptureHandler>(utils::kLevelInfo);
  utils::Logger logger_{handler_};
  // Has to outlive `service_`, which is built on it, and the devices, whose clients point at its
  // address; being declared first, it is destroyed last.
  fakeservice::FakeService fake_;
  std::unique_ptr<FakeCollectionService> service_;
  std::vector<std::unique_ptr<Device>> devices_;
};

// Device A makes all the changes locally and pushes, device B only pulls. The second round covers
// a rename, a removal and a delete, and the end checks that neither side echoes what it received.
TEST_F(CollectionSyncTest, TwoDevicesRoundTripAlbumsAndMembershipsWithSealedNamesAndKeys) {
  Device& a = NewDevice("a");
  Device& b = NewDevice("b");
  const std::vector<crypto::ByteString> media_keys = {Key(11), Key(12), Key(13)};
  // Local ids of the same three photos on each device. The libraries number their rows
  // independently, so expectations for B must use `bm`.
  std::vector<int64_t> am, bm;
  for (int i = 0; i < 3; ++i) {
    am.push_back(a.SeedMedia(5001 + i, media_keys[i]));
    bm.push_back(b.SeedMedia(5001 + i, media_keys[i]));
  }
  auto holidays = a.repo->InsertNewCollection(Bg(), "Holidays", Key(21), std::nullopt);
  auto doomed = a.repo->InsertNewCollection(Bg(), "Doomed", Key(22), std::nullopt);
  ASSERT_TRUE(holidays && doomed);
  ASSERT_FALSE(a.repo->AddMediaToCollection(Bg(), db::CollectionId(holidays->ID), db::MediaId(am[0])));
  ASSERT_FALSE(a.repo->AddMediaToCollection(Bg(), db::CollectionId(holidays->ID), db::MediaId(am[1])));
  ASSERT_FALSE(a.repo->AddMediaToCollection(Bg(), db::CollectionId(doomed->ID), db::MediaId(am[2])));
  ASSERT_FALSE(a.repo->UpdateCoverId(Bg(), db::MediaId(am[1]), db::CollectionId(holidays->ID)));

  // One call is enough for albums and members: albums are created first, so their memberships
  // already find a remote id when their stage runs.
  ASSERT_FALSE(a.sync->syncLocalCollectionChanges(Bg()));
  const api::ID h = a.RemoteOf(holidays->ID);
  const api::ID d = a.RemoteOf(doomed->ID);
  ASSERT_NE(h, 0);
  ASSERT_NE(d, 0);
  // The service holds only sealed forms: the key under the index key, the
  // name and each member's media key under the collection key.
  auto stored = service_->FindCollection(h);
  ASSERT_TRUE(stored);
  EXPECT_EQ(Open(stored->CryKey, kIndexKey), Text(Key(21)));
  EXPECT_EQ(Open(stored->CryName, Key(21)), "Holidays");
  EXPECT_THAT(Text(*stored->CryName), ::testing::Not(HasSubstr("Holidays")));
  // The cover was set as local id am[1], the second photo, whose server id is 5001 + 1 = 5002.
  EXPECT_EQ(stored->CoverMediaId, 5002);  // covers travel as server ids
  EXPECT_EQ(service_->FindCollection(d)->CoverMediaId, std::nullopt);
  auto member = service_->FindMembership(h, 5002);
  ASSERT_TRUE(member);
  EXPECT_EQ(Open(member->CryKey, Key(21)), Text(media_keys[1]));
  EXPECT_EQ(a.Count("SELECT COUNT(*) FROM collection WHERE dirty = 1"), 0);
  EXPECT_EQ(a.Count("SELECT COUNT(*) FROM collection_media WHERE dirty = 1"), 0);

  ASSERT_FALSE(b.Pull());
  auto bh = b.ByRemote(h);
  auto bd = b.ByRemote(d);
  ASSERT_TRUE(bh && bd);
  EXPECT_EQ(bh->Name, "Holidays");
  EXPECT_EQ(bh->Key, Key(21));
  EXPECT_EQ(bd->Name, "Doomed");
  EXPECT_EQ(bh->Dirty, 0);
  // The server id 5002 is turned back into B's own row id for that photo.
  EXPECT_EQ(bh->CoverMediaID, bm[1]);
  EXPECT_EQ(bd->CoverMediaID, std::nullopt);
  EXPECT_TRUE(b.repo->IsMediaInCollection(Bg(), db::CollectionId(bh->ID), db::MediaId(bm[0])));
  EXPECT_TRUE(b.repo->IsMediaInCollection(Bg(), db::CollectionId(bh->ID), db::MediaId(bm[1])));
  EXPECT_TRUE(b.repo->IsMediaInCollection(Bg(), db::CollectionId(bd->ID), db::MediaId(bm[2])));
  // Two albums and three members make five events. Only the set is checked, because the order of
  // records within a page is not the point here.
  EXPECT_THAT(b.observer.Take(),
              UnorderedElementsAre(fmt::format("created {}", bh->ID), fmt::format("created {}", bd->ID),
                                   fmt::format("added {} {}", bh->ID, bm[0]), fmt::format("added {} {}", bh->ID, bm[1]),
                                   fmt::format("added {} {}", bd->ID, bm[2])));

  // A renames one album, takes a photo out of it and deletes the other.
  ASSERT_FALSE(a.repo->SetCollectionName(Bg(), "Summer", db::CollectionId(holidays->ID)));
  ASSERT_FALSE(a.repo->RemoveMediaFromCollection(Bg(), db::CollectionId(holidays->ID), db::MediaId(am[1])));
  // Read again because the row returned by the insert is from before the push and doesn't carry
  // the remote id.
  auto doomed_row = a.repo->GetCollectionById(Bg(), db::CollectionId(doomed->ID));
  ASSERT_TRUE(doomed_row);
  ASSERT_FALSE(a.repo->DeleteCollection(Bg(), doomed_row->Collection));
  ASSERT_FALSE(a.sync->syncLocalCollectionChanges(Bg()));
  EXPECT_FALSE(a.repo->GetCollectionById(Bg(), db::CollectionId(doomed->ID)));
  // The service keeps a deleted album as a record with Status 1; that is how the next pull on B
  // learns of the delete. Memberships work the same way.
  EXPECT_EQ(service_->FindCollection(d)->Status, 1);
  EXPECT_EQ(service_->FindMembership(h, 5002)->record.Status, 1);

  ASSERT_FALSE(b.Pull());
  bh = b.ByRemote(h);
  ASSERT_TRUE(bh);
  EXPECT_EQ(bh->Name, "Summer");
  EXPECT_FALSE(b.ByRemote(d));
  EXPECT_TRUE(b.repo->IsMediaInCollection(Bg(), db::CollectionId(bh->ID), db::MediaId(bm[0])));
  // A membership removed remotely stays in the library as a row with State 1. It is clean, so B
  // doesn't push the removal back.
  auto removed = b.repo->GetCollectionMedia(Bg(), db::CollectionId(bh->ID), db::MediaId(bm[1]));
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->State, 1);
  EXPECT_EQ(removed->Dirty, 0);
  // The order is checked this time: album events come before membership events because `Pull` runs
  // the album half first. The member of the deleted album brings no "removed" event of its own.
  EXPECT_THAT(b.observer.Take(), ElementsAre(fmt::format("deleted {}", bd->ID), fmt::format("updated {}", bh->ID),
                                             fmt::format("removed {} {}", bh->ID, bm[1])));

  // What B pulled is not sent back: its push makes no request at all.
  fake_.ClearJournal();
  ASSERT_FALSE(b.sync->syncLocalCollectionChanges(Bg()));
  EXPECT_TRUE(fake_.Requests().empty());

  // A takes in its own changes without any change to its library.
  ASSERT_FALSE(a.Pull());
  EXPECT_EQ(a.repo->GetCollectionById(Bg(), db::CollectionId(holidays->ID))->Collection.Name, "Summer");
  EXPECT_EQ(a.Count("SELECT COUNT(*) FROM collection_media WHERE dirty = 1"), 0);
  EXPECT_EQ(a.Count("SELECT COUNT(*) FROM collection"), 1);
}

// An album whose cover's upload was created but never confirmed: the service
// would refuse a cover it holds no confirmed medium for.
TEST_F(CollectionSyncTest, AnAlbumTakesItsCoverOnlyOnceTheCoverIsConfirmed) {
  Device& a = NewDevice("a");
  auto local = a.repo->InsertNotImported(Bg(), dir_ + "/cover.jpg", utils::Time::Now(), 0, -5, "", {});
  ASSERT_TRUE(local) << local.error().message();
  // From here the item has a server id and a key although its upload isn't confirmed. Having a
  // server id is therefore not enough for it to be sent as a cover.
  ASSERT_FALSE(a.repo->SetPendingUpload(Bg(), local->ID, "5009", Key(31)));
  auto album = a.repo->InsertNewCollection(Bg(), "Trip", Key(32), std::nullopt);
  ASSERT_TRUE(album);
  ASSERT_FALSE(a.repo->AddMediaToCollection(Bg(), db::CollectionId(album->ID), db::MediaId(local->ID)));
  ASSERT_FALSE(a.repo->UpdateCoverId(Bg(), db::MediaId(local->ID), db::CollectionId(album->ID)));

  ASSERT_FALSE(a.sync->syncLocalCollectionChanges(Bg()));
  const api::ID remote = a.RemoteOf(album->ID);
  ASSERT_NE(remote, 0);
  EXPECT_EQ(service_->FindCollection(remote)->CoverMediaId, std::nullopt);

  // Confirmed later: the album is pushed again with its cover.
  db::RemoteMediaInfo info;
  info.RemoteID = "5009";
  info.FileName = "cover.jpg";
  info.Key = Key(31);
  info.State = 1;
  info.UpdatedAt = utils::Time::Now();
  ASSERT_FALSE(a.repo->SetRemoteMediaInfo(Bg(), info, local->ID));
  // The first push left the album clean, so confirming the medium alone would never send the
  // cover. The mark makes the next run push the album as an update.
  ASSERT_FALSE(a.repo->MarkCollectionsDirtyByCoverMedia(Bg(), db::MediaId(local->ID)));
  ASSERT_FALSE(a.sync->syncLocalCollectionChanges(Bg()));
  EXPECT_EQ(service_->FindCollection(remote)->CoverMediaId, 5009);
}

TEST_F(CollectionSyncTest, CollectionPullTakesOnePageOfTwoThousandPerRunAndStoresItWhole) {
  Device& b = NewDevice("b");
  // Seeds repeat after 200 albums, which is harmless because each record is opened on its own.
  // With the default collection the service lists 2501 records: one page of 2000 and one of 501.
  for (int i = 0; i < 2500; ++i) service_->PutCollection(Album(fmt::format("album {}", i), Key(i % 200)));
  // A failure while the first page is written leaves nothing of it.
  b.Exec("CREATE TRIGGER refuse BEFORE INSERT ON collection WHEN NEW.name = 'album 1500' "
         "BEGIN SELECT RAISE(ABORT, 'injected'); END");
  std::vector<int32_t> progress;
  auto record = [&](int32_t n) { progress.push_back(n); };
  // Rows, cursor, events and progress are checked together, because events and progress may come
  // only after the commit.
  EXPECT_TRUE(b.sync->SyncRemoteCollections(Bg(), &b.observer, record));
  EXPECT_EQ(b.Count("SELECT COUNT(*) FROM collection"), 0);
  EXPECT_EQ(b.Cursor(kRemoteCollectionCursor), std::nullopt);
  EXPECT_TRUE(b.observer.Take().empty());
  EXPECT_TRUE(progress.empty());

  // The page of 2000 holds the default collection too, which is no album.
  b.Exec("DROP TRIGGER refuse");
  ASSERT_FALSE(b.sync->SyncRemoteCollections(Bg(), &b.observer, record));
  EXPECT_EQ(b.Count("SELECT COUNT(*) FROM collection"), 1999);
  EXPECT_EQ(b.observer.Take().size(), 1999u);
  // This pull reports once per inserted album with a running count, so 1999 calls end in the value
  // 1999. The membership pull reports once per page instead.
  ASSERT_EQ(progress.size(), 1999u);
  EXPECT_EQ(progress.back(), 1999);
  const auto first_cursor = b.Cursor(kRemoteCollectionCursor);
  ASSERT_TRUE(first_cursor);

  progress.clear();
  ASSERT_FALSE(b.sync->SyncRemoteCollections(Bg(), &b.observer, record));
  EXPECT_EQ(b.Count("SELECT COUNT(*) FROM collection"), 2500);
  EXPECT_EQ(b.Count("SELECT COUNT(DISTINCT remote_id) FROM collection"), 2500);
  EXPECT_EQ(b.observer.Take().size(), 501u);
  // The count starts again with each run: this run gives 501, not 2500.
  EXPECT_EQ(progress.back(), 501);
  auto requests = fake_.RequestsTo("GET", "/api/v1/sync/collection");
  // The refused attempt, the first page and the second page. The failed run left no cursor, so the
  // second request asked for the first page again.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(fakeservice::QueryValue(requests[2].query, "cursor"), *first_cursor);
  EXPECT_EQ(fakeservice::QueryValue(requests[2].query, "count"), "2000");
}

TEST_F(CollectionSyncTest, MembershipPullInterruptedMidPageStoresEveryRecordOnceOnRerun) {
  Device& b = NewDevice("b");
  // Gives a full page of 2000 and a second one of 500.
  BigAlbum(b, 2500);
  ASSERT_FALSE(b.sync->SyncRemoteCollections(Bg(), &b.observer));
  b.observer.Take();
  // The write of a record of the second page fails: the first page stays
  // with its cursor, nothing of the second is kept.
  b.Exec("CREATE TRIGGER refuse BEFORE INSERT ON collection_media WHEN NEW.media_id = "
         "(SELECT id FROM media WHERE remote_id = '102300') BEGIN SELECT RAISE(ABORT, 'injected'); END");
  auto failed = b.sync->SyncRemoteCollectionMedia(Bg(), &b.observer);
  // The result is an error although page one is stored, so the caller doesn't learn from it how
  // many records were kept.
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().message(), HasSubstr("injected"));
  EXPECT_EQ(b.Count("SELECT COUNT(*) FROM collection_media"), 2000);
  // Page one's events were delivered before page two failed. They must not come again, which the
  // 500 events of the rerun confirm.
  EXPECT_EQ(b.observer.Take().size(), 2000u);
  const auto page_one = b.Cursor(kRemoteCollectionMediaCursor);
  ASSERT_TRUE(page_one);

  b.Exec("DROP TRIGGER refuse");
  std::vector<int32_t> progress;
  auto n = b.sync->SyncRemoteCollectionMedia(Bg(), &b.observer, [&](int32_t v) { progress.push_back(v); });
  ASSERT_TRUE(n) << n.error().message();
  // The result and the progress cover this run only: one page, hence one report of 500.
  EXPECT_EQ(*n, 500);
  EXPECT_THAT(progress, ElementsAre(500));
  EXPECT_EQ(b.Count("SELECT COUNT(*) FROM collection_media WHERE state = 0 AND dirty = 0"), 2500);
  EXPECT_EQ(b.observer.Take().size(), 500u);
  auto requests = fake_.RequestsTo("GET", "/api/v1/sync/collection/media");
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(fakeservice::QueryValue(requests[2].query, "cursor"), *page_one);
}

TEST_F(CollectionSyncTest, MembershipPullCancelledBetweenPagesGoesOnFromTheStoredCursor) {
  Device& b = NewDevice("b");
  BigAlbum(b, 2100);
  // Passing no observer keeps the album's "created" event out of the recorder, so the total at the
  // end counts members only.
  ASSERT_FALSE(b.sync->SyncRemoteCollections(Bg(), nullptr));
  auto [ctx, cancel] = utils::WithCancel(Bg());
  // The first progress report comes after the first page is stored.
  auto n = b.sync->SyncRemoteCollectionMedia(ctx, &b.observer, [&](int32_t) { cancel(); });
  ASSERT_FALSE(n);
  EXPECT_EQ(b.Count("SELECT COUNT(*) FROM collection_media"), 2000);
  n = b.sync->SyncRemoteCollectionMedia(Bg(), &b.observer);
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 100);
  EXPECT_EQ(b.Count("SELECT COUNT(*) FROM collection_media"), 2100);
  // 2000 events from the cancelled run and 100 from the second: each member is announced once
  // across both.
  EXPECT_EQ(b.observer.Take().size(), 2100u);
}

TEST_F(CollectionSyncTest, TwoPullsAtOnceStoreEachRecordOnce) {
  Device& b = NewDevice("b");
  BigAlbum(b, 300);
  for (int i = 0; i < 300; ++i) service_->PutCollection(Album(fmt::format("album {}", i), Key(i % 100)));
  // Both threads use the same sync object, library and observer. Which of them stores a given
  // record is open, so only totals are checked below.
  auto pull = [&] { EXPECT_FALSE(b.Pull()); };
  std::thread other(pull);
  pull();
  other.join();
  // The 300 albums and "Big". With the 300 members that makes the 601 events expected at the end.
  EXPECT_EQ(b.Count("SELECT COUNT(*) FROM collection"), 301);
  EXPECT_EQ(b.Count("SELECT COUNT(*) FROM collection_media"), 300);
  // Each pull decides inside its own transaction, so no insert is announced twice.
  EXPECT_EQ(b.observer.Take().size(), 601u);
}

TEST_F(CollectionSyncTest, RecordsThatDoNotOpenAreCountedFailedAndTheCursorMovesOn) {
  struct Case {
    const char* name;
    // Damages one part of an otherwise good record, so each case fails at one step: opening the
    // key, checking its length, or opening the name.
    std::function<void(api::Collection&)> spoil;
  };
  const std::vector<Case> cases = {
      {"key not sealed", [](api::Collection& c) { c.CryKey = crypto::ByteString(40, 7); }},
      {"key sealed with another index key", [](api::Collection& c) { c.CryKey = Seal(Key(9), Key(99)); }},
      {"key of 16 bytes", [](api::Collection& c) { c.CryKey = Seal(Key(9, 16), kIndexKey); }},
      {"name sealed with another key", [](api::Collection& c) { c.CryName = Seal("x", Key(98)); }},
  };
  Device& b = NewDevice("b");
  // Good albums stand before and behind the bad ones, which shows that the pull neither stops at a
  // bad record nor drops those already handled.
  const api::ID first = service_->PutCollection(Album("first", Key(6)));
  for (const Case& c : cases) {
    api::Collection bad = Album(c.name, Key(9));
    c.spoil(bad);
    service_->PutCollection(bad);
  }
  const api::ID last = service_->PutCollection(Album("last", Key(7)));

  ASSERT_FALSE(b.sync->SyncRemoteCollections(Bg(), &b.observer));
  EXPECT_EQ(b.ByRemote(first)->Name, "first");
  EXPECT_EQ(b.ByRemote(last)->Name, "last");
  EXPECT_EQ(b.Count("SELECT COUNT(*) FROM collection"), 2);
  EXPECT_EQ(b.Count("SELECT COUNT(*) FROM collection WHERE remote_id = '4242'"), 0);
  int skipped = 0;
  // A match adds 1 and anything else 0. Each of the four bad records has to be logged once with
  // the same message, whichever step failed.
  for (const auto& m : Errors()) skipped += m == "skipping collection that can't be opened";
  EXPECT_EQ(skipped, static_cast<int>(cases.size()));

  // The next run asks from behind the bad records and gets nothing again.
  ASSERT_FALSE(b.sync->SyncRemoteCollections(Bg(), &b.observer));
  auto requests = fake_.RequestsTo("GET", "/api/v1/sync/collection");
  ASSERT_EQ(requests.size(), 2u);
  // The cursor is read after the second run and still equals what that run asked with, so an empty
  // page leaves it where it was.
  EXPECT_EQ(fakeservice::QueryValue(requests[1].query, "cursor"), *b.Cursor(kRemoteCollectionCursor));
  EXPECT_EQ(b.observer.Take().size(), 2u);

  // Without an index key nothing could open: the pull fails and keeps its cursor.
  const auto cursor = b.Cursor(kRemoteCollectionCursor);
  ASSERT_FALSE(b.repo->SetSetting(Bg(), "indexKey", ""));
  // Leaves something new to fetch, so the failure below comes with a record waiting behind the
  // kept cursor.
  service_->PutCollection(Album("later", Key(8)));
  utils::Error no_key = b.sync->SyncRemoteCollections(Bg(), &b.observer);
  ASSERT_TRUE(no_key);
  EXPECT_EQ(no_key.message(), "could not get index key");
  EXPECT_EQ(b.Cursor(kRemoteCollectionCursor), cursor);
}

TEST_F(CollectionSyncTest, RecordsThatCannotBeReadAreLeftBehindInBothFeeds) {
  Device& b = NewDevice("b");
  b.SeedMedia(5001, Key(11));
  b.SeedMedia(5003, Key(13));
  api::Collection good = Album("Readable", Key(5));
  // Set by hand because this record never goes through PutCollection, which would give it an id.
  good.Id = 8100;
  auto good_json = api::EncodeJson(good);
  ASSERT_TRUE(good_json);
  // A version beyond 16 bits and an id that is no number can't be read.
  service_->FailNext(FakeCollectionService::Route::kSyncCollections,
                     {Answer{200, fmt::format(R"({{"nextCursor":"c50","hasNext":false,"result":[)"
                                              R"({{"i":"8101","v":70000}},{},{{"i":"x"}}]}})",
                                              *good_json)}});
  ASSERT_FALSE(b.sync->SyncRemoteCollections(Bg(), &b.observer));
  EXPECT_EQ(b.ByRemote(8100)->Name, "Readable");
  EXPECT_EQ(b.Count("SELECT COUNT(*) FROM collection"), 1);
  EXPECT_EQ(b.Cursor(kRemoteCollectionCursor), "c50");

  // Two of the four records are good: 5001 and the last one for 5003. The version 99999 is beyond
  // 16 bits and the status "zero" is no number, so both are dropped while reading. Medium 5002
  // isn't in the library either, but its record is reported as unreadable because it never gets as
  // far as that lookup.
  service_->FailNext(FakeCollectionService::Route::kSyncCollectionMedia,
                     {Answer{200, R"({"nextCursor":"c60","hasNext":false,"result":[)"
                                  R"({"i":"5001","c":"8100","v":1},{"i":"5002","c":"8100","v":99999},)"
                                  R"({"i":"5003","c":"8100","s":"zero"},{"i":"5003","c":"8100","v":2}]})"}});
  auto n = b.sync->SyncRemoteCollectionMedia(Bg(), &b.observer);
  ASSERT_TRUE(n) << n.error().message();
  // Counts the records received, readable or not; only two of them are stored.
  EXPECT_EQ(*n, 4);
  EXPECT_EQ(b.Count("SELECT COUNT(*) FROM collection_media WHERE state = 0"), 2);
  EXPECT_EQ(b.Cursor(kRemoteCollectionMediaCursor), "c60");
  int unreadable = 0;
  for (const auto& m : Errors()) {
    unreadable += m == "skipping collection record that can't be read" ||
                  m == "skipping collection media record that can't be read";
  }
  // Two from the collection page and two from the membership page.
  EXPECT_EQ(unreadable, 4);

  // A page whose envelope can't be read stores nothing and keeps the cursor.
  service_->FailNext(FakeCollectionService::Route::kSyncCollections, {Answer{200, R"({"hasNext":"no"})"}});
  EXPECT_TRUE(b.sync->SyncRemoteCollections(Bg(), &b.observer));
  EXPECT_EQ(b.Cursor(kRemoteCollectionCursor), "c50");
}

// A page is read by the quick parser first and by the full reading where
// that one doesn't take it; both find the same records: the "result" member
// by any casing, the last of repeated members, a null list, and a text
// with more after its object (which only the full reading takes).
TEST_F(CollectionSyncTest, PagesReadTheSameWhicheverParserTakesThem) {
  Device& b = NewDevice("b");
  api::Collection album = Album("Readable", Key(5));
  album.Id = 8200;
  auto album_json = api::EncodeJson(album);
  ASSERT_TRUE(album_json);
  // Puts album 8200 into the library first, because memberships of an unknown album would be
  // skipped whichever parser read them.
  service_->FailNext(FakeCollectionService::Route::kSyncCollections,
                     {Answer{200, fmt::format(R"({{"nextCursor":"c1","hasNext":false,"result":[{}]}})", *album_json)}});
  ASSERT_FALSE(b.sync->SyncRemoteCollections(Bg(), &b.observer));
  struct Case {
    const char* name;
    const char* body;  // "{m}" stands for the case's own membership record
    // Whether the case's medium ends up as a member. It is false for the null list, which reads as
    // an empty page and still moves the cursor.
    bool stored;
  };
  const Case cases[] = {
      {"plain", R"({"nextCursor":"d","hasNext":false,"result":[{m}]})", true},
      {"other casing", R"({"nextCursor":"d","hasNext":false,"RESULT":[{m}]})", true},
      {"repeated member", R"({"nextCursor":"d","hasNext":false,"result":[],"result":[{m}]})", true},
      {"null list", R"({"nextCursor":"d","hasNext":false,"result":null})", false},
      {"more after the object", R"({"nextCursor":"d","hasNext":false,"result":[{m}]} trailing)", true},
  };
  api::ID media = 7100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has its own medium, 7101 to 7105, so a row stored by an earlier case can't make a
    // later one pass.
    ++media;
    const int64_t local = b.SeedMedia(media, Key(static_cast<uint8_t>(media % 50)));
    std::string body = c.body;
    const std::string record = fmt::format(R"({{"i":"{}","c":"8200","v":1}})", media);
    // The null list has no place for a record, so the marker may be missing. Its three characters,
    // braces included, are replaced by the whole record.
    if (auto at = body.find("{m}"); at != std::string::npos) body.replace(at, 3, record);
    const std::string cursor = fmt::format("c-{}", media);
    // Swaps the placeholder for a cursor of the case's own, such as "c-7101". Finding that value
    // stored proves that this very page was taken and not an earlier one.
    body.replace(body.find("\"d\""), 3, "\"" + cursor + "\"");
    service_->FailNext(FakeCollectionService::Route::kSyncCollectionMedia, {Answer{200, body}});
    auto n = b.sync->SyncRemoteCollectionMedia(Bg(), &b.observer);
    ASSERT_TRUE(n) << n.error().message();
    EXPECT_EQ(b.Cursor(kRemoteCollectionMediaCursor), cursor);
    EXPECT_EQ(b.Count(fmt::format("SELECT COUNT(*) FROM collection_media WHERE media_id = {} AND state = 0", local)),
              c.stored ? 1 : 0);
  }
}

TEST_F(CollectionSyncTest, MembershipPullDecidesByWhatTheLibraryHolds) {
  Device& b = NewDevice("b");
  const api::ID album = service_->PutCollection(Album("Album", Key(5)));
  const int64_t kept = b.SeedMedia(6001, Key(31));
  const int64_t gone = b.SeedMedia(6002, Key(32));
  const int64_t fresh_removal = b.SeedMedia(6003, Key(33));
  ASSERT_FALSE(b.sync->SyncRemoteCollections(Bg(), nullptr));
  const int64_t local = b.ByRemote(album)->ID;
  // These two are added and pushed, so before the pull they are clean member rows at the service's
  // side too. Medium 6003 is left without any membership row.
  ASSERT_FALSE(b.repo->AddMediaToCollection(Bg(), db::CollectionId(local), db::MediaId(kept)));
  ASSERT_FALSE(b.repo->AddMediaToCollection(Bg(), db::CollectionId(local), db::MediaId(gone)));
  ASSERT_FALSE(b.sync->syncLocalCollectionChanges(Bg()));
  // Writes a membership as another client would have left it. A pair the service already holds is
  // replaced, not listed twice: the two pushed pairs are among the seven records counted below.
  auto put = [&](api::ID collection, api::ID media, int status) {
    api::CollectionMedia m;
    m.CollectionId = collection;
    m.MediaId = media;
    m.Status = status;
    m.Version = 3;
    service_->PutMembership(m);
  };
  put(album, 6001, 0);                  // known member: stored clean, no event
  put(album, 6002, 1);                  // removed remotely
  put(album, 6003, 1);                  // removal of a pair never seen
  put(kDefaultCollectionId, 6001, 0);   // the default collection is no album
  put(777, 6001, 0);                    // unknown album
  put(album, 999, 0);                   // unknown medium
  put(777, 999, 1);                     // unknown, not a member: silent
  auto n = b.sync->SyncRemoteCollectionMedia(Bg(), &b.observer);
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 7);
  // The pair never seen before is reported as removed as well, and it gets a row with State 1.
  EXPECT_THAT(b.observer.Take(), ElementsAre(fmt::format("removed {} {}", local, gone),
                                             fmt::format("removed {} {}", local, fresh_removal)));
  EXPECT_EQ(b.Count("SELECT COUNT(*) FROM collection_media WHERE dirty = 1"), 0);
  EXPECT_EQ(b.Count("SELECT COUNT(*) FROM collection_media WHERE state = 1"), 2);
  // Version 3 reaches the rows for 6001, 6002 and 6003. The other four records write nothing.
  EXPECT_EQ(b.Count("SELECT COUNT(*) FROM collection_media WHERE version = 3"), 3);
  // An addition that can't be matched is logged with what is missing. The default collection's
  // record and the removal of an unknown pair are passed over without an error.
  EXPECT_THAT(Errors(), UnorderedElementsAre("received unknown cmk-pair because collection is missing",
                                             "received unknown cmk-pair because media is missing"));
  fake_.ClearJournal();
  ASSERT_FALSE(b.sync->syncLocalCollectionChanges(Bg()));
  EXPECT_TRUE(fake_.Requests().empty());
}

TEST_F(CollectionSyncTest, MembershipPullKeepsAnUnpushedLocalChangeThatDisagrees) {
  struct Case {
    const char* name;
    bool local_member;   // the local, not yet pushed, state
    int remote_status;   // what the pull brings
    int64_t want_dirty;  // after the pull
    const char* want_push;  // the request the next push sends, empty: none
  };
  // All four combinations of an unpushed local state and a remote one. Where they disagree the
  // local change keeps its mark and the next push carries it to the service; where they agree the
  // mark is cleared and nothing is left to send.
  const std::vector<Case> cases = {
      {"added here, removed there", true, 1, 1, "POST"},
      {"removed here, member there", false, 0, 1, "DELETE"},
      {"added here and there", true, 0, 0, ""},
      {"removed here and there", false, 1, 0, ""},
  };
  api::ID next_media = 7001;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Device& b = NewDevice(fmt::format("d{}", next_media));
    const api::ID album = service_->PutCollection(Album("Album", Key(5)));
    const api::ID remote_media = next_media++;
    const int64_t media = b.SeedMedia(remote_media, Key(41));
    ASSERT_FALSE(b.sync->SyncRemoteCollections(Bg(), nullptr));
    // Takes the membership feed to its present end, past the records that earlier cases left on
    // the shared service, so the pull under test starts behind them.
    ASSERT_TRUE(b.sync->SyncRemoteCollectionMedia(Bg(), nullptr));
    const db::CollectionId local(b.ByRemote(album)->ID);
    // Made after this run's push, so still dirty when the pull comes.
    ASSERT_FALSE(b.repo->AddMediaToCollection(Bg(), local, db::MediaId(media)));
    if (!c.local_member) {
      // The addition is pushed first so that the removal starts from a clean member. The removal
      // is then the one unpushed change when the pull comes.
      ASSERT_FALSE(b.sync->syncLocalCollectionChanges(Bg()));
      ASSERT_FALSE(b.repo->RemoveMediaFromCollection(Bg(), local, db::MediaId(media)));
    }
    api::CollectionMedia m;
    m.CollectionId = album;
    m.MediaId = remote_media;
    m.Status = c.remote_status;
    m.Version = 4;
    service_->PutMembership(m);
    auto n = b.sync->SyncRemoteCollectionMedia(Bg(), &b.observer);
    ASSERT_TRUE(n) << n.error().message();
    auto row = b.repo->GetCollectionMedia(Bg(), local, db::MediaId(media));
    ASSERT_TRUE(row);
    // The pull never turns the local state around in these cases: it either agrees with it already
    // or has to give way to it.
    EXPECT_EQ(row->State, c.local_member ? 0 : 1);
    EXPECT_EQ(row->Dirty, c.want_dirty);
    // A remote change that isn't applied must not be announced.
    if (c.want_dirty == 1) EXPECT_THAT(b.observer.Take(), ::testing::IsEmpty());
    b.observer.Take();

    fake_.ClearJournal();
    ASSERT_FALSE(b.sync->syncLocalCollectionChanges(Bg()));
    if (std::string(c.want_push).empty()) {
      EXPECT_TRUE(fake_.Requests().empty());
      continue;
    }
    EXPECT_EQ(fake_.RequestsTo(c.want_push, "/api/v1/collection/media").size(), 1u);
    // The local change wins on the service too. In the first case the pull brought Status 1, the
    // row stayed a member, and the POST sets the service back to 0.
    EXPECT_EQ(service_->FindMembership(album, remote_media)->record.Status, c.local_member ? 0 : 1);
    EXPECT_EQ(b.repo->GetCollectionMedia(Bg(), local, db::MediaId(media))->Dirty, 0);
  }
}

TEST_F(CollectionSyncTest, RemoteVersionChangeReplacesUnpushedRenameButNotAPendingDelete) {
  Device& b = NewDevice("b");
  const api::ID renamed = service_->PutCollection(Album("Old", Key(5)));
  const api::ID deleted = service_->PutCollection(Album("Gone", Key(6)));
  const api::ID same = service_->PutCollection(Album("Same", Key(7)));
  ASSERT_FALSE(b.sync->SyncRemoteCollections(Bg(), nullptr));
  // Looks the row up anew at each use, so the checks below see its state after the pull.
  auto row = [&](api::ID id) { return *b.ByRemote(id); };
  ASSERT_FALSE(b.repo->SetCollectionName(Bg(), "Local rename", db::CollectionId(row(renamed).ID)));
  ASSERT_FALSE(b.repo->SetCollectionName(Bg(), "Kept rename", db::CollectionId(row(same).ID)));
  ASSERT_FALSE(b.repo->DeleteCollection(Bg(), row(deleted)));

  api::Collection r = *service_->FindCollection(renamed);
  // Sealed with the album's existing key, since the record's sealed key is left as it was.
  r.CryName = Seal("Remote name", Key(5));
  // The higher version is what makes the pull replace the row. "Same" is listed again with its old
  // version, so there the local rename stays and stays dirty.
  r.Version = 2;
  service_->PutCollection(r);
  api::Collection d = *service_->FindCollection(deleted);
  d.CryName = Seal("Remote name too", Key(6));
  d.Version = 2;
  service_->PutCollection(d);
  service_->PutCollection(*service_->FindCollection(same));  // listed again, same version
  ASSERT_FALSE(b.sync->SyncRemoteCollections(Bg(), &b.observer));

  EXPECT_EQ(row(renamed).Name, "Remote name");
  EXPECT_EQ(row(renamed).Version, 2);
  EXPECT_EQ(row(renamed).Dirty, 0);
  EXPECT_EQ(row(same).Name, "Kept rename");
  EXPECT_EQ(row(same).Dirty, 1);
  // Version 2 arrives for this album too, but a row waiting for its delete is left alone and no
  // event is sent. Taking the record over would lose the user's delete.
  EXPECT_EQ(row(deleted).State, 1);
  EXPECT_EQ(row(deleted).Dirty, 1);
  EXPECT_THAT(b.observer.Take(), ElementsAre(fmt::format("updated {}", row(renamed).ID)));

  // The pending delete still reaches the service.
  ASSERT_FALSE(b.sync->syncLocalCollectionChanges(Bg()));
  EXPECT_EQ(service_->FindCollection(deleted)->Status, 1);
  EXPECT_FALSE(b.ByRemote(deleted));
}

TEST_F(CollectionSyncTest, OneAlbumThatFailsDoesNotHoldBackTheOthers) {
  Device& a = NewDevice("a");
  const int64_t media = a.SeedMedia(5001, Key(11));
  auto empty = a.repo->InsertNewCollection(Bg(), "", Key(21), std::nullopt);
  auto good = a.repo->InsertNewCollection(Bg(), "Good", Key(22), std::nullopt);
  ASSERT_TRUE(empty && good);
  // The same photo goes into both albums, so only the missing remote id of the unnamed album can
  // hold its membership back.
  ASSERT_FALSE(a.repo->AddMediaToCollection(Bg(), db::CollectionId(empty->ID), db::MediaId(media)));
  ASSERT_FALSE(a.repo->AddMediaToCollection(Bg(), db::CollectionId(good->ID), db::MediaId(media)));

  // The second run shows that the failure comes back each time while the good album, now clean,
  // isn't created again.
  for (int run = 0; run < 2; ++run) {
    utils::Error err = a.sync->syncLocalCollectionChanges(Bg());
    ASSERT_TRUE(err);
    // The title is empty, which gives the odd "title: : " before the cause.
    EXPECT_THAT(err.message(), HasSubstr(fmt::format("failed to create remote collection id:{}, title: : "
                                                     "must not encrypt empty data",
                                                     empty->ID)));
  }
  const api::ID g = a.RemoteOf(good->ID);
  ASSERT_NE(g, 0);
  EXPECT_TRUE(service_->FindMembership(g, 5001));
  EXPECT_EQ(a.RemoteOf(empty->ID), 0);
  EXPECT_EQ(a.Count("SELECT COUNT(*) FROM collection WHERE dirty = 1"), 1);
  // The membership of the album that isn't on the service waits for it.
  EXPECT_EQ(a.repo->GetCollectionMedia(Bg(), db::CollectionId(empty->ID), db::MediaId(media))->Dirty, 1);
  // The album without a name is refused before anything is sent.
  EXPECT_EQ(fake_.RequestsTo("POST", "/api/v1/collection").size(), 1u);
}

TEST_F(CollectionSyncTest, DeletedAlbumsAreDeletedOrLeftOnTheService) {
  Device& a = NewDevice("a");
  const api::ID own = service_->PutCollection(Album("Own", Key(5)));
  ASSERT_FALSE(a.sync->SyncRemoteCollections(Bg(), nullptr));
  // The share inserted below refers to user 5, so that row is put in first.
  ASSERT_TRUE(a.repo->InsertUser(Bg(), 5, "Ann", "Lee"));
  // Stored under server id 8080, the id later found among the shares left. Deleting a received
  // share leaves it on the service, while deleting an own album deletes it there.
  auto share = a.repo->InsertReceivedShare(Bg(), "Shared", "8080", "3030", std::nullopt, Key(6), utils::Time::Now(),
                                           1, false, 5, 0, std::nullopt);
  ASSERT_TRUE(share) << share.error().message();
  ASSERT_FALSE(a.repo->DeleteCollection(Bg(), *a.ByRemote(own)));
  ASSERT_FALSE(a.repo->DeleteCollection(Bg(), *share));

  // Refuses the delete of the own album once. Leaving a share goes by another route and isn't
  // touched by this.
  service_->FailNext(FakeCollectionService::Route::kDelete, {Answer{503, "down", "text/plain"}});
  utils::Error err = a.sync->syncLocalCollectionChanges(Bg());
  ASSERT_TRUE(err);
  EXPECT_THAT(err.message(), HasSubstr(fmt::format("failed to delete remote collection id:{}, remoteId: {}, title: Own",
                                                   a.ByRemote(own)->ID, own)));
  // The share was left all the same; the album waits for the next run.
  EXPECT_THAT(service_->LeftShares(), ElementsAre(8080));
  EXPECT_FALSE(a.ByRemote(8080));
  // The row must stay while its delete hasn't gone through, as it is the only record of what is
  // still to be sent.
  EXPECT_TRUE(a.ByRemote(own));

  ASSERT_FALSE(a.sync->syncLocalCollectionChanges(Bg()));
  EXPECT_FALSE(a.ByRemote(own));
  EXPECT_EQ(service_->FindCollection(own)->Status, 1);
  // Still a single entry: the share's row went away with the first run, so the second had nothing
  // to leave.
  EXPECT_THAT(service_->LeftShares(), ElementsAre(8080));
}

TEST_F(CollectionSyncTest, MembershipAdditionsGoInBatchesAndAFailedBatchStaysDirty) {
  Device& a = NewDevice("a");
  auto album = a.repo->InsertNewCollection(Bg(), "Many", Key(21), std::nullopt);
  ASSERT_TRUE(album);
  // Puts the album on the service beforehand, so the push under test has nothing but memberships
  // to send.
  ASSERT_FALSE(a.sync->syncLocalCollectionChanges(Bg()));
  a.SeedManyMedia(100000, 2500);
  // Has a server id but no key. No sealed media key can be made for it, so its membership has to
  // wait, and waiting doesn't count as a failure.
  const int64_t keyless = a.SeedMedia(9999, {});
  // Adds every medium in the library to the album: the 2500 seeded ones and the one without a key,
  // 2501 dirty rows.
  a.Exec(fmt::format("INSERT INTO collection_media (collection_id, media_id, updated_at, dirty) "
                     "SELECT {}, id, '2026-01-01 00:00:00+00:00', 1 FROM media",
                     album->ID));
  // The last argument lets two requests through before the 503, so the third batch is the one
  // refused.
  service_->FailNext(FakeCollectionService::Route::kAddMedia, {Answer{503, "down", "text/plain"}}, 2);

  utils::Error err = a.sync->syncLocalCollectionChanges(Bg());
  ASSERT_TRUE(err);
  auto sent = fake_.RequestsTo("POST", "/api/v1/collection/media");
  ASSERT_EQ(sent.size(), 3u);
  std::vector<size_t> sizes;
  for (const auto& r : sent) sizes.push_back(nlohmann::json::parse(r.body).size());
  EXPECT_THAT(sizes, ElementsAre(1000, 1000, 500));
  EXPECT_EQ(a.Count("SELECT COUNT(*) FROM collection_media WHERE dirty = 0"), 2000);
  // The 500 rows of the refused batch and the one without a key. The 2000 accepted before stay
  // clean, so a retry doesn't send them again.
  EXPECT_EQ(a.Count("SELECT COUNT(*) FROM collection_media WHERE dirty = 1"), 501);
  EXPECT_EQ(a.repo->GetCollectionMedia(Bg(), db::CollectionId(album->ID), db::MediaId(keyless))->Dirty, 1);
  int waiting = 0;
  for (const auto& m : Warnings()) waiting += m == "not syncing mediaAdd, because photo is not uploaded yet";
  EXPECT_EQ(waiting, 1);

  ASSERT_FALSE(a.sync->syncLocalCollectionChanges(Bg()));
  sent = fake_.RequestsTo("POST", "/api/v1/collection/media");
  // The journal still holds the three requests of the first run; only the fourth is new, and it
  // carries just the refused 500.
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(nlohmann::json::parse(sent[3].body).size(), 500u);
  EXPECT_EQ(a.Count("SELECT COUNT(*) FROM collection_media WHERE dirty = 1"), 1);
  EXPECT_EQ(service_->Memberships().size(), 2500u);
}

TEST_F(CollectionSyncTest, MembershipChangedWhileItsBatchIsSentKeepsItsMark) {
  Device& a = NewDevice("a");
  const int64_t media = a.SeedMedia(5001, Key(11));
  auto album = a.repo->InsertNewCollection(Bg(), "Album", Key(21), std::nullopt);
  ASSERT_TRUE(album);
  ASSERT_FALSE(a.repo->AddMediaToCollection(Bg(), db::CollectionId(album->ID), db::MediaId(media)));
  ASSERT_FALSE(a.sync->syncLocalCollectionChanges(Bg()));
  // Taking the photo out and putting it back leaves a member row that is dirty again, so the next
  // push has an addition to send.
  ASSERT_FALSE(a.repo->RemoveMediaFromCollection(Bg(), db::CollectionId(album->ID), db::MediaId(media)));
  ASSERT_FALSE(a.repo->SetCollectionMediaState(Bg(), db::CollectionId(album->ID), db::MediaId(media), 0));
  // The user takes the photo out again while the addition is on its way.
  fake_.Handle("POST", "/api/v1/collection/media", [&](const fakeservice::RecordedRequest&) {
    EXPECT_FALSE(a.repo->RemoveMediaFromCollection(Bg(), db::CollectionId(album->ID), db::MediaId(media)));
    return Answer{204, "", "text/plain"};
  });
  ASSERT_FALSE(a.sync->syncLocalCollectionChanges(Bg()));
  // The removal kept its mark, so the removal stage of the same run sent it.
  EXPECT_EQ(fake_.RequestsTo("DELETE", "/api/v1/collection/media").size(), 1u);
  EXPECT_EQ(service_->FindMembership(a.RemoteOf(album->ID), 5001)->record.Status, 1);
  auto row = a.repo->GetCollectionMedia(Bg(), db::CollectionId(album->ID), db::MediaId(media));
  ASSERT_TRUE(row);
  EXPECT_EQ(row->State, 1);
  EXPECT_EQ(row->Dirty, 0);
}

TEST_F(CollectionSyncTest, AlbumChangedWhileItsUpdateIsSentKeepsTheChange) {
  struct Case {
    const char* name;
    // Runs inside the service's answer to the update, when the push has read the row but not yet
    // stored the reply.
    std::function<void(Device&, const db::Collection&)> change;
    std::string want_name;
    int64_t want_state;
  };
  const std::vector<Case> cases = {
      {"renamed again",
       [](Device& d, const db::Collection& c) {
         EXPECT_FALSE(d.repo->SetCollectionName(Bg(), "Third", db::CollectionId(c.ID)));
       },
       "Third", 0},
      {"deleted", [](Device& d, const db::Collection& c) { EXPECT_FALSE(d.repo->DeleteCollection(Bg(), c)); },
       "Second", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Device& a = NewDevice(c.name);
    auto album = a.repo->InsertNewCollection(Bg(), "First", Key(21), std::nullopt);
    ASSERT_TRUE(album);
    ASSERT_FALSE(a.sync->syncLocalCollectionChanges(Bg()));
    ASSERT_FALSE(a.repo->SetCollectionName(Bg(), "Second", db::CollectionId(album->ID)));
    // The row as the push is about to read it. The delete case passes it on, and its remote id
    // finds the row again afterwards.
    const db::Collection before = a.repo->GetCollectionById(Bg(), db::CollectionId(album->ID))->Collection;
    // Captures this pass's locals by reference, so no PUT may reach it once the pass is over. The
    // next case starts with a create, which is a POST, and installs its own handler before it
    // sends an update.
    fake_.Handle("PUT", "/api/v1/collection", [&](const fakeservice::RecordedRequest&) {
      c.change(a, before);
      return Answer{200, R"({"u":"2026-02-01T00:00:00Z","version":7})"};
    });
    ASSERT_FALSE(a.sync->syncLocalCollectionChanges(Bg()));
    auto row = a.repo->FindCollectionByRemoteId(Bg(), *before.RemoteID);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->Name, c.want_name);
    EXPECT_EQ(row->State, c.want_state);
    // The service's version is taken over although the row changed meanwhile, while the mark
    // stays. The next push then sends the newer change on top of version 7.
    EXPECT_EQ(row->Version, 7);
    EXPECT_EQ(row->Dirty, 1);
  }
}

}  // namespace
}  // namespace vantorelm::sync
