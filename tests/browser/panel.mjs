// Headless Chromium drives the control panel served by the real server: what the page
// shows, a real click on Clear and its effect, a cross-site form that must be refused,
// file names that must print as text, and the refusal of a copy of the panel that lies
// outside the administration directory. Screenshots are kept in QB_ARTIFACTS.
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
  await page.screenshot({ path: path.join(artifacts, 'control-panel.png'), fullPage: true });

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
  check(stillCached >= cachedBefore, 'a GET with an action clears nothing: ' + stillCached);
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
