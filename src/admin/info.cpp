// The extension's section of phpinfo(): whether caching, the optimizer and the
// modification check are on, the cache's memory figures when this process has a cache,
// then the module's settings as PHP prints them.
//
// The counters are read under the segment lock but printed after it is given back:
// printing runs output handlers, and one that bails out must not leave every process of
// the server waiting on the lock.
#include "admin/admin.h"

#include <stdint.h>

extern "C" {
#include "ext/standard/info.h"
#include "zend_ini.h"
}

#include "shm/shm.h"

// "4,294,967,295 Bytes": the unsigned number with its digits grouped by threes.
static void qb_format_bytes(char out[32], uint32_t n) {
    char digits[10];
    int len = 0;
    do {
        digits[len++] = char('0' + n % 10);
        n /= 10;
    } while (n);
    int o = 0;
    for (int i = len - 1; i >= 0; i--) {
        out[o++] = digits[i];
        if (i > 0 && i % 3 == 0) out[o++] = ',';
    }
    memcpy(out + o, " Bytes", sizeof " Bytes");
}

static const char *qb_yes_no(bool on) { return on ? "true" : "false"; }

void qb_info(ZEND_MODULE_INFO_FUNC_ARGS) {
    qb_shared *sh = qb_admin_cache();
    php_info_print_table_start();
    php_info_print_table_header(2, "Quillbramble support", "enabled");
    php_info_print_table_row(2, "Version", QB_VERSION);
    php_info_print_table_row(2, "Caching Enabled", qb_yes_no(qb_globals.enable && sh && sh->enabled));
    php_info_print_table_row(2, "Optimizer Enabled",
                             qb_yes_no(qb_globals.optimizer && sh && sh->optimizer_enabled));
    php_info_print_table_row(2, "Check mtime Enabled",
                             qb_yes_no(qb_globals.check_mtime && sh && sh->check_mtime_enabled));
    if (sh) {
        // Without the lock (held past its bound) the figures are still worth showing.
        int locked = qb_shm_lock(sh->segment, QB_LOCK_READ);
        uint32_t available = __atomic_load_n(&sh->segment->available, __ATOMIC_RELAXED);
        uint32_t size = uint32_t(sh->memory_size);
        uint32_t cached = uint32_t(sh->cached_count), removed = uint32_t(sh->removed_count);
        if (locked) qb_shm_unlock(sh->segment);

        char buf[32];
        qb_format_bytes(buf, size);
        php_info_print_table_row(2, "Memory Size", buf);
        qb_format_bytes(buf, available);
        php_info_print_table_row(2, "Memory Available", buf);
        qb_format_bytes(buf, size - available);
        php_info_print_table_row(2, "Memory Allocated", buf);
        ap_php_snprintf(buf, sizeof buf, "%u", cached);
        php_info_print_table_row(2, "Cached Scripts", buf);
        ap_php_snprintf(buf, sizeof buf, "%u", removed);
        php_info_print_table_row(2, "Removed Scripts", buf);
    }
    php_info_print_table_end();
    display_ini_entries(zend_module);
}
