// The embedded engine inside a test binary: started once per binary with an ini of the
// test's choosing, compiling and running PHP source with PHP's own compiler.
#pragma once

#include <string>

extern "C" {
#include "php.h"
#include "zend_compile.h"
}

namespace qbt {

enum class Load { none, module, zend_extension, both };

struct EngineOptions {
    std::string ini;            // php.ini text
    Load load = Load::none;     // how quillbramble.so is loaded
};

// Starts the engine once per process; later calls must pass the same options (a test
// binary runs under one configuration). Returns false if PHP failed to start.
bool engine_start(const EngineOptions &opts = {});
void engine_stop();

// Ends the current request and starts a new one.
void new_request();

// Runs a whole script file (as `php file.php` would) or PHP source (with its open tag),
// written to a temporary file first so that it goes through zend_compile_file. Returns
// what the script printed; a fatal error is part of the output as PHP prints it.
std::string run_file(const std::string &path);
std::string run_source(const std::string &source);

// Output and the bailout flag of the last run.
bool last_run_bailed_out();

// Compiles PHP source (with its open tag) as a file and hands over the main op_array;
// free it with free_op_array. Null when it does not compile.
zend_op_array *compile_source(const std::string &source, const std::string &name = "");
void free_op_array(zend_op_array *op);

// A file under the test's scratch directory, written with `text`.
std::string scratch_file(const std::string &name, const std::string &text);
std::string scratch_dir();

// A whole file's bytes ("" when it cannot be read), and how often `needle` occurs in `text`
// (overlapping occurrences counted).
std::string read_file(const std::string &path);
size_t count_of(const std::string &text, const std::string &needle);

}  // namespace qbt
