// What the pages say is in force, in Chromium against webcfgd running the
// real sysconf: with applying off, a banner on every page saying so and how
// to turn it on, "Saved (not enforced)" after a change and never "Applied";
// the overview's parts switched off with rules; the device picker without a
// LAN interface. Then applying on (an nft stand-in that takes every ruleset):
// no banner, and "Applied".
import { test, before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { start, repo, logIn, openRoute, cardOf } from './harness.mjs';

const PASSWORD = 'truth pass 11';
const ROUTES = ['overview', 'wan', 'ipport', 'mac', 'portfwd', 'url', 'qos', 'schedule', 'history', 'password'];
const NOT_ENFORCING = 'Rules are saved but this router is not enforcing them.';
let env;
let page;
const pageErrors = [];
const beside = (name) => path.join(env.dir, name);
const banner = () => page.locator('p.off-line');
const card = (title) => cardOf(page, title);

before(async () => {
  env = await start(PASSWORD, { sysconfDir: process.env.WEBCFG_SYSCONF || path.join(repo, 'build/sysconf') });
  fs.writeFileSync(beside('nft'), '#!/bin/sh\nexit 0\n');
  fs.chmodSync(beside('nft'), 0o755);
  fs.writeFileSync(beside('leases'), '1999999999 02:00:00:00:00:23 192.168.1.23 printer *\n');
  fs.writeFileSync(beside('sysconf.conf'), `apply = 0\nservices = 0\nlan_if = nosuchlan0\nleases = ${beside('leases')}\n`);
  page = await env.context.newPage();
  page.on('pageerror', (err) => pageErrors.push(err.message));
  page.on('dialog', (d) => d.accept());
  // Every text the apply line ever shows, however briefly.
  await page.addInitScript(() => {
    window.applyTexts = [];
    new MutationObserver(() => {
      const line = document.querySelector('p.apply-state');
      if (line && line.textContent) window.applyTexts.push(line.textContent);
    }).observe(document, { subtree: true, childList: true, characterData: true });
  });
  await page.goto(`${env.base}/#/login`);
  assert.equal(await banner().isVisible(), false, 'no banner before the login');
  await logIn(page, env.base, PASSWORD);
});

afterEach(() => { assert.deepEqual(pageErrors.splice(0), [], 'the page threw'); });
after(async () => { if (env) await env.stop(); });

const open = (route) => openRoute(page, env.base, route);

async function saveFirewallType(value) {
  const c = card('Firewall type');
  await c.getByLabel('Firewall type', { exact: true }).fill(String(value));
  await c.getByRole('button', { name: 'Save', exact: true }).click();
}

const applyLine = () => page.locator('p.apply-state');

test('with applying off every page says so and how to turn it on, and nothing says "Applied"', async () => {
  for (const route of ROUTES) {
    await open(route);
    await banner().filter({ hasText: NOT_ENFORCING }).waitFor();
    assert.match(await banner().textContent(), /WEBCFG_FIREWALL_APPLY=1/, route);
  }
  await open('wan');
  await saveFirewallType(3);
  await applyLine().filter({ hasText: 'Saved (not enforced)' }).waitFor();
  await open('mac');
  const add = card('Add a rule');
  await add.getByLabel('MAC address', { exact: true }).fill('66:55:44:33:22:11');
  await add.getByRole('button', { name: 'Add', exact: true }).click();
  await add.locator('.msg', { hasText: 'Added.' }).waitFor();
  await applyLine().filter({ hasText: 'Saved (not enforced)' }).waitFor();
  const texts = await page.evaluate(() => window.applyTexts);
  assert.ok(!texts.some((t) => t.includes('Applied')), texts.join(' | '));
});

test('the overview names not enforcing, and each part switched off that holds rules', async () => {
  await open('overview');
  const problems = card('Problems');
  await problems.locator('li', { hasText: NOT_ENFORCING }).waitFor();
  await problems.getByRole('link', { name: 'MAC filter is off: 1 rule is not enforced.' }).waitFor();
  assert.equal(await problems.getByText('No problems found.').count(), 0);
});

test('without the LAN interface the picker says so and offers the leased devices', async () => {
  await open('ipport');
  const picker = card('Add a rule').locator('select.picker');
  await picker.focus();
  await picker.locator('option', { hasText: 'LAN interface nosuchlan0 not found: devices from the DHCP leases only' }).waitFor({ state: 'attached' });
  await picker.selectOption({ label: 'printer · 192.168.1.23 · 02:00:00:00:00:23' });
  assert.equal(await card('Add a rule').getByLabel('LAN host', { exact: true }).inputValue(), '192.168.1.23');
});

test('with applying on the banner goes and a change is "Applied"', async () => {
  fs.writeFileSync(beside('sysconf.conf'), `apply = 1\nservices = 0\nnft = ${beside('nft')}\n`);
  await open('wan');
  await saveFirewallType(4);
  await applyLine().filter({ hasText: 'Applied' }).waitFor();
  assert.equal(await banner().isVisible(), false);
  await open('overview');
  await card('Problems').locator('li').first().waitFor();
  assert.equal(await card('Problems').locator('li', { hasText: NOT_ENFORCING }).count(), 0);
});
