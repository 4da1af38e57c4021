// Black-box runs of the command line's argument checks, help texts and odd
// inputs against the fake service program: what a newcomer types, from the
// wrong folder, with nothing or the wrong thing to work on.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <atomic>
#include <expected>
#include <map>
#include <optional>
#include <thread>

#include "cli/as_nobody_util.h"
#include "cli/cli_sync_util.h"
#include "cli/cmd/root.h"

namespace vantorelm::cli::testing {
namespace {

using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

// Runs the program in the folder `cwd`, with the data folder and environment
// flags first when `data` is given.
CliRun RunIn(const fs::path& cwd, const fs::path& work, const std::vector<std::string>& args,
             const std::optional<fs::path>& data = std::nullopt, const std::string& program = kCli) {
  std::vector<std::string> argv{program};
  if (data) argv.insert(argv.end(), {"--directory", data->string(), "--environment", "LOCAL"});
  argv.insert(argv.end(), args.begin(), args.end());
  const fs::path out = work / "stdout.txt", err = work / "stderr.txt";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<char*> raw;
  for (const auto& a : argv) raw.push_back(const_cast<char*>(a.c_str()));
  raw.push_back(nullptr);
  CliRun r;
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, raw[0], &fa, nullptr, raw.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (spawned != 0) return r;
  r.status = WaitStatusFor(pid, kRunSeconds);
  r.out = ReadFile(out);
  r.err = ReadFile(err);
  return r;
}

std::vector<std::string> FailureLines(const CliRun& r) { return LinesWith(r.err, "❌ "); }

void ExpectNoErrorLog(const CliRun& r) {
  EXPECT_THAT(LinesWith(r.out + r.err, "level=ERROR"), IsEmpty()) << r.out << r.err;
}



bool MakeSocket(const fs::path& path) {
  const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (s < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string text = path.string();
  if (text.size() >= sizeof addr.sun_path) return false;
  std::copy(text.begin(), text.end(), addr.sun_path);
  const bool bound = ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(s);
  return bound;
}

// A Takeout export of one photo in one archive, named as the export names it.
bool MakeTakeout(const fs::path& folder) {
  const fs::path tree = folder / "tree";
  if (!MakePhotos(tree / "Takeout" / "Google Photos" / "Trip", 1)) return false;
  const bool zipped = Make("cd '" + tree.string() + "' && zip -q -r '" +
                           (folder / "takeout-20240101T120000Z.zip").string() + "' Takeout");
  fs::remove_all(tree);
  return zipped;
}

// Every test starts from a copy of one data folder that logged in once, with
// a fake of its own over a copy of the seeded account.
class CommandsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    seed_ = new TempDir();
    FakeProcess fake(seed_->path / "fake");
    if (!fake.ready()) return;
    LoginThroughForm(seed_->path, seed_->path / "data");
    seeded_ = !::testing::Test::HasFatalFailure();
  }
  static void TearDownTestSuite() {
    delete seed_;
    seed_ = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(seeded_) << "the suite's login did not succeed";
    fs::copy(seed_->path / "data", Data(), fs::copy_options::recursive);
    // The copy's folder is this test's, and its items go up as a `sync`
    // leaves the mode; the seed's own paths and mode would say otherwise.
    ASSERT_TRUE(Exec(Library(), "UPDATE sync_folder SET directory = '" + Photos().string() +
                                    "'; INSERT OR REPLACE INTO settings(key, value) VALUES ('backupMode', 'all')"));
    fs::create_directories(FakeState());
    fs::copy_file(seed_->path / "fake" / "account.json", FakeState() / "account.json");
    fake_.emplace(FakeState());
    ASSERT_TRUE(fake_->ready()) << "fake service did not start on port 8383";
  }

  fs::path Data() const { return work_.path / "data"; }
  fs::path Library() const { return Data() / "data.sqlite"; }
  fs::path Photos() const { return Data() / "library"; }
  fs::path FakeState() const { return work_.path / "fake"; }

  // The sealing key of the logged-in library, for a run as another user.
  fs::path KeyFolder() const {
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    return (xdg != nullptr && *xdg != '\0') ? fs::path(xdg) / "vantorelm"
                                            : fs::path(std::getenv("HOME")) / ".config" / "vantorelm";
  }

  // Runs a copy of the program as the unprivileged user 65534, which then
  // owns the test's folder (root examines every file, so only another user
  // meets a folder it may not search). The error is why that user can't run
  // it here, a reason to skip.
  std::expected<CliRun, std::string> RunAsNobody(const std::vector<std::string>& args) {
    const fs::path config = work_.path / "config";
    fs::create_directories(config / "vantorelm");
    std::error_code ec;
    fs::copy_file(KeyFolder() / "library-seal.key", config / "vantorelm" / "library-seal.key",
                  fs::copy_options::overwrite_existing, ec);
    EXPECT_FALSE(ec) << ec.message();
    const auto cli = CopyRuntime(work_.path / "runtime");
    if (!cli) {
      ADD_FAILURE() << cli.error();
      return CliRun{};
    }
    EXPECT_TRUE(Make("chown -R 65534:65534 '" + work_.path.string() + "'"));
    if (std::string why = WhyNobodyCannotRun(*cli, work_.path / "probe.out"); !why.empty()) {
      return std::unexpected(std::move(why));
    }
    std::vector<std::string> argv =
        AsNobody({"/usr/bin/env", "XDG_CONFIG_HOME=" + config.string(), "HOME=" + work_.path.string(), cli->string(),
                  "--directory", Data().string(), "--environment", "LOCAL"});
    argv.insert(argv.end(), args.begin(), args.end());
    const fs::path out = work_.path / "nobody.out", err = work_.path / "nobody.err";
    Child child(argv, out, err);
    CliRun r;
    if (!child.started()) return r;
    if (!WaitUntil([&] { return !child.Running(); }, [] { return false; }, kRunSeconds)) child.Kill();
    r.status = child.status();
    r.out = ReadFile(out);
    r.err = ReadFile(err);
    return r;
  }

  static inline TempDir* seed_ = nullptr;
  static inline bool seeded_ = false;
  TempDir work_;
  std::optional<FakeProcess> fake_;
};

// Temporary files that come and go while the folder is walked (an editor's
// or a browser's, a download's part file) are no failure of the scan, and the
// folder's last scan is stored.
TEST_F(CommandsTest, FilesThatVanishWhileTheFolderIsScannedAreNoFailure) {
  ASSERT_TRUE(MakePhotos(Photos(), 2));
  fs::create_directories(Photos() / "busy");
  std::atomic<bool> stop{false};
  std::thread churn([&] {
    for (int i = 0; !stop.load(); i = (i + 1) % 50) {
      const fs::path part = Photos() / fmt::format("tmp{}.part", i);
      const fs::path folder = Photos() / "busy" / fmt::format("d{}", i);
      std::ofstream(part) << "x";
      fs::create_directory(folder);
      std::error_code ec;
      fs::remove(part, ec);
      fs::remove(folder, ec);
    }
  });
  std::vector<CliRun> runs;
  for (int run = 0; run < 4; ++run) runs.push_back(RunCli(work_.path, {"sync"}));
  stop.store(true);
  churn.join();
  for (const CliRun& r : runs) {
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_THAT(FailureLines(r), IsEmpty()) << r.err;
    EXPECT_THAT(r.out, Not(HasSubstr("Skipping update of localMediaCursor"))) << r.out;
  }
  EXPECT_THAT(Rows(Library(), "SELECT last_scan IS NOT NULL FROM sync_folder"), ElementsAre("1"));
  EXPECT_EQ(MediaStates(Library()), (std::map<int, int>{{1, 2}}));
}

// A link whose target can't be examined may hide a photo: it is told. A link
// that leads nowhere or in a circle has nothing to back up, and a name that is
// no media name is not looked at, even where its state can't be read.
TEST_F(CommandsTest, LinksAndEntriesThatCannotBeExaminedAreToldAndOnlyThey) {
  if (geteuid() != 0 || !fs::exists(kSetpriv)) GTEST_SKIP() << "needs root and setpriv to run as another user";
  ASSERT_TRUE(MakePhotos(Photos(), 1));
  // Another user's private folder (mkdtemp makes it 0700, owned by root).
  TempDir elsewhere;
  ASSERT_TRUE(Make("convert -size 32x24 xc:navy '" + (elsewhere.path / "secret.jpg").string() + "'"));
  ASSERT_TRUE(Make("convert -size 32x24 xc:olive '" + (work_.path / "olive.jpg").string() + "'"));
  fs::create_symlink(elsewhere.path / "secret.jpg", Photos() / "locked.jpg");
  fs::create_symlink(work_.path / "olive.jpg", Photos() / "linked.jpg");
  fs::create_symlink(work_.path / "nowhere.jpg", Photos() / "dangling.jpg");
  fs::create_symlink("loop.jpg", Photos() / "loop.jpg");
  // A folder that may be listed but not searched: each entry's state is
  // unreadable.
  fs::create_directories(Photos() / "unsearchable");
  ASSERT_TRUE(Make("convert -size 32x24 xc:teal '" + (Photos() / "unsearchable" / "teal.jpg").string() + "'"));
  std::ofstream(Photos() / "unsearchable" / "tmp330.part") << "partial download";
  fs::permissions(Photos() / "unsearchable", fs::perms::owner_read | fs::perms::owner_write);
  const auto run = RunAsNobody({"sync"});
  fs::permissions(Photos() / "unsearchable", fs::perms::owner_all);
  if (!run) GTEST_SKIP() << run.error();
  const CliRun& r = *run;
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_THAT(FailureLines(r),
              ElementsAre("❌ cannot read " + (Photos() / "locked.jpg").string() + ": Permission denied",
                          "❌ cannot read " + (Photos() / "unsearchable" / "teal.jpg").string() +
                              ": Permission denied"))
      << r.err;
  ExpectNoErrorLog(r);
  const auto media = OpenStoredMedia(*fake_, FakeState());
  EXPECT_EQ(ConfirmedNames(media), (std::multiset<std::string>{"linked.jpg", "p00.jpg"}))
      << fake_->Get("/_fake/media");
}

// What is no regular file is refused by the library's intake, on the road of
// a single file as on the scan's.
TEST_F(CommandsTest, AddFileRefusesWhatIsNoRegularFile) {
  const fs::path pipe = work_.path / "pipe.jpg", socket = work_.path / "sock.jpg", folder = work_.path / "album.jpg";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0644), 0);
  ASSERT_TRUE(MakeSocket(socket));
  fs::create_directories(folder);
  for (const fs::path& path : {pipe, socket, folder}) {
    SCOPED_TRACE(path.filename().string());
    CliRun r = RunCli(work_.path, {"add-file", path.string()});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_THAT(FailureLines(r), ElementsAre("❌ not a regular file: " + path.string())) << r.err;
    EXPECT_THAT(r.out, Not(HasSubstr("file added successfully"))) << r.out;
    ExpectNoErrorLog(r);
  }
  EXPECT_EQ(MediaStates(Library()), (std::map<int, int>{}));
}

// A relative path is stored as the absolute one, so another run from another
// folder still finds the file.
TEST_F(CommandsTest, AddFileStoresARelativePathAsAnAbsoluteOne) {
  const fs::path folder = work_.path / "pictures";
  ASSERT_TRUE(MakePhotos(folder, 1));
  const std::string absolute = (folder / "p00.jpg").string();
  CliRun added = RunIn(folder, work_.path, {"add-file", "./sub/../p00.jpg"}, Data());
  EXPECT_EQ(added.status, 0) << added.out << added.err;
  EXPECT_THAT(added.out, HasSubstr("file added successfully: " + absolute + "\n"));
  EXPECT_THAT(Rows(Library(), "SELECT local_reference, state FROM media"), ElementsAre(absolute + "|1"));
  CliRun later = RunIn(work_.path / "data", work_.path, {"sync"}, Data());
  EXPECT_EQ(later.status, 0) << later.out << later.err;
  EXPECT_THAT(ConfirmedNames(OpenStoredMedia(*fake_, FakeState())), ElementsAre("p00.jpg"));
}

// The status and the count of add-file are about the files it was given; an
// item queued before that fails again along the way is shown, not counted.
TEST_F(CommandsTest, AddFileIsJudgedByTheFilesItWasGiven) {
  const fs::path empty = work_.path / "empty.jpg";
  std::ofstream(empty).flush();
  CliRun first = RunCli(work_.path, {"add-file", empty.string()});
  ASSERT_EQ(first.status, 1) << first.out << first.err;
  ASSERT_EQ(MediaStates(Library()), (std::map<int, int>{{-5, 1}})) << first.out << first.err;

  const fs::path good = work_.path / "good";
  ASSERT_TRUE(MakePhotos(good, 1));
  CliRun r = RunCli(work_.path, {"add-file", (good / "p00.jpg").string()});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_THAT(FailureLines(r), IsEmpty()) << r.err;
  EXPECT_THAT(r.err, Not(HasSubstr("failed\n"))) << r.err;
  EXPECT_THAT(ConfirmedNames(OpenStoredMedia(*fake_, FakeState())), ElementsAre("p00.jpg"));
}

// Each command given nothing to do, or the wrong thing, says so and fails;
// the usage errors build nothing.
TEST_F(CommandsTest, ACommandGivenNothingOrTheWrongThingToDoFails) {
  const fs::path file = work_.path / "file.txt";
  std::ofstream(file) << "x";
  const std::string nosuch = (work_.path / "nosuch").string();
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string failure;  // the one "❌ " line
    bool builds = true;   // whether the data folder is opened (the lock file is written)
  };
  const Case cases[] = {
      {"fetch-thumbnails without a representation", {"fetch-thumbnails"}, "❌ Please provide a representation", false},
      {"get-flag without names", {"get-flag"}, "❌ Please provide feature flags", false},
      {"set-flags without pairs", {"set-flags"}, "❌ Please provide feature flags", false},
      {"add-directory without paths", {"sync", "add-directory"}, "❌ Please provide a directory path", false},
      {"remove-directory without paths", {"sync", "remove-directory"}, "❌ Please provide a directory path", false},
      {"add-file without files", {"add-file"}, "❌ Please provide a file path", false},
      {"rm of a folder that is not registered", {"rm", "--dir", nosuch}, "❌ not a registered folder: " + nosuch},
      {"remove-directory of a folder that is not registered",
       {"sync", "remove-directory", nosuch},
       "❌ not a registered folder: " + nosuch},
      {"add --dir of a file", {"add", "--dir", file.string()}, "❌ Path " + file.string() + " is not a directory"},
  };
  const std::vector<std::string> registered = Rows(Library(), "SELECT directory FROM sync_folder");
  ASSERT_FALSE(registered.empty());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove(Data() / kLockFile, ec);
    CliRun r = RunCli(work_.path, c.args);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_THAT(FailureLines(r), ElementsAre(c.failure)) << r.err;
    EXPECT_EQ(fs::exists(Data() / kLockFile), c.builds);
    if (!c.builds) {
      EXPECT_THAT(r.err, HasSubstr("\nUsage: vantorelm-cli " + c.args.front()));
    }
    ExpectNoErrorLog(r);
  }
  // Nothing was registered or removed.
  EXPECT_EQ(Rows(Library(), "SELECT directory FROM sync_folder"), registered);
}

TEST_F(CommandsTest, TakeoutSaysWhatItFoundAndImportedOrWhyNot) {
  const fs::path empty = work_.path / "empty-export", exported = work_.path / "export";
  fs::create_directories(empty);
  std::ofstream(empty / "takeout.zip") << "not named as an export";
  ASSERT_TRUE(MakeTakeout(exported));
  const std::string archive = (exported / "takeout-20240101T120000Z.zip").string();

  CliRun nothing = RunCli(work_.path, {"takeout", empty.string()});
  EXPECT_EQ(nothing.status, 1) << nothing.out << nothing.err;
  EXPECT_THAT(FailureLines(nothing),
              ElementsAre("❌ no takeout archives (takeout-*.zip) found in " + empty.string()));

  CliRun file = RunCli(work_.path, {"takeout", archive});
  EXPECT_EQ(file.status, 1) << file.out << file.err;
  EXPECT_THAT(FailureLines(file),
              ElementsAre("❌ " + archive + " is a file: takeout wants the folder that holds the takeout-*.zip archives"));
  EXPECT_THAT(file.out, Not(HasSubstr("Starting import")));

  CliRun imported = RunCli(work_.path, {"takeout", exported.string()});
  EXPECT_EQ(imported.status, 0) << imported.out << imported.err;
  EXPECT_THAT(imported.out, HasSubstr("\nfound 1 takeout archive in " + exported.string() + ", imported 1 item\n"));
  EXPECT_EQ(MediaStates(Library()), (std::map<int, int>{{-6, 1}}));

  // Without the service the import still takes the items in; the remote
  // sync that would follow is a failed step.
  fake_.reset();
  CliRun offline = RunCli(work_.path, {"takeout", exported.string()});
  EXPECT_EQ(offline.status, 1) << offline.out << offline.err;
  const auto lines = FailureLines(offline);
  ASSERT_EQ(lines.size(), 1u) << offline.err;
  EXPECT_THAT(lines[0], StartsWith("❌ cannot reach vantorelm-server: offline ("));
  EXPECT_THAT(offline.out, HasSubstr("found 1 takeout archive in "));
  ExpectNoErrorLog(offline);
}

// Flags of the whole program: a worker count below one and a data folder
// given relative to the working folder.
TEST(CommandLineFlagsTest, WorkerCountsBelowOneAreUsageErrorsAndARelativeDataFolderIsMadeAbsolute) {
  for (const char* workers : {"0", "-1"}) {
    SCOPED_TRACE(workers);
    TempDir work;
    CliRun r = RunIn(work.path, work.path, {"--directory", "data", "--worker", workers, "status"});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_THAT(r.err, HasSubstr("--worker: the number of workers must be a whole number of at least 1"));
    EXPECT_FALSE(fs::exists(work.path / "data"));
  }
  TempDir work;
  fs::create_directories(work.path / "here");
  CliRun r = RunIn(work.path / "here", work.path, {"--directory", "rel/../d", "--environment", "LOCAL", "status"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  const fs::path data = work.path / "here" / "d";
  EXPECT_THAT(r.out, HasSubstr("sqlite-db: " + data.string() + "/data.sqlite\n"));
  EXPECT_TRUE(fs::exists(data / "data.sqlite"));
  // The empty folder is still refused, before anything is made.
  CliRun empty = RunIn(work.path, work.path, {"--directory", "", "status"});
  EXPECT_EQ(empty.status, 1);
  EXPECT_EQ(empty.err, "❌ --directory must name a folder, not \"\"\n");
}

TEST(CommandHelpTest, EachHelpShowsWhatTheCommandTakesAndTheSharedFlags) {
  TempDir work;
  CliRun root = RunIn(work.path, work.path, {});
  EXPECT_EQ(root.status, 0);
  EXPECT_EQ(LinesWith(root.out, "Fetch thumbnails for all media").size(), 1u) << root.out;
  EXPECT_THAT(root.out, Not(HasSubstr("repr can be one of")));

  struct Case {
    std::vector<std::string> command;
    bool takes_arguments;
  };
  const Case cases[] = {
      {{"status"}, false},           {{"sync"}, false},
      {{"get-flags"}, false},        {{"trash-all"}, false},
      {{"export"}, false},           {{"tasks"}, false},
      {{"add"}, false},              {{"rm"}, false},
      {{"sync", "add-directory"}, true}, {{"sync", "remove-directory"}, true},
      {{"set-flags"}, true},         {{"get-flag"}, true},
      {{"takeout"}, true},           {{"fetch-thumbnails"}, true},
      {{"add-file"}, true},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.command;
    SCOPED_TRACE(fmt::format("{}", fmt::join(args, " ")));
    args.push_back("--help");
    CliRun r = RunIn(work.path, work.path, args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.find("Positionals:") != std::string::npos, c.takes_arguments) << r.out;
    EXPECT_THAT(r.out, Not(HasSubstr("args TEXT")));
    for (const char* shared : {"--loglevel", "--environment", "--quiet", "--worker", "--directory"}) {
      EXPECT_THAT(r.out, HasSubstr(shared)) << r.out;
    }
  }
  CliRun thumbnails = RunIn(work.path, work.path, {"fetch-thumbnails", "--help"});
  EXPECT_THAT(thumbnails.out, HasSubstr("repr can be one of: 150sq, 250h, 1920le, orig"));
}

// ./run.sh builds and runs the program in the caller's folder: a relative
// path means the caller's. The checkout here is a copy of run.sh with build
// steps that do nothing and the built program.
TEST(RunScriptTest, RunsTheProgramInTheCallersFolder) {
  TempDir work;
  const fs::path checkout = work.path / "checkout", caller = work.path / "caller";
  fs::create_directories(checkout / "scripts");
  fs::create_directories(checkout / "build" / "bin");
  fs::create_directories(caller);
  fs::copy_file(fs::path(VANTORELM_SOURCE_DIR) / "run.sh", checkout / "run.sh");
  for (const char* step : {"install-deps.sh", "build.sh"}) std::ofstream(checkout / "scripts" / step) << "exit 0\n";
  fs::create_symlink(kCli, checkout / "build" / "bin" / "vantorelm-cli");
  CliRun r = RunIn(caller, work.path, {"--directory", "data", "--environment", "LOCAL", "status"}, std::nullopt,
                   (checkout / "run.sh").string());
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("sqlite-db: " + (caller / "data").string() + "/data.sqlite\n"));
  EXPECT_TRUE(fs::exists(caller / "data" / "data.sqlite"));
  EXPECT_FALSE(fs::exists(checkout / "data"));
}

// The fake answers its first request only once every route is in: a client
// that starts right after it is never told "no route".
TEST(FakeProgramTest, TheFirstAnswerComesFromTheRoutes) {
  TempDir work;
  const std::vector<std::string> argv{kFake,   "--port",     std::to_string(kLocalPort), "--state",
                                      (work.path / "fake").string(), "--email", kEmail, "--password",
                                      kPassword, "--iterations", "1000000"};
  fs::create_directories(work.path / "fake");
  const pid_t pid = Spawn(argv, work.path / "fake.out", work.path / "fake.err");
  ASSERT_GT(pid, 0);
  httplib::Client client("127.0.0.1", kLocalPort);
  client.set_connection_timeout(0, 200000);
  client.set_read_timeout(30, 0);
  std::optional<httplib::Result> first;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < until) {
    auto res = client.Get("/_fake/pid");
    if (res) {
      first.emplace(std::move(res));
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  kill(pid, SIGTERM);
  WaitStatusFor(pid, 30);
  ASSERT_TRUE(first.has_value()) << "the fake never answered";
  EXPECT_EQ((*first)->status, 200) << (*first)->body;
  EXPECT_EQ((*first)->body, std::to_string(pid));
}

// A photo with a position whose place can't be looked up (the geodata can't
// be had here) is one failed step of `index`, told once.
TEST_F(CommandsTest, IndexTellsThePlacesItCouldNotLookUp) {
  ASSERT_TRUE(Make("convert -size 32x24 xc:maroon '" + (Photos() / "rome.jpg").string() + "'"));
  ASSERT_TRUE(Make("exiftool -q -overwrite_original -GPSLatitude=41.9 -GPSLatitudeRef=N -GPSLongitude=12.5 "
                   "-GPSLongitudeRef=E -DateTimeOriginal='2023:05:01 10:00:00' '" +
                   (Photos() / "rome.jpg").string() + "'"));
  CliRun sync = RunCli(work_.path, {"sync"});
  ASSERT_EQ(sync.status, 0) << sync.out << sync.err;
  CliRun r = RunCli(work_.path, {"index"});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_THAT(FailureLines(r), ElementsAre(StartsWith("❌ could not look up the places of 1 media (rome.jpg): ")))
      << r.err;
  EXPECT_THAT(r.out, HasSubstr("Finished indexing ^°^\n"));
}

}  // namespace
}  // namespace vantorelm::cli::testing
