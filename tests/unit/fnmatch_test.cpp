// The shell-style matcher under each of its flags, and the filter list built from
// quillbramble.filter: order, separators, exclusions.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cache/filter.h"
#include "quillbramble.h"

namespace {

struct FnmatchCase {
    const char *pattern, *name;
    int flags;
    bool match;
};

const int NOESC = QB_FNM_NOESCAPE, PATH = QB_FNM_PATHNAME, PERIOD = QB_FNM_PERIOD,
          LEAD = QB_FNM_LEADING_DIR, FOLD = QB_FNM_CASEFOLD, PREFIX = QB_FNM_PREFIX_DIRS;

const FnmatchCase kCases[] = {
    // plain characters: byte by byte, case-sensitive, both ends together
    {"/srv/a.php", "/srv/a.php", 0, true},
    {"abc", "abcd", 0, false},
    {"abcd", "abc", 0, false},
    {"*.PHP", "index.php", 0, false},
    {"", "", 0, true},
    {"", "a", 0, false},
    // stars: any run, slashes and leading periods included; runs of stars are one
    {"*.php", "/srv/a.php", 0, true},
    {"*.php", "/srv/c.inc", 0, false},
    {"*", "", 0, true},
    {"a*", "a/b/c", 0, true},
    {"**a", "xa", 0, true},
    {"a**", "a", 0, true},
    {"a***b", "ab", 0, true},
    {"*ab", "aab", 0, true},
    {"*a*b", "xaybzb", 0, true},
    {"*a*b", "xaybzc", 0, false},
    {"*/test/*", "/srv/test/b.php", 0, true},
    {"*", "/.x", 0, true},
    {".*", ".x", 0, true},
    // question mark: one character, never the end
    {"?", "a", 0, true},
    {"?", "", 0, false},
    {"??", "a", 0, false},
    {"a?c", "a/c", 0, true},
    // brackets
    {"[a-c]*.php", "b.php", 0, true},
    {"[!a-c]*.php", "b.php", 0, false},
    {"[!a-c]*.php", "d.php", 0, true},
    {"[^a-c]x", "dx", 0, true},
    {"[a-c]x", "ax", 0, true},            // both ends of a range belong to it
    {"[a-c]x", "cx", 0, true},
    {"[b-c]x", "ax", 0, false},
    {"[a-b]x", "cx", 0, false},
    {"[xa-cy]", "y", 0, true},            // members and ranges mixed
    {"[a-]x", "-x", 0, true},
    {"[a-]x", "ax", 0, true},
    {"[a-]x", "bx", 0, false},
    {"[z-a]", "m", 0, false},             // a reversed range holds nothing
    {"[a-c]", "", 0, false},              // a bracket is never the end
    {"[]a]", "]", 0, false},              // ']' right after '[' closes an empty set
    {"[]a]", "a]", 0, false},
    {"[!]a]", "xa]", 0, true},            // ... also after the negation
    {"[\\]]", "]", 0, true},              // a backslash takes the next one literally
    {"[a\\-c]", "-", 0, true},
    {"[a\\-c]", "b", 0, false},
    {"[\x80-\xff]", "\xe9", 0, true},     // ranges by byte value
    {"[a-c]", "\xe9", 0, false},
    {"[abc", "a", 0, false},              // never closed: matches nothing
    {"[abc", "[abc", 0, false},
    {"x[a-", "xa", 0, false},
    {"x[\\", "x\\", 0, false},
    // backslash outside brackets
    {"a\\*b", "a*b", 0, true},
    {"a\\*b", "axb", 0, false},
    {"a\\*b", "a\\xb", 0, false},
    {"a\\?", "a?", 0, true},
    {"ab\\", "ab\\", 0, true},            // a trailing backslash is itself
    {"ab\\", "ab", 0, false},

    // QB_FNM_NOESCAPE: the backslash is an ordinary character
    {"a\\*b", "a\\xb", NOESC, true},
    {"a\\*b", "a*b", NOESC, false},
    {"[\\]]", "\\]", NOESC, true},
    {"[\\]]", "]", NOESC, false},

    // QB_FNM_PATHNAME: only a slash in the pattern matches a slash
    {"*", "a/b", PATH, false},
    {"*/*", "a/b", PATH, true},
    {"*/b", "a/b", PATH, true},
    {"a/*", "a/b/c", PATH, false},
    {"a*b", "a/b", PATH, false},
    {"?", "/", PATH, false},
    {"[/]", "/", PATH, false},
    {"[!a]", "/", PATH, false},
    {"*.php", "/srv/a.php", PATH, false},
    {"/*/*.php", "/srv/a.php", PATH, true},

    // QB_FNM_PERIOD: a leading period only by an explicit period
    {"*", ".x", PERIOD, false},
    {"?x", ".x", PERIOD, false},
    {"[.]x", ".x", PERIOD, false},
    {".*", ".x", PERIOD, true},
    {"a*", "a.x", PERIOD, true},
    {"*/*", "a/.x", PERIOD, true},        // after a slash only with PATHNAME
    {"*/*", "a/.x", PERIOD | PATH, false},
    {"*/.*", "a/.x", PERIOD | PATH, true},
    {"*a/*", "ba/.c", PERIOD | PATH, false},   // also inside the tries of a star

    // QB_FNM_LEADING_DIR: a match up to a slash is enough
    {"/srv", "/srv/a.php", LEAD, true},
    {"/srv", "/srv", LEAD, true},
    {"/srv", "/srvx", LEAD, false},
    {"/srv", "/srv/a.php", 0, false},
    {"/srv/*", "/srv/a/b", PATH | LEAD, true},
    {"/srv/*", "/srv/a/b", PATH, false},

    // QB_FNM_CASEFOLD: letter case ignored, in brackets too
    {"*.PHP", "index.php", FOLD, true},
    {"ABC", "abd", FOLD, false},
    {"[A-C]x", "bx", FOLD, true},
    {"[A-C]x", "ax", FOLD, true},
    {"[a-c]x", "Cx", FOLD, true},
    {"[a-c]x", "Cx", 0, false},
    {"[a-c]X", "Bx", FOLD, true},
    {"[!A-C]x", "bX", FOLD, false},

    // QB_FNM_PREFIX_DIRS: a string that stops at a directory of the pattern matches
    {"/srv/www/a.php", "/srv/www", PREFIX, true},
    {"/srv/*/a.php", "/srv", PREFIX, true},
    {"/srv/www/a.php", "/", PREFIX, true},
    {"/srv/www/a.php", "/srv/ww", PREFIX, false},
    {"/srv/www/a.php", "/srv/www", 0, false},
    {"srv/a", "", PREFIX, false},
};

TEST(Fnmatch, Table) {
    for (const auto &c : kCases)
        EXPECT_EQ(qb_fnmatch(c.pattern, c.name, c.flags), c.match ? 0 : 1)
            << "'" << c.pattern << "' ~ '" << c.name << "' flags " << c.flags;
}

std::vector<std::string> patterns_of(const qb_filter_node *list) {
    std::vector<std::string> out;
    for (; list; list = list->next) out.push_back(list->pattern);
    return out;
}

struct ParseCase {
    const char *value;
    std::vector<std::string> list;   // head first
};

TEST(Filter, ParsesInReverseOrderAtSpacesOnly) {
    const ParseCase cases[] = {
        {"", {}},
        {"   ", {}},
        {"*.php", {"*.php"}},
        {"*.php !*/test/*", {"!*/test/*", "*.php"}},
        {"  *.php    *.inc  ", {"*.inc", "*.php"}},   // runs of spaces: one separator
        {"a  b", {"b", "a"}},                          // two spaces, two patterns
        {"*.php\t*.inc", {"*.php\t*.inc"}},            // a tab belongs to the pattern
    };
    for (const auto &c : cases) {
        qb_filter_node *list = qb_filter_parse(c.value);
        EXPECT_EQ(patterns_of(list), c.list) << "'" << c.value << "'";
        qb_filter_free(list);
    }
    EXPECT_EQ(qb_filter_parse(nullptr), nullptr);
}

struct MatchCase {
    const char *filter, *file;
    bool cached;
};

const MatchCase kMatches[] = {
    {"", "/srv/a.php", true},
    {"", "anything", true},
    {"*.php !*/test/*", "/srv/a.php", true},
    {"*.php !*/test/*", "/srv/test/b.php", false},
    {"*.php !*/test/*", "/srv/c.inc", false},
    {"!*.inc", "/srv/c.inc", false},
    {"!*.inc", "/srv/a.php", true},
    {"!*.inc", "c.txt", true},
    // exclusion wins, whichever comes first
    {"!/srv/a.php *.php", "/srv/a.php", false},
    {"*.php !/srv/a.php", "/srv/a.php", false},
    {"*.php !/srv/a.php", "/srv/b.php", true},
    // only exclusions: everything they do not match
    {"!*.inc !*/test/*", "/srv/a.php", true},
    {"!*.inc !*/test/*", "/srv/x.txt", true},
    {"!*.inc !*/test/*", "/srv/test/a.php", false},
    {"!*.inc !*/test/*", "/srv/c.inc", false},
    // with inclusions a file must match one of them
    {"*.inc /srv/*.php", "/srv/a.php", true},
    {"*.inc /srv/*.php", "/var/a.php", false},
    {"*.PHP", "index.php", false},
    // the name as given: relative and absolute differ
    {"/srv/*", "a.php", false},
    {"/srv/*", "/srv/a.php", true},
};

TEST(Filter, ExclusionWinsAndInclusionIsNeeded) {
    for (const auto &c : kMatches) {
        qb_filter_node *list = qb_filter_parse(c.filter);
        EXPECT_EQ(qb_filter_match(list, c.file), c.cached ? 1 : 0) << "'" << c.filter << "' ? " << c.file;
        qb_filter_free(list);
    }
}

// The setting's handler keeps exactly the latest list in qb_globals.filter.
TEST(Filter, ChangeHandlerReplacesTheList) {
    auto set = [](const char *value) {
        return qb_filter_on_update(nullptr, const_cast<char *>(value), strlen(value), nullptr, nullptr,
                                   nullptr, ZEND_INI_STAGE_RUNTIME);
    };
    EXPECT_EQ(set("*.php !*/test/*"), SUCCESS);
    EXPECT_EQ(patterns_of(qb_globals.filter), (std::vector<std::string>{"!*/test/*", "*.php"}));
    EXPECT_EQ(qb_filter_match(qb_globals.filter, "/srv/test/b.php"), 0);
    EXPECT_EQ(set("!*.inc"), SUCCESS);
    EXPECT_EQ(patterns_of(qb_globals.filter), (std::vector<std::string>{"!*.inc"}));
    EXPECT_EQ(qb_filter_match(qb_globals.filter, "/srv/test/b.php"), 1);
    EXPECT_EQ(set(""), SUCCESS);
    EXPECT_EQ(qb_globals.filter, nullptr);
    EXPECT_EQ(qb_filter_match(qb_globals.filter, "/srv/c.inc"), 1);
}

}  // namespace
