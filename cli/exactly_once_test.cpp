// Black-box runs of `sync` where an upload is not simply created and
// confirmed: the file changed between two attempts, an album whose cover a
// pull confirms, a session the service ends mid-run, a library of an earlier
// version with unconfirmed server ids, the service's answers that confirm
// nothing, and a confirmation whose answer was lost but which the run's pull
// finds. What the program prints, what the library holds and what reached the
// fake are checked.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <optional>

#include "cli/cli_sync_util.h"

namespace vantorelm::cli::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

using ExactlyOnceTest = LocalFakeTest;



std::vector<std::string> Requests(const FakeProcess& fake) {
  std::vector<std::string> out;
  const auto list = nlohmann::json::parse(fake.Get("/_fake/requests"), nullptr, false);
  if (!list.is_array()) return out;
  for (const auto& r : list) out.push_back(r.get<std::string>());
  return out;
}

std::string Joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& l : lines) out += l + "\n";
  return out;
}

size_t CountFrom(const std::vector<std::string>& requests, size_t from, const std::string& line) {
  return static_cast<size_t>(std::count(requests.begin() + static_cast<std::ptrdiff_t>(std::min(from, requests.size())),
                                        requests.end(), line));
}

// The fixture of the runs below: a logged-in data folder without the login's
// library folder, and the folder `dir` of `count` photos added as a sync folder.
class PhotosTest : public ExactlyOnceTest {
 protected:
  // With `root`, the sync folder is `root` and the photos lie in its
  // subfolder `dir`, which makes them an album of that folder's name.
  void AddPhotos(const fs::path& dir, int count, const std::optional<fs::path>& root = std::nullopt) {
    ASSERT_NO_FATAL_FAILURE(LoginThroughForm(work_.path, Data()));
    CliRun removed = RunCli(work_.path, {"rm", "--dir", (Data() / "library").string()});
    ASSERT_EQ(removed.status, 0) << removed.err;
    ASSERT_TRUE(MakePhotos(dir, count));
    CliRun added = RunCli(work_.path, {"add", "--dir", root.value_or(dir).string()});
    ASSERT_EQ(added.status, 0) << added.err;
  }
  // Starts `sync`, waits until the fake holds the request it was armed for,
  // and kills the program there (the held request is then dropped unless it
  // was armed to complete).
  void KillDuringHeld(const std::string& hold) {
    ASSERT_EQ(fake_->Post(hold), 200);
    const std::vector<std::string> argv{kCli, "--directory", Data().string(), "--environment", "LOCAL", "sync"};
    Child child(argv, work_.path / "killed.out", work_.path / "killed.err");
    ASSERT_TRUE(child.started());
    const bool held = WaitUntil([&] { return fake_->Get("/_fake/held") == "1"; }, [&] { return !child.Running(); }, 60);
    ASSERT_TRUE(held) << ReadFile(work_.path / "killed.out") << ReadFile(work_.path / "killed.err");
    child.Kill();
  }
  fs::path Library() const { return Data() / "data.sqlite"; }
};

// A photo overwritten after its create was answered and its files sent, but
// before the confirmation came back: the next run must not confirm the old
// sealed files under the new file's hashes. It creates the item anew from the
// new bytes, and what the service holds, the row and the export agree.
TEST_F(PhotosTest, AFileChangedBeforeItsConfirmationIsUploadedAnewFromTheNewBytes) {
  const fs::path photos = work_.path / "Trip";
  ASSERT_NO_FATAL_FAILURE(AddPhotos(photos, 1));
  const fs::path photo = photos / "p00.jpg";
  const std::string old_bytes = ReadFile(photo);
  ASSERT_NO_FATAL_FAILURE(KillDuringHeld("/_fake/hold?step=confirm"));
  ASSERT_EQ(fake_->Post("/_fake/release"), 200);
  ASSERT_TRUE(Make("convert -size 40x30 gradient:navy-gold -quality 80 '" + photo.string() + "'"));
  const std::string new_bytes = ReadFile(photo);
  ASSERT_NE(old_bytes, new_bytes);

  CliRun again = RunCli(work_.path, {"sync"});
  EXPECT_EQ(again.status, 0) << again.out << again.err;
  EXPECT_EQ(again.err, "");
  EXPECT_THAT(LinesWith(again.out, "✅ uploaded: "), ElementsAre("✅ uploaded: " + photo.string())) << again.out;

  const auto media = OpenStoredMedia(*fake_, FakeState());
  std::vector<std::string> confirmed_origs;
  for (const auto& m : media) {
    if (!m.confirmed) continue;
    EXPECT_TRUE(m.opened) << m.problem;
    EXPECT_EQ(m.name, "p00.jpg");
    confirmed_origs.push_back(m.files.contains("orig") ? m.files.at("orig") : "");
  }
  ASSERT_EQ(confirmed_origs.size(), 1u) << fake_->Get("/_fake/media");
  EXPECT_TRUE(confirmed_origs[0] == new_bytes) << "the service holds the old bytes";
  EXPECT_EQ(MediaStates(Library()), (std::map<int, int>{{1, 1}}));
  EXPECT_THAT(Rows(Library(), "SELECT COUNT(*) FROM pending_upload"), ElementsAre("0"));

  const fs::path target = work_.path / "export";
  CliRun exported = RunCli(work_.path, {"--quiet", "export", "--target", target.string()});
  ASSERT_EQ(exported.status, 0) << exported.err;
  std::vector<std::string> found;
  for (const auto& e : fs::recursive_directory_iterator(target / "collections")) {
    if (e.is_regular_file() && e.path().filename() == "p00.jpg") found.push_back(ReadFile(e.path()));
  }
  ASSERT_EQ(found.size(), 1u);
  EXPECT_TRUE(found[0] == new_bytes) << "export gives back the old bytes";

  // A later run finds nothing to send: the new content counts as uploaded
  // because it is, not because the old one was.
  CliRun third = RunCli(work_.path, {"sync"});
  EXPECT_EQ(third.status, 0) << third.err;
  EXPECT_THAT(LinesWith(third.out, "uploaded: "), IsEmpty());
}

// The collection records of the fake, read as the account's client reads them.
nlohmann::json CollectionRecords(const fs::path& fake_state) {
  const auto account = nlohmann::json::parse(ReadFile(fake_state / "account.json"), nullptr, false);
  httplib::Client client("127.0.0.1", kLocalPort);
  client.set_read_timeout(30, 0);
  auto res = client.Get("/api/v1/sync/collection?count=1000&sortField=updatedAt&sortDirection=asc",
                        httplib::Headers{{"X-API-KEY", account.value("api_key", std::string())}});
  return res ? nlohmann::json::parse(res->body, nullptr, false) : nlohmann::json();
}

// Every value of the member `key` anywhere in `j`.
void Collect(const nlohmann::json& j, const std::string& key, std::vector<std::string>& out) {
  if (j.is_object()) {
    for (const auto& [k, v] : j.items()) {
      if (k == key && !v.is_null()) out.push_back(v.is_string() ? v.get<std::string>() : v.dump());
      Collect(v, key, out);
    }
  } else if (j.is_array()) {
    for (const auto& v : j) Collect(v, key, out);
  }
}

// The run that sent the album's only photo is killed while the service
// completes its confirmation; the album went to the service without a cover.
// The next run's pull adopts the confirmed record, and the album's cover
// reaches the service as well, as it does without a kill.
TEST_F(PhotosTest, AnAlbumGetsItsCoverWhenThePullConfirmsTheCoverItem) {
  const fs::path root = work_.path / "Photos";
  ASSERT_NO_FATAL_FAILURE(AddPhotos(root / "Trip", 1, root));
  ASSERT_NO_FATAL_FAILURE(KillDuringHeld("/_fake/hold?step=confirm&complete_ms=1500"));
  ASSERT_TRUE(WaitUntil([&] { return fake_->Get("/_fake/held") == "0"; }, [] { return false; }, 30));
  ASSERT_EQ(fake_->Post("/_fake/release"), 200);

  CliRun again = RunCli(work_.path, {"sync"});
  EXPECT_EQ(again.status, 0) << again.out << again.err;
  const auto media = nlohmann::json::parse(fake_->Get("/_fake/media"));
  std::vector<std::string> confirmed;
  for (const auto& m : media) {
    if (m["confirmed"].get<bool>()) confirmed.push_back(std::to_string(m["id"].get<int64_t>()));
  }
  ASSERT_EQ(confirmed.size(), 1u) << media.dump();
  EXPECT_EQ(MediaStates(Library()), (std::map<int, int>{{1, 1}}));

  const auto records = CollectionRecords(FakeState());
  std::vector<std::string> covers;
  Collect(records, "cover", covers);
  EXPECT_THAT(covers, ElementsAre(confirmed[0])) << records.dump() << Joined(Requests(*fake_)) << again.out;
}

// The service ends the session while a confirmation is held and many items
// are still waiting. The client's logout is held until the command has
// printed its closing line, so the wipe of the library can't end the run
// before the command would start another upload pass: every item is
// reported once at most, no second pass starts with the rejected key, and
// no upload starts after the rejection but those already on their way.
TEST_F(PhotosTest, ASessionEndedMidRunReportsEachItemOnceAndStartsNoMoreUploads) {
  constexpr int kPhotos = 30;
  const fs::path photos = work_.path / "many";
  ASSERT_NO_FATAL_FAILURE(AddPhotos(photos, kPhotos));
  ASSERT_EQ(fake_->Post("/_fake/hold?step=confirm"), 200);
  const std::vector<std::string> argv{kCli, "--directory", Data().string(), "--environment", "LOCAL", "sync"};
  const fs::path out = work_.path / "run.out", err = work_.path / "run.err";
  Child child(argv, out, err);
  ASSERT_TRUE(child.started());
  ASSERT_TRUE(WaitUntil([&] { return fake_->Get("/_fake/held?step=confirm") == "1"; }, [&] { return !child.Running(); },
                        60))
      << ReadFile(out) << ReadFile(err);
  ASSERT_EQ(fake_->Post("/_fake/revoke"), 200);
  const size_t at_revoke = Requests(*fake_).size();
  ASSERT_EQ(fake_->Post("/_fake/hold?step=logout"), 200);
  ASSERT_EQ(fake_->Post("/_fake/release?step=confirm"), 200);
  const bool finished = WaitUntil([&] { return ReadFile(out).find("Finished sync with") != std::string::npos; },
                                  [&] { return !child.Running(); }, kRunSeconds);
  ASSERT_EQ(fake_->Post("/_fake/release"), 200);
  ASSERT_TRUE(finished) << ReadFile(out) << ReadFile(err);
  ASSERT_TRUE(WaitUntil([&] { return !child.Running(); }, [] { return false; }, kRunSeconds));
  const std::string printed = ReadFile(out), errors = ReadFile(err);
  EXPECT_EQ(child.status(), 1) << printed << errors;
  EXPECT_THAT(errors, HasSubstr("❌ the service ended this session"));

  for (int i = 0; i < kPhotos; ++i) {
    const std::string path = (photos / fmt::format("p{:02d}.jpg", i)).string();
    SCOPED_TRACE(path);
    EXPECT_LE(LinesWith(printed, "⚙️ processing: " + path).size(), 1u) << printed;
    EXPECT_LE(LinesWith(errors, "❌ failed: " + path).size(), 1u) << errors;
  }
  // After the first refused answer the items already on their way finish
  // failing; nothing new is created. The default worker pool has at most five
  // items in flight, each with at most its create still to send (a step
  // already sent may be tried once more, as the dropped confirmation is).
  // The client logs out once its uploads have ended, and no upload step
  // follows.
  const auto requests = Requests(*fake_);
  auto upload_steps_from = [&](size_t from) {
    return CountFrom(requests, from, "POST /api/v1/media") +
           CountFrom(requests, from, "PUT /api/v1/media/confirm-upload");
  };
  EXPECT_LE(CountFrom(requests, at_revoke, "POST /api/v1/media"), 5u) << Joined(requests);
  const auto logout = std::find(requests.begin(), requests.end(), "POST /api/v1/account/logout");
  ASSERT_NE(logout, requests.end()) << Joined(requests);
  EXPECT_EQ(upload_steps_from(static_cast<size_t>(logout - requests.begin())), 0u) << Joined(requests);
  const size_t failed = LinesWith(errors, "❌ failed: ").size();
  EXPECT_LE(failed, 5u) << errors;
}

// Every confirmation of a photo fails on its way back (twice refused by a
// gateway, then carried out by the service with its answer lost): the item
// is told as failed, and then the run's closing pull finds its record
// confirmed and adopts it. The item counts by that final state: the run
// ends "1 of 2 items failed" for the file that is no picture, not "2 of 2",
// and the service holds the photo once.
TEST_F(PhotosTest, AnItemThatFailedAndThenGotThroughInTheSameRunCountsByItsFinalState) {
  const fs::path photos = work_.path / "late";
  ASSERT_NO_FATAL_FAILURE(AddPhotos(photos, 1));
  const std::string photo = (photos / "p00.jpg").string(), empty = (photos / "empty.jpg").string();
  { std::ofstream(empty, std::ios::binary); }
  ASSERT_EQ(fake_->Post("/_fake/fail?step=confirm&status=502&count=2"), 200);
  ASSERT_EQ(fake_->Post("/_fake/lose?step=confirm&status=502&count=1"), 200);

  CliRun r = RunCli(work_.path, {"sync"});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  // Both told as failed when their upload ended, the photo then as uploaded.
  EXPECT_THAT(LinesWith(r.err, "❌ failed: "),
              ::testing::UnorderedElementsAre(::testing::StartsWith("❌ failed: " + photo + ": "),
                                              ::testing::StartsWith("❌ failed: " + empty + ": ")))
      << r.err;
  EXPECT_THAT(LinesWith(r.out, "✅ uploaded: "), ElementsAre("✅ uploaded: " + photo)) << r.out;
  EXPECT_THAT(r.err, HasSubstr("1 of 2 items failed")) << r.err;
  EXPECT_EQ(MediaStates(Library()), (std::map<int, int>{{-5, 1}, {1, 1}}));
  EXPECT_THAT(Rows(Library(), "SELECT COUNT(*) FROM pending_upload"), ElementsAre("0"));
  EXPECT_EQ(ConfirmedNames(OpenStoredMedia(*fake_, FakeState())), (std::multiset<std::string>{"p00.jpg"}));
}

// A library of the version that kept a create's server id in the row: rows
// that were queued, trashed or deleted while their upload was unconfirmed
// carry an id the service never confirmed. After the migration none of them
// counts as on the service: each keeps its id beside the row as a pending
// create, nothing of them is pushed, and the confirmed rows keep their ids.
TEST_F(ExactlyOnceTest, UnconfirmedIdsOfAnEarlierVersionNeverCountAsConfirmed) {
  ASSERT_NO_FATAL_FAILURE(LoginThroughForm(work_.path, Data()));
  CliRun removed = RunCli(work_.path, {"rm", "--dir", (Data() / "library").string()});
  ASSERT_EQ(removed.status, 0) << removed.err;
  const fs::path library = Data() / "data.sqlite";
  // Back to the schema of that version: the table of pending creates and the
  // migrations from the one that made it on are undone.
  ASSERT_TRUE(Exec(library,
                   "DELETE FROM tabrix_migrations WHERE id >= (SELECT id FROM tabrix_migrations "
                   "WHERE name = 'keep unconfirmed uploads apart');"
                   "DROP TABLE pending_upload;"));
  // Unconfirmed ids in states -5 (queued), 2 (trashed) and 3 (deleted), each
  // with an edit waiting for the push; confirmed rows in states 1 and 2.
  ASSERT_TRUE(Exec(library,
                   "INSERT INTO media (id, remote_id, key, type, state, file_name, dirty, version, sha1, meta_data) VALUES "
                   "(101, '9101', x'0101', 0, -5, 'queued.jpg', 1, 0, x'01', x'0a00'),"
                   "(102, '9102', x'0102', 0, 2, 'trashed.jpg', 1, 0, x'02', x'0a00'),"
                   "(103, '9103', x'0103', 0, 3, 'deleted.jpg', 1, 0, x'03', x'0a00'),"
                   "(104, '9104', x'0104', 0, 1, 'kept.jpg', 0, 1, x'04', x'0a00'),"
                   "(105, '9105', x'0105', 0, 2, 'kept-trashed.jpg', 0, 3, x'05', x'0a00');"));

  CliRun status = RunCli(work_.path, {"status"});
  ASSERT_EQ(status.status, 0) << status.out << status.err;
  EXPECT_THAT(Rows(library, "SELECT id || ':' || COALESCE(remote_id, 'NULL') FROM media ORDER BY id"),
              ElementsAre("101:NULL", "102:NULL", "103:NULL", "104:9104", "105:9105"));
  EXPECT_THAT(Rows(library, "SELECT media_id || ':' || remote_id FROM pending_upload ORDER BY media_id"),
              ElementsAre("101:9101", "102:9102", "103:9103"));

  // A sync pushes none of the unconfirmed rows' edits (the fake would have
  // to answer for ids it never confirmed).
  const size_t before = Requests(*fake_).size();
  CliRun sync = RunCli(work_.path, {"sync"});
  (void)sync;
  EXPECT_EQ(CountFrom(Requests(*fake_), before, "PUT /api/v1/media/push"), 0u)
      << ::testing::PrintToString(Requests(*fake_));
  EXPECT_THAT(Rows(library, "SELECT id || ':' || COALESCE(remote_id, 'NULL') FROM media WHERE id IN (102, 103) "
                            "ORDER BY id"),
              ElementsAre("102:NULL", "103:NULL"));
}

// The service's two answers that confirm nothing, as the fake gives them:
// "already on the service" to the create drops the row and prints no upload;
// a confirmation naming another record leaves the item queued and
// unconfirmed, printed as not uploaded (status 1), and a later run uploads it.
TEST_F(PhotosTest, AnswersThatConfirmNothingAreReportedAsWhatTheyAre) {
  const fs::path photos = work_.path / "Trip";
  ASSERT_NO_FATAL_FAILURE(AddPhotos(photos, 1));
  const std::string path = (photos / "p00.jpg").string();
  // Each case from a copy of this data folder and of the fake's account.
  fake_.reset();
  struct Case {
    const char* name;
    const char* conflict;
    int status;
    std::map<int, int> states;
    bool not_uploaded_line;
  };
  const Case cases[] = {
      {"already on the service", "/_fake/conflict?step=create", 0, {}, false},
      {"a confirmation naming another record", "/_fake/conflict?step=confirm", 1, {{-5, 1}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir run;
    fs::copy(Data(), run.path / "data", fs::copy_options::recursive);
    fs::create_directories(run.path / "fake");
    fs::copy_file(FakeState() / "account.json", run.path / "fake" / "account.json");
    FakeProcess fake(run.path / "fake");
    ASSERT_TRUE(fake.ready());
    ASSERT_EQ(fake.Post(c.conflict), 200);

    CliRun r = RunCli(run.path, {"sync"});
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_THAT(LinesWith(r.out, "uploaded: "), IsEmpty()) << r.out;
    EXPECT_THAT(r.out, Not(HasSubstr("✅"))) << r.out;
    if (c.not_uploaded_line) {
      EXPECT_THAT(LinesWith(r.err, "❌ "), ElementsAre("❌ not uploaded: " + path + ": the upload did not get to it")) << r.err;
      EXPECT_THAT(r.err, HasSubstr("1 of 1 items failed")) << r.err;
    } else {
      EXPECT_EQ(r.err, "");
    }
    EXPECT_EQ(MediaStates(run.path / "data" / "data.sqlite"), c.states);

    if (c.not_uploaded_line) {
      // The service answers as usual again: the kept create is confirmed.
      CliRun again = RunCli(run.path, {"sync"});
      EXPECT_EQ(again.status, 0) << again.out << again.err;
      EXPECT_THAT(LinesWith(again.out, "✅ uploaded: "), ElementsAre("✅ uploaded: " + path)) << again.out;
      EXPECT_EQ(MediaStates(run.path / "data" / "data.sqlite"), (std::map<int, int>{{1, 1}}));
      const auto media = OpenStoredMedia(fake, run.path / "fake");
      EXPECT_EQ(ConfirmedNames(media), (std::multiset<std::string>{"p00.jpg"}));
    }
  }
}

}  // namespace
}  // namespace vantorelm::cli::testing
