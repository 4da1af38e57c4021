/*
 * Reads single files out of zip archives through combined paths such as "/pics/a.zip/sub/b.jpg",
 * and can unpack one to disk for code that needs a real file. The path is split at the first
 * component that ends in ".zip" and is a regular file; the rest names the entry. A reader holds an
 * open archive and an open entry, and starts over by opening both again. Unpacking streams the
 * entry through such a reader into a private folder, which lasts until the result is passed to
 * RemoveUnzippedPath.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include "core/pkg/platform/readers.h"
#include "core/pkg/utils/safe_path.h"

namespace vantorelm::platform {

// The message text belongs to the zip_error_t, so it is copied into `text` before that is
// released. A missing archive is marked with kErrNotFound, so callers can tell it from a damaged
// one.
utils::Error ZipOpenError(const std::string& path, int code) {
  zip_error_t ze;
  zip_error_init_with_code(&ze, code);
  std::string text = fmt::format("open {}: {}", path, zip_error_strerror(&ze));
  zip_error_fini(&ze);
  if (code == ZIP_ER_NOENT) return utils::Error(std::move(text), utils::kErrNotFound);
  return utils::NewError(std::move(text));
}

namespace {

utils::Error ZipArchiveError(zip_t* za, std::string_view what) {
  return utils::NewError(fmt::format("{}: {}", what, zip_error_strerror(zip_get_error(za))));
}

// The caller owns the returned handle and has to discard it or hand it to a reader.
utils::Result<zip_t*> OpenArchive(const std::string& path) {
  int code = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_RDONLY, &code);
  if (za == nullptr) return utils::Unexpected(ZipOpenError(path, code));
  return za;
}

// The index of the first entry named exactly `name`, in directory order.
std::optional<zip_uint64_t> FindEntry(zip_t* za, const std::string& name) {
  zip_int64_t n = zip_get_num_entries(za, 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    // The raw flag gives the stored bytes without any character conversion, so the comparison is
    // byte for byte and respects case.
    const char* entry = zip_get_name(za, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    if (entry != nullptr && name == entry) return static_cast<zip_uint64_t>(i);
  }
  return std::nullopt;
}

std::string Slashes(std::string s) {
  for (char& c : s) {
    if (c == '\\') c = '/';
  }
  return s;
}

// stat follows symlinks, so a link to an archive counts, while a folder named "x.zip" does not.
bool IsRegularFile(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Creates the path one level at a time, parents first. Levels that already exist are passed over.
utils::Error MakeDirs(const std::filesystem::path& dir, mode_t mode) {
  std::filesystem::path cur;
  for (const auto& part : dir) {
    cur /= part;
    if (::mkdir(cur.c_str(), mode) != 0 && errno != EEXIST) {
      return utils::NewError(fmt::format("mkdir {}: {}", cur.string(), std::strerror(errno)));
    }
  }
  return {};
}

}  // namespace

// Works on the text alone and never touches the disk: "/a/./b//../c" becomes "/a/c". Symlinks are
// therefore not considered when ".." removes a level.
std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." takes back the last real level. With none left it is dropped for an absolute path,
      // as nothing lies above the root, and kept for a relative one: "/../x" gives "/x", "../x"
      // stays.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

// Given "/p/a.zip/b.zip/c.jpg" with a.zip a file, the archive is "/p/a.zip" and the entry
// "/b.zip/c.jpg", leading slash included. The entry is empty when the path names the archive
// itself.
std::optional<ZipPathParts> SplitZipPath(std::string_view path) {
  std::string clean = CleanPath(path);
  static constexpr std::string_view kExt = ".zip";
  for (size_t pos = clean.find(kExt); pos != std::string::npos; pos = clean.find(kExt, pos + 1)) {
    size_t end = pos + kExt.size();
    // ".zip" has to end a component: "a.zip.bak" and "a.zipped" are passed over.
    if (end != clean.size() && clean[end] != '/') continue;
    std::string archive = clean.substr(0, end);
    if (!IsRegularFile(archive)) continue;
    return ZipPathParts{std::move(archive), clean.substr(end)};
  }
  return std::nullopt;
}

// Makes an entry name usable as a relative path. Trailing blanks and dots are cut from each
// component, which empties "." and ".." so that they drop out: "/../a. /b.jpg" becomes "a/b.jpg".
// If nothing remains the result is ".".
std::string SanitizePathForOS(std::string_view entry) {
  std::string s = Slashes(std::string(entry));
  std::string joined;
  size_t i = 0;
  while (i <= s.size()) {
    size_t j = s.find('/', i);
    if (j == std::string::npos) j = s.size();
    std::string part = s.substr(i, j - i);
    i = j + 1;
    while (!part.empty() && (part.back() == ' ' || part.back() == '.')) part.pop_back();
    if (part.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += part;
  }
  return CleanPath(joined);
}

ZipFileReader::~ZipFileReader() { Drop(); }

// The entry reads through its archive, so it is closed first. Both pointers are cleared, which
// makes a second call harmless.
void ZipFileReader::Drop() {
  if (rc_ != nullptr) {
    zip_fclose(rc_);
    rc_ = nullptr;
  }
  if (archive_ != nullptr) {
    zip_discard(archive_);
    archive_ = nullptr;
  }
}

// Returns 0 at the end of the entry. After Close it fails until Reset has opened the entry again.
utils::Result<size_t> ZipFileReader::Read(char* buf, size_t size) {
  if (rc_ == nullptr) return utils::Unexpected(utils::NewError(fmt::format("read {}: entry is closed", FilePath)));
  zip_int64_t n = zip_fread(rc_, buf, size);
  if (n < 0) {
    return utils::Unexpected(
        utils::NewError(fmt::format("read {}: {}", FilePath, zip_error_strerror(zip_file_get_error(rc_)))));
  }
  return static_cast<size_t>(n);
}

// Closes the entry but keeps the archive open. A repeated call succeeds without doing anything.
utils::Error ZipFileReader::Close() {
  if (rc_ == nullptr) return {};
  int code = zip_fclose(rc_);
  // Cleared before the code is looked at, since the handle is gone even when closing reports an
  // error.
  rc_ = nullptr;
  if (code != 0) return ZipOpenError(FilePath, code);
  return {};
}

utils::Error ZipFileReader::Release() {
  (void)Close();
  Drop();
  return {};
}

// Goes back to the start by opening the archive and the entry afresh. The new handles replace the
// old only when both have opened; on failure the reader stays closed and its old archive handle is
// kept for Drop.
utils::Error ZipFileReader::Reset() {
  if (auto err = Close()) return err;
  auto za = OpenArchive(zip_path_);
  if (!za) return za.error();
  std::string name = Slashes(FilePath);
  auto index = FindEntry(*za, name);
  if (!index) {
    zip_discard(*za);
    return utils::NewError(fmt::format("file {} not found in zip during reset", FilePath));
  }
  zip_file_t* rc = zip_fopen_index(*za, *index, 0);
  if (rc == nullptr) {
    // The message is read from the archive, so it must be built before the archive is discarded.
    auto err = ZipArchiveError(*za, fmt::format("open {}", name));
    zip_discard(*za);
    return err;
  }
  if (archive_ != nullptr) zip_discard(archive_);
  archive_ = *za;
  rc_ = rc;
  return {};
}

utils::Result<std::unique_ptr<ZipFileReader>> NewZipFileReader(const std::string& path) {
  auto parts = SplitZipPath(path);
  if (!parts) return utils::Unexpected(utils::NewError(fmt::format("invalid file path: {}", path)));
  std::string archive = CleanPath(parts->archive);
  // Cuts the leading slash, as "/sub/b.jpg" is looked up as "sub/b.jpg". An empty entry is cleaned
  // to "." and so becomes empty, which the lookup then reports as not found.
  std::string entry = CleanPath(parts->entry).substr(1);
  entry = Slashes(std::move(entry));

  auto za = OpenArchive(archive);
  if (!za) return utils::Unexpected(za.error());
  std::unique_ptr<ZipFileReader> reader(new ZipFileReader());
  // Handed over at once, so that each early return below frees the archive through the destructor.
  reader->archive_ = *za;
  reader->zip_path_ = archive;
  reader->FilePath = entry;
  auto index = FindEntry(*za, entry);
  if (!index) return utils::Unexpected(utils::NewError(fmt::format("file {} not found in zip", entry)));
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(*za, *index, 0, &st) != 0) {
    return utils::Unexpected(ZipArchiveError(*za, fmt::format("stat {}", entry)));
  }
  // 0 also stands for a size the archive doesn't state, so it is no proof of an empty entry.
  reader->size_ = (st.valid & ZIP_STAT_SIZE) ? static_cast<int64_t>(st.size) : 0;
  reader->rc_ = zip_fopen_index(*za, *index, 0);
  if (reader->rc_ == nullptr) return utils::Unexpected(ZipArchiveError(*za, fmt::format("open {}", entry)));
  return reader;
}

// A path that doesn't lead into an archive comes back unchanged, with was_archive false and no
// folder to remove.
utils::Result<UnzippedPath> GetUnzippedPath(const std::string& path, const std::string& working_dir) {
  auto parts = SplitZipPath(path);
  if (!parts) return UnzippedPath{path, false, ""};
  // Opened before any folder is made, so a missing entry leaves nothing on disk.
  auto reader = NewZipFileReader(path);
  if (!reader) return utils::Unexpected(reader.error());

  std::string rel = SanitizePathForOS(parts->entry);
  if (rel == ".") return utils::Unexpected(utils::NewError(fmt::format("invalid entry name: {}", parts->entry)));
  if (auto err = MakeDirs(working_dir, 0755)) return utils::Unexpected(err);

  // A private folder per unpacking: no other unpacking, cache file or link
  // planted beforehand can be in the way of the file written here.
  std::string tmpl = (std::filesystem::path(working_dir) / "unzip-XXXXXX").string();
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) {
    return utils::Unexpected(utils::NewError(fmt::format("mkdtemp {}: {}", tmpl, std::strerror(errno))));
  }
  std::string dir(buf.data());
  // Used for failures after the private folder exists: removes it with all it holds, then passes
  // the error on.
  auto fail = [&](utils::Error err) -> utils::Result<UnzippedPath> {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return utils::Unexpected(std::move(err));
  };

  auto target = utils::SafeJoin(dir, rel);
  if (!target) return fail(target.error());
  // Parents are made relative to the private folder so that only its inside
  // gets the 0755 folders.
  {
    std::filesystem::path cur = dir;
    for (const auto& part : target->parent_path().lexically_relative(dir)) {
      // An entry at the top level has the private folder itself as parent, which comes out as ".".
      if (part == ".") continue;
      cur /= part;
      if (::mkdir(cur.c_str(), 0755) != 0 && errno != EEXIST) {
        return fail(utils::NewError(fmt::format("mkdir {}: {}", cur.string(), std::strerror(errno))));
      }
    }
  }
  int fd = ::open(target->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return fail(utils::NewError(fmt::format("open {}: {}", target->string(), std::strerror(errno))));
  char chunk[64 * 1024];
  utils::Error copy_err;
  while (!copy_err) {
    auto n = (*reader)->Read(chunk, sizeof chunk);
    if (!n) {
      copy_err = n.error();
      break;
    }
    if (*n == 0) break;
    size_t off = 0;
    // write may take only part of the chunk, so it is repeated from `off`, and also after an
    // interrupting signal. On a real error the break leaves this loop and copy_err ends the outer
    // one.
    while (off < *n) {
      ssize_t w = ::write(fd, chunk + off, *n - off);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        copy_err = utils::NewError(fmt::format("write {}: {}", target->string(), std::strerror(errno)));
        break;
      }
      off += static_cast<size_t>(w);
    }
  }
  // Closing can report a write that failed late, so it counts as a failed copy; an earlier error
  // takes precedence.
  if (::close(fd) != 0 && !copy_err) {
    copy_err = utils::NewError(fmt::format("close {}: {}", target->string(), std::strerror(errno)));
  }
  (void)(*reader)->Release();
  if (copy_err) return fail(copy_err);
  return UnzippedPath{target->string(), true, dir};
}

// Does nothing for a path that was not unpacked, so callers can pass each result of
// GetUnzippedPath without checking, and the user's own file is left alone.
utils::Error RemoveUnzippedPath(const UnzippedPath& unzipped) {
  if (!unzipped.was_archive || unzipped.dir.empty()) return {};
  std::error_code ec;
  std::filesystem::remove_all(unzipped.dir, ec);
  if (ec) return utils::NewError(fmt::format("remove {}: {}", unzipped.dir, ec.message()));
  return {};
}

}  // namespace vantorelm::platform
