// A test-only PHP module that writes the listing of every op_array a request compiles,
// so that the optimizer's output can be compared byte for byte across two builds of the
// extension (bench/opt/listings does that over the benchmark scripts and the corpora).
//
// Loaded beside the extension, it wraps zend_compile_file at the first request start-up
// (as opcount.so does, so that it is outermost and sees what the engine is about to
// run) and appends to the file named by OPLISTING_FILE, for the file's main code and
// for every user function and method that the compile added: the counts the engine
// reads beside the code (temporaries, variables, cache slots), the literal table with
// each literal's hash and cache slot, the loop and try/catch tables, and qb_listing of
// the oplines. OPLISTING_COMPILE_ONLY=1 compiles the main script and does not run it.
extern "C" {
#include "php.h"
#include "zend_compile.h"
}

#include <cstdio>
#include <cstdlib>
#include <string>

#include "optimizer/optimizer.h"

#define OPL_EXPORT extern "C" __attribute__((visibility("default")))

static FILE *out;
static bool compile_only;
static zend_op_array *(*previous_compile_file)(zend_file_handle *, int TSRMLS_DC);

static void list_op_array(const char *what, const zend_op_array *op, bool main) {
    // PHP sets no first line for a file's main code: the field holds whatever was there
    fprintf(out, "== %s %s:%u\n", what, op->filename ? op->filename : "?",
            main ? 0 : op->line_start);
    fprintf(out, "T=%u last=%u last_var=%u last_literal=%d last_cache_slot=%d fn_flags=%x\n",
            op->T, op->last, op->last_var, op->last_literal, op->last_cache_slot, op->fn_flags);
    for (int i = 0; i < op->last_literal; i++) {
        zend_literal *l = &op->literals[i];
        // PHP's early binding empties the literal of a declaration's run-time key into a
        // null and leaves its hash, that of a key made from an address: not a property
        // of the code, and different in every process.
        fprintf(out, "L%d type=%d refcount=%u isref=%d hash=%lu slot=%d", i,
                Z_TYPE(l->constant), Z_REFCOUNT(l->constant), (int)Z_ISREF(l->constant),
                Z_TYPE(l->constant) == IS_NULL ? 0ul : l->hash_value, (int)l->cache_slot);
        switch (Z_TYPE(l->constant) & IS_CONSTANT_TYPE_MASK) {
            case IS_LONG: case IS_BOOL: fprintf(out, " %ld", Z_LVAL(l->constant)); break;
            case IS_DOUBLE: fprintf(out, " %.17g", Z_DVAL(l->constant)); break;
            case IS_STRING: case IS_CONSTANT:
                fprintf(out, " len=%d '", Z_STRLEN(l->constant));
                fwrite(Z_STRVAL(l->constant), 1, Z_STRLEN(l->constant), out);
                fputc('\'', out);
                break;
        }
        fputc('\n', out);
    }
    for (zend_uint i = 0; i < op->last_brk_cont; i++)
        fprintf(out, "loop %u start=%d cont=%d brk=%d parent=%d\n", i, op->brk_cont_array[i].start,
                op->brk_cont_array[i].cont, op->brk_cont_array[i].brk, op->brk_cont_array[i].parent);
    for (int i = 0; i < op->last_try_catch; i++)
        fprintf(out, "try %d try=%u catch=%u\n", i, op->try_catch_array[i].try_op,
                op->try_catch_array[i].catch_op);
    std::string listing = qb_listing(op);
    fwrite(listing.data(), 1, listing.size(), out);
}

// The user functions among the last `n` entries of a function table whose scope is
// `scope` (an inherited method is its parent's code and is listed there).
static void list_functions(HashTable *ht, uint n, zend_class_entry *scope) {
    Bucket *p = ht->pListTail;
    for (uint k = 0; k < n && p; ++k, p = p->pListLast) {
        const zend_function *f = static_cast<const zend_function *>(p->pData);
        if (f->type != ZEND_USER_FUNCTION || f->common.scope != scope) continue;
        std::string what = scope ? std::string(scope->name) + "::" : std::string();
        what += f->common.function_name ? f->common.function_name : "?";
        list_op_array(what.c_str(), &f->op_array, false);
    }
}

static zend_op_array *listing_compile_file(zend_file_handle *file, int type TSRMLS_DC) {
    uint functions = CG(function_table)->nNumOfElements;
    uint classes = CG(class_table)->nNumOfElements;
    zend_op_array *op = previous_compile_file(file, type TSRMLS_CC);
    if (!op) return op;
    list_op_array("main", op, true);
    list_functions(CG(function_table), CG(function_table)->nNumOfElements - functions, nullptr);
    Bucket *p = CG(class_table)->pListTail;
    for (uint k = 0; k < CG(class_table)->nNumOfElements - classes && p; ++k, p = p->pListLast) {
        zend_class_entry *ce = *static_cast<zend_class_entry **>(p->pData);
        if (ce->type == ZEND_USER_CLASS)
            list_functions(&ce->function_table, ce->function_table.nNumOfElements, ce);
    }
    fflush(out);
    if (!compile_only) return op;
    destroy_op_array(op TSRMLS_CC);
    efree(op);
    return nullptr;
}

static PHP_RINIT_FUNCTION(oplisting) {
    if (previous_compile_file) return SUCCESS;
    const char *path = getenv("OPLISTING_FILE");
    const char *only = getenv("OPLISTING_COMPILE_ONLY");
    compile_only = only && *only == '1';
    if (!path || !(out = fopen(path, "a"))) return SUCCESS;
    previous_compile_file = zend_compile_file;
    zend_compile_file = listing_compile_file;
    return SUCCESS;
}

static PHP_MSHUTDOWN_FUNCTION(oplisting) {
    if (previous_compile_file) zend_compile_file = previous_compile_file;
    if (out) fclose(out);
    return SUCCESS;
}

static zend_module_entry oplisting_module_entry = {
    STANDARD_MODULE_HEADER, "oplisting", nullptr, nullptr, PHP_MSHUTDOWN(oplisting),
    PHP_RINIT(oplisting), nullptr, nullptr, "1", STANDARD_MODULE_PROPERTIES};

OPL_EXPORT zend_module_entry *get_module() { return &oplisting_module_entry; }
