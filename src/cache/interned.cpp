// The strings PHP takes for interned while a request runs. PHP holds a string for interned
// when it lies between CG(interned_strings_start) and CG(interned_strings_end), and never
// copies, frees or writes such a string: zval_copy_ctor shares it, a hash table's bucket
// points at it instead of holding a copy. From the start of every request to its very end
// that range is the shared segment and, right after it, a private region of this process
// where the request interns what it compiles. So the literals, keys and names of a cached
// script are shared by the executor as those of a freshly compiled one are; the images
// give every string the hash PHP reads in front of an interned one (docs/image-format.md).
//
// PHP's own buffer of strings interned at start-up (internal functions', classes' and
// constants' names) lies outside that range during a request: such strings are copied
// where PHP would have shared them, as in a thread-safe build of PHP, which interns
// nothing. Between requests, and so at module shutdown, where PHP frees its start-up
// structures with str_free, the range is PHP's own again.
//
// The private region is 1 MiB of anonymous memory mapped at the segment's end; when that
// address is taken, or the interned strings of a request fill it, the compiler's strings
// are not interned (PHP's own behaviour when its buffer is full). A request's strings are
// forgotten at its end: they lie above the snapshot, and each is at the head of its chain.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "quillbramble.h"

extern "C" {
#include "zend_string.h"
}

#include "cache/cache.h"
#include "cache/interned.h"
#include "os/os.h"

#define QB_INTERNED_REGION (1u << 20)
#define QB_INTERNED_SLOTS 1024u

struct qb_interned_state {
    // PHP's own range and functions while ours stand (`active`)
    char *php_start, *php_top, *php_snapshot, *php_end;
    const char *(*php_new)(const char *str, int len, int free_src TSRMLS_DC);
    void (*php_snapshot_fn)(TSRMLS_D);
    void (*php_restore_fn)(TSRMLS_D);
    bool active;

    const char *seg_base;   // the segment the region was mapped for
    uint32_t seg_size;
    char *region;           // this process's region at seg_base + seg_size, or null
    char *top;              // next free byte of the region
    char *snapshot;         // strings from here on are forgotten at the request's end
    Bucket **slots;         // chains, newest first; null until the first string
    uint32_t mask;          // slots - 1
    uint32_t count;
};
static qb_interned_state qb_in;

static uint32_t qb_interned_room(uint32_t len) {
    return (uint32_t)ZEND_MM_ALIGNED_SIZE(sizeof(Bucket) + len);
}

// Doubles the chains once they hold more strings than slots; the region is walked in
// order, so every chain stays newest first.
static void qb_interned_grow() {
    uint32_t slots = (qb_in.mask + 1) * 2;
    Bucket **t = static_cast<Bucket **>(calloc(slots, sizeof(Bucket *)));
    if (!t) return;
    free(qb_in.slots);
    qb_in.slots = t;
    qb_in.mask = slots - 1;
    for (char *q = qb_in.region; q < qb_in.top;) {
        Bucket *p = reinterpret_cast<Bucket *>(q);
        uint32_t i = p->h & qb_in.mask;
        p->pNext = t[i];
        t[i] = p;
        q += qb_interned_room(p->nKeyLength);
    }
}

static const char *qb_new_interned_string(const char *key, int len, int free_src TSRMLS_DC) {
    if (IS_INTERNED(key) || !qb_in.region || len < 0) return key;
    if (!qb_in.slots) {
        qb_in.slots = static_cast<Bucket **>(calloc(QB_INTERNED_SLOTS, sizeof(Bucket *)));
        if (!qb_in.slots) return key;
        qb_in.mask = QB_INTERNED_SLOTS - 1;
    }
    ulong h = zend_inline_hash_func(key, (uint)len);
    for (Bucket *p = qb_in.slots[h & qb_in.mask]; p; p = p->pNext) {
        if (p->h != h || p->nKeyLength != (uint)len || memcmp(p->arKey, key, (size_t)len) != 0) continue;
        if (free_src) efree(const_cast<char *>(key));
        return p->arKey;
    }
    uint32_t need = qb_interned_room((uint32_t)len);
    if ((uint32_t)(qb_in.region + QB_INTERNED_REGION - qb_in.top) < need) return key;

    // PHP reads an interned string's length and hash in the bucket in front of it
    Bucket *p = reinterpret_cast<Bucket *>(qb_in.top);
    qb_in.top += need;
    CG(interned_strings_top) = qb_in.top;
    memset(p, 0, sizeof(Bucket));
    char *s = reinterpret_cast<char *>(p + 1);
    memcpy(s, key, (size_t)len);
    if (free_src) efree(const_cast<char *>(key));
    p->arKey = s;
    p->nKeyLength = (uint)len;
    p->h = h;
    p->pData = &p->pDataPtr;
    p->pDataPtr = p;
    uint32_t i = h & qb_in.mask;
    p->pNext = qb_in.slots[i];
    qb_in.slots[i] = p;
    if (++qb_in.count > qb_in.mask + 1) qb_interned_grow();
    return s;
}

static void qb_interned_strings_snapshot(TSRMLS_D) {
    qb_in.snapshot = qb_in.top;
    CG(interned_strings_snapshot_top) = qb_in.top;
}

// Puts PHP's range and functions back, and lets PHP forget what it interned itself.
static void qb_interned_leave(TSRMLS_D) {
    if (!qb_in.active) return;
    qb_in.active = false;
    CG(interned_strings_start) = qb_in.php_start;
    CG(interned_strings_top) = qb_in.php_top;
    CG(interned_strings_snapshot_top) = qb_in.php_snapshot;
    CG(interned_strings_end) = qb_in.php_end;
    zend_new_interned_string = qb_in.php_new;
    zend_interned_strings_snapshot = qb_in.php_snapshot_fn;
    zend_interned_strings_restore = qb_in.php_restore_fn;
}

// The last thing of a request, after its memory is given back: every string interned
// since the snapshot lies at the head of its chain, so each chain loses a prefix.
static void qb_interned_strings_restore(TSRMLS_D) {
    for (char *q = qb_in.snapshot; q < qb_in.top;) {
        Bucket *p = reinterpret_cast<Bucket *>(q);
        Bucket **chain = &qb_in.slots[p->h & qb_in.mask];
        while (*chain && reinterpret_cast<char *>(*chain) >= qb_in.snapshot) *chain = (*chain)->pNext;
        qb_in.count--;
        q += qb_interned_room(p->nKeyLength);
    }
    qb_in.top = qb_in.snapshot;
    void (*php_restore)(TSRMLS_D) = qb_in.php_restore_fn;
    qb_interned_leave(TSRMLS_C);
    if (php_restore) php_restore(TSRMLS_C);
}

// The region goes with the segment it was mapped after.
static void qb_interned_release() {
    qb_os_private_free(qb_in.region, QB_INTERNED_REGION);
    qb_in.region = qb_in.top = qb_in.snapshot = nullptr;
    free(qb_in.slots);
    qb_in.slots = nullptr;
    qb_in.mask = 0;
    qb_in.count = 0;
    qb_in.seg_base = nullptr;
    qb_in.seg_size = 0;
}

void qb_interned_request_startup(TSRMLS_D) {
    const qb_shared *sh = qb_instance;
    if (!sh || !sh->segment || qb_in.active) return;
    const char *base = reinterpret_cast<const char *>(sh->segment);
    uint32_t size = sh->segment->size;
    if (base != qb_in.seg_base || size != qb_in.seg_size) {
        qb_interned_release();
        qb_in.seg_base = base;
        qb_in.seg_size = size;
        qb_in.region = static_cast<char *>(qb_os_private_at(reinterpret_cast<uintptr_t>(base) + size,
                                                            QB_INTERNED_REGION));
        qb_in.top = qb_in.snapshot = qb_in.region;
    }

    qb_in.php_start = CG(interned_strings_start);
    qb_in.php_top = CG(interned_strings_top);
    qb_in.php_snapshot = CG(interned_strings_snapshot_top);
    qb_in.php_end = CG(interned_strings_end);
    qb_in.php_new = zend_new_interned_string;
    qb_in.php_snapshot_fn = zend_interned_strings_snapshot;
    qb_in.php_restore_fn = zend_interned_strings_restore;
    qb_in.active = true;

    CG(interned_strings_start) = const_cast<char *>(base);
    CG(interned_strings_end) = qb_in.region ? qb_in.region + QB_INTERNED_REGION : const_cast<char *>(base) + size;
    CG(interned_strings_top) = qb_in.top;
    CG(interned_strings_snapshot_top) = qb_in.snapshot;
    zend_new_interned_string = qb_new_interned_string;
    zend_interned_strings_snapshot = qb_interned_strings_snapshot;
    zend_interned_strings_restore = qb_interned_strings_restore;
}

void qb_interned_shutdown(TSRMLS_D) {
    qb_interned_leave(TSRMLS_C);
    qb_interned_release();
}

bool qb_interned_private_region(const char **start, uint32_t *size) {
    if (start) *start = qb_in.region;
    if (size) *size = qb_in.region ? QB_INTERNED_REGION : 0;
    return qb_in.region != nullptr;
}
