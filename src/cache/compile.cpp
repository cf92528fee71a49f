// The compile hook: every script file PHP is about to compile passes through here. A file
// that may be cached is looked up by its resolved full path, first in the shared table
// and then on disk; on a hit the script is rebuilt around its image and nothing is
// compiled. On a miss PHP compiles the file into two private tables, so that what the
// file declares is exactly what lands in them and nothing the request declared earlier
// can clash or be mistaken for the file's own; the result is stored, and only then are
// the new functions and classes moved into PHP's tables, with the errors PHP itself
// gives for names already taken.
//
// The key under which a file is looked up must be the name PHP will open it under
// (`opened_path`), or every lookup would miss what the previous compile stored. So the
// resolution below follows PHP's own include-path rules for this platform: ';' and '\'
// count on Windows, ':' and '/' elsewhere.
//
// Everything between saving and restoring PHP's compiler state may end in a bailout (a
// longjmp): the frames here hold only plain records, and every piece of PHP state the
// hook changes is put back before a bailout is passed on.
#include <assert.h>
#include <ctype.h>
#include <errno.h>
#include <stdint.h>
#include <string.h>


extern "C" {
#include "php.h"
#include "SAPI.h"
#include "php_streams.h"
#include "fopen_wrappers.h"
#include "tsrm_virtual_cwd.h"
#include "zend_compile.h"
#include "zend_execute.h"
#include "zend_string.h"
}

#include "cache/cache.h"
#include "cache/compile.h"
#include "cache/disk.h"
#include "cache/filter.h"
#include "image/image.h"
#include "image/records.h"
#include "log/log.h"
#include "os/os.h"
#include "shm/shm.h"

// Paths are built in buffers of 260 bytes: at most 259 characters.
#define QB_PATH_BUFFER 260

// Used by the hook only; not static so that the unit tests of the embedded engine can
// call them one by one.
int qb_check_file(zend_file_handle *file_handle, char *key, qb_os_stat *st, int *stat_filled);
int qb_resolve_key(zend_file_handle *file_handle, char *key);
char *qb_resolve_include_path(const char *name, int length, const char *path);
int qb_phar_archive_path(const char *name, int length, char *out);
qb_entry *qb_lookup_entry(const char *key, size_t len, uint32_t hash, const qb_os_stat *st, int32_t *reloads);
zend_op_array *qb_restore_entry(qb_entry *entry);
zend_op_array *qb_load_cached(const char *key, const qb_os_stat *st, int32_t *reloads);
int qb_store_compiled(const char *key, const qb_os_stat *st, int32_t reloads,
                      zend_op_array *op_array, Bucket *functions, Bucket *classes,
                      const uint8_t *arms, const qb_script *script);
static void qb_arm_recorded(const qb_body *main);
static void qb_raise_script(const qb_script *script, const char *filename);
void qb_bind_delayed_classes(const zend_op_array *op_array);
#if !defined(_WIN32)
realpath_cache_bucket *qb_realpath_find(const char *name, size_t n, time_t t);
#endif

static zend_op_array *(*previous_compile_file)(zend_file_handle *, int TSRMLS_DC);

static int qb_stream_open(const char *filename, zend_file_handle *handle TSRMLS_DC);
static int (*previous_stream_open)(const char *, zend_file_handle * TSRMLS_DC);
static char *qb_resolve_path(const char *filename, int length TSRMLS_DC);
static char *(*previous_resolve_path)(const char *, int TSRMLS_DC);
void qb_find_realpath_limit();
static bool qb_opening_for_once();
static char *qb_claim_page(const char *filename, int length);

// At every request end PHP forgets the strings it interned during the request by walking
// every bucket of its table of interned strings (tens of thousands of instructions,
// however little the request did). While a request runs, the strings it interns go to
// this process's region instead (src/cache/interned.cpp, which calls this after its own
// restore), and PHP's buffer gets nothing: the walk would find nothing to forget, so it is
// left out.
static void (*previous_interned_restore)(TSRMLS_D);

static void qb_interned_strings_restore(TSRMLS_D) {
    if (CG(interned_strings_top) == CG(interned_strings_snapshot_top)) return;
    previous_interned_restore(TSRMLS_C);
}

void qb_compile_hook_install() {
    qb_find_realpath_limit();
    previous_interned_restore = zend_interned_strings_restore;
    zend_interned_strings_restore = qb_interned_strings_restore;
    previous_compile_file = zend_compile_file;
    zend_compile_file = quillbramble_compile_file;
    qb_class_dtor_install(CG(class_table));
    previous_stream_open = zend_stream_open_function;
    zend_stream_open_function = qb_stream_open;
    if (!zend_hash_exists(&module_registry, "phar", sizeof("phar"))) {
        previous_resolve_path = zend_resolve_path;
        zend_resolve_path = qb_resolve_path;
    }
}

void qb_compile_hook_remove() {
    if (zend_compile_file == quillbramble_compile_file) zend_compile_file = previous_compile_file;
    qb_class_dtor_remove(CG(class_table));
    if (zend_stream_open_function == qb_stream_open) zend_stream_open_function = previous_stream_open;
    if (zend_resolve_path == qb_resolve_path) zend_resolve_path = previous_resolve_path;
    if (zend_interned_strings_restore == qb_interned_strings_restore)
        zend_interned_strings_restore = previous_interned_restore;
}

// ---- paths ----------------------------------------------------------------------------

static bool qb_is_slash(char c) {
#if defined(_WIN32)
    return c == '/' || c == '\\';
#else
    return c == '/';
#endif
}

// Absolute by the platform's rules: a drive letter or a UNC prefix on Windows, a leading
// slash elsewhere.
static bool qb_is_absolute(const char *name, int length) {
#if defined(_WIN32)
    return length >= 2 && ((isalpha((unsigned char)name[0]) && name[1] == ':') ||
                           (qb_is_slash(name[0]) && qb_is_slash(name[1])));
#else
    return length >= 1 && name[0] == '/';
#endif
}

#if defined(_WIN32)
#define QB_PATH_LIST_SEPARATOR ';'
#else
#define QB_PATH_LIST_SEPARATOR ':'
#endif

// The length of a stream scheme that begins `s` ("phar" of "phar://x"): two or more
// letters, digits, '+', '-' or '.', then "://"; 0 when there is none.
static int qb_scheme_length(const char *s) {
    const char *p = s;
    while (isalnum((unsigned char)*p) || *p == '+' || *p == '-' || *p == '.') p++;
    if (p - s > 1 && p[0] == ':' && p[1] == '/' && p[2] == '/') return (int)(p - s);
    return 0;
}

// PHP's realpath cache bucket of an absolute name, or null. tsrm_realpath looks such a name
// up whole before anything else and answers with the cached real path; this is that
// look-up without the copies, allocations and path walk around it. A name whose last part
// is empty, "." or ".." is worked on by PHP before any look-up, and goes to tsrm_realpath.
// Windows names are made upper-case and turned around first: there, too. Entries expire
// by the request's start time, not the clock's (a system call's worth of instructions per
// look-up): one that expires while a request runs stands to its end. A process whose
// realpath cache PHP switched off (open_basedir does) looks nothing up, as PHP.
#if !defined(_WIN32)
static long *qb_realpath_limit;   // PHP's realpath_cache_size_limit, found at start-up
static realpath_cache_bucket **qb_realpath_table;   // its buckets, fixed for the process
static long *qb_realpath_ttl;     // realpath_cache_ttl: 0, and PHP's entries never expire
static unsigned long qb_realpath_slots;

// The key PHP's realpath cache files a name under: 32-bit FNV-1 of its bytes, each byte
// widened as the engine's own loop widens a char (signed on x86). Four bytes a round: the
// look-up of every include hashes its whole path, and the loop's own steps were as many
// as the hash's.
static inline unsigned long qb_realpath_key(const char *p, size_t n) {
    const unsigned long prime = 16777619UL;
    unsigned long h = 2166136261UL;
    const char *end = p + n;
    for (; end - p >= 4; p += 4) {
        h = (h * prime) ^ (unsigned long)(int)p[0];
        h = (h * prime) ^ (unsigned long)(int)p[1];
        h = (h * prime) ^ (unsigned long)(int)p[2];
        h = (h * prime) ^ (unsigned long)(int)p[3];
    }
    for (; p < end; p++) h = (h * prime) ^ (unsigned long)(int)*p;
    return h;
}

// The bucket realpath_cache_lookup would give for the name at time `t`, found by walking
// PHP's own table. Meeting an entry that has expired (PHP's entries expire only with a
// time to live set), it hands the look-up to PHP, which drops such entries as it walks
// (and only it can free them).
realpath_cache_bucket *qb_realpath_find(const char *name, size_t n, time_t t) {
    if (!qb_realpath_table) return realpath_cache_lookup(name, (int)n, t TSRMLS_CC);
    unsigned long key = qb_realpath_key(name, n);
    for (realpath_cache_bucket *b = qb_realpath_table[key % qb_realpath_slots]; b; b = b->next) {
        if ((!qb_realpath_ttl || *qb_realpath_ttl) && b->expires < t)
            return realpath_cache_lookup(name, (int)n, t TSRMLS_CC);
        if (b->key == key && b->path_len == (int)n && memcmp(b->path, name, n) == 0) return b;
    }
    return nullptr;
}
#endif

static realpath_cache_bucket *qb_realpath_bucket(const char *name, size_t n) {
#if defined(_WIN32)
    return nullptr;
#else
    if (n < 2 || name[0] != '/' || n >= MAXPATHLEN - 1) return nullptr;
    if (!qb_realpath_limit || *qb_realpath_limit == 0) return nullptr;
    // a last part that is empty, "." or ".." (the name is at least "/x")
    const char *end = name + n;
    if (end[-1] == '/' ||
        (end[-1] == '.' && (end[-2] == '/' || (end[-2] == '.' && end[-3] == '/'))))
        return nullptr;
    realpath_cache_bucket *b = qb_realpath_find(name, n, (time_t)qb_globals.req_start);
    if (!b || b->realpath_len >= MAXPATHLEN) return nullptr;
    return b;
#endif
}

// *same: the real path is the name itself (PHP's cache then keeps the one string for both).
static const char *qb_cached_realpath(const char *name, size_t n, int *length, bool *same) {
    realpath_cache_bucket *b = qb_realpath_bucket(name, n);
    if (!b) return nullptr;
    *length = b->realpath_len;
    *same = b->realpath == b->path;
    return b->realpath;
}

// The limit and the time to live are fields of PHP's own globals, which the executable
// does not export; each setting's record holds where its field lies (the globals' address
// and the field's offset). Windows names are left to tsrm_realpath: nothing is looked for
// there.
#if !defined(_WIN32)
static long *qb_ini_long_field(const char *name, uint name_size) {
    zend_ini_entry *ini;
    if (zend_hash_find(EG(ini_directives), name, name_size, reinterpret_cast<void **>(&ini)) != SUCCESS ||
        !ini->mh_arg2)
        return nullptr;
    return reinterpret_cast<long *>(static_cast<char *>(ini->mh_arg2) + (size_t)ini->mh_arg1);
}
#endif

void qb_find_realpath_limit() {
#if !defined(_WIN32)
    qb_realpath_limit = qb_ini_long_field("realpath_cache_size", sizeof("realpath_cache_size"));
    if (!qb_realpath_limit) return;
    qb_realpath_ttl = qb_ini_long_field("realpath_cache_ttl", sizeof("realpath_cache_ttl"));
    qb_realpath_slots = (unsigned long)realpath_cache_max_buckets(TSRMLS_C);
    if (qb_realpath_slots > 0) qb_realpath_table = realpath_cache_get_buckets(TSRMLS_C);
#endif
}

// ---- names the realpath cache has no room for ------------------------------------------
//
// PHP's realpath cache has a size (realpath_cache_size, 16K by default); once it is full,
// the names that did not fit are resolved anew at every use: tsrm_realpath lstats the
// name, finds its directory in the cache, joins the two and adds nothing. The modification
// check stats the same name just after, without following a link: for a plain file the
// two stats are one. So such a name is resolved here the way PHP would resolve it, the
// lstat being the check's, and the check that follows at once for that name (in the same
// instruction of the same request) takes its facts from it instead of stat'ing again.
// Anything else goes PHP's road: a name the cache could still take (PHP adds it there, and
// from then on a look-up answers), a directory not in the cache, a link, a directory.

enum { QB_UNCACHED_UNKNOWN, QB_UNCACHED_RESOLVED, QB_UNCACHED_MISSING };

static struct {
    char key[QB_PATH_BUFFER];   // empty: no stat stands
    const zend_op *at;          // the instruction that resolved it
    qb_os_stat st;
} qb_resolved_stat;

static const zend_op *qb_current_opline() {
    return EG(current_execute_data) ? EG(current_execute_data)->opline : nullptr;
}

// The real path of `name` (absolute, its last part a plain name, not in the cache) into
// `out` (QB_PATH_BUFFER bytes) as tsrm_realpath would give it, or MISSING where its lstat
// fails as PHP's would, or UNKNOWN for PHP's road.
#if !defined(_WIN32)
static int qb_resolve_uncached(const char *name, size_t n, char *out, int *out_length) {
    const char *last = name + n;
    while (last[-1] != '/') last--;
    size_t dir_length = (size_t)(last - 1 - name);
    // a file of the root, or a doubled slash: PHP's walk
    if (dir_length == 0 || name[dir_length - 1] == '/') return QB_UNCACHED_UNKNOWN;
    realpath_cache_bucket *dir = qb_realpath_bucket(name, dir_length);
    if (!dir || !dir->is_dir) return QB_UNCACHED_UNKNOWN;
    size_t tail = name + n - last;
    size_t length = (size_t)dir->realpath_len + (dir->realpath_len > 1) + tail;
    if (length >= QB_PATH_BUFFER) return QB_UNCACHED_UNKNOWN;
    memcpy(out, dir->realpath, dir->realpath_len);
    size_t at = (size_t)dir->realpath_len;
    if (dir->realpath_len > 1) out[at++] = '/';
    memcpy(out + at, last, tail);
    out[length] = 0;
    // the room PHP's realpath_cache_add would want for it
    long size = (long)(sizeof(realpath_cache_bucket) + n + 1);
    if (length != n || memcmp(out, name, n) != 0) size += (long)length + 1;
    if (realpath_cache_size(TSRMLS_C) + size <= *qb_realpath_limit) return QB_UNCACHED_UNKNOWN;

    qb_os_stat st;
    errno = 0;
    if (!qb_os_stat_nofollow(name, &st))
        return errno == ENOENT || errno == ENOTDIR ? QB_UNCACHED_MISSING : QB_UNCACHED_UNKNOWN;
    if (st.is_dir) return QB_UNCACHED_UNKNOWN;
    memcpy(qb_resolved_stat.key, out, length + 1);
    qb_resolved_stat.at = qb_current_opline();
    qb_resolved_stat.st = st;
    *out_length = (int)length;
    return QB_UNCACHED_RESOLVED;
}
#endif

// The stat that resolved `key` in this instruction, taken once; any other is dropped.
static bool qb_take_resolved_stat(const char *key, qb_os_stat *st) {
    if (!qb_resolved_stat.key[0]) return false;
    bool same = qb_resolved_stat.at == qb_current_opline() && strcmp(qb_resolved_stat.key, key) == 0;
    qb_resolved_stat.key[0] = 0;
    if (same) *st = qb_resolved_stat.st;
    return same;
}

// PHP's realpath of an absolute name from its realpath cache, whole or by its directory;
// null where PHP's own walk must answer. *missing: PHP's realpath fails. For `resolver`
// (zend_resolve_path), the name of an include_once or require_once that the request has
// included already is its own real path: the list of included files holds only real paths
// that PHP resolved in this request, as its realpath cache would hold them. *same (where
// asked for): the answer is known to be the name itself.
static const char *qb_known_realpath(const char *name, size_t n, char *buffer, int *length, bool *missing,
                                     bool resolver = false, bool *same = nullptr) {
    *missing = false;
    qb_resolved_stat.key[0] = 0;
    bool same_name = false;
    const char *known = qb_cached_realpath(name, n, length, &same_name);
    if (same) *same = same_name;
#if defined(_WIN32)
    (void)buffer;
    (void)resolver;
    return known;
#else
    if (known || !qb_realpath_limit || *qb_realpath_limit == 0) return known;
    if (n == 0 || name[0] != '/' || n >= MAXPATHLEN - 1 || name[n - 1] == '/') return nullptr;
    long room_wanted = (long)(sizeof(realpath_cache_bucket) + n + 1);
    if (resolver && qb_opening_for_once() &&
        realpath_cache_size(TSRMLS_C) + room_wanted > *qb_realpath_limit &&
        zend_hash_exists(&EG(included_files), name, (uint)n + 1)) {
        *length = (int)n;
        if (same) *same = true;
        return name;
    }
    switch (qb_resolve_uncached(name, n, buffer, length)) {
    case QB_UNCACHED_RESOLVED: return buffer;
    case QB_UNCACHED_MISSING: *missing = true; return nullptr;
    default: return nullptr;
    }
#endif
}

// PHP's realpath into `out` (260 bytes). tsrm_realpath writes up to MAXPATHLEN bytes,
// more than a key buffer holds on Linux, so it resolves into scratch space first; a
// result of 260 characters or more does not resolve here.
static int qb_realpath(const char *name, char *out) {
    int n;
    bool missing;
    char buffer[QB_PATH_BUFFER];
    const char *known = qb_known_realpath(name, strlen(name), buffer, &n, &missing);
    if (missing) return 0;
    if (known) {
        if (n >= QB_PATH_BUFFER) return 0;
        memcpy(out, known, n);
        out[n] = 0;
        return 1;
    }
    char resolved[MAXPATHLEN];
    if (!tsrm_realpath(name, resolved TSRMLS_CC)) return 0;
    size_t len = strlen(resolved);
    if (len >= QB_PATH_BUFFER) return 0;
    memcpy(out, resolved, len + 1);
    return 1;
}

// tsrm_realpath of `name` as a request-memory copy, or null.
static char *qb_realpath_dup(const char *name) {
    int n;
    bool missing;
    char buffer[QB_PATH_BUFFER];
    const char *known = qb_known_realpath(name, strlen(name), buffer, &n, &missing);
    if (missing) return nullptr;
    if (known) return estrndup(known, n);
    char resolved[MAXPATHLEN];
    if (!tsrm_realpath(name, resolved TSRMLS_CC)) return nullptr;
    return estrdup(resolved);
}

// include_once and require_once ask zend_resolve_path for the name PHP would open, and
// so does the SAPI for the page: an absolute name goes to tsrm_realpath, which the
// realpath cache answers. Taken over only while PHP's own resolver is in place (phar,
// built in ahead of us, resolves names inside archives its own way); a resolver
// installed after ours calls it for what it leaves.

//
// The executor frees what the resolver gives an include_once or require_once unless it is
// the very string of the instruction's operand, and in a site the name mostly is its own
// real path already. So the executor's own resolution (the operand's string, asked about
// first in the instruction) is given that string back when it is the answer, instead of a
// copy. PHP's opener, asked in the same instruction to open what that resolution gave (or
// the operand, where it gave nothing), asks again with that very string and frees its
// answer: it is given a copy. A call is taken for the executor's only when its string is
// the operand's and the instruction's last such call did not give that string out (a loop
// may hand the next operand the address of the last one: that costs a copy, never a string
// freed twice). Any other caller, and a resolver installed after ours, gets copies.
static struct {
    const zend_op *at;      // the instruction of the executor's last resolution
    const char *expected;   // the string its opener would ask about
} qb_lent;

// The string the include instruction running in `ex` was given, or null (not a string:
// the executor converts a copy).
static const char *qb_include_operand(const zend_execute_data *ex, const zend_op *op) {
    const zval *z = nullptr;
    switch (op->op1_type) {
    case IS_CONST: z = op->op1.zv; break;
    case IS_TMP_VAR: z = &reinterpret_cast<const temp_variable *>((const char *)ex->Ts + op->op1.var)->tmp_var; break;
    case IS_VAR: z = reinterpret_cast<const temp_variable *>((const char *)ex->Ts + op->op1.var)->var.ptr; break;
    case IS_CV: {
        zval **cv = ex->CVs[op->op1.var];
        z = cv ? *cv : nullptr;
        break;
    }
    default: break;
    }
    return z && Z_TYPE_P(z) == IS_STRING ? Z_STRVAL_P(z) : nullptr;
}

static char *qb_resolve_path(const char *filename, int length TSRMLS_DC) {
    const zend_op *at = nullptr;
    if (filename && zend_resolve_path == qb_resolve_path && qb_opening_for_once()) {
        const zend_execute_data *ex = EG(current_execute_data);
        if (filename == qb_include_operand(ex, ex->opline) &&
            !(ex->opline == qb_lent.at && filename == qb_lent.expected))
            at = ex->opline;
    }
    // the executor has refused an operand with a zero byte in it already
    if (!filename || length <= 0 || (!at && strlen(filename) != (size_t)length))
        return previous_resolve_path(filename, length TSRMLS_CC);
    if (!EG(current_execute_data))
        if (char *page = qb_claim_page(filename, length)) return page;
    int n;
    bool missing, same;
    char buffer[QB_PATH_BUFFER];
    const char *known = qb_known_realpath(filename, (size_t)length, buffer, &n, &missing, true, &same);
    char *resolved;
    if (known && at && same)
        resolved = const_cast<char *>(filename);
    else if (known)
        resolved = estrndup(known, n);
    else if (missing)
        resolved = nullptr;
    else
        resolved = previous_resolve_path(filename, length TSRMLS_CC);
    if (at) {
        qb_lent.at = at;
        qb_lent.expected = resolved ? resolved : filename;
    }
    return resolved;
}

// A candidate that names a stream wrapper: null when no wrapper takes it; for a wrapper
// other than plain files, the candidate itself once its url_stat finds it (else null,
// with *found 0); for plain files *path_out is the local path to resolve.
enum { QB_WRAPPER_NONE, QB_WRAPPER_FOUND, QB_WRAPPER_MISSING, QB_WRAPPER_PLAIN };

static int qb_locate_wrapped(const char *candidate, char **path_out) {
    char *actual = nullptr;
    php_stream_wrapper *wrapper =
        php_stream_locate_url_wrapper(candidate, &actual, STREAM_OPEN_FOR_INCLUDE TSRMLS_CC);
    if (!wrapper) return QB_WRAPPER_NONE;
    if (wrapper == &php_plain_files_wrapper) {
        *path_out = actual;
        return QB_WRAPPER_PLAIN;
    }
    if (wrapper->wops && wrapper->wops->url_stat) {
        php_stream_statbuf ssb;
        if (wrapper->wops->url_stat(wrapper, const_cast<char *>(candidate), 0, &ssb,
                                    nullptr TSRMLS_CC) == SUCCESS)
            return QB_WRAPPER_FOUND;
    }
    return QB_WRAPPER_MISSING;
}

// The same resolution PHP applies to an include (php_resolve_path): a wrapped name, an
// explicit relative or absolute name, each include-path entry in order, and last the
// running script's own directory. Candidates are built in buffers of PHP's MAXPATHLEN and
// skipped exactly where PHP skips them: an entry that merely does not fit a key still
// names the file PHP opens, and passing it over would serve the name from a later entry.
// A result too long for a key is refused by the caller.
char *qb_resolve_include_path(const char *name, int length, const char *path) {
    if (!name) return nullptr;

    if (qb_scheme_length(name)) {
        char *actual = nullptr;
        php_stream_wrapper *wrapper =
            php_stream_locate_url_wrapper(name, &actual, STREAM_OPEN_FOR_INCLUDE TSRMLS_CC);
        if (wrapper == &php_plain_files_wrapper && actual) return qb_realpath_dup(actual);
        return nullptr;
    }

    bool explicit_relative =
        name[0] == '.' && (qb_is_slash(name[1]) || (name[1] == '.' && qb_is_slash(name[2])));
    if (explicit_relative || qb_is_absolute(name, length) || !path || !*path)
        return qb_realpath_dup(name);

    char candidate[MAXPATHLEN];
    const char *entry = path;
    while (entry && *entry) {
        // "..://" is a parent directory followed by a name, not a scheme
        int scheme = qb_scheme_length(entry);
        if (scheme == 2 && entry[0] == '.' && entry[1] == '.') scheme = 0;
        // the separator is looked for after the scheme, whose "://" may hold a ':'
        const char *end = strchr(entry + (scheme ? scheme + 3 : 0), QB_PATH_LIST_SEPARATOR);
        int entry_length = end ? (int)(end - entry) : (int)strlen(entry);
        const char *next = end ? end + 1 : nullptr;
        if (entry_length + length + 2 >= MAXPATHLEN) {
            entry = next;
            continue;
        }
        memcpy(candidate, entry, entry_length);
        candidate[entry_length] = '/';
        memcpy(candidate + entry_length + 1, name, length);
        candidate[entry_length + 1 + length] = 0;
        entry = next;

        char *local = candidate;
        if (scheme) {
            int found = qb_locate_wrapped(candidate, &local);
            if (found == QB_WRAPPER_FOUND) return estrdup(candidate);
            if (found != QB_WRAPPER_PLAIN || !local) continue;
        }
        char *resolved = qb_realpath_dup(local);
        if (resolved) return resolved;
    }

    // PHP's last resort: the directory of the script that is running.
    if (!zend_is_executing(TSRMLS_C)) return nullptr;
    const char *executed = zend_get_executed_filename(TSRMLS_C);
    if (!executed || executed[0] == '[') return nullptr;
    int dir_length = 0;
    for (int i = (int)strlen(executed) - 1; i >= 0; i--) {
        if (qb_is_slash(executed[i])) {
            dir_length = i + 1;
            break;
        }
    }
    // as PHP: not a script directly in the root ("/x.php"), whose directory is never tried
    if (dir_length <= 1 || dir_length + length + 1 >= MAXPATHLEN) return nullptr;
    memcpy(candidate, executed, dir_length);
    memcpy(candidate + dir_length, name, length);
    candidate[dir_length + length] = 0;
    char *local = candidate;
    if (qb_scheme_length(candidate)) {
        int found = qb_locate_wrapped(candidate, &local);
        if (found == QB_WRAPPER_FOUND) return estrdup(candidate);
        if (found != QB_WRAPPER_PLAIN || !local) return nullptr;
    }
    return qb_realpath_dup(local);
}

// A name that PHP would not look for along the include path: explicitly relative
// ("./", "../") or absolute. ".x.php" and "..x.php" are looked for along the path like
// any other name, and so on Windows is "\x.php", which names no drive.
static bool qb_is_explicit_path(const char *name) {
    if (name[0] == '.' && (qb_is_slash(name[1]) || (name[1] == '.' && qb_is_slash(name[2]))))
        return true;
    return qb_is_absolute(name, (int)strlen(name));
}

// The file's full path, the key it is cached under. A file opened through a stream wrapper
// other than plain files has no key here: its code may be made anew for every open, and
// its stat (where it has one) says nothing of that.
int qb_resolve_key(zend_file_handle *file_handle, char *key) {
    if (file_handle->opened_path) {
        if (qb_scheme_length(file_handle->opened_path)) return 0;
        // A longer name would have to be cut, and a cut key could name another file.
        size_t n = strlen(file_handle->opened_path);
        if (n >= QB_PATH_BUFFER) return 0;
        memcpy(key, file_handle->opened_path, n + 1);
        return 1;
    }
    const char *name = file_handle->filename;
    if (!name) return 0;
    if (PG(include_path) && !qb_is_explicit_path(name)) {
        // PHP's open asks zend_resolve_path; one that is not ours (phar's, built in ahead
        // of the cache, resolves names inside archives) is asked the same, else PHP's
        // own rules are followed here without its copies.
        char *resolved = zend_resolve_path != qb_resolve_path
                             ? zend_resolve_path(name, (int)strlen(name) TSRMLS_CC)
                             : qb_resolve_include_path(name, (int)strlen(name), PG(include_path));
        if (!resolved) return 0;
        size_t n = strlen(resolved);
        int ok = n < QB_PATH_BUFFER;
        if (ok) memcpy(key, resolved, n + 1);
        efree(resolved);
        return ok;
    }
    return qb_realpath(name, key);
}

// The archive file of a phar member ("phar:///srv/app.phar/lib/a.php" gives
// "/srv/app.phar"): the name from its eighth character, past "phar://", up to and
// including the first ".phar" that has at least two characters after it.
int qb_phar_archive_path(const char *name, int length, char *out) {
    for (int i = 8; i < length - 6; i++) {
        if (memcmp(name + i, ".phar", 5) != 0) continue;
        if (i - 2 >= QB_PATH_BUFFER - 1) return 0;
        memcpy(out, name + 7, i - 2);
        out[i - 2] = 0;
        return 1;
    }
    return 0;
}

// The stat of a file PHP has opened already (include_once and require_once open it before
// they compile): the facts of what will be compiled. Stat'ing the path instead would give
// those of a file that replaced it in between, and the old code would be stored as new.
static int qb_stat_opened(zend_file_handle *file_handle, qb_os_stat *st) {
    // PHP's own opener leaves a stream, or a stream already mapped into memory.
    if ((file_handle->type != ZEND_HANDLE_STREAM && file_handle->type != ZEND_HANDLE_MAPPED) ||
        !file_handle->handle.stream.handle ||
        file_handle->handle.stream.reader != (zend_stream_reader_t)_php_stream_read)
        return 0;
    php_stream_statbuf ssb;
    if (php_stream_stat((php_stream *)file_handle->handle.stream.handle, &ssb) != 0) return 0;
    st->mtime = (int32_t)ssb.sb.st_mtime;
    st->size = (uint32_t)ssb.sb.st_size;
    st->is_dir = (ssb.sb.st_mode & S_IFMT) == S_IFDIR;
    return 1;
}

// ---- the modification check ------------------------------------------------------------
//
// With quillbramble.check_interval above 0, a file's facts (modification time and size)
// stand for that many seconds after the stat that found them: the process keeps, per key,
// the facts and the request time of that stat. With 0, every use stats the file. A key is
// a real path: one that has become a symbolic link is not looked up (PHP's realpath cache
// still gave the old name), and the file goes PHP's own road.

struct qb_check_record {
    int32_t checked;     // req_start of the stat
    qb_os_stat st;
};
static HashTable qb_checks;
static bool qb_checks_made;

static int qb_stat_checked(const char *key, qb_os_stat *st) {
    if (check_interval > 0 && qb_checks_made) {
        qb_check_record *rec;
        if (zend_hash_find(&qb_checks, key, (uint)strlen(key) + 1, reinterpret_cast<void **>(&rec)) ==
                SUCCESS &&
            qb_globals.req_start >= rec->checked &&
            qb_globals.req_start - rec->checked < check_interval) {
            qb_resolved_stat.key[0] = 0;
            *st = rec->st;
            return 1;
        }
    }
    if (!qb_take_resolved_stat(key, st) && !qb_os_stat_nofollow(key, st)) {
        if (qb_checks_made) zend_hash_del(&qb_checks, key, (uint)strlen(key) + 1);
        return 0;
    }
    if (check_interval > 0) {
        if (!qb_checks_made) {
            zend_hash_init(&qb_checks, 64, nullptr, nullptr, 1);
            qb_checks_made = true;
        }
        qb_check_record rec = {qb_globals.req_start, *st};
        zend_hash_update(&qb_checks, key, (uint)strlen(key) + 1, &rec, sizeof rec, nullptr);
    }
    return 1;
}

// Whether the file may be cached, its key, and (with the modification check on, or for a
// phar member) its stat record. A directory is never a script; "regular file" is what the
// platform layer tells apart from one.
int qb_check_file(zend_file_handle *file_handle, char *key, qb_os_stat *st, int *stat_filled) {
    *stat_filled = 0;
    if (qb_resolve_key(file_handle, key)) {
        if (!qb_check_mtime_on()) return 1;
        if (!qb_stat_opened(file_handle, st) && !qb_stat_checked(key, st)) return 0;
        if (st->is_dir) return 0;
        *stat_filled = 1;
        return 1;
    }
    // A phar member is known by its URL: the name it was opened under, or the name to
    // open. A name already opened under a plain path too long for a key is none.
    const char *name = file_handle->opened_path ? file_handle->opened_path : file_handle->filename;
    if (!name || (file_handle->opened_path && !qb_scheme_length(name))) return 0;

    int length = (int)strlen(name);
    char archive[QB_PATH_BUFFER];
    if (!qb_phar_archive_path(name, length, archive)) return 0;
    if (length >= QB_PATH_BUFFER) return 0;
    memcpy(key, name, length + 1);
    // The member's own stat would go through the wrapper; the archive stands for it,
    // whatever the modification check says.
    if (!qb_os_stat_path(archive, st) || st->is_dir) return 0;
    *stat_filled = 1;
    return 1;
}

// ---- the cache ------------------------------------------------------------------------

// A miss of the lookup made at an open (see qb_claimable): the compile that follows at
// once would look the key up again, in the segment and on disk, and find nothing; it takes
// the miss instead, with the reloads of an entry that lookup dropped as stale. Whatever
// lookup comes next takes the record, so a record left by an open that went no further
// costs at most one lookup skipped (and the file compiled and stored once more).
static char qb_missed_key[QB_PATH_BUFFER];
static int32_t qb_missed_reloads;

// `len` is strlen(key) and `hash` its qb_cache_key_hash, which the caller has.
qb_entry *qb_lookup_entry(const char *key, size_t len, uint32_t hash, const qb_os_stat *st, int32_t *reloads) {
    if (qb_missed_key[0]) {
        bool same = memcmp(qb_missed_key, key, len + 1) == 0;
        qb_missed_key[0] = 0;
        if (same) {
            *reloads = qb_missed_reloads;
            return nullptr;
        }
    }
    *reloads = 1;
    int32_t expiry = shm_ttl > 0 ? qb_globals.req_start + shm_ttl : 0;
    qb_entry *entry = qb_cache_find_hashed(key, len, hash, st, reloads, expiry);
    if (!entry) {
        // a lookup that gave up on the lock: the disk cache would want it too
        if (shm_only || qb_globals.without_cache) return nullptr;
        entry = qb_disk_load(key, st);
        if (!entry) return nullptr;
    }
    // The use is handed back at request end, whatever becomes of this lookup.
    qb_cache_use(entry);
    return entry;
}

zend_op_array *qb_restore_entry(qb_entry *entry) {
    qb_body *main = qb_entry_main(entry);
    if (!main) return nullptr;
    // Silently: a refused file goes on to PHP's own open, which reports the refusal once.
    if (PG(open_basedir) && *PG(open_basedir) &&
        php_check_open_basedir_ex(entry->realfilename, 0 TSRMLS_CC) != 0)
        return nullptr;

    qb_globals.restoring_class = nullptr;
    zend_function *rebuilt = qb_rebuild_body(nullptr, main);
    if (!rebuilt) return nullptr;
    zend_op_array *op_array = &rebuilt->op_array;
    // What the compile raised comes first, as it did while the compile ran (a user
    // handler may include files: nothing of this hit's is set up yet).
    if (main->script) qb_raise_script(main->script, op_array->filename);
    qb_globals.current_filename = op_array->filename;

    // A script included again in the same request gets a new main body but declares
    // nothing twice. A script that declares nothing needs no record. The record's hash of
    // the name is the one the entry carries (PHP's, of the same bytes).
    qb_decl *classes = qb_entry_classes(entry);
    qb_decl *functions = qb_entry_functions(entry);
    if (classes || functions) {
        uint32_t name_len = (uint32_t)strlen(entry->realfilename);
        if (!qb_script_declared(entry->realfilename, name_len, entry->hash)) {
            qb_waiting_parents_forget();
            for (qb_decl *d = classes; d; d = d->next) qb_declare_class(d, op_array);
            for (qb_decl *d = functions; d; d = d->next) qb_declare_function(d);
            qb_script_declares(entry->realfilename, name_len, entry->hash);
        }
    }
    qb_globals.current_filename = entry->realfilename;

    qb_bind_delayed_classes(op_array);
    qb_arm_recorded(main);
    return op_array;
}

zend_op_array *qb_load_cached(const char *key, const qb_os_stat *st, int32_t *reloads) {
    size_t len = strlen(key);
    qb_entry *entry = qb_lookup_entry(key, len, qb_cache_key_hash(key, len), st, reloads);
    return entry ? qb_restore_entry(entry) : nullptr;
}

// Whether the request may still allocate `size` bytes: past its memory limit PHP ends the
// request with a fatal error, and a script that runs fine must not die of its own copy
// for the disk.
static bool qb_fits_request_memory(uint32_t size) {
    if (PG(memory_limit) <= 0) return true;
    // PHP's allocator holds the limit against the memory it has taken from the system, and
    // a large block takes a segment of its own with headers and page rounding.
    uint64_t need = (uint64_t)zend_memory_usage(1 TSRMLS_CC) + size + size / 16 + 262144;
    return need < (uint64_t)PG(memory_limit);
}

int qb_store_compiled(const char *key, const qb_os_stat *st, int32_t reloads,
                      zend_op_array *op_array, Bucket *functions, Bucket *classes,
                      const uint8_t *arms, const qb_script *script) {
    // The sizing pass refuses what cannot be stored by bailing out; that refusal is ours
    // to take, not PHP's.
    volatile uint32_t size = 0;
    zend_try {
        size = qb_image_size(key, op_array, functions, classes, script);
    } zend_catch {
        size = 0;
    } zend_end_try();
    if (size == 0) return 0;

    bool in_segment = true;
    void *block = qb_shm_malloc(qb_instance->segment, size);
    if (!block) block = qb_cache_malloc_pruning(size);
    // The lock was not had in time: the request stores nothing, on disk neither.
    if (!block && qb_globals.without_cache) return 0;
    if (!block && !shm_only && qb_fits_request_memory(size)) {
        // Too big for the segment now: it can still go to disk for the next process.
        block = emalloc(size);
        in_segment = false;
    }
    if (!block) return 0;

    memset(block, 0, size);
    qb_entry *entry = static_cast<qb_entry *>(block);
    qb_image_store(entry, key, (uint32_t)strlen(key), op_array, functions, classes, script);
    if (arms && qb_entry_main(entry)) memcpy(qb_entry_main(entry)->pad, arms, 3);
    entry->mtime = st->mtime;
    entry->ts = qb_globals.req_start;
    entry->filesize = (int32_t)st->size;
    entry->size = size;
    entry->reloads = reloads;

    if (in_segment) {
        entry->ttl = shm_ttl > 0 ? qb_globals.req_start + shm_ttl : 0;
        // Written to disk before it is published: the writer rewrites `next`.
        if (!shm_only) qb_disk_store(entry);
        return qb_cache_insert(entry);
    }
    int stored = qb_disk_store(entry);
    efree(block);
    return stored;
}

// ---- what a compile raised ------------------------------------------------------------
//
// PHP's compiler reports some things as messages (deprecated syntax, strict standards,
// compile warnings) and goes on. A script served from the cache is not compiled, so the
// messages of the compile that made its image are recorded in the image (type, text, file
// and line, in order) and raised again on every hit through zend_error, at the recorded
// file and line, exactly as the compiler raises them: user error handlers,
// error_get_last(), $php_errormsg, the log and the display settings of the request that
// runs the script decide what becomes of each, as they would without the cache.
//
// Recording: while the cache compiles a file, zend_error_cb is wrapped and the user's
// error handler is put aside, so that every message of the compile (whatever
// error_reporting says now: a later request may report more) reaches the wrapper, which
// keeps it instead of handing it on. Right after the compile, the recorded messages are
// raised the way a hit raises them: the compiling request sees what every later one sees,
// a user handler included, just after the compile rather than in the middle of it. A
// fatal message ends the compile: the messages before it are raised first, then it goes
// on to the previous callback. A compile nested in another records on its own.

#define QB_FATAL_ERRORS (E_ERROR | E_PARSE | E_CORE_ERROR | E_COMPILE_ERROR)

// The notice PHP gives when a file that stops at __halt_compiler() is compiled again in a
// request that has its offset constant already: a hit gives it itself (qb_raise_script),
// so it is raised but not stored.
static const char qb_halt_notice[] = "Constant __COMPILER_HALT_OFFSET__ already defined";

struct qb_recorder {
    qb_message *messages;     // request memory; the texts too, the files are PHP's
    uint32_t count, room;
    bool halt_notice;         // the compile gave qb_halt_notice
    bool installed;           // this recorder installed the wrapper
    zval *user_handler;       // the user's error handler, put aside while compiling
    qb_recorder *outer;
};

static qb_recorder *qb_recording_messages;  // the innermost compile's, or null
static void (*qb_chained_error_cb)(int, const char *, const uint, const char *, va_list);

static void qb_raise_messages(const qb_message *messages, uint32_t count);
static void qb_record_messages_end(qb_recorder *r);

static void qb_recording_error_cb(int type, const char *file, const uint line, const char *format,
                                  va_list args) {
    qb_recorder *r = qb_recording_messages;
    if (!r) {
        qb_chained_error_cb(type, file, line, format, args);
        return;
    }
    if (type & QB_FATAL_ERRORS) {
        // The compile ends here (PHP bails out once the message is shown): what came
        // before is raised first, with the user's handler back in place.
        void (*chained)(int, const char *, const uint, const char *, va_list) = qb_chained_error_cb;
        qb_record_messages_end(r);
        qb_raise_messages(r->messages, r->count);
        chained(type, file, line, format, args);
        return;
    }
    va_list copy;
    va_copy(copy, args);
    char *text = nullptr;
    int len = vspprintf(&text, 0, format, copy);
    va_end(copy);
    if (type == E_NOTICE && strcmp(text, qb_halt_notice) == 0) {
        r->halt_notice = true;
        efree(text);
        return;
    }
    if (r->count == r->room) {
        r->room = r->room ? r->room * 2 : 4;
        r->messages = static_cast<qb_message *>(erealloc(r->messages, r->room * sizeof(qb_message)));
    }
    r->messages[r->count++] = {(uint32_t)type, (uint32_t)line, file, text, (uint32_t)len, 0};
}

static void qb_record_messages_begin(qb_recorder *r) {
    memset(r, 0, sizeof *r);
    r->outer = qb_recording_messages;
    qb_recording_messages = r;
    if (zend_error_cb != qb_recording_error_cb) {
        qb_chained_error_cb = zend_error_cb;
        zend_error_cb = qb_recording_error_cb;
        r->installed = true;
    }
    r->user_handler = EG(user_error_handler);
    EG(user_error_handler) = nullptr;
}

// Puts the user's handler and the callback back (once; a fatal message may have done it).
static void qb_record_messages_end(qb_recorder *r) {
    if (qb_recording_messages != r) return;
    qb_recording_messages = r->outer;
    if (!EG(user_error_handler)) EG(user_error_handler) = r->user_handler;
    if (r->installed && zend_error_cb == qb_recording_error_cb) zend_error_cb = qb_chained_error_cb;
}

static void qb_record_messages_free(qb_recorder *r) {
    for (uint32_t i = 0; i < r->count; i++) efree(const_cast<char *>(r->messages[i].text));
    if (r->messages) efree(r->messages);
    r->messages = nullptr;
    r->count = r->room = 0;
}

// One message as the compiler raises it: zend_error takes the file and line of a compile
// in progress from CG(compiled_filename) and CG(zend_lineno).
static void qb_raise_compiled(int type, const char *file, uint32_t line, const char *text) {
    zend_bool saved_in_compilation = CG(in_compilation);
    char *saved_filename = CG(compiled_filename);
    int saved_lineno = CG(zend_lineno);
    CG(in_compilation) = 1;
    CG(compiled_filename) = const_cast<char *>(file);
    CG(zend_lineno) = (int)line;
    zend_error(type, "%s", text);
    CG(in_compilation) = saved_in_compilation;
    CG(compiled_filename) = saved_filename;
    CG(zend_lineno) = saved_lineno;
    qb_waiting_parents_forget();
}

static void qb_raise_messages(const qb_message *messages, uint32_t count) {
    for (uint32_t i = 0; i < count; i++) {
        const qb_message *m = &messages[i];
        qb_raise_compiled((int)m->type, m->file ? m->file : "Unknown", m->line, m->text);
    }
}

// ---- __halt_compiler() -------------------------------------------------------------------
//
// A script that stops at __halt_compiler() leaves the offset of the data after it in a
// constant the compiler registers, "\0__COMPILER_HALT_OFFSET__\0" and the file's name,
// which __COMPILER_HALT_OFFSET__ reads in that file. The image records the offset and the
// line; a hit registers the constant again as the compiler does (with PHP's notice, at
// that line, when the request has it already).

static void qb_halt_name(const char *filename, char **name, int *len) {
    static char haltoff[] = "__COMPILER_HALT_OFFSET__";
    zend_mangle_property_name(name, len, haltoff, sizeof(haltoff) - 1, filename, (int)strlen(filename), 0);
}

// The offset the compile of `op_array` registered, into `script`.
static void qb_record_halt(const zend_op_array *op_array, qb_script *script) {
    if (!op_array->filename || op_array->last == 0) return;
    char *name;
    int len;
    qb_halt_name(op_array->filename, &name, &len);
    zend_constant *c;
    if (zend_hash_find(EG(zend_constants), name, len + 1, reinterpret_cast<void **>(&c)) == SUCCESS &&
        Z_TYPE(c->value) == IS_LONG) {
        script->halted = 1;
        script->halt_offset = (uint32_t)Z_LVAL(c->value);
        // the compile ends at the statement: its closing return carries that line
        script->halt_line = op_array->opcodes[op_array->last - 1].lineno;
    }
    pefree(name, 0);
}

// Raises on a hit what the compile left beside the code of `filename`: its messages, then
// (for a script that stops at __halt_compiler()) the registration of its offset, which
// PHP's compile makes last.
static void qb_raise_script(const qb_script *script, const char *filename) {
    qb_raise_messages(script->messages, script->message_count);
    if (!script->halted || !filename) return;
    char *name;
    int len;
    qb_halt_name(filename, &name, &len);
    zend_bool saved_in_compilation = CG(in_compilation);
    char *saved_filename = CG(compiled_filename);
    int saved_lineno = CG(zend_lineno);
    CG(in_compilation) = 1;
    CG(compiled_filename) = const_cast<char *>(filename);
    CG(zend_lineno) = (int)script->halt_line;
    zend_register_long_constant(name, len + 1, (long)script->halt_offset, CONST_CS, 0 TSRMLS_CC);
    CG(in_compilation) = saved_in_compilation;
    CG(compiled_filename) = saved_filename;
    CG(zend_lineno) = saved_lineno;
    pefree(name, 0);
}

// ---- doc comments ----------------------------------------------------------------------

// With quillbramble.save_comments=0 the scripts compiled for the cache keep no doc
// comments, in the compiling request as on every hit. Only what the compile declared
// itself is touched: nothing was inherited while it ran (binding is delayed).
static void qb_drop_comment(const char **comment, zend_uint *len) {
    if (*comment) efree(const_cast<char *>(*comment));
    *comment = nullptr;
    *len = 0;
}

static void qb_drop_comments(Bucket *functions, HashTable *classes) {
    for (Bucket *b = functions; b; b = b->pListNext) {
        zend_function *f = static_cast<zend_function *>(b->pData);
        if (f->type == ZEND_USER_FUNCTION) qb_drop_comment(&f->op_array.doc_comment, &f->op_array.doc_comment_len);
    }
    for (Bucket *b = classes->pListHead; b; b = b->pListNext) {
        zend_class_entry *ce = *static_cast<zend_class_entry **>(b->pData);
        if (ce->type != ZEND_USER_CLASS) continue;
        qb_drop_comment(&ce->info.user.doc_comment, &ce->info.user.doc_comment_len);
        for (Bucket *m = ce->function_table.pListHead; m; m = m->pListNext) {
            zend_function *f = static_cast<zend_function *>(m->pData);
            if (f->type == ZEND_USER_FUNCTION && f->common.scope == ce)
                qb_drop_comment(&f->op_array.doc_comment, &f->op_array.doc_comment_len);
        }
        for (Bucket *p = ce->properties_info.pListHead; p; p = p->pListNext) {
            zend_property_info *info = static_cast<zend_property_info *>(p->pData);
            if (info->ce != ce || !info->doc_comment) continue;
            efree(const_cast<char *>(info->doc_comment));
            info->doc_comment = nullptr;
            info->doc_comment_len = 0;
        }
    }
}

// ---- delayed early binding ------------------------------------------------------------

// The class declarations that the compile chained for later (their parents were not in
// the private tables, or were internal) are bound once the script's classes are declared,
// each whose parent exists by now; the others bind when their declaration runs. This is
// PHP's delayed early binding, one declaration at a time, so that a message the binding
// raises (an incompatible method, a final method overridden) names the script's file and
// the class's last line, where PHP's compiler reports a binding made while it compiles,
// and not "Unknown" at line 0.
void qb_bind_delayed_classes(const zend_op_array *op_array) {
    if (op_array->early_binding == (zend_uint)-1) return;
    zend_bool saved_in_compilation = CG(in_compilation);
    char *saved_filename = CG(compiled_filename);
    int saved_lineno = CG(zend_lineno);
    // while "compiling", a class lookup runs no autoloader
    CG(in_compilation) = 1;
    CG(compiled_filename) = const_cast<char *>(op_array->filename);
    for (zend_uint n = op_array->early_binding; n != (zend_uint)-1;
         n = op_array->opcodes[n].result.opline_num) {
        zend_class_entry *parent = qb_waiting_parent(op_array, n);
        if (!parent) continue;
        const zval *key = op_array->opcodes[n].op1.zv;
        zend_class_entry **child;
        if (zend_hash_quick_find(EG(class_table), Z_STRVAL_P(key), Z_STRLEN_P(key),
                                 Z_HASH_P(key), reinterpret_cast<void **>(&child)) == SUCCESS)
            CG(zend_lineno) = (*child)->info.user.line_end;
        do_bind_inherited_class(op_array, &op_array->opcodes[n], EG(class_table), parent, 0 TSRMLS_CC);
    }
    CG(in_compilation) = saved_in_compilation;
    CG(compiled_filename) = saved_filename;
    CG(zend_lineno) = saved_lineno;
    qb_waiting_parents_forget();
}

// ---- the hook -------------------------------------------------------------------------

// ---- auto-globals ----------------------------------------------------------------------
//
// PHP builds $_SERVER, $_ENV, $_REQUEST (and the $GLOBALS entry) just in time: the
// compiler arms each the first time a script it compiles names it. A script served from
// the cache is not compiled, so its compile's arming is recorded in the image and done
// again on every hit, in the same order, and nothing else is armed: a page that names
// none of them builds none, as without the cache.
//
// Recording: while the cache compiles a file, every registered auto-global's callback is
// replaced by qb_record_arm and marked armed, so that each mention of a name comes here
// (the compiler calls the callback of an armed auto-global and stores what it returns as
// the new armed state; returning 1 keeps every later mention coming). The real callback
// runs exactly when PHP would have run it: at the first mention while the auto-global was
// still armed. Afterwards every record gets its callback and its true armed state back.
//
// The record: three bytes in the main body's pad. pad[0] holds QB_ARMS_RECORDED (an image
// of an earlier build has 0 there and gets every auto-global armed, as that build did)
// and QB_ARMS_OTHER (an auto-global other than the four PHP registers itself was named:
// every one is armed on a hit); pad[1] and pad[2] hold up to four codes, a nibble each,
// in the order the compile named them.

#define QB_ARMS_RECORDED 1
#define QB_ARMS_OTHER 2

static const struct { const char *name; uint len; } qb_jit_names[] = {
    {"GLOBALS", 7}, {"_SERVER", 7}, {"_ENV", 4}, {"_REQUEST", 8},
};
#define QB_JIT_NAMES 4
static zend_auto_global *qb_jit_records[QB_JIT_NAMES];   // CG(auto_globals)'s, found at first use

// What one compile named, in order.
struct qb_arms {
    uint8_t bytes[3];
    int count;

    void add(const char *name, uint len) {
        for (int code = 1; code <= QB_JIT_NAMES; code++) {
            if (qb_jit_names[code - 1].len != len || memcmp(qb_jit_names[code - 1].name, name, len))
                continue;
            for (int i = 0; i < count; i++)
                if (((bytes[1 + i / 2] >> (4 * (i % 2))) & 15) == code) return;
            bytes[1 + count / 2] |= uint8_t(code << (4 * (count % 2)));
            count++;
            return;
        }
        bytes[0] |= QB_ARMS_OTHER;
    }
};

// The process's auto-globals while a compile records: the callbacks and armed states
// they had, in the order of CG(auto_globals).
#define QB_MAX_AUTO_GLOBALS 32
static struct {
    zend_auto_global *record;
    zend_auto_global_callback callback;
    zend_bool armed;
} qb_saved_arming[QB_MAX_AUTO_GLOBALS];
static int qb_saved_arming_count;
static qb_arms *qb_recording;     // the innermost compile's record, or null

static zend_bool qb_record_arm(const char *name, uint name_len TSRMLS_DC) {
    if (qb_recording) qb_recording->add(name, name_len);
    for (int i = 0; i < qb_saved_arming_count; i++) {
        auto &saved = qb_saved_arming[i];
        if (saved.record->name_len != name_len || memcmp(saved.record->name, name, name_len))
            continue;
        if (saved.armed && saved.callback) saved.armed = saved.callback(name, name_len TSRMLS_CC);
        break;
    }
    return 1;
}

// Starts recording into `arms`; a compile nested in another records on its own, into
// its own record, and leaves the callbacks in place for the outer one. Returns the
// record that was recording before.
static qb_arms *qb_record_arms_begin(qb_arms *arms) {
    memset(arms, 0, sizeof *arms);
    arms->bytes[0] = QB_ARMS_RECORDED;
    qb_arms *outer = qb_recording;
    qb_recording = arms;
    if (outer) return outer;
    qb_saved_arming_count = 0;
    HashPosition pos;
    zend_auto_global *ag;
    for (zend_hash_internal_pointer_reset_ex(CG(auto_globals), &pos);
         zend_hash_get_current_data_ex(CG(auto_globals), reinterpret_cast<void **>(&ag), &pos) == SUCCESS;
         zend_hash_move_forward_ex(CG(auto_globals), &pos)) {
        if (qb_saved_arming_count == QB_MAX_AUTO_GLOBALS) {
            // more than can be followed: the script is taken to name them all
            arms->bytes[0] |= QB_ARMS_OTHER;
            break;
        }
        qb_saved_arming[qb_saved_arming_count++] = {ag, ag->auto_global_callback, ag->armed};
        ag->auto_global_callback = qb_record_arm;
        ag->armed = 1;
    }
    return nullptr;
}

static void qb_record_arms_end(qb_arms *outer) {
    qb_recording = outer;
    if (outer) return;
    for (int i = 0; i < qb_saved_arming_count; i++) {
        auto &saved = qb_saved_arming[i];
        saved.record->auto_global_callback = saved.callback;
        saved.record->armed = saved.armed;
    }
    qb_saved_arming_count = 0;
}

// A hit arms what the script's compile armed, as the compile would have.
static void qb_arm_recorded(const qb_body *main) {
    uint8_t flags = main->pad[0];
    if (!(flags & QB_ARMS_RECORDED) || (flags & QB_ARMS_OTHER)) {
        HashPosition pos;
        zend_auto_global *ag;
        for (zend_hash_internal_pointer_reset_ex(CG(auto_globals), &pos);
             zend_hash_get_current_data_ex(CG(auto_globals), reinterpret_cast<void **>(&ag), &pos) == SUCCESS;
             zend_hash_move_forward_ex(CG(auto_globals), &pos))
            zend_is_auto_global(ag->name, ag->name_len TSRMLS_CC);
        return;
    }
    for (int i = 0; i < 4; i++) {
        int code = (main->pad[1 + i / 2] >> (4 * (i % 2))) & 15;
        if (code == 0 || code > QB_JIT_NAMES) break;
        // zend_is_auto_global without its look-up of the name, once the record is known: the
        // records are made at start-up and stay where they are while the process lives
        zend_auto_global *ag = qb_jit_records[code - 1];
        if (!ag && zend_hash_find(CG(auto_globals), qb_jit_names[code - 1].name,
                                  qb_jit_names[code - 1].len + 1, reinterpret_cast<void **>(&ag)) == SUCCESS)
            qb_jit_records[code - 1] = ag;
        if (ag && ag->armed) ag->armed = ag->auto_global_callback(ag->name, ag->name_len TSRMLS_CC);
    }
}

// ---- the compile's function table ------------------------------------------------------
//
// A file is compiled against a function table of its own, so that what it declares lands
// apart from what the request has declared already. The compiler also looks every called
// name up in that table: a built-in function found there is called directly (one
// DO_FCALL, its arguments sent by what it takes), as PHP does without the cache; a name
// not found is called by name, looked up when the call runs. So the table holds, besides
// the file's own declarations, the functions of the modules loaded at start-up: the same
// in every process of the server and for its whole life, unlike anything a request
// declares (a function of the request, or of a module loaded with dl(), is never bound
// into a stored script). It is made once per process at the first compile and reused;
// each compile appends its declarations after the built-in ones, and they are taken out
// again when the compile is done.

static HashTable qb_builtins;
static bool qb_builtins_made;
static bool qb_builtins_busy;

static void qb_make_builtins() {
    HashTable *all = CG(function_table);
    zend_hash_init_ex(&qb_builtins, all->nNumOfElements + 64, nullptr, nullptr, 1, 0);
    for (Bucket *b = all->pListHead; b; b = b->pListNext) {
        zend_function *f = static_cast<zend_function *>(b->pData);
        if (f->type != ZEND_INTERNAL_FUNCTION || !f->internal_function.module ||
            f->internal_function.module->type != MODULE_PERSISTENT)
            continue;
        zend_hash_quick_add(&qb_builtins, b->arKey, b->nKeyLength, b->h, f, sizeof(zend_function),
                            nullptr);
    }
    qb_builtins_made = true;
}

void qb_compile_shutdown() {
    if (qb_checks_made) {
        zend_hash_destroy(&qb_checks);
        qb_checks_made = false;
    }
    if (!qb_builtins_made) return;
    zend_hash_destroy(&qb_builtins);
    qb_builtins_made = false;
}

// The function table one compile runs against: the process's built-in table when it is
// free (it always is, but for a compile started while another is under way), else an
// empty one of the compile's own.
struct qb_compile_functions {
    HashTable *table;
    Bucket *before;     // the table's last entry before the compile: what follows is new
    HashTable own;

    void open() {
        if (!qb_builtins_made) qb_make_builtins();
        if (!qb_builtins_busy) {
            qb_builtins_busy = true;
            table = &qb_builtins;
        } else {
            zend_hash_init_ex(&own, 100, nullptr, ZEND_FUNCTION_DTOR, 1, 0);
            table = &own;
        }
        before = table->pListTail;
    }
    // The first function the compile declared, the rest following in table order.
    Bucket *declared() const { return before ? before->pListNext : table->pListHead; }
    // Takes the compile's declarations out, without destroying them (they were moved
    // into PHP's table, or are request memory left by a failed compile).
    void close() {
        if (table == &own) {
            own.pDestructor = nullptr;
            zend_hash_destroy(&own);
            return;
        }
        dtor_func_t dtor = table->pDestructor;
        table->pDestructor = nullptr;
        for (Bucket *b = declared(), *next; b; b = next) {
            next = b->pListNext;
            zend_hash_quick_del(table, b->arKey, b->nKeyLength, b->h);
        }
        table->pDestructor = dtor;
        qb_builtins_busy = false;
    }
};

// A name that the request had already taken when the file's declarations were moved in.
struct qb_clash {
    const char *format;     // "Cannot redeclare %s()" or "Cannot redeclare class %s"
    const char *name;       // as declared: PHP names it so, not by its lower-case key
    uint32_t line;
};

// Moves what the compile declared from its private tables into PHP's, add-only, in table
// order: functions, then classes. Keys that begin with a zero byte belong to declarations
// PHP binds when the code runs; their failure is silent. Stops at the first other clash.
static bool qb_move_declarations(Bucket *functions, HashTable *classes, qb_clash *clash) {
    for (Bucket *b = functions; b; b = b->pListNext) {
        zend_function *f = static_cast<zend_function *>(b->pData);
        if (f->type != ZEND_USER_FUNCTION) continue;
        if (zend_hash_add(CG(function_table), b->arKey, b->nKeyLength, f, sizeof(zend_function),
                          nullptr) == SUCCESS)
            continue;
        if (b->nKeyLength && b->arKey[0] == 0) continue;
        clash->format = "Cannot redeclare %s()";
        clash->name = f->common.function_name;
        clash->line = f->op_array.line_start;
        return false;
    }
    for (Bucket *b = classes->pListHead; b; b = b->pListNext) {
        zend_class_entry *ce = *static_cast<zend_class_entry **>(b->pData);
        if (ce->type != ZEND_USER_CLASS) continue;
        if (zend_hash_add(CG(class_table), b->arKey, b->nKeyLength, &ce, sizeof(ce), nullptr) ==
            SUCCESS)
            continue;
        if (b->nKeyLength && b->arKey[0] == 0) continue;
        clash->format = "Cannot redeclare class %s";
        clash->name = ce->name;
        clash->line = ce->info.user.line_start;
        return false;
    }
    return true;
}

// The records moved into PHP's tables live on there (a function record is copied by
// value, a class by its pointer), and what a failed compile left behind is request
// memory: the private tables give back only their own buckets.
static void qb_drop_private_tables(qb_compile_functions *functions, HashTable *classes) {
    functions->close();
    classes->pDestructor = nullptr;
    zend_hash_destroy(classes);
}

// The store of a miss, under the key PHP opened the file by, with its line in the log.
static void qb_store_miss(const char *opened, qb_os_stat *st, int32_t reloads, zend_op_array *op_array,
                          HashTable *classes, Bucket *functions, const qb_arms *arms,
                          const qb_script *script) {
    if (strlen(opened) >= QB_PATH_BUFFER) {
        qb_debug_printf("QUILLBRAMBLE can't cache: \"%s\"\n", opened);
        return;
    }
    // The stat record of the lookup stands with the modification check on; else the file
    // is stat'ed now, and must be a file.
    if (!qb_check_mtime_on() && (!qb_os_stat_path(opened, st) || st->is_dir)) return;
    if (qb_store_compiled(opened, st, reloads, op_array, functions, classes->pListHead, arms->bytes, script))
        qb_debug_printf("QUILLBRAMBLE %s: \"%s\"\n", reloads == 1 ? "cached" : "re-cached", opened);
    else
        qb_debug_printf("QUILLBRAMBLE can't cache: \"%s\"\n", opened);
}

// PHP closes and forgets the files it compiled through CG(open_files); the copy taken of
// a served handle matches the handle the caller destroys, or (for a name never opened)
// matches nothing and owns nothing.
// A handle that is only a name (an include or require by name, a prepended file) owns
// nothing and matches nothing in the list, so its copy would stay there to the request's
// end and lengthen the walk of every later include's zend_destroy_file_handle: it is
// left out.
static zend_op_array *qb_served(zend_op_array *cached, zend_file_handle *file_handle) {
    if (debug & 1) qb_debug_printf("QUILLBRAMBLE hit: \"%s\"\n", cached->filename);
    if (file_handle->type != ZEND_HANDLE_FILENAME || file_handle->opened_path || file_handle->free_filename)
        zend_llist_add_element(&CG(open_files), file_handle);
    if (!file_handle->opened_path && file_handle->type != ZEND_HANDLE_STREAM) {
        // Reads as an opened file, so that the caller records it as included.
        file_handle->handle.stream.handle = reinterpret_cast<void *>(1);
        file_handle->opened_path = const_cast<char *>(qb_globals.current_filename);
    }
    return cached;
}

static bool qb_is_claimed(const zend_file_handle *file_handle);
static void qb_unclaim(zend_file_handle *file_handle);

static zend_op_array *qb_compile_file(zend_file_handle *file_handle, int type TSRMLS_DC) {
    if (qb_is_claimed(file_handle)) {
        // include_once or require_once of a script that qb_stream_open found cached: its
        // entry stands in the handle, and the file was never opened.
        qb_entry *entry = static_cast<qb_entry *>(file_handle->handle.stream.handle);
        zend_op_array *cached = qb_restore_entry(entry);
        if (cached) return qb_served(cached, file_handle);
        // It could not be rebuilt after all: PHP opens the file and the usual road follows.
        qb_unclaim(file_handle);
    }

    char key[QB_PATH_BUFFER];
    qb_os_stat st;
    memset(&st, 0, sizeof st);
    int stat_filled = 0;
    int may_cache = qb_check_file(file_handle, key, &st, &stat_filled);

    bool caching = qb_caching_on() && file_handle->filename &&
                   qb_filter_match(qb_globals.filter, file_handle->filename);
    if (!caching || !may_cache) {
        zend_op_array *compiled = previous_compile_file(file_handle, type TSRMLS_CC);
        // Refused only for its length: the one refusal worth a line in the log, since the
        // file is otherwise fit for the cache.
        if (caching && file_handle->opened_path &&
            strlen(file_handle->opened_path) >= QB_PATH_BUFFER)
            qb_debug_printf("QUILLBRAMBLE can't cache: \"%s\"\n", file_handle->opened_path);
        return compiled;
    }

    if (stat_filled && st.mtime >= qb_globals.req_start && debug > 0)
        qb_debug_printf("QUILLBRAMBLE: Warning: \"%s\" is cached but it's mtime is in the future.\n",
                        file_handle->filename);

    int32_t reloads = 1;
    zend_op_array *cached = qb_load_cached(key, &st, &reloads);
    if (cached) return qb_served(cached, file_handle);
    // The lookup gave up waiting for the segment's lock: PHP's own compile, nothing stored.
    if (qb_globals.without_cache) return previous_compile_file(file_handle, type TSRMLS_CC);

    qb_compile_functions functions;
    functions.open();
    HashTable classes;
    zend_hash_init_ex(&classes, 10, nullptr, ZEND_CLASS_DTOR, 1, 0);

    HashTable *saved_functions = CG(function_table);
    HashTable *saved_classes = CG(class_table);
    HashTable *saved_exec_classes = EG(class_table);
    CG(function_table) = functions.table;
    CG(class_table) = &classes;
    EG(class_table) = &classes;

    if (qb_globals.optimizer && qb_instance->optimizer_enabled) qb_globals.optimizing = 1;

    // Internal classes are left out of compile-time binding and inherited classes are
    // chained for binding later: a stored script must not depend on what this request
    // happened to have declared when it was compiled.
    zend_uint saved_options = CG(compiler_options);
    zend_op_array *volatile op_array = nullptr;
    volatile bool bailed = false;
    qb_recorder recorder;
    qb_record_messages_begin(&recorder);
    qb_arms arms;
    qb_arms *outer_arms = qb_record_arms_begin(&arms);
    JMP_BUF *saved_bailout = EG(bailout);
    JMP_BUF guard;
    EG(bailout) = &guard;
    if (SETJMP(guard) == 0) {
        CG(compiler_options) |= ZEND_COMPILE_IGNORE_INTERNAL_CLASSES | ZEND_COMPILE_DELAYED_BINDING;
        op_array = previous_compile_file(file_handle, type TSRMLS_CC);
        CG(compiler_options) = saved_options;
    } else {
        bailed = true;
    }
    EG(bailout) = saved_bailout;
    qb_record_arms_end(outer_arms);
    qb_record_messages_end(&recorder);

    if (bailed) {
        CG(function_table) = saved_functions;
        CG(class_table) = saved_classes;
        EG(class_table) = saved_exec_classes;
        CG(compiler_options) = saved_options;
        qb_globals.optimizing = 0;
        // Nothing refers to the private tables any more but the compiler's pointers to
        // the declaration it was in the middle of (CG(active_op_array) and
        // CG(active_class_entry)), which PHP reads again only after setting them anew.
        // The half-built records themselves cannot be destroyed safely (a function may
        // stop between counting an argument and naming it), so they go with the
        // request's memory; the tables' own buckets are process memory and would
        // otherwise be lost for good at every failed compile.
        qb_drop_private_tables(&functions, &classes);
        qb_record_messages_free(&recorder);
        zend_bailout();
    }
    qb_globals.optimizing = 0;

    if (!qb_globals.save_comments) qb_drop_comments(functions.declared(), &classes);
    qb_script script = {recorder.messages, recorder.count, 0, 0, 0, 0};
    if (op_array) qb_record_halt(op_array, &script);

    const char *opened = file_handle->opened_path;
    if (op_array && opened) {
        // PHP's tables are still the private ones here: a fatal error while storing (the
        // request's memory running out) must not leave them pointing into this frame.
        volatile bool store_bailed = false;
        zend_try {
            qb_store_miss(opened, &st, reloads, op_array, &classes, functions.declared(), &arms, &script);
        } zend_catch {
            store_bailed = true;
        } zend_end_try();
        if (store_bailed) {
            CG(function_table) = saved_functions;
            CG(class_table) = saved_classes;
            EG(class_table) = saved_exec_classes;
            qb_drop_private_tables(&functions, &classes);
            qb_record_messages_free(&recorder);
            zend_bailout();
        }
    }

    CG(function_table) = saved_functions;
    CG(class_table) = saved_classes;
    EG(class_table) = saved_exec_classes;

    qb_clash clash = {nullptr, nullptr, 0};
    bool moved = qb_move_declarations(functions.declared(), &classes, &clash);
    qb_drop_private_tables(&functions, &classes);

    // The compile's messages, as every hit raises them (a user handler may do anything,
    // so only once the private tables are gone). The offset constant is PHP's own already;
    // left to raise is the notice the compile may have given instead.
    qb_raise_messages(recorder.messages, recorder.count);
    if (op_array && recorder.halt_notice)
        qb_raise_compiled(E_NOTICE, op_array->filename, script.halt_line, qb_halt_notice);
    qb_record_messages_free(&recorder);
    if (!moved) {
        // Reported as PHP reports a compile-time clash: at the file and the first line of
        // the declaration.
        CG(in_compilation) = 1;
        CG(compiled_filename) = const_cast<char *>(opened);
        CG(zend_lineno) = clash.line;
        zend_error(E_ERROR, clash.format, clash.name);
    }

    if (op_array) qb_bind_delayed_classes(op_array);
    return op_array;
}

// The depth of the hook's calls in the running request: a compile in progress never has
// its file claimed (a user error handler's include_once while a file compiles, or the
// open of a claim given back). A bailout out of the hook leaves it raised until the next
// request start-up.
static int qb_hook_depth;

// php_fopen_primary_script asks zend_resolve_path for the page's name only to learn that
// it resolves (the answer is freed unread), and opens the name right after. So the page is
// claimed while it is resolved: a cached page costs no look-up in PHP's realpath cache,
// and the open that follows takes the claim (or its failure) for that very name. Only a
// claim lets the answer be the name itself: where the open is PHP's own, it opens the
// answer, and that must be the real path.
static struct {
    const char *name;    // the page's name as asked for (SG(request_info).path_translated)
    size_t length;       // its length
    qb_entry *entry;     // its entry, or null where it cannot be claimed
    bool tried;          // the request's first resolution of the page came here: PHP's own
                         // open of a page not claimed asks again, and gets the real path
} qb_page_claim;

void qb_compile_request_startup() {
    qb_hook_depth = 0;
    qb_missed_key[0] = 0;
    qb_resolved_stat.key[0] = 0;
    qb_page_claim.name = nullptr;
    qb_page_claim.tried = false;
    qb_lent.at = nullptr;
    qb_lent.expected = nullptr;
}

QB_EXPORT zend_op_array *quillbramble_compile_file(zend_file_handle *file_handle, int type TSRMLS_DC) {
    qb_hook_depth++;
    zend_op_array *op_array = qb_compile_file(file_handle, type TSRMLS_CC);
    qb_hook_depth--;
    return op_array;
}

// ---- include_once and require_once ----------------------------------------------------
//
// The executor opens the file of an include_once or require_once itself, before it calls
// the compile hook: PHP's opener would open the file, stat it three times and map its
// whole text, only for the hook to find it cached. So PHP's open function is taken over
// too: when the executor opens a file for one of those two (its include path already
// resolved by zend_resolve_path, as it would be without the cache) and the file is cached
// and unchanged, the handle is "claimed": it names the entry instead of an open file, with
// the path PHP would have recorded as opened. The compile hook that the executor calls next
// serves the entry from it. The page of a FastCGI request is claimed the same way (see
// qb_opening_page). Anything else (highlight_file(), php_strip_whitespace(), the page under
// other SAPIs, another compile hook in front of ours) gets PHP's own open.

// A claimed handle reads as an empty file, should anything but the hook ever read it.
static size_t qb_claimed_read(void *, char *, size_t TSRMLS_DC) { return 0; }
static size_t qb_claimed_size(void * TSRMLS_DC) { return 0; }

static bool qb_is_claimed(const zend_file_handle *file_handle) {
    return file_handle->type == ZEND_HANDLE_MAPPED && file_handle->handle.stream.handle &&
           file_handle->handle.stream.reader == qb_claimed_read;
}

// Gives a claimed handle back as a name to open: the compile's own road opens it.
static void qb_unclaim(zend_file_handle *file_handle) {
    if (file_handle->opened_path) efree(file_handle->opened_path);
    file_handle->opened_path = nullptr;
    file_handle->type = ZEND_HANDLE_FILENAME;
    memset(&file_handle->handle, 0, sizeof file_handle->handle);
}

// The page itself, opened by the FastCGI SAPIs' php_fopen_primary_script before anything
// runs: the name is the request's translated path. Of what they do with the handle before
// the compile, php-cgi reads the first byte of a mapped one (a "#!" line is skipped) and
// php-fpm nothing; other SAPIs' handles are left to PHP.
static bool qb_opening_page(const char *filename) {
    if (EG(current_execute_data) || filename != SG(request_info).path_translated) return false;
    // the SAPI is the process's for its whole life
    static int fastcgi = -1;
    if (fastcgi < 0)
        fastcgi = strcmp(sapi_module.name, "cgi-fcgi") == 0 || strcmp(sapi_module.name, "fpm-fcgi") == 0;
    return fastcgi;
}

static bool qb_opening_for_once() {
    const zend_execute_data *ex = EG(current_execute_data);
    if (!ex || !ex->opline) return false;
    const zend_op *op = ex->opline;
    return op->opcode == ZEND_INCLUDE_OR_EVAL &&
           (op->extended_value == ZEND_INCLUDE_ONCE || op->extended_value == ZEND_REQUIRE_ONCE);
}

// The page of a FastCGI worker is most often the one it served last (a site's front
// controller): the key hash of the last page name is kept, and a name with the very same
// bytes takes it instead of being hashed again.
static struct {
    char name[QB_PATH_BUFFER];
    size_t length;   // 0: none kept
    uint32_t hash;
} qb_last_page;

static uint32_t qb_page_hash(const char *name, size_t n) {
    assert(n < QB_PATH_BUFFER);
    if (n == qb_last_page.length && memcmp(qb_last_page.name, name, n) == 0) return qb_last_page.hash;
    uint32_t hash = qb_cache_key_hash(name, n);
    memcpy(qb_last_page.name, name, n);
    qb_last_page.length = n;
    qb_last_page.hash = hash;
    return hash;
}

// The entry for `name` when it is cached and may be served: an absolute local path
// (zend_resolve_path gives the real path of a file it finds), inside open_basedir (else
// PHP's open says why not), unchanged by the modification check.
// `n` is strlen(name); `page`: the name is the request's page (see qb_page_hash).
static qb_entry *qb_claimable(const char *name, size_t n, bool page) {
    // an absolute name holds no scheme: one wants two letters or more before its ':'
    if (n >= QB_PATH_BUFFER || !qb_is_absolute(name, (int)n)) return nullptr;
    if (!qb_filter_match(qb_globals.filter, name)) return nullptr;
    if (PG(open_basedir) && *PG(open_basedir) && php_check_open_basedir_ex(name, 0 TSRMLS_CC) != 0)
        return nullptr;
    qb_os_stat st;
    memset(&st, 0, sizeof st);
    if (qb_check_mtime_on() && (!qb_stat_checked(name, &st) || st.is_dir)) return nullptr;
    int32_t reloads;
    qb_entry *entry = qb_lookup_entry(name, n, page ? qb_page_hash(name, n) : qb_cache_key_hash(name, n), &st,
                                      &reloads);
    if (!entry) {
        memcpy(qb_missed_key, name, n + 1);
        qb_missed_reloads = reloads;
    }
    return entry && qb_entry_main(entry) ? entry : nullptr;
}

static bool qb_may_claim() {
    return qb_hook_depth == 0 && zend_compile_file == quillbramble_compile_file && qb_caching_on();
}

static char *qb_claim_page(const char *filename, int length) {
    if (qb_page_claim.tried || !qb_opening_page(filename) || !qb_may_claim()) return nullptr;
    qb_page_claim.tried = true;
    qb_page_claim.name = filename;
    qb_page_claim.length = (size_t)length;
    qb_page_claim.entry = qb_claimable(filename, (size_t)length, true);
    return qb_page_claim.entry ? estrndup(filename, length) : nullptr;
}

static int qb_stream_open(const char *filename, zend_file_handle *handle TSRMLS_DC) {
    qb_entry *entry = nullptr;
    size_t n = 0;
    if (qb_page_claim.name && qb_page_claim.name == filename) {
        entry = qb_page_claim.entry;
        n = qb_page_claim.length;
        qb_page_claim.name = nullptr;
    } else if (qb_may_claim() && filename && (qb_opening_for_once() || qb_opening_page(filename))) {
        n = strlen(filename);
        entry = qb_claimable(filename, n, false);
    }
    if (!entry) return previous_stream_open(filename, handle TSRMLS_CC);

    // Mapped, with an empty text: what a SAPI may read of it before the compile.
    static char empty_text[1];
    memset(handle, 0, sizeof *handle);
    handle->type = ZEND_HANDLE_MAPPED;
    handle->handle.stream.mmap.buf = empty_text;
    handle->filename = filename;
    handle->free_filename = 0;
    handle->opened_path = estrndup(filename, n);
    handle->handle.stream.handle = entry;   // never followed by PHP: no closer
    handle->handle.stream.reader = qb_claimed_read;
    handle->handle.stream.fsizer = qb_claimed_size;
    handle->handle.stream.closer = nullptr;
    return SUCCESS;
}
