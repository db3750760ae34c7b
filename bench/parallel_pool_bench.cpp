// Overhead of the worker pool: empty tasks handed over and collected per second with a
// task pool that stays alive, and the cost of many short operations one after another
// (each makes its own task pool, runs one batch and dies, which stops the worker threads,
// so the next one starts them again). The peer is a plain std::thread per task.
#include "parallel/task_pool.h"

#include <benchmark/benchmark.h>

#include <thread>
#include <vector>

namespace {

struct EmptyTask {
    struct Dummy {};
    LONG Execute(Dummy&, const volatile LONG* volatile&) { return 0; }
};

void BM_EmptyTasks(benchmark::State& state) {
    const LONG batch = static_cast<LONG>(state.range(0));
    ot_ns::task_poolT<EmptyTask> pool;
    EmptyTask task;
    for (auto _ : state) {
        for (LONG i = 0; i < batch; ++i) pool.run(&task, &EmptyTask::Execute);
        pool.wait();
    }
    state.counters["tasks/s"] = benchmark::Counter(static_cast<double>(state.iterations()) * batch, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_EmptyTasks)->Arg(1)->Arg(4)->Arg(static_cast<long>(ot_ns::hardware_thread_count()))->UseRealTime();

void BM_ShortOperations(benchmark::State& state) {
    const LONG batch = static_cast<LONG>(state.range(0));
    EmptyTask task;
    for (auto _ : state) {
        ot_ns::task_poolT<EmptyTask> pool;
        for (LONG i = 0; i < batch; ++i) pool.run(&task, &EmptyTask::Execute);
        pool.wait();
    }
    state.counters["operations/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ShortOperations)->Arg(1)->Arg(static_cast<long>(ot_ns::hardware_thread_count()))->UseRealTime();

void BM_ThreadPerTask(benchmark::State& state) {
    const LONG batch = static_cast<LONG>(state.range(0));
    for (auto _ : state) {
        std::vector<std::thread> threads;
        for (LONG i = 0; i < batch; ++i) threads.emplace_back([] {});
        for (auto& t : threads) t.join();
    }
    state.counters["tasks/s"] = benchmark::Counter(static_cast<double>(state.iterations()) * batch, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ThreadPerTask)->Arg(1)->Arg(static_cast<long>(ot_ns::hardware_thread_count()))->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
