// Diagnostic dumps of the library's tables on standard output.
#include <cstdio>
#include <mutex>

#include <fmt/format.h>

#include "core/pkg/db/repo.h"
#include "core/pkg/db/text_table.h"

namespace vantorelm::db {

namespace {

using Cell = TextTable::Cell;

// Printed where a column holds no value, so that it can be told from an empty text.
constexpr const char* kNull = "NULL";

// Works for any optional whose value a Cell can be built from.
template <typename T>
Cell OrNull(const std::optional<T>& v) {
  if (!v) return Cell(kNull);
  return Cell(*v);
}

Cell Rfc3339(const OptTime& t) { return t ? Cell(t->FormatRFC3339Nano()) : Cell(kNull); }

// "2024-05-01 12:30:05.25 +0000 UTC": the fraction only when not zero, the
// zone offset and its abbreviation (a zone without one repeats the offset).
std::string PlainTime(const utils::Time& t) {
  utils::CivilTime c = t.Civil();
  std::string out = fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", c.year, c.month, c.day, c.hour,
                                c.minute, c.second);
  if (t.Nanosecond() != 0) {
    // The nine digits keep the leading zeros, and the trailing ones are then dropped: 250000000 ns
    // becomes ".25" and 5000000 ns becomes ".005". The value isn't zero here, so at least one
    // digit remains.
    std::string frac = fmt::format("{:09d}", t.Nanosecond());
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  int off = t.OffsetSeconds();
  char sign = off < 0 ? '-' : '+';
  // The sign is split off first, because dividing a negative offset would give negative hours and
  // minutes. For -12600 seconds this leaves 12600, which is 3 hours and 30 minutes, printed as
  // "-0330".
  int a = off < 0 ? -off : off;
  std::string zone = fmt::format("{}{:02d}{:02d}", sign, a / 3600, (a / 60) % 60);
  // A zero offset is labelled UTC whatever the zone is called; any other offset is printed twice.
  return out + " " + zone + " " + (off == 0 ? std::string("UTC") : zone);
}

// "Y" when a non-empty value is stored; never the value itself.
Cell Presence(bool stored) { return Cell(stored ? "Y" : "N"); }
// An absent key and an empty one both give "N".
Cell KeyPresence(const OptBlob& key) { return Presence(key && !key->empty()); }

// Shows whichever hashes are stored, one per line in the same cell, and NULL when there is
// neither.
Cell HashCell(const Medium& m) {
  std::string out;
  if (m.Sha1) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    for (uint8_t b : *m.Sha1) {
      // The high half of the byte comes first, so 0xA7 gives "a7".
      hex += kHex[b >> 4];
      hex += kHex[b & 0xF];
    }
    // Ten digits, the first five bytes, are enough to compare rows by eye and keep the column
    // narrow.
    out = "SHA1:" + hex.substr(0, 10) + "...";
  }
  if (m.Xxh3) {
    if (!out.empty()) out += "\n";
    // The column is signed but the hash is not, so it is cast back before printing: a stored -1
    // shows as 18446744073709551615.
    out += "XXH3:" + std::to_string(static_cast<uint64_t>(*m.Xxh3));
  }
  return out.empty() ? Cell(kNull) : Cell(out);
}

// Prints NULL for missing, empty and unreadable metadata alike, so NULL here doesn't prove that
// the column is empty.
Cell MetaDataCell(const Medium& m) {
  if (!m.MetaData || m.MetaData->empty()) return Cell(kNull);
  auto md = m.GetMetaData();
  // Two checks: the first for a failed read, the second for a read that succeeded but gave no
  // metadata.
  if (!md || !*md) return Cell(kNull);
  return Cell((*md)->String());
}

void Print(const TextTable& t) {
  std::fputs(t.Render().c_str(), stdout);
  std::fputc('\n', stdout);
  // Flushing pushes the table out at once, so it isn't lost in the buffer if the program stops
  // soon after.
  std::fflush(stdout);
}

// Rows of a read, or none when it failed: the table then shows its header alone.
template <typename T>
std::vector<T> OrEmpty(Result<std::vector<T>> r) {
  return r ? std::move(*r) : std::vector<T>{};
}

}  // namespace

// Takes no lock itself, because several of the dumps lock mutex_ and one thread must not lock it
// twice. The tables are therefore read one after another, not as a single snapshot.
// DumpFailedUploads and DumpSearchLabelMedia aren't part of it and have to be called on their own.
void Repo::DumpAll(const std::string& caption, const ContextPtr& ctx) {
  DumpSettings(caption, ctx);
  DumpMedia(caption, ctx);
  DumpCache(caption, ctx);
  DumpSearchLabel(caption, ctx);
  DumpMediaSearchlabels(caption, ctx);
  DumpCollection(caption, ctx);
  DumpCollectionMedia(caption, ctx);
  DumpFaces(caption, ctx);
  DumpFaceClusters(caption, ctx);
  DumpFaceClusterExclusions(caption, ctx);
}

void Repo::DumpSettings(const std::string& caption, const ContextPtr& ctx) {
  std::unique_lock lock(mutex_);
  std::fputs("Settings\n", stdout);
  TextTable t;
  t.SetTitle("Settings " + caption);
  t.AppendHeader({"Key", "Value"});
  for (const Setting& s : OrEmpty(q_.GetAllSettings(ctx))) {
    // For a secret setting only the presence of a value is printed, so the dump doesn't reveal it.
    t.AppendRow({s.Key, IsSecretSetting(s.Key) ? Presence(!s.Value.empty()) : Cell(s.Value)});
  }
  Print(t);
}

void Repo::DumpMedia(const std::string& caption, const ContextPtr& ctx) {
  TextTable t;
  t.SetTitle("Media " + caption);
  t.AppendHeader({"ID", "Type", "State", "Timestamp", "Key", "Local Reference", "Remote ID", "updated At", "version",
                  "format", "hash", "Meta data", "Sort order", "Error Count", "Liked", "Hidden"});
  // The cells must stay in the order of the sixteen header labels, since nothing but their
  // position ties them together.
  for (const Medium& m : OrEmpty(q_.GetAllMedia(ctx))) {
    t.AppendRow({m.ID, m.Type, m.State, Rfc3339(m.Ts), KeyPresence(m.Key), OrNull(m.LocalReference),
                 OrNull(m.RemoteID), Rfc3339(m.UpdatedAt), m.Version, m.Format, HashCell(m), MetaDataCell(m),
                 m.SortOrder, m.ErrorCount, m.Liked, m.Hidden});
  }
  Print(t);
}

void Repo::DumpCache(const std::string& caption, const ContextPtr& ctx) {
  TextTable t;
  t.SetTitle("Cache access stat " + caption);
  t.AppendHeader({"Type", "Reference", "Part", "Size", "Accessed at"});
  for (const CacheAccessStat& s : OrEmpty(q_.CacheGetAll(ctx))) {
    t.AppendRow({s.Type, s.Reference, s.Part, s.Size, s.AccessedAt});
  }
  Print(t);
}

void Repo::DumpSearchLabel(const std::string& caption, const ContextPtr& ctx) {
  std::unique_lock lock(mutex_);
  TextTable t;
  t.SetTitle("Search Labels " + caption);
  t.AppendHeader(
      {"ID", "Label Type", "Language", "Value", "autocomplete_order", "dirty", "state", "remote_id", "visible"});
  for (const SearchLabel& l : OrEmpty(q_.SearchLabelDump(ctx))) {
    t.AppendRow({l.ID, l.LabelType, l.Language, l.Text, l.AutocompleteOrder, l.Dirty, l.State, OrNull(l.RemoteID),
                 l.Visible});
  }
  Print(t);
}

void Repo::DumpMediaSearchlabels(const std::string& caption, const ContextPtr& ctx) {
  std::unique_lock lock(mutex_);
  TextTable t;
  t.SetTitle("Media Search Labels " + caption);
  t.AppendHeader({"ID", "Local  Reference", "Labels"});
  for (const SearchLabelMediaDumpRow& r : OrEmpty(q_.SearchLabelMediaDump(ctx))) {
    // Labels can hold different types. When it holds no text, get_if gives a null pointer and the
    // cell stays empty.
    const std::string* labels = std::get_if<std::string>(&r.Labels);
    t.AppendRow({r.MediaID, OrNull(r.LocalReference), labels ? *labels : std::string()});
  }
  Print(t);
}

// The third column, "Id", is the remote id, and the dirty mark is shown twice, in the fifth and
// the eleventh column.
void Repo::DumpCollection(const std::string& caption, const ContextPtr& ctx) {
  TextTable t;
  t.SetTitle("Collection " + caption);
  t.AppendHeader({"ID", "Name", "Id", "State", "Dirty", "updated_at", "version", "Key", "adhoc", "is_share", "dirty",
                  "permission", "owner_id", "share_id"});
  for (const Collection& c : OrEmpty(q_.DumpCollections(ctx))) {
    // Eleven cells that apply to every collection; the last three of the fourteen columns are
    // added below.
    std::vector<Cell> row{c.ID,         c.Name,          OrNull(c.RemoteID), c.State,         c.Dirty,
                          PlainTime(c.UpdatedAt), c.Version, KeyPresence(c.Key), c.IsAdhoc, c.ReceivedShare,
                          c.Dirty};
    if (c.ReceivedShare) {
      row.insert(row.end(), {OrNull(c.Permission), OrNull(c.OwnerID), OrNull(c.ShareID)});
    } else {
      // Blanks keep the row as long as the header. They also differ from NULL, which in these
      // columns means a share whose value is missing.
      row.insert(row.end(), {"", "", ""});
    }
    t.AppendRow(std::move(row));
  }
  Print(t);
}

void Repo::DumpCollectionMedia(const std::string& caption, const ContextPtr& ctx) {
  TextTable t;
  t.SetTitle("Collection Media " + caption);
  t.AppendHeader({"CollectionID", "MediaID", "Dirty", "UpdatedAt", "Version", "State"});
  for (const CollectionMedium& m : OrEmpty(q_.DumpCollectionMedia(ctx))) {
    t.AppendRow({m.CollectionID, m.MediaID, m.Dirty, PlainTime(m.UpdatedAt), m.Version, m.State});
  }
  Print(t);
}

void Repo::DumpFaces(const std::string& caption, const ContextPtr& ctx) {
  auto faces = OrEmpty(GetAllFaceEmbeddings(ctx));
  TextTable t;
  t.SetTitle("Faces " + caption);
  // The labels name what the cells hold: the model number, then the state.
  t.AppendHeader({"ID", "Media ID", "Model", "State", "Cluster"});
  // A face that belongs to no cluster shows NULL in the last column.
  for (const FaceEmbedding& f : faces) t.AppendRow({f.ID, f.MediaID, f.Model, f.State, OrNull(f.ClusterID)});
  Print(t);
}

// Runs its own query and reads the columns one at a time, so a row with an unreadable column can
// still be shown in part.
void Repo::DumpFaceClusters(const std::string& caption, const ContextPtr& ctx) {
  TextTable t;
  t.SetTitle("Face Clusters " + caption);
  t.AppendHeader({"ID", "Name", "Thumbnail ID", "Merged With", "Hidden", "Remote ID", "State", "Updated At"});
  auto rows = q_.QueryContext(ctx,
                              "SELECT c.id, c.name, c.thumbnail_id, c.merged_with, c.hidden, c.remote_id, c.state, "
                              "c.updated_at FROM clusters c");
  // If the query fails, the loop is skipped and the table shows only its header.
  if (rows) {
    while (rows->Next()) {
      Cluster c;
      // A row that fails part-way shows what was read before the failure.
      Error e;
      int col = 0;
      // Reads the next column unless an earlier one failed. After a failure at the third column,
      // the row shows its id and name, and the remaining fields keep the initial values of a new
      // Cluster.
      auto read = [&](auto& dst) {
        if (!e) e = rows->ScanAt(col, dst);
        ++col;
      };
      // These calls must follow the column order of the SELECT, because each one takes the next
      // position.
      read(c.ID);
      read(c.Name);
      read(c.ThumbnailID);
      read(c.MergedWith);
      read(c.Hidden);
      read(c.RemoteID);
      read(c.State);
      read(c.UpdatedAt);
      t.AppendRow({c.ID, c.Name, OrNull(c.ThumbnailID), OrNull(c.MergedWith), c.Hidden, OrNull(c.RemoteID), c.State,
                   Rfc3339(c.UpdatedAt)});
    }
  }
  Print(t);
}

void Repo::DumpFaceClusterExclusions(const std::string& caption, const ContextPtr& ctx) {
  std::unique_lock lock(mutex_);
  TextTable t;
  t.SetTitle("Face Cluster Exclusions " + caption);
  t.AppendHeader({"Cluster ID", "Face ID"});
  for (const FaceClusterExclusion& x : OrEmpty(q_.DumpFaceClusterExclusions(ctx))) {
    t.AppendRow({x.ClusterID, x.FaceID});
  }
  Print(t);
}

// Lists the failed uploads with their error count and message. The title is the same as in
// DumpMedia, so the Error column is what tells the two tables apart.
void Repo::DumpFailedUploads(const std::string& caption, const ContextPtr& ctx) {
  TextTable t;
  t.SetTitle("Media " + caption);
  t.AppendHeader({"ID", "Type", "State", "Timestamp", "Local Reference", "Error Count", "Error"});
  for (const Medium& m : OrEmpty(q_.GetFailedUploads(ctx))) {
    t.AppendRow({m.ID, m.Type, m.State, Rfc3339(m.Ts), OrNull(m.LocalReference), m.ErrorCount,
                 OrNull(m.ErrorMessage)});
  }
  Print(t);
}

// Prints one row for each link between a medium and a label, with its dirty mark and state, while
// DumpMediaSearchlabels puts the labels of a medium into one cell.
void Repo::DumpSearchLabelMedia(const std::string& caption, const ContextPtr& ctx) {
  std::unique_lock lock(mutex_);
  TextTable t;
  t.SetTitle("Search Label Media " + caption);
  t.AppendHeader({"Media ID", "Label ID", "Dirty", "State"});
  for (const SearchLabelMedium& r : OrEmpty(q_.DumpSearchLabelMedia(ctx))) {
    t.AppendRow({r.MediaID, r.LabelID, r.Dirty, r.State});
  }
  Print(t);
}

}  // namespace vantorelm::db
