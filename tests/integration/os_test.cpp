// The platform layer between real processes: segments created in one process and attached
// in another at the same address, their lifetime when holders exit or are killed, the
// robust mutex taken over from a killed owner, byte-range locks between processes. The
// other processes are qb_os_probe, started with exec; every step is ordered by what a
// probe has printed (or by a lock it is seen waiting for in /proc/locks), never by time.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "engine.h"
#include "os/os.h"
#include "process.h"

namespace {

const std::string kProbe = QB_BINARY_DIR "/tests/qb_os_probe";
const int kWaitMs = 10000;
const uint32_t kMiB = 1024 * 1024;

std::string unique_name(const std::string &tag) {
    return "qbos_" + std::to_string(getpid()) + "_" + tag;
}

std::string hex(uintptr_t v) {
    char b[16];
    snprintf(b, sizeof b, "0x%08lx", (unsigned long)v);
    return b;
}

// A running qb_os_probe; killed if a failed assertion leaves it behind.
struct Probe {
    qbt::Process proc;
    std::string seen;   // stdout so far

    explicit Probe(std::vector<std::string> args) {
        args.insert(args.begin(), kProbe);
        proc = qbt::spawn(args);
    }
    Probe(const Probe &) = delete;
    ~Probe() {
        if (proc.pid > 0) kill9();
    }
    // waits until the probe has printed `needle`
    bool says(const std::string &needle) { return qbt::read_until(proc, needle, seen, kWaitMs); }
    void go() { kill(proc.pid, SIGUSR1); }
    pid_t pid() const { return proc.pid; }
    qbt::ProcessResult end() {
        qbt::ProcessResult r = qbt::finish(proc, kWaitMs);
        seen += r.out;
        r.out = seen;
        return r;
    }
    qbt::ProcessResult kill9() {
        kill(proc.pid, SIGKILL);
        return end();
    }
    // the rest of the line that starts with `word `
    std::string line(const std::string &word) const {
        size_t at = seen.rfind(word + " ");
        if (at == std::string::npos || (at > 0 && seen[at - 1] != '\n')) return "<none>";
        size_t from = at + word.size() + 1;
        return seen.substr(from, seen.find('\n', from) - from);
    }
};

qbt::ProcessResult run_probe(std::vector<std::string> args) {
    args.insert(args.begin(), kProbe);
    return qbt::run(args, {}, kWaitMs);
}

// The inode of a file, to find locks on it in /proc/locks.
ino_t inode_of(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Whether some process is blocked in the kernel waiting for a lock (flock or byte range)
// on the file with inode `ino`: /proc/locks shows such waiters as "->" lines.
bool someone_waits_on(ino_t ino) {
    std::ifstream f("/proc/locks");
    std::string line;
    while (std::getline(f, line)) {
        if (line.find("->") == std::string::npos) continue;
        std::istringstream words(line);
        std::string w;
        while (words >> w) {
            size_t first = w.find(':'), last = w.rfind(':');
            if (first == last || w.find_first_not_of("0123456789abcdef:") != std::string::npos)
                continue;
            if (std::stoull(w.substr(last + 1)) == ino) return true;   // major:minor:inode
        }
    }
    return false;
}

bool wait_until_someone_waits_on(ino_t ino) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    while (!someone_waits_on(ino)) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// The segment's objects as this implementation names them.
std::string shm_path(const std::string &name) { return "/dev/shm/" + name; }
bool exists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }

// Removes a test's kernel objects however the test ended.
struct Cleanup {
    std::string seg, mutex;
    explicit Cleanup(std::string s, std::string m = "") : seg(std::move(s)), mutex(std::move(m)) {}
    ~Cleanup() {
        if (!seg.empty()) qb_os_shm_unlink(seg.c_str());
        if (!mutex.empty()) qb_os_mutex_unlink(mutex.c_str());
    }
};

// A creator probe that has published `text` at `base`.
void start_creator(Probe &c, uintptr_t base) {
    ASSERT_TRUE(c.says("published")) << c.seen;
    EXPECT_EQ(c.line("created"), hex(base) + " fresh=1");
}

// ---------------------------------------------------------------------------------------
// Segments

struct ShareCase {
    const char *label;
    uint32_t size;
    uintptr_t above_default;   // base = default base + this
};
const ShareCase kShareCases[] = {
    {"64 KiB at the default base", 64 * 1024, 0},
    {"32 MiB, 256 MiB above it", 32 * kMiB, 256 * kMiB},
    {"a size that is no page multiple", 12345, 0},
};

TEST(OsSegment, AttachFromAnotherProcessMapsTheSameMemoryAtTheSameBase) {
    for (const ShareCase &c : kShareCases) {
        SCOPED_TRACE(c.label);
        Cleanup clean{unique_name("share")};
        uintptr_t base = qb_os_shm_default_base() + c.above_default;
        Probe creator({"create", clean.seg, std::to_string(c.size), hex(base), "hello", "final"});
        start_creator(creator, base);

        qbt::ProcessResult a = run_probe({"attach", clean.seg, "pong", "once"});
        EXPECT_EQ(a.exit_code, 0) << a.out;
        EXPECT_NE(a.out.find("attached " + hex(base) + " size=" + std::to_string(c.size) +
                             " text=hello\n"), std::string::npos) << a.out;

        // what the attacher wrote is in the creator's memory: one segment, not a copy
        creator.go();
        ASSERT_TRUE(creator.says("closed")) << creator.seen;
        EXPECT_EQ(creator.line("reply"), "pong");
        EXPECT_EQ(creator.end().exit_code, 0);
    }
}

TEST(OsSegment, AttachWaitsUntilTheCreatorPublishes) {
    Cleanup clean{unique_name("wait")};
    uintptr_t base = qb_os_shm_default_base();
    Probe creator({"create", clean.seg, "65536", hex(base), "final", "draft"});
    ASSERT_TRUE(creator.says("unpublished")) << creator.seen;

    Probe attacher({"attach", clean.seg, "-", "once"});
    ASSERT_TRUE(attacher.says("attaching\n"));
    // waiting for the creator's guard (well within its bound), it has printed nothing more
    EXPECT_FALSE(qbt::read_until(attacher.proc, "attached", attacher.seen, 300)) << attacher.seen;

    creator.go();
    ASSERT_TRUE(creator.says("published"));
    ASSERT_TRUE(attacher.says("closed")) << attacher.seen;
    EXPECT_EQ(attacher.line("attached"), hex(base) + " size=65536 text=final");
    EXPECT_EQ(attacher.end().exit_code, 0);
    creator.go();
    EXPECT_EQ(creator.end().exit_code, 0);
}

enum class Ending { exit, kill };

void end_holder(Probe &p, Ending how) {
    if (how == Ending::kill) {
        EXPECT_EQ(p.kill9().signal, SIGKILL);
        return;
    }
    p.go();
    ASSERT_TRUE(p.says("closed")) << p.seen;
    EXPECT_EQ(p.end().exit_code, 0);
}

struct LifetimeCase {
    const char *label;
    Ending creator, attacher;   // how each holder ends, the creator first
};
const LifetimeCase kLifetimeCases[] = {
    {"both exit", Ending::exit, Ending::exit},
    {"both killed with SIGKILL", Ending::kill, Ending::kill},
    {"creator exits, attacher killed", Ending::exit, Ending::kill},
    {"creator killed, attacher exits", Ending::kill, Ending::exit},
};

TEST(OsSegment, LivesWhileSomeHolderDoesAndStartsCleanAfterAll) {
    for (const LifetimeCase &c : kLifetimeCases) {
        SCOPED_TRACE(c.label);
        Cleanup clean{unique_name("life")};
        uintptr_t base = qb_os_shm_default_base();
        Probe creator({"create", clean.seg, "1048576", hex(base), "first", "final"});
        start_creator(creator, base);
        Probe attacher({"attach", clean.seg, "-", "hold"});
        ASSERT_TRUE(attacher.says("holding")) << attacher.seen;

        end_holder(creator, c.creator);
        qbt::ProcessResult alive = run_probe({"attach", clean.seg, "-", "once"});
        EXPECT_NE(alive.out.find("attached " + hex(base) + " size=1048576 text=first"),
                  std::string::npos) << "the attacher still holds it: " << alive.out;

        end_holder(attacher, c.attacher);
        qbt::ProcessResult gone = run_probe({"attach", clean.seg, "-", "once"});
        EXPECT_EQ(gone.exit_code, 1);
        EXPECT_NE(gone.out.find("attach-failed "), std::string::npos) << gone.out;
        // a last holder that closes takes the names with it
        if (c.attacher == Ending::exit) {
            EXPECT_FALSE(exists(shm_path(clean.seg)));
            EXPECT_FALSE(exists(shm_path(clean.seg + ".guard"))) << "and its guard";
        }

        Probe again({"create", clean.seg, "1048576", hex(base), "second", "final"});
        start_creator(again, base);   // fresh=1: nothing of "first" is left
        qbt::ProcessResult next = run_probe({"attach", clean.seg, "-", "once"});
        EXPECT_NE(next.out.find("text=second\n"), std::string::npos) << next.out;
        end_holder(again, Ending::exit);
    }
}

TEST(OsSegment, CreatorKilledBeforePublishingLeavesNothingToAttach) {
    Cleanup clean{unique_name("abort")};
    uintptr_t base = qb_os_shm_default_base();
    Probe creator({"create", clean.seg, "65536", hex(base), "final", "draft"});
    ASSERT_TRUE(creator.says("unpublished"));
    Probe attacher({"attach", clean.seg, "-", "once"});
    ASSERT_TRUE(attacher.says("attaching\n"));
    EXPECT_FALSE(qbt::read_until(attacher.proc, "attach-failed", attacher.seen, 100)) << attacher.seen;

    EXPECT_EQ(creator.kill9().signal, SIGKILL);
    qbt::ProcessResult a = attacher.end();
    EXPECT_EQ(a.exit_code, 1);
    EXPECT_NE(a.out.find("attach-failed segment " + clean.seg + " has no live holder"),
              std::string::npos) << a.out;

    Probe again({"create", clean.seg, "65536", hex(base), "second", "final"});
    start_creator(again, base);
    end_holder(again, Ending::exit);
}

struct LiveCase {
    const char *label;
    bool creator_stays;   // else the creator exits and only an attacher holds the segment
};
const LiveCase kLiveCases[] = {
    {"its creator holds it", true},
    {"only an attacher holds it", false},
};

TEST(OsSegment, LiveSegmentIsNeverCreatedAgain) {
    for (const LiveCase &c : kLiveCases) {
        SCOPED_TRACE(c.label);
        Cleanup clean{unique_name("live")};
        uintptr_t base = qb_os_shm_default_base();
        Probe creator({"create", clean.seg, "65536", hex(base), "original", "final"});
        start_creator(creator, base);
        Probe attacher({"attach", clean.seg, "-", "hold"});
        ASSERT_TRUE(attacher.says("holding"));
        if (!c.creator_stays) end_holder(creator, Ending::exit);

        qbt::ProcessResult other = run_probe({"create", clean.seg, "65536", hex(base), "x", "final"});
        EXPECT_EQ(other.exit_code, 1);
        EXPECT_NE(other.out.find("create-failed segment " + clean.seg +
                                 " is held by a live process"), std::string::npos) << other.out;

        qb_os_shm here;
        char why[256] = "";
        EXPECT_EQ(qb_os_shm_create(&here, clean.seg.c_str(), 65536, 0, why, sizeof why), 0);
        EXPECT_NE(strstr(why, "live process"), nullptr) << why;

        // and its contents are untouched
        qbt::ProcessResult a = run_probe({"attach", clean.seg, "-", "once"});
        EXPECT_NE(a.out.find("text=original\n"), std::string::npos) << a.out;

        end_holder(attacher, Ending::exit);
        if (c.creator_stays) end_holder(creator, Ending::exit);
    }
}

// Names as the cache makes them (up to 255 characters on Linux), with or without the
// leading '/' of POSIX objects; the rest refused with a reason.
TEST(OsSegment, NamesUpToTheLongestTheSystemTakes) {
    const std::string stem = unique_name("n");
    struct NameCase {
        std::string name;
        bool usable;
    };
    const NameCase kNames[] = {
        {stem, true},
        {"/" + stem + "_slash", true},
        {stem + std::string(250 - stem.size(), 'a'), true},   // its guard's name is hashed
        {stem + std::string(255 - stem.size(), 'b'), true},
        {stem + std::string(256 - stem.size(), 'c'), false},
        {stem + "/inner", false},
        {"", false},
    };
    for (const NameCase &c : kNames) {
        SCOPED_TRACE("name of " + std::to_string(c.name.size()) + ": " + c.name.substr(0, 40));
        Cleanup clean(c.name);
        qb_os_shm made, seen;
        char why[512] = "";
        int ok = qb_os_shm_create(&made, c.name.c_str(), 8192, 0, why, sizeof why);
        EXPECT_EQ(ok, c.usable ? 1 : 0) << why;
        if (!ok) {
            EXPECT_NE(strstr(why, "unusable segment name"), nullptr) << why;
            continue;
        }
        strcpy(static_cast<char *>(made.addr), "named");
        qb_os_shm_publish(&made);
        ASSERT_EQ(qb_os_shm_attach(&seen, c.name.c_str(), why, sizeof why), 1) << why;
        EXPECT_STREQ(static_cast<char *>(seen.addr), "named");
        qb_os_shm_close(&seen);
        qb_os_shm_close(&made);
        // the last holder took it along
        EXPECT_EQ(qb_os_shm_attach(&seen, c.name.c_str(), why, sizeof why), 0);
    }
}

// In this process: views refused where something is mapped, with the reason.
TEST(OsSegment, MappingAtATakenAddressFailsAndSaysWhy) {
    Cleanup clean{unique_name("taken")};
    const uintptr_t base = qb_os_shm_default_base();
    const uint32_t size = kMiB;
    qb_os_shm first;
    char why[512] = "";
    ASSERT_EQ(qb_os_shm_create(&first, clean.seg.c_str(), size, base, why, sizeof why), 1) << why;
    EXPECT_EQ(first.addr, reinterpret_cast<void *>(base));
    strcpy(static_cast<char *>(first.addr), "shared words");
    qb_os_shm_publish(&first);

    // something of this process's own in the way, 64 MiB further up
    const uintptr_t other = base + 64 * kMiB;
    void *anon = mmap(reinterpret_cast<void *>(other), size, PROT_NONE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    ASSERT_EQ(anon, reinterpret_cast<void *>(other));

    struct Taken {
        const char *label;
        uintptr_t at;
        std::string expect;   // part of the reason
    };
    const Taken kTaken[] = {
        {"the creator's own view", base, hex(base) + "-" + hex(base + size)},
        {"an anonymous mapping", other, hex(other) + "-" + hex(other + size) + " (anonymous)"},
        {"half over the anonymous mapping", other + size / 2, hex(other) + "-"},
    };
    for (const Taken &t : kTaken) {
        SCOPED_TRACE(t.label);
        qb_os_shm second;
        ASSERT_EQ(qb_os_shm_attach(&second, clean.seg.c_str(), why, sizeof why), 1) << why;
        why[0] = '\0';
        EXPECT_EQ(qb_os_shm_remap(&second, t.at, why, sizeof why), 0);
        EXPECT_EQ(second.addr, nullptr);
        EXPECT_NE(strstr(why, ("at " + hex(t.at)).c_str()), nullptr) << why;
        EXPECT_NE(strstr(why, t.expect.c_str()), nullptr) << why;
        // the same handle still moves to a free address, and sees the same memory there
        const uintptr_t free_at = base + 128 * kMiB;
        ASSERT_EQ(qb_os_shm_remap(&second, free_at, why, sizeof why), 1) << why;
        EXPECT_STREQ(static_cast<char *>(second.addr), "shared words");
        qb_os_shm_close(&second);
    }

    // a creator refused its address leaves no segment behind
    Cleanup clean2{unique_name("taken2")};
    qb_os_shm refused;
    EXPECT_EQ(qb_os_shm_create(&refused, clean2.seg.c_str(), size, other, why, sizeof why), 0);
    EXPECT_NE(strstr(why, "(anonymous) is mapped there"), nullptr) << why;
    EXPECT_EQ(qb_os_shm_attach(&refused, clean2.seg.c_str(), why, sizeof why), 0);
    EXPECT_FALSE(exists(shm_path(clean2.seg)));

    munmap(anon, size);
    qb_os_shm_close(&first);
}

// ---------------------------------------------------------------------------------------
// Mutex

struct AbandonCase {
    const char *label;
    bool waiter_first;   // the next locker already waits when the owner is killed
};
const AbandonCase kAbandonCases[] = {
    {"a waiter blocked on it", true},
    {"the next process to lock it", false},
};

TEST(OsMutex, OwnerKilledHoldingItPassesItOnAsAbandoned) {
    for (const AbandonCase &c : kAbandonCases) {
        SCOPED_TRACE(c.label);
        Cleanup clean{"", unique_name("abandon")};
        qb_os_mutex m;
        char why[256] = "";
        ASSERT_EQ(qb_os_mutex_create(&m, clean.mutex.c_str(), why, sizeof why), 1) << why;

        Probe owner({"mutex", clean.mutex, "hold"});
        ASSERT_TRUE(owner.says("locked taken")) << owner.seen;
        std::unique_ptr<Probe> waiter;
        if (c.waiter_first) {
            waiter = std::make_unique<Probe>(std::vector<std::string>{"mutex", clean.mutex, "once"});
            ASSERT_TRUE(waiter->says("waiting"));
        }
        EXPECT_EQ(owner.kill9().signal, SIGKILL);
        if (!waiter)
            waiter = std::make_unique<Probe>(std::vector<std::string>{"mutex", clean.mutex, "once"});
        qbt::ProcessResult w = waiter->end();
        EXPECT_EQ(w.exit_code, 0);
        EXPECT_NE(w.out.find("locked abandoned\nunlocked 1\n"), std::string::npos) << w.out;

        if (HasFailure()) return;   // a mutex left owned by the dead would hang us below
        // consistent again: the next lockers take it plainly, here and in another process
        qbt::ProcessResult next = run_probe({"mutex", clean.mutex, "once"});
        EXPECT_NE(next.out.find("locked taken\nunlocked 1\n"), std::string::npos) << next.out;
        EXPECT_EQ(qb_os_mutex_lock(&m, kWaitMs), QB_OS_LOCK_TAKEN);
        EXPECT_EQ(qb_os_mutex_unlock(&m), 1);
        qb_os_mutex_close(&m);
    }
}

// A wait ends at its bound while another process holds the mutex, running or stopped
// (SIGSTOP, as a debugger or swapping stops it), and the holder word names that process;
// once it lets go, the mutex is taken and the word names the taker.
struct BoundCase {
    const char *label;
    uint32_t timeout_ms;
    bool stop_owner;
};
const BoundCase kBoundCases[] = {
    {"a running holder, 300 ms", 300, false},
    {"a stopped holder, 300 ms", 300, true},
    {"a stopped holder, tried once", 0, true},
};

TEST(OsMutex, AWaitEndsAtItsBoundAndNamesTheHolder) {
    Cleanup clean{"", unique_name("bound")};
    qb_os_mutex m;
    char why[256] = "";
    ASSERT_EQ(qb_os_mutex_create(&m, clean.mutex.c_str(), why, sizeof why), 1) << why;
    EXPECT_EQ(qb_os_mutex_holder(&m), 0u) << "a fresh mutex has no holder";
    for (const BoundCase &c : kBoundCases) {
        SCOPED_TRACE(c.label);
        Probe owner({"mutex", clean.mutex, "hold"});
        ASSERT_TRUE(owner.says("holder ")) << owner.seen;
        EXPECT_EQ(owner.line("holder"), std::to_string(owner.pid()));
        if (c.stop_owner) kill(owner.pid(), SIGSTOP);
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(qb_os_mutex_lock(&m, c.timeout_ms), QB_OS_LOCK_TIMED_OUT);
        auto waited = std::chrono::steady_clock::now() - start;
        EXPECT_GE(waited, std::chrono::milliseconds(c.timeout_ms));
        EXPECT_EQ(qb_os_mutex_holder(&m), uint32_t(owner.pid()));
        // a process that gave up holds nothing: its unlock is refused, the word kept
        EXPECT_EQ(qb_os_mutex_unlock(&m), 0);
        EXPECT_EQ(qb_os_mutex_holder(&m), uint32_t(owner.pid()));
        if (c.stop_owner) kill(owner.pid(), SIGCONT);
        owner.go();
        ASSERT_TRUE(owner.says("unlocked 1")) << owner.seen;
        EXPECT_EQ(owner.end().exit_code, 0);
        EXPECT_EQ(qb_os_mutex_holder(&m), 0u) << "the word is cleared as the holder lets go";
        ASSERT_EQ(qb_os_mutex_lock(&m, c.timeout_ms), QB_OS_LOCK_TAKEN);
        EXPECT_EQ(qb_os_mutex_holder(&m), qb_os_pid());
        // and a process that waits for us learns our id
        qbt::ProcessResult other = run_probe({"mutex", clean.mutex, "once", "100"});
        EXPECT_NE(other.out.find("holder " + std::to_string(getpid()) + "\nlocked timed-out\n"),
                  std::string::npos) << other.out;
        EXPECT_EQ(qb_os_mutex_unlock(&m), 1);
    }
    qb_os_mutex_close(&m);
}

TEST(OsMutex, ProcessesCreatingItAtOnceShareOneAndExcludeEachOther) {
    Cleanup clean{unique_name("countseg"), unique_name("count")};
    qb_os_shm seg;
    char why[256] = "";
    ASSERT_EQ(qb_os_shm_create(&seg, clean.seg.c_str(), 4096, 0, why, sizeof why), 1) << why;
    qb_os_shm_publish(&seg);

    const int kProcs = 6, kRounds = 20000;
    std::vector<std::unique_ptr<Probe>> probes;
    for (int i = 0; i < kProcs; i++) {
        probes.push_back(std::make_unique<Probe>(std::vector<std::string>{
            "count", clean.mutex, clean.seg, std::to_string(kRounds)}));
        ASSERT_TRUE(probes.back()->says("ready")) << probes.back()->seen;
    }
    for (auto &p : probes) p->go();   // all race to create the mutex
    for (auto &p : probes) {
        qbt::ProcessResult r = p->end();
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_NE(r.out.find("counted failed=0\n"), std::string::npos) << r.out;
    }
    // the counter sits at offset 12 of the probes' header
    uint32_t counter = 0;
    memcpy(&counter, static_cast<char *>(seg.addr) + 12, 4);
    EXPECT_EQ(counter, uint32_t(kProcs * kRounds)) << "updates were lost: no mutual exclusion";
    qb_os_shm_close(&seg);
}

TEST(OsMutex, OpenFindsOnlyAMutexThatWasCreated) {
    Cleanup clean{"", unique_name("open")};
    qb_os_mutex m;
    char why[256] = "";
    EXPECT_EQ(qb_os_mutex_open(&m, clean.mutex.c_str(), why, sizeof why), 0);
    EXPECT_EQ(std::string(why), "no mutex named " + clean.mutex);

    // An object of that name that is not one of our mutexes (here of an earlier build's
    // size: the mutex without its holder word) is refused, not used, by an opener; a
    // creator replaces it.
    int fd = open(shm_path(clean.mutex).c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, 4 + sizeof(pthread_mutex_t)), 0);
    close(fd);
    EXPECT_EQ(qb_os_mutex_open(&m, clean.mutex.c_str(), why, sizeof why), 0);
    EXPECT_NE(strstr(why, "not a mutex object"), nullptr) << why;

    // Every way of getting it yields the one mutex of that name: taken through any of
    // them, another process that opens the name has to wait for it.
    qb_os_mutex made, again, opened;
    ASSERT_EQ(qb_os_mutex_create(&made, clean.mutex.c_str(), why, sizeof why), 1) << why;
    ASSERT_EQ(qb_os_mutex_create(&again, clean.mutex.c_str(), why, sizeof why), 1) << why;
    ASSERT_EQ(qb_os_mutex_open(&opened, clean.mutex.c_str(), why, sizeof why), 1) << why;
    struct { const char *label; qb_os_mutex *m; } const kHandles[] = {
        {"created", &made}, {"created again", &again}, {"opened", &opened}};
    for (const auto &h : kHandles) {
        SCOPED_TRACE(h.label);
        EXPECT_EQ(qb_os_mutex_lock(h.m, kWaitMs), QB_OS_LOCK_TAKEN);
        Probe other({"mutex", clean.mutex, "once"});
        ASSERT_TRUE(other.says("waiting"));
        EXPECT_FALSE(qbt::read_until(other.proc, "locked", other.seen, 200)) << other.seen;
        EXPECT_EQ(qb_os_mutex_unlock(h.m), 1);
        ASSERT_TRUE(other.says("unlocked 1"));
        EXPECT_EQ(other.end().exit_code, 0);
        EXPECT_EQ(qb_os_mutex_unlock(h.m), 0) << "no longer held";
    }
    qb_os_mutex_close(&opened);
    qb_os_mutex_close(&again);
    qb_os_mutex_close(&made);
}

// ---------------------------------------------------------------------------------------
// Byte-range locks

std::string lock_file(const std::string &tag) {
    return qbt::scratch_file(unique_name(tag), std::string(4096, 'x'));
}

const char *kind_word(int kind) { return kind == QB_OS_LOCK_EXCLUSIVE ? "exclusive" : "shared"; }

struct RangeCase {
    const char *label;
    int held;                 // the first process's lock, kept
    uint32_t held_off, held_len;
    int asked;                // the second process's try, not waiting
    uint32_t asked_off, asked_len;
    bool granted;
};
const int S = QB_OS_LOCK_SHARED, X = QB_OS_LOCK_EXCLUSIVE;
const RangeCase kRangeCases[] = {
    {"shared and shared", S, 0, 100, S, 0, 100, true},
    {"shared refuses exclusive", S, 0, 100, X, 50, 10, false},
    {"exclusive refuses shared", X, 0, 100, S, 99, 1, false},
    {"exclusive refuses exclusive", X, 0, 100, X, 0, 100, false},
    {"ranges side by side", X, 0, 100, X, 100, 100, true},
    {"ranges above 2 GiB", X, 0xf0000000u, 16, X, 0xf0000008u, 1, false},
    {"above 2 GiB, apart", X, 0xf0000000u, 16, S, 0xf0000010u, 16, true},
};

TEST(OsRangeLock, BetweenTwoProcesses) {
    for (const RangeCase &c : kRangeCases) {
        SCOPED_TRACE(c.label);
        std::string path = lock_file("range");
        Probe holder({"lock", path, std::to_string(c.held_off), std::to_string(c.held_len),
                      kind_word(c.held), "nowait", "unlock"});
        ASSERT_TRUE(holder.says("granted")) << holder.seen;
        qbt::ProcessResult r = run_probe({"lock", path, std::to_string(c.asked_off),
                                          std::to_string(c.asked_len), kind_word(c.asked),
                                          "nowait", "once"});
        EXPECT_EQ(r.out.substr(0, 7), c.granted ? "granted" : "refused") << r.out;
        holder.kill9();
        unlink(path.c_str());
    }
}

struct ReleaseCase {
    const char *label;
    const char *mode;   // how the holder lets go: "unlock" and "close" stay alive after
};
const ReleaseCase kReleaseCases[] = {
    {"unlocked", "unlock"},
    {"descriptor closed", "close"},
    {"holder killed", "kill"},
};

TEST(OsRangeLock, AWaiterGetsTheRangeOnceTheHolderLetsGo) {
    for (const ReleaseCase &c : kReleaseCases) {
        SCOPED_TRACE(c.label);
        std::string path = lock_file("release");
        bool kill_it = strcmp(c.mode, "kill") == 0;
        Probe holder({"lock", path, "10", "20", "exclusive", "wait", kill_it ? "unlock" : c.mode});
        ASSERT_TRUE(holder.says("granted"));

        qbt::ProcessResult refused = run_probe({"lock", path, "0", "11", "shared", "nowait", "once"});
        EXPECT_EQ(refused.out.substr(0, 7), "refused") << refused.out;

        Probe waiter({"lock", path, "15", "1", "exclusive", "wait", "once"});
        ASSERT_TRUE(wait_until_someone_waits_on(inode_of(path)));
        EXPECT_FALSE(qbt::read_until(waiter.proc, "granted", waiter.seen, 100)) << waiter.seen;

        if (kill_it) {
            holder.kill9();
        } else {
            holder.go();
            ASSERT_TRUE(holder.says("released 1"));
        }
        qbt::ProcessResult w = waiter.end();
        EXPECT_EQ(w.out, "granted\n");
        // the range came free while the holder still ran: the release did it, not the exit
        if (!kill_it) {
            EXPECT_TRUE(qb_os_pid_alive((uint32_t)holder.pid()));
        }
        unlink(path.c_str());
    }
}

// The locks are the descriptor's, not the process's: a second descriptor of the same
// process is refused, and closing it leaves the first one's lock in place.
TEST(OsRangeLock, BelongsToTheDescriptorNotTheProcess) {
    std::string path = lock_file("owner");
    int first = qb_os_open(path.c_str(), QB_OS_O_READ | QB_OS_O_WRITE, 0);
    int second = qb_os_open(path.c_str(), QB_OS_O_READ | QB_OS_O_WRITE, 0);
    ASSERT_GE(first, 0);
    ASSERT_GE(second, 0);
    ASSERT_EQ(qb_os_lock_range(first, 0, 100, QB_OS_LOCK_EXCLUSIVE, 0), 1);
    EXPECT_EQ(qb_os_lock_range(second, 50, 1, QB_OS_LOCK_SHARED, 0), 0);
    EXPECT_EQ(qb_os_close(second), 1);

    qbt::ProcessResult r = run_probe({"lock", path, "0", "1", "shared", "nowait", "once"});
    EXPECT_EQ(r.out.substr(0, 7), "refused") << r.out;
    EXPECT_EQ(qb_os_close(first), 1);
    r = run_probe({"lock", path, "0", "1", "shared", "nowait", "once"});
    EXPECT_EQ(r.out, "granted\n");
    unlink(path.c_str());
}

// ---------------------------------------------------------------------------------------
// Files, time and processes

TEST(OsFiles, WriteReadStatRenameAndList) {
    std::string dir = qbt::scratch_dir() + "/" + unique_name("files");
    ASSERT_EQ(qb_os_mkdir(dir.c_str()), 1);
    EXPECT_EQ(qb_os_mkdir(dir.c_str()), 1) << "an existing directory is fine";
    std::string a = dir + "/a.bin", b = dir + "/b.bin", sub = dir + "/sub";
    EXPECT_EQ(qb_os_mkdir(sub.c_str()), 1);

    int32_t before = qb_os_time();
    int fd = qb_os_open(a.c_str(), QB_OS_O_WRITE | QB_OS_O_CREATE | QB_OS_O_EXCL, 0644);
    ASSERT_GE(fd, 0);
    std::string data(100000, '\0');
    for (size_t i = 0; i < data.size(); i++) data[i] = char(i * 7);
    EXPECT_EQ(qb_os_write(fd, data.data(), data.size()), (int)data.size());
    qb_os_stat st{};
    ASSERT_EQ(qb_os_stat_fd(fd, &st), 1);
    EXPECT_EQ(st.size, data.size());
    EXPECT_EQ(qb_os_close(fd), 1);
    EXPECT_LT(qb_os_open(a.c_str(), QB_OS_O_WRITE | QB_OS_O_CREATE | QB_OS_O_EXCL, 0644), 0);
    EXPECT_EQ(qb_os_last_error(), EEXIST);
    EXPECT_EQ(qb_os_mkdir(a.c_str()), 0) << "a file is not a directory";

    ASSERT_EQ(qb_os_stat_path(a.c_str(), &st), 1);
    EXPECT_EQ(st.size, data.size());
    EXPECT_EQ(st.is_dir, 0);
    EXPECT_GE(st.mtime, before - 1);
    EXPECT_LE(st.mtime, qb_os_time() + 1);
    ASSERT_EQ(qb_os_stat_path(sub.c_str(), &st), 1);
    EXPECT_EQ(st.is_dir, 1);

    // rename replaces what is there
    fd = qb_os_open(b.c_str(), QB_OS_O_WRITE | QB_OS_O_CREATE | QB_OS_O_TRUNC, 0644);
    EXPECT_EQ(qb_os_write(fd, "old", 3), 3);
    qb_os_close(fd);
    EXPECT_EQ(qb_os_rename(a.c_str(), b.c_str()), 1);
    EXPECT_EQ(qb_os_stat_path(a.c_str(), &st), 0);
    fd = qb_os_open(b.c_str(), QB_OS_O_READ, 0);
    std::string back(data.size() + 10, '\0');
    EXPECT_EQ(qb_os_read(fd, back.data(), back.size()), (int)data.size()) << "short only at the end";
    back.resize(data.size());
    EXPECT_EQ(back, data);
    qb_os_close(fd);

    std::set<std::string> seen;
    auto collect = [](const char *name, int is_dir, void *ctx) {
        static_cast<std::set<std::string> *>(ctx)->insert(std::string(name) + (is_dir ? "/" : ""));
        return 1;
    };
    ASSERT_EQ(qb_os_list_dir(dir.c_str(), collect, &seen), 1);
    EXPECT_EQ(seen, (std::set<std::string>{"b.bin", "sub/"}));
    int calls = 0;
    auto stop = [](const char *, int, void *ctx) {
        ++*static_cast<int *>(ctx);
        return 0;
    };
    ASSERT_EQ(qb_os_list_dir(dir.c_str(), stop, &calls), 1);
    EXPECT_EQ(calls, 1) << "stops when told to";
    EXPECT_EQ(qb_os_list_dir((dir + "/none").c_str(), collect, &seen), 0);

    EXPECT_EQ(qb_os_rmdir(dir.c_str()), 0) << "not empty";
    EXPECT_EQ(qb_os_unlink(b.c_str()), 1);
    EXPECT_EQ(qb_os_rmdir(sub.c_str()), 1);
    EXPECT_EQ(qb_os_rmdir(dir.c_str()), 1);
}

TEST(OsFiles, Separators) {
    struct { char c; int sep; } const kCases[] = {{'/', 1}, {'\\', 0}, {'.', 0}, {':', 0}};
    for (const auto &c : kCases) EXPECT_EQ(qb_os_is_sep(c.c), c.sep) << c.c;
}

TEST(OsProcess, PidAlive) {
    qbt::Process p = qbt::spawn({kProbe, "maps"});
    ASSERT_GT(p.pid, 0);
    uint32_t ended = (uint32_t)p.pid;
    qbt::finish(p);   // reaped: the id names no process now
    struct { const char *label; uint32_t pid; int alive; } const kCases[] = {
        {"this process", qb_os_pid(), 1},
        {"init, not ours to signal when unprivileged", 1, 1},
        {"an ended process", ended, 0},
        {"0, which kill() takes as the process group", 0, 0},
        {"an id beyond pid_t", 0x80000001u, 0},
    };
    EXPECT_EQ(qb_os_pid(), (uint32_t)getpid());
    for (const auto &c : kCases) EXPECT_EQ(qb_os_pid_alive(c.pid), c.alive) << c.label;
}

// ---------------------------------------------------------------------------------------
// The default base, in the processes that will use it

struct Maps {
    std::vector<std::pair<uint64_t, uint64_t>> ranges;
    uint64_t heap_end = 0;
};

Maps parse_maps(const std::string &text) {
    Maps m;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        unsigned long lo, hi;
        if (sscanf(line.c_str(), "%lx-%lx", &lo, &hi) != 2) continue;
        m.ranges.push_back({lo, hi});
        if (line.find("[heap]") != std::string::npos) m.heap_end = hi;
    }
    return m;
}

TEST(OsBase, LeavesRoomForAGibibyteAndTheHeapInRealProcesses) {
    const uint64_t base = qb_os_shm_default_base(), end = base + 1024ull * kMiB;
    std::string script = qbt::scratch_file(unique_name("maps") + ".php",
                                           "<?php echo file_get_contents('/proc/self/maps');");
    struct Kind {
        const char *label;
        std::vector<std::string> argv;
    };
    const Kind kKinds[] = {
        {"php-cgi", {qbt::php_cgi(), "-n", "-q", script}},
        {"embedded engine", {kProbe, "maps", "engine"}},
    };
    for (const Kind &k : kKinds) {
        for (int run = 0; run < 5; run++) {   // the layout is randomised anew each time
            SCOPED_TRACE(std::string(k.label) + " run " + std::to_string(run));
            qbt::ProcessResult r = qbt::run(k.argv);
            ASSERT_EQ(r.exit_code, 0) << r.err;
            Maps m = parse_maps(r.out);
            ASSERT_GT(m.ranges.size(), 5u) << r.out;
            // (a sanitised program has no brk heap)
            if (m.heap_end) {
                EXPECT_GE(base, m.heap_end + 256ull * kMiB) << "room for the heap to grow";
            }
            for (auto [lo, hi] : m.ranges)
                EXPECT_TRUE(hi <= base || lo >= end) << hex(lo) << "-" << hex(hi) << " in the way";
        }
    }
}

}  // namespace
