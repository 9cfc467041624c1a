// Each part's switch and rule count, the problems the router finds, and
// whether a fleet manages the router and what its last push did.
import { getJson } from '../api.js';
import { configDocument, tableOf } from '../config.js';
import { h, clear, section, table, empty, loading } from '../dom.js';
import { busiest } from '../graph.js';

// The rule tables first, in the order the overview lists them.
const TABLES = {
  ip_port_filter: ['IP/port filter', 'ipport'], mac_filter: ['MAC filter', 'mac'], port_forward: ['Port forwarding', 'portfwd'],
  url_filter: ['URL filter', 'url'], ip_qos: ['IP QoS', 'qos'], mac_qos: ['MAC QoS', 'qos'], schedule: ['Schedules', 'schedule'],
  dmz: ['DMZ host', 'wan'], remote_management: ['Remote management', 'wan'],
};

// "Managed by a fleet as <id> (broker connected)", then the last push:
// its number, what became of it and why.
function showFleet(node, f) {
  node.hidden = !f;
  if (!f) return;
  const line = h('p', {}, `Managed by a fleet as ${f.id}, through ${f.broker}: `,
    h('span', { class: f.connected ? 'ok' : 'error', text: f.connected ? 'connected' : 'not connected' }), '.');
  const p = f.last_push;
  const last = !p ? h('p', { class: 'explain', text: 'No push has arrived yet.' })
    : h('p', {}, `Last push ${p.seq}: `, h('strong', { text: p.outcome }),
      p.reason ? ` (${p.reason})` : '', p.at ? `, ${new Date(p.at).toLocaleString()}` : '', '.');
  clear(node, h('h2', { text: 'Fleet' }), line, last,
    h('p', { class: 'explain', text: 'Changes made here while a push\'s window is open are refused until it is kept or rolled back.' }));
}

export default {
  title: 'Overview',
  render() {
    const states = loading();
    const problems = loading();
    // Traffic: its own block, read beside the rest.
    const busy = busiest((name) => TABLES[name] || [name, 'overview']);
    // Shown only on a router an agent connects to a fleet's broker.
    const fleet = section('Fleet');
    fleet.hidden = true;
    // Shown once read: the parts' table would push the problems down.
    async function refresh() {
      try { await read(); } finally { node.hidden = false; }
    }
    async function read() {
      busy.refresh().catch((err) => clear(busy, empty(`The counts could not be read. ${err.message}`)));
      const [doc, check, status] = await Promise.all([configDocument(), getJson('check').catch(() => null),
        getJson('status').catch(() => null)]);
      showFleet(fleet, status && status.fleet);
      const { settings } = doc;
      const rows = Object.keys(TABLES).slice(0, 6).map((name) => { const t = tableOf(doc, name); return [...TABLES[name], t.enabled ? 'on' : 'off', t.rows.length]; });
      rows.push([...TABLES.remote_management, Number(settings.remoteEnabled) ? `on, port ${settings.remotePort}` : 'off', ''],
        [...TABLES.dmz, Number(settings.dmzEnabled) ? `on, ${settings.dmzAddress}` : 'off', '']);
      clear(states, table(['Part', 'State', 'Rules'], rows.map(([name, route, state, n]) =>
        [h('a', { href: `#/${route}`, text: name }), [state === 'off' ? 'off' : 'on', state], n])));
      const list = check && Array.isArray(check.problems) ? check.problems : null;
      clear(problems, list === null ? empty('The router could not check its configuration.')
        : list.length === 0 ? h('p', { class: 'ok', text: 'No problems found.' })
          : h('ul', { class: 'problems' }, list.map((p) => {
            const [name, route] = TABLES[p.table] || [];
            const link = (text) => h('a', { href: `#/${route}`, text });
            return h('li', {}, !name ? p.message : p.rule && p.rule.position ? [link(`${name}, rule ${p.rule.position}`), `: ${p.message}`] : link(p.message));
          })));
    }
    const node = h('div', { class: 'page overview' },
      h('p', { class: 'explain', text: 'A part\'s rules are enforced only while it is on.' }),
      section('Parts', states),
      section('Problems', problems),
      fleet,
      section('Busiest', h('p', { class: 'explain', text: 'By what their rules matched since the rules were last applied.' }), busy));
    node.hidden = true;
    return { node, refresh };
  },
};
