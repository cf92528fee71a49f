// Starting php-cgi and helper programs as real processes, and a small FastCGI client to
// talk to php-cgi -b over loopback.
#include "process.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "engine.h"

// Children are launched with posix_spawn, their output is collected through two pipes, and php-cgi
// is driven over FastCGI. spawn hands back a Process with the pid and the read ends; finish
// alternates drain and waitpid until the child is reaped, then resets the pid to -1. An FcgiWorker
// keeps one such Process and a port: start_command must succeed before request or get can reach
// the worker, and each request opens its own connection. stop and kill9 both end in finish, which
// also accepts a Process that never started or is already finished.
extern char **environ;

namespace qbt {

static long long now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// argv must not be empty, and argv[0] must be a path, since posix_spawn does not search PATH. On
// failure the pid stays -1, which finish reports as an error.
Process spawn(const std::vector<std::string> &argv, const std::vector<std::string> &env) {
    Process p;
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return p;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The copies made by dup2 on 1 and 2 do not inherit O_CLOEXEC, so they survive the exec while
    // the original pipe descriptors close in the child.
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    std::vector<char *> args, envp;
    for (auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    for (char **e = environ; *e; e++) envp.push_back(*e);
    for (auto &e : env) envp.push_back(const_cast<char *>(e.c_str()));
    envp.push_back(nullptr);
    pid_t pid;
    int rc = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    // The parent must give up its write ends, or the pipes would never reach end of file and the
    // last loop of finish would not end.
    close(out[1]);
    close(err[1]);
    if (rc != 0) {
        close(out[0]);
        close(err[0]);
        return p;
    }
    p.pid = pid;
    p.out_fd = out[0];
    p.err_fd = err[0];
    return p;
}

// Drains whatever the pipes hold now, waiting at most `wait_ms` for something to come.
static void drain(Process &p, std::string &out, std::string &err, int wait_ms) {
    pollfd fds[2] = {{p.out_fd, POLLIN, 0}, {p.err_fd, POLLIN, 0}};
    if (poll(fds, 2, wait_ms) <= 0) return;
    char buf[65536];
    for (int i = 0; i < 2; i++) {
        // A pipe whose writers are gone may report POLLHUP alone; the read that then returns 0 is
        // what closes the descriptor and marks it -1.
        if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
        ssize_t n = read(fds[i].fd, buf, sizeof buf);
        if (n > 0) (i == 0 ? out : err).append(buf, n);
        if (n == 0) {
            close(fds[i].fd);
            (i == 0 ? p.out_fd : p.err_fd) = -1;
        }
    }
}

// The pipes are drained while waiting, because a child that fills a pipe blocks in its write and
// would never exit.
ProcessResult finish(Process &p, int timeout_ms) {
    ProcessResult r;
    if (p.pid <= 0) {
        r.err = "could not start process";
        return r;
    }
    long long deadline = now_ms() + timeout_ms;
    int status = 0;
    bool reaped = false;
    while (!reaped) {
        if (p.out_fd >= 0 || p.err_fd >= 0) {
            // a closed pipe reads as -1 fd: poll ignores negative descriptors
            drain(p, r.out, r.err, 50);
        } else {
            // With both pipes closed there is nothing to poll, so this pause keeps the loop from
            // spinning.
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // WNOHANG returns 0 while the child runs, which lets the loop reach its deadline check.
        pid_t w = waitpid(p.pid, &status, WNOHANG);
        if (w == p.pid) reaped = true;
        if (!reaped && now_ms() > deadline) {
            r.timed_out = true;
            kill(p.pid, SIGKILL);
            waitpid(p.pid, &status, 0);
            reaped = true;
        }
    }
    while (p.out_fd >= 0 || p.err_fd >= 0) drain(p, r.out, r.err, 200);
    // A child that exits with 3 gives exit_code 3 and signal 0; one killed at the deadline gives
    // exit_code -1, signal 9 and timed_out.
    if (WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
    // A second finish on the same Process must not wait for this pid, which the system may have
    // given to another process.
    p.pid = -1;
    return r;
}

ProcessResult run(const std::vector<std::string> &argv, const std::vector<std::string> &env,
                  int timeout_ms) {
    Process p = spawn(argv, env);
    return finish(p, timeout_ms);
}

// `seen` is not cleared, so text already in it counts and a needle split over two reads is still
// found. What is read here, stderr included, no longer appears in the result of finish.
bool read_until(Process &p, const std::string &needle, std::string &seen, int timeout_ms) {
    long long deadline = now_ms() + timeout_ms;
    std::string err;
    while (seen.find(needle) == std::string::npos) {
        if (now_ms() > deadline || p.out_fd < 0) return false;
        drain(p, seen, err, 50);
    }
    return true;
}

std::string php_cgi() { return std::string(QB_PHP_DIR) + "/bin/php-cgi"; }
std::string php_cli() { return std::string(QB_PHP_DIR) + "/bin/php"; }

std::string write_ini(const std::string &text, const std::string &load) {
    static int n = 0;
    // The pid and the counter keep the directories apart, between processes as well as between
    // calls.
    std::string dir = scratch_dir() + "/ini" + std::to_string(getpid()) + "_" + std::to_string(++n);
    mkdir(dir.c_str(), 0700);
    std::string path = dir + "/php.ini";
    std::ofstream f(path);
    f << "cgi.force_redirect=0\nhtml_errors=0\ndisplay_errors=1\nerror_reporting=-1\n";
    // The caller's text follows the defaults, so that a setting repeated there wins.
    f << text << "\n";
    if (load == "module" || load == "both") f << "extension=" << QB_EXTENSION_PATH << "\n";
    if (load == "zend" || load == "both") f << "zend_extension=" << QB_EXTENSION_PATH << "\n";
    return path;
}

ProcessResult cgi_run(const std::string &ini, const std::string &script,
                      const std::vector<std::string> &env, int timeout_ms) {
    return run({php_cgi(), "-c", ini, "-q", script}, env, timeout_ms);
}

int free_port() {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is still 0 here, which makes the kernel choose one; getsockname reads it back.
    bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr *>(&a), &len);
    close(s);
    return ntohs(a.sin_port);
}

static int connect_loopback(int port) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(s);
        return -1;
    }
    return s;
}

bool FcgiWorker::start(const std::string &ini, int p) {
    // Without PHP_FCGI_CHILDREN php-cgi serves requests in this one process.
    return start_command({php_cgi(), "-c", ini}, p);
}

bool FcgiWorker::start_command(const std::vector<std::string> &command, int p,
                               const std::vector<std::string> &env, int timeout_ms) {
    port = p ? p : free_port();
    std::vector<std::string> argv = command;
    argv.push_back("-b");
    argv.push_back("127.0.0.1:" + std::to_string(port));
    proc = spawn(argv, env);
    if (proc.pid <= 0) return false;
    // Ready means that a connection is accepted; the probe closes without sending a record. On a
    // timeout the pid stays set, so stop can still end the worker.
    for (long long deadline = now_ms() + timeout_ms; now_ms() < deadline;) {
        int s = connect_loopback(port);
        if (s >= 0) {
            close(s);
            return true;
        }
        // A worker that exits early is reaped here, and its pid is cleared so that a later stop
        // does not signal it.
        if (waitpid(proc.pid, nullptr, WNOHANG) == proc.pid) {
            proc.pid = -1;
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// FastCGI records: version 1, type, request id 1, content and padding lengths.
static void fcgi_record(std::string &buf, int type, const std::string &content) {
    // The length goes high byte first, 300 becoming 1 and 44, so content must stay below 65536
    // bytes.
    unsigned char h[8] = {1, (unsigned char)type, 0, 1, (unsigned char)(content.size() >> 8),
                          (unsigned char)(content.size() & 0xff), 0, 0};
    buf.append(reinterpret_cast<char *>(h), 8);
    buf += content;
}

// Lengths below 128 take one byte. Longer ones take four, high byte first with the top bit set:
// 300 becomes 0x80, 0, 1, 0x2c.
static void fcgi_length(std::string &out, size_t n) {
    if (n < 128) {
        out += char(n);
    } else {
        out += char(0x80 | (n >> 24));
        out += char((n >> 16) & 0xff);
        out += char((n >> 8) & 0xff);
        out += char(n & 0xff);
    }
}

// A socket may deliver fewer bytes than asked for. End of stream, an error or the receive timeout
// gives false; n of 0 succeeds at once, as an empty body needs.
static bool read_full(int s, void *buf, size_t n) {
    char *p = static_cast<char *>(buf);
    while (n) {
        ssize_t r = read(s, p, n);
        if (r <= 0) return false;
        p += r;
        n -= r;
    }
    return true;
}

bool FcgiWorker::request(const std::string &script, std::string &out, std::string &err,
                         const std::string &query) {
    out.clear();
    err.clear();
    int s = connect_loopback(port);
    if (s < 0) return false;
    timeval tv{60, 0};
    // The limit of 60 seconds applies to each read, not to the whole request.
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string req;
    // The explicit length keeps the zero bytes, the first of which would otherwise end the string.
    fcgi_record(req, 1, std::string("\0\1\0\0\0\0\0\0", 8));   // BEGIN_REQUEST, responder
    std::string params;
    auto add = [&](const std::string &k, const std::string &v) {
        fcgi_length(params, k.size());
        fcgi_length(params, v.size());
        params += k;
        params += v;
    };
    add("SCRIPT_FILENAME", script);
    add("SCRIPT_NAME", script);
    add("REQUEST_URI", script + (query.empty() ? "" : "?" + query));
    add("QUERY_STRING", query);
    add("REQUEST_METHOD", "GET");
    add("SERVER_PROTOCOL", "HTTP/1.1");
    add("GATEWAY_INTERFACE", "CGI/1.1");
    add("SERVER_NAME", "localhost");
    add("REDIRECT_STATUS", "200");
    fcgi_record(req, 4, params);
    // An empty record ends a stream: this one the parameters, the next one stdin, so the request
    // has no body.
    fcgi_record(req, 4, "");
    fcgi_record(req, 5, "");
    if (write(s, req.data(), req.size()) != (ssize_t)req.size()) {
        close(s);
        return false;
    }
    bool ended = false;
    for (;;) {
        unsigned char h[8];
        if (!read_full(s, h, 8)) break;
        size_t len = (h[4] << 8) | h[5], pad = h[6];
        // The padding is read along with the content so that the next read starts on a header,
        // then cut off.
        std::string body(len + pad, '\0');
        if (!read_full(s, body.data(), body.size())) break;
        body.resize(len);
        // Output may come in several records of type 6 (stdout) or 7 (stderr). Only type 3, the
        // end of the request, makes the result true; if the connection drops earlier, `out` may
        // hold a partial reply.
        if (h[1] == 6) out += body;
        if (h[1] == 7) err += body;
        if (h[1] == 3) {
            ended = true;
            break;
        }
    }
    close(s);
    return ended;
}

std::string FcgiWorker::get(const std::string &script, const std::string &query) {
    std::string out, err;
    // A failed request yields a text that a test's comparison will show, not an empty page.
    if (!request(script, out, err, query)) return "<no response>";
    size_t at = out.find("\r\n\r\n");
    return at == std::string::npos ? out : out.substr(at + 4);
}

ProcessResult FcgiWorker::stop() {
    // The check matters: kill with pid -1 would signal every process the test is allowed to
    // signal. A worker that ignores SIGTERM gets SIGKILL from finish after ten seconds.
    if (proc.pid > 0) kill(proc.pid, SIGTERM);
    return finish(proc, 10000);
}

void FcgiWorker::kill9() {
    if (proc.pid > 0) kill(proc.pid, SIGKILL);
    // The result is dropped, but the killed process still has to be reaped and its pipes closed.
    finish(proc, 10000);
}

}  // namespace qbt
