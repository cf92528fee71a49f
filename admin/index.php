<?php
// The cache's control panel: memory, cached and removed scripts, the settings in force,
// a picture of memory use and hit rate, and the clear, clean and purge buttons.
//
// Serve it under an administration path that the web server itself protects, and name
// this directory in quillbramble.allowed_admin_path: the extension refuses the listings
// and the maintenance functions to scripts anywhere else, and the page shows the refusal.
//
// The buttons act only on a POST that carries this session's token, so that another
// site cannot make a visitor's browser clear the cache. After an action the page
// redirects to itself (so that reloading does not repeat it) and shows what happened.
//
// ?view=json gives the same figures to programs (the soak test reads it).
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
function qb_call($fn) {
    $warnings = array();
    if (!function_exists($fn)) {
        return array(null, array("$fn() does not exist: the extension is not loaded"));
    }
    set_error_handler(function ($no, $msg) use (&$warnings) {
        $warnings[] = $msg;
        return true;
    });
    $result = $fn();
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

$self = strtok($_SERVER['REQUEST_URI'], '?');
$actions = array('clear' => 'quillbramble_clear', 'clean' => 'quillbramble_clean',
                 'purge' => 'quillbramble_purge');

// ---- an action -------------------------------------------------------------------------

if ($_SERVER['REQUEST_METHOD'] === 'POST') {
    $action = isset($_POST['action']) ? (string)$_POST['action'] : '';
    $token = isset($_POST['token']) ? $_POST['token'] : '';
    $json = isset($_GET['view']) && $_GET['view'] === 'json';
    if (!isset($actions[$action]) || !qb_same($token, qb_token())) {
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
    list($result, $warnings) = qb_call($actions[$action]);
    $outcome = array('action' => $action, 'done' => !$warnings, 'warnings' => $warnings,
                     'time' => time());
    if ($json) {
        header('Content-Type: application/json');
        echo json_encode($outcome);
        exit;
    }
    $_SESSION['qb_flash'] = $outcome;
    header('Location: ' . $self, true, 303);
    exit;
}

// ---- the figures -----------------------------------------------------------------------

$loaded = extension_loaded('Quillbramble');
$info = $cached = $removed = null;
$refusals = array();
if ($loaded) {
    list($info, $info_warnings) = qb_call('quillbramble_info');
    list($cached, $cached_warnings) = qb_call('quillbramble_cached_scripts');
    list($removed, $removed_warnings) = qb_call('quillbramble_removed_scripts');
    $refusals = array_values(array_unique(array_merge($info_warnings, $cached_warnings,
                                                      $removed_warnings)));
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
if (is_array($cached)) {
    foreach ($cached as $e) {
        $total_hits += $e['hits'];
        $total_reloads += $e['reloads'];
        $total_size += $e['size'];
    }
}
// Every time a script was put into the cache it was compiled (or read from disk) rather
// than served: the misses that the entries remember. Entries that left the table take
// their counts with them, so this is the rate of what is cached now.
$lookups = $total_hits + $total_reloads;
$hit_rate = $lookups > 0 ? $total_hits / $lookups : null;

if (isset($_GET['view']) && $_GET['view'] === 'json') {
    header('Content-Type: application/json');
    echo json_encode(array(
        'loaded' => $loaded, 'info' => $info, 'token' => qb_token(),
        'refusals' => $refusals,
        'cached' => is_array($cached) ? count($cached) : null,
        'removed' => is_array($removed) ? count($removed) : null,
        'hits' => is_array($cached) ? $total_hits : null,
        'reloads' => is_array($cached) ? $total_reloads : null,
        'pid' => getmypid(), 'time' => $now,
        'scripts' => isset($_GET['scripts']) && is_array($cached) ? $cached : null,
        'removed_scripts' => isset($_GET['scripts']) && is_array($removed) ? $removed : null,
    ));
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
    return '<svg xmlns="http://www.w3.org/2000/svg" width="380" height="64" role="img" '
        . 'aria-label="memory in use ' . h($pct) . '" id="memory-chart">'
        . '<title>memory in use: ' . h($pct) . '</title>'
        . '<rect x="10" y="10" width="' . $w . '" height="26" fill="#dfe8df" stroke="#444"/>'
        . '<rect x="10" y="10" width="' . $uw . '" height="26" fill="#3a7d44"/>'
        . '<text x="10" y="54" font-size="12">used ' . h(qb_bytes($used)) . ' (' . h($pct)
        . ') of ' . h(qb_bytes($size)) . '</text></svg>';
}

// A ring: the share of lookups of the cached scripts that were served from the cache.
function qb_hit_rate_svg($rate, $hits, $misses) {
    $r = 34;
    $c = 2 * M_PI * $r;
    $label = $rate === null ? 'no lookups yet' : sprintf('%.1f%% hits', 100 * $rate);
    $arc = $rate === null ? 0 : $c * $rate;
    return '<svg xmlns="http://www.w3.org/2000/svg" width="220" height="96" role="img" '
        . 'aria-label="hit rate ' . h($label) . '" id="hit-chart">'
        . '<title>hit rate: ' . h($label) . '</title>'
        . '<circle cx="48" cy="48" r="' . $r . '" fill="none" stroke="#e6d3c3" stroke-width="14"/>'
        . '<circle cx="48" cy="48" r="' . $r . '" fill="none" stroke="#b5562d" stroke-width="14" '
        . 'stroke-dasharray="' . sprintf('%.2f %.2f', $arc, $c) . '" transform="rotate(-90 48 48)"/>'
        . '<text x="100" y="40" font-size="13">' . h($label) . '</text>'
        . '<text x="100" y="60" font-size="11">' . h($hits) . ' hits, ' . h($misses)
        . ' stores</text></svg>';
}

// ---- the page --------------------------------------------------------------------------

header('Content-Type: text/html; charset=UTF-8');
$token = qb_token();
?>
<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="UTF-8">
<title>Quillbramble control panel</title>
<style>
body { font: 14px/1.4 sans-serif; margin: 1.5em; color: #222; }
h1 { font-size: 20px; } h2 { font-size: 16px; margin-top: 1.6em; }
table { border-collapse: collapse; } td, th { border: 1px solid #bbb; padding: 2px 8px; }
th { background: #eee; text-align: left; } td.n { text-align: right; }
.msg { padding: 6px 10px; margin: 8px 0; border: 1px solid; }
.ok { background: #e9f5e9; border-color: #3a7d44; } .refused { background: #fbeaea; border-color: #a33; }
form { display: inline; } button { margin-right: 8px; }
.charts svg { vertical-align: top; margin-right: 24px; }
</style>
</head>
<body>
<h1>Quillbramble control panel</h1>
<?php if ($flash): ?>
<div id="outcome" class="msg <?php echo $flash['done'] ? 'ok' : 'refused'; ?>">
<?php if ($flash['done']): ?>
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

<h2>Memory</h2>
<?php if ($info !== null): ?>
<div class="charts">
<?php echo qb_memory_svg($info); ?>
<?php echo qb_hit_rate_svg($hit_rate, $total_hits, $total_reloads); ?>
</div>
<table id="memory">
<tr><th>size</th><td class="n" id="mem-size"><?php echo h($info['memorySize']); ?></td><td><?php echo h(qb_bytes($info['memorySize'])); ?></td></tr>
<tr><th>used</th><td class="n" id="mem-used"><?php echo h($info['memoryAllocated']); ?></td><td><?php echo h(qb_bytes($info['memoryAllocated'])); ?></td></tr>
<tr><th>free</th><td class="n" id="mem-free"><?php echo h($info['memoryAvailable']); ?></td><td><?php echo h(qb_bytes($info['memoryAvailable'])); ?></td></tr>
<tr><th>fragments</th><td colspan="2">not reported (the status report gives no count of free blocks)</td></tr>
<tr><th>cached scripts</th><td class="n" id="count-cached"><?php echo h($info['cachedScripts']); ?></td><td></td></tr>
<tr><th>removed scripts</th><td class="n" id="count-removed"><?php echo h($info['removedScripts']); ?></td><td></td></tr>
<tr><th>caching</th><td colspan="2"><?php echo $info['cache'] ? 'on' : 'off'; ?></td></tr>
<tr><th>optimizer</th><td colspan="2"><?php echo $info['optimizer'] ? 'on' : 'off'; ?></td></tr>
<tr><th>modification check</th><td colspan="2"><?php echo $info['check_mtime'] ? 'on' : 'off'; ?></td></tr>
<tr><th>shared memory, lock</th><td colspan="2"><?php echo h($info['shm_type'] . ', ' . $info['sem_type']); ?></td></tr>
<tr><th>version</th><td colspan="2"><?php echo h($info['version']); ?> (process <?php echo h(getmypid()); ?>)</td></tr>
</table>
<?php else: ?>
<p>No figures.</p>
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
<?php if (is_array($cached) && $cached): ?>
<table id="cached">
<tr><th>file</th><th>hits</th><th>size</th><th>age</th><th>modified</th><th>in use</th><th>stored</th></tr>
<?php foreach ($cached as $e): ?>
<tr><td class="file"><?php echo h($e['file']); ?></td>
<td class="n"><?php echo h($e['hits']); ?></td>
<td class="n"><?php echo h(qb_bytes($e['size'])); ?></td>
<td class="n"><?php echo h(qb_age($now - $e['ts'])); ?></td>
<td><?php echo h(gmdate('Y-m-d H:i:s', $e['mtime'])); ?></td>
<td class="n"><?php echo h($e['usecount']); ?></td>
<td class="n"><?php echo h($e['reloads']); ?></td></tr>
<?php endforeach; ?>
<tr><th>total</th><td class="n" id="total-hits"><?php echo h($total_hits); ?></td><td class="n"><?php echo h(qb_bytes($total_size)); ?></td><td colspan="4"></td></tr>
</table>
<?php elseif (is_array($cached)): ?>
<p id="cached-empty">None.</p>
<?php endif; ?>

<h2>Removed scripts (<?php echo is_array($removed) ? count($removed) : 'not available'; ?>)</h2>
<?php if (is_array($removed) && $removed): ?>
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
<?php elseif (is_array($removed)): ?>
<p>None: removed scripts wait here while a request still runs them.</p>
<?php endif; ?>

<h2>Settings in force</h2>
<table id="settings">
<?php foreach ($settings as $k => $v): ?>
<tr><th><?php echo h($k); ?></th><td><?php echo $v === false ? '<i>not registered</i>' : h($v); ?></td></tr>
<?php endforeach; ?>
</table>
</body>
</html>
