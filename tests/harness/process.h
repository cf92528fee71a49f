// Processes of their own for integration tests: each started with exec (never only a
// fork of the test), as Windows starts FastCGI workers, with output collected.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace qbt {

struct ProcessResult {
    int exit_code = -1;     // exit status, or -1 when ended by a signal
    int signal = 0;         // the signal that ended it, or 0
    bool timed_out = false;
    std::string out, err;
};

struct Process {
    pid_t pid = -1;
    int out_fd = -1, err_fd = -1;
};

// Starts `argv` with `env` added to the test's environment.
Process spawn(const std::vector<std::string> &argv, const std::vector<std::string> &env = {});
// Waits for it (killing it with SIGKILL after `timeout_ms`) and collects its output.
ProcessResult finish(Process &p, int timeout_ms = 30000);
ProcessResult run(const std::vector<std::string> &argv, const std::vector<std::string> &env = {},
                  int timeout_ms = 30000);
// Reads from the process's stdout until `needle` appears or the time runs out.
bool read_until(Process &p, const std::string &needle, std::string &seen, int timeout_ms);

// php-cgi of the engine we built.
std::string php_cgi();
std::string php_cli();

// Writes a php.ini into a fresh directory under the scratch directory and returns its
// path. `load` adds the extension: "module", "zend", "both" or "".
std::string write_ini(const std::string &text, const std::string &load = "module");

// One request through php-cgi in CGI mode (-q).
ProcessResult cgi_run(const std::string &ini, const std::string &script,
                      const std::vector<std::string> &env = {}, int timeout_ms = 30000);

// A FastCGI worker: php-cgi -b on loopback, one process that serves requests itself.
struct FcgiWorker {
    Process proc;
    int port = 0;
    bool start(const std::string &ini, int port = 0);   // 0: pick a free port
    // The same with another command line before "-b 127.0.0.1:port" (wine and the Windows
    // php-cgi.exe, say), `env` added to its environment, ready within `timeout_ms`.
    bool start_command(const std::vector<std::string> &command, int port = 0,
                       const std::vector<std::string> &env = {}, int timeout_ms = 4000);
    // Sends one request for `script` and returns its stdout (headers included) and stderr.
    bool request(const std::string &script, std::string &out, std::string &err,
                 const std::string &query = "");
    // stdout without the header block
    std::string get(const std::string &script, const std::string &query = "");
    ProcessResult stop();                                // SIGTERM, then collect
    void kill9();
};

int free_port();

}  // namespace qbt
