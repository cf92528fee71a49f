// A test-only PHP module: lets tests look at what the engine holds after the extension
// started (the Zend extension list, the compile hook, signal handlers), crash a request on
// purpose, hold the shared cache's lock, and start PHP with another PHP_VERSION to try the
// version check.
extern "C" {
#include "php.h"
#include "php_ini.h"
#include "SAPI.h"
#include "zend_constants.h"
#include "zend_extensions.h"
}

#include <csignal>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <sys/mman.h>

#ifndef MAP_FIXED_NOREPLACE
#define MAP_FIXED_NOREPLACE 0x100000
#endif
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "os/os.h"

#define QBT_EXPORT extern "C" __attribute__((visibility("default")))

// The symbol name of a code address, or its hex form when no library names it.
static std::string symbol_of(const void *p) {
    if (p == reinterpret_cast<void *>(SIG_DFL)) return "SIG_DFL";
    if (p == reinterpret_cast<void *>(SIG_IGN)) return "SIG_IGN";
    Dl_info info;
    if (!dladdr(p, &info)) return "unknown";
    if (info.dli_sname && info.dli_saddr == p) return info.dli_sname;
    // a hidden function: name the library it lies in
    if (info.dli_fname) {
        const char *base = strrchr(info.dli_fname, '/');
        return std::string("in ") + (base ? base + 1 : info.dli_fname);
    }
    char buf[32];
    snprintf(buf, sizeof buf, "%p", p);
    return buf;
}

static std::string handler_names() {
    static const int sigs[] = {SIGSEGV, SIGFPE, SIGILL, SIGABRT};
    std::string out;
    for (int s : sigs) {
        struct sigaction sa;
        sigaction(s, nullptr, &sa);
        if (!out.empty()) out += ",";
        out += symbol_of(reinterpret_cast<void *>(sa.sa_handler));
    }
    return out;
}

static std::string last_shutdown_handlers = "none";

// [name, has op_array handler] of every Zend extension, in list order.
PHP_FUNCTION(qbtest_zend_extensions) {
    array_init(return_value);
    for (zend_llist_element *e = zend_extensions.head; e; e = e->next) {
        zend_extension *ext = reinterpret_cast<zend_extension *>(e->data);
        zval *row;
        MAKE_STD_ZVAL(row);
        array_init(row);
        add_next_index_string(row, ext->name, 1);
        add_next_index_bool(row, ext->op_array_handler != nullptr);
        add_next_index_zval(return_value, row);
    }
}

PHP_FUNCTION(qbtest_compile_hook) {
    std::string name = symbol_of(reinterpret_cast<void *>(zend_compile_file));
    RETURN_STRINGL(name.c_str(), name.size(), 1);
}

PHP_FUNCTION(qbtest_signal_handlers) {
    std::string names = handler_names();
    RETURN_STRINGL(names.c_str(), names.size(), 1);
}

// The handlers as they stood when the previous request had shut down.
PHP_FUNCTION(qbtest_last_shutdown_handlers) {
    RETURN_STRINGL(last_shutdown_handlers.c_str(), last_shutdown_handlers.size(), 1);
}

PHP_FUNCTION(qbtest_crash) {
    volatile int *nowhere = nullptr;
    *nowhere = 1;
}

// qbtest_hold_lock(marker [, release [, mutex]]): takes the segment's mutex of this SAPI
// (the name `mutex` as the test has it from qb_shm_mutex_name, or else named after the
// SAPI as the extension names it) through the platform layer, so that it records this
// process as its holder, writes "held <pid>" to the file `marker`, and keeps it: for ever,
// as a worker stopped or killed inside the lock, or until the file `release` exists (at
// most 120 s), then lets it go and returns true. false (and a warning) when the mutex
// cannot be opened or taken within 10 s.
PHP_FUNCTION(qbtest_hold_lock) {
    char *marker, *release = nullptr, *given = nullptr;
    int marker_len, release_len = 0, given_len = 0;
    if (zend_parse_parameters(ZEND_NUM_ARGS() TSRMLS_CC, "s|ss", &marker, &marker_len, &release,
                              &release_len, &given, &given_len) == FAILURE)
        return;
    char name[300];
    snprintf(name, sizeof name, "/tmp/quillbramble.%s", sapi_module.name);
    for (char *c = name; *c; c++)
        if (*c == '/' || *c == ':' || *c == '\\') *c = '_';
    strncat(name, ".sem", sizeof name - strlen(name) - 1);
    if (given) snprintf(name, sizeof name, "%s", given);
    static qb_os_mutex mutex;
    char why[256] = "";
    if (!qb_os_mutex_open(&mutex, name, why, sizeof why)) {
        zend_error(E_WARNING, "qbtest_hold_lock(): %s", why);
        RETURN_FALSE;
    }
    int got = qb_os_mutex_lock(&mutex, 10000);
    if (got != QB_OS_LOCK_TAKEN && got != QB_OS_LOCK_ABANDONED) {
        zend_error(E_WARNING, "qbtest_hold_lock(): cannot take the mutex %s (%d)", name, got);
        qb_os_mutex_close(&mutex);
        RETURN_FALSE;
    }
    if (FILE *f = fopen(marker, "w")) {
        fprintf(f, "held %u", (unsigned)getpid());
        fclose(f);
    }
    struct stat st;
    for (int i = 0; !release || (i < 1200 && stat(release, &st) != 0); i++) usleep(100000);
    qb_os_mutex_unlock(&mutex);
    qb_os_mutex_close(&mutex);
    RETURN_TRUE;
}

static const zend_function_entry qbtest_functions[] = {
    PHP_FE(qbtest_hold_lock, nullptr)
    PHP_FE(qbtest_zend_extensions, nullptr)
    PHP_FE(qbtest_compile_hook, nullptr)
    PHP_FE(qbtest_signal_handlers, nullptr)
    PHP_FE(qbtest_last_shutdown_handlers, nullptr)
    PHP_FE(qbtest_crash, nullptr)
    PHP_FE_END
};

// QBTEST_RESERVE in the environment ("0xADDR+0xSIZE", several separated by commas) maps
// those ranges while the library loads, before any module starts: a process made to have
// its own memory where another process put the shared segment.
__attribute__((constructor)) static void qbtest_reserve_from_environment() {
    const char *spec = getenv("QBTEST_RESERVE");
    while (spec && *spec) {
        char *end = nullptr;
        uintptr_t at = strtoul(spec, &end, 0);
        size_t size = end && *end == '+' ? strtoul(end + 1, &end, 0) : 0x10000;
        void *want = reinterpret_cast<void *>(at);
        void *got = mmap(want, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
        if (got != want) fprintf(stderr, "qbtest: cannot reserve 0x%08lx+0x%lx\n", (unsigned long)at, (unsigned long)size);
        spec = end && *end == ',' ? end + 1 : nullptr;
    }
}

// qbtest.php_version in php.ini replaces PHP_VERSION before later modules start.
static PHP_MINIT_FUNCTION(qbtest) {
    char *version = nullptr;
    if (cfg_get_string(const_cast<char *>("qbtest.php_version"), &version) == SUCCESS && version) {
        zend_constant *c;
        if (zend_hash_find(EG(zend_constants), "PHP_VERSION", sizeof("PHP_VERSION"),
                           reinterpret_cast<void **>(&c)) == SUCCESS) {
            // the old text may be a literal of PHP's: it is left alone
            Z_STRVAL(c->value) = zend_strndup(version, strlen(version));
            Z_STRLEN(c->value) = strlen(version);
        }
    }
    return SUCCESS;
}

// Listed before Quillbramble, this module shuts its requests down after it.
static PHP_RSHUTDOWN_FUNCTION(qbtest) {
    last_shutdown_handlers = handler_names();
    return SUCCESS;
}

static zend_module_entry qbtest_module_entry = {
    STANDARD_MODULE_HEADER, "qbtest", qbtest_functions, PHP_MINIT(qbtest), nullptr, nullptr,
    PHP_RSHUTDOWN(qbtest), nullptr, "1", STANDARD_MODULE_PROPERTIES};

QBT_EXPORT zend_module_entry *get_module() { return &qbtest_module_entry; }
