// Is the allocator's state sound? Run by the process that takes the lock over from one
// that died holding it: that process may have been anywhere in a split, a merge or a
// rotation of the free tree, and the next allocation must not build on a half-made state.
//
// The header words that only creation writes must hold their fixed values, and the
// reserved end must lie inside the segment. The blocks must run end to end from the start
// of the area to its end, each at least a free block long, inside the reserved part as far
// as anything reads or writes them (a block in use wholly, a free one its node), each
// block in use carrying the size of the free block below it or 0, no two free blocks
// touching, and the free ones adding up to `available`. The free tree must hold exactly
// those free blocks: every node inside the reserved part of the area and a free block's
// start, the keys strictly ordered (so no node comes twice and nothing cycles), every
// stored height true and balanced, and no deeper than QB_FREE_TREE_MAX_HEIGHT. Every step
// is bounded by the segment's size or the height limit, and nothing outside the reserved
// part is read, so a damaged state cannot send the check itself astray.
#include "shm/shm.h"

namespace {

struct tree_walk {
    const char *start, *limit;   // nodes lie in [start, limit - 16]
    uint32_t nodes;
};

uint64_t key(const qb_free_node *n) {
    return (uint64_t(n->head.size) << 32) | uint32_t(reinterpret_cast<uintptr_t>(n));
}

// The subtree at n: its keys strictly between lo and hi. Returns its height, or -1.
int subtree(tree_walk &w, const qb_free_node *n, uint64_t lo, uint64_t hi, int depth) {
    if (!n) return 0;
    const char *p = reinterpret_cast<const char *>(n);
    if (depth >= QB_FREE_TREE_MAX_HEIGHT || p < w.start || p > w.limit - sizeof(qb_free_node) ||
        (reinterpret_cast<uintptr_t>(p) & 7) || !(n->head.tag & 1))
        return -1;
    uint64_t k = key(n);
    if (k <= lo || k >= hi) return -1;
    int l = subtree(w, n->left, lo, k, depth + 1);
    if (l < 0) return -1;
    int r = subtree(w, n->right, k, hi, depth + 1);
    if (r < 0 || l > r + 1 || r > l + 1) return -1;
    int h = (l > r ? l : r) + 1;
    if (n->head.tag != QB_FREE_TAG(uint32_t(h))) return -1;
    w.nodes++;
    return h;
}

// Is this free block the tree's node of its key? The tree is known sound here.
bool in_tree(const qb_segment *seg, const qb_free_node *b) {
    uint64_t k = key(b);
    for (const qb_free_node *n = seg->free_tree; n; n = k < key(n) ? n->left : n->right)
        if (n == b) return true;
    return false;
}

}  // namespace

int qb_shm_check(const qb_segment *seg) {
    const char *base = reinterpret_cast<const char *>(seg);
    if (!seg || seg->base != base || seg->layout != QB_SHM_LAYOUT) return 0;
    if (seg->size < QB_SHM_HEADER_SIZE + QB_FREE_MIN) return 0;
    if (seg->start != base + QB_SHM_HEADER_SIZE || seg->lock != base + 32) return 0;
    const char *end = base + seg->size;
    uint32_t reserved = qb_shm_reserved(seg);
    if (reserved < QB_SHM_HEADER_SIZE + QB_FREE_MIN || reserved > seg->size) return 0;
    const char *limit = base + reserved;
    if (seg->available > uint32_t(end - seg->start)) return 0;

    // The blocks end to end; each is at least 16 bytes, so this ends within area/16 steps.
    uint64_t sum = 0;
    uint32_t free_blocks = 0, below_free = 0;
    for (const char *p = seg->start; p < end;) {
        if (p + QB_FREE_MIN > limit) return 0;
        const qb_free_block *b = reinterpret_cast<const qb_free_block *>(p);
        uint32_t size = b->size;
        if (size < QB_FREE_MIN || size > uint32_t(end - p)) return 0;
        // only a block that reaches the end of an odd-sized segment has an odd size
        if ((size & 7) && p + size != end) return 0;
        if (b->tag & 1) {
            if (below_free) return 0;   // two free blocks touch
            sum += size;
            free_blocks++;
            below_free = size;
        } else {
            if (b->tag != below_free || size > uint32_t(limit - p)) return 0;
            below_free = 0;
        }
        p += size;
    }
    if (sum != seg->available) return 0;

    tree_walk w = {seg->start, limit, 0};
    if (subtree(w, seg->free_tree, 0, UINT64_MAX, 0) < 0 || w.nodes != free_blocks) return 0;
    // as many nodes as free blocks, all distinct: the tree holds them all if it holds each
    for (const char *p = seg->start; p < end; p += reinterpret_cast<const qb_free_block *>(p)->size) {
        const qb_free_node *b = reinterpret_cast<const qb_free_node *>(p);
        if ((b->head.tag & 1) && !in_tree(seg, b)) return 0;
    }
    return 1;
}
