// The modification check's stat of a key (the last part not followed) gives what lstat
// gives: the facts of a plain file or a directory, and for anything else the failure and
// errno the callers tell a missing name by. Each case is checked against lstat itself.
#define _FILE_OFFSET_BITS 64   // sizes past 2 GiB, as the platform layer has them
#include <gtest/gtest.h>

#if !defined(_WIN32)   // POSIX names and PHP's POSIX realpath cache

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "engine.h"
#include "os/os.h"

namespace fs = std::filesystem;

namespace {

TEST(OsStat, NoFollowGivesWhatLstatGives) {
    std::string root = qbt::scratch_dir() + "/os-stat";
    fs::remove_all(root);
    fs::create_directories(root + "/dir");
    std::ofstream(root + "/file.php") << "<?php echo 1;\n";
    std::ofstream(root + "/empty.php");
    utimbuf t{1234567890, 1234567890};
    utime((root + "/file.php").c_str(), &t);
    fs::create_symlink(root + "/file.php", root + "/link.php");
    fs::create_symlink(root + "/dir", root + "/dirlink");
    fs::create_symlink(root + "/gone.php", root + "/dangling.php");
    // past what 32 bits of size hold: sparse, no blocks written
    int fd = open((root + "/big").c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    bool big = ftruncate(fd, (off_t)5 << 30) == 0;
    close(fd);

    const char *names[] = {"file.php", "empty.php", "dir", "link.php", "dirlink", "dangling.php",
                           "missing.php", "file.php/under", "missing/under", "big"};
    for (const char *name : names) {
        if (!big && std::string(name) == "big") continue;
        std::string path = root + "/" + name;
        SCOPED_TRACE(path);
        struct stat s;
        errno = 0;
        bool listed = lstat(path.c_str(), &s) == 0;
        int lstat_errno = errno;
        bool want = listed && !S_ISLNK(s.st_mode) && (uint64_t)s.st_size <= UINT32_MAX;
        qb_os_stat st{-1, 7, 9};
        errno = 0;
        int got = qb_os_stat_nofollow(path.c_str(), &st);
        EXPECT_EQ(got != 0, want);
        if (want) {
            EXPECT_EQ(st.mtime, (int32_t)s.st_mtime);
            EXPECT_EQ(st.size, (uint32_t)s.st_size);
            EXPECT_EQ(st.is_dir, S_ISDIR(s.st_mode) ? 1 : 0);
        } else if (!listed) {
            EXPECT_EQ(errno, lstat_errno);
        } else if (!S_ISLNK(s.st_mode)) {
            EXPECT_EQ(errno, EOVERFLOW);
        }
    }
    EXPECT_TRUE(big) << "no sparse file of 5 GiB here";
}

}  // namespace

#endif
