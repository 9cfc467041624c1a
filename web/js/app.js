// Routes by the location hash: #/login and one route per page.
import { session, setUnauthorizedHandler, logout } from './api.js';
import { h, clear } from './dom.js';
import { mountSafeMode, refreshSafe } from './safe.js';
import loginPage from './pages/login.js';
import wan from './pages/wan.js';
import ipport from './pages/ipport.js';
import mac from './pages/mac.js';
import portfwd from './pages/portfwd.js';
import url from './pages/url.js';
import qos from './pages/qos.js';
import schedule from './pages/schedule.js';
import history from './pages/history.js';
import { applyLine, checkApply } from './apply-state.js';

const PAGES = [
  ['wan', wan], ['ipport', ipport], ['mac', mac], ['portfwd', portfwd],
  ['url', url], ['qos', qos], ['schedule', schedule], ['history', history],
];
const byRoute = new Map(PAGES);
const main = document.getElementById('main');
main.before(applyLine);
const nav = document.getElementById('nav');
let wanted = 'wan';

const routeOf = () => location.hash.replace(/^#\/?/, '') || 'wan';
const go = (route) => { location.hash = `#/${route}`; };

function showNav(route) {
  clear(nav, session.token ? [
    PAGES.map(([r, page]) => h('a', { href: `#/${r}`, text: page.title, 'aria-current': r === route ? 'page' : null })),
    h('button', { type: 'button', class: 'logout', text: 'Log out', onclick: async () => { await logout(); go('login'); } }),
  ] : []);
}

let shown = 0;

async function show() {
  const turn = ++shown;
  delete main.dataset.ready;
  let route = routeOf();
  if (route !== 'login' && !byRoute.has(route)) route = 'wan';
  if (route !== 'login' && !session.token) {
    wanted = route;
    go('login');
    return;
  }
  showNav(route);
  refreshSafe();
  if (route === 'login') {
    document.title = 'Log in · Router';
    clear(main, loginPage(() => go(wanted)));
    main.querySelector('input').focus();
    return;
  }
  const page = byRoute.get(route);
  checkApply();
  document.title = `${page.title} · Router`;
  const { node, refresh } = page.render();
  const problem = h('p', { class: 'msg error page-error' });
  clear(main, h('h1', { text: page.title }), problem, node);
  try {
    await refresh();
    if (turn === shown) main.dataset.ready = route;
  } catch (err) {
    if (err.status !== 401 && turn === shown) problem.textContent = err.message;
  }
}

setUnauthorizedHandler(() => {
  wanted = routeOf() === 'login' ? wanted : routeOf();
  go('login');
});
window.addEventListener('hashchange', show);
mountSafeMode();
show();
