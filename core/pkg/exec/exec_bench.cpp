// What starting a child costs: spawning /bin/true with and without captured
// output, and a round trip of data through `cat`.
#include <benchmark/benchmark.h>

#include "core/pkg/exec/exec.h"

namespace vantorelm::exec {
namespace {

void BM_RunTrue(benchmark::State& state) {
  for (auto _ : state) {
    auto cmd = Command("/bin/true", {});
    if (auto err = cmd->Run()) state.SkipWithError(err.message().c_str());
  }
}
BENCHMARK(BM_RunTrue)->UseRealTime();

void BM_OutputTrue(benchmark::State& state) {
  for (auto _ : state) {
    auto out = Command("/bin/true", {})->Output();
    if (!out) state.SkipWithError(out.error().message().c_str());
  }
}
BENCHMARK(BM_OutputTrue)->UseRealTime();

// Looking the program up on PATH on top of the start.
void BM_RunTrueLookedUp(benchmark::State& state) {
  for (auto _ : state) {
    auto cmd = Command("true", {});
    if (auto err = cmd->Run()) state.SkipWithError(err.message().c_str());
  }
}
BENCHMARK(BM_RunTrueLookedUp)->UseRealTime();

void BM_CatThroughput(benchmark::State& state) {
  const std::string input(static_cast<size_t>(state.range(0)), 'v');
  for (auto _ : state) {
    auto cmd = Command("/bin/cat", {});
    cmd->stdin_reader = FromString(input);
    auto out = cmd->Output();
    if (!out || out->size() != input.size()) state.SkipWithError("cat lost data");
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_CatThroughput)->Arg(1 << 20)->Arg(16 << 20)->UseRealTime();

}  // namespace
}  // namespace vantorelm::exec
