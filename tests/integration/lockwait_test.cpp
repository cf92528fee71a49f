// A worker stopped while it holds the segment's lock (SIGSTOP; a debugger or swapping
// does the same) costs the other workers their cache, never their answers: their waits
// end at quillbramble.lock_timeout, each page is compiled and served by PHP as without
// the cache and nothing is stored, each process says once in PHP's log which process held
// the lock, and once the holder lets go the cache stores and serves again. The holder is
// a real php-cgi worker inside qbtest_hold_lock (tests/ext/qbtest.cpp), which takes the
// mutex through the platform layer as the extension does.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "engine.h"
#include "process.h"
#include "shm/shm.h"

namespace fs = std::filesystem;

namespace {

const std::string kHeld = "the shared cache's lock has been held by process ";

std::string put(const std::string &path, const std::string &text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
    return path;
}

// A FastCGI worker that is stopped (and continued first) however the test ends, so that
// no php-cgi outlives it holding the segment or its lock.
struct Worker : qbt::FcgiWorker {
    ~Worker() {
        if (proc.pid > 0) kill(proc.pid, SIGCONT);
        kill9();
    }
};

// The directories of one test and an ini per worker: each has a PHP error log of its own,
// the debug log is shared.
struct Site {
    std::string root = qbt::scratch_dir() + "/lockwait";
    std::string pages = root + "/site", admin = root + "/admin", cache = root + "/cache";
    std::string debug_log = root + "/debug.log";
    Site() {
        fs::remove_all(root);
        fs::create_directories(pages);
        fs::create_directories(admin);
        fs::create_directories(cache);
    }
    std::string error_log(const std::string &worker) const { return root + "/" + worker + ".log"; }
    std::string ini(const std::string &worker, const std::string &extra = "") const {
        return qbt::write_ini("log_errors=1\nerror_log=\"" + error_log(worker) + "\"\n"
                              "quillbramble.debug=1\nquillbramble.log_file=\"" + debug_log + "\"\n"
                              "quillbramble.shm_size=32\nquillbramble.lock_timeout=300\n"
                              "quillbramble.cache_dir=\"" + cache + "\"\n"
                              "quillbramble.allowed_admin_path=\"" + admin + "\"\n"
                              "extension=" QB_TEST_EXT_DIR "/qbtest.so\n" + extra);
    }
};

bool logged(const std::string &log, const std::string &what, const std::string &file) {
    return log.find("QUILLBRAMBLE " + what + ": \"" + file + "\"") != std::string::npos;
}

// Waits (boundedly) until `path` holds text, and returns it.
std::string wait_for_file(const std::string &path) {
    for (int i = 0; i < 400; i++) {
        std::string text = qbt::read_file(path);
        if (!text.empty()) return text;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return "";
}

// A page of its own per call: a function, a class and a loop, so that a wrong compile
// shows in the answer.
std::string page(const Site &site, const std::string &name, int n) {
    return put(site.pages + "/" + name + ".php",
               "<?php\nfunction f_" + name + "($x) { return $x * " + std::to_string(n) + "; }\n"
               "class C_" + name + " { public $v = " + std::to_string(n) + "; }\n"
               "$o = new C_" + name + "; $s = 0;\n"
               "for ($i = 0; $i < 10; $i++) $s += f_" + name + "($o->v);\n"
               "echo \"" + name + " \", $s, \"\\n\";\n");
}

std::string answer(const std::string &name, int n) { return name + " " + std::to_string(10 * n * n) + "\n"; }

TEST(LockWait, AStoppedHolderCostsTheOthersTheirCacheNotTheirAnswers) {
    Site site;
    std::string stored = page(site, "stored", 3);
    std::string hold = put(site.pages + "/hold.php",
                           "<?php var_export(qbtest_hold_lock($_GET['m'], $_GET['r'], $_GET['n'])); echo \"\\n\";\n");
    std::string info = put(site.admin + "/info.php",
                           "<?php $i = quillbramble_info(); $l = quillbramble_cached_scripts();\n"
                           "echo $i['memoryAvailable'] > 0 ? 'free' : 'none', ' ', $i['cachedScripts'], ' ',\n"
                           "    is_array($l) ? count($l) : 'NULL', \"\\n\";\n");
    std::string clear = put(site.admin + "/clear.php", "<?php quillbramble_clear(); echo \"cleared\\n\";\n");
    std::string marker = site.root + "/held", release = site.root + "/release";

    Worker holder, a, b;
    ASSERT_TRUE(holder.start(site.ini("holder")));
    ASSERT_TRUE(a.start(site.ini("a")));
    ASSERT_TRUE(b.start(site.ini("b")));
    EXPECT_EQ(a.get(stored), answer("stored", 3));
    EXPECT_EQ(b.get(stored), answer("stored", 3));
    std::string disk_before = qbt::read_file(site.debug_log);
    ASSERT_TRUE(logged(disk_before, "hit", stored)) << disk_before;

    std::string held_out;
    // the mutex by the name the extension gives it under this SAPI
    char key[QB_SHM_KEY_SIZE], mutex[QB_SHM_MUTEX_NAME_SIZE];
    qb_shm_key(key, sizeof key, "cgi-fcgi");
    qb_shm_mutex_name(mutex, key);
    std::thread holding([&] {
        held_out = holder.get(hold, "m=" + marker + "&r=" + release + "&n=" + std::string(mutex));
    });
    std::string held = wait_for_file(marker);
    ASSERT_EQ(held, "held " + std::to_string(holder.proc.pid)) << "the lock was not taken";
    ASSERT_EQ(kill(holder.proc.pid, SIGSTOP), 0);

    // While it is stopped, every page is answered: new ones (each needing the lock to be
    // stored), the one cached before (a hit takes no lock), the admin functions that walk
    // the table under the lock.
    size_t log_at = qbt::read_file(site.debug_log).size();
    const int kPages = 4;
    for (int i = 0; i < kPages; i++) {
        for (auto *w : {&a, &b}) {
            std::string name = std::string(w == &a ? "a" : "b") + std::to_string(i);
            EXPECT_EQ(w->get(page(site, name, i + 2)), answer(name, i + 2)) << name;
            EXPECT_EQ(w->get(stored), answer("stored", 3));
        }
    }
    // the report without the listing (NULL: an empty list would claim nothing is cached),
    // and a clear that cannot be had changes nothing, on disk neither
    EXPECT_EQ(a.get(info), "free 2 NULL\n");   // the page and hold.php
    EXPECT_EQ(a.get(clear), "cleared\n");
    std::string during = qbt::read_file(site.debug_log).substr(log_at);
    EXPECT_EQ(qbt::count_of(during, "QUILLBRAMBLE cached"), 0u) << "stored while the lock was held:\n" << during;
    // (A worker that has taken no use of an entry yet looks entries up under the lock, and
    // so runs its requests without the cache; one that has may still hit lock-free.)
    EXPECT_EQ(qbt::count_of(during, "QUILLBRAMBLE hit: "), qbt::count_of(during, "QUILLBRAMBLE hit: \"" + stored + "\""))
        << during;
    for (int i = 0; i < kPages; i++)
        for (const char *w : {"a", "b"}) {
            std::string name = site.pages + "/" + w + std::to_string(i) + ".php";
            EXPECT_FALSE(logged(during, "hit", name)) << name;
        }

    // Each waiting process named the holder once in its PHP log, however many of its
    // requests found the lock held; the holder itself said nothing.
    std::string named = kHeld + std::to_string(holder.proc.pid) + " for more than 300 ms";
    for (const char *w : {"a", "b"}) {
        std::string log = qbt::read_file(site.error_log(w));
        EXPECT_EQ(qbt::count_of(log, "Quillbramble: "), 1u) << w << ":\n" << log;
        EXPECT_EQ(qbt::count_of(log, named), 1u) << w << ":\n" << log;
    }

    // The holder goes on and lets go: the cache stores and serves again, in both workers.
    ASSERT_EQ(kill(holder.proc.pid, SIGCONT), 0);
    put(release, "go");
    holding.join();
    EXPECT_EQ(held_out, "true\n");
    log_at = qbt::read_file(site.debug_log).size();
    std::string later = page(site, "later", 7);
    EXPECT_EQ(a.get(later), answer("later", 7));
    EXPECT_EQ(b.get(later), answer("later", 7));
    // a page of the stopped phase, unchanged since: stored now, then served from the cache
    std::string a0 = site.pages + "/a0.php";
    EXPECT_EQ(b.get(a0), answer("a0", 2));
    EXPECT_EQ(a.get(a0), answer("a0", 2));
    EXPECT_EQ(a.get(stored), answer("stored", 3));
    std::string after = qbt::read_file(site.debug_log).substr(log_at);
    EXPECT_TRUE(logged(after, "cached", later)) << after;
    EXPECT_TRUE(logged(after, "hit", later)) << after;
    EXPECT_TRUE(logged(after, "cached", a0)) << after;
    EXPECT_TRUE(logged(after, "hit", a0)) << after;
    EXPECT_TRUE(logged(after, "hit", stored)) << "the clear that found the lock held cleared nothing\n" << after;
    // the listing is there again, and agrees with the report
    std::string report = a.get(info);
    int reported = -1, listed = -1;
    EXPECT_EQ(sscanf(report.c_str(), "free %d %d", &reported, &listed), 2) << report;
    EXPECT_EQ(reported, listed) << report;
    EXPECT_GE(listed, 3) << report;

    // Nothing more was said, and nothing of the lock's own failures.
    for (const char *w : {"a", "b", "holder"}) {
        std::string log = qbt::read_file(site.error_log(w));
        EXPECT_EQ(qbt::count_of(log, "Quillbramble: "), std::string(w) == "holder" ? 0u : 1u) << w << ":\n" << log;
    }
    for (auto *w : {&a, &b, static_cast<Worker *>(&holder)}) {
        qbt::ProcessResult end = w->stop();
        EXPECT_EQ(end.err.find("lock"), std::string::npos) << end.err;
    }
}

// Out-of-range values are refused at start-up with a warning; the default stands.
TEST(LockWait, ABoundOfZeroOrBelowIsRefused) {
    Site site;
    std::string show = put(site.pages + "/show.php", "<?php echo ini_get('quillbramble.lock_timeout');\n");
    const struct { const char *value, *shown; bool refused; } kCases[] = {
        {"0", "2000", true}, {"-5", "2000", true}, {"150", "150", false},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.value);
        qbt::ProcessResult r = qbt::cgi_run(
            qbt::write_ini(std::string("quillbramble.lock_timeout=") + c.value + "\n"), show);
        EXPECT_NE(r.out.find(c.shown), std::string::npos) << r.out;
        std::string warning = std::string("quillbramble.lock_timeout=") + c.value + " is not a positive number";
        EXPECT_EQ((r.out + r.err).find(warning) != std::string::npos, c.refused) << r.out << r.err;
    }
}

}  // namespace
