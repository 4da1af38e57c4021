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

// A queued item whose file went before its upload (deleted alone, or with its
// folder) can never be backed up: the next run names it once and drops it,
// and the run after is clean.
TEST_F(TruthfulOutputTest, ANeverUploadedItemWhoseFileIsGoneIsToldOnceAndDropped) {
  struct Case {
    const char* name;
    bool whole_folder;
  };
  // The sync folder keeps a file of its own, as a folder that lost one of
  // its albums does.
  fs::create_directories(Data() / "library");
  ASSERT_TRUE(Make("convert -size 40x30 xc:navy '" + (Data() / "library" / "stays.jpg").string() + "'"));
  for (const Case c : {Case{"the file alone", false}, Case{"its folder with it", true}}) {
    SCOPED_TRACE(c.name);
    const fs::path folder = Data() / "library" / (c.whole_folder ? "trip" : "kept");
    ASSERT_TRUE(MakePhotos(folder, 2));
    const fs::path gone = folder / "p00.jpg";
    if (!fs::exists(Data() / "data.sqlite")) {
      ASSERT_NO_FATAL_FAILURE(LoginThroughForm(work_.path, Data()));
    }
    // The first run leaves the items queued: storage refuses them.
    ASSERT_EQ(fake_->Post("/_fake/fail?step=storage&status=403&count=1000"), 200);
    CliRun first = RunCli(work_.path, {"sync"});
    EXPECT_EQ(first.status, 1) << first.out << first.err;
    ASSERT_EQ(fake_->Post("/_fake/fail?step=storage&status=403&count=0"), 200);
    if (c.whole_folder) {
      fs::remove_all(folder);
    } else {
      fs::remove(gone);
    }
    CliRun r = RunCli(work_.path, {"sync"});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_THAT(LinesWith(r.err, "❌ "), ::testing::ElementsAre("❌ gone before it was backed up: " + gone.string()))
        << r.err;
    ExpectNoErrorLog(r);
    CliRun again = RunCli(work_.path, {"sync"});
    EXPECT_EQ(again.status, 0) << again.out << again.err;
    EXPECT_THAT(LinesWith(again.err, "❌ "), IsEmpty()) << again.err;
    fs::remove_all(folder);
  }
}

// A pull of the account's media whose page never came in time is a failed
// step with its cause, not only a log record.
TEST_F(TruthfulOutputTest, AMediaPullThatTimedOutIsAFailedStep) {
  ASSERT_NO_FATAL_FAILURE(LoginThroughForm(work_.path, Data()));
  // Every page of the pull comes after the client's time-out.
  ASSERT_EQ(fake_->Post("/_fake/hold?step=pull&complete_ms=25000&every=1"), 200);
  CliRun r = RunCli(work_.path, {"sync"});
  ASSERT_EQ(fake_->Post("/_fake/release"), 200);
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  const auto lines = LinesWith(r.err, "❌ ");
  ASSERT_THAT(lines, SizeIs(1)) << r.err;
  EXPECT_THAT(lines[0], StartsWith("❌ could not pull the media of the account from vantorelm-server: ")) << r.err;
  ExpectNoErrorLog(r);
}

TEST_F(TruthfulOutputTest, NamesThatAreNoUtf8OrHoldLineBreaksNeitherBreakMessagesNorForgeLines) {
  ASSERT_NO_FATAL_FAILURE(LoginThroughForm(work_.path, Data()));
  const fs::path library = Data() / "library";
  ASSERT_TRUE(Make("convert -size 32x24 xc:red '" + (library / "red.jpg").string() + "'"));
  fs::rename(library / "red.jpg", library / "bad\xff\xfe.jpg");
  ASSERT_TRUE(Make("convert -size 32x24 xc:blue '" + (library / "blue.jpg").string() + "'"));
  const std::string forged = "x.jpg\n✅ uploaded: forged.jpg";
  fs::rename(library / "blue.jpg", library / forged);
  CliRun r = RunCli(work_.path, {"sync"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_THAT(LinesWith(r.out + r.err, "libprotobuf"), IsEmpty()) << r.err;
  // One line per item; the name's line break is shown as \n, so no line of its own says the forged text.
  std::vector<std::string> uploaded;
  for (const std::string& line : LinesWith(r.out, "✅ uploaded: ")) {
    if (line.starts_with("✅ uploaded: ")) uploaded.push_back(line);
  }
  EXPECT_THAT(uploaded, ::testing::UnorderedElementsAre(
                            "✅ uploaded: " + (library / "x.jpg\\n✅ uploaded: forged.jpg").string(),
                            "✅ uploaded: " + (library / "bad\\xff\\xfe.jpg").string()))
      << r.out;
  EXPECT_EQ(MediaStates(Data() / "data.sqlite"), (std::map<int, int>{{1, 2}}));
}

// A disk that fills up while the upload seals its copy: the item's line
// carries the system's reason. The upload's work folder is a tiny file system
// of its own, mounted in a private mount namespace of the run.
TEST_F(TruthfulOutputTest, AFullDiskDuringTheUploadIsToldWithTheSystemsReason) {
  if (geteuid() != 0 || !fs::exists("/usr/bin/unshare")) GTEST_SKIP() << "needs root and unshare for a mount";
  if (std::system("/usr/bin/unshare -m --propagation private true >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "no mount namespace here";
  }
  ASSERT_NO_FATAL_FAILURE(LoginThroughForm(work_.path, Data()));
  const fs::path library = Data() / "library";
  fs::create_directories(library);
  const fs::path big = library / "noise.jpg";
  ASSERT_TRUE(Make("convert -size 900x900 xc: +noise Random -quality 95 '" + big.string() + "'"));
  const fs::path uploads = Data() / "uploads";
  fs::create_directories(uploads);
  const std::string line = "mount -t tmpfs -o size=64k tmpfs '" + uploads.string() + "' && exec '" + kCli +
                           "' --directory '" + Data().string() + "' --environment LOCAL sync";
  Child child({"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", "-c", line}, work_.path / "full.out",
              work_.path / "full.err");
  ASSERT_TRUE(child.started());
  ASSERT_TRUE(WaitUntil([&] { return !child.Running(); }, [] { return false; }, kRunSeconds));
  const std::string out = ReadFile(work_.path / "full.out"), err = ReadFile(work_.path / "full.err");
  EXPECT_EQ(child.status(), 1) << out << err;
  const auto lines = LinesWith(err, "❌ ");
  ASSERT_THAT(lines, SizeIs(1)) << err;
  EXPECT_THAT(lines[0], StartsWith("❌ failed: " + big.string() + ": ")) << err;
  EXPECT_THAT(lines[0], HasSubstr("No space left on device")) << err;
  EXPECT_THAT(LinesWith(out, "level=ERROR"), IsEmpty()) << out;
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
