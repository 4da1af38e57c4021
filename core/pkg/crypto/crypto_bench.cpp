// Throughput of sealing and hashing, and the memory the streaming paths use.
//
// Each measured path runs beside its anchor in the same binary, so one run with
// interleaved repetitions compares both under the same load:
//   BM_EvpGcmSealAnchor / BM_EvpGcmOpenAnchor  a plain EVP AES-256-GCM loop into a
//       buffer that is already mapped, as `openssl speed -evp aes-256-gcm` runs it;
//       the anchor of Encrypt, Decrypt, their *Into forms and EncryptReaderTo
//   BM_XxhsumCachedFile                        `xxhsum -H3` of the same cached file;
//       the anchor of BM_XxHash3CachedFile1GiB
// crypto_bench_ratios.py runs them that way and prints the median ratios.
// The hashes read files that the first run leaves in the page cache. The
// memory check hashes a large sparse file (no disk traffic, all zeros) and seals
// a smaller one, then reports the process's peak resident size (ru_maxrss):
// hashing must stay flat, sealing may grow by the blob and no more.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <streambuf>
#include <string>
#include <vector>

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

// Sizes of the in-memory benchmarks: a small blob, a preview, a large video part.
void InMemorySizes(benchmark::internal::Benchmark* b) {
  b->Arg(64 * 1024)->Arg(kMiB)->Arg(64 * kMiB)->Unit(benchmark::kMicrosecond);
}

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};

// The anchor: AES-256-GCM of `in` into `out` with one key schedule kept across
// calls and a fixed nonce, no allocation, nothing but the cipher. Opening
// checks `tag`; sealing writes it.
bool EvpGcm(EVP_CIPHER_CTX* ctx, bool seal, const ByteString& in, ByteString& out, std::uint8_t (&tag)[16]) {
  static const std::uint8_t kIv[12] = {};
  int n = 0;
  int tail = 0;
  return EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, kIv, seal ? 1 : 0) == 1 &&
         EVP_CipherUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size())) == 1 &&
         (seal || EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag) == 1) &&
         EVP_CipherFinal_ex(ctx, out.data() + n, &tail) == 1 &&
         (!seal || EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag) == 1);
}

void EvpGcmAnchor(benchmark::State& state, bool seal) {
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  const ByteString key = *NewKey();
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
  ByteString in = Filled(size);
  ByteString out(size, 1);
  std::uint8_t tag[16] = {};
  if (!seal) {
    // Open a real ciphertext, so the tag check passes as it does for a caller.
    EVP_CipherInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nullptr, 1);
    EvpGcm(ctx.get(), true, in, out, tag);
    std::swap(in, out);
  }
  EVP_CipherInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nullptr, seal ? 1 : 0);
  for (auto _ : state) {
    if (!EvpGcm(ctx.get(), seal, in, out, tag)) state.SkipWithError("EVP AES-256-GCM failed");
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

void BM_EvpGcmSealAnchor(benchmark::State& state) { EvpGcmAnchor(state, true); }
BENCHMARK(BM_EvpGcmSealAnchor)->Apply(InMemorySizes);

void BM_EvpGcmOpenAnchor(benchmark::State& state) { EvpGcmAnchor(state, false); }
BENCHMARK(BM_EvpGcmOpenAnchor)->Apply(InMemorySizes);

void BM_Encrypt(benchmark::State& state) {
  const ByteString data = Filled(static_cast<std::size_t>(state.range(0)));
  const ByteString key = *NewKey();
  for (auto _ : state) {
    auto blob = Encrypt(data, key);
    if (!blob) state.SkipWithError(blob.error().message().c_str());
    benchmark::DoNotOptimize(blob);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_Encrypt)->Apply(InMemorySizes);

void BM_Decrypt(benchmark::State& state) {
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  const ByteString key = *NewKey();
  const ByteString blob = *Encrypt(Filled(size), key);
  for (auto _ : state) {
    auto plain = Decrypt(blob, key);
    if (!plain) state.SkipWithError(plain.error().message().c_str());
    benchmark::DoNotOptimize(plain);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}
BENCHMARK(BM_Decrypt)->Apply(InMemorySizes);

// A caller that seals buffers of the same size one after another and keeps the
// output buffer: after the first call no fresh memory is mapped. The first call
// happens before the timing, so that short runs measure the steady state.
void BM_EncryptInto(benchmark::State& state) {
  const ByteString data = Filled(static_cast<std::size_t>(state.range(0)));
  const ByteString key = *NewKey();
  ByteString blob;
  if (utils::Error err = EncryptInto(data, key, blob); err) state.SkipWithError(err.message().c_str());
  for (auto _ : state) {
    if (utils::Error err = EncryptInto(data, key, blob); err) state.SkipWithError(err.message().c_str());
    benchmark::DoNotOptimize(blob.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_EncryptInto)->Apply(InMemorySizes);

void BM_DecryptInto(benchmark::State& state) {
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  const ByteString key = *NewKey();
  const ByteString blob = *Encrypt(Filled(size), key);
  ByteString plain;
  if (utils::Error err = DecryptInto(blob, key, plain); err) state.SkipWithError(err.message().c_str());
  for (auto _ : state) {
    if (utils::Error err = DecryptInto(blob, key, plain); err) state.SkipWithError(err.message().c_str());
    benchmark::DoNotOptimize(plain.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}
BENCHMARK(BM_DecryptInto)->Apply(InMemorySizes);

// A file of `size` patterned bytes, written once; later reads come from the
// page cache.
std::string WriteCachedFile(const std::string& name, std::size_t size) {
  std::string path = TempPath(name);
  const ByteString block = Filled(64 * kMiB);
  std::ofstream out(path, std::ios::binary);
  for (std::size_t done = 0; done < size; done += block.size()) {
    out.write(reinterpret_cast<const char*>(block.data()),
              static_cast<std::streamsize>(std::min(block.size(), size - done)));
  }
  return path;
}

const std::string& CachedFile() {
  static const std::string path = WriteCachedFile("cached.bin", 64 * kMiB);
  return path;
}

const std::string& CachedFile1GiB() {
  static const std::string path = WriteCachedFile("cached_1g.bin", 1024 * kMiB);
  return path;
}

// Takes whatever is written and keeps nothing, so that only the read and the
// cipher are measured.
class DiscardBuf : public std::streambuf {
 protected:
  std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
  int_type overflow(int_type c) override { return traits_type::not_eof(c); }
};

void BM_EncryptReaderToCachedFile(benchmark::State& state) {
  const std::string& path = CachedFile();
  const ByteString key = *NewKey();
  DiscardBuf discard;
  std::ostream sink(&discard);
  for (auto _ : state) {
    std::ifstream in(path, std::ios::binary);
    auto written = EncryptReaderTo(in, key, sink);
    if (!written || *written != 64 * kMiB + kSealOverhead) state.SkipWithError("sealing the file failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * 64 * kMiB));
}
BENCHMARK(BM_EncryptReaderToCachedFile)->Unit(benchmark::kMillisecond)->UseRealTime();

template <typename Hash>
void HashCachedFile(benchmark::State& state, const std::string& path, std::size_t size, Hash hash) {
  for (auto _ : state) {
    std::ifstream in(path, std::ios::binary);
    auto got = hash(in);
    if (!got) state.SkipWithError(got.error().message().c_str());
    benchmark::DoNotOptimize(got);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

void BM_XxHash3CachedFile(benchmark::State& state) {
  HashCachedFile(state, CachedFile(), 64 * kMiB, [](std::istream& in) { return XxHash3Reader(in); });
}
BENCHMARK(BM_XxHash3CachedFile)->Unit(benchmark::kMillisecond);

void BM_XxHash3CachedFile1GiB(benchmark::State& state) {
  HashCachedFile(state, CachedFile1GiB(), 1024 * kMiB, [](std::istream& in) { return XxHash3Reader(in); });
}
BENCHMARK(BM_XxHash3CachedFile1GiB)->Unit(benchmark::kMillisecond)->UseRealTime();

// The anchor of the XXH3 benchmark: the xxhsum tool (Debian package xxhash) on
// the same file, timed from spawn to exit.
void BM_XxhsumCachedFile(benchmark::State& state) {
  const std::string& path = CachedFile1GiB();
  std::vector<std::string> args = {"xxhsum", "-H3", path};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    int status = 0;
    if (posix_spawnp(&pid, "xxhsum", &actions, nullptr, argv.data(), environ) != 0 ||
        ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("xxhsum failed (is the Debian package xxhash installed?)");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  posix_spawn_file_actions_destroy(&actions);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * 1024 * kMiB));
}
BENCHMARK(BM_XxhsumCachedFile)->Unit(benchmark::kMillisecond)->UseManualTime();

void BM_Sha1CachedFile(benchmark::State& state) {
  HashCachedFile(state, CachedFile(), 64 * kMiB, [](std::istream& in) { return Sha1HashReader(in); });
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

struct RemoveCachedFiles {
  ~RemoveCachedFiles() {
    std::remove(TempPath("cached.bin").c_str());
    std::remove(TempPath("cached_1g.bin").c_str());
  }
} remove_cached_files;

}  // namespace
}  // namespace vantorelm::crypto
