// The administrative PHP functions and the phpinfo() section, called from scripts in real
// php-cgi processes (SAPI cgi-fcgi, with the shared cache) and in the CLI (no cache): the
// status report's keys and figures, switches turned for every process, the access check
// and its tricky paths, the disk files that a clear deletes, the listings, purging entries
// of live and dead requests, and the logos.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "engine.h"
#include "process.h"

namespace fs = std::filesystem;

namespace {

const std::string kRefused = "This script isn't in the allowed_admin_path setting!";
const std::string kLogoGifId = "PHPE6F78DE9-13E4-4dee-8518-5FA2DACEA803";
const std::string kLogoTextId = "PHPE8EDA1B6-806A-4851-B1C8-A6B4712F44FB";
const char *const kFunctions[] = {
    "quillbramble_caching", "quillbramble_clear", "quillbramble_clean",
    "quillbramble_info", "quillbramble_purge", "quillbramble_cached_scripts",
    "quillbramble_removed_scripts", "quillbramble_check_mtime", "quillbramble_optimizer",
    "quillbramble_history", "quillbramble_memory", "quillbramble_drop_script",
};

std::string put(const std::string &path, const std::string &text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
    return path;
}

std::string warning(const std::string &script, int line) {
    return "\nWarning: " + kRefused + " in " + script + " on line " + std::to_string(line) + "\n";
}

// The directories of one test, below its own scratch directory: the administration
// directory, a site beside it, and the disk cache directory.
struct Tree {
    std::string root = qbt::scratch_dir() + "/tree";
    std::string admin = root + "/admin", site = root + "/site", cache = root + "/cache";
    Tree() {
        fs::create_directories(admin);
        fs::create_directories(site);
        fs::create_directories(cache);
    }
    // php.ini lines for the cache of this tree; later lines of `extra` win.
    std::string ini(const std::string &extra = "", const std::string &load = "module") const {
        return qbt::write_ini("log_errors=0\nquillbramble.debug=0\nquillbramble.shm_size=32\n"
                              "quillbramble.cache_dir=\"" + cache + "\"\n"
                              "quillbramble.allowed_admin_path=\"" + admin + "\"\n" + extra,
                              load);
    }
};

// A FastCGI worker that is stopped however the test ends, so that no php-cgi outlives
// it holding the segment.
struct Worker : qbt::FcgiWorker {
    ~Worker() { stop(); }
};

// "key type value" lines, as the scripts below print arrays.
const char kDump[] = R"(function qbt_dump($a) {
    foreach ($a as $k => $v) echo $k, ' ', gettype($v), ' ', var_export($v, true), "\n";
}
)";

struct Field {
    std::string key, type, value;   // an empty value: any
};

std::vector<Field> parse_fields(const std::string &text) {
    std::vector<Field> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream l(line);
        Field f;
        l >> f.key >> f.type;
        std::getline(l, f.value);
        if (!f.value.empty() && f.value[0] == ' ') f.value.erase(0, 1);
        out.push_back(f);
    }
    return out;
}

void expect_fields(const std::string &out, const std::vector<Field> &want, const std::string &what) {
    std::vector<Field> got = parse_fields(out);
    ASSERT_EQ(got.size(), want.size()) << what << "\n" << out;
    for (size_t i = 0; i < want.size(); i++) {
        EXPECT_EQ(got[i].key, want[i].key) << what << " #" << i;
        EXPECT_EQ(got[i].type, want[i].type) << what << " " << want[i].key;
        if (!want[i].value.empty()) EXPECT_EQ(got[i].value, want[i].value) << what << " " << want[i].key;
    }
}

std::map<std::string, std::string> as_map(const std::string &out) {
    std::map<std::string, std::string> m;
    for (const Field &f : parse_fields(out)) m[f.key] = f.value;
    return m;
}

long num(const std::map<std::string, std::string> &m, const std::string &key) {
    auto it = m.find(key);
    return it == m.end() ? -1 : std::stol(it->second);
}

// ---- the status report ----------------------------------------------------------------

struct InfoCase {
    const char *what;
    std::string ini;
    const char *cache, *optimizer, *check_mtime;
    long memory_size;
};

// The report of a segment that nothing has used yet: the running script is kept out of
// the cache by the filter (or caching is off), so only the control block is allocated.
TEST(AdminInfo, FreshSegmentReportsEveryKeyInOrder) {
    Tree t;
    std::string script = put(t.admin + "/nocache-info.php", std::string("<?php\n") + kDump +
                                                               "qbt_dump(quillbramble_info());\n");
    const std::string nocache = "quillbramble.filter=\"!*nocache*\"\n";
    const InfoCase cases[] = {
        {"32 MiB", nocache, "true", "true", "true", 33554392},
        {"default size, switched off by the settings",
         "quillbramble.shm_size=0\nquillbramble.enable=0\nquillbramble.optimizer=0\n"
         "quillbramble.check_mtime=0\n",
         "false", "false", "false", 33554392},
        {"64 MiB, no modification check", nocache + "quillbramble.shm_size=64\nquillbramble.check_mtime=0\n",
         "true", "true", "false", 67108824},
    };
    for (const auto &c : cases) {
        qbt::ProcessResult r = qbt::cgi_run(t.ini(c.ini), script);
        ASSERT_EQ(r.exit_code, 0) << c.what << "\n" << r.out << r.err;
        expect_fields(r.out,
                      {{"version", "string", "'1.0-dev'"},
                       {"shm_type", "string", ""},
                       {"sem_type", "string", ""},
                       {"logo", "string", "'" + kLogoGifId + "'"},
                       {"cache", "boolean", c.cache},
                       {"optimizer", "boolean", c.optimizer},
                       {"check_mtime", "boolean", c.check_mtime},
                       {"memorySize", "integer", std::to_string(c.memory_size)},
                       {"memoryAvailable", "integer", std::to_string(c.memory_size - 22288)},
                       {"memoryAllocated", "integer", "22288"},
                       {"cachedScripts", "integer", "0"},
                       {"removedScripts", "integer", "0"}},
                      c.what);
        std::map<std::string, std::string> m = as_map(r.out);
        EXPECT_GT(m["shm_type"].size(), 2u) << c.what;
        EXPECT_GT(m["sem_type"].size(), 2u) << c.what;
    }
}

// ---- switches -------------------------------------------------------------------------

struct SwitchCase {
    const char *function, *key;
};
const SwitchCase kSwitches[] = {
    {"quillbramble_caching", "cache"},
    {"quillbramble_optimizer", "optimizer"},
    {"quillbramble_check_mtime", "check_mtime"},
};

// Two FastCGI workers share one segment: a switch turned in one is seen by the other at
// its next request, whatever the other's own settings say.
TEST(AdminSwitches, TurnedInOneProcessSeenByAnother) {
    Tree t;
    std::string ini = t.ini();
    std::string turn = put(t.admin + "/turn.php",
                           "<?php var_dump($_GET['f']($_GET['on'] === '1'));");
    std::string show = put(t.admin + "/show.php",
                           "<?php $i = quillbramble_info();\n"
                           "foreach (array('cache', 'optimizer', 'check_mtime') as $k) "
                           "echo $k, '=', $i[$k] ? 1 : 0, ' ';");
    Worker a, b;
    ASSERT_TRUE(a.start(ini));
    ASSERT_TRUE(b.start(ini));
    const std::string all_on = "cache=1 optimizer=1 check_mtime=1 ";
    EXPECT_EQ(b.get(show), all_on);
    for (const auto &s : kSwitches) {
        EXPECT_EQ(a.get(turn, std::string("f=") + s.function + "&on=0"), "NULL\n") << s.function;
        std::string want = all_on;
        size_t at = want.find(std::string(s.key) + "=1");
        want[at + strlen(s.key) + 1] = '0';
        EXPECT_EQ(b.get(show), want) << s.function << "(false) in the other process";
        EXPECT_EQ(a.get(show), want) << s.function << "(false) in its own process";
        EXPECT_EQ(a.get(turn, std::string("f=") + s.function + "&on=1"), "NULL\n") << s.function;
        EXPECT_EQ(b.get(show), all_on) << s.function << "(true)";
    }
    a.stop();
    b.stop();
}

// With caching switched off in one process the other neither stores nor finds scripts;
// switched on again, it stores the next new one.
TEST(AdminSwitches, CachingOffStopsStoresInEveryProcess) {
    Tree t;
    std::string ini = t.ini();
    std::string turn = put(t.admin + "/turn.php", "<?php quillbramble_caching($_GET['on'] === '1');");
    std::string count = put(t.admin + "/count.php",
                            "<?php $i = quillbramble_info(); echo $i['cachedScripts'];");
    std::string first = put(t.site + "/first.php", "<?php echo 'first';");
    std::string second = put(t.site + "/second.php", "<?php echo 'second';");
    Worker a, b;
    ASSERT_TRUE(a.start(ini));
    ASSERT_TRUE(b.start(ini));
    a.get(turn, "on=0");
    long before = std::stol(b.get(count));
    EXPECT_EQ(b.get(first), "first");
    EXPECT_EQ(std::stol(b.get(count)), before) << "nothing stored while caching is off";
    a.get(turn, "on=1");
    EXPECT_EQ(b.get(second), "second");
    EXPECT_EQ(std::stol(b.get(count)), before + 2) << "second.php and count.php stored";
    a.stop();
    b.stop();
}

// A wrong argument gets PHP's own warning and changes nothing.
TEST(AdminSwitches, WrongArgumentsChangeNothing) {
    Tree t;
    std::string script = put(t.admin + "/args.php", R"(<?php
var_dump(quillbramble_caching());
var_dump(quillbramble_optimizer(array()));
var_dump(quillbramble_check_mtime(false, 1));
$i = quillbramble_info(); echo $i['cache'] ? 1 : 0, $i['optimizer'] ? 1 : 0, $i['check_mtime'] ? 1 : 0, "\n";
)");
    qbt::ProcessResult r = qbt::cgi_run(t.ini(), script);
    EXPECT_EQ(r.out,
              "\nWarning: quillbramble_caching() expects exactly 1 parameter, 0 given in " + script +
                  " on line 2\nNULL\n"
                  "\nWarning: quillbramble_optimizer() expects parameter 1 to be boolean, array given in " +
                  script + " on line 3\nNULL\n"
                  "\nWarning: quillbramble_check_mtime() expects exactly 1 parameter, 2 given in " +
                  script + " on line 4\nNULL\n111\n")
        << r.err;
}

// ---- refused calls --------------------------------------------------------------------

const char kEveryGuardedCall[] = R"(<?php
var_dump(quillbramble_caching(false));
var_dump(quillbramble_optimizer(false));
var_dump(quillbramble_check_mtime(false));
var_dump(quillbramble_clear());
var_dump(quillbramble_clean());
var_dump(quillbramble_purge());
var_dump(quillbramble_cached_scripts());
var_dump(quillbramble_removed_scripts());
var_dump(quillbramble_info());
var_dump(quillbramble_history());
var_dump(quillbramble_memory());
var_dump(quillbramble_drop_script(__FILE__));
)";

// Every guarded function (all twelve but where there is no cache) warns and returns NULL
// outside the administration directories, and changes nothing: a page of the
// administration directory served by the same worker sees every switch still on.
TEST(AdminAccess, RefusedCallsWarnAndChangeNothing) {
    Tree t;
    struct Case {
        const char *what;
        std::string setting, dir;
    } cases[] = {
        {"a script of the site", t.admin, t.site},
        {"no administration directory configured", "", t.admin},
    };
    std::string show = put(t.admin + "/switches.php",
                           "<?php $i = quillbramble_info();\n"
                           "echo $i['cache'] ? 1 : 0, $i['optimizer'] ? 1 : 0, $i['check_mtime'] ? 1 : 0;");
    int n = 0;
    for (const auto &c : cases) {
        std::string script = put(c.dir + "/guarded" + std::to_string(++n) + ".php", kEveryGuardedCall);
        std::string marker = put(t.cache + "/quillbramble-marker", "x");
        // `reader` shares the segment and may read it
        Worker refused, reader;
        ASSERT_TRUE(reader.start(t.ini()));
        ASSERT_TRUE(refused.start(t.ini("quillbramble.allowed_admin_path=\"" + c.setting + "\"\n")));
        std::string want;
        for (int line = 2; line <= 13; line++) want += warning(script, line) + "NULL\n";
        EXPECT_EQ(refused.get(script), want) << c.what;
        EXPECT_EQ(reader.get(show), "111") << c.what << ": the refused switches changed nothing";
        std::string listed = put(t.admin + "/listed.php", "<?php foreach (quillbramble_cached_scripts() as $e) "
                                 "if ($e['file'] === '" + script + "') echo 'still cached';");
        EXPECT_EQ(reader.get(listed), "still cached") << c.what << ": the refused drop dropped nothing";
        EXPECT_TRUE(fs::exists(marker)) << c.what << ": a refused clear deletes nothing";
        refused.stop();
        reader.stop();
    }
}

// ---- history, memory, dropping one script -------------------------------------------

// The counters count the lookups of every process of the server: two workers share the
// segment, each serves pages, and the report of either adds them up. The report's own
// page is kept out of the cache by the filter, so that it makes no lookup itself.
TEST(AdminHistory, CountersAddUpTheLookupsOfEveryProcess) {
    Tree t;
    std::string a = put(t.site + "/a.php", "<?php echo 'a';"), b = put(t.site + "/b.php", "<?php echo 'b';");
    std::string report = put(t.admin + "/nocache-history.php", std::string("<?php\n") + R"(
$h = quillbramble_history();
echo $h['hits'], ' ', $h['misses'], ' ', $h['stores'], ' ', $h['restarts'], ' ';
echo $h['period'], ' ', $h['capacity'], ' ', $h['created'] <= $h['now'] ? 'ordered' : 'unordered', ' ';
$s = $h['samples'];
echo count($s) >= 1 ? 'sampled' : 'none', ' ', implode(',', array_keys($s[0])), ' ';
// the first sample was taken by the first lookup, before it was counted
echo $s[0]['hits'] + $s[0]['misses'] + $s[0]['stores'], ' ';
$last = end($s);
echo $last['time'] >= $h['created'] && $last['time'] <= $h['now'] ? 'in time' : 'out of time', ' ';
echo $last['hits'] <= $h['hits'] && $last['misses'] <= $h['misses'] ? 'behind' : 'ahead';
)");
    std::string clear = put(t.admin + "/nocache-clear.php", "<?php quillbramble_clear();");
    const std::string ini = t.ini("quillbramble.filter=\"!*nocache*\"\n");
    Worker one, two;
    ASSERT_TRUE(one.start(ini));
    ASSERT_TRUE(two.start(ini));
    // a: a miss and a store, then three hits; b: a miss and a store in the other, one hit
    EXPECT_EQ(one.get(a), "a");
    EXPECT_EQ(two.get(a), "a");
    EXPECT_EQ(one.get(a), "a");
    EXPECT_EQ(two.get(a), "a");
    EXPECT_EQ(two.get(b), "b");
    EXPECT_EQ(one.get(b), "b");
    const std::string rest = "5 720 ordered sampled time,hits,misses,stores,memoryUsed,scripts,restarts 0 in time behind";
    EXPECT_EQ(one.get(report), "4 2 2 0 " + rest);
    EXPECT_EQ(two.get(report), "4 2 2 0 " + rest);
    // a clear is a restart; the counters go on from where they were
    one.get(clear);
    EXPECT_EQ(two.get(a), "a");
    EXPECT_EQ(one.get(report), "4 3 3 1 " + rest);
}

// The segment's blocks as the report gives them agree with the status report, and a
// script dropped from between two others leaves a hole of its size: one more free block.
TEST(AdminMemory, BlocksAgreeWithTheStatusReportAndADropLeavesAHole) {
    Tree t;
    for (const char *n : {"one", "two", "three"})
        put(t.site + "/" + std::string(n) + ".php", "<?php echo '" + std::string(n) + "', '" + std::string(3000, 'x') + "' ? '' : '';");
    std::string report = put(t.admin + "/nocache-memory.php", R"(<?php
$i = quillbramble_info();
$m = quillbramble_memory();
$used = $free = $nu = $nf = 0;
foreach ($m['classes'] as $c) {
    $used += $c['usedBytes']; $free += $c['freeBytes']; $nu += $c['usedBlocks']; $nf += $c['freeBlocks'];
    if ($c['from'] & ($c['from'] - 1)) echo 'odd class ';
}
echo $m['complete'] ? 'complete' : 'partial', ' ';
echo $m['area'] === $i['memorySize'] ? 'area' : 'other area', ' ';
echo $used === $i['memoryAllocated'] && array_sum($m['map']) === $used ? 'used' : "used $used/" . array_sum($m['map']) . "/{$i['memoryAllocated']}", ' ';
echo $free === $i['memoryAvailable'] ? 'free' : 'other free', ' ';
echo $nu === $m['usedBlocks'] && $nf === $m['freeBlocks'] ? 'counted' : 'miscounted', ' ';
echo count($m['map']), ' ', $m['largestFree'] <= $i['memoryAvailable'] ? 'largest' : 'too large', ' ';
echo $m['freeBlocks'], ' ';
if (isset($_GET['drop'])) {
    foreach (quillbramble_cached_scripts() as $e) if (substr($e['file'], -8) === '/two.php') $size = $e['size'];
    var_dump(quillbramble_drop_script($_GET['drop']), quillbramble_drop_script($_GET['drop']));
    $after = quillbramble_memory();
    $j = quillbramble_info();
    echo $after['freeBlocks'] - $m['freeBlocks'], ' ', $j['memoryAvailable'] - $i['memoryAvailable'] >= $size ? 'freed' : 'kept';
}
)");
    Worker w;
    ASSERT_TRUE(w.start(t.ini("quillbramble.filter=\"!*nocache*\"\n")));
    for (const char *n : {"one", "two", "three"}) EXPECT_EQ(w.get(t.site + "/" + n + ".php"), n);
    const std::string sound = "complete area used free counted 128 largest ";
    EXPECT_EQ(w.get(report), sound + "1 ");
    EXPECT_EQ(w.get(report, "drop=" + t.site + "/two.php"),
              sound + "1 bool(true)\nbool(false)\n1 freed");
    EXPECT_EQ(w.get(report), sound + "2 ");
    // what was dropped is compiled and stored again at its next request
    EXPECT_EQ(w.get(t.site + "/two.php"), "two");
}

// The argument is the key as the listing gives it; anything else drops nothing, and a
// wrong argument gets PHP's own warning.
TEST(AdminDrop, OnlyTheExactKeyDropsAndWrongArgumentsAreWarned) {
    Tree t;
    std::string page = put(t.site + "/page.php", "<?php echo 'page';");
    std::string drop = put(t.admin + "/nocache-drop.php", R"(<?php
$k = $_GET['k'];
$r = quillbramble_drop_script($k === 'array' ? array() : $k);
$n = 0;
foreach (quillbramble_cached_scripts() as $e) if ($e['file'] === $_GET['page']) $n++;
echo var_export($r, true), ' ', $n;
)");
    std::string missing = put(t.admin + "/nocache-missing.php", "<?php var_dump(quillbramble_drop_script());");
    Worker w;
    ASSERT_TRUE(w.start(t.ini("quillbramble.filter=\"!*nocache*\"\n")));
    EXPECT_EQ(w.get(page), "page");
    const std::string q = "page=" + page + "&k=";
    const std::pair<std::string, std::string> cases[] = {
        {page + "x", "false 1"},
        {page.substr(0, page.size() - 1), "false 1"},
        {t.site + "/./page.php", "false 1"},   // not resolved: the key is the resolved path
        {page + "%00x", "false 1"},             // a zero byte would make it another name
        {"", "false 1"},
        {"array", "\nWarning: quillbramble_drop_script() expects parameter 1 to be string, array given in " +
                      drop + " on line 3\nNULL 1"},
        {page, "true 0"},
        {page, "false 0"},
    };
    for (const auto &[key, want] : cases) EXPECT_EQ(w.get(drop, q + key), want) << key;
    std::string err;
    std::string out;
    ASSERT_TRUE(w.request(missing, out, err));
    EXPECT_NE(out.find("quillbramble_drop_script() expects exactly 1 parameter, 0 given"), std::string::npos) << out;
}

// ---- the path check -------------------------------------------------------------------

enum Kind { plain, eval_code, created_function, stream_wrapper, symlinked_file };

struct PathCase {
    const char *what;
    const char *setting;   // {root}, {admin}, {site} stand for the tree's directories
    const char *dir;       // where the script is run from, below the tree
    Kind kind;
    bool allowed;
};

const PathCase kPathCases[] = {
    {"a script in the directory", "{admin}", "admin", plain, true},
    {"a script below it", "{admin}", "admin/tools", plain, true},
    {"a name that merely begins like the directory", "{admin}", "admin-old", plain, false},
    {"trailing slash", "{admin}/", "admin", plain, true},
    {"trailing slash, the neighbour", "{admin}/", "admin-old", plain, false},
    {"'..' in the setting is resolved", "{site}/../admin", "admin", plain, true},
    {"'..' up to the parent covers its subdirectories", "{admin}/..", "site", plain, true},
    {"'..' out of the directory in the script's path", "{admin}", "admin/../site", plain, false},
    {"'..' back into the directory in the script's path", "{admin}", "site/../admin", plain, true},
    {"reached through a symlinked directory", "{admin}", "adminlink", plain, true},
    {"the setting names the directory through a symlink", "{root}/adminlink", "admin", plain, true},
    {"a symlink in the directory to a script outside", "{admin}", "admin", symlinked_file, false},
    {"the second of several directories", "{root}/nowhere;{admin}", "admin", plain, true},
    {"the second of several holds the site", "{admin};{site}", "site", plain, true},
    {"none of several", "{root}/nowhere;{root}/admin-old", "admin", plain, false},
    {"an empty entry ends the list", "{root}/nowhere;;{admin}", "admin", plain, false},
    {"a leading ';' tests nothing", ";{admin}", "admin", plain, false},
    {"'.' would be the script's own directory", ".", "site", plain, false},
    {"a relative directory would follow the current directory", "../admin", "admin", plain, false},
    {"the root directory holds everything", "/", "site", plain, true},
    {"eval()'d code of a script in the directory", "{admin}", "admin", eval_code, true},
    {"eval()'d code of a site script", "{admin}", "site", eval_code, false},
    {"a function created by a script in the directory", "{admin}", "admin", created_function, true},
    {"a function created by a site script", "{admin}", "site", created_function, false},
    {"code of a stream wrapper after chdir() into the directory", "{admin}", "site", stream_wrapper, false},
    {"code of a stream wrapper, even from the directory", "{admin}", "admin", stream_wrapper, false},
};

std::string expand(std::string s, const Tree &t) {
    const std::pair<std::string, std::string> names[] = {
        {"{root}", t.root}, {"{admin}", t.admin}, {"{site}", t.site}};
    for (const auto &[from, to] : names)
        for (size_t at; (at = s.find(from)) != std::string::npos;) s.replace(at, from.size(), to);
    return s;
}

// The script's body for a case: the guarded call made the way the case says, then what
// came of it.
std::string path_script(Kind kind, const std::string &chdir_to) {
    const std::string call = "$r = @quillbramble_cached_scripts();";
    std::string body;
    switch (kind) {
    case plain:
    case symlinked_file: body = call; break;
    case eval_code: body = "eval('" + call + "');"; break;
    case created_function:
        body = "$f = create_function('', 'return @quillbramble_cached_scripts();'); $r = $f();";
        break;
    case stream_wrapper:
        body = R"(class QbtCode {
    public $context; private $at = 0;
    private $code = '<?php $r = @quillbramble_cached_scripts();';
    function stream_open($path, $mode, $options, &$opened) { return true; }
    function stream_read($n) { $s = substr($this->code, $this->at, $n); $this->at += strlen($s); return $s; }
    function stream_eof() { return $this->at >= strlen($this->code); }
    function stream_stat() { return array(); }
    function url_stat() { return array(); }
    function stream_set_option($o, $a, $b) { return false; }
}
stream_wrapper_register('qbtcode', 'QbtCode');
chdir(')" + chdir_to + R"(');
include 'qbtcode://anything';)";
        break;
    }
    return "<?php\n" + body + "\n$e = error_get_last();\n"
           "if (is_array($r)) echo 'allowed';\n"
           "else echo $e && $e['message'] === \"" + kRefused + "\" ? 'refused' : 'neither';\n";
}

TEST(AdminAccess, PathCheckTable) {
    Tree t;
    for (const char *d : {"admin/tools", "admin-old"}) fs::create_directories(t.root + "/" + d);
    fs::create_directory_symlink(t.admin, t.root + "/adminlink");
    int n = 0;
    for (const auto &c : kPathCases) {
        std::string name = "/check" + std::to_string(++n) + ".php";
        std::string dir = t.root + "/" + c.dir;
        std::string body = path_script(c.kind, t.admin);
        std::string script = dir + name;
        if (c.kind == symlinked_file) {
            put(t.site + name, body);
            fs::create_symlink(t.site + name, script);
        } else {
            put(script, body);
        }
        std::string setting = expand(c.setting, t);
        qbt::ProcessResult r =
            qbt::cgi_run(t.ini("quillbramble.allowed_admin_path=\"" + setting + "\"\n"), script);
        EXPECT_EQ(r.out, c.allowed ? "allowed" : "refused")
            << c.what << "\n  setting " << setting << "\n  script " << script << "\n" << r.err;
    }
}

// ---- the request's main script ------------------------------------------------------

// How the page reaches the helper of the case, whose function makes the guarded call.
enum Route { included, at_shutdown, prepended, linked_page };

struct MainCase {
    const char *what;
    const char *page_dir, *helper_dir;   // below the tree
    Route route;
    const char *function;
    bool allowed;
};

const MainCase kMainCases[] = {
    {"a site page includes a helper of the directory", "site", "admin", included, "quillbramble_clear", false},
    {"the same helper asked for the status report", "site", "admin", included, "quillbramble_info", false},
    {"a page of the directory includes the helper", "admin", "admin", included, "quillbramble_clear", true},
    {"a page of the directory includes a site helper", "admin", "site", included, "quillbramble_clear", false},
    {"the helper's function as a site page's shutdown function", "site", "admin", at_shutdown, "quillbramble_clear", false},
    // after the scripts have ended the request has no main script left to check
    {"the helper's function as the directory page's shutdown function", "admin", "admin", at_shutdown, "quillbramble_clear", false},
    {"the helper as a site page's auto_prepend_file", "site", "admin", prepended, "quillbramble_clear", false},
    {"the page is a link in the directory to a site script", "admin", "admin", linked_page, "quillbramble_clear", false},
};

// Both scripts must lie inside: the one whose code calls and the request's main script.
TEST(AdminAccess, TheRequestsMainScriptMustLieInsideToo) {
    Tree t;
    int n = 0;
    for (const auto &c : kMainCases) {
        std::string id = std::to_string(++n);
        std::string helper = put(t.root + "/" + c.helper_dir + "/helper" + id + ".php",
                                 "<?php function qbt_call($f) {\n"
                                 "    $r = @$f(); $e = error_get_last();\n"
                                 "    echo $e && $e['message'] === \"" + kRefused + "\" ? 'refused' : 'allowed', \"\\n\";\n"
                                 "}\n");
        std::string call = "include '" + helper + "'; ";
        call += c.route == at_shutdown ? std::string("register_shutdown_function('qbt_call', '") + c.function + "');"
                                       : std::string("qbt_call('") + c.function + "');";
        std::string page = t.root + "/" + c.page_dir + "/page" + id + ".php", extra;
        if (c.route == prepended) {
            extra = "auto_prepend_file=\"" + put(t.root + "/" + c.helper_dir + "/prepend" + id + ".php",
                                                 "<?php " + call) + "\"\n";
            put(page, "<?php\n");
        } else if (c.route == linked_page) {
            fs::create_symlink(put(t.site + "/page" + id + ".php", "<?php " + call), page);
        } else {
            put(page, "<?php " + call);
        }
        std::string marker = put(t.cache + "/quillbramble-main-marker", "x");
        qbt::ProcessResult r = qbt::cgi_run(t.ini(extra), page);
        EXPECT_EQ(r.out, c.allowed ? "allowed\n" : "refused\n") << c.what << "\n" << r.err;
        if (std::string(c.function) == "quillbramble_clear")
            EXPECT_EQ(fs::exists(marker), !c.allowed) << c.what << ": the clear's deletions";
    }
}

// The control panel runs only as the page itself. Included by a site page that buffers
// its output away, it does nothing and says so, and its helpers called from there are
// refused, also when the page has made $_SERVER name the panel.
TEST(AdminPanel, RefusesToRunIncluded) {
    Tree t;
    std::string panel = put(t.admin + "/index.php",
                            qbt::read_file(std::string(QB_SOURCE_DIR) + "/admin/index.php"));
    std::string marker = put(t.cache + "/quillbramble-panel-marker", "x");
    Worker w;
    ASSERT_TRUE(w.start(t.ini()));
    std::string own = w.get(panel, "view=json");
    EXPECT_NE(own.find("\"info\":{\"version\""), std::string::npos) << own;
    EXPECT_NE(own.find("\"refusals\":[]"), std::string::npos) << own;
    const std::string prelude[] = {"", "$_SERVER['SCRIPT_FILENAME'] = '" + panel + "'; "};
    int n = 0;
    for (const std::string &before : prelude) {
        std::string page = put(t.site + "/includes-panel" + std::to_string(++n) + ".php",
                               "<?php " + before + "ob_start(); $r = include '" + panel + "';\n"
                               "$out = ob_get_clean(); echo var_export($r, true), \"\\n\", $out;\n"
                               "list($res, $warnings) = qb_call('quillbramble_clear'); echo implode(' ', $warnings);\n");
        EXPECT_EQ(w.get(page, "view=json"),
                  "false\nRefused: the Quillbramble control panel runs only as the page itself, not "
                  "included by another script.\n" + kRefused)
            << before;
        EXPECT_TRUE(fs::exists(marker)) << before << ": nothing cleared";
    }
    w.stop();
}

// The panel warns when the largest free block is smaller than a typical cached script: a
// segment of 1 MiB filled with scripts of some 50 KB until no more fit, and no longer
// after a clear. What it reports agrees with the functions it reads.
TEST(AdminPanel, WarnsWhenATypicalScriptNoLongerFits) {
    Tree t;
    std::string panel = put(t.admin + "/index.php",
                            qbt::read_file(std::string(QB_SOURCE_DIR) + "/admin/index.php"));
    std::string clear = put(t.admin + "/clear.php", "<?php quillbramble_clear();");
    Worker w;
    ASSERT_TRUE(w.start(t.ini("quillbramble.shm_size=1\n")));
    auto warned = [&](const std::string &json) { return json.find("\"warnings\":[{\"kind\":\"memory\"") != std::string::npos; };
    std::string fresh = w.get(panel, "view=json");
    EXPECT_NE(fresh.find("\"warnings\":[]"), std::string::npos) << fresh;
    for (int i = 0; i < 30; i++) {
        std::string page = put(t.site + "/big" + std::to_string(i) + ".php",
                               "<?php $s = '" + std::string(50000 + i * 8, 'a' + i % 26) + "'; echo strlen($s);");
        EXPECT_EQ(w.get(page), std::to_string(50000 + i * 8));
    }
    std::string full = w.get(panel, "view=json");
    EXPECT_TRUE(warned(full)) << full;
    std::string report = put(t.admin + "/largest.php",
                             "<?php $m = quillbramble_memory(); $s = array();\n"
                             "foreach (quillbramble_cached_scripts() as $e) $s[] = $e['size']; sort($s);\n"
                             "echo $m['largestFree'] < $s[(int)ceil(0.9 * count($s)) - 1] ? 'too small' : 'room', ' ', count($s) < 30 ? 'full' : 'not full';");
    EXPECT_EQ(w.get(report), "too small full");
    w.get(clear);
    std::string cleared = w.get(panel, "view=json");
    EXPECT_NE(cleared.find("\"warnings\":[]"), std::string::npos) << cleared;
}

// ---- clearing -------------------------------------------------------------------------

std::set<std::string> files_below(const std::string &dir) {
    std::set<std::string> out;
    for (const auto &e : fs::recursive_directory_iterator(dir))
        if (!e.is_directory()) out.insert(e.path().string().substr(dir.size() + 1));
    return out;
}

struct DiskLayout {
    std::set<std::string> deleted, kept;
};

// What a clear sees in the disk cache directory: names beginning with "quillbramble" at
// the top and inside directories so named; nothing inside other directories, such as the
// hexadecimal ones that hold the cache files.
DiskLayout make_disk_layout(const std::string &cache) {
    DiskLayout l;
    l.deleted = {"quillbramble-a", "quillbramble.txt", "quillbramble-dir/quillbramble-inner",
                 "quillbramble-dir/quillbramble-sub/quillbramble-deep"};
    l.kept = {"other.txt", "Quillbramble-capital", "xquillbramble",
              "quillbramble-dir/keep.txt", "other-dir/quillbramble-x",
              "3/f//quillbramble-3f0123456789abcdef0123456789abcd"};
    for (const auto &f : l.deleted) put(cache + "/" + f, "x");
    for (const auto &f : l.kept) put(cache + "/" + f, "x");
    // the doubled slash of the cache file names is no file of its own
    l.kept.erase("3/f//quillbramble-3f0123456789abcdef0123456789abcd");
    l.kept.insert("3/f/quillbramble-3f0123456789abcdef0123456789abcd");
    return l;
}

TEST(AdminClear, DeletesOnlyTheDescribedDiskFiles) {
    struct Case {
        const char *what;
        std::string extra;
        bool admin;      // run from the administration directory
        bool deletes;
    } cases[] = {
        {"from the administration directory", "", true, true},
        {"with shm_only on", "quillbramble.shm_only=1\n", true, false},
        {"refused", "", false, false},
    };
    for (const auto &c : cases) {
        Tree t;
        fs::remove_all(t.cache);
        fs::create_directories(t.cache);
        DiskLayout l = make_disk_layout(t.cache);
        std::string script = put((c.admin ? t.admin : t.site) + "/clear.php",
                                 "<?php quillbramble_clear(); $i = quillbramble_info();\n"
                                 "echo $i['cachedScripts'], ' ', count(@quillbramble_cached_scripts());");
        qbt::ProcessResult r = qbt::cgi_run(t.ini(c.extra), script);
        EXPECT_EQ(r.exit_code, 0) << c.what << r.err;
        if (c.admin) EXPECT_EQ(r.out, "0 0") << c.what << ": the table is empty after a clear";
        std::set<std::string> want = l.kept;
        if (!c.deletes) want.insert(l.deleted.begin(), l.deleted.end());
        std::set<std::string> got = files_below(t.cache);
        for (const auto &f : want) EXPECT_TRUE(got.count(f)) << c.what << ": " << f << " kept";
        if (c.deletes)
            for (const auto &f : l.deleted) EXPECT_FALSE(got.count(f)) << c.what << ": " << f << " deleted";
        for (const char *d : {"quillbramble-dir", "quillbramble-dir/quillbramble-sub", "other-dir"})
            EXPECT_TRUE(fs::is_directory(t.cache + "/" + d)) << c.what << ": directories stay: " << d;
        EXPECT_EQ(r.err.find("Can't delete"), std::string::npos) << c.what << r.err;
    }
}

// Makes entries of `dir` impossible to delete: the immutable flag for root, who may delete
// anything else, read-only permissions for anyone else. Returns the errno that deleting a
// file in it now gives, or 0 when it could not be protected.
int protect_dir(const std::string &dir) {
    std::string probe = put(dir + "/probe", "x");
    if (geteuid() == 0) {
        int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
        int flags = 0;
        if (fd < 0 || ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) {
            if (fd >= 0) close(fd);
            return 0;
        }
        flags |= FS_IMMUTABLE_FL;
        int rc = ioctl(fd, FS_IOC_SETFLAGS, &flags);
        close(fd);
        if (rc != 0) return 0;
    } else {
        chmod(dir.c_str(), 0555);
    }
    if (unlink(probe.c_str()) == 0) return 0;
    return errno;
}

void unprotect_dir(const std::string &dir) {
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    int flags = 0;
    if (fd >= 0 && ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_IMMUTABLE_FL)) {
        flags &= ~FS_IMMUTABLE_FL;
        ioctl(fd, FS_IOC_SETFLAGS, &flags);
    }
    if (fd >= 0) close(fd);
    chmod(dir.c_str(), 0755);
}

TEST(AdminClear, FileThatCannotBeDeletedIsReportedAndTheRestGoes) {
    Tree t;
    DiskLayout l = make_disk_layout(t.cache);
    std::string stuck_dir = t.cache + "/quillbramble-ro";
    std::string stuck = put(stuck_dir + "/quillbramble-stuck", "x");
    int err = protect_dir(stuck_dir);
    if (err == 0) {
        unprotect_dir(stuck_dir);
        GTEST_SKIP() << "no way here to make a file undeletable";
    }
    std::string script = put(t.admin + "/clear.php", "<?php quillbramble_clear();");
    qbt::ProcessResult r = qbt::cgi_run(t.ini(), script);
    unprotect_dir(stuck_dir);
    EXPECT_NE(r.err.find("[Quillbramble] Can't delete file " + stuck + ": error " +
                         std::to_string(err) + "\n"),
              std::string::npos)
        << r.err;
    EXPECT_TRUE(fs::exists(stuck));
    std::set<std::string> got = files_below(t.cache);
    for (const auto &f : l.deleted) EXPECT_FALSE(got.count(f)) << f << " deleted all the same";
}

// ---- listings, clear and purge in running requests -----------------------------------

const char kEntryKeys[] = R"(function qbt_rows($rows) {
    foreach ($rows as $i => $row) {
        echo $i, ':';
        foreach ($row as $k => $v) echo ' ', $k, '=', gettype($v);
        echo "\n";
    }
}
)";

TEST(AdminListings, RowsHaveTheirKeysInOrder) {
    Tree t;
    std::string lib = put(t.site + "/lib.php", "<?php echo 'lib';");
    std::string list = put(t.admin + "/list.php", std::string("<?php\n") + kEntryKeys +
        "if (isset($_GET['store'])) exit;\n"
        "qbt_rows(quillbramble_cached_scripts());\n"
        "foreach (quillbramble_cached_scripts() as $row) if ($row['file'] === '" + lib + "')\n"
        "    echo 'lib ', $row['mtime'] === filemtime('" + lib + "') ? 'mtime' : 'other mtime', ' ',\n"
        "        $row['reloads'], ' ', $row['usecount'], ' ', $row['size'] > filesize('" + lib + "') ? 'size' : 'small', \"\\n\";\n"
        "quillbramble_clear();\n"
        "qbt_rows(quillbramble_removed_scripts());\n");
    Worker w;
    ASSERT_TRUE(w.start(t.ini("quillbramble.shm_only=1\n")));
    EXPECT_EQ(w.get(lib), "lib");
    // A request runs the copy it compiled when it stores a script; only a request served
    // from the cache uses the entry.
    EXPECT_EQ(w.get(list, "store=1"), "");
    std::string out = w.get(list);
    w.stop();
    // lib.php, which no request uses now, and list.php, which runs from the cache
    const std::string cached_row =
        ": file=string mtime=integer ts=integer ttl=integer size=integer reloads=integer "
        "usecount=integer hits=integer\n";
    const std::string removed_row =
        ": file=string mtime=integer size=integer reloads=integer usecount=integer hits=integer\n";
    EXPECT_EQ(out, "0" + cached_row + "1" + cached_row + "lib mtime 1 0 size\n" + "0" + removed_row)
        << "the running script alone goes to the removed list";
}

// Stops a worker and joins the thread that waits for its reply, on every way out.
struct Background {
    qbt::FcgiWorker &worker;
    std::thread thread;
    ~Background() {
        worker.kill9();
        if (thread.joinable()) thread.join();
    }
};

// A clear moves the entries that requests are using to the removed list. A purge frees
// those whose users died and keeps those of requests still running, its own included;
// the end of a request gives its entries back, which frees them once removed.
TEST(AdminPurge, FreesEntriesOfDeadRequestsOnly) {
    Tree t;
    std::string ini = t.ini("quillbramble.shm_only=1\n");
    std::string slow = put(t.site + "/slow.php",
                           "<?php echo 'started'; if (isset($_GET['store'])) exit; flush(); sleep(60);");
    std::string state = put(t.admin + "/state.php", std::string("<?php\n") +
        "function qbt_files($rows) { $f = array(); foreach ($rows as $r) $f[] = basename($r['file']) . '/' . $r['usecount']; sort($f); return implode(',', $f); }\n"
        "$op = isset($_GET['op']) ? $_GET['op'] : '';\n"
        "if (strpos($op, 'clear') !== false) quillbramble_clear();\n"
        "if (strpos($op, 'purge') !== false) quillbramble_purge();\n"
        "$i = quillbramble_info();\n"
        "echo 'cached=', qbt_files(quillbramble_cached_scripts()), ' removed=', qbt_files(quillbramble_removed_scripts()),\n"
        "    ' counts=', $i['cachedScripts'], '/', $i['removedScripts'];\n");
    Worker a, b;
    ASSERT_TRUE(a.start(ini));
    ASSERT_TRUE(b.start(ini));
    // Stored first, so that the requests below run them from the cache, holding a use each;
    // a request that stores a script runs its own compiled copy.
    EXPECT_EQ(b.get(slow, "store=1"), "started");
    EXPECT_EQ(a.get(state), "cached=slow.php/0,state.php/0 removed= counts=2/0");
    std::string slow_out, slow_err;
    {
        Background runner{b, std::thread([&] { b.request(slow, slow_out, slow_err); })};
        std::string seen;
        for (int i = 0; i < 250 && seen.find("slow.php/1") == std::string::npos; i++) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            seen = a.get(state);
        }
        ASSERT_EQ(seen, "cached=slow.php/1,state.php/1 removed= counts=2/0") << "slow.php runs in b";

        // both stay: b still runs slow.php, and this very request runs state.php
        EXPECT_EQ(a.get(state, "op=clear,purge"), "cached= removed=slow.php/1,state.php/1 counts=0/2");
        // state.php went with the request that used it; stored again by this one
        EXPECT_EQ(a.get(state), "cached=state.php/0 removed=slow.php/1 counts=1/1");
    }   // b is killed in the middle of slow.php: its use is never given back
    EXPECT_EQ(a.get(state), "cached=state.php/1 removed=slow.php/1 counts=1/1")
        << "the dead request's entry waits for a purge";
    EXPECT_EQ(a.get(state, "op=purge"), "cached=state.php/1 removed= counts=1/0");
    a.stop();
}

// ---- phpinfo() ------------------------------------------------------------------------

struct Row {
    std::string label, value;
};

std::string html_section(const std::vector<Row> &rows) {
    std::string s = "<h2><a name=\"module_Quillbramble\">Quillbramble</a></h2>\n"
                    "<table border=\"0\" cellpadding=\"3\" width=\"600\">\n"
                    "<tr class=\"h\"><th>Quillbramble support</th><th>enabled</th></tr>\n";
    for (const Row &r : rows)
        s += "<tr><td class=\"e\">" + r.label + " </td><td class=\"v\">" + r.value + " </td></tr>\n";
    return s + "</table><br />\n<table border=\"0\" cellpadding=\"3\" width=\"600\">\n"
               "<tr class=\"h\"><th>Directive</th><th>Local Value</th><th>Master Value</th></tr>\n";
}

std::string text_section(const std::vector<Row> &rows) {
    std::string s = "\nQuillbramble\n\nQuillbramble support => enabled\n";
    for (const Row &r : rows) s += r.label + " => " + r.value + "\n";
    return s + "\nDirective => Local Value => Master Value\n";
}

std::string cut_from(const std::string &out, const std::string &start, size_t length) {
    size_t at = out.find(start);
    return at == std::string::npos ? "<no section>" : out.substr(at, length);
}

// php-cgi prints the page as HTML.
TEST(AdminPhpInfo, HtmlSectionUnderCgi) {
    Tree t;
    std::string script = put(t.site + "/nocache-phpinfo.php", "<?php phpinfo(INFO_MODULES);");
    const std::string nocache = "quillbramble.filter=\"!*nocache*\"\n";
    struct Case {
        const char *what;
        std::string extra;
        const char *caching, *optimizer, *check_mtime;
    } cases[] = {
        {"fresh cache", nocache, "true", "true", "true"},
        {"caching off in the configuration", nocache + "quillbramble.enable=0\n", "false", "true", "true"},
        {"optimizer and check off", nocache + "quillbramble.optimizer=0\nquillbramble.check_mtime=0\n",
         "true", "false", "false"},
    };
    for (const auto &c : cases) {
        qbt::ProcessResult r = qbt::cgi_run(t.ini(c.extra), script);
        std::string want = html_section({{"Version", "1.0-dev"},
                                         {"Caching Enabled", c.caching},
                                         {"Optimizer Enabled", c.optimizer},
                                         {"Check mtime Enabled", c.check_mtime},
                                         {"Memory Size", "33,554,392 Bytes"},
                                         {"Memory Available", "33,532,104 Bytes"},
                                         {"Memory Allocated", "22,288 Bytes"},
                                         {"Cached Scripts", "0"},
                                         {"Removed Scripts", "0"}});
        std::string got = cut_from(r.out, "<h2><a name=\"module_Quillbramble\">", want.size());
        EXPECT_EQ(got, want) << c.what << "\n" << r.err;
        EXPECT_NE(r.out.find("<tr><td class=\"e\">quillbramble.allowed_admin_path</td><td class=\"v\">" +
                             t.admin + "</td>"),
                  std::string::npos)
            << c.what << ": the settings follow";
    }
}

// After scripts were cached the rows carry the same figures as the status report, each
// count of bytes grouped by threes.
TEST(AdminPhpInfo, FiguresAgreeWithTheStatusReport) {
    Tree t;
    put(t.admin + "/lib.php", "<?php $x = '" + std::string(5000, 'x') + "';");
    std::string script = put(t.admin + "/figures.php", R"(<?php
include 'lib.php';
$i = quillbramble_info();
ob_start(); phpinfo(INFO_MODULES); $page = ob_get_clean();
foreach (array('Memory Size' => 'memorySize', 'Memory Available' => 'memoryAvailable',
               'Memory Allocated' => 'memoryAllocated') as $label => $key)
    echo strpos($page, "<td class=\"e\">$label </td><td class=\"v\">" . number_format($i[$key]) . " Bytes </td>") !== false ? 'same' : 'differs', ' ';
foreach (array('Cached Scripts' => 'cachedScripts', 'Removed Scripts' => 'removedScripts') as $label => $key)
    echo strpos($page, "<td class=\"e\">$label </td><td class=\"v\">" . $i[$key] . " </td>") !== false ? 'same' : 'differs', ' ';
echo $i['memoryAllocated'] > 22288 + 5000 ? 'grown' : 'small', ' ', $i['cachedScripts'];
)");
    qbt::ProcessResult r = qbt::cgi_run(t.ini(), script);
    EXPECT_EQ(r.out, "same same same same same grown 2") << r.err;
}

// The CLI prints the page as text; it has no cache, so the section ends after the switches.
TEST(AdminPhpInfo, TextSectionWithoutCacheUnderCli) {
    Tree t;
    std::string script = put(t.site + "/phpinfo.php", "<?php phpinfo(INFO_MODULES);");
    qbt::ProcessResult r = qbt::run({qbt::php_cli(), "-c", t.ini(), script});
    std::string want = text_section({{"Version", "1.0-dev"},
                                     {"Caching Enabled", "false"},
                                     {"Optimizer Enabled", "false"},
                                     {"Check mtime Enabled", "false"}});
    EXPECT_EQ(cut_from(r.out, "\nQuillbramble\n", want.size()), want) << r.err;
    EXPECT_NE(r.out.find("quillbramble.allowed_admin_path => " + t.admin + " => " + t.admin + "\n"),
              std::string::npos);
}

// ---- without a cache: the CLI -------------------------------------------------------

// Every function exists; all answer NULL silently, without reading their arguments,
// except the purge, whose access check comes first.
TEST(AdminCli, FunctionsOfAProcessWithoutCache) {
    Tree t;
    std::string names;
    for (const char *f : kFunctions) names += std::string("'") + f + "', ";
    const std::string body = "<?php\n"
        "foreach (array(" + names + ") as $f) echo function_exists($f) ? 'y' : 'n';\n"
        "echo \"\\n\"; var_dump(quillbramble_info(), quillbramble_cached_scripts(), quillbramble_removed_scripts(),\n"
        "quillbramble_history(), quillbramble_memory(), quillbramble_drop_script('x'));\n"
        "var_dump(quillbramble_caching(), quillbramble_optimizer('x', 'y'), quillbramble_check_mtime(array()));\n"
        "var_dump(quillbramble_clear(), quillbramble_clean());\n"
        "var_dump(quillbramble_purge());\n";
    std::string marker = put(t.cache + "/quillbramble-cli", "x");
    for (bool admin : {false, true}) {
        std::string script = put((admin ? t.admin : t.site) + "/cli.php", body);
        qbt::ProcessResult r = qbt::run({qbt::php_cli(), "-c", t.ini(), script});
        std::string want = "yyyyyyyyyyyy\n";
        for (int i = 0; i < 11; i++) want += "NULL\n";
        if (!admin) want += warning(script, 7);
        want += "NULL\n";
        EXPECT_EQ(r.out, want) << (admin ? "administration script" : "site script") << "\n" << r.err;
    }
    EXPECT_TRUE(fs::exists(marker)) << "no cache, nothing cleared";
}

// ---- the logos ------------------------------------------------------------------------

// The identifier that the status report gives serves the GIF, and the text logo is
// served under its own.
TEST(AdminLogo, ServedUnderTheReportedIdentifier) {
    Tree t;
    std::string script = put(t.admin + "/logo.php", "<?php $i = quillbramble_info(); echo $i['logo'];");
    Worker w;
    ASSERT_TRUE(w.start(t.ini()));
    std::string id = w.get(script);
    EXPECT_EQ(id, kLogoGifId);
    std::string out, err;
    ASSERT_TRUE(w.request(script, out, err, "=" + id));
    std::string gif = qbt::read_file(std::string(QB_SOURCE_DIR) + "/src/admin/logo.gif");
    ASSERT_GE(gif.size(), 10u);
    EXPECT_EQ(gif.substr(0, 6), "GIF89a");
    EXPECT_EQ((unsigned char)gif[6] | ((unsigned char)gif[7] << 8), 88);
    EXPECT_EQ((unsigned char)gif[8] | ((unsigned char)gif[9] << 8), 31);
    EXPECT_NE(out.find("Content-Type: image/gif\r\n"), std::string::npos) << out.substr(0, 200);
    size_t body = out.find("\r\n\r\n");
    ASSERT_NE(body, std::string::npos);
    EXPECT_TRUE(out.substr(body + 4) == gif) << "the GIF of src/admin/logo.gif";

    ASSERT_TRUE(w.request(script, out, err, "=" + kLogoTextId));
    EXPECT_NE(out.find("Content-Type: text/plain\r\n"), std::string::npos);
    body = out.find("\r\n\r\n");
    ASSERT_NE(body, std::string::npos);
    EXPECT_EQ(out.substr(body + 4), std::string("Quillbramble 1.0-dev (PHP 5.4.9)\0", 33));
    w.stop();
}

}  // namespace
