// One phase of the disk cache's benchmark (bench/disk/run), inside the embedded engine
// with the extension loaded:
//
//   disk_first_request compile CACHE_DIR FILE...   PHP's own compile of every file
//   disk_first_request store   CACHE_DIR FILE...   the cache's compile: optimize, store
//                                                  in the segment and on disk
//   disk_first_request disk    CACHE_DIR FILE...   a fresh segment: every file from disk
//                                                  (look-up, read, relocation, rebuild)
//
// Each phase is one request that hands every file to the compiler in turn; under
// callgrind (--collect-atstart=no) only that loop is counted, so the totals of two runs
// compare a compile with a first request from the disk cache file for file. A file that
// does not compile alone (a class whose parent another file declares) is compiled as it
// comes: PHP's delayed binding leaves it for the run, in every phase alike.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <valgrind/callgrind.h>

#include "engine.h"

extern "C" {
#include "php.h"
#include "zend_compile.h"
}

int main(int argc, char **argv) {
    if (argc < 4) {
        fprintf(stderr, "usage: disk_first_request compile|store|disk CACHE_DIR FILE...\n");
        return 2;
    }
    std::string phase = argv[1];
    std::string ini = "display_errors=1\nmemory_limit=1024M\nquillbramble.debug=0\n"
                      "quillbramble.cache_dir=" + std::string(argv[2]) + "\n";
    if (!qbt::engine_start({ini, qbt::Load::module})) {
        fprintf(stderr, "disk_first_request: the engine did not start\n");
        return 1;
    }
    // The first request of a process makes the hash directories; that is not the
    // files' cost.
    qbt::new_request();
    zend_op_array *(*compile)(zend_file_handle *, int) = phase == "compile" ? compile_file : zend_compile_file;

    std::vector<zend_op_array *> made;
    int failed = 0;
    CALLGRIND_TOGGLE_COLLECT;
    for (int i = 3; i < argc; i++) {
        zend_file_handle fh;
        memset(&fh, 0, sizeof fh);
        fh.type = ZEND_HANDLE_FILENAME;
        fh.filename = argv[i];
        zend_op_array *op = nullptr;
        zend_try {
            op = compile(&fh, ZEND_INCLUDE);
        } zend_end_try();
        zend_destroy_file_handle(&fh);
        if (op) made.push_back(op); else failed++;
    }
    CALLGRIND_TOGGLE_COLLECT;
    for (zend_op_array *op : made) {
        destroy_op_array(op);
        efree(op);
    }
    printf("%s: %zu files, %d failed\n", phase.c_str(), made.size(), failed);
    return 0;
}
