// The segment key and the names of the two kernel objects made from it: every process of
// a SAPI and user must arrive at the same names, two users never at the same ones, and a
// long SAPI name must be cut the same way, before the user.
#include <gtest/gtest.h>

#include <string>
#if !defined(_WIN32)
#include <unistd.h>
#endif

#include "os/os.h"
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

std::string user() {
    char tag[QB_SHM_USER_TAG_SIZE];
    EXPECT_EQ(qb_os_user_tag(tag, sizeof tag), 1);
    return tag;
}

TEST(SegmentNames, TheUserIsTheEffectiveOne) {
#if !defined(_WIN32)
    EXPECT_EQ(user(), "u" + std::to_string(geteuid()));
#else
    EXPECT_EQ(user().substr(0, 4), "S-1-");
#endif
}

// The names below end in ".<user>" and ".<user>.sem".
struct NameCase { const char *sapi, *key, *stem; };
const NameCase kNames[] = {
    {"cgi-fcgi", "/tmp/quillbramble.cgi-fcgi", "_tmp_quillbramble.cgi-fcgi"},
    {"apache2handler", "/tmp/quillbramble.apache2handler", "_tmp_quillbramble.apache2handler"},
    {"a:b\\c/d", "/tmp/quillbramble.a:b\\c/d", "_tmp_quillbramble.a_b_c_d"},
    {"", "/tmp/quillbramble.", "_tmp_quillbramble."},
};

TEST(SegmentNames, KeyAndObjectNames) {
    const std::string u = user();
    for (const auto &c : kNames) {
        Names n = names_for(c.sapi);
        EXPECT_EQ(n.key, c.key);
        EXPECT_EQ(n.mapping, std::string(c.stem) + "." + u);
        EXPECT_EQ(n.mutex, std::string(c.stem) + "." + u + ".sem");
    }
}

// The key prefix "/tmp/quillbramble." has 18 characters; a SAPI name of k characters
// gives a key of 18 + k, cut at 259. Each name keeps at most 254 characters, and what is
// cut is the key's end: the user and ".sem" always stand whole at the end.
const size_t kKeyLengths[] = {100, 200, 240, 250, 254, 255, 259};

TEST(SegmentNames, LongKeysAreCutBeforeTheUser) {
    const std::string u = user();
    const size_t mapping_room = 254 - 1 - u.size(), mutex_room = mapping_room - 4;
    for (size_t len : kKeyLengths) {
        Names n = names_for(std::string(len - 18, 'x'));
        ASSERT_EQ(n.key.size(), len);
        std::string stem = "_tmp_quillbramble." + std::string(len - 18, 'x');
        EXPECT_EQ(n.mapping, stem.substr(0, mapping_room) + "." + u) << len;
        EXPECT_EQ(n.mutex, stem.substr(0, mutex_room) + "." + u + ".sem") << len;
        EXPECT_LE(n.mapping.size(), 254u);
        EXPECT_LE(n.mutex.size(), 254u);
    }
    Names longest = names_for(std::string(400, 'y'));
    EXPECT_EQ(longest.key.size(), 259u);
    EXPECT_EQ(longest.mapping.size(), 254u);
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
