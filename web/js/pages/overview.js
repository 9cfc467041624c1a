// What is in force at a glance: each subsystem's switch and rule count, and
// the problems the router finds in its configuration.
import { call, getJson } from '../api.js';
import { configDocument, tableOf } from '../config.js';
import { h, clear, section } from '../dom.js';

const TABLES = {
  port_forward: ['Port forwarding', 'portfwd'], ip_port_filter: ['IP/port filter', 'ipport'], mac_filter: ['MAC filter', 'mac'],
  url_filter: ['URL filter', 'url'], ip_qos: ['IP QoS', 'qos'], mac_qos: ['MAC QoS', 'qos'], schedule: ['Schedules', 'schedule'],
  dmz: ['DMZ host', 'wan'], remote_management: ['Remote management', 'wan'],
};

// A list reply that could not be read stands for a table too full to list.
const count = (reply) => (Array.isArray(reply) ? reply.length - 1 : null);
const safe = (p) => p.catch(() => null);

export default {
  title: 'Overview',
  render() {
    const states = h('div', {}, h('p', { class: 'empty', text: 'Loading…' }));
    const problems = h('div', {}, h('p', { class: 'empty', text: 'Loading…' }));
    async function refresh() {
      const [doc, check] = await Promise.all([configDocument(), safe(getJson('check'))]);
      const from = doc ? (name) => tableOf(doc, name) : null;
      const hooks = from ? [] : await Promise.all(['getIpPortFilterRules', 'getMacFilterRules', 'getPortForwardRules',
        'getUrlFilterRules', 'getIpQosRules', 'getMacQosRules'].map((hook) => safe(call(hook))));
      const table = (name, k) => {
        if (from) { const t = from(name); return [t.enabled ? 'on' : 'off', t.rows.length]; }
        const r = hooks[k];
        return [r && Number((Array.isArray(r) ? r[0] || {} : {}).enable) ? 'on' : 'off', count(r)];
      };
      const settings = doc ? doc.settings : {};
      const rows = [
        ['IP/port filter', 'ipport', ...table('ip_port_filter', 0)], ['MAC filter', 'mac', ...table('mac_filter', 1)],
        ['Port forwarding', 'portfwd', ...table('port_forward', 2)], ['URL filter', 'url', ...table('url_filter', 3)],
        ['IP QoS', 'qos', ...table('ip_qos', 4)], ['MAC QoS', 'qos', ...table('mac_qos', 5)],
      ];
      if (!doc) {
        const [rc, dz] = await Promise.all([safe(call('getRemoteCfg')), safe(call('getDMZCfg'))]);
        const head = Array.isArray(rc) ? rc[0] || {} : {};
        Object.assign(settings, { remoteEnabled: head.remoteEnabled, remotePort: head.port, ...(dz || {}) });
      }
      rows.push(['Remote management', 'wan', Number(settings.remoteEnabled) ? `on, port ${settings.remotePort}` : 'off', null]);
      rows.push(['DMZ host', 'wan', Number(settings.dmzEnabled) ? `on, ${settings.dmzAddress || 'no host'}` : 'off', null]);
      clear(states, h('div', { class: 'scroll' }, h('table', { class: 'entries' },
        h('thead', {}, h('tr', {}, ['Part', 'State', 'Rules'].map((t) => h('th', { text: t })))),
        h('tbody', {}, rows.map(([name, route, state, n]) => h('tr', {},
          h('td', { 'data-label': 'Part' }, h('a', { href: `#/${route}`, text: name })),
          h('td', { 'data-label': 'State', class: state === 'off' ? 'off' : 'on', text: state }),
          h('td', { 'data-label': 'Rules', text: n === null ? (route === 'wan' ? '' : 'too many to count here') : String(n) })))))));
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
