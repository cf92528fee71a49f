// Making a segment, per MiB of its size: as start-up makes it now (the first chunk of
// pages reserved, the rest as the allocator hands it out) beside what it did before (every
// page reserved at creation), each alone and each followed by allocating the whole segment
// in 64 KiB blocks, so that the cost moved from creation into the allocations shows too.
// Counters: ns_per_MiB of the segment's size. Runs on /dev/shm, so inside a private mount
// namespace like every test that makes segments.
#include <benchmark/benchmark.h>

#include <string>
#include <unistd.h>

#include "os/os.h"
#include "shm/shm.h"

namespace {

std::string segment_key() {
    char key[QB_SHM_KEY_SIZE];
    qb_shm_key(key, sizeof key, ("qbbench-segment-" + std::to_string(getpid())).c_str());
    return key;
}

void forget(const std::string &key) {
    char mapping[QB_SHM_KEY_SIZE], mutex[QB_SHM_MUTEX_NAME_SIZE];
    qb_shm_mapping_name(mapping, sizeof mapping, key.c_str());
    qb_shm_mutex_name(mutex, key.c_str());
    qb_os_shm_unlink(mapping);
    qb_os_mutex_unlink(mutex);
}

enum { kReserveAll = 1, kFill = 2 };

void run(benchmark::State &state, int how) {
    uint32_t mib = uint32_t(state.range(0));
    std::string key = segment_key();
    forget(key);
    for (auto _ : state) {
        qb_segment *seg = qb_shm_create(mib << 20, key.c_str());
        if (!seg) {
            state.SkipWithError("no shared segment");
            return;
        }
        if ((how & kReserveAll) && !qb_shm_reserve(seg, seg->size)) {
            state.SkipWithError("cannot reserve the segment");
            return;
        }
        qb_shm_set_root(seg, qb_shm_malloc(seg, 8));
        if (how & kFill)
            while (qb_shm_malloc(seg, 65536)) {
            }
        state.PauseTiming();
        qb_shm_destroy(seg);
        forget(key);
        state.ResumeTiming();
    }
    state.counters["ns_per_MiB"] = benchmark::Counter(double(state.iterations()) * mib,
                                                      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_Create(benchmark::State &state) { run(state, 0); }
void BM_CreateReservingAll(benchmark::State &state) { run(state, kReserveAll); }
void BM_CreateAndFill(benchmark::State &state) { run(state, kFill); }
void BM_CreateReservingAllAndFill(benchmark::State &state) { run(state, kReserveAll | kFill); }

BENCHMARK(BM_Create)->Arg(8)->Arg(64)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CreateReservingAll)->Arg(8)->Arg(64)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CreateAndFill)->Arg(8)->Arg(64)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CreateReservingAllAndFill)->Arg(8)->Arg(64)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
