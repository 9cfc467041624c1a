// Traffic drawn as SVG from the counters' history. trafficCell is what a
// rule row shows for its rule: a small graph of its last hour; ruleGraph the
// larger one a rule page shows for the rule chosen in its list.
import { getJson } from './api.js';
import { h, clear, empty, plural } from './dom.js';

// A point a minute: a reading is good for a minute, whoever asks for it.
const FRESH_MS = 60 * 1000;
const kept = new Map();

// One request per rule and period however many graphs show it.
export function historyOf(id, minutes = 60) {
  const key = `${id}/${minutes}`;
  const hit = kept.get(key);
  if (hit && Date.now() - hit.at < FRESH_MS) return hit.reply;
  const reply = getJson(`v1/counters/${encodeURIComponent(id)}/history?minutes=${minutes}`);
  kept.set(key, { at: Date.now(), reply });
  reply.catch(() => kept.delete(key));
  return reply;
}

const SVG = 'http://www.w3.org/2000/svg';
function s(tag, attrs, ...children) {
  const node = document.createElementNS(SVG, tag);
  for (const [k, v] of Object.entries(attrs)) node.setAttribute(k, v);
  node.append(...children);
  return node;
}

const count = (n) => (n >= 1e6 ? `${(n / 1e6).toFixed(1)} M` : n >= 1e4 ? `${Math.round(n / 1e3)} k` : String(n));

// What the graph shows, in words: its title and its screen reader's text.
function words(reply, minutes) {
  const unit = reply.unit || 'packets';
  const points = reply.points || [];
  const total = points.reduce((n, p) => n + p.packets, 0);
  const most = points.reduce((n, p) => Math.max(n, p.packets), 0);
  const span = minutes <= 60 ? 'last hour' : minutes <= 1440 ? 'last 24 hours' : `last ${Math.round(minutes / 1440)} days`;
  const step = reply.step === 'hour' ? 'an hour' : 'a minute';
  return total ? `${span}: ${plural(total, unit.slice(0, -1))}, at most ${count(most)} ${step}` : `${span}: nothing matched`;
}

// Bars of what grew in each minute (or hour) of the period, now at the right.
function bars(reply, minutes, width, height, top = 0) {
  const stepMs = (reply.step === 'hour' ? 60 : 1) * 60000;
  const slots = Math.max(1, Math.round(minutes * 60000 / stepMs));
  const end = Math.floor(Date.now() / stepMs) * stepMs;
  const most = Math.max(1, ...(reply.points || []).map((p) => p.packets));
  const w = width / slots;
  const out = [];
  for (const p of reply.points || []) {
    const slot = slots - 1 - Math.round((end - Date.parse(p.t)) / stepMs);
    if (slot < 0 || slot >= slots || !p.packets) continue;
    const bar = Math.max(1, (p.packets / most) * (height - top));
    out.push(s('rect', { x: (slot * w).toFixed(1), y: (height - bar).toFixed(1), width: Math.max(1, w - (w > 3 ? 1 : 0)).toFixed(1), height: bar.toFixed(1) }));
  }
  return { out, most };
}

function picture(reply, minutes, width, height, cls) {
  const said = words(reply, minutes);
  const { out } = bars(reply, minutes, width, height);
  return s('svg', { class: cls, viewBox: `0 0 ${width} ${height}`, role: 'img', 'aria-label': said, preserveAspectRatio: 'none' },
    s('title', {}, said), s('line', { x1: 0, y1: height - 0.5, x2: width, y2: height - 0.5, class: 'base' }), ...out);
}

// The larger graph a rule page holds; a row's small graph shows its rule here.
let shownLarge = null;

// The visible cells ask for their rule's history, each once.
const seen = typeof IntersectionObserver === 'function' ? new IntersectionObserver((entries) => {
  for (const e of entries) if (e.isIntersecting) { seen.unobserve(e.target); e.target.load(); }
}) : null;

// A cell for the rule with this id; filled once it is on the screen.
export function trafficCell(id, label) {
  const cell = h('span', { class: 'traffic', 'data-id': id || '' });
  if (!id) { cell.textContent = '—'; return cell; }
  cell.load = async () => {
    try {
      const reply = await historyOf(id);
      const graph = picture(reply, 60, 60, 20, 'spark');
      if (!shownLarge || !shownLarge.isConnected) { clear(cell, graph); return; }
      const name = label || cell.closest('tr')?.querySelector('[aria-label^="Select "]')?.getAttribute('aria-label').slice(7) || 'this rule';
      clear(cell, h('button', { class: 'plain spark-button', 'aria-label': `Show the traffic of ${name} larger`, onclick: () => shownLarge.show(id, name) }, graph));
    } catch (err) {
      cell.textContent = err.status === 404 ? 'no history yet' : 'graph unavailable';
      cell.title = err.message;
    }
  };
  if (seen) seen.observe(cell); else queueMicrotask(cell.load);
  return cell;
}

const PERIODS = [[60, 'Last hour', '1 hour'], [1440, 'Last 24 hours', '24 hours'], [10080, 'Last 7 days', '7 days']];

// The larger graph of a rule page: the rule chosen by its row's small graph,
// with its scale and a period to choose. table: the rule table it is for.
export function ruleGraph(table) {
  const unit = table === 'port_forward' ? 'connections' : 'packets';
  const area = h('div', { class: 'graph-area' }, empty('Choose a rule\'s small graph in the list to see its traffic here.'));
  const period = h('select', { 'aria-label': 'Period' }, PERIODS.map(([v, t]) => h('option', { value: v, text: t })));
  const title = h('h2', { text: 'Traffic' });
  const node = h('section', { class: 'card rule-graph' }, h('div', { class: 'graph-head' }, title, period), area);
  let chosen = null;
  const draw = async () => {
    if (!chosen) return;
    const minutes = Number(period.value);
    title.textContent = `Traffic of ${chosen.name}`;
    try {
      const reply = await historyOf(chosen.id, minutes);
      const graph = picture(reply, minutes, 600, 150, 'large');
      const most = Math.max(0, ...(reply.points || []).map((p) => p.packets));
      const back = PERIODS.find(([v]) => v === minutes)[2];
      clear(area, h('div', { class: 'plot' },
        h('div', { class: 'scale', 'aria-hidden': 'true' }, h('span', { text: `${count(most)} ${unit} a ${reply.step || 'minute'}` }), h('span', { text: '0' })),
        graph,
        h('div', { class: 'axis', 'aria-hidden': 'true' }, h('span', { text: `${back} ago` }), h('span', { text: 'now' }))),
      h('p', { class: 'info', text: words(reply, minutes).replace(/^./, (c) => c.toUpperCase()) }));
    } catch (err) {
      clear(area, empty(`The traffic could not be read. ${err.message}`));
    }
  };
  period.addEventListener('change', draw);
  node.show = (id, name) => { chosen = { id, name }; draw(); node.scrollIntoView({ block: 'nearest' }); };
  shownLarge = node;
  return node;
}

// The overview's busiest rules and devices, by what their rules matched
// since the rules were last applied.
export function busiest(partOf) {
  const node = h('div', {}, empty('Loading…'));
  const ruleWords = (r) => [r.ipAddress || r.macAddress || r.ipStart || r.text, r.protocol,
    r.portFrom !== undefined ? `port ${r.portFrom === r.portTo ? r.portFrom : `${r.portFrom}-${r.portTo}`}` : '',
    r.wanPortFrom !== undefined ? `port ${r.wanPortFrom}` : ''].filter(Boolean).join(' ');
  const list = (items, text) => h('ol', { class: 'busiest' }, items.map((i) => h('li', {}, text(i))));
  node.refresh = async () => {
    const [counts, devices] = await Promise.all([getJson('counters'), getJson('devices').catch(() => null)]);
    const counted = counts.rules.filter((r) => r.packets > 0);
    const byId = new Map(counted.map((r) => [r.id, r]));
    const rules = [...counted].sort((a, b) => b.packets - a.packets).slice(0, 5);
    const hosts = (devices?.devices || []).map((d) => ({ d, n: d.rules.reduce((n, r) => n + (byId.get(r.id)?.packets || 0), 0) }))
      .filter((x) => x.n > 0).sort((a, b) => b.n - a.n).slice(0, 5);
    clear(node,
      h('h3', { text: 'Rules' }),
      rules.length ? list(rules, (r) => [h('a', { href: `#/${partOf(r.table)[1]}`, text: `${partOf(r.table)[0]}: ${ruleWords(r.rule)}` }),
        ` · ${plural(r.packets, r.unit.slice(0, -1))} `, trafficCell(r.id)]) : empty('No rule has matched anything yet.'),
      h('h3', { text: 'Devices' }),
      hosts.length ? list(hosts, ({ d, n }) => `${d.name || 'unnamed'} (${d.ip}) · ${plural(n, 'packet')} through its rules`)
        : empty('No device\'s rules have matched anything yet.'));
  };
  return node;
}
