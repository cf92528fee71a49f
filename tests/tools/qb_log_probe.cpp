// A process that writes numbered debug messages to a log file through the extension's
// debug log, for the tests of several processes sharing one log.
//
//   qb_log_probe <log file> <id> <count> <length>
//
// Message i of probe `id` is "<id> <i> " followed by filler up to `length` characters
// and a line break; the filler letter depends on id and i, so a torn line shows.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "log/log.h"
#include "quillbramble.h"

int main(int argc, char **argv) {
    if (argc != 5) {
        fprintf(stderr, "usage: %s <log file> <id> <count> <length>\n", argv[0]);
        return 2;
    }
    qb_globals.log_file = argv[1];
    int id = atoi(argv[2]), count = atoi(argv[3]);
    size_t length = size_t(atoi(argv[4]));
    debug = 1;
    qb_debug_open();
    std::string line;
    for (int i = 0; i < count; i++) {
        line = std::to_string(id) + " " + std::to_string(i) + " ";
        char filler = char('a' + (id * 7 + i) % 26);
        while (line.size() < length) line.push_back(filler);
        line.push_back('\n');
        qb_debug_printf("%s", line.c_str());
    }
    qb_debug_close();
    return 0;
}
