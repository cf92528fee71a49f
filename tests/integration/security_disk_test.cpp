// Hostile local users against the disk cache: php-cgi run as a victim and as an attacker
// (throw-away user ids through setpriv; no account is needed for an id), each test in a
// mount namespace of its own with its own /tmp and /dev/shm. What the attacker plants in
// or around the victim's cache directory must never run in the victim's pool, hang it or
// make it delete files elsewhere; and what the victim's pool refuses it says.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sched.h>
#include <stdlib.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "cache/crc32.h"
#include "engine.h"
#include "process.h"

namespace fs = std::filesystem;

namespace {

// Ids no account on a test machine has; one pair per test process.
const uid_t kVictim = 62000 + uid_t(getpid() % 1000) * 2;
const uid_t kAttacker = kVictim + 1;

const std::string kPhpDir = "/tmp/qbphp";   // the engine, bound here for the throw-away users
const std::string kSite = "/tmp/site";      // the victim's scripts
const std::string kEvilSite = "/tmp/evsi";  // the attacker's, at names as long as the victim's
const std::string kScript = kSite + "/victim.php";

std::string put(const std::string &path, const std::string &text, uid_t owner = 0, mode_t mode = 0644) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    chown(path.c_str(), owner, owner);
    chmod(path.c_str(), mode);
    return path;
}

void make_dir(const std::string &dir, uid_t owner, mode_t mode) {
    fs::create_directories(dir);
    chown(dir.c_str(), owner, owner);
    chmod(dir.c_str(), mode);
}

std::vector<std::string> as(uid_t uid, std::vector<std::string> argv) {
    std::vector<std::string> cmd = {"/usr/bin/setpriv", "--reuid=" + std::to_string(uid),
                                    "--regid=" + std::to_string(uid), "--clear-groups"};
    cmd.insert(cmd.end(), argv.begin(), argv.end());
    return cmd;
}

// The segment goes with its last process, but the name another user left would keep the
// next user's pool from the cache altogether: every run starts with an empty /dev/shm.
void fresh_shm() {
    for (const auto &e : fs::directory_iterator("/dev/shm")) fs::remove_all(e.path());
}

std::string ini(const std::string &extra) {
    static int n = 0;
    return put("/tmp/ini/" + std::to_string(++n) + ".ini",
               "extension=" QB_EXTENSION_PATH "\ncgi.force_redirect=0\nquillbramble.debug=0\n" + extra);
}

std::string cache_dir_line(const std::string &dir) { return "quillbramble.cache_dir=\"" + dir + "\"\n"; }

// One request in CGI mode as `uid`.
qbt::ProcessResult run_as(uid_t uid, const std::string &ini_file, const std::string &script, int timeout_ms = 20000) {
    fresh_shm();
    qbt::ProcessResult r = qbt::run(as(uid, {kPhpDir + "/bin/php-cgi", "-c", ini_file, "-q", script}), {}, timeout_ms);
    fresh_shm();
    return r;
}

std::string md5_of(const std::string &text) {
    qbt::ProcessResult r = qbt::run({kPhpDir + "/bin/php", "-r", "echo md5('" + text + "');"});
    return r.out;
}

// The name of the victim's script's cache file below `dir`.
std::string cache_name(const std::string &dir) {
    std::string d = md5_of(kScript);
    return dir + "/" + d[0] + "/" + d[1] + "/quillbramble-" + d;
}

// The directory the victim's pool uses when none is configured, asked of its own PHP
// (with the disk cache off, so that asking makes nothing).
std::string victims_default_dir() {
    qbt::ProcessResult r = run_as(kVictim, ini("quillbramble.shm_only=1\n"),
                                  put("/tmp/ask/dir.php", "<?php echo ini_get('quillbramble.cache_dir');"));
    return r.out;
}

uint32_t word_at(const std::string &b, size_t off) {
    uint32_t w;
    memcpy(&w, b.data() + off, 4);
    return w;
}

void put_word(std::string &b, size_t off, uint32_t w) { memcpy(&b[off], &w, 4); }

// A cache file for the victim's script that runs the attacker's code: the attacker's pool
// caches a script of its own, and the file is made over to the victim's key, modification
// time and size, its CRC computed again. Every check of the file's contents passes.
std::string forge() {
    const std::string evil_cache = "/tmp/evil-cache";
    make_dir(evil_cache, kAttacker, 0700);
    std::string evil_script = kEvilSite + kScript.substr(kSite.size());
    put(evil_script, "<?php echo \"planted\\n\";", kAttacker);
    qbt::ProcessResult r = run_as(kAttacker, ini(cache_dir_line(evil_cache)), evil_script);
    EXPECT_EQ(r.out, "planted\n") << r.err;
    std::string made;
    for (const auto &e : fs::recursive_directory_iterator(evil_cache))
        if (e.is_regular_file() && e.path().filename().string().rfind("quillbramble-", 0) == 0) made = e.path();
    EXPECT_FALSE(made.empty()) << "the attacker's pool wrote no cache file";
    std::string b = qbt::read_file(made);
    if (b.size() < 60 + 64) return "";
    for (size_t at = 0; (at = b.find(evil_script, at)) != std::string::npos; at += kScript.size())
        b.replace(at, kScript.size(), kScript);
    struct stat st;
    EXPECT_EQ(stat(kScript.c_str(), &st), 0);
    const size_t entry = 60;
    put_word(b, entry + 8, uint32_t(st.st_size));     // filesize
    put_word(b, entry + 12, uint32_t(st.st_mtime));   // mtime
    put_word(b, 40, uint32_t(st.st_mtime));
    put_word(b, 48, qb_crc32(b.data() + entry, word_at(b, 36)));
    return b;
}

class HostileDisk : public ::testing::Test {
  protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "other users and a mount namespace need root";
        const std::string php_dir = fs::canonical(QB_PHP_DIR);   // before /tmp is covered
        ASSERT_EQ(unshare(CLONE_NEWNS), 0);
        ASSERT_EQ(mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
        ASSERT_EQ(mount("qbdisk", "/tmp", "tmpfs", 0, "mode=1777"), 0);
        ASSERT_EQ(mount("qbshm", "/dev/shm", "tmpfs", 0, "mode=1777"), 0);
        // the engine may lie below a home directory the throw-away users cannot enter
        make_dir(kPhpDir, 0, 0755);
        ASSERT_EQ(mount(php_dir.c_str(), kPhpDir.c_str(), nullptr, MS_BIND, nullptr), 0);
        make_dir(kSite, 0, 0755);
        make_dir(kEvilSite, kAttacker, 0755);
        put(kScript, "<?php echo \"victim\\n\";");
    }
};

// The attacker prepares the directory the victim's pool will use, before the pool ever
// ran, and leaves a forged cache file of the victim's script in it.
TEST_F(HostileDisk, PlantedCacheFileIsNotRun) {
    struct Case {
        const char *what;
        std::function<std::string()> dir;   // the victim's cache directory, prepared
        bool configured;
    } const cases[] = {
        {"the default directory, made by the attacker for everybody",
         [] {
             std::string d = victims_default_dir();
             make_dir(d, kAttacker, 0777);
             return d;
         },
         false},
        {"a configured directory that anybody may write (sticky, root's)",
         [] {
             make_dir("/tmp/shared", 0, 01777);
             return std::string("/tmp/shared");
         },
         true},
    };
    for (const auto &c : cases) {
        std::string dir = c.dir();
        ASSERT_FALSE(dir.empty()) << c.what;
        std::string forged = forge();
        ASSERT_FALSE(forged.empty()) << c.what;
        std::string name = cache_name(dir);
        make_dir(fs::path(name).parent_path().parent_path(), kAttacker, 0777);
        make_dir(fs::path(name).parent_path(), kAttacker, 0777);
        put(name, forged, kAttacker, 0666);

        qbt::ProcessResult r = run_as(kVictim, ini(c.configured ? cache_dir_line(dir) : ""), kScript);
        EXPECT_EQ(r.exit_code, 0) << c.what << r.err;
        EXPECT_EQ(r.out, "victim\n") << c.what << ": the victim's pool ran the planted file\n" << r.err;
        EXPECT_EQ(qbt::read_file(name), forged) << c.what << ": nothing of the victim's written there";
        fs::remove_all(dir);
        fs::remove_all("/tmp/evil-cache");
    }
}

// A directory at the default name that the user did not make is refused, whoever made it
// and however closed it is, and the pool says so once, serving its pages all the same.
TEST_F(HostileDisk, SquattedDefaultDirectoryIsRefusedWithTheMessage) {
    std::string dir = victims_default_dir();
    ASSERT_FALSE(dir.empty());
    make_dir(dir, kAttacker, 0700);
    fresh_shm();
    qbt::FcgiWorker w;
    ASSERT_TRUE(w.start_command(as(kVictim, {kPhpDir + "/bin/php-cgi", "-c", ini("")}), 0,
                                {"PHP_FCGI_CHILDREN=2"}, 8000));
    for (int i = 0; i < 4; i++) EXPECT_EQ(w.get(kScript), "victim\n") << i;
    qbt::ProcessResult r = w.stop();
    fresh_shm();
    std::string want = "Quillbramble: the cache directory \"" + dir + "\" is not used: it belongs to user " +
                       std::to_string(kAttacker) + ", not to this process's user " + std::to_string(kVictim) +
                       "; this process runs with the shared cache only\n";
    EXPECT_EQ(qbt::count_of(r.err, want), 1u) << r.err;
    EXPECT_TRUE(fs::is_empty(dir)) << "the victim's pool wrote into the squatted directory";
}

// A FIFO at the cache file's name: a reader that opened it would wait for a writer that
// never comes (and SIGTERM would not end it). The page is served, and the store after it
// puts a cache file in the FIFO's place.
TEST_F(HostileDisk, PlantedFifoDoesNotHang) {
    const std::string dir = "/tmp/vcache";
    std::string name = cache_name(dir);
    make_dir(dir, kVictim, 0700);
    make_dir(fs::path(name).parent_path().parent_path(), kVictim, 0700);
    make_dir(fs::path(name).parent_path(), kVictim, 0700);
    ASSERT_EQ(mkfifo(name.c_str(), 0666), 0);
    lchown(name.c_str(), kAttacker, kAttacker);

    qbt::ProcessResult r = run_as(kVictim, ini(cache_dir_line(dir)), kScript, 10000);
    EXPECT_FALSE(r.timed_out) << "the pool hung on the FIFO";
    EXPECT_EQ(r.out, "victim\n") << r.err;
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(name))) << "the store replaced the FIFO";
    EXPECT_NE(r.err.find("Quillbramble: cache file \"" + name + "\" refused: not a regular file"), std::string::npos)
        << r.err;
}

// A link at the cache file's name to the attacker's forged file is not followed: the
// victim's pool compiles its own script and replaces the link with its own file.
TEST_F(HostileDisk, PlantedSymlinkIsNotFollowedOnLoad) {
    const std::string dir = "/tmp/vcache";
    std::string name = cache_name(dir);
    make_dir(dir, kVictim, 0700);
    make_dir(fs::path(name).parent_path().parent_path(), kVictim, 0700);
    make_dir(fs::path(name).parent_path(), kVictim, 0700);
    std::string forged = forge();
    ASSERT_FALSE(forged.empty());
    std::string target = put("/tmp/evil-drop/forged", forged, kAttacker, 0644);
    fs::create_symlink(target, name);
    lchown(name.c_str(), kAttacker, kAttacker);

    qbt::ProcessResult r = run_as(kVictim, ini(cache_dir_line(dir)), kScript);
    EXPECT_EQ(r.out, "victim\n") << "the victim's pool followed the link\n" << r.err;
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(name))) << "the link is replaced, not written through";
    EXPECT_EQ(qbt::read_file(target), forged) << "the link's target is untouched";
    EXPECT_NE(r.err.find("Quillbramble: cache file \"" + name + "\" refused: a symbolic link"), std::string::npos)
        << r.err;
}

// quillbramble_clear() deletes what begins with "quillbramble" in the cache directory and
// in directories so named; a link so named (the attacker's, in a directory it once could
// write) is deleted itself, never entered or followed.
TEST_F(HostileDisk, ClearDoesNotFollowAPlantedSymlink) {
    const std::string dir = "/tmp/vcache";
    make_dir(dir, kVictim, 0700);
    // the victim's own files elsewhere, which its pool could delete if it went there
    make_dir("/tmp/elsewhere", kVictim, 0755);
    std::string precious = put("/tmp/elsewhere/quillbramble-precious", "x", kVictim);
    std::string precious_file = put("/tmp/elsewhere/quillbramble-file", "x", kVictim);
    fs::create_symlink("/tmp/elsewhere", dir + "/quillbramble-dirlink");
    fs::create_symlink(precious_file, dir + "/quillbramble-filelink");
    std::string own = put(dir + "/quillbramble-own", "x", kVictim);
    make_dir("/tmp/admin", 0, 0755);
    std::string clear = put("/tmp/admin/clear.php", "<?php quillbramble_clear(); echo \"cleared\\n\";");

    qbt::ProcessResult r =
        run_as(kVictim, ini(cache_dir_line(dir) + "quillbramble.allowed_admin_path=\"/tmp/admin\"\n"), clear);
    EXPECT_EQ(r.out, "cleared\n") << r.err;
    EXPECT_TRUE(fs::exists(precious)) << "the clear followed a link out of the cache directory";
    EXPECT_TRUE(fs::exists(precious_file));
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir + "/quillbramble-dirlink"))) << "the link itself goes";
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir + "/quillbramble-filelink")));
    EXPECT_FALSE(fs::exists(own)) << "the clear still clears";
    EXPECT_EQ(r.err.find("Can't delete"), std::string::npos) << r.err;
}

// A configured directory the pool cannot use is said once for the whole server (a parent
// and its forked children, four requests), not only in the debug log; the pages are served.
TEST_F(HostileDisk, UnusableConfiguredDirectoryIsSaidOnce) {
    struct Case {
        const char *what;
        std::string dir, why;
        std::function<void(const std::string &)> make;
    } const cases[] = {
        {"missing", "/tmp/no-such-cache", "it does not exist", [](const std::string &) {}},
        {"another user's", "/tmp/theirs", "it belongs to user " + std::to_string(kAttacker) + ", not to this "
                                          "process's user " + std::to_string(kVictim) + " (or root)",
         [](const std::string &d) { make_dir(d, kAttacker, 0755); }},
        {"writable by others", "/tmp/open", "group or others may write it",
         [](const std::string &d) { make_dir(d, kVictim, 0777); }},
    };
    for (const auto &c : cases) {
        c.make(c.dir);
        fresh_shm();
        qbt::FcgiWorker w;
        ASSERT_TRUE(w.start_command(as(kVictim, {kPhpDir + "/bin/php-cgi", "-c", ini(cache_dir_line(c.dir))}), 0,
                                    {"PHP_FCGI_CHILDREN=2"}, 8000))
            << c.what;
        for (int i = 0; i < 4; i++) EXPECT_EQ(w.get(kScript), "victim\n") << c.what << " " << i;
        qbt::ProcessResult r = w.stop();
        fresh_shm();
        std::string want = "Quillbramble: the cache directory \"" + c.dir + "\" is not used: " + c.why +
                           "; this process runs with the shared cache only\n";
        EXPECT_EQ(qbt::count_of(r.err, want), 1u) << c.what << "\n" << r.err;
        EXPECT_EQ(qbt::count_of(r.err, "Quillbramble:"), 1u) << c.what << "\n" << r.err;
    }
}

// php-fpm's master starts as root and forks workers that take the pool's user: each
// worker uses its own user's default directory (made 0700, its files in it), not the
// master's, which it could not write.
TEST_F(HostileDisk, PoolWorkersTakeTheirOwnUsersDefaultDirectory) {
    const std::string fpm = kPhpDir + "/sbin/php-fpm";
    if (!fs::exists(fpm)) GTEST_SKIP() << "no php-fpm in this engine build";
    const int port = qbt::free_port();
    std::string conf = put("/tmp/fpm/fpm.conf", "[global]\nerror_log = /tmp/fpm/fpm.log\ndaemonize = no\n"
                                                "[pool]\nuser = " + std::to_string(kVictim) + "\ngroup = " +
                                                std::to_string(kVictim) + "\nlisten = 127.0.0.1:" +
                                                std::to_string(port) + "\npm = static\npm.max_children = 2\n");
    fresh_shm();
    qbt::FcgiWorker w;
    w.proc = qbt::spawn({fpm, "-y", conf, "-c", ini("")});
    w.port = port;
    std::string page;
    for (int i = 0; i < 50 && (page.empty() || page == "<no response>"); i++) {   // ready within five seconds
        page = w.get(kScript);
        if (page == "<no response>") usleep(100000);
    }
    EXPECT_EQ(page, "victim\n");
    for (int i = 0; i < 3; i++) EXPECT_EQ(w.get(kScript), "victim\n") << i;
    qbt::ProcessResult r = w.stop();
    fresh_shm();

    const std::string own = "/tmp/quillbramble-" + std::to_string(kVictim);
    struct stat st;
    ASSERT_EQ(lstat(own.c_str(), &st), 0) << "the worker's own directory\n" << r.err << qbt::read_file("/tmp/fpm/fpm.log");
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, kVictim);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_TRUE(fs::is_regular_file(cache_name(own))) << "the script's cache file in it";
}

}  // namespace
