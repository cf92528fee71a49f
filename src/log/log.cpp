// The debug log and messages to standard error.
//
// Every process of a server appends to the same log file, so each message is formatted
// first, then written and flushed while the process holds an exclusive byte-range lock on
// the file's first byte: one message is one write under the lock, and lines of different
// processes never interleave. Standard error is shared with PHP and the server, which take
// no such lock, so locking it would buy nothing; messages to it are written unlocked.
#include "log/log.h"

#include <stdarg.h>
#include <stdio.h>

extern "C" {
#include "php.h"
#include "snprintf.h"
}

#include "os/os.h"
#include "quillbramble.h"

// Formatted messages are cut to what fits here (511 characters and the terminator).
#define QB_LOG_BUFFER 512

static FILE *log_stream;   // the open log, or null before open / after close
static int log_fd = -1;    // its descriptor, on which the lock is taken

void qb_debug_open() {
    qb_debug_close();   // opened twice: the first stream is not leaked
    FILE *f = nullptr;
    // An unset or empty name, or one that cannot be opened, means standard error; no
    // message: there is nowhere better to say it.
    if (qb_globals.log_file && qb_globals.log_file[0]) f = fopen(qb_globals.log_file, "a");
    log_stream = f ? f : stderr;
    log_fd = fileno(log_stream);
}

void qb_debug_close() {
    if (!log_stream) return;
    fflush(log_stream);
    if (log_stream != stderr) fclose(log_stream);
    log_stream = nullptr;
    log_fd = -1;
}

void qb_debug_printf(const char *format, ...) {
    if (!(debug & 1)) return;
    if (!log_stream) return;
    char buf[QB_LOG_BUFFER];
    va_list ap;
    va_start(ap, format);
    ap_php_vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    if (log_stream == stderr) {
        fputs(buf, log_stream);
        fflush(log_stream);
        return;
    }
    // A lock that cannot be had (a file system without locks) does not cost the message:
    // it is written anyway, at the risk of interleaving.
    int locked = qb_os_lock_range(log_fd, 0, 1, QB_OS_LOCK_EXCLUSIVE, 1);
    fputs(buf, log_stream);
    fflush(log_stream);
    if (locked) qb_os_unlock_range(log_fd, 0, 1);
}

void qb_error_printf(const char *format, ...) {
    char buf[QB_LOG_BUFFER];
    va_list ap;
    va_start(ap, format);
    ap_php_vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    fputs(buf, stderr);
    fflush(stderr);
}
