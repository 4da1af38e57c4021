/*
 * Turns one medium into the files an upload or viewer needs, by handing the platform target paths
 * that lie inside the representation cache and then registering what it wrote there. A request for
 * a single representation is served from the cache when the entry exists and otherwise generates,
 * checks and records one file. The upload request has the three previews made in one platform run,
 * then adds a live video found beside the photo, supplied by an iOS host or cut out of the photo
 * itself. The cache keys built at the top are shared by the generating and the releasing methods,
 * so a changed key has to suit both sides.
 */
#include "core/pkg/platform/provider.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "core/pkg/platform/motion.h"
#include "core/pkg/platform/readers.h"
#include "core/pkg/platform/scan.h"
#include "core/pkg/utils/async_wrapper.h"
#include "core/pkg/utils/datetime.h"
#include "core/pkg/utils/resize.h"

namespace vantorelm::platform {

namespace {

constexpr const char* kNoLocalReference = "media item is nil or localReference is nil";

// A null medium, a missing reference and an empty one count as the same case. The private helpers
// dereference LocalReference without testing it again, so a public entry point must pass this
// check before it calls them.
bool HasLocalReference(const db::Medium* medium) {
  return medium != nullptr && medium->LocalReference.has_value() && !medium->LocalReference->empty();
}

cache::Key PreviewKey(int64_t type, int64_t id) { return cache::Key{type, id, cache::kNoPart, "webp"}; }
cache::Key LiveWebKey(int64_t id) { return cache::Key{cache::kTypeLiveWeb, id, cache::kNoPart, "mp4"}; }
// The entry holds the video cut out of a motion photo, filed under the extension "webp". Storing,
// opening and deleting it all go through this key; building it elsewhere with another extension
// would name a different file.
cache::Key MotionVideoKey(int64_t id) { return cache::Key{cache::kTypeLiveOrig, id, cache::kNoPart, "webp"}; }

// The extension of a file name: after the last "." behind the last "/" or
// "\", lower-cased, without the dot.
std::string LowerExtension(std::string_view name) {
  // Cutting at the last separator first keeps a dot in a folder name from counting:
  // "trip.zip/IMG_1" gives "" and "trip.zip/IMG_1.JPG" gives "jpg".
  size_t slash = name.find_last_of("/\\");
  std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
  size_t dot = base.rfind('.');
  if (dot == std::string_view::npos) return "";
  std::string ext(base.substr(dot + 1));
  // The parameter is unsigned char because std::tolower is undefined for negative values, which a
  // plain char holding a non-ASCII byte can have.
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  return ext;
}

// The platform's tools write into the cache folders directly; after a purge
// of the cache those folders are gone until something recreates them.
utils::Error EnsureParentFolder(const std::string& path) {
  std::error_code ec;
  std::filesystem::path parent = std::filesystem::path(path).parent_path();
  // A bare file name has no parent to create, and create_directories would report an error for an
  // empty path.
  if (parent.empty()) return {};
  std::filesystem::create_directories(parent, ec);
  if (ec) return utils::NewError(fmt::format("mkdir {}: {}", parent.string(), ec.message()));
  // This replaces the folder's permission bits with read, write and search for the owner alone.
  // Its error is dropped because the folder exists by now, which is what the caller needs.
  std::filesystem::permissions(parent, std::filesystem::perms::owner_all, ec);
  return {};
}

// Everything from a seekable view's current position to its end, as a stream
// the cache can store. Closing it leaves the view open: the view belongs to
// the caller.
class ViewTail : public media::ReadCloserWithSize {
 public:
  // The view must already stand at the first byte of the tail, since reading simply goes on from
  // there. The size is reported as given, so it has to equal the bytes left in the view.
  ViewTail(media::ReadCloserWithSize& view, int64_t size) : view_(view), size_(size) {}
  utils::Result<size_t> Read(char* buf, size_t size) override { return view_.Read(buf, size); }
  utils::Error Close() override { return {}; }
  utils::Error Release() override { return {}; }
  // The starting offset isn't kept here, and resetting the view itself would lead back to the
  // start of the photo instead of the start of the video.
  utils::Error Reset() override { return utils::NewError("a view's tail can't be rewound"); }
  int64_t Size() override { return size_; }

 private:
  media::ReadCloserWithSize& view_;
  int64_t size_;
};

// The motion-photo search's view of a reader that can seek.
class ViewReadSeeker : public mp4ffseg::ReadSeeker {
 public:
  // Reading and seeking are separate interfaces, hence two references. Both must belong to the
  // same object or at least share one position, otherwise a seek would not move the next read.
  ViewReadSeeker(media::ReadCloserWithSize& reader, media::Seeker& seeker) : reader_(reader), seeker_(seeker) {}
  utils::Result<size_t> Read(std::span<uint8_t> buf) override {
    return reader_.Read(reinterpret_cast<char*>(buf.data()), buf.size());
  }
  utils::Result<int64_t> Seek(int64_t offset, mp4ffseg::Whence whence) override {
    // The cast by number is right as long as both Whence enums number their origins alike;
    // reordering either one would send seeks to the wrong place without a compile error.
    return seeker_.Seek(offset, static_cast<media::Whence>(static_cast<int>(whence)));
  }

 private:
  media::ReadCloserWithSize& reader_;
  media::Seeker& seeker_;
};

// Used while another error is being reported, so failures to close are dropped. The map keeps its
// entries; the readers in it are closed but not destroyed here.
void CloseAll(RepresentationReaders& readers) {
  for (auto& [name, reader] : readers) {
    if (reader) (void)reader->Close();
  }
}

}  // namespace

Provider::Provider(cache::AccessCache& cache, Platform& platform, PlatformOriginalReader& original_reader,
                   utils::Logger logger)
    : cache_(cache), platform_(platform), original_reader_(original_reader), logger_(std::move(logger)) {}

utils::Result<std::unique_ptr<media::ReadCloserWithSize>> Provider::GetOriginalReader(const std::string& path) {
  return original_reader_.GetOriginalReader(path);
}

// Blocks until the task ends or the context is cancelled. After a cancellation the tool may still
// be shutting down behind the caller, so a failed run says nothing about whether the target file
// exists.
utils::Error Provider::RunTask(const utils::ContextPtr& ctx, const AsyncTaskPtr& task) {
  return utils::NewAsyncTaskWrapper(ctx, task).Run();
}

// Works in the order lookup, generation, check, registration. The cache is asked before the
// metadata is read, so an existing entry is served even for a medium whose metadata is gone.
utils::Result<std::string> Provider::GetImageRepresentationPath(const utils::ContextPtr& ctx, std::string_view rep,
                                                                const db::Medium* medium) {
  if (!HasLocalReference(medium)) return utils::Unexpected(utils::NewError(kNoLocalReference));
  const std::string& local_reference = *medium->LocalReference;
  logger_.Debug("called GetImageRepresentationPath",
                {{"rep", std::string(rep)}, {"mediaItem", medium->ID}, {"localReference", local_reference}});
  const bool is_video = medium->Type == kTypeVideo;
  // A photo's "1920le" is answered with the original's path here, whereas
  // GetAllImageRepresentationReader does have a real 1920le preview made for a photo.
  if ((rep == kRepOrig || rep == kRep1920le) && !is_video) return local_reference;

  auto key = cache::KeyForRep(medium->ID, rep);
  if (!key) return utils::Unexpected(key.error());
  const std::string path = cache_.Reference(*key);
  if (cache_.Has(*key)) return path;

  auto md = medium->GetMetaData();
  // Two cases end here: metadata that can't be read, whose own error is passed on, and metadata
  // that was not stored, which gets a cause made up on the spot.
  if (!md || !md->has_value()) {
    utils::Error cause = md ? utils::NewError("no metadata") : md.error();
    return utils::Unexpected(utils::Errorf("failed to extract metadata from {}: {}", medium->ID, cause));
  }
  // A representation without a picture size fails here. "live_web" has a cache key and is served
  // above once an upload has made it, but it can't be generated by this method.
  auto size = utils::CalculateWidthHeight(static_cast<int>((*md)->Width), static_cast<int>((*md)->Height), rep);
  if (!size) return utils::Unexpected(size.error());
  logger_.Debug("calculated width and height", {{"width", size->width}, {"height", size->height}});

  ResizeSettingList settings;
  // The target is the cache's own path for the key, so the platform writes the preview where the
  // later lookup expects it and nothing has to be copied.
  settings.Items.push_back(ResizeSetting{size->width, size->height, kPreviewQuality, path});
  if (utils::Error e = EnsureParentFolder(path)) return utils::Unexpected(e);

  utils::Result<AsyncTaskPtr> task;
  if (is_video) {
    task = platform_.GetVideoPreview(local_reference, settings);
    if (!task) return utils::Unexpected(task.error());
  } else {
    task = platform_.ScaleMediaAll(local_reference, settings);
    if (!task) {
      return utils::Unexpected(utils::Errorf("error scaleOriginalMedia {} ({}x{},smartcrop={},quality:{}): {}",
                                             local_reference, size->width, size->height, rep == kRep150sq,
                                             kPreviewQuality, task.error()));
    }
  }
  if (utils::Error e = RunTask(ctx, *task)) return utils::Unexpected(e);

  // A task that ends without error does not prove there is usable output, so the file itself is
  // examined before it gets a record.
  struct stat st {};
  const bool examined = ::stat(path.c_str(), &st) == 0;
  if (!examined || st.st_size == 0) {
    utils::Error cause = utils::NewError(examined ? "file is empty" : fmt::format("stat {}: {}", path, std::strerror(errno)));
    // An empty leftover would pass the existence test of every later call and
    // be served as the finished representation.
    std::error_code ec;
    if (examined) std::filesystem::remove(path, ec);
    return utils::Unexpected(
        utils::Errorf("error resizing media validation {} -> {}: {}", local_reference, path, cause));
  }
  // Source and destination are the same path here; the call is made to give the finished file its
  // record. Without it the path is not returned, although the file is already in place.
  if (utils::Error e = cache_.MoveFileIntoCache(path, *key)) return utils::Unexpected(e);
  return path;
}

utils::Result<std::unique_ptr<media::ReadCloserWithSize>> Provider::GetImageRepresentationReader(
    const utils::ContextPtr& ctx, std::string_view rep, const db::Medium* medium) {
  if (!HasLocalReference(medium)) return utils::Unexpected(utils::NewError(kNoLocalReference));
  // The original of a photo may be an entry inside an archive, which has no file of its own to
  // open by path, so it goes through the original reader. A video's "orig" takes the cached route
  // below.
  if (rep == kRepOrig && medium->Type != kTypeVideo) return original_reader_.GetOriginalReader(*medium->LocalReference);
  auto path = GetImageRepresentationPath(ctx, rep, medium);
  if (!path) return utils::Unexpected(path.error());
  auto reader = NewPathReadCloserSizer(*path);
  if (!reader) return utils::Unexpected(reader.error());
  return std::unique_ptr<media::ReadCloserWithSize>(std::move(*reader));
}

// May be called for a target whatever the outcome of the run: a file that isn't there is skipped
// silently. A failure to record is logged and not returned, because the file itself can still be
// used.
void Provider::RecordGenerated(const cache::Key& key, const db::Medium& medium) {
  std::string path = cache_.Reference(key);
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return;
  // Without a record nothing would ever evict or find the file again.
  if (utils::Error e = cache_.MoveFileIntoCache(path, key)) {
    logger_.Warn("failed to record generated representation",
                 {{"key", key.String()}, {"localReference", *medium.LocalReference}, {"err", e}});
  }
}

// Metadata, original, sizes and folders are all checked before the platform is called, so a medium
// that can't be handled costs no image work. The rest runs in the order previews, live video,
// opening the previews.
utils::Result<RepresentationReaders> Provider::GetAllImageRepresentationReader(
    const utils::ContextPtr& ctx, db::Medium* medium, std::shared_ptr<media::ReadCloserWithSize> original) {
  if (!HasLocalReference(medium)) return utils::Unexpected(utils::NewError(kNoLocalReference));
  const std::string& local_reference = *medium->LocalReference;
  RepresentationReaders out;

  auto md = medium->GetMetaData();
  if (!md || !md->has_value()) {
    utils::Error cause = md ? utils::NewError("no metadata") : md.error();
    return utils::Unexpected(utils::Errorf("failed to get metadata for {}: {}", local_reference, cause));
  }
  const api::MediaMetaData& meta = **md;
  // A photo's original is both handed out as "orig" and dereferenced by the motion-photo search,
  // so it must exist. A video needs none and may come with null.
  if (medium->Type != kTypeVideo && !original) {
    return utils::Unexpected(utils::NewError(fmt::format("original reader is nil for {}", local_reference)));
  }

  // The order matters: the open loop below pairs each position with the error text at the same
  // position in kOpenFailures.
  const std::array<std::pair<std::string_view, cache::Key>, 3> previews = {{
      {kRep1920le, PreviewKey(cache::kType1920le, medium->ID)},
      {kRep250h, PreviewKey(cache::kType250h, medium->ID)},
      {kRep150sq, PreviewKey(cache::kType150sq, medium->ID)},
  }};
  ResizeSettingList settings;
  for (const auto& [rep, key] : previews) {
    auto size = utils::CalculateWidthHeight(static_cast<int>(meta.Width), static_cast<int>(meta.Height), rep);
    if (!size) return utils::Unexpected(size.error());
    std::string path = cache_.Reference(key);
    if (utils::Error e = EnsureParentFolder(path)) return utils::Unexpected(e);
    settings.Items.push_back(ResizeSetting{size->width, size->height, kPreviewQuality, std::move(path)});
  }

  utils::Result<AsyncTaskPtr> task;
  if (medium->Type == kTypeVideo) {
    task = platform_.GetVideoPreview(local_reference, settings);
  } else {
    task = platform_.ScaleMediaAll(local_reference, settings);
    out.emplace(std::string(kRepOrig), original);
  }
  if (!task) return utils::Unexpected(task.error());
  // The error is held back until the previews that did get written are recorded; returning
  // straight away would leave those files without an entry.
  utils::Error ran = RunTask(ctx, *task);
  // Every preview the run finished is registered, also when a later one
  // failed, so that it is evicted or released like every other entry (the
  // platform puts a file in place only once it is complete).
  for (const auto& [rep, key] : previews) RecordGenerated(key, *medium);
  if (ran) return utils::Unexpected(ran);

  // The type is tested once, in one chain. A plain photo that the motion search turns into a live
  // photo therefore does not go through the live-photo branch as well.
  if (medium->Type == kTypeLivePhoto) {
    if (auto* ios = dynamic_cast<IOSPlatform*>(&platform_)) {
      if (utils::Error e = AddIosLiveVideos(ctx, *ios, *medium, out)) return utils::Unexpected(e);
    } else if (utils::Error e = AddSidecarLiveVideos(ctx, *medium, out)) {
      return utils::Unexpected(e);
    }
  } else if (medium->Type == kTypePhoto) {
    if (utils::Error e = AddMotionPhotoVideo(ctx, *medium, meta, *original, out)) return utils::Unexpected(e);
  }

  static constexpr std::array<std::string_view, 3> kOpenFailures = {
      "failed to get medium representation for {}: {}",
      "failed to get 250h representation for {}: {}",
      "failed to get 150sq representation for {}: {}",
  };
  for (size_t i = 0; i < previews.size(); ++i) {
    auto reader = NewFileReader(cache_.Reference(previews[i].second));
    if (!reader) {
      CloseAll(out);
      // The text is picked at run time, so fmt needs fmt::runtime to accept it. The reader's error
      // goes in a second time as the cause, beside its message in the text.
      return utils::Unexpected(utils::Error(fmt::format(fmt::runtime(kOpenFailures[i]), local_reference,
                                                        reader.error().message()),
                                            reader.error()));
    }
    out.emplace(std::string(previews[i].first), std::shared_ptr<media::ReadCloserWithSize>(std::move(*reader)));
  }
  return out;
}

utils::Error Provider::AddIosLiveVideos(const utils::ContextPtr& ctx, IOSPlatform& ios, const db::Medium& medium,
                                        RepresentationReaders& out) {
  const std::string& ref = *medium.LocalReference;
  auto cache_dir = platform_.CacheDirectory();
  if (!cache_dir) return cache_dir.error();

  // The path is built from the platform's cache folder and the plain id, so medium 33 gives
  // "live_web/33.mp4", unlike the padded names of the cache keys.
  std::string web_path = fmt::format("{}/live_web/{}.mp4", *cache_dir, medium.ID);
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(web_path).parent_path(), ec);
  if (ec) {
    return utils::Errorf("failed to create live web cache dir for {}: {}", ref, utils::NewError(ec.message()));
  }
  auto task = ios.TranscodeLivePhotoVideoH264AAC(ref, web_path, kTranscodeMbps);
  if (!task) return utils::Errorf("failed to transcode live photo video for {}: {}", ref, task.error());
  if (utils::Error e = RunTask(ctx, *task)) return utils::Errorf("failed to transcode live photo video for {}: {}", ref, e);
  auto web = NewPathReadCloserSizer(web_path);
  if (!web) return utils::Errorf("failed to open transcoded live photo video for {}: {}", ref, web.error());
  out[std::string(kRepLiveWeb)] = std::move(*web);

  std::string orig_path = fmt::format("{}/live_orig/{}.mov", *cache_dir, medium.ID);
  std::filesystem::create_directories(std::filesystem::path(orig_path).parent_path(), ec);
  if (ec) {
    return utils::Errorf("failed to create live orig cache dir for {}: {}", ref, utils::NewError(ec.message()));
  }
  if (utils::Error e = ios.CopyLivePhotoVideoToPath(ref, orig_path)) {
    return utils::Errorf("failed to copy live photo video for {}: {}", ref, e);
  }
  auto copy = NewIosCopyingReader(ref, orig_path);
  // This reader owns the copy as well as reading it: releasing the reader removes the .mov file
  // written just above.
  if (!copy) return utils::Errorf("failed to open copied live photo video for {}: {}", ref, copy.error());
  out[std::string(kRepLiveOrig)] = std::move(*copy);
  return {};
}

utils::Error Provider::AddSidecarLiveVideos(const utils::ContextPtr& ctx, const db::Medium& medium,
                                            RepresentationReaders& out) {
  const std::string& ref = *medium.LocalReference;
  // A live photo without a video beside it is no error; the upload then consists of the original
  // and the still previews.
  auto [sidecar, found] = findLivePhotoSidecarVideoByFilename(ref);
  if (!found) return {};
  logger_.Debug("detected live photo sidecar video", {{"photo", ref}, {"video", sidecar}});

  auto orig = NewPathReadCloserSizer(sidecar);
  if (!orig) return utils::Errorf("failed to open live photo sidecar video for {}: {}", ref, orig.error());
  // The video beside the photo is opened in place and not copied, so this reader works on the
  // user's own file.
  out[std::string(kRepLiveOrig)] = std::move(*orig);

  auto web = TranscodeToLiveWeb(ctx, sidecar, medium, "live photo sidecar video");
  if (!web) return web.error();
  out[std::string(kRepLiveWeb)] = std::move(*web);
  return {};
}

utils::Result<std::unique_ptr<media::ReadCloserWithSize>> Provider::TranscodeToLiveWeb(const utils::ContextPtr& ctx,
                                                                                      const std::string& source,
                                                                                      const db::Medium& medium,
                                                                                      std::string_view what) {
  const std::string& ref = *medium.LocalReference;
  // Builds one error text for three steps, such as "failed to open transcoded motion video for
  // <ref>: ...", and keeps the cause attached, so a caller can still recognise a cancellation.
  auto failed = [&](std::string_view step, const utils::Error& cause) {
    return utils::Unexpected(utils::Error(fmt::format("failed to {} {} for {}: {}", step, what, ref, cause.message()), cause));
  };
  const cache::Key web_key = LiveWebKey(medium.ID);
  const std::string web_path = cache_.Reference(web_key);
  if (utils::Error e = EnsureParentFolder(web_path)) return failed("transcode", e);
  auto task = platform_.TranscodeOriginalVideoH264AAC(source, web_path, 0, 0, kTranscodeMbps);
  if (!task) return failed("transcode", task.error());
  utils::Error ran = RunTask(ctx, *task);
  // Recorded before the run's error is looked at, so a finished video gets its entry either way,
  // while a cancelled run that left no file records nothing.
  RecordGenerated(web_key, medium);
  if (ran) return failed("transcode", ran);
  auto web = NewPathReadCloserSizer(web_path);
  if (!web) return failed("open transcoded", web.error());
  return std::unique_ptr<media::ReadCloserWithSize>(std::move(*web));
}

// Finds the video in the photo, copies it into the cache and offers either that copy or a
// transcode of it as "live_web". The search moves the original's position, so a successful call
// has to end with the reset at the bottom.
utils::Error Provider::AddMotionPhotoVideo(const utils::ContextPtr& ctx, db::Medium& medium,
                                           const api::MediaMetaData& md, media::ReadCloserWithSize& original,
                                           RepresentationReaders& out) {
  const int64_t full_size = original.Size();

  media::ReadCloserWithSize* view = &original;
  media::Seeker* seeker = dynamic_cast<media::Seeker*>(&original);
  std::unique_ptr<BufferReadSeeker> buffered;
  if (seeker == nullptr) {
    // An original that can't seek is read into memory up to the limit: of a 50 MiB archive entry
    // the first 40 MiB are kept, and of a 3 MiB one all of it.
    auto buf = GetBufferReadSeeker(original, std::min(full_size, kMotionPhotoBufferLimit));
    if (!buf) return utils::Errorf("failed to get buffer read seeker from zip reader: {}", buf.error());
    buffered = std::move(*buf);
    view = buffered.get();
    seeker = buffered.get();
  }

  ViewReadSeeker search_view(*view, *seeker);
  // The search gets the original's full size, not the buffered one. A negative offset means that
  // the photo carries no video.
  const int64_t offset = motionPhotoVideoOffset(search_view, LowerExtension(md.Name), full_size).offset;
  if (offset >= 0) {
    medium.Type = kTypeLivePhoto;
    // Seeking to the end first tells how long the view is: with 5,000,000 bytes and offset
    // 3,800,000 the tail is 1,200,000 bytes. The seek to the offset must come second, because the
    // tail is read from wherever the view stands.
    auto end = seeker->Seek(0, media::Whence::kEnd);
    auto pos = end ? seeker->Seek(offset, media::Whence::kStart) : end;
    if (!pos) return utils::Errorf("failed to seek to motion video offset: {}", pos.error());

    const cache::Key motion_key = MotionVideoKey(medium.ID);
    ViewTail tail(*view, std::max<int64_t>(*end - offset, 0));
    if (utils::Error e = cache_.Put(motion_key, tail)) return utils::Errorf("failed to cache motion video: {}", e);
    const std::string motion_path = cache_.Reference(motion_key);
    auto file = NewFileReader(motion_path);
    if (!file) return utils::Errorf("failed to get motion video from cache: {}", file.error());
    const int64_t size = (*file)->Size();

    ViewReadSeeker file_view(**file, **file);
    TranscodingDecision decision = needsTranscoding(file_view, size);
    bool needs = decision.needed;
    // When the check itself fails the video is transcoded, so a format that couldn't be determined
    // is not handed out as it is.
    if (decision.err) {
      logger_.Warn("failed to check if motion video needs transcoding, defaulting to transcoding",
                   {{"err", decision.err}});
      needs = true;
    }
    // The check has moved the position, and this same reader may become "live_web" below; without
    // the rewind the upload would miss the start of the video.
    if (auto r = (*file)->Seek(0, media::Whence::kStart); !r) {
      return utils::Errorf("failed to reset cache file: {}", r.error());
    }

    if (needs) {
      logger_.Info("motion video needs transcoding, transcoding", {{"size", size}});
      (void)(*file)->Close();
      auto web = TranscodeToLiveWeb(ctx, motion_path, medium, "motion video");
      if (!web) return web.error();
      out[std::string(kRepLiveWeb)] = std::move(*web);
      // The extracted video was just the input of the transcode. Failing to delete it is logged
      // and no more, since "live_web" is already open.
      if (utils::Error e = cache_.Delete(motion_key)) {
        logger_.Warn("failed to delete motion video from cache: " + e.message());
      }
    } else {
      logger_.Info("motion video does not need transcoding, using extracted video directly", {{"size", size}});
      // The reader serves the cached extract itself, so that entry has to stay until the medium's
      // keys are released.
      out[std::string(kRepLiveWeb)] = std::move(*file);
    }
  }

  // Reached also when no video was found. The caller holds this original as "orig" and expects to
  // read it from its first byte.
  if (utils::Error e = original.Reset()) return utils::Errorf("failed to reset original reader: {}", e);
  return {};
}

// Deletes in list order and stops at the first error, so keys after the failing one keep their
// entries. Calling it again is fine, as a missing entry is no error.
utils::Error Provider::DeleteKeys(std::initializer_list<cache::Key> keys) {
  for (const cache::Key& key : keys) {
    if (utils::Error e = cache_.Delete(key)) return e;
  }
  return {};
}

utils::Error Provider::ReleasePhotoUploadRepresentations(int64_t reference, std::string_view file_name) {
  return DeleteKeys({cache::NewOrigKey(reference, file_name), PreviewKey(cache::kType250h, reference),
                     PreviewKey(cache::kType1920le, reference)});
}

// No file name is passed in, so the key that NewOrigKey would make is not part of the list; the
// entry of type "orig" with the extension "webp" is.
utils::Error Provider::ReleaseAllMediaKeys(const utils::ContextPtr&, int64_t reference) {
  return DeleteKeys({PreviewKey(cache::kTypeOrig, reference), PreviewKey(cache::kType250h, reference),
                     PreviewKey(cache::kType1920le, reference), PreviewKey(cache::kType150sq, reference),
                     LiveWebKey(reference), MotionVideoKey(reference)});
}

utils::Error Provider::ReleaseVideoUploadRepresentations(int64_t reference, std::string_view file_name) {
  return DeleteKeys({cache::NewOrigKey(reference, file_name), PreviewKey(cache::kTypeOrig, reference)});
}

utils::Result<api::MediaMetaData> Provider::GetVideoMetaData(const utils::ContextPtr&, const LocalMediaItem& item) {
  auto probe = platform_.GetVideoMetaData(item.LocalReference);
  if (!probe) {
    // The cause goes in as text alone, so a caller can't match the platform's error through this
    // one.
    return utils::Unexpected(utils::NewError(
        fmt::format("unable to get video metadata for {}: {}", item.LocalReference, probe.error().message())));
  }
  logger_.Debug("Received video metadata for " + item.LocalReference, {{item.LocalReference, probe->String()}});

  api::MediaMetaData md;
  md.MediaType = api::kMediaTypeVideo;
  md.Name = probe->Name;
  // Only the low 32 bits of the size are kept: 5,000,000,000 becomes 705,032,704. The step through
  // uint64_t makes the conversion from a signed value explicit.
  md.FileSize = static_cast<uint32_t>(static_cast<uint64_t>(probe->Size));
  // The corrected values take rotation into account: a 160x120 video turned by 90 degrees is
  // reported as 120 wide and 160 high.
  md.Height = probe->GetCorrectedHeight();
  md.Width = probe->GetCorrectedWidth();
  if (probe->GpsCoordinates) md.GpsCoords = api::GpsCoordinates{probe->GpsCoordinates->Latitude, probe->GpsCoordinates->Longitude};
  if (probe->DeviceInfo) md.Device = api::DeviceInfo{probe->DeviceInfo->Maker, probe->DeviceInfo->Model};
  md.VideoMetaData = api::VideoMetaData{static_cast<float>(probe->DurationInSeconds), static_cast<float>(probe->Fps),
                                        static_cast<uint64_t>(probe->BitsPerSecond)};
  auto ts = utils::Time::ParseRFC3339(probe->Timestamp);
  // A timestamp that can't be parsed does not fail the call; the record then carries the zero
  // time, 0001-01-01T00:00:00Z.
  md.Timestamp = ts ? *ts : utils::Time{};
  return md;
}

utils::Result<int64_t> Provider::GetOriginalSize(const std::string& path) {
  auto reader = original_reader_.GetOriginalReader(path);
  if (!reader) return utils::Unexpected(reader.error());
  // The size has to be taken while the reader is open. A negative answer of whatever value is
  // turned into -1, so callers have one number to test for.
  int64_t size = (*reader)->Size();
  (void)(*reader)->Close();
  return size < 0 ? -1 : size;
}

}  // namespace vantorelm::platform
