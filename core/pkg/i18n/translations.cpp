/*
 * Turns message keys, counts, dates and numbers into text for the current locale. SetLocale splits
 * a locale name into language and region and picks two tables from a set it only points to: the
 * best match and a fallback. GetTranslation searches them in that order, and the plural, weekday
 * and month methods build a key and go through it. A mutex guards the locale and both table
 * pointers, so the locale can change while other threads translate. Date, time and language ID
 * methods depend on the language alone, never the region.
 */
#include "core/pkg/i18n/translations.h"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <string>

#include "core/pkg/utils/format.h"

namespace vantorelm::i18n {
namespace {

constexpr std::string_view kEnglishTable = "en";

// Changes A to Z only, so the result doesn't depend on the process locale and UTF-8 bytes pass
// through intact.
std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string AsciiUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

const Table* FindTable(const std::unordered_map<std::string, Table>& strings,
                       const std::string& name) {
  auto it = strings.find(name);
  return it == strings.end() ? nullptr : &it->second;
}

}  // namespace

// Replaces each "%d" from left to right: "%d of %d" with {3, 10} gives "3 of 10". Surplus
// placeholders stay in the text and surplus counts are ignored.
std::string FillCounts(std::string_view text, std::initializer_list<int64_t> counts) {
  std::string out;
  out.reserve(text.size() + 8 * counts.size());
  const int64_t* next = counts.begin();
  size_t pos = 0;
  while (pos < text.size()) {
    size_t hit = text.find("%d", pos);
    if (hit == std::string_view::npos || next == counts.end()) break;
    out.append(text.substr(pos, hit - pos));
    fmt::format_to(std::back_inserter(out), "{}", *next++);
    pos = hit + 2;
  }
  out.append(text.substr(std::min(pos, text.size())));
  return out;
}

// Selecting English here sets both table pointers before the first lookup can use them.
Translations::Translations() : strings_(&internal::Tables()) { SetLocale(kEnglishTable); }

std::unique_ptr<Translations> NewTranslations() { return std::make_unique<Translations>(); }

// Exactly one separator makes a region: "de-at" becomes language "de", region "AT" and table key
// "de_AT". With none or several, the whole lowercased name is the language and the region is
// empty.
void Translations::SetLocale(std::string_view locale) {
  std::string normalised(locale);
  for (char& c : normalised) {
    if (c == '-') c = '_';
  }
  std::string lang;
  std::string region;
  std::string lookup;
  size_t sep = normalised.find('_');
  bool two_parts =
      sep != std::string::npos && normalised.find('_', sep + 1) == std::string::npos;
  if (two_parts) {
    lang = AsciiLower(std::string_view(normalised).substr(0, sep));
    region = AsciiUpper(std::string_view(normalised).substr(sep + 1));
    lookup = lang + "_" + region;
  } else {
    lang = AsciiLower(normalised);
    lookup = lang;
  }

  // English is the last resort for both pointers, so its table must exist: GetTranslation
  // dereferences them unchecked.
  const Table* english = FindTable(*strings_, std::string(kEnglishTable));
  const Table* by_language = FindTable(*strings_, lang);
  const Table* current = FindTable(*strings_, lookup);
  if (current == nullptr) current = by_language;
  if (current == nullptr) current = english;
  const Table* fall_back = by_language != nullptr ? by_language : english;

  // All four fields change under one lock, so no reader pairs one locale's table with another's
  // fallback.
  std::lock_guard lock(mutex_);
  lang_ = std::move(lang);
  region_ = std::move(region);
  current_map_ = current;
  fall_back_map_ = fall_back;
}

std::string Translations::GetLocale() const {
  std::lock_guard lock(mutex_);
  if (region_.empty()) return lang_;
  return lang_ + "_" + region_;
}

std::string Translations::GetLanguage() const {
  std::lock_guard lock(mutex_);
  return lang_;
}

std::string Translations::GetRegion() const {
  std::lock_guard lock(mutex_);
  return region_;
}

// A key found in neither table is returned unchanged. English is not tried when the language has a
// table of its own.
std::string Translations::GetTranslation(std::string_view key) const {
  std::string k(key);
  std::lock_guard lock(mutex_);
  for (const Table* table : {current_map_, fall_back_map_}) {
    auto it = table->find(k);
    if (it != table->end()) return it->second;
  }
  return k;
}

// Only 1 is singular; 0 and negative counts take the plural. The singular text is returned without
// filling in the count.
std::string Translations::GetTranslationWithPlural(std::string_view key, int64_t count) const {
  if (count == 1) return GetTranslation(std::string(key) + ".singular");
  return FillCounts(GetTranslation(std::string(key) + ".plural"), {count});
}

utils::Result<std::string> Translations::FormatWeekday(int day) const {
  if (day < 0 || day > 6) return utils::Unexpected(utils::NewError("invalid day"));
  return GetTranslation(fmt::format("Weekday{}", day));
}

utils::Result<std::string> Translations::FormatMonth(int month) const {
  if (month < 1 || month > 12) return utils::Unexpected(utils::NewError("invalid month"));
  // The tables count months from 0.
  return GetTranslation(fmt::format("Month{}", month - 1));
}

std::string Translations::FormatDate(const utils::Time& t) const {
  utils::CivilTime c = t.Civil();
  if (GetLanguage() == "en") return fmt::format("{:02}/{:02}/{:04}", c.month, c.day, c.year);
  return fmt::format("{:02}.{:02}.{:04}", c.day, c.month, c.year);
}

std::string Translations::FormatTime(const utils::Time& t) const {
  utils::CivilTime c = t.Civil();
  if (GetLanguage() == "en") {
    // Hours 0 and 12 both show as 12: 0 is "12 AM", 12 is "12 PM" and 13 is "01 PM".
    int hour12 = c.hour % 12 == 0 ? 12 : c.hour % 12;
    return fmt::format("{:02}:{:02}:{:02} {}", hour12, c.minute, c.second,
                       c.hour < 12 ? "AM" : "PM");
  }
  return fmt::format("{:02}:{:02}:{:02}", c.hour, c.minute, c.second);
}

std::string Translations::FormatBytes(int64_t bytes) const { return utils::FormatBytes(bytes); }

std::string Translations::FormatNumber(int64_t n) const {
  // Work on the magnitude as unsigned so that the most negative value has one.
  uint64_t magnitude = n < 0 ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  std::string digits = fmt::format("{}", magnitude);
  std::string out;
  out.reserve(digits.size() + digits.size() / 3 + 1);
  if (n < 0) out.push_back('-');
  for (size_t i = 0; i < digits.size(); ++i) {
    // A comma goes where the digits left are a multiple of three: 1234567 gets one before the 2
    // and the 5. The test on i stops 123 from becoming ",123".
    if (i > 0 && (digits.size() - i) % 3 == 0) out.push_back(',');
    out.push_back(digits[i]);
  }
  return out;
}

// Only the first two letters count, so "DE_at" matches German. The flag is false when the ID comes
// from the current locale instead of the code.
LanguageMatch Translations::IsoToLanguageID(std::string_view code) const {
  if (code.size() >= 2) {
    std::string prefix = AsciiLower(code.substr(0, 2));
    if (prefix == "de") return {kLanguageGerman, true};
    if (prefix == "en") return {kLanguageEnglish, true};
  }
  return {LanguageIDWithZeroFallback(), false};
}

int Translations::LanguageID() const {
  return GetLanguage() == "de" ? kLanguageGerman : kLanguageEnglish;
}

// Unlike LanguageID, which reports English for "fr", this gives kLanguageNone.
int Translations::LanguageIDWithZeroFallback() const {
  std::string lang = GetLanguage();
  if (lang == "de") return kLanguageGerman;
  if (lang == "en") return kLanguageEnglish;
  return kLanguageNone;
}

}  // namespace vantorelm::i18n
