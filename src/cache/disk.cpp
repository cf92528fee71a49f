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
// The directory comes first: whoever can write the cache directory or a hash directory
// can put code into this process, so a directory that another user owns or may write is
// not used at all, and each file is opened without following a link or waiting (a FIFO
// at the name) and must be a regular file of this process's user that nobody else may
// write.
//
// A writer never rewrites a file in place: it writes a file of its own beside it and
// renames that over the name, so a reader sees the old file or the complete new one, and
// whatever somebody put at the name is replaced, never opened. Readers still try a
// shared byte-range lock on the first byte, which a build that writes in place holds
// exclusively while it writes, and take a file whose lock they cannot have at once as
// absent.
//
// docs/disk-format.md describes the format for people.
#include "cache/disk.h"

#include <assert.h>
#include <bit>
#include <errno.h>
#include <stdarg.h>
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
// The cache directory
//
// A cache file is code this process will run, so the directory that holds it must be one
// nobody else can write: owned by this process's user (or root) and writable by nobody
// else, every hash directory below it as well. The default directory is made by the first
// process that needs it, 0700, and must then be the user's alone; a configured one must
// exist. A directory that fails is not used at all (the process caches in the segment
// only) and PHP's log hears of it once.

#if defined(_WIN32)
static const char qb_sep = '\\';
#else
static const char qb_sep = '/';
#endif

// The verdict on one setting, kept until the setting or the process's user changes.
struct qb_dir_verdict {
    char setting[QB_PATH_BUFFER];   // the setting as given, cut to the buffer
    char dir[QB_PATH_BUFFER];       // the same with one separator style, none doubled or trailing
    uint32_t euid;
    bool checked, usable;
};
static qb_dir_verdict qb_verdict;

// The hash directories this process has made and asked about, and those found wanting:
// 16 first-level bits, then 256.
static uint8_t qb_checked_dirs[(16 + 256) / 8];
static uint8_t qb_bad_dirs[(16 + 256) / 8];
static void check_hash_dir(const char *dir, unsigned i);

static void say(const char *format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;

// Through PHP's log (its error_log, or the server's), whether or not the debug log is on.
static void say(const char *format, ...) {
    char buf[1024];
    va_list ap;
    va_start(ap, format);
    ap_php_vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    TSRMLS_FETCH();
    php_log_err(buf TSRMLS_CC);
}

// Separators of either kind become the platform's one; runs of them count as one; a
// trailing one goes ("/" becomes "", whose names "/3/f/..." are right all the same). A
// leading pair stays on Windows, where it begins a network name.
static void normal_dir(const char *in, char *out, size_t room) {
    size_t n = 0;
    for (const char *p = in; *p && n + 1 < room; p++) {
        bool sep = qb_os_is_sep(*p);
#if defined(_WIN32)
        bool unc = p == in + 1 && sep && qb_os_is_sep(in[0]);
#else
        bool unc = false;
#endif
        if (sep && n > 0 && out[n - 1] == qb_sep && !unc) continue;
        out[n++] = sep ? qb_sep : *p;
    }
    while (n > 0 && out[n - 1] == qb_sep) n--;
    out[n] = '\0';
}

// Length of the cache file names below `dir`: the directory, two digits each after a
// separator, a separator, the prefix, the digest.
static size_t name_length(const char *dir, const char *prefix) {
    return strlen(dir) + 5 + strlen(prefix) + QB_DIGEST_LENGTH;
}

// Why `dir` cannot be trusted, or null. The default directory is made here when missing
// and must be the user's alone (a squatter could otherwise read or plant its files); a
// configured one may be root's and readable by others, but nobody else may write it.
static const char *distrust(const char *dir, bool is_default, char *why, size_t whylen) {
    qb_os_owner o;
    if (is_default && !qb_os_owner_path(dir, 0, &o) && o.kind == QB_OS_KIND_MISSING) qb_os_mkdir(dir);
    if (!qb_os_owner_path(dir, is_default ? 0 : 1, &o)) return is_default ? "it cannot be made" : "it does not exist";
    if (o.kind == QB_OS_KIND_LINK) return "it is a symbolic link";
    if (o.kind != QB_OS_KIND_DIR) return "it is not a directory";
    if (!o.mine && (is_default || !o.by_root)) {
        snprintf(why, whylen, "it belongs to user %u, not to this process's user %u%s", (unsigned)o.uid,
                 (unsigned)qb_os_euid(), is_default ? "" : " (or root)");
        return why;
    }
    if (is_default && o.group_access) return "group or others may use it";
    if (o.group_write) return "group or others may write it";
    return nullptr;
}


// The checked directory for the setting `setting`, or null when it cannot be used.
static const char *checked_dir(const char *setting) {
    qb_dir_verdict &v = qb_verdict;
    if (!setting) setting = "";
    if (v.checked && strncmp(v.setting, setting, sizeof v.setting) == 0) return v.usable ? v.dir : nullptr;
    memset(qb_checked_dirs, 0, sizeof qb_checked_dirs);
    memset(qb_bad_dirs, 0, sizeof qb_bad_dirs);
    snprintf(v.setting, sizeof v.setting, "%s", setting);
    // The default names the directory of the user that started; a process that changed
    // its user since (a pool's worker forked by a master of another user) takes its own
    // user's instead.
    char own_default[QB_PATH_BUFFER];
    const bool is_default = setting[0] && strcmp(setting, qb_settings_default_cache_dir()) == 0 &&
                            qb_os_default_cache_dir(own_default, sizeof own_default);
    normal_dir(is_default ? own_default : setting, v.dir, sizeof v.dir);
    v.euid = qb_os_euid();
    v.checked = true;
    v.usable = false;
    if (!setting[0]) {
        say("Quillbramble: no cache directory is set; this process runs with the shared cache only");
        return nullptr;
    }
    // A name cut to fit would mix the files of many scripts into a few names (or into the
    // directory itself), which is worse than no disk cache.
    if (strlen(setting) >= sizeof v.setting || name_length(v.dir, QB_DISK_PREFIX) > QB_NAME_MAX) {
        say("Quillbramble: the cache directory \"%s\" is too long for cache file names; this process "
            "runs with the shared cache only", v.dir);
        return nullptr;
    }
    char why[160];
    if (const char *bad = distrust(v.dir, is_default, why, sizeof why)) {
        say("Quillbramble: the cache directory \"%s\" is not used: %s; this process runs with the "
            "shared cache only", v.dir, bad);
        return nullptr;
    }
    v.usable = true;
    return v.dir;
}

int qb_disk_dir_usable(const char *dir) { return checked_dir(dir) != nullptr; }

const char *qb_disk_dir() { return checked_dir(qb_globals.cache_dir); }

void qb_disk_startup() { qb_disk_make_tree(false); }

static bool bit(const uint8_t *map, unsigned i) { return (map[i / 8] >> (i % 8)) & 1; }

// The file's name; its two hash directories are made and asked about first when this
// process has not yet (`check`), and a name in one that is wanting, or (without `check`)
// in one not yet asked about, is not given.
static int disk_path(char *buf, const char *prefix, const char *key, bool check) {
    buf[0] = '\0';
    const char *dir = key ? qb_disk_dir() : nullptr;
    if (!dir || name_length(dir, prefix) > QB_NAME_MAX) return 0;

    PHP_MD5_CTX ctx;
    unsigned char digest[16];
    char hex[QB_DIGEST_LENGTH + 1];
    PHP_MD5Init(&ctx);
    PHP_MD5Update(&ctx, key, strlen(key));
    PHP_MD5Final(digest, &ctx);
    make_digest(hex, digest);

    // a hash directory that failed its check holds no file of ours
    unsigned first = (unsigned)(strchr("0123456789abcdef", hex[0]) - "0123456789abcdef");
    unsigned second = 16 + first * 16 + (unsigned)(strchr("0123456789abcdef", hex[1]) - "0123456789abcdef");
    if (check) {
        if (!bit(qb_checked_dirs, first)) check_hash_dir(dir, first);
        if (!bit(qb_checked_dirs, second)) check_hash_dir(dir, second);
    } else if (!bit(qb_checked_dirs, first) || !bit(qb_checked_dirs, second)) {
        return 0;
    }
    if (bit(qb_bad_dirs, first) || bit(qb_bad_dirs, second)) return 0;

    // Put together by hand, without a formatting function: the crash handler names a file
    // with it.
    size_t n = strlen(dir), p = strlen(prefix);
    if (n + 6 + p + QB_DIGEST_LENGTH + 1 > QB_PATH_BUFFER) return 0;
    memcpy(buf, dir, n);
    buf[n++] = qb_sep;
    buf[n++] = hex[0];
    buf[n++] = qb_sep;
    buf[n++] = hex[1];
    buf[n++] = qb_sep;
    memcpy(buf + n, prefix, p);
    memcpy(buf + n + p, hex, QB_DIGEST_LENGTH + 1);
    return 1;
}

int qb_disk_path(char *buf, const char *prefix, const char *key) { return disk_path(buf, prefix, key, true); }

int qb_disk_known_path(char *buf, const char *prefix, const char *key) {
    return disk_path(buf, prefix, key, false);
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

// What makes an opened cache file somebody else's, or null: only a regular file of this
// process's user that nobody else may write can have been written by this cache.
// Asked before the lock is taken: a lock on another user's file could be held by that
// user for good.
static const char *foreign(int fd) {
    qb_os_owner o;
    if (!qb_os_owner_fd(fd, &o)) return "a file that cannot be asked about";
    if (o.kind != QB_OS_KIND_FILE) return "not a regular file";
    if (!o.mine) return "a file of another user";
    if (o.group_write) return "a file that group or others may write";
    return nullptr;
}

static uint32_t qb_refused_files;

// A refused file is left where it is (the next store replaces it) and counted; PHP's log
// hears of the first one, not of every request that meets it.
static void refuse(const char *path, const char *what) {
    if (qb_refused_files++ == 0)
        say("Quillbramble: cache file \"%s\" refused: %s; further refusals are only counted", path, what);
}

uint32_t qb_disk_refused_files() { return qb_refused_files; }

qb_entry *qb_disk_load(const char *key, const qb_os_stat *st) {
    // An entry read from disk goes into the segment (or beside it), so the loader is a
    // cache operation like the others: no cache, no loading.
    if (!qb_instance || !key) return nullptr;
    char path[QB_PATH_BUFFER];
    if (!qb_disk_path(path, QB_DISK_PREFIX, key)) return nullptr;

    int fd = qb_os_open(path, QB_OS_O_READ | QB_OS_O_NOFOLLOW, 0);
    if (fd < 0) {
        // absent is the common case; anything else may be a link standing at the name
        qb_os_owner o;
        if (errno != ENOENT && qb_os_owner_path(path, 0, &o) && o.kind == QB_OS_KIND_LINK)
            refuse(path, "a symbolic link");
        return nullptr;
    }
    if (const char *what = foreign(fd)) {
        qb_os_close(fd);
        refuse(path, what);
        return nullptr;
    }
    // Not waited for: this build writes by rename and never holds the lock, so only a
    // writer of a build that writes in place can, and a stopped one must not stop us.
    if (!qb_os_lock_range(fd, 0, 1, QB_OS_LOCK_SHARED, 0)) {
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
    // header and a key, and not claim more bytes than the file has (asked under the lock:
    // a writer of a build that writes in place may just have finished).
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

// The writer's name beside `path`: the prefix, "tmp-" and the process id, shorter than
// any cache file name. A process stores one file at a time, so the name is its own.
static int temp_name(char *buf, const char *path) {
    const char *base = strrchr(path, qb_sep);
    if (!base) return 0;
    size_t dir = (size_t)(base + 1 - path);
    int n = snprintf(buf, QB_PATH_BUFFER, "%.*s%stmp-%08x", (int)dir, path, QB_DISK_PREFIX, (unsigned)qb_os_pid());
    return n > 0 && n < QB_PATH_BUFFER;
}

// Created anew, never opened where it stands; one left by a process that died with this
// id (or put there by hand) is removed first.
static int create_temp(const char *temp) {
    const int flags = QB_OS_O_WRITE | QB_OS_O_CREATE | QB_OS_O_EXCL | QB_OS_O_NOFOLLOW;
    int fd = qb_os_open(temp, flags, 0600);
    if (fd < 0 && errno == EEXIST && qb_os_unlink(temp)) fd = qb_os_open(temp, flags, 0600);
    return fd;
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

    // The file is written under a name of this process's own beside it and renamed over
    // the old one when it is whole: a reader sees the old file or the new, never a part,
    // and a name somebody planted (a link, a FIFO) is replaced, never opened.
    char temp[QB_PATH_BUFFER];
    if (!temp_name(temp, path)) {
        free(own_map);
        return 0;
    }
    int fd = create_temp(temp);
    if (fd < 0 && errno == ENOENT) {
        // The tree was made at this process's start; somebody has taken part of it away
        // since. It is made again, and the file opened once more.
        qb_disk_make_tree(true);
        if (qb_disk_path(path, QB_DISK_PREFIX, entry->realfilename)) fd = create_temp(temp);
    }
    if (fd < 0) {
        qb_debug_printf("QUILLBRAMBLE: Open for write failed for \"%s\": %s\n", path, strerror(errno));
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
    qb_os_close(fd);
    if (ok && qb_os_rename(temp, path)) return 1;
    qb_os_unlink(temp);
    return 0;
}

// ---------------------------------------------------------------------------------------
// The two levels of hash directories below the cache directory are made and checked one
// by one, each the first time this process names a file in it (again after the cache
// directory setting names another one, in a process whose user is not the one that
// started, and when a store finds its directory gone): a process that serves from the
// segment never asks about them, and one that reads or writes a few files asks about
// a few, not all 272 (a dozen system calls each; on Windows, where nothing is handed down
// by fork, every process paid for all of them at its start). A hash directory that was
// there already is asked about as the cache directory was: one that is not the user's (or
// root's), or that others may write, holds no cache file of this process, nor do the
// directories below it.
static void check_hash_dir(const char *dir, unsigned i) {
    static const char digits[] = "0123456789abcdef";
    static bool said;
    char path[QB_PATH_BUFFER];
    unsigned a = i < 16 ? i : (i - 16) / 16;
    if (i >= 16 && !bit(qb_checked_dirs, a)) check_hash_dir(dir, a);
    int n = i < 16 ? snprintf(path, sizeof path, "%s%c%c", dir, qb_sep, digits[a])
                   : snprintf(path, sizeof path, "%s%c%c%c%c", dir, qb_sep, digits[a], qb_sep, digits[(i - 16) % 16]);
    if (n <= 0 || n >= (int)sizeof path) return;
    const bool parent_bad = i >= 16 && bit(qb_bad_dirs, a);
    qb_os_owner o;
    // one that can be neither made nor found holds nothing now and is asked about again
    // next time; a store that needs it makes it again
    if (!parent_bad && !qb_os_mkdir_owner(path, &o)) return;
    qb_checked_dirs[i / 8] |= (uint8_t)(1u << (i % 8));
    const char *why = parent_bad                                  ? nullptr
                      : o.kind == QB_OS_KIND_LINK                 ? "it is a symbolic link"
                      : o.kind != QB_OS_KIND_DIR                  ? "it is not a directory"
                      : !o.mine && !o.by_root                     ? "it belongs to another user"
                      : o.group_write                             ? "group or others may write it"
                                                                  : nullptr;
    if (!parent_bad && !why) return;
    qb_bad_dirs[i / 8] |= (uint8_t)(1u << (i % 8));
    if (why && !said) {
        said = true;
        say("Quillbramble: the cache directory \"%s\" is not used for the scripts of its hash "
            "directory \"%s\" (%s), nor of any other found so; they are cached in the shared "
            "segment only", dir, path, why);
    }
}

void qb_disk_make_tree(bool again) {
    static char made_for[QB_PATH_BUFFER];
    static bool made;
    static uint32_t made_in;   // the process that last looked; a new one asks its user
    if (qb_os_pid() != made_in) {
        made_in = qb_os_pid();
        if (qb_verdict.checked && qb_verdict.euid != qb_os_euid()) {
            qb_verdict.checked = false;
            again = true;
        }
    }
    const char *dir = qb_disk_dir();
    if (!dir) return;
    if (made && !again && strcmp(made_for, dir) == 0) return;
    // asked about anew, each when it is next named
    memset(qb_checked_dirs, 0, sizeof qb_checked_dirs);
    memset(qb_bad_dirs, 0, sizeof qb_bad_dirs);
    snprintf(made_for, sizeof made_for, "%s", dir);
    made = true;
}

// The directory tree: `depth` levels of "0" to "f" below `path`, which must be able to
// hold 260 bytes. A tree whose deepest name would not fit the buffer is not started, so
// no directory is ever made under a cut name. The path is given back as it came.
void qb_make_hash_dirs(char *path, int depth) {
    if (depth < 1) return;
    size_t len = strlen(path);
    bool slash = len > 0 && qb_os_is_sep(path[len - 1]);
    if (len + (slash ? 0 : 1) + 2 * (size_t)depth - 1 > QB_PATH_BUFFER - 1) return;
    const size_t given = len;
    if (!slash) path[len++] = qb_sep;
    static const char digits[] = "0123456789abcdef";
    for (int i = 0; i < 16; i++) {
        path[len] = digits[i];
        path[len + 1] = '\0';
        qb_os_mkdir(path);   // an existing directory is asked about afterwards
        qb_make_hash_dirs(path, depth - 1);
    }
    path[given] = '\0';
}
