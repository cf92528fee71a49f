// CRC-32 over a 1 MiB buffer (the check every disk load pays over a whole entry): the
// extension's, sliced by sixteen, beside the byte-wise definition it replaced and memcpy
// of the same bytes, in the same run. The copy is the floor any pass over the bytes pays;
// the ratios of the three rates say what the check costs on this machine.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "cache/crc32.h"
#include "crc32_bytewise.h"

namespace {

const size_t kBytes = 1 << 20;

std::vector<unsigned char> sample() {
    std::vector<unsigned char> buf(kBytes);
    uint32_t x = 2463534242u;
    for (auto &b : buf) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = (unsigned char)x;
    }
    return buf;
}

void BM_Crc32(benchmark::State &state) {
    std::vector<unsigned char> buf = sample();
    for (auto _ : state) benchmark::DoNotOptimize(qb_crc32(buf.data(), uint32_t(buf.size())));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBytes));
}
BENCHMARK(BM_Crc32);

void BM_Crc32Bytewise(benchmark::State &state) {
    std::vector<unsigned char> buf = sample();
    for (auto _ : state) benchmark::DoNotOptimize(qbt_crc32_bytewise(buf.data(), uint32_t(buf.size())));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBytes));
}
BENCHMARK(BM_Crc32Bytewise);

void BM_Memcpy(benchmark::State &state) {
    std::vector<unsigned char> src = sample(), dst(kBytes);
    for (auto _ : state) {
        memcpy(dst.data(), src.data(), kBytes);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBytes));
}
BENCHMARK(BM_Memcpy);

}  // namespace

BENCHMARK_MAIN();
