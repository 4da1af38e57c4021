// Helpers shared by the tests and the benchmark of this package: running the
// Debian tools that generate fixtures, reading files, building and walking boxes
// in bytes, and building segments in memory to compare the written files with.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "core/pkg/platform/mp4ffseg/segmenter.h"

extern char** environ;

namespace vantorelm::mp4ffseg::testutil {

// Runs a program with arguments (no shell); returns its exit status and stdout.
inline int RunTool(const std::vector<std::string>& args, std::string* out = nullptr) {
  int pipefd[2];
  if (pipe(pipefd) != 0) return -1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, pipefd[1], 1);
  posix_spawn_file_actions_addclose(&fa, pipefd[0]);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(pipefd[1]);
  std::string data;
  char buf[65536];
  ssize_t n;
  while ((n = read(pipefd[0], buf, sizeof buf)) > 0) data.append(buf, static_cast<size_t>(n));
  close(pipefd[0]);
  if (rc != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  if (out) *out = data;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline std::vector<uint8_t> ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

inline void WriteFileBytes(const std::string& path, const std::vector<uint8_t>& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

inline std::string MakeTempDir(const std::string& tag) {
  std::string tmpl = "/tmp/" + tag + "-XXXXXX";
  char* d = mkdtemp(tmpl.data());
  return d ? std::string(d) : std::string();
}

// A temporary folder removed when the test ends, however it ends.
struct TempDir {
  explicit TempDir(const std::string& tag) : path(MakeTempDir(tag)) {}
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::string path;
};

inline uint32_t U32(const std::vector<uint8_t>& b, size_t at) {
  return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
}

inline void PutU32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  b[at] = uint8_t(v >> 24);
  b[at + 1] = uint8_t(v >> 16);
  b[at + 2] = uint8_t(v >> 8);
  b[at + 3] = uint8_t(v);
}

using Bytes = std::vector<uint8_t>;

inline Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// 32-bit big-endian words, the fields of most box payloads.
inline Bytes Words(const std::vector<uint32_t>& words) {
  Bytes out;
  for (uint32_t w : words) {
    out.push_back(uint8_t(w >> 24));
    out.push_back(uint8_t(w >> 16));
    out.push_back(uint8_t(w >> 8));
    out.push_back(uint8_t(w));
  }
  return out;
}

inline Bytes Box(const std::string& type, const Bytes& payload) {
  Bytes out(8);
  PutU32(out, 0, static_cast<uint32_t>(payload.size() + 8));
  std::copy(type.begin(), type.end(), out.begin() + 4);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

inline Bytes Box64(const std::string& type, const Bytes& payload) {
  Bytes out(16);
  PutU32(out, 0, 1);
  std::copy(type.begin(), type.end(), out.begin() + 4);
  PutU32(out, 12, static_cast<uint32_t>(payload.size() + 16));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// A box found in a byte buffer: where it starts, its size and its payload.
struct FoundBox {
  size_t start = 0;
  size_t size = 0;
  size_t payload = 0;  // offset of the payload
};

// The boxes of `type` directly inside [begin, end).
inline std::vector<FoundBox> Children(const std::vector<uint8_t>& b, size_t begin, size_t end, const std::string& type) {
  std::vector<FoundBox> out;
  size_t pos = begin;
  while (pos + 8 <= end) {
    size_t size = U32(b, pos);
    size_t header = 8;
    if (size == 1) {
      size = static_cast<size_t>(uint64_t(U32(b, pos + 8)) << 32 | U32(b, pos + 12));
      header = 16;
    }
    if (size == 0) size = end - pos;
    if (size < header || pos + size > end) break;
    if (std::string(reinterpret_cast<const char*>(&b[pos + 4]), 4) == type) out.push_back({pos, size, pos + header});
    pos += size;
  }
  return out;
}

// Follows a path like {"moov", "trak", "mdia"}, taking the first box at each step
// (the `nth` of the last step).
inline std::optional<FoundBox> Find(const std::vector<uint8_t>& b, const std::vector<std::string>& path, size_t nth = 0,
                                    size_t begin = 0, std::optional<size_t> end = std::nullopt) {
  size_t e = end.value_or(b.size());
  FoundBox cur{begin, e - begin, begin};
  for (size_t i = 0; i < path.size(); ++i) {
    auto kids = Children(b, cur.payload, cur.start + cur.size, path[i]);
    size_t want = i + 1 == path.size() ? nth : 0;
    if (kids.size() <= want) return std::nullopt;
    cur = kids[want];
    // stsd holds its entries behind 8 bytes of version, flags and count.
    if (path[i] == "stsd") cur.payload += 8;
  }
  return cur;
}

// Collects encoded boxes in memory.
struct MemorySink : ByteSink {
  Bytes bytes;
  utils::Error Write(std::span<const uint8_t> b) override {
    bytes.insert(bytes.end(), b.begin(), b.end());
    return {};
  }
};

// The init segment and every media segment of the source built in memory the
// plain way, each sample read on its own: what the segment files a run writes
// must match byte for byte.
inline utils::Result<std::vector<Bytes>> SegmentsBuiltInMemory(ReadSeeker& r, uint32_t targetMs) {
  auto f = DecodeFile(r);
  if (!f) return utils::Unexpected(f.error());
  auto seg = Segmenter::New(*f);
  if (!seg) return utils::Unexpected(seg.error());
  auto plan = getSegmentStartsFromVideo(*f, targetMs);
  if (!plan) return utils::Unexpected(plan.error());
  if (auto err = seg->SetTargetSegmentation(plan->first, plan->second)) return utils::Unexpected(err);
  auto init = seg->MakeMuxedInitSegment();
  if (!init) return utils::Unexpected(init.error());
  std::vector<Bytes> out = {init->Encode()};
  std::vector<uint32_t> ids;
  for (const Track& t : seg->tracks) ids.push_back(t.trackID);
  for (int64_t k = 1; k <= seg->nrSegs; ++k) {
    MediaSegment media(static_cast<uint32_t>(k), ids);
    for (const Track& t : seg->tracks) {
      const sampleInterval& iv = t.segments[static_cast<size_t>(k - 1)];
      auto samples = seg->GetFullSamplesForInterval(t, iv.startNr, iv.endNr, r);
      if (!samples) return utils::Unexpected(samples.error());
      for (FullSample& s : *samples) {
        if (auto err = media.AddFullSample(t.trackID, std::move(s))) return utils::Unexpected(err);
      }
    }
    MemorySink sink;
    if (auto err = media.EncodeTo(sink)) return utils::Unexpected(err);
    out.push_back(std::move(sink.bytes));
  }
  return out;
}

}  // namespace vantorelm::mp4ffseg::testutil
