// The shared segment (named, mapped at one address in every process, guarded by one
// cross-process mutex) and the allocator of its blocks.
#pragma once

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

// Segment and lock
qb_segment *qb_shm_create(uint32_t size, const char *key);
void *qb_shm_attach(const char *key);
void qb_shm_set_root(qb_segment *seg, void *root);
void qb_shm_destroy(qb_segment *seg);
int qb_shm_lock(qb_segment *seg, int kind);
int qb_shm_unlock(qb_segment *seg);
const char *qb_shm_type();
const char *qb_sem_type();

// Allocator
void *qb_shm_malloc_nolock(qb_segment *seg, uint32_t n);
void qb_shm_free_nolock(qb_segment *seg, void *p);
void *qb_shm_malloc(qb_segment *seg, uint32_t n);
void qb_shm_free(qb_segment *seg, void *p);
uint32_t qb_shm_available(qb_segment *seg);
