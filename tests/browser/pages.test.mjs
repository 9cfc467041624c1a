// The management pages in Chromium against webcfgd: log in, then on every
// page add, list and delete through the forms, switch tables, and schedule.
import { test, before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { start, artifacts } from './harness.mjs';

const PASSWORD = 'pass-phrase 7';
const HOSTILE = '<script>window.__pwned=1</script><img src=x onerror="window.__pwned=2">';
let env;
let page;
const pageErrors = [];

before(async () => {
  env = await start(PASSWORD);
  page = await env.context.newPage();
  page.on('pageerror', (err) => pageErrors.push(err.message));
});

afterEach(() => {
  assert.deepEqual(pageErrors.splice(0), [], 'the page threw');
});

after(async () => {
  if (env) await env.stop();
});

const card = (title) => page.locator('section.card').filter({ has: page.getByRole('heading', { name: title, exact: true }) });

// Screenshots at desktop width and at phone width, where nothing may stick
// out sideways.
async function shoot(name) {
  await page.screenshot({ path: path.join(artifacts, `${name}.png`), fullPage: true });
  await page.setViewportSize({ width: 390, height: 844 });
  try {
    const wide = await page.evaluate(() => document.documentElement.scrollWidth);
    assert.ok(wide <= 390, `${name} is ${wide}px wide at phone width`);
    await page.screenshot({ path: path.join(artifacts, `${name}-390.png`), fullPage: true });
  } finally {
    await page.setViewportSize({ width: 1100, height: 800 });
  }
}

async function open(route) {
  await page.goto(`${env.base}/#/${route}`);
  await page.waitForSelector(`main[data-ready="${route}"]`);
}

// Fills a form in a card by its field labels, then submits it.
async function fill(title, values, submit) {
  const c = card(title);
  for (const [label, value] of Object.entries(values)) {
    const field = c.getByLabel(label, { exact: true });
    if (typeof value === 'boolean') await field.setChecked(value);
    else if (await field.evaluate((el) => el.tagName === 'SELECT')) await field.selectOption(value);
    else await field.fill(value);
  }
  await c.getByRole('button', { name: submit, exact: true }).click();
}

async function expectMessage(title, text) {
  await card(title).locator('.msg', { hasText: text }).first().waitFor();
}

// The rows of a card's entry table, each as its cells' texts (the counters aside).
async function rows(title) {
  const c = card(title);
  await c.locator('table.entries, p.empty').first().waitFor();
  return c.locator('tbody tr').evaluateAll((trs) => trs.map((tr) => [...tr.querySelectorAll('td:not(.tick):not(.counter)')].map((td) => td.textContent)));
}

async function deleteRows(title, predicate) {
  const c = card(title);
  const all = await rows(title);
  const trs = c.locator('tbody tr');
  let n = 0;
  for (let i = 0; i < all.length; i += 1) {
    if (predicate(all[i])) { await trs.nth(i).locator('input[type=checkbox]').check(); n += 1; }
  }
  assert.ok(n > 0, `no row of ${title} to delete`);
  await c.getByRole('button', { name: 'Delete ticked' }).click();
  await expectMessage(title, `Deleted ${n}.`);
}

async function switchTable(title, label, on) {
  await fill(title, { [label]: on }, 'Save');
  await expectMessage(title, 'Saved.');
}

async function isChecked(title, label) {
  return card(title).getByLabel(label, { exact: true }).isChecked();
}

test('a wrong password shows an error and keeps the login page', async () => {
  await page.goto(`${env.base}/`);
  await page.waitForURL(/#\/login$/);
  await shoot('login');
  await page.getByLabel('Password').fill('not the password');
  await page.getByRole('button', { name: 'Log in' }).click();
  await expectMessage('Log in', 'Wrong password.');
  assert.equal(await page.evaluate(() => sessionStorage.getItem('webcfg.token')), null);
  await shoot('login-error');
});

test('the right password opens the pages', async () => {
  await page.getByLabel('Password').fill(PASSWORD);
  await page.getByRole('button', { name: 'Log in' }).click();
  await page.waitForSelector('main[data-ready="wan"]');
  assert.ok(await page.evaluate(() => sessionStorage.getItem('webcfg.token')));
  assert.equal(await page.getByRole('link', { name: 'IP/port filter' }).count(), 1);
});

test('firewall type and WAN-side settings are saved and read back', async () => {
  await open('wan');
  await fill('Firewall type', { 'Firewall type': '2' }, 'Save');
  await expectMessage('Firewall type', 'Saved.');
  await fill('VPN pass-through and ping filter', { 'Filter pings from the WAN': true, 'PPTP pass-through': true }, 'Save');
  await expectMessage('VPN pass-through and ping filter', 'Saved.');
  await fill('Remote management', { 'Remote management on': true, Port: '8443' }, 'Save');
  await expectMessage('Remote management', 'Saved.');
  await fill('DMZ host', { 'DMZ on': true, 'DMZ host': '192.168.1.77' }, 'Save');
  await expectMessage('DMZ host', 'Saved.');

  await open('wan');
  const value = (title, label) => card(title).getByLabel(label, { exact: true }).inputValue();
  assert.equal(await value('Firewall type', 'Firewall type'), '2');
  assert.equal(await isChecked('VPN pass-through and ping filter', 'Filter pings from the WAN'), true);
  assert.equal(await isChecked('VPN pass-through and ping filter', 'PPTP pass-through'), true);
  assert.equal(await isChecked('VPN pass-through and ping filter', 'L2TP pass-through'), false);
  assert.equal(await value('Remote management', 'Port'), '8443');
  assert.equal(await value('DMZ host', 'DMZ host'), '192.168.1.77');
  await shoot('wan');
});

test('IP/port filter: a rule whose comment holds markup is listed as text, the table switches, the rule goes', async () => {
  await open('ipport');
  await fill('Add a rule', {
    Address: '192.168.1.20', Protocol: 'ALL', 'First port': '80', 'Last port': '90', Comment: HOSTILE.slice(0, 62),
  }, 'Add');
  await expectMessage('Add a rule', 'Added.');
  await fill('Add a rule', { Address: '192.168.1.21', Protocol: 'TCP', 'First port': '22', Comment: 'ssh' }, 'Add');
  await expectMessage('Add a rule', 'Added.');
  assert.deepEqual(await rows('Rules'), [
    ['1', '192.168.1.20', 'TCP+UDP', '80-90', HOSTILE.slice(0, 62)],
    ['2', '192.168.1.21', 'TCP', '22', 'ssh'],
  ]);
  assert.equal(await card('Rules').locator('tbody script, tbody img').count(), 0);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);

  await switchTable('Switch', 'IP/port filter on', true);
  await open('ipport');
  assert.equal(await isChecked('Switch', 'IP/port filter on'), true);
  await shoot('ipport');

  await switchTable('Switch', 'IP/port filter on', false);
  await open('ipport');
  assert.equal(await isChecked('Switch', 'IP/port filter on'), false);

  await deleteRows('Rules', (r) => r[1] === '192.168.1.21');
  assert.deepEqual((await rows('Rules')).map((r) => r[1]), ['192.168.1.20']);
});

test('a request the hook refuses shows the daemon\'s error beside its form', async () => {
  await open('ipport');
  // Only the form's own words can be picked; put in one the hook does not know.
  await card('Add a rule').locator('select[name=protocol]').evaluate((s) => {
    s.append(new Option('tcp', 'tcp'));
    s.value = 'tcp';
  });
  await fill('Add a rule', { Address: '192.168.1.30', 'First port': '25' }, 'Add');
  await expectMessage('Add a rule', 'did not accept');
  assert.equal((await rows('Rules')).length, 1);
});

test('a request the daemon turns away shows its error text beside the form', async () => {
  await open('url');
  const field = card('Add a URL rule').getByLabel('URL or part of one');
  await field.evaluate((el) => el.removeAttribute('maxlength'));
  await field.fill('x'.repeat(17 * 1024));
  const [reply] = await Promise.all([
    page.waitForResponse((r) => r.url().endsWith('/api/setUrlFilterRules')),
    card('Add a URL rule').getByRole('button', { name: 'Add' }).click(),
  ]);
  assert.ok(reply.status() >= 400 && reply.status() < 500, `status ${reply.status()}`);
  const { error } = await reply.json();
  assert.ok(error);
  await expectMessage('Add a URL rule', error);
  assert.deepEqual(await rows('URL filter rules'), []);
});

test('MAC filter: add with and without colons, list, switch, delete', async () => {
  await open('mac');
  await fill('Add a rule', { 'MAC address': '00:11:22:aa:bb:cc', Comment: 'laptop' }, 'Add');
  await expectMessage('Add a rule', 'Added.');
  await fill('Add a rule', { 'MAC address': '0011223344FF', Comment: 'phone' }, 'Add');
  await expectMessage('Add a rule', 'Added.');
  assert.deepEqual(await rows('Rules'), [['1', '00:11:22:AA:BB:CC', 'laptop'], ['2', '00:11:22:33:44:FF', 'phone']]);
  await switchTable('Switch', 'MAC filter on', true);
  await open('mac');
  assert.equal(await isChecked('Switch', 'MAC filter on'), true);
  await shoot('mac');
  await deleteRows('Rules', (r) => r[2] === 'phone');
  assert.deepEqual((await rows('Rules')).map((r) => r[2]), ['laptop']);
});

test('port forwarding: add TCP and UDP, list, switch, delete', async () => {
  await open('portfwd');
  await fill('Add a rule', {
    'LAN host': '192.168.1.50', Protocol: 'TCP&UDP', 'First WAN port': '8080', 'Last WAN port': '8081',
    'First LAN port': '80', 'Last LAN port': '81', Comment: 'web',
  }, 'Add');
  await expectMessage('Add a rule', 'Added.');
  assert.deepEqual(await rows('Rules'), [['1', '192.168.1.50', 'TCP+UDP', '8080-8081', '80-81', 'web']]);
  await switchTable('Switch', 'Port forwarding on', true);
  await open('portfwd');
  assert.equal(await isChecked('Switch', 'Port forwarding on'), true);
  await shoot('portfwd');
  await deleteRows('Rules', (r) => r[5] === 'web');
  assert.deepEqual(await rows('Rules'), []);
});

test('URL filter and parental rules: add, list, switch, delete', async () => {
  await open('url');
  await fill('Add a URL rule', { 'URL or part of one': 'example.com/ads' }, 'Add');
  await expectMessage('Add a URL rule', 'Added.');
  const c = card('Add a parental rule');
  for (const day of ['Mon', 'Wed', 'Sun']) await c.getByLabel(day, { exact: true }).check();
  await fill('Add a parental rule', { Keyword: 'games', 'Device MAC address': '001122aabbcc', From: '08:00', Until: '20:30' }, 'Add');
  await expectMessage('Add a parental rule', 'Added.');
  assert.deepEqual(await rows('URL filter rules'), [['1', 'example.com/ads']]);
  assert.deepEqual(await rows('Parental rules'), [['2', 'games', '00:11:22:AA:BB:CC', 'Mon Wed Sun', '08:00-20:30']]);
  await switchTable('Switch', 'URL filter and parental rules on', true);
  await open('url');
  assert.equal(await isChecked('Switch', 'URL filter and parental rules on'), true);
  await shoot('url');
  await deleteRows('Parental rules', () => true);
  assert.deepEqual(await rows('Parental rules'), []);
  await deleteRows('URL filter rules', () => true);
  assert.deepEqual(await rows('URL filter rules'), []);
});

test('IP QoS and MAC QoS: settings, add, list, delete; the MAC list stops at 8', async () => {
  await open('qos');
  await fill('IP QoS', { 'IP QoS on': true, 'Uplink speed': '20000', 'Downlink speed': '100000' }, 'Save');
  await expectMessage('IP QoS', 'Saved.');
  await fill('Add an IP QoS rule', {
    'First address': '192.168.1.10', 'Last address': '192.168.1.20', 'Upstream bandwidth': '512',
    'Downstream bandwidth': '2048', Comment: 'kids',
  }, 'Add');
  await expectMessage('Add an IP QoS rule', 'Added.');
  assert.deepEqual(await rows('IP QoS rules'), [['1', '192.168.1.10-192.168.1.20', '512', '2048', 'kids']]);

  for (let i = 0; i < 8; i += 1) {
    await fill('Add a device', { 'MAC address': `00:11:22:33:44:0${i}`, Priority: i % 2 ? '2' : '1' }, 'Add');
    await expectMessage('Add a device', 'Added.');
  }
  const devices = await rows('MAC QoS devices');
  assert.equal(devices.length, 8);
  assert.deepEqual(devices.slice(0, 3), [['00:11:22:33:44:00', 'high', '1'], ['00:11:22:33:44:01', 'ultra', '1'], ['00:11:22:33:44:02', 'high', '2']]);
  assert.equal(await card('Add a device').getByRole('button', { name: 'Add' }).isDisabled(), true);
  await card('Add a device').locator('.note', { hasText: 'at most 8' }).waitFor();
  await switchTable('MAC QoS', 'MAC QoS on', true);

  await open('qos');
  assert.equal(await isChecked('IP QoS', 'IP QoS on'), true);
  assert.equal(await card('IP QoS').getByLabel('Uplink speed').inputValue(), '20000');
  assert.equal(await isChecked('MAC QoS', 'MAC QoS on'), true);
  await shoot('qos');
  await deleteRows('IP QoS rules', () => true);
  assert.deepEqual(await rows('IP QoS rules'), []);
  await deleteRows('MAC QoS devices', (r) => r[0] !== '00:11:22:33:44:03');
  assert.deepEqual(await rows('MAC QoS devices'), [['00:11:22:33:44:03', 'ultra', '1']]);
});

test('a schedule attached to a rule shows on the schedule page and can be deleted', async () => {
  await open('mac');
  await fill('Add a rule', { 'MAC address': '66:55:44:33:22:11', Comment: 'tv' }, 'Add');
  await expectMessage('Add a rule', 'Added.');

  await open('schedule');
  const title = 'Rules and their schedules';
  const listed = await rows(title);
  assert.deepEqual(listed, [
    ['IP/port', '192.168.1.20 TCP+UDP 80-90', 'always'],
    ['MAC', '00:11:22:AA:BB:CC', 'always'],
    ['MAC', '66:55:44:33:22:11', 'always'],
  ]);
  const c = card(title);
  await c.locator('tbody tr').nth(0).locator('input[type=checkbox]').check();
  await c.locator('tbody tr').nth(2).locator('input[type=checkbox]').check();
  for (const day of ['Mon', 'Wed', 'Fri']) await c.getByLabel(day, { exact: true }).check();
  await fill(title, { From: '08:00', Until: '18:00' }, 'Attach to ticked rules');
  await expectMessage(title, 'Schedule attached.');
  assert.deepEqual((await rows(title)).map((r) => r[2]), ['Mon Wed Fri 08:00-18:00', 'always', 'Mon Wed Fri 08:00-18:00']);
  assert.deepEqual(await rows('Schedules'), [
    ['IP/port', '192.168.1.20 TCP+UDP 80-90', 'Mon Wed Fri', '08:00-18:00'],
    ['MAC', '66:55:44:33:22:11', 'Mon Wed Fri', '08:00-18:00'],
  ]);

  await open('schedule');
  await shoot('schedule');
  await deleteRows('Schedules', (r) => r[0] === 'MAC');
  assert.deepEqual((await rows('Schedules')).map((r) => r[1]), ['192.168.1.20 TCP+UDP 80-90']);

  // Deleting the rule takes its schedule along.
  await open('ipport');
  await deleteRows('Rules', () => true);
  await open('schedule');
  assert.deepEqual(await rows('Schedules'), []);
});

test('a session the daemon does not know leads to the login page; logging out ends it', async () => {
  await page.evaluate(() => sessionStorage.setItem('webcfg.token', 'forged'));
  await page.goto(`${env.base}/#/mac`);
  await page.waitForURL(/#\/login$/);
  assert.equal(await page.evaluate(() => sessionStorage.getItem('webcfg.token')), null);

  await page.getByLabel('Password').fill(PASSWORD);
  await page.getByRole('button', { name: 'Log in' }).click();
  await page.waitForSelector('main[data-ready="mac"]');
  const token = await page.evaluate(() => sessionStorage.getItem('webcfg.token'));
  await page.getByRole('button', { name: 'Log out' }).click();
  await page.waitForURL(/#\/login$/);
  const reply = await fetch(`${env.base}/api/getMacFilterRules`, {
    method: 'POST', headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' }, body: '{}',
  });
  assert.equal(reply.status, 401);
});
