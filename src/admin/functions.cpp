// The twelve PHP functions that report on and steer the shared cache, and the check that
// keeps them to requests of scripts inside the administration directories.
//
// The switches are single bytes of the control block, written without the lock: every
// process reads them at its next use. Everything that walks the table holds the segment
// lock, and a walk that builds PHP values under it is wrapped so that a bailout (memory
// limit, time limit, exit from an error handler) gives the lock back before it goes on:
// a lock left held would stop every process of the server.
//
// The access check resolves the running script, the request's main script and each
// configured directory to real paths and compares whole path components; both scripts
// must lie inside. The running script alone would let any page include a helper of the
// administration directory (its output buffered away) and call it. A script name that is
// not an absolute file path (a stream wrapper's URL, standard input) is refused, and so is
// a relative directory: both would be resolved against the current directory, which the
// running script can change with chdir().
#include "admin/admin.h"

#include <limits.h>
#include <string.h>

extern "C" {
#include "SAPI.h"
}

#include "cache/cache.h"
#include "cache/disk.h"
#include "log/log.h"
#include "os/os.h"
#include "shm/shm.h"

#define QB_REFUSED "This script isn't in the allowed_admin_path setting!"
#define QB_PATH_BYTES 260   // paths of the disk cache: at most 259 characters

// ---- paths --------------------------------------------------------------------------

#if defined(_WIN32)
static const char qb_dir_sep = '\\';
static char qb_fold(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }
#else
static const char qb_dir_sep = '/';
#endif

// Windows names are compared as its file system compares them: letter case aside, with
// either slash.
static bool qb_path_char_eq(char a, char b) {
#if defined(_WIN32)
    if (qb_os_is_sep(a) && qb_os_is_sep(b)) return true;
    return qb_fold(a) == qb_fold(b);
#else
    return a == b;
#endif
}

static bool qb_path_prefix(const char *prefix, const char *path, size_t n) {
    for (size_t i = 0; i < n; i++)
        if (!path[i] || !qb_path_char_eq(prefix[i], path[i])) return false;
    return true;
}

static bool qb_path_is_absolute(const char *p) {
#if defined(_WIN32)
    char c = qb_fold(p[0]);
    if (c >= 'a' && c <= 'z' && p[1] == ':' && qb_os_is_sep(p[2])) return true;
    return qb_os_is_sep(p[0]) && qb_os_is_sep(p[1]);   // \\server\share
#else
    return p[0] == '/';
#endif
}

// What the engine appends to a file's name for code it compiles from a string while
// that file runs: "<file>(<line>) : <what>".
static const char *const qb_code_kinds[] = {
    "eval()'d code", "runtime-created function", "assert code", "regexp code",
    "mbregex replace",
};

// Cuts one such suffix off `name`; false when it has none.
static bool qb_strip_code_suffix(char *name) {
    size_t n = strlen(name);
    for (const char *kind : qb_code_kinds) {
        size_t k = strlen(kind);
        if (n < k + 6 || memcmp(name + n - k, kind, k) != 0) continue;
        size_t close = n - k - 4;   // the ')' of "(<line>) : "
        if (memcmp(name + close, ") : ", 4) != 0) continue;
        size_t open = close;
        while (open > 0 && name[open - 1] >= '0' && name[open - 1] <= '9') open--;
        if (open == close || open == 0 || name[open - 1] != '(') continue;
        name[open - 1] = '\0';
        return true;
    }
    return false;
}

// The real path of the file whose code runs now, or false when it has none that can be
// trusted. Code compiled from a string counts as the file it was written in, but only
// when that file's name is already its real path: the engine names such code after the
// resolved path of its file, and a name cut out of anything else (a file that was
// deleted after a symlink beside it had been pointed elsewhere) proves nothing.
static bool qb_admin_script_path(const char *name, char *real TSRMLS_DC) {
    size_t n = strlen(name);
    if (n == 0 || n >= MAXPATHLEN) return false;
    char buf[MAXPATHLEN];
    memcpy(buf, name, n + 1);
    if (qb_path_is_absolute(buf) && tsrm_realpath(buf, real TSRMLS_CC)) return true;
    bool stripped = false;
    while (qb_strip_code_suffix(buf)) stripped = true;
    if (!stripped || !qb_path_is_absolute(buf) || !tsrm_realpath(buf, real TSRMLS_CC))
        return false;
    size_t len = strlen(buf);
    return strlen(real) == len && qb_path_prefix(buf, real, len);
}

// The real path of the request's main script: the file the SAPI was asked to run (its
// translated path: the page of a FastCGI request, the CLI's script). The name stands only
// while the request runs its scripts: php-cgi and php-fpm free it once they have ended, so
// code run after them (shutdown functions, destructors and output handlers called at the
// end), known by its outermost frame being a function rather than a script's body, has no
// main script that could be trusted. Nor has a request without a name (the embedded
// engine, standard input), nor a relative name, which would follow the current directory.
static bool qb_admin_main_path(char *real TSRMLS_DC) {
    const zend_execute_data *ex = EG(current_execute_data);
    if (!ex) return false;
    while (ex->prev_execute_data) ex = ex->prev_execute_data;
    if (!ex->op_array || ex->op_array->function_name) return false;
    const char *name = SG(request_info).path_translated;
    if (!name || strlen(name) >= MAXPATHLEN || !qb_path_is_absolute(name)) return false;
    return tsrm_realpath(name, real TSRMLS_CC) != nullptr;
}

// True when the directory `entry` (n bytes) holds the file whose real path is `script`.
static bool qb_admin_dir_holds(const char *entry, size_t n, const char *script TSRMLS_DC) {
    if (n >= MAXPATHLEN) return false;
    char dir[MAXPATHLEN], real[MAXPATHLEN];
    memcpy(dir, entry, n);
    dir[n] = '\0';
    if (!qb_path_is_absolute(dir) || !tsrm_realpath(dir, real TSRMLS_CC)) return false;
    size_t len = strlen(real);
    if (len == 0 || !qb_path_prefix(real, script, len)) return false;
    // "/srv/admin" holds "/srv/admin/x.php", not "/srv/admin-old/x.php"; a root ("/",
    // "C:\") ends in its separator already.
    if (qb_os_is_sep(real[len - 1])) return script[len] != '\0';
    return qb_os_is_sep(script[len]) && script[len + 1] != '\0';
}

// True when an entry of the setting, tried in order, holds the file `script`.
static bool qb_admin_setting_holds(const char *setting, const char *script TSRMLS_DC) {
    for (const char *p = setting;;) {
        const char *end = strchr(p, ';');
        size_t n = end ? size_t(end - p) : strlen(p);
        if (n == 0) return false;   // an empty entry ends the list
        if (qb_admin_dir_holds(p, n, script TSRMLS_CC)) return true;
        if (!end) return false;
        p = end + 1;
    }
}

int qb_admin_allowed(TSRMLS_D) {
    const char *setting = qb_globals.allowed_admin_path;
    if (!setting || !*setting) return 0;
    char script[MAXPATHLEN], main_script[MAXPATHLEN];
    if (!qb_admin_script_path(zend_get_executed_filename(TSRMLS_C), script TSRMLS_CC)) return 0;
    if (!qb_admin_main_path(main_script TSRMLS_CC)) return 0;
    return qb_admin_setting_holds(setting, script TSRMLS_CC) &&
           qb_admin_setting_holds(setting, main_script TSRMLS_CC);
}

static bool qb_admin_check(TSRMLS_D) {
    if (qb_admin_allowed(TSRMLS_C)) return true;
    zend_error(E_WARNING, QB_REFUSED);
    return false;
}

// ---- the disk cache's own files -----------------------------------------------------

static bool qb_name_is_ours(const char *name) {
    static const char prefix[] = "quillbramble";
    for (size_t i = 0; i < sizeof prefix - 1; i++) {
#if defined(_WIN32)
        if (qb_fold(name[i]) != prefix[i]) return false;   // as the directory search matches
#else
        if (name[i] != prefix[i]) return false;
#endif
    }
    return true;
}

static int qb_clear_visit(const char *name, int is_dir, void *ctx) {
    if (!qb_name_is_ours(name)) return 1;
    const char *dir = static_cast<const char *>(ctx);
    size_t d = strlen(dir), n = strlen(name);
    char path[QB_PATH_BYTES];
    if (d + 1 + n >= sizeof path) {
        qb_error_printf("[%s] Can't delete file %s%c%s: the path is too long\n", QB_NAME, dir,
                        qb_dir_sep, name);
        return 1;
    }
    memcpy(path, dir, d);
    path[d] = qb_dir_sep;
    memcpy(path + d + 1, name, n + 1);
    if (is_dir) {
        // entered, never removed; one swapped for a link since it was listed is not entered
        qb_os_list_dir_nofollow(path, qb_clear_visit, path);
    } else if (!qb_os_unlink(path)) {
        qb_error_printf("[%s] Can't delete file %s: error %d\n", QB_NAME, path, qb_os_last_error());
    }
    return 1;
}

// Deletes the files whose names begin with "quillbramble" in `dir`, and those in the
// directories so named below it. The hexadecimal directories of the disk cache have
// other names, so the cache files inside them stay. A link is deleted itself, never
// followed: what it names may lie in anybody's directory. `dir` is the checked cache
// directory (null when it is not used).
void qb_clear_disk_cache(const char *dir) {
    if (!dir || !*dir) return;
    // The search names the directory and "\quillbramble*"; it has to fit a path buffer.
    if (strlen(dir) + sizeof "/quillbramble*" > QB_PATH_BYTES) {
        qb_error_printf("[%s] Can't clear %s: the path is too long\n", QB_NAME, dir);
        return;
    }
    qb_os_list_dir(dir, qb_clear_visit, const_cast<char *>(dir));
}

// ---- the cache ----------------------------------------------------------------------

qb_shared *qb_admin_cache() {
    if (!qb_instance || qb_cache_poisoned()) return nullptr;
    return qb_instance;
}

// ---- the switches -------------------------------------------------------------------

static void qb_admin_switch(int ht, uint8_t qb_shared::*field TSRMLS_DC) {
    qb_shared *sh = qb_admin_cache();
    if (!sh) return;
    zend_bool on;
    if (zend_parse_parameters(ht TSRMLS_CC, "b", &on) == FAILURE) return;
    if (!qb_admin_check(TSRMLS_C)) return;
    sh->*field = on ? 1 : 0;
}

PHP_FUNCTION(quillbramble_caching) {
    qb_admin_switch(ht, &qb_shared::enabled TSRMLS_CC);
}

PHP_FUNCTION(quillbramble_optimizer) {
    qb_admin_switch(ht, &qb_shared::optimizer_enabled TSRMLS_CC);
}

PHP_FUNCTION(quillbramble_check_mtime) {
    qb_admin_switch(ht, &qb_shared::check_mtime_enabled TSRMLS_CC);
}

// ---- maintenance --------------------------------------------------------------------

PHP_FUNCTION(quillbramble_clear) {
    if (!qb_admin_cache() || !qb_admin_check(TSRMLS_C)) return;
    // the files go only with the table: a clear is done whole or not at all
    if (qb_cache_clear() && !shm_only) qb_clear_disk_cache(qb_disk_dir());
}

// Also gives back the uses of requests whose processes died, so that their entries can
// expire like any other.
PHP_FUNCTION(quillbramble_clean) {
    if (!qb_admin_cache() || !qb_admin_check(TSRMLS_C)) return;
    qb_cache_clean(qb_os_time());
}

// The access check comes first here, so that a refused script hears of it even in a
// process without a cache. An entry is on the removed list because a request used it
// when it left its chain; the purge frees those whose users have all ended, dead
// processes' uses given back first, and keeps those that a running request executes.
PHP_FUNCTION(quillbramble_purge) {
    if (!qb_admin_check(TSRMLS_C) || !qb_admin_cache()) return;
    qb_cache_purge();
}

// ---- reports ------------------------------------------------------------------------

#define QB_ADD_LONG(z, key, v) add_assoc_long_ex(z, key, sizeof key, long(v))
#define QB_ADD_BOOL(z, key, v) add_assoc_bool_ex(z, key, sizeof key, (v) ? 1 : 0)
#define QB_ADD_STRING(z, key, v) add_assoc_string_ex(z, key, sizeof key, const_cast<char *>(v), 1)

// Guarded like the rest: the figures tell a script of one site how busy the others are
// and what the whole server has cached.
PHP_FUNCTION(quillbramble_info) {
    qb_shared *sh = qb_admin_cache();
    if (!sh || !qb_admin_check(TSRMLS_C)) return;
    // Read under the lock when it can be had in time, else as the word stands: one wait.
    int locked = qb_shm_lock(sh->segment, QB_LOCK_READ);
    uint32_t available = __atomic_load_n(&sh->segment->available, __ATOMIC_RELAXED);
    if (locked) qb_shm_unlock(sh->segment);
    array_init(return_value);
    QB_ADD_STRING(return_value, "version", QB_VERSION);
    QB_ADD_STRING(return_value, "shm_type", qb_shm_type());
    QB_ADD_STRING(return_value, "sem_type", qb_sem_type());
    QB_ADD_STRING(return_value, "logo", QB_LOGO_GIF_ID);
    QB_ADD_BOOL(return_value, "cache", qb_globals.enable && sh->enabled);
    QB_ADD_BOOL(return_value, "optimizer", qb_globals.optimizer && sh->optimizer_enabled);
    QB_ADD_BOOL(return_value, "check_mtime", qb_globals.check_mtime && sh->check_mtime_enabled);
    QB_ADD_LONG(return_value, "memorySize", sh->memory_size);
    QB_ADD_LONG(return_value, "memoryAvailable", available);
    QB_ADD_LONG(return_value, "memoryAllocated", sh->memory_size - int32_t(available));
    QB_ADD_LONG(return_value, "cachedScripts", sh->cached_count);
    QB_ADD_LONG(return_value, "removedScripts", sh->removed_count);
}

static void qb_add_entry_row(zval *list, const qb_entry *e, bool cached) {
    zval *row;
    MAKE_STD_ZVAL(row);
    array_init(row);
    QB_ADD_STRING(row, "file", e->realfilename);
    QB_ADD_LONG(row, "mtime", e->mtime);
    if (cached) {
        QB_ADD_LONG(row, "ts", e->ts);
        QB_ADD_LONG(row, "ttl", e->ttl);
    }
    QB_ADD_LONG(row, "size", e->size);
    QB_ADD_LONG(row, "reloads", e->reloads);
    QB_ADD_LONG(row, "usecount", e->usecount);
    QB_ADD_LONG(row, "hits", e->hits);
    add_next_index_zval(list, row);
}

// Lists the chains in bucket order, or the removed list, under the segment lock. When the
// lock cannot be had the result stays NULL: an empty list would claim that nothing is
// cached.
static void qb_list_entries(zval *return_value, qb_shared *sh, bool cached TSRMLS_DC) {
    if (!qb_shm_lock(sh->segment, QB_LOCK_READ)) return;
    bool bailed = false;
    zend_try {
        array_init(return_value);
        if (cached) {
            for (int b = 0; b < QB_BUCKETS; b++)
                for (const qb_entry *e = sh->buckets[b]; e; e = e->next)
                    qb_add_entry_row(return_value, e, true);
        } else {
            for (const qb_entry *e = sh->removed_list; e; e = e->next)
                qb_add_entry_row(return_value, e, false);
        }
    } zend_catch {
        bailed = true;
    } zend_end_try();
    qb_shm_unlock(sh->segment);
    if (bailed) zend_bailout();
}

PHP_FUNCTION(quillbramble_cached_scripts) {
    qb_shared *sh = qb_admin_cache();
    if (!sh || !qb_admin_check(TSRMLS_C)) return;
    qb_list_entries(return_value, sh, true TSRMLS_CC);
}

PHP_FUNCTION(quillbramble_removed_scripts) {
    qb_shared *sh = qb_admin_cache();
    if (!sh || !qb_admin_check(TSRMLS_C)) return;
    qb_list_entries(return_value, sh, false TSRMLS_CC);
}

// ---- history, memory, one script ----------------------------------------------------

// A count of 32 bits as PHP holds it: an integer while it fits PHP's long, a float beyond.
static void qb_add_count(zval *z, const char *key, uint key_len, uint32_t v) {
    if (v <= uint32_t(LONG_MAX)) add_assoc_long_ex(z, key, key_len, long(v));
    else add_assoc_double_ex(z, key, key_len, double(v));
}
#define QB_ADD_COUNT(z, key, v) qb_add_count(z, key, sizeof key, v)

// The counters since the segment was made and the samples of the last hour, oldest first.
// Nothing here takes the lock: the counters are atomic and each sample is seen whole.
PHP_FUNCTION(quillbramble_history) {
    qb_shared *sh = qb_admin_cache();
    if (!sh || !qb_admin_check(TSRMLS_C)) return;
    qb_sample *samples = static_cast<qb_sample *>(emalloc(sizeof(qb_sample) * QB_SAMPLES));
    int n = qb_cache_samples(sh, samples);
    const qb_history *h = &sh->history;
    array_init(return_value);
    QB_ADD_LONG(return_value, "now", qb_os_time());
    QB_ADD_LONG(return_value, "created", h->created);
    QB_ADD_LONG(return_value, "period", QB_SAMPLE_PERIOD);
    QB_ADD_LONG(return_value, "capacity", QB_SAMPLES);
    QB_ADD_COUNT(return_value, "hits", __atomic_load_n(&h->hits, __ATOMIC_RELAXED));
    QB_ADD_COUNT(return_value, "misses", __atomic_load_n(&h->misses, __ATOMIC_RELAXED));
    QB_ADD_COUNT(return_value, "stores", __atomic_load_n(&h->stores, __ATOMIC_RELAXED));
    QB_ADD_COUNT(return_value, "restarts", __atomic_load_n(&h->restarts, __ATOMIC_RELAXED));
    zval *list;
    MAKE_STD_ZVAL(list);
    array_init(list);
    for (int i = 0; i < n; i++) {
        zval *row;
        MAKE_STD_ZVAL(row);
        array_init(row);
        QB_ADD_LONG(row, "time", samples[i].time);
        QB_ADD_COUNT(row, "hits", samples[i].hits);
        QB_ADD_COUNT(row, "misses", samples[i].misses);
        QB_ADD_COUNT(row, "stores", samples[i].stores);
        QB_ADD_COUNT(row, "memoryUsed", samples[i].used);
        QB_ADD_COUNT(row, "scripts", samples[i].scripts);
        QB_ADD_COUNT(row, "restarts", samples[i].restarts);
        add_next_index_zval(list, row);
    }
    efree(samples);
    add_assoc_zval_ex(return_value, "samples", sizeof "samples", list);
}

// The blocks of the segment as they are: walked under the lock (into process memory; the
// PHP values are made after it is given back). NULL when the lock is not had in time.
PHP_FUNCTION(quillbramble_memory) {
    qb_shared *sh = qb_admin_cache();
    if (!sh || !qb_admin_check(TSRMLS_C)) return;
    qb_shm_stats *st = static_cast<qb_shm_stats *>(emalloc(sizeof(qb_shm_stats)));
    if (!qb_shm_lock(sh->segment, QB_LOCK_READ)) {
        efree(st);
        return;
    }
    int whole = qb_shm_stats_nolock(sh->segment, st);
    qb_shm_unlock(sh->segment);
    array_init(return_value);
    QB_ADD_COUNT(return_value, "area", st->area);
    QB_ADD_BOOL(return_value, "complete", whole);
    QB_ADD_COUNT(return_value, "usedBlocks", st->used_blocks);
    QB_ADD_COUNT(return_value, "freeBlocks", st->free_blocks);
    QB_ADD_COUNT(return_value, "largestFree", st->largest_free);
    zval *classes, *map;
    MAKE_STD_ZVAL(classes);
    array_init(classes);
    for (int c = 0; c < QB_SHM_SIZE_CLASSES; c++) {
        if (!st->used_count[c] && !st->free_count[c]) continue;
        zval *row;
        MAKE_STD_ZVAL(row);
        array_init(row);
        QB_ADD_COUNT(row, "from", 16u << c);
        QB_ADD_COUNT(row, "usedBlocks", st->used_count[c]);
        QB_ADD_COUNT(row, "usedBytes", st->used_bytes[c]);
        QB_ADD_COUNT(row, "freeBlocks", st->free_count[c]);
        QB_ADD_COUNT(row, "freeBytes", st->free_bytes[c]);
        add_next_index_zval(classes, row);
    }
    add_assoc_zval_ex(return_value, "classes", sizeof "classes", classes);
    QB_ADD_COUNT(return_value, "cellBytes", st->cell_bytes);
    MAKE_STD_ZVAL(map);
    array_init(map);
    for (int i = 0; i < QB_SHM_MAP_CELLS; i++) add_next_index_long(map, long(st->cell_used[i]));
    add_assoc_zval_ex(return_value, "map", sizeof "map", map);
    efree(st);
}

// Drops one script from the table by its key, the resolved path that
// quillbramble_cached_scripts() reports as "file": true when it was there.
PHP_FUNCTION(quillbramble_drop_script) {
    qb_shared *sh = qb_admin_cache();
    if (!sh) return;
    char *path;
    int len;
    if (zend_parse_parameters(ZEND_NUM_ARGS() TSRMLS_CC, "s", &path, &len) == FAILURE) return;
    if (!qb_admin_check(TSRMLS_C)) return;
    // a key holds no zero byte; one inside the argument would name another script
    if (len == 0 || memchr(path, '\0', size_t(len))) RETURN_FALSE;
    RETURN_BOOL(qb_cache_drop_key(path));
}
