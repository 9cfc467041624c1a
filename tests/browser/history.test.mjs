// The apply state, the history page, backup and restore, in Chromium
// against webcfgd running the real sysconf, applying to an nft stand-in
// that refuses every ruleset while the file "refuse" lies beside the store.
import { test, before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { start, repo, artifacts, logIn, openRoute, cardOf } from './harness.mjs';

const PASSWORD = 'history pass 5';
let env;
let page;
const pageErrors = [];
const beside = (name) => path.join(env.dir, name);
const card = (title) => cardOf(page, title);
const state = () => page.locator('p.apply-state');

before(async () => {
  const sysconfDir = process.env.WEBCFG_SYSCONF || path.join(repo, 'build/sysconf');
  env = await start(PASSWORD, { sysconfDir });
  fs.writeFileSync(beside('nft'), '#!/bin/sh\nif [ -f "$(dirname "$0")/refuse" ]; then\n'
    + '  echo "firewall.nft.new:7:3-9: Error: syntax error, unexpected junk" >&2; exit 1\nfi\nexit 0\n');
  fs.chmodSync(beside('nft'), 0o755);
  fs.writeFileSync(beside('sysconf.conf'), `apply = 1\nservices = 0\nnft = ${beside('nft')}\n`);
  page = await env.context.newPage();
  page.on('pageerror', (err) => pageErrors.push(err.message));
  await logIn(page, env.base, PASSWORD);
});

afterEach(() => { assert.deepEqual(pageErrors.splice(0), [], 'the page threw'); });
after(async () => { if (env) await env.stop(); });

const open = (route) => openRoute(page, env.base, route);

async function setFirewallType(value) {
  const c = card('Firewall type');
  await c.getByLabel('Firewall type', { exact: true }).fill(String(value));
  await c.getByRole('button', { name: 'Save', exact: true }).click();
}

async function expectState(text) {
  await page.waitForFunction((wanted) => document.querySelector('p.apply-state').textContent.startsWith(wanted),
    text, { timeout: 15000 });
}

test('each change shows its apply state; a refusal stays until an apply succeeds', async () => {
  await open('wan');
  await setFirewallType(2);
  await expectState('Applied');
  fs.writeFileSync(beside('refuse'), '');
  await setFirewallType(3);
  await expectState('Could not apply: firewall.nft.new:7:3-9: Error: syntax error, unexpected junk');
  await open('ipport');
  await expectState('Could not apply:');
  fs.rmSync(beside('refuse'));
  await open('wan');
  await setFirewallType(4);
  await expectState('Applied');
});

test('the history lists the versions, shows one, and reverts after a confirmation', async () => {
  await open('history');
  const rows = card('Versions').locator('tbody tr');
  assert.equal(await rows.count(), 3);
  assert.equal(await rows.first().locator('td[data-label="What changed"]').textContent(), 'Firewall type: 4');
  assert.equal(await rows.first().locator('td[data-label="Who"]').textContent(), 'admin (browser)');
  await rows.nth(2).getByRole('button', { name: 'Details of version 1' }).click();
  await page.getByRole('heading', { name: /^Version 1: / }).waitFor();
  assert.deepEqual(await page.locator('tr.details tbody td').first().textContent(), 'Firewall type: 2');
  await rows.nth(2).getByRole('button', { name: 'Details of version 1' }).click();

  const dialog = page.getByRole('dialog', { name: 'Revert to version 1?' });
  await rows.nth(2).getByRole('button', { name: 'Revert to version 1' }).click();
  await dialog.getByRole('button', { name: 'Cancel' }).click();
  assert.equal(await rows.count(), 3, 'cancelled, nothing reverted');
  assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Revert to version 1…', 'the focus goes back to the button');
  await rows.nth(2).getByRole('button', { name: 'Revert to version 1' }).click();
  await dialog.getByRole('button', { name: 'Revert to version 1' }).click();
  await card('Versions').getByText('Done: version 4 holds the configuration of version 1.').waitFor();
  assert.equal(await rows.count(), 4);
  assert.equal(await rows.first().locator('td[data-label="Who"]').textContent(), 'admin (browser)');
  assert.equal(await rows.first().locator('td[data-label="What changed"]').textContent(), 'Revert: Firewall type: 2');
  await expectState('Applied');
  await page.screenshot({ path: path.join(artifacts, 'history.png'), fullPage: true });
  // At phone width nothing sticks out sideways.
  await page.setViewportSize({ width: 390, height: 844 });
  try {
    const wide = await page.evaluate(() => document.documentElement.scrollWidth);
    assert.ok(wide <= 390, `the history page is ${wide}px wide at phone width`);
    await page.screenshot({ path: path.join(artifacts, 'history-390.png'), fullPage: true });
  } finally {
    await page.setViewportSize({ width: 1100, height: 800 });
  }
});

test('a backup downloads; a restore shows each refusal beside its item and changes nothing', async () => {
  await open('history');
  const c = card('Backup and restore');
  const [download] = await Promise.all([page.waitForEvent('download'), c.getByRole('button', { name: 'Download backup' }).click()]);
  const saved = beside('backup.json');
  await download.saveAs(saved);
  const doc = JSON.parse(fs.readFileSync(saved, 'utf8'));
  assert.equal(doc.schema, 2);
  assert.equal(doc.settings.firewallType, 2);

  const bad = structuredClone(doc);
  bad.settings.remotePort = 70000;
  bad.settings.dmzAddress = '192.168.1';
  await c.getByLabel('Backup file').setInputFiles({ name: 'bad.json', mimeType: 'application/json', buffer: Buffer.from(JSON.stringify(bad)) });
  await c.getByRole('button', { name: 'Restore…' }).click();
  await page.getByRole('dialog').getByRole('button', { name: 'Replace the configuration' }).click();
  const refused = c.locator('.refusals tbody tr');
  await refused.first().waitFor();
  const cells = async (i) => refused.nth(i).locator('td').allTextContents();
  assert.deepEqual(await cells(0), ['Remote port', '70000', 'not in 0..65535']);
  assert.deepEqual(await cells(1), ['DMZ address', '"192.168.1"', 'not an IPv4 address']);
  assert.equal(await card('Versions').locator('tbody tr').count(), 4, 'nothing written');
  await page.screenshot({ path: path.join(artifacts, 'restore-refused.png'), fullPage: true });

  const good = structuredClone(doc);
  good.settings.firewallType = 6;
  await c.getByLabel('Backup file').setInputFiles({ name: 'good.json', mimeType: 'application/json', buffer: Buffer.from(JSON.stringify(good)) });
  await c.getByRole('button', { name: 'Restore…' }).click();
  await page.getByRole('dialog', { name: 'Restore this backup? 1 change' }).getByText('Firewall type: 2 → 6').waitFor();
  await page.getByRole('dialog').getByRole('button', { name: 'Replace the configuration' }).click();
  await c.getByText('Restored as version 5.').waitFor();
  assert.equal(await c.locator('.refusals').count(), 0);
  await expectState('Applied');
  const first = card('Versions').locator('tbody tr').first();
  assert.equal(await first.locator('td[data-label="Who"]').textContent(), 'admin (browser)');
  assert.equal(await first.locator('td[data-label="What changed"]').textContent(), 'Restore: Firewall type: 6');
});

test('a schedule attached on the schedule page is in the ruleset in force without another change', async () => {
  await open('mac');
  // Each reply comes once the hook's own reload has run.
  const sw = card('Rules');
  await sw.getByLabel('MAC filter on', { exact: true }).setChecked(true);
  await sw.getByRole('button', { name: 'Save', exact: true }).click();
  await sw.locator('.msg', { hasText: 'Saved.' }).waitFor();
  const add = card('Add a rule');
  await add.getByLabel('MAC address', { exact: true }).fill('66:55:44:33:22:11');
  await add.getByRole('button', { name: 'Add', exact: true }).click();
  await add.locator('.msg', { hasText: 'Added.' }).waitFor();
  const ruleset = () => fs.readFileSync(beside('firewall.nft'), 'utf8');
  assert.match(ruleset(), /66:55:44:33:22:11/);
  // A scheduled block is an element of a day's set, keyed by the MAC and its hours.
  const scheduled = /66:55:44:33:22:11 \. "\d\d:\d\d/;
  assert.doesNotMatch(ruleset(), scheduled);

  await open('schedule');
  const c = card('Rules and their schedules');
  await c.locator('tbody tr').first().locator('input[type=checkbox]').check();
  await c.getByLabel('Mon', { exact: true }).check();
  await c.getByLabel('From', { exact: true }).fill('08:00');
  await c.getByLabel('Until', { exact: true }).fill('18:00');
  await c.getByRole('button', { name: 'Attach to ticked rules', exact: true }).click();
  await c.locator('.msg', { hasText: 'Schedule attached.' }).waitFor();
  await expectState('Applied');
  assert.match(ruleset(), scheduled);
  const status = await (await page.request.get(`${env.base}/api/status`, {
    headers: { Authorization: `Bearer ${await page.evaluate(() => sessionStorage.getItem('webcfg.token'))}` },
  })).json();
  assert.equal(status.in_force, status.committed);
});
