// Auto-undo in Chromium against webcfgd: the control opens a window, the
// ribbon counts down and survives a reload, "Keep changes" keeps and
// "Undo now" goes back.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { start, artifacts } from './harness.mjs';

const PASSWORD = 'safe pass 9';
let env;
let page;

before(async () => {
  env = await start(PASSWORD);
  page = await env.context.newPage();
  await page.goto(`${env.base}/#/login`);
  await page.getByLabel('Password').fill(PASSWORD);
  await page.getByRole('button', { name: 'Log in' }).click();
  // Login opens the overview; these tests work on the WAN page.
  await page.waitForSelector('main[data-ready="overview"]');
  await page.goto(`${env.base}/#/wan`);
  await page.waitForSelector('main[data-ready="wan"]');
});

after(async () => { if (env) await env.stop(); });

const hook = (name, fields = {}) => page.evaluate(async ([n, f]) => (await fetch(`/api/${n}`, {
  method: 'POST',
  headers: { 'Content-Type': 'application/json', Authorization: `Bearer ${sessionStorage.getItem('webcfg.token')}` },
  body: JSON.stringify(f),
})).json(), [name, fields]);
const firewallType = async () => Number((await hook('getFirewallType')).firewallType);
const ribbon = () => page.locator('.ribbon');
const secondsShown = async () => Number((await ribbon().locator('.countdown').textContent()).match(/in (\d+) s/)[1]);

test('the ribbon counts down, survives a reload, and "Keep changes" keeps', async () => {
  await hook('setFirewallType', { firewallType: '1' });  // a version to return to
  await page.getByRole('button', { name: 'Auto-undo', exact: true }).click();
  await ribbon().getByText(/roll back to version \d+ in \d+ s unless you keep them/).waitFor();
  const first = await secondsShown();
  assert.ok(first >= 118 && first <= 120, `${first} s left`);
  await page.screenshot({ path: path.join(artifacts, 'safe-ribbon.png') });
  await page.waitForTimeout(3100);
  assert.ok(await secondsShown() <= first - 2, 'the countdown moves');
  await page.reload();
  await page.waitForSelector('main[data-ready="wan"]');
  await ribbon().getByText(/unless you keep them/).waitFor();
  assert.ok(await secondsShown() <= first - 2);
  assert.equal(await page.getByRole('button', { name: 'Auto-undo', exact: true }).isVisible(), false);

  await hook('setFirewallType', { firewallType: '2' });
  await ribbon().getByRole('button', { name: 'Keep changes' }).click();
  await ribbon().getByText('Changes kept.').waitFor();
  assert.equal(await ribbon().getByRole('button', { name: 'Undo now' }).count(), 0);
  assert.equal(await firewallType(), 2);
  assert.equal((await hook('getFirewallType')).error, undefined);
});

test('"Undo now" goes back at once and the page shows the value from before', async () => {
  await page.getByRole('button', { name: 'Auto-undo', exact: true }).click();
  await ribbon().getByText(/unless you keep them/).waitFor();
  await hook('setFirewallType', { firewallType: '3' });
  assert.equal(await firewallType(), 3);
  await ribbon().getByRole('button', { name: 'Undo now' }).click();
  await ribbon().getByText('Changes undone.').waitFor();
  assert.equal(await firewallType(), 2);
  await page.waitForSelector('main[data-ready="wan"]');
  assert.equal(await page.getByLabel('Firewall type', { exact: true }).inputValue(), '2');
  assert.equal(await page.getByRole('button', { name: 'Auto-undo', exact: true }).isVisible(), true);
});

test('from outside the LAN, a firewall type change opens a window by itself and says so', async () => {
  // The daemon says where the caller is; the page is made to hear "outside".
  await page.route('**/api/safe', async (route) => {
    const response = await route.fetch();
    const body = await response.json();
    await route.fulfill({ response, json: { ...body, outside_lan: true } });
  });
  try {
    await page.reload();
    await page.waitForSelector('main[data-ready="wan"]');
    const c = page.locator('section.card').filter({ has: page.getByRole('heading', { name: 'Firewall type', exact: true }) });
    await c.getByLabel('Firewall type', { exact: true }).fill('4');
    await c.getByRole('button', { name: 'Save', exact: true }).click();
    await ribbon().getByText('This change comes from outside the LAN, so auto-undo started by itself.').waitFor();
    await ribbon().getByText(/unless you keep them/).waitFor();
    assert.equal(await firewallType(), 4, 'the change itself went through');
    await ribbon().getByRole('button', { name: 'Undo now' }).click();
    await ribbon().getByText('Changes undone.').waitFor();
    assert.equal(await firewallType(), 2);
    // A VPN change is not one of those: no window opens for it.
    await page.waitForSelector('main[data-ready="wan"]');
    const vpn = page.locator('section.card').filter({ has: page.getByRole('heading', { name: 'VPN pass-through and ping filter', exact: true }) });
    await vpn.getByRole('button', { name: 'Save', exact: true }).click();
    await vpn.getByText(/Saved|Applied/).first().waitFor();
    const status = await page.evaluate(async () => (await fetch('/api/safe', {
      headers: { Authorization: `Bearer ${sessionStorage.getItem('webcfg.token')}` } })).json());
    assert.equal(status.safe, null);
  } finally {
    await page.unroute('**/api/safe');
  }
});

test('a push from the fleet\'s window is named as such, with nothing to keep or undo', async () => {
  // The window as the agent opens one (tests/fleet covers the agent's own).
  const fleetWindow = { owner: 'other', returns_to: 7, seconds_left: 45, yours_to_close: false, fleet: true };
  await page.route('**/api/safe', (route) => route.fulfill({ json: { safe: fleetWindow, outside_lan: false } }));
  try {
    await page.reload();
    await page.waitForSelector('main[data-ready="wan"]');
    await ribbon().getByText(/a push from the fleet rolls back to version 7 in \d+ s unless the router keeps it\. Changes wait until then\./).waitFor();
    assert.equal(await ribbon().getByRole('button').count(), 0);
  } finally {
    await page.unroute('**/api/safe');
  }
  await page.reload();
  await page.waitForSelector('main[data-ready="wan"]');
});
