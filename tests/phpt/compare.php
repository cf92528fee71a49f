<?php
// PHP's own test suites run through php-cgi with the extension, compared with the same
// suites run through php-cgi without it: every test must end the same way (PASS, FAIL,
// SKIP, ...) in every mode, but for the few listed in expected-differences.txt.
//
// The modes, one run of PHP's run-tests.php each, all over one copy of the suites (so that
// every test file has the same path, the key it is cached under, in every run):
//
//   none   no extension: what PHP itself makes of the tests;
//   cold   the extension, an empty cache: every test is compiled, stored in the shared
//          segment and written to the disk cache;
//   warm   the same again, while the segment of the cold run is still there: every test
//          is served from the segment, from an image that an earlier process stored;
//   disk   the same again once no process holds the segment any more: every test
//          process makes a new segment and is served from the disk cache.
//
// Every test runs in a php-cgi process of its own (run-tests.php starts one per test), so
// a segment outlives one test only while some process holds it: a FastCGI worker of the
// same SAPI is started before the cold run and stopped after the warm run for that. The
// debug logs tell whether the warm and disk runs were served from the cache: every test
// file that the cold run stored must be a hit in both.
//
// Usage: php -n compare.php --php-cgi=... --php-cli=... --extension=... --source=...
//            --work=... [--dirs=Zend/tests,tests/lang] [--expected=file] [--left-out=file]
//            [--optimizer=0|1] [--jobs=N] [--wine=path-of-wine] [--server=command]
//
// --left-out: tests not run at all (left-out.txt: those that need hosts beyond this
// machine), by path below PHP's source tree or by a shell pattern.
//
// --server: a server the suites talk to (mysql-server: a throw-away MariaDB), set up before
// the runs with `command start WORK/server PID JOBS`, its data made anew before each with
// `command reset WORK/server JOBS` and ended with `command stop WORK/server` after them,
// whatever ends this run; what `start` prints, NAME=VALUE lines, is
// added to the environment of every test, "{job}" in a value made the number of the run of
// run-tests.php side by side, JOBS for those of the tests alone (so that each has a
// database of its own, and the tests alone one that no other test has left its tables
// in); exit 77 of `start`: this run is skipped. A run with a server in which no test passed without the extension
// is a failure: the tests did not reach the server.
//
// --jobs=N deals the tests out to N runs of run-tests.php side by side in every mode (all
// of a mode's processes then share its segment, as a server's workers do); the few tests
// that hold a time limit against the clock run after them, alone. --wine: the
// php-cgi is a Windows php-cgi.exe and the extension a DLL, run under wine in the prefix
// of WINEPREFIX; run-tests.php itself stays the Linux php-cli, so the paths handed to PHP
// are made Windows paths (php-cgi-wrapper) and those in the debug logs are read back.

$opt = getopt('', array('php-cgi:', 'php-cli:', 'extension:', 'source:', 'work:', 'dirs:', 'expected:',
                        'left-out:', 'optimizer:', 'jobs:', 'wine:', 'server:'));
foreach (array('php-cgi', 'php-cli', 'extension', 'source', 'work') as $k) {
    if (empty($opt[$k])) {
        fwrite(STDERR, "missing --$k\n");
        exit(2);
    }
}
if (isset($opt['wine']) && (!is_file($opt['wine']) || !is_file($opt['php-cgi']) || !is_file($opt['extension']))) {
    // Asked for (QB_WINDOWS_TESTS=1), a missing piece is a failure, not a skip.
    $required = getenv('QB_WINDOWS_TESTS') === '1';
    echo "PHP's suites under wine " . ($required ? 'cannot run' : 'skipped') .
         ": wine, the Windows php-cgi.exe or the DLL is missing\n";
    exit($required ? 1 : 77);
}
$dirs = isset($opt['dirs']) ? explode(',', $opt['dirs']) : array('Zend/tests', 'tests/lang');
$work = rtrim($opt['work'], '/');
$expected = isset($opt['expected']) ? read_expected($opt['expected']) : array();
$left_out = isset($opt['left-out']) ? read_expected($opt['left-out']) : array();
$wrapper = __DIR__ . '/php-cgi-wrapper';
$jobs = isset($opt['jobs']) ? max(1, (int)$opt['jobs']) : 1;
$wine = isset($opt['wine']) ? $opt['wine'] : '';
// A path as the PHP under test sees it.
function native($path) {
    global $wine;
    return $wine === '' ? $path : 'Z:' . str_replace('/', '\\', $path);
}

function read_expected($file) {
    $list = array();
    foreach (file($file, FILE_IGNORE_NEW_LINES) as $line) {
        $line = trim($line);
        if ($line === '' || $line[0] === '#') continue;
        $parts = preg_split('/\s+/', $line, 2);
        $list[$parts[0]] = isset($parts[1]) ? $parts[1] : '';
    }
    return $list;
}

function remove_tree($dir) {
    if (!is_dir($dir)) return;
    $it = new RecursiveIteratorIterator(new RecursiveDirectoryIterator($dir, FilesystemIterator::SKIP_DOTS),
                                        RecursiveIteratorIterator::CHILD_FIRST);
    foreach ($it as $f) $f->isDir() && !$f->isLink() ? rmdir($f->getPathname()) : unlink($f->getPathname());
    rmdir($dir);
}

function copy_tree($from, $to) {
    @mkdir($to, 0777, true);
    $it = new RecursiveIteratorIterator(new RecursiveDirectoryIterator($from, FilesystemIterator::SKIP_DOTS),
                                        RecursiveIteratorIterator::SELF_FIRST);
    foreach ($it as $f) {
        $target = $to . '/' . substr($f->getPathname(), strlen($from) + 1);
        if ($f->isDir()) @mkdir($target, 0777, true);
        else copy($f->getPathname(), $target);
    }
}

function write_ini($path, $lines) {
    file_put_contents($path, implode("\n", $lines) . "\n");
    return $path;
}

function free_port() {
    $s = stream_socket_server('tcp://127.0.0.1:0');
    $name = stream_socket_get_name($s, false);
    fclose($s);
    return (int)substr($name, strrpos($name, ':') + 1);
}

// One run of run-tests.php over the suite with php.ini `ini` (or `jobs` runs side by side,
// each over its share of the tests); the outcome of every test.
function run_suite($mode, $ini) {
    global $work, $jobs, $tests, $timed, $alone;
    $env = suite_env($mode, $ini);
    $started = microtime(true);
    // The tests that read the listing of their own directory must not see the files that
    // the tests beside them make and remove there, in those that call phpinfo() the
    // cache's memory figures must not move between two calls because a process beside
    // them stored a script, and those that set or read what a server holds for all its
    // clients must not meet the others there: they run after the others, one at a time. The tests that
    // measure time mostly sleep: they are dealt out evenly among the runs side by side
    // (one that a loaded machine made late is run again alone before it counts).
    $shared = array_values(array_diff($tests, $timed, $alone));
    $lists = array();
    for ($j = 0; $j < $jobs; $j++)
        $lists[] = array_slice($shared, $j * ceil(count($shared) / $jobs), ceil(count($shared) / $jobs));
    foreach (array_values($timed) as $i => $t) $lists[$i % $jobs][] = $t;
    $out = run_lists($mode, $lists, $env);
    if ($alone) $out .= run_lists("$mode-alone", array($alone), $env, $jobs);
    file_put_contents("$work/run-$mode.txt", $out);
    $results = outcomes($out);
    keep_failed($mode, $results);
    $retries = is_file("$work/retries-$mode.txt") ? count(file("$work/retries-$mode.txt")) : 0;
    printf("%-5s %4d tests in %5.1f s: %s%s\n", $mode, count($results), microtime(true) - $started,
           summary($results), $retries ? " ($retries processes killed by wine and run again)" : '');
    return $results;
}

// The output and diff that run-tests.php leaves beside a test that failed are removed when
// the next mode runs it: they are kept in failed-MODE/, so that a test that ends otherwise
// in one mode can be shown as it ended there.
function keep_failed($mode, $results) {
    global $work;
    foreach ($results as $test => $outcome) {
        if (in_array($outcome, array('PASS', 'SKIP', 'XFAIL'))) continue;
        $base = substr($test, 0, -strlen('.phpt'));
        foreach (array('out', 'diff') as $ext) {
            if (!is_file("$work/suite/$base.$ext")) continue;
            @mkdir(dirname("$work/failed-$mode/$base"), 0777, true);
            rename("$work/suite/$base.$ext", "$work/failed-$mode/$base.$ext");
        }
    }
}

// The first lines of the diff (or, with none, the output) of a test that failed in `mode`.
function show_failed($mode, $test) {
    global $work;
    $base = "$work/failed-$mode/" . substr($test, 0, -strlen('.phpt'));
    foreach (array('diff', 'out') as $ext) {
        if (!is_file("$base.$ext")) continue;
        $lines = array_slice(file("$base.$ext", FILE_IGNORE_NEW_LINES), 0, 12);
        echo "    $mode $ext: " . implode("\n    ", $lines) . "\n";
        return;
    }
}

// "PASS name [suite/file.phpt]"; a long name may take several lines, and the progress lines
// between the results end in a carriage return
function outcomes($out) {
    $results = array();
    preg_match_all('/(?:^|[\r\n])(PASS|FAIL|SKIP|XFAIL|BORK|LEAK|WARN|LEAK&FAIL) [^\r]*?\[suite\/([^\]\r]+\.phpt)\]/',
                   $out, $matches, PREG_SET_ORDER);
    foreach ($matches as $m) $results[$m[2]] = $m[1];
    return $results;
}

// A test that times itself run once more alone, without the extension and in `mode`: its
// two outcomes.
function run_again($test, $mode) {
    global $work, $jobs;
    $again = array();
    foreach (array('none', $mode) as $m) {
        $r = outcomes(run_lists("$m-again", array(array($test)), suite_env("$m-again", "$work/$m.ini"), $jobs));
        $again[$m] = isset($r[substr($test, strlen('suite/'))]) ? $r[substr($test, strlen('suite/'))] : 'MISSING';
    }
    return $again;
}

function suite_env($mode, $ini) {
    global $opt, $work, $wrapper, $wine, $server_env;
    $env = $server_env + array(
        'NO_INTERACTION' => '1',
        'TEST_PHP_EXECUTABLE' => $wrapper,
        'TEST_PHP_CGI_EXECUTABLE' => $wrapper,
        'QB_PHP_CGI' => $opt['php-cgi'],
        'QB_PHP_CLI' => $opt['php-cli'],
        'QB_PHPT_INI' => $ini,
        'PATH' => getenv('PATH'),
        'TMPDIR' => "$work/tmp",
    );
    if ($wine !== '') {
        $env['QB_WINE'] = $wine;
        $env['QB_WINE_RETRIES'] = "$work/retries-$mode.txt";
        // wine's prefix, and the X display that PHP's time limits need there
        foreach (array('WINEPREFIX', 'WINEARCH', 'WINEDEBUG', 'DISPLAY', 'XAUTHORITY', 'HOME') as $k)
            if (getenv($k) !== false) $env[$k] = getenv($k);
    }
    return $env;
}

// run-tests.php over each list of tests, all side by side; their output, one after another.
// "{job}" in a value of the environment is the number of the run side by side (0, 1, ...);
// the runs of the tests alone are number `first`, the count of the runs side by side.
function run_lists($name, $lists, $env, $first = 0) {
    global $opt, $work, $jobs;
    // every run finds the server as the first did
    if (isset($opt['server']))
        exec(escapeshellarg($opt['server']) . ' reset ' . escapeshellarg("$work/server") . " $jobs </dev/null");
    $runs = array();
    foreach ($lists as $j => $list) {
        file_put_contents("$work/tests-$name-$j.txt", implode("\n", $list) . "\n");
        $cmd = escapeshellarg($opt['php-cli']) . ' -n ' . escapeshellarg("$work/run-tests.php") .
               ' -r ' . escapeshellarg("$work/tests-$name-$j.txt") . ' 2>&1';
        $runs[] = proc_open($cmd, array(0 => array('file', '/dev/null', 'r'),
                                        1 => array('file', "$work/run-$name-$j.txt", 'w')),
                            $pipes, $work, str_replace('{job}', $first + $j, $env));
    }
    foreach ($runs as $p) proc_close($p);
    $out = '';
    foreach ($lists as $j => $list) $out .= file_get_contents("$work/run-$name-$j.txt");
    return $out;
}

// Whether the disk cache holds a file for the test's script (named by the MD5 of its path).
function has_cache_file($test) {
    global $work;
    $d = md5(native("$work/suite/" . substr($test, 0, -strlen('.phpt')) . '.php'));
    return is_file("$work/cache/$d[0]/$d[1]/quillbramble-$d");
}

function summary($results) {
    $counts = array_count_values($results);
    ksort($counts);
    $parts = array();
    foreach ($counts as $k => $n) $parts[] = "$n $k";
    return implode(', ', $parts);
}

// The test files that a debug log names with `event` ("cached", "hit"), relative to the
// suite.
function logged($log, $event) {
    global $work;
    $files = array();
    if (!is_file($log)) return $files;
    $prefix = native("$work/suite/");
    foreach (file($log, FILE_IGNORE_NEW_LINES) as $line) {
        if (!preg_match('/^QUILLBRAMBLE ' . preg_quote($event, '/') . ': "(.*)"$/', $line, $m)) continue;
        if (strncasecmp($m[1], $prefix, strlen($prefix)) != 0) continue;
        $name = str_replace('\\', '/', substr($m[1], strlen($prefix)));
        // the test's own file, not its --SKIPIF-- or --CLEAN-- sections
        if (preg_match('/\.(skip|clean)\.php$/', $name) || !preg_match('/\.php$/', $name)) continue;
        $files[substr($name, 0, -4) . '.phpt'] = true;
    }
    return $files;
}

// ---- set up -----------------------------------------------------------------------------

remove_tree($work);
mkdir("$work/cache", 0777, true);
mkdir("$work/tmp", 0777, true);
foreach ($dirs as $d) copy_tree($opt['source'] . '/' . $d, "$work/suite/$d");
copy($opt['source'] . '/run-tests.php', "$work/run-tests.php");
// every test, in a fixed order, as run-tests.php names it
$tests = array();
foreach ($dirs as $d) {
    $it = new RecursiveIteratorIterator(new RecursiveDirectoryIterator("$work/suite/$d", FilesystemIterator::SKIP_DOTS));
    foreach ($it as $f)
        if (substr($f->getFilename(), -5) === '.phpt') $tests[] = substr($f->getPathname(), strlen($work) + 1);
}
sort($tests);
$dropped = array();
foreach ($tests as $i => $t) {
    foreach ($left_out as $pattern => $why) {
        if (!fnmatch($pattern, substr($t, strlen('suite/')), FNM_PATHNAME)) continue;
        $dropped[$pattern] = isset($dropped[$pattern]) ? $dropped[$pattern] + 1 : 1;
        unset($tests[$i]);
        break;
    }
}
$tests = array_values($tests);
foreach ($dropped as $pattern => $n) echo "left out: $pattern ($n tests): {$left_out[$pattern]}\n";
$timed = $alone = array();
// Tests that set a server's global settings or read its counters of every connection
// (mysqli_stat(), the queries of all clients) would see those of the tests beside them,
// and those that compare the disk's free space before and after a write would see the
// files that the tests beside them write.
$server_wide = isset($opt['server']) ? 'SET\s+GLOBAL|mysqli?_stat\s*\(|->stat\b' : '$^';
foreach ($tests as $t) {
    $text = file_get_contents("$work/$t");
    if (preg_match('/phpinfo\(|(DirectoryIterator|FilesystemIterator|GlobIterator|scandir|opendir|glob)' .
                   '\s*\(\s*(dirname\(__FILE__\)|__DIR__)\s*\)|disk_(free|total)_space\s*\(|' . $server_wide . '/',
                   $text))
        $alone[] = $t;
    elseif (preg_match('/set_time_limit|max_execution_time|\b(u?sleep|time_nanosleep|time_sleep_until)\s*\(/', $text))
        // Tests that sleep (a class's __sleep() is no sleep) or hold a time limit. Under
        // wine a time limit runs on the clock, not on the processor time the process had:
        // those tests need a processor to themselves there.
        $wine === '' ? $timed[] = $t : $alone[] = $t;
}

// Under wine the tests run without a time limit, as in the command-line PHP they were
// written for, unless they set one themselves (--INI--, set_time_limit()): php-cgi's 30 s
// start Zend's timer thread, whose window costs every php-cgi.exe some 0.045 s of
// processor time there, a third of a test's without the extension.
$base_ini = $wine === '' ? array('cgi.force_redirect=0') : array('cgi.force_redirect=0', 'max_execution_time=0');
$plain = write_ini("$work/none.ini", $base_ini);
// The segment of the cold and warm runs (made by the worker that holds it) has room for
// every test of the suites at once: a full segment would send the cold run's later tests
// to the disk cache only. In the disk run every test process makes a segment of its own,
// for one test: a small one is quicker to make.
$cache_ini = function ($mode, $shm_size) use ($work, $opt, $base_ini) {
    return write_ini("$work/$mode.ini", array_merge($base_ini, array(
        'extension=' . native($opt['extension']),
        'quillbramble.cache_dir=' . native("$work/cache"),
        'quillbramble.log_file=' . native("$work/log-$mode"),
        'quillbramble.debug=1',
        "quillbramble.shm_size=$shm_size",
        'quillbramble.optimizer=' . (isset($opt['optimizer']) ? (int)$opt['optimizer'] : 1),
    )));
};

// ---- the runs ---------------------------------------------------------------------------

$server_env = array();
if (isset($opt['server'])) {
    $server = escapeshellarg($opt['server']);
    register_shutdown_function(function () use ($server, $work) {
        exec("$server stop " . escapeshellarg("$work/server") . ' </dev/null');
    });
    exec("$server start " . escapeshellarg("$work/server") . ' ' . getmypid() . " $jobs </dev/null", $lines, $rc);
    if ($rc != 0) {
        echo $rc == 77 ? "skipped: the server could not be had\n" : "the server did not start\n";
        exit($rc == 77 ? 77 : 1);
    }
    foreach ($lines as $line)
        if (preg_match('/^([A-Z][A-Z0-9_]*)=(.*)$/', $line, $m)) $server_env[$m[1]] = $m[2];
}

// Under wine, the wineserver and wine's services are started first, on /dev/null: the
// first wine process of a prefix starts them, and they keep the descriptors it had, so
// that were a test's PHP the first, run-tests.php would wait on its output for ever.
$wineserver = $wine !== '' ? dirname($wine) . '/wineserver' : '';
if ($wine !== '') {
    exec(escapeshellarg($wineserver) . ' -k >/dev/null 2>&1');
    exec(escapeshellarg($wineserver) . ' -p </dev/null >/dev/null 2>&1 && ' . escapeshellarg($wine) .
         ' wineboot </dev/null >/dev/null 2>&1', $ignored, $rc);
    if ($rc != 0) {
        fwrite(STDERR, "could not start wine in " . getenv('WINEPREFIX') . "\n");
        exit(1);
    }
}

$results = array();
$results['none'] = run_suite('none', $plain);

$port = free_port();
// `exec` makes the worker the process that proc_open started, so that it is the one
// ended afterwards.
$holder = proc_open('exec ' . ($wine !== '' ? escapeshellarg($wine) . ' ' : '') . escapeshellarg($opt['php-cgi']) .
                    ' -c ' . escapeshellarg(native($cache_ini('holder', 256))) . " -b 127.0.0.1:$port",
                    array(0 => array('file', '/dev/null', 'r'), 1 => array('file', '/dev/null', 'w'),
                          2 => array('file', "$work/holder.err", 'w')), $pipes);
// the worker has made the segment once it listens
for ($i = 0; $i < 500 && !@fsockopen('127.0.0.1', $port); $i++) usleep(10000);
$results['cold'] = run_suite('cold', $cache_ini('cold', 256));
$on_disk = array_filter(array_keys($results['none']), 'has_cache_file');
$results['warm'] = run_suite('warm', $cache_ini('warm', 256));
// A script that crashes PHP while it is served from the cache is dropped from it, its
// cache file too (docs/architecture.md): the tests of PHP's known crashes (XFAIL) whose
// file the warm run removed so.
$crashed = array_fill_keys(array_diff($on_disk, array_filter($on_disk, 'has_cache_file')), true);
proc_terminate($holder, 15);
for ($i = 0; $i < 500; $i++) {
    $s = proc_get_status($holder);
    if (!$s['running']) break;
    usleep(10000);
}
proc_close($holder);
$results['disk'] = run_suite('disk', $cache_ini('disk', 4));

// ---- comparison -------------------------------------------------------------------------

$failures = 0;
$seen_expected = array();
foreach (array('cold', 'warm', 'disk') as $mode) {
    $diff = array();
    foreach ($results['none'] as $test => $outcome) {
        $got = isset($results[$mode][$test]) ? $results[$mode][$test] : 'MISSING';
        if ($got === $outcome) continue;
        if (isset($expected[$test])) {
            $seen_expected[$test] = true;
            continue;
        }
        // A test against the clock that a loaded machine made late, or one that read its
        // directory, counts only if it differs again when run alone.
        if (in_array("suite/$test", $timed) || in_array("suite/$test", $alone)) {
            $again = run_again("suite/$test", $mode);
            if ($again['none'] === $again[$mode]) {
                echo "test run alone $test: $outcome without the extension, $got $mode; run again alone, " .
                     "$again[none] both ways\n";
                continue;
            }
        }
        $diff[$test] = "$test: $outcome without the extension, $got $mode";
    }
    foreach ($diff as $test => $d) {
        echo "DIFFERS $d\n";
        show_failed(isset($results[$mode][$test]) && $results[$mode][$test] === 'PASS' ? 'none' : $mode, $test);
    }
    $failures += count($diff);
}
foreach ($expected as $test => $why) {
    // a listed test of a directory this run leaves out is not looked for
    $in_run = false;
    foreach ($dirs as $d) $in_run = $in_run || strpos($test, rtrim($d, '/') . '/') === 0;
    if (!$in_run) continue;
    if (!isset($results['none'][$test])) {
        echo "LISTED BUT NOT RUN $test\n";
        $failures++;
    } elseif (!isset($seen_expected[$test])) {
        echo "LISTED BUT NO LONGER DIFFERENT $test ($why)\n";
        $failures++;
    } else {
        echo "expected difference $test: $why\n";
    }
}

// Every test file that the cold run stored must be served from the cache later, not
// compiled again. (A hit is logged once the script is declared: a test that stops with
// "Cannot redeclare" while its declarations are rebuilt is served but logs no hit.) A
// test that crashed PHP while served warm is compiled again from disk, since the crash
// took its cache file.
$stored = array_intersect_key(logged("$work/log-cold", 'cached'), $results['none']);
foreach (array_keys(array_intersect_key($stored, $crashed)) as $t)
    echo "crashed PHP while served warm, dropped from the cache with its cache file: $t\n";
$hits_of = array();
foreach (array('warm', 'disk') as $mode) {
    $log = "$work/log-$mode";
    $hits = $hits_of[$mode] = logged($log, 'hit');
    $compiled = logged($log, 'cached') + logged($log, 're-cached') + logged($log, "can't cache");
    $again = array_intersect_key($stored, $compiled);
    if ($mode === 'disk') $again = array_diff_key($again, $crashed);
    printf("%s: %d of the %d test files stored by the cold run logged a hit, %d were compiled again\n",
           $mode, count(array_intersect_key($stored, $hits)), count($stored), count($again));
    foreach (array_keys($again) as $t) echo "COMPILED AGAIN $mode $t\n";
    $failures += count($again);
}
// Every test script is fit for the cache: one the cache refused in any mode is a script
// a user would find served uncached.
foreach (array('cold', 'warm', 'disk') as $mode) {
    $refused = logged("$work/log-$mode", "can't cache");
    foreach (array_keys($refused) as $t) echo "CAN'T CACHE $mode $t\n";
    $failures += count($refused);
}
if (isset($opt['server']) && !in_array('PASS', $results['none'])) {
    echo "no test passed without the extension: the server was not reached\n";
    $failures++;
}
if (count($stored) == 0) {
    echo "the cold run stored nothing\n";
    $failures++;
}

// Per suite and mode: how its tests ended, and how many of its test scripts the warm and
// disk runs were served from the cache (a hit logged for the test's own file).
function suite_of($test) {
    global $dirs;
    $best = '';
    foreach ($dirs as $d) {
        $d = rtrim($d, '/');
        if (strpos($test, "$d/") === 0 && strlen($d) > strlen($best)) $best = $d;
    }
    return $best;
}
$table = array();
foreach ($results as $mode => $list)
    foreach ($list as $test => $outcome) {
        $row = &$table[suite_of($test)][$mode];
        if (!isset($row)) $row = array('tests' => 0, 'PASS' => 0, 'FAIL' => 0, 'SKIP' => 0, 'other' => 0, 'hits' => '');
        $row['tests']++;
        $row[isset($row[$outcome]) ? $outcome : 'other']++;
        if (isset($hits_of[$mode])) $row['hits'] = (int)$row['hits'] + (isset($hits_of[$mode][$test]) ? 1 : 0);
        unset($row);
    }
ksort($table);
printf("\n%-22s %-5s %6s %6s %6s %6s %6s %6s\n", 'suite', 'mode', 'tests', 'pass', 'fail', 'skip', 'other', 'hits');
foreach ($table as $suite => $modes)
    foreach (array('none', 'cold', 'warm', 'disk') as $mode)
        if (isset($modes[$mode]))
            vprintf("%-22s %-5s %6d %6d %6d %6d %6d %6s\n", array_merge(array($suite, $mode), array_values($modes[$mode])));
echo "\n";

if ($wine !== '') exec(escapeshellarg($wineserver) . ' -k >/dev/null 2>&1');

echo $failures ? "$failures problems\n" : "every mode ends every test as PHP does without the extension\n";
exit($failures ? 1 : 0);
