// Received shares from another user on the fake: names, owners, versions,
// links (sealed at rest), covers that arrive after their share, the share
// media with their removals, and where a failing record leaves the cursor.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/pkg/api/server_id.h"
#include "core/pkg/fakeservice/fake_collections.h"
#include "core/pkg/fakeservice/fake_labels.h"
#include "core/pkg/fakeservice/fake_shares.h"
#include "core/pkg/sync/recording_observer_test.h"
#include "core/pkg/sync/remote_sync_fixture_test.h"
#include "core/pkg/sync/share_sync.h"

namespace vantorelm::sync::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The API key decides who acts on the fake: SetUp ties one key to each user, and the tests pass
// the owner's key first and the receiving account's second when they put a share or its media.
constexpr char kOwnerApiKey[] = "owner-api-key";
const api::User kOwner{501, "Olga", "Owner"};
const api::User kReceiver{77, "A", "B"};

// What the owner's client made of one album: its key and records.
struct SharedAlbum {
  // The initializer runs once per object, so two albums in one test get different keys. Setups
  // such as `{.collection_id = 880001}` name the id alone and still get a fresh key.
  crypto::ByteString key = *crypto::NewKey();
  api::ID collection_id = 0;
};

// Plays both ends of a share. ShareRecord and MediaRecord seal data as the owner's client would,
// the fake serves it to the receiver, and sync() pulls it into the device's library, where Local,
// StoredLink and the observer show the outcome. A record has to be put on shares_ before the pull
// that should see it.
class ShareSyncTest : public TempDirTest {
 protected:
  // The base class goes first because the device's path is built from dir_. Both users are
  // registered before a test can put a share between them.
  void SetUp() override {
    TempDirTest::SetUp();
    shares_ = std::make_unique<fakeservice::FakeShareService>(fake_);
    shares_->AddUser(kAccountApiKey, kReceiver);
    shares_->AddUser(kOwnerApiKey, kOwner);
    device_ = std::make_unique<Device>(dir_ + "/d", fake_.BaseUrl(), keys_, quiet_);
  }
  // The device works in a directory under dir_, so it is destroyed before the base class tears
  // down.
  void TearDown() override {
    device_.reset();
    TempDirTest::TearDown();
  }

  // The share record as the service lists it to the receiver.
  api::ReceivedShare ShareRecord(const SharedAlbum& album, const std::optional<std::string>& name,
                                 int16_t collection_version = 1) {
    // Two layers of sealing: the album key is sealed with the receiver's index key, the name with
    // the album key. Id is left alone, so PutShare hands one out and returns it; a test that wants
    // to send the same share again sets Id itself.
    api::ReceivedShare r;
    r.CollectionId = album.collection_id;
    r.CryKey = *crypto::Encrypt(album.key, keys_.index_key);
    if (name) r.CryName = *crypto::Encrypt(crypto::ByteView(reinterpret_cast<const uint8_t*>(name->data()), name->size()), album.key);
    // Differs from the default collection version 1, so a test can tell which of the two versions
    // ended up in the library.
    r.Version = 3;
    r.CollectionVersion = collection_version;
    r.Permission = 1;
    return r;
  }
  api::ReceivedShareMediaItem MediaRecord(const SharedAlbum& album, api::ID id, const std::string& name,
                                          int32_t cms = 0, int32_t status = 1) {
    // The metadata is sealed with a media key made for this call, and that key with the album key,
    // so opening the item takes the album key first. Putting the same id again therefore sends new
    // sealed bytes.
    api::ReceivedShareMediaItem m;
    auto media_key = crypto::NewKey();
    api::Codec codec;
    // The time in the metadata varies with the id: 990031 gives 1700000000 + 31.
    auto md = codec.Encode(Metadata(name, 1700000000 + id % 1000));
    m.Id = id;
    m.Status = status;
    m.Version = 1;
    m.Type = 0;
    m.Timestamp = ServiceSeconds(1700000000);
    m.CryMeta = *crypto::Encrypt(*md, *media_key);
    m.CryKey = *crypto::Encrypt(*media_key, album.key);
    m.CollectionId = album.collection_id;
    // With 0 the item belongs to the album; with 1 the pull takes the membership away.
    m.CollectionMediaStatus = cms;
    return m;
  }
  // The device's own ShareSync, so a link given to device_->sync().SetPendingShareLink is the one
  // the pull takes.
  ShareSync& sync() { return device_->sync().shares(); }
  std::optional<db::Collection> Local(const SharedAlbum& album) {
    return device_->repo().FindCollectionByRemoteId(Background(), api::IdString(album.collection_id));
  }
  // The stored text of the share's link column, as it is on disk.
  std::string StoredLink(const SharedAlbum& album) {
    // Plain SQL instead of the repo's find, since the collection the repo returns carries the
    // opened link. NULL and a missing row give different texts, so a failed lookup can't pass for
    // a share without a link.
    auto rows = device_->repo().q().QueryContext(
        Background(), "SELECT share_link FROM collection WHERE remote_id = ?", {api::IdString(album.collection_id)});
    std::optional<std::string> link;
    if (!rows || !rows->Next() || rows->Scan(link)) return "<no row>";
    rows->Close();
    return link.value_or("<null>");
  }

  // Members are destroyed in reverse order: shares_ is built on fake_ and has to stay declared
  // after it.
  AccountKeys keys_;
  fakeservice::FakeService fake_;
  std::unique_ptr<fakeservice::FakeShareService> shares_;
  std::unique_ptr<Device> device_;
  RecordingObserver observer_;
};

// Covers names with no separator, with several and with nothing behind the last one: "a|||b|||c"
// gives "c", not "b|||c", and "Folder|||" gives the empty name.
TEST(ShareNameTest, TheAlbumNameIsTheTextAfterTheLastSeparator) {
  const auto key = *crypto::NewKey();
  const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
      {"Trips|||Alps 2024", "Alps 2024"}, {"a|||b|||c", "c"}, {"Plain name", "Plain name"},
      {"Folder|||", ""},                  {std::nullopt, ""},
  };
  for (const auto& [name, want] : cases) {
    api::ReceivedShare r;
    r.Id = 1;
    r.CollectionId = 2;
    r.CollectionVersion = 9;
    r.Version = 4;
    if (name) r.CryName = *crypto::Encrypt(crypto::ByteView(reinterpret_cast<const uint8_t*>(name->data()), name->size()), key);
    auto share = DecryptReceivedShareFromApi(key, r);
    ASSERT_TRUE(share);
    EXPECT_EQ(share->Name, want) << name.value_or("(none)");
    EXPECT_EQ(share->Version, 9);
  }
  // A name sealed with another key has to fail, unlike a missing name, which gives the empty one.
  api::ReceivedShare r;
  r.CryName = *crypto::Encrypt(crypto::ByteString{'x'}, *crypto::NewKey());
  EXPECT_FALSE(DecryptReceivedShareFromApi(key, r));
}

// Follows one share through both pulls in the order that leaves the cover open: the share arrives
// while its cover medium is unknown, and the medium comes with the second pull.
TEST_F(ShareSyncTest, AShareFromAnotherUserIsStoredWithItsOwnerVersionLinkAndLaterItsCover) {
  SharedAlbum album{.collection_id = 880001};
  const api::ID cover_id = 990001;
  api::ReceivedShare record = ShareRecord(album, "Trips|||Alps 2024", 7);
  record.CoverMediaId = cover_id;
  const api::ID share_id = shares_->PutShare(kOwnerApiKey, kAccountApiKey, record);
  ASSERT_NE(share_id, 0);
  const std::string link = "https://share.example/s/abc#access-secret";
  // Set before the pull, because the link is taken while the share is being stored.
  device_->sync().SetPendingShareLink(api::IdString(share_id), link);

  std::vector<int32_t> progress;
  auto shares = sync().syncRemoteReceivedShares(Background(), &observer_, [&](int32_t n) { progress.push_back(n); });
  ASSERT_TRUE(shares) << shares.error().message();
  EXPECT_EQ(shares->count, 1);
  EXPECT_THAT(progress, ElementsAre(1));
  auto local = Local(album);
  ASSERT_TRUE(local);
  EXPECT_EQ(local->Name, "Alps 2024");
  EXPECT_TRUE(local->ReceivedShare);
  EXPECT_EQ(local->OwnerID, kOwner.Id);
  // 7 is the collection version; the record's own version is 3.
  EXPECT_EQ(local->Version, 7);
  EXPECT_EQ(local->Permission, 1);
  EXPECT_EQ(local->ShareID, api::IdString(share_id));
  EXPECT_EQ(local->ShareLink, link);
  EXPECT_EQ(local->Key, album.key);
  // The cover is not in the library yet, so the row has none and the result maps the local
  // collection id to the server id instead.
  EXPECT_FALSE(local->CoverMediaID);
  EXPECT_THAT(shares->covers, ElementsAre(std::pair<const int64_t, api::ID>(local->ID, cover_id)));
  auto owner = device_->repo().FindUser(Background(), kOwner.Id);
  ASSERT_TRUE(owner);
  EXPECT_EQ(owner->FirstName, "Olga");
  EXPECT_EQ(owner->LastName, "Owner");
  // The link carries the share's secret: on disk it is sealed.
  EXPECT_THAT(StoredLink(album), HasSubstr("sealed:v1:"));
  EXPECT_THAT(StoredLink(album), ::testing::Not(HasSubstr("access-secret")));
  // Storing the share used the pending link up.
  EXPECT_EQ(device_->sync().TakePendingShareLink(api::IdString(share_id)), std::nullopt);

  ASSERT_TRUE(shares_->PutShareMedia(kOwnerApiKey, kAccountApiKey, MediaRecord(album, cover_id, "cover.jpg")));
  // utils::Error is true on failure, so success is ASSERT_FALSE here, while a Result is true on
  // success.
  ASSERT_FALSE(sync().syncRemoteShareMedia(Background(), &observer_, shares->covers, {}));
  auto medium = device_->ByRemote(cover_id);
  ASSERT_TRUE(medium);
  EXPECT_TRUE(medium->FromShare);
  EXPECT_EQ(medium->OwnerID, kOwner.Id);
  EXPECT_EQ(medium->FileName, "cover.jpg");
  EXPECT_EQ(Local(album)->CoverMediaID, medium->ID);
  // Setting the cover afterwards adds no event of its own.
  EXPECT_THAT(observer_.Take(), ElementsAre(fmt::format("created {}", local->ID),
                                            fmt::format("added {} {}", local->ID, medium->ID)));
}

// Sends one share four times: as new with collection version 2, with a new name but still version
// 2, with version 3, and as ended.
TEST_F(ShareSyncTest, OnlyANewCollectionVersionUpdatesAShareAndNeverItsLink) {
  SharedAlbum mine{.collection_id = 880010};
  SharedAlbum elsewhere{.collection_id = 880011};
  api::ReceivedShare record = ShareRecord(mine, "Old", 2);
  const api::ID share_id = shares_->PutShare(kOwnerApiKey, kAccountApiKey, record);
  shares_->PutShare(kOwnerApiKey, kAccountApiKey, ShareRecord(elsewhere, "Accepted elsewhere"));
  device_->sync().SetPendingShareLink(api::IdString(share_id), "https://share.example/s/mine");
  ASSERT_TRUE(sync().syncRemoteReceivedShares(Background(), &observer_, {}));
  // No link was pending for this share, as when it was accepted on another device.
  EXPECT_FALSE(Local(elsewhere)->ShareLink);
  // Drops the events of the first pull so that the checks below see their own.
  observer_.Take();

  // The record changed (its "v") but the collection did not ("cv").
  record.Id = share_id;
  record.Version = 9;
  record.CryName = *crypto::Encrypt(crypto::ByteString{'N', 'e', 'w'}, mine.key);
  shares_->PutShare(kOwnerApiKey, kAccountApiKey, record);
  ASSERT_TRUE(sync().syncRemoteReceivedShares(Background(), &observer_, {}));
  EXPECT_EQ(Local(mine)->Name, "Old");
  EXPECT_TRUE(observer_.Take().empty());

  record.CollectionVersion = 3;
  record.Permission = 0;
  shares_->PutShare(kOwnerApiKey, kAccountApiKey, record);
  // A second link is pending when the update arrives; the stored one has to stay.
  device_->sync().SetPendingShareLink(api::IdString(share_id), "https://share.example/s/other");
  ASSERT_TRUE(sync().syncRemoteReceivedShares(Background(), &observer_, {}));
  auto local = Local(mine);
  EXPECT_EQ(local->Name, "New");
  EXPECT_EQ(local->Version, 3);
  EXPECT_EQ(local->Permission, 0);
  EXPECT_EQ(local->ShareLink, "https://share.example/s/mine");
  EXPECT_THAT(observer_.Take(), ElementsAre(fmt::format("updated {}", local->ID)));

  // An ended share goes.
  record.Status = 1;
  // The collection version is still 3, so the removal can't depend on a newer one.
  shares_->PutShare(kOwnerApiKey, kAccountApiKey, record);
  ASSERT_TRUE(sync().syncRemoteReceivedShares(Background(), &observer_, {}));
  EXPECT_FALSE(Local(mine));
  EXPECT_THAT(observer_.Take(), ElementsAre(fmt::format("deleted {}", local->ID)));
}

// Puts three shares in a row with the middle one unreadable, so the pull stops with A stored and C
// not reached.
TEST_F(ShareSyncTest, ARecordThatFailsKeepsThePageCursorSoTheRecordsBehindItAreNotLost) {
  SharedAlbum a{.collection_id = 880021}, b{.collection_id = 880022}, c{.collection_id = 880023};
  shares_->PutShare(kOwnerApiKey, kAccountApiKey, ShareRecord(a, "A"));
  api::ReceivedShare broken = ShareRecord(b, "B");
  broken.CryKey = *crypto::Encrypt(b.key, keys_.label_key);  // not this account's index key
  const api::ID broken_id = shares_->PutShare(kOwnerApiKey, kAccountApiKey, broken);
  shares_->PutShare(kOwnerApiKey, kAccountApiKey, ShareRecord(c, "C"));

  auto failed = sync().syncRemoteReceivedShares(Background(), &observer_, {});
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().message(), HasSubstr(fmt::format("share {}", broken_id)));
  auto cursor = device_->repo().GetSetting(Background(), kRemoteShareCursor);
  ASSERT_TRUE(cursor);
  // Reading the setting succeeded but it holds no value: the next pull starts from the beginning.
  EXPECT_FALSE(cursor->has_value());
  EXPECT_TRUE(Local(a));
  EXPECT_FALSE(Local(c));

  // Once the service sends the record in a form that opens, the whole page
  // goes through; the share stored before is not stored twice.
  api::ReceivedShare fixed = ShareRecord(b, "B");
  fixed.Id = broken_id;
  shares_->PutShare(kOwnerApiKey, kAccountApiKey, fixed);
  auto shares = sync().syncRemoteReceivedShares(Background(), &observer_, {});
  ASSERT_TRUE(shares) << shares.error().message();
  EXPECT_TRUE(Local(b));
  EXPECT_TRUE(Local(c));
  // A came twice with the same version and still counts once: 3 rows, not 4.
  EXPECT_EQ(device_->QueryInt("SELECT COUNT(*) FROM collection WHERE received_share = 1"), 3);
}

// Four items arrive: one of the owner's, one of this account's, one without an owner and one of an
// album that is not in the library. The last two are skipped without failing the pull; the first
// two are then removed from the album.
TEST_F(ShareSyncTest, RemovedSharedItemsLoseTheirMembershipAndOnlyOtherUsersItemsGo) {
  SharedAlbum album{.collection_id = 880031};
  shares_->PutShare(kOwnerApiKey, kAccountApiKey, ShareRecord(album, "Shared"));
  ASSERT_TRUE(sync().syncRemoteReceivedShares(Background(), &observer_, {}));
  const std::vector<std::pair<api::ID, std::string>> items = {{990031, "theirs.jpg"}, {990032, "mine.jpg"}};
  ASSERT_TRUE(shares_->PutShareMedia(kOwnerApiKey, kAccountApiKey, MediaRecord(album, 990031, "theirs.jpg")));
  // An item of this account that the owner put into the shared album.
  ASSERT_TRUE(shares_->PutShareMedia(kAccountApiKey, kAccountApiKey, MediaRecord(album, 990032, "mine.jpg")));
  ASSERT_TRUE(shares_->PutShareMediaWithoutOwner(kAccountApiKey, MediaRecord(album, 990033, "nobody.jpg")));
  SharedAlbum unknown{.collection_id = 880039};
  ASSERT_TRUE(shares_->PutShareMedia(kOwnerApiKey, kAccountApiKey, MediaRecord(unknown, 990034, "lost.jpg")));
  ASSERT_FALSE(sync().syncRemoteShareMedia(Background(), &observer_, {}, {}));
  EXPECT_TRUE(device_->ByRemote(990031));
  EXPECT_TRUE(device_->ByRemote(990032));
  EXPECT_FALSE(device_->ByRemote(990033));  // no owner to store it under
  EXPECT_FALSE(device_->ByRemote(990034));
  const int64_t collection = Local(album)->ID;
  EXPECT_EQ(device_->QueryInt(fmt::format("SELECT COUNT(*) FROM collection_media WHERE collection_id = {}", collection)), 2);
  observer_.Take();

  for (const auto& [id, name] : items) {
    // Each item is put under the key of the user it belongs to, because whose item it is decides
    // whether the medium goes or stays.
    ASSERT_TRUE(shares_->PutShareMedia(id == 990032 ? kAccountApiKey : kOwnerApiKey, kAccountApiKey,
                                       MediaRecord(album, id, name, /*cms=*/1)));
  }
  // Both ids are read before the pull, since afterwards the other user's medium has no row to look
  // up.
  const int64_t theirs = device_->ByRemote(990031)->ID;
  const int64_t mine = device_->ByRemote(990032)->ID;
  ASSERT_FALSE(sync().syncRemoteShareMedia(Background(), &observer_, {}, {}));
  EXPECT_EQ(device_->QueryInt(fmt::format("SELECT COUNT(*) FROM collection_media WHERE collection_id = {}", collection)), 0);
  EXPECT_FALSE(device_->ByRemote(990031));
  EXPECT_TRUE(device_->ByRemote(990032));
  // Both lost memberships are reported, though just one medium left the library.
  EXPECT_THAT(observer_.Take(), ElementsAre(fmt::format("removed {} {}", collection, theirs),
                                            fmt::format("removed {} {}", collection, mine)));
}

// The driver runs both share pulls after the collection pulls, and a cover
// that arrives with the share media is set once they are through.
TEST_F(ShareSyncTest, TheRemoteChangesPhaseStoresSharesAndSetsTheirCoversAfterTheMediaPull) {
  fakeservice::FakeSyncService media(fake_, kAccountApiKey);
  fakeservice::FakeCollectionService collections(fake_, kAccountApiKey, kAccountCollectionId);
  // Declared before the service that is built on it, so it is destroyed after it. The service is a
  // second one next to the device's own but works on the same repo, cache and index, which lets
  // the device's helpers see its results.
  auto api = api::NewApiClient(api::NewRestClientWithAuthKey(fake_.BaseUrl(), "vantorelm/test", quiet_));
  api->SetApiKey(kAccountApiKey);
  RemoteSyncService service(*api, device_->repo(), quiet_, device_->cache(), device_->index());

  SharedAlbum album{.collection_id = 880041};
  api::ReceivedShare record = ShareRecord(album, "Holidays|||Beach", 4);
  record.CoverMediaId = 990041;
  shares_->PutShare(kOwnerApiKey, kAccountApiKey, record);
  // Share and cover medium are both waiting, so a single run has to carry the missing cover from
  // the share pull over to the media pull.
  ASSERT_TRUE(shares_->PutShareMedia(kOwnerApiKey, kAccountApiKey, MediaRecord(album, 990041, "beach.jpg")));
  auto stats = service.SyncRemoteChanges(Background(), nullptr, &observer_, nullptr);
  ASSERT_TRUE(stats) << stats.error().message();
  auto local = Local(album);
  ASSERT_TRUE(local);
  EXPECT_EQ(local->Name, "Beach");
  EXPECT_EQ(local->CoverMediaID, device_->ByRemote(990041)->ID);
  // Each pull keeps a cursor of its own, and both have to be stored after a full run.
  EXPECT_TRUE(device_->repo().GetSetting(Background(), kRemoteShareCursor)->has_value());
  EXPECT_TRUE(device_->repo().GetSetting(Background(), kRemoteShareMediaCursor)->has_value());
}

}  // namespace
}  // namespace vantorelm::sync::testing
