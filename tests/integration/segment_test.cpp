// The shared segment between real processes (qb_shm_probe, each started with exec):
// attaching at the creator's address, a segment that cannot be attached, four processes
// allocating at once, processes killed while they hold the lock (with the segment intact,
// with a half-done split, with a half-done unlink, and at random moments), a purge that
// returns the uses of a killed process but not those of a live one, a segment of another
// layout, and a /dev/shm that runs full. Every step waits for what a probe has printed.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "engine.h"
#include "os/os.h"
#include "process.h"
#include "shm/shm.h"

namespace {

const std::string kProbe = QB_BINARY_DIR "/tests/qb_shm_probe";
const int kWaitMs = 20000;
const char kGivenUp[] = "switched off for every process";

// A running probe; killed if a failed assertion leaves it behind.
struct Probe {
    qbt::Process proc;
    std::string seen;

    Probe(const std::string &sapi, std::vector<std::string> actions) {
        actions.insert(actions.begin(), {kProbe, sapi});
        proc = qbt::spawn(actions);
    }
    Probe(const Probe &) = delete;
    ~Probe() {
        if (proc.pid > 0) kill9();
    }
    bool says(const std::string &needle) { return qbt::read_until(proc, needle, seen, kWaitMs); }
    qbt::ProcessResult kill9() {
        kill(proc.pid, SIGKILL);
        return qbt::finish(proc, kWaitMs);
    }
    qbt::ProcessResult finish() {
        qbt::ProcessResult r = qbt::finish(proc, kWaitMs);
        r.out = seen + r.out;
        return r;
    }
};

qbt::ProcessResult run_probe(const std::string &sapi, const std::vector<std::string> &actions) {
    Probe p(sapi, actions);
    return p.finish();
}

// The value of `key=` on the first line of `out` that starts with `prefix`.
std::string field(const std::string &out, const std::string &prefix, const std::string &key) {
    size_t line = out.find(prefix);
    if (line == std::string::npos) return "<no " + prefix + " line>";
    size_t end = out.find('\n', line);
    std::string l = out.substr(line, end - line);
    size_t k = l.find(" " + key + "=");
    if (k == std::string::npos) return "<no " + key + ">";
    size_t from = k + key.size() + 2;
    return l.substr(from, l.find(' ', from) - from);
}

size_t count(const std::string &hay, const std::string &needle) {
    size_t n = 0;
    for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) n++;
    return n;
}

class Segment : public ::testing::Test {
  protected:
    std::string sapi;
    std::string f1, f2;
    std::vector<std::string> more;   // further segments a test made

    // Another segment for this test, forgotten with the test's own.
    std::string another(const std::string &tag) {
        more.push_back(sapi + "-" + tag);
        return more.back();
    }

    void SetUp() override {
        static int n = 0;
        sapi = "qbtest-seg-" + std::to_string(getpid()) + "-" + std::to_string(++n);
        f1 = qbt::scratch_file("one.php", "<?php echo 1;\n");
        f2 = qbt::scratch_file("two.php", "<?php echo 2;\n");
    }
    void TearDown() override {
        forget(sapi);
        for (const auto &name : more) forget(name);
    }

    // Leaves nothing of a segment behind in the system once its probes are gone.
    static void forget(const std::string &name) {
        char key[QB_SHM_KEY_SIZE], mapping[QB_SHM_KEY_SIZE], mutex[QB_SHM_MUTEX_NAME_SIZE];
        qb_shm_key(key, sizeof key, name.c_str());
        qb_shm_mapping_name(mapping, sizeof mapping, key);
        qb_shm_mutex_name(mutex, key);
        qb_os_shm_unlink(mapping);
        qb_os_mutex_unlink(mutex);
    }
};

TEST_F(Segment, OtherProcessesAttachAtTheCreatorsBaseAndFollowItsPointers) {
    Probe keeper(sapi, {"init", "info", "store:" + f1, "wait"});
    ASSERT_TRUE(keeper.says("WAITING")) << keeper.seen;
    EXPECT_EQ(field(keeper.seen, "init", "creator"), "1");
    std::string base = field(keeper.seen, "init", "base");
    std::string root = field(keeper.seen, "init", "root");
    // 8 MiB: everything but the header, and the control block allocated
    EXPECT_EQ(field(keeper.seen, "info", "memory"), std::to_string(8 * 1048576 - 40));
    EXPECT_EQ(field(keeper.seen, "info", "available"), std::to_string(8 * 1048576 - 40 - 22288));

    for (int i = 0; i < 2; i++) {
        qbt::ProcessResult r = run_probe(sapi, {"init", "use:" + f1, "verify", "release", "info"});
        EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
        EXPECT_EQ(field(r.out, "init", "creator"), "0");
        EXPECT_EQ(field(r.out, "init", "base"), base);
        EXPECT_EQ(field(r.out, "init", "root"), root);
        EXPECT_NE(r.out.find("use " + f1 + " hit usecount=1"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("verify " + f1 + " usecount=1 removed=0"), std::string::npos) << r.out;
        EXPECT_EQ(field(r.out, "info", "cached"), "1");
        EXPECT_EQ(r.err, "");
    }
}

TEST_F(Segment, ASegmentThatCannotBeAttachedHereIsNotLaidOutAgain) {
    Probe keeper(sapi, {"init", "store:" + f1, "wait"});
    ASSERT_TRUE(keeper.says("WAITING")) << keeper.seen;
    std::string base = field(keeper.seen, "init", "base");
    // the creator's address is taken in this process: attaching fails, and creating
    // must not lay a fresh segment over the live one
    qbt::ProcessResult blocked = run_probe(sapi, {"occupy:" + base, "init"});
    EXPECT_NE(blocked.out.find("occupy ok"), std::string::npos) << blocked.out;
    EXPECT_NE(blocked.out.find("init failed"), std::string::npos) << blocked.out;
    EXPECT_EQ(count(blocked.err, "Quillbramble: cannot attach the shared cache: it is at " + base +
                                     " in the other processes, and here "), 1u) << blocked.err;
    qbt::ProcessResult r = run_probe(sapi, {"init", "use:" + f1, "info"});
    EXPECT_NE(r.out.find("use " + f1 + " hit"), std::string::npos) << r.out;
    EXPECT_EQ(field(r.out, "info", "cached"), "1");
}

// The images keep the creator's opcode handlers. The probe is another program than
// php-cgi (the engine linked into it), so its handlers lie elsewhere: it must refuse
// php-cgi's segment, say so once, and leave it serving.
TEST(SegmentEngine, AnotherBuildOfTheEngineRefusesTheSegment) {
    std::string ini = qbt::write_ini("quillbramble.debug=0\nquillbramble.shm_only=1\n"
                                     "quillbramble.allowed_admin_path=" + qbt::scratch_dir(), "module");
    std::string script = qbt::scratch_file("engine.php", "<?php echo 6 * 7;");
    qbt::FcgiWorker holder;
    ASSERT_TRUE(holder.start(ini));
    EXPECT_EQ(holder.get(script), "42");
    qbt::ProcessResult r = run_probe("cgi-fcgi", {"init"});
    EXPECT_NE(r.out.find("init failed"), std::string::npos) << r.out << r.err;
    EXPECT_EQ(count(r.err, "Quillbramble: cannot attach the shared cache: the engine's code is at "
                           "another address here"), 1u) << r.err;
    EXPECT_EQ(count(r.err, "\n"), 1u) << r.err;
    qbt::ProcessResult again = qbt::cgi_run(ini, script);
    EXPECT_EQ(again.out.substr(again.out.size() - 2), "42");
    EXPECT_EQ(again.err, "");
    holder.stop();
}

// A segment laid out by another build (another layout word: none, as builds before the
// word made them, or "QBS2", whose control block had no history): refused at attach, said
// once, and neither used nor laid out again.
TEST_F(Segment, ASegmentOfAnotherLayoutIsRefusedAndLeftAlone) {
    for (const char *layout : {"0", "32534251", "32534252"}) {
        SCOPED_TRACE(layout);
        std::string name = another(layout);
        Probe keeper(name, {"init", "store:" + f1, std::string("set-layout:") + layout, "wait"});
        ASSERT_TRUE(keeper.says("WAITING")) << keeper.seen;
        // the second process finds the segment as the first left it: not laid out again
        for (int round = 0; round < 2; round++) {
            qbt::ProcessResult r = run_probe(name, {"init", "info"});
            EXPECT_NE(r.out.find("init failed"), std::string::npos) << r.out;
            EXPECT_EQ(count(r.err, "Quillbramble: cannot attach the shared cache: it was made by a "
                                   "build with another segment layout"), 1u) << r.err;
            EXPECT_EQ(count(r.err, "\n"), 1u) << r.err;
        }
        keeper.kill9();
        forget(name);
    }
}

TEST_F(Segment, FourProcessesAllocateAtOnceAndLeaveTheListSound) {
    Probe keeper(sapi, {"size:16", "init", "wait"});
    ASSERT_TRUE(keeper.says("WAITING")) << keeper.seen;
    std::string go = qbt::scratch_dir() + "/go-" + sapi;
    std::vector<std::unique_ptr<Probe>> workers;
    for (int i = 0; i < 4; i++)
        workers.push_back(std::make_unique<Probe>(
            sapi, std::vector<std::string>{"init", "wait-file:" + go, "stress:20000:" + std::to_string(11 + i)}));
    for (auto &w : workers) ASSERT_TRUE(w->says("init ok")) << w->seen;
    std::ofstream(go) << "go";
    for (auto &w : workers) {
        qbt::ProcessResult r = w->finish();
        EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
        EXPECT_NE(r.out.find("stress done ops=20000"), std::string::npos) << r.out;
        EXPECT_EQ(field(r.out, "stress done", "corrupt"), "0") << "another process wrote into our blocks";
        EXPECT_EQ(r.err, "");
    }
    qbt::ProcessResult r = run_probe(sapi, {"init", "check", "info"});
    EXPECT_NE(r.out.find("check allocator=1 all=1"), std::string::npos) << r.out;
    // everything given back: the free space is one block again, but for the control block
    EXPECT_EQ(field(r.out, "info", "available"), std::to_string(16 * 1048576 - 40 - 22288));
    unlink(go.c_str());
}

// A process killed while it holds the lock, after doing `action` to the segment.
struct KillCase {
    const char *name;
    const char *action;   // ":F1" stands for the first file's key
    bool sound;
};
const KillCase kKills[] = {
    {"holding the lock, nothing changed", "hold", true},
    {"half-way through a split", "break-free", false},
    {"half-way through unlinking an entry", "break-chain:F1", false},
};

TEST_F(Segment, TheNextProcessTakesAnAbandonedLockAndChecksTheSegment) {
    for (const auto &c : kKills) {
        SCOPED_TRACE(c.name);
        std::string name = another(std::to_string(&c - kKills));
        Probe keeper(name, {"init", "store:" + f1, "store:" + f2, "wait"});
        ASSERT_TRUE(keeper.says("WAITING")) << keeper.seen;
        std::string action = c.action;
        if (action.size() > 3 && action.substr(action.size() - 3) == ":F1")
            action = action.substr(0, action.size() - 2) + f1;
        Probe victim(name, {"init", action});
        ASSERT_TRUE(victim.says("LOCKED")) << victim.seen;
        victim.kill9();

        // the next process and a later one both act on what the first found
        for (int round = 0; round < 2; round++) {
            qbt::ProcessResult r = run_probe(name, {"init", "use:" + f2, "use:" + f2, "release", "info", "check"});
            EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
            if (c.sound) {
                EXPECT_EQ(count(r.out, "use " + f2 + " hit"), 2u) << r.out;
                EXPECT_EQ(r.err, "") << "an abandoned lock alone is no error";
                EXPECT_EQ(field(r.out, "info", "poisoned"), "0");
                EXPECT_NE(r.out.find("check allocator=1 all=1"), std::string::npos) << r.out;
            } else {
                EXPECT_EQ(count(r.out, "use " + f2 + " miss"), 2u) << r.out;
                EXPECT_EQ(count(r.err, kGivenUp), 1u) << "once per process: " << r.err;
                EXPECT_EQ(r.err.find("Could not lock"), std::string::npos) << r.err;
                EXPECT_EQ(field(r.out, "info", "poisoned"), "1");
                EXPECT_EQ(field(r.out, "info", "enabled"), "0");
                EXPECT_EQ(field(r.out, "info", "available"), "0");
                EXPECT_NE(r.out.find("check nolock"), std::string::npos) << r.out;
            }
        }
        keeper.kill9();
        forget(name);   // at once: the next case needs the room
    }
}

TEST_F(Segment, KillsAtRandomMomentsNeverLeaveUndetectedDamage) {
    std::mt19937 rng(20261222);
    int sound = 0, given_up = 0;
    for (int trial = 0; trial < 12; trial++) {
        std::string name = another("r" + std::to_string(trial));
        Probe keeper(name, {"size:4", "init", "wait"});
        ASSERT_TRUE(keeper.says("WAITING")) << keeper.seen;
        Probe busy(name, {"init", "stress:100000000:" + std::to_string(trial)});
        Probe victim(name, {"init", "stress:100000000:" + std::to_string(100 + trial)});
        ASSERT_TRUE(busy.says("init ok"));
        ASSERT_TRUE(victim.says("init ok"));
        // the moment only decides where the kill lands, never whether the test passes
        std::this_thread::sleep_for(std::chrono::milliseconds(20 + rng() % 80));
        victim.kill9();
        busy.kill9();
        qbt::ProcessResult r = run_probe(name, {"init", "check", "info"});
        if (field(r.out, "info", "poisoned") == "1") {
            given_up++;
            EXPECT_NE(r.out.find("check nolock"), std::string::npos) << r.out;
            EXPECT_EQ(count(r.err, kGivenUp), 1u) << r.err;
        } else {
            sound++;
            EXPECT_NE(r.out.find("check allocator=1 all=1"), std::string::npos) << r.out << r.err;
            EXPECT_EQ(r.err, "");
        }
        keeper.kill9();
        forget(name);
    }
    RecordProperty("sound", sound);
    RecordProperty("given_up", given_up);
    EXPECT_EQ(sound + given_up, 12);
}

TEST_F(Segment, PurgeFreesWhatAKilledHolderUsedButNotWhatALiveOneUses) {
    Probe keeper(sapi, {"init", "store:" + f1, "store:" + f2, "wait"});
    ASSERT_TRUE(keeper.says("WAITING")) << keeper.seen;
    Probe killed(sapi, {"init", "use:" + f1, "mark:HOLDING", "wait"});
    ASSERT_TRUE(killed.says("HOLDING")) << killed.seen;
    EXPECT_NE(killed.seen.find("use " + f1 + " hit usecount=1"), std::string::npos);
    killed.kill9();
    std::string go = qbt::scratch_dir() + "/go-" + sapi;
    Probe live(sapi, {"init", "use:" + f2, "mark:HOLDING", "wait-file:" + go, "verify", "release", "info"});
    ASSERT_TRUE(live.says("HOLDING")) << live.seen;

    // Newer copies push both used entries to the removed list; the purge frees the one
    // that only the killed process held, and filling the segment afterwards would
    // overwrite anything freed wrongly.
    qbt::ProcessResult p = run_probe(sapi, {"init", "store:" + f1, "store:" + f2, "info", "purge", "info", "fill"});
    EXPECT_EQ(p.exit_code, 0) << p.out << p.err;
    EXPECT_EQ(count(p.out, "removed=2"), 1u) << p.out;
    EXPECT_NE(p.out.find("purged 1\n"), std::string::npos) << p.out;
    EXPECT_EQ(count(p.out, "removed=1"), 1u) << p.out;
    EXPECT_NE(p.out.find("filled"), std::string::npos) << p.out;

    std::ofstream(go) << "go";
    qbt::ProcessResult l = live.finish();
    EXPECT_NE(l.out.find("verify " + f2 + " usecount=1 removed=1"), std::string::npos) << l.out;
    EXPECT_EQ(field(l.out, "info", "removed"), "0") << "its last user freed it";
    unlink(go.c_str());

    // the live holder ended normally; its empty slot goes with the next reaping
    qbt::ProcessResult q = run_probe(sapi, {"init", "reap", "purge", "info"});
    EXPECT_NE(q.out.find("reaped 1"), std::string::npos) << q.out;
    EXPECT_NE(q.out.find("purged 0"), std::string::npos) << q.out;
    EXPECT_EQ(field(q.out, "info", "holders"), "0");
    EXPECT_EQ(field(q.out, "info", "cached"), "2");
}

TEST_F(Segment, AClearAfterAKillFreesTheKilledProcessesEntries) {
    Probe keeper(sapi, {"init", "store:" + f1, "wait"});
    ASSERT_TRUE(keeper.says("WAITING")) << keeper.seen;
    Probe killed(sapi, {"init", "use:" + f1, "mark:HOLDING", "wait"});
    ASSERT_TRUE(killed.says("HOLDING")) << killed.seen;
    killed.kill9();
    qbt::ProcessResult r = run_probe(sapi, {"init", "clear", "info", "store:" + f1, "clear", "info"});
    EXPECT_EQ(count(r.out, "removed=0"), 2u) << r.out;
    EXPECT_EQ(count(r.out, "cached=0"), 2u) << r.out;
    // only the control block remains allocated, as in a fresh segment
    size_t last = r.out.rfind("info");
    EXPECT_EQ(field(r.out.substr(last), "info", "available"), std::to_string(8 * 1048576 - 40 - 22288)) << r.out;
}

}  // namespace

// A /dev/shm that runs full. tmpfs gives a page at its first touch and raises SIGBUS when
// it has none left; the segment's pages are reserved before they are used, so a full one
// must show as a refused creation (said once, the process going on without the cache) or
// refused allocations, never as a signal. Each case runs in a mount namespace of its own
// with a small tmpfs over /dev/shm, which takes root.
struct FullCase {
    const char *name;
    const char *tmpfs_size;
    std::vector<std::string> actions;   // of the probe, on a 32 MiB segment
    bool created;
};
const FullCase kFull[] = {
    {"no room for the first pages", "256k", {"size:32", "init"}, false},
    {"room for a few MiB", "3m", {"size:32", "init", "fill", "fill", "check", "info"}, true},
};

std::vector<std::string> in_small_shm(const std::string &size, std::vector<std::string> argv) {
    std::vector<std::string> cmd = {"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", "-c",
                                    "mount -t tmpfs -o size=" + size + " qbfull /dev/shm && exec \"$@\"", "sh"};
    cmd.insert(cmd.end(), argv.begin(), argv.end());
    return cmd;
}

TEST(SegmentFullShm, RefusesCreationOrAllocationsAndNeverFaults) {
    if (geteuid() != 0) GTEST_SKIP() << "a tmpfs of our own needs root";
    for (const auto &c : kFull) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> argv = {kProbe, "qbtest-full"};
        argv.insert(argv.end(), c.actions.begin(), c.actions.end());
        qbt::ProcessResult r = qbt::run(in_small_shm(c.tmpfs_size, argv), {}, kWaitMs);
        EXPECT_EQ(r.signal, 0) << r.out << r.err;
        if (!c.created) {
            EXPECT_NE(r.out.find("init failed"), std::string::npos) << r.out;
            EXPECT_EQ(count(r.err, "Quillbramble: cannot create the shared cache: "), 1u) << r.err;
            EXPECT_NE(r.err.find("No space left on device; this process runs without it"), std::string::npos) << r.err;
            continue;
        }
        EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
        // the first fill took what the tmpfs had, the second found nothing more
        size_t at = r.out.find("filled ");
        ASSERT_NE(at, std::string::npos) << r.out;
        uint32_t filled = uint32_t(strtoul(r.out.c_str() + at + 7, nullptr, 10));
        EXPECT_GT(filled, 1u << 20) << r.out;
        EXPECT_LT(filled, 3u << 20) << r.out;
        EXPECT_EQ(count(r.out, "filled 0\n"), 1u) << r.out;
        EXPECT_NE(r.out.find("check allocator=1 all=1"), std::string::npos) << r.out;
        EXPECT_EQ(field(r.out, "info", "poisoned"), "0");
        EXPECT_EQ(r.err, "");
    }
}

// php-cgi under a /dev/shm without room: the script runs, compiled by PHP, and the one
// line says why there is no cache.
TEST(SegmentFullShm, PhpCgiStartsWithoutTheCacheAndSaysSo) {
    if (geteuid() != 0) GTEST_SKIP() << "a tmpfs of our own needs root";
    std::string ini = qbt::write_ini("quillbramble.debug=0\nquillbramble.shm_only=1\n", "module");
    std::string script = qbt::scratch_file("full.php", "<?php echo 6 * 7;");
    qbt::ProcessResult r = qbt::run(in_small_shm("256k", {qbt::php_cgi(), "-c", ini, "-q", script}), {}, kWaitMs);
    EXPECT_EQ(r.signal, 0) << r.err;
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "42");
    EXPECT_EQ(count(r.err, "Quillbramble: cannot create the shared cache: "), 1u) << r.err;
    EXPECT_EQ(count(r.err, "\n"), 1u) << r.err;
}
