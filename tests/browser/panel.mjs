// Headless Chromium drives the control panel served by the real server: what the page
// shows, the history of the last hour, the map of the segment, sorting, filtering and
// paging the scripts, dropping one, the metrics view, the page in a phone-sized window, a
// real click on Clear and its effect, a cross-site form that must be refused, file names
// that must print as text, and the refusal of a copy of the panel that lies outside the
// administration directory. Screenshots (desktop and phone) are kept in QB_ARTIFACTS.
//
// Environment (tests/browser/run sets it): QB_BASE (http://127.0.0.1:PORT), QB_ADMIN_DIR,
// QB_EVIL (the odd file name, as stored), QB_ARTIFACTS, QB_CHROMIUM.
import { chromium } from 'playwright-core';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

const base = process.env.QB_BASE;
const artifacts = process.env.QB_ARTIFACTS;
const evil = process.env.QB_EVIL;
const panel = base + '/qb-admin/';

let failures = 0;
let passes = 0;
function check(cond, what) {
  if (cond) { passes++; console.log('ok   ' + what); }
  else { failures++; console.log('FAIL ' + what); }
}

const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'qb-chromium-'));
const root = process.getuid && process.getuid() === 0;
const context = await chromium.launchPersistentContext(profile, {
  executablePath: process.env.QB_CHROMIUM,
  headless: true,
  // the sandbox needs user namespaces that root does not get here; others keep it
  chromiumSandbox: !root,
  args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
         '--disable-component-update', '--disable-sync'],
  viewport: { width: 1100, height: 900 },
});
let dialogs = 0;
try {
  const page = context.pages()[0] || await context.newPage();
  page.on('dialog', d => { dialogs++; d.dismiss(); });

  // ---- what the page shows ----
  const first = await page.goto(panel);
  check(first.status() === 200, 'the panel answers 200');
  check((await page.title()) === 'Quillbramble control panel', 'title');
  const size = await page.textContent('#mem-size');
  check(size.trim() === '33554392', 'memory size of a 32 MiB segment: ' + size.trim());
  const used = Number(await page.textContent('#mem-used'));
  const free = Number(await page.textContent('#mem-free'));
  check(used > 2096 && used + free === 33554392, `used ${used} + free ${free} = size`);
  const cachedBefore = Number(await page.textContent('#count-cached'));
  check(cachedBefore >= 4, 'scripts cached before the click: ' + cachedBefore);
  const files = await page.$$eval('#cached td.file', tds => tds.map(td => td.textContent));
  const demo = files.find(f => f.endsWith('/examples/index.php'));
  check(!!demo, 'the demo page is listed among the cached scripts');
  const demoHits = await page.$$eval('#cached tr', rows => {
    const r = rows.find(tr => tr.querySelector('td.file') &&
      tr.querySelector('td.file').textContent.endsWith('/examples/index.php'));
    return r ? Number(r.querySelectorAll('td')[1].textContent) : -1;
  });
  check(demoHits >= 2, 'the demo page has hits: ' + demoHits);
  const settings = await page.$$eval('#settings th', ths => ths.map(th => th.textContent));
  check(settings.length === 16 && settings.every(k => k.startsWith('quillbramble.')),
    'sixteen settings: ' + settings.join(' '));
  const adminPath = await page.$$eval('#settings tr', rows => {
    const r = rows.find(tr => tr.querySelector('th').textContent === 'quillbramble.allowed_admin_path');
    return r ? r.querySelector('td').textContent : null;
  });
  check(adminPath === process.env.QB_ADMIN_DIR, 'allowed_admin_path in force: ' + adminPath);
  for (const id of ['#memory-chart', '#hit-chart']) {
    const box = await page.locator(id).boundingBox();
    check(box && box.width > 100 && box.height > 40, `${id} is drawn (${box && box.width}x${box && box.height})`);
  }
  const ring = await page.getAttribute('#hit-chart', 'aria-label');
  check(/hit rate \d+\.\d% hits/.test(ring), 'hit rate shown: ' + ring);

  // ---- file names are printed as text ----
  const shown = files.find(f => f.includes('qb<img'));
  check(shown !== undefined && shown.endsWith(evil), 'an odd file name prints as it is: ' + shown);
  check(await page.locator('#cached td.file img').count() === 0, 'no element made from a file name');
  const bad = files.find(f => f.includes('bad') && f.includes('\uFFFD'));
  check(bad !== undefined, 'a file name that is not UTF-8 still prints: ' + bad);

  // ---- memory as it lies ----
  const cells = await page.$$eval('#memory-map rect.cell', rs => rs.map(r => Number(r.getAttribute('data-used'))));
  check(cells.length === 128, 'the map has 128 cells: ' + cells.length);
  const usedNow = Number(await page.textContent('#mem-used'));
  check(cells.reduce((a, b) => a + b, 0) === usedNow, `the map's cells add up to the bytes in use (${usedNow})`);
  const freeBlocks = Number(await page.textContent('#mem-free-blocks'));
  const largest = Number(await page.textContent('#mem-largest'));
  const freeNow = Number(await page.textContent('#mem-free'));
  check(freeBlocks >= 1 && largest > 0 && largest <= freeNow,
    `free blocks ${freeBlocks}, the largest ${largest} of ${freeNow} free`);
  check(await page.locator('#size-classes rect').count() >= 2, 'blocks by size class are drawn');
  check(await page.locator('.warning').count() === 0, 'no warning on a roomy segment');

  // ---- the last hour ----
  for (const id of ['#history-rate', '#history-requests', '#history-memory']) {
    const box = await page.locator(id).boundingBox();
    check(box && box.width > 200 && box.height > 50, `${id} is drawn (${box && box.width}x${box && box.height})`);
  }
  check(Number(await page.getAttribute('#history-memory', 'data-points')) >= 1, 'memory has a sample');
  // a second sample comes a period after the first, taken by a lookup: requests until it
  // is there, at most twelve seconds
  let samples = 0;
  for (let i = 0; i < 24 && samples < 2; i++) {
    await page.request.get(base + '/index.php');
    const j = await (await page.request.get(panel + '?view=json')).json();
    samples = j.history.samples.length;
    if (samples < 2) await new Promise(r => setTimeout(r, 500));
  }
  check(samples >= 2, 'a second sample after a period: ' + samples);
  await page.goto(panel);
  const ratePoints = Number(await page.getAttribute('#history-rate', 'data-points'));
  const reqPoints = Number(await page.getAttribute('#history-requests', 'data-points'));
  check(ratePoints >= 1 && reqPoints >= 1, `the hit rate and lookups have points (${ratePoints}, ${reqPoints})`);
  const rateLabel = await page.getAttribute('#history-rate', 'aria-label');
  check(/^hit rate: \d+\.\d%$/.test(rateLabel), 'the last hit rate is shown: ' + rateLabel);
  check(await page.locator('#history-rate polyline').count() === 1, 'the hit rate is a line');
  await page.screenshot({ path: path.join(artifacts, 'control-panel.png'), fullPage: true });

  // ---- sorting, filtering, paging, the roll-up ----
  const column = async (n, attr) => page.$$eval('#cached tr', (rows, [n, attr]) => rows
    .filter(tr => tr.querySelector('td.file'))
    .map(tr => { const td = tr.querySelectorAll('td')[n]; return attr ? Number(td.getAttribute(attr)) : td.textContent; }),
    [n, attr]);
  const sorted = (a, cmp) => a.every((x, i) => i === 0 || cmp(a[i - 1], x) <= 0);
  await page.goto(panel + '?filter=/many/&per=10');
  const count = (await page.textContent('#listing-count')).trim();
  check(count === '30 matching, page 1 of 3', 'thirty scripts match, in three pages: ' + count);
  const firstPage = await column(0);
  check(firstPage.length === 10 && firstPage.every(f => f.includes('/many/')), 'a page of ten matching scripts');
  check(firstPage[0].endsWith('/many/s01.php'), 'sorted by hits at first, the most hit first: ' + firstPage[0]);
  await Promise.all([page.waitForNavigation(), page.click('#sort-size')]);
  const sizesDown = await column(2, 'data-bytes');
  check(sizesDown.length === 10 && sorted(sizesDown, (a, b) => b - a), 'by size, largest first: ' + sizesDown.join(' '));
  check(page.url().includes('filter=%2Fmany%2F'), 'sorting keeps the filter: ' + page.url());
  await Promise.all([page.waitForNavigation(), page.click('#sort-size')]);
  const sizesUp = await column(2, 'data-bytes');
  check(sorted(sizesUp, (a, b) => a - b) && sizesUp[0] < sizesDown[9], 'a second click: smallest first');
  await Promise.all([page.waitForNavigation(), page.click('#pager a:has-text("3")')]);
  const lastPage = await column(2, 'data-bytes');
  check(lastPage.length === 10 && lastPage[0] > sizesUp[9] && sorted(lastPage, (a, b) => a - b),
    'page three goes on where the order left off');
  await page.goto(panel + '?filter=/many/&sort=path&order=desc&per=10');
  const paths = await column(0);
  check(paths[0].endsWith('/many/s30.php') && sorted(paths, (a, b) => (a < b) - (a > b)), 'by path, descending');
  await page.goto(panel + '?filter=/many/&min_hits=1');
  const hot = await column(0);
  check(hot.length === 1 && hot[0].endsWith('/many/s01.php'), 'filtered by hits: ' + hot.join(' '));
  await page.goto(panel + '?filter=/many/&min_size=5000');
  const big = await column(2, 'data-bytes');
  check(big.length > 0 && big.length < 30 && big.every(b => b >= 5000), 'filtered by size: ' + big.length);
  await page.goto(panel + '?filter=/many/&max_age=3600&sort=age&order=asc');
  const ages = await column(3, 'data-age');
  check(ages.length === 30 && ages.every(a => a >= 0 && a <= 3600) && sorted(ages, (a, b) => a - b),
    'filtered and sorted by age, the youngest first');
  await page.goto(panel);
  const dirs = await page.$$eval('#dirs tr', rows => rows.slice(1).map(tr =>
    [...tr.querySelectorAll('td')].map(td => td.textContent)));
  const many = dirs.find(d => d[0].endsWith('/many'));
  check(many && many[1] === '30', 'the roll-up counts thirty scripts in their directory: ' + (many && many.join(' ')));

  // ---- dropping one script ----
  await page.goto(panel + '?filter=/many/&sort=path&order=asc');
  const victim = (await column(0))[0];
  await Promise.all([page.waitForNavigation(), page.locator('#cached button.drop').first().click()]);
  const dropped = (await page.textContent('#outcome')).trim();
  check(dropped === 'drop: done: ' + victim, 'the drop is shown: ' + dropped);
  check(page.url().includes('filter=%2Fmany%2F'), 'back to the same listing: ' + page.url());
  const left = await column(0);
  check(left.length === 29 && !left.includes(victim), 'the dropped script left the listing');

  // ---- the metrics view ----
  const state = await (await page.request.get(panel + '?view=json')).json();
  const metrics = await page.request.get(panel + '?view=metrics');
  check(metrics.headers()['content-type'].startsWith('text/plain; version=0.0.4'), 'metrics: ' + metrics.headers()['content-type']);
  const lines = (await metrics.text()).split('\n').filter(l => l);
  const values = {}, types = {}, helps = {};
  let wellFormed = true;
  for (const l of lines) {
    let m;
    if ((m = /^# HELP (quillbramble_[a-z_]+) .+$/.exec(l))) helps[m[1]] = true;
    else if ((m = /^# TYPE (quillbramble_[a-z_]+) (counter|gauge)$/.exec(l))) types[m[1]] = m[2];
    else if ((m = /^(quillbramble_[a-z_]+) (\d+)$/.exec(l)) && helps[m[1]] && types[m[1]]) values[m[1]] = Number(m[2]);
    else { wellFormed = false; console.log('     not exposition format: ' + l); }
  }
  check(wellFormed, 'every line is HELP, TYPE or a sample after both');
  check(Object.keys(values).every(n => (types[n] === 'counter') === n.endsWith('_total')), 'counters and only they end in _total');
  for (const n of ['quillbramble_up', 'quillbramble_hits_total', 'quillbramble_misses_total', 'quillbramble_stores_total',
                   'quillbramble_restarts_total', 'quillbramble_memory_used_bytes', 'quillbramble_memory_size_bytes',
                   'quillbramble_free_blocks', 'quillbramble_largest_free_block_bytes', 'quillbramble_cached_scripts'])
    check(n in values, 'metric ' + n + ' = ' + values[n]);
  check(values.quillbramble_up === 1, 'up');
  check(values.quillbramble_memory_used_bytes === state.info.memoryAllocated &&
        values.quillbramble_cached_scripts === state.info.cachedScripts, 'the gauges agree with the json view');
  check(values.quillbramble_hits_total > state.history.hits - 1 && values.quillbramble_stores_total >= state.info.cachedScripts + 1,
    `the counters: ${values.quillbramble_hits_total} hits, ${values.quillbramble_stores_total} stores`);

  // ---- a phone-sized window ----
  const phone = await context.newPage();
  await phone.setViewportSize({ width: 390, height: 844 });
  await phone.goto(panel);
  const widths = await phone.evaluate(() => [document.documentElement.scrollWidth, window.innerWidth]);
  const wide = await phone.evaluate(() => [...document.querySelectorAll('body *')]
    .filter(e => !e.closest('.scroll') && (e.getBoundingClientRect().right > window.innerWidth + 0.5 ||
                 e.scrollWidth > e.clientWidth + 1))
    .slice(0, 5).map(e => e.tagName + (e.id ? '#' + e.id : '') + (e.className ? '.' + e.className : '') + ' ' + Math.round(e.getBoundingClientRect().right)));
  if (wide.length) console.log('     wider than the window: ' + wide.join(', '));
  check(widths[0] <= widths[1], `nothing wider than the phone (${widths[0]} in ${widths[1]})`);
  const hist = await phone.locator('#history-memory').boundingBox();
  check(hist && hist.width <= 390 && hist.width > 300, 'the history fits the phone: ' + (hist && hist.width));
  await phone.screenshot({ path: path.join(artifacts, 'control-panel-phone.png'), fullPage: true });
  await phone.close();
  await page.goto(panel);
  const cachedNow = Number(await page.textContent('#count-cached'));

  // ---- a cross-site form, with no token: refused ----
  const other = await context.newPage();
  other.on('dialog', d => { dialogs++; d.dismiss(); });
  await other.goto(base.replace('127.0.0.1', 'localhost') + '/qb-admin/none.html').catch(() => {});
  await other.setContent(`<form method="post" action="${panel}"><input name="action" value="clear"></form>`);
  const [forged] = await Promise.all([other.waitForNavigation(), other.evaluate(() => document.forms[0].submit())]);
  check(forged && forged.status() === 403, 'a cross-site POST without the token is refused: ' + (forged && forged.status()));
  // a GET that names an action does nothing
  await other.goto(panel + '?action=clear&token=x');
  const stillCached = Number(await other.textContent('#count-cached'));
  check(stillCached >= cachedNow, 'a GET with an action clears nothing: ' + stillCached);
  await other.close();

  // ---- a real click on Clear ----
  await page.goto(panel);
  await Promise.all([page.waitForNavigation(), page.click('#btn-clear')]);
  check(page.url() === panel, 'after the POST the page comes back by a redirect: ' + page.url());
  const outcome = (await page.textContent('#outcome')).trim();
  check(outcome === 'clear: done.', 'the outcome is shown: ' + outcome);
  const cachedAfter = Number(await page.textContent('#count-cached'));
  check(cachedAfter <= 2, 'after the clear only the panel itself is cached: ' + cachedAfter);
  const filesAfter = await page.$$eval('#cached td.file', tds => tds.map(td => td.textContent));
  check(!filesAfter.some(f => f.endsWith('/examples/index.php')), 'the demo page left the cache');
  await page.screenshot({ path: path.join(artifacts, 'control-panel-cleared.png'), fullPage: true });
  // reloading does not repeat the action
  await page.reload();
  check(await page.locator('#outcome').count() === 0, 'a reload shows no new outcome');

  // the demo is served and cached again
  const again = await page.request.get(base + '/index.php');
  check((await again.text()).includes('fib(20) = 6765'), 'the demo page is served after the clear');
  await page.goto(panel);
  const back = await page.$$eval('#cached td.file', tds => tds.map(td => td.textContent));
  check(back.some(f => f.endsWith('/examples/index.php')), 'the demo page is cached again');

  // ---- Clean and Purge work too ----
  for (const b of ['clean', 'purge']) {
    await Promise.all([page.waitForNavigation(), page.click('#btn-' + b)]);
    const o = (await page.textContent('#outcome')).trim();
    check(o === b + ': done.', `${b}: ${o}`);
  }

  // ---- outside the administration directory: refused, and shown ----
  await page.goto(panel);
  const before = Number(await page.textContent('#count-cached'));
  await page.goto(base + '/gen/panel-copy/index.php');
  const refusals = await page.$$eval('.refusal', ps => ps.map(p => p.textContent));
  check(refusals.some(t => t.includes("This script isn't in the allowed_admin_path setting!")),
    'a copy outside the admin path shows the refusal: ' + refusals.join(' | '));
  check(await page.locator('#count-cached').count() === 0, 'a copy outside the admin path shows no figures');
  await Promise.all([page.waitForNavigation(), page.click('#btn-clear')]);
  const refused = (await page.textContent('#outcome')).trim();
  check(refused.startsWith('clear refused:') && refused.includes('allowed_admin_path'),
    'its Clear is refused: ' + refused);
  await page.screenshot({ path: path.join(artifacts, 'control-panel-refused.png'), fullPage: true });
  await page.goto(panel);
  const after = Number(await page.textContent('#count-cached'));
  check(after >= before, `the refused clear changed nothing (${before} -> ${after})`);

  check(dialogs === 0, 'no script ran from what the page printed (dialogs: ' + dialogs + ')');
} finally {
  await context.close();
  fs.rmSync(profile, { recursive: true, force: true });
}
console.log(`${passes} passed, ${failures} failed`);
process.exit(failures ? 1 : 0);
