// Readers of media bytes: plain files, temporary copies of host items, entries
// of zip archives and in-memory buffers, plus the helpers that address
// entries inside zip archives.
//
// An archive path is the path of a zip file directly followed by the path of
// an entry inside it ("/exports/photos.zip/2019/IMG_0001.jpg" names the entry
// "2019/IMG_0001.jpg"). The desktop platform opens originals with these
// readers, the representation provider opens cached files and buffers
// non-seekable streams, the Takeout import and the upload service open
// archive entries. Every reader is used by one thread at a time; readers of
// the same file or archive are independent of each other.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/pkg/media/reader.h"
#include "core/pkg/utils/error.h"

struct zip;
struct zip_file;

namespace vantorelm::platform {

// One open file, read-only. `Size` is -1 when the file's status can't be read
// (for instance after `Close`); a second `Close` fails ("file already closed").
class FileReader : public media::ReadCloserWithSize, public media::Seeker, public media::FileBacked {
 public:
  ~FileReader() override;
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;

  utils::Result<size_t> Read(char* buf, size_t size) override;
  utils::Error Close() override;
  // Close, its error ignored.
  utils::Error Release() override;
  // Seeks to the start.
  utils::Error Reset() override;
  int64_t Size() override;
  utils::Result<int64_t> Seek(int64_t offset, media::Whence whence) override;

  // The path the file was opened with.
  const std::string& Name() const { return name_; }
  const std::string& FileName() const override { return name_; }
  // The open descriptor; -1 after Close.
  int Fd() const override { return fd_; }

 protected:
  FileReader(std::string name, int fd) : name_(std::move(name)), fd_(fd) {}
  friend utils::Result<std::unique_ptr<FileReader>> NewFileReader(const std::string& path);
  friend class PathReadCloserSizer;
  friend class IosCopyingReader;

 private:
  std::string name_;
  int fd_ = -1;
};

// What a local path names once symbolic links are followed: the one rule
// for what may be read as a medium, which the folder scan and the library's
// intake share. Only a regular file is media: opening a pipe, socket or
// device could block or never end.
enum class LocalFileKind {
  kRegular,
  // Nothing is there: missing (also an archive path, whose archive is no
  // folder), a dangling link or a loop of links.
  kMissing,
  kFolder,
  // A pipe, socket or device.
  kOther,
};

// The kind of `path`; fails with "cannot read <path>: <reason>" when it can't
// be examined (no permission to search a folder on the way, an I/O error).
utils::Result<LocalFileKind> ExamineLocalFile(const std::string& path);

// "not a regular file: <path>".
utils::Error NotARegularFile(const std::string& path);

// The intake's rule: success for a regular file and for a path where nothing
// is (an archive path, a file gone meanwhile: the upload tells those apart),
// NotARegularFile for a folder, pipe, socket or device, and the failure of
// ExamineLocalFile.
utils::Error CheckLocalMediaFile(const std::string& path);

// Opens `path` read-only; the open error ("open <path>: <reason>", wrapping
// utils::kErrNotFound for a missing file) otherwise.
utils::Result<std::unique_ptr<FileReader>> NewFileReader(const std::string& path);

// A FileReader that remembers the path it was opened from.
class PathReadCloserSizer : public FileReader {
 public:
  const std::string& Path() const { return path_; }

 private:
  friend utils::Result<std::unique_ptr<PathReadCloserSizer>> NewPathReadCloserSizer(const std::string& path);
  PathReadCloserSizer(std::string path, int fd) : FileReader(path, fd), path_(std::move(path)) {}
  std::string path_;
};

utils::Result<std::unique_ptr<PathReadCloserSizer>> NewPathReadCloserSizer(const std::string& path);

// A temporary copy of a host item (a live-photo video copied into the cache).
// `Size` is looked up by path (0 when it can't be read); `Release` closes the
// copy and deletes it, reporting only a failed deletion.
class IosCopyingReader : public media::ReadCloserWithSize, public media::Seeker {
 public:
  utils::Result<size_t> Read(char* buf, size_t size) override { return file_->Read(buf, size); }
  utils::Error Close() override { return file_->Close(); }
  utils::Error Release() override;
  utils::Error Reset() override { return file_->Reset(); }
  int64_t Size() override;
  utils::Result<int64_t> Seek(int64_t offset, media::Whence whence) override { return file_->Seek(offset, whence); }

  const std::string& Url() const { return url_; }
  const std::string& Path() const { return path_; }

 private:
  friend utils::Result<std::unique_ptr<IosCopyingReader>> NewIosCopyingReader(const std::string& url,
                                                                              const std::string& path);
  IosCopyingReader(std::string url, std::string path, std::unique_ptr<FileReader> file)
      : url_(std::move(url)), path_(std::move(path)), file_(std::move(file)) {}
  std::string url_;
  std::string path_;
  std::unique_ptr<FileReader> file_;
};

utils::Result<std::unique_ptr<IosCopyingReader>> NewIosCopyingReader(const std::string& url,
                                                                    const std::string& path);

// The failure of zip_open with libzip's error `code`: "open <path>: <reason>",
// wrapping utils::kErrNotFound for a missing archive.
utils::Error ZipOpenError(const std::string& path, int code);

// The two halves of an archive path.
struct ZipPathParts {
  std::string archive;  // cleaned, up to and including ".zip"
  std::string entry;    // the rest, as a rule starting with "/"
};

// Splits at the first ".zip" that ends a path element and names an existing
// regular file; absent when there is none (a folder named "backup.zip.d" or
// "photos.zip" is an ordinary folder).
std::optional<ZipPathParts> SplitZipPath(std::string_view path);

// One entry of a zip archive, decompressed while it is read. Its size comes
// from the archive's directory, known before the first read. `Reset` opens the
// entry again; there is no `Seek` (buffer it with GetBufferReadSeeker).
class ZipFileReader : public media::ReadCloserWithSize {
 public:
  ~ZipFileReader() override;
  ZipFileReader(const ZipFileReader&) = delete;
  ZipFileReader& operator=(const ZipFileReader&) = delete;

  utils::Result<size_t> Read(char* buf, size_t size) override;
  utils::Error Close() override;
  utils::Error Release() override;
  utils::Error Reset() override;
  int64_t Size() override { return size_; }

  const std::string& ZipPath() const { return zip_path_; }
  // The entry's name inside the archive, with "/" separators.
  std::string FilePath;

 private:
  friend utils::Result<std::unique_ptr<ZipFileReader>> NewZipFileReader(const std::string& path);
  ZipFileReader() = default;
  void Drop();

  zip* archive_ = nullptr;
  zip_file* rc_ = nullptr;
  int64_t size_ = 0;
  std::string zip_path_;
};

// Opens the entry named by an archive path. Fails with "invalid file path: %s"
// when the path is no archive path, "file %s not found in zip" when no entry
// has that exact name (the first in directory order wins), or the archive's
// open error.
utils::Result<std::unique_ptr<ZipFileReader>> NewZipFileReader(const std::string& path);

// An entry name as a safe relative path: "\" read as a separator, trailing
// spaces and dots stripped from every element (so "." and ".." vanish), empty
// elements dropped, the result cleaned. "../../etc/x.jpg" gives "etc/x.jpg".
std::string SanitizePathForOS(std::string_view entry);

// Lexical cleaning of a path: repeated separators and "." elements removed,
// ".." resolved against the element before it; "" gives ".".
std::string CleanPath(std::string_view path);

// An in-memory copy of a stream's first bytes, seekable.
class BufferReadSeeker : public media::ReadCloserWithSize, public media::Seeker {
 public:
  explicit BufferReadSeeker(std::string data) : data_(std::move(data)) {}
  utils::Result<size_t> Read(char* buf, size_t size) override;
  utils::Error Close() override { return {}; }
  utils::Error Release() override { return {}; }
  utils::Error Reset() override {
    pos_ = 0;
    return {};
  }
  int64_t Size() override { return static_cast<int64_t>(data_.size()); }
  utils::Result<int64_t> Seek(int64_t offset, media::Whence whence) override;
  const std::string& Bytes() const { return data_; }

 private:
  std::string data_;
  int64_t pos_ = 0;
};

// Reads at most `limit` bytes of `in` (from its current position) into memory;
// the rest is left unread. A limit of 0 or less gives an empty buffer. A read
// failure fails with "failed to read: <cause>".
utils::Result<std::unique_ptr<BufferReadSeeker>> GetBufferReadSeeker(media::ReadCloserWithSize& in, int64_t limit);

// An archive entry unpacked for an external tool.
struct UnzippedPath {
  // The path to hand the tool: the unpacked file, or the input unchanged.
  std::string path;
  // True when the input was an archive path; then `path` lies inside `dir`.
  bool was_archive = false;
  // The private folder made for this unpacking (empty when none was made).
  std::string dir;
};

// Unpacks the entry named by an archive path into a fresh private folder
// (mode 0700) below `working_dir`, keeping the entry's sanitized relative path;
// a path that is no archive path comes back unchanged with `was_archive`
// false. On failure nothing is left behind. The caller removes the result
// with RemoveUnzippedPath after use.
utils::Result<UnzippedPath> GetUnzippedPath(const std::string& path, const std::string& working_dir);

// Removes the private folder of an unpacking and everything in it; nothing for
// a path that was no archive path.
utils::Error RemoveUnzippedPath(const UnzippedPath& unzipped);

}  // namespace vantorelm::platform
