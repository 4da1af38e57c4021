// Black-box runs of how commands end and share a data folder: commands that
// don't upload leave queued items alone and end without fault lines, a
// session the service rejects is wiped before the program ends, a second
// program on one data folder waits or gives up, the login screen ends when
// its terminal goes away, and start-up refuses a data folder it can't place.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <optional>

#include "cli/cli_sync_util.h"

namespace vantorelm::cli::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The number of media the fake keeps (confirmed or not).
size_t StoredMedia(const FakeProcess& fake) {
  const auto media = nlohmann::json::parse(fake.Get("/_fake/media"), nullptr, false);
  return media.is_array() ? media.size() : 0;
}

std::vector<std::string> Argv(const fs::path& data, const std::vector<std::string>& args) {
  std::vector<std::string> argv{kCli, "--directory", data.string(), "--environment", "LOCAL"};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

// A logged-in data folder whose library folder holds `photos` photos.
class ShutdownTest : public LocalFakeTest {
 protected:
  void SetUp() override {
    LocalFakeTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(LoginThroughForm(work_.path, Data()));
  }
  fs::path Library() const { return Data() / "library"; }
  fs::path Db() const { return Data() / "data.sqlite"; }

  // Starts a `sync` whose first upload request of `step` the fake holds, and
  // waits until it is held; the child is still running then.
  void StartHeldSync(std::optional<Child>& child, const std::string& step) {
    ASSERT_EQ(fake_->Post("/_fake/hold?step=" + step), 200);
    child.emplace(Argv(Data(), {"sync"}), work_.path / "held.out", work_.path / "held.err");
    ASSERT_TRUE(child->started());
    const bool held =
        WaitUntil([&] { return fake_->Get("/_fake/held") == "1"; }, [&] { return !child->Running(); }, 60);
    ASSERT_TRUE(held) << "no request was held; status " << child->status() << "\n"
                      << ReadFile(work_.path / "held.out") << ReadFile(work_.path / "held.err");
  }
};

TEST_F(ShutdownTest, CommandsThatDontUploadLeaveQueuedItemsAloneAndEndWithoutFaultLines) {
  ASSERT_TRUE(MakePhotos(Library(), 2));
  // A sync killed while its first create is held leaves both items queued;
  // the next start puts the one that was in flight back in the queue.
  {
    std::optional<Child> held;
    ASSERT_NO_FATAL_FAILURE(StartHeldSync(held, "create"));
    held->Kill();
    ASSERT_EQ(fake_->Post("/_fake/release"), 200);
  }
  // Only the first create is held: on a busy machine the other item may have
  // gone all the way before the kill.
  const auto after_kill = MediaStates(Db());
  const int confirmed = after_kill.count(1) ? after_kill.at(1) : 0;
  ASSERT_LT(confirmed, 2) << ::testing::PrintToString(after_kill);
  const size_t stored = StoredMedia(*fake_);
  const fs::path target = work_.path / "export";
  struct Case {
    std::vector<std::string> args;
    int status;
  };
  const Case cases[] = {
      {{"set-flags", "album=true"}, 0},
      {{"get-flags"}, 0},
      {{"fetch-thumbnails"}, 1},  // a usage error: nothing to fetch
      {{"fetch-thumbnails", "250h"}, 0},
      {{"trash-all"}, 0},
      {{"trash-empty"}, 0},
      {{"export", "--target", target.string()}, 0},
      {{"status"}, 0},
      {{"tasks"}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front() + (c.args.size() > 1 ? " " + c.args[1] : ""));
    CliRun r = RunCli(work_.path, c.args);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_THAT(LinesWith(r.out, "level=ERROR"), ::testing::IsEmpty()) << r.out;
    for (const char* upload_line : {"processing: ", "uploading: ", "uploaded: "}) {
      EXPECT_THAT(r.out, Not(HasSubstr(upload_line)));
    }
    EXPECT_THAT(r.err, Not(HasSubstr("context canceled")));
    // Nothing was sent and the items still wait for a command that uploads.
    EXPECT_EQ(StoredMedia(*fake_), stored) << fake_->Get("/_fake/media");
    const auto states = MediaStates(Db());
    // (An item that did reach the service is trashed by trash-all here.)
    EXPECT_EQ(states.count(-5) ? states.at(-5) : 0, 2 - confirmed) << ::testing::PrintToString(states);
  }
  // `doctor` checks other things than the library and may end with any
  // status here; it too uploads nothing.
  CliRun doctor = RunCli(work_.path, {"doctor"});
  EXPECT_THAT(doctor.out, Not(HasSubstr("processing: ")));
  EXPECT_EQ(StoredMedia(*fake_), stored);

  CliRun sync = RunCli(work_.path, {"sync"});
  EXPECT_EQ(sync.status, 0) << sync.out << sync.err;
  EXPECT_THAT(LinesWith(sync.out, "level=ERROR"), ::testing::IsEmpty()) << sync.out;
  const auto states = MediaStates(Db());
  EXPECT_EQ(states.count(-5), 0u) << ::testing::PrintToString(states);
  EXPECT_EQ(states.count(1) ? states.at(1) : 0, 2 - confirmed) << ::testing::PrintToString(states);
}

// The fake takes only this key from now on: every request of the library's
// session is answered 401.
void RotateApiKey(std::optional<FakeProcess>& fake, const fs::path& state) {
  fake.reset();
  auto account = nlohmann::json::parse(ReadFile(state / "account.json"));
  account["api_key"] = "a key the library never got";
  std::ofstream(state / "account.json", std::ios::trunc) << account.dump(2) << "\n";
  fake.emplace(state);
}

TEST_F(ShutdownTest, ASessionTheServiceRejectsIsWipedBeforeTheProgramEnds) {
  CliRun first = RunCli(work_.path, {"sync"});
  ASSERT_EQ(first.status, 0) << first.err;
  RotateApiKey(fake_, FakeState());
  ASSERT_TRUE(fake_->ready());
  struct Case {
    const char* name;
    int photos;  // waiting for upload when the session is rejected
  };
  for (const Case c : {Case{"nothing to upload", 0}, Case{"uploads under way", 3}}) {
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE(std::string(c.name) + " #" + std::to_string(round));
      TempDir run;
      const fs::path data = run.path / "data";
      fs::copy(Data(), data, fs::copy_options::recursive);
      if (c.photos > 0) {
        ASSERT_TRUE(MakePhotos(data / "library", c.photos));
      }
      CliRun r = RunCli(run.path, {"sync"});
      EXPECT_THAT(r.out + r.err, Not(HasSubstr("could not clear repo")));
      EXPECT_THAT(r.out + r.err, Not(HasSubstr("context canceled")));
      // Logged out for good: the next command that needs the account refuses.
      CliRun after = RunCli(run.path, {"get-flags"});
      EXPECT_EQ(after.status, 1) << after.out;
      EXPECT_EQ(after.err, "❌ you must be logged in, please use vantorelm login\n");
    }
  }
}

TEST_F(ShutdownTest, ASecondCommandOnTheDataFolderGivesUpWhileTheFirstWorksAndTouchesNothing) {
  ASSERT_TRUE(MakePhotos(Library(), 1));
  std::optional<Child> sync;
  ASSERT_NO_FATAL_FAILURE(StartHeldSync(sync, "storage"));
  const auto in_flight = MediaStates(Db());
  const std::string refusal = "❌ another vantorelm-cli is using " + Data().string() + " (pid ";
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"status"}, {"sync"}, {"logout", "--delete"}}) {
    SCOPED_TRACE(args.front());
    CliRun r = RunCli(work_.path, args);
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, ::testing::StartsWith(refusal));
    EXPECT_THAT(r.err, ::testing::EndsWith(")\n"));
    EXPECT_EQ(LinesWith(r.err, "").size(), 1u) << r.err;
    EXPECT_EQ(r.out, "");
    // The running sync's rows are as it left them.
    EXPECT_EQ(MediaStates(Db()), in_flight);
    EXPECT_TRUE(fs::exists(Db()));
  }
  ASSERT_EQ(fake_->Post("/_fake/release"), 200);
  // The held request is dropped; the sync still ends, and a sync after it
  // uploads the item once.
  while (sync->Running()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  CliRun again = RunCli(work_.path, {"sync"});
  EXPECT_EQ(again.status, 0) << again.out << again.err;
  EXPECT_EQ(ConfirmedNames(OpenStoredMedia(*fake_, FakeState())), std::multiset<std::string>{"p00.jpg"});
}

TEST_F(ShutdownTest, ACommandStartedBesideAShortOneWaitsForItAndThenRuns) {
  Child a(Argv(Data(), {"status"}), work_.path / "a.out", work_.path / "a.err");
  Child b(Argv(Data(), {"get-flag", "album"}), work_.path / "b.out", work_.path / "b.err");
  ASSERT_TRUE(a.started() && b.started());
  while (a.Running() || b.Running()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(a.status(), 0) << ReadFile(work_.path / "a.err");
  EXPECT_EQ(b.status(), 0) << ReadFile(work_.path / "b.err");
  EXPECT_EQ(ReadFile(work_.path / "a.err"), "");
  EXPECT_EQ(ReadFile(work_.path / "b.err"), "");
  EXPECT_THAT(ReadFile(work_.path / "a.out"), HasSubstr("vantorelm-account"));
  EXPECT_THAT(ReadFile(work_.path / "b.out"), ::testing::StartsWith("album="));
}

TEST_F(ShutdownTest, TwoSyncsStartedTogetherUploadEveryItemOnce) {
  constexpr int kPhotos = 30;
  ASSERT_TRUE(MakePhotos(Library(), kPhotos));
  Child a(Argv(Data(), {"sync"}), work_.path / "a.out", work_.path / "a.err");
  Child b(Argv(Data(), {"sync"}), work_.path / "b.out", work_.path / "b.err");
  ASSERT_TRUE(a.started() && b.started());
  while (a.Running() || b.Running()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The one that waited either got the folder in time or gave up saying so.
  for (auto [child, err] : {std::pair{&a, work_.path / "a.err"}, std::pair{&b, work_.path / "b.err"}}) {
    if (child->status() != 0) {
      EXPECT_EQ(child->status(), 1);
      EXPECT_THAT(ReadFile(err), ::testing::StartsWith("❌ another vantorelm-cli is using " + Data().string()));
    }
  }
  EXPECT_TRUE(a.status() == 0 || b.status() == 0);
  std::multiset<std::string> expected;
  for (int i = 0; i < kPhotos; ++i) expected.insert(fmt::format("p{:02d}.jpg", i));
  const auto media = OpenStoredMedia(*fake_, FakeState());
  EXPECT_EQ(media.size(), static_cast<size_t>(kPhotos));
  EXPECT_EQ(ConfirmedNames(media), expected);
}

TEST_F(ShutdownTest, PerItemLinesOfAnItemKnownOnlyToTheServiceCarryNoToken) {
  ASSERT_TRUE(MakePhotos(Library(), 1));
  CliRun first = RunCli(work_.path, {"sync"});
  ASSERT_EQ(first.status, 0) << first.err;
  // The local file and the cached representations are gone, so the item is
  // shown from the service. A like made here goes to the service with the
  // next sync, and the service's newer version of the item coming back is
  // reported as the item's state.
  fs::remove(Library() / "p00.jpg");
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(Data() / "cache", ec)) {
    if (e.path().filename() != "crash_logs") fs::remove_all(e.path(), ec);
  }
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(Db().c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, "UPDATE media SET liked = 1, dirty = 1", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
  }
  CliRun r = RunCli(work_.path, {"sync"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The pulled record is in the state the library holds, so it may print no
  // line at all; whatever is printed carries no token.
  EXPECT_THAT(r.out, Not(HasSubstr("token"))) << r.out;
  EXPECT_THAT(r.err, Not(HasSubstr("token"))) << r.err;
}

// The process ids of the children of `pid`.
std::vector<pid_t> ChildrenOf(pid_t pid) {
  std::vector<pid_t> out;
  std::istringstream in(ReadFile(fmt::format("/proc/{}/task/{}/children", pid, pid)));
  for (pid_t child; in >> child;) out.push_back(child);
  return out;
}

TEST(LoginScreenTest, EndsWithAnErrorWhenItsTerminalGoesAwayWhileHangUpsAreIgnored) {
  TempDir work;
  const fs::path data = work.path / "data", pid_file = work.path / "sh.pid", status_file = work.path / "cli.status";
  // A shell that ignores SIGHUP, as under nohup, runs the program and writes
  // its exit status once it ended.
  const std::string script = "echo $$ > '" + pid_file.string() + "'; trap '' HUP; \"$0\" \"$@\"; echo $? > '" +
                             status_file.string() + "'";
  std::optional<Terminal> term;
  term.emplace(work.path, 120, 40,
               std::vector<std::string>{"/bin/sh", "-c", script, kCli, "--directory", data.string(), "--environment",
                                        "LOCAL", "login"});
  ASSERT_TRUE(term->WaitFor("vantorelm Login")) << term->Screen();
  const pid_t shell = std::stoi(ReadFile(pid_file));
  term->HangUp();
  const bool ended = WaitUntil([&] { return ReadFile(status_file).ends_with("\n"); }, [] { return false; }, 20);
  if (!ended) {
    for (pid_t child : ChildrenOf(shell)) kill(child, SIGKILL);
  }
  ASSERT_TRUE(ended) << "the program kept running without its terminal";
  EXPECT_EQ(ReadFile(status_file), "1\n");
  term.reset();
}

// The attributes (SGR parameters) in force where `text` starts on the line
// that holds it, as tmux renders them.
std::string AttributesAt(const std::string& screen, const std::string& text) {
  const size_t at = screen.rfind(text);  // the buttons are below the title
  if (at == std::string::npos) return "(not on the screen)";
  // tmux writes only changes: collect the sequences since the line began.
  const size_t line = screen.rfind('\n', at);
  std::string params;
  for (size_t i = line == std::string::npos ? 0 : line; i < at; ++i) {
    if (screen[i] != '\x1b' || i + 1 >= at || screen[i + 1] != '[') continue;
    const size_t end = screen.find('m', i);
    if (end == std::string::npos || end > at) break;
    const std::string seq = screen.substr(i + 2, end - i - 2);
    params = seq.empty() || seq == "0" ? "" : params + ";" + seq;
    i = end;
  }
  return params + ";";
}

TEST(LoginScreenTest, TheFocusedButtonIsShownInReverseVideo) {
  TempDir work;
  Terminal term(work.path, 120, 40,
                {kCli, "--directory", (work.path / "data").string(), "--environment", "LOCAL", "login"});
  ASSERT_TRUE(term.WaitFor("vantorelm Login")) << term.Screen();
  struct Step {
    int tabs;            // from the previous step
    const char* focused;
    const char* other;
  };
  for (const Step step : {Step{3, " Login ", " Cancel "}, Step{1, " Cancel ", " Login "}}) {
    SCOPED_TRACE(step.focused);
    for (int i = 0; i < step.tabs; ++i) term.Keys({"Tab"});
    std::string focused, other;
    WaitUntil(
        [&] {
          const std::string screen = term.ScreenWithAttributes();
          focused = AttributesAt(screen, step.focused);
          other = AttributesAt(screen, step.other);
          return focused.find(";7;") != std::string::npos;
        },
        [] { return false; }, 10);
    EXPECT_THAT(focused, HasSubstr(";7;"));
    EXPECT_THAT(other, Not(HasSubstr(";7;")));
  }
  term.Keys({"Enter"});
  EXPECT_EQ(term.WaitExit(), 0);
}

}  // namespace

// Outside the fixture: nothing needs the service.
TEST(StartupTest, AnEmptyDataFolderIsRefusedBeforeAnythingIsMade) {
  TempDir work;
  // The program runs in `work`, where a relative folder would be made.
  const fs::path cwd = fs::current_path();
  fs::current_path(work.path);
  CliRun r = RunCli(work.path, {"--directory", "", "status"}, /*with_dir=*/false);
  fs::current_path(cwd);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "❌ --directory must name a folder, not \"\"\n");
  std::vector<std::string> made;
  for (const auto& e : fs::directory_iterator(work.path)) made.push_back(e.path().filename().string());
  std::sort(made.begin(), made.end());
  EXPECT_EQ(made, (std::vector<std::string>{"stderr.txt", "stdout.txt"}));
}

// A relative data folder is the one below the working folder at the start.
TEST(StartupTest, ARelativeDataFolderIsTakenBelowTheWorkingFolder) {
  for (const std::string dir : {"relative/data", "data"}) {
    SCOPED_TRACE(dir);
    TempDir work;
    const fs::path cwd = fs::current_path();
    fs::current_path(work.path);
    CliRun r = RunCli(work.path, {"--directory", dir, "--environment", "LOCAL", "status"}, /*with_dir=*/false);
    fs::current_path(cwd);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("sqlite-db: " + (work.path / dir).string() + "/data.sqlite\n"));
    EXPECT_TRUE(fs::exists(work.path / dir / "data.sqlite"));
  }
}

TEST(StartupTest, TheDataFolderAndItsLockFileArePrivate) {
  TempDir work;
  const fs::path data = work.path / "data";
  CliRun r = RunCli(work.path, {"--directory", data.string(), "--environment", "LOCAL", "status"}, false);
  struct stat st {};
  ASSERT_EQ(::stat((data / "vantorelm-cli.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(data.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

}  // namespace vantorelm::cli::testing
