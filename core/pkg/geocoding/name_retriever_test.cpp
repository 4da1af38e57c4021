// The name retriever against a loopback geodata storage: which files it asks
// for, how it combines a place's names, what it caches, and the country
// table.
#include "core/pkg/geocoding/name_retriever.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/pkg/fakeservice/refusing_port.h"
#include "core/pkg/geocoding/country_data.h"
#include "core/pkg/geocoding/fetch.h"
#include "core/pkg/geocoding/geo_fixture_test.h"

namespace vantorelm::geocoding {

inline void PrintTo(const NameEntry& e, std::ostream* os) {
  *os << "{\"" << e.Name << "\" " << (e.Language.empty() ? "-" : e.Language) << (e.IsPrimaryNative ? " primary}" : "}");
}

namespace {

using testing::kBerlinCity;
using testing::kBerlinState;
using testing::kGermany;
using testing::kMitte;

class NameRetrieverTest : public testing::GeoTest {
 protected:
  std::unique_ptr<NameRetrieverService> Names(const std::string& base_url = "") {
    auto s = NewNameRetrieverService(cache_, base_url.empty() ? storage_.BaseUrl() : base_url, NewGeodataHttpClient(),
                                     NameCodec{}, MultiLangCodec{}, logger_);
    EXPECT_TRUE(s) << s.error().message();
    return s ? std::move(*s) : nullptr;
  }
  std::vector<NameEntry> Get(NameRetrieverService& s, const std::string& lang, int64_t id,
                             std::optional<std::string> country) {
    auto names = s.GetNames(testing::Bg(), "u3", lang, id, country);
    EXPECT_TRUE(names) << names.error().message();
    return names ? *names : std::vector<NameEntry>{};
  }
};

TEST_F(NameRetrieverTest, CombinesTheUsersLanguageTheCountrysLanguagesAndTheDefaults) {
  PutBerlin();
  auto s = Names();
  struct Case {
    const char* name;
    std::string lang;
    int64_t id;
    std::optional<std::string> country;
    std::vector<NameEntry> want;
  };
  const std::vector<Case> cases = {
      // The native file has German: its first name is primary.
      {"german user", "de", kGermany, "DE", {{"Deutschland", "de", true}, {"BRD", "de", false}, {"Germany", "", false}}},
      // English comes from the language file, never primary; then Germany's
      // one language; then the defaults not yet listed.
      {"english user", "en", kGermany, "DE", {{"Germany", "en", false}, {"Deutschland", "de", true}, {"BRD", "de", false}}},
      {"english region", "en", kBerlinState, "DE",
       {{"State of Berlin", "en", false}, {"Berlin", "de", true}, {"Land Berlin", "", false}}},
      // A default equal to a German name is not repeated.
      {"default equal to german", "de", kBerlinCity, "DE", {{"Berlin", "de", true}}},
      // Without a country only the user's language and the defaults count;
      // the first new default is then the primary name.
      {"no country", "en", kMitte, std::nullopt, {{"Mitte", "", true}}},
      {"unknown country", "en", kBerlinState, "ZZ", {{"State of Berlin", "en", false}, {"Land Berlin", "", true}}},
      {"unknown place", "de", 42, "DE", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(Get(*s, c.lang, c.id, c.country), c.want) << c.name;
  // The German user never needed the English file; the English file was read once.
  EXPECT_EQ(storage_.CellsRequested("values_native.pb"), std::vector<std::string>{"u3"});
  EXPECT_EQ(storage_.CellsRequested("values_en.pb"), std::vector<std::string>{"u3"});
}

TEST_F(NameRetrieverTest, MissingLanguageFileIsRememberedInMemoryAndBesideTheCellsFiles) {
  PutBerlin();
  const std::vector<NameEntry> want = {{"Deutschland", "de", true}, {"BRD", "de", false}, {"Germany", "", false}};
  {
    auto s = Names();
    EXPECT_EQ(Get(*s, "fr", kGermany, "DE"), want);
    EXPECT_EQ(Get(*s, "fr", kGermany, "DE"), want);
  }
  EXPECT_EQ(Warnings("Language package does not exist, skipping"), 2);
  // Asked for once: a later request would be a bare one for the real cell.
  EXPECT_EQ(storage_.CellsRequested("values_fr.pb").size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(cache_ / "u3" / "values_fr.pb"));
  EXPECT_TRUE(std::filesystem::exists(cache_ / "u3" / "values_fr.pb.missing"));
  // The next run knows it from the marker.
  storage_.ClearJournal();
  EXPECT_EQ(Get(*Names(), "fr", kGermany, "DE"), want);
  EXPECT_TRUE(storage_.RequestedPaths().empty());
  // Cleared with the cell's files: asked for again.
  std::filesystem::remove_all(cache_ / "u3");
  EXPECT_EQ(Get(*Names(), "fr", kGermany, "DE"), want);
  EXPECT_EQ(storage_.CellsRequested("values_fr.pb").size(), 1u);
}

TEST_F(NameRetrieverTest, OtherFailuresOfALanguageFileAreNotRemembered) {
  PutBerlin();
  storage_.Server().On("GET", "/geodata/v1/u3/values_fr.pb", fakeservice::Answer{.status = 503});
  auto s = Names();
  for (int i = 0; i < 2; ++i) {
    auto r = s->GetNames(testing::Bg(), "u3", "fr", kGermany, "DE");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "invalid status code for geoHash u3 language fr: 503");
  }
  EXPECT_EQ(storage_.CellsRequested("values_fr.pb").size(), 2u);
  EXPECT_FALSE(std::filesystem::exists(cache_ / "u3" / "values_fr.pb.missing"));
}

TEST_F(NameRetrieverTest, FailuresOfTheStorageAreReturned) {
  auto s = Names();
  // No native file: a 404 there is the distinguished error as well.
  auto missing = s->GetNames(testing::Bg(), "u3", "de", 1, "DE");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(utils::Is(missing.error(), kErrLanguageDoesNotExist));

  // (and remembered for the run: a new service asks again).
  storage_.Server().On("GET", "/geodata/v1/u3/values_native.pb", fakeservice::Answer{.status = 500});
  auto broken = Names()->GetNames(testing::Bg(), "u3", "de", 1, "DE");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message(), "invalid status code for geoHash u3 language native: 500");

  fakeservice::RefusingPort offline;
  auto off = Names(offline.BaseUrl());
  auto err = off->GetNames(testing::Bg(), "u3", "de", 1, "DE");
  ASSERT_FALSE(err);
  EXPECT_TRUE(err.error().message().starts_with("could not retrieve geo name for geoHash u3 language native: "))
      << err.error().message();
  EXPECT_TRUE(utils::As<utils::HttpTransportError>(err.error()));
}

TEST_F(NameRetrieverTest, LanguageThatCantNameAFileGetsTheNativeAndDefaultNames) {
  PutBerlin();
  auto s = Names();
  // What the translations hold when the locale is unset, "C" or "POSIX" (the
  // desktop platform's text for an unknown locale, lower-cased), and codes
  // that would leave the cell's folder or the address.
  const std::vector<NameEntry> want = {{"Deutschland", "de", true}, {"BRD", "de", false}, {"Germany", "", false}};
  for (const char* lang : {"unknown (error getting windows locale)", "c", "../../x", "de/../../en",
                           "native", "", "d", "de-", "de_AT_x", "de AT", "%2e%2e"}) {
    EXPECT_EQ(Get(*s, lang, kGermany, "DE"), want) << lang;
    EXPECT_FALSE(s->NameDataInCache("../u3", lang)) << lang;
  }
  // Only the native file was asked for; no file was named by the code.
  EXPECT_EQ(storage_.RequestedPaths(), std::vector<std::string>{"/geodata/v1/u3/values_native.pb"});
  for (const auto& e : std::filesystem::directory_iterator(cache_ / "u3")) {
    EXPECT_EQ(e.path().filename(), "values_native.pb");
  }
  EXPECT_FALSE(s->GetNames(testing::Bg(), "../u3", "de", kGermany, "DE"));
  EXPECT_EQ(storage_.RequestedPaths().size(), 1u);
  for (const char* lang : {"de", "en", "de-AT", "de_AT", "zh-Hant", "es-419", "haw"}) {
    EXPECT_TRUE(IsValidLanguageCode(lang)) << lang;
  }
}

TEST_F(NameRetrieverTest, FilesAreCachedOnDiskAndReadOfflineLater) {
  PutBerlin();
  {
    auto s = Names();
    EXPECT_FALSE(s->NameDataInCache("u3", "de"));
    Get(*s, "en", kGermany, "DE");
    // The native file holds German and the English file is on disk; French
    // names would still need their own file.
    EXPECT_TRUE(s->NameDataInCache("u3", "de"));
    EXPECT_TRUE(s->NameDataInCache("u3", "en"));
    EXPECT_FALSE(s->NameDataInCache("u3", "fr"));
  }
  struct stat st {};
  ASSERT_EQ(::stat((cache_ / "u3").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((cache_ / "u3" / "values_native.pb").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // Only the two files, no temporaries left beside them.
  size_t files = 0;
  for (const auto& e : std::filesystem::directory_iterator(cache_ / "u3")) {
    ++files;
    EXPECT_TRUE(e.path().filename() == "values_native.pb" || e.path().filename() == "values_en.pb") << e.path();
  }
  EXPECT_EQ(files, 2u);

  fakeservice::RefusingPort offline;
  auto later = Names(offline.BaseUrl());
  EXPECT_EQ(Get(*later, "en", kGermany, "DE"),
            (std::vector<NameEntry>{{"Germany", "en", false}, {"Deutschland", "de", true}, {"BRD", "de", false}}));
}

TEST_F(NameRetrieverTest, DamagedCachedFileIsFetchedAgain) {
  PutBerlin();
  ASSERT_FALSE(internal::CreateDirectory(cache_ / "u3"));
  ASSERT_FALSE(internal::StoreFile(cache_ / "u3" / "values_native.pb", "\xff\xff\xff garbage"));
  auto s = Names();
  EXPECT_EQ(Get(*s, "de", kBerlinCity, "DE"), (std::vector<NameEntry>{{"Berlin", "de", true}}));
  EXPECT_EQ(storage_.CellsRequested("values_native.pb").size(), 1u);
  auto stored = internal::ReadFile(cache_ / "u3" / "values_native.pb");
  ASSERT_TRUE(stored);
  EXPECT_TRUE(MultiLangCodec{}.Decode(*stored));
}

TEST(CountryDataTest, TheEmbeddedTableHasEveryCountry) {
  auto data = GetCountryData();
  ASSERT_TRUE(data) << data.error().message();
  EXPECT_EQ(data->size(), 252u);
  struct Case {
    const char* code;
    std::vector<std::string> langs;
    int64_t id;
  };
  for (const Case& c : {Case{"AD", {"ca"}, 3041565}, Case{"AT", {"de", "hr", "hu", "sl"}, 2782113},
                        Case{"CH", {"de", "fr", "it", "rm"}, 2658434}, Case{"DE", {"de"}, 2921044},
                        Case{"GB", {"en", "cy", "gd"}, 2635167},
                        Case{"IT", {"it", "de", "fr", "sc", "ca", "co", "sl"}, 3175395},
                        Case{"US", {"en", "es", "haw", "fr"}, 6252001}, Case{"AQ", {""}, 6697173},
                        Case{"BV", {""}, 3371123}, Case{"HM", {""}, 1547314}, Case{"AN", {"nl", "en", "es"}, 8505032},
                        Case{"CS", {"cu", "hu", "sq", "sr"}, 8505033}, Case{"XK", {"sq", "sr"}, 831053}}) {
    auto it = data->find(c.code);
    ASSERT_NE(it, data->end()) << c.code;
    EXPECT_EQ(it->second.langs, c.langs) << c.code;
    EXPECT_EQ(it->second.geoNamesId, c.id) << c.code;
  }
  // CR LF between records, none after the last.
  EXPECT_EQ(std::count(internal::kCountryTable.begin(), internal::kCountryTable.end(), '\n'), 251);
  EXPECT_TRUE(internal::kCountryTable.ends_with("\t878675"));
}

TEST(CountryDataTest, MalformedRecordsFail) {
  for (const char* text : {"DE\tde", "DE\tde\t29x", "DE\tde\t", "DE\tde\t1\t2", "DE\tde\t1\r\nAT\tde"}) {
    EXPECT_FALSE(ParseCountryData(text)) << text;
  }
}

TEST_F(NameRetrieverTest, CountryCodesToGeoNameIds) {
  auto s = Names();
  EXPECT_EQ(s->CountryIsoCodeToGeoNameId("DE"), 2921044);
  EXPECT_EQ(s->CountryIsoCodeToGeoNameId("ZZ"), 0);
  EXPECT_EQ(s->CountryIsoCodeToGeoNameId(""), 0);
}

}  // namespace
}  // namespace vantorelm::geocoding
