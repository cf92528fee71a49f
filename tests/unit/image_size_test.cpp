// The sizing pass against sizes worked out by hand from the layout rules (each object
// takes A8 of its length, in layout order; short strings count once per image), its
// refusals, and the copy pass: where its cursor ends, that its internal pointers all lead
// into the block, and that two copies at different addresses differ by their distance only.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "engine.h"
#include "image_fixture.h"
#include "quillbramble.h"

namespace {

uint32_t A8(uint32_t n) { return (n + 7) & ~7u; }
// A string's bytes with its terminating zero, as placed the first time: a name (S), or a
// value, a property's, variable's or argument's name behind the head of an interned
// string (H).
uint32_t S(const char *s) { return A8((uint32_t)strlen(s) + 1); }
uint32_t H(const char *s) { return A8(36 + (uint32_t)strlen(s) + 1); }
// A bucket with its key's bytes right behind it; an integer key has none.
uint32_t K(const char *key) { return A8(36 + (key ? (uint32_t)strlen(key) + 1 : 0)); }

class ImageSize : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { ASSERT_TRUE(qbt::engine_start({"", qbt::Load::none})); }
    qbt::IsolatedCompile c;
    void TearDown() override { c.close(); }

    uint32_t header() { return A8(53 + (uint32_t)strlen(c.path()) + 1); }
};

// A main body whose strings are all pooled already or absent: the record, its literal
// and instruction arrays.
uint32_t plain_body(const zend_op_array *op) {
    return 120 + A8(op->last_literal * 24) + A8(op->last * 28);
}

TEST_F(ImageSize, EmptyScript) {
    ASSERT_TRUE(c.compile("<?php "));
    // RETURN 1: one instruction, one integer literal; the file name is the key's copy.
    ASSERT_EQ(c.main->last, 1u);
    ASSERT_EQ(c.main->last_literal, 1);
    EXPECT_EQ(c.size(), header() + plain_body(c.main));
}

TEST_F(ImageSize, OneFunction) {
    ASSERT_TRUE(c.compile("<?php function f($a) { return $a; }"));
    zend_op_array *f = c.function_at(0);
    ASSERT_NE(f, nullptr);
    // RECV, RETURN $a, RETURN null; one literal (null); one variable
    ASSERT_EQ(f->last, 3u);
    ASSERT_EQ(f->last_literal, 1);
    ASSERT_EQ(f->last_var, 1);
    uint32_t decl = A8(12 + 2);  // key "f"
    uint32_t body = 120 + A8(20) + H("a")   // one argument and its name
                    + 0                     // "f" is the declaration's key
                    + A8(3 * 28) + A8(1 * 24)
                    + A8(12) + 0;           // variable "a" is the argument's name
    EXPECT_EQ(c.size(), header() + decl + body + plain_body(c.main));
}

TEST_F(ImageSize, ClassWithParentConstantsAndProperties) {
    ASSERT_TRUE(c.compile("<?php class A { const C = 'x'; public $p = 1; function m() {} }\n"
                          "class B extends A { public $q = 2; function n() {} }"));
    zend_class_entry *a = c.class_at(0), *b = c.class_at(1);
    ASSERT_TRUE(a && b);
    ASSERT_EQ(b->parent, a);  // bound at compile time: A is in the compile's own table
    ASSERT_EQ(zend_hash_num_elements(&b->function_table), 2u);  // n and the inherited m
    ASSERT_EQ(zend_hash_num_elements(&b->properties_info), 2u);
    ASSERT_EQ(b->default_properties_count, 2);
    const uint32_t buckets8 = A8(8 * 4);  // every table here has 8 slots
    ASSERT_EQ(a->constants_table.nTableSize, 8u);
    ASSERT_EQ(b->function_table.nTableSize, 8u);

    uint32_t decls = 2 * A8(12 + 2);  // "a", "b"
    // One-instruction methods: record, one instruction, one null literal; name; scope is a
    // declaration key.
    uint32_t method_m_first = 120 + S("m") + A8(28) + A8(24);
    uint32_t method_m_again = 120 + 0 + A8(28) + A8(24);
    uint32_t method_n = 120 + S("n") + A8(28) + A8(24);
    uint32_t class_a = 192 + S("A")                                 // "A" is not the key "a"
                       + buckets8 + K("C") + 16 + H("x")            // constant C
                       + buckets8 + K("p") + 32 + H("p")            // property p: key, record, name
                       + A8(4) + 16                                 // default of p
                       + buckets8 + K("m") + method_m_first;        // method m
    uint32_t class_b = 192 + S("B") + 0                             // parent "A" pooled
                       + buckets8 + K("C") + 16 + 0                 // inherited constant, "x" pooled
                       + buckets8 + (K("q") + 32 + H("q")) + (K("p") + 32 + 0)
                       + A8(2 * 4) + 2 * 16                         // both defaults
                       + buckets8 + (K("n") + method_n) + (K("m") + method_m_again);
    // Main: three declarations turned into NOPs, RETURN; its one string is the parent's
    // lower-case name "a", a value, which the key "a" (a name) cannot stand for.
    ASSERT_EQ(c.main->last, 4u);
    ASSERT_EQ(c.main->last_literal, 5);
    EXPECT_EQ(c.size(), header() + decls + class_a + class_b + plain_body(c.main) + H("a"));
}

TEST_F(ImageSize, StaticVariables) {
    ASSERT_TRUE(c.compile("<?php function g() { static $n = 0, $arr = array(1, 'k' => 'v'); return $n; }"));
    zend_op_array *g = c.function_at(0);
    ASSERT_NE(g, nullptr);
    ASSERT_EQ(g->last, 6u);           // two FETCH_W/ASSIGN_REF pairs, two RETURNs
    ASSERT_EQ(g->last_literal, 3);    // "n", "arr", null
    ASSERT_EQ(g->last_var, 2);
    ASSERT_NE(g->static_variables, nullptr);
    ASSERT_EQ(g->static_variables->nTableSize, 8u);
    uint32_t inner = A8(8 * 4) + (K(nullptr) + 16)      // [0] => 1: integer key, no bytes
                     + (K("k") + 16 + H("v"));          // 'k' => 'v'
    uint32_t statics = 40 + A8(8 * 4) + (K("n") + 16)   // keys are never pooled
                       + (K("arr") + 16 + 40 + inner);
    uint32_t body = 120 + 0 + A8(6 * 28) + A8(3 * 24) + H("n") + H("arr") + statics
                    + A8(2 * 12) + 0 + 0;  // variable names pooled from the literals
    EXPECT_EQ(c.size(), header() + A8(12 + 2) + body + plain_body(c.main));
}

// A string of 256 bytes (terminating zero included) is pooled; one of 257 is counted at
// every use; two functions with the same argument names share the names.
TEST_F(ImageSize, StringsSharedThroughThePool) {
    std::string s255(255, 'x'), s256(256, 'y');
    ASSERT_TRUE(c.compile("<?php $a = '" + s255 + "'; $b = '" + s255 + "'; $c = '" + s256 + "'; $d = '" +
                          s256 + "';\nfunction f1($alpha, $beta) {}\nfunction f2($alpha, $beta) {}"));
    ASSERT_EQ(c.main->last_literal, 4 + 2 + 1);  // four strings, two dead declarations, 1
    ASSERT_EQ(c.main->last_var, 4);
    zend_op_array *f1 = c.function_at(0), *f2 = c.function_at(1);
    ASSERT_TRUE(f1 && f2);
    ASSERT_EQ(f1->last, 3u);  // RECV, RECV, RETURN null
    ASSERT_EQ(f1->last_literal, 1);
    uint32_t f1_size = 120 + A8(2 * 20) + H("alpha") + H("beta") + A8(3 * 28) + A8(24) + A8(2 * 12);
    uint32_t f2_size = 120 + A8(2 * 20) + 0 + 0 + A8(3 * 28) + A8(24) + A8(2 * 12);
    uint32_t main = plain_body(c.main) + A8(36 + 256) + 2 * A8(36 + 257) + A8(4 * 12) + H("a") + H("b") +
                    H("c") + H("d");
    EXPECT_EQ(c.size(), header() + 2 * A8(12 + 3) + f1_size + f2_size + main);
}

// Many more short strings than the pool's first table holds: each distinct string is
// placed once, every use of it leads to that copy, and the copy pass ends where the
// sizing pass said.
TEST_F(ImageSize, PoolKeepsEveryStringAsItGrows) {
    const int n = 600;
    std::string src = "<?php echo ";
    for (int round = 0; round < 2; round++)
        for (int i = 0; i < n; i++) src += "'w" + std::to_string(i) + "', ";
    src += "'end';";
    ASSERT_TRUE(c.compile(src));
    uint32_t size = c.size();
    qbt::Block blk(size);
    c.store(blk.entry());
    blk.entry()->size = size;
    EXPECT_TRUE(qb_image_check(blk.entry(), size)) << qb_relocate_reason();
    qb_body *main = qb_entry_main(blk.entry());
    std::map<std::string, const char *> placed;
    for (int i = 0; i < main->last_literal; i++) {
        zval *z = &main->literals[i].constant;
        if (Z_TYPE_P(z) != IS_STRING) continue;
        std::string bytes(Z_STRVAL_P(z), Z_STRLEN_P(z));
        auto it = placed.emplace(bytes, Z_STRVAL_P(z)).first;
        EXPECT_EQ(it->second, Z_STRVAL_P(z)) << bytes;
    }
    EXPECT_EQ(placed.size(), (size_t)n + 1);
    std::set<const char *> copies;
    for (auto &p : placed) copies.insert(p.second);
    EXPECT_EQ(copies.size(), placed.size());
}

// A key longer than 255 characters is stored in the header and again as the file name.
TEST_F(ImageSize, LongKeyIsNotShared) {
    std::string name = std::string(240, 'n') + ".php";
    ASSERT_TRUE(c.compile("<?php ", name));
    uint32_t len = (uint32_t)strlen(c.path()) + 1;
    ASSERT_GT(len, 256u);
    EXPECT_EQ(c.size(), header() + plain_body(c.main) + A8(len));
}

// The compiler hands out one interned string as a class's run-time declaration key (44
// bytes here, no zero of its own) and as the literal of its declaration (with its zero):
// the pool must tell them apart by length, not by address.
TEST_F(ImageSize, RunTimeKeyAndItsLiteralStaySeparate) {
    ASSERT_TRUE(c.compile("<?php class D extends NotYet {}"));
    Bucket *key = c.first_class();
    ASSERT_NE(key, nullptr);
    ASSERT_EQ(key->arKey[0], 0);
    ASSERT_NE(key->arKey[key->nKeyLength - 1], 0);
    uint32_t size = c.size();
    qbt::Block blk(size);
    c.store(blk.entry());
    qb_decl *d = qb_entry_classes(blk.entry());
    ASSERT_EQ(d->key_len, key->nKeyLength);
    qb_body *main = qb_entry_main(blk.entry());
    int found = 0;
    for (int i = 0; i < main->last_literal; i++) {
        zval *z = &main->literals[i].constant;
        if (Z_TYPE_P(z) != IS_STRING || (uint32_t)Z_STRLEN_P(z) != key->nKeyLength) continue;
        if (memcmp(Z_STRVAL_P(z), key->arKey, key->nKeyLength) != 0) continue;
        found++;
        EXPECT_NE(Z_STRVAL_P(z), d->key);
        EXPECT_EQ(Z_STRVAL_P(z)[Z_STRLEN_P(z)], 0);
    }
    EXPECT_EQ(found, 1);
    EXPECT_TRUE(qb_image_check(blk.entry(), size)) << qb_relocate_reason();
}

// ---- refusals ------------------------------------------------------------------------

// Runs the sizing pass and reports whether it ended in PHP's bailout.
bool size_bails(qbt::IsolatedCompile &c) {
    bool bailed = false;
    zend_try {
        c.size();
    } zend_catch {
        bailed = true;
    } zend_end_try();
    return bailed;
}

TEST_F(ImageSize, RefusesWhatCannotBeStored) {
    ASSERT_TRUE(c.compile("<?php function f() { return 'value'; } class K {}"));
    ASSERT_FALSE(size_bails(c));

    // a resource value
    zend_op_array *f = c.function_at(0);
    zval *v = &f->literals[0].constant;
    zend_uchar type = Z_TYPE_P(v);
    Z_TYPE_P(v) = IS_RESOURCE;
    EXPECT_TRUE(size_bails(c));
    Z_TYPE_P(v) = type;

    // a function of neither type 1 nor 2
    f->type = ZEND_EVAL_CODE;
    EXPECT_TRUE(size_bails(c));
    f->type = ZEND_USER_FUNCTION;

    // a class that is not a user class
    zend_class_entry *k = c.class_at(0);
    k->type = ZEND_INTERNAL_CLASS;
    EXPECT_TRUE(size_bails(c));
    k->type = ZEND_USER_CLASS;

    EXPECT_FALSE(size_bails(c));
    c.close();
    qbt::new_request();  // a bailout marks the request unclean
}

// ---- the copy pass -------------------------------------------------------------------

struct CopyCase {
    const char *name;
    const char *source;
};

const CopyCase kCopyCases[] = {
    {"empty", "<?php "},
    {"function", "<?php function f(array $a, Countable $c = null, &$r) { return $a; }"},
    {"classes", "<?php interface I {} class A implements I { const C = 'x'; public $p = 1; "
                "protected static $s = array(1, 2, array('deep' => 3)); private $q; function m() {} }\n"
                "class B extends A { public $q2 = 'two'; static function n() { return self::C; } }"},
    {"late parent", "<?php class D extends NotYet { function x() {} }"},
    {"statics", "<?php function g() { static $n = 0, $arr = array(1, 'k' => 'v', 7 => array()); return $n; }"},
    {"control flow", "<?php for ($i = 0; $i < 3; $i++) { if ($i == 1) continue; echo $i ? 'a' : 'b'; }\n"
                     "foreach (array(1, 2) as $k => $v) { switch ($v) { case 1: break; default: echo $k; } }\n"
                     "try { throw new Exception('e'); } catch (Exception $e) { echo $e->getMessage(); }\n"
                     "$x = $i ?: 5; while (true) { break; } a: goto b; b: echo PHP_EOL, M_PI;"},
    {"closures", "<?php $f = function ($x) use (&$y) { static $z = 1; return $x + $y + $z; }; echo $f(1);"},
};

// Every word of the image that leads into the block leads to the same offset in a second
// copy made elsewhere; the words both copies share must not point into the compiled
// script, which the image may not depend on (handlers, the compiled class of a property
// and the fields of empty tables lead elsewhere by design).
struct SourceRanges {
    std::vector<std::pair<uintptr_t, uintptr_t>> ranges;
    void add(const void *p, size_t n) {
        if (p && n) ranges.push_back({(uintptr_t)p, (uintptr_t)p + n});
    }
    bool contains(uintptr_t w) const {
        // Interned strings start 4 bytes into an 8-aligned record: a hash that happens to
        // fall in the buffer is three times in four not 4-aligned and passes.
        if (w % 4 == 0 && w >= (uintptr_t)CG(interned_strings_start) && w < (uintptr_t)CG(interned_strings_top))
            return true;
        for (auto &r : ranges)
            if (w >= r.first && w < r.second) return true;
        return false;
    }
    void add_table(const HashTable *ht, bool values) {
        add(ht->arBuckets, ht->nTableMask ? ht->nTableSize * sizeof(Bucket *) : 0);
        for (Bucket *b = ht->pListHead; b; b = b->pListNext) {
            add(b, sizeof(Bucket) + b->nKeyLength);
            if (values) add_value(*(zval **)b->pData, true);
        }
    }
    void add_value(const zval *z, bool own) {
        if (own) add(z, sizeof(zval));
        int t = Z_TYPE_P(z) & IS_CONSTANT_TYPE_MASK;
        if (t == IS_STRING || t == IS_CONSTANT) add(Z_STRVAL_P(z), Z_STRLEN_P(z) + 1);
        if ((t == IS_ARRAY || t == IS_CONSTANT_ARRAY) && Z_ARRVAL_P(z)) {
            add(Z_ARRVAL_P(z), sizeof(HashTable));
            add_table(Z_ARRVAL_P(z), true);
        }
    }
    void add_function(const zend_function *f) {
        add(f, sizeof(zend_function));
        add(f->common.arg_info, f->common.num_args * sizeof(zend_arg_info));
        if (f->type != ZEND_USER_FUNCTION) return;
        const zend_op_array *op = &f->op_array;
        add(op->opcodes, op->last * sizeof(zend_op));
        add(op->literals, op->last_literal * sizeof(zend_literal));
        for (int i = 0; i < op->last_literal; i++) add_value(&op->literals[i].constant, false);
        add(op->vars, op->last_var * sizeof(zend_compiled_variable));
        add(op->brk_cont_array, op->last_brk_cont * sizeof(zend_brk_cont_element));
        add(op->try_catch_array, op->last_try_catch * sizeof(zend_try_catch_element));
        if (op->static_variables) {
            add(op->static_variables, sizeof(HashTable));
            add_table(op->static_variables, true);
        }
    }
    void add_class(const zend_class_entry *ce) {
        add_table(&ce->constants_table, true);
        add_table(&ce->properties_info, false);
        add_table(&ce->function_table, false);
        for (Bucket *b = ce->function_table.pListHead; b; b = b->pListNext) add_function((zend_function *)b->pData);
        add(ce->default_properties_table, ce->default_properties_count * sizeof(zval *));
        for (int i = 0; i < ce->default_properties_count; i++)
            if (ce->default_properties_table[i]) add_value(ce->default_properties_table[i], true);
        add(ce->default_static_members_table, ce->default_static_members_count * sizeof(zval *));
        for (int i = 0; i < ce->default_static_members_count; i++)
            if (ce->default_static_members_table[i]) add_value(ce->default_static_members_table[i], true);
    }
};

// Words the compiler leaves without meaning are copied as they are, and may happen to
// hold an old pointer; they are cleared before the copies are made so that they cannot
// pass for a pointer the copy forgot to move: a literal dropped after a compile-time
// binding (turned into null, its value words left behind), an unused operand holding a
// stale address (SET_UNUSED sets only the type; real numbers there are small), a zval's
// two bytes of padding, and the
// line range of a script's main code, which the compiler never sets.
void forget_dead_values(zend_op_array *op, const SourceRanges &src) {
    for (int i = 0; i < op->last_literal; i++) {
        zval *z = &op->literals[i].constant;
        if (Z_TYPE_P(z) == IS_NULL) memset(&z->value, 0, sizeof(zvalue_value));
        memset((char *)z + 14, 0, 2);  // the padding after the type and reference bytes
    }
    for (zend_uint i = 0; i < op->last; i++) {
        zend_op *o = &op->opcodes[i];
        int jump = qb_jump_operand(o->opcode);
        if (o->op1_type == IS_UNUSED && jump != 1 && src.contains(o->op1.num)) o->op1.num = 0;
        if (o->op2_type == IS_UNUSED && jump != 2 && src.contains(o->op2.num)) o->op2.num = 0;
        if (o->result_type == IS_UNUSED && src.contains(o->result.num)) o->result.num = 0;
        if (src.contains(o->extended_value)) o->extended_value = 0;
    }
}

SourceRanges source_of(qbt::IsolatedCompile &cc) {
    SourceRanges src;
    src.add_function((zend_function *)cc.main);
    for (Bucket *f = cc.first_function(); f; f = f->pListNext) {
        src.add(f, sizeof(Bucket) + f->nKeyLength);
        src.add_function((zend_function *)f->pData);
    }
    for (Bucket *e = cc.first_class(); e; e = e->pListNext) {
        src.add(e, sizeof(Bucket) + e->nKeyLength);
        src.add_class(*(zend_class_entry **)e->pData);
    }
    forget_dead_values(cc.main, src);
    cc.main->line_start = cc.main->line_end = 0;
    for (Bucket *f = cc.first_function(); f; f = f->pListNext) forget_dead_values((zend_op_array *)f->pData, src);
    for (Bucket *e = cc.first_class(); e; e = e->pListNext) {
        zend_class_entry *ce = *(zend_class_entry **)e->pData;
        for (Bucket *m = ce->function_table.pListHead; m; m = m->pListNext)
            if (((zend_function *)m->pData)->type == ZEND_USER_FUNCTION)
                forget_dead_values((zend_op_array *)m->pData, src);
    }
    return src;
}

TEST_F(ImageSize, CopiesLeadIntoTheirOwnBlock) {
    for (const auto &k : kCopyCases) {
        SCOPED_TRACE(k.name);
        qbt::IsolatedCompile cc;
        ASSERT_TRUE(cc.compile(k.source));
        SourceRanges src = source_of(cc);
        uint32_t size = cc.size();
        qbt::Block a(size), b(size);
        cc.store(a.entry());
        cc.store(b.entry());
        ASSERT_TRUE(qb_image_check(a.entry(), size)) << qb_relocate_reason();

        uintptr_t base_a = (uintptr_t)a.bytes(), base_b = (uintptr_t)b.bytes();
        int inside = 0;
        for (uint32_t off = 0; off + 4 <= size; off += 4) {
            uint32_t wa, wb;
            memcpy(&wa, a.bytes() + off, 4);
            memcpy(&wb, b.bytes() + off, 4);
            if (wa != wb) {
                EXPECT_LE(wa - base_a, size) << "word at " << off;
                EXPECT_EQ(wa - base_a, wb - base_b) << "word at " << off;
                inside++;
            } else if (wa) {
                EXPECT_FALSE(src.contains(wa)) << "word at " << off << " leads into the compiled script";
            }
        }
        EXPECT_GT(inside, 3);
        cc.close();
    }
}

// The listed exceptions hold what they should: handlers as compiled, a property's class,
// the static members table as the defaults.
TEST_F(ImageSize, ExceptionsKeepTheirCompiledValues) {
    ASSERT_TRUE(c.compile("<?php class A { public $p = 1; static $s = 2; function m() { return 1; } }"));
    uint32_t size = c.size();
    qbt::Block blk(size);
    c.store(blk.entry());
    qb_entry *e = blk.entry();
    qb_body *main = qb_entry_main(e);
    for (zend_uint i = 0; i < main->last; i++)
        EXPECT_EQ(main->opcodes[i].handler, c.main->opcodes[i].handler);
    qb_class *k = qb_decl_class(qb_entry_classes(e));
    EXPECT_EQ(k->static_members_table, k->default_static_members_table);
    EXPECT_NE(k->default_static_members_table, nullptr);
    ASSERT_EQ(k->properties_info.nNumOfElements, 2u);
    for (Bucket *b = k->properties_info.pListHead; b; b = b->pListNext)
        EXPECT_EQ(((zend_property_info *)b->pData)->ce, c.class_at(0));
    EXPECT_EQ(e->hits, 0);
    EXPECT_EQ(e->usecount, 0);
    EXPECT_EQ(e->removed, 0);
    EXPECT_STREQ(e->realfilename, c.path());
}

// The empty interface slots a class names itself, counted from the first slot up to the
// first filled one. The compiler itself leaves a class's interfaces to the declaration at
// run time (no slots), so the slots are set up here as PHP's would stand.
TEST_F(ImageSize, InterfaceSlotsCountedUpToTheFirstFilled) {
    ASSERT_TRUE(c.compile("<?php interface I {} class P implements I {} class N {}"));
    zend_class_entry *iface = c.class_at(0), *p = c.class_at(1), *n = c.class_at(2);
    ASSERT_TRUE(iface && p && n);
    ASSERT_EQ(p->num_interfaces, 0u);
    ASSERT_EQ(n->num_interfaces, 0u);
    zend_class_entry *slots[3];
    struct Case {
        const char *what;
        zend_class_entry *ce;
        std::vector<zend_class_entry *> given;  // slots set on N before storing, none for as compiled
        uint32_t stored;
    } cases[] = {
        {"no interfaces", n, {}, 0},
        {"interfaces left to run time", p, {}, 0},
        {"two empty, then one filled", n, {nullptr, nullptr, iface}, 2},
        {"first filled", n, {iface, nullptr, nullptr}, 0},
        {"all empty", n, {nullptr, nullptr, nullptr}, 3},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
#if QB_DEBUG_CHECKS
        // Slots set by hand on a class that adds no interface make an image relocation
        // refuses, and a debug build stops at the store's own walk of it.
        if (!k.given.empty()) continue;
#endif
        if (!k.given.empty()) {
            for (size_t i = 0; i < 3; i++) slots[i] = k.given[i];
            n->interfaces = slots;
            n->num_interfaces = 3;
        }
        uint32_t size = c.size();
        qbt::Block blk(size);
        c.store(blk.entry());
        n->interfaces = nullptr;
        n->num_interfaces = 0;
        qb_decl *d = qb_entry_classes(blk.entry());
        while (d && strcmp(qb_decl_class(d)->name, k.ce->name) != 0) d = d->next;
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(qb_decl_class(d)->num_interfaces, k.stored);
    }
}

// What the copy keeps of instructions, arguments, names and integer keys.
TEST_F(ImageSize, StoredFieldsFollowTheCompiledScript) {
    ASSERT_TRUE(c.compile("<?php function a(Countable $x, $y) { static $s = array(5 => 'five', 'six');\n"
                          "  for ($i = 0; $i < 2; $i++) { echo $i; } return $x ? $y : 0; }\n"
                          "function b($x, $y) { return $x && $y; }"));
    uint32_t size = c.size();
    qbt::Block blk(size);
    c.store(blk.entry());
    qb_decl *da = qb_entry_functions(blk.entry()), *db = da->next;
    qb_body *a = qb_decl_function(da), *b = qb_decl_function(db);
    zend_op_array *ca = c.function_at(0);

    // a class-typed argument keeps its class name; shared argument names are one copy
    EXPECT_STREQ(a->arg_info[0].class_name, "Countable");
    EXPECT_EQ(b->arg_info[0].class_name, nullptr);
    EXPECT_EQ(a->arg_info[0].name, b->arg_info[0].name);
    EXPECT_EQ(a->arg_info[1].name, b->arg_info[1].name);
    EXPECT_EQ(a->vars[0].name, a->arg_info[0].name);
    EXPECT_EQ(a->filename, blk.entry()->realfilename);
    EXPECT_EQ(a->function_name, da->key);

    // jumps held as addresses lead into the copy; numbered ones stay numbers
    int pointer_jumps = 0, numbered = 0;
    for (zend_uint i = 0; i < a->last; i++) {
        const zend_op *o = &a->opcodes[i], *s = &ca->opcodes[i];
        int jump = qb_jump_operand(o->opcode);
        if (jump) {
            const zend_op *t = jump == 1 ? o->op1.jmp_addr : o->op2.jmp_addr;
            const zend_op *st = jump == 1 ? s->op1.jmp_addr : s->op2.jmp_addr;
            EXPECT_EQ(t - a->opcodes, st - ca->opcodes) << i;
            pointer_jumps++;
        }
        if (o->opcode == ZEND_JMPZNZ) {
            EXPECT_EQ(o->op2.opline_num, s->op2.opline_num);
            EXPECT_EQ(o->extended_value, s->extended_value);
            numbered++;
        }
        if (o->op1_type == IS_CONST) EXPECT_EQ(o->op1.literal - a->literals, s->op1.literal - ca->literals);
        if (o->op2_type == IS_CONST) EXPECT_EQ(o->op2.literal - a->literals, s->op2.literal - ca->literals);
    }
    EXPECT_GT(pointer_jumps, 0);
    EXPECT_EQ(numbered, 1);  // the for loop's condition

    // an integer-keyed array keeps its keys and its next free index
    zval *s = (zval *)a->static_variables->pListHead->pDataPtr;
    HashTable *arr = Z_ARRVAL_P(s);
    EXPECT_EQ(arr->nNextFreeElement, 7ul);
    ASSERT_EQ(arr->nNumOfElements, 2u);
    EXPECT_EQ(arr->pListHead->nKeyLength, 0u);
    EXPECT_EQ(arr->pListHead->h, 5ul);
    EXPECT_EQ(arr->pListTail->h, 6ul);
    EXPECT_STREQ(Z_STRVAL_P((zval *)arr->pListTail->pDataPtr), "six");
    EXPECT_EQ(arr->pListTail->pData, &arr->pListTail->pDataPtr);
    EXPECT_EQ(arr->pDestructor, nullptr);
    EXPECT_EQ(arr->persistent, 1);
}

// Inherited methods and properties are counted but not copied: the copy ends that many
// bytes before the block does, and those bytes stay zero.
TEST_F(ImageSize, InheritedMembersLeaveAZeroTail) {
    ASSERT_TRUE(c.compile("<?php class A { public $p = 1; function m() {} }\n"
                          "class B extends A { function n() {} }"));
    uint32_t size = c.size();
    qbt::Block blk(size);
    c.store(blk.entry());
    qb_entry *e = blk.entry();
    qb_decl *b_decl = qb_entry_classes(e)->next;
    ASSERT_NE(b_decl, nullptr);
    qb_class *b = qb_decl_class(b_decl);
    EXPECT_EQ(b->function_table.nNumOfElements, 1u);
    EXPECT_EQ(b->properties_info.nNumOfElements, 0u);
    EXPECT_NE(b->properties_info.arBuckets, nullptr);  // in place, though empty
    EXPECT_EQ(b->default_properties_count, 2 - 1);     // B declares none: only A's slot
    // m inherited: bucket, key, body with its array of one instruction and one literal
    // ("m" and its scope key are pooled); p inherited: bucket, key, record ("p" pooled).
    uint32_t tail = (K("m") + 120 + A8(28) + A8(24)) + (K("p") + 32);
    qb_body *main = qb_entry_main(e);
    char *end = (char *)main->opcodes + A8(main->last * 28);  // the last object laid out
    EXPECT_EQ((uint32_t)(end - blk.bytes()), size - tail);
    for (uint32_t i = size - tail; i < size; i++) ASSERT_EQ(blk.bytes()[i], 0) << i;
}

// A copy pass that would pass the size the sizing pass gave (here the script grew a long
// name in between) stops the process with a message instead of publishing the block.
TEST_F(ImageSize, CopyPastTheSizeStopsTheProcess) {
    ASSERT_TRUE(c.compile("<?php function f() {}"));
    uint32_t size = c.size();
    static std::string long_name(300, 'n');
    const char *name = c.function_at(0)->function_name;
    c.function_at(0)->function_name = long_name.c_str();
    qbt::Block blk(size + 4096);  // room for the overrun itself where only the end is checked
    EXPECT_DEATH(c.store(blk.entry(), false), "QUILLBRAMBLE image overrun");
    c.function_at(0)->function_name = name;
}

// Two copies at different addresses: moving one by the distance gives the other.
TEST_F(ImageSize, CopyMovedByTheDistanceEqualsACopyMadeThere) {
    for (const auto &k : kCopyCases) {
        SCOPED_TRACE(k.name);
        qbt::IsolatedCompile cc;
        ASSERT_TRUE(cc.compile(k.source));
        uint32_t size = cc.size();
        qbt::Block a(size), b(size), made_at_b(size);
        cc.store(a.entry());
        cc.store(b.entry());
        memcpy(made_at_b.bytes(), b.bytes(), size);
        // b now holds a's bytes, as if read from a file written at a
        memcpy(b.bytes(), a.bytes(), size);
        b.entry()->next = a.entry();
        b.entry()->size = size;
        ASSERT_TRUE(qb_relocate_image(b.entry(), cc.map.data())) << qb_relocate_reason();
        made_at_b.entry()->size = size;
        // Differences allowed: static_members_table, which is not moved, and the bucket
        // array of a table whose elements were all inherited, which is never followed.
        int diffs = 0;
        for (uint32_t off = 0; off + 4 <= size; off += 4) {
            uint32_t x, y;
            memcpy(&x, b.bytes() + off, 4);
            memcpy(&y, made_at_b.bytes() + off, 4);
            if (x != y) {
                diffs++;
                EXPECT_EQ(x - (uint32_t)(uintptr_t)a.bytes(), y - (uint32_t)(uintptr_t)b.bytes())
                    << "word at " << off;
            }
        }
        EXPECT_LE(diffs, 4);
        cc.close();
    }
}

}  // namespace
