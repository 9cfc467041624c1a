import { call, splitList, markerFields } from '../api.js';
import { h, clear, section, form, entryTable, switchForm, submitting, messageLine, lock } from '../dom.js';
import { ipField, macField, macText, commentField } from '../checks.js';
import { showCounters, addDevicePickers } from '../network.js';

// The MAC QoS list holds at most this many devices.
const MAC_QOS_MAX = 8;

const ipNumber = (text) => text.split('.').reduce((n, octet) => n * 256 + Number(octet), 0);
const bandwidth = (name, label) => ({ name, label, type: 'number', min: 0, required: true, inputmode: 'numeric' });

export default {
  title: 'QoS',
  render() {
    const ipSettings = form({
      fields: [
        { name: 'enable', type: 'checkbox', label: 'IP QoS on' },
        { name: 'manualUplinkSpeed', label: 'Uplink speed', type: 'number', min: 0, inputmode: 'numeric' },
        { name: 'manualDownlinkSpeed', label: 'Downlink speed', type: 'number', min: 0, inputmode: 'numeric' },
      ],
      submit: 'Save',
      check: (v) => (v.enable === '1' && (!v.manualUplinkSpeed || !v.manualDownlinkSpeed)
        ? 'Give both speeds.' : ''),
      onSubmit: (v, node, msg) => submitting(node, msg, async () => {
        const fields = { enable: v.enable };
        // The stored speeds change only while IP QoS is on.
        if (v.enable === '1') {
          fields.manualUplinkSpeed = v.manualUplinkSpeed;
          fields.manualDownlinkSpeed = v.manualDownlinkSpeed;
        }
        await call('setIpQos', fields);
        await refresh();
      }, 'Saved.'),
    });
    const ipInfo = h('p', { class: 'info' });
    const ipList = h('div');
    const ipMsg = messageLine();
    const ipForm = form({
      fields: [
        ipField('ipStart', 'First address'),
        ipField('ipEnd', 'Last address'),
        bandwidth('upBandwidth', 'Upstream bandwidth'),
        bandwidth('dwBandwidth', 'Downstream bandwidth'),
        commentField(15),
      ],
      submit: 'Add',
      check: (v) => (ipNumber(v.ipEnd) < ipNumber(v.ipStart) ? 'The last address must not be below the first.' : ''),
      onSubmit: (v, node, msg) => submitting(node, msg, async () => {
        await call('setIpQosRules', {
          ipStart: v.ipStart, ipEnd: v.ipEnd, upBandwidth: v.upBandwidth, dwBandwidth: v.dwBandwidth, comment: v.comment,
        });
        node.reset();
        await refresh();
      }, 'Added.'),
    });

    const macSwitch = switchForm({
      label: 'MAC QoS on',
      onSave: async (enable) => { await call('setMacQos', { addEffect: '1', enable }); await refresh(); },
    });
    const macList = h('div');
    const macMsg = messageLine();
    const macNote = h('p', { class: 'note' });
    let macFull = false;
    const macForm = form({
      fields: [
        macField('macAddress', 'MAC address'),
        { name: 'priority', label: 'Priority', options: [['1', 'high'], ['2', 'ultra']] },
      ],
      submit: 'Add',
      check: () => (macFull ? `The list holds at most ${MAC_QOS_MAX} devices.` : ''),
      onSubmit: (v, node, msg) => submitting(node, msg, async () => {
        await call('setMacQos', { addEffect: '0', macAddress: macText(v.macAddress), priority: v.priority });
        node.reset();
        await refresh();
      }, 'Added.'),
    });

    addDevicePickers(ipForm, { ipStart: 'ip', ipEnd: 'ip' });
    addDevicePickers(macForm, { macAddress: 'mac' });

    async function refresh() {
      const [ipReply, macReply] = await Promise.all([call('getIpQosRules'), call('getMacQosRules')]);
      const ip = Array.isArray(ipReply) ? ipReply : [];
      const settings = ip[0] || {};
      ipSettings.elements.enable.checked = Number(settings.enable) !== 0;
      ipSettings.elements.manualUplinkSpeed.value = settings.manualUpSpeed ?? '';
      ipSettings.elements.manualDownlinkSpeed.value = settings.manualDwSpeed ?? '';
      ipInfo.textContent = `LAN ${settings.lanIp || '?'} / ${settings.lanNetmask || '?'}`;
      clear(ipList, entryTable({
        columns: [
          ['#', (r) => r.idx], ['Addresses', (r) => r.ip], ['Upstream', (r) => r.upBandwidth],
          ['Downstream', (r) => r.dwBandwidth], ['Comment', (r) => r.comment],
        ],
        rows: ip.slice(1),
        nameOf: (r) => r.delRuleName,
        empty: 'No IP QoS rules yet.',
        msg: ipMsg,
        onDelete: async (names) => { await call('delIpQosRules', markerFields(names)); await refresh(); },
      }));
      showCounters(ipList, 'ip_qos', ip.slice(1));

      const mac = splitList(macReply);
      macSwitch.set(Number(mac.header.enable) !== 0);
      macFull = mac.rows.length >= MAC_QOS_MAX;
      macNote.textContent = macFull ? `The list is full: it holds at most ${MAC_QOS_MAX} devices.` : '';
      lock(macForm.querySelector('button[type=submit]'), macFull);
      clear(macList, entryTable({
        columns: [['MAC address', (r) => r.mac], ['Priority', (r) => r.priority], ['#', (r) => r.idx]],
        rows: mac.rows,
        nameOf: (r) => r.delRuleName,
        empty: 'No devices yet.',
        msg: macMsg,
        onDelete: async (names) => { await call('delMacQosRules', markerFields(names)); await refresh(); },
      }));
      showCounters(macList, 'mac_qos', mac.rows);
    }

    const node = h('div', {},
      section('IP QoS', ipInfo, ipSettings),
      section('IP QoS rules', ipList),
      section('Add an IP QoS rule', ipForm),
      section('MAC QoS', macSwitch),
      section('MAC QoS devices', macList),
      section('Add a device', macNote, macForm));
    return { node, refresh };
  },
};
