/*
 * Turns the query strings of the media grid into database rows, and rows into the items a front
 * end shows. GetMedia checks the login, lets queryRows choose between a fixed selection, today's
 * date, a selection by id and the text search, and passes each row through mapMedium. The search
 * filters and suggestions go the other way: they hand out query strings, and those of the fixed
 * filters must match what queryRows compares against. The rest reads labels, edits metadata in
 * bulk and supplies the search bar with the same filters and suggestions.
 */
#include "core/pkg/core/query.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "core/pkg/core/core.h"
#include "core/pkg/core/list_text.h"
#include "core/pkg/core/text_case.h"
#include "core/pkg/utils/measure_time.h"

namespace vantorelm::core {

// Minutes and seconds, without hours: 3725 gives "62:05". 59.7 has 0 whole minutes and a remainder
// that rounds to 60, so it is carried over to "01:00". Negative, infinite and NaN input gives
// "00:00".
std::string formatDuration(double seconds) {
  if (!std::isfinite(seconds) || seconds < 0) seconds = 0;
  const auto minutes = static_cast<int64_t>(std::trunc(seconds)) / 60;
  // The minutes come from the whole seconds; rounding the remainder can reach
  // 60 in the last half second of a minute, which then reads as the next one.
  auto rest = static_cast<int64_t>(std::round(seconds - static_cast<double>(minutes * 60)));
  int64_t shown_minutes = minutes;
  if (rest >= 60) {
    shown_minutes += rest / 60;
    rest %= 60;
  }
  return fmt::format("{:02d}:{:02d}", shown_minutes, rest);
}

// Fails only when the metadata of a video (type 1) cannot be read. A video without metadata is no
// error and simply keeps the default Duration.
utils::Result<MediaItem> mapMedium(const i18n::Translations& translations, const std::string& url,
                                   int64_t account_id, const db::Medium& row) {
  MediaItem item;
  if (row.Type == 1) {
    auto meta = row.GetMetaData();
    if (!meta) return utils::Unexpected(utils::Errorf("failed to get video metadata id: {}: {}", row.ID, meta.error()));
    if (*meta && (*meta)->VideoMetaData) {
      item.Duration = formatDuration(static_cast<double>((*meta)->VideoMetaData->DurationInSeconds));
    }
  }
  // A row without a time keeps the default group and timestamp. If only the month name is lacking,
  // the group stays unset but the timestamp is still filled.
  if (row.Ts) {
    auto month = translations.FormatMonth(row.Ts->Month());
    if (month) item.GridGroup = fmt::format("{} {}", *month, row.Ts->Year());
    item.Timestamp = row.Ts->FormatRFC3339Nano();
  }
  item.Id = row.ID;
  item.Type = static_cast<int>(row.Type);
  item.Url = url;
  item.Order = row.SortOrder;
  item.State = static_cast<int>(row.State);
  item.ErrorMessage = row.ErrorMessage.value_or("");
  item.ErrorCount = static_cast<int>(row.ErrorCount);
  item.Name = row.FileName;
  item.Liked = row.Liked == 1;
  item.Hidden = row.Hidden == 1;
  item.Size = row.LocalSize.value_or(0);
  item.LocalReference = row.LocalReference.value_or("");
  // A row without an owner counts as the account's own.
  item.OwnedByMe = !row.OwnerID || *row.OwnerID == account_id;
  return item;
}

}  // namespace vantorelm::core

// ---- grid queries of the facade ------------------------------------------------------

namespace vantorelm::core {

namespace {

// For the reads of facade calls that receive no context from their caller, and so cannot be
// cancelled by it.
utils::ContextPtr Bg() { return utils::Context::Background(); }

using Rows = utils::Result<std::vector<db::Medium>>;

// `read` is a plain function pointer, so the lambdas in the table cannot capture anything; the
// repository comes in as the argument.
struct FixedQuery {
  std::string_view query;
  Rows (*read)(db::Repo&);
};

// The fixed selections, compared whole.
const FixedQuery kFixedQueries[] = {
    {"", [](db::Repo& r) { return r.GetMediaGridMedia(Bg()); }},
    {"builtin:query_photos", [](db::Repo& r) { return r.GetMediaGridMediaWhereType(Bg(), 0); }},
    {"builtin:videos", [](db::Repo& r) { return r.GetMediaGridMediaWhereType(Bg(), 1); }},
    {"builtin:motion_photos", [](db::Repo& r) { return r.GetMediaGridMediaWhereType(Bg(), 2); }},
    {"builtin:uploaded", [](db::Repo& r) { return r.GetMediaGridMediaWhereState(Bg(), 1); }},
    {"builtin:not_uploaded", [](db::Repo& r) { return r.GetMediaGridMediaWhereStateNotUploaded(Bg()); }},
    {"builtin:all_local", [](db::Repo& r) { return r.GetLocalOnlyItems(Bg()); }},
    {"builtin:query_liked", [](db::Repo& r) { return r.GetLikedMedia(Bg()); }},
    {"builtin:query_hidden", [](db::Repo& r) { return r.GetHiddenMedia(Bg()); }},
    {"builtin:query_trashed", [](db::Repo& r) { return r.GetTrashedMedia(Bg()); }},
    {"builtin:query_upload_error", [](db::Repo& r) { return r.GetFailedUploads(Bg()); }},
};

constexpr std::string_view kOnThisDay = "builtin:query_on_this_day";

// Kind names of suggestions by label type.
std::string SuggestionKind(int64_t type) {
  switch (type) {
    case 0: return "time";
    case 1: return "location";
    case 2: return "text";
    case 3: return "category";
    case 4: return "person";
    // A suggestion with an unknown label type is still listed, only with an empty kind.
    default: return "";
  }
}

}  // namespace

// Shortens a description of more than 20 code points to a window of 16, starting at the first word
// that begins with the seed. Seed "bea" in "Sunset at the beach in Portugal" matches at 14 and
// gives "beach in Portuga". With no match, or an empty seed, the window starts at 0. Counting code
// points instead of bytes keeps a multi-byte character from being cut.
std::string formatDescription(const std::string& seed, const std::string& description) {
  constexpr size_t kWhole = 20;
  constexpr size_t kWindow = 16;
  const std::vector<char32_t> desc = CodePoints(description);
  if (desc.size() <= kWhole) return description;
  // The space put before both texts restricts matches to word starts and lets the very first word
  // match too: "each" does not find "beach". Lower-casing maps one code point to one, so positions
  // stay aligned with the description.
  std::vector<char32_t> hay{U' '};
  for (char32_t c : desc) hay.push_back(ToLower(c));
  std::vector<char32_t> needle{U' '};
  for (char32_t c : CodePoints(seed)) needle.push_back(ToLower(c));
  size_t start = 0;
  auto it = std::search(hay.begin(), hay.end(), needle.begin(), needle.end());
  // Position in `hay` of the space is the word's position in the description.
  if (it != hay.end()) start = static_cast<size_t>(it - hay.begin());
  // The window is not moved back for a match near the end, so the result can be shorter than 16.
  const size_t end = std::min(desc.size(), start + kWindow);
  return Utf8(std::vector<char32_t>(desc.begin() + static_cast<std::ptrdiff_t>(start),
                                    desc.begin() + static_cast<std::ptrdiff_t>(end)));
}

// Prefers the cached square thumbnail, then the reference to the local file; with neither the text
// is empty. Works without a cache as well.
std::string VantorelmCore::url(const db::Medium& row) {
  const cache::Key key{cache::kType150sq, row.ID, -1, "webp"};
  // A presence test only: showing the grid must not count as using the file.
  if (cache_ && cache_->Has(key)) return cache_->Reference(key);
  return row.LocalReference.value_or("");
}

// A row that cannot be mapped is logged and becomes an empty item, so one unreadable video does
// not cost the caller the whole list. The `core::` is needed because this method hides the free
// function of the same name.
MediaItem VantorelmCore::mapMedium(const db::Medium& row) {
  auto item = core::mapMedium(*translations_, url(row), repo_->GetAccountId(), row);
  if (!item) {
    logger_.Warn("mapMedium", {{"err", item.error().message()}});
    return MediaItem{};
  }
  return std::move(*item);
}

// The order matters: whole-string matches first, then the prefixes that carry an id, and the text
// search last. Failures of the date and id selections are wrapped with the value looked up, while
// those of the fixed selections and the search pass through unchanged.
utils::Result<std::vector<db::Medium>> VantorelmCore::queryRows(const std::string& query) {
  for (const auto& fixed : kFixedQueries) {
    if (query == fixed.query) return fixed.read(*repo_);
  }
  if (query == kOnThisDay) {
    const utils::Time now = utils::Time::Now();
    // On 5 March this is "05.03.", compared with the start of labels of type 0, the type
    // SuggestionKind calls "time". The year is left out so that all years can match.
    const std::string day = fmt::format("{:02d}.{:02d}.", now.Day(), now.Month());
    logger_.Info("Finding on this day with: " + day);
    auto rows = repo_->SearchMediaWhereTypeAndLabelStartsWith(Bg(), 0, day);
    if (!rows) return utils::Unexpected(utils::Errorf("failed to fetch media for date {}: {}", day, rows.error()));
    logger_.Debug("getMedia found", {{"query", query}, {"items", static_cast<int64_t>(rows->size())}});
    return rows;
  }
  enum class Kind { kCollection, kPerson, kLabel };
  const std::pair<std::string_view, Kind> kParameterised[] = {
      {"builtin:collection", Kind::kCollection}, {"builtin:person", Kind::kPerson}, {"builtin:labelid", Kind::kLabel}};
  for (const auto& [prefix, kind] : kParameterised) {
    if (!query.starts_with(prefix)) continue;
    size_t colons = 0;
    // Exactly two colons are required: "builtin:person:42" yields id 42, while "builtin:person"
    // has one and "builtin:person:4:2" three. Both of those are errors and are not passed on to
    // the text search.
    for (char c : query) colons += c == ':';
    if (colons != 2) return utils::Unexpected(utils::Errorf("invalid query: {}", query));
    auto id = ParseInt64(std::string_view(query).substr(query.rfind(':') + 1));
    if (!id) return utils::Unexpected(utils::Errorf("invalid query: {} {}", query, id.error()));
    // Every case returns, so the search below is reached only when no prefix matched.
    switch (kind) {
      case Kind::kCollection: {
        auto rows = repo_->GetMediaForCollection(Bg(), db::CollectionId(*id));
        if (!rows) return utils::Unexpected(utils::Errorf("failed to fetch media for collection {}: {}", *id, rows.error()));
        return rows;
      }
      case Kind::kPerson: {
        auto rows = repo_->GetMediaForCluster(Bg(), *id);
        if (!rows) return utils::Unexpected(utils::Errorf("failed to fetch media for cluster {}: {}", *id, rows.error()));
        logger_.Debug("GetMediaForCluster", {{"count", static_cast<int64_t>(rows->size())}, {"clusterId", *id}});
        return rows;
      }
      case Kind::kLabel: {
        auto rows = repo_->SearchMediaWhereLabel(Bg(), *id);
        if (!rows) return utils::Unexpected(utils::Errorf("failed to fetch media for label {}: {}", *id, rows.error()));
        return rows;
      }
    }
  }
  // Also takes any "builtin:" text that matched nothing above, which is then searched for like
  // typed words.
  return search_service_->Search(Bg(), query);
}

utils::Result<MediaList> VantorelmCore::GetMedia(const std::string& query) {
  return Guard(
      "GetMedia",
      [&]() -> utils::Result<MediaList> {
        // Checked before queryRows, so nothing is read from the repository without a login.
        if (auto err = requiredLoggedIn()) {
          logger_.Warn("getMedia", {{"err", err}});
          return utils::Unexpected(err);
        }
        auto rows = queryRows(query);
        if (!rows) return utils::Unexpected(rows.error());
        MediaList out;
        // One item for each row in the order of the rows, including the empty items that stand for
        // rows that could not be mapped.
        for (const auto& row : *rows) out.Add(mapMedium(row));
        if (query.empty()) {
          logger_.Debug("getMediaGridMedia", {{"query", query},
                                              {"items", static_cast<int64_t>(rows->size())},
                                              {"sizeOfL", out.Size()}});
        }
        return out;
      },
      {{"query", query}});
}

// Empty when the lookup yields no row. A row that is found but cannot be mapped gives an empty
// MediaItem instead, so the result then still has a value.
std::optional<MediaItem> VantorelmCore::GetItem(int64_t id) {
  return Guard(
      "GetItem",
      [&]() -> std::optional<MediaItem> {
        return utils::MeasureDurationV(logger_, "GetItem", [&] {
                 std::optional<MediaItem> item;
                 if (auto row = repo_->FindMediaById(Bg(), id)) item = mapMedium(*row);
                 // MeasureDurationV works on a pair of value and error; nothing here reports an
                 // error, so an empty one is added and `.first` takes the value out again. The
                 // filter and suggestion methods do the same.
                 return std::pair<std::optional<MediaItem>, utils::Error>(std::move(item), {});
               })
            .first;
      },
      {{"id", id}});
}

FilterList VantorelmCore::GetSearchFilter() {
  return utils::MeasureDurationV(logger_, "GetSearchFilter", [&] {
           struct Row {
             const char* type;
             const char* key;
             const char* query;
           };
           // The third column has to equal a string that queryRows compares whole; a differing one
           // would end up in the text search. The middle column is a translation key, looked up
           // anew on each call.
           static constexpr Row kFilters[] = {
               {"on_this_day", "OnThisDay", "builtin:query_on_this_day"},
               {"favorite", "Liked", "builtin:query_liked"},
               {"photo", "Photos", "builtin:query_photos"},
               {"video", "Videos", "builtin:videos"},
               {"hidden", "Hidden", "builtin:query_hidden"},
               {"trash", "Deleted", "builtin:query_trashed"},
               {"uploaded", "Uploaded", "builtin:uploaded"},
               {"not_uploaded", "NotUploaded", "builtin:not_uploaded"},
           };
           FilterList out;
           for (const Row& r : kFilters) out.Add(Filter{r.type, translations_->GetTranslation(r.key), r.query});
           return std::pair<FilterList, utils::Error>(std::move(out), {});
         })
      .first;
}

FilterList VantorelmCore::GetSearchAutocomplete(const std::string& text) {
  logger_.Debug("called GetSearchAutocomplete", {{"seed", text}});
  return utils::MeasureDurationV(logger_, "GetSearchAutocomplete", [&] {
           return std::pair<FilterList, utils::Error>(getSearchAutocomplete(Bg(), text), {});
         })
      .first;
}

// Takes the caller's context, unlike the public method, which runs on the background one. Only the
// description is shortened; the query goes out whole, so choosing a clipped suggestion still
// selects what the search service meant.
FilterList VantorelmCore::getSearchAutocomplete(const utils::ContextPtr& ctx, const std::string& text) {
  return utils::MeasureDurationV(logger_, "getSearchAutocomplete", [&] {
           FilterList out;
           for (const auto& s : search_service_->Autocomplete(ctx, text)) {
             out.Add(Filter{SuggestionKind(s.Type), formatDescription(text, s.Description), s.Query});
           }
           return std::pair<FilterList, utils::Error>(std::move(out), {});
         })
      .first;
}

utils::Result<SearchLabelList> VantorelmCore::GetSearchLabels(int64_t media_id) {
  return utils::MeasureDurationR(logger_, "GetSearchLabels", [&]() -> utils::Result<SearchLabelList> {
    auto labels = repo_->GetSearchLabelsForMedia(Bg(), media_id, translations_->LanguageID());
    if (!labels) return utils::Unexpected(labels.error());
    SearchLabelList out;
    for (const auto& l : *labels) {
      // Type 0 labels, the "time" kind of the suggestions, are not shown among a medium's labels.
      if (l.LabelType == 0) continue;
      out.Add(SearchLabel{l.ID, l.LabelType, l.Text});
    }
    return out;
  });
}

// A position or time that is not given reaches the repository as an empty optional. The whole list
// goes into a single update call, and the time is parsed before it, so a malformed time changes no
// medium.
utils::Error VantorelmCore::BulkEditMetadata(const CoreContext& ctx, const IDList& ids,
                                             const std::optional<GPSCoordinates>& position,
                                             const std::optional<std::string>& capture_time) {
  return utils::MeasureDurationE(logger_, "BulkEditMetadata", [&]() -> utils::Error {
    std::vector<int64_t> list;
    for (int64_t i = 0; i < ids.Size(); ++i) list.push_back(ids.Get(i));
    std::optional<api::GpsCoordinates> coords;
    if (position) coords = api::GpsCoordinates{position->Lat, position->Long};
    std::optional<utils::Time> ts;
    // An empty text counts as no time given and is not a parse error.
    if (capture_time && !capture_time->empty()) {
      auto parsed = utils::Time::ParseRFC3339(*capture_time);
      if (!parsed) return utils::Errorf("failed to parse timestamp: {}", parsed.error());
      ts = *parsed;
    }
    auto done = repo_->BulkUpdateMetadata(ctx.ctx(), list, ts, coords);
    if (!done) return utils::Errorf("failed to bulk update metadata: {}", done.error());
    // Started only after a successful update, so the indexing begins with the new values already
    // written.
    StartIndex(ctx);
    return {};
  });
}

utils::Result<std::string> VantorelmCore::GetAllKnownLocalIdentifiers(const CoreContext& ctx) {
  auto refs = repo_->GetAllKnownLocalIdentifiers(ctx.ctx());
  if (!refs) return utils::Unexpected(refs.error());
  // One text with the references in the repository's order; no references give an empty text.
  // Whoever splits it must use the same separator.
  return fmt::format("{}", fmt::join(*refs, kListSeparator));
}

namespace {

// Copies the facade's filters into the search bar's own type, keeping their order. `entry` is a
// reference into the vector and is used only until the next element is added.
std::vector<dto::SearchBarFilter> SearchBarFilters(const FilterList& list) {
  std::vector<dto::SearchBarFilter> out;
  out.reserve(list.items().size());
  for (const Filter& f : list.items()) {
    dto::SearchBarFilter& entry = out.emplace_back();
    entry.set_type(f.Type);
    entry.set_description(f.Description);
    entry.set_query(f.Query);
  }
  return out;
}

}  // namespace

// Both functions keep a bare `this`, so they may be called only while the core exists. Suggestions
// go through the variant that takes a context, which lets the search bar pass its own down to the
// search service.
void VantorelmCore::installSearchBarSuppliers() {
  view_models_->SearchBar().SetSearchFunctions(
      [this] { return SearchBarFilters(GetSearchFilter()); },
      [this](const utils::ContextPtr& ctx, const std::string& text) {
        return SearchBarFilters(getSearchAutocomplete(ctx, text));
      });
}

}  // namespace vantorelm::core
