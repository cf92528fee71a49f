// The settings: their defaults, their handlers and the table PHP reads php.ini through.
// Each handler writes one variable of settings.h; a value that cannot stand is refused at
// start-up with a warning, and the default stays.
#include "settings.h"

#include <stdlib.h>
#include <string.h>

extern "C" {
#include "zend_ini.h"
}

#include "cache/filter.h"
#include "os/os.h"

qb_globals_t qb_globals;
int32_t shm_size, shm_ttl, shm_prune_period, debug, check_interval;
int32_t lock_timeout = 2000;
uint8_t shm_only;
uintptr_t shm_base;


// Integer settings write the process-wide variable that the row's first argument names.
static ZEND_INI_MH(qb_on_update_int) {
    *static_cast<int32_t *>(mh_arg1) = zend_atoi(new_value, new_value_length);
    return SUCCESS;
}

// Seconds between two checks of one file's modification time and size; a negative
// number would never check again, so it is refused.
static ZEND_INI_MH(qb_on_update_check_interval) {
    int value = zend_atoi(new_value, new_value_length);
    if (value < 0) {
        zend_error(E_CORE_WARNING,
                   "[%s] quillbramble.check_interval=%s is negative; checking on every use",
                   QB_NAME, new_value);
        return FAILURE;
    }
    check_interval = value;
    return SUCCESS;
}

// Milliseconds a process waits for the segment's lock before its request goes on without
// the cache. No wait may be unbounded, and 0 would give up on every lock somebody else
// holds for a moment: both are refused.
static ZEND_INI_MH(qb_on_update_lock_timeout) {
    int value = zend_atoi(new_value, new_value_length);
    if (value <= 0) {
        zend_error(E_CORE_WARNING,
                   "[%s] quillbramble.lock_timeout=%s is not a positive number of milliseconds; "
                   "using the default of 2000",
                   QB_NAME, new_value);
        return FAILURE;
    }
    lock_timeout = value;
    return SUCCESS;
}

// The size in MiB becomes a 32-bit byte count: anything from 4096 on would wrap around,
// so it is refused at start-up and the default stands.
static ZEND_INI_MH(qb_on_update_shm_size) {
    int value = zend_atoi(new_value, new_value_length);
    if (value < 0 || value >= 4096) {
        zend_error(E_CORE_WARNING,
                   "[%s] quillbramble.shm_size=%s is out of range (0 to 4095 MiB); "
                   "using the default of 32 MiB",
                   QB_NAME, new_value);
        return FAILURE;
    }
    shm_size = value;
    return SUCCESS;
}

// An address in hex ("0x30000000") or decimal; empty or 0 leaves the choice to the
// platform's candidate list. Anything else, or an address off the granularity a view
// needs (64 KiB on Windows, a page on Linux), is refused at start-up and the built-in
// choice stands. The setting only matters to the process that creates the segment: the
// others map it wherever its header says.
int qb_parse_address(const char *text, uintptr_t *out) {
    int hex = text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const char *p = hex ? text + 2 : text;
    if (*p == '\0') return hex ? 0 : (*out = 0, 1);
    uint64_t value = 0;
    for (; *p; p++) {
        int digit = *p >= '0' && *p <= '9'                ? *p - '0'
                    : hex && *p >= 'a' && *p <= 'f'      ? *p - 'a' + 10
                    : hex && *p >= 'A' && *p <= 'F'      ? *p - 'A' + 10
                                                         : -1;
        if (digit < 0) return 0;
        value = value * (hex ? 16 : 10) + uint64_t(digit);
        if (value > UINTPTR_MAX) return 0;
    }
    *out = uintptr_t(value);
    return 1;
}

static ZEND_INI_MH(qb_on_update_shm_base) {
    uintptr_t value = 0;
    uintptr_t granularity = qb_os_shm_base_granularity();
    if (!qb_parse_address(new_value, &value) || value % granularity != 0) {
        zend_error(E_CORE_WARNING,
                   "[%s] quillbramble.shm_base=%s is not an address on a %lu KiB boundary "
                   "(hex such as 0x30000000, or decimal); using the built-in choice",
                   QB_NAME, new_value, (unsigned long)(granularity / 1024));
        return FAILURE;
    }
    shm_base = value;
    return SUCCESS;
}

// "on" in any letter case (compared with its terminating zero, so "onx" does not count)
// or a number whose low byte is not zero.
static ZEND_INI_MH(qb_on_update_shm_only) {
    if (new_value_length == 2 && strncasecmp(new_value, "on", 3) == 0)
        shm_only = 1;
    else
        shm_only = static_cast<uint8_t>(atoi(new_value));
    return SUCCESS;
}

#define QB_FIELD(f) reinterpret_cast<void *>(offsetof(qb_globals_t, f))

// The cache directory's default names a directory of the user's own (os.h), filled in
// before the table is registered.
static char qb_default_cache_dir[260];

const char *qb_settings_default_cache_dir() { return qb_default_cache_dir; }

static zend_ini_entry qb_ini_entries[] = {
    ZEND_INI_ENTRY2("quillbramble.enable", "1", PHP_INI_ALL, OnUpdateBool, QB_FIELD(enable), &qb_globals)
    ZEND_INI_ENTRY2("quillbramble.optimizer", "1", PHP_INI_ALL, OnUpdateBool, QB_FIELD(optimizer), &qb_globals)
    ZEND_INI_ENTRY1("quillbramble.shm_size", "0", PHP_INI_SYSTEM, qb_on_update_shm_size, &shm_size)
    ZEND_INI_ENTRY("quillbramble.shm_base", "", PHP_INI_SYSTEM, qb_on_update_shm_base)
    ZEND_INI_ENTRY1("quillbramble.shm_ttl", "0", PHP_INI_SYSTEM, qb_on_update_int, &shm_ttl)
    ZEND_INI_ENTRY1("quillbramble.shm_prune_period", "0", PHP_INI_SYSTEM, qb_on_update_int, &shm_prune_period)
    ZEND_INI_ENTRY1("quillbramble.debug", "1", PHP_INI_SYSTEM, qb_on_update_int, &debug)
    ZEND_INI_ENTRY2("quillbramble.log_file", "", PHP_INI_SYSTEM, OnUpdateString, QB_FIELD(log_file), &qb_globals)
    ZEND_INI_ENTRY2("quillbramble.check_mtime", "1", PHP_INI_SYSTEM, OnUpdateBool, QB_FIELD(check_mtime), &qb_globals)
    ZEND_INI_ENTRY2("quillbramble.save_comments", "1", PHP_INI_SYSTEM, OnUpdateBool, QB_FIELD(save_comments), &qb_globals)
    ZEND_INI_ENTRY1("quillbramble.check_interval", "0", PHP_INI_SYSTEM, qb_on_update_check_interval, &check_interval)
    ZEND_INI_ENTRY("quillbramble.shm_only", "0", PHP_INI_SYSTEM, qb_on_update_shm_only)
    ZEND_INI_ENTRY("quillbramble.lock_timeout", "2000", PHP_INI_SYSTEM, qb_on_update_lock_timeout)
    ZEND_INI_ENTRY2("quillbramble.allowed_admin_path", "", PHP_INI_SYSTEM, OnUpdateString, QB_FIELD(allowed_admin_path), &qb_globals)
    ZEND_INI_ENTRY2("quillbramble.cache_dir", "", PHP_INI_SYSTEM, OnUpdateString, QB_FIELD(cache_dir), &qb_globals)
    ZEND_INI_ENTRY("quillbramble.filter", "", PHP_INI_ALL, qb_filter_on_update)
    {0, 0, nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr, 0, nullptr, 0, 0, 0, nullptr},
};

void qb_settings_register(int module_number TSRMLS_DC) {
    qb_globals.used_entries = nullptr;
    qb_globals.enable = 1;
    qb_globals.optimizer = 1;
    qb_globals.check_mtime = 1;
    qb_globals.save_comments = 1;
    qb_globals.optimizing = 0;
    qb_globals.cache_dir = nullptr;
    qb_globals.log_file = nullptr;
    qb_globals.allowed_admin_path = nullptr;
    qb_globals.filter = nullptr;
    if (!qb_default_cache_dir[0]) qb_os_default_cache_dir(qb_default_cache_dir, sizeof qb_default_cache_dir);
    for (zend_ini_entry *e = qb_ini_entries; e->name; e++) {
        if (strcmp(e->name, "quillbramble.cache_dir") != 0) continue;
        e->value = qb_default_cache_dir;
        e->value_length = (uint)strlen(qb_default_cache_dir);
    }
    zend_register_ini_entries(qb_ini_entries, module_number TSRMLS_CC);
}

void qb_settings_unregister(int module_number TSRMLS_DC) {
    zend_unregister_ini_entries(module_number TSRMLS_CC);
    qb_filter_free(qb_globals.filter);
    qb_globals.filter = nullptr;
}
