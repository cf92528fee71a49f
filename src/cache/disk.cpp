// Cache files on disk: one file per script, below the cache directory, holding a 60-byte
// header, the script's whole entry byte for byte and the entry's pointer map (the words
// relocation moves, as the copy pass recorded them), so that a restarted server (or one
// whose segment is full) need not compile again. The writer writes the block as it lies
// in the segment: no copy, one CRC pass over the entry and one over the map.
//
// A cache file is input from outside the process: another build, a crashed writer, a
// full disk or a person may have left anything in it. So nothing in it is followed until
// it has been checked: the header names exactly this extension, PHP and Zend Engine
// version; its length is plausible against the file's real size; the entry that follows
// arrived whole, agrees with the header and has the header's CRC-32; its key ends inside
// the block and is the key asked for; the pointer map has the size the entry's needs and
// its own CRC-32. A file that fails a check is deleted (it can never
// become good), except when it simply belongs to another script of the same digest or
// is still being written.
//
// Readers and the writer of one file exclude each other with a byte-range lock on its
// first byte: shared to read, exclusive to write. A writer never rewrites a file in
// place: it deletes the old one and creates a new one exclusively, so a reader sees the
// old file, no file, a new empty file (a short header: absent) or, after waiting for the
// writer's lock, the complete new file.
//
// docs/disk-format.md describes the format for people.
#include "cache/disk.h"

#include <assert.h>
#include <bit>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

extern "C" {
#include "php.h"
#include "ext/standard/md5.h"
}

#include "image/image.h"
#include "image/records.h"
#include "log/log.h"
#include "os/os.h"

static_assert(std::endian::native == std::endian::little,
              "cache files hold the entry as it lies in memory: little-endian words");

#define QB_PATH_BUFFER 260     // paths are built in 260 bytes: at most 259 characters
#define QB_NAME_MAX 258        // longest cache file name (a bound of 259 bytes per piece)
#define QB_DIGEST_LENGTH 32

static const char qb_disk_magic[8] = {'Q', 'U', 'I', 'L', 'L', 'B', 'R', 'A'};

// ---------------------------------------------------------------------------------------
// Version words

static bool starts_with_nocase(const char *s, const char *prefix) {
    for (; *prefix; s++, prefix++) {
        char a = *s, b = *prefix;
        if (a >= 'A' && a <= 'Z') a = (char)(a - 'A' + 'a');
        if (a != b) return false;
    }
    return true;
}

// The kind of a suffix in the top four bits, a number in the other 28. The numbers of
// the known kinds are read as sscanf reads them, after the kind's letters in lowercase.
static uint32_t suffix_word(const char *suffix) {
    unsigned n = 0;
    if (!suffix[0]) return 0;
    if (starts_with_nocase(suffix, "rev")) {
        sscanf(suffix, "rev%u", &n);
        return 0x10000000u | (n & 0x0fffffffu);
    }
    if (starts_with_nocase(suffix, "rc")) {
        sscanf(suffix, "rc%u", &n);
        return 0x20000000u | (n & 0x0fffffffu);
    }
    if (starts_with_nocase(suffix, "beta")) {
        sscanf(suffix, "beta%u", &n);
        return 0x30000000u | (n & 0x0fffffffu);
    }
    // Any other suffix: its first four characters, seven bits each, the first highest;
    // a shorter suffix counts as padded with zero bytes.
    uint32_t packed = 0;
    bool ended = false;
    for (int i = 0; i < 4; i++) {
        if (!suffix[i]) ended = true;
        packed = (packed << 7) | (ended ? 0u : ((unsigned char)suffix[i] & 0x7fu));
    }
    return 0xf0000000u | packed;
}

uint32_t qb_version_ext, qb_version_ext_extra, qb_version_php, qb_version_php_extra,
    qb_version_zend, qb_version_zend_extra;

void qb_disk_versions_init() {
    qb_parse_version(QB_VERSION, &qb_version_ext, &qb_version_ext_extra);
    qb_parse_version(QB_PHP_VERSION, &qb_version_php, &qb_version_php_extra);
    qb_parse_version(QB_ZEND_VERSION, &qb_version_zend, &qb_version_zend_extra);
}

void qb_parse_version(const char *text, uint32_t *version, uint32_t *extra) {
    unsigned major = 0, minor = 0, micro = 0, build = 0;
    char rest[256] = "", suffix[256] = "";
    sscanf(text, "%u.%u.%u%255s", &major, &minor, &micro, rest);
    const char *sfx = rest;
    if (rest[0] == '.') {
        sscanf(rest, ".%u-%255s", &build, suffix);
        sfx = suffix;
    } else if (rest[0] == '-') {
        sfx = rest + 1;
    }
    *version = ((uint32_t)major << 24) + ((minor & 0xffu) << 16) + ((micro & 0xffu) << 8) + (build & 0xffu);
    *extra = suffix_word(sfx);
}

// ---------------------------------------------------------------------------------------
// Names

// Length of the cache file names below `dir`: "%s/", two digits each with '/', the
// prefix, the digest.
static size_t name_length(const char *dir, const char *prefix) {
    return strlen(dir) + 1 + 4 + strlen(prefix) + QB_DIGEST_LENGTH;
}

// A directory whose names would be cut is refused for the disk cache altogether: a cut
// name would mix the files of many scripts into a few names (or into the directory
// itself), which is worse than no disk cache. Said once per process, since the setting
// cannot change while the process lives.
int qb_disk_dir_usable(const char *dir) {
    static bool said;
    if (!dir || !dir[0]) return 0;
    if (name_length(dir, QB_DISK_PREFIX) <= QB_NAME_MAX) return 1;
    if (!said) {
        said = true;
        qb_debug_printf("QUILLBRAMBLE: cache_dir \"%s\" is too long for cache file names: no disk cache\n", dir);
    }
    return 0;
}

int qb_disk_path(char *buf, const char *prefix, const char *key) {
    const char *dir = qb_globals.cache_dir;
    buf[0] = '\0';
    if (!key || !qb_disk_dir_usable(dir)) return 0;
    if (name_length(dir, prefix) > QB_NAME_MAX) return 0;

    PHP_MD5_CTX ctx;
    unsigned char digest[16];
    char hex[QB_DIGEST_LENGTH + 1];
    PHP_MD5Init(&ctx);
    PHP_MD5Update(&ctx, key, strlen(key));
    PHP_MD5Final(digest, &ctx);
    make_digest(hex, digest);

    // The doubled slash after the second digit is part of the name: every file of every
    // build that shares a cache directory must agree on it. Put together by hand, without
    // a formatting function: the crash handler names a file with it.
    size_t n = strlen(dir);
    memcpy(buf, dir, n);
    buf[n++] = '/';
    buf[n++] = hex[0];
    buf[n++] = '/';
    buf[n++] = hex[1];
    buf[n++] = '/';
    size_t p = strlen(prefix);
    memcpy(buf + n, prefix, p);
    memcpy(buf + n + p, hex, QB_DIGEST_LENGTH + 1);
    return 1;
}

// ---------------------------------------------------------------------------------------
// Reading and writing whole buffers (a read or write may deliver less than asked).

static uint32_t read_full(int fd, void *buf, uint32_t n) {
    uint32_t done = 0;
    while (done < n) {
        int got = qb_os_read(fd, (char *)buf + done, n - done);
        if (got <= 0) break;
        done += (uint32_t)got;
    }
    return done;
}

static uint32_t write_full(int fd, const void *buf, uint32_t n) {
    uint32_t done = 0;
    while (done < n) {
        int put = qb_os_write(fd, (const char *)buf + done, n - done);
        if (put <= 0) break;
        done += (uint32_t)put;
    }
    return done;
}

static void release_file(int fd) {
    qb_os_unlock_range(fd, 0, 1);
    qb_os_close(fd);
}

static void fill_versions(qb_disk_header *h) {
    memcpy(h->magic, qb_disk_magic, sizeof h->magic);
    h->format = QB_DISK_FORMAT;
    h->ext_version = qb_version_ext;
    h->ext_extra = qb_version_ext_extra;
    h->zend_version = qb_version_zend;
    h->zend_extra = qb_version_zend_extra;
    h->php_version = qb_version_php;
    h->php_extra = qb_version_php_extra;
}

static bool header_is_ours(const qb_disk_header *h) {
    qb_disk_header mine;
    fill_versions(&mine);
    return memcmp(h->magic, mine.magic, sizeof mine.magic) == 0 && h->format == mine.format &&
           h->ext_version == mine.ext_version &&
           h->ext_extra == mine.ext_extra && h->zend_version == mine.zend_version &&
           h->zend_extra == mine.zend_extra && h->php_version == mine.php_version &&
           h->php_extra == mine.php_extra;
}

// The smallest entry: the header and a key of one character with its terminator.
#define QB_MIN_ENTRY (offsetof(qb_entry, realfilename) + 2)

// A block in request memory when the segment has no room. PHP's allocator does not
// return null: it ends the request with a bailout, which must not leave our descriptor
// and its lock behind.
static void *request_block(int fd, uint32_t size) {
    void *volatile block = nullptr;
    zend_try {
        block = emalloc(size);
    } zend_catch {
        release_file(fd);
        zend_bailout();
    } zend_end_try();
    return block;
}

// The pointer map read with an entry: process memory, kept for the next load.
static uint32_t *qb_read_map;
static uint32_t qb_read_map_room;

static uint32_t *map_buffer(uint32_t bytes) {
    if (bytes > qb_read_map_room) {
        uint32_t *grown = (uint32_t *)realloc(qb_read_map, bytes);
        if (!grown) return nullptr;
        qb_read_map = grown;
        qb_read_map_room = bytes;
    }
    return qb_read_map;
}

static void free_block(void *block, bool in_segment) {
    if (in_segment)
        qb_shm_free(qb_instance->segment, block);
    else
        efree(block);
}

qb_entry *qb_disk_load(const char *key, const qb_os_stat *st) {
    // An entry read from disk goes into the segment (or beside it), so the loader is a
    // cache operation like the others: no cache, no loading.
    if (!qb_instance || !key) return nullptr;
    char path[QB_PATH_BUFFER];
    if (!qb_disk_path(path, QB_DISK_PREFIX, key)) return nullptr;

    int fd = qb_os_open(path, QB_OS_O_READ, 0);
    if (fd < 0) return nullptr;
    if (!qb_os_lock_range(fd, 0, 1, QB_OS_LOCK_SHARED, 1)) {
        qb_os_close(fd);
        return nullptr;
    }

    // Short: a writer has just created the file and not yet written it. Not damage.
    qb_disk_header h;
    if (read_full(fd, &h, sizeof h) != sizeof h) {
        release_file(fd);
        return nullptr;
    }
    if (!header_is_ours(&h)) {
        release_file(fd);
        qb_os_unlink(path);
        return nullptr;
    }
    // The length decides how much we allocate and read: it must leave room for an entry
    // header and a key, and not claim more bytes than the file has.
    qb_os_stat fst;
    if (!qb_os_stat_fd(fd, &fst)) {
        release_file(fd);
        return nullptr;
    }
    if (h.size < QB_MIN_ENTRY || h.map_size != qb_pointer_map_words(h.size) * 4 ||
        (uint64_t)h.size + h.map_size + sizeof h > (uint64_t)fst.size) {
        release_file(fd);
        qb_os_unlink(path);
        return nullptr;
    }
    uint32_t *map = map_buffer(h.map_size);
    if (!map) {
        release_file(fd);
        return nullptr;
    }

    bool in_segment = true;
    void *block = qb_shm_malloc(qb_instance->segment, h.size);
    if (!block) block = qb_cache_malloc_pruning(h.size);
    if (!block) {
        in_segment = false;
        block = request_block(fd, h.size);
    }
    if (!block) {
        release_file(fd);
        return nullptr;
    }

    qb_entry *entry = (qb_entry *)block;
    const uint32_t key_room = h.size - (uint32_t)offsetof(qb_entry, realfilename);
    bool whole = read_full(fd, block, h.size) == h.size && read_full(fd, map, h.map_size) == h.map_size &&
                 entry->size == h.size && qb_crc32(block, h.size) == h.crc &&
                 qb_crc32(map, h.map_size) == h.map_crc && memchr(entry->realfilename, '\0', key_room);
    release_file(fd);
    if (!whole) {
        free_block(block, in_segment);
        qb_os_unlink(path);
        return nullptr;
    }

    // Another script whose key has the same digest: its file is sound, leave it.
    if (strcmp(entry->realfilename, key) != 0) {
        free_block(block, in_segment);
        return nullptr;
    }
    if (st && qb_check_mtime_on() && (entry->mtime != st->mtime || entry->filesize != (int32_t)st->size)) {
        free_block(block, in_segment);
        qb_os_unlink(path);
        return nullptr;
    }
    if (!qb_relocate_image(entry, map)) {
        qb_debug_printf("QUILLBRAMBLE refused the cache file of \"%s\": %s\n", key, qb_relocate_reason());
        free_block(block, in_segment);
        qb_os_unlink(path);
        return nullptr;
    }

    if (!in_segment) {
        // Serves this request only and goes with its memory; `removed` keeps the release
        // of used entries from ever freeing it.
        entry->usecount = 0;
        entry->removed = 1;
        return entry;
    }
    // The one use counted here belongs to the calling request.
    entry->hits = 1;
    entry->reloads = 1;
    entry->usecount = 1;
    entry->removed = 0;
    entry->ttl = shm_ttl > 0 ? qb_globals.req_start + shm_ttl : 0;
    entry->ts = h.ts;
    qb_cache_insert(entry);
    return entry;
}

int qb_disk_store(qb_entry *entry) {
    char path[QB_PATH_BUFFER];
    if (!entry || !qb_disk_path(path, QB_DISK_PREFIX, entry->realfilename)) return 0;
    assert(entry->size >= QB_MIN_ENTRY);
    // The copy pass's map of this entry; an entry that holds no code has no pointers and
    // an empty map. Code without its map could not be relocated: no file.
    const uint32_t *map = qb_image_pointer_map(entry, entry->size);
    uint32_t *own_map = nullptr;
    if (!map) {
        if (entry->op_array || entry->functions || entry->classes) return 0;
        own_map = (uint32_t *)calloc(qb_pointer_map_words(entry->size), 4);
        if (!own_map) return 0;
        map = own_map;
    }

    // Never rewrite in place: a reader may hold the old file open.
    qb_os_unlink(path);
    int fd = qb_os_open(path, QB_OS_O_WRITE | QB_OS_O_CREATE | QB_OS_O_EXCL, 0600);
    if (fd < 0 && errno == ENOENT) {
        // The tree was made at this process's first request; somebody has taken part of it
        // away since. It is made again, and the file opened once more.
        qb_disk_make_tree(true);
        fd = qb_os_open(path, QB_OS_O_WRITE | QB_OS_O_CREATE | QB_OS_O_EXCL, 0600);
    }
    if (fd < 0) {
        qb_debug_printf("QUILLBRAMBLE: Open for write failed for \"%s\": %s\n", path, strerror(errno));
        free(own_map);
        return 0;
    }
    // Without the lock a reader could take a half-written file for a damaged one.
    if (!qb_os_lock_range(fd, 0, 1, QB_OS_LOCK_EXCLUSIVE, 1)) {
        qb_os_close(fd);
        qb_os_unlink(path);
        free(own_map);
        return 0;
    }

    qb_disk_header h;
    fill_versions(&h);
    h.size = entry->size;
    h.mtime = entry->mtime;
    h.ts = entry->ts;
    // The stored address is what relocation measures the distance from when the file is
    // read back at another address. Nobody follows `next` yet: the entry is inserted into
    // the table only after this store.
    entry->next = entry;
    h.crc = qb_crc32(entry, entry->size);
    h.map_size = qb_pointer_map_words(entry->size) * 4;
    h.map_crc = qb_crc32(map, h.map_size);

    int ok = write_full(fd, &h, sizeof h) == sizeof h && write_full(fd, entry, entry->size) == entry->size &&
             write_full(fd, map, h.map_size) == h.map_size;
    if (own_map) free(own_map);
    release_file(fd);
    return ok;
}

// ---------------------------------------------------------------------------------------
// The tree below the cache directory is made at the first request of each process (and
// again when the cache directory setting names another one): 272 mkdir calls that every
// later request would only see fail. A store that finds its directory gone makes it anew.
void qb_disk_make_tree(bool again) {
    static char made_for[QB_PATH_BUFFER];
    static bool made;
    const char *dir = qb_globals.cache_dir ? qb_globals.cache_dir : "";
    if (!qb_disk_dir_usable(dir)) return;
    if (made && !again && strcmp(made_for, dir) == 0) return;
    char path[QB_PATH_BUFFER];
    snprintf(path, sizeof path - 1, "%s/", dir);
    qb_make_hash_dirs(path, 2);
    snprintf(made_for, sizeof made_for, "%s", dir);
    made = true;
}

// The directory tree: `depth` levels of "0" to "f" below `path`, which must be able to
// hold 260 bytes. A tree whose deepest name would not fit the buffer is not started, so
// no directory is ever made under a cut name. The path is given back as it came.
void qb_make_hash_dirs(char *path, int depth) {
    if (depth < 1) return;
    size_t len = strlen(path);
    bool slash = len > 0 && path[len - 1] == '/';
    if (len + (slash ? 0 : 1) + 2 * (size_t)depth - 1 > QB_PATH_BUFFER - 1) return;
    const size_t given = len;
    if (!slash) path[len++] = '/';
    static const char digits[] = "0123456789abcdef";
    for (int i = 0; i < 16; i++) {
        path[len] = digits[i];
        path[len + 1] = '\0';
        qb_os_mkdir(path);   // an existing directory is fine
        qb_make_hash_dirs(path, depth - 1);
    }
    path[given] = '\0';
}
