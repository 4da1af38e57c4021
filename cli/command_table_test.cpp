// The README's exit-status paragraph, checked for every command the root help
// lists: each runs as the built program with nothing to do, with a wrong
// argument, with the service down (nothing listens on the LOCAL port) and
// with a service that takes connections and never answers. Every run must
// end with the status the paragraph promises (0 only when everything asked
// was done, 1 on any failure or usage error) within a bound, every "❌ " line
// must name its item or step, and no log line at ERROR level may shout what
// the program reports in its own words: in these runs every failure is a
// condition the program tells, none is a fault of its own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "cli/cli_sync_util.h"

namespace vantorelm::cli::testing {
namespace {

using ::testing::IsEmpty;

// How long one run may take. A service that never answers costs the client's
// 20-second time-out once, when the run first finds it unreachable; every
// remote step after that is skipped. A run may take about twice that (a
// request already under way when the first one failed waits its own time-out
// too) and a few seconds of its own work; far below the 100 s and more that a
// run spent when each remote step waited for its own time-out.
constexpr int kBoundSeconds = 45;

// Placeholders in the arguments, replaced per run: "{run}" by the run's own
// folder, "{library}" by the first sync folder of the data folder every run
// copies (the copies keep it registered by that path).
struct Row {
  const char* command;  // as the root help names it
  std::vector<std::string> nothing;  // the command given nothing to do
  int nothing_status;
  std::vector<std::string> wrong;  // a wrong argument: always a failure
  // A run that does what it is asked with the service up; with the service
  // down or silent it ends with `offline_status`: 1 when part of what it was
  // asked needs the service (set-flags stores the flag here, and the service
  // learns it from a later sync).
  std::vector<std::string> good;
  int offline_status;
};

// Commands that change the account on the service (the trash, the session)
// come last: the runs before them share the fake's account.
const std::vector<Row>& Rows() {
  static const std::vector<Row> rows = {
      {"login", {"login"}, 0, {"login", "--bogus"}, {"login"}, 0},
      {"sync", {"sync"}, 0, {"sync", "--bogus"}, {"sync"}, 1},
      {"sync add-directory", {"sync", "add-directory"}, 1, {"sync", "add-directory", "{run}/nosuch"},
       {"sync", "add-directory", "{run}/new"}, 0},
      {"sync remove-directory", {"sync", "remove-directory"}, 1, {"sync", "remove-directory", "{run}/nosuch"},
       {"sync", "remove-directory", "{library}"}, 0},
      {"index", {"index"}, 0, {"index", "--bogus"}, {"index"}, 0},
      {"export", {"export"}, 1, {"export", "--target", "/proc/no-export-here"}, {"export", "--target", "{run}/export"},
       1},
      {"status", {"status"}, 0, {"status", "--bogus"}, {"status"}, 0},
      {"doctor", {"doctor"}, 0, {"doctor", "--bogus"}, {"doctor"}, 0},
      {"cluster", {"cluster"}, 0, {"cluster", "--bogus"}, {"cluster"}, 0},
      {"set-flags", {"set-flags"}, 1, {"set-flags", "nonsense=true"}, {"set-flags", "debug_logs=false"}, 1},
      {"get-flags", {"get-flags"}, 0, {"get-flags", "--bogus"}, {"get-flags"}, 0},
      // Any name is read (one outside the list reads its row): the wrong
      // argument is an option it does not have.
      {"get-flag", {"get-flag"}, 1, {"get-flag", "--bogus"}, {"get-flag", "debug_logs"}, 0},
      {"takeout", {"takeout"}, 1, {"takeout", "{run}/nosuch"}, {"takeout", "{run}/takeout"}, 1},
      {"fetch-thumbnails", {"fetch-thumbnails"}, 1, {"fetch-thumbnails", "bogus"}, {"fetch-thumbnails", "orig"}, 1},
      {"tasks", {"tasks"}, 0, {"tasks", "--task", "bogus"}, {"tasks", "--task", "Run Search Indexer"}, 1},
      {"add", {"add"}, 1, {"add", "--dir", "{run}/nosuch"}, {"add", "--dir", "{run}/new"}, 0},
      {"rm", {"rm"}, 1, {"rm", "--dir", "{run}/nosuch"}, {"rm", "--dir", "{library}"}, 0},
      {"add-file", {"add-file"}, 1, {"add-file", "{run}/nosuch.jpg"}, {"add-file", "{run}/fresh.jpg"}, 1},
      {"trash-all", {"trash-all"}, 0, {"trash-all", "--bogus"}, {"trash-all"}, 1},
      {"trash-empty", {"trash-empty"}, 0, {"trash-empty", "--bogus"}, {"trash-empty"}, 1},
      {"logout", {"logout"}, 0, {"logout", "--bogus"}, {"logout"}, 1},
  };
  return rows;
}

// The commands the root help lists, sub-commands with their parent's name.
std::vector<std::string> HelpCommands(const std::string& help, const std::string& parent = "") {
  std::vector<std::string> names;
  std::istringstream in(help);
  bool listing = false;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("Subcommands:") || line.starts_with("SUBCOMMANDS:")) {
      listing = true;
      continue;
    }
    if (!listing) continue;
    if (line.empty() || line[0] != ' ') {
      listing = false;
      continue;
    }
    std::istringstream words(line);
    std::string name;
    words >> name;
    if (!name.empty() && name.find_first_not_of("abcdefghijklmnopqrstuvwxyz-") == std::string::npos) {
      names.push_back(parent.empty() ? name : parent + " " + name);
    }
  }
  return names;
}

// A "❌ " line names what failed: no empty name at its end, and not a bare
// cause (a request, a context's end, a refused request) without the step.
bool NamesItemOrStep(const std::string& line) {
  const std::string rest = line.substr(line.find("❌ ") + std::string("❌ ").size());
  if (rest.empty() || rest.ends_with(":") || rest.ends_with(": ")) return false;
  for (const char* bare : {"GET ", "POST ", "PUT ", "DELETE ", "unexpected status code", "context canceled",
                           "context deadline exceeded", "not sent", "service unreachable"}) {
    if (rest.starts_with(bare)) return false;
  }
  return true;
}

struct TableRun {
  std::string name;
  fs::path folder;
  pid_t pid = -1;
  std::chrono::steady_clock::time_point started;
  int status = -1;
  double seconds = 0;
  std::string out, err;
};

class CommandTableTest : public LocalFakeTest {
 protected:
  void SetUp() override {
    LocalFakeTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(LoginThroughForm(work_.path, Data()));
    // Two media the service keeps, so that the commands that work on media
    // have something to do.
    ASSERT_TRUE(MakePhotos(Data() / "library", 2));
    CliRun synced = RunCli(work_.path, {"sync"});
    ASSERT_EQ(synced.status, 0) << synced.out << synced.err;
    ASSERT_TRUE(Make("convert -size 32x24 xc:orange '" + (work_.path / "fresh.jpg").string() + "'"));
  }

  // A run of `args` in a folder of its own with a copy of the logged-in
  // data folder; started, not waited for.
  TableRun Start(const std::string& column, size_t index, const std::vector<std::string>& args) {
    TableRun run;
    run.name = column + ": " + ::testing::PrintToString(args);
    run.folder = work_.path / column / std::to_string(index);
    fs::create_directories(run.folder / "new");
    fs::create_directories(run.folder / "takeout");
    fs::copy(Data(), run.folder / "data", fs::copy_options::recursive);
    fs::copy_file(work_.path / "fresh.jpg", run.folder / "fresh.jpg");
    std::vector<std::string> argv{kCli, "--directory", (run.folder / "data").string(), "--environment", "LOCAL"};
    for (std::string arg : args) {
      for (const auto& [from, to] : {std::pair<std::string, std::string>{"{run}", run.folder.string()},
                                     {"{library}", (Data() / "library").string()}}) {
        if (const size_t at = arg.find(from); at != std::string::npos) arg.replace(at, from.size(), to);
      }
      argv.push_back(arg);
    }
    run.started = std::chrono::steady_clock::now();
    run.pid = Spawn(argv, run.folder / "stdout.txt", run.folder / "stderr.txt");
    return run;
  }

  // Waits for the run within the bound (counted from its start).
  void Finish(TableRun& run) {
    const auto spent = std::chrono::steady_clock::now() - run.started;
    const int left = std::max<int>(1, kBoundSeconds - static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(spent).count()));
    run.status = run.pid > 0 ? WaitStatusFor(run.pid, left) : -1;
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - run.started).count();
    run.out = ReadFile(run.folder / "stdout.txt");
    run.err = ReadFile(run.folder / "stderr.txt");
  }

  static void Check(const TableRun& run, int status, bool offline) {
    SCOPED_TRACE(run.name);
    const std::string shown = "\n--- stdout\n" + run.out + "--- stderr\n" + run.err;
    EXPECT_NE(run.status, -2) << "did not end within " << kBoundSeconds << " s; killed" << shown;
    EXPECT_LE(run.seconds, kBoundSeconds) << shown;
    EXPECT_EQ(run.status, status) << shown;
    for (const std::string& line : LinesWith(run.err, "❌ ")) {
      EXPECT_TRUE(NamesItemOrStep(line)) << "names no item or step: " << line << shown;
    }
    EXPECT_THAT(LinesWith(run.out + run.err, "level=ERROR"), IsEmpty()) << shown;
    if (offline) {
      EXPECT_LE(LinesWith(run.err, "cannot reach vantorelm-server").size(), 1u) << shown;
      if (status == 1) EXPECT_THAT(LinesWith(run.err, "❌ "), ::testing::Not(IsEmpty())) << shown;
    }
  }

  // Every row's good run at once, each against whatever serves the port now.
  void RunOfflineColumn(const std::string& column) {
    std::vector<TableRun> runs;
    for (size_t i = 0; i < Rows().size(); ++i) runs.push_back(Start(column, i, Rows()[i].good));
    for (TableRun& run : runs) Finish(run);
    for (size_t i = 0; i < runs.size(); ++i) Check(runs[i], Rows()[i].offline_status, /*offline=*/true);
    // The sync run says once that the service can't be reached.
    const TableRun& sync = runs[1];
    EXPECT_EQ(LinesWith(sync.err, "❌ cannot reach vantorelm-server").size(), 1u) << sync.err;
  }
};

TEST(CommandTableRowsTest, EveryCommandOfTheHelpHasARow) {
  TempDir work;
  CliRun help = RunCli(work.path, {});
  ASSERT_EQ(help.status, 0) << help.err;
  std::vector<std::string> listed = HelpCommands(help.out);
  ASSERT_FALSE(listed.empty()) << help.out;
  CliRun sync_help = RunCli(work.path, {"sync", "--help"});
  for (const std::string& sub : HelpCommands(sync_help.out, "sync")) listed.push_back(sub);
  std::vector<std::string> rows;
  for (const Row& row : Rows()) rows.push_back(row.command);
  std::sort(listed.begin(), listed.end());
  std::sort(rows.begin(), rows.end());
  EXPECT_EQ(listed, rows) << help.out << sync_help.out;
}

TEST_F(CommandTableTest, EachCommandEndsWithTheStatusTheReadmePromises) {
  {
    SCOPED_TRACE("the service up");
    for (size_t i = 0; i < Rows().size(); ++i) {
      const Row& row = Rows()[i];
      TableRun nothing = Start("nothing", i, row.nothing);
      Finish(nothing);
      Check(nothing, row.nothing_status, /*offline=*/false);
      TableRun wrong = Start("wrong", i, row.wrong);
      Finish(wrong);
      Check(wrong, 1, /*offline=*/false);
    }
  }
  fake_.reset();
  {
    SCOPED_TRACE("nothing listens on the service's port");
    RunOfflineColumn("down");
  }
  {
    SCOPED_TRACE("the service takes connections and never answers");
    SilentListener silent;
    ASSERT_TRUE(silent.ready()) << "could not listen on port " << kLocalPort;
    RunOfflineColumn("silent");
  }
}

}  // namespace
}  // namespace vantorelm::cli::testing
