// Who may change what, in Chromium against webcfgd: API tokens made (the
// secret shown once), used and revoked on the page; a change made on a page
// that another client has overtaken is refused (412), said so and reloaded
// with what was typed kept; a value the daemon refuses shows its problem's
// detail beside the field.
import { test, before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { createRequire } from 'node:module';
import { start, repo, logIn, openRoute, cardOf } from './harness.mjs';

const PASSWORD = 'access pass 9';
const AXE = fs.readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');
let env;
let page;
const pageErrors = [];
const card = (title) => cardOf(page, title);
const open = (route) => openRoute(page, env.base, route);

before(async () => {
  env = await start(PASSWORD, { sysconfDir: process.env.WEBCFG_SYSCONF || path.join(repo, 'build/sysconf') });
  page = await env.context.newPage();
  page.on('pageerror', (err) => pageErrors.push(err.message));
  // Leaving a page with unsaved input asks; the tests go on.
  page.on('dialog', (d) => d.accept());
  await logIn(page, env.base, PASSWORD);
});
afterEach(() => { assert.deepEqual(pageErrors.splice(0), [], 'the page threw'); });
after(async () => { if (env) await env.stop(); });

// A call of a second client: the test itself, with the page's session or a token.
async function api(method, route, body, bearer) {
  const token = bearer || await page.evaluate(() => sessionStorage.getItem('webcfg.token'));
  const headers = { Authorization: `Bearer ${token}` };
  if (body !== undefined) headers['Content-Type'] = 'application/json';
  const reply = await fetch(`${env.base}/api/${route}`, { method, headers, body: body === undefined ? undefined : JSON.stringify(body) });
  const text = await reply.text();
  return { status: reply.status, headers: reply.headers, body: text ? JSON.parse(text) : null };
}

async function axeClean(what) {
  await page.evaluate(AXE);
  const found = await page.evaluate(async () => {
    // eslint-disable-next-line no-undef
    const result = await axe.run(document, { resultTypes: ['violations'] });
    return result.violations.map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`);
  });
  assert.deepEqual(found, [], `axe-core on ${what}`);
}

const focused = () => page.evaluate(() => document.activeElement.getAttribute('aria-label') || document.activeElement.textContent);

test('a token is made with its secret shown once, works, and is revoked after a confirmation', async () => {
  await open('password');
  const c = card('API tokens');
  await c.getByText('No tokens yet.').waitFor();
  await c.getByLabel('Name', { exact: true }).fill('backup');
  await c.getByLabel('May').selectOption('read');
  await c.getByRole('button', { name: 'Make token' }).click();

  const warning = c.getByRole('alert');
  await warning.getByText('Copy the token backup now: it will not be shown again.').waitFor();
  const secret = await warning.getByLabel('Token backup (read)').inputValue();
  assert.match(secret, /^wct_/);
  assert.equal(await focused(), 'Copy', 'the focus is on the copy button');
  const row = c.locator('tbody tr');
  assert.equal(await row.count(), 1);
  assert.deepEqual((await row.locator('td').allTextContents()).slice(0, 2), ['backup', 'read']);
  assert.equal(await row.locator('td[data-label="Last used"]').textContent(), 'never');
  await axeClean('the tokens card with a new secret');

  // The token reads and may not write; the page never shows it again.
  assert.equal((await api('GET', 'v1/config', undefined, secret)).status, 200);
  assert.equal((await api('POST', 'setFirewallType', { firewallType: '3' }, secret)).status, 403);
  await warning.getByRole('button', { name: 'I have copied it' }).click();
  assert.equal(await c.getByRole('alert').count(), 0);
  assert.equal(await page.evaluate(() => document.activeElement.name), 'name');
  await open('password');
  assert.equal(await page.evaluate((s) => document.body.innerText.includes(s)
    || [...document.querySelectorAll('input')].some((i) => i.value === s), secret), false, 'the secret is not shown again');
  assert.equal(await row.count(), 1);

  const revoke = c.getByRole('button', { name: 'Revoke token backup' });
  const dialog = page.getByRole('dialog', { name: 'Revoke token backup?' });
  await revoke.click();
  await dialog.getByRole('button', { name: 'Cancel' }).click();
  assert.equal(await row.count(), 1, 'cancelled, still there');
  assert.equal(await focused(), 'Revoke token backup');
  await revoke.click();
  await dialog.getByRole('button', { name: 'Revoke' }).click();
  await c.getByText('Token backup revoked.').waitFor();
  await c.getByText('No tokens yet.').waitFor();
  assert.equal(await focused(), 'Token backup revoked.');
  assert.equal((await api('GET', 'v1/config', undefined, secret)).status, 401);
});

test('a token the router refuses says why in its problem\'s words', async () => {
  await open('password');
  const c = card('API tokens');
  const make = async (name) => {
    await c.getByLabel('Name', { exact: true }).fill(name);
    const [reply] = await Promise.all([page.waitForResponse((r) => r.url().endsWith('/api/v1/tokens') && r.request().method() === 'POST'),
      c.getByRole('button', { name: 'Make token' }).click()]);
    return reply;
  };
  const sentence = (t) => `${t[0].toUpperCase()}${t.slice(1)}${/[.!?]$/.test(t) ? '' : '.'}`;
  for (const [name, status] of [['two words', 422], ['twice', 201], ['twice', 409]]) {
    const reply = await make(name);
    assert.equal(reply.status(), status, name);
    if (status === 201) { await c.getByRole('button', { name: 'I have copied it' }).click(); continue; }
    assert.equal(reply.headers()['content-type'], 'application/problem+json');
    const { detail } = await reply.json();
    await c.locator('.msg.error').getByText(sentence(detail), { exact: true }).waitFor();
  }
  assert.equal(await c.locator('tbody tr').count(), 1);
  await c.getByRole('button', { name: 'Revoke token twice' }).click();
  await page.getByRole('dialog').getByRole('button', { name: 'Revoke' }).click();
  await c.getByText('No tokens yet.').waitFor();
});

test('a change made after another client changed the configuration is refused, reloaded, and what was typed stays', async () => {
  await open('wan');
  const type = card('Firewall type').getByLabel('Firewall type', { exact: true });
  const ping = card('VPN pass-through and ping filter').getByLabel('Filter pings from the WAN');
  const pingBefore = await ping.isChecked();
  await type.fill('7');
  // The second client changes another card's setting meanwhile.
  const other = await api('POST', 'setVpnPassCfg', { wanPingFilter: pingBefore ? '0' : '1', l2tpPassThru: '0', pptpPassThru: '0', ipsecPassThru: '0' });
  assert.equal(other.status, 200);
  assert.match(other.headers.get('etag') || '', /^"\d+"$/);

  const sent = page.waitForRequest((r) => r.url().endsWith('/api/setFirewallType'));
  await card('Firewall type').getByRole('button', { name: 'Save' }).click();
  assert.match((await sent).headers()['if-match'] || '', /^"\d+"$/, 'the change is sent on condition');
  await card('Firewall type').getByText(/changed elsewhere/).waitFor();
  await page.waitForFunction((want) => document.querySelector('input[name=wanPingFilter]').checked === want, !pingBefore);
  assert.equal(await type.inputValue(), '7', 'what was typed is kept');
  assert.notEqual((await api('POST', 'getFirewallType', {})).body.firewallType, '7', 'nothing was saved');
  await axeClean('the wan page after a 412');

  // Sent again on the page's new reading, it goes through.
  await card('Firewall type').getByRole('button', { name: 'Save' }).click();
  await card('Firewall type').getByText('Saved.').waitFor();
  assert.equal(String((await api('POST', 'getFirewallType', {})).body.firewallType), '7');
});

test('a rule list overtaken by another client: the delete is refused and the list reloaded', async () => {
  await open('mac');
  const rules = card('Rules');
  const add = card('Add a rule');
  await add.getByLabel('MAC address', { exact: true }).fill('00:11:22:33:44:55');
  await add.getByRole('button', { name: 'Add' }).click();
  await add.getByText('Added.').waitFor();
  assert.equal((await api('POST', 'setMacFilterRules', { addEffect: '0', macAddress: '00:11:22:33:44:66', comment: 'other' })).status, 200);
  await rules.getByRole('checkbox', { name: /00:11:22:33:44:55/ }).check();
  await rules.getByRole('button', { name: 'Delete ticked' }).click();
  await page.locator('dialog[open]').getByRole('button', { name: /^Delete / }).click();
  await rules.getByText(/changed elsewhere/).waitFor();
  await rules.getByText('00:11:22:33:44:66').waitFor();
  assert.equal(await rules.locator('tbody tr').count(), 2, 'nothing was deleted; the other rule is listed');

  // Undo after another client's change adds the rule again to the
  // configuration as it is then, rather than being refused.
  await rules.getByRole('checkbox', { name: /00:11:22:33:44:55/ }).check();
  await rules.getByRole('button', { name: 'Delete ticked' }).click();
  await page.locator('dialog[open]').getByRole('button', { name: /^Delete / }).click();
  await rules.getByText('Deleted 1 rule.').waitFor();
  assert.equal((await api('POST', 'setMacFilterRules', { addEffect: '0', macAddress: '00:11:22:33:44:77', comment: 'third' })).status, 200);
  await page.locator('.notice').getByRole('button', { name: 'Undo' }).click();
  await page.locator('.notice', { hasText: 'Restored 1 rule.' }).waitFor();
  assert.deepEqual((await rules.locator('tbody td[data-label="MAC address"]').allTextContents()).sort(),
    ['00:11:22:33:44:55', '00:11:22:33:44:66', '00:11:22:33:44:77']);
});

test('a value the daemon refuses shows its problem detail beside the field', async () => {
  await open('wan');
  const c = card('Firewall type');
  // The page's own check would stop 300; the request is changed on its way
  // so that the daemon's refusal is what the page shows.
  await page.route('**/api/setFirewallType', (route) => route.continue({ postData: JSON.stringify({ firewallType: '300' }) }));
  const answered = page.waitForResponse((r) => r.url().endsWith('/api/setFirewallType'));
  await c.getByLabel('Firewall type', { exact: true }).fill('5');
  await c.getByRole('button', { name: 'Save' }).click();
  const reply = await answered;
  await page.unroute('**/api/setFirewallType');
  assert.equal(reply.status(), 422);
  assert.equal(reply.headers()['content-type'], 'application/problem+json');
  const problem = await reply.json();
  assert.equal(problem.status, 422);
  assert.ok(problem.detail, 'the problem has a detail');
  await c.locator('.problem').getByText(problem.detail, { exact: true }).waitFor();
  await c.getByText('Please correct the marked field.').waitFor();
  assert.equal(await page.evaluate(() => document.activeElement.name), 'firewallType');
});
