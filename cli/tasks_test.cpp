// `tasks`, run as the built program against the fake service program.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/cli_test_util.h"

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

}  // namespace
}  // namespace vantorelm::cli::testing
