// The version lines that `status` shows for the external tools, kept between
// runs.
//
// Starting ffmpeg or ffprobe only to read its banner costs more than the rest
// of the report (the program loads some two hundred libraries), and the
// banner depends only on the binary. So a line that a probe gave is kept in a
// small file, keyed by the binary the tool name resolves to (its path, size,
// modification and change times); the next run that finds the same binary
// there shows the kept line and starts nothing. Any other binary, a file that
// can't be read or holds something else, is a miss and the tool is probed
// again. Failed probes are never kept. One thread at a time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vantorelm::cli {

// The binary a tool name starts, as found on this run: "3rdparty" beside the
// program, then the search path.
struct ToolBinary {
  std::string Path;
  int64_t Size = 0;
  int64_t ModifiedNs = 0;
  int64_t ChangedNs = 0;  // the change time too: copying with the old time kept still changes it
  friend bool operator==(const ToolBinary&, const ToolBinary&) = default;
};

// The binary `tool` resolves to; absent when none is found or it can't be
// looked at (the probe then runs and reports why).
std::optional<ToolBinary> FindToolBinary(const std::string& tool);

class ToolVersionCache {
 public:
  // Reads the kept lines from `file`; a missing, unreadable or foreign file
  // holds none.
  explicit ToolVersionCache(std::filesystem::path file);

  // The kept line of that binary, if any.
  std::optional<std::string> Find(const ToolBinary& binary) const;
  // Keeps `line` for the binary, replacing what was kept for its path.
  void Put(const ToolBinary& binary, std::string line);
  // Writes the file again (atomically) when Put changed anything; false when
  // that failed, which only costs the next run a probe.
  bool Save() const;

 private:
  struct Entry {
    ToolBinary binary;
    std::string line;
  };
  std::filesystem::path file_;
  std::vector<Entry> entries_;
  bool changed_ = false;
};

// Where the data folder `data_dir` keeps the lines: its cache folder, which
// `logout --delete` removes with the rest.
std::filesystem::path ToolVersionCacheFile(const std::filesystem::path& data_dir);

}  // namespace vantorelm::cli
