// Traffic graphs and History in the administrator's words, in Chromium
// against webcfgd on loopback. The counters' history replies are the
// daemon's to test (tests/daemon/test_counts.py); here a fixture of one
// hour stands in for them, so that what is drawn and how often it is asked
// for can be checked.
import { test, before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { start, repo, logIn, openRoute, cardOf } from './harness.mjs';

const PASSWORD = 'graphs pass 7';
// The screenshots of the guide are renewed on request (WEBCFG_SCREENSHOTS=1);
// other runs leave docs/ as it is.
const images = process.env.WEBCFG_SCREENSHOTS === '1' ? path.join(repo, 'docs/images')
  : fs.mkdtempSync(path.join(os.tmpdir(), 'webcfg-screenshots-'));
let env;
let page;
const pageErrors = [];
const asked = [];

// Minutes with traffic, counted back from the minute under way.
const BUSY = new Map([[0, 4], [3, 40], [4, 12], [20, 7], [59, 1]]);
function hourOf(id, minutes) {
  const now = Math.floor(Date.now() / 60000) * 60000;
  const points = [];
  for (let back = Math.min(minutes, 60) - 1; back >= 0; back -= 1)
    points.push({ t: new Date(now - back * 60000).toISOString().replace('.000', ''), packets: BUSY.get(back) || 0, bytes: (BUSY.get(back) || 0) * 80 });
  return { id, unit: 'packets', step: 'minute', points };
}

before(async () => {
  fs.mkdirSync(images, { recursive: true });
  env = await start(PASSWORD);
  page = await env.context.newPage();
  page.on('pageerror', (err) => pageErrors.push(err.message));
  await page.route('**/api/v1/counters/*/history*', (route) => {
    const url = new URL(route.request().url());
    const id = decodeURIComponent(url.pathname.split('/')[4]);
    asked.push(`${id}?${url.searchParams.get('minutes')}`);
    route.fulfill({ json: hourOf(id, Number(url.searchParams.get('minutes'))) });
  });
  await logIn(page, env.base, PASSWORD);
});

afterEach(() => { assert.deepEqual(pageErrors.splice(0), [], 'the page threw'); });
after(async () => { if (env) await env.stop(); });

const open = (route) => openRoute(page, env.base, route);
const card = (title) => cardOf(page, title);
const token = () => page.evaluate(() => sessionStorage.getItem('webcfg.token'));
async function api(method, route, data, credential) {
  const reply = await page.request.fetch(`${env.base}/api/${route}`, { method, data, headers: { Authorization: `Bearer ${credential || await token()}` } });
  assert.ok(reply.ok(), `${method} ${route}: ${reply.status()} ${await reply.text()}`);
  return reply.json();
}

// A rule table as the rule pages lay it out, with a traffic cell a row and
// the page's larger graph above it.
async function rulesWithGraphs(rows, idOf = (i) => `rule-${i}`) {
  const ids = Array.from({ length: rows }, (_, i) => idOf(i));
  await page.evaluate(async (list) => {
    const { trafficCell, ruleGraph } = await import('/js/graph.js');
    const { table } = await import('/js/dom.js');
    const entries = table(['Select', 'LAN host', 'Traffic'], list.map((id, i) => {
      const box = document.createElement('input');
      box.type = 'checkbox';
      box.setAttribute('aria-label', `Select rule 192.168.1.${i + 10} TCP port 443`);
      return [box, `192.168.1.${i + 10}`, trafficCell(id)];
    }));
    document.getElementById('main').replaceChildren(ruleGraph('ip_port_filter'), entries);
  }, ids);
}

test('each row\'s small graph is asked for once it is on the screen, once for every graph of its rule', async () => {
  await open('ipport');
  asked.length = 0;
  // Rows 0 and 1 are one rule.
  await rulesWithGraphs(120, (i) => `rule-${Math.max(i, 1)}`);
  await page.locator('svg.spark').first().waitFor();
  await page.waitForTimeout(300);
  const visible = await page.evaluate(() => [...document.querySelectorAll('.traffic')]
    .filter((c) => { const r = c.getBoundingClientRect(); return r.bottom > 0 && r.top < innerHeight; }).length);
  assert.ok(asked.length > 0 && asked.length <= visible, `${asked.length} requests for ${visible} rows on the screen`);
  assert.equal(asked.filter((a) => a === 'rule-1?60').length, 1, 'one request for the two rows of one rule');
  await page.locator('.traffic').last().scrollIntoViewIfNeeded();
  await page.locator('.traffic').last().locator('svg').waitFor();
  assert.equal(new Set(asked).size, asked.length, 'no rule asked for twice');
  assert.ok(asked.length < 119, 'the rows scrolled past unseen were not asked for');

  // Drawn again (a refresh), the same rule is read from what was kept.
  const before = asked.length;
  await rulesWithGraphs(3, (i) => `rule-${i + 1}`);
  await page.locator('svg.spark').nth(2).waitFor();
  assert.equal(asked.length, before, 'a reading is kept for a minute');
  const bars = await page.locator('svg.spark').first().locator('rect').count();
  assert.equal(bars, BUSY.size, 'a bar for each minute with traffic');
  assert.equal(await page.locator('svg.spark').first().getAttribute('aria-label'), 'last hour: 64 packets, at most 40 a minute');
});

test('a row\'s small graph shows its rule larger, with its scale and a period to choose; screenshots at both sizes', async () => {
  for (const [width, height, name] of [[1280, 800, 'traffic-graph-1280.png'], [390, 844, 'traffic-graph-390.png']]) {
    await page.setViewportSize({ width, height });
    await open('ipport');
    await rulesWithGraphs(6, (i) => `large-${i}`);
    // Its heading names the rule once one is chosen.
    const graph = page.locator('section.rule-graph');
    assert.equal(await graph.getByRole('heading').textContent(), 'Traffic');
    await graph.getByText('Choose a rule\'s small graph in the list to see its traffic here.').waitFor();
    await page.getByRole('button', { name: 'Show the traffic of rule 192.168.1.12 TCP port 443 larger' }).click();
    const large = graph.locator('svg.large');
    await large.waitFor();
    assert.equal(await graph.getByRole('heading').textContent(), 'Traffic of rule 192.168.1.12 TCP port 443');
    assert.equal(await large.locator('rect').count(), BUSY.size);
    assert.equal(await graph.locator('.info').textContent(), 'Last hour: 64 packets, at most 40 a minute');
    if (width > 640) assert.equal(await graph.locator('.scale span').first().textContent(), '40 packets a minute');
    // The tallest bar is the busiest minute's, reaching the top.
    const tallest = await large.locator('rect').evaluateAll((rects) => Math.max(...rects.map((r) => Number(r.getAttribute('height')))));
    assert.equal(tallest, 150);
    assert.ok(await page.evaluate(() => document.documentElement.scrollWidth) <= width, 'nothing sticks out sideways');
    await graph.screenshot({ path: path.join(images, name) });
  }
  await page.setViewportSize({ width: 1100, height: 800 });
  asked.length = 0;
  await page.locator('section.rule-graph').getByLabel('Period').selectOption('1440');
  await page.locator('section.rule-graph .info', { hasText: 'Last 24 hours' }).waitFor();
  assert.deepEqual(asked, ['large-2?1440']);
});

test('the overview lists the busiest rules and devices', async () => {
  const rule = (table, index, id, packets, fields) => ({ table, index, id, unit: table === 'port_forward' ? 'connections' : 'packets', rule: { id, ...fields },
    in_force: true, packets, bytes: packets * 100, last_change: null });
  await page.route('**/api/counters', (route) => route.fulfill({ json: { read_at: new Date().toISOString(), rules: [
    rule('ip_port_filter', 1, 'a1', 10, { ipAddress: '192.168.1.20', protocol: 'TCP', portFrom: 443, portTo: 443 }),
    rule('mac_filter', 1, 'b1', 900, { macAddress: '02:AA:BB:CC:DD:01' }),
    rule('port_forward', 1, 'c1', 0, { ipAddress: '192.168.1.30', protocol: 'TCP', wanPortFrom: 22, wanPortTo: 22 }),
  ] } }));
  await page.route('**/api/devices', (route) => route.fulfill({ json: { interface: 'br0', problems: [], devices: [
    { mac: '02:aa:bb:cc:dd:01', ip: '192.168.1.21', name: 'tablet', state: 'reachable', rules: [{ table: 'mac_filter', id: 'b1' }] },
    { mac: '02:aa:bb:cc:dd:02', ip: '192.168.1.20', name: null, state: 'stale', rules: [{ table: 'ip_port_filter', id: 'a1' }] },
    { mac: '02:aa:bb:cc:dd:03', ip: '192.168.1.30', name: 'nas', state: 'stale', rules: [{ table: 'port_forward', id: 'c1' }] },
  ] } }));
  try {
    await open('overview');
    const busy = card('Busiest');
    assert.deepEqual(await busy.locator('ol').first().locator('a').allTextContents(),
      ['MAC filter: 02:AA:BB:CC:DD:01', 'IP/port filter: 192.168.1.20 TCP port 443'], 'busiest first; what matched nothing is left out');
    assert.equal(await busy.locator('ol').first().locator('a').first().getAttribute('href'), '#/mac');
    await busy.scrollIntoViewIfNeeded();
    await busy.locator('svg.spark').nth(1).waitFor();
    assert.deepEqual(await busy.locator('ol').nth(1).locator('li').allTextContents(),
      ['tablet (192.168.1.21) · 900 packets through its rules', 'unnamed (192.168.1.20) · 10 packets through its rules']);
  } finally {
    await page.unroute('**/api/counters');
    await page.unroute('**/api/devices');
  }
});

test('the overview says when a fleet manages the router, and what its last push did', async () => {
  // The agent's own status member is the daemon's to test (tests/fleet); here
  // the real status carries one, as a router connected to a broker reports it.
  let fleet = null;
  await page.route('**/api/status', async (route) => {
    const reply = await route.fetch();
    route.fulfill({ response: reply, json: { ...(await reply.json()), fleet } });
  });
  try {
    const again = async () => { await page.reload(); await page.waitForSelector('main[data-ready="overview"]'); };
    await open('overview');
    await card('Parts').locator('table').waitFor();
    assert.equal(await card('Fleet').isVisible(), false, 'no fleet, no section');
    fleet = { id: 'shop-7', broker: 'mqtts://broker.example:8883', connected: true,
      last_push: { seq: 1767312000123, outcome: 'rolled back', reason: 'probe 10.0.0.1:443 unreachable', at: '2027-01-02T08:00:00Z' } };
    await again();
    const box = card('Fleet');
    await box.waitFor();
    assert.match(await box.textContent(), /Managed by a fleet as shop-7, through mqtts:\/\/broker\.example:8883: connected\./);
    assert.match(await box.textContent(), /Last push 1767312000123: rolled back \(probe 10\.0\.0\.1:443 unreachable\)/);
    fleet = { ...fleet, connected: false, last_push: null };
    await again();
    await card('Fleet').locator('p.explain').first().waitFor();
    assert.match(await card('Fleet').textContent(), /not connected\..*No push has arrived yet\./);
  } finally {
    await page.unroute('**/api/status');
  }
});

test('History says who, when on the router\'s clock and what, opens details under their row, undoes the last change', async () => {
  await api('POST', 'setFirewallType', { firewallType: '2' });
  const made = await api('POST', 'v1/tokens', { name: 'nightly-backup', scope: 'admin' });
  await api('POST', 'setFirewallType', { firewallType: '3' }, made.token);
  await open('history');
  const rows = card('Versions').locator('tbody tr');
  const cell = (i, label) => rows.nth(i).locator(`td[data-label="${label}"]`).textContent();
  assert.equal(await cell(0, 'Who'), 'nightly-backup (token)');
  assert.equal(await cell(1, 'Who'), 'admin (browser)');
  assert.equal(await cell(0, 'What changed'), 'Firewall type: 3');
  const when = await rows.first().locator('td.when').textContent();
  assert.match(when, /^(Mon|Tues|Wednes|Thurs|Fri|Satur|Sun)day \d{1,2} [A-Z][a-z]{2} \d{4}, \d\d:\d\d \S+$/);
  assert.match(await card('Versions').locator('th').nth(1).textContent(), /^When \(router's clock, \S+\)$/);

  await rows.nth(1).getByRole('button', { name: 'Details of version 1' }).click();
  const details = card('Versions').locator('tr.details');
  await details.waitFor();
  assert.equal(await rows.nth(2).getAttribute('class'), 'details', 'the details open right under their row');
  assert.deepEqual(await details.locator('tbody td').allTextContents(), ['Firewall type: 2', '0', '2']);
  assert.equal(await rows.nth(1).getByRole('button', { name: 'Details of version 1' }).getAttribute('aria-expanded'), 'true');
  await rows.nth(1).getByRole('button', { name: 'Details of version 1' }).click();
  assert.equal(await details.count(), 0, 'closed again');

  const undo = page.getByRole('dialog', { name: 'Undo the last change?' });
  await card('Versions').getByRole('button', { name: 'Undo last change' }).click();
  assert.match(await undo.locator('li').first().textContent(), /^Undone: Firewall type: 3 \(nightly-backup \(token\), \S+day /);
  await undo.getByRole('button', { name: 'Undo it' }).click();
  await card('Versions').getByText('Done: version 3 holds the configuration of version 1.').waitFor();
  assert.equal(await cell(0, 'What changed'), 'Revert: Firewall type: 2');
  assert.equal(await cell(0, 'Who'), 'admin (browser)');
});

test('a restore shows what it would change against now and asks before it replaces anything', async () => {
  await open('history');
  const backup = await api('GET', 'v1/config');
  backup.settings.firewallType = 6;
  backup.settings.wanPingFilter = !backup.settings.wanPingFilter;
  const c = card('Backup and restore');
  const choose = () => c.getByLabel('Backup file').setInputFiles({ name: 'b.json', mimeType: 'application/json', buffer: Buffer.from(JSON.stringify(backup)) });
  const versions = await card('Versions').locator('tbody tr').count();
  const dialog = page.getByRole('dialog', { name: 'Restore this backup? 2 changes' });
  await choose();
  await c.getByRole('button', { name: 'Restore…' }).click();
  await dialog.waitFor();
  const lines = await dialog.locator('li').allTextContents();
  assert.deepEqual(lines.slice(0, 2).sort(), ['Firewall type: 2 → 6', `WAN ping filter: ${backup.settings.wanPingFilter ? 'off → on' : 'on → off'}`].sort());
  await dialog.getByRole('button', { name: 'Cancel' }).click();
  await c.getByText('Not restored: nothing changed.').waitFor();
  assert.equal(await card('Versions').locator('tbody tr').count(), versions);
  await c.getByRole('button', { name: 'Restore…' }).click();
  await dialog.getByRole('button', { name: 'Replace the configuration' }).click();
  await c.getByText(/^Restored as version \d+\.$/).waitFor();
  assert.equal(await card('Versions').locator('tbody tr td[data-label="Who"]').first().textContent(), 'admin (browser)');
  assert.match(await card('Versions').locator('tbody tr td[data-label="What changed"]').first().textContent(), /^Restore: /);
});
