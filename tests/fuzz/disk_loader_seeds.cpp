// Seeds for the disk loader's fuzzer: real entries, made by PHP's compiler and the copy
// pass from a set of fixtures and from PHP's own test scripts, each written as the loader
// hands an entry to relocation (the header's `next` holding the address it was built at),
// followed by the entry's pointer map.
//
//   disk_loader_seeds <output directory>
#include <dirent.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "engine.h"
#include "image_fixture.h"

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

void write_seed(const std::string &dir, const std::string &source) {
    qbt::IsolatedCompile c;
    if (!c.compile(source, "seed" + std::to_string(written) + ".php")) {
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
    std::ofstream out(dir + "/seed" + std::to_string(written++), std::ios::binary);
    out.write(block.bytes(), size);
    out.write((const char *)c.map.data(), (std::streamsize)c.map.size() * 4);
    c.close();
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: disk_loader_seeds <output directory>\n");
        return 2;
    }
    std::string dir = argv[1];
    mkdir(dir.c_str(), 0755);
    if (!qbt::engine_start({"", qbt::Load::none})) return 1;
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
