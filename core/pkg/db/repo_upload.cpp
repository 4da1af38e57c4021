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

std::optional<PendingChecksums> ParseChecksums(const std::string& text) {
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object() || j.empty()) return std::nullopt;
  PendingChecksums out;
  for (const auto& [key, value] : j.items()) {
    if (!value.is_string()) return std::nullopt;
    const std::string& digits = value.get_ref<const std::string&>();
    uint64_t sum = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), sum);
    if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty()) return std::nullopt;
    out[key] = sum;
  }
  return out;
}

}  // namespace

Error Repo::SetPendingUpload(const ContextPtr& ctx, int64_t id, const std::string& remote_id, const Blob& key) {
  std::unique_lock lock(mutex_);
  auto sealed = SealKeyColumn(key);
  if (!sealed) return sealed.error();
  return Tx(ctx, q_, [&](Db& tx) -> Error {
    auto queued = tx.QueryContext(ctx, "SELECT COUNT(*) FROM media WHERE id = ? AND state = -5;", {Value(id)});
    if (!queued) return queued.error();
    int64_t n = 0;
    if (!queued->Next()) return queued->Err() ? queued->Err() : utils::kErrNoRows;
    if (Error e = queued->Scan(n)) return e;
    (void)queued->Close();
    if (n != 1) return utils::Errorf("expected 1 row got {} when storing pending upload", n);
    auto res = tx.ExecContext(ctx,
                              "INSERT OR REPLACE INTO pending_upload (media_id, remote_id, key, checksums) "
                              "VALUES (?, ?, ?, NULL);",
                              {Value(id), Value(remote_id), Value(**sealed)});
    if (!res) return res.error();
    return {};
  });
}

Error Repo::SetPendingUploadChecksums(const ContextPtr& ctx, int64_t id, const std::string& remote_id,
                                      const PendingChecksums& checksums) {
  std::unique_lock lock(mutex_);
  auto res = q_.ExecContext(ctx, "UPDATE pending_upload SET checksums = ? WHERE media_id = ? AND remote_id = ?;",
                            {Value(ChecksumsText(checksums)), Value(id), Value(remote_id)});
  if (!res) return res.error();
  if (res->rows_affected != 1) {
    return utils::Errorf("expected 1 row got {} when storing upload checksums", res->rows_affected);
  }
  return {};
}

Result<std::optional<PendingUpload>> Repo::GetPendingUpload(const ContextPtr& ctx, int64_t id) {
  std::shared_lock lock(mutex_);
  auto rows = q_.QueryContext(ctx, "SELECT remote_id, key, checksums FROM pending_upload WHERE media_id = ?;",
                              {Value(id)});
  if (!rows) return utils::Unexpected(rows.error());
  if (!rows->Next()) {
    if (Error e = rows->Err()) return utils::Unexpected(e);
    return std::optional<PendingUpload>();
  }
  std::string remote_id;
  OptBlob key;
  OptText checksums;
  if (Error e = rows->Scan(remote_id, key, checksums)) return utils::Unexpected(e);
  (void)rows->Close();
  PendingUpload out;
  out.RemoteID = std::move(remote_id);
  OptBlob plain = OpenKeyColumn(key);
  // A key that can't be opened can't confirm anything the service could read.
  if (!plain || plain->empty()) return std::optional<PendingUpload>();
  out.Key = std::move(*plain);
  if (checksums) {
    out.Checksums = ParseChecksums(*checksums);
    if (!out.Checksums) logger_.Warn("unreadable checksums of a pending upload", {{"id", id}});
  }
  return std::optional<PendingUpload>(std::move(out));
}

Error Repo::ClearPendingUpload(const ContextPtr& ctx, int64_t id) {
  std::unique_lock lock(mutex_);
  auto res = q_.ExecContext(ctx, "DELETE FROM pending_upload WHERE media_id = ?;", {Value(id)});
  return res ? Error() : res.error();
}

Result<int64_t> Repo::CountPendingUploads(const ContextPtr& ctx) {
  std::shared_lock lock(mutex_);
  auto rows = q_.QueryContext(ctx, "SELECT COUNT(*) FROM pending_upload;");
  if (!rows) return utils::Unexpected(rows.error());
  if (!rows->Next()) return utils::Unexpected(rows->Err() ? rows->Err() : utils::kErrNoRows);
  int64_t n = 0;
  if (Error e = rows->Scan(n)) return utils::Unexpected(e);
  return n;
}

std::optional<Medium> Repo::FindMediaByPendingRemoteIdTx(const ContextPtr& ctx, const Db& db, api::ID remote_id) {
  auto rows = db.QueryContext(ctx, "SELECT media_id FROM pending_upload WHERE remote_id = ?;",
                              {Value(std::to_string(static_cast<uint64_t>(remote_id)))});
  if (!rows || !rows->Next()) return std::nullopt;
  int64_t id = 0;
  if (rows->Scan(id)) return std::nullopt;
  (void)rows->Close();
  auto m = db.FindMediaById(ctx, id);
  if (!m) return std::nullopt;
  OpenMediumKey(*m);
  return std::move(*m);
}

}  // namespace vantorelm::db
