/*
 * Checks retrying, timing, fault recovery, atomic file writes and path joining, largely with
 * tables of inputs and expected results. Pauses, clocks and log handlers are passed in where exact
 * values matter, so schedules and durations can be compared without real waiting. The file tests
 * use a real folder, made fresh for each test, and compare its sorted listing, so a leftover
 * temporary file shows up as an extra name. An Error converts to true when it holds a failure, so
 * ASSERT_FALSE on one means success, while a Result converts to true when it holds a value.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>
#include <fstream>
#include <thread>

#include "core/pkg/utils/atomic_file.h"
#include "core/pkg/utils/capture_log_for_test.h"
#include "core/pkg/utils/measure_time.h"
#include "core/pkg/utils/recover.h"
#include "core/pkg/utils/retry.h"
#include "core/pkg/utils/safe_path.h"

namespace vantorelm::utils {
namespace {

using std::chrono::milliseconds;
namespace fs = std::filesystem;

// --- Retry ---------------------------------------------------------------

struct RetryRun {
  int calls = 0;
  std::vector<Duration> pauses;
  Error result;
};

// Runs Retry with an action whose first `failures` calls fail. The third argument takes the place
// of the real sleep and just notes the length asked for, so the schedule is tested without
// waiting.
RetryRun RunRetry(int n, int failures) {
  RetryRun run;
  Error fail = NewError("boom");
  run.result = Retry(
      [&]() -> Error {
        // Counted before the comparison, so with `failures` = 2 calls 1 and 2 fail and call 3
        // succeeds.
        ++run.calls;
        return run.calls <= failures ? fail : Error();
      },
      n, [&](Duration d) { run.pauses.push_back(d); });
  return run;
}

TEST(RetryTest, PauseSchedule) {
  struct Case {
    int n;
    int failures;
    int calls;
    std::vector<Duration> pauses;
    bool fails;
  };
  // The first two failures bring no pause; the third brings 200 ms, the fourth 300 ms and the
  // fifth 400 ms. The pause follows the failed call even when no attempt is left: n=3 with two
  // failures records nothing, but with three it records 200 ms. With n at zero or below the action
  // is not called and the result is success.
  for (const Case& c : std::vector<Case>{
           {1, 100, 1, {}, true},
           {3, 2, 3, {}, false},
           {3, 100, 3, {milliseconds(200)}, true},
           {4, 3, 4, {milliseconds(200)}, false},
           {5, 100, 5, {milliseconds(200), milliseconds(300), milliseconds(400)}, true},
           {0, 100, 0, {}, false},
           {-2, 100, 0, {}, false},
           {5, 0, 1, {}, false},
       }) {
    RetryRun run = RunRetry(c.n, c.failures);
    EXPECT_EQ(run.calls, c.calls) << "n=" << c.n << " failures=" << c.failures;
    EXPECT_EQ(run.pauses, c.pauses) << "n=" << c.n << " failures=" << c.failures;
    EXPECT_EQ(static_cast<bool>(run.result), c.fails) << "n=" << c.n;
  }
}

TEST(RetryTest, ReturnsTheLastFailure) {
  int calls = 0;
  // Uses the default sleep, but two attempts stay below the third failure, where pauses begin. The
  // counter in the message tells the two errors apart.
  Error err = Retry([&] { return NewError(fmt::format("attempt {}", ++calls)); }, 2);
  EXPECT_EQ(err.message(), "attempt 2");
}

// --- MeasureDuration -----------------------------------------------------

class MeasureTest : public ::testing::Test {
 protected:
  // A clock that advances by `step` between the start and the end reading.
  MonotonicNow StepClock(Duration step) {
    // Returns the reading from before the step, so the first call gives the base and the second
    // the base plus `step`: the measured time is exactly `step`. The offset lives in the fixture,
    // so a later clock carries on from there, and the lambda must not outlive the fixture.
    return [this, step] {
      auto t = base_ + offset_;
      offset_ += step;
      return t;
    };
  }
  // Must be declared before `logger_`, which is initialised from it.
  std::shared_ptr<testing::CaptureHandler> handler_ = std::make_shared<testing::CaptureHandler>();
  Logger logger_{handler_};
  std::chrono::steady_clock::time_point base_{};
  Duration offset_{};
};

TEST_F(MeasureTest, SlowBoundaryAt200Milliseconds) {
  struct Case {
    Duration elapsed;
    int level;
    const char* message;
    const char* duration;
  };
  // The boundary lies above 200.9 ms, which still counts as normal, and 201 ms is already slow.
  // Durations print in the largest fitting unit without trailing zeros, so 1503000 µs reads
  // "1.503s".
  for (const Case& c : std::vector<Case>{
           {std::chrono::microseconds(201000), kLevelWarn, "⏱️ ✅ finished slowly", "201ms"},
           {std::chrono::microseconds(200900), kLevelDebug, "⏱️ ✅ finished", "200.9ms"},
           {milliseconds(0), kLevelDebug, "⏱️ ✅ finished", "0s"},
           {std::chrono::microseconds(1503000), kLevelWarn, "⏱️ ✅ finished slowly", "1.503s"},
       }) {
    // A fresh handler for each case keeps the record count at two. The logger has to be rebuilt as
    // well, since it would otherwise go on writing to the handler of the case before.
    handler_ = std::make_shared<testing::CaptureHandler>();
    logger_ = Logger(handler_);
    Error err = MeasureDurationE(logger_, "op", [] { return Error(); }, StepClock(c.elapsed));
    EXPECT_FALSE(err);
    auto records = handler_->Records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].level, kLevelDebug);
    EXPECT_EQ(records[0].message, "⏱️ started");
    EXPECT_EQ(testing::CaptureHandler::Attr(records[0], "name"), "op");
    EXPECT_EQ(records[1].level, c.level) << c.duration;
    EXPECT_EQ(records[1].message, c.message);
    EXPECT_EQ(testing::CaptureHandler::Attr(records[1], "name"), "op");
    EXPECT_EQ(testing::CaptureHandler::Attr(records[1], "duration"), c.duration);
  }
}

TEST_F(MeasureTest, FailureIsLoggedAndPassedOn) {
  Error fail = NewError("disk full");
  // At 500 ms this run is also past the slow boundary, but the failure decides both level and
  // message.
  Error err = MeasureDurationE(logger_, "save", [&] { return fail; }, StepClock(milliseconds(500)));
  EXPECT_TRUE(err.SameAs(fail));
  auto records = handler_->Records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1].level, kLevelError);
  EXPECT_EQ(records[1].message, "⏱️ ❌ failed");
  EXPECT_EQ(testing::CaptureHandler::Attr(records[1], "err"), "disk full");
  EXPECT_EQ(testing::CaptureHandler::Attr(records[1], "duration"), "500ms");
}

TEST_F(MeasureTest, ValueAndRecordVariants) {
  Error fail = NewError("partial");
  // V passes the value on together with the failure.
  auto [value, err] = MeasureDurationV(
      logger_, "count", [&] { return std::pair<int, Error>(42, fail); }, StepClock(milliseconds(1)));
  EXPECT_EQ(value, 42);
  EXPECT_TRUE(err.SameAs(fail));
  // V over a Result, slow: the turtle line.
  Result<std::string> text =
      MeasureDurationV(logger_, "text", [] { return Result<std::string>("ok"); }, StepClock(milliseconds(300)));
  EXPECT_EQ(*text, "ok");
  // R passes only the failure.
  Result<std::optional<int>> rec = MeasureDurationR(
      logger_, "record", [&]() -> Result<std::optional<int>> { return Unexpected(fail); },
      StepClock(milliseconds(1)));
  ASSERT_FALSE(rec);
  EXPECT_TRUE(rec.error().SameAs(fail));
  Result<std::optional<int>> slow = MeasureDurationR(
      logger_, "record", [] { return Result<std::optional<int>>(std::optional<int>(7)); },
      StepClock(milliseconds(250)));
  // The first star unwraps the Result, the second the optional inside it.
  EXPECT_EQ(**slow, 7);

  auto records = handler_->Records();
  // Four measured calls log two lines each, so the odd indexes 1, 3, 5 and 7 are the closing
  // lines, in call order: failed, slow at 300 ms, failed, slow at 250 ms.
  ASSERT_EQ(records.size(), 8u);
  EXPECT_EQ(records[1].message, "⏱️ ❌ failed");
  EXPECT_EQ(records[3].message, "⏱️🐢 ✅ finished slowly");
  EXPECT_EQ(records[3].level, kLevelWarn);
  EXPECT_EQ(records[5].message, "⏱️ ❌ failed");
  EXPECT_EQ(records[7].message, "⏱️🐢 ✅ finished slowly");
}

// --- RunRecovered --------------------------------------------------------

class RecoverTest : public ::testing::Test {
 protected:
  // The default logger is shared by the whole process, so TearDown has to put a stderr logger
  // back; otherwise later tests would log into this test's handler.
  void SetUp() override { SetDefaultLogger(handler_); }
  void TearDown() override {
    SetDefaultLogger(std::make_shared<TextLogHandler>(stderr, std::make_shared<std::atomic<int>>(kLevelInfo)));
  }
  std::shared_ptr<testing::CaptureHandler> handler_ = std::make_shared<testing::CaptureHandler>();
};

TEST_F(RecoverTest, FaultOnAThreadBecomesALogLine) {
  std::string text;
  bool ok = true;
  // An exception that left the thread's function would end the whole process through
  // std::terminate, so reaching the checks already shows that it was caught. The join must come
  // before `ok` and `text` are read, since the thread writes them.
  std::thread t([&] { ok = RunRecovered([] { throw std::runtime_error("index out of range"); }, &text); });
  t.join();
  EXPECT_FALSE(ok);
  EXPECT_EQ(text, "index out of range");
  auto records = handler_->Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, kLevelError);
  EXPECT_EQ(records[0].message, "💥💥💥 recovering from panic");
  EXPECT_EQ(testing::CaptureHandler::Attr(records[0], "err"), "index out of range");
}

TEST_F(RecoverTest, NoFaultNoLog) {
  int ran = 0;
  EXPECT_TRUE(RunRecovered([&] { ++ran; }));
  EXPECT_EQ(ran, 1);
  EXPECT_TRUE(handler_->Records().empty());
  EXPECT_EQ(RunRecoveredValue([] { return 5; }), std::optional<int>(5));
  // An int is no std::exception and has no what() text, so the log line carries the fixed words
  // "unknown fault".
  EXPECT_EQ(RunRecoveredValue([]() -> int { throw 3; }), std::nullopt);
  ASSERT_EQ(handler_->Records().size(), 1u);
  EXPECT_EQ(testing::CaptureHandler::Attr(handler_->Records()[0], "err"), "unknown fault");
}

// --- Atomic files ----------------------------------------------------------

class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test runs going on at the same time apart, and the counter separates
    // the tests within one process.
    dir_ = fs::temp_directory_path() / fmt::format("vantorelm-utils-{}-{}", getpid(), counter_++);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Gives the raw bytes, and an empty string when the file cannot be opened; the tool test relies
  // on that after its tool has removed the file.
  static std::string Read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::vector<std::string> Entries() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
    // Directory order is unspecified, so the names are sorted to make the comparison stable.
    // Hidden names are listed too, which is how forgotten temporary files are noticed.
    std::sort(out.begin(), out.end());
    return out;
  }
  fs::path dir_;
  static inline int counter_ = 0;
};

using AtomicFileTest = TempDirTest;

TEST_F(AtomicFileTest, ReplacesTheWholeFile) {
  fs::path target = dir_ / "settings.json";
  ASSERT_FALSE(WriteFileAtomic(target, "old"));
  // The second write meets an existing, shorter file, so the test covers replacing as well as
  // creating.
  ASSERT_FALSE(WriteFileAtomic(target, std::string(100000, 'x')));
  EXPECT_EQ(Read(target), std::string(100000, 'x'));
  EXPECT_EQ(Entries(), std::vector<std::string>{"settings.json"});
}

TEST_F(AtomicFileTest, FailingProducerLeavesTargetAndNoTemporaryFile) {
  fs::path target = dir_ / "report.json";
  ASSERT_FALSE(WriteFileAtomic(target, "keep me"));
  Error fail = NewError("encoder failed");
  // The producer form hands over a `write` function. One part is written successfully before the
  // failure, so there is half a file to throw away while the target keeps its old text.
  Error err = WriteFileAtomic(target, [&](const std::function<Error(std::string_view)>& write) {
    EXPECT_FALSE(write("half of the new con"));
    return fail;
  });
  EXPECT_TRUE(err.SameAs(fail));
  EXPECT_EQ(Read(target), "keep me");
  EXPECT_EQ(Entries(), std::vector<std::string>{"report.json"});
}

TEST_F(AtomicFileTest, FailedRenameRemovesTemporaryFile) {
  // A non-empty folder where the file should go: the rename fails.
  fs::path target = dir_ / "busy";
  fs::create_directories(target / "inside");
  Error err = WriteFileAtomic(target, "data");
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("rename"), std::string::npos) << err.message();
  EXPECT_EQ(Entries(), std::vector<std::string>{"busy"});
}

TEST_F(AtomicFileTest, DroppedWithoutCommitAndMissingFolder) {
  fs::path target = dir_ / "cache.bin";
  {
    // The handle goes out of scope at the end of this block without Commit, and its destructor has
    // to remove the temporary file that was seen to exist just before.
    auto file = AtomicFile::Create(target);
    ASSERT_TRUE(file);
    ASSERT_FALSE((*file)->Write("abc"));
    EXPECT_TRUE(fs::exists((*file)->temporary_path()));
  }
  EXPECT_TRUE(Entries().empty());

  // The parent folder is not created on the way; its absence comes back as a not-found error.
  Error err = WriteFileAtomic(dir_ / "missing" / "x", "data");
  ASSERT_TRUE(err);
  EXPECT_TRUE(Is(err, kErrNotFound)) << err.message();
}

TEST_F(AtomicFileTest, ModeIsMaskedByUmask) {
  // The umask belongs to the whole process, so it is set to a known value and put back after the
  // writes. 022 clears the write bits of group and others: 0600 has none and stays as it is, and a
  // file written without a mode ends up as 0644.
  mode_t old = umask(022);
  fs::path target = dir_ / "key";
  ASSERT_FALSE(WriteFileAtomic(target, "secret", 0600));
  ASSERT_FALSE(WriteFileAtomic(dir_ / "plain", "x"));
  umask(old);
  struct stat st {};
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat((dir_ / "plain").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(AtomicFileTest, ToolOutputGoesIntoPlaceOnlyWhenWrittenAndNotEmpty) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& tmp)> tool;  // what the "tool" does with its output name
    bool committed;
  };
  // The order matters, since the cases share one target. The first runs while no target exists;
  // the two failing cases at the end run when it holds "new inode" and must leave that in place.
  const std::vector<Case> cases = {
      {"writes nothing at first", [](const fs::path&) {}, false},
      {"writes", [](const fs::path& tmp) { std::ofstream(tmp, std::ios::binary | std::ios::trunc) << "RIFF"; }, true},
      {"replaces the file", [](const fs::path& tmp) {
         // Removing and recreating the file gives the name a new inode, as some tools do. Commit
         // has to judge what the name now points to, not the file it reserved earlier.
         fs::remove(tmp);
         std::ofstream(tmp, std::ios::binary) << "new inode";
       }, true},
      {"writes nothing", [](const fs::path&) {}, false},
      {"removes the file", [](const fs::path& tmp) { fs::remove(tmp); }, false},
  };
  const fs::path target = dir_ / "000042.webp";
  for (const Case& c : cases) {
    // The last finished file stays when a later run fails.
    const std::string before = fs::exists(target) ? Read(target) : "";
    auto file = AtomicFile::CreateForTool(target);
    ASSERT_TRUE(file) << c.name;
    const fs::path tmp = (*file)->temporary_path();
    // Beside the target, hidden, recognisable, and with the target's
    // extension, by which tools choose the format they write.
    EXPECT_EQ(tmp.parent_path(), dir_) << c.name;
    EXPECT_EQ(tmp.extension(), ".webp") << c.name;
    EXPECT_TRUE(IsTemporaryName(tmp.filename().string())) << tmp;
    EXPECT_TRUE(fs::exists(tmp)) << "the name is reserved";
    EXPECT_TRUE((*file)->Write("x")) << "a tool's file is not written through it";
    c.tool(tmp);
    // Read before Commit, because a successful commit moves the file away from this name.
    const std::string written = Read(tmp);
    Error err = (*file)->Commit();
    EXPECT_EQ(!err, c.committed) << c.name << ": " << err.message();
    EXPECT_EQ(Read(target), c.committed ? written : before) << c.name;
    EXPECT_FALSE(fs::exists(tmp)) << c.name;
  }
  EXPECT_EQ(Entries(), std::vector<std::string>{"000042.webp"});

  // Dropped before the tool ran (or after it failed): nothing stays.
  { ASSERT_TRUE(AtomicFile::CreateForTool(dir_ / "clip.mp4")); }
  EXPECT_EQ(Entries(), std::vector<std::string>{"000042.webp"});
}

// A temporary name has a leading dot, a non-empty stem, ".tmp-", exactly twelve lower-case hex
// digits and at most one extension. The refused names each break one of these: no dot, four
// digits, capitals, two extensions, thirteen digits or no stem.
TEST(TemporaryNameTest, RecognisesOnlyTemporaryNames) {
  for (const char* name : {".000042.tmp-0123456789ab.webp", ".settings.tmp-abcdefabcdef", ".clip.tmp-000000000000.mp4",
                           ".000042.webp.tmp-0123456789ab"}) {
    EXPECT_TRUE(IsTemporaryName(name)) << name;
  }
  for (const char* name : {"000042.webp", ".hidden", "a.tmp-0123456789ab.webp", ".x.tmp-0123.webp",
                           ".x.tmp-0123456789AB.webp", ".x.tmp-0123456789ab.tar.gz", ".x.tmp-0123456789abc",
                           ".tmp-0123456789ab"}) {
    EXPECT_FALSE(IsTemporaryName(name)) << name;
  }
}

TEST_F(AtomicFileTest, StaleTemporariesAreRemovedYoungOnesAndOtherFilesKept) {
  // Creates a file and moves its access and modification times `age` back, so old files need no
  // waiting. The stream is a temporary that closes at the end of its statement; a later flush
  // would set the modification time to now again.
  auto touch = [&](const std::string& name, std::chrono::seconds age) {
    std::ofstream(dir_ / name) << "partial";
    const struct timespec old[2] = {{time(nullptr) - age.count(), 0}, {time(nullptr) - age.count(), 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, (dir_ / name).c_str(), old, 0), 0);
  };
  const auto hours = std::chrono::hours(2);
  touch(".000042.tmp-0123456789ab.webp", hours);  // left by a killed tool
  touch(".report.json.tmp-abcdefabcdef", hours);  // an older version's name
  touch(".000043.tmp-0123456789ab.mp4", std::chrono::seconds(5));  // still being written
  touch("000044.webp", hours);
  touch(".keep", hours);
  // A folder whose name fits the temporary form: the clean-up has to leave it alone.
  fs::create_directory(dir_ / ".dir.tmp-0123456789ab.webp");
  auto first = WriteFileAtomic(dir_ / "000045.webp", "whole");
  ASSERT_FALSE(first);

  // The default age limit lies between five seconds and two hours, so the two old temporaries go
  // and the young one stays.
  auto removed = RemoveStaleTemporaries(dir_);
  ASSERT_TRUE(removed) << removed.error().message();
  EXPECT_EQ(*removed, 2);
  EXPECT_EQ(Entries(), (std::vector<std::string>{".000043.tmp-0123456789ab.mp4", ".dir.tmp-0123456789ab.webp", ".keep",
                                                 "000044.webp", "000045.webp"}));
  // With a limit of zero the five-second-old file goes too, while the folder still stays, hence 1.
  // A missing folder counts as nothing to remove, not as a failure.
  EXPECT_EQ(*RemoveStaleTemporaries(dir_, std::chrono::seconds(0)), 1);
  EXPECT_EQ(*RemoveStaleTemporaries(dir_ / "missing"), 0);
}

// --- SafeJoin ---------------------------------------------------------------

TEST(SafeJoinTest, AcceptsRelativePathsInsideTheBase) {
  struct Case {
    const char* relative;
    const char* want;
  };
  // Dots and doubled slashes are resolved in the text, and /base need not exist. A part climbs
  // just when it is exactly "..", so "..name.jpg" is an ordinary name, and "x/.." comes back to
  // the base itself, with a trailing slash.
  for (const Case& c : std::vector<Case>{{"a.jpg", "/base/a.jpg"},
                                         {"Takeout/Photos/b.jpg", "/base/Takeout/Photos/b.jpg"},
                                         {"./x/../y.jpg", "/base/y.jpg"},
                                         {"a//b", "/base/a/b"},
                                         {"..name.jpg", "/base/..name.jpg"},
                                         {"x/..", "/base/"}}) {
    auto p = SafeJoin("/base", c.relative);
    ASSERT_TRUE(p) << c.relative << ": " << p.error().message();
    EXPECT_EQ(p->string(), c.want);
  }
}

TEST(SafeJoinTest, RefusesEscapes) {
  struct Case {
    // A std::string rather than a char pointer, because the last case has a NUL inside: with its
    // length of 3 given, the "b" after the NUL is kept.
    std::string relative;
    const char* reason;
  };
  // What counts is whether the path climbs above its start: "a/../../x" goes down one level and up
  // two, so it ends outside although it begins inside.
  for (const Case& c : std::vector<Case>{{"/etc/passwd", "absolute paths are not allowed"},
                                         {"../x", "leaves the base folder"},
                                         {"a/../../x", "leaves the base folder"},
                                         {"a/b/../../../etc", "leaves the base folder"},
                                         {"..", "leaves the base folder"},
                                         {"", "empty path"},
                                         {std::string("a\0b", 3), "contains a NUL byte"}}) {
    auto p = SafeJoin("/base", c.relative);
    ASSERT_FALSE(p) << c.relative;
    EXPECT_TRUE(Is(p.error(), kErrUnsafePath));
    EXPECT_NE(p.error().message().find(c.reason), std::string::npos) << p.error().message();
  }
  EXPECT_EQ(SafeJoin("/base", "../x").error().message(), "unsafe path \"../x\": leaves the base folder");
}

}  // namespace
}  // namespace vantorelm::utils
