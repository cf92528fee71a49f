// php-cgi is the engine we think it is: PHP 5.4.9, SAPI cgi-fcgi, 32-bit, not
// position-independent, serving CGI and FastCGI requests with the extension loaded.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "engine.h"
#include "process.h"

namespace {

TEST(PhpCgi, ReportsVersionSapiAndWordSize) {
    std::string ini = qbt::write_ini("", "");
    std::string script = qbt::scratch_file("v.php",
        "<?php echo PHP_VERSION, '|', PHP_SAPI, '|', PHP_INT_SIZE, '|', PHP_INT_MAX;");
    qbt::ProcessResult r = qbt::cgi_run(ini, script);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "5.4.9|cgi-fcgi|4|2147483647");
}

// A non-PIE program is an ELF executable of type ET_EXEC (2), 32-bit (class 1), i386 (3):
// the executor's handler addresses are then the same in every process.
TEST(PhpCgi, IsNotPositionIndependent) {
    std::ifstream f(qbt::php_cgi(), std::ios::binary);
    unsigned char h[20] = {};
    f.read(reinterpret_cast<char *>(h), sizeof h);
    ASSERT_EQ(std::memcmp(h, "\177ELF", 4), 0);
    EXPECT_EQ(h[4], 1) << "ELFCLASS32";
    EXPECT_EQ(h[16] | (h[17] << 8), 2) << "ET_EXEC, not ET_DYN";
    EXPECT_EQ(h[18] | (h[19] << 8), 3) << "EM_386";
}

TEST(PhpCgi, LoadsTheExtensionInCgiAndFastCgi) {
    std::string ini = qbt::write_ini("", "module");
    std::string script = qbt::scratch_file("loaded.php",
        "<?php var_dump(extension_loaded('Quillbramble')); echo getmypid();");
    qbt::ProcessResult r = qbt::cgi_run(ini, script);
    EXPECT_EQ(r.out.substr(0, 11), "bool(true)\n") << r.out << r.err;

    qbt::FcgiWorker w;
    ASSERT_TRUE(w.start(ini));
    // one process serves every request itself
    std::string first = w.get(script), second = w.get(script);
    EXPECT_EQ(first.substr(0, 11), "bool(true)\n") << first;
    EXPECT_EQ(first.substr(11), std::to_string(w.proc.pid));
    EXPECT_EQ(second, first);
    w.stop();
}

}  // namespace
