// Blocks of the shared segment: one address-ordered free list, best fit, split on
// allocation and merged with both neighbours on free, so that every process sees the
// same state and the free space stays in as few pieces as possible.
//
// Everything lives in the segment (the three header words `start`, `available` and
// `free_list`, and the block headers); nothing is kept per process. Allocation stops at
// the first exact fit and is refused without a walk when the request exceeds the free
// total; a block whose rest would be smaller than a header is handed out whole.
#include <assert.h>

#include "shm/shm.h"

#define QB_BLOCK_HEADER ((uint32_t)sizeof(qb_free_block))

// Debug builds check the whole free list after every change.
#if QB_DEBUG_CHECKS
#define QB_ASSERT_SOUND(seg) assert(qb_shm_check(seg))
#else
#define QB_ASSERT_SOUND(seg) ((void)0)
#endif

uint32_t qb_shm_block_size(uint32_t n) {
    uint64_t r = ((uint64_t(n) + 7) & ~uint64_t(7)) + QB_BLOCK_HEADER;
    return r > UINT32_MAX ? 0 : uint32_t(r);
}

static char *seg_end(const qb_segment *seg) {
    return reinterpret_cast<char *>(const_cast<qb_segment *>(seg)) + seg->size;
}

void *qb_shm_malloc_nolock(qb_segment *seg, uint32_t n) {
    if (n == 0) return nullptr;
    uint32_t r = qb_shm_block_size(n);
    if (r == 0 || r > seg->available) return nullptr;

    qb_free_block *best = nullptr, *best_prev = nullptr;
    qb_free_block *prev = nullptr;
    for (qb_free_block *b = seg->free_list; b; prev = b, b = b->next) {
        if (b->size == r) {
            best = b;
            best_prev = prev;
            break;
        }
        // on equal sizes the lower address stays: the walk goes up
        if (b->size > r && (!best || b->size < best->size)) {
            best = b;
            best_prev = prev;
        }
    }
    // not above `available`, and yet no single block is large enough
    if (!best) return nullptr;

    qb_free_block **link = best_prev ? &best_prev->next : &seg->free_list;
    uint32_t rest = best->size - r;
    if (rest >= QB_BLOCK_HEADER) {
        qb_free_block *tail = reinterpret_cast<qb_free_block *>(reinterpret_cast<char *>(best) + r);
        tail->size = rest;
        tail->next = best->next;
        *link = tail;
        best->size = r;
    } else {
        // too little would be left for a header of its own: the block goes whole
        *link = best->next;
    }
    seg->available -= best->size;
    QB_ASSERT_SOUND(seg);
    return reinterpret_cast<char *>(best) + QB_BLOCK_HEADER;
}

void qb_shm_free_nolock(qb_segment *seg, void *p) {
    char *payload = static_cast<char *>(p);
    char *end = seg_end(seg);
    // Pointers that cannot be payloads of this area are ignored: a header below the area
    // would overwrite the segment's own header.
    if (!payload || payload < seg->start + QB_BLOCK_HEADER || payload >= end) return;
    if (reinterpret_cast<uintptr_t>(payload) & 7) return;
    qb_free_block *b = reinterpret_cast<qb_free_block *>(payload - QB_BLOCK_HEADER);
    uint32_t s = b->size;
    if (s < QB_BLOCK_HEADER || s > uint32_t(end - reinterpret_cast<char *>(b))) return;

    b->next = nullptr;
    if (!seg->free_list) {
        seg->free_list = b;
        seg->available += s;
        QB_ASSERT_SOUND(seg);
        return;
    }
    qb_free_block *prev = nullptr, *following = seg->free_list;
    while (following && following <= b) {
        prev = following;
        following = following->next;
    }
    char *b_end = reinterpret_cast<char *>(b) + s;
    if (prev && reinterpret_cast<char *>(prev) + prev->size == reinterpret_cast<char *>(b)) {
        // prev ends where b begins: b disappears into prev, and so may its follower
        prev->size += s;
        if (following && reinterpret_cast<char *>(following) == b_end) {
            prev->size += following->size;
            prev->next = following->next;
        }
    } else {
        if (following && reinterpret_cast<char *>(following) == b_end) {
            b->size += following->size;
            b->next = following->next;
        } else {
            b->next = following;
        }
        if (prev)
            prev->next = b;
        else
            seg->free_list = b;
    }
    // the block's own size, whatever it merged with
    seg->available += s;
    QB_ASSERT_SOUND(seg);
}

void *qb_shm_malloc(qb_segment *seg, uint32_t n) {
    if (!seg || !qb_shm_lock(seg, QB_LOCK_WRITE)) return nullptr;
    void *p = qb_shm_malloc_nolock(seg, n);
    qb_shm_unlock(seg);
    return p;
}

void qb_shm_free(qb_segment *seg, void *p) {
    if (!seg || !qb_shm_lock(seg, QB_LOCK_WRITE)) return;
    qb_shm_free_nolock(seg, p);
    qb_shm_unlock(seg);
}

uint32_t qb_shm_available(qb_segment *seg) {
    if (!seg || !qb_shm_lock(seg, QB_LOCK_READ)) return 0;
    uint32_t n = seg->available;
    qb_shm_unlock(seg);
    return n;
}
