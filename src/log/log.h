// The debug log shared by every process, messages to standard error, crash reports.
#pragma once

void qb_debug_open();
void qb_debug_close();
void qb_debug_printf(const char *format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;
void qb_error_printf(const char *format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;
void qb_crash_handler(int sig);
