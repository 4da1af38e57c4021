// Import and photo upload against the loopback fake: what the library stores,
// what the service receives (opened with the keys the test holds), and the
// faults of each step.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <xxhash.h>

#include "core/pkg/crypto/hash.h"
#include "core/pkg/sync/upload_test_fixture_test.h"

namespace vantorelm::sync::testing {
namespace {

using fakeservice::Answer;
using fakeservice::FakeMediaService;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Route = FakeMediaService::Route;

// Storage bodies arrive as text, while crypto::Decrypt takes bytes; the characters are copied one
// to one.
crypto::ByteString Bytes(const std::string& s) { return crypto::ByteString(s.begin(), s.end()); }

// A bad value is recorded as a failure and yields empty bytes, so the caller goes on to its own
// assertion. ASSERT_TRUE would not compile here, as it needs a function returning void.
crypto::ByteString FromBase64(const nlohmann::json& v) {
  auto b = crypto::DecodeBase64(v.get<std::string>());
  EXPECT_TRUE(b) << v;
  return b ? *b : crypto::ByteString{};
}

// Names come in the order the repository lists the collections, not sorted, so a test expecting
// several albums should compare without order. A collection that can't be read is left out of the
// list.
std::vector<std::string> AlbumsOf(db::Repo& repo, int64_t media_id) {
  std::vector<std::string> out;
  auto ids = repo.GetCollectionsForMedium(Bg(), db::MediaId(media_id));
  EXPECT_TRUE(ids);
  for (db::CollectionId c : *ids) {
    auto col = repo.GetCollectionById(Bg(), c);
    if (col) out.push_back(col->Collection.Name);
  }
  return out;
}

// Follows one file through import and upload, then opens what the service received using just the
// collection key: cryKey gives the media key, which opens the metadata and the files.
TEST_F(UploadTest, JpegImportsAndUploadsSealedWithTheKeysTheAccountHolds) {
  db::Medium queued = Place("photo.jpg", "Holiday/IMG_0001.jpg");
  auto imported = Import(queued);
  ASSERT_TRUE(imported) << imported.error().message();
  ASSERT_TRUE(*imported);
  const db::Medium& row = **imported;
  EXPECT_EQ(row.ID, queued.ID);
  // Imported and waiting for its upload; the finished upload turns the state into 1 further down.
  EXPECT_EQ(row.State, -5);

  const std::string original = ReadFile(Fixture("photo.jpg"));
  // Computed here from the fixture's bytes, so the stored hash is checked against the file and not
  // against the library's own result. Digests of 2^63 and above appear as negative numbers in the
  // row.
  const uint64_t xxh3 = XXH3_64bits(original.data(), original.size());
  ASSERT_TRUE(row.Xxh3);
  EXPECT_EQ(*row.Xxh3, static_cast<int64_t>(xxh3));  // the digest as a signed number
  std::istringstream in(original);
  auto sha1 = crypto::Sha1HashReader(in);
  ASSERT_TRUE(sha1);
  EXPECT_EQ(row.Sha1.value_or(db::Blob{}), *sha1);
  auto md = row.GetMetaData();
  ASSERT_TRUE(md && *md);
  EXPECT_EQ((*md)->Width, 640);
  EXPECT_EQ((*md)->Height, 480);
  EXPECT_EQ((*md)->Name, "IMG_0001.jpg");
  EXPECT_THAT(AlbumsOf(*repo_, row.ID), ElementsAre("Holiday"));

  RecordingObserver observer;
  // utils::Error tests true when it holds a failure, so ASSERT_FALSE asks for success, here and in
  // the tests below.
  ASSERT_FALSE(Upload(row, &observer)) << "upload failed";
  auto stored = repo_->FindMediaById(Bg(), row.ID);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->State, 1);
  ASSERT_TRUE(stored->RemoteID);

  auto media = media_->Media();
  // Must stop the test on failure, because the next line takes the first element.
  ASSERT_EQ(media.size(), 1u);
  const auto& m = media[0];
  EXPECT_EQ(std::to_string(m.id), *stored->RemoteID);
  EXPECT_TRUE(m.confirmed);
  // The collection id is expected as text, while the format number is expected as a JSON number.
  EXPECT_EQ(m.request["collectionId"], std::to_string(kDefaultCollectionId));
  EXPECT_EQ(m.request["mf"], 3);
  EXPECT_FLOAT_EQ(m.request["aspectRatio"].get<float>(), 640.0f / 480.0f);

  // First link of the key chain. The recovered media key is also compared with the row's, since
  // the row must hold the key that opens the remote copy.
  auto media_key = crypto::Decrypt(FromBase64(m.request["cryKey"]), collection_key_);
  ASSERT_TRUE(media_key) << "cryKey does not open with the default collection key";
  EXPECT_EQ(stored->Key.value_or(db::Blob{}), *media_key);
  auto meta = crypto::Decrypt(FromBase64(m.request["cryMeta"]), *media_key);
  ASSERT_TRUE(meta);
  auto sent = api::Codec().Decode(*meta);
  ASSERT_TRUE(sent);
  // Compared with the metadata read before the upload, so a change made on the way to the service
  // would show.
  EXPECT_EQ(*sent, **md);

  std::vector<std::string> names;
  for (const auto& [name, file] : m.files) {
    names.push_back(name);
    // Two checks on one size: it equals what the create request declared, and below it is 28 bytes
    // longer than the plain content, so 1000 plain bytes must arrive as 1028.
    EXPECT_EQ(file.size, m.declared.at(name)) << name;
    auto plain = crypto::Decrypt(Bytes(file.body), *media_key);
    ASSERT_TRUE(plain) << name;
    EXPECT_EQ(static_cast<int64_t>(plain->size()) + 28, file.size) << name;
    // The original must come back byte for byte. For the other representations the test has no
    // expected content and checks that they open and have the right size.
    if (name == "orig") {
      EXPECT_EQ(std::string(plain->begin(), plain->end()), original);
    }
  }
  // The order is that of text, not numbers: "1920le" comes before "250h" because 1 sorts before 2.
  EXPECT_THAT(names, ElementsAre("150sq", "1920le", "250h", "orig"));
  EXPECT_THAT(observer.Events(), ElementsAre(fmt::format("processing {}", row.ID), fmt::format("uploading {}", row.ID),
                                             fmt::format("confirming {}", row.ID), fmt::format("uploaded {}", row.ID)));
  // The last report has to be the full total, and no earlier one may exceed it.
  EXPECT_EQ(observer.last_done, observer.last_total);
  EXPECT_LE(observer.max_done, observer.last_total);
  // Storage never saw the account's key; the sealed copies are gone.
  for (const auto& r : fake_.Requests()) {
    if (r.path.starts_with("/storage/")) {
      EXPECT_FALSE(r.HasHeader("X-API-KEY"));
    }
  }
  // The folder is named after the row's id padded to six digits, so row 7 would have used
  // "000007".
  EXPECT_FALSE(fs::exists(dir_ + "/data/uploads/" + fmt::format("{:06d}", row.ID)));
}

// The mode is compared with its case: "all" gives -5, while "ALL" gets the same -6 as "manual".
TEST_F(UploadTest, ManualModeStoresAndReturnsTheFoundState) {
  for (const auto& [mode, state] : std::vector<std::pair<std::string, int64_t>>{{"manual", -6}, {"all", -5}, {"ALL", -6}}) {
    // Gives each round its own folder: "manual" makes -60 + 6 = -54, "all" makes -50 + 3 = -47 and
    // "ALL" makes -60 + 3 = -57.
    db::Medium queued = Place("photo.jpg", fmt::format("m{}/a.jpg", state * 10 + mode.size()));
    auto imported = Import(queued, mode);
    ASSERT_TRUE(imported && *imported) << mode;
    EXPECT_EQ((*imported)->State, state) << mode;
    // The returned row and the stored one are checked separately, since callers continue with the
    // returned one.
    EXPECT_EQ(repo_->FindMediaById(Bg(), queued.ID)->State, state) << mode;
    ASSERT_FALSE(repo_->DeleteMedia(Bg(), queued.ID));  // the next copy would fold into it
  }
}

// Both values are tried, so an import that set the flag would fail just as one that cleared it.
TEST_F(UploadTest, ImportKeepsALikeTheRowHoldsAlready) {
  for (bool liked : {true, false}) {
    db::Medium queued = Place("photo.jpg", fmt::format("liked{}/a.jpg", liked));
    queued.Liked = liked;
    // The like is written to the database before the import, as if it had been set while the file
    // was still queued.
    ASSERT_FALSE(repo_->UpdateMediaItem(Bg(), queued));
    auto imported = Import(queued, "all");
    ASSERT_TRUE(imported && *imported) << liked;
    EXPECT_EQ(repo_->FindMediaById(Bg(), queued.ID)->Liked, liked);
    ASSERT_FALSE(repo_->DeleteMedia(Bg(), queued.ID));  // the next copy would fold into it
  }
}

// Calls the album step directly instead of importing. The cases all use the same photo, and an
// import would fold the copies into the first row.
TEST_F(UploadTest, AutomaticAlbumLeavesOutCommonFoldersAndBursts) {
  struct Case {
    std::string path;
    std::vector<std::string> albums;
  };
  // Three groups: common folder names in differing case, a burst file inside a folder that
  // otherwise gives an album, and a file with no folder. "Trip/e.jpg" shows that "Trip" itself is
  // not what rules the burst out.
  const std::vector<Case> cases = {
      {"Camera/a.jpg", {}},       {"dcim/b.jpg", {}},         {"DCIM/c.jpg", {}},
      {"Pictures/d.jpg", {}},     {"Trip/BURST_0001.jpg", {}}, {"Trip/e.jpg", {"Trip"}},
      {"top.jpg", {}},
  };
  int64_t i = 0;
  for (const Case& c : cases) {
    db::Medium queued = Place("photo.jpg", c.path);
    platform::LocalMediaItem item = *desktop_->LocalMediaItem(*queued.LocalReference);
    ASSERT_FALSE(service_->CreateCollectionForMedia(Bg(), item, queued.ID)) << c.path;
    EXPECT_EQ(AlbumsOf(*repo_, queued.ID), c.albums) << c.path;
    ++i;
  }
}

// The steps build on each other: the first row stays the original throughout, and its columns are
// changed in place to set up each later case.
TEST_F(UploadTest, DuplicatesFoldIntoTheOwnOriginalOnly) {
  db::Medium first = Place("photo.jpg", "A/one.jpg");
  ASSERT_TRUE(Import(first));
  // Identical bytes in another folder: found by XXH3.
  db::Medium second = Place("photo.jpg", "B/two.jpg");
  auto folded = Import(second);
  ASSERT_TRUE(folded && *folded);
  // Folding returns the original's row and deletes the copy's, but the copy's folder still counts:
  // the original ends up in both albums.
  EXPECT_EQ((*folded)->ID, first.ID);
  EXPECT_FALSE(repo_->FindMediaById(Bg(), second.ID));
  EXPECT_THAT(AlbumsOf(*repo_, first.ID), ::testing::UnorderedElementsAre("A", "B"));

  // Found by SHA-1 alone: the original's XXH3 differs.
  ASSERT_TRUE(db_.ExecContext(Bg(), "UPDATE media SET xxh3 = 1 WHERE id = ?", {first.ID}));
  db::Medium third = Place("photo.jpg", "C/three.jpg");
  auto by_sha1 = Import(third);
  ASSERT_TRUE(by_sha1 && *by_sha1);
  EXPECT_EQ((*by_sha1)->ID, first.ID);
  EXPECT_FALSE(repo_->FindMediaById(Bg(), third.ID));

  // A deleted row waiting for its push, or another user's shared item, takes
  // nothing in: the copy becomes its own item.
  for (const char* sql : {"UPDATE media SET state = 3 WHERE id = ?", "UPDATE media SET state = 1, from_share = 1 WHERE id = ?"}) {
    // Both statements act on the same row. The second sets the state back to 1, so from_share is
    // then the only thing that keeps the copy apart.
    ASSERT_TRUE(db_.ExecContext(Bg(), sql, {first.ID})) << sql;
    // The statement's length, 39 or 55 characters, keeps the two folders apart: "D39" and "D55".
    db::Medium copy = Place("photo.jpg", fmt::format("D{}/x.jpg", std::string(sql).size()));
    auto own = Import(copy);
    ASSERT_TRUE(own && *own) << sql;
    EXPECT_EQ((*own)->ID, copy.ID) << sql;
    ASSERT_TRUE(repo_->FindMediaById(Bg(), first.ID)) << sql;
    // Removed so that the second round can't fold its file into this copy, which would hide how
    // the original is treated.
    ASSERT_FALSE(repo_->DeleteMedia(Bg(), copy.ID));
  }
}

// The import tells the two cases apart by its result: success with no row means the file is gone
// and its row was deleted, while an error means nothing is certain and the row is kept.
TEST_F(UploadTest, OnlyADefinitelyGoneFileLosesItsRow) {
  db::Medium gone = Place("photo.jpg", "Gone/a.jpg");
  // Opened before the file is removed, so the import starts with a working reader for a file that
  // has vanished meanwhile.
  auto reader = Open(gone);
  fs::remove(*gone.LocalReference);
  auto out = service_->ImportNotImportedMediaItem(Bg(), gone, {}, "all", *reader);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_FALSE(*out);
  EXPECT_FALSE(repo_->FindMediaById(Bg(), gone.ID));

  // The whole folder vanished (a drive that is not mounted): an error, the row stays.
  db::Medium unmounted = Place("photo.jpg", "Drive/Sub/b.jpg");
  auto reader2 = Open(unmounted);
  // Removes the containing folder together with the file, which is the one difference from the
  // case above.
  fs::remove_all(sync_dir_ + "/Drive/Sub");
  auto failed = service_->ImportNotImportedMediaItem(Bg(), unmounted, {}, "all", *reader2);
  EXPECT_FALSE(failed);
  EXPECT_TRUE(repo_->FindMediaById(Bg(), unmounted.ID));
}

// The quota case goes first because it leaves the row in place, and the conflict case can then use
// the same imported row.
TEST_F(UploadTest, CreateConflictDropsTheRowAndQuotaFailsThroughWrapping) {
  db::Medium row = Place("photo.jpg", "X/a.jpg");
  auto imported = Import(row);
  ASSERT_TRUE(imported && *imported);
  media_->FailNext(Route::kCreate, {Answer{507, R"({"error":"quota"})"}});
  utils::Error quota = Upload(**imported);
  ASSERT_TRUE(quota);
  // Checks the kind of error and not its text, so layers between the create and the caller may add
  // their own message.
  EXPECT_TRUE(utils::Is(quota, ErrStorageQuotaExceeded)) << quota.message();
  EXPECT_TRUE(repo_->FindMediaById(Bg(), row.ID));

  // The answer names record 5, but the upload must not take that id over.
  media_->FailNext(Route::kCreate, {Answer{409, R"({"i":"5"})"}});
  RecordingObserver observer;
  // A conflict is no failure: the service has the item, so the call succeeds and the local row is
  // removed.
  EXPECT_FALSE(Upload(**imported, &observer));
  EXPECT_FALSE(repo_->FindMediaById(Bg(), row.ID));
  // The events end at uploading, since no file is transferred and nothing is left to confirm.
  EXPECT_THAT(observer.Events(), ElementsAre(fmt::format("processing {}", row.ID), fmt::format("uploading {}", row.ID)));
  EXPECT_THAT(fake_.RequestsTo("PUT", "/api/v1/media/confirm-upload"), IsEmpty());
}

TEST_F(UploadTest, StorageRefusingFourTimesSucceedsAfterTheRetryPauses) {
  db::Medium row = Place("photo.jpg", "R/a.jpg");
  // One file at a time gives the four refusals and the pauses a fixed order; side by side, they
  // would be spread over several files.
  service_->SetUploadConcurrencyOverride(1);
  media_->FailNext(Route::kStorage, std::vector<Answer>(4, Answer{403, "denied", "text/plain"}));
  ASSERT_FALSE(ImportAndUpload(row));
  // Exactly two pauses are expected for the four refusals, 200 and then 300 milliseconds, as
  // recorded by the fixture.
  EXPECT_THAT(Sleeps(), ElementsAre(std::chrono::milliseconds(200), std::chrono::milliseconds(300)));
  EXPECT_EQ(repo_->FindMediaById(Bg(), row.ID)->State, 1);
}

TEST_F(UploadTest, ConcurrencyTwoNeverHasMoreThanTwoFilesInFlight) {
  service_->SetUploadConcurrencyOverride(2);
  EXPECT_EQ(service_->currentUploadConcurrency(), 2);
  // Holds each storage request open long enough for others to overlap with it. Without the delay,
  // quick answers could keep the peak below 2.
  media_->SetStorageDelay(std::chrono::milliseconds(80));
  db::Medium row = Place("photo.jpg", "C/a.jpg");
  ASSERT_FALSE(ImportAndUpload(row));
  // Equality checks both sides: more than two breaks the limit, and fewer would mean the files are
  // not sent in parallel.
  EXPECT_EQ(media_->MaxStorageInFlight(), 2);
  service_->ClearUploadConcurrencyOverride();
  // Clearing the override brings back the default of 5.
  EXPECT_EQ(service_->currentUploadConcurrency(), 5);
}

// Each case breaks the first run at another point and lets the second finish. An incomplete
// transfer stored no checksums, so the next run creates again and two creates are expected; a lost
// confirmation is resumed, so one is enough.
TEST_F(UploadTest, InterruptedUploadsEndStoredOnce) {
  struct Case {
    std::string name;
    std::function<void(FakeMediaService&)> fault;
    int creates;  // create requests in all
  };
  const std::vector<Case> cases = {
      // The create was answered, then storage refused everything.
      {"create answered", [](FakeMediaService& m) { m.FailNext(Route::kStorage, std::vector<Answer>(20, Answer{500})); }, 2},
      // One file reached storage, the next never did.
      {"one file stored",
       [](FakeMediaService& m) {
         // One success followed by fifteen failures. With a concurrency of 1 the success goes to
         // the first file, and the failures meet the next one.
         std::vector<Answer> a;
         a.push_back(Answer{200, "", "text/plain"});
         for (int i = 0; i < 15; ++i) a.push_back(Answer{500});
         m.FailNext(Route::kStorage, a);
       },
       2},
      // The service confirmed, every answer was lost on the way back.
      {"confirmation lost", [](FakeMediaService& m) { m.LoseNextConfirmAnswers(1, Answer{502, "gateway"}); m.FailNext(Route::kConfirm, {Answer{502}, Answer{502}}); }, 1},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fakeservice::FakeService fake;
    // A service of its own for each case starts the create and confirm counts at zero.
    FakeMediaService media(fake, kApiKey);
    api_->SetBaseUrl(fake.BaseUrl());
    service_->SetUploadConcurrencyOverride(1);
    db::Medium row = Place(n == 0 ? "photo.jpg" : "other.jpg", fmt::format("I{}/a.jpg", n));
    ++n;
    c.fault(media);
    // The first run has to fail, as EXPECT_TRUE on an error demands.
    EXPECT_TRUE(ImportAndUpload(row));
    auto again = repo_->FindMediaById(Bg(), row.ID);
    ASSERT_TRUE(again);
    // Still waiting for upload, so the same row can be handed to the second run.
    EXPECT_EQ(again->State, -5);
    EXPECT_FALSE(ImportAndUpload(*again));
    auto done = repo_->FindMediaById(Bg(), row.ID);
    ASSERT_TRUE(done);
    EXPECT_EQ(done->State, 1);
    EXPECT_EQ(media.ConfirmedCount(), 1);
    EXPECT_EQ(media.CreateCount(), c.creates);
    auto confirmed = media.Media();
    for (const auto& m : confirmed) {
      // Where two creates were made, the abandoned one is still listed unconfirmed under another
      // id, so only confirmed records are compared with the row.
      if (m.confirmed) {
        EXPECT_EQ(std::to_string(m.id), done->RemoteID.value_or(""));
      }
    }
    // No confirmation goes out without the checksums of the files it confirms.
    for (const auto& r : fake.RequestsTo("PUT", "/api/v1/media/confirm-upload")) {
      EXPECT_FALSE(ConfirmedChecksums(r).empty()) << r.query << " " << r.body;
    }
    // The second and third case both use other.jpg; with the old row still there, the later copy
    // would fold into it.
    ASSERT_FALSE(repo_->DeleteMedia(Bg(), row.ID));
  }
  // The client still points at the last case's service, which went away with the loop.
  api_->SetBaseUrl(fake_.BaseUrl());
}

// In all cases the first run sends the files and stores the checksums but gets no usable
// confirmation. The second run must first try that record again, and may create a new one only
// after a refusal.
TEST_F(UploadTest, AnUnconfirmedCreateIsConfirmedWithItsOwnChecksumsOrCreatedAnewWhenRefused) {
  using Answers = std::vector<Answer>;
  struct Case {
    std::string name;
    // Three refusals use up the attempts for the old record, so the confirmation of the new create
    // reaches the service. An empty list lets the service answer the second run by itself.
    Answers second_confirms;  // what the next run's confirmations of the first record get
    int creates;
    bool first_record_confirmed;
  };
  const std::vector<Case> cases = {
      // The service confirmed; the answer never came back.
      {"answer lost", {}, 1, true},
      {"record unknown", Answers(3, Answer{404, "no such media", "text/plain"}), 2, false},
      {"files refused", Answers(3, Answer{400, "missing file orig", "text/plain"}), 2, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fakeservice::FakeService fake;
    FakeMediaService media(fake, kApiKey);
    api_->SetBaseUrl(fake.BaseUrl());
    db::Medium row = Place(n % 2 == 0 ? "photo.jpg" : "other.jpg", fmt::format("U{}/a.jpg", n));
    ++n;
    // The first branch lets the service confirm and then loses the answer; the other fails all
    // three attempts without confirming. This is why the old record counts as confirmed in the
    // first case only.
    if (c.first_record_confirmed) {
      media.LoseNextConfirmAnswers(1, Answer{502, "gateway"});
      media.FailNext(Route::kConfirm, {Answer{502}, Answer{502}});
    } else {
      media.FailNext(Route::kConfirm, Answers(3, Answer{502}));
    }
    EXPECT_TRUE(ImportAndUpload(row));
    const auto first = fake.RequestsTo("PUT", "/api/v1/media/confirm-upload");
    ASSERT_FALSE(first.empty());
    const auto sent = ConfirmedChecksums(first.front());
    ASSERT_FALSE(sent.empty());
    // The unconfirmed create waits beside the row, not in its remote id.
    auto waiting = repo_->FindMediaById(Bg(), row.ID);
    ASSERT_TRUE(waiting);
    EXPECT_FALSE(waiting->RemoteID);
    auto pending = repo_->GetPendingUpload(Bg(), row.ID);
    ASSERT_TRUE(pending && *pending);
    ASSERT_TRUE((*pending)->Checksums);
    EXPECT_EQ(*(*pending)->Checksums, sent);
    // Kept for the end of the test, where it tells whether the row took over the old record or a
    // new one.
    const std::string first_id = (*pending)->RemoteID;

    if (!c.second_confirms.empty()) media.FailNext(Route::kConfirm, c.second_confirms);
    EXPECT_FALSE(ImportAndUpload(*waiting));
    const auto all = fake.RequestsTo("PUT", "/api/v1/media/confirm-upload");
    // Requests are listed in order, so the index first.size() is the second run's first
    // confirmation: after three in the first run, it is element 3.
    ASSERT_GT(all.size(), first.size());
    // The next run confirms the same record with the very same map.
    EXPECT_EQ(all[first.size()].query, first.front().query);
    EXPECT_EQ(ConfirmedChecksums(all[first.size()]), sent);
    auto done = repo_->FindMediaById(Bg(), row.ID);
    ASSERT_TRUE(done);
    EXPECT_EQ(done->State, 1);
    EXPECT_EQ(media.CreateCount(), c.creates);
    EXPECT_EQ(media.ConfirmedCount(), 1);
    // Compares an optional with a text, which is false when it is empty. The ids must match when
    // the old record was confirmed and differ when a new one was created.
    EXPECT_EQ(done->RemoteID == first_id, c.first_record_confirmed) << done->RemoteID.value_or("none");
    auto settled = repo_->GetPendingUpload(Bg(), row.ID);
    ASSERT_TRUE(settled);
    // Nothing may be left pending after success, or the next run would try to confirm a finished
    // upload.
    EXPECT_FALSE(*settled);
    ASSERT_FALSE(repo_->DeleteMedia(Bg(), row.ID));
  }
  api_->SetBaseUrl(fake_.BaseUrl());
}

// The entry's name leads two folders up, so unpacking it by that name would write outside the
// working folder.
TEST_F(UploadTest, ArchiveMembersAreWrittenBelowTheWorkingFolderOnly) {
  // An entry whose name climbs out of every folder.
  const std::string zip = dir_ + "/export.zip";
  // The archive is first made with an ordinary entry, which zipnote then renames to
  // "../../evil.jpg".
  Make(fmt::format("cd {} && mkdir -p z/a && cp {} z/a/p.jpg && cd z && zip -q ../export.zip a/p.jpg && cd .. && "
                   "printf '@ a/p.jpg\\n@=../../evil.jpg\\n' | zipnote -w export.zip",
                   dir_, Fixture("photo.jpg")));
  const std::string reference = zip + "/..\\..\\evil.jpg";
  // Inserted directly, because the item is a member of an archive and not a file of its own in the
  // sync folder.
  auto row = repo_->InsertNotImported(Bg(), reference, utils::Time::Now(), platform::kTypePhoto, -5, "", {});
  ASSERT_TRUE(row) << row.error().message();
  auto reader = desktop_->GetOriginalReader(reference);
  ASSERT_TRUE(reader) << reader.error().message();
  // Held by a shared pointer because the upload takes shared ownership; the import before it uses
  // the same reader by reference.
  std::shared_ptr<media::ReadCloserWithSize> original(std::move(*reader));
  auto imported = service_->ImportNotImportedMediaItem(Bg(), *row, {}, "all", *original);
  ASSERT_TRUE(imported && *imported) << (imported ? "" : imported.error().message());
  ASSERT_FALSE(utils::ErrorOf(service_->UploadMediaItem(Bg(), **imported, nullptr, original)));
  (void)original->Release();
  EXPECT_FALSE(fs::exists(fs::path(dir_).parent_path() / "evil.jpg"));
  // The folder the member was unpacked into, "upload_000007" for row 7, must be gone once the
  // upload has ended.
  EXPECT_FALSE(fs::exists(*desktop_->CacheDirectory() + "/takeout/" + fmt::format("upload_{:06d}", row->ID)));
  auto stored = repo_->FindMediaById(Bg(), row->ID);
  EXPECT_EQ(stored->State, 1);
  // The row goes on pointing into the archive and not at the temporary copy.
  EXPECT_EQ(stored->LocalReference.value_or(""), reference);
}

// Only an existing archive file ending a path element makes a path an archive
// member; a plain file whose path merely holds ".zip" uploads like any other.
TEST_F(UploadTest, PlainFilesWithZipInTheirPathUpload) {
  // The marker sits in a different place each time: inside a folder name, at the start of a longer
  // ending, and in the middle of a file name.
  for (const std::string relative : {"backup.zip.d/IMG_1.jpg", "trip.zipper/IMG_2.jpg", "Holiday/IMG_3.zip.jpg"}) {
    SCOPED_TRACE(relative);
    db::Medium row = Place(relative == "backup.zip.d/IMG_1.jpg" ? "photo.jpg" : "other.jpg", relative);
    if (relative == "Holiday/IMG_3.zip.jpg") {
      // Same bytes as the second file would be a duplicate; make them differ.
      std::ofstream(*row.LocalReference, std::ios::app) << relative;
    }
    ASSERT_FALSE(ImportAndUpload(row)) << "upload failed";
    auto stored = repo_->FindMediaById(Bg(), row.ID);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->State, 1);
    EXPECT_TRUE(stored->RemoteID);
    EXPECT_EQ(stored->LocalReference.value_or(""), *row.LocalReference);
    // The containing folder still becomes an album, as it does for other plain files.
    EXPECT_EQ(AlbumsOf(*repo_, row.ID).size(), 1u);
  }
  EXPECT_EQ(media_->ConfirmedCount(), 3);

  // Such a file that can't be read is no vanished archive member: the row stays.
  db::Medium unreadable = Place("photo.jpg", "old.zip.d/IMG_4.jpg");
  auto reader = Open(unreadable);
  fs::remove(*unreadable.LocalReference);
  // The link's target is its own name, so opening it fails because of the loop and not because the
  // file is missing. The import has to tell these two failures apart.
  fs::create_symlink(fs::path(*unreadable.LocalReference).filename(), *unreadable.LocalReference);  // a loop
  auto out = service_->ImportNotImportedMediaItem(Bg(), unreadable, {}, "all", *reader);
  // Accepts an error as well as a returned row; only success without a row, the sign of a deleted
  // item, fails the check.
  EXPECT_FALSE(out && !*out) << "the row was dropped as gone";
  EXPECT_TRUE(repo_->FindMediaById(Bg(), unreadable.ID));
}

TEST_F(UploadTest, UnknownTypesFailClearly) {
  db::Medium row = Place("photo.jpg", "V/a.jpg");
  // Changed in memory only, which is enough because the upload works on the row it is given.
  row.Type = -1;
  utils::Error other = Upload(row);
  ASSERT_TRUE(other);
  // Only the end of the message is compared, so the text in front of the list of formats can vary.
  EXPECT_THAT(other.message(), ::testing::EndsWith(
                                   "is not supported, supported formats include: jpg, jpeg, png, gif, heic, webp, "
                                   "heif, heifs, heics, avci, avcs, hif, tiff, tif"));
}

// Covers four starting points: a found row at -6, one at -4, one already at 1, and an id that does
// not exist.
TEST_F(UploadTest, AddUploadQueuesOnlyFoundRows) {
  struct Recorder : MediaObserver {
    std::string Identifier() override { return ""; }
    void MediaAdded(const db::Medium&) override {}
    void MediaHideChanged(int64_t, bool) override {}
    void MediaLikeChanged(int64_t, bool) override {}
    void MediaRemoved(int64_t) override {}
    void MediaStateUpdated(int64_t id, int64_t state) override { updates.push_back({id, state}); }
    std::vector<std::pair<int64_t, int64_t>> updates;
  } observer;
  db::Medium found = Place("photo.jpg", "F/a.jpg", -6);
  db::Medium busy = Place("other.jpg", "F/b.jpg", -4);
  ASSERT_FALSE(service_->AddUpload(Bg(), found.ID, &observer));
  ASSERT_FALSE(service_->AddUpload(Bg(), busy.ID, &observer));
  ASSERT_FALSE(repo_->SetMediaState(Bg(), found.ID, 1));
  ASSERT_FALSE(service_->AddUpload(Bg(), found.ID, &observer));
  // The row at -4 is announced as -5 too, although the next check shows its stored state
  // unchanged. The call for the row at state 1 succeeds without announcing anything, so the list
  // has two entries.
  EXPECT_THAT(observer.updates, ElementsAre(std::pair<int64_t, int64_t>{found.ID, -5}, std::pair<int64_t, int64_t>{busy.ID, -5}));
  EXPECT_EQ(repo_->FindMediaById(Bg(), busy.ID)->State, -4);
  EXPECT_THAT(service_->AddUpload(Bg(), 999999, &observer).message(), "could not find media with id: 999999");
}

}  // namespace
}  // namespace vantorelm::sync::testing
