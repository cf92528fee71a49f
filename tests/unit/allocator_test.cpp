// The segment allocator on segments laid out in plain memory: sizes, best fit, splitting,
// coalescing, refusals, ignored pointers, the reserved end, and long random sequences
// checked after every step against a model that walks every free block (the allocator's
// choices must be the walk's) and against the invariants of the blocks and the free tree.
// Also the soundness check that a process runs after taking over the lock of one that
// died, against deliberately damaged blocks and trees.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "shm/shm.h"

namespace {

// A segment in ordinary memory, 8-aligned as a mapping's base is.
struct Buffer {
    std::vector<uint64_t> words;
    qb_segment *seg;
    explicit Buffer(uint32_t size) : words((size + 7) / 8 + 1) {
        seg = qb_shm_layout(words.data(), size);
    }
};

char *at(qb_segment *seg, uint32_t offset) { return reinterpret_cast<char *>(seg) + offset; }
uint32_t offset_of(qb_segment *seg, const void *p) {
    return uint32_t(static_cast<const char *>(p) - reinterpret_cast<char *>(seg));
}
qb_free_block *header(void *payload) { return reinterpret_cast<qb_free_block *>(payload) - 1; }

using Blocks = std::vector<std::pair<uint32_t, uint32_t>>;   // (offset, size)

// The free blocks as (offset, size), by address: a walk of every block, not the tree.
Blocks free_blocks(qb_segment *seg) {
    Blocks v;
    for (uint32_t off = QB_SHM_HEADER_SIZE; off < seg->size && v.size() < 1000000;) {
        qb_free_block *b = reinterpret_cast<qb_free_block *>(at(seg, off));
        if (b->size == 0) break;
        if (b->tag & 1) v.push_back({off, b->size});
        off += b->size;
    }
    return v;
}

// The tree in order, with its height; -1 when a stored height is wrong or unbalanced.
int in_order(qb_segment *seg, qb_free_node *n, Blocks &out, int depth = 0) {
    if (!n || depth > 64) return n ? -1 : 0;
    int l = in_order(seg, n->left, out, depth + 1);
    out.push_back({offset_of(seg, n), n->head.size});
    int r = in_order(seg, n->right, out, depth + 1);
    int h = std::max(l, r) + 1;
    if (l < 0 || r < 0 || std::abs(l - r) > 1 || n->head.tag != QB_FREE_TAG(uint32_t(h))) return -1;
    return h;
}

// The invariants, checked here independently of qb_shm_check: the blocks tile the area,
// each block in use names the free block below it, no two free blocks touch, `available`
// is their sum, and the tree holds exactly them, ordered by (size, offset) and balanced.
::testing::AssertionResult sound(qb_segment *seg) {
    uint64_t sum = 0;
    uint32_t off = QB_SHM_HEADER_SIZE, below_free = 0;
    while (off < seg->size) {
        qb_free_block *b = reinterpret_cast<qb_free_block *>(at(seg, off));
        if (b->size < 16 || uint64_t(off) + b->size > seg->size)
            return ::testing::AssertionFailure() << "block at " << off << " size " << b->size;
        if (b->tag & 1) {
            if (below_free) return ::testing::AssertionFailure() << "free blocks touch at " << off;
            sum += b->size;
            below_free = b->size;
        } else {
            if (b->tag != below_free)
                return ::testing::AssertionFailure() << "block at " << off << " tag " << b->tag << ", below it " << below_free;
            below_free = 0;
        }
        off += b->size;
    }
    if (off != seg->size) return ::testing::AssertionFailure() << "blocks end at " << off;
    if (sum != seg->available)
        return ::testing::AssertionFailure() << "available " << seg->available << " but free blocks hold " << sum;
    Blocks tree, want = free_blocks(seg);
    if (in_order(seg, seg->free_tree, tree) < 0) return ::testing::AssertionFailure() << "tree unbalanced";
    std::sort(want.begin(), want.end(), [](auto a, auto b) {
        return a.second < b.second || (a.second == b.second && a.first < b.first);
    });
    if (tree != want) return ::testing::AssertionFailure() << "the tree holds other blocks than the free ones";
    if (!qb_shm_check(seg)) return ::testing::AssertionFailure() << "qb_shm_check disagrees";
    return ::testing::AssertionSuccess();
}

TEST(Allocator, FreshSegmentIsOneBlockAfterHeaderLockWordAndReservedEnd) {
    Buffer buf(33554432);
    qb_segment *seg = buf.seg;
    EXPECT_EQ(seg->size, 33554432u);
    EXPECT_EQ(seg->base, reinterpret_cast<char *>(seg));
    EXPECT_EQ(seg->layout, QB_SHM_LAYOUT);
    EXPECT_EQ(offset_of(seg, seg->lock), 32u);
    EXPECT_EQ(offset_of(seg, seg->start), 40u);
    EXPECT_EQ(qb_shm_reserved(seg), 33554432u) << "plain memory is all there";
    EXPECT_EQ(seg->available, 33554392u);
    EXPECT_EQ(seg->root, static_cast<void *>(seg));
    EXPECT_EQ(free_blocks(seg), (Blocks{{40u, 33554392u}}));
    EXPECT_EQ(offset_of(seg, seg->free_tree), 40u);
    EXPECT_TRUE(sound(seg));
}

struct SizeCase { uint32_t request, takes; };
const SizeCase kSizes[] = {
    {0, 0}, {1, 16}, {7, 16}, {8, 16}, {9, 24}, {100, 112}, {2084, 2096}, {4096, 4104},
};

TEST(Allocator, RequestsTakeTheirSizeRoundedToEightPlusAHeader) {
    for (const auto &c : kSizes) {
        Buffer buf(1 << 20);
        uint32_t before = buf.seg->available;
        void *p = qb_shm_malloc_nolock(buf.seg, c.request);
        EXPECT_EQ(p == nullptr, c.takes == 0) << c.request;
        EXPECT_EQ(before - buf.seg->available, c.takes) << c.request;
        if (p) {
            EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 8, 0u);
            EXPECT_EQ(offset_of(buf.seg, p), 48u) << "the first block starts the area";
        }
        EXPECT_TRUE(sound(buf.seg));
    }
}

TEST(Allocator, BlockSizeRefusesWhatDoesNotFitThirtyTwoBits) {
    EXPECT_EQ(qb_shm_block_size(0xFFFFFFF0u), 0xFFFFFFF8u);
    EXPECT_EQ(qb_shm_block_size(0xFFFFFFF1u), 0u);
    EXPECT_EQ(qb_shm_block_size(0xFFFFFFFFu), 0u);
    Buffer buf(4096);
    EXPECT_EQ(qb_shm_malloc_nolock(buf.seg, 0xFFFFFFFFu), nullptr);
    EXPECT_EQ(buf.seg->available, 4096u - 40u);
}

// Blocks of the given payload sizes, end to end from the start of the area; the rest of
// the area is taken by a last block so that nothing else is free.
std::vector<char *> carve(qb_segment *seg, const std::vector<uint32_t> &payloads) {
    std::vector<char *> v;
    for (uint32_t n : payloads) v.push_back(static_cast<char *>(qb_shm_malloc_nolock(seg, n)));
    if (seg->available >= 16) v.push_back(static_cast<char *>(qb_shm_malloc_nolock(seg, seg->available - 8)));
    return v;
}

TEST(Allocator, BestFitTakesTheLowestOfTheSmallestAndSplitsOffTheRest) {
    Buffer buf(4096);
    qb_segment *seg = buf.seg;
    // 64, 48, 48 free in address order, kept apart by 16-byte blocks in use
    auto b = carve(seg, {56, 8, 40, 8, 40, 8});
    ASSERT_EQ(seg->available, 0u);
    for (int i : {4, 0, 2}) qb_shm_free_nolock(seg, b[i]);
    ASSERT_TRUE(sound(seg));
    uint32_t o64 = offset_of(seg, b[0]) - 8, o48a = offset_of(seg, b[2]) - 8, o48b = offset_of(seg, b[4]) - 8;
    ASSERT_EQ(free_blocks(seg), (Blocks{{o64, 64}, {o48a, 48}, {o48b, 48}}));

    // 24 bytes need 32: the lower 48-byte block, leaving 16 free in its place
    void *p = qb_shm_malloc_nolock(seg, 24);
    EXPECT_EQ(p, b[2]);
    EXPECT_EQ(header(b[2])->size, 32u);
    EXPECT_EQ(free_blocks(seg), (Blocks{{o64, 64}, {o48a + 32, 16}, {o48b, 48}}));
    EXPECT_EQ(seg->available, 128u);
    EXPECT_TRUE(sound(seg));

    // 56 bytes need 64: the 64-byte block, whole
    EXPECT_EQ(qb_shm_malloc_nolock(seg, 56), b[0]);
    EXPECT_EQ(free_blocks(seg), (Blocks{{o48a + 32, 16}, {o48b, 48}}));
    // 8 bytes need 16: the 16-byte rest, not the larger block
    EXPECT_EQ(qb_shm_malloc_nolock(seg, 8), at(seg, o48a + 40));
    EXPECT_EQ(free_blocks(seg), (Blocks{{o48b, 48}}));
    EXPECT_TRUE(sound(seg));
}

TEST(Allocator, AnExactFitWinsOverLowerLargerBlocks) {
    Buffer buf(4096);
    qb_segment *seg = buf.seg;
    auto b = carve(seg, {40, 8, 32, 8, 32, 8});   // blocks of 48, 40, 40 once freed
    for (int i : {0, 2, 4}) qb_shm_free_nolock(seg, b[i]);
    EXPECT_EQ(qb_shm_malloc_nolock(seg, 32), b[2]);
    auto left = free_blocks(seg);
    ASSERT_EQ(left.size(), 2u);
    EXPECT_EQ(left[0].second, 48u);
    EXPECT_EQ(left[1], std::make_pair(offset_of(seg, b[4]) - 8, 40u));
    EXPECT_TRUE(sound(seg));
}

// A segment whose whole area is one block of `area` bytes, and one request from it.
struct RestCase { uint32_t area, request, takes; };
const RestCase kRests[] = {
    {28, 16, 28},   // 24 needed, 4 left, an odd size at the end of the segment
    {32, 16, 32},   // 24 needed, 8 left: less than a free block
    {40, 16, 24},   // 16 left: a free block of its own
    {16, 8, 16},    // the smallest segment: one block of the smallest size
};

TEST(Allocator, ARestSmallerThanAFreeBlockGoesWithTheBlock) {
    for (const auto &c : kRests) {
        Buffer buf(40 + c.area);
        qb_segment *seg = buf.seg;
        ASSERT_EQ(seg->available, c.area);
        EXPECT_TRUE(sound(seg)) << c.area;
        char *p = static_cast<char *>(qb_shm_malloc_nolock(seg, c.request));
        ASSERT_NE(p, nullptr) << c.area;
        EXPECT_EQ(header(p)->size, c.takes) << c.area;
        EXPECT_EQ(seg->available, c.area - c.takes) << c.area;
        EXPECT_EQ(seg->free_tree == nullptr, c.area == c.takes) << c.area;
        EXPECT_TRUE(sound(seg)) << c.area;
        qb_shm_free_nolock(seg, p);
        EXPECT_EQ(free_blocks(seg), (Blocks{{40u, c.area}})) << c.area;
        EXPECT_TRUE(sound(seg)) << c.area;
    }
}

TEST(Allocator, RefusesWithoutLookingWhenTheRequestExceedsAvailable) {
    Buffer buf(1 << 20);
    qb_segment *seg = buf.seg;
    // The one free block could serve the request; only the count says no, so a refusal
    // shows that the tree was never looked at.
    uint32_t real = seg->available;
    seg->available = 100;
    EXPECT_EQ(qb_shm_malloc_nolock(seg, 200), nullptr);
    EXPECT_EQ(seg->free_tree->head.size, real);
    seg->available = real;
    EXPECT_NE(qb_shm_malloc_nolock(seg, 200), nullptr);
}

TEST(Allocator, RefusesWhenTheFreeBytesAreScattered) {
    Buffer buf(4096);
    qb_segment *seg = buf.seg;
    std::vector<uint32_t> sizes;
    for (int i = 0; i < 20; i++) sizes.push_back(24);   // blocks of 32
    auto b = carve(seg, sizes);
    for (int i = 0; i < 20; i += 2) qb_shm_free_nolock(seg, b[i]);
    ASSERT_EQ(seg->available, 10u * 32u);
    auto before = free_blocks(seg);
    EXPECT_EQ(qb_shm_malloc_nolock(seg, 100), nullptr);   // 112 <= 320, but no block has it
    EXPECT_EQ(free_blocks(seg), before);
    EXPECT_EQ(seg->available, 320u);
    EXPECT_TRUE(sound(seg));
    EXPECT_NE(qb_shm_malloc_nolock(seg, 24), nullptr);
}

// Blocks 0..3 of 16, 24, 32 and 40 bytes end to end, block 4 the rest of the area.
struct MergeCase {
    const char *name;
    std::vector<int> freed_first;
    int freed_last;
    std::vector<std::pair<int, uint32_t>> after;   // (block whose header begins it, size)
};
const MergeCase kMerges[] = {
    {"both neighbours", {1, 3}, 2, {{1, 24 + 32 + 40}}},
    {"lower neighbour", {1}, 2, {{1, 24 + 32}}},
    {"upper neighbour", {3}, 2, {{2, 32 + 40}}},
    {"no neighbour", {0, 4}, 2, {{0, 16}, {2, 32}, {4, 0}}},
    {"into an empty tree", {}, 2, {{2, 32}}},
    {"the first block, upper neighbour", {1}, 0, {{0, 16 + 24}}},
    {"the last block, lower neighbour", {3}, 4, {{3, 0}}},
};

TEST(Allocator, FreeMergesWithTouchingNeighboursAndAddsOnlyItsOwnSize) {
    for (const auto &c : kMerges) {
        Buffer buf(4096);
        qb_segment *seg = buf.seg;
        auto b = carve(seg, {8, 16, 24, 32});
        ASSERT_EQ(b.size(), 5u);
        ASSERT_EQ(seg->available, 0u);
        uint32_t rest = header(b[4])->size;
        for (int i : c.freed_first) qb_shm_free_nolock(seg, b[i]);
        uint32_t before = seg->available;
        uint32_t middle = header(b[c.freed_last])->size;
        qb_shm_free_nolock(seg, b[c.freed_last]);
        EXPECT_EQ(seg->available - before, middle) << c.name;
        EXPECT_TRUE(sound(seg)) << c.name;
        Blocks want;
        for (auto [i, size] : c.after)
            want.push_back({offset_of(seg, b[i]) - 8, size ? size : (i == 3 ? 40 + rest : rest)});
        EXPECT_EQ(free_blocks(seg), want) << c.name;
    }
}

// The statistics of the control panel against the walk of the free blocks above: how
// many are free, the largest, the classes, and the map, whose cells add up to the bytes
// in use; a block whose size leaves the area stops the walk.
TEST(Allocator, StatisticsAgreeWithTheBlocksAsTheyLie) {
    Buffer b(1 << 16);
    qb_segment *seg = b.seg;
    std::vector<void *> p;
    for (uint32_t n : {100u, 3000u, 40u, 9000u, 200u, 17u}) p.push_back(qb_shm_malloc_nolock(seg, n));
    qb_shm_free_nolock(seg, p[1]);   // holes of 3008 and 9008 bytes between blocks in use
    qb_shm_free_nolock(seg, p[3]);
    qb_shm_stats st;
    ASSERT_EQ(qb_shm_stats_nolock(seg, &st), 1);
    Blocks free = free_blocks(seg);
    ASSERT_EQ(free.size(), 3u);
    EXPECT_EQ(st.free_blocks, 3u);
    EXPECT_EQ(st.used_blocks, 4u);
    uint32_t largest = 0;
    for (auto &f : free) largest = std::max(largest, f.second);
    EXPECT_EQ(st.largest_free, largest);
    EXPECT_EQ(st.area, (1u << 16) - QB_SHM_HEADER_SIZE);
    uint64_t used = 0, freed = 0, mapped = 0;
    uint32_t used_n = 0, free_n = 0;
    for (int c = 0; c < QB_SHM_SIZE_CLASSES; c++) {
        used += st.used_bytes[c];
        freed += st.free_bytes[c];
        used_n += st.used_count[c];
        free_n += st.free_count[c];
    }
    for (uint32_t cell : st.cell_used) {
        EXPECT_LE(cell, st.cell_bytes);
        mapped += cell;
    }
    EXPECT_EQ(freed, seg->available);
    EXPECT_EQ(used, st.area - seg->available);
    EXPECT_EQ(mapped, used);
    EXPECT_EQ(used_n, 4u);
    EXPECT_EQ(free_n, 3u);
    // class c holds 2^(c+4) to 2^(c+5) - 1 bytes: the 3008-byte hole is in class 7 (2048..)
    const std::pair<uint32_t, int> classes[] = {{16, 0}, {31, 0}, {32, 1}, {3008, 7}, {9008, 9},
                                                {1u << 27, 23}, {UINT32_MAX, 23}};
    for (auto [size, c] : classes) EXPECT_EQ(qb_shm_size_class(size), c) << size;
    EXPECT_EQ(st.free_count[7], 1u);
    EXPECT_EQ(st.free_bytes[7], 3008u);
    EXPECT_EQ(st.free_count[9], 1u);
    // the first block in use lies in the first cell
    EXPECT_GT(st.cell_used[0], 0u);

    // a size that runs past the end stops the walk
    header(p[2])->size = 1u << 20;
    EXPECT_EQ(qb_shm_stats_nolock(seg, &st), 0);
    header(p[2])->size = 0;
    EXPECT_EQ(qb_shm_stats_nolock(seg, &st), 0);
}

TEST(Allocator, IgnoresPointersThatAreNoBlockInUse) {
    Buffer buf(4096);
    qb_segment *seg = buf.seg;
    char *p = static_cast<char *>(qb_shm_malloc_nolock(seg, 64));
    char *q = static_cast<char *>(qb_shm_malloc_nolock(seg, 64));
    char *huge = static_cast<char *>(qb_shm_malloc_nolock(seg, 64));
    char *gone = static_cast<char *>(qb_shm_malloc_nolock(seg, 64));
    char *forged = static_cast<char *>(qb_shm_malloc_nolock(seg, 64));
    qb_shm_malloc_nolock(seg, 64);   // keeps `forged` from the free rest
    qb_shm_free_nolock(seg, gone);
    // after the last free that completes: a debug build checks the whole area there
    header(huge)->size = 1u << 30;   // would run past the end
    // a block in use whose payload holds a header claiming a free block below it
    header(forged + 16)->size = 72;
    header(forged + 16)->tag = 16;
    std::vector<std::pair<const char *, void *>> bad = {
        {"null", nullptr},
        {"the header", at(seg, 8)},
        {"the start of the area", seg->start},
        {"below start", at(seg, 36)},
        {"the end", at(seg, 4096)},
        {"past the end", at(seg, 8192)},
        {"misaligned", p + 4},
        {"a size past the end", huge},
        {"freed already", gone},
        {"a tag that names no free block", forged + 24},
    };
    auto before = free_blocks(seg);
    uint32_t avail = seg->available;
    for (auto &[name, ptr] : bad) {
        qb_shm_free_nolock(seg, ptr);
        EXPECT_EQ(free_blocks(seg), before) << name;
        EXPECT_EQ(seg->available, avail) << name;
    }
    EXPECT_EQ(offset_of(seg, seg->start), 40u);
    header(huge)->size = 72;
    EXPECT_TRUE(sound(seg));
    qb_shm_free_nolock(seg, q);
    EXPECT_EQ(seg->available, avail + 72);
    EXPECT_TRUE(sound(seg));
}

// ---- the reserved end ------------------------------------------------------------------

// A segment in plain memory cannot reserve more (only a process's own mapping can): what
// lies beyond its reserved end is refused, and so are the blocks a refused reservation
// would have needed.
TEST(Allocator, NothingBeyondTheReservedEndIsHandedOutOrWritten) {
    Buffer buf(1 << 16);
    qb_segment *seg = buf.seg;
    *qb_shm_reserved_word(seg) = 4096;
    EXPECT_TRUE(sound(seg)) << "free space may reach beyond the reserved end";
    std::memset(at(seg, 4096), 0x5A, (1 << 16) - 4096);
    // 4096 - 40 - 16: the block and the header of the rest just fit
    char *p = static_cast<char *>(qb_shm_malloc_nolock(seg, 4096 - 40 - 16 - 8));
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(sound(seg));
    uint32_t avail = seg->available;
    auto before = free_blocks(seg);
    EXPECT_EQ(qb_shm_malloc_nolock(seg, 1), nullptr) << "the rest's header would lie beyond";
    EXPECT_EQ(qb_shm_malloc_nolock(seg, 8192), nullptr);
    EXPECT_EQ(seg->available, avail);
    EXPECT_EQ(free_blocks(seg), before);
    for (uint32_t off = 4096; off < (1u << 16); off++) ASSERT_EQ(uint8_t(*at(seg, off)), 0x5Au) << off;
    qb_shm_free_nolock(seg, p);
    EXPECT_NE(qb_shm_malloc_nolock(seg, 64), nullptr) << "below the end everything is served";
    EXPECT_TRUE(sound(seg));
}

// ---- random sequences ------------------------------------------------------------------

struct Live {
    char *p;
    uint32_t n;
    uint8_t fill;
};

// Live blocks hold a pattern; an overlap with another block or with the tree's nodes
// would show as a changed byte.
bool intact(const Live &l) {
    for (uint32_t i = 0; i < l.n; i++)
        if (uint8_t(l.p[i]) != l.fill) return false;
    return true;
}

uint32_t random_size(std::mt19937 &rng) {
    switch (rng() % 8) {
    case 0: return 1 + rng() % 8;
    case 1: return 8 * (1 + rng() % 4);              // exact multiples
    case 2: return 1 + rng() % 20000;                // large
    case 3: return 2084;
    default: return 1 + rng() % 600;
    }
}

// The allocator as a walk of every free block would run it: the smallest block that holds
// the request, the lowest of equal ones; a rest of 16 bytes or more split off; a freed
// block merged with the free blocks that touch it.
struct Model {
    std::map<uint32_t, uint32_t> free;   // offset -> size
    uint32_t malloc(uint32_t need) {
        auto best = free.end();
        for (auto it = free.begin(); it != free.end(); ++it)
            if (it->second >= need && (best == free.end() || it->second < best->second)) best = it;
        if (best == free.end()) return 0;
        auto [off, size] = *best;
        free.erase(best);
        if (size - need >= 16) free[off + need] = size - need;
        return off;
    }
    void release(uint32_t off, uint32_t size) {
        auto next = free.find(off + size);
        if (next != free.end()) {
            size += next->second;
            free.erase(next);
        }
        auto prev = free.lower_bound(off);
        if (prev != free.begin() && std::prev(prev)->first + std::prev(prev)->second == off) {
            std::prev(prev)->second += size;
            return;
        }
        free[off] = size;
    }
    Blocks blocks() const { return Blocks(free.begin(), free.end()); }
};

class AllocatorRandom : public ::testing::TestWithParam<uint32_t> {};

TEST_P(AllocatorRandom, ChoicesAreTheWalksAndInvariantsHoldAfterEveryStep) {
    const uint32_t size = 1 << 20;
    Buffer buf(size);
    qb_segment *seg = buf.seg;
    Model model;
    model.free[40] = size - 40;
    std::mt19937 rng(GetParam());
    std::vector<Live> live;
    uint64_t held = 0;
    int refused = 0;
    for (int step = 0; step < 6000; step++) {
        bool do_free = !live.empty() && (rng() % 100 < (held > size / 2 ? 70u : 40u));
        if (do_free) {
            size_t i = rng() % live.size();
            ASSERT_TRUE(intact(live[i])) << "step " << step;
            uint32_t bsize = header(live[i].p)->size;
            uint32_t before = seg->available;
            qb_shm_free_nolock(seg, live[i].p);
            model.release(offset_of(seg, live[i].p) - 8, bsize);
            ASSERT_EQ(seg->available, before + bsize) << "step " << step;
            held -= bsize;
            live[i] = live.back();
            live.pop_back();
        } else {
            uint32_t n = random_size(rng);
            uint32_t before = seg->available;
            char *p = static_cast<char *>(qb_shm_malloc_nolock(seg, n));
            uint32_t want = model.malloc(qb_shm_block_size(n));
            ASSERT_EQ(p ? offset_of(seg, p) - 8 : 0u, want) << "step " << step << ": not the walk's choice";
            if (!p) {
                refused++;
                ASSERT_EQ(seg->available, before) << "a refusal changes nothing";
            } else {
                uint32_t bsize = header(p)->size;
                ASSERT_EQ(reinterpret_cast<uintptr_t>(p) % 8, 0u);
                ASSERT_GE(bsize, qb_shm_block_size(n));
                ASSERT_LT(bsize, qb_shm_block_size(n) + 16) << "only a rest under 16 bytes goes along";
                ASSERT_EQ(before - seg->available, bsize);
                uint8_t fill = uint8_t(rng());
                memset(p, fill, n);
                live.push_back({p, n, fill});
                held += bsize;
            }
        }
        ASSERT_TRUE(sound(seg)) << "step " << step;
        ASSERT_EQ(free_blocks(seg), model.blocks()) << "step " << step;
        ASSERT_EQ(held + seg->available, uint64_t(size - 40)) << "step " << step;
    }
    for (const auto &l : live) ASSERT_TRUE(intact(l));
    std::shuffle(live.begin(), live.end(), rng);
    for (const auto &l : live) {
        qb_shm_free_nolock(seg, l.p);
        ASSERT_TRUE(sound(seg));
    }
    EXPECT_EQ(free_blocks(seg), (Blocks{{40u, size - 40}}));
    EXPECT_EQ(seg->available, size - 40);
    RecordProperty("refused", refused);
}

INSTANTIATE_TEST_SUITE_P(Seeds, AllocatorRandom, ::testing::Values(1u, 7u, 42u, 2024u, 99991u));

// ---- the soundness check ---------------------------------------------------------------

// Free blocks of 64, 72 and 80 bytes apart from one another in a 1 KiB segment, the rest
// in use: a tree of three nodes, the root with two children.
struct Fixture {
    Buffer buf{1024};
    std::vector<char *> b;
    qb_free_node *root, *low, *high;
    Fixture() {
        qb_segment *seg = buf.seg;
        b = carve(seg, {16, 56, 16, 64, 16, 72, 16});
        for (int i : {1, 3, 5}) qb_shm_free_nolock(seg, b[i]);
        root = seg->free_tree;
        low = root->left;
        high = root->right;
    }
};

struct Damage {
    const char *name;
    void (*apply)(Fixture &f, qb_segment *s);
};
qb_free_node *node_at(char *p) { return reinterpret_cast<qb_free_node *>(p); }
const Damage kDamage[] = {
    {"available too high", [](Fixture &, qb_segment *s) { s->available += 8; }},
    {"available too low", [](Fixture &, qb_segment *s) { s->available -= 8; }},
    {"a free block left out of the tree", [](Fixture &f, qb_segment *) { f.root->left = nullptr; }},
    {"a block in use hung into the tree", [](Fixture &f, qb_segment *) {
         f.high->right = node_at(f.b[6] - 8); }},
    {"a forged node in a payload", [](Fixture &f, qb_segment *) {
         qb_free_node *n = node_at(f.b[6]);
         n->head.size = 1000; n->head.tag = QB_FREE_TAG(1); n->left = n->right = nullptr;
         f.high->right = n; f.high->head.tag = QB_FREE_TAG(2); f.root->head.tag = QB_FREE_TAG(3); }},
    {"cycle", [](Fixture &f, qb_segment *) { f.high->left = f.root; }},
    {"self loop", [](Fixture &f, qb_segment *) { f.low->right = f.low; }},
    {"a node twice", [](Fixture &f, qb_segment *) { f.high->left = f.low; }},
    {"children swapped", [](Fixture &f, qb_segment *) { std::swap(f.root->left, f.root->right); }},
    {"a height untrue", [](Fixture &f, qb_segment *) { f.root->head.tag = QB_FREE_TAG(3); }},
    {"unbalanced", [](Fixture &f, qb_segment *s) {
         // ordered and with true heights, but a chain: low, then root, then high
         s->free_tree = f.low; f.low->right = f.root; f.root->left = nullptr;
         f.high->head.tag = QB_FREE_TAG(1); f.root->head.tag = QB_FREE_TAG(2); f.low->head.tag = QB_FREE_TAG(3); }},
    {"a child outside the area", [](Fixture &f, qb_segment *s) { f.low->left = node_at(at(s, 4096)); }},
    {"a child in the header", [](Fixture &f, qb_segment *s) { f.low->left = node_at(at(s, 8)); }},
    {"a child misaligned", [](Fixture &f, qb_segment *) { f.low->left = node_at(f.b[6] + 4); }},
    {"the root outside the area", [](Fixture &, qb_segment *s) { s->free_tree = node_at(at(s, 1 << 20)); }},
    {"a block in use marked free", [](Fixture &f, qb_segment *) { header(f.b[2])->tag |= 1; }},
    {"a tag naming no free block", [](Fixture &f, qb_segment *) { header(f.b[4])->tag = 64; }},
    {"free blocks touching", [](Fixture &f, qb_segment *s) {
         // the block in use between two free ones taken into the lower: half a merge
         f.root->head.size += header(f.b[4])->size; s->available += header(f.b[4])->size; }},
    {"half a split", [](Fixture &f, qb_segment *) {
         // the rest written, the block's size lowered, the tree and the count not yet
         qb_free_node *n = f.high;
         qb_free_node *tail = node_at(reinterpret_cast<char *>(n) + 32);
         tail->head.size = n->head.size - 32; tail->head.tag = QB_FREE_TAG(1);
         tail->left = tail->right = nullptr; n->head.size = 32; }},
    {"size zero", [](Fixture &f, qb_segment *) { header(f.b[2])->size = 0; }},
    {"size past the end", [](Fixture &f, qb_segment *) { header(f.b[7])->size += 8; }},
    {"odd size inside", [](Fixture &f, qb_segment *) { header(f.b[0])->size += 1; }},
    {"moved start", [](Fixture &, qb_segment *s) { s->start += 8; }},
    {"another layout", [](Fixture &, qb_segment *s) { s->layout = 0; }},
    {"reserved end past the segment", [](Fixture &, qb_segment *s) { *qb_shm_reserved_word(s) = s->size + 4096; }},
    {"a block in use beyond the reserved end", [](Fixture &, qb_segment *s) { *qb_shm_reserved_word(s) = 512; }},
};

TEST(AllocatorCheck, FindsEveryKindOfDamage) {
    {
        Fixture sound_one;
        ASSERT_EQ(free_blocks(sound_one.buf.seg).size(), 3u);
        ASSERT_TRUE(sound_one.low && sound_one.high);
        EXPECT_TRUE(sound(sound_one.buf.seg));
    }
    for (const auto &d : kDamage) {
        Fixture f;
        d.apply(f, f.buf.seg);
        EXPECT_EQ(qb_shm_check(f.buf.seg), 0) << d.name;
    }
}

TEST(AllocatorCheck, EmptyAndFullSegmentsAreSound) {
    Buffer buf(1024);
    EXPECT_EQ(qb_shm_check(buf.seg), 1);
    void *all = qb_shm_malloc_nolock(buf.seg, buf.seg->available - 8);
    ASSERT_NE(all, nullptr);
    EXPECT_EQ(buf.seg->free_tree, nullptr);
    EXPECT_EQ(qb_shm_check(buf.seg), 1);
    buf.seg->available = 16;   // a count without blocks
    EXPECT_EQ(qb_shm_check(buf.seg), 0);
}

}  // namespace
