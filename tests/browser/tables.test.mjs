// The rule tables full (255 rules in each table the router holds so many
// of, put in through POST /api/config) at 1280x800 and at 390x844: no word
// of a cell broken over two lines, search, sort and pages, the reason a rule
// is out of force as a badge, the words an administrator reads, axe-core
// with best practice, and a keystroke's answer measured in a trace.
import { test, before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { createRequire } from 'node:module';
import { execFileSync } from 'node:child_process';
import os from 'node:os';
import { start, repo, artifacts, webRoot, logIn, openRoute, cardOf } from './harness.mjs';

const PASSWORD = 'tables pass 9';
const AXE = fs.readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');
const SIZES = [['desktop', { width: 1280, height: 800 }], ['phone', { width: 390, height: 844 }]];
const ROUTES = ['overview', 'ipport', 'mac', 'portfwd', 'url', 'qos', 'schedule', 'history', 'wan', 'password'];
// What a page lists once it is read: its tables.
const listed = (route) => (['wan', 'password'].includes(route) ? Promise.resolve() : page.locator('main table').first().waitFor());
const FULL = 255;
let env;
let page;
const pageErrors = [];
const card = (title) => cardOf(page, title);
// The same route again is a fresh load of its page.
async function open(route) {
  if (new URL(page.url()).hash === `#/${route}`) await page.reload();
  await openRoute(page, env.base, route);
}

const mac = (i) => `02:00:00:00:${(i >> 8).toString(16).padStart(2, '0')}:${(i & 255).toString(16).padStart(2, '0')}`.toUpperCase();
const host = (i) => `192.168.1.${(i % 250) + 2}`;

// Every table full, with the long values that used to break: a comment of
// several words, ports ranges, paused rules, URL texts with scheme and path.
function fullTables() {
  const n = [...Array(FULL).keys()];
  return {
    ip_port_filter: n.map((i) => ({ ipAddress: host(i), protocol: ['TCP', 'UDP', 'TCP+UDP'][i % 3], portFrom: 1000 + i, portTo: 1000 + i + (i % 2) * 50000,
      enabled: i % 7 !== 3, comment: `homework laptop number ${i} upstairs` })),
    mac_filter: n.map((i) => ({ macAddress: mac(i), enabled: true, comment: i % 2 ? `tablet ${i}` : '' })),
    port_forward: n.map((i) => ({ ipAddress: host(i), protocol: 'TCP', wanPortFrom: 20000 + 2 * i, wanPortTo: 20001 + 2 * i, lanPortFrom: 80, lanPortTo: 81,
      comment: `camera ${i}` })),
    url_filter: n.map((i) => ({ createTime: "", text: i % 3 ? `ads${i}.example.com` : `https://www.Video${i}.example.org/watch?v=${i}` })),
    ip_qos: n.map((i) => ({ ipStart: host(i), ipEnd: host(i), upBandwidth: 1000 * (i + 1), downBandwidth: 4000 * (i + 1), comment: `tv ${i}` })),
    mac_qos: [...Array(8).keys()].map((i) => ({ macAddress: mac(1000 + i), priority: i % 2 ? '2' : '1' })),
    schedule: [...Array(30).keys()].map((i) => ({ ipAddress: host(i), protocol: ['TCP', 'UDP', 'TCP+UDP'][i % 3], portFrom: 1000 + i, portTo: 1000 + i + (i % 2) * 50000,
      macAddress: '00:00:00:00:00:00', weekDays: '1,2,3,4,7', startTime: '21:00', endTime: '07:00' })),
  };
}

async function api(method, route, body) {
  const token = await page.evaluate(() => sessionStorage.getItem('webcfg.token'));
  const reply = await fetch(`${env.base}/api/${route}`, { method, headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' },
    body: body && JSON.stringify(body) });
  const text = await reply.text();
  assert.equal(reply.status, 200, `${method} ${route}: ${text}`);
  return JSON.parse(text);
}

before(async () => {
  env = await start(PASSWORD, { viewport: SIZES[0][1], sysconfDir: process.env.WEBCFG_SYSCONF || path.join(repo, 'build/sysconf') });
  page = await env.context.newPage();
  page.on('pageerror', (err) => pageErrors.push(err.message));
  page.on('dialog', (d) => d.accept());
  await logIn(page, env.base, PASSWORD);
  const doc = await api('GET', 'v1/config');
  await api('POST', 'config', { ...doc, settings: { ...doc.settings, ipPortFilterEnabled: true, urlFilterEnabled: true }, tables: fullTables() });
  // A few versions for History to list.
  await api('POST', 'setMacFilterRules', { addEffect: '1', enable: '1' });
});

afterEach(() => { assert.deepEqual(pageErrors.splice(0), [], 'the page threw'); });
after(async () => { if (env) await env.stop(); });

// Each word of each visible table cell that spreads over two lines, each
// cell whose content runs out of it, and each table wider than its card.
const brokenWords = () => page.evaluate(() => {
  const out = [];
  for (const cell of document.querySelectorAll('table th, table td')) {
    if (!cell.getClientRects().length) continue;
    // Whole words that run out of their cell are no better.
    if (!cell.matches('.sr') && cell.scrollWidth > cell.clientWidth + 1) out.push(`${cell.dataset.label || cell.tagName}: runs out of its cell (${cell.scrollWidth} > ${cell.clientWidth} px)`);
    const walker = document.createTreeWalker(cell, NodeFilter.SHOW_TEXT);
    for (let text = walker.nextNode(); text; text = walker.nextNode()) {
      for (const m of text.data.matchAll(/\S+/g)) {
        const range = document.createRange();
        range.setStart(text, m.index);
        range.setEnd(text, m.index + m[0].length);
        const tops = new Set([...range.getClientRects()].filter((r) => r.width > 0).map((r) => Math.round(r.top)));
        if (tops.size > 1) out.push(`${cell.dataset.label || cell.tagName}: "${m[0]}"`);
      }
    }
  }
  for (const box of document.querySelectorAll('.scroll')) {
    if (box.scrollWidth <= box.clientWidth + 1) continue;
    const right = (el) => Math.max(0, ...[...el.children].map((c) => c.getBoundingClientRect().right));
    const widest = [...box.querySelectorAll('td, th')].sort((a, b) => right(b) - right(a))[0];
    out.push(`a table is wider than its card (${box.scrollWidth} > ${box.clientWidth} px), the widest cell ${widest?.dataset.label}: ${widest?.textContent.slice(0, 40)}`);
  }
  return out;
});

async function axeClean(what) {
  await page.evaluate(AXE);
  const found = await page.evaluate(async () => {
    // eslint-disable-next-line no-undef
    const result = await axe.run(document, { runOnly: { type: 'tag', values: ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa', 'wcag22aa', 'best-practice'] }, resultTypes: ['violations'] });
    return result.violations.map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`);
  });
  assert.deepEqual(found, [], `axe-core on ${what}`);
}

for (const [size, viewport] of SIZES) {
  test(`at ${size} size no word of a full table breaks, and every page passes axe-core with best practice`, async () => {
    await page.setViewportSize(viewport);
    for (const route of ROUTES) {
      await open(route);
      await listed(route);
      // The counters and their badges are in.
      if (['ipport', 'mac', 'portfwd'].includes(route)) await page.locator('td.counter:not(:empty)').first().waitFor({ timeout: 10000 });
      assert.deepEqual(await brokenWords(), [], `${route} at ${size}`);
      const wide = await page.evaluate(() => document.documentElement.scrollWidth);
      assert.ok(wide <= viewport.width, `${route} is ${wide}px wide at ${size}`);
      await axeClean(`${route} at ${size}`);
      await page.screenshot({ path: path.join(artifacts, `full-${route}-${size}.png`), fullPage: true });
    }
  });

  test(`at ${size} size the explanation comes first, then the add form, then the list; a phone shows cards`, async () => {
    await page.setViewportSize(viewport);
    await open('ipport');
    const y = async (locator) => (await locator.boundingBox()).y;
    const explain = await y(page.locator('main .explain').first());
    const form = await y(card('Add a rule'));
    const list = await y(card('Rules'));
    assert.ok(explain < form && form < list, `explanation ${explain}, form ${form}, list ${list}`);
    const display = await card('Rules').locator('tbody tr').first().evaluate((tr) => getComputedStyle(tr).display);
    assert.equal(display, size === 'phone' ? 'block' : 'table-row');
  });
}

test('search finds rules by host, MAC address, port and comment; pages step through the rest', async () => {
  await page.setViewportSize(SIZES[0][1]);
  const cases = [
    // [route, list, search, rows found]
    ['ipport', 'Rules', '192.168.1.251', 1],
    ['ipport', 'Rules', '1044', 1],
    ['ipport', 'Rules', 'number 200 ', 1],
    ['mac', 'Rules', mac(77), 1],
    ['mac', 'Rules', 'tablet 1', 56],
    ['portfwd', 'Rules', '20100', 1],
    ['qos', 'IP QoS rules', 'tv 99', 1],
    ['url', 'URL rules', 'video3.example.org', 1],
  ];
  for (const [route, list, text, n] of cases) {
    await open(route);
    const c = card(list);
    await c.getByRole('searchbox', { name: 'Search' }).fill(text);
    const said = n > 25 ? `Rules 1–25 of ${n} matching "${text.trim()}"` : `${n} rule${n === 1 ? '' : 's'} of ${route === 'url' ? FULL : FULL} match.`;
    await c.locator('.count-line').filter({ hasText: said }).waitFor({ timeout: 5000 }).catch(async () => {
      assert.fail(`${route}, "${text}": ${await c.locator('.count-line').textContent()}`);
    });
    assert.equal(await c.locator('tbody tr').count(), Math.min(n, 25), `${route}: ${text}`);
  }
  await open('ipport');
  const c = card('Rules');
  await c.getByText(`Rules 1–25 of ${FULL}`).waitFor();
  await c.getByRole('button', { name: 'Next' }).click();
  await c.getByText(`Rules 26–50 of ${FULL}`).waitFor();
  assert.equal(await c.getByRole('button', { name: 'Previous' }).isDisabled(), false);
  for (let i = 0; i < 9; i += 1) await c.getByRole('button', { name: 'Next' }).click();
  await c.getByText(`Rules 251–255 of ${FULL}`).waitFor();
  assert.equal(await c.getByRole('button', { name: 'Next' }).isDisabled(), true);
});

test('a column sorts up, then down, addresses and ports by their numbers', async () => {
  await open('ipport');
  const c = card('Rules');
  const column = (i) => c.locator('tbody tr').evaluateAll((trs, at) => trs.map((tr) => tr.querySelectorAll('td')[at].textContent), i);
  const head = c.getByRole('columnheader', { name: 'LAN host' });
  await head.getByRole('button').click();
  assert.equal(await head.getAttribute('aria-sort'), 'ascending');
  const up = await column(1);
  assert.deepEqual(up.slice(0, 3), ['192.168.1.2', '192.168.1.2', '192.168.1.3']);
  await head.getByRole('button').click();
  assert.equal(await head.getAttribute('aria-sort'), 'descending');
  assert.equal((await column(1))[0], '192.168.1.251');
  await c.getByRole('columnheader', { name: 'Ports' }).getByRole('button').click();
  assert.equal(await head.getAttribute('aria-sort'), null);
  assert.deepEqual((await column(3)).slice(0, 2), ['1000', '1001–51001']);
});

test('why a rule is out of force is a short badge, explained on demand', async () => {
  await open('ipport');
  const c = card('Rules');
  await c.getByRole('searchbox', { name: 'Search' }).fill('number 3 upstairs');
  const row = c.locator('tbody tr').first();
  const badge = row.getByRole('button', { name: 'paused' });
  assert.equal(await badge.getAttribute('aria-expanded'), 'false');
  const why = row.getByText('Kept but not in force: Resume puts it back.');
  assert.equal(await why.isVisible(), false);
  await badge.click();
  assert.equal(await badge.getAttribute('aria-expanded'), 'true');
  await why.waitFor();
  // The counters' reason (the firewall is not applied here) the same way.
  const off = row.locator('td.counter').getByRole('button', { name: 'Not in force' });
  await off.click();
  await row.locator('td.counter').getByText('The firewall is not applied on this machine.').waitFor();
});

test('a URL rule is listed as the name it blocks, read as the router reads it', async () => {
  const cases = fs.readFileSync(path.join(repo, 'tests/config/url_names.tsv'), 'utf8').split('\n')
    .filter((l) => l && !l.startsWith('#')).map((l) => l.split('\t'));
  assert.ok(cases.length > 10);
  await open('url');
  const read = await page.evaluate(async (texts) => {
    const { blocked } = await import('/js/pages/url.js');
    return texts.map(blocked);
  }, cases.map(([text]) => text));
  assert.deepEqual(read.map((name) => [name, name && !name.includes('.') ? '1' : '0']), cases.map(([, name, word]) => [name, word]));
  const c = card('URL rules');
  await c.getByRole('searchbox', { name: 'Search' }).fill('video3.');
  const cell = c.locator('tbody tr').first();
  assert.equal(await cell.locator('.url-host').textContent(), 'video3.example.org');
  assert.equal(await cell.locator('.url-typed').textContent(), 'as typed: https://www.Video3.example.org/watch?v=3');
});

test('the delete dialog opens centred, on Cancel; placeholders read as examples', async () => {
  for (const [, viewport] of SIZES) {
    await page.setViewportSize(viewport);
    await open('mac');
    const c = card('Rules');
    await c.locator('tbody tr td.tick input').first().check();
    await c.getByRole('button', { name: 'Delete ticked' }).click();
    const dialog = page.locator('dialog[open]');
    await dialog.waitFor();
    assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Cancel');
    const box = await dialog.boundingBox();
    const middle = [box.x + box.width / 2, box.y + box.height / 2];
    assert.ok(Math.abs(middle[0] - viewport.width / 2) < 4 && Math.abs(middle[1] - viewport.height / 2) < 4, `the dialog's middle is ${middle}`);
    // Enter on the way in declines.
    await page.keyboard.press('Enter');
    await dialog.waitFor({ state: 'detached' });
    await c.getByText(`Rules 1–25 of ${FULL}`).waitFor();
  }
  for (const route of ['ipport', 'mac', 'portfwd', 'url', 'qos', 'wan', 'password']) {
    await open(route);
    const shown = await page.locator('main [placeholder]').evaluateAll((els) => els.map((e) => e.placeholder));
    for (const text of shown) assert.match(text, /^e\.g\. /, `${route}: placeholder "${text}"`);
  }
});

test('overview links are at least 24 px tall', async () => {
  for (const [, viewport] of SIZES) {
    await page.setViewportSize(viewport);
    await open('overview');
    const heights = await page.locator('main a').evaluateAll((as) => as.map((a) => [a.textContent, a.getBoundingClientRect().height]));
    assert.ok(heights.length >= 8);
    for (const [text, height] of heights) assert.ok(height >= 24, `${text} is ${height}px tall`);
  }
});

test('what an administrator reads names no hook, JSON path, "apply = 0" or safe mode', async () => {
  await page.setViewportSize(SIZES[0][1]);
  const words = [/\b(get|set|del)[A-Z][A-Za-z]+\b/, /\bapply = 0\b/, /\b(tables|settings)\.[a-z_]+/, /\bip_port_filter|mac_filter|port_forward|url_filter|ip_qos|mac_qos\b/, /safe mode/i];
  // History says who made each change in words of its own, checked with it.
  for (const route of ROUTES.filter((r) => r !== 'history')) {
    await open(route);
    await listed(route);
    // Every badge opened: its explanation is read too.
    for (const b of await page.locator('button.badge').all()) if (await b.isVisible()) await b.click();
    const text = await page.evaluate(() => `${document.body.innerText}\n${[...document.querySelectorAll('[placeholder], [aria-label], [title]')]
      .map((e) => `${e.placeholder || ''} ${e.getAttribute('aria-label') || ''} ${e.title || ''}`).join('\n')}`);
    for (const word of words) assert.equal(word.exec(text)?.[0], undefined, `${route}: ${word.exec(text)?.input.slice(Math.max(0, word.exec(text)?.index - 60), word.exec(text)?.index + 60)}`);
  }
});

test('a keystroke in the search of a 255-rule page is answered within 50 ms, measured in a trace', async (t) => {
  await page.setViewportSize(SIZES[0][1]);
  await open('ipport');
  const search = card('Rules').getByRole('searchbox', { name: 'Search' });
  await search.focus();
  const cdp = await env.context.newCDPSession(page);
  await cdp.send('Tracing.start', { categories: 'devtools.timeline,disabled-by-default-devtools.timeline', transferMode: 'ReturnAsStream' });
  for (const key of ['1', '9', '2', 'Backspace', 'Backspace', 'Backspace']) {
    await page.keyboard.press(key);
    await page.evaluate(() => new Promise((r) => { requestAnimationFrame(() => setTimeout(r, 30)); }));
  }
  const complete = new Promise((resolve) => cdp.once('Tracing.tracingComplete', resolve));
  await cdp.send('Tracing.end');
  const { stream } = await complete;
  let data = '';
  for (let chunk = await cdp.send('IO.read', { handle: stream }); ; chunk = await cdp.send('IO.read', { handle: stream })) {
    data += chunk.base64Encoded ? Buffer.from(chunk.data, 'base64').toString() : chunk.data;
    if (chunk.eof) break;
  }
  await cdp.send('IO.close', { handle: stream });
  const trace = JSON.parse(data);
  const events = Array.isArray(trace) ? trace : trace.traceEvents;
  fs.writeFileSync(path.join(artifacts, 'search-keystrokes.trace.json'), data);
  // From the key's dispatch to the end of the frame that shows its answer.
  const keys = events.filter((e) => e.name === 'EventDispatch' && e.args?.data?.type === 'keydown');
  const frames = events.filter((e) => (e.name === 'Paint' || e.name === 'Commit') && e.ph === 'X').map((e) => e.ts + (e.dur || 0)).sort((a, b) => a - b);
  assert.equal(keys.length, 6, 'the trace holds each keystroke');
  const answers = keys.map((k) => (frames.find((end) => end > k.ts + (k.dur || 0)) - k.ts) / 1000);
  const slowest = Math.max(...answers);
  t.diagnostic(`keystroke to painted answer, ms: ${answers.map((a) => a.toFixed(1)).join(', ')}`);
  fs.writeFileSync(path.join(artifacts, 'search-keystrokes.json'), JSON.stringify({ answers_ms: answers, slowest_ms: slowest }));
  assert.ok(slowest < 50, `the slowest keystroke took ${slowest} ms`);
});

// The pages as the device keeps them (each file minified by the pinned
// terser and csso that scripts/page-budget.sh installs, then compressed):
// the pages served, unless they are such already.
function devicePages() {
  if (fs.existsSync(path.join(webRoot, 'index.html.gz'))) return { dir: webRoot, done: () => {} };
  const tools = path.join(repo, 'build/page-budget/node_modules/.bin');
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'webcfg-device-pages-'));
  const walk = (folder) => fs.readdirSync(folder, { withFileTypes: true }).flatMap((e) => (e.isDirectory() ? walk(path.join(folder, e.name)) : [path.join(folder, e.name)]));
  for (const file of walk(webRoot)) {
    const out = path.join(dir, path.relative(webRoot, file));
    fs.mkdirSync(path.dirname(out), { recursive: true });
    if (file.endsWith('.js')) execFileSync(path.join(tools, 'terser'), [file, '--module', '--compress', '--mangle', '--comments', 'false', '-o', out]);
    else if (file.endsWith('.css')) execFileSync(path.join(tools, 'csso'), [file, '-o', out]);
    else fs.copyFileSync(file, out);
    execFileSync('gzip', ['-9', '-n', out]);
  }
  return { dir, done: () => fs.rmSync(dir, { recursive: true, force: true }) };
}

// Lighthouse (pinned in package.json) on the overview and a full rule page,
// as a phone and as a desktop, logged in, against a daemon that enforces
// (sysconf applying to an nft stand-in) and serves the pages as the device
// keeps them, as on the router.
test('Lighthouse: accessibility and best practices 100, performance at least 95, on the overview and a full rule page', async (t) => {
  const { default: lighthouse } = await import('lighthouse');
  const { default: desktop } = await import('lighthouse/core/config/desktop-config.js');
  const { default: puppeteer } = await import('puppeteer-core');
  const pages = devicePages();
  const lab = await start(PASSWORD, { sysconfDir: process.env.WEBCFG_SYSCONF || path.join(repo, 'build/sysconf'), webRoot: pages.dir });
  const nft = path.join(lab.dir, 'nft');
  // It loads every ruleset and lists one with no counts yet.
  fs.writeFileSync(nft, '#!/bin/sh\ncase "$*" in *"list table"*) echo \'{"nftables": []}\' ;; esac\n');
  fs.chmodSync(nft, 0o755);
  fs.writeFileSync(path.join(lab.dir, 'sysconf.conf'), `apply = 1\nservices = 0\nnft = ${nft}\n`);
  const args = ['--headless', '--disable-gpu', '--no-first-run'];
  if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
  const browser = await puppeteer.launch({ executablePath: '/usr/bin/chromium', headless: true, args });
  const scores = {};
  try {
    const tab = await browser.newPage();
    await tab.goto(`${lab.base}/#/login`);
    await tab.waitForSelector('input[type=password]');
    await tab.type('input[type=password]', PASSWORD);
    await tab.click('button[type=submit]');
    await tab.waitForSelector('main[data-ready="overview"]');
    const token = await tab.evaluate(() => sessionStorage.getItem('webcfg.token'));
    const headers = { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' };
    const doc = await (await fetch(`${lab.base}/api/v1/config`, { headers })).json();
    const put = await fetch(`${lab.base}/api/config`, { method: 'POST', headers, body: JSON.stringify({ ...doc, tables: fullTables() }) });
    assert.equal(put.status, 200);
    // The apply it started is done: nothing on the pages changes under Lighthouse.
    for (let settled = false; !settled;) {
      const s = await (await fetch(`${lab.base}/api/status`, { headers })).json();
      settled = s.in_force === s.committed && s.enforcing;
      if (!settled) await new Promise((r) => setTimeout(r, 200));
    }
    for (const [form, config] of [['phone', undefined], ['desktop', desktop]].filter(([f]) => !process.env.LIGHTHOUSE_FORMS || process.env.LIGHTHOUSE_FORMS.includes(f))) {
      for (const route of (process.env.LIGHTHOUSE_ROUTES || 'overview,ipport').split(',')) {
        // The session lives in the tab's storage: Lighthouse keeps it.
        const { lhr, artifacts: found } = await lighthouse(`${lab.base}/#/${route}`, { disableStorageReset: true, logLevel: 'error',
          onlyCategories: ['performance', 'accessibility', 'best-practices'] }, config, tab);
        assert.equal(new URL(lhr.finalDisplayedUrl).hash, `#/${route}`, 'Lighthouse saw the page, not the login');
        const got = Object.fromEntries(Object.entries(lhr.categories).map(([k, v]) => [k, Math.round(v.score * 100)]));
        scores[`${route} (${form})`] = got;
        if (process.env.LIGHTHOUSE_DETAILS) for (const it of lhr.audits['layout-shifts']?.details?.items || []) t.diagnostic(`shifted ${it.score} ${it.node?.snippet} ${it.node?.selector} ${JSON.stringify(it.subItems?.items || '')}`);
        if (process.env.LIGHTHOUSE_DETAILS) for (const e of found.Trace.traceEvents.filter((x) => x.name === 'LayoutShift')) t.diagnostic(`shift ${e.ts} ${e.args.data.score} ${JSON.stringify(e.args.data.impacted_nodes)}`);
        if (process.env.LIGHTHOUSE_DETAILS) for (const id of ['first-contentful-paint', 'largest-contentful-paint', 'speed-index', 'total-blocking-time', 'cumulative-layout-shift', 'largest-contentful-paint-element', 'network-dependency-tree-insight', 'critical-request-chains']) t.diagnostic(`${id}: ${lhr.audits[id]?.displayValue} ${JSON.stringify(lhr.audits[id]?.details?.items?.[0] ?? '').slice(0, 300)}`);
        const failing = Object.values(lhr.audits).filter((a) => a.score !== null && a.score < 1 && a.scoreDisplayMode === 'binary').map((a) => a.id);
        assert.equal(got.accessibility, 100, `${route} (${form}): ${failing.join(', ')}`);
        const errors = (lhr.audits['errors-in-console'].details?.items || []).map((e) => `${e.source}: ${e.description} ${e.sourceLocation?.url || ''}`);
        assert.equal(got['best-practices'], 100, `${route} (${form}): ${failing.join(', ')} ${errors.join('; ')}`);
        assert.ok(got.performance >= 95, `${route} (${form}): performance ${got.performance}`);
      }
    }
  } finally {
    t.diagnostic(`Lighthouse: ${JSON.stringify(scores)}`);
    fs.writeFileSync(path.join(artifacts, 'lighthouse-scores.json'), JSON.stringify(scores, null, 1));
    await browser.close();
    await lab.stop();
    pages.done();
  }
});

test('index.html preloads every module, so none waits for the one importing it', () => {
  const html = fs.readFileSync(path.join(repo, 'web/index.html'), 'utf8');
  const preloaded = [...html.matchAll(/<link rel="modulepreload" href="([^"]+)">/g)].map((m) => m[1]).sort();
  const walk = (dir) => fs.readdirSync(path.join(repo, 'web', dir), { withFileTypes: true })
    .flatMap((e) => (e.isDirectory() ? walk(`${dir}/${e.name}`) : e.name.endsWith('.js') ? [`${dir}/${e.name}`] : []));
  assert.deepEqual(preloaded, walk('js').filter((m) => m !== 'js/app.js').sort());
});
