// Sending the sealed files of one media item to object storage.
//
// The photo and video uploads describe each file as an `UploadFile`: where its
// plain bytes come from, the presigned address the service handed out for it
// and its storage key. Each file is sealed with the item's media key while it
// is read, into a private copy on disk (the exact sealed length is known up
// front, plain size + 28, but the XXH3 of the sealed bytes must be known
// before the request when storage asks for the checksum header), then sent
// with one PUT with that exact Content-Length, retried up to five times on the
// retry schedule; the copy is removed on every path. The files of one item run
// side by side, at most `concurrency` of them reading, sealing or sending at a
// time, on a fixed set of at most `concurrency` threads (the caller's among
// them). Presigned addresses show up in log lines and error texts only without
// their query, which is their credential. Safe for concurrent use by several
// items; one UploadFiles call per item at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/pkg/api/upload.h"
#include "core/pkg/crypto/crypto.h"
#include "core/pkg/media/reader.h"
#include "core/pkg/sync/upload_progress.h"
#include "core/pkg/utils/clock.h"
#include "core/pkg/utils/context.h"
#include "core/pkg/utils/error.h"
#include "core/pkg/utils/http_client.h"
#include "core/pkg/utils/slog.h"

namespace vantorelm::sync {

// Attempts per file, and what the sealed copy adds to its plain size.
inline constexpr int kFileUploadAttempts = 5;
inline constexpr int64_t kSealedFileOverhead = static_cast<int64_t>(crypto::kSealOverhead);
inline constexpr std::string_view kChecksumHeader = "X-Checksum-XXH3";

struct UploadFile {
  // The plain bytes; rewound before they are read, closed once read.
  std::shared_ptr<media::ReadCloserWithSize> Source;
  std::string Name;  // a descriptive name
  std::string Url;   // the presigned address
  int64_t Size = 0;  // the expected sealed size; only for the progress total
  std::string ProgressKey;
  bool UseXXH3ChecksumHeader = false;
  std::string S3Key;  // the key of its checksum in the result

  // ProgressKey, else Name, else Url.
  std::string progressKey() const;
  // "UploadFile{Name: %s, Url: %s}" with the address without its query.
  std::string String() const;
};

// What a transfer needs beside its files.
struct TransferEnv {
  utils::HttpClient* client = nullptr;
  // A private folder for the sealed copies while they are sent.
  std::string work_dir;
  // The pauses between attempts (tests record them instead of sleeping).
  utils::Sleeper sleep = utils::ThreadSleeper();
};

using FileProgress = std::function<void(int64_t done, int64_t total)>;

// Seals one file and sends it; the XXH3 of the sealed bytes on success. A
// source that can't be read or sealed fails with "error encrypting file for
// upload: %w" and is not retried; otherwise the last attempt's failure.
utils::Result<uint64_t> UploadEncrypted(const UploadFile& file, const utils::Logger& logger,
                                        const utils::ContextPtr& ctx, const TransferEnv& env, crypto::ByteView key,
                                        const FileProgress& progress);

struct UploadFiles {
  std::vector<UploadFile> Files;

  // Sends every file, at most `concurrency` (at least 1) at a time, and waits
  // for all of them; the checksums by storage key. The first file to fail (in
  // finishing order) gives "error uploading file %d: %w" with its position.
  // No files: an empty map.
  utils::Result<api::Checksums> UploadEncrypted(const utils::Logger& logger, const utils::ContextPtr& ctx,
                                                const TransferEnv& env, int concurrency,
                                                ItemUploadProgressTracker* tracker, crypto::ByteView key) const;
};

// One PUT of `length` bytes read from the open file `fd` from its start, with
// the content type and, when not empty, the checksum header; a status outside
// 200..299 fails with "could not upload file to %s: invalid response code:
// %d: %s" (the answer's text cut to 1 KiB), a transport failure with "could
// not upload file to %s: %w".
utils::Error uploadFile(const utils::Logger& logger, const utils::ContextPtr& ctx, utils::HttpClient& client, int fd,
                        const std::string& url, int64_t length, const std::string& content_type,
                        const std::string& checksum_header, const FileProgress& progress);

// The header value for a sealed file's checksum: lower-case hexadecimal
// without leading zeros; empty when not wanted.
std::string checksumXXH3Header(uint64_t checksum, bool wanted);

// "%.2f GB/s", "%.2f MB/s", "%.2f KB/s" or "%.2f B/s".
std::string formatSpeed(double bytes_per_second);

}  // namespace vantorelm::sync
