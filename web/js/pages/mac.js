import { ruleTable } from '../rules.js';
import { macField, commentField } from '../checks.js';

export default {
  title: 'MAC filter',
  render() {
    return ruleTable({
      get: 'getMacFilterRules',
      set: 'setMacFilterRules',
      del: 'delMacFilterRules',
      switchLabel: 'MAC filter on',
      columns: [
        ['#', (r) => r.idx],
        ['MAC address', (r) => r.mac],
        ['Comment', (r) => r.comment],
      ],
      fields: [macField('macAddress', 'MAC address'), commentField(51)],
      counters: 'mac_filter',
      pick: { macAddress: 'mac' },
      toRequest: (v) => ({ macAddress: v.macAddress, comment: v.comment }),
    });
  },
};
