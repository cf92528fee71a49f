// Cache files on disk: one per script below the cache directory.
#pragma once

#include <stdint.h>

#include "cache/cache.h"
#include "cache/crc32.h"   // the check word of the header

struct qb_os_stat;

#define QB_DISK_PREFIX "quillbramble-"

// The format of the files this build writes and reads: 2 carries the pointer map after the
// entry; 3 images with doc comments, trait rules and the compile's messages (larger body
// and class records); 4 strings with the head of an interned string and keys right behind
// their buckets. A file of format 1 (a 48-byte header with the extension's version word
// where the format now stands), 2 or 3 is refused like a file of another version.
#define QB_DISK_FORMAT 4u

// The 60-byte header of a cache file (little-endian words).
struct qb_disk_header {
    char magic[8];               // "QUILLBRA"
    uint32_t format;             // QB_DISK_FORMAT
    uint32_t ext_version, ext_extra;
    uint32_t zend_version, zend_extra;
    uint32_t php_version, php_extra;
    uint32_t size;               // bytes of the entry that follows
    int32_t mtime, ts;
    uint32_t crc;                // CRC-32 of the entry
    uint32_t map_size;           // bytes of the pointer map after the entry
    uint32_t map_crc;            // CRC-32 of the pointer map
};
static_assert(sizeof(qb_disk_header) == 60, "disk header is 60 bytes");

int qb_disk_path(char *buf, const char *prefix, const char *key);   // buf: 260 bytes
// The same, without making or asking about a hash directory: only a name in one this
// process has found good (for the crash handler, which may not allocate or log).
int qb_disk_known_path(char *buf, const char *prefix, const char *key);
qb_entry *qb_disk_load(const char *key, const qb_os_stat *st);
int qb_disk_store(qb_entry *entry);
void qb_parse_version(const char *text, uint32_t *version, uint32_t *extra);
// The version words of the header, of this build and of the engine it is built for; set
// by qb_disk_versions_init at module start-up.
extern uint32_t qb_version_ext, qb_version_ext_extra, qb_version_php, qb_version_php_extra,
    qb_version_zend, qb_version_zend_extra;
void qb_disk_versions_init();
void qb_make_hash_dirs(char *path, int depth);
// The two levels of hash directories below the cache directory are made and checked one
// by one, each when this process first names a file in it; this forgets what was found,
// at start-up, in a process whose user changed since, when the directory setting changed,
// or always with `again`.
void qb_disk_make_tree(bool again);
// At module start-up: the cache directory checked (the default one made), the tree made,
// and PHP's log told once when the directory cannot be used.
void qb_disk_startup();
// 1 when `dir` can hold the disk cache: its cache file names fit in 258 characters, it
// exists (the default directory is made, 0700), belongs to this process's user (a
// configured one also to root) and nobody else may write it (the default one: use it).
// Otherwise 0, said once through PHP's log: such a directory gets no disk cache at all
// (no file read or written, no hash directories). The verdict stands until asked about
// another directory or the process's user changes.
int qb_disk_dir_usable(const char *dir);
// The cache directory of the setting, as names are made below it (the platform's
// separator, none doubled or trailing), when it is usable; else null.
const char *qb_disk_dir();
// Cache files refused in this process because they were not regular files of its user
// that nobody else may write (links, FIFOs, other users' files).
uint32_t qb_disk_refused_files();
