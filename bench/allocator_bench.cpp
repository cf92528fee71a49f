// The segment allocator under a steady load: 10,000 live blocks of mixed sizes, each
// step freeing one at random and allocating a new one of a random size, so that the free
// blocks settle at the number such a load gives. Measured on a segment in plain memory
// (the allocator alone) and on a real segment through the locked forms (allocator, lock
// and the reservation of fresh pages), side by side. Counters: ns_per_operation (a step
// is two operations, a free and an allocation), the settled number of free blocks, the
// height of their tree, and the live blocks. Beside them, the same load on the allocator
// this one replaced (one address-ordered free list, walked whole for the best fit and up
// to the freed block's place on free), kept here as it was, in plain memory.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include "os/os.h"
#include "shm/shm.h"

namespace {

const int kLive = 10000;
const uint32_t kSegmentBytes = 64u << 20;
const size_t kScript = 1 << 16;   // pre-drawn random steps, reused cyclically

// Sizes like a cache's: many small blocks, some scripts of a few KiB, a few large ones.
uint32_t mixed_size(std::mt19937 &rng) {
    uint32_t r = rng() % 100;
    if (r < 70) return 16 + rng() % 496;
    if (r < 95) return 512 + rng() % 7680;
    return 8192 + rng() % 57344;
}

struct Load {
    std::vector<void *> live;
    std::vector<uint32_t> slot, size;
};

Load make_load(qb_segment *seg, void *(*alloc)(qb_segment *, uint32_t), void (*release)(qb_segment *, void *)) {
    std::mt19937 rng(12345);
    Load l;
    for (int i = 0; i < kLive; i++) l.live.push_back(alloc(seg, mixed_size(rng)));
    for (size_t i = 0; i < kScript; i++) {
        l.slot.push_back(rng() % kLive);
        l.size.push_back(mixed_size(rng));
    }
    // let the list settle before anything is measured: ten replacements per live block
    for (size_t i = 0; i < 10 * kLive; i++) {
        size_t k = i % kScript;
        release(seg, l.live[l.slot[k]]);
        l.live[l.slot[k]] = alloc(seg, l.size[k]);
    }
    return l;
}

// ---- the previous allocator: one address-ordered list -----------------------------------

struct ListBlock {
    uint32_t size;
    ListBlock *next;
};
struct ListHeap {
    char *start, *end;
    uint32_t available;
    ListBlock *free_list;
};

ListHeap *list_heap() {
    static std::vector<uint64_t> memory(kSegmentBytes / 8);
    static ListHeap heap;
    if (!heap.start) {
        heap.start = reinterpret_cast<char *>(memory.data());
        heap.end = heap.start + kSegmentBytes;
        heap.available = kSegmentBytes;
        heap.free_list = reinterpret_cast<ListBlock *>(heap.start);
        *heap.free_list = {kSegmentBytes, nullptr};
    }
    return &heap;
}

void *list_malloc(qb_segment *, uint32_t n) {
    ListHeap *h = list_heap();
    uint32_t r = qb_shm_block_size(n);
    if (r == 0 || r > h->available) return nullptr;
    ListBlock *best = nullptr, *best_prev = nullptr, *prev = nullptr;
    for (ListBlock *b = h->free_list; b; prev = b, b = b->next) {
        if (b->size == r) {
            best = b;
            best_prev = prev;
            break;
        }
        if (b->size > r && (!best || b->size < best->size)) {
            best = b;
            best_prev = prev;
        }
    }
    if (!best) return nullptr;
    ListBlock **link = best_prev ? &best_prev->next : &h->free_list;
    if (best->size - r >= 8) {
        ListBlock *tail = reinterpret_cast<ListBlock *>(reinterpret_cast<char *>(best) + r);
        *tail = {best->size - r, best->next};
        *link = tail;
        best->size = r;
    } else {
        *link = best->next;
    }
    h->available -= best->size;
    return best + 1;
}

void list_free(qb_segment *, void *p) {
    ListHeap *h = list_heap();
    ListBlock *b = static_cast<ListBlock *>(p) - 1;
    uint32_t s = b->size;
    ListBlock *prev = nullptr, *following = h->free_list;
    while (following && following <= b) {
        prev = following;
        following = following->next;
    }
    char *b_end = reinterpret_cast<char *>(b) + s;
    b->next = following;
    if (following && reinterpret_cast<char *>(following) == b_end) {
        b->size += following->size;
        b->next = following->next;
    }
    if (prev && reinterpret_cast<char *>(prev) + prev->size == reinterpret_cast<char *>(b)) {
        prev->size += b->size;
        prev->next = b->next;
    } else if (prev) {
        prev->next = b;
    } else {
        h->free_list = b;
    }
    h->available += s;
}

int64_t tree_nodes(const qb_free_node *n) { return n ? 1 + tree_nodes(n->left) + tree_nodes(n->right) : 0; }

// The load is made once per segment and carried over from one run of the benchmark to
// the next (the library runs it several times to choose an iteration count).
void run(benchmark::State &state, Load &l, qb_segment *seg, void *(*alloc)(qb_segment *, uint32_t),
         void (*release)(qb_segment *, void *)) {
    if (l.live.empty()) l = make_load(seg, alloc, release);
    size_t k = 0, refused = 0;
    for (auto _ : state) {
        release(seg, l.live[l.slot[k]]);
        void *p = alloc(seg, l.size[k]);
        refused += p == nullptr;
        l.live[l.slot[k]] = p;
        k = (k + 1) % kScript;
    }
    state.counters["ns_per_operation"] = benchmark::Counter(
        double(state.iterations()) * 2, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    if (seg) {
        state.counters["free_blocks"] = double(tree_nodes(seg->free_tree));
        state.counters["tree_height"] = double(seg->free_tree ? seg->free_tree->head.tag >> 1 : 0);
    } else {
        int64_t n = 0;
        for (ListBlock *b = list_heap()->free_list; b; b = b->next) n++;
        state.counters["free_blocks"] = double(n);
    }
    state.counters["live_blocks"] = double(kLive);
    state.counters["refused"] = double(refused);
    state.SetItemsProcessed(int64_t(state.iterations()) * 2);   // a free and an allocation
}

void BM_FreeThenAllocate_PlainMemory(benchmark::State &state) {
    static std::vector<uint64_t> memory(kSegmentBytes / 8);
    static qb_segment *seg = qb_shm_layout(memory.data(), kSegmentBytes);
    static Load load;
    run(state, load, seg, qb_shm_malloc_nolock, qb_shm_free_nolock);
}
BENCHMARK(BM_FreeThenAllocate_PlainMemory);

void BM_FreeThenAllocate_PreviousList(benchmark::State &state) {
    static Load load;
    run(state, load, nullptr, list_malloc, list_free);
}
BENCHMARK(BM_FreeThenAllocate_PreviousList);

std::string segment_key() {
    char key[QB_SHM_KEY_SIZE];
    qb_shm_key(key, sizeof key, ("qbbench-alloc-" + std::to_string(getpid())).c_str());
    return key;
}

void forget_segment() {
    std::string key = segment_key();
    char mapping[QB_SHM_KEY_SIZE], mutex[QB_SHM_MUTEX_NAME_SIZE];
    qb_shm_mapping_name(mapping, sizeof mapping, key.c_str());
    qb_shm_mutex_name(mutex, key.c_str());
    qb_os_shm_unlink(mapping);
    qb_os_mutex_unlink(mutex);
}

void BM_FreeThenAllocate_SharedLocked(benchmark::State &state) {
    static qb_segment *seg = nullptr;
    if (!seg) {
        seg = qb_shm_create(kSegmentBytes, segment_key().c_str());
        if (!seg) {
            state.SkipWithError("no shared segment");
            return;
        }
        // nobody attaches to it; setting a root only ends the creation
        qb_shm_set_root(seg, qb_shm_malloc(seg, 8));
        atexit(forget_segment);
    }
    static Load load;
    run(state, load, seg, qb_shm_malloc, qb_shm_free);
}
BENCHMARK(BM_FreeThenAllocate_SharedLocked);

}  // namespace

BENCHMARK_MAIN();
