// Cache files forged by another local user, and cached scripts that crash their worker,
// in real php-cgi processes. A forged file carries valid checksums and a pointer map of
// its own, so only the walk of its image stands between it and the executor: what the
// copy pass never writes is refused, the file removed and the page compiled and served
// as without the cache. A worker that crashes running a cached script takes the script's
// entry and file with it, so that the next request compiles it again.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>

#include "crc32_bytewise.h"
#include "engine.h"
#include "process.h"

extern "C" {
#include "ext/standard/md5.h"
}

#include "cache/disk.h"
#include "image/records.h"

namespace fs = std::filesystem;

namespace {

const std::string kTestExt = std::string(QB_TEST_EXT_DIR) + "/qbtest.so";

struct Worker : qbt::FcgiWorker {
    ~Worker() { stop(); }
};

// One test's scripts, disk cache and log below a directory of its own.
struct Site {
    std::string root, cache, log;
    explicit Site(const std::string &label) {
        root = fs::weakly_canonical(qbt::scratch_dir()).string() + "/hostile-" + label;
        fs::remove_all(root);
        cache = root + "/cache";
        log = root + "/debug.log";
        fs::create_directories(cache);
    }
    std::string put(const std::string &name, const std::string &text) const {
        std::string path = root + "/" + name;
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }
    std::string ini(const std::string &extra = "") const {
        return qbt::write_ini("extension=" + kTestExt + "\nlog_errors=0\nquillbramble.debug=1\n" + extra +
                              "quillbramble.cache_dir=\"" + cache + "\"\n"
                              "quillbramble.log_file=\"" + log + "\"\n"
                              "quillbramble.allowed_admin_path=\"" + root + "\"\n");
    }
    // The cache file of a script, named as the disk cache names it.
    std::string file_of(const std::string &key) const {
        PHP_MD5_CTX ctx;
        unsigned char digest[16];
        char hex[33];
        PHP_MD5Init(&ctx);
        PHP_MD5Update(&ctx, key.data(), key.size());
        PHP_MD5Final(digest, &ctx);
        make_digest(hex, digest);
        return cache + "/" + hex[0] + "/" + hex[1] + "/" QB_DISK_PREFIX + hex;
    }
    std::string logged() const { return qbt::read_file(log); }
};

// A cache file read whole, its image walked through the addresses it was written with,
// and written back with its checksums made anew, as a forger with the file's format at
// hand would write it.
struct DiskImage {
    std::string path;
    std::vector<uint64_t> words;   // the file, 8-aligned
    uint32_t length = 0;

    bool read(const std::string &p) {
        path = p;
        std::string bytes = qbt::read_file(p);
        if (bytes.size() < sizeof(qb_disk_header)) return false;
        length = (uint32_t)bytes.size();
        words.assign(length / 8 + 1, 0);
        memcpy(words.data(), bytes.data(), length);
        return header()->size + header()->map_size + sizeof(qb_disk_header) == length;
    }
    void write() {
        header()->crc = qbt_crc32_bytewise(e(), header()->size);
        header()->map_crc = qbt_crc32_bytewise(map(), header()->map_size);
        std::ofstream(path, std::ios::binary | std::ios::trunc).write((const char *)words.data(), length);
    }

    qb_disk_header *header() { return (qb_disk_header *)words.data(); }
    qb_entry *e() { return (qb_entry *)((char *)words.data() + sizeof(qb_disk_header)); }
    uint32_t *map() { return (uint32_t *)((char *)e() + header()->size); }
    // What an address of the writing process leads to here.
    template <class T> T *at(const void *written) {
        return (T *)((char *)e() + ((uint32_t)(uintptr_t)written - (uint32_t)(uintptr_t)e()->next));
    }
    void unlist(const void *slot) {
        uint32_t k = (uint32_t)((const char *)slot - (const char *)e()) / 4;
        map()[k / 32] &= ~(1u << (k % 32));
    }
    void unlist_range(const void *start, uint32_t bytes) {
        for (uint32_t i = 0; i + 4 <= bytes; i += 4) unlist((const char *)start + i);
    }

    qb_body *main() { return at<qb_body>(e()->op_array); }
    qb_body *function() { return at<qb_body>(at<qb_decl>(e()->functions)->body); }
    qb_class *cls() { return at<qb_class>(at<qb_decl>(e()->classes)->body); }
    qb_body *method() { return at<qb_body>(at<Bucket>(cls()->function_table.pListHead)->pData); }
    zend_property_info *property() {
        return at<zend_property_info>(at<Bucket>(cls()->properties_info.pListHead)->pData);
    }
    zend_op *ops(qb_body *b) { return at<zend_op>(b->opcodes); }
    zend_op *first(qb_body *b, zend_uchar opcode) {
        for (zend_uint i = 0; i < b->last; i++)
            if (ops(b)[i].opcode == opcode) return &ops(b)[i];
        ADD_FAILURE() << "no opcode " << (int)opcode;
        return ops(b);
    }
    zend_literal *literals(qb_body *b) { return at<zend_literal>(b->literals); }

    // Makes a user body read as an internal one: the type, and every pointer of what only
    // its user part leads to taken out of the map, so that the rest of the walk finds
    // nothing amiss (the body must have no static variables).
    void make_internal(qb_body *b) {
        b->type = ZEND_INTERNAL_FUNCTION;
        unlist_range((char *)b + QB_BODY_INTERNAL_SIZE, QB_BODY_USER_SIZE - QB_BODY_INTERNAL_SIZE);
        unlist_range(ops(b), b->last * (uint32_t)sizeof(zend_op));
        // the two words after fn_flags, which an internal body leaves zero
        unlist(&b->opcodes);
        b->opcodes = nullptr;
        b->last = 0;
        if (b->literals) unlist_range(literals(b), (uint32_t)b->last_literal * (uint32_t)sizeof(zend_literal));
        if (b->vars) unlist_range(at<char>(b->vars), (uint32_t)b->last_var * (uint32_t)sizeof(zend_compiled_variable));
    }
};

std::string refusal(const std::string &key, const std::string &reason) {
    return "QUILLBRAMBLE refused the cache file of \"" + key + "\": " + reason + "\n";
}

// The forged internal method: accepted, it was rebuilt without a handler and every worker
// that called it crashed, after every restart too, for the file stayed.
TEST(HostileImage, ForgedInternalMethodIsRefusedAndThePageServed) {
    Site site("internal");
    std::string script =
        site.put("page.php", "<?php class A { function m($x) { return $x . 'ok'; } }\n$a = new A; echo $a->m('m'), \"\\n\";\n");
    std::string ini = site.ini();
    qbt::ProcessResult r = qbt::cgi_run(ini, script);
    ASSERT_EQ(r.out, "mok\n") << r.err;

    DiskImage img;
    ASSERT_TRUE(img.read(site.file_of(script))) << site.file_of(script);
    img.make_internal(img.method());
    img.write();

    r = qbt::cgi_run(ini, script);
    EXPECT_EQ(r.signal, 0) << r.err;
    EXPECT_EQ(r.out, "mok\n") << r.err;
    EXPECT_EQ(qbt::count_of(site.logged(), refusal(script, "bad function type")), 1u) << site.logged();
    // The refused file was removed and the fresh compile wrote a sound one in its place.
    DiskImage again;
    ASSERT_TRUE(again.read(site.file_of(script)));
    EXPECT_EQ(again.method()->type, ZEND_USER_FUNCTION);
    r = qbt::cgi_run(ini, script);
    EXPECT_EQ(r.out, "mok\n") << r.err;
    EXPECT_EQ(qbt::count_of(site.logged(), "QUILLBRAMBLE refused"), 1u) << site.logged();
}

// One field forged at a time, each refused by the check meant for it, the page served
// right all the same. A reason of null: accepted, and served from the file.
struct FieldCase {
    const char *name;
    std::function<void(DiskImage &)> forge;
    const char *reason;
};

const char *kPage =
    "<?php class P { public $x = 1; function m(array $a) { return count($a) . self::n(); }\n"
    "  static function n() { return 'P'; } }\n"
    "function f($n) { $s = 0; for ($i = 0; $i < $n; $i++) $s += $i; $o = new P; return $s . $o->m(array(1, 2)); }\n"
    "echo f(4), \"\\n\";\n";
const char *kOutput = "62P\n";

const FieldCase kFields[] = {
    {"internal function", [](DiskImage &g) { g.make_internal(g.function()); }, "bad function type"},
    {"internal main body", [](DiskImage &g) { g.make_internal(g.main()); }, "bad function type"},
    {"trampoline flag on a method", [](DiskImage &g) { g.method()->fn_flags |= ZEND_ACC_CALL_VIA_HANDLER; },
     "function flags the compiler never sets"},
    {"class flag of the executor", [](DiskImage &g) { g.cls()->ce_flags |= ZEND_ACC_CONSTANTS_UPDATED; },
     "class flags the compiler never sets"},
    {"property of two visibilities", [](DiskImage &g) { g.property()->flags |= ZEND_ACC_PRIVATE; },
     "property flags the compiler never sets"},
    {"pad bytes of a function", [](DiskImage &g) { g.function()->pad[0] = 1; }, "bad pad bytes"},
    {"type hint of no type", [](DiskImage &g) { g.at<zend_arg_info>(g.method()->arg_info)->type_hint = IS_STRING; },
     "bad type hint"},
    {"class fetched by no name",
     [](DiskImage &g) {
         zend_op *o = g.first(g.function(), ZEND_FETCH_CLASS);
         o->op2_type = IS_UNUSED;
         o->extended_value = ZEND_FETCH_CLASS_DEFAULT;
         g.unlist(&o->op2);
     },
     "bad class fetch"},
    {"opcode out of range", [](DiskImage &g) { g.ops(g.function())[0].opcode = 250; }, "bad opcode"},
    {"jump past the body",
     [](DiskImage &g) {
         zend_op *o = g.first(g.function(), ZEND_JMP);
         o->op1.jmp_addr = g.function()->opcodes + g.function()->last;
     },
     "jump out of range"},
    {"numbered jump past the body", [](DiskImage &g) { g.first(g.function(), ZEND_JMPZNZ)->extended_value = 1000; },
     "jump out of range"},
    {"temporary out of range",
     [](DiskImage &g) {
         g.first(g.function(), ZEND_FETCH_CLASS)->result.var = g.function()->T * (uint32_t)sizeof(temp_variable);
     },
     "temporary out of range"},
    {"variable out of range",
     [](DiskImage &g) {
         zend_op *o = g.first(g.function(), ZEND_ASSIGN);
         o->op1.var = (zend_uint)g.function()->last_var;
     },
     "variable out of range"},
    {"literal index out of range",
     [](DiskImage &g) {
         g.ops(g.main())[g.main()->last - 1].op1.literal = g.main()->literals + g.main()->last_literal;
     },
     "literal out of range"},
    {"value of no type", [](DiskImage &g) { Z_TYPE(g.literals(g.main())[0].constant) = 12; }, "bad value type"},
    {"argument send made nothing", [](DiskImage &g) { g.first(g.function(), ZEND_SEND_VAL)->opcode = ZEND_NOP; },
     "no instruction with operands"},
    {"comparison written as a variable", [](DiskImage &g) { g.first(g.function(), ZEND_IS_SMALLER)->result_type = IS_VAR; },
     "result of another kind than its instruction writes"},
    {"call taking arguments never sent",
     [](DiskImage &g) { g.first(g.function(), ZEND_DO_FCALL_BY_NAME)->extended_value = 1000; },
     "more arguments than were sent"},
    {"interface slot nothing fills", [](DiskImage &g) { g.cls()->num_interfaces = 1; }, "more interfaces than are added"},
    {"string longer than the image",
     [](DiskImage &g) { g.at<zend_arg_info>(g.method()->arg_info)->name_len = g.header()->size; },
     "pointer outside the block"},
    // Handlers are the engine's, set again on loading, whatever the file holds.
    {"handler of no instruction", [](DiskImage &g) { g.ops(g.function())[0].handler = (opcode_handler_t)0x1234; },
     nullptr},
};

TEST(HostileImage, EachForgedFieldIsRefusedAndThePageServed) {
    for (size_t i = 0; i < sizeof kFields / sizeof kFields[0]; i++) {
        const FieldCase &c = kFields[i];
        SCOPED_TRACE(c.name);
        Site site("field" + std::to_string(i));
        // The compiler's code as it made it, which the cases name by its opcodes.
        std::string script = site.put("page.php", kPage), ini = site.ini("quillbramble.optimizer=0\n");
        qbt::ProcessResult r = qbt::cgi_run(ini, script);
        ASSERT_EQ(r.out, kOutput) << r.err;
        DiskImage img;
        ASSERT_TRUE(img.read(site.file_of(script)));
        c.forge(img);
        img.write();

        r = qbt::cgi_run(ini, script);
        EXPECT_EQ(r.signal, 0) << r.err;
        EXPECT_EQ(r.out, kOutput) << r.err;
        std::string log = site.logged();
        if (c.reason) {
            EXPECT_EQ(qbt::count_of(log, refusal(script, c.reason)), 1u) << log;
            EXPECT_EQ(qbt::count_of(log, "QUILLBRAMBLE cached: \"" + script + "\""), 2u) << log;
        } else {
            EXPECT_EQ(qbt::count_of(log, "QUILLBRAMBLE refused"), 0u) << log;
            EXPECT_EQ(qbt::count_of(log, "QUILLBRAMBLE cached: \"" + script + "\""), 1u) << log;
        }
    }
}

// A worker that crashes while a cached script runs takes the script's entry and file
// with it: the next request, in another worker of the same segment, compiles it again.
TEST(HostileImage, CrashWhileACachedScriptRunsQuarantinesIt) {
    Site site("crash");
    std::string flag = site.root + "/crash-now";
    std::string script = site.put("boom.php", "<?php function boom() { if (file_exists('" + flag +
                                                  "')) qbtest_crash(); return 'ok'; }\necho boom(), \"\\n\";\n");
    std::string list = site.put("list.php", "<?php foreach (quillbramble_cached_scripts() as $s)\n"
                                            "  if (basename($s['file']) == 'boom.php') echo $s['hits'], ';';\n");
    std::string ini = site.ini();
    Worker crashing, other;
    ASSERT_TRUE(crashing.start(ini));
    ASSERT_TRUE(other.start(ini));
    ASSERT_EQ(crashing.get(script), "ok\n");
    ASSERT_TRUE(fs::exists(site.file_of(script)));

    std::ofstream(flag) << "1";
    std::string out, err;
    crashing.request(script, out, err);
    qbt::ProcessResult dead = crashing.stop();
    EXPECT_EQ(dead.signal, SIGSEGV) << dead.err;
    EXPECT_EQ(qbt::count_of(dead.err, "dropped from the cache after the crash: \"" + script + "\"\n"), 1u)
        << dead.err;
    EXPECT_FALSE(fs::exists(site.file_of(script)));
    // Marked, the entry waits in its chain for the next lookup of its script.
    EXPECT_EQ(other.get(list), "1;");

    fs::remove(flag);
    EXPECT_EQ(other.get(script), "ok\n");
    std::string log = site.logged();
    EXPECT_EQ(qbt::count_of(log, "QUILLBRAMBLE dropped after a crash: \"" + script + "\"\n"), 1u) << log;
    EXPECT_EQ(qbt::count_of(log, "QUILLBRAMBLE re-cached: \"" + script + "\"\n"), 1u) << log;
    // One entry of the script, fresh; its file written again.
    EXPECT_EQ(other.get(list), "0;");
    EXPECT_TRUE(fs::exists(site.file_of(script)));
    EXPECT_EQ(other.get(script), "ok\n");
    EXPECT_EQ(other.get(list), "1;");
}

}  // namespace
