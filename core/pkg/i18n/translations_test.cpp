/*
 * Runs `Translations` and `FillCounts` through tables of cases, where a row gives a locale, an
 * input and the exact text expected. Most tests build a fresh object with `At` for a row, so no
 * locale carries over from one row to the next; switching one object several times has its own
 * test. Two tests read the embedded tables directly through `internal::Tables()` and pin their
 * sizes, keys and bytes, so adding or rewording a text can mean a change here too. The last test
 * looks texts up on some threads while another changes the locale.
 */
#include "core/pkg/i18n/translations.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace vantorelm::i18n {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Starts from the English object and switches it once, so a row also shows that `SetLocale`
// replaces what the constructor set.
std::unique_ptr<Translations> At(std::string_view locale) {
  auto t = NewTranslations();
  t->SetLocale(locale);
  return t;
}

size_t CountPlaceholders(std::string_view text) {
  size_t n = 0;
  // The search resumes two characters after a hit, which moves the loop on and still finds a
  // neighbour that follows directly. In "%d albums with %d items" the hits are at 0 and 15, and
  // the result is 2.
  for (size_t pos = text.find("%d"); pos != std::string_view::npos; pos = text.find("%d", pos + 2)) {
    ++n;
  }
  return n;
}

TEST(TranslationsTest, NewStartsInEnglish) {
  auto t = NewTranslations();
  EXPECT_EQ(t->GetLocale(), "en");
  EXPECT_EQ(t->GetRegion(), "");
  // The keys count months from 0 while `FormatMonth` counts from 1, so January is "Month0" here
  // and 1 there.
  EXPECT_EQ(t->GetTranslation("Month0"), "January");
}

TEST(TranslationsTest, LocaleIsSplitIntoLanguageAndRegion) {
  struct Case {
    std::string_view locale, lang, region, get_locale;
  };
  // Either separator is accepted, but the joined form has an underscore: "DE_at" becomes "de" and
  // "AT" and reads back as "de_AT". Text in three parts is folded to lower case as a whole with
  // its hyphens turned into underscores, so "de-AT-x" ends as the language "de_at_x" with no
  // region.
  const Case cases[] = {
      {"en_us", "en", "US", "en_US"},
      {"de-AT", "de", "AT", "de_AT"},
      {"DE_at", "de", "AT", "de_AT"},
      {"fr-FR", "fr", "FR", "fr_FR"},
      {"de", "de", "", "de"},
      {"EN", "en", "", "en"},
      // Three parts are no locale: the whole text becomes the language.
      {"de_AT_x", "de_at_x", "", "de_at_x"},
      {"de-AT-x", "de_at_x", "", "de_at_x"},
      {"", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.locale);
    auto t = At(c.locale);
    EXPECT_EQ(t->GetLanguage(), c.lang);
    EXPECT_EQ(t->GetRegion(), c.region);
    EXPECT_EQ(t->GetLocale(), c.get_locale);
  }
}

// Region table, then language table, then the key itself; a language without a
// table reads English.
TEST(TranslationsTest, LookupFallsBackFromRegionToLanguageToKey) {
  struct Case {
    std::string_view locale, key, want;
  };
  // The Austrian table has no "Month2", so "März" shows the step to the German table, while
  // "Jänner" and "Feber" show that the region's table is asked first. "de-CH" has a region without
  // a table and reads German. The text for "indexing_geo" is the German table's own entry, not a
  // fall back to English.
  const Case cases[] = {
      {"de-AT", "Month0", "Jänner"},
      {"de-AT", "Month1", "Feber"},
      {"de-AT", "Month2", "März"},
      {"de-AT", "sync.remote", "Synchronisiere mit dem Server"},
      {"de-AT", "sync.waiting.offline", "%d Medien warten – keine Internetverbindung"},
      {"de-AT", "no.such.key", "no.such.key"},
      {"de-DE", "Month0", "Januar"},
      {"de-DE", "Month1", "Februar"},
      {"de-CH", "Trash", "Papierkorb"},
      {"de", "NotInAnyCollection", "Ohne Album"},
      {"de", "indexing_geo", "Search for locations"},
      {"de", "sync.uploading", "Noch %d Medien werden hochgeladen"},
      {"de", "no.such.key", "no.such.key"},
      {"en-US", "Month0", "January"},
      {"en_us", "Liked", "Favorites"},
      {"en-GB", "NotInAnyCollection", "not in any collection"},
      {"fr-FR", "Month0", "January"},
      {"fr-FR", "Trash", "Trash"},
      {"fr-FR", "no.such.key", "no.such.key"},
      {"de_AT_x", "Month0", "January"},
      {"locale query failed: exit status 1", "Years", "Time travel"},
      {"", "Unnamed", "Unnamed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.locale) + " " + std::string(c.key));
    EXPECT_EQ(At(c.locale)->GetTranslation(c.key), c.want);
  }
}

// "Month0" reads differently in the three tables (Jänner, January, Januar), so an old table that
// is still asked first shows at once. "Month2" has no Austrian entry and came from the German
// table before the switch, so "March" shows that this one is out of the way as well.
TEST(TranslationsTest, SetLocaleAgainReplacesBothTables) {
  auto t = At("de-AT");
  ASSERT_EQ(t->GetTranslation("Month0"), "Jänner");
  t->SetLocale("en");
  EXPECT_EQ(t->GetTranslation("Month0"), "January");
  EXPECT_EQ(t->GetTranslation("Month2"), "March");
  t->SetLocale("de");
  EXPECT_EQ(t->GetTranslation("Month0"), "Januar");
}

TEST(TranslationsTest, WeekdayAndMonthNames) {
  struct Case {
    std::string_view locale;
    bool month;  // else weekday
    int value;
    std::string_view want;
  };
  // Months count from 1 and weekdays from 0 with Sunday first, so the value 3 means "März" in a
  // month row and "Wednesday" in a weekday row. French has no table, so its weekday names are
  // English.
  const Case cases[] = {
      {"en", true, 1, "January"},     {"en", true, 12, "December"},
      {"en", true, 10, "October"},    {"de", true, 3, "März"},
      {"de", true, 12, "Dezember"},   {"de-AT", true, 1, "Jänner"},
      {"de-AT", true, 2, "Feber"},    {"en", false, 0, "Sunday"},
      {"en", false, 6, "Saturday"},   {"de", false, 0, "Sonntag"},
      {"de-AT", false, 6, "Samstag"}, {"fr", false, 3, "Wednesday"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.locale) + " " + std::to_string(c.value));
    auto t = At(c.locale);
    auto got = c.month ? t->FormatMonth(c.value) : t->FormatWeekday(c.value);
    // Stops the test before `*got` is read from a failed result; the error's message is only asked
    // for when the check fails.
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(TranslationsTest, WeekdayAndMonthOutOfRangeFail) {
  auto t = NewTranslations();
  // -1 and 7 lie just outside Sunday to Saturday. The extremes of int would overflow in code that
  // did arithmetic on the day before checking its range.
  for (int day : {-1, 7, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()}) {
    auto got = t->FormatWeekday(day);
    ASSERT_FALSE(got.has_value()) << day;
    EXPECT_EQ(got.error().message(), "invalid day");
  }
  // 0 must fail and not mean January, although the table's keys start at "Month0"; 13 is the first
  // value after December.
  for (int month : {0, 13, -1, std::numeric_limits<int>::max()}) {
    auto got = t->FormatMonth(month);
    ASSERT_FALSE(got.has_value()) << month;
    EXPECT_EQ(got.error().message(), "invalid month");
  }
}

TEST(TranslationsTest, DateAndTimeFollowTheLanguage) {
  struct Case {
    std::string_view locale;
    utils::Time t;
    std::string_view date, time;
  };
  // The last argument is the offset from UTC in seconds: 0 here, 2 * 3600 for two hours ahead in a
  // row below.
  const utils::Time afternoon = utils::Time::Date(2023, 4, 15, 14, 30, 12, 0, 0);
  // On the 12-hour clock the hour after midnight is 12 AM and noon is 12 PM, so 00:05:09 reads
  // "12:05:09 AM". Days, months and hours are padded to two digits and years to four, as 987
  // shows. The last row is 20:00 five hours behind UTC, which is already 01:00 on 16 April in UTC;
  // a conversion would change both texts.
  const Case cases[] = {
      {"en", afternoon, "04/15/2023", "02:30:12 PM"},
      {"en-US", afternoon, "04/15/2023", "02:30:12 PM"},
      {"de", afternoon, "15.04.2023", "14:30:12"},
      {"de-AT", afternoon, "15.04.2023", "14:30:12"},
      // No table, yet not English: German style date and 24-hour clock.
      {"fr-FR", afternoon, "15.04.2023", "14:30:12"},
      {"en", utils::Time::Date(2023, 1, 2, 0, 5, 9, 0, 0), "01/02/2023", "12:05:09 AM"},
      {"en", utils::Time::Date(2023, 1, 2, 12, 0, 0, 0, 0), "01/02/2023", "12:00:00 PM"},
      {"de", utils::Time::Date(987, 1, 2, 9, 5, 9, 0, 0), "02.01.0987", "09:05:09"},
      // Read at the time's own offset: in UTC this is still 15 April, 22:30.
      {"de", utils::Time::Date(2023, 4, 16, 0, 30, 0, 0, 2 * 3600), "16.04.2023", "00:30:00"},
      {"en", utils::Time::Date(2023, 4, 15, 20, 0, 0, 0, -5 * 3600), "04/15/2023", "08:00:00 PM"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.locale) + " " + c.t.FormatRFC3339());
    auto t = At(c.locale);
    EXPECT_EQ(t->FormatDate(c.t), c.date);
    EXPECT_EQ(t->FormatTime(c.t), c.time);
  }
}

// Counts and sizes read the same in every language.
TEST(TranslationsTest, NumbersAndBytesIgnoreTheLanguage) {
  enum Kind { kNumber, kBytes };
  struct Case {
    Kind kind;
    int64_t n;
    std::string_view want;
  };
  // The smallest int64_t has a magnitude one above the largest, so code that simply negated it
  // would overflow. The sign is no digit for the grouping: -999 gets no comma. For sizes, 1536 /
  // 1024 gives 1.5, and 1048575 is one byte short of a megabyte: the unit is chosen before
  // rounding, hence "1024 kB" and not "1.0 MB".
  const Case cases[] = {
      {kNumber, 0, "0"},
      {kNumber, 7, "7"},
      {kNumber, 999, "999"},
      {kNumber, 1000, "1,000"},
      {kNumber, 12345, "12,345"},
      {kNumber, 100000, "100,000"},
      {kNumber, 1234567, "1,234,567"},
      {kNumber, std::numeric_limits<int64_t>::max(), "9,223,372,036,854,775,807"},
      {kNumber, -1234, "-1,234"},
      {kNumber, -999, "-999"},
      {kNumber, std::numeric_limits<int64_t>::min(), "-9,223,372,036,854,775,808"},
      {kBytes, 0, "0 B"},
      {kBytes, 1023, "1023 B"},
      {kBytes, 1536, "1.5 kB"},
      {kBytes, 1048575, "1024 kB"},
      {kBytes, 1048576, "1.0 MB"},
  };
  for (std::string_view locale : {"en", "de-AT", "fr"}) {
    auto t = At(locale);
    for (const Case& c : cases) {
      std::string got = c.kind == kNumber ? t->FormatNumber(c.n) : t->FormatBytes(c.n);
      EXPECT_EQ(got, c.want) << locale << " " << c.n;
    }
  }
}

TEST(TranslationsTest, LanguageIds) {
  struct Case {
    std::string_view locale, code;
    LanguageMatch want;
  };
  // Two letters decide, so "English" counts as "en", while "d" is too short to name a language. An
  // unrecognised code takes the id of the locale's own language, which is none for French.
  const Case cases[] = {
      {"en", "DE-at", {kLanguageGerman, true}},
      {"fr", "de", {kLanguageGerman, true}},
      {"de", "en_GB", {kLanguageEnglish, true}},
      {"de", "English", {kLanguageEnglish, true}},
      {"de", "fr", {kLanguageGerman, false}},
      {"de-AT", "fr", {kLanguageGerman, false}},
      {"en", "fr", {kLanguageEnglish, false}},
      {"fr-FR", "x", {kLanguageNone, false}},
      {"fr-FR", "", {kLanguageNone, false}},
      {"de", "d", {kLanguageGerman, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.locale) + " " + std::string(c.code));
    auto got = At(c.locale)->IsoToLanguageID(c.code);
    // Compared field by field, so a failure names the field and prints readable values.
    EXPECT_EQ(got.id, c.want.id);
    EXPECT_EQ(got.recognised, c.want.recognised);
  }

  struct IdCase {
    std::string_view locale;
    int id, zero_fallback;
  };
  // The two ids differ only where the language is neither German nor English. "de_AT_x" is such a
  // case: its language is the whole text "de_at_x", and here the first two letters do not decide
  // as they do for a code.
  const IdCase ids[] = {
      {"en", kLanguageEnglish, kLanguageEnglish}, {"en-US", kLanguageEnglish, kLanguageEnglish},
      {"de", kLanguageGerman, kLanguageGerman},   {"de-AT", kLanguageGerman, kLanguageGerman},
      {"fr-FR", kLanguageEnglish, kLanguageNone}, {"de_AT_x", kLanguageEnglish, kLanguageNone},
  };
  for (const IdCase& c : ids) {
    auto t = At(c.locale);
    EXPECT_EQ(t->LanguageID(), c.id) << c.locale;
    EXPECT_EQ(t->LanguageIDWithZeroFallback(), c.zero_fallback) << c.locale;
  }
}

// No table holds plural keys, so the looked-up names come back.
TEST(TranslationsTest, PluralLooksUpSingularOrPluralKey) {
  auto t = At("de");
  EXPECT_EQ(t->GetTranslationWithPlural("photo", 1), "photo.singular");
  // Zero takes the plural; 1 is the only count with the singular key.
  EXPECT_EQ(t->GetTranslationWithPlural("photo", 0), "photo.plural");
  EXPECT_EQ(t->GetTranslationWithPlural("photo", 5), "photo.plural");
}

TEST(TranslationsTest, FillCountsPutsNumbersIntoPlaceholdersOnly) {
  struct Case {
    std::string_view text;
    std::vector<int64_t> counts;
    std::string_view want;
  };
  // "%d%d" shows that a placeholder directly after another is found, and that a negative number
  // brings its sign: 1 and -2 give "1-2". "%%" keeps both characters, since nothing is unescaped.
  const Case cases[] = {
      {"%d items", {3}, "3 items"},
      {"%d albums with %d items", {3, 1200}, "3 albums with 1200 items"},
      {"%d photos & videos with %d search tags and %d faces", {1, 2, 3},
       "1 photos & videos with 2 search tags and 3 faces"},
      {"%d%d", {1, -2}, "1-2"},
      // Missing numbers leave the placeholder; extra numbers are dropped.
      {"%d albums with %d items", {3}, "3 albums with %d items"},
      {"no placeholder", {9}, "no placeholder"},
      // Other directives stay text: a stored text is never a format string.
      {"%s %x %n %% {} %d", {5}, "%s %x %n %% {} 5"},
      {"ends with %", {5}, "ends with %"},
      {"", {}, ""},
  };
  for (const Case& c : cases) {
    std::string got;
    // An initializer_list can't be made from a vector whose length is known only at run time, so
    // the sizes are spelled out. The default branch reads exactly three counts; a longer case
    // needs a branch of its own.
    switch (c.counts.size()) {
      case 0: got = FillCounts(c.text, {}); break;
      case 1: got = FillCounts(c.text, {c.counts[0]}); break;
      case 2: got = FillCounts(c.text, {c.counts[0], c.counts[1]}); break;
      default: got = FillCounts(c.text, {c.counts[0], c.counts[1], c.counts[2]}); break;
    }
    EXPECT_EQ(got, c.want) << c.text;
  }
}

TEST(TranslationsTest, TablesAreComplete) {
  const auto& tables = internal::Tables();
  // Must hold before the lookups below, because `at` throws for a missing table.
  ASSERT_EQ(tables.size(), 3u);
  const Table& en = tables.at("en");
  const Table& de = tables.at("de");
  const Table& at = tables.at("de_AT");
  // Equal sizes, together with the check that German has each English key, mean that both tables
  // have the same keys. A new text therefore goes into both and raises both numbers.
  EXPECT_EQ(en.size(), 101u);
  EXPECT_EQ(de.size(), 101u);
  EXPECT_EQ(at.size(), 4u);
  for (const auto& [key, text] : en) {
    SCOPED_TRACE(key);
    // Ends the test here for a missing key; `de.at(key)` below would throw instead.
    ASSERT_TRUE(de.contains(key));
    EXPECT_FALSE(text.empty());
    EXPECT_FALSE(de.at(key).empty());
    // A German text with fewer placeholders would drop a caller's count.
    EXPECT_EQ(CountPlaceholders(de.at(key)), CountPlaceholders(text));
  }
  // Collected into a sorted set because the table's own iteration order is unspecified.
  EXPECT_EQ(std::set<std::string>({"Month0", "Month1", "sync.waiting.offline",
                                   "sync.waiting.cellular"}),
            [&] {
              std::set<std::string> keys;
              for (const auto& [key, text] : at) keys.insert(key);
              return keys;
            }());
  // The Austrian table repeats these two German texts, so a new wording has to be made in both
  // places.
  EXPECT_EQ(at.at("sync.waiting.offline"), de.at("sync.waiting.offline"));
  EXPECT_EQ(at.at("sync.waiting.cellular"), de.at("sync.waiting.cellular"));
}

TEST(TranslationsTest, TextsKeepTheirExactCharacters) {
  const auto& tables = internal::Tables();
  const Table& en = tables.at("en");
  const Table& de = tables.at("de");
  // U+2013 EN DASH, not a hyphen.
  EXPECT_EQ(en.at("sync.waiting.offline"), "%d items waiting \xE2\x80\x93 no internet connection");
  EXPECT_EQ(en.at("sync.waiting.cellular"),
            "%d items waiting \xE2\x80\x93 enable cellular backup to upload");
  // U+2026 HORIZONTAL ELLIPSIS in English only.
  EXPECT_EQ(en.at("initial_sync.onboarding.import_scanning"), "Scanning your library\xE2\x80\xA6");
  EXPECT_EQ(de.at("initial_sync.onboarding.import_scanning"), "Bibliothek wird gescannt");
  EXPECT_EQ(en.at("initial_sync.onboarding.access_subtitle"),
            "Allow Vantorelm to access your photos and videos to display and back them up.");
  // A hex escape takes in as many hex digits as follow. "\xA4" ends before the "h", but a letter
  // from a to f there would be read as part of it and the literal would have to be split.
  EXPECT_EQ(de.at("initial_sync.onboarding.backup_subtitle"),
            "W\xC3\xA4hle, wie vantorelm deine Medien sichern soll.");
  EXPECT_EQ(en.at("BackupNotification"), "on Backup");
  EXPECT_EQ(de.at("indexing_class"), "Search for things");
  EXPECT_THAT(de.at("sync.waiting.cellular"), Not(HasSubstr("items")));
}

// Lookups and locale changes from many threads; run under a race detector this
// shows the locale switch and the lookups share one lock.
TEST(TranslationsTest, ConcurrentLookupsAndLocaleChanges) {
  auto t = NewTranslations();
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    // `i` is copied because the loop goes on changing it; `t` can be a reference because the
    // threads are joined before it goes away.
    threads.emplace_back([&t, i] {
      for (int n = 0; n < 500; ++n) {
        if (i == 0) {
          // Even rounds set English and odd ones Austrian German, 500 switches in all, while the
          // other three threads look up.
          t->SetLocale(n % 2 ? "de-AT" : "en");
        } else {
          std::string month = t->GetTranslation("Month0");
          // Either locale's text is right, depending on timing. "Januar" or the bare key "Month0"
          // would mean that a lookup saw a switch half done.
          EXPECT_TRUE(month == "January" || month == "Jänner") << month;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
}

}  // namespace
}  // namespace vantorelm::i18n
