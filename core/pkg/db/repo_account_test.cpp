/*
 * Runs the repository's account settings, dirty flags, sync folders and sealed secrets against a
 * migrated SQLite library in a temporary folder. Each test gets one connection and one repository
 * over it, so it can write through the repository and look at the stored row through the
 * connection, or the other way round. The captured log is a third view, used to check write order,
 * count statements and search for leaked secrets. Tests that need a cold cache or a different
 * sealing key build a second repository over the same connection. The configuration folder
 * variable has to be set before that repository is built.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>

#include "core/pkg/crypto/crypto.h"
#include "core/pkg/db/test_util_test.h"

namespace vantorelm::db {
namespace {

using testing::Bg;
using testing::QueryInt;
using ::testing::ElementsAre;

class AccountTest : public testing::TempLibrary {
 protected:
  // GoogleTest calls only the most derived SetUp, so the base one is called by hand, and first,
  // because the lines after it use what the base prepares.
  void SetUp() override {
    TempLibrary::SetUp();
    db_ = OpenMigrated();
    repo_ = NewRepo(db_, logger_);
  }
  // The four keys have different fill bytes, so a key stored under the wrong name shows up: 1
  // reads back as the index key, 2 as the default collection key, 3 as the label key and 4 as the
  // main key. The storage figures differ for the same reason; 20 comes back as remoteStorageUsed.
  Error Login(const std::map<std::string, bool>& features = {}) {
    return repo_->SetAccount(Bg(), "1234", "a@example.com", "Ann", "Lee", "support-tok", kApiKey, "de", Key(1),
                             Key(2), Key(3), Key(4), "987", 10, 20, 30, features);
  }
  static Blob Key(uint8_t fill) { return Blob(32, fill); }
  // The stored row, bypassing the repository.
  std::string Raw(const std::string& key) {
    auto v = db_.GetSetting(Bg(), key);
    return v ? *v : "<none>";
  }
  bool Dirty(const std::string& key) {
    // The key is pasted into the SQL text, so it must be a plain name without a quote.
    return QueryInt(db_, "SELECT dirty FROM settings WHERE key = '" + key + "'") == 1;
  }
  // Counts the statements logged since the last handler_->Clear(), so a test has to clear just
  // before the calls it wants to measure. Each comparison adds 0 or 1.
  size_t Statements() {
    size_t n = 0;
    for (auto& r : handler_->Records()) n += r.message == kQueryLogMessage;
    return n;
  }
  // Renders the attributes along with the message, so a search also finds a value that was logged
  // only as a statement argument.
  std::string AllLogText() {
    std::string out;
    for (auto& r : handler_->Records()) out += utils::TextLogHandler::Format(r, false) + "\n";
    return out;
  }
  // Distinctive enough that a substring search in the log or the library file doesn't hit it by
  // chance.
  static constexpr const char* kApiKey = "api-key-7f3a9c";
  // Declared before repo_, so the repository is destroyed first, while this handle still exists.
  Db db_;
  std::unique_ptr<Repo> repo_;
};

TEST_F(AccountTest, SetAccountWritesInOrderWithFeatureMappings) {
  // Drops the records made while the library was opened and migrated; the lists below must hold
  // only what the login logs.
  handler_->Clear();
  // An Error is true when something failed, so ASSERT_FALSE means success. The three flags cover
  // the three mappings: showGpsMap has a setting name of its own, faceSync becomes a feature_ name
  // in snake case, and mystery is unknown.
  ASSERT_FALSE(Login({{"showGpsMap", true}, {"faceSync", false}, {"mystery", true}}));

  std::vector<std::string> keys;
  for (auto& r : handler_->Records()) {
    // Other records, such as those of the statements themselves, have different attributes and
    // must be skipped before the attributes are read by position.
    if (r.message != "repo setSetting") continue;
    keys.push_back(r.attrs.at(0).value.String());
    // Attribute 0 is the key and attribute 1 the value; for a secret key the logged value has to
    // be the mask.
    if (IsSecretSetting(keys.back())) EXPECT_EQ(r.attrs.at(1).value.String(), kSecretMask);
  }
  // ElementsAre checks order and number, so a setting added to SetAccount or moved within it needs
  // a change here. The feature rows don't appear, as they are written without this log message.
  EXPECT_THAT(keys, ElementsAre("apiKey", "accountId", "firstName", "lastName", "language", "email", "supportToken",
                                "indexKey", "remoteMediaCursor", "defaultCollectionKey", "defaultCollectionId",
                                "remoteStorageUsedByMe", "remoteStorageUsed", "remoteStorageAvailable", "labelKey",
                                "mainKey"));
  EXPECT_EQ(*repo_->GetSetting(Bg(), "showMap"), "true");
  EXPECT_EQ(*repo_->GetSetting(Bg(), "feature_face_sync"), "false");
  // The outer star unwraps the result, so this compares the optional inside it: the read succeeded
  // and there is no row.
  EXPECT_EQ(*repo_->GetSetting(Bg(), "mystery"), std::nullopt);
  EXPECT_EQ(*repo_->GetSetting(Bg(), "feature_mystery"), std::nullopt);
  auto warnings = handler_->Messages(utils::kLevelWarn);
  EXPECT_THAT(warnings, ElementsAre("unknown feature flag"));
  // Values that came from the server are stored clean; a dirty flag would send them back as local
  // changes.
  EXPECT_FALSE(Dirty("showMap"));
  EXPECT_FALSE(Dirty("feature_face_sync"));

  // Stored forms: plain figures, empty cursor, secrets sealed; read back plain.
  EXPECT_EQ(Raw("remoteMediaCursor"), "");
  EXPECT_EQ(Raw("remoteStorageUsed"), "20");
  EXPECT_EQ(Raw("accountId"), "1234");
  for (const char* secret : {"apiKey", "indexKey", "labelKey", "mainKey", "defaultCollectionKey"}) {
    EXPECT_TRUE(IsSealedSetting(Raw(secret))) << secret;
  }
  EXPECT_EQ(repo_->GetApiKey(Bg()), kApiKey);
  EXPECT_EQ(repo_->GetIndexKey(Bg()), Key(1));
  EXPECT_EQ(repo_->GetDefaultCollectionKey(Bg()), Key(2));
  EXPECT_EQ(repo_->GetLabelKey(Bg()), Key(3));
  EXPECT_EQ(repo_->GetMainKey(Bg()), Key(4));
  EXPECT_EQ(repo_->GetDefaultCollectionId(Bg()), api::ID{987});
  EXPECT_EQ(repo_->GetAccountId(), 1234);

  // Another repository over the same file (cold cache) reads the plain values.
  auto other = NewRepo(db_, logger_);
  EXPECT_EQ(other->GetApiKey(Bg()), kApiKey);
  EXPECT_EQ(other->GetMainKey(Bg()), Key(4));
  auto all = other->GetAllSettings(Bg());
  ASSERT_TRUE(all);
  // The flag proves that the loop met the apiKey row and that it was opened; without it a list
  // lacking that row would pass too.
  bool saw_api_key = false;
  for (auto& s : *all) {
    EXPECT_FALSE(IsSealedSetting(s.Value)) << s.Key;
    if (s.Key == "apiKey") saw_api_key = s.Value == kApiKey;
  }
  EXPECT_TRUE(saw_api_key);
}

TEST_F(AccountTest, SetAccountFailureStoresNothing) {
  // The email is the sixth value in the write order, so five rows, from apiKey to language, are
  // already written when the trigger aborts. They can disappear only if the whole login is one
  // transaction that rolls back.
  ASSERT_TRUE(db_.ExecContext(Bg(),
                              "CREATE TRIGGER no_email BEFORE INSERT ON settings WHEN NEW.key = 'email' "
                              "BEGIN SELECT RAISE(ABORT, 'refused'); END;"));
  Error e = Login();
  ASSERT_TRUE(e);
  EXPECT_EQ(SqliteCode(e), SQLITE_CONSTRAINT);
  for (const char* key : {"apiKey", "accountId", "firstName", "language"}) {
    EXPECT_EQ(Raw(key), "<none>") << key;
    // The repository is asked as well as the table, because a value cached during the failed login
    // would still be served after the rollback.
    EXPECT_EQ(*repo_->GetSetting(Bg(), key), std::nullopt) << key;
  }
}

TEST_F(AccountTest, ServerUpdatesNeverOverwriteADifferingDirtyValue) {
  // One starting state of the feature row, the value the server sends, and the row and flag
  // expected afterwards. Only a dirty value that differs from the server's is kept.
  struct Case {
    const char* name;
    std::optional<std::string> local;  // absent: no row
    bool dirty;
    bool server;
    std::string want;
    bool want_dirty;
  };
  // In the second case the local "true" is dirty and the server also says true: the value stays,
  // but nothing is left to push, so the flag drops. In the first the server says false, so both
  // value and flag stay.
  const Case cases[] = {
      {"dirty local wins", "true", true, false, "true", true},
      {"dirty but equal becomes clean", "true", true, true, "true", false},
      {"clean takes the server value", "false", false, true, "true", false},
      {"missing row is created", std::nullopt, false, true, "true", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the row left by the previous case, so that the missing-row case really starts
    // without one.
    ASSERT_FALSE(db_.ClearSetting(Bg(), "feature_face_sync"));
    if (c.local) {
      ASSERT_FALSE(repo_->SetSetting(Bg(), "feature_face_sync", *c.local));
      // SetFeatureDirty takes the bare feature name, whereas SetSetting above needs the full key
      // with its feature_ prefix.
      if (c.dirty) ASSERT_FALSE(repo_->SetFeatureDirty(Bg(), "face_sync", true));
    }
    // Warm the cache so a stale entry would show.
    (void)repo_->IsFeatureEnabled(Bg(), "face_sync");
    ASSERT_FALSE(repo_->SetAccountUpdates(Bg(), "b@example.com", "Bo", "Ng", "tok", "en", 1, 2, 3,
                                          {{"faceSync", c.server}}));
    EXPECT_EQ(Raw("feature_face_sync"), c.want);
    EXPECT_EQ(Dirty("feature_face_sync"), c.want_dirty);
    // The row was checked directly above; this asks the repository, whose answer was warmed before
    // the update and has to follow the new row.
    EXPECT_EQ(repo_->IsFeatureEnabled(Bg(), "face_sync"), c.want == "true");
  }
  EXPECT_EQ(*repo_->GetSetting(Bg(), "email"), "b@example.com");
  // The last of the three figures, 1, 2 and 3, is the available storage.
  EXPECT_EQ(Raw("remoteStorageAvailable"), "3");
}

TEST_F(AccountTest, SetAccountUpdatesLeavesKeysAndCursor) {
  ASSERT_FALSE(Login());
  // A login stores an empty cursor, so a different value is needed here to show that the update
  // leaves the cursor alone.
  ASSERT_FALSE(repo_->SetSetting(Bg(), "remoteMediaCursor", "page-9"));
  ASSERT_FALSE(repo_->SetAccountUpdates(Bg(), "b@example.com", "Bo", "Ng", "tok", "en", 1, 2, 3,
                                        {{"showGpsMap", true}, {"faceRecognition", true}, {"other", false}}));
  EXPECT_EQ(*repo_->GetSetting(Bg(), "remoteMediaCursor"), "page-9");
  EXPECT_EQ(repo_->GetApiKey(Bg()), kApiKey);
  EXPECT_EQ(*repo_->GetSetting(Bg(), "showMap"), "true");
  // The server's camel case name faceRecognition is looked up locally as face_recognition.
  EXPECT_TRUE(repo_->IsFeatureEnabled(Bg(), "face_recognition"));
  EXPECT_EQ(repo_->GetAccountId(), 1234);
}

TEST_F(AccountTest, KeyAndIdGettersOnOddValues) {
  // With no row, a key getter gives an empty blob, while the id and API key getters give an empty
  // optional.
  EXPECT_TRUE(repo_->GetIndexKey(Bg()).empty());
  EXPECT_EQ(repo_->GetDefaultCollectionId(Bg()), std::nullopt);
  EXPECT_EQ(repo_->GetApiKey(Bg()), std::nullopt);
  // The space and the exclamation mark are outside the base64 alphabet, so decoding fails and the
  // getter gives an empty blob, just as for a missing row.
  ASSERT_FALSE(repo_->SetSetting(Bg(), "indexKey", "not base64!"));
  ASSERT_FALSE(repo_->SetSetting(Bg(), "defaultCollectionId", "abc"));
  EXPECT_TRUE(repo_->GetIndexKey(Bg()).empty());
  // Unlike a missing row, text that is no number yields a present id of 0, so callers can't take a
  // present value as proof of a real id.
  EXPECT_EQ(repo_->GetDefaultCollectionId(Bg()), api::ID{0});
  // The id's 64 bits read as unsigned.
  ASSERT_FALSE(repo_->SetSetting(Bg(), "defaultCollectionId", "18446744073709551615"));
  // 18446744073709551615 is 2^64 - 1, all 64 bits set, which is -1 as a signed number.
  EXPECT_EQ(repo_->GetDefaultCollectionId(Bg()), api::ID{-1});
}

TEST_F(AccountTest, AccountIdIsReadOnceAndAMissingOneIsNotKept) {
  handler_->Clear();
  EXPECT_EQ(repo_->GetAccountId(), 0);
  EXPECT_EQ(repo_->GetAccountId(), 0);
  // Both calls went to the database: an id of 0 from a missing row isn't cached, otherwise a later
  // login would go unseen.
  EXPECT_EQ(Statements(), 2u);
  // Written past the repository, so the next call can learn of 77 only by running its query.
  ASSERT_FALSE(db_.SetSetting(Bg(), {"accountId", "77"}));
  handler_->Clear();
  EXPECT_EQ(repo_->GetAccountId(), 77);
  EXPECT_EQ(repo_->GetAccountId(), 77);
  // The first call reads 77 and keeps it; the second is answered without a statement.
  EXPECT_EQ(Statements(), 1u);
}

TEST_F(AccountTest, DirtySettings) {
  ASSERT_FALSE(repo_->SetSetting(Bg(), "a", "1"));
  ASSERT_FALSE(repo_->SetSetting(Bg(), "apiKey", kApiKey));
  // "b" was never stored. Marking it dirty must not create a row, so two dirty settings come back
  // and not three.
  ASSERT_FALSE(repo_->SetSettingsDirty(Bg(), {"a", "b", "apiKey"}, true));
  auto dirty = repo_->GetDirtySettings(Bg());
  ASSERT_TRUE(dirty);
  ASSERT_EQ(dirty->size(), 2u);
  for (auto& s : *dirty) {
    // The row is sealed in the table, but the dirty list carries the opened value.
    if (s.Key == "apiKey") EXPECT_EQ(s.Value, kApiKey);
  }
  EXPECT_EQ(Raw("b"), "<none>");
  ASSERT_FALSE(repo_->SetSettingsDirty(Bg(), {"a"}, false));
  EXPECT_EQ(repo_->GetDirtySettings(Bg())->size(), 1u);
  ASSERT_FALSE(repo_->SetFeatureEnabled(Bg(), "x", true));
  EXPECT_TRUE(repo_->IsFeatureEnabled(Bg(), "x"));
  // Enabling a feature doesn't mark it for a push; that takes a separate SetFeatureDirty call.
  EXPECT_FALSE(Dirty("feature_x"));
}

// A push marks clean what it sent; a row changed while the push was out keeps
// its flag, so the newer value goes out next time.
TEST_F(AccountTest, CleanIfUnchangedKeepsRowsChangedSinceTheRead) {
  for (const char* key : {"showMap", "feature_face_sync", "apiKey"}) {
    // The key is compared as a std::string because == on two char pointers would compare
    // addresses.
    ASSERT_FALSE(repo_->SetSetting(Bg(), key, key == std::string("apiKey") ? kApiKey : "true"));
  }
  ASSERT_FALSE(repo_->SetSettingsDirty(Bg(), {"showMap", "feature_face_sync", "apiKey"}, true));
  auto read = repo_->GetDirtySettings(Bg());
  ASSERT_TRUE(read);
  ASSERT_EQ(read->size(), 3u);
  // Stands for a change made while the push is out: the row now holds "false" and is flagged
  // again, while the list read earlier still says "true".
  ASSERT_FALSE(repo_->SetSetting(Bg(), "showMap", "false"));
  ASSERT_FALSE(repo_->SetSettingsDirty(Bg(), {"showMap"}, true));
  // Clears a flag only where the row still matches the list passed in, so this must get the list
  // read before the change and not a fresh one.
  ASSERT_FALSE(repo_->SetSettingsCleanIfUnchanged(Bg(), *read));
  EXPECT_TRUE(Dirty("showMap"));
  EXPECT_FALSE(Dirty("feature_face_sync"));
  EXPECT_FALSE(Dirty("apiKey")) << "a sealed row can't be compared and ends clean";
  EXPECT_EQ(**repo_->GetSetting(Bg(), "showMap"), "false");
}

TEST_F(AccountTest, SyncFolders) {
  auto added = repo_->AddSyncDirectory(Bg(), "/photos", true);
  ASSERT_TRUE(added) << added.error().message();
  EXPECT_EQ(added->Status, "NEW");
  EXPECT_EQ(added->LastScan, std::nullopt);
  EXPECT_TRUE(added->Enabled);
  auto dup = repo_->AddSyncDirectory(Bg(), "/photos", false);
  ASSERT_FALSE(dup);
  EXPECT_EQ(SqliteCode(dup.error()), SQLITE_CONSTRAINT);
  // The refused second insert asked for a disabled folder; the existing row must keep its own
  // setting.
  EXPECT_TRUE(repo_->GetSyncDirectoryByName(Bg(), "/photos")->Enabled);

  int64_t id = added->ID;
  ASSERT_FALSE(repo_->SetSyncDirectoryStatus(Bg(), id, "DONE"));
  // The 5 nanoseconds show that the stored time keeps its full precision and isn't cut to seconds
  // or milliseconds.
  utils::Time scan = utils::Time::Unix(1700000000, 5);
  ASSERT_FALSE(repo_->SetSyncDirectoryLastScan(Bg(), id, scan));
  ASSERT_FALSE(repo_->SetSyncDirectoryCounts(Bg(), id, 1, 2, 3, 4));
  auto row = repo_->GetSyncDirectory(Bg(), id);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Status, "DONE");
  ASSERT_TRUE(row->LastScan);
  EXPECT_EQ(row->LastScan->UnixNano(), scan.UnixNano());
  EXPECT_EQ(row->IgnoredCount, 4);
  ASSERT_FALSE(repo_->ResetSyncFoldersLastScan(Bg()));
  EXPECT_EQ(repo_->GetSyncDirectory(Bg(), id)->LastScan, std::nullopt);

  // Writes to a missing folder: the read-back ones fail, the others don't.
  EXPECT_TRUE(utils::Is(repo_->SetSyncDirectoryStatus(Bg(), 999, "X"), utils::kErrNoRows));
  EXPECT_TRUE(utils::Is(repo_->SetSyncDirectoryCounts(Bg(), 999, 0, 0, 0, 0), utils::kErrNoRows));
  EXPECT_FALSE(repo_->SetSyncDirectoryEnabled(Bg(), 999, true));
  EXPECT_FALSE(repo_->DeleteSyncDirectory(Bg(), 999));
  EXPECT_FALSE(repo_->RemoveSyncDirectory(Bg(), "/nowhere"));
  EXPECT_TRUE(utils::Is(repo_->GetSyncDirectory(Bg(), 999).error(), utils::kErrNoRows));

  ASSERT_FALSE(repo_->RemoveSyncDirectory(Bg(), "/photos"));
  EXPECT_TRUE(repo_->GetSyncDirectories(Bg())->empty());
}

// ---- secrets at rest -------------------------------------------------------------

std::string ReadAll(const std::string& path) {
  // A file that can't be opened reads as an empty string. The check below depends on that, since
  // the write-ahead log may no longer exist after the database is closed.
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(AccountTest, NoKeyInTheClearInFileOrLog) {
  ASSERT_FALSE(Login());
  Blob media_key(32, 0x5a);
  auto sealed = repo_->SealKeyColumn(media_key);
  // Two checks: the first star unwraps the result and the second test asks whether the optional
  // holds a blob. An absent key is a valid outcome of its own.
  ASSERT_TRUE(sealed && *sealed);
  ASSERT_TRUE(db_.ExecContext(Bg(), "INSERT INTO media (file_name, type, state, key) VALUES ('a.jpg', 0, 1, ?)",
                              {**sealed}));
  ASSERT_FALSE(repo_->SetSettingsDirty(Bg(), {"apiKey"}, true));
  auto rows = db_.QueryContext(Bg(), "SELECT key FROM media");
  ASSERT_TRUE(rows && rows->Next());
  Blob stored;
  ASSERT_FALSE(rows->Scan(stored));
  // Closed by hand so that no read is open when the database is closed below.
  rows->Close();
  EXPECT_EQ(repo_->OpenKeyColumn(stored), media_key);

  // Both files are read before and after closing. SQLite normally moves the write-ahead log into
  // the main file on close, so bytes can be in one place before and in the other after.
  std::string file_bytes = ReadAll(path_) + ReadAll(path_ + "-wal");
  ASSERT_FALSE(db_.Close());
  file_bytes += ReadAll(path_) + ReadAll(path_ + "-wal");
  std::string logs = AllLogText();
  std::vector<std::string> secrets = {kApiKey};
  // Each key is searched for in two forms: the base64 text a setting would hold and the raw bytes
  // a blob column would hold.
  for (uint8_t fill : {1, 2, 3, 4}) {
    Blob k = Key(fill);
    secrets.push_back(crypto::EncodeBase64(crypto::ByteView(k.data(), k.size())));
    secrets.push_back(std::string(k.begin(), k.end()));
  }
  secrets.push_back(std::string(media_key.begin(), media_key.end()));
  for (const auto& s : secrets) {
    EXPECT_EQ(file_bytes.find(s), std::string::npos) << "in library file";
    EXPECT_EQ(logs.find(s), std::string::npos) << "in log";
  }

  // The sealing key sits in a private file of the configuration folder.
  struct stat st {};
  ASSERT_EQ(::stat((dir_ + "/config/vantorelm").c_str(), &st), 0);
  // The mask drops the file type bits; what remains must give access to the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((dir_ + "/config/vantorelm/" + kSealingKeyFileName).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);
}

TEST_F(AccountTest, StatementLogMasksSecretSettingValues) {
  handler_->Clear();
  // These calls go straight to the connection, so nothing is sealed first and the statement log
  // receives the plain values. Masking therefore has to go by the setting's name, on each of the
  // three write paths.
  ASSERT_FALSE(db_.SetSettingToSync(Bg(), {"labelKey", "c2VjcmV0LWxhYmVs"}));
  ASSERT_FALSE(db_.SetOrUpdateRemoteSetting(Bg(), {"mainKey", "bWFpbg=="}));
  ASSERT_FALSE(db_.SetSetting(Bg(), {"apiKey", "plain-api"}));
  ASSERT_FALSE(db_.SetOrUpdateRemoteSetting(Bg(), {"showMap", "true"}));
  std::string logs = AllLogText();
  for (const char* s : {"c2VjcmV0LWxhYmVs", "bWFpbg==", "plain-api"}) EXPECT_EQ(logs.find(s), std::string::npos) << s;
  // The counterpart of the search above: an ordinary setting appears with its value, so the
  // secrets are missing because they are masked and not because arguments aren't logged.
  EXPECT_NE(logs.find("[showMap true]"), std::string::npos) << logs;
  EXPECT_NE(logs.find(std::string("[apiKey ") + kSecretMask + "]"), std::string::npos) << logs;
}

TEST_F(AccountTest, PlainValuesOfEarlierVersionsAreRead) {
  ASSERT_FALSE(db_.SetSetting(Bg(), {"apiKey", "old-plain"}));
  // AQID is base64 for the bytes 1, 2, 3.
  ASSERT_FALSE(db_.SetSetting(Bg(), {"indexKey", "AQID"}));
  EXPECT_EQ(repo_->GetApiKey(Bg()), "old-plain");
  EXPECT_EQ(repo_->GetIndexKey(Bg()), (Blob{1, 2, 3}));
  // A blob that doesn't have the sealed form is handed back as it is, and an absent key stays
  // absent.
  EXPECT_EQ(repo_->OpenKeyColumn(Blob{9, 9, 9}), (Blob{9, 9, 9}));
  EXPECT_EQ(repo_->OpenKeyColumn(std::nullopt), std::nullopt);
}

TEST_F(AccountTest, UnopenableSecretReadsAsAbsentAndIsLogged) {
  ASSERT_FALSE(Login());
  auto sealed_key = repo_->SealKeyColumn(Blob(32, 7));
  ASSERT_TRUE(sealed_key);
  // Another machine's library, or a lost sealing key: a fresh key folder.
  auto other = NewRepo(db_, logger_);
  // Set before the first read, so no value opened with the library's own key can be in this
  // repository's cache.
  other->SetSealer(std::make_shared<LocalSealer>(dir_ + "/other-config"));
  handler_->Clear();
  EXPECT_EQ(other->GetApiKey(Bg()), std::nullopt);
  EXPECT_TRUE(other->GetMainKey(Bg()).empty());
  EXPECT_EQ(other->OpenKeyColumn(*sealed_key), std::nullopt);
  auto all = other->GetAllSettings(Bg());
  ASSERT_TRUE(all);
  // Secrets that can't be opened are left out of the list; they are neither returned in sealed
  // form nor as empty values.
  for (auto& s : *all) EXPECT_FALSE(IsSecretSetting(s.Key)) << s.Key;
  EXPECT_GE(handler_->Messages(utils::kLevelWarn).size(), 3u);
  // Damaged bytes under the right key fail the same way.
  std::string raw = Raw("apiKey");
  // Replaces one character near the end. Choosing B when an A stands there guarantees that the
  // text really changes.
  raw[raw.size() - 3] = raw[raw.size() - 3] == 'A' ? 'B' : 'A';
  ASSERT_FALSE(db_.ClearSetting(Bg(), "apiKey"));
  ASSERT_FALSE(db_.SetSetting(Bg(), {"apiKey", raw}));
  // A new repository is used because repo_ may still hold the API key in its cache.
  EXPECT_EQ(NewRepo(db_, logger_)->GetApiKey(Bg()), std::nullopt);
  EXPECT_EQ(AllLogText().find(kApiKey), std::string::npos);
}

// A library whose sealing key is not here: detected once at start, wiped as at
// logout, the user's files left alone. With its own key nothing happens.
TEST_F(AccountTest, StartWithoutTheLibrarysSealingKeyLogsOutOnce) {
  const std::string kMissing = "the local key for this library is missing: its account data were cleared as at logout, "
                               "log in again";
  // One start of the program: where it looks for its key, what it finds there, how the library
  // stores its secrets, and whether the account data must be gone afterwards.
  struct Case {
    const char* name;
    const char* config;  // XDG_CONFIG_HOME of the start, below the test folder
    bool other_key;       // a key file of another library sits there
    bool plain_settings;  // settings as an earlier version stored them, keys of media sealed since
    bool wiped;
  };
  const Case cases[] = {
      {"same key", "/config", false, false, false},
      {"key file missing", "/elsewhere", false, false, true},
      {"another key", "/other", true, false, true},
      {"only a media key sealed", "/elsewhere", false, true, true},
      {"nothing sealed", "/elsewhere", false, true, false},
  };
  const std::string original = dir_ + "/IMG_0001.jpg";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous round left the variable pointing at its own folder, so it is set back before
    // the next login.
    setenv("XDG_CONFIG_HOME", (dir_ + "/config").c_str(), 1);
    ASSERT_FALSE(Login());
    {
      std::ofstream(original, std::ios::binary) << "the user's photo";
    }
    if (c.plain_settings) {
      // Removes the five sealed settings; only the API key is put back, in plain form, so any
      // sealed value left in the library is the media key.
      for (const char* key : {"apiKey", "indexKey", "labelKey", "mainKey", "defaultCollectionKey"}) {
        ASSERT_FALSE(db_.ClearSetting(Bg(), key));
      }
      ASSERT_FALSE(db_.SetSetting(Bg(), {"apiKey", kApiKey}));
    }
    auto sealed = repo_->SealKeyColumn(Blob(32, 7));
    ASSERT_TRUE(sealed && *sealed);
    // False only for the last case, which is neither wiped nor free of plain settings. That
    // library holds no sealed value at all, so the missing key must not matter.
    const bool sealed_media_key = c.wiped || !c.plain_settings;
    ASSERT_TRUE(db_.ExecContext(Bg(), "INSERT INTO media (type, state, local_reference, key) VALUES (0, 1, ?, ?)",
                                {original, sealed_media_key ? **sealed : Blob(32, 7)}));
    if (c.other_key) {
      std::filesystem::create_directories(dir_ + c.config + "/vantorelm");
      // A key file of the right length, 32 bytes, but with other content, so it can be loaded and
      // still opens nothing in this library.
      std::ofstream(dir_ + c.config + "/vantorelm/" + kSealingKeyFileName, std::ios::binary) << std::string(32, 'k');
    }
    // Has to come before NewRepo below, which checks the library against the key found in this
    // folder.
    setenv("XDG_CONFIG_HOME", (dir_ + c.config).c_str(), 1);
    handler_->Clear();

    auto started = NewRepo(db_, logger_);
    std::vector<std::string> errors = handler_->Messages(utils::kLevelError);
    EXPECT_THAT(handler_->Messages(utils::kLevelWarn), ::testing::IsEmpty());  // no line per unreadable key
    EXPECT_EQ(AllLogText().find(kApiKey), std::string::npos);
    if (c.wiped) {
      // Exactly one error for the whole start, however many sealed values the library holds.
      EXPECT_THAT(errors, ElementsAre(kMissing));
      for (const char* key : {"apiKey", "accountId", "indexKey", "mainKey", "email"}) EXPECT_EQ(Raw(key), "<none>") << key;
      EXPECT_EQ(QueryInt(db_, "SELECT COUNT(*) FROM media"), 0);
      EXPECT_EQ(started->GetApiKey(Bg()), std::nullopt);
      EXPECT_EQ(started->GetAccountId(), 0);
      EXPECT_EQ(Raw("backupCamera"), "true");  // defaults as after a logout
      EXPECT_NE(Raw("installDate"), "<none>");
      // A second start finds nothing sealed and says nothing.
      handler_->Clear();
      // The first start already removed the sealed values, so this one has nothing to compare with
      // its key and must stay silent.
      NewRepo(db_, logger_);
      EXPECT_THAT(handler_->Messages(utils::kLevelError), ::testing::IsEmpty());
    } else {
      EXPECT_THAT(errors, ::testing::IsEmpty());
      EXPECT_EQ(started->GetApiKey(Bg()), kApiKey);
      EXPECT_EQ(QueryInt(db_, "SELECT COUNT(*) FROM media"), 1);
    }
    // The media row pointed at this file, so clearing the table must not have touched the file
    // itself.
    std::ifstream in(original, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "the user's photo");
    // The rounds that aren't wiped leave their row behind, which would spoil the next round's
    // count.
    ASSERT_TRUE(db_.ExecContext(Bg(), "DELETE FROM media"));
  }
}

}  // namespace
}  // namespace vantorelm::db
