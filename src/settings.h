// The extension's settings and the per-process record of the running request: what every
// room reads, and the one place that registers the settings with PHP. The entry and the
// cache both depend on this unit; it depends on neither.
#pragma once

#include <stdint.h>

extern "C" {
#include "php.h"
}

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
struct qb_used_entry;

// Per-process settings and the state of the running request.
struct qb_globals_t {
    qb_used_entry *used_entries;     // uses by this request, newest first
    zend_bool enable;
    zend_bool optimizer;
    zend_bool check_mtime;
    zend_bool save_comments;         // doc comments kept in the scripts compiled for the cache
    zend_bool optimizing;            // PHP compiles for the cache with the optimizer on
    char *cache_dir;
    char *log_file;
    const char *current_filename;
    char *allowed_admin_path;
    int32_t req_start;
    zend_class_entry *restoring_class;
    int32_t body_refcount;           // shared by every rebuilt function body
    qb_filter_node *filter;
    qb_signal_handler saved_sigsegv, saved_sigfpe, saved_sigill, saved_sigabrt;
    zend_bool in_request;            // between request start-up and shutdown
    zend_bool without_cache;         // the segment's lock was not had in time: the rest of
                                     // this request runs as if there were no cache
};

extern qb_globals_t qb_globals;
// Process-wide setting variables, written only by their handlers.
extern int32_t shm_size, shm_ttl, shm_prune_period, debug;
extern int32_t check_interval;   // seconds a file's check stands; 0: checked on every use
extern int32_t lock_timeout;     // milliseconds a process waits for the segment's lock
extern uint8_t shm_only;
extern uintptr_t shm_base;       // quillbramble.shm_base; 0: the platform's candidates

// Sets the defaults of qb_globals and registers the settings for `module_number`; the
// handlers then fill the variables above from php.ini.
void qb_settings_register(int module_number TSRMLS_DC);
// quillbramble.cache_dir's default as registered: the directory of the user that started.
const char *qb_settings_default_cache_dir();
void qb_settings_unregister(int module_number TSRMLS_DC);

// Parses an address in hex ("0x30000000") or decimal into *out; empty is 0. 0 when the
// text is neither.
int qb_parse_address(const char *text, uintptr_t *out);
