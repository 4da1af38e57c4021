// `tasks`, run as the built program against the fake service program.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/cli_sync_util.h"

namespace vantorelm::cli::testing {
namespace {

class TasksTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(fake_.ready()) << "fake service did not start on port 8383"; }
  fs::path Cache() const { return work_.path / "data" / "cache"; }

  TempDir work_;
  FakeProcess fake_{work_.path / "fake"};
};

TEST_F(TasksTest, WithoutATaskListsTheNamesOneALine) {
  CliRun r = RunCli(work_.path, {"tasks"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "Reset Local Cursor\nRun Search Indexer\nClear Search Index\nClear Tombstones\nReset Remote Cursor\n"
            "Clear media cache\nReset face clusters\nCluster unclustered faces\nDelete duplicate media\nBoom!\n"
            "Send Crash Report\nCache square thumbnails\nCache 1920le thumbnails\nPurge cache\nClean OCR Labels\n"
            "Reindex OCR Labels\nClean Classification Labels\nReindex Classification Labels\nRemove all Face Data\n"
            "Count 100\n");
  EXPECT_EQ(r.err, "");
}

TEST_F(TasksTest, AnUnknownTaskPrintsTheErrorAndEndsWithStatusOne) {
  for (const char* name : {"purge cache", "Count"}) {
    SCOPED_TRACE(name);
    CliRun r = RunCli(work_.path, {"tasks", "--task", name});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "❌ invalid task name\n");
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(TasksTest, ANamedTaskRunsWithoutALogin) {
  // A first run makes the data folder; the purge then empties a type folder.
  ASSERT_EQ(RunCli(work_.path, {"tasks"}).status, 0);
  fs::create_directories(Cache() / "250h");
  std::ofstream(Cache() / "250h" / "000001.webp") << "preview";
  std::ofstream(Cache() / "keep.txt") << "other";

  CliRun r = RunCli(work_.path, {"tasks", "--task", "Purge cache"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(fs::exists(Cache() / "250h" / "000001.webp"));
  EXPECT_TRUE(fs::exists(Cache() / "keep.txt"));
}

// An interrupt ends a running task within moments, with the task named and
// the status a shell gives a program SIGINT ended, also when whoever started
// the program ignored the signal (a background job of a script: its shell
// sets SIGINT to ignored, and the program inherits that).
TEST_F(TasksTest, AnInterruptEndsARunningTaskPromptly) {
  struct Case {
    const char* name;
    const char* script;  // runs the program in place of the shell
  };
  const Case cases[] = {
      {"as started", "exec \"$0\" \"$@\""},
      {"started with SIGINT ignored", "trap '' INT; exec \"$0\" \"$@\""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path data = work_.path / ("data" + std::to_string(n++));
    const fs::path out = work_.path / "task.out", err = work_.path / "task.err";
    Child child({"/bin/sh", "-c", c.script, kCli, "--directory", data.string(), "--environment", "LOCAL", "tasks",
                 "--task", "Count 100"},
                out, err);
    ASSERT_TRUE(child.started());
    // The lock file holds the program's pid once the library is open, and the
    // program watches for the signal before that.
    ASSERT_TRUE(WaitUntil([&] { return fs::exists(data / "data.sqlite") && ReadFile(data / "vantorelm-cli.lock").ends_with("\n"); },
                          [&] { return !child.Running(); }, 60))
        << ReadFile(out) << ReadFile(err);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_TRUE(child.Running());
    // The shell exec'd the program: the child's pid is the program's.
    ASSERT_EQ(std::stoi(ReadFile(data / "vantorelm-cli.lock")), child.pid());
    kill(child.pid(), SIGINT);
    const bool ended = WaitUntil([&] { return !child.Running(); }, [] { return false; }, 15);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count();
    ASSERT_TRUE(ended) << "still running 15 s after SIGINT";
    EXPECT_LT(seconds, 10) << ReadFile(err);
    EXPECT_EQ(child.status(), 128 + SIGINT) << ReadFile(out) << ReadFile(err);
    EXPECT_EQ(ReadFile(err), "❌ interrupted: task \"Count 100\" did not finish\n");
  }
}

}  // namespace
}  // namespace vantorelm::cli::testing
