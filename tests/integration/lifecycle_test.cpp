// Loading and the life of the extension inside real php-cgi processes: both ways of
// loading and both at once, the place at the head of the Zend extension list, other
// optimizers switched off, the version check, which SAPIs get the cache, the settings that
// are refused or read specially, and what a request leaves behind.
#include <algorithm>
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <dirent.h>
#include <ftw.h>
#include <sys/stat.h>

#include "engine.h"
#include "process.h"

namespace {

const std::string kExt = QB_EXTENSION_PATH;
const std::string kTestExt = std::string(QB_TEST_EXT_DIR) + "/qbtest.so";
const std::string kOptimizer = std::string(QB_TEST_EXT_DIR) + "/qbtest_zend_optimizer.so";
const std::string kManager = std::string(QB_TEST_EXT_DIR) + "/qbtest_zend_manager.so";

std::string probe_script() {
    return qbt::scratch_file("probe.php", R"(<?php
foreach (qbtest_zend_extensions() as $e) echo $e[0], '=', $e[1] ? 'handler' : 'none', ';';
echo "\n", extension_loaded('Quillbramble') ? 'module' : 'no module', "\n";
echo ini_get('quillbramble.enable') === false ? 'no settings' : 'settings', "\n";
echo qbtest_compile_hook(), "\n";
)");
}

// php.ini lines that load the extensions in the given order
std::string lines(std::initializer_list<std::string> l) {
    std::string s;
    for (auto &x : l) s += x + "\n";
    return s;
}

struct LoadCase {
    const char *what;
    std::string ini;
    std::string extensions;   // first line of the probe
};

TEST(Lifecycle, StandsFirstAndSilencesOtherOptimizersWhicheverWayLoaded) {
    const std::string mod = "extension=" + kExt, zend = "zend_extension=" + kExt;
    const std::string opt = "zend_extension=" + kOptimizer, man = "zend_extension=" + kManager;
    const LoadCase cases[] = {
        {"module only", lines({mod}), "Quillbramble=handler;"},
        {"zend_extension only", lines({zend}), "Quillbramble=handler;"},
        {"module, optimizer after", lines({mod, opt}), "Quillbramble=handler;Zend Optimizer=none;"},
        {"optimizer before, zend", lines({opt, zend}), "Quillbramble=handler;Zend Optimizer=none;"},
        {"zend, optimizer after", lines({zend, opt}), "Quillbramble=handler;Zend Optimizer=none;"},
        {"manager and optimizer around", lines({man, zend, opt}),
         "Quillbramble=handler;Zend Extension Manager=none;Zend Optimizer=none;"},
    };
    for (const auto &c : cases) {
        std::string ini = qbt::write_ini("extension=" + kTestExt + "\n" + c.ini, "");
        qbt::ProcessResult r = qbt::cgi_run(ini, probe_script());
        EXPECT_EQ(r.exit_code, 0) << c.what << ": " << r.err;
        EXPECT_EQ(r.out, c.extensions + "\nmodule\nsettings\nquillbramble_compile_file\n")
            << c.what << "\n" << r.err;
    }
}

// PHP ends a process whose start-up reports a core error itself, with status 254, before
// the extension's own exit(1) is reached.
TEST(Lifecycle, LoadedTwiceEndsTheProcess) {
    std::string ini = qbt::write_ini("extension=" + kTestExt, "both");
    qbt::ProcessResult r = qbt::cgi_run(ini, probe_script());
    EXPECT_EQ(r.signal, 0);
    EXPECT_NE(r.exit_code, 0);
    EXPECT_NE((r.out + r.err).find("[Quillbramble] Quillbramble 1.0-dev can not be loaded twice"),
              std::string::npos)
        << r.out << r.err;
    EXPECT_EQ(r.out.find("module\n"), std::string::npos) << "no script runs";
}

TEST(Lifecycle, AnotherPhpVersionLeavesTheExtensionInert) {
    std::string ini = qbt::write_ini("extension=" + kTestExt + "\nqbtest.php_version=5.4.10", "module");
    qbt::ProcessResult r = qbt::cgi_run(ini, probe_script());
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.err.find("[Quillbramble] This build of \"Quillbramble\" was compiled for PHP "
                         "version 5.4.9. Rebuild it for your PHP version (5.4.10) or download "
                         "precompiled binaries.\n"),
              std::string::npos)
        << r.err;
    // the module is there, but registered no settings and took no hook
    EXPECT_NE(r.out.find("\nmodule\nno settings\ncompile_file\n"), std::string::npos) << r.out;
}

TEST(Lifecycle, CommandLineHasFunctionsAndConstantsButNoCache) {
    std::string ini = qbt::write_ini("extension=" + kTestExt, "module");
    std::string script = qbt::scratch_file("cli.php", R"(<?php
echo PHP_SAPI, ' ', qbtest_compile_hook(), ' ', function_exists('quillbramble_info') ? 'functions' : '-',
  ' ', QUILLBRAMBLE_VERSION, ' ', QUILLBRAMBLE_SHM_AND_DISK, QUILLBRAMBLE_SHM, QUILLBRAMBLE_SHM_ONLY,
  QUILLBRAMBLE_DISK_ONLY, QUILLBRAMBLE_NONE, "\n";
)");
    qbt::ProcessResult cli = qbt::run({qbt::php_cli(), "-c", ini, script});
    EXPECT_EQ(cli.out, "cli compile_file functions 1.0-dev 01234\n") << cli.err;
    qbt::ProcessResult cgi = qbt::cgi_run(ini, script);
    EXPECT_EQ(cgi.out, "cgi-fcgi quillbramble_compile_file functions 1.0-dev 01234\n") << cgi.err;
}

TEST(Lifecycle, LogosAreRegistered) {
    std::string ini = qbt::write_ini("expose_php=1", "zend");
    std::string script = qbt::scratch_file("logo.php", "<?php echo 'page';");
    // PHP answers "?=<logo id>" with the logo instead of running the page
    qbt::FcgiWorker w;
    ASSERT_TRUE(w.start(ini));
    std::string text = w.get(script, "=PHPE8EDA1B6-806A-4851-B1C8-A6B4712F44FB");
    EXPECT_EQ(text, std::string("Quillbramble 1.0-dev (PHP 5.4.9)\0", 33));
    std::string gif = w.get(script, "=PHPE6F78DE9-13E4-4dee-8518-5FA2DACEA803");
    ASSERT_GE(gif.size(), 10u);
    EXPECT_EQ(gif.substr(0, 6), "GIF89a");
    EXPECT_EQ((unsigned char)gif[6] | ((unsigned char)gif[7] << 8), 88);
    EXPECT_EQ((unsigned char)gif[8] | ((unsigned char)gif[9] << 8), 31);
    EXPECT_EQ(w.get(script), "page");
    w.stop();
}

// The crash handler goes in at the first request and stays for the process's life (it
// reports only while a request runs): no request pays for installing it again.
TEST(Lifecycle, TheCrashHandlerStaysFromTheFirstRequestOn) {
    std::string ini = qbt::write_ini("extension=" + kTestExt, "module");
    std::string script = qbt::scratch_file("signals.php",
        "<?php echo qbtest_signal_handlers(), '|', qbtest_last_shutdown_handlers();");
    qbt::FcgiWorker w;
    ASSERT_TRUE(w.start(ini));
    std::string first = w.get(script), second = w.get(script);
    const std::string during = "in quillbramble.so,in quillbramble.so,in quillbramble.so,in quillbramble.so";
    EXPECT_EQ(first.substr(0, first.find('|')), during);
    // at the end of the first request they are still the crash handler
    EXPECT_EQ(second, during + "|" + during);
    w.stop();
}

int g_cache_files;
int count_cache_file(const char *path, const struct stat *, int type, struct FTW *) {
    if (type == FTW_F && std::string(path).find("quillbramble-") != std::string::npos) g_cache_files++;
    return 0;
}
int count_cache_files(const std::string &dir) {
    g_cache_files = 0;
    nftw(dir.c_str(), count_cache_file, 8, FTW_PHYS);
    return g_cache_files;
}

// The names in `dir`, sorted.
std::vector<std::string> entries_of(const std::string &dir) {
    std::vector<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d))
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

struct DirCase {
    const char *value;
    bool disk_used;
};

TEST(Lifecycle, ShmOnlyDecidesWhetherRequestsUseTheCacheDirectory) {
    // quoted, so that PHP's ini parser hands the text over as written (it turns a bare
    // On or true into "1")
    const DirCase cases[] = {{"\"0\"", true},    {"\"On\"", false},  {"\"ON\"", false},
                             {"\"1\"", false},   {"\"true\"", true}, {"\"onx\"", true},
                             {"\"256\"", true},  {"\"257\"", false}, {"On", false}};
    int n = 0;
    for (const auto &c : cases) {
        std::string dir = qbt::scratch_dir() + "/cache" + std::to_string(++n);
        mkdir(dir.c_str(), 0700);
        std::string ini = qbt::write_ini(
            "quillbramble.cache_dir=" + dir + "\nquillbramble.shm_only=" + c.value, "module");
        qbt::ProcessResult r = qbt::cgi_run(ini, qbt::scratch_file("empty.php", "<?php "));
        EXPECT_EQ(r.exit_code, 0) << r.err;
        // the script's file and the two hash directories it lies in, or nothing at all
        EXPECT_EQ(count_cache_files(dir), c.disk_used ? 1 : 0) << "shm_only=" << c.value;
        EXPECT_EQ(entries_of(dir).size(), c.disk_used ? 1u : 0u) << "shm_only=" << c.value;
    }
}

// A hash directory is made when a file of the process needs it, not for every one of the
// 272 at the start; a store that finds its directory taken away makes it again and stores
// all the same.
TEST(Lifecycle, CacheDirectoriesAreMadeWhenAFileNeedsThemAndAgainWhenGone) {
    std::string dir = qbt::scratch_dir() + "/tree";
    mkdir(dir.c_str(), 0700);
    std::string ini = qbt::write_ini("quillbramble.cache_dir=" + dir, "module");
    std::string a = qbt::scratch_file("tree_a.php", "<?php echo 'a';");
    std::string b = qbt::scratch_file("tree_b.php", "<?php echo 'b';");
    qbt::FcgiWorker w;
    ASSERT_TRUE(w.start(ini));
    EXPECT_EQ(w.get(a), "a");
    EXPECT_EQ(count_cache_files(dir), 1);
    EXPECT_EQ(entries_of(dir).size(), 1u) << "only the directories of a's file";
    ASSERT_EQ(system(("rm -rf '" + dir + "'/*").c_str()), 0);
    EXPECT_EQ(w.get(a), "a");   // a hit in the segment: no store, and no directory made
    EXPECT_TRUE(entries_of(dir).empty());
    EXPECT_EQ(w.get(b), "b");   // a miss: its store makes its directories again
    EXPECT_EQ(count_cache_files(dir), 1);
    EXPECT_EQ(entries_of(dir).size(), 1u);
    w.stop();
}

TEST(Lifecycle, ShmSizeBeyondThirtyTwoBitsIsRefused) {
    std::string script = qbt::scratch_file("size.php", "<?php $i = quillbramble_info(); echo $i['memorySize'];");
    struct { const char *value; const char *size; bool warned; } cases[] = {
        {"0", "33554392", false}, {"4096", "33554392", true}, {"-1", "33554392", true},
    };
    for (const auto &c : cases) {
        std::string ini = qbt::write_ini(std::string("quillbramble.shm_size=") + c.value +
                                         "\nquillbramble.allowed_admin_path=" + qbt::scratch_dir(),
                                         "module");
        qbt::ProcessResult r = qbt::cgi_run(ini, script);
        EXPECT_NE(r.out.find(c.size), std::string::npos) << c.value << ": " << r.out << r.err;
        EXPECT_EQ((r.out + r.err).find("is out of range (0 to 4095 MiB)") != std::string::npos, c.warned)
            << c.value << ": " << r.out << r.err;
    }
}

// Where this process has the segment (its line of /proc/self/maps), whether the cache is
// on, and a page that PHP must get right with or without it.
const char kBaseProbe[] = R"(<?php
echo "cache=", is_array(quillbramble_info()) ? 'on' : 'off', "\n";
foreach (file('/proc/self/maps') as $l)
    if (strpos($l, '/dev/shm/') !== false && strpos($l, 'quillbramble') !== false) echo "segment=0x", substr($l, 0, strpos($l, '-')), "\n";
function six_times($x) { return 6 * $x; }
class Answer { const N = 7; static function get() { return six_times(self::N); } }
echo "answer=", Answer::get(), "\n";
)";

std::string field_of(const std::string &out, const std::string &key) {
    size_t at = out.find(key + "=");
    if (at == std::string::npos) return "";
    at += key.size() + 1;
    return out.substr(at, out.find('\n', at) - at);
}

TEST(Lifecycle, ShmBaseChoosesTheCreatorsAddressAndBadValuesAreRefused) {
    struct {
        const char *ini, *env, *segment, *err;   // err: part of the one line on stderr
    } cases[] = {
        {"", "", "0x40000000", ""},
        {"quillbramble.shm_base=0", "", "0x40000000", ""},
        {"quillbramble.shm_base=0x50000000", "", "0x50000000", ""},
        {"quillbramble.shm_base=1610612736", "", "0x60000000", ""},
        {"quillbramble.shm_base=0x40000800", "", "0x40000000",
         "[Quillbramble] quillbramble.shm_base=0x40000800 is not an address on a 4 KiB boundary "
         "(hex such as 0x30000000, or decimal); using the built-in choice"},
        {"quillbramble.shm_base=high", "", "0x40000000", "quillbramble.shm_base=high is not an address"},
        {"quillbramble.shm_base=0x1g000000", "", "0x40000000", "quillbramble.shm_base=0x1g000000 is not an address"},
        {"quillbramble.shm_base=0x100000000", "", "0x40000000", "quillbramble.shm_base=0x100000000 is not an address"},
        // the creator's own memory in the way: no other candidate on Linux, so no cache
        {"", "QBTEST_RESERVE=0x41000000", "",
         "Quillbramble: cannot create the shared cache: cannot map 33554432 bytes at 0x40000000: "
         "0x41000000-0x41010000 (anonymous) is mapped there; this process runs without it\n"},
    };
    std::string script = qbt::scratch_file("base.php", kBaseProbe);
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.ini) + " " + c.env);
        std::string ini = qbt::write_ini("extension=" + kTestExt + "\nlog_errors=1\ndisplay_errors=0\n"
                                         "quillbramble.debug=0\nquillbramble.shm_only=1\n" +
                                         c.ini + "\nquillbramble.allowed_admin_path=" + qbt::scratch_dir(),
                                         "module");
        std::vector<std::string> env;
        if (*c.env) env.push_back(c.env);
        qbt::ProcessResult r = qbt::cgi_run(ini, script, env);
        EXPECT_EQ(field_of(r.out, "answer"), "42") << r.out << r.err;
        EXPECT_EQ(field_of(r.out, "cache"), *c.segment ? "on" : "off") << r.err;
        EXPECT_EQ(field_of(r.out, "segment"), c.segment) << r.out;
        if (!*c.err) {
            EXPECT_EQ(r.err, "");
            continue;
        }
        size_t at = r.err.find(c.err);
        EXPECT_NE(at, std::string::npos) << r.err;
        EXPECT_EQ(r.err.find(c.err, at + 1), std::string::npos) << "said twice: " << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
}

// A process whose own memory is where the others have the segment says so once, leaves the
// segment to them, and serves its pages compiled by PHP.
TEST(Lifecycle, AProcessWithItsOwnMemoryAtTheBaseRunsWithoutTheCache) {
    std::string ini = qbt::write_ini("extension=" + kTestExt + "\nquillbramble.debug=0\nquillbramble.shm_only=1\n"
                                     "quillbramble.allowed_admin_path=" + qbt::scratch_dir(), "module");
    std::string script = qbt::scratch_file("taken.php", kBaseProbe);
    std::string hits = qbt::scratch_file("hits.php", R"(<?php
foreach (quillbramble_cached_scripts() as $s) if (basename($s['file']) == 'taken.php') echo $s['hits'];)");
    qbt::FcgiWorker holder;
    ASSERT_TRUE(holder.start(ini));
    EXPECT_EQ(field_of(holder.get(script), "segment"), "0x40000000");
    qbt::ProcessResult r = qbt::cgi_run(ini, script, {"QBTEST_RESERVE=0x40000000"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(field_of(r.out, "answer"), "42") << r.out;
    EXPECT_EQ(field_of(r.out, "cache"), "off");
    EXPECT_EQ(r.err, "Quillbramble: cannot attach the shared cache: it is at 0x40000000 in the "
                     "other processes, and here 0x40000000-0x40010000 (anonymous) is mapped there; "
                     "this process runs without it\n");
    // the holder's segment is untouched and still serves its image
    qbt::ProcessResult after = qbt::cgi_run(ini, script);
    EXPECT_EQ(field_of(after.out, "cache"), "on") << after.err;
    EXPECT_EQ(holder.get(hits), "1") << "the second process did not hit the holder's image";
    holder.stop();
}

// A request that dies of SIGSEGV writes the report (a bracket and the time, then the
// place), and the process still ends by that signal.
TEST(Lifecycle, ACrashedRequestIsReportedAndEndsByItsSignal) {
    std::string ini = qbt::write_ini("extension=" + kTestExt + "\nquillbramble.shm_only=1\nquillbramble.debug=0", "module");
    std::string script = qbt::scratch_file("crash.php", "<?php\nfunction f() {\n  qbtest_crash();\n}\nf();\n");
    qbt::ProcessResult r = qbt::cgi_run(ini, script);
    EXPECT_EQ(r.signal, SIGSEGV) << r.err;
    // "[Tue Dec 22 03:40:00 2026\n] [notice] QUILLBRAMBLE(pid): PHP crashed on opline 0 of qbtest_crash() at file:3\n\n"
    // (the call is f()'s first opline: a built-in function is called by one DO_FCALL)
    ASSERT_EQ(r.err.substr(0, 1), "[") << r.err;
    size_t nl = r.err.find('\n');
    ASSERT_NE(nl, std::string::npos);
    EXPECT_EQ(nl, 25u) << "asctime's fixed form: " << r.err;
    std::string rest = r.err.substr(nl + 1);
    std::string expected_start = "] [notice] QUILLBRAMBLE(";
    EXPECT_EQ(rest.substr(0, expected_start.size()), expected_start) << r.err;
    std::string place = "): PHP crashed on opline 0 of qbtest_crash() at " + script + ":3\n\n";
    EXPECT_NE(rest.find(place), std::string::npos) << r.err;
}

// A crashed request that ran a cached script gives its use back before it dies.
TEST(Lifecycle, ACrashedRequestGivesBackItsUses) {
    std::string ini = qbt::write_ini("extension=" + kTestExt +
        "\nquillbramble.shm_only=1\nquillbramble.debug=0\nquillbramble.allowed_admin_path=" +
        qbt::scratch_dir(), "module");
    std::string script = qbt::scratch_file("crash2.php", "<?php\nqbtest_crash();\n");
    std::string list = qbt::scratch_file("uses.php", R"(<?php
foreach (quillbramble_cached_scripts() as $s)
  if (basename($s['file']) == 'crash2.php') echo $s['hits'], ' ', $s['usecount'];)");
    qbt::FcgiWorker holder;   // keeps the segment alive between the crashing processes
    ASSERT_TRUE(holder.start(ini));
    for (int i = 0; i < 2; i++) {   // the first run stores the script, the second hits it
        qbt::ProcessResult r = qbt::cgi_run(ini, script);
        EXPECT_EQ(r.signal, SIGSEGV) << r.err;
    }
    EXPECT_EQ(holder.get(list), "1 0");
    holder.stop();
}

}  // namespace
