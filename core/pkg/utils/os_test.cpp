/*
 * Tests the POSIX layer, the choice of file times built on it, and the id-list, collection and
 * JSON-file helpers. Tests around files share a fixture with its own temporary directory. Where
 * the outcome depends on times or failures that a real file system does not give on demand, FakeOs
 * is passed in place of the default Os. The pure functions are tested without the fixture, often
 * over tables of inputs and expected results.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "core/pkg/utils/collections.h"
#include "core/pkg/utils/filetime.h"
#include "core/pkg/utils/idlist.h"
#include "core/pkg/utils/json_file.h"
#include "core/pkg/utils/os.h"

namespace vantorelm::utils {
namespace {

namespace fs = std::filesystem;

// Gives each test a fresh directory and removes it with its contents afterwards. The process id
// keeps test processes running side by side apart. The counter separates tests within one process
// and must be static, because gtest builds a new fixture object for each test.
class OsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / fmt::format("vantorelm-os-{}-{}", getpid(), counter_++);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path Write(const std::string& name, const std::string& content) {
    fs::path p = dir_ / name;
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // file is complete when the path is returned.
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  fs::path dir_;
  static inline int counter_ = 0;
};

// An OS layer whose answers a test decides.
class FakeOs : public PosixOs {
 public:
  // The path is ignored, so tests can pass a name such as "x" without creating a file.
  Result<FileTimes> FileAttributeTimes(const fs::path&) const override {
    if (attributes_fail) return Unexpected(NewError("statx failed"));
    return times;
  }
  Result<Time> ModificationTime(const fs::path& p) const override {
    // Carries the same cause that ErrnoError attaches for ENOENT, so checks for a missing file
    // work against the fake too.
    if (stat_fails) return Unexpected(Error("stat " + p.string() + ": No such file or directory", kErrNotFound));
    return modified;
  }
  // A test sets these before the call. Free space, version and culture are not overridden and
  // still come from the real system.
  FileTimes times;
  Time modified;
  bool attributes_fail = false;
  bool stat_fails = false;
};

TEST_F(OsTest, FileTimesPickLaterAndEarlier) {
  Time early = Time::Unix(1000000000);
  Time late = Time::Unix(1700000000);
  struct Case {
    std::optional<Time> created;
    Time written;
    Time want_recent;
    Time want_oldest;
  };
  for (const Case& c : std::vector<Case>{
           {early, late, late, early},         // copied file: created before written
           {late, early, late, early},         // created after the last write
           {late, late, late, late},           // tie
           {std::nullopt, early, early, early},  // not recorded: last write
       }) {
    FakeOs os;
    // The status change is left out and stays empty, so only the two given times compete.
    os.times = FileTimes{c.created, c.written};
    EXPECT_EQ(*MostRecentUpdate("x", os), c.want_recent);
    EXPECT_EQ(*OldestTime("x", os), c.want_oldest);
  }
}

TEST_F(OsTest, MostRecentUpdateTakesTheStatusChange) {
  Time early = Time::Unix(1000000000);
  Time mid = Time::Unix(1500000000);
  Time late = Time::Unix(1700000000);
  struct Case {
    std::optional<Time> created;
    Time written;
    std::optional<Time> changed;
    Time want_recent;
  };
  for (const Case& c : std::vector<Case>{
           {std::nullopt, early, late, late},  // cp -p without birth times
           {mid, early, late, late},           // unzip: all three differ
           {late, early, mid, late},           // birth is the latest
           {early, late, mid, late},           // plain write
       }) {
    FakeOs os;
    os.times = FileTimes{c.created, c.written, c.changed};
    EXPECT_EQ(*MostRecentUpdate("x", os), c.want_recent);
    // The expected oldest time is worked out from birth and last write alone. Without a birth time
    // the last write stands in for it, so the first row expects early.
    EXPECT_EQ(*OldestTime("x", os), std::min(c.written, c.created.value_or(c.written)));
  }
}

TEST_F(OsTest, FileTimesFallBackToStatus) {
  FakeOs os;
  os.attributes_fail = true;
  os.modified = Time::Unix(1600000000, 0, 3600);
  // Comparing the formatted text checks the offset of 3600 seconds as well as the instant.
  EXPECT_EQ(MostRecentUpdate("x", os)->FormatRFC3339(), os.modified.FormatRFC3339());
  EXPECT_EQ(OldestTime("x", os)->FormatRFC3339(), os.modified.FormatRFC3339());
  // Now the fallback fails as well. Only its error carries kErrNotFound, so the check below shows
  // that this error, not the one from the attribute query, reaches the caller.
  os.stat_fails = true;
  auto err = OldestTime("/missing", os);
  ASSERT_FALSE(err);
  EXPECT_TRUE(Is(err.error(), kErrNotFound));
}

TEST_F(OsTest, RealFileTimes) {
  fs::path p = Write("photo.jpg", "x");
  // The odd 250 ns show whether the fraction of a second survives the way from the file system
  // into Time.
  struct timespec times[2] = {{1500000000, 0}, {1500000000, 250}};  // atime, mtime
  ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  auto ft = DefaultOs().FileAttributeTimes(p);
  ASSERT_TRUE(ft) << ft.error().message();
  EXPECT_EQ(ft->last_write, Time::Unix(1500000000, 250));
  EXPECT_EQ(ft->last_write.OffsetSeconds(), 0);
  // Birth time (when the file system records it) and the status change that
  // the old mtime itself made are now, after the old mtime: a file copied in
  // with its times kept still counts as changed.
  auto recent = MostRecentUpdate(p);
  auto oldest = OldestTime(p);
  ASSERT_TRUE(recent && oldest);
  EXPECT_EQ(*oldest, Time::Unix(1500000000, 250));
  ASSERT_TRUE(ft->status_change.has_value());
  EXPECT_GT(*recent, *oldest);
  // The status change was made moments ago; the minute of margin allows for a slow run and for
  // coarse file timestamps.
  EXPECT_GT(*recent, Time::Now().Add(-std::chrono::minutes(1)));
  auto missing = MostRecentUpdate(dir_ / "missing.jpg");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), kErrNotFound)) << missing.error().message();
  EXPECT_NE(missing.error().message().find("missing.jpg"), std::string::npos);
}

TEST_F(OsTest, FreeSpaceAndVersion) {
  auto space = DefaultOs().FreeSpace(dir_);
  ASSERT_TRUE(space) << space.error().message();
  EXPECT_GT(space->total_bytes, 0u);
  // Blocks reserved for privileged users count as free but not as available, so the two may
  // differ.
  EXPECT_LE(space->available_bytes, space->free_bytes);
  EXPECT_LE(space->free_bytes, space->total_bytes);
  EXPECT_TRUE(Is(DefaultOs().FreeSpace(dir_ / "nope").error(), kErrNotFound));
  auto version = DefaultOs().OsVersion();
  ASSERT_TRUE(version);
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test.
  EXPECT_EQ(version->rfind("Linux ", 0), 0u) << *version;
}

TEST(CultureTest, FromLocaleVariables) {
  struct Case {
    const char* lc_all;
    const char* lc_messages;
    const char* lang;
    const char* want;
  };
  // In the second row an empty LC_ALL is passed over and LC_MESSAGES wins over LANG. In the last
  // row the text is cut at the first separator, so the modifier goes together with the encoding.
  for (const Case& c : std::vector<Case>{
           {nullptr, nullptr, "de_AT.UTF-8", "de-AT"},
           {"", "fr_FR@euro", "de_AT.UTF-8", "fr-FR"},
           {"en_GB.utf8", "fr_FR", "de_AT", "en-GB"},
           {nullptr, nullptr, "de", "de"},
           {"C", "de_AT", nullptr, ""},
           {nullptr, nullptr, "POSIX", ""},
           {"C.UTF-8", nullptr, nullptr, ""},
           {nullptr, nullptr, nullptr, ""},
           {"sr_RS.UTF-8@latin", nullptr, nullptr, "sr-RS"},
       }) {
    EXPECT_EQ(CultureFromLocale(c.lc_all, c.lc_messages, c.lang), c.want);
  }
}

// --- id lists and collections ------------------------------------------------

TEST(IDListTest, Parse) {
  EXPECT_EQ(*IDListFromString("1,2,3"), (std::vector<int64_t>{1, 2, 3}));
  // One leading sign is accepted, plus included, and the largest int64 still parses; the table
  // below shows that one more is out of range.
  EXPECT_EQ(*IDListFromString("-7,+8,9223372036854775807"), (std::vector<int64_t>{-7, 8, INT64_MAX}));
  struct Case {
    const char* text;
    const char* want;
  };
  // Nothing is trimmed or skipped. A space belongs to the number's text, and an empty piece is an
  // error, whether it comes from empty input, a double comma or a trailing one.
  for (const Case& c : std::vector<Case>{
           {"1, 2", "could not parse id  2: parsing \" 2\": invalid syntax"},
           {"", "could not parse id : parsing \"\": invalid syntax"},
           {"1,,2", "could not parse id : parsing \"\": invalid syntax"},
           {"1,2,", "could not parse id : parsing \"\": invalid syntax"},
           {"12a", "could not parse id 12a: parsing \"12a\": invalid syntax"},
           {"+-1", "could not parse id +-1: parsing \"+-1\": invalid syntax"},
           {"9223372036854775808", "could not parse id 9223372036854775808: parsing \"9223372036854775808\": value out of range"},
       }) {
    auto r = IDListFromString(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message(), c.want);
  }
}

TEST(IDListTest, Join) {
  EXPECT_EQ(Join({}, "|||"), "");
  EXPECT_EQ(Join({"a"}, "|||"), "a");
  // The empty element keeps a separator on both sides, so two runs of three bars meet as six.
  EXPECT_EQ(Join({"a", "", "c"}, "|||"), "a||||||c");
}

TEST(CollectionsTest, ListHelpers) {
  std::vector<int> v = {1, 2, 3};
  EXPECT_EQ(Map(v, [](int x) { return std::to_string(x * 2); }), (std::vector<std::string>{"2", "4", "6"}));
  int calls = 0;
  auto failed = MapError(v, [&](int x) -> Result<int> {
    // Counted before the check, so the failing element is included: 1 and 2 are visited, 3 is not.
    ++calls;
    if (x == 2) return Unexpected(NewError("bad 2"));
    return x;
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "bad 2");
  EXPECT_EQ(calls, 2);  // stopped at the failure
  EXPECT_EQ(*MapError(v, [](int x) -> Result<int> { return -x; }), (std::vector<int>{-1, -2, -3}));
  EXPECT_EQ(Last(v), std::optional<int>(3));
  EXPECT_EQ(Last(std::vector<int>{}), std::nullopt);
  EXPECT_EQ(IntPow(2, 10), 1024);
  EXPECT_EQ(IntPow<int64_t>(10, 0), 1);
}

TEST(CollectionsTest, SliceWindow) {
  std::vector<int> v(2500);
  for (int i = 0; i < 2500; ++i) v[static_cast<size_t>(i)] = i;
  struct Case {
    size_t start;
    size_t size;
    size_t want_size;
    int want_first;
  };
  // A window that runs past the 2500 elements is cut short, and one that starts at or after the
  // end is empty. The SIZE_MAX row guards against wrap-around: 1 + SIZE_MAX would be 0, yet 2499
  // elements are expected. A first value of -1 marks rows with an empty window, where it is not
  // compared.
  for (const Case& c : std::vector<Case>{{0, 1000, 1000, 0}, {2000, 1000, 500, 2000}, {2500, 1000, 0, -1},
                                         {9999, 1000, 0, -1}, {10, 0, 0, -1}, {1, SIZE_MAX, 2499, 1}}) {
    auto w = SliceWindow(v, c.start, c.size);
    EXPECT_EQ(w.size(), c.want_size) << c.start;
    if (!w.empty()) {
      EXPECT_EQ(w.front(), c.want_first);
    }
  }
}

TEST(CollectionsTest, DictionaryHelpers) {
  std::map<std::string, int> m = {{"a", 1}, {"b", 2}};
  EXPECT_EQ(MapMap(m, [](int x) { return x * 10; }), (std::map<std::string, int>{{"a", 10}, {"b", 20}}));
  std::unordered_map<int, int> u = {{1, 5}, {2, 6}};
  auto values = MapToSlice(MapMap(u, [](int x) { return x + 1; }));
  // An unordered_map has no fixed iteration order, so the values are sorted before they are
  // compared.
  std::sort(values.begin(), values.end());
  EXPECT_EQ(values, (std::vector<int>{6, 7}));

  // Counts through a pointer to a local of the test, and its Close fails each time, which shows
  // that one failure does not keep the other readers from being closed.
  struct Reader {
    int* closed;
    Error Close() {
      ++*closed;
      return NewError("already closed");
    }
  };
  int closed = 0;
  std::map<int, std::unique_ptr<Reader>> readers;
  readers[1] = std::make_unique<Reader>(Reader{&closed});
  // A null entry must be passed over, which is why three entries give a count of two.
  readers[2] = nullptr;
  readers[3] = std::make_unique<Reader>(Reader{&closed});
  CloseAllMap(readers);
  EXPECT_EQ(closed, 2);  // every reader, failures ignored
}

// --- JSON files ----------------------------------------------------------------

struct Sidecar {
  std::string title;
  int64_t taken = 0;
};
// nlohmann-json finds this function by argument-dependent lookup, so it must stay in the namespace
// of Sidecar. A missing title throws, while a missing taken leaves the field at its previous
// value.
void from_json(const nlohmann::json& j, Sidecar& s) {
  j.at("title").get_to(s.title);
  if (j.contains("taken")) j.at("taken").get_to(s.taken);
}

TEST_F(OsTest, ParseJsonFromFile) {
  Sidecar s;
  // An Error tests true when it holds a failure, so ASSERT_FALSE here means success. The member
  // extra has no field in Sidecar and is ignored.
  ASSERT_FALSE(ParseJsonFromFile(Write("a.json", R"({"title":"Beach","taken":1690000000,"extra":[1]})"), s));
  EXPECT_EQ(s.title, "Beach");
  EXPECT_EQ(s.taken, 1690000000);
  // One value from the start of the file; what follows is not read.
  Sidecar t;
  ASSERT_FALSE(ParseJsonFromFile(Write("b.json", "{\"title\":\"x\"}\n{\"title\":\"y\"}"), t));
  EXPECT_EQ(t.title, "x");

  Error missing = ParseJsonFromFile(dir_ / "none.json", t);
  EXPECT_TRUE(Is(missing, kErrNotFound)) << missing.message();
  // Text that breaks off and a member of the wrong type must both come back as an Error starting
  // with "decode ", so the exceptions of the JSON library do not reach the caller.
  Error broken = ParseJsonFromFile(Write("c.json", "{\"title\":"), t);
  ASSERT_TRUE(broken);
  EXPECT_EQ(broken.message().rfind("decode ", 0), 0u) << broken.message();
  Error wrong = ParseJsonFromFile(Write("d.json", "{\"title\":5}"), t);
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong.message().rfind("decode ", 0), 0u) << wrong.message();
}

}  // namespace
}  // namespace vantorelm::utils
