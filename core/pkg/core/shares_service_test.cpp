// Album and ad-hoc shares against the fake service: what the client sends
// sealed with which key, the links it hands out, and opening, receiving,
// listing, changing and deleting shares.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/pkg/core/shares.h"
#include "core/pkg/core/shares_fixture_test.h"
#include "core/pkg/fakeservice/fake_shares_links.h"

namespace vantorelm::core {
namespace testing {
namespace {

// The fixture of the share tests. A test drives the facade through core_, reads from shares_ what
// the fake service was sent, and decrypts it with Open to prove which key sealed it. The base
// SetUp must come first: it builds core_ and stores account 77 with the index key the tests
// compare against.
class SharesServiceTest : public SharesFacadeTest {
 protected:
  void SetUp() override {
    SharesFacadeTest::SetUp();
    // A fatal failure in the base SetUp only leaves that function, so it has to be asked for here
    // before core_ is touched.
    if (HasFatalFailure()) return;
    // The same text shares_ is built with; the client sends it with its requests.
    core_->apiClient().SetApiKey("api-key");
  }
  // A failed decryption is recorded but does not end the test; the caller then compares against an
  // empty string.
  crypto::ByteString Open(const api::Bytes& sealed, const crypto::ByteString& key) {
    EXPECT_TRUE(sealed);
    auto plain = crypto::Decrypt(*sealed, key);
    EXPECT_TRUE(plain) << plain.error().message();
    return plain ? *plain : crypto::ByteString{};
  }
  static std::string Text(const crypto::ByteString& b) { return std::string(b.begin(), b.end()); }
  // Looks for the secret as a substring in each message and each attribute value, so a whole link
  // that carries the password after "#" is caught as well.
  void ExpectNoSecretLogged(const std::string& secret) {
    for (const auto& r : log_->Records()) {
      EXPECT_EQ(r.message.find(secret), std::string::npos) << r.message;
      for (const auto& a : r.attrs) EXPECT_EQ(a.value.String().find(secret), std::string::npos) << a.key;
    }
  }
  fakeservice::FakeShareLinkService shares_{fake_, "api-key"};
  CoreContext ctx_;
};

// One creation, then opening and receiving its link: one key derivation per
// operation, so this covers the whole road of an ad-hoc share.
TEST_F(SharesServiceTest, AdHocShareRoundTrip) {
  const int64_t a = AddUploaded("101", "a.jpg");
  const int64_t b = AddUploaded("102", "b.jpg");
  ShareParameters params;
  // Local ids, deliberately with the later medium first: the share has to keep the caller's order,
  // which the checks on Medias below see as 102 before 101.
  params.IDList = std::to_string(b) + "," + std::to_string(a);
  params.ValidMinutes = 60;
  params.AllowUploads = true;
  // Name and Password are still unset here; the call fills them in params itself, and the checks
  // that follow read them from there.
  auto result = core_->CreateAdHocShareSync(ctx_, params);
  ASSERT_TRUE(result) << result.error().message();
  // Defaults went into the caller's record.
  EXPECT_TRUE(params.Name.starts_with("Share ")) << params.Name;
  // Only the length is compared, because the time differs on each run: 6 characters for "Share "
  // and 19 for the time, 25 in all.
  EXPECT_EQ(params.Name.size(), std::string("Share 2006-01-02 15:04:05").size());
  ASSERT_EQ(params.Password.size(), 30u);
  // The cast is needed because isalnum is undefined for negative char values.
  for (char c : params.Password) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)));

  auto stored = shares_.Get(std::stoull(result->RemoteID));
  ASSERT_TRUE(stored && stored->adhoc);
  const std::string service_link = stored->record.Link;
  EXPECT_EQ(result->Link, service_link + "#" + params.Password);
  EXPECT_EQ(result->LinkDisplay, service_link.substr(std::string("http://").size()));
  EXPECT_EQ(result->LinkDisplay.find('#'), std::string::npos);
  ASSERT_GE(result->QRCode.size(), 3u);
  // 0xFF 0xD8 is the marker every JPEG starts with.
  EXPECT_EQ(result->QRCode[0], 0xFF);
  EXPECT_EQ(result->QRCode[1], 0xD8);

  // What was sealed with which key.
  auto keys = getShareKeys(params.Password, 1'000'000);
  // The keys are derived again from the password alone. The access keys can only match when both
  // sides use the same iteration count, here 1,000,000, the lowest one getShareKeys accepts.
  ASSERT_TRUE(keys);
  EXPECT_EQ(*stored->AccessKey, keys->access_key);
  // The test does not know the collection key beforehand. It takes it out of the share with the
  // password's key, then checks that the album's own copy, sealed with the account's index key, is
  // the same. Name, password and media keys must all open with it.
  const crypto::ByteString collection_key = Open(stored->record.CryKey, keys->share_index_key);
  EXPECT_EQ(Open(stored->adhoc->Collection.CryKey, index_key_), collection_key);
  EXPECT_EQ(Text(Open(stored->adhoc->Collection.CryName, collection_key)), params.Name);
  EXPECT_EQ(Text(Open(stored->record.CryPassword, collection_key)), params.Password);
  EXPECT_EQ(stored->record.Permission, 1);
  ASSERT_EQ(stored->adhoc->Medias.size(), 2u);
  EXPECT_EQ(stored->adhoc->Medias[0].MediaId, 102u);
  EXPECT_EQ(stored->adhoc->Medias[1].MediaId, 101u);
  // The medium's key from the library, sealed anew with the collection key so that a holder of the
  // link can reach it.
  EXPECT_EQ(Open(stored->adhoc->Medias[0].CryKey, collection_key), key_);

  // Opening gets nothing but the link, so name and key must come from the service's answer and the
  // password in the fragment.
  auto opened = core_->OpenShare(ctx_, result->Link);
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(opened->Name, params.Name);
  EXPECT_EQ(opened->Key, collection_key);
  EXPECT_EQ(opened->RemoteId, result->RemoteID);
  EXPECT_TRUE(opened->UploadEnabled);
  // The id of the account the base fixture logs in.
  EXPECT_EQ(opened->CreatedBy, 77);
  EXPECT_EQ(opened->Password, params.Password);

  ASSERT_FALSE(core_->ReceiveShare(ctx_, result->Link));
  // Fetched again, since the record read earlier dates from before the share was received.
  stored = shares_.Get(std::stoull(result->RemoteID));
  ASSERT_EQ(stored->received.size(), 1u);
  EXPECT_EQ(stored->received[0].CryKey->size(), api::kSealedKeySize);
  // Receiving seals the same collection key with the receiver's index key, so later access no
  // longer needs the password.
  EXPECT_EQ(Open(stored->received[0].CryKey, index_key_), collection_key);

  ExpectNoSecretLogged(params.Password);
}

// Unlike an ad-hoc share, an album share must hand out the key the album already has; a new key
// could not open what is sealed with the old one.
TEST_F(SharesServiceTest, AlbumShareSealsTheStoredCollectionKey) {
  const crypto::ByteString album_key(32, 9);  // the fixture's album key
  const int64_t album = AddAlbum("|||Trips|||Rome", "501");
  Join(album, AddUploaded("101", "a.jpg"));
  auto name = crypto::Encrypt(crypto::AsBytes("Rome"), album_key);
  ASSERT_TRUE(name);
  // The service has to know the album before it is shared: remote id, sealed name and the account
  // that made it.
  shares_.SetAlbum(501, *name, 77);
  ShareCollectionParameters params;
  // The facade takes the local id and has to translate it; the service's record is expected to
  // hold the remote id 501.
  params.CollectionId = album;
  params.Password = "chosen password";
  auto result = core_->CreateCollectionShareSync(ctx_, params);
  ASSERT_TRUE(result) << result.error().message();
  auto stored = shares_.Get(std::stoull(result->RemoteID));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->record.CollectionId, 501u);
  EXPECT_EQ(stored->record.Permission, 0);
  auto keys = getShareKeys("chosen password", 1'000'000);
  ASSERT_TRUE(keys);
  EXPECT_EQ(Open(stored->record.CryKey, keys->share_index_key), album_key);
  EXPECT_EQ(Text(Open(stored->record.CryPassword, album_key)), "chosen password");
  // Both spellings are accepted because ExtractURLParts decodes escapes, so either one yields
  // "chosen password".
  EXPECT_TRUE(result->Link.ends_with("#chosen%20password") || result->Link.ends_with("#chosen password"));

  // The account's list opens the password with the album key.
  auto list = core_->GetCreatedShares(ctx_);
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->Size(), 1);
  EXPECT_EQ(list->Get(0)->Name, "Rome");
  EXPECT_EQ(list->Get(0)->Password, "chosen password");
  EXPECT_EQ(list->Get(0)->RemoteId, result->RemoteID);

  // The half second checks that fractions survive the parsing and the request; the flag turns the
  // permission from 0 to 1.
  ASSERT_FALSE(core_->UpdateShare(ctx_, result->RemoteID, "2030-01-02T03:04:05.5Z", true));
  stored = shares_.Get(std::stoull(result->RemoteID));
  EXPECT_EQ(stored->record.Permission, 1);
  ASSERT_TRUE(stored->record.ValidUntil);
  EXPECT_EQ(stored->record.ValidUntil->UTC().FormatRFC3339Nano(), "2030-01-02T03:04:05.5Z");
  ASSERT_FALSE(core_->DeleteShare(ctx_, result->RemoteID));
  EXPECT_FALSE(shares_.Get(std::stoull(result->RemoteID)));
}

// Two shares go in and one comes out: an entry that cannot be opened is skipped with a warning and
// does not fail the whole list.
TEST_F(SharesServiceTest, CreatedSharesLeaveOutWhatCannotBeMapped) {
  const crypto::ByteString album_key(32, 9);
  AddAlbum("|||Mine", "501");
  auto seal = [](std::string_view text, const crypto::ByteString& key) {
    auto s = crypto::Encrypt(crypto::AsBytes(text), key);
    return s ? api::Bytes(*s) : api::Bytes();
  };
  api::Share unknown_album;
  // No local album has the remote id 999, so there is no key to open this share's name or password
  // with.
  unknown_album.CollectionId = 999;
  unknown_album.CryName = seal("x", album_key);
  unknown_album.CryPassword = seal("pw", album_key);
  shares_.PutShare(unknown_album);
  api::Share index_sealed;  // an old client sealed the password with the index key
  index_sealed.CollectionId = 501;
  index_sealed.CryName = seal("Mine", album_key);
  // The name opens with the album key but the password only with the account's index key, so the
  // list has to cope with both in one share.
  index_sealed.CryPassword = seal("old pw", index_key_);
  index_sealed.Link = "https://s.example/s/5";
  shares_.PutShare(index_sealed);
  auto list = core_->GetCreatedShares(ctx_);
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->Size(), 1);
  EXPECT_EQ(list->Get(0)->Password, "old pw");
  EXPECT_EQ(list->Get(0)->Link, "https://s.example/s/5#old pw");
  // Exactly one warning: the unknown album caused it, the share with the older sealing did not.
  EXPECT_EQ(Count(utils::kLevelWarn, "failed to map share"), 1);
}

TEST_F(SharesServiceTest, PreconditionsAndRefusals) {
  ShareParameters empty;
  auto r = core_->CreateAdHocShareSync(ctx_, empty);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "common.invalid_params");
  ShareParameters unknown;
  // This test adds no media, so any id is unknown; the refused id is named in the error.
  unknown.IDList = "12345";
  r = core_->CreateAdHocShareSync(ctx_, unknown);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "failed to find media by id or media is not uploaded: 12345");
  ShareCollectionParameters no_album;
  no_album.CollectionId = 999;
  EXPECT_EQ(core_->CreateCollectionShareSync(ctx_, no_album).error().message(), "invalid collectionID: 999");

  // Validity text is checked before the connection.
  SetConnection("offline");
  // The client is offline, yet the parse error comes back. The next call, with a valid time, gets
  // the offline error, which proves the order of the two checks.
  auto err = core_->UpdateShare(ctx_, "1", "tomorrow", false);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.message().starts_with("could not parse validUntil: ")) << err.message();
  EXPECT_EQ(core_->UpdateShare(ctx_, "1", "2030-01-01T00:00:00Z", false).message(), "common.offline");
  EXPECT_EQ(core_->DeleteShare(ctx_, "1").message(), "common.offline");
  EXPECT_EQ(core_->ReceiveShare(ctx_, "https://s.example/s/1#pw").message(), "common.offline");
  // The same parameters failed above with the unknown medium. Offline they fail with the
  // connection error, so the connection is checked before the library is searched.
  EXPECT_EQ(core_->CreateAdHocShareSync(ctx_, unknown).error().message(), "common.offline");
  SetConnection("wifi");
  // Back online, as the offline error would otherwise hide this one. The facade puts "invalid
  // share link: " before the message of ExtractURLParts.
  EXPECT_EQ(core_->ReceiveShare(ctx_, "https://s.example/s/1").message(),
            "invalid share link: password not found in URL");
}

TEST_F(SharesServiceTest, TooFewIterationsFromTheServiceRefuseTheLink) {
  // One below the limit of 1,000,000. No share 7001 is set up, so the error shows that the count
  // is judged before the share matters.
  shares_.SetIterations(999'999);
  auto opened = core_->OpenShare(ctx_, fake_.BaseUrl() + "/s/7001#pw");
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().message(), "insufficient iteration count");
  EXPECT_EQ(core_->ReceiveShare(ctx_, fake_.BaseUrl() + "/s/7001#pw").message(), "insufficient iteration count");
}

// Collects the outcomes of an asynchronous creation. The mutex guards both vectors, as the outcome
// may arrive on another thread than the one that waits.
class RecordingCallback : public ShareCallback {
 public:
  void Error(const std::string& text) override {
    std::lock_guard lock(mu);
    errors.push_back(text);
    cv.notify_all();
  }
  void Result(const ShareResult& r) override {
    std::lock_guard lock(mu);
    results.push_back(r);
    cv.notify_all();
  }
  // Ends at the first outcome, success or failure, or after 20 s.
  bool Wait() {
    std::unique_lock lock(mu);
    // The predicate is tested before the first sleep, so an outcome that came before Wait is not
    // missed. False means that the time ran out.
    return cv.wait_for(lock, std::chrono::seconds(20), [&] { return !errors.empty() || !results.empty(); });
  }
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> errors;
  std::vector<ShareResult> results;
};

TEST_F(SharesServiceTest, AsynchronousCreationTellsTheCallbackOnce) {
  ShareParameters params;
  params.IDList = "4711";
  RecordingCallback callback;
  core_->CreateAdHocShare(ctx_, params, &callback);
  ASSERT_TRUE(callback.Wait());
  // Wait has released the mutex, so it is taken again to read the vectors.
  std::lock_guard lock(callback.mu);
  EXPECT_TRUE(callback.results.empty());
  EXPECT_THAT(callback.errors, ::testing::ElementsAre("failed to find media by id or media is not uploaded: 4711"));
}

// The sheets' whole road: an event through the hub, the facade's hook, the
// service, and the sheet's final state.
class ShareSheetsTest : public SharesServiceTest {
 protected:
  // Returns once the hub has handled the event. Work that a hook moved to its own thread may still
  // be running then, which is why Receive goes on to Settled.
  void Send(const std::string& view_model, const google::protobuf::Message& event) {
    ASSERT_FALSE(core_->GetViewModels().SendEvent(view_model, event.SerializeAsString()));
    core_->GetViewModels().WaitForEvents();
  }
  // The receive-share hooks answer on threads of their own; the bound turns a
  // hung sheet into a failure instead of a hung test.
  dto::ReceiveShareStateSnapshot Settled() {
    auto& vm = core_->GetViewModels().ReceiveShare();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (std::chrono::steady_clock::now() < deadline) {
      auto s = vm.Render();
      // Any phase but these two is final, errors included; the caller judges whether it is the
      // right one.
      if (s.phase() != dto::RECEIVE_SHARE_PHASE_LOADING && s.phase() != dto::RECEIVE_SHARE_PHASE_ACCEPTING) return s;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ADD_FAILURE() << "the receive-share sheet did not settle";
    return vm.Render();
  }
  dto::ReceiveShareStateSnapshot Receive(const std::string& type, const std::string& url) {
    dto::ReceiveShareEvent e;
    e.set_event_type(type);
    e.set_url(url);
    Send("receive_share", e);
    return Settled();
  }
  // A share of the album with remote id `album` made by account `creator`.
  std::string ShareOf(int64_t local_album, api::ID album, api::ID creator) {
    auto name = crypto::Encrypt(crypto::AsBytes("Rome"), crypto::ByteString(32, 9));
    EXPECT_TRUE(name);
    // The creator decides how the sheet treats the link: 77 is the logged-in account, any other id
    // a stranger. The name is sealed with the key AddAlbum stores, so the preview can show "Rome".
    shares_.SetAlbum(album, *name, creator);
    ShareCollectionParameters params;
    params.CollectionId = local_album;
    params.Password = "pw";
    auto result = core_->CreateCollectionShareSync(ctx_, params);
    EXPECT_TRUE(result) << result.error().message();
    return result ? result->Link : "";
  }
};

TEST_F(ShareSheetsTest, ReceiveShareSheetPreviewsRefusesAndAccepts) {
  const int64_t own = AddAlbum("|||Own", "501");
  const int64_t theirs = AddAlbum("|||Theirs", "502");
  const std::string own_link = ShareOf(own, 501, 77);
  const std::string their_link = ShareOf(theirs, 502, 99);
  struct Case {
    std::string link;
    dto::ReceiveSharePhase phase;
    std::string error;
  };
  // The last link has no fragment and so no password; the sheet shows its own wording for it, not
  // the parser's.
  const std::vector<Case> cases = {
      {their_link, dto::RECEIVE_SHARE_PHASE_PREVIEW, ""},
      {own_link, dto::RECEIVE_SHARE_PHASE_ERROR, "You cannot accept your own share."},
      {fake_.BaseUrl() + "/s/1", dto::RECEIVE_SHARE_PHASE_ERROR,
       "This share link is invalid or has expired."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link);
    auto state = Receive("load", c.link);
    EXPECT_EQ(state.phase(), c.phase) << state.error_message();
    EXPECT_EQ(state.error_message(), c.error);
    if (c.phase == dto::RECEIVE_SHARE_PHASE_PREVIEW) EXPECT_EQ(state.share_name(), "Rome");
  }

  // The loop ended on an error, so the foreign link is loaded again: accepting needs a preview to
  // act on.
  ASSERT_EQ(Receive("load", their_link).phase(), dto::RECEIVE_SHARE_PHASE_PREVIEW);
  auto accepted = Receive("accept", "");
  EXPECT_EQ(accepted.phase(), dto::RECEIVE_SHARE_PHASE_SUCCESS) << accepted.error_message();
  // The sheet reports the local album id, not the remote id 502.
  EXPECT_EQ(accepted.collection_id(), theirs);
  auto stored = shares_.All();
  // Summed over both shares, so it also proves that the previews and the refused link received
  // nothing.
  size_t received = 0;
  for (const auto& share : stored) received += share.received.size();
  EXPECT_EQ(received, 1u);
  // Lets a sync that the acceptance may have started end before the fixture is torn down.
  core_->WaitForSync();
}

TEST_F(ShareSheetsTest, CreateAlbumSheetCreatesTheAlbumAndOpensIt) {
  struct Case {
    const char* event;
    dto::CreateAlbumPhase phase;
  };
  const std::vector<Case> cases = {
      {"create_normal", dto::CREATE_ALBUM_PHASE_SUCCESS},
      {"create_shared", dto::CREATE_ALBUM_PHASE_SHARED_READY},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.event);
    dto::CreateAlbumEvent e;
    e.set_event_type(c.event);
    e.set_album_name(std::string("Album ") + c.event);
    // Send waits for the hub, and the state is read right after it, without the polling the
    // receive-share sheet needs.
    Send("create_album", e);
    auto state = core_->GetViewModels().CreateAlbum().Render();
    EXPECT_EQ(state.phase(), c.phase) << state.error_message();
    // Looking the id up in the library proves that the album was stored and not merely shown.
    auto album = core_->repo().GetCollectionById(Bg(), db::CollectionId(state.collection_id()));
    ASSERT_TRUE(album) << "no album with the id the sheet shows";
    EXPECT_EQ(album->Collection.Name, std::string("Album ") + c.event);
    auto app = core_->GetViewModels().App().Render();
    // A shared album leads on to the sheet that creates its share, a normal one to the album's own
    // page. Both carry the local id as decimal text.
    if (c.phase == dto::CREATE_ALBUM_PHASE_SHARED_READY) {
      EXPECT_EQ(app.pending_sheet().sheet_name(), "create_share");
      EXPECT_EQ(app.pending_sheet().param(), std::to_string(state.collection_id()));
    } else {
      EXPECT_EQ(app.pending_navigation().route(), dto::APP_ROUTE_COLLECTION_DETAIL);
      EXPECT_EQ(app.pending_navigation().param(), std::to_string(state.collection_id()));
    }
  }
}

}  // namespace
}  // namespace testing
}  // namespace vantorelm::core
