/*
 * Keeps one line of text per external binary in a small JSON file, so that a later run can reuse
 * it while the binary is unchanged. FindToolBinary takes a binary's path, size and times, which
 * serve as the key for Find and Put. The constructor loads the file into memory, Find and Put work
 * on that copy alone, and nothing reaches the disk until Save is called.
 */
#include "cli/cmd/tool_versions.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "core/pkg/exec/exec.h"
#include "core/pkg/platform/ffmpeg.h"
#include "core/pkg/utils/atomic_file.h"

namespace vantorelm::cli {

namespace {

// The file names a handful of tools; anything larger is not ours.
constexpr off_t kMaxFileBytes = 64 * 1024;
constexpr size_t kMaxEntries = 16;
constexpr int kFormat = 1;

// Widened before the multiplication, so the product is 64-bit: 2 s and 5 ns give 2000000005.
int64_t Nanos(const timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

// The file's text, or empty when it is missing, no regular file, too large or
// unreadable.
std::string ReadSmallFile(const std::filesystem::path& file) {
  // Without O_NONBLOCK, opening a FIFO that has no writer would block here, before fstat can
  // reject it.
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return {};
  std::string text;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= kMaxFileBytes) {
    text.resize(static_cast<size_t>(st.st_size));
    size_t got = 0;
    while (got < text.size()) {
      const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
      // The file may have shrunk since fstat, or the read failed; the text is then cut to the
      // bytes that arrived.
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    text.resize(got);
  }
  ::close(fd);
  return text;
}

}  // namespace

std::optional<ToolBinary> FindToolBinary(const std::string& tool) {
  // The same look-up the run itself makes.
  auto path = exec::LookPath(platform::GetExecutablePath(tool));
  if (!path) return std::nullopt;
  struct stat st {};
  // stat follows symbolic links: size and times are the target's, while the path stays as the
  // look-up gave it.
  if (::stat(path->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return ToolBinary{*path, static_cast<int64_t>(st.st_size), Nanos(st.st_mtim), Nanos(st.st_ctim)};
}

ToolVersionCache::ToolVersionCache(std::filesystem::path file) : file_(std::move(file)) {
  const std::string text = ReadSmallFile(file_);
  if (text.empty()) return;
  const nlohmann::json doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  // Text that does not parse gives a discarded value, which is no object, so it ends here too.
  if (!doc.is_object() || doc.value("format", 0) != kFormat) return;
  const auto tools = doc.find("tools");
  if (tools == doc.end() || !tools->is_array()) return;
  for (const nlohmann::json& t : *tools) {
    if (entries_.size() == kMaxEntries) break;
    if (!t.is_object()) continue;
    const auto text_of = [&](const char* key) -> const std::string* {
      auto it = t.find(key);
      return it != t.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
    };
    const auto number_of = [&](const char* key) -> std::optional<int64_t> {
      auto it = t.find(key);
      if (it == t.end() || !it->is_number_integer()) return std::nullopt;
      return it->get<int64_t>();
    };
    const std::string* path = text_of("path");
    const std::string* line = text_of("line");
    const auto size = number_of("size"), modified = number_of("mtime_ns"), changed = number_of("ctime_ns");
    // An incomplete entry is dropped alone; the others still load.
    if (!path || !line || !size || !modified || !changed) continue;
    entries_.push_back(Entry{ToolBinary{*path, *size, *modified, *changed}, *line});
  }
}

std::optional<std::string> ToolVersionCache::Find(const ToolBinary& binary) const {
  for (const Entry& e : entries_) {
    // All four fields must match, so a binary replaced at the same path misses.
    if (e.binary == binary) return e.line;
  }
  return std::nullopt;
}

void ToolVersionCache::Put(const ToolBinary& binary, std::string line) {
  std::erase_if(entries_, [&](const Entry& e) { return e.binary.Path == binary.Path; });
  // Entries stand in the order they were put, so the front is the oldest. With 16 kept, a new path
  // drops one; a known path was erased above, leaving 15, and drops none.
  if (entries_.size() >= kMaxEntries) entries_.erase(entries_.begin());
  entries_.push_back(Entry{binary, std::move(line)});
  changed_ = true;
}

bool ToolVersionCache::Save() const {
  if (!changed_) return true;
  nlohmann::json tools = nlohmann::json::array();
  for (const Entry& e : entries_) {
    tools.push_back({{"path", e.binary.Path},
                     {"size", e.binary.Size},
                     {"mtime_ns", e.binary.ModifiedNs},
                     {"ctime_ns", e.binary.ChangedNs},
                     {"line", e.line}});
  }
  const nlohmann::json doc = {{"format", kFormat}, {"tools", std::move(tools)}};
  std::string text;
  try {
    text = doc.dump() + "\n";
  } catch (const nlohmann::json::exception&) {
    // A banner that is no valid UTF-8 can't be kept as it was shown.
    return false;
  }
  // The call returns an error that tests true on failure, hence the negation.
  return !utils::WriteFileAtomic(file_, text, 0600);
}

std::filesystem::path ToolVersionCacheFile(const std::filesystem::path& data_dir) {
  return data_dir / "cache" / "tool-versions.json";
}

}  // namespace vantorelm::cli
