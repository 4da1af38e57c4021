/*
 * Turns a medium's position into search labels: the geo-tagger resolves it to place ids, the name
 * service lists each place's names, and each name becomes a label unless the medium already has it
 * in that language. A failed or empty tag fails the whole medium, while failed names cost only
 * their own place. Places are handled in the order city, district, region, country, which decides
 * who keeps a shared name.
 */
#include "core/pkg/geocoding/location_indexer.h"

#include <set>
#include <utility>

namespace vantorelm::geocoding {

namespace {

// One place of a tag to name.
struct Place {
  int64_t id;
  // Added to a name's position in its list to give the label's completion order, so places with a
  // lower base tend to come first.
  int64_t order_base;
  const char* error_message;
  const char* debug_message;
};

// (name, language id): a medium carries each pair once, whichever place gave it.
using nameLangCombination = std::pair<std::string, int64_t>;

// For the debug log only. Doubled braces print as single ones, as in "[{Berlin en false} {Berlin
// de true}]"; names are not quoted.
std::string NamesText(const std::vector<NameEntry>& names) {
  std::string out = "[";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) out += " ";
    out += fmt::format("{{{} {} {}}}", names[i].Name, names[i].Language, names[i].IsPrimaryNative);
  }
  return out + "]";
}

std::string LabelsText(const std::vector<search::SearchLabel>& labels) {
  std::string out = "[";
  for (size_t i = 0; i < labels.size(); ++i) {
    if (i) out += " ";
    const auto& l = labels[i];
    out += fmt::format("{{{} {} {} {} {}}}", l.Type, l.Value, l.LanguageId, l.AutoCompleteOrder, l.Visible);
  }
  return out + "]";
}

void AddLabels(const std::vector<NameEntry>& names, int64_t order_base, const std::string& user_lang,
               const i18n::Translations& translations, std::set<nameLangCombination>& seen_pairs,
               std::vector<search::SearchLabel>& labels) {
  // Starts empty for each place, unlike `seen_pairs`, so every place can show one name per
  // preferred language.
  std::set<std::string> seen_langs;
  for (size_t i = 0; i < names.size(); ++i) {
    const NameEntry& n = names[i];
    const bool preferred = n.Language == user_lang || n.IsPrimaryNative;
    int64_t lang_id = translations.IsoToLanguageID(n.Language).id;
    // A primary native name in a language other than the user's is filed under no language.
    if (n.IsPrimaryNative && n.Language != user_lang) lang_id = i18n::kLanguageNone;
    if (seen_pairs.emplace(n.Name, lang_id).second) {
      labels.push_back(search::SearchLabel{
          .Type = search::kLabelTypePlace,
          .Value = n.Name,
          .LanguageId = lang_id,
          .AutoCompleteOrder = order_base + static_cast<int64_t>(i),
          .Visible = preferred && !seen_langs.contains(n.Language),
      });
    }
    // Recorded for skipped repeats too, and `i` counts them. For a German user the region's
    // "Berlin" repeats the city's, so "Land Berlin" gets order 1 + 1 = 2 and stays hidden.
    seen_langs.insert(n.Language);
  }
}

}  // namespace

utils::Result<std::vector<search::SearchLabel>> LocationIndexer::IndexMediaItem(
    const utils::ContextPtr& ctx, const db::Medium& medium, const i18n::Translations& translations) {
  auto md = medium.GetMetaData();
  if (!md) return utils::Unexpected(md.error());
  if (!*md) {
    log_.Warn("MediaItem has no metadata", {{"medium ID", medium.ID}});
    return std::vector<search::SearchLabel>{};
  }
  std::vector<search::SearchLabel> labels;
  if (!HasPosition(**md)) return labels;

  auto tag = geoService_.Tag(ctx, **md);
  if (!tag) return utils::Unexpected(tag.error());
  // An error, not an empty list: an empty list counts as a finished medium, and it would leave the
  // backlog.
  if (tag->Empty()) return utils::Unexpected(utils::NewError("tag not found"));

  const std::string lang = translations.GetLanguage();
  std::vector<Place> places;
  if (tag->CityID != 0) places.push_back({tag->CityID, 0, "Error retrieving city names", "city names"});
  if (tag->CityDistrictID != 0) {
    places.push_back({tag->CityDistrictID, 2, "Error retrieving city district names", "city district names"});
  }
  if (tag->RegionID != 0) places.push_back({tag->RegionID, 1, "Error retrieving region names", "region names"});
  if (tag->CountryID) {
    places.push_back({nameService_.CountryIsoCodeToGeoNameId(*tag->CountryID), 0, "Error retrieving country names",
                      "country names"});
  }

  std::set<nameLangCombination> seen;
  for (const Place& place : places) {
    std::vector<NameEntry> names;
    auto got = nameService_.GetNames(ctx, tag->GeoHash, lang, place.id, tag->CountryID);
    if (!got) {
      // `names` stays empty after a failure, so the steps below add nothing and the next place is
      // tried.
      log_.Warn(place.error_message, {{"error", got.error()}});
    } else {
      names = std::move(*got);
    }
    log_.Debug(place.debug_message, {{"names", NamesText(names)}, {"language", lang}});
    AddLabels(names, place.order_base, lang, translations, seen, labels);
  }
  log_.Debug("labels", {{"labels", LabelsText(labels)}});
  return labels;
}

}  // namespace vantorelm::geocoding
