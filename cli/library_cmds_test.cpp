// Black-box runs of `index`, `cluster`, `export` and `takeout` against the
// fake service program, starting from one logged-in state made once for the
// suite, and the App's Takeout progress line.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <optional>

#include "cli/cli_sync_util.h"
#include "cli/cmd/root.h"

namespace vantorelm::cli::testing {
namespace {

using ::testing::ElementsAre;

constexpr const char* kSyncStart = "Starting sync with vantorelm-server ^°^\n";
constexpr const char* kSyncFinish = "Finished sync with vantorelm-server ^°^\n";



std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Every test starts from a copy of one data folder that logged in once
// (logins stretch the password a million rounds), with a fake of its own over
// a copy of the seeded account.
class LibraryCmdsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    seed_ = new TempDir();
    FakeProcess fake(seed_->path / "fake");
    if (!fake.ready()) return;
    LoginThroughForm(seed_->path, seed_->path / "data");
    seeded_ = !::testing::Test::HasFatalFailure();
  }
  static void TearDownTestSuite() {
    delete seed_;
    seed_ = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(seeded_) << "the suite's login did not succeed";
    fs::copy(seed_->path / "data", Data(), fs::copy_options::recursive);
    fs::create_directories(FakeState());
    fs::copy_file(seed_->path / "fake" / "account.json", FakeState() / "account.json");
    fake_.emplace(FakeState());
    ASSERT_TRUE(fake_->ready()) << "fake service did not start on port 8383";
  }

  fs::path Data() const { return work_.path / "data"; }
  fs::path Library() const { return Data() / "data.sqlite"; }
  fs::path FakeState() const { return work_.path / "fake"; }

  // `count` photos taken in and uploaded by `sync`.
  void UploadPhotos(int count) {
    const fs::path photos = work_.path / "photos";
    ASSERT_TRUE(MakePhotos(photos, count));
    CliRun added = RunCli(work_.path, {"add", "--dir", photos.string()});
    ASSERT_EQ(added.status, 0) << added.err;
    CliRun sync = RunCli(work_.path, {"sync"});
    ASSERT_EQ(sync.status, 0) << sync.out << sync.err;
    ASSERT_EQ(MediaStates(Library()), (std::map<int, int>{{1, count}})) << sync.out << sync.err;
  }

  static inline TempDir* seed_ = nullptr;
  static inline bool seeded_ = false;
  TempDir work_;
  std::optional<FakeProcess> fake_;
};

// The lines of the program's own, without log records.
std::vector<std::string> OwnLines(const std::string& out) {
  std::vector<std::string> lines;
  for (std::string& line : Lines(out)) {
    if (!line.starts_with("time=")) lines.push_back(std::move(line));
  }
  return lines;
}

const std::vector<std::string> kIndexRun = {
    "Starting indexing ^°^",
    "Index state changed:  Preparing time travel 0",
    "Index state changed:  Search for locations 0",
    "Index state changed:  indexing_keyword 0",
    "Index state changed:  indexing_camera 0",
    "Index state changed:  Finding friendly faces 2",
    "Index state changed:   0",
    "Finished indexing ^°^",
};

constexpr const char* kRefuseClusterChanges =
    "CREATE TRIGGER refuse_update BEFORE UPDATE ON clusters BEGIN SELECT RAISE(ABORT, 'refused by test'); END;"
    "CREATE TRIGGER refuse_delete BEFORE DELETE ON clusters BEGIN SELECT RAISE(ABORT, 'refused by test'); END;";

// The face step's progress: the first count, then one line per medium done,
// in the order the workers finish them. Keeps the first.
std::vector<std::string> FirstFaceProgress(std::vector<std::string> lines) {
  constexpr std::string_view kFaces = "Index state changed:  Finding friendly faces ";
  auto first = std::find_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(kFaces); });
  if (first == lines.end()) return lines;
  lines.erase(std::remove_if(first + 1, lines.end(), [&](const std::string& l) { return l.starts_with(kFaces); }),
              lines.end());
  return lines;
}

// The photos hold no faces, and every indexer runs to the end; --reset-faces
// first clears the face data, and a reset that fails ends the command before
// any indexing, with status 0.
TEST_F(LibraryCmdsTest, IndexRunsEveryIndexerAndResetFacesClearsTheFaceDataFirst) {
  ASSERT_NO_FATAL_FAILURE(UploadPhotos(2));
  ASSERT_TRUE(Exec(Library(), "INSERT INTO clusters (name, state, dirty) VALUES ('someone', 0, 0)"));

  CliRun plain = RunCli(work_.path, {"--quiet", "index"});
  EXPECT_EQ(plain.status, 0) << plain.err;
  EXPECT_EQ(plain.err, "");
  EXPECT_EQ(FirstFaceProgress(OwnLines(plain.out)), kIndexRun);
  EXPECT_THAT(Rows(Library(), "SELECT name, state, dirty FROM clusters"), ElementsAre("someone|0|0"));

  CliRun reset = RunCli(work_.path, {"index", "--reset-faces"});
  EXPECT_EQ(reset.status, 0) << reset.err;
  EXPECT_EQ(reset.err, "");
  std::vector<std::string> expected{"Resetting face index..."};
  expected.insert(expected.end(), kIndexRun.begin(), kIndexRun.end());
  EXPECT_EQ(FirstFaceProgress(OwnLines(reset.out)), expected);
  // The known person is marked for removal with the faces.
  EXPECT_THAT(Rows(Library(), "SELECT name, state, dirty FROM clusters"), ElementsAre("someone|1|1"));

  ASSERT_TRUE(Exec(Library(), kRefuseClusterChanges));
  CliRun refused = RunCli(work_.path, {"index", "--reset-faces"});
  EXPECT_EQ(refused.status, 1) << refused.err;
  EXPECT_EQ(refused.err, "❌ Failed to reset face index: error clearing face clusters: refused by test\n");
  EXPECT_THAT(OwnLines(refused.out), ElementsAre("Resetting face index..."));
}

TEST_F(LibraryCmdsTest, ClusterRunsOrRebuildsAndReportsAFailureWithStatusOne) {
  ASSERT_NO_FATAL_FAILURE(UploadPhotos(1));
  struct Case {
    std::vector<std::string> args;
    bool refuse;
    std::vector<std::string> lines;
    std::string err;
  };
  const Case cases[] = {
      {{"cluster"}, false, {"Finished clustering faces ^°^"}, ""},
      {{"--quiet", "cluster", "--reset"},
       false,
       {"Index state changed:  finding clusters for face... 0", "Index state changed:  saving clusters... 0",
        "Finished clustering faces ^°^"},
       ""},
      {{"cluster", "--reset"}, true, {}, "❌ Failed to cluster faces: could not reset face clusters: refused by test\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.args, " ")));
    if (c.refuse) {
      ASSERT_TRUE(Exec(Library(), "INSERT INTO clusters (name) VALUES ('someone')"));
      ASSERT_TRUE(Exec(Library(), kRefuseClusterChanges));
    }
    CliRun r = RunCli(work_.path, c.args);
    EXPECT_EQ(r.status, c.err.empty() ? 0 : 1) << r.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(OwnLines(r.out), c.lines) << r.out;
  }
}

// A face the library stores: its photo, model, box (relative to the photo's
// longer side) and person.
struct StoredFace {
  std::string file;
  int model = 0;
  double cx = 0, cy = 0;
  int64_t cluster = 0;
};

// The face table is a vector table: reading it needs the vector extension
// that the program loads from beside itself.
std::vector<StoredFace> StoredFaces(const fs::path& library) {
  std::vector<StoredFace> faces;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(library.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    ADD_FAILURE() << "cannot open " << library;
    return faces;
  }
  sqlite3_busy_timeout(db, 5000);
  sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 1, nullptr);
  char* err = nullptr;
  if (sqlite3_load_extension(db, VANTORELM_RUNTIME_DIR "/vec0.so", "sqlite3_vec_init", &err) != SQLITE_OK) {
    ADD_FAILURE() << "loading vec0: " << (err ? err : "?");
    sqlite3_free(err);
    sqlite3_close(db);
    return faces;
  }
  std::map<int64_t, std::string> names;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT id, file_name FROM media", -1, &st, nullptr) == SQLITE_OK) {
    while (sqlite3_step(st) == SQLITE_ROW) {
      names[sqlite3_column_int64(st, 0)] = reinterpret_cast<const char*>(sqlite3_column_text(st, 1));
    }
  }
  sqlite3_finalize(st);
  const char* sql =
      "SELECT media_id, model, topleft_x + width / 2, topleft_y + height / 2, cluster_id FROM face_embeddings";
  if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << sqlite3_errmsg(db);
  } else {
    while (sqlite3_step(st) == SQLITE_ROW) {
      StoredFace f;
      f.file = names[sqlite3_column_int64(st, 0)];
      f.model = sqlite3_column_int(st, 1);
      f.cx = sqlite3_column_double(st, 2);
      f.cy = sqlite3_column_double(st, 3);
      f.cluster = sqlite3_column_int64(st, 4);
      faces.push_back(f);
    }
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return faces;
}

// `index` and `cluster` with the installed face models over photos of people:
// every photo's faces are stored, a face that recurs in a rescaled or cropped
// copy of its photo is one person with it, and no person holds two people of
// one photo (the people of one group photo are different people).
TEST_F(LibraryCmdsTest, IndexAndClusterMakeOnePersonOfEachRecurringFace) {
  const fs::path source = fs::path(VANTORELM_RUNTIME_DIR).parent_path() / "testdata" / "face-photos";
  const fs::path photos = work_.path / "photos";
  fs::create_directories(photos);
  // Faces the models find in each photo, and how many of them are good.
  const std::map<std::string, std::pair<size_t, size_t>> originals = {
      {"astronaut.png", {1, 1}}, {"messi5.jpg", {1, 0}},  {"sample1.jpg", {3, 3}}, {"sample2.jpg", {3, 1}},
      {"sample3.jpg", {3, 3}},   {"sample4.jpg", {4, 3}}, {"sample5.jpg", {5, 3}}, {"sample6.jpg", {4, 4}},
  };
  for (const auto& [name, _] : originals) fs::copy_file(source / name, photos / name);
  // Copies: the original's pixels (x0, y0) onward at `scale`; `side` and
  // `copy_side` are the longer sides of the original and the copy in pixels.
  struct Copy {
    std::string name, original, convert;
    double x0, y0, scale, side, copy_side;
  };
  const Copy copies[] = {
      {"sample6-small.jpg", "sample6.jpg", "-resize 75%", 0, 0, 0.75, 1920, 1440},
      {"sample5-crop.jpg", "sample5.jpg", "-crop 1250x1000+600+100 +repage", 600, 100, 1, 1920, 1250},
  };
  for (const Copy& c : copies) {
    ASSERT_TRUE(Make("convert '" + (source / c.original).string() + "' " + c.convert + " -quality 92 '" +
                     (photos / c.name).string() + "'"))
        << c.name;
  }

  // Some of the photos carry a position, whose place can't be looked up here
  // (an index that can't is a failed step); places are not what this is about.
  ASSERT_TRUE(Make("exiftool -q -overwrite_original -gps:all= -ext jpg '" + photos.string() + "'"));
  for (const std::vector<std::string>& args : {std::vector<std::string>{"add", "--dir", photos.string()},
                                               {"sync"}, {"--quiet", "index"}, {"--quiet", "cluster"}}) {
    CliRun r = RunCli(work_.path, args);
    ASSERT_EQ(r.status, 0) << args[0] << "\n" << r.out << r.err;
    EXPECT_EQ(r.err, "") << args[0];
  }

  const std::vector<StoredFace> faces = StoredFaces(Library());
  std::map<std::string, std::vector<const StoredFace*>> good;
  std::map<std::string, size_t> stored;
  for (const StoredFace& f : faces) {
    ++stored[f.file];
    if (f.model == 1) good[f.file].push_back(&f);
    EXPECT_TRUE(f.model == 1 || f.model == -1) << f.file << ": model " << f.model;
  }
  for (const auto& [name, counts] : originals) {
    EXPECT_EQ(stored[name], counts.first) << name;
    EXPECT_EQ(good[name].size(), counts.second) << name;
  }

  // Each good face as a person of an original photo: (photo, index of the
  // face there); faces of a copy map to the original's face at their place.
  std::map<const StoredFace*, std::pair<std::string, size_t>> person;
  for (const auto& [name, _] : originals) {
    for (size_t i = 0; i < good[name].size(); ++i) person[good[name][i]] = {name, i};
  }
  size_t recurring = 0;
  for (const Copy& c : copies) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(good[c.name].empty());
    for (const StoredFace* f : good[c.name]) {
      const double ox = (f->cx * c.copy_side / c.scale + c.x0) / c.side;
      const double oy = (f->cy * c.copy_side / c.scale + c.y0) / c.side;
      const auto& candidates = good[c.original];
      auto nearest = std::min_element(candidates.begin(), candidates.end(), [&](const auto* a, const auto* b) {
        return std::hypot(a->cx - ox, a->cy - oy) < std::hypot(b->cx - ox, b->cy - oy);
      });
      if (nearest == candidates.end() || std::hypot((*nearest)->cx - ox, (*nearest)->cy - oy) > 0.02) continue;
      ++recurring;
      person[f] = person[*nearest];
      EXPECT_GT(f->cluster, 0) << "a recurring face is a person";
      EXPECT_EQ(f->cluster, (*nearest)->cluster) << "one person with the face it repeats, at " << ox << "," << oy;
    }
  }
  EXPECT_GE(recurring, 6u) << "four faces of the smaller copy, three of the cut-out";

  std::map<int64_t, std::map<std::string, std::set<size_t>>> people_of_cluster;
  for (const auto& [f, p] : person) {
    if (f->cluster > 0) people_of_cluster[f->cluster][p.first].insert(p.second);
  }
  for (const auto& [cluster, by_photo] : people_of_cluster) {
    for (const auto& [photo, indexes] : by_photo) {
      EXPECT_EQ(indexes.size(), 1u) << "person " << cluster << " holds " << indexes.size() << " people of " << photo;
    }
  }
}

// The originals arrive in media/ under their remote ids; a second export
// into the now existing folder proceeds and writes nothing twice.
TEST_F(LibraryCmdsTest, ExportWritesEveryOriginalIntoANewFolderAndAgainIntoTheExistingOne) {
  ASSERT_NO_FATAL_FAILURE(UploadPhotos(3));
  const fs::path target = work_.path / "out" / "new" / "export";
  std::map<std::string, std::string> expected;  // remote id + ".jpg" to the photo's bytes
  for (const std::string& row : Rows(Library(), "SELECT remote_id, local_reference FROM media")) {
    const size_t bar = row.find('|');
    expected[row.substr(0, bar) + ".jpg"] = ReadFile(row.substr(bar + 1));
  }
  ASSERT_EQ(expected.size(), 3u);

  for (const char* run : {"into a new folder", "into the existing folder"}) {
    SCOPED_TRACE(run);
    CliRun r = RunCli(work_.path, {"export", "--target", target.string()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const auto lines = OwnLines(r.out);
    // The total first, then per item its name and the count.
    ASSERT_EQ(lines.size(), 8u) << r.out;
    EXPECT_EQ(lines[0], "[0/3] ⬇️ downloading: ");
    for (int i = 0; i < 3; ++i) {
      EXPECT_THAT(lines[1 + 2 * i], ::testing::MatchesRegex(fmt::format("\\[{}/3\\] ⬇️ downloading: p0[0-2]\\.jpg", i)));
      EXPECT_EQ(lines[2 + 2 * i], fmt::format("[{}/3]", i + 1) + lines[1 + 2 * i].substr(5));
    }
    EXPECT_EQ(lines[7], "finished export");

    std::map<std::string, std::string> found;
    for (const auto& entry : fs::directory_iterator(target / "media")) {
      found[entry.path().filename().string()] = ReadFile(entry.path());
    }
    EXPECT_EQ(found, expected);
    EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, fs::perms(0755));
  }

  CliRun quiet = RunCli(work_.path, {"--quiet", "export", "--target", target.string()});
  EXPECT_EQ(quiet.status, 0) << quiet.err;
  EXPECT_THAT(OwnLines(quiet.out), ElementsAre("finished export"));

  // A failing export is reported and ends the command with status 1.
  fake_.reset();
  CliRun offline = RunCli(work_.path, {"export", "--target", (work_.path / "offline").string()});
  EXPECT_EQ(offline.status, 1) << offline.err;
  EXPECT_THAT(offline.err, ::testing::StartsWith("❌ "));
  EXPECT_EQ(static_cast<size_t>(std::count(offline.err.begin(), offline.err.end(), '\n')), 1u) << offline.err;
  EXPECT_THAT(OwnLines(offline.out), ElementsAre("finished export"));
}

// A motion photo: the JPEG `still` with an XMP packet whose container
// directory gives the length of the video appended behind the image.
std::string MotionPhoto(const std::string& still, const std::string& video) {
  const std::string xmp = fmt::format(
      "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>"
      "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">"
      "<rdf:Description rdf:about=\"\" xmlns:Camera=\"http://ns.google.com/photos/1.0/camera/\" "
      "xmlns:Container=\"http://ns.google.com/photos/1.0/container/\" "
      "xmlns:Item=\"http://ns.google.com/photos/1.0/container/item/\" Camera:MotionPhoto=\"1\">"
      "<Container:Directory><rdf:Seq>"
      "<rdf:li rdf:parseType=\"Resource\"><Container:Item Item:Mime=\"image/jpeg\" Item:Semantic=\"Primary\" "
      "Item:Length=\"0\"/></rdf:li>"
      "<rdf:li rdf:parseType=\"Resource\"><Container:Item Item:Mime=\"video/mp4\" Item:Semantic=\"MotionPhoto\" "
      "Item:Length=\"{}\"/></rdf:li>"
      "</rdf:Seq></Container:Directory></rdf:Description></rdf:RDF></x:xmpmeta><?xpacket end=\"w\"?>",
      video.size());
  const std::string payload = std::string("http://ns.adobe.com/xap/1.0/") + '\0' + xmp;
  const size_t len = payload.size() + 2;
  std::string segment = "\xFF\xE1";
  segment += static_cast<char>(len >> 8);
  segment += static_cast<char>(len & 0xFF);
  return still.substr(0, 2) + segment + payload + still.substr(2) + video;
}

// What `export` gives back is what was added: a photo, a live photo as its
// still and its paired video, a motion photo as its one file, and a video,
// each byte for byte, in the album tree under the names they were added with.
TEST_F(LibraryCmdsTest, ExportGivesBackEveryFileAsItWasAdded) {
  const fs::path photos = work_.path / "Trip";
  fs::create_directories(photos);
  ASSERT_TRUE(Make("convert -size 64x48 xc:red '" + (photos / "red.jpg").string() + "'"));
  ASSERT_TRUE(Make("convert -size 48x64 gradient:blue-yellow '" + (photos / "IMG_0001.jpg").string() + "'"));
  ASSERT_TRUE(MakeClip(photos / "IMG_0001.mov"));
  ASSERT_TRUE(MakeClip(photos / "clip.mp4"));
  const fs::path scratch = work_.path / "scratch";
  fs::create_directories(scratch);
  ASSERT_TRUE(Make("convert -size 64x48 gradient:green-white '" + (scratch / "still.jpg").string() + "'"));
  ASSERT_TRUE(MakeClip(scratch / "motion.mp4"));
  {
    std::ofstream out(photos / "MVIMG_0002.jpg", std::ios::binary);
    out << MotionPhoto(ReadFile(scratch / "still.jpg"), ReadFile(scratch / "motion.mp4"));
  }
  std::map<std::string, std::string> added;
  for (const auto& e : fs::directory_iterator(photos)) added[e.path().filename().string()] = ReadFile(e.path());
  ASSERT_EQ(added.size(), 5u);

  CliRun add = RunCli(work_.path, {"add", "--dir", photos.string()});
  ASSERT_EQ(add.status, 0) << add.err;
  CliRun sync = RunCli(work_.path, {"sync"});
  ASSERT_EQ(sync.status, 0) << sync.out << sync.err;
  // The live pair and the motion photo are one item each.
  ASSERT_EQ(MediaStates(Library()), (std::map<int, int>{{1, 4}})) << sync.out << sync.err;
  EXPECT_THAT(Rows(Library(), "SELECT file_name, type FROM media ORDER BY file_name"),
              ElementsAre("IMG_0001.jpg|2", "MVIMG_0002.jpg|2", "clip.mp4|1", "red.jpg|0"));

  const fs::path target = work_.path / "export";
  for (const char* run : {"first", "again"}) {
    SCOPED_TRACE(run);
    CliRun r = RunCli(work_.path, {"--quiet", "export", "--target", target.string()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_THAT(OwnLines(r.out), ElementsAre("finished export"));
    // Names first, then each file's bytes (the files are too long to print).
    std::map<std::string, std::string> linked;
    for (const auto& e : fs::recursive_directory_iterator(target / "collections")) {
      if (e.is_regular_file()) linked[e.path().filename().string()] = ReadFile(e.path());
    }
    std::vector<std::string> names, want_names;
    for (const auto& [name, bytes] : linked) names.push_back(name);
    for (const auto& [name, bytes] : added) want_names.push_back(name);
    EXPECT_EQ(names, want_names);
    for (const auto& [name, bytes] : added) {
      EXPECT_TRUE(linked.contains(name) && linked[name] == bytes) << name << " differs from what was added";
    }
    size_t originals = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(target / "media")) ++originals;
    EXPECT_EQ(originals, 5u);
  }
}

TEST_F(LibraryCmdsTest, ExportWithoutAUsableTargetFailsBeforeAnyWork) {
  const fs::path file = work_.path / "plain-file";
  { std::ofstream(file) << "not a folder"; }
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"export"}, "❌ target directory is required\n"},
      {{"export", "--target", (file / "below").string()},
       "❌ could not create or access target directory: " + (file / "below").string() + "\n"},
      {{"export", "--target", file.string()}, "❌ could not create or access target directory: " + file.string() + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    CliRun r = RunCli(work_.path, c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(OwnLines(r.out), std::vector<std::string>{});
  }
  EXPECT_EQ(ReadFile(file), "not a folder");
}

// A small export made with ImageMagick and zip: two albums that share one
// photo (byte for byte), photos with sidecars and one without.
void MakeTakeout(const fs::path& folder) {
  const fs::path tree = folder / "tree", photos = tree / "Takeout" / "Google Photos";
  ASSERT_TRUE(MakePhotos(photos / "Summer", 3));
  fs::create_directories(photos / "Family");
  fs::copy_file(photos / "Summer" / "p00.jpg", photos / "Family" / "p00.jpg");
  std::ofstream(photos / "Summer" / "metadata.json") << R"({"title":"Summer","date":{"timestamp":"1600000000"}})";
  std::ofstream(photos / "Family" / "metadata.json") << R"({"title":"Family"})";
  for (const char* sidecar : {"Summer/p00.jpg.json", "Family/p00.jpg.json", "Summer/p01.jpg.json"}) {
    std::ofstream(photos / sidecar) << R"({"title":")" << fs::path(sidecar).stem().string()
                                    << R"(","photoTakenTime":{"timestamp":"1600000100","formatted":"x"}})";
  }
  ASSERT_TRUE(Make("cd '" + tree.string() + "' && zip -q -r '" +
                   (folder / "takeout-20240101T120000Z-001.zip").string() + "' Takeout"));
  fs::remove_all(tree);
}

constexpr const char* kSetBackupModeAll = "INSERT OR REPLACE INTO settings (key, value) VALUES ('backupMode', 'all')";
constexpr const char* kBackupMode = "SELECT value FROM settings WHERE key = 'backupMode'";

// The items wait in the library (manual backup, state -6), the albums are
// created and pushed by the sync, and nothing is uploaded.
TEST_F(LibraryCmdsTest, TakeoutImportsTheArchiveIntoTheLibraryAndSyncsTheAlbums) {
  const fs::path folder = work_.path / "takeout";
  ASSERT_NO_FATAL_FAILURE(MakeTakeout(folder));
  ASSERT_TRUE(Exec(Library(), kSetBackupModeAll));

  CliRun r = RunCli(work_.path, {"--quiet", "takeout", folder.string()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, std::string("Starting import from takeout\n") +
                       "\rScanning ZIP file 1/1: takeout-20240101T120000Z-001.zip [1/1]"
                       "\rMatching media files with metadata... [0/4]"
                       "\rMatching files: 0/4 [0/4]\n"
                       "found 1 takeout archive in " + folder.string() + ", imported 3 items\n" +
                       kSyncStart + kSyncFinish);

  EXPECT_EQ(MediaStates(Library()), (std::map<int, int>{{-6, 3}}));
  EXPECT_THAT(Rows(Library(), kBackupMode), ElementsAre("manual"));
  const std::string prefix = (folder / "takeout-20240101T120000Z-001.zip").string() + "/Takeout/Google Photos/";
  EXPECT_THAT(Rows(Library(), "SELECT substr(m.local_reference, " + std::to_string(prefix.size() + 1) +
                                  "), c.name FROM media m JOIN collection_media cm ON cm.media_id = m.id "
                                  "JOIN collection c ON c.id = cm.collection_id ORDER BY 1, 2"),
              ElementsAre("Summer/p00.jpg|Family", "Summer/p00.jpg|Summer", "Summer/p01.jpg|Summer"));
  EXPECT_THAT(Rows(Library(), "SELECT name, remote_id IS NOT NULL FROM collection ORDER BY name"),
              ElementsAre("Family|1", "Summer|1"));
  EXPECT_EQ(fake_->Get("/_fake/media"), "[]");

  // An import that fails is reported, the sync still runs and the command
  // fails.
  CliRun missing = RunCli(work_.path, {"takeout", (work_.path / "missing").string()});
  EXPECT_EQ(missing.status, 1) << missing.err;
  EXPECT_THAT(missing.err, ::testing::StartsWith("❌ Error processing takeout: "));
  EXPECT_THAT(missing.err, ::testing::HasSubstr((work_.path / "missing").string()));
  EXPECT_EQ(std::count(missing.err.begin(), missing.err.end(), '\n'), 1) << missing.err;
  const auto lines = OwnLines(missing.out);
  ASSERT_EQ(lines.size(), 3u) << missing.out;
  EXPECT_EQ(lines[0], "Starting import from takeout");
  EXPECT_EQ(lines[1] + "\n", kSyncStart);
  EXPECT_EQ(lines[2] + "\n", kSyncFinish);
  EXPECT_EQ(MediaStates(Library()), (std::map<int, int>{{-6, 3}}));
}

// The wrong number of arguments fails after the backup mode was switched.
TEST_F(LibraryCmdsTest, TakeoutWithoutExactlyOnePathFailsAndLeavesManualBackup) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"takeout"}, std::vector<std::string>{"takeout", "one", "two"}}) {
    SCOPED_TRACE(args.size());
    ASSERT_TRUE(Exec(Library(), kSetBackupModeAll));
    CliRun r = RunCli(work_.path, args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "❌ Please provide a path to the takeout archive\n");
    EXPECT_EQ(OwnLines(r.out), std::vector<std::string>{});
    EXPECT_THAT(Rows(Library(), kBackupMode), ElementsAre("manual"));
  }
}

TEST(TakeoutProgressTest, PrintsEveryTenthAndTheLastWithoutALineBreak) {
  struct Case {
    int64_t done, total;
    std::string out;
  };
  const Case cases[] = {
      {7, 9, ""},
      {9, 9, "\rScanning 100% [9/9]"},
      {10, 25, "\rScanning 100% [10/25]"},
      {11, 25, ""},
      {0, 4, "\rScanning 100% [0/4]"},
  };
  GlobalFlags quiet;
  quiet.quiet = true;  // the progress ignores --quiet
  App app(nullptr, Command{nullptr, &quiet, {}}, nullptr, "");
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} of {}", c.done, c.total));
    ::testing::internal::CaptureStdout();
    app.SetTakeoutProgress(c.done, c.total, "Scanning 100%");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.out);
  }
}

}  // namespace
}  // namespace vantorelm::cli::testing
