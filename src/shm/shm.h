// The shared segment (named, mapped at one address in every process, guarded by one
// cross-process mutex) and the allocator of its blocks.
#pragma once

#include <stddef.h>
#include <stdint.h>

// The first 28 bytes of the segment: seven 32-bit words.
struct qb_segment {
    uint32_t size;               // length of the whole mapping
    char *start;                 // first byte of the allocatable area
    uint32_t available;          // bytes held in free blocks, headers included
    void *root;                  // the user root: the cache's control block
    void *lock;                  // the reserved lock word (the lock itself is a named mutex)
    struct qb_free_block *free_list;   // first free block, by ascending address
    char *base;                  // where every process maps the segment
};
static_assert(sizeof(qb_segment) == 28, "qb_segment is seven words");

// The header before every block of the segment, free or in use.
struct qb_free_block {
    uint32_t size;               // whole block, header included
    qb_free_block *next;         // next free block by address; meaningless while in use
};
static_assert(sizeof(qb_free_block) == 8, "block header is two words");

enum { QB_LOCK_READ = 0, QB_LOCK_WRITE = 1 };

#define QB_SHM_KEY_SIZE 260                 // key buffer: at most 259 characters
#define QB_SHM_MUTEX_NAME_SIZE 256          // the mutex name has at most 254 characters
#define QB_SHM_DEFAULT_SIZE 33554432u       // a byte count of 0 asks for 32 MiB
#define QB_SHM_HEADER_SIZE 40               // header, lock word, alignment: the area starts here

// Names. The key is "/tmp/quillbramble.<sapi>"; the kernel objects are named after it
// with '/', ':' and '\' replaced by '_'.
void qb_shm_key(char *key, size_t keylen, const char *sapi_name);
void qb_shm_mapping_name(char *out, size_t outlen, const char *key);
void qb_shm_mutex_name(char *out /* QB_SHM_MUTEX_NAME_SIZE */, const char *key);

// Writes the header and the single free block of a fresh segment into `mem` (8-aligned,
// `size` bytes, at least 48); used by qb_shm_create and for segments in plain memory.
qb_segment *qb_shm_layout(void *mem, uint32_t size);

// Segment and lock
//
// qb_shm_create maps the new segment at `base`, or, with base 0, at the first of the
// platform's candidate bases (qb_os_shm_candidate_bases) where the whole of it maps.
// When none of them is free in this process and no segment of that name exists, it sets
// *refused (when given) and says so once on standard error: trying again would not help.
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

// Soundness of the allocator's state: header, free list sorted, aligned, inside the
// area, not touching, `available` their sum. 1 when sound.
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
