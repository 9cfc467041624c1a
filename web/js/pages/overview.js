// What is in force at a glance: each subsystem's switch and rule count, and
// the problems the router finds in its configuration.
import { getJson } from '../api.js';
import { configDocument, tableOf } from '../config.js';
import { h, clear, section } from '../dom.js';

const TABLES = {
  port_forward: ['Port forwarding', 'portfwd'], ip_port_filter: ['IP/port filter', 'ipport'], mac_filter: ['MAC filter', 'mac'],
  url_filter: ['URL filter', 'url'], ip_qos: ['IP QoS', 'qos'], mac_qos: ['MAC QoS', 'qos'], schedule: ['Schedules', 'schedule'],
  dmz: ['DMZ host', 'wan'], remote_management: ['Remote management', 'wan'],
};


export default {
  title: 'Overview',
  render() {
    const states = h('div', {}, h('p', { class: 'empty', text: 'Loading…' }));
    const problems = h('div', {}, h('p', { class: 'empty', text: 'Loading…' }));
    async function refresh() {
      const [doc, check] = await Promise.all([configDocument(), getJson('check').catch(() => null)]);
      const { settings } = doc;
      const table = (name) => { const t = tableOf(doc, name); return [t.enabled ? 'on' : 'off', t.rows.length]; };
      const rows = [
        ['IP/port filter', 'ipport', ...table('ip_port_filter')], ['MAC filter', 'mac', ...table('mac_filter')],
        ['Port forwarding', 'portfwd', ...table('port_forward')], ['URL filter', 'url', ...table('url_filter')],
        ['IP QoS', 'qos', ...table('ip_qos')], ['MAC QoS', 'qos', ...table('mac_qos')],
        ['Remote management', 'wan', Number(settings.remoteEnabled) ? `on, port ${settings.remotePort}` : 'off', ''],
        ['DMZ host', 'wan', Number(settings.dmzEnabled) ? `on, ${settings.dmzAddress}` : 'off', ''],
      ];
      clear(states, h('div', { class: 'scroll' }, h('table', { class: 'entries' },
        h('thead', {}, h('tr', {}, ['Part', 'State', 'Rules'].map((t) => h('th', { text: t })))),
        h('tbody', {}, rows.map(([name, route, state, n]) => h('tr', {},
          h('td', { 'data-label': 'Part' }, h('a', { href: `#/${route}`, text: name })),
          h('td', { 'data-label': 'State', class: state === 'off' ? 'off' : 'on', text: state }),
          h('td', { 'data-label': 'Rules', text: String(n) })))))));
      const list = check && Array.isArray(check.problems) ? check.problems : null;
      clear(problems, list === null ? h('p', { class: 'empty', text: 'The router could not check its configuration.' })
        : list.length === 0 ? h('p', { class: 'ok', text: 'No problems found.' })
          : h('ul', { class: 'problems' }, list.map((p) => {
            const [name, route] = TABLES[p.table] || [p.table, 'overview'];
            const where = p.rule && p.rule.position ? `${name}, rule ${p.rule.position}` : name;
            return h('li', {}, h('a', { href: `#/${route}`, text: where }), `: ${p.message}`);
          })));
    }
    const node = h('div', { class: 'page' },
      h('p', { class: 'explain', text: 'A part\'s rules are in force only while it is on.' }),
      section('What is in force', states),
      section('Problems', problems));
    return { node, refresh };
  },
};
