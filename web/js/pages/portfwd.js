import { ruleTable } from '../rules.js';
import { deviceLink } from '../device-link.js';
import { listLoader } from '../config.js';
import { ipField, portField, commentField, checkPort, notBelow, protocolName, rangeText, anyHost } from '../checks.js';

const WORD = { TCP: 'TCP', UDP: 'UDP', 'TCP+UDP': 'TCP&UDP' };
const CODE = { TCP: 1, UDP: 2, 'TCP&UDP': 3 };
// A last WAN port below the first means the one port.
const wanRange = (from, to) => [Number(from), Math.max(Number(from), Number(to) || 0)];

export default {
  title: 'Port forwarding',
  render() {
    const lists = listLoader('port_forward');
    let remote = { on: false, port: 0 };

    function wanClash(form) {
      const v = (n) => form.elements[n].value.trim();
      if (checkPort(v('wanPortFrom')) || (v('wanPortTo') && checkPort(v('wanPortTo')))) return '';
      const [a, b] = wanRange(v('wanPortFrom'), v('wanPortTo'));
      const proto = CODE[v('protocol')];
      if (remote.on && (proto & 1) && a <= remote.port && remote.port <= b) return `WAN port ${remote.port} is the remote management port.`;
      const editing = table.editing();
      const other = table.rows().find((r) => r !== editing && (CODE[WORD[r.proto]] & proto)
        && (() => { const [c, d] = wanRange(r.wanPortFrom, r.wanPortTo); return a <= d && c <= b; })());
      if (other) return `WAN port ${rangeText(...wanRange(other.wanPortFrom, other.wanPortTo))} is already forwarded to ${anyHost(other.ip)}.`;
      const lan = Number(v('lanPortFrom'));
      if (lan && lan + (b - a) > 65535) return 'The LAN ports would run past 65535.';
      return '';
    }
    const again = (form) => { for (const n of ['wanPortFrom', 'wanPortTo']) if (form.elements[n].value) form.elements[n].validate(); };

    const table = ruleTable({
      what: 'port forwarding',
      explain: 'Each rule lets connections from the Internet to the router\'s WAN ports reach a LAN host, on the same or on shifted ports. '
        + 'Port forwarding must be on for its rules to be in force.',
      async load() {
        const loaded = await lists();
        const { settings } = loaded.doc;
        remote = { on: Number(settings.remoteEnabled) !== 0, port: Number(settings.remotePort) };
        return loaded;
      },
      set: 'setPortForwardRules',
      del: 'delPortForwardRules',
      counters: 'port_forward',
      find: '192.168.1.50, 8080 or a comment',
      pick: { ipAddress: 'ip' },
      columns: [
        ['LAN host', (r) => (!r.ip || r.ip === '0.0.0.0' ? anyHost(r.ip) : deviceLink(r.ip))],
        ['Protocol', (r) => protocolName(r.proto)],
        ['WAN ports', (r) => rangeText(...wanRange(r.wanPortFrom, r.wanPortTo))],
        ['LAN ports', (r) => { const [a, b] = wanRange(r.wanPortFrom, r.wanPortTo); const l = Number(r.lanPortFrom) || a; return rangeText(l, l + b - a); }],
        ['Comment', (r) => r.comment, 'wrap'],
      ],
      describe: (r) => `port forwarding rule for WAN port ${rangeText(...wanRange(r.wanPortFrom, r.wanPortTo))} to ${anyHost(r.ip)}`,
      fields: [
        ipField('ipAddress', 'LAN host', { hint: 'The LAN host that receives the connections, e.g. 192.168.1.50.' }),
        { name: 'protocol', label: 'Protocol', options: [['TCP', 'TCP'], ['UDP', 'UDP'], ['TCP&UDP', 'TCP and UDP']] },
        portField('wanPortFrom', 'First WAN port', { check: (t, f) => checkPort(t) || wanClash(f), hint: 'The port the Internet connects to, e.g. 8080.' }),
        portField('wanPortTo', 'Last WAN port', { required: false, hint: 'Empty: the first WAN port only.',
          check: (t, f) => notBelow('wanPortFrom')(t, f) || wanClash(f) }),
        portField('lanPortFrom', 'First LAN port', { hint: 'The WAN ports go to the host\'s ports from this one on: WAN 8080–8081 to LAN 80–81.',
          check: (t, f) => { const p = checkPort(t); again(f); return p; } }),
        commentField(29),
      ],
      toRequest: (v) => {
        const [a, b] = wanRange(v.wanPortFrom, v.wanPortTo);
        const lan = Number(v.lanPortFrom);
        return { ipAddress: v.ipAddress, protocol: v.protocol, wanPortFrom: String(a), wanPortTo: String(b),
          lanPortFrom: String(lan), lanPortTo: String(lan + b - a), comment: v.comment };
      },
      valuesOf: (r) => ({ ipAddress: r.ip, protocol: WORD[r.proto] || 'UDP',
        wanPortFrom: r.wanPortFrom, wanPortTo: String(wanRange(r.wanPortFrom, r.wanPortTo)[1]), lanPortFrom: r.lanPortFrom, comment: r.comment }),
    });
    return table;
  },
};
