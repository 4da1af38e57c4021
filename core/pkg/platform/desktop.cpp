/*
 * Implements the platform on a Linux desktop or command line, for plain files and for entries
 * inside zip archives. NewDesktopPlatform makes the private folders and fills in the fixed facts;
 * the directories, model runners and crash handler are not set there, and the methods that use
 * them cope when they are absent. Sizes, image dimensions and hashes are read through
 * GetOriginalReader, which hides whether the path is a file or an archive entry. Scaling,
 * transcoding and model runs are handed back as tasks, and a scaling task borrows the platform's
 * resizer, so the platform must outlive it.
 */
#include "core/pkg/platform/desktop.h"
#include "core/pkg/media/reader_stream.h"

#include <fmt/format.h>
#include <sched.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <istream>
#include <streambuf>
#include <thread>

#include "core/pkg/crypto/hash.h"
#include "core/pkg/platform/formats.h"
#include "core/pkg/platform/protobuf.h"
#include "core/pkg/platform/readers.h"
#include "core/pkg/utils/build.h"
#include "core/pkg/utils/filetime.h"

namespace vantorelm::platform {

namespace fs = std::filesystem;

namespace {

// The platform's structured logger as a tool runner's line sink, so tool
// lines keep the process's level filter.
class StructuredSink : public platform::Logger {
 public:
  explicit StructuredSink(utils::Logger logger) : logger_(std::move(logger)) {}
  void Log(int level, std::string_view text) override { logger_.Log(level, text); }

 private:
  utils::Logger logger_;
};

// A platform reader as a standard stream for the hash functions.
using ReaderBuf = media::ReaderStreamBuf;

// Takes group and others' access from an existing folder; the owner's own
// bits stay as they are.
utils::Error NarrowToOwner(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return utils::ErrnoError("stat", path, errno);
  // A folder with no group or other bits is left alone, so no chmod is tried on it. Mode 0750 has
  // 050 left after the mask and goes on to be narrowed.
  if ((st.st_mode & 077) == 0) return {};
  // Masking with 0700 keeps the owner's bits as found: 0750 becomes 0700 and 0555 becomes 0500. It
  // also drops the set-id and sticky bits.
  if (::chmod(path.c_str(), st.st_mode & 0700) != 0) return utils::ErrnoError("chmod", path, errno);
  return {};
}

utils::Error MakePrivateFolder(const std::string& path) {
  std::error_code ec;
  if (fs::is_directory(path, ec)) return {};
  // Every folder made here, parents included, is private to the user.
  fs::path p(path);
  fs::path built;
  // Walks the path from its root, so /home/u/data is checked as /, /home, /home/u and then the
  // whole. Folders that already exist are passed over with their modes unchanged.
  for (const auto& part : p) {
    built /= part;
    if (fs::is_directory(built, ec)) continue;
    // Another process may make the folder between the check above and this call, so EEXIST does
    // not count as a failure.
    if (::mkdir(built.c_str(), 0700) != 0 && errno != EEXIST) return utils::ErrnoError("mkdir", built, errno);
  }
  return {};
}

// Counts the processors this process may run on, which can be fewer than the machine has. If the
// affinity call fails, the hardware count is used, and that may itself be 0. The floor of 2 covers
// this, and a process pinned to one processor also gets 2.
int64_t AvailableProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  int64_t n = 0;
  if (sched_getaffinity(0, sizeof(set), &set) == 0) n = CPU_COUNT(&set);
  if (n <= 0) n = static_cast<int64_t>(std::thread::hardware_concurrency());
  return std::max<int64_t>(n, 2);
}

// Trailing slashes go first, so /a/b/ gives b. A lone / is kept as it is, and an empty path gives
// an empty name.
std::string BaseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos || path.size() == 1 ? path : path.substr(slash + 1));
}

template <typename Hash>
utils::Result<ByteString> HashOriginal(DesktopPlatform& p, const std::string& path, Hash hash) {
  auto reader = p.GetOriginalReader(path);
  if (!reader) return utils::Unexpected(reader.error());
  ReaderBuf buf(**reader);
  std::istream in(&buf);
  auto digest = hash(in);
  (void)(*reader)->Close();
  // A stream shows a failed read as a plain end of data, so the hash can finish normally over half
  // a file. Checking the buffer's error afterwards keeps such a digest from being returned.
  if (buf.err()) return utils::Unexpected(buf.err());
  return digest;
}

// A transcode over an unpacked archive entry: the unpacked file goes when the
// run has ended, whatever its outcome, or with the task if it never runs.
class UnzippedTask : public AsyncTask {
 public:
  UnzippedTask(AsyncTaskPtr inner, UnzippedPath unzipped) : inner_(std::move(inner)), unzipped_(std::move(unzipped)) {}
  ~UnzippedTask() override { Remove(); }
  // Cancelling only passes the request on. The unpacked file stays until StartTask returns or the
  // task is destroyed, because the running tool may still be reading it.
  void CancelTask() override { inner_->CancelTask(); }
  utils::Error StartTask() override {
    utils::Error err = inner_->StartTask();
    Remove();
    return err;
  }
  std::string Result() override { return inner_->Result(); }

 private:
  void Remove() {
    // Both StartTask and the destructor come here, and the flag lets only the first of them delete
    // the file.
    std::call_once(removed_, [this] { (void)RemoveUnzippedPath(unzipped_); });
  }
  AsyncTaskPtr inner_;
  UnzippedPath unzipped_;
  std::once_flag removed_;
};

}  // namespace

// An empty culture from the system becomes the unknown-locale constant, so the result is not an
// empty string on that account.
std::string getLocale(const utils::Os& os) {
  std::string culture = os.UserCulture();
  return culture.empty() ? std::string(kUnknownLocale) : culture;
}

utils::Result<std::unique_ptr<DesktopPlatform>> NewDesktopPlatform(const std::string& device_id,
                                                                  const std::string& data_directory,
                                                                  utils::Logger logger, bool cli) {
  // The data folder comes first because the cache lies inside it. Failure to make either one stops
  // construction, unlike the narrowing of modes below.
  if (auto err = MakePrivateFolder(data_directory)) return utils::Unexpected(err);
  const std::string cache = (fs::path(data_directory) / "cache").string();
  if (auto err = MakePrivateFolder(cache)) return utils::Unexpected(err);
  // Folders made by an earlier version, or by hand, may be open to others;
  // they hold private media, metadata and keys. A file system without Unix
  // modes must not keep the program from starting, so a failure only warns.
  for (const std::string& folder : {data_directory, cache}) {
    if (auto err = NarrowToOwner(folder)) {
      logger.Warn("could not make folder private", {{"dir", folder}, {"err", err}});
    }
  }

  const int64_t now = utils::Time::Now().UnixSeconds();
  // The offset is the one in force at this moment, daylight saving included, turned from seconds
  // into minutes: 5400 becomes 90.
  const int64_t tz_minutes = utils::LocalOffsetAt(now) / 60;
  utils::Logger desktop_logger = logger.With({{"logger", "desktop"}});
  std::unique_ptr<DesktopPlatform> p(
      new DesktopPlatform(std::make_shared<StructuredSink>(desktop_logger), tz_minutes));
  p->data_directory_ = data_directory;
  p->cache_directory_ = cache;
  p->id_ = device_id;
  p->logger_ = desktop_logger;
  p->locale_ = getLocale();
  p->WorkerCount = AvailableProcessors();
  p->name_ = cli ? "cli" : "desktop";
  return p;
}

// The resizer is built on first use, and call_once makes other threads wait until it is ready. The
// platform keeps ownership and passes itself in, so the returned reference must not be used after
// the platform is gone.
DesktopResizer& DesktopPlatform::ImageResizer() {
  std::call_once(resizer_once_,
                 [this] { resizer_ = NewDesktopResizer(utils::Context::Background(), logger_, *this); });
  return *resizer_;
}

utils::Result<AsyncTaskPtr> DesktopPlatform::GetImageClassification(const std::string&) {
  return utils::Unexpected(utils::NewError("not implemented"));
}

utils::Result<std::unique_ptr<media::ReadCloserWithSize>> DesktopPlatform::GetOriginalReader(const std::string& path) {
  return OpenOriginal(path);
}

utils::Result<int64_t> DesktopPlatform::GetOriginalSize(const std::string& path) {
  // Asking the opened reader instead of the file system lets the same code answer for an entry
  // inside an archive.
  auto reader = GetOriginalReader(path);
  if (!reader) return utils::Unexpected(reader.error());
  const int64_t size = (*reader)->Size();
  (void)(*reader)->Close();
  return size;
}

utils::Result<Dimensions> DesktopPlatform::GetOriginalImageDimensions(const std::string& path) {
  auto reader = GetOriginalReader(path);
  if (!reader) return utils::Unexpected(reader.error());
  // The result is held while the reader is closed, so the reader is also closed when the size
  // cannot be read.
  auto dims = getImageSize(**reader, LowerExtension(path));
  (void)(*reader)->Close();
  return dims;
}

utils::Result<VideoMetaData> DesktopPlatform::GetVideoMetaData(const std::string& path) {
  auto item = LocalMediaItem(path);
  if (!item) return utils::Unexpected(item.error());
  auto ctx = utils::Context::Background();
  // An archive entry has no file of its own on disk that the probe could open, so its bytes are
  // fed through standard input. A plain file is probed by its path further down.
  if (SplitZipPath(path)) {
    auto reader = GetOriginalReader(path);
    if (!reader) return utils::Unexpected(reader.error());
    const int64_t size = (*reader)->Size();
    auto md = ExtractVideoMetaDataReader(ctx, *item, StdinFrom(**reader), size, *this);
    (void)(*reader)->Close();
    return md;
  }
  auto data = ExtractProbeData(ctx, path, *this);
  if (!data) return utils::Unexpected(data.error());
  auto size = GetOriginalSize(path);
  if (!size) return utils::Unexpected(size.error());
  return ConvertFFMpegDataToVideoMetaData(*data, *item, *size, *this);
}

utils::Result<AsyncTaskPtr> DesktopPlatform::GetVideoPreview(const std::string& path,
                                                             const ResizeSettingList& settings) {
  return PrepareScaledVideoPreview(path, settings, *this);
}

// The first configured directory counts as the library, so the order of Directories matters.
std::string DesktopPlatform::LibraryDirectory() const {
  if (Directories.empty()) {
    logger_.Warn("LibraryDirectory called without a library directory, returning empty string");
    return {};
  }
  return Directories.front().Path;
}

utils::Result<platform::LocalMediaItem> DesktopPlatform::LocalMediaItem(const std::string& path) {
  platform::LocalMediaItem item;
  // An archive entry cannot be passed to stat, so it skips this block and gets no collection, date
  // or size here. Its reference, type and name are still set below.
  if (!SplitZipPath(path)) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return utils::Unexpected(utils::ErrnoError("stat", path, errno));
    std::string dirs;
    for (const auto& d : Directories) dirs += (dirs.empty() ? "" : ", ") + d.Path;
    logger_.Debug("looking for library directory", {{"uri", path}, {"directories", "[" + dirs + "]"}});
    const std::string file = CleanPath(path);
    for (const auto& d : Directories) {
      std::string folder = CleanPath(d.Path);
      // The closing slash makes the match end at a folder boundary. Without it, /media/photos
      // would also claim /media/photos2/a.jpg.
      if (!folder.ends_with('/')) folder += '/';
      if (!file.starts_with(folder)) continue;
      item.Collection = ExtractCollection(path, d.Path);
      logger_.Debug("found library directory",
                    {{"uri", path}, {"directory", d.Path}, {"collection", item.Collection}});
      // The first match wins, so with nested directories the one listed earlier decides the
      // collection.
      break;
    }
    if (auto oldest = utils::OldestTime(path)) item.DateAdded = oldest->UTC().FormatRFC3339();
    struct stat again {};
    // If the file has vanished since the first stat, the size is left unset and the call still
    // succeeds.
    if (::stat(path.c_str(), &again) == 0) item.Size = static_cast<int64_t>(again.st_size);
  }
  item.LocalReference = path;
  item.Type = MediaType(path);
  item.Name = BaseName(path);
  return item;
}

std::shared_ptr<platform::Logger> DesktopPlatform::Logger() { return std::make_shared<DesktopLogger>(id_); }

void DesktopPlatform::ReportCrash(const std::string& message, const std::string& stack) const {
  if (CrashHandler) CrashHandler(message, stack);
}

// With no runner attached the caller still gets a task, and the failure appears when that task
// runs, not in this result.
utils::Result<AsyncTaskPtr> DesktopPlatform::RunOcr(const std::string& path) {
  if (OcrRunner) return OcrRunner->RunOcr(path);
  logger_.Warn("RunOcr called without a ocrRunner, returning dummy error task");
  AsyncTaskPtr task = utils::NewDefaultAsyncTask([](const utils::ContextPtr&) -> std::pair<std::string, utils::Error> {
    return {"", utils::NewError("not available")};
  });
  return task;
}

AsyncDataTaskPtr DesktopPlatform::RunOnnxModel(const std::string& model_name, const ByteString& input,
                                               const IntegerList& shape) {
  std::vector<int64_t> dims(shape.Values().begin(), shape.Values().end());
  // The task holds its own share of the runner and copies of the inputs, so it does not depend on
  // this object staying alive. The runner is fixed now: one attached later does not help a task
  // already made.
  std::shared_ptr<platform::OnnxRunner> runner = OnnxRunner;
  return utils::NewDefaultAsyncDataTask(
      [runner, model_name, input, dims](const utils::ContextPtr&) -> std::pair<ByteString, utils::Error> {
        if (!runner) {
          return {{}, utils::NewError(fmt::format("failed to run ONNX model {}: no model runner attached", model_name))};
        }
        auto rows = runner->RunOnnx(model_name, input, dims);
        if (!rows) return {{}, utils::Errorf("failed to run ONNX model {}: {}", model_name, rows.error())};
        auto bytes = EncodeFloatsArray(*rows);
        if (!bytes) return {{}, bytes.error()};
        return {std::move(*bytes), {}};
      });
}

utils::Result<AsyncTaskPtr> DesktopPlatform::ScaleMediaAll(const std::string& path, const ResizeSettingList& settings) {
  std::string text;
  for (const auto& s : settings.Items) {
    text += fmt::format("{}{{{} {} {} {}}}", text.empty() ? "" : " ", s.Width, s.Height, s.Quality, s.TargetPath);
  }
  logger_.Debug("Scaling media", {{"uri", path}, {"settings", "[" + text + "]"}});
  // The resizer is created here, before the task runs, and the task keeps only a bare pointer to
  // it. Destroying the platform while the task is pending would leave that pointer dangling.
  DesktopResizer* resizer = &ImageResizer();
  AsyncTaskPtr task = utils::NewDefaultAsyncTask(
      [resizer, path, settings](const utils::ContextPtr& ctx) -> std::pair<std::string, utils::Error> {
        if (auto err = resizer->ResizeAll(ctx, path, settings)) return {"error", err};
        return {"ok", {}};
      });
  return task;
}

void DesktopPlatform::ScanForNewItems(const utils::ContextPtr& ctx, const utils::Time&, const ScanItemFunc& on_item,
                                      const ScanSkipFunc& on_skip) {
  ScanDirectories(ctx, Directories, logger_, SetDirectoryLastScan, on_item, utils::SystemClock(), on_skip);
}

utils::Result<ByteString> DesktopPlatform::Sha1HashMedia(const std::string& path) {
  return HashOriginal(*this, path, [](std::istream& in) { return crypto::Sha1HashReader(in); });
}

utils::Result<ByteString> DesktopPlatform::XxHashMedia(const std::string& path) {
  return HashOriginal(*this, path, [](std::istream& in) { return crypto::XxHash3Reader(in); });
}

utils::Result<AsyncTaskPtr> DesktopPlatform::TranscodeOriginalVideoH264AAC(const std::string& source,
                                                                          const std::string& target, int64_t width,
                                                                          int64_t height, int64_t mbps) {
  // From here on, every failing return has to remove the unpacked file itself, until the wrapper
  // at the end takes over that duty.
  auto unzipped = GetUnzippedPath(source, cache_directory_);
  if (!unzipped) return utils::Unexpected(utils::Errorf("failed to get unzipped path: {}", unzipped.error()));
  std::error_code ec;
  const fs::path parent = fs::path(target).parent_path();
  if (!parent.empty()) fs::create_directories(parent, ec);
  if (ec) {
    (void)RemoveUnzippedPath(*unzipped);
    return utils::Unexpected(
        utils::Errorf("failed to create directory: {}", utils::NewError(parent.string() + ": " + ec.message())));
  }
  // The output is reserved before ffmpeg is set up. The tool is given the reserved name from
  // Arg(0), and the commit step follows its run.
  auto outputs = ToolOutputs::Reserve({target});
  if (!outputs) {
    (void)RemoveUnzippedPath(*unzipped);
    return utils::Unexpected(outputs.error());
  }
  // A key frame at least every five seconds: the rendition is cut into HLS
  // segments at key frames, and the encoder's own interval (250 frames, 8 to
  // 10 seconds) would make them twice as long as the segments are meant to be.
  std::vector<std::string> args = {"-i",       ToolPathArg(unzipped->path), "-c:v", "h264", "-profile:v", "high",
                                   "-level",   "4.0",    "-pix_fmt", "yuv420p",  "-b:v",
                                   fmt::format("{}M", mbps), "-force_key_frames", "expr:gte(t,n_forced*5)"};
  // With both sizes at zero or below no scale filter is added, and the picture keeps its size.
  if (width > 0 || height > 0) {
    args.emplace_back("-vf");
    args.push_back(fmt::format("scale={}:{}", width, height));
  }
  // The faststart flag puts the index at the front of the file, so playback can begin before all
  // of it has arrived. The -y flag stops ffmpeg from asking before it overwrites an existing file.
  for (const char* a : {"-c:a", "aac", "-b:a", "128k", "-movflags", "+faststart", "-y"}) args.emplace_back(a);
  // The output name must come last, because ffmpeg applies options to the file that follows them.
  args.push_back(outputs->Arg(0));
  auto task = CallFFMPEG("ffmpeg", std::move(args));
  if (!task) {
    (void)RemoveUnzippedPath(*unzipped);
    return utils::Unexpected(task.error());
  }
  AsyncTaskPtr committing = CommitOutputsAfter(std::move(*task), std::move(*outputs));
  // A plain source has no unpacked copy to clean up, so its task goes out unwrapped. For an
  // archive the wrapper sits outside the commit step, so the copy lasts until both the run and the
  // commit have ended.
  if (!unzipped->was_archive) return committing;
  AsyncTaskPtr wrapped = std::make_shared<UnzippedTask>(std::move(committing), std::move(*unzipped));
  return wrapped;
}

utils::Result<std::string> DesktopPlatform::Version() { return utils::ProcessBuildInfo().String(); }

}  // namespace vantorelm::platform
