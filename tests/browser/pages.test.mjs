// The management pages in Chromium against webcfgd, at desktop and at phone
// size: what is in force, checks as the user types, every rule explained
// and listed, nothing typed lost, delete with undo, edit, pause, focus after
// actions, and axe-core on every page.
import { describe, test, before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { createRequire } from 'node:module';
import { start, artifacts, repo } from './harness.mjs';

const PASSWORD = 'pass-phrase 7';
const HOSTILE = '<script>window.__pwned=1</script><img src=x onerror="window.__pwned=2">';
const AXE = fs.readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');
const ROUTES = ['overview', 'wan', 'ipport', 'mac', 'portfwd', 'url', 'qos', 'schedule', 'password'];
const SIZES = [
  { name: 'desktop', viewport: { width: 1100, height: 800 } },
  { name: 'phone', viewport: { width: 390, height: 844 } },
];

// BROWSER_SIZES=phone runs one size only.
for (const size of SIZES.filter((s) => !process.env.BROWSER_SIZES || process.env.BROWSER_SIZES.split(',').includes(s.name))) {
  describe(`at ${size.name} size`, () => {
    let env;
    let page;
    let stay = false;
    const pageErrors = [];

    before(async () => {
      // The real sysconf (applying off), so that each change's apply state
      // settles at once.
      env = await start(PASSWORD, { viewport: size.viewport, sysconfDir: process.env.WEBCFG_SYSCONF || path.join(repo, 'build/sysconf') });
      page = await env.context.newPage();
      page.on('pageerror', (err) => pageErrors.push(err.message));
      // Leaving a page with unsaved input asks; the tests go on unless one
      // says to stay.
      page.on('dialog', (d) => (stay ? d.dismiss() : d.accept()));
    });
    afterEach(() => assert.deepEqual(pageErrors.splice(0), [], 'the page threw'));
    after(async () => { if (env) await env.stop(); });

    const card = (title) => page.locator('section.card').filter({ has: page.getByRole('heading', { name: title, exact: true }) });
    const shot = (name) => page.screenshot({ path: path.join(artifacts, `${name}-${size.name}.png`), fullPage: true });

    async function open(route) {
      // The same route again is a fresh load of its page.
      if (new URL(page.url()).hash === `#/${route}`) await page.reload();
      else await page.goto(`${env.base}/#/${route}`);
      await page.waitForSelector(`main[data-ready="${route}"]`);
    }

    // A hook call from the test itself, with the page's session.
    async function hook(name, fields = {}) {
      const token = await page.evaluate(() => sessionStorage.getItem('webcfg.token'));
      const reply = await fetch(`${env.base}/api/${name}`, {
        method: 'POST', headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' }, body: JSON.stringify(fields) });
      const text = await reply.text();
      assert.equal(reply.status, 200, `${name}: ${text}`);
      return JSON.parse(text);
    }

    // Times are labelled with the router's zone, as the header's clock names it.
    const routerZone = async () => (await page.locator('#clock').textContent()).split(' ').pop();

    async function setFields(c, values) {
      for (const [label, value] of Object.entries(values)) {
        const field = c.getByLabel(label, { exact: true });
        if (typeof value === 'boolean') await field.setChecked(value);
        else if (await field.evaluate((el) => el.tagName === 'SELECT')) await field.selectOption(value);
        else await field.fill(value);
      }
    }

    async function fill(title, values, submit) {
      const c = card(title);
      await setFields(c, values);
      await c.getByRole('button', { name: submit, exact: true }).click();
    }

    const expectMessage = (title, text) => card(title).locator('.msg', { hasText: text }).first().waitFor();

    // The rows of a card's list, each as its cells' texts (counters and
    // row buttons aside).
    async function rows(title) {
      const c = card(title);
      await c.locator('table.entries, p.empty').first().waitFor();
      return c.locator('tbody tr').evaluateAll((trs) => trs.map((tr) => [...tr.querySelectorAll('td:not(.tick):not(.counter):not(.traffic):not(.row-actions)')].map((td) => td.textContent)));
    }

    async function tick(title, predicate) {
      const all = await rows(title);
      let n = 0;
      for (let i = 0; i < all.length; i += 1) {
        if (predicate(all[i])) { await card(title).locator('tbody tr').nth(i).locator('td.tick input').check(); n += 1; }
      }
      return n;
    }

    async function deleteTicked(title, predicate) {
      const n = await tick(title, predicate);
      assert.ok(n > 0, `no row of ${title} to delete`);
      await card(title).getByRole('button', { name: 'Delete ticked' }).click();
      const dialog = page.locator('dialog[open]');
      await dialog.getByRole('button', { name: /^Delete / }).click();
      await expectMessage(title, `Deleted ${n}`);
      await page.locator('.notice').waitFor();
      return n;
    }

    async function axeClean(route) {
      await page.evaluate(AXE);
      const found = await page.evaluate(async () => {
        // eslint-disable-next-line no-undef
        const result = await axe.run(document, { resultTypes: ['violations'] });
        return result.violations.map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`);
      });
      assert.deepEqual(found, [], `axe-core on ${route}`);
    }

    test('a wrong password says so, the right one opens the overview', async () => {
      await page.goto(`${env.base}/`);
      await page.waitForURL(/#\/login$/);
      await axeClean('login');
      await page.getByLabel('Password').fill('not the password');
      await page.getByRole('button', { name: 'Log in' }).click();
      await expectMessage('Log in', 'Wrong password.');
      assert.equal(await page.evaluate(() => sessionStorage.getItem('webcfg.token')), null);
      // The router paces the next attempt: the form counts down, then the
      // right password goes through.
      const button = page.getByRole('button', { name: 'Log in' });
      for (let attempt = 0; attempt < 3 && !await page.locator('main[data-ready="overview"]').count(); attempt += 1) {
        await page.waitForFunction(() => !document.querySelector('button[type=submit]').disabled, null, { timeout: 20000 });
        await page.getByLabel('Password').fill(PASSWORD);
        await button.click();
        await page.locator('main[data-ready="overview"], .msg:text-matches("Please wait")').first().waitFor();
      }
      await page.waitForSelector('main[data-ready="overview"]');
    });

    test('while the router paces logins, the form counts down and keeps its button locked', async () => {
      const context = await env.context.newPage();
      await context.route('**/api/login', (route) => route.fulfill({ status: 429, headers: { 'Retry-After': '2', 'Content-Type': 'application/json' }, body: '{"error":"too many attempts"}' }));
      await context.goto(`${env.base}/#/login`);
      await context.getByLabel('Password').fill('guess');
      await context.getByRole('button', { name: 'Log in' }).click();
      await context.locator('.msg', { hasText: 'Please wait 2 s' }).waitFor();
      assert.equal(await context.getByRole('button', { name: 'Log in' }).isDisabled(), true);
      await context.locator('.msg', { hasText: 'Please wait 1 s' }).waitFor();
      await context.waitForFunction(() => !document.querySelector('button[type=submit]').disabled, null, { timeout: 5000 });
      await context.close();
    });

    test('every page passes axe-core', async () => {
      for (const route of ROUTES) {
        await open(route);
        await axeClean(route);
        await shot(route);
        const wide = await page.evaluate(() => document.documentElement.scrollWidth);
        assert.ok(wide <= size.viewport.width, `${route} is ${wide}px wide`);
      }
    });

    test('rules saved with the switch off raise a banner whose button turns the table on', async () => {
      await open('ipport');
      await fill('Add a rule', { 'LAN host': '192.168.1.20', Protocol: 'ALL', 'First port': '80', 'Last port': '90', Comment: HOSTILE.slice(0, 62) }, 'Add');
      await expectMessage('Add a rule', 'Added.');
      // Focus goes to the new row.
      assert.equal(await page.evaluate(() => document.activeElement.tagName), 'TR');
      assert.deepEqual(await rows('Rules'), [['192.168.1.20', 'TCP and UDP', '80–90', 'always', HOSTILE.slice(0, 62)]]);
      assert.equal(await card('Rules').locator('tbody script, tbody img').count(), 0);
      assert.equal(await page.evaluate(() => window.__pwned), undefined);
      const banner = card('Rules').locator('.banner');
      await banner.filter({ hasText: 'This rule is saved but not in force: the IP/port filter is off.' }).waitFor();
      await axeClean('ipport with banner');
      await banner.getByRole('button', { name: 'Turn the IP/port filter on' }).click();
      await banner.waitFor({ state: 'hidden' });
      assert.equal(await card('Rules').getByRole('checkbox', { name: 'IP/port filter on' }).isChecked(), true);
      await open('ipport');
      assert.equal(await banner.isHidden(), true);
      await open('overview');
      const state = await rows('Parts');
      assert.deepEqual(state[0], ['IP/port filter', 'on', '1']);
      assert.deepEqual(state[1], ['MAC filter', 'off', '0']);
    });

    test('typed mistakes are named beside their field as they are typed', async () => {
      await open('ipport');
      const c = card('Add a rule');
      const cases = [
        ['LAN host', '999.1.1.1', 'Give an IPv4 address'],
        ['LAN host', '10.0.0.5', '10.0.0.5 is outside the LAN (192.168.1.0/24).'],
        ['LAN host', '192.168.1.1', 'is the router itself'],
        ['LAN host', '192.168.1.255', 'broadcast address'],
        ['First port', '70000', 'Give a port from 0 to 65535.'],
      ];
      for (const [label, value, message] of cases) {
        const field = c.getByLabel(label, { exact: true });
        await field.fill(value);
        await field.blur();
        const problem = c.locator('.problem', { hasText: message });
        await problem.waitFor();
        const id = await problem.getAttribute('id');
        assert.ok((await field.getAttribute('aria-describedby')).split(' ').includes(id), `${label}: the message is not tied to its field`);
        assert.equal(await field.getAttribute('aria-invalid'), 'true');
      }
      await setFields(c, { 'LAN host': '192.168.1.30', 'First port': '100', 'Last port': '20' });
      await c.getByRole('button', { name: 'Add', exact: true }).click();
      await c.locator('.problem', { hasText: 'The last port must not be below the first.' }).waitFor();
      assert.equal(await page.evaluate(() => document.activeElement.name), 'dToPort', await page.evaluate(() => document.activeElement.outerHTML));
      // The comment counts down in bytes.
      await c.getByLabel('Comment').fill('hello');
      await c.locator('.count', { hasText: '57 characters left' }).waitFor();
      assert.equal((await rows('Rules')).length, 1, 'a refused rule was sent');

      await open('mac');
      const m = card('Add a rule');
      for (const [value, message] of [['ff:ff:ff:ff:ff:ff', 'broadcast'], ['01:00:5e:00:00:01', 'multicast'], ['00-00-00-00-00-00', 'no device'], ['00:11:22', 'Give a MAC address']]) {
        await m.getByLabel('MAC address').fill(value);
        await m.getByLabel('MAC address').blur();
        await m.locator('.problem', { hasText: message }).waitFor();
      }
      await open('url');
      const u = card('Add a URL rule');
      for (const text of ['*.x', 'a..b', '.com', 'ads example.com', 'bücher.de']) {
        await u.getByLabel('Domain').fill(text);
        await u.getByLabel('Domain').blur();
        await u.locator('.problem', { hasText: 'This blocks no name' }).waitFor();
      }
      await open('qos');
      const q = card('Add an IP QoS rule');
      await q.getByLabel('Uplink (kbit/s)').fill('1000000000');
      await q.getByLabel('Uplink (kbit/s)').blur();
      await q.locator('.problem', { hasText: 'Give a rate from 0 to 10000000 kbit/s.' }).waitFor();
      await open('wan');
      const t = card('Firewall type');
      await t.getByLabel('Firewall type').fill('300');
      await t.getByRole('button', { name: 'Save' }).click();
      await t.locator('.problem', { hasText: 'Give a number from 0 to 255.' }).waitFor();
      const d = card('DMZ host');
      await setFields(d, { 'DMZ on': true, 'DMZ host': '192.168.2.7' });
      await d.getByRole('button', { name: 'Save' }).click();
      await d.locator('.problem', { hasText: 'outside the LAN' }).waitFor();
    });

    test('MACs are taken in every common form and sent as the router lists them', async () => {
      await open('mac');
      const forms = [['00-11-22-aa-bb-01', '00:11:22:AA:BB:01'], ['0011.22aa.bb02', '00:11:22:AA:BB:02'], ['001122AABB03', '00:11:22:AA:BB:03'], ['00:11:22:aa:bb:04', '00:11:22:AA:BB:04']];
      for (const [typed] of forms) {
        await fill('Add a rule', { 'MAC address': typed, Comment: 'x' }, 'Add');
        await expectMessage('Add a rule', 'Added.');
      }
      assert.deepEqual((await rows('Rules')).map((r) => r[0]), forms.map(([, shown]) => shown));
      await deleteTicked('Rules', () => true);
    });

    test('port forwarding: clashes with other forwards and with remote management show as typed', async () => {
      await hook('setRemoteCfg', { remoteEnabled: '1', port: '8443' });
      await open('portfwd');
      await fill('Add a rule', { 'LAN host': '192.168.1.50', Protocol: 'TCP', 'First WAN port': '8080', 'Last WAN port': '8081', 'First LAN port': '80', Comment: 'web' }, 'Add');
      await expectMessage('Add a rule', 'Added.');
      assert.deepEqual(await rows('Rules'), [['192.168.1.50', 'TCP', '8080–8081', '80–81', 'web']]);
      const c = card('Add a rule');
      await setFields(c, { 'LAN host': '192.168.1.51', 'First WAN port': '8081' });
      await c.getByLabel('First WAN port').blur();
      await c.locator('.problem', { hasText: 'WAN port 8080–8081 is already forwarded to 192.168.1.50.' }).waitFor();
      await c.getByLabel('First WAN port').fill('8443');
      await c.getByLabel('First WAN port').blur();
      await c.locator('.problem', { hasText: 'WAN port 8443 is the remote management port.' }).waitFor();
      // The same conflict stored by other means is named by the router's check.
      await hook('setPortForwardRules', { addEffect: '0', ipAddress: '192.168.1.51', protocol: 'TCP', wanPortFrom: '8443', wanPortTo: '8443', lanPortFrom: '443', lanPortTo: '443' });
      await open('overview');
      await card('Problems').locator('li', { hasText: 'Port forwarding, rule 2: WAN port 8443 is the remote management port' }).waitFor();
      await open('portfwd');
      await deleteTicked('Rules', (r) => r[2] === '8443');
      await hook('setRemoteCfg', { remoteEnabled: '0' });
    });

    test('delete asks with the rules named, and Undo brings them back', async () => {
      await open('ipport');
      await fill('Add a rule', { 'LAN host': '0.0.0.0', Protocol: 'TCP', 'First port': '25', Comment: 'mail' }, 'Add');
      await expectMessage('Add a rule', 'Added.');
      assert.deepEqual((await rows('Rules')).map((r) => r[0]), ['192.168.1.20', 'any LAN host']);
      await tick('Rules', (r) => r[4] === 'mail');
      await card('Rules').getByRole('button', { name: 'Delete ticked' }).click();
      const dialog = page.locator('dialog[open]');
      await dialog.getByRole('heading', { name: 'Delete 1 rule?' }).waitFor();
      assert.deepEqual(await dialog.locator('li').allTextContents(), ['rule any LAN host TCP port 25']);
      await axeClean('delete dialog');
      await dialog.getByRole('button', { name: 'Cancel' }).click();
      assert.equal((await rows('Rules')).length, 2);
      await card('Rules').getByRole('checkbox', { name: 'Select rule any LAN host TCP port 25' }).uncheck();
      // The first rule goes; Undo puts it back in its place (the router's
      // revert, as nothing else changed since).
      await deleteTicked('Rules', (r) => r[0] === '192.168.1.20');
      assert.deepEqual((await rows('Rules')).map((r) => r[4]), ['mail']);
      await page.locator('.notice').getByRole('button', { name: 'Undo' }).click();
      await page.locator('.notice', { hasText: 'Restored 1 rule.' }).waitFor();
      assert.deepEqual((await rows('Rules')).map((r) => [r[0], r[2], r[4]]), [['192.168.1.20', '80–90', HOSTILE.slice(0, 62)], ['any LAN host', '25', 'mail']]);
    });

    test('edit changes a rule in one step; a refused change keeps the old rule and the input', async () => {
      await open('ipport');
      const row = card('Rules').locator('tbody tr', { hasText: 'mail' });
      await row.getByRole('button', { name: 'Edit rule any LAN host TCP port 25' }).click();
      const c = page.locator('section.card.add');
      await c.getByRole('heading', { name: 'Edit rule any LAN host TCP port 25' }).waitFor();
      assert.equal(await c.getByLabel('First port').inputValue(), '25');
      assert.equal(await page.evaluate(() => document.activeElement.name), 'ipAddress');
      await setFields(c, { 'First port': '465', Comment: 'mail over TLS' });
      await c.getByRole('button', { name: 'Save changes' }).click();
      await c.locator('.msg', { hasText: 'Saved.' }).waitFor();
      assert.deepEqual((await rows('Rules')).map((r) => [r[2], r[4]]), [['80–90', HOSTILE.slice(0, 62)], ['465', 'mail over TLS']]);

      // The router refuses the new values: the old rule stays, the input too.
      await card('Rules').locator('tbody tr', { hasText: 'mail over TLS' }).getByRole('button', { name: /^Edit / }).click();
      await page.route('**/api/setIpPortFilterRules', (route) => route.fulfill({ status: 422, contentType: 'application/json', body: '{"error":"Give a port from 0 to 65535.","field":"dFromPort"}' }));
      await setFields(c, { 'First port': '587' });
      await c.getByRole('button', { name: 'Save changes' }).click();
      await c.locator('.problem', { hasText: 'Give a port from 0 to 65535.' }).waitFor();
      assert.doesNotMatch(await c.locator('.msg').textContent(), /setIpPortFilterRules|dFromPort/);
      await page.unroute('**/api/setIpPortFilterRules');
      assert.equal(await c.getByLabel('First port').inputValue(), '587');
      assert.deepEqual((await rows('Rules')).map((r) => r[2]), ['80–90', '465']);
      // Acknowledged but not stored: the old rule is not deleted.
      await page.route('**/api/setIpPortFilterRules', (route) => route.fulfill({ status: 200, contentType: 'application/json', body: '{"first":"0","second":"reserv"}' }));
      await c.getByRole('button', { name: 'Save changes' }).click();
      await c.locator('.msg', { hasText: 'The router did not take the change; the rule is as it was.' }).waitFor();
      await page.unroute('**/api/setIpPortFilterRules');
      assert.deepEqual((await rows('Rules')).map((r) => r[2]), ['80–90', '465']);
      await c.getByRole('button', { name: 'Cancel edit' }).click();
    });

    test('an IP/port rule is paused and resumed on its own', async () => {
      await open('ipport');
      const row = card('Rules').locator('tbody tr', { hasText: 'mail over TLS' });
      const [request] = await Promise.all([
        page.waitForRequest((r) => r.url().endsWith('/api/delIpportMacRules')),
        row.getByRole('button', { name: 'Pause rule any LAN host TCP port 465' }).click(),
      ]);
      assert.deepEqual(JSON.parse(request.postData()), { rulesModifySignal: 'add;ip,0.0.0.0,TCP,465-465' });
      await expectMessage('Rules', 'Paused rule any LAN host TCP port 465: it is kept but not in force.');
      const doc = await page.evaluate(async () => (await fetch('/api/config', { headers: { Authorization: `Bearer ${sessionStorage.getItem('webcfg.token')}` } })).status);
      if (doc === 200) {
        await row.getByRole('button', { name: 'Resume rule any LAN host TCP port 465' }).click();
        await expectMessage('Rules', 'Resumed rule any LAN host TCP port 465.');
      }
    });

    test('editing a scheduled rule attaches its schedule to the changed rule', async () => {
      const host = '192.168.1.30';
      await open('ipport');
      await fill('Add a rule', { 'LAN host': host, Protocol: 'TCP', 'First port': '22', Comment: 'ssh' }, 'Add');
      await expectMessage('Add a rule', 'Added.');
      await open('schedule');
      await tick('Rules and their schedules', (r) => r[1].startsWith(host));
      const s = card('Rules and their schedules');
      for (const day of ['Mon', 'Wed']) await s.getByLabel(day, { exact: true }).check();
      await setFields(s, { From: '08:00', Until: '18:00' });
      await s.getByRole('button', { name: 'Attach to ticked rules' }).click();
      await expectMessage('Rules and their schedules', 'Schedule attached.');
      const when = `Mon Wed, 08:00–18:00 ${await routerZone()}`;
      const cases = [
        // [what changes, first port, comment, the schedule hook refuses]
        ['the comment', '22', 'ssh admin', false],
        ['the port', '2222', 'ssh admin', false],
        ['the port, schedule refused', '2200', 'ssh', true],
      ];
      for (const [what, port, comment, refused] of cases) {
        await open('ipport');
        await card('Rules').locator('tbody tr', { hasText: host }).getByRole('button', { name: /^Edit / }).click();
        const c = page.locator('section.card.add');
        await setFields(c, { 'First port': port, Comment: comment });
        if (refused) await page.route('**/api/setScheduleRules', (route) => route.fulfill({ status: 500, contentType: 'application/json', body: '{"error":"busy"}' }));
        await c.getByRole('button', { name: 'Save changes' }).click();
        await c.locator('.msg', { hasText: refused ? `Saved, but its schedule (${when}) was lost: attach it again on the Schedules page.`
          : `Saved; its schedule (${when}) is attached again.` }).waitFor();
        if (refused) await page.unroute('**/api/setScheduleRules');
        assert.deepEqual((await rows('Rules')).filter((r) => r[0] === host).map((r) => [r[2], r[3], r[4]]), [[port, refused ? 'always' : when, comment]], what);
        await open('schedule');
        assert.deepEqual((await rows('Schedules')).filter((r) => r[1].startsWith(host)).map((r) => r.slice(1)),
          refused ? [] : [[`${host} TCP port ${port}`, when]], what);
        const doc = await page.evaluate(async () => (await fetch('/api/config', { headers: { Authorization: `Bearer ${sessionStorage.getItem('webcfg.token')}` } })).json());
        assert.deepEqual(doc.tables.schedule.filter((e) => e.ipAddress === host).map((e) => [String(e.portFrom), e.weekDays, e.startTime, e.endTime]),
          refused ? [] : [[port, '1,3', '08:00', '18:00']], what);
      }
      await open('ipport');
      await deleteTicked('Rules', (r) => r[0] === host);
    });

    test('saving one card of the WAN page keeps what is typed in the others; leaving asks first', async () => {
      await open('wan');
      await setFields(card('DMZ host'), { 'DMZ on': true, 'DMZ host': '192.168.1.77' });
      await fill('Firewall type', { 'Firewall type': '2' }, 'Save');
      await expectMessage('Firewall type', 'Saved.');
      assert.equal(await card('DMZ host').getByLabel('DMZ host', { exact: true }).inputValue(), '192.168.1.77');
      assert.equal(await card('DMZ host').getByLabel('DMZ on').isChecked(), true);
      // Unsaved input: the page asks before it is left, and stays when told to.
      stay = true;
      const asked = page.waitForEvent('dialog');
      await page.evaluate(() => { location.hash = '#/mac'; });
      assert.match((await asked).message(), /changes that are not saved/);
      stay = false;
      assert.equal(await page.evaluate(() => location.hash), '#/wan');
      assert.equal(await page.locator('main[data-ready="wan"]').count(), 1);
      await card('DMZ host').getByRole('button', { name: 'Save' }).click();
      await expectMessage('DMZ host', 'Saved.');
      await open('mac');
      await open('wan');
      assert.equal(await card('Firewall type').getByLabel('Firewall type').inputValue(), '2');
      assert.equal(await card('DMZ host').getByLabel('DMZ host', { exact: true }).inputValue(), '192.168.1.77');
    });

    test('when the session has ended, a login dialog over the page sends the refused action again', async () => {
      await open('mac');
      const token = await page.evaluate(() => sessionStorage.getItem('webcfg.token'));
      await fetch(`${env.base}/api/logout`, { method: 'POST', headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' }, body: '{}' });
      await fill('Add a rule', { 'MAC address': '66:55:44:33:22:11', Comment: 'tv' }, 'Add');
      const dialog = page.locator('dialog[open]');
      await dialog.getByRole('heading', { name: 'Your session has ended' }).waitFor();
      await axeClean('session dialog');
      assert.equal(await page.evaluate(() => document.activeElement.type), 'password');
      await dialog.getByLabel('Password').fill(PASSWORD);
      await dialog.getByRole('button', { name: 'Log in' }).click();
      await expectMessage('Add a rule', 'Added.');
      assert.deepEqual((await rows('Rules')).map((r) => r[0]), ['66:55:44:33:22:11']);
    });

    test('a minute before the session would end, the page offers to stay signed in', async () => {
      const other = await env.context.newPage();
      await other.clock.install();
      await other.goto(`${env.base}/#/login`);
      await other.getByLabel('Password').fill(PASSWORD);
      await other.getByRole('button', { name: 'Log in' }).click();
      await other.waitForSelector('main[data-ready="overview"]');
      await other.clock.fastForward('29:01');
      const dialog = other.locator('dialog[open]');
      await dialog.getByRole('heading', { name: 'Still there?' }).waitFor();
      await dialog.locator('p', { hasText: /You will be signed out in \d+ s/ }).waitFor();
      const [reply] = await Promise.all([
        other.waitForResponse((r) => r.url().includes('/api/')),
        dialog.getByRole('button', { name: 'Stay signed in' }).click(),
      ]);
      assert.equal(reply.status(), 200);
      assert.equal(await other.locator('dialog[open]').count(), 0);
      await other.close();
    });

    test('schedules: attaching says when it replaces one, and the rule shows when it is in force', async () => {
      await open('schedule');
      const title = 'Rules and their schedules';
      await tick(title, (r) => r[1] === '66:55:44:33:22:11');
      const c = card(title);
      for (const day of ['Mon', 'Wed']) await c.getByLabel(day, { exact: true }).check();
      await setFields(c, { From: '22:00', Until: '06:00' });
      await c.getByRole('button', { name: 'Attach to ticked rules' }).click();
      await expectMessage(title, 'Schedule attached.');
      assert.deepEqual((await rows(title)).find((r) => r[1] === '66:55:44:33:22:11')[2], `Mon Wed, 22:00–06:00 ${await routerZone()} (ends the next day)`);
      await tick(title, (r) => r[1] === '66:55:44:33:22:11');
      await c.getByLabel('Fri', { exact: true }).check();
      await c.getByRole('button', { name: 'Attach to ticked rules' }).click();
      const dialog = page.locator('dialog[open]');
      await dialog.getByRole('heading', { name: 'Replace schedules?' }).waitFor();
      assert.match(await dialog.locator('li').first().textContent(), /66:55:44:33:22:11 now follows Mon Wed, 22:00–06:00/);
      await dialog.getByRole('button', { name: 'Cancel' }).click();
      await open('mac');
      assert.deepEqual((await rows('Rules'))[0].slice(0, 2), ['66:55:44:33:22:11', `Mon Wed, 22:00–06:00 ${await routerZone()} (ends the next day)`]);
    });

    test('the MAC QoS list stops at 8 devices; rates show their units', async () => {
      await open('qos');
      await fill('Add an IP QoS rule', { 'First address': '192.168.1.10', 'Last address': '192.168.1.20', 'Uplink (kbit/s)': '512', 'Downlink (kbit/s)': '0', Comment: 'kids' }, 'Add');
      await expectMessage('Add an IP QoS rule', 'Added.');
      assert.deepEqual(await rows('IP QoS rules'), [['192.168.1.10 – 192.168.1.20', '512 kbit/s', 'no limit', 'kids']]);
      for (let i = 0; i < 8; i += 1) {
        await fill('Add a device', { 'MAC address': `00:11:22:33:44:0${i}`, Priority: i % 2 ? '2' : '1' }, 'Add');
        await expectMessage('Add a device', 'Added.');
      }
      assert.equal((await rows('MAC QoS devices')).length, 8);
      assert.equal(await card('Add a device').getByRole('button', { name: 'Add' }).isDisabled(), true);
      await card('Add a device').locator('.note', { hasText: 'at most 8' }).waitFor();
    });

    test('each table switches on and off and is read back so', async () => {
      const switches = [['ipport', 'Rules', 'IP/port filter on'], ['mac', 'Rules', 'MAC filter on'],
        ['portfwd', 'Rules', 'port forwarding on'], ['url', 'URL rules', 'URL filter on'], ['qos', 'MAC QoS devices', 'MAC QoS on']];
      for (const [route, title, label] of switches) {
        for (const on of [true, false]) {
          await open(route);
          const box = card(title).getByRole('checkbox', { name: label, exact: true });
          await box.setChecked(on);
          await box.locator('xpath=ancestor::form').getByRole('button', { name: 'Save' }).click();
          await expectMessage(title, 'Saved.');
          await open(route);
          assert.equal(await card(title).getByRole('checkbox', { name: label, exact: true }).isChecked(), on, `${label} ${on}`);
        }
      }
      await open('wan');
      await fill('VPN pass-through and ping filter', { 'Filter pings from the WAN': true, 'PPTP pass-through': true }, 'Save');
      await expectMessage('VPN pass-through and ping filter', 'Saved.');
      await fill('Remote management', { 'Remote management on': true, Port: '8444' }, 'Save');
      await expectMessage('Remote management', 'Saved.');
      await open('wan');
      const vpn = card('VPN pass-through and ping filter');
      assert.deepEqual([await vpn.getByLabel('Filter pings from the WAN').isChecked(), await vpn.getByLabel('PPTP pass-through').isChecked(),
        await vpn.getByLabel('L2TP pass-through').isChecked()], [true, true, false]);
      assert.equal(await card('Remote management').getByLabel('Port').inputValue(), '8444');
      await fill('Remote management', { 'Remote management on': false }, 'Save');
      await expectMessage('Remote management', 'Saved.');
    });

    test('URL and parental rules: added, listed in their own lists, deleted', async () => {
      await open('url');
      await fill('Add a URL rule', { Domain: 'ads.example.com' }, 'Add');
      await expectMessage('Add a URL rule', 'Added.');
      const c = card('Add a parental rule');
      for (const day of ['Mon', 'Wed', 'Sun']) await c.getByLabel(day, { exact: true }).check();
      await fill('Add a parental rule', { Domain: 'games.example', 'Device MAC address': '00-11-22-aa-bb-cc', From: '08:00', Until: '20:30' }, 'Add');
      await expectMessage('Add a parental rule', 'Added.');
      assert.deepEqual(await rows('URL rules'), [['ads.example.com']]);
      assert.deepEqual(await rows('Parental rules'), [['games.example', '00:11:22:AA:BB:CC', 'Mon Wed Sun', '08:00–20:30']]);
      await deleteTicked('Parental rules', () => true);
      assert.deepEqual(await rows('Parental rules'), []);
      await deleteTicked('URL rules', () => true);
      assert.deepEqual(await rows('URL rules'), []);
    });

    test('a word without a dot is a rule, and its hint says how widely it blocks', async () => {
      await open('url');
      const u = card('Add a URL rule');
      await u.getByLabel('Domain').fill('News');
      await u.getByLabel('Domain').blur();
      await u.getByText('Blocks every name containing "news".').waitFor();
      assert.equal(await u.locator('.problem').textContent(), '');
      await fill('Add a URL rule', { Domain: 'News' }, 'Add');
      await expectMessage('Add a URL rule', 'Added.');
      // Listed as what the name service refuses, the text as typed below.
      const listed = card('URL rules').locator('tbody td .url-host');
      assert.equal(await listed.textContent(), 'every name containing "news"');
      assert.equal(await card('URL rules').locator('tbody td .url-typed').textContent(), 'as typed: News');
      // A domain again: the hint is the domain's.
      await u.getByLabel('Domain').fill('ads.example.com');
      await u.getByLabel('Domain').blur();
      await u.getByText('The domain and all names below it are refused').waitFor();
      const p = card('Add a parental rule');
      await p.getByLabel('Domain').fill('games');
      await p.getByLabel('Domain').blur();
      await p.getByText('Blocks every name containing "games".').waitFor();
      await deleteTicked('URL rules', () => true);
    });

    test('refusals read as plain words beside the form: the hook\'s, and the daemon\'s own', async () => {
      await open('ipport');
      // Only the form's own words can be picked; put in one the hook does not know.
      await card('Add a rule').locator('select[name=protocol]').evaluate((sel) => { sel.append(new Option('tcp', 'tcp')); sel.value = 'tcp'; });
      const before = (await rows('Rules')).length;
      await fill('Add a rule', { 'LAN host': '192.168.1.30', 'First port': '25' }, 'Add');
      await expectMessage('Add a rule', 'The router did not accept these values.');
      assert.equal((await rows('Rules')).length, before);
      await open('url');
      const field = card('Add a URL rule').getByLabel('Domain');
      await field.evaluate((el) => { el.value = `${'x'.repeat(17 * 1024)}.example`; });
      await page.evaluate(() => { document.querySelector('input[name=url]').validate = () => ''; });
      const [reply] = await Promise.all([
        page.waitForResponse((r) => r.url().endsWith('/api/setUrlFilterRules')),
        card('Add a URL rule').getByRole('button', { name: 'Add' }).click(),
      ]);
      assert.equal(reply.status(), 413);
      await expectMessage('Add a URL rule', 'This is too long to send.');
      const shown = await card('Add a URL rule').locator('.msg').textContent();
      assert.doesNotMatch(shown, /setUrlFilterRules|16 KiB|hook/);
    });

    test('the password page checks the new password before it is sent', async () => {
      await open('password');
      const c = card('Change the password');
      await setFields(c, { 'Current password': PASSWORD, 'New password': 'short', 'New password again': 'short' });
      await c.getByRole('button', { name: 'Change password' }).click();
      await c.locator('.problem', { hasText: 'Use at least 8 characters.' }).waitFor();
      await setFields(c, { 'New password': PASSWORD, 'New password again': PASSWORD });
      await c.getByRole('button', { name: 'Change password' }).click();
      await c.locator('.problem', { hasText: 'must differ from the current one' }).waitFor();
      await setFields(c, { 'New password': 'a longer phrase 9', 'New password again': 'a longer phrase 8' });
      await c.getByRole('button', { name: 'Change password' }).click();
      await c.locator('.problem', { hasText: 'The two new passwords differ.' }).waitFor();
      await setFields(c, { 'Current password': 'not the password', 'New password again': 'a longer phrase 9' });
      await c.getByRole('button', { name: 'Change password' }).click();
      await c.locator('.problem', { hasText: 'The current password is not right.' }).waitFor();
      assert.equal(await page.evaluate(() => document.activeElement.name), 'old');
      // The router paces attempts after a wrong one.
      await page.waitForTimeout(1200);
      await setFields(c, { 'Current password': PASSWORD });
      await c.getByRole('button', { name: 'Change password' }).click();
      await expectMessage('Change the password', 'Password changed.');
      assert.equal(await c.getByLabel('New password', { exact: true }).inputValue(), '');
      const login = await fetch(`${env.base}/api/login`, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ password: 'a longer phrase 9' }) });
      assert.equal(login.status, 200);
    });

    if (size.name === 'phone') {
      test('on a phone the navigation folds away and the add form comes first', async () => {
        await open('ipport');
        const nav = page.locator('#nav');
        assert.equal(await nav.isVisible(), false);
        await page.getByRole('button', { name: 'Menu' }).click();
        await page.getByRole('link', { name: 'MAC filter' }).click();
        await page.waitForSelector('main[data-ready="mac"]');
        assert.equal(await nav.isVisible(), false);
        const add = await card('Add a rule').boundingBox();
        const list = await card('Rules').boundingBox();
        assert.ok(add.y < list.y, 'the add form is below the list');
        const box = await card('Rules').locator('td.tick input').first().boundingBox();
        assert.ok(box.width >= 24 && box.height >= 24, `a tick box is ${box.width}x${box.height}`);
      });
    }

    test('a full table of 255 rules is listed a page at a time; search finds its last rule, which can be deleted', async (t) => {
      const stored = () => page.evaluate(async () => {
        const reply = await fetch('/api/config', { headers: { Authorization: `Bearer ${sessionStorage.getItem('webcfg.token')}` } });
        return reply.status === 200 ? ((await reply.json()).tables.ip_port_filter || []).length : null;
      });
      const have = await stored();
      if (have === null) { t.skip('the router offers no configuration document'); return; }
      for (let i = have; i < 255; i += 1) {
        await hook('setIpPortFilterRules', { addEffect: '0', ipAddress: `192.168.1.${(i % 200) + 2}`, protocol: 'UDP', dFromPort: String(10000 + i), dToPort: String(10000 + i), comment: `rule number ${i}` });
      }
      await open('ipport');
      assert.equal((await rows('Rules')).length, 25);
      await card('Rules').getByText('Rules 1–25 of 255').waitFor();
      await card('Rules').getByRole('searchbox', { name: 'Search' }).fill('rule number 254');
      await card('Rules').getByText('1 rule of 255 match.').waitFor();
      await deleteTicked('Rules', (r) => r[4] === 'rule number 254');
      assert.equal(await stored(), 254);
      await card('Rules').getByRole('searchbox', { name: 'Search' }).fill('');
      await card('Rules').getByText('Rules 1–25 of 254').waitFor();
    });

    test('a session the daemon does not know leads to the login page; logging out ends it', async () => {
      const token = await page.evaluate(() => sessionStorage.getItem('webcfg.token'));
      await page.evaluate(() => sessionStorage.setItem('webcfg.token', 'forged'));
      await page.goto(`${env.base}/#/mac`);
      await page.reload();
      // A page freshly loaded with a dead session has nothing typed to keep:
      // the login page (or the dialog, should a call be refused first).
      await page.locator('section.login, dialog[open]').first().waitFor();
      assert.equal(await page.evaluate(() => sessionStorage.getItem('webcfg.token')), null);
      await page.evaluate((t) => sessionStorage.setItem('webcfg.token', t), token);
      await page.goto(`${env.base}/#/overview`);
      await page.reload();
      await page.waitForSelector('main[data-ready="overview"]');
      const menu = page.getByRole('button', { name: 'Menu' });
      if (await menu.isVisible()) await menu.click();
      await page.getByRole('button', { name: 'Log out' }).click();
      await page.waitForURL(/#\/login$/);
      const reply = await fetch(`${env.base}/api/getMacFilterRules`, {
        method: 'POST', headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' }, body: '{}' });
      assert.equal(reply.status, 401);
    });
  });
}
