// Column lists of the library's row types, spliced into the named-query texts
// of the group files; each lists the table's columns in the order of its row
// record's fields. The `_M`, `_C`, `_SL` and `_CM` forms are qualified with the
// table aliases the joined queries use (m, c, sl, cm). Private to the package.
#pragma once

#define VDB_MEDIA_COLUMNS                                                                                           \
  "id, sha1, ts, remote_id, local_reference, local_size, key, meta_data, type, state, updated_at, file_name, "       \
  "sort_order, error_count, version, format, error_message, local_bucket, liked, hidden, dirty, xxh3, from_share, " \
  "owner_id"
#define VDB_MEDIA_COLUMNS_M                                                                                       \
  "m.id, m.sha1, m.ts, m.remote_id, m.local_reference, m.local_size, m.key, m.meta_data, m.type, m.state, "      \
  "m.updated_at, m.file_name, m.sort_order, m.error_count, m.version, m.format, m.error_message, m.local_bucket, " \
  "m.liked, m.hidden, m.dirty, m.xxh3, m.from_share, m.owner_id"
#define VDB_COLLECTION_COLUMNS                                                                                  \
  "id, name, remote_id, cover_media_id, dirty, updated_at, version, state, key, is_adhoc, owner_id, "           \
  "received_share, permission, share_id, share_link"
#define VDB_COLLECTION_COLUMNS_C                                                                               \
  "c.id, c.name, c.remote_id, c.cover_media_id, c.dirty, c.updated_at, c.version, c.state, c.key, c.is_adhoc, " \
  "c.owner_id, c.received_share, c.permission, c.share_id, c.share_link"
#define VDB_SEARCH_LABEL_COLUMNS \
  "id, language, label_type, text, autocomplete_order, dirty, state, remote_id, visible"
#define VDB_SEARCH_LABEL_COLUMNS_SL \
  "sl.id, sl.language, sl.label_type, sl.text, sl.autocomplete_order, sl.dirty, sl.state, sl.remote_id, sl.visible"
#define VDB_COLLECTION_MEDIA_COLUMNS "media_id, collection_id, remote_id, dirty, state, updated_at, version"
#define VDB_COLLECTION_MEDIA_COLUMNS_CM \
  "cm.media_id, cm.collection_id, cm.remote_id, cm.dirty, cm.state, cm.updated_at, cm.version"

// The instant of a stored time text, for ORDER BY: the texts carry different
// UTC offsets (and the database's own CURRENT_TIMESTAMP none), so comparing
// them as text orders by wall-clock reading, not by time. NULL for NULL or
// unreadable text, which sorts last when descending.
#define VDB_INSTANT(column) "julianday(" column ")"
