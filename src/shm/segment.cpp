// The shared segment and its lock: one named mapping that every process of a SAPI maps
// at the creator's address, so that the absolute pointers kept inside it hold in all of
// them, and one named mutex that serialises every look at its contents.
//
// The creator lays the segment out while it holds the platform's creation guard and
// gives the guard up only when the real root is in place (qb_shm_set_root): an attaching
// process waits on the guard and therefore never sees the provisional root. A segment of
// our name that exists but cannot be attached here (its base is taken in this process,
// its mutex is gone) is never laid out again while others use it: the platform refuses to
// create over a live segment.
//
// Every name carries the effective user, so that each user's processes have a segment of
// their own; the platform checks whose each object is, and an object of somebody else, a
// guard held past its bound or a system without room is said once and leaves this
// process without the cache (*refused): nothing a moment later would change.
//
// The lock word inside the segment is not the lock (the named mutex is); it carries the
// mark that a process left the segment unsound, which every later lock checks.
//
// No wait for the lock is unbounded: after quillbramble.lock_timeout milliseconds the
// lock is refused, as it is for an unsound segment, and the request goes on without the
// cache (qb_globals.without_cache: no second wait in that request). The process says once,
// in PHP's log, which process held it; while that process still holds it, later requests
// only try the lock instead of waiting for it again, so a stopped holder costs each of
// them a look at one word, and the first lock taken ends the episode.
#include <stdio.h>
#include <string.h>

extern "C" {
#include "php.h"
}

#include "log/log.h"
#include "os/os.h"
#include "settings.h"
#include "shm/shm.h"

#define QB_SHM_KEY_PREFIX "/tmp/quillbramble"
// A value no pointer-free lock word ever holds: "QBXX".
#define QB_SHM_POISON 0x58584251u

// This process's view and mutex; one segment per process.
static qb_os_shm shm_view = {nullptr, 0, -1, -1, {0}, {0}};
static qb_os_mutex shm_mutex = {nullptr, -1, {0}, nullptr, nullptr};
static int shm_mutex_open;
static qb_shm_root_check_fn root_check;
static int poison_reported;
// A holder kept the lock past the bound, and which process it said it was.
static int lock_stuck;
static uint32_t lock_stuck_holder;

static char *align8(char *p) {
    return reinterpret_cast<char *>(((reinterpret_cast<uintptr_t>(p) - 1) & ~uintptr_t(7)) + 8);
}

// ---- names -----------------------------------------------------------------------------

void qb_shm_key(char *key, size_t keylen, const char *sapi_name) {
    ap_php_snprintf(key, keylen, "%s.%s", QB_SHM_KEY_PREFIX, sapi_name ? sapi_name : "");
}

// Kernel object names cannot hold path separators on either platform.
static void replace_separators(char *s) {
    for (; *s; s++)
        if (*s == '/' || *s == ':' || *s == '\\') *s = '_';
}

// The key with its separators replaced, cut so that "." + the user + `suffix` still fit
// within QB_SHM_NAME_MAX characters: the user is never cut off, so that no two users'
// names can meet however long the SAPI's name is.
static void user_name(char *out, size_t outlen, const char *key, const char *suffix) {
    if (outlen == 0) return;
    char user[QB_SHM_USER_TAG_SIZE];
    if (!qb_os_user_tag(user, sizeof user)) snprintf(user, sizeof user, "unknown-user");
    size_t tail = 1 + strlen(user) + strlen(suffix);
    size_t room = QB_SHM_NAME_MAX + 1 < outlen ? QB_SHM_NAME_MAX + 1 : outlen;
    size_t keep = room > tail + 1 ? room - 1 - tail : 0;
    snprintf(out, outlen, "%.*s.%s%s", (int)keep, key, user, suffix);
    replace_separators(out);
}

void qb_shm_mapping_name(char *out, size_t outlen, const char *key) {
    user_name(out, outlen, key, "");
}

void qb_shm_mutex_name(char *out, const char *key) {
    user_name(out, QB_SHM_MUTEX_NAME_SIZE, key, ".sem");
}

// ---- layout ----------------------------------------------------------------------------

qb_segment *qb_shm_layout(void *mem, uint32_t size) {
    qb_segment *seg = static_cast<qb_segment *>(mem);
    char *base = static_cast<char *>(mem);
    seg->base = base;
    seg->size = size;
    seg->start = base + sizeof(qb_segment);
    seg->lock = align8(seg->start);
    seg->start = align8(static_cast<char *>(seg->lock) + 4);
    *static_cast<uint32_t *>(seg->lock) = 0;
    seg->available = static_cast<uint32_t>(base + size - seg->start);
    seg->root = base;   // provisional, until the owner of the root sets it
    seg->layout = QB_SHM_LAYOUT;
    *qb_shm_reserved_word(seg) = size;
    qb_free_node *all = reinterpret_cast<qb_free_node *>(seg->start);
    all->head.size = seg->available;
    all->head.tag = QB_FREE_TAG(1);
    all->left = all->right = nullptr;
    seg->free_tree = all;
    return seg;
}

// ---- reserving pages -------------------------------------------------------------------
//
// Only this process's own view can reserve (the platform works on its handle of the
// mapping); a segment in plain memory is all there from the start.
int qb_shm_reserve(qb_segment *seg, uint32_t end) {
    uint32_t have = qb_shm_reserved(seg);
    if (end <= have) return 1;
    if (shm_view.addr != seg || end > seg->size) return 0;
    // Whole chunks, so that a steady stream of allocations reserves once per chunk; when
    // the system has no chunk left, the pages this allocation needs may still be there.
    uint64_t chunk = QB_SHM_RESERVE_CHUNK, page = 4096;
    uint64_t tries[2] = {(uint64_t(end) + chunk - 1) / chunk * chunk, (uint64_t(end) + page - 1) / page * page};
    char why[256];
    for (uint64_t want : tries) {
        if (want > seg->size) want = seg->size;
        if (qb_os_shm_reserve(&shm_view, have, uint32_t(want) - have, why, sizeof why)) {
            *qb_shm_reserved_word(seg) = uint32_t(want);
            return 1;
        }
    }
    qb_debug_printf("QUILLBRAMBLE can't reserve shared memory: %s\n", why);
    return 0;
}

// ---- creating and attaching ------------------------------------------------------------
//
// Both work on a view and a mutex of their own and make them the process's only when
// they succeed, so that a failed attempt leaves a segment already in use untouched.

// Tries the configured base, or each candidate in turn; `why` keeps every refusal, so
// that a creator that found no room says where it looked. `no_base` tells whether every
// attempt failed only because its base was taken here; `final` whether one was refused for
// good (an object of somebody else, no room, a guard held too long), which ends the tries
// with that reason alone. Any other failure (a live holder of the name on its way out,
// say) is passing, and start-up tries again.
static int map_new(qb_os_shm *view, const char *name, uint32_t size, uintptr_t base, char *why,
                   size_t whylen, int *no_base, int *final) {
    const uintptr_t *bases = &base;
    int count = 1;
    if (base == 0) count = qb_os_shm_candidate_bases(&bases);
    size_t used = 0;
    why[0] = '\0';
    *no_base = 1;
    *final = 0;
    for (int i = 0; i < count; i++) {
        char one[512];
        if (qb_os_shm_create(view, name, size, bases[i], one, sizeof one)) return 1;
        int failure = qb_os_shm_last_failure();
        if (failure == QB_OS_SHM_REFUSED) {
            snprintf(why, whylen, "%s", one);
            *final = 1;
            return 0;
        }
        if (failure != QB_OS_SHM_AT_BASE) *no_base = 0;
        if (used < whylen)
            used += snprintf(why + used, whylen - used, "%s%s", used ? "; " : "", one);
    }
    return 0;
}

static void say_without(const char *verb, const char *why) {
    qb_error_printf("Quillbramble: cannot %s the shared cache: %s; this process runs without it\n",
                    verb, why);
}

// After a failed creation: is there a live segment of that name (a creator that won the
// race, a holder on its way out), or was it this process that had no room?
static int segment_exists(const char *name) {
    qb_os_shm probe;
    if (!qb_os_shm_attach(&probe, name, nullptr, 0)) return 0;
    qb_os_shm_close(&probe);
    return 1;
}

qb_segment *qb_shm_create(uint32_t size, const char *key, uintptr_t base, int *refused) {
    if (refused) *refused = 0;
    if (size == 0) size = QB_SHM_DEFAULT_SIZE;
    if (size < QB_SHM_HEADER_SIZE + QB_FREE_MIN) return nullptr;
    char name[QB_SHM_KEY_SIZE], mname[QB_SHM_MUTEX_NAME_SIZE], why[1024];
    qb_shm_mapping_name(name, sizeof name, key);
    qb_shm_mutex_name(mname, key);
    qb_os_shm view;
    int no_base = 0, final = 0;
    if (!map_new(&view, name, size, base, why, sizeof why, &no_base, &final)) {
        if (final || (no_base && !segment_exists(name))) {
            say_without("create", why);
            if (refused) *refused = 1;
            return nullptr;
        }
        qb_debug_printf("QUILLBRAMBLE can't create shared memory: %s\n", why);
        return nullptr;
    }
    // Only the first chunk is reserved now, the header and the first blocks; the allocator
    // reserves the rest as it hands it out.
    uint32_t first = size < QB_SHM_RESERVE_CHUNK ? size : QB_SHM_RESERVE_CHUNK;
    if (!qb_os_shm_reserve(&view, 0, first, why, sizeof why)) {
        // The system has no room for even the first pages (a full /dev/shm): waiting a
        // moment would not help, and this process runs without the cache.
        qb_os_shm_close(&view);
        say_without("create", why);
        if (refused) *refused = 1;
        return nullptr;
    }
    qb_segment *seg = qb_shm_layout(view.addr, size);
    *qb_shm_reserved_word(seg) = first;
    // Still under the guard, and nobody holds the segment: a mutex of that name is one left
    // by processes that were killed (perhaps while they held it), and the new segment gets
    // a fresh one. One of somebody else cannot be removed, and is refused below.
    qb_os_mutex_unlink(mname);
    qb_os_mutex mutex;
    if (!qb_os_mutex_create(&mutex, mname, why, sizeof why)) {
        qb_os_shm_close(&view);
        say_without("create", why);
        if (refused) *refused = 1;
        return nullptr;
    }
    qb_os_shm_keep_with(&view, mname);
    if (shm_mutex_open) qb_os_mutex_close(&shm_mutex);
    shm_view = view;
    shm_mutex = mutex;
    shm_mutex_open = 1;
    poison_reported = 0;
    return seg;
}

// Gives up a view that could not be used, so that a creator after us can tell a segment
// left behind by the dead from a live one.
static void *attach_fails(qb_os_shm *view, const char *name, const char *why) {
    if (why && why[0]) qb_debug_printf("QUILLBRAMBLE can't attach shared memory %s: %s\n", name, why);
    qb_os_shm_close(view);
    return nullptr;
}

void *qb_shm_attach(const char *key, int *refused) {
    if (refused) *refused = 0;
    char name[QB_SHM_KEY_SIZE], mname[QB_SHM_MUTEX_NAME_SIZE], why[512] = "";
    qb_shm_mapping_name(name, sizeof name, key);
    qb_shm_mutex_name(mname, key);
    qb_os_shm view;
    if (!qb_os_shm_attach(&view, name, why, sizeof why)) {
        // no segment of this name is the usual case for the first process: no message
        if (qb_os_shm_last_failure() != QB_OS_SHM_REFUSED) return nullptr;
        say_without("attach", why);
        if (refused) *refused = 1;
        return nullptr;
    }
    if (view.size < QB_SHM_HEADER_SIZE + QB_FREE_MIN) return attach_fails(&view, name, "segment too small");
    uint32_t layout = static_cast<qb_segment *>(view.addr)->layout;
    if (layout != QB_SHM_LAYOUT) {
        // Another build lays blocks and header out otherwise: following its words would
        // tear its segment, and laying ours over it would tear it for its processes.
        qb_error_printf("Quillbramble: cannot attach the shared cache: it was made by a build "
                        "with another segment layout (0x%08x, here 0x%08x); this process runs "
                        "without it\n", (unsigned)layout, (unsigned)QB_SHM_LAYOUT);
        if (refused) *refused = 1;
        return attach_fails(&view, name, "");
    }
    char *base = static_cast<qb_segment *>(view.addr)->base;
    if (static_cast<char *>(view.addr) != base &&
        !qb_os_shm_remap(&view, reinterpret_cast<uintptr_t>(base), why, sizeof why)) {
        // Our own memory is where the others have the segment: it stays theirs, and this
        // process goes on without it. The platform's reason reads "cannot map N bytes at
        // ADDRESS: what is there".
        const char *what = strstr(why, ": ");
        qb_error_printf("Quillbramble: cannot attach the shared cache: it is at 0x%08lx in the "
                        "other processes, and here %s; this process runs without it\n",
                        (unsigned long)reinterpret_cast<uintptr_t>(base), what ? what + 2 : why);
        if (refused) *refused = 1;
        return attach_fails(&view, name, "");
    }
    qb_segment *seg = reinterpret_cast<qb_segment *>(base);
    // The guard kept us out until the creator set the root; a root still pointing at the
    // segment itself means its creator died laying it out.
    char *root = static_cast<char *>(seg->root);
    if (root == base || root < seg->start || root >= base + seg->size)
        return attach_fails(&view, name, "the segment was never completed");
    qb_os_mutex mutex;
    int opened = qb_os_mutex_open(&mutex, mname, why, sizeof why);
#ifdef _WIN32
    // A name lives only while a handle does: the last holder of the mutex let go of it on
    // its way out after we had found the segment. Nobody holds that mutex now, so a new one
    // of the name (made only this user's, as every object) takes its place.
    if (!opened) opened = qb_os_mutex_create(&mutex, mname, why, sizeof why);
#endif
    if (!opened) {
        // The segment is live and held by us: its mutex does not come back a moment later.
        say_without("attach", why);
        if (refused) *refused = 1;
        return attach_fails(&view, name, "");
    }
    qb_os_shm_keep_with(&view, mname);
    if (shm_mutex_open) qb_os_mutex_close(&shm_mutex);
    shm_view = view;
    shm_mutex = mutex;
    shm_mutex_open = 1;
    poison_reported = 0;
    return root;
}

void qb_shm_set_root(qb_segment *seg, void *root) {
    seg->root = root;
    // Only now may others attach: they find the real root and nothing provisional.
    if (shm_view.guard >= 0 && shm_view.addr == seg) qb_os_shm_publish(&shm_view);
}

// The view goes before the mutex: a process that attaches meanwhile, and so finds the
// segment, still finds its mutex (on Windows a name lives only as long as a handle to it).
void qb_shm_destroy(qb_segment *seg) {
    if (!seg) return;
    if (shm_view.addr == seg) qb_os_shm_close(&shm_view);
    if (shm_mutex_open) qb_os_mutex_close(&shm_mutex);
    shm_mutex_open = 0;
}

// ---- the unsound mark ------------------------------------------------------------------

static volatile uint32_t *lock_word(const qb_segment *seg) {
    return reinterpret_cast<volatile uint32_t *>(
        align8(const_cast<char *>(reinterpret_cast<const char *>(seg)) + sizeof(qb_segment)));
}

int qb_shm_poisoned(const qb_segment *seg) { return seg && *lock_word(seg) == QB_SHM_POISON; }

void qb_shm_poison(qb_segment *seg) { *lock_word(seg) = QB_SHM_POISON; }

static void report_poison() {
    if (poison_reported) return;
    poison_reported = 1;
    qb_error_printf("Quillbramble: a process died while changing the shared cache and left it "
                    "damaged; the shared cache is switched off for every process until the "
                    "server restarts.\n");
}

void qb_shm_set_root_check(qb_shm_root_check_fn fn) { root_check = fn; }

int qb_shm_check_all(qb_segment *seg) {
    if (!qb_shm_check(seg)) return 0;
    // Before the root is set there is nothing of the owner's to check.
    if (!root_check || seg->root == seg->base) return 1;
    return root_check(seg, seg->root);
}

// ---- the lock --------------------------------------------------------------------------

// Said once for each holder that keeps the lock past the bound: in PHP's log during a
// request (the server's error log, where an operator looks), on standard error outside
// one, and in the debug log.
static void report_stuck(uint32_t holder) {
    char msg[256];
    if (holder)
        ap_php_snprintf(msg, sizeof msg, "Quillbramble: the shared cache's lock has been held by "
                        "process %u for more than %d ms; requests run without the cache while "
                        "it holds it", (unsigned)holder, (int)lock_timeout);
    else
        ap_php_snprintf(msg, sizeof msg, "Quillbramble: the shared cache's lock has been held by "
                        "an unknown process for more than %d ms; requests run without the "
                        "cache while it is held", (int)lock_timeout);
    qb_debug_printf("QUILLBRAMBLE %s (process %u)\n", msg + sizeof "Quillbramble:", (unsigned)qb_os_pid());
    if (qb_globals.in_request) {
        TSRMLS_FETCH();
        php_log_err(msg TSRMLS_CC);
    } else {
        qb_error_printf("%s\n", msg);
    }
}

// The lock's bounded wait. While the holder that outlasted a bound holds it still, the
// lock is only tried; once another holder has it (or it is free) the full bound applies
// again.
static int lock_mutex() {
    uint32_t wait = lock_timeout > 0 ? uint32_t(lock_timeout) : 2000u;
    if (lock_stuck && qb_os_mutex_holder(&shm_mutex) == lock_stuck_holder) wait = 0;
    int rc = qb_os_mutex_lock(&shm_mutex, wait);
    if (rc == QB_OS_LOCK_TIMED_OUT) {
        uint32_t holder = qb_os_mutex_holder(&shm_mutex);
        if (!lock_stuck || holder != lock_stuck_holder) report_stuck(holder);
        lock_stuck = 1;
        lock_stuck_holder = holder;
        if (qb_globals.in_request) qb_globals.without_cache = 1;
        return rc;
    }
    if (rc != QB_OS_LOCK_FAILED && lock_stuck) {
        qb_debug_printf("QUILLBRAMBLE the shared cache's lock is taken again (process %u)\n",
                        (unsigned)qb_os_pid());
        lock_stuck = 0;
    }
    return rc;
}

int qb_shm_lock(qb_segment *seg, int kind) {
    // Readers and writers alike take the one mutex exclusively.
    (void)kind;
    if (!seg) return 0;
    if (qb_shm_poisoned(seg)) {
        report_poison();
        return 0;
    }
    // this request gave up on the lock once: it does not wait a second time
    if (qb_globals.without_cache && qb_globals.in_request) return 0;
    int rc = shm_mutex_open ? lock_mutex() : QB_OS_LOCK_FAILED;
    if (rc == QB_OS_LOCK_TIMED_OUT) return 0;
    if (rc == QB_OS_LOCK_FAILED) {
        qb_error_printf("Quillbramble: Could not lock!\n");
        return 0;
    }
    if (rc == QB_OS_LOCK_ABANDONED && !qb_shm_poisoned(seg) && !qb_shm_check_all(seg)) {
        // The owner died in the middle of a change: nothing in the segment can be trusted,
        // and nothing can be repaired, since nobody knows what the change was.
        qb_shm_poison(seg);
    }
    if (qb_shm_poisoned(seg)) {
        qb_os_mutex_unlock(&shm_mutex);
        report_poison();
        return 0;
    }
    return 1;
}

int qb_shm_unlock(qb_segment *seg) {
    if (!seg || !shm_mutex_open || !qb_os_mutex_unlock(&shm_mutex)) {
        qb_error_printf("Quillbramble: Could not release lock!\n");
        return 0;
    }
    return 1;
}

// What the platform gives us, for the status report.
const char *qb_shm_type() {
#if defined(_WIN32)
    return "win32";
#else
    return "posix";
#endif
}

const char *qb_sem_type() {
#if defined(_WIN32)
    return "win32";
#else
    return "pthread";
#endif
}
