// The retriever chain against a loopback geodata storage: the file cache,
// the memory cache and the masking requests that hide which cell a lookup
// wants.
#include "core/pkg/geocoding/retriever.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <latch>
#include <map>
#include <set>
#include <thread>

#include "core/pkg/fakeservice/refusing_port.h"
#include "core/pkg/geocoding/chain.h"
#include "core/pkg/geocoding/fetch.h"
#include "core/pkg/geocoding/geo_fixture_test.h"
#include "core/pkg/geocoding/geohash.h"

namespace vantorelm::geocoding {
namespace {

using testing::Bg;
using testing::ScriptedRandom;

std::vector<std::string> Block(const std::string& cell) {
  auto b = GeoHashBlock(cell);
  EXPECT_TRUE(b);
  return b ? std::vector<std::string>(b->begin(), b->end()) : std::vector<std::string>{};
}

std::multiset<std::string> Sorted(const std::vector<std::string>& v) { return {v.begin(), v.end()}; }

class RetrieverTest : public testing::GeoTest {
 protected:
  std::shared_ptr<GeocodingChain> Chain(std::shared_ptr<RandomSource> random, const std::string& lang = "en",
                                        const std::string& base_url = "") {
    auto chain = NewGeocodingChain(cache_, base_url.empty() ? storage_.BaseUrl() : base_url, nullptr, lang, logger_,
                                   std::move(random));
    EXPECT_TRUE(chain) << chain.error().message();
    return chain ? *chain : nullptr;
  }
};

TEST_F(RetrieverTest, FirstLookupOfANewCellIssuesTheEighteenMaskingRequestsThenNone) {
  PutBerlin();
  // The block around the cell itself (index 0), then the block around the
  // random cell "s0" (768), far from Berlin, so all 18 cells differ.
  auto random = std::make_shared<ScriptedRandom>(std::deque<uint32_t>{0, 768});
  auto chain = Chain(random);
  auto data = chain->retriever->GetGeoHashData(Bg(), "u3");
  ASSERT_TRUE(data) << data.error().message();
  EXPECT_EQ(**data, testing::BerlinCell());

  std::vector<std::string> want = Block("u3");
  for (const auto& c : Block("s0")) want.push_back(c);
  const auto cells = storage_.CellsRequested("location.pb");
  EXPECT_EQ(Sorted(cells), Sorted(want));
  // Each cell's names follow its data (only u3 has a native file, and it
  // lacks English, so its English file is read too).
  EXPECT_EQ(Sorted(storage_.CellsRequested("values_native.pb")), Sorted(want));
  EXPECT_EQ(storage_.CellsRequested("values_en.pb"), std::vector<std::string>{"u3"});
  EXPECT_EQ(storage_.RequestedPaths().size(), 18u + 18u + 1u);
  // Missing cells are only warnings.
  EXPECT_EQ(Warnings("could not get geohash data"), 17);
  // The requests went out shuffled, not block by block.
  EXPECT_NE(cells, want);

  // Data and names cached: no request at all, in this process or the next.
  storage_.ClearJournal();
  ASSERT_TRUE(chain->retriever->GetGeoHashData(Bg(), "u3"));
  ASSERT_TRUE(chain->retriever->GetNames(Bg(), "u3", "en", testing::kBerlinCity, "DE"));
  chain.reset();
  auto restarted = Chain(std::make_shared<ScriptedRandom>());
  ASSERT_TRUE(restarted->retriever->GetGeoHashData(Bg(), "u3"));
  auto names = restarted->retriever->GetNames(Bg(), "u3", "en", testing::kBerlinCity, "DE");
  ASSERT_TRUE(names);
  EXPECT_EQ(names->size(), 2u);
  EXPECT_TRUE(storage_.RequestedPaths().empty());
}

TEST_F(RetrieverTest, MaskingBlockIsAroundTheCellOrItsFirstFurtherCell) {
  struct Case {
    uint32_t pick;  // the first draw
    std::vector<std::string> further;
    std::string centre;
    uint32_t range;
  };
  const auto u3 = Block("u3");
  for (const Case& c : {Case{1, {"u6", "gr"}, "u3", 2}, Case{0, {"u6", "gr"}, "u6", 2}, Case{4, {}, u3[4], 9},
                        Case{8, {}, u3[8], 9}}) {
    auto random = std::make_shared<ScriptedRandom>(std::deque<uint32_t>{c.pick, 768});
    auto chain = Chain(random);
    auto cells = chain->retriever->maskingCells("u3", c.further);
    ASSERT_TRUE(cells);
    std::vector<std::string> want = Block(c.centre);
    for (const auto& b : Block("s0")) want.push_back(b);
    EXPECT_EQ(*cells, want) << c.centre;
    EXPECT_EQ(random->Ranges().front(), c.range);
  }
}

TEST_F(RetrieverTest, RandomCellIsDrawnAgainWhileCachedAtMostTenTimes) {
  // Cache "s0" and "s1" on disk; the draws give s0, s1, then s2.
  for (const char* cell : {"s0", "s1"}) {
    PutCell(cell, {});
    ASSERT_TRUE(Chain(nullptr)->fileCache->GetGeoHashData(Bg(), cell));
  }
  auto random = std::make_shared<ScriptedRandom>(std::deque<uint32_t>{0, 768, 769, 770});
  auto cells = Chain(random)->retriever->maskingCells("u3", {});
  ASSERT_TRUE(cells);
  EXPECT_EQ((*cells)[9], "s2");

  // Every draw cached: the tenth is used anyway.
  std::deque<uint32_t> draws = {0};
  for (int i = 0; i < 12; ++i) draws.push_back(768 + (i % 2));
  auto always_cached = std::make_shared<ScriptedRandom>(draws);
  auto again = Chain(always_cached)->retriever->maskingCells("u3", {});
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)[9], "s1");  // the tenth draw, 768 + 9 % 2
  EXPECT_EQ(always_cached->Ranges().size(), 11u);
}

TEST_F(RetrieverTest, RealRandomSourceShufflesTheRequests) {
  PutBerlin();
  // Where the real cell's data is asked for among the masking requests must
  // not be fixed; 8 fresh caches make a fixed position all but impossible.
  std::set<size_t> positions;
  for (int run = 0; run < 8; ++run) {
    cache_ = dir_ / ("cache" + std::to_string(run));
    storage_.ClearJournal();
    auto chain = Chain(nullptr);
    ASSERT_TRUE(chain->retriever->GetGeoHashData(Bg(), "u3"));
    const auto cells = storage_.CellsRequested("location.pb");
    auto it = std::find(cells.begin(), cells.end(), "u3");
    ASSERT_NE(it, cells.end());
    positions.insert(static_cast<size_t>(it - cells.begin()));
    EXPECT_LE(cells.size(), 18u);
  }
  EXPECT_GT(positions.size(), 1u);
}

TEST_F(RetrieverTest, OfflineTheLookupFailsAndNothingIsCached) {
  fakeservice::RefusingPort offline;
  auto chain = Chain(std::make_shared<ScriptedRandom>(), "en", offline.BaseUrl());
  auto data = chain->retriever->GetGeoHashData(Bg(), "u3");
  ASSERT_FALSE(data);
  EXPECT_TRUE(data.error().message().starts_with("could not retrieve geohash data for geoHash u3: "))
      << data.error().message();
  EXPECT_EQ(Warnings("could not get geohash data"), 18);
  EXPECT_EQ(Warnings("could not get names data"), 18);
  EXPECT_FALSE(chain->memoryCache->GeoHashDataInCache("u3"));
  EXPECT_FALSE(std::filesystem::exists(cache_ / "u3"));
}

TEST_F(RetrieverTest, RandomSourceFailureFailsTheLookup) {
  auto random = std::make_shared<ScriptedRandom>();
  random->Fail();
  auto chain = Chain(random);
  auto data = chain->retriever->GetGeoHashData(Bg(), "u3");
  ASSERT_FALSE(data);
  EXPECT_EQ(data.error().message(), "could not generate random tile: no entropy");
  EXPECT_TRUE(storage_.RequestedPaths().empty());
}

TEST_F(RetrieverTest, FileCacheDownloadsExactlyTheCellAndStoresItAtomically) {
  PutBerlin();
  auto chain = Chain(nullptr);
  auto data = chain->fileCache->GetGeoHashData(Bg(), "u3", {"u6", "gr"});
  ASSERT_TRUE(data) << data.error().message();
  EXPECT_EQ(storage_.RequestedPaths(), std::vector<std::string>{"/geodata/v1/u3/location.pb"});
  struct stat st {};
  ASSERT_EQ(::stat((cache_ / "u3").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((cache_ / "u3" / "location.pb").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(cache_ / "u3")) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"location.pb"});
  // The memory cache asks the file cache once.
  storage_.ClearJournal();
  std::filesystem::remove(cache_ / "u3" / "location.pb");
  ASSERT_TRUE(chain->memoryCache->GetGeoHashData(Bg(), "u3"));
  ASSERT_TRUE(chain->memoryCache->GetGeoHashData(Bg(), "u3"));
  EXPECT_EQ(storage_.RequestedPaths().size(), 1u);
}

TEST_F(RetrieverTest, MissingCellIsAnErrorRememberedForTheRun) {
  auto chain = Chain(nullptr);
  for (int i = 0; i < 2; ++i) {
    auto data = chain->memoryCache->GetGeoHashData(Bg(), "u3");
    ASSERT_FALSE(data);
    EXPECT_EQ(data.error().message(), "invalid status code: 404");
    EXPECT_TRUE(utils::Is(data.error(), kErrGeoHashNotFound));
  }
  EXPECT_EQ(storage_.RequestedPaths().size(), 1u);
  EXPECT_TRUE(chain->memoryCache->GeoHashDataInCache("u3"));
  EXPECT_FALSE(chain->fileCache->GeoHashDataInCache("u3"));
  EXPECT_FALSE(chain->fileCache->GetGeoHashData(Bg(), "../u3"));
  // Only for the run: the next one asks again.
  ASSERT_FALSE(Chain(nullptr)->memoryCache->GetGeoHashData(Bg(), "u3"));
  EXPECT_EQ(storage_.RequestedPaths().size(), 2u);

  // A failing storage is asked again.
  storage_.ClearJournal();
  storage_.Server().On("GET", "/geodata/v1/u6/location.pb", fakeservice::Answer{.status = 503});
  for (int i = 0; i < 2; ++i) {
    auto data = chain->memoryCache->GetGeoHashData(Bg(), "u6");
    ASSERT_FALSE(data);
    EXPECT_EQ(data.error().message(), "invalid status code: 503");
  }
  EXPECT_EQ(storage_.RequestedPaths().size(), 2u);
}

// What the storage learns must never single out the real cell: after the
// first lookup of a cell has been masked, no later lookup or name retrieval
// in that cell asks the storage for anything, whatever the user's language,
// and no file is asked for twice.
TEST_F(RetrieverTest, NoUnmaskedRequestForAnyLanguage) {
  PutBerlin();
  // "fr" has no file on the storage; the long one is what the translations
  // hold when the locale is unset, "C" or "POSIX".
  for (const std::string lang : {"de", "en", "fr", "unknown (error getting windows locale)"}) {
    cache_ = dir_ / ("cache-" + lang.substr(0, 2));
    storage_.ClearJournal();
    auto chain = Chain(nullptr, lang);
    ASSERT_TRUE(chain->retriever->GetGeoHashData(Bg(), "u3", {"u6"})) << lang;
    const auto round = storage_.RequestedPaths();
    EXPECT_EQ(std::set<std::string>(round.begin(), round.end()).size(), round.size()) << lang;
    EXPECT_LE(storage_.CellsRequested("location.pb").size(), 18u) << lang;

    // The rest of this medium and a second one in the same cell.
    storage_.ClearJournal();
    for (int medium = 0; medium < 2; ++medium) {
      if (medium == 1) ASSERT_TRUE(chain->retriever->GetGeoHashData(Bg(), "u3", {"u6"})) << lang;
      for (int64_t id : {testing::kBerlinCity, testing::kMitte, testing::kBerlinState, testing::kGermany}) {
        auto names = chain->retriever->GetNames(Bg(), "u3", lang, id, "DE");
        ASSERT_TRUE(names) << lang << ": " << names.error().message();
        EXPECT_FALSE(names->empty()) << lang << " " << id;
      }
    }
    EXPECT_EQ(storage_.RequestedPaths(), std::vector<std::string>{}) << lang;
  }
}

TEST_F(RetrieverTest, MaskingRoundsNeverRepeatACell) {
  PutBerlin();
  // Index workers missing the same new cell at once: each file is asked for
  // once, so no block of cells shows up twice.
  {
    auto chain = Chain(nullptr, "fr");
    std::vector<std::thread> workers;
    for (int i = 0; i < 8; ++i) {
      workers.emplace_back([&] { EXPECT_TRUE(chain->retriever->GetGeoHashData(Bg(), "u3")); });
    }
    for (auto& w : workers) w.join();
    const auto paths = storage_.RequestedPaths();
    std::map<std::string, int> counts;
    for (const auto& p : paths) ++counts[p];
    for (const auto& [path, n] : counts) EXPECT_EQ(n, 1) << path;
  }
  // A cell the storage lacks is masked once per run; later lookups fail
  // without a request.
  cache_ = dir_ / "cache-missing";
  storage_.ClearJournal();
  auto chain = Chain(std::make_shared<ScriptedRandom>(std::deque<uint32_t>{0, 768}), "fr");
  for (int i = 0; i < 3; ++i) {
    auto data = chain->retriever->GetGeoHashData(Bg(), "kz");
    ASSERT_FALSE(data);
    EXPECT_EQ(data.error().message(), "invalid status code: 404");
    if (i == 0) {
      EXPECT_EQ(storage_.CellsRequested("location.pb").size(), 18u);
      storage_.ClearJournal();
    }
  }
  EXPECT_TRUE(storage_.RequestedPaths().empty());
}

// Secure draws, but the random block always around "s0", far from Berlin,
// so that every cell asked for near the real one came from a block around
// it; counts the masking rounds (each draws its random cell, one or more
// times in a row, after drawing its first block's centre).
class CountingRandom : public RandomSource {
 public:
  utils::Result<uint32_t> Uniform(uint32_t n) override {
    thread_local uint32_t last = 0;
    const uint32_t before = last;
    last = n;
    if (n != 1024) return secure_->Uniform(n);
    if (before != 1024) ++rounds_;
    return 768;
  }
  int Rounds() const { return rounds_.load(); }

 private:
  std::shared_ptr<RandomSource> secure_ = NewSecureRandomSource();
  std::atomic<int> rounds_{0};
};

// The cells of the 5x5 square centred on `cell`.
std::set<std::string> Square(const std::string& cell) {
  std::set<std::string> out;
  for (const auto& c : Block(cell)) {
    for (const auto& d : Block(c)) out.insert(d);
  }
  return out;
}

TEST_F(RetrieverTest, ConcurrentMissesOfOneCellShareOneMaskingRound) {
  PutBerlin();
  const auto square = Square("u3");
  const auto u3_block = Block("u3");
  for (int attempt = 0; attempt < 5; ++attempt) {
    cache_ = dir_ / ("cache" + std::to_string(attempt));
    storage_.ClearJournal();
    auto random = std::make_shared<CountingRandom>();
    auto chain = Chain(random, "en");
    constexpr int kWorkers = 8;
    std::latch start(kWorkers);
    std::vector<std::thread> workers;
    for (int i = 0; i < kWorkers; ++i) {
      workers.emplace_back([&] {
        start.arrive_and_wait();
        auto data = chain->retriever->GetGeoHashData(Bg(), "u3");
        EXPECT_TRUE(data) << data.error().message();
      });
    }
    for (auto& w : workers) w.join();
    EXPECT_EQ(random->Rounds(), 1) << attempt;

    // What the storage saw near Berlin is one block around a neighbour of
    // the real cell (or the cell itself), never more.
    std::set<std::string> near;
    for (const auto& c : storage_.CellsRequested("location.pb")) {
      if (square.contains(c)) near.insert(c);
    }
    EXPECT_EQ(near.size(), 9u) << attempt;
    bool one_block = false;
    for (const auto& centre : u3_block) {
      const auto b = Block(centre);
      one_block = one_block || near == std::set<std::string>(b.begin(), b.end());
    }
    EXPECT_TRUE(one_block) << attempt;
    EXPECT_LE(storage_.CellsRequested("location.pb").size(), 18u) << attempt;
  }
}

// However a file of the real cell fails (missing, a failing storage, a
// broken connection), no later look-up asks for any of the cell's files
// except in a masking round of its own, and no look-up asks for one of them
// twice: either would single the real cell out.
TEST_F(RetrieverTest, AFailedFileOfTheCellIsOnlyAskedForAgainInAMaskingRound) {
  enum class Failure { kNotFound, kUnavailable, kTransport };
  struct Case {
    std::string file;
    Failure failure;
  };
  std::vector<Case> cases;
  for (const char* file : {"location.pb", "values_native.pb", "values_en.pb"}) {
    for (Failure f : {Failure::kNotFound, Failure::kUnavailable, Failure::kTransport}) cases.push_back({file, f});
  }
  // A transfer that takes longer than the client waits ends in a time-out
  // of the transport, not in an answer.
  utils::HttpClientOptions options;
  options.timeout = std::chrono::milliseconds(500);
  auto impatient = std::make_shared<utils::HttpClient>(options);
  std::map<std::string, std::string> good = {
      {"location.pb", *LocationCodec{}.Encode(testing::BerlinCell())},
      {"values_native.pb", *MultiLangCodec{}.Encode(testing::BerlinNative())},
      {"values_en.pb", *NameCodec{}.Encode(testing::BerlinEnglish())},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string label = c.file + " " + std::to_string(static_cast<int>(c.failure));
    cache_ = dir_ / ("cache" + std::to_string(n++));
    PutBerlin();
    const std::string path = "/geodata/v1/u3/" + c.file;
    switch (c.failure) {
      case Failure::kNotFound:
        storage_.Server().On("GET", path, fakeservice::Answer{.status = 404});
        break;
      case Failure::kUnavailable:
        storage_.Server().On("GET", path, fakeservice::Answer{.status = 503});
        break;
      case Failure::kTransport:
        storage_.Server().On("GET", path,
                             fakeservice::Answer{.body = "x", .delay = std::chrono::milliseconds(2000)});
        break;
    }
    auto random = std::make_shared<CountingRandom>();
    auto chain = NewGeocodingChain(cache_, storage_.BaseUrl(), impatient, "en", logger_, random);
    ASSERT_TRUE(chain) << chain.error().message();
    for (int lookup = 0; lookup < 3; ++lookup) {
      // A medium's look-up: the cell's data, then its places' names.
      for (int step = 0; step < 2; ++step) {
        storage_.ClearJournal();
        const int rounds = random->Rounds();
        if (step == 0) {
          (void)(*chain)->retriever->GetGeoHashData(Bg(), "u3");
        } else {
          (void)(*chain)->retriever->GetNames(Bg(), "u3", "en", testing::kBerlinCity, "DE");
        }
        std::map<std::string, int> asked;
        for (const auto& p : storage_.RequestedPaths()) {
          if (p.starts_with("/geodata/v1/u3/")) ++asked[p];
        }
        for (const auto& [p, count] : asked) EXPECT_EQ(count, 1) << label << " " << lookup << " " << p;
        if (!asked.empty()) {
          EXPECT_EQ(random->Rounds(), rounds + 1) << label << " lookup " << lookup << " step " << step;
        }
      }
    }
    // The next case finds the file served again.
    storage_.Server().On("GET", path, fakeservice::Answer{.body = good[c.file], .content_type = "application/octet-stream"});
  }
}

TEST_F(RetrieverTest, DamagedCellFileIsFetchedAgain) {
  PutBerlin();
  ASSERT_FALSE(internal::CreateDirectory(cache_ / "u3"));
  ASSERT_FALSE(internal::StoreFile(cache_ / "u3" / "location.pb", std::string("\x0a\xff\xff\xff", 4)));
  auto chain = Chain(nullptr);
  auto data = chain->fileCache->GetGeoHashData(Bg(), "u3");
  ASSERT_TRUE(data) << data.error().message();
  EXPECT_EQ(**data, testing::BerlinCell());
  EXPECT_EQ(storage_.CellsRequested("location.pb").size(), 1u);
  EXPECT_EQ(Warnings("cached geohash data is damaged, fetching it again"), 1);
  // The good file replaced the damaged one.
  storage_.ClearJournal();
  ASSERT_TRUE(Chain(nullptr)->fileCache->GetGeoHashData(Bg(), "u3"));
  EXPECT_TRUE(storage_.RequestedPaths().empty());
}

TEST(GeodataCodecTest, RoundTripsAndMapsCategories) {
  GeoHashData d = testing::BerlinCell();
  d.RegionShapes.push_back(RegionShape{.RegionID = 5});  // no country, no geometry
  d.Cities.push_back(Location{{1, 2}, 7, 0, kCategoryOther});
  auto bytes = LocationCodec{}.Encode(d);
  ASSERT_TRUE(bytes);
  auto back = LocationCodec{}.Decode(*bytes);
  ASSERT_TRUE(back);
  // "Other" is written as the default category, a city.
  d.Cities.back().Category = kCategoryCity;
  EXPECT_EQ(*back, d);
  EXPECT_FALSE(LocationCodec{}.Decode("\xff\xff\xff"));

  auto names = NameCodec{}.Encode({{1, {"a", "b"}}, {2, {}}});
  ASSERT_TRUE(names);
  EXPECT_EQ(*NameCodec{}.Decode(*names), (IdNamesList{{1, {"a", "b"}}, {2, {}}}));
  auto native = MultiLangCodec{}.Encode(testing::BerlinNative());
  ASSERT_TRUE(native);
  EXPECT_EQ(*MultiLangCodec{}.Decode(*native), testing::BerlinNative());
  EXPECT_FALSE(MultiLangCodec{}.Decode("\x0a\x05\x0a"));
}

}  // namespace
}  // namespace vantorelm::geocoding
