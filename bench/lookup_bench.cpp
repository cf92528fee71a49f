// Lookup hits in a table of 5,000 entries: qb_cache_find for keys drawn at random, each
// hit then put on the request's list of uses (qb_cache_use) as the compile hook does,
// in this process alone, and in separate processes (this program started again as
// workers, never threads) one alone and four at once on the same segment, in turns. The
// uses are given back in batches outside the timed part, as requests end. Counters: ns
// per lookup for each, and the ratio of four processes at once to one alone.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "engine.h"
#include "entries.h"
#include "process.h"
#include "shm/shm.h"

namespace {

const int kEntries = 5000;
const int kBatch = 4096;             // finds between two releases
const int kWorkerFinds = 400000;     // per worker process

std::string g_sapi;

std::string key_of(int i) {
    char buf[128];
    snprintf(buf, sizeof buf, "/srv/www/shop/vendor/module%03d/src/Component/File%04d.php", i % 97, i);
    return buf;
}

std::vector<std::string> keys() {
    std::vector<std::string> v;
    for (int i = 0; i < kEntries; i++) v.push_back(key_of(i));
    return v;
}

std::vector<int> draws(unsigned seed, size_t n) {
    std::mt19937 rng(seed);
    std::vector<int> v(n);
    for (auto &x : v) x = int(rng() % kEntries);
    return v;
}

// `count` finds; the time of the finds alone, in nanoseconds.
double timed_finds(const std::vector<std::string> &k, const std::vector<int> &order, int count) {
    qb_os_stat st{};
    double ns = 0;
    for (int done = 0; done < count;) {
        int n = std::min(kBatch, count - done);
        auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < n; i++) {
            int32_t reloads = 1;
            qb_entry *e = qb_cache_find(k[order[(done + i) % order.size()]].c_str(), &st, &reloads, 0);
            if (e) qb_cache_use(e);
        }
        auto t1 = std::chrono::steady_clock::now();
        ns += std::chrono::duration<double, std::nano>(t1 - t0).count();
        qb_release_used_entries();
        done += n;
    }
    return ns;
}

// ---- a worker process ------------------------------------------------------------------

int worker(const std::string &sapi, const std::string &go, unsigned seed) {
    if (!qbt::engine_start({"", qbt::Load::none})) return 2;
    if (qb_cache_init_named(sapi.c_str()) != 0) return 3;
    qb_globals.check_mtime = 0;
    std::vector<std::string> k = keys();
    std::vector<int> order = draws(seed, 1 << 16);
    timed_finds(k, order, 20000);   // warm
    printf("READY\n");
    fflush(stdout);
    while (access(go.c_str(), F_OK) != 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
    double ns = timed_finds(k, order, kWorkerFinds);
    printf("ns_per_lookup=%.3f\n", ns / kWorkerFinds);
    return 0;
}

// ---- the benchmarks --------------------------------------------------------------------

void BM_FindHit_InProcess(benchmark::State &state) {
    qb_globals.req_start = qb_os_time();   // as a request's start sets it
    std::vector<std::string> k = keys();
    std::vector<int> order = draws(7, 1 << 16);
    qb_os_stat st{};
    size_t i = 0;
    int pending = 0;
    for (auto _ : state) {
        int32_t reloads = 1;
        qb_entry *e = qb_cache_find(k[order[i++ & 0xffff]].c_str(), &st, &reloads, 0);
        if (e) qb_cache_use(e);
        if (++pending == kBatch) {
            state.PauseTiming();
            qb_release_used_entries();
            pending = 0;
            state.ResumeTiming();
        }
    }
    qb_release_used_entries();
    state.counters["entries"] = kEntries;
}
BENCHMARK(BM_FindHit_InProcess);

std::string self_path() {
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    buf[n > 0 ? n : 0] = 0;
    return buf;
}

// Processes at once, each doing kWorkerFinds finds; the mean of their ns per lookup, or
// 0 when a worker did not start.
double workers_ns(int procs) {
    std::string go = qbt::scratch_dir() + "/go-" + std::to_string(procs);
    unlink(go.c_str());
    std::vector<qbt::Process> workers;
    for (int p = 0; p < procs; p++)
        workers.push_back(qbt::spawn({self_path(), "--lookup-worker", g_sapi, go, std::to_string(100 + p)}));
    std::vector<std::string> seen(procs);
    for (int p = 0; p < procs; p++)
        if (!qbt::read_until(workers[p], "READY", seen[p], 60000)) {
            for (auto &w : workers) qbt::finish(w, 1);
            return 0;
        }
    std::ofstream(go) << "go";
    double sum = 0;
    for (int p = 0; p < procs; p++) {
        qbt::ProcessResult r = qbt::finish(workers[p], 120000);
        std::string out = seen[p] + r.out;
        size_t at = out.find("ns_per_lookup=");
        if (at == std::string::npos) return 0;
        sum += atof(out.c_str() + at + 14);
    }
    unlink(go.c_str());
    return sum / procs;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// One process alone, then four at once, in turns (three rounds: the machine's other load
// shifts from moment to moment, and each figure is the median of its rounds). Counters:
// ns per lookup of each, and the ratio of four at once to one alone.
void BM_FindHit_LoneAndFourProcesses(benchmark::State &state) {
    for (auto _ : state) {
        std::vector<double> lone, four;
        for (int round = 0; round < 3; round++) {
            lone.push_back(workers_ns(1));
            four.push_back(workers_ns(4));
            if (lone.back() <= 0 || four.back() <= 0) {
                state.SkipWithError("a worker did not start or report");
                return;
            }
        }
        double l = median(lone), f = median(four);
        state.SetIterationTime(f * kWorkerFinds / 1e9);
        state.counters["lone_ns"] = l;
        state.counters["four_ns"] = f;
        state.counters["ratio"] = f / l;
    }
}
BENCHMARK(BM_FindHit_LoneAndFourProcesses)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void forget_segment() {
    qb_cache_detach();
    char key[QB_SHM_KEY_SIZE], mapping[QB_SHM_KEY_SIZE], mutex[QB_SHM_MUTEX_NAME_SIZE];
    qb_shm_key(key, sizeof key, g_sapi.c_str());
    qb_shm_mapping_name(mapping, sizeof mapping, key);
    qb_shm_mutex_name(mutex, key);
    qb_os_shm_unlink(mapping);
    qb_os_mutex_unlink(mutex);
}

}  // namespace

int main(int argc, char **argv) {
    if (argc >= 5 && strcmp(argv[1], "--lookup-worker") == 0)
        return worker(argv[2], argv[3], unsigned(atoi(argv[4])));

    if (!qbt::engine_start({"", qbt::Load::none})) return 2;
    g_sapi = "qbbench-lookup-" + std::to_string(getpid());
    shm_size = 32;
    if (qb_cache_init_named(g_sapi.c_str()) != 0) {
        fprintf(stderr, "no shared segment\n");
        return 2;
    }
    atexit(forget_segment);
    qb_globals.check_mtime = 0;
    for (const std::string &k : keys()) {
        qb_entry *e = qbt::make_entry(k, 1000, 100, 256);
        if (!e) return 2;
        qb_cache_insert(e);
    }

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
