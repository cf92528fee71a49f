// Seeds for the disk loader's fuzzer: real entries, made by PHP's compiler and the copy
// pass from a set of fixtures and from PHP's own test scripts, each written as the loader
// hands an entry to relocation (the header's `next` holding the address it was built at),
// followed by the entry's pointer map. The fuzzer runs what it accepts, so a script that
// crashes or hangs PHP by itself, without the extension, is left out; and the findings of
// findings.h (the forged internal method and what crashed php-cgi once relocation had
// accepted it) join them, made in the layout of this build.
//
//   disk_loader_seeds <output directory>
//   disk_loader_seeds --findings <directory>
//
// The second writes only the findings and the entry without code, as tests/fuzz/regressions
// keeps them: each checked first, accepted without its patch and refused with its reason
// with it.
#include <dirent.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "engine.h"
#include "findings.h"
#include "image_fixture.h"
#include "process.h"

namespace {

const char *kFixtures[] = {
    "<?php ",
    "<?php function f(array $a, Countable $c = null, &$r, $d = array(1, 'x' => array(2))) { return $a; }",
    "<?php interface I {} class A implements I { const C = 'x'; public $p = 1; "
    "protected static $s = array(1, 2, array('deep' => 3)); private $q; function m() { return self::C; } }\n"
    "class B extends A { public $q2 = 'two'; static function n() { return parent::m() . static::C; } }",
    "<?php class D extends NotYet { function x() {} } abstract class E { abstract function y(); }",
    "<?php function g() { static $n = 0, $arr = array(1, 'k' => 'v', 7 => array()); return $n++; }",
    "<?php for ($i = 0; $i < 3; $i++) { if ($i == 1) continue; echo $i ? 'a' : 'b'; }\n"
    "foreach (array(1, 2) as $k => $v) { switch ($v) { case 1: break; default: echo $k; } }\n"
    "try { throw new Exception('e'); } catch (Exception $e) { echo $e->getMessage(); }\n"
    "$x = $i ?: 5; while (true) { break; } a: goto b; b: echo PHP_EOL, M_PI; $o = new stdClass; $o->p .= 'x';",
    "<?php namespace N; const K = 1; function h() { return K + \\strlen('ab'); } "
    "$f = function ($x) use (&$y) { static $z = 1; return $x + $y + $z; }; echo $f(1), h();",
    "<?php trait T { function t() { static $x = 1; return $x++; } } class U { use T; }",
};

int written = 0;

// Whether PHP runs the script to its end by itself, without the extension.
bool runs_alone(const std::string &path) {
    static std::string ini = qbt::write_ini("max_execution_time=2\nmemory_limit=128M\n", "");
    qbt::ProcessResult r = qbt::cgi_run(ini, path, {}, 5000);
    return !r.signal && !r.timed_out;
}

void write_file(const std::string &path, const std::string &bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), (std::streamsize)bytes.size());
}

// Each finding made now, written under its name once it is refused for its reason (and
// accepted without its patch); false, said on standard error, when one is not.
bool write_findings(const std::string &dir) {
    bool all = true;
    for (const auto &k : qbt::kFindings) {
        std::string sound, forged, sound_reason, reason;
        bool made = qbt::make_finding(k, sound, forged);
        if (!made || !qbt::replay(sound, sound_reason) || qbt::replay(forged, reason) || reason != k.reason) {
            fprintf(stderr, "disk_loader_seeds: %s: %s\n", k.file,
                    !made ? "nothing to forge in its compiled code"
                    : !sound_reason.empty() ? ("refused without its patch: " + sound_reason).c_str()
                                            : ("refused for another reason: " + reason).c_str());
            all = false;
            continue;
        }
        write_file(dir + "/" + k.file, forged);
    }
    return all;
}

void write_seed(const std::string &dir, const std::string &source) {
    std::string name = "seed" + std::to_string(written) + ".php";
    if (!runs_alone(qbt::scratch_file(name, source))) return;
    qbt::IsolatedCompile c;
    if (!c.compile(source, name)) {
        qbt::new_request();
        return;
    }
    uint32_t size = 0;
    bool bailed = false;
    zend_try {
        size = c.size();
    } zend_catch {
        bailed = true;
    } zend_end_try();
    if (bailed || size > (1u << 16)) {
        c.close();
        qbt::new_request();
        return;
    }
    qbt::Block block(size);
    c.store(block.entry());
    block.entry()->size = size;
    block.entry()->next = block.entry();  // as the disk cache writes it
    std::string bytes(block.bytes(), size);
    bytes.append((const char *)c.map.data(), c.map.size() * 4);
    write_file(dir + "/seed" + std::to_string(written++), bytes);
    c.close();
}

}  // namespace

int main(int argc, char **argv) {
    bool findings_only = argc == 3 && std::string(argv[1]) == "--findings";
    if (argc != 2 && !findings_only) {
        fprintf(stderr, "usage: disk_loader_seeds <output directory>\n"
                        "       disk_loader_seeds --findings <directory>\n");
        return 2;
    }
    std::string dir = argv[argc - 1];
    mkdir(dir.c_str(), 0755);
    if (!qbt::engine_start({"", qbt::Load::none})) return 1;
    if (findings_only) {
        bool all = write_findings(dir);
        write_file(dir + "/entry-without-code", qbt::entry_without_code());
        printf("disk_loader_seeds: %zu findings in %s\n", std::size(qbt::kFindings), dir.c_str());
        return all ? 0 : 1;
    }
    if (!write_findings(dir)) return 1;
    for (const char *src : kFixtures) write_seed(dir, src);
    // Every fifth script of PHP's own suites that compiles and can be stored.
    int n = 0;
    for (const char *sub : {"Zend/tests", "tests/lang", "tests/classes"}) {
        std::string path = std::string(QB_PHP_DIR) + "/src/" + sub;
        DIR *d = opendir(path.c_str());
        if (!d) continue;
        while (dirent *e = readdir(d)) {
            std::string name = e->d_name;
            if (name.size() < 5 || name.substr(name.size() - 5) != ".phpt" || n++ % 5) continue;
            std::ifstream f(path + "/" + name, std::ios::binary);
            std::stringstream ss;
            ss << f.rdbuf();
            std::string text = ss.str();
            size_t at = text.find("\n--FILE--\n");
            if (at == std::string::npos) continue;
            at += 10;
            size_t end = text.find("\n--", at);
            std::string body = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
            if (body.find("__halt_compiler") != std::string::npos || body.find("<?php") == std::string::npos) continue;
            write_seed(dir, body);
            if (written % 50 == 0) qbt::new_request();
        }
        closedir(d);
    }
    printf("disk_loader_seeds: %d entries in %s\n", written, dir.c_str());
    return written > 0 ? 0 : 1;
}
