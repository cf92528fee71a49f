// Blocks of the shared segment: best fit from a balanced tree of the free blocks ordered
// by size and then by address, split on allocation and merged with both neighbours on
// free, so that every process sees the same state and the free space stays in as few
// pieces as possible.
//
// Everything lives in the segment (the header words `start`, `available`, `free_tree` and
// the reserved end, the block headers, the tree's nodes inside the free blocks); nothing
// is kept per process. The choice is the one a walk of every free block would make: the
// smallest block that holds the request, the lowest of equal ones, found in one descent.
// Neighbours are found by address without a search: a block's header says whether the
// block just below it is free and how long it is, and the block just above begins where
// it ends. So an allocation and a free each cost a few descents of a tree whose height
// is at most 1.44 log2 of the free blocks (about twenty for 10,000), where one list of
// them cost a walk of thousands.
//
// A block whose rest would be smaller than a free block (16 bytes: header and two
// children) is handed out whole. A request above the free total is refused without a
// descent. Fresh space is reserved with the system (qb_shm_reserve) before the first byte
// of it is handed out or written; a reservation refused is an allocation refused.
#include <assert.h>

#include "shm/shm.h"

#define QB_BLOCK_HEADER ((uint32_t)sizeof(qb_free_block))

// Debug builds check the whole segment after every change.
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

static uint32_t offset_of(const qb_segment *seg, const void *p) {
    return uint32_t(static_cast<const char *>(p) - reinterpret_cast<const char *>(seg));
}

static qb_free_block *block_at(char *p) { return reinterpret_cast<qb_free_block *>(p); }

// ---- the tree --------------------------------------------------------------------------

static uint32_t height(const qb_free_node *n) { return n ? n->head.tag >> 1 : 0; }

static void set_height(qb_free_node *n) {
    uint32_t l = height(n->left), r = height(n->right);
    n->head.tag = QB_FREE_TAG((l > r ? l : r) + 1);
}

// (size, address) order
static bool before(const qb_free_node *a, const qb_free_node *b) {
    return a->head.size < b->head.size || (a->head.size == b->head.size && a < b);
}

static void rotate_right(qb_free_node **link) {
    qb_free_node *n = *link, *l = n->left;
    n->left = l->right;
    l->right = n;
    set_height(n);
    set_height(l);
    *link = l;
}

static void rotate_left(qb_free_node **link) {
    qb_free_node *n = *link, *r = n->right;
    n->right = r->left;
    r->left = n;
    set_height(n);
    set_height(r);
    *link = r;
}

// The subtree at *link has children that are AVL trees differing in height by at most 2:
// makes it one again.
static void rebalance(qb_free_node **link) {
    qb_free_node *n = *link;
    uint32_t l = height(n->left), r = height(n->right);
    if (l > r + 1) {
        if (height(n->left->left) < height(n->left->right)) rotate_left(&n->left);
        rotate_right(link);
    } else if (r > l + 1) {
        if (height(n->right->right) < height(n->right->left)) rotate_right(&n->right);
        rotate_left(link);
    } else {
        set_height(n);
    }
}

// Rebalances upwards from path[depth - 1] (the links from the root down to where the tree
// changed); a subtree whose height came out unchanged leaves everything above it as it was.
static void rebalance_path(qb_free_node **path[], int depth) {
    for (int i = depth - 1; i >= 0; i--) {
        uint32_t old = height(*path[i]);
        rebalance(path[i]);
        if (height(*path[i]) == old) return;
    }
}

static void tree_insert(qb_segment *seg, qb_free_node *n) {
    qb_free_node **path[QB_FREE_TREE_MAX_HEIGHT + 1];
    int depth = 0;
    qb_free_node **link = &seg->free_tree;
    while (*link) {
        assert(depth < QB_FREE_TREE_MAX_HEIGHT);
        path[depth++] = link;
        link = before(n, *link) ? &(*link)->left : &(*link)->right;
    }
    n->left = n->right = nullptr;
    n->head.tag = QB_FREE_TAG(1);
    *link = n;
    rebalance_path(path, depth);
}

// 0, changing nothing, when n is not in the tree.
static int tree_remove(qb_segment *seg, qb_free_node *n) {
    qb_free_node **path[QB_FREE_TREE_MAX_HEIGHT + 1];
    int depth = 0;
    qb_free_node **link = &seg->free_tree;
    while (*link != n) {
        if (!*link || depth == QB_FREE_TREE_MAX_HEIGHT) return 0;
        path[depth++] = link;
        link = before(n, *link) ? &(*link)->left : &(*link)->right;
    }
    int at = depth;
    path[depth++] = link;
    if (!n->left || !n->right) {
        *link = n->left ? n->left : n->right;
        rebalance_path(path, depth - 1);
        return 1;
    }
    // Two children: the next larger block (the leftmost of the right subtree) takes n's
    // place, and the tree is rebalanced from where that block was.
    qb_free_node **s_link = &n->right;
    path[depth++] = s_link;
    while ((*s_link)->left) {
        s_link = &(*s_link)->left;
        path[depth++] = s_link;
    }
    qb_free_node *s = *s_link;
    *s_link = s->right;
    s->left = n->left;
    s->right = n->right;
    s->head.tag = n->head.tag;
    *link = s;
    path[at + 1] = &s->right;   // was &n->right
    rebalance_path(path, depth - 1);
    return 1;
}

// The smallest block of at least `need` bytes, the lowest of equal ones.
static qb_free_node *best_fit(const qb_segment *seg, uint32_t need) {
    qb_free_node *best = nullptr;
    for (qb_free_node *n = seg->free_tree; n;) {
        if (n->head.size >= need) {
            best = n;
            n = n->left;
        } else {
            n = n->right;
        }
    }
    return best;
}

// ---- allocation and free ---------------------------------------------------------------

void *qb_shm_malloc_nolock(qb_segment *seg, uint32_t n) {
    if (n == 0) return nullptr;
    uint32_t r = qb_shm_block_size(n);
    if (r == 0 || r > seg->available) return nullptr;
    qb_free_node *best = best_fit(seg, r);
    // not above `available`, and yet no single block is large enough
    if (!best) return nullptr;

    char *b = reinterpret_cast<char *>(best);
    uint32_t size = best->head.size, rest = size - r;
    bool split = rest >= QB_FREE_MIN;
    // What this hands out, and the header of the rest, must be backed first.
    uint32_t touched = offset_of(seg, b) + (split ? r + QB_FREE_MIN : size);
    if (touched > qb_shm_reserved(seg) && !qb_shm_reserve(seg, touched)) return nullptr;

    if (!tree_remove(seg, best)) return nullptr;
    char *above = b + size;
    if (split) {
        qb_free_node *tail = reinterpret_cast<qb_free_node *>(b + r);
        tail->head.size = rest;
        tree_insert(seg, tail);
        best->head.size = r;
        if (above < seg_end(seg)) block_at(above)->tag = rest;
    } else {
        // too little would be left for a free block of its own: the block goes whole
        if (above < seg_end(seg)) block_at(above)->tag = 0;
    }
    // the block below a free block is in use (or there is none)
    best->head.tag = 0;
    seg->available -= best->head.size;
    QB_ASSERT_SOUND(seg);
    return b + QB_BLOCK_HEADER;
}

void qb_shm_free_nolock(qb_segment *seg, void *p) {
    char *payload = static_cast<char *>(p);
    char *end = seg_end(seg);
    // Pointers that cannot be payloads of blocks in use are ignored: a header below the
    // area would overwrite the segment's own header, and one whose tag says free (a
    // second free) or names no free block below would tear the tree.
    if (!payload || payload < seg->start + QB_BLOCK_HEADER || payload >= end) return;
    if (reinterpret_cast<uintptr_t>(payload) & 7) return;
    char *b = payload - QB_BLOCK_HEADER;
    uint32_t s = block_at(b)->size, tag = block_at(b)->tag;
    if (s < QB_FREE_MIN || s > uint32_t(end - b) || (tag & 7)) return;
    if (offset_of(seg, b) + s > qb_shm_reserved(seg)) return;
    char *above = b + s;
    if (above < end && ((s & 7) || above + QB_FREE_MIN > end)) return;
    qb_free_node *lower = nullptr;
    if (tag) {
        if (tag > uint32_t(b - seg->start)) return;
        lower = reinterpret_cast<qb_free_node *>(b - tag);
        if (!(lower->head.tag & 1) || lower->head.size != tag) return;
    }

    // A neighbour whose tag says free but that the tree does not hold is no neighbour of
    // a real block: the free is ignored, and whatever was taken out goes back.
    char *merged = b;
    uint32_t total = s;
    qb_free_node *upper = nullptr;
    if (above < end && (block_at(above)->tag & 1)) {
        upper = reinterpret_cast<qb_free_node *>(above);
        if (!tree_remove(seg, upper)) return;
        total += upper->head.size;
    }
    if (lower) {
        if (!tree_remove(seg, lower)) {
            if (upper) tree_insert(seg, upper);
            return;
        }
        merged = b - tag;
        total += tag;
    }
    qb_free_node *n = reinterpret_cast<qb_free_node *>(merged);
    n->head.size = total;
    tree_insert(seg, n);
    if (merged + total < end) block_at(merged + total)->tag = total;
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

// ---- statistics ------------------------------------------------------------------------

int qb_shm_size_class(uint32_t size) {
    int c = 0;
    for (uint32_t s = size >> 5; s && c < QB_SHM_SIZE_CLASSES - 1; s >>= 1) c++;
    return c;
}

int qb_shm_stats_nolock(const qb_segment *seg, qb_shm_stats *out) {
    *out = qb_shm_stats();
    const char *base = reinterpret_cast<const char *>(seg);
    const char *end = base + seg->size;
    const char *limit = base + qb_shm_reserved(seg);
    if (limit > end) limit = end;
    const char *start = base + QB_SHM_HEADER_SIZE;
    out->area = uint32_t(end - start);
    out->cell_bytes = (out->area + QB_SHM_MAP_CELLS - 1) / QB_SHM_MAP_CELLS;
    if (!out->cell_bytes) return 0;
    // Every block is at least 16 bytes, so this ends within area/16 steps.
    for (const char *p = start; p < end;) {
        if (p + QB_FREE_MIN > limit) return 0;
        const qb_free_block *b = reinterpret_cast<const qb_free_block *>(p);
        uint32_t size = b->size;
        if (size < QB_FREE_MIN || size > uint32_t(end - p)) return 0;
        int c = qb_shm_size_class(size);
        if (b->tag & 1) {
            out->free_blocks++;
            out->free_count[c]++;
            out->free_bytes[c] += size;
            if (size > out->largest_free) out->largest_free = size;
        } else {
            if (size > uint32_t(limit - p)) return 0;
            out->used_blocks++;
            out->used_count[c]++;
            out->used_bytes[c] += size;
            // spread over the cells it covers
            uint32_t from = uint32_t(p - start), to = from + size;
            while (from < to) {
                uint32_t cell = from / out->cell_bytes;
                uint32_t cell_end = (cell + 1) * out->cell_bytes;
                uint32_t n = (to < cell_end ? to : cell_end) - from;
                out->cell_used[cell] += n;
                from += n;
            }
        }
        p += size;
    }
    return 1;
}
