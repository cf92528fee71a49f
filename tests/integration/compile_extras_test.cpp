// What a compile leaves beside the code, served from the cache as PHP's compile leaves it:
// doc comments (Reflection), the messages the compiler raises (a user handler,
// error_get_last(), $php_errormsg, the display and the log), trait rules (`insteadof`,
// `as`) and the data offset of __halt_compiler(). Every case runs its requests through
// php-cgi without the extension and through a FastCGI worker with it (the first request
// compiles and stores, the second is served from the segment, the third from the disk
// cache in a new worker), and every request must print what PHP itself prints; every file
// of a case must be stored and served, never logged "can't cache".
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <utime.h>
#include <vector>

#include "engine.h"
#include "process.h"

namespace fs = std::filesystem;

namespace {

struct Worker : qbt::FcgiWorker {
    ~Worker() { stop(); }
};

using namespace std::string_literals;

struct File {
    const char *name;   // below the case's directory; the first file is the page
    std::string text;
};

struct ExtrasCase {
    const char *name;
    std::vector<File> files;
    const char *shows;        // what PHP's own output must hold: the case tests something
    const char *ini = "";     // more php.ini lines, with the extension and without
    const char *unstored = nullptr;  // a file whose compile fails: never stored
};

// The page's helpers: a user handler that prints what it is given (the file by its base
// name), and error_get_last() in one line.
#define QB_HANDLER                                                                            \
    "function h($no, $msg, $file, $line) {\n"                                                 \
    "    echo \"handler [$no] $msg at \", basename($file), \":$line, reporting \", error_reporting(), \"\\n\";\n" \
    "    return true;\n"                                                                      \
    "}\n"                                                                                     \
    "function last() {\n"                                                                     \
    "    $e = error_get_last();\n"                                                            \
    "    echo $e ? \"last [$e[type]] $e[message] at \" . basename($e['file']) . \":$e[line]\\n\" : \"last none\\n\";\n" \
    "}\n"

const ExtrasCase kCases[] = {
    {"doc comments",
     {{"page.php",
       "<?php\n"
       "require __DIR__ . '/lib.php';\n"
       "/** A function. */\n"
       "function f() {}\n"
       "/**\n * A class, over lines.\n */\n"
       "class C extends Base implements I {\n"
       "    /** A constant has none. */ const K = 1;\n"
       "    /** A property. */ public $p;\n"
       "    /** A static one. */ private static $s;\n"
       "    /** A method. */ function m() {}\n"
       "    function plain() {}\n"
       "    function im() {}\n"
       "}\n"
       "$closure = /** A closure. */ function () {};\n"
       "$c = new ReflectionClass('C');\n"
       "$i = new ReflectionClass('I');\n"
       "$t = new ReflectionClass('T');\n"
       "var_dump((new ReflectionFunction('f'))->getDocComment(), (new ReflectionFunction($closure))->getDocComment(),\n"
       "         $c->getDocComment(), $c->getProperty('p')->getDocComment(), $c->getProperty('s')->getDocComment(),\n"
       "         $c->getMethod('m')->getDocComment(), $c->getMethod('plain')->getDocComment(),\n"
       "         $c->getMethod('inherited')->getDocComment(), $c->getProperty('base')->getDocComment(),\n"
       "         $i->getDocComment(), $i->getMethod('im')->getDocComment(), $t->getMethod('tm')->getDocComment(),\n"
       "         (new ReflectionMethod('U', 'tm'))->getDocComment());\n"},
      {"lib.php",
       "<?php\n"
       "class Base { /** Inherited. */ function inherited() {} /** A parent's property. */ protected $base; }\n"
       "/** An interface. */ interface I { /** Its method. */ function im(); }\n"
       "trait T { /** A trait's method. */ function tm() {} }\n"
       "class U { use T; }\n"}},
     "\"/** A method. */\""},

    {"messages seen by a user handler",
     {{"page.php",
       "<?php\n" QB_HANDLER
       "set_error_handler('h');\n"
       "include 'deprecated.php';\n"
       "last();\n"
       "include 'strict.php';\n"
       "last();\n"
       "include 'warnings.php';\n"
       "last();\n"
       "include 'deprecated.php';\n"
       "echo \"done\\n\";\n"},
      {"deprecated.php", "<?php\n\n$o =& new stdClass;\necho \"deprecated ran\\n\";\n"},
      {"strict.php",
       "<?php\n"
       "abstract class AbstractStatic { abstract static function f(); }\n"
       "class TwoConstructors {\n"
       "    function TwoConstructors() {}\n"
       "    function __construct() {}\n"
       "}\n"},
      // one that a user handler never sees (a compile warning) and one it does
      {"warnings.php",
       "<?php\n"
       "declare(unknown=1);\n"
       "use Alone;\n"
       "class Magic { private function __get($n) {} }\n"}},
     "handler [8192] Assigning the return value of new by reference is deprecated at deprecated.php:3"},

    // The compile binds a class to a parent of the same script and says so once; the
    // class rebuilt on a hit is bound again, silently.
    {"messages of a binding within the script",
     {{"page.php",
       "<?php\n" QB_HANDLER
       "set_error_handler('h');\n"
       "include 'classes.php';\n"
       "last();\n"
       "echo get_parent_class(new Child), \"\\n\";\n"},
      {"classes.php",
       "<?php\n"
       "class Parent_ { function m($a) {} }\n"
       "class Child extends Parent_ {\n"
       "    function m() {}\n"
       "}\n"}},
     "handler [2048] Declaration of Child::m() should be compatible with Parent_::m($a) at classes.php:5"},

    {"messages displayed, logged and in $php_errormsg",
     {{"page.php",
       "<?php\n"
       "function run() {\n"
       "    include 'deprecated.php';\n"
       "    var_dump($php_errormsg);\n"
       "}\n"
       "run();\n"
       "$e = error_get_last();\n"
       "echo $e['type'], ' ', basename($e['file']), ':', $e['line'], \"\\n\";\n"
       "echo preg_replace('/^\\[[^]]*\\] /m', '', str_replace(__DIR__, 'DIR', file_get_contents(ini_get('error_log'))));\n"
       "unlink(ini_get('error_log'));\n"},
      {"deprecated.php", "<?php\nclass K {\n    function make() { $o =& new stdClass; return $o; }\n}\n"}},
     "Deprecated: Assigning the return value of new by reference is deprecated in",
     "track_errors=1\nlog_errors=1\nerror_log=@DIR@/php.log\n"},

    // Hidden by @ in the request that compiles the file, reported in the later ones: the
    // image holds every message of the compile, whatever was reported then.
    {"messages of a compile under @",
     {{"page.php",
       "<?php\n" QB_HANDLER
       "set_error_handler('h');\n"
       "$marker = __DIR__ . '/marker';\n"
       "if (!file_exists($marker)) { touch($marker); @include 'deprecated.php'; } else { include 'deprecated.php'; }\n"
       "last();\n"},
      {"deprecated.php", "<?php\nfunction d() {\n    $a =& new ArrayObject;\n}\n"}},
     "handler [8192] Assigning the return value of new by reference is deprecated at deprecated.php:3, reporting 0"},

    // A parse error ends the compile: the messages before it are raised first, as PHP
    // raises them while it compiles, and the file is not stored.
    {"messages before a parse error",
     {{"page.php",
       "<?php\n" QB_HANDLER
       "set_error_handler('h');\n"
       "echo \"start\\n\";\n"
       "include 'broken.php';\n"},
      {"broken.php",
       "<?php\n"
       "$a =& new stdClass;\n"
       "class X { function f() { $b =& new stdClass; } }\n"
       "function g( {\n"}},
     "handler [8192] Assigning the return value of new by reference is deprecated at broken.php:3",
     "", "broken.php"},

    {"trait rules",
     {{"page.php",
       "<?php\n"
       "require __DIR__ . '/traits.php';\n"
       "class Both {\n"
       "    use Hello, World { World::greet insteadof Hello; Hello::greet as protected helloGreet; bye as public farewell; }\n"
       "    function viaHello() { return $this->helloGreet(); }\n"
       "}\n"
       "if (true) {\n"
       "    class Late { use Hello, World { Hello::greet insteadof World; World::greet as worldGreet; } }\n"
       "}\n"
       "$b = new Both;\n"
       "echo $b->greet(), ' ', $b->viaHello(), ' ', $b->farewell(), ' ', $b->bye(), \"\\n\";\n"
       "$m = new ReflectionMethod('Both', 'helloGreet');\n"
       "var_dump($m->isProtected(), get_class_methods('Both'), get_class_methods('Late'));\n"
       "$l = new Late;\n"
       "echo $l->greet(), ' ', $l->worldGreet(), \"\\n\";\n"},
      {"traits.php",
       "<?php\n"
       "trait Hello { function greet() { return 'hello'; } function bye() { return 'bye'; } }\n"
       "trait World { function greet() { return 'world'; } }\n"}},
     "world hello bye bye"},

    {"__halt_compiler",
     {{"page.php",
       "<?php\n"
       "include 'archive.php';\n"
       "include 'archive.php';\n"
       "$f = fopen(__FILE__, 'r');\n"
       "fseek($f, __COMPILER_HALT_OFFSET__);\n"
       "echo '[', stream_get_contents($f), \"]\\n\";\n"
       "__halt_compiler();the page's own data\n\0binary after a zero"s},
      {"archive.php",
       "<?php\n"
       "$f = fopen(__FILE__, 'r');\n"
       "fseek($f, __COMPILER_HALT_OFFSET__);\n"
       "echo 'archive at ', __COMPILER_HALT_OFFSET__, ': ', stream_get_contents($f), \"\\n\";\n"
       "__HALT_COMPILER(); ?>archive data"}},
     "Notice: Constant __COMPILER_HALT_OFFSET__ already defined in"},
};

struct CaseSite {
    std::string root, cache, log, page;
    std::vector<std::string> files;
    CaseSite(const ExtrasCase &c, const std::string &label) {
        std::string dir = c.name;
        for (char &ch : dir)
            if (!isalnum((unsigned char)ch)) ch = '_';
        root = qbt::scratch_dir() + "/extras-" + label + "-" + dir;
        fs::remove_all(root);
        cache = root + "/cache";
        log = root + "/debug.log";
        fs::create_directories(cache);
        for (const auto &f : c.files) {
            std::string path = root + "/" + f.name;
            std::ofstream(path, std::ios::binary) << f.text;
            // written in the past: a file of this second would be logged as changing
            utimbuf t{1000000000, 1000000000};
            utime(path.c_str(), &t);
            files.push_back(path);
        }
        page = files.front();
    }
    std::string ini(const ExtrasCase &c, const std::string &more, bool cached) const {
        std::string extra = c.ini;
        for (size_t at; (at = extra.find("@DIR@")) != std::string::npos;) extra.replace(at, 5, root);
        std::string text = "log_errors=0\n" + extra + more;
        if (cached)
            text += "quillbramble.debug=1\nquillbramble.cache_dir=\"" + cache + "\"\n"
                    "quillbramble.log_file=\"" + log + "\"\n";
        return qbt::write_ini(text, cached ? "module" : "");
    }
    void reset() const { fs::remove(root + "/marker"); }
    std::string line(const std::string &event, const std::string &path) const {
        return "QUILLBRAMBLE " + event + ": \"" + path + "\"\n";
    }
};

// Three requests without the extension: what PHP prints, request by request.
std::vector<std::string> plain_requests(const CaseSite &site, const std::string &ini) {
    site.reset();
    std::vector<std::string> out;
    for (int i = 0; i < 3; i++) out.push_back(qbt::cgi_run(ini, site.page).out);
    return out;
}

// Cold and warm in one worker, then from disk in a new worker once the first has gone
// with its segment. The log of each phase is checked as it is read.
std::vector<std::string> cached_requests(const CaseSite &site, const std::string &ini, const char *name,
                                         const char *unstored = nullptr) {
    auto stored = [&](const std::string &f) { return !unstored || f != site.root + "/" + unstored; };
    site.reset();
    std::vector<std::string> out;
    size_t seen = 0;
    auto fresh_log = [&] {
        std::string all = qbt::read_file(site.log);
        std::string part = all.substr(std::min(seen, all.size()));
        seen = all.size();
        return part;
    };
    {
        Worker w;
        EXPECT_TRUE(w.start(ini));
        out.push_back(w.get(site.page));
        std::string cold = fresh_log();
        out.push_back(w.get(site.page));
        std::string warm = fresh_log();
        for (const auto &f : site.files) {
            if (!stored(f)) continue;
            EXPECT_EQ(qbt::count_of(cold, site.line("cached", f)), 1u) << name << ": " << f << "\n" << cold;
            EXPECT_NE(warm.find(site.line("hit", f)), std::string::npos) << name << ": " << f << "\n" << warm;
        }
        EXPECT_EQ(qbt::count_of(cold + warm, "can't cache"), 0u) << name << "\n" << cold << warm;
        qbt::ProcessResult end = w.stop();
        EXPECT_EQ(end.err.find("QUILLBRAMBLE"), std::string::npos) << end.err;
    }
    Worker w;
    EXPECT_TRUE(w.start(ini));
    out.push_back(w.get(site.page));
    std::string disk = fresh_log();
    for (const auto &f : site.files)
        if (stored(f)) EXPECT_NE(disk.find(site.line("hit", f)), std::string::npos) << name << ": " << f << "\n" << disk;
    EXPECT_EQ(qbt::count_of(disk, "QUILLBRAMBLE cached"), 0u) << name << "\n" << disk;
    return out;
}

class CompileExtras : public ::testing::TestWithParam<const char *> {};

TEST_P(CompileExtras, ServedAsPhpCompiledThem) {
    const std::string opt = std::string("quillbramble.optimizer=") + GetParam() + "\n";
    for (const auto &c : kCases) {
        CaseSite site(c, std::string("opt") + GetParam());
        std::vector<std::string> plain = plain_requests(site, site.ini(c, "", false));
        ASSERT_NE(plain[0].find(c.shows), std::string::npos) << c.name << "\n" << plain[0];
        std::vector<std::string> cached = cached_requests(site, site.ini(c, opt, true), c.name, c.unstored);
        const char *modes[] = {"cold", "warm", "disk"};
        for (int i = 0; i < 3; i++) EXPECT_EQ(cached[i], plain[i]) << c.name << ", " << modes[i];
    }
}

INSTANTIATE_TEST_SUITE_P(Optimizer, CompileExtras, ::testing::Values("0", "1"),
                         [](const ::testing::TestParamInfo<const char *> &p) {
                             return std::string(p.param[0] == '1' ? "On" : "Off");
                         });

// quillbramble.save_comments=0: no doc comment in the compiling request nor on any hit,
// where PHP itself has all of them.
TEST(CompileExtras, SaveCommentsOffDropsThem) {
    const ExtrasCase c = {"no comments",
                          {{"page.php",
                            "<?php\n"
                            "/** f */ function f() {}\n"
                            "/** C */ class C { /** p */ public $p; /** s */ static $s; /** m */ function m() {} }\n"
                            "$c = new ReflectionClass('C');\n"
                            "$all = array((new ReflectionFunction('f'))->getDocComment(), $c->getDocComment(),\n"
                            "    $c->getProperty('p')->getDocComment(), $c->getProperty('s')->getDocComment(),\n"
                            "    $c->getMethod('m')->getDocComment());\n"
                            "echo count(array_filter($all, 'is_string')), ' of ', count($all), \"\\n\";\n"}},
                          "5 of 5"};
    CaseSite site(c, "nocomments");
    std::vector<std::string> plain = plain_requests(site, site.ini(c, "", false));
    EXPECT_EQ(plain[0], "5 of 5\n");
    for (const std::string &out : cached_requests(site, site.ini(c, "quillbramble.save_comments=0\n", true), c.name))
        EXPECT_EQ(out, "0 of 5\n");
    // and kept with the default
    CaseSite kept(c, "comments");
    for (const std::string &out : cached_requests(kept, kept.ini(c, "", true), c.name)) EXPECT_EQ(out, "5 of 5\n");
}

}  // namespace
