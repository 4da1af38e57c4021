/*
 * Checks how the core turns query strings into ordered media lists, and how filters, suggestions,
 * labels and bulk edits fit around them. A fixture builds a small library in which each item
 * differs in one or two traits, such as hidden, trashed, failed or shared, so an expected list
 * shows which traits a query includes or drops. The tests then go through the core's public calls
 * and the search bar's view model. Background work started by an action has to be waited for
 * before its results are read.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <thread>

#include "core/pkg/cache/cache.h"
#include "core/pkg/core/library_fixture_test.h"
#include "core/pkg/core/list_text.h"
#include "core/pkg/core/query.h"

namespace vantorelm::core::testing {
namespace {

// Holds the ids of the items, album, person and label that the tests compare against. Every
// timestamp is different, so the newest-first order is the same on each run.
class GridQueryTest : public LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    // The second argument is the type: 0 for a photo, 1 for a video, 2 for a live photo. The last
    // is the time in seconds and decides the place in a list.
    photo_ = Remote("6001", 0, 1600000003);
    video_ = Remote("6002", 1, 1600000002);
    live_ = Remote("6003", 2, 1600000001);
    local_ = Local("/photos/local.jpg", 0, 1600000004);
    hidden_ = Remote("6004", 0, 1600000005);
    ASSERT_FALSE(core_->HideItem(hidden_));
    trashed_ = Remote("6005", 0, 1600000006);
    // Liked before it is trashed, so this one item shows that the liked query keeps trashed items.
    ASSERT_FALSE(core_->LikeItem(trashed_));
    ASSERT_FALSE(core_->TrashItem(trashed_));
    failed_ = Local("/photos/failed.jpg", 0, 1600000007);
    // The sync the actions requested resets upload errors when it ends.
    core_->WaitForSync();
    ASSERT_FALSE(repo().IncrementUploadError(Bg(), failed_, "boom"));
    // Belongs to account 555 and appears in none of the expected lists.
    shared_ = Shared("6006", 555);

    auto album = core_->CreateCollection("Album");
    ASSERT_TRUE(album);
    album_ = album->Id;
    // One plain, one trashed and one hidden member show which of them an album query returns.
    coreIdList members({photo_, trashed_, hidden_});
    ASSERT_FALSE(core_->AddToCollection(album_, members));

    auto person = repo().InsertCluster(Bg(), "Ada");
    ASSERT_TRUE(person);
    person_ = person->ID;
    for (int64_t m : {photo_, hidden_}) {
      ASSERT_FALSE(repo().InsertFaceRecognition(Bg(), m, {{0.1, 0.1}, {0.5, 0.5}}, std::vector<float>(128, 0.1f), 1,
                                                "1920le"));
    }
    // The embeddings are read back because their ids are needed for the assignment. At this point
    // only the two faces above exist, so all of them can go to the one person.
    auto faces = repo().GetAllFaceEmbeddings(Bg());
    ASSERT_TRUE(faces);
    for (const auto& f : *faces) ASSERT_FALSE(repo().SetClusterForFaceEmbedding(Bg(), f.ID, person_, true));

    // The label takes today's day and month with the year 2020, so the "on this day" query finds
    // it whatever day the test runs.
    const utils::Time now = utils::Time::Now();
    const std::string today = fmt::format("{:02d}.{:02d}.2020", now.Day(), now.Month());
    ASSERT_FALSE(repo().InsertSearchLabelsForMedia(Bg(), video_, {{0, 0, today, 1, true}}));
    // Lisbon is attached to the trashed item here and to the hidden one below, which lets a single
    // label query show how it treats both.
    ASSERT_FALSE(repo().InsertSearchLabelsForMedia(Bg(), trashed_, {{0, 0, today, 1, true}, {1, 1, "Lisbon", 1, true}}));
    ASSERT_FALSE(repo().InsertSearchLabelsForMedia(Bg(), photo_, {{1, 1, "Porto", 1, true}, {1, 6, "sunset", 1, true}}));
    ASSERT_FALSE(repo().InsertSearchLabelsForMedia(Bg(), hidden_, {{1, 1, "Lisbon", 1, true}}));
    auto lisbon = repo().FindSearchLabelExactMatch(Bg(), 1, 1, "Lisbon");
    ASSERT_TRUE(lisbon);
    lisbon_ = lisbon->ID;
  }

  // Keeps the list's order, so comparing the result also checks the sorting.
  std::vector<int64_t> Ids(const MediaList& list) {
    std::vector<int64_t> out;
    for (const auto& item : list.items()) out.push_back(item.Id);
    return out;
  }

  int64_t photo_ = 0, video_ = 0, live_ = 0, local_ = 0, hidden_ = 0, trashed_ = 0, failed_ = 0, shared_ = 0;
  int64_t album_ = 0, person_ = 0, lisbon_ = 0;
};

TEST_F(GridQueryTest, QueryLanguage) {
  struct Case {
    std::string query;
    std::vector<int64_t> want;  // in order
    std::string error;          // "" for success
  };
  // The empty query is the main grid: from failed_ (…07) down to live_ (…01), without the trashed,
  // hidden and shared items. Other queries drop less: an album keeps its hidden member but not the
  // trashed one, while a label or person drops the hidden one. A query of blanks finds nothing
  // instead of showing the grid. An unknown builtin name gives an empty list, but a missing or
  // malformed id is an error.
  const std::vector<Case> cases = {
      {"", {failed_, local_, photo_, video_, live_}, ""},
      {"builtin:query_photos", {failed_, local_, photo_}, ""},
      {"builtin:videos", {video_}, ""},
      {"builtin:motion_photos", {live_}, ""},
      {"builtin:uploaded", {photo_, video_, live_}, ""},
      {"builtin:not_uploaded", {failed_, local_}, ""},
      {"builtin:all_local", {failed_, local_}, ""},
      {"builtin:query_liked", {trashed_}, ""},
      {"builtin:query_hidden", {hidden_}, ""},
      {"builtin:query_trashed", {trashed_}, ""},
      {"builtin:query_upload_error", {failed_}, ""},
      {"builtin:query_on_this_day", {trashed_, video_}, ""},
      {fmt::format("builtin:collection:{}", album_), {hidden_, photo_}, ""},
      {fmt::format("builtin:collectionX:{}", album_), {hidden_, photo_}, ""},
      {fmt::format("builtin:person:{}", person_), {photo_}, ""},
      {fmt::format("builtin:labelid:{}", lisbon_), {trashed_}, ""},
      {"lis", {trashed_}, ""},
      {"  PORTO  ", {photo_}, ""},
      {"   ", {}, ""},
      {"builtin:foo", {}, ""},
      {"builtin:person", {}, "invalid query: builtin:person"},
      {"builtin:collection:12:3", {}, "invalid query: builtin:collection:12:3"},
      {"builtin:labelid:abc", {}, "invalid query: builtin:labelid:abc parsing \"abc\": invalid syntax"},
      {"builtin:labelid:99999999999999999999", {},
       "invalid query: builtin:labelid:99999999999999999999 parsing \"99999999999999999999\": value out of range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    auto got = core_->GetMedia(c.query);
    if (!c.error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(Ids(*got), c.want);
  }
}

TEST_F(GridQueryTest, ItemMapping) {
  // A cached square preview is the item's address; else its local file.
  ASSERT_FALSE(cache::PutByteSlice(LibraryTestAccess::Cache(*core_), "square", cache::Key{cache::kType150sq, photo_, -1, "webp"}));
  // The preview was cached before this call, so its reference wins. The local item further down
  // has none and falls back to its file path.
  auto photo = core_->GetItem(photo_);
  ASSERT_TRUE(photo);
  EXPECT_EQ(photo->Url, LibraryTestAccess::Cache(*core_).Reference(cache::Key{cache::kType150sq, photo_, -1, "webp"}));
  EXPECT_EQ(photo->Type, 0);
  EXPECT_EQ(photo->State, 1);
  EXPECT_EQ(photo->Name, "item-6001.jpg");
  // 1600000003 is 13 September 2020 around midday UTC, far enough from the month's ends for any
  // time zone to give the same group.
  EXPECT_EQ(photo->GridGroup, "September 2020");
  EXPECT_EQ(photo->Timestamp, utils::Time::Unix(1600000003).FormatRFC3339Nano());
  EXPECT_TRUE(photo->OwnedByMe);
  auto local = core_->GetItem(local_);
  ASSERT_TRUE(local);
  EXPECT_EQ(local->Url, "/photos/local.jpg");
  EXPECT_EQ(local->LocalReference, "/photos/local.jpg");
  auto failed = core_->GetItem(failed_);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->ErrorCount, 1);
  EXPECT_EQ(failed->ErrorMessage, "boom");
  auto trashed = core_->GetItem(trashed_);
  ASSERT_TRUE(trashed && trashed->Liked);
  auto hidden = core_->GetItem(hidden_);
  ASSERT_TRUE(hidden && hidden->Hidden);
  // An item of another account, and no item at all.
  auto shared = core_->GetItem(shared_);
  ASSERT_TRUE(shared);
  EXPECT_FALSE(shared->OwnedByMe);
  // An unknown id is an error, unlike a row that exists but can't be read.
  EXPECT_FALSE(core_->GetItem(987654));
}

// One unreadable row must not fail the whole list. It becomes an empty item in its sorted place,
// so the count still matches the rows and the others stay usable.
TEST_F(GridQueryTest, DamagedVideoMetadataGivesAnEmptyItemInPlace) {
  db::RemoteMediaInfo info;
  info.RemoteID = "6100";
  info.FileName = "broken.mp4";
  // Newer than every item of the fixture, which puts the damaged row first.
  info.Ts = utils::Time::Unix(1600000010);
  info.Key = crypto::ByteString(32, 9);
  info.MetaData = db::Blob{0xff, 0xff, 0xff, 0xff};
  info.State = 1;
  info.Type = 1;
  auto broken = repo().InsertRemoteMedia(Bg(), info);
  ASSERT_TRUE(broken);
  auto videos = core_->GetMedia("builtin:videos");
  ASSERT_TRUE(videos);
  ASSERT_EQ(videos->Size(), 2);
  EXPECT_EQ(videos->items()[0].Id, 0);  // the damaged one, newest, empty
  EXPECT_EQ(videos->items()[0].Name, "");
  EXPECT_EQ(videos->items()[1].Id, video_);
  auto item = core_->GetItem(broken->ID);
  ASSERT_TRUE(item);
  EXPECT_EQ(item->Id, 0);
  // One warning comes from the list and at least one more from the single lookup.
  EXPECT_GE(Count(utils::kLevelWarn, "mapMedium"), 2);
}

TEST_F(GridQueryTest, GridNeedsALogin) {
  // Clearing the store removes the account, and the grid then answers with an error instead of an
  // empty list.
  ASSERT_FALSE(repo().Clear(Bg()));
  auto got = core_->GetMedia("");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "requires logged in account");
  EXPECT_EQ(Count(utils::kLevelWarn, "getMedia"), 1);
}

TEST_F(GridQueryTest, TheEightFilters) {
  const FilterList filters = core_->GetSearchFilter();
  std::vector<std::string> got;
  for (const auto& f : filters.items()) got.push_back(f.Type + " " + f.Description + " " + f.Query);
  EXPECT_EQ(got, (std::vector<std::string>{
                     "on_this_day On this day builtin:query_on_this_day", "favorite Favorites builtin:query_liked",
                     "photo Photos builtin:query_photos", "video Videos builtin:videos",
                     "hidden Hidden builtin:query_hidden", "trash Deleted builtin:query_trashed",
                     "uploaded Uploaded builtin:uploaded", "not_uploaded Not uploaded builtin:not_uploaded"}));
  // Runs every offered query, so a filter can't name one that the query language rejects.
  for (const auto& f : filters.items()) {
    SCOPED_TRACE(f.Query);
    EXPECT_TRUE(core_->GetMedia(f.Query));
  }
}

TEST_F(GridQueryTest, TheSearchBarOffersTheFacadesFiltersAndSuggestions) {
  auto& bar = core_->GetViewModels().SearchBar();
  dto::SearchBarEvent appeared;
  appeared.set_event_type("appeared");
  bar.HandleEvent(appeared);
  std::vector<std::string> filters;
  // The snapshot is kept in a variable because looping over a field of a temporary would use it
  // after its destruction.
  const dto::SearchBarStateSnapshot shown = bar.Render();
  for (const auto& f : shown.filter_items()) filters.push_back(f.type() + " " + f.query());
  ASSERT_EQ(filters.size(), 8u);
  EXPECT_EQ(filters.front(), "on_this_day builtin:query_on_this_day");
  EXPECT_EQ(filters.back(), "not_uploaded builtin:not_uploaded");

  dto::SearchBarEvent typed;
  typed.set_event_type("typed");
  typed.set_query("Lis");
  bar.HandleEvent(typed);
  // The suggestions come after the debounce; the bound turns a missing
  // supplier into a failure instead of a hung test.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Each pass renders a new snapshot, since one taken earlier doesn't change when suggestions
  // arrive.
  while (bar.Render().autocomplete_items().empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::vector<std::string> suggestions;
  const dto::SearchBarStateSnapshot suggested = bar.Render();
  for (const auto& f : suggested.autocomplete_items()) suggestions.push_back(f.type() + "|" + f.query());
  EXPECT_THAT(suggestions, ::testing::Contains("location|Lisbon"));
}

TEST_F(GridQueryTest, SuggestionsAndLabels) {
  auto named = repo().InsertCluster(Bg(), "Lisa");
  ASSERT_TRUE(named);
  ASSERT_FALSE(repo().InsertFaceRecognition(Bg(), video_, {{0.1, 0.1}, {0.5, 0.5}}, std::vector<float>(128, 0.2f), 1,
                                            "1920le"));
  auto faces = repo().GetAllFaceEmbeddings(Bg());
  ASSERT_TRUE(faces);
  for (const auto& f : *faces) {
    // Only the new face goes to Lisa; the fixture's faces stay with Ada.
    if (f.MediaID == video_) ASSERT_FALSE(repo().SetClusterForFaceEmbedding(Bg(), f.ID, named->ID, true));
  }
  std::vector<std::string> got;
  const FilterList suggestions = core_->GetSearchAutocomplete("Lis");
  for (const auto& f : suggestions.items()) got.push_back(f.Type + "|" + f.Description + "|" + f.Query);
  // Labels come before people. A label is searched by its text, while a person has an empty type
  // and is searched by id, so the name itself never has to match.
  EXPECT_EQ(got, (std::vector<std::string>{"location|Lisbon|Lisbon", fmt::format("|Lisa|builtin:person:{}", named->ID)}));
  EXPECT_EQ(core_->GetSearchAutocomplete("  ").Size(), 0);

  auto labels = core_->GetSearchLabels(trashed_);
  ASSERT_TRUE(labels);
  // The item has a date label as well, but only Lisbon is returned.
  ASSERT_EQ(labels->Size(), 1);
  EXPECT_EQ(labels->items()[0].Value, "Lisbon");
  EXPECT_EQ(labels->items()[0].Type, 1);
  // Only a date label: nothing.
  labels = core_->GetSearchLabels(video_);
  ASSERT_TRUE(labels);
  EXPECT_EQ(labels->Size(), 0);
}

// Up to twenty characters are kept whole; anything longer is cut to a window of at most sixteen.
// The window starts at the found word: "bei" gives "bei Lissabon". With an empty seed, or none
// found, it starts at the beginning. Case is ignored, also for "Ü", and characters are counted,
// not bytes: "über die Alpen i" has sixteen characters in seventeen bytes.
TEST(FormatDescription, Windows) {
  struct Case {
    std::string seed, description, want;
  };
  const std::vector<Case> cases = {
      {"x", "exactly twenty chars", "exactly twenty chars"},
      {"x", "twenty-one characters", "twenty-one chara"},
      {"bei", "Sonnenuntergang bei Lissabon", "bei Lissabon"},
      {"SONNEN", "Sonnenuntergang bei Lissabon", "Sonnenuntergang "},
      {"nter", "Sonnenuntergang bei Lissabon", "Sonnenuntergang "},
      {"über", "Wanderung über die Alpen im Mai", "über die Alpen i"},
      {"ÜBER", "Wanderung Über die Alpen im Mai", "Über die Alpen i"},
      {"", "a description longer than twenty", "a description lo"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    EXPECT_EQ(formatDescription(c.seed, c.description), c.want);
  }
}

TEST_F(GridQueryTest, BulkEditAndLocalIdentifiers) {
  coreIdList ids({photo_, video_});
  struct Case {
    const char* name;
    std::optional<GPSCoordinates> position;
    std::optional<std::string> time;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"nothing to change", std::nullopt, std::nullopt, "failed to bulk update metadata: Nothing to update"},
      {"an empty time is no time", std::nullopt, std::string(), "failed to bulk update metadata: Nothing to update"},
      {"a time without an offset", std::nullopt, std::string("2021-05-01T10:00:00"), "failed to parse timestamp: "},
      {"time and place", GPSCoordinates{38.7, -9.1}, std::string("2021-05-01T10:00:00.5+02:00"), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The log count grows over all cases, so each case compares with its own starting value: one
    // more task after a successful edit, none after a refused one.
    const int started = Count(utils::kLevelInfo, "Started indexing task");
    auto err = core_->BulkEditMetadata(CoreContext(), ids, c.position, c.time);
    EXPECT_TRUE(err.message().starts_with(c.error)) << err.message();
    // Needed beside the prefix check, because every message starts with the empty string expected
    // for success.
    EXPECT_EQ(static_cast<bool>(err), !c.error.empty());
    EXPECT_EQ(Count(utils::kLevelInfo, "Started indexing task"), started + (c.error.empty() ? 1 : 0));
  }
  // The edit started an indexing task, which has to end before the row is read.
  core_->WaitForIndex();
  const db::Medium edited = Row(photo_);
  // 10:00:00.5 at +02:00 is 08:00:00.5 UTC, or 1619856000 in whole seconds; the half second plays
  // no part in the comparison.
  EXPECT_EQ(edited.Ts->UnixSeconds(), utils::Time::Unix(1619856000).UnixSeconds());
  auto md = edited.GetMetaData();
  ASSERT_TRUE(md && *md && (*md)->GpsCoords);
  EXPECT_NEAR((*md)->GpsCoords->Latitude, 38.7, 1e-5);

  auto refs = core_->GetAllKnownLocalIdentifiers(CoreContext());
  ASSERT_TRUE(refs);
  auto parts = SplitList(*refs);
  // Sorted first, so the test doesn't depend on the order of the returned list. Only the two local
  // items have an identifier.
  std::sort(parts.begin(), parts.end());
  EXPECT_EQ(parts, (std::vector<std::string>{"/photos/failed.jpg", "/photos/local.jpg"}));
}

}  // namespace
}  // namespace vantorelm::core::testing
