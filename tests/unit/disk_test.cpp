// Cache files: version words, CRC-32, names, the directory tree, a store read back into
// a real segment, and every way a file can be damaged or out of place.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "cache/disk.h"
#include "engine.h"
#include "log/log.h"
#include "os/os.h"
#include "quillbramble.h"

namespace fs = std::filesystem;

namespace {

// ---- version words ---------------------------------------------------------------------

struct VersionCase {
    const char *text;
    uint32_t version, extra;
};

constexpr uint32_t packed(char a, char b, char c, char d) {
    return 0xF0000000u | uint32_t(a) << 21 | uint32_t(b) << 14 | uint32_t(c) << 7 | uint32_t(d);
}

const VersionCase kVersions[] = {
    // the three texts in use
    {"1.0-dev", 0x01000000, 0},          // the scan stops at '-' after "1.0"
    {"5.4.9", 0x05040900, 0},
    {"2.4.0", 0x02040000, 0},
    // suffix kinds
    {"5.4.9-rev12", 0x05040900, 0x10000000 | 12},
    {"5.4.9rev3", 0x05040900, 0x10000000 | 3},
    {"5.4.0rc2", 0x05040000, 0x20000000 | 2},
    {"5.4.0-rc11", 0x05040000, 0x20000000 | 11},
    {"5.4.0RC2", 0x05040000, 0x20000000},   // kind in any case; the number after lowercase letters only
    {"1.2.3-beta4", 0x01020300, 0x30000000 | 4},
    {"1.2.3beta", 0x01020300, 0x30000000},
    {"5.3.0-dev", 0x05030000, packed('d', 'e', 'v', 0)},
    {"1.2.3-alpha", 0x01020300, packed('a', 'l', 'p', 'h')},
    {"1.2.3x", 0x01020300, packed('x', 0, 0, 0)},
    // a fourth number, with and without a suffix
    {"1.2.3.4", 0x01020304, 0},
    {"1.2.3.4-rc1", 0x01020304, 0x20000000 | 1},
    {"1.2.3.4-beta7", 0x01020304, 0x30000000 | 7},
    // only the low byte of minor, micro and build counts; major fills the top byte
    {"1.2.3.260", 0x01020304, 0},
    {"1.258.3", 0x01020300, 0},
    {"300.1.2", 0x2C010200, 0},
    // short forms and white space
    {"1.2", 0x01020000, 0},
    {"7", 0x07000000, 0},
    {"", 0, 0},
    {"5.4.9 extra", 0x05040900, packed('e', 'x', 't', 'r')},   // the scan skips white space before the rest
    {"5.4.9-dev more", 0x05040900, packed('d', 'e', 'v', 0)},   // ... and stops at the next
};

TEST(Version, Words) {
    for (const auto &c : kVersions) {
        uint32_t version = 0xdeadbeef, extra = 0xdeadbeef;
        qb_parse_version(c.text, &version, &extra);
        EXPECT_EQ(version, c.version) << "'" << c.text << "'";
        EXPECT_EQ(extra, c.extra) << "'" << c.text << "'";
    }
}

// ---- CRC-32 ------------------------------------------------------------------------------

TEST(Crc32, KnownVectors) {
    EXPECT_EQ(qb_crc32("", 0), 0u);
    EXPECT_EQ(qb_crc32("abc", 3), 0x352441C2u);
    EXPECT_EQ(qb_crc32("123456789", 9), 0xCBF43926u);
    EXPECT_EQ(qb_crc32("The quick brown fox jumps over the lazy dog", 43), 0x414FA339u);
}

// PHP's log of this binary: where the disk cache says what it cannot use.
std::string php_log() { return qbt::scratch_dir() + "/php-errors.log"; }

qbt::EngineOptions engine_options() { return {"display_errors=1\nerror_log=" + php_log() + "\n", qbt::Load::none}; }

// What PHP's log gained since `*seen` bytes of it were read; moves `*seen` on.
std::string php_log_since(size_t *seen) {
    std::string all = qbt::read_file(php_log());
    std::string fresh = all.size() > *seen ? all.substr(*seen) : "";
    *seen = all.size();
    return fresh;
}

class DiskEngine : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { ASSERT_TRUE(qbt::engine_start(engine_options())); }
};

// PHP's own crc32() is the IEEE CRC as well: both must agree on every byte value and
// on lengths that are not a multiple of anything.
TEST_F(DiskEngine, Crc32AgreesWithPhp) {
    std::string data;
    uint32_t x = 12345;
    for (int i = 0; i < 70001; i++) {
        x = x * 1103515245u + 12345u;
        data.push_back(char(x >> 16));
    }
    for (size_t len : {size_t(1), size_t(255), size_t(256), size_t(4097), data.size()}) {
        std::string path = qbt::scratch_file("crc.bin", data.substr(0, len));
        std::string php = qbt::run_source("<?php printf('%u', crc32(file_get_contents('" + path + "')));");
        EXPECT_EQ(php, std::to_string(qb_crc32(data.data(), uint32_t(len)))) << len;
    }
}

// ---- names -------------------------------------------------------------------------------

std::string php_md5(const std::string &text) {
    std::string path = qbt::scratch_file("md5.txt", text);
    return qbt::run_source("<?php echo md5(file_get_contents('" + path + "'));");
}

// qb_globals.cache_dir points at this text while a test runs.
std::string cache_dir_text;
void set_cache_dir(const std::string &dir) {
    cache_dir_text = dir;
    qb_globals.cache_dir = const_cast<char *>(cache_dir_text.c_str());
}

// One separator between the pieces however the directory was written: doubled and
// trailing separators of the setting do not reach the names.
TEST_F(DiskEngine, PathIsTheDigestBelowTheNormalDirectory) {
    const std::string root = qbt::scratch_dir() + "/names";
    fs::create_directories(root + "/inner");
    struct Case {
        std::string setting, dir;
    } const cases[] = {
        {root, root},
        {root + "/", root},
        {root + "//inner///", root + "/inner"},
    };
    const char *keys[] = {"/srv/www/index.php", "C:/qb/a.php", "phar:///srv/app.phar/x.php",
                          "/srv/it's \"quoted\".php", "/x"};
    for (const auto &c : cases) {
        set_cache_dir(c.setting);
        for (const char *key : keys) {
            std::string d = php_md5(key);
            ASSERT_EQ(d.size(), 32u) << d;
            std::string want = c.dir + "/" + d[0] + "/" + d[1] + "/quillbramble-" + d;
            char buf[260];
            EXPECT_EQ(qb_disk_path(buf, QB_DISK_PREFIX, key), 1) << c.setting;
            EXPECT_EQ(std::string(buf), want) << c.setting << " " << key;
        }
    }
    // the prefix is the caller's
    char buf[260];
    ASSERT_EQ(qb_disk_path(buf, "other-", "/x"), 1);
    std::string d = php_md5("/x");
    EXPECT_EQ(std::string(buf), root + "/inner/" + d[0] + "/" + d[1] + "/other-" + d);
}

// ---- the directory tree -------------------------------------------------------------------

std::vector<std::string> tree_of(const std::string &root) {
    std::vector<std::string> out;
    for (auto &e : fs::recursive_directory_iterator(root)) {
        std::string rel = e.path().string().substr(root.size());
        out.push_back((e.is_directory() ? "d " : "f ") + rel);
    }
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<std::string> hex_tree(int depth) {
    static const char digits[] = "0123456789abcdef";
    std::vector<std::string> out;
    for (int i = 0; i < 16; i++) {
        std::string a = std::string("/") + digits[i];
        out.push_back("d " + a);
        if (depth > 1)
            for (int j = 0; j < 16; j++) out.push_back("d " + a + "/" + digits[j]);
    }
    std::sort(out.begin(), out.end());
    return out;
}

TEST(DiskTree, MakesSixteenAndTwoHundredFiftySixDirectories) {
    struct Case {
        const char *name;
        bool slash;
        int depth;
    };
    const Case cases[] = {{"two", true, 2}, {"noslash", false, 2}, {"one", true, 1}, {"none", true, 0}};
    for (const auto &c : cases) {
        std::string root = qbt::scratch_dir() + "/tree-" + c.name;
        fs::create_directories(root);
        char buf[260];
        snprintf(buf, sizeof buf, "%s%s", root.c_str(), c.slash ? "/" : "");
        std::string given = buf;
        qb_make_hash_dirs(buf, c.depth);
        EXPECT_EQ(std::string(buf), given) << "the path is given back as it came";
        std::vector<std::string> want = c.depth > 0 ? hex_tree(c.depth) : std::vector<std::string>{};
        EXPECT_EQ(tree_of(root), want) << c.name;
        if (c.depth == 2) EXPECT_EQ(want.size(), 16u + 256u);
    }
    // existing directories are fine: a second run changes nothing
    std::string root = qbt::scratch_dir() + "/tree-two";
    char buf[260];
    snprintf(buf, sizeof buf, "%s/", root.c_str());
    qb_make_hash_dirs(buf, 2);
    EXPECT_EQ(tree_of(root), hex_tree(2));
}

// A tree whose deepest name would not fit in 259 characters is not started at all.
TEST(DiskTree, RefusesAPathWhoseNamesWouldBeCut) {
    std::string root = qbt::scratch_dir() + "/deep";
    std::string dir = root + "/" + std::string(256 - root.size(), 'd');   // 257 characters
    ASSERT_EQ(dir.size(), 257u);
    fs::create_directories(dir);
    char buf[260];
    snprintf(buf, sizeof buf, "%s/", dir.c_str());
    qb_make_hash_dirs(buf, 2);                 // would need 261 characters
    EXPECT_TRUE(fs::is_empty(dir));
    qb_make_hash_dirs(buf, 1);                 // 259 characters: fits
    EXPECT_EQ(tree_of(dir), hex_tree(1));
}

// ---- files in a real cache -------------------------------------------------------------

class DiskCache : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        ASSERT_TRUE(qbt::engine_start(engine_options()));
        qb_parse_version(QB_VERSION, &qb_version_ext, &qb_version_ext_extra);
        qb_parse_version(QB_PHP_VERSION, &qb_version_php, &qb_version_php_extra);
        qb_parse_version(QB_ZEND_VERSION, &qb_version_zend, &qb_version_zend_extra);
        qb_globals.check_mtime = 1;
        qb_globals.req_start = int32_t(time(nullptr));
        shm_size = 0;
        shm_ttl = 0;
        shm_prune_period = 0;
        ASSERT_EQ(qb_cache_init(), 0);
        ASSERT_NE(qb_instance, nullptr);
    }
    static void TearDownTestSuite() { qb_cache_detach(); }

    void SetUp() override {
        cache = qbt::scratch_dir() + "/cache-" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
        fs::create_directories(cache);
        set_cache_dir(cache);
        char buf[260];
        snprintf(buf, sizeof buf, "%s/", cache.c_str());
        qb_make_hash_dirs(buf, 2);
        qb_globals.check_mtime = 1;
        shm_ttl = 0;
    }
    void TearDown() override {
        for (void *p : made) free(p);
        made.clear();
    }

    // An entry whose image is plain bytes: nothing in it to relocate.
    qb_entry *make_entry(const std::string &key, uint32_t payload, int32_t mtime = 1000000, int32_t filesize = 4321) {
        uint32_t size = uint32_t(offsetof(qb_entry, realfilename) + key.size() + 1 + payload);
        size = (size + 7) & ~7u;
        qb_entry *e = static_cast<qb_entry *>(aligned_alloc(8, size));
        made.push_back(e);
        memset(e, 0, size);
        e->hash = 0x12345678;
        e->filesize = filesize;
        e->mtime = mtime;
        e->ttl = 99;
        e->ts = 777;
        e->size = size;
        e->hits = 5;
        e->reloads = 3;
        e->usecount = 2;
        memcpy(e->realfilename, key.c_str(), key.size() + 1);
        unsigned char *image = reinterpret_cast<unsigned char *>(e->realfilename) + key.size() + 1;
        for (uint32_t i = 0; i < payload; i++) image[i] = (unsigned char)(i * 7 + 3);
        return e;
    }

    static qb_os_stat stat_of(const qb_entry *e) { return qb_os_stat{e->mtime, uint32_t(e->filesize), 0}; }

    static std::string path_of(const std::string &key) {
        char buf[260];
        EXPECT_EQ(qb_disk_path(buf, QB_DISK_PREFIX, key.c_str()), 1);
        return buf;
    }

    // Gives back the use that a load into the segment counted for the caller.
    static void give_back(qb_entry *e) {
        qb_cache_use(e);
        qb_release_used_entries();
    }

    static bool in_segment(const void *p) {
        const char *seg = reinterpret_cast<const char *>(qb_instance->segment);
        return p >= seg && static_cast<const char *>(p) < seg + qb_instance->segment->size;
    }

    std::string cache;
    std::vector<void *> made;
};

std::string read_bytes(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

void write_bytes(const std::string &path, const std::string &bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << bytes;
}

uint32_t word_at(const std::string &b, size_t off) {
    uint32_t w;
    memcpy(&w, b.data() + off, 4);
    return w;
}

void put_word(std::string &b, size_t off, uint32_t w) { memcpy(&b[off], &w, 4); }

// After a deliberate change inside the entry: a CRC that agrees again, so that only the
// check under test can refuse the file.
void fix_crc(std::string &b) {
    put_word(b, 48, qb_crc32(b.data() + 60, word_at(b, 36)));
}

TEST_F(DiskCache, StoreWritesHeaderAndEntryByteForByte) {
    std::string key = cache + "/script.php";
    qb_entry *e = make_entry(key, 300);
    ASSERT_EQ(qb_disk_store(e), 1);
    std::string b = read_bytes(path_of(key));
    const uint32_t map_size = (e->size / 4 + 31) / 32 * 4;
    ASSERT_EQ(b.size(), 60u + e->size + map_size);
    EXPECT_EQ(b.substr(0, 8), "QUILLBRA");
    EXPECT_EQ(word_at(b, 8), QB_DISK_FORMAT) << "format";
    const uint32_t words[] = {qb_version_ext, qb_version_ext_extra, qb_version_zend,
                              qb_version_zend_extra, qb_version_php, qb_version_php_extra};
    EXPECT_EQ(words[0], 0x01000000u);
    EXPECT_EQ(words[2], 0x02040000u);
    EXPECT_EQ(words[4], 0x05040900u);
    for (int i = 0; i < 6; i++) EXPECT_EQ(word_at(b, 12 + 4 * i), words[i]) << i;
    EXPECT_EQ(word_at(b, 36), e->size);
    EXPECT_EQ(int32_t(word_at(b, 40)), e->mtime);
    EXPECT_EQ(int32_t(word_at(b, 44)), e->ts);
    // `next` holds the entry's own address, and the CRC covers the entry as written
    EXPECT_EQ(e->next, e);
    EXPECT_EQ(word_at(b, 60), uint32_t(reinterpret_cast<uintptr_t>(e)));
    EXPECT_EQ(word_at(b, 48), qb_crc32(e, e->size));
    EXPECT_EQ(memcmp(b.data() + 60, e, e->size), 0);
    // an entry without code: an empty pointer map, with its own CRC
    EXPECT_EQ(word_at(b, 52), map_size);
    EXPECT_EQ(b.substr(60 + e->size), std::string(map_size, '\0'));
    EXPECT_EQ(word_at(b, 56), qb_crc32(b.data() + 60 + e->size, map_size));

    // a second store replaces the file
    e->mtime += 5;
    ASSERT_EQ(qb_disk_store(e), 1);
    EXPECT_EQ(int32_t(word_at(read_bytes(path_of(key)), 40)), e->mtime);
}

TEST_F(DiskCache, LoadPutsTheEntryIntoTheSegmentWithOneUse) {
    std::string key = cache + "/round.php";
    qb_entry *e = make_entry(key, 1000);
    ASSERT_EQ(qb_disk_store(e), 1);
    qb_os_stat st = stat_of(e);

    for (int32_t ttl : {0, 60}) {
        shm_ttl = ttl;
        int32_t before = qb_instance->cached_count;
        qb_entry *l = qb_disk_load(key.c_str(), &st);
        ASSERT_NE(l, nullptr);
        EXPECT_TRUE(in_segment(l));
        EXPECT_NE(l, e);
        const size_t head = offsetof(qb_entry, realfilename);
        EXPECT_EQ(memcmp(l->realfilename, e->realfilename, e->size - head), 0) << "key and image";
        EXPECT_EQ(l->size, e->size);
        EXPECT_EQ(l->mtime, e->mtime);
        EXPECT_EQ(l->filesize, e->filesize);
        EXPECT_EQ(l->hits, 1);
        // the second load replaces the first in the table, and adds up their reloads
        EXPECT_EQ(l->reloads, ttl == 0 ? 1 : 2);
        EXPECT_EQ(l->usecount, 1);
        EXPECT_EQ(l->removed, 0);
        EXPECT_EQ(l->ts, 777);
        EXPECT_EQ(l->ttl, ttl > 0 ? qb_globals.req_start + ttl : 0);
        // in the table now: a lookup finds this very entry
        EXPECT_EQ(qb_instance->cached_count, before + (ttl == 0 ? 1 : 0)) << "the second load replaces the first";
        int32_t reloads = 1;
        qb_entry *found = qb_cache_find(key.c_str(), &st, &reloads, 0);
        EXPECT_EQ(found, l);
        if (found) give_back(found);
        give_back(l);
        EXPECT_TRUE(fs::exists(path_of(key))) << "a good file stays";
    }
}

// With the segment full and no prune allowed, the entry serves this request from process
// memory and the table does not change.
TEST_F(DiskCache, FullSegmentLoadsIntoProcessMemory) {
    std::string key = cache + "/full.php";
    qb_entry *e = make_entry(key, 500);
    ASSERT_EQ(qb_disk_store(e), 1);
    std::vector<void *> filler;
    for (uint32_t n = 1u << 20; n >= 8; n /= 2)
        while (void *p = qb_shm_malloc(qb_instance->segment, n)) filler.push_back(p);
    ASSERT_EQ(qb_shm_malloc(qb_instance->segment, e->size), nullptr);

    int32_t before = qb_instance->cached_count;
    qb_os_stat st = stat_of(e);
    qb_entry *l = qb_disk_load(key.c_str(), &st);
    for (void *p : filler) qb_shm_free(qb_instance->segment, p);
    ASSERT_NE(l, nullptr);
    EXPECT_FALSE(in_segment(l));
    EXPECT_EQ(l->removed, 1);
    EXPECT_EQ(l->usecount, 0);
    EXPECT_EQ(memcmp(l->realfilename, e->realfilename, e->size - offsetof(qb_entry, realfilename)), 0);
    EXPECT_EQ(qb_instance->cached_count, before);
    efree(l);
    EXPECT_TRUE(fs::exists(path_of(key)));
}

struct Damage {
    const char *what;
    std::function<void(std::string &bytes, const std::string &other)> change;
    int32_t mtime_shift, size_shift;   // of the script, as the caller's stat sees it
    bool check_mtime;
    bool loads, file_stays;
};

const size_t kEntry = 60;    // where the entry begins in the file
const size_t kKey = kEntry + offsetof(qb_entry, realfilename);

const Damage kDamages[] = {
    {"intact", [](std::string &, const std::string &) {}, 0, 0, true, true, true},
    {"one byte of the image", [](std::string &b, const std::string &) { b[kEntry + word_at(b, 36) - 9] ^= 0x40; }, 0, 0, true, false, false},
    {"one byte of the key", [](std::string &b, const std::string &) { b[kKey + 2] ^= 0x01; }, 0, 0, true, false, false},
    {"wrong magic", [](std::string &b, const std::string &) { b[3] = 'X'; }, 0, 0, true, false, false},
    {"other extension version", [](std::string &b, const std::string &) { put_word(b, 12, 0x01010000); }, 0, 0, true, false, false},
    {"other extension extra", [](std::string &b, const std::string &) { put_word(b, 16, 0x20000001); }, 0, 0, true, false, false},
    {"other Zend Engine version", [](std::string &b, const std::string &) { put_word(b, 20, 0x02030000); }, 0, 0, true, false, false},
    {"other PHP version", [](std::string &b, const std::string &) { put_word(b, 28, 0x05040800); }, 0, 0, true, false, false},
    {"other PHP extra", [](std::string &b, const std::string &) { put_word(b, 32, 1); }, 0, 0, true, false, false},
    {"short header", [](std::string &b, const std::string &) { b.resize(20); }, 0, 0, true, false, true},
    {"empty file", [](std::string &b, const std::string &) { b.clear(); }, 0, 0, true, false, true},
    {"other format", [](std::string &b, const std::string &) { put_word(b, 8, QB_DISK_FORMAT + 1); }, 0, 0, true, false, false},
    // format 3: strings without the head of an interned string, keys apart from their buckets
    {"a file of format 3", [](std::string &b, const std::string &) { put_word(b, 8, 3); }, 0, 0, true, false, false},
    // format 2: the same header, images with the smaller body and class records
    {"a file of format 2", [](std::string &b, const std::string &) { put_word(b, 8, 2); }, 0, 0, true, false, false},
    // format 1: a 48-byte header (the extension's version word where the format stands
    // now, no pointer map) and the entry
    {"a file of the old format",
     [](std::string &b, const std::string &) { b = b.substr(0, 8) + b.substr(12, 36) + b.substr(60, word_at(b, 36)); }, 0, 0, true, false, false},
    {"header size above the file", [](std::string &b, const std::string &) { put_word(b, 36, word_at(b, 36) + 64); }, 0, 0, true, false, false},
    {"header size near 4 GiB", [](std::string &b, const std::string &) { put_word(b, 36, 0xFFFFFFF0u); }, 0, 0, true, false, false},
    {"header size below an entry", [](std::string &b, const std::string &) { put_word(b, 36, 20); }, 0, 0, true, false, false},
    {"pointer map of another size", [](std::string &b, const std::string &) { put_word(b, 52, word_at(b, 52) - 4); }, 0, 0, true, false, false},
    {"pointer map cut short", [](std::string &b, const std::string &) { b.resize(b.size() - 2); }, 0, 0, true, false, false},
    {"one byte of the pointer map", [](std::string &b, const std::string &) { b[b.size() - 1] ^= 0x10; }, 0, 0, true, false, false},
    {"entry cut short", [](std::string &b, const std::string &) { b.resize(b.size() - 10); }, 0, 0, true, false, false},
    {"entry size differs from the header's",
     [](std::string &b, const std::string &) { put_word(b, kEntry + 24, word_at(b, kEntry + 24) - 8); fix_crc(b); }, 0, 0, true, false, false},
    {"header and entry agree on a smaller size",
     [](std::string &b, const std::string &) { put_word(b, 36, 64); put_word(b, kEntry + 24, 64); b.resize(60 + 64); fix_crc(b); }, 0, 0, true, false, false},
    {"key not terminated",
     [](std::string &b, const std::string &) { for (size_t i = kKey; i < b.size(); i++) if (!b[i]) b[i] = 'k'; fix_crc(b); }, 0, 0, true, false, false},
    {"entry claims compiled code",
     [](std::string &b, const std::string &) { put_word(b, kEntry + 40, word_at(b, kEntry) + 64); fix_crc(b); }, 0, 0, true, false, false},
    {"another script of the same digest", [](std::string &b, const std::string &other) { b = other; }, 0, 0, true, false, true},
    {"script changed its mtime", [](std::string &, const std::string &) {}, 1, 0, true, false, false},
    {"script changed its size", [](std::string &, const std::string &) {}, 0, -1, true, false, false},
    {"script changed, check off", [](std::string &, const std::string &) {}, 1, 1, false, true, true},
};

TEST_F(DiskCache, DamagedOrForeignFilesAreRefused) {
    std::string other_key = cache + "/other.php";
    ASSERT_EQ(qb_disk_store(make_entry(other_key, 200)), 1);
    const std::string other = read_bytes(path_of(other_key));

    int n = 0;
    for (const auto &d : kDamages) {
        std::string key = cache + "/damaged" + std::to_string(n++) + ".php";
        qb_entry *e = make_entry(key, 400);
        ASSERT_EQ(qb_disk_store(e), 1);
        std::string path = path_of(key);
        std::string b = read_bytes(path);
        d.change(b, other);
        write_bytes(path, b);

        qb_globals.check_mtime = d.check_mtime;
        qb_os_stat st = stat_of(e);
        st.mtime += d.mtime_shift;
        st.size += d.size_shift;
        int32_t before = qb_instance->cached_count;
        qb_entry *l = qb_disk_load(key.c_str(), &st);
        qb_globals.check_mtime = 1;

        EXPECT_EQ(l != nullptr, d.loads) << d.what;
        EXPECT_EQ(fs::exists(path), d.file_stays) << d.what;
        if (l) {
            EXPECT_STREQ(l->realfilename, key.c_str()) << d.what;
            give_back(l);
        } else {
            EXPECT_EQ(qb_instance->cached_count, before) << d.what;
        }
    }
}

// What stands at a cache file's name must be a regular file of this user that nobody
// else may write; anything else is refused (and left), counted, and said once. A FIFO
// opens without waiting for a writer. The store then replaces whatever stood there.
TEST_F(DiskCache, ForeignFilesAtTheNameAreRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
    struct Case {
        const char *what;
        std::function<void(const std::string &path, const std::string &good)> plant;
    } const cases[] = {
        {"a symbolic link to a good cache file", [](const std::string &p, const std::string &good) { fs::create_symlink(good, p); }},
        {"a FIFO", [](const std::string &p, const std::string &) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }},
        {"a file of another user", [](const std::string &p, const std::string &good) {
             fs::copy_file(good, p);
             ASSERT_EQ(chown(p.c_str(), 4242, 4242), 0);
         }},
        {"a file that others may write", [](const std::string &p, const std::string &good) {
             fs::copy_file(good, p);
             fs::permissions(p, fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_write);
         }},
        {"a directory", [](const std::string &p, const std::string &) { fs::create_directories(p); }},
    };
    size_t seen = 0;
    php_log_since(&seen);
    const uint32_t refused_before = qb_disk_refused_files();
    int n = 0;
    for (const auto &c : cases) {
        std::string key = cache + "/planted" + std::to_string(n++) + ".php";
        qb_entry *e = make_entry(key, 64);
        ASSERT_EQ(qb_disk_store(e), 1);
        std::string path = path_of(key), good = path + ".good";
        fs::rename(path, good);
        c.plant(path, good);
        qb_os_stat st = stat_of(e);
        EXPECT_EQ(qb_disk_load(key.c_str(), &st), nullptr) << c.what;
        EXPECT_TRUE(fs::exists(fs::symlink_status(path))) << c.what << ": left where it is";
        if (!fs::is_directory(fs::symlink_status(path))) {
            EXPECT_EQ(qb_disk_store(e), 1) << c.what << ": replaced by the next store";
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path))) << c.what;
            qb_entry *l = qb_disk_load(key.c_str(), &st);
            EXPECT_NE(l, nullptr) << c.what << ": the file that replaced it loads";
            if (l) give_back(l);
        }
        EXPECT_EQ(read_bytes(good).size() > 0, true) << c.what << ": the link's target untouched";
    }
    EXPECT_EQ(qb_disk_refused_files() - refused_before, uint32_t(std::size(cases)));
    std::string said = php_log_since(&seen);
    EXPECT_LE(qbt::count_of(said, "Quillbramble: cache file \""), 1u) << said;
    if (refused_before == 0) EXPECT_NE(said.find("refused: a symbolic link"), std::string::npos) << said;
}

// A writer that writes in place (another build) holds the file's lock while it writes;
// a reader does not wait for it, however long it holds it, and finds the file once it let go.
TEST_F(DiskCache, LockedFileIsAbsentWithoutWaiting) {
    std::string key = cache + "/locked.php";
    qb_entry *e = make_entry(key, 64);
    ASSERT_EQ(qb_disk_store(e), 1);
    int writer = qb_os_open(path_of(key).c_str(), QB_OS_O_READ | QB_OS_O_WRITE, 0);
    ASSERT_GE(writer, 0);
    ASSERT_EQ(qb_os_lock_range(writer, 0, 1, QB_OS_LOCK_EXCLUSIVE, 0), 1);
    qb_os_stat st = stat_of(e);
    EXPECT_EQ(qb_disk_load(key.c_str(), &st), nullptr);
    EXPECT_TRUE(fs::exists(path_of(key))) << "a locked file stays";
    qb_os_close(writer);
    qb_entry *l = qb_disk_load(key.c_str(), &st);
    EXPECT_NE(l, nullptr);
    if (l) give_back(l);
}

TEST_F(DiskCache, MissingFileIsAbsent) {
    qb_os_stat st = {1, 1, 0};
    EXPECT_EQ(qb_disk_load((cache + "/never-stored.php").c_str(), &st), nullptr);
}

// A hash directory that cannot hold the file (a plain file stands at its name): the store
// fails and says so in the debug log.
TEST_F(DiskCache, FailedOpenForWriteIsLogged) {
    std::string log = qbt::scratch_dir() + "/disk-open.log";
    std::string log_name = log;
    qb_globals.log_file = const_cast<char *>(log_name.c_str());
    debug = 1;
    qb_debug_open();
    std::string key = cache + "/lost.php";
    std::string path = path_of(key);
    std::string hash_dir = path.substr(0, path.rfind('/'));
    fs::remove_all(hash_dir);
    write_bytes(hash_dir, "not a directory");
    EXPECT_EQ(qb_disk_store(make_entry(key, 16)), 0);
    qb_debug_close();
    qb_globals.log_file = nullptr;
    EXPECT_EQ(read_bytes(log), "QUILLBRAMBLE: Open for write failed for \"" + path + "\": Not a directory\n");
}

// A store that finds its hash directories gone makes the tree again.
TEST_F(DiskCache, StoreMakesAMissingTreeAgain) {
    std::string key = cache + "/again.php";
    std::string path = path_of(key);
    fs::remove_all(cache + "/" + path.substr(cache.size() + 1, 1));
    ASSERT_EQ(qb_disk_store(make_entry(key, 16)), 1);
    EXPECT_TRUE(fs::is_regular_file(path));
    EXPECT_EQ(fs::status(path.substr(0, path.rfind('/'))).permissions() & fs::perms::all, fs::perms::owner_all);
}

// Names of a directory of 208 characters just fit in 258; one more and the directory is
// refused: no name, no file, one line in PHP's log however often it is asked.
TEST_F(DiskCache, TooLongCacheDirIsRefused) {
    size_t seen = 0;
    php_log_since(&seen);
    std::string base = qbt::scratch_dir() + "/long/";
    std::string fits = base + std::string(208 - base.size(), 'f');
    std::string too_long = base + std::string(209 - base.size(), 'l');
    for (const std::string &dir : {fits, too_long}) {
        fs::create_directories(dir);
        char buf[260];
        snprintf(buf, sizeof buf, "%s/", dir.c_str());
        qb_make_hash_dirs(buf, 2);
    }

    set_cache_dir(fits);
    char buf[260];
    ASSERT_EQ(qb_disk_path(buf, QB_DISK_PREFIX, "/srv/a.php"), 1);
    EXPECT_EQ(strlen(buf), 258u);
    EXPECT_EQ(qb_disk_store(make_entry("/srv/a.php", 16)), 1);
    EXPECT_EQ(qb_disk_dir_usable(fits.c_str()), 1);

    set_cache_dir(too_long);
    EXPECT_EQ(qb_disk_dir_usable(too_long.c_str()), 0);
    EXPECT_EQ(qb_disk_path(buf, QB_DISK_PREFIX, "/srv/a.php"), 0);
    EXPECT_EQ(qb_disk_store(make_entry("/srv/a.php", 16)), 0);
    qb_os_stat st = {1000000, 4321, 0};
    EXPECT_EQ(qb_disk_load("/srv/a.php", &st), nullptr);
    EXPECT_EQ(qb_disk_store(make_entry("/srv/b.php", 16)), 0);

    size_t files = 0;
    for (auto &e : fs::recursive_directory_iterator(too_long)) files += e.is_regular_file();
    EXPECT_EQ(files, 0u);
    files = 0;
    for (auto &e : fs::recursive_directory_iterator(fits)) files += e.is_regular_file();
    EXPECT_EQ(files, 1u);

    std::string said = php_log_since(&seen);
    EXPECT_EQ(qbt::count_of(said, "Quillbramble: the cache directory \"" + too_long +
                                      "\" is too long for cache file names; this process runs with the "
                                      "shared cache only\n"),
              1u)
        << said;
    EXPECT_EQ(qbt::count_of(said, "Quillbramble:"), 1u) << said;
}

// Hash directories found wanting when they are first named hold no file of this process, nor
// do those below a refused first-level one ("3" and its sixteen, then four more: 21); the
// others serve as before. Said once.
TEST_F(DiskCache, UntrustedHashDirectoriesHoldNoFiles) {
    if (geteuid() != 0) GTEST_SKIP() << "giving a directory to another user needs root";
    std::string root = qbt::scratch_dir() + "/hash-root";
    fs::create_directories(root);
    set_cache_dir(root);
    qb_disk_make_tree(true);
    // keys and the two digits of their names while every directory is sound
    std::vector<std::pair<std::string, std::string>> keys;
    for (int n = 0; n < 3000; n++) {
        std::string key = "/srv/k" + std::to_string(n) + ".php";
        std::string path = path_of(key);
        keys.push_back({key, path.substr(root.size() + 1, 3)});   // "d/e"
    }
    const std::string elsewhere = qbt::scratch_dir() + "/hash-elsewhere";
    fs::create_directories(elsewhere);
    struct Plant {
        const char *dir;   // below the root
        std::function<void(const std::string &)> make;
    } const plants[] = {
        {"3", [](const std::string &d) { fs::permissions(d, fs::perms::all); }},
        {"a/b", [](const std::string &d) { ASSERT_EQ(chown(d.c_str(), 4242, 4242), 0); }},
        {"c/4", [&](const std::string &d) { fs::remove_all(d); fs::create_directory_symlink(elsewhere, d); }},
        {"e/e", [](const std::string &d) { fs::remove_all(d); write_bytes(d, "x"); }},
        {"5/5", [](const std::string &d) { fs::permissions(d, fs::perms::owner_all | fs::perms::group_write); }},
    };
    for (const auto &p : plants) p.make(root + "/" + p.dir);
    size_t seen = 0;
    php_log_since(&seen);
    qb_disk_make_tree(true);
    auto refused = [](const std::string &digits) {
        return digits[0] == '3' || digits == "a/b" || digits == "c/4" || digits == "e/e" || digits == "5/5";
    };
    size_t good = 0, bad = 0;
    for (const auto &[key, digits] : keys) {
        char buf[260];
        bool named = qb_disk_path(buf, QB_DISK_PREFIX, key.c_str()) == 1;
        EXPECT_EQ(named, !refused(digits)) << key << " in " << digits;
        (named ? good : bad)++;
    }
    EXPECT_GT(bad, 0u);
    EXPECT_GT(good, 0u);
    EXPECT_TRUE(fs::is_empty(elsewhere)) << "nothing made through the link";
    std::string said = php_log_since(&seen);
    EXPECT_EQ(qbt::count_of(said, "Quillbramble: the cache directory \"" + root + "\" is not used for the scripts of its hash directory \"" + root + "/"), 1u)
        << said;
    qb_disk_make_tree(true);
    EXPECT_EQ(php_log_since(&seen), "") << "said once";
    // the store refuses them too: no file appears anywhere below the refused ones
    for (const auto &[key, digits] : keys)
        if (refused(digits)) EXPECT_EQ(qb_disk_store(make_entry(key, 16)), 0) << key;
    std::string third = root + "/3";
    for (auto &e : fs::recursive_directory_iterator(third)) EXPECT_FALSE(e.is_regular_file()) << e.path();
}

// Directories the cache cannot trust, each refused with its reason, once, and nothing
// read or written below them.
TEST_F(DiskCache, UntrustedDirectoriesAreRefusedOnce) {
    const std::string root = qbt::scratch_dir() + "/untrusted";
    fs::create_directories(root);
    struct Case {
        const char *name, *why;
        std::function<void(const std::string &)> make;
    } const cases[] = {
        {"missing", "it does not exist", [](const std::string &) {}},
        {"a-file", "it is not a directory", [](const std::string &d) { write_bytes(d, "x"); }},
        {"world-writable", "group or others may write it",
         [](const std::string &d) { fs::create_directories(d); fs::permissions(d, fs::perms::all); }},
        {"group-writable", "group or others may write it",
         [](const std::string &d) { fs::create_directories(d); fs::permissions(d, fs::perms::owner_all | fs::perms::group_write); }},
        {"another-users", "it belongs to user 4242, not to this process's user",
         [](const std::string &d) { fs::create_directories(d); ASSERT_EQ(chown(d.c_str(), 4242, 4242), 0); }},
    };
    if (geteuid() != 0) GTEST_SKIP() << "giving a directory to another user needs root";
    for (const auto &c : cases) {
        std::string dir = root + "/" + c.name;
        c.make(dir);
        size_t seen = 0;
        php_log_since(&seen);
        set_cache_dir(dir);
        for (int i = 0; i < 3; i++) EXPECT_EQ(qb_disk_store(make_entry(dir + "/x.php", 16)), 0) << c.name;
        qb_os_stat st = {1000000, 4321, 0};
        EXPECT_EQ(qb_disk_load((dir + "/x.php").c_str(), &st), nullptr);
        std::string said = php_log_since(&seen);
        EXPECT_EQ(qbt::count_of(said, "Quillbramble: the cache directory \"" + dir + "\" is not used: " + c.why), 1u)
            << c.name << ": " << said;
        EXPECT_EQ(qbt::count_of(said, "Quillbramble:"), 1u) << c.name << ": " << said;
        if (fs::is_directory(dir)) EXPECT_TRUE(fs::is_empty(dir)) << c.name;
    }
}

}  // namespace
