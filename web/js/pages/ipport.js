import { ruleTable } from '../rules.js';
import { ipField, portField, commentField, portOrder } from '../checks.js';

export default {
  title: 'IP/port filter',
  render() {
    return ruleTable({
      get: 'getIpPortFilterRules',
      set: 'setIpPortFilterRules',
      del: 'delIpPortFilterRules',
      switchLabel: 'IP/port filter on',
      counters: 'ip_port_filter',
      pick: { ipAddress: 'ip' },
      info: (hd) => `LAN ${hd.lanIp || '?'} / ${hd.lanNetmask || '?'}`,
      columns: [
        ['#', (r) => r.idx],
        ['Address', (r) => r.ip],
        ['Protocol', (r) => r.proto],
        ['Ports', (r) => r.portRange],
        ['Comment', (r) => r.comment],
      ],
      fields: [
        ipField('ipAddress', 'Address'),
        { name: 'protocol', label: 'Protocol', options: [['TCP', 'TCP'], ['UDP', 'UDP'], ['ALL', 'TCP and UDP']] },
        portField('dFromPort', 'First port'),
        portField('dToPort', 'Last port', { required: false, hint: 'Empty: the first port only' }),
        commentField(62),
      ],
      check: (v) => portOrder(v.dFromPort, v.dToPort),
      toRequest: (v) => ({
        ipAddress: v.ipAddress, protocol: v.protocol, dFromPort: v.dFromPort,
        dToPort: v.dToPort, comment: v.comment,
      }),
    });
  },
};
