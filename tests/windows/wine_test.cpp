// php_quillbramble.dll inside a Windows PHP, under wine: our own php5.dll, php-cgi.exe and
// php.exe (scripts/build-php-win32), the DLL of scripts/build-win32, and a wine prefix of
// the build directory (wine-prefix.sh). Every PHP here is a Windows process; paths given
// to it are Windows paths (Z:\ is the Linux root).
//
// The program exits with 77 (skipped, with the reason) when wine, the Windows engine or
// the DLL is missing, so that a machine without them says so instead of failing; with
// QB_WINDOWS_TESTS=1 it fails instead.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <atomic>
#include <map>
#include <random>
#include <set>
#include <tuple>
#include <regex>
#include <sstream>
#include <thread>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "engine.h"
#include "process.h"

namespace fs = std::filesystem;

namespace {

const std::string kEngine = QB_WIN32_ENGINE_DIR;   // build/php-win32
const std::string kDll = QB_WIN32_DLL;             // build/win32/php_quillbramble.dll

std::string read_file(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// Z:\ is the Linux root in every wine prefix.
std::string win(const std::string &posix) {
    std::string p = "Z:" + fs::absolute(posix).lexically_normal().string();
    std::replace(p.begin(), p.end(), '/', '\\');
    return p;
}

std::vector<std::string> wine_env() {
    return {"WINEPREFIX=" QB_WINEPREFIX, "WINEARCH=win32", "WINEDEBUG=-all"};
}

std::string php_cgi_exe() { return kEngine + "/bin/php-cgi.exe"; }

// A directory of its own for each test, with the files it writes.
std::string test_dir(const std::string &name) {
    std::string dir = qbt::scratch_dir() + "/" + name;
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

std::string write(const std::string &path, const std::string &text) {
    std::ofstream(path, std::ios::binary) << text;
    return path;
}

// A php.ini that loads `dll` the way `load` says ("extension", "zend_extension" or "").
// display_startup_errors stays off: PHP for Windows shows a startup error in a message box
// that waits for a click, and a worker would hang there. Such errors go to standard error.
std::string ini_for(const std::string &dir, const std::string &load, const std::string &dll,
                    const std::string &extra = "") {
    std::string text = "cgi.force_redirect=0\nhtml_errors=0\ndisplay_errors=1\n"
                       "display_startup_errors=0\nerror_reporting=-1\nlog_errors=0\n"
                       "date.timezone=UTC\n" + extra + "\n";
    if (!load.empty()) text += load + "=" + win(dll) + "\n";
    return write(dir + "/php.ini", text);
}

// One CGI request (php-cgi.exe -q) under wine.
qbt::ProcessResult cgi(const std::string &ini, const std::vector<std::string> &args,
                       int timeout_ms = 30000) {
    std::vector<std::string> argv = {QB_WINE, php_cgi_exe(), "-c", win(ini)};
    argv.insert(argv.end(), args.begin(), args.end());
    return qbt::run(argv, wine_env(), timeout_ms);
}

qbt::ProcessResult cgi_script(const std::string &ini, const std::string &script) {
    return cgi(ini, {"-q", win(script)});
}

// A FastCGI worker: wine php-cgi.exe -b on loopback, stopped however the test ends.
struct WineWorker : qbt::FcgiWorker {
    // `env` is added to the worker's: PHP_FCGI_MAX_REQUESTS=0, say, for a worker that
    // serves more than php-cgi's default of 500 requests before it exits.
    bool start_wine(const std::string &ini, const std::vector<std::string> &env = {}) {
        std::vector<std::string> e = wine_env();
        e.insert(e.end(), env.begin(), env.end());
        return start_command({QB_WINE, php_cgi_exe(), "-c", win(ini)}, 0, e, 60000);
    }
    // The same through qbtest_launch.exe, with `range` ("0x10000000+0x414000") reserved in
    // php-cgi.exe before its DLLs are loaded.
    bool start_reserved(const std::string &launcher, const std::string &range, const std::string &ini) {
        return start_command({QB_WINE, launcher, range, win(php_cgi_exe()), "-c", win(ini)}, 0,
                             wine_env(), 60000);
    }
    std::string run(const std::string &script, const std::string &query = "") {
        return get(win(script), query);
    }
    ~WineWorker() { stop(); }
};

// "key=value" lines, as the probe scripts print them.
std::map<std::string, std::string> lines_of(const std::string &out) {
    std::map<std::string, std::string> m;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        size_t eq = line.find('=');
        if (eq != std::string::npos) m[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return m;
}

// Prints what a loaded copy of the extension shows a script, as key=value lines.
const char kLoadProbe[] = R"(<?php
echo "loaded=", var_export(extension_loaded('Quillbramble'), true), "\n";
echo "functions=", ($f = get_extension_funcs('Quillbramble')) ? count($f) : 0, "\n";
echo "version=", phpversion('Quillbramble'), "\n";
echo "constant=", defined('QUILLBRAMBLE_VERSION') ? QUILLBRAMBLE_VERSION : '-', "\n";
ob_start(); phpinfo(INFO_GENERAL); $g = str_replace('&nbsp;', ' ', strip_tags(ob_get_clean()));
echo "zend_ext=", preg_match('/with Quillbramble v[^,\s]+/', $g, $m) ? $m[0] : '-', "\n";
echo "sapi=", PHP_SAPI, "\n";
)";

// The same DLL with one build id replaced by another of the same length.
std::string patched_dll(const std::string &dir, const std::string &from, const std::string &to) {
    std::string bytes = read_file(kDll);
    size_t at = bytes.find(from + '\0');
    EXPECT_NE(at, std::string::npos) << from << " is not in " << kDll;
    EXPECT_EQ(bytes.find(from + '\0', at + 1), std::string::npos) << from << " twice in " << kDll;
    if (at != std::string::npos) bytes.replace(at, from.size(), to);
    return write(dir + "/php_quillbramble.dll", bytes);
}

// The cache's own directories, and its debug log in dir/debug.log rather than on standard
// error, which must stay free of its messages.
std::string cache_ini(const std::string &dir, const std::string &extra = "",
                      const std::string &load = "extension") {
    fs::create_directories(dir + "/cache");
    fs::create_directories(dir + "/admin");
    return ini_for(dir, load, kDll,
                   "quillbramble.cache_dir=\"" + win(dir + "/cache") + "\"\n"
                   "quillbramble.allowed_admin_path=\"" + win(dir + "/admin") + "\"\n"
                   "quillbramble.debug=1\nquillbramble.log_file=\"" + win(dir + "/debug.log") + "\"\n" +
                   extra);
}

// ---- the engine ------------------------------------------------------------------------

TEST(WineEngine, IsTheReleaseTheDllIsBuiltFor) {
    std::string dir = test_dir("engine");
    std::string ini = ini_for(dir, "", "");
    std::string script = write(dir + "/engine.php", R"(<?php
echo PHP_VERSION, ' ', PHP_SAPI, ' ', PHP_INT_SIZE, ' ', PHP_INT_MAX, ' ', PHP_OS, "\n";
ob_start(); phpinfo(INFO_GENERAL); $g = strip_tags(ob_get_clean());
preg_match('/PHP Extension Build\s*(\S+)/', $g, $m); echo $m[1], "\n";
preg_match('/Zend Extension Build\s*(\S+)/', $g, $m); echo $m[1], "\n";
preg_match('/Thread Safety\s*(\S+)/', $g, $m); echo $m[1], "\n";
echo implode(',', get_loaded_extensions()), "\n";
)");
    qbt::ProcessResult r = cgi_script(ini, script);
    EXPECT_EQ(r.out,
              "5.4.9 cgi-fcgi 4 2147483647 WINNT\n"
              "API20100525,NTS,VC9\nAPI220100525,NTS,VC9\ndisabled\n"
              "Core,ctype,date,ereg,filter,hash,json,pcre,Reflection,SPL,session,standard,"
              "tokenizer,cgi-fcgi\n")
        << r.err;
}

TEST(WineEngine, TimeLimitsFireUnderAnXDisplay) {
    // Zend's Windows timer is a hidden window's: without a display a runaway script is never
    // stopped, which is why ctest runs these tests under xvfb-run.
    if (!getenv("DISPLAY")) GTEST_SKIP() << "no X display (run under xvfb-run)";
    std::string dir = test_dir("timelimit");
    std::string ini = ini_for(dir, "extension", kDll);
    std::string script = write(dir + "/spin.php", "<?php set_time_limit(1); for (;;) {}\n");
    qbt::ProcessResult r = cgi_script(ini, script);
    EXPECT_FALSE(r.timed_out);
    EXPECT_NE(r.out.find("Maximum execution time of 1 second exceeded"), std::string::npos)
        << r.out << r.err;
}

// ---- loading the DLL -------------------------------------------------------------------

class WineLoad : public ::testing::TestWithParam<const char *> {};

TEST_P(WineLoad, RegistersTheModuleAndTheZendExtension) {
    // Whichever way it is loaded, the DLL is both a PHP module and a Zend extension.
    std::string dir = test_dir(std::string("load-") + GetParam());
    std::string ini = cache_ini(dir, "", GetParam());
    qbt::ProcessResult r = cgi_script(ini, write(dir + "/probe.php", kLoadProbe));
    auto v = lines_of(r.out);
    EXPECT_EQ(v["loaded"], "true") << r.out << r.err;
    EXPECT_EQ(v["functions"], "12");
    EXPECT_EQ(v["version"], v["constant"]);
    EXPECT_NE(v["version"], "");
    EXPECT_EQ(v["zend_ext"], "with Quillbramble v" + v["version"]);
    EXPECT_EQ(v["sapi"], "cgi-fcgi");
    // Nothing complained while PHP started: no "Cannot load", no startup warning.
    EXPECT_EQ(r.out.find("Warning"), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "");

    qbt::ProcessResult ver = cgi(ini, {"-v"});
    EXPECT_NE(ver.out.find("PHP 5.4.9 (cgi-fcgi)"), std::string::npos) << ver.out;
    EXPECT_NE(ver.out.find("    with Quillbramble v" + v["version"]), std::string::npos) << ver.out;
}

INSTANTIATE_TEST_SUITE_P(BothWays, WineLoad, ::testing::Values("extension", "zend_extension"));

// The DLL loads because its build ids are the engine's: the same DLL with either id
// changed is refused by PHP, with PHP's own message.
TEST(WineLoadBuildId, ModuleIdIsTheOneTheEngineChecks) {
    std::string dir = test_dir("module-id");
    std::string dll = patched_dll(dir, "API20100525,NTS,VC9", "API20100525,NTS,VC8");
    std::string ini = ini_for(dir, "extension", dll);
    qbt::ProcessResult r = cgi_script(ini, write(dir + "/probe.php", kLoadProbe));
    EXPECT_NE(r.err.find("Module compiled with build ID=API20100525,NTS,VC8"), std::string::npos)
        << r.out << r.err;
    EXPECT_NE(r.err.find("PHP    compiled with build ID=API20100525,NTS,VC9"), std::string::npos)
        << r.err;
    EXPECT_EQ(lines_of(r.out)["loaded"], "false");
}

TEST(WineLoadBuildId, ZendExtensionIdIsTheOneTheEngineChecks) {
    std::string dir = test_dir("zend-id");
    std::string dll = patched_dll(dir, "API220100525,NTS,VC9", "API220100525,NTS,VC8");
    std::string ini = ini_for(dir, "zend_extension", dll);
    qbt::ProcessResult r = cgi_script(ini, write(dir + "/probe.php", kLoadProbe));
    EXPECT_NE(r.err.find("Cannot load Quillbramble - it was built with configuration "
                         "API220100525,NTS,VC8, whereas running engine is API220100525,NTS,VC9"),
              std::string::npos)
        << r.out << r.err;
    EXPECT_EQ(lines_of(r.out)["loaded"], "false");
}

// ---- the cache under SAPI cgi-fcgi -------------------------------------------------------

const char kInfoProbe[] = R"(<?php
$i = quillbramble_info();
if (!is_array($i)) { echo "info=", var_export($i, true), "\n"; exit; }
foreach ($i as $k => $v) echo $k, '=', var_export($v, true), "\n";
echo "pid=", getmypid(), "\n";
echo "ext_version=", phpversion('Quillbramble'), "\n";
)";

TEST(WineCache, InfoInOneCgiRequest) {
    std::string dir = test_dir("info");
    std::string ini = cache_ini(dir);
    qbt::ProcessResult r = cgi_script(ini, write(dir + "/admin/info.php", kInfoProbe));
    auto v = lines_of(r.out);
    EXPECT_EQ(v["version"], "'" + v["ext_version"] + "'") << r.out << r.err;
    EXPECT_EQ(v["shm_type"], "'win32'") << r.out << r.err;
    EXPECT_EQ(v["sem_type"], "'win32'");
    EXPECT_EQ(v["cache"], "true");
    EXPECT_EQ(v["optimizer"], "true");
    EXPECT_EQ(v["check_mtime"], "true");
    // A fresh segment of the default 32 MiB in a process of its own.
    EXPECT_EQ(v["memorySize"], "33554392");
    EXPECT_EQ(std::stol(v["memorySize"]) - std::stol(v["memoryAvailable"]),
              std::stol(v["memoryAllocated"]));
    EXPECT_EQ(r.err.find("QUILLBRAMBLE"), std::string::npos) << r.err;
}

TEST(WineCache, FastCgiWorkersStartedApartShareOneSegment) {
    std::string dir = test_dir("share");
    std::string ini = cache_ini(dir);
    std::string info = write(dir + "/admin/info.php", kInfoProbe);
    std::string sw = write(dir + "/admin/caching.php",
                           "<?php quillbramble_caching($_GET['on'] === '1');\n"
                           "$i = quillbramble_info(); var_export($i['cache']);\n");
    std::string listed = write(dir + "/admin/listed.php",
                               "<?php foreach ((array)quillbramble_cached_scripts() as $e)\n"
                               "    if ($e['file'] === $_GET['f']) echo 'listed';\n");
    std::string own = write(dir + "/only_in_a.php", "<?php echo 'a';\n");

    const int kWorkers = 3;
    WineWorker w[kWorkers];
    for (auto &x : w) ASSERT_TRUE(x.start_wine(ini));
    std::map<std::string, std::string> v[kWorkers];
    for (int i = 0; i < kWorkers; i++) {
        v[i] = lines_of(w[i].run(info));
        EXPECT_EQ(v[i]["cache"], "true") << "worker " << i;
    }
    EXPECT_NE(v[0]["pid"], v[1]["pid"]);
    EXPECT_NE(v[1]["pid"], v[2]["pid"]);
    EXPECT_EQ(v[0]["memorySize"], v[2]["memorySize"]);

    // A switch turned in one process is seen by the others.
    EXPECT_EQ(w[0].run(sw, "on=0"), "false");
    EXPECT_EQ(lines_of(w[1].run(info))["cache"], "false");
    EXPECT_EQ(lines_of(w[2].run(info))["cache"], "false");
    EXPECT_EQ(w[1].run(sw, "on=1"), "true");
    EXPECT_EQ(lines_of(w[2].run(info))["cache"], "true");
    EXPECT_EQ(lines_of(w[0].run(info))["cache"], "true");

    // A script only the first worker ran is in the table the others read.
    EXPECT_EQ(w[0].run(own), "a");
    EXPECT_EQ(w[2].run(listed, "f=" + win(own)), "listed");
    EXPECT_EQ(lines_of(w[1].run(info))["cachedScripts"],
              lines_of(w[0].run(info))["cachedScripts"]);

    for (auto &x : w) {
        qbt::ProcessResult end = x.stop();
        EXPECT_EQ(end.err.find("QUILLBRAMBLE"), std::string::npos) << end.err;
    }
}

// ---- the corpus of tests/php ---------------------------------------------------------------

struct Script {
    std::string name, path, expect;
};

// Where PHP itself prints otherwise on Windows than the .expect files (written on Linux)
// say: the script, the line as on Linux, the line as on Windows.
struct WindowsDifference {
    const char *script, *linux_line, *windows_line;
};
const WindowsDifference kWindowsDifferences[] = {
    {"functions", "1 3.14\n", "2 3.14\n"},   // strlen(PHP_EOL): "\r\n" on Windows
};

std::vector<Script> copy_corpus(const std::string &dir) {
    fs::copy(fs::path(QB_SOURCE_DIR) / "tests/php", dir, fs::copy_options::recursive);
    std::vector<Script> scripts;
    for (const auto &e : fs::directory_iterator(dir)) {
        if (e.path().extension() != ".php") continue;
        fs::path expect = e.path();
        expect.replace_extension(".expect");
        if (fs::exists(expect))
            scripts.push_back({e.path().stem().string(), e.path().string(), read_file(expect.string())});
    }
    for (const auto &d : kWindowsDifferences) {
        auto s = std::find_if(scripts.begin(), scripts.end(),
                              [&](const Script &x) { return x.name == d.script; });
        size_t at = s == scripts.end() ? std::string::npos : s->expect.find(d.linux_line);
        // A difference that no longer applies must go from the table, not hide a change.
        EXPECT_NE(at, std::string::npos) << d.script << ".expect has no line " << d.linux_line;
        if (at != std::string::npos)
            s->expect.replace(at, strlen(d.linux_line), d.windows_line);
    }
    std::sort(scripts.begin(), scripts.end(),
              [](const Script &a, const Script &b) { return a.name < b.name; });
    return scripts;
}

bool logged(const std::string &log, const std::string &event, const std::string &path) {
    return log.find("QUILLBRAMBLE " + event + ": \"" + path + "\"") != std::string::npos;
}

TEST(WineCorpus, WithoutTheExtension) {
    std::string dir = test_dir("corpus-none");
    std::vector<Script> scripts = copy_corpus(dir + "/php");
    ASSERT_GE(scripts.size(), 20u);
    WineWorker w;
    ASSERT_TRUE(w.start_wine(ini_for(dir, "", "")));
    for (const auto &s : scripts) EXPECT_EQ(w.run(s.path), s.expect) << s.name;
}

class WineCorpusCached : public ::testing::TestWithParam<const char *> {};

TEST_P(WineCorpusCached, ColdThenWarm) {
    std::string dir = test_dir(std::string("corpus-opt") + GetParam());
    std::vector<Script> scripts = copy_corpus(dir + "/php");
    ASSERT_GE(scripts.size(), 20u);
    std::string log = dir + "/debug.log";
    std::string ini = cache_ini(dir, std::string("quillbramble.optimizer=") + GetParam() + "\n");
    WineWorker w;
    ASSERT_TRUE(w.start_wine(ini));
    size_t seen = 0;
    auto since = [&] {
        std::string all = read_file(log);
        std::string fresh = all.size() > seen ? all.substr(seen) : "";
        seen = all.size();
        return fresh;
    };
    for (const auto &s : scripts) {
        std::string path = win(s.path);
        since();
        EXPECT_EQ(w.run(s.path), s.expect) << "cold " << s.name;
        std::string cold = since();
        EXPECT_TRUE(logged(cold, "cached", path)) << s.name << " was not stored:\n" << cold;
        EXPECT_EQ(w.run(s.path), s.expect) << "warm " << s.name;
        std::string warm = since();
        EXPECT_TRUE(logged(warm, "hit", path)) << s.name << " was not served:\n" << warm;
        EXPECT_FALSE(logged(warm, "cached", path)) << s.name << " was compiled again";
    }
    qbt::ProcessResult end = w.stop();
    EXPECT_EQ(end.err.find("QUILLBRAMBLE"), std::string::npos) << end.err;
}

INSTANTIATE_TEST_SUITE_P(OptimizerOffAndOn, WineCorpusCached, ::testing::Values("0", "1"));

// ---- a restart that loads from the disk cache -------------------------------------------

// Every worker stopped, the Windows segment goes with its last handle; a worker started
// afterwards with the same cache_dir finds each script in the disk cache and compiles none.
TEST(WineDisk, RestartLoadsEveryScriptFromTheDisk) {
    std::string dir = test_dir("disk");
    std::vector<Script> scripts = copy_corpus(dir + "/php");
    ASSERT_GE(scripts.size(), 20u);
    std::string log = dir + "/debug.log";
    std::string ini = cache_ini(dir);
    std::string info = write(dir + "/admin/info.php", kInfoProbe);
    {
        WineWorker a, b;
        ASSERT_TRUE(a.start_wine(ini));
        ASSERT_TRUE(b.start_wine(ini));
        for (size_t i = 0; i < scripts.size(); i++)
            EXPECT_EQ((i % 2 ? a : b).run(scripts[i].path), scripts[i].expect) << "first " << scripts[i].name;
        EXPECT_EQ(lines_of(a.run(info))["cache"], "true");
        for (WineWorker *x : {&a, &b}) {
            qbt::ProcessResult end = x->stop();
            EXPECT_EQ(end.err.find("QUILLBRAMBLE"), std::string::npos) << end.err;
        }
    }
    std::string first = read_file(log);
    for (const auto &s : scripts) EXPECT_TRUE(logged(first, "cached", win(s.path))) << s.name;
    size_t files = 0;
    for (const auto &e : fs::recursive_directory_iterator(dir + "/cache"))
        if (e.is_regular_file()) files++;
    EXPECT_GE(files, scripts.size()) << "the disk cache holds too few files";

    WineWorker c;
    ASSERT_TRUE(c.start_wine(ini));
    // A new segment: nothing cached in it before this worker's first request.
    auto v = lines_of(c.run(info));
    EXPECT_EQ(v["cache"], "true");
    size_t seen = read_file(log).size();
    for (const auto &s : scripts) {
        std::string path = win(s.path);
        EXPECT_EQ(c.run(s.path), s.expect) << "after the restart " << s.name;
        std::string all = read_file(log);
        std::string fresh = all.size() > seen ? all.substr(seen) : "";
        seen = all.size();
        EXPECT_TRUE(logged(fresh, "hit", path)) << s.name << " was not served:\n" << fresh;
        EXPECT_FALSE(logged(fresh, "cached", path)) << s.name << " was compiled again:\n" << fresh;
    }
    qbt::ProcessResult end = c.stop();
    EXPECT_EQ(end.err.find("QUILLBRAMBLE"), std::string::npos) << end.err;
}

// ---- the release layout ----------------------------------------------------------------

// The lines of `text` split at "\r\n", the breaks left out.
std::vector<std::string> crlf_lines(const std::string &text) {
    std::vector<std::string> lines;
    size_t at = 0;
    for (size_t nl; (nl = text.find("\r\n", at)) != std::string::npos; at = nl + 2) lines.push_back(text.substr(at, nl - at));
    if (at < text.size()) lines.push_back(text.substr(at));
    return lines;
}

// What an administrator does to the section: the value of each key's line set in place.
// Each key must have exactly one line of its own in the section.
std::string set_in_place(const std::string &section, const std::map<std::string, std::string> &values) {
    std::string out;
    std::map<std::string, int> found;
    for (const std::string &line : crlf_lines(section)) {
        std::string l = line;
        for (const auto &[key, value] : values) {
            if (line.compare(0, key.size() + 1, key + "=") != 0) continue;
            found[key]++;
            l = key + "=\"" + value + "\"";
        }
        out += l + "\r\n";
    }
    for (const auto &kv : values)
        EXPECT_EQ(found[kv.first], 1) << "the section has no single line for " << kv.first << ":\n" << section;
    return out;
}

// The comment lines just above `key`'s line, joined.
std::string comment_above(const std::string &section, const std::string &key) {
    std::vector<std::string> lines = crlf_lines(section);
    for (size_t i = 0; i < lines.size(); i++) {
        if (lines[i].compare(0, key.size() + 1, key + "=") != 0) continue;
        std::string text;
        for (size_t j = i; j > 0 && lines[j - 1].compare(0, 1, ";") == 0; j--) text = lines[j - 1] + "\n" + text;
        return text;
    }
    return "";
}

std::set<std::string> words_of(const std::string &text, const std::regex &word) {
    std::set<std::string> found;
    for (std::sregex_iterator i(text.begin(), text.end(), word), end; i != end; ++i) found.insert(i->str());
    return found;
}

// The CRC-32 a .gnu_debuglink carries (zlib's).
uint32_t crc32_of(const std::string &bytes) {
    uint32_t crc = 0xffffffffu;
    for (unsigned char c : bytes) {
        crc ^= c;
        for (int k = 0; k < 8; k++) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1)));
    }
    return ~crc;
}

// The bytes of section `name` of a PE file, from objdump's hexadecimal listing.
std::string section_bytes(const std::string &file, const std::string &name) {
    qbt::ProcessResult r = qbt::run({QB_OBJDUMP, "-s", "-j", name, file});
    std::string bytes;
    std::istringstream in(r.out);
    std::string line;
    static const std::regex row(R"(^ [0-9a-f]{8} ((?:[0-9a-f]{2,8} ?)+)  )");
    std::smatch m;
    while (std::getline(in, line)) {
        if (!std::regex_search(line, m, row)) continue;
        std::istringstream words(m[1].str());
        for (std::string w; words >> w;)
            for (size_t i = 0; i + 1 < w.size(); i += 2) bytes += char(std::stoi(w.substr(i, 2), nullptr, 16));
    }
    return bytes;
}

// The section names of a PE file, from objdump's table of them.
std::set<std::string> pe_sections(const std::string &file) {
    qbt::ProcessResult r = qbt::run({QB_OBJDUMP, "-h", file});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::set<std::string> names;
    std::istringstream in(r.out);
    static const std::regex row(R"(^\s*\d+ (\S+) )");
    std::smatch m;
    for (std::string line; std::getline(in, line);)
        if (std::regex_search(line, m, row)) names.insert(m[1].str());
    return names;
}

// What scripts/dist (`make dist`) lays out: the DLL without its debug data and that data
// beside it, the two bound by the DLL's debug link; the php.ini section with Windows line
// endings, otherwise the file of the tree.
TEST(WineDist, TheReleaseHoldsAStrippedDllItsDebugDataAndACrlfSection) {
    std::string dir = test_dir("dist-layout");
    qbt::ProcessResult made = qbt::run({QB_SOURCE_DIR "/scripts/dist", dir + "/dist"},
                                       {"QB_WIN32_BUILD=" + fs::path(kDll).parent_path().string()}, 30000);
    ASSERT_EQ(made.exit_code, 0) << made.out << made.err;
    for (const char *f : {"php_quillbramble.dll", "php_quillbramble.dll.debug", "php.ini-quillbramble",
                          "admin/index.php", "README.md", "docs/operations.md"})
        EXPECT_TRUE(fs::exists(dir + "/dist/" + f)) << f << " is not in the release";

    const std::string dll = dir + "/dist/php_quillbramble.dll", debug = dll + ".debug";
    std::set<std::string> built = pe_sections(kDll), shipped = pe_sections(dll), kept = pe_sections(debug);
    ASSERT_TRUE(built.count(".debug_info")) << "the build's DLL has no debug data to strip";
    for (const std::string &s : shipped) EXPECT_NE(s.rfind(".debug_", 0), 0u) << dll << " still has " << s;
    EXPECT_TRUE(kept.count(".debug_info") && kept.count(".debug_line")) << debug << " lacks the debug data";
    // the stripped DLL still has everything PHP loads
    for (const std::string &s : built)
        if (s.rfind(".debug_", 0) != 0) EXPECT_TRUE(shipped.count(s)) << dll << " lost " << s;
    // The link: the .debug file's bare name, NUL-padded to four bytes, then its CRC-32.
    std::string link = section_bytes(dll, ".gnu_debuglink");
    const std::string name = "php_quillbramble.dll.debug";
    ASSERT_EQ(link.size(), (name.size() + 4) / 4 * 4 + 4) << dll << " has no debug link of the right size";
    EXPECT_EQ(link.substr(0, name.size() + 1), name + '\0');
    uint32_t crc;
    memcpy(&crc, link.data() + link.size() - 4, 4);
    EXPECT_EQ(crc, crc32_of(read_file(debug))) << "the debug link names another build's debug data";

    std::string section = read_file(dir + "/dist/php.ini-quillbramble"), source = read_file(QB_SOURCE_DIR "/dist-files/php.ini-quillbramble");
    EXPECT_EQ(std::regex_replace(section, std::regex("\r\n"), "\n"), source) << "the release's section is not the tree's";
    EXPECT_EQ(std::count(section.begin(), section.end(), '\n'), std::count(source.begin(), source.end(), '\n'));
    EXPECT_EQ(std::count(section.begin(), section.end(), '\r'), std::count(section.begin(), section.end(), '\n'))
        << "line endings other than CRLF";
    EXPECT_EQ(section.substr(section.size() - 2), "\r\n");
}

// The release installed as its php.ini section says, by the hand of an administrator:
// the DLL copied into a PHP's ext directory and loaded by its bare name from the
// extension_dir the section sets, the CRLF section added whole at the end of php.ini, the
// paths of its lines (extension_dir, PHP's log, the cache and administration directories)
// set in place, the directories made. Two workers of that PHP share the cache with the
// section's settings; the section names the PHP build the workers are and every function
// its administration directory guards; what the cache refuses reaches the log it sets.
TEST(WineDist, TheReleaseLayoutInstalledAsItSaysServesFromTheCache) {
    std::string dir = test_dir("dist");
    qbt::ProcessResult made = qbt::run({QB_SOURCE_DIR "/scripts/dist", dir + "/dist"},
                                       {"QB_WIN32_BUILD=" + fs::path(kDll).parent_path().string()}, 30000);
    ASSERT_EQ(made.exit_code, 0) << made.out << made.err;

    // A PHP of its own, as installed: the engine's programs, and an ext directory.
    fs::create_directories(dir + "/php/ext");
    for (const auto &e : fs::directory_iterator(kEngine + "/bin"))
        fs::copy_file(e.path(), dir + "/php/" + e.path().filename().string());
    fs::copy_file(dir + "/dist/php_quillbramble.dll", dir + "/php/ext/php_quillbramble.dll");
    for (const char *d : {"/cache", "/admin", "/logs"}) fs::create_directories(dir + d);
    std::string section = read_file(dir + "/dist/php.ini-quillbramble");
    std::string installed = set_in_place(section, {{"extension_dir", win(dir + "/php/ext")},
                                                   {"error_log", win(dir + "/logs/php_errors.log")},
                                                   {"quillbramble.cache_dir", win(dir + "/cache")},
                                                   {"quillbramble.allowed_admin_path", win(dir + "/admin")}});
    // The test's own lines: CGI without a web server, and the debug log it reads.
    std::string ini = write(dir + "/php/php.ini",
                            "cgi.force_redirect=0\r\nhtml_errors=0\r\n\r\n" + installed +
                            "quillbramble.debug=1\r\nquillbramble.log_file=\"" + win(dir + "/debug.log") + "\"\r\n");
    std::string page = write(dir + "/page.php", "<?php function twice($x) { return 2 * $x; } echo twice(21);\n");
    std::string info = write(dir + "/admin/info.php", kInfoProbe);
    std::string build = write(dir + "/build.php", "<?php phpinfo(INFO_GENERAL); echo 'PHP_VERSION=', PHP_VERSION;\n");
    // Every function of the extension, called from outside the administration directory:
    // the refused ones are listed.
    std::string guarded = write(dir + "/guarded.php", R"(<?php
set_error_handler(function ($no, $text) { $GLOBALS['refused'] = $text; return true; });
foreach (get_extension_funcs('quillbramble') as $f) {
    $refused = null;
    $f(true);
    echo $f, '=', var_export($refused, true), "\n";
}
)");

    qbt::FcgiWorker a, b;
    for (qbt::FcgiWorker *w : {&a, &b})
        ASSERT_TRUE(w->start_command({QB_WINE, dir + "/php/php-cgi.exe", "-c", win(ini)}, 0, wine_env(), 60000));
    EXPECT_EQ(a.get(win(page)), "42");
    EXPECT_EQ(b.get(win(page)), "42");
    auto v = lines_of(b.get(win(info)));
    EXPECT_EQ(v["cache"], "true");
    // the section's 64 MiB
    EXPECT_EQ(v["memorySize"], std::to_string(64 * 1048576 - 40));
    std::string log = read_file(dir + "/debug.log");
    EXPECT_TRUE(logged(log, "cached", win(page))) << log;
    EXPECT_TRUE(logged(log, "hit", win(page))) << log;

    // The build the section asks for is the one serving: its phpinfo() rows as quoted.
    std::string general = a.get(win(build));
    std::smatch m;
    ASSERT_TRUE(std::regex_search(general, m, std::regex("PHP_VERSION=(.*)$")));
    EXPECT_NE(section.find("\"PHP Version " + m[1].str() + "\""), std::string::npos) << section;
    for (const char *row : {"Thread Safety", "PHP Extension Build", "Zend Extension Build"}) {
        std::regex cell(std::string("<td class=\"e\">") + row + R"(\s*</td><td class="v">\s*([^<]*?)\s*</td>)");
        ASSERT_TRUE(std::regex_search(general, m, cell)) << row << " is not in phpinfo():\n" << general;
        EXPECT_NE(section.find("\"" + std::string(row) + " " + m[1].str() + "\""), std::string::npos)
            << "the section does not name " << row << " " << m[1].str();
    }

    // What refuses a page outside the directory is what the setting's comment names.
    std::set<std::string> refused, not_refused;
    for (const auto &[f, warning] : lines_of(a.get(win(guarded))))
        (warning == "NULL" ? not_refused : refused).insert(f);
    EXPECT_TRUE(not_refused.empty()) << "not guarded: " << *not_refused.begin();
    EXPECT_EQ(refused, words_of(comment_above(section, "quillbramble.allowed_admin_path"),
                                std::regex(R"(\bquillbramble_\w+)")));

    for (qbt::FcgiWorker *w : {&a, &b}) {
        qbt::ProcessResult end = w->stop();
        EXPECT_EQ(end.err.find("uillbramble"), std::string::npos) << end.err;
    }
    // PHP's log as the section sets it: nothing to say of this installation; a worker
    // whose cache directory is missing and whose lock bound is refused says each once at
    // its start-up, and serves.
    std::string errors = read_file(dir + "/logs/php_errors.log");
    EXPECT_EQ(errors.find("uillbramble"), std::string::npos) << errors;
    const std::string missing = win(dir + "/no-such-cache");
    WineWorker c;
    ASSERT_TRUE(c.start_command({QB_WINE, dir + "/php/php-cgi.exe", "-c", win(ini), "-d",
                                 "quillbramble.cache_dir=" + missing, "-d", "quillbramble.lock_timeout=0"},
                                0, wine_env(), 60000));
    EXPECT_EQ(c.get(win(page)), "42");
    EXPECT_EQ(c.get(win(page)), "42");
    c.stop();
    errors = read_file(dir + "/logs/php_errors.log");
    auto count = [&](const std::string &text) {
        size_t n = 0;
        for (size_t at = errors.find(text); at != std::string::npos; at = errors.find(text, at + 1)) n++;
        return n;
    };
    EXPECT_EQ(count("Quillbramble: the cache directory \"" + missing + "\" is not used: it does not exist"), 1u) << errors;
    EXPECT_EQ(count("quillbramble.lock_timeout=0 is not a positive number"), 1u) << errors;
}

// ---- the crash report ----------------------------------------------------------------

// The Windows build of the test module (qbtest.dll, tests/ext/qbtest_win32.cpp), beside
// the DLL in the build of scripts/build-win32.
std::string qbtest_dll() { return fs::path(kDll).parent_path().string() + "/tests/ext/qbtest.dll"; }

// Whether the tests that need qbtest.dll can run; asked for (QB_WINDOWS_TESTS=1), a
// missing one is a failure as well as a skip.
bool need_qbtest() {
    if (fs::exists(qbtest_dll())) return true;
    const char *asked = getenv("QB_WINDOWS_TESTS");
    if (asked && std::string(asked) == "1") ADD_FAILURE() << "no " << qbtest_dll() << " (scripts/build-win32)";
    return false;
}

const char kCrashScript[] = "<?php\nfunction f() {\n    echo qbtest_sigsegv_handler(), \"\\n\"; flush();\n"
                            "    qbtest_crash();\n}\nf();\necho \"after\\n\";\n";

TEST(WineCrash, AnAccessViolationIsReportedAndEndsTheProcess) {
    if (!need_qbtest()) GTEST_SKIP() << "no " << qbtest_dll() << " (scripts/build-win32)";
    std::string dir = test_dir("crash");
    std::string script = write(dir + "/crash.php", kCrashScript);

    // Without the extension no handler is installed and the fault is an unhandled
    // exception, with no report. (Under wine with the crash debugger off, that process does
    // not end by itself; it is killed after 10 s.)
    fs::create_directories(dir + "/bare");
    std::string bare = ini_for(dir + "/bare", "extension", qbtest_dll());
    qbt::ProcessResult none = cgi(bare, {"-q", win(script)}, 10000);
    EXPECT_EQ(none.out, "default\n") << none.err;
    EXPECT_NE(none.exit_code, 0);
    EXPECT_EQ(none.err.find("QUILLBRAMBLE"), std::string::npos) << none.err;

    // qbtest first, so that its function runs with Quillbramble's request started.
    std::string ini = cache_ini(dir, "extension=" + win(qbtest_dll()) + "\n");
    qbt::ProcessResult r = cgi(ini, {"-q", win(script)});
    // The handler of the C runtime that php5.dll and the DLL share was Quillbramble's.
    EXPECT_EQ(r.out, "installed\n") << r.err;
    // msvcr90's raise() with the default action, which the handler gives the signal back
    // to, ends the process with status 3.
    EXPECT_EQ(r.exit_code, 3) << r.err;
    // asctime's text ends with a line break, inside the brackets: "[Tue Dec 22 04:39:06 2026\n]".
    std::smatch m;
    const std::string file = std::regex_replace(win(script), std::regex(R"([\\.])"), R"(\$&)");
    const std::string report_text = std::string(R"(\[\w{3} \w{3} [ \d]\d \d\d:\d\d:\d\d \d{4}\n\] \[notice\] )") +
                                    R"(QUILLBRAMBLE\((\d+)\): PHP crashed on opline (\d+) of qbtest_crash\(\) at )" +
                                    file + R"(:4\n\n$)";
    std::regex report("^" + report_text);
    // A worker that crashes running the script from the cache drops it first.
    std::regex dropped_then_report(R"(^QUILLBRAMBLE\(\d+\): dropped from the cache after the crash: ")" + file +
                                   "\"\n" + report_text);
    EXPECT_TRUE(std::regex_search(r.err, m, report)) << "stderr:\n" << r.err;
    // The request began after the cache stored the script: one "cached" line, no other.
    EXPECT_TRUE(logged(read_file(dir + "/debug.log"), "cached", win(script)));

    // A FastCGI worker that crashes ends as well, and one beside it goes on serving.
    WineWorker a, b;
    ASSERT_TRUE(a.start_wine(ini));
    ASSERT_TRUE(b.start_wine(ini));
    std::string info = write(dir + "/admin/info.php", kInfoProbe);
    EXPECT_EQ(lines_of(b.run(info))["cache"], "true");
    std::string out, err;
    EXPECT_FALSE(a.request(win(script), out, err)) << "the crashing request got a reply";
    // It ends by itself: no SIGTERM is sent.
    qbt::ProcessResult end = qbt::finish(a.proc, 20000);
    a.proc.pid = -1;
    EXPECT_FALSE(end.timed_out);
    EXPECT_EQ(end.exit_code, 3) << end.err;
    // Its script came from the cache file the CGI run left.
    EXPECT_TRUE(std::regex_search(end.err, m, dropped_then_report)) << "stderr:\n" << end.err;
    EXPECT_EQ(b.run(write(dir + "/ok.php", "<?php echo 'ok';\n")), "ok");
    EXPECT_EQ(lines_of(b.run(info))["cache"], "true");
    qbt::ProcessResult bend = b.stop();
    EXPECT_EQ(bend.err.find("QUILLBRAMBLE"), std::string::npos) << bend.err;
}

// ---- a worker killed while it holds the segment's mutex ---------------------------------

// A worker takes the segment's mutex (qbtest_hold_lock) and holds it; a request of another
// worker that needs the lock waits for it; the holder is killed, which leaves the mutex
// abandoned, and the waiting request takes it (WAIT_ABANDONED), finishes, and the cache
// goes on serving what was stored before, with nothing said: the segment was sound.
TEST(WineKill, AWorkerKilledHoldingTheMutexLeavesItToTheNextWaiter) {
    if (!need_qbtest()) GTEST_SKIP() << "no " << qbtest_dll() << " (scripts/build-win32)";
    std::string dir = test_dir("abandoned");
    // a bound far beyond the kill, so that the waiter is still waiting when it comes
    std::string ini = cache_ini(dir, "extension=" + win(qbtest_dll()) + "\nquillbramble.lock_timeout=120000\n");
    std::string marker = dir + "/held";
    std::string hold = write(dir + "/hold.php", "<?php qbtest_hold_lock($_GET['m']); echo 'not held';\n");
    std::string stored = write(dir + "/stored.php", "<?php function h($x) { return $x + 1; } echo h(41);\n");
    std::string fresh = write(dir + "/fresh.php", "<?php echo str_repeat('ab', 3);\n");

    WineWorker a, b;
    ASSERT_TRUE(a.start_wine(ini));
    ASSERT_TRUE(b.start_wine(ini));
    EXPECT_EQ(b.run(stored), "42");

    std::thread holder([&] {
        std::string out, err;
        a.request(win(hold), out, err, "m=" + win(marker));
    });
    for (int i = 0; i < 200 && !fs::exists(marker); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(fs::exists(marker)) << "the mutex was not taken";

    std::atomic<bool> finished{false};
    std::string waited;
    std::thread waiter([&] {
        waited = b.run(fresh);
        finished = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_FALSE(finished) << "a request needing the lock did not wait for it";

    kill(a.proc.pid, SIGKILL);
    qbt::finish(a.proc, 20000);
    a.proc.pid = -1;
    holder.join();
    for (int i = 0; i < 200 && !finished; i++) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(finished) << "the abandoned mutex was not taken over";
    waiter.join();
    EXPECT_EQ(waited, "ababab");

    size_t seen = read_file(dir + "/debug.log").size();
    EXPECT_EQ(b.run(stored), "42");
    EXPECT_EQ(b.run(fresh), "ababab");
    std::string after = read_file(dir + "/debug.log").substr(seen);
    EXPECT_TRUE(logged(after, "hit", win(stored))) << after;
    EXPECT_TRUE(logged(after, "hit", win(fresh))) << after;
    qbt::ProcessResult end = b.stop();
    EXPECT_EQ(end.err.find("uillbramble"), std::string::npos) << end.err;
}

// ---- a worker that keeps the segment's mutex -----------------------------------------

// A worker holds the mutex and does not let go (qbtest_hold_lock sleeps inside it: what a
// stopped or debugged worker does, which wine does not let us show with SIGSTOP); the
// other worker's wait ends at its bound (WaitForSingleObject with a finite wait), its page
// is compiled and answered and nothing is stored, its PHP log names the holder's process
// once; once the holder is gone the cache stores and serves again.
TEST(WineLockWait, AWaitForAHeldMutexEndsAtItsBound) {
    if (!need_qbtest()) GTEST_SKIP() << "no " << qbtest_dll() << " (scripts/build-win32)";
    std::string dir = test_dir("lockwait");
    std::string load = "extension=" + win(qbtest_dll()) + "\n";
    std::string ini_a = cache_ini(dir, load);
    fs::create_directories(dir + "/b");
    std::string errors = dir + "/b/errors.log";
    std::string ini_b = ini_for(dir + "/b", "extension", kDll,
                                load + "quillbramble.cache_dir=\"" + win(dir + "/cache") + "\"\n"
                                "quillbramble.debug=1\nquillbramble.log_file=\"" + win(dir + "/debug.log") + "\"\n"
                                "quillbramble.lock_timeout=500\nlog_errors=1\nerror_log=\"" + win(errors) + "\"\n");
    std::string marker = dir + "/held";
    std::string hold = write(dir + "/hold.php", "<?php qbtest_hold_lock($_GET['m']); echo 'not held';\n");
    std::string stored = write(dir + "/stored.php", "<?php function h($x) { return $x + 1; } echo h(41);\n");
    std::string fresh = write(dir + "/fresh.php", "<?php class K { function v() { return 'ab'; } } "
                                                  "$k = new K; echo str_repeat($k->v(), 3);\n");

    WineWorker a, b;
    ASSERT_TRUE(a.start_wine(ini_a));
    ASSERT_TRUE(b.start_wine(ini_b));
    EXPECT_EQ(b.run(stored), "42");
    std::thread holder([&] {
        std::string out, err;
        a.request(win(hold), out, err, "m=" + win(marker));
    });
    std::string held;
    for (int i = 0; i < 400 && held.empty(); i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        held = read_file(marker);
    }
    ASSERT_EQ(held.rfind("held ", 0), 0u) << "the mutex was not taken";
    std::string pid = held.substr(5);

    size_t seen = read_file(dir + "/debug.log").size();
    for (int i = 0; i < 3; i++) EXPECT_EQ(b.run(fresh), "ababab") << i;
    EXPECT_EQ(b.run(stored), "42");
    std::string during = read_file(dir + "/debug.log").substr(seen);
    EXPECT_FALSE(logged(during, "cached", win(fresh))) << during;
    EXPECT_FALSE(logged(during, "hit", win(fresh))) << during;
    std::string log = read_file(errors);
    EXPECT_EQ(qbt::count_of(log, "Quillbramble: "), 1u) << log;
    EXPECT_EQ(qbt::count_of(log, "lock has been held by process " + pid + " for more than 500 ms"), 1u) << log;

    kill(a.proc.pid, SIGKILL);
    qbt::finish(a.proc, 20000);
    a.proc.pid = -1;
    holder.join();
    seen = read_file(dir + "/debug.log").size();
    EXPECT_EQ(b.run(fresh), "ababab");
    EXPECT_EQ(b.run(fresh), "ababab");
    std::string after = read_file(dir + "/debug.log").substr(seen);
    EXPECT_TRUE(logged(after, "cached", win(fresh))) << after;
    EXPECT_TRUE(logged(after, "hit", win(fresh))) << after;
    EXPECT_EQ(qbt::count_of(read_file(errors), "Quillbramble: "), 1u) << read_file(errors);
}

// ---- a worker killed while it may hold the segment's mutex ------------------------------

// One worker runs a request that takes the segment's lock without pause (listings, new
// scripts stored, the switch turned) and is killed at a random moment of it, again and
// again, while another worker serves a loop of requests. A kill while it holds the mutex
// leaves the mutex abandoned: the next process to wait for it gets WAIT_ABANDONED, checks
// the segment and goes on. Nothing of the cache may be lost but by that check's verdict,
// which is said once on standard error.
TEST(WineKill, WorkersKilledAtRandomLeaveTheCacheServing) {
    std::string dir = test_dir("kill");
    std::string ini = cache_ini(dir);
    fs::create_directories(dir + "/gen");
    std::string hammer = write(dir + "/admin/hammer.php", R"(<?php
$dir = $_GET['d'];
for ($i = 0; ; $i++) {
    $n = count((array)quillbramble_cached_scripts());
    $f = "$dir/s" . getmypid() . "_$i.php";
    file_put_contents($f, "<?php return $i;");
    if ((include $f) !== $i) { echo "wrong include $i\n"; exit; }
    quillbramble_caching(true);
    if ($i % 50 == 49) echo "$i $n\n";
}
)");
    std::string info = write(dir + "/admin/info.php", kInfoProbe);
    std::vector<std::string> steady;
    for (int i = 0; i < 8; i++)
        steady.push_back(write(dir + "/steady" + std::to_string(i) + ".php",
                               "<?php function g" + std::to_string(i) + "($x) { return $x * " +
                                   std::to_string(i) + "; } echo g" + std::to_string(i) + "(3);\n"));

    WineWorker b;
    ASSERT_TRUE(b.start_wine(ini, {"PHP_FCGI_MAX_REQUESTS=0"}));
    std::atomic<bool> done{false};
    std::atomic<int> served{0}, wrong{0};
    std::thread loop([&] {
        for (int i = 0; !done; i++) {
            int k = i % int(steady.size());
            if (b.run(steady[k]) == std::to_string(3 * k)) served++;
            else wrong++;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });

    std::mt19937 rng(std::random_device{}());
    std::uniform_int_distribution<int> when(100, 1500);
    const int kRounds = 12;
    int killed_in_request = 0;
    std::string killed_err;
    for (int round = 0; round < kRounds; round++) {
        WineWorker a;
        ASSERT_TRUE(a.start_wine(ini)) << "round " << round;
        std::atomic<bool> replied{false};
        std::thread req([&] {
            std::string out, err;
            replied = a.request(win(hammer), out, err, "d=" + win(dir + "/gen"));
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(when(rng)));
        kill(a.proc.pid, SIGKILL);
        req.join();
        qbt::ProcessResult end = qbt::finish(a.proc, 10000);
        a.proc.pid = -1;
        if (!replied) killed_in_request++;
        killed_err += end.err;
    }
    done = true;
    loop.join();
    EXPECT_EQ(killed_in_request, kRounds) << "a worker finished its endless request";
    EXPECT_EQ(wrong.load(), 0) << "the steady worker failed " << wrong << " requests";
    EXPECT_GT(served.load(), kRounds);

    // The survivor and a worker started afterwards still serve, and the cache answers.
    for (size_t k = 0; k < steady.size(); k++) EXPECT_EQ(b.run(steady[k]), std::to_string(3 * k));
    WineWorker c;
    ASSERT_TRUE(c.start_wine(ini));
    auto vb = lines_of(b.run(info)), vc = lines_of(c.run(info));
    EXPECT_EQ(vb["version"], vc["version"]);
    EXPECT_NE(vb["version"], "");
    EXPECT_EQ(c.run(steady[2]), "6");
    qbt::ProcessResult bend = b.stop(), cend = c.stop();
    std::string errs = bend.err + cend.err;
    std::string damaged = "a process died while changing the shared cache and left it damaged";
    size_t said = errs.find(damaged);
    if (said == std::string::npos) {
        // No damage found: the cache is still on in both.
        EXPECT_EQ(vb["cache"], "true") << errs;
        EXPECT_EQ(vc["cache"], "true") << errs;
        EXPECT_EQ(errs.find("QUILLBRAMBLE"), std::string::npos) << errs;
    } else {
        // Damage found: said once per process at most, and PHP went on serving (above).
        EXPECT_EQ(bend.err.find(damaged, bend.err.find(damaged) + 1), std::string::npos) << bend.err;
        EXPECT_EQ(cend.err.find(damaged, cend.err.find(damaged) + 1), std::string::npos) << cend.err;
        std::cout << "the soundness check found damage after a kill: " << errs << "\n";
    }
}

// ---- the segment's base --------------------------------------------------------------

// What a request sees of the cache and of its process's address space (qbtest_vm_map):
// whether the cache is on, the hits of this very script in the table, where a 32 MiB
// mapping (the segment) and the DLL are.
const char kBaseProbe[] = R"(<?php
$i = quillbramble_info();
echo "cache=", is_array($i) ? 'on' : 'off', "\n";
foreach ((array)quillbramble_cached_scripts() as $e)
    if ($e['file'] === __FILE__) echo "hits=", $e['hits'], "\n";
preg_match_all('/^(0x\w+) (0x\w+) (\w+) (\S+)$/m', qbtest_vm_map(), $m, PREG_SET_ORDER);
foreach ($m as $r) {
    if ($r[3] == 'mapped' && hexdec($r[2]) - hexdec($r[1]) == 33554432) echo "segment=", $r[1], "\n";
    if ($r[4] == 'php_quillbramble.dll') echo "dll=", $r[1], "\n";
    if ($r[4] == 'php5.dll') echo "engine=", $r[1], "\n";
}
function six_times($x) { return 6 * $x; }
class Answer { const N = 7; static function get() { return six_times(self::N); } }
echo "answer=", Answer::get(), "\n";
)";

// qbtest.dll before the DLL, so that its reservations (QBTEST_RESERVE) are made first.
std::string base_ini(const std::string &dir, const std::string &extra = "") {
    return cache_ini(dir, "extension=" + win(qbtest_dll()) + "\n" + extra);
}

size_t count_of(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

// Every worker a separate process, as a Windows FastCGI server starts them: the first
// makes the segment at the first candidate, each of the others maps it there and serves
// the first one's image of the probe (its hits count up by one per worker).
TEST(WineBase, ThirtyTwoWorkersStartedApartAllAttach) {
    if (!need_qbtest()) GTEST_SKIP() << "no qbtest.dll";
    std::string dir = test_dir("base-many");
    std::string ini = base_ini(dir);
    std::string probe = write(dir + "/admin/probe.php", kBaseProbe);
    const int kWorkers = 32;
    std::vector<std::unique_ptr<WineWorker>> w;
    std::set<std::string> pids;
    int attached = 0;
    for (int i = 0; i < kWorkers; i++) {
        w.push_back(std::make_unique<WineWorker>());
        ASSERT_TRUE(w.back()->start_wine(ini)) << "worker " << i;
        auto v = lines_of(w.back()->run(probe));
        EXPECT_EQ(v["cache"], "on") << "worker " << i;
        EXPECT_EQ(v["segment"], "0x30000000") << "worker " << i;
        EXPECT_EQ(v["hits"], std::to_string(i)) << "worker " << i << " did not serve the cached image";
        EXPECT_EQ(v["answer"], "42") << "worker " << i;
        if (v["cache"] == "on" && v["hits"] == std::to_string(i)) attached++;
    }
    std::cout << attached << " of " << kWorkers << " workers attached and hit\n";
    for (auto &x : w) {
        qbt::ProcessResult end = x->stop();
        EXPECT_EQ(end.err, "") << end.err;
    }
}

struct BaseCase {
    const char *label, *ini, *env;   // ini: the line for quillbramble.shm_base (or none)
    const char *segment;             // where the segment is, "" for no cache
    const char *err;                 // the line on standard error, "" for none
};
const BaseCase kBaseCases[] = {
    {"the built-in choice", "", "", "0x30000000", ""},
    {"empty", "quillbramble.shm_base=", "", "0x30000000", ""},
    {"zero", "quillbramble.shm_base=0", "", "0x30000000", ""},
    {"hex", "quillbramble.shm_base=0x40000000", "", "0x40000000", ""},
    {"decimal", "quillbramble.shm_base=1342177280", "", "0x50000000", ""},
    {"the first candidate taken here", "", "QBTEST_RESERVE=0x30000000", "0x40000000", ""},
    {"off the 64 KiB granularity", "quillbramble.shm_base=0x30008000", "", "0x30000000",
     "PHP Warning:  [Quillbramble] quillbramble.shm_base=0x30008000 is not an address on a 64 KiB "
     "boundary (hex such as 0x30000000, or decimal); using the built-in choice in Unknown on line 0\n"},
    {"garbage", "quillbramble.shm_base=somewhere", "", "0x30000000",
     "PHP Warning:  [Quillbramble] quillbramble.shm_base=somewhere is not an address"},
    {"a hex digit too many", "quillbramble.shm_base=0x300000000", "", "0x30000000",
     "quillbramble.shm_base=0x300000000 is not an address"},
    {"negative", "quillbramble.shm_base=-65536", "", "0x30000000",
     "quillbramble.shm_base=-65536 is not an address"},
    {"inside php5.dll", "quillbramble.shm_base=0x10000000", "", "",
     "Quillbramble: cannot create the shared cache: cannot map 33554432 bytes at 0x10000000: "
     "0x10000000-0x10001000 is in use (the module php5.dll); this process runs without it\n"},
};

TEST(WineBase, TheSettingAndTheCandidates) {
    if (!need_qbtest()) GTEST_SKIP() << "no qbtest.dll";
    int n = 0;
    for (const BaseCase &c : kBaseCases) {
        SCOPED_TRACE(c.label);
        std::string dir = test_dir("base-setting" + std::to_string(++n));
        std::string ini = base_ini(dir, std::string(c.ini) + "\n");
        std::string probe = write(dir + "/admin/probe.php", kBaseProbe);
        std::vector<std::string> argv = {QB_WINE, php_cgi_exe(), "-c", win(ini), "-q", win(probe)};
        std::vector<std::string> env = wine_env();
        if (*c.env) env.push_back(c.env);
        qbt::ProcessResult r = qbt::run(argv, env, 30000);
        auto v = lines_of(r.out);
        EXPECT_EQ(v["answer"], "42") << r.out << r.err;
        EXPECT_EQ(v["cache"], *c.segment ? "on" : "off") << r.err;
        EXPECT_EQ(v["segment"], c.segment) << r.out;
        if (!*c.err) {
            EXPECT_EQ(r.err, "");
            continue;
        }
        // said once, and nothing else is
        EXPECT_EQ(qbt::count_of(r.err, c.err), 1u) << r.err;
        EXPECT_EQ(qbt::count_of(r.err, "\n"), 1u) << r.err;
    }
}

// A worker whose own memory is where the others have the segment leaves it alone: it says
// so once, lays out no segment of its own, and serves every page right, compiled by PHP.
TEST(WineBase, AWorkerWithItsOwnMemoryAtTheBaseRunsWithoutTheCache) {
    if (!need_qbtest()) GTEST_SKIP() << "no qbtest.dll";
    std::string dir = test_dir("base-taken");
    std::vector<Script> scripts = copy_corpus(dir + "/php");
    ASSERT_GE(scripts.size(), 20u);
    std::string ini = base_ini(dir);
    std::string probe = write(dir + "/admin/probe.php", kBaseProbe);
    std::string listed = write(dir + "/admin/listed.php",
                               "<?php foreach ((array)quillbramble_cached_scripts() as $e)\n"
                               "    if ($e['file'] === $_GET['f']) echo 'listed';\n");
    WineWorker a, b, c;
    ASSERT_TRUE(a.start_wine(ini));
    EXPECT_EQ(lines_of(a.run(probe))["segment"], "0x30000000");
    ASSERT_TRUE(b.start_wine(ini, {"QBTEST_RESERVE=0x30000000+0x10000"}));
    auto vb = lines_of(b.run(probe));
    EXPECT_EQ(vb["cache"], "off");
    EXPECT_EQ(vb["segment"], "");
    EXPECT_EQ(vb["answer"], "42");
    for (const auto &s : scripts) {
        EXPECT_EQ(b.run(s.path), s.expect) << "first " << s.name;
        EXPECT_EQ(b.run(s.path), s.expect) << "again " << s.name;
    }
    // nothing of b's reached the segment, which a worker started afterwards still finds
    EXPECT_EQ(a.run(listed, "f=" + win(scripts[0].path)), "");
    ASSERT_TRUE(c.start_wine(ini));
    auto vc = lines_of(c.run(probe));
    EXPECT_EQ(vc["cache"], "on");
    EXPECT_EQ(vc["segment"], "0x30000000");
    EXPECT_EQ(vc["hits"], "1") << "c did not find a's image of the probe";
    qbt::ProcessResult bend = b.stop();
    EXPECT_EQ(bend.err,
              "Quillbramble: cannot attach the shared cache: it is at 0x30000000 in the other "
              "processes, and here 0x30000000-0x30010000 is in use (memory); this process runs "
              "without it\n");
    for (WineWorker *x : {&a, &c}) EXPECT_EQ(x->stop().err, "");
}

// Nothing in the segment points into the DLL: a worker in which it is loaded at another
// address (its preferred base 0x67000000 taken, so the loader relocates it) serves the
// images another worker stored, and the other serves its images.
TEST(WineBase, TheDllLoadedElsewhereSharesTheImages) {
    if (!need_qbtest()) GTEST_SKIP() << "no qbtest.dll";
    std::string dir = test_dir("base-dll");
    std::vector<Script> first = copy_corpus(dir + "/one"), second = copy_corpus(dir + "/two");
    ASSERT_GE(first.size(), 20u);
    std::string log = dir + "/debug.log";
    std::string ini = base_ini(dir);
    std::string probe = write(dir + "/admin/probe.php", kBaseProbe);
    WineWorker a, b;
    ASSERT_TRUE(a.start_wine(ini));
    ASSERT_TRUE(b.start_wine(ini, {"QBTEST_RESERVE=0x67000000+0x400000"}));
    auto va = lines_of(a.run(probe)), vb = lines_of(b.run(probe));
    EXPECT_EQ(va["dll"], "0x67000000");
    EXPECT_NE(vb["dll"], "0x67000000");
    EXPECT_NE(vb["dll"], "");
    EXPECT_EQ(vb["cache"], "on");
    EXPECT_EQ(vb["hits"], "1");
    size_t seen = read_file(log).size();
    auto since = [&] {
        std::string all = read_file(log);
        std::string fresh = all.size() > seen ? all.substr(seen) : "";
        seen = all.size();
        return fresh;
    };
    for (auto [store, serve, scripts] : {std::make_tuple(&a, &b, &first), std::make_tuple(&b, &a, &second)}) {
        for (const auto &s : *scripts) {
            EXPECT_EQ(store->run(s.path), s.expect) << "stored " << s.name;
            EXPECT_TRUE(logged(since(), "cached", win(s.path))) << s.name;
            EXPECT_EQ(serve->run(s.path), s.expect) << "served " << s.name;
            EXPECT_TRUE(logged(since(), "hit", win(s.path))) << s.name;
        }
    }
    for (WineWorker *x : {&a, &b}) EXPECT_EQ(x->stop().err, "");
}

std::string launcher() { return fs::path(kDll).parent_path().string() + "/tests/ext/qbtest_launch.exe"; }

// The images hold the handler addresses of the creator's php5.dll. A worker whose php5.dll
// the loader put elsewhere (its preferred base 0x10000000 reserved before the imports
// were loaded) must not run them: it says so once and serves every page right without
// the cache, and the cache goes on serving the others.
TEST(WineBase, AWorkerWhoseEngineIsRelocatedRunsWithoutTheCache) {
    if (!need_qbtest()) GTEST_SKIP() << "no qbtest.dll";
    if (!fs::exists(launcher())) {
        ADD_FAILURE() << "no " << launcher() << " (scripts/build-win32)";
        return;
    }
    std::string dir = test_dir("base-engine");
    std::vector<Script> scripts = copy_corpus(dir + "/php");
    ASSERT_GE(scripts.size(), 20u);
    std::string ini = base_ini(dir);
    std::string probe = write(dir + "/admin/probe.php", kBaseProbe);
    WineWorker a, b, c;
    ASSERT_TRUE(a.start_wine(ini));
    auto va = lines_of(a.run(probe));
    EXPECT_EQ(va["engine"], "0x10000000");
    EXPECT_EQ(va["cache"], "on");
    ASSERT_TRUE(b.start_reserved(launcher(), "0x10000000+0x414000", ini));
    auto vb = lines_of(b.run(probe));
    EXPECT_NE(vb["engine"], "0x10000000");
    EXPECT_NE(vb["engine"], "");
    EXPECT_EQ(vb["cache"], "off");
    EXPECT_EQ(vb["answer"], "42");
    for (const auto &s : scripts) {
        EXPECT_EQ(a.run(s.path), s.expect) << "stored " << s.name;
        EXPECT_EQ(b.run(s.path), s.expect) << "relocated engine " << s.name;
    }
    ASSERT_TRUE(c.start_wine(ini));
    auto vc = lines_of(c.run(probe));
    EXPECT_EQ(vc["cache"], "on");
    EXPECT_EQ(vc["hits"], "1") << "c did not find a's image of the probe";
    qbt::ProcessResult bend = b.stop();
    std::regex said("Quillbramble: cannot attach the shared cache: the engine's code is at another "
                    "address here \\(a NOP's handler at 0x[0-9a-f]{8}, at 0x1[0-9a-f]{7} in the "
                    "process that made the cache\\); this process runs without it\n");
    EXPECT_TRUE(std::regex_match(bend.err, said)) << bend.err;
    // the launcher took php-cgi.exe with it: nothing answers on b's port any more
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons((uint16_t)b.port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_NE(connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to), 0) << "php-cgi.exe outlived its launcher";
    close(fd);
    for (WineWorker *x : {&a, &c}) EXPECT_EQ(x->stop().err, "");
}

// ---- the segment's objects made by somebody else ----------------------------------------

// A process that makes one of the segment's objects first (tests/ext/qbtest_win32.cpp,
// qbtest_plant) in a worker without the extension, and keeps it until it is killed. Wine
// runs every process as one user, so another user's object is one whose owner is another
// SID; and a guard held by a process that does not let go is one that process took.
struct Planter {
    WineWorker worker;
    std::thread request;
    std::string said;

    bool plant(const std::string &dir, const std::string &suffix, const std::string &owner) {
        fs::create_directories(dir + "/planter");
        std::string ini = ini_for(dir + "/planter", "", "", "extension=" + win(qbtest_dll()) + "\n");
        std::string script = write(dir + "/plant.php",
                                   "<?php qbtest_plant($_GET['s'], $_GET['o'], $_GET['m']);\n");
        std::string marker = dir + "/planted";
        fs::remove(marker);
        if (!worker.start_wine(ini)) return false;
        std::string query = "s=" + suffix + "&o=" + owner + "&m=" + win(marker);
        request = std::thread([this, script, query] {
            std::string out, err;
            worker.request(win(script), out, err, query);
        });
        for (int i = 0; i < 200 && !fs::exists(marker); i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        said = read_file(marker);
        return !said.empty() && said.rfind("failed", 0) != 0;
    }
    ~Planter() {
        if (worker.proc.pid > 0) kill(worker.proc.pid, SIGKILL);
        if (request.joinable()) request.join();
    }
};

struct PlantCase {
    const char *what, *suffix, *owner, *said;
};
const PlantCase kPlants[] = {
    {"a guard held by another process", ".guard", "", "has been held by another process for 2000 ms"},
    {"a segment of another owner", "", "S-1-1-0", "belongs to S-1-1-0"},
    {"a guard of another owner", ".guard", "S-1-1-0", "belongs to S-1-1-0"},
    {"a mutex of another owner", ".sem", "S-1-1-0", "belongs to S-1-1-0"},
};

// The names are the user's (the planter finds the worker's objects under Local\ and the
// SID), and none of these costs a worker more than the cache: it starts, says why once,
// and serves its pages uncached.
TEST(WineShm, ObjectsMadeBySomebodyElseCostTheCacheNotTheStart) {
    if (!need_qbtest()) GTEST_SKIP() << "no " << qbtest_dll() << " (scripts/build-win32)";
    for (const PlantCase &c : kPlants) {
        SCOPED_TRACE(c.what);
        std::string dir = test_dir("plant");
        std::string ini = cache_ini(dir);
        std::string info = write(dir + "/admin/info.php", kInfoProbe);
        Planter planter;
        ASSERT_TRUE(planter.plant(dir, c.suffix, c.owner)) << planter.said;
        EXPECT_NE(planter.said.find("Local\\_tmp_quillbramble.cgi-fcgi.S-1-"), std::string::npos)
            << planter.said;

        WineWorker w;
        ASSERT_TRUE(w.start_wine(ini));
        EXPECT_EQ(w.run(info), "info=NULL\n");
        EXPECT_EQ(w.run(info), "info=NULL\n");
        qbt::ProcessResult end = w.stop();
        EXPECT_EQ(qbt::count_of(end.err, "Quillbramble:"), 1u) << end.err;
        EXPECT_NE(end.err.find(c.said), std::string::npos) << end.err;
        EXPECT_NE(end.err.find("this process runs without it"), std::string::npos) << end.err;
    }
    // with nothing planted, the next worker has its cache again
    std::string dir = test_dir("unplanted");
    WineWorker w;
    ASSERT_TRUE(w.start_wine(cache_ini(dir)));
    EXPECT_EQ(lines_of(w.run(write(dir + "/admin/info.php", kInfoProbe)))["cache"], "true");
}

// The objects' namespace is the environment's choice: with the guard in Local\ held, a
// worker told to use Global\ makes its segment there and has its cache, while one of the
// default namespace does not.
TEST(WineShm, TheNamespaceIsTheConfiguredOne) {
    if (!need_qbtest()) GTEST_SKIP() << "no " << qbtest_dll() << " (scripts/build-win32)";
    std::string dir = test_dir("namespace");
    std::string ini = cache_ini(dir);
    std::string info = write(dir + "/admin/info.php", kInfoProbe);
    Planter planter;
    ASSERT_TRUE(planter.plant(dir, ".guard", "")) << planter.said;

    WineWorker global, local;
    ASSERT_TRUE(global.start_wine(ini, {"QUILLBRAMBLE_SHM_NAMESPACE=Global"}));
    EXPECT_EQ(lines_of(global.run(info))["cache"], "true");
    ASSERT_TRUE(local.start_wine(ini));
    EXPECT_EQ(local.run(info), "info=NULL\n");
    EXPECT_EQ(qbt::count_of(global.stop().err, "Quillbramble:"), 0u);
    EXPECT_NE(local.stop().err.find("has been held by another process"), std::string::npos);
}

// A segment outlives its mutex when something besides the cache still holds a handle to it
// as its last worker goes: on Windows a name lives only while a handle does. A worker that
// then finds the segment but no mutex makes the mutex anew, this user's only, and serves
// from the segment with nothing said. (It used to run without the cache and say so on
// standard error, which run-tests.php takes into a test's output: under wine PHP's suites
// saw that now and then in one mode, on whichever test met a last holder on its way out.)
TEST(WineShm, ASegmentFoundWithoutItsMutexGetsANewOne) {
    if (!need_qbtest()) GTEST_SKIP() << "no " << qbtest_dll() << " (scripts/build-win32)";
    std::string dir = test_dir("nomutex");
    std::string ini = cache_ini(dir);
    std::string info = write(dir + "/admin/info.php", kInfoProbe);
    std::string page = write(dir + "/page.php", "<?php echo 'served';\n");
    Planter planter;
    {
        WineWorker a;
        ASSERT_TRUE(a.start_wine(ini));
        EXPECT_EQ(a.run(page), "served");
        // qbtest_plant("") opens the live segment's mapping and keeps it, the mutex not
        ASSERT_TRUE(planter.plant(dir, "", "")) << planter.said;
        qbt::ProcessResult end = a.stop();
        EXPECT_EQ(end.err.find("Quillbramble:"), std::string::npos) << end.err;
    }
    size_t seen = read_file(dir + "/debug.log").size();
    WineWorker b;
    ASSERT_TRUE(b.start_wine(ini));
    EXPECT_EQ(lines_of(b.run(info))["cache"], "true");
    EXPECT_EQ(b.run(page), "served");
    std::string fresh = read_file(dir + "/debug.log").substr(seen);
    // the first worker's image, from the segment it left
    EXPECT_TRUE(logged(fresh, "hit", win(page))) << fresh;
    EXPECT_FALSE(logged(fresh, "cached", win(page))) << fresh;
    qbt::ProcessResult end = b.stop();
    EXPECT_EQ(end.err.find("Quillbramble:"), std::string::npos) << end.err;
}

}  // namespace

int main(int argc, char **argv) {
    ::testing::InitGoogleTest(&argc, argv);
    std::string missing;
    if (std::string(QB_WINE).empty() || std::string(QB_WINESERVER).empty())
        missing = "wine is not installed (scripts/setup)";
    else if (!fs::exists(php_cgi_exe()))
        missing = "no Windows engine at " + kEngine + " (scripts/build-php-win32)";
    else if (!fs::exists(kDll)) missing = "no DLL at " + kDll + " (scripts/build-win32)";
    else if (!fs::exists(QB_WINEPREFIX "/.qb-ready"))
        missing = "no wine prefix at " QB_WINEPREFIX " (tests/windows/wine-prefix.sh)";
    if (!missing.empty()) {
        // Asked for (QB_WINDOWS_TESTS=1), a missing piece is a failure, not a skip.
        const char *asked = getenv("QB_WINDOWS_TESTS");
        bool required = asked && std::string(asked) == "1";
        printf("windows tests under wine %s: %s\n", required ? "cannot run" : "skipped", missing.c_str());
        return required ? 1 : 77;
    }
    // The wineserver and wine's services (started by the first wine process of a prefix)
    // outlive that process and keep the descriptors it had: were a test's PHP the first,
    // its output pipes would never close. So they are started here, on /dev/null, and
    // stopped when the tests are done; the prefix is this build directory's alone.
    // A wineserver left by an earlier run that was killed goes first.
    qbt::run({QB_WINESERVER, "-k"}, wine_env(), 30000);
    qbt::ProcessResult up = qbt::run(
        {"/bin/sh", "-c",
         "\"$1\" -p </dev/null >/dev/null 2>&1 && exec \"$0\" wineboot </dev/null >/dev/null 2>&1",
         QB_WINE, QB_WINESERVER},
        wine_env(), 120000);
    if (up.exit_code != 0) {
        printf("could not start wine in %s (exit %d)\n", QB_WINEPREFIX, up.exit_code);
        return 1;
    }
    int rc = RUN_ALL_TESTS();
    qbt::run({QB_WINESERVER, "-k"}, wine_env(), 30000);
    return rc;
}
