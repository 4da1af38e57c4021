/*
 * Runs the search service against a test library database: labels and faces are written straight
 * through the repository, then queries go through Search, Autocomplete and ResetIndex. The fixture
 * builds an index service with no indexers, so the labels present are those that a test links
 * itself. Expected results are exact and ordered, which makes the order of hits part of what is
 * checked.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/pkg/search/fixture_test.h"
#include "core/pkg/search/index_service.h"

namespace vantorelm::search {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::Bg;

class SearchServiceTest : public testing::SearchLibraryTest {
 protected:
  void SetUp() override {
    // The base fixture goes first, because the two services below are built from members that it
    // provides.
    SearchLibraryTest::SetUp();
    index_ = std::make_unique<IndexService>(*repo_, service_logger_, std::vector<IndexerPtr>{}, *translations_, 2);
    search_ = NewSearchService(*repo_, service_logger_, *index_);
  }
  // A fatal assertion leaves only this helper, not the test that called it, so a failed insert
  // also shows up as a wrong result further down.
  void Link(int64_t media_id, int64_t language, int64_t type, const std::string& text, int64_t order = 0) {
    auto l = repo_->InsertSearchLabel(Bg(), language, type, text, order, true);
    ASSERT_TRUE(l) << l.error().message();
    ASSERT_FALSE(repo_->InsertSearchLabelMedia(Bg(), l->ID, media_id));
  }
  std::vector<int64_t> Found(const std::string& query) {
    std::vector<int64_t> ids;
    for (const auto& m : search_->Search(Bg(), query)) ids.push_back(m.ID);
    return ids;
  }
  // A named person with one face on a new visible medium per count.
  int64_t Person(const std::string& name, int media) {
    // EXPECT is used here because a fatal assertion does not compile in a function that returns a
    // value.
    auto c = repo_->InsertCluster(Bg(), name);
    EXPECT_TRUE(c) << c.error().message();
    for (int i = 0; i < media; ++i) {
      const int64_t m = Add({});
      // The face ids come from next_face_, which runs on across calls, so several persons in one
      // test do not collide.
      Exec("INSERT INTO face_embeddings (id, media_id, embedding, model, representation, topleft_x, topleft_y, "
           "width, height, cluster_id, core, dirty, state) VALUES (?, ?, zeroblob(512), 1, 'orig', 0.0, 0.0, 0.5, 0.5, "
           "?, 0, 1, 0)",
           {next_face_++, m, c->ID});
    }
    return c->ID;
  }
  // Members are destroyed in reverse order, so search_ goes before the index service it was built
  // with.
  std::unique_ptr<IndexService> index_;
  std::unique_ptr<SearchService> search_;
  int64_t next_face_ = 1;
};

TEST_F(SearchServiceTest, TrimsAndMatchesAsciiCaseInsensitively) {
  const int64_t older = Add({.ts = "2020-05-01 10:00:00+00:00"});
  const int64_t newer = Add({.ts = "2023-05-01 10:00:00+02:00"});
  const int64_t trashed = Add({.state = 2, .ts = "2021-05-01 10:00:00+00:00"});
  Link(older, 0, kLabelTypePlace, "Berlin");
  Link(newer, 1, kLabelTypeKeyword, "East Berlin wall");
  Link(trashed, 2, kLabelTypePlace, "Berlin");
  Link(Add({.hidden = 1}), 0, kLabelTypePlace, "Berlin");
  Link(Add({.state = 3}), 0, kLabelTypePlace, "Berlin");
  Link(Add({}), 0, kLabelTypePlace, "München");

  // Hits come newest first: 2023, 2021, 2020. State 2 is still found, while the hidden medium and
  // the one in state 3 are not.
  EXPECT_THAT(Found("  berlin \t"), ElementsAre(newer, trashed, older));
  EXPECT_THAT(Found("BERLIN"), ElementsAre(newer, trashed, older));
  EXPECT_THAT(Found("   "), IsEmpty());
  EXPECT_THAT(Found(""), IsEmpty());
  // Only ASCII letters fold: "ü" does not find "Ü".
  EXPECT_THAT(Found("MÜNCHEN"), IsEmpty());
  EXPECT_EQ(Found("münchen").size(), 1u);
}

TEST_F(SearchServiceTest, PlaceholdersAreNeverFound) {
  Link(Add({}), 1, kLabelTypeKeyword, "");
  EXPECT_THAT(Found(" "), IsEmpty());
  EXPECT_THAT(search_->Autocomplete(Bg(), " "), IsEmpty());
}

TEST_F(SearchServiceTest, AutocompleteListsLabelsThenAtMostFivePersons) {
  const int64_t m = Add({});
  Link(m, 1, kLabelTypePlace, "Annaberg", 5);
  Link(m, 0, kLabelTypeKeyword, "Hannah", 1);
  Link(m, 2, kLabelTypePlace, "Annaburg", 0);  // German: not for an English user
  Link(m, 1, kLabelTypeDate, "January", 2);
  std::vector<int64_t> persons;
  // Person i gets i faces, so the six differ in count and their order is certain.
  for (int i = 1; i <= 6; ++i) persons.push_back(Person("Anna " + std::to_string(i), i));
  // Nine faces would put this person and the next ahead of every Anna if either were let in.
  Person("Unnamed", 9);
  Person("Joanna", 9);  // contains the query but does not start with it

  auto entries = search_->Autocomplete(Bg(), " ann ");
  std::vector<AutoComplete> want = {
      {kLabelTypeKeyword, "Hannah", "Hannah"},
      {kLabelTypePlace, "Annaberg", "Annaberg"},
  };
  // The most faces come first, and the limit of five drops "Anna 1". Person i sits at index i - 1.
  for (int i = 6; i >= 2; --i) {
    want.push_back({kLabelTypePerson, "Anna " + std::to_string(i),
                    "builtin:person:" + std::to_string(persons[static_cast<size_t>(i - 1)])});
  }
  EXPECT_EQ(entries, want);

  // Persons still named as the translation of "Unnamed" are left out.
  auto unnamed = search_->Autocomplete(Bg(), "Unn");
  EXPECT_THAT(unnamed, IsEmpty());
  EXPECT_THAT(search_->Autocomplete(Bg(), "\t"), IsEmpty());
}

TEST_F(SearchServiceTest, ResetIndexDropsLabelsAndLinks) {
  const int64_t m = Add({});
  Link(m, 0, kLabelTypePlace, "Berlin");
  ASSERT_FALSE(repo_->SetSetting(Bg(), "remoteSearchLabelCursor", "abc"));
  ASSERT_FALSE(search_->ResetIndex(Bg()));
  EXPECT_EQ(Int("SELECT COUNT(*) FROM search_label"), 0);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM search_label_media"), 0);
  EXPECT_FALSE(repo_->GetSetting(Bg(), "remoteSearchLabelCursor").value().has_value());
  // With its links gone, the medium is due for place labels again.
  EXPECT_THAT(Backlog(kLabelTypePlace), ElementsAre(m));
}

}  // namespace
}  // namespace vantorelm::search
