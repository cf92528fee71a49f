// Several processes append to one debug log: every message arrives whole, each under the
// file's exclusive lock.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "engine.h"
#include "os/os.h"
#include "process.h"

namespace {

const std::string kProbe = QB_BINARY_DIR "/tests/qb_log_probe";

// A last line without its newline still counts as a line, and a file that cannot be opened gives
// an empty list.
std::vector<std::string> lines_of(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::vector<std::string> out;
    for (std::string line; std::getline(f, line);) out.push_back(line);
    return out;
}

// Checks one line as the probe makes it; returns the probe id, or -1 for a torn line.
int probe_of(const std::string &line, size_t length, std::vector<int> &next) {
    // `next[id]` is the message number due from that process, so a lost, repeated or reordered
    // message fails like a damaged one. The range check on `id` has to come before the indexing.
    std::istringstream in(line);
    int id = -1, i = -1;
    in >> id >> i;
    if (!in || id < 0 || id >= int(next.size()) || i != next[id]) return -1;
    // Rebuilding the prefix catches what the number parsing lets through, such as extra spaces or
    // leading zeros.
    std::string head = std::to_string(id) + " " + std::to_string(i) + " ";
    if (line.size() != length || line.compare(0, head.size(), head) != 0) return -1;
    // The filler letter depends on both numbers: id 2, message 15 gives 29 % 26 = 3, so 'd'. Bytes
    // of another process's message therefore usually show as a wrong letter.
    char filler = char('a' + (id * 7 + i) % 26);
    if (line.find_first_not_of(filler, head.size()) != std::string::npos) return -1;
    next[id]++;
    return id;
}

TEST(LogMulti, FourProcessesNeverInterleave) {
    const int kProcs = 4, kCount = 4000;
    const size_t kLength = 500;   // near the 511-character limit
    std::string log = qbt::scratch_dir() + "/multi.log";
    // Lines left by an earlier run would upset the count below.
    unlink(log.c_str());
    std::vector<qbt::Process> procs;
    // All are started before the first is waited for, so that their writes overlap.
    for (int id = 0; id < kProcs; id++)
        procs.push_back(qbt::spawn({kProbe, log, std::to_string(id), std::to_string(kCount), std::to_string(kLength)}));
    for (auto &p : procs) {
        qbt::ProcessResult r = qbt::finish(p, 120000);
        ASSERT_EQ(r.exit_code, 0) << r.err;
    }
    std::vector<std::string> lines = lines_of(log);
    ASSERT_EQ(lines.size(), size_t(kProcs * kCount));
    std::vector<int> next(kProcs, 0);
    size_t torn = 0;
    // `torn` goes up for every bad line, but only the first three are printed.
    for (const auto &line : lines)
        if (probe_of(line, kLength, next) < 0 && torn++ < 3) ADD_FAILURE() << "torn line: " << line.substr(0, 80);
    EXPECT_EQ(torn, 0u);
    for (int id = 0; id < kProcs; id++) EXPECT_EQ(next[id], kCount) << id;
}

// A message waits for whoever holds the log's first byte: the lock is really taken.
TEST(LogMulti, WriterWaitsForTheLock) {
    std::string log = qbt::scratch_dir() + "/locked.log";
    unlink(log.c_str());
    int fd = open(log.c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(qb_os_lock_range(fd, 0, 1, QB_OS_LOCK_EXCLUSIVE, 1), 1);
    qbt::Process p = qbt::spawn({kProbe, log, "1", "10", "40"});
    usleep(500 * 1000);
    // Opened at the end, so `tellg` gives the file's size.
    std::ifstream before(log, std::ios::binary | std::ios::ate);
    EXPECT_EQ(before.tellg(), 0) << "written while another process held the lock";
    ASSERT_EQ(qb_os_unlock_range(fd, 0, 1), 1);
    qbt::ProcessResult r = qbt::finish(p, 30000);
    close(fd);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // The probe runs as id 1, so slot 0 stays unused.
    std::vector<int> next(2, 0);
    std::vector<std::string> lines = lines_of(log);
    ASSERT_EQ(lines.size(), 10u);
    for (const auto &line : lines) EXPECT_EQ(probe_of(line, 40, next), 1) << line;
}

}  // namespace
