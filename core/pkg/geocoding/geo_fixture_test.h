// Shared pieces of this package's tests: a fresh temporary cache folder, a
// loopback geodata storage serving cells built with the package's own
// encoders, a scripted random source, and one cell around Berlin with its
// names.
#pragma once

#include <gtest/gtest.h>

#include <stdlib.h>

#include <deque>
#include <filesystem>
#include <mutex>
#include <string>

#include "core/pkg/db/test_util_test.h"
#include "core/pkg/fakeservice/fake_geodata.h"
#include "core/pkg/geocoding/geodata.h"
#include "core/pkg/geocoding/retriever.h"

namespace vantorelm::geocoding::testing {

using db::testing::Bg;
using db::testing::CaptureHandler;

// Place ids of the Berlin cell "u3".
inline constexpr int64_t kBerlinCity = 2950159;
inline constexpr int64_t kMitte = 2870912;
inline constexpr int64_t kBerlinState = 2950157;
inline constexpr int64_t kGermany = 2921044;
inline constexpr Point kBerlinPoint{52.52f, 13.405f};

// A closed ring of five points, the first repeated at the end, running south-west, south-east,
// north-east, north-west. Each point is latitude first, then longitude.
inline std::vector<Point> Square(float south, float west, float north, float east) {
  return {{south, west}, {south, east}, {north, east}, {north, west}, {south, west}};
}

inline GeoHashData BerlinCell() {
  GeoHashData d;
  RegionShape berlin;
  berlin.RegionID = kBerlinState;
  berlin.CountryID = "DE";
  berlin.BoundingBox = Rect{{52.3f, 13.0f}, {52.7f, 13.8f}};
  berlin.Geometry.push_back(Polygon{{Square(52.3f, 13.0f, 52.7f, 13.8f)}});
  d.RegionShapes.push_back(berlin);
  d.Cities.push_back(Location{{52.52f, 13.405f}, kBerlinCity, kBerlinState, kCategoryCity});
  d.Cities.push_back(Location{{52.517f, 13.40f}, kMitte, kBerlinState, kCategoryCityDistrict});
  return d;
}

// The "de" list and the list under the empty code differ for the state ("Berlin", "Land Berlin")
// and the country, so a test can tell which one a name came from. Germany has two German names,
// which shows whether the first is taken.
inline MultiLangNames BerlinNative() {
  return MultiLangNames{
      {"de", {{kBerlinCity, {"Berlin"}}, {kMitte, {"Mitte"}}, {kBerlinState, {"Berlin"}},
              {kGermany, {"Deutschland", "BRD"}}}},
      {"", {{kBerlinCity, {"Berlin"}}, {kMitte, {"Mitte"}}, {kBerlinState, {"Land Berlin"}}, {kGermany, {"Germany"}}}},
  };
}

// Mitte is left out on purpose of no English entry, so a lookup of kMitte in this list finds
// nothing.
inline IdNamesList BerlinEnglish() {
  return {{kGermany, {"Germany"}}, {kBerlinCity, {"Berlin"}}, {kBerlinState, {"State of Berlin"}}};
}

// Numbers in the order a test wants; 0 once they run out. Records the ranges
// asked for.
class ScriptedRandom : public RandomSource {
 public:
  explicit ScriptedRandom(std::deque<uint32_t> values = {}) : values_(std::move(values)) {}
  // The range is recorded even when the call then fails, and a failing call uses up no scripted
  // value. Values are reduced modulo `n`, so a scripted 7 with a range of 5 gives 2; `n` must not
  // be 0.
  utils::Result<uint32_t> Uniform(uint32_t n) override {
    std::lock_guard lock(mu_);
    ranges_.push_back(n);
    if (fail_) return utils::Unexpected(utils::NewError("no entropy"));
    uint32_t v = 0;
    if (!values_.empty()) {
      v = values_.front();
      values_.pop_front();
    }
    return v % n;
  }
  // Every later Uniform call fails; nothing turns this off again.
  void Fail() {
    std::lock_guard lock(mu_);
    fail_ = true;
  }
  // Returns a copy taken under the lock, so the caller can read it while other threads go on
  // drawing numbers.
  std::vector<uint32_t> Ranges() {
    std::lock_guard lock(mu_);
    return ranges_;
  }

 private:
  std::mutex mu_;
  std::deque<uint32_t> values_;
  std::vector<uint32_t> ranges_;
  bool fail_ = false;
};

// A test with its own cache folder and geodata storage.
class GeoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name into this array, so it can't be a pointer to a literal.
    char tmpl[] = "/tmp/vantorelm-geo-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // Only the path is set; the folder is not created here, so tests start without a cache folder.
    cache_ = dir_ / "cache";
    log_ = std::make_shared<CaptureHandler>();
    logger_ = utils::Logger(log_);
  }
  void TearDown() override {
    // With an error code, a failed cleanup is ignored instead of throwing out of TearDown.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // A failed ASSERT in this and the next two helpers returns from the helper only; the calling
  // test runs on with the failure recorded.
  void PutCell(const std::string& cell, const GeoHashData& data) {
    auto bytes = LocationCodec{}.Encode(data);
    ASSERT_TRUE(bytes);
    storage_.Put(cell, "location.pb", *bytes);
  }
  void PutNative(const std::string& cell, const MultiLangNames& names) {
    auto bytes = MultiLangCodec{}.Encode(names);
    ASSERT_TRUE(bytes);
    storage_.Put(cell, "values_native.pb", *bytes);
  }
  // The language becomes part of the file name: "en" is stored as "values_en.pb".
  void PutLanguage(const std::string& cell, const std::string& lang, const IdNamesList& names) {
    auto bytes = NameCodec{}.Encode(names);
    ASSERT_TRUE(bytes);
    storage_.Put(cell, "values_" + lang + ".pb", *bytes);
  }
  void PutBerlin() {
    PutCell("u3", BerlinCell());
    PutNative("u3", BerlinNative());
    PutLanguage("u3", "en", BerlinEnglish());
  }
  // Counts the warnings whose text equals `message` exactly; each comparison adds 0 or 1.
  int Warnings(const std::string& message) {
    int n = 0;
    for (const auto& m : log_->Messages(utils::kLevelWarn)) n += m == message;
    return n;
  }

  std::filesystem::path dir_;
  std::filesystem::path cache_;
  fakeservice::FakeGeodataStorage storage_;
  std::shared_ptr<CaptureHandler> log_;
  utils::Logger logger_;
};

}  // namespace vantorelm::geocoding::testing
