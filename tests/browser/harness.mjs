// Starts what the browser tests drive: webcfgd on loopback with a fresh
// store and password (or the development stub with WEBCFG_STUB=1), and
// Debian's Chromium through playwright-core with a fresh profile.
// WEBCFG_TEST_WEB_ROOT names the pages to serve, this checkout's web/ unless
// given: e.g. the device build's build-mipsel/web, minified and compressed.
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

export const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
export const artifacts = path.join(repo, 'tests/artifacts');
export const webRoot = path.resolve(process.env.WEBCFG_TEST_WEB_ROOT || path.join(repo, 'web'));

function onPath(name) {
  for (const dir of (process.env.PATH || '').split(path.delimiter)) {
    const file = path.join(dir, name);
    try { fs.accessSync(file, fs.constants.X_OK); return fs.realpathSync(file); } catch { /* next */ }
  }
  throw new Error(`${name} is not on PATH`);
}

function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.once('error', reject);
    srv.listen(0, '127.0.0.1', () => { const { port } = srv.address(); srv.close(() => resolve(port)); });
  });
}

// The plain listener's address from the daemon's "serving http://…" line.
async function servedAddress(logFile, child, seconds = 15) {
  const end = Date.now() + seconds * 1000;
  while (Date.now() < end) {
    const served = /^webcfgd: serving (http:\/\/127\.0\.0\.1:\d+)\//m.exec(fs.readFileSync(logFile, 'utf8'));
    if (served) return served[1];
    if (child.exitCode !== null) throw new Error(`the daemon exited with ${child.exitCode}`);
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error('the daemon named no address it serves on');
}

async function waitForHttp(url, child, seconds = 15) {
  const end = Date.now() + seconds * 1000;
  while (Date.now() < end) {
    if (child && child.exitCode !== null) throw new Error(`the daemon exited with ${child.exitCode}`);
    try { const r = await fetch(url); if (r.ok) return; } catch { /* not up yet */ }
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error(`${url} did not answer`);
}

async function startDaemon(password, sysconfDir, pages = webRoot) {
  if (!['index.html', 'index.html.gz'].some((name) => fs.existsSync(path.join(pages, name))))
    throw new Error(`${pages} holds no index.html or index.html.gz to serve`);
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'webcfg-browser-'));
  if (process.env.WEBCFG_STUB === '1') {
    const port = await freePort();
    const { createStub } = await import('./stub-server.mjs');
    const server = createStub({ password, webRoot: pages });
    await new Promise((r) => server.listen(port, '127.0.0.1', r));
    return { base: `http://127.0.0.1:${port}`, dir, stop: () => new Promise((r) => server.close(r)), log: () => '' };
  }
  const binary = process.env.WEBCFGD || path.join(repo, 'build/daemon/webcfgd');
  const store = path.join(dir, 'config.db');
  // The firewall reload is the test stand-in that only notes its calls,
  // unless the test names a sysconf folder of its own.
  const sysconf = sysconfDir || path.join(repo, 'tests/fake-sysconf');
  const env = { ...process.env, PATH: `${sysconf}${path.delimiter}${process.env.PATH}`,
    WEBCFG_SYSCONF_DIR: sysconf, SYSCONF_LOG: path.join(dir, 'sysconf.log') };
  const set = spawnSync(binary, ['--set-password', '--store', store], { input: `${password}\n`, env, cwd: dir, encoding: 'utf8' });
  if (set.status !== 0) throw new Error(`webcfgd --set-password failed: ${set.stderr || set.error}`);
  const logFile = path.join(dir, 'webcfgd.log');
  const out = fs.openSync(logFile, 'a');
  // A process group of its own: the children a hook forks for a deferred
  // reload (seconds of sleep, then sysconf) outlive the daemon, and stop()
  // ends them with it.
  // Port 0: the kernel picks a free port and the daemon names it. A port
  // found free here and handed over could be taken by another suite's
  // daemon in between, as the suites run side by side.
  const child = spawn(binary, ['--listen', '127.0.0.1:0', '--listen-tls', '127.0.0.1:0', '--store', store,
    '--web-root', pages],
    { env, cwd: dir, stdio: ['ignore', out, out], detached: true });
  const stop = () => stopGroup(child);
  let base;
  try {
    base = await servedAddress(logFile, child);
    await waitForHttp(`${base}/`, child);
  } catch (err) {
    await stop();
    throw new Error(`${err.message}; its messages:\n${fs.readFileSync(logFile, 'utf8')}`);
  }
  return { base, dir, log: () => fs.readFileSync(logFile, 'utf8'), stop };
}

// SIGTERM to the daemon, SIGKILL when it has not gone within 10 s, then
// SIGKILL to whatever of its group is left.
async function stopGroup(child) {
  if (child.exitCode === null && child.signalCode === null) {
    const exited = new Promise((resolve) => child.once('exit', resolve));
    child.kill('SIGTERM');
    let timer;
    const late = new Promise((resolve) => { timer = setTimeout(() => resolve('late'), 10000); });
    if (await Promise.race([exited, late]) === 'late') {
      child.kill('SIGKILL');
      await exited;
    }
    clearTimeout(timer);
  }
  try { process.kill(-child.pid, 'SIGKILL'); } catch { /* nothing left in the group */ }
}

async function startBrowser(viewport) {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'webcfg-chromium-'));
  const args = ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync'];
  if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
  // A persistent context is how Playwright takes a profile folder of our own.
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: onPath('chromium'), headless: true, args, viewport,
  });
  return { context, profile };
}

// options.sysconfDir: a folder whose sysconf the daemon's hooks run;
// options.webRoot: the pages to serve, webRoot unless given;
// options.viewport: the window's size, desktop unless given (a phone:
// 390 x 844).
export async function start(password, options = {}) {
  fs.mkdirSync(artifacts, { recursive: true });
  const daemon = await startDaemon(password, options.sysconfDir, options.webRoot);
  let browser;
  try {
    browser = await startBrowser(options.viewport || { width: 1100, height: 800 });
  } catch (err) {
    await daemon.stop();
    fs.rmSync(daemon.dir, { recursive: true, force: true });
    throw err;
  }
  // The pages must work under the daemon's Content-Security-Policy: what it
  // blocks, Chromium reports on the console.
  const policyViolations = [];
  browser.context.on('console', (message) => {
    if (/Content Security Policy/i.test(message.text())) policyViolations.push(message.text());
  });
  return {
    ...daemon,
    context: browser.context,
    async stop() {
      await browser.context.close();
      await daemon.stop();
      // The daemon's log stays with the screenshots for a look after a failure.
      fs.writeFileSync(path.join(artifacts, 'webcfgd.log'), daemon.log());
      fs.rmSync(browser.profile, { recursive: true, force: true });
      fs.rmSync(daemon.dir, { recursive: true, force: true });
      if (policyViolations.length) throw new Error(`Content-Security-Policy violations:\n${policyViolations.join('\n')}`);
    },
  };
}

// What every suite does on a page: log in, open a route once it is ready,
// find a card by its heading.
export async function logIn(page, base, password) {
  await page.goto(`${base}/#/login`);
  await page.getByLabel('Password').fill(password);
  await page.getByRole('button', { name: 'Log in' }).click();
  await page.waitForSelector('main[data-ready]');
}

export async function openRoute(page, base, route) {
  await page.goto(`${base}/#/${route}`);
  await page.waitForSelector(`main[data-ready="${route}"]`);
}

export const cardOf = (page, title) =>
  page.locator('section.card').filter({ has: page.getByRole('heading', { name: title, exact: true }) });
