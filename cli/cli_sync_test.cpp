// Black-box runs of `sync` against the fake service program: what it prints,
// what the fake then holds (opened with the account's keys), a failed add,
// and runs killed at chosen points and started again.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include "cli/cli_sync_util.h"

namespace vantorelm::cli::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::UnorderedElementsAre;

constexpr const char* kStart = "Starting sync with vantorelm-server ^°^\n";
constexpr const char* kFinish = "Finished sync with vantorelm-server ^°^\n";
constexpr const char* kZeroScan = "Last successful scan: 0001-01-01T00:00:00Z\n";

using SyncTest = LocalFakeTest;

TEST_F(SyncTest, UploadsPhotosALivePhotoAndAVideoWhoseFilesOpenWithTheAccountsKeys) {
  ASSERT_NO_FATAL_FAILURE(LoginThroughForm(work_.path, Data()));
  const fs::path library = Data() / "library";
  ASSERT_TRUE(Make("convert -size 64x48 xc:red '" + (library / "red.jpg").string() + "'"));
  ASSERT_TRUE(Make("convert -size 48x64 gradient:blue-yellow '" + (library / "IMG_0001.jpg").string() + "'"));
  ASSERT_TRUE(MakeClip(library / "IMG_0001.mov"));
  ASSERT_TRUE(MakeClip(library / "clip.mp4"));

  CliRun first = RunCli(work_.path, {"sync"});
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.err, "");
  EXPECT_THAT(first.out, ::testing::StartsWith(std::string(kStart) + kZeroScan));
  EXPECT_THAT(first.out, ::testing::EndsWith(kFinish));
  // Items go up side by side, so only each item's own lines keep an order;
  // each state change of an item is printed once, also where several parts
  // of the program report it and the remote sync pulls the confirmed record.
  size_t item_lines = 0;
  for (const char* name : {"red.jpg", "IMG_0001.jpg", "clip.mp4"}) {
    const std::string path = (library / name).string();
    const auto own = LinesWith(first.out, path);
    item_lines += own.size();
    EXPECT_THAT(own, ElementsAre("⚙️ processing: " + path, "⏫ uploading: " + path, "✅ uploaded: " + path))
        << first.out;
  }
  // Nothing else but the start, scan and finish lines.
  EXPECT_EQ(static_cast<size_t>(std::count(first.out.begin(), first.out.end(), '\n')), item_lines + 3) << first.out;

  const auto media = OpenStoredMedia(*fake_, FakeState());
  ASSERT_EQ(media.size(), 3u);
  for (const auto& m : media) {
    SCOPED_TRACE(m.name);
    EXPECT_TRUE(m.confirmed);
    EXPECT_TRUE(m.opened) << m.problem;
  }
  EXPECT_THAT(ConfirmedNames(media), UnorderedElementsAre("red.jpg", "IMG_0001.jpg", "clip.mp4"));
  for (const auto& m : media) {
    if (m.name == "red.jpg") {
      EXPECT_EQ(m.files.at("orig"), ReadFile(library / "red.jpg"));
    } else if (m.name == "IMG_0001.jpg") {
      EXPECT_EQ(m.files.at("orig"), ReadFile(library / "IMG_0001.jpg"));
      ASSERT_TRUE(m.files.contains("live_orig"));
      EXPECT_EQ(m.files.at("live_orig"), ReadFile(library / "IMG_0001.mov"));
    } else {
      EXPECT_EQ(JoinedOriginalParts(m), ReadFile(library / "clip.mp4"));
    }
  }
  EXPECT_EQ(MediaStates(Data() / "data.sqlite"), (std::map<int, int>{{1, 3}}));

  // The second run starts from the stored cursor and has nothing new to send;
  // --quiet hides the cursor line but not the start and finish lines.
  CliRun second = RunCli(work_.path, {"--quiet", "sync"});
  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(second.out, std::string(kStart) + kFinish);
  EXPECT_EQ(OpenStoredMedia(*fake_, FakeState()).size(), 3u) << fake_->Get("/_fake/media");
  EXPECT_EQ(MediaStates(Data() / "data.sqlite"), (std::map<int, int>{{1, 3}}));
}

// A first sync of an account that another device filled: two pages of records,
// each with its own key sealed with the account's keys. Every record becomes
// one row, and the date labels made after the pull link each item to its own
// year once, however many items share the label.
TEST_F(SyncTest, AFirstSyncTakesEveryRecordOfAnotherDeviceAndDatesEachOnce) {
  ASSERT_NO_FATAL_FAILURE(LoginThroughForm(work_.path, Data()));
  constexpr int kRecords = 2500;
  ASSERT_EQ(fake_->Post("/_fake/records/sealed?count=" + std::to_string(kRecords)), 200);
  CliRun r = RunCli(work_.path, {"sync"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;

  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2((Data() / "data.sqlite").c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  auto count = [&](const char* sql) {
    sqlite3_stmt* st = nullptr;
    int64_t n = -1;
    if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW) {
      n = sqlite3_column_int64(st, 0);
    }
    sqlite3_finalize(st);
    return n;
  };
  EXPECT_EQ(count("SELECT COUNT(*) FROM media WHERE state = 1"), kRecords);
  EXPECT_EQ(count("SELECT COUNT(DISTINCT file_name) FROM media WHERE file_name GLOB 'IMG_[0-9][0-9][0-9][0-9][0-9].jpg'"),
            kRecords);
  EXPECT_EQ(count("SELECT COUNT(*) FROM media m WHERE (SELECT COUNT(*) FROM search_label_media sm "
                  "JOIN search_label l ON l.id = sm.label_id WHERE sm.media_id = m.id AND l.label_type = 0 "
                  "AND l.text GLOB '[0-9][0-9][0-9][0-9]') = 1"),
            kRecords);
  EXPECT_EQ(count("SELECT COUNT(*) FROM search_label_media sm WHERE NOT EXISTS "
                  "(SELECT 1 FROM search_label l WHERE l.id = sm.label_id)"),
            0);
  sqlite3_close(db);
}

TEST_F(SyncTest, AnAddTheLibraryRefusesIsReportedTheCursorStaysAndTheRunFails) {
  ASSERT_NO_FATAL_FAILURE(LoginThroughForm(work_.path, Data()));
  const fs::path library = Data() / "library";
  ASSERT_TRUE(Make("convert -size 64x48 xc:green '" + (library / "good.jpg").string() + "'"));
  ASSERT_TRUE(Make("convert -size 64x48 xc:blue '" + (library / "refused.jpg").string() + "'"));
  // The library refuses to take in one of the files: its insert fails with an
  // ordinary database error.
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((Data() / "data.sqlite").c_str(), &db), SQLITE_OK);
    char* message = nullptr;
    const int rc = sqlite3_exec(db,
                                "CREATE TRIGGER refuse_one BEFORE INSERT ON media "
                                "WHEN NEW.local_reference LIKE '%/refused.jpg' BEGIN SELECT json('no json'); END",
                                nullptr, nullptr, &message);
    EXPECT_EQ(rc, SQLITE_OK) << (message ? message : "");
    sqlite3_free(message);
    sqlite3_close(db);
  }

  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    CliRun r = RunCli(work_.path, {"sync"});
    EXPECT_EQ(r.status, 1);
    ASSERT_EQ(LinesWith(r.err, "❌ ").size(), 1u) << r.err;
    EXPECT_THAT(r.err, ::testing::StartsWith("❌ ")) << r.err;
    EXPECT_THAT(r.err, HasSubstr("malformed JSON"));
    // The failed add keeps the cursor: each run starts from the zero time.
    EXPECT_THAT(r.out, ::testing::StartsWith(std::string(kStart) + kZeroScan));
    EXPECT_THAT(r.out, HasSubstr("Skipping update of localMediaCursor due to errors during scan/import\n"));
    EXPECT_THAT(r.out, ::testing::EndsWith(kFinish));
  }
  // The other file was still taken in and uploaded, once.
  const auto media = OpenStoredMedia(*fake_, FakeState());
  EXPECT_THAT(ConfirmedNames(media), ElementsAre("good.jpg"));
  EXPECT_EQ(MediaStates(Data() / "data.sqlite"), (std::map<int, int>{{1, 1}}));
}

// Where a run is stopped with SIGKILL before it is started again.
enum class Moment { kScan, kTransfer, kBeforeConfirm, kConfirmCompleted };

// Position of the first entry of `requests` from `from` on that is `line`;
// npos when there is none.
size_t FirstRequest(const nlohmann::json& requests, size_t from, const std::string& line) {
  for (size_t i = from; i < requests.size(); ++i) {
    if (requests[i].get<std::string>() == line) return i;
  }
  return std::string::npos;
}

TEST_F(SyncTest, KilledRunsStartedAgainLeaveEveryItemOnceAndNoRowHalfUploaded) {
  ASSERT_NO_FATAL_FAILURE(LoginThroughForm(work_.path, Data()));
  // One login for all cases: each case starts from a copy of this data folder
  // and of the fake's account, without the login's library folder.
  CliRun removed = RunCli(work_.path, {"rm", "--dir", (Data() / "library").string()});
  ASSERT_EQ(removed.status, 0) << removed.err;
  fake_.reset();

  struct Case {
    const char* name;
    Moment moment;
    int photos;
  };
  // The scan case has enough items that the scan's log lines overflow the
  // pipe the test stops reading: the program is then held inside the scan.
  const Case cases[] = {
      {"during the scan", Moment::kScan, 12},
      {"during a transfer", Moment::kTransfer, 3},
      {"between create and confirm", Moment::kBeforeConfirm, 3},
      {"during a confirmation the service completes", Moment::kConfirmCompleted, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir run;
    const fs::path data = run.path / "data", photos = run.path / "photos";
    fs::copy(Data(), data, fs::copy_options::recursive);
    fs::create_directories(run.path / "fake");
    fs::copy_file(FakeState() / "account.json", run.path / "fake" / "account.json");
    FakeProcess fake(run.path / "fake");
    ASSERT_TRUE(fake.ready());
    ASSERT_TRUE(MakePhotos(photos, c.photos));
    CliRun added = RunCli(run.path, {"add", "--dir", photos.string()});
    ASSERT_EQ(added.status, 0) << added.err;

    const std::vector<std::string> argv{kCli,          "--directory", data.string(), "--environment", "LOCAL",
                                        "--loglevel", "debug",       "sync"};
    const fs::path out = run.path / "killed.out", err = run.path / "killed.err";
    int64_t last_id_at_kill = 0;
    if (c.moment == Moment::kScan) {
      Child child(argv, out, err, /*stdout_pipe=*/true);
      ASSERT_TRUE(child.started());
      ASSERT_TRUE(child.ReadUntil("added local item to DB", 60)) << child.read_so_far() << ReadFile(err);
      child.Kill();
      // Killed inside the scan: some items were taken in, none was sent.
      int rows = 0;
      for (const auto& [state, n] : MediaStates(data / "data.sqlite")) rows += n;
      EXPECT_GE(rows, 1);
      EXPECT_LT(rows, c.photos);
      EXPECT_EQ(fake.Get("/_fake/media"), "[]");
    } else {
      const char* hold = c.moment == Moment::kTransfer           ? "/_fake/hold?step=storage"
                         : c.moment == Moment::kConfirmCompleted ? "/_fake/hold?step=confirm&complete_ms=2000"
                                                                 : "/_fake/hold?step=confirm";
      ASSERT_EQ(fake.Post(hold), 200);
      Child child(argv, out, err);
      ASSERT_TRUE(child.started());
      const bool held = WaitUntil([&] { return fake.Get("/_fake/held") == "1"; }, [&] { return !child.Running(); },
                                  60);
      ASSERT_TRUE(held) << "no request was held; status " << child.status() << "\n" << ReadFile(out) << ReadFile(err);
      child.Kill();
      if (c.moment == Moment::kConfirmCompleted) {
        // The service finishes the confirmation its client no longer hears.
        ASSERT_TRUE(WaitUntil([&] { return fake.Get("/_fake/held") == "0"; }, [] { return false; }, 30));
        const auto done = nlohmann::json::parse(fake.Get("/_fake/media"));
        EXPECT_TRUE(std::any_of(done.begin(), done.end(), [](const auto& m) { return m["confirmed"].template get<bool>(); }))
            << done.dump();
      }
      const auto at_kill = nlohmann::json::parse(fake.Get("/_fake/media"));
      ASSERT_FALSE(at_kill.empty());
      for (const auto& m : at_kill) last_id_at_kill = std::max(last_id_at_kill, m["id"].get<int64_t>());
      if (c.moment == Moment::kBeforeConfirm) {
        // The held confirmation's medium has every file stored.
        bool complete_unconfirmed = false;
        for (const auto& m : at_kill) complete_unconfirmed |= !m["confirmed"].get<bool>() && !m["files"].empty();
        EXPECT_TRUE(complete_unconfirmed) << at_kill.dump();
      }
      ASSERT_EQ(fake.Post("/_fake/release"), 200);
    }

    const size_t requests_before = nlohmann::json::parse(fake.Get("/_fake/requests")).size();
    CliRun again = RunCli(run.path, {"sync"});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.err, "");
    if (c.moment != Moment::kScan) {
      // The run that resumes interrupted items pulls remote media before it
      // confirms or creates anything, so a record the service confirmed is
      // adopted.
      const auto requests = nlohmann::json::parse(fake.Get("/_fake/requests"));
      const size_t pull = FirstRequest(requests, requests_before, "GET /api/v1/sync/media");
      ASSERT_NE(pull, std::string::npos) << requests.dump();
      for (const char* upload_step : {"POST /api/v1/media", "PUT /api/v1/media/confirm-upload"}) {
        const size_t first = FirstRequest(requests, requests_before, upload_step);
        if (first != std::string::npos) EXPECT_LT(pull, first) << upload_step << "\n" << requests.dump();
      }
    }
    const auto media = OpenStoredMedia(fake, run.path / "fake");
    std::multiset<std::string> expected;
    for (int i = 0; i < c.photos; ++i) expected.insert(fmt::format("p{:02d}.jpg", i));
    EXPECT_EQ(ConfirmedNames(media), expected) << fake.Get("/_fake/media");
    for (const auto& m : media) {
      if (m.confirmed) {
        EXPECT_TRUE(m.opened) << m.name << ": " << m.problem;
      } else {
        // Only a create the killed run had made may stay unconfirmed: the
        // service drops such uploads; the second run leaves none behind.
        EXPECT_LE(m.id, last_id_at_kill) << m.name;
      }
    }
    const auto states = MediaStates(data / "data.sqlite");
    EXPECT_EQ(states, (std::map<int, int>{{1, c.photos}}));
    for (int stuck = -4; stuck <= -2; ++stuck) EXPECT_FALSE(states.contains(stuck)) << stuck;
  }
}

TEST_F(SyncTest, AfterStorageRefusedEveryUploadTheNextSyncStoresEveryItemOnce) {
  ASSERT_NO_FATAL_FAILURE(LoginThroughForm(work_.path, Data()));
  CliRun removed = RunCli(work_.path, {"rm", "--dir", (Data() / "library").string()});
  ASSERT_EQ(removed.status, 0) << removed.err;
  const fs::path photos = work_.path / "photos";
  constexpr int kPhotos = 3;
  ASSERT_TRUE(MakePhotos(photos, kPhotos));
  CliRun added = RunCli(work_.path, {"add", "--dir", photos.string()});
  ASSERT_EQ(added.status, 0) << added.err;

  ASSERT_EQ(fake_->Post("/_fake/fail?step=storage&status=403&count=100000"), 200);
  CliRun refused = RunCli(work_.path, {"sync"});
  const auto after_refusal = nlohmann::json::parse(fake_->Get("/_fake/media"));
  EXPECT_FALSE(after_refusal.empty());
  for (const auto& m : after_refusal) EXPECT_FALSE(m["confirmed"].get<bool>()) << after_refusal.dump();

  ASSERT_EQ(fake_->Post("/_fake/fail?step=storage&count=0"), 200);
  CliRun again = RunCli(work_.path, {"sync"});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.err, "");
  const auto media = OpenStoredMedia(*fake_, FakeState());
  std::multiset<std::string> expected;
  for (int i = 0; i < kPhotos; ++i) expected.insert(fmt::format("p{:02d}.jpg", i));
  EXPECT_EQ(ConfirmedNames(media), expected) << fake_->Get("/_fake/media");
  for (const auto& m : media) {
    if (m.confirmed) EXPECT_TRUE(m.opened) << m.name << ": " << m.problem;
  }
  EXPECT_EQ(MediaStates(Data() / "data.sqlite"), (std::map<int, int>{{1, kPhotos}}));
}

TEST_F(SyncTest, DebugLoggingShowsNoPasswordKeyOrToken) {
  const fs::path login_record = work_.path / "login.log";
  ASSERT_NO_FATAL_FAILURE(LoginThroughForm(work_.path, Data(), {"--loglevel", "debug"}, login_record));
  ASSERT_TRUE(Make("convert -size 64x48 xc:orange '" + (Data() / "library" / "orange.jpg").string() + "'"));
  CliRun sync = RunCli(work_.path, {"--loglevel", "debug", "sync"});
  ASSERT_EQ(sync.status, 0) << sync.err;
  const std::string login = ReadFile(login_record);
  ASSERT_THAT(login, HasSubstr("level=DEBUG"));  // the login did log at debug level
  ASSERT_THAT(sync.out, HasSubstr("level=DEBUG"));

  const auto account = nlohmann::json::parse(ReadFile(FakeState() / "account.json"));
  std::vector<std::pair<std::string, std::string>> secrets = {
      {"password", kPassword},
      {"API key", account["api_key"].get<std::string>()},
  };
  auto add_key = [&](const std::string& what, const std::string& raw) {
    const crypto::ByteString bytes(raw.begin(), raw.end());
    std::string hex;
    for (uint8_t b : bytes) hex += fmt::format("{:02x}", b);
    secrets.push_back({what + " (hex)", hex});
    secrets.push_back({what + " (Base64)", crypto::EncodeBase64(bytes)});
  };
  {
    // What the client stretches from the password; the auth token goes to
    // the service at login.
    auto pre = crypto::DerivePreKeys(kEmail, kPassword, 1000000);
    ASSERT_TRUE(pre);
    add_key("auth token", std::string(pre->auth_token.begin(), pre->auth_token.end()));
    add_key("stretched key", std::string(pre->stretched_key.begin(), pre->stretched_key.end()));
    add_key("encryption key", std::string(pre->encryption_key.begin(), pre->encryption_key.end()));
  }
  add_key("main key", UnHex(account["main_key"].get<std::string>()));
  add_key("default collection key", UnHex(account["default_collection_key"].get<std::string>()));
  const auto media = OpenStoredMedia(*fake_, FakeState());
  ASSERT_EQ(media.size(), 1u);
  {
    // The medium's own key, as the fake received it sealed.
    const auto listed = nlohmann::json::parse(fake_->Get("/_fake/media"));
    auto sealed = crypto::DecodeBase64(listed[0]["cryKey"].get<std::string>());
    ASSERT_TRUE(sealed);
    const std::string collection_key = UnHex(account["default_collection_key"].get<std::string>());
    auto key = crypto::Decrypt(*sealed, crypto::ByteString(collection_key.begin(), collection_key.end()));
    ASSERT_TRUE(key);
    add_key("media key", std::string(key->begin(), key->end()));
  }
  for (const auto& [what, value] : secrets) {
    ASSERT_FALSE(value.empty()) << what;
    EXPECT_THAT(login, Not(HasSubstr(value))) << what;
    EXPECT_THAT(sync.out + sync.err, Not(HasSubstr(value))) << what;
  }
  // Addresses of the local web service carry their token only in the query.
  for (const std::string& text : {login, sync.out, sync.err}) {
    EXPECT_THAT(LinesWith(text, "token="), ::testing::IsEmpty());
  }
}

}  // namespace
}  // namespace vantorelm::cli::testing
