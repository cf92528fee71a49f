// The platform layer for Linux.
//
// Segment: a POSIX shared memory object. Every process that holds it keeps a shared
// flock on its own descriptor, so a creator can tell a live segment (somebody still has a
// lock on it) from one left behind by processes that all died: the kernel drops a flock
// with the last descriptor of its open file, however the process ended. A small companion
// object "<name>.guard" carries an exclusive flock around every look at the segment's
// state: the creator keeps it from qb_os_shm_create to qb_os_shm_publish, attachers take
// it while they attach, and the last holder takes it to remove the names on its way out
// (the segment's, the companion mutex's and the guard's own). Nobody waits for the guard
// without a bound, and a guard taken is checked to still be the one of its name.
//
// /dev/shm is writable by every local user, so any of these names may have been made by
// somebody else first: every object opened or created is checked to be a regular file of
// the effective user that nobody else may open, and refused otherwise.
//
// Mutex: a robust, process-shared pthread mutex in a small object of its own, with the
// word naming its holder beside it. It is made complete under a private name and only
// then linked in under its real one, so that no process ever opens a mutex that is not
// yet initialised. Waits are bounded on the monotonic clock, so that setting the time of
// day back does not stretch them.
//
// Byte-range locks: open-file-description locks, which belong to the descriptor as
// LockFileEx locks belong to the handle on Windows.
#define _FILE_OFFSET_BITS 64   // byte-range locks and sizes past 2 GiB; no off_t crosses os.h

#include "os/os.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#if defined(__linux__)
#include <sys/syscall.h>
#endif
#include <time.h>
#include <unistd.h>

#ifndef MAP_FIXED_NOREPLACE
#define MAP_FIXED_NOREPLACE 0x100000   // Linux 4.17; older kernels take it as a hint
#endif

// Where the segment goes: some 860 MiB above the brk heap of a non-PIE php-cgi (which
// starts within 32 MiB above 0x08423000), and a 1 GiB segment ends at 0x80000000, below
// the libraries and the memory PHP maps under them (downward from about 0xf7a00000).
// Just above AddressSanitizer's shadow (0x20000000-0x40000000) and below valgrind's
// tool at 0x58000000, so that sanitised and valgrind runs map it too. docs/engine.md,
// "Shared segment base address", has the measurements.
// Nothing was ever seen mapped from there to 0x80000000, so it is the only candidate: a
// process in which it is taken is not one of the kinds measured.
static const uintptr_t kCandidateBases[] = {0x40000000};

// glibc keeps shm_open's objects here; the mutex is linked in by path.
static const char kShmDir[] = "/dev/shm";

// "QBM2": the mutex with its holder word. "QBMX" was the object without it; one left in
// /dev/shm by an earlier build's processes that all ended is replaced by the next creator.
static const uint32_t kMutexMagic = 0x324d4251;

static void set_why(char *why, size_t whylen, const char *fmt, ...) {
    if (!why || whylen == 0) return;
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(why, whylen, fmt, ap);
    va_end(ap);
}

// "/name" + suffix for shm_open; refuses names that are empty, hold a '/' past the first
// character, or do not fit a file name.
static int object_name(const char *name, const char *suffix, char *out, size_t outlen) {
    if (!name) return 0;
    if (name[0] == '/') name++;
    if (name[0] == '\0' || strchr(name, '/')) return 0;
    if (strlen(name) + strlen(suffix) > NAME_MAX) return 0;
    int n = snprintf(out, outlen, "/%s%s", name, suffix);
    return n > 0 && (size_t)n < outlen;
}

// "/name.guard" for the segment's guard; a name too long to take the suffix keeps what
// fits of it and a hash of the whole.
static int guard_name(const char *name, char *out, size_t outlen) {
    if (object_name(name, ".guard", out, outlen)) return 1;
    char seg[NAME_MAX + 2];
    if (!object_name(name, "", seg, sizeof seg)) return 0;
    uint32_t h = 2166136261u;   // FNV-1a
    for (const char *p = seg; *p; p++) h = (h ^ (unsigned char)*p) * 16777619u;
    int keep = NAME_MAX - (int)strlen(".00000000.guard");
    int n = snprintf(out, outlen, "%.*s.%08x.guard", keep + 1, seg, (unsigned)h);
    return n > 0 && (size_t)n < outlen;
}

static long long now_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// ---------------------------------------------------------------------------------------
// Whose objects

int qb_os_user_tag(char *out, size_t outlen) {
    int n = snprintf(out, outlen, "u%u", (unsigned)geteuid());
    return n > 0 && (size_t)n < outlen;
}

static void describe_owner(uid_t uid, char *out, size_t outlen) {
    struct passwd pw, *found = nullptr;
    char buf[1024];
    if (getpwuid_r(uid, &pw, buf, sizeof buf, &found) == 0 && found)
        snprintf(out, outlen, "user %s (uid %u)", found->pw_name, (unsigned)uid);
    else
        snprintf(out, outlen, "uid %u", (unsigned)uid);
}

// What another user could write into an object of ours would run as code in our
// processes: only a regular file of the effective user that nobody else may open is used.
static int stat_trusted(const struct stat &st, const char *what, const char *obj, char *why,
                        size_t whylen) {
    uid_t me = geteuid();
    if (S_ISREG(st.st_mode) && st.st_uid == me && (st.st_mode & 077) == 0) return 1;
    char owner[160];
    describe_owner(st.st_uid, owner, sizeof owner);
    set_why(why, whylen,
            "%s %s%s belongs to %s with mode %04o%s; only objects of uid %u that nobody else may "
            "open are used",
            what, kShmDir, obj, owner, (unsigned)(st.st_mode & 07777),
            S_ISREG(st.st_mode) ? "" : " and is not a regular file", (unsigned)me);
    return 0;
}

static int fd_trusted(int fd, const char *what, const char *obj, char *why, size_t whylen) {
    struct stat st;
    if (fstat(fd, &st) != 0) {
        set_why(why, whylen, "cannot examine %s %s%s: %s", what, kShmDir, obj, strerror(errno));
        return 0;
    }
    return stat_trusted(st, what, obj, why, whylen);
}

// An open that failed for another reason than a missing name: when somebody else's object
// (or a link) stands there, the reason says whose it is.
static void open_failed(int err, const char *what, const char *obj, char *why, size_t whylen) {
    char path[PATH_MAX];
    snprintf(path, sizeof path, "%s%s", kShmDir, obj);
    struct stat st;
    if (lstat(path, &st) == 0 && !stat_trusted(st, what, obj, why, whylen)) return;
    set_why(why, whylen, "cannot open %s %s: %s", what, path, strerror(err));
}

static int last_failure;
int qb_os_shm_last_failure() { return last_failure; }

// The guard `obj`, made when `create` and missing, taken within QB_OS_GUARD_WAIT_MS. The
// last holder of a segment removes the guard while it holds it, so a guard taken must
// still be the one of its name; one that is not is let go and the name opened again.
// -1 with last_failure set when it cannot be had.
static int guard_take(const char *obj, const char *name, int create, char *why, size_t whylen) {
    char path[PATH_MAX];
    snprintf(path, sizeof path, "%s%s", kShmDir, obj);
    long long deadline = now_ms() + QB_OS_GUARD_WAIT_MS;
    uint32_t pause = 1;
    for (;;) {
        int g = shm_open(obj, O_RDWR | (create ? O_CREAT : 0), 0600);
        if (g < 0) {
            int err = errno;
            if (err == ENOENT && !create) {
                set_why(why, whylen, "no segment named %s", name);
                last_failure = QB_OS_SHM_ABSENT;
            } else {
                open_failed(err, "the guard", obj, why, whylen);
                last_failure = QB_OS_SHM_REFUSED;
            }
            return -1;
        }
        if (!fd_trusted(g, "the guard", obj, why, whylen)) {
            close(g);
            last_failure = QB_OS_SHM_REFUSED;
            return -1;
        }
        int rc;
        while ((rc = flock(g, LOCK_EX | LOCK_NB)) != 0 && (errno == EWOULDBLOCK || errno == EINTR)) {
            if (now_ms() >= deadline) break;
            qb_os_sleep_ms(pause);
            if (pause < 16) pause *= 2;
        }
        if (rc != 0) {
            if (errno == EWOULDBLOCK || errno == EINTR)
                set_why(why, whylen, "the guard %s of segment %s has been held by another process "
                        "for %u ms", path, name, (unsigned)QB_OS_GUARD_WAIT_MS);
            else
                set_why(why, whylen, "cannot take the guard %s: %s", path, strerror(errno));
            close(g);
            last_failure = QB_OS_SHM_REFUSED;
            return -1;
        }
        struct stat by_fd, by_name;
        if (fstat(g, &by_fd) == 0 && lstat(path, &by_name) == 0 && by_fd.st_dev == by_name.st_dev &&
            by_fd.st_ino == by_name.st_ino)
            return g;
        // its last holder removed it while we waited: the name may hold a newer guard
        flock(g, LOCK_UN);
        close(g);
    }
}

static void guard_release(int guard) {
    if (guard < 0) return;
    flock(guard, LOCK_UN);
    close(guard);
}

static int same_file(int a, int b) {
    struct stat sa, sb;
    if (fstat(a, &sa) != 0 || fstat(b, &sb) != 0) return 0;
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// ---------------------------------------------------------------------------------------
// Named shared segment

int qb_os_shm_candidate_bases(const uintptr_t **bases) {
    *bases = kCandidateBases;
    return (int)(sizeof kCandidateBases / sizeof kCandidateBases[0]);
}

uintptr_t qb_os_shm_default_base() { return kCandidateBases[0]; }

uintptr_t qb_os_shm_base_granularity() { return (uintptr_t)sysconf(_SC_PAGESIZE); }

static void shm_reset(qb_os_shm *shm) {
    shm->addr = nullptr;
    shm->size = 0;
    shm->handle = -1;
    shm->guard = -1;
    shm->name[0] = '\0';
    shm->companion[0] = '\0';
}

// Names the first mapping of this process that overlaps [base, base + size), so that a
// refused address says what is in the way.
static void describe_overlap(uintptr_t base, uint32_t size, char *out, size_t outlen) {
    snprintf(out, outlen, "something else is mapped there");
    FILE *f = fopen("/proc/self/maps", "re");
    if (!f) return;
    uint64_t lo = base, hi = (uint64_t)base + size;
    char line[512];
    while (fgets(line, sizeof line, f)) {
        unsigned long start, end;
        int off = 0;
        if (sscanf(line, "%lx-%lx %*s %*s %*s %*s %n", &start, &end, &off) < 2) continue;
        if (start >= hi || end <= lo) continue;
        char *what = off > 0 ? line + off : line + strlen(line);
        what[strcspn(what, "\n")] = '\0';
        snprintf(out, outlen, "0x%08lx-0x%08lx %s is mapped there", start, end,
                 *what ? what : "(anonymous)");
        break;
    }
    fclose(f);
}

// Maps the whole object at exactly `base` (0: wherever the kernel likes), never over
// something already mapped.
static void *map_at(int fd, uint32_t size, uintptr_t base, char *why, size_t whylen) {
    long page = sysconf(_SC_PAGESIZE);
    if (base % (uintptr_t)page != 0) {
        set_why(why, whylen, "base 0x%08lx is not page-aligned", (unsigned long)base);
        return nullptr;
    }
    if ((uint64_t)base + size > (uint64_t)UINTPTR_MAX + 1) {
        set_why(why, whylen, "%u bytes at 0x%08lx run past the address space", size,
                (unsigned long)base);
        return nullptr;
    }
    int flags = MAP_SHARED | (base ? MAP_FIXED_NOREPLACE : 0);
    void *addr = mmap(reinterpret_cast<void *>(base), size, PROT_READ | PROT_WRITE, flags, fd, 0);
    if (addr == MAP_FAILED) {
        int err = errno;
        if (base && err == EEXIST) {
            char what[320];
            describe_overlap(base, size, what, sizeof what);
            set_why(why, whylen, "cannot map %u bytes at 0x%08lx: %s", size,
                    (unsigned long)base, what);
        } else {
            set_why(why, whylen, "cannot map %u bytes at 0x%08lx: %s", size,
                    (unsigned long)base, strerror(err));
        }
        return nullptr;
    }
    if (base && addr != reinterpret_cast<void *>(base)) {
        // a kernel without MAP_FIXED_NOREPLACE took the address as a hint and moved us
        munmap(addr, size);
        char what[320];
        describe_overlap(base, size, what, sizeof what);
        set_why(why, whylen, "cannot map %u bytes at 0x%08lx: %s", size, (unsigned long)base,
                what);
        return nullptr;
    }
    return addr;
}

// Under the guard: a new, empty object of that name. One of ours that exists and that
// nobody holds any more was left by processes that all died; it is discarded. One that
// somebody holds is live and is never laid out again; one of somebody else is refused.
static int open_fresh(const char *seg, const char *name, char *why, size_t whylen) {
    last_failure = QB_OS_SHM_REFUSED;
    for (int attempt = 0; attempt < 3; attempt++) {
        int fd = shm_open(seg, O_RDWR | O_CREAT | O_EXCL, 0600);
        if (fd >= 0) {
            if (fd_trusted(fd, "the segment", seg, why, whylen)) return fd;
            shm_unlink(seg);
            close(fd);
            return -1;
        }
        if (errno != EEXIST) {
            set_why(why, whylen, "cannot create segment %s: %s", name, strerror(errno));
            return -1;
        }
        int old = shm_open(seg, O_RDWR, 0600);
        if (old < 0) {
            if (errno == ENOENT) continue;   // removed by qb_os_shm_unlink meanwhile
            open_failed(errno, "the segment", seg, why, whylen);
            return -1;
        }
        if (!fd_trusted(old, "the segment", seg, why, whylen)) {
            close(old);
            return -1;
        }
        if (flock(old, LOCK_EX | LOCK_NB) != 0) {
            close(old);
            set_why(why, whylen, "segment %s is held by a live process", name);
            last_failure = QB_OS_SHM_AGAIN;
            return -1;
        }
        // every holder is gone: the kernel dropped their locks with their descriptors
        shm_unlink(seg);
        close(old);
    }
    set_why(why, whylen, "cannot create segment %s: the name keeps coming back", name);
    return -1;
}

int qb_os_shm_create_failed_at_base() { return last_failure == QB_OS_SHM_AT_BASE; }

int qb_os_shm_create(qb_os_shm *shm, const char *name, uint32_t size, uintptr_t base,
                     char *why, size_t whylen) {
    last_failure = QB_OS_SHM_REFUSED;
    shm_reset(shm);
    char seg[NAME_MAX + 2], guard[NAME_MAX + 2];
    if (!object_name(name, "", seg, sizeof seg) || !guard_name(name, guard, sizeof guard)) {
        set_why(why, whylen, "unusable segment name \"%s\"", name ? name : "");
        return 0;
    }
    if (size == 0) {
        set_why(why, whylen, "segment %s: size 0", name);
        return 0;
    }
    int g = guard_take(guard, name, 1, why, whylen);
    if (g < 0) return 0;
    int fd = open_fresh(seg, name, why, whylen);
    if (fd < 0) {
        guard_release(g);
        return 0;
    }
    // Nobody else can lock it yet: attachers wait for the guard.
    flock(fd, LOCK_SH);
    // Sized, but not yet backed: qb_os_shm_reserve backs it part by part.
    int err = ftruncate(fd, size) == 0 ? 0 : errno;
    if (err != 0) {
        set_why(why, whylen, "cannot size segment %s to %u bytes: %s", name, size, strerror(err));
        shm_unlink(seg);
        close(fd);
        guard_release(g);
        return 0;
    }
    void *addr = map_at(fd, size, base, why, whylen);
    if (!addr) {
        last_failure = QB_OS_SHM_AT_BASE;
        shm_unlink(seg);
        close(fd);
        guard_release(g);
        return 0;
    }
    shm->addr = addr;
    shm->size = size;
    shm->handle = fd;
    shm->guard = g;
    snprintf(shm->name, sizeof shm->name, "%s", name);
    return 1;
}

// posix_fallocate gives tmpfs pages to the object now, or fails with ENOSPC: a tmpfs short
// of room refuses here rather than with SIGBUS later in some worker that touches the page.
int qb_os_shm_reserve(qb_os_shm *shm, uint32_t offset, uint32_t length, char *why, size_t whylen) {
    if (shm->handle < 0) {
        set_why(why, whylen, "segment is not open");
        return 0;
    }
    if (length == 0) return 1;
    int err;
    do {
        err = posix_fallocate((int)shm->handle, (off_t)offset, (off_t)length);
    } while (err == EINTR);
    if (err != 0) {
        set_why(why, whylen, "cannot reserve %u bytes at %u of segment %s: %s", length, offset,
                shm->name, strerror(err));
        return 0;
    }
    return 1;
}

void qb_os_shm_publish(qb_os_shm *shm) {
    guard_release((int)shm->guard);
    shm->guard = -1;
}

int qb_os_shm_attach(qb_os_shm *shm, const char *name, char *why, size_t whylen) {
    last_failure = QB_OS_SHM_REFUSED;
    shm_reset(shm);
    char seg[NAME_MAX + 2], guard[NAME_MAX + 2];
    if (!object_name(name, "", seg, sizeof seg) || !guard_name(name, guard, sizeof guard)) {
        set_why(why, whylen, "unusable segment name \"%s\"", name ? name : "");
        return 0;
    }
    // waits here (within the bound) while a creator is still laying the segment out
    int g = guard_take(guard, name, 0, why, whylen);
    if (g < 0) return 0;
    int fd = shm_open(seg, O_RDWR, 0600);
    if (fd < 0) {
        if (errno == ENOENT) {
            set_why(why, whylen, "no segment named %s", name);
            last_failure = QB_OS_SHM_ABSENT;
        } else {
            open_failed(errno, "the segment", seg, why, whylen);
        }
        guard_release(g);
        return 0;
    }
    if (!fd_trusted(fd, "the segment", seg, why, whylen)) {
        close(fd);
        guard_release(g);
        return 0;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
        // nobody holds it: its processes all ended (or its creator died laying it out)
        set_why(why, whylen, "segment %s has no live holder", name);
        last_failure = QB_OS_SHM_ABSENT;
        close(fd);
        guard_release(g);
        return 0;
    }
    // Only holders' shared locks are on it, and probes like ours run under the guard.
    struct stat st;
    if (flock(fd, LOCK_SH | LOCK_NB) != 0 || fstat(fd, &st) != 0) {
        set_why(why, whylen, "cannot take hold of segment %s: %s", name, strerror(errno));
        last_failure = QB_OS_SHM_AGAIN;
        close(fd);
        guard_release(g);
        return 0;
    }
    if (st.st_size <= 0 || st.st_size > (off_t)UINT32_MAX) {
        set_why(why, whylen, "segment %s has an unusable size (%lld bytes)", name,
                (long long)st.st_size);
        close(fd);
        guard_release(g);
        return 0;
    }
    void *addr = map_at(fd, (uint32_t)st.st_size, 0, why, whylen);
    guard_release(g);
    if (!addr) {
        close(fd);
        return 0;
    }
    shm->addr = addr;
    shm->size = (uint32_t)st.st_size;
    shm->handle = fd;
    snprintf(shm->name, sizeof shm->name, "%s", name);
    return 1;
}

int qb_os_shm_remap(qb_os_shm *shm, uintptr_t base, char *why, size_t whylen) {
    if (shm->handle < 0) {
        set_why(why, whylen, "segment is not open");
        return 0;
    }
    if (shm->addr == reinterpret_cast<void *>(base)) return 1;
    // The old view goes first, so that it is never what stands in the way.
    if (shm->addr) munmap(shm->addr, shm->size);
    shm->addr = map_at((int)shm->handle, shm->size, base, why, whylen);
    return shm->addr != nullptr;
}

void qb_os_shm_keep_with(qb_os_shm *shm, const char *mutex_name) {
    snprintf(shm->companion, sizeof shm->companion, "%s", mutex_name ? mutex_name : "");
}

void qb_os_shm_close(qb_os_shm *shm) {
    if (shm->addr) munmap(shm->addr, shm->size);
    shm->addr = nullptr;
    int fd = (int)shm->handle;
    int g = (int)shm->guard;
    char seg[NAME_MAX + 2], guard[NAME_MAX + 2];
    int named = object_name(shm->name, "", seg, sizeof seg) &&
                guard_name(shm->name, guard, sizeof guard);
    if (fd >= 0 && named && g < 0) {
        // Without waiting: if somebody is creating or attaching right now, we are hardly
        // the last, and a segment we leave behind is discarded by the next creator.
        g = shm_open(guard, O_RDWR, 0600);
        if (g >= 0 && flock(g, LOCK_EX | LOCK_NB) != 0) {
            close(g);
            g = -1;
        }
    }
    if (fd >= 0 && g >= 0) {
        // The last holder takes the name away, as Windows does with the last handle. A
        // fresh descriptor sees the locks of everybody else, relatives that share ours
        // through fork included.
        int probe = shm_open(seg, O_RDWR, 0600);
        int ours = probe >= 0 && same_file(probe, fd);
        close(fd);
        fd = -1;
        if (ours && flock(probe, LOCK_EX | LOCK_NB) == 0) {
            shm_unlink(seg);
            // Nothing of ours stays behind: the next creator makes its own mutex and guard.
            // Who waits for this guard finds it gone from its name once it has it.
            if (shm->companion[0]) qb_os_mutex_unlink(shm->companion);
            shm_unlink(guard);
        }
        if (probe >= 0) close(probe);
    }
    if (fd >= 0) close(fd);
    guard_release(g);
    shm->handle = -1;
    shm->guard = -1;
    shm->size = 0;
}

void *qb_os_private_at(uintptr_t at, uint32_t size) {
    if (at == 0 || (uint64_t)at + size > (uint64_t)UINTPTR_MAX + 1) return nullptr;
    void *p = mmap(reinterpret_cast<void *>(at), size, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    if (p != reinterpret_cast<void *>(at)) {
        // a kernel without MAP_FIXED_NOREPLACE took the address as a hint
        munmap(p, size);
        return nullptr;
    }
    return p;
}

void qb_os_private_free(void *p, uint32_t size) {
    if (p) munmap(p, size);
}

void qb_os_shm_unlink(const char *name) {
    char seg[NAME_MAX + 2], guard[NAME_MAX + 2];
    if (!object_name(name, "", seg, sizeof seg) || !guard_name(name, guard, sizeof guard))
        return;
    shm_unlink(seg);
    shm_unlink(guard);
}

// ---------------------------------------------------------------------------------------
// Named mutex

struct qb_os_mutex_block {
    uint32_t magic;            // kMutexMagic once `mutex` is initialised
    pthread_mutex_t mutex;     // robust, process-shared, error-checking
    uint32_t holder;           // process id of the holder, 0 while free
};

static void mutex_reset(qb_os_mutex *m) {
    m->impl = nullptr;
    m->handle = -1;
    m->name[0] = '\0';
    m->holder = nullptr;
    m->holder_map = nullptr;
}

// `*foreign` (when given) is set when the object is ours but is not a mutex of this
// layout.
static qb_os_mutex_block *mutex_map(int fd, const char *obj, const char *name, char *why,
                                    size_t whylen, int *foreign = nullptr) {
    if (!fd_trusted(fd, "the mutex", obj, why, whylen)) return nullptr;
    struct stat st;
    if (fstat(fd, &st) != 0 || st.st_size != (off_t)sizeof(qb_os_mutex_block)) {
        set_why(why, whylen, "mutex %s is not a mutex object", name);
        if (foreign) *foreign = 1;
        return nullptr;
    }
    void *p = mmap(nullptr, sizeof(qb_os_mutex_block), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) {
        set_why(why, whylen, "cannot map mutex %s: %s", name, strerror(errno));
        return nullptr;
    }
    qb_os_mutex_block *b = static_cast<qb_os_mutex_block *>(p);
    if (__atomic_load_n(&b->magic, __ATOMIC_ACQUIRE) != kMutexMagic) {
        munmap(p, sizeof *b);
        set_why(why, whylen, "mutex %s is not a mutex object", name);
        if (foreign) *foreign = 1;
        return nullptr;
    }
    return b;
}

static int mutex_open_existing(qb_os_mutex *m, const char *obj, const char *name, char *why,
                               size_t whylen, int *foreign = nullptr) {
    int fd = shm_open(obj, O_RDWR, 0600);
    if (fd < 0) {
        if (errno == ENOENT)
            set_why(why, whylen, "no mutex named %s", name);
        else
            open_failed(errno, "the mutex", obj, why, whylen);
        return 0;
    }
    qb_os_mutex_block *b = mutex_map(fd, obj, name, why, whylen, foreign);
    close(fd);   // the mapping keeps the object
    if (!b) return 0;
    m->impl = b;
    m->holder = &b->holder;
    snprintf(m->name, sizeof m->name, "%s", name);
    return 1;
}

// A complete mutex object under a private name; the caller links it in.
static int mutex_make(const char *tmp, const char *name, char *why, size_t whylen) {
    int fd = shm_open(tmp, O_RDWR | O_CREAT | O_EXCL, 0600);
    if (fd < 0) {
        set_why(why, whylen, "cannot create the mutex %s: %s", name, strerror(errno));
        return 0;
    }
    // Backed now: a full /dev/shm refuses here, not with SIGBUS at the first touch below.
    void *p = MAP_FAILED;
    int err = ftruncate(fd, sizeof(qb_os_mutex_block)) == 0 ? 0 : errno;
    if (err == 0) {
        do {
            err = posix_fallocate(fd, 0, sizeof(qb_os_mutex_block));
        } while (err == EINTR);
    }
    if (err == 0) {
        p = mmap(nullptr, sizeof(qb_os_mutex_block), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (p == MAP_FAILED) err = errno;
    }
    close(fd);
    if (p == MAP_FAILED) {
        set_why(why, whylen, "cannot make the mutex %s: %s", name, strerror(err));
        shm_unlink(tmp);
        return 0;
    }
    qb_os_mutex_block *b = static_cast<qb_os_mutex_block *>(p);
    pthread_mutexattr_t a;
    pthread_mutexattr_init(&a);
    pthread_mutexattr_setpshared(&a, PTHREAD_PROCESS_SHARED);
    pthread_mutexattr_setrobust(&a, PTHREAD_MUTEX_ROBUST);
    pthread_mutexattr_settype(&a, PTHREAD_MUTEX_ERRORCHECK);
    int rc = pthread_mutex_init(&b->mutex, &a);
    pthread_mutexattr_destroy(&a);
    if (rc == 0) __atomic_store_n(&b->magic, kMutexMagic, __ATOMIC_RELEASE);
    munmap(p, sizeof *b);
    if (rc != 0) {
        set_why(why, whylen, "cannot initialise the mutex %s: %s", name, strerror(rc));
        shm_unlink(tmp);
        return 0;
    }
    return 1;
}

int qb_os_mutex_create(qb_os_mutex *m, const char *name, char *why, size_t whylen) {
    mutex_reset(m);
    char obj[NAME_MAX + 2];
    if (!object_name(name, "", obj, sizeof obj)) {
        set_why(why, whylen, "unusable mutex name \"%s\"", name ? name : "");
        return 0;
    }
    static unsigned serial = 0;
    for (int attempt = 0; attempt < 3; attempt++) {
        int foreign = 0;
        if (mutex_open_existing(m, obj, name, nullptr, 0, &foreign)) return 1;
        // An earlier build's object of ours under the name would refuse every creator for as
        // long as /dev/shm keeps it: it goes, and ours takes its place.
        if (foreign) shm_unlink(obj);
        // A private name, hard for another user to plant first (and O_EXCL refuses one
        // that is there all the same: the mutex is then not made, never someone else's).
        struct timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        char tmp[96];
        snprintf(tmp, sizeof tmp, "/qb-mutex-new.u%u.%u.%u.%08lx", (unsigned)geteuid(),
                 (unsigned)getpid(), ++serial, (unsigned long)ts.tv_nsec);
        if (!mutex_make(tmp, name, why, whylen)) return 0;
        char from[PATH_MAX], to[PATH_MAX];
        snprintf(from, sizeof from, "%s%s", kShmDir, tmp);
        snprintf(to, sizeof to, "%s%s", kShmDir, obj);
        // link, not rename: whoever links first wins, and everybody uses theirs
        int rc = link(from, to);
        int err = errno;
        shm_unlink(tmp);
        if (rc != 0 && err != EEXIST) {
            set_why(why, whylen, "cannot publish mutex %s: %s", name, strerror(err));
            return 0;
        }
    }
    return mutex_open_existing(m, obj, name, why, whylen);
}

int qb_os_mutex_open(qb_os_mutex *m, const char *name, char *why, size_t whylen) {
    mutex_reset(m);
    char obj[NAME_MAX + 2];
    if (!object_name(name, "", obj, sizeof obj)) {
        set_why(why, whylen, "unusable mutex name \"%s\"", name ? name : "");
        return 0;
    }
    return mutex_open_existing(m, obj, name, why, whylen);
}

int qb_os_mutex_lock(qb_os_mutex *m, uint32_t timeout_ms) {
    qb_os_mutex_block *b = static_cast<qb_os_mutex_block *>(m->impl);
    if (!b) return QB_OS_LOCK_FAILED;
    int rc;
    if (timeout_ms == 0) {
        rc = pthread_mutex_trylock(&b->mutex);
    } else {
        struct timespec until;
        clock_gettime(CLOCK_MONOTONIC, &until);
        until.tv_sec += timeout_ms / 1000;
        until.tv_nsec += long(timeout_ms % 1000) * 1000000L;
        if (until.tv_nsec >= 1000000000L) {
            until.tv_sec++;
            until.tv_nsec -= 1000000000L;
        }
        // the timed wait of pthread_mutex_timedlock, on the monotonic clock
        rc = pthread_mutex_clocklock(&b->mutex, CLOCK_MONOTONIC, &until);
    }
    if (rc == EBUSY || rc == ETIMEDOUT) return QB_OS_LOCK_TIMED_OUT;
    if (rc != 0 && rc != EOWNERDEAD) return QB_OS_LOCK_FAILED;
    // the owner died holding it: it is ours now, and usable again once marked consistent
    if (rc == EOWNERDEAD && pthread_mutex_consistent(&b->mutex) != 0) {
        pthread_mutex_unlock(&b->mutex);
        return QB_OS_LOCK_FAILED;
    }
    __atomic_store_n(&b->holder, qb_os_pid(), __ATOMIC_RELEASE);
    return rc == 0 ? QB_OS_LOCK_TAKEN : QB_OS_LOCK_ABANDONED;
}

int qb_os_mutex_unlock(qb_os_mutex *m) {
    qb_os_mutex_block *b = static_cast<qb_os_mutex_block *>(m->impl);
    if (!b) return 0;
    // Cleared while still held, so that a waiter never reads our id after we let go; an
    // unlock of a mutex not ours is refused by the error check and leaves the word alone.
    uint32_t self = qb_os_pid(), expected = self;
    bool ours = __atomic_compare_exchange_n(&b->holder, &expected, 0u, false, __ATOMIC_ACQ_REL,
                                            __ATOMIC_ACQUIRE);
    if (pthread_mutex_unlock(&b->mutex) == 0) return 1;
    if (ours) __atomic_store_n(&b->holder, self, __ATOMIC_RELEASE);
    return 0;
}

uint32_t qb_os_mutex_holder(const qb_os_mutex *m) {
    return m->holder ? __atomic_load_n(m->holder, __ATOMIC_ACQUIRE) : 0;
}

void qb_os_mutex_close(qb_os_mutex *m) {
    if (m->impl) munmap(m->impl, sizeof(qb_os_mutex_block));
    mutex_reset(m);
}

void qb_os_mutex_unlink(const char *name) {
    char obj[NAME_MAX + 2];
    if (object_name(name, "", obj, sizeof obj)) shm_unlink(obj);
}

// ---------------------------------------------------------------------------------------
// Files

int qb_os_open(const char *path, int flags, int mode) {
    int rw = (flags & QB_OS_O_READ) && (flags & QB_OS_O_WRITE) ? O_RDWR
             : (flags & QB_OS_O_WRITE)                          ? O_WRONLY
                                                                : O_RDONLY;
    int f = rw | O_CLOEXEC;
    if (flags & QB_OS_O_CREATE) f |= O_CREAT;
    if (flags & QB_OS_O_TRUNC) f |= O_TRUNC;
    if (flags & QB_OS_O_APPEND) f |= O_APPEND;
    if (flags & QB_OS_O_EXCL) f |= O_EXCL;
    if (flags & QB_OS_O_NOFOLLOW) f |= O_NOFOLLOW | O_NONBLOCK;
    int fd;
    do {
        fd = open(path, f, (mode_t)mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// Whole transfers: short only at the end of the file.
int qb_os_read(int fd, void *buf, uint32_t n) {
    char *p = static_cast<char *>(buf);
    uint32_t done = 0;
    while (done < n) {
        ssize_t r = read(fd, p + done, n - done);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return -1;
        if (r == 0) break;
        done += (uint32_t)r;
    }
    return (int)done;
}

int qb_os_write(int fd, const void *buf, uint32_t n) {
    const char *p = static_cast<const char *>(buf);
    uint32_t done = 0;
    while (done < n) {
        ssize_t w = write(fd, p + done, n - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return -1;
        done += (uint32_t)w;
    }
    return (int)done;
}

int qb_os_close(int fd) { return close(fd) == 0; }
int qb_os_unlink(const char *path) { return unlink(path) == 0; }

int qb_os_mkdir(const char *path) {
    if (mkdir(path, 0700) == 0) return 1;
    struct stat st;
    return errno == EEXIST && stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

int qb_os_mkdir_owner(const char *path, qb_os_owner *o) {
    memset(o, 0, sizeof *o);
    if (mkdir(path, 0700) == 0) {
        o->kind = QB_OS_KIND_DIR;
        o->mine = 1;
        o->uid = qb_os_euid();
        o->by_root = o->uid == 0;
        return 1;
    }
    return errno == EEXIST && qb_os_owner_path(path, 0, o);
}

int qb_os_rmdir(const char *path) { return rmdir(path) == 0; }
int qb_os_rename(const char *from, const char *to) { return rename(from, to) == 0; }
int qb_os_last_error() { return errno; }

// Classic fcntl record locks belong to the process: two descriptors of one process never
// conflict, and closing any descriptor of the file drops all of them. Open-file-description
// locks belong to the descriptor (and to its duplicates and forked copies), which is what
// os.h promises; the classic kind is only the fallback of a system without them.
#ifdef F_OFD_SETLK
static const int kSetLock = F_OFD_SETLK, kSetLockWait = F_OFD_SETLKW;
#else
static const int kSetLock = F_SETLK, kSetLockWait = F_SETLKW;
#endif

static int range_lock(int fd, uint32_t offset, uint32_t length, short type, int wait) {
    if (length == 0) {
        errno = EINVAL;   // fcntl would take 0 as "to the end of the file"
        return 0;
    }
    struct flock fl;
    memset(&fl, 0, sizeof fl);   // l_pid must be 0 for descriptor locks
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = (off_t)offset;
    fl.l_len = (off_t)length;
    int rc;
    do {
        rc = fcntl(fd, wait ? kSetLockWait : kSetLock, &fl);
    } while (rc != 0 && errno == EINTR);
    return rc == 0;
}

// A shared lock needs a descriptor open for reading, an exclusive one for writing.
int qb_os_lock_range(int fd, uint32_t offset, uint32_t length, int kind, int wait) {
    return range_lock(fd, offset, length, kind == QB_OS_LOCK_EXCLUSIVE ? F_WRLCK : F_RDLCK, wait);
}

int qb_os_unlock_range(int fd, uint32_t offset, uint32_t length) {
    return range_lock(fd, offset, length, F_UNLCK, 0);
}

static int fill_stat(const struct stat &s, qb_os_stat *st) {
    if (s.st_size < 0 || s.st_size > (off_t)UINT32_MAX) {
        errno = EOVERFLOW;
        return 0;
    }
    st->mtime = (int32_t)s.st_mtime;
    st->size = (uint32_t)s.st_size;
    st->is_dir = S_ISDIR(s.st_mode) ? 1 : 0;
    return 1;
}

int qb_os_stat_path(const char *path, qb_os_stat *st) {
    struct stat s;
    return stat(path, &s) == 0 && fill_stat(s, st);
}

// On 32-bit Linux the C library makes lstat of statx and converts the whole record into
// its own layout (some 300 instructions around the call); the check of every served file
// asks the kernel for the three fields it uses instead. A kernel or a filter that refuses
// the call, or a file system that leaves a field out, gets lstat.
#if defined(__linux__) && defined(SYS_statx) && defined(STATX_TYPE)
static bool qb_statx_refused;

static int qb_statx_nofollow(const char *path, qb_os_stat *st, bool *answered) {
    const unsigned wanted = STATX_TYPE | STATX_MTIME | STATX_SIZE;
    struct statx x;
    *answered = true;
    if (syscall(SYS_statx, AT_FDCWD, path, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, wanted, &x) != 0) {
        if (errno != ENOSYS && errno != EPERM) return 0;
        qb_statx_refused = true;
        *answered = false;
        return 0;
    }
    if ((x.stx_mask & wanted) != wanted) {
        *answered = false;
        return 0;
    }
    if (S_ISLNK(x.stx_mode)) return 0;
    if (x.stx_size > UINT32_MAX) {
        errno = EOVERFLOW;
        return 0;
    }
    st->mtime = (int32_t)x.stx_mtime.tv_sec;
    st->size = (uint32_t)x.stx_size;
    st->is_dir = S_ISDIR(x.stx_mode) ? 1 : 0;
    return 1;
}
#endif

int qb_os_stat_nofollow(const char *path, qb_os_stat *st) {
#if defined(__linux__) && defined(SYS_statx) && defined(STATX_TYPE)
    if (!qb_statx_refused) {
        bool answered;
        int found = qb_statx_nofollow(path, st, &answered);
        if (answered) return found;
    }
#endif
    struct stat s;
    return lstat(path, &s) == 0 && !S_ISLNK(s.st_mode) && fill_stat(s, st);
}

int qb_os_stat_fd(int fd, qb_os_stat *st) {
    struct stat s;
    return fstat(fd, &s) == 0 && fill_stat(s, st);
}

// The effective user is asked of the kernel once, and again in a forked child (which may
// change its user before it first asks, as a pool's worker does): every check of a file
// would otherwise cost a system call of its own.
static uid_t qb_own_euid = (uid_t)-1;
static void qb_forget_euid() { qb_own_euid = (uid_t)-1; }

static uid_t own_euid() {
    if (qb_own_euid == (uid_t)-1) {
        static bool watching = pthread_atfork(nullptr, nullptr, qb_forget_euid) == 0;
        uid_t euid = geteuid();
        if (!watching) return euid;
        qb_own_euid = euid;
    }
    return qb_own_euid;
}

static void fill_owner(const struct stat &s, qb_os_owner *o) {
    o->kind = S_ISREG(s.st_mode)   ? QB_OS_KIND_FILE
              : S_ISDIR(s.st_mode) ? QB_OS_KIND_DIR
              : S_ISLNK(s.st_mode) ? QB_OS_KIND_LINK
                                   : QB_OS_KIND_OTHER;
    o->uid = (uint32_t)s.st_uid;
    o->mine = s.st_uid == own_euid();
    o->by_root = s.st_uid == 0;
    o->group_write = (s.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    o->group_access = (s.st_mode & (S_IRWXG | S_IRWXO)) != 0;
}

int qb_os_owner_path(const char *path, int follow, qb_os_owner *o) {
    memset(o, 0, sizeof *o);
    struct stat s;
    if ((follow ? stat(path, &s) : lstat(path, &s)) != 0) return 0;
    fill_owner(s, o);
    return 1;
}

int qb_os_owner_fd(int fd, qb_os_owner *o) {
    memset(o, 0, sizeof *o);
    struct stat s;
    if (fstat(fd, &s) != 0) return 0;
    fill_owner(s, o);
    return 1;
}

uint32_t qb_os_euid() { return (uint32_t)own_euid(); }

int qb_os_default_cache_dir(char *buf, size_t len) {
    int n = snprintf(buf, len, "/tmp/quillbramble-%u", (unsigned)own_euid());
    return n > 0 && (size_t)n < len;
}

// A link is never taken for a directory: d_type says DT_LNK, and where the file system
// does not say, the entry itself is asked about, not what it names.
static int list_open_dir(int dfd, qb_os_dir_fn fn, void *ctx) {
    DIR *d = dfd >= 0 ? fdopendir(dfd) : nullptr;
    if (!d) {
        if (dfd >= 0) close(dfd);
        return 0;
    }
    while (struct dirent *e = readdir(d)) {
        const char *n = e->d_name;
        if (n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0'))) continue;
        int is_dir = e->d_type == DT_DIR;
        if (e->d_type == DT_UNKNOWN) {
            struct stat s;
            is_dir = fstatat(dirfd(d), n, &s, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(s.st_mode);
        }
        if (!fn(n, is_dir, ctx)) break;
    }
    closedir(d);
    return 1;
}

int qb_os_list_dir(const char *dir, qb_os_dir_fn fn, void *ctx) {
    return list_open_dir(open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC), fn, ctx);
}

int qb_os_list_dir_nofollow(const char *dir, qb_os_dir_fn fn, void *ctx) {
    return list_open_dir(open(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC), fn, ctx);
}

int qb_os_is_sep(char c) { return c == '/'; }

// ---------------------------------------------------------------------------------------
// Time and processes

int32_t qb_os_time() { return (int32_t)time(nullptr); }
// The id changes only across a fork: asked of the kernel once, and again in a child (a
// system call on every request saved).
static uint32_t qb_own_pid;
static void qb_forget_pid() { qb_own_pid = 0; }

uint32_t qb_os_pid() {
    if (!qb_own_pid) {
        static bool watching = pthread_atfork(nullptr, nullptr, qb_forget_pid) == 0;
        uint32_t pid = (uint32_t)getpid();
        if (!watching) return pid;
        qb_own_pid = pid;
    }
    return qb_own_pid;
}

// A process that exists but is not ours to signal (EPERM) is alive all the same. A zombie
// counts as alive until its parent reaps it.
void qb_os_sleep_ms(uint32_t ms) {
    struct timespec ts = {time_t(ms / 1000), long(ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

int qb_os_pid_alive(uint32_t pid) {
    if (pid == 0 || pid > (uint32_t)INT_MAX) return 0;   // 0 and negatives mean groups to kill()
    if (kill((pid_t)pid, 0) == 0) return 1;
    return errno == EPERM;
}
