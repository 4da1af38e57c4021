// The export of the decrypted library into a folder: every original once in
// D/media, named by its server id, and a tree of album folders below
// D/collections whose entries are hard links to those files (copies where the
// file system refuses hard links). A second run into the same folder fetches
// only what is missing and adds only the links that are missing. Also the
// estimate of an export's size and the bulk fill of the representation cache.
#include "core/pkg/core/export.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "core/pkg/cache/key.h"
#include "core/pkg/core/core.h"
#include "core/pkg/platform/platform.h"
#include "core/pkg/sync/download.h"
#include "core/pkg/utils/atomic_file.h"
#include "core/pkg/utils/measure_time.h"
#include "core/pkg/utils/safe_path.h"
#include "core/pkg/utils/strings.h"

namespace vantorelm::core {
namespace fs = std::filesystem;

namespace {

constexpr int kDownloadWorkers = 4;
// The record's format of a live photo uploaded without a separate video (a
// motion photo, whose video is inside the still's file).
constexpr int64_t kFormatWithoutPairedVideo = 1;
constexpr std::string_view kSeparator = "|||";

bool IsCancellation(const utils::Error& err) {
  return utils::Is(err, utils::kErrCanceled) || utils::Is(err, utils::kErrDeadlineExceeded);
}

// Whether nothing at all, not even a dangling link, lies at `path`. A path
// whose state can't be read (a name past the file system's limit, a folder
// that can't be searched) is neither free nor taken: its error.
utils::Result<bool> PathFree(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) == 0) return false;
  if (errno == ENOENT) return true;
  return utils::Unexpected(utils::NewError(fmt::format("lstat {}: {}", path, strerror(errno))));
}

// The extensions a live photo's paired video is exported under, in the order
// they are looked for.
constexpr std::array<std::string_view, 7> kLiveVideoExtensions = {".mov", ".mp4", ".3gp", ".avi",
                                                                   ".mkv", ".webm", ".mpg"};

// The name of a live photo's paired video: the still's name with the video's
// extension ("IMG_1.jpg" and ".mov" give "IMG_1.mov").
std::string PairedVideoName(std::string_view still_name, std::string_view extension) {
  const std::string ext = exportExtension(still_name);
  return std::string(still_name.substr(0, still_name.size() - ext.size())) + std::string(extension);
}

// The paired video of a live photo already in D/media beside its still
// `still_path`, if any.
utils::Result<std::optional<std::string>> ExportedLiveVideo(const std::string& still_path) {
  const fs::path still(still_path);
  const std::string stem = still.filename().string().substr(0, still.filename().string().size() -
                                                                    still.extension().string().size());
  for (std::string_view ext : kLiveVideoExtensions) {
    const std::string path = (still.parent_path() / (stem + std::string(ext))).string();
    auto free = PathFree(path);
    if (!free) return utils::Unexpected(free.error());
    if (!*free) return std::optional<std::string>(path);
  }
  return std::optional<std::string>();
}

// The same file: a hard link to it, or a copy with the same bytes.
bool SameContent(const std::string& a, const std::string& b) {
  struct stat sa, sb;
  if (stat(a.c_str(), &sa) != 0 || stat(b.c_str(), &sb) != 0) return false;
  if (sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino) return true;
  if (!S_ISREG(sa.st_mode) || !S_ISREG(sb.st_mode) || sa.st_size != sb.st_size) return false;
  const int fa = open(a.c_str(), O_RDONLY | O_CLOEXEC);
  const int fb = fa < 0 ? -1 : open(b.c_str(), O_RDONLY | O_CLOEXEC);
  bool same = fa >= 0 && fb >= 0;
  std::vector<char> ba(1 << 16), bb(1 << 16);
  while (same) {
    const ssize_t na = read(fa, ba.data(), ba.size());
    const ssize_t nb = na <= 0 ? na : read(fb, bb.data(), static_cast<size_t>(na));
    if (na < 0 || nb != na) {
      same = false;
    } else if (na == 0) {
      break;
    } else {
      same = std::equal(ba.begin(), ba.begin() + na, bb.begin());
    }
  }
  if (fa >= 0) close(fa);
  if (fb >= 0) close(fb);
  return same;
}

// A copy of `src` at `dst`, written under a temporary name and renamed into
// place, streamed in blocks.
utils::Error CopyFile(const std::string& src, const std::string& dst) {
  const int in = open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return utils::NewError(fmt::format("open {}: {}", src, strerror(errno)));
  auto file = utils::AtomicFile::Create(dst, 0644);
  if (!file) {
    close(in);
    return file.error();
  }
  std::vector<char> buf(1 << 16);
  utils::Error err;
  for (;;) {
    const ssize_t n = read(in, buf.data(), buf.size());
    if (n < 0) {
      err = utils::NewError(fmt::format("read {}: {}", src, strerror(errno)));
      break;
    }
    if (n == 0) break;
    if ((err = (*file)->Write(std::string_view(buf.data(), static_cast<size_t>(n))))) break;
  }
  close(in);
  if (!err) err = (*file)->Commit();
  return err;
}

struct DownloadTask {
  db::Medium medium;
  std::string target;
};

struct DownloadResult {
  int64_t id = 0;
  std::vector<std::string> paths;  // the files written
  utils::Error err;
  bool skipped = false;  // every file of the item was there already
  std::string file_name;
};

// One result per task, in arrival order; the collector waits here.
class ResultChannel {
 public:
  void Send(DownloadResult r) {
    std::lock_guard lock(mu_);
    results_.push_back(std::move(r));
    cv_.notify_one();
  }
  DownloadResult Receive() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !results_.empty(); });
    DownloadResult r = std::move(results_.front());
    results_.pop_front();
    return r;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<DownloadResult> results_;
};

}  // namespace

utils::Error MakeDirs0755(const fs::path& path) {
  std::error_code ec;
  if (fs::is_directory(path, ec)) return {};
  if (path.has_parent_path() && path.parent_path() != path) {
    if (utils::Error err = MakeDirs0755(path.parent_path())) return err;
  }
  if (mkdir(path.c_str(), 0755) != 0) {
    // Another process may have made the folder meanwhile; a file of that
    // name is no folder to write into.
    const int err = errno;
    if (err != EEXIST || !fs::is_directory(path, ec)) {
      return utils::NewError(fmt::format("mkdir {}: {}", path.string(), strerror(err)));
    }
  }
  chmod(path.c_str(), 0755);
  return {};
}

std::string sanitizeDirName(std::string_view name) {
  static constexpr std::string_view kRefused = "/\\?%*:|\"<>,;=";
  std::string out(name);
  for (char& c : out) {
    if (kRefused.find(c) != std::string_view::npos) c = '_';
  }
  return out;
}

std::string exportExtension(std::string_view file_name) {
  const size_t slash = file_name.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? file_name : file_name.substr(slash + 1);
  const size_t dot = last.rfind('.');
  return dot == std::string_view::npos ? std::string() : std::string(last.substr(dot));
}

std::vector<std::string> collectionPathParts(std::string_view full_name) {
  if (full_name.starts_with(kSeparator)) full_name.remove_prefix(kSeparator.size());
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const size_t end = full_name.find(kSeparator, start);
    parts.push_back(sanitizeDirName(full_name.substr(start, end == std::string_view::npos ? end : end - start)));
    if (end == std::string_view::npos) break;
    start = end + kSeparator.size();
  }
  return parts;
}

std::string liveVideoExtension(std::string_view head) {
  auto at = [&](size_t pos, std::string_view what) { return head.size() >= pos + what.size() && head.substr(pos, what.size()) == what; };
  if (at(4, "ftyp")) {
    if (at(8, "qt  ")) return ".mov";
    if (at(8, "3g")) return ".3gp";
    return ".mp4";
  }
  // QuickTime files written before the file-type box was common start with
  // one of these atoms.
  for (std::string_view atom : {"moov", "mdat", "wide", "free", "skip", "pnot"}) {
    if (at(4, atom)) return ".mov";
  }
  if (at(0, "RIFF") && at(8, "AVI ")) return ".avi";
  if (at(0, "\x1A\x45\xDF\xA3")) {
    return head.substr(0, 64).find("webm") != std::string_view::npos ? ".webm" : ".mkv";
  }
  if (at(0, std::string_view("\0\0\x01\xBA", 4)) || at(0, std::string_view("\0\0\x01\xB3", 4))) return ".mpg";
  // The usual container of a paired video.
  return ".mov";
}

std::string buildFileName(const std::string& folder, std::string_view file_name, std::string_view remote_id) {
  std::string name = sanitizeDirName(file_name);
  // Names that are no file name of their own would point at the folder or
  // its parent.
  if (name.empty() || name == "." || name == "..") name = "_";
  const std::string plain = folder + "/" + name;
  if (PathFree(plain).value_or(false)) return plain;
  return folder + "/" + std::string(remote_id) + "_" + name;
}

utils::Result<std::string> buildCollectionDirectory(const std::string& dest, const std::vector<std::string>& parts) {
  fs::path dir = fs::path(dest) / "collections";
  for (const std::string& part : parts) {
    if (part.empty() || part == ".") continue;
    dir /= part == ".." ? std::string("_") : part;
  }
  if (utils::Error err = MakeDirs0755(dir)) {
    return utils::Unexpected(utils::Errorf("could not create collection directory: {}", err));
  }
  return dir.string();
}

utils::Result<std::string> VantorelmCore::exportPath(const utils::ContextPtr& ctx, const std::string& dest,
                                                    int64_t id) {
  auto m = repo_->FindMediaById(ctx, id);
  if (!m) return utils::Unexpected(utils::NewError(fmt::format("could not find media with id: {}", id)));
  if (!m->RemoteID) return utils::Unexpected(utils::NewError(fmt::format("media with id {} has no remote id", id)));
  // The name comes from the service: it must stay a file directly in D/media.
  const std::string name = *m->RemoteID + exportExtension(m->FileName);
  if (name.find('/') != std::string::npos || name == "." || name == "..") {
    return utils::Unexpected(utils::NewError(fmt::format("media with id {} has an unusable remote id", id)));
  }
  auto path = utils::SafeJoin(fs::path(dest) / "media", name);
  if (!path) return utils::Unexpected(path.error());
  return path->string();
}

utils::Result<std::string> VantorelmCore::FindExportPath(const std::string& dest, int64_t id) {
  return utils::MeasureDurationV(logger_, "FindExportPath", [&] { return exportPath(utils::Context::Background(), dest, id); });
}

namespace {

utils::Error LinkOrCopy(const std::string& src, const std::string& target, utils::Error& failed);

// Links the exported file `src` into `folder` as `file_name` (sanitised), or
// under "<remote id>_<name>" when that name holds another file. A run before
// may have linked it under either name: it is linked once. What keeps this one
// link from being made goes to `failed`; the other links are still made.
utils::Error LinkExported(const std::string& src, const std::string& folder, const std::string& file_name,
                          const std::string& remote_id, utils::Error& failed) {
  std::string name = sanitizeDirName(file_name);
  if (name.empty() || name == "." || name == "..") name = "_";
  const std::string plain = folder + "/" + name;
  const std::string alt = folder + "/" + remote_id + "_" + name;
  auto plain_free = PathFree(plain);
  if (!plain_free) {
    failed = plain_free.error();
    return {};
  }
  if (!*plain_free && SameContent(plain, src)) return {};
  // The collision name matters only while the plain name is taken, so a name
  // that fits alone is never refused for its longer twin.
  auto alt_free = PathFree(alt);
  if (alt_free && !*alt_free && SameContent(alt, src)) return {};
  if (*plain_free) return LinkOrCopy(src, plain, failed);
  if (!alt_free) {
    failed = alt_free.error();
    return {};
  }
  if (!*alt_free) {
    failed = utils::NewError(fmt::format("{} and {} hold other files", plain, alt));
    return {};
  }
  return LinkOrCopy(src, alt, failed);
}

// A hard link from `src` at `target`, or a copy where the file system refuses
// hard links.
utils::Error LinkOrCopy(const std::string& src, const std::string& target, utils::Error& failed) {
  if (link(src.c_str(), target.c_str()) == 0) return {};
  const int e = errno;
  // File systems without hard links (FAT, many network and FUSE mounts), a
  // link count at its limit, or an album folder on another device: a copy.
  if (e == EPERM || e == EXDEV || e == EMLINK || e == ENOTSUP || e == EOPNOTSUPP || e == ENOSYS) {
    if (utils::Error err = CopyFile(src, target)) return utils::Errorf("could not copy file: {}", err);
    return {};
  }
  // A name too long for the folder's file system fails this link alone.
  if (e == ENAMETOOLONG) {
    failed = utils::NewError(fmt::format("link {} {}: {}", src, target, strerror(e)));
    return {};
  }
  return utils::Errorf("could not create hard link: {}",
                       utils::NewError(fmt::format("link {} {}: {}", src, target, strerror(e))));
}

}  // namespace

// Links one item into `folder`, and a live photo's paired video beside it when
// the export holds one. The source missing (its download failed, or the file
// was removed) or a link that can't be made goes to `failed`; the export
// reports the item as failed instead of giving up on every other link.
utils::Error VantorelmCore::linkFile(const utils::ContextPtr& ctx, const std::string& dest, const std::string& folder,
                                     const std::string& file_name, const std::string& remote_id, int64_t id,
                                     int64_t type, utils::Error& failed) {
  failed = {};
  auto src = exportPath(ctx, dest, id);
  if (!src) return utils::Errorf("could not find export path for media: {}", src.error());
  struct stat st;
  if (stat(src->c_str(), &st) != 0) {
    failed = utils::NewError(fmt::format("exported file missing: {}", *src));
    return {};
  }
  if (utils::Error err = LinkExported(*src, folder, file_name, remote_id, failed); err || failed) return err;
  if (type != platform::kTypeLivePhoto) return {};
  auto video = ExportedLiveVideo(*src);
  if (!video) {
    failed = video.error();
    return {};
  }
  if (!*video) return {};
  return LinkExported(**video, folder, PairedVideoName(file_name, fs::path(**video).extension().string()), remote_id,
                      failed);
}

utils::Error VantorelmCore::restoreCollections(const utils::ContextPtr& ctx, const std::string& dest,
                                               std::vector<int64_t>& failed, utils::Error& first_failure) {
  auto rows = repo_->GetCollectionMediaAssociations(ctx);
  if (!rows) return utils::Errorf("could not get collection media associations: {}", rows.error());
  auto trash = buildCollectionDirectory(dest, {translations_->GetTranslation("Trash")});
  if (!trash) return utils::Errorf("could not create trash directory: {}", trash.error());
  auto none = buildCollectionDirectory(dest, {translations_->GetTranslation("NotInAnyCollection")});
  if (!none) return utils::Errorf("could not create NotInAnyCollection directory: {}", none.error());
  std::set<int64_t> failed_ids;
  auto link_into = [&](const std::string& folder, const std::string& file_name, const std::string& remote_id,
                       int64_t id, int64_t type) -> utils::Error {
    utils::Error failed;
    if (utils::Error err = linkFile(ctx, dest, folder, file_name, remote_id, id, type, failed)) return err;
    if (failed) {
      logger_.Error("could not link exported media", {{"id", id}, {"folder", folder}, {"err", failed}});
      if (failed_ids.insert(id).second && !first_failure) first_failure = failed;
    }
    return {};
  };
  std::map<std::string, std::string> folders;  // full name to folder, built once per album
  for (const auto& row : *rows) {
    if (utils::Error err = ctx->Err()) return err;
    std::string folder;
    if (row.State == 2) {
      folder = *trash;
    } else if (auto it = folders.find(row.CollectionName); it != folders.end()) {
      folder = it->second;
    } else {
      auto dir = buildCollectionDirectory(dest, collectionPathParts(row.CollectionName));
      if (!dir) return utils::Errorf("could not create collection directory: {}", dir.error());
      folder = folders[row.CollectionName] = *dir;
    }
    if (utils::Error err = link_into(folder, row.FileName, row.RemoteID.value_or(""), row.ID, row.Type)) return err;
  }
  auto loose = repo_->GetMediaWithoutCollection(ctx);
  if (!loose) return utils::Errorf("could not get media without collection: {}", loose.error());
  for (const auto& row : *loose) {
    if (utils::Error err = ctx->Err()) return err;
    if (!row.RemoteID) continue;
    if (utils::Error err = link_into(row.State == 2 ? *trash : *none, row.FileName, *row.RemoteID, row.ID, row.Type)) {
      return err;
    }
  }
  failed.assign(failed_ids.begin(), failed_ids.end());
  return {};
}

utils::Error VantorelmCore::RestoreCollectionsCtx(const utils::ContextPtr& ctx, const std::string& dest,
                                                  AsyncTaskObserver& /*observer*/) {
  return utils::MeasureDurationE(logger_, "RestoreCollectionsCtx", [&]() -> utils::Error {
    std::vector<int64_t> failed;
    utils::Error first;
    if (utils::Error err = restoreCollections(ctx, dest, failed, first)) return err;
    if (!failed.empty()) return utils::Errorf("could not link {} media: {}", failed.size(), first);
    return {};
  });
}

utils::Error VantorelmCore::RestoreCollections(const CoreContext& ctx, const std::string& dest,
                                               AsyncTaskObserver& observer) {
  return Guard("RestoreCollections", [&] {
    return utils::MeasureDurationE(logger_, "RestoreCollections",
                                   [&] { return RestoreCollectionsCtx(ctx.ctx(), dest, observer); });
  });
}

// Writes the files of one item that are not in D/media yet: the original at
// `target` and, for a live photo with a paired video, that video beside it
// under the extension its container calls for. `skipped` when every file was
// there already; a target whose state can't be read fails the item.
utils::Error VantorelmCore::downloadExportFiles(const utils::ContextPtr& ctx, const db::Medium& medium,
                                               const std::string& target, std::vector<std::string>& written,
                                               bool& skipped) {
  skipped = false;
  bool had_all = true;
  auto free = PathFree(target);
  if (!free) return free.error();
  if (*free) {
    had_all = false;
    auto path = sync::DownloadOriginalMedia(ctx, medium, *api_client_, target, nullptr);
    if (!path) return path.error();
    written.push_back(*path);
  }
  // A motion photo carries its video inside its own file; only a pair
  // uploaded with its separate video has one to fetch.
  if (medium.Type == platform::kTypeLivePhoto && medium.Format != kFormatWithoutPairedVideo) {
    auto existing = ExportedLiveVideo(target);
    if (!existing) return existing.error();
    if (!*existing) {
      had_all = false;
      auto video = sync::DownloadLiveVideoOriginal(ctx, medium, *api_client_, nullptr);
      if (!video) return utils::Errorf("could not download paired video: {}", video.error());
      const fs::path still(target);
      const std::string path =
          (still.parent_path() / (still.stem().string() + liveVideoExtension(*video))).string();
      auto file = utils::AtomicFile::Create(path, 0666);
      if (!file) return utils::Errorf("failed to create file {}: {}", path, file.error());
      utils::Error err = (*file)->Write(*video);
      if (!err) err = (*file)->Commit();
      if (err) return err;
      written.push_back(path);
    }
  }
  skipped = had_all;
  return {};
}

std::pair<DownloadReport, utils::Error> VantorelmCore::ExportCtx(const utils::ContextPtr& ctx, const std::string& dest,
                                                                 AsyncTaskObserver& observer) {
  logger_.Debug("called Export");
  return utils::MeasureDurationV(logger_, "ExportCtx", [&]() -> std::pair<DownloadReport, utils::Error> {
    DownloadReport report;
    auto fail = [&](utils::Error err) { return std::pair<DownloadReport, utils::Error>{std::move(report), err}; };
    if (utils::Error err = requiredLoggedIn()) {
      logger_.Warn("export", {{"err", err}});
      return fail(err);
    }
    std::error_code ec;
    const auto status = fs::status(dest, ec);
    if (ec) return fail(utils::NewError(fmt::format("stat {}: {}", dest, ec.message())));
    if (!fs::is_directory(status)) return fail(utils::NewError(fmt::format("{} is not a directory", dest)));
    if (utils::Error err = MakeDirs0755(fs::path(dest) / "media")) {
      return fail(utils::Errorf("could not create media directory: {}", err));
    }
    if (utils::Error err = MakeDirs0755(fs::path(dest) / "collections")) {
      return fail(utils::Errorf("could not create collections directory: {}", err));
    }
    if (sync_steps_.SyncRemoteChanges) {
      if (utils::Error err = sync_steps_.SyncRemoteChanges(ctx, nullptr)) return fail(err);
    }
    auto media = repo_->GetDownloadableMedia(ctx);
    if (!media) return fail(utils::Errorf("could not get downloadable media: {}", media.error()));
    observer.SetTotal(static_cast<int>(media->size()));
    std::vector<DownloadTask> tasks;
    tasks.reserve(media->size());
    for (auto& m : *media) {
      auto target = exportPath(ctx, dest, m.ID);
      if (!target) return fail(utils::Errorf("could not find export path: {}", target.error()));
      tasks.push_back(DownloadTask{std::move(m), std::move(*target)});
    }
    media->clear();

    std::atomic<size_t> next{0};
    ResultChannel results;
    auto work = [&] {
      for (size_t j = next++; j < tasks.size(); j = next++) {
        const DownloadTask& t = tasks[j];
        DownloadResult r{t.medium.ID, {}, {}, false, t.medium.FileName};
        if (utils::Error err = ctx->Err()) {
          r.err = err;
        } else {
          r.err = downloadExportFiles(ctx, t.medium, t.target, r.paths, r.skipped);
        }
        results.Send(std::move(r));
      }
    };
    std::vector<std::jthread> workers;
    for (int w = 0; w < kDownloadWorkers && static_cast<size_t>(w) < tasks.size(); ++w) workers.emplace_back(work);
    bool cancelled = false;
    utils::Error cancel_err;
    // The first medium that did not arrive, by name, with its cause.
    utils::Error first_failure;
    int counted = 0;
    for (size_t j = 0; j < tasks.size(); ++j) {
      DownloadResult r = results.Receive();
      observer.SetMessage(r.file_name);
      if (r.err && IsCancellation(r.err)) {
        cancelled = true;
        if (!cancel_err) cancel_err = r.err;
        continue;
      }
      if (r.skipped) {
        logger_.Debug("skipping download, already exists", {{"id", r.id}});
      } else if (r.err) {
        logger_.Error("failed to download original media", {{"id", r.id}, {"err", r.err}});
        report.FailedIds.push_back(r.id);
        if (!first_failure) first_failure = utils::Errorf("{}: {}", r.file_name, r.err);
      } else {
        report.DownloadedIds.push_back(r.id);
        report.DownloadedPaths.insert(report.DownloadedPaths.end(), r.paths.begin(), r.paths.end());
        logger_.Info("downloaded original media", {{"id", r.id}});
      }
      observer.SetFinished(++counted);
    }
    workers.clear();
    if (cancelled) return fail(ctx->Err() ? ctx->Err() : cancel_err);

    std::vector<int64_t> missing;
    utils::Error first_link_failure;
    utils::Error restore = utils::MeasureDurationE(logger_, "RestoreCollectionsCtx", [&] {
      return restoreCollections(ctx, dest, missing, first_link_failure);
    });
    if (restore) {
      if (IsCancellation(restore)) return fail(restore);
      return fail(utils::Errorf("failed to restore collections: {}", restore));
    }
    for (int64_t id : missing) {
      if (std::find(report.FailedIds.begin(), report.FailedIds.end(), id) == report.FailedIds.end()) {
        report.FailedIds.push_back(id);
      }
    }
    // The files that did arrive stay, and the caller learns what is missing.
    if (!report.FailedIds.empty()) {
      const size_t n = report.FailedIds.size();
      if (!first_failure) first_failure = first_link_failure;
      if (!first_failure) return fail(utils::NewError(fmt::format("failed to export {} of {} media", n, tasks.size())));
      return fail(utils::Errorf("failed to export {} of {} media, the first: {}", n, tasks.size(), first_failure));
    }
    return std::pair<DownloadReport, utils::Error>{std::move(report), {}};
  });
}

std::pair<std::optional<DownloadReport>, utils::Error> VantorelmCore::Export(const CoreContext& ctx,
                                                                             const std::string& dest,
                                                                             AsyncTaskObserver& observer) {
  return Guard("", [&] {
    return utils::MeasureDurationV(logger_, "Export", [&]() -> std::pair<std::optional<DownloadReport>, utils::Error> {
      auto [report, err] = ExportCtx(ctx.ctx(), dest, observer);
      if (err && IsCancellation(err)) return {std::nullopt, {}};
      // An export that ran but missed items hands out what it did too.
      if (err && report.DownloadedIds.empty() && report.FailedIds.empty()) return {std::nullopt, err};
      return {std::move(report), err};
    });
  });
}

utils::Result<ExportRepost> VantorelmCore::GetEstimatedExportSize(const CoreContext& ctx) {
  return Guard("GetEstimatedExportSize", [&] {
    return utils::MeasureDurationR(logger_, "GetEstimatedExportSize", [&]() -> utils::Result<ExportRepost> {
      const auto& c = ctx.ctx();
      if (sync_steps_.SyncRemoteChanges) {
        if (utils::Error err = sync_steps_.SyncRemoteChanges(c, nullptr)) return utils::Unexpected(err);
      }
      auto media = repo_->GetDownloadableMedia(c);
      if (!media) return utils::Unexpected(utils::Errorf("could not get downloadable media: {}", media.error()));
      ExportRepost out;
      for (const auto& m : *media) {
        auto md = m.GetMetaData();
        if (!md) return utils::Unexpected(utils::Errorf("could not get metadata: {}", md.error()));
        // A row without a record still counts by its type, with no bytes.
        const int64_t type = *md ? static_cast<int64_t>((*md)->MediaType) : m.Type;
        const int64_t size = *md ? static_cast<int64_t>((*md)->FileSize) : 0;
        if (type == 1) {
          ++out.Videos;
          out.VideosBytes += size;
        } else {
          ++out.Photos;
          out.PhotosBytes += size;
        }
      }
      return out;
    });
  });
}

utils::Error VantorelmCore::CacheAllReps(const CoreContext& ctx, const std::string& rep, AsyncTaskObserver& observer) {
  return Guard(
      "CacheAllReps",
      [&] {
        return utils::MeasureDurationE(logger_, "CacheAllReps", [&]() -> utils::Error {
          const auto& c = ctx.ctx();
          if (system_interface_->GetConnectionType() == "offline") return utils::NewError("need internet connection");
          if (rep != "orig" && rep != "1920le" && rep != "250h" && rep != "150sq") {
            return utils::NewError(fmt::format("invalid rep value: {}", rep));
          }
          auto ids = repo_->GetCacheableMedia(c);
          if (!ids) return ids.error();
          observer.SetMessage("Scanning");
          std::vector<std::pair<int64_t, cache::Key>> missing;
          for (int64_t id : *ids) {
            auto key = cache::KeyForRep(id, rep);
            if (key && !cache_->Has(*key)) missing.emplace_back(id, *key);
          }
          observer.SetTotal(static_cast<int>(missing.size()));
          int stored = 0;
          for (const auto& [id, key] : missing) {
            auto bytes = cacheSupplyFunction(c, cache::Request{id, rep});
            if (!bytes) return bytes.error();
            if (utils::Error err = cache::PutByteSlice(*cache_, *bytes, key)) return err;
            observer.SetFinished(++stored);
          }
          return {};
        });
      },
      {{"rep", rep}});
}

}  // namespace vantorelm::core
