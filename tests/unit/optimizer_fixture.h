// The optimizer inside the embedded engine, on the road it takes in production.
//
// The unit-test binaries link the extension statically and never load it, so nothing
// puts our Zend extension record into PHP's list of Zend extensions. start() does what
// the module start-up does when PHP loads the library as a module: it prepends a copy of
// `zend_extension_entry` to `zend_extensions`. From then on PHP's own pass_two calls
// `qb_op_array_handler` for every user op_array it finishes, exactly as in php-cgi, and
// the handler works only while `qb_globals.optimizing` is set, as the compile hook sets
// it. So a test compiles the same source twice, with the flag off (PHP's code, untouched)
// and on (optimized), and compares listings and the output of running both.
//
// Compiles go into function and class tables of their own so that a source can be
// compiled any number of times without "Cannot redeclare"; runs each get a request of
// their own for the same reason.
//
// HandOps builds op_arrays by hand in the numbered form the handler's passes work on
// (jumps as opline numbers, constants as literal indexes), for shapes that PHP's compiler
// never emits.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "engine.h"

extern "C" {
#include "php.h"
#include "zend_compile.h"
#include "zend_extensions.h"
}

#include "optimizer/optimizer.h"
#include "quillbramble.h"

extern "C" zend_extension zend_extension_entry;

namespace qbo {

// Starts the engine (once per binary) with no library loaded and registers the Zend
// extension record. Returns false when PHP does not start.
inline bool start(const std::string &ini = "display_errors=1\nerror_reporting=-1\nhtml_errors=0\n") {
    if (!qbt::engine_start({ini, qbt::Load::none})) return false;
    static bool registered = false;
    if (!registered) {
        zend_extension copy = zend_extension_entry;
        copy.handle = nullptr;
        zend_llist_prepend_element(&zend_extensions, &copy);
        registered = true;
    }
    return true;
}

// The flag that the compile hook raises around a compile for the cache.
struct Optimizing {
    zend_bool saved;
    explicit Optimizing(bool on) : saved(qb_globals.optimizing) { qb_globals.optimizing = on; }
    ~Optimizing() { qb_globals.optimizing = saved; }
};

struct Compiled;
// Compiles open at the moment, innermost last: each one put PHP's tables aside for its own.
inline std::vector<Compiled *> &open_compiles() { static std::vector<Compiled *> v; return v; }

// One compile of a source, its functions and classes kept in tables of its own; while it
// is open PHP compiles into those tables. Several may be open at once; run() closes them
// all first, so a test takes what it needs from them before it runs code.
struct Compiled {
    HashTable functions, classes;
    HashTable *saved_functions = nullptr, *saved_classes = nullptr, *saved_eg_classes = nullptr;
    zend_op_array *main = nullptr;
    bool open = false;

    // Null main when the source does not compile.
    bool compile(const std::string &source, bool optimize) {
        close();
        zend_hash_init_ex(&functions, 16, nullptr, ZEND_FUNCTION_DTOR, 1, 0);
        zend_hash_init_ex(&classes, 8, nullptr, ZEND_CLASS_DTOR, 1, 0);
        saved_functions = CG(function_table);
        saved_classes = CG(class_table);
        saved_eg_classes = EG(class_table);
        CG(function_table) = &functions;
        CG(class_table) = EG(class_table) = &classes;
        open = true;
        open_compiles().push_back(this);
        {
            Optimizing flag(optimize);
            main = qbt::compile_source(source);
        }
        return main != nullptr;
    }

    // A function by its lower-case name, a method by class and lower-case method name.
    zend_op_array *function(const char *name) {
        zend_function *f;
        if (zend_hash_find(&functions, name, strlen(name) + 1, (void **)&f) != SUCCESS) return nullptr;
        return &f->op_array;
    }
    zend_op_array *method(const char *cls, const char *name) {
        zend_class_entry **ce;
        if (zend_hash_find(&classes, cls, strlen(cls) + 1, (void **)&ce) != SUCCESS) return nullptr;
        zend_function *f;
        if (zend_hash_find(&(*ce)->function_table, name, strlen(name) + 1, (void **)&f) != SUCCESS)
            return nullptr;
        return &f->op_array;
    }

    ~Compiled() { close(); }
    void close() {
        if (!open) return;
        // The tables were put aside in order: the ones opened later go first.
        while (open_compiles().back() != this) open_compiles().back()->close();
        open_compiles().pop_back();
        CG(function_table) = saved_functions;
        CG(class_table) = saved_classes;
        EG(class_table) = saved_eg_classes;
        if (main) qbt::free_op_array(main);
        main = nullptr;
        zend_hash_destroy(&functions);
        zend_hash_destroy(&classes);
        open = false;
    }
};

// Runs a source with the optimizer on or off, in a request of its own, always from the
// same file so that messages naming the file compare equal.
inline std::string run(const std::string &source, bool optimize) {
    while (!open_compiles().empty()) open_compiles().back()->close();
    std::string path = qbt::scratch_file("script.php", source);
    std::string out;
    {
        Optimizing flag(optimize);
        out = qbt::run_file(path);
    }
    qbt::new_request();
    return out;
}

// ---- hand-built op_arrays ---------------------------------------------------------------

struct Operand {
    zend_uchar type;
    uint32_t value;   // literal index, temporary number, CV number or raw payload
};
inline Operand C(uint32_t literal) { return {IS_CONST, literal}; }
inline Operand TMP(uint32_t n) { return {IS_TMP_VAR, n * (uint32_t)sizeof(temp_variable)}; }
inline Operand VAR(uint32_t n) { return {IS_VAR, n * (uint32_t)sizeof(temp_variable)}; }
inline Operand CV(uint32_t n) { return {IS_CV, n}; }
inline Operand U(uint32_t payload = 0) { return {IS_UNUSED, payload}; }
inline Operand N(uint32_t opline) { return {IS_UNUSED, opline}; }   // a jump target

// Builds a user op_array in numbered form; finish() hands it over (free it with
// qbt::free_op_array). Temporaries are counted from the highest one named.
struct HandOps {
    std::vector<zend_op> ops;
    std::vector<zval> literals;
    std::vector<zend_brk_cont_element> brk_cont;
    std::vector<zend_try_catch_element> try_catch;
    std::vector<std::string> cvs;
    uint32_t T = 0;

    uint32_t lit_long(long v) { zval z; INIT_ZVAL(z); ZVAL_LONG(&z, v); literals.push_back(z); return literals.size() - 1; }
    uint32_t lit_bool(bool v) { zval z; INIT_ZVAL(z); ZVAL_BOOL(&z, v); literals.push_back(z); return literals.size() - 1; }
    uint32_t lit_null() { zval z; INIT_ZVAL(z); literals.push_back(z); return literals.size() - 1; }
    uint32_t lit_string(const char *s) {
        zval z; INIT_ZVAL(z); ZVAL_STRINGL(&z, s, strlen(s), 1); literals.push_back(z);
        return literals.size() - 1;
    }
    uint32_t cv(const char *name) { cvs.push_back(name); return cvs.size() - 1; }

    // Appends an opline and returns its number.
    uint32_t op(zend_uchar opcode, Operand op1 = U(), Operand op2 = U(), Operand result = U(),
                ulong ext = 0) {
        zend_op o;
        memset(&o, 0, sizeof o);
        o.opcode = opcode;
        o.op1_type = op1.type; o.op1.num = op1.value;
        o.op2_type = op2.type; o.op2.num = op2.value;
        o.result_type = result.type; o.result.num = result.value;
        o.extended_value = ext;
        o.lineno = ops.size() + 1;
        for (const Operand *x : {&op1, &op2, &result})
            if (x->type & (IS_TMP_VAR | IS_VAR)) T = std::max<uint32_t>(T, x->value / sizeof(temp_variable) + 1);
        ops.push_back(o);
        return ops.size() - 1;
    }

    zend_op_array *finish() {
        zend_op_array *a = (zend_op_array *)emalloc(sizeof(zend_op_array));
        memset(a, 0, sizeof *a);
        a->type = ZEND_USER_FUNCTION;
        a->refcount = (zend_uint *)emalloc(sizeof(zend_uint));
        *a->refcount = 1;
        a->last = ops.size();
        a->opcodes = (zend_op *)emalloc(sizeof(zend_op) * (ops.size() + 1));
        if (!ops.empty()) memcpy(a->opcodes, ops.data(), sizeof(zend_op) * ops.size());
        a->T = T;
        a->last_literal = literals.size();
        if (!literals.empty()) {
            a->literals = (zend_literal *)emalloc(sizeof(zend_literal) * literals.size());
            memset(a->literals, 0, sizeof(zend_literal) * literals.size());
            for (size_t i = 0; i < literals.size(); i++) a->literals[i].constant = literals[i];
        }
        a->last_var = cvs.size();
        if (!cvs.empty()) {
            a->vars = (zend_compiled_variable *)emalloc(sizeof(zend_compiled_variable) * cvs.size());
            for (size_t i = 0; i < cvs.size(); i++) {
                a->vars[i].name = estrndup(cvs[i].c_str(), cvs[i].size());
                a->vars[i].name_len = cvs[i].size();
                a->vars[i].hash_value = zend_inline_hash_func(cvs[i].c_str(), cvs[i].size() + 1);
            }
        }
        a->last_brk_cont = brk_cont.size();
        if (!brk_cont.empty()) {
            a->brk_cont_array = (zend_brk_cont_element *)emalloc(sizeof(zend_brk_cont_element) * brk_cont.size());
            memcpy(a->brk_cont_array, brk_cont.data(), sizeof(zend_brk_cont_element) * brk_cont.size());
        }
        a->last_try_catch = try_catch.size();
        if (!try_catch.empty()) {
            a->try_catch_array = (zend_try_catch_element *)emalloc(sizeof(zend_try_catch_element) * try_catch.size());
            memcpy(a->try_catch_array, try_catch.data(), sizeof(zend_try_catch_element) * try_catch.size());
        }
        a->this_var = -1;
        a->early_binding = -1;
        a->filename = "hand-built";
        literals.clear();   // owned by the op_array now
        return a;
    }
};

// ---- the block graph of one op_array ---------------------------------------------------

// Blocks of an op_array built as the handler builds them; a finished op_array (from
// Compiled) is first turned back into numbered form. The graph's predecessor links are
// released with it (they are process memory, so that holds across requests too).
struct Graph {
    zend_op_array *op_array;
    std::vector<qb_block> blocks;
    int built;

    explicit Graph(zend_op_array *a)
        : op_array(a), blocks(a->last + 1) {
        qb_undo_pass_two(a);
        built = qb_build_blocks(a, blocks.data());
    }
    ~Graph() {
        for (auto &b : blocks) qb_free_preds(&b);
        qb_release_links();
    }
    qb_block *entry() { return &blocks[0]; }
    qb_block *at(uint32_t n) { return &blocks[n]; }
    long index(const qb_block *b) const { return b ? (long)(b - blocks.data()) : -1; }
    int pred_count(const qb_block *b) const {
        int n = 0;
        for (qb_block_link *l = b->preds; l; l = l->next) n++;
        return n;
    }
    bool has_pred(const qb_block *b, const qb_block *from) const {
        for (qb_block_link *l = b->preds; l; l = l->next)
            if (l->block == from) return true;
        return false;
    }
    // One line per block of the chain: "B<n> len <len> op1 B.. op2 .. ext .. catch .. fall ..".
    std::string describe() const {
        std::string out;
        char buf[160];
        for (const qb_block *b = &blocks[0]; b; b = b->next) {
            snprintf(buf, sizeof buf, "B%ld len %d op1 %ld op2 %ld ext %ld catch %ld fall %ld%s%s\n",
                     index(b), b->len, index(b->op1_target), index(b->op2_target),
                     index(b->ext_target), index(b->catch_target), index(b->fall_through),
                     b->no_merge ? " no_merge" : "", b->reachable ? " reachable" : "");
            out += buf;
        }
        return out;
    }
};

}  // namespace qbo
