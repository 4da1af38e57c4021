/*
 * Drives `Handler` with a logger and a repository that keep what they receive in memory, and
 * compares lines and rows with the expected ones. Most tests call `Handle` directly, which does
 * not look at the level; the one that goes through `utils::Logger` shows the filtering. The last
 * test attaches the repository while four threads log.
 */
#include "core/pkg/logging/logger.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

namespace vantorelm::logging {
namespace {

struct Line {
  int level;
  std::string text;
};

// `Handler` holds no lock while it calls `Log`, so calls from several threads can overlap here and
// the vector needs its own mutex.
class RecordingLogger : public platform::Logger {
 public:
  void Log(int level, std::string_view text) override {
    std::lock_guard lock(mu);
    lines.push_back({level, std::string(text)});
  }
  std::mutex mu;
  std::vector<Line> lines;
};

struct Row {
  utils::Time time;
  int level;
  std::string message;
  std::string attributes;
};

// Keeps the row even when `fail` makes it return an error, so a test can see that the write was
// attempted.
class RecordingRepo : public LogRepo {
 public:
  utils::Error InsertLog(const utils::ContextPtr&, utils::Time time, int level, std::string_view message,
                         std::string_view attributes) override {
    std::lock_guard lock(mu);
    rows.push_back({time, level, std::string(message), std::string(attributes)});
    return fail ? utils::NewError("database is locked") : utils::Error();
  }
  std::mutex mu;
  std::vector<Row> rows;
  bool fail = false;
};

TEST(DefaultLevelerTest, StartsAtWarnAndChanges) {
  DefaultLeveler leveler;
  EXPECT_EQ(leveler.Level(), 4);
  leveler.SetLevel(-4);
  EXPECT_EQ(leveler.Level(), -4);
}

TEST(HandlerTest, EnabledFollowsTheSharedLeveler) {
  auto leveler = std::make_shared<DefaultLeveler>(utils::kLevelWarn);
  Handler h(std::make_shared<RecordingLogger>(), leveler);
  EXPECT_FALSE(h.Enabled(utils::kLevelInfo));
  EXPECT_TRUE(h.Enabled(utils::kLevelWarn));
  EXPECT_TRUE(h.Enabled(utils::kLevelError));
  // Changes the object the handler already holds: the level is read at each call, not copied when
  // the handler is built.
  leveler->SetLevel(utils::kLevelDebug);
  EXPECT_TRUE(h.Enabled(utils::kLevelDebug));
  EXPECT_FALSE(h.Enabled(utils::kLevelTrace));

  // Without a leveler the handler makes its own at warn.
  Handler own(std::make_shared<RecordingLogger>(), nullptr);
  EXPECT_FALSE(own.Enabled(utils::kLevelInfo));
  EXPECT_TRUE(own.Enabled(utils::kLevelWarn));
}

TEST(HandlerTest, TextRules) {
  struct Case {
    utils::LogAttrs attrs;
    std::string want;
  };
  const Case cases[] = {
      {{}, "m "},
      {{{"a", 1}, {"b", "x"}}, "m  a=1 b=x"},
      // Values are not quoted; byte strings show their length only.
      {{{"path", "a b"}, {"key", utils::Bytes{32}}, {"err", utils::NewError("boom")}},
       "m  path=a b key=[32 bytes] err=boom"},
  };
  for (const auto& c : cases) {
    auto out = std::make_shared<RecordingLogger>();
    Handler h(out, std::make_shared<DefaultLeveler>(utils::kLevelDebug));
    h.Handle({.time = utils::Time::Now(), .level = utils::kLevelInfo, .message = "m", .attrs = c.attrs});
    ASSERT_EQ(out->lines.size(), 1u);
    EXPECT_EQ(out->lines[0].text, c.want);
    EXPECT_EQ(out->lines[0].level, utils::kLevelInfo);
  }
}

TEST(HandlerTest, ThroughTheStructuredLoggerWithLevelFilterAndDerivedAttrsDropped) {
  auto out = std::make_shared<RecordingLogger>();
  auto handler = std::make_shared<Handler>(out, std::make_shared<DefaultLeveler>(utils::kLevelWarn));
  // The same object comes back and the attribute is dropped, which is why no line below contains
  // "k=1".
  EXPECT_EQ(&handler->WithAttrs({{"k", 1}}), handler.get());
  EXPECT_EQ(&handler->WithGroup("g"), handler.get());
  utils::Logger log(handler);
  // `Handle` would write this line; it is missing because the logger leaves out records below the
  // handler's level.
  log.Info("hidden");
  log.Warn("shown", {{"n", 2}});
  log.Error("bad");
  ASSERT_EQ(out->lines.size(), 2u);
  EXPECT_EQ(out->lines[0].text, "shown  n=2");
  EXPECT_EQ(out->lines[0].level, 4);
  EXPECT_EQ(out->lines[1].text, "bad ");
  EXPECT_EQ(out->lines[1].level, 8);
}

TEST(HandlerTest, StoresWarningsAndErrorsOnceARepoIsAttached) {
  auto out = std::make_shared<RecordingLogger>();
  auto repo = std::make_shared<RecordingRepo>();
  Handler h(out, std::make_shared<DefaultLeveler>(utils::kLevelDebug));
  auto record = [](int level, std::string msg) {
    // The fixed time of one second after the epoch lets the check below tell it from the time of
    // storing.
    return utils::LogRecord{.time = utils::Time::Unix(1), .level = level, .message = std::move(msg),
                            .attrs = {{"a", 1}}};
  };
  h.Handle(record(utils::kLevelError, "before repo"));
  h.SetRepo(repo);
  h.Handle(record(utils::kLevelInfo, "info"));
  h.Handle(record(utils::kLevelWarn, "warn"));
  repo->fail = true;  // a failing write changes nothing for the caller
  h.Handle(record(utils::kLevelError, "error"));
  h.Handle(record(16, "crash"));

  // Of five records, "before repo" came too early and "info" is below warn, which leaves "warn",
  // "error" and "crash".
  ASSERT_EQ(repo->rows.size(), 3u);
  EXPECT_EQ(repo->rows[0].message, "warn");
  EXPECT_EQ(repo->rows[0].level, 4);
  EXPECT_EQ(repo->rows[0].attributes, " a=1");
  EXPECT_EQ(repo->rows[1].message, "error");
  EXPECT_EQ(repo->rows[2].level, 16);
  // The row's time is the time of storing, not the record's.
  EXPECT_GT(repo->rows[0].time.UnixSeconds(), 1000);
  // The platform's logger gets all five, including the one whose insert failed.
  EXPECT_EQ(out->lines.size(), 5u);
}

TEST(HandlerTest, AttachingARepoWhileOtherThreadsLog) {
  auto out = std::make_shared<RecordingLogger>();
  auto repo = std::make_shared<RecordingRepo>();
  Handler h(out, std::make_shared<DefaultLeveler>(utils::kLevelDebug));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) h.Handle({.level = utils::kLevelWarn, .message = "w"});
    });
  }
  h.SetRepo(repo);
  // After the joins no thread writes any more, so the vectors can be read without their locks.
  for (auto& t : threads) t.join();
  EXPECT_EQ(out->lines.size(), 800u);
  // Only an upper bound: records handled before the repository was attached (4 x 200 = 800 in the
  // extreme) leave no row.
  EXPECT_LE(repo->rows.size(), 800u);
}

}  // namespace
}  // namespace vantorelm::logging
