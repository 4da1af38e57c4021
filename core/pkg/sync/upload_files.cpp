/*
 * Seals each file of an item into a temporary copy and PUTs that copy to storage, several files at
 * once. UploadFiles::UploadEncrypted lets its workers draw file indexes; each worker calls the
 * free UploadEncrypted, which runs SealTo once and then retries uploadFile on the same descriptor.
 * HashingFileBuf sits between the sealer and the copy, so length and checksum come out of the one
 * pass that writes it. Both must be final before the first request, because they go into its
 * headers. Failures travel as values into a result list under a mutex, which is settled after the
 * workers have joined.
 */
#include "core/pkg/sync/upload_files.h"

#include <fcntl.h>
#include <unistd.h>
#include <xxhash.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <istream>
#include <mutex>
#include <ostream>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "core/pkg/crypto/file.h"
#include "core/pkg/media/reader_stream.h"
#include "core/pkg/utils/format.h"
#include "core/pkg/utils/recover.h"
#include "core/pkg/utils/retry.h"

namespace vantorelm::sync {
namespace {

// The most of a storage answer that is kept for an error text.
constexpr size_t kMaxAnswerText = 1024;

// Reads errno, so it has to be called straight after the failing system call, before anything else
// can change it.
utils::Error Errno(std::string_view op, const std::string& path) {
  return utils::NewError(fmt::format("{} {}: {}", op, path, std::strerror(errno)));
}

// Writes the sealed bytes to a file and hashes them on the way.
class HashingFileBuf : public std::streambuf {
 public:
  explicit HashingFileBuf(int fd) : fd_(fd) {
    XXH3_64bits_reset(state_);
    setp(buf_.data(), buf_.data() + buf_.size());
  }
  ~HashingFileBuf() override { XXH3_freeState(state_); }
  // Writes what is buffered; false once a write failed.
  bool Flush() { return sync() == 0; }
  // Covers only bytes that have left the buffer, as Written does, so Flush must come before either
  // is read.
  uint64_t Digest() const { return XXH3_64bits_digest(state_); }
  int64_t Written() const { return written_; }
  const utils::Error& err() const { return err_; }

 protected:
  // Called when the buffer is full. Once Drain has emptied it there is room again, and the
  // character that didn't fit becomes the first of the next batch.
  int_type overflow(int_type c) override {
    if (!Drain()) return traits_type::eof();
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
      *pptr() = traits_type::to_char_type(c);
      pbump(1);
    }
    // The argument may itself be eof, and returning that would read as a failure, so it is mapped
    // to some other value.
    return traits_type::not_eof(c);
  }
  int sync() override { return Drain() ? 0 : -1; }

 private:
  bool Drain() {
    // The error is sticky: a failed drain leaves the buffer as it was, and another try would hash
    // the same bytes twice.
    if (err_) return false;
    const char* p = pbase();
    size_t n = static_cast<size_t>(pptr() - pbase());
    // Hashed once per drain, outside the write loop, so a short or interrupted write doesn't feed
    // bytes in again. If 1,048,576 bytes are pending and the first write takes 600,000, the loop
    // writes the other 448,576 without touching the hash.
    XXH3_64bits_update(state_, p, n);
    while (n > 0) {
      ssize_t w = ::write(fd_, p, n);
      if (w < 0) {
        if (errno == EINTR) continue;
        err_ = utils::NewError(fmt::format("write sealed copy: {}", std::strerror(errno)));
        return false;
      }
      p += w;
      n -= static_cast<size_t>(w);
      written_ += w;
    }
    setp(buf_.data(), buf_.data() + buf_.size());
    return true;
  }

  // Borrowed from the SealedCopy, which closes it; this class must not.
  int fd_;
  XXH3_state_t* state_ = XXH3_createState();
  std::array<char, 1 << 20> buf_{};
  int64_t written_ = 0;
  utils::Error err_;
};

// A private temporary file, closed and removed when it goes out of scope.
class SealedCopy {
 public:
  static utils::Result<SealedCopy> Create(const std::string& dir) {
    std::string path = (dir.empty() ? std::string("/tmp") : dir) + "/sealed-XXXXXX";
    // mkstemp replaces the X's inside path itself, so the string kept for the later unlink is the
    // real file name.
    int fd = ::mkstemp(path.data());
    if (fd < 0) return utils::Unexpected(Errno("create", path));
    return SealedCopy(std::move(path), fd);
  }
  // The moved-from object gets -1, which makes its destructor do nothing; otherwise it would close
  // and delete the file the new owner still uses.
  SealedCopy(SealedCopy&& o) noexcept : path_(std::move(o.path_)), fd_(std::exchange(o.fd_, -1)) {}
  SealedCopy& operator=(SealedCopy&&) = delete;
  ~SealedCopy() {
    if (fd_ < 0) return;
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  int fd() const { return fd_; }

 private:
  SealedCopy(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  std::string path_;
  int fd_ = -1;
};

// Both values describe the sealed bytes that reached the file: length becomes the request's body
// size, checksum the header value and the result.
struct Sealed {
  int64_t length = 0;
  uint64_t checksum = 0;
};

// Seals everything the source yields into `copy`; the source is closed after.
utils::Result<Sealed> SealTo(media::ReadCloserWithSize& source, crypto::ByteView key, const SealedCopy& copy) {
  utils::Error rewind = source.Reset();
  // Starts out holding the rewind error, so a source that can't be rewound skips sealing but is
  // still closed, and reports that error below.
  utils::Result<uint64_t> written = utils::Unexpected(rewind);
  media::ReaderStreamBuf in_buf(source);
  HashingFileBuf out_buf(copy.fd());
  if (!rewind) {
    std::istream in(&in_buf);
    std::ostream out(&out_buf);
    written = crypto::EncryptReaderTo(in, key, out);
  }
  // The last partial buffer is still in memory here; without this flush it would be missing from
  // the file, the length and the checksum.
  bool flushed = out_buf.Flush();
  (void)source.Close();
  // The read error goes first because a std::istream can't carry its reason: the sealer might have
  // taken a failed read for the end of the input.
  if (in_buf.err()) return utils::Unexpected(in_buf.err());
  if (!written) return utils::Unexpected(written.error());
  if (!flushed || out_buf.err()) return utils::Unexpected(out_buf.err() ? out_buf.err() : utils::NewError("write sealed copy"));
  return Sealed{out_buf.Written(), out_buf.Digest()};
}

}  // namespace

std::string UploadFile::progressKey() const {
  if (!ProgressKey.empty()) return ProgressKey;
  if (!Name.empty()) return Name;
  return Url;
}

std::string UploadFile::String() const {
  return fmt::format("UploadFile{{Name: {}, Url: {}}}", Name, utils::RedactUrl(Url));
}

std::string checksumXXH3Header(uint64_t checksum, bool wanted) {
  // An empty value makes uploadFile leave the header out altogether.
  if (!wanted) return "";
  return fmt::format("{:x}", checksum);
}

// Steps are powers of 1024 despite the KB and MB labels: 1536 gives "1.50 KB/s", while 1000 stays
// "1000.00 B/s".
std::string formatSpeed(double x) {
  constexpr double kKiB = 1024, kMiB = kKiB * 1024, kGiB = kMiB * 1024;
  if (x >= kGiB) return fmt::format("{:.2f} GB/s", x / kGiB);
  if (x >= kMiB) return fmt::format("{:.2f} MB/s", x / kMiB);
  if (x >= kKiB) return fmt::format("{:.2f} KB/s", x / kKiB);
  return fmt::format("{:.2f} B/s", x);
}

utils::Error uploadFile(const utils::Logger& logger, const utils::ContextPtr& ctx, utils::HttpClient& client, int fd,
                        const std::string& url, int64_t length, const std::string& content_type,
                        const std::string& checksum_header, const FileProgress& progress) {
  const std::string shown = utils::RedactUrl(url);
  utils::HttpRequest request;
  request.method = "PUT";
  request.url = url;
  request.headers.push_back({"Content-Type", content_type});
  if (!checksum_header.empty()) request.headers.push_back({std::string(kChecksumHeader), checksum_header});
  request.body_size = length;
  int64_t offset = 0;
  // Hands out the copy piece by piece and returns 0 at its end. With length 100 and a 64-byte
  // buffer the calls give 64, 36 and 0, provided each read is full.
  request.body_reader = [&](char* buf, size_t len) -> utils::Result<size_t> {
    size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(len), length - offset));
    if (want == 0) return size_t{0};
    ssize_t n;
    do {
      // pread leaves the descriptor's own position alone, and offset is local to this call, so
      // each retry starts again at byte 0 of the same descriptor.
      n = ::pread(fd, buf, want, offset);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return utils::Unexpected(utils::NewError(fmt::format("read sealed copy: {}", std::strerror(errno))));
    // The file holds fewer bytes than the announced length. Returning 0 here would look like a
    // normal end of the body.
    if (n == 0) return utils::Unexpected(utils::NewError("sealed copy ended early"));
    offset += n;
    // Counts bytes handed to the HTTP client, not bytes storage has confirmed.
    if (progress) progress(offset, length);
    return static_cast<size_t>(n);
  };
  logger.Debug("🌐 UPLOAD ->", {{"url", shown}, {"method", "PUT"}, {"contentLength", length}});
  auto start = std::chrono::steady_clock::now();
  std::string answer;
  auto response = client.DoStream(ctx, request, [&](std::string_view chunk) -> utils::Error {
    // Text past the limit is dropped but the chunk is still accepted, so a long answer doesn't
    // abort the request. With 1000 bytes held, a 100-byte chunk adds 24.
    if (answer.size() < kMaxAnswerText) answer.append(chunk.substr(0, kMaxAnswerText - answer.size()));
    return {};
  });
  if (!response) return utils::Errorf("could not upload file to {}: {}", shown, response.error());
  if (response->status < 200 || response->status > 299) {
    return utils::NewError(
        fmt::format("could not upload file to {}: invalid response code: {}: {}", shown, response->status, answer));
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  logger.Debug("🌐 UPLOAD <-", {{"url", shown},
                               {"method", "PUT"},
                               {"contentLength", utils::FormatBytes(length)},
                               {"duration", utils::FormatGoDuration(std::chrono::duration_cast<utils::Duration>(
                                                std::chrono::steady_clock::now() - start))},
                               {"speed", formatSpeed(seconds > 0 ? static_cast<double>(length) / seconds : 0)}});
  return {};
}

utils::Result<uint64_t> UploadEncrypted(const UploadFile& file, const utils::Logger& logger,
                                        const utils::ContextPtr& ctx, const TransferEnv& env, crypto::ByteView key,
                                        const FileProgress& progress) {
  if (!file.Source) return utils::Unexpected(utils::NewError("error encrypting file for upload: no source"));
  auto copy = SealedCopy::Create(env.work_dir);
  if (!copy) return utils::Unexpected(utils::Errorf("error encrypting file for upload: {}", copy.error()));
  // Sealing stays outside the retry: every attempt sends identical bytes, matching the one length
  // and checksum. The copy lives until this function returns, so its descriptor stays open across
  // attempts.
  auto sealed = SealTo(*file.Source, key, *copy);
  if (!sealed) return utils::Unexpected(utils::Errorf("error encrypting file for upload: {}", sealed.error()));
  if (progress) progress(0, sealed->length);
  const std::string header = checksumXXH3Header(sealed->checksum, file.UseXXH3ChecksumHeader);
  utils::Error err = utils::Retry(
      [&]() -> utils::Error {
        // Takes the file's progress back to zero after a failed attempt, whose bytes have to be
        // sent again.
        if (progress) progress(0, sealed->length);
        return uploadFile(logger, ctx, *env.client, copy->fd(), file.Url, sealed->length, "application/octet-stream",
                          header, progress);
      },
      kFileUploadAttempts, env.sleep);
  if (err) return utils::Unexpected(err);
  return sealed->checksum;
}

utils::Result<api::Checksums> UploadFiles::UploadEncrypted(const utils::Logger& logger, const utils::ContextPtr& ctx,
                                                           const TransferEnv& env, int concurrency,
                                                           ItemUploadProgressTracker* tracker,
                                                           crypto::ByteView key) const {
  struct Result {
    size_t index = 0;
    std::string s3_key;
    uint64_t checksum = 0;
    utils::Error err;
  };
  std::mutex mu;
  std::vector<Result> results;
  results.reserve(Files.size());
  // A fixed set of workers takes the files in turn: a long video has well over
  // a thousand parts, and a thread per part runs into the process's thread
  // limit long before the transfer's concurrency matters.
  std::atomic<size_t> next{0};
  auto work = [&] {
    // The atomic increment gives each index to exactly one worker. A failed file doesn't stop the
    // loop, so the remaining files are still sent.
    for (size_t i = next++; i < Files.size(); i = next++) {
      Result r{i, Files[i].S3Key, 0, {}};
      std::string fault;
      // An exception leaving a std::thread's function would end the whole process, so a fault
      // becomes this file's error instead.
      if (!utils::RunRecovered(
              [&] {
                FileProgress progress;
                if (tracker) {
                  // The key is copied into the callback. No lock is held here, so several workers
                  // may call the tracker at the same time.
                  progress = [tracker, key = Files[i].progressKey()](int64_t done, int64_t total) {
                    tracker->SetFileProgress(key, done, total);
                  };
                }
                auto sum = sync::UploadEncrypted(Files[i], logger, ctx, env, key, progress);
                if (sum) {
                  r.checksum = *sum;
                } else {
                  r.err = sum.error();
                }
              },
              &fault)) {
        r.err = utils::NewError("upload task failed: " + fault);
      }
      std::lock_guard lock(mu);
      results.push_back(std::move(r));
    }
  };
  // The calling thread is one of the workers, so the files go out even when
  // no further thread can be started.
  const size_t workers = std::min(static_cast<size_t>(std::max(concurrency, 1)), Files.size());
  std::vector<std::thread> helpers;
  helpers.reserve(workers > 0 ? workers - 1 : 0);
  for (size_t w = 1; w < workers; ++w) {
    try {
      helpers.emplace_back(work);
    } catch (const std::system_error& e) {
      logger.Warn("could not start upload worker", {{"err", e.what()}});
      break;
    }
  }
  work();
  // The workers use this function's locals by reference, so they must finish before it returns;
  // after the join the results can be read without the mutex.
  for (auto& t : helpers) t.join();
  api::Checksums sums;
  utils::Error first;
  for (const Result& r : results) {  // in finishing order
    if (r.err && !first) {
      first = utils::Errorf("error uploading file {}: {}", r.index, r.err);
      continue;
    }
    // Files without a storage key count for errors only. If two share a key, the one that finished
    // last wins.
    if (!r.s3_key.empty()) sums[r.s3_key] = r.checksum;
  }
  // One failure discards the whole map, including the zero checksums that later failed files put
  // into it.
  if (first) return utils::Unexpected(first);
  return sums;
}

}  // namespace vantorelm::sync
