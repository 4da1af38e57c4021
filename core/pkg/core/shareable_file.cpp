// Files handed to the operating system's share function: a cached
// representation where there is one, else a copy in the cache folder that the
// front end releases with `Finish`.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "core/pkg/core/core.h"
#include "core/pkg/core/export.h"
#include "core/pkg/utils/measure_time.h"

namespace vantorelm::core {
namespace {

namespace fs = std::filesystem;

// The medium's file name comes from the service or another device: only its
// last element is used, made safe for a file name, so the copy stays a file
// directly inside the cache folder.
std::string SafeBaseName(std::string_view file_name) {
  // Both separators count on every platform, since the name may have been written on another
  // system: "a/b\c.jpg" is cut to "c.jpg" before cleaning.
  const size_t cut = file_name.find_last_of("/\\");
  std::string base = sanitizeDirName(cut == std::string_view::npos ? file_name : file_name.substr(cut + 1));
  // A NUL inside the string would end the path early once it is passed on through c_str().
  std::erase(base, '\0');
  // Tested last, because the steps above can themselves leave nothing; "." and ".." would name a
  // folder rather than a file.
  if (base.empty() || base == "." || base == "..") base = "media";
  return base;
}

// Creates `dir`/`name` exclusively: an existing file (a copy not yet released,
// a concurrent call for the same medium, or any other file of the cache
// folder) is never written over; a taken name gets "-<n>" before its
// extension. Returns the open descriptor and the path.
utils::Result<std::pair<int, std::string>> CreateExclusive(const std::string& dir, const std::string& name) {
  const fs::path p(name);
  // The number goes between the stem and the last extension, so the file type stays recognisable:
  // "clip.tar.gz" is tried next as "clip.tar-1.gz".
  const std::string stem = p.stem().string(), ext = p.extension().string();
  for (int n = 0; n < 1000; ++n) {
    const std::string path = dir + "/" + (n == 0 ? name : fmt::format("{}-{}{}", stem, n, ext));
    // O_EXCL makes the existence test and the creation one atomic step, so two calls racing for a
    // name cannot both get it. The descriptor belongs to the caller, who has to close it.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) return std::pair<int, std::string>{fd, path};
    // Only a taken name is worth another try; a missing folder, for instance, would fail for every
    // other name too.
    if (errno != EEXIST) return utils::Unexpected(utils::NewError(fmt::format("open {}: {}", path, strerror(errno))));
  }
  return utils::Unexpected(utils::NewError(fmt::format("no free file name for {} in {}", name, dir)));
}

// write may accept fewer bytes than asked, so the loop moves on by what was taken: of 65536 bytes,
// a first write of 40000 leaves 25536. An interrupted call is simply repeated. On failure the
// descriptor stays open for the caller to close.
utils::Error WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return utils::NewError(fmt::format("write: {}", strerror(errno)));
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return {};
}

}  // namespace

// Types 0 and 2 are served from the thumbnail cache where possible; type 1 is always produced into
// a new file. The last argument of ShareableFile is true just for files created here, which have
// to be released later, and false for a cache file or content URI, which is not this function's to
// remove.
utils::Result<ShareableFile> VantorelmCore::GetShareableFile(int64_t media_id, const std::string& rep) {
  return Guard(
      "GetShareableFile",
      [&] {
        return utils::MeasureDurationR(logger_, "GetShareableFile", [&]() -> utils::Result<ShareableFile> {
          const auto ctx = utils::Context::Background();
          auto m = repo_->FindMediaById(ctx, media_id);
          if (!m) {
            logger_.Error("GetShareableFile invalid mediaId", {{"mediaId", media_id}});
            return utils::Unexpected(utils::NewError(fmt::format("invalid mediaID: {}", media_id)));
          }
          if (m->Type == 0 || m->Type == 2) {
            auto thumb = thumbnail_cache_provider_->GetThumbnailPath(ctx, media_id, rep);
            if (!thumb) {
              logger_.Error("GetShareableFile invalid thumbnailPath", {{"mediaId", media_id}, {"rep", rep}});
              return utils::Unexpected(utils::NewError(fmt::format("invalid thumbnailPath: {}", rep)));
            }
            struct stat st;
            if (stat(thumb->c_str(), &st) == 0) return ShareableFile(*thumb, st.st_size, false);
            // Built at once, while errno still belongs to stat; the calls below may change it.
            const utils::Error stat_err = utils::NewError(fmt::format("stat {}: {}", *thumb, strerror(errno)));
            logger_.Info("GetShareableFile thumbnail not found, might be iOS/Android local reference",
                         {{"mediaId", media_id}, {"rep", rep}, {"thumbPath", *thumb}, {"err", stat_err}});
            // A content URI is not a file system path, so stat fails on it even where the medium
            // is readable. It is handed on unchanged, with the size asked from the media provider.
            if (thumb->starts_with("content://")) {
              auto size = media_provider_->GetOriginalSize(*thumb);
              if (!size) return utils::Unexpected(utils::Errorf("could not get size of content URI: {}", size.error()));
              return ShareableFile(*thumb, *size, false);
            }
            if (!m->LocalReference || m->LocalReference->empty()) {
              logger_.Error("GetShareableFile targetFile stat failed", {{"err", stat_err}});
              return utils::Unexpected(stat_err);
            }
            // The last resort copies the original behind the local reference, so `rep` no longer
            // affects what is shared.
            auto reader = media_provider_->GetOriginalReader(*m->LocalReference);
            if (!reader) {
              logger_.Error("GetShareableFile GetOriginalReader failed", {{"mediaId", media_id}, {"err", reader.error()}});
              return utils::Unexpected(reader.error());
            }
            // Lets go of the reader on each return below, error or not. The destructor runs after
            // the final return has read Size(), so the reader is still open at that point.
            struct ReleaseReader {
              media::ReadCloserWithSize& r;
              ~ReleaseReader() {
                (void)r.Release();
                (void)r.Close();
              }
            } release{**reader};
            auto target = CreateExclusive(cache_dir_, fmt::format("share-{}-{}", media_id, SafeBaseName(m->FileName)));
            if (!target) {
              logger_.Error("GetShareableFile create targetFile failed",
                            {{"mediaId", media_id}, {"targetFile", cache_dir_}, {"err", target.error()}});
              return utils::Unexpected(target.error());
            }
            const auto [fd, path] = *target;
            std::vector<char> buf(1 << 16);
            utils::Error err;
            // Ends on a zero-length read, a read error or a write error; the latter two leave
            // `err` set, so one block below cleans up for both.
            for (;;) {
              auto n = (*reader)->Read(buf.data(), buf.size());
              if (!n) {
                err = n.error();
                break;
              }
              if (*n == 0) break;
              if ((err = WriteAll(fd, buf.data(), *n))) break;
            }
            if (err) {
              close(fd);
              // On failure the caller gets no path and could not release the partial copy, so it
              // has to go here.
              unlink(path.c_str());
              logger_.Error("GetShareableFile copy targetFile failed",
                            {{"mediaId", media_id}, {"targetFile", path}, {"err", err}});
              return utils::Unexpected(err);
            }
            // Some file systems report a failed write only at close, so the copy counts as
            // complete only once this succeeds.
            if (close(fd) != 0) {
              err = utils::NewError(fmt::format("close {}: {}", path, strerror(errno)));
              unlink(path.c_str());
              logger_.Error("GetShareableFile close targetFile failed",
                            {{"mediaId", media_id}, {"targetFile", path}, {"err", err}});
              return utils::Unexpected(err);
            }
            return ShareableFile(path, (*reader)->Size(), true);
          }
          if (m->Type == 1) {
            // The file is created first to reserve its name, then closed, as the provider takes a
            // path and not a descriptor. The provider therefore finds an empty file already there,
            // and each failure below has to remove it.
            auto target = CreateExclusive(cache_dir_, SafeBaseName(m->FileName));
            if (!target) {
              logger_.Error("GetShareableFile GetVideoRepresentationPath failed",
                            {{"mediaId", media_id}, {"rep", rep}, {"err", target.error()}});
              return utils::Unexpected(target.error());
            }
            close(target->first);
            const std::string path = target->second;
            if (utils::Error err = thumbnail_cache_provider_->GetVideoRepresentationPath(ctx, *m, rep, path)) {
              unlink(path.c_str());
              logger_.Error("GetShareableFile GetVideoRepresentationPath failed",
                            {{"mediaId", media_id}, {"rep", rep}, {"err", err}});
              return utils::Unexpected(err);
            }
            struct stat st;
            if (stat(path.c_str(), &st) != 0) {
              utils::Error err = utils::NewError(fmt::format("stat {}: {}", path, strerror(errno)));
              unlink(path.c_str());
              logger_.Error("GetShareableFile targetFile stat failed", {{"mediaId", media_id}, {"rep", rep}, {"err", err}});
              return utils::Unexpected(err);
            }
            return ShareableFile(path, st.st_size, true);
          }
          logger_.Error("GetShareableFile invalid mediaType", {{"mediaType", m->Type}});
          return utils::Unexpected(utils::NewError(fmt::format("invalid mediaType: {}", m->Type)));
        });
      },
      {{"mediaId", media_id}, {"rep", rep}});
}

}  // namespace vantorelm::core
