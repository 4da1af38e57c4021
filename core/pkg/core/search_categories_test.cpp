/*
 * Tests the search screen's lists and the edits of persons on a core with a test library. Items,
 * labels and faces are written straight to the repository, and the core's answers are flattened
 * into text lines so that order and content are compared at once. Edits of persons go to a
 * recording double of the cluster service, which shows what the core asked for and can be told to
 * fail. The last tests take away the login, the cluster service or the face and check the errors.
 */
#include <gtest/gtest.h>

#include <set>

#include "core/pkg/core/cluster_double_test.h"
#include "core/pkg/core/library_fixture_test.h"
#include "core/pkg/core/text_case.h"

namespace vantorelm::core::testing {
namespace {

// One line for each sample in list order, such as "Ada 2 builtin:person:1". ThumbFile and MediaId
// aren't part of it and need checks of their own.
std::vector<std::string> Samples(const SearchSampleList& list) {
  std::vector<std::string> out;
  for (const auto& s : list.items()) out.push_back(fmt::format("{} {} {}", s.Name, s.ItemCount, s.Query));
  return out;
}

// A category without samples still gives a line, "person People:", so an empty category can be
// told from a missing one.
std::vector<std::string> Categories(const SearchCategoryList& list) {
  std::vector<std::string> out;
  for (const auto& c : list.items()) {
    std::string line = c.Id + " " + c.Name + ":";
    for (const auto& s : Samples(c.SearchSamples)) line += " [" + s + "]";
    out.push_back(line);
  }
  return out;
}

class SearchCategoriesTest : public LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    clusters_ = std::make_shared<RecordingClusterService>();
    // The pointer is shared, so the test can go on reading the calls that the core makes on the
    // double.
    LibraryTestAccess::SetClusterService(*core_, clusters_);
  }
  // The core looks at the flag on each GetSearchCategories call, so a test can switch it between
  // two calls.
  void FaceRecognition(bool on) { ASSERT_FALSE(repo().SetFeatureEnabled(Bg(), "face_recognition", on)); }
  // A person with one face on each of the items; its thumbnail is the first.
  int64_t Person(const std::string& name, const std::vector<int64_t>& items, bool thumbnail) {
    auto c = repo().InsertCluster(Bg(), name);
    EXPECT_TRUE(c);
    for (int64_t m : items) {
      // All faces get the same embedding. Which person a face belongs to is decided below by its
      // item, not by likeness.
      EXPECT_FALSE(repo().InsertFaceRecognition(Bg(), m, {{0.1, 0.1}, {0.5, 0.5}}, std::vector<float>(128, 0.3f), 1,
                                                "1920le"));
    }
    // The insert gives back no face id, so the faces are read again and matched by item.
    auto faces = repo().GetAllFaceEmbeddings(Bg());
    EXPECT_TRUE(faces);
    int64_t first = 0;
    for (const auto& f : *faces) {
      // Two persons can share an item: Ada has faces on a and b, then Bob gets one on a. The set
      // keeps Ada's face on a from being given to Bob. Because || stops early, only faces on the
      // wanted items enter the set, and the others stay free for a later person.
      if (std::find(items.begin(), items.end(), f.MediaID) == items.end() || !assigned_.insert(f.ID).second) continue;
      EXPECT_FALSE(repo().SetClusterForFaceEmbedding(Bg(), f.ID, c->ID, true));
      if (!first) first = f.ID;
    }
    if (thumbnail) EXPECT_FALSE(repo().SetFaceClusterThumbnail(Bg(), first, c->ID, false));
    face_of_[c->ID] = first;
    return c->ID;
  }
  std::shared_ptr<RecordingClusterService> clusters_;
  // From person id to the first face assigned, which is the one expected in the thumbnail address.
  std::map<int64_t, int64_t> face_of_;
  std::set<int64_t> assigned_;
};

// Without labels only the person category can appear, and only once the flag is on.
TEST_F(SearchCategoriesTest, EmptyLibrary) {
  auto none = core_->GetSearchCategories(CoreContext());
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_EQ(none->Size(), 0);
  FaceRecognition(true);
  auto people = core_->GetSearchCategories(CoreContext());
  ASSERT_TRUE(people);
  EXPECT_EQ(Categories(*people), std::vector<std::string>{"person People:"});
}

// Reads the same library both ways, as overview and as full lists, because the two differ in title
// casing.
TEST_F(SearchCategoriesTest, OverviewAndFullLists) {
  const int64_t a = Remote("5001", 0, 1600000001);
  const int64_t b = Remote("5002", 0, 1600000002);
  const int64_t hidden = Remote("5003", 0, 1600000003);
  ASSERT_FALSE(core_->HideItem(hidden));
  // Each entry starts with its language and its type: 1 location, 2 text, 3 things, 0 year. "hello
  // world" has language 2 and is still expected under text in both lists.
  ASSERT_FALSE(repo().InsertSearchLabelsForMedia(Bg(), a, {{1, 1, "lisbon", 1, true}, {2, 2, "hello world", 1, true},
                                                           {1, 3, "old tree", 1, true}, {0, 0, "2021", 1, true}}));
  // "porto" is a location in language 2 and must be missing from both location lists, which show
  // language 1.
  ASSERT_FALSE(repo().InsertSearchLabelsForMedia(Bg(), b, {{1, 1, "lisbon", 1, true}, {0, 0, "2019", 1, true},
                                                           {2, 1, "porto", 1, true}}));
  FaceRecognition(true);
  const int64_t ada = Person("Ada", {a, b}, true);
  const int64_t bob = Person("Bob", {a}, false);
  Person("Ghost", {hidden}, true);  // every item hidden: not shown

  auto overview = core_->GetSearchCategories(CoreContext());
  ASSERT_TRUE(overview) << overview.error().message();
  // An exact match needs the language the label was stored with: 0 for years, 2 for "hello world",
  // 1 for the rest.
  auto label = [&](const char* lang_text, int64_t type) {
    auto l = repo().FindSearchLabelExactMatch(Bg(), type == 0 ? 0 : (std::string(lang_text) == "hello world" ? 2 : 1),
                                              type, lang_text);
    EXPECT_TRUE(l) << lang_text;
    return l ? l->ID : 0;
  };
  const int64_t lisbon = label("lisbon", 1), hello = label("hello world", 2), tree = label("old tree", 3),
                y2021 = label("2021", 0), y2019 = label("2019", 0);
  // "lisbon" counts 2 because both items carry it. Only text is title cased here, and 2021 comes
  // before 2019 although both have one item.
  EXPECT_EQ(Categories(*overview),
            (std::vector<std::string>{
                fmt::format("person People: [Ada 2 builtin:person:{}] [Bob 1 builtin:person:{}]", ada, bob),
                fmt::format("location Places: [lisbon 2 builtin:labelid:{}]", lisbon),
                fmt::format("text Text: [Hello World 1 builtin:labelid:{}]", hello),
                fmt::format("things Things: [old tree 1 builtin:labelid:{}]", tree),
                fmt::format("years Time travel: [2021 1 builtin:labelid:{}] [2019 1 builtin:labelid:{}]", y2021, y2019),
            }));
  // Persons show their thumbnail face through the local media web service.
  const auto& people = overview->items()[0].SearchSamples.items();
  auto& web = LibraryTestAccess::Web(*core_);
  EXPECT_EQ(people[0].ThumbFile,
            fmt::format("{}/api/v1/face?id={}&token={}", web.BaseUrl(), face_of_[ada], web.Secret()));
  EXPECT_EQ(people[0].MediaId, 0);
  EXPECT_TRUE(people[1].ThumbFile.empty());
  // Label samples carry one item as their picture.
  const auto& place = overview->items()[1].SearchSamples.items()[0];
  // Both items carry the label, so either may be the sample.
  EXPECT_TRUE(place.MediaId == a || place.MediaId == b) << place.MediaId;
  EXPECT_TRUE(place.ThumbFile.empty());

  struct Case {
    std::string category;
    std::vector<std::string> want;
  };
  // The full lists title case places and things too. The last three ids match no category: the
  // first differs in case, the second is a heading, the third is empty.
  const std::vector<Case> cases = {
      {"location", {fmt::format("Lisbon 2 builtin:labelid:{}", lisbon)}},
      {"text", {fmt::format("Hello World 1 builtin:labelid:{}", hello)}},
      {"things", {fmt::format("Old Tree 1 builtin:labelid:{}", tree)}},
      {"years", {fmt::format("2021 1 builtin:labelid:{}", y2021), fmt::format("2019 1 builtin:labelid:{}", y2019)}},
      {"person", {fmt::format("Ada 2 builtin:person:{}", ada), fmt::format("Bob 1 builtin:person:{}", bob)}},
      {"Location", {}},
      {"People", {}},
      {"", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.category);
    auto got = core_->GetSearchSamples(CoreContext(), c.category);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(Samples(*got), c.want);
  }
}

// An apostrophe starts a new word, but an underscore or a digit doesn't. Capitals inside a word
// are kept, and letters beyond ASCII are raised too.
TEST(TitleCase, Words) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"lisbon", "Lisbon"},         {"old tree", "Old Tree"},       {"rock'n'roll", "Rock'N'Roll"},
      {"snake_case word", "Snake_case Word"}, {"2021er jahr", "2021er Jahr"}, {"über zürich", "Über Zürich"},
      {"McDonald", "McDonald"},     {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(TitleCase(in), want) << in;
}

TEST_F(SearchCategoriesTest, PersonOperations) {
  CoreContext ctx;
  struct Case {
    const char* name;
    std::function<utils::Error()> op;
    // Calls the service must have received; an empty list means that the core stopped before
    // reaching it.
    std::vector<std::string> calls;
    std::string error;
    utils::Error fail = {};  // what the service answers
  };
  const utils::Error boom = utils::NewError("boom");
  // The error for face 0 comes from the double, as no failure is set for that case and the call is
  // still recorded.
  const std::vector<Case> cases = {
      {"rename", [&] { return core_->RenamePerson(ctx, 3, "Ada"); }, {"RenameClusters Ada 3"}, ""},
      {"rename failing", [&] { return core_->RenamePerson(ctx, 3, "Ada"); }, {"RenameClusters Ada 3"}, "boom", boom},
      {"merge", [&] { return core_->MergePersons(ctx, "4|||5|||6"); }, {"MergeClustersMultiple 4,5,6"}, ""},
      {"merge with a bad part", [&] { return core_->MergePersons(ctx, "4|||x"); }, {},
       "invalid source id x: parsing \"x\": invalid syntax"},
      {"merge nothing", [&] { return core_->MergePersons(ctx, ""); }, {}, "invalid source id : parsing \"\": invalid syntax"},
      {"move a face", [&] { return core_->MoveFaceToPerson(ctx, 11, 3); }, {"MoveFaceToCluster 11 3"}, ""},
      {"remove a face", [&] { return core_->RemoveFaceFromPerson(ctx, 11, 3); }, {"RemoveFaceFromCluster 11 3"}, ""},
      {"thumbnail", [&] { return core_->SetFaceThumbnail(ctx, 3, 11); }, {"SetThumbnail 3 11"}, ""},
      {"thumbnail face 0", [&] { return core_->SetFaceThumbnail(ctx, 3, 0); }, {"SetThumbnail 3 0"},
       "could not set face thumbnail for person 3: faceId cannot be 0"},
      {"hide", [&] { return core_->SetPersonHidden(ctx, 3, true); }, {"SetClusterHidden 3 true"}, ""},
      {"hide failing", [&] { return core_->SetPersonHidden(ctx, 3, true); }, {"SetClusterHidden 3 true"},
       "could not set person 3 hidden state to true: boom", boom},
      {"faces failing", [&] { return utils::ErrorOf(core_->GetFacesForMedium(ctx, 9)); }, {"GetFacesForMedium 9"},
       "could not get faces for medium 9: boom", boom},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clusters_->Fail(c.fail);
    // Drops calls left from before, so the next Take holds only those of this case.
    clusters_->Take();
    EXPECT_EQ(c.op().message(), c.error);
    EXPECT_EQ(clusters_->Take(), c.calls);
  }
  // The last case left the double failing, which would break the successful call below.
  clusters_->Fail({});
  auto faces = core_->GetFacesForMedium(ctx, 9);
  ASSERT_TRUE(faces);
  ASSERT_EQ(faces->Size(), 2);
  EXPECT_EQ(faces->items()[0].PersonId, 3);
  EXPECT_EQ(faces->items()[0].PersonName, "Ada");
  EXPECT_EQ(faces->items()[1].PersonId, std::nullopt);
}

// Clearing the repository removes the login. Edits of persons and the face thumbnail prefix the
// error, while the two search calls return it bare and log a warning each.
TEST_F(SearchCategoriesTest, EverythingNeedsALogin) {
  ASSERT_FALSE(repo().Clear(Bg()));
  CoreContext ctx;
  const std::string refused = "not logged in: requires logged in account";
  EXPECT_EQ(core_->RenamePerson(ctx, 1, "x").message(), refused);
  EXPECT_EQ(core_->MergePersons(ctx, "1|||2").message(), refused);
  EXPECT_EQ(core_->MoveFaceToPerson(ctx, 1, 2).message(), refused);
  EXPECT_EQ(core_->RemoveFaceFromPerson(ctx, 1, 2).message(), refused);
  EXPECT_EQ(utils::ErrorOf(core_->GetFacesForMedium(ctx, 1)).message(), refused);
  EXPECT_EQ(utils::ErrorOf(core_->GetFaceThumbnail(ctx, 1, true)).message(), refused);
  EXPECT_EQ(core_->SetFaceThumbnail(ctx, 1, 2).message(), refused);
  EXPECT_EQ(core_->SetPersonHidden(ctx, 1, true).message(), refused);
  // None of the refused edits may have reached the service.
  EXPECT_TRUE(clusters_->Take().empty());
  EXPECT_EQ(utils::ErrorOf(core_->GetSearchCategories(ctx)).message(), "requires logged in account");
  EXPECT_EQ(utils::ErrorOf(core_->GetSearchSamples(ctx, "years")).message(), "requires logged in account");
  EXPECT_EQ(Count(utils::kLevelWarn, "getSearchCategories"), 1);
  EXPECT_EQ(Count(utils::kLevelWarn, "getSearchSamples"), 1);
}

// The login is still there, so it is the second check that answers.
TEST_F(SearchCategoriesTest, WithoutAClusterServicePersonOperationsAreRefused) {
  LibraryTestAccess::SetClusterService(*core_, nullptr);
  EXPECT_EQ(core_->RenamePerson(CoreContext(), 1, "x").message(), kErrNoClusterService);
}

// Only the start of the message is compared, since the rest comes from the thumbnail provider.
TEST_F(SearchCategoriesTest, FaceThumbnailOfAnUnknownFace) {
  auto path = core_->GetFaceThumbnail(CoreContext(), 424242, true);
  ASSERT_FALSE(path);
  EXPECT_TRUE(path.error().message().starts_with("could not get thumbnail for face 424242: ")) << path.error().message();
}

}  // namespace
}  // namespace vantorelm::core::testing
