// The crash report: when PHP dies of a fatal signal during a request, say on standard
// error which process died, when its request began and, if PHP was executing, where;
// quarantine the cached script whose code was running (its entry marked bad, so that the
// next lookup drops it and compiles the script again, and its cache file removed, so that
// neither another worker nor a restart runs it once more); give back the use counts of
// the cached scripts that the request held, so that a dead process does not pin entries
// in the segment for ever; then let the signal take its course as it would have without
// us.
//
// The handler is installed by the first request's start-up for SIGSEGV, SIGFPE, SIGILL and
// SIGABRT (SIGABRT is 22 on Windows and 6 on Linux: we always use the platform's
// constant), and stays until module shutdown; outside a request it reports nothing. It
// puts the earlier handlers back before doing anything that could fault again, so that a
// second fault inside the report goes to them (or to the default action) instead of
// looping through here.
#include <signal.h>
#include <stdio.h>
#include <time.h>

#include <string.h>

#include "cache/cache.h"
#include "cache/disk.h"
#include "log/log.h"
#include "os/os.h"
#include "quillbramble.h"
#include "settings.h"

// A kept handler that is this one (a request start-up that ran twice without a shutdown
// between) or that signal() could not report (SIG_ERR) becomes the default action: either
// would bring the signal straight back here or install nothing.
static void qb_restore_handler(int sig, qb_signal_handler kept) {
    if (kept == qb_crash_handler || kept == SIG_ERR) kept = SIG_DFL;
    signal(sig, kept);
}

// Appends `text` to the line being put together in `buf` (of `room` bytes, cut there).
static size_t qb_append(char *buf, size_t at, size_t room, const char *text) {
    size_t n = strlen(text);
    if (n > room - 1 - at) n = room - 1 - at;
    memcpy(buf + at, text, n);
    buf[at + n] = 0;
    return at + n;
}

// The entry of a cached script whose instructions the executor was running: one of the
// request's uses (which keep it alive), found by where its code lies, for a script runs
// in place in its image. Nothing here may wait or allocate: it runs inside the handler, so
// the entry is only marked (one atomic write) and its file unlinked, and the report says
// so with one write.
static void qb_quarantine_running(const zend_op_array *active) {
    if (!active || !active->opcodes) return;
    const char *code = (const char *)active->opcodes;
    for (qb_used_entry *n = qb_globals.used_entries; n; n = n->next) {
        qb_entry *e = n->entry;
        if (!e || code < (const char *)e || (uint32_t)(code - (const char *)e) >= e->size) continue;
        qb_cache_mark_bad(e);
        char path[260];
        if (!shm_only && qb_disk_known_path(path, QB_DISK_PREFIX, e->realfilename)) qb_os_unlink(path);
        char line[400], pid[12];
        char *p = pid + sizeof pid - 1;
        *p = 0;
        for (unsigned v = (unsigned)qb_os_pid(); p == pid + sizeof pid - 1 || v; v /= 10) *--p = (char)('0' + v % 10);
        size_t at = qb_append(line, 0, sizeof line, "QUILLBRAMBLE(");
        at = qb_append(line, at, sizeof line, p);
        at = qb_append(line, at, sizeof line, "): dropped from the cache after the crash: \"");
        at = qb_append(line, at, sizeof line, e->realfilename);
        at = qb_append(line, at, sizeof line, "\"\n");
        qb_os_write(2, line, (uint32_t)at);
        return;
    }
}

void qb_crash_handler(int sig) {
    fflush(stdout);
    fflush(stderr);

    qb_restore_handler(SIGSEGV, qb_globals.saved_sigsegv);
    qb_restore_handler(SIGFPE, qb_globals.saved_sigfpe);
    qb_restore_handler(SIGILL, qb_globals.saved_sigill);
    qb_restore_handler(SIGABRT, qb_globals.saved_sigabrt);
    // Between two requests the handler stays in place but has nothing to report.
    if (!qb_globals.in_request) {
        raise(sig);
        return;
    }

    // Before the uses go back: ours keep the entry from being freed meanwhile.
    qb_quarantine_running(EG(active_op_array));
    qb_release_used_entries();

    // asctime's text ends with a line break, so the report's closing bracket opens the
    // second line; that is the report's known shape.
    time_t start = (time_t)qb_globals.req_start;
    struct tm *tm = localtime(&start);
    const char *when = tm ? asctime(tm) : nullptr;
    if (!when) when = "?\n";
    int pid = (int)qb_os_pid();

    zend_op_array *active = EG(active_op_array);
    if (active) {
        uint line = zend_get_executed_lineno();
        const char *file = zend_get_executed_filename();
        const char *function = get_active_function_name();
        // The executor's current instruction, counted from the op_array's first one. The
        // pointer can be missing between two calls of the executor: then the report says 0.
        long opline = 0;
        if (EG(opline_ptr) && *EG(opline_ptr)) opline = (long)(*EG(opline_ptr) - active->opcodes);
        fprintf(stderr, "[%s] [notice] QUILLBRAMBLE(%d): PHP crashed on opline %ld of %s() at %s:%u\n\n",
                when, pid, opline, function ? function : "(null)", file ? file : "(null)", line);
    } else {
        fprintf(stderr, "[%s] [notice] QUILLBRAMBLE(%d): PHP crashed\n\n", when, pid);
    }
    fflush(stderr);

    raise(sig);
}
