// The extension's own records and the declarations its rooms share.
#pragma once

#include <stdint.h>

extern "C" {
#include "php.h"
#include "zend_extensions.h"
}

#include "cache/cache.h"

#define QB_NAME "Quillbramble"
#define QB_VERSION "1.0-dev"
#define QB_PHP_VERSION "5.4.9"
#define QB_ZEND_VERSION "2.4.0"

#if defined(_WIN32)
#define QB_EXPORT_DATA __declspec(dllexport)
#else
#define QB_EXPORT_DATA __attribute__((visibility("default")))
#endif
#define QB_EXPORT extern "C" QB_EXPORT_DATA

typedef void (*qb_signal_handler)(int);
struct qb_filter_node;

// Per-process settings and the state of the running request.
struct qb_globals_t {
    qb_used_entry *used_entries;     // uses by this request, newest first
    zend_bool enable;
    zend_bool optimizer;
    zend_bool check_mtime;
    zend_bool optimizing;            // PHP compiles for the cache with the optimizer on
    char *cache_dir;
    char *log_file;
    const char *current_filename;
    char *allowed_admin_path;
    int32_t req_start;
    HashTable string_pool;
    HashTable restored;              // real file names installed in this request
    zend_class_entry *restoring_class;
    int32_t body_refcount;           // shared by every rebuilt function body
    qb_filter_node *filter;
    qb_signal_handler saved_sigsegv, saved_sigfpe, saved_sigill, saved_sigabrt;
};

extern qb_globals_t qb_globals;
// Process-wide setting variables, written only by their handlers.
extern int32_t shm_size, shm_ttl, shm_prune_period, debug;
extern uint8_t shm_only;
extern uintptr_t shm_base;   // quillbramble.shm_base; 0: the platform's candidates

// Lifecycle state
extern zend_module_entry qb_module_entry;
extern zend_extension zend_extension_entry_template;
extern qb_shared *qb_instance;
extern zend_op_array *(*previous_compile_file)(zend_file_handle *, int TSRMLS_DC);
extern zend_extension *qb_other_optimizer;
extern dtor_func_t qb_property_info_dtor;
// Version words of the disk header, computed at module start-up.
extern uint32_t qb_version_ext, qb_version_ext_extra, qb_version_php, qb_version_php_extra,
    qb_version_zend, qb_version_zend_extra;

// The compile hook that takes PHP's compile-file function over.
QB_EXPORT zend_op_array *quillbramble_compile_file(zend_file_handle *file_handle, int type TSRMLS_DC);
// Gives back the compile's table of built-in functions (made at the first compile).
void qb_compile_shutdown();

// Caching, optimizing and the modification check are on only when both the process's
// setting and the shared switch are.
inline bool qb_caching_on() { return qb_instance && qb_globals.enable && qb_instance->enabled; }
inline bool qb_check_mtime_on() {
    return qb_globals.check_mtime && qb_instance && qb_instance->check_mtime_enabled;
}
