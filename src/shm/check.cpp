// Is the allocator's state sound? Run by the process that takes the lock over from one
// that died holding it: that process may have been anywhere in a split or a merge, and
// the next allocation must not build on a half-written list.
//
// The header words that only creation writes must hold their fixed values; the free list
// must run strictly upwards through the allocatable area (so it cannot cycle) in blocks
// that start on multiples of 8, are at least a header long, do not touch one another, and
// add up to `available`. Every step is bounded by the segment's size, so a damaged list
// cannot send the check itself astray.
#include "shm/shm.h"

int qb_shm_check(const qb_segment *seg) {
    const char *base = reinterpret_cast<const char *>(seg);
    if (!seg || seg->base != base || seg->size < QB_SHM_HEADER_SIZE + 8) return 0;
    if (seg->start != base + QB_SHM_HEADER_SIZE || seg->lock != base + 32) return 0;
    const char *end = base + seg->size;
    if (seg->available > uint32_t(end - seg->start)) return 0;

    uint64_t sum = 0;
    const char *prev_end = nullptr;
    uint32_t steps = 0, max_steps = uint32_t(end - seg->start) / 8;
    for (const qb_free_block *b = seg->free_list; b; b = b->next) {
        const char *p = reinterpret_cast<const char *>(b);
        if (++steps > max_steps) return 0;
        if (p < seg->start || p >= end || (reinterpret_cast<uintptr_t>(p) & 7)) return 0;
        // strictly above the previous block's end: sorted, apart, never touching
        if (prev_end && p <= prev_end) return 0;
        if (b->size < 8 || b->size > uint32_t(end - p)) return 0;
        // only a block that reaches the end of an odd-sized segment has an odd size
        if ((b->size & 7) && p + b->size != end) return 0;
        prev_end = p + b->size;
        sum += b->size;
    }
    return sum == seg->available;
}
