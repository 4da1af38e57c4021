/*
 * Checks album and folder handling through the public calls of the core, with the repository used
 * directly to set up states those calls do not offer. Tests create albums by full name, act on
 * them, then compare listings, stored names, covers, error messages, log counts and observer
 * events. Folder trees are compared as lines of text, so that a case can state its whole expected
 * listing. Observer events collect until they are taken, which is why several tests take and drop
 * them before the step they examine.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "core/pkg/core/library_fixture_test.h"

namespace vantorelm::core::testing {
namespace {

// A null list reads as empty, so a comparison with an empty vector does not tell the two apart;
// where null itself matters a test checks the pointer.
std::vector<int64_t> IdsOf(const std::shared_ptr<IDList>& list) {
  std::vector<int64_t> out;
  if (!list) return out;
  for (int64_t i = 0; i < list->Size(); ++i) out.push_back(list->Get(i));
  return out;
}

// One listing row as text: "folder <name> <path> <count>" or
// "album <display> <full name> <count>"; folder rows sorted, as their order is
// not defined, album rows in the order given.
std::vector<std::string> Describe(const FolderTreeItemList& list) {
  std::vector<std::string> folders, albums;
  for (const auto& item : list.items()) {
    if (item.IsFolder) {
      folders.push_back(fmt::format("folder {} {} {}", item.FolderName, item.FolderPath, item.ItemCount));
    } else {
      // Reads the full name through the nested Collection, which GetCollectionsAtPath sets on the
      // rows that are not folders.
      albums.push_back(fmt::format("album {} {} {}", item.DisplayName, item.Collection->FullName, item.ItemCount));
    }
  }
  std::sort(folders.begin(), folders.end());
  folders.insert(folders.end(), albums.begin(), albums.end());
  return folders;
}

// Adds shorthands for albums and memberships to the library fixture, from which core_, repo() and
// the recorded observer events are inherited.
class CollectionTest : public LibraryTest {
 protected:
  int64_t Album(const std::string& full_name) {
    auto c = core_->CreateCollection(full_name);
    // An EXPECT and not an ASSERT, because a fatal assertion can be used only in a function
    // returning void. On failure the test runs on with id 0.
    EXPECT_TRUE(c) << c.error().message();
    return c ? c->Id : 0;
  }
  void AddTo(int64_t album, std::vector<int64_t> ids) {
    coreIdList list(std::move(ids));
    // An Error converts to true when it holds a failure, hence ASSERT_FALSE for success here and
    // throughout. The assertion leaves this helper alone; the calling test continues.
    ASSERT_FALSE(core_->AddToCollection(album, list));
  }
  std::vector<std::string> Names() {
    auto all = core_->GetCollections();
    EXPECT_TRUE(all) << all.error().message();
    std::vector<std::string> out;
    if (all) {
      for (const auto& c : all->items()) out.push_back(c.FullName);
    }
    // Sorted so that expectations do not depend on the order in which the repository returns the
    // rows.
    std::sort(out.begin(), out.end());
    return out;
  }
};

// Each case starts from its own albums, optionally rewrites a folder, then
// lists one path.
TEST_F(CollectionTest, FolderTreeListingAndRewrites) {
  // albums are created in order, rewrite is applied if set, then path is listed and compared with
  // want. want_names covers what a listing of one path cannot show, such as placeholders and
  // albums in other folders.
  struct Case {
    const char* name;
    std::vector<std::string> albums;
    std::function<utils::Error(VantorelmCore&)> rewrite;  // none: list only
    std::string path;
    std::vector<std::string> want;
    std::vector<std::string> want_names = {};  // every live album afterwards, sorted; {} skips
  };
  // Several cases include a neighbour that shares the leading text but not the separator, such as
  // "Trips|||20245" beside "Trips|||2024" or "Tripsy" beside "Trips"; it must come through a
  // rename or delete unchanged. The first rename case also has an album named exactly like the
  // folder, which moves with it.
  const std::vector<Case> cases = {
      {"a placeholder makes an empty folder", {"Trips|||"}, nullptr, "", {"folder Trips Trips 0"}},
      {"a nested placeholder", {"Trips|||2024|||"}, nullptr, "Trips", {"folder 2024 Trips|||2024 0"}},
      {"a leading separator is stripped once", {"|||Crete", "||||||a"}, nullptr, "", {"album a ||||||a 0", "album Crete |||Crete 0"}},
      {"empty parts are skipped", {"a||||||b"}, nullptr, "a", {"album b a||||||b 0"}},
      {"an album without an own name is not listed", {"x|||"}, nullptr, "x", {}},
      {"a path naming no folder", {"Trips|||Crete"}, nullptr, "Nowhere", {}},
      {"albums and folders side by side", {"Trips|||Crete", "Trips|||2024|||Rome", "Top"}, nullptr, "Trips",
       {"folder 2024 Trips|||2024 0", "album Crete Trips|||Crete 0"}},
      {"rename the last folder of a path",
       {"Trips|||2024", "Trips|||2024|||", "Trips|||2024|||Crete", "Trips|||20245"},
       [](VantorelmCore& c) { return c.RenameFolder("Trips|||2024", "2025"); }, "Trips",
       {"folder 2025 Trips|||2025 0", "album 20245 Trips|||20245 0", "album 2025 Trips|||2025 0"},
       {"Trips|||20245", "Trips|||2025", "Trips|||2025|||", "Trips|||2025|||Crete"}},
      {"rename a top-level folder", {"Trips|||Crete", "Tripsy"},
       [](VantorelmCore& c) { return c.RenameFolder("Trips", "Travel"); }, "", {"folder Travel Travel 0", "album Tripsy Tripsy 0"},
       {"Travel|||Crete", "Tripsy"}},
      {"move a folder below another", {"Trips|||Crete", "Trips|||2024|||Rome", "Old|||"},
       [](VantorelmCore& c) { return c.MoveFolder("Trips", "Old|||Trips"); }, "Old", {"folder Trips Old|||Trips 0"},
       {"Old|||", "Old|||Trips|||2024|||Rome", "Old|||Trips|||Crete"}},
      {"move a folder to the top level", {"A|||B|||C", "A|||D"},
       [](VantorelmCore& c) { return c.MoveFolder("A|||B", ""); }, "", {"folder A A 0", "album C |||C 0"},
       {"A|||D", "|||C"}},
      {"delete a folder with everything below", {"Trips|||Crete", "Trips|||2024|||", "Tripsy"},
       [](VantorelmCore& c) { return c.DeleteFolder("Trips"); }, "", {"album Tripsy Tripsy 0"}, {"Tripsy"}},
      {"rename refuses the top level", {"Trips|||Crete"},
       [](VantorelmCore& c) {
         auto err = c.RenameFolder("", "x");
         // The refusal is checked in here, and an empty Error is returned so that the success
         // check in the loop passes. The unchanged listing and names then show that nothing was
         // rewritten.
         EXPECT_EQ(err.message(), "invalid folder path");
         return utils::Error();
       },
       "", {"folder Trips Trips 0"}, {"Trips|||Crete"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // Clears out what the previous case left, since all cases run against the same library.
      auto all = core_->GetCollections();
      ASSERT_TRUE(all);
      for (const auto& a : all->items()) ASSERT_FALSE(repo().DeleteLocalCollection(Bg(), db::CollectionId(a.Id)));
    }
    for (const auto& name : c.albums) Album(name);
    // Must run between creating the albums and listing them; a null function means that the case
    // tests the listing alone.
    if (c.rewrite) ASSERT_FALSE(c.rewrite(*core_));
    auto listed = core_->GetCollectionsAtPath(c.path);
    ASSERT_TRUE(listed) << listed.error().message();
    EXPECT_EQ(Describe(*listed), c.want);
    // An empty want_names means not checked, so a case cannot use it to state that no album is
    // left.
    if (!c.want_names.empty()) EXPECT_EQ(Names(), c.want_names);
  }
}

TEST_F(CollectionTest, MovedToTheTopLevelTheOwnNameStaysReadable) {
  // The stored name keeps its leading separator, which the tree strips.
  const int64_t id = Album("A|||B|||C");
  // Cutting "A|||B" off "A|||B|||C" leaves "|||C", as the new path adds nothing in front.
  ASSERT_FALSE(core_->MoveFolder("A|||B", ""));
  auto c = core_->GetCollection(id);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->FullName, "|||C");
  EXPECT_EQ(c->Name, "C");
}

TEST_F(CollectionTest, RewritesTellTheObserversPerAlbum) {
  const int64_t a = Album("Trips|||Crete");
  const int64_t b = Album("Trips|||2024|||");
  Album("Other");
  // Drops the events from creating the three albums, so that what follows holds the rewrite's
  // events alone.
  collections_.Take();
  ASSERT_FALSE(core_->MoveFolder("Trips", "Old|||Trips"));
  auto events = collections_.Take();
  // Rewrites go through the albums in repository order, which the test does not rely on.
  std::sort(events.begin(), events.end());
  EXPECT_EQ(events, (std::vector<std::string>{fmt::format("updated {}", a), fmt::format("updated {}", b)}));
  // The move put both albums below Old, so deleting Old reaches them although no album of that
  // name was ever created. The album Other must cause no event in either step.
  ASSERT_FALSE(core_->DeleteFolder("Old"));
  events = collections_.Take();
  std::sort(events.begin(), events.end());
  EXPECT_EQ(events, (std::vector<std::string>{fmt::format("deleted {}", a), fmt::format("deleted {}", b)}));
}

TEST_F(CollectionTest, FolderCountsAndCovers) {
  // Top: folder F with albums F|||a (2 items), F|||b (1 item) and a subfolder
  // F|||s with one album (3 items).
  const int64_t fa = Album("F|||a");
  const int64_t fb = Album("F|||b");
  const int64_t fs = Album("F|||s|||deep");
  std::vector<int64_t> m;
  // Six media, the last argument rising by one from one to the next.
  for (int i = 0; i < 6; ++i) m.push_back(Remote(std::to_string(7000 + i), 0, 1600000000 + i));
  AddTo(fa, {m[0], m[1]});
  AddTo(fb, {m[2]});
  AddTo(fs, {m[3], m[4], m[5]});
  auto top = core_->GetCollectionsAtPath("");
  ASSERT_TRUE(top);
  // The three albums all lie below F, so the top level shows a single row.
  ASSERT_EQ(top->Size(), 1);
  const FolderTreeItem& folder = top->items()[0];
  // 2 + 1 from the folder's own albums and 3 from the album in its subfolder.
  EXPECT_EQ(folder.ItemCount, 6);
  // One per own album (its explicit cover: the first id added), then one per subfolder.
  const auto covers = IdsOf(folder.CoverMediaIds);
  ASSERT_EQ(covers.size(), 3u);
  // The first two covers come from F|||a and F|||b in whichever order the repository lists them,
  // hence the comparison as a set.
  EXPECT_EQ(std::set<int64_t>(covers.begin(), covers.begin() + 2), (std::set<int64_t>{m[0], m[2]}));
  // The subfolder gives one cover and comes after the own albums. It is m[3], the first id added
  // to the album deep and so its explicit cover.
  EXPECT_EQ(covers[2], m[3]);
  // Album rows carry their own covers and no folder fields.
  auto inside = core_->GetCollectionsAtPath("F");
  ASSERT_TRUE(inside);
  for (const auto& item : inside->items()) {
    if (item.IsFolder) continue;
    EXPECT_TRUE(item.FolderName.empty());
    EXPECT_TRUE(item.FolderPath.empty());
    // Null and not merely empty: the listing sets this field on folder rows, while an album's
    // covers are in its Collection.
    EXPECT_EQ(item.CoverMediaIds, nullptr);
    ASSERT_TRUE(item.Collection);
    EXPECT_EQ(item.CollectionId, item.Collection->Id);
    EXPECT_FALSE(IdsOf(item.Collection->CoverMediaIds).empty());
  }
}

TEST_F(CollectionTest, CoverRules) {
  const int64_t album = Album("Covers");
  std::vector<int64_t> m;
  for (int i = 0; i < 6; ++i) m.push_back(Remote(std::to_string(7100 + i)));
  // m[0] becomes the explicit cover; m[5] has the newest membership.
  AddTo(album, m);
  // Gives the memberships fixed, rising times, so that newest first means m[5], m[4], m[3] and so
  // on, whatever order the additions were stored in.
  for (int i = 0; i < 6; ++i) {
    ASSERT_FALSE(repo().SetCollectionMediaRemoteInfo(Bg(), db::CollectionId(album), db::MediaId(m[i]),
                                                     utils::Time::Unix(1600000000 + i), 0, 0));
  }
  auto one = core_->GetCollection(album);
  ASSERT_TRUE(one) << one.error().message();
  auto list = core_->GetCollections();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->Size(), 1);
  // The cover is not among the four newest: the list has four ids, the single album five.
  EXPECT_EQ(IdsOf(list->items()[0].CoverMediaIds), (std::vector<int64_t>{m[0], m[5], m[4], m[3]}));
  // The four newest are m[5] to m[2]; none of them is the explicit cover m[0], so all four follow
  // it.
  EXPECT_EQ(IdsOf(one->CoverMediaIds), (std::vector<int64_t>{m[0], m[5], m[4], m[3], m[2]}));
  EXPECT_EQ(one->ItemCount, 6);

  // A hidden or trashed member leaves list covers but not the single album's.
  ASSERT_FALSE(core_->HideItem(m[5]));
  ASSERT_FALSE(core_->TrashItem(m[4]));
  list = core_->GetCollections();
  ASSERT_TRUE(list);
  // With m[5] and m[4] gone from the candidates, the three places after the cover go to m[3], m[2]
  // and m[1].
  EXPECT_EQ(IdsOf(list->items()[0].CoverMediaIds), (std::vector<int64_t>{m[0], m[3], m[2], m[1]}));
  one = core_->GetCollection(album);
  ASSERT_TRUE(one);
  // Unchanged from before the hiding and trashing: the query for one album still returns both
  // media.
  EXPECT_EQ(IdsOf(one->CoverMediaIds), (std::vector<int64_t>{m[0], m[5], m[4], m[3], m[2]}));
  EXPECT_EQ(one->ItemCount, 5);  // the trashed member no longer counts, the hidden one does
}

TEST_F(CollectionTest, AddAndRemoveMedia) {
  const int64_t album = Album("Members");
  const int64_t a = Remote("7201");
  const int64_t b = Remote("7202");
  const int64_t c = Remote("7203");
  // Drops the event from creating the album.
  collections_.Take();

  AddTo(album, {a, b});
  // The album had no cover, so after both additions the first id of the list becomes its cover;
  // that is where the closing update comes from.
  EXPECT_EQ(collections_.Take(), (std::vector<std::string>{fmt::format("added {} {}", album, a),
                                                           fmt::format("added {} {}", album, b),
                                                           fmt::format("updated {}", album)}));
  EXPECT_EQ(IdsOf(core_->GetCollection(album)->CoverMediaIds).front(), a);

  // Already a live member: a warning and no event.
  AddTo(album, {a});
  EXPECT_TRUE(collections_.Take().empty());
  EXPECT_EQ(Count(utils::kLevelWarn, "media is already part of the album"), 1);

  // Removing the cover selects the member with the newest membership.
  AddTo(album, {c});
  // The album has its cover by now, so just the addition of c is pending, and it is dropped here.
  collections_.Take();
  coreIdList cover({a});
  ASSERT_FALSE(core_->RemoveFromCollection(album, cover));
  // The update after the removal reports the newly chosen cover.
  EXPECT_EQ(collections_.Take(), (std::vector<std::string>{fmt::format("removed {} {}", album, a),
                                                           fmt::format("updated {}", album)}));
  const int64_t new_cover = IdsOf(core_->GetCollection(album)->CoverMediaIds).front();
  // This test sets no membership times, so either remaining member is accepted as the newest.
  EXPECT_TRUE(new_cover == b || new_cover == c) << new_cover;

  // A removed membership is revived by adding it again.
  AddTo(album, {a});
  // The membership of a still exists in its removed state and is switched back. There is no update
  // event, since the album already has a cover and a does not take it over.
  EXPECT_EQ(collections_.Take(), std::vector<std::string>{fmt::format("added {} {}", album, a)});

  // The last member going leaves the cover recorded.
  const int64_t lonely = Album("Lonely");
  AddTo(lonely, {a});
  coreIdList only({a});
  ASSERT_FALSE(core_->RemoveFromCollection(lonely, only));
  // No member is left to take over, so RemoveFromCollection returns before it changes the cover,
  // and the removed medium is still shown.
  EXPECT_EQ(IdsOf(core_->GetCollection(lonely)->CoverMediaIds), std::vector<int64_t>{a});
}

TEST_F(CollectionTest, ErrorsAndRefusals) {
  const int64_t album = Album("Plain");
  const int64_t m = Remote("7301");
  coreIdList one({m});
  coreIdList none;
  ASSERT_TRUE(repo().InsertUser(Bg(), 555, "Other", "Owner"));
  // The 0 after the owner id 555 is the permission that makes this share read-only; RecordMapping
  // passes 1 in that place and gets a writable one.
  auto ro = repo().InsertReceivedShare(Bg(), "Theirs", "8001", "share-1", std::nullopt, crypto::ByteString(32, 5),
                                       utils::Time::Unix(1600000000), 1, false, 555, 0, std::nullopt);
  ASSERT_TRUE(ro) << ro.error().message();
  // op runs one call and yields its error; for calls that return a Result, ErrorOf takes the error
  // out of it. An empty want stands for success.
  struct Case {
    const char* name;
    std::function<utils::Error()> op;
    std::string want;
  };
  // The id 99999 is far above the few albums created here, so it names none. The medium m is never
  // added to Plain, which is what the cover case needs.
  const std::vector<Case> cases = {
      {"empty album name", [&] { return utils::ErrorOf(core_->CreateCollection("")); },
       "collection name cannot be empty"},
      {"delete unknown", [&] { return core_->DeleteCollection(99999); }, "collection not found: 99999"},
      {"add to unknown", [&] { return core_->AddToCollection(99999, one); }, "collection not found: 99999"},
      {"remove from unknown", [&] { return core_->RemoveFromCollection(99999, one); }, "collection not found: 99999"},
      {"move unknown", [&] { return core_->MoveCollection(99999, "x"); }, "collection not found: 99999"},
      {"get unknown", [&] { return utils::ErrorOf(core_->GetCollection(99999)); },
       "could not find collection with id: 99999"},
      {"add to read-only share", [&] { return core_->AddToCollection(ro->ID, one); },
       fmt::format("cannot add media to read-only collection: {}", ro->ID)},
      {"remove from read-only share", [&] { return core_->RemoveFromCollection(ro->ID, one); },
       "cannot remove media from read-only"},
      {"cover not a member", [&] { return core_->SetCollectionCover(album, m); },
       fmt::format("item is not part of the collection: {}", album)},
      {"rename a received share", [&] { return core_->SetCollectionTitle(ro->ID, "Mine"); },
       "cannot rename received share"},
      {"empty id list is only a warning", [&] { return core_->AddToCollection(album, none); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.op().message(), c.want);
  }
  // The refusals and the empty list must leave one log entry each: a warning for the empty list,
  // an error for the removal from the read-only share.
  EXPECT_EQ(Count(utils::kLevelWarn, "adding media to collection with invalid id-list"), 1);
  EXPECT_EQ(Count(utils::kLevelError, "cannot remove media from read-only"), 1);
  // Shows that the refused calls changed no name: there is no album without a name, and the share
  // is still Theirs and not Mine.
  EXPECT_EQ(Names(), (std::vector<std::string>{"Plain", "Theirs"}));
}

TEST_F(CollectionTest, RecordMapping) {
  ASSERT_TRUE(repo().InsertUser(Bg(), 555, "Ada", "Lovelace"));
  // A share inside a folder, owned by user 555, with permission 1 and a link, so that one row
  // covers name splitting, owner, write access and link.
  auto share = repo().InsertReceivedShare(Bg(), "Trips|||Shared", "8101", "share-2", std::nullopt,
                                          crypto::ByteString(32, 5), utils::Time::Unix(1600000000, 0, 3600), 1,
                                          false, 555, 1, std::string("https://link#pw"));
  ASSERT_TRUE(share) << share.error().message();
  auto created = core_->CreateCollectionWithTimestamp("Trips|||Crete", utils::Time::Unix(1500000000));
  ASSERT_TRUE(created);
  EXPECT_EQ(created->Name, "Crete");
  EXPECT_EQ(created->FullName, "Trips|||Crete");
  // The given time, 1500000000 seconds after the epoch, written in RFC 3339 form.
  EXPECT_EQ(created->UpdatedAt, "2017-07-14T02:40:00Z");
  EXPECT_EQ(IdsOf(created->CoverMediaIds), std::vector<int64_t>{});
  EXPECT_EQ(core_->CollectionQuery(created->Id), fmt::format("builtin:collection:{}", created->Id));

  auto got = core_->GetCollection(share->ID);
  ASSERT_TRUE(got);
  // The own name is the text after the last separator of "Trips|||Shared".
  EXPECT_EQ(got->Name, "Shared");
  EXPECT_TRUE(got->IsReceivedShare);
  EXPECT_FALSE(got->ReadOnly);
  // The owner's names come from the user inserted at the start, joined to the album by id 555.
  ASSERT_TRUE(got->CreatedBy);
  EXPECT_EQ(got->CreatedBy->Id, 555);
  EXPECT_EQ(got->CreatedBy->FirstName, "Ada");
  EXPECT_EQ(got->ShareLink, "https://link#pw");
  // Lists carry no share link.
  auto writable = core_->GetWriteableCollections();
  ASSERT_TRUE(writable);
  // Both count as writable: the album created locally and the share with permission 1.
  ASSERT_EQ(writable->Size(), 2);
  for (const auto& c : writable->items()) EXPECT_TRUE(c.ShareLink.empty());

  // Moving the album to the top level keeps its own name only.
  ASSERT_FALSE(core_->MoveCollection(created->Id, ""));
  // No separator remains in front, unlike after MoveFolder to an empty path.
  EXPECT_EQ(core_->GetCollection(created->Id)->FullName, "Crete");
  ASSERT_FALSE(core_->SetCollectionTitle(created->Id, "Kreta"));
  EXPECT_EQ(core_->GetCollection(created->Id)->FullName, "Kreta");

  // Bulk creation skips names a live album has, and tells nobody.
  collections_.Take();
  ASSERT_FALSE(core_->InsertNewCollections({{"Kreta", utils::Time::Unix(1)}, {"New|||One", utils::Time::Unix(2)}}));
  EXPECT_TRUE(collections_.Take().empty());
  // Kreta appears once although it was passed in again, and the new album in a folder was added
  // beside it.
  EXPECT_EQ(Names(), (std::vector<std::string>{"Kreta", "New|||One", "Trips|||Shared"}));
}

}  // namespace
}  // namespace vantorelm::core::testing
