// Routes by the location hash. A session that ends under a page is renewed
// in a dialog over it, so nothing typed is lost; unsaved input asks before
// the page is left.
import { session, setReauthenticate, setCallListener, setStaleListener, logout, getJson, SESSION_IDLE_MS } from './api.js';
import { h, clear, modal, formValues, setValues } from './dom.js';
import { mountSafeMode, refreshSafe } from './safe.js';
import loginForm, { loginCard } from './pages/login.js';
import overview from './pages/overview.js';
import devices from './pages/devices.js';
import { loadClock, mountClock } from './clock.js';
import wan from './pages/wan.js';
import ipport from './pages/ipport.js';
import mac from './pages/mac.js';
import portfwd from './pages/portfwd.js';
import url from './pages/url.js';
import qos from './pages/qos.js';
import schedule from './pages/schedule.js';
import password from './pages/password.js';
import history from './pages/history.js';
import { applyLine, offLine, checkApply } from './apply-state.js';

const PAGES = [
  ['devices', devices], ['overview', overview], ['wan', wan], ['ipport', ipport], ['mac', mac], ['portfwd', portfwd],
  ['url', url], ['qos', qos], ['schedule', schedule], ['history', history], ['password', password],
];
const byRoute = new Map(PAGES);
const main = document.getElementById('main');
main.before(applyLine, offLine);
const nav = document.getElementById('nav');
const menu = document.getElementById('menu');
let wanted = 'overview';
let current = null;

const routeOf = () => location.hash.replace(/^#\/?/, '') || 'overview';
const go = (route) => { location.hash = `#/${route}`; };
const dirty = () => Boolean(main.querySelector('form[data-dirty]'));

menu.addEventListener('click', () => {
  const open = menu.getAttribute('aria-expanded') !== 'true';
  menu.setAttribute('aria-expanded', String(open));
});

function showNav(route) {
  menu.hidden = !session.token;
  menu.setAttribute('aria-expanded', 'false');
  clear(nav, session.token ? [
    PAGES.map(([r, page]) => h('a', { href: `#/${r}`, text: page.title, 'aria-current': r === route ? 'page' : null })),
    h('button', { class: 'logout', text: 'Log out', onclick: async () => { await logout(); go('login'); } }),
  ] : []);
}

let shown = 0;
let clockRead = null;
let shownRefresh = async () => {};

async function show() {
  const turn = ++shown;
  delete main.dataset.ready;
  // "devices/<address>": a page and what it shows first.
  let [route, picked = ''] = routeOf().split(/\/(.*)/);
  if (route !== 'login' && !byRoute.has(route)) route = 'overview';
  if (route !== 'login' && !session.token) {
    wanted = route;
    go('login');
    return;
  }
  current = route;
  showNav(route);
  refreshSafe();
  if (route === 'login') {
    offLine.hidden = true;
    document.title = 'Log in · Router';
    clear(main, loginCard(() => go(wanted)));
    main.querySelector('input').focus();
    return;
  }
  const page = byRoute.get(route);
  checkApply();
  // The pages label times with the router's zone: read once, before them.
  if (!clockRead) clockRead = loadClock().then(() => mountClock(document.getElementById('clock')), () => { clockRead = null; });
  await clockRead;
  if (turn !== shown) return;
  document.title = `${page.title} · Router`;
  const { node, refresh } = page.render(decodeURIComponent(picked));
  shownRefresh = refresh;
  const title = h('h1', { text: page.title, tabindex: '-1' });
  const problem = h('p', { class: 'msg error page-error', role: 'alert' });
  main.setAttribute('aria-busy', 'true');
  clear(main, title, problem, node);
  title.focus();
  try {
    await refresh();
    if (turn === shown) main.dataset.ready = route;
  } catch (err) {
    if (turn === shown) problem.textContent = err.message;
  } finally {
    if (turn === shown) main.removeAttribute('aria-busy');
  }
}

// One dialog for every call the ended session refused.
let relogin = null;
setReauthenticate(() => {
  if (relogin) return relogin;
  relogin = new Promise((resolve) => {
    const dialog = modal('Your session has ended',
      h('p', { text: 'Log in again to go on; what you typed on this page is kept.' }),
      loginForm(() => { dialog.end(); relogin = null; showNav(current); resolve(); }));
    dialog.querySelector('input').focus();
  });
  return relogin;
});

// A change refused as made on an old reading: the page reads all again, and
// what was typed goes back in.
setStaleListener(async () => {
  const typed = [...main.querySelectorAll('form[data-dirty]')].map((f) => [f, formValues(f)]);
  try { await shownRefresh(); } catch { /* the refusal is shown either way */ }
  for (const [f, values] of typed) if (f.isConnected) { setValues(f, values); f.dataset.dirty = '1'; }
});

// One minute before the session would end for want of calls, offer to stay.
let idleTimer = null;
setCallListener(() => {
  clearTimeout(idleTimer);
  idleTimer = setTimeout(warnIdle, SESSION_IDLE_MS - 60 * 1000);
});
function warnIdle() {
  if (!session.token || relogin) return;
  let left = 60;
  const text = h('p', { text: '' });
  const tick = () => { text.textContent = `You will be signed out in ${left} s for inactivity.`; left -= 1; };
  tick();
  const timer = setInterval(() => { if (left < 0) { done(); return; } tick(); }, 1000);
  const done = () => { clearInterval(timer); dialog.end(); };
  const stay = h('button', { text: 'Stay signed in', onclick: async () => { done(); try { await getJson('status'); } catch { /* the login dialog takes over */ } } });
  const dialog = modal('Still there?', text, h('div', { class: 'actions' }, stay,
    h('button', { class: 'plain', text: 'Log out', onclick: async () => { done(); await logout(); go('login'); } })));
  stay.focus();
}

let previous = location.hash;
window.addEventListener('hashchange', async () => {
  const leaving = previous;
  if (routeOf() !== 'login' && dirty() && !window.confirm('This page has changes that are not saved. Leave it anyway?')) {
    window.history.replaceState(null, '', leaving);
    return;
  }
  previous = location.hash;
  show();
});
window.addEventListener('beforeunload', (event) => { if (dirty()) { event.preventDefault(); event.returnValue = ''; } });
mountSafeMode();
show();
