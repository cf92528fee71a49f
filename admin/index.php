<?php
// The cache's control panel: memory (a map of the segment, its blocks by size, the
// largest free one), the last hour (hit rate, lookups, memory), the cached scripts
// (filtered, sorted and paged here on the server, rolled up by directory, each with a
// Drop button), removed scripts, the settings in force, warnings when a typical script
// may no longer fit or the hit rate has fallen, and the clear, clean and purge buttons.
//
// Serve it under an administration path that the web server itself protects, and name
// this directory in quillbramble.allowed_admin_path: the extension refuses the listings
// and the maintenance functions to scripts anywhere else, and the page shows the refusal.
//
// The buttons act only on a POST that carries this session's token, so that another
// site cannot make a visitor's browser clear the cache. After an action the page
// redirects to itself (so that reloading does not repeat it) and shows what happened.
//
// ?view=json gives the same figures to programs (the soak test reads it), ?view=metrics
// the counters and gauges in the text format that Prometheus scrapes (docs/admin.md).
//
// The panel runs only as the page of its own request. Included by another script, which
// could buffer its output away and call its helpers, it declares its functions (PHP binds
// them before anything runs) but does nothing else, and says so; the extension refuses its
// functions to such a request in any case, as the request's main script lies elsewhere.
// The page is the request's script file, and nothing includes it: a script can rewrite
// $_SERVER, not the calls that led here (an auto_prepend_file has ended by now).

$qb_self = realpath(__FILE__);
$qb_page = isset($_SERVER['SCRIPT_FILENAME']) ? realpath($_SERVER['SCRIPT_FILENAME']) : false;
if ($qb_self === false || $qb_page !== $qb_self || debug_backtrace(DEBUG_BACKTRACE_IGNORE_ARGS)) {
    echo "Refused: the Quillbramble control panel runs only as the page itself, not included by another script.\n";
    return false;
}
unset($qb_self, $qb_page);

error_reporting(E_ALL);
ini_set('display_errors', '0');

header('Cache-Control: no-store');
header('X-Frame-Options: DENY');
header('X-Content-Type-Options: nosniff');
header("Content-Security-Policy: default-src 'none'; style-src 'unsafe-inline'; "
    . "img-src data:; form-action 'self'; frame-ancestors 'none'; base-uri 'none'");

session_name('QBADMIN');
session_start();

// ---- helpers ---------------------------------------------------------------------------

// Everything printed goes through here: file names and settings are outside input, and
// a name that is not valid UTF-8 must still print (ENT_SUBSTITUTE), not vanish.
function h($s) {
    return htmlspecialchars((string)$s, ENT_QUOTES | ENT_SUBSTITUTE, 'UTF-8');
}

function qb_token() {
    if (empty($_SESSION['qb_token']) || strlen($_SESSION['qb_token']) != 64) {
        $raw = '';
        $f = @fopen('/dev/urandom', 'rb');
        if ($f) {
            $raw = fread($f, 32);
            fclose($f);
        }
        if (strlen($raw) != 32) {   // no /dev/urandom (Windows): the best PHP 5.4 has
            $raw = '';
            for ($i = 0; $i < 8; $i++) {
                $raw .= pack('N', mt_rand()) . uniqid('', true);
            }
        }
        $_SESSION['qb_token'] = hash('sha256', $raw . session_id() . microtime());
    }
    return $_SESSION['qb_token'];
}

// Compares without stopping at the first difference, so that the time taken says
// nothing about how much of a guess was right.
function qb_same($a, $b) {
    if (!is_string($a) || !is_string($b) || strlen($a) != strlen($b)) {
        return false;
    }
    $d = 0;
    for ($i = 0; $i < strlen($a); $i++) {
        $d |= ord($a[$i]) ^ ord($b[$i]);
    }
    return $d === 0;
}

// Calls an administrative function and keeps the warnings it raises (a refusal is one)
// instead of letting them go to the log.
function qb_call($fn, $args = array()) {
    $warnings = array();
    if (!function_exists($fn)) {
        return array(null, array("$fn() does not exist: the extension is not loaded"));
    }
    set_error_handler(function ($no, $msg) use (&$warnings) {
        $warnings[] = $msg;
        return true;
    });
    $result = call_user_func_array($fn, $args);
    restore_error_handler();
    return array($result, $warnings);
}

function qb_bytes($n) {
    if ($n === null) return 'n/a';
    if ($n >= 1048576) return sprintf('%.1f MiB', $n / 1048576);
    if ($n >= 1024) return sprintf('%.1f KiB', $n / 1024);
    return $n . ' B';
}

function qb_age($seconds) {
    if ($seconds < 0) return 'in the future';
    if ($seconds < 120) return $seconds . ' s';
    if ($seconds < 7200) return floor($seconds / 60) . ' min';
    if ($seconds < 172800) return floor($seconds / 3600) . ' h';
    return floor($seconds / 86400) . ' d';
}

function qb_pct($x) {
    return $x === null ? 'n/a' : sprintf('%.1f%%', 100 * $x);
}

// The value at fraction $q of a sorted list (nearest rank), or null for an empty one.
function qb_quantile($sorted, $q) {
    $n = count($sorted);
    if ($n == 0) return null;
    return $sorted[max(0, min($n - 1, (int)ceil($q * $n) - 1))];
}

// A query string of the page with some parameters changed (null drops one).
function qb_query($params, $change) {
    foreach ($change as $k => $v) {
        if ($v === null) unset($params[$k]); else $params[$k] = $v;
    }
    return $params ? '?' . http_build_query($params) : '';
}

$self = strtok($_SERVER['REQUEST_URI'], '?');
$view = isset($_GET['view']) ? (string)$_GET['view'] : 'html';
$actions = array('clear' => 'quillbramble_clear', 'clean' => 'quillbramble_clean',
                 'purge' => 'quillbramble_purge', 'drop' => 'quillbramble_drop_script');

// ---- an action -------------------------------------------------------------------------

if ($_SERVER['REQUEST_METHOD'] === 'POST') {
    $action = isset($_POST['action']) ? (string)$_POST['action'] : '';
    $token = isset($_POST['token']) ? $_POST['token'] : '';
    $file = isset($_POST['file']) && is_string($_POST['file']) ? $_POST['file'] : null;
    $json = $view === 'json';
    if (!isset($actions[$action]) || !qb_same($token, qb_token()) || ($action === 'drop' && $file === null)) {
        header('HTTP/1.1 403 Forbidden');
        if ($json) {
            header('Content-Type: application/json');
            echo json_encode(array('done' => false, 'error' => 'bad action or token'));
        } else {
            header('Content-Type: text/html; charset=UTF-8');
            echo "<!DOCTYPE html>\n<title>Refused</title><p>Refused: the form has expired or came "
                . "from another site. <a href=\"" . h($self) . "\">Back to the panel</a></p>\n";
        }
        exit;
    }
    list($result, $warnings) = $action === 'drop' ? qb_call($actions[$action], array($file))
                                                  : qb_call($actions[$action]);
    $outcome = array('action' => $action, 'done' => !$warnings, 'warnings' => $warnings,
                     'time' => time());
    if ($action === 'drop') {
        $outcome['file'] = $file;
        // a script that was not (or no longer) cached is no failure, but it is said
        $outcome['dropped'] = $result === true;
    }
    if ($json) {
        header('Content-Type: application/json');
        echo json_encode($outcome);
        exit;
    }
    $_SESSION['qb_flash'] = $outcome;
    // back to the listing as it was (its sort, filter and page)
    $back = isset($_POST['back']) && is_string($_POST['back']) && preg_match('/^\?[^\r\n]*\z/', $_POST['back'])
        ? $_POST['back'] : '';
    header('Location: ' . $self . $back, true, 303);
    exit;
}

// ---- the figures -----------------------------------------------------------------------

$loaded = extension_loaded('Quillbramble');
$info = $cached = $removed = $history = $memory = null;
$refusals = array();
if ($loaded) {
    $warned = array();
    foreach (array('info' => 'quillbramble_info', 'cached' => 'quillbramble_cached_scripts',
                   'removed' => 'quillbramble_removed_scripts', 'history' => 'quillbramble_history',
                   'memory' => 'quillbramble_memory') as $var => $fn) {
        list($$var, $w) = qb_call($fn);
        $warned = array_merge($warned, $w);
    }
    $refusals = array_values(array_unique($warned));
}

$setting_keys = array('enable', 'optimizer', 'shm_size', 'shm_base', 'shm_ttl', 'shm_prune_period',
    'debug', 'log_file', 'check_mtime', 'save_comments', 'check_interval', 'shm_only', 'lock_timeout',
    'allowed_admin_path', 'cache_dir', 'filter');
$settings = array();
foreach ($setting_keys as $k) {
    $settings['quillbramble.' . $k] = ini_get('quillbramble.' . $k);
}

$now = time();
$total_hits = 0;
$total_reloads = 0;
$total_size = 0;
$sizes = array();
if (is_array($cached)) {
    foreach ($cached as $e) {
        $total_hits += $e['hits'];
        $total_reloads += $e['reloads'];
        $total_size += $e['size'];
        $sizes[] = $e['size'];
    }
}
sort($sizes);
$size_median = qb_quantile($sizes, 0.5);
$size_p90 = qb_quantile($sizes, 0.9);

// The hit rate since the segment was made, from the cache's own counters of lookups.
$lookups = is_array($history) ? $history['hits'] + $history['misses'] : 0;
$hit_rate = $lookups > 0 ? $history['hits'] / $lookups : null;

// The samples of the last hour as rates between neighbours: requests (lookups) per
// second and the share of them that hit. A clear of the table restarts nothing here:
// the counters run on; only a segment made anew does, and then the history is new too.
$samples = is_array($history) ? $history['samples'] : array();
$series = array('rate' => array(), 'requests' => array(), 'memory' => array());
$hour_from = $now - 3600;
$prev = null;
foreach ($samples as $s) {
    if ($s['time'] < $hour_from) { $prev = $s; continue; }
    $series['memory'][] = array($s['time'], $s['memoryUsed']);
    if ($prev !== null && $s['time'] > $prev['time']) {
        $dh = $s['hits'] - $prev['hits'];
        $dm = $s['misses'] - $prev['misses'];
        if ($dh >= 0 && $dm >= 0) {
            $series['requests'][] = array($s['time'], ($dh + $dm) / ($s['time'] - $prev['time']));
            if ($dh + $dm > 0) $series['rate'][] = array($s['time'], $dh / ($dh + $dm));
        }
    }
    $prev = $s;
}

// The hit rate between two sample times, or null without lookups between them.
function qb_window_rate($samples, $from) {
    $first = $last = null;
    foreach ($samples as $s) {
        if ($s['time'] < $from) continue;
        if ($first === null) $first = $s;
        $last = $s;
    }
    if ($first === null) return array(null, 0);
    $dh = $last['hits'] - $first['hits'];
    $n = $dh + $last['misses'] - $first['misses'];
    return array($n > 0 ? $dh / $n : null, $n);
}

// ---- warnings --------------------------------------------------------------------------

$warnings = array();
if (is_array($memory) && $size_p90 !== null && $memory['largestFree'] < $size_p90) {
    $warnings[] = array('memory', sprintf('The largest free block (%s) is smaller than the 90th '
        . 'percentile of the cached scripts (%s; median %s): a typical script may no longer fit. '
        . 'Clear the cache or give it more memory (quillbramble.shm_size).',
        qb_bytes($memory['largestFree']), qb_bytes($size_p90), qb_bytes($size_median)));
}
list($recent_rate, $recent_n) = qb_window_rate($samples, $now - 300);
list($hour_rate, $hour_n) = qb_window_rate($samples, $now - 3600);
if ($recent_rate !== null && $hour_rate !== null && $recent_n >= 20 && $recent_rate < $hour_rate - 0.1) {
    $warnings[] = array('hit-rate', sprintf('The hit rate has fallen: %s over the last five minutes '
        . 'against %s over the hour.', qb_pct($recent_rate), qb_pct($hour_rate)));
}

// ---- the listing: filter, sort, page (on the server) -------------------------------------

$sort_keys = array('path' => 'file', 'hits' => 'hits', 'size' => 'size', 'age' => 'ts');
$sort = isset($_GET['sort']) && isset($sort_keys[$_GET['sort']]) ? $_GET['sort'] : 'hits';
$order = isset($_GET['order']) && ($_GET['order'] === 'asc' || $_GET['order'] === 'desc')
    ? $_GET['order'] : ($sort === 'path' ? 'asc' : 'desc');
$filter = isset($_GET['filter']) && is_string($_GET['filter']) ? $_GET['filter'] : '';
$min_hits = isset($_GET['min_hits']) && ctype_digit((string)$_GET['min_hits']) ? (int)$_GET['min_hits'] : null;
$min_size = isset($_GET['min_size']) && ctype_digit((string)$_GET['min_size']) ? (int)$_GET['min_size'] : null;
$max_age = isset($_GET['max_age']) && ctype_digit((string)$_GET['max_age']) ? (int)$_GET['max_age'] : null;
$per = isset($_GET['per']) && ctype_digit((string)$_GET['per']) ? max(10, min(500, (int)$_GET['per'])) : 50;
$page_no = isset($_GET['page']) && ctype_digit((string)$_GET['page']) ? max(1, (int)$_GET['page']) : 1;

$listing = array();
if (is_array($cached)) {
    foreach ($cached as $e) {
        if ($filter !== '' && stripos($e['file'], $filter) === false) continue;
        if ($min_hits !== null && $e['hits'] < $min_hits) continue;
        if ($min_size !== null && $e['size'] < $min_size) continue;
        if ($max_age !== null && $now - $e['ts'] > $max_age) continue;
        $listing[] = $e;
    }
    $field = $sort_keys[$sort];
    // age sorts by the time stored: the oldest first is the largest age first
    $sign = ($order === 'asc') === ($sort !== 'age') ? 1 : -1;
    usort($listing, function ($a, $b) use ($field, $sign) {
        $c = $field === 'file' ? strcmp($a['file'], $b['file']) : ($a[$field] < $b[$field] ? -1 : ($a[$field] > $b[$field] ? 1 : 0));
        if ($c == 0) $c = strcmp($a['file'], $b['file']) * $sign;
        return $c * $sign;
    });
}
$matching = count($listing);
$pages = max(1, (int)ceil($matching / $per));
$page_no = min($page_no, $pages);
$shown = array_slice($listing, ($page_no - 1) * $per, $per);

// Per directory, over every matching script: how many, their hits and bytes.
$dirs = array();
foreach ($listing as $e) {
    $d = dirname($e['file']);
    if (!isset($dirs[$d])) $dirs[$d] = array('dir' => $d, 'scripts' => 0, 'hits' => 0, 'size' => 0);
    $dirs[$d]['scripts']++;
    $dirs[$d]['hits'] += $e['hits'];
    $dirs[$d]['size'] += $e['size'];
}
usort($dirs, function ($a, $b) { return $b['size'] - $a['size'] ?: strcmp($a['dir'], $b['dir']); });
$dirs_shown = array_slice($dirs, 0, 25);

$params = array();
foreach (array('sort', 'order', 'filter', 'min_hits', 'min_size', 'max_age', 'per', 'page') as $k) {
    if (isset($_GET[$k]) && is_string($_GET[$k]) && $_GET[$k] !== '') $params[$k] = $_GET[$k];
}

// ---- views for programs ----------------------------------------------------------------

if ($view === 'json') {
    header('Content-Type: application/json');
    echo json_encode(array(
        'loaded' => $loaded, 'info' => $info, 'token' => qb_token(),
        'refusals' => $refusals,
        'cached' => is_array($cached) ? count($cached) : null,
        'removed' => is_array($removed) ? count($removed) : null,
        'hits' => is_array($cached) ? $total_hits : null,
        'reloads' => is_array($cached) ? $total_reloads : null,
        'pid' => getmypid(), 'time' => $now,
        'history' => $history, 'memory' => $memory,
        'warnings' => array_map(function ($w) { return array('kind' => $w[0], 'message' => $w[1]); }, $warnings),
        'scripts' => isset($_GET['scripts']) && is_array($cached) ? $cached : null,
        'removed_scripts' => isset($_GET['scripts']) && is_array($removed) ? $removed : null,
        'listing' => isset($_GET['scripts']) ? array('matching' => $matching, 'page' => $page_no,
            'pages' => $pages, 'per' => $per, 'sort' => $sort, 'order' => $order, 'rows' => $shown,
            'directories' => $dirs) : null,
    ));
    exit;
}

if ($view === 'metrics') {
    header('Content-Type: text/plain; version=0.0.4; charset=utf-8');
    $m = array();
    $m[] = array('quillbramble_up', 'gauge', '1 when this page could read the cache\'s figures',
                 $info !== null && $history !== null ? 1 : 0);
    if ($info !== null) {
        $m[] = array('quillbramble_caching_enabled', 'gauge', 'caching on (setting and shared switch)', $info['cache'] ? 1 : 0);
        $m[] = array('quillbramble_optimizer_enabled', 'gauge', 'optimizer on (setting and shared switch)', $info['optimizer'] ? 1 : 0);
        $m[] = array('quillbramble_memory_size_bytes', 'gauge', 'bytes of the segment for scripts', $info['memorySize']);
        $m[] = array('quillbramble_memory_used_bytes', 'gauge', 'bytes of the segment in use', $info['memoryAllocated']);
        $m[] = array('quillbramble_memory_free_bytes', 'gauge', 'bytes of the segment free', $info['memoryAvailable']);
        $m[] = array('quillbramble_cached_scripts', 'gauge', 'scripts in the cache', $info['cachedScripts']);
        $m[] = array('quillbramble_removed_scripts', 'gauge', 'scripts removed but still run by a request', $info['removedScripts']);
    }
    if ($history !== null) {
        $m[] = array('quillbramble_hits_total', 'counter', 'lookups served from the cache', $history['hits']);
        $m[] = array('quillbramble_misses_total', 'counter', 'lookups that found no usable script', $history['misses']);
        $m[] = array('quillbramble_stores_total', 'counter', 'scripts stored into the cache', $history['stores']);
        $m[] = array('quillbramble_restarts_total', 'counter', 'clears of the whole cache', $history['restarts']);
        $m[] = array('quillbramble_start_time_seconds', 'gauge', 'when the segment was made (Unix time)', $history['created']);
    }
    if ($memory !== null) {
        $m[] = array('quillbramble_free_blocks', 'gauge', 'free blocks of the segment', $memory['freeBlocks']);
        $m[] = array('quillbramble_largest_free_block_bytes', 'gauge', 'bytes of the largest free block', $memory['largestFree']);
    }
    foreach ($m as $row) {
        list($name, $type, $help, $value) = $row;
        echo "# HELP $name $help\n# TYPE $name $type\n";
        echo $name, ' ', is_float($value) ? sprintf('%.0f', $value) : (int)$value, "\n";
    }
    exit;
}

$flash = isset($_SESSION['qb_flash']) ? $_SESSION['qb_flash'] : null;
unset($_SESSION['qb_flash']);

// ---- the pictures ----------------------------------------------------------------------

// A bar of the segment: the part in use and the part free, to scale.
function qb_memory_svg($info) {
    $w = 360;
    $used = $info['memoryAllocated'];
    $size = max(1, $info['memorySize']);
    // a sliver stays visible however small the part in use
    $uw = max($used > 0 ? 2 : 0, min($w, round($w * $used / $size)));
    $pct = sprintf('%.1f%%', 100 * $used / $size);
    return '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 380 64" width="380" height="64" role="img" '
        . 'aria-label="memory in use ' . h($pct) . '" id="memory-chart">'
        . '<title>memory in use: ' . h($pct) . '</title>'
        . '<rect x="10" y="10" width="' . $w . '" height="26" fill="#dfe8df" stroke="#444"/>'
        . '<rect x="10" y="10" width="' . $uw . '" height="26" fill="#3a7d44"/>'
        . '<text x="10" y="54" font-size="12">used ' . h(qb_bytes($used)) . ' (' . h($pct)
        . ') of ' . h(qb_bytes($size)) . '</text></svg>';
}

// A ring: the share of lookups served from the cache since the segment was made.
function qb_hit_rate_svg($rate, $hits, $misses) {
    $r = 34;
    $c = 2 * M_PI * $r;
    $label = $rate === null ? 'no lookups yet' : sprintf('%.1f%% hits', 100 * $rate);
    $arc = $rate === null ? 0 : $c * $rate;
    return '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 220 96" width="220" height="96" role="img" '
        . 'aria-label="hit rate ' . h($label) . '" id="hit-chart">'
        . '<title>hit rate: ' . h($label) . '</title>'
        . '<circle cx="48" cy="48" r="' . $r . '" fill="none" stroke="#e6d3c3" stroke-width="14"/>'
        . '<circle cx="48" cy="48" r="' . $r . '" fill="none" stroke="#b5562d" stroke-width="14" '
        . 'stroke-dasharray="' . sprintf('%.2f %.2f', $arc, $c) . '" transform="rotate(-90 48 48)"/>'
        . '<text x="100" y="40" font-size="13">' . h($label) . '</text>'
        . '<text x="100" y="60" font-size="11">' . h($hits) . ' hits, ' . h($misses)
        . ' misses</text></svg>';
}

// A line over the last hour: $points are (time, value); the value axis runs from 0 to
// $top (at least the largest value). Each point is also a circle with its value as a
// title, so that a point can be read off.
function qb_line_svg($id, $title, $points, $now, $top, $format, $colour) {
    $w = 600; $hgt = 150; $l = 56; $r = 10; $t = 22; $b = 22;
    foreach ($points as $p) $top = max($top, $p[1]);
    if ($top <= 0) $top = 1;
    $x = function ($time) use ($now, $w, $l, $r) { return $l + ($w - $l - $r) * (1 - ($now - $time) / 3600); };
    $y = function ($v) use ($top, $hgt, $t, $b) { return $t + ($hgt - $t - $b) * (1 - $v / $top); };
    $last = $points ? $format($points[count($points) - 1][1]) : 'no samples yet';
    $out = '<svg xmlns="http://www.w3.org/2000/svg" class="line" viewBox="0 0 ' . $w . ' ' . $hgt . '" role="img" id="'
        . h($id) . '" data-points="' . count($points) . '" aria-label="' . h($title . ': ' . $last) . '">'
        . '<title>' . h($title) . '</title>'
        . '<text x="' . $l . '" y="14" font-size="12" font-weight="bold">' . h($title) . '</text>'
        . '<text x="' . ($w - $r) . '" y="14" font-size="12" text-anchor="end">now: ' . h($last) . '</text>'
        . '<rect x="' . $l . '" y="' . $t . '" width="' . ($w - $l - $r) . '" height="' . ($hgt - $t - $b)
        . '" fill="#fafafa" stroke="#bbb"/>';
    foreach (array(0, 0.5, 1) as $f) {
        $out .= '<text x="' . ($l - 4) . '" y="' . sprintf('%.1f', $y($top * $f) + 4) . '" font-size="10" text-anchor="end">'
            . h($format($top * $f)) . '</text>';
    }
    foreach (array(60, 45, 30, 15, 0) as $min) {
        $out .= '<text x="' . sprintf('%.1f', $x($now - 60 * $min)) . '" y="' . ($hgt - 6) . '" font-size="10" text-anchor="middle">'
            . ($min ? '-' . $min . ' min' : 'now') . '</text>';
    }
    if ($points) {
        $coords = array();
        foreach ($points as $p) $coords[] = sprintf('%.1f,%.1f', $x($p[0]), $y($p[1]));
        $out .= '<polyline fill="none" stroke="' . $colour . '" stroke-width="1.5" points="' . implode(' ', $coords) . '"/>';
        if (count($points) <= 120) {
            foreach ($points as $i => $p) {
                $out .= '<circle cx="' . sprintf('%.1f', $x($p[0])) . '" cy="' . sprintf('%.1f', $y($p[1]))
                    . '" r="2" fill="' . $colour . '"><title>' . h(gmdate('H:i:s', $p[0]) . ' ' . $format($p[1]))
                    . '</title></circle>';
            }
        }
    }
    return $out . '</svg>';
}

// The segment as it lies: one cell per 128th of it, the darker the more of it in use.
function qb_map_svg($memory) {
    $cells = $memory['map'];
    $n = count($cells);
    $cols = 32;
    $rows = (int)ceil($n / $cols);
    $cw = 18; $ch = 18;
    $out = '<svg xmlns="http://www.w3.org/2000/svg" id="memory-map" viewBox="0 0 ' . ($cols * $cw) . ' ' . ($rows * $ch)
        . '" role="img" data-cells="' . $n . '" aria-label="map of the segment in ' . $n . ' cells of '
        . h(qb_bytes($memory['cellBytes'])) . '"><title>map of the segment: each cell '
        . h(qb_bytes($memory['cellBytes'])) . ', the darker the more in use</title>';
    foreach ($cells as $i => $used) {
        $share = $memory['cellBytes'] > 0 ? min(1, $used / $memory['cellBytes']) : 0;
        // from the free colour to the used one
        $rgb = array((int)round(0xdf + (0x3a - 0xdf) * $share), (int)round(0xe8 + (0x7d - 0xe8) * $share),
                     (int)round(0xdf + (0x44 - 0xdf) * $share));
        $out .= '<rect class="cell" x="' . (($i % $cols) * $cw) . '" y="' . ((int)floor($i / $cols) * $ch)
            . '" width="' . ($cw - 2) . '" height="' . ($ch - 2) . '" fill="' . sprintf('#%02x%02x%02x', $rgb[0], $rgb[1], $rgb[2])
            . '" data-used="' . (int)$used . '"><title>' . h(sprintf('cell %d: %s in use', $i, qb_pct($share)))
            . '</title></rect>';
    }
    return $out . '</svg>';
}

// Blocks by size class: bytes in use and free in each, as bars on a common scale.
function qb_classes_svg($classes) {
    $max = 1;
    foreach ($classes as $c) $max = max($max, $c['usedBytes'], $c['freeBytes']);
    $row = 16; $w = 600; $l = 80;
    $out = '<svg xmlns="http://www.w3.org/2000/svg" id="size-classes" viewBox="0 0 ' . $w . ' ' . (count($classes) * $row + 20)
        . '" role="img" aria-label="blocks by size class"><title>blocks by size class: in use (green), free (grey)</title>';
    foreach (array_values($classes) as $i => $c) {
        $y = $i * $row;
        $uw = max($c['usedBytes'] ? 1 : 0, ($w - $l - 10) * $c['usedBytes'] / $max);
        $fw = max($c['freeBytes'] ? 1 : 0, ($w - $l - 10) * $c['freeBytes'] / $max);
        $out .= '<text x="' . ($l - 6) . '" y="' . ($y + 11) . '" font-size="10" text-anchor="end">&#8805; '
            . h(qb_bytes($c['from'])) . '</text>'
            . '<rect x="' . $l . '" y="' . $y . '" width="' . sprintf('%.1f', $uw) . '" height="6" fill="#3a7d44"><title>'
            . h($c['usedBlocks'] . ' blocks in use, ' . qb_bytes($c['usedBytes'])) . '</title></rect>'
            . '<rect x="' . $l . '" y="' . ($y + 7) . '" width="' . sprintf('%.1f', $fw) . '" height="6" fill="#999"><title>'
            . h($c['freeBlocks'] . ' free blocks, ' . qb_bytes($c['freeBytes'])) . '</title></rect>';
    }
    return $out . '</svg>';
}

// A header of the listing that sorts by its column; a second click turns the order.
function qb_sort_link($params, $key, $label, $sort, $order) {
    $next = $sort === $key ? ($order === 'asc' ? 'desc' : 'asc') : ($key === 'path' ? 'asc' : 'desc');
    $mark = $sort === $key ? ($order === 'asc' ? ' &#9650;' : ' &#9660;') : '';
    return '<a class="sort" id="sort-' . h($key) . '" href="' . h(qb_query($params, array('sort' => $key, 'order' => $next, 'page' => null)))
        . '">' . h($label) . $mark . '</a>';
}

// ---- the page --------------------------------------------------------------------------

header('Content-Type: text/html; charset=UTF-8');
$token = qb_token();
$back = qb_query($params, array());
?>
<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="UTF-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Quillbramble control panel</title>
<style>
body { font: 14px/1.4 sans-serif; margin: 1.5em; color: #222; max-width: 1200px; }
h1 { font-size: 20px; } h2 { font-size: 16px; margin-top: 1.6em; }
table { border-collapse: collapse; } td, th { border: 1px solid #bbb; padding: 2px 8px; }
th { background: #eee; text-align: left; } td.n { text-align: right; }
td.file { word-break: break-all; }
.msg { padding: 6px 10px; margin: 8px 0; border: 1px solid; }
.ok { background: #e9f5e9; border-color: #3a7d44; } .refused, .warning { background: #fbeaea; border-color: #a33; }
form { display: inline; } button { margin-right: 8px; }
.charts svg { vertical-align: top; margin-right: 24px; max-width: 100%; height: auto; }
.history { display: flex; flex-wrap: wrap; gap: 12px; }
.history svg { flex: 1 1 420px; max-width: 600px; }
#memory-map, #size-classes { width: 100%; max-width: 600px; height: auto; display: block; }
.scroll { overflow-x: auto; }
.filters label { margin-right: 10px; white-space: nowrap; }
.filters input { width: 7em; } .filters input[name=filter] { width: 16em; }
.pager a, .pager span { margin-right: 8px; }
button.drop { font-size: 12px; margin: 0; }
@media (max-width: 640px) {
  body { margin: 0.6em; font-size: 13px; }
  .charts svg { display: block; margin: 0 0 8px 0; }
  .history svg { flex-basis: 100%; min-width: 0; }
  .filters label { display: block; margin: 4px 0; }
  .filters input, .filters input[name=filter] { width: 60%; }
  #cached td:nth-child(5), #cached th:nth-child(5), #cached td:nth-child(7), #cached th:nth-child(7) { display: none; }
  td, th { padding: 2px 4px; }
}
</style>
</head>
<body>
<h1>Quillbramble control panel</h1>
<?php if ($flash): ?>
<div id="outcome" class="msg <?php echo $flash['done'] ? 'ok' : 'refused'; ?>">
<?php if ($flash['done'] && $flash['action'] === 'drop'): ?>
drop: <?php echo $flash['dropped'] ? 'done' : 'not cached'; ?>: <?php echo h($flash['file']); ?>
<?php elseif ($flash['done']): ?>
<?php echo h($flash['action']); ?>: done.
<?php else: ?>
<?php echo h($flash['action']); ?> refused: <?php echo h(implode(' ', $flash['warnings'])); ?>
<?php endif; ?>
</div>
<?php endif; ?>
<?php if (!$loaded): ?>
<p class="msg refused" id="no-cache">The Quillbramble extension is not loaded in this PHP.</p>
<?php elseif ($info === null && !$refusals): ?>
<p class="msg refused" id="no-cache">This process has no shared cache (none was set up, or it
was given up after a process died while changing it).</p>
<?php endif; ?>
<?php foreach ($refusals as $r): ?>
<p class="msg refused refusal">Refused: <?php echo h($r); ?></p>
<?php endforeach; ?>
<?php foreach ($warnings as $w): ?>
<p class="msg warning" id="warn-<?php echo h($w[0]); ?>">Warning: <?php echo h($w[1]); ?></p>
<?php endforeach; ?>

<h2>Memory</h2>
<?php if ($info !== null): ?>
<div class="charts">
<?php echo qb_memory_svg($info); ?>
<?php echo qb_hit_rate_svg($hit_rate, is_array($history) ? $history['hits'] : 0, is_array($history) ? $history['misses'] : 0); ?>
</div>
<div class="scroll">
<table id="memory">
<tr><th>size</th><td class="n" id="mem-size"><?php echo h($info['memorySize']); ?></td><td><?php echo h(qb_bytes($info['memorySize'])); ?></td></tr>
<tr><th>used</th><td class="n" id="mem-used"><?php echo h($info['memoryAllocated']); ?></td><td><?php echo h(qb_bytes($info['memoryAllocated'])); ?></td></tr>
<tr><th>free</th><td class="n" id="mem-free"><?php echo h($info['memoryAvailable']); ?></td><td><?php echo h(qb_bytes($info['memoryAvailable'])); ?></td></tr>
<?php if (is_array($memory)): ?>
<tr><th>free blocks</th><td class="n" id="mem-free-blocks"><?php echo h($memory['freeBlocks']); ?></td><td><?php echo h($memory['usedBlocks']); ?> blocks in use</td></tr>
<tr><th>largest free block</th><td class="n" id="mem-largest"><?php echo h($memory['largestFree']); ?></td><td><?php echo h(qb_bytes($memory['largestFree'])); ?></td></tr>
<?php endif; ?>
<tr><th>cached script size</th><td class="n" id="size-median"><?php echo h($size_median === null ? 'n/a' : $size_median); ?></td><td>median; 90th percentile <?php echo h(qb_bytes($size_p90)); ?></td></tr>
<tr><th>cached scripts</th><td class="n" id="count-cached"><?php echo h($info['cachedScripts']); ?></td><td></td></tr>
<tr><th>removed scripts</th><td class="n" id="count-removed"><?php echo h($info['removedScripts']); ?></td><td></td></tr>
<tr><th>caching</th><td colspan="2"><?php echo $info['cache'] ? 'on' : 'off'; ?></td></tr>
<tr><th>optimizer</th><td colspan="2"><?php echo $info['optimizer'] ? 'on' : 'off'; ?></td></tr>
<tr><th>modification check</th><td colspan="2"><?php echo $info['check_mtime'] ? 'on' : 'off'; ?></td></tr>
<tr><th>shared memory, lock</th><td colspan="2"><?php echo h($info['shm_type'] . ', ' . $info['sem_type']); ?></td></tr>
<tr><th>version</th><td colspan="2"><?php echo h($info['version']); ?> (process <?php echo h(getmypid()); ?>)</td></tr>
</table>
</div>
<?php if (is_array($memory)): ?>
<h3>The segment as it lies</h3>
<?php echo qb_map_svg($memory); ?>
<h3>Blocks by size</h3>
<?php echo qb_classes_svg($memory['classes']); ?>
<?php endif; ?>
<?php else: ?>
<p>No figures.</p>
<?php endif; ?>

<?php if (is_array($history)): ?>
<h2>The last hour</h2>
<p>One sample every <?php echo h($history['period']); ?> s at most, while requests come;
<?php echo h(count($samples)); ?> samples kept; <?php echo h($history['stores']); ?> scripts stored and
<?php echo h($history['restarts']); ?> clears since <?php echo h(gmdate('Y-m-d H:i:s', $history['created'])); ?> UTC.</p>
<div class="history">
<?php
echo qb_line_svg('history-rate', 'hit rate', $series['rate'], $now, 1, 'qb_pct', '#b5562d');
echo qb_line_svg('history-requests', 'lookups per second', $series['requests'], $now, 0,
                 function ($v) { return sprintf('%.1f/s', $v); }, '#2d5fb5');
echo qb_line_svg('history-memory', 'memory in use', $series['memory'], $now, is_array($info) ? $info['memorySize'] : 0,
                 'qb_bytes', '#3a7d44');
?>
</div>
<?php endif; ?>

<h2>Maintenance</h2>
<p>
<?php foreach (array('clear' => 'Clear: empty the cache and its disk directory',
                     'clean' => 'Clean: drop expired and changed scripts',
                     'purge' => 'Purge: free removed scripts no request uses') as $a => $label): ?>
<form method="post" action="<?php echo h($self); ?>">
<input type="hidden" name="token" value="<?php echo h($token); ?>">
<input type="hidden" name="action" value="<?php echo h($a); ?>">
<button type="submit" id="btn-<?php echo h($a); ?>" title="<?php echo h($label); ?>"><?php echo h(ucfirst($a)); ?></button>
</form>
<?php endforeach; ?>
</p>

<h2>Cached scripts (<?php echo is_array($cached) ? count($cached) : 'not available'; ?>)</h2>
<?php if (is_array($cached)): ?>
<form method="get" action="<?php echo h($self); ?>" class="filters" id="filters">
<label>path contains <input type="text" name="filter" value="<?php echo h($filter); ?>"></label>
<label>hits &#8805; <input type="number" min="0" name="min_hits" value="<?php echo h($min_hits); ?>"></label>
<label>size &#8805; <input type="number" min="0" name="min_size" value="<?php echo h($min_size); ?>"> B</label>
<label>age &#8804; <input type="number" min="0" name="max_age" value="<?php echo h($max_age); ?>"> s</label>
<input type="hidden" name="sort" value="<?php echo h($sort); ?>">
<input type="hidden" name="order" value="<?php echo h($order); ?>">
<input type="hidden" name="per" value="<?php echo h($per); ?>">
<button type="submit" id="btn-filter">Filter</button>
</form>
<p id="listing-count"><?php echo h($matching); ?> matching, page <?php echo h($page_no); ?> of <?php echo h($pages); ?></p>
<?php endif; ?>
<?php if (is_array($cached) && $shown): ?>
<div class="scroll">
<table id="cached" data-sort="<?php echo h($sort); ?>" data-order="<?php echo h($order); ?>">
<tr><th><?php echo qb_sort_link($params, 'path', 'file', $sort, $order); ?></th>
<th><?php echo qb_sort_link($params, 'hits', 'hits', $sort, $order); ?></th>
<th><?php echo qb_sort_link($params, 'size', 'size', $sort, $order); ?></th>
<th><?php echo qb_sort_link($params, 'age', 'age', $sort, $order); ?></th>
<th>modified</th><th>in use</th><th>stored</th><th></th></tr>
<?php foreach ($shown as $e): ?>
<tr><td class="file"><?php echo h($e['file']); ?></td>
<td class="n"><?php echo h($e['hits']); ?></td>
<td class="n" data-bytes="<?php echo h($e['size']); ?>"><?php echo h(qb_bytes($e['size'])); ?></td>
<td class="n" data-age="<?php echo h($now - $e['ts']); ?>"><?php echo h(qb_age($now - $e['ts'])); ?></td>
<td><?php echo h(gmdate('Y-m-d H:i:s', $e['mtime'])); ?></td>
<td class="n"><?php echo h($e['usecount']); ?></td>
<td class="n"><?php echo h($e['reloads']); ?></td>
<td><form method="post" action="<?php echo h($self); ?>">
<input type="hidden" name="token" value="<?php echo h($token); ?>">
<input type="hidden" name="action" value="drop">
<input type="hidden" name="back" value="<?php echo h($back); ?>">
<input type="hidden" name="file" value="<?php echo h($e['file']); ?>">
<button type="submit" class="drop" title="drop this script from the cache">Drop</button>
</form></td></tr>
<?php endforeach; ?>
<tr><th>total</th><td class="n" id="total-hits"><?php echo h($total_hits); ?></td><td class="n"><?php echo h(qb_bytes($total_size)); ?></td><td colspan="5">all <?php echo h(count($cached)); ?> scripts</td></tr>
</table>
</div>
<?php if ($pages > 1): ?>
<p class="pager" id="pager">
<?php for ($p = 1; $p <= $pages; $p++): ?>
<?php if ($p == $page_no): ?><span class="current"><?php echo $p; ?></span>
<?php elseif ($p <= 3 || $p > $pages - 3 || abs($p - $page_no) <= 2): ?><a href="<?php echo h(qb_query($params, array('page' => $p))); ?>"><?php echo $p; ?></a>
<?php elseif ($p == 4 || $p == $pages - 3): ?><span>&hellip;</span>
<?php endif; ?>
<?php endfor; ?>
</p>
<?php endif; ?>
<h3>By directory (<?php echo h(count($dirs)); ?>)</h3>
<div class="scroll">
<table id="dirs">
<tr><th>directory</th><th>scripts</th><th>hits</th><th>size</th></tr>
<?php foreach ($dirs_shown as $d): ?>
<tr><td class="file"><a href="<?php echo h(qb_query($params, array('filter' => $d['dir'] . '/', 'page' => null))); ?>"><?php echo h($d['dir']); ?></a></td>
<td class="n"><?php echo h($d['scripts']); ?></td><td class="n"><?php echo h($d['hits']); ?></td>
<td class="n" data-bytes="<?php echo h($d['size']); ?>"><?php echo h(qb_bytes($d['size'])); ?></td></tr>
<?php endforeach; ?>
</table>
</div>
<?php elseif (is_array($cached)): ?>
<p id="cached-empty">None<?php echo $cached ? ' matching' : ''; ?>.</p>
<?php endif; ?>

<h2>Removed scripts (<?php echo is_array($removed) ? count($removed) : 'not available'; ?>)</h2>
<?php if (is_array($removed) && $removed): ?>
<div class="scroll">
<table id="removed">
<tr><th>file</th><th>hits</th><th>size</th><th>in use</th><th>stored</th></tr>
<?php foreach ($removed as $e): ?>
<tr><td class="file"><?php echo h($e['file']); ?></td>
<td class="n"><?php echo h($e['hits']); ?></td>
<td class="n"><?php echo h(qb_bytes($e['size'])); ?></td>
<td class="n"><?php echo h($e['usecount']); ?></td>
<td class="n"><?php echo h($e['reloads']); ?></td></tr>
<?php endforeach; ?>
</table>
</div>
<?php elseif (is_array($removed)): ?>
<p>None: removed scripts wait here while a request still runs them.</p>
<?php endif; ?>

<h2>Settings in force</h2>
<div class="scroll">
<table id="settings">
<?php foreach ($settings as $k => $v): ?>
<tr><th><?php echo h($k); ?></th><td><?php echo $v === false ? '<i>not registered</i>' : h($v); ?></td></tr>
<?php endforeach; ?>
</table>
</div>
</body>
</html>
