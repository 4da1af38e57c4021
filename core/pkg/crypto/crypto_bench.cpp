// Throughput of sealing and hashing, and the memory the streaming paths use.
//
// Sealing is compared with OpenSSL's own figure for the same cipher and block
// size on this machine:
//   openssl speed -evp aes-256-gcm -bytes 1048576 -seconds 3
// The hashes read a file that the first run leaves in the page cache. The
// memory check hashes a large sparse file (no disk traffic, all zeros) and seals
// a smaller one, then reports the process's peak resident size (ru_maxrss):
// hashing must stay flat, sealing may grow by the blob and no more.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/pkg/crypto/crypto.h"
#include "core/pkg/crypto/file.h"
#include "core/pkg/crypto/hash.h"

namespace vantorelm::crypto {
namespace {

constexpr std::size_t kMiB = 1024 * 1024;

ByteString Filled(std::size_t n) {
  ByteString data(n);
  for (std::size_t i = 0; i < n; ++i) data[i] = static_cast<std::uint8_t>(i * 31 + (i >> 9));
  return data;
}

std::string TempPath(const std::string& name) {
  return (std::filesystem::temp_directory_path() / ("vantorelm_crypto_bench_" + std::to_string(::getpid()) + "_" + name))
      .string();
}

// Peak resident size of the process so far, in MiB.
double PeakRssMiB() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;  // ru_maxrss is in KiB on Linux
}

// Hashes a 2 GiB sparse file three ways, seals it streaming, then seals a 512 MiB
// sparse file in memory, and
// reports the peak resident size after each step. Registered first, so
// that no other benchmark has raised the peak yet.
void BM_PeakRssLargeSparseFile(benchmark::State& state) {
  const std::string big = TempPath("sparse_2g.bin");
  const std::string mid = TempPath("sparse_512m.bin");
  std::ofstream(big).close();
  std::filesystem::resize_file(big, 2048 * kMiB);
  std::ofstream(mid).close();
  std::filesystem::resize_file(mid, 512 * kMiB);
  const ByteString key = *NewKey();
  for (auto _ : state) {
    state.counters["rss_start_MiB"] = PeakRssMiB();
    {
      std::ifstream in(big, std::ios::binary);
      if (!XxHash3Reader(in)) state.SkipWithError("xxh3 failed");
    }
    {
      std::ifstream in(big, std::ios::binary);
      if (!Sha1HashReader(in)) state.SkipWithError("sha1 reader failed");
    }
    if (!Sha1HashFile(big)) state.SkipWithError("sha1 file failed");
    state.counters["rss_after_hashing_2GiB_MiB"] = PeakRssMiB();
    {
      std::ifstream in(big, std::ios::binary);
      std::ofstream sink("/dev/null", std::ios::binary);
      auto written = EncryptReaderTo(in, key, sink);
      if (!written) state.SkipWithError(written.error().message().c_str());
      state.counters["rss_after_stream_sealing_2GiB_MiB"] = PeakRssMiB();
    }
    {
      std::ifstream in(mid, std::ios::binary);
      auto blob = EncryptReader(in, key);
      if (!blob) state.SkipWithError(blob.error().message().c_str());
      state.counters["rss_after_sealing_512MiB_MiB"] = PeakRssMiB();
    }
  }
  std::filesystem::remove(big);
  std::filesystem::remove(mid);
}
BENCHMARK(BM_PeakRssLargeSparseFile)->Iterations(1)->Unit(benchmark::kSecond);

void BM_Encrypt1MiB(benchmark::State& state) {
  const ByteString data = Filled(kMiB);
  const ByteString key = *NewKey();
  for (auto _ : state) {
    auto blob = Encrypt(data, key);
    if (!blob) state.SkipWithError(blob.error().message().c_str());
    benchmark::DoNotOptimize(blob);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_Encrypt1MiB);

void BM_Decrypt1MiB(benchmark::State& state) {
  const ByteString key = *NewKey();
  const ByteString blob = *Encrypt(Filled(kMiB), key);
  for (auto _ : state) {
    auto plain = Decrypt(blob, key);
    if (!plain) state.SkipWithError(plain.error().message().c_str());
    benchmark::DoNotOptimize(plain);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kMiB));
}
BENCHMARK(BM_Decrypt1MiB);

// A 64 MiB file, written once; later reads come from the page cache.
const std::string& CachedFile() {
  static const std::string path = [] {
    std::string p = TempPath("cached.bin");
    ByteString data = Filled(64 * kMiB);
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), data.size());
    return p;
  }();
  return path;
}

template <typename Hash>
void HashCachedFile(benchmark::State& state, Hash hash) {
  const std::string& path = CachedFile();
  for (auto _ : state) {
    std::ifstream in(path, std::ios::binary);
    auto got = hash(in);
    if (!got) state.SkipWithError(got.error().message().c_str());
    benchmark::DoNotOptimize(got);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * 64 * kMiB));
}

void BM_XxHash3CachedFile(benchmark::State& state) {
  HashCachedFile(state, [](std::istream& in) { return XxHash3Reader(in); });
}
BENCHMARK(BM_XxHash3CachedFile)->Unit(benchmark::kMillisecond);

void BM_Sha1CachedFile(benchmark::State& state) {
  HashCachedFile(state, [](std::istream& in) { return Sha1HashReader(in); });
}
BENCHMARK(BM_Sha1CachedFile)->Unit(benchmark::kMillisecond);

void BM_Sha1HashFileCached(benchmark::State& state) {
  const std::string& path = CachedFile();
  for (auto _ : state) {
    auto got = Sha1HashFile(path);
    if (!got) state.SkipWithError(got.error().message().c_str());
    benchmark::DoNotOptimize(got);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * 64 * kMiB));
}
BENCHMARK(BM_Sha1HashFileCached)->Unit(benchmark::kMillisecond);

struct RemoveCachedFile {
  ~RemoveCachedFile() { std::remove(TempPath("cached.bin").c_str()); }
} remove_cached_file;

}  // namespace
}  // namespace vantorelm::crypto
