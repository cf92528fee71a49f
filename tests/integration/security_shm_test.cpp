// The shared objects between local users who do not trust each other: php-cgi pools of
// throw-away users (useradd, run with setpriv) side by side, names planted by another user
// before the victim starts, what a killed pool leaves behind, a guard held by somebody
// else, a /dev/shm without room, and a worker whose shm_size is not the running segment's.
//
// Each test runs in a mount namespace of its own with its own /dev/shm and /tmp (so it
// needs root, as CI has), with copies of php-cgi and the extension that every user can
// run. What the processes are must be seen from outside: the pages they serve, the debug
// log's "cached"/"hit" lines, the one message on standard error, /dev/shm's listing.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <pwd.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <map>
#include <string>
#include <vector>

#include "engine.h"
#include "process.h"

namespace {

const char kSegmentStem[] = "_tmp_quillbramble.cgi-fcgi.u";
const char kPage[] = "page 42\n";

// A user made for one test and removed after it.
struct TempUser {
    std::string name;
    uid_t uid = 0;
    gid_t gid = 0;

    explicit TempUser(const std::string &suffix) {
        name = "qbsec" + std::to_string(getpid() % 100000) + suffix;
        qbt::ProcessResult r = qbt::run({"/usr/sbin/useradd", "--system", "--no-create-home",
                                         "--shell", "/usr/sbin/nologin", name});
        if (struct passwd *pw = r.exit_code == 0 ? getpwnam(name.c_str()) : nullptr) {
            uid = pw->pw_uid;
            gid = pw->pw_gid;
        } else {
            ADD_FAILURE() << "useradd " << name << ": " << r.err;
            name.clear();
        }
    }
    TempUser(const TempUser &) = delete;
    ~TempUser() {
        if (!name.empty()) qbt::run({"/usr/sbin/userdel", name});
    }
    // `argv` run as this user, groups cleared
    std::vector<std::string> as(std::vector<std::string> argv) const {
        argv.insert(argv.begin(), {"/usr/bin/setpriv", "--reuid=" + std::to_string(uid),
                                   "--regid=" + std::to_string(gid), "--clear-groups", "--"});
        return argv;
    }
    std::string segment() const { return kSegmentStem + std::to_string(uid); }
};

// A FastCGI worker that is killed if a failed assertion leaves it running, so that its
// user can be removed.
struct Worker : qbt::FcgiWorker {
    ~Worker() {
        if (proc.pid > 0) kill9();
    }
};

struct ShmObject {
    uid_t uid;
    mode_t mode;
};

// What /dev/shm holds: name, owner and permission bits.
std::map<std::string, ShmObject> shm_listing() {
    std::map<std::string, ShmObject> out;
    DIR *d = opendir("/dev/shm");
    if (!d) return out;
    while (dirent *e = readdir(d)) {
        std::string n = e->d_name;
        struct stat st;
        if (n == "." || n == ".." || lstat(("/dev/shm/" + n).c_str(), &st) != 0) continue;
        out[n] = {st.st_uid, mode_t(st.st_mode & 07777)};
    }
    closedir(d);
    return out;
}

std::string describe(const std::map<std::string, ShmObject> &l) {
    std::string s;
    for (auto &[n, o] : l) s += n + " uid=" + std::to_string(o.uid) + "\n";
    return s;
}

class SecurityShm : public ::testing::Test {
  protected:
    std::string dir, php_cgi, page;

    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root: users, setpriv and mounts";
        ASSERT_EQ(unshare(CLONE_NEWNS), 0) << strerror(errno);
        ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << strerror(errno);
        mount_shm("");
        ASSERT_EQ(mount("none", "/tmp", "tmpfs", 0, "mode=1777"), 0) << strerror(errno);
        dir = "/tmp/qbsec";
        ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
        ASSERT_EQ(mkdir((dir + "/site").c_str(), 0755), 0);
        // copies every user can run: the build may lie below a directory only root enters
        namespace fs = std::filesystem;
        fs::copy_file(qbt::php_cgi(), dir + "/php-cgi");
        fs::copy_file(QB_EXTENSION_PATH, dir + "/quillbramble.so");
        php_cgi = dir + "/php-cgi";
        page = write("site/page.php",
                     "<?php echo 'page ', 6 * 7, \"\\n\";\n"
                     "$i = quillbramble_info();\n"
                     "echo is_array($i) ? 'cached ' . $i['cachedScripts'] : 'uncached', \"\\n\";\n");
    }

    // A fresh /dev/shm, every user's to write, of `size` ("" for tmpfs's default).
    void mount_shm(const std::string &size) {
        umount2("/dev/shm", MNT_DETACH);
        std::string opts = "mode=1777" + (size.empty() ? "" : ",size=" + size);
        ASSERT_EQ(mount("none", "/dev/shm", "tmpfs", 0, opts.c_str()), 0) << strerror(errno);
    }

    std::string write(const std::string &name, const std::string &text, mode_t mode = 0644) {
        std::string path = dir + "/" + name;
        std::ofstream(path) << text;
        chmod(path.c_str(), mode);
        return path;
    }

    // A php.ini for one pool: no disk cache, the administrative functions allowed to the
    // page, the debug log on standard error.
    std::string ini(const std::string &tag, const std::string &extra = "") {
        return write("php-" + tag + ".ini",
                     "cgi.force_redirect=0\ndisplay_errors=1\nerror_reporting=-1\n"
                     "extension=" + dir + "/quillbramble.so\n"
                     "quillbramble.shm_only=1\nquillbramble.debug=1\n"
                     "quillbramble.allowed_admin_path=" + dir + "/site\n" + extra + "\n");
    }

    std::vector<std::string> cgi(const std::string &ini_path) { return {php_cgi, "-c", ini_path}; }

    // One request in CGI mode, as `user` (or root).
    qbt::ProcessResult once(const TempUser *user, const std::string &ini_path, int timeout_ms = 15000) {
        std::vector<std::string> argv = cgi(ini_path);
        argv.insert(argv.end(), {"-q", page});
        return qbt::run(user ? user->as(argv) : argv, {}, timeout_ms);
    }

    bool start(Worker &w, const TempUser &user, const std::string &ini_path) {
        return w.start_command(user.as(cgi(ini_path)), 0, {}, 8000);
    }
};

size_t messages(const std::string &err) { return qbt::count_of(err, "Quillbramble:"); }

// Each user's pool makes a segment of its own beside the other's, and each one's second
// worker takes its page from its own user's segment.
TEST_F(SecurityShm, TwoUsersPoolsSideBySideEachCachingAndHitting) {
    TempUser a("a"), b("b");
    ASSERT_FALSE(a.name.empty() || b.name.empty());
    std::string conf = ini("pool");
    const TempUser *users[] = {&a, &b};
    Worker first[2], second[2];
    for (int i = 0; i < 2; i++) {
        ASSERT_TRUE(start(first[i], *users[i], conf)) << users[i]->name << ": " << first[i].stop().err;
        EXPECT_EQ(first[i].get(page), std::string(kPage) + "cached 1\n") << users[i]->name;
    }
    for (int i = 0; i < 2; i++) {
        ASSERT_TRUE(start(second[i], *users[i], conf)) << users[i]->name;
        EXPECT_EQ(second[i].get(page), std::string(kPage) + "cached 1\n") << users[i]->name;
    }
    auto listing = shm_listing();
    for (const TempUser *u : users) {
        for (const std::string suffix : {"", ".guard", ".sem"}) {
            auto it = listing.find(u->segment() + suffix);
            ASSERT_NE(it, listing.end()) << u->segment() + suffix << " in\n" << describe(listing);
            EXPECT_EQ(it->second.uid, u->uid) << it->first;
            EXPECT_EQ(it->second.mode, 0600u) << it->first;
        }
    }
    for (int i = 0; i < 2; i++) {
        qbt::ProcessResult made = first[i].stop(), joined = second[i].stop();
        EXPECT_NE(made.err.find("QUILLBRAMBLE cached: \"" + page + "\""), std::string::npos) << made.err;
        EXPECT_NE(joined.err.find("QUILLBRAMBLE hit: \"" + page + "\""), std::string::npos) << joined.err;
        EXPECT_EQ(joined.err.find("QUILLBRAMBLE cached:"), std::string::npos) << joined.err;
        EXPECT_EQ(messages(made.err + joined.err), 0u) << made.err << joined.err;
    }
}

// The attack: another user makes one of the victim's objects first and lets everybody
// write it. The victim's pool uses none of it, says so once, naming the object and its
// owner, and serves its pages uncached; the planted object is left as it was.
struct SquatCase {
    const char *what, *suffix;
    bool link;           // a symbolic link to a file of the attacker instead of a file
    const char *mode;    // of the planted file
};
const SquatCase kSquats[] = {
    {"segment", "", false, "666"},
    {"guard", ".guard", false, "666"},
    {"mutex", ".sem", false, "666"},
    {"segment as a link", "", true, "666"},
    {"guard the victim may not even open", ".guard", false, "600"},
};

TEST_F(SecurityShm, ObjectsPlantedByAnotherUserAreRefused) {
    TempUser victim("v"), mallory("m");
    ASSERT_FALSE(victim.name.empty() || mallory.name.empty());
    std::string conf = ini("victim");
    for (const SquatCase &c : kSquats) {
        SCOPED_TRACE(c.what);
        mount_shm("");
        std::string path = "/dev/shm/" + victim.segment() + c.suffix;
        std::string plant = c.link ? "umask 0; printf planted > /dev/shm/mallory; ln -s /dev/shm/mallory " + path
                                   : "umask 0; printf planted > " + path + "; chmod " + c.mode + " " + path;
        qbt::ProcessResult planted = qbt::run(mallory.as({"/bin/sh", "-c", plant}));
        ASSERT_EQ(planted.exit_code, 0) << planted.err;

        Worker w;
        ASSERT_TRUE(start(w, victim, conf)) << w.stop().err;
        for (int request = 0; request < 2; request++)
            EXPECT_EQ(w.get(page), std::string(kPage) + "uncached\n");
        qbt::ProcessResult r = w.stop();
        EXPECT_EQ(messages(r.err), 1u) << r.err;
        EXPECT_NE(r.err.find(path), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("belongs to user " + mallory.name + " (uid " + std::to_string(mallory.uid) + ")"),
                  std::string::npos) << r.err;
        EXPECT_NE(r.err.find("this process runs without it"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("QUILLBRAMBLE cached:"), std::string::npos) << r.err;
        EXPECT_EQ(qbt::read_file(c.link ? "/dev/shm/mallory" : path), "planted");
    }
}

// A pool killed with SIGKILL leaves its objects. Neither another user's pool nor the same
// user's next one is kept from starting by them, and a pool that stops normally leaves
// nothing at all behind.
TEST_F(SecurityShm, ObjectsOfAKilledPoolDoNotBlockTheNextStart) {
    TempUser a("a"), b("b");
    ASSERT_FALSE(a.name.empty() || b.name.empty());
    std::string conf = ini("pool");
    {
        Worker killed;
        ASSERT_TRUE(start(killed, a, conf));
        EXPECT_EQ(killed.get(page), std::string(kPage) + "cached 1\n");
        killed.kill9();
    }
    auto left = shm_listing();
    ASSERT_EQ(left.count(a.segment()), 1u) << describe(left);
    ASSERT_EQ(left.count(a.segment() + ".sem"), 1u) << describe(left);

    Worker other, again;
    ASSERT_TRUE(start(other, b, conf)) << other.stop().err;
    EXPECT_EQ(other.get(page), std::string(kPage) + "cached 1\n");
    ASSERT_TRUE(start(again, a, conf)) << again.stop().err;
    EXPECT_EQ(again.get(page), std::string(kPage) + "cached 1\n");
    qbt::ProcessResult ra = again.stop(), rb = other.stop();
    // a fresh segment: the page is compiled and stored again, not found
    EXPECT_NE(ra.err.find("QUILLBRAMBLE cached: \"" + page + "\""), std::string::npos) << ra.err;
    EXPECT_EQ(messages(ra.err + rb.err), 0u) << ra.err << rb.err;
    auto after = shm_listing();
    EXPECT_TRUE(after.empty()) << "left behind:\n" << describe(after);
}

// Somebody holds the user's guard and does not let go: start-up waits its bound, says so
// once and serves uncached; once the guard is free, the next process caches again.
TEST_F(SecurityShm, GuardHeldByAnotherProcessDoesNotHangStartUp) {
    TempUser a("a");
    ASSERT_FALSE(a.name.empty());
    std::string conf = ini("pool");
    std::string guard = "/dev/shm/" + a.segment() + ".guard";
    int fd = open(guard.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0) << strerror(errno);
    ASSERT_EQ(fchown(fd, a.uid, a.gid), 0);
    ASSERT_EQ(flock(fd, LOCK_EX), 0);

    qbt::ProcessResult held = once(&a, conf);
    EXPECT_FALSE(held.timed_out) << "start-up waited without end";
    EXPECT_EQ(held.exit_code, 0) << held.err;
    EXPECT_EQ(held.out, std::string(kPage) + "uncached\n") << held.err;
    EXPECT_EQ(messages(held.err), 1u) << held.err;
    EXPECT_NE(held.err.find(guard + " of segment " + a.segment() + " has been held by another process"),
              std::string::npos) << held.err;

    close(fd);
    qbt::ProcessResult free = once(&a, conf);
    EXPECT_EQ(free.out, std::string(kPage) + "cached 1\n") << free.err;
    EXPECT_EQ(messages(free.err), 0u) << free.err;
}

// The machine cannot give the segment: a /dev/shm without room for its first pages or for
// its mutex, or a size that does not fit this process's address space. One message, and
// PHP starts and serves pages uncached, in CGI and as a FastCGI worker.
struct RoomCase {
    const char *what, *shm_room, *shm_size, *said;
};
const RoomCase kRooms[] = {
    {"no room for the first pages", "64k", "0", "No space left on device"},
    {"room for the first pages, none for the mutex", "1024k", "0", "No space left on device"},
    {"a segment larger than the address space has room for", "", "3000", "cannot map"},
};

TEST_F(SecurityShm, NoRoomForTheSegmentLeavesPhpServingUncached) {
    TempUser a("a");
    ASSERT_FALSE(a.name.empty());
    for (const RoomCase &c : kRooms) {
        SCOPED_TRACE(c.what);
        mount_shm(c.shm_room);
        std::string conf = ini("room", std::string("quillbramble.shm_size=") + c.shm_size);
        qbt::ProcessResult r = once(&a, conf);
        EXPECT_EQ(r.signal, 0);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.out, std::string(kPage) + "uncached\n") << r.err;
        EXPECT_EQ(messages(r.err), 1u) << r.err;
        EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;

        Worker w;
        ASSERT_TRUE(start(w, a, conf)) << w.stop().err;
        EXPECT_EQ(w.get(page), std::string(kPage) + "uncached\n");
        EXPECT_EQ(w.get(page), std::string(kPage) + "uncached\n");
        qbt::ProcessResult s = w.stop();
        EXPECT_EQ(messages(s.err), 1u) << s.err;
    }
}

// A worker whose shm_size is not the running segment's joins it all the same, and says
// once which size is in force.
struct SizeCase {
    const char *shm_size;
    const char *said;   // null: nothing to say
};
const SizeCase kSizes[] = {
    {"16", "the shared cache in use is 8 MiB (8388608 bytes), made by another process; "
           "quillbramble.shm_size asks for 16 MiB"},
    {"0", "the shared cache in use is 8 MiB (8388608 bytes), made by another process; "
          "quillbramble.shm_size asks for 32 MiB"},
    {"8", nullptr},
};

TEST_F(SecurityShm, WorkerWithAnotherSizeJoinsAndSaysWhichSizeHolds) {
    TempUser a("a");
    ASSERT_FALSE(a.name.empty());
    Worker maker;
    ASSERT_TRUE(start(maker, a, ini("maker", "quillbramble.shm_size=8")));
    EXPECT_EQ(maker.get(page), std::string(kPage) + "cached 1\n");
    for (const SizeCase &c : kSizes) {
        SCOPED_TRACE(c.shm_size);
        Worker w;
        ASSERT_TRUE(start(w, a, ini(std::string("size") + c.shm_size,
                                    std::string("quillbramble.shm_size=") + c.shm_size)));
        EXPECT_EQ(w.get(page), std::string(kPage) + "cached 1\n");
        qbt::ProcessResult r = w.stop();
        EXPECT_NE(r.err.find("QUILLBRAMBLE hit: \"" + page + "\""), std::string::npos) << r.err;
        EXPECT_EQ(messages(r.err), c.said ? 1u : 0u) << r.err;
        if (c.said) EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
    }
    maker.stop();
}

}  // namespace
