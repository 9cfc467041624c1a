import { call } from '../api.js';
import { ruleTable } from '../rules.js';
import { deviceLink } from '../device-link.js';
import { badge } from '../dom.js';
import { listLoader } from '../config.js';
import { ipField, portField, commentField, notBelow, checkPort, protocolName, rangeText, anyHost, LIMITS } from '../checks.js';

const WORD = { TCP: 'TCP', UDP: 'UDP', 'TCP+UDP': 'ALL' };
const ports = (r) => String(r.portRange).split('-');

export default {
  title: 'IP/port filter',
  render() {
    const table = ruleTable({
      what: 'IP/port filter',
      explain: 'Each rule in force blocks what a LAN host (or every LAN host) sends to the Internet on the given destination ports. '
        + 'Traffic from the Internet is kept out anyway unless a port forwarding rule lets it in. A paused rule is kept but not in force. '
        + 'A rule for one host matches its IPv4 address only: its IPv6 traffic is not blocked (a MAC filter rule blocks both).',
      load: listLoader('ip_port_filter'),
      set: 'setIpPortFilterRules',
      del: 'delIpPortFilterRules',
      scheduled: true,
      counters: 'ip_port_filter',
      pick: { ipAddress: 'ip' },
      columns: [
        ['LAN host', (r) => (!r.ip || r.ip === '0.0.0.0' ? anyHost(r.ip) : deviceLink(r.ip))],
        ['Protocol', (r) => protocolName(r.proto)],
        ['Ports', (r) => rangeText(...ports(r))],
        ['In force', (r) => (r.paused ? badge('paused', 'Kept but not in force: Resume puts it back.') : r.schedule), 'wrap'],
        ['Comment', (r) => r.comment, 'wrap'],
      ],
      describe: (r) => `rule ${anyHost(r.ip)} ${protocolName(r.proto)} port ${rangeText(...ports(r))}`,
      fields: [
        ipField('ipAddress', 'LAN host', { anyOk: true, hint: 'The host whose traffic is blocked; 0.0.0.0 means every LAN host.' }),
        { name: 'protocol', label: 'Protocol', options: [['TCP', 'TCP'], ['UDP', 'UDP'], ['ALL', 'TCP and UDP']] },
        portField('dFromPort', 'First port', { check: (t) => checkPort(t, LIMITS.port), hint: 'Destination port on the Internet side, e.g. 443.' }),
        portField('dToPort', 'Last port', { required: false, check: notBelow('dFromPort', LIMITS.port), hint: 'Empty: the first port only.' }),
        commentField(LIMITS.ipComment),
      ],
      toRequest: (v) => ({ ipAddress: v.ipAddress, protocol: v.protocol, dFromPort: v.dFromPort, dToPort: v.dToPort || v.dFromPort, comment: v.comment }),
      valuesOf: (r) => {
        const [from, to = from] = ports(r);
        return { ipAddress: r.ip, protocol: WORD[r.proto] || 'UDP', dFromPort: from, dToPort: to === from ? '' : to, comment: r.comment };
      },
      // The rule-switching signal: "add" suspends a rule, "del" puts it back.
      pause: (r, paused) => {
        const [from, to = from] = ports(r);
        return call('delIpportMacRules', { rulesModifySignal: `${paused ? 'add' : 'del'};ip,${r.ip},${r.proto},${from}-${to}` });
      },
    });
    return table;
  },
};
