// Which scripts may be cached: the patterns of quillbramble.filter, and the shell-style
// matcher they use.
//
// The setting holds patterns separated by spaces; a leading '!' excludes what the rest
// of the pattern matches. An exclusion always wins, and with at least one inclusion a
// file must match one of them, so the order of the patterns never matters. The list is
// kept on the C heap because it outlives requests.
//
// The matcher follows the BSD C library's fnmatch: byte-wise, recursive on stars, with
// the six BSD flags so that it can serve more than the filter (which passes none).
#include "cache/filter.h"

#include <stdlib.h>
#include <string.h>

#include "settings.h"


static int fold(int c, int flags) {
    // tolower of the C locale only: a byte-wise matcher must not depend on the locale
    if ((flags & QB_FNM_CASEFOLD) && c >= 'A' && c <= 'Z') return c - 'A' + 'a';
    return c;
}

// A period that the pattern must match explicitly under QB_FNM_PERIOD: the first
// character of the string, or with QB_FNM_PATHNAME the first one after a slash.
static bool leading_period(const char *s, const char *start, int flags) {
    if (*s != '.' || !(flags & QB_FNM_PERIOD)) return false;
    return s == start || ((flags & QB_FNM_PATHNAME) && s[-1] == '/');
}

// One bracket expression, `p` just after the '['. Returns the pattern after the closing
// ']' when the byte `c` is a member (or, negated, is not), else null; a bracket that is
// not closed matches nothing at all.
static const char *match_bracket(const char *p, int c, int flags) {
    bool negate = *p == '!' || *p == '^';
    if (negate) p++;
    bool escapes = !(flags & QB_FNM_NOESCAPE);
    c = fold(c, flags);
    bool member = false;
    // The first ']' ends the set, even right after '[' or the negation: "[]" is empty.
    for (;;) {
        int lo = (unsigned char)*p++;
        if (lo == ']') break;
        if (lo == '\\' && escapes) lo = (unsigned char)*p++;
        if (lo == '\0') return nullptr;
        // "x-" before ']' or the end is no range: 'x' and '-' are plain members
        if (p[0] == '-' && p[1] != '\0' && p[1] != ']') {
            p++;
            int hi = (unsigned char)*p++;
            if (hi == '\\' && escapes) hi = (unsigned char)*p++;
            if (hi == '\0') return nullptr;
            if (fold(lo, flags) <= c && c <= fold(hi, flags)) member = true;
        } else if (fold(lo, flags) == c) {
            member = true;
        }
    }
    return member != negate ? p : nullptr;
}

// `start` is the beginning of the whole string, for the leading-period rule, which must
// hold in the recursive tries of a star as well.
static int match_from(const char *p, const char *s, const char *start, int flags) {
    for (;;) {
        int pc = (unsigned char)*p++;
        switch (pc) {
        case '\0':
            if ((flags & QB_FNM_LEADING_DIR) && *s == '/') return 0;
            return *s == '\0' ? 0 : 1;

        case '?':
            if (*s == '\0') return 1;
            if (*s == '/' && (flags & QB_FNM_PATHNAME)) return 1;
            if (leading_period(s, start, flags)) return 1;
            s++;
            continue;

        case '*': {
            while (*p == '*') p++;   // a run of stars is one star
            if (leading_period(s, start, flags)) return 1;
            if (*p == '\0') {
                // a final star takes the rest, but not across a slash under PATHNAME
                if (!(flags & QB_FNM_PATHNAME)) return 0;
                return (flags & QB_FNM_LEADING_DIR) || !strchr(s, '/') ? 0 : 1;
            }
            if (*p == '/' && (flags & QB_FNM_PATHNAME)) {
                // the star covers exactly the rest of this path component
                s = strchr(s, '/');
                if (!s) return 1;
                continue;
            }
            // Try the rest of the pattern at every position from here, the first success
            // winning; under PATHNAME the star stops at the next slash.
            for (; *s != '\0'; s++) {
                if (match_from(p, s, start, flags) == 0) return 0;
                if (*s == '/' && (flags & QB_FNM_PATHNAME)) return 1;
            }
            return 1;
        }

        case '[': {
            if (*s == '\0') return 1;
            if (*s == '/' && (flags & QB_FNM_PATHNAME)) return 1;
            if (leading_period(s, start, flags)) return 1;
            p = match_bracket(p, (unsigned char)*s, flags);
            if (!p) return 1;
            s++;
            continue;
        }

        case '\\':
            if (!(flags & QB_FNM_NOESCAPE)) {
                pc = (unsigned char)*p;
                if (pc == '\0') pc = '\\';   // a trailing backslash stands for itself
                else p++;
            }
            [[fallthrough]];
        default:
            if (fold(pc, flags) == fold((unsigned char)*s, flags)) {
                s++;
                continue;
            }
            // The string ended on a directory boundary of the pattern: a directory that
            // leads to what the pattern names ("/srv" for "/srv/*.php"), or the root.
            if ((flags & QB_FNM_PREFIX_DIRS) && *s == '\0' &&
                ((pc == '/' && s != start) || (s == start + 1 && *start == '/')))
                return 0;
            return 1;
        }
    }
}

int qb_fnmatch(const char *pattern, const char *string, int flags) {
    return match_from(pattern, string, string, flags);
}

int qb_filter_match(const qb_filter_node *list, const char *filename) {
    if (!list) return 1;
    bool have_inclusion = false, included = false;
    for (const qb_filter_node *n = list; n; n = n->next) {
        const char *pat = n->pattern;
        if (pat[0] == '!') {
            if (qb_fnmatch(pat + 1, filename, 0) == 0) return 0;
            continue;
        }
        have_inclusion = true;
        // no early exit: a later exclusion may still refuse the file
        if (!included && qb_fnmatch(pat, filename, 0) == 0) included = true;
    }
    return !have_inclusion || included;
}

void qb_filter_free(qb_filter_node *list) {
    while (list) {
        qb_filter_node *next = list->next;
        free(list->pattern);
        free(list);
        list = next;
    }
}

// Splits at spaces only (tabs belong to a pattern); runs of spaces are one separator.
// Each piece is pushed at the head, so the list is in the reverse order of the setting,
// which the matching does not mind. Null for an empty value, and also when the C heap
// is exhausted: then `failed` is set and nothing is kept.
static qb_filter_node *parse_list(const char *value, bool *failed) {
    *failed = false;
    if (!value || !value[0]) return nullptr;
    char *copy = strdup(value);
    if (!copy) {
        *failed = true;
        return nullptr;
    }
    qb_filter_node *list = nullptr;
    char *state = nullptr;
    for (char *piece = php_strtok_r(copy, " ", &state); piece; piece = php_strtok_r(nullptr, " ", &state)) {
        qb_filter_node *n = (qb_filter_node *)malloc(sizeof *n);
        char *pattern = strdup(piece);
        if (!n || !pattern) {
            free(n);
            free(pattern);
            qb_filter_free(list);
            free(copy);
            *failed = true;
            return nullptr;
        }
        n->pattern = pattern;
        n->next = list;
        list = n;
    }
    free(copy);
    return list;
}

qb_filter_node *qb_filter_parse(const char *value) {
    bool failed;
    return parse_list(value, &failed);
}

// The previous list is freed here rather than left to the end of the process: nothing
// else keeps a pointer to it (the compile hook reads qb_globals.filter afresh for each
// file and finishes with it before PHP can run a script that changes the setting; the
// build is single-threaded), and a setting changed per directory or per request would
// otherwise leak a list at every change and every restore at the end of a request.
ZEND_INI_MH(qb_filter_on_update) {
    bool failed;
    qb_filter_node *list = parse_list(new_value, &failed);
    // Out of C heap: keep the list we have rather than silently caching everything.
    if (failed) return SUCCESS;
    qb_filter_node *old = qb_globals.filter;
    qb_globals.filter = list;
    qb_filter_free(old);
    return SUCCESS;
}
