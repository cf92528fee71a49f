// The cache's own walk of PHP's realpath cache must find exactly the bucket PHP's look-up
// finds, for every name: the key is PHP's hash of the name's bytes (bytes above 127
// included, which a char widens by its sign), the chain is PHP's. Names are put in the
// cache by PHP's realpath() inside the embedded engine, then looked up both ways.
#include <gtest/gtest.h>

#if !defined(_WIN32)   // POSIX names and PHP's POSIX realpath cache

#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "engine.h"

extern "C" {
#include "tsrm_virtual_cwd.h"
}

void qb_find_realpath_limit();
realpath_cache_bucket *qb_realpath_find(const char *name, size_t n, time_t t);

namespace {

class RealpathWalk : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { ASSERT_TRUE(qbt::engine_start({"display_errors=1\n", qbt::Load::module})); }
};

TEST_F(RealpathWalk, FindsTheBucketPhpFinds) {
    qb_find_realpath_limit();
    const std::vector<std::string> names = {
        "a.php", "b", "longer-name-of-a-file-in-the-site-0123456789.php", "caf\xc3\xa9.php",
        "\xff\x80\x7f.php", "sp ace.php", "sub/inner.php", "sub/deeper/x.php",
    };
    std::filesystem::create_directories(qbt::scratch_dir() + "/rp/sub/deeper");
    std::string php = "<?php\n";
    for (const std::string &n : names) {
        std::string path = qbt::scratch_file("rp/" + n, "<?php\n");
        php += "echo realpath('" + path + "') === false ? 'missing' : 'found', \"\\n\";\n";
    }
    php += "echo realpath('" + qbt::scratch_dir() + "/rp/sub') === false ? 'missing' : 'found', \"\\n\";\n";
    std::string out = qbt::run_source(php);
    ASSERT_EQ(qbt::count_of(out, "found"), names.size() + 1) << out;

    time_t t = time(nullptr);
    std::vector<std::string> asked;
    for (const std::string &n : names) asked.push_back(qbt::scratch_dir() + "/rp/" + n);
    asked.push_back(qbt::scratch_dir() + "/rp/sub");
    asked.push_back(qbt::scratch_dir() + "/rp");
    const size_t cached = asked.size();
    // names PHP never resolved: neither finds anything
    asked.push_back(qbt::scratch_dir() + "/rp/none.php");
    asked.push_back(qbt::scratch_dir() + "/rp/caf\xc3\xa8.php");
    asked.push_back(qbt::scratch_dir() + "/rp/a.ph");
    for (size_t i = 0; i < asked.size(); i++) {
        const std::string &a = asked[i];
        SCOPED_TRACE(a);
        realpath_cache_bucket *php_found = realpath_cache_lookup(a.c_str(), (int)a.size(), t TSRMLS_CC);
        realpath_cache_bucket *ours = qb_realpath_find(a.c_str(), a.size(), t);
        EXPECT_EQ(ours, php_found);
        if (i < cached) EXPECT_NE(ours, nullptr);
        else EXPECT_EQ(ours, nullptr);
    }
}

}  // namespace

#endif
