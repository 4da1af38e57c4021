/*
 * Keeps the upload that a queued medium has started but not yet confirmed, beside the medium's own
 * row. SetPendingUpload creates the record, SetPendingUploadChecksums adds to it, and
 * GetPendingUpload gives both back for the confirmation. The key passes through SealKeyColumn on
 * its way in and OpenKeyColumn on its way out. Writers hold the repository lock exclusively and
 * readers share it, except the Tx look-up, which takes no lock and works on the Db it is given.
 */
#include <charconv>

#include <nlohmann/json.hpp>

#include "core/pkg/db/repo.h"

namespace vantorelm::db {

namespace {

// Checksums exceed the exact range of JSON numbers in many readers: they are
// kept as decimal text.
std::string ChecksumsText(const PendingChecksums& sums) {
  nlohmann::json j = nlohmann::json::object();
  for (const auto& [key, sum] : sums) j[key] = std::to_string(sum);
  return j.dump();
}

// All or nothing: one value that is not a full decimal number discards the whole set, and so does
// an empty object.
std::optional<PendingChecksums> ParseChecksums(const std::string& text) {
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object() || j.empty()) return std::nullopt;
  PendingChecksums out;
  for (const auto& [key, value] : j.items()) {
    if (!value.is_string()) return std::nullopt;
    const std::string& digits = value.get_ref<const std::string&>();
    uint64_t sum = 0;
    // from_chars stops at the first character that is no digit, so "12a" yields 12 with end at the
    // "a" and is refused by the end check; 18446744073709551616 is one too large for 64 bits and
    // sets ec.
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), sum);
    if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty()) return std::nullopt;
    out[key] = sum;
  }
  return out;
}

}  // namespace

Error Repo::SetPendingUpload(const ContextPtr& ctx, int64_t id, const std::string& remote_id, const Blob& key,
                             const OptBlob& sealed_sha1, const OptBlob& sealed_meta) {
  std::unique_lock lock(mutex_);
  // Sealing comes before the transaction, so a failure here leaves the database untouched.
  auto sealed = SealKeyColumn(key);
  if (!sealed) return sealed.error();
  return Tx(ctx, q_, [&](Db& tx) -> Error {
    // Counted in the same transaction as the insert, so the medium cannot leave the queue between
    // the two.
    auto n = tx.CountQueuedMedia(ctx, id);
    if (!n) return n.error();
    if (*n != 1) return utils::Errorf("expected 1 row got {} when storing pending upload", *n);
    return tx.InsertPendingUpload(ctx, InsertPendingUploadParams{id, remote_id, **sealed, sealed_sha1, sealed_meta});
  });
}

Error Repo::SetPendingUploadChecksums(const ContextPtr& ctx, int64_t id, const std::string& remote_id,
                                      const PendingChecksums& checksums) {
  std::unique_lock lock(mutex_);
  auto n = q_.SetPendingUploadChecksums(ctx, SetPendingUploadChecksumsParams{ChecksumsText(checksums), id, remote_id});
  if (!n) return n.error();
  if (*n != 1) return utils::Errorf("expected 1 row got {} when storing upload checksums", *n);
  return {};
}

Result<std::optional<PendingUpload>> Repo::GetPendingUpload(const ContextPtr& ctx, int64_t id) {
  std::shared_lock lock(mutex_);
  auto row = q_.GetPendingUpload(ctx, id);
  if (!row) {
    // No pending upload is a normal answer, not an error.
    if (utils::Is(row.error(), utils::kErrNoRows)) return std::optional<PendingUpload>();
    return utils::Unexpected(row.error());
  }
  PendingUpload out;
  out.RemoteID = std::move(row->RemoteID);
  out.Sha1 = std::move(row->Sha1);
  out.MetaData = std::move(row->MetaData);
  OptBlob plain = OpenKeyColumn(row->Key);
  // A key that can't be opened can't confirm anything the service could read.
  if (!plain || plain->empty()) return std::optional<PendingUpload>();
  out.Key = std::move(*plain);
  // Absent and unreadable checksums both leave the field unset; the upload is still returned, and
  // only the unreadable case is logged.
  if (row->Checksums) {
    out.Checksums = ParseChecksums(*row->Checksums);
    if (!out.Checksums) logger_.Warn("unreadable checksums of a pending upload", {{"id", id}});
  }
  return std::optional<PendingUpload>(std::move(out));
}

Error Repo::ClearPendingUpload(const ContextPtr& ctx, int64_t id) {
  std::unique_lock lock(mutex_);
  return q_.ClearPendingUpload(ctx, id);
}

Result<int64_t> Repo::CountPendingUploads(const ContextPtr& ctx) {
  std::shared_lock lock(mutex_);
  return q_.CountPendingUploads(ctx);
}

Result<std::optional<Medium>> Repo::FindMediaByPendingRemoteIdTx(const ContextPtr& ctx, const Db& db,
                                                                 api::ID remote_id) {
  using Out = std::optional<Medium>;
  // The id is searched as unsigned decimal text: 64 set bits become 18446744073709551615, not -1.
  auto id = db.FindPendingUploadMediaId(ctx, std::to_string(static_cast<uint64_t>(remote_id)));
  if (!id) {
    if (utils::Is(id.error(), utils::kErrNoRows)) return Out();
    return utils::Unexpected(id.error());
  }
  auto m = db.FindMediaById(ctx, *id);
  if (!m) return utils::Unexpected(m.error());
  OpenMediumKey(*m);
  return Out(std::move(*m));
}

}  // namespace vantorelm::db
