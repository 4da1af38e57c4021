/*
 * Checks the text form of records, the level names, and the way a Logger filters and merges
 * attributes before its handler sees a record.
 */
#include "core/pkg/utils/slog.h"

#include <gtest/gtest.h>

namespace vantorelm::utils {
namespace {

TEST(SlogTest, TextFormQuotesWhatNeedsIt) {
  LogRecord r;
  r.level = kLevelWarn;
  r.message = "⏱️ ✅ finished slowly";
  r.attrs = {{"name", LogValue("sync")}, {"err", LogValue(Error())}, {"path", LogValue("a b")},
             {"key", LogValue(Bytes{32})}, {"n", LogValue(3)}, {"empty", LogValue("")}};
  // The message is quoted for its spaces, not its emoji, and "[32 bytes]" for the blank inside it;
  // <nil> contains nothing that calls for quotes.
  EXPECT_EQ(TextLogHandler::Format(r, false),
            "level=WARN msg=\"⏱️ ✅ finished slowly\" name=sync err=<nil> path=\"a b\" key=\"[32 bytes]\" n=3 "
            "empty=\"\"");
}

TEST(SlogTest, LevelNames) {
  EXPECT_EQ(LevelName(kLevelDebug), "DEBUG");
  EXPECT_EQ(LevelName(kLevelTrace), "DEBUG-4");
  EXPECT_EQ(LevelName(kLevelInfo), "INFO");
  EXPECT_EQ(LevelName(kLevelError), "ERROR");
  EXPECT_EQ(LevelName(16), "ERROR+8");
}

// Keeps copies of the records it receives, without a lock, so it suits single-threaded tests.
class CaptureHandler : public LogHandler {
 public:
  bool Enabled(int level) const override { return level >= kLevelInfo; }
  void Handle(const LogRecord& r) override { records.push_back(r); }
  std::vector<LogRecord> records;
};

TEST(SlogTest, LevelFilterAndWithAttrs) {
  auto h = std::make_shared<CaptureHandler>();
  Logger log(h);
  log.Debug("hidden");
  // The attribute from With must come before the one given in the call.
  log.With({{"op", LogValue("x")}}).Info("shown", {{"n", LogValue(1)}});
  ASSERT_EQ(h->records.size(), 1u);
  ASSERT_EQ(h->records[0].attrs.size(), 2u);
  EXPECT_EQ(h->records[0].attrs[0].key, "op");
  EXPECT_EQ(h->records[0].attrs[1].value.String(), "1");
}

}  // namespace
}  // namespace vantorelm::utils
