// The crash report inside the embedded engine: what it writes outside and inside PHP's
// execution, the handlers it puts back, the uses it gives back, and that the process then
// dies of its signal.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <unistd.h>

#include "engine.h"
#include "log/log.h"
#include "os/os.h"
#include "quillbramble.h"

namespace {

PHP_FUNCTION(qbt_fault) {
    volatile int *nowhere = nullptr;
    *nowhere = 1;
}

const zend_function_entry kFunctions[] = {PHP_FE(qbt_fault, nullptr) PHP_FE_END};

std::string regex_escape(const std::string &s) {
    std::string out;
    for (char c : s) {
        if (strchr(".[]()*+?{}|^$\\", c)) out.push_back('\\');
        out.push_back(c);
    }
    return out;
}

std::string time_text(int32_t t) {
    time_t tt = t;
    return asctime(localtime(&tt));
}

// What request start-up does.
void install_handler() {
    qb_globals.in_request = 1;
    qb_globals.saved_sigsegv = signal(SIGSEGV, qb_crash_handler);
    qb_globals.saved_sigfpe = signal(SIGFPE, qb_crash_handler);
    qb_globals.saved_sigill = signal(SIGILL, qb_crash_handler);
    qb_globals.saved_sigabrt = signal(SIGABRT, qb_crash_handler);
}

qb_signal_handler handler_of(int sig) {
    struct sigaction sa;
    sigaction(sig, nullptr, &sa);
    return sa.sa_handler;
}

// What the crash handler writes on standard error when it takes `sig` here.
std::string report_of(int sig) {
    std::string path = qbt::scratch_dir() + "/crash-stderr.txt";
    fflush(stderr);
    int saved = dup(2), fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 2);
    close(fd);
    qb_crash_handler(sig);
    dup2(saved, 2);
    close(saved);
    return qbt::read_file(path);
}

int recorded[64];
void record_segv(int sig) { recorded[sig] += 1; }
void record_fpe(int sig) { recorded[sig] += 10; }
void record_abrt(int sig) { recorded[sig] += 100; }

class CrashReport : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        ASSERT_TRUE(qbt::engine_start({"display_errors=1\n", qbt::Load::none}));
        ASSERT_EQ(zend_register_functions(nullptr, kFunctions, nullptr, MODULE_PERSISTENT), SUCCESS);
        qb_globals.req_start = int32_t(time(nullptr)) - 3600;
        ASSERT_EQ(qb_cache_init(), 0);
    }
    static void TearDownTestSuite() { qb_cache_detach(); }
    void TearDown() override {
        for (int s : {SIGSEGV, SIGFPE, SIGILL, SIGABRT, SIGUSR1}) signal(s, SIG_DFL);
    }
};

// Called outside PHP's execution: the short report, the kept handlers back in place
// (the default action where the kept one was the report itself), then the signal again,
// which the restored handler receives.
TEST_F(CrashReport, PutsBackTheKeptHandlersAndRaisesAgain) {
    signal(SIGSEGV, record_segv);
    signal(SIGFPE, record_fpe);
    signal(SIGILL, qb_crash_handler);   // as after a start-up that ran twice
    signal(SIGABRT, record_abrt);
    install_handler();
    EXPECT_EQ(qb_globals.saved_sigill, qb_crash_handler);
    for (int s : {SIGSEGV, SIGFPE, SIGILL, SIGABRT}) EXPECT_EQ(handler_of(s), qb_crash_handler);

    memset(recorded, 0, sizeof recorded);
    std::string err = report_of(SIGFPE);

    EXPECT_EQ(recorded[SIGFPE], 10) << "raised again, to the restored handler";
    EXPECT_EQ(recorded[SIGSEGV] + recorded[SIGABRT], 0);
    EXPECT_EQ(handler_of(SIGSEGV), record_segv);
    EXPECT_EQ(handler_of(SIGFPE), record_fpe);
    EXPECT_EQ(handler_of(SIGILL), SIG_DFL);
    EXPECT_EQ(handler_of(SIGABRT), record_abrt);

    EXPECT_EQ(err, "[" + time_text(qb_globals.req_start) + "] [notice] QUILLBRAMBLE(" +
                       std::to_string(getpid()) + "): PHP crashed\n\n");
}

// Between two requests the handler stays installed but reports nothing: the signal goes
// straight to the handler it found, and the uses of the last request are not touched.
TEST_F(CrashReport, BetweenRequestsOnlyHandsTheSignalOn) {
    signal(SIGFPE, record_fpe);
    install_handler();
    qb_globals.in_request = 0;   // what request shutdown leaves
    memset(recorded, 0, sizeof recorded);
    EXPECT_EQ(report_of(SIGFPE), "");
    EXPECT_EQ(recorded[SIGFPE], 10);
    EXPECT_EQ(handler_of(SIGFPE), record_fpe);
}

// The uses that the dying request held go back to the table.
TEST_F(CrashReport, GivesBackTheRequestsUses) {
    const char *key = "/srv/crash/used.php";
    uint32_t size = uint32_t(offsetof(qb_entry, realfilename) + strlen(key) + 1 + 7) & ~7u;
    qb_entry *e = static_cast<qb_entry *>(qb_shm_malloc(qb_instance->segment, size));
    ASSERT_NE(e, nullptr);
    memset(e, 0, size);
    e->size = size;
    e->mtime = 5;
    e->filesize = 6;
    e->reloads = 1;
    strcpy(e->realfilename, key);
    qb_cache_insert(e);
    qb_os_stat st = {5, 6, 0};
    int32_t reloads = 1;
    for (int i = 0; i < 2; i++) {
        ASSERT_EQ(qb_cache_find(key, &st, &reloads, 0), e);
        qb_cache_use(e);
    }
    EXPECT_EQ(e->usecount, 2);

    signal(SIGUSR1, record_segv);
    memset(recorded, 0, sizeof recorded);
    install_handler();
    fflush(stderr);
    int saved = dup(2), null = open("/dev/null", O_WRONLY);
    dup2(null, 2);
    close(null);
    qb_crash_handler(SIGUSR1);
    dup2(saved, 2);
    close(saved);
    EXPECT_EQ(recorded[SIGUSR1], 1);
    EXPECT_EQ(e->usecount, 0);
    EXPECT_EQ(qb_globals.used_entries, nullptr);
}

// A fatal signal outside execution: the short report, then death by that very signal.
TEST_F(CrashReport, DiesOfTheSignalOutsideExecution) {
    const std::string report = "\\[" + regex_escape(time_text(qb_globals.req_start)) +
                               "\\] \\[notice\\] QUILLBRAMBLE\\([0-9]+\\): PHP crashed\n\n";
    for (int sig : {SIGSEGV, SIGFPE, SIGILL, SIGABRT}) {
        EXPECT_EXIT(
            {
                install_handler();
                raise(sig);
            },
            ::testing::KilledBySignal(sig), report)
            << sig;
    }
}

// A fault inside a function called from user code names the function, the file, the line
// and the instruction's number within the running op_array.
TEST_F(CrashReport, NamesThePlaceOfAFaultInUserCode) {
    const std::string body = "{\n    $a = 1;\n    qbt_fault();\n}\n";
    // the number of the call, found in a compiled twin of the function
    zend_op_array *main = qbt::compile_source("<?php\nfunction crash_twin() " + body);
    ASSERT_NE(main, nullptr);
    zend_function *twin = nullptr;
    ASSERT_EQ(zend_hash_find(CG(function_table), "crash_twin", sizeof("crash_twin"), (void **)&twin), SUCCESS);
    long call = -1;
    for (zend_uint i = 0; i < twin->op_array.last; i++)
        if (twin->op_array.opcodes[i].opcode == ZEND_DO_FCALL) {
            call = long(i);
            break;
        }
    qbt::free_op_array(main);
    ASSERT_GE(call, 1);

    std::string script = qbt::scratch_file("crash_here.php", "<?php\nfunction crash_here() " + body + "crash_here();\n");
    const std::string report = "\\[" + regex_escape(time_text(qb_globals.req_start)) +
                               "\\] \\[notice\\] QUILLBRAMBLE\\([0-9]+\\): PHP crashed on opline " +
                               std::to_string(call) + " of qbt_fault\\(\\) at " + regex_escape(script) + ":4\n\n";
    EXPECT_EXIT(
        {
            install_handler();
            qbt::run_file(script);
        },
        ::testing::KilledBySignal(SIGSEGV), report);
}

}  // namespace
