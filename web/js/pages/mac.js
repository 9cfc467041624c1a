import { ruleTable } from '../rules.js';
import { deviceLink } from '../device-link.js';
import { listLoader } from '../config.js';
import { macField, commentField, macText, LIMITS } from '../checks.js';

export default {
  title: 'MAC filter',
  render() {
    return ruleTable({
      what: 'MAC filter',
      explain: 'Each rule in force blocks everything the LAN device with this MAC address sends through the router to the Internet.',
      load: listLoader('mac_filter'),
      set: 'setMacFilterRules',
      del: 'delMacFilterRules',
      scheduled: true,
      find: '00:11:22:AA:BB:CC or a comment',
      counters: 'mac_filter',
      pick: { macAddress: 'mac' },
      columns: [['MAC address', (r) => deviceLink(r.mac)], ['In force', (r) => r.schedule, 'wrap'], ['Comment', (r) => r.comment, 'wrap']],
      describe: (r) => `rule ${r.mac}${r.comment ? ` (${r.comment})` : ''}`,
      fields: [macField('macAddress', 'MAC address'), commentField(LIMITS.macComment)],
      toRequest: (v) => ({ macAddress: macText(v.macAddress), comment: v.comment }),
      valuesOf: (r) => ({ macAddress: r.mac, comment: r.comment }),
    });
  },
};
