// The place indexer end to end: media in a real library, indexed by the
// index service through the whole geocoding chain against a loopback
// geodata storage serving generated cells.
#include "core/pkg/geocoding/location_indexer.h"

#include <gtest/gtest.h>

#include <set>

#include "core/pkg/fakeservice/fake_geodata.h"
#include "core/pkg/fakeservice/refusing_port.h"
#include "core/pkg/geocoding/chain.h"
#include "core/pkg/geocoding/geo_fixture_test.h"
#include "core/pkg/search/fixture_test.h"

namespace vantorelm::geocoding {
namespace {

using search::testing::Bg;

class LocationIndexerTest : public search::testing::SearchLibraryTest {
 protected:
  void SetUp() override {
    SearchLibraryTest::SetUp();
    cache_ = dir_ + "/cache";
  }

  void PutBerlin() {
    storage_.Put("u3", "location.pb", *LocationCodec{}.Encode(testing::BerlinCell()));
    storage_.Put("u3", "values_native.pb", *MultiLangCodec{}.Encode(testing::BerlinNative()));
    storage_.Put("u3", "values_en.pb", *NameCodec{}.Encode(testing::BerlinEnglish()));
  }

  int64_t AddAt(std::optional<api::GpsCoordinates> at) {
    api::MediaMetaData md;
    md.GpsCoords = at;
    auto blob = db::EncodeMetaData(md);
    EXPECT_TRUE(blob);
    search::testing::Row row;
    row.meta_data = *blob;
    return Add(row);
  }

  // The index service with the place indexer alone, over a chain for the
  // translations' language.
  // The masking draws are scripted (the cell's own block and the block of
  // "s0", far away) so that the count of requests is exact.
  std::unique_ptr<search::IndexService> Service(const std::string& base_url) {
    auto random = std::make_shared<testing::ScriptedRandom>(std::deque<uint32_t>{0, 768});
    auto chain = NewGeocodingChain(cache_, base_url, nullptr, translations_->GetLanguage(), service_logger_, random);
    EXPECT_TRUE(chain) << chain.error().message();
    auto tagger = NewGeoTaggerService(*chain, service_logger_);
    auto indexer = NewLocationIndexer(tagger, *chain, service_logger_);
    return std::make_unique<search::IndexService>(*repo_, service_logger_, std::vector<search::IndexerPtr>{indexer},
                                                  *translations_, 2);
  }

  void IndexPlaces(search::IndexService& service) {
    EXPECT_FALSE(service.IndexMediaItemsForType(Bg(), search::kLabelTypePlace, nullptr));
  }

  std::string cache_;
  fakeservice::FakeGeodataStorage storage_;
};

const api::GpsCoordinates kBerlin{52.52, 13.405};

TEST_F(LocationIndexerTest, GeotaggedMediumGetsCityDistrictRegionAndCountryLabels) {
  PutBerlin();
  struct Case {
    std::string locale;
    std::vector<std::string> labels;  // language/type/text/order/visibility
    int english_files;
  };
  const std::vector<Case> cases = {
      {"en",
       {"1/1/Berlin/0/shown", "0/1/Berlin/1/shown",             // city: English, then the primary German name
        "0/1/Mitte/2/shown",                                    // district
        "1/1/State of Berlin/1/shown", "1/1/Land Berlin/3/hidden",  // region; its German "Berlin" is a repeat
        "1/1/Germany/0/shown", "0/1/Deutschland/1/shown", "2/1/BRD/2/hidden"},
       1},
      {"de",
       {"2/1/Berlin/0/shown", "2/1/Mitte/2/shown", "2/1/Land Berlin/2/hidden", "2/1/Deutschland/0/shown",
        "2/1/BRD/1/hidden", "2/1/Germany/2/hidden"},
       0},
      // No French file on the storage: the native names and the defaults.
      {"fr",
       {"0/1/Berlin/0/shown", "0/1/Mitte/2/shown", "0/1/Land Berlin/2/hidden", "0/1/Deutschland/0/shown",
        "2/1/BRD/1/hidden", "0/1/Germany/2/hidden"},
       0},
      // The desktop platform's locale text when the locale is unset, "C" or
      // "POSIX": no language file can exist for it.
      {"unknown (error getting Windows locale)",
       {"0/1/Berlin/0/shown", "0/1/Mitte/2/shown", "0/1/Land Berlin/2/hidden", "0/1/Deutschland/0/shown",
        "2/1/BRD/1/hidden", "0/1/Germany/2/hidden"},
       0},
  };
  for (const Case& c : cases) {
    std::filesystem::remove_all(cache_);
    storage_.ClearJournal();
    translations_->SetLocale(c.locale);
    Exec("DELETE FROM search_label_media");
    Exec("DELETE FROM search_label");
    Exec("DELETE FROM media");
    const int64_t id = AddAt(kBerlin);
    auto service = Service(storage_.BaseUrl());
    IndexPlaces(*service);
    EXPECT_EQ(Linked(id), c.labels) << c.locale;
    EXPECT_TRUE(Backlog(search::kLabelTypePlace).empty()) << c.locale;
    EXPECT_EQ(storage_.CellsRequested("values_en.pb").size(), static_cast<size_t>(c.english_files)) << c.locale;
    // The first lookup of the cell was masked by 18 cell requests.
    EXPECT_EQ(storage_.CellsRequested("location.pb").size(), 18u) << c.locale;
  }
  EXPECT_GE(log_->Messages(utils::kLevelWarn).size(), 1u);
}

TEST_F(LocationIndexerTest, LaterMediaInACachedCellNeedNoRequestAlsoAfterARestart) {
  PutBerlin();
  AddAt(kBerlin);
  IndexPlaces(*Service(storage_.BaseUrl()));
  ASSERT_TRUE(Backlog(search::kLabelTypePlace).empty());
  storage_.ClearJournal();
  const int64_t second = AddAt(api::GpsCoordinates{52.50, 13.30});
  IndexPlaces(*Service(storage_.BaseUrl()));  // a new chain: nothing in memory
  EXPECT_TRUE(Backlog(search::kLabelTypePlace).empty());
  EXPECT_FALSE(Linked(second).empty());
  EXPECT_TRUE(storage_.RequestedPaths().empty());
  // Cached cells are read offline.
  fakeservice::RefusingPort offline;
  const int64_t third = AddAt(api::GpsCoordinates{52.51, 13.35});
  IndexPlaces(*Service(offline.BaseUrl()));
  EXPECT_EQ(Linked(third), Linked(second));
}

TEST_F(LocationIndexerTest, OfflineLeavesTheMediumInTheBacklogUntilTheCellCanBeHad) {
  PutBerlin();
  const int64_t id = AddAt(kBerlin);
  fakeservice::RefusingPort offline;
  IndexPlaces(*Service(offline.BaseUrl()));
  EXPECT_EQ(Backlog(search::kLabelTypePlace), std::vector<int64_t>{id});
  EXPECT_TRUE(Linked(id).empty());
  IndexPlaces(*Service(storage_.BaseUrl()));
  EXPECT_TRUE(Backlog(search::kLabelTypePlace).empty());
  EXPECT_EQ(Linked(id).size(), 8u);
}

TEST_F(LocationIndexerTest, OnlyAMediumAtZeroZeroOrWithoutPositionIsNotLookedUp) {
  const int64_t none = AddAt(std::nullopt);
  const int64_t zero = AddAt(api::GpsCoordinates{0, 0});
  search::testing::Row no_metadata;
  const int64_t bare = Add(no_metadata);
  IndexPlaces(*Service(storage_.BaseUrl()));
  for (int64_t id : {none, zero, bare}) EXPECT_EQ(Linked(id), std::vector<std::string>{"1/1//99999/hidden"}) << id;
  EXPECT_TRUE(storage_.RequestedPaths().empty());
  EXPECT_EQ(log_->Messages(utils::kLevelWarn), std::vector<std::string>{"MediaItem has no metadata"});

  // On the equator a real place is looked up: its cell is missing here, so
  // the medium waits in the backlog. The masking requests each miss (the two
  // blocks overlap here: each cell is asked for once), and the lookup's own
  // request is answered by the miss remembered.
  const int64_t equator = AddAt(api::GpsCoordinates{0, 13.405});
  IndexPlaces(*Service(storage_.BaseUrl()));
  EXPECT_EQ(Backlog(search::kLabelTypePlace), std::vector<int64_t>{equator});
  const auto cells = storage_.CellsRequested("location.pb");
  EXPECT_EQ(std::set<std::string>(cells.begin(), cells.end()).size(), cells.size());
  EXPECT_EQ(cells.size(), 14u);
}

TEST_F(LocationIndexerTest, PointWithoutShapeGetsCityNamesOnly) {
  GeoHashData cell = testing::BerlinCell();
  cell.RegionShapes.clear();
  storage_.Put("u3", "location.pb", *LocationCodec{}.Encode(cell));
  storage_.Put("u3", "values_native.pb", *MultiLangCodec{}.Encode(testing::BerlinNative()));
  storage_.Put("u3", "values_en.pb", *NameCodec{}.Encode(testing::BerlinEnglish()));
  const int64_t id = AddAt(kBerlin);
  IndexPlaces(*Service(storage_.BaseUrl()));
  // Without a country the German names are not reached; the district's
  // default name is its primary name, for every language.
  EXPECT_EQ(Linked(id), (std::vector<std::string>{"1/1/Berlin/0/shown", "0/1/Mitte/2/shown"}));
}

}  // namespace
}  // namespace vantorelm::geocoding
