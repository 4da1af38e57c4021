/*
 * Keeps each cache entry as a plain file whose path follows from its key alone, so there is no
 * index to load or repair. Operations on a single key begin with KeyPath and fail, or answer as
 * for a missing file, when the key has no path. Put copies a stream into a temporary file and
 * commits it at the end, and opening the store clears temporaries that killed runs left behind.
 * ClearAll removes the type folders, so Put makes the one it needs again. The two byte helpers at
 * the end work through the Cache interface and so with any cache.
 */
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "core/pkg/cache/cache.h"
#include "core/pkg/cache/streams.h"
#include "core/pkg/utils/atomic_file.h"
#include "core/pkg/utils/slog.h"

namespace vantorelm::cache {

namespace {

// Only the owner can enter these folders, so other users can't reach the files below, even though
// kFileMode would let them read.
constexpr mode_t kFolderMode = 0700;
constexpr mode_t kFileMode = 0666;
constexpr size_t kCopyBuffer = 64 * 1024;

// mkdir -p with the given mode for every folder it creates.
utils::Error MkdirAll(const std::string& path, mode_t mode) {
  struct stat st {};
  // An existing folder ends the recursion and keeps the mode it has. For /a/b/c with only /a
  // present, the calls go down to /a and then make b and c on the way back.
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return utils::Errorf("mkdir {}: not a directory", path);
  }
  std::string parent = std::filesystem::path(path).parent_path().string();
  // The parent of "/" is "/" itself and that of a single relative name is empty; without these
  // tests the recursion would not end.
  if (!parent.empty() && parent != path) {
    if (utils::Error e = MkdirAll(parent, mode)) return e;
  }
  // Another process may make the folder after the stat above, so EEXIST counts as success.
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return internal::ErrnoError("mkdir", path, errno);
  return {};
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Removes `path`; one that is already gone counts as removed (another
// cleanup may have taken it between our test and the removal).
utils::Error RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
  return internal::ErrnoError("remove", path, errno);
}

// The folder of every type below the cache folder.
std::vector<std::string> TypeFolders(const std::string& cache_directory) {
  std::vector<std::string> folders;
  for (int64_t type : kAllTypes) {
    // ClearAll deletes these folders with all they contain, so a type without a prefix is skipped
    // and must not yield the cache folder itself.
    if (auto prefix = Key{type}.Prefix()) folders.push_back(cache_directory + "/" + *prefix);
  }
  return folders;
}

}  // namespace

// Makes the cache folder too, as the parent of the first entry, and stops at the first failure.
// Types not listed here get their folder from their first Put.
utils::Error InitCacheDirectories(const std::string& cache_directory) {
  static constexpr std::array<const char*, 7> kFolders = {"orig", "chunk", "geodata", "playlist",
                                                          "1920le", "250h", "150sq"};
  for (const char* folder : kFolders) {
    if (utils::Error e = MkdirAll(cache_directory + "/" + folder, kFolderMode)) return e;
  }
  return {};
}

utils::Result<std::unique_ptr<FileSystemCache>> NewFileSystemCache(const std::string& cache_directory) {
  if (utils::Error e = InitCacheDirectories(cache_directory)) {
    return utils::Unexpected(utils::Errorf("failed to create cache directory: {}", e));
  }
  // Entries are written under temporary names and renamed when complete; a
  // process killed meanwhile leaves its temporary file, which nothing else
  // would ever remove.
  for (const std::string& folder : TypeFolders(cache_directory)) {
    // A failure is only logged, since leftover temporaries take up space but don't keep the cache
    // from working.
    auto removed = utils::RemoveStaleTemporaries(folder);
    if (!removed) {
      utils::DefaultLogger().Warn("failed to remove stale temporary files", {{"dir", folder}, {"err", removed.error()}});
    } else if (*removed > 0) {
      utils::DefaultLogger().Info("removed stale temporary files",
                                  {{"dir", folder}, {"count", static_cast<int64_t>(*removed)}});
    }
  }
  return std::make_unique<FileSystemCache>(cache_directory);
}

utils::Result<std::unique_ptr<media::ReadCloserWithSize>> FileSystemCache::Get(const Key& key) {
  auto path = KeyPath(cache_directory_, key);
  if (!path) return utils::Unexpected(path.error());
  return internal::OpenCacheFile(*path);
}

utils::Error FileSystemCache::Put(const Key& key, media::ReadCloserWithSize& stream) {
  // Set up before the first return, so the stream is closed on every way out, even when the key is
  // bad. A caller must not read from it after Put.
  struct Closer {
    media::ReadCloserWithSize& s;
    ~Closer() { (void)s.Close(); }
  } closer{stream};

  auto path = KeyPath(cache_directory_, key);
  if (!path) return path.error();
  std::string folder = std::filesystem::path(*path).parent_path().string();
  // Checked on each store because ClearAll may have removed the folder since the start.
  if (utils::Error e = MkdirAll(folder, kFolderMode)) {
    return utils::Errorf("failed to create cache directory for key {}: {}", key.String(), e);
  }
  auto file = utils::AtomicFile::Create(*path, kFileMode);
  if (!file) return utils::Errorf("failed to create cache file for key {}: {}", key.String(), file.error());

  // Dropping the AtomicFile without Commit removes the temporary file, so a
  // failed copy never leaves a partial entry that a later Get would serve.
  std::string buf(kCopyBuffer, '\0');
  for (;;) {
    auto n = stream.Read(buf.data(), buf.size());
    if (!n) return n.error();
    // A read of zero bytes is the end of the stream, not an error.
    if (*n == 0) break;
    if (utils::Error e = (*file)->Write(std::string_view(buf.data(), *n))) return e;
  }
  return (*file)->Commit();
}

utils::Error FileSystemCache::Delete(const Key& key) {
  auto path = KeyPath(cache_directory_, key);
  if (!path) return path.error();
  if (utils::Error e = RemoveFile(*path)) {
    return utils::Errorf("failed to remove cache file for key {}: {}", key.String(), e);
  }
  return {};
}

// Removes every part that shares the key's reference and extension; the part number in the key
// itself plays no role. One key can thus stand for a whole entry of many parts.
utils::Error FileSystemCache::DeleteParts(const Key& key) {
  auto path = KeyPath(cache_directory_, key);
  if (!path) return path.error();
  std::string folder = std::filesystem::path(*path).parent_path().string();
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) {
    // Without the folder there are no parts, which counts as done, just as Delete accepts a
    // missing file.
    if (errno == ENOENT) return {};
    return utils::Errorf("failed to remove cache file for key {}: {}", key.String(),
                         internal::ErrnoError("open", folder, errno));
  }
  // For reference 9 and m4s these are 000009_ and .m4s, so 000009_0012.m4s leaves 0012 as the
  // part. They must follow the format in Key::FileName, or parts stay behind.
  std::string prefix = fmt::format("{:06d}_", key.Reference);
  std::string suffix = "." + key.Extension;
  utils::Error first;
  while (struct dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    if (!name.starts_with(prefix) || !name.ends_with(suffix)) continue;
    // The length can't go below zero: the prefix ends in "_" and the suffix starts with ".", so
    // they can't overlap in a short name.
    std::string_view part = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
    if (part.empty() || part.find_first_not_of("0123456789") != std::string_view::npos) continue;
    // Goes on after a failure to remove as many parts as possible, and reports the first error.
    if (utils::Error e = RemoveFile(folder + "/" + std::string(name)); e && !first) first = e;
  }
  ::closedir(dir);
  if (first) return utils::Errorf("failed to remove cache file for key {}: {}", key.String(), first);
  return {};
}

bool FileSystemCache::Has(const Key& key) {
  auto path = KeyPath(cache_directory_, key);
  return path && Exists(*path);
}

std::string FileSystemCache::Reference(const Key& key) {
  auto path = KeyPath(cache_directory_, key);
  return path ? *path : std::string();
}

int64_t FileSystemCache::Size(const Key& key) {
  auto path = KeyPath(cache_directory_, key);
  struct stat st {};
  // An empty file also gives 0, so Has is the way to tell it from a missing one.
  if (!path || ::stat(path->c_str(), &st) != 0) return 0;
  return st.st_size;
}

utils::Error FileSystemCache::MoveFileIntoCache(const std::string& source, const Key& key) {
  auto path = KeyPath(cache_directory_, key);
  if (!path) return path.error();
  // Replaces an existing entry in one step. The type folder must exist and the source must be on
  // the same file system, because rename neither makes folders nor copies data.
  if (::rename(source.c_str(), path->c_str()) != 0) {
    return internal::ErrnoError("rename " + source, *path, errno);
  }
  return {};
}

utils::Error FileSystemCache::ClearAll() {
  // Only the cache's own folders: crash reports, geodata cells and the working
  // folders of a running import live beside them.
  utils::Error first;
  for (const std::string& folder : TypeFolders(cache_directory_)) {
    std::error_code ec;
    // The error_code form doesn't throw, so one folder that fails doesn't keep the others from
    // being removed. A missing folder is no error.
    std::filesystem::remove_all(folder, ec);
    if (ec && !first) first = utils::Errorf("remove {}: {}", folder, ec.message());
  }
  return first;
}

utils::Error PutByteSlice(Cache& cache, std::string_view bytes, const Key& key) {
  internal::BytesReader reader(bytes);
  return cache.Put(key, reader);
}

utils::Result<std::string> GetByteSlice(Cache& cache, const Key& key) {
  auto stream = cache.Get(key);
  if (!stream) return utils::Unexpected(stream.error());
  std::string out;
  std::string buf(kCopyBuffer, '\0');
  utils::Error read_err;
  for (;;) {
    auto n = (*stream)->Read(buf.data(), buf.size());
    if (!n) {
      // Leaves the loop instead of returning, so that the stream is closed first. The bytes read
      // so far are then dropped.
      read_err = n.error();
      break;
    }
    if (*n == 0) break;
    out.append(buf.data(), *n);
  }
  (void)(*stream)->Close();
  if (read_err) return utils::Unexpected(read_err);
  return out;
}

}  // namespace vantorelm::cache
