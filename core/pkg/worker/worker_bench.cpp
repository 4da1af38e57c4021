// Overhead of the pool per task: queueing, hand-over to a worker and, for the
// limited kinds, taking and giving back the slots.
#include <benchmark/benchmark.h>

#include <atomic>

#include "core/pkg/worker/worker.h"

namespace vantorelm::worker {
namespace {

constexpr int kTasksPerIteration = 10000;

enum class Kind { kPlain, kPhoto, kVideo };

void RunTasks(benchmark::State& state, Kind kind) {
  const int workers = static_cast<int>(state.range(0));
  for (auto _ : state) {
    auto pool = NewWorkerPoolWithLimits(utils::Context::Background(), workers, workers < 5 ? 1 : 2, 5);
    pool->Start();
    std::atomic<int> ran{0};
    for (int i = 0; i < kTasksPerIteration; ++i) {
      Task task = [&ran](const utils::ContextPtr&) { ran.fetch_add(1, std::memory_order_relaxed); };
      switch (kind) {
        case Kind::kPlain: pool->Submit(std::move(task)); break;
        case Kind::kPhoto: pool->SubmitPhoto(std::move(task)); break;
        case Kind::kVideo: pool->SubmitVideo(std::move(task)); break;
      }
    }
    pool->Wait();
    benchmark::DoNotOptimize(ran.load());
  }
  state.SetItemsProcessed(state.iterations() * kTasksPerIteration);
}

void BM_Submit(benchmark::State& state) { RunTasks(state, Kind::kPlain); }
void BM_SubmitPhoto(benchmark::State& state) { RunTasks(state, Kind::kPhoto); }
void BM_SubmitVideo(benchmark::State& state) { RunTasks(state, Kind::kVideo); }

BENCHMARK(BM_Submit)->Arg(1)->Arg(4)->Arg(8)->UseRealTime();
BENCHMARK(BM_SubmitPhoto)->Arg(4)->Arg(8)->UseRealTime();
BENCHMARK(BM_SubmitVideo)->Arg(4)->Arg(8)->UseRealTime();

// Building, starting and waiting for an empty pool (one per upload run).
void BM_PoolLifecycle(benchmark::State& state) {
  for (auto _ : state) {
    auto pool = NewWorkerPool(utils::Context::Background(), static_cast<int>(state.range(0)));
    pool->Start();
    pool->Wait();
  }
}
BENCHMARK(BM_PoolLifecycle)->Arg(2)->Arg(8)->UseRealTime();

}  // namespace
}  // namespace vantorelm::worker
