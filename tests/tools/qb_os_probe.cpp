// One action of the platform layer per run, for tests that need processes of their own:
// it prints what happened on stdout, one line per step, and where the test must decide
// when it goes on, it waits for SIGUSR1 (or for SIGKILL).
//
//   create NAME SIZE BASE TEXT MODE   create the segment at BASE ("default" or hex), write
//                                     TEXT, publish; MODE "draft" waits for SIGUSR1 before
//                                     writing and publishing. Then waits for SIGUSR1, prints
//                                     the reply an attacher wrote, closes.
//   attach NAME REPLY MODE            attach, move to the base the creator wrote, print the
//                                     text, write REPLY ("-": none); MODE "hold" keeps it
//                                     until SIGUSR1, "once" closes at once.
//   mutex NAME MODE [MS]              open and lock the mutex, waiting at most MS
//                                     milliseconds (default 30000); "hold" keeps it until
//                                     SIGUSR1, "once" unlocks at once.
//   count MUTEX SEGMENT N             after SIGUSR1: create-or-open MUTEX, then N times
//                                     increment the counter of SEGMENT under it.
//   lock FILE OFFSET LENGTH KIND WAIT MODE
//                                     lock a byte range (KIND shared|exclusive, WAIT
//                                     wait|nowait); MODE "once" exits, "unlock" / "close"
//                                     release that way on SIGUSR1 and exit on the next.
//   maps [engine]                     print /proc/self/maps, after starting the embedded
//                                     engine if asked.
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sched.h>
#include <string>

#include "engine.h"
#include "os/os.h"

namespace {

// What the probes keep at the start of a segment.
struct ProbeHeader {
    uint32_t magic;        // kProbeMagic once published
    uint32_t base;         // where the creator mapped it, as the cache keeps its base
    uint32_t size;
    uint32_t counter;      // incremented by "count" under the mutex
    char text[64];         // the creator's text
    char reply[64];        // an attacher's answer
};
const uint32_t kProbeMagic = 0x51425052;

sigset_t go_set;

void say(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void say(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vprintf(fmt, ap);
    va_end(ap);
    putchar('\n');
    fflush(stdout);
}

void wait_go() {
    int sig = 0;
    sigwait(&go_set, &sig);
}

bool all_zero(const void *p, size_t n) {
    const unsigned char *b = static_cast<const unsigned char *>(p);
    for (size_t i = 0; i < n; i++)
        if (b[i]) return false;
    return true;
}

uintptr_t parse_base(const char *s) {
    if (strcmp(s, "default") == 0) return qb_os_shm_default_base();
    return (uintptr_t)strtoul(s, nullptr, 0);
}

int do_create(char **a) {
    const char *name = a[0], *text = a[3], *mode = a[4];
    uint32_t size = (uint32_t)strtoul(a[1], nullptr, 0);
    uintptr_t base = parse_base(a[2]);
    qb_os_shm shm;
    char why[512] = "";
    if (!qb_os_shm_create(&shm, name, size, base, why, sizeof why)) {
        say("create-failed %s", why);
        return 1;
    }
    ProbeHeader *h = static_cast<ProbeHeader *>(shm.addr);
    // a segment made afresh holds nothing of an earlier one
    say("created 0x%08lx fresh=%d", (unsigned long)(uintptr_t)shm.addr, all_zero(shm.addr, shm.size));
    if (strcmp(mode, "draft") == 0) {
        snprintf(h->text, sizeof h->text, "draft");
        say("unpublished");
        wait_go();
    }
    h->base = (uint32_t)(uintptr_t)shm.addr;
    h->size = shm.size;
    snprintf(h->text, sizeof h->text, "%s", text);
    h->magic = kProbeMagic;
    qb_os_shm_publish(&shm);
    say("published");
    wait_go();
    say("reply %s", h->reply[0] ? h->reply : "-");
    qb_os_shm_close(&shm);
    say("closed");
    return 0;
}

int do_attach(char **a) {
    const char *name = a[0], *reply = a[1], *mode = a[2];
    qb_os_shm shm;
    char why[512] = "";
    say("attaching");
    if (!qb_os_shm_attach(&shm, name, why, sizeof why)) {
        say("attach-failed %s", why);
        return 1;
    }
    ProbeHeader *h = static_cast<ProbeHeader *>(shm.addr);
    if (h->magic != kProbeMagic) {
        say("attach-unpublished text=%s", h->text);
        return 1;
    }
    if (!qb_os_shm_remap(&shm, h->base, why, sizeof why)) {
        say("remap-failed %s", why);
        return 1;
    }
    h = static_cast<ProbeHeader *>(shm.addr);
    say("attached 0x%08lx size=%u text=%s", (unsigned long)(uintptr_t)shm.addr, shm.size, h->text);
    if (strcmp(reply, "-") != 0) snprintf(h->reply, sizeof h->reply, "%s", reply);
    if (strcmp(mode, "hold") == 0) {
        say("holding");
        wait_go();
    }
    qb_os_shm_close(&shm);
    say("closed");
    return 0;
}

const char *lock_word(int r) {
    return r == QB_OS_LOCK_TAKEN       ? "taken"
           : r == QB_OS_LOCK_ABANDONED ? "abandoned"
           : r == QB_OS_LOCK_TIMED_OUT ? "timed-out"
                                       : "failed";
}

int do_mutex(char **a) {
    qb_os_mutex m;
    char why[512] = "";
    if (!qb_os_mutex_open(&m, a[0], why, sizeof why)) {
        say("open-failed %s", why);
        return 1;
    }
    say("waiting");
    uint32_t ms = a[2] ? (uint32_t)strtoul(a[2], nullptr, 0) : 30000;
    int r = qb_os_mutex_lock(&m, ms);
    // who holds it: another process after a wait that timed out, this one once taken
    if (r == QB_OS_LOCK_TIMED_OUT) say("holder %u", (unsigned)qb_os_mutex_holder(&m));
    say("locked %s", lock_word(r));
    if (r == QB_OS_LOCK_FAILED || r == QB_OS_LOCK_TIMED_OUT) return 1;
    if (strcmp(a[1], "hold") == 0) {
        say("holder %u", (unsigned)qb_os_mutex_holder(&m));
        wait_go();
    }
    say("unlocked %d", qb_os_mutex_unlock(&m));
    qb_os_mutex_close(&m);
    return 0;
}

int do_count(char **a) {
    const char *mutex_name = a[0], *seg_name = a[1];
    long n = strtol(a[2], nullptr, 0);
    qb_os_shm shm;
    char why[512] = "";
    if (!qb_os_shm_attach(&shm, seg_name, why, sizeof why)) {
        say("attach-failed %s", why);
        return 1;
    }
    volatile uint32_t *counter = &static_cast<ProbeHeader *>(shm.addr)->counter;
    say("ready");
    wait_go();
    // every counting process creates the mutex at once: they must all end up with one
    qb_os_mutex m;
    if (!qb_os_mutex_create(&m, mutex_name, why, sizeof why)) {
        say("create-failed %s", why);
        return 1;
    }
    long failed = 0;
    for (long i = 0; i < n; i++) {
        if (qb_os_mutex_lock(&m, 30000) != QB_OS_LOCK_TAKEN) failed++;
        // a read, a pause and a write: without mutual exclusion updates get lost
        uint32_t v = *counter;
        if (i % 64 == 0) sched_yield();
        *counter = v + 1;
        qb_os_mutex_unlock(&m);
    }
    say("counted failed=%ld", failed);
    qb_os_mutex_close(&m);
    qb_os_shm_close(&shm);
    return 0;
}

int do_lock(char **a) {
    const char *path = a[0], *mode = a[5];
    uint32_t off = (uint32_t)strtoul(a[1], nullptr, 0), len = (uint32_t)strtoul(a[2], nullptr, 0);
    int kind = strcmp(a[3], "exclusive") == 0 ? QB_OS_LOCK_EXCLUSIVE : QB_OS_LOCK_SHARED;
    int wait = strcmp(a[4], "wait") == 0;
    int fd = qb_os_open(path, QB_OS_O_READ | QB_OS_O_WRITE, 0);
    if (fd < 0) {
        say("open-failed %d", qb_os_last_error());
        return 1;
    }
    if (!qb_os_lock_range(fd, off, len, kind, wait)) {
        say("refused %d", qb_os_last_error());
        return 0;
    }
    say("granted");
    if (strcmp(mode, "once") == 0) return 0;
    wait_go();
    int ok = strcmp(mode, "close") == 0 ? qb_os_close(fd) : qb_os_unlock_range(fd, off, len);
    say("released %d", ok);
    wait_go();
    return 0;
}

int do_maps(int argc, char **a) {
    if (argc > 0 && strcmp(a[0], "engine") == 0) {
        if (!qbt::engine_start()) {
            say("engine-failed");
            return 1;
        }
        std::string out = qbt::run_source("<?php $a = array(); for ($i = 0; $i < 1000; $i++) "
                                          "$a[] = str_repeat('x', $i); echo count($a);");
        if (out != "1000") {
            say("engine-run-failed %s", out.c_str());
            return 1;
        }
    }
    std::ifstream f("/proc/self/maps");
    std::cout << f.rdbuf();
    std::cout.flush();
    return 0;
}

struct Command {
    const char *name;
    int args;
    int (*run)(char **a);
};
const Command kCommands[] = {
    {"create", 5, do_create}, {"attach", 3, do_attach}, {"mutex", 2, do_mutex},
    {"count", 3, do_count},   {"lock", 6, do_lock},
};

}  // namespace

int main(int argc, char **argv) {
    // SIGUSR1 is only ever taken by sigwait, never delivered to a handler.
    sigemptyset(&go_set);
    sigaddset(&go_set, SIGUSR1);
    sigprocmask(SIG_BLOCK, &go_set, nullptr);
    if (argc < 2) {
        fprintf(stderr, "usage: qb_os_probe COMMAND ARGS...\n");
        return 2;
    }
    if (strcmp(argv[1], "maps") == 0) return do_maps(argc - 2, argv + 2);
    for (const Command &c : kCommands) {
        if (strcmp(argv[1], c.name) != 0) continue;
        // the mutex's bound may follow its two arguments
        if (argc - 2 != c.args && !(c.run == do_mutex && argc - 2 == c.args + 1)) {
            fprintf(stderr, "%s takes %d arguments\n", c.name, c.args);
            return 2;
        }
        return c.run(argv + 2);
    }
    fprintf(stderr, "unknown command %s\n", argv[1]);
    return 2;
}
