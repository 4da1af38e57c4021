/*
 * Lists the entries of zip archives, checks entry names, and opens single entries as input
 * streams. A listing walks an archive twice: libzip supplies the index and raw name of each entry,
 * while the central directory is parsed by hand to learn which stored names hold a NUL byte.
 * Reading goes through a set of numbered archives that opens handles on demand and keeps the most
 * recently used ones in a bounded list. An entry is addressed by archive number, index and name,
 * and the name decides when the two disagree.
 */
#include "core/pkg/takeout/archive.h"

#include "core/pkg/platform/readers.h"

#include <fmt/format.h>
#include <zip.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <streambuf>

namespace vantorelm::takeout {

namespace {

// The caller owns the handle and must release it with zip_discard; ListArchive does so through a
// unique_ptr, ArchiveSet through its open_ list.
utils::Result<zip_t*> OpenZip(const std::string& path) {
  int code = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_RDONLY, &code);
  if (za == nullptr) return utils::Unexpected(platform::ZipOpenError(path, code));
  return za;
}

// Zip fields are little-endian and may sit at odd offsets, so the numbers are put together byte by
// byte. The bytes 50 4b 05 06 give 0x06054b50.
uint16_t U16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t U32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}
uint64_t U64(const unsigned char* p) { return U32(p) | (static_cast<uint64_t>(U32(p + 4)) << 32); }

struct FileCloser {
  void operator()(FILE* f) const { std::fclose(f); }
};

// A short read counts as failure, so on true all n bytes of buf are filled. It moves the file
// position.
bool ReadAt(FILE* f, uint64_t offset, unsigned char* buf, size_t n) {
  if (fseeko(f, static_cast<off_t>(offset), SEEK_SET) != 0) return false;
  return std::fread(buf, 1, n, f) == n;
}

// Reads a file front to back through a fixed buffer.
class SequentialReader {
 public:
  // The buffer reads ahead, so the position of f runs past what was handed out. Seek before
  // building the reader, not while using it.
  explicit SequentialReader(FILE* f) : f_(f), buf_(256 * 1024) {}
  bool Read(unsigned char* out, size_t n) {
    while (n > 0) {
      // Refills only once the buffer is used up, so one request may span several fills. End of
      // file in the middle of a request returns false with part of the output already written.
      if (pos_ == len_ && !Fill()) return false;
      const size_t take = std::min(n, len_ - pos_);
      // A null target only advances, which is how Skip shares this loop.
      if (out != nullptr) {
        std::memcpy(out, buf_.data() + pos_, take);
        out += take;
      }
      pos_ += take;
      n -= take;
    }
    return true;
  }
  bool Skip(size_t n) { return Read(nullptr, n); }

 private:
  bool Fill() {
    len_ = std::fread(buf_.data(), 1, buf_.size(), f_);
    pos_ = 0;
    return len_ > 0;
  }
  FILE* f_;
  std::vector<unsigned char> buf_;
  size_t pos_ = 0;
  size_t len_ = 0;
};

// Decompresses one entry as a stream buffer. A failed read throws inside
// underflow, which the istream turns into badbit.
class EntryBuf : public std::streambuf {
 public:
  // Takes over the open entry and closes it in the destructor.
  EntryBuf(zip_file_t* file, std::string name) : file_(file), name_(std::move(name)) {}
  ~EntryBuf() override {
    if (file_ != nullptr) zip_fclose(file_);
  }

 protected:
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    zip_int64_t n = zip_fread(file_, buf_.data(), buf_.size());
    if (n < 0) {
      throw std::runtime_error(fmt::format("read {}: {}", name_, zip_error_strerror(zip_file_get_error(file_))));
    }
    if (n == 0) return traits_type::eof();
    // The whole buffer becomes the new get area; the next zip_fread happens only after all n bytes
    // are consumed.
    setg(buf_.data(), buf_.data(), buf_.data() + n);
    return traits_type::to_int_type(*gptr());
  }

 private:
  zip_file_t* file_;
  std::string name_;
  std::array<char, 64 * 1024> buf_;  // filled before it is read
};

class EntryStream : public std::istream {
 public:
  // The base class is built before buf_ exists, so it starts with no buffer. The rdbuf call then
  // attaches buf_ and also clears the badbit that the null buffer had set.
  EntryStream(zip_file_t* file, std::string name) : std::istream(nullptr), buf_(file, std::move(name)) {
    rdbuf(&buf_);
  }

 private:
  EntryBuf buf_;
};

}  // namespace

// Returns the reason a name is refused, or an empty string when it is accepted. has_nul comes from
// outside because a name obtained through libzip no longer shows the NUL.
std::string EntryNameProblem(std::string_view name, bool has_nul) {
  if (has_nul || name.find('\0') != std::string_view::npos) return "name holds a NUL byte";
  if (name.empty()) return "empty name";
  if (name.front() == '/' || name.front() == '\\') return "absolute path";
  // A drive letter ("C:/x", "C:x") names a place outside the archive on the
  // system the export was made on.
  if (name.size() >= 2 && std::isalpha(static_cast<unsigned char>(name[0])) && name[1] == ':') return "absolute path";
  size_t start = 0;
  // The bound is inclusive so that the empty element after a trailing separator is looked at too.
  // "a/b/" yields "a", "b" and a last empty part at start 4, which passes; "a//b" yields an empty
  // part at start 2 that is not the last, and is refused.
  while (start <= name.size()) {
    size_t end = name.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = name.size();
    std::string_view part = name.substr(start, end - start);
    const bool last = end == name.size();
    if (part == "." || part == "..") return "path holds a \".\" or \"..\" element";
    // A folder entry ends with one "/"; any other empty element would be
    // dropped when the path is cleaned, and the entry could not be found again.
    if (part.empty() && !(last && start > 0)) return "path holds an empty element";
    start = end + 1;
  }
  return "";
}

// The result has one flag per directory record, in directory order, so it can be indexed with
// libzip's entry index.
utils::Result<std::vector<bool>> NamesWithNul(const std::string& path, uint64_t expected_entries) {
  std::unique_ptr<FILE, FileCloser> f(std::fopen(path.c_str(), "rb"));
  if (!f) return utils::Unexpected(utils::NewError(fmt::format("open {}: {}", path, std::strerror(errno))));
  if (fseeko(f.get(), 0, SEEK_END) != 0) return utils::Unexpected(utils::NewError("seek " + path));
  const off_t size = ftello(f.get());
  // 22 bytes is the end record without its comment. A failed ftello returns -1 and ends here as
  // well.
  if (size < 22) return utils::Unexpected(utils::NewError(fmt::format("{}: no end of central directory", path)));

  // The end record sits in the last 22 + 65535 (comment) bytes.
  const uint64_t tail = std::min<uint64_t>(static_cast<uint64_t>(size), 22 + 65535);
  std::vector<unsigned char> buf(tail);
  if (!ReadAt(f.get(), static_cast<uint64_t>(size) - tail, buf.data(), tail)) {
    return utils::Unexpected(utils::NewError("read " + path));
  }
  int64_t eocd = -1;
  // Searches backwards, so the signature nearest the end of the file wins. Starting 22 bytes
  // before the end keeps every fixed field of the record inside buf.
  for (int64_t i = static_cast<int64_t>(tail) - 22; i >= 0; --i) {
    if (U32(&buf[i]) == 0x06054b50) {
      eocd = i;
      break;
    }
  }
  if (eocd < 0) return utils::Unexpected(utils::NewError(fmt::format("{}: no end of central directory", path)));
  // Turns the buffer index into a file offset. In a file of 1000000 bytes without a comment, tail
  // is 65557 and eocd 65535, which gives 999978.
  const uint64_t eocd_at = static_cast<uint64_t>(size) - tail + static_cast<uint64_t>(eocd);
  uint64_t entries = U16(&buf[eocd + 10]);
  uint64_t cd_size = U32(&buf[eocd + 12]);
  uint64_t cd_offset = U32(&buf[eocd + 16]);
  // One field at its maximum is enough to take all three figures from the ZIP64 record.
  if (entries == 0xFFFF || cd_size == 0xFFFFFFFF || cd_offset == 0xFFFFFFFF) {
    // Large archives keep the true figures in the ZIP64 end record, which a
    // locator right before the end record points at.
    unsigned char loc[20];
    unsigned char rec[56];
    // The order matters: the distance check keeps the subtraction from wrapping, and the locator
    // must be read and recognised before its offset at byte 8 is used.
    if (eocd_at < 20 || !ReadAt(f.get(), eocd_at - 20, loc, sizeof loc) || U32(loc) != 0x07064b50 ||
        !ReadAt(f.get(), U64(loc + 8), rec, sizeof rec) || U32(rec) != 0x06064b50) {
      return utils::Unexpected(utils::NewError(fmt::format("{}: no ZIP64 end of central directory", path)));
    }
    entries = U64(rec + 32);
    cd_size = U64(rec + 40);
    cd_offset = U64(rec + 48);
  }
  // cd_offset is checked first so that size - cd_offset can't wrap. With 1000 bytes and an offset
  // of 900, a directory of up to 100 bytes passes. Matching the expected count also comes before
  // the count sizes the result.
  if (entries != expected_entries || cd_offset > static_cast<uint64_t>(size) ||
      cd_size > static_cast<uint64_t>(size) - cd_offset) {
    return utils::Unexpected(utils::NewError(fmt::format("{}: central directory does not match the archive", path)));
  }

  std::vector<bool> out(entries, false);
  if (fseeko(f.get(), static_cast<off_t>(cd_offset), SEEK_SET) != 0) {
    return utils::Unexpected(utils::NewError("seek " + path));
  }
  // The directory is read front to back through one buffer, without a seek
  // per record.
  SequentialReader in(f.get());
  std::vector<unsigned char> name;
  for (uint64_t i = 0; i < entries; ++i) {
    unsigned char hdr[46];
    if (!in.Read(hdr, sizeof hdr) || U32(hdr) != 0x02014b50) {
      return utils::Unexpected(utils::NewError(fmt::format("{}: bad central directory record {}", path, i)));
    }
    const uint16_t name_len = U16(hdr + 28);
    // The extra field and the comment follow the name; both must be passed over to land on the
    // next record's signature.
    const size_t skip = static_cast<size_t>(U16(hdr + 30)) + U16(hdr + 32);
    name.resize(name_len);
    if (!in.Read(name.data(), name_len) || !in.Skip(skip)) {
      return utils::Unexpected(utils::NewError(fmt::format("{}: bad central directory record {}", path, i)));
    }
    // An empty name leaves the buffer without storage: nothing to search.
    out[i] = name_len > 0 && std::memchr(name.data(), '\0', name_len) != nullptr;
  }
  return out;
}

utils::Result<std::vector<ArchiveEntry>> ListArchive(const std::string& path, utils::Error* nul_check) {
  auto za = OpenZip(path);
  if (!za) return utils::Unexpected(za.error());
  std::unique_ptr<zip_t, void (*)(zip_t*)> owner(*za, [](zip_t* z) { zip_discard(z); });
  const zip_int64_t n = zip_get_num_entries(*za, 0);
  std::vector<ArchiveEntry> out;
  out.reserve(static_cast<size_t>(std::max<zip_int64_t>(n, 0)));
  // libzip shows a NUL inside a stored name as a blank, so the stored names
  // are checked in the archive's own directory.
  auto nul = NamesWithNul(path, static_cast<uint64_t>(n));
  // A failed check does not fail the listing: the error goes to nul_check when the caller gave
  // one, and has_nul stays false for all entries.
  if (!nul && nul_check != nullptr) *nul_check = utils::Errorf("failed to check entry names of {}: {}", path, nul.error());
  for (zip_int64_t i = 0; i < n; ++i) {
    const char* name = zip_get_name(*za, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    // Skipped entries leave a gap, so a position in the result can differ from the entry's index.
    // Use e.index to address the archive.
    if (name == nullptr) continue;
    ArchiveEntry e;
    e.index = static_cast<uint64_t>(i);
    e.name = name;
    e.is_dir = !e.name.empty() && e.name.back() == '/';
    e.has_nul = nul && (*nul)[static_cast<size_t>(i)];
    out.push_back(std::move(e));
  }
  return out;
}

ArchiveSet::~ArchiveSet() { CloseAll(); }

// The number returned is the position in paths_. Adding a known path again returns its first
// number.
uint32_t ArchiveSet::Add(const std::string& path) {
  for (uint32_t i = 0; i < paths_.size(); ++i) {
    if (paths_[i] == path) return i;
  }
  paths_.push_back(path);
  return static_cast<uint32_t>(paths_.size() - 1);
}

// Keeps paths_, so archive numbers stay valid and Handle reopens an archive when it is next asked
// for.
void ArchiveSet::CloseAll() {
  for (auto& a : open_) zip_discard(a.handle);
  open_.clear();
}

// open_ is ordered by last use, newest in front. The handle stays owned by the set: callers must
// not discard it, and CloseAll or a later call that opens another archive may.
utils::Result<zip*> ArchiveSet::Handle(uint32_t archive) {
  for (auto it = open_.begin(); it != open_.end(); ++it) {
    if (it->archive == archive) {
      open_.splice(open_.begin(), open_, it);
      return open_.front().handle;
    }
  }
  if (archive >= paths_.size()) return utils::Unexpected(utils::NewError(fmt::format("no archive {}", archive)));
  auto za = OpenZip(paths_[archive]);
  if (!za) return utils::Unexpected(za.error());
  // Evicts from the back only after the new archive has opened, so a failed open leaves the list
  // as it was. With max_open_ 2 and the list B, A, asking for C drops A and leaves C, B. The empty
  // test ends the loop when max_open_ is 0; the new handle is still kept.
  while (open_.size() >= max_open_ && !open_.empty()) {
    zip_discard(open_.back().handle);
    open_.pop_back();
  }
  open_.push_front(OpenArchive{archive, *za});
  return *za;
}

utils::Result<std::unique_ptr<std::istream>> ArchiveSet::Open(const EntryRef& ref, const std::string& name) {
  auto za = Handle(ref.archive);
  if (!za) return utils::Unexpected(za.error());
  zip_uint64_t index = ref.index;
  const char* at = zip_get_name(*za, index, ZIP_FL_ENC_RAW);
  // The index is tried first, which also keeps two entries of the same name apart. The search by
  // name runs only when the index is out of range or now names something else.
  if (at == nullptr || name != at) {
    const zip_int64_t found = zip_name_locate(*za, name.c_str(), ZIP_FL_ENC_RAW);
    if (found < 0) {
      return utils::Unexpected(utils::NewError(fmt::format("file {} not found in zip {}", name, paths_[ref.archive])));
    }
    index = static_cast<zip_uint64_t>(found);
  }
  zip_file_t* file = zip_fopen_index(*za, index, 0);
  if (file == nullptr) {
    return utils::Unexpected(utils::NewError(fmt::format("open {}: {}", name, zip_error_strerror(zip_get_error(*za)))));
  }
  // The stream takes over file and closes it when destroyed.
  return std::unique_ptr<std::istream>(new EntryStream(file, name));
}

utils::Result<std::string> ArchiveSet::ReadAll(const EntryRef& ref, const std::string& name, size_t limit) {
  auto in = Open(ref, name);
  if (!in) return utils::Unexpected(in.error());
  std::string out;
  std::array<char, 16 * 1024> chunk;
  while (true) {
    (*in)->read(chunk.data(), chunk.size());
    const std::streamsize got = (*in)->gcount();
    // Tests bad() rather than fail(), because the last, short chunk sets failbit too and its
    // gcount bytes are still wanted.
    if ((*in)->bad()) return utils::Unexpected(utils::NewError(fmt::format("read {}: failed", name)));
    // Checked before appending, so out never grows past limit. With a limit of 20000, chunks of
    // 16384 and 3616 bytes pass, and one byte more fails.
    if (out.size() + static_cast<size_t>(got) > limit) {
      return utils::Unexpected(utils::NewError(fmt::format("{} is larger than {} bytes", name, limit)));
    }
    out.append(chunk.data(), static_cast<size_t>(got));
    if (got == 0 || (*in)->eof()) break;
  }
  return out;
}

}  // namespace vantorelm::takeout
