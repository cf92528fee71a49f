// The segment allocator on segments laid out in plain memory: sizes, best fit, splitting,
// coalescing, refusals, ignored pointers, and long random sequences checked against the
// free list's invariants after every step. Also the soundness check that a process runs
// after taking over the lock of one that died, against deliberately damaged lists.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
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

// The free list as (offset, size) pairs.
std::vector<std::pair<uint32_t, uint32_t>> free_blocks(qb_segment *seg) {
    std::vector<std::pair<uint32_t, uint32_t>> v;
    for (qb_free_block *b = seg->free_list; b && v.size() < 1000000; b = b->next)
        v.push_back({offset_of(seg, b), b->size});
    return v;
}

// The invariants, checked here independently of qb_shm_check: sorted, inside the area,
// aligned, never touching, and `available` their sum.
::testing::AssertionResult sound(qb_segment *seg) {
    uint64_t sum = 0;
    uint32_t prev_end = 0;
    for (auto [off, size] : free_blocks(seg)) {
        if (off < QB_SHM_HEADER_SIZE || off % 8 || uint64_t(off) + size > seg->size)
            return ::testing::AssertionFailure() << "block at " << off << " size " << size << " outside the area";
        if (prev_end && off <= prev_end)
            return ::testing::AssertionFailure() << "block at " << off << " not above the previous end " << prev_end;
        prev_end = off + size;
        sum += size;
    }
    if (sum != seg->available)
        return ::testing::AssertionFailure() << "available " << seg->available << " but free blocks hold " << sum;
    if (!qb_shm_check(seg)) return ::testing::AssertionFailure() << "qb_shm_check disagrees";
    return ::testing::AssertionSuccess();
}

TEST(Allocator, FreshSegmentIsOneBlockAfterHeaderAndLockWord) {
    Buffer buf(33554432);
    qb_segment *seg = buf.seg;
    EXPECT_EQ(seg->size, 33554432u);
    EXPECT_EQ(seg->base, reinterpret_cast<char *>(seg));
    EXPECT_EQ(offset_of(seg, seg->lock), 32u);
    EXPECT_EQ(offset_of(seg, seg->start), 40u);
    EXPECT_EQ(seg->available, 33554392u);
    EXPECT_EQ(seg->root, static_cast<void *>(seg));
    auto blocks = free_blocks(seg);
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(blocks[0], std::make_pair(40u, 33554392u));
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
    if (seg->available > 8) v.push_back(static_cast<char *>(qb_shm_malloc_nolock(seg, seg->available - 8)));
    return v;
}

TEST(Allocator, BestFitTakesTheFirstSmallestAndSplitsOffTheRest) {
    Buffer buf(4096);
    qb_segment *seg = buf.seg;
    // 64, 48, 48 free in address order, kept apart by 16-byte blocks in use
    auto b = carve(seg, {56, 8, 40, 8, 40, 8});
    ASSERT_EQ(seg->available, 0u);
    qb_shm_free_nolock(seg, b[0]);
    qb_shm_free_nolock(seg, b[2]);
    qb_shm_free_nolock(seg, b[4]);
    ASSERT_TRUE(sound(seg));
    uint32_t o64 = offset_of(seg, b[0]) - 8, o48a = offset_of(seg, b[2]) - 8, o48b = offset_of(seg, b[4]) - 8;
    ASSERT_EQ(free_blocks(seg), (std::vector<std::pair<uint32_t, uint32_t>>{{o64, 64}, {o48a, 48}, {o48b, 48}}));

    // 32 bytes need 40: the first 48-byte block, leaving 8 bytes free in its place
    void *p = qb_shm_malloc_nolock(seg, 32);
    EXPECT_EQ(p, b[2]);
    EXPECT_EQ(reinterpret_cast<qb_free_block *>(b[2] - 8)->size, 40u);
    EXPECT_EQ(free_blocks(seg), (std::vector<std::pair<uint32_t, uint32_t>>{{o64, 64}, {o48a + 40, 8}, {o48b, 48}}));
    EXPECT_EQ(seg->available, 120u);

    // 56 bytes need 64: the 64-byte block, whole
    EXPECT_EQ(qb_shm_malloc_nolock(seg, 56), b[0]);
    EXPECT_EQ(free_blocks(seg), (std::vector<std::pair<uint32_t, uint32_t>>{{o48a + 40, 8}, {o48b, 48}}));
    EXPECT_TRUE(sound(seg));
}

TEST(Allocator, FirstExactFitWinsOverEarlierLargerBlocks) {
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

TEST(Allocator, ARestSmallerThanAHeaderGoesWithTheBlock) {
    // 40 + 28 bytes: the only block has 28 bytes, not a multiple of 8
    Buffer buf(68);
    qb_segment *seg = buf.seg;
    ASSERT_EQ(seg->available, 28u);
    EXPECT_TRUE(sound(seg));
    char *p = static_cast<char *>(qb_shm_malloc_nolock(seg, 16));   // needs 24, 4 would be left
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<qb_free_block *>(p - 8)->size, 28u);
    EXPECT_EQ(seg->available, 0u);
    EXPECT_EQ(seg->free_list, nullptr);
    qb_shm_free_nolock(seg, p);
    EXPECT_EQ(seg->available, 28u);
    EXPECT_TRUE(sound(seg));
}

TEST(Allocator, RefusesWithoutWalkingWhenTheRequestExceedsAvailable) {
    Buffer buf(1 << 20);
    qb_segment *seg = buf.seg;
    // The one free block could serve the request; only the count says no, so a refusal
    // shows that the list was never looked at.
    uint32_t real = seg->available;
    seg->available = 100;
    EXPECT_EQ(qb_shm_malloc_nolock(seg, 200), nullptr);
    EXPECT_EQ(seg->free_list->size, real);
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
    {"into an empty list", {}, 2, {{2, 32}}},
};

TEST(Allocator, FreeMergesWithTouchingNeighboursAndAddsOnlyItsOwnSize) {
    for (const auto &c : kMerges) {
        Buffer buf(4096);
        qb_segment *seg = buf.seg;
        auto b = carve(seg, {8, 16, 24, 32});
        ASSERT_EQ(b.size(), 5u);
        ASSERT_EQ(seg->available, 0u);
        uint32_t rest = reinterpret_cast<qb_free_block *>(b[4] - 8)->size;
        for (int i : c.freed_first) qb_shm_free_nolock(seg, b[i]);
        uint32_t before = seg->available;
        uint32_t middle = reinterpret_cast<qb_free_block *>(b[c.freed_last] - 8)->size;
        qb_shm_free_nolock(seg, b[c.freed_last]);
        EXPECT_EQ(seg->available - before, middle) << c.name;
        EXPECT_TRUE(sound(seg)) << c.name;
        std::vector<std::pair<uint32_t, uint32_t>> want;
        for (auto [i, size] : c.after) want.push_back({offset_of(seg, b[i]) - 8, size ? size : rest});
        EXPECT_EQ(free_blocks(seg), want) << c.name;
    }
}

TEST(Allocator, IgnoresPointersOutsideTheArea) {
    Buffer buf(4096);
    qb_segment *seg = buf.seg;
    char *p = static_cast<char *>(qb_shm_malloc_nolock(seg, 64));
    char *huge = static_cast<char *>(qb_shm_malloc_nolock(seg, 64));
    reinterpret_cast<qb_free_block *>(huge - 8)->size = 1u << 30;   // would run past the end
    std::vector<std::pair<const char *, void *>> bad = {
        {"null", nullptr},
        {"the header", at(seg, 8)},
        {"the start of the area", seg->start},
        {"below start", at(seg, 36)},
        {"the end", at(seg, 4096)},
        {"past the end", at(seg, 8192)},
        {"misaligned", p + 4},
        {"a size past the end", huge},
    };
    auto before = free_blocks(seg);
    uint32_t avail = seg->available;
    for (auto &[name, ptr] : bad) {
        qb_shm_free_nolock(seg, ptr);
        EXPECT_EQ(free_blocks(seg), before) << name;
        EXPECT_EQ(seg->available, avail) << name;
    }
    EXPECT_EQ(offset_of(seg, seg->start), 40u);
    qb_shm_free_nolock(seg, p);
    EXPECT_EQ(seg->available, avail + 72);
}

// ---- random sequences ------------------------------------------------------------------

struct Live {
    char *p;
    uint32_t n;
    uint8_t fill;
};

// Live blocks hold a pattern; an overlap with another block or with the free list's
// headers would show as a changed byte.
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

class AllocatorRandom : public ::testing::TestWithParam<uint32_t> {};

TEST_P(AllocatorRandom, InvariantsHoldAfterEveryStepAndFreeingAllRestoresTheFreshBlock) {
    const uint32_t size = 1 << 20;
    Buffer buf(size);
    qb_segment *seg = buf.seg;
    std::mt19937 rng(GetParam());
    std::vector<Live> live;
    uint64_t held = 0;
    int refused = 0;
    for (int step = 0; step < 6000; step++) {
        bool do_free = !live.empty() && (rng() % 100 < (held > size / 2 ? 70u : 40u));
        if (do_free) {
            size_t i = rng() % live.size();
            ASSERT_TRUE(intact(live[i])) << "step " << step;
            uint32_t bsize = reinterpret_cast<qb_free_block *>(live[i].p - 8)->size;
            uint32_t before = seg->available;
            qb_shm_free_nolock(seg, live[i].p);
            ASSERT_EQ(seg->available, before + bsize) << "step " << step;
            held -= bsize;
            live[i] = live.back();
            live.pop_back();
        } else {
            uint32_t n = random_size(rng);
            uint32_t before = seg->available;
            char *p = static_cast<char *>(qb_shm_malloc_nolock(seg, n));
            if (!p) {
                refused++;
                ASSERT_EQ(seg->available, before) << "a refusal changes nothing";
            } else {
                uint32_t bsize = reinterpret_cast<qb_free_block *>(p - 8)->size;
                ASSERT_EQ(reinterpret_cast<uintptr_t>(p) % 8, 0u);
                ASSERT_GE(bsize, qb_shm_block_size(n));
                ASSERT_LT(bsize, qb_shm_block_size(n) + 8) << "only a rest under 8 bytes goes along";
                ASSERT_EQ(before - seg->available, bsize);
                uint8_t fill = uint8_t(rng());
                memset(p, fill, n);
                live.push_back({p, n, fill});
                held += bsize;
            }
        }
        ASSERT_TRUE(sound(seg)) << "step " << step;
        ASSERT_EQ(held + seg->available, uint64_t(size - 40)) << "step " << step;
    }
    for (const auto &l : live) ASSERT_TRUE(intact(l));
    std::shuffle(live.begin(), live.end(), rng);
    for (const auto &l : live) {
        qb_shm_free_nolock(seg, l.p);
        ASSERT_TRUE(sound(seg));
    }
    auto blocks = free_blocks(seg);
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(blocks[0], std::make_pair(40u, size - 40));
    EXPECT_EQ(seg->available, size - 40);
    RecordProperty("refused", refused);
}

INSTANTIATE_TEST_SUITE_P(Seeds, AllocatorRandom, ::testing::Values(1u, 7u, 42u, 2024u, 99991u));

// ---- the soundness check ---------------------------------------------------------------

// Free blocks at 64..127 and 192..255 of a 1 KiB segment, the rest in use.
Buffer two_free_blocks() {
    Buffer buf(1024);
    qb_segment *seg = buf.seg;
    auto b = carve(seg, {16, 56, 56, 56});
    qb_shm_free_nolock(seg, b[1]);
    qb_shm_free_nolock(seg, b[3]);
    return buf;
}

struct Damage {
    const char *name;
    void (*apply)(qb_segment *seg, qb_free_block *first, qb_free_block *second);
};
const Damage kDamage[] = {
    {"available too high", [](qb_segment *s, qb_free_block *, qb_free_block *) { s->available += 8; }},
    {"available too low", [](qb_segment *s, qb_free_block *, qb_free_block *) { s->available -= 8; }},
    {"unsorted", [](qb_segment *s, qb_free_block *a, qb_free_block *b) {
         s->free_list = b; b->next = a; a->next = nullptr; }},
    {"cycle", [](qb_segment *, qb_free_block *a, qb_free_block *b) { b->next = a; }},
    {"self loop", [](qb_segment *, qb_free_block *a, qb_free_block *) { a->next = a; }},
    {"touching", [](qb_segment *s, qb_free_block *a, qb_free_block *b) {
         s->available += reinterpret_cast<char *>(b) - reinterpret_cast<char *>(a) - a->size;
         a->size = uint32_t(reinterpret_cast<char *>(b) - reinterpret_cast<char *>(a)); }},
    {"overlapping", [](qb_segment *s, qb_free_block *a, qb_free_block *) { a->size += 256; s->available += 256; }},
    {"misaligned block", [](qb_segment *s, qb_free_block *, qb_free_block *b) {
         auto *m = reinterpret_cast<qb_free_block *>(reinterpret_cast<char *>(b) + 4);
         m->size = b->size - 8; m->next = nullptr; s->available -= 8;
         reinterpret_cast<qb_free_block *>(s->free_list)->next = m; }},
    {"outside the area", [](qb_segment *s, qb_free_block *, qb_free_block *b) {
         b->next = reinterpret_cast<qb_free_block *>(reinterpret_cast<char *>(s) + 4096); }},
    {"into the header", [](qb_segment *s, qb_free_block *a, qb_free_block *) {
         s->free_list = reinterpret_cast<qb_free_block *>(reinterpret_cast<char *>(s) + 8); }},
    {"past the end", [](qb_segment *s, qb_free_block *, qb_free_block *b) {
         s->available += 4096; b->size += 4096; }},
    {"size zero", [](qb_segment *s, qb_free_block *, qb_free_block *b) { s->available -= b->size; b->size = 0; }},
    {"half a split", [](qb_segment *s, qb_free_block *a, qb_free_block *) {
         // the rest block written and linked, the handed-out block's size and the count not yet
         auto *tail = reinterpret_cast<qb_free_block *>(reinterpret_cast<char *>(a) + 16);
         tail->size = a->size - 16; tail->next = a->next; s->free_list = tail; a->size = 16;
         (void)s; }},
    {"moved start", [](qb_segment *s, qb_free_block *, qb_free_block *) { s->start += 8; }},
};

TEST(AllocatorCheck, FindsEveryKindOfDamage) {
    {
        Buffer sound_buf = two_free_blocks();
        ASSERT_EQ(free_blocks(sound_buf.seg).size(), 2u);
        EXPECT_EQ(qb_shm_check(sound_buf.seg), 1);
    }
    for (const auto &d : kDamage) {
        Buffer buf = two_free_blocks();
        qb_segment *seg = buf.seg;
        qb_free_block *a = seg->free_list, *b = a->next;
        d.apply(seg, a, b);
        EXPECT_EQ(qb_shm_check(seg), 0) << d.name;
    }
}

TEST(AllocatorCheck, EmptyAndFullSegmentsAreSound) {
    Buffer buf(1024);
    EXPECT_EQ(qb_shm_check(buf.seg), 1);
    void *all = qb_shm_malloc_nolock(buf.seg, buf.seg->available - 8);
    ASSERT_NE(all, nullptr);
    EXPECT_EQ(buf.seg->free_list, nullptr);
    EXPECT_EQ(qb_shm_check(buf.seg), 1);
    buf.seg->available = 8;   // a count without blocks
    EXPECT_EQ(qb_shm_check(buf.seg), 0);
}

}  // namespace
