// The Devices page and the week grid, in Chromium against webcfgd in a zone
// of its own (Asia/Tokyo, nine hours east, no summer time): one LAN device
// from a stand-in neighbour table and a lease, blocked on school nights
// from its row.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';
import { start, logIn, openRoute, cardOf, repo } from './harness.mjs';

const PASSWORD = 'week pass 4';
const DEVICE = { ip: '192.168.1.31', mac: '02:00:00:00:00:31', name: 'kids-tablet' };
const SIZES = [['1280', { width: 1280, height: 800 }], ['390', { width: 390, height: 844 }]];
const AXE = fs.readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');
// The screenshots of the guide are renewed on request (WEBCFG_SCREENSHOTS=1);
// other runs leave docs/ as it is.
const images = process.env.WEBCFG_SCREENSHOTS === '1' ? path.join(repo, 'docs/images')
  : fs.mkdtempSync(path.join(os.tmpdir(), 'webcfg-screenshots-'));
let env;
let page;

before(async () => {
  process.env.TZ = 'Asia/Tokyo';
  env = await start(PASSWORD);
  const beside = (name) => path.join(env.dir, name);
  fs.writeFileSync(beside('neighbours.json'), JSON.stringify([
    { dst: DEVICE.ip, dev: 'br0', lladdr: DEVICE.mac, used: 2, confirmed: 130, updated: 125, state: ['STALE'] },
    { dst: '192.168.1.40', dev: 'br0', lladdr: '02:00:00:00:00:40', confirmed: 3, updated: 3, state: ['REACHABLE'] }]));
  fs.writeFileSync(beside('leases'), `1999999999 ${DEVICE.mac} ${DEVICE.ip} ${DEVICE.name} *\n`);
  fs.writeFileSync(beside('sysconf.conf'), `apply = 1\nservices = 0\nleases = ${beside('leases')}\n`);
  fs.mkdirSync(images, { recursive: true });
  page = await env.context.newPage();
  page.on('dialog', (d) => d.accept());
  await logIn(page, env.base, PASSWORD);
});

after(async () => { if (env) await env.stop(); });

const open = (route) => openRoute(page, env.base, route);
const deviceRow = () => cardOf(page, 'On the LAN').locator('tbody tr').filter({ hasText: DEVICE.mac.toUpperCase() });
const configDoc = () => page.evaluate(async () => (await fetch('/api/v1/config', {
  headers: { Authorization: `Bearer ${sessionStorage.getItem('webcfg.token')}` } })).json());

async function axeClean(what) {
  await page.evaluate(AXE);
  const found = await page.evaluate(async () => (await window.axe.run(document, { resultTypes: ['violations'] })).violations
    .map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`));
  assert.deepEqual(found, [], `axe-core on ${what}`);
}

test('Devices leads the navigation, and the header shows the router\'s clock in its zone', async () => {
  await open('devices');
  assert.equal(await page.locator('nav a').first().textContent(), 'Devices');
  const clock = page.locator('#clock');
  await clock.waitFor();
  const tokyo = new Intl.DateTimeFormat('en-GB', { timeZone: 'Asia/Tokyo', hour: '2-digit', minute: '2-digit', hourCycle: 'h23' });
  const text = await clock.textContent();
  assert.match(text, /^Router: (Mon|Tue|Wed|Thu|Fri|Sat|Sun) \d\d:\d\d JST$/);
  const shown = text.slice(-9, -4);
  // Either side of a minute's turn.
  assert.ok([Date.now(), Date.now() - 60000].map((t) => tokyo.format(t)).includes(shown), `${shown} is not Tokyo's time`);
  assert.match(await clock.getAttribute('title'), /Asia\/Tokyo \(UTC\+09:00\)/);
});

test('the Devices page lists each device with its lease name, address, MAC and when it was last heard, at both sizes', async () => {
  for (const [name, viewport] of SIZES) {
    await page.setViewportSize(viewport);
    await open('devices');
    const cells = await deviceRow().locator('td').allTextContents();
    assert.equal(cells[0], DEVICE.name);
    assert.equal(cells[1], DEVICE.ip);
    assert.equal(cells[2], DEVICE.mac.toUpperCase());
    // Heard 125 s ago (the later of confirmed and updated), labelled in the router's zone.
    assert.match(cells[3], /^2 min ago \(\w{3} \d\d:\d\d JST\)$/);
    assert.equal(cells[5], 'on');
    assert.match(await cardOf(page, 'On the LAN').locator('thead').textContent(), /Last seen \(JST\)/);
    await axeClean(`devices at ${name}`);
    const wide = await page.evaluate(() => document.documentElement.scrollWidth);
    assert.ok(wide <= viewport.width, `the Devices page is ${wide}px wide at ${viewport.width}`);
    // Within the page's scroll box too: every action in sight.
    const past = await deviceRow().getByRole('button').evaluateAll((bs, w) => bs.filter((b) => b.getBoundingClientRect().right > w).map((b) => b.textContent), viewport.width);
    assert.deepEqual(past, [], `actions past the right edge at ${viewport.width}`);
    await page.screenshot({ path: path.join(images, `devices-${name}.png`), fullPage: true });
  }
  await page.setViewportSize(SIZES[0][1]);
});

test('block one device on school nights 21:00–07:00 from the Devices page in at most 6 actions', async () => {
  await open('devices');
  let actions = 0;
  const act = async (work) => { actions += 1; await work(); };
  const dialog = page.getByRole('dialog');
  await act(() => deviceRow().getByRole('button', { name: `Bedtime for ${DEVICE.name}` }).click());
  await act(() => dialog.getByRole('button', { name: 'School nights (Sun–Thu)' }).click());
  await act(() => dialog.getByLabel('From', { exact: true }).fill('21:00'));
  await act(() => dialog.getByLabel('Until', { exact: true }).fill('07:00'));
  await act(() => dialog.getByRole('button', { name: 'Save' }).click());
  await page.locator('main .msg.ok', { hasText: `Bedtime of ${DEVICE.name} saved` }).waitFor();
  assert.ok(actions <= 6, `${actions} actions`);
  assert.equal(await dialog.count(), 0);

  // One MAC filter rule and its schedule, the MAC filter on.
  const doc = await configDoc();
  assert.deepEqual(doc.tables.mac_filter.map((r) => r.macAddress.toUpperCase()), [DEVICE.mac.toUpperCase()]);
  assert.equal(Number(doc.settings.macFilterEnabled), 1);
  assert.deepEqual(doc.tables.schedule.map((s) => [s.macAddress.toUpperCase(), s.weekDays.split(',').sort().join(','), s.startTime, s.endTime]),
    [[DEVICE.mac.toUpperCase(), '1,2,3,4,7', '21:00', '07:00']]);
  assert.equal((await deviceRow().locator('td').allTextContents())[5], 'bedtime Mon Tue Wed Thu Sun, 21:00–07:00 JST (ends the next day)');

  // Opened again it shows the bedtime as saved; removing it frees the device.
  await deviceRow().getByRole('button', { name: `Bedtime for ${DEVICE.name}` }).click();
  assert.equal(await dialog.getByLabel('From', { exact: true }).inputValue(), '21:00');
  assert.equal(await dialog.getByRole('checkbox', { name: 'Sun' }).isChecked(), true);
  assert.equal(await dialog.getByRole('checkbox', { name: 'Fri' }).isChecked(), false);
  await axeClean('the bedtime dialog');
  await dialog.getByRole('button', { name: 'Cancel' }).click();
});

test('the week grid draws a window across midnight on its day and the next morning', async () => {
  for (const [name, viewport] of SIZES) {
    await page.setViewportSize(viewport);
    await open('schedule');
    const grid = cardOf(page, 'The week');
    // [day, from, to] in minutes of each bar, from the drawing's own scale.
    const bars = await grid.locator('svg.week rect.on').evaluateAll((rects) => rects.map((r) => [r.dataset.day,
      Math.round((Number(r.getAttribute('x')) - 40) * 3), Math.round((Number(r.getAttribute('x')) + Number(r.getAttribute('width')) - 40) * 3)]));
    const want = [];
    for (const [day, next] of [['Sun', 'Mon'], ['Mon', 'Tue'], ['Tue', 'Wed'], ['Wed', 'Thu'], ['Thu', 'Fri']]) want.push([day, 1260, 1440], [next, 0, 421]);
    assert.deepEqual(bars.sort(), want.sort());
    assert.match(await grid.locator('svg.week').getAttribute('aria-label'), /in JST: /);
    await grid.screenshot({ path: path.join(images, `week-${name}.png`) });
  }
  await page.setViewportSize(SIZES[0][1]);
});

test('times are typed in 24-hour form whatever the browser\'s locale, and a wrong one is named', async () => {
  await open('devices');
  await deviceRow().getByRole('button', { name: `Bedtime for ${DEVICE.name}` }).click();
  const dialog = page.getByRole('dialog');
  await dialog.getByLabel('From', { exact: true }).fill('9:00 PM');
  await dialog.getByRole('button', { name: 'Save' }).click();
  await dialog.getByText('Give the time as hours:minutes, 24-hour, e.g. 21:00.').waitFor();
  await dialog.getByRole('button', { name: 'Cancel' }).click();
});

test('pause and resume from the row; block a site and limit the speed in Mbit/s', async () => {
  await open('devices');
  await deviceRow().getByRole('button', { name: `Bedtime for ${DEVICE.name}` }).click();
  await page.getByRole('dialog').getByRole('button', { name: 'Remove bedtime' }).click();
  await page.locator('main .msg.ok', { hasText: 'removed' }).waitFor();
  assert.equal((await configDoc()).tables.schedule.length, 0, 'the rule went, and its schedule with it');

  await deviceRow().getByRole('button', { name: `Pause internet for ${DEVICE.name}` }).click();
  await page.locator('main .msg.ok', { hasText: 'is paused' }).waitFor();
  assert.equal((await deviceRow().locator('td').allTextContents())[5], 'paused');
  await deviceRow().getByRole('button', { name: `Resume internet for ${DEVICE.name}` }).click();
  await page.locator('main .msg.ok', { hasText: 'back on the Internet' }).waitFor();
  assert.equal((await configDoc()).tables.mac_filter.length, 0);

  await deviceRow().getByRole('button', { name: `Block sites for ${DEVICE.name}` }).click();
  await page.getByRole('dialog').getByLabel('Site', { exact: true }).fill('games.example');
  await page.getByRole('dialog').getByRole('button', { name: 'Block' }).click();
  await page.locator('main .msg.ok', { hasText: 'games.example is blocked' }).waitFor();
  const url = (await configDoc()).tables.url_filter.map((r) => r.text);
  assert.equal(url.length, 1);
  assert.match(url[0], /^games\.example02:00:00:00:00:31127/i);

  await deviceRow().getByRole('button', { name: `Limit speed for ${DEVICE.name}` }).click();
  await page.getByRole('dialog').getByLabel('Upstream (Mbit/s)', { exact: true }).fill('2.5');
  await page.getByRole('dialog').getByLabel('Downstream (Mbit/s)', { exact: true }).fill('10');
  await page.getByRole('dialog').getByRole('button', { name: 'Save' }).click();
  await page.locator('main .msg.ok', { hasText: 'limited to 2.5 Mbit/s up' }).waitFor();
  const qos = (await configDoc()).tables.ip_qos;
  assert.deepEqual(qos.map((r) => [r.ipStart, r.ipEnd, Number(r.upBandwidth), Number(r.downBandwidth ?? r.dwBandwidth)]), [[DEVICE.ip, DEVICE.ip, 2500, 10000]]);
  assert.match((await deviceRow().locator('td').allTextContents())[5], /limited 2\.5 Mbit\/s up, 10 Mbit\/s down/);
});

test('a rule\'s host, made a link by deviceLink, opens the Devices page at its device\'s row', async () => {
  await open('mac');
  // As a rule page places it; "every host" and the empty MAC name no device.
  const texts = await page.evaluate(async (mac) => {
    const { deviceLink } = await import('/js/device-link.js');
    const made = [mac, '0.0.0.0', '00:00:00:00:00:00'].map(deviceLink);
    document.querySelector('main .page').append(made[0]);
    return made.map((m) => (m instanceof HTMLAnchorElement ? `link ${m.textContent}` : m));
  }, DEVICE.mac.toUpperCase());
  assert.deepEqual(texts, [`link ${DEVICE.mac.toUpperCase()}`, '0.0.0.0', '00:00:00:00:00:00']);
  await page.locator('a.device-link').click();
  await page.waitForSelector('main[data-ready="devices"]');
  assert.equal(await page.evaluate(() => document.activeElement.classList.contains('picked')), true);
  assert.match(await page.evaluate(() => document.activeElement.textContent), new RegExp(DEVICE.name));
});
