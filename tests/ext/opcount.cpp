// A test-only PHP module that counts, for the benchmarks of the optimizer, what the engine
// executes and what it was given to execute:
//
//   executed  oplines run: a user opcode handler on every opcode 0..158 counts and hands
//             the opline back to the engine's own handler (ZEND_USER_OPCODE_DISPATCH);
//   static    oplines of every op_array that a compile of the request produced: the file's
//             main code, and every user function and method that the compile added to
//             the function and class tables (a function declared at run time, inside
//             another, is counted when its file is compiled, as PHP adds it then too);
//   compile   nanoseconds spent in zend_compile_file (with the cache loaded: its look-up,
//             PHP's compile with the optimizer in pass_two, and the store);
//   request   nanoseconds from request start-up to its shutdown.
//
// At request shutdown it writes "opcount executed=N static=N op_arrays=N compile_ns=N
// request_ns=N" to standard error. Set in the environment: OPCOUNT_COMPILE_ONLY=1
// compiles the main script and does not run it, so that a compile is timed without its
// execution; OPCOUNT_NO_COUNT=1 installs no opcode handler, so that times are those of
// the engine's own dispatch; OPCOUNT_COMPILE_LIST=FILE (with OPCOUNT_COMPILE_ONLY=1)
// also compiles, in the compile of the process's first main script and in the order
// given, every file that FILE names one a line, and runs none of them: a code base that
// cannot run here (one that wants a database) is compiled as its page would compile it,
// file by file.
//
// It wraps zend_compile_file at the first request start-up rather than in MINIT: by then
// every extension has put its own hook in place, so this one is outermost and sees the
// op_array that the engine is about to run, whoever compiled or restored it.
extern "C" {
#include "php.h"
#include "zend_compile.h"
}

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#define OPC_EXPORT extern "C" __attribute__((visibility("default")))

static unsigned long long executed;
static unsigned long long static_ops;
static unsigned long long op_arrays;
static unsigned long long compile_ns;
static long long request_start;
static bool compile_only;
static const char *compile_list;
static zend_op_array *(*previous_compile_file)(zend_file_handle *, int TSRMLS_DC);

static int count_opline(ZEND_OPCODE_HANDLER_ARGS) {
    ++executed;
    return ZEND_USER_OPCODE_DISPATCH;
}

static void count_op_array(const zend_op_array *op) {
    static_ops += op->last;
    ++op_arrays;
}

// The user functions among the last `n` entries of a function table whose scope is
// `scope` (a method inherited by a class is its parent's code and is counted there).
static void count_functions(HashTable *ht, uint n, zend_class_entry *scope) {
    Bucket *p = ht->pListTail;
    for (uint k = 0; k < n && p; ++k, p = p->pListLast) {
        const zend_function *f = static_cast<const zend_function *>(p->pData);
        if (f->type != ZEND_USER_FUNCTION || f->common.scope != scope) continue;
        count_op_array(&f->op_array);
    }
}

static void count_classes(HashTable *ht, uint n) {
    Bucket *p = ht->pListTail;
    for (uint k = 0; k < n && p; ++k, p = p->pListLast) {
        zend_class_entry *ce = *static_cast<zend_class_entry **>(p->pData);
        if (ce->type != ZEND_USER_CLASS) continue;
        count_functions(&ce->function_table, ce->function_table.nNumOfElements, ce);
    }
}

static long long now_ns() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000000000LL + t.tv_nsec;
}

// One compile, counted; in compile-only mode its code is dropped as zend_execute_scripts
// drops a script once it has run.
static zend_op_array *compile_counted(zend_file_handle *file, int type TSRMLS_DC) {
    uint functions = CG(function_table)->nNumOfElements;
    uint classes = CG(class_table)->nNumOfElements;
    long long start = now_ns();
    zend_op_array *op = previous_compile_file(file, type TSRMLS_CC);
    compile_ns += now_ns() - start;
    if (!op) return op;
    count_op_array(op);
    count_functions(CG(function_table), CG(function_table)->nNumOfElements - functions, nullptr);
    count_classes(CG(class_table), CG(class_table)->nNumOfElements - classes);
    if (!compile_only) return op;
    destroy_op_array(op TSRMLS_CC);
    efree(op);
    return nullptr;
}

// The files of OPCOUNT_COMPILE_LIST, each as include_once would compile it. Called from
// counting_compile_file and not through zend_compile_file, so that a profiler collecting
// inside counting_compile_file sees one call, not nested ones.
static void compile_listed(TSRMLS_D) {
    FILE *f = fopen(compile_list, "r");
    if (!f) {
        fprintf(stderr, "opcount: cannot read %s\n", compile_list);
        return;
    }
    char line[4096];
    while (fgets(line, sizeof line, f)) {
        size_t n = strcspn(line, "\r\n");
        line[n] = 0;
        if (n == 0) continue;
        zend_file_handle fh;
        memset(&fh, 0, sizeof fh);
        fh.type = ZEND_HANDLE_FILENAME;
        fh.filename = line;
        compile_counted(&fh, ZEND_REQUIRE_ONCE TSRMLS_CC);
        zend_destroy_file_handle(&fh TSRMLS_CC);
    }
    fclose(f);
}

static zend_op_array *counting_compile_file(zend_file_handle *file, int type TSRMLS_DC) {
    static bool listed;
    zend_op_array *op = compile_counted(file, type TSRMLS_CC);
    if (compile_only && compile_list && !listed) {
        listed = true;
        compile_listed(TSRMLS_C);
    }
    return op;
}

static PHP_MINIT_FUNCTION(opcount) {
    const char *only = getenv("OPCOUNT_COMPILE_ONLY");
    const char *no_count = getenv("OPCOUNT_NO_COUNT");
    compile_only = only && *only == '1';
    compile_list = getenv("OPCOUNT_COMPILE_LIST");
    if (no_count && *no_count == '1') return SUCCESS;
    for (int code = 0; code <= 158; ++code) zend_set_user_opcode_handler(code, count_opline);
    return SUCCESS;
}

static PHP_RINIT_FUNCTION(opcount) {
    if (!previous_compile_file) {
        previous_compile_file = zend_compile_file;
        zend_compile_file = counting_compile_file;
    }
    executed = static_ops = op_arrays = compile_ns = 0;
    request_start = now_ns();
    return SUCCESS;
}

static PHP_RSHUTDOWN_FUNCTION(opcount) {
    fprintf(stderr,
            "opcount executed=%llu static=%llu op_arrays=%llu compile_ns=%llu request_ns=%llu\n",
            executed, static_ops, op_arrays, compile_ns,
            static_cast<unsigned long long>(now_ns() - request_start));
    fflush(stderr);
    return SUCCESS;
}

static PHP_MSHUTDOWN_FUNCTION(opcount) {
    if (previous_compile_file) zend_compile_file = previous_compile_file;
    for (int code = 0; code <= 158; ++code) zend_set_user_opcode_handler(code, nullptr);
    return SUCCESS;
}

static zend_module_entry opcount_module_entry = {
    STANDARD_MODULE_HEADER, "opcount", nullptr, PHP_MINIT(opcount), PHP_MSHUTDOWN(opcount),
    PHP_RINIT(opcount), PHP_RSHUTDOWN(opcount), nullptr, "1", STANDARD_MODULE_PROPERTIES};

OPC_EXPORT zend_module_entry *get_module() { return &opcount_module_entry; }
