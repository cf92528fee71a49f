// Shared by the tests of block-local optimization, the evaluation of calls and fetch
// reuse: each case is PHP source compiled by PHP's own compiler (or an op_array built by
// hand for shapes the compiler never emits), listed before and after the block pass, and
// run before and after it, printing the same.
//
// The listings isolate the block pass: it runs as the driver runs it, two iterations
// between the building of blocks and emission, but without jump optimization, so that
// each listing shows what these rules did and nothing else. The runs use the whole
// optimizer as PHP uses it (qbo::run), and where the source declares nothing, the very
// op_array that the listing shows is also run.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "optimizer_fixture.h"

extern "C" {
#include "php_output.h"
}

namespace qbb {

// qb_listing without source lines and without "ext=0", one opline per line.
inline std::string listing(const zend_op_array *op) {
    std::istringstream in(qb_listing(op));
    std::string out, line;
    while (std::getline(in, line)) {
        size_t at = line.rfind(" line ");
        if (at != std::string::npos) line.erase(at);
        if (line.size() >= 6 && line.compare(line.size() - 6, 6, " ext=0") == 0)
            line.erase(line.size() - 6);
        size_t first = line.find_first_not_of(' ');
        out += line.substr(first == std::string::npos ? 0 : first) + "\n";
    }
    return out;
}

inline void dump(const char *what, const std::string &before, const std::string &after) {
    if (!getenv("QB_DUMP_LISTINGS")) return;   // for whoever updates a table
    printf("==== %s\n-- before\n%s-- after\n%s", what, before.c_str(), after.c_str());
}

// The driver's sequence with the jump pass left out. False when the blocks cannot be
// built.
inline bool block_pass(zend_op_array *op) {
    qb_undo_pass_two(op);
    std::vector<qb_block> blocks(op->last + 1);
    memset(blocks.data(), 0, sizeof(qb_block) * blocks.size());
    if (!qb_build_blocks(op, blocks.data())) return false;
    std::vector<char> temporaries(op->T + 1, 0);
    qb_block *entry = &blocks[0];
    qb_mark_oplines(op);
    for (int iteration = 0; iteration < 2; iteration++) {
        qb_build_preds(entry);
        qb_scan_temporaries(entry, op, temporaries.data());
        qb_optimize_blocks(op, entry, temporaries.data(), iteration);
        for (qb_block *b = entry; b; b = b->next) qb_unlink_block(b);
    }
    qb_mark_reachable(entry);
    qb_block *prev = entry;
    for (qb_block *b = entry->next; b; b = prev->next) {
        if (b->reachable) {
            prev = b;
            continue;
        }
        qb_delete_block(b);
        prev->next = b->next;
    }
    zend_uint old_last = op->last;
    qb_emit_blocks(op, entry);
    qb_renumber_brk_cont(op, old_last);
    qb_reassign_temporaries(op, entry, temporaries.data());
    return true;
}

// The whole op_array as one block, as the jump pass leaves code whose blocks it merged:
// the given iterations of the pre-pass and the block pass, then `last` cut to what the
// block kept. Returns the temporaries map of the last pre-pass.
inline std::vector<char> one_block(zend_op_array *op, int first, int last_iteration) {
    qb_block b;
    memset(&b, 0, sizeof b);
    b.start = op->opcodes;
    b.len = (int32_t)op->last;
    std::vector<char> temporaries(op->T + 1, 0);
    for (int iteration = first; iteration <= last_iteration; iteration++) {
        qb_scan_temporaries(&b, op, temporaries.data());
        qb_optimize_block(op, &b, temporaries.data(), iteration);
    }
    op->last = (zend_uint)b.len;
    return temporaries;
}

// Runs an op_array in numbered form as a script's main code in the current request and
// returns what it printed (a fatal error included). The op_array stays the caller's.
// Code that was not compiled in this request finds the auto-globals armed, as the compile
// hook arms them for a cached script (PHP's compiler arms them when it meets them).
inline std::string run_op_array(zend_op_array *op) {
    for (const char *name : {"_GET", "_POST", "_COOKIE", "_SERVER", "_ENV", "_REQUEST", "_FILES",
                             "GLOBALS"})
        zend_is_auto_global(name, strlen(name) TSRMLS_CC);
    zend_uint options = CG(compiler_options);
    CG(compiler_options) = 0;   // no extension sees this pass_two
    pass_two(op TSRMLS_CC);
    CG(compiler_options) = options;
    zend_op_array *saved_op_array = EG(active_op_array);
    zval **saved_retval = EG(return_value_ptr_ptr);
    zval *retval = nullptr;
    PG(during_request_startup) = 0;   // as php_execute_script: messages are shown from here
    php_output_start_default(TSRMLS_C);
    zend_try {
        EG(active_op_array) = op;
        EG(return_value_ptr_ptr) = &retval;
        zend_execute(op TSRMLS_CC);
    } zend_end_try();
    zval out;
    std::string text;
    if (php_output_get_contents(&out TSRMLS_CC) == SUCCESS) {
        text.assign(Z_STRVAL(out), Z_STRLEN(out));
        zval_dtor(&out);
    }
    php_output_discard(TSRMLS_C);
    if (retval) zval_ptr_dtor(&retval);
    EG(active_op_array) = saved_op_array;
    EG(return_value_ptr_ptr) = saved_retval;
    return text;
}

// Compiles into PHP's own tables, with the optimizer off, so that calls of PHP's
// functions compile as PHP compiles them outside the cache (ZEND_DO_FCALL). Only for
// sources that declare nothing. The file is the one that qbo::run runs.
inline zend_op_array *compile_plain(const std::string &source) {
    qbo::Optimizing off(false);
    return qbt::compile_source(source, "script.php");
}

// What a run printed must be PHP's own doing, not an opcode without a handler.
inline void expect_sane(const std::string &out, const char *what) {
    EXPECT_EQ(out.find("Invalid opcode"), std::string::npos) << what << ": " << out;
}

// A case of PHP source. `function` names the op_array listed: null for the main code,
// "f" for a function, "class::method" for a method (names in lower case). Sources that
// declare functions or classes are compiled into tables of their own and only run
// through qbo::run; the others are also run as listed.
struct SourceCase {
    const char *what;
    const char *source;
    const char *function;
    const char *before;
    const char *after;
};

inline zend_op_array *pick(qbo::Compiled &c, const char *function) {
    if (!function) return c.main;
    const char *colons = strstr(function, "::");
    if (!colons) return c.function(function);
    std::string cls(function, colons - function);
    return c.method(cls.c_str(), colons + 2);
}

inline void check_source_case(const SourceCase &c) {
    SCOPED_TRACE(c.what);
    qbt::new_request();
    std::string direct;
    bool plain = !c.function && !strstr(c.source, "function ") && !strstr(c.source, "class ");
    if (plain) {
        zend_op_array *op = compile_plain(c.source);
        ASSERT_NE(op, nullptr);
        EXPECT_EQ(listing(op), c.before);
        std::string b = listing(op);
        ASSERT_TRUE(block_pass(op));
        dump(c.what, b, listing(op));
        EXPECT_EQ(listing(op), c.after);
        direct = run_op_array(op);
        qbt::free_op_array(op);
    } else {
        qbo::Compiled compiled;
        ASSERT_TRUE(compiled.compile(c.source, false));
        zend_op_array *op = pick(compiled, c.function);
        ASSERT_NE(op, nullptr);
        EXPECT_EQ(listing(op), c.before);
        std::string b = listing(op);
        ASSERT_TRUE(block_pass(op));
        dump(c.what, b, listing(op));
        EXPECT_EQ(listing(op), c.after);
        compiled.close();
    }
    qbt::new_request();
    std::string off = qbo::run(c.source, false);
    std::string on = qbo::run(c.source, true);
    EXPECT_EQ(on, off);
    if (plain) EXPECT_EQ(direct, off);
    expect_sane(off, c.what);
    EXPECT_FALSE(off.empty());
}

// A case built by hand. The op_array is built twice: once run as built, once run after
// the block pass (over the whole op_array as one block when `one_block`, else through the
// blocks that the builder cuts), and both runs must print the same.
struct HandCase {
    const char *what;
    void (*build)(qbo::HandOps &);
    bool one_block;
    const char *after;
};

// Hand-built literals get what PHP's compiler gives its own: the literal marks
// (reference count 2 and the reference flag), the hash of every string, no cache slot
// but for the function names of calls, which get one each.
inline void prepare_literals(zend_op_array *op) {
    for (int i = 0; i < op->last_literal; i++) {
        zend_literal *l = &op->literals[i];
        Z_SET_REFCOUNT(l->constant, 2);
        Z_SET_ISREF(l->constant);
        l->cache_slot = (zend_uint)-1;
        if (Z_TYPE(l->constant) == IS_STRING)
            l->hash_value = zend_inline_hash_func(Z_STRVAL(l->constant), Z_STRLEN(l->constant) + 1);
    }
    for (zend_uint i = 0; i < op->last; i++) {
        zend_op *o = &op->opcodes[i];
        if (o->opcode == ZEND_DO_FCALL && o->op1_type == IS_CONST)
            op->literals[o->op1.constant].cache_slot = op->last_cache_slot++;
        if (o->opcode == ZEND_INIT_FCALL_BY_NAME && o->op2_type == IS_CONST)
            op->literals[o->op2.constant].cache_slot = op->last_cache_slot++;
    }
}

inline zend_op_array *build(void (*fn)(qbo::HandOps &)) {
    qbo::HandOps h;
    fn(h);
    zend_op_array *op = h.finish();
    prepare_literals(op);
    return op;
}

inline void check_hand_case(const HandCase &c) {
    SCOPED_TRACE(c.what);
    qbt::new_request();
    zend_op_array *plain = build(c.build);
    std::string expected = run_op_array(plain);
    qbt::free_op_array(plain);
    qbt::new_request();
    zend_op_array *op = build(c.build);
    std::string b = listing(op);
    if (c.one_block)
        one_block(op, 0, 1);
    else
        ASSERT_TRUE(block_pass(op));
    dump(c.what, b, listing(op));
    EXPECT_EQ(listing(op), c.after);
    std::string got = run_op_array(op);
    qbt::free_op_array(op);
    qbt::new_request();
    EXPECT_EQ(got, expected);
    expect_sane(expected, c.what);
    EXPECT_FALSE(expected.empty());
}

}  // namespace qbb
