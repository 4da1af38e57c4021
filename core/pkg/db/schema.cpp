// The library's migrations. Once released, a migration's SQL stays as it is:
// its hash is recorded in every library file (whitespace does not count).
#include "core/pkg/db/migrate.h"
#include "core/pkg/db/repair.h"
#include "core/pkg/db/secrets.h"

namespace vantorelm::db {

namespace {

Migration Sql(std::string name, std::string sql) {
  Migration m;
  m.Name = std::move(name);
  m.Code = [sql = std::move(sql)](Transaction& tx, Repo&) { return tx.Exec(sql); };
  return m;
}

// Data repairs written as code; they run through the repository on the pool
// and send no SQL through the migration's runner. They run once, when applied.
Migration Code(std::string name, std::function<Error(Transaction&, Repo&)> body) {
  Migration m;
  m.Name = std::move(name);
  m.Code = std::move(body);
  m.DataRepair = true;
  return m;
}

using internal::BackfillSortOrder;
using internal::ExtractXxh3FromMetadata;
using internal::MigrateMissingSortOrder;

constexpr const char* kFaceEmbeddingsV1 =
    "CREATE VIRTUAL TABLE IF NOT EXISTS face_embeddings USING vec0(\n"
    "  embedding float[128],\n"
    "  id INTEGER PRIMARY KEY,\n"
    "  media_id INTEGER,\n"
    "  model INTEGER,\n"
    "  representation TEXT,\n"
    "  +topleft_x FLOAT,\n"
    "  +topleft_y FLOAT,\n"
    "  +width FLOAT,\n"
    "  +height FLOAT,\n"
    "  cluster_id INTEGER DEFAULT 0,\n"
    "  dirty BOOLEAN DEFAULT TRUE,\n"
    "  state INTEGER DEFAULT 0\n"
    ");\n";

std::vector<Migration> Build() {
  std::vector<Migration> l;
  l.push_back(Sql("initial schema", R"(
CREATE TABLE settings (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
CREATE TABLE sync_folder (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  directory TEXT UNIQUE NOT NULL,
  status TEXT NOT NULL,
  last_scan DATETIME,
  image_count INT NOT NULL,
  video_count INT NOT NULL,
  live_photo_count INT NOT NULL,
  ignored_count INT NOT NULL
);
CREATE TABLE media (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  sha1 BYTEA,
  ts DATETIME,
  remote_id TEXT UNIQUE,
  local_reference TEXT UNIQUE,
  local_size INT,
  key BYTEA,
  meta_data BYTEA,
  type INT NOT NULL,
  state INT NOT NULL,
  updated_at DATETIME,
  file_name TEXT NOT NULL DEFAULT '',
  sort_order INTEGER NOT NULL DEFAULT 0,
  error_count INTEGER NOT NULL DEFAULT 0,
  version INT NOT NULL DEFAULT 0,
  format SMALLINT NOT NULL DEFAULT 0
);
CREATE INDEX idx_sort_order ON media (sort_order);
CREATE TABLE cache_access_stat (
  type INTEGER NOT NULL,
  reference INTEGER NOT NULL,
  part INTEGER NOT NULL,
  size INTEGER NOT NULL DEFAULT 0,
  accessed_at INTEGER NOT NULL DEFAULT 0,
  extension TEXT NOT NULL DEFAULT '',
  PRIMARY KEY (type, reference)
);
CREATE TABLE search_tags (
  media_id INTEGER NOT NULL,
  type TEXT NOT NULL,
  key TEXT,
  value INTEGER NOT NULL
);
CREATE INDEX idx_search_tag_value ON search_tags (type, value);
CREATE TABLE search_tag_names (
  id INTEGER NOT NULL,
  value TEXT NOT NULL,
  lang TEXT
);
CREATE INDEX idx_search_tag_names_names_value ON search_tag_names (value COLLATE NOCASE);
CREATE INDEX idx_search_tag_names_names_id ON search_tag_names (id, lang);
)"));
  l.push_back(Sql("logs", R"(
CREATE TABLE log (
  ts INTEGER NOT NULL,
  level INTEGER NOT NULL,
  message TEXT NOT NULL,
  attributes TEXT NOT NULL
);
ALTER TABLE media ADD COLUMN error_message TEXT;
)"));
  l.push_back(Sql("import local buckets", R"(
ALTER TABLE media ADD COLUMN local_bucket TEXT NOT NULL DEFAULT '';
)"));
  l.push_back(Sql("media updates", R"(
ALTER TABLE media ADD COLUMN liked INT NOT NULL DEFAULT 0;
ALTER TABLE media ADD COLUMN hidden INT NOT NULL DEFAULT 0;
ALTER TABLE media ADD COLUMN dirty INT NOT NULL DEFAULT 0;
)"));
  l.push_back(Sql("search support", R"(
CREATE TABLE search_label (
  id INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT,
  language INTEGER NOT NULL,
  label_type INTEGER NOT NULL,
  text TEXT NOT NULL,
  autocomplete_order INTEGER NOT NULL,
  UNIQUE (language, label_type, text)
);
CREATE TABLE search_label_media (
  media_id INTEGER NOT NULL REFERENCES media (id) ON DELETE CASCADE,
  label_id INTEGER NOT NULL REFERENCES search_label (id),
  PRIMARY KEY (media_id, label_id)
);
CREATE INDEX idx_search_label ON search_label (text);
)"));
  l.push_back(Sql("remove old search tag tables", R"(
DROP TABLE IF EXISTS search_tags;
DROP TABLE IF EXISTS search_tag_names;
)"));
  l.push_back(Sql("add collections", R"(
CREATE TABLE collection (
  id INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT,
  name TEXT NOT NULL,
  remote_id TEXT UNIQUE,
  cover_media_id INTEGER NULL REFERENCES media (id) ON DELETE SET NULL,
  dirty INTEGER NOT NULL DEFAULT 0,
  updated_at DATETIME NOT NULL,
  version INTEGER NOT NULL DEFAULT 0,
  state INT NOT NULL DEFAULT 0,
  key BYTEA
);
CREATE TABLE collection_media (
  media_id INTEGER NOT NULL REFERENCES media (id) ON DELETE CASCADE,
  collection_id INTEGER NOT NULL REFERENCES collection (id) ON DELETE CASCADE,
  remote_id TEXT DEFAULT NULL,
  dirty INT NOT NULL DEFAULT 0,
  state INT NOT NULL DEFAULT 0,
  updated_at DATETIME NOT NULL,
  version INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (media_id, collection_id)
);
)"));
  l.push_back(Sql("collection improvements", R"(
ALTER TABLE collection ADD COLUMN is_adhoc BOOLEAN NOT NULL DEFAULT FALSE;
DELETE FROM collection_media;
DELETE FROM collection;
DELETE FROM log;
UPDATE settings SET value = '' WHERE key IN ('remoteCollectionCursor', 'remoteCollectionMediaCursor');
)"));
  l.push_back(Sql("add sync parameters to search labels", R"(
ALTER TABLE search_label ADD COLUMN dirty SMALLINT NOT NULL DEFAULT 0;
ALTER TABLE search_label ADD COLUMN state SMALLINT NOT NULL DEFAULT 0;
ALTER TABLE search_label ADD COLUMN remote_id TEXT DEFAULT NULL;
CREATE INDEX idx_search_label_remote_id ON search_label (remote_id);
ALTER TABLE search_label_media ADD COLUMN dirty SMALLINT NOT NULL DEFAULT 0;
)"));
  l.push_back(Sql("enable collections toggle", R"(
DELETE FROM settings WHERE key = 'feature_album';
INSERT INTO settings (key, value) VALUES ('feature_album', 'true');
)"));
  l.push_back(Sql("add search directory enable toggle", R"(
ALTER TABLE sync_folder ADD COLUMN enabled BOOLEAN NOT NULL DEFAULT TRUE;
)"));
  l.push_back(Sql("face embeddings", std::string(kFaceEmbeddingsV1) + R"(
CREATE TABLE IF NOT EXISTS clusters (
  id INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT,
  name TEXT NOT NULL,
  thumbnail_id INTEGER,
  merged_with INTEGER DEFAULT NULL,
  hidden BOOLEAN NOT NULL DEFAULT FALSE,
  dirty INTEGER NOT NULL DEFAULT 1,
  remote_id TEXT DEFAULT NULL,
  state INTEGER NOT NULL DEFAULT 0,
  updated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP
);
)"));
  l.push_back(Sql("search label visible", R"(
ALTER TABLE search_label ADD COLUMN visible BOOLEAN NOT NULL DEFAULT FALSE;
)"));
  l.push_back(Sql("face cluster exclusions", R"(
CREATE TABLE IF NOT EXISTS face_cluster_exclusions (
  face_id INTEGER NOT NULL,
  cluster_id INTEGER NOT NULL,
  PRIMARY KEY (face_id, cluster_id)
) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS idx_face_cluster_exclusions_face_id ON face_cluster_exclusions (face_id);
CREATE INDEX IF NOT EXISTS idx_face_cluster_exclusions_cluster_id ON face_cluster_exclusions (cluster_id);
)"));
  l.push_back(Sql("change hashes", R"(
ALTER TABLE media ADD COLUMN xxh3 BIGINT DEFAULT NULL;
)"));
  // Person labels go away with the faces; their media relations must go first,
  // since the label reference has no delete action.
  l.push_back(Sql("face embeddings add core-point marker", std::string(R"(
DROP TABLE IF EXISTS face_embeddings;
)") + FaceEmbeddingsSql() + R"(
DELETE FROM search_label_media WHERE label_id IN (SELECT id FROM search_label WHERE label_type = 4);
DELETE FROM search_label WHERE label_type = 4;
)"));
  l.push_back(Sql("migrate local references for new import mechanism", R"(
UPDATE settings SET value = '' WHERE key = 'localMediaCursor';
UPDATE media SET local_reference = 'content://media/external_primary/file/' || local_reference
WHERE local_reference != '' AND local_reference GLOB '[0-9][0-9]*';
)"));
  l.push_back(Code("Migrate missing sort order for imported media", MigrateMissingSortOrder));
  l.push_back(Code("Extract xxh3 from metadata for items with null xxh3", ExtractXxh3FromMetadata));
  l.push_back(Sql("Syncable settings/feature flags", R"(
ALTER TABLE settings ADD COLUMN dirty boolean NOT NULL DEFAULT FALSE;
)"));
  l.push_back(Code("Backfill sort order for items with incorrect or missing values", BackfillSortOrder));
  l.push_back(Sql("add state/deleted flag to search label media relations", R"(
ALTER TABLE search_label_media ADD COLUMN state INTEGER NOT NULL DEFAULT 0;
)"));
  l.push_back(Sql("add media indexes for remote_id and state queries", R"(
CREATE INDEX IF NOT EXISTS idx_media_state ON media (state);
CREATE INDEX IF NOT EXISTS idx_media_remote_id_state ON media (remote_id, state);
CREATE INDEX IF NOT EXISTS idx_media_dirty ON media (dirty) WHERE dirty = 1;
CREATE INDEX IF NOT EXISTS idx_media_upload_pending ON media (state, error_count) WHERE remote_id IS NULL;
)"));
  l.push_back(Sql("add shared collections", R"(
CREATE TABLE user (
  remote_id INTEGER NOT NULL PRIMARY KEY,
  first_name TEXT NOT NULL,
  last_name TEXT NOT NULL
);
ALTER TABLE collection ADD COLUMN owner_id INTEGER REFERENCES user (remote_id) DEFAULT NULL;
ALTER TABLE collection ADD COLUMN received_share BOOLEAN NOT NULL DEFAULT 0;
ALTER TABLE collection ADD COLUMN permission INT DEFAULT NULL;
ALTER TABLE collection ADD COLUMN share_id TEXT DEFAULT NULL;
ALTER TABLE media ADD COLUMN from_share BOOLEAN NOT NULL DEFAULT 0;
ALTER TABLE media ADD COLUMN owner_id INTEGER REFERENCES user (remote_id) DEFAULT NULL;
)"));
  l.push_back(Sql("add composite index for media count queries", R"(
CREATE INDEX IF NOT EXISTS idx_media_state_type ON media (state, type);
)"));
  l.push_back(Sql("add share link to collections", R"(
ALTER TABLE collection ADD COLUMN share_link TEXT DEFAULT NULL;
)"));
  // Every new file is checked for a duplicate by its checksums and, for an
  // import, matched to a remote-only item by its name: without these each
  // check reads the whole table.
  l.push_back(Sql("add media indexes for duplicate lookups", R"(
CREATE INDEX IF NOT EXISTS idx_media_xxh3 ON media (xxh3);
CREATE INDEX IF NOT EXISTS idx_media_sha1 ON media (sha1);
CREATE INDEX IF NOT EXISTS idx_media_file_name ON media (file_name);
)"));
  // A create the service answered but has not confirmed was kept in the row's
  // remote_id, where every rule read it as "on the service". It moves beside
  // the row, with the checksums its confirmation must carry. From here on
  // media.remote_id holds only confirmed ids (a confirmation's answer or a
  // pulled record).
  l.push_back(Sql("keep unconfirmed uploads apart", R"(
CREATE TABLE pending_upload (
  media_id INTEGER PRIMARY KEY REFERENCES media (id) ON DELETE CASCADE,
  remote_id TEXT NOT NULL UNIQUE,
  key BLOB NOT NULL,
  checksums TEXT DEFAULT NULL
);
INSERT INTO pending_upload (media_id, remote_id, key)
SELECT id, remote_id, key FROM media WHERE remote_id IS NOT NULL AND key IS NOT NULL AND state < 1;
UPDATE media SET remote_id = NULL, key = NULL WHERE remote_id IS NOT NULL AND state < 1;
)"));
  // Each start looks for one sealed media key to learn whether the sealing key
  // opens the library's values. Where keys are absent or plain (no login yet,
  // an earlier version's rows) that look-up read every row; this index holds
  // only the sealed ones, and rows without a key (every new import) never
  // enter it.
  l.push_back(Sql("add media index for sealed keys", R"(
CREATE INDEX IF NOT EXISTS idx_media_sealed_key ON media (id) WHERE )" VDB_KEY_IS_SEALED R"(;
)"));
  // Every index entry of a row is written with the row, and a checksum's
  // again when it is set, at a cost that grows with the library. The state
  // index is the first column of the index of state and type, which serves a
  // look-up by state alone as well. A file waiting for its checksums has none,
  // and no look-up asks for a missing checksum by its index.
  l.push_back(Sql("trim media indexes", R"(
DROP INDEX IF EXISTS idx_media_state;
DROP INDEX IF EXISTS idx_media_xxh3;
DROP INDEX IF EXISTS idx_media_sha1;
CREATE INDEX IF NOT EXISTS idx_media_xxh3 ON media (xxh3) WHERE xxh3 IS NOT NULL;
CREATE INDEX IF NOT EXISTS idx_media_sha1 ON media (sha1) WHERE sha1 IS NOT NULL;
)"));
  // A pending create remembers what it sealed, so that a file changed before
  // the create was confirmed is created anew instead of being confirmed as
  // the old one. Creates kept before have the row's hashes and metadata of
  // their time.
  //
  // Rows trashed or deleted here while their upload was unconfirmed kept the
  // unconfirmed id in remote_id through the move above, which took only the
  // queued rows; they then counted as on the service. A row that the service
  // confirmed, or a pull brought, carries the service's version, which starts
  // above 0; one whose id only a create gave kept the version 0 of its import.
  l.push_back(Sql("pending uploads remember what they sealed", R"(
ALTER TABLE pending_upload ADD COLUMN sha1 BLOB DEFAULT NULL;
ALTER TABLE pending_upload ADD COLUMN meta_data BLOB DEFAULT NULL;
UPDATE pending_upload SET sha1 = (SELECT m.sha1 FROM media m WHERE m.id = pending_upload.media_id),
  meta_data = (SELECT m.meta_data FROM media m WHERE m.id = pending_upload.media_id);
INSERT OR IGNORE INTO pending_upload (media_id, remote_id, key, sha1, meta_data)
SELECT id, remote_id, key, sha1, meta_data FROM media
WHERE remote_id IS NOT NULL AND key IS NOT NULL AND state IN (2, 3) AND version = 0;
UPDATE media SET remote_id = NULL, key = NULL WHERE remote_id IS NOT NULL AND state IN (2, 3) AND version = 0;
)"));
  return l;
}

}  // namespace

std::string FaceEmbeddingsSql() {
  return "CREATE VIRTUAL TABLE IF NOT EXISTS face_embeddings USING vec0(\n"
         "  embedding float[128],\n"
         "  id INTEGER PRIMARY KEY,\n"
         "  media_id INTEGER,\n"
         "  model INTEGER,\n"
         "  representation TEXT,\n"
         "  +topleft_x FLOAT,\n"
         "  +topleft_y FLOAT,\n"
         "  +width FLOAT,\n"
         "  +height FLOAT,\n"
         "  cluster_id INTEGER DEFAULT 0,\n"
         "  dirty BOOLEAN DEFAULT TRUE,\n"
         "  state INTEGER DEFAULT 0,\n"
         "  core BOOLEAN DEFAULT FALSE\n"
         ");\n";
}

const std::vector<Migration>& Migrations() {
  static const std::vector<Migration> list = Build();
  return list;
}

}  // namespace vantorelm::db
