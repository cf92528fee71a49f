// The Windows build of the test-only module (qbtest.dll, cmake/windows.cmake), for the
// wine tests: crash a request with a real access violation, tell whether a SIGSEGV
// handler other than the C runtime's default is installed, as the request sees it, show
// the process's address space, hold the segment's mutex until the process is killed, and
// plant the segment's objects first, as another user or a stuck process would.
// qbtest.cpp's other probes read dladdr and sigaction, which Windows does not have.
//
// QBTEST_RESERVE in the environment ("0xADDR+0xSIZE", several separated by commas)
// reserves those ranges while the DLL loads, before any module starts and before the
// DLLs listed after this one in php.ini load: a process made to have its own memory where
// another process put the shared segment, or where a later DLL wants to be loaded.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
extern "C" {
#include "php.h"
#include "SAPI.h"
}

#include <windows.h>
#include <sddl.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

static void reserve_from_environment() {
    const char *spec = getenv("QBTEST_RESERVE");
    while (spec && *spec) {
        char *end = nullptr;
        uintptr_t at = strtoul(spec, &end, 0);
        uintptr_t size = end && *end == '+' ? strtoul(end + 1, &end, 0) : 0x10000;
        void *got = VirtualAlloc(reinterpret_cast<void *>(at), size, MEM_RESERVE, PAGE_NOACCESS);
        if (got != reinterpret_cast<void *>(at))
            fprintf(stderr, "qbtest: cannot reserve 0x%08lx+0x%lx\n", (unsigned long)at,
                    (unsigned long)size);
        spec = end && *end == ',' ? end + 1 : nullptr;
    }
}

BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) reserve_from_environment();
    return TRUE;
}

// One line per allocation (regions of one AllocationBase merged), lowest first:
// "start end kind what", kind one of image, mapped, heap, stack, private, reserved;
// `what` names the module of an image. The gaps between lines are free. With a true
// argument, every region as VirtualQuery gives it: "start end state type allocbase".
PHP_FUNCTION(qbtest_vm_map) {
    zend_bool raw = 0;
    if (zend_parse_parameters(ZEND_NUM_ARGS() TSRMLS_CC, "|b", &raw) == FAILURE) return;
    HANDLE heaps[64];
    DWORD nheaps = GetProcessHeaps(64, heaps);
    if (nheaps > 64) nheaps = 64;
    size_t len = 0, cap = 4096;
    char *out = static_cast<char *>(emalloc(cap));
    out[0] = '\0';
    uintptr_t at = 0x10000;
    MEMORY_BASIC_INFORMATION mi;
    while (at < 0x80000000u && VirtualQuery(reinterpret_cast<void *>(at), &mi, sizeof mi)) {
        uintptr_t start = reinterpret_cast<uintptr_t>(mi.BaseAddress);
        uintptr_t next = start + mi.RegionSize;
        if (mi.State == MEM_FREE) {
            at = next;
            continue;
        }
        void *alloc = mi.AllocationBase;
        if (raw) {
            char line[96];
            snprintf(line, sizeof line, "0x%08lx 0x%08lx %lx %lx 0x%08lx\n", (unsigned long)start,
                     (unsigned long)next, (unsigned long)mi.State, (unsigned long)mi.Type,
                     (unsigned long)(uintptr_t)alloc);
            size_t n = strlen(line);
            if (len + n + 1 > cap) out = static_cast<char *>(erealloc(out, cap *= 2));
            memcpy(out + len, line, n + 1);
            len += n;
            at = next;
            continue;
        }
        int committed = mi.State == MEM_COMMIT, guard = (mi.Protect & PAGE_GUARD) != 0;
        DWORD type = mi.Type;
        // the rest of the same allocation
        while (next < 0x80000000u && VirtualQuery(reinterpret_cast<void *>(next), &mi, sizeof mi) &&
               mi.State != MEM_FREE && mi.AllocationBase == alloc) {
            committed |= mi.State == MEM_COMMIT;
            guard |= (mi.Protect & PAGE_GUARD) != 0;
            next = reinterpret_cast<uintptr_t>(mi.BaseAddress) + mi.RegionSize;
        }
        char what[MAX_PATH] = "-";
        const char *kind = "private";
        if (type == MEM_IMAGE) {
            kind = "image";
            char path[MAX_PATH];
            if (GetModuleFileNameA(static_cast<HMODULE>(alloc), path, sizeof path)) {
                const char *base = strrchr(path, '\\');
                snprintf(what, sizeof what, "%s", base ? base + 1 : path);
            }
        } else if (type == MEM_MAPPED) {
            kind = "mapped";
        } else if (guard) {
            kind = "stack";
        } else {
            for (DWORD i = 0; i < nheaps; i++)
                if (heaps[i] == alloc) kind = "heap";
            if (kind[0] == 'p' && !committed) kind = "reserved";
        }
        char line[MAX_PATH + 64];
        snprintf(line, sizeof line, "0x%08lx 0x%08lx %s %s\n", (unsigned long)start,
                 (unsigned long)next, kind, what);
        size_t n = strlen(line);
        if (len + n + 1 > cap) out = static_cast<char *>(erealloc(out, cap *= 2));
        memcpy(out + len, line, n + 1);
        len += n;
        at = next;
    }
    RETURN_STRINGL(out, len, 0);
}

// A write through a null pointer: an access violation (0xC0000005) inside php5.dll's
// executor, as a faulty extension would make one.
PHP_FUNCTION(qbtest_crash) {
    volatile int *nowhere = nullptr;
    *nowhere = 1;
}

// "default", "ignored" or "installed": what signal() of this DLL's C runtime (the one
// php5.dll and the extension use, msvcr90.dll) holds for SIGSEGV.
PHP_FUNCTION(qbtest_sigsegv_handler) {
    void (*old)(int) = signal(SIGSEGV, SIG_DFL);
    signal(SIGSEGV, old);
    const char *what = old == SIG_DFL ? "default" : old == SIG_IGN ? "ignored"
                       : old == SIG_ERR ? "error" : "installed";
    RETURN_STRING(what, 1);
}

// Where a view of a file mapping can go in this process, found by trying: every multiple
// of `step` (at least 64 KiB) below 2 GiB where a view of `step` bytes maps, merged into
// "start end" lines. What VirtualQuery calls free is not all a view may take under wine,
// which also reports some ranges that views may take as reserved.
PHP_FUNCTION(qbtest_free_map) {
    long step = 0x100000;
    if (zend_parse_parameters(ZEND_NUM_ARGS() TSRMLS_CC, "|l", &step) == FAILURE) return;
    if (step < 0x10000 || step % 0x10000) RETURN_FALSE;
    HANDLE map = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, (DWORD)step, nullptr);
    if (!map) RETURN_FALSE;
    size_t len = 0, cap = 4096;
    char *out = static_cast<char *>(emalloc(cap));
    out[0] = '\0';
    uintptr_t run = 0;
    for (uintptr_t at = (uintptr_t)step; at <= 0x80000000u; at += (uintptr_t)step) {
        void *v = at < 0x80000000u
                      ? MapViewOfFileEx(map, FILE_MAP_ALL_ACCESS, 0, 0, (SIZE_T)step, reinterpret_cast<void *>(at))
                      : nullptr;
        if (v) UnmapViewOfFile(v);
        if (v && !run) run = at;
        if (!v && run) {
            char line[64];
            snprintf(line, sizeof line, "0x%08lx 0x%08lx\n", (unsigned long)run, (unsigned long)at);
            size_t n = strlen(line);
            if (len + n + 1 > cap) out = static_cast<char *>(erealloc(out, cap *= 2));
            memcpy(out + len, line, n + 1);
            len += n;
            run = 0;
        }
    }
    CloseHandle(map);
    RETURN_STRINGL(out, len, 0);
}

// Takes the shared segment's mutex by its name (made from the SAPI's name as the
// extension makes it), records this process as its holder in the word the extension keeps
// beside it ("<name>.holder"), writes "held <pid>" to the file `marker` once it holds it,
// and keeps it for ever: the process is then killed holding it, as a worker that dies
// inside the lock.
// false (and a warning) when the mutex cannot be opened or taken within 10 s.
// The user's SID as text, or "" when the token will not tell.
static void user_sid_text(char *out, size_t outlen) {
    out[0] = '\0';
    HANDLE token;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return;
    union {
        TOKEN_USER user;
        BYTE bytes[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
    } info;
    DWORD len = 0;
    char *text = nullptr;
    if (GetTokenInformation(token, TokenUser, &info, sizeof info, &len) &&
        ConvertSidToStringSidA(info.user.User.Sid, &text)) {
        snprintf(out, outlen, "%s", text);
        LocalFree(text);
    }
    CloseHandle(token);
}

// The segment's object names as the extension makes them: in Local\, after the key and
// the user's SID, then `suffix` ("", ".sem", ".guard").
static void segment_object_name(char *out, size_t outlen, const char *suffix) {
    char sid[192], stem[300];
    user_sid_text(sid, sizeof sid);
    snprintf(stem, sizeof stem, "/tmp/quillbramble.%s", sapi_module.name);
    for (char *c = stem; *c; c++)
        if (*c == '/' || *c == ':' || *c == '\\') *c = '_';
    snprintf(out, outlen, "Local\\%s.%s%s", stem, sid, suffix);
}

static void write_marker(const char *marker, const char *text) {
    FILE *f = fopen(marker, "w");
    if (f) {
        fputs(text, f);
        fclose(f);
    }
}

PHP_FUNCTION(qbtest_hold_lock) {
    char *marker;
    int marker_len;
    if (zend_parse_parameters(ZEND_NUM_ARGS() TSRMLS_CC, "s", &marker, &marker_len) == FAILURE) return;
    char name[520];
    segment_object_name(name, sizeof name, ".sem");
    HANDLE mutex = OpenMutexA(MUTEX_ALL_ACCESS, FALSE, name);
    if (!mutex) {
        zend_error(E_WARNING, "qbtest_hold_lock(): cannot open the mutex %s", name);
        RETURN_FALSE;
    }
    DWORD got = WaitForSingleObject(mutex, 10000);
    if (got != WAIT_OBJECT_0 && got != WAIT_ABANDONED) {
        zend_error(E_WARNING, "qbtest_hold_lock(): cannot take the mutex %s: %lu", name,
                   (unsigned long)got);
        RETURN_FALSE;
    }
    char holder[560];
    snprintf(holder, sizeof holder, "%s.holder", name);
    HANDLE map = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, holder);
    void *word = map ? MapViewOfFile(map, FILE_MAP_ALL_ACCESS, 0, 0, 4) : nullptr;
    if (word) InterlockedExchange(static_cast<volatile LONG *>(word), LONG(GetCurrentProcessId()));
    char held[32];
    snprintf(held, sizeof held, "held %lu", (unsigned long)GetCurrentProcessId());
    write_marker(marker, held);
    for (;;) Sleep(1000);
}

// qbtest_plant(suffix, owner, marker): makes the segment's object of that suffix first and
// keeps it until the process is killed. With owner "", a mutex of this user that this
// process takes and holds (the guard held by a process that does not let go); otherwise
// the object (a file mapping for "", a mutex else) with that SID as its owner and a DACL
// that lets everybody in: what another user would plant. The marker file then holds the
// object's name, or "failed: why".
PHP_FUNCTION(qbtest_plant) {
    char *suffix, *owner, *marker;
    int suffix_len, owner_len, marker_len;
    if (zend_parse_parameters(ZEND_NUM_ARGS() TSRMLS_CC, "sss", &suffix, &suffix_len, &owner,
                              &owner_len, &marker, &marker_len) == FAILURE)
        return;
    char name[520], said[700], own[192];
    segment_object_name(name, sizeof name, suffix);
    user_sid_text(own, sizeof own);
    PSID sid = nullptr;
    SECURITY_DESCRIPTOR sd;
    if (!ConvertStringSidToSidA(*owner ? owner : own, &sid) ||
        !InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION) ||
        !SetSecurityDescriptorOwner(&sd, sid, FALSE) || !SetSecurityDescriptorDacl(&sd, TRUE, nullptr, FALSE)) {
        snprintf(said, sizeof said, "failed: security descriptor: %lu", GetLastError());
        write_marker(marker, said);
        RETURN_FALSE;
    }
    SECURITY_ATTRIBUTES sa = {sizeof sa, &sd, FALSE};
    HANDLE h = *suffix ? CreateMutexA(&sa, *owner ? FALSE : TRUE, name)
                       : CreateFileMappingA(INVALID_HANDLE_VALUE, &sa, PAGE_READWRITE, 0, 65536, name);
    if (!h) {
        snprintf(said, sizeof said, "failed: create %s: %lu", name, GetLastError());
        write_marker(marker, said);
        RETURN_FALSE;
    }
    write_marker(marker, name);
    for (;;) Sleep(1000);
}

static const zend_function_entry qbtest_functions[] = {
    PHP_FE(qbtest_hold_lock, nullptr)
    PHP_FE(qbtest_plant, nullptr)
    PHP_FE(qbtest_crash, nullptr)
    PHP_FE(qbtest_sigsegv_handler, nullptr)
    PHP_FE(qbtest_vm_map, nullptr)
    PHP_FE(qbtest_free_map, nullptr)
    PHP_FE_END
};

static zend_module_entry qbtest_module_entry = {
    STANDARD_MODULE_HEADER, "qbtest", qbtest_functions, nullptr, nullptr, nullptr,
    nullptr, nullptr, "1", STANDARD_MODULE_PROPERTIES};

extern "C" __declspec(dllexport) zend_module_entry *get_module() { return &qbtest_module_entry; }
