// The embed SAPI started with our own ini file and an output hook that collects what
// PHP writes, so that a test can compare it.
#include "engine.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

extern "C" {
#include "php_main.h"
#include "SAPI.h"
#include "php_embed.h"
}

namespace qbt {

static bool started = false;
static std::string output;
static bool bailed = false;
static std::string scratch;

static int capture_write(const char *str, uint len TSRMLS_DC) {
    output.append(str, len);
    return len;
}

static void capture_flush(void *) {}

static pid_t scratch_owner;

// The scratch directory goes with the process that made it (not with a forked child, and
// not when QB_KEEP_SCRATCH is set, for looking at what a failed test left).
static void remove_scratch() {
    if (scratch.empty() || getpid() != scratch_owner || getenv("QB_KEEP_SCRATCH")) return;
    std::error_code ec;
    std::filesystem::remove_all(scratch, ec);
}

std::string scratch_dir() {
    if (scratch.empty()) {
        char tmpl[] = "/tmp/qbtest.XXXXXX";
        if (!mkdtemp(tmpl)) abort();
        scratch = tmpl;
        scratch_owner = getpid();
        atexit(remove_scratch);
    }
    return scratch;
}

std::string read_file(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

size_t count_of(const std::string &text, const std::string &needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) n++;
    return n;
}

std::string scratch_file(const std::string &name, const std::string &text) {
    std::string path = scratch_dir() + "/" + name;
    std::ofstream f(path, std::ios::binary);
    f << text;
    return path;
}

bool engine_start(const EngineOptions &opts) {
    if (started) return true;
    std::string ini = opts.ini;
    std::string ext = QB_EXTENSION_PATH;
    if (opts.load == Load::module || opts.load == Load::both) ini += "\nextension=" + ext + "\n";
    if (opts.load == Load::zend_extension || opts.load == Load::both)
        ini += "\nzend_extension=" + ext + "\n";
    std::string dir = scratch_dir() + "/ini";
    mkdir(dir.c_str(), 0700);
    std::string path = dir + "/php.ini";
    {
        std::ofstream f(path);
        f << ini << "\n";
    }
    // The override must outlive the engine: PHP keeps the pointer.
    static std::string ini_path;
    ini_path = path;
    php_embed_module.php_ini_path_override = const_cast<char *>(ini_path.c_str());
    php_embed_module.ub_write = capture_write;
    php_embed_module.flush = capture_flush;
    static char arg0[] = "qbtest";
    static char *argv[] = {arg0, nullptr};
    if (php_embed_init(1, argv) == FAILURE) return false;
    started = true;
    atexit(engine_stop);
    return true;
}

void engine_stop() {
    if (!started) return;
    started = false;
    php_embed_shutdown();
}

void new_request() {
    php_request_shutdown(nullptr);
    php_request_startup();
    SG(headers_sent) = 1;
    SG(request_info).no_headers = 1;
}

bool last_run_bailed_out() { return bailed; }

std::string run_file(const std::string &path) {
    output.clear();
    bailed = false;
    zend_file_handle fh;
    memset(&fh, 0, sizeof fh);
    fh.type = ZEND_HANDLE_FILENAME;
    fh.filename = path.c_str();
    EG(exit_status) = 0;
    zend_first_try {
        php_execute_script(&fh);
    } zend_catch {
        bailed = true;
    } zend_end_try();
    // php_execute_script catches the bailout of a fatal error itself and leaves 255
    if (EG(exit_status) == 255) bailed = true;
    // After a fatal error the request is over; its shutdown flushes what was printed.
    if (bailed)
        new_request();
    else
        php_output_flush_all();
    return output;
}

std::string run_source(const std::string &source) {
    static int n = 0;
    return run_file(scratch_file("run" + std::to_string(++n) + ".php", source));
}

zend_op_array *compile_source(const std::string &source, const std::string &name) {
    static int n = 0;
    std::string path =
        scratch_file(name.empty() ? "compile" + std::to_string(++n) + ".php" : name, source);
    zend_op_array *op = nullptr;
    zval fn;
    ZVAL_STRINGL(&fn, path.c_str(), path.size(), 1);
    zend_try {
        op = compile_filename(ZEND_REQUIRE, &fn);
    } zend_catch {
        op = nullptr;
    } zend_end_try();
    zval_dtor(&fn);
    return op;
}

void free_op_array(zend_op_array *op) {
    if (!op) return;
    destroy_op_array(op);
    efree(op);
}

}  // namespace qbt
