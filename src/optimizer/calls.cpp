// Compile-time knowledge of PHP's functions: which instructions always yield a number or
// a boolean (so that a comparison with 0 may become a boolean test), and whether a test
// like function_exists('strlen') is known to be true from the modules and constants that
// PHP registered at start-up. Everything is read from the engine's own tables at the
// moment of compiling and nothing in them is changed.
//
// A known answer is cached with the code and shared by every process of the server, so
// only what cannot differ between requests counts: modules and constants of start-up,
// never those of a module loaded at run time, nor a function switched off with
// disable_functions (function_exists() says false for it although its module lists it).
#include <cstring>

#include "optimizer/optimizer.h"

extern "C" {
#include "zend_API.h"
#include "zend_constants.h"
#include "zend_modules.h"
#include "zend_operators.h"
}

#define QB_SCRATCH_LIMIT 0x8000

// Internal functions whose result is always a number, a boolean or null, so that
// `f(...) == 0` and `!f(...)` agree. system() is not among them: it returns the last line
// of the command's output, and "done" == 0 holds where !"done" does not.
static const char *const qb_numeric_functions[] = {
    "abs", "array_push", "array_unshift", "assert", "bindec", "connection_aborted",
    "connection_status", "count", "dl", "extract", "ezmlm_hash", "file_put_contents",
    "fileatime", "filectime", "filegroup", "fileinode", "filemtime", "fileowner", "fileperms",
    "filesize", "fpassthru", "fprintf", "fputcsv", "fseek", "ftell", "ftok", "fwrite",
    "get_magic_quotes_gpc", "get_magic_quotes_runtime", "getlastmod", "getmygid",
    "getmyinode", "getmypid", "getmyuid", "getprotobyname", "getrandmax", "getservbyname",
    "hexdec", "ignore_user_abort", "intval", "ip2long", "levenshtein", "link", "linkinfo",
    "mail", "memory_get_peak_usage", "memory_get_usage", "mt_getrandmax", "mt_rand", "octdec",
    "ord", "pclose", "printf", "proc_close", "rand", "readfile", "similar_text", "strcasecmp",
    "strcoll", "strcmp", "strcspn", "stream_select", "stream_set_chunk_size",
    "stream_set_read_buffer", "stream_set_write_buffer", "stream_socket_enable_crypto",
    "stream_socket_shutdown", "stripos", "strlen", "strnatcasecmp", "strnatcmp", "strncmp",
    "strpos", "strripos", "strrpos", "strspn", "substr_compare", "substr_count", "symlink",
    "umask", "version_compare", "vfprintf", "vprintf", "fputs", "set_file_buffer", "sizeof",
    "ereg", "eregi",
};

static bool qb_is_numeric_function(const char *name, int len) {
    for (const char *f : qb_numeric_functions)
        if ((int)strlen(f) == len && memcmp(f, name, len) == 0) return true;
    return false;
}

// The function a DO_FCALL names, looked up where the compiler found it: in the table the
// compile put its own functions into, else among PHP's. A user function may carry the
// name of an internal one that this build lacks, and then returns whatever it likes.
static bool qb_is_internal_function(const char *lcname, int len) {
    zend_function *f;
    if (zend_hash_find(CG(function_table), lcname, len + 1, (void **)&f) == SUCCESS)
        return f->type == ZEND_INTERNAL_FUNCTION;
    if (EG(function_table) && EG(function_table) != CG(function_table) &&
        zend_hash_find(EG(function_table), lcname, len + 1, (void **)&f) == SUCCESS)
        return f->type == ZEND_INTERNAL_FUNCTION;
    return false;
}

bool qb_has_numeric_result(const zend_op *op, const zend_op_array *op_array) {
    switch (op->opcode) {
        case ZEND_ADD:
            // Two arrays add up to an array; with a constant on either side the operands
            // are numbers or the addition ends the script.
            return op->op1_type == IS_CONST || op->op2_type == IS_CONST;
        case ZEND_ASSIGN_ADD:
            return op->extended_value == 0 && op->op2_type == IS_CONST;
        case ZEND_SUB: case ZEND_MUL: case ZEND_DIV: case ZEND_MOD: case ZEND_SL: case ZEND_SR:
        case ZEND_BOOL_NOT: case ZEND_BOOL_XOR: case ZEND_IS_IDENTICAL: case ZEND_IS_NOT_IDENTICAL:
        case ZEND_IS_EQUAL: case ZEND_IS_NOT_EQUAL: case ZEND_IS_SMALLER:
        case ZEND_IS_SMALLER_OR_EQUAL:
        case ZEND_ASSIGN_SUB: case ZEND_ASSIGN_MUL: case ZEND_ASSIGN_DIV: case ZEND_ASSIGN_MOD:
        case ZEND_ASSIGN_SL: case ZEND_ASSIGN_SR:
        case ZEND_BOOL:
            return true;
        // Increments and decrements are not: "a"++ is "b", and an array or an object
        // comes out as it went in.
        case ZEND_CAST:
            return op->extended_value == IS_LONG || op->extended_value == IS_DOUBLE ||
                   op->extended_value == IS_BOOL;
        case ZEND_DO_FCALL: {
            if (op->op1_type != IS_CONST) return false;
            const zval *name = &op_array->literals[op->op1.constant].constant;
            if (Z_TYPE_P(name) != IS_STRING) return false;
            return qb_is_numeric_function(Z_STRVAL_P(name), Z_STRLEN_P(name)) &&
                   qb_is_internal_function(Z_STRVAL_P(name), Z_STRLEN_P(name));
        }
        default:
            return false;
    }
}

bool qb_find_constant(uint32_t len, const char *name, zend_constant **found) {
    char stack_copy[QB_SCRATCH_LIMIT];
    bool heap = (size_t)len + 1 > QB_SCRATCH_LIMIT;
    char *copy = heap ? (char *)emalloc((size_t)len + 1) : stack_copy;
    memcpy(copy, name, len);
    copy[len] = '\0';
    zend_constant *c;
    bool ok = false;
    if (zend_hash_find(EG(zend_constants), copy, len + 1, (void **)&c) == SUCCESS) {
        ok = true;
    } else {
        // The engine's rule: a case-insensitive constant is kept under its lower-case
        // name and matches in any case; a case-sensitive one only as registered.
        zend_str_tolower(copy, len);
        if (zend_hash_find(EG(zend_constants), copy, len + 1, (void **)&c) == SUCCESS)
            ok = !(c->flags & CONST_CS) || memcmp(c->name, name, len) == 0;
    }
    if (heap) efree(copy);
    if (ok) *found = c;
    return ok;
}

// A name in lower case, on the stack up to 255 bytes and on the request heap beyond.
// PHP's own lower-casing, so that names compare as the engine compares them.
struct qb_lower_name {
    char stack[256];
    char *s;
    uint32_t len;
    qb_lower_name(const char *name, uint32_t n) : len(n) {
        s = (size_t)n + 1 > sizeof stack ? (char *)emalloc((size_t)n + 1) : stack;
        zend_str_tolower_copy(s, name, n);
    }
    ~qb_lower_name() {
        if (s != stack) efree(s);
    }
};

// Whether a module's list of functions holds the name (given in lower case). Lengths are
// compared first, so that only an entry of the same length is lower-cased.
static bool qb_module_lists(const zend_module_entry *m, const qb_lower_name &lc) {
    if (!m->functions) return false;
    for (const zend_function_entry *f = m->functions; f->fname; f++) {
        if (strlen(f->fname) != lc.len) continue;
        char fname[256];
        char *copy = lc.len + 1 > sizeof fname ? (char *)emalloc(lc.len + 1) : fname;
        zend_str_tolower_copy(copy, f->fname, lc.len);
        bool same = memcmp(copy, lc.s, lc.len) == 0;
        if (copy != fname) efree(copy);
        if (same) return true;
    }
    return false;
}

// Listed by a module of start-up. The module that registered the function under this
// name is asked first: it lists it in the common case, and only a name that it does not
// list (one that disable_functions replaced, whose entry belongs to no module, or one a
// module registered by other means) walks every module's list.
static bool qb_is_module_function_lc(const qb_lower_name &lc) {
    zend_function *f;
    if (zend_hash_find(EG(function_table), lc.s, lc.len + 1, (void **)&f) == SUCCESS &&
        f->type == ZEND_INTERNAL_FUNCTION) {
        const zend_module_entry *m = f->internal_function.module;
        if (m && m->type == MODULE_PERSISTENT && qb_module_lists(m, lc)) return true;
    }
    for (Bucket *b = module_registry.pListHead; b; b = b->pListNext) {
        const zend_module_entry *m = (const zend_module_entry *)b->pData;
        if (m->type == MODULE_PERSISTENT && qb_module_lists(m, lc)) return true;
    }
    return false;
}

bool qb_is_module_function(const char *name, uint32_t len) {
    qb_lower_name lc(name, len);
    return qb_is_module_function_lc(lc);
}

bool qb_is_loaded_extension(const char *name) {
    for (Bucket *b = module_registry.pListHead; b; b = b->pListNext) {
        const zend_module_entry *m = (const zend_module_entry *)b->pData;
        if (m->type == MODULE_PERSISTENT && strcmp(m->name, name) == 0) return true;
    }
    return false;
}

// The function is callable in every request: PHP's table has it as an internal function
// that disable_functions did not replace.
static bool qb_is_enabled_function(const qb_lower_name &lc) {
    zend_function *f;
    return zend_hash_find(EG(function_table), lc.s, lc.len + 1, (void **)&f) == SUCCESS &&
           f->type == ZEND_INTERNAL_FUNCTION &&
           f->internal_function.handler != ZEND_FN(display_disabled_function);
}

// The constant belongs to PHP itself or to a module of start-up, not to one that dl()
// loaded into this request.
static bool qb_is_startup_constant(const zend_constant *c) {
    if (!(c->flags & CONST_PERSISTENT)) return false;
    for (Bucket *b = module_registry.pListHead; b; b = b->pListNext) {
        const zend_module_entry *m = (const zend_module_entry *)b->pData;
        if (m->module_number == c->module_number) return m->type == MODULE_PERSISTENT;
    }
    return true;
}

// The length comes from the literal's size, so that a name of another length costs one
// comparison.
template <size_t N>
static inline bool qb_is_name(const zval *z, const char (&name)[N]) {
    return (size_t)Z_STRLEN_P(z) == N - 1 && memcmp(Z_STRVAL_P(z), name, N - 1) == 0;
}

bool qb_evaluate_call(const zend_op *fcall, const zend_op_array *op_array) {
    if (fcall->opcode != ZEND_DO_FCALL || fcall->extended_value != 1 ||
        fcall->op1_type != IS_CONST || fcall <= op_array->opcodes)
        return false;
    const zval *fname = &op_array->literals[fcall->op1.constant].constant;
    if (Z_TYPE_P(fname) != IS_STRING) return false;
    const zend_op *send = fcall - 1;
    if (send->opcode != ZEND_SEND_VAL || send->extended_value != ZEND_DO_FCALL ||
        send->op1_type != IS_CONST)
        return false;
    const zval *arg = &op_array->literals[send->op1.constant].constant;
    if (Z_TYPE_P(arg) != IS_STRING) return false;
    const char *a = Z_STRVAL_P(arg);
    uint32_t len = (uint32_t)Z_STRLEN_P(arg);
    // PHP compares the whole argument, a zero byte included; the names here end there.
    if (memchr(a, '\0', len)) return false;

    if (qb_is_name(fname, "function_exists") || qb_is_name(fname, "is_callable")) {
        // Most names tested are the code's own functions or those of modules this build
        // lacks: PHP's table answers those with one look-up, before any module's list.
        qb_lower_name lc(a, len);
        return qb_is_enabled_function(lc) && qb_is_module_function_lc(lc);
    }
    if (qb_is_name(fname, "extension_loaded")) return qb_is_loaded_extension(a);
    if (qb_is_name(fname, "defined")) {
        zend_constant *c;
        return qb_find_constant(len, a, &c) && qb_is_startup_constant(c);
    }
    return false;
}
