// Counters on the rule rows and the device picker, in Chromium against
// webcfgd. The daemon's nft and neighbour table are stand-ins that print
// what the test wrote beside the store: nft's listing, with counts for the
// identities the daemon itself reported, and one LAN device.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { start, logIn, openRoute, cardOf } from './harness.mjs';

const PASSWORD = 'network pass 3';
const DEVICE = { ip: '192.168.1.23', mac: '02:00:00:00:00:23', name: 'printer' };
let env;
let page;
let counterReads = 0;

const beside = (name) => path.join(env.dir, name);
const writeListing = (rules) => fs.writeFileSync(beside('nft-listing.json'), JSON.stringify({ nftables: rules }));

before(async () => {
  env = await start(PASSWORD);
  fs.writeFileSync(beside('fake-nft'), '#!/bin/sh\ncase "$*" in *"list table"*) cat "$(dirname "$APMIB_STORE")/nft-listing.json" ;; esac\n');
  fs.chmodSync(beside('fake-nft'), 0o755);
  writeListing([]);
  fs.writeFileSync(beside('neighbours.json'), JSON.stringify([
    { dst: DEVICE.ip, dev: 'br0', lladdr: DEVICE.mac, state: ['REACHABLE'] }]));
  fs.writeFileSync(beside('leases'), `1999999999 ${DEVICE.mac} ${DEVICE.ip} ${DEVICE.name} *\n`);
  fs.writeFileSync(beside('sysconf.conf'), `apply = 1\nservices = 0\nnft = ${beside('fake-nft')}\nleases = ${beside('leases')}\n`);
  page = await env.context.newPage();
  // Leaving a page with unsaved input asks first; these tests move on.
  page.on('dialog', (d) => d.accept());
  page.on('request', (r) => { if (r.url().endsWith('/api/counters')) counterReads += 1; });
  await logIn(page, env.base, PASSWORD);
});

after(async () => { if (env) await env.stop(); });

const card = (title) => cardOf(page, title);

const open = (route) => openRoute(page, env.base, route);

test('the picker fills a rule\'s address and MAC from the LAN\'s devices; typing stays possible', async () => {
  await open('ipport');
  const add = card('Add a rule');
  const picker = add.locator('select.picker');
  await picker.focus();
  const label = `${DEVICE.name} · ${DEVICE.ip} · ${DEVICE.mac}`;
  await picker.selectOption({ label });
  assert.equal(await add.getByLabel('LAN host', { exact: true }).inputValue(), DEVICE.ip);
  await add.getByLabel('LAN host', { exact: true }).fill('192.168.1.77');
  assert.equal(await add.getByLabel('LAN host', { exact: true }).inputValue(), '192.168.1.77');
  await picker.selectOption({ label });
  await add.getByLabel('First port', { exact: true }).fill('631');
  await add.getByRole('button', { name: 'Add', exact: true }).click();
  await card('Rules').locator('tbody tr').first().waitFor();

  await open('mac');
  const macForm = card('Add a rule');
  await macForm.locator('select.picker').focus();
  await macForm.locator('select.picker').selectOption({ label });
  assert.equal(await macForm.getByLabel('MAC address', { exact: true }).inputValue(), DEVICE.mac);
});

test('each rule row shows its counters in human units and follows them while the page is visible', async () => {
  await open('ipport');
  const cell = card('Rules').locator('td.counter').first();
  await cell.filter({ hasText: 'Not in force' }).waitFor({ timeout: 10000 });
  // The daemon names the stored rule's identity; the stand-in nft counts for it.
  const reply = await page.evaluate(async () => (await fetch('/api/counters', {
    headers: { Authorization: `Bearer ${sessionStorage.getItem('webcfg.token')}` } })).json());
  const rule = reply.rules.find((r) => r.table === 'ip_port_filter');
  writeListing([{ rule: { chain: 'forward', comment: `rule ${rule.id}`, expr: [{ counter: { packets: 1234, bytes: 345678 } }, { drop: null }] } }]);
  await cell.filter({ hasText: /^1\.2 k packets, 346 KB/ }).waitFor({ timeout: 15000 });

  // Hidden, the page stops asking; shown again, it asks at once.
  await page.evaluate(() => {
    Object.defineProperty(document, 'hidden', { configurable: true, get: () => true });
    document.dispatchEvent(new Event('visibilitychange'));
  });
  const before = counterReads;
  await page.waitForTimeout(7000);
  assert.equal(counterReads, before, 'counters were read while the page was hidden');
  // Counts only grow (a count that went down is the kernel counting again, and the daemon carries on from it).
  writeListing([{ rule: { chain: 'forward', comment: `rule ${rule.id}`, expr: [{ counter: { packets: 1300, bytes: 400000 } }] } }]);
  await page.evaluate(() => {
    Object.defineProperty(document, 'hidden', { configurable: true, get: () => false });
    document.dispatchEvent(new Event('visibilitychange'));
  });
  await cell.filter({ hasText: /^1\.3 k packets, 400 KB, last \d+ s ago$/ }).waitFor({ timeout: 5000 });
});

test('every other form that asks for a LAN host has the picker beside that field, and it fills that field', async () => {
  // [page, field's label, what the picked device puts there]
  const wanted = [
    ['portfwd', 'LAN host', DEVICE.ip],
    ['wan', 'DMZ host', DEVICE.ip],
    ['qos', 'First address', DEVICE.ip],
    ['qos', 'Last address', DEVICE.ip],
    ['qos', 'MAC address', DEVICE.mac],
    ['url', 'Device MAC address', DEVICE.mac],
  ];
  const label = `${DEVICE.name} · ${DEVICE.ip} · ${DEVICE.mac}`;
  for (const [route, name, value] of wanted) {
    await open(route);
    const input = page.getByLabel(name, { exact: true }).first();
    const field = page.locator('.field').filter({ has: input }).first();
    const picker = field.locator('select.picker');
    assert.equal(await picker.count(), 1, `${route}: a picker beside ${name}`);
    await input.fill('');
    await picker.focus();
    await picker.selectOption({ label });
    assert.equal(await input.inputValue(), value, `${route}: the picker fills ${name}`);
  }
});

test('a failed counter read says so in plain words; an ended session asks to log in again and reads on', async () => {
  await open('ipport');
  const cell = card('Rules').locator('td.counter').first();
  await page.route('**/api/counters', (route) => route.fulfill({ status: 500, contentType: 'application/json', body: '{"error":"nft: list table inet fw: No such file"}' }));
  await cell.filter({ hasText: 'The counts could not be read. The router had a problem; please try again.' }).waitFor({ timeout: 10000 });
  await page.route('**/api/counters', (route) => route.fulfill({ status: 401, contentType: 'application/json', body: '{"error":"no session"}' }));
  const dialog = page.locator('dialog[open]');
  await dialog.getByRole('heading', { name: 'Your session has ended' }).waitFor({ timeout: 10000 });
  await page.unroute('**/api/counters');
  await dialog.getByLabel('Password').fill(PASSWORD);
  await dialog.getByRole('button', { name: 'Log in' }).click();
  await cell.filter({ hasText: /packets|No match yet|Not in force/ }).waitFor({ timeout: 10000 });
  assert.equal(await page.locator('dialog[open]').count(), 0);
});
