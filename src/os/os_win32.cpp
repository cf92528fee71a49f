// The platform layer for Windows.
//
// Segment: a file mapping backed by the paging file. Windows removes a mapping with its
// last handle, however its processes ended, so a mapping that exists is live and one left
// by processes that all died cannot exist: the lifetime os.h asks for comes for free. A
// named mutex "<name>.guard" serialises creating and attaching; the creator owns it from
// qb_os_shm_create to qb_os_shm_publish, and nobody waits for it past its bound. A
// Windows mutex belongs to a thread, so the thread that creates must be the one that
// publishes.
//
// Every object goes into the session's `Local\` namespace (or the one configured), is
// made with a security descriptor whose owner is the user's SID and whose DACL grants
// that SID alone, and is used only when its owner is that SID: another user who made the
// name first is refused, not joined.
//
// Mutex: a named kernel mutex. WaitForSingleObject reports WAIT_ABANDONED to the waiter
// that inherits one whose owner ended while holding it, and WAIT_TIMEOUT once its bound
// passed. The holder's process id lives in a small paging-file mapping "<name>.holder"
// beside it (a kernel mutex has no room for it), which goes with its last handle too.
//
// Byte-range locks: LockFileEx on the handle behind the C runtime's descriptor; they
// belong to that handle and go when it closes.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include "os/os.h"

#include <windows.h>
#include <aclapi.h>

#include <aclapi.h>
#include <sddl.h>

#include <direct.h>
#include <errno.h>
#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

#ifndef PROCESS_QUERY_LIMITED_INFORMATION
#define PROCESS_QUERY_LIMITED_INFORMATION 0x1000
#endif

// Where a creator tries to put the segment, in order. Measured in php-cgi.exe under wine
// (docs/engine.md): at start-up a process has its heaps, stacks and mappings below
// 0x02ed0000, php5.dll at 0x10000000-0x10414000, a private block of the loader at
// 0x3fe00000-0x40000000 and the DLLs from 0x63000000 up; every run alike. 0x30000000
// holds up to 254 MiB there, leaving the heaps, which grow upward from the bottom, some
// 500 MiB above php5.dll before they meet it; a segment too big for that goes to
// 0x40000000 (up to 560 MiB), and 0x20000000 and 0x50000000 are for a creator whose own
// memory sits in the way. Not measured on Windows itself, whose layout rules put the
// bottom-up allocations low and randomised DLLs high, below 0x78000000.
static const uintptr_t kCandidateBases[] = {0x30000000, 0x40000000, 0x20000000, 0x50000000};

// MapViewOfFileEx takes base addresses on this granularity.
static const uintptr_t kAllocationGranularity = 0x10000;

static void set_why(char *why, size_t whylen, const char *fmt, ...) {
    if (!why || whylen == 0) return;
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(why, whylen, fmt, ap);
    va_end(ap);
}

// The namespace of every object: "Local\" (the session's) unless the environment names
// another ("Global" for workers spread over sessions; "-" for none at all).
static const char *name_space() {
    static char ns[64];
    if (!ns[0]) {
        const char *v = getenv("QUILLBRAMBLE_SHM_NAMESPACE");
        if (!v || !*v || strlen(v) > sizeof ns - 2 || strpbrk(v, "\\/"))
            snprintf(ns, sizeof ns, "Local\\");
        else if (strcmp(v, "-") == 0)
            snprintf(ns, sizeof ns, "-");
        else
            snprintf(ns, sizeof ns, "%s\\", v);
    }
    return strcmp(ns, "-") == 0 ? "" : ns;
}

static int object_name(const char *name, const char *suffix, char *out, size_t outlen) {
    if (!name || name[0] == '\0') return 0;
    int n = snprintf(out, outlen, "%s%s%s", name_space(), name, suffix);
    return n > 0 && (size_t)n < outlen && n < MAX_PATH;
}

// "name.guard" for the segment's guard; a name too long to take the suffix keeps what
// fits of it and a hash of the whole.
static int guard_name(const char *name, char *out, size_t outlen) {
    if (object_name(name, ".guard", out, outlen)) return 1;
    if (!name || name[0] == '\0' || strlen(name) >= MAX_PATH) return 0;
    uint32_t h = 2166136261u;   // FNV-1a
    for (const char *p = name; *p; p++) h = (h ^ (unsigned char)*p) * 16777619u;
    int keep = MAX_PATH - 1 - (int)strlen(name_space()) - (int)strlen(".00000000.guard");
    int n = snprintf(out, outlen, "%s%.*s.%08x.guard", name_space(), keep, name, (unsigned)h);
    return n > 0 && (size_t)n < outlen;
}

static HANDLE as_handle(intptr_t h) { return reinterpret_cast<HANDLE>(h); }

// ---------------------------------------------------------------------------------------
// Whose objects

// The SID of the user this process runs as, read from its token once.
static PSID user_sid() {
    static union {
        SID sid;
        BYTE bytes[SECURITY_MAX_SID_SIZE];
    } copy;
    static int known;   // 1 read, -1 the token would not tell
    if (known) return known > 0 ? static_cast<PSID>(&copy) : nullptr;
    known = -1;
    HANDLE token;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return nullptr;
    union {
        TOKEN_USER user;
        BYTE bytes[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
    } info;
    DWORD len = 0;
    if (GetTokenInformation(token, TokenUser, &info, sizeof info, &len) &&
        CopySid(sizeof copy, &copy, info.user.User.Sid))
        known = 1;
    CloseHandle(token);
    return known > 0 ? static_cast<PSID>(&copy) : nullptr;
}

static int sid_text(PSID sid, char *out, size_t outlen) {
    char *text = nullptr;
    if (!sid || !ConvertSidToStringSidA(sid, &text)) return 0;
    int n = snprintf(out, outlen, "%s", text);
    LocalFree(text);
    return n > 0 && (size_t)n < outlen;
}

int qb_os_user_tag(char *out, size_t outlen) { return sid_text(user_sid(), out, outlen); }

// What we make, only this user may open: the user owns it, and the DACL's one entry
// grants the user every right.
struct owner_only {
    SECURITY_ATTRIBUTES sa;
    SECURITY_DESCRIPTOR sd;
    union {
        ACL acl;
        BYTE bytes[sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + SECURITY_MAX_SID_SIZE];
    } dacl;
};

static SECURITY_ATTRIBUTES *owner_only_attributes(owner_only *o, char *why, size_t whylen) {
    PSID sid = user_sid();
    if (!sid || !InitializeAcl(&o->dacl.acl, sizeof o->dacl, ACL_REVISION) ||
        !AddAccessAllowedAce(&o->dacl.acl, ACL_REVISION, STANDARD_RIGHTS_ALL | SPECIFIC_RIGHTS_ALL,
                             sid) ||
        !InitializeSecurityDescriptor(&o->sd, SECURITY_DESCRIPTOR_REVISION) ||
        !SetSecurityDescriptorOwner(&o->sd, sid, FALSE) ||
        !SetSecurityDescriptorDacl(&o->sd, TRUE, &o->dacl.acl, FALSE)) {
        set_why(why, whylen, "cannot make a security descriptor for this user: error %lu",
                GetLastError());
        return nullptr;
    }
    o->sa.nLength = sizeof o->sa;
    o->sa.lpSecurityDescriptor = &o->sd;
    o->sa.bInheritHandle = FALSE;
    return &o->sa;
}

// An object of that name may have been made by somebody else first: only one that this
// user owns is used.
static int handle_trusted(HANDLE h, const char *what, const char *name, char *why, size_t whylen) {
    PSID owner = nullptr, me = user_sid();
    PSECURITY_DESCRIPTOR sd = nullptr;
    DWORD rc = GetSecurityInfo(h, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr,
                               nullptr, nullptr, &sd);
    int ok = rc == ERROR_SUCCESS && owner && me && EqualSid(owner, me);
    if (!ok) {
        char theirs[192] = "an owner that cannot be read", ours[192] = "?";
        if (rc == ERROR_SUCCESS && owner) sid_text(owner, theirs, sizeof theirs);
        sid_text(me, ours, sizeof ours);
        set_why(why, whylen, "%s %s belongs to %s; only objects of %s are used", what, name, theirs,
                ours);
    }
    if (sd) LocalFree(sd);
    return ok;
}

static int last_failure;
int qb_os_shm_last_failure() { return last_failure; }

// Takes the guard mutex, creating it if need be, within QB_OS_GUARD_WAIT_MS. An abandoned
// guard means a creator died laying its segment out; its mapping died with it, so the
// guard is simply ours. -1 with last_failure set when it cannot be had.
static HANDLE guard_take(const char *name, char *why, size_t whylen) {
    last_failure = QB_OS_SHM_REFUSED;
    char g[MAX_PATH + 8];
    if (!guard_name(name, g, sizeof g)) {
        set_why(why, whylen, "unusable segment name \"%s\"", name ? name : "");
        return nullptr;
    }
    owner_only o;
    SECURITY_ATTRIBUTES *sa = owner_only_attributes(&o, why, whylen);
    if (!sa) return nullptr;
    HANDLE h = CreateMutexA(sa, FALSE, g);
    if (!h) {
        DWORD err = GetLastError();
        if (err == ERROR_ACCESS_DENIED)
            set_why(why, whylen, "the guard %s belongs to another user", g);
        else
            set_why(why, whylen, "cannot open the guard %s: error %lu", g, err);
        return nullptr;
    }
    if (!handle_trusted(h, "the guard", g, why, whylen)) {
        CloseHandle(h);
        return nullptr;
    }
    DWORD w = WaitForSingleObject(h, QB_OS_GUARD_WAIT_MS);
    if (w == WAIT_TIMEOUT) {
        set_why(why, whylen, "the guard %s of segment %s has been held by another process for %u ms",
                g, name, (unsigned)QB_OS_GUARD_WAIT_MS);
        CloseHandle(h);
        return nullptr;
    }
    if (w != WAIT_OBJECT_0 && w != WAIT_ABANDONED) {
        set_why(why, whylen, "cannot take the guard %s: error %lu", g, GetLastError());
        CloseHandle(h);
        return nullptr;
    }
    return h;
}

static void guard_release(HANDLE h) {
    if (!h) return;
    ReleaseMutex(h);
    CloseHandle(h);
}

// ---------------------------------------------------------------------------------------
// Named shared segment

int qb_os_shm_candidate_bases(const uintptr_t **bases) {
    *bases = kCandidateBases;
    return (int)(sizeof kCandidateBases / sizeof kCandidateBases[0]);
}

uintptr_t qb_os_shm_default_base() { return kCandidateBases[0]; }

uintptr_t qb_os_shm_base_granularity() { return kAllocationGranularity; }

static void shm_reset(qb_os_shm *shm) {
    shm->addr = nullptr;
    shm->size = 0;
    shm->handle = -1;
    shm->guard = -1;
    shm->name[0] = '\0';
    shm->companion[0] = '\0';
}

// Says what occupies the range [base, base + size) that a view could not take: the first
// region in it that is in use, and the module's name when it is one. Wine reports ranges
// it keeps for views as reserved private memory; a reservation of our own at the same
// place tells those from memory that is really taken.
static void describe_taken(uintptr_t base, uint32_t size, DWORD err, char *out, size_t outlen) {
    uint64_t end = (uint64_t)base + size;
    for (uint64_t at = base; at < end; at += kAllocationGranularity) {
        void *p = reinterpret_cast<void *>((uintptr_t)at);
        MEMORY_BASIC_INFORMATION mi;
        if (!VirtualQuery(p, &mi, sizeof mi)) break;
        if (mi.State == MEM_FREE) continue;
        if (mi.State == MEM_RESERVE && mi.Type == MEM_PRIVATE) {
            void *probe = VirtualAlloc(p, kAllocationGranularity, MEM_RESERVE, PAGE_NOACCESS);
            if (probe) {
                VirtualFree(probe, 0, MEM_RELEASE);
                continue;
            }
        }
        char module[MAX_PATH] = "";
        if (mi.Type == MEM_IMAGE &&
            GetModuleFileNameA(static_cast<HMODULE>(mi.AllocationBase), module, sizeof module)) {
            const char *slash = strrchr(module, '\\');
            if (slash) memmove(module, slash + 1, strlen(slash + 1) + 1);
        }
        snprintf(out, outlen, "0x%08lx-0x%08lx is in use (%s%s)",
                 (unsigned long)(uintptr_t)mi.AllocationBase,
                 (unsigned long)((uintptr_t)mi.BaseAddress + mi.RegionSize),
                 mi.Type == MEM_IMAGE ? "the module " : mi.Type == MEM_MAPPED ? "a mapping" : "memory",
                 module);
        return;
    }
    snprintf(out, outlen, "error %lu", err);
}

static void *view_at(HANDLE map, uint32_t size, uintptr_t base, char *why, size_t whylen) {
    if (base % kAllocationGranularity != 0) {
        set_why(why, whylen, "base 0x%08lx is not on a 64 KiB boundary", (unsigned long)base);
        return nullptr;
    }
    void *addr = MapViewOfFileEx(map, FILE_MAP_ALL_ACCESS, 0, 0, size, reinterpret_cast<void *>(base));
    if (!addr) {
        DWORD err = GetLastError();
        char what[200];
        describe_taken(base, size, err, what, sizeof what);
        set_why(why, whylen, "cannot map %u bytes at 0x%08lx: %s", size, (unsigned long)base, what);
    }
    return addr;
}

int qb_os_shm_create_failed_at_base() { return last_failure == QB_OS_SHM_AT_BASE; }

int qb_os_shm_create(qb_os_shm *shm, const char *name, uint32_t size, uintptr_t base,
                     char *why, size_t whylen) {
    last_failure = QB_OS_SHM_REFUSED;
    shm_reset(shm);
    char kname[MAX_PATH];
    if (!object_name(name, "", kname, sizeof kname)) {
        set_why(why, whylen, "unusable segment name \"%s\"", name ? name : "");
        return 0;
    }
    if (size == 0) {
        set_why(why, whylen, "segment %s: size 0", name);
        return 0;
    }
    owner_only o;
    SECURITY_ATTRIBUTES *sa = owner_only_attributes(&o, why, whylen);
    if (!sa) return 0;
    HANDLE g = guard_take(name, why, whylen);
    if (!g) return 0;
    last_failure = QB_OS_SHM_REFUSED;
    HANDLE map = CreateFileMappingA(INVALID_HANDLE_VALUE, sa, PAGE_READWRITE | SEC_COMMIT,
                                    0, size, kname);
    DWORD err = GetLastError();
    if (!map) {
        // ERROR_COMMITMENT_LIMIT and the like: no room for it; trying again would not help
        if (err == ERROR_ACCESS_DENIED)
            set_why(why, whylen, "the segment %s belongs to another user", kname);
        else
            set_why(why, whylen, "cannot create segment %s: error %lu", kname, err);
        guard_release(g);
        return 0;
    }
    if (!handle_trusted(map, "the segment", kname, why, whylen)) {
        CloseHandle(map);
        guard_release(g);
        return 0;
    }
    if (err == ERROR_ALREADY_EXISTS) {
        // it exists, so some process still has a handle: a live segment
        CloseHandle(map);
        set_why(why, whylen, "segment %s is held by a live process", name);
        last_failure = QB_OS_SHM_AGAIN;
        guard_release(g);
        return 0;
    }
    void *addr = view_at(map, size, base, why, whylen);
    if (!addr) {
        last_failure = QB_OS_SHM_AT_BASE;
        CloseHandle(map);
        guard_release(g);
        return 0;
    }
    shm->addr = addr;
    shm->size = size;
    shm->handle = reinterpret_cast<intptr_t>(map);
    shm->guard = reinterpret_cast<intptr_t>(g);
    snprintf(shm->name, sizeof shm->name, "%s", name);
    return 1;
}

// SEC_COMMIT charged the whole section against the commit limit when it was made (a
// machine short of it refuses CreateFileMappingA), and its pages are zero pages until
// touched: there is nothing to reserve and nothing that could fault later.
int qb_os_shm_reserve(qb_os_shm *shm, uint32_t offset, uint32_t length, char *why, size_t whylen) {
    (void)offset;
    (void)length;
    if (shm->handle == -1 || !shm->addr) {
        set_why(why, whylen, "segment is not open");
        return 0;
    }
    return 1;
}

void qb_os_shm_publish(qb_os_shm *shm) {
    if (shm->guard != -1) guard_release(as_handle(shm->guard));
    shm->guard = -1;
}

int qb_os_shm_attach(qb_os_shm *shm, const char *name, char *why, size_t whylen) {
    last_failure = QB_OS_SHM_REFUSED;
    shm_reset(shm);
    char kname[MAX_PATH];
    if (!object_name(name, "", kname, sizeof kname)) {
        set_why(why, whylen, "unusable segment name \"%s\"", name ? name : "");
        return 0;
    }
    HANDLE g = guard_take(name, why, whylen);
    if (!g) return 0;
    last_failure = QB_OS_SHM_REFUSED;
    HANDLE map = OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, kname);
    if (!map) {
        DWORD err = GetLastError();
        if (err == ERROR_FILE_NOT_FOUND) {
            set_why(why, whylen, "no segment named %s", name);
            last_failure = QB_OS_SHM_ABSENT;
        } else if (err == ERROR_ACCESS_DENIED) {
            set_why(why, whylen, "the segment %s belongs to another user", kname);
        } else {
            set_why(why, whylen, "cannot open segment %s: error %lu", kname, err);
        }
        guard_release(g);
        return 0;
    }
    if (!handle_trusted(map, "the segment", kname, why, whylen)) {
        CloseHandle(map);
        guard_release(g);
        return 0;
    }
    void *addr = MapViewOfFile(map, FILE_MAP_ALL_ACCESS, 0, 0, 0);
    guard_release(g);
    if (!addr) {
        set_why(why, whylen, "cannot map segment %s: error %lu", name, GetLastError());
        CloseHandle(map);
        return 0;
    }
    // The view of the whole section tells its size, rounded up to pages.
    MEMORY_BASIC_INFORMATION mi;
    VirtualQuery(addr, &mi, sizeof mi);
    shm->addr = addr;
    shm->size = (uint32_t)mi.RegionSize;
    shm->handle = reinterpret_cast<intptr_t>(map);
    snprintf(shm->name, sizeof shm->name, "%s", name);
    return 1;
}

int qb_os_shm_remap(qb_os_shm *shm, uintptr_t base, char *why, size_t whylen) {
    if (shm->handle == -1) {
        set_why(why, whylen, "segment is not open");
        return 0;
    }
    if (shm->addr == reinterpret_cast<void *>(base)) return 1;
    // the old view goes first, so that it is never what stands in the way
    if (shm->addr) UnmapViewOfFile(shm->addr);
    shm->addr = view_at(as_handle(shm->handle), shm->size, base, why, whylen);
    return shm->addr != nullptr;
}

// The mutex's name goes with its last handle, as the segment's does.
void qb_os_shm_keep_with(qb_os_shm *shm, const char *mutex_name) {
    snprintf(shm->companion, sizeof shm->companion, "%s", mutex_name ? mutex_name : "");
}

void qb_os_shm_close(qb_os_shm *shm) {
    if (shm->addr) UnmapViewOfFile(shm->addr);
    if (shm->handle != -1) CloseHandle(as_handle(shm->handle));
    if (shm->guard != -1) guard_release(as_handle(shm->guard));
    shm->addr = nullptr;
    shm->handle = -1;
    shm->guard = -1;
    shm->size = 0;
}

// Nothing to do: the name goes with the last handle.
void *qb_os_private_at(uintptr_t at, uint32_t size) {
    if (at == 0 || at % kAllocationGranularity != 0 || (uint64_t)at + size > (uint64_t)UINTPTR_MAX + 1)
        return nullptr;
    // VirtualAlloc fails on a range that is reserved already: it never maps over anything
    void *p = VirtualAlloc(reinterpret_cast<void *>(at), size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
    if (p && p != reinterpret_cast<void *>(at)) {
        VirtualFree(p, 0, MEM_RELEASE);
        return nullptr;
    }
    return p;
}

void qb_os_private_free(void *p, uint32_t) {
    if (p) VirtualFree(p, 0, MEM_RELEASE);
}

void qb_os_shm_unlink(const char *) {}

// ---------------------------------------------------------------------------------------
// Named mutex

static void mutex_reset(qb_os_mutex *m) {
    m->impl = nullptr;
    m->handle = -1;
    m->name[0] = '\0';
    m->holder = nullptr;
    m->holder_map = nullptr;
}

// The holder word of the mutex `name`, made by the first process to ask. Without it the
// mutex still works; a waiter that gives up then cannot say who held it.
static void holder_open(qb_os_mutex *m, const char *name) {
    char h[MAX_PATH + 8];
    if (!object_name(name, ".holder", h, sizeof h)) return;
    // only this user's, as the mutex is: a planted word could only lie about the holder,
    // but it is not ours to write into either
    owner_only o;
    SECURITY_ATTRIBUTES *sa = owner_only_attributes(&o, nullptr, 0);
    if (!sa) return;
    HANDLE map = CreateFileMappingA(INVALID_HANDLE_VALUE, sa, PAGE_READWRITE, 0, 4096, h);
    if (!map) return;
    if (!handle_trusted(map, "the holder word", h, nullptr, 0)) {
        CloseHandle(map);
        return;
    }
    void *view = MapViewOfFile(map, FILE_MAP_ALL_ACCESS, 0, 0, sizeof(uint32_t));
    if (!view) {
        CloseHandle(map);
        return;
    }
    m->holder = static_cast<volatile uint32_t *>(view);
    m->holder_map = map;
}

static void mutex_opened(qb_os_mutex *m, HANDLE h, const char *name) {
    m->impl = h;
    m->handle = reinterpret_cast<intptr_t>(h);
    snprintf(m->name, sizeof m->name, "%s", name);
    holder_open(m, name);
}

int qb_os_mutex_create(qb_os_mutex *m, const char *name, char *why, size_t whylen) {
    mutex_reset(m);
    char kname[MAX_PATH];
    if (!object_name(name, "", kname, sizeof kname)) {
        set_why(why, whylen, "unusable mutex name \"%s\"", name ? name : "");
        return 0;
    }
    owner_only o;
    SECURITY_ATTRIBUTES *sa = owner_only_attributes(&o, why, whylen);
    if (!sa) return 0;
    // opens the existing mutex of that name, if some process still has one
    HANDLE h = CreateMutexA(sa, FALSE, kname);
    if (!h) {
        set_why(why, whylen, "cannot create mutex %s: error %lu", kname, GetLastError());
        return 0;
    }
    if (!handle_trusted(h, "the mutex", kname, why, whylen)) {
        CloseHandle(h);
        return 0;
    }
    mutex_opened(m, h, name);
    return 1;
}

int qb_os_mutex_open(qb_os_mutex *m, const char *name, char *why, size_t whylen) {
    mutex_reset(m);
    char kname[MAX_PATH];
    if (!object_name(name, "", kname, sizeof kname)) {
        set_why(why, whylen, "unusable mutex name \"%s\"", name ? name : "");
        return 0;
    }
    HANDLE h = OpenMutexA(SYNCHRONIZE | MUTEX_MODIFY_STATE | READ_CONTROL, FALSE, kname);
    if (!h) {
        DWORD err = GetLastError();
        if (err == ERROR_FILE_NOT_FOUND)
            set_why(why, whylen, "no mutex named %s", name);
        else
            set_why(why, whylen, "cannot open mutex %s: error %lu", kname, err);
        return 0;
    }
    if (!handle_trusted(h, "the mutex", kname, why, whylen)) {
        CloseHandle(h);
        return 0;
    }
    mutex_opened(m, h, name);
    return 1;
}

int qb_os_mutex_lock(qb_os_mutex *m, uint32_t timeout_ms) {
    if (!m->impl) return QB_OS_LOCK_FAILED;
    int rc;
    switch (WaitForSingleObject(static_cast<HANDLE>(m->impl), timeout_ms)) {
    case WAIT_OBJECT_0: rc = QB_OS_LOCK_TAKEN; break;
    case WAIT_ABANDONED: rc = QB_OS_LOCK_ABANDONED; break;   // its owner ended holding it
    case WAIT_TIMEOUT: return QB_OS_LOCK_TIMED_OUT;
    default: return QB_OS_LOCK_FAILED;
    }
    if (m->holder) InterlockedExchange(reinterpret_cast<volatile LONG *>(m->holder), LONG(qb_os_pid()));
    return rc;
}

int qb_os_mutex_unlock(qb_os_mutex *m) {
    if (!m->impl) return 0;
    // Cleared while still held, so that a waiter never reads our id after we let go; a
    // mutex this thread does not own is refused by ReleaseMutex and the word left alone.
    LONG self = LONG(qb_os_pid());
    volatile LONG *word = reinterpret_cast<volatile LONG *>(m->holder);
    bool ours = word && InterlockedCompareExchange(word, 0, self) == self;
    if (ReleaseMutex(static_cast<HANDLE>(m->impl))) return 1;
    if (ours) InterlockedExchange(word, self);
    return 0;
}

uint32_t qb_os_mutex_holder(const qb_os_mutex *m) {
    return m->holder ? uint32_t(InterlockedCompareExchange(reinterpret_cast<volatile LONG *>(m->holder), 0, 0))
                     : 0;
}

void qb_os_mutex_close(qb_os_mutex *m) {
    if (m->impl) CloseHandle(static_cast<HANDLE>(m->impl));
    if (m->holder) UnmapViewOfFile(const_cast<uint32_t *>(m->holder));
    if (m->holder_map) CloseHandle(static_cast<HANDLE>(m->holder_map));
    mutex_reset(m);
}

// Nothing to do: the name goes with the last handle.
void qb_os_mutex_unlink(const char *) {}

// ---------------------------------------------------------------------------------------
// Files

// A plain open follows reparse points and opens whatever the name is (a pipe, a device).
// With QB_OS_O_NOFOLLOW the handle is opened on the name itself and refused unless it is
// a file on disk without a reparse point; it shares deletion, so that a writer may
// replace the name while a reader still reads the old file.
static int open_nofollow(const char *path, int flags, int mode) {
    DWORD access = ((flags & QB_OS_O_READ) ? GENERIC_READ : 0) | ((flags & QB_OS_O_WRITE) ? GENERIC_WRITE : 0);
    DWORD disposition = (flags & QB_OS_O_CREATE) && (flags & QB_OS_O_EXCL)    ? CREATE_NEW
                        : (flags & QB_OS_O_CREATE) && (flags & QB_OS_O_TRUNC) ? CREATE_ALWAYS
                        : (flags & QB_OS_O_CREATE)                            ? OPEN_ALWAYS
                        : (flags & QB_OS_O_TRUNC)                             ? TRUNCATE_EXISTING
                                                                              : OPEN_EXISTING;
    DWORD attributes = (mode & 0222) || !(flags & QB_OS_O_CREATE) ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY;
    HANDLE h = CreateFileA(path, access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           disposition, attributes | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        DWORD e = GetLastError();
        errno = e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND ? ENOENT
                : e == ERROR_FILE_EXISTS || e == ERROR_ALREADY_EXISTS  ? EEXIST
                                                                       : EACCES;
        return -1;
    }
    BY_HANDLE_FILE_INFORMATION info;
    if (GetFileType(h) != FILE_TYPE_DISK || !GetFileInformationByHandle(h, &info) ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY))) {
        CloseHandle(h);
        SetLastError(ERROR_ACCESS_DENIED);
        errno = EACCES;
        return -1;
    }
    int crt = (flags & QB_OS_O_WRITE) ? ((flags & QB_OS_O_READ) ? _O_RDWR : _O_WRONLY) : _O_RDONLY;
    if (flags & QB_OS_O_APPEND) crt |= _O_APPEND;
    int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), crt | _O_BINARY | _O_NOINHERIT);
    if (fd < 0) CloseHandle(h);
    return fd;
}

int qb_os_open(const char *path, int flags, int mode) {
    if (flags & QB_OS_O_NOFOLLOW) return open_nofollow(path, flags, mode);
    int rw = (flags & QB_OS_O_READ) && (flags & QB_OS_O_WRITE) ? _O_RDWR
             : (flags & QB_OS_O_WRITE)                          ? _O_WRONLY
                                                                : _O_RDONLY;
    int f = rw | _O_BINARY | _O_NOINHERIT;
    if (flags & QB_OS_O_CREATE) f |= _O_CREAT;
    if (flags & QB_OS_O_TRUNC) f |= _O_TRUNC;
    if (flags & QB_OS_O_APPEND) f |= _O_APPEND;
    if (flags & QB_OS_O_EXCL) f |= _O_EXCL;
    int pmode = _S_IREAD | ((mode & 0222) ? _S_IWRITE : 0);
    return _open(path, f, pmode);
}

int qb_os_read(int fd, void *buf, uint32_t n) {
    char *p = static_cast<char *>(buf);
    uint32_t done = 0;
    while (done < n) {
        int r = _read(fd, p + done, n - done);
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
        int w = _write(fd, p + done, n - done);
        if (w <= 0) return -1;
        done += (uint32_t)w;
    }
    return (int)done;
}

int qb_os_close(int fd) { return _close(fd) == 0; }
int qb_os_unlink(const char *path) { return _unlink(path) == 0; }

int qb_os_mkdir(const char *path) {
    if (_mkdir(path) == 0) return 1;
    DWORD a = GetFileAttributesA(path);
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

int qb_os_mkdir_owner(const char *path, qb_os_owner *o) {
    if (_mkdir(path) != 0 && errno != EEXIST) {
        memset(o, 0, sizeof *o);
        return 0;
    }
    return qb_os_owner_path(path, 0, o);
}

int qb_os_rmdir(const char *path) { return _rmdir(path) == 0; }

// rename() on Windows refuses an existing target.
int qb_os_rename(const char *from, const char *to) {
    return MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING) != 0;
}

int qb_os_last_error() { return (int)GetLastError(); }

// Unlike fcntl's locks these are mandatory: another handle cannot read or write bytes
// under an exclusive lock. And they stack: a range locked twice needs two unlocks.
int qb_os_lock_range(int fd, uint32_t offset, uint32_t length, int kind, int wait) {
    if (length == 0) return 0;
    HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
    if (h == INVALID_HANDLE_VALUE) return 0;
    OVERLAPPED ov;
    memset(&ov, 0, sizeof ov);
    ov.Offset = offset;
    DWORD flags = (kind == QB_OS_LOCK_EXCLUSIVE ? LOCKFILE_EXCLUSIVE_LOCK : 0) |
                  (wait ? 0 : LOCKFILE_FAIL_IMMEDIATELY);
    return LockFileEx(h, flags, 0, length, 0, &ov) != 0;
}

int qb_os_unlock_range(int fd, uint32_t offset, uint32_t length) {
    HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
    if (h == INVALID_HANDLE_VALUE || length == 0) return 0;
    OVERLAPPED ov;
    memset(&ov, 0, sizeof ov);
    ov.Offset = offset;
    return UnlockFileEx(h, 0, length, 0, &ov) != 0;
}

static void fill_stat(const struct _stat32 &s, qb_os_stat *st) {
    st->mtime = (int32_t)s.st_mtime;
    st->size = (uint32_t)s.st_size;
    st->is_dir = (s.st_mode & _S_IFDIR) ? 1 : 0;
}

int qb_os_stat_path(const char *path, qb_os_stat *st) {
    struct _stat32 s;
    if (_stat32(path, &s) != 0) return 0;
    fill_stat(s, st);
    return 1;
}

int qb_os_stat_nofollow(const char *path, qb_os_stat *st) { return qb_os_stat_path(path, st); }

int qb_os_stat_fd(int fd, qb_os_stat *st) {
    struct _stat32 s;
    if (_fstat32(fd, &s) != 0) return 0;
    fill_stat(s, st);
    return 1;
}

// The owner of what `h` names against this process's user. A file system that keeps no
// owner (FAT, some network shares) cannot tell: such a file counts as the user's own,
// the one thing Windows cannot check here.
static void fill_owner(HANDLE h, qb_os_owner *o) {
    BY_HANDLE_FILE_INFORMATION info;
    DWORD type = GetFileType(h);
    if (type != FILE_TYPE_DISK || !GetFileInformationByHandle(h, &info)) {
        o->kind = QB_OS_KIND_OTHER;
    } else {
        o->kind = (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ? QB_OS_KIND_LINK
                  : (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)   ? QB_OS_KIND_DIR
                                                                         : QB_OS_KIND_FILE;
    }
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr,
                        &sd) != ERROR_SUCCESS || !owner) {
        o->mine = 1;
        if (sd) LocalFree(sd);
        return;
    }
    HANDLE token = nullptr;
    union {
        TOKEN_USER user;
        char room[256];
    } tu;
    DWORD got = 0;
    // An elevated administrator's new files belong to the Administrators, the token's
    // default owner, rather than to the user: both count as the user's own.
    union {
        TOKEN_OWNER owner;
        char room[256];
    } to;
    if (OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
        if (GetTokenInformation(token, TokenUser, &tu, sizeof tu, &got)) o->mine = EqualSid(owner, tu.user.User.Sid) != 0;
        if (!o->mine && GetTokenInformation(token, TokenOwner, &to, sizeof to, &got))
            o->mine = EqualSid(owner, to.owner.Owner) != 0;
        CloseHandle(token);
    }
    o->by_root = IsWellKnownSid(owner, WinLocalSystemSid) || IsWellKnownSid(owner, WinBuiltinAdministratorsSid);
    LocalFree(sd);
}

static int owner_of_handle(HANDLE h, qb_os_owner *o) {
    if (h == INVALID_HANDLE_VALUE) return 0;
    fill_owner(h, o);
    return 1;
}

int qb_os_owner_path(const char *path, int follow, qb_os_owner *o) {
    memset(o, 0, sizeof *o);
    // Backup semantics open directories too; READ_CONTROL is all the owner needs.
    HANDLE h = CreateFileA(path, READ_CONTROL | FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS | (follow ? 0 : FILE_FLAG_OPEN_REPARSE_POINT), nullptr);
    if (h == INVALID_HANDLE_VALUE) return 0;
    owner_of_handle(h, o);
    CloseHandle(h);
    return 1;
}

int qb_os_owner_fd(int fd, qb_os_owner *o) {
    memset(o, 0, sizeof *o);
    return owner_of_handle(reinterpret_cast<HANDLE>(_get_osfhandle(fd)), o);
}

uint32_t qb_os_euid() { return 0; }

int qb_os_default_cache_dir(char *buf, size_t len) {
    char temp[MAX_PATH + 1], user[257];
    DWORD n = GetTempPathA(sizeof temp, temp);
    DWORD ulen = sizeof user;
    if (n == 0 || n >= sizeof temp || !GetUserNameA(user, &ulen)) return 0;
    while (n > 0 && (temp[n - 1] == '\\' || temp[n - 1] == '/')) temp[--n] = '\0';
    int w = snprintf(buf, len, "%s\\quillbramble-%s", temp, user);
    return w > 0 && (size_t)w < len;
}

static int list_pattern(const char *dir, qb_os_dir_fn fn, void *ctx) {
    char pattern[MAX_PATH];
    size_t n = strlen(dir);
    const char *sep = n && (dir[n - 1] == '/' || dir[n - 1] == '\\') ? "" : "\\";
    if (snprintf(pattern, sizeof pattern, "%s%s*", dir, sep) >= (int)sizeof pattern) return 0;
    WIN32_FIND_DATAA fd;
    HANDLE h = FindFirstFileA(pattern, &fd);
    if (h == INVALID_HANDLE_VALUE) return 0;   // even an empty directory lists "."
    do {
        const char *e = fd.cFileName;
        if (e[0] == '.' && (e[1] == '\0' || (e[1] == '.' && e[2] == '\0'))) continue;
        DWORD a = fd.dwFileAttributes;
        int is_dir = (a & FILE_ATTRIBUTE_DIRECTORY) && !(a & FILE_ATTRIBUTE_REPARSE_POINT);
        if (!fn(e, is_dir, ctx)) break;
    } while (FindNextFileA(h, &fd));
    FindClose(h);
    return 1;
}

int qb_os_list_dir(const char *dir, qb_os_dir_fn fn, void *ctx) { return list_pattern(dir, fn, ctx); }

int qb_os_list_dir_nofollow(const char *dir, qb_os_dir_fn fn, void *ctx) {
    DWORD a = GetFileAttributesA(dir);
    if (a == INVALID_FILE_ATTRIBUTES || (a & FILE_ATTRIBUTE_REPARSE_POINT) || !(a & FILE_ATTRIBUTE_DIRECTORY)) return 0;
    return list_pattern(dir, fn, ctx);
}

int qb_os_is_sep(char c) { return c == '/' || c == '\\'; }

// ---------------------------------------------------------------------------------------
// Time and processes

int32_t qb_os_time() { return (int32_t)_time32(nullptr); }
uint32_t qb_os_pid() { return (uint32_t)_getpid(); }

// A process we may not query exists all the same.
void qb_os_sleep_ms(uint32_t ms) { Sleep(ms); }

int qb_os_pid_alive(uint32_t pid) {
    if (pid == 0) return 0;
    HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (!h) return GetLastError() == ERROR_ACCESS_DENIED;
    DWORD code = 0;
    BOOL ok = GetExitCodeProcess(h, &code);
    CloseHandle(h);
    return ok && code == STILL_ACTIVE;
}
