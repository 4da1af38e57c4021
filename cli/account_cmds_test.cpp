// Black-box runs of the account and library commands (status, logout, the
// feature-flag commands, trash-all and trash-empty) against the fake service
// program.
#include <netinet/in.h>
#include <poll.h>
#include <sqlite3.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdio>
#include <optional>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/cli_test_util.h"
#include "cli/cmd/deployment.h"
#include "core/pkg/ml/onnx.h"
#include "core/pkg/utils/build.h"
#include "core/pkg/utils/format.h"

namespace vantorelm::cli::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

constexpr const char* kNotLoggedIn = "❌ you must be logged in, please use vantorelm login\n";
constexpr const char* kLocalUrl = "http://127.0.0.1:8383";

// The LOCAL environment's port taken by a server that answers nothing: it
// resets every connection at once. It listens, so no other fake can take the
// port while it lives (one that holds it now is waited for).
class DeadLocalServer {
 public:
  DeadLocalServer() {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < until) {
      fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      // Connections of an earlier fake may linger in TIME_WAIT; a listening
      // socket still keeps the bind from succeeding.
      int yes = 1;
      if (fd_ >= 0) setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(kLocalPort);
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && listen(fd_, 64) == 0) break;
      if (fd_ >= 0) close(fd_);
      fd_ = -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (fd_ < 0) return;
    thread_ = std::thread([this] {
      while (!stop_.load()) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 20) <= 0) continue;
        const int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        linger reset{1, 0};
        setsockopt(c, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        close(c);
      }
    });
  }
  ~DeadLocalServer() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
  }
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The first line a tool writes for -version, as the status report shows it.
std::string ToolVersion(const std::string& tool) {
  FILE* p = popen((tool + " -version 2>/dev/null").c_str(), "r");
  if (p == nullptr) return "";
  char buf[512] = {};
  std::string line = fgets(buf, sizeof buf, p) != nullptr ? buf : "";
  pclose(p);
  if (!line.empty() && line.back() == '\n') line.pop_back();
  return line;
}

// The report's lines from the client line to the model paths, the same for
// every data folder state.
std::vector<std::string> ClientLines(const fs::path& data) {
  const ml::SearchFolders folders = ml::SearchFoldersFor(VANTORELM_RUNTIME_DIR);
  return {
      "vantorelm-client\t\t✅\t " + EntryBuildInfo().String(),
      "sqlite-db: " + data.string() + "/data.sqlite",
      "ONNX-Runtime: " + ml::GetOnnxLibPath(folders),
      "MobileFaceNet: " + ml::GetONNXModelPath("facenet", folders).value_or("?"),
      "YoloV5: " + ml::GetONNXModelPath("yolov5s", folders).value_or("?"),
  };
}

std::vector<std::string> ToolLines() {
  return {"ffmpeg\t\t\t\t✅ " + ToolVersion("ffmpeg"), "ffprobe\t\t\t\t✅ " + ToolVersion("ffprobe")};
}

std::vector<std::string> Concat(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

const std::string kOnlineLine = std::string("vantorelm-server\t\t✅\t 1.42.0 - ") + kLocalUrl;
const std::string kLoggedOutLine = "vantoerlm-account\t\t❌\t not logged in";

// Runs one SQL text on the library while no program has it open.
bool Sql(const fs::path& library, const std::string& sql) {
  sqlite3* db = nullptr;
  bool ok = sqlite3_open(library.c_str(), &db) == SQLITE_OK &&
            sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_close(db);
  return ok;
}

// The names in a folder, sorted; empty when it does not exist.
std::vector<std::string> Entries(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

using AccountCmdsTest = LocalFakeTest;

TEST_F(AccountCmdsTest, StatusWhileLoggedOutProbesEverythingAndQuietPrintsNothing) {
  CliRun r = RunCli(work_.path, {"status"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(Lines(r.out), Concat({{kOnlineLine}, ClientLines(Data()), {kLoggedOutLine}, ToolLines()})) << r.out;

  CliRun quiet = RunCli(work_.path, {"--quiet", "status"});
  EXPECT_EQ(quiet.status, 0);
  EXPECT_EQ(quiet.out, "");
  EXPECT_EQ(quiet.err, "");
}

TEST_F(AccountCmdsTest, StatusReportsToolsThatCannotRun) {
  // Without a search path neither tool is found.
  const char* saved = std::getenv("PATH");
  const std::string path = saved != nullptr ? saved : "";
  setenv("PATH", (work_.path / "empty").c_str(), 1);
  CliRun r = RunCli(work_.path, {"status"});
  setenv("PATH", path.c_str(), 1);
  EXPECT_EQ(r.status, 0) << r.err;
  const auto lines = Lines(r.out);
  // A failure's text may run over several lines; the tools' own lines follow
  // the account line in order.
  const auto at = [&](const std::string& prefix) {
    return std::find_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(prefix); }) -
           lines.begin();
  };
  const auto account = at(kLoggedOutLine), ffmpeg = at("ffmpeg\t"), ffprobe = at("ffprobe\t");
  ASSERT_LT(ffprobe, static_cast<ptrdiff_t>(lines.size())) << r.out;
  EXPECT_EQ(ffmpeg, account + 1) << r.out;
  EXPECT_GT(ffprobe, ffmpeg) << r.out;
  EXPECT_THAT(lines[ffmpeg], StartsWith("ffmpeg\t\t\t\t❌: ")) << r.out;
  EXPECT_THAT(lines[ffprobe], StartsWith("ffprobe\t\t\t\t❌: ")) << r.out;
}

// The search path with `dir` in front for as long as it lives.
class PathInFront {
 public:
  explicit PathInFront(const fs::path& dir) {
    const char* saved = std::getenv("PATH");
    saved_ = saved != nullptr ? saved : "";
    setenv("PATH", (dir.string() + ":" + saved_).c_str(), 1);
  }
  ~PathInFront() { setenv("PATH", saved_.c_str(), 1); }
  PathInFront(const PathInFront&) = delete;
  PathInFront& operator=(const PathInFront&) = delete;

 private:
  std::string saved_;
};

// Stand-ins for ffmpeg and ffprobe that count their runs: each run appends
// its name to "runs" beside them and prints a banner of the given version.
class CountingTools {
 public:
  explicit CountingTools(const fs::path& dir) : dir_(dir) {
    fs::create_directories(dir_);
    for (const char* tool : {"ffmpeg", "ffprobe"}) Write(tool, "9.9-stand-in");
  }
  void Write(const std::string& tool, const std::string& version) const {
    const fs::path script = dir_ / tool;
    std::ofstream(script, std::ios::trunc) << "#!/bin/sh\necho " << tool << " >> '" << (dir_ / "runs").string()
                                           << "'\necho '" << tool << " version " << version
                                           << " Copyright (c) the stand-ins'\n";
    fs::permissions(script, fs::perms::owner_all);
  }
  // The runs of `tool` so far.
  int Runs(const std::string& tool) const {
    std::istringstream in(ReadFile(dir_ / "runs"));
    int n = 0;
    for (std::string line; std::getline(in, line);) n += line == tool;
    return n;
  }
  static std::string Line(const std::string& tool, const std::string& version) {
    return tool + "\t\t\t\t✅ " + tool + " version " + version + " Copyright (c) the stand-ins";
  }

 private:
  fs::path dir_;
};

TEST_F(AccountCmdsTest, StatusProbesEachToolBinaryOnceAndAgainWhenItChanged) {
  const CountingTools tools(work_.path / "tools");
  PathInFront path(work_.path / "tools");
  std::string ffmpeg = "9.9-stand-in", ffprobe = "9.9-stand-in";
  int ffmpeg_runs = 0, ffprobe_runs = 0;
  const auto status = [&](const std::string& step) {
    SCOPED_TRACE(step);
    CliRun r = RunCli(work_.path, {"status"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(Lines(r.out), Concat({{kOnlineLine},
                                    ClientLines(Data()),
                                    {kLoggedOutLine},
                                    {CountingTools::Line("ffmpeg", ffmpeg), CountingTools::Line("ffprobe", ffprobe)}}))
        << r.out;
    EXPECT_EQ(tools.Runs("ffmpeg"), ffmpeg_runs);
    EXPECT_EQ(tools.Runs("ffprobe"), ffprobe_runs);
  };
  ffmpeg_runs = ffprobe_runs = 1;
  status("first run: both probed");
  status("second run: neither started");

  // Another binary under the same name, by its size or only by its times.
  tools.Write("ffprobe", ffprobe = "10.0-longer-stand-in");
  ++ffprobe_runs;
  status("ffprobe of another size");
  status("the new ffprobe is kept");
  const fs::path binary = work_.path / "tools" / "ffmpeg";
  fs::last_write_time(binary, fs::last_write_time(binary) + std::chrono::seconds(90));
  ++ffmpeg_runs;
  status("ffmpeg with another modification time");
  status("the touched ffmpeg is kept");

  // What the data folder kept is no longer readable: both are probed again.
  const fs::path kept = Data() / "cache" / "tool-versions.json";
  ASSERT_TRUE(fs::exists(kept));
  for (const char* text : {"{\"format\": 1, \"tools\": [{\"path\": 3}", "\xff\xfe not json"}) {
    std::ofstream(kept, std::ios::trunc) << text;
    ++ffmpeg_runs;
    ++ffprobe_runs;
    status(std::string("unreadable kept lines: ") + text);
  }
  status("kept again");
}

TEST_F(AccountCmdsTest, CommandsThatNeedALoginRefuseWithoutOne) {
  const std::vector<std::vector<std::string>> cases = {
      {"set-flags", "no_ai=true"}, {"get-flags"}, {"get-flag", "no_ai"}, {"trash-all"}, {"trash-empty"}};
  for (const auto& args : cases) {
    SCOPED_TRACE(args.front());
    CliRun r = RunCli(work_.path, args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, kNotLoggedIn);
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(AccountCmdsTest, FlagCommandsWithoutArgumentsAreUsageErrorsAndBuildNothing) {
  for (const char* name : {"set-flags", "get-flag"}) {
    SCOPED_TRACE(name);
    CliRun r = RunCli(work_.path, {"--quiet", name});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(r.err, StartsWith("❌ Please provide feature flags\nUsage: vantorelm-cli " + std::string(name)));
    EXPECT_FALSE(fs::exists(Data()));
  }
}

TEST_F(AccountCmdsTest, LogoutWhileLoggedOutClearsAndDeleteRemovesTheLibraryFolder) {
  CliRun r = RunCli(work_.path, {"logout"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "cleared local database\n");
  EXPECT_EQ(r.err, "");
  CliRun quiet = RunCli(work_.path, {"--quiet", "logout"});
  EXPECT_EQ(quiet.status, 0);
  EXPECT_EQ(quiet.out, "");
  ASSERT_TRUE(fs::exists(Data() / "data.sqlite"));

  CliRun purged = RunCli(work_.path, {"logout", "--delete"});
  EXPECT_EQ(purged.status, 0) << purged.err;
  EXPECT_EQ(purged.out, "purging data directory: " + Data().string() + "\n");
  EXPECT_EQ(purged.err, "");
  EXPECT_FALSE(fs::exists(Data()));
}

TEST_F(AccountCmdsTest, LogoutDeleteRefusesAFolderThatHoldsNoLibrary) {
  struct Case {
    const char* name;
    bool with_file;
  };
  for (const Case c : {Case{"a folder of other files", true}, Case{"no folder", false}}) {
    SCOPED_TRACE(c.name);
    TempDir run;
    const fs::path dir = run.path / "documents";
    if (c.with_file) {
      fs::create_directories(dir / "library");
      std::ofstream(dir / "thesis.txt") << "years of work";
    }
    CliRun r = RunCli(run.path, {"--directory", dir.string(), "logout", "--delete"}, /*with_dir=*/false);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "❌ refusing to delete " + dir.string() + ": it holds no vantorelm library (no data.sqlite)\n");
    EXPECT_EQ(r.out, "");
    // Nothing removed and nothing made.
    if (c.with_file) {
      EXPECT_EQ(Entries(dir), (std::vector<std::string>{"library", "thesis.txt"}));
      EXPECT_EQ(ReadFile(dir / "thesis.txt"), "years of work");
    } else {
      EXPECT_FALSE(fs::exists(dir));
    }
  }
}

TEST(AccountCmdsOfflineTest, StatusWithTheServerUnreachableShowsWhyAndTheRestOfTheReport) {
  DeadLocalServer dead;
  ASSERT_TRUE(dead.held()) << "port 8383 stayed taken";
  TempDir work;
  CliRun r = RunCli(work.path, {"status"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  auto lines = Lines(r.out);
  ASSERT_FALSE(lines.empty());
  EXPECT_THAT(lines.front(), StartsWith("vantorelm-server\t\t❌\toffline ("));
  EXPECT_THAT(lines.front(), ::testing::EndsWith(std::string(") - ") + kLocalUrl));
  lines.erase(lines.begin());
  EXPECT_EQ(lines, Concat({ClientLines(work.path / "data"), {kLoggedOutLine}, ToolLines()})) << r.out;
}

// One login for all cases of a test; cases that change the account's state
// start from copies of the logged-in data folder and the fake's account.
class LoggedInTest : public LocalFakeTest {
 protected:
  void SetUp() override {
    LocalFakeTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(LoginThroughForm(work_.path, Data()));
  }
  // Restarts the fake from its stored account: a session ended by a logout
  // is open again.
  void RestartFake() {
    fake_.reset();
    fake_.emplace(FakeState());
    ASSERT_TRUE(fake_->ready());
  }
  // A copy of the logged-in data folder in `run`/data.
  void CopyData(const fs::path& run) const { fs::copy(Data(), run / "data", fs::copy_options::recursive); }
};

TEST_F(LoggedInTest, StatusShowsTheAccountOnlineOfflineAndWithoutMediaCounts) {
  const std::string library = (Data() / "library").string();
  const std::vector<std::string> account = {
      std::string("vantorelm-account\t\t✅\t") + kEmail,
      "\t " + utils::FormatBytes(1'610'612'736) + " \tused storage",
      "\t " + utils::FormatBytes(6'442'450'944) + " \tavailable storage",
      "\t 0 photos, 0 videos, 0 live-photos",
      "Scanned directories:",
      "\t" + library,
  };
  CliRun online = RunCli(work_.path, {"status"});
  EXPECT_EQ(online.status, 0);
  EXPECT_EQ(online.err, "");
  EXPECT_EQ(Lines(online.out), Concat({{kOnlineLine}, ClientLines(Data()), account, ToolLines()})) << online.out;
  CliRun quiet = RunCli(work_.path, {"--quiet", "status"});
  EXPECT_EQ(quiet.out, "");
  EXPECT_EQ(quiet.err, "");

  // What the library keeps is shown without the server.
  fake_.reset();
  DeadLocalServer dead;
  ASSERT_TRUE(dead.held());
  CliRun offline = RunCli(work_.path, {"status"});
  EXPECT_EQ(offline.status, 0);
  auto lines = Lines(offline.out);
  ASSERT_FALSE(lines.empty());
  EXPECT_THAT(lines.front(), StartsWith("vantorelm-server\t\t❌\toffline ("));
  lines.erase(lines.begin());
  EXPECT_EQ(lines, Concat({ClientLines(Data()), account, ToolLines()})) << offline.out;

  // Media counts that can't be read are reported as such; the rest goes on.
  ASSERT_TRUE(Sql(Data() / "data.sqlite", "ALTER TABLE media RENAME TO media_gone"));
  CliRun broken = RunCli(work_.path, {"status"});
  EXPECT_EQ(broken.status, 0) << broken.err;
  std::vector<std::string> without_counts = account;
  without_counts[3] = "\t media counts not available";
  lines = Lines(broken.out);
  // The start-up's own failures with the broken library are logged.
  std::erase_if(lines, [](const std::string& l) { return l.starts_with("time="); });
  ASSERT_FALSE(lines.empty());
  EXPECT_THAT(lines.front(), StartsWith("vantorelm-server\t\t❌\toffline ("));
  lines.erase(lines.begin());
  EXPECT_EQ(lines, Concat({ClientLines(Data()), without_counts, ToolLines()})) << broken.out;
}

TEST_F(LoggedInTest, FlagCommandsSetReadAndReportBadArguments) {
  // Stored first, so that the bad value below shows it stores false.
  CliRun on = RunCli(work_.path, {"set-flags", "debug_logs=1", "face_debug=True"});
  EXPECT_EQ(on.status, 0);
  EXPECT_EQ(on.err, "");

  CliRun set = RunCli(work_.path, {"set-flags", "debug_logs=yes", "no_ai=true", "bogus=true", "face_sync",
                                   "share_links=T"});
  // Each bad argument is a failed step of its own; the good ones are stored.
  EXPECT_EQ(set.status, 1);
  EXPECT_EQ(set.err,
            "❌ Invalid feature flag value parsing \"yes\": not a boolean (1, t, T, TRUE, true, True, 0, f, F, FALSE, "
            "false, False)\n"
            "❌ Failed to set feature flag bogus: invalid feature: bogus\n"
            "❌ Invalid feature flag argument face_sync: want <flag_name>=<flag_value>\n"
            "3 steps failed\n");

  CliRun all = RunCli(work_.path, {"--quiet", "get-flags"});
  EXPECT_EQ(all.status, 0);
  EXPECT_EQ(all.err, "");
  EXPECT_EQ(all.out,
            "album=true\nshare_links=true\nno_ai=true\nno_crash_log=false\nsearch_categories=true\n"
            "face_recognition=false\nface_sync=true\nface_debug=true\ndisable_parallel_processing=false\n"
            "debug_logs=false\n");
  // The service has face_sync on: the argument without a value left it so.
  // Nothing was stored for the name outside the list.
  CliRun bogus = RunCli(work_.path, {"get-flag", "bogus"});
  EXPECT_EQ(bogus.out, "bogus=false\n");

  // "album" reads true whatever is stored; other names read their row.
  ASSERT_TRUE(Sql(Data() / "data.sqlite",
                  "UPDATE settings SET value = 'false' WHERE key = 'feature_album';"
                  "INSERT INTO settings(key, value) SELECT 'feature_album', 'false' "
                  "WHERE NOT EXISTS (SELECT 1 FROM settings WHERE key = 'feature_album');"
                  "INSERT INTO settings(key, value) VALUES ('feature_beta_maps', 'true')"));
  CliRun some = RunCli(work_.path, {"--quiet", "get-flag", "album", "no_ai", "beta_maps", "face_sync"});
  EXPECT_EQ(some.status, 0);
  EXPECT_EQ(some.err, "");
  EXPECT_EQ(some.out, "album=true\nno_ai=true\nbeta_maps=true\nface_sync=true\n");
}

TEST_F(LoggedInTest, LogoutEndsTheSessionAndDeleteRemovesOnlyTheLibrarysEntries) {
  fake_.reset();
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool user_files;  // a photo in "library" and a note of the user's in the data folder
  };
  const Case cases[] = {
      {"plain logout", {"logout"}, false},
      {"delete with nothing of the user's", {"logout", "--delete"}, false},
      {"delete beside the user's files", {"logout", "--delete"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir run;
    CopyData(run.path);
    const fs::path data = run.path / "data";
    fs::create_directories(run.path / "fake");
    fs::copy_file(FakeState() / "account.json", run.path / "fake" / "account.json");
    FakeProcess fake(run.path / "fake");
    ASSERT_TRUE(fake.ready());
    fs::create_directories(data / "uploads" / "000001");
    std::ofstream(data / "uploads" / "000001" / "orig") << "sealed";
    std::ofstream(data / "cache" / "thumb") << "cached";
    if (c.user_files) {
      std::ofstream(data / "library" / "photo.jpg") << "jpeg";
      std::ofstream(data / "notes.txt") << "mine";
    }

    CliRun r = RunCli(run.path, c.args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    std::string expected = "logout successful\n";
    if (c.args.size() == 1) {
      expected += "cleared local database\n";
    } else {
      expected += "purging data directory: " + data.string() + "\n";
      if (c.user_files) {
        expected += "kept " + (data / "library").string() + ": it is not empty\n";
        expected += "kept " + data.string() + ": it still holds other files\n";
      }
    }
    EXPECT_EQ(r.out, expected);

    if (c.args.size() == 1) {
      EXPECT_TRUE(fs::exists(data / "data.sqlite"));
    } else if (c.user_files) {
      EXPECT_EQ(Entries(data), (std::vector<std::string>{"library", "notes.txt"}));
      EXPECT_EQ(Entries(data / "library"), std::vector<std::string>{"photo.jpg"});
      EXPECT_EQ(ReadFile(data / "notes.txt"), "mine");
    } else {
      EXPECT_FALSE(fs::exists(data));
    }
    // Logged out: the next command that needs the account refuses.
    CliRun after = RunCli(run.path, {"get-flags"});
    EXPECT_EQ(after.status, 1);
    EXPECT_EQ(after.err, kNotLoggedIn);
  }
}

TEST_F(LoggedInTest, TrashAllAndTrashEmptyCountWhatTheyChangedAndReportFailures) {
  // Three items in use, one in the trash, one deleted for good.
  for (int status : {1, 1, 2, 1, 3}) {
    ASSERT_EQ(fake_->Post("/_fake/records?status=" + std::to_string(status)), 200);
  }
  struct Step {
    std::vector<std::string> args;
    std::string out;
  };
  const Step steps[] = {
      {{"trash-all"}, "put 3 items in trash\n"},
      {{"trash-all"}, "put 0 items in trash\n"},
      {{"trash-empty"}, "removed 4 items permanently\n"},
      {{"trash-empty"}, "removed 0 items permanently\n"},
      {{"--quiet", "trash-all"}, ""},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.args.back() + " " + s.out);
    CliRun r = RunCli(work_.path, s.args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, s.out);
  }

  fake_.reset();
  DeadLocalServer dead;
  ASSERT_TRUE(dead.held());
  for (const char* name : {"trash-all", "trash-empty"}) {
    SCOPED_TRACE(name);
    CliRun r = RunCli(work_.path, {"--quiet", name});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(r.err, StartsWith("❌ failed to list media: "));
  }
}

}  // namespace
}  // namespace vantorelm::cli::testing
