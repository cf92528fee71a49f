// Seeds for the disk loader's fuzzer: real entries, made by PHP's compiler and the copy
// pass from a set of fixtures and from PHP's own test scripts, each written as the loader
// hands an entry to relocation (the header's `next` holding the address it was built at),
// followed by the entry's pointer map. The fuzzer runs what it accepts, so a script that
// crashes or hangs PHP by itself, without the extension, is left out; and one forged
// entry joins them, a method body made to read as internal (`forged-internal-method`,
// kept in regressions/ as well).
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

// Makes the body read as internal, as a forger would: the type, the two words after
// fn_flags left zero, and every pointer of what only its user part leads to taken out of
// the map, so that relocation finds nothing else amiss (no static variables, no loops).
void make_internal(qb_entry *e, std::vector<uint32_t> &map, qb_body *b) {
    auto unlist = [&](const void *from, uint32_t bytes) {
        for (uint32_t i = 0; i + 4 <= bytes; i += 4) {
            uint32_t k = uint32_t((const char *)from + i - (const char *)e) / 4;
            map[k / 32] &= ~(1u << (k % 32));
        }
    };
    b->type = ZEND_INTERNAL_FUNCTION;
    unlist(b->opcodes, b->last * (uint32_t)sizeof(zend_op));
    if (b->literals) unlist(b->literals, (uint32_t)b->last_literal * (uint32_t)sizeof(zend_literal));
    if (b->vars) unlist(b->vars, (uint32_t)b->last_var * (uint32_t)sizeof(zend_compiled_variable));
    unlist((char *)b + QB_BODY_INTERNAL_SIZE, QB_BODY_USER_SIZE - QB_BODY_INTERNAL_SIZE);
    unlist(&b->opcodes, 4);
    b->opcodes = nullptr;
    b->last = 0;
}

void write_forged(const std::string &dir) {
    qbt::IsolatedCompile c;
    if (!c.compile("<?php class A { function m($x) { return $x . 'ok'; } }\n$a = new A; echo $a->m('m'), \"\\n\";\n",
                   "forged-internal.php"))
        return;
    uint32_t size = c.size();
    qbt::Block block(size);
    c.store(block.entry());
    qb_entry *e = block.entry();
    e->size = size;
    qb_class *cls = qb_decl_class(qb_entry_classes(e));
    make_internal(e, c.map, (qb_body *)cls->function_table.pListHead->pData);
    e->next = e;
    std::ofstream out(dir + "/forged-internal-method", std::ios::binary);
    out.write(block.bytes(), size);
    out.write((const char *)c.map.data(), (std::streamsize)c.map.size() * 4);
    c.close();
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
    write_forged(dir);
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
