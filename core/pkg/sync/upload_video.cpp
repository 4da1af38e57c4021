/*
 * Turns one video into the files and the request an upload needs, then hands the work to
 * uploadOnce as a set of callbacks. The prepare callback makes the previews, transcodes the
 * original into a rendition, splits that into segments, and cuts the original's bytes into the
 * same number of parts. The send callback posts the encrypted metadata and key with the declared
 * sizes, and the files callback pairs each segment and preview with an address from the answer.
 * They share prepared, request and answer, so prepare has to succeed before send, and send before
 * files. Declared sizes are the plain sizes plus kSealedFileOverhead, in the request and in the
 * file list alike.
 */
#include "core/pkg/sync/upload_video.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "core/pkg/api/metadata_codec.h"
#include "core/pkg/crypto/crypto.h"
#include "core/pkg/platform/mp4ffseg/io.h"
#include "core/pkg/platform/mp4ffseg/mp4_fragmenter.h"
#include "core/pkg/platform/provider.h"
#include "core/pkg/platform/readers.h"
#include "core/pkg/sync/upload.h"
#include "core/pkg/utils/async_wrapper.h"
#include "core/pkg/utils/resize.h"

namespace vantorelm::sync {
namespace {

namespace fs = std::filesystem;

constexpr int64_t kStateQueued = -5;
// Bytes copied at a time while the original is cut.
constexpr size_t kCopyBuffer = 1 << 20;

// Reads errno, so it must be called straight after the failing system call, before another call
// can overwrite the value.
utils::Error Errno(std::string_view what, const std::string& path) {
  return utils::NewError(fmt::format("{} {}: {}", what, path, std::strerror(errno)));
}

// A segment file that is opened only while it is sent: a long video has
// thousands of them, more than a process may hold open at once.
class LazyFileReader : public media::ReadCloserWithSize {
 public:
  // Opens the file once to prove it can be read, and takes its size.
  static utils::Result<std::shared_ptr<LazyFileReader>> Open(const std::string& path) {
    auto probe = platform::NewPathReadCloserSizer(path);
    if (!probe) return utils::Unexpected(probe.error());
    const int64_t size = (*probe)->Size();
    (void)(*probe)->Close();
    // The constructor is private, which rules out std::make_shared here.
    return std::shared_ptr<LazyFileReader>(new LazyFileReader(path, size));
  }

  // Opens the file on the first read and again on the first read after Close, each time from the
  // beginning, so the same object can be sent more than once. A file that vanished after Open
  // shows up as an error here.
  utils::Result<size_t> Read(char* buf, size_t size) override {
    if (!file_) {
      auto opened = platform::NewPathReadCloserSizer(path_);
      if (!opened) return utils::Unexpected(opened.error());
      file_ = std::move(*opened);
    }
    return file_->Read(buf, size);
  }
  // Can be called repeatedly: with nothing open it succeeds. The handle is dropped even when
  // closing fails, so it is not closed twice, and the next Read opens a new one.
  utils::Error Close() override {
    if (!file_) return {};
    utils::Error err = file_->Close();
    file_.reset();
    return err;
  }
  utils::Error Release() override { return Close(); }
  // Unopened, the next read starts at the beginning anyway.
  utils::Error Reset() override { return file_ ? file_->Reset() : utils::Error(); }
  // The plain size on disk as taken by Open, without the sealing overhead, so it can be asked for
  // without opening the file.
  int64_t Size() override { return size_; }

 private:
  LazyFileReader(std::string path, int64_t size) : path_(std::move(path)), size_(size) {}
  std::string path_;
  int64_t size_;
  // Null while the file is closed; this pointer is the only record of whether it is open.
  std::unique_ptr<platform::PathReadCloserSizer> file_;
};

// The folder is made for the tools and the cut; a failure shows when they
// write into it.
void MakeSharedFolder(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  // Set explicitly because the process umask cuts down the mode a new folder is created with.
  if (!ec) fs::permissions(dir, fs::perms::all, ec);
}

// Writes `data` whole to `fd`.
utils::Error WriteAll(int fd, const char* data, size_t n, const std::string& path) {
  while (n > 0) {
    // write may take fewer bytes than asked, so the loop moves on by the count actually written
    // and tries the rest.
    ssize_t w = ::write(fd, data, n);
    if (w < 0) {
      // An interrupted call wrote nothing, so the same range is tried again.
      if (errno == EINTR) continue;
      return Errno("write part file", path);
    }
    data += w;
    n -= static_cast<size_t>(w);
  }
  return {};
}

// The part sizes: total / count + 1 bytes each but the last, or, where that
// would leave the last parts empty, the bytes spread evenly.
std::vector<int64_t> PartSizes(int64_t total, int64_t count) {
  std::vector<int64_t> sizes;
  // Needs count to be at least 1. For 10 bytes in 3 parts p is 4, the first two parts take 8 bytes
  // and the sizes are 4, 4, 2.
  const int64_t p = total / count + 1;
  // False when the full parts alone would use up all bytes. For 5 bytes in 4 parts p is 2, and
  // three parts would already need 6, so the even spread below is used. When true, the last part
  // has at least one byte.
  if ((count - 1) * p < total) {
    for (int64_t i = 0; i < count - 1; ++i) sizes.push_back(p);
    sizes.push_back(total - (count - 1) * p);
    return sizes;
  }
  // The first total % count parts get one byte more: 5 bytes in 4 parts become 2, 1, 1, 1. No part
  // is empty as long as total is at least count, which SplitFile checks first.
  for (int64_t i = 0; i < count; ++i) sizes.push_back(total / count + (i < total % count ? 1 : 0));
  return sizes;
}

}  // namespace

// Returns a single entry under kRep1920le, the name that later serves as folder name, chunk key
// and part of the storage key. Without video details, or with a bitrate of 0, the highest rate and
// the lowest frame rate stand.
utils::Result<EncodingSettingsMap> CalculateEncodingSettings(const std::optional<api::VideoMetaData>& details,
                                                             int64_t width, int64_t height) {
  auto size = utils::CalculateWidthHeight(static_cast<int>(width), static_cast<int>(height), platform::kRep1920le);
  if (!size) return utils::Unexpected(size.error());
  platform::EncodingSettings s;
  s.Codec = "h264";
  s.Mbps = kMaxRenditionMbps;
  s.Fps = kMinRenditionFps;
  // A source of 8388608 bits per second counts as 8 Mbit/s and gives 6, or kMaxRenditionMbps if
  // that is lower.
  if (details && details->Bitrate != 0) {
    // 1 Mbit/s counts as 2^20 bits per second; three quarters of the source's
    // rate keep the rendition below it.
    s.Mbps = std::min(kMaxRenditionMbps, static_cast<double>(details->Bitrate) / (1 << 20) * 0.75);
    // A source frame rate below the minimum, or a stored 0, is lifted to kMinRenditionFps.
    s.Fps = std::max(kMinRenditionFps, static_cast<double>(details->Fps));
  }
  s.Width = size->width;
  s.Height = size->height;
  return EncodingSettingsMap{{std::string(platform::kRep1920le), s}};
}

// The transcoder is given whole megabits: 4.9 becomes 4, and 0.375 would become 0 but is raised to
// 1.
int64_t TranscodeMbps(const platform::EncodingSettings& settings) {
  return std::max<int64_t>(1, static_cast<int64_t>(settings.Mbps));
}

// Transcodes the original once for each setting into work_dir/<name>/video.mp4 and splits the
// result into segment files in the same folder. The first failure ends the whole call, and files
// already written stay in the work folder.
utils::Result<api::Chunks> PrepareHLS(const utils::ContextPtr& ctx, const utils::Logger& logger,
                                      const db::Medium& row, const std::string& work_dir,
                                      const EncodingSettingsMap& settings, platform::Platform& platform) {
  api::Chunks chunks;
  const std::string source = row.LocalReference.value_or("");
  for (const auto& [name, s] : settings) {
    const fs::path dir = fs::path(work_dir) / name;
    MakeSharedFolder(dir);
    const std::string intermediate = (dir / "video.mp4").string();
    auto task = platform.TranscodeOriginalVideoH264AAC(source, intermediate, s.Width, s.Height, TranscodeMbps(s));
    if (!task) return utils::Unexpected(task.error());
    if (utils::Error err = utils::NewAsyncTaskWrapper(ctx, *task).Run()) {
      return utils::Unexpected(utils::Errorf("task failed: {}: {}", err, (*task)->Result()));
    }
    // A task can end without an error and still leave no file or an empty one, so the output is
    // checked before the splitter opens it.
    struct stat st {};
    utils::Error missing;
    if (::stat(intermediate.c_str(), &st) != 0) {
      missing = Errno("stat", intermediate);
    } else if (st.st_size == 0) {
      missing = utils::NewError("file is empty");
    }
    if (missing) {
      return utils::Unexpected(utils::Errorf(
          "could not write intermediateFile, due to some trascoding error, file must not be empty {}: {}", missing,
          intermediate));
    }
    auto reader = mp4ffseg::FileReadSeeker::Open(intermediate);
    if (!reader) return utils::Unexpected(reader.error());
    auto segments = mp4ffseg::SplitMP4ToFMP4(**reader, dir.string(), kVideoSegmentTargetMs);
    // The segments are separate files named by path, so the intermediate can be closed before they
    // are listed.
    reader->reset();
    if (!segments) return utils::Unexpected(utils::Errorf("failed to split mp4 {}: {}", intermediate, segments.error()));
    // Creates the entry even if the split gave no segments; the empty list later makes SplitFile
    // refuse a count of 0.
    std::vector<api::Segment>& list = chunks[name];
    for (const mp4ffseg::Segment& seg : *segments) {
      logger.Info("created chunk: " + seg.Path,
                  {{"duration", static_cast<int64_t>(seg.DurationMs)},
                   {"size", static_cast<int64_t>(seg.Size)},
                   {"name", row.FileName}});
      // The size declared is that of the sealed file, larger than the segment on disk by
      // kSealedFileOverhead.
      list.push_back(api::Segment{static_cast<int64_t>(seg.Size) + kSealedFileOverhead,
                                  static_cast<int32_t>(seg.DurationMs), seg.Path});
    }
  }
  return chunks;
}

// Cuts by byte count with no regard to the video's structure, so the parts make up the original
// only when joined in order. The reader must stand at its beginning and total must be its full
// length.
utils::Result<std::vector<api::Segment>> SplitFile(const utils::Logger& logger, media::ReadCloserWithSize& original,
                                                   int64_t total, const std::string& folder, int64_t count,
                                                   double duration_s) {
  logger.Debug("splitting file",
               {{"totalSize", total}, {"chunkCount", count}, {"totalDurationInSeconds", duration_s}});
  // Also keeps PartSizes from dividing by zero when the rendition has no segments.
  if (count < 1) return utils::Unexpected(utils::NewError(fmt::format("cannot cut a file into {} parts", count)));
  // A part can't be sealed and stored empty.
  if (total < count) {
    return utils::Unexpected(utils::NewError(
        fmt::format("cannot cut an original of {} bytes into {} parts: parts would be empty", total, count)));
  }
  // Each part gets the same nominal length, cut to whole milliseconds: 10 seconds in 3 parts gives
  // 3333 each, 9999 together.
  const auto duration_ms = static_cast<int32_t>(duration_s / static_cast<double>(count) * 1000);
  const std::vector<int64_t> sizes = PartSizes(total, count);
  std::vector<char> buf(kCopyBuffer);
  std::vector<api::Segment> parts;
  int64_t copied = 0;
  for (int64_t i = 0; i < count; ++i) {
    const std::string path = (fs::path(folder) / fmt::format("seg{:04d}.m4s", i)).string();
    // O_TRUNC clears a longer file left by an earlier run, whose tail would otherwise follow the
    // new bytes. O_CLOEXEC keeps the descriptor out of programs started meanwhile.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return utils::Unexpected(utils::Errorf("could not create part file {}: {}", path, Errno("open", path)));
    int64_t left = sizes[static_cast<size_t>(i)];
    utils::Error err;
    while (left > 0 && !err) {
      // Never asks for more than the part still needs, so the next part starts at the very next
      // byte. A part of 2.5 MiB takes at least three reads, the last for no more than 0.5 MiB.
      auto n = original.Read(buf.data(), static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(buf.size()))));
      if (!n) {
        err = n.error();
        break;
      }
      if (*n == 0) {
        // The file changed since its size was taken: its hashes no longer
        // hold either.
        err = utils::NewError(fmt::format("original ended after {} of {} bytes", copied, total));
        break;
      }
      err = WriteAll(fd, buf.data(), *n, path);
      left -= static_cast<int64_t>(*n);
      copied += static_cast<int64_t>(*n);
    }
    // Runs however the loop ended, so the descriptor is not leaked. Closing can report a delayed
    // write failure, but an earlier error is kept because it names the cause.
    if (::close(fd) != 0 && !err) err = Errno("close part file", path);
    if (err) return utils::Unexpected(err);
    // Reached only with left at 0, so the planned size is also the size written.
    parts.push_back(api::Segment{sizes[static_cast<size_t>(i)] + kSealedFileOverhead, duration_ms, path});
  }
  return parts;
}

// Builds the upload list without sending anything. One missing address or unreadable segment fails
// the whole call, so no partial list comes back.
utils::Result<sync::UploadFiles> VideoPreProcessingResult::UploadFiles(
    const std::string& name_prefix, const std::string& storage_prefix,
    const std::map<std::string, std::string>& preview_urls,
    const std::map<std::string, std::vector<std::string>>& chunk_urls, bool checksum_header) const {
  sync::UploadFiles out;
  for (const auto& [rep, segments] : Chunks) {
    auto urls = chunk_urls.find(rep);
    // A rendition without an entry counts as having no addresses. Surplus addresses pass the check
    // below and are ignored.
    const size_t have = urls == chunk_urls.end() ? 0 : urls->second.size();
    // One address per declared segment, in order; anything less can't be sent.
    if (have < segments.size()) {
      return utils::Unexpected(utils::NewError(
          fmt::format("the service gave {} upload addresses for the {} segments of {}", have, segments.size(), rep)));
    }
    for (size_t i = 0; i < segments.size(); ++i) {
      const api::Segment& seg = segments[i];
      // Each segment file is opened and closed once here, so an unreadable one is found while the
      // list is built and not halfway through the upload.
      auto reader = LazyFileReader::Open(seg.Path);
      if (!reader) {
        return utils::Unexpected(utils::Errorf("could not open upload reader for {}: {}", seg.Path, reader.error()));
      }
      UploadFile f;
      f.Source = std::move(*reader);
      f.Name = seg.Path;
      // urls is valid here: the loop body runs only if there are segments, and then the check
      // above demanded as many addresses.
      f.Url = urls->second[i];
      f.Size = seg.Size;
      // With the prefix abc and a rendition named r, segment 7 gets the key abc/chunks/r/0007. The
      // index is its place in the list, the same one that picks the address.
      f.S3Key = fmt::format("{}/chunks/{}/{:04d}", storage_prefix, rep, i);
      f.ProgressKey = fmt::format("video_{}_{:04d}", rep, i);
      f.UseXXH3ChecksumHeader = checksum_header;
      out.Files.push_back(std::move(f));
    }
  }
  if (Preview) {
    for (const auto& [name, reader] : Preview->FileMap) {
      auto url = preview_urls.find(name);
      if (url == preview_urls.end() || url->second.empty()) {
        return utils::Unexpected(utils::NewError(fmt::format("the service gave no upload address for preview {}", name)));
      }
      UploadFile f;
      // The entry shares the preview's reader, so a second call hands out the same reader again,
      // whereas segments get a new one on each call.
      f.Source = reader;
      f.Name = name_prefix + "_preview_" + name;
      f.Url = url->second;
      f.Size = reader->Size() + kSealedFileOverhead;
      f.S3Key = storage_prefix + "/" + name;
      f.ProgressKey = "preview_" + name;
      f.UseXXH3ChecksumHeader = checksum_header;
      out.Files.push_back(std::move(f));
    }
  }
  return out;
}

// The rendition has to come first, because its segment count decides into how many parts the
// original is cut. Preview is left unset here and is filled in by UploadVideo.
utils::Result<VideoPreProcessingResult> prepareVideo(const utils::ContextPtr& ctx, const utils::Logger& logger,
                                                     const db::Medium& row, const std::string& work_dir,
                                                     platform::Platform& platform,
                                                     media::ReadCloserWithSize& original) {
  auto md = row.GetMetaData();
  if (!md) return utils::Unexpected(utils::Errorf("failed to get metadata for {}: {}", row.ID, md.error()));
  // A row that was read properly but holds no metadata is an error too, since the size needed for
  // the encoding settings comes from there.
  if (!*md) {
    return utils::Unexpected(utils::Errorf("failed to get metadata for {}: {}", row.ID, utils::NewError("no metadata")));
  }
  // Held by shared pointer so that the result and the preview part, set in UploadVideo, refer to
  // the same metadata.
  auto meta = std::make_shared<api::MediaMetaData>(std::move(**md));
  const std::optional<api::VideoMetaData>& details = meta->VideoMetaData;
  logger.Debug("video metadata from db",
               {{"url", row.LocalReference.value_or("")},
                {"md", details ? fmt::format("{{DurationInSeconds: {}, Fps: {}, Bitrate: {}}}", details->DurationInSeconds,
                                             details->Fps, details->Bitrate)
                               : std::string("nil")}});
  auto settings = CalculateEncodingSettings(details, meta->Width, meta->Height);
  if (!settings) return utils::Unexpected(settings.error());
  for (const auto& [name, s] : *settings) {
    logger.Debug(fmt::format("encoding setting -> {}: EncodingSettings{{Codec={}, Mbps={:.2f}, Fps={:.2f}, Resolution={}x{}}}",
                             name, s.Codec, s.Mbps, s.Fps, s.Width, s.Height));
  }
  auto chunks = PrepareHLS(ctx, logger, row, work_dir, *settings, platform);
  if (!chunks) return utils::Unexpected(chunks.error());

  const fs::path orig_dir = fs::path(work_dir) / "orig";
  MakeSharedFolder(orig_dir);
  // The key must be the one CalculateEncodingSettings uses. Any other would insert an empty list
  // here, which SplitFile then rejects.
  const std::vector<api::Segment>& rendition = (*chunks)[std::string(platform::kRep1920le)];
  double duration_s = details ? static_cast<double>(details->DurationInSeconds) : 0;
  // Written as a negation so that NaN is caught as well, which a test for <= 0 would let through.
  if (!(duration_s > 0)) {
    // Nothing stored: the rendition's own length stands in.
    int64_t ms = 0;
    for (const api::Segment& s : rendition) ms += s.Duration;
    // Segments of 2000 and 1500 ms give 3.5 seconds.
    duration_s = static_cast<double>(ms) / 1000;
  }
  // Making the previews was given this same reader earlier, so it may no longer stand at the
  // beginning, and SplitFile copies from wherever it stands.
  if (utils::Error err = original.Reset()) return utils::Unexpected(utils::Errorf("rewind original: {}", err));
  auto parts = SplitFile(logger, original, original.Size(), orig_dir.string(), static_cast<int64_t>(rendition.size()),
                         duration_s);
  if (!parts) return utils::Unexpected(parts.error());
  (*chunks)[api::kVideoRepOriginal] = std::move(*parts);

  VideoPreProcessingResult out;
  out.MetaData = std::move(meta);
  out.Chunks = std::move(*chunks);
  out.WorkDir = work_dir;
  return out;
}

// Two layers of encryption: the metadata under the media key, and the media key under the
// collection key. Reading the metadata therefore takes the collection key first, and neither the
// metadata nor the media key goes into the request in plain form.
utils::Result<api::CreateVideoRequest> prepareVideoUploadRequest(const VideoPreProcessingResult& result,
                                                                 api::ID collection_id, crypto::ByteView media_key,
                                                                 crypto::ByteView collection_key, bool liked,
                                                                 bool hidden) {
  api::Codec codec;
  auto encoded = codec.Encode(*result.MetaData);
  if (!encoded) return utils::Unexpected(encoded.error());
  auto meta = crypto::Encrypt(*encoded, media_key);
  if (!meta) return utils::Unexpected(meta.error());
  auto key = crypto::Encrypt(media_key, collection_key);
  if (!key) return utils::Unexpected(utils::Errorf("failed to encrypt media key: {}", key.error()));
  api::CreateVideoRequest r;
  r.MetaDataFormat = api::kMetaDataFormat;
  r.CollectionId = collection_id;
  if (result.Preview) {
    for (const auto& [name, reader] : result.Preview->FileMap) {
      // The names used here are the ones UploadFiles looks up in the addresses of the answer, and
      // the size is computed the same way in both places.
      r.Preview.UploadSizes[name] = reader->Size() + kSealedFileOverhead;
    }
  }
  r.CryMeta = std::move(*meta);
  r.CryKey = std::move(*key);
  // Copied and not moved, because UploadFiles still needs the segment paths and sizes after the
  // request is sent.
  r.Chunks = result.Chunks;
  // 1920 by 1080 gives about 1.78. A height of 0 yields 0 instead of a division by zero.
  r.AspectRatio = result.MetaData->Height != 0
                      ? static_cast<float>(result.MetaData->Width) / static_cast<float>(result.MetaData->Height)
                      : 0.0f;
  r.Timestamp = result.MetaData->Timestamp;
  r.Type = api::kMediaTypeVideo;
  r.Format = 2;
  r.Liked = liked;
  r.Hidden = hidden;
  return r;
}

// Puts one space between entries; an empty list reads UploadFiles{UploadFiles: []}.
std::string DescribeUploadFiles(const sync::UploadFiles& files) {
  std::string out = "UploadFiles{UploadFiles: [";
  for (size_t i = 0; i < files.Files.size(); ++i) {
    if (i > 0) out += ' ';
    out += files.Files[i].String();
  }
  return out + "]}";
}

utils::Result<UploadOutcome> UploadService::UploadVideo(const utils::ContextPtr& ctx, db::Medium& row,
                                                        const std::string& work_dir, UploadObserver* observer,
                                                        std::shared_ptr<media::ReadCloserWithSize> original) {
  // Checked before any work starts, so a missing collection id or key does not cost a transcode.
  auto collection_id = repo_.GetDefaultCollectionId(ctx);
  db::Blob collection_key = repo_.GetDefaultCollectionKey(ctx);
  if (!collection_id || *collection_id == 0 || collection_key.empty()) {
    return utils::Unexpected(utils::NewError("failed to get defaultCollectionId or defaultCollectionKey"));
  }

  // The callbacks capture these by reference, so they are valid only until this function returns
  // and must not be kept beyond uploadOnce.
  std::optional<VideoPreProcessingResult> prepared;
  std::optional<api::CreateVideoRequest> request;
  std::optional<api::CreateVideoResponse> answer;
  CreateStep step;
  step.prepare = [&](const crypto::ByteString& media_key) -> utils::Error {
    // The rendition and the parts are written nowhere else (never the
    // current folder).
    if (work_dir.empty()) {
      return utils::Errorf("video pre-processing failed for {}: {}", row.ID, utils::NewError("no working folder"));
    }
    // Both this step and the cut in prepareVideo are given the one original reader, so they run
    // one after the other, and prepareVideo rewinds it before cutting.
    auto previews = provider_.GetAllImageRepresentationReader(ctx, &row, original);
    if (!previews) return previews.error();
    auto made = prepareVideo(ctx, logger_, row, work_dir, platform_, *original);
    if (!made) return utils::Errorf("video pre-processing failed for {}: {}", row.ID, made.error());
    made->Preview = std::make_shared<PhotoPreProcessResult>();
    made->Preview->MetaData = made->MetaData;
    made->Preview->FileMap = std::move(*previews);
    // Set only once every stage above has succeeded. The request is then built from the stored
    // copy, so its declared segments are the ones UploadFiles will open.
    prepared = std::move(*made);
    // Liked and Hidden are stored as numbers, and only the value 1 counts as set.
    auto req = prepareVideoUploadRequest(*prepared, *collection_id, media_key, collection_key, row.Liked == 1,
                                         row.Hidden == 1);
    if (!req) return req.error();
    request = std::move(*req);
    return {};
  };
  step.send = [&](const utils::ContextPtr& c) {
    auto created = client_.CreateVideoMediaRequest(c, *request);
    CreateAnswer out{created.status, created.err, std::nullopt};
    // A 409 means a conflict with something already on the server. Its status is passed on, but no
    // id or answer is taken from it, so uploadOnce can tell it from a new creation.
    if (created.answer && !created.err && created.status != 409) {
      out.id = created.answer->Id;
      answer = std::move(created.answer);
    }
    return out;
  };
  // Dereferences prepared and answer, so it may run only after send has stored an answer.
  step.files = [&](const std::string& remote_text) {
    return prepared->UploadFiles(row.LocalReference.value_or(""), remote_text, answer->UploadUrls.Preview,
                                 answer->UploadUrls.Chunks, answer->UseXxh3ChecksumHeader);
  };
  // Reads prepared as well, so it is valid only after prepare has succeeded.
  step.work_dir = [&] { return prepared->WorkDir; };
  step.create_failed = "failed to create media for";
  step.files_failed = "failed to create upload files";
  step.send_failed = "failed to upload file";
  return uploadOnce(ctx, row, observer, step);
}

}  // namespace vantorelm::sync
