// Requests served by FastCGI workers while another process holds the segment's lock and
// is stopped (SIGSTOP, as a debugger or swapping stops it), against the same workers just
// before and after, side by side in one run. Every answer is checked.
//
//   lockwait [--ext quillbramble.so] [--holder qb_os_probe] [--workers 4] [--seconds 3]
//            [--pages 20] [--new-every 0] [--timeout-ms 2000]
//
// The holder is a qb_os_probe ("mutex NAME hold") of the build under test, so that a
// build from before the holder word can be measured the same way. --new-every N makes
// every Nth request of a worker a page never seen before (a miss that has to be stored).
// Run it inside a mount namespace with a /dev/shm of its own:
//   unshare -m --propagation private sh -c 'mount -t tmpfs none /dev/shm && build/linux/bench/lockwait/lockwait'
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine.h"
#include "process.h"
#include "shm/shm.h"

namespace fs = std::filesystem;

namespace {

struct Options {
    std::string ext = QB_EXTENSION_PATH;
    std::string holder = QB_BINARY_DIR "/tests/qb_os_probe";
    int workers = 4;
    double seconds = 3;
    int pages = 20;
    int new_every = 0;
    int timeout_ms = 2000;
};

std::string put(const std::string &path, const std::string &text) {
    std::ofstream(path, std::ios::binary) << text;
    return path;
}

std::string page_text(int n) {
    return "<?php function p" + std::to_string(n) + "($x) { return $x + " + std::to_string(n) +
           "; } echo p" + std::to_string(n) + "(1000);\n";
}

struct Phase {
    std::vector<long> served, wrong;   // answers right and wrong (or none) per worker
    double seconds = 0;                // until the last worker's last request ended
};

// Each worker is driven by a thread of its own for `seconds`: pages in turn, and a fresh
// page every `new_every` requests.
Phase run_phase(std::vector<std::unique_ptr<qbt::FcgiWorker>> &workers, const std::string &dir,
                const Options &o, int phase) {
    Phase r;
    r.served.assign(workers.size(), 0);
    r.wrong.assign(workers.size(), 0);
    std::vector<std::thread> threads;
    auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(o.seconds);
    for (size_t w = 0; w < workers.size(); w++) {
        threads.emplace_back([&, w] {
            for (long i = 0; std::chrono::steady_clock::now() < until; i++) {
                int n = int(i % o.pages);
                std::string path = dir + "/p" + std::to_string(n) + ".php";
                if (o.new_every > 0 && i % o.new_every == o.new_every - 1) {
                    n = 100000 * (phase + 1) + int(w) * 10000 + int(i / o.new_every);
                    path = put(dir + "/new" + std::to_string(n) + ".php", page_text(n));
                }
                if (workers[w]->get(path) == std::to_string(1000 + n)) r.served[w]++;
                else r.wrong[w]++;
            }
        });
    }
    auto start = until - std::chrono::duration<double>(o.seconds);
    for (auto &t : threads) t.join();
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return r;
}

void print_phase(const char *label, const Phase &p) {
    long total = 0, lo = p.served.empty() ? 0 : p.served[0], hi = lo, wrong = 0;
    for (size_t i = 0; i < p.served.size(); i++) {
        total += p.served[i];
        lo = std::min(lo, p.served[i]);
        hi = std::max(hi, p.served[i]);
        wrong += p.wrong[i];
    }
    printf("| %-18s | %8ld | %8ld | %9ld | %7.1f | %9.0f | %5ld |\n", label, lo, hi, total, p.seconds,
           total / p.seconds, wrong);
}

}  // namespace

int main(int argc, char **argv) {
    Options o;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string k = argv[i], v = argv[i + 1];
        if (k == "--ext") o.ext = v;
        else if (k == "--holder") o.holder = v;
        else if (k == "--workers") o.workers = atoi(v.c_str());
        else if (k == "--seconds") o.seconds = atof(v.c_str());
        else if (k == "--pages") o.pages = atoi(v.c_str());
        else if (k == "--new-every") o.new_every = atoi(v.c_str());
        else if (k == "--timeout-ms") o.timeout_ms = atoi(v.c_str());
        else {
            fprintf(stderr, "unknown option %s\n", k.c_str());
            return 2;
        }
    }
    std::string dir = qbt::scratch_dir() + "/lockwait-bench";
    fs::remove_all(dir);
    fs::create_directories(dir + "/cache");
    for (int n = 0; n < o.pages; n++) put(dir + "/p" + std::to_string(n) + ".php", page_text(n));
    std::string ini = qbt::write_ini("log_errors=0\nquillbramble.debug=0\nquillbramble.shm_size=32\n"
                                     "quillbramble.cache_dir=\"" + dir + "/cache\"\n"
                                     "quillbramble.lock_timeout=" + std::to_string(o.timeout_ms) + "\n"
                                     "extension=" + o.ext + "\n", "");
    std::vector<std::unique_ptr<qbt::FcgiWorker>> workers;
    for (int w = 0; w < o.workers; w++) {
        workers.push_back(std::make_unique<qbt::FcgiWorker>());
        // php-cgi ends itself after 500 requests unless told otherwise
        if (!workers.back()->start_command({qbt::php_cgi(), "-c", ini}, 0, {"PHP_FCGI_MAX_REQUESTS=0"})) {
            fprintf(stderr, "worker %d did not start\n", w);
            return 1;
        }
    }
    // warm: every page compiled and stored, then served once by every worker
    for (auto &w : workers)
        for (int n = 0; n < o.pages; n++) w->get(dir + "/p" + std::to_string(n) + ".php");

    printf("%d workers, %.1f s per phase, %d pages%s, lock_timeout %d ms, %s\n\n", o.workers, o.seconds,
           o.pages, o.new_every ? (", a new page every " + std::to_string(o.new_every) + " requests").c_str() : "",
           o.timeout_ms, o.ext.c_str());
    printf("| %-18s | %8s | %8s | %9s | %7s | %9s | %5s |\n", "phase", "min/wkr", "max/wkr", "requests",
           "s", "per s", "wrong");
    printf("|%s|%s|%s|%s|%s|%s|%s|\n", std::string(20, '-').c_str(), std::string(10, '-').c_str(),
           std::string(10, '-').c_str(), std::string(11, '-').c_str(), std::string(9, '-').c_str(),
           std::string(11, '-').c_str(), std::string(7, '-').c_str());
    Phase before = run_phase(workers, dir, o, 0);
    print_phase("lock free", before);
    fflush(stdout);

    // The holder takes the lock and is stopped inside it; then it goes on and lets go.
    char key[QB_SHM_KEY_SIZE], mutex[QB_SHM_MUTEX_NAME_SIZE];
    qb_shm_key(key, sizeof key, "cgi-fcgi");
    qb_shm_mutex_name(mutex, key);
    qbt::Process holder = qbt::spawn({o.holder, "mutex", mutex, "hold"});
    std::string seen;
    if (!qbt::read_until(holder, "locked taken", seen, 10000)) {
        fprintf(stderr, "the holder did not take the lock: %s\n", seen.c_str());
        return 1;
    }
    kill(holder.pid, SIGSTOP);
    Phase stopped = run_phase(workers, dir, o, 1);
    print_phase("holder stopped", stopped);
    fflush(stdout);
    kill(holder.pid, SIGCONT);
    kill(holder.pid, SIGUSR1);
    qbt::finish(holder, 10000);
    Phase after = run_phase(workers, dir, o, 2);
    print_phase("lock free again", after);
    long wrong = 0;
    for (auto *p : {&before, &stopped, &after})
        for (long x : p->wrong) wrong += x;
    for (auto &w : workers) w->stop();
    return wrong ? 1 : 0;
}
