import { call } from '../api.js';
import { h, saveForm, setValues } from '../dom.js';
import { ruleTable } from '../rules.js';
import { deviceLink } from '../device-link.js';
import { ipField, macField, macText, commentField, parseIp, checkIp } from '../checks.js';
import { configDocument, tableOf, loadLan } from '../config.js';

const MAC_QOS_MAX = 8;
// The fastest link the router polices: 10 Gbit/s.
const RATE_MAX = 10000000;
const checkRate = (t) => (/^[0-9]{1,8}$/.test(t) && Number(t) <= RATE_MAX ? '' : `Give a rate from 0 to ${RATE_MAX} kbit/s.`);
const rate = (name, label, hint) => ({ name, label, required: true, inputmode: 'numeric', placeholder: '10000', check: checkRate, hint });
const rateText = (n) => (Number(n) ? `${n} kbit/s` : 'no limit');
const PRIORITY = { high: '1', ultra: '2' };

export default {
  title: 'QoS',
  render() {
    let settings = { manualUpSpeed: 0, manualDwSpeed: 0 };
    const speeds = () => ({ manualUplinkSpeed: String(settings.manualUpSpeed), manualDownlinkSpeed: String(settings.manualDwSpeed) });
    // The stored speeds change only while IP QoS is on, so the switch and
    // the speeds are saved together.
    const ipSwitch = saveForm([
      { name: 'enable', type: 'checkbox', label: 'IP QoS on' },
      rate('manualUplinkSpeed', 'Uplink speed (kbit/s)', 'All uplink traffic together; 0 is no limit.'),
      rate('manualDownlinkSpeed', 'Downlink speed (kbit/s)', 'All downlink traffic together; 0 is no limit.'),
    ], async (v) => { await call('setIpQos', v); await ipTable.refresh(); });
    ipSwitch.classList.add('switch');
    ipSwitch.set = (on) => setValues(ipSwitch, { enable: on ? '1' : '0', ...speeds() });

    const ipTable = ruleTable({
      what: 'IP QoS',
      explain: 'Each IP QoS rule limits the traffic of a range of LAN addresses, as a whole, to its rates in kbit/s (1000 bit/s; '
        + '10000 kbit/s is 10 Mbit/s); 0 is no limit. Traffic over the limit waits its turn. '
        + 'A host\'s IPv6 traffic is limited too once it has sent IPv4.',
      listTitle: 'IP QoS rules',
      find: '192.168.1.20 or a comment',
      addTitle: 'Add an IP QoS rule',
      switchBox: ipSwitch,
      turn: (enable) => call('setIpQos', { enable, ...speeds() }),
      async load() {
        const [doc] = await Promise.all([configDocument(), loadLan()]);
        settings = { manualUpSpeed: doc.settings.ipQosUplink, manualDwSpeed: doc.settings.ipQosDownlink };
        return tableOf(doc, 'ip_qos');
      },
      set: 'setIpQosRules',
      counters: 'ip_qos',
      pick: { ipStart: 'ip', ipEnd: 'ip' },
      del: 'delIpQosRules',
      columns: [
        ['Addresses', (r) => String(r.ip).replace('-', ' – ')],
        ['Uplink', (r) => rateText(r.upBandwidth)],
        ['Downlink', (r) => rateText(r.dwBandwidth)],
        ['Comment', (r) => r.comment, 'wrap'],
      ],
      describe: (r) => `QoS rule ${String(r.ip).replace('-', ' to ')}`,
      fields: [
        ipField('ipStart', 'First address'),
        ipField('ipEnd', 'Last address', { check: (t, f) => { const a = parseIp(f.elements.ipStart.value.trim()); return checkIp(t) || (a !== null && parseIp(t) < a ? 'The last address must not be below the first.' : ''); } }),
        rate('upBandwidth', 'Uplink (kbit/s)', 'From these hosts to the Internet; 0 is no limit.'),
        rate('dwBandwidth', 'Downlink (kbit/s)', 'From the Internet to these hosts; 0 is no limit.'),
        commentField(15),
      ],
      toRequest: (v) => v,
      valuesOf: (r) => { const [a, b] = String(r.ip).split('-'); return { ipStart: a, ipEnd: b, upBandwidth: String(r.upBandwidth), dwBandwidth: String(r.dwBandwidth), comment: r.comment }; },
    });

    const full = h('p', { class: 'note' });
    const macTable = ruleTable({
      what: 'MAC QoS',
      explain: 'Traffic from a listed device goes out ahead of other traffic: "high" is priority 6, "ultra" priority 7, the highest.',
      listTitle: 'MAC QoS devices',
      find: '00:11:22:AA:BB:CC or ultra',
      addTitle: 'Add a device',
      addNote: full,
      load: async () => tableOf(await configDocument(), 'mac_qos'),
      after: (loaded) => {
        const isFull = loaded.rows.length >= MAC_QOS_MAX && !macTable.editing();
        full.textContent = isFull ? `The list is full: it holds at most ${MAC_QOS_MAX} devices.` : '';
        const button = macTable.form.querySelector('button[type=submit]');
        button.dataset.locked = isFull ? '1' : '';
        button.disabled = isFull;
      },
      set: 'setMacQos',
      counters: 'mac_qos',
      pick: { macAddress: 'mac' },
      del: 'delMacQosRules',
      columns: [['MAC address', (r) => deviceLink(r.mac)], ['Priority', (r) => r.priority]],
      describe: (r) => `device ${r.mac} (${r.priority})`,
      fields: [macField('macAddress', 'MAC address'), { name: 'priority', label: 'Priority', options: [['1', 'high'], ['2', 'ultra']] }],
      toRequest: (v) => ({ macAddress: macText(v.macAddress), priority: v.priority }),
      valuesOf: (r) => ({ macAddress: r.mac, priority: PRIORITY[r.priority] || '1' }),
    });

    const node = h('div', {}, ipTable.node, macTable.node);
    return { node, refresh: () => Promise.all([ipTable.refresh(), macTable.refresh()]) };
  },
};
