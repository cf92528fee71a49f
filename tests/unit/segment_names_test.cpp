// The segment key and the names of the two kernel objects made from it: every process of
// a SAPI must arrive at the same names, and a long SAPI name must be cut the same way.
#include <gtest/gtest.h>

#include <string>

#include "shm/shm.h"

namespace {

struct Names { std::string key, mapping, mutex; };

Names names_for(const std::string &sapi) {
    char key[QB_SHM_KEY_SIZE], mapping[QB_SHM_KEY_SIZE], mutex[QB_SHM_MUTEX_NAME_SIZE];
    qb_shm_key(key, sizeof key, sapi.c_str());
    qb_shm_mapping_name(mapping, sizeof mapping, key);
    qb_shm_mutex_name(mutex, key);
    return {key, mapping, mutex};
}

struct NameCase { const char *sapi, *key, *mapping, *mutex; };
const NameCase kNames[] = {
    {"cgi-fcgi", "/tmp/quillbramble.cgi-fcgi", "_tmp_quillbramble.cgi-fcgi", "_tmp_quillbramble.cgi-fcgi.sem"},
    {"apache2handler", "/tmp/quillbramble.apache2handler", "_tmp_quillbramble.apache2handler",
     "_tmp_quillbramble.apache2handler.sem"},
    {"a:b\\c/d", "/tmp/quillbramble.a:b\\c/d", "_tmp_quillbramble.a_b_c_d", "_tmp_quillbramble.a_b_c_d.sem"},
    {"", "/tmp/quillbramble.", "_tmp_quillbramble.", "_tmp_quillbramble..sem"},
};

TEST(SegmentNames, KeyAndObjectNames) {
    for (const auto &c : kNames) {
        Names n = names_for(c.sapi);
        EXPECT_EQ(n.key, c.key);
        EXPECT_EQ(n.mapping, c.mapping);
        EXPECT_EQ(n.mutex, c.mutex);
    }
}

// The key prefix "/tmp/quillbramble." has 18 characters; a SAPI name of k characters
// gives a key of 18 + k, cut at 259.
struct LengthCase { size_t key_length; const char *mutex_tail; size_t mutex_length; };
const LengthCase kLengths[] = {
    {250, "x.sem", 254},   // the whole suffix still fits
    {251, "x.se", 254},
    {252, "x.s", 254},
    {253, "x.", 254},
    {254, "x", 254},       // no room for any of it
    {255, "x", 254},       // 255 characters of key, cut to 254
    {259, "x", 254},
};

TEST(SegmentNames, LongKeysAreCutAsEveryProcessCutsThem) {
    for (const auto &c : kLengths) {
        Names n = names_for(std::string(c.key_length - 18, 'x'));
        ASSERT_EQ(n.key.size(), c.key_length);
        EXPECT_EQ(n.mapping.size(), c.key_length);
        EXPECT_EQ(n.mutex.size(), c.mutex_length) << c.key_length;
        std::string tail = c.mutex_tail;
        EXPECT_EQ(n.mutex.substr(n.mutex.size() - tail.size()), tail) << c.key_length;
        EXPECT_EQ(n.mutex.substr(0, 18), "_tmp_quillbramble.");
    }
    Names longest = names_for(std::string(400, 'y'));
    EXPECT_EQ(longest.key.size(), 259u);
    EXPECT_EQ(longest.mapping.size(), 259u);
    EXPECT_EQ(longest.mutex.size(), 254u);
}

TEST(SegmentNames, PlatformTexts) {
#if defined(_WIN32)
    EXPECT_STREQ(qb_shm_type(), "win32");
    EXPECT_STREQ(qb_sem_type(), "win32");
#else
    EXPECT_STREQ(qb_shm_type(), "posix");
    EXPECT_STREQ(qb_sem_type(), "pthread");
#endif
}

}  // namespace
