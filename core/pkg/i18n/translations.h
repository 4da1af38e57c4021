// User-visible texts in English, German and Austrian German, and the
// language-dependent formatting of weekdays, months, dates, times and counts.
//
// The dependency container builds one `Translations` per process, sets it to the
// platform's locale and hands it by reference to the view models (status,
// onboarding, login and settings texts), the indexers (progress texts, month and
// weekday labels, the name of unnamed persons, the language of place names) and
// the core facade (error texts, search categories, metadata views and the
// export's folder names). Lookups look at the table of the locale first, then at
// the table of its language, and give back the key itself when neither has it;
// a language without a table of its own reads English. Texts may hold "%d"
// placeholders; `FillCounts` puts numbers in without treating the text as a
// format string. Safe for concurrent use: lookups and locale changes take one
// mutex.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/pkg/utils/datetime.h"
#include "core/pkg/utils/error.h"

namespace vantorelm::i18n {

// Ids with which search labels record the language of their text.
inline constexpr int kLanguageNone = 0;
inline constexpr int kLanguageEnglish = 1;
inline constexpr int kLanguageGerman = 2;

using Table = std::unordered_map<std::string, std::string>;

// The answer of `IsoToLanguageID`.
struct LanguageMatch {
  int id = kLanguageNone;
  bool recognised = false;  // the code itself named English or German
  friend bool operator==(const LanguageMatch&, const LanguageMatch&) = default;
};

class Translations {
 public:
  // Set to "en". Prefer `NewTranslations`.
  Translations();
  Translations(const Translations&) = delete;
  Translations& operator=(const Translations&) = delete;

  // Accepts "de-AT", "de_AT", "de", "en_us" (case folded: language lower, region
  // upper). Text that is not language_region or a bare language (three parts,
  // an error text from a failed locale query) becomes a language without a
  // table and reads English.
  void SetLocale(std::string_view locale);
  // "de_AT", or only the language ("de") when the region is empty.
  std::string GetLocale() const;
  std::string GetLanguage() const;
  std::string GetRegion() const;

  // The text of the locale's table, else of the language's table, else `key`.
  std::string GetTranslation(std::string_view key) const;
  // `key`+".singular" for a count of 1, else `key`+".plural" with the count put
  // in for "%d". A missing key comes back as its looked-up name.
  std::string GetTranslationWithPlural(std::string_view key, int64_t count) const;

  // Weekday 0 (Sunday) to 6 (Saturday); fails with "invalid day" outside.
  utils::Result<std::string> FormatWeekday(int day) const;
  // Month 1 (January) to 12; fails with "invalid month" outside.
  utils::Result<std::string> FormatMonth(int month) const;
  // "04/15/2023" for English, "15.04.2023" for every other language, read at
  // the time's own offset.
  std::string FormatDate(const utils::Time& t) const;
  // "02:30:12 PM" for English, "14:30:12" for every other language, read at the
  // time's own offset.
  std::string FormatTime(const utils::Time& t) const;
  // The size text of the utils package; the same units in every language.
  std::string FormatBytes(int64_t bytes) const;
  // "1,234,567" in every language; a negative count keeps its sign in front.
  std::string FormatNumber(int64_t n) const;

  // The first two letters of an ISO language or locale code decide ("DE-at"
  // gives German, recognised); any other code gives the current language's id
  // with zero fallback, not recognised.
  LanguageMatch IsoToLanguageID(std::string_view code) const;
  // German when the language is de, otherwise English.
  int LanguageID() const;
  // German for de, English for en, otherwise none.
  int LanguageIDWithZeroFallback() const;

 private:
  // Table name ("en", "de", "de_AT") to table; built once for the process.
  const std::unordered_map<std::string, Table>* strings_;
  const Table* current_map_ = nullptr;
  const Table* fall_back_map_ = nullptr;
  std::string lang_;
  std::string region_;
  mutable std::mutex mutex_;
};

// A `Translations` set to "en".
std::unique_ptr<Translations> NewTranslations();

// `text` with each "%d" replaced by the next of `counts`, in order. A "%d"
// without a number left stays as it is; numbers without a "%d" are dropped.
// Nothing else in the text is read as a directive.
std::string FillCounts(std::string_view text, std::initializer_list<int64_t> counts);

namespace internal {
// The embedded tables by name, for tests that check their completeness.
const std::unordered_map<std::string, Table>& Tables();
}  // namespace internal

}  // namespace vantorelm::i18n
