// The debug log: switched by bit 0 of quillbramble.debug, cut at 511 characters, to the
// log file or to standard error; messages to standard error whatever debug says.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <fstream>
#include <string>
#include <unistd.h>

#include "engine.h"
#include "log/log.h"
#include "quillbramble.h"

namespace {

// A file that can't be opened also comes back as an empty string, since the iterator is at its end
// from the start.
std::string read_all(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

// Standard error of this process, sent to a file while `body` runs.
template <class F> std::string capture_stderr(F body) {
    // Each call uses this same file and O_TRUNC empties it, so a second capture in one test holds
    // only its own output.
    std::string path = qbt::scratch_dir() + "/stderr.txt";
    // Text still buffered from before must go to the real standard error, not into the capture.
    fflush(stderr);
    int saved = dup(2);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Redirecting descriptor 2 itself catches output written through the stderr stream as well as
    // straight to the descriptor.
    dup2(fd, 2);
    close(fd);
    body();
    // Flushed before descriptor 2 is put back, or buffered output of the body would miss the file.
    fflush(stderr);
    dup2(saved, 2);
    close(saved);
    return read_all(path);
}

class Log : public ::testing::Test {
  protected:
    void SetUp() override { debug = 1; }
    void TearDown() override {
        qb_debug_close();
        // The pointer refers to a string owned by the test or the fixture, so it must not stay set
        // for the next test.
        qb_globals.log_file = nullptr;
        debug = 1;
    }
    // Opens the log on a fresh file of the scratch directory.
    std::string open_file_log(const std::string &name) {
        path = qbt::scratch_dir() + "/" + name;
        // The log appends, so a file left by an earlier run would add to what the test reads back.
        unlink(path.c_str());
        qb_globals.log_file = const_cast<char *>(path.c_str());
        qb_debug_open();
        return path;
    }
    // Kept in the fixture because log_file holds only a pointer to its characters, which have to
    // outlive open_file_log().
    std::string path;
};

TEST_F(Log, OnlyBitZeroOfDebugWrites) {
    struct Case {
        int32_t debug;
        bool writes;
    };
    // 2 and 4 have bit 0 clear although they are not zero; 3 is 2 + 1, and -1 has every bit set.
    const Case cases[] = {{0, false}, {2, false}, {4, false}, {1, true}, {3, true}, {-1, true}};
    for (const auto &c : cases) {
        std::string p = open_file_log("debug" + std::to_string(c.debug) + ".log");
        // Set after opening, so each open runs under the previous case's value: the case for 1
        // opens with debug at 4 and must still write its line.
        debug = c.debug;
        qb_debug_printf("QUILLBRAMBLE hit: \"%s\"\n", "/srv/a.php");
        qb_debug_close();
        EXPECT_EQ(read_all(p), c.writes ? "QUILLBRAMBLE hit: \"/srv/a.php\"\n" : "") << c.debug;
    }
}

TEST_F(Log, AppendsToTheFile) {
    std::string p = qbt::scratch_dir() + "/append.log";
    // The temporary stream closes at the end of this statement, so the text is in the file before
    // the log opens it.
    std::ofstream(p) << "earlier\n";
    qb_globals.log_file = const_cast<char *>(p.c_str());
    qb_debug_open();
    qb_debug_printf("QUILLBRAMBLE %s: \"%s\"\n", "cached", "/srv/a.php");
    qb_debug_printf("QUILLBRAMBLE %s: \"%s\"\n", "re-cached", "/srv/b.php");
    qb_debug_close();
    EXPECT_EQ(read_all(p), "earlier\nQUILLBRAMBLE cached: \"/srv/a.php\"\nQUILLBRAMBLE re-cached: \"/srv/b.php\"\n");
}

TEST_F(Log, LongMessagesAreCutAt511) {
    std::string message;
    for (int i = 0; i < 600; i++) message.push_back(char('a' + i % 26));
    std::string p = open_file_log("long.log");
    qb_debug_printf("%s", message.c_str());
    // 509 letters and the bar make 510 characters, which leaves room for the 4 of 42 but not for
    // the 2 or the newline.
    qb_debug_printf("%s|%d\n", std::string(509, 'x').c_str(), 42);   // cut inside the number
    qb_debug_close();
    // The cut adds no newline or mark, so the second message follows directly on the 511th
    // character of the first.
    EXPECT_EQ(read_all(p), message.substr(0, 511) + std::string(509, 'x') + "|4");

    std::string err = capture_stderr([&] { qb_error_printf("%s", message.c_str()); });
    EXPECT_EQ(err, message.substr(0, 511));
}

TEST_F(Log, EmptyOrUnopenableLogFileMeansStandardError) {
    std::string empty;
    for (const char *name : {"", "/no/such/dir/qb.log"}) {
        std::string err = capture_stderr([&] {
            qb_globals.log_file = const_cast<char *>(name);
            // Opened inside the capture, so whatever the log picks as standard error at this point
            // is already the file.
            qb_debug_open();
            qb_debug_printf("QUILLBRAMBLE can't cache: \"%s\"\n", "/srv/x.php");
            // The next round prints to standard error again, so closing the log must leave that
            // stream usable.
            qb_debug_close();
        });
        // An exact match, so opening must not report the bad path either.
        EXPECT_EQ(err, "QUILLBRAMBLE can't cache: \"/srv/x.php\"\n") << "'" << name << "'";
    }
    // unset, as before the settings are registered
    std::string err = capture_stderr([&] {
        qb_globals.log_file = nullptr;
        qb_debug_open();
        qb_debug_printf("unset %d\n", 1);
        qb_debug_close();
    });
    EXPECT_EQ(err, "unset 1\n");
}

// Before the log is opened and after it is closed, debug messages go nowhere.
TEST_F(Log, ClosedLogDropsMessages) {
    std::string p = open_file_log("closed.log");
    qb_debug_close();
    // Captured to show that a closed log does not fall back to standard error, as an empty file
    // name does.
    std::string err = capture_stderr([&] { qb_debug_printf("dropped\n"); });
    EXPECT_EQ(err, "");
    EXPECT_EQ(read_all(p), "");
}

TEST_F(Log, ErrorMessagesIgnoreDebug) {
    // The log is never opened in this test either, so these messages need neither the debug bit
    // nor an open log.
    debug = 0;
    std::string err = capture_stderr([&] {
        qb_error_printf("Quillbramble: Could not lock!\n");
        qb_error_printf("[%d] QUILLBRAMBLE can't restore parent class \"%s\" of class \"%s\"\n", 7, "A", "B");
    });
    EXPECT_EQ(err, "Quillbramble: Could not lock!\n[7] QUILLBRAMBLE can't restore parent class \"A\" of class \"B\"\n");
}

}  // namespace
