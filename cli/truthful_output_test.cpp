// Black-box runs of `sync` whose failures must be told truthfully: each one
// "❌ " line naming the item and its cause, no ERROR log line repeating it at
// the default level, names that can't forge lines or break the view models,
// and closing counts that keep items and steps apart.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pwd.h>

#include "cli/cli_sync_util.h"

namespace vantorelm::cli::testing {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using ::testing::StartsWith;

void ExpectNoErrorLog(const CliRun& r) {
  EXPECT_THAT(LinesWith(r.out + r.err, "level=ERROR"), IsEmpty()) << r.out << r.err;
}

using TruthfulOutputTest = LocalFakeTest;

TEST_F(TruthfulOutputTest, AFailedItemIsOneLineWithItsNameAndCauseAndNoErrorLog) {
  ASSERT_NO_FATAL_FAILURE(LoginThroughForm(work_.path, Data()));
  const fs::path library = Data() / "library";
  ASSERT_TRUE(MakePhotos(library, 1));
  const std::string empty = (library / "empty.jpg").string();
  { std::ofstream(empty, std::ios::binary); }
  CliRun r = RunCli(work_.path, {"sync"});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  const auto lines = LinesWith(r.err, "❌ ");
  ASSERT_THAT(lines, SizeIs(1)) << r.err;
  EXPECT_THAT(lines[0], StartsWith("❌ failed: " + empty + ": ")) << r.err;
  EXPECT_THAT(lines[0], HasSubstr("unsupported image format")) << r.err;
  EXPECT_THAT(r.err, EndsWith("\n1 of 2 items failed\n"));
  ExpectNoErrorLog(r);
  // Asked for, the records keep their level.
  CliRun logged = RunCli(work_.path, {"--loglevel", "error", "sync"});
  EXPECT_EQ(logged.status, 1);
  EXPECT_THAT(LinesWith(logged.out, "level=ERROR"), ::testing::Not(IsEmpty())) << logged.out;
}

TEST_F(TruthfulOutputTest, WithTheServiceDownTheStepAndTheItemsAreCountedApartWithoutErrorLogs) {
  ASSERT_NO_FATAL_FAILURE(LoginThroughForm(work_.path, Data()));
  ASSERT_TRUE(MakePhotos(Data() / "library", 2));
  fake_.reset();
  CliRun r = RunCli(work_.path, {"sync"});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  const auto lines = LinesWith(r.err, "❌ ");
  ASSERT_THAT(lines, SizeIs(3)) << r.err;
  EXPECT_THAT(lines[0], StartsWith("❌ cannot reach vantorelm-server: "));
  EXPECT_THAT(r.err, EndsWith("\n2 of 2 items failed, 1 step failed\n"));
  ExpectNoErrorLog(r);
}

TEST_F(TruthfulOutputTest, AnItemWhoseFolderWasRemovedIsNamed) {
  ASSERT_NO_FATAL_FAILURE(LoginThroughForm(work_.path, Data()));
  const fs::path folder = Data() / "library" / "trip";
  ASSERT_TRUE(MakePhotos(folder, 1));
  // The first run leaves the item queued: storage refuses it.
  ASSERT_EQ(fake_->Post("/_fake/fail?step=storage&status=403&count=1000"), 200);
  CliRun first = RunCli(work_.path, {"sync"});
  EXPECT_EQ(first.status, 1) << first.out << first.err;
  ASSERT_EQ(fake_->Post("/_fake/fail?step=storage&status=403&count=0"), 200);
  fs::remove_all(folder);
  CliRun r = RunCli(work_.path, {"sync"});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  for (const std::string& line : LinesWith(r.err, "❌ ")) {
    EXPECT_THAT(line, ::testing::Not(::testing::MatchesRegex("❌ [a-z ]+: *")));
  }
  EXPECT_THAT(LinesWith(r.err, "❌ "), ::testing::Contains(StartsWith("❌ failed: " + (folder / "p00.jpg").string() + ": ")))
      << r.err;
  ExpectNoErrorLog(r);
}

TEST_F(TruthfulOutputTest, NamesThatAreNoUtf8OrHoldLineBreaksNeitherBreakMessagesNorForgeLines) {
  ASSERT_NO_FATAL_FAILURE(LoginThroughForm(work_.path, Data()));
  const fs::path library = Data() / "library";
  ASSERT_TRUE(Make("convert -size 32x24 xc:red '" + (library / "red.jpg").string() + "'"));
  fs::rename(library / "red.jpg", library / "bad\xff\xfe.jpg");
  ASSERT_TRUE(Make("convert -size 32x24 xc:blue '" + (library / "blue.jpg").string() + "'"));
  const std::string forged = "x.jpg\n✅ uploaded: /forged.jpg";
  fs::rename(library / "blue.jpg", library / forged);
  CliRun r = RunCli(work_.path, {"sync"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_THAT(LinesWith(r.out + r.err, "libprotobuf"), IsEmpty()) << r.err;
  EXPECT_THAT(LinesWith(r.out, "✅ uploaded: "), ::testing::Each(StartsWith("✅ uploaded: " + library.string())));
  EXPECT_THAT(LinesWith(r.out, "✅ uploaded: "),
              ::testing::Contains("✅ uploaded: " + (library / "x.jpg\\n✅ uploaded: /forged.jpg").string()))
      << r.out;
  EXPECT_THAT(LinesWith(r.out, "✅ uploaded: "), ::testing::Contains("✅ uploaded: " + (library / "bad\\xff\\xfe.jpg").string()))
      << r.out;
  EXPECT_EQ(MediaStates(Data() / "data.sqlite"), (std::map<int, int>{{1, 2}}));
}

// The sealing key's folder is found as the data folder is: without HOME and
// XDG_CONFIG_HOME, in the home folder of the user's passwd entry.
TEST_F(TruthfulOutputTest, WithoutHomeTheSealingKeyIsFoundThroughThePasswdEntry) {
  const passwd* pw = getpwuid(getuid());
  const char* home = std::getenv("HOME");
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (pw == nullptr || home == nullptr || std::string(home) != pw->pw_dir || (xdg != nullptr && *xdg != '\0')) {
    GTEST_SKIP() << "needs HOME to be the passwd entry's home folder and no XDG_CONFIG_HOME";
  }
  ASSERT_NO_FATAL_FAILURE(LoginThroughForm(work_.path, Data()));
  ASSERT_TRUE(MakePhotos(Data() / "library", 1));
  const std::vector<std::string> argv{"/usr/bin/env", "-u", "HOME", "-u", "XDG_CONFIG_HOME", kCli, "--directory",
                                      Data().string(), "--environment", "LOCAL", "sync"};
  Child child(argv, work_.path / "nohome.out", work_.path / "nohome.err");
  ASSERT_TRUE(child.started());
  ASSERT_TRUE(WaitUntil([&] { return !child.Running(); }, [] { return false; }, kRunSeconds));
  const std::string out = ReadFile(work_.path / "nohome.out"), err = ReadFile(work_.path / "nohome.err");
  EXPECT_EQ(child.status(), 0) << out << err;
  EXPECT_EQ(err, "") << out;
  EXPECT_THAT(ConfirmedNames(OpenStoredMedia(*fake_, FakeState())), ::testing::ElementsAre("p00.jpg"));
}

}  // namespace
}  // namespace vantorelm::cli::testing
