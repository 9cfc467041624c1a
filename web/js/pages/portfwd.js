import { ruleTable } from '../rules.js';
import { ipField, portField, commentField, portOrder } from '../checks.js';

export default {
  title: 'Port forwarding',
  render() {
    return ruleTable({
      get: 'getPortForwardRules',
      set: 'setPortForwardRules',
      del: 'delPortForwardRules',
      switchLabel: 'Port forwarding on',
      counters: 'port_forward',
      pick: { ipAddress: 'ip' },
      info: (hd) => `LAN ${hd.lanIp || '?'} / ${hd.lanNetmask || '?'}, remote management port ${hd.remoteCfg ?? '?'}`,
      columns: [
        ['#', (r) => r.idx],
        ['LAN host', (r) => r.ip],
        ['Protocol', (r) => r.proto],
        ['WAN ports', (r) => `${r.wanPortFrom}-${r.wanPortTo}`],
        ['LAN ports', (r) => `${r.lanPortFrom}-${r.lanPortTo}`],
        ['Comment', (r) => r.comment],
      ],
      fields: [
        ipField('ipAddress', 'LAN host'),
        { name: 'protocol', label: 'Protocol', options: [['TCP', 'TCP'], ['UDP', 'UDP'], ['TCP&UDP', 'TCP and UDP']] },
        portField('wanPortFrom', 'First WAN port'),
        portField('wanPortTo', 'Last WAN port'),
        portField('lanPortFrom', 'First LAN port'),
        portField('lanPortTo', 'Last LAN port'),
        commentField(29),
      ],
      check: (v) => portOrder(v.wanPortFrom, v.wanPortTo) || portOrder(v.lanPortFrom, v.lanPortTo),
      toRequest: (v) => ({
        ipAddress: v.ipAddress, protocol: v.protocol, wanPortFrom: v.wanPortFrom, wanPortTo: v.wanPortTo,
        lanPortFrom: v.lanPortFrom, lanPortTo: v.lanPortTo, comment: v.comment,
      }),
    });
  },
};
