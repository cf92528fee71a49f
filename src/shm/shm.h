// The shared segment (named, mapped at one address in every process, guarded by one
// cross-process mutex) and the allocator of its blocks.
#pragma once

#include <stddef.h>
#include <stdint.h>

// The first 32 bytes of the segment: eight 32-bit words. Behind them, at offset 32, the
// lock word (the unsound mark, qb_shm_poison) and at offset 36 the reserved end
// (qb_shm_reserved); the allocatable area starts at offset 40.
struct qb_segment {
    uint32_t size;               // length of the whole mapping
    char *start;                 // first byte of the allocatable area
    uint32_t available;          // bytes held in free blocks, headers included
    void *root;                  // the user root: the cache's control block
    void *lock;                  // the reserved lock word (the lock itself is a named mutex)
    struct qb_free_node *free_tree;   // root of the tree of free blocks by (size, address)
    char *base;                  // where every process maps the segment
    uint32_t layout;             // QB_SHM_LAYOUT; other values are other builds' layouts
};
static_assert(sizeof(qb_segment) == 32, "qb_segment is eight words");

// The layout of the header, the blocks, the free tree and the cache's control block, as
// this build makes them. A segment made before the word existed holds 0 there; one made
// before the control block had its history holds "QBS2".
#define QB_SHM_LAYOUT 0x33534251u   // "QBS3"

// The header before every block of the segment, free or in use.
struct qb_free_block {
    uint32_t size;               // whole block, header included
    // In use: 0, or the size of the free block just below it (always a multiple of 8).
    // Free: odd, QB_FREE_TAG(height) with the height of its subtree in the free tree.
    uint32_t tag;
};
static_assert(sizeof(qb_free_block) == 8, "block header is two words");

// A free block: the header, then its children in the tree of free blocks, which is an AVL
// tree ordered by size, then by address. No two free blocks touch.
struct qb_free_node {
    qb_free_block head;
    qb_free_node *left;          // smaller (size, address)
    qb_free_node *right;         // larger
};
static_assert(sizeof(qb_free_node) == 16, "a free block holds at least its tree node");

#define QB_FREE_MIN 16u                          // the smallest block, free or in use
#define QB_FREE_TAG(height) (((height) << 1) | 1u)
#define QB_FREE_TREE_MAX_HEIGHT 48               // above what 2^28 blocks can reach
enum { QB_LOCK_READ = 0, QB_LOCK_WRITE = 1 };

#define QB_SHM_KEY_SIZE 260                 // key buffer: at most 259 characters
#define QB_SHM_MUTEX_NAME_SIZE 256          // the mutex name has at most 254 characters
#define QB_SHM_NAME_MAX 254                 // the mapping's and the mutex's names, at most
#define QB_SHM_USER_TAG_SIZE 192            // "u<uid>", or a SID as text
#define QB_SHM_DEFAULT_SIZE 33554432u       // a byte count of 0 asks for 32 MiB
#define QB_SHM_HEADER_SIZE 40               // header, lock word, reserved end: the area starts here
#define QB_SHM_RESERVE_CHUNK (1u << 20)      // pages are reserved in steps of this many bytes

// Names. The key is "/tmp/quillbramble.<sapi>"; the kernel objects are named after it
// with '/', ':' and '\' replaced by '_', then "." and the effective user (qb_os_user_tag:
// "u1000", a SID on Windows), and ".sem" for the mutex: "_tmp_quillbramble.cgi-fcgi.u1000"
// and "_tmp_quillbramble.cgi-fcgi.u1000.sem". Both have at most 254 characters; a long
// key is cut before the user, never the user.
void qb_shm_key(char *key, size_t keylen, const char *sapi_name);
void qb_shm_mapping_name(char *out, size_t outlen, const char *key);
void qb_shm_mutex_name(char *out /* QB_SHM_MUTEX_NAME_SIZE */, const char *key);

// Writes the header and the single free block of a fresh segment into `mem` (8-aligned,
// `size` bytes, at least 56); used by qb_shm_create and for segments in plain memory,
// whose bytes are all there (reserved up to `size`).
qb_segment *qb_shm_layout(void *mem, uint32_t size);

// The reserved end: the offset below which every page of the segment is backed by the
// system, so that touching it cannot fault. Every block header and every block in use
// lies below it; only free space may reach beyond. A tmpfs /dev/shm gives pages on first
// touch and raises SIGBUS when it has none left, so the allocator reserves the pages of
// fresh space (qb_shm_reserve) before it hands them out, and a full /dev/shm refuses an
// allocation instead.
inline volatile uint32_t *qb_shm_reserved_word(const qb_segment *seg) {
    return reinterpret_cast<volatile uint32_t *>(
        const_cast<char *>(reinterpret_cast<const char *>(seg)) + 36);
}
inline uint32_t qb_shm_reserved(const qb_segment *seg) { return *qb_shm_reserved_word(seg); }
// Raises the reserved end to at least `end` (an offset), in whole chunks; lock held.
// 0 when the system has no room (nothing changes then).
int qb_shm_reserve(qb_segment *seg, uint32_t end);

// Segment and lock
//
// qb_shm_create maps the new segment at `base`, or, with base 0, at the first of the
// platform's candidate bases (qb_os_shm_candidate_bases) where the whole of it maps.
// When none of them is free in this process and no segment of that name exists, when the
// system has no room for the segment's first pages or its mutex (a full /dev/shm), when
// an object of that name belongs to somebody else or others may open it, or when its guard
// stays held past its bound, it sets *refused (when given) and says so once on standard
// error: trying again would not help. qb_shm_attach refuses the same way an object of
// somebody else and a guard held too long.
// qb_shm_attach returns the root of the live segment of that name, or null; it sets
// *refused (when given) to 1 when such a segment exists but cannot be used here because
// this process's own memory occupies its base. That is said once on standard error,
// naming the address and what is there; trying again would not help, and creating must
// not replace a segment that others use.
qb_segment *qb_shm_create(uint32_t size, const char *key, uintptr_t base = 0,
                          int *refused = nullptr);
void *qb_shm_attach(const char *key, int *refused = nullptr);
void qb_shm_set_root(qb_segment *seg, void *root);
void qb_shm_destroy(qb_segment *seg);
int qb_shm_lock(qb_segment *seg, int kind);
int qb_shm_unlock(qb_segment *seg);
const char *qb_shm_type();
const char *qb_sem_type();

// A process that dies holding the lock may leave the segment half-changed. The next
// process to take the lock checks it; when it is not sound, shared caching is switched
// off for good in every process: the lock word carries a mark that every later lock sees,
// and from then on qb_shm_lock refuses (saying so once per process on standard error),
// so every operation behaves as if there were no cache.
int qb_shm_poisoned(const qb_segment *seg);     // 1 once the segment has been given up
void qb_shm_poison(qb_segment *seg);            // lock held

// Soundness of the allocator's state: the header's fixed words; the blocks laid end to end
// through the area, each tag agreeing with its neighbours, no two free blocks touching;
// the free tree inside the reserved part of the area, acyclic, ordered, balanced, holding
// exactly the free blocks; `available` their sum. 1 when sound.
int qb_shm_check(const qb_segment *seg);
// The owner of the root (the cache table) checks its own records; run under the lock
// after the allocator's check, only once the root is set. 1 when sound.
typedef int (*qb_shm_root_check_fn)(qb_segment *seg, void *root);
void qb_shm_set_root_check(qb_shm_root_check_fn fn);
// Everything: the allocator, then the root's owner. Lock held.
int qb_shm_check_all(qb_segment *seg);

// Allocator
// Block size for a request of n bytes: n raised to a multiple of 8, plus the header;
// 0 when that does not fit in 32 bits.
uint32_t qb_shm_block_size(uint32_t n);
void *qb_shm_malloc_nolock(qb_segment *seg, uint32_t n);
void qb_shm_free_nolock(qb_segment *seg, void *p);
void *qb_shm_malloc(qb_segment *seg, uint32_t n);
void qb_shm_free(qb_segment *seg, void *p);
uint32_t qb_shm_available(qb_segment *seg);

// The blocks of the segment as they are, for the control panel: how many are free and
// the largest of them, the blocks in use and free by size class (class c holds sizes from
// 2^(c+4) up to 2^(c+5) - 1 bytes; the last class all larger ones), and a map of the area
// in QB_SHM_MAP_CELLS equal cells, each the bytes in use there.
#define QB_SHM_SIZE_CLASSES 24
#define QB_SHM_MAP_CELLS 128
struct qb_shm_stats {
    uint32_t area;               // bytes of the allocatable area
    uint32_t free_blocks, largest_free, used_blocks;
    uint32_t used_count[QB_SHM_SIZE_CLASSES], used_bytes[QB_SHM_SIZE_CLASSES];
    uint32_t free_count[QB_SHM_SIZE_CLASSES], free_bytes[QB_SHM_SIZE_CLASSES];
    uint32_t cell_bytes;         // bytes of the area in each cell (the last may hold fewer)
    uint32_t cell_used[QB_SHM_MAP_CELLS];
};
int qb_shm_size_class(uint32_t size);
// Walks the blocks end to end, lock held, trusting nothing it reads: a block that leaves
// the area or the reserved end stops the walk. 1 when the walk reached the end.
int qb_shm_stats_nolock(const qb_segment *seg, qb_shm_stats *out);
