// The platform layer: the few kernel services the cache needs, in one shape for both
// platforms. os_posix.cpp implements it for Linux, os_win32.cpp for Windows. Nothing
// outside src/os/ includes <windows.h> or POSIX headers for these jobs.
//
// Functions return 1 for success and 0 for failure unless they say otherwise; where a
// caller may want to say why something failed, the function fills a short text into the
// `why` buffer it is given (always terminated, may be null).
#pragma once

#include <stddef.h>
#include <stdint.h>

// ---------------------------------------------------------------------------------------
// Named shared segment
//
// One segment per name, shared by every process that opens that name, mapped at one
// address in all of them. It lives while some process has it open; once every holder has
// ended (however it ended) the next creator starts from a clean segment.
//
// Creating and attaching are serialised between processes by a guard that the creator
// keeps from qb_os_shm_create until qb_os_shm_publish, so that no process attaches to a
// segment whose contents its creator is still laying out. On Windows the guard is a mutex,
// which belongs to a thread: the thread that creates is the one that publishes. Nobody
// waits for the guard longer than QB_OS_GUARD_WAIT_MS: a guard held longer is refused.
//
// Every object of the segment (the mapping, its guard, a companion mutex) belongs to one
// user, and another local user may have planted any name first. So each one is checked
// after every create and open: on Linux a regular file owned by the effective user that
// nobody else may read or write, on Windows an object whose owner is the user's SID (made
// with a security descriptor that grants that user alone). Anything else is refused, and
// the reason names the object and its owner. On Windows the names go into the `Local\`
// namespace, or the one named by the environment variable QUILLBRAMBLE_SHM_NAMESPACE
// ("Global", say, for workers spread over sessions).

struct qb_os_shm {
    void *addr;         // where this process has the segment mapped; null when unmapped
    uint32_t size;      // bytes mapped
    intptr_t handle;    // the mapping object (fd / HANDLE)
    intptr_t guard;     // the creation guard while held, else -1
    char name[256];     // kernel object name as given
    char companion[256];   // a mutex that goes with the segment (qb_os_shm_keep_with), or ""
};

#define QB_OS_GUARD_WAIT_MS 2000

// The effective user as it goes into object names: "u" and the user id on Linux, the
// user's SID ("S-1-5-21-...") on Windows. 0 when the system will not tell.
int qb_os_user_tag(char *out, size_t outlen);

// Why the last qb_os_shm_create or qb_os_shm_attach of this process failed.
enum {
    QB_OS_SHM_AGAIN = 0,     // passing: a live holder on its way out, a racing creator
    QB_OS_SHM_ABSENT = 1,    // attach: there is no live segment of that name
    QB_OS_SHM_AT_BASE = 2,   // create: the base is taken in this process
    QB_OS_SHM_REFUSED = 3,   // for good: an object of someone else, no room, a guard held
                             // past the bound; trying again would not help
};
int qb_os_shm_last_failure();

// The addresses a creator tries for its segment, in order, when no base is configured:
// the first at which the whole segment maps in the creator is the segment's base. They
// are chosen from what real php-cgi processes leave free at start-up (docs/engine.md,
// "Shared segment base address", has the measurements). Returns how many; `*bases`
// points at the platform's static list.
int qb_os_shm_candidate_bases(const uintptr_t **bases);

// The first of them.
uintptr_t qb_os_shm_default_base();

// What a base must be a multiple of: 64 KiB on Windows (MapViewOfFileEx wants its
// allocation granularity), the page size on Linux.
uintptr_t qb_os_shm_base_granularity();

// Creates the segment `name` of `size` bytes and maps it at `base` (0: the platform's
// choice), without reserving its pages (qb_os_shm_reserve). Fails, without touching it,
// when a segment of that name is still held by a live process or belongs to somebody
// else. A segment of ours left behind by holders that all died is discarded and made
// again. On success the creation guard stays held until qb_os_shm_publish.
int qb_os_shm_create(qb_os_shm *shm, const char *name, uint32_t size, uintptr_t base,
                     char *why, size_t whylen);
// Backs [offset, offset + length) of the segment with memory now, so that touching it
// later cannot fault: Linux's /dev/shm gives a page at its first touch and raises SIGBUS
// when it has none left, so a creator reserves only the first part and the allocator the
// rest as it hands it out. 0 when the system has no room for it. Nothing to do on
// Windows, where the whole section is committed against the pagefile when it is made.
int qb_os_shm_reserve(qb_os_shm *shm, uint32_t offset, uint32_t length, char *why, size_t whylen);

// Whether the last qb_os_shm_create of this process failed because `base` was taken here
// (and not, say, because a live process still holds the name): QB_OS_SHM_AT_BASE.
int qb_os_shm_create_failed_at_base();

// Ends the creation: the segment is now visible to attaching processes.
void qb_os_shm_publish(qb_os_shm *shm);

// Attaches to the existing segment `name`, mapped anywhere (call qb_os_shm_remap to move
// it). Waits (within QB_OS_GUARD_WAIT_MS) while its creator has not published it; fails
// when no live segment of that name exists (a creator that died before publishing leaves
// none), and refuses one of somebody else.
int qb_os_shm_attach(qb_os_shm *shm, const char *name, char *why, size_t whylen);

// Moves this process's view to exactly `base`; fails (leaving no view, the hold kept, so
// that another base may be tried) when that range is taken in this process, and says by
// what.
int qb_os_shm_remap(qb_os_shm *shm, uintptr_t base, char *why, size_t whylen);

// Names the mutex that lives and goes with the segment: the last holder to close removes
// it with the segment's name and the guard, under the guard, so that nothing is left
// behind for the next start. Nothing to remove on Windows.
void qb_os_shm_keep_with(qb_os_shm *shm, const char *mutex_name);

// Unmaps this process's view and gives up its hold on the segment. The last holder to
// close takes the segment with it (on Linux its guard and companion mutex too).
void qb_os_shm_close(qb_os_shm *shm);

// Private memory of this process at exactly `at` (read and write, zero-filled), never over
// anything already mapped there: the address or null. The strings a request interns live
// there, right after the segment (src/cache/interned.cpp).
void *qb_os_private_at(uintptr_t at, uint32_t size);
void qb_os_private_free(void *p, uint32_t size);

// Removes the name, so that the next qb_os_shm_create starts afresh even while old
// holders still have it mapped (tests and the creator's teardown; not while others may be
// creating or attaching). Nothing on Windows, where the name goes with the last handle.
void qb_os_shm_unlink(const char *name);

// ---------------------------------------------------------------------------------------
// Named mutex shared between processes. A waiter that takes a mutex whose owner died
// learns it: qb_os_mutex_lock then returns QB_OS_LOCK_ABANDONED, and the mutex is its own
// and sound again. Every wait has a bound: a lock held by a stopped process (a debugger,
// SIGSTOP, swapping) gives QB_OS_LOCK_TIMED_OUT after `timeout_ms`, 0 trying once.
//
// Beside the mutex the platform keeps a shared word with the process id of its holder,
// written by the process that takes it and cleared as it lets go, so that a waiter that
// gave up can say who held it. It is a report, not a proof: a holder killed between its
// take and its write leaves the previous holder's id, or 0.
//
// qb_os_mutex_create opens the mutex of that name if there is one (as CreateMutexA does;
// on POSIX also one left by processes that died, whose first lock then reports it
// abandoned if its owner died holding it); a racing opener finds either no mutex or a
// complete one. qb_os_mutex_open only finds an existing one. Both refuse a mutex of
// another user, or one that others may open, as the segment's objects are refused. Lock
// once, and unlock through the same qb_os_mutex that locked: not recursive.

struct qb_os_mutex {
    void *impl;         // platform object (mapped robust mutex / HANDLE)
    intptr_t handle;
    char name[256];
    volatile uint32_t *holder;   // the shared word with the holder's process id
    void *holder_map;            // what maps that word (Windows: its own view), or null
};

enum {
    QB_OS_LOCK_FAILED = 0,
    QB_OS_LOCK_TAKEN = 1,
    QB_OS_LOCK_ABANDONED = 2,   // taken over: the previous owner ended while holding it
    QB_OS_LOCK_TIMED_OUT = 3,   // still held by another process after the bound
};

int qb_os_mutex_create(qb_os_mutex *m, const char *name, char *why, size_t whylen);
int qb_os_mutex_open(qb_os_mutex *m, const char *name, char *why, size_t whylen);
int qb_os_mutex_lock(qb_os_mutex *m, uint32_t timeout_ms);   // QB_OS_LOCK_*
int qb_os_mutex_unlock(qb_os_mutex *m);
// The process id its holder recorded, 0 when it is free (or the holder wrote none).
uint32_t qb_os_mutex_holder(const qb_os_mutex *m);
void qb_os_mutex_close(qb_os_mutex *m);
void qb_os_mutex_unlink(const char *name);

// ---------------------------------------------------------------------------------------
// Files. Descriptors are the C runtime's (`open` / `_open`), so that the same numbers go
// with the byte-range locks below.

enum {
    QB_OS_O_READ = 1,
    QB_OS_O_WRITE = 2,
    QB_OS_O_CREATE = 4,
    QB_OS_O_TRUNC = 8,
    QB_OS_O_APPEND = 16,
    QB_OS_O_EXCL = 32,
    // The last component must be the file itself, not a link (Windows: not a reparse
    // point), and the open never waits: a FIFO or a device planted at the name opens at
    // once (or fails) instead of blocking until a writer comes. Check what was opened
    // with qb_os_owner_fd before reading it.
    QB_OS_O_NOFOLLOW = 64,
};

struct qb_os_owner;
int qb_os_open(const char *path, int flags, int mode);   // descriptor, or -1
int qb_os_read(int fd, void *buf, uint32_t n);           // bytes read, -1 on error
int qb_os_write(int fd, const void *buf, uint32_t n);    // bytes written, -1 on error
int qb_os_close(int fd);
int qb_os_unlink(const char *path);
// Made for this process's user alone (0700; Windows: the parent's inherited rights). 1
// also when it exists as a directory: whether that one can be trusted is qb_os_owner_*'s
// question.
int qb_os_mkdir(const char *path);
// The same, saying what stands at `path` afterwards: a directory just made is this
// user's and nobody else's without asking; an existing one is asked about without
// following a link. 0 when nothing could be made or asked about.
int qb_os_mkdir_owner(const char *path, qb_os_owner *o);
int qb_os_rmdir(const char *path);
int qb_os_rename(const char *from, const char *to);      // replaces `to`
int qb_os_last_error();                                  // errno / GetLastError()

// Byte-range locks on an open descriptor: shared (readers) or exclusive (a writer),
// waiting or not; released by qb_os_unlock_range or when the descriptor closes. They
// belong to the descriptor, not the process: two descriptors of one process exclude each
// other, while a descriptor inherited through fork is the same descriptor, its locks
// shared by parent and child (open the file again for a lock of one's own). `length` is
// at least 1. POSIX wants a descriptor open for reading to lock shared and one open for
// writing to lock exclusive; Windows enforces its locks on the reads and writes of other
// handles, and counts a range locked twice as needing two unlocks.
enum { QB_OS_LOCK_SHARED = 0, QB_OS_LOCK_EXCLUSIVE = 1 };
int qb_os_lock_range(int fd, uint32_t offset, uint32_t length, int kind, int wait);
int qb_os_unlock_range(int fd, uint32_t offset, uint32_t length);

struct qb_os_stat {
    int32_t mtime;      // seconds since 1970, 32 bits as the cache stores them
    uint32_t size;
    int is_dir;
};
int qb_os_stat_path(const char *path, qb_os_stat *st);
int qb_os_stat_fd(int fd, qb_os_stat *st);
// The same for a path whose last component must be the file itself: a symbolic link there
// gives 0, as a missing file does (a cached script's real path that has become a link no
// longer names what was cached). Windows links are followed, as PHP's realpath does there.
int qb_os_stat_nofollow(const char *path, qb_os_stat *st);

// What a file or directory found on disk is and whom it belongs to: another local user
// may have put anything at a name the cache uses, so what is found is asked about before
// it is trusted.
enum {
    QB_OS_KIND_MISSING = 0,
    QB_OS_KIND_FILE,    // a regular file
    QB_OS_KIND_DIR,
    QB_OS_KIND_LINK,    // a symbolic link (Windows: any reparse point)
    QB_OS_KIND_OTHER,   // FIFO, socket, device
};
struct qb_os_owner {
    int kind;           // QB_OS_KIND_*
    int mine;           // owned by this process's effective user
    int by_root;        // owned by root (Windows: SYSTEM or the Administrators)
    int group_write;    // group or others may write it (Windows: not asked, 0)
    int group_access;   // group or others may read, write or enter it (Windows: 0)
    uint32_t uid;       // the owner's user id, for messages (Windows: 0)
};
// 1 when it could be asked; a missing path gives 0 with kind QB_OS_KIND_MISSING. With
// `follow` 0 a link at the last component is reported as a link.
int qb_os_owner_path(const char *path, int follow, qb_os_owner *o);
int qb_os_owner_fd(int fd, qb_os_owner *o);
// The effective user, for messages and to notice a process that changed its user after
// start-up (Windows: 0). Asked of the kernel once per process and again after a fork: a
// process that changes its user without forking is not seen to.
uint32_t qb_os_euid();

// The disk cache's directory when none is configured: one of the user's own, so that
// every user of a machine has one nobody else can squat. Linux "/tmp/quillbramble-<uid>";
// Windows "<the user's temp directory>\quillbramble". 0 when it does not fit `len`.
int qb_os_default_cache_dir(char *buf, size_t len);

// Calls `fn` for every entry of `dir` but "." and "..", in no particular order; stops
// early when `fn` returns 0. Returns 0 when the directory cannot be read. `is_dir` is 1
// for a directory itself only, never for a link to one (Windows: a reparse point), so a
// walk that descends where it says never leaves the tree it started in.
typedef int (*qb_os_dir_fn)(const char *name, int is_dir, void *ctx);
int qb_os_list_dir(const char *dir, qb_os_dir_fn fn, void *ctx);
// The same for a directory found inside such a walk: a `dir` whose last component is a
// link (or, on Windows, a reparse point) is not opened, so a directory swapped for a link
// since it was listed is not entered either.
int qb_os_list_dir_nofollow(const char *dir, qb_os_dir_fn fn, void *ctx);

// Path separators of the platform: '/' everywhere, '\\' as well on Windows.
int qb_os_is_sep(char c);

// ---------------------------------------------------------------------------------------
// Time and processes

int32_t qb_os_time();                // whole seconds since 1970
uint32_t qb_os_pid();
int qb_os_pid_alive(uint32_t pid);   // 1 while a process of that id runs
void qb_os_sleep_ms(uint32_t ms);
