// Includes served from the cache, in real php-cgi workers: every name must resolve to the
// file PHP itself would open, with PHP's own messages where it opens none. Each case runs
// its steps in two workers side by side, one without the extension and one with the cache,
// and every response must be the same in both; the cached worker's log must show the hits,
// so that the comparison is one of cached code. A hit of include_once and require_once
// (and of the page itself) must not open the script at all, and the just-in-time auto-globals must be built for
// exactly the scripts whose compile names them.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>
#include <utime.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "engine.h"
#include "process.h"

namespace fs = std::filesystem;

namespace {

void put(const std::string &path, const std::string &text, time_t mtime = 1000000000) {
    fs::create_directories(fs::path(path).parent_path());
    fs::remove(path);
    std::ofstream(path, std::ios::binary) << text;
    utimbuf t{mtime, mtime};
    utime(path.c_str(), &t);
}

struct Worker : qbt::FcgiWorker {
    ~Worker() { stop(); }
};

// A site under a directory of its own, served by a worker without the extension and one
// with the cache.
struct Pair {
    std::string root, cache, log;
    Worker plain, cached;

    explicit Pair(const std::string &label) {
        root = qbt::scratch_dir() + "/include-" + label;
        fs::remove_all(root);
        cache = root + "/cache";
        log = root + "/debug.log";
        fs::create_directories(cache);
    }
    std::string file(const std::string &name) const { return root + "/" + name; }
    bool start(const std::string &ini) {
        std::string common = "log_errors=0\n" + ini;
        return plain.start(qbt::write_ini(common, "none")) &&
               cached.start(qbt::write_ini(common + "\nquillbramble.debug=1\n"
                                           "quillbramble.cache_dir=\"" + cache + "\"\n"
                                           "quillbramble.log_file=\"" + log + "\"\n"));
    }
    std::string logged() const { return qbt::read_file(log); }
};

// One step: a change to the files (both workers see it), then a page requested of both.
struct Step {
    std::function<void(Pair &)> change;
    std::string page, query;
};

struct IncludeCase {
    const char *name;
    std::vector<std::pair<std::string, std::string>> files;   // name, text
    std::string ini;                                          // @ROOT@ is the site's root
    std::vector<Step> steps;
    std::vector<std::string> hits;                            // files the log must show as hits
};

std::string with_root(std::string text, const std::string &root) {
    for (size_t at; (at = text.find("@ROOT@")) != std::string::npos;) text.replace(at, 6, root);
    return text;
}

// PHP's realpath cache made full before the page runs (a prepended file, once per worker):
// every directory of the site goes in first, then names of filler files, longest first,
// while one fits. What is left is less than the shortest filler's entry wants, and every
// file of the site has a longer name: none of them gets in, and each is resolved anew at
// every use, by its directory in the cache and a look at the file itself.
const char kFillRealpathCache[] = R"(<?php
call_user_func(function () {
    $mark = '@ROOT@/filled-' . getmypid();
    if (file_exists($mark)) return;
    $dirs = array('@ROOT@');
    for ($i = 0; $i < count($dirs); $i++) {
        realpath($dirs[$i]);
        foreach (scandir($dirs[$i]) as $n)
            if ($n[0] != '.' && $n[0] != '~' && is_dir($dirs[$i] . '/' . $n)) $dirs[] = $dirs[$i] . '/' . $n;
    }
    $limit = (int)ini_get('realpath_cache_size');
    $over = -1;
    for ($k = 150; $k >= 0; $k--) {
        $f = '@ROOT@/~' . str_repeat('f', $k);
        $before = realpath_cache_size();
        if ($over < 0) {
            realpath($f);
            $over = realpath_cache_size() - $before - strlen($f) - 1;
        } elseif ($before + $over + strlen($f) + 1 <= $limit) {
            realpath($f);
        }
    }
    touch($mark);
});
)";

void add_realpath_filler(const Pair &p) {
    for (int k = 0; k <= 150; k++) put(p.file("~" + std::string(k, 'f')), "");
    put(p.file("fill.php"), with_root(kFillRealpathCache, p.root));
}

const char kFullRealpathCacheIni[] = "realpath_cache_size=4096\nauto_prepend_file=\"@ROOT@/fill.php\"\n";

void run_case(const IncludeCase &c, bool full_realpath_cache = false) {
    std::string label = std::string(c.name) + (full_realpath_cache ? "-full" : "");
    SCOPED_TRACE(label);
    Pair p(label);
    for (const auto &[name, text] : c.files) put(p.file(name), with_root(text, p.root));
    std::string ini = c.ini;
    if (full_realpath_cache) {
        add_realpath_filler(p);
        ini += std::string("\n") + kFullRealpathCacheIni;
    }
    ASSERT_TRUE(p.start(with_root(ini, p.root)));
    int n = 0;
    for (const Step &s : c.steps) {
        n++;
        if (s.change) s.change(p);
        std::string page = p.file(s.page);
        std::string query = with_root(s.query, p.root);
        std::string want = p.plain.get(page, query);
        EXPECT_EQ(p.cached.get(page, query), want) << "step " << n << ": " << s.page;
    }
    std::string log = p.logged();
    for (const std::string &f : c.hits)
        EXPECT_GE(qbt::count_of(log, "QUILLBRAMBLE hit: \"" + p.file(f) + "\""), 1u) << f << "\n" << log;
}

// Three requests of one page: the store, then two hits.
std::vector<Step> thrice(const std::string &page, const std::string &query = "") {
    return {{nullptr, page, query}, {nullptr, page, query}, {nullptr, page, query}};
}

const char kWhere[] = "<?php echo basename(__DIR__), '/', basename(__FILE__), \"\\n\";\n";

TEST(Include, NamesResolveAsPhpResolvesThem) {
    const IncludeCase cases[] = {
        {"path-order",
         {{"a/lib.php", kWhere}, {"b/lib.php", kWhere},
          {"page.php", "<?php include_once 'lib.php'; require 'lib.php';\n"
                       "set_include_path('@ROOT@/b:@ROOT@/a'); include_once 'lib.php'; include 'lib.php';\n"}},
         "include_path=\"@ROOT@/a:@ROOT@/b\"",
         thrice("page.php"),
         {"a/lib.php", "b/lib.php"}},
        // Not on the include path nor in the working directory: found beside the script
        // that includes it, which is not the page.
        {"script-dir",
         {{"sub/inc.php", "<?php require_once 'beside.php'; include 'beside2.php';\n"},
          {"sub/beside.php", kWhere}, {"sub/beside2.php", kWhere},
          {"page.php", "<?php include 'sub/inc.php';\n"}},
         "include_path=\".\"",
         thrice("page.php"),
         {"sub/beside.php", "sub/beside2.php"}},
        // "./" and "../" are the working directory's (the page's), never the include
        // path's nor the including script's.
        {"relative",
         {{"y.php", kWhere}, {"sub/y.php", kWhere}, {"up.php", kWhere}, {"sub/deeper/up.php", kWhere},
          {"sub/inc.php", "<?php include_once './y.php'; require './y.php';\n"
                          "chdir(__DIR__ . '/deeper'); include_once '../../up.php'; include '../../up.php';\n"},
          {"page.php", "<?php include 'sub/inc.php';\n"}},
         "include_path=\"@ROOT@/sub\"",
         thrice("page.php"),
         {"y.php", "up.php"}},
        // Cached while open_basedir allowed it; refused afterwards with PHP's messages.
        {"open-basedir",
         {{"outside/lib.php", kWhere},
          {"www/page.php", "<?php if (isset($_GET['jail'])) ini_set('open_basedir', __DIR__);\n"
                           "include_once '@ROOT@/outside/lib.php'; include '@ROOT@/outside/lib.php';\n"
                           "echo \"end\\n\";\n"}},
         "",
         {{nullptr, "www/page.php", ""}, {nullptr, "www/page.php", ""},
          {nullptr, "www/page.php", "jail=1"}, {nullptr, "www/page.php", "jail=1"}},
         {"outside/lib.php"}},
        // A stream wrapper's code is never taken from the cache: it differs per request.
        {"wrapper",
         {{"page.php", "<?php class W { public $context; private $s; private $at = 0;\n"
                       "  function stream_open($p, $m, $o, &$op) { $this->s = '<?php echo \"served ' . $_GET['v'] . '\\n\";'; return true; }\n"
                       "  function stream_read($n) { $r = substr($this->s, $this->at, $n); $this->at += strlen($r); return $r; }\n"
                       "  function stream_eof() { return $this->at >= strlen($this->s); }\n"
                       "  function stream_stat() { return array(); }\n"
                       "  function url_stat($p, $f) { return array(); } }\n"
                       "stream_wrapper_register('gen', 'W');\n"
                       "include_once 'gen://x.php'; include 'gen://y.php';\n"
                       "set_include_path('gen://dir'); include_once 'z.php';\n"}},
         "",
         {{nullptr, "page.php", "v=1"}, {nullptr, "page.php", "v=2"}, {nullptr, "page.php", "v=3"}},
         {}},
        // Deleted while cached: PHP's warnings, and nothing served.
        {"deleted",
         {{"lib.php", kWhere}, {"page.php", "<?php include_once 'lib.php'; include 'lib.php'; echo \"end\\n\";\n"}},
         "",
         {{nullptr, "page.php", ""}, {nullptr, "page.php", ""},
          {[](Pair &p) { fs::remove(p.file("lib.php")); }, "page.php", ""},
          {[](Pair &p) { put(p.file("lib.php"), "<?php echo \"back\\n\";\n", 1000000500); }, "page.php", ""}},
         {"lib.php"}},
        // The page itself: a "#!" line the SAPI skips, its line numbers, and a page that
        // is gone.
        {"page",
         {{"page.php", "#!/usr/bin/php\n<?php echo __LINE__, ' ', basename(__FILE__), \"\\n\";\n"}},
         "",
         {{nullptr, "page.php", ""}, {nullptr, "page.php", ""}, {nullptr, "page.php", ""},
          {[](Pair &p) { fs::remove(p.file("page.php")); }, "page.php", ""}},
         {"page.php"}},
        // Absolute names, which PHP's realpath cache answers: also once the file is gone
        // and after it is back.
        {"absolute",
         {{"lib.php", kWhere},
          {"page.php", "<?php include_once __DIR__ . '/lib.php'; require __DIR__ . '/./lib.php';\n"
                       "include __DIR__ . '/lib.php'; echo \"end\\n\";\n"}},
         "",
         {{nullptr, "page.php", ""}, {nullptr, "page.php", ""},
          {[](Pair &p) { fs::remove(p.file("lib.php")); }, "page.php", ""},
          {[](Pair &p) { put(p.file("lib.php"), "<?php echo \"back\\n\";\n", 1000000500); }, "page.php", ""},
          {nullptr, "page.php", ""}},
         {"lib.php"}},
        // Replaced by a link to another file: what the link names runs.
        {"link",
         {{"lib.php", "<?php echo \"old\\n\";\n"}, {"new.php", "<?php echo \"the new one\\n\";\n"},
          {"page.php", "<?php include_once 'lib.php'; include 'lib.php';\n"}},
         "",
         {{nullptr, "page.php", ""}, {nullptr, "page.php", ""},
          {[](Pair &p) {
               fs::remove(p.file("lib.php"));
               fs::create_symlink(p.file("new.php"), p.file("lib.php"));
           },
           "page.php", ""},
          {nullptr, "page.php", ""}},
         {"lib.php"}},
        // Absolute names whose entries in PHP's realpath cache expire (after a second):
        // the old name stands while its entry lives, then the link's target runs.
        {"expired",
         {{"lib.php", "<?php echo \"old\\n\";\n"}, {"new.php", "<?php echo \"the new one\\n\";\n"},
          {"page.php", "<?php var_dump(include_once __DIR__ . '/lib.php'); echo realpath(__DIR__ . '/lib.php'), \"\\n\";\n"
                       "require_once __DIR__ . '/new.php'; include __DIR__ . '/lib.php';\n"}},
         "realpath_cache_ttl=1\n",
         {{nullptr, "page.php", ""}, {nullptr, "page.php", ""},
          {[](Pair &p) {
               fs::remove(p.file("lib.php"));
               fs::create_symlink(p.file("new.php"), p.file("lib.php"));
           },
           "page.php", ""},
          {[](Pair &) { std::this_thread::sleep_for(std::chrono::milliseconds(2100)); }, "page.php", ""},
          {nullptr, "page.php", ""}},
         {"lib.php", "new.php"}},
    };
    for (const IncludeCase &c : cases) run_case(c);
    // Names PHP's full realpath cache has no room for: resolved anew at every use, and
    // the cache must follow every change as PHP's walk does.
    for (const IncludeCase &c : cases) run_case(c, true);
}

// Names whose file the cache must not guess: an include-path entry too long for a key,
// ahead of a shorter one holding a file of the same name, and a name that begins with a
// period yet is not "./" (PHP looks for it along the include path). The other file of the
// same name is cached first by its absolute path, so that a lookup resolving the name
// differently from PHP would find it; the page must show what PHP opens, plain and cached,
// in every request.
TEST(Include, ANameRunsTheFilePhpOpensEvenWhereAKeyCannotFollow) {
    // two components, as no single one may pass 255 characters
    const std::string deep = "long/" + std::string(150, 'd') + "/" + std::string(150, 'e');
    struct Case {
        const char *name;
        std::vector<std::pair<std::string, std::string>> files;
        std::string ini, want, cached_first;
    } cases[] = {
        {"long-entry",
         {{deep + "/lib.php", "<?php echo 'long ';\n"}, {"b/lib.php", "<?php echo 'short ';\n"},
          {"page.php", "<?php include '@ROOT@/b/lib.php'; include 'lib.php'; require 'lib.php';\n"
                       "include_once 'lib.php'; include 'lib.php';\n"}},
         "include_path=\"@ROOT@/" + deep + ":@ROOT@/b\"",
         "short long long long ", "b/lib.php"},
        {"period-name",
         {{"lib/.x.php", "<?php echo 'lib ';\n"}, {".x.php", "<?php echo 'here ';\n"},
          {"page.php", "<?php include '@ROOT@/.x.php'; include '.x.php'; include './.x.php';\n"}},
         "include_path=\"@ROOT@/lib:.\"",
         "here lib here ", ".x.php"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Pair p(c.name);
        for (const auto &[name, text] : c.files) put(p.file(name), with_root(text, p.root));
        ASSERT_TRUE(p.start(with_root(c.ini, p.root)));
        for (int n = 1; n <= 3; n++) {
            EXPECT_EQ(p.plain.get(p.file("page.php")), c.want) << "request " << n << ", no cache";
            EXPECT_EQ(p.cached.get(p.file("page.php")), c.want) << "request " << n << ", cached";
        }
        std::string log = p.logged();
        EXPECT_GE(qbt::count_of(log, "QUILLBRAMBLE hit: \"" + p.file(c.cached_first) + "\""), 1u) << log;
    }
}

// Which just-in-time auto-globals exist after each page, in the order they were built.
TEST(Include, AutoGlobalsAreBuiltForTheScriptsThatNameThem) {
    const char *show = "<?php function built() { $k = array();\n"
                       "  foreach (array_keys($GLOBALS) as $n) if ($n[0] == '_' || $n == 'GLOBALS') $k[] = $n;\n"
                       "  return implode(',', $k) . \"\\n\"; }\n";
    const IncludeCase cases[] = {
        {"arming",
         {{"show.php", show},
          {"none.php", "<?php include 'show.php'; echo built();\n"},
          {"server.php", "<?php include 'show.php'; echo built(), $_SERVER['SCRIPT_NAME'], \"\\n\", built();\n"},
          {"order.php", "<?php include 'show.php'; $e = $_ENV; $r = $_REQUEST; $s = $_SERVER; echo built();\n"},
          {"inc.php", "<?php $s = isset($_SERVER['SCRIPT_NAME']);\n"},
          {"included.php", "<?php include 'show.php'; echo built(); include 'inc.php'; echo built();\n"}},
         "variables_order=EGPCS",
         {{nullptr, "none.php", ""}, {nullptr, "none.php", ""}, {nullptr, "none.php", ""},
          {nullptr, "server.php", ""}, {nullptr, "server.php", ""}, {nullptr, "server.php", ""},
          {nullptr, "order.php", "a=1"}, {nullptr, "order.php", "a=1"}, {nullptr, "order.php", "a=1"},
          {nullptr, "included.php", ""}, {nullptr, "included.php", ""}, {nullptr, "included.php", ""},
          {nullptr, "none.php", ""}},
         {"none.php", "server.php", "order.php", "inc.php", "show.php"}},
    };
    for (const IncludeCase &c : cases) run_case(c);
}

TEST(Include, ACheckIntervalLetsAFilesFactsStand) {
    Pair p("interval");
    put(p.file("lib.php"), "<?php echo 'one';\n");
    put(p.file("page.php"), "<?php require_once 'lib.php'; include 'lib.php';\n");
    ASSERT_TRUE(p.start("quillbramble.check_interval=100"));
    EXPECT_EQ(p.cached.get(p.file("page.php")), "oneone");
    EXPECT_EQ(p.cached.get(p.file("page.php")), "oneone");
    put(p.file("lib.php"), "<?php echo 'two, longer';\n", 1000000100);
    // within the interval the facts of the last stat stand: the old code runs on
    EXPECT_EQ(p.cached.get(p.file("page.php")), "oneone");

    Pair q("interval-over");
    put(q.file("lib.php"), "<?php echo 'one';\n");
    put(q.file("page.php"), "<?php require_once 'lib.php'; include 'lib.php';\n");
    ASSERT_TRUE(q.start("quillbramble.check_interval=1"));
    EXPECT_EQ(q.cached.get(q.file("page.php")), "oneone");
    put(q.file("lib.php"), "<?php echo 'two, longer';\n", 1000000100);
    sleep(2);
    EXPECT_EQ(q.cached.get(q.file("page.php")), "two, longertwo, longer");
}

// The system calls that name a script, by a worker traced from its start: in a warm
// request, one look at each file per include (its modification check) and no open or map,
// also where PHP's realpath cache is full and the names are resolved anew at every use.
TEST(Include, AHitOfThePageOrOfIncludeOnceNeitherOpensNorMapsTheScript) {
    struct Case {
        const char *name;
        const char *page;
        bool full_realpath_cache;
    } cases[] = {
        {"syscalls",
         "<?php include_once 'lib.php'; require_once 'other.php'; include 'other.php';\n", false},
        {"syscalls-full",
         "<?php include_once __DIR__ . '/lib.php'; require_once __DIR__ . '/other.php';\n"
         "include __DIR__ . '/other.php'; include_once __DIR__ . '/lib.php';\n", true},
    };
    // how often the second request may name each file: the page's and the includes' checks
    const std::pair<const char *, size_t> looks[] = {{"page.php", 1}, {"lib.php", 1}, {"other.php", 2}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Pair p(c.name);
        std::string trace = p.file("trace.txt");
        put(p.file("lib.php"), "<?php function lib() { return 'lib'; }\n");
        put(p.file("other.php"), "<?php echo 'other';\n");
        put(p.file("page.php"), std::string(c.page) +
                                "if (isset($_GET['mark'])) @stat(__DIR__ . '/mark-' . $_GET['mark']);\n"
                                "echo lib();\n");
        put(p.file("pid.php"), "<?php echo getmypid();\n");
        std::string ini = "quillbramble.cache_dir=\"" + p.cache + "\"\nquillbramble.debug=0\n";
        if (c.full_realpath_cache) {
            add_realpath_filler(p);
            ini += with_root(kFullRealpathCacheIni, p.root);
        }
        Worker w;
        ASSERT_TRUE(w.start_command({"/usr/bin/strace", "-f", "-qq", "-o", trace, "-e",
                                     "trace=open,openat,stat64,lstat64,statx,fstat64,mmap2",
                                     qbt::php_cgi(), "-c", qbt::write_ini(ini)}, 0, {}, 15000));
        EXPECT_EQ(w.get(p.file("page.php"), "mark=one"), "otherotherlib");   // stores them
        EXPECT_EQ(w.get(p.file("page.php"), "mark=two"), "otherotherlib");   // hits
        // the worker is strace's child: it ends first, then strace with the whole trace
        int pid = atoi(w.get(p.file("pid.php")).c_str());
        ASSERT_GT(pid, 0);
        kill(pid, SIGTERM);
        w.stop();
        std::string text = qbt::read_file(trace);
        size_t from = text.find("mark-one"), to = text.find("mark-two");
        ASSERT_NE(from, std::string::npos) << text;
        ASSERT_NE(to, std::string::npos) << text;
        // the second request: from the first one's last call to its own mark
        std::string second = text.substr(from, to - from);
        for (const auto &[name, most] : looks) {
            std::string quoted = p.file(name) + "\"";
            EXPECT_EQ(qbt::count_of(second, "open(\"" + p.file(name)) +
                          qbt::count_of(second, "openat(AT_FDCWD, \"" + p.file(name)),
                      0u) << name << "\n" << second;
            EXPECT_EQ(qbt::count_of(second, quoted), most) << name << "\n" << second;
        }
        // PHP maps a script it reads read-only and shared
        EXPECT_EQ(qbt::count_of(second, "PROT_READ, MAP_SHARED,"), 0u) << second;
    }
}

// include_once and require_once of names that are their own real path, in workers whose
// engine allocates with malloc (USE_ZEND_ALLOC=0): the C library aborts the worker on a
// string freed twice or freed by one who does not own it. The resolver gives such an
// instruction its own operand back, and PHP's opener, where the file is not served from
// the cache (first stored, changed, gone, a link), asks again and frees what it gets.
// Names that repeat in one instruction (a loop), a variable operand and a missing file;
// every response the same as without the cache, with and without room in PHP's realpath
// cache.
TEST(Include, IncludeOnceGivenItsOwnNameBackFreesNothingTwice) {
    const char kPage[] = R"(<?php
foreach (array('a', 'b', 'a', 'missing', 'c', 'b', 'a') as $n) var_dump(@include_once __DIR__ . "/$n.php");
for ($i = 0; $i < 3; $i++) {
    $f = __DIR__ . ($i ? '/b.php' : '/d.php');
    var_dump(require_once $f);
}
echo count(get_included_files()), " ", implode(",", array_map('basename', get_included_files())), "\n";
)";
    for (bool full : {false, true}) {
        SCOPED_TRACE(full ? "full realpath cache" : "realpath cache with room");
        Pair p(full ? "once-lent-full" : "once-lent");
        put(p.file("a.php"), "<?php echo \"a\\n\"; return 'a';\n");
        put(p.file("b.php"), "<?php echo \"b\\n\";\n");
        put(p.file("d.php"), "<?php echo \"d\\n\"; return 4;\n");
        put(p.file("page.php"), kPage);
        fs::create_symlink(p.file("a.php"), p.file("c.php"));
        std::string ini = "log_errors=0\n";
        if (full) {
            add_realpath_filler(p);
            ini += with_root(kFullRealpathCacheIni, p.root);
        }
        const std::vector<std::string> env = {"USE_ZEND_ALLOC=0"};
        ASSERT_TRUE(p.plain.start_command({qbt::php_cgi(), "-c", qbt::write_ini(ini, "none")}, 0, env));
        ASSERT_TRUE(p.cached.start_command(
            {qbt::php_cgi(), "-c",
             qbt::write_ini(ini + "quillbramble.debug=1\nquillbramble.cache_dir=\"" + p.cache +
                            "\"\nquillbramble.log_file=\"" + p.log + "\"\n")},
            0, env));
        const std::function<void()> changes[] = {
            nullptr, nullptr, nullptr,
            [&] { put(p.file("a.php"), "<?php echo \"a again\\n\"; return 'a2';\n", 1000000500); },
            nullptr,
            [&] { fs::remove(p.file("b.php")); },
            [&] { put(p.file("b.php"), "<?php echo \"b back\\n\";\n", 1000000700); },
            nullptr,
        };
        int n = 0;
        for (const auto &change : changes) {
            n++;
            if (change) change();
            std::string want = p.plain.get(p.file("page.php"));
            ASSERT_NE(want.find("int(4)"), std::string::npos) << "step " << n << ": " << want;
            EXPECT_EQ(p.cached.get(p.file("page.php")), want) << "step " << n;
        }
        EXPECT_GE(qbt::count_of(p.logged(), "QUILLBRAMBLE hit: \"" + p.file("a.php") + "\""), 1u) << p.logged();
    }
}

}  // namespace
