// Read access to the zip archives of an export, for the Takeout import.
//
// Entries are listed from an archive's central directory and read as streams
// one at a time; nothing is extracted to disk and no entry is held whole in
// memory unless the caller asks for a bounded read. `ArchiveSet` keeps a few
// archives open so that reading many sidecars does not parse an archive's
// directory again for each one. One thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <istream>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/pkg/utils/error.h"

struct zip;

namespace vantorelm::takeout {

// Why an entry name can't be taken into the catalogue; empty when it can.
// Refused are names that are empty, absolute ("/x", "\x"), hold a NUL byte,
// or have ".", ".." or empty elements: such a path would leave its archive
// when written out, or would not name the same entry when read back.
std::string EntryNameProblem(std::string_view name, bool has_nul);

// One entry of the central directory.
struct ArchiveEntry {
  uint64_t index = 0;   // position in the directory, libzip's index
  std::string name;     // as stored, "/"-separated
  bool is_dir = false;  // the name ends with "/"
  bool has_nul = false; // the stored name holds a NUL byte (libzip shows it as a blank)
};

// Lists every entry of the archive at `path`, in directory order. When the
// stored names can't be checked for NUL bytes (a directory this reader does not
// understand although libzip does), the entries still come back and
// `nul_check` names the reason.
utils::Result<std::vector<ArchiveEntry>> ListArchive(const std::string& path, utils::Error* nul_check);

// The positions of the central-directory records whose stored name holds a
// NUL byte, read from the archive's own directory. Fails when the directory
// can't be found or read.
utils::Result<std::vector<bool>> NamesWithNul(const std::string& path, uint64_t expected_entries);

// A handle to one entry inside one archive of the set.
struct EntryRef {
  uint32_t archive = 0;  // index into the set's archives
  uint64_t index = 0;    // the entry's directory index
};

class ArchiveSet {
 public:
  // At most `max_open` archives are open at once; the least recently used one
  // is closed when another must be opened.
  explicit ArchiveSet(size_t max_open = 4) : max_open_(max_open) {}
  ~ArchiveSet();
  ArchiveSet(const ArchiveSet&) = delete;
  ArchiveSet& operator=(const ArchiveSet&) = delete;

  // Registers an archive path; the result names it in EntryRef::archive.
  uint32_t Add(const std::string& path);
  const std::string& Path(uint32_t archive) const { return paths_[archive]; }
  size_t Size() const { return paths_.size(); }

  // Opens the entry for reading as a stream, decompressed as it is read.
  // `name` is the entry's name as catalogued: when the archive changed since
  // and the index names another entry, the entry is looked up by name. A
  // failed read sets the stream's badbit. The stream must not outlive the set
  // nor a CloseAll.
  utils::Result<std::unique_ptr<std::istream>> Open(const EntryRef& ref, const std::string& name);
  // The whole entry, refused when it is larger than `limit` bytes.
  utils::Result<std::string> ReadAll(const EntryRef& ref, const std::string& name, size_t limit);

  // Closes every open archive; later reads open them again.
  void CloseAll();

 private:
  utils::Result<zip*> Handle(uint32_t archive);

  struct OpenArchive {
    uint32_t archive;
    zip* handle;
  };
  size_t max_open_;
  std::vector<std::string> paths_;
  std::list<OpenArchive> open_;  // most recently used first
};

}  // namespace vantorelm::takeout
