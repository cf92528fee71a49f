// The library's entry: the records through which PHP loads it (as a module, as a Zend
// extension, or both ways at once), its settings, start-up and shutdown of the module and
// of each request. Whichever way PHP loads it, it ends up registered both ways: the module
// gives the functions, settings and request hooks; the Zend extension record gives the
// op_array handler, which must run before any other optimizer's.
#include "quillbramble.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" {
#include "SAPI.h"
#include "ext/standard/info.h"
#include "php_logos.h"
#include "zend_constants.h"
#include "zend_ini.h"
}

#include "admin/admin.h"
#include "cache/disk.h"
#include "cache/filter.h"
#include "cache/interned.h"
#include "image/image.h"
#include "log/log.h"
#include "optimizer/optimizer.h"
#include "os/os.h"
#include "qb_layout.h"

// ---- process-wide state ---------------------------------------------------------------

static bool qb_zend_extension_mode;
static bool qb_crash_handler_installed;
static bool qb_module_started;
static zend_llist_element *qb_moved_element;
static startup_func_t qb_saved_startup;
zend_extension *qb_other_optimizer;

static int qb_module_startup(INIT_FUNC_ARGS);
static int qb_module_shutdown(SHUTDOWN_FUNC_ARGS);
static int qb_request_startup(INIT_FUNC_ARGS);
static int qb_request_shutdown(SHUTDOWN_FUNC_ARGS);

// ---- the module record ----------------------------------------------------------------

static const zend_function_entry qb_functions[] = {
    PHP_FE(quillbramble_caching, nullptr)
    PHP_FE(quillbramble_clear, nullptr)
    PHP_FE(quillbramble_clean, nullptr)
    PHP_FE(quillbramble_info, nullptr)
    PHP_FE(quillbramble_purge, nullptr)
    PHP_FE(quillbramble_cached_scripts, nullptr)
    PHP_FE(quillbramble_removed_scripts, nullptr)
    PHP_FE(quillbramble_check_mtime, nullptr)
    PHP_FE(quillbramble_optimizer, nullptr)
    PHP_FE(quillbramble_history, nullptr)
    PHP_FE(quillbramble_memory, nullptr)
    PHP_FE(quillbramble_drop_script, nullptr)
    PHP_FE_END
};

// The build id must be the one of the PHP we are built against, or PHP refuses the module:
// "API20100525,NTS,VC9" for the Windows build, "API20100525,NTS" on Linux.
zend_module_entry qb_module_entry = {
    sizeof(zend_module_entry), ZEND_MODULE_API_NO, 0, 0,
    nullptr, nullptr,
    QB_NAME,
    qb_functions,
    qb_module_startup, qb_module_shutdown, qb_request_startup, qb_request_shutdown,
    qb_info,
    QB_VERSION,
    0, nullptr, nullptr, nullptr, nullptr,
    0, 0, nullptr, 0,
    ZEND_MODULE_BUILD_ID,
};

QB_EXPORT zend_module_entry *get_module() { return &qb_module_entry; }

// ---- the Zend extension records -------------------------------------------------------

QB_EXPORT int quillbramble_zend_startup(zend_extension *extension);

#define QB_ZEND_EXTENSION_RECORD                                                            \
    {                                                                                       \
        const_cast<char *>(QB_NAME), const_cast<char *>(QB_VERSION),                       \
        const_cast<char *>(QB_NAME), const_cast<char *>("https://quillbramble.dev/"),      \
        const_cast<char *>("Copyright (c) 2026 The Quillbramble developers"),              \
        quillbramble_zend_startup, nullptr, nullptr, nullptr, nullptr,                     \
        qb_op_array_handler,                                                               \
        nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,                     \
        nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,                              \
        nullptr, -1,                                                                               \
    }

extern "C" {
QB_EXPORT_DATA zend_extension_version_info extension_version_info = {
    ZEND_EXTENSION_API_NO, const_cast<char *>(ZEND_EXTENSION_BUILD_ID)};
QB_EXPORT_DATA zend_extension zend_extension_entry = QB_ZEND_EXTENSION_RECORD;
}
// What the module puts into PHP's list when it was loaded only with extension=.
zend_extension zend_extension_entry_template = QB_ZEND_EXTENSION_RECORD;

// ---- Zend extension start-up ----------------------------------------------------------

static void qb_insert_at_head(zend_llist *list, zend_llist_element *element) {
    list->count++;
    element->prev = nullptr;
    element->next = list->head;
    if (list->head) list->head->prev = element;
    list->head = element;
    if (!list->tail) list->tail = element;
}

// A manager loads the optimizer proper during its own startup, so it is only found by
// name once every extension has started.
static void qb_silence_late_optimizer() {
    if (!qb_other_optimizer) return;
    qb_other_optimizer = zend_get_extension(const_cast<char *>("Zend Optimizer"));
    if (qb_other_optimizer) qb_other_optimizer->op_array_handler = nullptr;
}

// Runs in place of the startup of the last Zend extension in the list: by then every
// extension has started, and our element goes back in at the head of the list.
static int qb_deferred_startup(zend_extension *extension) {
    extension->startup = qb_saved_startup;
    int result = qb_saved_startup ? qb_saved_startup(extension) : SUCCESS;

    qb_insert_at_head(&zend_extensions, qb_moved_element);

    qb_silence_late_optimizer();
    return result;
}

static void qb_unlink_element(zend_llist *list, zend_llist_element *element) {
    if (element->prev)
        element->prev->next = element->next;
    else
        list->head = element->next;
    if (element->next)
        element->next->prev = element->prev;
    else
        list->tail = element->prev;
    list->count--;
}

QB_EXPORT int quillbramble_zend_startup(zend_extension *extension) {
    qb_zend_extension_mode = true;
    qb_moved_element = nullptr;
    qb_saved_startup = nullptr;

    if (!qb_module_started && zend_startup_module(&qb_module_entry) != SUCCESS) return -1;

    zend_llist *list = &zend_extensions;
    if (zend_llist_count(list) > 1) {
        // Taking an element out leaves its own next link alone, so the walk goes on.
        for (zend_llist_element *e = list->head; e; e = e->next) {
            zend_extension *ext = reinterpret_cast<zend_extension *>(e->data);
            if (strcmp(ext->name, QB_NAME) == 0) {
                if (qb_moved_element) {
                    zend_error(E_CORE_ERROR, "[%s] %s %s can not be loaded twice", QB_NAME,
                               QB_NAME, QB_VERSION);
                    exit(1);
                }
                if (e == list->tail) {
                    // Last of the list: no later startup can put us back in, but PHP starts
                    // the extensions in list order and we are the last to start, so the
                    // element can go to the head at once.
                    qb_unlink_element(list, e);
                    qb_insert_at_head(list, e);
                    qb_moved_element = e;
                    qb_silence_late_optimizer();
                    break;
                }
                zend_extension *last = reinterpret_cast<zend_extension *>(list->tail->data);
                qb_saved_startup = last->startup;
                last->startup = qb_deferred_startup;
                qb_unlink_element(list, e);
                qb_moved_element = e;
            } else if (strcmp(ext->name, "Zend Extension Manager") == 0 ||
                       strcmp(ext->name, "Zend Optimizer") == 0) {
                qb_other_optimizer = ext;
                ext->op_array_handler = nullptr;
            }
        }
    }

    php_register_info_logo(const_cast<char *>(QB_LOGO_TEXT_ID), "text/plain",
                           reinterpret_cast<const unsigned char *>(qb_logo_text),
                           sizeof qb_logo_text);
    php_register_info_logo(const_cast<char *>(QB_LOGO_GIF_ID), "image/gif", qb_logo_gif,
                           qb_logo_gif_size);
    return 0;
}

static void qb_register_as_zend_extension() {
    zend_extension copy = zend_extension_entry_template;
    copy.handle = nullptr;
    zend_llist_prepend_element(&zend_extensions, &copy);
}

// ---- module start-up and shutdown -----------------------------------------------------

static int qb_check_php_version(TSRMLS_D) {
    zval version;
    if (!zend_get_constant("PHP_VERSION", sizeof("PHP_VERSION") - 1, &version TSRMLS_CC)) {
        qb_error_printf("[%s] This build of \"%s\" was compiled for PHP version %s. Rebuild it "
                        "for your PHP version.\n",
                        QB_NAME, QB_NAME, QB_PHP_VERSION);
        return 0;
    }
    int ok = Z_TYPE(version) == IS_STRING && Z_STRLEN(version) == 5 &&
             memcmp(Z_STRVAL(version), QB_PHP_VERSION, 5) == 0;
    if (!ok) {
        convert_to_string(&version);
        qb_error_printf("[%s] This build of \"%s\" was compiled for PHP version %s. Rebuild it "
                        "for your PHP version (%s) or download precompiled binaries.\n",
                        QB_NAME, QB_NAME, QB_PHP_VERSION, Z_STRVAL(version));
    }
    zval_dtor(&version);
    return ok;
}

// A process that joins a running segment takes it as its creator sized it; when the
// setting asks for another size, it says which one is in force.
static void qb_say_segment_size() {
    if (!qb_instance || !qb_instance->segment || qb_instance->owner_pid == qb_os_pid()) return;
    uint32_t have = qb_instance->segment->size;
    uint64_t want = shm_size > 0 && shm_size < 4096 ? uint64_t(shm_size) << 20
                                                    : uint64_t(QB_SHM_DEFAULT_SIZE);
    if (want == have) return;
    qb_error_printf("Quillbramble: the shared cache in use is %u MiB (%u bytes), made by another "
                    "process; quillbramble.shm_size asks for %u MiB, which takes effect once every "
                    "process of the cache has ended\n",
                    (unsigned)(have >> 20), (unsigned)have, (unsigned)(want >> 20));
}

static int qb_module_startup(INIT_FUNC_ARGS) {
    if (!qb_check_php_version(TSRMLS_C)) return SUCCESS;

    qb_settings_register(module_number TSRMLS_CC);

    const int flags = CONST_CS | CONST_PERSISTENT;
    zend_register_string_constant(const_cast<char *>("QUILLBRAMBLE_VERSION"), sizeof("QUILLBRAMBLE_VERSION"),
                                  const_cast<char *>(QB_VERSION), flags, module_number TSRMLS_CC);
    static const struct { const char *name; long value; } placements[] = {
        {"QUILLBRAMBLE_SHM_AND_DISK", 0}, {"QUILLBRAMBLE_SHM", 1}, {"QUILLBRAMBLE_SHM_ONLY", 2},
        {"QUILLBRAMBLE_DISK_ONLY", 3},    {"QUILLBRAMBLE_NONE", 4},
    };
    for (const auto &p : placements)
        zend_register_long_constant(p.name, strlen(p.name) + 1, p.value, flags, module_number TSRMLS_CC);

    qb_disk_versions_init();

    qb_module_started = true;
    qb_debug_open();

    // Plain CGI and the command line run one script per process: a shared cache would
    // only cost them. The whole name is compared, so cgi-fcgi has the cache.
    if (type == MODULE_PERSISTENT && strcmp(sapi_module.name, "cgi") != 0 &&
        strcmp(sapi_module.name, "cli") != 0) {
        // The cache never stops PHP from starting: without it, this process compiles
        // every script itself, as without the extension. A refusal has said why already.
        int rc = qb_cache_init();
        if (rc != 0 && rc != QB_CACHE_REFUSED)
            qb_error_printf("Quillbramble: cannot create or attach the shared cache; this process "
                            "runs without it\n");
        if (rc == 0) {
            qb_say_segment_size();
            qb_compile_hook_install();
            if (!shm_only) qb_disk_startup();
        }
    }

    if (!qb_zend_extension_mode) qb_register_as_zend_extension();
    return SUCCESS;
}

static qb_signal_handler qb_unless_ours(qb_signal_handler h) {
    return h == qb_crash_handler ? SIG_DFL : h;
}

// Puts back the handlers the first request found, where ours still stand.
static void qb_remove_crash_handler() {
    if (!qb_crash_handler_installed) return;
    qb_crash_handler_installed = false;
    const struct { int sig; qb_signal_handler saved; } kept[] = {
        {SIGSEGV, qb_globals.saved_sigsegv}, {SIGFPE, qb_globals.saved_sigfpe},
        {SIGILL, qb_globals.saved_sigill}, {SIGABRT, qb_globals.saved_sigabrt},
    };
    for (const auto &k : kept) {
        qb_signal_handler now = signal(k.sig, qb_unless_ours(k.saved));
        if (now != qb_crash_handler) signal(k.sig, now);
    }
}

static int qb_module_shutdown(SHUTDOWN_FUNC_ARGS) {
    if (!qb_instance || !qb_module_started) return SUCCESS;
    qb_remove_crash_handler();
    // PHP's own range and functions first: the hook's restore is what they came back to
    qb_interned_shutdown(TSRMLS_C);
    qb_compile_hook_remove();
    qb_compile_shutdown();
    qb_cache_detach();
    qb_debug_close();
    qb_settings_unregister(module_number TSRMLS_CC);
    qb_zend_extension_mode = false;
    qb_module_started = false;
    return SUCCESS;
}

// ---- requests -------------------------------------------------------------------------

static int qb_request_startup(INIT_FUNC_ARGS) {
    qb_restore_request_reset();
    if (!qb_instance) return SUCCESS;
    // Some checks are made once per process: at its first request, and again in a forked
    // worker (a new process id), whose user may be another.
    static uint32_t checked_in;
    const uint32_t pid = qb_os_pid();
    const bool first = checked_in != pid;
    if (first) {
        checked_in = pid;
        if (qb_cache_follow_user()) {
            if (!qb_instance) return SUCCESS;
            qb_say_segment_size();
        }
    }
    // From here to the request's very end the segment's strings are PHP's interned ones.
    qb_interned_request_startup(TSRMLS_C);
    qb_globals.used_entries = nullptr;
    qb_globals.optimizing = 0;
    qb_globals.without_cache = 0;
    qb_globals.body_refcount = 1;
    qb_globals.req_start = static_cast<int32_t>(sapi_get_request_time(TSRMLS_C));
    qb_compile_request_startup();

    // The crash handler goes in at the first request and stays (eight system calls a
    // request saved); between requests it only hands the signal on. A handler somebody
    // put in its place since is left alone.
    if (!qb_crash_handler_installed) {
        qb_globals.saved_sigsegv = signal(SIGSEGV, qb_crash_handler);
        qb_globals.saved_sigfpe = signal(SIGFPE, qb_crash_handler);
        qb_globals.saved_sigill = signal(SIGILL, qb_crash_handler);
        qb_globals.saved_sigabrt = signal(SIGABRT, qb_crash_handler);
        qb_crash_handler_installed = true;
    }
    qb_globals.in_request = 1;

    // The disk cache's directory and its tree are checked once per process: the setting
    // cannot change, and a verdict stands until the process's user does, which only a
    // forked worker's can (a new process id).
    if (first && !shm_only) qb_disk_make_tree(false);
    return SUCCESS;
}

static int qb_request_shutdown(SHUTDOWN_FUNC_ARGS) {
    qb_restore_request_reset();
    if (!qb_instance) return SUCCESS;
    qb_globals.in_request = 0;
    qb_release_used_entries();
    return SUCCESS;
}

// ---- hooks that the cache and the optimizer fill --------------------------------------

// Every compile of a file passes through quillbramble_compile_file once the cache is up;
// the hook has a room of its own, src/cache/compile.cpp. PHP calls the op_array handler
// of the Zend extension record for every user function body it compiles; the optimizer
// has its room in src/optimizer/driver.cpp.
