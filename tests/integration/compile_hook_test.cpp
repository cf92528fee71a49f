// The compile hook in real php-cgi workers: what is looked up, stored, served and declared,
// and what the debug log says about it. Each test keeps its files, its disk cache and its
// log below a directory of its own, so the paths it caches are its own.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <utime.h>

#include "engine.h"
#include "process.h"

namespace fs = std::filesystem;

namespace {

// Writes a file and gives it a modification time in the past (and a new one at every
// rewrite), so that a change is a change even within one second.
void put(const std::string &path, const std::string &text, time_t mtime) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
    utimbuf t{mtime, mtime};
    utime(path.c_str(), &t);
}

struct Worker : qbt::FcgiWorker {
    ~Worker() { stop(); }
};

// One test's site, disk cache, log and administration script.
struct Site {
    std::string root, cache, log, admin;
    explicit Site(const std::string &label) {
        root = qbt::scratch_dir() + "/hook-" + label;
        fs::remove_all(root);
        cache = root + "/cache";
        log = root + "/debug.log";
        admin = root + "/admin/entries.php";
        fs::create_directories(cache);
        put(admin, "<?php foreach ((array)quillbramble_cached_scripts() as $e)\n"
                   "    echo $e['file'], ' reloads=', $e['reloads'], ' hits=', $e['hits'], \"\\n\";\n",
            1000000000);
    }
    std::string file(const std::string &name) const { return root + "/" + name; }
    std::string ini(const std::string &extra = "") const {
        return qbt::write_ini("log_errors=0\nquillbramble.debug=1\n"
                              "quillbramble.cache_dir=\"" + cache + "\"\n"
                              "quillbramble.log_file=\"" + log + "\"\n"
                              "quillbramble.allowed_admin_path=\"" + root + "/admin\"\n" + extra);
    }
    std::string logged() const { return qbt::read_file(log); }
    std::string line(const std::string &event, const std::string &path) const {
        return "QUILLBRAMBLE " + event + ": \"" + path + "\"\n";
    }
};

TEST(CompileHook, FileIncludedTwiceFromTheCacheDeclaresItsFunctionsOnce) {
    Site site("twice");
    std::string lib = site.file("lib.php");
    put(lib, "<?php\nfunction lib_f() { return 'f'; }\necho 'lib ran ';\n", 1000000000);
    std::string prime = site.file("prime.php");
    put(prime, "<?php include 'lib.php'; echo lib_f();\n", 1000000000);
    std::string twice = site.file("twice.php");
    put(twice, "<?php include 'lib.php'; include 'lib.php'; echo lib_f();\n", 1000000000);

    Worker w;
    ASSERT_TRUE(w.start(site.ini()));
    EXPECT_EQ(w.get(prime), "lib ran f");   // stores lib.php
    EXPECT_EQ(w.get(twice), "lib ran lib ran f");
    std::string log = site.logged();
    EXPECT_EQ(qbt::count_of(log, site.line("hit", lib)), 2u) << log;
    EXPECT_EQ(qbt::count_of(log, site.line("cached", lib)), 1u) << log;
}

// A worker keeps the key hash of the last page it served: pages whose names have the same
// length and differ in one byte, served in turn, each hit under its own name, each
// declaring its function again in every request, and a page changed in between is
// compiled again.
TEST(CompileHook, PagesServedInTurnHitEachUnderItsOwnName) {
    Site site("turns");
    const std::string a = site.file("pa.php"), b = site.file("pb.php"), c = site.file("sub/pa.php");
    put(a, "<?php function page_f() { return 'a'; } echo page_f();\n", 1000000000);
    put(b, "<?php function page_f() { return 'b'; } echo page_f();\n", 1000000000);
    put(c, "<?php function page_f() { return 'c'; } echo page_f();\n", 1000000000);

    // the counters of look-ups, read by a page the filter keeps out of the cache
    const std::string report = site.file("admin/history.php");
    put(report, "<?php $h = quillbramble_history(); echo $h['hits'], ' ', $h['misses'];\n", 1000000000);

    Worker w;
    ASSERT_TRUE(w.start(site.ini("quillbramble.filter=\"!*/admin/*\"\n")));
    struct Turn { const std::string *page; const char *out; };
    const Turn turns[] = {{&a, "a"}, {&b, "b"}, {&a, "a"}, {&a, "a"}, {&b, "b"}, {&c, "c"}, {&a, "a"}, {&b, "b"}};
    for (const auto &t : turns) EXPECT_EQ(w.get(*t.page), t.out) << *t.page;
    put(a, "<?php function page_f() { return 'A'; } echo page_f();\n", 1000000100);
    EXPECT_EQ(w.get(a), "A");
    EXPECT_EQ(w.get(a), "A");
    EXPECT_EQ(w.get(b), "b");
    // One look-up a request, the claim's: a hash of one name filed for another would miss
    // there, and the compile's look-up would find the entry.
    EXPECT_EQ(w.get(report), "7 4");

    std::string log = site.logged();
    EXPECT_EQ(qbt::count_of(log, site.line("cached", a)), 1u) << log;
    EXPECT_EQ(qbt::count_of(log, site.line("re-cached", a)), 1u) << log;
    EXPECT_EQ(qbt::count_of(log, site.line("hit", a)), 4u) << log;   // 3 of the first text, 1 of the second
    EXPECT_EQ(qbt::count_of(log, site.line("cached", b)), 1u) << log;
    EXPECT_EQ(qbt::count_of(log, site.line("hit", b)), 3u) << log;
    EXPECT_EQ(qbt::count_of(log, site.line("cached", c)), 1u) << log;
    EXPECT_EQ(qbt::count_of(log, site.line("hit", c)), 0u) << log;
}

TEST(CompileHook, ChangedFileIsCachedAgainWithTwoReloads) {
    Site site("reload");
    std::string script = site.file("page.php");
    put(script, "<?php echo 'one';\n", 1000000000);
    Worker w;
    ASSERT_TRUE(w.start(site.ini()));
    EXPECT_EQ(w.get(script), "one");
    EXPECT_EQ(w.get(script), "one");
    put(script, "<?php echo 'two, longer';\n", 1000000100);
    EXPECT_EQ(w.get(script), "two, longer");

    std::string log = site.logged();
    size_t cached = log.find(site.line("cached", script));
    size_t hit = log.find(site.line("hit", script));
    size_t recached = log.find(site.line("re-cached", script));
    ASSERT_NE(cached, std::string::npos) << log;
    ASSERT_NE(hit, std::string::npos) << log;
    ASSERT_NE(recached, std::string::npos) << log;
    EXPECT_LT(cached, hit);
    EXPECT_LT(hit, recached);
    EXPECT_NE(w.get(site.admin).find(script + " reloads=2 hits=0\n"), std::string::npos)
        << w.get(site.admin);
}

TEST(CompileHook, WithoutTheModificationCheckAChangedFileKeepsItsOldCode) {
    Site site("nocheck");
    std::string script = site.file("page.php");
    put(script, "<?php echo 'old code';\n", 1000000000);
    Worker w;
    ASSERT_TRUE(w.start(site.ini("quillbramble.check_mtime=0")));
    EXPECT_EQ(w.get(script), "old code");
    put(script, "<?php echo 'new code, longer';\n", 1000000100);
    EXPECT_EQ(w.get(script), "old code");
    EXPECT_EQ(w.get(script), "old code");
    std::string log = site.logged();
    EXPECT_EQ(qbt::count_of(log, site.line("hit", script)), 2u) << log;
    EXPECT_EQ(qbt::count_of(log, site.line("re-cached", script)), 0u) << log;
}

// A declaration that clashes with one the request made before: PHP's fatal error, at the
// declaring file's opened path and the declaration's first line, after the file has been
// stored (first request) and when it is served from the cache (second request).
struct ClashCase {
    const char *what;
    const char *first;     // declares the name
    const char *second;    // declares it again, on line 3 of a multi-line declaration
    const char *message;
};
const ClashCase kClashes[] = {
    {"function", "function twice_declared() {}", "function twice_declared()\n{\n    return 2;\n}\n",
     "Cannot redeclare twice_declared()"},
    {"class", "class TwiceDeclared {}", "class TwiceDeclared\n{\n    public $v = 2;\n}\n",
     "Cannot redeclare class TwiceDeclared"},
};

TEST(CompileHook, CannotRedeclareAtTheOpenedPathAndFirstLine) {
    for (const auto &c : kClashes) {
        Site site(std::string("clash-") + c.what);
        std::string second = site.file("second.php");
        put(second, std::string("<?php\n// the declaration begins on line 3\n") + c.second, 1000000000);
        std::string main = site.file("main.php");
        put(main, std::string("<?php\n") + c.first + "\necho 'before ';\ninclude 'second.php';\necho 'after';\n",
            1000000000);
        const std::string fatal = std::string("before \nFatal error: ") + c.message + " in " + second +
                                  " on line 3\n";
        Worker w;
        ASSERT_TRUE(w.start(site.ini()));
        EXPECT_EQ(w.get(main), fatal) << c.what << " compiled";
        EXPECT_NE(site.logged().find(site.line("cached", second)), std::string::npos)
            << c.what << ": stored before the clash\n" << site.logged();
        EXPECT_EQ(w.get(main), fatal) << c.what << " from the cache";
        EXPECT_NE(site.logged().find(site.line("hit", main)), std::string::npos) << site.logged();
    }
}

// Every "opcount executed=N" that the test-only counting module wrote to a process's
// stderr, one a request.
std::vector<long> executed_oplines(const std::string &err) {
    std::vector<long> counts;
    const std::string tag = "opcount executed=";
    for (size_t at = err.find(tag); at != std::string::npos; at = err.find(tag, at + 1))
        counts.push_back(atol(err.c_str() + at + tag.size()));
    return counts;
}

// A stored script calls built-in functions as PHP's own compile has it call them: bound
// at compile time (one DO_FCALL, arguments sent by what the function takes, a by-reference
// one as a reference), so it runs exactly as many oplines as without the cache, stored and
// served alike. And what a compile declares never stays behind in the table the compiles
// share: a second file declaring the same function compiles, also after a compile that
// stopped at a parse error halfway through its declarations.
TEST(CompileHook, BuiltInCallsAreBoundAsWithoutTheCache) {
    Site site("builtins");
    std::string page = site.file("page.php");
    put(page, "<?php\n$n = 0;\n"
              "for ($i = 0; $i < 50; $i++) { $n += strlen(\"ab$i\"); $a = array(3, 1, 2); sort($a); }\n"
              "preg_match('/b(\\d)/', 'ab7', $m);\n"
              "echo $n, ' ', implode(',', $a), ' ', $m[1], ' ', function_exists('strlen') ? 'y' : 'n';\n",
        1000000000);
    const std::string expected = "190 1,2,3 7 y";
    const std::string opcount = "extension=" QB_TEST_EXT_DIR "/opcount.so\n";

    qbt::ProcessResult r = qbt::cgi_run(qbt::write_ini(opcount, "none"), page);
    EXPECT_EQ(r.out, expected);
    std::vector<long> without = executed_oplines(r.err);
    ASSERT_EQ(without.size(), 1u) << r.err;

    {
        Worker counted;
        ASSERT_TRUE(counted.start(site.ini(opcount + "quillbramble.optimizer=0")));
        EXPECT_EQ(counted.get(page), expected) << "stored";
        EXPECT_EQ(counted.get(page), expected) << "served";
        qbt::ProcessResult end = counted.stop();
        EXPECT_EQ(executed_oplines(end.err), std::vector<long>(2, without[0])) << end.err;
    }
    EXPECT_NE(site.logged().find(site.line("hit", page)), std::string::npos) << site.logged();

    Worker w;
    ASSERT_TRUE(w.start(site.ini()));
    std::string one = site.file("one.php"), two = site.file("two.php"), broken = site.file("broken.php");
    put(one, "<?php function declared_here() { return 'one'; } echo declared_here();\n", 1000000000);
    put(broken, "<?php function half_declared() {}\nfunction declared_here() {}\n$ = ;\n", 1000000000);
    put(two, "<?php function half_declared() { return 'two'; }\n"
             "function declared_here() { return 'two'; } echo declared_here(), half_declared();\n",
        1000000000);
    EXPECT_EQ(w.get(one), "one");
    EXPECT_NE(w.get(broken).find("Parse error"), std::string::npos);
    EXPECT_EQ(w.get(two), "twotwo");
    EXPECT_NE(site.logged().find(site.line("cached", two)), std::string::npos) << site.logged();
}

TEST(CompileHook, PharMemberIsCachedUnderItsUrl) {
    std::string probe = qbt::scratch_file("phar-probe.php", "<?php echo extension_loaded('phar') ? 'yes' : 'no';");
    if (qbt::cgi_run(qbt::write_ini("", ""), probe).out != "yes")
        GTEST_SKIP() << "this engine is built without phar (--disable-all)";

    Site site("phar");
    std::string archive = site.file("app.phar");
    std::string make = site.file("make.php");
    put(make, "<?php $p = new Phar('" + archive + "'); $p['lib.php'] = '<?php echo \"member\";';\n",
        1000000000);
    qbt::cgi_run(qbt::write_ini("phar.readonly=0", ""), make);
    ASSERT_TRUE(fs::exists(archive));
    std::string url = "phar://" + archive + "/lib.php";
    std::string main = site.file("main.php");
    put(main, "<?php include '" + url + "';\n", 1000000000);

    Worker w;
    ASSERT_TRUE(w.start(site.ini()));
    EXPECT_EQ(w.get(main), "member");
    EXPECT_EQ(w.get(main), "member");
    std::string log = site.logged();
    EXPECT_NE(log.find(site.line("cached", url)), std::string::npos) << log;
    EXPECT_NE(log.find(site.line("hit", url)), std::string::npos) << log;
    // the archive's modification time stands for the member's
    utimbuf t{1000000200, 1000000200};
    utime(archive.c_str(), &t);
    EXPECT_EQ(w.get(main), "member");
    EXPECT_NE(site.logged().find(site.line("re-cached", url)), std::string::npos) << site.logged();
}

TEST(CompileHook, FullSegmentWithoutDiskIsNotCached) {
    Site site("full");
    // an image bigger than the whole segment of 1 MiB
    std::string script = site.file("big.php");
    put(script, "<?php $s = '" + std::string(1536 * 1024, 'x') + "'; echo strlen($s);\n", 1000000000);
    Worker w;
    ASSERT_TRUE(w.start(site.ini("quillbramble.shm_only=1\nquillbramble.shm_size=1\n"
                                 "quillbramble.shm_prune_period=0")));
    // The segment's size is its creator's: a process of this SAPI that already holds one
    // (outside this test's lock) would give us its own.
    std::string info = site.file("admin/info.php");
    put(info, "<?php $i = quillbramble_info(); echo $i['memorySize'];", 1000000000);
    if (std::stol("0" + w.get(info)) > 2 * 1024 * 1024)
        GTEST_SKIP() << "another process holds a larger segment of this SAPI";
    EXPECT_EQ(w.get(script), "1572864");
    EXPECT_EQ(w.get(script), "1572864");
    std::string log = site.logged();
    EXPECT_EQ(qbt::count_of(log, site.line("can't cache", script)), 2u) << log;
    EXPECT_EQ(log.find(site.line("cached", script)), std::string::npos) << log;
    EXPECT_EQ(log.find(site.line("hit", script)), std::string::npos) << log;
    // and nothing went to disk
    size_t files = 0;
    for (const auto &e : fs::recursive_directory_iterator(site.cache)) files += e.is_regular_file();
    EXPECT_EQ(files, 0u);
}

TEST(CompileHook, CachingOffMeansNoLookupStoreOrLog) {
    Site site("off");
    std::string script = site.file("page.php");
    put(script, "<?php echo 'runs';\n", 1000000000);
    Worker w;
    ASSERT_TRUE(w.start(site.ini("quillbramble.enable=0")));
    EXPECT_EQ(w.get(script), "runs");
    EXPECT_EQ(w.get(script), "runs");
    EXPECT_EQ(site.logged(), "");
    // the table knows nothing of it (the report itself runs uncached as well)
    std::string entries = w.get(site.admin);
    EXPECT_EQ(entries.find(site.root), std::string::npos) << entries;
    size_t files = 0;
    for (const auto &e : fs::recursive_directory_iterator(site.cache)) files += e.is_regular_file();
    EXPECT_EQ(files, 0u);
}

TEST(CompileHook, LongOpenedPathIsNotCached) {
    Site site("long");
    std::string dir = site.root;
    while (dir.size() < 300) dir += "/" + std::string(60, 'd');
    std::string script = dir + "/page.php";
    ASSERT_GE(script.size(), 260u);
    put(script, "<?php echo 'long';\n", 1000000000);
    // and one included from a script at a short path
    std::string main = site.file("main.php");
    put(main, "<?php include '" + script + "'; echo ' main';\n", 1000000000);

    Worker w;
    ASSERT_TRUE(w.start(site.ini()));
    EXPECT_EQ(w.get(script), "long");
    EXPECT_EQ(w.get(main), "long main");
    EXPECT_EQ(w.get(main), "long main");
    std::string log = site.logged();
    EXPECT_EQ(qbt::count_of(log, site.line("can't cache", script)), 3u) << log;
    EXPECT_EQ(log.find(site.line("cached", script)), std::string::npos) << log;
    EXPECT_NE(log.find(site.line("hit", main)), std::string::npos) << log;
}

TEST(CompileHook, CachedFileOutsideOpenBasedirIsRefusedAsWithoutTheCache) {
    Site site("basedir");
    std::string lib = site.file("lib.php");
    put(lib, "<?php echo 'lib';\n", 1000000000);
    std::string main = site.file("allowed/main.php");
    put(main, "<?php echo 'main ', @$x, (include '" + lib + "') ? '' : ' refused';\n", 1000000000);
    std::string prime = site.file("prime.php");
    put(prime, "<?php include '" + lib + "';\n", 1000000000);

    // one worker caches lib.php; another, confined to allowed/, shares the segment
    Worker free_worker, confined;
    ASSERT_TRUE(free_worker.start(site.ini()));
    EXPECT_EQ(free_worker.get(prime), "lib");
    std::string basedir = "open_basedir=\"" + site.root + "/allowed\"\n";
    ASSERT_TRUE(confined.start(site.ini(basedir)));
    std::string served = confined.get(main);
    std::string plain = qbt::cgi_run(qbt::write_ini("log_errors=0\n" + basedir, ""), main).out;
    EXPECT_NE(plain.find("open_basedir restriction in effect"), std::string::npos) << plain;
    EXPECT_EQ(served, plain);
    EXPECT_EQ(qbt::count_of(served, "open_basedir restriction in effect"), 1u) << served;
}

TEST(CompileHook, ScriptTooBigForSegmentAndRequestMemoryStillRuns) {
    Site site("bigmem");
    // Two literals of 1.5 MiB: compiled, the script takes some 3 MiB of its 6 MiB limit,
    // and its image (some 3 MiB) fits neither the segment of 1 MiB nor what is left.
    std::string script = site.file("big.php");
    put(script, "<?php echo strlen('" + std::string(1536 * 1024, 'y') + "') + strlen('" +
                    std::string(1536 * 1024, 'z') + "');\n",
        1000000000);
    Worker w;
    ASSERT_TRUE(w.start(site.ini("memory_limit=6M\nquillbramble.shm_size=1\nquillbramble.shm_prune_period=0")));
    std::string info = site.file("admin/info.php");
    put(info, "<?php $i = quillbramble_info(); echo $i['memorySize'];", 1000000000);
    if (std::stol("0" + w.get(info)) > 2 * 1024 * 1024)
        GTEST_SKIP() << "another process holds a larger segment of this SAPI";
    EXPECT_EQ(w.get(script), "3145728");
    EXPECT_EQ(w.get(script), "3145728");
    EXPECT_NE(site.logged().find(site.line("can't cache", script)), std::string::npos) << site.logged();
    qbt::ProcessResult end = w.stop();
    EXPECT_EQ(end.signal, 0) << end.err;
}

}  // namespace
