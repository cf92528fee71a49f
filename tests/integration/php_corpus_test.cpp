// The corpus of PHP scripts in tests/php, each with the output it must print (name.expect),
// run in every way a script can be served:
//
//   none        php-cgi without the extension: the corpus says what PHP itself prints;
//   cold        the first request of a fresh FastCGI worker: compiled and stored;
//   warm        the second request: served from the shared segment;
//   disk        a new worker once every worker has stopped and the segment is gone: served
//               from the disk cache;
//   concurrent  three workers at once on one segment, every script many times;
//   two worlds  two workers started separately, their libraries at different addresses:
//               one stores, the other is served the image that the first one made. Any
//               pointer into the storing process's private memory would show up here.
//
// The cached modes run with the optimizer off and on: the images of optimized code must
// give back the same output.
//
// Every run uses a copy of the corpus of its own, so the paths it caches (the keys) are
// its own whoever else uses the segment.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "engine.h"
#include "process.h"

namespace fs = std::filesystem;

namespace {

struct Script {
    std::string name;     // "closures"
    std::string path;     // the copy's main file
    std::string expect;   // what it must print
};

// A fresh copy of tests/php below the scratch directory, and its scripts: every name.php
// that has a name.expect beside it (the files under inc/ are what they include).
std::vector<Script> copy_corpus(const std::string &label) {
    const fs::path from = fs::path(QB_SOURCE_DIR) / "tests/php";
    const fs::path to = fs::path(qbt::scratch_dir()) / ("corpus-" + label);
    fs::remove_all(to);
    fs::copy(from, to, fs::copy_options::recursive);
    std::vector<Script> scripts;
    for (const auto &e : fs::directory_iterator(to)) {
        if (e.path().extension() != ".php") continue;
        fs::path expect = e.path();
        expect.replace_extension(".expect");
        if (!fs::exists(expect)) continue;
        scripts.push_back({e.path().stem().string(), e.path().string(), qbt::read_file(expect.string())});
    }
    std::sort(scripts.begin(), scripts.end(),
              [](const Script &a, const Script &b) { return a.name < b.name; });
    return scripts;
}

// The debug log of a run, read piece by piece: what the last request added.
struct Log {
    std::string path;
    size_t seen = 0;
    std::string since() {
        std::string all = qbt::read_file(path);
        std::string fresh = all.size() > seen ? all.substr(seen) : "";
        seen = all.size();
        return fresh;
    }
};

bool logged(const std::string &log, const std::string &event, const std::string &path) {
    return log.find("QUILLBRAMBLE " + event + ": \"" + path + "\"\n") != std::string::npos;
}

// The directories of one run: the disk cache, the log, and an administration directory
// whose script reports an entry of the table.
struct CacheRun {
    std::string root, cache, admin, probe;
    Log log;
    explicit CacheRun(const std::string &label) {
        root = qbt::scratch_dir() + "/run-" + label;
        fs::remove_all(root);
        cache = root + "/cache";
        admin = root + "/admin";
        fs::create_directories(cache);
        fs::create_directories(admin);
        log.path = root + "/debug.log";
        probe = admin + "/entry.php";
        std::ofstream(probe) << "<?php foreach ((array)quillbramble_cached_scripts() as $e)\n"
                                "    if ($e['file'] === $_GET['f']) echo $e['hits'], ' ', $e['reloads'];\n";
    }
    std::string ini(const std::string &extra = "") const {
        return qbt::write_ini("log_errors=0\nquillbramble.debug=1\n"
                              "quillbramble.cache_dir=\"" + cache + "\"\n"
                              "quillbramble.log_file=\"" + log.path + "\"\n"
                              "quillbramble.allowed_admin_path=\"" + admin + "\"\n" + extra);
    }
};

// A FastCGI worker that is stopped however the test ends, so that none outlives it
// holding the segment.
struct Worker : qbt::FcgiWorker {
    ~Worker() { stop(); }
};

std::string url_encode(const std::string &s) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        if (isalnum(c) || c == '/' || c == '.' || c == '-' || c == '_') {
            out += char(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// "hits reloads" of the table's entry for `path`, asked of `w`; "" when there is none.
std::string entry_of(Worker &w, const CacheRun &run, const std::string &path) {
    return w.get(run.probe, "f=" + url_encode(path));
}

// Where libc lies in a process: the start of its first mapping.
std::string libc_base(pid_t pid) {
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    std::string line;
    while (std::getline(maps, line))
        if (line.find("/libc") != std::string::npos) return line.substr(0, line.find('-'));
    return "";
}

TEST(Corpus, HasItsScripts) {
    // The corpus covers what the cache must give back: a missing file would pass silently.
    const char *required[] = {
        "abstract", "autoload_magic", "autoload_spl", "binding_messages", "classes_inherit", "closures",
        "conditional", "constants", "defaults", "exceptions", "functions", "heredoc",
        "include_twice", "interfaces", "lsb", "magic", "namespaces", "redeclare",
        "redeclare_class", "references", "self_calls", "statics", "superglobals", "varvars",
    };
    std::vector<Script> scripts = copy_corpus("list");
    for (const char *name : required) {
        bool found = std::any_of(scripts.begin(), scripts.end(),
                                 [&](const Script &s) { return s.name == name; });
        EXPECT_TRUE(found) << name << ".php with its .expect";
    }
    for (const auto &s : scripts) EXPECT_FALSE(s.expect.empty()) << s.name;
}

TEST(Corpus, WithoutTheExtension) {
    std::string ini = qbt::write_ini("log_errors=0", "");
    for (const auto &s : copy_corpus("none")) {
        qbt::ProcessResult r = qbt::cgi_run(ini, s.path);
        EXPECT_EQ(r.out, s.expect) << s.name << "\n" << r.err;
    }
}

// The cached modes, with the optimizer off ("0") and on ("1").
class CorpusCached : public ::testing::TestWithParam<const char *> {
protected:
    std::string label(const std::string &what) const { return what + "-opt" + GetParam(); }
    std::string ini(const CacheRun &run) const {
        return run.ini(std::string("quillbramble.optimizer=") + GetParam() + "\n");
    }
};

TEST_P(CorpusCached, ColdWarmAndFromDisk) {
    std::vector<Script> scripts = copy_corpus(label("cwd"));
    CacheRun run(label("cwd"));
    std::string ini = this->ini(run);
    {
        Worker w;
        ASSERT_TRUE(w.start(ini));
        for (const auto &s : scripts) {
            run.log.since();
            EXPECT_EQ(w.get(s.path), s.expect) << "cold " << s.name;
            std::string cold = run.log.since();
            EXPECT_TRUE(logged(cold, "cached", s.path)) << s.name << " was not stored:\n" << cold;

            EXPECT_EQ(w.get(s.path), s.expect) << "warm " << s.name;
            std::string warm = run.log.since();
            EXPECT_TRUE(logged(warm, "hit", s.path)) << s.name << " was not served:\n" << warm;
            EXPECT_FALSE(logged(warm, "cached", s.path)) << s.name << " was compiled again";
        }
        qbt::ProcessResult end = w.stop();
        EXPECT_EQ(end.err.find("QUILLBRAMBLE"), std::string::npos) << end.err;
    }

    // No worker holds the segment now: the next one makes a new, empty one and finds the
    // scripts in the disk cache, entered into the segment with one hit each.
    Worker w;
    ASSERT_TRUE(w.start(ini));
    for (const auto &s : scripts) {
        run.log.since();
        EXPECT_EQ(w.get(s.path), s.expect) << "disk " << s.name;
        std::string disk = run.log.since();
        EXPECT_TRUE(logged(disk, "hit", s.path)) << s.name << " was not served:\n" << disk;
        EXPECT_FALSE(logged(disk, "cached", s.path)) << s.name << " was compiled again";
        EXPECT_EQ(entry_of(w, run, s.path), "1 1")
            << s.name << ": an entry read from disk counts one hit; more means the segment "
                         "of the first worker outlived it";
    }
}

TEST_P(CorpusCached, SeveralWorkersShareOneSegment) {
    std::vector<Script> scripts = copy_corpus(label("many"));
    CacheRun run(label("many"));
    std::string ini = this->ini(run);
    const int kWorkers = 3, kRounds = 3;
    Worker workers[kWorkers];
    for (auto &w : workers) ASSERT_TRUE(w.start(ini));

    // Every worker walks the corpus from another place, so that stores and hits of the
    // same script meet in different processes at the same time.
    std::vector<std::string> failures[kWorkers];
    std::vector<std::thread> threads;
    for (int i = 0; i < kWorkers; i++) {
        threads.emplace_back([&, i] {
            for (int round = 0; round < kRounds; round++) {
                for (size_t k = 0; k < scripts.size(); k++) {
                    const Script &s = scripts[(k + i * scripts.size() / kWorkers) % scripts.size()];
                    std::string out = workers[i].get(s.path);
                    if (out != s.expect)
                        failures[i].push_back("worker " + std::to_string(i) + " round " +
                                              std::to_string(round) + " " + s.name + ":\n" + out);
                }
            }
        });
    }
    for (auto &t : threads) t.join();
    for (auto &f : failures)
        for (auto &msg : f) ADD_FAILURE() << msg;

    std::string log = run.log.since();
    for (const auto &s : scripts) EXPECT_TRUE(logged(log, "hit", s.path)) << s.name;
    for (auto &w : workers) {
        qbt::ProcessResult end = w.stop();
        EXPECT_EQ(end.signal, 0) << end.err;
        EXPECT_EQ(end.err.find("QUILLBRAMBLE"), std::string::npos) << end.err;
    }
}

TEST_P(CorpusCached, ImagesServeAProcessThatDidNotMakeThem) {
    std::vector<Script> scripts = copy_corpus(label("two"));
    CacheRun run(label("two"));
    std::string ini = this->ini(run);
    Worker maker, user;
    ASSERT_TRUE(maker.start(ini));
    ASSERT_TRUE(user.start(ini));
    if (qbt::read_file("/proc/sys/kernel/randomize_va_space").substr(0, 1) != "0") {
        // With address-space randomisation on, the two processes hold their libraries at
        // different places: an image that kept an address from its maker would break here.
        // A 32-bit process has a few hundred places for them, so two may meet by chance:
        // the user is then started again.
        for (int again = 0; again < 8 && libc_base(maker.proc.pid) == libc_base(user.proc.pid); again++) {
            user.stop();
            ASSERT_TRUE(user.start(ini));
        }
        EXPECT_NE(libc_base(maker.proc.pid), libc_base(user.proc.pid));
    }
    for (const auto &s : scripts) {
        run.log.since();
        EXPECT_EQ(maker.get(s.path), s.expect) << "maker " << s.name;
        EXPECT_TRUE(logged(run.log.since(), "cached", s.path)) << s.name;
        EXPECT_EQ(user.get(s.path), s.expect) << "user " << s.name;
        EXPECT_TRUE(logged(run.log.since(), "hit", s.path)) << s.name;
    }
    // and the other way round: the user's hits leave the maker's images intact
    for (const auto &s : scripts) EXPECT_EQ(maker.get(s.path), s.expect) << "maker again " << s.name;
    for (Worker *w : {&maker, &user}) {
        qbt::ProcessResult end = w->stop();
        EXPECT_EQ(end.signal, 0) << end.err;
        EXPECT_EQ(end.err.find("QUILLBRAMBLE"), std::string::npos) << end.err;
    }
}

INSTANTIATE_TEST_SUITE_P(Optimizer, CorpusCached, ::testing::Values("0", "1"),
                         [](const ::testing::TestParamInfo<const char *> &p) {
                             return std::string(p.param[0] == '1' ? "On" : "Off");
                         });

}  // namespace
